/*
 * Turns a folder's enum value into a path by reading the environment on each call: the folder's
 * own variable wins, then a default built from the root, the runtime root, TMPDIR or the program's
 * location. Nothing is cached, so a variable changed between two calls changes the answer.
 * FolderOpen and FolderEnsure both leave the opening and making to OpenFolderAt; the first hands
 * the descriptor on, the second keeps only the outcome.
 */
#include "platform/folders/folders.h"

#include <fcntl.h>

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
    // A variable set to nothing counts as unset, so an empty value cannot become an empty path.
    if (value != nullptr && value[0] != '\0') return value;
    return fallback;
}

// The length test keeps the root itself: "/a//" becomes "/a", and "//" becomes "/".
std::string StripTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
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
    // readlink writes no terminating NUL, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "/";
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    // A program directly in "/" has its last slash at 0, where substr would give an empty path.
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
    // Stripping comes last because a TMPDIR such as "/tmp/" reaches the fallback with its slash.
    return StripTrailingSlash(EnvOr(FolderVariable(folder), fallback));
}

int FolderOpen(Folder folder, bool make) { return OpenFolderAt(FolderGet(folder), make); }

bool FolderEnsure(const std::string& path) {
    if (path.empty()) return false;
    const int fd = OpenFolderAt(path, true);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace kov
