// UTF-8 <-> UTF-16 conversion.
#include "platform/utf16/utf16.h"

#include <algorithm>

namespace kov {

namespace utf {

constexpr char32_t kReplacement = 0xFFFD;

// Expects a code point up to 0x10FFFF that is no surrogate; it checks neither, so callers replace
// bad values first. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give
// E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Above the 16-bit range the 20 bits left after the subtraction are split ten and ten: U+1F600
// becomes 0xF600, whose halves 0x3D and 0x200 give D83D DE00.
void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Decodes one UTF-8 sequence at text[i]; advances i. Overlong forms,
// surrogates and truncated sequences give U+FFFD and consume one byte.
char32_t DecodeUtf8(std::string_view text, std::size_t& i) {
    // The cast keeps bytes from 0x80 up positive where char is signed; the comparisons below
    // depend on it.
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra = 0;
    char32_t cp = 0;
    // Smallest code point that needs this sequence length; a smaller result is an overlong form.
    char32_t minimum = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
        minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
        minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
        minimum = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    for (int k = 1; k <= extra; ++k) {
        // Only the lead byte is skipped on failure, so the next call looks at the following byte
        // afresh and a valid character right after a broken sequence is kept: "\xC3z" gives U+FFFD
        // and then z.
        if (i + k >= text.size()) {
            ++i;
            return kReplacement;
        }
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // These can only be checked on the assembled value: C0 AF decodes to 0x2F, below the minimum
    // 0x80, and F4 90 80 80 to 0x110000.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

}  // namespace utf

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // Enough for any input: no byte yields more than one unit, and a four-byte character yields
    // two.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) utf::AppendUtf16(out, utf::DecodeUtf8(text, i));
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    // Only a starting size, since one unit can become three bytes.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // The bound on i + 1 comes before the reads of the next unit, so a high surrogate at the
        // end falls through to the replacement below.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i passes
            // over the low half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = utf::kReplacement;
        }
        utf::AppendUtf8(out, cp);
    }
    return out;
}

// When the whole text fits, n equals its size and nothing is cut, even if the text itself ends in
// a broken sequence. Continuation bytes without a lead can shorten the prefix to 0.
std::size_t Utf8WholePrefix(std::string_view text, std::size_t room) {
    std::size_t n = std::min(room, text.size());
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

std::size_t Utf16WholePrefix(std::u16string_view text, std::size_t room) {
    std::size_t n = std::min(room, text.size());
    const auto high = [](char16_t c) { return c >= 0xD800 && c <= 0xDBFF; };
    const auto low = [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
    // Both halves must be there: a lone low surrogate after the cut belongs to no pair and leaves
    // n as it is.
    if (n > 0 && n < text.size() && low(text[n]) && high(text[n - 1])) --n;
    return n;
}

}  // namespace kov
