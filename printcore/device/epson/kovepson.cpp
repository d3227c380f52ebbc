// The Epson adapter binding (printer id 20): the adapter library
// libkvoemprn.so ("kvoemprn.dll") is loaded by name from the library folder
// and its entry points fill the slots. The entry points are plain C
// functions that take the printer record as an untyped pointer; the slots
// here call them with the record.
#include <cstring>
#include <string>

#include "printcore/device/epson/kovepson.h"

#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/kovlineprn_bmp.h"
#include "printcore/device/kovlineprn_internal.h"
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
    // Each pointer starts null and is set by name in Bind. The name lookup cannot check a
    // signature, so the declared type has to match what the adapter exports; a wrong one would
    // show only when the slot is called.
    Fn0 open = nullptr, close = nullptr, idGet = nullptr, reverseNormal = nullptr, reverseIgnore = nullptr;
    FnU8 moveIn = nullptr, feed = nullptr;
    Fn0 speedSet = nullptr;
    FnBytes speedGet = nullptr;
    Fn0 gapSet = nullptr;
    FnBytes gapGet = nullptr;
    Fn0 thresholdSet = nullptr, formFeedSet = nullptr, maxDistanceSet = nullptr, modeSet = nullptr;
    // The status and version calls fill caller records through a plain byte pointer, so the
    // layouts of KovLinePrnStatus and KovLinePrnVersion are part of the contract with the adapter.
    FnBytes statusGet = nullptr, versionGet = nullptr, adValueGet = nullptr, posValueGet = nullptr;
    Fn0 strobe = nullptr, train = nullptr;
    FnMotor motorStopped = nullptr;
    FnWrite write = nullptr;
    Fn0 resync = nullptr;
    FnText setBitmapDirectory = nullptr, traceSetPointer = nullptr;
    FnCut paperCut = nullptr;
};

// An unchecked downcast: it needs a backendState that exists and is an EpsonState. Bind stores one
// before it calls any slot, and Fail empties the slots together with the state.
EpsonState& State(KovLinePrnPrinter* rec) { return static_cast<EpsonState&>(*rec->backendState); }

// An entry point the adapter lacks stays null (its slot stays empty).
template <class Fn>
void Resolve(void* library, const char* name, Fn* fn) {
    // Fn is deduced from the field passed in, so the pointer type is stated once, in EpsonState.
    KovLinePrnProcResolve(library, name, fn);
}

// Slots: each forwards to its entry point.
// The adapter tells the record its printer's print width; one that opens
// without it leaves nothing to lay out for: said, so that the claim's
// refusal names it.
int Open(KovLinePrnPrinter* r) {
    const int result = State(r).open(r);
    // Looks at the width only after a successful open, and only when both width fields are zero.
    // With dotsPerLine 576, for example, nothing is noted; with 0 and widthClass 0 the cause is
    // recorded.
    if (result == 0 && r->kind && r->kind->widthClass == 0 && r->kind->dotsPerLine == 0) {
        KovLinePrnOpenCauseNote(r->printerId,
                                "the Epson adapter " + KovLinePrnLibraryNamed("kvoemprn.dll", r->adapterLibrary) +
                                    " opened printer 20 but told it no print width (dots per line 0): the "
                                    "libkvoemprn.so built with this system is a stand-in for tests that drives no "
                                    "printer; an Epson printer needs the maker's adapter in KOV_LIB_DIR");
    }
    // The adapter's result goes back unchanged even when the width is missing: the note explains
    // the problem but does not turn the open into a failure here.
    return result;
}
// This and the following forwarders call their pointer without a null check. They rely on Bind
// having emptied the slot of every entry point that was not found, so they must be reached through
// the slots and not directly.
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
    // The adapter knows only bytes, so the record is passed as its raw storage and filled in
    // place.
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
// A null rows pointer is the flush, and anything else hands over rows. The call goes to the
// adapter first because the pending flag depends on its result: rows with a positive size and a
// result of 0 or more set it, while a failed or empty write leaves it as it was.
int Write(KovLinePrnPrinter* r, int size, const std::uint8_t* rows, int bpl, const char* name) {
    const int result = State(r).write(r, size, rows, bpl, name);
    // The adapter keeps its output until the flush: the record's flag follows.
    if (rows != nullptr && size > 0 && result >= 0) r->outputPending = true;
    // A flush clears the flag whatever the adapter returned, so a failed flush does not leave
    // output marked as pending.
    if (rows == nullptr) r->outputPending = false;
    return result;
}
int Resync(KovLinePrnPrinter* r) { return State(r).resync(r); }
int SetBitmapDirectory(KovLinePrnPrinter* r, const char* f) { return State(r).setBitmapDirectory(r, f); }
int TraceSetPointer(KovLinePrnPrinter* r, const char* f) { return State(r).traceSetPointer(r, f); }
int PaperCut(KovLinePrnPrinter* r, std::uint8_t a, std::uint8_t b) { return State(r).paperCut(r, a, b); }

// Undoes a bind whose library was already loaded. The state goes before the library is freed,
// since its pointers lead into that library's code and must not outlast it.
void Fail(KovLinePrnPrinter* rec) {
    // Empties the whole slot table, so no forwarder can be reached once its state is gone.
    rec->backend = KovLinePrnBackend{};
    rec->backendState.reset();
    KovLinePrnLibraryFree(rec->adapterLibrary);
    // Bind loads the library only when this is null; a stale handle would make the next bind use a
    // freed library.
    rec->adapterLibrary = nullptr;
}

// Loads the adapter, resolves its entry points and checks its version (2 or
// later): 0, or -10 with every slot emptied.
int Bind(KovLinePrnPrinter* rec) {
    // A library already held by the record is used again instead of being loaded a second time.
    if (rec->adapterLibrary == nullptr) rec->adapterLibrary = KovLinePrnLibraryLoad("kvoemprn.dll");
    void* lib = rec->adapterLibrary;
    if (lib == nullptr) {
        KovLinePrnOpenCauseNote(rec->printerId, "the Epson adapter libkvoemprn.so could not be loaded from the "
                                                "library folder (KOV_LIB_DIR, else the program's folder): place "
                                                "the maker's adapter there");
        // No library handle is held at this point, so emptying the slots is enough and Fail is not
        // needed.
        rec->backend = KovLinePrnBackend{};
        return KOVLINEPRN_ERR_GENERAL;
    }
    // Filled in locally and moved into the record only when every lookup is done, so the record
    // never holds a half-resolved set.
    auto state = std::make_unique<EpsonState>();
    EpsonState& s = *state;
    // The names must match the adapter's exports letter for letter; a mistyped one does not stop
    // the bind but leaves its slot empty.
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
    // Unlike its neighbours, this export has no "Intern" at the end of its name.
    Resolve(lib, "KovEpsonMotorStopped", &s.motorStopped);
    Resolve(lib, "KovEpsonWriteToPrinterBufferIntern", &s.write);
    Resolve(lib, "KovEpsonResyncIntern", &s.resync);
    // This name and the next lack the KovEpson prefix.
    Resolve(lib, "KovLinePrnSetBitmapDirectory", &s.setBitmapDirectory);
    Resolve(lib, "PrnTraceSetPointer", &s.traceSetPointer);
    Resolve(lib, "KovEpsonPaperCutIntern", &s.paperCut);

    // An entry point the adapter lacks leaves its slot empty.
    KovLinePrnBackend& b = rec->backend;
    // The slots hold this back-end's forwarders before Bind runs; here they are only taken away,
    // never filled. Each line must pair a pointer with the slot whose forwarder calls it,
    // otherwise a null pointer would be called. A new entry point therefore needs a field, a
    // forwarder, a lookup, a line here and a slot in the record.
    if (!s.open) b.open = nullptr;
    if (!s.close) b.close = nullptr;
    if (!s.idGet) b.idGet = nullptr;
    if (!s.reverseNormal) b.setReverseModeNormal = nullptr;
    if (!s.reverseIgnore) b.setReverseModeIgnore = nullptr;
    if (!s.moveIn) b.moveInPaper = nullptr;
    if (!s.feed) b.feed = nullptr;
    if (!s.speedSet) b.speedSet = nullptr;
    if (!s.speedGet) b.speedGet = nullptr;
    if (!s.gapSet) b.gapBetweenLabelsSet = nullptr;
    if (!s.gapGet) b.gapBetweenLabelsGet = nullptr;
    if (!s.thresholdSet) b.thresholdSensorValuePaperEndSet = nullptr;
    if (!s.formFeedSet) b.formFeedToCuttingEdgeSet = nullptr;
    if (!s.maxDistanceSet) b.maxDistanceBetweenLabelsSet = nullptr;
    if (!s.modeSet) b.modeSet = nullptr;
    if (!s.statusGet) b.statusGet = nullptr;
    if (!s.versionGet) b.versionGet = nullptr;
    if (!s.adValueGet) b.adValueGet = nullptr;
    if (!s.posValueGet) b.posValueCorrectionGet = nullptr;
    if (!s.strobe) b.strobeTime = nullptr;
    if (!s.train) b.train = nullptr;
    if (!s.motorStopped) b.motorStopped = nullptr;
    if (!s.write) b.writeToPrinterBuffer = nullptr;
    if (!s.resync) b.resync = nullptr;
    if (!s.setBitmapDirectory) b.setBitmapDirectory = nullptr;
    if (!s.traceSetPointer) b.traceSetPointer = nullptr;
    if (!s.paperCut) b.paperCut = nullptr;
    // Has to happen before the slot calls below, because their forwarders fetch the state from the
    // record.
    rec->backendState = std::move(state);

    // The adapter writes its bitmaps into the virtual printer's folder and its
    // log lines into the printer log.
    if (b.setBitmapDirectory) b.setBitmapDirectory(rec, KovLinePrnBmpFolderGet());
    // Set before the version is asked for, so the adapter already has the log file's name during
    // that call.
    if (b.traceSetPointer) b.traceSetPointer(rec, PrnLogFileNameGet());
    // Zeroed, so a version call that fails without writing anything leaves major at 0.
    KovLinePrnVersion version{};
    // The null test comes first and guards the call. A negative result refuses the adapter
    // whatever it wrote, and otherwise the major number decides: 1 is refused, 2 is accepted.
    if (b.versionGet == nullptr || b.versionGet(rec, &version) < 0 || version.major < 2) {
        // The name is looked up through the library handle, so this must come before Fail releases
        // it.
        const std::string adapter = KovLinePrnLibraryNamed("kvoemprn.dll", lib);
        // Two causes are told apart: a missing version entry point and a version that is too low.
        // A version call that returned an error takes the second text, with whatever major number
        // the record holds.
        KovLinePrnOpenCauseNote(rec->printerId,
                                b.versionGet == nullptr
                                    ? "the Epson adapter " + adapter + " lacks KovEpsonVersionGetIntern: place the "
                                                                       "maker's adapter of version 2 or later in KOV_LIB_DIR"
                                    : "the Epson adapter " + adapter + " is of version " +
                                          std::to_string(version.major) +
                                          ", below 2: place the maker's adapter of version 2 or later in KOV_LIB_DIR");
        Fail(rec);
        return KOVLINEPRN_ERR_GENERAL;
    }
    // On success the library stays loaded and its handle remains in the record, because the
    // resolved pointers are valid only that long.
    return 0;
}

constexpr KovLinePrnPrinterName kEpsonPrinters[] = {{KOVLINEPRN_ID_EPSON, "EpsonPOSPrinter", "20"}};

// The devices of Epson (vendor 0x04B8) keep their last position.
constexpr KovLinePrnModel kEpsonModels[] = {{.vendorId = EPSON_VENDOR, .keepsLastPosition = true}};

}  // namespace lineprn_epson_detail

// ---- the record ----------------------------------------------------------------------------

constinit const KovLinePrnBackendRecord kKovEpsonBackend = {
    .name = "Epson adapter",
    .printers = lineprn_epson_detail::kEpsonPrinters,
    .slots =
        {
            .open = lineprn_epson_detail::Open,
            .close = lineprn_epson_detail::Close,
            .idGet = lineprn_epson_detail::IdGet,
            .setReverseModeNormal = lineprn_epson_detail::ReverseNormal,
            .setReverseModeIgnore = lineprn_epson_detail::ReverseIgnore,
            .moveInPaper = lineprn_epson_detail::MoveIn,
            .feed = lineprn_epson_detail::Feed,
            .speedSet = lineprn_epson_detail::SpeedSet,
            .speedGet = lineprn_epson_detail::SpeedGet,
            .gapBetweenLabelsSet = lineprn_epson_detail::GapSet,
            .gapBetweenLabelsGet = lineprn_epson_detail::GapGet,
            .thresholdSensorValuePaperEndSet = lineprn_epson_detail::ThresholdSet,
            .formFeedToCuttingEdgeSet = lineprn_epson_detail::FormFeedSet,
            .maxDistanceBetweenLabelsSet = lineprn_epson_detail::MaxDistanceSet,
            .modeSet = lineprn_epson_detail::ModeSet,
            .statusGet = lineprn_epson_detail::StatusGet,
            .versionGet = lineprn_epson_detail::VersionGet,
            .adValueGet = lineprn_epson_detail::AdValueGet,
            .posValueCorrectionGet = lineprn_epson_detail::PosValueGet,
            .strobeTime = lineprn_epson_detail::Strobe,
            .train = lineprn_epson_detail::Train,
            .motorStopped = lineprn_epson_detail::MotorStopped,
            .writeToPrinterBuffer = lineprn_epson_detail::Write,
            .resync = lineprn_epson_detail::Resync,
            .setBitmapDirectory = lineprn_epson_detail::SetBitmapDirectory,
            .traceSetPointer = lineprn_epson_detail::TraceSetPointer,
            .paperCut = lineprn_epson_detail::PaperCut,
        },
    .statusPoll = 0,
    .bind = lineprn_epson_detail::Bind,
    .models = lineprn_epson_detail::kEpsonModels,
    .listing = {EPSON_VENDOR, EPSON_PRODUCT, EPSON_PRODUCT, "EpsonTM"},
    .keepsOutput = true,
    .alwaysCapability = 6,
};

