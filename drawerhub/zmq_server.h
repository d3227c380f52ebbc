// UposCashDrawerZMQServer: the reply server of the cash-drawer protocol. It
// serves on the shared request server core (platform/reqserver: one socket
// on loopback, each connection answered on itself, 50 ms polls, every
// envelope checked) and hands each request to the drawer library through
// the request handlers, one request at a time, until an Exit leaves the
// drawer library uninitialised.
//
// Console: "." after every poll step, "cmd:N" on a line of its own for each
// request, the core's lines for binding, receive and send errors, and
// "Host port: <port>" when the loop ends.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "drawerhub/request_handlers.h"
#include "platform/reqserver/request_server.h"
#include "platform/reqserver/settings.h"

namespace drawerhub {

constexpr char kUsage[] =
    "usage: drawerhub [port]\n"
    "  Serves the cash-drawer protocol on DRAWERHUB_ENDPOINT_PREFIX (default tcp://127.0.0.1:) + port\n"
    "  until the last client's Exit. The cash-drawer control starts it itself.\n"
    "  port     TCP port, a number from 1 to 65535 (default 5561)\n"
    "  -h, --help  print this text and exit\n"
    "  What it writes goes to drawerhub.log in KOV_LOG_DIR (renamed to drawerhub.log.bak above\n"
    "  256 KiB), and to the terminal when there is one (with a \".\" for every idle 50 ms).\n";
// drawerhub's command line, environment and log.
constexpr kov::reqserver::ServiceSettings kSettings{"DRAWERHUB_ENDPOINT_PREFIX", "DRAWERHUB_MAX_MESSAGE_BYTES", 65536,
                                                    "5561", "drawerhub.log", kUsage};

class UposCashDrawerZMQServer : public kov::reqserver::RequestService {
public:
    // Console lines go to console; the endpoint prefix and the message bound
    // come from the environment (kSettings).
    explicit UposCashDrawerZMQServer(std::ostream& console);
    ~UposCashDrawerZMQServer() override;
    UposCashDrawerZMQServer(const UposCashDrawerZMQServer&) = delete;
    UposCashDrawerZMQServer& operator=(const UposCashDrawerZMQServer&) = delete;

    // Binds prefix + port and serves until the last Exit: 0 then; 1 when
    // binding failed (the loop does not run) or a ZeroMQ error left the loop.
    int startServer(const std::string& port);
    // The two halves of startServer: create the context and bind (0 bound,
    // 1 not), then serve until the last Exit or requestStop (0; 1 after a
    // ZeroMQ error). Neither prints "Host port: ".
    int lazyConnect(const std::string& port);
    int serve();
    // One step of the loop: poll, receive, handle, reply.
    kov::reqserver::StepResult processRequest();
    // Ends the loop after the current step (any thread).
    void requestStop();
    std::string boundEndpoint() const;
    // Why lazyConnect() could not bind ("could not bind tcp://...: Address already in use").
    std::string bindError() const;
    kov::reqserver::RequestServer::Counters counters() const;
    // Where the "." of each poll step goes instead of the console (the
    // program sends it to the terminal only, so the log keeps what counts).
    void setProgressOutput(std::function<void(std::string_view)> progress);

    // kov::reqserver::RequestService
    kov::reqserver::HandlerResult handle(std::string_view body) override;
    // The reply serialised into result's kept buffer.
    void handleInto(std::string_view body, kov::reqserver::HandlerResult& result) override;
    std::string extraFramesReply() override;
    // 106 "request refused: " + why: the client is told, not left waiting.
    bool oversizedReply(std::string_view why, std::string& reply) override;
    bool failureReply(std::string_view what, std::string& reply) override;
    // Every step, before a request is handled: what ended applications held ends.
    void pollStep(kov::reqserver::StepResult result) override;
    void console(std::string_view text) override;

    const UposCashDrawerRequestHandlers& handlers() const { return handlers_; }

private:
    void endHoldsOfEndedApplications(kov::reqserver::ApplicationHolds::Look look);
    // The line of a request's command ("\ncmd:N"), said before it runs.
    void commandLine(int command);
    static kov::reqserver::ServerOptions Options(std::ostream& console);

    std::ostream& console_;
    std::function<void(std::string_view)> progress_;
    UposCashDrawerRequestHandlers handlers_;
    kov::reqserver::RequestServer server_;
    kov::reqserver::CallerWatch caller_;  // the sender of the request being handled
};

}  // namespace drawerhub
