// TEXT (base 5900): growable text strings, text search with markup skipping,
// wildcard matching, the character-class pattern language and the compare tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/base/kel_types.h"
#include "kel/util/util.h"

constexpr KelErr TEXT_ERR_CMPTAB = 5903;       // compare table not present
constexpr KelErr TEXT_ERR_NOT_STARTED = 5904;
constexpr KelErr TEXT_ERR_NOMEM = 5954;
constexpr KelErr TEXT_ERR_NOTFOUND = 5962;     // not found, or empty text or pattern

// TextFind / TextFindMatch flags.
constexpr std::uint32_t TEXT_FIND_FOLD = 0x100;
constexpr std::uint32_t TEXT_FIND_BACKWARD = 0x400;
constexpr std::uint32_t TEXT_FIND_SKIP_BLANKS = 0x800;
constexpr std::uint32_t TEXT_FIND_SKIP_MARKUP = 0x1000;  // in the text, else in the pattern
constexpr std::uint32_t TEXT_FIND_SKIP_VARS = 0x2000;    // in the text, else in the pattern
constexpr std::uint32_t TEXT_FIND_WILD = 0x4000;

constexpr std::uint32_t TEXT_STR_MARK = 0x6D697370;  // "psim" in memory order
constexpr std::uint16_t TEXT_STR_INSERTED = 0x2;     // flag bit 1

struct TextStr {
    char* text;             // null while empty
    std::uint32_t size;     // bytes including the terminator
    std::uint32_t alloc;    // allocated bytes
    std::uint32_t count;    // characters
    std::uint32_t count2;   // second character count
    std::uint16_t flags;
    std::uint32_t mark;
};

void* TextMemAlloc(std::size_t size);
void TextMemFree(void* p);

KelErr TextStrInit(TextStr* s);
KelErr TextStrFree(TextStr* s);
char* TextStrPtrGet(const TextStr* s);
KelErr TextStrLenGet(const TextStr* s, std::uint32_t* count);
KelErr TextStrSizeGet(const TextStr* s, std::uint32_t* size);
KelErr TextStrInsert(TextStr* s, const char* text, std::uint32_t position);

// Finds pattern in text from the start character index; 0 or 5962.
KelErr TextFind(const char* text, const char* pattern, std::int32_t start, std::uint32_t flags, char* copy,
                std::size_t copySize, std::int32_t* outStart, std::int32_t* outEnd);
// One match attempt at a text position; 0 or 5962.
KelErr TextFindMatch(const char* text, const char* pattern, std::uint32_t flags);
// 1 when the whole text matches the wildcard pattern ("*", "?", "[set]", "[^set]", "\\").
int TextMatchWild(const char* text, const char* pattern);

// Markup helpers of the layout text language.
const char* LayVarSkip(const char* p);     // behind "&$" + 4 letters + 0..9 digits + ";", or null
const char* LayMarkupSkip(const char* p);  // behind a "^" command, or p
const char* LaySkipBlanks(const char* p);  // behind blanks and tabs

// Adds the pattern's code points to the set; returns 0.
KelErr TextBitsPattern(UtilBits* set, const char* pattern);
// Adds the values of bytes 32..255 (without 127) of one code page, leaving out U+E000..U+F8FF.
KelErr TextBitsAbtPage(UtilBits* set, int kind, int page);

// Big5 list and GB2312 membership of the library.
std::size_t TextBig5Count();
const char16_t* TextBig5List();
int TextGb2312Has(std::uint32_t cp);  // 1 for a member in U+4E00..U+CCCB

// Compare tables: kind 0 "ew" "ky" "o1" "gr" "o2" "ar" "vt" "he"; kind 1 the first six.
constexpr std::size_t TEXT_CMPTAB_SIZE = 512;
KelErr TextCmpTabSet2(int kind, const char* type, int variant);
// The selected table (256 16-bit weights) and its expansion texts.
const std::uint16_t* TextCmpTabGet();
const char* TextCmpExpansionGet(char16_t cp);  // "Ae" for U+00C4 ..., or null

KelErr TextStatusInit();
KelErr TextStatusExit();
