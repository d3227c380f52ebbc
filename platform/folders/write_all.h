// Writing a whole buffer to a descriptor: the one write loop of the system.
//
// write(2) may write less than asked (a signal, a pipe, a full disk) and may
// be interrupted before it writes anything; every file, log and pipe writer
// goes through these, so a short write is resumed and a failure is told the
// same way everywhere.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <string_view>

namespace kov {

// Writes size bytes from data to fd, resuming after a short or interrupted
// write. 0 when all was written, else -errno (-EIO when write made no
// progress without an errno). written (optional) gets the bytes written,
// also after a failure.
int WriteAll(int fd, const void* data, std::size_t size, std::size_t* written = nullptr);
inline int WriteAll(int fd, std::string_view text, std::size_t* written = nullptr) {
    return WriteAll(fd, text.data(), text.size(), written);
}

// The same for a gather list (writev): the pieces are written in order, the
// list is advanced in place past what was written. 0 or -errno.
int WriteAllVector(int fd, iovec* pieces, int count);

}  // namespace kov
