#include "printcore/engine/core/engine_label_print.h"

#include <sys/stat.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kel/font/font.h"
#include "printcore/device/kovlineprn.h"
#include "printcore/engine/core/engine_guards.h"
#include "printcore/engine/core/engine_hooks.h"
#include "printcore/engine/core/engine_instance.h"
#include "printcore/engine/core/engine_label_store.h"
#include "printcore/engine/core/engine_request_output.h"
#include "printcore/engine/core/engine_printer.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/label/label.h"
#include "printcore/engine/label/label_bridge.h"
#include "printcore/engine/printcore_exports.h"
#include "quarn/qn_thread.h"

namespace engine_label_print_detail {

constexpr const char* kLoad = "PrintcoreLoadLayout";
constexpr std::int32_t kZoneFieldId = 239;
constexpr KelErr kRenderNothingToDo = 251;

// Holds the render lock for one scope.
class RenderLockGuard {
public:
    explicit RenderLockGuard(CQnMutex* lock) : lock_(lock) { lock_->Lock(); }
    ~RenderLockGuard() { lock_->Unlock(); }
    RenderLockGuard(const RenderLockGuard&) = delete;
    RenderLockGuard& operator=(const RenderLockGuard&) = delete;

private:
    CQnMutex* lock_;
};

KelErr RenderPass(CLabel& label, PrintcoreInstance& r, bool first) {
    // The bands go to the instance's request output, which the render is handed.
    const std::uintptr_t value = r.output.CallbackValue();
    return first ? label.Render(value, PrintcoreWriteToPrinterBuffer)
                 : label.RenderAll(value, PrintcoreWriteToPrinterBuffer);
}

// The bands of a dry run, kept (up to a bound) so that an output pass that
// would draw the same label again hands them out instead of drawing it again.
struct KeptBands {
    struct Band {
        std::vector<std::uint8_t> rows;  // the band's rows (none when its rowPtr was null)
        bool hasRows;
        TYlayBand band;
    };
    PrintcoreRequestOutput* output = nullptr;
    std::vector<Band> bands;
    std::size_t rows = 0;
    bool complete = true;  // false once the bound was passed: the output pass draws again
};

// What a dry run keeps at most: the rows one render device holds (a label
// drawn on one, or a receipt of a few metres), so that no label is drawn
// twice because it is long.
constexpr std::size_t kKeptBandRows = PRINTCORE_DEVICE_ROWS;

// The band callback of a dry run that keeps its bands: each goes to the
// request output first (which drops it in a dry run, and notes that output
// was written), then it is kept.
KelErr KeepBand(TYlayHdr*, std::uintptr_t value, const TYlayBand* band) {
    auto* kept = reinterpret_cast<KeptBands*>(value);
    const KelErr err = kept->output->Band(band);
    if (err != 0 || !kept->complete) return err;
    std::size_t size = 0, rows = 0;
    if (band != nullptr && band->rowPtr != nullptr && band->rowBytes > 0 && band->rect.bottom > band->rect.top) {
        rows = static_cast<std::size_t>(band->rect.bottom - band->rect.top);
        size = rows * static_cast<std::size_t>(band->rowBytes);
    }
    if (band == nullptr || kept->rows + rows > kKeptBandRows) {
        kept->complete = false;
        kept->bands = {};
        return 0;
    }
    kept->rows += rows;
    KeptBands::Band& copy = kept->bands.emplace_back();
    copy.hasRows = band->rowPtr != nullptr;
    copy.band = *band;
    copy.rows.assign(band->rowPtr, band->rowPtr + size);
    return 0;
}

// Hands the kept bands to the request output as an output pass would, up to
// the first it refuses (whose answer the pass would have given).
KelErr HandOutKept(KeptBands& kept, PrintcoreRequestOutput& output) {
    for (KeptBands::Band& b : kept.bands) {
        TYlayBand band = b.band;
        band.rowPtr = b.hasRows ? b.rows.data() : nullptr;
        if (const KelErr err = output.Band(&band); err != 0) return err;
    }
    return 0;
}

// The passes of one render: the dry run (bands dropped; the font library
// notes missing characters), then always an output pass, and a last-chance
// pass when the font check asks for one. Output passes carry the
// second-pass flag, so that they note nothing more.
//
// The output pass draws what the dry run drew when no font changed between
// them (the font table's generation is the same, and no glyph was put
// into the glyph cache after the dry run) and RenderAll marks no
// field the dry run left out: then the dry run's bands, kept, are handed out
// instead of drawing the label a second time.
KelErr RenderPasses(std::uint32_t* h, CLabel& label, PrintcoreInstance& r) {
    r.dryRunPass = 1;
    r.forceOutput = 0;
    const std::uint32_t fontsBefore = FontTableGenerationGet();
    KeptBands kept;
    kept.output = &r.output;
    kept.complete = label.EnabledFieldsMarked();
    const KelErr dryRun = kept.complete ? label.Render(reinterpret_cast<std::uintptr_t>(&kept), KeepBand)
                                        : RenderPass(label, r, true);
    // Glyphs put into the glyph cache during the dry run are in its bands;
    // one put there afterwards (a face given to a font for its missing
    // characters) would draw otherwise in the output pass.
    const std::uint32_t glyphsAfterDryRun = FontGlyphCacheGenerationGet();
    std::int32_t flag = 1;
    const std::int32_t check = PrintcoreFontCoverageCheck(h, &flag);
    if (check == 0) {
        r.forceOutput = flag == 0 ? 1 : 0;
    } else {
        // Without an answer the fonts are taken as they are; the label still prints.
        PrintcoreTrace(PRINTCORE_SEV_ERROR,
                       CQnString("font coverage check failed with ") + PrintcoreSignedText(check) + ", output forced");
        r.forceOutput = 1;
    }
    r.dryRunPass = 0;
    r.secondPass = 1;
    const bool reuse = dryRun == 0 && check == 0 && kept.complete && !kept.bands.empty() &&
                       FontTableGenerationGet() == fontsBefore && FontGlyphCacheGenerationGet() == glyphsAfterDryRun;
    KelErr result = reuse ? HandOutKept(kept, r.output) : RenderPass(label, r, false);
    if (check == 0 && r.dryRunPass == 1 && PrintcoreFontCoverageCheck(h, &flag) == 0) {
        r.dryRunPass = 0;
        r.forceOutput = 1;
        result = RenderPass(label, r, false);
    }
    r.secondPass = 0;
    return result;
}

}  // namespace engine_label_print_detail

namespace elpd = engine_label_print_detail;

PrintcoreLayoutPathState PrintcoreResolveLayoutPath(const CQnFilePath& file, std::string& resolved) {
    if (!file.HasFileName()) {
        return file.IsRelativeDirectory() ? PrintcoreLayoutPathState::Relative : PrintcoreLayoutPathState::NotAFile;
    }
    const std::string directory(file.GetDirectoryPart().GetText());
    if (directory.empty() || directory[0] != '/') return PrintcoreLayoutPathState::Relative;
    const std::string path = directory + file.GetFileName().GetText();
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr) return PrintcoreLayoutPathState::Missing;
    struct stat info {};
    if (stat(real, &info) != 0) return PrintcoreLayoutPathState::Missing;
    if (!S_ISREG(info.st_mode)) return PrintcoreLayoutPathState::NotAFile;
    resolved = real;
    return PrintcoreLayoutPathState::Ok;
}

std::int32_t PrintcoreLoadLayout(CQnFilePath& file, std::uint32_t* h, CQnString& text) {
    const std::int32_t claimed = PrintcoreCheckClaimed(h, elpd::kLoad, text, false);
    if (claimed != OPOS_SUCCESS) return claimed;
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    // A refused path text is empty too, but must not delete the layout.
    if (file.IsRefused()) {
        PrintcoreReportError(elpd::kLoad, file.IsTooLong() ? "Layoutfile path too long" : "Layoutfile path invalid",
                             text);
        return OPOS_E_ILLEGAL;
    }
    const CQnString full = file.GetFullPath();
    const std::string_view fullText(full.GetText());
    if (fullText.empty() || fullText == "./" || fullText == ".\\") {
        r.currentLabel.reset();
        r.layoutFile = CQnFilePath();
        PrintcoreTrace(PRINTCORE_SEV_INFO, "PrintcoreLoadLayout deleted layout");
        return OPOS_SUCCESS;
    }
    std::string resolved;
    const PrintcoreLayoutPathState check = PrintcoreResolveLayoutPath(file, resolved);
    if (check == PrintcoreLayoutPathState::Relative || check == PrintcoreLayoutPathState::NotAFile) {
        r.layoutFile = CQnFilePath();
        const char* message = check == PrintcoreLayoutPathState::Relative ? "Layoutfile has not an absolute path:"
                                                                          : "Layoutfile is not a file:";
        PrintcoreReportError(elpd::kLoad, CQnString(message) + full, text);
        return OPOS_E_ILLEGAL;
    }
    r.layoutFile = file;
    if (check == PrintcoreLayoutPathState::Missing) {
        PrintcoreReportError(elpd::kLoad, CQnString("Layoutfile not found:") + full, text);
        return OPOS_E_NOEXIST;
    }

    r.currentLabel = std::make_unique<CLabel>();
    r.layoutReloadPending = 0;
    if (!r.configCache.loaded) {
        CQnString ignored;
        PrintcoreConfigCache::Load(h, ignored);
    }
    if (!PrintcoreReadLayoutFile(*r.currentLabel, CQnString(resolved.c_str()))) {
        r.currentLabel.reset();
        r.layoutReloadPending = 0;
        PrintcoreReportError(elpd::kLoad, CQnString("error loading layout file") + full, text);
        return OPOS_E_FAILURE;
    }
    // A layout larger than a label can address would print cut short.
    if (CQnString tooLarge; !r.currentLabel->DotsFit(&tooLarge)) {
        r.currentLabel.reset();
        PrintcoreReportError(elpd::kLoad, tooLarge + ": " + full, text);
        return OPOS_E_ILLEGAL;
    }
    std::uint8_t mode = 0;
    const std::int32_t modeResult = PrintcoreGetPrinterMode(h, mode, text);
    if (modeResult != OPOS_SUCCESS) return modeResult;

    CLabel& label = *r.currentLabel;
    std::int32_t gap = 0, height = 0, offset = 0;
    label.GetDistanceDots(&gap);
    label.GetHeightDots(&height);
    label.GetFormFeedDots(&offset);
    PrintcoreSetLabelsGap(h, static_cast<std::uint16_t>(gap), text);
    PrintcoreSetLabelLength(h, static_cast<std::uint16_t>(height), text);
    std::int32_t result = PrintcoreSetLabelOffset(h, static_cast<std::uint16_t>(offset), text);

    std::int16_t shift = 0;
    CQnString scratch;
    PrintcoreGetImageShiftX(h, shift, scratch);
    std::int32_t widthDots = 0;
    label.GetWidthDots(&widthDots);
    std::int32_t widthUm = 0, shiftUm = 0;
    if (PrintcoreDotsToUm(h, widthDots + shift, widthUm, scratch) == OPOS_SUCCESS &&
        PrintcoreDotsToUm(h, shift, shiftUm, scratch) == OPOS_SUCCESS) {
        label.SetSizeUm(nullptr, &widthUm);
        label.SetPlacement(true, nullptr, &shiftUm, nullptr, nullptr, nullptr);
    }
    if (mode == PRINTCORE_MODE_LABEL) {
        label.ApplyHeadOffset(true);
        r.layoutReloadPending = 1;
    }

    // The zone of this layout stays with the instance; the check record of
    // the zone checks is written only by their own load.
    r.layoutZone = {};
    std::int32_t zl = 0, zt = 0, zr = 0, zb = 0;
    if (label.GetFieldRect(&zl, &zt, &zr, &zb, elpd::kZoneFieldId) == 0) {
        r.layoutZone = {1, zl, zt, zr, zb};
        PrintcoreTrace(PRINTCORE_SEV_INFO, CQnString("Eichzone found in ") + full);
    } else if (PrintcoreGlobalsGet().zone.onlyAcceptWithZone != 0) {
        PrintcoreReportError(elpd::kLoad,
                             CQnString("layout file rejected, because OnlyAcceptLayoutsWith calibzone is set:") +
                                 r.layoutFile.GetFullPath(),
                             text);
        r.currentLabel = std::make_unique<CLabel>();
        return OPOS_E_ILLEGAL;
    }
    return result;
}

std::int32_t PrintcoreRender(std::uint32_t* h, CLabel* label, bool quiet, const CQnString& message) {
    PrintcoreGlobals& g = PrintcoreGlobalsGet();
    PrintcoreTrace(PRINTCORE_SEV_INFO, "Entering.. PrintcoreRender");
    if (!PrintcoreEngineStarted() || g.renderLock == nullptr) {
        PrintcoreTrace(PRINTCORE_SEV_ERROR, "engine not initialised");
        return OPOS_E_FAILURE;
    }
    if (h == nullptr || *h >= PRINTCORE_INSTANCE_COUNT || label == nullptr) {
        PrintcoreTrace(PRINTCORE_SEV_ERROR, "PrintcoreRender without instance or label");
        return OPOS_E_FAILURE;
    }
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    std::int32_t result = OPOS_SUCCESS;
    {
        elpd::RenderLockGuard lock(g.renderLock);
        try {
            PrintcoreRenderPrinterSet(r.renderSlot, r.printerHandle);
            g.renderingInstance = *h;
            result = elpd::RenderPasses(h, *label, r);
            if (result == elpd::kRenderNothingToDo) {
                result = OPOS_SUCCESS;
                if (!quiet) PrintcoreTrace(PRINTCORE_SEV_ERROR, message);
            }
        } catch (...) {
            PrintcoreTrace(PRINTCORE_SEV_EXCEPTION, "Exception in PrintcoreRender");
            result = OPOS_E_FAILURE;
        }
        g.renderingInstance = 0;
    }
    if (result == OPOS_SUCCESS) r.outputWritten = 1;
    PrintcoreTrace(PRINTCORE_SEV_INFO, "Leaving.. PrintcoreRender");
    return result;
}

std::int32_t PrintcorePrintLabel(std::uint32_t* h, CQnString& text) {
    static const char* const fn = "PrintcorePrintLabel";
    const std::int32_t claimed = PrintcoreCheckClaimed(h, fn, text, false);
    if (claimed != OPOS_SUCCESS) return claimed;
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    if (r.labelOpen == 0) {
        PrintcoreReportError(fn, "layout not available", text);
        return OPOS_E_NOEXIST;
    }
    std::uint8_t mode = 0;
    const std::int32_t modeResult = PrintcoreGetPrinterMode(h, mode, text);
    if (modeResult != OPOS_SUCCESS) {
        PrintcoreReportError(fn, CQnString("PrintcoreGetPrinterMode failed err=") + PrintcoreSignedText(modeResult),
                             text);
        return modeResult;
    }
    if (r.transactionActive != 0 && mode == PRINTCORE_MODE_TICKET) return OPOS_SUCCESS;
    CQnString part;
    if (mode == PRINTCORE_MODE_TICKET) {
        if (r.output.FlushPart(PrintcoreFlushKind::Ticket, &part) < 0) {
            PrintcoreReportError(fn, r.output.FlushFailureText(PrintcoreFlushKind::Ticket, part), text);
            return OPOS_E_FAILURE;
        }
    } else if (r.output.FlushPart(PrintcoreFlushKind::Label, &part) <= 0) {
        PrintcoreReportError(fn, r.output.FlushFailureText(PrintcoreFlushKind::Label, part), text);
        return OPOS_E_FAILURE;
    }
    r.pollNeeded = 1;
    std::int32_t result = OPOS_SUCCESS;
    DoRectEmptyAndCoverOpen(h, result, text);
    return result;
}

void DoRectEmptyAndCoverOpen(std::uint32_t* h, std::int32_t& result, CQnString& text) {
    static const char* const fn = "DoRectEmptyAndCoverOpen";
    if (result != OPOS_SUCCESS) return;
    bool paperEmpty = false, noLabel = false, coverOpen = false;
    result = PrintcoreGetRecEmptyAndCoverOpen(h, paperEmpty, text, noLabel, coverOpen);
    if (result != OPOS_SUCCESS) {
        PrintcoreReportError(fn, CQnString("PrintcoreGetRecEmpty failed err=") + PrintcoreSignedText(result), text);
        return;
    }
    if (coverOpen) {
        result = PRINTCORE_EXT_COVER_OPEN;
        PrintcoreReportError(fn, "Cover open!", text);
    } else if (paperEmpty) {
        result = PRINTCORE_EXT_PAPER_EMPTY;
        PrintcoreReportError(fn, "out of paper error", text);
    } else if (noLabel) {
        result = PRINTCORE_EXT_NO_LABEL;
        PrintcoreReportError(fn, "paper ok, but no label found!", text);
    }
}

std::int32_t PrintcorePrinterState(std::int32_t result, std::int32_t extended) {
    const std::int32_t code = result == OPOS_E_EXTENDED ? extended : result;
    const bool state =
        code == PRINTCORE_EXT_COVER_OPEN || code == PRINTCORE_EXT_PAPER_EMPTY || code == PRINTCORE_EXT_NO_LABEL;
    return state ? code : 0;
}

std::uint32_t PrintcoreRowBytes(const PrintcoreInstance& r) {
    const std::uint32_t dots = r.configCache.maxDotsPerLine != 0 ? r.configCache.maxDotsPerLine : 576;
    return (dots + 7) / 8;
}
