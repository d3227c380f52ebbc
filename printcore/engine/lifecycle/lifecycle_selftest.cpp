// The engine's self test by file comparison: the files a test printed or
// rendered beforehand are compared with reference files of the same names
// in the subfolder "ref". The test folder comes from a peer (DirectIO 36,
// printgate's test command), so it is resolved and accepted only inside the
// dump folder; a folder elsewhere reads as missing.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/folders/folders.h"
#include "printcore/engine/core/engine_instance.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/lifecycle/lifecycle_internal.h"
#include "printcore/engine/printcore_exports.h"
#include "quarn/qn_filepath.h"

namespace lifecycle_selftest_detail {

namespace fs = std::filesystem;

const char kTest2[] = "PrintcoreTest2";
constexpr std::int64_t kFailurePauseMs = 1000;
// Files longer than this are compared without the bytes kMaskFirst..kMaskLast.
constexpr std::uint64_t kMaskFromSize = 66;
constexpr std::uint64_t kMaskFirst = 62;
constexpr std::uint64_t kMaskLast = 65;
constexpr std::size_t kChunk = 64 * 1024;

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The resolved path, when it exists and lies inside the resolved dump folder.
bool ResolveInside(const fs::path& path, const fs::path& dumps, fs::path& resolved) {
    std::error_code ec;
    resolved = fs::canonical(path, ec);
    if (ec) return false;
    auto d = dumps.begin();
    auto r = resolved.begin();
    for (; d != dumps.end(); ++d, ++r) {
        if (r == resolved.end() || *d != *r) return false;
    }
    return true;
}

bool IsFolder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool IsFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Opens a regular file inside the dump folder for reading, with its size.
File OpenInside(const fs::path& path, const fs::path& dumps, std::uint64_t& size) {
    fs::path resolved;
    if (!ResolveInside(path, dumps, resolved) || !IsFile(resolved)) return nullptr;
    std::error_code ec;
    size = fs::file_size(resolved, ec);
    if (ec) return nullptr;
    return File(std::fopen(resolved.c_str(), "rb"));
}

void Report(std::uint32_t severity, const char* message, CQnString& text) {
    PrintcoreTraceError(severity, kTest2, message, PRINTCORE_SRC_MAIN, __LINE__, text);
}

// 0, 103 or 106 for one pair; 103 reports which file failed to open.
std::int32_t ComparePair(const fs::path& test, const fs::path& ref, const fs::path& dumps, CQnString& text) {
    std::uint64_t testSize = 0, refSize = 0;
    File testFile = OpenInside(test, dumps, testSize);
    if (!testFile) {
        Report(PRINTCORE_SEV_ERROR, "ERROR: cannot open testfile", text);
        return OPOS_E_NOTCLAIMED;
    }
    File refFile = OpenInside(ref, dumps, refSize);
    if (!refFile) {
        Report(PRINTCORE_SEV_ERROR, "ERROR: cannot open reffile", text);
        return OPOS_E_NOTCLAIMED;
    }
    return PrintcoreCompareFiles(testFile.get(), testSize, refFile.get(), refSize);
}

std::int32_t CompareSingle(const fs::path& folder, const fs::path& refFolder, const std::string& name,
                           const fs::path& dumps, CQnString& text) {
    fs::path resolved;
    if (!ResolveInside(folder / name, dumps, resolved) || !IsFile(resolved)) {
        Report(PRINTCORE_SEV_ERROR, "ERROR: testfile does not exist", text);
        return OPOS_E_NOEXIST;
    }
    if (!ResolveInside(refFolder / name, dumps, resolved) || !IsFile(resolved)) {
        Report(PRINTCORE_SEV_ERROR, "ERROR: reffile does not exist", text);
        return OPOS_E_NOEXIST;
    }
    return ComparePair(folder / name, refFolder / name, dumps, text);
}

std::int32_t CompareFolder(const fs::path& folder, const fs::path& refFolder, const fs::path& dumps,
                           CQnString& text) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(refFolder, ec), end; !ec && it != end; it.increment(ec)) {
        if (IsFile(it->path())) names.push_back(it->path().filename().string());
    }
    if (ec) {
        Report(PRINTCORE_SEV_ERROR, "ERROR: cannot list subdir /ref", text);
        return OPOS_E_NOEXIST;
    }
    std::sort(names.begin(), names.end());
    bool anyFailed = false;
    for (const std::string& name : names) {
        const std::int32_t compared = ComparePair(folder / name, refFolder / name, dumps, text);
        if (compared == OPOS_E_NOTCLAIMED) return compared;
        const bool same = compared == OPOS_SUCCESS;
        anyFailed = anyFailed || !same;
        const std::string message = "comparison of " + name + (same ? " succeeded." : " failed!");
        Report(PRINTCORE_SEV_INFO, message.c_str(), text);
    }
    return anyFailed ? OPOS_E_FAILURE : OPOS_SUCCESS;
}

std::int32_t RunSelfTest(const CQnString& testPath, CQnString& text) {
    fs::path dumps;
    {
        std::error_code ec;
        dumps = fs::canonical(kov::FolderGet(kov::Folder::Dumps), ec);
        if (ec) dumps.clear();
    }
    const CQnFilePath path(testPath, CQnFilePath::kKindAuto);
    fs::path folder;
    if (dumps.empty() || path.GetDirectoryPart().IsEmpty() ||
        !ResolveInside(path.GetDirectoryPart().GetText(), dumps, folder) || !IsFolder(folder)) {
        Report(PRINTCORE_SEV_ERROR, "ERROR: testpath does not exist", text);
        return OPOS_E_NOEXIST;
    }
    fs::path refFolder;
    if (!ResolveInside(folder / "ref", dumps, refFolder) || !IsFolder(refFolder)) {
        Report(PRINTCORE_SEV_ERROR, "ERROR: subdir /ref does not exist", text);
        return OPOS_E_NOEXIST;
    }
    if (path.HasFileName()) return CompareSingle(folder, refFolder, path.GetFileName().GetText(), dumps, text);
    return CompareFolder(folder, refFolder, dumps, text);
}

// Reads up to size bytes (fewer only at a failure).
bool ReadChunk(std::FILE* file, std::uint8_t* into, std::size_t size) {
    return std::fread(into, 1, size, file) == size;
}

}  // namespace lifecycle_selftest_detail

namespace lstd = lifecycle_selftest_detail;

std::int32_t PrintcoreCompareFiles(std::FILE* first, std::uint64_t firstSize, std::FILE* second,
                                   std::uint64_t secondSize) {
    if (first == nullptr || second == nullptr || firstSize != secondSize) return OPOS_E_ILLEGAL;
    const bool masked = firstSize > lstd::kMaskFromSize;
    std::vector<std::uint8_t> a(lstd::kChunk), b(lstd::kChunk);
    for (std::uint64_t at = 0; at < firstSize;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(lstd::kChunk, firstSize - at));
        if (!lstd::ReadChunk(first, a.data(), n) || !lstd::ReadChunk(second, b.data(), n)) return OPOS_E_ILLEGAL;
        if (masked && at <= lstd::kMaskLast) {
            for (std::uint64_t i = lstd::kMaskFirst; i <= lstd::kMaskLast; ++i) {
                if (i >= at && i < at + n) a[i - at] = b[i - at] = 0xCC;
            }
        }
        if (std::memcmp(a.data(), b.data(), n) != 0) return OPOS_E_ILLEGAL;
        at += n;
    }
    return OPOS_SUCCESS;
}

int32_t PrintcoreTest2(uint32_t*, const CQnString& testPath, CQnString& errorText) {
    std::int32_t result = OPOS_E_ILLEGAL;
    try {
        result = lstd::RunSelfTest(testPath, errorText);
    } catch (...) {
        result = OPOS_E_ILLEGAL;
    }
    if (result != OPOS_SUCCESS) kov::ClockSleepMs(lstd::kFailurePauseMs);
    return result;
}
