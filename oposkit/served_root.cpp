#include "oposkit/served_root.h"

#include "platform/folders/folders.h"
#include "platform/ipc/ipc.h"

namespace oposkit {

namespace {

std::string Described(const ServedRoot& r) { return r.root + " (prefix " + r.prefix + ")"; }

}  // namespace

ServedRoot OwnServedRoot() { return {kov::RootFolderCanonical(), kov::ipc::IpcPrefixGet()}; }

std::string OtherRootCause(const std::string& service, const std::string& endpoint, const ServedRoot& served) {
    const ServedRoot own = OwnServedRoot();
    if (served.root == own.root && served.prefix == own.prefix) return std::string();
    return "the " + service + " at " + endpoint + " serves another root: " + Described(served) +
           ", not this application's " + Described(own);
}

std::string UnsaidRootCause(const std::string& service, const std::string& endpoint, const std::string& answered) {
    return "the " + service + " at " + endpoint + " does not say which root it serves (" + answered +
           "): it is not taken for this application's " + Described(OwnServedRoot());
}

std::string ServedRootCause(const std::string& service, const std::string& endpoint, std::int32_t rc,
                            const ServedRoot& served, const std::string& answer) {
    if (rc != 0 || served.root.empty()) {
        return UnsaidRootCause(service, endpoint,
                               "answered " + std::to_string(rc) + (answer.empty() ? "" : ": " + answer));
    }
    return OtherRootCause(service, endpoint, served);
}

}  // namespace oposkit
