// The LOG module: the error ring, recording with merging and LRU order,
// LogCtrl, the 16552-byte file images, the writer task LogTask with its
// mailbox, warm and cold start and stop.
//
// The ring is kept as its own little-endian byte image, so that the file
// image is a plain copy and a loaded ring can be checked field by field
// before it is used.
#include "kel/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "kel/base/kel_base.h"
#include "kel/base/kel_hooks.h"
#include "kel/sys/sys.h"
#include "kel/tas/tas.h"
#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"
#include "platform/folders/beneath.h"

using kov::bytes::LoadLe16;
using kov::bytes::LoadLe32;
using kov::bytes::StoreLe16;
using kov::bytes::StoreLe32;

// KelFileCopy (kel/base) answers with the log's own codes.
static_assert(KEL_ERR_COPY_OPEN == LOG_ERR_FILE_OPEN && KEL_ERR_COPY_NOT_WRITTEN == LOG_ERR_NOT_WRITTEN);

namespace log_detail {

constexpr std::size_t kEntries = 8;
constexpr std::size_t kOrder = 16008;
constexpr std::size_t kCount = 16508;
constexpr std::size_t kInitTime = 16512;
constexpr std::size_t kEndMark = 16516;
constexpr std::size_t kImageRing = 16;
constexpr std::size_t kImageEndMark = 16544;
constexpr std::uint32_t kMsgWrite = 1;
constexpr std::uint32_t kMsgStop = 2;
static_assert(kEntries + LOG_RING_CAPACITY * LOG_ENTRY_SIZE == kOrder);
static_assert(kOrder + LOG_RING_CAPACITY * 2 == kCount);
static_assert(kEndMark + 4 == LOG_RING_SIZE);
static_assert(kImageRing + LOG_RING_SIZE + 8 == kImageEndMark);
static_assert(kImageEndMark + 8 == LOG_IMAGE_SIZE);

std::mutex g_lock;  // the LOG lock: every change of the ring and every copy of it
// Orders the file writes: an image is written only when it is newer than the
// one on disk, so a late writer never puts back an older ring.
std::mutex g_writeMutex;
std::uint64_t g_ringSeq = 1;     // raised by every change of the ring (under g_lock)
std::uint64_t g_writtenSeq = 0;  // the ring change that the files hold (under g_writeMutex)
std::uint8_t g_ring[LOG_RING_SIZE];
std::uint8_t g_image[LOG_IMAGE_SIZE];
std::atomic<bool> g_logFiles{false};
std::atomic<LogHookFn> g_hook{nullptr};
std::atomic<LogReportFn> g_report{nullptr};
std::atomic<std::uint32_t> g_delay{0};
std::uint32_t g_mailbox = 0;  // the writer's mailbox variable (read and written through the mailbox calls)
std::atomic<bool> g_mailboxCreated{false};
KelErr g_lastCode = 0;
std::string g_logFile;

std::uint8_t* EntryAt(int n) { return g_ring + kEntries + static_cast<std::size_t>(n) * LOG_ENTRY_SIZE; }
std::int16_t OrderAt(const std::uint8_t* ring, int i) {
    return static_cast<std::int16_t>(LoadLe16(ring + kOrder + static_cast<std::size_t>(i) * 2));
}
void OrderPut(int i, std::int16_t v) {
    StoreLe16(g_ring + kOrder + static_cast<std::size_t>(i) * 2, static_cast<std::uint16_t>(v));
}

std::uint32_t LocalSeconds() {
    const std::int64_t ns = kov::ClockGet().RealtimeNs();
    const time_t secs = static_cast<time_t>(ns / 1'000'000'000);
    tm local{};
    localtime_r(&secs, &local);
    return static_cast<std::uint32_t>(secs + local.tm_gmtoff);
}

bool PowerFail() { return SysSramPresent() && SysPowerFailCheck() != 0; }

// Lock held.
void RingInit() {
    const std::uint8_t minLevel = g_ring[6];
    std::memset(g_ring, 0, sizeof g_ring);
    StoreLe32(g_ring, LOG_MARK);
    StoreLe16(g_ring + 4, LOG_RING_CAPACITY);
    g_ring[6] = minLevel;
    for (int i = 0; i < LOG_RING_CAPACITY; ++i) OrderPut(i, -1);
    StoreLe32(g_ring + kInitTime, LocalSeconds());
    StoreLe32(g_ring + kEndMark, LOG_MARK);
    ++g_ringSeq;
}

bool RingMarksValid(const std::uint8_t* ring) {
    return LoadLe32(ring) == LOG_MARK && LoadLe32(ring + kEndMark) == LOG_MARK &&
           LoadLe16(ring + kCount) <= LOG_RING_CAPACITY;
}

// A ring from outside is used only when every field the code indexes by is sound.
bool RingValid(const std::uint8_t* ring) {
    if (!RingMarksValid(ring) || LoadLe16(ring + 4) != LOG_RING_CAPACITY) return false;
    const int count = LoadLe16(ring + kCount);
    bool seen[LOG_RING_CAPACITY] = {};
    for (int i = 0; i < LOG_RING_CAPACITY; ++i) {
        const std::int16_t n = OrderAt(ring, i);
        if (i < count) {
            if (n < 0 || n >= LOG_RING_CAPACITY || seen[n]) return false;
            seen[n] = true;
        } else if (n != -1) {
            return false;
        }
    }
    return true;
}

void ImageHeaderReset() {
    std::memset(g_image, 0, kImageRing);
    std::memcpy(g_image, "LOG ", 4);
    StoreLe32(g_image + 4, LOG_MARK);
    g_image[8] = 1;
    g_image[9] = 1;
    std::memset(g_image + kImageRing + LOG_RING_SIZE, 0, 8);
    StoreLe32(g_image + kImageEndMark, LOG_MARK);
    std::memcpy(g_image + kImageEndMark + 4, "OTTT", 4);
}

bool ImageMarksValid() {
    return std::memcmp(g_image, "LOG ", 4) == 0 && LoadLe32(g_image + 4) == LOG_MARK &&
           LoadLe32(g_image + kImageEndMark) == LOG_MARK &&
           std::memcmp(g_image + kImageEndMark + 4, "OTTT", 4) == 0;
}

void SayFileFailure(const std::string& name, const char* what, int error) {
    KelFileFailureSay("Kel log", name.c_str(), what, error);
}

// Writes the image to one file, flushed and synced; 325 on any failure. The
// file is new, beside the name, and renamed over it (platform/folders): a
// link or a hard link under the name is replaced, never written through.
KelErr WriteImageFile(const std::string& path, const std::uint8_t* image) {
    kov::BeneathOptions options;
    options.mode = KEL_FILE_MODE;
    const int written = kov::ReplaceFileWhole(
        path, std::string_view(reinterpret_cast<const char*>(image), LOG_IMAGE_SIZE), true, options);
    if (written == 0) return KEL_OK;
    SayFileFailure(path, "not written", -written);
    return LOG_ERR_NOT_WRITTEN;
}

// Copies a log file to its ".bak" or ".reset" copy, saying why when it cannot.
void CopyLogFile(const std::string& from, const std::string& to) {
    const KelErr err = KelFileCopy(from.c_str(), to.c_str());
    if (err == LOG_ERR_NOT_WRITTEN) SayFileFailure(to, "not written", errno);
}

KelErr WriteImages(const std::uint8_t* image) {
    if (PowerFail()) return LOG_ERR_NOT_WRITTEN;
    KelErr first = WriteImageFile(g_logFile, image);
    if (PowerFail()) return first != KEL_OK ? first : LOG_ERR_NOT_WRITTEN;
    KelErr second = WriteImageFile(g_logFile + "2", image);
    return second == KEL_OK ? KEL_OK : first;
}

KelErr LogFileWrite() {
    std::lock_guard<std::mutex> w(g_writeMutex);
    static std::uint8_t copy[LOG_IMAGE_SIZE];
    std::uint64_t seq = 0;
    {
        std::lock_guard<std::mutex> g(g_lock);
        ImageHeaderReset();
        std::memcpy(g_image + kImageRing, g_ring, LOG_RING_SIZE);
        std::memcpy(copy, g_image, sizeof copy);
        seq = g_ringSeq;
    }
    if (seq == g_writtenSeq) return KEL_OK;  // the files already hold this ring
    const KelErr err = WriteImages(copy);
    if (err == KEL_OK) g_writtenSeq = seq;
    return err;
}

KelErr LogFileRead(const std::string& name) {
    std::lock_guard<std::mutex> g(g_lock);
    std::memset(g_image, 0, sizeof g_image);
    const kov::FolderAndName at = kov::SplitFolderName(name);
    KelPathCreate(at.folder.c_str(), KEL_DIR_MODE);
    // Only a regular file under the name is read: no link is followed and a
    // FIFO never holds the start.
    kov::BeneathFd fd(kov::OpenFileAt(name));
    if (!fd.ok() && fd.error() != ENOENT) SayFileFailure(name, "not read", fd.error());
    FILE* f = fd.ok() ? ::fdopen(fd.get(), "rb") : nullptr;
    if (f == nullptr) return LOG_ERR_FILE_OPEN;
    fd.release();
    const std::size_t n = std::fread(g_image, 1, sizeof g_image, f);
    const bool readError = std::ferror(f) != 0;
    std::fclose(f);
    KelErr result = KEL_OK;
    if (readError) {
        result = LOG_ERR_FILE;
    } else if (n == sizeof g_image && ImageMarksValid() && g_image[8] == 1 && g_image[9] == 1) {
        CopyLogFile(name, name + ".bak");
    } else {
        result = LOG_ERR_FILE_INVALID;
    }
    if (result == KEL_OK && RingValid(g_image + kImageRing)) {
        std::memcpy(g_ring, g_image + kImageRing, LOG_RING_SIZE);
        ++g_ringSeq;
    } else {
        if (result == KEL_OK) result = LOG_ERR_FILE_INVALID;
        ImageHeaderReset();
        RingInit();
    }
    return result;
}

// Copies whole UTF-8 characters of text into a 20-byte field (at most 19 bytes).
void CopyText(std::uint8_t* field, const char* text) {
    std::memset(field, 0, 20);
    if (text == nullptr) return;
    std::size_t used = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (p[used] != 0) {
        const unsigned char c = p[used];
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        bool whole = true;
        for (std::size_t k = 1; k < len; ++k) whole = whole && (p[used + k] & 0xC0) == 0x80;
        if (!whole) len = 1;
        if (used + len > 19) break;
        used += len;
    }
    std::memcpy(field, text, used);
}

void FillReport(const std::uint8_t* e, LogReport* r) {
    *r = LogReport{};
    r->code = LoadLe16(e);
    r->taskId = static_cast<std::int16_t>(LoadLe16(e + 2));
    r->taskPrio = LoadLe16(e + 4);
    r->level = e[6];
    r->firstTime = LoadLe32(e + 8);
    r->lastTime = LoadLe32(e + 12);
    r->count = LoadLe16(e + 20);
    r->extra = LoadLe32(e + 16);
    r->line = LoadLe16(e + 22);
    std::memcpy(r->file, e + 24, 20);
    std::memcpy(r->text, e + 44, 20);
}

}  // namespace log_detail

KelErr LogErrEx(KelErr code, std::uint8_t level, const std::uint32_t* extra, const char* text, const char* file,
                int line) {
    using namespace log_detail;
    LogReport report{};
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_lastCode = code;
        if (level < g_ring[6]) return KEL_OK;
    }
    TasTinfo info{};
    if (TasTinfoGet(&info, 0) != KEL_OK) return LOG_ERR_BROKEN;
    const std::uint32_t now = LocalSeconds();
    const char* base = file != nullptr ? file : "";
    for (const char* p = base; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_ring[7] == 1) return LOG_ERR_LOCKED;
        if (!RingMarksValid(g_ring)) return LOG_ERR_BROKEN;
        if (PowerFail()) return LOG_ERR_BROKEN;
        const KelErr recorded = code == 0 ? LOG_ERR_CODE_ZERO : code;
        const int count = LoadLe16(g_ring + kCount);
        int found = -1;
        for (int i = 0; i < count; ++i) {
            const std::uint8_t* e = EntryAt(OrderAt(g_ring, i));
            if (LoadLe16(e) == recorded && static_cast<std::int16_t>(LoadLe16(e + 2)) == info.id &&
                e[6] == level) {
                found = i;
                break;
            }
        }
        int n = 0;
        if (found >= 0) {
            n = OrderAt(g_ring, found);
            for (int i = found; i + 1 < count; ++i) OrderPut(i, OrderAt(g_ring, i + 1));
            OrderPut(count - 1, static_cast<std::int16_t>(n));
            std::uint8_t* e = EntryAt(n);
            StoreLe16(e + 20, static_cast<std::uint16_t>(LoadLe16(e + 20) + 1));
        } else {
            if (count < LOG_RING_CAPACITY) {
                n = count;
                OrderPut(count, static_cast<std::int16_t>(n));
                StoreLe16(g_ring + kCount, static_cast<std::uint16_t>(count + 1));
            } else {
                // The least recently used entry makes room.
                n = OrderAt(g_ring, 0);
                for (int i = 0; i + 1 < count; ++i) OrderPut(i, OrderAt(g_ring, i + 1));
                OrderPut(count - 1, static_cast<std::int16_t>(n));
            }
            std::uint8_t* e = EntryAt(n);
            std::memset(e, 0, LOG_ENTRY_SIZE);
            StoreLe16(e, recorded);
            StoreLe16(e + 2, static_cast<std::uint16_t>(info.id));
            e[6] = level;
            StoreLe16(e + 20, 1);
            StoreLe32(e + 8, now);
        }
        std::uint8_t* e = EntryAt(n);
        StoreLe16(e + 4, info.prio);
        StoreLe32(e + 12, now);
        StoreLe16(e + 22, static_cast<std::uint16_t>(line));
        std::memset(e + 24, 0, 20);
        std::memcpy(e + 24, base, strnlen(base, 19));
        CopyText(e + 44, text);
        StoreLe32(e + 16, extra != nullptr ? *extra : 0);
        ++g_ringSeq;
        FillReport(e, &report);
    }
    LogHookFn hook = g_hook;
    LogReportFn reportFn = g_report;
    if (hook != nullptr) hook(report.code);
    if (reportFn != nullptr) reportFn(&report);
    if (g_logFiles && g_mailboxCreated) TasBoxPost(&g_mailbox, kMsgWrite);  // 5 while a write waits
    return KEL_OK;
}

namespace log_detail {
// The modules below the error log (kel/tas, kel/sys) record their errors
// through the hook in kel/base: the recorder is installed as soon as the
// program is loaded, and again by every LogStatusInit.
[[maybe_unused]] const bool g_hookInstalled = (KelErrLogHookSet(LogErrEx), true);
}  // namespace log_detail

KelErr LogErr(KelErr code, std::uint8_t level, const char* file, int line) {
    return LogErrEx(code, level, nullptr, nullptr, file, line);
}

KelErr LogCtrl(int kind, const void* value) {
    using namespace log_detail;
    switch (kind) {
        case LOG_CTRL_MIN_LEVEL: {
            if (value == nullptr) return LOG_ERR_CTRL_KIND;
            std::lock_guard<std::mutex> g(g_lock);
            g_ring[6] = *static_cast<const std::uint8_t*>(value);
            ++g_ringSeq;
            return KEL_OK;
        }
        case LOG_CTRL_HOOK:
            g_hook = reinterpret_cast<LogHookFn>(const_cast<void*>(value));
            return KEL_OK;
        case LOG_CTRL_CLEAR: {
            {
                std::lock_guard<std::mutex> g(g_lock);
                if (PowerFail()) return LOG_ERR_BROKEN;
                RingInit();
            }
            if (g_logFiles && g_mailboxCreated) TasBoxPost(&g_mailbox, kMsgWrite);
            return KEL_OK;
        }
        case LOG_CTRL_REPORT:
            g_report = reinterpret_cast<LogReportFn>(const_cast<void*>(value));
            return KEL_OK;
        case LOG_CTRL_DELAY:
            g_delay = value != nullptr ? *static_cast<const std::uint32_t*>(value) : 0;
            return KEL_OK;
        default:
            return LOG_ERR_CTRL_KIND;
    }
}

void LogTask() {
    using namespace log_detail;
    bool firstCycle = true;
    for (;;) {
        std::uint32_t start = 0;
        KelTick10Get(&start);
        std::uint32_t timeout = 0;
        bool pending = false;
        for (;;) {
            std::uint32_t msg = 0;
            const KelErr r = TasBoxReceive(&g_mailbox, timeout, &msg);
            if (r == TAS_ERR_TIMEOUT) {
                if (!pending) {
                    timeout = 0;
                    continue;
                }
                std::printf("LogTask: writeFlag set\n");
                std::fflush(stdout);
                LogFileWrite();
                break;
            }
            if (r == KEL_OK && msg == kMsgWrite) {
                std::uint32_t now = 0;
                KelTick10Get(&now);
                const std::uint32_t elapsed = now - start;
                const std::uint32_t delay = g_delay;
                if (elapsed < delay && !firstCycle) {
                    pending = true;
                    timeout = delay - elapsed;
                    continue;
                }
                LogFileWrite();
                break;
            }
            // Stop message, removed mailbox or a stop request.
            if (pending) LogFileWrite();
            return;
        }
        firstCycle = false;
    }
}

KelErr LogStatusInit() {
    using namespace log_detail;
    KelErrLogHookSet(LogErrEx);
    g_hook = nullptr;
    g_report = nullptr;
    g_delay = 0;
    g_logFiles = KelInitArgFlagGet("--kel-log") > 0;
    {
        std::lock_guard<std::mutex> w(g_writeMutex);
        g_writtenSeq = 0;
    }
    KelErr fileResult = KEL_OK;
    bool fileRead = false;
    if (g_logFiles) {
        char name[512] = {};
        KelInitFileNameBuild(name, sizeof name, nullptr, ".log");
        g_logFile = name;
        fileResult = LogFileRead(g_logFile);
        if (fileResult != KEL_OK) fileResult = LogFileRead(g_logFile + "2");
        fileRead = fileResult == KEL_OK;
        if (TasBoxCreate(&g_mailbox, 0, __FILE__, __LINE__) == KEL_OK) g_mailboxCreated = true;
        TasTcreateFixed(LogTask, "LogTask", LOG_TASK_ID, LOG_TASK_PRIO);
    }
    std::uint32_t magic = 0;
    SysKelMagicGet(&magic);
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (magic == KEL_MAGIC_VALID) {
            if (!RingValid(g_ring)) RingInit();  // warm start keeps a sound ring
        } else {
            if (g_logFiles && fileRead) CopyLogFile(g_logFile, g_logFile + ".reset");
            g_ring[6] = 0;
            RingInit();
        }
    }
    KelMgrInitSet(KEL_MGR_LOG, LogStatusInit);
    LogErr(LOG_ERR_STARTED, 1, __FILE__, __LINE__);
    if (fileResult == LOG_ERR_NOT_WRITTEN) {
        LogErr(LOG_ERR_NOT_WRITTEN, 1, __FILE__, __LINE__);
    } else if (fileResult != KEL_OK) {
        char number[16];
        std::snprintf(number, sizeof number, "%d", static_cast<int>(fileResult));
        LogErrEx(LOG_ERR_FILE, 1, nullptr, number, __FILE__, __LINE__);
    }
    return KEL_OK;
}

KelErr LogStatusExit() {
    using namespace log_detail;
    if (g_logFiles) {
        LogErr(LOG_ERR_STOPPED, 1, __FILE__, __LINE__);
        TasTsleep(10);
        TasTinfo info{};
        if (TasTinfoGet(&info, LOG_TASK_ID) == KEL_OK) {
            for (int tries = 0; tries < 50 && TasBoxPost(&g_mailbox, kMsgStop) == TAS_ERR_BOX_FULL; ++tries) {
                TasTsleep(20);
            }
            if (TasTjoin(LOG_TASK_ID, 1000) != KEL_OK) TasTdelete(LOG_TASK_ID, 0);
        }
        if (g_mailboxCreated) TasBoxDelete(&g_mailbox);
        g_mailboxCreated = false;
        // Whatever the writer did not get to (it may have been given up) is written now.
        LogFileWrite();
    }
    g_logFiles = false;
    KelMgrInitClear(KEL_MGR_LOG);
    return KEL_OK;
}

KelErr LogRingImageGet(std::uint8_t (&image)[LOG_RING_SIZE]) {
    std::lock_guard<std::mutex> g(log_detail::g_lock);
    std::memcpy(image, log_detail::g_ring, LOG_RING_SIZE);
    return KEL_OK;
}

KelErr LogLastCodeGet() {
    std::lock_guard<std::mutex> g(log_detail::g_lock);
    return log_detail::g_lastCode;
}
