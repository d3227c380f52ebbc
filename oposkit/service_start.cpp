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

ServiceStart StartServiceProgram(const std::string& folder, const std::string& program,
                                 const std::vector<std::string>& args) {
    ServiceStart out;
    out.path = (folder == "/" ? "" : folder) + "/" + program;
    std::vector<std::string> argv{out.path};
    argv.insert(argv.end(), args.begin(), args.end());
    // The service writes why it could not start (its port taken) to its
    // standard error; the watch names that cause when the program ends.
    kov::proc::SpawnOptions options;
    options.captureStandardError = true;
    const kov::proc::SpawnResult r = kov::proc::Spawn(out.path, argv, options);
    out.started = r.started;
    out.message = r.message;
    out.child = r.child;
    return out;
}

}  // namespace oposkit
