// The printed-bitmap files that every back-end writes when a bitmap folder
// is set: the folder, the job of one band and the BMP writer.
#include "printcore/device/kovlineprn_bmp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/folders/beneath.h"
#include "platform/folders/folders.h"
#include "printcore/device/kovlineprn_internal.h"
#include "printcore/device/prnio.h"
#include "printcore/device/prnlog.h"

namespace lineprn_bmp_detail {

constexpr std::size_t kFolderBuffer = 496;

std::mutex g_folderMutex;
char g_folder[kFolderBuffer] = {};

void Le16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void Le32(std::uint8_t* p, std::uint32_t v) {
    Le16(p, v);
    Le16(p + 2, v >> 16);
}

// A bitmap name from the caller is one file name, never a path of its own.
bool PlainFileName(const char* name) {
    return std::strchr(name, '/') == nullptr && std::strchr(name, '\\') == nullptr && std::strstr(name, "..") == nullptr;
}

bool WriteAll(int fd, iovec* iov, int count) {
    while (count > 0) {
        const ssize_t n = ::writev(fd, iov, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        std::size_t done = static_cast<std::size_t>(n);
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return true;
}

}  // namespace lineprn_bmp_detail

using namespace lineprn_bmp_detail;

int KovLinePrnBmpFolderSet(const char* folder) {
    std::lock_guard<std::mutex> lock(g_folderMutex);
    g_folder[0] = '\0';
    if (folder == nullptr) return 0;
    const std::size_t length = std::strlen(folder);
    if (length >= kFolderBuffer) return -10;
    std::memcpy(g_folder, folder, length + 1);
    return 0;
}

const char* KovLinePrnBmpFolderGet() { return g_folder; }

int KovLinePrnBmpJobInit(const KovLinePrnPrinter* rec, const char* fileName, int bytesPerLine, const std::uint8_t* first,
                         const std::uint8_t* end, KovLinePrnBmpJob* job) {
    if (job == nullptr) return 0;
    *job = KovLinePrnBmpJob{};
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(g_folderMutex);
        folder = g_folder;
    }
    if (rec == nullptr || folder.empty()) return 0;
    const bool named = fileName != nullptr && fileName[0] != '\0';
    if (named && !PlainFileName(fileName)) return -10;
    const int resolution = rec->kind ? rec->kind->resolution : 0;
    job->pixelsPerMetre = resolution == 1 ? 12000 : resolution == 2 ? 7000 : 8000;
    job->bytesPerLine = bytesPerLine > 0 ? bytesPerLine : KovLinePrnDeviceBytesPerLine(rec->kind.get());
    job->lines = first != nullptr && end > first ? static_cast<int>((end - first) / job->bytesPerLine) : 0;
    job->data = job->lines > 0 ? first : nullptr;
    const char last = folder.back();
    const char* separator = last == '\\' || last == '/' ? "" : "/";
    char name[32];
    if (!named) {
        std::snprintf(name, sizeof name, "prn%03d_%04d.bmp", rec->printerId, static_cast<int>(rec->bandCount));
        fileName = name;
    }
    job->path = folder + separator + fileName;
    return 0;
}

int KovLinePrnBmpWrite(const KovLinePrnBmpJob& job) {
    if (job.data == nullptr || job.lines <= 0 || job.bytesPerLine <= 0) return 0;
    std::string path = PrnIoPathToLocal(job.path.c_str());
    if (path.empty()) return -10;

    const std::uint32_t bpl = static_cast<std::uint32_t>(job.bytesPerLine);
    const std::uint32_t padded = (bpl + 3) / 4 * 4;
    const std::uint32_t imageSize = padded * static_cast<std::uint32_t>(job.lines);
    std::uint8_t header[KOVLINEPRN_BMP_HEADER_SIZE] = {'B', 'M'};
    Le32(header + 2, KOVLINEPRN_BMP_HEADER_SIZE + imageSize);
    Le32(header + 10, KOVLINEPRN_BMP_HEADER_SIZE);
    Le32(header + 14, 40);
    Le32(header + 18, bpl * 8);
    Le32(header + 22, static_cast<std::uint32_t>(-job.lines));  // rows stored top-down
    Le16(header + 26, 1);
    Le16(header + 28, 1);
    Le32(header + 34, imageSize);
    Le32(header + 38, static_cast<std::uint32_t>(job.pixelsPerMetre));
    Le32(header + 42, static_cast<std::uint32_t>(job.pixelsPerMetre));
    header[54] = header[55] = header[56] = 0xFF;  // colour 0 white, colour 1 black

    // Written beneath the dump folder at this moment (no link, no "..", no
    // FIFO or device, and an existing file only when it is a bitmap already)
    // as a new file that is renamed over the name once it is complete: a hard
    // link planted under the name is replaced, never written through.
    const std::string dumps = kov::FolderGet(kov::Folder::Dumps);
    kov::BeneathOptions options;
    options.signature = "BM";
    options.makeFolders = true;  // a bitmap folder named in the configuration prints on its first use
    kov::BeneathReplace file(dumps, path, options);
    if (!file.ok()) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Error - bitmap file %s refused (%s), not below %s\n", path.c_str(),
                     kov::BeneathCause(file.error()), dumps.c_str());
        return -10;
    }
    bool ok = true;
    if (padded == bpl) {
        iovec iov[2] = {{header, sizeof header}, {const_cast<std::uint8_t*>(job.data), imageSize}};
        ok = WriteAll(file.fd(), iov, 2);
    } else {
        std::vector<std::uint8_t> rows(imageSize, 0);
        for (int i = 0; i < job.lines; ++i)
            std::memcpy(rows.data() + static_cast<std::size_t>(i) * padded, job.data + static_cast<std::size_t>(i) * bpl, bpl);
        iovec iov[2] = {{header, sizeof header}, {rows.data(), rows.size()}};
        ok = WriteAll(file.fd(), iov, 2);
    }
    // A file that could not be written whole leaves the name as it was.
    return ok && file.Commit() == 0 ? 0 : -10;
}

