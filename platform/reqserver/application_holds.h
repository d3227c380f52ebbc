// ApplicationHolds: the instances of a service that applications hold, and
// the end of those applications. Each open instance (the service's handle)
// keeps its device name and the application process that holds it: the one
// that opened it, or the one that claimed it last. Every such process is
// watched through a pidfd of its own, so its end is seen at once and never
// mistaken for a later process with the same pid; a connection that drops
// while its process lives (a control that reconnects) changes nothing. An
// instance whose application cannot be told (PeerProcess kUnknown) is kept
// until it is closed, as before.
//
// The service ends what TakeEnded() gives as ReleaseDevice and Close would,
// and says so with EndedLine() (EndEnded does both). Used on the serving
// thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/reqserver/peer_process.h"

namespace kov::reqserver {

class ApplicationHolds {
public:
    // An instance whose application has ended.
    struct Ended {
        std::int64_t handle = 0;
        std::string device;
        int pid = 0;
    };

    ApplicationHolds();
    ~ApplicationHolds();
    ApplicationHolds(const ApplicationHolds&) = delete;
    ApplicationHolds& operator=(const ApplicationHolds&) = delete;

    // handle is open on device for the application by (in place of whatever
    // held that handle before).
    void Opened(std::int64_t handle, const std::string& device, const PeerProcess& by);
    // handle was claimed by the application by, which holds it from now on;
    // a claimer that cannot be told leaves the handle to nobody.
    void Claimed(std::int64_t handle, const PeerProcess& by);
    // handle is closed.
    void Closed(std::int64_t handle);
    // Every instance is gone (the service's last Exit).
    void Clear();

    // The instances whose application has ended by now (without waiting),
    // in the order of their handles; they leave the table.
    std::vector<Ended> TakeEnded();
    // Ends each of them through end (which answers whether the instance was
    // claimed) and gives the log line of each (EndedLine of service).
    std::vector<std::string> EndEnded(const std::string& service, const std::function<bool(std::int64_t)>& end);
    // The pid of the application that holds handle; 0 for none.
    int HolderOf(std::int64_t handle) const;

private:
    struct Watched;
    struct Hold {
        std::string device;
        std::shared_ptr<Watched> holder;  // null: nobody the service can watch
    };
    std::shared_ptr<Watched> Watch(const PeerProcess& process);

    std::map<std::int64_t, Hold> holds_;
};

// The service's log line for an instance whose application ended:
// "<service>: the application of pid 4711 ended without ReleaseDevice and
// Close: device "1" (handle 3) released and closed" ("closed" alone when it
// was not claimed).
std::string EndedLine(const std::string& service, const ApplicationHolds::Ended& ended, bool wasClaimed);

}  // namespace kov::reqserver
