// Round-trip latency of Opened on the test drawer through drawerhub's server,
// against a raw ZeroMQ REQ/REP echo that moves messages of the same sizes,
// in one run.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "drawerhub/drawer_library.h"
#include "drawerhub/zmq_server.h"

namespace {

using drawerhub::Params;
namespace pb = JposcashdrawerZMQ;

// The handle drawerhub gave, so that the echo moves requests of the same size.
std::uint32_t g_benchHandle = 12345;

zmq::socket_t BenchClient(zmq::context_t& ctx, const std::string& endpoint) {
    zmq::socket_t req(ctx, zmq::socket_type::req);
    req.set(zmq::sockopt::linger, 0);
    req.set(zmq::sockopt::rcvtimeo, 10000);
    req.connect(endpoint);
    return req;
}

bool RoundTrip(zmq::socket_t& req, const std::string& body, zmq::message_t& answer) {
    if (!req.send(zmq::buffer(body), zmq::send_flags::none)) return false;
    return static_cast<bool>(req.recv(answer, zmq::recv_flags::none));
}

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
    zmq::socket_t req = BenchClient(ctx, endpoint);
    zmq::message_t answer;
    Params p;
    p.set_cmd(pb::PrintcoreInit);
    RoundTrip(req, p.SerializeAsString(), answer);
    p.Clear();
    p.set_cmd(pb::PrintcoreOpen);
    p.add_strparam("KorvaneCashDrawerTest");
    RoundTrip(req, p.SerializeAsString(), answer);
    const std::uint32_t handle = Parse(answer).insthdl();
    g_benchHandle = handle;
    p.Clear();
    p.set_cmd(pb::PrintcoreSetDeviceEnabled);
    p.set_insthdl(handle);
    p.add_boolparam(true);
    RoundTrip(req, p.SerializeAsString(), answer);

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

void BM_RawZmqEcho(benchmark::State& state) {
    // The echo answers with a message of the size drawerhub's Opened reply has.
    Params shape;
    shape.add_boolparam(false);
    shape.set_errortext("RETURN:[0] OK");
    shape.set_errorcode(0);
    const std::string reply = shape.SerializeAsString();
    zmq::context_t echoCtx(1);
    zmq::socket_t rep(echoCtx, zmq::socket_type::rep);
    rep.set(zmq::sockopt::linger, 0);
    rep.bind("tcp://127.0.0.1:*");
    const std::string endpoint = rep.get(zmq::sockopt::last_endpoint);
    std::thread echo([&] {
        zmq::message_t in;
        while (rep.recv(in, zmq::recv_flags::none)) {
            const bool stop = in.size() == 0;
            rep.send(zmq::buffer(reply), zmq::send_flags::none);
            if (stop) break;
        }
    });
    zmq::context_t ctx(1);
    zmq::socket_t req = BenchClient(ctx, endpoint);
    const std::string body = OpenedRequest(g_benchHandle);
    zmq::message_t answer;
    if (!RoundTrip(req, body, answer)) state.SkipWithError("no reply");
    for (auto _ : state) {
        if (!RoundTrip(req, body, answer)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    state.counters["request_bytes"] = static_cast<double>(body.size());
    state.counters["reply_bytes"] = static_cast<double>(answer.size());
    RoundTrip(req, std::string(), answer);
    req.close();
    echo.join();
}
BENCHMARK(BM_RawZmqEcho)->UseRealTime();

}  // namespace
