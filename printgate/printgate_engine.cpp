// Forwards every operation to the engine linked into printgate.
#include "printgate/printgate_engine.h"

#include "printcore/engine/service/printcore_service.h"

#include <time.h>

namespace printgate {

int32_t PrintgateLinkedEngine::OptionalPreInit(const CQnString& configFile) {
    return PrintcoreOptionalPreInit(configFile);
}
// The service build's start: QR Code, CodaBar and Aztec Code come with it.
int32_t PrintgateLinkedEngine::Init() {
    return PrintcoreServiceInit();
}
int32_t PrintgateLinkedEngine::Exit() {
    return PrintcoreExit();
}
int32_t PrintgateLinkedEngine::Open(const CQnString& deviceName, uint32_t* insthdl, CQnString& err) {
    return PrintcoreOpen(deviceName, insthdl, err);
}
int32_t PrintgateLinkedEngine::Close(uint32_t* insthdl, CQnString& err) {
    return PrintcoreClose(insthdl, err);
}
int32_t PrintgateLinkedEngine::Claim(uint32_t* insthdl, uint32_t timeoutMs, CQnString& err) {
    return PrintcoreClaim(insthdl, timeoutMs, err);
}
int32_t PrintgateLinkedEngine::ReleaseDevice(uint32_t* insthdl, CQnString& err) {
    return PrintcoreReleaseDevice(insthdl, err);
}
int32_t PrintgateLinkedEngine::UpdateFirmware(uint32_t* insthdl, const CQnFilePath& file, CQnString& err) {
    return PrintcoreUpdateFirmware(insthdl, file, err);
}
int32_t PrintgateLinkedEngine::GetRecEmpty(uint32_t* insthdl, bool& paperOut, CQnString& err, bool& noLabel) {
    return PrintcoreGetRecEmpty(insthdl, paperOut, err, noLabel);
}
int32_t PrintgateLinkedEngine::GetCoverOpen(uint32_t* insthdl, bool& coverOpen, CQnString& err) {
    return PrintcoreGetCoverOpen(insthdl, coverOpen, err);
}
int32_t PrintgateLinkedEngine::GetRecEmptyAndCoverOpen(uint32_t* insthdl, bool& paperOut, CQnString& err, bool& noLabel, bool& coverOpen) {
    return PrintcoreGetRecEmptyAndCoverOpen(insthdl, paperOut, err, noLabel, coverOpen);
}
int32_t PrintgateLinkedEngine::GetRecNearEnd(uint32_t* insthdl, bool& nearEnd, CQnString& err) {
    return PrintcoreGetRecNearEnd(insthdl, nearEnd, err);
}
int32_t PrintgateLinkedEngine::SetBitmap(uint32_t* insthdl, uint32_t number, const CQnFilePath& file, int32_t width, int32_t alignment, CQnString& err) {
    return PrintcoreSetBitmap(insthdl, number, file, width, alignment, err);
}
int32_t PrintgateLinkedEngine::PrintBitmap(uint32_t* insthdl, const CQnFilePath& file, uint32_t width, uint32_t alignment, CQnString& err) {
    return PrintcorePrintBitmap(insthdl, file, width, alignment, err);
}
int32_t PrintgateLinkedEngine::PrintBarcode(uint32_t* insthdl, const char* data, uint32_t length, int32_t symbology, uint32_t height, uint32_t width, int32_t alignment, int32_t textPosition, int32_t* extendedError, CQnString& err) {
    return PrintcorePrintBarcode(insthdl, data, length, symbology, height, width, alignment, textPosition, extendedError, err);
}
bool PrintgateLinkedEngine::ValidateEscString(uint32_t* insthdl, const char* data, uint32_t length, CQnString& err) {
    return PrintcoreValidateEscString(insthdl, data, length, err);
}
int32_t PrintgateLinkedEngine::SetLogo(uint32_t* insthdl, int32_t location, const char* data, uint32_t length, CQnString& err) {
    return PrintcoreSetLogo(insthdl, location, data, length, err);
}
int32_t PrintgateLinkedEngine::PrintNormal(uint32_t* insthdl, const char* data, uint32_t length, int32_t* extendedError, CQnString& err) {
    return PrintcorePrintNormal(insthdl, data, length, extendedError, err);
}
int32_t PrintgateLinkedEngine::CheckHealth(uint32_t* insthdl, int32_t level, bool& healthy, CQnString& err) {
    return PrintcoreCheckHealth(insthdl, level, healthy, err);
}
int32_t PrintgateLinkedEngine::CompareFirmwareVersion(uint32_t* insthdl, const CQnFilePath& file, uint8_t& result, CQnString& err) {
    return PrintcoreCompareFirmwareVersion(insthdl, file, result, err);
}
int32_t PrintgateLinkedEngine::DirectIO(uint32_t* insthdl, int32_t* command, int32_t* data, CQnString& text, CQnString& err) {
    return PrintcoreDirectIO(insthdl, command, data, text, err);
}
int32_t PrintgateLinkedEngine::PageModePrint(uint32_t* insthdl, int32_t control, CQnString& err) {
    return PrintcorePageModePrint(insthdl, control, err);
}
int32_t PrintgateLinkedEngine::GetFontTypefaceList(uint32_t* insthdl, CQnString& list) {
    return PrintcoreGetFontTypefaceList(insthdl, list);
}
int32_t PrintgateLinkedEngine::Test(uint32_t* insthdl, const CQnString& testName) {
    return PrintcoreTest(insthdl, testName);
}
int32_t PrintgateLinkedEngine::ClearPrintArea(uint32_t* insthdl, CQnString& err) {
    return PrintcoreClearPrintArea(insthdl, err);
}
int32_t PrintgateLinkedEngine::GetDeviceEnabled(uint32_t* insthdl, bool& enabled, CQnString& err) {
    return PrintcoreGetDeviceEnabled(insthdl, enabled, err);
}
int32_t PrintgateLinkedEngine::SetDeviceEnabled(uint32_t* insthdl, bool enable, CQnString& err) {
    return PrintcoreSetDeviceEnabled(insthdl, enable, err);
}
int32_t PrintgateLinkedEngine::GetState(uint32_t* insthdl, int32_t& state, CQnString& err) {
    return PrintcoreGetState(insthdl, state, err);
}
int32_t PrintgateLinkedEngine::GetCheckHealthText(uint32_t* insthdl, CQnString& text) {
    return PrintcoreGetCheckHealthText(insthdl, text);
}
int32_t PrintgateLinkedEngine::TransactionPrint(uint32_t* insthdl, int32_t control, CQnString& err) {
    return PrintcoreTransactionPrint(insthdl, control, err);
}
int32_t PrintgateLinkedEngine::GetRecLineChars(uint32_t* insthdl, int32_t& characters, CQnString& err) {
    return PrintcoreGetRecLineChars(insthdl, characters, err);
}
int32_t PrintgateLinkedEngine::SetRecLineChars(uint32_t* insthdl, int32_t characters, CQnString& err) {
    return PrintcoreSetRecLineChars(insthdl, characters, err);
}
int32_t PrintgateLinkedEngine::GetRecLineCharsList(uint32_t* insthdl, CQnString& list) {
    return PrintcoreGetRecLineCharsList(insthdl, list);
}
int32_t PrintgateLinkedEngine::GetClaimed(uint32_t* insthdl, bool& claimed, CQnString& err) {
    return PrintcoreGetClaimed(insthdl, claimed, err);
}
int32_t PrintgateLinkedEngine::GetRecLinesToPaperCut(uint32_t* insthdl, uint32_t& lines, CQnString& err) {
    return PrintcoreGetRecLinesToPaperCut(insthdl, lines, err);
}
int32_t PrintgateLinkedEngine::GetPageModeVerticalPosition(uint32_t* insthdl, int32_t& position, CQnString& err) {
    return PrintcoreGetPageModeVerticalPosition(insthdl, position, err);
}
int32_t PrintgateLinkedEngine::SetPageModeVerticalPosition(uint32_t* insthdl, int32_t position, CQnString& err) {
    return PrintcoreSetPageModeVerticalPosition(insthdl, position, err);
}
int32_t PrintgateLinkedEngine::AsyncMode(uint32_t* insthdl, bool enable, CQnString& err) {
    return PrintcoreAsyncMode(insthdl, enable, err);
}
int32_t PrintgateLinkedEngine::PrintMemoryBitmap(uint32_t* insthdl, const uint8_t* data, uint32_t size, uint32_t type, uint32_t width, uint32_t alignment, CQnString& err) {
    return PrintcorePrintMemoryBitmap(insthdl, data, size, type, width, alignment, err);
}
int32_t PrintgateLinkedEngine::FeedAndCutPaper(uint32_t* insthdl, int32_t percentage, uint32_t lines, CQnString& err) {
    return PrintcoreFeedAndCutPaper(insthdl, percentage, lines, err);
}
uint64_t PrintgateLinkedEngine::GetMsSinceBoot() { return PrintcoreGetMsSinceBoot(); }
uint64_t PrintgateLinkedEngine::GetNsSinceBoot() {
    timespec now{};
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace printgate
