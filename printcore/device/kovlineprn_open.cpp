// Opening and closing a printer: the record reserved in the table, the
// back-end bound, the worker started, the device opened through it, and the
// settings every printer starts with (cut defaults, capabilities, mode,
// print width, synchronous mode, the stored counters); closing saves the
// counters, closes the device and stops the worker.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "printcore/device/kovlineprn.h"
#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/kovlineprn_cfg.h"
#include "printcore/device/kovlineprn_internal.h"
#include "printcore/device/prnlog.h"

namespace lineprn_open_detail {

// Sets the cut defaults: the linerless-label and label-mode reverse move-in.
void CutDistanceInit(KovLinePrnPrinter* rec, int handle) {
    // The linerless-label move-in is the head distance less 60 at high resolution or 40 otherwise,
    // not below 0. A distance of 80 gives 20 or 40, and a distance of 30 gives 0.
    std::int16_t base = 0;
    if (KovLinePrnDistancePrinterHeadCuttingEdgeGet(handle, &base) < 0) base = 80;
    const bool high = rec->kind && rec->kind->resolution == 1;
    int moveIn = base - (high ? 60 : 40);
    if (moveIn < 0) moveIn = 0;
    // Taken only now, because the distance query above locks the same mutex itself and std::mutex
    // is not recursive.
    std::lock_guard<std::mutex> lock(rec->requestMutex.mutex);
    rec->params->linerlessLabel.reverseMoveIn = static_cast<std::int16_t>(moveIn);
    rec->params->label.reverseMoveIn = KovLinePrnModelOf(*rec).labelReverseMoveIn;
}

}  // namespace lineprn_open_detail

using namespace lineprn_open_detail;

namespace lineprn_open_detail {
// One value for the whole process: each open resets it to 0, so it describes the latest attempt,
// whichever printer that was for.
std::atomic<int> g_openError{0};
std::mutex g_causeMutex;
std::string g_openCause;
}  // namespace lineprn_open_detail

int KovLinePrnOpenErrorGet() { return g_openError.load(); }

void KovLinePrnOpenCauseNote(int printerId, const std::string& cause) {
    PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s %s\n", printerId, "KovLinePrnOpen", cause.c_str());
    std::lock_guard<std::mutex> lock(g_causeMutex);
    g_openCause = cause;
}

// Returns the full length without the terminator, even when the copy was cut, so a result of size
// or more means the buffer was too small. A null buffer just asks for the length.
std::size_t KovLinePrnOpenCauseGet(char* buffer, std::size_t size) {
    std::lock_guard<std::mutex> lock(g_causeMutex);
    if (buffer != nullptr && size > 0) {
        const std::size_t n = std::min(g_openCause.size(), size - 1);
        std::memcpy(buffer, g_openCause.data(), n);
        buffer[n] = '\0';
    }
    return g_openCause.size();
}

// ENODEV is the weakest cause: it is recorded only while nothing else is, whereas any other error
// replaces what is there. EACCES followed by ENODEV stays EACCES; the reverse order ends with
// EACCES too. The compare-exchange makes test and store one step.
void KovLinePrnOpenErrorNote(int error) {
    if (error == ENODEV) {
        int none = 0;
        g_openError.compare_exchange_strong(none, ENODEV);
        return;
    }
    g_openError.store(error);
}

// ---- open and close ----------------------------------------------------------------------------------

int KovLinePrnOpen(int printerId) {
    // Returns the record's handle, or 0 on failure. Until the back-end is bound, a failure only
    // gives the reserved record back; from then on each failure goes through KovLinePrnClose,
    // which copes with a record that is only partly set up.
    static const char* const kName = "KovLinePrnOpen";
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s begin\n", printerId, kName);
    g_openError.store(0);
    {
        std::lock_guard<std::mutex> lock(g_causeMutex);
        g_openCause.clear();
    }
    if (printerId == 0 || KovLinePrnBackendFind(printerId) == nullptr) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s invalid printerId\n", printerId, kName);
        return 0;
    }
    // The reservation enters the record in the table at once, so a second open of the same id is
    // refused while this one is still under way. The refusal is already logged there.
    std::shared_ptr<KovLinePrnPrinter> rec = KovLinePrnRecordReserve(printerId, kName);
    if (!rec) return 0;
    const int handle = rec->handle;

    if (KovLinePrnBackendSet(rec.get()) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s set function pointer errno = %x\n", printerId, kName, 10);
        KovLinePrnRecordRelease(rec);
        return 0;
    }
    if (KovLinePrnMutexCreate(&rec->requestMutex) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s mutex create errno = %x\n", printerId, kName, 10);
        KovLinePrnClose(handle);
        return 0;
    }
    if (KovLinePrnEventCreate(rec->commandEvent.get()) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s event create errno = %x\n", printerId, kName, 10);
        KovLinePrnClose(handle);
        return 0;
    }
    if (KovLinePrnEventCreate(rec->doneEvent.get()) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s ready event create errno = %x\n", printerId, kName, 10);
        KovLinePrnClose(handle);
        return 0;
    }
    if (!rec->worker) {
        rec->commandEvent->stop = 0;
        auto worker = std::make_unique<kov::WorkerThread>();
        // The thread holds the record: it stays valid until the body ends.
        std::shared_ptr<KovLinePrnPrinter> held = rec;
        if (!worker->Start([held](const std::function<bool()>&) { KovLinePrnThread(held.get()); })) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "ThreadCreate: printerId = %d  errno = %x\n", printerId,
                         KOVLINEPRN_ERR_GENERAL);
            KovLinePrnClose(handle);
            return 0;
        }
        // Handed to the record only after a successful start, so a close after a failed start
        // finds no running worker and sends it no command.
        rec->worker = std::move(worker);
    }
    const std::intptr_t none[5] = {};
    // The first command to the worker: it opens the device, runs once and is not retried.
    const int openResult = KovLinePrnCommandOnce(rec.get(), KOVLINEPRN_CMD_OPEN, none);
    if (openResult != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s open intern errno = %x\n", printerId, kName,
                     static_cast<unsigned>(openResult));
        KovLinePrnClose(handle);
        return 0;
    }
    const KovLinePrnModel& model = KovLinePrnModelOf(*rec);
    // The order matters: the light barrier request looks up a capability, so the capability table
    // has to be filled before it. Models with their own capabilities skip all three steps.
    if (!model.ownCapabilities) {
        CutDistanceInit(rec.get(), handle);
        KovLinePrnCapabilitiesInit(handle);
        // Held only for the light barrier request, which expects the mutex to be locked. The scope
        // ends before KovLinePrnModeSet, which locks it again.
        std::lock_guard<std::mutex> lock(rec->requestMutex.mutex);
        KovLinePrnReadLightBarrierValuesLocked(rec.get());
    }
    // The mode comes before the print width, because the width is stored in the block of the
    // current mode. Width 0 and alignment 0 then select the model's default alignment. A refusal
    // of these settings does not fail the open.
    KovLinePrnModeSet(handle, model.openMode);
    KovLinePrnPrintWidthSet(handle, 0, 0);
    KovLinePrnSetAsyncMode(handle, 0);
    {
        std::lock_guard<std::mutex> lock(rec->requestMutex.mutex);
        KovLinePrnCountersLoad(rec.get());
    }
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s end\n", printerId, kName);
    return handle;
}

// The record leaves the table first, so new calls no longer find the handle and a second close
// ends at the log line.
void KovLinePrnClose(int handle) {
    static const char* const kName = "KovLinePrnClose";
    std::shared_ptr<KovLinePrnPrinter> rec = KovLinePrnRecordTake(handle);
    if (!rec) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "%s invalid printer handle\n", kName);
        return;
    }
    // Waits for the request in flight (an asynchronous write too); requests
    // queued behind it then see the close.
    std::unique_lock<std::mutex> lock(rec->requestMutex.mutex);
    // An asynchronous write may have released its caller and still be using the record, so holding
    // the mutex alone is not enough to touch it.
    KovLinePrnAsyncWriteWait(rec.get());
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s begin\n", rec->printerId, kName);
    KovLinePrnCountersSave(rec.get());
    bool workerEnded = true;
    if (rec->worker && rec->worker->Running()) {
        const std::intptr_t none[5] = {};
        // The device is closed by the worker, so the command has to run before the thread is
        // ended.
        KovLinePrnCommandOnce(rec.get(), KOVLINEPRN_CMD_CLOSE, none);
        workerEnded = KovLinePrnThreadDelete(rec.get()) == 0;
    } else {
        rec->worker.reset();
    }
    // Set while the mutex is held: a request that waited for it sees closed as soon as it gets the
    // lock and turns back.
    rec->handle = 0;
    rec->closed = true;
    // A worker that did not end may still use the events and the adapter library, so they are
    // released only once it has.
    if (workerEnded) {
        KovLinePrnEventClose(rec->commandEvent.get());
        KovLinePrnEventClose(rec->doneEvent.get());
        if (rec->adapterLibrary != nullptr) {
            KovLinePrnLibraryFree(rec->adapterLibrary);
            rec->adapterLibrary = nullptr;
        }
    }
    const int printerId = rec->printerId;
    // Unlocked before it is closed, which also lets the waiting requests run into the closed mark.
    lock.unlock();
    KovLinePrnMutexClose(&rec->requestMutex);
    // The record's parts go with the last reference (a request that waited
    // for the mutex, a worker that did not end).
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s end\n", printerId, kName);
}
