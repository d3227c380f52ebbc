// The yardstick of the services' latency benchmarks: the echo in a process
// of its own must stand where a service process stands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/reqserver/testing/zmq_test_client.h"

namespace {

using kov::reqserver_testing::RawEchoProcess;

TEST(RawEchoProcess, AnswersFromAProcessInASessionOfItsOwn) {
    RawEchoProcess echo("echo reply");
    ASSERT_TRUE(echo.Started());
    {
        zmq::context_t ctx(1);
        zmq::socket_t req = kov::reqserver_testing::ClientOn(ctx, echo.Port(), 10000);
        zmq::message_t answer;
        ASSERT_TRUE(kov::reqserver_testing::RoundTrip(req, "request", answer));
        EXPECT_EQ(answer.to_string(), "echo reply");
    }
    // A control starts a service in a session of its own, and the kernel
    // schedules each session's processes as a group: the echo that stands
    // for a service is no part of the benchmark's session.
    EXPECT_EQ(::getsid(echo.Pid()), echo.Pid());
    EXPECT_NE(::getsid(echo.Pid()), ::getsid(0));
}

}  // namespace
