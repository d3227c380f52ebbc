// The configuration cache of an instance: loaded from the store on demand,
// and the print-to-file path that clients may set.
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/folders/folders.h"
#include "printcore/engine/core/engine_config.h"
#include "printcore/engine/core/engine_guards.h"
#include "printcore/engine/core/engine_printer.h"
#include "printcore/engine/core/engine_trace.h"

namespace engine_config_cache_detail {

// True when path lies inside folder once both are resolved (the file itself
// need not exist yet; its folder must).
bool InsideFolder(const std::string& path, const std::string& folder) {
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::canonical(folder, ec);
    if (ec) return false;
    const std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
    if (ec) return false;
    auto r = root.begin();
    auto t = target.begin();
    for (; r != root.end(); ++r, ++t) {
        if (t == target.end() || *r != *t) return false;
    }
    return true;
}

}  // namespace engine_config_cache_detail

namespace eccd = engine_config_cache_detail;

std::int32_t PrintcoreConfigCache::Load(std::uint32_t* h, CQnString& text) {
    static const char* const fn = "PrintcoreConfigCache::Load";
    const std::int32_t opened = PrintcoreCheckOpened(h, fn, text);
    if (opened != OPOS_SUCCESS) return opened;
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    PrintcoreConfigCache& cache = r.configCache;
    std::uint32_t paperType = 0;
    std::int32_t result = PrintcoreGetPaperType(h, paperType, text, 0, true);
    if (result != OPOS_SUCCESS) return result;
    cache.paperType = paperType;
    std::uint16_t width = 0;
    std::uint8_t alignment = 0;
    result = PrintcoreGetPaperWidth(h, width, alignment, paperType, text, 0, true);
    if (result != OPOS_SUCCESS) return result;
    cache.paperWidth = width;
    std::uint8_t mode = 1;
    const std::uint8_t defaultMode = 1;
    if (PrintcoreConfigGetValue(r.deviceName, PrintcoreKeyName(PrintcoreKey::PrinterMode, 0), mode, &defaultMode) !=
        0) {
        PrintcoreReportPrinterError(fn, "error get config (printer_mode)", text);
        return OPOS_E_FAILURE;
    }
    cache.printerMode = mode;
    CQnString bitmapPath;
    const CQnString none;
    if (PrintcoreConfigStoreGet().GetString(PRINTCORE_SECTION_DRIVER, "bitmappath", bitmapPath, &none) == 0 &&
        !bitmapPath.IsEmpty()) {
        cache.bitmapPath = CQnFilePath(bitmapPath, CQnFilePath::kKindAuto);
    }
    std::int16_t shift = 0;
    result = PrintcoreGetImageShiftX(h, shift, text, 0, true);
    if (result != OPOS_SUCCESS) return result;
    cache.imageShiftX = shift;
    cache.loaded = true;
    return OPOS_SUCCESS;
}

std::int32_t PrintcoreConfigCache::SetPrintToFilePath(std::uint32_t* h, const CQnString& path, CQnString& text) {
    static const char* const fn = "PrintcoreConfigCache::SetPrintToFilePath";
    const std::int32_t opened = PrintcoreCheckOpened(h, fn, text);
    if (opened != OPOS_SUCCESS) return opened;
    PrintcoreConfigCache& cache = PrintcoreInstanceAt(*h).configCache;
    if (!cache.loaded) Load(h, text);
    const CQnFilePath parsed(path, CQnFilePath::kKindAuto);
    const std::string directory(parsed.GetDirectoryPart().GetText());
    if (directory.empty() || directory[0] != '/') {
        PrintcoreReportError(fn, "relative specified, only absolute paths to files are allowed!", text);
        return OPOS_E_ILLEGAL;
    }
    const std::string dumps = kov::FolderGet(kov::Folder::Dumps);
    if (!eccd::InsideFolder(directory + parsed.GetFileName().GetText(), dumps)) {
        PrintcoreReportError(fn, CQnString("print-to-file path outside the dump folder ") + dumps.c_str() + ": " + path,
                             text);
        return OPOS_E_ILLEGAL;
    }
    cache.bitmapPath = parsed;
    return OPOS_SUCCESS;
}
