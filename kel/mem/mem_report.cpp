// MEM: the statistics report, the fatal-error report and the manager's start and stop.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "kel/base/kel_base.h"
#include "kel/fs/fs.h"
#include "kel/log/log.h"
#include "kel/mem/mem.h"
#include "kel/mem/mem_internal.h"
#include "kel/str/str.h"
#include "kel/trace/trace.h"
#include "kel/uhr/uhr.h"
#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"
#include "platform/folders/beneath.h"
#include "platform/folders/folders.h"
#include "platform/folders/write_all.h"

using kov::bytes::LoadLe16;
using kov::bytes::LoadLe32;

namespace mem_report {

constexpr std::size_t kPiece = 4096;
constexpr int kGenerations = 3;
// Serves pool 0 when no managed area is asked for. Pool 0 takes only the first 80 of these bytes.
constexpr std::size_t kFixedArea = 192;
constexpr std::size_t kDefaultHuSize = 4096000;

// Set by the first out-of-memory report and cleared by MemCreate, so one MEM start writes at most
// one such report.
bool g_nomemReported = false;
// MemCreate must set this before it calls PoolSetup, which chooses pool 1's fatal and notify
// functions by it.
int g_memTrace = 0;
alignas(16) std::uint8_t g_fixedArea[kFixedArea];
// Owned here: allocated by MemCreate, kept if MemCreate runs again, and released only by MemExit.
std::uint8_t* g_area = nullptr;
std::size_t g_areaSize = 0;
std::uint32_t g_allocCount = 0;
std::uint32_t g_freeCount = 0;

// Collects the report and writes it in pieces of at most 4096 bytes.
class ReportFile {
public:
    // The descriptor is only borrowed; BeneathReplace in WriteReport keeps it and must outlive
    // this object, whose destructor still writes.
    explicit ReportFile(int fd) : fd_(fd) {}
    ~ReportFile() { Flush(); }
    void Add(const char* text) {
        const std::size_t n = std::strlen(text);
        for (std::size_t i = 0; i < n; ++i) {
            buf_[fill_++] = text[i];
            // Flushing as soon as the buffer is full keeps fill_ below kPiece at each store, so
            // the index stays in range.
            if (fill_ == kPiece) Flush();
        }
    }
    bool Failed() const { return failed_; }
    void Flush() {
        // After one failed write the rest of the report is dropped. The fill count is still reset
        // below, or the next Add would run past the buffer.
        if (!failed_ && fill_ > 0) failed_ = kov::WriteAll(fd_, buf_, fill_) != 0;
        fill_ = 0;
    }

private:
    int fd_;
    char buf_[kPiece];
    std::size_t fill_ = 0;
    bool failed_ = false;
};

// One report line; false (nothing written) when the block's link leads outside the pool.
bool BlockLine(ReportFile& out, const MemPool& d, std::uint32_t blk, bool withInfo, KelErr* problem) {
    const std::uint8_t* b = d.areaStart + blk;
    MemBlkHdr h;
    std::memcpy(&h, b, sizeof(h));
    // Bit 0 of the link marks a free block and the other bits are the offset of the next block:
    // 0x59 means free, next block at 0x58.
    const std::uint32_t next = h.link & ~1u;
    const std::uint32_t lastOff = static_cast<std::uint32_t>(d.lastWord - d.areaStart);
    // The next block must leave space for this header and the 4 tail bytes, and must not lie
    // behind the pool's last word. The tail reads below depend on this check.
    if (next < blk + MEM_HDR_SIZE + 4 || next > lastOff || (next & 3) != 0) return false;
    const bool free = (h.link & 1u) != 0;
    // This length includes the 4 tail bytes (task id and guard), so a block with 16 data bytes
    // shows 20 under MEMLEN.
    const std::uint32_t room = next - (blk + MEM_HDR_SIZE);
    const std::uint16_t tid = LoadLe16(d.areaStart + next - 4);
    const std::uint16_t guard = LoadLe16(d.areaStart + next - 2);
    char af[MEM_FILE_SIZE + 1] = {};
    char ff[MEM_FILE_SIZE + 1] = {};
    // One byte less than the field is copied into a zeroed buffer, so the name is terminated even
    // when the header field is full.
    std::memcpy(af, h.allocFile, MEM_FILE_SIZE - 1);
    std::memcpy(ff, h.freeFile, MEM_FILE_SIZE - 1);
    char info[64] = "    ";
    // The guard counts only for occupied blocks. A wrong one marks the line and is kept as the
    // problem if none was found before; the walk goes on, and the user callback is not asked about
    // such a block.
    if (!free && guard != MEM_GUARD) {
        std::strcpy(info, "illegal");
        if (*problem == 0) *problem = MEM_ERR_GUARD_REPORT;
    } else if (!free && d.userInfo != nullptr) {
        char text[40] = {};
        d.userInfo(b + MEM_HDR_SIZE, room, text, 33);
        // Ends the text at 32 characters even if the callback filled its 33 bytes without a
        // terminator.
        text[32] = '\0';
        std::snprintf(info, sizeof(info), "%s", text);
    }
    char line[256];
    if (withInfo) {
        StrPrintfN(line, sizeof(line), " 0x%x;%d ; %s;0x%x;0x%x;%d ; %s;%d ; %s;%d ;0x%04x; %s\n", blk, room,
                   free ? "free" : "occup", h.allocCaller, h.freeCaller, static_cast<int>(static_cast<std::int16_t>(tid)),
                   af, h.allocLine, ff, h.freeLine, guard, info);
    } else {
        StrPrintfN(line, sizeof(line), " 0x%x;%d ; %s;0x%x;0x%x;%d ; %s;%d ; %s;%d ;0x%04x\n", blk, room,
                   free ? "free" : "occup", h.allocCaller, h.freeCaller, static_cast<int>(static_cast<std::int16_t>(tid)),
                   af, h.allocLine, ff, h.freeLine, guard);
    }
    out.Add(line);
    return true;
}

// Lists the pool twice: first all blocks in address order, then the free list alone. The caller
// must hold the module lock. Damage found in the pool does not change the result, which is 0 once
// the file was opened; it goes to the log and to the pool's fatal function instead.
KelErr WriteReport(std::uint16_t pool, const MemPool& d) {
    char dir[512] = {};
    if (KelDiaPathGet(dir, sizeof(dir)) != 0 || dir[0] == '\0') return MEM_ERR_POOL;
    kov::FolderEnsure(dir);
    const char* base = pool == MEM_POOL_HB ? "user_hb" : "user_hu";
    // The report runs below the busy tasks: at Kel priority 70 unless the task already runs lower.
    mem_lock::PrioScope lowered(mem_lock::kReportPrio, true);
    // Older generations move up (user_hu1 -> user_hu2, user_hu0 -> user_hu1); missing
    // generations are normal, so the rotation's answer does not stop the report.
    (void)FsFileHistory(dir, base, "csv", kGenerations);
    // A new file renamed over the name when complete (platform/folders):
    // whatever stood there, a link or a hard link's other file, is replaced,
    // never written through.
    kov::BeneathOptions options;
    options.replaceAny = true;
    kov::BeneathReplace file(dir, std::string(base) + "0.csv", options);
    if (!file.ok()) return MEM_ERR_POOL;
    const int fd = file.fd();
    const std::int64_t startMs = kov::ClockMonotonicMs();
    KelErr problem = 0;
    {
        // The inner scope ends before Commit, so the last buffered piece is in the file before it
        // takes over the final name.
        ReportFile out(fd);
        char line[512];
        std::int32_t now = 0;
        UhrSecsGet(&now);
        // Each of the six date and time conversions consumes its own argument, hence the same
        // second count six times.
        StrPrintfN(line, sizeof(line), "%s;%s\n%02t.%02m.%04Y;%02Hh%02M:%02S\n\n", "DATE", "TIME", now, now, now, now,
                   now, now);
        out.Add(line);
        char header[1024] = {};
        if (d.statHeader != nullptr) d.statHeader(header, sizeof(header));
        // The header function belongs to the pool's user and may fill the whole buffer, so the end
        // is forced here.
        header[sizeof(header) - 1] = '\0';
        out.Add(header);
        out.Add("\n");
        StrPrintfN(line, sizeof(line), "%s;%s;%s;%s;%s;%s;%s;%s;%s;%s;%s;%s\n", "MEMPTR", "MEMLEN", "MEMSTAT",
                   "ALLOCPTR", "FREEPTR", "ALLOCTID", "ALLOCFILE", "ALLOCLINE", "FREEFILE", "FREELINE", "ENDMRK",
                   "USRINFO");
        out.Add(line);
        // The first 8 bytes at firstHdr are the anchor, whose second word heads the free list.
        // With firstHdr at the area start, the first block is at offset 8.
        const std::uint32_t firstBlk = static_cast<std::uint32_t>(d.firstHdr - d.areaStart) + 8;
        const std::uint32_t lastOff = static_cast<std::uint32_t>(d.lastWord - d.areaStart);
        std::uint32_t blk = firstBlk;
        std::uint32_t badLink = 0;
        while (blk < lastOff) {
            const std::uint32_t next = LoadLe32(d.areaStart + blk) & ~1u;
            // The link must lead forward and stay inside the pool. Since each step raises blk, the
            // walk ends even in a damaged pool.
            if (next <= blk + MEM_HDR_SIZE || next > lastOff || (next & 3) != 0) {
                badLink = blk;
                problem = MEM_ERR_BROKEN;
                out.Add("new attempt\n");
                break;
            }
            BlockLine(out, d, blk, true, &problem);
            blk = next;
        }
        StrPrintfN(line, sizeof(line), "%s;%s;%s;%s;%s;%s;%s;%s;%s;%s;%s\n", "MEMPTR", "MEMLEN", "MEMSTAT", "ALLOCPTR",
                   "FREEPTR", "ALLOCTID", "ALLOCFILE", "ALLOCLINE", "FREEFILE", "FREELINE", "ENDMRK");
        out.Add(line);
        // Free-list entries are offsets of a block's data, not of its link word, so they lie
        // MEM_HDR_SIZE behind the offsets of the first walk.
        std::uint32_t entry = LoadLe32(d.firstHdr + 4);
        std::uint32_t last = 0;
        while (entry != MEM_END_MARK) {
            // The list must be in ascending order, which also catches a loop: after entry 0x80,
            // another 0x80 or anything lower counts as broken. The lower bound keeps the
            // subtraction below from leading before the first block.
            if ((entry & 3) != 0 || entry <= last || entry + 4 > lastOff || entry < firstBlk + MEM_HDR_SIZE) {
                problem = MEM_ERR_BROKEN;
                badLink = entry;
                out.Add("new attempt\n");
                break;
            }
            if (!BlockLine(out, d, entry - MEM_HDR_SIZE, false, &problem)) {
                problem = MEM_ERR_BROKEN;
                badLink = entry;
                out.Add("new attempt\n");
                break;
            }
            last = entry;
            // A free block holds the offset of the next free one in its first data word.
            entry = LoadLe32(d.areaStart + entry);
        }
        const std::int64_t endMs = kov::ClockMonotonicMs();
        // These are monotonic milliseconds, not the time of day, so START and STOP are useful only
        // for their difference.
        StrPrintfN(line, sizeof(line), "\n%s;%s;%s\n%d;%d;%d msec\n", "START", "STOP", "DIFF",
                   static_cast<int>(startMs), static_cast<int>(endMs), static_cast<int>(endMs - startMs));
        out.Add(line);
        out.Flush();
        if (problem == MEM_ERR_BROKEN) {
            char text[32];
            std::snprintf(text, sizeof(text), "b=0x%x", badLink);
            LogErrEx(MEM_ERR_BROKEN, 2, nullptr, text, __FILE__, __LINE__);
            // "b" is the offset where a check failed, the free list's if both walks failed; "a" is
            // where the block walk stopped. A finished block walk leaves the last word's offset
            // here.
            std::snprintf(text, sizeof(text), "a=0x%x", blk);
            LogErrEx(MEM_ERR_BROKEN, 4, nullptr, text, __FILE__, __LINE__);
        }
    }
    file.Commit();
    // MemFatalReport is left out because it would call WriteReport again for the same damage and
    // never come to an end.
    if (problem != 0 && d.fatal != nullptr && d.fatal != MemFatalReport) d.fatal(problem, nullptr, nullptr, __FILE__, __LINE__);
    return 0;
}

// Gives the program name and "25.0016", as the second number is padded to four digits. A missing
// name becomes an empty field.
void HeaderDefault(char* text, std::size_t size) {
    StrPrintfN(text, size, "%s;%d.%04d\n", KelInitProgNameGet() != nullptr ? KelInitProgNameGet() : "", 25, 16);
}

void NotifyCount(int alloc, void*, std::uint32_t, const char*, int) {
    if (alloc != 0) ++g_allocCount;
    else ++g_freeCount;
}

void NotifyTrace(int alloc, void* ptr, std::uint32_t size, const char* file, int line) {
    NotifyCount(alloc, ptr, size, file, line);
    // Calls from files whose name begins with this prefix are counted but not traced.
    if (file != nullptr && std::strncmp(file, "tcpfdfkt", 8) == 0) return;
    TraceOut(KEL_MGR_MEM, 5, __FILE__, __LINE__, "MEM_ %s ptr 0x%x size %d  %s:%d", alloc ? "alloc" : "free",
             static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(ptr)), static_cast<int>(size),
             file != nullptr ? file : "", line);
}

// Stands in as a fatal function that does nothing, so errors are passed over silently when tracing
// is off.
void FatalNone(KelErr, const void*, const void*, const char*, int) {}

// Gives a pool its default callbacks. Only pool 1 with memory tracing on gets the reporting and
// tracing versions; pool 0 merely counts.
void PoolSetup(std::uint16_t pool) {
    MemDebugHookSet(pool, nullptr);
    MemFatalFnSet(pool, (pool == MEM_POOL_HU && g_memTrace != 0) ? MemFatalReport : FatalNone);
    MemUserInfoFnSet(pool, nullptr);
    MemStatHeaderFnSet(pool, HeaderDefault);
    MemNotifyFnSet(pool, (pool == MEM_POOL_HU && g_memTrace != 0) ? NotifyTrace : NotifyCount);
}

}  // namespace mem_report

KelErr MemStatWrite(std::uint16_t pool) {
    const MemPool* d = MemPoolGet(pool);
    if (d == nullptr) return MEM_ERR_POOL;
    // A pool in heap mode has no block chain to walk, so this is a success without a file.
    if (d->heapMode != 0) return 0;
    mem_lock::Guard guard(mem_lock::ModuleLock());
    MemPoolLock(pool);
    const KelErr e = mem_report::WriteReport(pool, *d);
    MemPoolUnlock(pool);
    return e;
}

void MemFatalReport(KelErr code, const void* badPtr, const void* ptr, const char* file, int line) {
    TraceOut(KEL_MGR_MEM, 3, __FILE__, __LINE__, "MEM FATAL %d, bptr %x, fptr %x, %s, %d", code,
             static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(badPtr)),
             static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(ptr)), file != nullptr ? file : "", line);
    if (code == MEM_ERR_NOMEM) {
        // Later shortages leave only the trace line above.
        if (mem_report::g_nomemReported) return;
        mem_report::g_nomemReported = true;
    }
    // Called with the pool lock not held except for a broken list: write without taking it again.
    const MemPool* d = MemPoolGet(MEM_POOL_HU);
    if (d != nullptr && d->heapMode == 0) {
        mem_lock::Guard guard(mem_lock::ModuleLock());
        mem_report::WriteReport(MEM_POOL_HU, *d);
    }
}

KelErr MemCreate() {
    // The module lock and the pools' locks become Kel mutexes when TAS runs;
    // otherwise they stay on their process-local fallback (see mem_internal.h).
    mem_lock::Create(mem_lock::ModuleLock());
    mem_lock::Create(mem_lock::PoolLock(MEM_POOL_HU));
    mem_lock::Create(mem_lock::PoolLock(MEM_POOL_HB));
    MemPoolHeapSet(MEM_POOL_HB, 0);
    MemPoolHeapSet(MEM_POOL_HU, 0);
    mem_report::g_nomemReported = false;
    mem_report::g_memTrace = KelInitArgFlagGet("--kel-mem-trace");
    const int managed = KelInitArgFlagGet("--kel-mem");
    std::uint8_t* area = mem_report::g_fixedArea;
    std::size_t areaSize = mem_report::kFixedArea;
    if (managed > 0) {
        std::int32_t husize = KelInitArgFlagGet("--kel-mem-husize");
        const std::size_t size = husize > 0 ? static_cast<std::size_t>(husize) : mem_report::kDefaultHuSize;
        // A second start without MemExit reuses the area with its old size, and a changed size
        // argument has no effect.
        if (mem_report::g_area == nullptr) {
            mem_report::g_area = static_cast<std::uint8_t*>(std::calloc(size, 1));
            mem_report::g_areaSize = size;
        }
        if (mem_report::g_area == nullptr) return 115;  // the area cannot be had
        area = mem_report::g_area;
        areaSize = mem_report::g_areaSize;
    }
    // Pool 1.
    if (managed > 0) {
        // Pool 1 begins behind pool 0's 80 bytes. With the default size it runs from offset 84 to
        // 4095996.
        const KelErr e = MemPoolInit(MEM_POOL_HU, area + 84, area + areaSize - 4);
        if (e != 0) {
            TraceOut(KEL_MGR_MEM, 1, __FILE__, __LINE__, "MemCreate(USER_HU, %d, %d) = %d", 84,
                     static_cast<int>(areaSize - 4), e);
            // A failed pool 1 falls back to heap mode and does not fail the start; only pool 0's
            // result is returned.
            MemPoolHeapSet(MEM_POOL_HU, KelInitArgFlagGet("--kel-mem-stat"));
        }
    } else {
        MemPoolHeapSet(MEM_POOL_HU, KelInitArgFlagGet("--kel-mem-stat"));
    }
    mem_report::PoolSetup(MEM_POOL_HU);
    // Pool 0 over the first 80 bytes of the area.
    const KelErr e0 = MemPoolInit(MEM_POOL_HB, area, area + 80);
    if (e0 != 0) TraceOut(KEL_MGR_MEM, 1, __FILE__, __LINE__, "MemCreate(USER_HB, %d, %d) = %d", 0, 80, e0);
    mem_report::PoolSetup(MEM_POOL_HB);
    // MEM is entered as started only when pool 0 is usable.
    if (e0 == 0) KelMgrInitSet(KEL_MGR_MEM, MemCreate);
    return e0;
}

KelErr MemExit() {
    KelMgrInitClear(KEL_MGR_MEM);
    // The blocks are not freed one by one; pools go back to heap mode and the
    // managed area is released.
    MemPoolHeapSet(MEM_POOL_HB, 0);
    // Both pools must let go of the area before it is freed below.
    MemPoolHeapSet(MEM_POOL_HU, 0);
    std::free(mem_report::g_area);
    // Clearing the pointer makes the next MemCreate allocate a new area and read the size argument
    // again.
    mem_report::g_area = nullptr;
    mem_report::g_areaSize = 0;
    // The pools' locks write their waiting and holding statistics to the trace.
    mem_lock::Delete(mem_lock::PoolLock(MEM_POOL_HB));
    mem_lock::Delete(mem_lock::PoolLock(MEM_POOL_HU));
    // The lock objects outlive this call and keep working on their fallback mutex.
    mem_lock::Delete(mem_lock::ModuleLock());
    return 0;
}
