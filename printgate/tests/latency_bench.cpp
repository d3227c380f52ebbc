// Round-trip latency of GetMsSinceBoot through printgate's server (in
// process, and through a printgate process), against a raw ZeroMQ REQ/REP
// echo that moves messages of the same sizes, in one run.
#include <benchmark/benchmark.h>

#include <string>

#include <zmq.hpp>

#include "platform/reqserver/testing/round_trip_bench.h"
#include "platform/reqserver/testing/service_bench.h"
#include "printgate/printgate_engine.h"
#include "printgate/printgate_framework.h"
#include "printgate/request_handlers.h"
#include "printgate/tests/zmq_test_support.h"
#include "printgate/zmq_server.h"

namespace {

using printgate_test::ClientOn;
using printgate_test::RoundTrip;

std::string Request(JposprinterZMQ::CmdTypePrn cmd) {
    printgate::Params p;
    p.set_cmd(cmd);
    return p.SerializeAsString();
}

// The timed GetMsSinceBoot round trips with a printgate on port, which Exit ends.
void TimeGetMsSinceBoot(benchmark::State& state, const std::string& port) {
    zmq::context_t ctx(1);
    zmq::socket_t req = ClientOn(ctx, port, 10000);
    const std::string body = Request(JposprinterZMQ::PrintcoreGetMsSinceBoot);
    zmq::message_t answer;
    kov::reqserver_testing::TimeRoundTrips(state, req, body, answer);
    state.counters["reply_bytes"] = static_cast<double>(answer.size());
    RoundTrip(req, Request(JposprinterZMQ::PrintcoreExit), answer);
}

void BM_PrintgateGetMsSinceBoot(benchmark::State& state) {
    printgate_test::LinkedServer gate;
    TimeGetMsSinceBoot(state, gate.port);
}
BENCHMARK(BM_PrintgateGetMsSinceBoot)->UseRealTime();

// GetMsSinceBoot through a printgate process of the build, as a control
// reaches it (its console through its service log).
void BM_PrintgateServiceGetMsSinceBoot(benchmark::State& state) {
    kov::reqserver_testing::ServiceUnderTest service(PRINTGATE_PROGRAM, "printgate-bench-");
    if (!service.Started()) {
        state.SkipWithError(service.Error().c_str());
        return;
    }
    TimeGetMsSinceBoot(state, service.Port());
}
BENCHMARK(BM_PrintgateServiceGetMsSinceBoot)->UseRealTime();

void BM_RawZmqEcho(benchmark::State& state) {
    // The echo answers with a message of the size printgate's reply has.
    printgate::Params replyShape;
    replyShape.add_uint64param(PrintcoreGetMsSinceBoot());
    replyShape.set_errorcode(0);
    printgate_test::RawEcho echo(replyShape.SerializeAsString());
    zmq::context_t ctx(1);
    zmq::socket_t req = ClientOn(ctx, echo.Port(), 10000);
    const std::string body = Request(JposprinterZMQ::PrintcoreGetMsSinceBoot);
    zmq::message_t answer;
    kov::reqserver_testing::TimeRoundTrips(state, req, body, answer);
    state.counters["reply_bytes"] = static_cast<double>(answer.size());
}
BENCHMARK(BM_RawZmqEcho)->UseRealTime();

}  // namespace
