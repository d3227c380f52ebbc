// What printgate's in-process tests and benchmarks share on ZeroMQ: the
// service test client of platform/reqserver/testing (a free loopback port, a
// REQ client with time-outs, one round trip, the raw REP echo that is the
// yardstick of the benchmarks) and printgate's server with the linked engine
// and framework on a thread of its own.
#pragma once

#include <sstream>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "platform/reqserver/testing/zmq_test_client.h"
#include "printgate/printgate_engine.h"
#include "printgate/printgate_framework.h"
#include "printgate/request_handlers.h"
#include "printgate/zmq_server.h"

namespace printgate_test {

using kov::reqserver_testing::ClientOn;
using kov::reqserver_testing::FreePort;
using kov::reqserver_testing::RawEcho;
using kov::reqserver_testing::RoundTrip;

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

}  // namespace printgate_test
