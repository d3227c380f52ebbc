// UTIL (base 5000): memory helpers, bit sets, the maker's code pages, sorted
// lists, buffered streams, number texts, byte order and CRC-16.
// The 64-bit arithmetic (ari.h) lives in this folder too; the clock is kel/uhr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "kel/base/kel_types.h"
#include "kel/base/util_crc.h"
#include "kel/codepages/codepages.h"
#include "kel/uhr/uhr.h"
#include "kel/util/ari.h"

constexpr KelErr UTIL_ERR_RANGE = 5001;     // out of range or list full / overflow
constexpr KelErr UTIL_ERR_CAPACITY = 5004;  // bad capacity
constexpr KelErr UTIL_NOT_FOUND = 5028;
constexpr KelErr UTIL_PRESENT = 5029;
constexpr KelErr UTIL_NOTHING = 5050;       // nothing to do, or no further bit
constexpr KelErr UTIL_LESS = 5051;          // compare: a is less / element less
constexpr KelErr UTIL_GREATER = 5052;       // compare: a is greater / element greater
constexpr KelErr UTIL_BUF_ERR_NOMEM = 7552;
constexpr KelErr UTIL_BUF_ERR_WRITE = 7590;
// UTIL_ERR_ARG (5003) and UTIL_ERR_NOCHAR (5053) come with the code pages.

// --- memory ---
KelErr UtilMemClr(std::size_t length, void* p);                          // 5050 for 0
KelErr UtilMemSet(std::size_t length, std::uint8_t byte, void* p);       // 5050 for 0
KelErr UtilMemCpy(std::size_t length, const void* src, void* dst);       // 5050 for 0 or src == dst
KelErr UtilMemCmp(std::size_t length, const void* a, const void* b);     // 0, 5052 (a - b as int8 > 0), 5051
void UtilMemZero(std::size_t length, void* p);
void UtilMemMove(std::size_t length, const void* src, void* dst);
// Frees a block of the process heap (malloc); the pool is ignored.
void UtilMemRelease(std::uint16_t pool, void* p);

// --- bit sets (bit n is 0x80 >> (n % 8) of byte n / 8) ---
struct UtilBits {
    std::uint32_t count;    // set bits
    std::uint32_t size;     // size in bits
    std::uint32_t lowest;   // lowest set bit (size - 1 when new)
    std::uint32_t highest;  // highest set bit (0 when new)
    std::uint32_t cursor;   // iteration cursor
    std::uint8_t* bits;
};
KelErr UtilBitsCreate(UtilBits* set, std::uint32_t size);
KelErr UtilBitsFree(UtilBits* set);
KelErr UtilBitsSet(UtilBits* set, std::uint32_t n);
KelErr UtilBitsClear(UtilBits* set, std::uint32_t n);
KelErr UtilBitsFirst(UtilBits* set, std::uint32_t* n);
KelErr UtilBitsNext(UtilBits* set, std::uint32_t* n);
// 1 when bit n is set, 0 otherwise (also for a null set or n out of range).
int UtilBitsTest(const UtilBits* set, std::uint32_t n);

// --- the maker's code pages (UtilKovToUniEx, UtilDigitMap, UtilKovPageCount):
// kel/codepages/codepages.h, included above.

// --- sorted lists of 16-bit values ---
// Compares the searched key with an element: 0 equal, 5052 element greater,
// 5051 element less; another code means the key could not be fetched.
using UtilSortCmpFn = KelErr (*)(void* user, const void* key, std::uint16_t element);
struct UtilSortList {
    std::mutex lock;
    std::uint16_t count;
    std::uint16_t capacity;
    UtilSortCmpFn compare;
    void* user;
    std::uint16_t* items;  // capacity values, in the same pool block
};
KelErr UtilSortListCreate(std::uint16_t capacity, UtilSortCmpFn compare, void* user, UtilSortList** out);
KelErr UtilSortListFree(UtilSortList* list);
KelErr UtilSortListFind(UtilSortList* list, const void* key, std::int32_t* value);
KelErr UtilSortListInsert(UtilSortList* list, const void* key, std::uint16_t value, std::int32_t* out);
KelErr UtilSortListRemove(UtilSortList* list, const void* key, std::int32_t* value);

// --- buffered output stream ---
using UtilBufWriteFn = KelErr (*)(void* user, const void* bytes, std::uint32_t count, std::uint32_t* written);
struct UtilBuf {
    void* user;
    UtilBufWriteFn write;
    std::uint8_t* wbuf;
    std::uint32_t wfill;
    std::uint32_t wsize;
    char name[64];
    std::uint8_t* rbuf;
    std::uint32_t rfill;
    std::uint32_t rsize;
};
KelErr UtilBufOpen(UtilBuf* buf, void* user, UtilBufWriteFn write, const char* name, std::uint32_t writeSize,
                   std::uint32_t readSize);
KelErr UtilBufWrite(UtilBuf* buf, const void* bytes, std::uint32_t count);
KelErr UtilBufFlush(UtilBuf* buf);
KelErr UtilBufClose(UtilBuf* buf);

// --- number texts (no locale; leading blanks and tabs skipped) ---
// 5003 at a non-digit (value so far given out), 5001 on overflow (0 given out).
KelErr UtilStrToLong(const char* text, std::int32_t* out);
KelErr UtilStrToShort(const char* text, std::int16_t* out);
KelErr UtilStrToULong(const char* text, std::uint32_t* out);
KelErr UtilStrToUChar(const char* text, std::uint8_t* out);
// Decimal texts; the buffer must hold the result (12 bytes for 32 bits, 21 for 64).
KelErr UtilIntToStr(std::int32_t value, char* buf);
KelErr UtilShortToStr(std::int16_t value, char* buf);
KelErr UtilUIntToStr(std::uint32_t value, char* buf);
KelErr UtilU64ToStr(std::uint32_t low, std::uint32_t high, char* buf);

// --- byte order, CRC ---
std::uint32_t UtilSwap32(std::uint32_t value);
std::uint16_t UtilSwap16(std::uint16_t value);
// UtilCrc16 (CRC-16/KERMIT) is kel/base's: kel/base/util_crc.h, included above.

// --- manager (UTIL never registers itself) ---
KelErr UtilStatusInit();
KelErr UtilStatusExit();
