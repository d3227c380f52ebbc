// Pieces of the line-printer library shared by its own files, the back-ends
// and the test back-end; not for the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "printcore/device/kovlineprn_backend.h"

// The record behind a handle (0 and unknown handles give null). The caller
// holds the record while it works on it; a closed record stays valid but
// carries closed = true once its close has run.
std::shared_ptr<KovLinePrnPrinter> KovLinePrnRecordFind(int handle);

// The table's records: Reserve makes and enters the record of a printer id
// that is not open (null after the log line "printer is already open" or
// "no free printer record", with name as the operation); Release takes a
// reserved record out again; Take takes out the record behind a handle
// (null when none).
std::shared_ptr<KovLinePrnPrinter> KovLinePrnRecordReserve(int printerId, const char* name);
void KovLinePrnRecordRelease(const std::shared_ptr<KovLinePrnPrinter>& rec);
std::shared_ptr<KovLinePrnPrinter> KovLinePrnRecordTake(int handle);

// True when the slot that runs the worker command is filled.
bool KovLinePrnCommandSlotFilled(const KovLinePrnPrinter& rec, int command);

// Step 4 of the request protocol, with the request mutex held: up to
// `attempts` runs of the command; a result equal to retryOn resynchronises
// (logging resyncText) and runs it again.
int KovLinePrnAttempts(KovLinePrnPrinter* rec, const char* name, int command, const std::intptr_t (&args)[5],
                       int retryOn = KOVLINEPRN_ERR_USB, int attempts = 2, const char* resyncText = nullptr);

// Stores the command and its arguments in the request area and runs it once
// (no lock, no retry).
int KovLinePrnCommandOnce(KovLinePrnPrinter* rec, int command, const std::intptr_t (&args)[5]);

// The capability lookup on a record, with the request mutex held (or on the
// worker, inside a request): 0, or -4 when the table lacks the id.
int KovLinePrnCapGetIntern(const KovLinePrnPrinter* rec, std::int16_t id, std::int16_t* value);

// KovLinePrnReadLightBarrierValues with the request mutex already held.
int KovLinePrnReadLightBarrierValuesLocked(KovLinePrnPrinter* rec);

// The whole request protocol on a handle: lookup (-2), slot check (-8,
// before the lock), the request mutex with begin and end lines, attempts.
int KovLinePrnRequest(int handle, const char* name, int command, const std::intptr_t (&args)[5],
                      int retryOn = KOVLINEPRN_ERR_USB, int attempts = 2, const char* resyncText = nullptr);

// Drops the printer's pending output (printer 20: its output-pending flag;
// others: every job order).
void KovLinePrnOutputDrop(KovLinePrnPrinter* rec);

// Asynchronous band writes: the back-end releases the caller once the data
// is stored or being sent (only the first call of a command counts), and
// stores a failure that the next KovLinePrnFlushEx reports.
void KovLinePrnAsyncDone(KovLinePrnPrinter* rec);
// Waits until the worker has ended the asynchronous write whose caller it
// released early (at once when none runs). A caller holding the request
// mutex calls it before it touches the record, which that write still uses.
void KovLinePrnAsyncWriteWait(KovLinePrnPrinter* rec);
void KovLinePrnAsyncErrorStore(KovLinePrnPrinter* rec, int error);
// Stores the status the printer reported after an asynchronous write, for
// the next status request.
void KovLinePrnAsyncStatusStore(KovLinePrnPrinter* rec, const KovLinePrnStatus& status);

// Holds the record's request mutex for an operation named name. An
// asynchronous write that released its caller still works on the record
// (its orders, band memory, settings): the holder waits for it, and a part
// whose flush was still sending ends now that it has been sent.
class KovLinePrnHeld {
public:
    KovLinePrnHeld(const std::shared_ptr<KovLinePrnPrinter>& rec, const char* name);
    // A printer closed meanwhile: true after the log line "invalid printer handle".
    bool Closed() const;
    void Unlock() { lock_.unlock(); }

private:
    const std::shared_ptr<KovLinePrnPrinter>& rec_;
    std::unique_lock<std::mutex> lock_;
    const char* name_;
};

// The printer prints only into its bitmap files: its back-end record says so
// (for a printer bound to the record's own write slot, not to a stand-in).
bool KovLinePrnFilesOnly(const KovLinePrnPrinter& rec);

// The device bytes per line by the printer kind's width class (3: 64,
// 2: 72, 4: 80, other: 54).
int KovLinePrnDeviceBytesPerLine(const KovLinePrnKind* kind);

// Tests bind a back-end of their own for a printer id in front of the
// normal one; an empty binder removes it.
using KovLinePrnBinder = std::function<int(KovLinePrnPrinter* rec)>;
void KovLinePrnBackendOverrideSet(int printerId, KovLinePrnBinder binder);

// Stand-ins in front of the system's library loader (the test kit's
// in-process libraries): load gives null for a name it does not hold,
// procGet and free give false for a library they do not hold; the loader
// then asks the system. None (null) removes them.
struct KovLinePrnLibraryHooks {
    void* (*load)(const char* name);
    bool (*procGet)(void* library, const char* symbol, void** entry);
    bool (*free)(void* library);
};
void KovLinePrnLibraryHooksSet(const KovLinePrnLibraryHooks* hooks);

// A slot the printer needs no device command for: always the given result,
// whatever the slot's arguments (b.modeSet = KovLinePrnFixedSlot<1>).
template <int Result, class... Args>
int KovLinePrnFixedSlot(KovLinePrnPrinter*, Args...) {
    return Result;
}

// Resolves a symbol of a loaded library into a typed entry point: true when found.
template <class Fn>
bool KovLinePrnProcResolve(void* library, const char* symbol, Fn* fn) {
    *fn = reinterpret_cast<Fn>(KovLinePrnProcGet(library, symbol));
    return *fn != nullptr;
}

// Fills the capability table from the record's kind, device ids and
// feature lists (no lock: the worker's Resync runs it too).
void KovLinePrnCapabilitiesFill(KovLinePrnPrinter* rec);

// Wrap-around counters of the record (1 after exceeding 1000).
inline std::uint32_t KovLinePrnCounterNext(std::uint32_t& counter) {
    counter = counter >= 1000 ? 1 : counter + 1;
    return counter;
}

// The label parameters of the current mode (modes 4 and 5: the linerless-label ones).
inline KovLinePrnLabelParams& KovLinePrnModeLabelParams(KovLinePrnParams& p) {
    return p.mode == KOVLINEPRN_MODE_LINERLESS_LABEL1 || p.mode == KOVLINEPRN_MODE_LINERLESS_LABEL2 ? p.linerlessLabel
                                                                                                       : p.label;
}

inline bool KovLinePrnIsDevice(const KovLinePrnPrinter& rec, std::uint16_t vendor, std::uint16_t product) {
    return rec.deviceId && rec.deviceId->vendorId == vendor && rec.deviceId->productId == product;
}
inline bool KovLinePrnIsVendor(const KovLinePrnPrinter& rec, std::uint16_t vendor) {
    return rec.deviceId && rec.deviceId->vendorId == vendor;
}
