// The maker's code pages: a byte of a page to its Unicode value, with the
// digit and punctuation mappings (manager UTIL).
#include "kel/codepages/codepages.h"

#include "kel/base/kel_base.h"
#include "kel/codepages/util_codepages.h"
#include "kel/trace/trace.h"

// Turns one byte of an 8-bit page into a UTF-16 value by table lookup and then, if flags ask for
// it, folds digits and punctuation. The page count for a kind is what bounds the lookup, so it
// must match the table sizes.
int UtilKovPageCount(int kind) {
    if (kind == 0) return UTIL_KOV_KIND0_PAGES;
    if (kind == 1) return UTIL_KOV_KIND1_PAGES;
    return 0;
}

// The steps run in this order so that flags combine: with UTIL_DIGIT_ASCII and UTIL_DIGIT_PERSIAN,
// U+0665 first becomes '5' and then U+06F5. If both target flags are set, Arabic wins.
char16_t UtilDigitMap(char16_t v, std::uint32_t flags) {
    if ((flags & UTIL_DIGIT_ASCII) != 0) {
        if (v >= 0x06F0 && v <= 0x06F9) v = static_cast<char16_t>(u'0' + (v - 0x06F0));
        else if (v >= 0x0660 && v <= 0x0669) v = static_cast<char16_t>(u'0' + (v - 0x0660));
    }
    if (v >= u'0' && v <= u'9') {
        if ((flags & UTIL_DIGIT_ARABIC) != 0) v = static_cast<char16_t>(0x0660 + (v - u'0'));
        else if ((flags & UTIL_DIGIT_PERSIAN) != 0) v = static_cast<char16_t>(0x06F0 + (v - u'0'));
    }
    if ((flags & UTIL_PUNCT_ASCII) != 0) {
        if (v >= 0x2010 && v <= 0x2015) v = u'-';
        else if ((v >= 0x2018 && v <= 0x201B) || v == 0x2032) v = u'\'';
        else if ((v >= 0x201C && v <= 0x201F) || v == 0x2033) v = u'"';
        else if (v == 0x2039) v = u'<';
        else if (v == 0x203A) v = u'>';
    }
    return v;
}

KelErr UtilKovToUniEx(std::uint8_t byte, int kind, int page, char16_t* out, std::uint32_t flags) {
    if (out != nullptr) *out = 0;
    // An unknown kind has a page count of 0, so every page is refused here and the choice below
    // only sees kinds 0 and 1.
    if (page < 0 || page >= UtilKovPageCount(kind)) return UTIL_ERR_ARG;
    const char16_t v = kind == 0 ? kUtilKovKind0[page][byte] : kUtilKovKind1[page][byte];
    // A zero table entry means no character, except for byte 0, which maps to U+0000.
    if (v == 0 && byte != 0) {
        TraceOut(KEL_MGR_UTIL, 4, __FILE__, __LINE__, "\nUtilKovToUniEx(0x%2.2x,%d,%d): err=%d", byte, kind, page,
                 UTIL_ERR_NOCHAR);
        return UTIL_ERR_NOCHAR;
    }
    if (out != nullptr) *out = UtilDigitMap(v, flags);
    return 0;
}

KelErr UtilKovToUni(std::uint8_t byte, int kind, int page, char16_t* out) {
    return UtilKovToUniEx(byte, kind, page, out, 0);
}
