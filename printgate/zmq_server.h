// UposPrinterZMQServer: the printer protocol on the shared request server
// core (platform/reqserver). The core owns the socket and its connections,
// the 50 ms poll and the envelope checks; this class turns each request body
// into a reply through the request handlers and supplies the protocol's own
// replies (106 for several body frames or a frame above the bound, 111 when a
// handler threw).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "platform/reqserver/request_server.h"
#include "platform/reqserver/settings.h"
#include "printgate/request_handlers.h"

namespace printgate {

constexpr char kUsage[] =
    "usage: printgate [port]\n"
    "  Serves the printer protocol on PRINTGATE_ENDPOINT_PREFIX (default tcp://127.0.0.1:) + port\n"
    "  until the last client's Exit. The POS-printer control starts it itself.\n"
    "  port     TCP port, a number from 1 to 65535 (default 5560)\n"
    "  -h, --help  print this text and exit\n"
    "  What it writes goes to printgate.log in KOV_LOG_DIR (renamed to printgate.log.bak above\n"
    "  256 KiB), and to the terminal when there is one.\n";


// printgate's command line, environment and log.
constexpr kov::reqserver::ServiceSettings kSettings{"PRINTGATE_ENDPOINT_PREFIX", "PRINTGATE_MAX_MESSAGE_BYTES",
                                                    64ll * 1024 * 1024, "5560", "printgate.log", kUsage};

constexpr int kPollIntervalMs = kov::reqserver::kDefaultPollIntervalMs;

class UposPrinterZMQServer : public kov::reqserver::RequestService {
public:
    // Console lines go to console. The endpoint prefix and the message bound
    // come from the environment (kSettings).
    UposPrinterZMQServer(UposPrinterRequestHandlers& handlers, std::ostream& console);
    ~UposPrinterZMQServer() override;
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
    // One step of the request loop.
    kov::reqserver::StepResult processRequest();

    // Settings, before prepare().
    void setEndpointPrefix(const std::string& prefix);
    void setMaxMessageBytes(int64_t bytes);
    // The endpoint the socket is bound to ("tcp://127.0.0.1:40123"); empty before.
    std::string boundEndpoint() const;
    // Why prepare() could not bind ("could not bind tcp://...: Address already in use").
    std::string bindError() const;
    kov::reqserver::RequestServer::Counters counters() const;

    // RequestService
    kov::reqserver::HandlerResult handle(std::string_view body) override;
    std::string extraFramesReply() override;
    // 106 "request refused: " + why: the client is told, not left waiting.
    bool oversizedReply(std::string_view why, std::string& reply) override;
    bool failureReply(std::string_view what, std::string& reply) override;
    // Every step, before a request is handled: what ended applications held ends.
    void pollStep(kov::reqserver::StepResult result) override;
    void dropped(std::string_view reason) override;
    void console(std::string_view text) override;

private:
    void rebuildServer();
    static std::string Serialize(const Params& reply);

    UposPrinterRequestHandlers& handlers_;
    std::ostream& console_;
    kov::reqserver::ServerOptions options_;
    std::unique_ptr<kov::reqserver::RequestServer> server_;
};

}  // namespace printgate
