// RequestClient: the request/reply client core of the protocol clients of
// both controls, beside the services' server core. It owns one ZeroMQ REQ
// socket (context, optional identity "UPOS1-<pid>-<n>", linger 0, connect,
// drop), sends one request and waits for its reply with a deadline on the
// replaceable clock, polling the socket, the socket's monitor and the pidfd of
// the service, so that a service that died is noticed at once.
//
// It knows no protocol: request and reply bodies are opaque bytes. What a
// failure means to the caller (result codes, texts) is the client's; the core
// writes only the transport's own lines (N = ClientOptions::className):
//   console "N:: Context created."
//   console "N::lazyConnect() connection string: " + endpoint
//   console "N::lazyConnect() context/socket 1/1"
//   console "Error in N::sndMsg()"    + debug "ZMQ::Send ret != 0.\n"          (request not sent)
//   console "Error in N::rcvMsg()"    + debug "ZMQ::Receive ret with error.\n" (no reply)
//   console "Error in N::sendMsg(): " + text + " errno: " + number           (ZeroMQ error in an exchange)
//   console "N::~N() Error closing the socket " + text + " errno: " + number
// The caller serialises the use of one RequestClient (the controls' request lock).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>

namespace kov::reqserver {

// What the client core needs to know of the service it talks to: the pidfd of
// the program that serves (when the control started it), whether the service
// is gone, and what the socket's monitor reports.
class ServiceLife {
public:
    virtual ~ServiceLife() = default;
    // The pidfd to poll while a started program counts as the service, else -1.
    virtual int PidFd() const = 0;
    // True when the service is gone for good.
    virtual bool Gone() = 0;
    // Looks whether the started program has ended, waiting up to waitMs.
    virtual void Check(int waitMs) = 0;
    virtual bool IsConnected() const = 0;
    // The monitor of a new socket is attached / its connection came up / dropped.
    virtual void SocketMade() = 0;
    virtual void Connected() = 0;
    virtual void Disconnected(const std::string& endpoint) = 0;
};

// A ServiceLife over any watch that has these members under the same names.
template <class Watch>
class ServiceLifeOf final : public ServiceLife {
public:
    explicit ServiceLifeOf(Watch& watch) : watch_(watch) {}
    int PidFd() const override { return watch_.PidFd(); }
    bool Gone() override { return watch_.Gone(); }
    void Check(int waitMs) override { watch_.Check(waitMs); }
    bool IsConnected() const override { return watch_.IsConnected(); }
    void SocketMade() override { watch_.SocketMade(); }
    void Connected() override { watch_.Connected(); }
    void Disconnected(const std::string& endpoint) override { watch_.Disconnected(endpoint); }

private:
    Watch& watch_;
};

// A ZeroMQ error of the transport: its text and error number.
class TransportError : public std::runtime_error {
public:
    TransportError(const std::string& what, int number) : std::runtime_error(what), number_(number) {}
    int number() const { return number_; }
    // The socket refused because it is not its turn (a REQ socket that has its reply).
    bool OutOfTurn() const;

private:
    int number_;
};

struct ClientOptions {
    // Names the client in its lines ("UposPrinterZMQClient").
    std::string className = "RequestClient";
    std::string endpoint = "tcp://127.0.0.1:5560";
    // Each socket gets the routing id "UPOS1-<pid>-<n>" (n counts the sockets of the process).
    bool identity = false;
    // The debugger output of the transport's lines (none when empty).
    std::function<void(const char*)> debug;
};

// How one wait looks for its event.
struct WaitRules {
    // The longest real poll of one look, so that a death without a pidfd is noticed soon.
    std::int64_t sliceMs = 200;
    // With a test clock: the real poll of one look ...
    std::int64_t testLookMs = 2;
    // ... after which a quiet look moves the clock to the deadline (false: by one slice).
    bool testSleepsToDeadline = true;
    // A dropped connection ends the wait (kLost), after lostSettleMs for the
    // service's end to show (kGone then).
    bool lostConnectionEnds = false;
    int lostSettleMs = 0;
    // While the connection is up the deadline does not count.
    bool unboundedWhileConnected = false;
    // A request that cannot be sent at once waits until the deadline to be sent.
    bool waitToSend = true;
    // Ends the wait (kGaveWay) when it returns true.
    std::function<bool()> giveWay;
};

// How an exchange or a wait ended.
enum class Outcome {
    kReply,     // the reply came (Exchange) / the socket is ready (wait)
    kNotSent,   // the request could not be sent
    kTimedOut,  // the deadline passed
    kGone,      // the service is gone
    kLost,      // the connection dropped (lostConnectionEnds)
    kGaveWay,   // giveWay() asked to end
    kError,     // a ZeroMQ error (TransportError)
};

struct ExchangeResult {
    Outcome outcome = Outcome::kNotSent;
    bool sent = false;        // the request went out (a reply is owed)
    std::int64_t tookMs = 0;  // from the send to the reply (kReply)
    std::string error;        // kError: the ZeroMQ error's text and number
    int errorNumber = 0;
};

class RequestClient {
public:
    // console receives the transport's console lines.
    RequestClient(ClientOptions options, ServiceLife& life, std::ostream& console);
    ~RequestClient();
    RequestClient(const RequestClient&) = delete;
    RequestClient& operator=(const RequestClient&) = delete;

    const ClientOptions& options() const { return options_; }

    // Makes the context and the socket when missing and connects: true. After
    // a ZeroMQ error the half-made socket is dropped and false returned; error
    // and errorNumber then tell the ZeroMQ error.
    bool Connect(std::string* error = nullptr, int* errorNumber = nullptr);
    bool HasSocket() const;
    // A request went out and its reply has not been taken.
    bool AwaitingReply() const;
    // Closes the socket (and ends its monitor); the context stays.
    void DropSocket();
    // Closes the socket and ends the context; disconnectFirst: the socket
    // disconnects from the endpoint instead of closing at once.
    void Close(bool disconnectFirst);
    // Passes the monitor's events on to the life; true when the connection dropped.
    bool DrainMonitor();

    // Sends body and waits for its reply until deadlineNs (of the clock in
    // force); the socket must exist. The reply's bytes land in reply.
    ExchangeResult Exchange(const std::string& body, std::int64_t deadlineNs, const WaitRules& rules,
                            std::string& reply);
    // Waits for the reply of the request that went out until deadlineNs and
    // takes it (kReply). Throws TransportError.
    Outcome AwaitReply(std::int64_t deadlineNs, const WaitRules& rules, std::string& reply);
    // Takes a reply that has arrived, without waiting; false when none has.
    // Throws TransportError.
    bool Receive(std::string& reply);

    // The lines of a request that could not be sent.
    void ReportNotSent();
    // The lines of a reply that did not come.
    void ReportNoReply();

private:
    enum class Event { kReadable, kWritable };
    Outcome WaitFor(Event event, std::int64_t deadlineNs, const WaitRules& rules);
    bool Send(const std::string& body);
    void Print(const std::string& line);
    void Debug(const char* line);

    struct Impl;
    ClientOptions options_;
    ServiceLife& life_;
    std::ostream& console_;
    std::unique_ptr<Impl> impl_;
};

// A deadline timeoutMs from now on the clock in force.
std::int64_t DeadlineAfterMs(std::int64_t timeoutMs);

}  // namespace kov::reqserver
