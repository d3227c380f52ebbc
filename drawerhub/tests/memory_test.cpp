// What drawerhub's server holds does not grow with the requests it answers:
// after a warm-up, a million requests (a fifth under ASan: commands on the
// test drawer, refused and dropped ones) from connections that come and go
// leave the allocator's in-use bytes within 1 MB, with the real handlers and
// drawer library and the console in the service log, as the program runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "drawerhub/drawer_library.h"
#include "drawerhub/tests/drawer_test_env.h"
#include "drawerhub/zmq_server.h"
#include "platform/reqserver/service_log.h"
#include "platform/reqserver/testing/request_churn.h"

namespace drawerhub_memory_test {

using drawerhub::Params;
using kov::reqserver_testing::ChurnRequest;
using kov::reqserver_testing::MeasureChurn;
using kov::reqserver_testing::RequestChurn;
namespace pb = JposcashdrawerZMQ;

using kov::reqserver_testing::kChurnRequests;
using kov::reqserver_testing::kChurnSlackBytes;
using kov::reqserver_testing::kChurnWarmUp;
constexpr int kMaxMessageBytes = 4096;

std::string Body(pb::CmdTypeCashDrawer cmd, std::uint32_t handle, bool flag = false) {
    Params p;
    p.set_cmd(cmd);
    p.set_insthdl(handle);
    if (cmd == pb::PrintcoreOpen) p.add_strparam("KorvaneCashDrawerTest");
    if (cmd == pb::PrintcoreClaim) p.add_uint32param(0);
    if (flag) p.add_boolparam(true);
    return p.SerializeAsString();
}

// The requests the service answers (its console says the command of each):
// the test drawer's instance opened again, claimed, enabled, asked, released,
// one with an envelope before its delimiter, one with extra frames. No line
// of them reaches standard output.
std::vector<ChurnRequest> Quiet(std::uint32_t handle) {
    const std::string state = Body(pb::PrintcoreGetState, handle);
    return {
        {{"", Body(pb::PrintcoreOpen, handle)}},
        {{"", Body(pb::PrintcoreClaim, handle)}},
        {{"", Body(pb::PrintcoreSetDeviceEnabled, handle, true)}},
        {{"", state}},
        {{"", Body(pb::PrintcoreGetClaimed, handle)}},
        {{"", Body(pb::PrintcoreRelease, handle)}},
        {{"request-17", "", state}},
        {{"", state, state}},
    };
}

// Those and the ones refused with a line: a body that is no message, a
// frame above the bound, a message without its delimiter (dropped, no answer).
std::vector<ChurnRequest> EveryKind(std::uint32_t handle) {
    std::vector<ChurnRequest> kinds = Quiet(handle);
    const std::string state = Body(pb::PrintcoreGetState, handle);
    kinds.push_back({{"", std::string("\xff\xff\xff", 3)}});
    kinds.push_back({{"", std::string(kMaxMessageBytes + 1, 'x')}});
    kinds.push_back({{state}, false});
    return kinds;
}

// The in-use bytes and the server's counts, measured with the console in
// the service log that captures standard output (as drawerhub's main has it).
struct Measured {
    kov::reqserver_testing::ChurnBytes bytes;
    std::uint64_t taken = 0;
    kov::reqserver::RequestServer::Counters counters;
    std::string opened;  // the Open's text
};

Measured Measure() {
    Measured m;
    kov::reqserver::ServiceLog log(drawerhub::kSettings.logFileName);
    if (!log.CaptureStandardOutput()) return m;
    std::ostream& console = log.Stream();
    drawerhub::DrawerConsoleSet(&console);
    {
        drawerhub::UposCashDrawerZMQServer server(console);
        server.setProgressOutput([](std::string_view) {});
        if (server.lazyConnect("*") != 0) return m;
        const auto taken = [&] {
            const kov::reqserver::RequestServer::Counters c = server.counters();
            return c.requests + c.extraFrames + c.oversized + c.dropped;
        };
        // The library is initialised and the test drawer opened once.
        std::uint32_t handle = 0;
        {
            zmq::context_t ctx(1);
            zmq::socket_t req(ctx, zmq::socket_type::req);
            req.set(zmq::sockopt::linger, 0);
            req.set(zmq::sockopt::rcvtimeo, 10000);
            req.connect(server.boundEndpoint());
            for (const pb::CmdTypeCashDrawer cmd : {pb::PrintcoreInit, pb::PrintcoreOpen}) {
                const std::uint64_t before = taken();
                req.send(zmq::buffer(Body(cmd, 0)), zmq::send_flags::none);
                for (int i = 0; i < 200 && taken() == before; ++i) server.processRequest();
                zmq::message_t answer;
                Params reply;
                if (!req.recv(answer, zmq::recv_flags::none) ||
                    !reply.ParseFromArray(answer.data(), static_cast<int>(answer.size()))) {
                    return m;
                }
                handle = reply.insthdl();
                m.opened = reply.errortext();
            }
        }
        RequestChurn churn(server.boundEndpoint(), [&] { server.processRequest(); }, taken);
        const auto settle = [&] {
            for (int i = 0; i < 200 && server.counters().connections > 0; ++i) server.processRequest();
        };
        m.bytes = MeasureChurn(churn, EveryKind(handle), Quiet(handle), kChurnWarmUp, kChurnRequests, settle);
        m.taken = taken();
        m.counters = server.counters();
    }
    drawerhub::DrawerConsoleSet(nullptr);
    return m;
}

TEST(DrawerhubMemory, AMillionRequestsFromConnectionsThatComeAndGoLeaveTheHeapAsItWas) {
    drawerhub_test::TempEnvironment env;
    setenv("KOV_LIB_DIR", env.Root().c_str(), 1);
    setenv(drawerhub::kSettings.maxMessageBytesVariable, std::to_string(kMaxMessageBytes).c_str(), 1);
    while (drawerhub::CashDrawerInitCount() > 0) CashDrawerExit();
    Measured m;
    {
        kov::reqserver_testing::StandardOutputKept output;  // gtest's lines after the capture
        m = Measure();
    }
    unsetenv(drawerhub::kSettings.maxMessageBytesVariable);
    while (drawerhub::CashDrawerInitCount() > 0) CashDrawerExit();
    ASSERT_EQ(m.opened, "RETURN:[0] OK");
    ASSERT_TRUE(m.bytes.answered);
    EXPECT_LE(m.bytes.after, m.bytes.before + kChurnSlackBytes)
        << "in use after the warm-up " << m.bytes.before << " bytes, after " << m.bytes.after;
    EXPECT_EQ(m.taken, 2 + kChurnWarmUp + kChurnRequests);
    EXPECT_EQ(m.counters.connections, 0u);
    EXPECT_GT(m.counters.oversized, 0u);
    EXPECT_GT(m.counters.extraFrames, 0u);
    RecordProperty("in_use_before", std::to_string(m.bytes.before));
    RecordProperty("in_use_after", std::to_string(m.bytes.after));
}

}  // namespace drawerhub_memory_test
