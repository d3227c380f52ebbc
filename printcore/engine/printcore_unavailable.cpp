// The exported functions that the engine does not build yet. Each answers
// 106 (illegal) with the error text "not available in this build", so a host
// sees a clear failure instead of a missing symbol. An export leaves this file
// when the code that really does it is added to the engine.
#include <cstring>

#include "printcore/engine/printcore_exports.h"

namespace printcore_unavailable {

constexpr int32_t kResultIllegal = 106;
constexpr const char* kNotAvailableText = "not available in this build";

inline int32_t Refuse(PrintcoreErrorText& errorText) {
    errorText = kNotAvailableText;
    return kResultIllegal;
}

}  // namespace printcore_unavailable

using printcore_unavailable::kResultIllegal;
using printcore_unavailable::Refuse;

int32_t PrintcoreOptionalPreInit(const PrintcoreString&) { return kResultIllegal; }
int32_t PrintcoreInit() { return kResultIllegal; }
int32_t PrintcoreExit() { return kResultIllegal; }

int32_t PrintcoreOpen(const PrintcoreString&, uint32_t*, PrintcoreErrorText& e) { return Refuse(e); }
int32_t PrintcoreClose(uint32_t*, PrintcoreErrorText& e) { return Refuse(e); }
int32_t PrintcoreClaim(uint32_t*, uint32_t, PrintcoreErrorText& e) { return Refuse(e); }
int32_t PrintcoreReleaseDevice(uint32_t*, PrintcoreErrorText& e) { return Refuse(e); }
int32_t PrintcoreSetDeviceEnabled(uint32_t*, bool, PrintcoreErrorText& e) { return Refuse(e); }
int32_t PrintcoreGetDeviceEnabled(uint32_t*, bool& enabled, PrintcoreErrorText& e) {
    enabled = false;
    return Refuse(e);
}
int32_t PrintcoreGetClaimed(uint32_t*, bool& claimed, PrintcoreErrorText& e) {
    claimed = false;
    return Refuse(e);
}
int32_t PrintcoreGetState(uint32_t*, int32_t&, PrintcoreErrorText& e) { return Refuse(e); }
int32_t PrintcoreAsyncMode(uint32_t*, bool, PrintcoreErrorText& e) { return Refuse(e); }

int32_t PrintcoreGetRecEmpty(uint32_t*, bool&, PrintcoreErrorText& e, bool&) { return Refuse(e); }
int32_t PrintcoreGetCoverOpen(uint32_t*, bool&, PrintcoreErrorText& e) { return Refuse(e); }
int32_t PrintcoreGetRecEmptyAndCoverOpen(uint32_t*, bool&, PrintcoreErrorText& e, bool&, bool&) { return Refuse(e); }
int32_t PrintcoreGetRecNearEnd(uint32_t*, bool&, PrintcoreErrorText& e) { return Refuse(e); }
int32_t PrintcoreGetRecLinesToPaperCut(uint32_t*, uint32_t&, PrintcoreErrorText& e) { return Refuse(e); }

int32_t PrintcoreCheckHealth(uint32_t*, int32_t, bool&, PrintcoreErrorText& e) { return Refuse(e); }
int32_t PrintcoreGetCheckHealthText(uint32_t*, PrintcoreString&) { return kResultIllegal; }

int32_t PrintcorePrintNormal(uint32_t*, const char*, uint32_t, int32_t*, PrintcoreErrorText& e) { return Refuse(e); }
int32_t PrintcorePrintBarcode(uint32_t*, const char*, uint32_t, int32_t, uint32_t, uint32_t, int32_t, int32_t,
                              int32_t*, PrintcoreErrorText& e) {
    return Refuse(e);
}
bool PrintcoreValidateEscString(uint32_t*, const char*, uint32_t, PrintcoreErrorText& e) {
    Refuse(e);
    return false;
}
int32_t PrintcoreSetLogo(uint32_t*, int32_t, const char*, uint32_t, PrintcoreErrorText& e) { return Refuse(e); }
int32_t PrintcoreSetBitmap(uint32_t*, uint32_t, const PrintcoreFilePath&, int32_t, int32_t, PrintcoreErrorText& e) {
    return Refuse(e);
}
int32_t PrintcorePrintBitmap(uint32_t*, const PrintcoreFilePath&, uint32_t, uint32_t, PrintcoreErrorText& e) {
    return Refuse(e);
}
int32_t PrintcorePrintMemoryBitmap(uint32_t*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t,
                                   PrintcoreErrorText& e) {
    return Refuse(e);
}

int32_t PrintcorePageModePrint(uint32_t*, int32_t, PrintcoreErrorText& e) { return Refuse(e); }
int32_t PrintcoreClearPrintArea(uint32_t*, PrintcoreErrorText& e) { return Refuse(e); }
int32_t PrintcoreGetPageModeVerticalPosition(uint32_t*, int32_t&, PrintcoreErrorText& e) { return Refuse(e); }
int32_t PrintcoreSetPageModeVerticalPosition(uint32_t*, int32_t, PrintcoreErrorText& e) { return Refuse(e); }
int32_t PrintcoreTransactionPrint(uint32_t*, int32_t, PrintcoreErrorText& e) { return Refuse(e); }
int32_t PrintcoreFeedAndCutPaper(uint32_t*, int32_t, uint32_t, PrintcoreErrorText& e) { return Refuse(e); }

int32_t PrintcoreGetRecLineChars(uint32_t*, int32_t&, PrintcoreErrorText& e) { return Refuse(e); }
int32_t PrintcoreSetRecLineChars(uint32_t*, int32_t, PrintcoreErrorText& e) { return Refuse(e); }
int32_t PrintcoreGetRecLineCharsList(uint32_t*, PrintcoreString&) { return kResultIllegal; }

int32_t PrintcoreDirectIO(uint32_t*, int32_t*, int32_t*, PrintcoreString&, PrintcoreErrorText& e) { return Refuse(e); }

int32_t PrintcoreCompareFirmwareVersion(uint32_t*, const PrintcoreFilePath&, uint8_t&, PrintcoreErrorText& e) {
    return Refuse(e);
}
int32_t PrintcoreUpdateFirmware(uint32_t*, const PrintcoreFilePath&, PrintcoreErrorText& e) { return Refuse(e); }

// Enumeration never fails: without a device layer there is nothing to list.
int32_t PrintcoreEnumPrinters(uint8_t* buffer, uint32_t bufferSize) {
    if (buffer != nullptr && bufferSize > 0) std::memset(buffer, 0, bufferSize);
    return 0;
}
int32_t PrintcoreTest2(uint32_t*, const PrintcoreString&, PrintcoreErrorText& e) { return Refuse(e); }

int32_t PrintcoreCZSetFields(PrintcoreString, PrintcoreErrorText& e) { return Refuse(e); }
int32_t PrintcoreCZOnlyAcceptFilesWithCZone(bool*) { return kResultIllegal; }
int32_t PrintcoreCZLoadLayoutForCheck(PrintcoreFilePath, PrintcoreErrorText& e) { return Refuse(e); }
int32_t PrintcoreCZCheckCurrentLayoutCalibzone(uint32_t*, PrintcoreErrorText& e) { return Refuse(e); }
int32_t PrintcoreCZCheckCurrentLayoutHeadzone(PrintcoreErrorText& e) { return Refuse(e); }

int32_t PrintcoreGetFontTypefaceList(uint32_t*, PrintcoreString&) { return kResultIllegal; }
int32_t PrintcoreTest(uint32_t*, const PrintcoreString&) { return kResultIllegal; }
