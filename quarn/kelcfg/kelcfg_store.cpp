#include "quarn/kelcfg/kelcfg_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "kel/fs/fs.h"
#include "kel/trace/trace.h"
#include "platform/clock/clock.h"
#include "platform/folders/folders.h"
#include "quarn/kelcfg/kelcfg_lock.h"

namespace kelcfg {

namespace kelcfg_store_detail {

constexpr std::uint16_t kTraceMgr = 5400;

std::atomic<std::uint32_t> g_mark{0};
std::atomic<std::uint32_t> g_cacheSize{8 * 1024};
std::recursive_mutex g_startMutex;  // start-up may be reached from several threads at once
std::mutex g_baseMutex;
std::string g_base;
std::atomic<ChangeHook> g_changeHook{nullptr};

void RunHook(int step) {
    if (ChangeHook hook = g_changeHook.load()) hook(step);
}

// Reads a whole open file from its start; false on a read error.
bool ReadAll(FsHandle h, std::string& out) {
    out.clear();
    if (FsFileSeek(h, 0, 0, nullptr) != KEL_OK) return false;
    char block[16384];
    for (;;) {
        std::uint32_t got = 0;
        if (FsFileRead(h, block, sizeof block, &got) != KEL_OK) return false;
        if (got == 0) return true;
        out.append(block, got);
    }
}

// Reads a whole file by name; false when it cannot be opened or read.
bool ReadFile(const std::string& path, std::string& out) {
    FsHandle h = FS_INVALID_HANDLE;
    if (FsFileOpen(path.c_str(), FS_MODE_READ, 0, &h) != KEL_OK) return false;
    const bool ok = ReadAll(h, out);
    FsFileCloseEx(h, 0);
    return ok;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".")
                                      : (slash == 0 ? std::string("/") : path.substr(0, slash));
}

void SyncFolder(const std::string& path) {
    const int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Writes content to path + ".tmp", syncs it and renames it over path, so the
// file holds either its old or its new content whatever happens meanwhile.
bool WriteFileSafely(const std::string& path, std::string_view content, int hookStep = -1) {
    const std::string temp = path + ".tmp";
    FsHandle h = FS_INVALID_HANDLE;
    if (FsFileOpen(temp.c_str(), FS_MODE_WRITE | FS_MODE_CREATE_TRUNCATE, FS_FLAG_NORMAL_ATTRIBUTES, &h) !=
        KEL_OK) {
        TraceOut(kTraceMgr, 1, __FILE__, __LINE__, "\nKELCFG: cannot create %s", temp.c_str());
        return false;
    }
    ::fchmod(h, 0640);
    std::uint32_t written = 0;
    bool ok =
        FsFileWrite(h, content.data(), static_cast<std::uint32_t>(content.size()), &written) == KEL_OK &&
        written == content.size();
    ok = ok && ::fdatasync(h) == 0;
    ok = FsFileCloseEx(h, 0) == KEL_OK && ok;
    if (ok && hookStep >= 0) RunHook(hookStep);
    ok = ok && FsFileRename(temp.c_str(), path.c_str()) == KEL_OK;
    if (!ok) {
        TraceOut(kTraceMgr, 1, __FILE__, __LINE__, "\nKELCFG: cannot write %s", path.c_str());
        FsFileDelete(temp.c_str());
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

// Scans an open store file: from memory when the whole file fits into the
// cache, else byte by byte from the file.
Lookup Scan(FsHandle h, std::string_view section, std::string_view key) {
    Lookup out;
    out.result = KELCFG_ERR_FAILED;
    const std::uint32_t cache = g_cacheSize.load();
    const std::int64_t size = FileSize(h);
    if (cache > 0 && size >= 0 && size < static_cast<std::int64_t>(cache)) {
        // The whole file fits: one buffer of its size (plus one byte to see its end).
        const auto room = static_cast<std::uint32_t>(size) + 1;
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[room]);
        std::uint32_t filled = 0;
        bool readOk = buffer != nullptr;
        while (readOk && filled < room) {
            std::uint32_t got = 0;
            if (FsFileRead(h, buffer.get() + filled, room - filled, &got) != KEL_OK) readOk = false;
            if (got == 0) break;
            filled += got;
        }
        if (readOk && filled < room) {
            const std::string_view text(buffer.get(), filled);
            std::size_t headerEnd = 0;
            if (CheckHeader(text, headerEnd) != KEL_OK) return out;
            MemoryLineReader reader(text.substr(headerEnd));
            return LookupIn(reader, section, key);
        }
        if (FsFileSeek(h, 0, 0, nullptr) != KEL_OK) return out;
    }
    if (CheckFileHeader(h) != KEL_OK) return out;
    FileLineReader reader(h);
    return LookupIn(reader, section, key);
}

// Under the writer's locks: a store file shorter than a header gets the
// backup's content (or goes, when there is no usable backup).
void RestoreDamaged(const std::string& base) {
    WriterTicket writer;
    if (WriterBegin(writer) != KEL_OK) return;
    const std::string ini = StoreFileName(base);
    struct stat st {};
    if (::stat(ini.c_str(), &st) == 0 && st.st_size < static_cast<off_t>(kMinFileSize)) {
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
    KelErr err =
        FsFileOpen(ini.c_str(), FS_MODE_READWRITE | FS_MODE_NO_SHARING, FS_FLAG_NORMAL_ATTRIBUTES, &h);
    for (int retry = 0; err == FS_ERR_SHARING && retry < TuningGet().shareRetries; ++retry) {
        kov::ClockSleepMs(TuningGet().shareRetryMs);
        err = FsFileOpen(ini.c_str(), FS_MODE_READWRITE | FS_MODE_NO_SHARING, FS_FLAG_NORMAL_ATTRIBUTES, &h);
    }
    content.clear();
    if (err == KEL_OK) {
        if (!ReadAll(h, content)) {
            FsFileCloseEx(h, 0);
            h = FS_INVALID_HANDLE;
            return KELCFG_ERR_FAILED;
        }
    } else if (err != FS_ERR_NO_FILE) {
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
    FsHandle h = FS_INVALID_HANDLE;
    const KelErr err = FsFileOpen(StoreFileName(candidate).c_str(), FS_MODE_READ, 0, &h);
    if (err == KEL_OK) {
        FsFileCloseEx(h, 0);
        found = ProgramStore::kReadable;
    } else if (err == FS_ERR_NO_FILE && ::access(BackupFileName(candidate).c_str(), F_OK) == 0) {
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
    FsHandle h = FS_INVALID_HANDLE;
    KelErr err = FsFileOpen(path.c_str(), FS_MODE_READ, 0, &h);
    if (err == KEL_OK) {
        err = ReadAll(h, content) ? KEL_OK : KELCFG_ERR_FAILED;
        FsFileCloseEx(h, 0);
    } else {
        err = err == FS_ERR_NO_FILE ? KELCFG_ERR_NO_FILE : KELCFG_ERR_FAILED;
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

void ChangeHookSet(ChangeHook hook) { kelcfg_store_detail::g_changeHook.store(hook); }

std::uint32_t CacheSizeGet() { return kelcfg_store_detail::g_cacheSize.load(); }
void CacheSizeSet(std::uint32_t bytes) { kelcfg_store_detail::g_cacheSize.store(bytes); }

std::string CommonStoreFolder() { return kov::FolderGet(kov::Folder::CommonData) + "/korvane/commondata/"; }

KelErr ProtocolPrepare(const std::string& base) {
    namespace d = kelcfg_store_detail;
    std::lock_guard<std::recursive_mutex> guard(d::g_startMutex);
    const std::string lockFolder = CommonStoreFolder();
    if (!kov::FolderEnsure(lockFolder.substr(0, lockFolder.size() - 1))) return KELCFG_ERR_FAILED;
    if (base.rfind(lockFolder, 0) == 0 && !kov::FolderEnsure(d::FolderOf(base))) return KELCFG_ERR_FAILED;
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
        if (::access(StoreFileName(candidate).c_str(), F_OK) != 0 && errno == ENOENT &&
            ::access(BackupFileName(candidate).c_str(), F_OK) == 0) {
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
    out.result = KELCFG_ERR_FAILED;
    const std::string base = BasePathGet();
    const std::string ini = StoreFileName(base);
    for (int attempt = 0; attempt < 2; ++attempt) {
        ReaderTicket reader;
        if (ReaderBegin(reader) != KEL_OK) return out;
        FsHandle h = FS_INVALID_HANDLE;
        const KelErr err = FsFileOpen(ini.c_str(), FS_MODE_READ, 0, &h);
        if (err != KEL_OK) {
            ReaderEnd(reader);
            out.result = err == FS_ERR_NO_FILE ? KELCFG_ERR_NO_FILE : KELCFG_ERR_FAILED;
            return out;
        }
        if (d::FileSize(h) < static_cast<std::int64_t>(kMinFileSize)) {
            FsFileCloseEx(h, 0);
            ReaderEnd(reader);
            if (attempt == 1) return out;
            d::RestoreDamaged(base);
            continue;
        }
        out = d::Scan(h, section, key);
        FsFileCloseEx(h, 0);
        ReaderEnd(reader);
        return out;
    }
    return out;
}

KelErr StoreChange(const Editor& editor) {
    namespace d = kelcfg_store_detail;
    if (!StoreStarted()) return KELCFG_ERR_NOT_INIT;
    const std::string base = BasePathGet();
    WriterTicket writer;
    if (WriterBegin(writer) != KEL_OK) return KELCFG_ERR_FAILED;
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
