// The line-printer library core: the printer table, the worker thread and
// its commands, the request protocol with its USB resynchronisation and the
// capability table (the back-end binding is kovlineprn_backend.cpp's).
#include "printcore/device/kovlineprn.h"

#include <dlfcn.h>
#include <link.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "kel/sys/sys.h"
#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/kovlineprn_band.h"
#include "printcore/device/kovlineprn_internal.h"
#include "printcore/device/prnlog.h"

namespace lineprn_core_detail {

// Carries printer commands from a caller to the record's worker and brings the answer back.
// KovLinePrnRequest finds the record, takes its request mutex and lets KovLinePrnAttempts repeat
// the command; each try puts arguments and command into the record and signals commandEvent.
// KovLinePrnThread then calls the back-end slot through SlotRun, stores the result and signals
// doneEvent. An asynchronous write lets its caller go early, tracked by asyncRelease. The record
// has one argument area and one result, so the request mutex must be held for the whole exchange.
constexpr int kRecordCount = 2;
// The period of the worker's status query, used only when the record's statusPoll is set;
// otherwise the worker waits without limit.
constexpr std::int64_t kStatusPollMs = 10000;
constexpr std::int64_t kThreadStopMs = 10000;

// The printer table: at most two open printers. The lock guards the slots;
// a request copies the record's reference out and holds it.
std::mutex g_tableMutex;
// Shared ownership lets a slot be emptied while a request still works on the record: the record
// lives until the last copy goes.
std::shared_ptr<KovLinePrnPrinter> g_table[kRecordCount];

// Null means no hooks. The pointer is read without a lock and is not owned, so the hooks object
// must outlive its use.
std::atomic<const KovLinePrnLibraryHooks*> g_libraryHooks{nullptr};


const char* const kResyncUsbText = "Pr-ID: %d  %s - Error. Make USB resynchronisation\n";

// Sets up a new record's parts with their initial values.
void RecordInit(KovLinePrnPrinter* rec) {
    rec->device = KOVLINEPRN_NO_DEVICE;
    rec->params = std::make_unique<KovLinePrnParams>();
    rec->kind = std::make_unique<KovLinePrnKind>();
    rec->deviceId = std::make_unique<KovLinePrnDeviceId>();
    rec->output = std::make_unique<KovLinePrnOutputBuffer>();
    rec->async = std::make_unique<KovLinePrnAsyncStatus>();
    // The events are shared because the worker keeps its own references. They carry signals only
    // after KovLinePrnEventCreate has marked them as created.
    rec->commandEvent = std::make_shared<KovLinePrnEvent>();
    rec->doneEvent = std::make_shared<KovLinePrnEvent>();
}

// Must run with g_tableMutex held, since it reads the table. 0 is skipped because the lookups take
// it as no handle, and a number already in use is drawn again, as two records with one handle
// could not be told apart.
int DrawHandle() {
    for (;;) {
        const int handle = std::rand();
        if (handle == 0) continue;
        bool used = false;
        for (const auto& r : g_table)
            if (r && r->handle == handle) used = true;
        if (!used) return handle;
    }
}

// Calls the slot of a worker command with the request area's arguments.
int SlotRun(KovLinePrnPrinter* rec, int command, const std::intptr_t* a) {
    // An empty slot: the printer does not support the command.
    constexpr int kEmptySlot = KOVLINEPRN_ERR_UNSUPPORTED;
    const KovLinePrnBackend& b = rec->backend;
    // Keeps the low byte only: 0x1FF becomes 0xFF.
    auto u8 = [](std::intptr_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
    switch (command) {
    case KOVLINEPRN_CMD_NONE: return 0;
    case KOVLINEPRN_CMD_OPEN: return b.open ? b.open(rec) : kEmptySlot;
    case KOVLINEPRN_CMD_CLOSE: return b.close ? b.close(rec) : kEmptySlot;
    case KOVLINEPRN_CMD_MOTOR_STOPPED:
        // The argument word carries the caller's pointer. The caller stays in KovLinePrnCommandRun
        // until the slot has returned, so the target may be a local variable of the caller; the
        // same holds for the pointers that the reading commands below fill.
        return b.motorStopped ? b.motorStopped(rec, reinterpret_cast<int*>(a[0])) : kEmptySlot;
    case KOVLINEPRN_CMD_MOVE_IN_PAPER: return b.moveInPaper ? b.moveInPaper(rec, u8(a[0])) : kEmptySlot;
    case KOVLINEPRN_CMD_WRITE:
        // Argument order: size, rows, bytes per line, name. In asynchronous mode the size in a[0]
        // is also the result the caller gets.
        return b.writeToPrinterBuffer
                   ? b.writeToPrinterBuffer(rec, static_cast<int>(a[0]), reinterpret_cast<const std::uint8_t*>(a[1]),
                                            static_cast<int>(a[2]), reinterpret_cast<const char*>(a[3]))
                   : kEmptySlot;
    case KOVLINEPRN_CMD_FEED: return b.feed ? b.feed(rec, u8(a[0])) : kEmptySlot;
    case KOVLINEPRN_CMD_SPEED_SET: return b.speedSet ? b.speedSet(rec) : kEmptySlot;
    case KOVLINEPRN_CMD_GAP_SET: return b.gapBetweenLabelsSet ? b.gapBetweenLabelsSet(rec) : kEmptySlot;
    case KOVLINEPRN_CMD_THRESHOLD_SET:
        return b.thresholdSensorValuePaperEndSet ? b.thresholdSensorValuePaperEndSet(rec) : kEmptySlot;
    case KOVLINEPRN_CMD_FORM_FEED_SET: return b.formFeedToCuttingEdgeSet ? b.formFeedToCuttingEdgeSet(rec) : kEmptySlot;
    case KOVLINEPRN_CMD_MAX_DISTANCE_SET:
        return b.maxDistanceBetweenLabelsSet ? b.maxDistanceBetweenLabelsSet(rec) : kEmptySlot;
    case KOVLINEPRN_CMD_MODE_SET: return b.modeSet ? b.modeSet(rec) : kEmptySlot;
    case KOVLINEPRN_CMD_REVERSE_IGNORE: return b.setReverseModeIgnore ? b.setReverseModeIgnore(rec) : kEmptySlot;
    case KOVLINEPRN_CMD_REVERSE_NORMAL: return b.setReverseModeNormal ? b.setReverseModeNormal(rec) : kEmptySlot;
    case KOVLINEPRN_CMD_STROBE_TIME: return b.strobeTime ? b.strobeTime(rec) : kEmptySlot;
    case KOVLINEPRN_CMD_STATUS_GET:
        return b.statusGet ? b.statusGet(rec, reinterpret_cast<KovLinePrnStatus*>(a[0])) : kEmptySlot;
    case KOVLINEPRN_CMD_VERSION_GET:
        return b.versionGet ? b.versionGet(rec, reinterpret_cast<KovLinePrnVersion*>(a[0])) : kEmptySlot;
    case KOVLINEPRN_CMD_AD_VALUE_GET:
        return b.adValueGet ? b.adValueGet(rec, reinterpret_cast<std::uint8_t*>(a[0])) : kEmptySlot;
    case KOVLINEPRN_CMD_GAP_GET:
        return b.gapBetweenLabelsGet ? b.gapBetweenLabelsGet(rec, reinterpret_cast<std::uint8_t*>(a[0])) : kEmptySlot;
    case KOVLINEPRN_CMD_POS_CORRECTION_GET:
        return b.posValueCorrectionGet ? b.posValueCorrectionGet(rec, reinterpret_cast<std::uint8_t*>(a[0]))
                                       : kEmptySlot;
    case KOVLINEPRN_CMD_SPEED_GET:
        return b.speedGet ? b.speedGet(rec, reinterpret_cast<std::uint8_t*>(a[0])) : kEmptySlot;
    case KOVLINEPRN_CMD_RESYNC: return b.resync ? b.resync(rec) : kEmptySlot;
    case KOVLINEPRN_CMD_PAPER_CUT:
        // Both byte arguments share a[0], the first in bits 0 to 7 and the second in bits 8 to 15.
        return b.paperCut ? b.paperCut(rec, u8(a[0]), static_cast<std::uint8_t>((a[0] >> 8) & 0xFF)) : kEmptySlot;
    case KOVLINEPRN_CMD_DOWNLOAD:
        return b.download ? b.download(rec, reinterpret_cast<const char*>(a[3]), static_cast<int>(a[0])) : kEmptySlot;
    case KOVLINEPRN_CMD_TRAIN: return b.train ? b.train(rec) : kEmptySlot;
    case KOVLINEPRN_CMD_FILE_VERSION_GET:
        // The file name comes in a[3] and the version goes out through a[1], unlike the plain
        // version query, which uses a[0].
        return b.fileVersionGet ? b.fileVersionGet(rec, reinterpret_cast<const char*>(a[3]),
                                                   reinterpret_cast<KovLinePrnVersion*>(a[1]))
                                : kEmptySlot;
    case KOVLINEPRN_CMD_RESERVED27: return b.reserved27 ? b.reserved27(rec, u8(a[0])) : kEmptySlot;
    case KOVLINEPRN_CMD_RESERVED28: return b.reserved28 ? b.reserved28(rec, a[0]) : kEmptySlot;
    case KOVLINEPRN_CMD_SAVE_PARAMETERS: return b.saveParameters ? b.saveParameters(rec) : kEmptySlot;
    case KOVLINEPRN_CMD_COUNTER_SET:
        return b.ticketLabelCounterSet ? b.ticketLabelCounterSet(rec, u8(a[0])) : kEmptySlot;
    case KOVLINEPRN_CMD_COUNTER_GET: return b.ticketLabelCounterGet ? b.ticketLabelCounterGet(rec) : kEmptySlot;
    case KOVLINEPRN_CMD_SENSOR_REFRESH: return b.sensorValuesRefresh ? b.sensorValuesRefresh(rec) : kEmptySlot;
    case KOVLINEPRN_CMD_SENSOR_DATA_GET: {
        if (!b.sensorDataGet) return kEmptySlot;
        // The block bundles buffer and length into one argument word. A null block is passed on as
        // a null buffer of length 0, which leaves the decision to the back-end.
        const auto* block = reinterpret_cast<const KovLinePrnSensorDataBlock*>(a[0]);
        if (block == nullptr) return b.sensorDataGet(rec, nullptr, 0);
        return b.sensorDataGet(rec, block->buffer, static_cast<int>(block->length));
    }
    case KOVLINEPRN_CMD_LIGHT_BARRIER: return b.readLightBarrierValues ? b.readLightBarrierValues(rec) : kEmptySlot;
    case KOVLINEPRN_CMD_ASYNC_MODE: return b.setAsyncMode ? b.setAsyncMode(rec) : kEmptySlot;
    case KOVLINEPRN_CMD_LABEL_FEED: return b.labelFeed ? b.labelFeed(rec, u8(a[0])) : kEmptySlot;
    case KOVLINEPRN_CMD_PARAMETERS_SET:
        return b.parametersSet ? b.parametersSet(rec, reinterpret_cast<KovLinePrnParameter*>(a[0]), static_cast<int>(a[4]))
                               : kEmptySlot;
    case KOVLINEPRN_CMD_PARAMETERS_GET:
        return b.parametersGet ? b.parametersGet(rec, reinterpret_cast<KovLinePrnParameter*>(a[0]), static_cast<int>(a[4]))
                               : kEmptySlot;
    case KOVLINEPRN_CMD_OPEN_DRAWER: return b.openCashDrawer ? b.openCashDrawer(rec) : kEmptySlot;
    default: return KOVLINEPRN_ERR_COMMAND;
    }
}

}  // namespace lineprn_core_detail

using namespace lineprn_core_detail;

// ---- small wrappers ------------------------------------------------------------------

int KovLinePrnEventCreate(KovLinePrnEvent* ev) {
    if (ev == nullptr) return KOVLINEPRN_ERR_GENERAL;
    // A second create returns early, so it does not wipe a signal that is already waiting.
    if (ev->created) return 0;
    ev->event.Reset();
    ev->created = 1;
    return 0;
}

int KovLinePrnEventSet(KovLinePrnEvent* ev) {
    if (ev == nullptr || !ev->created) return KOVLINEPRN_ERR_GENERAL;
    ev->event.Set();
    return 0;
}

int KovLinePrnEventWait(KovLinePrnEvent* ev, std::int64_t milliseconds) {
    // The answers are 1 for signalled, 0 for a timeout and 2 for an event that is missing, not
    // created or failed. The request side and the worker both compare with 1, so an unusable event
    // does not pass for a signal.
    if (ev == nullptr || !ev->created) return 2;
    switch (ev->event.Wait(milliseconds)) {
    case kov::WaitResult::Signalled: return 1;
    case kov::WaitResult::TimedOut: return 0;
    case kov::WaitResult::Failed: break;
    }
    return 2;
}

int KovLinePrnEventClose(KovLinePrnEvent* ev) {
    if (ev == nullptr || !ev->created) return KOVLINEPRN_ERR_GENERAL;
    ev->created = 0;
    return 0;
}

int KovLinePrnMutexCreate(KovLinePrnMutex* m) {
    if (m == nullptr) return KOVLINEPRN_ERR_GENERAL;
    m->created = 1;
    return 0;
}

void KovLinePrnMutexLock(KovLinePrnMutex* m) {
    // Without the created mark, locking and unlocking do nothing. The mark must not change while
    // the lock is held, or the unlock would be skipped.
    if (m != nullptr && m->created) m->mutex.lock();
}

void KovLinePrnMutexUnlock(KovLinePrnMutex* m) {
    if (m != nullptr && m->created) m->mutex.unlock();
}

int KovLinePrnMutexClose(KovLinePrnMutex* m) {
    if (m != nullptr) m->created = 0;
    return 0;
}

void KovLinePrnLibraryHooksSet(const KovLinePrnLibraryHooks* hooks) { g_libraryHooks = hooks; }

namespace lineprn_core_detail {
// The libraries the system's loader opened (not a test's fakes): only their
// file can be asked for.
std::mutex g_loadedMutex;
std::set<void*> g_loaded;
}  // namespace lineprn_core_detail

void* KovLinePrnLibraryLoad(const char* name) {
    if (name == nullptr || name[0] == '\0') return nullptr;
    // A hook that returns null does not end the search; the system's loader is tried next.
    if (const KovLinePrnLibraryHooks* hooks = g_libraryHooks.load())
        if (void* library = hooks->load(name)) return library;
    void* library = SysDllOpen(name);
    if (library != nullptr) {
        std::lock_guard<std::mutex> lock(g_loadedMutex);
        // Recorded so that KovLinePrnLibraryNamed can tell real handles from a hook's, which must
        // not reach dlinfo.
        g_loaded.insert(library);
    }
    return library;
}

std::string KovLinePrnLibraryNamed(const char* name, void* library) {
    // "kvoemprn.dll" is loaded as "libkvoemprn.so" (the base name of a
    // Windows-form name, as the loader takes it).
    std::string file = name != nullptr ? name : "";
    const std::size_t slash = file.find_last_of("/\\");
    if (slash != std::string::npos) file.erase(0, slash + 1);
    // The ending is matched by case and needs a name before it: "a.dll" becomes "liba.so", while
    // ".dll" and "A.DLL" stay as they are.
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".dll") == 0) file = "lib" + file.substr(0, file.size() - 4) + ".so";
    if (library == nullptr) return file;
    {
        std::lock_guard<std::mutex> lock(g_loadedMutex);
        if (g_loaded.count(library) == 0) return file;
    }
    link_map* map = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0')
        return file + " (" + map->l_name + ")";
    return file;
}

void* KovLinePrnProcGet(void* library, const char* symbol) {
    if (library == nullptr || symbol == nullptr) return nullptr;
    void* entry = nullptr;
    // A hook that returns true decides the outcome even with a null entry, so a fake library can
    // report a symbol as absent.
    if (const KovLinePrnLibraryHooks* hooks = g_libraryHooks.load())
        if (hooks->procGet(library, symbol, &entry)) return entry;
    return SysDllSym(library, symbol);
}

void KovLinePrnLibraryFree(void* library) {
    if (library == nullptr) return;
    if (const KovLinePrnLibraryHooks* hooks = g_libraryHooks.load())
        if (hooks->free(library)) return;
    {
        // The handle leaves the set before the close, because the loader may give the same value
        // to a library opened right afterwards.
        std::lock_guard<std::mutex> lock(g_loadedMutex);
        g_loaded.erase(library);
    }
    SysDllClose(library);
}


void KovLinePrnDeviceEventSend(KovLinePrnPrinter*, int) {}


// ---- table and request protocol -------------------------------------------------------

std::shared_ptr<KovLinePrnPrinter> KovLinePrnRecordFind(int handle) {
    if (handle == 0) return nullptr;
    // The lock covers only the search; the returned copy keeps the record alive after it is
    // released.
    std::lock_guard<std::mutex> lock(g_tableMutex);
    for (const auto& r : g_table)
        if (r && r->handle == handle) return r;
    return nullptr;
}

// Lists the same commands as SlotRun and must be kept in step with it. A missing slot is thus
// reported before the worker is involved and without waiting for the request mutex.
bool KovLinePrnCommandSlotFilled(const KovLinePrnPrinter& rec, int command) {
    const KovLinePrnBackend& b = rec.backend;
    switch (command) {
    case KOVLINEPRN_CMD_NONE: return true;
    case KOVLINEPRN_CMD_OPEN: return b.open != nullptr;
    case KOVLINEPRN_CMD_CLOSE: return b.close != nullptr;
    case KOVLINEPRN_CMD_MOTOR_STOPPED: return b.motorStopped != nullptr;
    case KOVLINEPRN_CMD_MOVE_IN_PAPER: return b.moveInPaper != nullptr;
    case KOVLINEPRN_CMD_WRITE: return b.writeToPrinterBuffer != nullptr;
    case KOVLINEPRN_CMD_FEED: return b.feed != nullptr;
    case KOVLINEPRN_CMD_SPEED_SET: return b.speedSet != nullptr;
    case KOVLINEPRN_CMD_GAP_SET: return b.gapBetweenLabelsSet != nullptr;
    case KOVLINEPRN_CMD_THRESHOLD_SET: return b.thresholdSensorValuePaperEndSet != nullptr;
    case KOVLINEPRN_CMD_FORM_FEED_SET: return b.formFeedToCuttingEdgeSet != nullptr;
    case KOVLINEPRN_CMD_MAX_DISTANCE_SET: return b.maxDistanceBetweenLabelsSet != nullptr;
    case KOVLINEPRN_CMD_MODE_SET: return b.modeSet != nullptr;
    case KOVLINEPRN_CMD_REVERSE_IGNORE: return b.setReverseModeIgnore != nullptr;
    case KOVLINEPRN_CMD_REVERSE_NORMAL: return b.setReverseModeNormal != nullptr;
    case KOVLINEPRN_CMD_STROBE_TIME: return b.strobeTime != nullptr;
    case KOVLINEPRN_CMD_STATUS_GET: return b.statusGet != nullptr;
    case KOVLINEPRN_CMD_VERSION_GET: return b.versionGet != nullptr;
    case KOVLINEPRN_CMD_AD_VALUE_GET: return b.adValueGet != nullptr;
    case KOVLINEPRN_CMD_GAP_GET: return b.gapBetweenLabelsGet != nullptr;
    case KOVLINEPRN_CMD_POS_CORRECTION_GET: return b.posValueCorrectionGet != nullptr;
    case KOVLINEPRN_CMD_SPEED_GET: return b.speedGet != nullptr;
    case KOVLINEPRN_CMD_RESYNC: return b.resync != nullptr;
    case KOVLINEPRN_CMD_PAPER_CUT: return b.paperCut != nullptr;
    case KOVLINEPRN_CMD_DOWNLOAD: return b.download != nullptr;
    case KOVLINEPRN_CMD_TRAIN: return b.train != nullptr;
    case KOVLINEPRN_CMD_FILE_VERSION_GET: return b.fileVersionGet != nullptr;
    case KOVLINEPRN_CMD_RESERVED27: return b.reserved27 != nullptr;
    case KOVLINEPRN_CMD_RESERVED28: return b.reserved28 != nullptr;
    case KOVLINEPRN_CMD_SAVE_PARAMETERS: return b.saveParameters != nullptr;
    case KOVLINEPRN_CMD_COUNTER_SET: return b.ticketLabelCounterSet != nullptr;
    case KOVLINEPRN_CMD_COUNTER_GET: return b.ticketLabelCounterGet != nullptr;
    case KOVLINEPRN_CMD_SENSOR_REFRESH: return b.sensorValuesRefresh != nullptr;
    case KOVLINEPRN_CMD_SENSOR_DATA_GET: return b.sensorDataGet != nullptr;
    case KOVLINEPRN_CMD_LIGHT_BARRIER: return b.readLightBarrierValues != nullptr;
    case KOVLINEPRN_CMD_ASYNC_MODE: return b.setAsyncMode != nullptr;
    case KOVLINEPRN_CMD_LABEL_FEED: return b.labelFeed != nullptr;
    case KOVLINEPRN_CMD_PARAMETERS_SET: return b.parametersSet != nullptr;
    case KOVLINEPRN_CMD_PARAMETERS_GET: return b.parametersGet != nullptr;
    case KOVLINEPRN_CMD_OPEN_DRAWER: return b.openCashDrawer != nullptr;
    default: return true;  // the worker answers -3
    }
}

int KovLinePrnCommandRun(KovLinePrnPrinter* rec) {
    if (rec == nullptr) return KOVLINEPRN_ERR_HANDLE;
    KovLinePrnEventSet(rec->commandEvent.get());
    if (KovLinePrnEventWait(rec->doneEvent.get(), -1) != 1) {
        rec->command = 0;
        return KOVLINEPRN_ERR_GENERAL;
    }
    const int result = rec->result;
    rec->command = 0;
    return result;
}

// Runs one command and waits for its answer. It expects a non-null record and, with a worker, the
// request mutex held by the caller, because the argument area holds a single command.
int KovLinePrnCommandOnce(KovLinePrnPrinter* rec, int command, const std::intptr_t (&args)[5]) {
    if (rec->commandsInPlace) {
        // A printer without a device runs its slots here, as the worker would.
        if (command < 0 || command > KOVLINEPRN_CMD_LAST) return KOVLINEPRN_ERR_COMMAND;
        const int result = SlotRun(rec, command, args);
        // An asynchronous band write answers its size, as one that released its caller does.
        if (command == KOVLINEPRN_CMD_WRITE && rec->params && rec->params->asyncActive == 1)
            return static_cast<int>(args[0]);
        // A close answers 0 whatever the slot returned, the same rule as in the worker.
        return command == KOVLINEPRN_CMD_CLOSE ? 0 : result;
    }
    for (int i = 0; i < 5; ++i) rec->args[i] = args[i];
    rec->command = command;
    return KovLinePrnCommandRun(rec);
}

int KovLinePrnAttempts(KovLinePrnPrinter* rec, const char* name, int command, const std::intptr_t (&args)[5],
                       int retryOn, int attempts, const char* resyncText) {
    // Returned as it is when attempts is 0 or less.
    int result = KOVLINEPRN_ERR_UNSUPPORTED;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // A repeated band write stores only the rows its first run did not.
        if (command == KOVLINEPRN_CMD_WRITE && rec->output) rec->output->retry = attempt > 0;
        result = KovLinePrnCommandOnce(rec, command, args);
        // Only the retryOn code leads to another try. With attempts = 3 and the results retryOn,
        // retryOn, 0 the command runs three times with two resynchronisations, and 0 is returned.
        if (result != retryOn) break;
        // A text passed in must take the printer id as %d and then the name as %s.
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, resyncText != nullptr ? resyncText : kResyncUsbText, rec->printerId, name);
        // This also follows the last failed try, and its own result is not looked at. With three
        // failures out of three there are three resynchronisations, and the retryOn code is
        // returned.
        KovLinePrnResynchronise(rec);
    }
    return result;
}

int KovLinePrnRequest(int handle, const char* name, int command, const std::intptr_t (&args)[5], int retryOn,
                      int attempts, const char* resyncText) {
    std::shared_ptr<KovLinePrnPrinter> rec = KovLinePrnRecordFind(handle);
    if (!rec) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "%s invalid printer handle\n", name);
        return KOVLINEPRN_ERR_HANDLE;
    }
    if (!KovLinePrnCommandSlotFilled(*rec, command)) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s function is not supported\n", rec->printerId, name);
        return KOVLINEPRN_ERR_UNSUPPORTED;
    }
    // Held through all tries and the resynchronisations between them, so no other request slips in
    // between.
    std::lock_guard<std::mutex> lock(rec->requestMutex.mutex);
    // The printer may have been closed between the lookup and the lock; the reference taken above
    // keeps the record readable even then.
    if (rec->closed) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "%s invalid printer handle\n", name);
        return KOVLINEPRN_ERR_HANDLE;
    }
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s begin\n", rec->printerId, name);
    const int result = KovLinePrnAttempts(rec.get(), name, command, args, retryOn, attempts, resyncText);
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s end. RetCode: %d\n", rec->printerId, name, result);
    return result;
}

// Sends the command through the worker and waits for it, so it must not be called on the worker
// thread, which would wait for itself. The caller holds the request mutex, as KovLinePrnRequest
// does around its tries.
int KovLinePrnResynchronise(KovLinePrnPrinter* rec) {
    static const char* const kName = "KovLinePrnResynchronise";
    if (rec == nullptr) return KOVLINEPRN_ERR_GENERAL;
    if (rec->backend.resync == nullptr) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s function is not supported\n", rec->printerId, kName);
        return 0;
    }
    const std::uint32_t count = KovLinePrnCounterNext(rec->resyncCount);
    const std::intptr_t none[5] = {};
    const int result = KovLinePrnCommandOnce(rec, KOVLINEPRN_CMD_RESYNC, none);
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Resynchronisation Repeat-Count: %d\n", rec->printerId, kName,
                 static_cast<int>(count));
    return result != 0 ? KOVLINEPRN_ERR_GENERAL : 0;
}

// For a back-end that keeps its output itself only the pending flags are cleared. For the others
// the stored orders go, together with the retry state, so that the next write is not taken for a
// repeat that skips rows.
void KovLinePrnOutputDrop(KovLinePrnPrinter* rec) {
    if (rec == nullptr) return;
    const KovLinePrnBackendRecord* backend = KovLinePrnBackendFind(rec->printerId);
    if (backend != nullptr && backend->keepsOutput) {
        rec->outputPending = false;
        if (rec->output) rec->output->outputPending = false;
        return;
    }
    if (!rec->output) return;
    KovLinePrnOrdersClear(rec->output.get());
    rec->output->retry = false;
    rec->output->callRowsStored = 0;
}

// asyncRelease is 0 when no asynchronous write runs, 1 while its caller waits and 2 once the
// caller is released. With 1 the exchange sets 2 and signals; with 0 or 2 nothing happens. An
// extra signal could let the next request return before its command has run.
void KovLinePrnAsyncDone(KovLinePrnPrinter* rec) {
    if (rec == nullptr) return;
    // Only a running asynchronous write releases its caller, and only once.
    std::uint8_t armed = 1;
    if (rec->asyncRelease.compare_exchange_strong(armed, 2)) KovLinePrnEventSet(rec->doneEvent.get());
}

// Returns when the worker has set the state to 0. The loop is needed because the step from 1 to 2
// can also end a wait while the write is still running. It must not be called from the write
// itself, since the worker clears the state only after the slot returns.
void KovLinePrnAsyncWriteWait(KovLinePrnPrinter* rec) {
    if (rec == nullptr) return;
    for (std::uint8_t state = rec->asyncRelease.load(); state != 0; state = rec->asyncRelease.load())
        rec->asyncRelease.wait(state);
}

void KovLinePrnAsyncErrorStore(KovLinePrnPrinter* rec, int error) {
    if (rec == nullptr || !rec->async) return;
    std::lock_guard<std::mutex> lock(rec->async->mutex);
    // The first error wins: after 5 is stored, a later 7 is dropped as long as errorPending is
    // set.
    if (rec->async->errorPending) return;
    rec->async->errorPending = 1;
    rec->async->pendingError = error;
}

void KovLinePrnAsyncStatusStore(KovLinePrnPrinter* rec, const KovLinePrnStatus& status) {
    if (rec == nullptr || !rec->async) return;
    std::lock_guard<std::mutex> lock(rec->async->mutex);
    rec->async->last = status;
    rec->async->newStatus = 1;
}

int KovLinePrnDeviceBytesPerLine(const KovLinePrnKind* kind) {
    // A null kind counts as class 0 and gets the default: class 3 gives 64, class 1 gives 54.
    switch (kind != nullptr ? kind->widthClass : 0) {
    case 2: return 72;
    case 3: return 64;
    case 4: return 80;
    default: return 54;
    }
}

// ---- worker thread ----------------------------------------------------------------------------

int KovLinePrnThread(KovLinePrnPrinter* rec) {
    static const char* const kName = "KovLinePrnThread";
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s begin\n", rec->printerId, kName);
    // The thread keeps its own references to the events.
    std::shared_ptr<KovLinePrnEvent> commandEvent = rec->commandEvent;
    std::shared_ptr<KovLinePrnEvent> doneEvent = rec->doneEvent;
    // Read once, so a change of statusPoll after the start has no effect on the running thread.
    const std::int64_t waitMs = rec->statusPoll ? kStatusPollMs : -1;
    bool opened = false;
    while (!commandEvent->stop) {
        const int waited = KovLinePrnEventWait(commandEvent.get(), waitMs);
        if (commandEvent->stop) break;
        if (waited != 1) {
            // The status poll: only resynchronises, never reports to a caller.
            // It runs outside any request, so it holds the printer as a request
            // does (callers change the record under the request mutex); a
            // caller that holds it now talks to the printer itself, and the
            // poll waits for the next period rather than for that caller.
            if (rec->backend.statusGet != nullptr && opened) {
                std::unique_lock<std::mutex> polling(rec->requestMutex.mutex, std::try_to_lock);
                KovLinePrnStatus status{};
                // Only KOVLINEPRN_ERR_USB leads to a resynchronisation; the status itself and
                // other errors are dropped.
                if (polling.owns_lock() && rec->backend.statusGet(rec, &status) == KOVLINEPRN_ERR_USB) {
                    PrnLogPrintf(KOVLINEPRN_LOG_ERROR, kResyncUsbText, rec->printerId, kName);
                    // The slot is called directly: KovLinePrnResynchronise would signal this very
                    // thread and wait for its answer.
                    if (rec->backend.resync != nullptr) rec->backend.resync(rec);
                }
            }
            if (waited == 2 && waitMs < 0) break;  // a wait that cannot work would spin
            continue;
        }
        const int command = rec->command;
        std::intptr_t args[5];
        // Copied because an asynchronous write frees its caller early: the next request can then
        // overwrite rec->args while this slot still runs.
        for (int i = 0; i < 5; ++i) args[i] = rec->args[i];
        if (command == KOVLINEPRN_CMD_WRITE && rec->params && rec->params->asyncActive == 1) {
            // The back-end releases the caller itself once the data is stored or being sent.
            rec->result = static_cast<int>(args[0]);
            rec->asyncRelease = 1;
            // The slot's own result is not handed on, since the caller may have gone on already; a
            // back-end can leave an error through KovLinePrnAsyncErrorStore.
            SlotRun(rec, command, args);
            // A back-end that did not release the caller releases it now;
            // a caller waiting for the end of the write goes on.
            if (rec->asyncRelease.exchange(0) == 1) KovLinePrnEventSet(doneEvent.get());
            rec->asyncRelease.notify_all();
            continue;
        }
        int result = KOVLINEPRN_ERR_UNSUPPORTED;
        if (command < 0 || command > KOVLINEPRN_CMD_LAST)
            result = KOVLINEPRN_ERR_COMMAND;
        else
            result = SlotRun(rec, command, args);
        // The status poll runs only while this is set, so a printer that failed to open is not
        // queried.
        if (command == KOVLINEPRN_CMD_OPEN && result == 0) opened = true;
        if (command == KOVLINEPRN_CMD_CLOSE) {
            // Closing counts as done even if the slot is empty or fails.
            result = 0;
            opened = false;
        }
        // The result must be stored before the signal, as the caller reads it as soon as it wakes.
        rec->result = result;
        KovLinePrnEventSet(doneEvent.get());
    }
    // Cleared so that a thread started later on the same event does not end at once.
    commandEvent->stop = 0;
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s end\n", rec->printerId, kName);
    return 0;
}

int KovLinePrnThreadDelete(KovLinePrnPrinter* rec) {
    static const char* const kName = "KovLinePrnThreadDelete";
    if (rec == nullptr || !rec->worker) return 0;
    if (rec->commandEvent) {
        // The flag comes before the signal, or the worker could wake, find no stop and take the
        // wake-up for a command.
        rec->commandEvent->stop = 1;
        KovLinePrnEventSet(rec->commandEvent.get());
    }
    rec->worker->RequestStop();
    if (!rec->worker->Join(kThreadStopMs)) {
        // Never killed: the thread runs on with its own references and ends by itself.
        rec->worker->Detach();
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s error TerminateThread\n", rec->printerId, kName);
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s error delete thread\n", rec->printerId, kName);
        // Tells the caller that the thread may still be at work on rec, which it uses by plain
        // pointer. worker stays set in this case.
        return KOVLINEPRN_ERR_GENERAL;
    }
    rec->worker.reset();
    return 0;
}

// ---- capabilities and features -----------------------------------------------------------------------

int KovLinePrnFeatureSupported(const KovLinePrnPrinter* rec, std::int16_t feature) {
    if (rec == nullptr || !rec->params) return 0;
    for (const KovLinePrnFeatureList& list : rec->params->featureLists) {
        // A list id of -1 ends the lists, so entries behind it are not searched.
        if (list.listId == -1) break;
        for (std::int16_t f : list.features)
            if (f == feature) return 1;
    }
    return 0;
}

void KovLinePrnCapabilitiesFill(KovLinePrnPrinter* rec) {
    KovLinePrnCapabilities& caps = rec->params->capabilities;
    // The pair for id n sits at index n - 1: ids 1 to 12 fill indexes 0 to 11, and the id 0 at
    // index 12 ends the table for KovLinePrnCapGetIntern.
    for (int i = 0; i < 12; ++i) caps.pairs[i] = {static_cast<std::int16_t>(i + 1), 0};
    caps.pairs[12] = {0, 0};
    const int kind = rec->kind ? rec->kind->kind : 0;
    const KovLinePrnModel& model = KovLinePrnModelOf(*rec);
    const KovLinePrnBackendRecord* backend = KovLinePrnBackendFind(rec->printerId);
    const int always = backend != nullptr ? backend->alwaysCapability : 0;
    // Writes a flag by its id. Id 6 has no line of its own below and stays 0 unless the back-end's
    // alwaysCapability is 6.
    auto set = [&](int id, bool on) { caps.pairs[id - 1].value = on ? 1 : 0; };
    set(1, true);
    set(2, kind == 2);
    set(3, kind == 2 || kind == 3 || kind == 4);
    set(4, model.linerlessLabels || (model.linerlessLabelOnKind != 0 && kind == model.linerlessLabelOnKind) ||
               kind == 4);
    set(5, model.linerlessLabels);
    set(7, KovLinePrnFeatureSupported(rec, 287) != 0);
    set(8, KovLinePrnFeatureSupported(rec, 299) != 0);
    set(9, KovLinePrnFeatureSupported(rec, 320) != 0);
    set(10, KovLinePrnFeatureSupported(rec, 302) != 0);
    set(11, KovLinePrnFeatureSupported(rec, 309) != 0);
    // The range test keeps 0, which stands for no such capability and would give index -1, and
    // larger numbers away from the array. 12 is left out because its value is a number, not a
    // flag.
    if (always >= 1 && always <= 11) set(always, true);
    caps.pairs[11].value = 127;
}

void KovLinePrnCapabilitiesInit(int handle) {
    std::shared_ptr<KovLinePrnPrinter> rec = KovLinePrnRecordFind(handle);
    if (!rec || !rec->params) return;
    // std::mutex is not recursive, so code that already holds the request mutex must use
    // KovLinePrnCapabilitiesFill instead.
    std::lock_guard<std::mutex> lock(rec->requestMutex.mutex);
    KovLinePrnCapabilitiesFill(rec.get());
}

int KovLinePrnCapGetIntern(const KovLinePrnPrinter* rec, std::int16_t id, std::int16_t* value) {
    if (rec == nullptr || !rec->params) return KOVLINEPRN_ERR_PARAM;
    for (const KovLinePrnCapability& c : rec->params->capabilities.pairs) {
        // The end mark is tested first, so asking for id 0 gives KOVLINEPRN_ERR_PARAM.
        if (c.id == 0) break;
        if (c.id == id) {
            // A null value pointer turns the call into a test whether the id exists.
            if (value != nullptr) *value = c.value;
            return 0;
        }
    }
    return KOVLINEPRN_ERR_PARAM;
}

int KovLinePrnCapGet(int handle, std::int16_t id, std::int16_t* value) {
    std::shared_ptr<KovLinePrnPrinter> rec = KovLinePrnRecordFind(handle);
    if (!rec) return KOVLINEPRN_ERR_HANDLE;
    if (!rec->params) return KOVLINEPRN_ERR_PARAM;
    // The table is filled under the request mutex (at the open, by a
    // resynchronisation): the lookup holds it too, and like every request
    // waits for an asynchronous write in flight.
    std::lock_guard<std::mutex> lock(rec->requestMutex.mutex);
    KovLinePrnAsyncWriteWait(rec.get());
    return KovLinePrnCapGetIntern(rec.get(), id, value);
}

// ---- records of the table --------------------------------------------------------------------

std::shared_ptr<KovLinePrnPrinter> KovLinePrnRecordReserve(int printerId, const char* name) {
    auto rec = std::make_shared<KovLinePrnPrinter>();
    std::lock_guard<std::mutex> lock(g_tableMutex);
    int free = -1;
    for (int i = 0; i < kRecordCount; ++i) {
        if (g_table[i] && g_table[i]->printerId == printerId) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s printer is already open = %d\n", printerId, name,
                         g_table[i]->handle);
            // Its holder (another engine instance, so another application) keeps it.
            KovLinePrnOpenErrorNote(EBUSY);
            return nullptr;
        }
        // The first free slot is noted, but the loop runs on: with slot 0 free and the printer
        // open in slot 1, stopping here would open it twice.
        if (!g_table[i] && free < 0) free = i;
    }
    if (free < 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s no free printer record\n", printerId, name);
        return nullptr;
    }
    RecordInit(rec.get());
    rec->printerId = printerId;
    // Drawn while the table lock is held, so no other open can pick the same handle before the
    // record is entered.
    rec->handle = DrawHandle();
    g_table[free] = rec;  // reserved: no other open takes the slot
    return rec;
}

void KovLinePrnRecordRelease(const std::shared_ptr<KovLinePrnPrinter>& rec) {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    // The record is found by identity, and only the table's reference goes; requests that still
    // hold a copy finish with it.
    for (auto& r : g_table)
        if (r == rec) r.reset();
}

std::shared_ptr<KovLinePrnPrinter> KovLinePrnRecordTake(int handle) {
    std::shared_ptr<KovLinePrnPrinter> rec;
    std::lock_guard<std::mutex> lock(g_tableMutex);
    for (auto& r : g_table) {
        if (handle != 0 && r && r->handle == handle) {
            // Moving the reference out makes the handle unknown to later lookups at once, and the
            // caller gets the table's share of the record. 0 or an unknown handle gives null.
            rec = std::move(r);
            r.reset();
            break;
        }
    }
    return rec;
}
