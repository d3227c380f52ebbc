// What printgate's server holds does not grow with the requests it answers:
// after a warm-up, a million requests (a fifth under ASan: commands, refused
// and dropped ones) from connections that come and go leave the allocator's
// in-use bytes within 1 MB, with the real handlers on a test engine and the
// console in the service log that captures standard output, as the program
// runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "platform/folders/testing/temp_root.h"
#include "platform/reqserver/service_log.h"
#include "platform/reqserver/testing/request_churn.h"
#include "printgate/request_handlers.h"
#include "printgate/tests/recording_engine.h"
#include "printgate/zmq_server.h"

namespace printgate_memory_test {

using kov::reqserver_testing::ChurnRequest;
using kov::reqserver_testing::MeasureChurn;
using kov::reqserver_testing::RequestChurn;
using printgate::Params;

using kov::reqserver_testing::kChurnRequests;
using kov::reqserver_testing::kChurnSlackBytes;
using kov::reqserver_testing::kChurnWarmUp;
constexpr std::int64_t kMaxMessageBytes = 4096;

std::string Body(JposprinterZMQ::CmdTypePrn cmd, std::uint32_t handle = 0, const char* device = nullptr) {
    Params p;
    p.set_cmd(cmd);
    if (handle != 0) p.set_insthdl(handle);
    if (device != nullptr) p.add_strparam(device);
    return p.SerializeAsString();
}

// The requests that say no line: an instance opened, claimed, released and
// closed, the GetMsSinceBoot, one with an envelope before its
// delimiter, one with extra frames.
std::vector<ChurnRequest> Quiet() {
    namespace pb = JposprinterZMQ;
    const std::string since = Body(pb::PrintcoreGetMsSinceBoot);
    return {
        {{"", since}},
        {{"", Body(pb::PrintcoreOpen, 5, "TEST1")}},
        {{"", Body(pb::PrintcoreClaim, 5)}},
        {{"", Body(pb::PrintcoreGetMsSinceBoot, 5)}},
        {{"", Body(pb::PrintcoreReleaseDevice, 5)}},
        {{"", Body(pb::PrintcoreClose, 5)}},
        {{"request-17", "", since}},
        {{"", since, since}},
    };
}

// Those and the ones refused with a line: a body that is no message, a
// frame above the bound, a message without its delimiter (dropped, no answer).
std::vector<ChurnRequest> EveryKind() {
    std::vector<ChurnRequest> kinds = Quiet();
    const std::string since = Body(JposprinterZMQ::PrintcoreGetMsSinceBoot);
    kinds.push_back({{"", std::string("\xff\xff\xff", 3)}});
    kinds.push_back({{"", std::string(kMaxMessageBytes + 1, 'x')}});
    kinds.push_back({{since}, false});
    return kinds;
}

// The in-use bytes and the server's counts, measured with the console in
// the service log that captures standard output.
struct Measured {
    kov::reqserver_testing::ChurnBytes bytes;
    std::uint64_t taken = 0;
    kov::reqserver::RequestServer::Counters counters;
};

Measured Measure() {
    Measured m;
    kov::reqserver::ServiceLog log(printgate::kSettings.logFileName);
    if (!log.CaptureStandardOutput()) return m;
    printgate_test::RecordingEngine engine;
    printgate_test::RecordingFramework framework;
    printgate::UposPrinterRequestHandlers handlers{engine, framework};
    printgate::UposPrinterZMQServer server{handlers, std::cout};
    server.setEndpointPrefix("tcp://127.0.0.1:");
    server.setMaxMessageBytes(kMaxMessageBytes);
    if (server.prepare("*") != 0) return m;
    const auto taken = [&] {
        const kov::reqserver::RequestServer::Counters c = server.counters();
        return c.requests + c.extraFrames + c.oversized + c.dropped;
    };
    RequestChurn churn(server.boundEndpoint(), [&] { server.processRequest(); }, taken, [&] { engine.calls.clear(); });
    const auto settle = [&] {
        for (int i = 0; i < 200 && server.counters().connections > 0; ++i) server.processRequest();
    };
    m.bytes = MeasureChurn(churn, EveryKind(), Quiet(), kChurnWarmUp, kChurnRequests, settle);
    m.taken = taken();
    m.counters = server.counters();
    return m;
}

TEST(PrintgateMemory, AMillionRequestsFromConnectionsThatComeAndGoLeaveTheHeapAsItWas) {
    kov::testing::TempRoot tree("pgmem-", kov::testing::TempRoot::Layout::RunBelow);
    Measured m;
    {
        kov::reqserver_testing::StandardOutputKept output;  // gtest's lines after the capture
        m = Measure();
    }
    ASSERT_TRUE(m.bytes.answered);
    EXPECT_LE(m.bytes.after, m.bytes.before + kChurnSlackBytes)
        << "in use after the warm-up " << m.bytes.before << " bytes, after " << m.bytes.after;
    EXPECT_EQ(m.taken, kChurnWarmUp + kChurnRequests);
    EXPECT_EQ(m.counters.connections, 0u);
    EXPECT_GT(m.counters.oversized, 0u);
    EXPECT_GT(m.counters.extraFrames, 0u);
    RecordProperty("in_use_before", std::to_string(m.bytes.before));
    RecordProperty("in_use_after", std::to_string(m.bytes.after));
}

}  // namespace printgate_memory_test
