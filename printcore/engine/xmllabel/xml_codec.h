// The two codecs of embedded label images: base64 (the standard alphabet with
// "=" padding) and the MD5 message digest (RFC 1321) that checks the decoded
// bytes. Both work on bytes and 32-bit words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---------------------------------------------------------------------------
// Base64
// ---------------------------------------------------------------------------
// Decodes one group of four characters into up to three bytes, most
// significant first; returns the byte count. Trailing "=" lower the count
// (one per "="); any other character outside the alphabet, or a "=" before a
// letter, makes the group yield 0 bytes. Four "=" yield 0 bytes.
std::int32_t Base64DecodeQuad(const char quad[4], std::uint8_t out[3]);

// Decodes a NUL-terminated text into the buffer: characters that are neither
// "=" nor in the alphabet (white space, line ends) are skipped, groups are
// decoded until one yields fewer than three bytes. Returns the bytes written,
// or -1 when a group would write beyond room (the bytes written before it
// stay in the buffer but are not counted).
std::int32_t Base64Decode(const char* text, std::uint8_t* buffer, std::int32_t room);

// ---------------------------------------------------------------------------
// MD5
// ---------------------------------------------------------------------------
struct Md5Context {
    std::uint32_t state[4];
    std::uint64_t bitCount;     // message length in bits so far
    std::uint8_t block[64];     // the bytes of the block not yet transformed
};

void Md5Init(Md5Context& context);
// One 64-byte block into the state.
void Md5Transform(std::uint32_t state[4], const std::uint8_t block[64]);
void Md5Update(Md5Context& context, const std::uint8_t* bytes, std::size_t count);
// Pads, appends the length and writes the 16 digest bytes.
void Md5Final(Md5Context& context, std::uint8_t digest[16]);
// The 16 digest bytes as 32 lower-case hexadecimal digits ("%02x" each).
std::string Md5DigestToHex(const std::uint8_t digest[16]);
// The digest of the bytes as 32 lower-case hexadecimal digits.
std::string Md5Digest(const std::uint8_t* bytes, std::size_t count);
