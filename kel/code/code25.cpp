// Interleaved 2 of 5 (type 4, any even digit count) and ITF (type 6: fixed
// lengths, modulo-10 check digit, bearer bars, centred text line). Both
// share the pattern builder.
#include <cstring>
#include <new>

#include "kel/code/code.h"
#include "kel/code/code_tables.h"
#include "kel/code/code_text.h"

namespace code25 {

// Measures and paints two barcode types that code digits in pairs, one digit in five bars and the
// next in the five spaces between them. Both handlers go through Dispatch, which measures before
// it paints, allocates a zeroed bit image from the measured row size, and has Image fill it and
// Bars draw it. The block carries state between the steps: GeometryGet may change codeRatio and
// codeDots, so it must run before codeDots is used for any size. The ITF path also rebuilds its
// digits with a computed check digit, both when measuring and when painting.
TYcodeDef g_def25{0, 50, 0, 10, 10, Code25Handler, {0, 0}};
TYcodeDef g_defItf{0, 50, 0, 11, 11, CodeItfHandler, {0, 0}};

// For each ratio narrow * unit equals codeDots, so a ratio only changes how finely a module is
// divided. With ratio 2 and 4 dots, a narrow element is 2 units of 2 dots and a wide one 5 units,
// or 10 dots.
struct Geometry {
    int narrow;   // drawing units
    int wide;
    int unit;     // dots per drawing unit
};

// Ratio 0: 1/2, 1: 1/3, 2: 2/5 in units of half a module (codeDots made even).
Geometry GeometryGet(TYcodeBlk* blk) {
    // The fallback to ratio 0 is written into the block, so a later call computes the same
    // geometry.
    if (blk->codeRatio > 2 || blk->codeRatio < 0) blk->codeRatio = 0;
    if (blk->codeRatio == 2) {
        // A wide element of 2.5 modules needs half a module to be a whole number of dots: codeDots
        // 5 becomes 4 and unit 2. The rounded value stays in the block, so quiet zones and heights
        // follow it.
        blk->codeDots = static_cast<std::uint16_t>(blk->codeDots & ~1u);
        return Geometry{2, 5, blk->codeDots / 2};
    }
    return Geometry{1, blk->codeRatio == 1 ? 3 : 2, blk->codeDots};
}

// Drawing units of a symbol of `digits` digits (64 bits: the count comes from outside).
std::int64_t Modules(const Geometry& g, std::size_t digits) {
    // A digit takes three narrow and two wide elements; start and stop together add one wide and
    // six narrow. Six digits need 7 * 6 + 2 + 6 = 50 units at ratio 0 and 9 * 6 + 3 + 6 = 63 at
    // ratio 1.
    return (3 * g.narrow + 2 * g.wide) * static_cast<std::int64_t>(digits) + g.wide + 6 * g.narrow;
}

bool AllDigits(const char* s, int n) {
    for (int i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// Packs units with the highest bit first, so unit 10 is bit 0x20 of byte 1. A space only advances
// pos, so the caller must pass a zeroed buffer with room for the Modules() count of bits.
struct Writer {
    std::uint8_t* image;
    int pos = 0;
    void Element(bool bar, int width) {
        for (int i = 0; i < width; ++i) {
            if (bar) image[pos >> 3] |= static_cast<std::uint8_t>(0x80u >> (pos & 7));
            ++pos;
        }
    }
};

// Start, digit pairs (bars from the first, spaces from the second), stop.
KelErr Image(const char* digits, int n, const Geometry& g, std::uint8_t* image) {
    // The even count keeps digits[i + 1] inside the data, and the digit test keeps the table index
    // within 0 to 9.
    if (n == 0 || n % 2 != 0 || !AllDigits(digits, n)) return CODE_DAT_E;
    Writer w{image};
    auto width = [&](char e) { return e == 'W' ? g.wide : g.narrow; };
    const char* start = kelcode::kItfStartElements;
    for (int i = 0; start[i] != 0; ++i) w.Element(i % 2 == 0, width(start[i]));
    for (int i = 0; i < n; i += 2) {
        const char* bars = kelcode::kItfDigitElements[digits[i] - '0'];
        const char* spaces = kelcode::kItfDigitElements[digits[i + 1] - '0'];
        for (int k = 0; k < 5; ++k) {
            // For the pair "27" the five bars carry the 2 and the five spaces the 7, alternating
            // element by element.
            w.Element(true, width(bars[k]));
            w.Element(false, width(spaces[k]));
        }
    }
    const char* stop = kelcode::kItfStopElements;
    for (int i = 0; stop[i] != 0; ++i) w.Element(i % 2 == 0, width(stop[i]));
    return 0;
}

// Quiet zones are counted in modules, not drawing units, hence the factor codeDots: 10 modules at
// 3 dots give 30 dots. Call it after GeometryGet, which may round codeDots.
int QuietDots(const TYcodeDef* def, const TYcodeBlk* blk, bool left) {
    const std::uint32_t flag = left ? CODE_RUHEL : CODE_RUHER;
    return (blk->codeFlags & flag) ? (left ? def->quietLeft : def->quietRight) * blk->codeDots : 0;
}

// Writes the size of a symbol of `modules` drawing units and `height` dots
// into codeInfo; CODE_DAT_SIZE_E when either does not fit.
KelErr SizeSet(const TYcodeDef* def, TYcodeBlk* blk, const Geometry& g, std::int64_t modules, std::int64_t height) {
    // Bounding the unit count here is what lets the paint step narrow it to int and 16-bit values
    // later.
    if (!CodeExtentFits(modules)) return CODE_DAT_SIZE_E;
    const std::int64_t width =
        static_cast<std::int64_t>(QuietDots(def, blk, true)) + QuietDots(def, blk, false) + g.unit * modules;
    const KelErr err = CodeInfoSizeSet(blk, width, height);
    // Bytes per image row, rounded up: 50 units give 7. Dispatch sizes its buffer from this field.
    if (err == 0) blk->codeInfo.codeZeile = static_cast<std::int16_t>((modules + 7) / 8);
    return err;
}

// The ITF data: cut to m - 1 digits and the check digit appended.
KelErr ItfData(const TYcodeBlk* blk, char* out, int* m) {
    if (blk->codeStr == nullptr || blk->codeStr[0] == 0) return CODE_DAT_E;
    const int len = static_cast<int>(std::strlen(blk->codeStr));
    static const int kLengths[] = {5, 6, 13, 14, 15, 16, 17, 18};
    bool ok = false;
    for (int l : kLengths) ok = ok || l == len;
    if (!ok) return CODE_DAT_SIZE_E;
    *m = (len + 1) & ~1;
    // Lengths 5 and 6 both give m = 6, so only the first m - 1 characters are tested and used. An
    // even-length input has its last character replaced by the computed digit, without a
    // comparison.
    if (!AllDigits(blk->codeStr, *m - 1)) return CODE_DAT_E;
    int sum = 0;
    for (int i = 0; i < *m - 1; ++i) {
        out[i] = blk->codeStr[i];
        // Weights alternate 3, 1, 3 from the left. For "12345" the sum is 3 + 2 + 9 + 4 + 15 = 33,
        // so the check digit is 7 and the data become "123457".
        sum += (out[i] - '0') * (i % 2 == 0 ? 3 : 1);
    }
    // The outer modulo turns 10 into 0 when the sum is already a multiple of ten.
    out[*m - 1] = static_cast<char>('0' + (10 - sum % 10) % 10);
    out[*m] = 0;
    return 0;
}

int ItfTextHeight(const TYcodeBlk* blk) {
    if ((blk->codeFlags & CODE_TEXT) == 0) return 0;
    return blk->codeDots <= 2 ? 27 : 50;
}

// Draws the bars of an image of `modules` drawing units.
void Bars(TYcodeBlk* blk, std::uint8_t* image, int modules, const Geometry& g, int x, int y) {
    const std::uint16_t dots = blk->codeDots;
    std::uint8_t* saved = blk->codeImage;
    // The row painter gets the image and the dots per drawing unit through the block. Both fields
    // are put back afterwards, since codeDots means a whole module elsewhere and the image belongs
    // to the caller.
    blk->codeImage = image;
    blk->codeDots = static_cast<std::uint16_t>(g.unit);
    CodeRowPaint(blk, static_cast<std::uint16_t>(modules), static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
    blk->codeDots = dots;
    blk->codeImage = saved;
}

KelErr Info25(TYcodeDef* def, TYcodeBlk* blk) {
    if (blk->codeStr == nullptr || blk->codeStr[0] == 0) return CODE_DAT_E;
    const std::size_t n = std::strlen(blk->codeStr);
    // An odd digit count has no interleaved form that readers accept.
    if (n % 2 != 0) return CODE_DAT_E;
    const Geometry g = GeometryGet(blk);
    // The text line adds g.unit + 20 dots; Paint25 uses the same sum for its rectangle check and
    // text height, so the two must change together.
    return SizeSet(def, blk, g, Modules(g, n),
                   static_cast<std::int64_t>(blk->codeHeight) + ((blk->codeFlags & CODE_TEXT) ? g.unit + 20 : 0));
}

KelErr Paint25(TYcodeDef* def, TYcodeBlk* blk, std::uint8_t* image) {
    const Geometry g = GeometryGet(blk);
    // INFO has checked the digit count and the size.
    const int n = static_cast<int>(std::strlen(blk->codeStr));
    const int m = static_cast<int>(Modules(g, static_cast<std::size_t>(n)));
    const int ql = QuietDots(def, blk, true);
    const std::uint32_t f = blk->codeFlags;
    const int height = blk->codeHeight + ((f & CODE_TEXT) ? g.unit + 20 : 0);
    const KelErr fit = CodeRectCheck(blk, ql + QuietDots(def, blk, false) + g.unit * m, height);
    // With CODE_OVFDRAW set an oversized symbol is still drawn, and the rectangle error is
    // returned at the end.
    if (fit != 0 && (f & CODE_OVFDRAW) == 0) return fit;
    const KelErr err = Image(blk->codeStr, n, g, image);
    if (err != 0) return err;
    Bars(blk, image, m, g, ql, 0);
    if (f & CODE_TEXT) {
        const char* text = (f & CODE_OCRTEXT) && blk->codeOcrStr != nullptr ? blk->codeOcrStr : blk->codeStr;
        CodeHriFontSetEan(blk, g.unit, 1, 0x60);
        TYcodeTextPlace p{static_cast<std::int16_t>(g.unit + 20), static_cast<std::int16_t>(ql), 0,
                          CodeStrLen(text), text};
        CodeTextPlace(blk, &p);
    }
    return fit;
}

KelErr InfoItf(TYcodeDef* def, TYcodeBlk* blk) {
    char data[20];
    int m = 0;
    const KelErr err = ItfData(blk, data, &m);
    if (err != 0) return err;
    const Geometry g = GeometryGet(blk);
    const std::int64_t height = static_cast<std::int64_t>(blk->codeHeight) + 4 * blk->codeDots + ItfTextHeight(blk);
    const KelErr size = SizeSet(def, blk, g, Modules(g, static_cast<std::size_t>(m)), height);
    if (size != 0) return size;
    blk->codeInfo.balkenHeight = static_cast<std::int16_t>(4 * blk->codeDots);
    blk->codeInfo.codeTextHeight = static_cast<std::int16_t>(ItfTextHeight(blk));
    return 0;
}

KelErr PaintItf(TYcodeDef* def, TYcodeBlk* blk, std::uint8_t* image) {
    char data[20];
    int m = 0;
    KelErr err = ItfData(blk, data, &m);
    if (err != 0) return err;
    const Geometry g = GeometryGet(blk);
    const int modules = static_cast<int>(Modules(g, static_cast<std::size_t>(m)));
    const int d = blk->codeDots;
    const int ql = QuietDots(def, blk, true);
    const int width = ql + QuietDots(def, blk, false) + g.unit * modules;
    const int th = ItfTextHeight(blk);
    const std::uint32_t f = blk->codeFlags;
    const KelErr fit = CodeRectCheck(blk, width, blk->codeHeight + 4 * d + th);
    if (fit != 0 && (f & CODE_OVFDRAW) == 0) return fit;
    err = Image(data, m, g, image);
    if (err != 0) return err;
    // Bearer bars above and below the bars, across the whole width.
    const std::uint16_t saveDots = blk->codeDots;
    // Thickness and width are already dot counts, so codeDots is 1 during both calls. With d = 2
    // and codeHeight 100, the bearers start at 0 and 104, the bars at 4, and the text line at 108.
    blk->codeDots = 1;
    CodeBalkenPaint(blk, 0, 0, static_cast<std::int16_t>(2 * d), static_cast<std::uint16_t>(width));
    CodeBalkenPaint(blk, 0, static_cast<std::int16_t>(2 * d + blk->codeHeight), static_cast<std::int16_t>(2 * d),
                    static_cast<std::uint16_t>(width));
    blk->codeDots = saveDots;
    Bars(blk, image, modules, g, ql, 2 * d);
    if (f & CODE_TEXT) {
        char text[300];
        std::size_t len = 0;
        if ((f & CODE_OCRTEXT) && blk->codeOcrStr != nullptr) {
            len = std::strlen(blk->codeOcrStr);
            // The cut to 298 characters leaves room for the check digit and the terminating zero.
            if (len > sizeof text - 2) len = sizeof text - 2;
            std::memcpy(text, blk->codeOcrStr, len);
            text[len++] = data[m - 1];
        } else {
            len = static_cast<std::size_t>(m);
            std::memcpy(text, data, len);
        }
        text[len] = 0;
        CodeHriFontSetItf(blk, d);
        // The font must be selected before the text is measured. The line is centred over the bars
        // alone, with ql added: 212 dots of bars and 100 of text start it at ql + 56.
        const int tw = CodeTextWidth(blk->grafHdl, static_cast<std::uint16_t>(len), text);
        TYcodeTextPlace p{static_cast<std::int16_t>(th), static_cast<std::int16_t>(ql + (g.unit * modules - tw) / 2),
                          static_cast<std::int16_t>(4 * d), static_cast<std::uint16_t>(len), text};
        CodeTextPlace(blk, &p);
    }
    return fit;
}

using InfoFn = KelErr (*)(TYcodeDef*, TYcodeBlk*);
using PaintFn = KelErr (*)(TYcodeDef*, TYcodeBlk*, std::uint8_t*);

KelErr Dispatch(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk, InfoFn info, PaintFn paint) {
    if (blk == nullptr) return CODE_FKT_E;
    if (msg == TYcodeMsg::Info) return info(def, blk);
    if (msg != TYcodeMsg::Paint) return CODE_FKT_E;
    // Measuring first is what the paint functions rely on: it rejects null, empty and wrongly
    // sized data and sets codeZeile.
    KelErr err = info(def, blk);
    if (err != 0) return err;
    const std::size_t bytes = static_cast<std::size_t>(2 * blk->codeInfo.codeZeile + 1);
    std::uint8_t* image = new (std::nothrow) std::uint8_t[bytes]();
    if (image == nullptr) return CODE_MEM_E;
    err = paint(def, blk, image);
    delete[] image;
    return err;
}

}  // namespace code25

KelErr Code25Handler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk) {
    if (msg == TYcodeMsg::Init) return CodeDefPut(CODE_TYPE_25INT, &code25::g_def25);
    return code25::Dispatch(def != nullptr ? def : &code25::g_def25, msg, blk, code25::Info25, code25::Paint25);
}

KelErr CodeItfHandler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk) {
    if (msg == TYcodeMsg::Init) return CodeDefPut(CODE_TYPE_ITF, &code25::g_defItf);
    TYcodeDef* def25 = nullptr;
    CodeDefGet(CODE_TYPE_25INT, &def25);
    // ITF works only while the interleaved type is registered; the fetched definition is just
    // tested for presence.
    if (def25 == nullptr) return CODE_FKT_E;
    return code25::Dispatch(def != nullptr ? def : &code25::g_defItf, msg, blk, code25::InfoItf, code25::PaintItf);
}

KelErr Code25ImageGet(TYcodeBlk* blk, std::uint8_t* image, int capacity, int* modules) {
    const code25::Geometry g = code25::GeometryGet(blk);
    char data[300];
    int n = 0;
    if (blk->codeID == CODE_TYPE_ITF) {
        const KelErr err = code25::ItfData(blk, data, &n);
        if (err != 0) return err;
    } else {
        if (blk->codeStr == nullptr) return CODE_DAT_E;
        n = static_cast<int>(std::strlen(blk->codeStr));
        // Equality is refused too, because the copy below includes the terminating zero.
        if (n >= static_cast<int>(sizeof data)) return CODE_DAT_SIZE_E;
        std::memcpy(data, blk->codeStr, static_cast<std::size_t>(n) + 1);
    }
    const std::int64_t m = code25::Modules(g, static_cast<std::size_t>(n));
    if ((m + 7) / 8 > capacity) return CODE_DAT_SIZE_E;
    *modules = static_cast<int>(m);
    // Image sets bits but clears none, so the caller's buffer must arrive zeroed. An empty non-ITF
    // string gets this far and is rejected by Image.
    return code25::Image(data, n, g, image);
}
