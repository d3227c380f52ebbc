// The tick counters and the two file steps every Kel module may need below
// its folders: creating a folder path and copying a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kel/base/kel_base.h"
#include "platform/clock/clock.h"

// ---- Ticks --------------------------------------------------------------
KelErr KelTickGet(std::uint32_t* ms) {
    if (ms == nullptr) return KEL_ERR_TICK_NO_OUT;
    *ms = static_cast<std::uint32_t>(kov::ClockGet().MonotonicNs() / 1'000'000);
    return 0;
}

KelErr KelTick10Get(std::uint32_t* tens) {
    if (tens == nullptr) return KEL_ERR_TICK_NO_OUT;
    *tens = static_cast<std::uint32_t>(kov::ClockGet().MonotonicNs() / 10'000'000);
    return 0;
}

KelErr KelTickDiff(std::uint32_t start, std::uint32_t end, std::uint32_t* diff) {
    if (diff == nullptr) return KEL_ERR_TICK_NO_OUT;
    *diff = end - start;  // unsigned: correct across a wrap
    return 0;
}

// ---- Folders and files --------------------------------------------------
KelErr KelPathCreate(const char* path, int mode) {
    if (path == nullptr || path[0] == '\0') return 0;
    const mode_t m = mode > 0 ? static_cast<mode_t>(mode) : static_cast<mode_t>(KEL_DIR_MODE);
    // Windows-form separators stand for "/".
    std::string text = path;
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] != '/') continue;
        const std::string prefix = text.substr(0, i);
        ::mkdir(prefix.c_str(), m);
    }
    ::mkdir(text.c_str(), m);
    return 0;
}

KelErr KelFileCopy(const char* source, const char* destination) {
    if (source == nullptr || destination == nullptr) return KEL_ERR_COPY_OPEN;
    FILE* in = std::fopen(source, "rb");
    if (in == nullptr) return KEL_ERR_COPY_OPEN;
    const int fd = ::open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, KEL_FILE_MODE);
    FILE* out = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (out == nullptr) {
        if (fd >= 0) ::close(fd);
        std::fclose(in);
        return KEL_ERR_COPY_NOT_WRITTEN;
    }
    char piece[256];
    std::size_t n = 0;
    KelErr result = KEL_OK;
    while ((n = std::fread(piece, 1, sizeof piece, in)) > 0) {
        if (std::fwrite(piece, 1, n, out) != n) {
            result = KEL_ERR_COPY_NOT_WRITTEN;
            break;
        }
    }
    std::fclose(in);
    if (std::fclose(out) != 0) result = KEL_ERR_COPY_NOT_WRITTEN;
    return result;
}
