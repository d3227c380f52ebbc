/*
 * Gives engine instances and the zone record their starting values and builds the process-wide
 * object that holds them. One reset routine serves both a new instance and one being reused, so
 * the two start alike except for the fields the reset leaves alone. The shared font-family pointer
 * is set once, after the instances are constructed, and outlives each reset.
 */
#include "printcore/engine/core/engine_instance.h"

#include <cstdio>

#include "printcore/engine/label/label.h"

namespace engine_instance_detail {

// Default font numbers of the width classes 1..9.
constexpr std::uint8_t kClassFontNumbers[9] = {29, 2, 3, 4, 16, 5, 7, 8, 9};

// The largest value, 4294967295, takes 10 digits and a terminator, so 16 bytes are enough.
CQnString Decimal(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
    return CQnString(text);
}

}  // namespace engine_instance_detail

namespace eid = engine_instance_detail;

PrintcoreInstance::PrintcoreInstance() {
    configCache.loaded = false;
    configCache.ttfFamilies = nullptr;  // set by the globals, which own the shared map
    PrintcoreResetInstance(*this);
}

// Defined here because the header only forward-declares CLabel, and the owning pointer needs the
// full type to delete it.
PrintcoreInstance::~PrintcoreInstance() = default;

bool PrintcoreResetInstance(PrintcoreInstance& r) {
    const bool heldLabel = r.currentLabel != nullptr;
    if (heldLabel) {
        r.currentLabel.reset();
        // The path is cleared only together with a held label; one stored without a label stays.
        r.layoutFile = CQnFilePath();
    }
    r.icons.RemoveAll();
    r.bottomLogo.reset();
    r.topLogo.reset();
    r.labelOpen = 0;
    r.textExtensions = 0;
    r.deviceEnabled = 0;
    r.bottomLogoLength = 0;
    r.topLogoLength = 0;
    // This only forgets the handle; it does not close the printer.
    r.printerHandle = 0;
    r.renderSlot = PRINTCORE_RENDER_SLOT_FIRST;
    r.deviceName = "";
    r.outputWritten = 0;
    r.renderPending = 0;
    for (auto& f : r.styleFlags) f = 0;
    for (int i = 0; i < 9; ++i) {
        if (i == 7) continue;  // the eighth attribute is kept
        r.textAttributes[i] = i == 1 ? 1 : 0;
    }
    r.faceIndex = 0;
    r.fontFlag = 0;
    r.fontNumber = 0;
    r.fontAux = 0;
    r.recLineChars = 0;
    r.fontRecalc = 1;
    r.state = PRINTCORE_STATE_CLOSED;
    r.transactionActive = 0;
    r.textCache = "";
    r.printingCache = 0;
    r.layoutReloadPending = 0;
    r.index = 0;
    r.rightToLeft = 0;
    r.barcodeOptions = PrintcoreBarcodeOptions();
    r.barcodeText2 = "";
    r.legacyLevel = 1;
    r.paperPollFrozen = 0;
    r.paperEmptyState = PRINTCORE_PAPER_UNPOLLED;
    r.labelEmptyState = PRINTCORE_PAPER_UNPOLLED;
    r.coverOpenState = PRINTCORE_PAPER_UNPOLLED;
    r.lastPollTime = 0;
    r.pollNeeded = 0;
    r.asyncMode = 0;
    r.paperTypeResetPending = 1;
    // Only the flag is dropped, so the next user that checks it loads the settings again; the
    // other cached values, maxDotsPerLine among them, stay.
    r.configCache.loaded = false;
    r.dryRunPass = 0;
    r.forceOutput = 0;
    r.fontErrorCode = 0;
    r.directIoFlag = 0;
    for (auto& c : r.capabilityCache) c = PRINTCORE_CAP_UNREAD;
    r.memoryBitmapState.data = nullptr;
    r.memoryBitmapState.slot = -1;
    r.memoryBitmapState.size = 0;
    for (auto& c : r.recLineCharsList) c = 0;
    // Index i stands for width class i + 1: class 1 gets font 29, class 6 gets font 5.
    for (int i = 0; i < 9; ++i) r.lineCharClasses[i] = {0, eid::kClassFontNumbers[i]};
    for (int n = 0; n < 54; ++n) r.fontLineChars[n] = {0, static_cast<std::uint8_t>(n + 1)};
    // The loop stops at index 53, which holds font 54; going on by n + 1 would store 55, past the
    // last font number.
    r.fontLineChars[54] = {0, 54};
    r.layoutZone = {};
    r.fontsCompleted = 0;
    r.secondPass = 0;
    r.reducedSelfTest = 0;
    r.output.Reset();
    return heldLabel;
}

// ---- zone record ----------------------------------------------------------------

PrintcoreEichzone::PrintcoreEichzone() : label(std::make_unique<CLabel>()) { FillDefaultFields(); }

PrintcoreEichzone::~PrintcoreEichzone() = default;

void PrintcoreEichzone::FillDefaultFields() {
    relevantFields.RemoveAll();
    for (unsigned long id : {1ul, 5ul, 7ul}) relevantFields.Set(id, id);
}

// layoutPath and onlyAcceptWithZone are kept, so layout loads go on rejecting files without a zone
// after a reset if that was set.
void PrintcoreEichzone::Reset() {
    label = std::make_unique<CLabel>();
    text = "";
    reversingOff = 0;
    zoneFound = 0;
    left = top = right = bottom = 0;
    FillDefaultFields();
}

void PrintcoreEichzone::DumpCompact(CQnString& out) const {
    out += zoneFound != 0 ? "Eichzone found in " : "Eichzone not found in ";
    out += layoutPath.GetFullPath();
}

// The rectangle is written even when no zone was found; top 10, left 20, right 300, bottom 80 end
// the text with ";t:10;l:20;r:300;b:80".
void PrintcoreEichzone::Dump(CQnString& out) const {
    DumpCompact(out);
    out += reversingOff != 0 ? " Properties: Reversing off" : " Properties: Reversing on";
    out += ";t:";
    out += eid::Decimal(top);
    out += ";l:";
    out += eid::Decimal(left);
    out += ";r:";
    out += eid::Decimal(right);
    out += ";b:";
    out += eid::Decimal(bottom);
}

// ---- globals ------------------------------------------------------------------------

PrintcoreGlobals& PrintcoreGlobalsGet() {
    // Never destroyed: labels and fonts it may still hold at process end
    // belong to a rendering library that may already be gone.
    static PrintcoreGlobals* globals = [] {
        auto* g = new PrintcoreGlobals;
        // The address stays valid because the globals are never moved or deleted.
        for (auto& instance : g->instances) instance.configCache.ttfFamilies = &g->ttfFamilies;
        return g;
    }();
    return *globals;
}

// This is a count, so after two successful starts one exit still leaves the engine started.
bool PrintcoreEngineStarted() { return PrintcoreGlobalsGet().startCount > 0; }
