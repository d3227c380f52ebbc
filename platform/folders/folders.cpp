#include "platform/folders/folders.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/folders/beneath.h"

namespace kov {
namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
    return fallback;
}

std::string StripTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The root a folder's default lies below ("" for the folders without one).
std::string RootOf(Folder folder) {
    switch (folder) {
        case Folder::Runtime: return StripTrailingSlash(EnvOr("KOV_RUNTIME_ROOT", "/run/kov"));
        case Folder::Temp:
        case Folder::Libraries: return std::string();
        default: return StripTrailingSlash(EnvOr("KOV_ROOT", "/var/lib/kov"));
    }
}

int OpenAsGiven(const std::string& path, bool make) {
    if (make) FolderEnsure(path);
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 ? fd : -errno;
}

}  // namespace

const char* FolderVariable(Folder folder) {
    switch (folder) {
        case Folder::StoreCard: return "KOV_STORECARD_DIR";
        case Folder::CommonData: return "KOV_COMMONDATA_DIR";
        case Folder::Fonts: return "KOV_FONT_DIR";
        case Folder::Logs: return "KOV_LOG_DIR";
        case Folder::Dumps: return "KOV_DUMP_DIR";
        case Folder::Runtime: return "KOV_RUNTIME_DIR";
        case Folder::Temp: return "KOV_TEMP_DIR";
        case Folder::Libraries: return "KOV_LIB_DIR";
        case Folder::Firmware: return "KOV_FIRMWARE_DIR";
    }
    return "KOV_ROOT";
}

std::string ProgramFolderGet() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "/";
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

std::string RootFolderGet() { return StripTrailingSlash(EnvOr("KOV_ROOT", "/var/lib/kov")); }

std::string RootFolderCanonical() {
    const std::string root = RootFolderGet();
    char resolved[PATH_MAX];
    return ::realpath(root.c_str(), resolved) != nullptr ? std::string(resolved) : root;
}

std::string FolderGet(Folder folder) {
    const std::string root = RootFolderGet();
    const std::string runtimeRoot = StripTrailingSlash(EnvOr("KOV_RUNTIME_ROOT", "/run/kov"));
    std::string fallback;
    switch (folder) {
        case Folder::StoreCard: fallback = root + "/storecard"; break;
        case Folder::CommonData: fallback = root; break;
        case Folder::Fonts: fallback = root + "/fonts"; break;
        case Folder::Logs: fallback = root + "/log"; break;
        case Folder::Dumps: fallback = root + "/dumps"; break;
        case Folder::Runtime: fallback = runtimeRoot; break;
        case Folder::Temp: fallback = EnvOr("TMPDIR", "/tmp"); break;
        case Folder::Libraries: fallback = ProgramFolderGet(); break;
        case Folder::Firmware: fallback = root + "/korvane/printer/fw"; break;
    }
    return StripTrailingSlash(EnvOr(FolderVariable(folder), fallback));
}

int FolderOpen(Folder folder, bool make) {
    const std::string path = FolderGet(folder);
    const std::string root = RootOf(folder);
    std::string below;
    bool beneathRoot = false;
    if (!root.empty() && path.front() == '/' && root.front() == '/') {
        beneathRoot = PathBeneath(root, path, &below) == 0;
    } else if (!root.empty() && (path == root || path.rfind(root + "/", 0) == 0)) {
        beneathRoot = PathBeneath(root, path.substr(std::min(path.size(), root.size() + 1)), &below) == 0;
    }
    if (!beneathRoot) return OpenAsGiven(path, make);
    const int rootFd = OpenAsGiven(root, make);
    if (rootFd < 0 || below.empty()) return rootFd;
    const int fd = OpenBeneath(rootFd, below, make ? Beneath::FolderMake : Beneath::Folder);
    ::close(rootFd);
    return fd;
}

bool FolderEnsure(const std::string& path) {
    if (path.empty()) return false;
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            std::string prefix = path.substr(0, pos);
            if (mkdir(prefix.c_str(), 0750) != 0 && errno != EEXIST) return false;
        }
    }
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kov
