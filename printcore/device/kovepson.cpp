// The Epson adapter binding (printer id 20): the adapter library
// libkvoemprn.so ("kvoemprn.dll") is loaded by name from the library folder
// and its entry points fill the slots. The entry points are plain C
// functions that take the printer record as an untyped pointer; the slots
// here call them with the record.
#include <cstring>

#include "printcore/device/kovlineprn.h"
#include "printcore/device/kovlineprn_internal.h"
#include "printcore/device/kovvirtual.h"
#include "printcore/device/prnlog.h"

namespace lineprn_epson_detail {

using Fn0 = int (*)(void*);
using FnU8 = int (*)(void*, unsigned char);
using FnBytes = int (*)(void*, unsigned char*);
using FnMotor = int (*)(void*, int*);
using FnWrite = int (*)(void*, int, const unsigned char*, int, const char*);
using FnText = int (*)(void*, const char*);
using FnCut = int (*)(void*, unsigned char, unsigned char);

// The resolved entry points, in slot order.
struct EpsonState : KovLinePrnBackendState {
    // Each pointer starts null, and the names are looked up without a check of signatures, so
    // these types must be kept equal to the adapter's functions by hand. A mismatch would surface
    // only when the slot is called.
    Fn0 open = nullptr, close = nullptr, idGet = nullptr, reverseNormal = nullptr, reverseIgnore = nullptr;
    FnU8 moveIn = nullptr, feed = nullptr;
    Fn0 speedSet = nullptr;
    FnBytes speedGet = nullptr;
    Fn0 gapSet = nullptr;
    FnBytes gapGet = nullptr;
    Fn0 thresholdSet = nullptr, formFeedSet = nullptr, maxDistanceSet = nullptr, modeSet = nullptr;
    FnBytes statusGet = nullptr, versionGet = nullptr, adValueGet = nullptr, posValueGet = nullptr;
    Fn0 strobe = nullptr, train = nullptr;
    FnMotor motorStopped = nullptr;
    FnWrite write = nullptr;
    Fn0 resync = nullptr;
    FnText setBitmapDirectory = nullptr, traceSetPointer = nullptr;
    FnCut paperCut = nullptr;
};

// The cast is unchecked: it holds because KovEpsonBackendBind stores an EpsonState before it calls
// a slot, and Fail empties the slots before it drops the state.
EpsonState& State(KovLinePrnPrinter* rec) { return static_cast<EpsonState&>(*rec->backendState); }

// An entry point the adapter lacks stays null (its slot stays empty).
template <class Fn>
void Resolve(void* library, const char* name, Fn* fn) {
    KovLinePrnProcResolve(library, name, fn);
}

// Slots: each forwards to its entry point.
int Open(KovLinePrnPrinter* r) { return State(r).open(r); }
int Close(KovLinePrnPrinter* r) { return State(r).close(r); }
int IdGet(KovLinePrnPrinter* r) { return State(r).idGet(r); }
int ReverseNormal(KovLinePrnPrinter* r) { return State(r).reverseNormal(r); }
int ReverseIgnore(KovLinePrnPrinter* r) { return State(r).reverseIgnore(r); }
int MoveIn(KovLinePrnPrinter* r, std::uint8_t n) { return State(r).moveIn(r, n); }
int Feed(KovLinePrnPrinter* r, std::uint8_t n) { return State(r).feed(r, n); }
int SpeedSet(KovLinePrnPrinter* r) { return State(r).speedSet(r); }
int SpeedGet(KovLinePrnPrinter* r, std::uint8_t* o) { return State(r).speedGet(r, o); }
int GapSet(KovLinePrnPrinter* r) { return State(r).gapSet(r); }
int GapGet(KovLinePrnPrinter* r, std::uint8_t* o) { return State(r).gapGet(r, o); }
int ThresholdSet(KovLinePrnPrinter* r) { return State(r).thresholdSet(r); }
int FormFeedSet(KovLinePrnPrinter* r) { return State(r).formFeedSet(r); }
int MaxDistanceSet(KovLinePrnPrinter* r) { return State(r).maxDistanceSet(r); }
int ModeSet(KovLinePrnPrinter* r) { return State(r).modeSet(r); }
int StatusGet(KovLinePrnPrinter* r, KovLinePrnStatus* o) {
    // The adapter fills the structure as plain bytes, so its layout here must agree with what the
    // adapter writes; the same goes for VersionGet.
    return State(r).statusGet(r, reinterpret_cast<unsigned char*>(o));
}
int VersionGet(KovLinePrnPrinter* r, KovLinePrnVersion* o) {
    return State(r).versionGet(r, reinterpret_cast<unsigned char*>(o));
}
int AdValueGet(KovLinePrnPrinter* r, std::uint8_t* o) { return State(r).adValueGet(r, o); }
int PosValueGet(KovLinePrnPrinter* r, std::uint8_t* o) { return State(r).posValueGet(r, o); }
int Strobe(KovLinePrnPrinter* r) { return State(r).strobe(r); }
int Train(KovLinePrnPrinter* r) { return State(r).train(r); }
int MotorStopped(KovLinePrnPrinter* r, int* a) { return State(r).motorStopped(r, a); }
int Write(KovLinePrnPrinter* r, int size, const std::uint8_t* rows, int bpl, const char* name) {
    // Null rows are the flush. Rows with a size above 0 and a result of 0 or more set the flag; a
    // failed or empty write leaves it as it was, while a flush clears it whatever the result.
    const int result = State(r).write(r, size, rows, bpl, name);
    // The adapter keeps its output until the flush: the record's flag follows.
    if (rows != nullptr && size > 0 && result >= 0) r->outputPending = true;
    if (rows == nullptr) r->outputPending = false;
    return result;
}
int Resync(KovLinePrnPrinter* r) { return State(r).resync(r); }
int SetBitmapDirectory(KovLinePrnPrinter* r, const char* f) { return State(r).setBitmapDirectory(r, f); }
int TraceSetPointer(KovLinePrnPrinter* r, const char* f) { return State(r).traceSetPointer(r, f); }
// SlotRun in kovlineprn.cpp takes both bytes out of one argument word: 0x0201 arrives as a = 1 and
// b = 2.
int PaperCut(KovLinePrnPrinter* r, std::uint8_t a, std::uint8_t b) { return State(r).paperCut(r, a, b); }

void Fail(KovLinePrnPrinter* rec) {
    // The order matters: the slots go first because they reach the state, then the state, and the
    // library last because the state's pointers lead into its code.
    rec->backend = KovLinePrnBackend{};
    rec->backendState.reset();
    KovLinePrnLibraryFree(rec->adapterLibrary);
    // Null makes a later bind load the library again instead of using the freed handle.
    rec->adapterLibrary = nullptr;
}

}  // namespace lineprn_epson_detail

using namespace lineprn_epson_detail;

// Builds the binding in steps: load, resolve, fill the slots, store the state, pass on the paths,
// check the version. Returns 0 on success and -10 when the library does not load or its version is
// refused; in both failures the record is left with empty slots.
int KovEpsonBackendBind(KovLinePrnPrinter* rec) {
    // A handle already in the record is used again, so a repeated bind does not load the library a
    // second time without a matching free.
    if (rec->adapterLibrary == nullptr) rec->adapterLibrary = KovLinePrnLibraryLoad("kvoemprn.dll");
    void* lib = rec->adapterLibrary;
    if (lib == nullptr) {
        rec->backend = KovLinePrnBackend{};
        return -10;
    }
    auto state = std::make_unique<EpsonState>();
    // s names the heap object itself, so it stays valid when the owning pointer is moved into the
    // record.
    EpsonState& s = *state;
    Resolve(lib, "KovEpsonOpenIntern", &s.open);
    Resolve(lib, "KovEpsonCloseIntern", &s.close);
    Resolve(lib, "KovEpsonIdGetIntern", &s.idGet);
    Resolve(lib, "KovEpsonSetReverseModeNormalIntern", &s.reverseNormal);
    Resolve(lib, "KovEpsonSetReverseModeIgnoreIntern", &s.reverseIgnore);
    Resolve(lib, "KovEpsonMoveInPaperIntern", &s.moveIn);
    Resolve(lib, "KovEpsonFeedIntern", &s.feed);
    Resolve(lib, "KovEpsonSpeedSetIntern", &s.speedSet);
    Resolve(lib, "KovEpsonSpeedGetIntern", &s.speedGet);
    Resolve(lib, "KovEpsonGapBetweenLabelsSetIntern", &s.gapSet);
    Resolve(lib, "KovEpsonGapBetweenLabelsGetIntern", &s.gapGet);
    Resolve(lib, "KovEpsonThresholdSensorValuePaperEndSetIntern", &s.thresholdSet);
    Resolve(lib, "KovEpsonFormFeedToCuttingEdgeSetIntern", &s.formFeedSet);
    Resolve(lib, "KovEpsonMaxDistanceBetweenLabelsSetIntern", &s.maxDistanceSet);
    Resolve(lib, "KovEpsonModeSetIntern", &s.modeSet);
    Resolve(lib, "KovEpsonStatusGetIntern", &s.statusGet);
    Resolve(lib, "KovEpsonVersionGetIntern", &s.versionGet);
    Resolve(lib, "KovEpsonAdValueGetIntern", &s.adValueGet);
    Resolve(lib, "KovEpsonPosValueCorrectionGetIntern", &s.posValueGet);
    Resolve(lib, "KovEpsonStrobeTimeIntern", &s.strobe);
    Resolve(lib, "KovEpsonTrainIntern", &s.train);
    // This name has no Intern ending, nor have KovLinePrnSetBitmapDirectory and
    // PrnTraceSetPointer. The strings must match the exports exactly, since a miss raises no error
    // here and just leaves the slot empty.
    Resolve(lib, "KovEpsonMotorStopped", &s.motorStopped);
    Resolve(lib, "KovEpsonWriteToPrinterBufferIntern", &s.write);
    Resolve(lib, "KovEpsonResyncIntern", &s.resync);
    Resolve(lib, "KovLinePrnSetBitmapDirectory", &s.setBitmapDirectory);
    Resolve(lib, "PrnTraceSetPointer", &s.traceSetPointer);
    Resolve(lib, "KovEpsonPaperCutIntern", &s.paperCut);

    KovLinePrnBackend& b = rec->backend;
    // Starting from an empty table keeps slots of an earlier binding from surviving.
    b = KovLinePrnBackend{};
    // A slot is filled only if its entry point was found. The forwarders above call their pointer
    // without a test and rely on this, and the core reads an empty slot as an unsupported command.
    if (s.open) b.open = Open;
    if (s.close) b.close = Close;
    if (s.idGet) b.idGet = IdGet;
    if (s.reverseNormal) b.setReverseModeNormal = ReverseNormal;
    if (s.reverseIgnore) b.setReverseModeIgnore = ReverseIgnore;
    if (s.moveIn) b.moveInPaper = MoveIn;
    if (s.feed) b.feed = Feed;
    if (s.speedSet) b.speedSet = SpeedSet;
    if (s.speedGet) b.speedGet = SpeedGet;
    if (s.gapSet) b.gapBetweenLabelsSet = GapSet;
    if (s.gapGet) b.gapBetweenLabelsGet = GapGet;
    if (s.thresholdSet) b.thresholdSensorValuePaperEndSet = ThresholdSet;
    if (s.formFeedSet) b.formFeedToCuttingEdgeSet = FormFeedSet;
    if (s.maxDistanceSet) b.maxDistanceBetweenLabelsSet = MaxDistanceSet;
    if (s.modeSet) b.modeSet = ModeSet;
    if (s.statusGet) b.statusGet = StatusGet;
    if (s.versionGet) b.versionGet = VersionGet;
    if (s.adValueGet) b.adValueGet = AdValueGet;
    if (s.posValueGet) b.posValueCorrectionGet = PosValueGet;
    if (s.strobe) b.strobeTime = Strobe;
    if (s.train) b.train = Train;
    if (s.motorStopped) b.motorStopped = MotorStopped;
    if (s.write) b.writeToPrinterBuffer = Write;
    if (s.resync) b.resync = Resync;
    if (s.setBitmapDirectory) b.setBitmapDirectory = SetBitmapDirectory;
    if (s.traceSetPointer) b.traceSetPointer = TraceSetPointer;
    if (s.paperCut) b.paperCut = PaperCut;
    // 0 makes KovLinePrnThread wait without a time limit, so the worker makes no periodic status
    // query for this printer. The thread reads the value once at its start.
    rec->statusPoll = 0;
    // Must come before the calls below, because the forwarders find their entry points through the
    // record's state.
    rec->backendState = std::move(state);

    // The adapter writes its bitmaps into the virtual printer's folder and its
    // log lines into the printer log.
    if (b.setBitmapDirectory) b.setBitmapDirectory(rec, KovVirtualBmpPathGet());
    if (b.traceSetPointer) b.traceSetPointer(rec, PrnLogFileNameGet());
    KovLinePrnVersion version{};
    // version starts zeroed, so an adapter that reports success but fills nothing counts as major
    // 0 and is refused, as is major 1; 2 and above pass. A missing version entry is refused too.
    if (b.versionGet == nullptr || b.versionGet(rec, &version) < 0 || version.major < 2) {
        Fail(rec);
        return -10;
    }
    return 0;
}
