// The checks almost every engine operation starts with (instance opened,
// printer claimed, device enabled) and the lookups in the instance table.
// The band callback is the request output's (engine_request_output.h).
#pragma once

#include <cstdint>

#include "kel/lay/lay.h"
#include "quarn/qn_string.h"

// 0, or 101 "printer not opened!" for a handle of 20 or more, a free record
// or an engine that is not started (a free record below 20 gets state 1).
std::int32_t PrintcoreCheckOpened(const std::uint32_t* insthdl, const char* function, CQnString& errorText);
// Opened, then 103 ("printer not claimed!" unless quiet) without a printer.
std::int32_t PrintcoreCheckClaimed(const std::uint32_t* insthdl, const char* function, CQnString& errorText,
                                   bool quiet);
// Opened, claimed, then 105 "printer not enabled!".
std::int32_t PrintcoreCheckEnabled(const std::uint32_t* insthdl, const char* function, CQnString& errorText);

// The first instance whose printer handle is the given one (not 0); 109 and
// index untouched when none holds it.
std::int32_t PrintcoreFindInstanceByPrinter(std::uint32_t& index, std::int32_t printerHandle);
// The first free record among 1..19 (index 0 or 20); 20 when all are taken.
std::uint32_t PrintcoreFindFreeInstance();
