// Code 128 (type 3) and GS1-128 (type 2): the layout encoder. It chooses the
// code sets from the data, builds the list of symbol values (start .. stop)
// once per message and derives both the size and the drawn modules from it,
// so INFO and PAINT always agree.
#include <cstring>

#include "kel/code/code.h"
#include "kel/code/code128_sets.h"
#include "kel/code/code_tables.h"
#include "kel/code/code_text.h"

namespace code128 {

// Code128Handler and Ean128Handler register these records on Init. Each record names its own
// handler, though both end in the same code.
TYcodeDef g_defCode128{0, 127, 0, 10, 10, Code128Handler, {0, 0}};
TYcodeDef g_defEan128{0, 48, 0, 10, 10, Ean128Handler, {0, 0}};

// Working record of one message (on the handler's stack).
struct Work {
    // Only the first count entries are valid. They include the start, check and stop values.
    std::uint8_t values[kelcode128::kMaxSymbols];
    int count = 0;
    int codeWidth = 0;   // modules
};

// The linkage flag wins over both UPOS flags, so such a message stays with this encoder. A null
// block counts as not UPOS.
bool UposMode(const TYcodeBlk* blk) {
    return blk != nullptr && (blk->codeFlags & (CODE_UPOSESC | CODE_UPOSAUTO)) != 0 &&
           (blk->codeFlags & CODE_LINKAGE) == 0;
}

// Fills w for both symbologies. codeID alone decides whether the GS1 rules apply, so it must be
// set before any call.
KelErr Build(const TYcodeBlk* blk, Work& w) {
    const char* data = nullptr;
    std::uint16_t len = 0;
    CodeStrGet(blk, &data, &len);
    if (data == nullptr || len == 0) return CODE_DAT_E;
    const bool gs1 = blk->codeID == CODE_TYPE_EAN128;
    if (len > 127) return CODE_DAT_SIZE_E;
    if (gs1) {
        int plain = 0;
        for (int i = 0; i < len; ++i) {
            // The cast matters where char is signed: a byte above 127 would otherwise compare as
            // negative.
            if (static_cast<unsigned char>(data[i]) != CODE_FNC1) ++plain;
        }
        // FNC1 separators don't use up the 48 characters, but they do count towards the 127 bytes
        // above.
        if (plain > 48) return CODE_DAT_SIZE_E;
    }
    kelcode128::Options opt;
    opt.gs1 = gs1;
    opt.check = true;  // every reader needs the check character
    opt.linkage = gs1 && (blk->codeFlags & CODE_LINKAGE) != 0;
    opt.linkageCcA = blk->codeIdLinear == 12;
    const KelErr err = kelcode128::AutoValues(reinterpret_cast<const std::uint8_t*>(data), len, opt, w.values,
                                              kelcode128::kMaxSymbols, &w.count);
    if (err != 0) return err;
    // The limit covers start, FNC1, check and stop too. 48 digits pack in pairs into 24 + 4 = 28
    // values and pass; 32 capital letters give 36 and fail, although they are below 48 characters.
    if (gs1 && w.count > 35) return CODE_DAT_SIZE_E;
    // Each symbol is 11 modules wide and the stop has 13, hence the extra 2. "AB" gives start, A,
    // B, check and stop: 5 * 11 + 2 = 57.
    w.codeWidth = 11 * w.count + 2;
    return 0;
}

// Bits are only ORed in, so the caller must clear the buffer first.
void Image(const Work& w, std::uint8_t* image) {
    int pos = 0;
    for (int i = 0; i < w.count; ++i) {
        const int v = w.values[i];
        const int bits = v == 106 ? 13 : 11;
        const std::uint16_t p = kelcode::kCode128Patterns[v];
        for (int b = bits - 1; b >= 0; --b) {
            // The leftmost module is the top bit of byte 0. Module 11, the first of the second
            // symbol, is bit 0x10 of byte 1.
            if ((p >> b) & 1u) image[pos >> 3] |= static_cast<std::uint8_t>(0x80u >> (pos & 7));
            ++pos;
        }
    }
}

}  // namespace code128

KelErr Code128Info(TYcodeDef* def, TYcodeBlk* blk) {
    if (def == nullptr) CodeDefGet(blk->codeID, &def);
    if (def == nullptr) return CODE_ID_E;
    code128::Work w;
    const KelErr err = code128::Build(blk, w);
    if (err != 0) return err;
    int quiet = def->quietLeft + def->quietRight;
    // With this patch set, a quiet zone counts only if its flag is set, as in Code128Paint.
    if (g_CodePatch[1] != 0) {
        quiet = ((blk->codeFlags & CODE_RUHEL) ? def->quietLeft : 0) + ((blk->codeFlags & CODE_RUHER) ? def->quietRight : 0);
    }
    // 64-bit arithmetic keeps the products below from overflowing before CodeInfoSizeSet gets
    // them.
    const std::int64_t d = blk->codeDots;
    std::int64_t h = blk->codeHeight;
    // Code128Paint adds the same d + 24 for the text line; change both together.
    if (blk->codeFlags & CODE_TEXT) h += d + 24;
    const KelErr size = CodeInfoSizeSet(blk, (w.codeWidth + quiet) * d, h);
    if (size != 0) return size;
    // Row bytes rounded up, plus one: 57 modules give 8 + 1 = 9. Code128Handler sizes its paint
    // buffer from this.
    blk->codeInfo.codeZeile = static_cast<std::int16_t>((w.codeWidth + 7) / 8 + 1);
    return 0;
}

KelErr Code128Paint(TYcodeDef* def, TYcodeBlk* blk) {
    if (def == nullptr) CodeDefGet(blk->codeID, &def);
    if (def == nullptr) return CODE_ID_E;
    code128::Work w;
    KelErr err = code128::Build(blk, w);
    if (err != 0) return err;
    const int d = blk->codeDots;
    const std::uint32_t f = blk->codeFlags;
    const int ql = (f & CODE_RUHEL) ? def->quietLeft * d : 0;
    const int qr = (f & CODE_RUHER) ? def->quietRight * d : 0;
    const int width = ql + w.codeWidth * d + qr;
    int height = blk->codeHeight;
    if (f & CODE_TEXT) height += d + 24;
    const KelErr fit = CodeRectCheck(blk, width, height);
    if (fit != 0 && (f & CODE_OVFDRAW) == 0) return fit;

    const int rowBytes = (w.codeWidth + 7) / 8;
    std::uint8_t local[2 * 256 + 4];
    // A buffer supplied by the caller must hold the 2 * (rowBytes + 1) + 1 bytes cleared below.
    std::uint8_t* image = blk->codeImage;
    std::uint8_t* saved = blk->codeImage;
    if (image == nullptr) image = local;
    std::memset(image, 0, static_cast<std::size_t>(2 * (rowBytes + 1) + 1));
    code128::Image(w, image);
    blk->codeImage = image;
    CodeRowPaint(blk, static_cast<std::uint16_t>(w.codeWidth), static_cast<std::int16_t>(ql), 0, 0);
    // The caller's pointer goes back, so the block never keeps the address of the local array.
    blk->codeImage = saved;

    if (f & CODE_TEXT) {
        TYgrPort* port = blk->grafHdl;
        char text[256];
        int n = 0;
        if (f & CODE_OCRTEXT) {
            if (blk->codeOcrStr != nullptr) {
                n = static_cast<int>(std::strlen(blk->codeOcrStr));
                // Leaves room for the terminator written at text[n].
                if (n > 255) n = 255;
                std::memcpy(text, blk->codeOcrStr, static_cast<std::size_t>(n));
            }
        } else {
            const char* data = nullptr;
            std::uint16_t len = 0;
            CodeStrGet(blk, &data, &len);
            CodeHriText(text, data, static_cast<char>(blk->codeSubstChar), len > 255 ? 255 : len, &n);
        }
        text[n] = 0;
        CodeHriFontSetEan(blk, d, 0, 0x60);
        // Text wider than the symbol falls back to horizontal scale 1; the vertical scale is
        // passed back unchanged.
        if (CodeTextWidth(port, static_cast<std::uint16_t>(n), text) + ql > width) CodeTextScaleSet(port, 1, CodeTextScaleYGet(port));
        TYcodeTextPlace p{static_cast<std::int16_t>(d + 20), static_cast<std::int16_t>(ql), 0,
                          static_cast<std::uint16_t>(n), text};
        CodeTextPlace(blk, &p);
    }
    // With OVFDRAW the symbol is drawn, and the overflow is still reported.
    err = fit;
    return err;
}

// Hands out the finished values, check and stop included. On an error neither values nor count is
// touched.
KelErr Code128Values(const TYcodeBlk* blk, std::uint8_t* values, int capacity, int* count) {
    code128::Work w;
    const KelErr err = code128::Build(blk, w);
    if (err != 0) return err;
    if (w.count > capacity) return CODE_DAT_SIZE_E;
    std::memcpy(values, w.values, static_cast<std::size_t>(w.count));
    *count = w.count;
    return 0;
}

KelErr Code128Handler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk) {
    // Init comes first because it needs nothing from the block.
    if (msg == TYcodeMsg::Init) return CodeDefPut(CODE_TYPE_CODE128, &code128::g_defCode128);
    if (code128::UposMode(blk)) return Code128Upos(msg, blk);
    switch (msg) {
        case TYcodeMsg::Info: return Code128Info(def, blk);
        case TYcodeMsg::Paint: {
            // Info must run before the buffer is sized, since it sets codeZeile; its errors end
            // the message before anything is drawn.
            KelErr err = Code128Info(def, blk);
            if (err != 0) return err;
            const std::size_t bytes = static_cast<std::size_t>(2 * blk->codeInfo.codeZeile + 1);
            std::uint8_t image[2 * 256 + 4];
            if (bytes > sizeof image) return CODE_DAT_SIZE_E;
            std::memset(image, 0, bytes);
            std::uint8_t* saved = blk->codeImage;
            blk->codeImage = image;
            err = Code128Paint(def, blk);
            blk->codeImage = saved;
            return err;
        }
        case TYcodeMsg::Check:
        case TYcodeMsg::Varpz: return CODE_FKT_E;
        default: return 0;
    }
}

// Only Init differs. Later messages share the code above, where Build tells GS1 by the codeID of
// the block.
KelErr Ean128Handler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk) {
    if (msg == TYcodeMsg::Init) return CodeDefPut(CODE_TYPE_EAN128, &code128::g_defEan128);
    return Code128Handler(def, msg, blk);
}
