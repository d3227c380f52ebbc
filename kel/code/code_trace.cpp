// Trace dumps of code blocks, bit rows, bytes and words. They print only
// when called (the callers test the trace switches) and write to standard
// output.
#include <cstdio>

#include "kel/code/code.h"

// Prints code blocks and raw arrays as readable text on standard output and changes none of the
// data. The two block dumps accept a null block and stop after their heading, while the array
// dumps read their pointer untested and need a valid one whenever there is something to print.
// Null titles and labels print as empty text.
void CodeBlkTrace(const char* title, const TYcodeBlk* blk) {
    std::printf("%s: \n", title != nullptr ? title : "");
    if (blk == nullptr) return;
    std::printf(" codeID  = %d \n", blk->codeID);
    std::printf(" codeStr = \n");
    if (blk->codeStr != nullptr) {
        // A nonzero codeStringSizeLinear wins over the terminator, so data containing zero bytes
        // is dumped in full.
        const int n = blk->codeStringSizeLinear != 0 ? blk->codeStringSizeLinear : CodeStrLen(blk->codeStr);
        for (int i = 0; i < n; ++i) {
            // Going through unsigned char prevents sign extension: 0xE9 prints as e9 and 233, not
            // as a negative value widened to 32 bits.
            const unsigned b = static_cast<unsigned char>(blk->codeStr[i]);
            std::printf("   [%03d] = %2.2x %3d %c\n", i, b, b, (b >= 32 && b <= 126) ? static_cast<int>(b) : ' ');
        }
    }
    const TYgrRect& r = blk->codeRect;
    std::printf(" codeStringSizeLinear = %d \n", blk->codeStringSizeLinear);
    std::printf(" codeDots             = %d \n", blk->codeDots);
    std::printf(" codeHeight           = %d \n", blk->codeHeight);
    std::printf(" codeRect             = %d,%d ... %d,%d (w=%d, h=%d) \n", r.left, r.top, r.right, r.bottom,
                r.right - r.left, r.bottom - r.top);
    std::printf(" codeFlags            = ");
    if (blk->codeFlags & CODE_TEXT) std::printf("TEXT ");
    if (blk->codeFlags & CODE_RUHEL) std::printf("RUHEL ");
    if (blk->codeFlags & CODE_RUHER) std::printf("RUHER ");
    if (blk->codeFlags & CODE_RUHET) std::printf("RUHET ");
    if (blk->codeFlags & CODE_RUHEB) std::printf("RUHEB ");
    if (blk->codeFlags & CODE_MINIMAL_HEIGHT) std::printf("MINIMAL_HEIGHT ");
    std::printf("\n");
    std::printf(" codeInfo.codeBreite   = %d \n", blk->codeInfo.codeBreite);
    std::printf(" codeInfo.codeHoehe    = %d \n", blk->codeInfo.codeHoehe);
    std::printf(" codeInfo.balkenHeight = %d \n", blk->codeInfo.balkenHeight);
    std::printf(" codeAngle             = %d \n", blk->codeAngle);
    std::printf(" codeCorrLevel         = %d \n", blk->codeCorrLevel);
    std::printf(" codeCols              = %d \n", blk->codeCols);
}

void CodeBlkStrTrace(const char* title, const TYcodeBlk* blk) {
    std::printf("%s: \n", title != nullptr ? title : "");
    // Printed before the null test, so the output shows that the block pointer was null.
    std::printf("%p \n", static_cast<const void*>(blk));
    if (blk == nullptr) return;
    // The text must be zero-terminated and is cut at its first zero byte, unlike in CodeBlkTrace.
    // Null prints the pointer alone, because %s may not be given a null pointer.
    auto one = [](const char* name, const char* text) {
        std::printf(" %s=%p ", name, static_cast<const void*>(text));
        if (text != nullptr) std::printf("\"%s\"", text);
        std::printf("\n");
    };
    one("codeStr", blk->codeStr);
    one("codeOcrStr", blk->codeOcrStr);
    one("codeStrComposite", blk->codeStrComposite);
}

void CodeBitsTrace(const char* label, const std::uint8_t* bits, int count) {
    std::printf("  %13s=", label != nullptr ? label : "");
    std::printf("%8p \"", static_cast<const void*>(bits));
    for (int i = 0; i < count; ++i) {
        if (i > 0 && i % 32 == 0) std::printf("\n%*s", 27, "");
        // Bits count from the top of each byte: bit 10 is in byte 1 under mask 0x20.
        std::printf("%c", (bits[i >> 3] & (0x80u >> (i & 7))) ? '1' : '0');
    }
    std::printf("\"\n");
}

void CodeBytesTrace(const char* label, const std::uint8_t* bytes, int count) {
    std::printf("%s:", label != nullptr ? label : "");
    // A count of 0 means zero-terminated data, so 41 42 00 prints two bytes; a positive count
    // prints zero bytes too.
    for (int i = 0; count == 0 ? bytes[i] != 0 : i < count; ++i) {
        if (i % 16 == 0) std::printf("\n ");
        std::printf("%2.2X ", bytes[i]);
    }
    std::printf("\n");
}

// Here a count of 0 prints just the label, as words have no terminator form.
void CodeWordsTrace(const char* label, const std::uint16_t* words, int count) {
    std::printf("%s:", label != nullptr ? label : "");
    for (int i = 0; i < count; ++i) {
        if (i % 8 == 0) std::printf("\n ");
        std::printf("%4.4X ", words[i]);
    }
    std::printf("\n");
}

// Prints no line end, so calls can be strung together. Value 6 with count 4 gives 0110; count may
// be at most 32, the width of the shifted value.
void CodeValueBitsTrace(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) std::printf("%c", ((value >> i) & 1u) ? '1' : '0');
}
