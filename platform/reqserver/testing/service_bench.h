// A service program of the build (printgate, drawerhub) as a control starts
// it, for the benchmarks that time round trips through the real process:
// its own session, its standard streams on /dev/null, a free loopback port
// and a temporary root of its own (KOV_ROOT, KOV_RUNTIME_ROOT,
// KOV_IPC_PREFIX), so its console goes through its service log into the
// log folder of that root. Header only, over platform/proc and cppzmq.
#pragma once

#include <signal.h>

#include <memory>
#include <string>

#include "platform/folders/testing/temp_root.h"
#include "platform/proc/proc.h"
#include "platform/reqserver/testing/zmq_test_client.h"

namespace kov::reqserver_testing {

class ServiceUnderTest {
public:
    ServiceUnderTest(const std::string& program, const std::string& tag) : root_(tag) {
        root_.OwnIpcPrefix();
        port_ = FreePort();
        const kov::proc::SpawnResult started = kov::proc::Spawn(program, {program, port_});
        child_ = started.child;
        error_ = started.message;
    }
    ServiceUnderTest(const ServiceUnderTest&) = delete;
    ServiceUnderTest& operator=(const ServiceUnderTest&) = delete;
    // A service still running (its Exit was not answered) is killed.
    ~ServiceUnderTest() {
        if (child_ == nullptr) return;
        if (!child_->WaitExit(5000)) {
            ::kill(child_->Pid(), SIGKILL);
            child_->WaitExit(-1);
        }
    }
    bool Started() const { return child_ != nullptr; }
    // Why the start failed ("" when it did not).
    const std::string& Error() const { return error_; }
    const std::string& Port() const { return port_; }
    int Pid() const { return child_ != nullptr ? child_->Pid() : -1; }
    // Ends it at once (SIGKILL), for a benchmark done with it.
    void Kill() {
        if (child_ == nullptr) return;
        ::kill(child_->Pid(), SIGKILL);
        child_->WaitExit(-1);
        child_ = nullptr;
    }
    // The service's log folder.
    std::string LogFolder() const { return root_.Root() + "/log"; }

private:
    kov::testing::TempRoot root_;
    std::string port_;
    std::shared_ptr<kov::proc::Child> child_;
    std::string error_;
};

}  // namespace kov::reqserver_testing
