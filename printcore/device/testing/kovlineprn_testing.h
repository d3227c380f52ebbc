// The scripted test back-end of the line-printer library.
//
// While a ScriptedBackend lives, KovLinePrnOpen binds it for its printer id
// (in front of the back-end that id normally has). Every slot is filled with
// a plausible default result, can be emptied, given a queue of results or a
// handler, and every call the worker makes is recorded in order with its
// arguments (band rows and file names copied, since their pointers die).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "printcore/device/kovlineprn_backend.h"

namespace kov::lineprn_test {

// The 42 slots of KovLinePrnBackend in their order.
enum class Slot : int {
    Open, Close, IdGet, SetReverseModeNormal, SetReverseModeIgnore, MoveInPaper, Feed, LabelFeed,
    SpeedSet, SpeedGet, GapBetweenLabelsSet, GapBetweenLabelsGet, ThresholdSensorValuePaperEndSet,
    FormFeedToCuttingEdgeSet, MaxDistanceBetweenLabelsSet, ModeSet, StatusGet, VersionGet, AdValueGet,
    PosValueCorrectionGet, StrobeTime, Train, MotorStopped, WriteToPrinterBuffer, Resync,
    SetBitmapDirectory, TraceSetPointer, PaperCut, Download, FileVersionGet, Reserved27, Reserved28,
    SaveParameters, TicketLabelCounterSet, TicketLabelCounterGet, SensorValuesRefresh, SensorDataGet,
    ReadLightBarrierValues, SetAsyncMode, ParametersSet, ParametersGet, OpenCashDrawer,
    Count
};
inline constexpr int kSlotCount = static_cast<int>(Slot::Count);
static_assert(kSlotCount == 42);

const char* SlotName(Slot slot);

// One call of a slot by the worker.
struct Call {
    Slot slot;
    std::intptr_t args[5] = {};       // the slot's arguments in order (pointers as numbers)
    std::vector<std::uint8_t> data;   // WriteToPrinterBuffer: the rows (size bytes)
    std::string text;                 // the file or bitmap name, when given
    bool hasText = false;
    std::uint8_t mode = 0;            // the printer mode when the slot ran
};

// A handler replaces the slot's results; args as in Call::args.
using Handler = std::function<int(KovLinePrnPrinter* rec, const std::intptr_t* args)>;

class ScriptedBackend {
public:
    explicit ScriptedBackend(int printerId);
    ~ScriptedBackend();
    ScriptedBackend(const ScriptedBackend&) = delete;
    ScriptedBackend& operator=(const ScriptedBackend&) = delete;

    int PrinterId() const;

    void Empty(Slot slot);                          // the slot stays empty (-8)
    void Fill(Slot slot);                           // filled again (the default)
    void SetResult(Slot slot, int result);          // the result once the queue is used up
    void Queue(Slot slot, std::vector<int> results);  // returned in turn first
    void SetHandler(Slot slot, Handler handler);

    // What the back-end reports: StatusGet's record, IdGet's (and Open's) printer
    // kind, Open's device identification and feature numbers (list id + byte).
    void SetStatus(const KovLinePrnStatus& status);
    void SetKind(const KovLinePrnKind& kind);
    void SetDeviceIds(std::uint16_t vendorId, std::uint16_t productId);
    void SetFeatures(std::vector<std::int16_t> features);
    void SetStatusPoll(bool on);

    // Asynchronous band writes: the write slot releases the caller at once
    // and, when given, stores this error as pending for the next flush.
    void SetAsyncWriteError(int error);

    std::vector<Call> Calls() const;
    int Count(Slot slot) const;
    void ClearCalls();

    struct State;  // shared with the slot functions

private:
    std::shared_ptr<State> state_;
};

// Runs any worker command on an open printer through the request protocol
// (handle lookup, slot check, request mutex, one resynchronisation on -9).
// Returns the result; name is the operation name of the log lines.
int RunWorkerCommand(int handle, int command, std::intptr_t a1 = 0, std::intptr_t a2 = 0, std::intptr_t a3 = 0,
                     std::intptr_t a4 = 0, std::intptr_t a5 = 0, const char* name = "KovLinePrnTestCommand");

// The record behind a handle (for assertions on the parameter block); null when none.
std::shared_ptr<KovLinePrnPrinter> RecordGet(int handle);

}  // namespace kov::lineprn_test

// In-process stand-ins for vendor libraries that KovLinePrnLibraryLoad finds
// before the library folder: name as the system gives it ("kvoemprn.dll"),
// and the symbol table that answers each entry point (null: not there).
using KovLinePrnSymbolTable = std::function<void*(const char* symbol)>;
void KovLinePrnFakeLibraryRegister(const char* name, KovLinePrnSymbolTable symbols);
void KovLinePrnFakeLibraryRemove(const char* name);
