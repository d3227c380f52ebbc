// Round-trip latency of GetMsSinceBoot through printgate's server, against a
// raw ZeroMQ REQ/REP echo that moves messages of the same sizes, in one run.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "printgate/printgate_engine.h"
#include "printgate/printgate_framework.h"
#include "printgate/request_handlers.h"
#include "printgate/zmq_server.h"

namespace {

std::string BenchFreePort() {
    zmq::context_t ctx(1);
    zmq::socket_t probe(ctx, zmq::socket_type::rep);
    probe.set(zmq::sockopt::linger, 0);
    probe.bind("tcp://127.0.0.1:*");
    const std::string endpoint = probe.get(zmq::sockopt::last_endpoint);
    return endpoint.substr(endpoint.rfind(':') + 1);
}

std::string Request(JposprinterZMQ::CmdTypePrn cmd) {
    printgate::Params p;
    p.set_cmd(cmd);
    return p.SerializeAsString();
}

zmq::socket_t BenchClient(zmq::context_t& ctx, const std::string& port) {
    zmq::socket_t req(ctx, zmq::socket_type::req);
    req.set(zmq::sockopt::linger, 0);
    req.set(zmq::sockopt::rcvtimeo, 10000);
    req.connect("tcp://127.0.0.1:" + port);
    return req;
}

bool RoundTrip(zmq::socket_t& req, const std::string& body, zmq::message_t& answer) {
    if (!req.send(zmq::buffer(body), zmq::send_flags::none)) return false;
    return static_cast<bool>(req.recv(answer, zmq::recv_flags::none));
}

void BM_PrintgateGetMsSinceBoot(benchmark::State& state) {
    printgate::PrintgateLinkedEngine engine;
    printgate::PrintgateLinkedFramework framework;
    printgate::UposPrinterRequestHandlers handlers(engine, framework);
    std::ostringstream console;
    printgate::UposPrinterZMQServer server(handlers, console);
    server.setEndpointPrefix("tcp://127.0.0.1:");
    const std::string port = BenchFreePort();
    std::thread serving([&] { server.startServer(port); });

    zmq::context_t ctx(1);
    zmq::socket_t req = BenchClient(ctx, port);
    const std::string body = Request(JposprinterZMQ::PrintcoreGetMsSinceBoot);
    zmq::message_t answer;
    if (!RoundTrip(req, body, answer)) state.SkipWithError("no reply");
    for (auto _ : state) {
        if (!RoundTrip(req, body, answer)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    state.counters["reply_bytes"] = static_cast<double>(answer.size());
    RoundTrip(req, Request(JposprinterZMQ::PrintcoreExit), answer);
    serving.join();
}
BENCHMARK(BM_PrintgateGetMsSinceBoot)->UseRealTime();

void BM_RawZmqEcho(benchmark::State& state) {
    // The echo answers with a message of the size printgate's reply has.
    printgate::Params replyShape;
    replyShape.add_uint64param(PrintcoreGetMsSinceBoot());
    replyShape.set_errorcode(0);
    const std::string reply = replyShape.SerializeAsString();
    const std::string port = BenchFreePort();
    // Its own context, as printgate's server has.
    zmq::context_t echoCtx(1);
    std::thread echo([&] {
        zmq::socket_t rep(echoCtx, zmq::socket_type::rep);
        rep.set(zmq::sockopt::linger, 0);
        rep.bind("tcp://127.0.0.1:" + port);
        zmq::message_t in;
        while (rep.recv(in, zmq::recv_flags::none)) {
            const bool stop = in.size() == 0;
            rep.send(zmq::buffer(reply), zmq::send_flags::none);
            if (stop) break;
        }
    });
    zmq::context_t ctx(1);
    zmq::socket_t req = BenchClient(ctx, port);
    const std::string body = Request(JposprinterZMQ::PrintcoreGetMsSinceBoot);
    zmq::message_t answer;
    if (!RoundTrip(req, body, answer)) state.SkipWithError("no reply");
    for (auto _ : state) {
        if (!RoundTrip(req, body, answer)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    state.counters["reply_bytes"] = static_cast<double>(answer.size());
    RoundTrip(req, std::string(), answer);
    req.close();
    echo.join();
}
BENCHMARK(BM_RawZmqEcho)->UseRealTime();

}  // namespace
