// ServiceWatch: whether the service a control talks to is still there.
//
// A control starts its service program (printgate, drawerhub) and talks to
// it over one ZeroMQ connection. The service is gone when the program the
// control started has died (its pidfd turns readable), or, when the port is
// served by a program the control did not start (its own one ended at once
// because the port was taken), when the connection to that service closed.
// Each start of a program begins a new life of the service; gone is final for
// that life, so a call never goes to a new service with what belonged to the
// old one (its instance handles). A service that is only slow (stopped,
// busy) is not gone. Before the first life (a client used on its own)
// nothing is watched.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/proc/proc.h"

namespace oposkit {

class ServiceWatch {
public:
    explicit ServiceWatch(std::string program) : program_(std::move(program)) {}
    ServiceWatch(const ServiceWatch&) = delete;
    ServiceWatch& operator=(const ServiceWatch&) = delete;

    // A new life: child is the program this control started (null: none).
    void Begin(std::shared_ptr<kov::proc::Child> child);
    // Counts the lives begun; 0 before the first.
    std::uint64_t Life() const { return life_.load(); }
    // The pidfd to poll while the started program counts as the service, else -1.
    int PidFd() const;

    // What the monitor of the current socket reports.
    void SocketMade();
    void Connected();
    void Disconnected(const std::string& endpoint);
    bool IsConnected() const;

    // Looks whether the started program has ended, waiting up to waitMs for
    // its end (a connection that dropped may precede it by a moment).
    void Check(int waitMs = 0);
    // True when the service of the current life is gone; why then says how.
    bool Gone(std::string* why = nullptr);

private:
    void ChildEnded();

    const std::string program_;
    mutable std::mutex lock_;
    std::atomic<std::uint64_t> life_{0};
    std::shared_ptr<kov::proc::Child> child_;  // while it counts as the service
    bool connected_ = false;  // the current socket is connected
    // The started program exited while no connection was up: gone unless a
    // connection to another program on the port comes up within a grace.
    bool exitedUnconnected_ = false;
    std::int64_t exitedAtMs_ = 0;
    std::string exitText_;
    std::atomic<bool> gone_{false};
    std::string why_;
};

// An instance handle of a service together with the life it was handed out
// in. Read as a number it is the handle while that life lasts and
// kEndedServiceHandle after a new life began, which the protocol clients
// answer with 111 at once instead of sending it to a service that never
// gave it out.
template <class T>
class LifeBoundHandle {
public:
    static constexpr T kEndedServiceHandle = static_cast<T>(-1);
    explicit LifeBoundHandle(ServiceWatch& watch) : watch_(watch) {}
    LifeBoundHandle& operator=(T handle) {
        life_ = watch_.Life();
        value_ = handle;
        return *this;
    }
    operator T() const {
        const std::uint64_t life = life_.load();
        return life == kNoLife || life == watch_.Life() ? value_.load() : kEndedServiceHandle;
    }
    // The service that gave the handle out is gone, or a new one was started since.
    bool Ended() const {
        const std::uint64_t life = life_.load();
        return life != kNoLife && (life != watch_.Life() || watch_.Gone());
    }

private:
    // Never set: the handle belongs to no service yet.
    static constexpr std::uint64_t kNoLife = ~std::uint64_t{0};
    ServiceWatch& watch_;
    std::atomic<std::uint64_t> life_{kNoLife};
    std::atomic<T> value_{0};
};

}  // namespace oposkit

