// What a client may name in OptionalPreInit in the service build. The store
// file and the Kel options that name a folder or a file are taken only
// inside the service's own folders as platform/folders resolves them: the
// configuration folder (the store's, "<common data>/korvane/commondata") and
// the log folder; a log4cplus configuration file only in the configuration
// folder (the log folder holds what clients make the service write, and a
// log4cplus configuration says where log4cplus writes). Each is resolved
// beneath its folder without following a link: what exists of a folder
// (Kel makes the rest), the store file's folder (the file itself when it
// is there), the configuration file. Every other option goes to Kel as it
// came; the Kel library's own environment variables are the operator's and
// stay as they are.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "kel/base/kel_base.h"
#include "platform/folders/beneath.h"
#include "platform/folders/folders.h"
#include "printcore/engine/core/engine_hooks.h"
#include "printcore/engine/service/printcore_service.h"
#include "quarn/kelcfg/kelcfg.h"

namespace service_preinit_detail {

struct Place {
    const char* name;
    std::string folder;
};

std::vector<Place> ServiceFolders(bool configurationOnly) {
    std::string configuration = KelCfgCommonFolder();
    while (configuration.size() > 1 && configuration.back() == '/') configuration.pop_back();
    std::vector<Place> places{{"the configuration folder", configuration}};
    if (!configurationOnly) places.push_back({"the log folder", kov::FolderGet(kov::Folder::Logs)});
    return places;
}

// A path as the store and Kel take it: "\" as "/", a drive prefix dropped.
std::string Plain(std::string path) {
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        path.erase(0, 2);
    return path;
}

// A client's text for a log line: control characters, '"' and '\' escaped.
std::string Shown(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

enum class Kind { kStoreFile, kFolder, kFile };

// Resolves what a path names beneath its place: 0, or the errno of the refusal.
int Resolve(const std::string& place, const std::string& relative, Kind kind) {
    if (kind == Kind::kFile) {
        kov::BeneathFd file(kov::OpenBeneath(place, relative, kov::Beneath::Read));
        return file.error();
    }
    if (kind == Kind::kStoreFile) {
        const std::size_t slash = relative.rfind('/');
        kov::BeneathFd folder(kov::OpenBeneath(place, slash == std::string::npos ? "" : relative.substr(0, slash),
                                               kov::Beneath::Folder));
        if (!folder.ok()) return folder.error();
        kov::BeneathFd file(kov::OpenBeneath(place, relative, kov::Beneath::Read));
        return file.ok() || file.error() == ENOENT ? 0 : file.error();
    }
    // A folder: every part of it that exists is a folder reached without a link.
    for (std::size_t end = 0; end != std::string::npos && !relative.empty();) {
        end = relative.find('/', end + 1);
        kov::BeneathFd part(kov::OpenBeneath(place, relative.substr(0, end), kov::Beneath::Folder));
        if (part.error() == ENOENT) return 0;
        if (!part.ok()) return part.error();
    }
    return 0;
}

// Whether the path may be used; says why not on the standard output.
bool Confined(const char* what, const std::string& given, Kind kind, const std::vector<Place>& places) {
    const std::string path = Plain(given);
    std::string relative;
    for (const Place& place : places) {
        if (path.empty() || path.front() != '/' || kov::PathBeneath(place.folder, path, &relative) != 0) continue;
        const int refused = Resolve(place.folder, relative, kind);
        if (refused == 0) return true;
        std::printf("PrintcoreOptionalPreInit refused %s \"%s\": %s below %s %s\n", what, Shown(given).c_str(),
                    kov::BeneathCause(refused), place.name, place.folder.c_str());
        std::fflush(stdout);
        return false;
    }
    std::string allowed;
    for (const Place& place : places) {
        allowed += (allowed.empty() ? "" : " or ") + std::string(place.name) + " " + place.folder;
    }
    std::printf("PrintcoreOptionalPreInit refused %s \"%s\": not below %s\n", what, Shown(given).c_str(),
                allowed.c_str());
    std::fflush(stdout);
    return false;
}

bool PreInitConfined(const std::string& storeFile, const std::string& options) {
    bool taken = storeFile.empty() || Confined("the store file", storeFile, Kind::kStoreFile, ServiceFolders(false));
    KelInitArgScan(
        options.c_str(),
        [](void* context, const char* name, const char* value) {
            if (name == nullptr || !KelInitArgNamesPath(name)) return;
            const bool file = std::string(name) == "--kel-trace-configfile";
            if (!Confined(name, value, file ? Kind::kFile : Kind::kFolder, ServiceFolders(file)))
                *static_cast<bool*>(context) = false;
        },
        &taken);
    return taken;
}

}  // namespace service_preinit_detail

void PrintcoreServicePreInitConfine() { PrintcorePreInitCheckHookSet(service_preinit_detail::PreInitConfined); }
