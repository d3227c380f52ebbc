// Character-level helpers of the string classes: UTF-8 stepping, decoding and
// encoding, 16-bit and 32-bit conversions, the 8-bit code page and a simple
// case fold. They stand in for the Kel string layer inside quarn.
#pragma once

#include <cstdint>
#include <string>

namespace qnutf8 {

// Bytes of the sequence that the lead byte announces (1 for a stray continuation byte).
int SequenceLength(unsigned char lead);
// The next character of a NUL-terminated text; never steps over the NUL.
const char* Next(const char* p);
// Decodes the character at p; writes its code point, returns the bytes used (0 at the NUL).
int Decode(const char* p, std::uint32_t* codePoint);
// Encodes a code point (up to 0x7FFFFFFF, in up to 6 bytes) into out; returns the bytes written.
int Encode(std::uint32_t codePoint, char* out);
void AppendEncoded(std::string& out, std::uint32_t codePoint);
// Number of characters of a NUL-terminated text.
std::uint32_t CountChars(const char* text);
// The 16-bit value of a byte of the 8-bit code page (page 0); 0 when the byte has no character.
std::uint16_t CodePageToUnicode(unsigned char byte);
// 8-bit code page text to UTF-8; false when a byte has no character.
bool CodePageToUtf8(const unsigned char* text, std::string& out);
// 16-bit units (surrogate pairs combined) to UTF-8.
void Utf16ToUtf8(const char16_t* units, std::string& out);
// UTF-8 to 16-bit units (characters above U+FFFF as surrogate pairs).
std::u16string Utf8ToUtf16(const char* text);
// Lower-case partner of a code point for case-insensitive comparison.
std::uint32_t FoldCase(std::uint32_t codePoint);

}  // namespace qnutf8
