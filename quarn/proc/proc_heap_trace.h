// Trace lines of the shared heap, handle table, segments, npers store and
// context stacks. Each area writes with its own file id.
#pragma once

#include <cstdarg>
#include <cstdint>

constexpr std::uint32_t PROC_TRC_FILE_SHM = 710;    // process list and segment unmapping
constexpr std::uint32_t PROC_TRC_FILE_HDL = 711;    // handle table and heap assertions
constexpr std::uint32_t PROC_TRC_FILE_SEG = 713;    // segment creation
constexpr std::uint32_t PROC_TRC_FILE_HEAP = 715;   // heap
constexpr std::uint32_t PROC_TRC_FILE_STACK = 716;  // context stacks
constexpr std::uint32_t PROC_TRC_FILE_NPERS = 717;  // non-persistent store

// Formats one line and hands it to the proc module's trace hook (nothing is
// written while no hook is connected).
void ProcStoreTrace(std::uint32_t fileId, int line, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#define PROC_STORE_TRACE(fileId, level, ...) ProcStoreTrace((fileId), __LINE__, (level), __VA_ARGS__)
