// What the tests of a service's death share (both controls): a temporary
// root for the real service programs (every folder variable below it, its
// own IPC prefix), a stopwatch, and a call run on a thread of its own so a
// test can act (stop, continue, kill) while the call waits. Header only,
// with GoogleTest.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/folders/testing/temp_root.h"

namespace opos_test {

// A temporary root with the folders a service needs, named by the variables
// of the process while it lives.
class ServiceRoot {
public:
    explicit ServiceRoot(const std::string& tag) : tree_(tag, kov::testing::TempRoot::Layout::Split) {
        tree_.SetFolder("KOV_DUMP_DIR", "dumps");
        tree_.SetFolder("KOV_LOG_DIR", "log");
        Set("KOV_REGISTRY_FILE", tree_.Path("registry.reg"));
        tree_.OwnIpcPrefix();
    }
    void Set(const std::string& name, const std::string& value) { tree_.Set(name, value); }
    const std::string& Dir() const { return tree_.Dir(); }

private:
    kov::testing::TempRoot tree_;
};

class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    std::int64_t Ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
            .count();
    }

private:
    std::chrono::steady_clock::time_point start_;
};

// One line of what the application saw (call, result, time) on the test's output.
inline void Report(const std::string& call, std::int32_t result, std::int64_t ms) {
    std::printf("[ timing ] %s: %d after %lld ms\n", call.c_str(), static_cast<int>(result),
                static_cast<long long>(ms));
}

// One application call with the result it must answer.
struct TimedCall {
    const char* call;
    std::function<std::int32_t()> run;
    std::int32_t expected;
};

// Runs the calls in turn: each answers its result within boundMs (reported);
// checkFailure looks at the error text of each that answers 111.
inline void ExpectEachWithin(const std::vector<TimedCall>& calls, std::int64_t boundMs,
                             const std::function<void()>& checkFailure) {
    for (const TimedCall& c : calls) {
        SCOPED_TRACE(c.call);
        const Stopwatch watch;
        const std::int32_t rc = c.run();
        Report(c.call, rc, watch.Ms());
        EXPECT_EQ(rc, c.expected);
        EXPECT_LT(watch.Ms(), boundMs);
        if (rc == 111) checkFailure();
    }
}

// A call that answers an OPOS result, run on its own thread.
inline std::future<std::int32_t> CallAsync(std::function<std::int32_t()> call) {
    return std::async(std::launch::async, std::move(call));
}

// True when the call is still waiting after ms (it must be: its service is stopped).
inline bool StillWaiting(std::future<std::int32_t>& call, int ms) {
    return call.wait_for(std::chrono::milliseconds(ms)) == std::future_status::timeout;
}

}  // namespace opos_test
