#include "quarn/qn_utf8.h"

namespace qnutf8 {

int SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xC0) return 1;  // stray continuation byte: step over it alone
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF8) return 4;
    if (lead < 0xFC) return 5;
    if (lead < 0xFE) return 6;
    return 1;
}

const char* Next(const char* p) {
    if (p == nullptr || *p == '\0') return p;
    const int n = SequenceLength(static_cast<unsigned char>(*p));
    int i = 1;
    while (i < n && p[i] != '\0') ++i;
    return p + i;
}

int Decode(const char* p, std::uint32_t* codePoint) {
    *codePoint = 0;
    if (p == nullptr || *p == '\0') return 0;
    const unsigned char lead = static_cast<unsigned char>(*p);
    const int n = SequenceLength(lead);
    if (n == 1) {
        *codePoint = lead;
        return 1;
    }
    static const unsigned char kLeadMask[7] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
    std::uint32_t cp = lead & kLeadMask[n];
    int i = 1;
    for (; i < n && p[i] != '\0'; ++i) cp = (cp << 6) | (static_cast<unsigned char>(p[i]) & 0x3F);
    *codePoint = cp;
    return i;
}

int Encode(std::uint32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    int n;
    unsigned char lead;
    if (cp < 0x800) { n = 2; lead = 0xC0; }
    else if (cp < 0x10000) { n = 3; lead = 0xE0; }
    else if (cp < 0x200000) { n = 4; lead = 0xF0; }
    else if (cp < 0x4000000) { n = 5; lead = 0xF8; }
    else { n = 6; lead = 0xFC; cp &= 0x7FFFFFFF; }
    for (int i = n - 1; i > 0; --i) {
        out[i] = static_cast<char>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = static_cast<char>(lead | cp);
    return n;
}

void AppendEncoded(std::string& out, std::uint32_t codePoint) {
    char bytes[6];
    out.append(bytes, static_cast<std::size_t>(Encode(codePoint, bytes)));
}

std::uint32_t CountChars(const char* text) {
    std::uint32_t n = 0;
    if (text == nullptr) return 0;
    while (*text != '\0') {
        text = Next(text);
        ++n;
    }
    return n;
}

std::uint16_t CodePageToUnicode(unsigned char b) {
    if (b < 0x80) return b;
    switch (b) {
        case 0x93: return 0x20AC;
        case 0x90: return 0x231B;
        case 0xA0: return 0x20A6;
        case 0xB1: return 0x20B9;
        case 0xB2: return 0x00BC;
        case 0xB3: return 0x0153;
        case 0xB4: return 0x0152;
        case 0xBB: return 0x212E;
        case 0xBC: return 0x221A;
        case 0xD7: return 0x01E6;
        case 0xF7: return 0x015E;
        case 0xB6: case 0xB7: case 0xDD: case 0xFD: case 0xFF: return 0;
        default: break;
    }
    if (b <= 0x84 || (b >= 0x86 && b <= 0x8E)) return 0;
    // The maker's glyphs without a Unicode character sit in the private-use area.
    if (b == 0x85 || b <= 0x9F || (b >= 0xB8 && b <= 0xBE)) return static_cast<std::uint16_t>(0xE000 + (b - 0x80));
    return b;  // Latin-1
}

bool CodePageToUtf8(const unsigned char* text, std::string& out) {
    for (; *text != 0; ++text) {
        const std::uint16_t u = CodePageToUnicode(*text);
        if (u == 0) return false;
        AppendEncoded(out, u);
    }
    return true;
}

void Utf16ToUtf8(const char16_t* units, std::string& out) {
    for (; *units != 0; ++units) {
        std::uint32_t cp = *units;
        if (cp >= 0xD800 && cp <= 0xDBFF && units[1] >= 0xDC00 && units[1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(units[1]) - 0xDC00);
            ++units;
        }
        AppendEncoded(out, cp);
    }
}

std::u16string Utf8ToUtf16(const char* text) {
    std::u16string out;
    std::uint32_t cp;
    int n;
    while (text != nullptr && (n = Decode(text, &cp)) > 0) {
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp > 0xFFFF ? 0xFFFD : cp));
        }
        text += n;
    }
    return out;
}

std::uint32_t FoldCase(std::uint32_t cp) {
    if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;     // Latin-1
    if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 0x20;  // Greek
    if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;                 // Cyrillic
    if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
    if (cp >= 0x100 && cp <= 0x17F && cp != 0x130 && cp != 0x131 && cp != 0x138 && cp != 0x149 && cp != 0x17F) {
        // Latin Extended-A: pairs alternate, except the run 0x139..0x148 and 0x179..0x17E.
        const bool oddUpper = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
        if (oddUpper) return (cp & 1) ? cp + 1 : cp;
        return (cp & 1) ? cp : cp + 1;
    }
    return cp;
}

}  // namespace qnutf8
