// UTIL: memory helpers, bit sets, sorted lists, buffered streams and the
// manager's start (the code pages are kel/codepages).
#include "kel/util/util.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "kel/base/kel_base.h"
#include "kel/log/log.h"
#include "kel/mem/mem.h"
#include "kel/trace/trace.h"

namespace util_main {
// Callers get a KelErr from these routines, with 0 as success and codes such as 5050 for harmless
// outcomes. A bit set or a stream lives in a record the caller owns and is made usable by
// UtilBitsCreate or UtilBufOpen, while UtilSortListCreate allocates the list itself and hands back
// a pointer. BitsScan does the walking for First and Next, SortListSearch the lookup for Find,
// Insert and Remove, and BufWriteThrough the unbuffered path of UtilBufWrite. The sorted list is
// the one structure here with a lock; bit sets and streams shared between threads need locking by
// their users.
int g_traceInfo = 0;
}  // namespace util_main

// ---------------------------------------------------------------- memory
KelErr UtilMemClr(std::size_t length, void* p) {
    // With length 0 the pointer is not looked at, so it may be null; callers must not take the
    // nonzero code for a failure.
    if (length == 0) return UTIL_NOTHING;
    std::memset(p, 0, length);
    return 0;
}

KelErr UtilMemSet(std::size_t length, std::uint8_t byte, void* p) {
    if (length == 0) return UTIL_NOTHING;
    std::memset(p, byte, length);
    return 0;
}

KelErr UtilMemCpy(std::size_t length, const void* src, void* dst) {
    if (length == 0 || src == dst) return UTIL_NOTHING;
    // memmove allows overlapping ranges, such as shifting bytes 0 to 9 of an array to 2 to 11.
    std::memmove(dst, src, length);
    return 0;
}

// The first differing byte decides the result: 0x20 against 0x10 leaves 0x10 and gives
// UTIL_GREATER. Length 0 counts as equal and returns 0, not UTIL_NOTHING.
KelErr UtilMemCmp(std::size_t length, const void* a, const void* b) {
    const auto* x = static_cast<const std::uint8_t*>(a);
    const auto* y = static_cast<const std::uint8_t*>(b);
    for (std::size_t i = 0; i < length; ++i) {
        if (x[i] != y[i]) {
            // The difference is read as a signed byte: 0x90 - 0x10 = 0x80 counts as negative.
            const auto diff = static_cast<std::int8_t>(static_cast<std::uint8_t>(x[i] - y[i]));
            return diff > 0 ? UTIL_GREATER : UTIL_LESS;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- bit sets
KelErr UtilBitsCreate(UtilBits* set, std::uint32_t size) {
    if (set == nullptr) return UTIL_ERR_ARG;
    std::memset(set, 0, sizeof(*set));
    set->size = size;
    // The bounds start crossed so that the first UtilBitsSet pulls both onto its bit: size 100
    // starts with 99 and 0, and setting bit 40 makes both 40.
    set->lowest = size == 0 ? 0 : size - 1;
    set->highest = 0;
    // One 32-bit word is added to the whole words to cover a remainder: size 33 asks for 1 * 4 + 4
    // = 8 bytes.
    return KEL_MEM_CALLOC(MEM_POOL_HU, static_cast<std::size_t>(size / 32) * 4 + 4, &set->bits);
}

// Releases the bit array but not the record, which stays with the caller.
KelErr UtilBitsFree(UtilBits* set) {
    if (set == nullptr) return UTIL_ERR_ARG;
    KelErr e = 0;
    if (set->bits != nullptr) e = KEL_MEM_FREE_SECURE(MEM_POOL_HU, &set->bits);
    set->count = 0;
    return e;
}

KelErr UtilBitsSet(UtilBits* set, std::uint32_t n) {
    if (set == nullptr || set->bits == nullptr) return UTIL_ERR_ARG;
    if (n >= set->size) return UTIL_ERR_RANGE;
    std::uint8_t& byte = set->bits[n / 8];
    // Bits are numbered from the top of each byte: bit 10 lies in byte 1 under mask 0x80 >> 2 =
    // 0x20.
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (n % 8));
    // Setting a bit twice must count once, because First and Next take count 0 to mean an empty
    // set.
    if ((byte & mask) == 0) {
        byte |= mask;
        ++set->count;
    }
    if (n < set->lowest) set->lowest = n;
    if (n > set->highest) set->highest = n;
    return 0;
}

// The bounds are not narrowed here, so they enclose the set bits without having to touch them.
// After setting 5 and 9 and clearing 9, highest is still 9 and a scan just finds nothing there.
KelErr UtilBitsClear(UtilBits* set, std::uint32_t n) {
    if (set == nullptr || set->bits == nullptr) return UTIL_ERR_ARG;
    if (n >= set->size) return UTIL_ERR_RANGE;
    std::uint8_t& byte = set->bits[n / 8];
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (n % 8));
    if ((byte & mask) != 0) {
        byte &= static_cast<std::uint8_t>(~mask);
        --set->count;
    }
    return 0;
}

int UtilBitsTest(const UtilBits* set, std::uint32_t n) {
    if (set == nullptr || set->bits == nullptr || n >= set->size) return 0;
    return (set->bits[n / 8] & (0x80 >> (n % 8))) != 0 ? 1 : 0;
}

namespace util_main {
KelErr BitsScan(UtilBits* set, std::uint32_t from, std::uint32_t* n) {
    for (std::uint32_t i = from; i <= set->highest && i < set->size; ++i) {
        if ((set->bits[i / 8] & (0x80 >> (i % 8))) != 0) {
            *n = i;
            // The cursor is left one past the hit, so the next call does not return the same bit
            // again.
            set->cursor = i + 1;
            return 0;
        }
    }
    // Parking the cursor behind highest makes further Next calls end at once, until a higher bit
    // is set and raises highest.
    set->cursor = set->highest + 1;
    return UTIL_NOTHING;
}
}  // namespace util_main

KelErr UtilBitsFirst(UtilBits* set, std::uint32_t* n) {
    if (set == nullptr || set->bits == nullptr || n == nullptr) return UTIL_ERR_ARG;
    if (set->count == 0) return UTIL_ERR_RANGE;
    return util_main::BitsScan(set, set->lowest, n);
}

KelErr UtilBitsNext(UtilBits* set, std::uint32_t* n) {
    if (set == nullptr || set->bits == nullptr || n == nullptr) return UTIL_ERR_ARG;
    if (set->count == 0) return UTIL_ERR_RANGE;
    // A new set has cursor 0, so Next without a preceding First starts at lowest.
    return util_main::BitsScan(set, set->cursor < set->lowest ? set->lowest : set->cursor, n);
}

// ---------------------------------------------------------------- sorted lists
KelErr UtilSortListCreate(std::uint16_t capacity, UtilSortCmpFn compare, void* user, UtilSortList** out) {
    if (out == nullptr) return UTIL_ERR_ARG;
    *out = nullptr;
    if (capacity == 0x7FFF) return UTIL_ERR_CAPACITY;
    if (compare == nullptr) return UTIL_ERR_ARG;
    // The record and its array share one pool block.
    const std::size_t bytes = sizeof(UtilSortList) + static_cast<std::size_t>(capacity) * sizeof(std::uint16_t);
    void* block = nullptr;
    const KelErr e = KEL_MEM_CALLOC(MEM_POOL_HU, bytes, &block);
    if (e != 0) return e;
    // The record holds a mutex, which needs its constructor run; zeroed memory from the pool is
    // not enough.
    auto* list = new (block) UtilSortList();
    list->count = 0;
    list->capacity = capacity;
    list->compare = compare;
    list->user = user;
    list->items = reinterpret_cast<std::uint16_t*>(static_cast<std::uint8_t*>(block) + sizeof(UtilSortList));
    *out = list;
    return 0;
}

KelErr UtilSortListFree(UtilSortList* list) {
    if (list == nullptr) return UTIL_ERR_ARG;
    // The destructor is called by hand because the object was built by placement new. Freeing the
    // block then releases the items too, so no other thread may still be using the list.
    list->~UtilSortList();
    return KEL_MEM_FREE(MEM_POOL_HU, list);
}

namespace util_main {
// Binary search; 0 and the element's index, or 5028 and the insertion index.
KelErr SortListSearch(UtilSortList* list, const void* key, int* index) {
    int lo = 0;
    int hi = static_cast<int>(list->count) - 1;
    // Elements before lo are known to be less than the key and those after hi greater, so lo ends
    // as the insertion index. With elements 10, 20, 30 and key 25, mid 1 sets lo to 2, mid 2 sets
    // hi to 1, and the index is 2.
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        const KelErr c = list->compare(list->user, key, list->items[mid]);
        if (c == 0) {
            *index = mid;
            return 0;
        }
        if (c == UTIL_GREATER) {
            hi = mid - 1;
        } else if (c == UTIL_LESS) {
            lo = mid + 1;
        } else {
            LogErrEx(UTIL_ERR_ARG, 4, nullptr, "UtilSortListSearch", __FILE__, __LINE__);
            *index = lo;
            return UTIL_NOT_FOUND;
        }
    }
    *index = lo;
    return UTIL_NOT_FOUND;
}
}  // namespace util_main

KelErr UtilSortListFind(UtilSortList* list, const void* key, std::int32_t* value) {
    if (value != nullptr) *value = -1;
    if (list == nullptr) return UTIL_ERR_ARG;
    // The compare function runs under this lock, which is not recursive, so it must not call back
    // into the same list.
    std::lock_guard<std::mutex> guard(list->lock);
    int index = 0;
    const KelErr e = util_main::SortListSearch(list, key, &index);
    if (e != 0) return e;
    if (value != nullptr) *value = list->items[index];
    return 0;
}

// On success out stays -1; it receives a value just when an equal element exists, which is then
// kept in place of the new one. The value must sort where the key does, since later searches
// compare against the value.
KelErr UtilSortListInsert(UtilSortList* list, const void* key, std::uint16_t value, std::int32_t* out) {
    if (out != nullptr) *out = -1;
    if (list == nullptr) return UTIL_ERR_ARG;
    std::lock_guard<std::mutex> guard(list->lock);
    int index = 0;
    if (util_main::SortListSearch(list, key, &index) == 0) {
        if (out != nullptr) *out = list->items[index];
        return UTIL_PRESENT;
    }
    if (list->count >= list->capacity) return UTIL_ERR_RANGE;
    // Opens a gap at index: with 3 items and index 1, two values move up one place. The capacity
    // test above keeps this inside the block.
    std::memmove(&list->items[index + 1], &list->items[index], (list->count - index) * sizeof(std::uint16_t));
    list->items[index] = value;
    ++list->count;
    return 0;
}

KelErr UtilSortListRemove(UtilSortList* list, const void* key, std::int32_t* value) {
    if (value != nullptr) *value = -1;
    if (list == nullptr) return UTIL_ERR_ARG;
    std::lock_guard<std::mutex> guard(list->lock);
    int index = 0;
    const KelErr e = util_main::SortListSearch(list, key, &index);
    if (e != 0) return e;
    if (value != nullptr) *value = list->items[index];
    // Closes the gap: with 3 items and index 1, one value moves down. Removing the last item moves
    // nothing.
    std::memmove(&list->items[index], &list->items[index + 1], (list->count - index - 1) * sizeof(std::uint16_t));
    --list->count;
    return 0;
}

// ---------------------------------------------------------------- buffered stream
KelErr UtilBufOpen(UtilBuf* buf, void* user, UtilBufWriteFn write, const char* name, std::uint32_t writeSize,
                   std::uint32_t readSize) {
    if (buf == nullptr) return UTIL_ERR_ARG;
    // Old contents are overwritten, not released, so a stream that is still open must be closed
    // before it is opened again.
    std::memset(buf, 0, sizeof(*buf));
    buf->user = user;
    buf->write = write;
    if (name != nullptr) {
        // At most 63 characters are copied, and the zeroed last byte ends a longer name.
        std::strncpy(buf->name, name, sizeof(buf->name) - 1);
    }
    if (writeSize > 0) {
        buf->wbuf = static_cast<std::uint8_t*>(std::calloc(writeSize, 1));
        if (buf->wbuf == nullptr) {
            UtilBufClose(buf);
            return UTIL_BUF_ERR_NOMEM;
        }
        buf->wsize = writeSize;
    }
    if (readSize > 0) {
        buf->rbuf = static_cast<std::uint8_t*>(std::calloc(readSize, 1));
        // Close also frees the write buffer allocated above and clears the record; nothing is
        // written, as wfill is still 0.
        if (buf->rbuf == nullptr) {
            UtilBufClose(buf);
            return UTIL_BUF_ERR_NOMEM;
        }
        buf->rsize = readSize;
    }
    return 0;
}

namespace util_main {
// Writes count bytes through the function; the bytes taken (0 or less on failure).
std::int64_t BufWriteThrough(UtilBuf* buf, const std::uint8_t* bytes, std::uint32_t count, KelErr* err) {
    std::uint32_t written = 0;
    *err = buf->write(buf->user, bytes, count, &written);
    // An error with some bytes written still returns their number, and the caller gets the code
    // through err.
    if (*err != 0 && written == 0) return 0;
    return written;
}
}  // namespace util_main

KelErr UtilBufFlush(UtilBuf* buf) {
    if (buf == nullptr || buf->write == nullptr) return UTIL_BUF_ERR_WRITE;
    if (buf->wfill == 0) return 0;
    std::uint32_t written = 0;
    const KelErr e = buf->write(buf->user, buf->wbuf, buf->wfill, &written);
    buf->wfill = 0;
    return e;
}

// Small writes collect in wbuf and larger ones bypass it. With wsize 100, a write of 250 of which
// the function takes 200 leaves 50, which the next round puts in the buffer.
KelErr UtilBufWrite(UtilBuf* buf, const void* bytes, std::uint32_t count) {
    if (buf == nullptr) return UTIL_ERR_ARG;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    KelErr result = 0;
    while (count > 0) {
        if (buf->write == nullptr) return UTIL_BUF_ERR_WRITE;
        std::int64_t taken = 0;
        KelErr stepErr = 0;
        if (buf->wbuf == nullptr) {
            taken = util_main::BufWriteThrough(buf, p, count, &stepErr);
        } else if (count > buf->wsize) {
            // More than the whole buffer holds: flush, then write straight through.
            stepErr = UtilBufFlush(buf);
            // The buffered bytes are older and must go out first, or the output would change
            // order. If the flush fails, taken stays 0 and the write ends below.
            if (stepErr == 0) taken = util_main::BufWriteThrough(buf, p, count, &stepErr);
        } else {
            // With wsize 100 and wfill 60, 50 more bytes do not fit in the remaining 40, so the
            // buffer is flushed and they start at offset 0.
            if (count > buf->wsize - buf->wfill) {
                stepErr = UtilBufFlush(buf);
                if (stepErr != 0) return UTIL_BUF_ERR_WRITE;
            }
            std::memcpy(buf->wbuf + buf->wfill, p, count);
            buf->wfill += count;
            taken = count;
        }
        // A function that reports success but takes nothing would otherwise keep this loop running
        // forever.
        if (taken <= 0) return UTIL_BUF_ERR_WRITE;
        p += taken;
        count -= static_cast<std::uint32_t>(taken);
        if (stepErr != 0) result = stepErr;
        if (result != 0) return result;
    }
    return result;
}

// Both buffers are freed even if the last flush fails, and its error is still returned. The record
// ends zeroed, so a second Close frees null pointers and returns 0.
KelErr UtilBufClose(UtilBuf* buf) {
    if (buf == nullptr) return UTIL_ERR_ARG;
    KelErr e = 0;
    if (buf->write != nullptr && buf->wfill > 0) e = UtilBufFlush(buf);
    std::free(buf->wbuf);
    std::free(buf->rbuf);
    std::memset(buf, 0, sizeof(*buf));
    return e;
}

// ---------------------------------------------------------------- manager
KelErr UtilStatusInit() {
    util_main::g_traceInfo = KelInitArgFlagGet("--kel-util-trace-info");
    return 0;
}

KelErr UtilStatusExit() { return 0; }
