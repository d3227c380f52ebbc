// A small first-fit heap inside a shared-memory area.
//
// Blocks are named by memory handles: byte offsets from the start of the
// area, the same in every process whatever address the area is mapped at.
// The area's layout is a shared format (little-endian u32 words):
//   +0  offset of the first block header, always 8
//   +4  free-list head (memory handle of the first free block, 0 = none)
//   +8  the block chain: a 4-byte header (offset of the next header, bit 0
//       set while the block is free; 0 ends the chain) followed by the
//       content; a free block's first content word links the next free block
//       (ascending addresses, 0 = last).
// Everything read from the area is checked against the area's size before it
// is used: a handle or link that points outside, backwards or into a broken
// chain stops the operation with PROC_HEAP_ERR_BROKEN and never touches
// memory outside the area.
#pragma once

#include <cstdint>
#include <cstring>

#include "kel/base/kel_types.h"

using ProcMemHdl = std::uint32_t;

struct ProcVHeap;
// Lock and unlock callbacks around a heap operation; a failing lock ends the
// operation with its code.
using ProcVHeapLockFn = KelErr (*)(ProcVHeap* heap);

// The per-process descriptor of one heap.
struct ProcVHeap {
    std::uint32_t size = 0;          // size of the area in bytes
    std::uint8_t* base = nullptr;    // the area in this process
    ProcMemHdl lockMemHdl = 0;       // lock record used by the callbacks, 0 = none
    ProcVHeapLockFn lock = nullptr;  // may be null
    ProcVHeapLockFn unlock = nullptr;
    void* context = nullptr;         // free for the callbacks' owner
};

// Heap statistics (fields in order of the record).
struct ProcVHeapStat {
    std::uint32_t size = 0;         // area size - 72
    std::uint32_t usedBlocks = 0;
    std::uint32_t usedSize = 0;     // headers and contents of used blocks, 4 per free header, plus 4
    std::uint32_t freeBlocks = 0;
    std::uint32_t freeSize = 0;     // sum of free contents
    std::uint32_t maxFreeBlock = 0;
    std::uint32_t maxUsedBlock = 0;
};

// Access mode: through this process's mapping (the only one supported).
constexpr int PROC_VHEAP_ACCESS_LOCAL = 2;
// Value given to ProcVHeapMemCreate to check an existing heap only.
constexpr std::uint32_t PROC_VHEAP_CHECK_ONLY = 4;
// Bytes of a segment's user area that the heap leaves outside its chain.
constexpr std::uint32_t PROC_VHEAP_RESERVE = 60;
// The memory handle of the first block of a fresh heap.
constexpr ProcMemHdl PROC_VHEAP_FIRST_HDL = 12;

constexpr KelErr PROC_HEAP_ERR_MODE = 705;     // access mode other than 2
constexpr KelErr PROC_HEAP_ERR_NIL_HDL = 710;  // memory handle 0
constexpr KelErr PROC_HEAP_ERR_NO_MEM = 715;   // no free block large enough
constexpr KelErr PROC_HEAP_ERR_NULL = 719;     // null argument
constexpr KelErr PROC_HEAP_ERR_BROKEN = 0xFFFF;  // bad handle, broken chain, double free, out of range

// ---- little-endian words of shared formats ------------------------------
inline std::uint32_t ProcHeapGetLe32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}
inline void ProcHeapPutLe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}
inline std::uint16_t ProcHeapGetLe16(const std::uint8_t* p) {
    return std::uint16_t(p[0] | (p[1] << 8));
}
inline void ProcHeapPutLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}

// ---- operations ----------------------------------------------------------
// Formats the area for a = size - 60 (see the layout above), then checks it;
// a = PROC_VHEAP_CHECK_ONLY only checks. 0, 0xFFFF when a does not fit the
// descriptor's size or the chain is broken.
KelErr ProcVHeapMemCreate(std::uint32_t a, std::uint32_t reserved, int mode, ProcVHeap* heap);
// Checks that every block was given back (traced when not); 0, or 0xFFFF for a
// broken chain.
KelErr ProcVHeapMemExit(int mode, ProcVHeap* heap);
// First fit with splitting; size rounded up to a multiple of 4 (at least 4).
KelErr ProcVHeapMemAlloc(std::uint32_t size, ProcMemHdl* out, int mode, ProcVHeap* heap);
KelErr ProcVHeapMemAllocZeroed(std::uint32_t size, ProcMemHdl* out, int mode, ProcVHeap* heap);
// 0xFFFF when the block is already free or the handle is not a block of the heap.
KelErr ProcVHeapMemFree(ProcMemHdl memHdl, int mode, ProcVHeap* heap);
// Copy bytes out of / into a used block; 0xFFFF when the range leaves the block.
KelErr ProcVHeapMemRead(ProcMemHdl memHdl, std::uint32_t offset, void* destination, std::uint32_t length,
                        std::uint32_t* count, int mode, ProcVHeap* heap);
KelErr ProcVHeapMemWrite(ProcMemHdl memHdl, std::uint32_t offset, const void* source, std::uint32_t length,
                         std::uint32_t* count, int mode, ProcVHeap* heap);
// The u32 at an offset of the area (never locked); 0xFFFF unless the whole word lies inside.
KelErr ProcVHeapMemReadWord(int mode, std::uint32_t offset, std::uint32_t* out, ProcVHeap* heap);
KelErr ProcVHeapMemWriteWord(int mode, std::uint32_t offset, std::uint32_t value, ProcVHeap* heap);
// The link form: also reports a trace line when the value written is 0.
KelErr ProcVHeapMemWriteLink(int mode, std::uint32_t offset, std::uint32_t value, ProcVHeap* heap);
// base + memHdl; 719 null argument, 710 handle 0, 0xFFFF handle outside the area.
KelErr ProcVHeapMemGetAddrOfMemHdl(ProcMemHdl memHdl, std::uint8_t** out, int mode, ProcVHeap* heap);
// Content size of a used block (0xFFFF when the handle is no used block).
KelErr ProcVHeapMemBlockSize(ProcMemHdl memHdl, std::uint32_t* out, ProcVHeap* heap);
// Walks the chain; 0xFFFF for a broken chain.
KelErr ProcVHeapMemStat(ProcVHeapStat* out, ProcVHeap* heap);

// One little-endian u32 at an offset of a used block: 0, or the code of the
// read or write (the out value is left alone on an error).
inline KelErr ProcVHeapMemReadLe32(ProcMemHdl memHdl, std::uint32_t offset, std::uint32_t* out, int mode,
                                   ProcVHeap* heap) {
    std::uint8_t w[4];
    const KelErr err = ProcVHeapMemRead(memHdl, offset, w, 4, nullptr, mode, heap);
    if (err == 0) *out = ProcHeapGetLe32(w);
    return err;
}
inline KelErr ProcVHeapMemWriteLe32(ProcMemHdl memHdl, std::uint32_t offset, std::uint32_t value, int mode,
                                    ProcVHeap* heap) {
    std::uint8_t w[4];
    ProcHeapPutLe32(w, value);
    return ProcVHeapMemWrite(memHdl, offset, w, 4, nullptr, mode, heap);
}
