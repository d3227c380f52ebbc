/*
 * Builds the path and argument vector of a service program, spawns it and hands back the spawn
 * result unchanged. The listening prefix is cut from the control's endpoint and goes to the
 * program through its environment, so both sides use the same host. An endpoint whose host is not
 * recognised gives an empty prefix, and the program then starts without that setting.
 */
#include "oposkit/service_start.h"

#include <cstdlib>

#include "platform/proc/proc.h"

namespace oposkit {

std::string ServiceProgramFolder(const char* variable, const void* moduleAddress) {
    const char* value = variable != nullptr ? std::getenv(variable) : nullptr;
    std::string folder = (value != nullptr && value[0] != 0) ? std::string(value) : kov::proc::ModuleFolderOf(moduleAddress);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::string ListenPrefixFor(const std::string& endpoint) {
    constexpr char kScheme[] = "tcp://";
    if (endpoint.rfind(kScheme, 0) != 0) return std::string();
    const std::size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos || colon < sizeof kScheme - 1) return std::string();
    const std::string host = endpoint.substr(sizeof kScheme - 1, colon - (sizeof kScheme - 1));
    const bool v4 = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
    // The search starts after the opening bracket, so the first character outside the set must be
    // the final bracket; "[fe80::1%eth0]" stops at '%' and is refused.
    const bool v6 = host.size() > 2 && host.front() == '[' && host.back() == ']' &&
                    host.find_first_not_of("0123456789abcdefABCDEF:.", 1) == host.size() - 1;
    if (!v4 && !v6 && host != "localhost") return std::string();
    return endpoint.substr(0, colon + 1);
}

ServiceStart StartServiceProgram(const std::string& folder, const std::string& program,
                                 const std::vector<std::string>& args, const char* prefixVariable,
                                 const std::string& endpoint) {
    ServiceStart out;
    // The root folder is dropped here, else "/" would give "//program".
    out.path = (folder == "/" ? "" : folder) + "/" + program;
    std::vector<std::string> argv{out.path};
    argv.insert(argv.end(), args.begin(), args.end());
    // The service writes why it could not start (its port taken) to its
    // standard error; the watch names that cause when the program ends.
    kov::proc::SpawnOptions options;
    options.captureStandardError = true;
    const char* set = prefixVariable != nullptr ? std::getenv(prefixVariable) : nullptr;
    const std::string prefix = ListenPrefixFor(endpoint);
    // A variable that is set but empty counts as unset; a non-empty one wins over the endpoint's
    // host.
    if (prefixVariable != nullptr && (set == nullptr || set[0] == 0) && !prefix.empty()) {
        options.environment.push_back(std::string(prefixVariable) + "=" + prefix);
    }
    const kov::proc::SpawnResult r = kov::proc::Spawn(out.path, argv, options);
    out.started = r.started;
    out.message = r.message;
    out.child = r.child;
    return out;
}

}  // namespace oposkit
