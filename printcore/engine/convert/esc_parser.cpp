/*
 * Reads the markup of print data: sequences opened by ESC and "|", and field ids of the form
 * "^[12;". PrintcoreReadEscSequence decodes one sequence, and the segment and type searches call
 * it in a loop, stepping from each sequence to the next. The counted data behind a barcode or
 * embedded sequence is then taken apart by the barcode, tag, path and option functions. Positions
 * handed back point into the caller's text and last no longer than it does. The data may hold NUL
 * bytes, so the ESC searches go by length, while the caret search stops at a NUL.
 */
#include "printcore/engine/convert/esc_parser.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "kel/code/code.h"
#include "printcore/engine/core/engine_trace.h"

namespace esc_parser_detail {

// Compares with the ASCII digits directly, so bytes of multi-byte UTF-8 characters, which can be
// negative as char, are simply no digits.
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The parameter characters that may stand between "|" and the type letter.
bool IsParameter(char c) {
    // A sign is no parameter, so a sequence such as ESC|-5lF is refused at the "-" and the numbers
    // read from sequences are not negative.
    if (IsDigit(c)) return true;
    switch (c) {
        case '!': case '*': case 'b': case 'c': case 'f': case 'i':
        case 'l': case 'r': case 's': case 't': case 'u': case 'v': return true;
        default: return false;
    }
}

// strchr also finds the terminating NUL of its list, so without the test for 0 a NUL byte in the
// data would pass as a type letter.
bool IsTypeLetter(char c) { return c != 0 && std::strchr("FBLRTCANEP", c) != nullptr; }

// The byte at index i, 0 beyond the length.
inline char At(const char* text, std::uint32_t length, std::uint32_t i) { return i < length ? text[i] : '\0'; }

void Report(std::uint32_t severity, const char* function, const CQnString& message, bool silent,
            CQnString& errorText) {
    // A silent caller is only probing: neither the trace nor errorText is touched, and the return
    // code alone tells the result.
    if (silent) return;
    PrintcoreTraceError(severity, function, message, PRINTCORE_SRC_MAIN, 0, errorText);
}

// The function name that the parser's trace lines have always carried.
constexpr const char* kTypeFn = "PrintcoreGetUPOSEscTypeFromThisPos";

void ReportType(const char* message, bool silent, CQnString& errorText) {
    Report(PRINTCORE_SEV_ERROR, kTypeFn, message, silent, errorText);
}

// The count after "*": digits from index 3, saturating.
std::uint32_t ReadCount(const char* text, std::uint32_t end) {
    // Index 3 is the first byte behind ESC, "|" and "*". Clamping after each digit keeps the
    // 64-bit sum from overflowing, and a clamped count is larger than any number of bytes that can
    // follow, so the reader refuses it.
    std::uint64_t n = 0;
    for (std::uint32_t i = 3; i < end && IsDigit(text[i]); ++i) {
        n = n * 10 + static_cast<std::uint32_t>(text[i] - '0');
        if (n > UINT32_MAX) n = UINT32_MAX;
    }
    return static_cast<std::uint32_t>(n);
}

// Subtype, on/off and value of a character-attribute sequence from its parameters.
void CharacterAttribute(std::string_view p, const char* text, std::uint32_t end, PrintcoreEscSequence& s) {
    const bool bang = !p.empty() && p[0] == '!';
    const auto endsWith = [&](std::string_view tail) {
        return p.size() >= tail.size() && p.substr(p.size() - tail.size()) == tail;
    };
    // A sequence without parameters keeps the defaults of s; p.back() below needs at least one
    // character.
    if (p.empty()) return;
    if (endsWith("rv")) {
        s.subtype = PRINTCORE_ESC_SUB_REVERSE;
        s.on = !bang;
        return;
    }
    if (endsWith("st")) {
        s.subtype = PRINTCORE_ESC_SUB_STRIKE;
        s.on = !bang;
        return;
    }
    switch (p.back()) {
        case 's':
            s.subtype = PRINTCORE_ESC_SUB_SHADE;
            // A leading "0" or "!" switches shading off. ESC|50sC gives on with the value 50,
            // ESC|!sC gives off with the value 0, since no digit stands where the number is read.
            s.on = !(p[0] == '0' || bang);
            s.value = PrintcoreReadDecimal(text + 2, text + end);
            return;
        case 'i': s.subtype = PRINTCORE_ESC_SUB_ITALIC; s.on = !bang; return;
        case 'b': s.subtype = PRINTCORE_ESC_SUB_BOLD; s.on = !bang; return;
        case 'u':
            s.subtype = PRINTCORE_ESC_SUB_UNDERLINE;
            s.on = !bang;
            // The value is set only when a digit stands right before the "u", so a plain "uC"
            // keeps the default. With "!" the number starts one byte later: "!3uC" is off with the
            // value 3.
            if (p.size() >= 2 && IsDigit(p[p.size() - 2])) s.value = PrintcoreReadDecimal(text + (bang ? 3 : 2), text + end);
            return;
        default: break;
    }
    // A lone digit from 1 to 4 picks one of four subtypes that must be numbered in a row from
    // PRINTCORE_ESC_SUB_SINGLE: "3C" gives that constant plus 2, and the value 3.
    if (p.size() == 1 && p[0] >= '1' && p[0] <= '4') {
        s.subtype = PRINTCORE_ESC_SUB_SINGLE + (p[0] - '1');
        s.value = p[0] - '0';
    }
}

}  // namespace esc_parser_detail

namespace epd = esc_parser_detail;

// Reads an optional sign and the digits behind it, stopping at the first other byte or at end.
// Without digits the result is 0, and only the digits count tells a missing number from a written
// zero. Values too large stay at INT32_MAX, or at its negative, so the cast cannot overflow.
std::int32_t PrintcoreReadDecimal(const char* text, const char* end, int* digits) {
    const char* p = text;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) {
        negative = *p == '-';
        ++p;
    }
    std::int64_t n = 0;
    int count = 0;
    for (; p < end && epd::IsDigit(*p); ++p, ++count) {
        n = n * 10 + (*p - '0');
        if (n > INT32_MAX) n = INT32_MAX;
    }
    if (digits != nullptr) *digits = count;
    return static_cast<std::int32_t>(negative ? -n : n);
}

// Checks the two opening bytes, skips the parameters up to the type letter, then decodes by that
// letter. The result is built in a local and copied to out only at the end, so a refused sequence
// leaves out as it was.
std::int32_t PrintcoreReadEscSequence(const char* text, std::uint32_t length, PrintcoreEscSequence& out,
                                      CQnString& errorText, bool silent) {
    using epd::At;
    if (text == nullptr || length == 0 || text[0] != PRINTCORE_ESC) {
        if (text != nullptr) {
            // The message shows the raw ESC byte between quotes, so it is spelled out as an array
            // that carries its own closing NUL.
            const char quoted[] = {'_', 's', 't', 'r', '[', '0', ']', '!', '=', '\'', PRINTCORE_ESC, '\'', '\0'};
            epd::ReportType(quoted, silent, errorText);
        }
        return OPOS_E_ILLEGAL;
    }
    if (At(text, length, 1) != '|') {
        epd::ReportType("_str[1]!='|'", silent, errorText);
        return OPOS_E_ILLEGAL;
    }
    const char third = At(text, length, 2);
    // The length counts all bytes left in the text, not those of the sequence. Only N and P may
    // end the text as a three-byte sequence such as ESC|N.
    if (length < 4 && third != 'N' && third != 'P') {
        epd::ReportType("_len< minimum of 4", silent, errorText);
        return OPOS_E_ILLEGAL;
    }
    std::uint32_t i = 2;
    while (i < length && epd::IsParameter(text[i])) ++i;
    // The parameters ran to the end of the text, so there is no type letter; text[i] must not be
    // read before this test.
    if (i >= length) {
        epd::ReportType("_len<i", silent, errorText);
        return OPOS_E_ILLEGAL;
    }
    const char letter = text[i];
    if (!epd::IsTypeLetter(letter)) {
        epd::ReportType("(c!='F')&&(c!='B')&&(c!='L')&&(c!='R')&&(c!='T')&&(c!='C')&&(c!='A')&&(c!='N')&&(c!='E')",
                        silent, errorText);
        return OPOS_E_ILLEGAL;
    }
    PrintcoreEscSequence s;
    // From here next and remaining describe the bytes behind the type letter, where the counted
    // data of a barcode or embedded sequence starts.
    s.next = text + i + 1;
    s.remaining = length - (i + 1);
    s.count = third == '*' ? epd::ReadCount(text, i) : 0;
    const std::string_view params(text + 2, i - 2);
    // The last parameter selects the variant for several letters, as in "lF", "uF", "fT" or "fP";
    // it is 0 when the letter follows "|" directly.
    const char before = i > 2 ? text[i - 1] : '\0';
    switch (letter) {
        case 'B':
            s.type = PRINTCORE_ESC_TYPE_BITMAP;
            s.value = PrintcoreReadDecimal(text + 2, text + i);
            break;
        case 'C':
            s.type = PRINTCORE_ESC_TYPE_CHAR;
            epd::CharacterAttribute(params, text, i, s);
            break;
        case 'F': {
            s.type = PRINTCORE_ESC_TYPE_FEED;
            s.subtype = before == 'l'   ? PRINTCORE_ESC_SUB_FEED_LINES
                        : before == 'u' ? PRINTCORE_ESC_SUB_FEED_UNITS
                        : before == 'r' ? PRINTCORE_ESC_SUB_FEED_BACK
                                        : PRINTCORE_ESC_SUB_NONE;
            int digits = 0;
            s.value = PrintcoreReadDecimal(text + 2, text + i, &digits);
            // The digits count keeps a written zero apart from a missing number: ESC|lF feeds 1,
            // ESC|0lF keeps 0.
            if (digits == 0) s.value = 1;
            break;
        }
        case 'L':
            s.type = PRINTCORE_ESC_TYPE_LOGO;
            // Unlike the other types, a logo is told by its first parameter, not by the one right
            // before the letter.
            if (third == 't') {
                s.subtype = PRINTCORE_ESC_SUB_LOGO_TOP;
            } else if (third == 'b') {
                s.subtype = PRINTCORE_ESC_SUB_LOGO_BOTTOM;
            } else {
                epd::ReportType("else unknown character", silent, errorText);
                return OPOS_E_ILLEGAL;
            }
            break;
        case 'R': s.type = PRINTCORE_ESC_TYPE_BARCODE; break;
        case 'T':
            if (before != 'f') {
                epd::ReportType("_str[i-1]!='f'", silent, errorText);
                return OPOS_E_ILLEGAL;
            }
            s.type = PRINTCORE_ESC_TYPE_FONT;
            s.subtype = PRINTCORE_ESC_SUB_TYPEFACE;
            s.value = PrintcoreReadDecimal(text + 2, text + i);
            break;
        case 'A':
            if (before != 'c' && before != 'r' && before != 'l') {
                epd::ReportType("unknown character", silent, errorText);
                return OPOS_E_ILLEGAL;
            }
            s.type = PRINTCORE_ESC_TYPE_ALIGN;
            break;
        case 'N': s.type = PRINTCORE_ESC_TYPE_NORMAL; break;
        case 'E': {
            s.type = PRINTCORE_ESC_TYPE_E;
            // The count has not been checked against the bytes that follow yet, so the smaller of
            // both bounds the look at the tag.
            const std::uint32_t data = s.count < s.remaining ? s.count : s.remaining;
            if (data >= 4 && std::memcmp(s.next, "KOV", 3) == 0) {
                // Only the fourth letter decides the subtype. The rest of the tag is not compared
                // here, so code that depends on the exact tag must compare it itself.
                switch (s.next[3]) {
                    case 'T': s.subtype = PRINTCORE_ESC_SUB_KOVTST; break;
                    case 'F': s.subtype = PRINTCORE_ESC_SUB_KOVFLD; break;
                    case 'B': s.subtype = PRINTCORE_ESC_SUB_KOVBCD; break;
                    case 'L': s.subtype = PRINTCORE_ESC_SUB_KOVLAY; break;
                    case 'C': s.subtype = PRINTCORE_ESC_SUB_KOVCPL; break;
                    default: break;
                }
            }
            break;
        }
        case 'P': {
            s.type = PRINTCORE_ESC_TYPE_CUT;
            s.subtype = before == 'f' ? PRINTCORE_ESC_SUB_CUT_FEED : PRINTCORE_ESC_SUB_NONE;
            int digits = 0;
            s.value = PrintcoreReadDecimal(text + 2, text + i, &digits);
            // A cut without a number gets 100, while ESC|0P keeps 0; ESC|75fP gives 75 with the
            // feed subtype.
            if (digits == 0) s.value = 100;
            break;
        }
        default: break;
    }
    if (s.type == PRINTCORE_ESC_TYPE_BARCODE || s.type == PRINTCORE_ESC_TYPE_E) {
        // The count is also 0 when the sequence has no "*" at all, so a barcode or embedded
        // sequence without a count is refused here.
        if (s.count == 0) {
            epd::ReportType("lastchar==0", silent, errorText);
            return OPOS_E_ILLEGAL;
        }
        // The counted data must lie in the bytes that follow.
        if (s.count > s.remaining) {
            epd::ReportType("lastchar > _len", silent, errorText);
            return OPOS_E_ILLEGAL;
        }
    }
    out = s;
    return OPOS_SUCCESS;
}

// Finds the next ESC that is directly followed by "|"; whether the sequence can be read is left to
// the caller. A lone ESC is passed over, and position stays untouched when nothing is found.
std::int32_t PrintcoreFindUPOSEscStart(const char* text, std::uint32_t length, const char** position) {
    if (text == nullptr || length < 2) return OPOS_E_NOEXIST;
    const char* p = text;
    const char* last = text + length - 1;  // an ESC here has no "|" after it
    while (p < last) {
        p = static_cast<const char*>(std::memchr(p, PRINTCORE_ESC, static_cast<std::size_t>(last - p)));
        if (p == nullptr) return OPOS_E_NOEXIST;
        if (p[1] == '|') {
            if (position != nullptr) *position = p;
            return OPOS_SUCCESS;
        }
        ++p;
    }
    return OPOS_E_NOEXIST;
}

// Inline sequences stay within the segment; a break sequence ends it. OPOS_E_NOEXIST means that no
// break was met and the segment reaches the end of the text, so end is valid then too. For a
// sequence that cannot be read, end names its ESC and the reader's code is returned.
std::int32_t PrintcoreFindSegmentEnd(const char* text, std::uint32_t length, const char** end, CQnString& errorText) {
    const char* const stop = text + length;
    const char* p = text;
    while (p < stop) {
        const char* esc = nullptr;
        if (PrintcoreFindUPOSEscStart(p, static_cast<std::uint32_t>(stop - p), &esc) != OPOS_SUCCESS) break;
        PrintcoreEscSequence s;
        const std::int32_t read =
            PrintcoreReadEscSequence(esc, static_cast<std::uint32_t>(stop - esc), s, errorText, true);
        if (read != OPOS_SUCCESS) {
            *end = esc;
            return read;
        }
        if (s.IsBreak()) {
            *end = esc == text ? esc + s.FullLength(esc) : esc;
            return OPOS_SUCCESS;
        }
        p = esc + s.FullLength(esc);
    }
    *end = stop;
    return OPOS_E_NOEXIST;
}

// Searches for the first sequence of the given type. A sequence that cannot be read ends the
// search with OPOS_E_ILLEGAL, even if the wanted type would come later, because its length is not
// known. On both outcomes at receives the ESC concerned; when nothing is found it is left alone.
std::int32_t PrintcoreUPOSTypeFollows(const char* text, std::uint32_t length, std::int32_t type, CQnString& errorText,
                                      const char** at) {
    const char* const stop = text + length;
    const char* p = text;
    while (p < stop) {
        const char* esc = nullptr;
        if (PrintcoreFindUPOSEscStart(p, static_cast<std::uint32_t>(stop - p), &esc) != OPOS_SUCCESS) break;
        PrintcoreEscSequence s;
        // The reader is silent so that the trace gets just the one message below, under this
        // function's name.
        if (PrintcoreReadEscSequence(esc, static_cast<std::uint32_t>(stop - esc), s, errorText, true) != OPOS_SUCCESS) {
            epd::Report(PRINTCORE_SEV_ERROR, "PrintcoreUPOSTypeFollows", "esc sequence not identified", false,
                        errorText);
            if (at != nullptr) *at = esc;
            return OPOS_E_ILLEGAL;
        }
        // This kind of embedded data does not count as a match, so a search for type E passes over
        // it and goes on.
        const bool inlineCpl = s.type == PRINTCORE_ESC_TYPE_E && s.subtype == PRINTCORE_ESC_SUB_KOVCPL;
        if (s.type == type && !inlineCpl) {
            if (at != nullptr) *at = esc;
            return OPOS_SUCCESS;
        }
        p = esc + s.FullLength(esc);
    }
    return OPOS_E_NOEXIST;
}

// Measures a sequence that may be broken, for naming it in a refusal, so it neither reports nor
// fails. The byte that ends the parameters is included even if it is no type letter, and a lone
// ESC measures 1.
std::uint32_t PrintcoreEscExtent(const char* text, std::uint32_t length) {
    if (text == nullptr || length == 0) return 0;
    if (length < 2 || text[1] != '|') return 1;
    std::uint32_t i = 2;
    while (i < length && epd::IsParameter(text[i])) ++i;
    if (i >= length) return length;
    std::uint32_t end = i + 1;
    if ((text[i] == 'R' || text[i] == 'E') && text[2] == '*') {
        // The count may promise more than the text holds: ESC|*5R with only 3 bytes behind it
        // gives 5 + min(5, 3) = 8, the whole text.
        end += std::min(epd::ReadCount(text, i), length - end);
    }
    return end;
}

// The length is used only for the minimum of 2. The search itself runs to the first NUL, so the
// text must be NUL-terminated, and a caller working on a part of a text must check that the caret
// found lies inside that part.
std::int32_t PrintcoreFindKELValidESCStart(const char* text, std::uint32_t length, const char** position,
                                           CQnString& errorText, bool silent) {
    static const char* const fn = "PrintcoreFindKELValidESCStart";
    if (text == nullptr || length < 2) {
        epd::Report(PRINTCORE_SEV_ERROR, fn, "len < minimum of 2", silent, errorText);
        return OPOS_E_NOEXIST;
    }
    const char* p = text;
    while ((p = std::strchr(p, '^')) != nullptr) {
        if (p[1] == '^') {
            // Pairs are consumed from the left: in "^^^[1;" the first two carets are text and the
            // third is the one found.
            p += 2;  // a doubled caret is a literal caret
            continue;
        }
        if (position != nullptr) *position = p;
        return OPOS_SUCCESS;
    }
    epd::Report(PRINTCORE_SEV_ERROR, fn, "esc sequence not found in string", silent, errorText);
    return OPOS_E_NOEXIST;
}

namespace esc_parser_detail {

// Accepts exactly "^[", at least one digit and ";". For "^[12;abc" the id is 12, next points at
// "abc" and remaining is 8 - 4 - 1 = 3. A failure leaves all outputs unchanged.
std::int32_t FieldId(const char* text, std::uint32_t length, const char** next, std::uint32_t* remaining,
                     CQnUInt32& id, CQnString& errorText, bool silent) {
    static const char* const fn = "PrintcoreGetKELFieldIdFromThisPos";
    const auto fail = [&](const char* message) {
        Report(PRINTCORE_SEV_DETAIL, fn, message, silent, errorText);
        return OPOS_E_ILLEGAL;
    };
    if (length < 4) return fail("_len < minimum of 4");
    if (text[0] != '^') return fail("_str[0]!='^'");
    if (text[1] != '[') return fail("_str[1]!='['");
    std::uint64_t number = 0;
    std::uint32_t digits = 0;
    for (std::uint32_t i = 2; i < length; ++i) {
        const char c = text[i];
        if (IsDigit(c)) {
            number = number * 10 + static_cast<std::uint32_t>(c - '0');
            // Ids beyond 31 bits name no field of any layout.
            if (number > INT32_MAX) return fail("_str[i]!=';'");
            ++digits;
            continue;
        }
        if (c != ';') return fail("_str[i]!=';'");
        // "^[;" followed by more text is long enough to get here, but it names no id.
        if (digits == 0) return fail("search string was not found");
        id = static_cast<std::uint32_t>(number);
        if (next != nullptr) *next = text + i + 1;
        if (remaining != nullptr) *remaining = length - i - 1;
        return OPOS_SUCCESS;
    }
    return fail("search string was not found");
}

}  // namespace esc_parser_detail

std::int32_t PrintcoreGetKELFieldIdFromThisPos(const char* text, std::uint32_t length, const char** next,
                                               std::uint32_t* remaining, CQnUInt32& id, CQnString& errorText) {
    return epd::FieldId(text, length, next, remaining, id, errorText, false);
}

// The counterpart of PrintcoreEscExtent for field ids: it takes in the byte that ended the digits,
// whether or not it is ";", so "^[12x" measures 5. The text is expected to start at the caret.
std::uint32_t PrintcoreFieldIdExtent(const char* text, std::uint32_t length) {
    std::uint32_t i = length < 2 ? length : 2;
    while (i < length && epd::IsDigit(text[i])) ++i;
    return i < length ? i + 1 : length;
}

std::int32_t PrintcoreContainsKelFieldID(const char* text, std::uint32_t length, CQnString& errorText,
                                         const char** at) {
    const char* const stop = text + length;
    const char* p = text;
    while (p < stop) {
        const char* caret = nullptr;
        if (PrintcoreFindKELValidESCStart(p, static_cast<std::uint32_t>(stop - p), &caret, errorText, true) !=
            OPOS_SUCCESS) {
            // The search ends at a NUL byte (a C0 80 of the data); look on behind it.
            const void* nul = std::memchr(p, '\0', static_cast<std::size_t>(stop - p));
            // Without a NUL in the rest, the search has covered all of it and there is no caret
            // left to try.
            if (nul == nullptr) return OPOS_E_NOEXIST;
            p = static_cast<const char*>(nul) + 1;
            continue;
        }
        // The caret search runs to a NUL, which can lie beyond stop when the text is part of a
        // longer one; a caret found out there does not belong to this text.
        if (caret >= stop) {
            epd::Report(PRINTCORE_SEV_ERROR, "PrintcoreContainsKelFieldID", "something with length is wrong", false,
                        errorText);
            return OPOS_E_NOEXIST;
        }
        CQnUInt32 id;
        if (epd::FieldId(caret, static_cast<std::uint32_t>(stop - caret), nullptr, nullptr, id, errorText, true) ==
            OPOS_SUCCESS) {
            if (at != nullptr) *at = caret;
            return OPOS_SUCCESS;
        }
        // This caret opens no field id, which is no error here; the search goes on with the byte
        // behind it.
        p = caret + 1;
    }
    return OPOS_E_NOEXIST;
}

// ---- barcode requests ------------------------------------------------------------

namespace esc_parser_detail {

// EAN-13's human-readable line shows its leading digit left of the symbol,
// in its quiet zone, as the symbology places it ("FIRSTDIGIT=FALSE" moves
// it in under the left half).
constexpr PrintcoreSymbology kSymbologies[] = {
    {103, CODE_TYPE_EAN8, 0, false, false, 0, true},
    {104, CODE_TYPE_EAN13, CODE_EAN_OUTSIDE, false, false, 0, true},
    {106, CODE_TYPE_25INT, 0x1000, false, false, 0, true},
    {108, CODE_TYPE_CODE39, 0x1000, false, false, 0, true},
    {110, CODE_TYPE_CODE128, 0x1008, false, false, 0, true},
    {120, CODE_TYPE_EAN128, 0x1008, true, false, 0, true},
    {123, CODE_TYPE_CODE128, 0x400008, false, false, 0, true},
    {131, CODE_TYPE_RSS14, 0x203000, true, false, 0, true},
    {132, CODE_TYPE_RSSX, 0x203000, true, false, 0, true},
    {133, CODE_TYPE_RSS14, 0x24B000, true, true, 0, true},
    {134, CODE_TYPE_RSSX, 0x24B000, true, true, 2, true},
    {204, CODE_TYPE_QR, 0, false, false, 0, false},
    {206, CODE_TYPE_AZTEC, 0, false, false, 0, false},
};

// The first index of c in [0, end), end when none.
std::uint32_t IndexOf(const char* text, std::uint32_t end, char c) {
    // A letter that is not found yields end, which the barcode parser relies on for its order
    // checks.
    const void* p = std::memchr(text, c, end);
    return p != nullptr ? static_cast<std::uint32_t>(static_cast<const char*>(p) - text) : end;
}

}  // namespace esc_parser_detail

// The result points into the constant table, so it stays valid and must not be freed; null means
// an unknown number.
const PrintcoreSymbology* PrintcoreSymbologyFind(std::int32_t upos) {
    for (const PrintcoreSymbology& s : epd::kSymbologies) {
        if (s.upos == upos) return &s;
    }
    return nullptr;
}

std::string PrintcoreSymbologyNumbers(bool printBarcodeOnly) {
    std::vector<std::int32_t> numbers;
    for (const PrintcoreSymbology& s : epd::kSymbologies) {
        // Built from the table itself, so a text that lists the numbers follows any change to the
        // rows.
        if (!printBarcodeOnly || s.printBarcode) numbers.push_back(s.upos);
    }
    std::string text;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        // Only the last number is joined with "and", giving a text like "1, 2 and 3"; a single
        // number stands alone.
        if (i != 0) text += i + 1 == numbers.size() ? " and " : ", ";
        text += std::to_string(numbers[i]);
    }
    return text;
}

// The counted data reads s, h, w, a, t, each with a number, then d with the data and a closing e.
// In "s104h50w2a-2t-13d123456789012e" the count is 30, d stands at 16 and e at 29, so the data is
// 29 - 16 - 1 = 12 bytes. Length may go on beyond the count.
std::int32_t PrintcoreGetUPOSBarcodeFromThisPos(const char* text, std::uint32_t length,
                                                PrintcoreBarcodeRequest& request, std::uint32_t count,
                                                CQnString& errorText) {
    static const char* const fn = "PrintcoreGetUPOSBarcodeFromThisPos";
    const auto fail = [&](const char* message) {
        epd::Report(PRINTCORE_SEV_ERROR, fn, message, false, errorText);
        return OPOS_E_ILLEGAL;
    };
    if (length < 12) return fail("_len < minimum of 12");
    if (count == 0) return fail("lastchar is 0");
    if (count > length) return fail("lastchar > _len");
    if (text[0] != 's') return fail("_str[0]!='s'");
    const std::uint32_t ie = count - 1;
    const std::uint32_t is = 0;
    // Each letter is searched from the start and the closing e is placed by the count, so the data
    // may contain these letters itself. A missing letter gets the index ie and fails one of the
    // order checks below, the last of which catches a missing d.
    const std::uint32_t ih = epd::IndexOf(text, ie, 'h');
    const std::uint32_t iw = epd::IndexOf(text, ie, 'w');
    const std::uint32_t ia = epd::IndexOf(text, ie, 'a');
    const std::uint32_t it = epd::IndexOf(text, ie, 't');
    const std::uint32_t id = epd::IndexOf(text, ie, 'd');
    if (is > ih) return fail("is>ih");
    if (ih > iw) return fail("ih>iw");
    if (iw > ia) return fail("iw>ia");
    if (ia > it) return fail("ia>it");
    if (it > id) return fail("it>id");
    if (id >= ie) return fail("id>ie");
    if (text[ie] != 'e') return fail("*ie!='e'");

    PrintcoreBarcodeRequest r;
    r.symbology = PrintcoreReadDecimal(text + is + 1, text + ih);
    r.height = PrintcoreReadDecimal(text + ih + 1, text + iw);
    r.width = PrintcoreReadDecimal(text + iw + 1, text + ia);
    r.alignment = PrintcoreReadDecimal(text + ia + 1, text + it);
    r.textPosition = PrintcoreReadDecimal(text + it + 1, text + id);
    const PrintcoreSymbology* symbology = PrintcoreSymbologyFind(r.symbology);
    // A value refused below stays in the request, for the caller to name it.
    request.symbology = r.symbology;
    request.textPosition = r.textPosition;
    if (symbology == nullptr) return fail("l_symbology -> case not implemented");
    r.codeType = symbology->codeType;
    r.codeFlags = symbology->codeFlags;
    r.gs1 = symbology->gs1;
    r.stacked = symbology->stacked;
    r.columns = symbology->columns;
    // -13 asks for the readable text and -11 for none; other positions are refused.
    if (r.textPosition == -13) {
        r.codeFlags |= CODE_TEXT;
    } else if (r.textPosition != -11) {
        return fail("l_textpos -> case not implemented");
    }
    r.dataLength = ie - id - 1;
    // Empty data has a code of its own, so a caller can tell it from a malformed request. Only
    // symbology and textPosition have been stored in the request by then.
    if (r.dataLength == 0) return OPOS_E_NOEXIST;
    if (r.dataLength > length - 12) return fail("info.datalen>_len-12");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text + id + 1);
    r.data.assign(bytes, bytes + r.dataLength);
    r.text.reserve(r.dataLength);
    for (std::uint8_t b : r.data) {
        // The data keeps every byte for the encoder, while text takes just the printable ones and
        // can therefore be shorter.
        if (PrintcoreIsPrintableAscii(b)) r.text += static_cast<char>(b);
    }
    // A readable sequence directly behind the barcode must be embedded data. Plain text, or a
    // sequence that cannot be read, is not refused at this point.
    if (length > count) {
        PrintcoreEscSequence after;
        if (PrintcoreReadEscSequence(text + count, length - count, after, errorText, true) == OPOS_SUCCESS &&
            after.type != PRINTCORE_ESC_TYPE_E) {
            return fail("type!=PRINTCORE_ESC_TYPE_E");
        }
    }
    request = std::move(r);
    return OPOS_SUCCESS;
}

// ---- embedded data and options ----------------------------------------------------

std::int32_t PrintcoreGetKovSequenceTag(const char* data, std::uint32_t length, std::int16_t* tag, CQnString& rest) {
    // Each tag is seven bytes long, so shorter data cannot match and the compares below stay
    // inside it.
    if (data == nullptr || length < 7) return OPOS_E_ILLEGAL;
    static constexpr struct {
        const char* text;
        std::int16_t tag;
    } kTags[] = {{"KOVLAY;", PRINTCORE_KOV_TAG_LAY}, {"KOVFLD;", PRINTCORE_KOV_TAG_FLD},
                 {"KOVTST;", PRINTCORE_KOV_TAG_TST}, {"KOVBCD;", PRINTCORE_KOV_TAG_BCD},
                 {"KOVCPL;", PRINTCORE_KOV_TAG_CPL}};
    for (const auto& t : kTags) {
        if (std::memcmp(data, t.text, 7) != 0) continue;
        if (tag != nullptr) *tag = t.tag;
        // The data need not end in a NUL, so the part behind the tag is copied into a terminated
        // string first; a NUL byte inside it ends the rest early.
        rest = CQnString(std::string(data + 7, length - 7).c_str());
        return OPOS_SUCCESS;
    }
    return OPOS_E_ILLEGAL;
}

std::int32_t PrintcoreGetKovTestPath(const char* data, std::uint32_t length, CQnString& path) {
    if (data == nullptr || length <= 4 || std::memcmp(data, "KOVT", 4) != 0) return OPOS_E_ILLEGAL;
    const std::string_view all(data, length);
    if (all.substr(0, 7) == "KOVTST;") return OPOS_E_ILLEGAL;  // the tag, no path
    // Both spellings are accepted: "KOVTST=abc" and "KOVTabc" each give the path "abc".
    const std::size_t skip = all.substr(0, 7) == "KOVTST=" ? 7 : 4;
    path = CQnString(std::string(all.substr(skip)).c_str());
    return OPOS_SUCCESS;
}

// Takes one key=value pair off the front and is meant to be called again with the rest, whose
// leading ";" the next call drops. From A="x;y";B=2 come the key A, the value x;y and the rest
// ";B=2"; the quotes let a value hold a semicolon.
std::int32_t PrintcoreSplitOption(CQnString option, CQnString& rest, CQnString& key, CQnString& value) {
    std::string s(option.GetText());
    if (!s.empty() && s[0] == ';') s.erase(0, 1);
    if (s.empty()) return OPOS_E_ILLEGAL;
    const std::size_t equals = s.find('=');
    const std::size_t semicolon = s.find(';');
    // A ";" before the first "=" means that the first option has no value, so it is refused
    // instead of becoming part of the key.
    if (equals == std::string::npos || (semicolon != std::string::npos && semicolon < equals)) return OPOS_E_ILLEGAL;
    key = s.substr(0, equals).c_str();
    std::string after = s.substr(equals + 1);
    std::size_t end = std::string::npos;
    std::size_t restStart = 0;
    if (!after.empty() && after[0] == '"') {
        after.erase(0, 1);
        end = after.find('"');
        restStart = end + 1;
    } else {
        end = after.find(';');
        restStart = end;
    }
    // Without a closing quote or a ";" the value takes everything left, and restStart is not used.
    if (end == std::string::npos) {
        value = after.c_str();
        rest = "";
    } else {
        value = after.substr(0, end).c_str();
        rest = after.substr(restStart).c_str();
    }
    return OPOS_SUCCESS;
}

std::int32_t PrintcoreCutCharsFromString(char* bufferStart, std::uint32_t bufferLength, const char* position,
                                         std::uint32_t remaining) {
    // Position and remaining must describe the tail of the buffer exactly; otherwise nothing is
    // moved.
    if (bufferStart == nullptr || position == nullptr || position < bufferStart || remaining > bufferLength ||
        position + remaining != bufferStart + bufferLength) {
        return OPOS_E_ILLEGAL;
    }
    // The extra byte brings the terminating NUL along, so the buffer must have one behind
    // bufferLength. Source and target may overlap, hence memmove: "abcdef" cut at position 2
    // becomes "cdef".
    std::memmove(bufferStart, position, remaining + 1);
    return OPOS_SUCCESS;
}

TQuarnResult PrintcoreStringHelper::InsertBytes(std::uint32_t position, const char* bytes,
                                                std::uint32_t byteCountWithNul) {
    // The base class takes the position last, so the arguments change places here.
    return CQnStringBase::InsertBytes(bytes, byteCountWithNul, position);
}

const char* PrintcoreCharAt(const char* text, std::uint32_t n) {
    const char* p = text;
    for (std::uint32_t i = 0; i < n && *p != '\0'; ++i) {
        const auto lead = static_cast<unsigned char>(*p);
        // The lead byte gives the length of the UTF-8 character; a stray continuation byte counts
        // as a character of its own. In "aéb" character 2 is the "b", at byte 3.
        const int size = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // Testing for the NUL at each byte keeps a character cut off at the end from leading past
        // the terminator; an n beyond the text returns the terminator.
        for (int k = 0; k < size && *p != '\0'; ++k) ++p;
    }
    return p;
}
