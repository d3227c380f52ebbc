// What printgate's in-process tests and benchmarks share on ZeroMQ: a free
// loopback port, a REQ client with time-outs, one round trip, printgate's
// server with the linked engine and framework on a thread of its own, and a
// raw REP echo that answers every request with one fixed reply (the
// yardstick of the benchmarks).
#pragma once

#include <sstream>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "printgate/printgate_engine.h"
#include "printgate/printgate_framework.h"
#include "printgate/request_handlers.h"
#include "printgate/zmq_server.h"

namespace printgate_test {

// A loopback port nothing listens on right now.
inline std::string FreePort() {
    zmq::context_t ctx(1);
    zmq::socket_t probe(ctx, zmq::socket_type::rep);
    probe.set(zmq::sockopt::linger, 0);
    probe.bind("tcp://127.0.0.1:*");
    const std::string endpoint = probe.get(zmq::sockopt::last_endpoint);
    return endpoint.substr(endpoint.rfind(':') + 1);
}

inline zmq::socket_t ClientOn(zmq::context_t& ctx, const std::string& port, int timeoutMs) {
    zmq::socket_t req(ctx, zmq::socket_type::req);
    req.set(zmq::sockopt::linger, 0);
    req.set(zmq::sockopt::rcvtimeo, timeoutMs);
    req.set(zmq::sockopt::sndtimeo, timeoutMs);
    req.connect("tcp://127.0.0.1:" + port);
    return req;
}

// Sends body and receives the answer; false when either failed.
inline bool RoundTrip(zmq::socket_t& req, const std::string& body, zmq::message_t& answer) {
    if (!req.send(zmq::buffer(body), zmq::send_flags::none)) return false;
    return static_cast<bool>(req.recv(answer, zmq::recv_flags::none));
}

// printgate's server with the engine and framework linked into printgate,
// serving on a free loopback port from its own thread until an Exit ends it
// (the destruction waits for that).
struct LinkedServer {
    printgate::PrintgateLinkedEngine engine;
    printgate::PrintgateLinkedFramework framework;
    printgate::UposPrinterRequestHandlers handlers{engine, framework};
    std::ostringstream console;  // read only after the thread ended
    printgate::UposPrinterZMQServer server{handlers, console};
    std::string port = FreePort();
    std::thread thread;

    LinkedServer() {
        server.setEndpointPrefix("tcp://127.0.0.1:");
        thread = std::thread([this] { server.startServer(port); });
    }
    LinkedServer(const LinkedServer&) = delete;
    LinkedServer& operator=(const LinkedServer&) = delete;
    ~LinkedServer() {
        if (thread.joinable()) thread.join();
    }
};

// A REP socket on its own thread and context (as printgate's server has)
// that answers every request with reply; an empty request ends it.
class RawEcho {
public:
    explicit RawEcho(std::string reply) : reply_(std::move(reply)), port_(FreePort()) {
        thread_ = std::thread([this] {
            zmq::socket_t rep(ctx_, zmq::socket_type::rep);
            rep.set(zmq::sockopt::linger, 0);
            rep.bind("tcp://127.0.0.1:" + port_);
            zmq::message_t in;
            while (rep.recv(in, zmq::recv_flags::none)) {
                const bool stop = in.size() == 0;
                rep.send(zmq::buffer(reply_), zmq::send_flags::none);
                if (stop) break;
            }
        });
    }
    RawEcho(const RawEcho&) = delete;
    RawEcho& operator=(const RawEcho&) = delete;
    // Stops the echo through a client of its own.
    ~RawEcho() {
        zmq::context_t ctx(1);
        zmq::socket_t req = ClientOn(ctx, port_, 10000);
        zmq::message_t answer;
        RoundTrip(req, std::string(), answer);
        req.close();
        thread_.join();
    }
    const std::string& Port() const { return port_; }

private:
    std::string reply_;
    std::string port_;
    zmq::context_t ctx_{1};
    std::thread thread_;
};

}  // namespace printgate_test
