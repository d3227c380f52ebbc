// The descriptors the transport's connections may take: the process's
// limit less a headroom kept for the service's own files (logs, bitmaps,
// fonts), and a reserve descriptor, given up for the moment it takes to
// accept a connection and close it when no descriptor is left, so that a
// listener out of descriptors refuses at once instead of spinning on EMFILE.
#pragma once

#include <cstddef>

namespace kov::reqserver {

class DescriptorPolicy {
public:
    explicit DescriptorPolicy(std::size_t headroom) : headroom_(headroom) {}
    ~DescriptorPolicy();
    DescriptorPolicy(const DescriptorPolicy&) = delete;
    DescriptorPolicy& operator=(const DescriptorPolicy&) = delete;

    // Reads the process's limit (RLIMIT_NOFILE) and takes the reserve.
    void Start();
    // The most connections open at once: the limit less the headroom (at
    // most half the limit).
    std::size_t Cap() const { return cap_; }
    // Takes the reserve again where it was given up; false when none can be had.
    bool TakeReserve();
    // Gives up the reserve, accepts the next connection of listenFd and
    // closes it, and takes the reserve again: true when a connection was
    // refused so. Reserved() says whether the reserve was had again.
    bool RefuseOne(int listenFd);
    bool Reserved() const { return reserveFd_ >= 0; }

private:
    std::size_t headroom_;
    std::size_t cap_ = 0;
    int reserveFd_ = -1;
};

}  // namespace kov::reqserver
