/*
 * Runs request/reply exchanges over one ZeroMQ REQ socket without blocking in send or receive: the
 * waiting is done in one poll loop that also watches the socket's monitor and the service's pidfd.
 * Connect must have made the socket before an exchange; Exchange then sends, waits for writability
 * if allowed, and waits for the reply under the same deadline. The flag awaitingReply records
 * whether the socket owes a reply, across waits that ended without one. ZeroMQ errors leave the
 * send, receive and wait steps as TransportError, which Exchange turns into a result.
 */
#include "platform/reqserver/request_client.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <zmq.hpp>

#include "platform/clock/clock.h"
#include "platform/reqserver/connection_monitor.h"
#include "platform/reqserver/peer_process.h"

namespace kov::reqserver {

namespace request_client_detail {

// Sockets with an identity made by this process, for "UPOS1-<pid>-<n>".
std::atomic<std::uint32_t> g_identitiesMade{0};

constexpr std::int64_t kNsPerMs = 1'000'000;

TransportError Translate(const zmq::error_t& e) { return TransportError(e.what(), e.num()); }

}  // namespace request_client_detail

namespace rcd = request_client_detail;

// EFSM is ZeroMQ's error for a send or receive that breaks the strict send, receive, send order of
// a REQ socket.
bool TransportError::OutOfTurn() const { return number_ == EFSM; }

// Gives an absolute time, so one deadline can span several waits: 1500 ms adds 1,500,000,000 ns to
// the clock's present reading.
std::int64_t DeadlineAfterMs(std::int64_t timeoutMs) { return ClockGet().MonotonicNs() + timeoutMs * rcd::kNsPerMs; }

struct RequestClient::Impl {
    // Destroyed from the bottom up: the monitor and the socket before their context.
    std::unique_ptr<zmq::context_t> context;
    std::unique_ptr<zmq::socket_t> socket;
    ConnectionMonitor monitor;
    // Set by a send that succeeded; cleared when the reply is taken or the socket is dropped,
    // closed or made anew.
    bool awaitingReply = false;
};

RequestClient::RequestClient(ClientOptions options, ServiceLife& life, std::ostream& console)
    : options_(std::move(options)), life_(life), console_(console), impl_(std::make_unique<Impl>()) {}

RequestClient::~RequestClient() {
    // Detached while the socket still exists, since the members are destroyed only after this
    // body; the pointer is null when there is no socket.
    impl_->monitor.Detach(impl_->socket.get());
}

void RequestClient::Print(const std::string& line) { console_ << line << std::endl; }

void RequestClient::Debug(const char* line) {
    if (options_.debug) options_.debug(line);
}

bool RequestClient::Connect(std::string* error, int* errorNumber) {
    const std::string& name = options_.className;
    try {
        if (!impl_->context) {
            // One I/O thread and at most 1023 sockets. The context outlives a failed connect, so
            // the next call makes only the socket.
            impl_->context = std::make_unique<zmq::context_t>(1, 1023);
            Print(name + ":: Context created.");
        }
        // A socket that exists is taken as it is; its connection is not looked at.
        if (impl_->socket) return true;
        impl_->socket = std::make_unique<zmq::socket_t>(*impl_->context, zmq::socket_type::req);
        Print(name + "::lazyConnect() connection string: " + options_.endpoint);
        // With linger 0 an unsent request is discarded on close; otherwise ending the context
        // could wait for it to be delivered.
        impl_->socket->set(zmq::sockopt::linger, 0);
        // An IPv6 address in brackets is reached only by a socket that may use IPv6.
        if (options_.endpoint.find('[') != std::string::npos) impl_->socket->set(zmq::sockopt::ipv6, 1);
        if (options_.identity) {
            // Set before connect, because a routing id applies only to connections made
            // afterwards. fetch_add returns the old count, hence the + 1: the first socket of
            // process 4321 is UPOS1-4321-1.
            impl_->socket->set(zmq::sockopt::routing_id,
                               std::string(kIdentityPrefix) + std::to_string(getpid()) + "-" +
                                   std::to_string(rcd::g_identitiesMade.fetch_add(1) + 1));
        }
        // The monitor tells when the connection to the service comes up and drops.
        impl_->monitor.Attach(*impl_->context, *impl_->socket, life_);
        impl_->awaitingReply = false;
        // Connects in the background: success here does not mean that the service is up, which the
        // monitor reports later.
        impl_->socket->connect(options_.endpoint);
        Print(name + "::lazyConnect() context/socket 1/1");
        return true;
    } catch (const zmq::error_t& e) {
        if (error != nullptr) *error = e.what();
        if (errorNumber != nullptr) *errorNumber = e.num();
        DropSocket();  // a half-made socket is not used
        return false;
    }
}

bool RequestClient::HasSocket() const { return impl_->socket != nullptr; }

bool RequestClient::AwaitingReply() const { return impl_->awaitingReply; }

void RequestClient::DropSocket() {
    impl_->monitor.Detach(impl_->socket.get());
    if (impl_->socket) impl_->socket->close();
    impl_->socket.reset();
    impl_->awaitingReply = false;
}

// Ends things in the order monitor, socket, context, since ending a context waits until its
// sockets are closed. An error on the way is only printed, and the reset below still closes the
// socket, also after a mere disconnect.
void RequestClient::Close(bool disconnectFirst) {
    impl_->monitor.Detach(impl_->socket.get());
    if (impl_->socket) {
        try {
            if (disconnectFirst) {
                impl_->socket->disconnect(options_.endpoint);
            } else {
                impl_->socket->close();
            }
        } catch (const zmq::error_t& e) {
            Print(options_.className + "::~" + options_.className + "() Error closing the socket " + e.what() +
                  " errno: " + std::to_string(e.num()));
        }
    }
    impl_->socket.reset();
    impl_->awaitingReply = false;
    impl_->context.reset();
}

bool RequestClient::DrainMonitor() {
    try {
        return impl_->monitor.Drain(life_, options_.endpoint);
    } catch (const zmq::error_t& e) {
        throw rcd::Translate(e);
    }
}

void RequestClient::ReportNotSent() {
    Print("Error in " + options_.className + "::sndMsg()");
    Debug("ZMQ::Send ret != 0.\n");
}

void RequestClient::ReportNoReply() {
    Print("Error in " + options_.className + "::rcvMsg()");
    Debug("ZMQ::Receive ret with error.\n");
}

bool RequestClient::Send(const std::string& body) {
    try {
        zmq::message_t message(body.data(), body.size());
        // An empty result means that the send would have blocked; the socket's turn has not
        // changed, so the same body can be sent again later.
        if (!impl_->socket->send(message, zmq::send_flags::dontwait)) return false;
        impl_->awaitingReply = true;
        return true;
    } catch (const zmq::error_t& e) {
        throw rcd::Translate(e);
    }
}

bool RequestClient::Receive(std::string& reply) {
    try {
        zmq::message_t message;
        if (!impl_->socket->recv(message, zmq::recv_flags::dontwait)) return false;
        impl_->awaitingReply = false;
        reply.assign(static_cast<const char*>(message.data()), message.size());
        return true;
    } catch (const zmq::error_t& e) {
        throw rcd::Translate(e);
    }
}

// Each turn asks first whether the service is gone, then giveWay, then the deadline, and only then
// polls for one slice. kReply here means only that the socket is ready for the event.
Outcome RequestClient::WaitFor(Event event, std::int64_t deadlineNs, const WaitRules& rules) {
    Clock& clock = ClockGet();
    const short events = event == Event::kReadable ? ZMQ_POLLIN : ZMQ_POLLOUT;
    for (;;) {
        if (life_.Gone()) return Outcome::kGone;
        if (rules.giveWay && rules.giveWay()) return Outcome::kGaveWay;
        // Worked out anew each turn: when the connection drops, a deadline that passed meanwhile
        // counts at once.
        const bool bounded = !(rules.unboundedWhileConnected && life_.IsConnected());
        const std::int64_t left = deadlineNs - clock.MonotonicNs();
        if (bounded && left <= 0) return Outcome::kTimedOut;
        const std::int64_t sliceNs = bounded ? std::min(rules.sliceMs * rcd::kNsPerMs, left) : rules.sliceMs * rcd::kNsPerMs;
        // Rounded up to whole milliseconds: 400,000 ns left polls for 1 ms, where rounding down
        // would give 0 and spin until the deadline.
        const std::int64_t pollMs = clock.IsSystem() ? (sliceNs + rcd::kNsPerMs - 1) / rcd::kNsPerMs : rules.testLookMs;
        // The socket, its monitor and the pidfd of the started service.
        zmq::pollitem_t items[3] = {{impl_->socket->handle(), 0, events, 0},
                                    {impl_->monitor.Handle(), 0, ZMQ_POLLIN, 0},
                                    {nullptr, life_.PidFd(), ZMQ_POLLIN, 0}};
        // The poll takes the first count entries, so the pidfd's entry is included only when the
        // monitor's before it is in use.
        int count = 1;
        if (items[1].socket != nullptr) ++count;
        if (count == 2 && items[2].fd >= 0) ++count;
        try {
            zmq::poll(items, count, std::chrono::milliseconds(pollMs));
        } catch (const zmq::error_t& e) {
            throw rcd::Translate(e);
        }
        bool lost = false;
        // Drained before the socket's own result is looked at, so the life hears of connection
        // changes even when this turn returns a reply.
        if (count > 1 && (items[1].revents & ZMQ_POLLIN) != 0) lost = DrainMonitor();
        // Comes before the lost connection: a reply that arrived just before the drop is still
        // delivered.
        if ((items[0].revents & events) != 0) return Outcome::kReply;
        if (lost && rules.lostConnectionEnds) {
            // The connection of a program that dies drops a moment before its end shows.
            life_.Check(rules.lostSettleMs);
            return life_.Gone() ? Outcome::kGone : Outcome::kLost;
        }
        // An ended process is not handled here but by Gone() on the next turn; the event only
        // keeps the test clock from moving on.
        const bool other = (count > 1 && items[1].revents != 0) || (count > 2 && items[2].revents != 0);
        if (!clock.IsSystem() && !other) {
            // Nothing happened in a real look: move the test clock on.
            const std::int64_t rest = deadlineNs - clock.MonotonicNs();
            // With 5000 ms left, one quiet look moves the clock to the deadline and the next turn
            // times out; by slices of 200 ms it takes 25 quiet looks.
            const std::int64_t step = rules.testSleepsToDeadline && bounded ? rest : sliceNs;
            if (step > 0) clock.SleepNs(step);
        }
    }
}

Outcome RequestClient::AwaitReply(std::int64_t deadlineNs, const WaitRules& rules, std::string& reply) {
    for (;;) {
        const Outcome waited = WaitFor(Event::kReadable, deadlineNs, rules);
        if (waited != Outcome::kReply) return waited;
        // A socket reported readable may still yield no message; the wait then goes on under the
        // same deadline.
        if (Receive(reply)) return Outcome::kReply;
    }
}

// The reply is empty for every outcome but kReply. After a timeout the socket still owes its
// reply, so AwaitReply may go on waiting, or DropSocket must clear the way before the next
// request.
ExchangeResult RequestClient::Exchange(const std::string& body, std::int64_t deadlineNs, const WaitRules& rules,
                                       std::string& reply) {
    ExchangeResult result;
    reply.clear();
    auto failed = [&](const char* what, int number) {
        Print("Error in " + options_.className + "::sendMsg(): " + what + " errno: " + std::to_string(number));
        result.outcome = Outcome::kError;
        // Read from the socket's state, so an error while waiting still tells that a reply is
        // owed.
        result.sent = impl_->awaitingReply;
        result.error = what;
        result.errorNumber = number;
        reply.clear();
    };
    try {
        bool sent = Send(body);
        Outcome waited = Outcome::kNotSent;
        if (!sent && rules.waitToSend) {
            waited = WaitFor(Event::kWritable, deadlineNs, rules);
            sent = waited == Outcome::kReply && Send(body);
            // Writable but refused again: without this, the wait's kReply would be returned as if
            // an answer had come. A timeout or a gone service is passed on unchanged.
            if (!sent && waited == Outcome::kReply) waited = Outcome::kNotSent;
        }
        if (!sent) {
            ReportNotSent();
            result.outcome = waited;
            return result;
        }
        result.sent = true;
        // Taken after the send, so time spent waiting to send is not part of tookMs.
        const std::int64_t start = ClockMonotonicMs();
        result.outcome = AwaitReply(deadlineNs, rules, reply);
        if (result.outcome == Outcome::kReply) {
            result.tookMs = ClockMonotonicMs() - start;
        } else {
            ReportNoReply();
        }
    } catch (const TransportError& e) {
        failed(e.what(), e.number());
    }
    return result;
}

}  // namespace kov::reqserver
