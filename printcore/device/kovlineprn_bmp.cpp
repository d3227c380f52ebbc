// The printed-bitmap files: the library's bitmap folder, the chunks and
// parts of each printer's files, and a request's commit and discard.
#include "printcore/device/kovlineprn_bmp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/folders/beneath.h"
#include "platform/folders/folders.h"
#include "platform/folders/numbered.h"
#include "platform/folders/write_all.h"
#include "printcore/device/kovlineprn_internal.h"
#include "printcore/device/prnio.h"
#include "printcore/device/prnlog.h"

namespace lineprn_bmp_detail {

namespace img = kov::imaging;

constexpr std::size_t kFolderBuffer = 496;

// The library's folder: a text of fixed place, as an adapter library reads it.
std::mutex g_libraryFolderMutex;
char g_libraryFolder[kFolderBuffer] = {};

std::string LibraryFolder() {
    std::lock_guard<std::mutex> lock(g_libraryFolderMutex);
    return g_libraryFolder;
}

// A bitmap name from the caller is one file name, never a path of its own.
bool PlainFileName(const char* name) {
    return std::strchr(name, '/') == nullptr && std::strchr(name, '\\') == nullptr && std::strstr(name, "..") == nullptr;
}

// The folder and name of a bitmap file: "%s%s" or "%s/%s".
std::string PathIn(const std::string& folder, const std::string& fileName) {
    const char last = folder.back();
    const char* separator = last == '\\' || last == '/' ? "" : "/";
    return folder + separator + fileName;
}

// The printer's numbered bitmaps: "prn%03d_%04d.bmp".
kov::NumberedName BitmapForm(int printerId) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "prn%03d_", printerId);
    return kov::NumberedName{prefix, 4, ".bmp"};
}

// Why a file failed, as an error text gives it: "<file>: <why>", the file
// by its full path (a relative one lies in the dump folder), the cause the
// folders' refusal or the system's words ("No space left on device").
std::string FileCause(const std::string& path, int error) {
    std::string local = PrnIoPathToLocal(path.c_str());
    if (local.empty() || local.front() != '/') {
        const std::string dumps = kov::FolderGet(kov::Folder::Dumps);
        local = dumps + (!dumps.empty() && dumps.back() == '/' ? "" : "/") + local;
    }
    return local + ": " + kov::BeneathCause(error);
}

void RefusalLog(const std::string& path, int error) {
    PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Error - bitmap file %s refused (%s), not below %s\n", path.c_str(),
                 kov::BeneathCause(error), kov::FolderGet(kov::Folder::Dumps).c_str());
}

// A bitmap folder opened beneath the dump folder, shared by the chunks begun in it.
struct Folder {
    std::string text;  // as the folder was given
    kov::BeneathFd fd;
    dev_t device = 0;
    ino_t inode = 0;
};

// Takes a folder opened beneath the dump folder (given as text, for the
// file at path); the leftovers of ended writers there are removed the first
// time the process writes into it. Null after the refusal's log line when
// the folder was refused (its errno in error when one is given).
std::shared_ptr<Folder> FolderAdopt(const std::string& text, const std::string& path, kov::BeneathFd fd,
                                    int* error = nullptr) {
    auto folder = std::make_shared<Folder>();
    folder->text = text;
    folder->fd = std::move(fd);
    struct stat st {};
    if (!folder->fd.ok() || ::fstat(folder->fd.get(), &st) != 0) {
        const int refused = folder->fd.ok() ? errno : folder->fd.error();
        RefusalLog(PrnIoPathToLocal(path.c_str()), refused);
        if (error != nullptr) *error = refused;
        return nullptr;
    }
    folder->device = st.st_dev;
    folder->inode = st.st_ino;
    static std::mutex mutex;
    static std::set<std::pair<dev_t, ino_t>>* swept = new std::set<std::pair<dev_t, ino_t>>();  // for the process
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        first = swept->insert({st.st_dev, st.st_ino}).second;
    }
    if (first) kov::RemoveLeftoversBeneath(folder->fd.get(), {".bmp"});
    return folder;
}

// Opens the folder beneath the dump folder (made where missing), as FolderAdopt takes it.
std::shared_ptr<Folder> FolderOpen(const std::string& text, const std::string& path, int* error = nullptr) {
    return FolderAdopt(text, path,
                       kov::BeneathFd(kov::OpenBeneath(kov::FolderGet(kov::Folder::Dumps),
                                                       PrnIoPathToLocal(text.c_str()), kov::Beneath::FolderMake)),
                       error);
}

// A chunk's file under a hidden name of the temporary form, so that what a
// writer that died left is swept as BeneathReplace's leftovers are.
std::string HiddenName(int printerId) {
    static std::atomic<unsigned> count{0};
    char name[96];
    std::snprintf(name, sizeof name, ".prn%03d_chunk.bmp.%d.%u.tmp", printerId, static_cast<int>(::getpid()),
                  count.fetch_add(1));
    return name;
}

// One chunk: a complete BMP file under a hidden name in its folder (none
// when no folder was set, or when the file failed), waiting to go into place.
struct Chunk {
    explicit Chunk(const KovLinePrnBmpJob& job)
        : folderText(job.folder), lines(job.lines), bytesPerLine(job.bytesPerLine),
          pixelsPerMetre(job.pixelsPerMetre), printerId(job.printerId), bandCount(job.bandCount), name(job.name) {}

    std::shared_ptr<Folder> folder;  // null: no file
    std::string folderText;          // the bitmap folder it was printed into ("" none)
    std::string hidden;
    bool failed = false;
    int lines = 0;
    int bytesPerLine = 0;
    int pixelsPerMetre = 8000;
    int printerId = 0;
    std::uint32_t bandCount = 0;  // numbered: its number is at least this
    std::string name;             // placed at once: under this name (empty numbered)
    std::string cause;            // failed: "<file>: <why>" (the file as the job names it)

    bool HasFile() const { return folder != nullptr && !hidden.empty(); }
    void Remove() {
        if (HasFile()) ::unlinkat(folder->fd.get(), hidden.c_str(), 0);
        hidden.clear();
    }
};

// The form of the printed bitmaps: rows top-down, colour 0 white, colour 1 black.
img::MonoBmpForm PrintedForm(int bytesPerLine, int lines, int pixelsPerMetre) {
    return img::MonoBmpForm{.width = bytesPerLine * 8,
                            .rows = lines,
                            .topDown = true,
                            .pixelsPerMetre = pixelsPerMetre,
                            .coloursUsed = 0,
                            .palette = {0xFFFFFF, 0x000000}};
}

// Writes the job's rows as a chunk: a complete file under a hidden name in
// the job's folder (checked, when it is that folder as the request already
// opened it; else opened now). A refused folder or a failed write leaves a
// failed chunk without a file (after the log line of a refusal).
Chunk ChunkWrite(const KovLinePrnBmpJob& job, std::shared_ptr<Folder> checked) {
    Chunk c(job);
    const auto fail = [&](int error) {
        c.failed = true;
        c.cause = FileCause(job.path, error);
    };
    int refused = 0;
    c.folder = checked && checked->text == job.folder ? std::move(checked) : FolderOpen(job.folder, job.path, &refused);
    if (!c.folder) {
        fail(refused);
        return c;
    }
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        c.hidden = HiddenName(job.printerId);
        fd = ::openat(c.folder->fd.get(), c.hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0640);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int error = errno;
        RefusalLog(PrnIoPathToLocal(PathIn(c.folderText, c.hidden).c_str()), error);
        c.hidden.clear();
        fail(error);
        return c;
    }
    img::MonoBmpRows rows;
    rows.rows = job.data;
    rows.stride = static_cast<std::size_t>(job.bytesPerLine);
    rows.used = rows.stride;
    const int written = img::MonoBmpWrite(fd, PrintedForm(c.bytesPerLine, c.lines, c.pixelsPerMetre), rows);
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (closed != 0 || written != 0) {
        c.Remove();
        fail(written != 0 ? -written : closed);
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Error - bitmap file %s\n", c.cause.c_str());
    }
    return c;
}

// An ended part's files waiting to go into place: its chunks, as numbered
// files or (named) joined in one file under the name.
struct EndedPart {
    std::vector<Chunk> chunks;
    std::unique_ptr<kov::BeneathReplace> named;
    std::string namedPath;  // its folder and name
};

void ChunksRemove(std::vector<Chunk>& chunks) {
    for (Chunk& c : chunks) c.Remove();
    chunks.clear();
}

}  // namespace lineprn_bmp_detail

namespace lbd = lineprn_bmp_detail;

// The bitmaps of one printer: the numbers of its numbered files (the folder
// they were last taken in and the next number to take there, 0: the folder
// is not looked at yet), the chunks of its open part, the ended parts of
// the running request and what the request found when it began.
struct KovLinePrnBitmaps {
    std::mutex mutex;  // the worker writes the chunks of the bands it sends
    std::string numbersFolder;
    std::uint32_t nextNumber = 0;
    bool partsKept = false;  // KovLinePrnBitmapPartsKeep
    bool inRequest = false;
    std::string requestFolder;
    std::vector<lbd::Chunk> part;       // the chunks of the open part
    std::vector<lbd::EndedPart> ended;  // the request's ended parts
    std::size_t markChunks = 0;         // the chunks of the open part when the request began
    bool markIntact = false;            // and none of them was dropped since
    // A part end that waits for the asynchronous write of its flush.
    bool endWaits = false;
    std::string endName;
    // Why the first file that failed since the request began did ("<file>: <why>").
    std::string failure;
    // The folder of the part being ended as the request checked it before
    // the end (KovLinePrnBmpFolderChecked): its files are written into it.
    std::shared_ptr<lbd::Folder> checked;

    void FailureKeep(const std::string& cause) {
        if (failure.empty()) failure = cause;
    }

    std::string FolderNow() const { return inRequest ? requestFolder : lbd::LibraryFolder(); }
};

std::shared_ptr<KovLinePrnBitmaps> KovLinePrnBitmapsMake() { return std::make_shared<KovLinePrnBitmaps>(); }

namespace lineprn_bmp_detail {

// The highest number of the printer id's numbered bitmaps in the folder (0
// for none, or a folder that cannot be read: its files are then refused anyway).
std::uint32_t HighestNumberIn(const std::string& folder, int printerId) {
    const std::int64_t highest = kov::HighestNumberBeneath(kov::FolderGet(kov::Folder::Dumps),
                                                           PrnIoPathToLocal(folder.c_str()), BitmapForm(printerId));
    return highest > 0 ? static_cast<std::uint32_t>(highest) : 0;
}

// The printer's next number in the folder: past the highest one there when
// the printer first numbers a file in it, and never below atLeast. take
// moves on to the next.
std::uint32_t NumberNext(KovLinePrnBitmaps& b, const std::string& folder, int printerId, std::uint32_t atLeast,
                         bool take) {
    if (b.nextNumber == 0 || b.numbersFolder != folder) {
        b.numbersFolder = folder;
        b.nextNumber = HighestNumberIn(folder, printerId) + 1;
    }
    const std::uint32_t number = std::max(b.nextNumber, atLeast);
    if (take) b.nextNumber = number + 1;
    return number;
}

// Moves a numbered chunk's file into place under the first free number from
// its own on (bitmaps' mutex held): 0, or -10. A band sent without a name
// takes its number in its folder also when its file failed or was joined
// into a named part.
int ChunkPlace(KovLinePrnBitmaps& b, Chunk& c) {
    if (c.folderText.empty() || !c.name.empty()) return 0;
    std::uint32_t number = NumberNext(b, c.folderText, c.printerId, c.bandCount, true);
    if (!c.HasFile()) return c.failed ? KOVLINEPRN_ERR_GENERAL : 0;
    const kov::NumberedName form = BitmapForm(c.printerId);
    for (int tries = 0; tries < 10000; ++tries) {
        const std::string name = form.Of(number);
        if (::renameat2(c.folder->fd.get(), c.hidden.c_str(), c.folder->fd.get(), name.c_str(), RENAME_NOREPLACE) ==
            0) {
            c.hidden.clear();
            return 0;
        }
        if (errno != EEXIST) {
            b.FailureKeep(FileCause(PathIn(c.folderText, name), errno));
            break;
        }
        number = NumberNext(b, c.folderText, c.printerId, 0, true);  // another writer took it
    }
    c.Remove();
    return KOVLINEPRN_ERR_GENERAL;
}

// Copies count bytes from one file to the other at the offsets given (in
// the kernel where it can; by reads and writes between file systems). True
// when all of them went.
bool BytesCopy(int from, loff_t at, int to, loff_t into, std::uint64_t count) {
    bool kernel = true;
    std::vector<std::uint8_t> buffer;
    while (count > 0) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(count, std::size_t{1} << 20));
        ssize_t moved = -1;
        if (kernel) {
            moved = ::copy_file_range(from, &at, to, &into, step, 0);
            if (moved < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                kernel = false;
                continue;
            }
        } else {
            if (buffer.empty()) buffer.resize(std::size_t{1} << 20);
            moved = ::pread(from, buffer.data(), step, at);
            if (moved > 0 && (::lseek(to, into, SEEK_SET) < 0 ||
                              kov::WriteAll(to, buffer.data(), static_cast<std::size_t>(moved)) != 0))
                return false;
            if (moved > 0) {
                at += moved;
                into += moved;
            }
        }
        if (moved < 0 && errno == EINTR) continue;
        if (moved <= 0) return false;
        count -= static_cast<std::uint64_t>(moved);
    }
    return true;
}

// Joins the chunks into one file under name in folder (checked, when it is
// that folder as the request opened it; bitmaps' mutex held): the file, not
// yet in place, or null (after the log line of a refusal, the file and why in
// cause) when it cannot be written.
std::unique_ptr<kov::BeneathReplace> ChunksJoin(const std::vector<Chunk>& chunks, const std::string& folderText,
                                                const std::string& name, const std::shared_ptr<Folder>& checked,
                                                std::string& cause) {
    if (folderText.empty() || !PlainFileName(name.c_str())) return nullptr;
    const Chunk& first = chunks.front();
    int lines = 0;
    for (const Chunk& c : chunks) {
        if (!c.HasFile() || c.bytesPerLine != first.bytesPerLine) return nullptr;
        lines += c.lines;
    }
    const std::string path = PathIn(folderText, name);
    int refused = 0;
    const std::shared_ptr<Folder> folder =
        checked && checked->text == folderText ? checked : FolderOpen(folderText, path, &refused);
    if (!folder) {
        cause = FileCause(path, refused);
        return nullptr;
    }
    kov::BeneathOptions options;
    options.signature = "BM";
    auto file = std::make_unique<kov::BeneathReplace>(folder->fd.get(), PrnIoPathToLocal(name.c_str()), options);
    if (!file->ok()) {
        RefusalLog(PrnIoPathToLocal(path.c_str()), file->error());
        cause = FileCause(path, file->error());
        return nullptr;
    }
    const int header = img::MonoBmpHeaderWrite(file->fd(), PrintedForm(first.bytesPerLine, lines, first.pixelsPerMetre));
    if (header != 0) {
        cause = FileCause(path, -header);
        return nullptr;
    }
    const std::uint64_t rowBytes = img::MonoBmpRowBytes(first.bytesPerLine * 8);
    auto into = static_cast<loff_t>(img::kMonoBmpHeaderBytes);
    for (const Chunk& c : chunks) {
        const kov::BeneathFd from(::openat(c.folder->fd.get(), c.hidden.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        const std::uint64_t bytes = rowBytes * static_cast<std::uint64_t>(c.lines);
        if (!from.ok() || !BytesCopy(from.get(), static_cast<loff_t>(img::kMonoBmpHeaderBytes), file->fd(), into, bytes)) {
            cause = FileCause(path, from.ok() ? errno : from.error());
            return nullptr;
        }
        into += static_cast<loff_t>(bytes);
    }
    return file;
}

// Ends the part of these chunks (bitmaps' mutex held): named, its chunks
// joined under the name in folder; else each chunk to be numbered. The
// part waits among the ended ones. 0 or -10.
int PartClose(KovLinePrnBitmaps& b, std::vector<Chunk> chunks, const std::string& folder, const std::string& name) {
    if (chunks.empty()) return 0;
    EndedPart part;
    int result = 0;
    for (const Chunk& c : chunks)
        if (c.failed) result = KOVLINEPRN_ERR_GENERAL;
    if (!name.empty()) {
        std::string cause;
        part.named = result == 0 ? ChunksJoin(chunks, folder, name, b.checked, cause) : nullptr;
        if (!part.named) result = KOVLINEPRN_ERR_GENERAL;
        if (!cause.empty()) b.FailureKeep(cause);
        if (part.named) part.namedPath = PathIn(folder, name);
        for (Chunk& c : chunks) c.Remove();  // joined: the bands sent before the flush still take their numbers
    }
    part.chunks = std::move(chunks);
    b.ended.push_back(std::move(part));
    return result;
}

// Moves the ended parts' files into place, in order (bitmaps' mutex held). 0 or -10.
int EndedPlace(KovLinePrnBitmaps& b) {
    int result = 0;
    std::vector<EndedPart> ended;
    ended.swap(b.ended);
    for (EndedPart& part : ended) {
        for (Chunk& c : part.chunks)
            if (ChunkPlace(b, c) != 0) result = KOVLINEPRN_ERR_GENERAL;
        if (part.named && part.named->Commit() != 0) {
            result = KOVLINEPRN_ERR_GENERAL;
            b.FailureKeep(FileCause(part.namedPath, part.named->error()));
        }
    }
    return result;
}

void EndedDrop(KovLinePrnBitmaps& b) {
    for (EndedPart& part : b.ended) {
        ChunksRemove(part.chunks);
        part.named.reset();  // its new file goes, the name keeps what it held
    }
    b.ended.clear();
}

// Ends the open part under name (bitmaps' mutex held): its files wait for
// the request, or go into place now when no request runs. 0, or -10 after
// the log line.
int PartEndNow(KovLinePrnBitmaps& b, int printerId, const std::string& name) {
    std::vector<Chunk> chunks;
    chunks.swap(b.part);
    b.markChunks = 0;
    int result = PartClose(b, std::move(chunks), b.FolderNow(), name);
    if (!b.inRequest) {
        const int placed = EndedPlace(b);
        if (result == 0) result = placed;
    }
    if (result != 0)
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s - Error create bitmap\n", printerId, "KovLinePrnBmpPartEnd");
    return result;
}

}  // namespace lineprn_bmp_detail

// ---- the library's folder -----------------------------------------------------------------

int KovLinePrnBmpFolderSet(const char* folder) {
    std::lock_guard<std::mutex> lock(lbd::g_libraryFolderMutex);
    lbd::g_libraryFolder[0] = '\0';
    if (folder == nullptr) return 0;
    const std::size_t length = std::strlen(folder);
    if (length >= lbd::kFolderBuffer) return KOVLINEPRN_ERR_GENERAL;
    std::memcpy(lbd::g_libraryFolder, folder, length + 1);
    return 0;
}

const char* KovLinePrnBmpFolderGet() { return lbd::g_libraryFolder; }

// ---- jobs of the bands sent -------------------------------------------------------------------

int KovLinePrnBmpJobInit(const KovLinePrnPrinter* rec, const char* fileName, int bytesPerLine, const std::uint8_t* first,
                         const std::uint8_t* end, KovLinePrnBmpJob* job) {
    if (job == nullptr) return 0;
    *job = KovLinePrnBmpJob{};
    if (rec == nullptr || !rec->bitmaps) return 0;
    KovLinePrnBitmaps& b = *rec->bitmaps;
    std::lock_guard<std::mutex> lock(b.mutex);
    const std::string folder = b.FolderNow();
    if (folder.empty()) return 0;
    const bool named = fileName != nullptr && fileName[0] != '\0';
    if (named && !lbd::PlainFileName(fileName)) return KOVLINEPRN_ERR_GENERAL;
    const int resolution = rec->kind ? rec->kind->resolution : 0;
    job->pixelsPerMetre = resolution == 1 ? 12000 : resolution == 2 ? 7000 : 8000;
    job->bytesPerLine = bytesPerLine > 0 ? bytesPerLine : KovLinePrnDeviceBytesPerLine(rec->kind.get());
    job->lines = first != nullptr && end > first ? static_cast<int>((end - first) / job->bytesPerLine) : 0;
    job->data = job->lines > 0 ? first : nullptr;
    job->folder = folder;
    job->printerId = rec->printerId;
    job->bandCount = rec->bandCount;
    job->bitmaps = rec->bitmaps;
    job->name = named ? fileName : "";
    // The name the file takes when nothing else is numbered before it.
    job->path = lbd::PathIn(folder, named ? job->name
                                          : lbd::BitmapForm(rec->printerId)
                                                .Of(lbd::NumberNext(b, folder, rec->printerId, rec->bandCount, false)));
    return 0;
}

int KovLinePrnBmpWrite(const KovLinePrnBmpJob& job) {
    if (job.data == nullptr || job.lines <= 0 || job.bytesPerLine <= 0 || !job.bitmaps) return 0;
    KovLinePrnBitmaps& b = *job.bitmaps;
    std::shared_ptr<lbd::Folder> checked;
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        checked = b.checked;
    }
    // Written before the lock: the worker sends on meanwhile, nothing else waits for the file.
    lbd::Chunk c = lbd::ChunkWrite(job, std::move(checked));
    std::lock_guard<std::mutex> lock(b.mutex);
    if (c.failed) b.FailureKeep(c.cause);
    if (b.inRequest || b.partsKept) {
        b.part.push_back(std::move(c));
        return b.part.back().failed ? KOVLINEPRN_ERR_GENERAL : 0;
    }
    const std::string name = c.name;
    std::vector<lbd::Chunk> one;
    one.push_back(std::move(c));
    const int closed = lbd::PartClose(b, std::move(one), job.folder, name);
    const int placed = lbd::EndedPlace(b);
    return closed != 0 ? closed : placed;
}

// ---- parts ------------------------------------------------------------------------------------

void KovLinePrnBmpPartsStart(KovLinePrnPrinter* rec) {
    if (rec == nullptr || !rec->bitmaps) return;
    std::lock_guard<std::mutex> lock(rec->bitmaps->mutex);
    rec->bitmaps->partsKept = true;
}

int KovLinePrnBmpPartEnd(KovLinePrnPrinter* rec, const char* bitmapName) {
    if (rec == nullptr || !rec->bitmaps) return 0;
    KovLinePrnBitmaps& b = *rec->bitmaps;
    std::lock_guard<std::mutex> lock(b.mutex);
    if (!b.partsKept && !b.inRequest && b.part.empty()) return 0;
    const std::string name = bitmapName != nullptr ? bitmapName : "";
    // The worker may still be sending the bands of this flush.
    if (rec->asyncRelease.load() != 0) {
        b.endWaits = true;
        b.endName = name;
        return 0;
    }
    return lbd::PartEndNow(b, rec->printerId, name);
}

void KovLinePrnBmpPartsSettle(KovLinePrnPrinter* rec) {
    if (rec == nullptr || !rec->bitmaps) return;
    KovLinePrnBitmaps& b = *rec->bitmaps;
    std::lock_guard<std::mutex> lock(b.mutex);
    if (!b.endWaits) return;
    b.endWaits = false;
    lbd::PartEndNow(b, rec->printerId, b.endName);
}

void KovLinePrnBmpPartDrop(KovLinePrnPrinter* rec, bool filesOnly) {
    if (rec == nullptr || !rec->bitmaps) return;
    KovLinePrnBitmaps& b = *rec->bitmaps;
    std::lock_guard<std::mutex> lock(b.mutex);
    b.endWaits = false;
    b.markIntact = false;
    if (filesOnly) {
        lbd::ChunksRemove(b.part);
        b.markChunks = 0;
        return;
    }
    if (!b.part.empty()) lbd::PartEndNow(b, rec->printerId, "");
}

// ---- a request's files ----------------------------------------------------------------------

void KovLinePrnBmpRequestBegin(KovLinePrnPrinter* rec, const char* folder) {
    if (rec == nullptr || !rec->bitmaps) return;
    KovLinePrnBitmaps& b = *rec->bitmaps;
    std::lock_guard<std::mutex> lock(b.mutex);
    b.requestFolder = folder != nullptr ? folder : lbd::LibraryFolder();
    b.inRequest = true;
    b.failure.clear();
    b.markChunks = b.part.size();
    b.markIntact = true;
}

void KovLinePrnBmpRequestFolderSet(KovLinePrnPrinter* rec, const char* folder) {
    if (rec == nullptr || !rec->bitmaps) return;
    KovLinePrnBitmaps& b = *rec->bitmaps;
    std::lock_guard<std::mutex> lock(b.mutex);
    if (b.inRequest && folder != nullptr) b.requestFolder = folder;
}

void KovLinePrnBmpFolderChecked(KovLinePrnPrinter* rec, const char* folder, kov::BeneathFd opened) {
    if (rec == nullptr || !rec->bitmaps) return;
    // Taken outside the lock: the first use of a folder sweeps it.
    std::shared_ptr<lbd::Folder> checked =
        folder != nullptr && opened.ok() ? lbd::FolderAdopt(folder, folder, std::move(opened)) : nullptr;
    KovLinePrnBitmaps& b = *rec->bitmaps;
    std::lock_guard<std::mutex> lock(b.mutex);
    b.checked = std::move(checked);
}

std::string KovLinePrnBmpFailure(KovLinePrnPrinter* rec) {
    if (rec == nullptr || !rec->bitmaps) return {};
    KovLinePrnBitmaps& b = *rec->bitmaps;
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.failure;
}

int KovLinePrnBmpRequestCommit(KovLinePrnPrinter* rec) {
    if (rec == nullptr || !rec->bitmaps) return 0;
    KovLinePrnBitmaps& b = *rec->bitmaps;
    std::lock_guard<std::mutex> lock(b.mutex);
    const int result = lbd::EndedPlace(b);
    b.checked.reset();
    b.inRequest = false;
    b.requestFolder.clear();
    b.markChunks = 0;
    if (result != 0)
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s - Error create bitmap\n", rec->printerId,
                     "KovLinePrnBmpRequestCommit");
    return result;
}

bool KovLinePrnBmpRequestRowsBack(KovLinePrnPrinter* rec, std::uint8_t* into, int rows, int bytesPerLine) {
    if (rec == nullptr || !rec->bitmaps || into == nullptr || rows <= 0 || bytesPerLine <= 0) return false;
    KovLinePrnBitmaps& b = *rec->bitmaps;
    std::lock_guard<std::mutex> lock(b.mutex);
    if (!b.inRequest || !b.markIntact || b.part.size() <= b.markChunks) return false;
    const lbd::Chunk& c = b.part[b.markChunks];
    if (!c.HasFile() || c.bytesPerLine != bytesPerLine || c.lines < rows) return false;
    const kov::BeneathFd file(::openat(c.folder->fd.get(), c.hidden.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.ok()) return false;
    const std::size_t fileRow = kov::imaging::MonoBmpRowBytes(bytesPerLine * 8);
    std::vector<std::uint8_t> row(fileRow);
    for (int i = 0; i < rows; ++i) {
        const auto at = static_cast<off_t>(kov::imaging::kMonoBmpHeaderBytes + fileRow * static_cast<std::size_t>(i));
        if (::pread(file.get(), row.data(), fileRow, at) != static_cast<ssize_t>(fileRow)) return false;
        std::memcpy(into + static_cast<std::size_t>(i) * static_cast<std::size_t>(bytesPerLine), row.data(),
                    static_cast<std::size_t>(bytesPerLine));
    }
    return true;
}

void KovLinePrnBmpRequestDiscard(KovLinePrnPrinter* rec) {
    if (rec == nullptr || !rec->bitmaps) return;
    KovLinePrnBitmaps& b = *rec->bitmaps;
    std::lock_guard<std::mutex> lock(b.mutex);
    lbd::EndedDrop(b);
    while (b.part.size() > b.markChunks) {
        b.part.back().Remove();
        b.part.pop_back();
    }
    b.checked.reset();
    b.inRequest = false;
    b.requestFolder.clear();
    b.markChunks = 0;
}
