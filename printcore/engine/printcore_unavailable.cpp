// The exported functions that the engine does not build yet. Each answers
// 106 (illegal) with the error text "not available in this build", so a host
// sees a clear failure instead of a missing symbol. An export leaves this file
// when the code that really does it is added to the engine.
#include <cstring>

#include "printcore/engine/printcore_exports.h"

namespace printcore_unavailable {

constexpr int32_t kResultIllegal = 106;
constexpr const char* kNotAvailableText = "not available in this build";

inline int32_t Refuse(CQnString& errorText) {
    errorText = kNotAvailableText;
    return kResultIllegal;
}

}  // namespace printcore_unavailable

using printcore_unavailable::kResultIllegal;
using printcore_unavailable::Refuse;

int32_t PrintcoreOpen(const CQnString&, uint32_t*, CQnString& e) { return Refuse(e); }
int32_t PrintcoreClose(uint32_t*, CQnString& e) { return Refuse(e); }
int32_t PrintcoreClaim(uint32_t*, uint32_t, CQnString& e) { return Refuse(e); }
int32_t PrintcoreReleaseDevice(uint32_t*, CQnString& e) { return Refuse(e); }
int32_t PrintcoreSetDeviceEnabled(uint32_t*, bool, CQnString& e) { return Refuse(e); }
int32_t PrintcoreGetDeviceEnabled(uint32_t*, bool& enabled, CQnString& e) {
    enabled = false;
    return Refuse(e);
}
int32_t PrintcoreGetClaimed(uint32_t*, bool& claimed, CQnString& e) {
    claimed = false;
    return Refuse(e);
}
int32_t PrintcoreGetState(uint32_t*, int32_t&, CQnString& e) { return Refuse(e); }
int32_t PrintcoreAsyncMode(uint32_t*, bool, CQnString& e) { return Refuse(e); }

int32_t PrintcoreGetRecEmpty(uint32_t*, bool&, CQnString& e, bool&) { return Refuse(e); }
int32_t PrintcoreGetCoverOpen(uint32_t*, bool&, CQnString& e) { return Refuse(e); }
int32_t PrintcoreGetRecNearEnd(uint32_t*, bool&, CQnString& e) { return Refuse(e); }

int32_t PrintcoreCheckHealth(uint32_t*, int32_t, bool&, CQnString& e) { return Refuse(e); }
int32_t PrintcoreGetCheckHealthText(uint32_t*, CQnString&) { return kResultIllegal; }

int32_t PrintcorePrintNormal(uint32_t*, const char*, uint32_t, int32_t*, CQnString& e) { return Refuse(e); }
int32_t PrintcorePrintBarcode(uint32_t*, const char*, uint32_t, int32_t, uint32_t, uint32_t, int32_t, int32_t,
                              int32_t*, CQnString& e) {
    return Refuse(e);
}
bool PrintcoreValidateEscString(uint32_t*, const char*, uint32_t, CQnString& e) {
    Refuse(e);
    return false;
}
int32_t PrintcoreSetLogo(uint32_t*, int32_t, const char*, uint32_t, CQnString& e) { return Refuse(e); }
int32_t PrintcoreSetBitmap(uint32_t*, uint32_t, const CQnFilePath&, int32_t, int32_t, CQnString& e) {
    return Refuse(e);
}
int32_t PrintcorePrintBitmap(uint32_t*, const CQnFilePath&, uint32_t, uint32_t, CQnString& e) {
    return Refuse(e);
}
int32_t PrintcorePrintMemoryBitmap(uint32_t*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t,
                                   CQnString& e) {
    return Refuse(e);
}

int32_t PrintcorePageModePrint(uint32_t*, int32_t, CQnString& e) { return Refuse(e); }
int32_t PrintcoreClearPrintArea(uint32_t*, CQnString& e) { return Refuse(e); }
int32_t PrintcoreGetPageModeVerticalPosition(uint32_t*, int32_t&, CQnString& e) { return Refuse(e); }
int32_t PrintcoreSetPageModeVerticalPosition(uint32_t*, int32_t, CQnString& e) { return Refuse(e); }
int32_t PrintcoreTransactionPrint(uint32_t*, int32_t, CQnString& e) { return Refuse(e); }
int32_t PrintcoreFeedAndCutPaper(uint32_t*, int32_t, uint32_t, CQnString& e) { return Refuse(e); }

int32_t PrintcoreGetRecLineChars(uint32_t*, int32_t&, CQnString& e) { return Refuse(e); }
int32_t PrintcoreSetRecLineChars(uint32_t*, int32_t, CQnString& e) { return Refuse(e); }
int32_t PrintcoreGetRecLineCharsList(uint32_t*, CQnString&) { return kResultIllegal; }

int32_t PrintcoreDirectIO(uint32_t*, int32_t*, int32_t*, CQnString&, CQnString& e) { return Refuse(e); }

int32_t PrintcoreCompareFirmwareVersion(uint32_t*, const CQnFilePath&, uint8_t&, CQnString& e) {
    return Refuse(e);
}
int32_t PrintcoreUpdateFirmware(uint32_t*, const CQnFilePath&, CQnString& e) { return Refuse(e); }

// Enumeration never fails: without a device layer there is nothing to list.
int32_t PrintcoreEnumPrinters(uint8_t* buffer, uint32_t bufferSize) {
    if (buffer != nullptr && bufferSize > 0) std::memset(buffer, 0, bufferSize);
    return 0;
}
int32_t PrintcoreTest2(uint32_t*, const CQnString&, CQnString& e) { return Refuse(e); }

int32_t PrintcoreCZSetFields(CQnString, CQnString& e) { return Refuse(e); }
int32_t PrintcoreCZOnlyAcceptFilesWithCZone(bool*) { return kResultIllegal; }
int32_t PrintcoreCZLoadLayoutForCheck(CQnFilePath, CQnString& e) { return Refuse(e); }
int32_t PrintcoreCZCheckCurrentLayoutCalibzone(uint32_t*, CQnString& e) { return Refuse(e); }
int32_t PrintcoreCZCheckCurrentLayoutHeadzone(CQnString& e) { return Refuse(e); }

int32_t PrintcoreGetFontTypefaceList(uint32_t*, CQnString&) { return kResultIllegal; }
int32_t PrintcoreTest(uint32_t*, const CQnString&) { return kResultIllegal; }
