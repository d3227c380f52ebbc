#include "drawerhub/zmq_server.h"

#include <charconv>
#include <ostream>
#include <utility>

#include "drawerhub/drawer_library.h"
#include "platform/reqserver/params.h"

namespace drawerhub {

kov::reqserver::ServerOptions UposCashDrawerZMQServer::Options(std::ostream& console) {
    kov::reqserver::ServerOptions options;
    options.className = "UposCashDrawerZMQServer";
    options.endpointPrefix = kSettings.EndpointPrefix();
    options.maxMessageBytes = kSettings.MaxMessageBytes(options.className, console);
    // A port that cannot be bound ends the program at once.
    options.endOnBindFailure = true;
    return options;
}

UposCashDrawerZMQServer::UposCashDrawerZMQServer(std::ostream& console)
    : console_(console), server_(*this, Options(console)) {
    // A claim that waits for another holder sees that holder's application end.
    DrawerClaimWaitHookSet([this] { endHoldsOfEndedApplications(kov::reqserver::ApplicationHolds::Look::kNow); });
    // Every wait of the library watches the application that asked for it.
    DrawerWaitCallerGoneHookSet([this] { return caller_.Gone(); });
    handlers_.SetEndedLineOutput([this](const std::string& line) { console_ << line << std::flush; });
    handlers_.SetCommandOutput([this](int command) { commandLine(command); });
    // The sender of a request is found only for a request that needs it.
    handlers_.SetPeerSource([this] { return &server_.requestPeer(); });
}

UposCashDrawerZMQServer::~UposCashDrawerZMQServer() {
    DrawerClaimWaitHookSet(nullptr);
    DrawerWaitCallerGoneHookSet(nullptr);
}

void UposCashDrawerZMQServer::endHoldsOfEndedApplications(kov::reqserver::ApplicationHolds::Look look) {
    for (const std::string& line : handlers_.EndHoldsOfEndedApplications(look)) console_ << line << std::flush;
}

int UposCashDrawerZMQServer::startServer(const std::string& port) { return server_.startServer(port); }

int UposCashDrawerZMQServer::lazyConnect(const std::string& port) { return server_.prepare(port); }

int UposCashDrawerZMQServer::serve() { return server_.serve(); }

kov::reqserver::StepResult UposCashDrawerZMQServer::processRequest() { return server_.processRequest(); }

void UposCashDrawerZMQServer::requestStop() { server_.requestStop(); }

std::string UposCashDrawerZMQServer::boundEndpoint() const { return server_.boundEndpoint(); }

std::string UposCashDrawerZMQServer::bindError() const {
    const std::string error = server_.bindError();
    return error.empty() ? "could not start its server" : error;
}

kov::reqserver::RequestServer::Counters UposCashDrawerZMQServer::counters() const { return server_.counters(); }

kov::reqserver::HandlerResult UposCashDrawerZMQServer::handle(std::string_view body) {
    kov::reqserver::HandlerResult result;
    handleInto(body, result);
    return result;
}

void UposCashDrawerZMQServer::handleInto(std::string_view body, kov::reqserver::HandlerResult& result) {
    int command = -1;
    // The command's line is said by the handlers (commandLine) before the
    // command runs; a request refused before any command ran is said here.
    caller_.Begin(&server_.requestPeer());
    const Params& reply = handlers_.HandleBody(body.data(), body.size(), result.stop, command);
    if (command < 0) console_ << "\nUposCashDrawerZMQServer: request refused: " << reply.errortext() << std::endl;
    reply.SerializeToString(&result.reply);
    // A wait that ended with the application that asked: what it held ends
    // now, before the next request, with its line in the log.
    if (caller_.SawGone()) endHoldsOfEndedApplications(kov::reqserver::ApplicationHolds::Look::kNow);
    caller_.Begin(nullptr);
}

std::string UposCashDrawerZMQServer::extraFramesReply() {
    return kov::reqserver::ErrorReply<Params>(kResultIllegal, "request has more than one frame")
        .SerializeAsString();
}

bool UposCashDrawerZMQServer::oversizedReply(std::string_view why, std::string& reply) {
    reply = kov::reqserver::ErrorReply<Params>(kResultIllegal, "request refused: " + std::string(why))
                .SerializeAsString();
    return true;
}

bool UposCashDrawerZMQServer::failureReply(std::string_view what, std::string& reply) {
    // The client waits for its reply whatever went wrong in the handler.
    reply = kov::reqserver::ErrorReply<Params>(kResultFailure, std::string(what)).SerializeAsString();
    return true;
}

void UposCashDrawerZMQServer::pollStep(kov::reqserver::StepResult result) {
    endHoldsOfEndedApplications(kov::reqserver::LookOfStep(result));
    if (progress_) {
        progress_(".");
    } else {
        console_ << "." << std::flush;
    }
}

void UposCashDrawerZMQServer::setProgressOutput(std::function<void(std::string_view)> progress) {
    progress_ = std::move(progress);
}

void UposCashDrawerZMQServer::commandLine(int command) {
    // "\ncmd:N" and the line's end in one write (one hand-off to the log).
    char line[32] = "\ncmd:";
    const std::to_chars_result number = std::to_chars(line + 5, line + sizeof line - 1, command);
    *number.ptr = '\n';
    console_.write(line, number.ptr + 1 - line).flush();
}

void UposCashDrawerZMQServer::console(std::string_view text) { console_ << text << std::flush; }

}  // namespace drawerhub
