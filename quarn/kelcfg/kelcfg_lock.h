// Cross-process turn-taking of the store: lock files (one byte locked by the
// open file description, so two openings exclude each other even inside one
// process, and a lock dies with its process) and two named semaphores, the
// reader count and the writer wake-up.
//
// Readers run side by side; a writer holds "READER_START_LOCK" for its whole
// change (no new reader begins), waits until the reader count is 0 (the last
// reader wakes it) and excludes other writers. Each reader also holds a
// shared lock on the readers file for as long as it is counted, so a writer
// that waited longer than the repair bound can see that every counted reader
// has died and set the count back to 0.
//
// A blocking lock take waits in the kernel (F_OFD_SETLKW) and is woken as soon
// as the holder lets go, so no waiter is starved by others that take the lock
// again between its polls; the lock files and bytes are the same as for a
// polling taker. The waits for readers poll through the replaceable clock
// (kov::ClockSleepMs).
#pragma once

#include <semaphore.h>

#include <cstdint>
#include <string>

#include "kel/base/kel_types.h"

namespace kelcfg {

// Times and counts of the protocol; tests shorten them.
struct Tuning {
    std::int64_t wakePollMs = 10;        // a waiting writer looks at its wake-up this often
    std::int64_t readerRepairMs = 5000;  // after this, a waiting writer checks for dead readers
    int shareRetries = 10;               // retries of a store file held by another opening
    std::int64_t shareRetryMs = 1;
    // A read answered from memory looks at the store file (one stat) at most
    // this often, so that a file edited or removed by hand, without the
    // store, is seen within about this time (0: at every read).
    std::int64_t fileCheckMs = 1000;
};
Tuning& TuningGet();

constexpr KelErr kLockHeld = 47;  // a try found the lock held elsewhere

// One lock file cell: -1 while not held. The file is opened at each take
// and closed at the release, so a lock file deleted meanwhile is simply made
// again and every taker meets the same file.
struct LockCell {
    int fd = -1;
};

// The lock folder ("<common data>/korvane/commondata/") with its "/"; set by the store.
void LockFolderSet(const std::string& folder);
// Makes the lock folder (with its "/") where missing, reached beneath its
// root with no link on the way; false after a line that names the folder
// and why it is refused.
bool LockFolderEnsure(const std::string& folder);
const std::string& LockFolderGet();

// Takes "KELCFG_MTX_" + name: mode 0 waits (in the kernel), mode 1 tries once
// (kLockHeld when held elsewhere; the file is closed again). 65535 when the
// lock file cannot be opened (the cell stays -1).
KelErr LockTake(const char* name, LockCell& cell, int mode);
// Unlocks and closes (nothing for an empty cell).
void LockRelease(LockCell& cell);

// Start-up registration: removes "PROCLOCK_<pid>" files of ended processes,
// opens the semaphores as one of their users, takes the own process lock.
// Repeated calls in one process only open what is missing. When no other
// process uses the semaphores, the reader count and wake-up are set back to 0.
KelErr ProtocolRegister();
// The end of the process's use of the store (run at exit once a registration
// succeeded): its process lock file goes, and when no other process uses the
// semaphores any more, their names go too, so the last process leaves none.
// The store is not used again in this process afterwards.
void ProtocolEnd();
// True after a successful ProtocolRegister.
bool ProtocolReady();
// The POSIX names of the two semaphores (for tests and diagnostics).
std::string SemaphoreNameReaders();
std::string SemaphoreNameWakeup();

// One reader's part of the protocol.
struct ReaderTicket {
    LockCell alive;  // shared lock on the readers file while counted
    bool counted = false;
};
KelErr ReaderBegin(ReaderTicket& ticket);
void ReaderEnd(ReaderTicket& ticket);

// One writer's part of the protocol.
struct WriterTicket {
    LockCell start;  // "READER_START_LOCK", held until WriterEnd
};
KelErr WriterBegin(WriterTicket& ticket);
void WriterEnd(WriterTicket& ticket);

// Test hook: the current reader count (-1 when the semaphore is missing).
int ReaderCountGet();

// The store's change counter: one 64-bit word in the file "KELCFG_GENERATION"
// of the lock folder, mapped shared by every process of the store. Each
// writer bumps it in WriterBegin, once the counted readers are out and before
// it touches a file, so a reader that read a content while counted and keeps
// it with the counter's value then knows, by comparing that value with the
// word (an atomic load, no system call), whether any change began since; a
// writer that dies in the middle has bumped it already. False when the
// counter cannot be had (the file is refused): every read then goes to the file.
bool GenerationGet(std::uint64_t& generation);

// Test seam: how many lock files this process opened so far.
std::uint64_t LockFileOpenCount();

// Why the store's turn-taking could not be had at the last refusal, naming
// what was refused and why: the lock folder, a lock file or a named
// semaphore ("<path> refused: another user's object, and this user cannot
// remove it (...)"); empty when none was refused, or what was refused has
// been had since.
std::string StoreRefusal();

// Test seam: called each time the reader count's semaphore has been opened
// at a registration, before its file is taken as this process's mark of use
// (a test puts another file under its name there); null: none.
void ReadersOpenedHookSet(void (*hook)());

}  // namespace kelcfg
