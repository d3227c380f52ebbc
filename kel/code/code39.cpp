// Code 39 (type 5): the 43 characters of the set with "*" as start and
// stop, wide elements of 2 or 3 modules, optional modulo-43 check character.
#include <cstring>
#include <new>

#include "kel/code/code.h"
#include "kel/code/code_tables.h"
#include "kel/code/code_text.h"

namespace code39 {

// Measures and paints a barcode in which each character is a fixed bit pattern between two "*"
// characters. The handler runs Info before Paint, because Info rejects empty or oversized data and
// leaves the row size from which the bit image is allocated. That image is lent to the block
// through codeImage while Paint fills and draws it. Modules and Image must agree on the width of
// each character, gap and check character, or the buffer and the drawn row no longer match.
TYcodeDef g_def{0, 50, 0, 10, 10, Code39Handler, {0, 0}};

const kelcode::Code39Char* Find(unsigned char c) {
    for (const kelcode::Code39Char& e : kelcode::kCode39Chars) {
        if (e.ascii == c) return &e;
    }
    return nullptr;
}

int Wide(const TYcodeBlk* blk) { return blk->codeRatio == 1 ? 3 : 2; }

// Modules of n data characters (64 bits: n comes from outside).
std::int64_t Modules(const TYcodeBlk* blk, std::size_t n) {
    // A character is three wide and six narrow elements plus a narrow gap, 3 * w + 7 modules; the
    // stop has no gap. Three data characters at w = 2 need 13 * 4 + 12 = 64 modules, or 77 with a
    // check character.
    const std::int64_t w = Wide(blk);
    std::int64_t m = (3 * w + 7) * (static_cast<std::int64_t>(n) + 1) + 3 * w + 6;
    if (blk->codeFlags & CODE_CHKDIGIT) m += 3 * w + 7;
    return m;
}

// The check character of the data, or 0 when a character is outside the set.
char CheckChar(const char* s) {
    int sum = 0;
    for (const char* p = s; *p != 0; ++p) {
        const kelcode::Code39Char* e = Find(static_cast<unsigned char>(*p));
        // "*" is refused as data because it marks the start and the stop.
        if (e == nullptr || e->ascii == '*') return 0;
        sum += e->checkValue;
    }
    // The sum modulo 43 is used as a table index, so the first 43 entries must stay in order of
    // check value. With the standard values A = 10 and B = 11, "AB" selects entry 21.
    return static_cast<char>(kelcode::kCode39Chars[sum % 43].ascii);
}

struct Writer {
    std::uint8_t* image;
    int pos = 0;
    void Char(const kelcode::Code39Char& e, int wide, bool gap) {
        const int bits = wide == 3 ? 15 : 12;
        const std::uint16_t p = wide == 3 ? e.wide3 : e.wide2;
        for (int b = bits - 1; b >= 0; --b) {
            if ((p >> b) & 1u) image[pos >> 3] |= static_cast<std::uint8_t>(0x80u >> (pos & 7));
            ++pos;
        }
        // The gap is light, so only the position moves; this relies on a zeroed buffer.
        if (gap) ++pos;
    }
};

KelErr Image(const TYcodeBlk* blk, std::uint8_t* image) {
    const int wide = Wide(blk);
    const kelcode::Code39Char* star = Find('*');
    Writer w{image};
    w.Char(*star, wide, true);
    for (const char* p = blk->codeStr; *p != 0; ++p) {
        const kelcode::Code39Char* e = Find(static_cast<unsigned char>(*p));
        if (e == nullptr || e->ascii == '*') return CODE_DAT_E;
        w.Char(*e, wide, true);
    }
    if (blk->codeFlags & CODE_CHKDIGIT) {
        const kelcode::Code39Char* e = Find(static_cast<unsigned char>(CheckChar(blk->codeStr)));
        if (e == nullptr) return CODE_DAT_E;
        w.Char(*e, wide, true);
    }
    w.Char(*star, wide, false);
    return 0;
}

}  // namespace code39

namespace code39 {

KelErr Info(TYcodeDef* def, TYcodeBlk* blk) {
    if (blk->codeStr == nullptr || blk->codeStr[0] == 0) return CODE_DAT_E;
    const std::int64_t m = Modules(blk, std::strlen(blk->codeStr));
    if (!CodeExtentFits(m)) return CODE_DAT_SIZE_E;
    // By default both quiet zones are reserved whatever the flags say; with g_CodePatch[1] set,
    // only the flagged ones count. For 64 modules at 2 dots and no quiet flags, that is 168 dots
    // against 128.
    std::int64_t quiet = def->quietLeft + def->quietRight;
    if (g_CodePatch[1] != 0) {
        quiet = ((blk->codeFlags & CODE_RUHEL) ? def->quietLeft : 0) + ((blk->codeFlags & CODE_RUHER) ? def->quietRight : 0);
    }
    const std::int64_t d = blk->codeDots;
    const KelErr size =
        CodeInfoSizeSet(blk, (m + quiet) * d, blk->codeHeight + ((blk->codeFlags & CODE_TEXT) ? d + 20 : 0));
    if (size != 0) return size;
    blk->codeInfo.codeZeile = static_cast<std::int16_t>((m + 7) / 8);
    return 0;
}

KelErr Paint(TYcodeDef* def, TYcodeBlk* blk) {
    const int d = blk->codeDots;
    const std::uint32_t f = blk->codeFlags;
    // INFO has checked the module count and the size.
    const int m = static_cast<int>(Modules(blk, std::strlen(blk->codeStr)));
    const int ql = (f & CODE_RUHEL) ? def->quietLeft * d : 0;
    const int qr = (f & CODE_RUHER) ? def->quietRight * d : 0;
    const int height = blk->codeHeight + ((f & CODE_TEXT) ? d + 20 : 0);
    const KelErr fit = CodeRectCheck(blk, ql + qr + m * d, height);
    if (fit != 0 && (f & CODE_OVFDRAW) == 0) return fit;
    // The bits are built before any drawing, so a character outside the set returns an error with
    // nothing painted.
    const KelErr err = Image(blk, blk->codeImage);
    if (err != 0) return err;
    CodeRowPaint(blk, static_cast<std::uint16_t>(m), static_cast<std::int16_t>(ql), 0, 0);
    if (f & CODE_TEXT) {
        char text[300];
        const char* src = (f & CODE_OCRTEXT) && blk->codeOcrStr != nullptr ? blk->codeOcrStr : blk->codeStr;
        std::size_t len = std::strlen(src);
        // 298 characters plus the check character and the terminating zero just fill the array.
        if (len > sizeof text - 2) len = sizeof text - 2;
        std::memcpy(text, src, len);
        // The check character comes from codeStr even when codeOcrStr supplies the visible text,
        // so it matches the bars.
        if (f & CODE_CHKDIGIT) text[len++] = CheckChar(blk->codeStr);
        text[len] = 0;
        CodeHriFontSetEan(blk, d, 1, 0x60);
        TYcodeTextPlace p{static_cast<std::int16_t>(d + 20), static_cast<std::int16_t>(ql), 0,
                          static_cast<std::uint16_t>(len), text};
        CodeTextPlace(blk, &p);
    }
    return fit;
}

}  // namespace code39

KelErr Code39Handler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk) {
    if (msg == TYcodeMsg::Init) return CodeDefPut(CODE_TYPE_CODE39, &code39::g_def);
    if (blk == nullptr) return CODE_FKT_E;
    if (def == nullptr) def = &code39::g_def;
    if (blk->codeRatio > 1) blk->codeRatio = 0;
    switch (msg) {
        case TYcodeMsg::Info: return code39::Info(def, blk);
        case TYcodeMsg::Paint: {
            KelErr err = code39::Info(def, blk);
            if (err != 0) return err;
            const std::size_t bytes = static_cast<std::size_t>(2 * blk->codeInfo.codeZeile + 1);
            std::uint8_t* image = new (std::nothrow) std::uint8_t[bytes]();
            if (image == nullptr) return CODE_MEM_E;
            std::uint8_t* saved = blk->codeImage;
            blk->codeImage = image;
            err = code39::Paint(def, blk);
            // The pointer is restored before the buffer is freed and on errors from Paint too, so
            // the block never keeps a dangling image.
            blk->codeImage = saved;
            delete[] image;
            return err;
        }
        default: return CODE_FKT_E;
    }
}

KelErr Code39ImageGet(TYcodeBlk* blk, std::uint8_t* image, int capacity, int* modules) {
    if (blk->codeStr == nullptr || blk->codeStr[0] == 0) return CODE_DAT_E;
    if (blk->codeRatio > 1) blk->codeRatio = 0;
    const std::int64_t m = code39::Modules(blk, std::strlen(blk->codeStr));
    // Both limits are tested before anything is written. The buffer must be zeroed by the caller,
    // since Image only sets dark modules.
    if (!CodeExtentFits(m) || (m + 7) / 8 > capacity) return CODE_DAT_SIZE_E;
    *modules = static_cast<int>(m);
    return code39::Image(blk, image);
}
