// Inside the SYS module: the kovhal version record's layout, the committed
// file write and the ".srammatch" file check (reached only with SRAM, so
// tests call it directly).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/base/kel_types.h"

// The record KovHalVersionGet fills: 92 bytes, the text field from byte 12 to the end.
constexpr std::size_t SYS_HAL_VERSION_RECORD_SIZE = 92;
constexpr std::size_t SYS_HAL_VERSION_TEXT_OFFSET = 12;
constexpr std::size_t SYS_HAL_VERSION_TEXT_SIZE = SYS_HAL_VERSION_RECORD_SIZE - SYS_HAL_VERSION_TEXT_OFFSET;

// w0 XOR w1 of a sound ".srammatch" file.
constexpr std::uint32_t SYS_SRAM_MATCH_CHECK = 0x4B4F5648u;

enum class SysCommitResult { Ok, OpenFailed, WriteFailed };
// Writes the bytes to a temporary file beside path, flushes it to the medium
// and renames it over path (creating the folder when missing).
SysCommitResult SysFileCommit(const char* path, const void* data, std::size_t size);

// Steps 3 and 4 of the SRAM match check against a stored identity:
// 0 match, 119 other identity, 103 cannot check (mode 2 also logs).
KelErr SysSramMatchFileCheck(std::uint32_t identity, int mode);
