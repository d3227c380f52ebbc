// TEXT: growable text strings, search with markup skipping, wildcard
// matching, the compare tables and the manager's start and stop.
#include "kel/text/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kel/base/kel_base.h"
#include "kel/str/str.h"
#include "kel/text/text_tables.h"
#include "kel/trace/trace.h"

namespace text_main {

// These flags stay 0 until TextStatusInit reads them from the start arguments, so allocations made
// before that are not traced.
int g_traceLevel = 0;
int g_traceInfo = 0;
int g_cmpIcu = 0, g_cmpStrColl = 0, g_cmpStrCmp = 0, g_cmpWin = 0, g_regexIcu = 0, g_icuDisable = 0;
// Points into the static table list and is never freed. It is null until TextCmpTabSet2 succeeds
// for the first time.
const TextCmpTab* g_cmpTab = nullptr;

// Requires a text block as well as the mark. TextStrInsert therefore does its own check, since the
// first insert starts without a block.
bool Valid(const TextStr* s) { return s != nullptr && s->mark == TEXT_STR_MARK && s->text != nullptr; }

// Counts in the same steps that TextStrInsert and TextFind use to walk, so counts and positions
// stay in one unit.
std::uint32_t CharCount(const char* text) {
    std::uint32_t n = 0;
    for (const char* p = text; *p != '\0'; p = StrChrNextUtf8(p)) ++n;
    return n;
}

// Compares plain ranges so that the result does not depend on the locale, as isalpha would.
bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Folded code point at p (invalid sequences compare as 0xFFFFFFFF).
std::uint32_t CharAt(const char* p, std::uint32_t flags) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and would miss the multibyte
    // branch.
    const auto b = static_cast<unsigned char>(*p);
    std::uint32_t cp = b;
    if (b >= 0x80) {
        // Decode quietly: a bad sequence is compared as such, not reported.
        const int n = StrChrLenUtf8(p);
        // 0x80 to 0xBF are continuation bytes and 0xFE and 0xFF never occur in UTF-8, so none of
        // them can start a character.
        bool ok = !(b <= 0xBF || b >= 0xFE);
        // Keeps the payload bits of the lead byte. For C3 A4 with n = 2 the mask is 0x1F, which
        // leaves 3; the loop then forms (3 << 6) | 0x24 = 0xE4, the letter ä.
        cp = b & (0x7F >> n);
        for (int i = 1; ok && i < n; ++i) {
            const auto c = static_cast<unsigned char>(p[i]);
            // The terminator is below 0x80 too, so a sequence cut off by the end of the text stops
            // here and nothing behind the terminator is read.
            if (c < 0x80 || c > 0xBF) ok = false;
            else cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok) return STR_CHR_INVALID;
    }
    return StrChrFoldIf(cp, flags);
}

}  // namespace text_main

// ---------------------------------------------------------------- memory and TextStr
void* TextMemAlloc(std::size_t size) {
    if (text_main::g_traceLevel != 0) TraceOut(KEL_MGR_TEXT, 3, __FILE__, __LINE__, "\nTextMemAlloc(%lu): ", static_cast<unsigned long>(size));
    // malloc(0) may return null, so one byte is requested instead and null can only mean failure.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (text_main::g_traceLevel != 0) {
        if (p != nullptr) TraceOut(KEL_MGR_TEXT, 3, __FILE__, __LINE__, "\n  TextMemAlloc: ptr=%p ", p);
        else TraceOut(KEL_MGR_TEXT, 3, __FILE__, __LINE__, "\n  TextMemAlloc: FAILED ");
    }
    return p;
}

void TextMemFree(void* p) {
    // Accepting null lets TextStrFree and the first TextStrInsert pass a record that has no block
    // yet.
    if (p == nullptr) return;
    if (text_main::g_traceLevel != 0) TraceOut(KEL_MGR_TEXT, 3, __FILE__, __LINE__, "\nTextMemFree(%p): ", p);
    std::free(p);
}

// Must run before any other call on the record. It clears the text pointer without freeing it, so
// a record that already holds text has to go through TextStrFree first.
KelErr TextStrInit(TextStr* s) {
    if (s == nullptr) return STR_ERR_NULL;
    std::memset(s, 0, sizeof(*s));
    s->mark = TEXT_STR_MARK;
    return 0;
}

// Clears the whole record including the mark, so later calls are refused until TextStrInit runs
// again.
KelErr TextStrFree(TextStr* s) {
    if (s == nullptr) return STR_ERR_NULL;
    TextMemFree(s->text);
    std::memset(s, 0, sizeof(*s));
    return 0;
}

// The pointer is lent, not given away: the next insert or free releases the block behind it.
char* TextStrPtrGet(const TextStr* s) { return s != nullptr ? s->text : nullptr; }

// Counts characters, not bytes. An initialised record without text is reported as STR_ERR_NULL,
// with *count already set to 0.
KelErr TextStrLenGet(const TextStr* s, std::uint32_t* count) {
    if (count != nullptr) *count = 0;
    if (!text_main::Valid(s) || count == nullptr) return STR_ERR_NULL;
    *count = s->count;
    return 0;
}

// Gives the bytes of the block including the terminator, so "abc" has size 4.
KelErr TextStrSizeGet(const TextStr* s, std::uint32_t* size) {
    if (size != nullptr) *size = 0;
    if (!text_main::Valid(s) || size == nullptr) return STR_ERR_NULL;
    *size = s->size;
    return 0;
}

// Builds the result in a new block from three pieces: the old text before the position, the new
// text and the old rest. With "ac", "b" and position 1 the pieces are "a", "b" and "c", and
// newSize is 2 + 1 + 1 = 4.
KelErr TextStrInsert(TextStr* s, const char* text, std::uint32_t position) {
    if (s == nullptr || s->mark != TEXT_STR_MARK || text == nullptr) return STR_ERR_NULL;
    const std::size_t add = std::strlen(text);
    const std::size_t oldBytes = s->text != nullptr ? std::strlen(s->text) : 0;
    const std::size_t newSize = oldBytes + add + 1;
    // The size fields of the record have 32 bits, so a larger total is refused before anything is
    // allocated.
    if (newSize > 0xFFFFFFFFu) return TEXT_ERR_NOMEM;
    auto* block = static_cast<char*>(TextMemAlloc(newSize));
    // The old block is still in place here, so a failed allocation leaves the string unchanged.
    if (block == nullptr) return TEXT_ERR_NOMEM;
    std::size_t at = 0;
    if (s->text != nullptr) {
        const char* p = s->text;
        // position counts characters while the copies need bytes, hence the walk. It stops at the
        // terminator, so a position beyond the end appends.
        for (std::uint32_t i = 0; i < position && *p != '\0'; ++i) p = StrChrNextUtf8(p);
        at = static_cast<std::size_t>(p - s->text);
        std::memcpy(block, s->text, at);
    }
    std::memcpy(block + at, text, add);
    if (s->text != nullptr) std::memcpy(block + at + add, s->text + at, oldBytes - at);
    // The copies leave out the terminator, and on a first insert there is no old text that could
    // supply one.
    block[newSize - 1] = '\0';
    TextMemFree(s->text);
    const std::uint32_t chars = text_main::CharCount(text);
    s->text = block;
    s->size = static_cast<std::uint32_t>(newSize);
    s->alloc = static_cast<std::uint32_t>(newSize);
    s->count += chars;
    s->count2 += chars;
    s->flags |= TEXT_STR_INSERTED;
    return 0;
}

// ---------------------------------------------------------------- markup
const char* LaySkipBlanks(const char* p) {
    if (p == nullptr) return p;
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

// Accepts "&$", four ASCII letters, up to nine digits and ';', and returns the position behind it.
// Anything else gives null, unlike LayMarkupSkip, which returns its argument.
const char* LayVarSkip(const char* p) {
    if (p == nullptr || p[0] != '&' || p[1] != '$') return nullptr;
    const char* q = p + 2;
    for (int i = 0; i < 4; ++i, ++q)
        if (!text_main::IsAsciiLetter(*q)) return nullptr;
    // The digits are optional. A tenth digit is left standing and then fails the test for ';'.
    for (int i = 0; i < 9 && *q >= '0' && *q <= '9'; ++i) ++q;
    return *q == ';' ? q + 1 : nullptr;
}

// Returns the position behind a command, or p itself when there is none, so callers detect a
// command by comparing pointers. "^B+" ends at its sign, while "^F=a+b;" runs on to the ';'.
const char* LayMarkupSkip(const char* p) {
    if (p == nullptr || *p != '^') return p;
    bool assigned = false;
    for (const char* q = p + 1; *q != '\0'; ++q) {
        if (*q == ';') return q + 1;
        if (*q == '=') assigned = true;
        // Once '=' has been seen, signs are part of the value and no longer close the command.
        if (!assigned && (*q == '+' || *q == '-')) return q + 1;
    }
    return p;  // not closed: not a command
}

// ---------------------------------------------------------------- wildcard match
namespace text_main {

// Matches one byte against a bracket set at pat ('['); *end is set behind its ']'.
// Returns -1 when the bracket is not closed (the '[' is then an ordinary byte).
int MatchSet(const char* pat, unsigned char c, const char** end) {
    const char* q = pat + 1;
    bool negate = false;
    if (*q == '^') {
        negate = true;
        ++q;
    }
    bool hit = false;
    bool first = true;
    // A ']' directly behind '[' or '[^' is a member and not the end, so "[]a]" holds ']' and 'a'.
    // The loop goes on after a hit because the caller needs the end of the set.
    while (*q != '\0' && (*q != ']' || first)) {
        first = false;
        unsigned char lo = static_cast<unsigned char>(*q);
        if (lo == '\\' && q[1] != '\0') lo = static_cast<unsigned char>(*++q);
        // A '-' makes a range only when another member follows it. In "[ab-]" the ']' comes next,
        // so '-' is taken as itself.
        if (q[1] == '-' && q[2] != '\0' && q[2] != ']') {
            unsigned char hi = static_cast<unsigned char>(q[2]);
            q += 2;
            if (hi == '\\' && q[1] != '\0') hi = static_cast<unsigned char>(*++q);
            if (c >= lo && c <= hi) hit = true;
        } else if (c == lo) {
            hit = true;
        }
        ++q;
    }
    // The terminator came before any closing ']'. *end is not written in this case, so the caller
    // must set its own next position.
    if (*q != ']') return -1;
    *end = q + 1;
    return hit != negate ? 1 : 0;
}

}  // namespace text_main

// Matches the whole text byte by byte and returns 1 or 0. Only the last '*' is remembered: for
// "abcabd" and "*abd" the first try fails at 'c', the star then grows to positions 1, 2 and 3, and
// "abd" fits at 3.
int TextMatchWild(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr) return 0;
    const char* t = text;
    const char* p = pattern;
    const char* starP = nullptr;  // pattern behind the last '*'
    const char* starT = nullptr;  // text position that '*' is extended from
    while (*t != '\0') {
        if (*p == '*') {
            while (*p == '*') ++p;
            // A star at the end of the pattern takes all that is left, so the rest need not be
            // walked.
            if (*p == '\0') return 1;
            starP = p;
            starT = t;
            continue;
        }
        const auto c = static_cast<unsigned char>(*t);
        const char* next = nullptr;
        // ok also stays false when the pattern is used up but text remains; only an earlier star
        // can then save the match.
        bool ok = false;
        if (*p == '?') {
            ok = true;
            next = p + 1;
        } else if (*p == '[') {
            const int m = text_main::MatchSet(p, c, &next);
            if (m < 0) {
                // The bracket is not closed, so '[' is compared as an ordinary byte and only that
                // one pattern byte is used up.
                ok = c == '[';
                next = p + 1;
            } else {
                ok = m == 1;
            }
        } else if (*p == '\\' && p[1] != '\0') {
            ok = static_cast<unsigned char>(p[1]) == c;
            next = p + 2;
        } else if (*p != '\0') {
            ok = static_cast<unsigned char>(*p) == c;
            next = p + 1;
        }
        if (ok) {
            ++t;
            p = next;
        } else if (starP != nullptr) {
            // Let the last star take one more byte; earlier stars never need to move.
            p = starP;
            t = ++starT;
        } else {
            return 0;
        }
    }
    while (*p == '*') ++p;
    // The text is used up, so the pattern may have nothing left but stars.
    return *p == '\0' ? 1 : 0;
}

// ---------------------------------------------------------------- find
KelErr TextFindMatch(const char* text, const char* pattern, std::uint32_t flags) {
    if (text == nullptr || pattern == nullptr) return TEXT_ERR_NOTFOUND;
    // A wildcard pattern must cover the text from here to its end, whereas the comparison below
    // accepts a pattern that is only a prefix. The other flags have no effect in this mode.
    if ((flags & TEXT_FIND_WILD) != 0) return TextMatchWild(text, pattern) ? 0 : TEXT_ERR_NOTFOUND;
    const char* t = text;
    const char* p = pattern;
    // Blanks are dropped only at the start of both sides; further in they are compared like other
    // characters.
    if ((flags & TEXT_FIND_SKIP_BLANKS) != 0) {
        t = LaySkipBlanks(t);
        p = LaySkipBlanks(p);
    }
    for (;;) {
        // With the flag, markup is skipped in the text and compared literally in the pattern;
        // without it, the other way round. Each skip restarts the loop, so commands and
        // placeholders may follow each other in any order.
        if ((flags & TEXT_FIND_SKIP_MARKUP) != 0) {
            const char* q = LayMarkupSkip(t);
            if (q != t) {
                t = q;
                continue;
            }
        } else {
            const char* q = LayMarkupSkip(p);
            if (q != p) {
                p = q;
                continue;
            }
        }
        if ((flags & TEXT_FIND_SKIP_VARS) != 0) {
            const char* q = LayVarSkip(t);
            if (q != nullptr) {
                t = q;
                continue;
            }
        } else {
            const char* q = LayVarSkip(p);
            if (q != nullptr) {
                p = q;
                continue;
            }
        }
        // The end of the pattern is tested before the end of the text, so a match that reaches the
        // last character of the text still counts.
        if (*p == '\0') return 0;
        if (*t == '\0') return TEXT_ERR_NOTFOUND;
        if (text_main::CharAt(t, flags) != text_main::CharAt(p, flags)) return TEXT_ERR_NOTFOUND;
        t = StrChrNextUtf8(t);
        p = StrChrNextUtf8(p);
    }
}

KelErr TextFind(const char* text, const char* pattern, std::int32_t start, std::uint32_t flags, char* copy,
                std::size_t copySize, std::int32_t* outStart, std::int32_t* outEnd) {
    if (text == nullptr || pattern == nullptr || *text == '\0' || *pattern == '\0') return TEXT_ERR_NOTFOUND;
    const char* pos = text;
    std::int32_t index = 0;
    // A start beyond the end stops at the terminator, where a forward search finds nothing. A
    // negative start acts as 0.
    while (index < start && *pos != '\0') {
        pos = StrChrNextUtf8(pos);
        ++index;
    }
    bool found = false;
    if ((flags & TEXT_FIND_BACKWARD) == 0) {
        while (*pos != '\0') {
            if (TextFindMatch(pos, pattern, flags) == 0) {
                found = true;
                break;
            }
            pos = StrChrNextUtf8(pos);
            ++index;
        }
    } else {
        // Tries the start position itself first and then each one before it: "ab" in "abxab" from
        // index 4 fails at 4 and is found at 3.
        for (;;) {
            if (TextFindMatch(pos, pattern, flags) == 0) {
                found = true;
                break;
            }
            // Tested after the comparison, so the first character is tried as well before the
            // search gives up.
            if (pos == text) break;
            const char* prev = StrChrPrevUtf8(pos, text);
            pos = prev != pos ? prev : pos - 1;  // a stray byte counts as one character
            --index;
        }
    }
    if (!found) return TEXT_ERR_NOTFOUND;
    if (outStart != nullptr) *outStart = index;
    // Adds the characters of the pattern, not those matched, so skipped markup in the text does
    // not widen the range.
    if (outEnd != nullptr) *outEnd = index + static_cast<std::int32_t>(text_main::CharCount(pattern));
    const std::size_t len = std::strlen(pattern);
    // Copies the pattern as it was passed, not the text found. A buffer that is too small is left
    // alone and the result is still 0.
    if (copy != nullptr && copySize >= len + 1) std::memcpy(copy, pattern, len + 1);
    return 0;
}

// ---------------------------------------------------------------- compare tables
namespace text_main {
struct Expansion {
    char16_t cp;
    const char* text;
};
constexpr Expansion kExpansions[] = {{0x00C4, "Ae"}, {0x00D6, "Oe"}, {0x00DC, "Ue"}, {0x00E4, "ae"}, {0x00F6, "oe"},
                                     {0x00FC, "ue"}, {0x00C6, "Ae"}, {0x00E6, "ae"}, {0x00DF, "ss"}};
}  // namespace text_main

// Selects the first table whose kind and type both match. On failure the earlier selection stays
// in force.
KelErr TextCmpTabSet2(int kind, const char* type, int variant) {
    TraceOut(KEL_MGR_TEXT, 3, __FILE__, __LINE__, "\nTextCmpTabSet2(\"%s\",\"%s\",%d)", kind == 0 ? "0" : kind == 1 ? "1" : "?",
             type != nullptr ? type : "", variant);
    if (type == nullptr) return TEXT_ERR_CMPTAB;
    for (std::size_t i = 0; i < kTextCmpTabCount; ++i) {
        if (kTextCmpTabs[i].kind == kind && std::strcmp(kTextCmpTabs[i].type, type) == 0) {
            text_main::g_cmpTab = &kTextCmpTabs[i];
            return 0;
        }
    }
    return TEXT_ERR_CMPTAB;
}

const std::uint16_t* TextCmpTabGet() { return text_main::g_cmpTab != nullptr ? text_main::g_cmpTab->weights : nullptr; }

// Returns a static string that must not be freed, or null when the character has no expansion.
const char* TextCmpExpansionGet(char16_t cp) {
    for (const auto& e : text_main::kExpansions)
        if (e.cp == cp) return e.text;
    return nullptr;
}

std::size_t TextBig5Count() { return kTextBig5Count; }
const char16_t* TextBig5List() { return kTextBig5List; }

int TextGb2312Has(std::uint32_t cp) {
    // Besides limiting the table index, the lower check keeps the unsigned subtraction below from
    // wrapping round.
    if (cp < TEXT_GB2312_FIRST || cp > TEXT_GB2312_LAST) return 0;
    const std::uint32_t i = cp - TEXT_GB2312_FIRST;
    // Bits are stored with the highest first: offset 10 is in byte 1 under the mask 0x80 >> 2 =
    // 0x20.
    return (kTextGb2312Bits[i / 8] & (0x80 >> (i % 8))) != 0 ? 1 : 0;
}

// ---------------------------------------------------------------- manager
int TextInfoLevelGet() { return text_main::g_traceInfo; }

KelErr TextStatusInit() {
    // 0 means that the manager is already running, so a repeated start returns at once and does
    // not read the arguments again.
    if (KelMgrCheck(KEL_MGR_TEXT) == 0) return 0;
    text_main::g_traceLevel = KelInitArgFlagGet("--kel-text-trace-level");
    text_main::g_traceInfo = KelInitArgFlagGet("--kel-text-trace-info");
    text_main::g_cmpIcu = KelInitArgFlagGet("--kel-text-cmp-icu");
    text_main::g_cmpStrColl = KelInitArgFlagGet("--kel-text-cmp-strcoll");
    text_main::g_cmpStrCmp = KelInitArgFlagGet("--kel-text-cmp-strcmp");
    text_main::g_cmpWin = KelInitArgFlagGet("--kel-text-cmp-win");
    text_main::g_regexIcu = KelInitArgFlagGet("--kel-text-re-icu");
    text_main::g_icuDisable = KelInitArgFlagGet("--kel-text-icu-disable");
    if (text_main::g_traceInfo != 0) {
        std::printf("g_TextTraceLevel = %d\n", text_main::g_traceLevel);
        std::printf("g_TextTraceInfo  = %d\n", text_main::g_traceInfo);
        std::printf("g_TextCmpIcu     = %d\n", text_main::g_cmpIcu);
        std::printf("g_TextCmpStrColl = %d\n", text_main::g_cmpStrColl);
        std::printf("g_TextCmpStrCmp  = %d\n", text_main::g_cmpStrCmp);
        std::printf("g_TextCmpWin     = %d\n", text_main::g_cmpWin);
        std::printf("g_TextRegexIcu   = %d\n", text_main::g_regexIcu);
        std::printf("g_TextIcuDisable = %d\n", text_main::g_icuDisable);
    }
    KelMgrInitSet(KEL_MGR_TEXT, TextStatusInit);
    KelMgrExitSet(KEL_MGR_TEXT, TextStatusExit);
    return 0;
}

KelErr TextStatusExit() {
    // A stop without a start, or a second stop, ends here. A normal stop clears only the manager
    // entry; the flags and the selected compare table keep their values.
    if (KelMgrCheck(KEL_MGR_TEXT) != 0) return TEXT_ERR_NOT_STARTED;
    KelMgrInitClear(KEL_MGR_TEXT);
    return 0;
}
