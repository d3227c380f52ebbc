// The configuration cache of an instance: loaded from the store on demand,
// and the print-to-file path that clients may set.
#include <cerrno>
#include <string>

#include "platform/folders/beneath.h"
#include "platform/folders/folders.h"
#include "printcore/device/kovlineprn.h"
#include "printcore/device/prnio.h"
#include "printcore/engine/core/engine_config.h"
#include "printcore/engine/core/engine_guards.h"
#include "printcore/engine/core/engine_printer.h"
#include "printcore/engine/core/engine_trace.h"

namespace engine_config_cache_detail {

// Why a bitmap place below the dump folder is refused: 0 when it is not.
// The folder is opened beneath the dump folder (no "..", no link, no place
// outside; a missing one is not refused: it is made at the first print), and
// a file name, where the file exists, must be a regular file. This only answers
// early: a bitmap file is opened beneath the dump folder again when it is
// written, or beneath the folder as this check opened it (handed on in
// opened), so nothing changed in between can lead out of it.
int BitmapPlaceRefusal(const std::string& directory, const std::string& fileName, kov::BeneathFd* opened = nullptr) {
    const std::string dumps = kov::FolderGet(kov::Folder::Dumps);
    kov::BeneathFd folder(kov::OpenBeneath(dumps, PrnIoPathToLocal(directory.c_str()), kov::Beneath::Folder));
    if (!folder.ok()) return folder.error() == ENOENT ? 0 : folder.error();
    if (fileName.empty()) {
        if (opened != nullptr) *opened = std::move(folder);
        return 0;
    }
    const kov::BeneathFd file(kov::OpenBeneath(folder.get(), PrnIoPathToLocal(fileName.c_str()), kov::Beneath::Read));
    return file.ok() || file.error() == ENOENT || file.error() == EACCES ? 0 : file.error();
}

// The "bitmappath" of the driver section as the cache holds it. Empty,
// missing or unreadable means no folder: no bitmap files are written. The
// value replaces what an earlier load or a print-to-file path left, so an
// emptied value never leaves the old folder in use. A value that is no path
// (too long, invalid) is refused with a trace line and means no folder too.
// A value that leads out of the dump folder means no folder, and the value
// and why are kept (refused, refusal) for the prints that it fails.
CQnFilePath StoredBitmapFolder(CQnString& refused, int& refusal) {
    refused = CQnString();
    refusal = 0;
    CQnString value;
    const CQnString none;
    if (PrintcoreConfigStoreGet().GetString(PRINTCORE_SECTION_DRIVER, "bitmappath", value, &none) != 0 ||
        value.IsEmpty()) {
        return CQnFilePath();
    }
    const CQnFilePath folder(value, CQnFilePath::kKindAuto);
    if (folder.IsRefused()) {
        const char* reason = folder.IsTooLong() ? "bitmappath too long" : "bitmappath invalid";
        PrintcoreTrace(PRINTCORE_SEV_ERROR, CQnString(reason) + ", no bitmaps are written: " + value);
        return CQnFilePath();
    }
    const int place = BitmapPlaceRefusal(folder.GetDirectoryPart().GetText(), folder.GetFileName().GetText());
    if (place == 0) return folder;
    PrintcoreTrace(PRINTCORE_SEV_ERROR, CQnString("bitmappath not below the dump folder (") +
                                            kov::BeneathCause(place) + "), no bitmaps are written: " + value);
    refused = value;
    refusal = place;
    return CQnFilePath();
}

// Why a print-to-file path cannot be used by the next print: 0 when it can.
// Its folder must exist below the dump folder (no "..", no link) and its file
// name must be one plain name that a bitmap can be written under: missing,
// or an empty file or a bitmap (a new file is tried beside it and removed,
// as the print's own replacement will make one). A file of another kind, a
// link, a FIFO or a folder under the name, or a folder that cannot be written
// to, is refused here rather than by every later print.
int PrintToFileRefusal(const std::string& directory, const std::string& fileName) {
    const std::string name = PrnIoPathToLocal(fileName.c_str());
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos)
        return EXDEV;
    const kov::BeneathFd folder(
        kov::OpenBeneath(kov::FolderGet(kov::Folder::Dumps), PrnIoPathToLocal(directory.c_str()), kov::Beneath::Folder));
    if (!folder.ok()) return folder.error();
    if (name.empty()) return 0;
    kov::BeneathOptions options;
    options.signature = "BM";
    return kov::BeneathReplace(folder.get(), name, options).error();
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
    cache.bitmapPath = eccd::StoredBitmapFolder(cache.refusedBitmapPath, cache.bitmapPathRefusal);
    std::int16_t shift = 0;
    result = PrintcoreGetImageShiftX(h, shift, text, 0, true);
    if (result != OPOS_SUCCESS) return result;
    cache.imageShiftX = shift;
    std::uint32_t bound = PRINTCORE_DEFAULT_MAX_BITMAP_BYTES;
    const std::uint32_t defaultBound = PRINTCORE_DEFAULT_MAX_BITMAP_BYTES;
    PrintcoreConfigStoreGet().GetUInt32(PRINTCORE_SECTION_DRIVER, "maxbitmapbytes", bound, &defaultBound);
    cache.maxBitmapBytes = bound;
    cache.loaded = true;
    // The device writes bands into this folder as soon as its band memory
    // fills, which in a long first call comes before the call's flush.
    KovLinePrnBmpPathSet(cache.bitmapPath.GetDirectory().GetText());
    return OPOS_SUCCESS;
}

CQnString PrintcoreConfigCache::NextFileName() {
    const CQnString name = bitmapPath.GetFileName();
    if (name.IsEmpty()) return name;
    ++fileParts;
    if (fileParts == 1) return name;
    const std::string text(name.GetText());
    const std::size_t dot = text.rfind('.');
    const std::size_t stem = dot == std::string::npos || dot == 0 ? text.size() : dot;
    const std::string numbered = text.substr(0, stem) + "_" + std::to_string(fileParts) + text.substr(stem);
    return CQnString(numbered.c_str());
}

int PrintcoreConfigCache::FolderRefusal(CQnString& folder, kov::BeneathFd* opened) const {
    if (bitmapPathRefusal != 0) {
        folder = refusedBitmapPath;
        return bitmapPathRefusal;
    }
    folder = bitmapPath.GetDirectory();
    if (folder.IsEmpty()) return 0;
    const CQnString checked = bitmapPath.GetDirectoryPart();
    // The folder opened is handed on only when it is the one the files name (no drive before it).
    return eccd::BitmapPlaceRefusal(checked.GetText(), "", checked == folder ? opened : nullptr);
}

int PrintcoreConfigCache::PartRefusal(const CQnString& fileName) const {
    return eccd::PrintToFileRefusal(bitmapPath.GetDirectoryPart().GetText(), fileName.GetText());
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
    const int refused = eccd::PrintToFileRefusal(directory, parsed.GetFileName().GetText());
    if (refused == EXDEV || refused == ELOOP) {
        PrintcoreReportError(fn, CQnString("print-to-file path outside the dump folder: ") + path, text);
        return OPOS_E_ILLEGAL;
    }
    if (refused != 0) {
        PrintcoreReportError(fn, CQnString("print-to-file path not usable (") + kov::BeneathCause(refused) + "): " + path,
                             text);
        return OPOS_E_ILLEGAL;
    }
    cache.bitmapPath = parsed;
    // The print-to-file path takes the place of a refused "bitmappath".
    cache.refusedBitmapPath = CQnString();
    cache.bitmapPathRefusal = 0;
    cache.CallBegin();
    return OPOS_SUCCESS;
}
