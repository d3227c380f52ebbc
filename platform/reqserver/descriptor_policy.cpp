/*
 * Works out the connection cap from the soft descriptor limit and spends the spare descriptor on
 * an accept-and-close.
 */
#include "platform/reqserver/descriptor_policy.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace kov::reqserver {

DescriptorPolicy::~DescriptorPolicy() {
    if (reserveFd_ >= 0) ::close(reserveFd_);
}

void DescriptorPolicy::Start() {
    rlimit limit{};
    std::size_t most = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) most = limit.rlim_cur;
    // With a limit of 1024, a headroom of 100 gives 924 and one of 4000 only 512.
    cap_ = most - std::min(headroom_, most / 2);
    TakeReserve();
}

bool DescriptorPolicy::TakeReserve() {
    if (reserveFd_ < 0) reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return reserveFd_ >= 0;
}

bool DescriptorPolicy::RefuseOne(int listenFd) {
    // Closed first, since accept4 needs that free slot.
    if (reserveFd_ >= 0) ::close(reserveFd_);
    reserveFd_ = -1;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    TakeReserve();
    return fd >= 0;
}

}  // namespace kov::reqserver
