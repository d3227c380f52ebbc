// Memory hooks of the barcode kit and the service build's handlers: Kel pool
// 1, with counters for the barcode trace.
#include <atomic>
#include <cstring>

#include "kel/code/service/code_service.h"
#include "kel/mem/mem_service.h"
#include "kel/trace/trace.h"

namespace code_service_mem {
namespace {

// Live blocks: raised by each successful allocation and lowered only when the pool reports a
// successful free. A realloc leaves it alone, since one block takes the place of another. It is
// signed because a reset while blocks are live lets their later frees take it below zero.
std::atomic<std::int32_t> g_blocks{0};
// A running total that frees never lower. A realloc adds its whole new size, so a block of 70
// bytes grown to 300 counts 370.
std::atomic<std::uint32_t> g_bytes{0};

bool Tracing() { return g_CodeTraceLevel >= 2; }

void Counted(std::size_t size) {
    ++g_blocks;
    g_bytes += static_cast<std::uint32_t>(size);
}

void CountTrace() { TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "cnt=%d ", g_blocks.load()); }

}  // namespace
}  // namespace code_service_mem

using namespace code_service_mem;

CodeMemCounters CodeMemCountersGet() { return {g_blocks.load(), g_bytes.load()}; }

void CodeMemCountersReset() {
    g_blocks = 0;
    g_bytes = 0;
}

void* CodeMemAlloc(std::size_t size) {
    // Raised before the pool is asked, so the request counts as 4 bytes; CodeMemCalloc also asks
    // for 4 but counts 0.
    if (size == 0) size = 4;
    void* p = nullptr;
    if (MemAllocDbg(MEM_POOL_HU, size, &p, __FILE__, __LINE__) != 0) p = nullptr;
    if (p != nullptr) Counted(size);
    if (Tracing()) {
        TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "CodeMemAlloc(%d): %p ", static_cast<int>(size), p);
        CountTrace();
    }
    return p;
}

void* CodeMemCalloc(std::size_t count, std::size_t size) {
    const std::size_t bytes = count * size;
    // Dividing undoes the product unless it wrapped. The test of count comes first to keep a zero
    // count out of the division.
    if (count != 0 && bytes / count != size) return nullptr;  // the product overflows
    void* p = nullptr;
    if (MemCallocDbg(MEM_POOL_HU, bytes == 0 ? 4 : bytes, &p, __FILE__, __LINE__) != 0) p = nullptr;
    if (p != nullptr) Counted(bytes);
    if (Tracing()) {
        TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "CodeMemCalloc(%d): %p ", static_cast<int>(bytes), p);
        CountTrace();
    }
    return p;
}

void CodeMemFree(void* ptr) {
    if (ptr == nullptr) return;
    if (Tracing()) {
        std::uint32_t size = 0;
        // The size has to be read while the block still exists. The count below is shown less one
        // because the counter drops only after the free has succeeded.
        MemSizeGet(MEM_POOL_HU, ptr, &size);
        TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "CodeMemFree(%p): ", ptr);
        TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "cnt=%d ", g_blocks.load() - 1);
        TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "size=%u ", size);
    }
    if (MemFreeDbg(MEM_POOL_HU, ptr, __FILE__, __LINE__) == 0) --g_blocks;
}

void* CodeMemRealloc(void* ptr, std::size_t size) {
    if (ptr == nullptr) return CodeMemAlloc(size);
    void* p = nullptr;
    if (MemReallocDbg(MEM_POOL_HU, size, ptr, &p, __FILE__, __LINE__) != 0) p = nullptr;
    if (p != nullptr) g_bytes += static_cast<std::uint32_t>(size);
    if (Tracing()) {
        TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "CodeMemRealloc(%p,%d): %p ", ptr, static_cast<int>(size), p);
        CountTrace();
    }
    return p;
}

void CodeMemClear(std::size_t length, void* ptr) {
    if (ptr != nullptr && length != 0) std::memset(ptr, 0, length);
}
