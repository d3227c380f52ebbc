// The three exports that start and stop the engine. Before the core starts,
// the engine's parts are plugged into its hooks (core/engine_hooks.h): the
// font library gets its view of the instances (the font host), its error
// callback and its completion, which the render runs after the dry-run pass;
// the XML label reader reads the layout files; a printer still claimed at
// the last exit has its cash-drawer gateway closed first. The process's
// small freed blocks join their free neighbours at once (see
// JoinFreedBlocksAtOnce).
#include <malloc.h>

#include <cstdio>
#include <cstring>

#include "printcore/device/gateway/kovprngate.h"
#include "printcore/engine/core/engine_hooks.h"
#include "printcore/engine/core/engine_instance.h"
#include "printcore/engine/core/engine_start.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/fonts/font_complete.h"
#include "printcore/engine/fonts/font_host.h"
#include "printcore/engine/printcore_exports.h"
#include "printcore/engine/xmllabel/xml_label.h"

namespace printcore_start_detail {

// The font library's view of the engine's instances.
class EngineFontHost final : public PrintcoreFontHost {
public:
    bool InstanceInfo(std::uint32_t handle, PrintcoreFontInstanceInfo& out) override {
        if (handle >= PRINTCORE_INSTANCE_COUNT) return false;
        const PrintcoreInstance& r = PrintcoreInstanceAt(handle);
        if (r.deviceName.IsEmpty()) return false;
        out.dotsPerLine = r.configCache.maxDotsPerLine;
        static_assert(sizeof out.lineChars == sizeof r.recLineCharsList);
        std::memcpy(out.lineChars, r.recLineCharsList, sizeof out.lineChars);
        return true;
    }
    std::uint32_t RenderedInstance() override { return PrintcoreGlobalsGet().renderingInstance; }
    bool FontsCompleting(std::uint32_t handle) override {
        return handle < PRINTCORE_INSTANCE_COUNT && PrintcoreInstanceAt(handle).fontsCompleted != 0;
    }
    void FontsCompletingSet(std::uint32_t handle, bool on) override {
        if (handle < PRINTCORE_INSTANCE_COUNT) PrintcoreInstanceAt(handle).fontsCompleted = on ? 1 : 0;
    }
    bool SecondPass(std::uint32_t handle) override {
        return handle < PRINTCORE_INSTANCE_COUNT && PrintcoreInstanceAt(handle).secondPass != 0;
    }
    void Trace(int level, const char* message, const char* text, std::uint32_t result, int errorLevel) override {
        PrintcoreTraceMsg(level, message, text, result, errorLevel);
    }
    bool TraceOn(int) override { return PrintcoreTracing(); }
};

EngineFontHost gFontHost;

// After the dry-run pass: completes the fonts that lacked characters.
std::int32_t CompleteFonts(std::uint32_t* insthdl, std::int32_t* flag) {
    bool recreated = false;
    const std::uint32_t result = CompleteCachedFonts(insthdl, recreated);
    if (flag != nullptr) *flag = 1;
    return static_cast<std::int32_t>(result);
}

void PlugInParts() {
    PrintcoreFontHostSet(&gFontHost);
    PrintcoreFontErrorCallbackSet(FontMissingCharCallback);
    PrintcoreFontCoverageHookSet(CompleteFonts);
    PrintcoreLayoutReadHookSet(PrintcoreXmlLayoutRead);
    PrintcorePrinterCloseHookSet([](std::int32_t printerHandle) { CloseCashDrawerGate(printerHandle); });
}

// The allocator keeps small freed blocks apart, on lists of their own, and
// joins them with their free neighbours only when a large block is freed
// or asked for next. A label of many fields frees several small blocks a
// field, and the join that followed walked all of them a second time, in
// an order of the lists' own: for 100,000 fields some 50 MB, far beyond
// the processor's caches, so that printing 4 times the fields cost 4.6
// times as much. Joined at once, each block is joined while the free that
// just read it has it in the cache. Freed blocks that a thread uses again
// at once still come from its own small cache.
void JoinFreedBlocksAtOnce() { mallopt(M_MXFAST, 0); }

}  // namespace printcore_start_detail

namespace psd = printcore_start_detail;

int32_t PrintcoreOptionalPreInit(const CQnString& configFile) { return PrintcoreEngineOptionalPreInit(configFile); }

int32_t PrintcoreInit() {
    psd::JoinFreedBlocksAtOnce();
    psd::PlugInParts();
    const int32_t result = PrintcoreEngineInit();
    if (result == OPOS_SUCCESS) {
        const PrintcoreGlobals& g = PrintcoreGlobalsGet();
        PrintcoreFontFoldersSet({g.fontsPath, g.fontCachePath, g.userFontsPath});
        CashDrawerGateTraceWriterSet(g.traceWriter);
    }
    return result;
}

int32_t PrintcoreExit() {
    // The gateways trace through the engine's writer while it is open; the
    // last exit closes it.
    CashDrawerGateTraceWriterSet(nullptr);
    const int32_t result = PrintcoreEngineExit();
    if (PrintcoreEngineStarted()) CashDrawerGateTraceWriterSet(PrintcoreGlobalsGet().traceWriter);
    return result;
}
