/*
 * Compares what a service answered about itself with this process's own root, prefix and settings,
 * and words the reason for a refusal. ServedRootCause runs the checks in order and gives the first
 * reason found; an empty string means no objection. Nothing is kept between calls: the own root is
 * looked up again for each comparison.
 */
#include "oposkit/served_root.h"

#include <limits.h>
#include <stdlib.h>

#include "platform/folders/folders.h"
#include "platform/ipc/ipc.h"
#include "platform/reqserver/served_root.h"

namespace oposkit {

namespace {

std::string Described(const ServedRoot& r) { return r.root + " (prefix " + r.prefix + ")"; }

std::string Shown(const std::string& value) { return value.empty() ? "unset" : value; }

}  // namespace

// The settings stay empty because OtherSettingsCause looks up this process's values one by one, by
// the names the service sent.
ServedRoot OwnServedRoot() { return {kov::RootFolderCanonical(), kov::ipc::IpcPrefixGet(), {}}; }

// Plain text comparison, which works only because both roots are canonical; a root spelled through
// a link would count as another.
std::string OtherRootCause(const std::string& service, const std::string& endpoint, const ServedRoot& served) {
    const ServedRoot own = OwnServedRoot();
    if (served.root == own.root && served.prefix == own.prefix) return std::string();
    return "the " + service + " at " + endpoint + " serves another root: " + Described(served) +
           ", not this application's " + Described(own);
}

std::string OtherSettingsCause(const std::string& service, const std::string& endpoint, const ServedRoot& served,
                               const std::string& serviceFolder) {
    std::string differ;
    for (const std::string& setting : served.settings) {
        // Splits at the first '=', so a value may hold more of them: "A=b=c" is name "A", value
        // "b=c".
        const std::size_t equals = setting.find('=');
        if (equals == std::string::npos) continue;
        const std::string name = setting.substr(0, equals);
        const std::string theirs = setting.substr(equals + 1);
        const std::optional<std::string> own = kov::reqserver::ServedSettingValue(name, serviceFolder);
        // No value at all means an unknown name and is skipped; an empty one is known but unset,
        // and still differs from a service's "/a".
        if (!own || *own == theirs) continue;
        differ += (differ.empty() ? "" : "; ") + name + " " + Shown(theirs) + ", not this application's " + Shown(*own);
    }
    if (differ.empty()) return differ;
    return "the " + service + " at " + endpoint + " runs with other settings: " + differ;
}

std::string UnsaidRootCause(const std::string& service, const std::string& endpoint, const std::string& answered) {
    return "the " + service + " at " + endpoint + " does not say which root it serves (" + answered +
           "): it is not taken for this application's " + Described(OwnServedRoot());
}

std::string ServedRootCause(const std::string& service, const std::string& endpoint, std::int32_t rc,
                            const ServedRoot& served, const std::string& answer, const std::string& serviceFolder) {
    // The root check comes first because an empty root would otherwise be reported as another
    // root.
    if (rc != 0 || served.root.empty()) {
        return UnsaidRootCause(service, endpoint,
                               "answered " + std::to_string(rc) + (answer.empty() ? "" : ": " + answer));
    }
    std::string cause = OtherRootCause(service, endpoint, served);
    if (cause.empty()) cause = OtherSettingsCause(service, endpoint, served, serviceFolder);
    return cause;
}

std::string ServiceProgramRealFolder(const std::string& folder, const std::string& program) {
    char resolved[PATH_MAX];
    // For "/" the folder is dropped, so the path is "/program" and not "//program".
    const std::string path = (folder == "/" ? "" : folder) + "/" + program;
    if (::realpath(path.c_str(), resolved) == nullptr) return folder;
    const std::string real = resolved;
    const std::size_t slash = real.rfind('/');
    // A file directly below "/" has its only slash at 0, where substr would give an empty folder.
    return slash == 0 ? "/" : real.substr(0, slash);
}

}  // namespace oposkit
