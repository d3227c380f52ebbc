// UPC add-on symbols: the 2-digit (type 13) and 5-digit (type 14)
// supplements of EAN/UPC, drawn as symbols of their own with the digits
// above the bars.
#include <cstring>

#include "kel/code/code.h"
#include "kel/code/code_internal.h"
#include "kel/code/code_tables.h"
#include "kel/code/code_text.h"

namespace code_addon {

// Sizes, encodes and paints the 2-digit and 5-digit supplements. The two public handlers register
// their definition on Init and pass the other messages to Handle, where Paint first runs Info to
// fill codeInfo. Painting takes its modules from CodeUpcAddOnImageGet, which validates the digits
// and derives the parity row from them. The type's digit count steers all of this, and 0 marks a
// foreign type.
TYcodeDef g_def2{0, 2, 0, 2, 5, CodeUpcAddOn2Handler, {0, 0}};
TYcodeDef g_def5{0, 5, 0, 2, 5, CodeUpcAddOn5Handler, {0, 0}};

int Digits(TYcodeType type) { return type == CODE_TYPE_UPCADDON2 ? 2 : type == CODE_TYPE_UPCADDON5 ? 5 : 0; }
// Modules without quiet zones: a start guard of 4, 7 per digit and 2 per separator, so 4 + 14 + 2
// = 20 and 4 + 35 + 8 = 47.
int Width(int digits) { return digits == 2 ? 20 : 47; }

// Only sets bits, so the image must be zeroed beforehand; pos ends as the number of modules
// written.
struct Writer {
    std::uint8_t* image;
    int pos = 0;
    void Bits(std::uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if ((v >> i) & 1u) image[pos >> 3] |= static_cast<std::uint8_t>(0x80u >> (pos & 7));
            ++pos;
        }
    }
    void Str(const char* m) {
        for (; *m != 0; ++m) Bits(*m == '1' ? 1u : 0u, 1);
    }
};

// Adds up in 64 bits before CodeInfoSizeSet receives the size. Two digits at 3 dots, height 60,
// with both side zones, text and the bar give 60 + 6 + 15 = 81 by 60 + 26 + 6 = 92. Paint repeats
// these sums, so change both together.
KelErr Info(TYcodeBlk* blk) {
    const int n = Digits(blk->codeID);
    if (n == 0) return CODE_DAT_E;
    const std::int64_t x = blk->codeDots;
    const std::uint32_t f = blk->codeFlags;
    std::int64_t w = x * Width(n);
    if (f & CODE_RUHEL) w += 2 * x;
    if (f & CODE_RUHER) w += 5 * x;
    std::int64_t h = blk->codeHeight;
    if (f & CODE_TEXT) h += 2 * x + 20;
    if ((f & CODE_NOBAR) == 0) h += 2 * x;
    blk->codeInfo.codeZeile = static_cast<std::int16_t>(n == 2 ? 3 : 6);
    return CodeInfoSizeSet(blk, w, h);
}

KelErr Paint(TYcodeBlk* blk) {
    const int n = Digits(blk->codeID);
    if (n == 0) return CODE_DAT_E;
    const int x = blk->codeDots;
    const std::uint32_t f = blk->codeFlags;
    const int bar = (f & CODE_NOBAR) ? 0 : 2 * x;
    const int t = (f & CODE_TEXT) ? 2 * x + 20 : 0;
    const int ql = (f & CODE_RUHEL) ? 2 * x : 0;
    const int qr = (f & CODE_RUHER) ? 5 * x : 0;
    const int w = Width(n);
    CodeTextDirSet(blk->grafHdl, blk->codeAngle);
    const KelErr fit = CodeRectCheck(blk, ql + w * x + qr, bar + t + blk->codeHeight);
    // With CODE_OVFDRAW the symbol is painted although it does not fit, and the last line still
    // returns the misfit.
    if (fit != 0 && (f & CODE_OVFDRAW) == 0) return fit;
    std::uint8_t image[16] = {};
    int modules = 0;
    const KelErr err = CodeUpcAddOnImageGet(blk, image, &modules);
    if (err != 0) return err;
    std::uint8_t* saved = blk->codeImage;
    // The row painter gets its modules through the block, so the local image is lent to it and the
    // old pointer restored before the array goes out of scope.
    blk->codeImage = image;
    CodeBalkenPaint(blk, static_cast<std::int16_t>(ql), static_cast<std::int16_t>(t), static_cast<std::int16_t>(bar),
                    static_cast<std::uint16_t>(w));
    CodeRowPaint(blk, static_cast<std::uint16_t>(modules), static_cast<std::int16_t>(ql),
                 static_cast<std::int16_t>(t + bar), 0);
    blk->codeImage = saved;
    if (f & CODE_TEXT) {
        CodeHriFontSetScale(blk, x, 1, 0x60);
        // Read after the font is set, since centring needs the scale in force. It counts 8 dots
        // per digit: 2 digits at scale 2 take 32 of 60 dots, leaving 14 on the left.
        const int scale = CodeTextScaleXGet(blk->grafHdl);
        // The pen sits X + 20 dots below the top: height X + 20 - codeHeight
        // cancels the bar height that the placement adds.
        TYcodeTextPlace p{static_cast<std::int16_t>(x + 20 - blk->codeHeight),
                          static_cast<std::int16_t>(ql + (w * x - n * scale * 8) / 2), 0,
                          static_cast<std::uint16_t>(n), blk->codeStr};
        CodeTextPlace(blk, &p);
    }
    return fit;
}

KelErr Handle(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk) {
    switch (msg) {
        case TYcodeMsg::Info: return blk != nullptr ? Info(blk) : KelErr{CODE_DAT_E};
        case TYcodeMsg::Paint: {
            if (blk == nullptr) return CODE_DAT_E;
            const KelErr err = Info(blk);
            return err != 0 ? err : Paint(blk);
        }
        case TYcodeMsg::Check:
        case TYcodeMsg::Varpz: return 0;
        default: return CODE_FKT_E;
    }
}

}  // namespace code_addon

// The result selects the parity row: "53" gives 53 % 4 = 1, and "52495" gives (3 * 14 + 9 * 11) %
// 10 = 1. A short string fails at its terminator, characters past the digits are ignored, and
// *value is written only on success.
KelErr CodeUpcAddOnCheck(const char* text, int digits, int* value) {
    if (digits != 2 && digits != 5) return CODE_DAT_SIZE_E;
    if (text == nullptr) return CODE_DAT_E;
    int d[5] = {};
    for (int i = 0; i < digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return CODE_DAT_E;
        d[i] = text[i] - '0';
    }
    if (digits == 2) {
        *value = (10 * d[0] + d[1]) % 4;
    } else {
        *value = (3 * (d[0] + d[2] + d[4]) + 9 * (d[1] + d[3])) % 10;
    }
    return 0;
}

KelErr CodeUpcAddOnImageGet(const TYcodeBlk* blk, std::uint8_t* image, int* modules) {
    const int n = code_addon::Digits(blk->codeID);
    if (n == 0 || blk->codeStr == nullptr) return CODE_DAT_E;
    int check = 0;
    const KelErr err = CodeUpcAddOnCheck(blk->codeStr, n, &check);
    if (err != 0) return err;
    const char* parity = n == 2 ? kelcode::kAddOn2Parity[check] : kelcode::kAddOn5Parity[check];
    code_addon::Writer w{image};
    w.Str(kelcode::kAddOnStartGuard);
    for (int i = 0; i < n; ++i) {
        if (i > 0) w.Str(kelcode::kAddOnSeparator);
        // In 0..9 because CodeUpcAddOnCheck has accepted the text, so it can index the digit sets.
        const int digit = blk->codeStr[i] - '0';
        w.Bits(parity[i] == 'G' ? kelcode::kEanSetB[digit] : kelcode::kEanSetA[digit], 7);
    }
    *modules = w.pos;
    return 0;
}

KelErr CodeUpcAddOn2Handler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk) {
    // Hands over the address of the definition, which therefore has static lifetime.
    if (msg == TYcodeMsg::Init) return CodeDefPut(CODE_TYPE_UPCADDON2, &code_addon::g_def2);
    return code_addon::Handle(def, msg, blk);
}

KelErr CodeUpcAddOn5Handler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk) {
    if (msg == TYcodeMsg::Init) return CodeDefPut(CODE_TYPE_UPCADDON5, &code_addon::g_def5);
    return code_addon::Handle(def, msg, blk);
}
