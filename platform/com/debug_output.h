// The debugger output: OutputDebugString writes to stderr when the
// environment variable KOV_DEBUG_OUTPUT is "1"; a test can install a hook that
// receives every line (as UTF-8) instead.
#pragma once

#include <functional>
#include <string_view>

#include "platform/com/com_types.h"

namespace kov::com {

void OutputDebugString(const OLECHAR* text);
void OutputDebugStringA(const char* text);  // UTF-8
void OutputDebugStringUtf8(std::string_view text);

// Installs a hook (empty: none); returns the previous one.
using DebugOutputHook = std::function<void(std::string_view)>;
DebugOutputHook SetDebugOutputHook(DebugOutputHook hook);

}  // namespace kov::com
