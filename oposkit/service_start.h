// Starting a service program (printgate, drawerhub) from the control's folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/proc/proc.h"

namespace oposkit {

// The folder the program is started from: the value of the environment
// variable when it is set and not empty, else the folder of the module that
// holds moduleAddress (the control library itself).
std::string ServiceProgramFolder(const char* variable, const void* moduleAddress);

struct ServiceStart {
    bool started = false;
    std::string path;     // the program that was (or would have been) started
    std::string message;  // why it was not started
    std::shared_ptr<kov::proc::Child> child;  // the started program, when started
};

// Starts folder/program with the argument vector {path, args...}, in its own
// session, detached from this process's descriptors (its standard error is
// kept for the watch: Child::ErrorOutput), reaped when it ends.
// Nothing waits for the program to be ready.
// prefixVariable (the service's endpoint prefix, "PRINTGATE_ENDPOINT_PREFIX")
// is given the host of endpoint, where the control connects, when it is not
// set in this process's environment: the service listens where its control
// connects ("tcp://[::1]:5560" gives "tcp://[::1]:").
ServiceStart StartServiceProgram(const std::string& folder, const std::string& program,
                                 const std::vector<std::string>& args, const char* prefixVariable = nullptr,
                                 const std::string& endpoint = std::string());

// The endpoint prefix a service listens on for a control that connects to
// endpoint ("tcp://<host>:"): an IPv4 address, "localhost" or an IPv6
// address in brackets; "" for any other endpoint.
std::string ListenPrefixFor(const std::string& endpoint);

}  // namespace oposkit
