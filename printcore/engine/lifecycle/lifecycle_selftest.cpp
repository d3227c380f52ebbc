// The engine's self test by file comparison: the files a test printed or
// rendered beforehand are compared with reference files of the same names
// in the subfolder "ref". The test folder comes from a peer (DirectIO 36,
// printgate's test command), so the folder, its "ref" subfolder and every
// file are opened beneath the dump folder (platform/folders): a folder
// elsewhere, a link or a ".." part reads as missing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/folders/beneath.h"
#include "platform/folders/folders.h"
#include "printcore/engine/core/engine_instance.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/lifecycle/lifecycle_internal.h"
#include "printcore/engine/printcore_exports.h"
#include "quarn/qn_filepath.h"

namespace lifecycle_selftest_detail {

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

// A regular file below the folder open at folderFd, opened for reading with
// its size; error gets the refusal's errno.
File OpenBelow(int folderFd, const std::string& name, std::uint64_t& size, int& error) {
    kov::BeneathFd fd(kov::OpenBeneath(folderFd, name, kov::Beneath::Read));
    error = fd.error();
    if (!fd.ok()) return nullptr;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        error = errno;
        return nullptr;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    File file(::fdopen(fd.get(), "rb"));
    if (file) fd.release();
    return file;
}

// Not there as a regular file beneath the folder (rather than there but unreadable).
bool Missing(int error) { return error != 0 && error != EACCES && error != EMFILE && error != ENFILE; }

void Report(std::uint32_t severity, const char* message, CQnString& text) {
    PrintcoreTraceError(severity, kTest2, message, PRINTCORE_SRC_MAIN, __LINE__, text);
}

// 0, 103 or 106 for one pair; 103 reports which file failed to open.
std::int32_t ComparePair(int folder, int refFolder, const std::string& name, CQnString& text) {
    std::uint64_t testSize = 0, refSize = 0;
    int error = 0;
    File testFile = OpenBelow(folder, name, testSize, error);
    if (!testFile) {
        Report(PRINTCORE_SEV_ERROR, "ERROR: cannot open testfile", text);
        return OPOS_E_NOTCLAIMED;
    }
    File refFile = OpenBelow(refFolder, name, refSize, error);
    if (!refFile) {
        Report(PRINTCORE_SEV_ERROR, "ERROR: cannot open reffile", text);
        return OPOS_E_NOTCLAIMED;
    }
    return PrintcoreCompareFiles(testFile.get(), testSize, refFile.get(), refSize);
}

std::int32_t CompareSingle(int folder, int refFolder, const std::string& name, CQnString& text) {
    std::uint64_t size = 0;
    int error = 0;
    if (!OpenBelow(folder, name, size, error) && Missing(error)) {
        Report(PRINTCORE_SEV_ERROR, "ERROR: testfile does not exist", text);
        return OPOS_E_NOEXIST;
    }
    if (!OpenBelow(refFolder, name, size, error) && Missing(error)) {
        Report(PRINTCORE_SEV_ERROR, "ERROR: reffile does not exist", text);
        return OPOS_E_NOEXIST;
    }
    return ComparePair(folder, refFolder, name, text);
}

// The names of the regular files in the folder (links passed over), sorted;
// false when it cannot be listed.
bool RegularFileNames(int folder, std::vector<std::string>& names) {
    const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (dir == nullptr) {
        if (listed >= 0) ::close(listed);
        return false;
    }
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st{};
        if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return true;
}

std::int32_t CompareFolder(int folder, int refFolder, CQnString& text) {
    std::vector<std::string> names;
    if (!RegularFileNames(refFolder, names)) {
        Report(PRINTCORE_SEV_ERROR, "ERROR: cannot list subdir /ref", text);
        return OPOS_E_NOEXIST;
    }
    bool anyFailed = false;
    for (const std::string& name : names) {
        const std::int32_t compared = ComparePair(folder, refFolder, name, text);
        if (compared == OPOS_E_NOTCLAIMED) return compared;
        const bool same = compared == OPOS_SUCCESS;
        anyFailed = anyFailed || !same;
        const std::string message = "comparison of " + name + (same ? " succeeded." : " failed!");
        Report(PRINTCORE_SEV_INFO, message.c_str(), text);
    }
    return anyFailed ? OPOS_E_FAILURE : OPOS_SUCCESS;
}

std::int32_t RunSelfTest(const CQnString& testPath, CQnString& text) {
    const CQnFilePath path(testPath, CQnFilePath::kKindAuto);
    const std::string directory(path.GetDirectoryPart().GetText());
    // The test folder is an absolute folder below the dump folder.
    const kov::BeneathFd folder(directory.empty() || directory[0] != '/'
                                    ? -ENOENT
                                    : kov::OpenBeneath(kov::FolderGet(kov::Folder::Dumps), directory,
                                                       kov::Beneath::Folder));
    if (!folder.ok()) {
        Report(PRINTCORE_SEV_ERROR, "ERROR: testpath does not exist", text);
        return OPOS_E_NOEXIST;
    }
    const kov::BeneathFd refFolder(kov::OpenBeneath(folder.get(), "ref", kov::Beneath::Folder));
    if (!refFolder.ok()) {
        Report(PRINTCORE_SEV_ERROR, "ERROR: subdir /ref does not exist", text);
        return OPOS_E_NOEXIST;
    }
    if (path.HasFileName()) return CompareSingle(folder.get(), refFolder.get(), path.GetFileName().GetText(), text);
    return CompareFolder(folder.get(), refFolder.get(), text);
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
