// Whether the service a control reaches serves the control's own root under
// the control's own settings: two roots set up side by side (each with its
// KOV_ROOT and KOV_IPC_PREFIX) may name one endpoint by mistake, and a
// service that an earlier application started (and left running) serves the
// next application with the settings it was started with; a control that
// used such a service would print into other folders, on other printers,
// while every call answers 0. Each service answers the root it serves
// (canonical, links resolved), its prefix and its settings (each
// "NAME=value", platform/reqserver/served_root.h); the control compares them
// with its own at Open, before it starts anything on that service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace oposkit {

struct ServedRoot {
    std::string root;    // canonical
    std::string prefix;  // the named-object prefix
    // "NAME=value" as the service answered them; none from a service that
    // answers its root and prefix only (an older one).
    std::vector<std::string> settings;
};

// This process's root, as platform/folders resolves KOV_ROOT (canonical),
// and its named-object prefix.
ServedRoot OwnServedRoot();

// Empty when the service serves this process's root and prefix; otherwise
// why Open refuses it: "the printgate at tcp://127.0.0.1:5560 serves another
// root: /a (prefix kovA), not this application's /b (prefix kovB)".
std::string OtherRootCause(const std::string& service, const std::string& endpoint, const ServedRoot& served);

// Empty when each setting the service answered resolves here as the service
// would resolve it, its program lying in serviceFolder (the folder the
// control starts it from), to the value it answered; a setting this process
// does not know is not compared. Otherwise why Open refuses it, each setting
// that differs with both values ("unset" for none): "the printgate at
// tcp://127.0.0.1:5560 runs with other settings: KOV_DUMP_DIR /a/dumps, not
// this application's /b/dumps; KOV_USB_SIM unset, not this application's
// /b/usb.sim".
std::string OtherSettingsCause(const std::string& service, const std::string& endpoint, const ServedRoot& served,
                               const std::string& serviceFolder);

// Why Open refuses a service that did not say which root it serves (an
// older one, or not this system's service at all): answered is what the
// question got ("answered 106: unknown command 46").
std::string UnsaidRootCause(const std::string& service, const std::string& endpoint, const std::string& answered);

// Why Open refuses the service that answered ServedRoot with rc, served and
// the text answer (empty when it serves this process's root under its
// settings): unsaid when it answered no success or no root, else
// OtherRootCause, else OtherSettingsCause.
std::string ServedRootCause(const std::string& service, const std::string& endpoint, std::int32_t rc,
                            const ServedRoot& served, const std::string& answer, const std::string& serviceFolder);

// The folder a service program started from folder lies in as the program
// itself sees it (the folder of the file folder/program with its links
// resolved), which is where it loads libraries from by default; folder when
// the program cannot be resolved.
std::string ServiceProgramRealFolder(const std::string& folder, const std::string& program);

}  // namespace oposkit
