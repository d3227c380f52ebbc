/*
 * Puts a scripted printer in the place of a real back-end. Constructing a ScriptedBackend
 * registers an override for its printer id; Bind then gives each opened record its own slot table
 * and a shared reference to the script. The S functions put what the script reports into the
 * record or the out pointer, then go through Dispatch, which logs the call and picks the answer; a
 * default band write is logged in SWrite itself. The script's mutex is not recursive, so it is
 * released before Dispatch and before a handler runs. Emptied slots and the status poll count from
 * the next open.
 */
#include "printcore/device/testing/kovlineprn_testing.h"

#include <cstring>
#include <deque>
#include <mutex>

#include "printcore/device/kovlineprn_band.h"
#include "printcore/device/kovlineprn_internal.h"

namespace kov::lineprn_test {

namespace {

// Indexed by the numeric value of Slot, so the order must follow the enum: Feed is 6 and finds the
// seventh name. A swapped pair still compiles, and a missing name would leave a null pointer at
// the end.
constexpr const char* kSlotNames[kSlotCount] = {
    "Open", "Close", "IdGet", "SetReverseModeNormal", "SetReverseModeIgnore", "MoveInPaper", "Feed", "LabelFeed",
    "SpeedSet", "SpeedGet", "GapBetweenLabelsSet", "GapBetweenLabelsGet", "ThresholdSensorValuePaperEndSet",
    "FormFeedToCuttingEdgeSet", "MaxDistanceBetweenLabelsSet", "ModeSet", "StatusGet", "VersionGet", "AdValueGet",
    "PosValueCorrectionGet", "StrobeTime", "Train", "MotorStopped", "WriteToPrinterBuffer", "Resync",
    "SetBitmapDirectory", "TraceSetPointer", "PaperCut", "Download", "FileVersionGet", "Reserved27", "Reserved28",
    "SaveParameters", "TicketLabelCounterSet", "TicketLabelCounterGet", "SensorValuesRefresh", "SensorDataGet",
    "ReadLightBarrierValues", "SetAsyncMode", "ParametersSet", "ParametersGet", "OpenCashDrawer",
};

// What a slot answers when nothing else is scripted.
int DefaultResult(Slot slot) {
    // These are starting values that the constructor copies into each slot's script; SetResult
    // overwrites them there. Slots not named here, such as Open, Train and WriteToPrinterBuffer,
    // start at 0.
    switch (slot) {
    case Slot::IdGet: return 8;
    case Slot::SetReverseModeNormal:
    case Slot::SetReverseModeIgnore:
    case Slot::FormFeedToCuttingEdgeSet:
    case Slot::MaxDistanceBetweenLabelsSet:
    case Slot::ModeSet: return 2;
    case Slot::MoveInPaper:
    case Slot::Feed:
    case Slot::LabelFeed:
    case Slot::SpeedSet:
    case Slot::SpeedGet:
    case Slot::GapBetweenLabelsSet:
    case Slot::GapBetweenLabelsGet:
    case Slot::ThresholdSensorValuePaperEndSet:
    case Slot::AdValueGet:
    case Slot::PosValueCorrectionGet:
    case Slot::StrobeTime:
    case Slot::PaperCut:
    case Slot::SetAsyncMode: return 1;
    case Slot::StatusGet: return 15;
    case Slot::VersionGet:
    case Slot::FileVersionGet: return 6;
    default: return 0;
    }
}

}  // namespace

const char* SlotName(Slot slot) {
    const int i = static_cast<int>(slot);
    // Slot::Count and numbers cast from outside the enum give "?" instead of reading past the
    // table.
    return i >= 0 && i < kSlotCount ? kSlotNames[i] : "?";
}

// Owned jointly by the ScriptedBackend, the registered override and the Binding of each opened
// record, so a printer still open when the ScriptedBackend goes away keeps a valid script.
struct ScriptedBackend::State : KovLinePrnBackendState {
    // Order of precedence when the slot runs: the handler, then the front of the queue, then the
    // result.
    struct SlotScript {
        bool filled = true;
        int result = 0;
        std::deque<int> queue;
        Handler handler;
    };
    int printerId = 0;
    // Mutable because the const readers Calls and Count lock it too.
    mutable std::mutex mutex;
    SlotScript slots[kSlotCount];
    std::vector<Call> calls;
    KovLinePrnStatus status{};
    KovLinePrnKind kind{1, 0, 2, 1, 0, 0, 0};
    std::uint16_t vendorId = 0, productId = 0;
    // SOpen sorts these into two lists: numbers below 256 go to the first, the rest to the second.
    std::vector<std::int16_t> features;
    bool statusPoll = false;
    // 0 means no error. The value is not used up: each asynchronous write stores it again until it
    // is set back to 0.
    int asyncWriteError = 0;
};

namespace {

// The back-end state of a record: a shared reference kept in the record.
struct Binding : KovLinePrnBackendState {
    std::shared_ptr<ScriptedBackend::State> state;
};

// Precondition: Bind has run on this record. The cast is unchecked and relies on backendState
// holding a Binding.
ScriptedBackend::State& StateOf(KovLinePrnPrinter* rec) { return *static_cast<Binding&>(*rec->backendState).state; }

// Records the call and answers from the script.
int Dispatch(KovLinePrnPrinter* rec, Slot slot, Call call) {
    ScriptedBackend::State& s = StateOf(rec);
    call.slot = slot;
    // The mode is taken before the handler runs, so a handler that changes it does not alter the
    // log. A record without a parameter block logs mode 0.
    call.mode = rec->params ? rec->params->mode : 0;
    Handler handler;
    int result;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Logged before the answer is chosen, so a handler that asks for Calls() already finds its
        // own call there.
        s.calls.push_back(call);
        auto& script = s.slots[static_cast<int>(slot)];
        // Copied under the lock, so a SetHandler from another thread cannot destroy the function
        // while it runs.
        handler = script.handler;
        // With results {3, 4} queued and a result of 1, successive calls answer 3, 4, 1, 1. An
        // entry is taken off even when a handler then decides the answer.
        if (!script.queue.empty()) {
            result = script.queue.front();
            script.queue.pop_front();
        } else {
            result = script.result;
        }
    }
    // Runs with the mutex released: a handler may call the ScriptedBackend's methods, which would
    // deadlock if the lock were still held.
    if (handler) return handler(rec, call.args);
    return result;
}

// Arguments a slot does not have stay 0 in the log.
Call Args(std::intptr_t a = 0, std::intptr_t b = 0, std::intptr_t c = 0, std::intptr_t d = 0, std::intptr_t e = 0) {
    Call call{};
    call.args[0] = a;
    call.args[1] = b;
    call.args[2] = c;
    call.args[3] = d;
    call.args[4] = e;
    return call;
}

template <class T>
std::intptr_t P(T* p) {
    // The number lets a handler cast back to the pointer during the call. In a recorded call it
    // can be compared, but what it pointed to may be gone.
    return reinterpret_cast<std::intptr_t>(p);
}

Call WithText(Call call, const char* text) {
    // hasText keeps a null name apart from an empty one, since both leave text empty.
    if (text != nullptr) {
        call.text = text;
        call.hasText = true;
    }
    return call;
}

// Fills the record before Dispatch, so an Open handler already sees the kind, the USB ids and the
// feature lists.
int SOpen(KovLinePrnPrinter* r) {
    ScriptedBackend::State& s = StateOf(r);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        *r->kind = s.kind;
        r->deviceId->vendorId = s.vendorId;
        r->deviceId->productId = s.productId;
        // Emptied first, so the lists hold the script's features and nothing left from earlier.
        r->params->featureLists[0].features.clear();
        r->params->featureLists[1].features.clear();
        // The number is passed on whole, without its list part taken off: 5 goes to list 0 and 261
        // to list 1.
        for (std::int16_t f : s.features) r->params->featureLists[f >= 256 ? 1 : 0].features.push_back(f);
    }
    // Done before the scripted answer is known, so an Open scripted to fail has gone through this
    // step as well.
    KovLinePrnBandMemoryAllocate(r);
    return Dispatch(r, Slot::Open, Args());
}
int SClose(KovLinePrnPrinter* r) { return Dispatch(r, Slot::Close, Args()); }
// Copies the kind again, so a SetKind made after the open shows at the next IdGet.
int SIdGet(KovLinePrnPrinter* r) {
    ScriptedBackend::State& s = StateOf(r);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        *r->kind = s.kind;
    }
    return Dispatch(r, Slot::IdGet, Args());
}
int SReverseNormal(KovLinePrnPrinter* r) { return Dispatch(r, Slot::SetReverseModeNormal, Args()); }
int SReverseIgnore(KovLinePrnPrinter* r) { return Dispatch(r, Slot::SetReverseModeIgnore, Args()); }
int SMoveIn(KovLinePrnPrinter* r, std::uint8_t n) { return Dispatch(r, Slot::MoveInPaper, Args(n)); }
int SFeed(KovLinePrnPrinter* r, std::uint8_t n) { return Dispatch(r, Slot::Feed, Args(n)); }
int SLabelFeed(KovLinePrnPrinter* r, std::uint8_t n) { return Dispatch(r, Slot::LabelFeed, Args(n)); }
int SSpeedSet(KovLinePrnPrinter* r) { return Dispatch(r, Slot::SpeedSet, Args()); }
int SSpeedGet(KovLinePrnPrinter* r, std::uint8_t* o) {
    // Reads back the speed held in the parameter block, so a get follows what the library stored
    // there. Written before Dispatch, which leaves a handler free to overwrite it.
    if (o != nullptr) *o = r->params->speed;
    return Dispatch(r, Slot::SpeedGet, Args(P(o)));
}
int SGapSet(KovLinePrnPrinter* r) { return Dispatch(r, Slot::GapBetweenLabelsSet, Args()); }
int SGapGet(KovLinePrnPrinter* r, std::uint8_t* o) {
    // Taken from the label parameters that belong to the current mode, so the same call can answer
    // differently after a mode change.
    if (o != nullptr) *o = KovLinePrnModeLabelParams(*r->params).gapValue;
    return Dispatch(r, Slot::GapBetweenLabelsGet, Args(P(o)));
}
int SThreshold(KovLinePrnPrinter* r) { return Dispatch(r, Slot::ThresholdSensorValuePaperEndSet, Args()); }
int SFormFeed(KovLinePrnPrinter* r) { return Dispatch(r, Slot::FormFeedToCuttingEdgeSet, Args()); }
int SMaxDistance(KovLinePrnPrinter* r) { return Dispatch(r, Slot::MaxDistanceBetweenLabelsSet, Args()); }
int SModeSet(KovLinePrnPrinter* r) { return Dispatch(r, Slot::ModeSet, Args()); }
int SStatusGet(KovLinePrnPrinter* r, KovLinePrnStatus* o) {
    // The inner scope ends the lock before Dispatch takes the same mutex.
    if (o != nullptr) {
        ScriptedBackend::State& s = StateOf(r);
        std::lock_guard<std::mutex> lock(s.mutex);
        *o = s.status;
    }
    return Dispatch(r, Slot::StatusGet, Args(P(o)));
}
int SVersionGet(KovLinePrnPrinter* r, KovLinePrnVersion* o) {
    // A fixed version; a test that needs another one sets a handler and writes through args[0].
    if (o != nullptr) *o = KovLinePrnVersion{2, 0, 0, 0, 1};
    return Dispatch(r, Slot::VersionGet, Args(P(o)));
}
int SAdValue(KovLinePrnPrinter* r, std::uint8_t* o) {
    if (o != nullptr) *o = 0;
    return Dispatch(r, Slot::AdValueGet, Args(P(o)));
}
int SPosValue(KovLinePrnPrinter* r, std::uint8_t* o) {
    if (o != nullptr) *o = 0;
    return Dispatch(r, Slot::PosValueCorrectionGet, Args(P(o)));
}
int SStrobe(KovLinePrnPrinter* r) { return Dispatch(r, Slot::StrobeTime, Args()); }
int STrain(KovLinePrnPrinter* r) { return Dispatch(r, Slot::Train, Args()); }
// The int behind the pointer is left untouched; only a handler can fill it, through args[0].
int SMotor(KovLinePrnPrinter* r, int* a) { return Dispatch(r, Slot::MotorStopped, Args(P(a))); }
int SWrite(KovLinePrnPrinter* r, int size, const std::uint8_t* rows, int bpl, const char* name) {
    Call call = WithText(Args(size, P(rows), bpl, P(name)), name);
    // A flush, with null rows or a size of 0, is logged with empty data.
    if (rows != nullptr && size > 0) call.data.assign(rows, rows + size);
    ScriptedBackend::State& s = StateOf(r);
    int asyncError;
    bool handled;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        asyncError = s.asyncWriteError;
        handled = static_cast<bool>(s.slots[static_cast<int>(Slot::WriteToPrinterBuffer)].handler);
    }
    // Set by SAsync from the caller's request, so a write is asynchronous only after that slot has
    // run.
    const bool async = r->params->asyncActive == 1;
    if (async) {
        // A handler that runs the band path releases the caller itself once
        // the rows are stored, as a device does; releasing it before would let
        // its next request meet this one's output buffer.
        if (!handled) KovLinePrnAsyncDone(r);
        if (asyncError != 0) KovLinePrnAsyncErrorStore(r, asyncError);
    }
    {
        // The script is looked at again under a new lock, because the released caller may have
        // changed it in the meantime.
        std::lock_guard<std::mutex> lock(s.mutex);
        auto& script = s.slots[static_cast<int>(Slot::WriteToPrinterBuffer)];
        // A result of 0 counts as not scripted: an 800-byte band then answers 800 even after
        // SetResult(slot, 0). Queue a 0 to get 0 for a band, since a filled queue takes the
        // Dispatch path.
        if (!script.handler && script.queue.empty() && script.result == 0) {
            // Default: a band write reports its bytes, a flush 0.
            s.calls.push_back(call);
            // Slot and mode are filled in by hand here, because Dispatch cannot be called while
            // the mutex is held.
            s.calls.back().slot = Slot::WriteToPrinterBuffer;
            s.calls.back().mode = r->params->mode;
            return rows != nullptr && size > 0 ? size : 0;
        }
    }
    return Dispatch(r, Slot::WriteToPrinterBuffer, std::move(call));
}
int SResync(KovLinePrnPrinter* r) { return Dispatch(r, Slot::Resync, Args()); }
int SSetBitmapDirectory(KovLinePrnPrinter* r, const char* f) {
    return Dispatch(r, Slot::SetBitmapDirectory, WithText(Args(P(f)), f));
}
int STraceSetPointer(KovLinePrnPrinter* r, const char* f) {
    return Dispatch(r, Slot::TraceSetPointer, WithText(Args(P(f)), f));
}
int SPaperCut(KovLinePrnPrinter* r, std::uint8_t a, std::uint8_t b) { return Dispatch(r, Slot::PaperCut, Args(a, b)); }
int SDownload(KovLinePrnPrinter* r, const char* f, int force) {
    return Dispatch(r, Slot::Download, WithText(Args(P(f), force), f));
}
// Leaves the version untouched; a handler fills it through args[1].
int SFileVersion(KovLinePrnPrinter* r, const char* f, KovLinePrnVersion* o) {
    return Dispatch(r, Slot::FileVersionGet, WithText(Args(P(f), P(o)), f));
}
int SReserved27(KovLinePrnPrinter* r, std::uint8_t v) { return Dispatch(r, Slot::Reserved27, Args(v)); }
int SReserved28(KovLinePrnPrinter* r, std::intptr_t v) { return Dispatch(r, Slot::Reserved28, Args(v)); }
int SSave(KovLinePrnPrinter* r) { return Dispatch(r, Slot::SaveParameters, Args()); }
int SCounterSet(KovLinePrnPrinter* r, std::uint8_t w) { return Dispatch(r, Slot::TicketLabelCounterSet, Args(w)); }
int SCounterGet(KovLinePrnPrinter* r) { return Dispatch(r, Slot::TicketLabelCounterGet, Args()); }
int SSensorRefresh(KovLinePrnPrinter* r) { return Dispatch(r, Slot::SensorValuesRefresh, Args()); }
int SSensorData(KovLinePrnPrinter* r, std::uint8_t* b, int n) { return Dispatch(r, Slot::SensorDataGet, Args(P(b), n)); }
int SLightBarrier(KovLinePrnPrinter* r) { return Dispatch(r, Slot::ReadLightBarrierValues, Args()); }
int SAsync(KovLinePrnPrinter* r) {
    // Taken over before the answer is chosen, so the mode changes even when the slot is scripted
    // to fail.
    r->params->asyncActive = r->params->asyncRequested;
    return Dispatch(r, Slot::SetAsyncMode, Args());
}
// Entries are logged by address and count, not copied; a handler reads them during the call
// through args[0] and args[1].
int SParamsSet(KovLinePrnPrinter* r, KovLinePrnParameter* e, int n) { return Dispatch(r, Slot::ParametersSet, Args(P(e), n)); }
int SParamsGet(KovLinePrnPrinter* r, KovLinePrnParameter* e, int n) { return Dispatch(r, Slot::ParametersGet, Args(P(e), n)); }
int SDrawer(KovLinePrnPrinter* r) { return Dispatch(r, Slot::OpenCashDrawer, Args()); }

// The full table; Bind leaves the emptied slots out.
constexpr KovLinePrnBackend kFull = {
    SOpen,        SClose,       SIdGet,      SReverseNormal, SReverseIgnore, SMoveIn,      SFeed,
    SLabelFeed,   SSpeedSet,    SSpeedGet,   SGapSet,        SGapGet,        SThreshold,   SFormFeed,
    SMaxDistance, SModeSet,     SStatusGet,  SVersionGet,    SAdValue,       SPosValue,    SStrobe,
    STrain,       SMotor,       SWrite,      SResync,        SSetBitmapDirectory, STraceSetPointer, SPaperCut,
    SDownload,    SFileVersion, SReserved27, SReserved28,    SSave,          SCounterSet,  SCounterGet,
    SSensorRefresh, SSensorData, SLightBarrier, SAsync,      SParamsSet,     SParamsGet,   SDrawer,
};

int Bind(const std::shared_ptr<ScriptedBackend::State>& state, KovLinePrnPrinter* rec) {
    // Each record gets its own Binding, while all of them point to the one script.
    auto binding = std::make_unique<Binding>();
    binding->state = state;
    rec->backendState = std::move(binding);
    // The table is 42 pointer-sized slots in slot order: empty the unfilled ones.
    std::uintptr_t slots[kSlotCount];
    static_assert(sizeof slots == sizeof(KovLinePrnBackend));
    // Copying the bytes into integers lets the loop clear entries by index, whatever function type
    // each one has.
    std::memcpy(slots, &kFull, sizeof slots);
    std::lock_guard<std::mutex> lock(state->mutex);
    for (int i = 0; i < kSlotCount; ++i)
        if (!state->slots[i].filled) slots[i] = 0;
    // The record gets its own copy, so a later Empty or Fill does not reach a printer that is
    // already open.
    std::memcpy(&rec->backend, slots, sizeof slots);
    rec->statusPoll = state->statusPoll ? 1 : 0;
    return 0;
}

}  // namespace

ScriptedBackend::ScriptedBackend(int printerId) : state_(std::make_shared<State>()) {
    state_->printerId = printerId;
    for (int i = 0; i < kSlotCount; ++i) state_->slots[i].result = DefaultResult(static_cast<Slot>(i));
    // The override captures this reference and not the object itself, so it does not depend on the
    // ScriptedBackend's address.
    std::shared_ptr<State> state = state_;
    // Registered last, once the default results are in place, so no open can meet a half-filled
    // script.
    KovLinePrnBackendOverrideSet(printerId, [state](KovLinePrnPrinter* rec) { return Bind(state, rec); });
}

// Takes the override away for later opens. Records already bound keep their table and script.
ScriptedBackend::~ScriptedBackend() { KovLinePrnBackendOverrideSet(state_->printerId, nullptr); }

int ScriptedBackend::PrinterId() const { return state_->printerId; }

void ScriptedBackend::Empty(Slot slot) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->slots[static_cast<int>(slot)].filled = false;
}

void ScriptedBackend::Fill(Slot slot) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->slots[static_cast<int>(slot)].filled = true;
}

// Applies from the next call on, but queued results still come first.
void ScriptedBackend::SetResult(Slot slot, int result) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->slots[static_cast<int>(slot)].result = result;
}

void ScriptedBackend::Queue(Slot slot, std::vector<int> results) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto& q = state_->slots[static_cast<int>(slot)].queue;
    // Appends, so several Queue calls add up in order.
    q.insert(q.end(), results.begin(), results.end());
}

// An empty handler gives the slot back to its queue and result.
void ScriptedBackend::SetHandler(Slot slot, Handler handler) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->slots[static_cast<int>(slot)].handler = std::move(handler);
}

void ScriptedBackend::SetStatus(const KovLinePrnStatus& status) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->status = status;
}

void ScriptedBackend::SetKind(const KovLinePrnKind& kind) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->kind = kind;
}

// Copied into the record by Open alone, so set these before opening.
void ScriptedBackend::SetDeviceIds(std::uint16_t vendorId, std::uint16_t productId) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->vendorId = vendorId;
    state_->productId = productId;
}

void ScriptedBackend::SetFeatures(std::vector<std::int16_t> features) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->features = std::move(features);
}

void ScriptedBackend::SetStatusPoll(bool on) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->statusPoll = on;
}

void ScriptedBackend::SetAsyncWriteError(int error) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->asyncWriteError = error;
}

// Returns a copy, so a test can walk it while the worker goes on adding calls.
std::vector<Call> ScriptedBackend::Calls() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->calls;
}

int ScriptedBackend::Count(Slot slot) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    int n = 0;
    for (const Call& c : state_->calls)
        if (c.slot == slot) ++n;
    return n;
}

// Clears the log alone; results, queues and handlers stay as they are.
void ScriptedBackend::ClearCalls() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->calls.clear();
}

int RunWorkerCommand(int handle, int command, std::intptr_t a1, std::intptr_t a2, std::intptr_t a3, std::intptr_t a4,
                     std::intptr_t a5, const char* name) {
    return KovLinePrnRequest(handle, name, command, {a1, a2, a3, a4, a5});
}

// The caller shares ownership, so the record object stays alive as long as the returned pointer is
// held.
std::shared_ptr<KovLinePrnPrinter> RecordGet(int handle) { return KovLinePrnRecordFind(handle); }

}  // namespace kov::lineprn_test
