// The public operations of the line-printer library on an open printer:
// band output and flushing, labels, paper movement and cutting, settings
// with change detection, status, version and counters, the cash drawer and
// the small helpers.
#include <atomic>
#include <cstring>
#include <mutex>

#include "printcore/device/kovlineprn.h"
#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/kovlineprn_bmp.h"
#include "printcore/device/kovlineprn_internal.h"
#include "printcore/device/prnlog.h"

namespace lineprn_ops_detail {

using RecordPtr = std::shared_ptr<KovLinePrnPrinter>;

const char* const kEndRet = "Pr-ID: %d  %s end. RetCode: %d\n";

// The returned pointer shares ownership, so the record outlives a close that runs while the caller
// still works with it.
RecordPtr Find(int handle, const char* name) {
    RecordPtr rec = KovLinePrnRecordFind(handle);
    if (!rec) PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "%s invalid printer handle\n", name);
    return rec;
}

void NotSupported(const KovLinePrnPrinter& rec, const char* name) {
    PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s function is not supported\n", rec.printerId, name);
}

using Held = KovLinePrnHeld;

// The mode changes under the request mutex (KovLinePrnModeSet stores it
// atomically), but a label or a training in the wrong mode is refused before
// it waits for that mutex: the check loads the mode atomically. Readers that
// hold the mutex read it plainly.
std::uint8_t ModeBeforeTheLock(const KovLinePrnPrinter& rec) {
    return std::atomic_ref<std::uint8_t>(rec.params->mode).load(std::memory_order_relaxed);
}

void Begin(const KovLinePrnPrinter& rec, const char* name) {
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s begin\n", rec.printerId, name);
}

// Record-only operation: request mutex, begin and end lines, no device traffic.
template <class Body>
int RecordOnly(int handle, const char* name, Body body, const char* endLine = "Pr-ID: %d  %s end\n",
               int invalidResult = KOVLINEPRN_ERR_HANDLE) {
    RecordPtr rec = Find(handle, name);
    if (!rec) return invalidResult;
    Held held(rec, name);
    // The handle was valid before the wait, but a close may have run while this call waited for
    // the mutex, so it is tested again under the lock.
    if (held.Closed()) return invalidResult;
    Begin(*rec, name);
    // The body runs with the request mutex held. It must not call a public operation that takes
    // the mutex itself, since that would block forever; the Intern and Locked variants are meant
    // for use here.
    const int result = body(*rec);
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, endLine, rec->printerId, name);
    return result;
}

// A device operation with its own steps under the request mutex: lookup,
// slot check (before the lock), begin line, body, end line with the result.
template <class Body>
int Locked(int handle, const char* name, int slotCommand, Body body) {
    RecordPtr rec = Find(handle, name);
    if (!rec) return KOVLINEPRN_ERR_HANDLE;
    // Testing the slot ahead of the lock lets an operation the printer lacks return at once
    // instead of waiting for a running print.
    if (!KovLinePrnCommandSlotFilled(*rec, slotCommand)) {
        NotSupported(*rec, name);
        return KOVLINEPRN_ERR_UNSUPPORTED;
    }
    Held held(rec, name);
    if (held.Closed()) return KOVLINEPRN_ERR_HANDLE;
    Begin(*rec, name);
    const int result = body(*rec);
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, kEndRet, rec->printerId, name, result);
    return result;
}

// A request carries five integers of pointer width, so buffers and output pointers reach the
// worker as plain numbers and are turned back there.
std::intptr_t Ptr(const void* p) { return reinterpret_cast<std::intptr_t>(p); }

// The compare-first rule of the setters: an equal value with its dirty bit
// clear (and not the forcing value) is not sent; otherwise the value is
// stored, sent, and its dirty bit cleared on a positive result.
template <class Store>
int CompareFirst(KovLinePrnPrinter& rec, const char* name, bool equal, bool forcing, std::uint16_t dirtyBit,
                 const char* alreadyText, int alreadyResult, Store store, int command) {
    KovLinePrnParams& p = *rec.params;
    // alreadyResult is what the caller sees when nothing is sent; it has to look like that
    // setter's success, for example 1 for the gap and 2 for the position value, because the chains
    // further down go on only after a positive result.
    if (equal && (p.dirty & dirtyBit) == 0 && !forcing) {
        PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, alreadyText, rec.printerId, name);
        return alreadyResult;
    }
    // The command is sent with all arguments zero, so the new value can reach the back-end only
    // through the parameter block. It therefore has to be stored before the attempts.
    store(p);
    const std::intptr_t none[5] = {};
    // Only a positive result counts as taken. A result of 0 sets the dirty bit just like a
    // negative one, although the new value is already in the block.
    const int result = KovLinePrnAttempts(&rec, name, command, none);
    // A value the device did not take stays marked, so the next call sends it again.
    if (result > 0)
        p.dirty = static_cast<std::uint16_t>(p.dirty & ~dirtyBit);
    else
        p.dirty = static_cast<std::uint16_t>(p.dirty | dirtyBit);
    return result;
}

bool HighResolution(const KovLinePrnPrinter& rec) { return rec.kind && rec.kind->resolution == 1; }

// One device parameter through ParametersGet (request mutex held); 0 when it fails.
int DeviceParameter(KovLinePrnPrinter& rec, int id) {
    // A parameter that is really 0 and one that could not be read look the same to the caller.
    KovLinePrnParameter entry{};
    entry.id = id;
    if (KovLinePrnGetParametersIntern(&rec, &entry, 1) < 0 || !entry.found) return 0;
    return static_cast<int>(entry.value);
}

struct Distances {
    int headToCutter;
    int formFeedBase;
};

// Picks each distance by precedence: a parameter read from the device, then a figure of the model
// or mode, then a general default. The high-resolution defaults are one and a half times the low
// ones (564 to 376, 408 to 272, 108 to 72). Needs the request mutex, because reading a parameter
// sends a command.
Distances DistancesGet(KovLinePrnPrinter& rec) {
    const bool high = HighResolution(rec);
    const int kind = rec.kind ? rec.kind->kind : 0;
    const std::uint8_t mode = rec.params->mode;
    const KovLinePrnModel& model = KovLinePrnModelOf(rec);
    // The model's own figure applies when its low value is set and it is either meant for every
    // kind or names the kind this printer reported. Otherwise the defaults by kind follow.
    const bool ownDistance =
        model.headToCutter.low != 0 && (model.headToCutterOnKind == 0 || kind == model.headToCutterOnKind);
    Distances d{};
    if (model.headToCutterParameter != 0)
        d.headToCutter = DeviceParameter(rec, model.headToCutterParameter);
    else if (ownDistance)
        d.headToCutter = high ? model.headToCutter.high : model.headToCutter.low;
    else if (kind == 4)
        d.headToCutter = high ? 408 : 272;
    else
        d.headToCutter = high ? 564 : 376;
    if (model.formFeedBaseParameter != 0)
        d.formFeedBase = DeviceParameter(rec, model.formFeedBaseParameter);
    else if (mode == KOVLINEPRN_MODE_LINERLESS_LABEL1 || mode == KOVLINEPRN_MODE_LINERLESS_LABEL2)
        d.formFeedBase = rec.params->linerlessFormFeedBase;
    else
        d.formFeedBase = high ? 108 : 72;
    return d;
}

// Drops the pending output, and the bitmaps kept for it.
void Drop(KovLinePrnPrinter& rec) {
    KovLinePrnOutputDrop(&rec);
    KovLinePrnBmpPartDrop(&rec, KovLinePrnFilesOnly(rec));
}

// Ends the part that a flush printed: its bitmap files are written. For a
// printer that prints only into these files, a file that cannot be written
// fails the flush, as the band write would have.
int PartEnd(KovLinePrnPrinter& rec, int result, const char* bitmapName) {
    // A failed flush keeps its error and writes no bitmap file; dropping the kept bitmaps is left
    // to the callers' Drop.
    if (result < 0) return result;
    const int written = KovLinePrnBmpPartEnd(&rec, bitmapName);
    // For a printer that also prints on paper, a failed bitmap file does not change the flush
    // result.
    return written < 0 && KovLinePrnFilesOnly(rec) ? written : result;
}

bool HasPendingOutput(const KovLinePrnPrinter& rec) {
    // Back-ends that keep the output themselves show it by a flag, the others by a non-empty list
    // of job orders. KovLinePrnLabelEx asks here whether a call without data still has something
    // to print.
    const KovLinePrnBackendRecord* backend = KovLinePrnBackendFind(rec.printerId);
    if (backend != nullptr && backend->keepsOutput) return rec.outputPending;
    return rec.output && !rec.output->orders.empty();
}

// The band write and flush of a label or a flush call: attempts of command 5
// with the -9 retry; a final negative result drops the pending output.
int WriteAttempts(KovLinePrnPrinter& rec, const char* name, int size, const std::uint8_t* data, int bytesPerLine,
                  const char* bitmapName) {
    // Write and flush are the same command: data with a size above 0 adds rows, a null pointer
    // with size 0 flushes.
    const std::intptr_t args[5] = {size, Ptr(data), bytesPerLine, Ptr(bitmapName), 0};
    const int result = KovLinePrnAttempts(&rec, name, KOVLINEPRN_CMD_WRITE, args);
    // After a final failure the rows stored by earlier writes are gone as well, so the caller has
    // to send the whole part again, not just the last band.
    if (result < 0) Drop(rec);
    return result;
}

// Returns a reference so that the getter, the comparison and the store all use the same field.
// Only plain linerless mode on a model with a linerless threshold has a field of its own; every
// other mode, the linerless-label ones included, shares the ticket threshold.
std::uint8_t& ThresholdTarget(KovLinePrnPrinter& rec) {
    KovLinePrnParams& p = *rec.params;
    if (KovLinePrnModelOf(rec).linerlessThreshold && p.mode == KOVLINEPRN_MODE_LINERLESS)
        return p.linerless.sensorThreshold;
    return p.ticket.sensorThreshold;
}

}  // namespace lineprn_ops_detail

using namespace lineprn_ops_detail;

// Keeps a reference to the caller's pointer, not a copy. The caller's record pointer therefore has
// to be declared before the guard, so that it is destroyed after it: the mutex being unlocked
// lives inside the record.
KovLinePrnHeld::KovLinePrnHeld(const RecordPtr& rec, const char* name)
    : rec_(rec), lock_(rec->requestMutex.mutex), name_(name) {
    // On a closed record the constructor stops with the lock held and touches nothing else. The
    // caller finds out through Closed() and has to return before using the printer. On an open
    // one, the write in flight must end before its bitmap parts are settled.
    if (rec_->closed) return;
    KovLinePrnAsyncWriteWait(rec_.get());
    KovLinePrnBmpPartsSettle(rec_.get());
}

bool KovLinePrnHeld::Closed() const {
    if (!rec_->closed) return false;
    PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "%s invalid printer handle\n", name_);
    return true;
}

bool KovLinePrnFilesOnly(const KovLinePrnPrinter& rec) {
    const KovLinePrnBackendRecord* backend = KovLinePrnBackendFind(rec.printerId);
    return backend != nullptr && backend->boundedOutput &&
           rec.backend.writeToPrinterBuffer == backend->slots.writeToPrinterBuffer;
}

// ---- plain requests ---------------------------------------------------------------------------------

int KovLinePrnAdValueGet(int handle, std::uint8_t* value) {
    return KovLinePrnRequest(handle, "KovLinePrnAdValueGet", KOVLINEPRN_CMD_AD_VALUE_GET, {Ptr(value), 0, 0, 0, 0});
}

int KovLinePrnBack(int handle, std::uint8_t lines) {
    return KovLinePrnRequest(handle, "KovLinePrnBack", KOVLINEPRN_CMD_MOVE_IN_PAPER, {lines, 0, 0, 0, 0});
}

int KovLinePrnDownload(int handle, const char* fileName, int force) {
    // A failed download shows as the general error, not as the USB error other requests retry on.
    // It is repeated once, after a resynchronisation that logs the text given here.
    return KovLinePrnRequest(handle, "KovLinePrnDownload", KOVLINEPRN_CMD_DOWNLOAD, {force, 0, 0, Ptr(fileName), 0},
                             KOVLINEPRN_ERR_GENERAL, 2,
                             "Pr-ID: %d  %s - Error download firmware, make USB resynchronisation\n");
}

int KovLinePrnFeed(int handle, std::uint8_t lines) {
    const int result = KovLinePrnRequest(handle, "KovLinePrnFeed", KOVLINEPRN_CMD_FEED, {lines, 0, 0, 0, 0});
    // Any result of 2 or more is reported as 1; 0, 1 and errors pass unchanged.
    return result >= 2 ? 1 : result;
}

int KovLinePrnFileVersionGet(int handle, const char* fileName, KovLinePrnVersion* version) {
    static const char* const kName = "KovLinePrnFileVersionGet";
    // One attempt only, so a USB error goes straight back to the caller.
    const int result = KovLinePrnRequest(handle, kName, KOVLINEPRN_CMD_FILE_VERSION_GET,
                                         {0, Ptr(version), 0, Ptr(fileName), 0}, KOVLINEPRN_ERR_USB, 1);
    if (result == KOVLINEPRN_ERR_GENERAL) {
        // Looked up again only to name the printer in the log; a printer closed meanwhile gives no
        // line.
        if (auto rec = KovLinePrnRecordFind(handle))
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s - Error get printer firmware file version\n",
                         rec->printerId, kName);
    }
    return result;
}

int KovLinePrnGapGet(int handle, std::uint8_t* value) {
    return KovLinePrnRequest(handle, "KovLinePrnGapGet", KOVLINEPRN_CMD_GAP_GET, {Ptr(value), 0, 0, 0, 0});
}

int KovLinePrnOpenCashDrawer(int handle) {
    return KovLinePrnRequest(handle, "KovLinePrnOpenCashDrawer", KOVLINEPRN_CMD_OPEN_DRAWER, {0, 0, 0, 0, 0});
}

int KovLinePrnPaperCut(int handle, std::uint8_t a, std::uint8_t b) {
    // Both bytes travel in the first argument, a in the low byte and b in the next: a = 1 and b =
    // 2 give 0x0201.
    return KovLinePrnRequest(handle, "KovLinePrnPaperCut", KOVLINEPRN_CMD_PAPER_CUT, {a | b << 8, 0, 0, 0, 0});
}

// Answers from the filled slot without the mutex, so it does not wait for a running print. An
// unknown handle counts as having no cutter and logs nothing.
bool KovLinePrnHasCutter(int handle) {
    const RecordPtr rec = KovLinePrnRecordFind(handle);
    return rec && KovLinePrnCommandSlotFilled(*rec, KOVLINEPRN_CMD_PAPER_CUT);
}

int KovLinePrnSaveParameters(int handle) {
    return KovLinePrnRequest(handle, "KovLinePrnSaveParameters", KOVLINEPRN_CMD_SAVE_PARAMETERS, {0, 0, 0, 0, 0});
}

int KovLinePrnVersionGet(int handle, KovLinePrnVersion* version) {
    return KovLinePrnRequest(handle, "KovLinePrnVersionGet", KOVLINEPRN_CMD_VERSION_GET, {Ptr(version), 0, 0, 0, 0});
}

int KovLinePrnStatusGet(int handle, KovLinePrnStatus* status) {
    static const char* const kName = "KovLinePrnStatusGet";
    return Locked(handle, kName, KOVLINEPRN_CMD_STATUS_GET, [&](KovLinePrnPrinter& rec) {
        const int result = KovLinePrnAttempts(&rec, kName, KOVLINEPRN_CMD_STATUS_GET, {Ptr(status), 0, 0, 0, 0});
        std::lock_guard<std::mutex> lock(rec.async->mutex);
        // The caller has just asked for the status, so one stored by an earlier asynchronous write
        // no longer counts as new. The mark is cleared even when the request failed, and the next
        // KovLinePrnFlushEx reports a new status only if another write has stored one.
        rec.async->newStatus = 0;
        return result;
    });
}

// For callers that already hold the request mutex, such as DeviceParameter. The slot is tested
// here because such callers were checked for another command's slot, if at all.
int KovLinePrnGetParametersIntern(KovLinePrnPrinter* rec, KovLinePrnParameter* entries, int count) {
    if (rec == nullptr) return KOVLINEPRN_ERR_HANDLE;
    if (rec->backend.parametersGet == nullptr) return KOVLINEPRN_ERR_UNSUPPORTED;
    return KovLinePrnAttempts(rec, "KovLinePrnGetParametersIntern", KOVLINEPRN_CMD_PARAMETERS_GET,
                              {Ptr(entries), 0, 0, 0, count});
}

int KovLinePrnTrain(int handle) {
    static const char* const kName = "KovLinePrnTrain";
    RecordPtr rec = Find(handle, kName);
    if (!rec) return KOVLINEPRN_ERR_HANDLE;
    const std::uint8_t mode = ModeBeforeTheLock(*rec);
    // Modes outside the range from ticket to the second linerless-label mode are refused without a
    // request and without a log line.
    if (mode < KOVLINEPRN_MODE_TICKET || mode > KOVLINEPRN_MODE_LINERLESS_LABEL2) return KOVLINEPRN_ERR_MODE;
    // Training is repeated once after the general error, not after a USB error.
    return KovLinePrnRequest(handle, kName, KOVLINEPRN_CMD_TRAIN, {0, 0, 0, 0, 0}, KOVLINEPRN_ERR_GENERAL);
}

// ---- band output ---------------------------------------------------------------------------------------

int KovLinePrnWriteToPrinterBuffer(int handle, int size, const std::uint8_t* data, int bytesPerLine) {
    static const char* const kName = "KovLinePrnWriteToPrinterBuffer";
    return Locked(handle, kName, KOVLINEPRN_CMD_WRITE, [&](KovLinePrnPrinter& rec) -> int {
        // These values must not go further: to the back-end, a write with null data and size 0 is
        // a flush and would print what is stored so far.
        if (data == nullptr || size <= 0) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s wrong parameter dataptr: 0x%p size: %d\n", rec.printerId,
                         kName, static_cast<const void*>(data), size);
            return KOVLINEPRN_ERR_PARAM;
        }
        // Rows that fit the band memory need no band sent: they are stored
        // here, under the request mutex, without a round trip through the
        // worker; a write that must send goes to the worker.
        const KovLinePrnBackendRecord* backend = KovLinePrnBackendFind(rec.printerId);
        if (backend != nullptr && backend->storeInPlace != nullptr &&
            rec.backend.writeToPrinterBuffer == backend->slots.writeToPrinterBuffer &&
            backend->storeInPlace(&rec, size, data, bytesPerLine)) {
            return 0;
        }
        return WriteAttempts(rec, kName, size, data, bytesPerLine, nullptr);
    });
}

// Goes through the same path as KovLinePrnFlushEx, so it too reports a stored asynchronous failure
// and clears the new-status mark, although it passes no status on.
int KovLinePrnFlush(int handle, const char* bitmapName) { return KovLinePrnFlushEx(handle, bitmapName, nullptr, nullptr); }

int KovLinePrnFlushEx(int handle, const char* bitmapName, std::uint8_t* newStatus, KovLinePrnStatus* status) {
    static const char* const kName = "KovLinePrnFlushEx";
    // Set ahead of the handle and slot checks, so a refused call leaves a defined 0 behind.
    if (newStatus != nullptr) *newStatus = 0;
    return Locked(handle, kName, KOVLINEPRN_CMD_WRITE, [&](KovLinePrnPrinter& rec) {
        // The bitmap files are written only after the flush itself succeeded. If the flush failed,
        // WriteAttempts has already dropped the part.
        int result = PartEnd(rec, WriteAttempts(rec, kName, 0, nullptr, 0, bitmapName), bitmapName);
        KovLinePrnAsyncStatus& async = *rec.async;
        std::lock_guard<std::mutex> lock(async.mutex);
        // The last stored status is copied even when it is an old one; newStatus tells the caller
        // whether it arrived since the last flush or status request.
        if (status != nullptr) *status = async.last;
        if (newStatus != nullptr) *newStatus = async.newStatus;
        async.newStatus = 0;
        // A failure stored by an earlier asynchronous write replaces this flush's own result, even
        // a good one, because its caller had returned before the failure was known. Clearing the
        // mark reports it once.
        if (async.errorPending) {
            result = async.pendingError;
            async.errorPending = 0;
        }
        return result;
    });
}

int KovLinePrnClearPrinterBuffer(int handle) {
    return RecordOnly(
        handle, "KovLinePrnClearPrinterBuffer",
        [](KovLinePrnPrinter& rec) {
            Drop(rec);
            return 0;
        },
        "Pr-ID: %d  %s end.\n");
}

int KovLinePrnSetTransactionMode(int handle, std::int16_t flag) {
    return RecordOnly(handle, "KovLinePrnSetTransactionMode", [flag](KovLinePrnPrinter& rec) -> int {
        if (flag != 0 && flag != 1) return KOVLINEPRN_ERR_PARAM;
        // Changes the record only; nothing is sent to the printer. KovLinePrnLabelEx switches this
        // flag off for its paper movement and puts it back afterwards.
        rec.output->collect = static_cast<std::uint16_t>(flag);
        return 0;
    });
}

// Prints one label as a single request: motor check, optional move-in, write and flush, and a
// second motor check that hands over motorArg. It issues the single commands itself instead of
// using WriteAttempts, so that a USB error repeats the write together with the flush. The mutex is
// held throughout, and no other request can come between the steps.
int KovLinePrnLabelEx(int handle, int feedFirst, std::int16_t lines, int size, const std::uint8_t* data,
                      int bytesPerLine, int* motorArg, const char* bitmapName) {
    static const char* const kName = "KovLinePrnLabelEx";
    RecordPtr rec = Find(handle, kName);
    if (!rec) return KOVLINEPRN_ERR_HANDLE;
    const std::uint8_t mode = ModeBeforeTheLock(*rec);
    if (mode != KOVLINEPRN_MODE_LABEL && mode != KOVLINEPRN_MODE_LINERLESS_LABEL1 &&
        mode != KOVLINEPRN_MODE_LINERLESS_LABEL2) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "%s wrong printer mode\n", kName);
        return KOVLINEPRN_ERR_MODE;
    }
    Held held(rec, kName);
    if (held.Closed()) return KOVLINEPRN_ERR_HANDLE;
    Begin(*rec, kName);
    auto end = [&](int result) {
        PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, kEndRet, rec->printerId, kName, result);
        return result;
    };
    if (motorArg == nullptr) return end(KOVLINEPRN_ERR_PARAM);
    // A call without data is allowed when earlier writes left output behind; the label then
    // consists of those rows and only the flush is run.
    if ((data == nullptr || size <= 0) && !HasPendingOutput(*rec)) return end(KOVLINEPRN_ERR_PARAM);

    auto run = [&](int command, std::intptr_t a1) { return KovLinePrnCommandOnce(rec.get(), command, {a1, 0, 0, 0, 0}); };
    int failure = 0;  // the negative cause of the first failure
    // Only the general error stops the label here; other negative results of this check are passed
    // over.
    int r = run(KOVLINEPRN_CMD_MOTOR_STOPPED, 0);
    if (r == KOVLINEPRN_ERR_GENERAL) failure = KOVLINEPRN_ERR_GENERAL;
    if (feedFirst == 1) {
        // Collecting is off while the paper is moved back and is restored on every path out of
        // this block, so a failed move does not change the caller's transaction mode.
        const std::uint16_t collect = rec->output->collect;
        rec->output->collect = 0;
        if (failure == 0) {
            r = run(KOVLINEPRN_CMD_REVERSE_NORMAL, 0);
            if (r < 0) failure = r;
        }
        if (failure == 0) {
            // The paper goes back by the requested lines plus the mode's reverse move-in. One
            // command takes at most 255 lines, so 600 becomes 255, 255 and 90. A total of 0 or
            // less moves nothing, and only a USB error ends the loop early.
            int total = lines + KovLinePrnModeLabelParams(*rec->params).reverseMoveIn;
            while (total > 0 && failure == 0) {
                const int step = total > 255 ? 255 : total;
                if (run(KOVLINEPRN_CMD_MOVE_IN_PAPER, step) == KOVLINEPRN_ERR_USB) failure = KOVLINEPRN_ERR_USB;
                total -= step;
            }
        }
        rec->output->collect = collect;
    }
    int result = 0;
    if (failure == 0 && rec->backend.writeToPrinterBuffer != nullptr) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            result = 0;
            if (data != nullptr && size > 0) {
                // Marks the second round, so that the back-end can tell rows sent again from new
                // ones.
                rec->output->retry = attempt > 0;
                result = KovLinePrnCommandOnce(rec.get(), KOVLINEPRN_CMD_WRITE, {size, Ptr(data), bytesPerLine, 0, 0});
            }
            if (result >= 0) {
                const int flushed = PartEnd(
                    *rec, KovLinePrnCommandOnce(rec.get(), KOVLINEPRN_CMD_WRITE, {0, 0, 0, Ptr(bitmapName), 0}),
                    bitmapName);
                // A failed flush replaces the write's result; otherwise the two results are added
                // and the sum is what the call returns.
                result = flushed < 0 ? flushed : result + flushed;
            }
            // Only a USB error is worth a second round. The resynchronisation also runs after the
            // second failure, so the next request does not start on a disturbed connection.
            if (result != KOVLINEPRN_ERR_USB) break;
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s - Error. Make USB resynchronisation\n", rec->printerId,
                         kName);
            KovLinePrnResynchronise(rec.get());
        }
        // A failed label leaves no rows behind that would turn up on the next one. Only a label
        // that went through asks for the motor state again, this time with the caller's motorArg.
        if (result < 0) {
            Drop(*rec);
            failure = result;
        } else if (run(KOVLINEPRN_CMD_MOTOR_STOPPED, Ptr(motorArg)) == KOVLINEPRN_ERR_GENERAL) {
            failure = KOVLINEPRN_ERR_GENERAL;
        }
    }
    if (failure != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s - Error\n", rec->printerId, kName);
        return end(failure);
    }
    return end(result);
}

// ---- record-only settings --------------------------------------------------------------------------------

int KovLinePrnBmpPathSet(const char* folder) { return KovLinePrnBmpFolderSet(folder); }

int KovLinePrnBitmapPartsKeep(int handle) {
    // Asked at every print request: no log lines.
    static const char* const kName = "KovLinePrnBitmapPartsKeep";
    RecordPtr rec = Find(handle, kName);
    if (!rec) return KOVLINEPRN_ERR_HANDLE;
    Held held(rec, kName);
    if (held.Closed()) return KOVLINEPRN_ERR_HANDLE;
    // The print parts are started under the request mutex, after the guard has settled those of an
    // earlier asynchronous write.
    KovLinePrnBmpPartsStart(rec.get());
    return 0;
}

bool KovLinePrnOutputBounded(int handle) {
    const RecordPtr rec = KovLinePrnRecordFind(handle);
    return rec && KovLinePrnFilesOnly(*rec);
}

int KovLinePrnDistancePrinterHeadCuttingEdgeGet(int handle, std::int16_t* dots) {
    return RecordOnly(handle, "KovLinePrnDistancePrinterHeadCuttingEdgeGet", [dots](KovLinePrnPrinter& rec) -> int {
        if (dots == nullptr) return KOVLINEPRN_ERR_PARAM;
        *dots = static_cast<std::int16_t>(rec.params->linerlessFormFeedBase);
        return 2;
    });
}

// Gives the form feed that brings the label edge to the cutter. At low resolution with the
// distances 376 and 72, length 400, gap 24 and offset 0: the period is 424, the total 448, the
// remainder 24; the gap exceeds 16 by 8, so the result is 16. A length of 600 has the period 624,
// and the total stays 448, less 8 gives 440.
int KovLinePrnCalculateFormFeed2CuttingEdgeEx(int handle, std::int16_t offset, int labelLength, std::int16_t gap) {
    return RecordOnly(
        handle, "KovLinePrnCalculateFormFeed2CuttingEdgeEx",
        [&](KovLinePrnPrinter& rec) {
            const KovLinePrnLabelParams& lp = KovLinePrnModeLabelParams(*rec.params);
            // A length or gap of 0 means the value stored for the current mode. If one of them is
            // still 0 after that, no period exists and the result is 0, the same as for an invalid
            // handle.
            const int length = labelLength != 0 ? labelLength : lp.labelLength;
            const int g = gap != 0 ? gap : lp.linesBetweenLabels;
            if (length == 0 || g == 0) return 0;
            const Distances d = DistancesGet(rec);
            const int period = length + g;
            // The offset shifts the form feed base but cannot take it below 0: a base of 72 with
            // offset -100 counts as 0.
            const int h = offset > -d.formFeedBase ? offset + d.formFeedBase : 0;
            const int total = d.headToCutter + h;
            // When the way from head to cutter spans more than one label with its gap, whole
            // periods are taken off, since each of them ends at an equivalent edge.
            int result = total / period < 1 ? total : total % period;
            const int limit = HighResolution(rec) ? 24 : 16;
            const int m = g > limit ? g - limit : 0;
            // The part of the gap above the limit is subtracted only where the result is larger,
            // so this step cannot make it zero or negative.
            if (result > m) result -= m;
            return result & 0xFFFF;
        },
        "Pr-ID: %d  %s end\n", 0);
}

int KovLinePrnIdGet(int handle, KovLinePrnId* id) {
    return RecordOnly(handle, "KovLinePrnIdGet", [id](KovLinePrnPrinter& rec) -> int {
        if (id == nullptr) return KOVLINEPRN_ERR_PARAM;
        const KovLinePrnKind& k = *rec.kind;
        // Kind 4 is reported to callers as kind 3. Code inside the library, such as DistancesGet,
        // still tells the two apart by the record's own kind.
        id->kind = k.kind == 4 ? 3 : k.kind;
        id->resolution = k.resolution;
        id->widthClass = k.widthClass;
        id->setByte = k.setByte;
        id->dotsPerLine = k.dotsPerLine;
        // A line width reported by the printer wins; the width class only fills in a missing one.
        // An unknown class leaves 0, so callers have to expect that value.
        if (id->dotsPerLine == 0) {
            switch (k.widthClass) {
            case 1: id->dotsPerLine = 432; break;
            case 2: id->dotsPerLine = 576; break;
            case 3: id->dotsPerLine = 512; break;
            case 4: id->dotsPerLine = 640; break;
            default: break;
            }
        }
        return 6;
    });
}

int KovLinePrnLabelLengthSet(int handle, int lines) {
    // The linerless-label modes have a parameter block separate from label mode, and the value
    // lands in the block of the mode set at this moment. A mode change therefore has to come
    // first. The positive result lets LabelChain continue.
    return RecordOnly(handle, "KovLinePrnLabelLengthSet", [lines](KovLinePrnPrinter& rec) {
        KovLinePrnModeLabelParams(*rec.params).labelLength = lines;
        return 4;
    });
}

int KovLinePrnLinesBetweenLabelsSet(int handle, std::int16_t lines) {
    return RecordOnly(handle, "KovLinePrnLinesBetweenLabelsSet", [lines](KovLinePrnPrinter& rec) {
        // Taken by KovLinePrnCalculateFormFeed2CuttingEdgeEx when it is called with gap 0, so it
        // must be set before a calculation that relies on it.
        KovLinePrnModeLabelParams(*rec.params).linesBetweenLabels = lines;
        return 2;
    });
}

int KovLinePrnReverseMoveInSet(int handle, std::int16_t lines) {
    return RecordOnly(handle, "KovLinePrnReverseMoveInSet", [lines](KovLinePrnPrinter& rec) {
        // Added to the lines of each move-in by KovLinePrnLabelEx, and reported by
        // KovLinePrnGetDefaultParameter as kind 1. It replaces the value set during the open.
        KovLinePrnModeLabelParams(*rec.params).reverseMoveIn = lines;
        return 2;
    });
}

int KovLinePrnPosValueGet(int handle, std::int16_t* value) {
    // Read from the label block in every mode, the same field that KovLinePrnPosValueSet stores.
    return RecordOnly(handle, "KovLinePrnPosValueGet", [value](KovLinePrnPrinter& rec) -> int {
        if (value == nullptr) return KOVLINEPRN_ERR_PARAM;
        *value = rec.params->label.positionValue;
        return 2;
    });
}

int KovLinePrnPrintWidthSet(int handle, std::int16_t width, std::int16_t alignment) {
    return RecordOnly(handle, "KovLinePrnPrintWidthSet", [&](KovLinePrnPrinter& rec) -> int {
        // An alignment of 0 or above 3 takes the model's default. Width and alignment are kept per
        // mode, with the two linerless-label modes sharing one block, so a width set in ticket
        // mode does not carry over to label mode. Nothing is sent to the printer.
        std::int16_t a = alignment;
        if (a == 0 || a > 3) a = KovLinePrnModelOf(rec).defaultAlignment;
        KovLinePrnParams& p = *rec.params;
        auto store = [&](auto& target) {
            target.printWidth = width;
            target.alignment = a;
        };
        switch (p.mode) {
        case KOVLINEPRN_MODE_TICKET: store(p.ticket); break;
        case KOVLINEPRN_MODE_LABEL: store(p.label); break;
        case KOVLINEPRN_MODE_LINERLESS: store(p.linerless); break;
        case KOVLINEPRN_MODE_LINERLESS_LABEL1:
        case KOVLINEPRN_MODE_LINERLESS_LABEL2: store(p.linerlessLabel); break;
        default: return KOVLINEPRN_ERR_GENERAL;
        }
        return 0;
    });
}

int KovLinePrnThresholdSensorValuePaperEndGet(int handle, std::uint8_t* value) {
    return RecordOnly(handle, "KovLinePrnThresholdSensorValuePaperEndGet", [value](KovLinePrnPrinter& rec) -> int {
        if (value == nullptr) return KOVLINEPRN_ERR_PARAM;
        *value = ThresholdTarget(rec);
        return 1;
    });
}

// The type behind value depends on kind: kind 1 writes a 16-bit number, kinds 2 and 3 a single
// byte. The caller has to supply room to match.
int KovLinePrnGetDefaultParameter(int handle, std::int16_t kind, void* value, std::uint8_t mode) {
    static const char* const kName = "KovLinePrnGetDefaultParameter";
    RecordPtr rec = Find(handle, kName);
    if (!rec) return KOVLINEPRN_ERR_HANDLE;
    if (value == nullptr) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "%s invalid input parameter\n", kName);
        return KOVLINEPRN_ERR_PARAM;
    }
    // The mode and the move-in change under the request mutex: read them under it too.
    Held held(rec, kName);
    const KovLinePrnParams& p = *rec->params;
    switch (kind) {
    case 1: {
        // Mode 0 stands for the mode now set; any other number asks for that mode's figure without
        // switching the printer to it.
        const std::uint8_t m = mode == 0 ? p.mode : mode;
        const bool linerlessLabel = m == KOVLINEPRN_MODE_LINERLESS_LABEL1 || m == KOVLINEPRN_MODE_LINERLESS_LABEL2;
        const std::int16_t v = linerlessLabel ? p.linerlessLabel.reverseMoveIn : p.label.reverseMoveIn;
        // Copied bytewise, because the caller's untyped pointer need not be aligned for a 16-bit
        // store.
        std::memcpy(value, &v, sizeof v);
        return 0;
    }
    case 2: {
        // The model's own threshold comes first, then 35 for printers of kind 2, and 112 for the
        // rest.
        std::uint8_t v = 112;
        if (const std::uint8_t own = KovLinePrnModelOf(*rec).defaultPaperEndThreshold; own != 0)
            v = own;
        else if (rec->kind && rec->kind->kind == 2)
            v = 35;
        *static_cast<std::uint8_t*>(value) = v;
        return 0;
    }
    case 3: *static_cast<std::uint8_t*>(value) = 255; return 0;
    default: return KOVLINEPRN_ERR_PARAM;
    }
}

// ---- compare-first setters ---------------------------------------------------------------------------------

int KovLinePrnGapSet(int handle, std::uint8_t value) {
    static const char* const kName = "KovLinePrnGapSet";
    return Locked(handle, kName, KOVLINEPRN_CMD_GAP_SET, [&](KovLinePrnPrinter& rec) {
        // A gap of 0 means leave it as it is: nothing is sent and the result counts as success.
        // LabelChain uses this to test the handle and the slot. At the other end, 255 is sent even
        // when it is already stored.
        if (value == 0) return 1;
        KovLinePrnParams& p = *rec.params;
        std::uint8_t current;
        if (p.mode == KOVLINEPRN_MODE_TICKET)
            current = p.ticket.sensorThreshold;
        else
            current = KovLinePrnModeLabelParams(p).gapValue;
        return CompareFirst(
            rec, kName, current == value, value == 255, KOVLINEPRN_DIRTY_GAP,
            "Pr-ID: %d  %s sensor gap value is already set, do nothing\n", 1,
            [&](KovLinePrnParams& q) {
                // In ticket mode the value goes into two blocks, so a later change to label mode
                // finds the same gap. The ticket field is also the one ThresholdTarget returns in
                // that mode, so this call changes what the paper-end threshold getter reports.
                if (q.mode == KOVLINEPRN_MODE_TICKET) {
                    q.ticket.sensorThreshold = value;
                    q.label.gapValue = value;
                } else {
                    KovLinePrnModeLabelParams(q).gapValue = value;
                }
            },
            KOVLINEPRN_CMD_GAP_SET);
    });
}

int KovLinePrnGapTest(int handle, std::int16_t lines) {
    static const char* const kName = "KovLinePrnGapTest";
    return Locked(handle, kName, KOVLINEPRN_CMD_MAX_DISTANCE_SET, [&](KovLinePrnPrinter& rec) {
        // The limit belongs to the label block of the current mode. A value of 0 is sent even when
        // it is already stored; any other value only if it changed or its dirty bit is set.
        KovLinePrnLabelParams& lp = KovLinePrnModeLabelParams(*rec.params);
        return CompareFirst(
            rec, kName, lp.maxLinesBetweenLabels == lines, lines == 0, KOVLINEPRN_DIRTY_MAX_LINES,
            "Pr-ID: %d  %s max lines between labels is already set, do nothing\n", 2,
            [&](KovLinePrnParams& q) { KovLinePrnModeLabelParams(q).maxLinesBetweenLabels = lines; },
            KOVLINEPRN_CMD_MAX_DISTANCE_SET);
    });
}

int KovLinePrnLabelOffsetSet(int handle, std::int16_t offset) {
    static const char* const kName = "KovLinePrnLabelOffsetSet";
    RecordPtr rec = Find(handle, kName);
    if (!rec) return KOVLINEPRN_ERR_HANDLE;
    // Has its own steps instead of Locked, because the begin line also carries the offset.
    if (rec->backend.formFeedToCuttingEdgeSet == nullptr) {
        NotSupported(*rec, kName);
        return KOVLINEPRN_ERR_UNSUPPORTED;
    }
    Held held(rec, kName);
    if (held.Closed()) return KOVLINEPRN_ERR_HANDLE;
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s begin offset: %d\n", rec->printerId, kName, offset);
    // Offset and position value share one command and one dirty bit. If sending either of them
    // fails, the next call of either setter sends again, even with an unchanged value. Both live
    // in the label block, whatever the mode is.
    const int result = CompareFirst(
        *rec, kName, rec->params->label.labelOffset == offset, false, KOVLINEPRN_DIRTY_POSITION,
        "Pr-ID: %d  %s offset is already set, do nothing\n", 2,
        [&](KovLinePrnParams& q) { q.label.labelOffset = offset; }, KOVLINEPRN_CMD_FORM_FEED_SET);
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, kEndRet, rec->printerId, kName, result);
    return result;
}

int KovLinePrnPosValueSet(int handle, std::int16_t value) {
    static const char* const kName = "KovLinePrnPosValueSet";
    // A position value of 0 is sent on every call, so LabelChain reaches the printer even when no
    // form feed could be calculated.
    return Locked(handle, kName, KOVLINEPRN_CMD_FORM_FEED_SET, [&](KovLinePrnPrinter& rec) {
        return CompareFirst(
            rec, kName, rec.params->label.positionValue == value, value == 0, KOVLINEPRN_DIRTY_POSITION,
            "Pr-ID: %d  %s position value is already set, do nothing\n", 2,
            [&](KovLinePrnParams& q) { q.label.positionValue = value; }, KOVLINEPRN_CMD_FORM_FEED_SET);
    });
}

int KovLinePrnThresholdSensorValuePaperEndSet(int handle, std::uint8_t value) {
    static const char* const kName = "KovLinePrnThresholdSensorValuePaperEndSet";
    return Locked(handle, kName, KOVLINEPRN_CMD_THRESHOLD_SET, [&](KovLinePrnPrinter& rec) {
        // As with the gap, 0 leaves the threshold alone and counts as success, while 255 is sent
        // each time. The field compared and stored follows the mode through ThresholdTarget; the
        // mode cannot change in between, as the mutex is held.
        if (value == 0) return 1;
        return CompareFirst(
            rec, kName, ThresholdTarget(rec) == value, value == 255, KOVLINEPRN_DIRTY_THRESHOLD,
            "Pr-ID: %d  %s threshold value is already set, do nothing\n", 1,
            [&](KovLinePrnParams&) { ThresholdTarget(rec) = value; }, KOVLINEPRN_CMD_THRESHOLD_SET);
    });
}

int KovLinePrnSpeedSet(int handle, std::uint8_t speed) {
    static const char* const kName = "KovLinePrnSpeedSet";
    return Locked(handle, kName, KOVLINEPRN_CMD_SPEED_SET, [&](KovLinePrnPrinter& rec) {
        // Speed has no dirty bit and no forcing value: only a value different from the stored one
        // is sent, and the back-end takes it from the record, as the arguments are all zero.
        if (rec.params->speed == speed) {
            PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s speed is already set, do nothing\n", rec.printerId, kName);
            return 1;
        }
        rec.params->speed = speed;
        return KovLinePrnAttempts(&rec, kName, KOVLINEPRN_CMD_SPEED_SET, {0, 0, 0, 0, 0});
    });
}

int KovLinePrnStrobeTime(int handle, std::int8_t value) {
    static const char* const kName = "KovLinePrnStrobeTime";
    return Locked(handle, kName, KOVLINEPRN_CMD_STROBE_TIME, [&](KovLinePrnPrinter& rec) {
        // Sign and magnitude: -m is stored as 0x80 | m.
        const std::uint8_t stored = value < 0 ? static_cast<std::uint8_t>(0x80 | -static_cast<int>(value))
                                              : static_cast<std::uint8_t>(value);
        // Only values of 0 and up are compared. A repeated 5 is skipped, while -5, stored as 0x85,
        // is sent on every call.
        if (value >= 0 && rec.params->strobe == stored) {
            PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s strobe time is already set, do nothing\n", rec.printerId,
                         kName);
            return 1;
        }
        rec.params->strobe = stored;
        return KovLinePrnAttempts(&rec, kName, KOVLINEPRN_CMD_STROBE_TIME, {0, 0, 0, 0, 0});
    });
}

int KovLinePrnModeSet(int handle, std::uint8_t mode) {
    static const char* const kName = "KovLinePrnModeSet";
    RecordPtr rec = Find(handle, kName);
    if (!rec) return KOVLINEPRN_ERR_HANDLE;
    std::int16_t capability = 0;
    // The mode number doubles as the capability id, so a mode is allowed when its own capability
    // is 1. The lookup goes by handle and stands ahead of the guard; code that already holds the
    // mutex uses KovLinePrnCapGetIntern instead.
    if (KovLinePrnCapGet(handle, mode, &capability) != 0 || capability != 1 || rec->backend.modeSet == nullptr) {
        NotSupported(*rec, kName);
        return KOVLINEPRN_ERR_UNSUPPORTED;
    }
    Held held(rec, kName);
    if (held.Closed()) return KOVLINEPRN_ERR_HANDLE;
    Begin(*rec, kName);
    int result;
    // Setting the same mode again succeeds with 1, sends nothing and leaves the dirty bits alone,
    // so the chains can start with a mode change each time.
    if (rec->params->mode == mode) {
        PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s printer mode is already set, do nothing\n", rec->printerId,
                     kName);
        result = 1;
    } else {
        std::atomic_ref<std::uint8_t>(rec->params->mode).store(mode, std::memory_order_relaxed);
        // After a mode change, what the printer holds need not match the record any more. With the
        // dirty bits set, the compare-first setters send their next value even if it equals the
        // stored one.
        rec->params->dirty = KOVLINEPRN_DIRTY_ALL;
        result = KovLinePrnAttempts(rec.get(), kName, KOVLINEPRN_CMD_MODE_SET, {0, 0, 0, 0, 0});
    }
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, kEndRet, rec->printerId, kName, result);
    return result;
}

int KovLinePrnSetAsyncMode(int handle, std::int16_t mode) {
    static const char* const kName = "KovLinePrnSetAsyncMode";
    RecordPtr rec = Find(handle, kName);
    if (!rec) return KOVLINEPRN_ERR_HANDLE;
    std::int16_t capability = 0;
    if (KovLinePrnCapGet(handle, 9, &capability) != 0 || capability != 1 || rec->backend.setAsyncMode == nullptr)
        return KOVLINEPRN_ERR_UNSUPPORTED;
    // Checked after the capability, so a printer without asynchronous mode answers unsupported for
    // any value.
    if (mode != 0 && mode != 1) return KOVLINEPRN_ERR_PARAM;
    Held held(rec, kName);
    if (held.Closed()) return KOVLINEPRN_ERR_HANDLE;
    Begin(*rec, kName);
    // An unchanged mode gives 0 and an accepted one a positive result; both are reported as 0, so
    // success here is 0 and not a positive number as with the other setters.
    const int sent = CompareFirst(
        *rec, kName, rec->params->asyncRequested == static_cast<std::uint16_t>(mode), false, KOVLINEPRN_DIRTY_ASYNC,
        "Pr-ID: %d  %s async mode is already set, do nothing\n", 0,
        [&](KovLinePrnParams& q) { q.asyncRequested = static_cast<std::uint16_t>(mode); }, KOVLINEPRN_CMD_ASYNC_MODE);
    // A failure is reported and keeps the dirty bit, so the next call sends again.
    const int result = sent < 0 ? sent : 0;
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, kEndRet, rec->printerId, kName, result);
    return result;
}

// Split from the public function for callers that hold the request mutex already, as
// KovLinePrnOpen does; the public one would lock it a second time. The capability table has to be
// filled before the call, or the lookup answers unsupported.
int KovLinePrnReadLightBarrierValuesLocked(KovLinePrnPrinter* rec) {
    static const char* const kName = "KovLinePrnReadLightBarrierValues";
    std::int16_t capability = 0;
    if (KovLinePrnCapGetIntern(rec, 8, &capability) != 0 || capability != 1 ||
        rec->backend.readLightBarrierValues == nullptr)
        return KOVLINEPRN_ERR_UNSUPPORTED;
    Begin(*rec, kName);
    const int result = KovLinePrnAttempts(rec, kName, KOVLINEPRN_CMD_LIGHT_BARRIER, {0, 0, 0, 0, 0});
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, kEndRet, rec->printerId, kName, result);
    return result;
}

int KovLinePrnReadLightBarrierValues(int handle) {
    static const char* const kName = "KovLinePrnReadLightBarrierValues";
    RecordPtr rec = Find(handle, kName);
    if (!rec) return KOVLINEPRN_ERR_HANDLE;
    Held held(rec, kName);
    if (held.Closed()) return KOVLINEPRN_ERR_HANDLE;
    return KovLinePrnReadLightBarrierValuesLocked(rec.get());
}

// ---- chains -------------------------------------------------------------------------------------------------

namespace lineprn_ops_detail {

// A figure of the printer's model between the steps of a chain, read under
// the request mutex: a resynchronisation reads the device identification
// that names the model anew.
template <class Figure>
auto ModelFigure(const RecordPtr& rec, const char* name, Figure figure) {
    // The lock ends with this function, so the next step of the chain can take it again. The
    // figure is returned by value, and no reference to the model outlives the lock.
    Held held(rec, name);
    return figure(KovLinePrnModelOf(*rec));
}

// GapSet(0), GapTest, LabelLengthSet, LinesBetweenLabelsSet, PosValueSet: stops
// at the first result of 0 or less.
int LabelChain(int handle, std::int16_t labelLength, std::int16_t gapLines) {
    // Changes nothing, but returns an error for a closed printer or a missing gap slot, which ends
    // the chain before any setting is touched. The mode has to be set beforehand, because each
    // step writes to the current mode's block.
    int r = KovLinePrnGapSet(handle, 0);
    if (r <= 0) return r;
    RecordPtr rec = KovLinePrnRecordFind(handle);
    if (!rec) return KOVLINEPRN_ERR_HANDLE;
    const bool overLength =
        ModelFigure(rec, "KovLinePrnGapTest", [](const KovLinePrnModel& m) { return m.gapTestOverLabelLength; });
    // The search distance is one and a half label lengths, so 400 lines become 600, unless the
    // model takes the plain length. The product fits the 16-bit argument up to a length of 21845.
    const int distance = overLength ? labelLength : labelLength * 3 / 2;
    if ((r = KovLinePrnGapTest(handle, static_cast<std::int16_t>(distance))) <= 0) return r;
    if ((r = KovLinePrnLabelLengthSet(handle, labelLength)) <= 0) return r;
    if ((r = KovLinePrnLinesBetweenLabelsSet(handle, gapLines)) <= 0) return r;
    // The calculation is called with zeros and so takes length and gap from the record, which is
    // why the two setters above must run first. At low resolution with the default distances, a
    // length of 400 and a gap of 24 store the position value 16.
    return KovLinePrnPosValueSet(handle,
                                 static_cast<std::int16_t>(KovLinePrnCalculateFormFeed2CuttingEdgeEx(handle, 0, 0, 0)));
}

bool ThresholdDevice(const RecordPtr& rec) {
    return ModelFigure(rec, "KovLinePrnThresholdSensorValuePaperEndSet",
                       [](const KovLinePrnModel& m) { return !m.noPaperEndThreshold; });
}

}  // namespace lineprn_ops_detail

// A printer already in label mode returns 1 from the first step and still runs the whole chain, so
// new lengths take effect without a mode change. Each step locks the printer on its own, and other
// requests may run between them.
int KovLinePrnLabelModeSetEx(int handle, std::int16_t labelLength, std::int16_t gapLines) {
    const int r = KovLinePrnModeSet(handle, KOVLINEPRN_MODE_LABEL);
    if (r <= 0) return r;
    return LabelChain(handle, labelLength, gapLines);
}

// Type 0 is plain linerless paper and uses only the threshold; types 1 and 2 are the
// linerless-label modes and use only the length and the gap. The arguments of the other case are
// ignored.
int KovLinePrnLinerlessModeSet(int handle, std::int16_t type, std::uint8_t threshold, std::int16_t labelLength,
                               std::int16_t gapLines) {
    if (type < 0 || type > 2) return KOVLINEPRN_ERR_PARAM;
    if (type == 0) {
        const int r = KovLinePrnModeSet(handle, KOVLINEPRN_MODE_LINERLESS);
        if (r <= 0) return r;
        RecordPtr rec = KovLinePrnRecordFind(handle);
        if (!rec) return KOVLINEPRN_ERR_HANDLE;
        // A model without a paper-end threshold is finished once the mode is set, and the positive
        // result of that step is returned.
        if (!ThresholdDevice(rec)) return r;
        return KovLinePrnThresholdSensorValuePaperEndSet(handle, threshold);
    }
    const int r = KovLinePrnModeSet(handle, type == 1 ? KOVLINEPRN_MODE_LINERLESS_LABEL1 : KOVLINEPRN_MODE_LINERLESS_LABEL2);
    if (r <= 0) return r;
    return LabelChain(handle, labelLength, gapLines);
}

// Switches the printer to ticket mode first, which stays set afterwards, also when the threshold
// step fails. A value of 0 thus changes the mode only.
int KovLinePrnThresholdSensorValuePaperEndApply(int handle, std::uint8_t value) {
    const int r = KovLinePrnModeSet(handle, KOVLINEPRN_MODE_TICKET);
    if (r <= 0) return r;
    RecordPtr rec = KovLinePrnRecordFind(handle);
    if (!rec) return KOVLINEPRN_ERR_HANDLE;
    if (!ThresholdDevice(rec)) return r;
    return KovLinePrnThresholdSensorValuePaperEndSet(handle, value);
}

// ---- counters -----------------------------------------------------------------------------------------------

int KovLinePrnTicketLabelCounterGet(int handle, std::uint32_t* ticket, std::uint16_t* label, std::uint8_t which) {
    static const char* const kName = "KovLinePrnTicketLabelCounterGet";
    RecordPtr rec = Find(handle, kName);
    if (!rec) return KOVLINEPRN_ERR_HANDLE;
    std::int16_t capability = 0;
    // The capability is looked up by handle, ahead of the guard. A printer needs both the
    // capability and the filled slot.
    if (KovLinePrnCapGet(handle, 7, &capability) != 0 || capability != 1 || rec->backend.ticketLabelCounterGet == nullptr) {
        NotSupported(*rec, kName);
        return KOVLINEPRN_ERR_UNSUPPORTED;
    }
    Held held(rec, kName);
    if (held.Closed()) return KOVLINEPRN_ERR_HANDLE;
    Begin(*rec, kName);
    const int result = KovLinePrnAttempts(rec.get(), kName, KOVLINEPRN_CMD_COUNTER_GET, {0, 0, 0, 0, 0});
    // The command leaves both counters in the parameter block and which only selects the one
    // handed out: 0 the ticket counter, anything else the label counter. Success is 0 here; after
    // any other result the caller gets 0 instead of an outdated count. Either pointer may be null.
    if (which == 0) {
        if (ticket != nullptr) *ticket = result == 0 ? rec->params->ticketCounter : 0;
    } else if (label != nullptr) {
        *label = result == 0 ? rec->params->labelCounter : 0;
    }
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s end. T: %d; L: %d; RetCode: %d\n", rec->printerId, kName,
                 static_cast<int>(rec->params->ticketCounter), static_cast<int>(rec->params->labelCounter), result);
    return result;
}

int KovLinePrnTicketLabelCounterSet(int handle, std::uint32_t ticket, std::uint16_t label, std::uint8_t which) {
    static const char* const kName = "KovLinePrnTicketLabelCounterSet";
    RecordPtr rec = Find(handle, kName);
    if (!rec) return KOVLINEPRN_ERR_HANDLE;
    if (rec->backend.ticketLabelCounterSet == nullptr) {
        NotSupported(*rec, kName);
        return KOVLINEPRN_ERR_UNSUPPORTED;
    }
    Held held(rec, kName);
    if (held.Closed()) return KOVLINEPRN_ERR_HANDLE;
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s begin. T: %d; L: %d; F: %d\n", rec->printerId, kName,
                 static_cast<int>(ticket), static_cast<int>(label), which);
    // The new count is stored first, as the command carries only the selector and the back-end has
    // to find the value in the record. The count that was not selected is ignored, so the wrappers
    // below can pass 0 for it without clearing anything.
    if (which != 0)
        rec->params->labelCounter = label;
    else
        rec->params->ticketCounter = ticket;
    const int result = KovLinePrnAttempts(rec.get(), kName, KOVLINEPRN_CMD_COUNTER_SET, {which, 0, 0, 0, 0});
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, kEndRet, rec->printerId, kName, result);
    return result;
}

int KovLinePrnTicketCounterGet(int handle, std::uint32_t* value) {
    return KovLinePrnTicketLabelCounterGet(handle, value, nullptr, 0);
}
int KovLinePrnTicketCounterSet(int handle, std::uint32_t value) {
    return KovLinePrnTicketLabelCounterSet(handle, value, 0, 0);
}
int KovLinePrnLabelCounterGet(int handle, std::uint16_t* value) {
    return KovLinePrnTicketLabelCounterGet(handle, nullptr, value, 1);
}
int KovLinePrnLabelCounterSet(int handle, std::uint16_t value) {
    return KovLinePrnTicketLabelCounterSet(handle, 0, value, 1);
}

// ---- helpers without a printer --------------------------------------------------------------------------------

int KovLinePrnDrawerNumberValid(unsigned n) { return n >= 1 && n <= 4 ? 1 : 0; }

int KovLinePrnLibVersionGet(char* buffer, std::size_t size) {
    static const char kVersion[] = "3.06.0011";
    // The text takes 10 bytes with its terminator; a buffer is accepted from 11 bytes on, and a
    // smaller one is left untouched.
    if (buffer == nullptr || size <= 10) return KOVLINEPRN_ERR_GENERAL;
    std::memcpy(buffer, kVersion, sizeof kVersion);
    return 0;
}

int KovLinePrnTraceLevelSet(std::uint16_t level) {
    PrnLogLevelSet(level);
    return 0;
}

int KovLinePrnTraceFileSet(const char* fileName) { return PrnLogFileSet(fileName); }
