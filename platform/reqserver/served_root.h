// The reply to ServedRoot, the same for every service: the root it serves
// canonical (links resolved) in strParam[0], its named-object prefix in
// strParam[1], then one "NAME=value" in strParam[2], [3], ... for each
// setting the service names (kPrintgateServedSettings,
// kDrawerhubServedSettings: the environment settings that decide where its
// output goes and which printers, drawers and libraries it reaches), each
// resolved as ServedSettingValue resolves it; errorCode 0. A control reaching
// the service compares them with its own before it opens anything on it: a
// service that an earlier application started under other settings serves
// the next one too, and would print under settings that one did not ask for.
// Answered whether or not the service's engine or library is started.
#pragma once

#include <limits.h>
#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/folders/folders.h"
#include "platform/ipc/ipc.h"

namespace kov::reqserver {

// printgate's: its bitmaps, print-to-file and dumps, its logs and the
// printer log, the engine's settings (which printers, which bitmap folder,
// which fonts), the gateway pipe and lock files of its runtime folder, the
// simulated USB printers it sees instead of the machine's, the folder of the
// makers' libraries it loads.
inline constexpr const char* kPrintgateServedSettings[] = {"KOV_DUMP_DIR",    "KOV_LOG_DIR", "KOV_COMMONDATA_DIR",
                                                           "KOV_RUNTIME_DIR", "KOV_USB_SIM", "KOV_LIB_DIR"};
// drawerhub's: its log, the runtime folder where it reaches printgate's
// gateway pipe (the drawers of printers), the folder of the drawer library
// (the maker's HAL) and the state file of the simulated one.
inline constexpr const char* kDrawerhubServedSettings[] = {"KOV_LOG_DIR", "KOV_RUNTIME_DIR", "KOV_LIB_DIR",
                                                           "KOV_KOVHAL_STATE"};

namespace served_root_detail {

// The path with its links, "." and ".." resolved; a file not made yet with
// its folder resolved; as given when neither resolves (or it is empty).
inline std::string Canonical(const std::string& path) {
    if (path.empty()) return path;
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && ::realpath(path.substr(0, slash).c_str(), resolved) != nullptr) {
        return std::string(resolved) + path.substr(slash);
    }
    return path;
}

inline bool Set(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && value[0] != '\0';
}

}  // namespace served_root_detail

// The setting name as a service with its program in programFolder resolves
// it in this process's environment, so that an unset variable and its
// default are one value: a folder of platform/folders as FolderGet gives it
// (KOV_LIB_DIR unset: the program's folder); KOV_USB_SIM the scenario file,
// empty when unset; KOV_KOVHAL_STATE the simulated HAL's state file as it
// takes it (an absolute path, else "kovhal.state" in the runtime folder).
// Paths canonical. Nothing for a name this process does not know.
inline std::optional<std::string> ServedSettingValue(std::string_view name, const std::string& programFolder) {
    namespace d = served_root_detail;
    for (const Folder folder :
         {Folder::StoreCard, Folder::CommonData, Folder::Fonts, Folder::Logs, Folder::Dumps, Folder::Runtime,
          Folder::Temp, Folder::Libraries, Folder::Firmware}) {
        const char* variable = FolderVariable(folder);
        if (name != variable) continue;
        if (folder == Folder::Libraries && !d::Set(variable)) return d::Canonical(programFolder);
        return d::Canonical(FolderGet(folder));
    }
    if (name == "KOV_USB_SIM") return d::Set("KOV_USB_SIM") ? d::Canonical(std::getenv("KOV_USB_SIM")) : "";
    if (name == "KOV_KOVHAL_STATE") {
        const char* state = std::getenv("KOV_KOVHAL_STATE");
        if (state != nullptr && state[0] == '/') return d::Canonical(state);
        return d::Canonical(FolderGet(Folder::Runtime) + "/kovhal.state");
    }
    return std::nullopt;
}

template <class Params>
Params ServedRootReply(std::span<const char* const> settings) {
    Params reply;
    reply.add_strparam(kov::RootFolderCanonical());
    reply.add_strparam(kov::ipc::IpcPrefixGet());
    const std::string program = kov::ProgramFolderGet();
    for (const char* name : settings) {
        reply.add_strparam(std::string(name) + "=" + ServedSettingValue(name, program).value_or(""));
    }
    reply.set_errortext("");
    reply.set_errorcode(0);
    return reply;
}

}  // namespace kov::reqserver
