// What the in-process tests and benchmarks of the request-reply services
// share on ZeroMQ: a free loopback port, a REQ client with time-outs, one
// round trip, and a raw REP echo that answers every request with one fixed
// reply (the yardstick of the benchmarks), on a thread of this process or in
// a process of its own. Header only, over cppzmq.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <zmq.hpp>

namespace kov::reqserver_testing {

// A loopback port nothing listens on right now, and one this process has
// not been given before: the kernel may give a port that was just released
// back at the next bind, and a test that takes the ports of several services
// before they bind them would otherwise give two services one port.
inline std::string FreePort() {
    static std::mutex givenMutex;
    static std::set<std::string> given;
    zmq::context_t ctx(1);
    for (;;) {
        zmq::socket_t probe(ctx, zmq::socket_type::rep);
        probe.set(zmq::sockopt::linger, 0);
        probe.bind("tcp://127.0.0.1:*");
        const std::string endpoint = probe.get(zmq::sockopt::last_endpoint);
        std::string port = endpoint.substr(endpoint.rfind(':') + 1);
        std::lock_guard<std::mutex> lock(givenMutex);
        if (given.insert(port).second) return port;
    }
}

// A REQ client connected to endpoint, sends and receives timing out after
// timeoutMs; with the routing identity given, if any.
inline zmq::socket_t ClientAt(zmq::context_t& ctx, const std::string& endpoint, int timeoutMs,
                              const std::string& identity = {}) {
    zmq::socket_t req(ctx, zmq::socket_type::req);
    req.set(zmq::sockopt::linger, 0);
    if (!identity.empty()) req.set(zmq::sockopt::routing_id, identity);
    req.set(zmq::sockopt::rcvtimeo, timeoutMs);
    req.set(zmq::sockopt::sndtimeo, timeoutMs);
    req.connect(endpoint);
    return req;
}

// A REQ client of a loopback port.
inline zmq::socket_t ClientOn(zmq::context_t& ctx, const std::string& port, int timeoutMs) {
    return ClientAt(ctx, "tcp://127.0.0.1:" + port, timeoutMs);
}

// Sends body and receives the answer; false when either failed.
inline bool RoundTrip(zmq::socket_t& req, const std::string& body, zmq::message_t& answer) {
    if (!req.send(zmq::buffer(body), zmq::send_flags::none)) return false;
    return static_cast<bool>(req.recv(answer, zmq::recv_flags::none));
}

// A REP echo on the port: answers every request with reply until an empty
// request, which it answers too.
inline void ServeEcho(zmq::context_t& ctx, const std::string& port, const std::string& reply) {
    zmq::socket_t rep(ctx, zmq::socket_type::rep);
    rep.set(zmq::sockopt::linger, 0);
    rep.bind("tcp://127.0.0.1:" + port);
    zmq::message_t in;
    while (rep.recv(in, zmq::recv_flags::none)) {
        const bool stop = in.size() == 0;
        rep.send(zmq::buffer(reply), zmq::send_flags::none);
        if (stop) break;
    }
}

// A REP socket on a free loopback port, on its own thread and context (as a
// service's server has), that answers every request with reply; an empty
// request ends it.
class RawEcho {
public:
    explicit RawEcho(std::string reply) : reply_(std::move(reply)), port_(FreePort()) {
        thread_ = std::thread([this] { ServeEcho(ctx_, port_, reply_); });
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

// The same echo in a child process of its own (the peer of a round trip
// through a service process: every round trip crosses two processes), in a
// session of its own as a control starts a service (platform/proc Spawn).
// Where the kernel groups each session's processes for CPU time (autogroup),
// a process in the client's session is scheduled as a part of the client,
// which a service never is: one core then costs a service's round trip
// about 12 us more than an echo that shares the client's session. Made with
// fork, so it must be made while this process runs no other thread; the
// child makes its own ZeroMQ context and ends with _exit.
class RawEchoProcess {
public:
    explicit RawEchoProcess(const std::string& reply) : port_(FreePort()) {
        child_ = ::fork();
        if (child_ == 0) {
            ::setsid();
            {
                zmq::context_t ctx(1);
                ServeEcho(ctx, port_, reply);
            }
            ::_exit(0);
        }
    }
    RawEchoProcess(const RawEchoProcess&) = delete;
    RawEchoProcess& operator=(const RawEchoProcess&) = delete;
    // Stops the echo through a client of its own; killed when it does not answer.
    ~RawEchoProcess() {
        if (child_ <= 0) return;
        {
            zmq::context_t ctx(1);
            zmq::socket_t req = ClientOn(ctx, port_, 5000);
            zmq::message_t answer;
            if (!RoundTrip(req, std::string(), answer)) ::kill(child_, SIGKILL);
        }
        int status = 0;
        ::waitpid(child_, &status, 0);
    }
    bool Started() const { return child_ > 0; }
    const std::string& Port() const { return port_; }
    pid_t Pid() const { return child_; }

private:
    std::string port_;
    pid_t child_ = -1;
};

}  // namespace kov::reqserver_testing
