/*
 * Keeps one replaceable function pointer per hook, shared by the whole process, and supplies the
 * behaviour used while none is installed. Setting a hook to null brings that default back. Code
 * install and font error are handed out as pointers for the caller to call, while the other hooks
 * are called from here.
 */
#include "printcore/engine/core/engine_hooks.h"

#include "printcore/engine/core/engine_instance.h"
#include "printcore/engine/core/engine_trace.h"

namespace engine_hooks_detail {

void NoCodeInstall() {}

// Notes the font error of the instance being rendered.
KelErr NoteFontError(int, KelErr code, const TYfontCb*) {
    // The code is stored only while an instance is being rendered; 0 means none, and the upper
    // bound keeps the index inside the table. With instance 3 rendering, code 7 lands in record 3
    // and replaces any earlier one. The return value is 0 either way.
    PrintcoreGlobals& g = PrintcoreGlobalsGet();
    if (g.renderingInstance != 0 && g.renderingInstance < PRINTCORE_INSTANCE_COUNT) {
        g.instances[g.renderingInstance].fontErrorCode = code;
    }
    return 0;
}

// Reports full coverage without looking at the instance; flag may be null.
std::int32_t FontsCovered(std::uint32_t*, std::int32_t* flag) {
    if (flag != nullptr) *flag = 1;
    return 0;
}

// Fails rather than leaving the caller with an unread label that looks loaded.
bool NoLayoutReader(CLabel&, const CQnString& fullPath) {
    PrintcoreTrace(PRINTCORE_SEV_ERROR, CQnString("no XML label reader in this build, cannot read ") + fullPath);
    return false;
}

PrintcoreCodeInstallHook gCodeInstall = nullptr;
TYfontCallback gFontError = nullptr;
PrintcoreFontCoverageHook gCoverage = nullptr;
PrintcoreLayoutReadHook gLayoutRead = nullptr;
PrintcorePrinterCloseHook gPrinterClose = nullptr;
PrintcorePreInitCheckHook gPreInitCheck = nullptr;

}  // namespace engine_hooks_detail

namespace ehd = engine_hooks_detail;

void PrintcoreCodeInstallHookSet(PrintcoreCodeInstallHook hook) { ehd::gCodeInstall = hook; }
void PrintcoreFontErrorCallbackSet(TYfontCallback callback) { ehd::gFontError = callback; }
void PrintcoreFontCoverageHookSet(PrintcoreFontCoverageHook hook) { ehd::gCoverage = hook; }
void PrintcoreLayoutReadHookSet(PrintcoreLayoutReadHook hook) { ehd::gLayoutRead = hook; }
void PrintcorePrinterCloseHookSet(PrintcorePrinterCloseHook hook) { ehd::gPrinterClose = hook; }
void PrintcorePreInitCheckHookSet(PrintcorePreInitCheckHook hook) { ehd::gPreInitCheck = hook; }

// Never returns null, so the result can be called untested. A pointer fetched earlier does not
// follow a later change of hook.
PrintcoreCodeInstallHook PrintcoreCodeInstallHookGet() {
    return ehd::gCodeInstall != nullptr ? ehd::gCodeInstall : ehd::NoCodeInstall;
}

TYfontCallback PrintcoreFontErrorCallbackGet() {
    return ehd::gFontError != nullptr ? ehd::gFontError : ehd::NoteFontError;
}

std::int32_t PrintcoreFontCoverageCheck(std::uint32_t* insthdl, std::int32_t* flag) {
    return ehd::gCoverage != nullptr ? ehd::gCoverage(insthdl, flag) : ehd::FontsCovered(insthdl, flag);
}

bool PrintcoreReadLayoutFile(CLabel& label, const CQnString& fullPath) {
    return ehd::gLayoutRead != nullptr ? ehd::gLayoutRead(label, fullPath) : ehd::NoLayoutReader(label, fullPath);
}

void PrintcoreBeforePrinterClose(std::int32_t printerHandle) {
    if (ehd::gPrinterClose != nullptr) ehd::gPrinterClose(printerHandle);
}

bool PrintcorePreInitCheck(const std::string& storeFile, const std::string& options) {
    // With no hook installed the check passes, and the short circuit keeps the null pointer from
    // being called.
    return ehd::gPreInitCheck == nullptr || ehd::gPreInitCheck(storeFile, options);
}
