// UTF-8 <-> UTF-16 conversion: the one text piece that the registry file and
// the component model's 16-bit texts share. This folder is a platform
// stand-in: it includes no system code.
#pragma once

#include <string>
#include <string_view>

namespace kov {

// UTF-8 <-> UTF-16. Invalid input (a bad UTF-8 sequence, a lone surrogate)
// becomes U+FFFD; nothing is dropped silently.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace kov
