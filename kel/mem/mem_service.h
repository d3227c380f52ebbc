// MEM additions of the service build (library kel_mem_service): reallocation
// and block sizes of pool blocks, in both pool modes, and the guard check of
// a block's size query.
//
// Heap mode (pools kept outside Kel management): MEM_HEAP_PREFIX bytes in
// front of the caller's pointer, their last four the block's rounded size.
// Managed mode: the block size S runs from the header behind the link word to
// the next block's link word; the caller may use S - 60 bytes (56 of header,
// 4 of tail: task id and the guard 0xB7D9 right before the next link word).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/mem/mem.h"

// Usable bytes of a managed block of size S.
constexpr std::uint32_t MEM_BLOCK_OVERHEAD = 60;

// Reallocates a block of the pool to newSize bytes: a new block (MemAllocDbg
// with the caller's file and line), the smaller of newSize and the old usable
// size copied, the old block freed (a failure there is logged with the
// caller's file and line, the result stays 0). 2354 bad pool, 2353 pointer
// outside the pool, 2352 odd pointer or no live block; *out stays unset on
// every failure. Heap mode: MemRealloc.
KelErr MemReallocDbg(std::uint16_t pool, std::size_t newSize, void* ptr, void** out, const char* file, int line);

// Size of the managed block whose header (the byte behind its link word) is
// given: the distance to the next block's link word; 0 when the block is free,
// or lies, or points, outside the pool.
std::uint32_t MemBlockSizeGet(std::uint16_t pool, const void* header);

// Heap mode: the block to newSize bytes (rounded up to 4, at least 4),
// contents kept up to the smaller size. 2352 for size 0 or a null pointer,
// 2351 when the heap refuses; *out is null on failure.
KelErr MemRealloc(std::size_t newSize, void* ptr, void** out);

// Heap mode: the block's rounded size. 2352 for a null or misaligned pointer
// and, while heap statistics are kept, one outside the blocks seen.
KelErr MemHeapSizeGet(const void* ptr, std::uint32_t* size);

// Usable size of a pool block; managed blocks also have their guard checked:
// 2358 (reported to the error log and the pool's error function) when it was
// overwritten, the size already written. 2354 bad pool, 2352 odd pointer or
// no block, 2353 outside the pool. Heap mode: MemHeapSizeGet.
KelErr MemSizeGet(std::uint16_t pool, const void* ptr, std::uint32_t* size);
