// Trace buffers in shared memory: create, open, close, list, lock-free put,
// writer filter, parameter lists, the global debug buffer and its hooks.
#include "quarn/trc/trc.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "kel/base/kel_base.h"
#include "kel/log/log.h"
#include "kel/uhr/uhr.h"
#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"
#include "platform/ipc/ipc.h"
#include "quarn/kelcfg/kelcfg.h"
#include "quarn/proc/proc_lock.h"
#include "quarn/proc/proc_npers.h"
#include "quarn/proc/proc_stack.h"
#include "quarn/proc/proc_trace_hook.h"
#include "quarn/qn_namespace.h"
#include "quarn/qn_time.h"
#include "quarn/trc/trc_manager.h"
#include "quarn/trc/trc_reader.h"

using kov::bytes::LoadLe16;
using kov::bytes::LoadLe32;
using kov::bytes::LoadLe64;
using kov::bytes::StoreLe16;
using kov::bytes::StoreLe32;
using kov::bytes::StoreLe64;

namespace trc_buffer_detail {

constexpr const char* kRegPrefix = "TRACEBUFFER:";
constexpr const char* kKernelPrefix = "PROC_SHMEM_TRC_";  // removed with the services' stale objects
constexpr std::uint32_t kFid = 5121;                      // this module's file id in its own records
// Bounds one formatted line including its terminating zero. TrcPrintf refuses text of 1000
// characters or more, while TrcDebugPrintf cuts its line to fit.
constexpr std::size_t kPrintfArea = 1000;
constexpr std::size_t kParamArea = 256;

// Shared words changed by several processes go through atomic references.
inline std::atomic_ref<std::uint32_t> Word32(std::uint8_t* header, std::uint32_t offset) {
    // The offset must be 4-byte aligned and lie inside the mapping, because atomic_ref requires
    // the alignment of the type it refers to.
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(header + offset));
}
inline std::atomic_ref<std::uint64_t> Word64(std::uint8_t* header, std::uint32_t offset) {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(header + offset));
}

// The shared object: header, ring, then the aligned 64-bit write counter.
constexpr std::size_t CounterOffset(std::uint32_t dataSize) {
    // Adding 7 and clearing the low three bits rounds up to a multiple of 8: a header and ring of
    // 1001 bytes put the counter at 1008, and 1000 bytes leave it at 1000. TrcOpen repeats this
    // calculation to check an object's size.
    return (std::size_t(TRC_HEADER_SIZE) + dataSize + 7) & ~std::size_t(7);
}
constexpr std::size_t ObjectSize(std::uint32_t dataSize) { return CounterOffset(dataSize) + 8; }

// Create, open and list all build the name here. Processes reach the same object only if they
// agree on the prefix: for a buffer "X" it is "QUARN\PROC_SHMEM_TRC_X" with the private namespace
// and "Global\PROC_SHMEM_TRC_X" without.
std::string KernelName(const char* name) {
    std::string n = CQnPrivateNamespace::IsAvailable() ? "QUARN\\" : "Global\\";
    n += kKernelPrefix;
    n += name;
    return n;
}

// ---- process state ----
TrcHandle gGlobal;     // the global debug buffer
// The copy shares gGlobal's mapping and does not own it, so it must be reset before gGlobal is
// closed. TrcClose is meant for the owning handle, since closing deletes the mapping.
TrcHandle gSelfTrace;  // copy of it for the services' own lines (closed while unset)
std::atomic<bool> gGlobalInitRunning{false};
// TrcGlobalBufferExit looks at this to decide whether to take the log hook out again, since only
// the creating process installs it.
bool gGlobalCreated = false;  // this process created the global buffer
TrcMsg gGlobalScratch;

// The epoch renewal mark: two cells, the current one switched whole.
std::atomic<std::uint64_t> gMarkCells[2] = {0, 0};
// Index of the cell MarkGet reads. TrcClockChanged fills the other cell first and then flips this
// index.
std::atomic<int> gMarkCurrent{0};

// Text behind the pointer that TrcDebugLastLine hands out; the next TrcDebugPrintf replaces it, so
// callers must not keep that pointer.
std::string gLastDebugLine;

// Process and thread ids are kept per thread (a system call costs more than
// a whole record); a fork makes every thread of the child look them up anew.
std::atomic<std::uint32_t> gForkGeneration{1};
void AfterForkInChild() { gForkGeneration.fetch_add(1); }
struct CachedIds {
    // Zero differs from the starting generation 1, so a new thread's first call to Ids fills its
    // cache.
    std::uint32_t generation = 0;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
};
thread_local CachedIds tCachedIds;
const CachedIds& Ids() {
    // The static initializer registers the fork handler once per process, on the first lookup by
    // any thread.
    static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, &AfterForkInChild) == 0; }();
    (void)registered;
    const std::uint32_t gen = gForkGeneration.load(std::memory_order_relaxed);
    // After a fork the child's thread still carries the parent's cached ids. The handler has
    // raised the generation, say from 1 to 2, so the mismatch forces both system calls again.
    if (tCachedIds.generation != gen) {
        tCachedIds.pid = std::uint32_t(::getpid());
        tCachedIds.tid = std::uint32_t(::syscall(SYS_gettid));
        tCachedIds.generation = gen;
    }
    return tCachedIds;
}
std::uint32_t ThreadId() { return Ids().tid; }
std::uint32_t ProcessId() { return Ids().pid; }

// Takes the seconds from the Uhr service and falls back to the realtime clock when that call fails
// or gives zero or less. The fallback drops fractions of a second.
std::uint32_t SecondsNow() {
    std::int32_t secs = 0;
    if (UhrSecsGet(&secs) == 0 && secs > 0) return std::uint32_t(secs);
    return std::uint32_t(kov::ClockGet().RealtimeNs() / 1'000'000'000);
}

// Yields 0 when the clock fails, because TrcGetTimeNs stores 0 in that case too.
std::uint64_t NowNs() {
    std::uint64_t t = 0;
    TrcGetTimeNs(&t);
    return t;
}

std::uint64_t MarkGet() { return gMarkCells[gMarkCurrent.load(std::memory_order_acquire)].load(); }
// The exchange succeeds only while the cell is still 0, so when several threads arrive together
// the first value stays and later calls change nothing.
void MarkSetIfUnset(std::uint64_t value) {
    std::uint64_t expected = 0;
    gMarkCells[gMarkCurrent.load(std::memory_order_acquire)].compare_exchange_strong(expected, value);
}

// Holds "TRACE_GLOBAL_LOCK" for a scope.
class GlobalLock {
public:
    GlobalLock() {
        ProcGid* gid = QnTraceGlobalLockGet();
        // Without a usable lock id the object still gets built, but with an error. Callers must
        // check Result() before they touch shared state.
        if (gid == nullptr || ProcSyncMgrGidIsNull(gid)) {
            result_ = TRC_ERR_NOT_INIT;
            return;
        }
        result_ = ProcSyncMgrLockLock(gid);
        // Only a successful lock call sets held_, so the destructor does not release a lock that
        // was not obtained.
        held_ = result_ == 0;
    }
    ~GlobalLock() { Release(); }
    // May be called early and again by the destructor; clearing held_ makes the second call do
    // nothing. Error paths use it to let go of the lock before they format their debug line.
    void Release() {
        if (held_) ProcSyncMgrUnlockLock(QnTraceGlobalLockGet());
        held_ = false;
    }
    KelErr Result() const { return result_; }

private:
    KelErr result_ = 0;
    bool held_ = false;
};

// Deletes the mapping before the handle is cleared, since TrcHandleInit overwrites the pointers
// without releasing anything.
void CloseMapping(TrcHandle* h) {
    delete h->shm;
    TrcHandleInit(h);
}

// The handle becomes owner of the mapping only at shm.release(). On a null base the function
// returns false and the unique_ptr parameter unmaps the object, leaving the handle as it was.
bool FillHandle(TrcHandle* h, std::unique_ptr<kov::ipc::SharedMemory> shm, std::uint32_t dataSize) {
    std::uint8_t* base = shm->Data();
    if (base == nullptr) return false;
    h->header = base;
    h->data = base + TRC_HEADER_SIZE;
    h->dataSize = dataSize;
    h->counter64 = reinterpret_cast<std::uint64_t*>(base + CounterOffset(dataSize));
    h->scanPos = 0;
    h->lastSeq = 0;
    h->seenCounter = 0;
    h->shm = shm.release();
    return true;
}

// The text of the self-trace records of open and close: the three numbers
// of the thread's top context entry, or the fallback.
std::string ContextText(const char* fallback) {
    std::uint32_t count = 0;
    if (ProcContextStackGetCount(&count) == 0 && count > 0) {
        std::uint16_t a = 0;
        std::uint32_t b = 0;
        std::uint16_t c = 0;
        std::uint16_t len = 0;
        if (ProcContextStackGetEntry(count, &a, &b, &c, &len, nullptr) == 0) {
            return std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c);
        }
    }
    return fallback;
}

void SelfTraceText(const std::string& text, std::uint16_t line) {
    // Silent while the self-trace handle is closed, which covers start-up before the global buffer
    // exists and shutdown after the copy was reset.
    if (gSelfTrace.data == nullptr) return;
    TrcMsg m;
    // The message only points at the string. That is enough because TrcPut copies the bytes into
    // the ring before it returns.
    m.text = text.data();
    m.length = std::uint16_t(text.size());
    m.fileId = kFid;
    m.line = line;
    TrcPut(&gSelfTrace, &m, 0x1B);
}

// Copies bytes into the ring at pos, wrapping at its end.
inline void RingWrite(std::uint8_t* ring, std::uint32_t size, std::uint32_t pos, const std::uint8_t* src,
                      std::uint32_t n) {
    // Needs pos below size and n no larger than size; TrcPut ensures the latter by refusing
    // records longer than the ring. With size 100, pos 90 and n 25, 10 bytes go to the end and 15
    // to the start.
    const std::uint32_t first = size - pos < n ? size - pos : n;
    std::memcpy(ring + pos, src, first);
    if (first < n) std::memcpy(ring, src + first, n - first);
}

inline std::uint16_t XorWords(const std::uint8_t* p, std::uint32_t bytes) {
    std::uint16_t x = 0;
    // Works on whole 16-bit words and leaves out an odd last byte: 5 bytes give the words at 0 and
    // 2. TrcPut covers that last byte separately.
    for (std::uint32_t i = 0; i + 1 < bytes; i += 2) x ^= LoadLe16(p + i);
    return x;
}

// Does a value pass one inline-form test? mode: 1/2 compare with both values,
// 5/6 test the range; others test nothing.
inline bool PassInline(int mode, std::uint32_t v, std::uint32_t first, std::uint32_t second) {
    // With the values 10 and 20, mode 1 passes just 10 and 20, while mode 5 passes everything from
    // 10 to 20. Modes 2 and 6 are their opposites, and mode 0 leaves the field untested.
    switch (mode) {
        case 1: return v == first || v == second;
        case 2: return !(v == first || v == second);
        case 5: return first <= v && v <= second;
        case 6: return !(first <= v && v <= second);
        default: return true;
    }
}

template <class T>
bool InPairs(std::uint32_t v, const T* pairs, std::uint8_t count) {
    // The array is flat, low and high bound in turn, so count is the number of pairs and the array
    // holds twice as many values. Both bounds belong to the range. A null array matches nothing.
    for (std::uint8_t i = 0; pairs != nullptr && i < count; ++i) {
        if (pairs[2 * i] <= v && v <= pairs[2 * i + 1]) return true;
    }
    return false;
}

template <class T>
bool PassList(int mode, std::uint32_t v, const T* pairs, std::uint8_t count) {
    // Modes 1 and 5 mean the same here, as do 2 and 6. An empty list therefore rejects everything
    // in mode 1 and passes everything in mode 2.
    if (mode == 1 || mode == 5) return InPairs(v, pairs, count);
    if (mode == 2 || mode == 6) return !InPairs(v, pairs, count);
    return true;
}

// Initiator test of the inline form against the calling thread's context stack.
bool PassInitiator(int mode, std::uint16_t first, std::uint16_t second) {
    // ProcContextStackHasInRange reports a hit with 0, so == 0 reads as "found". The answer
    // depends on the calling thread, which is why this test belongs to the writer and not to
    // someone reading the record later.
    switch (mode) {
        case 1:
            return ProcContextStackHasInRange(first, first) == 0 || ProcContextStackHasInRange(second, second) == 0;
        case 2:
            return !(ProcContextStackHasInRange(first, first) == 0 || ProcContextStackHasInRange(second, second) == 0);
        case 5: return ProcContextStackHasInRange(second, first) == 0;
        case 6: return ProcContextStackHasInRange(second, first) != 0;
        default: return true;
    }
}

std::string SectionName(const char* name) {
    std::string s = std::string("./quarn/classes/qntrc/buffers/") + name + "/";
    // Only a clear "not found" switches to the older-style path; any other result keeps the first
    // one. The second path is not checked, as a failed lookup there simply leaves TrcCreate with
    // its default size.
    if (KelCfgSectionExists(s.c_str()) == KELCFG_ERR_NOT_FOUND) {
        s = std::string("./kel/mgrs/trc/buffers/") + name + "/";
    }
    return s;
}

// The proc services' lines go into the self-trace handle.
void ProcLineToBuffer(std::uint32_t fileId, int line, int level, const char* text, void*) {
    if (gSelfTrace.data == nullptr) return;
    TrcMsg m;
    m.text = text;
    const std::size_t n = std::strlen(text);
    // The length field has 16 bits, so longer text is cut to 65535 bytes instead of wrapping to a
    // small number.
    m.length = std::uint16_t(n > 0xFFFF ? 0xFFFF : n);
    m.fileId = fileId;
    m.line = std::uint16_t(line);
    // Severity shares the flags word and owns its low four bits. Clamping, for example -3 to 0 and
    // 20 to 15, keeps an odd level from spilling into the flag bits above.
    const std::uint16_t sev = std::uint16_t(level < 0 ? 0 : (level > 15 ? 15 : level));
    TrcPut(&gSelfTrace, &m, std::uint16_t(sev | TRC_FLAG_TEXT));
}

}  // namespace trc_buffer_detail

void TrcHandleInit(TrcHandle* handle) {
    // Only overwrites the fields and releases no mapping. Use it on a fresh handle or on a copy
    // such as the self-trace handle; an open owner goes through TrcClose.
    if (handle != nullptr) *handle = TrcHandle{};
}
void TrcMsgInit(TrcMsg* msg) {
    if (msg != nullptr) *msg = TrcMsg{};
}

void TrcFilterListInit(TrcFilter* filter) {
    if (filter == nullptr) return;
    *filter = TrcFilter{};
    // Marks the filter as using range arrays, which TrcFilterCheck then consults in place of the
    // two inline values. Earlier array pointers are dropped, not freed.
    filter->inl.mode = TRC_FILTER_LIST_FORM;
}

void TrcFilterListFree(TrcFilter* filter) {
    if (filter == nullptr) return;
    // The arrays must come from new[]. Null pointers are fine, and the re-initialisation at the
    // end makes a second call harmless.
    delete[] filter->files;
    delete[] filter->lines;
    delete[] filter->pids;
    delete[] filter->tids;
    delete[] filter->initiators;
    TrcFilterListInit(filter);
}

KelErr TrcGetTimeNs(std::uint64_t* out) {
    if (out == nullptr) return TRC_ERR_BAD_ARG;
    const std::int64_t ns = kov::ClockGet().MonotonicNs();
    // A negative reading cannot be stored in the unsigned result, so it is reported as an error
    // with the output set to 0.
    if (ns < 0) {
        *out = 0;
        return TRC_ERR_BAD_ARG;
    }
    *out = std::uint64_t(ns);
    return 0;
}

std::uint32_t TrcStrLen(const char* text) {
    if (text == nullptr) return 0;
    std::uint32_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        // Counts UTF-8 characters, not bytes: continuation bytes have the form 10xxxxxx and are
        // skipped. The two bytes C3 A9 count as one character, so the result must not be used as a
        // buffer length.
        if ((*p & 0xC0) != 0x80) ++n;
    }
    return n;
}

void TrcDebugPrintf(const char* file, int line, const char* format, ...) {
    (void)file;
    char area[trc_buffer_detail::kPrintfArea];
    // Milliseconds modulo 1000000 stay within the six-digit field and start again about every 1000
    // seconds.
    const long ms = long(kov::ClockMonotonicMs() % 1000000);
    int n = std::snprintf(area, sizeof area, "%06ld, L%05ld, P%lx, T%lx: ", ms, long(line), long(getpid()),
                          long(trc_buffer_detail::ThreadId()));
    if (n < 0) n = 0;
    const std::size_t room = sizeof area - 3;  // the line end always fits
    // snprintf returns the length it wanted, not what it wrote, so both results are capped. With a
    // 30-character prefix and a 2000-character message, 967 characters are kept and used ends at
    // 997.
    std::size_t used = std::size_t(n) < room ? std::size_t(n) : room;
    va_list args;
    va_start(args, format);
    const int m = std::vsnprintf(area + used, room - used + 1, format, args);
    va_end(args);
    if (m > 0) used += std::size_t(m) < room - used ? std::size_t(m) : room - used;
    // The three bytes are the line end and its terminating zero, which fill positions 997 to 999
    // in the longest case.
    std::memcpy(area + used, "\r\n", 3);
    trc_buffer_detail::gLastDebugLine = area;
}

const char* TrcDebugLastLine() { return trc_buffer_detail::gLastDebugLine.c_str(); }

// ---- create, open, close, list ----

KelErr TrcCreate(const char* name, std::uint32_t defaultSize, TrcHandle* handle, int extended) {
    namespace d = trc_buffer_detail;
    // A successful create keeps this start in force, and TrcClose's stop is its counterpart. Every
    // failing return below must therefore call QnTraceManagerStop itself.
    const KelErr started = QnTraceManagerStart();
    if (started != 0) return started;
    if (name == nullptr || std::strlen(name) > TRC_NAME_MAX) {
        if (handle != nullptr) handle->data = nullptr;
        TrcDebugPrintf(__FILE__, __LINE__, "TrcCreate(): Error, name too long...");
        QnTraceManagerStop();
        return TRC_ERR_PARAM;
    }
    if (handle == nullptr) {
        TrcDebugPrintf(__FILE__, __LINE__, "TrcCreate(): Error, handle is NIL...");
        QnTraceManagerStop();
        return TRC_ERR_PARAM;
    }
    std::uint32_t size = defaultSize;
    // A configured size replaces the caller's default. The value is set again on failure, in case
    // the call changed it.
    if (KelCfgGetUInt32(d::SectionName(name).c_str(), "size_bytes", &size, nullptr) != 0) size = defaultSize;
    // Registers the handler that moves the epoch mark when the clock is changed, so that later
    // puts renew their buffer's epoch.
    UhrCallbackSet(4, &TrcClockChanged);

    // Held until the header is complete. TrcOpen, TrcClose and TrcInfo take the same lock, so they
    // do not see a new object half filled.
    d::GlobalLock lock;
    if (lock.Result() != 0) {
        handle->data = nullptr;
        QnTraceManagerStop();
        return lock.Result();
    }
    // Rounds up to an even size: 1 and 2 give 2, 3 gives 4, and 0 stays 0. In an even ring a
    // 16-bit word at an even offset does not straddle the end, which the checksum access in TrcPut
    // relies on.
    const std::uint32_t dataSize = size == 0 ? 0 : ((size - 1) / 2) * 2 + 2;
    std::unique_ptr<kov::ipc::SharedMemory> shm;
    const kov::ipc::IpcResult r = kov::ipc::SharedMemory::Create(d::KernelName(name), d::ObjectSize(dataSize), &shm);
    // An existing buffer is not opened here. The caller gets TRC_OPENED with a null data pointer
    // and must call TrcOpen next, as TrcGlobalBufferInit does.
    if (r == kov::ipc::IpcResult::Exists) {
        lock.Release();
        TrcDebugPrintf(__FILE__, __LINE__, "TrcCreate(): shared memory already created => reopen, rc=%d",
                       int(TRC_OPENED));
        handle->data = nullptr;
        QnTraceManagerStop();
        return TRC_OPENED;
    }
    if (r != kov::ipc::IpcResult::Ok) {
        lock.Release();
        TrcDebugPrintf(__FILE__, __LINE__, "TrcCreate(): Error creating shared memory block, rc=%d", int(r));
        handle->data = nullptr;
        QnTraceManagerStop();
        return TRC_ERR_HANDLE;
    }
    // If registration fails, the unique_ptr gives up the new object on return, so no buffer is
    // left in use without a registry entry.
    if (ProcNPersPut(KEL_MGR_TRC, d::kRegPrefix, name, "", 1) != 0) {
        lock.Release();
        handle->data = nullptr;
        QnTraceManagerStop();
        return TRC_ERR_REGISTER;
    }
    std::uint8_t* h = shm->Data();
    // Clears the filter, the write counter and the rest of the name field as well, so the name
    // copied next ends in zeros.
    std::memset(h, 0, d::ObjectSize(dataSize));
    std::memcpy(h + TRC_HDR_NAME, name, std::strlen(name));
    StoreLe32(h + TRC_HDR_DATA_SIZE, dataSize);
    // The creator counts as the first user. TrcOpen adds one per open, and the close that finds 1
    // removes the registration.
    StoreLe32(h + TRC_HDR_OPEN_COUNT, 1);
    StoreLe32(h + TRC_HDR_ONE, 1);
    StoreLe32(h + TRC_HDR_WRITE_COUNTER, 0);
    StoreLe32(h + TRC_HDR_FORM, std::uint32_t(extended));
    StoreLe32(h + TRC_HDR_NEXT_SEQ, 1);
    const std::uint64_t now = d::NowNs();
    StoreLe64(h + TRC_HDR_EPOCH_NS, now);
    // Only the first buffer or record in this process sets the mark. A mark equal to the epoch
    // does not trigger a renewal, because TrcPut asks for a strictly newer one.
    d::MarkSetIfUnset(now);
    StoreLe32(h + TRC_HDR_EPOCH_SECS, d::SecondsNow());
    // The old contents of the handle are overwritten, so it must not still own an open buffer.
    TrcHandleInit(handle);
    d::FillHandle(handle, std::move(shm), dataSize);
    return 0;
}

KelErr TrcOpen(const char* name, TrcHandle* handle) {
    namespace d = trc_buffer_detail;
    // As in TrcCreate, the start remains in force on success until TrcClose, and each failing
    // return undoes it.
    const KelErr started = QnTraceManagerStart();
    if (started != 0) return started;
    if (name == nullptr || std::strlen(name) > TRC_NAME_MAX) {
        if (handle != nullptr) handle->data = nullptr;
        TrcDebugPrintf(__FILE__, __LINE__, "TrcCreate(): Error, name too long...");
        QnTraceManagerStop();
        return TRC_ERR_PARAM;
    }
    if (handle == nullptr) {
        TrcDebugPrintf(__FILE__, __LINE__, "TrcOpen(): Error, handle is NIL...");
        QnTraceManagerStop();
        return TRC_ERR_PARAM;
    }
    d::GlobalLock lock;
    if (lock.Result() != 0) {
        handle->data = nullptr;
        QnTraceManagerStop();
        return lock.Result();
    }
    std::unique_ptr<kov::ipc::SharedMemory> shm;
    const kov::ipc::IpcResult r = kov::ipc::SharedMemory::Open(d::KernelName(name), &shm);
    if (r != kov::ipc::IpcResult::Ok) {
        lock.Release();
        if (r == kov::ipc::IpcResult::NotFound) {
            TrcDebugPrintf(__FILE__, __LINE__, "TrcOpen(): Error, shared memory block does not exist, rc=%d %s",
                           int(TRC_SHM_NOT_FOUND), name);
        } else {
            TrcDebugPrintf(__FILE__, __LINE__, "TrcOpen(): Error opening shared memory block, rc=%d %s", int(r), name);
        }
        handle->data = nullptr;
        QnTraceManagerStop();
        return TRC_ERR_HANDLE;
    }
    // The data size comes from another process: it must describe this very
    // object, or nothing of it is used.
    const std::uint8_t* h = shm->Data();
    // The size field is read only once the object is known to be large enough to hold a header.
    const std::uint32_t dataSize = shm->Size() >= TRC_HEADER_SIZE ? LoadLe32(h + TRC_HDR_DATA_SIZE) : 0;
    // Requiring the exact object size keeps ring and counter inside the mapping: both are placed
    // from dataSize alone. Odd sizes are refused because TrcCreate does not produce them, and the
    // stored name must match the requested one.
    if (shm->Size() < TRC_HEADER_SIZE || (dataSize & 1) != 0 || d::ObjectSize(dataSize) != shm->Size() ||
        std::strncmp(reinterpret_cast<const char*>(h), name, 64) != 0) {
        lock.Release();
        TrcDebugPrintf(__FILE__, __LINE__, "TrcOpen(): Error opening shared memory block, rc=%d %s",
                       int(TRC_ERR_CORRUPT), name);
        handle->data = nullptr;
        QnTraceManagerStop();
        return TRC_ERR_CORRUPT;
    }
    // Counted only after the checks, so a rejected object stays unchanged. The lock keeps this
    // from falling between the load and the decision in TrcClose.
    d::Word32(shm->Data(), TRC_HDR_OPEN_COUNT).fetch_add(1);
    TrcHandleInit(handle);
    d::FillHandle(handle, std::move(shm), dataSize);
    // Released before the trace line is written; putting a record needs no global lock.
    lock.Release();
    d::SelfTraceText(d::ContextText("Opened Trc Buffer"), 401);
    // Success is TRC_OPENED here, not 0. Callers have to accept it as the good result.
    return TRC_OPENED;
}

KelErr TrcClose(TrcHandle* handle) {
    namespace d = trc_buffer_detail;
    if (handle == nullptr) {
        TrcDebugPrintf(__FILE__, __LINE__, "TrcClose(): Error, handle is NIL...");
        return TRC_ERR_PARAM;
    }
    if (handle->data == nullptr || handle->shm == nullptr) {
        TrcDebugPrintf(__FILE__, __LINE__, "TrcClose(): Error, handle is invalid...");
        return TRC_ERR_PARAM;
    }
    // Written while the mapping still exists, because the self-trace handle may be a copy of the
    // very handle being closed.
    if (handle != &d::gSelfTrace) d::SelfTraceText(d::ContextText("Closing Trc Buffer"), 468);
    {
        d::GlobalLock lock;
        if (lock.Result() != 0) return lock.Result();
        auto count = d::Word32(handle->header, TRC_HDR_OPEN_COUNT);
        const std::uint32_t now = count.load();
        // The last user removes the registration first. If that fails, the count stays at 1 and
        // the handle stays open, so the caller still owns the mapping.
        if (now == 1) {
            char name[64] = {};
            // Copying 63 of 64 bytes leaves the last one zero, so the name is terminated whatever
            // the header holds.
            std::memcpy(name, handle->header, 63);
            if (ProcNPersDelete(KEL_MGR_TRC, d::kRegPrefix, name, 1) != 0) {
                lock.Release();
                TrcDebugPrintf(__FILE__, __LINE__, "TrcClose(): Error, trace block not found...!");
                return TRC_ERR_NOT_REG;
            }
            count.store(0);
        } else if (now == 0) {
            lock.Release();
            TrcDebugPrintf(__FILE__, __LINE__, "TrcClose(): Error, trace block not found...!");
            return TRC_ERR_NOT_REG;
        } else {
            count.fetch_sub(1);
        }
        // The last user's close removes the object's name with its mapping.
        d::CloseMapping(handle);
    }
    // Runs after the inner block, so the lock is already released when the manager is stopped. The
    // error returns above skip it, since their handle remains open.
    QnTraceManagerStop();
    return 0;
}

KelErr TrcInfo(TrcInfoEntry* entries, std::uint32_t* count) {
    namespace d = trc_buffer_detail;
    if (count == nullptr) {
        TrcDebugPrintf(__FILE__, __LINE__, "TrcInfo(): Error invalid parameter...");
        return TRC_ERR_PARAM;
    }
    d::GlobalLock lock;
    if (lock.Result() != 0) return lock.Result();
    std::uint32_t found = 0;
    char buffer[PROC_NPERS_WORK_KEY + 64] = {};
    while (ProcNPersGetNext(KEL_MGR_TRC, d::kRegPrefix, "", 0, buffer, sizeof buffer, 1, 0) == 0) {
        // With a null array the entries are merely counted. Otherwise *count is the capacity on
        // entry and the number filled on return: with 5 buffers registered, a capacity of 3 gives
        // 3 and a null array gives 5.
        if (entries != nullptr) {
            if (found >= *count) break;
            TrcInfoEntry& e = entries[found];
            std::memset(&e, 0, sizeof e);
            std::memcpy(e.name, buffer, ::strnlen(buffer, 62));  // at most 62 characters, zero-ended by the memset
            std::unique_ptr<kov::ipc::SharedMemory> shm;
            // A registered buffer that cannot be opened, or is too small for a header, is still
            // listed, with a data size of 0. The temporary mapping ends with each pass of the
            // loop.
            if (kov::ipc::SharedMemory::Open(d::KernelName(e.name), &shm) == kov::ipc::IpcResult::Ok &&
                shm->Size() >= TRC_HEADER_SIZE) {
                e.dataSize = LoadLe32(shm->Data() + TRC_HDR_DATA_SIZE);
            }
        }
        ++found;
    }
    *count = found;
    return 0;
}

// ---- putting records ----

KelErr TrcPut(TrcHandle* handle, const TrcMsg* msg, std::uint16_t flags) {
    namespace d = trc_buffer_detail;
    if (KelMgrCheck(KEL_MGR_TRC) != 0) return TRC_ERR_NOT_INIT;
    if (handle == nullptr || msg == nullptr || handle->data == nullptr) return TRC_ERR_HANDLE;
    if (msg->length > 0 && msg->text == nullptr) return TRC_ERR_HANDLE;
    std::uint8_t* const hdr = handle->header;
    const std::uint32_t size = handle->dataSize;
    const std::uint32_t length = msg->length;
    // The buffer's creator fixed the record form for all writers; any value other than 1 means the
    // compact form.
    const bool extended = LoadLe32(hdr + TRC_HDR_FORM) == 1;
    const std::uint32_t headerSize = extended ? TRC_REC_SIZE_EXTENDED : TRC_REC_SIZE_COMPACT;
    const std::uint32_t recordSize = TrcRecordSize(length, headerSize);
    // A record longer than the whole ring would overwrite itself. The check also rules out an
    // empty ring, so the modulo below cannot divide by zero.
    if (recordSize > size) return TRC_ERR_PARAM;

    // Zeroed first, so fields that are not filled in below go out as 0.
    alignas(8) std::uint8_t rec[TRC_REC_SIZE_EXTENDED] = {};
    const std::uint64_t now = d::NowNs();
    d::MarkSetIfUnset(now);
    const std::uint64_t mark = d::MarkGet();
    auto epochNs = d::Word64(hdr, TRC_HDR_EPOCH_NS);
    auto epochSecs = d::Word32(hdr, TRC_HDR_EPOCH_SECS);
    // A clock change leaves a mark newer than the epoch. With epoch 1000 and mark 5000, a put at
    // 7000 moves the epoch to 7000, and the next put leaves it alone. A process whose mark was
    // unset took this record's time as its mark just above, so its first put renews an older epoch
    // too.
    if (mark > epochNs.load(std::memory_order_relaxed)) {
        epochNs.store(now, std::memory_order_relaxed);
        epochSecs.store(d::SecondsNow(), std::memory_order_relaxed);
    }
    StoreLe16(rec + TRC_REC_FLAGS, flags);
    StoreLe16(rec + TRC_REC_LENGTH, std::uint16_t(length));
    if (extended) {
        StoreLe64(rec + TRC_REC_TIME, now);
        StoreLe32(rec + TRC_REC_PID, d::ProcessId());
        StoreLe32(rec + TRC_REC_TID, d::ThreadId());
        StoreLe32(rec + TRC_REC_FILE_ID, msg->fileId);
        StoreLe32(rec + TRC_REC_DESCRIPTOR, msg->descriptor);
        StoreLe16(rec + TRC_REC_LINE, msg->line);
        StoreLe32(rec + TRC_REC_EPOCH_SECS, epochSecs.load(std::memory_order_relaxed));
        StoreLe64(rec + TRC_REC_EPOCH_NS, epochNs.load(std::memory_order_relaxed));
        // Filtering comes before the reservation, so a rejected record uses neither ring space nor
        // a sequence number. The acquire load pairs with the store in TrcSetWriterFilter, and the
        // check works on a local copy. Compact buffers skip it, as their records lack the tested
        // fields.
        if (std::atomic_ref<std::uint8_t>(hdr[TRC_HDR_FILTER_ACTIVE]).load(std::memory_order_acquire) == 1) {
            TrcFilter f;
            std::memcpy(&f.inl, hdr + TRC_HDR_FILTER, sizeof f.inl);
            if (TrcFilterCheck(rec, &f) != 0) return TRC_ERR_FILTERED;
        }
    } else {
        const std::uint64_t since = now - LoadLe64(hdr + TRC_HDR_EPOCH_NS);
        // Only the low 32 bits of the nanoseconds since the epoch are stored, so the value starts
        // again after 2^32 ns, about 4.3 seconds.
        StoreLe32(rec + TRC_REC_TIME_OFFSET, std::uint32_t(since));
    }
    // Reserve: the 64-bit counter places the record; the header's 32-bit
    // counter takes the same additions.
    const std::uint64_t previous = std::atomic_ref<std::uint64_t>(*handle->counter64).fetch_add(recordSize);
    d::Word32(hdr, TRC_HDR_WRITE_COUNTER).fetch_add(recordSize);
    // With a ring of 1000 bytes and a previous count of 2980 the record starts at 980; one of 64
    // bytes puts 20 there and 44 at the start.
    const std::uint32_t start = std::uint32_t(previous % size);
    std::memcpy(rec + TRC_REC_MAGIC, "BLCK", 4);
    // Drawn separately from the position, so with several writers at once the sequence order can
    // differ from the order in the ring.
    StoreLe32(rec + TRC_REC_SEQ, d::Word32(hdr, TRC_HDR_NEXT_SEQ).fetch_add(1));
    std::uint8_t* const ring = handle->data;
    d::RingWrite(ring, size, start, rec, headerSize);

    // Text, then the checksum over the header and the text area as they now
    // stand (an odd length keeps the area's last byte as it was).
    std::uint16_t sum = d::XorWords(rec, headerSize);
    const auto* text = static_cast<const std::uint8_t*>(msg->text);
    const std::uint32_t pos = (start + headerSize) % size;
    // Everything between the header and the closing 2-byte checksum, including any padding.
    const std::uint32_t areaBytes = recordSize - headerSize - 2;
    if (length > 0) {
        d::RingWrite(ring, size, pos, text, length);
        sum ^= d::XorWords(text, length & ~1u);
    }
    // For text of 5 bytes, the first 4 were summed from the source. The last word is read back
    // from the ring because it holds the fifth byte together with an old one, and the sum has to
    // match what is stored.
    if (length == 0 || (length & 1) != 0) sum ^= LoadLe16(ring + (pos + areaBytes - 2) % size);
    StoreLe16(ring + (pos + areaBytes) % size, sum);
    return 0;
}

KelErr TrcPrintf(std::uint32_t fileId, std::uint16_t line, TrcHandle* handle, TrcMsg* scratch, std::uint16_t flags,
                 const char* format, ...) {
    if (scratch == nullptr || format == nullptr) return TRC_ERR_HANDLE;
    char area[trc_buffer_detail::kPrintfArea];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(area, sizeof area, format, args);
    va_end(args);
    // Text that does not fit is refused as a whole, not cut, so at most 999 characters are
    // accepted.
    if (n < 0 || std::size_t(n) >= sizeof area) return TRC_ERR_PARAM;
    TrcMsgInit(scratch);
    scratch->text = area;
    scratch->length = std::uint16_t(n);
    scratch->fileId = fileId;
    scratch->line = line;
    const KelErr e = TrcPut(handle, scratch, std::uint16_t(flags | TRC_FLAG_TEXT));
    // The area lives on this function's stack, so the caller's scratch message must not keep
    // pointing at it.
    scratch->text = nullptr;
    return e;
}

// ---- writer filter ----

KelErr TrcGetWriterFilter(const TrcHandle* handle, TrcFilter* out) {
    if (handle == nullptr || out == nullptr || handle->data == nullptr) return TRC_ERR_BAD_ARG;
    *out = TrcFilter{};
    // Just the inline part is stored in the header, so the array pointers of the result stay null.
    // It is copied whether or not the filter is active.
    std::memcpy(&out->inl, handle->header + TRC_HDR_FILTER, sizeof out->inl);
    return 0;
}

KelErr TrcSetWriterFilter(TrcHandle* handle, const TrcFilter* filter) {
    if (handle == nullptr || handle->data == nullptr) return TRC_ERR_BAD_ARG;
    // The list form keeps its ranges behind pointers, which mean nothing in other processes
    // sharing the buffer.
    if (filter != nullptr && (filter->inl.mode & TRC_FILTER_LIST_FORM) != 0) return TRC_ERR_BAD_ARG;
    std::uint8_t* h = handle->header;
    // The order matters: switch off, replace the contents, switch on last. A writer that sees the
    // final store then copies the complete new filter.
    h[TRC_HDR_FILTER_ACTIVE] = 0;
    if (filter == nullptr) {
        std::memset(h + TRC_HDR_FILTER, 0, sizeof(TrcFilterInline));
        return 0;
    }
    std::memcpy(h + TRC_HDR_FILTER, &filter->inl, sizeof(TrcFilterInline));
    std::atomic_ref<std::uint8_t>(h[TRC_HDR_FILTER_ACTIVE]).store(1);
    return 0;
}

KelErr TrcFilterCheck(const std::uint8_t* rec, const TrcFilter* f) {
    namespace d = trc_buffer_detail;
    // A missing record or filter counts as passed. The result is 0 for pass and 0xFFFF for reject,
    // which TrcPut turns into TRC_ERR_FILTERED.
    if (rec == nullptr || f == nullptr) return 0;
    const std::uint16_t mode = f->inl.mode;
    // Each field has its own three-bit mode inside one word; a shift of 3 on binary 101000 gives
    // 5.
    const auto sub = [mode](int shift) { return int((mode >> shift) & 7); };
    // Larger numbers are dropped first: a limit of 3 passes severity 3 and rejects 4. A limit of 0
    // turns the test off.
    if (f->inl.severityLimit != 0 && (LoadLe16(rec + TRC_REC_FLAGS) & 0xF) > f->inl.severityLimit)
        return 0xFFFF;
    const std::uint32_t fileId = LoadLe32(rec + TRC_REC_FILE_ID);
    const std::uint32_t line = LoadLe16(rec + TRC_REC_LINE);
    const std::uint32_t pid = LoadLe32(rec + TRC_REC_PID);
    const std::uint32_t tid = LoadLe32(rec + TRC_REC_TID);
    const int fileMode = sub(TRC_MODE_SHIFT_FILE);
    if ((mode & TRC_FILTER_LIST_FORM) == 0) {
        // File ids are always tested as a range.
        const bool inRange = f->inl.fileFirst <= fileId && fileId <= f->inl.fileSecond;
        // Unlike the other inline fields, modes 1 and 5 do the same here. With 100 and 200, file
        // 150 passes in mode 1 although it equals neither value.
        if ((fileMode == 1 || fileMode == 5) && !inRange) return 0xFFFF;
        if ((fileMode == 2 || fileMode == 6) && inRange) return 0xFFFF;
        if (!d::PassInitiator(sub(TRC_MODE_SHIFT_INITIATOR), f->inl.initiatorFirst, f->inl.initiatorSecond))
            return 0xFFFF;
        if (!d::PassInline(sub(TRC_MODE_SHIFT_LINE), line, f->inl.lineFirst, f->inl.lineSecond)) return 0xFFFF;
        if (!d::PassInline(sub(TRC_MODE_SHIFT_PID), pid, f->inl.pidFirst, f->inl.pidSecond)) return 0xFFFF;
        if (!d::PassInline(sub(TRC_MODE_SHIFT_TID), tid, f->inl.tidFirst, f->inl.tidSecond)) return 0xFFFF;
        return 0;
    }
    if (!d::PassList(fileMode, fileId, f->files, f->fileCount)) return 0xFFFF;
    // The list form takes the initiator from the record, not from the calling thread's stack, so
    // it does not depend on who runs the check.
    if (!d::PassList(sub(TRC_MODE_SHIFT_INITIATOR), LoadLe16(rec + TRC_REC_INITIATOR), f->initiators,
                     f->initiatorCount))
        return 0xFFFF;
    if (!d::PassList(sub(TRC_MODE_SHIFT_LINE), line, f->lines, f->lineCount)) return 0xFFFF;
    if (!d::PassList(sub(TRC_MODE_SHIFT_PID), pid, f->pids, f->pidCount)) return 0xFFFF;
    if (!d::PassList(sub(TRC_MODE_SHIFT_TID), tid, f->tids, f->tidCount)) return 0xFFFF;
    return 0;
}

// ---- parameter lists ----

KelErr TrcParamCount(std::uint8_t* area, std::uint32_t areaSize, std::uint16_t count, std::uint32_t* length) {
    if (area == nullptr || length == nullptr || areaSize < 2) return TRC_ERR_BAD_ARG;
    // The count comes first and is not updated by TrcParamAppend. The caller must announce exactly
    // as many parameters as it then appends.
    StoreLe16(area, count);
    *length = 2;
    return 0;
}

KelErr TrcParamAppend(std::uint8_t* area, std::uint32_t areaSize, std::uint32_t* length, bool typed,
                      std::uint16_t type, const void* data, std::uint16_t dataLength) {
    namespace d = trc_buffer_detail;
    if (area == nullptr || length == nullptr || (data == nullptr && dataLength > 0)) return TRC_ERR_BAD_ARG;
    const std::uint32_t need = 2u + (typed ? 2u : 0u) + dataLength;
    // The first comparison keeps the subtraction from wrapping. A typed 2-byte value needs 2 + 2 +
    // 2 = 6 bytes; if they are not there, neither area nor length changes.
    if (*length > areaSize || areaSize - *length < need) return TRC_ERR_PARAM;
    std::uint8_t* p = area + *length;
    StoreLe16(p, dataLength);
    p += 2;
    if (typed) {
        StoreLe16(p, type);
        p += 2;
    }
    if (dataLength > 0) std::memcpy(p, data, dataLength);
    *length += need;
    return 0;
}

// ---- global debug buffer ----

bool TrcGlobalBufferInitRunning() { return trc_buffer_detail::gGlobalInitRunning.load(); }

TrcHandle* TrcGlobalHandleGet() { return &trc_buffer_detail::gGlobal; }
TrcHandle* TrcSelfTraceHandleGet() { return &trc_buffer_detail::gSelfTrace; }

KelErr TrcGlobalEpochGet(std::uint64_t* epochNs, std::uint32_t* epochSeconds) {
    namespace d = trc_buffer_detail;
    // Reports an error while the buffer is closed, so it can stay registered as the time source
    // after the buffer is gone. Either output may be null.
    if (d::gGlobal.data == nullptr) return TRC_ERR_HANDLE;
    if (epochNs != nullptr) *epochNs = d::Word64(d::gGlobal.header, TRC_HDR_EPOCH_NS).load(std::memory_order_relaxed);
    if (epochSeconds != nullptr)
        *epochSeconds = d::Word32(d::gGlobal.header, TRC_HDR_EPOCH_SECS).load(std::memory_order_relaxed);
    return 0;
}

std::uint64_t TrcEpochMarkGet() { return trc_buffer_detail::MarkGet(); }

void TrcClockChanged() {
    namespace d = trc_buffer_detail;
    // The new time goes into the cell not in use, and the index flips afterwards with release
    // order. A reader that follows the new index therefore finds the finished value.
    const int next = 1 - d::gMarkCurrent.load(std::memory_order_acquire);
    d::gMarkCells[next].store(d::NowNs());
    d::gMarkCurrent.store(next, std::memory_order_release);
}

namespace trc_buffer_detail {
// Takes the init lock file again, retrying while it is busy.
void RetakeInitLock(int* descriptor) {
    // A null descriptor means the caller holds no init lock, and both helpers then do nothing.
    if (descriptor == nullptr) return;
    ProcMtxFileLockWait("TRACE_GLOBAL_INIT_LOCK", descriptor);
}
void DropInitLock(int* descriptor) {
    if (descriptor != nullptr && *descriptor != PROC_MTX_FILE_NONE) ProcMtxFileUnlock(descriptor);
}
}  // namespace trc_buffer_detail

KelErr TrcGlobalBufferInit(int* initLockDescriptor) {
    namespace d = trc_buffer_detail;
    bool expected = false;
    // A caller arriving while another thread is inside gets TRC_OPENED at once and does not wait,
    // so the buffer may not be ready yet.
    if (!d::gGlobalInitRunning.compare_exchange_strong(expected, true)) return TRC_OPENED;
    // The time classes count from this buffer's epoch while it is open.
    QnTimeEpochSourceSet(&TrcGlobalEpochGet);
    TrcHandleInit(&d::gGlobal);
    TrcMsgInit(&d::gGlobalScratch);
    TrcGlobalReaderClear();
    d::gGlobalCreated = false;

    // The init lock file is given up while the buffer is created or opened and taken again
    // afterwards, whatever the outcome, so the caller gets back the lock state it expects.
    d::DropInitLock(initLockDescriptor);
    KelErr e = TrcCreate(TRC_GLOBAL_BUFFER_NAME, TRC_GLOBAL_BUFFER_SIZE, &d::gGlobal, 1);
    if (e == 0) {
        d::gGlobalCreated = true;
        TrcPrintf(d::kFid, 1035, &d::gGlobal, &d::gGlobalScratch, 0x1A, "Global debug buffer created");
    } else if (e == TRC_OPENED) {
        e = TrcOpen(TRC_GLOBAL_BUFFER_NAME, &d::gGlobal);
    }
    d::RetakeInitLock(initLockDescriptor);
    // 0 means created here and TRC_OPENED means joined; either way the handle is usable. The hook
    // goes in after the copy, since ProcLineToBuffer writes through gSelfTrace.
    if (e == 0 || e == TRC_OPENED) {
        d::gSelfTrace = d::gGlobal;
        ProcTraceHookSet(&d::ProcLineToBuffer, nullptr);
    }
    if (e == 0) {
        std::uint8_t toTrc = 1;
        const std::uint8_t def = 1;
        // Forwarding of log reports is on unless the configuration says otherwise, and a failed
        // lookup leaves it on. A process that merely opened the buffer installs no hook.
        if (KelCfgGetBool("./kel/mgrs/log/", "output2trc", &toTrc, &def) != 0) toTrc = 1;
        if (toTrc != 0) {
            LogReportFn fn = &TrcLogHook;
            LogCtrl(LOG_CTRL_REPORT, reinterpret_cast<const void*>(fn));
        }
    }
    d::gGlobalInitRunning.store(false);
    return e;
}

KelErr TrcGlobalBufferExit(int* initLockDescriptor) {
    namespace d = trc_buffer_detail;
    // Everything that feeds or reads the buffer is detached before the mapping goes away: the log
    // hook, the reader, then the proc hook.
    if (d::gGlobalCreated) LogCtrl(LOG_CTRL_REPORT, nullptr);
    // The reader reads what is still new, ends its HTML report and closes its file.
    TrcGlobalReaderStop();
    ProcTraceHookSet(nullptr, nullptr);
    // The copy points into the mapping deleted below. Resetting it also keeps TrcClose from
    // writing its own closing line through it.
    TrcHandleInit(&d::gSelfTrace);
    TrcPrintf(d::kFid, 2510, &d::gGlobal, &d::gGlobalScratch, 0x1A, "Global debug buffer  closed");
    d::DropInitLock(initLockDescriptor);
    // A buffer that was not opened reports TRC_ERR_PARAM without calling TrcClose; the closing
    // line above is refused by TrcPut in that case.
    const KelErr e = d::gGlobal.data != nullptr ? TrcClose(&d::gGlobal) : KelErr(TRC_ERR_PARAM);
    d::RetakeInitLock(initLockDescriptor);
    d::gGlobalCreated = false;
    return e;
}

void TrcLogHook(const LogReport* entry) {
    namespace d = trc_buffer_detail;
    if (entry == nullptr || d::gGlobal.data == nullptr) return;
    std::uint16_t sev = 1;
    // Turns the order round: log level 0 becomes severity 4 and level 2 becomes 2. A writer filter
    // with limit 2 thus drops levels 0 and 1.
    switch (entry->level) {
        case 0: sev = 4; break;
        case 1: sev = 3; break;
        case 2: sev = 2; break;
        default: sev = 1; break;
    }
    // The fixed parts take 58 bytes: the count, nine length and type heads, and the numbers. File
    // name and text together may use the other 198.
    std::uint8_t area[d::kParamArea];
    std::uint32_t len = 0;
    // The 9 must match the number of appends below; change both together.
    TrcParamCount(area, sizeof area, 9, &len);
    const std::uint16_t code = entry->code;
    const std::int16_t task = entry->taskId;
    const std::uint16_t prio = entry->taskPrio;
    const std::uint32_t first = entry->firstTime;
    const std::uint32_t last = entry->lastTime;
    const std::uint16_t count = entry->count;
    // Bounded by the array size, because a name that fills the field has no terminating zero.
    const std::size_t fileLen = strnlen(entry->file, sizeof entry->file);
    const std::uint32_t extra = entry->extra;
    TrcParamAppend(area, sizeof area, &len, true, TRC_PTYPE_U16, &code, 2);
    TrcParamAppend(area, sizeof area, &len, true, TRC_PTYPE_I16, &task, 2);
    TrcParamAppend(area, sizeof area, &len, true, TRC_PTYPE_I16, &prio, 2);
    TrcParamAppend(area, sizeof area, &len, true, TRC_PTYPE_TIME, &first, 4);
    TrcParamAppend(area, sizeof area, &len, true, TRC_PTYPE_TIME, &last, 4);
    TrcParamAppend(area, sizeof area, &len, true, TRC_PTYPE_U16, &count, 2);
    TrcParamAppend(area, sizeof area, &len, true, TRC_PTYPE_TEXT, entry->file, std::uint16_t(fileLen));
    TrcParamAppend(area, sizeof area, &len, true, TRC_PTYPE_RAW, entry->text, sizeof entry->text);
    TrcParamAppend(area, sizeof area, &len, true, TRC_PTYPE_U32, &extra, 4);
    TrcMsg m;
    m.text = area;
    m.length = std::uint16_t(len);
    m.fileId = 300;
    m.descriptor = 0x80003;
    m.line = entry->line;
    TrcPut(&d::gGlobal, &m, std::uint16_t(sev | TRC_FLAG_PARAMS));
}
