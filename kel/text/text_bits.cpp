// TEXT: the character-class pattern language that fills a bit set with code points.
#include <cstdio>
#include <cstring>
#include <string>

#include "kel/base/kel_base.h"
#include "kel/str/str.h"
#include "kel/text/text.h"
#include "kel/text/text_tables.h"

// The diagnostic prints in the functions below go to stdout and appear when this level is above 1.
int TextInfoLevelGet();

namespace text_bits {

constexpr std::size_t kMaxClassName = 16;  // class-file names are shorter than this
constexpr std::size_t kClassLine = 32;     // class-file lines of up to 31 characters

void AddRange(UtilBits* set, std::uint32_t lo, std::uint32_t hi, bool remove) {
    // A reversed range such as "[z-a]" changes nothing; the ends are not swapped.
    if (lo > hi) return;
    // An empty set has no last index, so size - 1 below would not be a usable end.
    if (set->size == 0) return;
    if (hi >= set->size) hi = set->size - 1;  // values beyond the set are refused anyway
    for (std::uint32_t c = lo; c <= hi; ++c) {
        if (remove) UtilBitsClear(set, c);
        else UtilBitsSet(set, c);
    }
}

void Add(UtilBits* set, std::uint32_t cp, bool remove) {
    if (remove) UtilBitsClear(set, cp);
    else UtilBitsSet(set, cp);
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that IsHex accepts. Setting bit 0x20 folds upper case to lower: 'A' (0x41)
// becomes 0x61, and 0x61 - 'a' + 10 gives 10.
unsigned HexVal(char c) { return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10); }

// One character at p: an escape "&#x1-4 hex;" or "&#1-5 digits;", else a UTF-8 character.
std::uint32_t ReadChar(const char** pp) {
    // Callers must not stand on the terminator, because the position moves on by at least one
    // byte. "&#x41;" and "&#65;" both give 0x41. Hexadecimal escapes reach 0xFFFF, decimal ones
    // 99999.
    const char* p = *pp;
    if (p[0] == '&' && p[1] == '#') {
        const char* q = p + 2;
        std::uint32_t v = 0;
        int n = 0;
        if (*q == 'x') {
            ++q;
            while (n < 4 && IsHex(*q)) {
                v = v * 16 + HexVal(*q++);
                ++n;
            }
        } else {
            while (n < 5 && *q >= '0' && *q <= '9') {
                v = v * 10 + static_cast<std::uint32_t>(*q++ - '0');
                ++n;
            }
        }
        // Without a digit or the closing ';' the escape does not count. "&#x12345;" stops after
        // four digits in front of the '5', so the '&' is read as a plain character and the rest
        // follows one by one.
        if (n > 0 && *q == ';') {
            *pp = q + 1;
            return v;
        }
    }
    std::uint32_t cp = static_cast<unsigned char>(*p);
    if (cp >= 0x80) {
        // A byte in 0xC0..0xFD is decoded even when the check refuses the sequence. Other bytes
        // from 0x80 up that fail the check become STR_CHR_INVALID.
        if (StrChrCheckUtf8(p) == 0 || (cp >= 0xC0 && cp < 0xFE)) cp = StrChrGetUtf8(p);
        else cp = STR_CHR_INVALID;
    }
    *pp = StrChrNextUtf8(p);
    // Forces progress when the step function stays where it is; otherwise the loops in BracketSet
    // and TextBitsPattern would not end.
    if (*pp == p) ++*pp;
    return cp;
}

void Pages(UtilBits* set, int kind, int first, int last) {
    for (int page = first; page <= last; ++page) TextBitsAbtPage(set, kind, page);
}

// Known classes; returns false when the name is not one of them.
bool NamedClass(UtilBits* set, const std::string& name) {
    // Names are compared exactly, including case. A class adds to what the set already holds and
    // clears nothing.
    if (name == "ascii") {
        AddRange(set, 0x20, 0x7E, false);
    } else if (name == "latin1") {
        AddRange(set, 0x20, 0x7E, false);
        // The gap from 0x7F to 0x9F, DEL and the C1 control characters, stays out.
        AddRange(set, 0xA0, 0xFF, false);
    } else if (name == "korvane") {
        // The same pages as "lw" and "as" together.
        Pages(set, 0, 0, 5);
        Pages(set, 1, 0, 4);
    } else if (name == "lw") {
        Pages(set, 0, 0, 5);
    } else if (name == "as") {
        Pages(set, 1, 0, 4);
    } else if (name == "big5") {
        for (std::size_t i = 0; i < kTextBig5Count; ++i) UtilBitsSet(set, kTextBig5List[i]);
    } else if (name == "gb2312") {
        // The range has gaps, so every code point in it is tested for membership.
        for (std::uint32_t c = TEXT_GB2312_FIRST; c <= TEXT_GB2312_LAST; ++c)
            if (TextGb2312Has(c)) UtilBitsSet(set, c);
    } else if (name == "arabic") {
        AddRange(set, 0x0600, 0x06FF, false);
        AddRange(set, 0xFB00, 0xFEFC, false);
    } else if (name == "hebrew") {
        AddRange(set, 0x0590, 0x05FF, false);
        // The new sheqel sign lies outside the Hebrew block and is added singly.
        UtilBitsSet(set, 0x20AA);
    } else if (name == "hangul") {
        // Precomposed syllables; the separate jamo blocks are not part of the class.
        AddRange(set, 0xAC00, 0xD7A3, false);
    } else if (name == "thai") {
        AddRange(set, 0x0E00, 0x0EFF, false);
    } else {
        // "lw0".."lw10" and "as0".."as4": one page.
        const bool lw = name.rfind("lw", 0) == 0;
        const bool as = name.rfind("as", 0) == 0;
        if (!lw && !as) return false;
        const std::string num = name.substr(2);
        // The limit of two digits, checked before std::stoi, keeps it from throwing on an empty,
        // non-numeric or oversized number. "lw07" is accepted as page 7.
        if (num.empty() || num.size() > 2 || num.find_first_not_of("0123456789") != std::string::npos) return false;
        const int page = std::stoi(num);
        // A page beyond the limit makes the name unknown, so "[:as5:]" goes on to be looked up as
        // the class file as5.txt.
        if ((lw && page > 10) || (as && page > 4)) return false;
        TextBitsAbtPage(set, lw ? 0 : 1, page);
    }
    return true;
}

// A class file "<name>.txt" in the Kel base folder: one hexadecimal code point per line.
void ClassFile(UtilBits* set, const std::string& name) {
    char dir[512] = {};
    if (KelPathGet(dir, sizeof(dir)) != 0) return;
    const std::string path = std::string(dir) + "/" + name + ".txt";
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (TextInfoLevelGet() > 1) std::printf("TextBitsPattern: file %s %p\n", path.c_str(), static_cast<void*>(f));
    // A missing file is no error for the caller: the class adds nothing.
    if (f == nullptr) return;
    char line[kClassLine];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        unsigned v = 0;
        // Takes the first number of a line, with or without "0x", so "20AC" and "0x20AC" are
        // equal. A line like "# note" gives no number and is skipped.
        if (std::sscanf(line, "%x", &v) == 1) UtilBitsSet(set, v);
    }
    std::fclose(f);
}

// A bracket set from p ('['): returns the position behind it.
const char* BracketSet(UtilBits* set, const char* p) {
    const char* q = p + 1;
    bool remove = false;
    // '^' does not mean the complement: it removes the listed characters from what is in the set
    // so far. "[a-z][^m]" leaves a to z without m, while "[^m][a-z]" keeps the m.
    if (*q == '^') {
        remove = true;
        ++q;
    }
    // A ']' ends the set even in first place, so "[]" adds nothing. The character itself can be
    // written as "&#93;".
    while (*q != '\0' && *q != ']') {
        const std::uint32_t lo = ReadChar(&q);
        // A '-' right before the ']' is no range: "[a-]" adds 'a' and then '-' in the next round.
        if (*q == '-' && q[1] != ']' && q[1] != '\0') {
            ++q;
            const std::uint32_t hi = ReadChar(&q);
            AddRange(set, lo, hi, remove);
        } else {
            Add(set, lo, remove);
        }
    }
    // An unclosed set ends at the terminator, which also ends the caller's loop.
    return *q == ']' ? q + 1 : q;
}

}  // namespace text_bits

KelErr TextBitsAbtPage(UtilBits* set, int kind, int page) {
    if (TextInfoLevelGet() > 1) std::printf("TextBitsAbtPage(%d,%d): \n", kind, page);
    // A null set or a page the kind does not have leaves everything unchanged and still returns 0.
    if (set == nullptr || page < 0 || page >= UtilKovPageCount(kind)) return 0;
    for (int b = 32; b <= 255; ++b) {
        if (b == 127) continue;
        char16_t v = 0;
        // Bytes without a mapping on this page are passed over.
        if (UtilKovToUni(static_cast<std::uint8_t>(b), kind, page, &v) != 0) continue;
        if (v >= 0xE000 && v <= 0xF8FF) {
            if (TextInfoLevelGet() > 1) std::printf("TextBitsAbtPage: 0x%4.4x ignore\n", static_cast<unsigned>(v));
            continue;
        }
        UtilBitsSet(set, v);
    }
    return 0;
}

KelErr TextBitsPattern(UtilBits* set, const char* pattern) {
    if (set == nullptr || pattern == nullptr) return 0;
    if (TextInfoLevelGet() > 1) std::printf("TextBitsPattern(\"%s\"): \n", pattern);
    const char* p = pattern;
    while (*p != '\0') {
        if (*p != '[') {
            text_bits::Add(set, text_bits::ReadChar(&p), false);
            continue;
        }
        if (p[1] == ':') {
            const char* q = p + 2;
            // The accepted characters leave out '/' and '.', so a name that reaches ClassFile
            // stays a plain file name in the base folder.
            while ((*q >= 'a' && *q <= 'z') || (*q >= 'A' && *q <= 'Z') || (*q >= '0' && *q <= '9') || *q == '-' ||
                   *q == '_')
                ++q;
            // "[:thai:]" is closed. "[:ab]" is not, and BracketSet then adds ':', 'a' and 'b'.
            const bool closed = q[0] == ':' && q[1] == ']';
            const std::string name(p + 2, static_cast<std::size_t>(q - (p + 2)));
            if (closed && text_bits::NamedClass(set, name)) {
                p = q + 2;
                continue;
            }
            if (TextInfoLevelGet() > 1) std::printf("TextBitsPattern: %s problem\n", p);
            if (closed) {
                if (name.size() < text_bits::kMaxClassName) text_bits::ClassFile(set, name);
                // Parsing goes on behind the class even when its name was too long or no file was
                // found.
                p = q + 2;
                continue;
            }
            // Not a class: a bracket set beginning with the ':'.
        }
        p = text_bits::BracketSet(set, p);
    }
    return 0;
}
