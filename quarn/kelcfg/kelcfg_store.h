// The store's process-wide state, its location and the file steps: one read
// (reader protocol, open with the read cache, scan) and one change (writer
// protocol, load, edit in memory, backup, new content through a temporary
// file renamed over the store). Used by the accessors in kelcfg_access.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "quarn/kelcfg/kelcfg.h"
#include "quarn/kelcfg/kelcfg_text.h"

namespace kelcfg {

constexpr std::uint32_t kStartedMark = 1234;
constexpr std::size_t kMaxProgramName = 40;

// True once KelCfgInit or KelCfgOpenFile started the store (in this process).
bool StoreStarted();
// The base path in force (no ending); empty before start.
std::string BasePathGet();
// The read cache size in bytes (0: every read goes to the file byte by byte).
std::uint32_t CacheSizeGet();
void CacheSizeSet(std::uint32_t bytes);

// The default base path for a program path: its folder + name without
// extension + "_kelcfg" when that ".ini" can be read or, missing, its ".bak"
// exists (the ".bak" is then renamed to ".ini" under the writer's locks),
// else the common data folder's "korvane/commondata/kelcfg". The program's
// files are looked at as a counted reader, so a change in progress is waited
// for. 65535 for a program name over 40 bytes, a path over 1023 bytes or a
// failed lock.
KelErr DefaultBasePath(const std::string& programPath, std::string& base);
// Makes the lock folder (and the store's folder below the common data
// folder) and registers the process with the lock protocol.
KelErr ProtocolPrepare(const std::string& base);
// The common data store folder ("<common data>/korvane/commondata/").
std::string CommonStoreFolder();

// Starts the store on a base path (registration, mark, cache size).
KelErr StoreStart(const std::string& base);

// One read: looks the section (normalised) and key (normalised, or empty)
// up. 5459 without store file, 65535 for a damaged file or a failed lock.
Lookup StoreRead(std::string_view section, std::string_view key);

// One change: the editor gets the current content (a fresh store when the
// file is missing) and edits it; a change is backed up and written safely.
// 5404 before start; 65535 when a lock, the file, the backup or the new
// content cannot be handled; else the editor's code.
using Editor = std::function<KelErr(std::string& content, bool& changed)>;
KelErr StoreChange(const Editor& editor);
// Why the last change failed, naming the file and the cause: "<path>
// refused: a symbolic link on the way", "<path> cannot be written: No space
// left on device", or the turn-taking's refusal (StoreRefusal); empty when
// it was made or the failure says nothing more.
std::string StoreChangeFailure();
// Forgets the last change's failure: a caller that reads the failure of its
// own call forgets it first, so that a call refused before it reaches a
// change carries no cause of an earlier one.
void StoreChangeFailureForget();

// Test seam: called during a change at step 0 (content loaded), 1 (backup
// written), 2 (new content in its temporary file, before the rename) and 3
// (new content in place, locks still held).
using ChangeHook = void (*)(int step);
void ChangeHookSet(ChangeHook hook);

// Test seam: holds the index of the last content read, as a read that is
// making it does, for as long as the lock lives (reads in other threads then
// read the file for themselves).
std::unique_lock<std::shared_mutex> ReadIndexHold();

// Test seam: how many times this process opened the store file so far.
std::uint64_t StoreFileOpenCount();

// The file names of the store.
inline std::string StoreFileName(const std::string& base) { return base + ".ini"; }
inline std::string BackupFileName(const std::string& base) { return base + ".bak"; }

}  // namespace kelcfg
