/*
 * Serves the printer protocol by placing the request handlers behind the shared request server
 * core. Calls run both ways: the start, prepare, serve and step methods forward to the owned
 * RequestServer, and the core calls back into this object for replies, idle work and messages.
 * Options are handed over when that RequestServer is built, so a setter replaces it and belongs
 * before prepare.
 */
#include "printgate/zmq_server.h"

#include <ostream>
#include <string>

#include "platform/reqserver/params.h"

namespace printgate {

UposPrinterZMQServer::UposPrinterZMQServer(UposPrinterRequestHandlers& handlers, std::ostream& console)
    : handlers_(handlers), console_(console) {
    options_.className = "UposPrinterZMQServer";
    options_.endpointPrefix = kSettings.EndpointPrefix();
    // Needs className and console_ set already, as both are passed along here.
    options_.maxMessageBytes = kSettings.MaxMessageBytes(options_.className, console_);
    options_.pollIntervalMs = kPollIntervalMs;
    // Without a bound socket no request can ever arrive: end at once.
    options_.endOnBindFailure = true;
    // Comes last, since the core is built from the finished options_.
    rebuildServer();
}

UposPrinterZMQServer::~UposPrinterZMQServer() = default;

// The old core is destroyed before its successor is built, so two never exist together. Whatever
// the old one had bound goes with it.
void UposPrinterZMQServer::rebuildServer() {
    server_.reset();
    server_ = std::make_unique<kov::reqserver::RequestServer>(*this, options_);
}

void UposPrinterZMQServer::setEndpointPrefix(const std::string& prefix) {
    options_.endpointPrefix = prefix;
    rebuildServer();
}

void UposPrinterZMQServer::setMaxMessageBytes(int64_t bytes) {
    options_.maxMessageBytes = bytes;
    rebuildServer();
}

int UposPrinterZMQServer::startServer(const std::string& port) { return server_->startServer(port); }

int UposPrinterZMQServer::prepare(const std::string& port) { return server_->prepare(port); }

int UposPrinterZMQServer::serve() { return server_->serve(); }

kov::reqserver::StepResult UposPrinterZMQServer::processRequest() { return server_->processRequest(); }

std::string UposPrinterZMQServer::boundEndpoint() const { return server_->boundEndpoint(); }

// The result is never empty, so it cannot tell success from failure; go by the return value of
// prepare().
std::string UposPrinterZMQServer::bindError() const {
    const std::string error = server_->bindError();
    return error.empty() ? "could not start its server" : error;
}

kov::reqserver::RequestServer::Counters UposPrinterZMQServer::counters() const { return server_->counters(); }

std::string UposPrinterZMQServer::Serialize(const Params& reply) {
    std::string bytes;
    if (reply.SerializeToString(&bytes)) return bytes;
    // The client waits for its reply: send a short failure instead.
    bytes.clear();
    kov::reqserver::ErrorReply<Params>(kResultFailure, "reply could not be serialised").SerializeToString(&bytes);
    return bytes;
}

// HandleBody reports an Exit through exitRequested. The reply is filled in either way, so the
// request that stops the server has its answer too.
kov::reqserver::HandlerResult UposPrinterZMQServer::handle(std::string_view body) {
    kov::reqserver::HandlerResult result;
    bool exitRequested = false;
    result.reply = Serialize(handlers_.HandleBody(body.data(), body.size(), exitRequested, &server_->requestPeer()));
    result.stop = exitRequested;
    return result;
}

std::string UposPrinterZMQServer::extraFramesReply() {
    return Serialize(kov::reqserver::ErrorReply<Params>(kResultIllegal, "request has more than one frame"));
}

bool UposPrinterZMQServer::oversizedReply(std::string_view why, std::string& reply) {
    reply = Serialize(kov::reqserver::ErrorReply<Params>(kResultIllegal, "request refused: " + std::string(why)));
    return true;
}

bool UposPrinterZMQServer::failureReply(std::string_view what, std::string& reply) {
    reply = Serialize(kov::reqserver::ErrorReply<Params>(kResultFailure, std::string(what)));
    return true;
}

// Runs the same whatever the step's result was, so holds also end while no request arrives.
void UposPrinterZMQServer::pollStep(kov::reqserver::StepResult) {
    for (const std::string& line : handlers_.EndHoldsOfEndedApplications()) console(line);
}

void UposPrinterZMQServer::dropped(std::string_view reason) {
    handlers_.TraceServiceLine("request dropped: " + std::string(reason));
}

// Adds no line break, so the text must bring its own. The flush makes each message visible at
// once.
void UposPrinterZMQServer::console(std::string_view text) { console_ << text << std::flush; }

}  // namespace printgate
