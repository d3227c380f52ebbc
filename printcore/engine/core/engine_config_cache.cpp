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

// True when resolved is folder itself or lies below it.
bool Within(const std::filesystem::path& resolved, const std::filesystem::path& folder) {
    auto f = folder.begin();
    auto r = resolved.begin();
    for (; f != folder.end(); ++f, ++r) {
        if (r == resolved.end() || *f != *r) return false;
    }
    return true;
}

// True when directory + fileName names a place inside folder: the directory
// must exist and resolve inside the resolved folder; a ".." anywhere counts
// as outside, and so does a file name that is a link (the bitmap files are
// never written through one). The file itself need not exist yet.
bool InsideFolder(const std::string& directory, const std::string& fileName, const std::string& folder) {
    const std::filesystem::path given(directory + fileName);
    for (const auto& part : given) {
        if (part == "..") return false;
    }
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::canonical(folder, ec);
    if (ec) return false;
    const std::filesystem::path parent = std::filesystem::canonical(directory, ec);
    if (ec || !std::filesystem::is_directory(parent, ec) || !Within(parent, root)) return false;
    if (fileName.empty()) return true;
    return !std::filesystem::is_symlink(std::filesystem::symlink_status(parent / fileName, ec));
}

// The "bitmappath" of the driver section as the cache holds it. Empty,
// missing or unreadable means no folder: no bitmap files are written. The
// value replaces what an earlier load or a print-to-file path left, so an
// emptied value never leaves the old folder in use. A value that is no path
// (too long, invalid) is refused with a trace line and means no folder too.
CQnFilePath StoredBitmapFolder() {
    CQnString value;
    const CQnString none;
    if (PrintcoreConfigStoreGet().GetString(PRINTCORE_SECTION_DRIVER, "bitmappath", value, &none) != 0 ||
        value.IsEmpty()) {
        return CQnFilePath();
    }
    const CQnFilePath folder(value, CQnFilePath::kKindAuto);
    if (!folder.IsRefused()) return folder;
    const char* reason = folder.IsTooLong() ? "bitmappath too long" : "bitmappath invalid";
    PrintcoreTrace(PRINTCORE_SEV_ERROR, CQnString(reason) + ", no bitmaps are written: " + value);
    return CQnFilePath();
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
    cache.bitmapPath = eccd::StoredBitmapFolder();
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
    if (parsed.IsRefused()) {
        PrintcoreReportError(fn, parsed.IsTooLong() ? "print-to-file path too long" : "print-to-file path invalid",
                             text);
        return OPOS_E_ILLEGAL;
    }
    const std::string directory(parsed.GetDirectoryPart().GetText());
    if (directory.empty() || directory[0] != '/') {
        PrintcoreReportError(fn, "relative specified, only absolute paths to files are allowed!", text);
        return OPOS_E_ILLEGAL;
    }
    const std::string dumps = kov::FolderGet(kov::Folder::Dumps);
    if (!eccd::InsideFolder(directory, parsed.GetFileName().GetText(), dumps)) {
        PrintcoreReportError(fn, CQnString("print-to-file path outside the dump folder: ") + path,
                             text);
        return OPOS_E_ILLEGAL;
    }
    cache.bitmapPath = parsed;
    return OPOS_SUCCESS;
}
