#include "quarn/kelcfg/kelcfg_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "kel/fs/fs.h"
#include "kel/trace/trace.h"
#include "platform/clock/clock.h"
#include "platform/folders/beneath.h"
#include "platform/folders/folders.h"
#include "platform/folders/write_all.h"
#include "quarn/kelcfg/kelcfg_lock.h"

namespace kelcfg {

namespace kelcfg_store_detail {

constexpr std::uint16_t kTraceMgr = 5400;

std::atomic<std::uint32_t> g_mark{0};
std::atomic<std::uint32_t> g_cacheSize{8 * 1024};
std::recursive_mutex g_startMutex;  // start-up may be reached from several threads at once
std::mutex g_baseMutex;
std::string g_base;
std::atomic<std::uint64_t> g_baseEpoch{0};  // counts the starts: a content read before one is not the store's
std::atomic<ChangeHook> g_changeHook{nullptr};

void RunHook(int step) {
    if (ChangeHook hook = g_changeHook.load()) hook(step);
}

// Reads a whole open file from its start, blockSize bytes a call; false on a read error.
bool ReadAll(FsHandle h, std::string& out, std::uint32_t blockSize = 16384) {
    out.clear();
    if (FsFileSeek(h, 0, 0, nullptr) != KEL_OK) return false;
    for (;;) {
        const std::size_t had = out.size();
        out.resize(had + blockSize);
        std::uint32_t got = 0;
        if (FsFileRead(h, out.data() + had, blockSize, &got) != KEL_OK) return false;
        out.resize(had + got);
        if (got == 0) return true;
    }
}

constexpr const char* kNotAStore = "not a store file (its first line is not the store's header)";

// Says on the standard output (and in the trace) that a store file cannot be
// used and why; the same refusal again only in the trace, so that a name
// that stays in the way does not fill the service's log.
// Why the running (or last) change failed: the first refusal or write
// failure since it began (StoreChangeFailure).
std::mutex g_changeFailureMutex;
std::string* const g_changeFailure = new std::string();  // lives until the process ends

void ChangeFailureKeep(const std::string& text) {
    std::lock_guard<std::mutex> guard(g_changeFailureMutex);
    if (g_changeFailure->empty()) *g_changeFailure = text;
}

void ReportRefusal(const std::string& path, const char* cause) {
    static std::mutex mutex;
    static std::string last;
    ChangeFailureKeep(path + " refused: " + cause);
    const std::string line = "KELCFG: " + path + " refused: " + cause;
    TraceOut(kTraceMgr, 1, __FILE__, __LINE__, "\n%s", line.c_str());
    std::lock_guard<std::mutex> guard(mutex);
    if (line == last) return;
    last = line;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Opens a store file beneath its folder: never through a symbolic link, and a
// FIFO, a device or a folder under the name is refused without blocking. The
// file is shared with other readers, or held alone by the writer, as kel/fs
// shares it. A descriptor, or -errno (-EWOULDBLOCK: held by another opening).
std::atomic<std::uint64_t> g_storeFileOpens{0};

int OpenStoreFile(const std::string& path, bool alone) {
    g_storeFileOpens.fetch_add(1, std::memory_order_relaxed);
    const int fd = kov::OpenFileAt(path);
    if (fd < 0) {
        if (fd != -ENOENT) ReportRefusal(path, kov::BeneathCause(-fd));
        return fd;
    }
    if (::flock(fd, (alone ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        return -err;
    }
    return fd;
}

// Reads a whole file by name; false when it cannot be opened or read.
bool ReadFile(const std::string& path, std::string& out) {
    const int fd = OpenStoreFile(path, false);
    if (fd < 0) return false;
    const bool ok = ReadAll(fd, out);
    ::close(fd);
    return ok;
}

// Whether the name holds anything (a link is not followed); errno tells otherwise.
bool NameTaken(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void SyncFolder(const std::string& path) {
    const int fd = ::open(kov::SplitFolderName(path).folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Writes content as the new file under path: made beside it under a
// temporary name of its own (O_EXCL, O_NOFOLLOW), synced and renamed over
// the name, so the file holds either its old or its new content whatever
// happens meanwhile, and what was planted under the name is replaced, never
// written through. The name may be missing or hold one of the store's files
// (a text that starts with "#", or an empty one); a link, a folder, a FIFO
// or any other file under it is refused and stays.
bool WriteFileSafely(const std::string& path, std::string_view content, int hookStep = -1) {
    kov::BeneathOptions options;
    options.signature = "#";
    options.mode = 0640;
    const kov::FolderAndName at = kov::SplitFolderName(path);
    kov::BeneathReplace file(at.folder, at.name, options);
    if (!file.ok()) {
        ReportRefusal(path, kov::BeneathCause(file.error()));
        return false;
    }
    ::fchmod(file.fd(), 0640);
    int failed = -kov::WriteAll(file.fd(), content);
    if (failed == 0 && ::fdatasync(file.fd()) != 0) failed = errno;
    if (failed == 0 && hookStep >= 0) RunHook(hookStep);
    if (failed == 0) failed = -file.Commit();
    if (failed != 0) {
        // A full disk, a read-only file system: the system's words name the cause.
        ChangeFailureKeep(path + " cannot be written: " + kov::BeneathCause(failed));
        TraceOut(kTraceMgr, 1, __FILE__, __LINE__, "\nKELCFG: cannot write %s", path.c_str());
        return false;
    }
    SyncFolder(path);
    return true;
}

std::int64_t FileSize(FsHandle h) {
    struct stat st {};
    return ::fstat(h, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// Reads the lines of an open store file one byte per call (no cache).
class FileLineReader : public LineReader {
  public:
    explicit FileLineReader(FsHandle h) : h_(h) {}

  protected:
    int NextByte() override {
        unsigned char c = 0;
        std::uint32_t got = 0;
        if (FsFileRead(h_, &c, 1, &got) != KEL_OK || got != 1) return -1;
        return c;
    }

  private:
    FsHandle h_;
};

// Reads the lines of an open store file through the read cache: one read
// call fills the whole cache, and the next block is read only when the
// lookup goes on past it. A store smaller than the cache is read in one
// call; a larger one costs one call per cache size, never one per byte.
class CachedLineReader : public LineReader {
  public:
    CachedLineReader(FsHandle h, std::uint32_t cacheSize) : h_(h), cache_(new (std::nothrow) char[cacheSize]),
                                                           size_(cache_ != nullptr ? cacheSize : 0) {}
    bool Ready() const { return cache_ != nullptr; }
    // Fills the cache from the file's current position; false on a read error
    // (the lines end there, as at the end of the file).
    bool Fill() {
        filled_ = 0;
        pos_ = 0;
        std::uint32_t got = 0;
        if (FsFileRead(h_, cache_.get(), size_, &got) != KEL_OK) return false;
        filled_ = got;
        return true;
    }
    std::string_view Cached() const { return std::string_view(cache_.get(), filled_); }
    void Skip(std::size_t n) { pos_ = n < filled_ ? static_cast<std::uint32_t>(n) : filled_; }

  protected:
    int NextByte() override {
        if (pos_ == filled_ && (filled_ < size_ || !Fill() || filled_ == 0)) return -1;
        return static_cast<unsigned char>(cache_[pos_++]);
    }

  private:
    FsHandle h_;
    std::unique_ptr<char[]> cache_;
    std::uint32_t size_;
    std::uint32_t filled_ = 0;
    std::uint32_t pos_ = 0;
};

// Header check on the file itself; leaves it at the first line after the header.
KelErr CheckFileHeader(FsHandle h) {
    char head[23];
    std::uint32_t got = 0;
    if (FsFileRead(h, head, sizeof head, &got) != KEL_OK || got != sizeof head) return KELCFG_ERR_FAILED;
    if (std::string_view(head, kHeaderText.size()) != kHeaderText) return KELCFG_ERR_FAILED;
    if (head[22] != '\n') {
        char c = 0;
        if (FsFileRead(h, &c, 1, &got) == KEL_OK && got == 1 && c == '\r') FsFileRead(h, &c, 1, &got);
    }
    return KEL_OK;
}

// Scans an open store file (at its start, at least as long as a header)
// through the read cache, or byte by byte from the file when the cache size
// is 0 ("cachesize_in_kb" 0) or its buffer cannot be had.
Lookup Scan(FsHandle h, const std::string& path, std::string_view section, std::string_view key) {
    Lookup out;
    out.result = KELCFG_ERR_FAILED;
    const std::uint32_t cache = g_cacheSize.load();
    if (cache > 0) {
        CachedLineReader reader(h, cache);
        if (reader.Ready()) {
            if (!reader.Fill()) return out;
            std::size_t headerEnd = 0;
            if (CheckHeader(reader.Cached(), headerEnd) != KEL_OK) {
                ReportRefusal(path, kNotAStore);
                return out;
            }
            reader.Skip(headerEnd);
            return LookupIn(reader, section, key);
        }
    }
    if (CheckFileHeader(h) != KEL_OK) {
        ReportRefusal(path, kNotAStore);
        return out;
    }
    FileLineReader reader(h);
    return LookupIn(reader, section, key);
}

// The lookups of the store file's content as last read, kept between reads.
// A read of a store that has not changed since is answered from the index
// made of it without a system call: the content was read while counted as a
// reader, with the store's change counter at `generation`, and every writer
// bumps the counter before it touches a file (GenerationGet). Once the
// counter moved, a read reads the whole file again through the read cache
// (one call per cache size) and, while its bytes are those read before,
// keeps the index. A read that finds the index busy reads the file for
// itself, so no read waits for another (nor for a lock that a forked child
// inherited held).
struct ReadIndex {
    std::shared_mutex mutex;
    std::string content;  // the whole file the index was made of
    std::string read;     // the whole file as this read found it
    std::unique_ptr<LookupIndex> index;
    bool current = false;         // content is the store's while the counter holds generation
    std::uint64_t generation = 0;
    std::uint64_t baseEpoch = 0;  // g_baseEpoch when the content was read
    std::string path;             // the file read
    struct stat file {};          // what it was then
    std::atomic<std::int64_t> checkedMs{0};  // when the file was last seen to be the same
};

// Whether a file is still what a stat of it said: the same inode, size and times.
bool SameStat(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

ReadIndex& ReadIndexGet() {
    static ReadIndex* index = new ReadIndex();  // lives until the process ends
    return *index;
}

// What a read made under the reader protocol knows of the store: the start
// it belongs to and the change counter while it was counted.
struct ReadMoment {
    std::uint64_t baseEpoch = 0;
    bool counted = false;  // the change counter could be had
    std::uint64_t generation = 0;
};

// A lookup answered from memory when no change began since the index was
// made; false when the file must be read.
bool LookupUnchanged(std::string_view section, std::string_view key, Lookup& out) {
    if (g_cacheSize.load(std::memory_order_relaxed) == 0 || !ProtocolReady()) return false;
    std::uint64_t generation = 0;
    if (!GenerationGet(generation)) return false;
    ReadIndex& r = ReadIndexGet();
    std::shared_lock<std::shared_mutex> guard(r.mutex, std::try_to_lock);
    if (!guard.owns_lock() || !r.current || r.index == nullptr || r.generation != generation ||
        r.baseEpoch != g_baseEpoch.load()) {
        return false;
    }
    // Changes made without the store (an edit by hand) move no counter: the
    // file itself is looked at now and then.
    const std::int64_t now = kov::ClockMonotonicMs();
    if (now - r.checkedMs.load(std::memory_order_relaxed) >= TuningGet().fileCheckMs) {
        struct stat st {};
        if (::lstat(r.path.c_str(), &st) != 0 || !SameStat(st, r.file)) return false;
        r.checkedMs.store(now, std::memory_order_relaxed);
    }
    out = r.index->Find(section, key);
    return true;
}

// One lookup in the open store file (at its start, at least as long as a
// header): from the index while the file holds what it was made of.
Lookup IndexedLookup(int fd, const std::string& path, std::string_view section, std::string_view key,
                     const ReadMoment& moment) {
    const std::uint32_t cache = g_cacheSize.load();
    ReadIndex& r = ReadIndexGet();
    std::unique_lock<std::shared_mutex> guard(r.mutex, std::try_to_lock);
    if (cache == 0 || !guard.owns_lock()) return Scan(fd, path, section, key);
    Lookup failed;
    failed.result = KELCFG_ERR_FAILED;
    r.current = false;
    if (!ReadAll(fd, r.read, cache)) return failed;
    if (r.index == nullptr || r.read != r.content) {
        r.index.reset();
        std::size_t headerEnd = 0;
        if (CheckHeader(r.read, headerEnd) != KEL_OK) {
            ReportRefusal(path, kNotAStore);
            return failed;
        }
        MemoryLineReader lines(std::string_view(r.read).substr(headerEnd));
        r.index = std::make_unique<LookupIndex>(lines);
        r.content.swap(r.read);
    }
    r.current = moment.counted && ::fstat(fd, &r.file) == 0;
    r.generation = moment.generation;
    r.baseEpoch = moment.baseEpoch;
    r.path = path;
    r.checkedMs.store(kov::ClockMonotonicMs(), std::memory_order_relaxed);
    return r.index->Find(section, key);
}

// Under the writer's locks: a store file shorter than a header gets the
// backup's content (or goes, when there is no usable backup).
void RestoreDamaged(const std::string& base) {
    WriterTicket writer;
    if (WriterBegin(writer) != KEL_OK) return;
    const std::string ini = StoreFileName(base);
    const int fd = OpenStoreFile(ini, false);
    struct stat st {};
    const bool damaged = fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size < static_cast<off_t>(kMinFileSize);
    if (fd >= 0) ::close(fd);
    if (damaged) {
        std::string backup;
        std::size_t headerEnd = 0;
        if (ReadFile(BackupFileName(base), backup) && backup.size() >= kMinFileSize &&
            CheckHeader(backup, headerEnd) == KEL_OK) {
            WriteFileSafely(ini, backup);
        } else {
            FsFileDelete(ini.c_str());
        }
        TraceOut(kTraceMgr, 2, __FILE__, __LINE__, "\nKELCFG: damaged %s restored from its backup",
                 ini.c_str());
    }
    WriterEnd(writer);
}

// Under the writer's locks: the current content of the store (the backup's
// or a fresh one when the file is missing or damaged) and the open file.
KelErr LoadForWrite(const std::string& base, FsHandle& h, std::string& content, bool& fromFile) {
    const std::string ini = StoreFileName(base);
    h = FS_INVALID_HANDLE;
    fromFile = false;
    int fd = OpenStoreFile(ini, true);
    for (int retry = 0; fd == -EWOULDBLOCK && retry < TuningGet().shareRetries; ++retry) {
        kov::ClockSleepMs(TuningGet().shareRetryMs);
        fd = OpenStoreFile(ini, true);
    }
    content.clear();
    if (fd >= 0) {
        h = fd;
        if (!ReadAll(h, content)) {
            FsFileCloseEx(h, 0);
            h = FS_INVALID_HANDLE;
            return KELCFG_ERR_FAILED;
        }
    } else if (fd != -ENOENT) {
        return KELCFG_ERR_FAILED;
    }
    if (content.size() >= kMinFileSize) {
        fromFile = true;
    } else {
        if (h != FS_INVALID_HANDLE) {
            FsFileCloseEx(h, 0);
            h = FS_INVALID_HANDLE;
        }
        std::string backup;
        if (ReadFile(BackupFileName(base), backup) && backup.size() >= kMinFileSize) {
            content = std::move(backup);
        } else {
            content.assign(kHeaderLine);
        }
    }
    std::size_t headerEnd = 0;
    if (CheckHeader(content, headerEnd) != KEL_OK) {
        if (h != FS_INVALID_HANDLE) FsFileCloseEx(h, 0);
        h = FS_INVALID_HANDLE;
        // Named as the file the content came from: with the store file
        // missing or torn, that is the backup (a foreign file there is left
        // as it is, and no change is made over it).
        ReportRefusal(fromFile ? ini : BackupFileName(base), kNotAStore);
        return KELCFG_ERR_FAILED;
    }
    return KEL_OK;
}

std::string ExePath() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

// What a program's own store looks like, seen by a counted reader.
enum class ProgramStore { kReadable, kOnlyBackup, kNone, kFailed };

ProgramStore LookAtProgramStore(const std::string& candidate) {
    ReaderTicket reader;
    if (ReaderBegin(reader) != KEL_OK) return ProgramStore::kFailed;
    ProgramStore found = ProgramStore::kNone;
    const int fd = OpenStoreFile(StoreFileName(candidate), false);
    if (fd >= 0) {
        ::close(fd);
        found = ProgramStore::kReadable;
    } else if (fd == -ENOENT && !NameTaken(StoreFileName(candidate)) && IsRegularFile(BackupFileName(candidate))) {
        // Only a store file that is really missing is replaced by its backup;
        // one that exists but cannot be read is never overwritten.
        found = ProgramStore::kOnlyBackup;
    }
    ReaderEnd(reader);
    return found;
}

// Reads a store file as a counted reader, so that a change in progress in
// another process is waited for instead of being taken for an unreadable
// file. 0 read, 5459 no file, 65535 anything else.
KelErr ReadAsReader(const std::string& path, std::string& content) {
    ReaderTicket reader;
    if (ReaderBegin(reader) != KEL_OK) return KELCFG_ERR_FAILED;
    KelErr err = KEL_OK;
    const int fd = OpenStoreFile(path, false);
    if (fd >= 0) {
        err = ReadAll(fd, content) ? KEL_OK : KELCFG_ERR_FAILED;
        ::close(fd);
    } else {
        err = fd == -ENOENT && !NameTaken(path) ? KELCFG_ERR_NO_FILE : KELCFG_ERR_FAILED;
    }
    ReaderEnd(reader);
    return err;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kelcfg_store_detail

bool StoreStarted() { return kelcfg_store_detail::g_mark.load() == kStartedMark; }

std::string BasePathGet() {
    std::lock_guard<std::mutex> guard(kelcfg_store_detail::g_baseMutex);
    return kelcfg_store_detail::g_base;
}

std::unique_lock<std::shared_mutex> ReadIndexHold() {
    return std::unique_lock<std::shared_mutex>(kelcfg_store_detail::ReadIndexGet().mutex);
}

std::uint64_t StoreFileOpenCount() { return kelcfg_store_detail::g_storeFileOpens.load(); }

void ChangeHookSet(ChangeHook hook) { kelcfg_store_detail::g_changeHook.store(hook); }

std::uint32_t CacheSizeGet() { return kelcfg_store_detail::g_cacheSize.load(); }
void CacheSizeSet(std::uint32_t bytes) { kelcfg_store_detail::g_cacheSize.store(bytes); }

std::string CommonStoreFolder() { return kov::FolderGet(kov::Folder::CommonData) + "/korvane/commondata/"; }

KelErr ProtocolPrepare(const std::string& base) {
    namespace d = kelcfg_store_detail;
    std::lock_guard<std::recursive_mutex> guard(d::g_startMutex);
    const std::string lockFolder = CommonStoreFolder();
    if (!LockFolderEnsure(lockFolder)) return KELCFG_ERR_FAILED;
    if (base.rfind(lockFolder, 0) == 0 && !kov::FolderEnsure(kov::SplitFolderName(base).folder)) {
        return KELCFG_ERR_FAILED;
    }
    LockFolderSet(lockFolder);
    return ProtocolRegister() == KEL_OK ? KEL_OK : KELCFG_ERR_FAILED;
}

KelErr DefaultBasePath(const std::string& programPath, std::string& base) {
    namespace d = kelcfg_store_detail;
    const std::size_t slash = programPath.rfind('/');
    const std::string folder =
        slash == std::string::npos ? kov::ProgramFolderGet() : programPath.substr(0, slash);
    const std::string name = slash == std::string::npos ? programPath : programPath.substr(slash + 1);
    if (name.empty() || name.size() > kMaxProgramName) return KELCFG_ERR_FAILED;
    const std::size_t dot = name.rfind('.');
    const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    const std::string candidate = folder + "/" + stem + "_kelcfg";
    if (StoreFileName(candidate).size() > kMaxName) return KELCFG_ERR_FAILED;
    const std::string common = CommonStoreFolder() + "kelcfg";
    if (StoreFileName(common).size() > kMaxName) return KELCFG_ERR_FAILED;
    // The program's own files are looked at as a counted reader: a writer in
    // the middle of a change holds them, and neither the store nor its backup
    // may be judged (or moved) before the change is over.
    if (ProtocolPrepare(candidate) != KEL_OK) return KELCFG_ERR_FAILED;
    d::ProgramStore found = d::LookAtProgramStore(candidate);
    if (found == d::ProgramStore::kFailed) return KELCFG_ERR_FAILED;
    if (found == d::ProgramStore::kOnlyBackup) {
        // Moving the backup into place is a change: made under the writer's
        // locks, and only when there is still no store file then.
        WriterTicket writer;
        if (WriterBegin(writer) != KEL_OK) return KELCFG_ERR_FAILED;
        if (!d::NameTaken(StoreFileName(candidate)) && errno == ENOENT &&
            d::IsRegularFile(BackupFileName(candidate))) {
            FsFileRename(BackupFileName(candidate).c_str(), StoreFileName(candidate).c_str());
        }
        WriterEnd(writer);
        found = d::LookAtProgramStore(candidate);
        if (found == d::ProgramStore::kFailed) return KELCFG_ERR_FAILED;
    }
    base = found == d::ProgramStore::kReadable ? candidate : common;
    return KEL_OK;
}

KelErr StoreStart(const std::string& base) {
    namespace d = kelcfg_store_detail;
    std::lock_guard<std::recursive_mutex> guard(d::g_startMutex);
    if (ProtocolPrepare(base) != KEL_OK) return KELCFG_ERR_FAILED;
    {
        std::lock_guard<std::mutex> baseGuard(d::g_baseMutex);
        d::g_base = base;
    }
    d::g_baseEpoch.fetch_add(1);
    d::g_mark.store(kStartedMark);
    std::uint16_t kb = 8;
    const std::uint16_t defaultKb = 8;
    if (KelCfgGetUInt16("./kel/mgrs/kelcfg/", "cachesize_in_kb", &kb, &defaultKb) == KEL_OK) {
        d::g_cacheSize.store(static_cast<std::uint32_t>(kb) * 1024u);
    }
    return KEL_OK;
}

Lookup StoreRead(std::string_view section, std::string_view key) {
    namespace d = kelcfg_store_detail;
    Lookup out;
    if (d::LookupUnchanged(section, key, out)) return out;
    out.result = KELCFG_ERR_FAILED;
    d::ReadMoment moment;
    moment.baseEpoch = d::g_baseEpoch.load();
    const std::string base = BasePathGet();
    const std::string ini = StoreFileName(base);
    for (int attempt = 0; attempt < 2; ++attempt) {
        ReaderTicket reader;
        if (ReaderBegin(reader) != KEL_OK) return out;
        moment.counted = GenerationGet(moment.generation);
        const int fd = d::OpenStoreFile(ini, false);
        if (fd < 0) {
            ReaderEnd(reader);
            out.result = fd == -ENOENT && !d::NameTaken(ini) ? KELCFG_ERR_NO_FILE : KELCFG_ERR_FAILED;
            return out;
        }
        if (d::FileSize(fd) < static_cast<std::int64_t>(kMinFileSize)) {
            ::close(fd);
            ReaderEnd(reader);
            if (attempt == 1) return out;
            d::RestoreDamaged(base);
            continue;
        }
        out = d::IndexedLookup(fd, ini, section, key, moment);
        ::close(fd);
        ReaderEnd(reader);
        return out;
    }
    return out;
}

KelErr StoreChange(const Editor& editor) {
    namespace d = kelcfg_store_detail;
    StoreChangeFailureForget();
    if (!StoreStarted()) return KELCFG_ERR_NOT_INIT;
    const std::string base = BasePathGet();
    WriterTicket writer;
    if (WriterBegin(writer) != KEL_OK) {
        d::ChangeFailureKeep(StoreRefusal());
        return KELCFG_ERR_FAILED;
    }
    FsHandle h = FS_INVALID_HANDLE;
    std::string current;
    bool fromFile = false;
    KelErr err = d::LoadForWrite(base, h, current, fromFile);
    if (err == KEL_OK) {
        std::string next = current;
        bool changed = false;
        err = editor(next, changed);
        d::RunHook(0);
        if (err == KEL_OK && (changed || !fromFile)) {
            // The backup first: a change whose backup fails is not made.
            if (!d::WriteFileSafely(BackupFileName(base), current)) {
                err = KELCFG_ERR_FAILED;
            } else {
                d::RunHook(1);
                if (!d::WriteFileSafely(StoreFileName(base), next, 2)) {
                    err = KELCFG_ERR_FAILED;
                } else {
                    d::RunHook(3);
                }
            }
        }
    }
    if (h != FS_INVALID_HANDLE) FsFileCloseEx(h, 0);
    WriterEnd(writer);
    return err;
}

}  // namespace kelcfg

namespace kelcfg {

void StoreChangeFailureForget() {
    namespace d = kelcfg_store_detail;
    std::lock_guard<std::mutex> guard(d::g_changeFailureMutex);
    d::g_changeFailure->clear();
}

std::string StoreChangeFailure() {
    namespace d = kelcfg_store_detail;
    std::lock_guard<std::mutex> guard(d::g_changeFailureMutex);
    return *d::g_changeFailure;
}

}  // namespace kelcfg

KelErr KelCfgInit() {
    namespace d = kelcfg::kelcfg_store_detail;
    if (kelcfg::StoreStarted() && kelcfg::ProtocolReady()) return KEL_OK;
    std::lock_guard<std::recursive_mutex> guard(d::g_startMutex);
    if (kelcfg::StoreStarted()) return kelcfg::ProtocolRegister();  // a new process after fork
    std::string base;
    if (kelcfg::DefaultBasePath(d::ExePath(), base) != KEL_OK) {
        TraceOut(d::kTraceMgr, 1, __FILE__, __LINE__, "\nKELCFG: no usable store location for this program");
        return KELCFG_ERR_FAILED;
    }
    return kelcfg::StoreStart(base);
}

KelErr KelCfgOpenFile(const char* folder, const char* name) {
    namespace d = kelcfg::kelcfg_store_detail;
    if (folder == nullptr || name == nullptr || *name == '\0') return KELCFG_ERR_FAILED;
    std::string dir(folder);
    for (char& c : dir) {
        if (c == '\\') c = '/';
    }
    if (dir.size() >= 2 && dir[1] == ':' &&
        ((dir[0] >= 'A' && dir[0] <= 'Z') || (dir[0] >= 'a' && dir[0] <= 'z')))
        dir.erase(0, 2);  // a drive prefix means nothing here
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    const std::string base = dir + name;
    if (kelcfg::StoreFileName(base).size() > kelcfg::kMaxName || std::strpbrk(name, "/\\") != nullptr)
        return KELCFG_ERR_FAILED;
    if (!d::IsFolder(dir.empty() ? std::string(".") : dir)) return KELCFG_ERR_FAILED;
    std::lock_guard<std::recursive_mutex> guard(d::g_startMutex);
    if (kelcfg::ProtocolPrepare(base) != KEL_OK) return KELCFG_ERR_FAILED;
    std::string content;
    const KelErr read = d::ReadAsReader(kelcfg::StoreFileName(base), content);
    if (read == KEL_OK) {
        std::size_t headerEnd = 0;
        if (content.size() >= kelcfg::kMinFileSize && kelcfg::CheckHeader(content, headerEnd) != KEL_OK)
            return KELCFG_ERR_FAILED;
    } else if (read != KELCFG_ERR_NO_FILE) {
        return KELCFG_ERR_FAILED;  // exists but cannot be read
    }
    return kelcfg::StoreStart(base);
}

std::string KelCfgCommonFolder() { return kelcfg::CommonStoreFolder(); }
