#include "printgate/zmq_server.h"

#include <chrono>
#include <exception>
#include <cstdlib>
#include <ostream>
#include <string>

#include "platform/clock/clock.h"
#include "printgate/printgate_settings.h"

namespace printgate {

UposPrinterZMQServer::UposPrinterZMQServer(UposPrinterRequestHandlers& handlers, std::ostream& console)
    : handlers_(handlers),
      console_(console),
      endpointPrefix_(EndpointPrefixFromEnvironment()),
      maxMessageBytes_(kDefaultMaxMessageBytes) {
    const char* bound = std::getenv(kMaxMessageBytesVariable);
    if (bound != nullptr && !ParseMaxMessageBytes(bound, maxMessageBytes_)) {
        console_ << "UposPrinterZMQServer: ignoring " << kMaxMessageBytesVariable << "=" << bound
                 << " (not a positive byte count)" << std::endl;
    }
}

UposPrinterZMQServer::~UposPrinterZMQServer() {
    closeSocket();
    context_.reset();
}

void UposPrinterZMQServer::closeSocket() {
    if (socket_) {
        socket_->close();
        socket_.reset();
    }
}

std::string UposPrinterZMQServer::boundEndpoint() const {
    if (!socket_) return std::string();
    return socket_->get(zmq::sockopt::last_endpoint);
}

int UposPrinterZMQServer::startServer(const std::string& port) {
    int result = prepare(port);
    if (result == 0) result = serve();
    console_ << "Host port: " << port_ << std::flush;
    return result;
}

int UposPrinterZMQServer::prepare(const std::string& port) {
    try {
        context_ = std::make_unique<zmq::context_t>(1);
        console_ << "UposPrinterZMQServer::startServer(): Context created." << std::endl;
        port_ = port;
        // Without a bound socket no request can ever arrive: the caller ends at once.
        return lazyConnect();
    } catch (const zmq::error_t& e) {
        console_ << "Error in UposPrinterZMQServer::startServer(): " << e.what() << " errno: " << e.num();
        return 1;
    }
}

int UposPrinterZMQServer::serve() {
    try {
        running_ = true;
        while (running_) processRequest();
        return failed_ ? 1 : 0;
    } catch (const zmq::error_t& e) {
        console_ << "Error in UposPrinterZMQServer::startServer(): " << e.what() << " errno: " << e.num();
        running_ = false;
        return 1;
    }
}

int UposPrinterZMQServer::lazyConnect() { return bindSocket(true); }

int UposPrinterZMQServer::bindSocket(bool reportBindError) {
    if (socket_) return 0;
    const std::string endpoint = endpointPrefix_ + port_;
    try {
        socket_ = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::rep);
        console_ << "UposPrinterZMQServer::lazyConnect() connection string: " << endpoint << std::endl;
        socket_->set(zmq::sockopt::linger, 0);
        // One request must not be able to exhaust memory; a larger one drops its connection.
        socket_->set(zmq::sockopt::maxmsgsize, maxMessageBytes_);
        socket_->bind(endpoint);
        console_ << "UposPrinterZMQServer::lazyConnect() context/socket " << (context_ ? 1 : 0) << "/"
                 << (socket_ ? 1 : 0) << std::endl;
        return 0;
    } catch (const zmq::error_t& e) {
        if (reportBindError) console_ << "UposPrinterZMQServer::lazyConnect()" << e.what() << e.num() << std::endl;
        closeSocket();
        return 1;
    }
}

int UposPrinterZMQServer::rcvMsg(zmq::message_t& frame, bool& multiFrame) {
    multiFrame = false;
    if (!socket_) return 1;
    try {
        zmq::pollitem_t items[] = {{static_cast<void*>(*socket_), 0, ZMQ_POLLIN, 0}};
        zmq::poll(items, 1, std::chrono::milliseconds(kPollIntervalMs));
        if ((items[0].revents & ZMQ_POLLIN) == 0) return 2;
        if (!socket_->recv(frame, zmq::recv_flags::none)) return 2;
        // Drain the rest of a multi-part request so that the socket can reply.
        zmq::message_t extra;
        bool more = frame.more();
        while (more) {
            multiFrame = true;
            if (!socket_->recv(extra, zmq::recv_flags::none)) break;
            more = extra.more();
        }
        return 0;
    } catch (const zmq::error_t& e) {
        console_ << "Error in UposPrinterZMQServer::rcvMsg(): " << e.what() << " errno: " << e.num() << std::endl;
        return 1;
    }
}

void UposPrinterZMQServer::processRequest() {
    zmq::message_t frame;
    bool multiFrame = false;
    if (rcvMsg(frame, multiFrame) != 0) return;
    bool exitRequested = false;
    Params reply;
    try {
        reply = multiFrame ? UposPrinterRequestHandlers::ErrorReply(kResultIllegal, "request has more than one frame")
                           : handlers_.HandleBody(frame.data(), frame.size(), exitRequested);
    } catch (const std::exception& e) {
        // The client waits for its reply whatever went wrong here.
        reply = UposPrinterRequestHandlers::ErrorReply(kResultFailure, e.what());
    }
    sndMsg(reply);
    if (exitRequested) running_ = false;
}

bool UposPrinterZMQServer::sendFrame(const void* data, std::size_t size) {
    try {
        zmq::message_t message(data, size);
        if (socket_->send(message, zmq::send_flags::none)) return true;
        console_ << "Error in UposPrinterZMQServer::sendMsg(): reply not sent" << std::endl;
    } catch (const zmq::error_t& e) {
        console_ << "Error in UposPrinterZMQServer::sendMsg(): " << e.what() << " errno: " << e.num() << std::endl;
    }
    return false;
}

int UposPrinterZMQServer::sndMsg(Params& reply) {
    std::string bytes;
    if (!reply.SerializeToString(&bytes)) {
        // The socket owes the client a reply: send a short failure instead.
        Params failure = UposPrinterRequestHandlers::ErrorReply(kResultFailure, "reply could not be serialised");
        bytes.clear();
        failure.SerializeToString(&bytes);
    }
    reply.Clear();
    if (sendFrame(bytes.data(), bytes.size())) return 0;
    // A REP socket that failed to send stays in the wrong state: start afresh.
    // ZeroMQ releases the old listener on its I/O thread, so the port may
    // stay taken for a moment: retry for up to a second.
    closeSocket();
    int bound = 1;
    for (int attempt = 1; attempt <= kRebindAttempts && bound != 0; ++attempt) {
        bound = bindSocket(attempt == kRebindAttempts);
        if (bound != 0 && attempt < kRebindAttempts) kov::ClockSleepMs(kRebindPauseMs);
    }
    if (bound != 0) {
        // Nothing can arrive without a socket: end the loop with the error.
        running_ = false;
        failed_ = true;
    }
    return 1;
}

}  // namespace printgate
