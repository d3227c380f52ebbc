/*
 * Counts and skips characters with the same StrChrNextUtf8 step, so a count from CountChars passed
 * to SkipChars ends exactly at the terminating NUL.
 */
#include "quarn/qn_utf8.h"

#include "kel/str/str.h"

namespace qnutf8 {

std::uint32_t CountChars(const char* text) {
    if (text == nullptr) return 0;
    std::uint32_t n = 0;
    for (const char* p = text; *p != '\0'; p = StrChrNextUtf8(p)) ++n;
    return n;
}

const char* SkipChars(const char* text, std::uint32_t count) {
    if (text == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < count && *text != '\0'; ++i) text = StrChrNextUtf8(text);
    return text;
}

}  // namespace qnutf8
