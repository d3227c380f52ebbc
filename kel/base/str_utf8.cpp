/*
 * Judges by the first byte alone, so a stray continuation byte such as 0x80 gives 1.
 */
#include "kel/base/str_utf8.h"

int StrChrLenUtf8(const char* p) {
    // As a signed char 0xC3 would be negative and give 1.
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0xC0) return 1;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    if (b < 0xF8) return 4;
    if (b < 0xFC) return 5;
    if (b < 0xFE) return 6;
    return 1;
}
