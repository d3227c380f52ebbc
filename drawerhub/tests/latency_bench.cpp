// Round-trip latency of Opened on the test drawer through drawerhub's server
// (in process, and through a drawerhub process with its service log),
// against a raw ZeroMQ REQ/REP echo that moves messages of the same sizes,
// on a thread of this process (the in-process row's peer) and in a process of
// its own (the service process's peer), in one run. The echo process, like
// drawerhub's, runs in a session of its own (see RawEchoProcess).
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "drawerhub/drawer_library.h"
#include "drawerhub/zmq_server.h"
#include "platform/reqserver/testing/round_trip_bench.h"
#include "platform/reqserver/testing/service_bench.h"

namespace {

using drawerhub::Params;
namespace pb = JposcashdrawerZMQ;

// The handle drawerhub gave, so that the echo moves requests of the same size.
std::uint32_t g_benchHandle = 12345;

using kov::reqserver_testing::RoundTrip;

Params Parse(const zmq::message_t& m) {
    Params p;
    p.ParseFromArray(m.data(), static_cast<int>(m.size()));
    return p;
}

std::string OpenedRequest(std::uint32_t handle) {
    Params p;
    p.set_cmd(pb::PrintcoreOpened);
    p.set_insthdl(handle);
    return p.SerializeAsString();
}

// Init, Open of the test drawer and SetDeviceEnabled: the drawer's handle,
// 0 when drawerhub did not answer.
std::uint32_t EnabledTestDrawer(zmq::socket_t& req) {
    zmq::message_t answer;
    Params p;
    p.set_cmd(pb::PrintcoreInit);
    if (!RoundTrip(req, p.SerializeAsString(), answer)) return 0;
    p.Clear();
    p.set_cmd(pb::PrintcoreOpen);
    p.add_strparam("KorvaneCashDrawerTest");
    RoundTrip(req, p.SerializeAsString(), answer);
    const std::uint32_t handle = Parse(answer).insthdl();
    p.Clear();
    p.set_cmd(pb::PrintcoreSetDeviceEnabled);
    p.set_insthdl(handle);
    p.add_boolparam(true);
    RoundTrip(req, p.SerializeAsString(), answer);
    return handle;
}

void BM_DrawerhubOpened(benchmark::State& state) {
    std::ostringstream console;
    std::ostringstream library;
    drawerhub::DrawerConsoleSet(&library);
    drawerhub::UposCashDrawerZMQServer server(console);
    if (server.lazyConnect("*") != 0) {
        state.SkipWithError("no port");
        return;
    }
    const std::string endpoint = server.boundEndpoint();
    std::thread serving([&] { server.serve(); });

    zmq::context_t ctx(1);
    zmq::socket_t req = kov::reqserver_testing::ClientAt(ctx, endpoint, 10000);
    zmq::message_t answer;
    Params p;
    const std::uint32_t handle = EnabledTestDrawer(req);
    g_benchHandle = handle;

    const std::string body = OpenedRequest(handle);
    if (!RoundTrip(req, body, answer) || Parse(answer).errorcode() != 0) state.SkipWithError("Opened failed");
    for (auto _ : state) {
        if (!RoundTrip(req, body, answer)) {
            state.SkipWithError("no reply");
            break;
        }
        // The console is a string stream here: keep it from growing without end.
        if (library.tellp() > (1 << 20)) library.str(std::string());
        if (console.tellp() > (1 << 20)) console.str(std::string());
    }
    state.counters["request_bytes"] = static_cast<double>(body.size());
    state.counters["reply_bytes"] = static_cast<double>(answer.size());
    p.Clear();
    p.set_cmd(pb::PrintcoreExit);
    RoundTrip(req, p.SerializeAsString(), answer);
    serving.join();
    drawerhub::DrawerConsoleSet(nullptr);
}
BENCHMARK(BM_DrawerhubOpened)->UseRealTime();

// Opened through a drawerhub process of the build, as a control reaches it:
// its console (the "cmd:" and "RETURN:" lines of every request) goes through
// its service log's stream into drawerhub.log.
void BM_DrawerhubServiceOpened(benchmark::State& state) {
    kov::reqserver_testing::ServiceUnderTest service(DRAWERHUB_PROGRAM, "drawerhub-bench-");
    if (!service.Started()) {
        state.SkipWithError(service.Error().c_str());
        return;
    }
    zmq::context_t ctx(1);
    zmq::socket_t req = kov::reqserver_testing::ClientOn(ctx, service.Port(), 10000);
    zmq::message_t answer;
    Params p;
    const std::uint32_t handle = EnabledTestDrawer(req);
    if (handle == 0) {
        state.SkipWithError("drawerhub did not answer");
        return;
    }
    const std::string body = OpenedRequest(handle);
    if (kov::reqserver_testing::TimeRoundTrips(state, req, body, answer) && Parse(answer).errorcode() != 0)
        state.SkipWithError("Opened failed");
    state.counters["request_bytes"] = static_cast<double>(body.size());
    state.counters["reply_bytes"] = static_cast<double>(answer.size());
    p.Clear();
    p.set_cmd(pb::PrintcoreExit);
    RoundTrip(req, p.SerializeAsString(), answer);
}
BENCHMARK(BM_DrawerhubServiceOpened)->UseRealTime();

// The echo answers with a message of the size drawerhub's Opened reply has.
std::string EchoReply() {
    Params shape;
    shape.add_boolparam(false);
    shape.set_errortext("RETURN:[0] OK");
    shape.set_errorcode(0);
    return shape.SerializeAsString();
}

// Opened round trips through an echo on the port, timed.
void TimeEchoRoundTrips(benchmark::State& state, const std::string& port) {
    zmq::context_t ctx(1);
    zmq::socket_t req = kov::reqserver_testing::ClientOn(ctx, port, 10000);
    const std::string body = OpenedRequest(g_benchHandle);
    zmq::message_t answer;
    kov::reqserver_testing::TimeRoundTrips(state, req, body, answer);
    state.counters["request_bytes"] = static_cast<double>(body.size());
    state.counters["reply_bytes"] = static_cast<double>(answer.size());
}

void BM_RawZmqEcho(benchmark::State& state) {
    kov::reqserver_testing::RawEcho echo(EchoReply());
    TimeEchoRoundTrips(state, echo.Port());
}
BENCHMARK(BM_RawZmqEcho)->UseRealTime();

// The echo in a process and a session of its own, as drawerhub's process is
// to the client.
void BM_RawZmqEchoProcess(benchmark::State& state) {
    kov::reqserver_testing::RawEchoProcess echo(EchoReply());
    if (!echo.Started()) {
        state.SkipWithError("no echo process");
        return;
    }
    TimeEchoRoundTrips(state, echo.Port());
}
BENCHMARK(BM_RawZmqEchoProcess)->UseRealTime();

}  // namespace
