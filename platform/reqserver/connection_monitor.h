// ConnectionMonitor: ZeroMQ's socket monitor on a client socket, reporting
// the connection's ups and downs to the ServiceLife of the service the
// socket talks to. Header only, for the request-client core.
#pragma once

#include <zmq.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <zmq.hpp>

#include "platform/reqserver/request_client.h"

namespace kov::reqserver {

class ConnectionMonitor {
public:
    // Monitors socket (connected and disconnected); throws zmq::error_t.
    // Connected means the ZeroMQ handshake succeeded: a program that takes
    // the TCP connection but does not speak ZeroMQ (another program on the
    // port) does not count as a service that is there.
    void Attach(zmq::context_t& context, zmq::socket_t& socket, ServiceLife& watch) {
        Detach(nullptr);
        const std::string endpoint = "inproc://kov-client-monitor-" +
                                     std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
                                     std::to_string(++serial_);
        if (zmq_socket_monitor(socket.handle(), endpoint.c_str(), ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED) != 0) {
            throw zmq::error_t();
        }
        monitor_ = std::make_unique<zmq::socket_t>(context, zmq::socket_type::pair);
        monitor_->set(zmq::sockopt::linger, 0);
        monitor_->connect(endpoint);
        watch.SocketMade();
    }
    // Ends the monitoring of socket (when given) and closes the monitor.
    void Detach(zmq::socket_t* socket) {
        if (socket != nullptr && monitor_) zmq_socket_monitor(socket->handle(), nullptr, 0);
        if (monitor_) monitor_->close();
        monitor_.reset();
    }
    bool Attached() const { return monitor_ != nullptr; }
    void* Handle() const { return monitor_ ? monitor_->handle() : nullptr; }
    // Passes the events that have arrived on; true when the connection dropped.
    bool Drain(ServiceLife& watch, const std::string& endpoint) {
        bool lost = false;
        if (!monitor_) return lost;
        zmq::message_t event;
        zmq::message_t address;
        while (monitor_->recv(event, zmq::recv_flags::dontwait)) {
            if (event.more()) (void)monitor_->recv(address, zmq::recv_flags::none);
            if (event.size() < sizeof(std::uint16_t)) continue;
            std::uint16_t id = 0;
            std::memcpy(&id, event.data(), sizeof id);
            if (id == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
                watch.Connected();
            } else if (id == ZMQ_EVENT_DISCONNECTED) {
                watch.Disconnected(endpoint);
                lost = true;
            }
        }
        return lost;
    }

private:
    std::unique_ptr<zmq::socket_t> monitor_;
    unsigned serial_ = 0;
};

}  // namespace kov::reqserver
