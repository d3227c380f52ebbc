// UposCashDrawerZMQClient: the cash-drawer control's side of the cash-drawer
// protocol. One instance serves the whole control library of a process: each
// KUCashDrawer* call becomes one request to drawerhub and one reply, under the
// process-wide mutex m_lockZMQ, so exchanges of several service objects and
// threads never interleave on the socket.
//
// Every exchange is bounded: a request waits at most DRAWERCTL_REPLY_TIMEOUT_MS
// for its reply (Claim: its own time-out plus that), WaitForDrawerClose waits
// as long as the connection to drawerhub stays up. A reply that does not come
// gives 112, a lost connection or a request that cannot be sent 111; the
// error text then says which, the other outputs are left as they were, and
// the next request goes out on a new socket.
//
// A drawerhub that is gone (ServiceWatch: the program the control started
// died, or the connection to one it did not start closed) is not waited
// for: every request answers 111 at once with a text saying that drawerhub
// ended, and a wait in progress ends at the death. The status thread's poll
// (KUCashDrawerOpened in the background) never holds an application call:
// it is skipped while another request is under way, waits a short bound of
// its own, and gives its wait up as soon as an application call waits for
// the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drawerhub/protocol/cash_drawer_commands.h"
#include "oposkit/debug_stream.h"
#include "oposkit/process_mutex.h"
#include "oposkit/service_watch.h"
#include "platform/reqserver/request_client.h"

namespace drawerctl {

using JposcashdrawerZMQ::Params;
using oposkit::ProcessMutex;

// Settings (environment).
constexpr char kEndpointVariable[] = "DRAWERCTL_ENDPOINT";
constexpr char kDefaultEndpoint[] = "tcp://127.0.0.1:5561";
constexpr char kReplyTimeoutVariable[] = "DRAWERCTL_REPLY_TIMEOUT_MS";
constexpr std::int64_t kDefaultReplyTimeoutMs = 60000;
// The bound of the status thread's poll.
constexpr std::int64_t kBackgroundReplyMs = 1000;

// Result codes the client itself reports.
constexpr std::int32_t kResultFailure = 111;
constexpr std::int32_t kResultTimeout = 112;

// The size of the error-text buffer the service object passes.
constexpr std::int32_t kErrorTextBufferSize = 1024;
constexpr char kInsufficientBuffer[] = "insufficent buffer.";

class UposCashDrawerZMQClient {
public:
    // Printed lines go to console; the settings are read here.
    explicit UposCashDrawerZMQClient(std::ostream& console);
    UposCashDrawerZMQClient();
    virtual ~UposCashDrawerZMQClient();
    UposCashDrawerZMQClient(const UposCashDrawerZMQClient&) = delete;
    UposCashDrawerZMQClient& operator=(const UposCashDrawerZMQClient&) = delete;

    // How one exchange ended.
    enum class Exchange { kReply, kSendFailed, kTimedOut, kConnectionLost, kBadReply, kServiceGone, kGaveWay };
    // The handle of an instance of a drawerhub that has ended: answered with 111 at once.
    static constexpr std::int32_t kEndedServiceHandle = oposkit::LifeBoundHandle<std::int32_t>::kEndedServiceHandle;
    // The wait of an exchange: a bound in ms, or as long as the connection stays up.
    static constexpr std::int64_t kWhileConnected = -1;

    // Creates the context and the socket where missing and connects; 0 or 1.
    int lazyConnect();
    // One exchange: sends the request and waits for its reply (see waitMs);
    // the reply is empty unless the exchange gave one.
    Params sendMsg(Params& request, std::int64_t waitMs, bool background = false);
    // Takes a reply that has arrived by now, without waiting; 0 or 1.
    int rcvMsg(Params& reply);
    // Closes the socket and ends the context; the next request connects again.
    void disconnect();

    // The command functions: one per command of the cash-drawer command list
    // that has a client function. Those of the shapes Handle, FlagQuery and
    // FlagSet are generated from the list; the others follow.
#define KOV_CLIENT_DECLARE_Own(client)
#define KOV_CLIENT_DECLARE_None(client)
#define KOV_CLIENT_DECLARE_Handle(client) std::int32_t client(std::int32_t handle, char* text, std::int32_t size);
#define KOV_CLIENT_DECLARE_FlagQuery(client) \
    std::int32_t client(std::int32_t handle, bool* flag, char* text, std::int32_t size);
#define KOV_CLIENT_DECLARE_FlagSet(client) \
    std::int32_t client(std::int32_t handle, bool flag, char* text, std::int32_t size);
#define KOV_CLIENT_DECLARE(command, library, client, handler, stub, ...) KOV_CLIENT_DECLARE_##stub(client)
    KOV_CASH_DRAWER_COMMANDS(KOV_CLIENT_DECLARE)
#undef KOV_CLIENT_DECLARE
#undef KOV_CLIENT_DECLARE_FlagSet
#undef KOV_CLIENT_DECLARE_FlagQuery
#undef KOV_CLIENT_DECLARE_Handle
#undef KOV_CLIENT_DECLARE_None
#undef KOV_CLIENT_DECLARE_Own

    std::int32_t KUCashDrawerInit();
    std::int32_t KUCashDrawerExit();
    std::int32_t KUCashDrawerOpen(std::int32_t* handle, const char* deviceName, char* text, std::int32_t size);
    std::int32_t KUCashDrawerClaim(std::int32_t handle, std::int32_t timeout, char* text, std::int32_t size);
    std::int32_t KUCashDrawerGetState(std::int32_t handle, std::int32_t* state, char* text, std::int32_t size);
    std::int32_t KUCashDrawerDirectIO(std::int32_t handle, std::int32_t command, std::int32_t* data,
                                      std::string* string, std::string* errorText);
    // background: the status thread's poll (skipped while another request
    // is under way, its own bound, gives way to application calls; 111 then).
    std::int32_t KUCashDrawerOpened(std::int32_t handle, bool* opened, char* text, std::int32_t size,
                                    bool background = false);
    std::int32_t KUCashDrawerWaitForDrawerClose(std::int32_t handle, std::int32_t beepTimeout,
                                                std::int32_t beepFrequency, std::int32_t beepDuration,
                                                std::int32_t beepDelay, char* text, std::int32_t size);
    // The root and the named-object prefix the drawerhub reached serves
    // (strParam[0] and [1]) and its settings ("NAME=value", the strParams
    // after them; none from an older drawerhub); taken only from a reply that
    // carries root and prefix.
    std::int32_t KUCashDrawerServedRoot(std::string* root, std::string* prefix, std::vector<std::string>* settings,
                                        char* text, std::int32_t size);

    const std::string& endpoint() const { return endpoint_; }
    // Whether drawerhub is still there; the service object begins a new life
    // with each drawerhub it starts.
    oposkit::ServiceWatch& watch() { return watch_; }
    std::int64_t replyTimeoutMs() const { return replyTimeoutMs_; }
    // How the last exchange ended (for tests and diagnostics).
    Exchange lastExchange() const { return lastExchange_; }

private:
    struct Call;
    template <class Build, class Copy>
    std::int32_t request(const Call& call, Build build, Copy copy, char* text, std::int32_t size);
    std::int32_t initOrExit(JposcashdrawerZMQ::CmdTypeCashDrawer command);
    // A command that sends only the handle.
    std::int32_t handleOnly(const Call& call, JposcashdrawerZMQ::CmdTypeCashDrawer command, std::int32_t handle,
                            char* text, std::int32_t size);
    // A command that sends the handle and reads a flag from boolParam[0].
    std::int32_t flagQuery(const Call& call, JposcashdrawerZMQ::CmdTypeCashDrawer command, std::int32_t handle,
                           bool* flag, char* text, std::int32_t size);
    // A command that sends the handle and a flag.
    std::int32_t flagSet(const Call& call, JposcashdrawerZMQ::CmdTypeCashDrawer command, std::int32_t handle,
                         bool flag, char* text, std::int32_t size);
    // Replaces the socket after a failed exchange; the context stays.
    void dropSocket();
    void print(const std::string& line);
    // How a wait of waitMs looks for its reply.
    kov::reqserver::WaitRules waitRules(std::int64_t waitMs, bool background);
    std::string failureText(Exchange exchange, std::int64_t waitMs) const;

    // The default console: the debugger output (made before console_ refers to it).
    oposkit::DebugStream debugConsole_;
    std::ostream& console_;
    std::string endpoint_;
    std::int64_t replyTimeoutMs_;
    oposkit::ServiceWatch watch_{"drawerhub"};
    kov::reqserver::ServiceLifeOf<oposkit::ServiceWatch> life_{watch_};
    // The REQ socket to drawerhub, its waits and its monitor.
    kov::reqserver::RequestClient transport_;
    std::atomic<int> callersWaiting_{0};  // application calls waiting for m_lockZMQ
    Exchange lastExchange_ = Exchange::kReply;
    // Made by the constructor, closed by the destructor.
    ProcessMutex m_lockZMQ;
};

// The process-wide client of the control library.
UposCashDrawerZMQClient& UposCashDrawerZMQClientGet();

// Parses a positive decimal number of milliseconds; false (out unchanged) otherwise.
bool ParseReplyTimeoutMs(const char* text, std::int64_t& out);

}  // namespace drawerctl
