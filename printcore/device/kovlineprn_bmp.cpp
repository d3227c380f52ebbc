// The printed-bitmap files that every back-end writes when a bitmap folder
// is set: the folder, the job of one band and the BMP writer.
#include "printcore/device/kovlineprn_bmp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/folders/beneath.h"
#include "platform/folders/numbered.h"
#include "platform/folders/folders.h"
#include "platform/folders/write_all.h"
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

// The folder and name of a bitmap file: "%s%s" or "%s/%s".
std::string PathIn(const std::string& folder, const char* fileName) {
    const char last = folder.back();
    const char* separator = last == '\\' || last == '/' ? "" : "/";
    return folder + separator + fileName;
}

std::string FolderCopy() {
    std::lock_guard<std::mutex> lock(g_folderMutex);
    return g_folder;
}

bool WriteAll(int fd, iovec* iov, int count) { return kov::WriteAllVector(fd, iov, count) == 0; }

// The printer's numbered bitmaps: "prn%03d_%04d.bmp".
kov::NumberedName BitmapForm(int printerId) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "prn%03d_", printerId);
    return kov::NumberedName{prefix, 4, ".bmp"};
}

std::string NumberedName(int printerId, std::uint32_t number) { return BitmapForm(printerId).Of(number); }

// The highest number of the printer id's numbered bitmaps in the folder (0
// for none, or a folder that cannot be read: its files are then refused anyway).
std::uint32_t HighestNumberIn(const std::string& folder, int printerId) {
    const std::int64_t highest = kov::HighestNumberBeneath(kov::FolderGet(kov::Folder::Dumps),
                                                           PrnIoPathToLocal(folder.c_str()), BitmapForm(printerId));
    return highest > 0 ? static_cast<std::uint32_t>(highest) : 0;
}

// Takes the printer's next number in the folder: past the highest one there
// when the printer first numbers a file in it, and never below atLeast.
std::uint32_t NumberTake(KovLinePrnBmpNumbers& numbers, const std::string& folder, int printerId,
                         std::uint32_t atLeast) {
    std::lock_guard<std::mutex> lock(numbers.mutex);
    if (numbers.next == 0 || numbers.folder != folder) {
        numbers.folder = folder;
        numbers.next = HighestNumberIn(folder, printerId) + 1;
    }
    const std::uint32_t number = std::max(numbers.next, atLeast);
    numbers.next = number + 1;
    return number;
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
    const std::string folder = FolderCopy();
    if (rec == nullptr || folder.empty()) return 0;
    const bool named = fileName != nullptr && fileName[0] != '\0';
    if (named && !PlainFileName(fileName)) return -10;
    const int resolution = rec->kind ? rec->kind->resolution : 0;
    job->pixelsPerMetre = resolution == 1 ? 12000 : resolution == 2 ? 7000 : 8000;
    job->bytesPerLine = bytesPerLine > 0 ? bytesPerLine : KovLinePrnDeviceBytesPerLine(rec->kind.get());
    job->lines = first != nullptr && end > first ? static_cast<int>((end - first) / job->bytesPerLine) : 0;
    job->data = job->lines > 0 ? first : nullptr;
    std::string name;
    if (!named) {
        job->numbers = rec->bitmapNumbers;
        job->folder = folder;
        job->printerId = rec->printerId;
        name = NumberedName(rec->printerId, NumberTake(*rec->bitmapNumbers, folder, rec->printerId, rec->bandCount));
        fileName = name.c_str();
    }
    job->path = PathIn(folder, fileName);
    job->parts = rec->bitmapParts.get();
    return 0;
}

namespace lineprn_bmp_detail {

void HeaderFill(std::uint8_t (&header)[KOVLINEPRN_BMP_HEADER_SIZE], std::uint32_t bpl, int lines, int pixelsPerMetre) {
    const std::uint32_t padded = (bpl + 3) / 4 * 4;
    const std::uint32_t imageSize = padded * static_cast<std::uint32_t>(lines);
    std::memset(header, 0, sizeof header);
    header[0] = 'B';
    header[1] = 'M';
    Le32(header + 2, KOVLINEPRN_BMP_HEADER_SIZE + imageSize);
    Le32(header + 10, KOVLINEPRN_BMP_HEADER_SIZE);
    Le32(header + 14, 40);
    Le32(header + 18, bpl * 8);
    Le32(header + 22, static_cast<std::uint32_t>(-lines));  // rows stored top-down
    Le16(header + 26, 1);
    Le16(header + 28, 1);
    Le32(header + 34, imageSize);
    Le32(header + 38, static_cast<std::uint32_t>(pixelsPerMetre));
    Le32(header + 42, static_cast<std::uint32_t>(pixelsPerMetre));
    header[54] = header[55] = header[56] = 0xFF;  // colour 0 white, colour 1 black
}

// The new file for a bitmap path, beneath the dump folder at this moment (no
// link, no "..", no FIFO or device, and an existing file only when it is a
// bitmap already); renamed over the name by its Commit once it is complete,
// so a hard link planted under the name is replaced, never written through.
// Null after a printer log line when the path is refused.
// A numbered file looks at nothing under its name: it never replaces it.
std::unique_ptr<kov::BeneathReplace> BitmapFileOpen(const std::string& jobPath, bool numbered) {
    const std::string path = PrnIoPathToLocal(jobPath.c_str());
    if (path.empty()) return nullptr;
    const std::string dumps = kov::FolderGet(kov::Folder::Dumps);
    kov::BeneathOptions options;
    options.signature = "BM";
    options.replaceAny = numbered;
    options.makeFolders = true;  // a bitmap folder named in the configuration prints on its first use
    auto file = std::make_unique<kov::BeneathReplace>(dumps, path, options);
    if (!file->ok()) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Error - bitmap file %s refused (%s), not below %s\n", path.c_str(),
                     kov::BeneathCause(file->error()), dumps.c_str());
        return nullptr;
    }
    return file;
}

// What a bitmap file is written as: its path, and for a numbered file the
// printer's numbers, folder and printer id.
struct BitmapName {
    std::string path;
    std::shared_ptr<KovLinePrnBmpNumbers> numbers;
    std::string folder;
    int printerId = 0;
};

BitmapName NameOf(const KovLinePrnBmpJob& job) { return {job.path, job.numbers, job.folder, job.printerId}; }

// Moves a complete file into place: under a name of the caller's own over
// what it holds, a numbered file under the first free number from its own
// on. 0 or -errno.
int BitmapCommit(kov::BeneathReplace& file, const BitmapName& name) {
    if (!name.numbers) return file.Commit();
    return kov::CommitUnderFreeName(file, name.path.substr(name.path.find_last_of("/\\") + 1), [&name] {
        return NumberedName(name.printerId, NumberTake(*name.numbers, name.folder, name.printerId, 0));
    });
}

// A band kept with its part: where its rows lie in the store and the file
// it is written as when its part has no name.
struct KeptBand {
    BitmapName name;
    int lines = 0;
    int bytesPerLine = 0;
    int pixelsPerMetre = 8000;
    std::uint64_t at = 0;
};

constexpr std::size_t kKeptInMemory = std::size_t{4} << 20;

// The rows of the kept bands: in memory up to kKeptInMemory bytes, all of
// them in a temporary file without a name once they pass it (nothing can be
// planted under a name it does not have).
class RowStore {
public:
    RowStore() = default;
    RowStore(const RowStore&) = delete;
    RowStore& operator=(const RowStore&) = delete;
    ~RowStore() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Keeps the bytes; false when they cannot be kept.
    bool Append(const std::uint8_t* data, std::size_t n, std::uint64_t& at) {
        at = size_;
        if (fd_ < 0 && memory_.size() + n <= kKeptInMemory) {
            memory_.insert(memory_.end(), data, data + n);
        } else {
            if (fd_ < 0 && !Spill()) return false;
            if (!WriteAt(data, n, size_)) return false;
        }
        size_ += n;
        return true;
    }
    bool Read(std::uint64_t at, std::uint8_t* out, std::size_t n) const {
        if (fd_ < 0) {
            if (at + n > memory_.size()) return false;
            std::memcpy(out, memory_.data() + at, n);
            return true;
        }
        for (std::size_t done = 0; done < n;) {
            const ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(at + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }
    void Clear() {
        memory_.clear();
        memory_.shrink_to_fit();
        if (fd_ >= 0 && ::ftruncate(fd_, 0) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        size_ = 0;
    }

private:
    bool Spill() {
        const std::string temp = kov::FolderGet(kov::Folder::Temp);
        fd_ = ::open(temp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            // A file system without unnamed files: a new name, taken away at once.
            std::string name = temp + "/kovbands.XXXXXX";
            fd_ = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd_ < 0) return false;
            ::unlink(name.c_str());
        }
        if (!WriteAt(memory_.data(), memory_.size(), 0)) return false;
        memory_.clear();
        memory_.shrink_to_fit();
        return true;
    }
    bool WriteAt(const std::uint8_t* data, std::size_t n, std::uint64_t at) {
        for (std::size_t done = 0; done < n;) {
            const ssize_t put = ::pwrite(fd_, data + done, n - done, static_cast<off_t>(at + done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            done += static_cast<std::size_t>(put);
        }
        return true;
    }

    std::vector<std::uint8_t> memory_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Writes the kept bands as one file at path (all of the same bytes per line).
int KeptFileWrite(const RowStore& store, const BitmapName& name, const std::vector<KeptBand>& bands) {
    int lines = 0;
    for (const KeptBand& band : bands) lines += band.lines;
    if (lines <= 0) return 0;
    const auto bpl = static_cast<std::uint32_t>(bands.front().bytesPerLine);
    const std::uint32_t padded = (bpl + 3) / 4 * 4;
    std::unique_ptr<kov::BeneathReplace> file = BitmapFileOpen(name.path, name.numbers != nullptr);
    if (!file) return -10;
    std::uint8_t header[KOVLINEPRN_BMP_HEADER_SIZE];
    HeaderFill(header, bpl, lines, bands.front().pixelsPerMetre);
    iovec head{header, sizeof header};
    bool ok = WriteAll(file->fd(), &head, 1);
    // In pieces of about 1 MiB: the rows as kept, each padded to 4 bytes.
    const int chunkLines = std::max(1, static_cast<int>((std::size_t{1} << 20) / padded));
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(chunkLines) * bpl);
    std::vector<std::uint8_t> out(padded == bpl ? 0 : static_cast<std::size_t>(chunkLines) * padded, 0);
    for (const KeptBand& band : bands) {
        for (int line = 0; ok && line < band.lines; line += chunkLines) {
            const int n = std::min(chunkLines, band.lines - line);
            const std::size_t bytes = static_cast<std::size_t>(n) * bpl;
            ok = store.Read(band.at + static_cast<std::uint64_t>(line) * bpl, rows.data(), bytes);
            if (!ok) break;
            iovec iov{rows.data(), bytes};
            if (padded != bpl) {
                for (int i = 0; i < n; ++i)
                    std::memcpy(out.data() + static_cast<std::size_t>(i) * padded,
                                rows.data() + static_cast<std::size_t>(i) * bpl, bpl);
                iov = {out.data(), static_cast<std::size_t>(n) * padded};
            }
            ok = WriteAll(file->fd(), &iov, 1);
        }
    }
    // A file that could not be written whole leaves the name as it was.
    return ok && BitmapCommit(*file, name) == 0 ? 0 : -10;
}

}  // namespace lineprn_bmp_detail

struct KovLinePrnBmpParts {
    std::mutex mutex;
    lineprn_bmp_detail::RowStore rows;
    std::vector<lineprn_bmp_detail::KeptBand> open;  // the bands of the part being printed
    // A part end that waits for the asynchronous write of its flush.
    bool endWaits = false;
    std::string endName;
};

namespace lineprn_bmp_detail {

// Writes the open part's files (parts' mutex held) and empties it.
int PartWrite(const KovLinePrnPrinter& rec, KovLinePrnBmpParts& parts, const std::string& name) {
    std::vector<KeptBand> bands;
    bands.swap(parts.open);
    int result = 0;
    if (!bands.empty() && !name.empty()) {
        const std::string folder = FolderCopy();
        const bool sameRows = std::all_of(bands.begin(), bands.end(), [&](const KeptBand& b) {
            return b.bytesPerLine == bands.front().bytesPerLine;
        });
        if (folder.empty() || !PlainFileName(name.c_str()) || !sameRows)
            result = -10;
        else
            result = KeptFileWrite(parts.rows, BitmapName{PathIn(folder, name.c_str()), nullptr, "", 0}, bands);
    } else {
        for (const KeptBand& band : bands)
            if (KeptFileWrite(parts.rows, band.name, {band}) != 0) result = -10;
    }
    if (result != 0)
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s - Error create bitmap\n", rec.printerId, "KovLinePrnBmpPartEnd");
    parts.rows.Clear();
    return result;
}

}  // namespace lineprn_bmp_detail

int KovLinePrnBmpWrite(const KovLinePrnBmpJob& job) {
    if (job.data == nullptr || job.lines <= 0 || job.bytesPerLine <= 0) return 0;
    const std::size_t bytes = static_cast<std::size_t>(job.lines) * static_cast<std::size_t>(job.bytesPerLine);
    if (job.parts != nullptr) {
        std::lock_guard<std::mutex> lock(job.parts->mutex);
        KeptBand band{NameOf(job), job.lines, job.bytesPerLine, job.pixelsPerMetre, 0};
        if (!job.parts->rows.Append(job.data, bytes, band.at)) return -10;
        job.parts->open.push_back(std::move(band));
        return 0;
    }
    std::unique_ptr<kov::BeneathReplace> file = BitmapFileOpen(job.path, job.numbers != nullptr);
    if (!file) return -10;
    const auto bpl = static_cast<std::uint32_t>(job.bytesPerLine);
    const std::uint32_t padded = (bpl + 3) / 4 * 4;
    std::uint8_t header[KOVLINEPRN_BMP_HEADER_SIZE];
    HeaderFill(header, bpl, job.lines, job.pixelsPerMetre);
    bool ok = true;
    if (padded == bpl) {
        iovec iov[2] = {{header, sizeof header}, {const_cast<std::uint8_t*>(job.data), bytes}};
        ok = WriteAll(file->fd(), iov, 2);
    } else {
        std::vector<std::uint8_t> rows(static_cast<std::size_t>(padded) * static_cast<std::size_t>(job.lines), 0);
        for (int i = 0; i < job.lines; ++i)
            std::memcpy(rows.data() + static_cast<std::size_t>(i) * padded, job.data + static_cast<std::size_t>(i) * bpl, bpl);
        iovec iov[2] = {{header, sizeof header}, {rows.data(), rows.size()}};
        ok = WriteAll(file->fd(), iov, 2);
    }
    // A file that could not be written whole leaves the name as it was.
    return ok && BitmapCommit(*file, NameOf(job)) == 0 ? 0 : -10;
}

void KovLinePrnBmpPartsStart(KovLinePrnPrinter* rec) {
    if (rec != nullptr && !rec->bitmapParts) rec->bitmapParts = std::make_shared<KovLinePrnBmpParts>();
}

int KovLinePrnBmpPartEnd(KovLinePrnPrinter* rec, const char* bitmapName) {
    if (rec == nullptr || !rec->bitmapParts) return 0;
    KovLinePrnBmpParts& parts = *rec->bitmapParts;
    std::lock_guard<std::mutex> lock(parts.mutex);
    const std::string name = bitmapName != nullptr ? bitmapName : "";
    // The worker may still be sending the bands of this flush.
    if (rec->asyncRelease.load() != 0) {
        parts.endWaits = true;
        parts.endName = name;
        return 0;
    }
    return PartWrite(*rec, parts, name);
}

void KovLinePrnBmpPartsSettle(KovLinePrnPrinter* rec) {
    if (rec == nullptr || !rec->bitmapParts) return;
    KovLinePrnBmpParts& parts = *rec->bitmapParts;
    std::lock_guard<std::mutex> lock(parts.mutex);
    if (!parts.endWaits) return;
    parts.endWaits = false;
    PartWrite(*rec, parts, parts.endName);
}

void KovLinePrnBmpPartDrop(KovLinePrnPrinter* rec, bool filesOnly) {
    if (rec == nullptr || !rec->bitmapParts) return;
    KovLinePrnBmpParts& parts = *rec->bitmapParts;
    std::lock_guard<std::mutex> lock(parts.mutex);
    parts.endWaits = false;
    if (filesOnly) {
        parts.open.clear();
        parts.rows.Clear();
        return;
    }
    PartWrite(*rec, parts, "");
}
