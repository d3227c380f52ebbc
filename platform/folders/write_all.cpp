/*
 * Repeats write or writev until everything is out, stepping past what each call took. An
 * interrupted call is simply made again; another failure ends the loop as a negative errno.
 */
#include "platform/folders/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace kov {

int WriteAll(int fd, const void* data, std::size_t size, std::size_t* written) {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    int result = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, and trying again could loop forever.
            result = n < 0 ? -errno : -EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (written != nullptr) *written = done;
    return result;
}

int WriteAllVector(int fd, iovec* pieces, int count) {
    while (count > 0) {
        if (pieces->iov_len == 0) {
            ++pieces;
            --count;
            continue;
        }
        const ssize_t n = ::writev(fd, pieces, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? -errno : -EIO;
        auto left = static_cast<std::size_t>(n);
        // Drops the finished pieces, then trims the one cut short: with pieces of 3 and 5 bytes
        // and 4 written, the second keeps its last 4.
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    return 0;
}

}  // namespace kov
