// UposPrinterZMQServer: the ZeroMQ reply server of the printer protocol.
// It binds one REP socket, waits for requests in 50 ms polls and answers each
// one (exactly one reply per request) until an Exit request arrives.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include <zmq.hpp>

#include "printgate/request_handlers.h"

namespace printgate {

constexpr int kPollIntervalMs = 50;
// Re-binding after a failed send: attempts and the pause between them.
constexpr int kRebindAttempts = 100;
constexpr int kRebindPauseMs = 10;

class UposPrinterZMQServer {
public:
    // Console lines go to console. The endpoint prefix and the message bound
    // come from the environment (printgate_settings.h).
    UposPrinterZMQServer(UposPrinterRequestHandlers& handlers, std::ostream& console);
    virtual ~UposPrinterZMQServer();
    UposPrinterZMQServer(const UposPrinterZMQServer&) = delete;
    UposPrinterZMQServer& operator=(const UposPrinterZMQServer&) = delete;

    // Creates the context, binds to prefix + port and serves until Exit.
    // 0 after Exit; 1 when binding failed (the loop does not run) or a
    // ZeroMQ error left the loop.
    int startServer(const std::string& port);
    // The two halves of startServer: create the context and bind (0 or 1),
    // then serve requests until Exit (0, or 1 after a ZeroMQ error).
    int prepare(const std::string& port);
    int serve();
    // Creates and binds the socket once; 0 when a socket is bound.
    int lazyConnect();
    // 0 a request arrived (its first frame in frame; the others are drained
    // and multiFrame set), 1 a receive error, 2 nothing arrived within the poll time.
    int rcvMsg(zmq::message_t& frame, bool& multiFrame);
    // One step of the request loop.
    void processRequest();
    // Sends one reply and clears it; 0 sent, 1 not sent (the socket is then
    // closed and bound again, so the next request can be received).
    int sndMsg(Params& reply);

    void setEndpointPrefix(const std::string& prefix) { endpointPrefix_ = prefix; }
    void setMaxMessageBytes(int64_t bytes) { maxMessageBytes_ = bytes; }
    // The endpoint the socket is bound to ("tcp://127.0.0.1:40123"); empty before.
    std::string boundEndpoint() const;

private:
    void closeSocket();
    int bindSocket(bool reportBindError);
    bool sendFrame(const void* data, std::size_t size);

    UposPrinterRequestHandlers& handlers_;
    std::ostream& console_;
    std::unique_ptr<zmq::context_t> context_;
    std::unique_ptr<zmq::socket_t> socket_;
    std::string endpointPrefix_;
    std::string port_;
    bool running_ = false;
    bool failed_ = false;  // the socket could not be bound again after a failed send
    int64_t maxMessageBytes_;
};

}  // namespace printgate
