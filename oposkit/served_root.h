// Whether the service a control reaches serves the control's own root: two
// roots set up side by side (each with its KOV_ROOT and KOV_IPC_PREFIX) may
// name one endpoint by mistake, and a control that used the other root's
// service would print into that root's folders while every call answers 0.
// Each service answers the root it serves (canonical, links resolved) and
// its prefix; the control compares them with its own at Open, before it
// starts anything on that service.
#pragma once

#include <cstdint>
#include <string>

namespace oposkit {

struct ServedRoot {
    std::string root;    // canonical
    std::string prefix;  // the named-object prefix
};

// This process's root, as platform/folders resolves KOV_ROOT (canonical),
// and its named-object prefix.
ServedRoot OwnServedRoot();

// Empty when the service serves this process's root and prefix; otherwise
// why Open refuses it: "the printgate at tcp://127.0.0.1:5560 serves another
// root: /a (prefix kovA), not this application's /b (prefix kovB)".
std::string OtherRootCause(const std::string& service, const std::string& endpoint, const ServedRoot& served);

// Why Open refuses a service that did not say which root it serves (an
// older one, or not this system's service at all): answered is what the
// question got ("answered 106: unknown command 46").
std::string UnsaidRootCause(const std::string& service, const std::string& endpoint, const std::string& answered);

// Why Open refuses the service that answered ServedRoot with rc, served and
// the text answer (empty when it serves this process's root): unsaid when
// it answered no success or no root, else OtherRootCause.
std::string ServedRootCause(const std::string& service, const std::string& endpoint, std::int32_t rc,
                            const ServedRoot& served, const std::string& answer);

}  // namespace oposkit
