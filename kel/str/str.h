// STR (base 4900): UTF-8 strings and the Kel formatter.
//
// All Kel text is UTF-8 in zero-terminated byte strings. A step never passes
// a zero byte: a sequence cut by the terminator is one invalid character and
// a walk ends at the terminator. Copies keep the bytes of every character;
// 16-bit texts (char16_t) use surrogate pairs for characters above U+FFFF.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "kel/base/kel_types.h"
#include "kel/base/str_utf8.h"

constexpr KelErr STR_ERR_NOFIT = 4901;     // does not fit (also: output cut)
constexpr KelErr STR_GREATER = 4904;       // compare: the first text is greater
constexpr KelErr STR_LESS = 4905;          // compare: the first text is less
constexpr KelErr STR_ERR_NULL = 4906;      // null argument
constexpr KelErr STR_ERR_SIZE = 4919;      // bad size
constexpr KelErr STR_ERR_NOTFOUND = 4950;  // not found or bad start
constexpr KelErr STR_ERR_CONV = 4951;      // conversion letter not in the formatter's table
constexpr KelErr STR_ERR_UTF8 = 4954;      // invalid UTF-8
constexpr KelErr STR_FOLD_NONE = 6753;     // StrChrFold: the character has no pair

constexpr std::uint32_t STR_FLAG_FOLD = 0x100;      // compare / search folded
constexpr std::uint32_t STR_FLAG_BACKWARD = 0x400;  // search towards the beginning
constexpr std::uint32_t STR_CHR_INVALID = 0xFFFFFFFFu;
constexpr int STR_CHR_MAX_BYTES = 6;        // longest sequence StrChrPutUtf8 writes

// --- characters ---
// StrChrLenUtf8, the length of a sequence from its lead byte, is kel/base's
// (kel/base/str_utf8.h, included above).
// Code point at p; an invalid or cut sequence is reported (4954) and gives 0xFFFFFFFF.
std::uint32_t StrChrGetUtf8(const char* p);
// The next character: p + lead length, but never past a zero byte.
const char* StrChrNextUtf8(const char* p);
inline char* StrChrNextUtf8(char* p) { return const_cast<char*>(StrChrNextUtf8(static_cast<const char*>(p))); }
// The character ending at p (looks back at most 3 bytes, never before start when given); else p.
const char* StrChrPrevUtf8(const char* p, const char* start = nullptr);
// Writes 1..6 bytes (not terminated) and returns the count; null out only counts.
int StrChrPutUtf8(char* out, std::uint32_t cp);
int StrChrSizeUtf8(std::uint32_t cp);
// 0 or 4954 for the character at p (surrogates, > U+10FFFF, U+FDD0-FDEF, xxFFFE/xxFFFF are invalid).
KelErr StrChrCheckUtf8(const char* p);
// 4906 for null, 4954 at the first invalid character, else 0.
KelErr StrCheckUtf8(const char* text);
// Unicode value of a byte of the maker's code page 0 (kind 0, page 0).
KelErr StrChrKovToUni(char16_t* out, std::uint8_t byte);
// Case fold by the library's table: 0, or 6753 when the character has no pair (left unchanged).
KelErr StrChrFold(std::uint32_t* cp);
// Folds when flags has 0x100.
std::uint32_t StrChrFoldIf(std::uint32_t cp, std::uint32_t flags);
// The character as a terminated text (out holds at least 7 bytes).
KelErr StrChrToUtf8(char* out, std::uint32_t cp);

// --- conversions ---
// Code page 0 to UTF-8 up to the first byte without a character (its error is
// returned); out (outSize bytes) is always terminated; 4901 when cut; null out only checks.
KelErr StrKovToUtf8N(const std::uint8_t* text, char* out, std::size_t outSize);
// UTF-8 to 16-bit units (surrogate pairs above U+FFFF); terminated; null out only walks.
// The *All form writes without a limit (out must hold StrUtf8ToWcs's count + 1 units).
KelErr StrUtf8ToWcsAll(char16_t* out, const char* text);
// *max is the room of out in units: at most *max - 1 units and the terminator
// (0 or less writes nothing); a pair is never split; the units written are
// stored back; 4901 when the text was cut.
KelErr StrUtf8ToWcs(char16_t* out, const char* text, std::int32_t* max);
// 16-bit units to UTF-8 (pairs joined to one character, a lone surrogate as its 3 bytes); terminated.
KelErr StrWcsToUtf8(const char16_t* text, char* out);
// At most *max units; count of units read stored back.
KelErr StrWcsToUtf8Ex(const char16_t* text, char* out, std::int32_t* max);
// Bounded: out holds outSize bytes; 4901 when cut (terminated).
KelErr StrWcsToUtf8N(const char16_t* text, char* out, std::size_t outSize);

// --- comparison and search (0 equal, 4904 a greater, 4905 a less) ---
KelErr StrCmp(const char* a, const char* b, std::uint32_t flags);
KelErr StrNCmp(const char* a, const char* b, std::uint32_t n, std::uint32_t flags);
KelErr StrCmpRaw(const char* a, const char* b);  // 0 or 0xFFFF
// First character at or after the start index (before with 0x400) that is in set: 0 and its index, or 4950 and -1.
KelErr StrFindAny(const char* text, const char* set, std::int32_t start, std::uint32_t flags, std::int32_t* index);

// --- copying and sizes ---
// Bounded copies: dst holds dstSize bytes; cut at a whole character, terminated, 4901 when cut.
KelErr StrCpyN(char* dst, std::size_t dstSize, const char* src);
KelErr StrCatN(char* dst, std::size_t dstSize, const char* src);
// Thin wrappers for array destinations (the size is the array's).
template <std::size_t N>
inline KelErr StrCpy(char (&dst)[N], const char* src) { return StrCpyN(dst, N, src); }
template <std::size_t N>
inline KelErr StrCat(char (&dst)[N], const char* src) { return StrCatN(dst, N, src); }
// At most n characters, byte for byte; stops after copying the terminator; a copy cut at n is not terminated.
KelErr StrNCpy(char* dst, const char* src, std::uint16_t n);
// Whole characters while they fit into size - 1 bytes; terminated.
KelErr StrNCpyBytes(char* dst, const char* src, std::int32_t size);
KelErr StrSize(const char* text, std::uint16_t* count);    // characters
KelErr StrMemSize(const char* text, std::uint16_t* size);  // bytes including the terminator
std::uint32_t StrByteLen(const char* text);                // byte length + 1, 0 for null

// --- formatter ---
// Bounded formatter: writes at most dstSize bytes including the terminator;
// 4901 when cut, 4951 for an unknown conversion, else the conversion's error.
// Arguments: %d %x %X %c %f and the time and weight conversions take 32-bit
// integers, %s and %U %V texts, %F a pointer to an unsigned 64-bit value.
KelErr StrPrintfN(char* dst, std::size_t dstSize, const char* format, ...);
KelErr StrVPrintfN(char* dst, std::size_t dstSize, const char* format, va_list args);
template <std::size_t N, class... A>
inline KelErr StrPrintf(char (&dst)[N], const char* format, A... args) {
    return StrPrintfN(dst, N, format, args...);
}

// --- errors ---
struct StrErrRec {
    KelErr code;
    const char* start;    // start of the string
    const char* current;  // current position
    const char* file;
    int line;
    const char* function;
};
// Writes the error to the trace (STR, level 4); returns 0. Kinds: 1 decoder, 2 StrCat/StrSize.
KelErr StrCallback(long kind, const StrErrRec* rec);

// --- manager (STR never registers itself) ---
KelErr StrStatusInit();
KelErr StrStatusExit();
