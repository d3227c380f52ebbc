// The tick counters and the two file steps every Kel module may need below
// its folders: creating a folder path and copying a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "kel/base/kel_base.h"
#include "platform/clock/clock.h"
#include "platform/folders/beneath.h"
#include "platform/folders/write_all.h"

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
    (void)mode;  // every folder is made 0750 (KEL_DIR_MODE), less the umask
    // Windows-form separators stand for "/".
    std::string text = path;
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    // Beneath the folder's root with no link on the way (platform/folders):
    // a link planted on the path is refused, never made folders through.
    const kov::BeneathFd folder(kov::OpenFolderAt(text, true));
    return 0;
}

KelErr KelFileCopy(const char* source, const char* destination) {
    if (source == nullptr || destination == nullptr) return KEL_ERR_COPY_OPEN;
    const kov::BeneathFd in(kov::OpenFileAt(source));
    if (!in.ok()) {
        errno = in.error();
        return KEL_ERR_COPY_OPEN;
    }
    const kov::FolderAndName to = kov::SplitFolderName(destination);
    kov::BeneathOptions options;
    options.replaceAny = true;
    options.mode = KEL_FILE_MODE;
    kov::BeneathReplace out(to.folder, to.name, options);
    if (!out.ok()) {
        errno = out.error();
        return KEL_ERR_COPY_NOT_WRITTEN;
    }
    char piece[256];
    for (;;) {
        const ssize_t n = ::read(in.get(), piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return KEL_ERR_COPY_NOT_WRITTEN;
        if (n == 0) break;
        if (kov::WriteAll(out.fd(), piece, static_cast<std::size_t>(n)) != 0) return KEL_ERR_COPY_NOT_WRITTEN;
    }
    const int committed = out.Commit();
    if (committed != 0) {
        errno = -committed;
        return KEL_ERR_COPY_NOT_WRITTEN;
    }
    return KEL_OK;
}

void KelFileFailureSay(const char* module, const char* path, const char* what, int error) {
    static std::mutex m;
    static std::string said;
    const std::string text = std::string(module) + ": " + path + ": " + what + ": " + kov::BeneathCause(error);
    std::lock_guard<std::mutex> g(m);
    if (said == text) return;
    said = text;
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}
