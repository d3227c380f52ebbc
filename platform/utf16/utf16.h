// UTF-8 <-> UTF-16 conversion: the one text piece that the registry file and
// the component model's 16-bit texts share. This folder is a platform
// stand-in: it includes no system code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kov {

// UTF-8 <-> UTF-16. Invalid input (a bad UTF-8 sequence, a lone surrogate)
// becomes U+FFFD; nothing is dropped silently.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// The length of the longest prefix of text of at most room units that does
// not end inside a character: a UTF-8 prefix is shortened while the unit
// after it is a continuation byte, a UTF-16 prefix by one unit when it would
// part a surrogate pair. A bounded copy cuts a text there.
std::size_t Utf8WholePrefix(std::string_view text, std::size_t room);
std::size_t Utf16WholePrefix(std::u16string_view text, std::size_t room);

}  // namespace kov
