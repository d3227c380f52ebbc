// EAN/UPC symbols: EAN-13 (also UPC-A), EAN-8 and EAND3, a triple symbol
// of a 4-digit half, an EAN-8 and a 12-digit EAN-13, side by side or in two
// rows. Check digit (CHECK) and price check digit (VARPZ) are shared.
#include <cstring>

#include "kel/code/code.h"
#include "kel/code/code_tables.h"
#include "kel/code/code_text.h"

namespace code_ean {

// Turns digit strings into EAN and UPC bars with printed digits, and works out sizes and check
// digits. Each handler routes a message: Info stores the size in the block, Paint encodes the
// digits into a module image and draws it, and for the single symbols Check and Varpz work on
// codeStr in place. With text on, the painters draw the bars first, then clear strips for the
// digits, then place the text. EAND3 reuses both single painters by pointing the block's
// rectangle, string and image at each part in turn and restoring them afterwards.
TYcodeDef g_defEan13{0, 13, 0, 11, 7, CodeEan13Handler, {0, 0}};
TYcodeDef g_defEan8{0, 8, 0, 7, 7, CodeEan8Handler, {0, 0}};
TYcodeDef g_defEand3{0, 24, 0, 9, 9, CodeEand3Handler, {0, 0}};

// Parity rows: number set per digit position, left half then right half.
struct ParityRow {
    const char* left;
    const char* right;
};

// Rows 0 to 9 are the leading digit of an EAN-13, which has no bars of its own and shows only in
// the mix of sets on the left. The range is not tested here; the encoders do that first.
ParityRow Row(int row) {
    static const ParityRow kExtra[4] = {
        {"AAAA", "CCCC"},      // 10: EAN-8
        {"AAABBB", "CCCCCC"},  // 11: third part of EAND3
        {"BAAB", ""},          // 12: first part of EAND3
        {"ABAB", "CCCC"},      // 13: second part of EAND3
    };
    if (row >= 10) return kExtra[row - 10];
    return ParityRow{kelcode::kEan13LeadingParity[row], "CCCCCC"};
}

// Writes modules into a zeroed image, most significant bit first.
struct BitWriter {
    std::uint8_t* image;
    // Index of the next module. It is not checked against the image size, so the caller must bring
    // a large enough buffer.
    int pos;
    // Only ones are written, which is why the image must be zero beforehand. Put(5, 3) at pos 6
    // sets mask 0x02 in byte 0 and 0x80 in byte 1 and leaves pos at 9.
    void Put(std::uint32_t bits, int count) {
        for (int i = count - 1; i >= 0; --i) {
            if ((bits >> i) & 1u) image[pos >> 3] |= static_cast<std::uint8_t>(0x80u >> (pos & 7));
            ++pos;
        }
    }
    void PutStr(const char* modules) {
        for (const char* m = modules; *m != 0; ++m) Put(*m == '1' ? 1u : 0u, 1);
    }
};

// Number sets A/B/C are L/G/R of the tables (the parity rows here use A/B/C).
std::uint8_t DigitPattern(char set, int digit) {
    switch (set) {
        case 'A':
        case 'L': return kelcode::kEanSetA[digit];
        case 'B':
        case 'G': return kelcode::kEanSetB[digit];
        default: return kelcode::kEanSetC[digit];
    }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Encodes count digits with the given number sets; false for a non-digit
// or a parity row that ends before count.
bool PutDigits(BitWriter& w, const char* digits, const char* sets, int count) {
    // This decides which rows suit an encoder: CodeEan13Encode asks for six sets, so the
    // four-letter rows 10, 12 and 13 fail here.
    if (static_cast<int>(std::strlen(sets)) < count) return false;
    for (int i = 0; i < count; ++i) {
        // A string that ends early fails at its terminating zero, before anything behind it is
        // read.
        if (!IsDigit(digits[i])) return false;
        w.Put(DigitPattern(sets[i], digits[i] - '0'), 7);
    }
    return true;
}

int Dots(const TYcodeBlk* blk) { return blk->codeDots; }

// Height of a row of EAN-13 or EAN-8 (INFO).
int RowHeight(const TYcodeBlk* blk) {
    // The text line of d + 20 dots is counted with or without CODE_TEXT. With codeHeight = 100 and
    // d = 2 the row is 122 dots, or 126 with the solid bar.
    const int d = Dots(blk);
    int h = blk->codeHeight + d + 20;
    if ((blk->codeFlags & CODE_NOBAR) == 0) h += 2 * d;
    return h;
}

void TextAt(TYcodeBlk* blk, int t, int x, int y, int count, const char* text) {
    TYcodeTextPlace p{static_cast<std::int16_t>(t), static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                      static_cast<std::uint16_t>(count), text};
    CodeTextPlace(blk, &p);
}

void ClearBelow(TYcodeBlk* blk, int x0, int x1, int y, int t) {
    const TYgrRect r{static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y), static_cast<std::int16_t>(x1),
                     static_cast<std::int16_t>(y + t)};
    CodeRectClear(blk, &r);
}

// The weighted value of a price digit (weights 3, +-2 and +-5).
int PriceWeighted(int d, int w) {
    if (w == 3) return (3 * d) % 10;
    // For weights 2 and 5 the tens of the product are added or taken off according to the sign.
    // Digit 7 with weight -2 gives 14 - 1 = 13, so 3; with weight 5 it gives 35 + 3 = 38, so 8.
    const int p = d * w;
    const int a = p < 0 ? -p : p;
    return (a + p / 10) % 10;
}

// Modules of quiet zone that an EAN-13 (or UPC-A) rectangle holds left and
// right of the bars: the flagged quiet zones, and the room of the digits
// printed outside the bars. The leading digit stands in the left quiet zone;
// a UPC-A check digit right of the bars gets as much room as its number
// system digit has on the left. With patch 1 off the rectangle is always
// 11 + 95 + 7 modules wide, so only the left room can follow the digits.
struct Ean13Margins {
    int left = 0;
    int right = 0;
};

// With patch 1 on, CodeEan13Info and CodeEan13Paint both use these margins, so the size reported
// and the width drawn agree. Outside text alone gives 11 and 0 modules, for a UPC-A 11 and 11.
Ean13Margins Margins13(const TYcodeDef* def, std::uint32_t f) {
    const bool textOutside = (f & CODE_TEXT) && (f & CODE_EAN_OUTSIDE);
    Ean13Margins m;
    if ((f & CODE_RUHEL) || textOutside) m.left = def->quietLeft;
    if (f & CODE_RUHER) m.right = def->quietRight;
    if (g_CodePatch[1] != 0 && textOutside && (f & CODE_UPCA) && m.right < def->quietLeft) m.right = def->quietLeft;
    return m;
}

// The human-readable font doubles the digits' width for modules other than
// 2 dots; where count doubled digits would not keep a dot between
// neighbours inside room, they go back to single width so that they do not
// run into each other.
void FitDigits(TYgrPort* port, int count, const char* text, int room) {
    if (CodeTextScaleXGet(port) <= 1) return;
    CodeTextOffsetSet(port, 0);
    // count - 1 is the one dot wanted in each gap. The offset stays at 0 after this, so callers
    // set their own spacing afterwards.
    if (CodeTextWidth(port, static_cast<std::uint16_t>(count), text) + (count - 1) > room) {
        CodeTextScaleSet(port, 1, CodeTextScaleYGet(port));
    }
}

// At angle 2 the image must also hold the mirrored copy that CodeRowPaintHor puts behind the row:
// 95 modules need 24 bytes, and 67 need 20 with the row length rounded to 16 bits.
constexpr int kImageEan13 = 35;
constexpr int kImageEan8 = 25;

// Lends a zeroed local module image to a block that brings none, for the
// length of one paint, and takes it back afterwards.
template <int N>
struct LocalImage {
    // An image the block already has is used as it is and not zeroed here, so whoever supplies it
    // must have cleared it.
    explicit LocalImage(TYcodeBlk* block) : blk(block), own(block->codeImage == nullptr) {
        if (own) blk->codeImage = bytes;
    }
    // Runs on the painters' early returns too, so the block is not left pointing at memory that is
    // gone.
    ~LocalImage() {
        if (own) blk->codeImage = nullptr;
    }
    LocalImage(const LocalImage&) = delete;
    LocalImage& operator=(const LocalImage&) = delete;
    std::uint8_t bytes[N] = {};
    TYcodeBlk* blk;
    bool own;
};
constexpr int kImageEand3 = 34;

}  // namespace code_ean

// ---------------------------------------------------------------------------
// Check digits.
// ---------------------------------------------------------------------------
KelErr CodeEanCheck(TYcodeDef* def, TYcodeBlk* blk) {
    const KelErr err = CodeDatLenCheck(blk);
    if (err != 0) return err;
    if (def == nullptr) CodeDefGet(blk->codeID, &def);
    if (def == nullptr) return CODE_ID_E;
    const int n = def->maxSize;
    char* s = blk->codeStr;
    const bool write = (blk->codeFlags & CODE_CHKDIGIT) != 0;
    // Every digit place must hold a digit; the check place only when it is
    // verified rather than written.
    for (int i = 0; i < n; ++i) {
        if (i == n - 1 && write) break;
        if (!code_ean::IsDigit(s[i])) return CODE_DAT_E;
    }
    // Weights 3 and 1 alternate leftwards from the digit next to the check place, so one loop
    // serves 8 and 13 places. For 1234567 the sum is 60; 10 - 0 gives 10, which the outer % 10
    // turns into check digit 0.
    int sum = 0;
    int weight = 3;
    for (int i = n - 2; i >= 0; --i) {
        sum += (s[i] - '0') * weight;
        weight = weight == 3 ? 1 : 3;
    }
    const char check = static_cast<char>('0' + (10 - sum % 10) % 10);
    if (write) {
        s[n - 1] = check;
        return 0;
    }
    return s[n - 1] == check ? KelErr{0} : KelErr{CODE_CHECK_E};
}

KelErr CodeEanPriceCheck(char* text) {
    if (text == nullptr) return CODE_DAT_E;
    const std::size_t len = std::strlen(text);
    // Each table has one entry more than there are price digits: the last is the weight of the
    // check digit itself. That digit goes to text[0], and the price starts at text[1].
    static const int kWeights4[5] = {-2, -2, 3, -5, 3};
    static const int kWeights5[6] = {5, -2, -5, 5, -2, -5};
    const int* weights = nullptr;
    int digits = 0;
    if (len == 5) {
        weights = kWeights4;
        digits = 4;
    } else if (len == 6) {
        weights = kWeights5;
        digits = 5;
    } else {
        return CODE_DAT_SIZE_E;
    }
    int sum = 0;
    for (int i = 0; i < digits; ++i) {
        const char c = text[1 + i];
        if (!code_ean::IsDigit(c)) return CODE_DAT_E;
        sum += code_ean::PriceWeighted(c - '0', weights[i]);
    }
    const int t = (10 - sum % 10) % 10;
    // Finds the digit whose own weighted value brings the sum to a multiple of ten. For the price
    // 1234 the values 2, 4, 9 and 8 add up to 23, so t is 7, and with weight 3 that is k = 9. Both
    // final weights map 0 to 9 onto ten different values, so exactly one k fits.
    for (int k = 0; k <= 9; ++k) {
        if (code_ean::PriceWeighted(k, weights[digits]) == t) {
            text[0] = static_cast<char>('0' + k);
            return 0;
        }
    }
    return CODE_ERR;
}

// ---------------------------------------------------------------------------
// Module images.
// ---------------------------------------------------------------------------
KelErr CodeEan13Encode(const char* digits, std::uint8_t* image, int row, int /*half*/) {
    // digits are the twelve shown as bars; the leading digit comes in as row. Guards of 3, 5 and 3
    // modules and twice 42 for the digits make up the 95 that the painter draws.
    if (row < 0 || row > 13) return CODE_DAT_E;
    const code_ean::ParityRow p = code_ean::Row(row);
    code_ean::BitWriter w{image, 0};
    w.PutStr(kelcode::kEanNormalGuard);
    if (!code_ean::PutDigits(w, digits, p.left, 6)) return CODE_DAT_E;
    w.PutStr(kelcode::kEanCentreGuard);
    if (!code_ean::PutDigits(w, digits + 6, p.right, 6)) return CODE_DAT_E;
    w.PutStr(kelcode::kEanNormalGuard);
    return 0;
}

KelErr CodeEan8Encode(const char* digits, std::uint8_t* image, int row, int half) {
    if (row < 0 || row > 13) return CODE_DAT_E;
    const code_ean::ParityRow p = code_ean::Row(row);
    code_ean::BitWriter w{image, 0};
    w.PutStr(kelcode::kEanNormalGuard);
    if (!code_ean::PutDigits(w, digits, p.left, 4)) return CODE_DAT_E;
    // The half symbol ends after four digits, so the empty right side of row 12 is not reached;
    // without half it would fail in PutDigits.
    if (half) {
        w.PutStr("10101");
        return 0;
    }
    w.PutStr(kelcode::kEanCentreGuard);
    if (!code_ean::PutDigits(w, digits + 4, p.right, 4)) return CODE_DAT_E;
    w.PutStr(kelcode::kEanNormalGuard);
    return 0;
}

// ---------------------------------------------------------------------------
// Sizes.
// ---------------------------------------------------------------------------
KelErr CodeEan13Info(TYcodeDef* def, TYcodeBlk* blk) {
    const int d = code_ean::Dots(blk);
    const std::uint32_t f = blk->codeFlags;
    // While patch 1 is off the width is 113 modules whatever the flags say, so d = 3 gives 339
    // dots. With it on, a symbol without margins counts 95.
    int modules = 11 + 7 + 95;
    if (g_CodePatch[1] != 0) {
        const code_ean::Ean13Margins m = code_ean::Margins13(def, f);
        modules = m.left + 95 + m.right;
    }
    blk->codeInfo.codeZeile = 12;
    return CodeInfoSizeSet(blk, static_cast<std::int64_t>(d) * modules, code_ean::RowHeight(blk));
}

KelErr CodeEan8Info(TYcodeDef* /*def*/, TYcodeBlk* blk) {
    blk->codeInfo.codeZeile = 9;
    return CodeInfoSizeSet(blk, static_cast<std::int64_t>(code_ean::Dots(blk)) * (7 + 7 + 67), code_ean::RowHeight(blk));
}

KelErr CodeEand3Info(TYcodeDef* /*def*/, TYcodeBlk* blk) {
    const std::int64_t d = code_ean::Dots(blk);
    const std::int64_t r = code_ean::RowHeight(blk);
    blk->codeInfo.codeZeile = -1;
    // Both forms include 9 modules of quiet zone on each side: the wider stacked row has 113
    // modules, giving 131, and the single row has 217, giving 235. Stacking adds a gap of 10
    // modules between the rows.
    if (blk->codeFlags & CODE_STACKED) return CodeInfoSizeSet(blk, 131 * d, 2 * r + 10 * d);
    return CodeInfoSizeSet(blk, 235 * d, r);
}

// ---------------------------------------------------------------------------
// Painting.
// ---------------------------------------------------------------------------
KelErr CodeEan13Paint(TYcodeDef* def, TYcodeBlk* blk) {
    code_ean::LocalImage<code_ean::kImageEan13> image(blk);

    TYgrPort* port = blk->grafHdl;
    const int d = code_ean::Dots(blk);
    const std::uint32_t f = blk->codeFlags;
    // CodeEand3Paint passes the block of the whole symbol, so codeID tells whether this is a part.
    // A part has no leading digit and no margins, since the layout has already placed it.
    const bool part3 = blk->codeID == CODE_TYPE_EAND3;
    CodeTextDirSet(port, blk->codeAngle);
    const int b = (f & CODE_NOBAR) ? 0 : 2 * d;
    const char* s = blk->codeStr;
    if (s == nullptr) return CODE_DAT_E;
    int row = 11;
    const char* digits = s;
    int xoff = 0;
    int q = 0;
    if (!part3) {
        if (!code_ean::IsDigit(s[0])) return CODE_DAT_E;
        row = s[0] - '0';
        digits = s + 1;
        const code_ean::Ean13Margins m = code_ean::Margins13(def, f);
        xoff = m.left * d;
        q = m.right * d;
    }
    const int t = (f & CODE_TEXT) ? d + 20 : 0;
    const KelErr fit = CodeRectCheck(blk, xoff + 95 * d + q, blk->codeHeight + t + b);
    // With CODE_OVFDRAW a symbol too large for its rectangle is still drawn, but fit is carried to
    // the end and the caller gets the overflow error all the same.
    if (fit != 0 && (f & CODE_OVFDRAW) == 0) return fit;
    if (CodeEan13Encode(digits, blk->codeImage, row, 0) != 0) return CODE_DAT_E;
    // The bars run on through the text line by t dots, and the solid bar fills the b dots above
    // them. With CODE_NOBAR b is 0 and CodeBalkenPaint returns at once.
    CodeRowPaint(blk, 95, static_cast<std::int16_t>(xoff), static_cast<std::int16_t>(b), static_cast<std::int16_t>(t));
    CodeBalkenPaint(blk, static_cast<std::int16_t>(xoff), 0, static_cast<std::int16_t>(b), 95);
    if ((f & CODE_TEXT) == 0) return fit;

    CodeHriFontSetEan(blk, d, d, 0x60);
    const int yClear = blk->codeHeight + b;
    // Shortens the bars where digits will stand and leaves modules 0 to 2, 46 to 48 and 92 to 94
    // long as guards. It must come after CodeRowPaint, which would redraw the strips, and before
    // the text, which it would wipe out.
    code_ean::ClearBelow(blk, xoff + 3 * d, xoff + 46 * d, yClear, t);
    code_ean::ClearBelow(blk, xoff + 49 * d, xoff + 92 * d, yClear, t);
    const bool outside = (f & CODE_EAN_OUTSIDE) != 0;
    const bool upca = (f & CODE_UPCA) != 0;
    // The widest group under a half: the leading digit and six, or six.
    code_ean::FitDigits(port, !part3 && !outside && !upca ? 7 : 6, s, 39 * d);
    CodeTextOffsetSet(port, 0);
    // Shares the spare room among the five gaps between six digits. With d = 3 the room is 117
    // dots; digits 72 dots wide leave 45, so 9 per gap.
    const int six = (39 * d - CodeTextWidth(port, 6, s)) / 5;
    CodeTextOffsetSet(port, six);
    if (part3) {
        code_ean::TextAt(blk, t, xoff + 5 * d, b, 6, s);
        code_ean::TextAt(blk, t, xoff + 51 * d, b, 6, s + 6);
        return fit;
    }
    if (!outside) {
        const int n = upca ? 6 : 7;
        // UPC-A leaves out s[0] and prints s[1] to s[6] on the left, EAN-13 prints s[0] to s[6].
        // Either way first + n is s + 7, the start of the right half.
        const char* first = upca ? s + 1 : s;
        CodeTextOffsetSet(port, 0);
        CodeTextOffsetSet(port, (39 * d - CodeTextWidth(port, static_cast<std::uint16_t>(n), first)) / 6);
        code_ean::TextAt(blk, t, xoff + 5 * d, b, n, first);
        if (n == 7) CodeTextOffsetSet(port, six);
        code_ean::TextAt(blk, t, xoff + 51 * d, b, 6, first + n);
    } else if (!upca) {
        // The leading digit starts 8 modules left of the bars. Margins13 reserves 11 there for
        // outside text, so it begins 3 modules inside the rectangle.
        code_ean::TextAt(blk, t, xoff - 8 * d, b, 1, s);
        code_ean::TextAt(blk, t, xoff + 5 * d, b, 6, s + 1);
        code_ean::TextAt(blk, t, xoff + 51 * d, b, 6, s + 7);
    } else {
        // Lifts the two outer UPC-A digits, by no more than codeHeight and never downwards. The
        // twelve digits are split 1, 5, 5 and 1.
        int raise = blk->codeUpcSupsc * CodeTextScaleYGet(port);
        if (raise > blk->codeHeight) raise = blk->codeHeight;
        if (raise < 0) raise = 0;
        code_ean::TextAt(blk, t, xoff - 8 * d, b - raise, 1, s + 1);
        code_ean::TextAt(blk, t, xoff + 8 * d, b, 5, s + 2);
        code_ean::TextAt(blk, t, xoff + 54 * d, b, 5, s + 7);
        code_ean::TextAt(blk, t, xoff + 97 * d, b - raise, 1, s + 12);
    }
    return fit;
}

KelErr CodeEan8Paint(TYcodeDef* def, TYcodeBlk* blk, int half) {
    code_ean::LocalImage<code_ean::kImageEan8> image(blk);

    TYgrPort* port = blk->grafHdl;
    const int d = code_ean::Dots(blk);
    const std::uint32_t f = blk->codeFlags;
    const bool part = blk->codeID == CODE_TYPE_EAND3;
    CodeTextDirSet(port, blk->codeAngle);
    const int b = (f & CODE_NOBAR) ? 0 : 2 * d;
    const char* s = blk->codeStr;
    if (s == nullptr) return CODE_DAT_E;
    int row = 10;
    int modules = 67;
    int xoff = 0;
    int q = 0;
    if (part) {
        row = half ? 12 : 13;
        modules = half ? 37 : 67;
    } else {
        // half counts only inside EAND3; resetting it keeps a caller's value from cutting a plain
        // EAN-8 short.
        half = 0;
        if (f & CODE_RUHEL) xoff = def->quietLeft * d;
        if (f & CODE_RUHER) q = def->quietRight * d;
    }
    const int t = (f & CODE_TEXT) ? d + 20 : 0;
    const KelErr fit = CodeRectCheck(blk, xoff + modules * d + q, blk->codeHeight + t + b);
    if (fit != 0 && (f & CODE_OVFDRAW) == 0) return fit;
    if (CodeEan8Encode(s, blk->codeImage, row, half) != 0) return CODE_DAT_E;
    if (part && (f & CODE_NOBAR)) {
        const int h = blk->codeHeight;
        if (f & CODE_EAND3_FULLBAR) {
            CodeRowPaint(blk, static_cast<std::uint16_t>(modules), static_cast<std::int16_t>(xoff), 0, 0);
        } else {
            // Shortens the bars at both ends: with h = 120 they start at 10 and are 100 long,
            // ending at 110. They do not reach into the text line.
            CodeRowPaint(blk, static_cast<std::uint16_t>(modules), static_cast<std::int16_t>(xoff),
                         static_cast<std::int16_t>(h / 12), static_cast<std::int16_t>(-(h / 6)));
        }
    } else {
        CodeRowPaint(blk, static_cast<std::uint16_t>(modules), static_cast<std::int16_t>(xoff),
                     static_cast<std::int16_t>(b), static_cast<std::int16_t>(t));
    }
    CodeBalkenPaint(blk, static_cast<std::int16_t>(xoff), 0, static_cast<std::int16_t>(b),
                    static_cast<std::uint16_t>(modules));
    if ((f & CODE_TEXT) == 0) return fit;

    CodeHriFontSetEan(blk, d, d, 0x60);
    // g is the width in modules of the strip cleared for one digit group. A full EAN-8 has (67 -
    // 9) / 2 = 29, which spares modules 0 to 2, 32 to 34 and 64 to 66; the half has 28.
    int g = modules - 9;
    if (!half) g /= 2;
    const int yClear = blk->codeHeight + b;
    code_ean::ClearBelow(blk, xoff + 3 * d, xoff + (g + 3) * d, yClear, t);
    code_ean::FitDigits(port, 4, s, g * d - 4 * d);
    CodeTextOffsetSet(port, 0);
    const int w = CodeTextWidth(port, 4, s);
    // Four digits have three gaps. The 4 * d taken off keeps 2 modules free at each end of the
    // strip, which is why the text starts at module 5 and the strip at 3.
    CodeTextOffsetSet(port, (g * d - 4 * d - w) / 3);
    code_ean::TextAt(blk, t, xoff + 5 * d, b, 4, s);
    if (half) return fit;
    code_ean::ClearBelow(blk, xoff + (g + 6) * d, xoff + (g + 6) * d + g * d, yClear, t);
    code_ean::TextAt(blk, t, xoff + (g + 8) * d, b, 4, s + 4);
    return fit;
}

namespace code_ean {

// Part rectangles of EAND3 in symbol coordinates.
struct Eand3Parts {
    // The index names the part, not its place: 0 is the 4-digit half, 1 the EAN-8 and 2 the EAN-13
    // in either order. CodeEand3Paint relies on this to find each part's digits.
    TYgrRect part[3];
};

Eand3Parts Eand3Layout(const TYcodeBlk* blk) {
    const int d = Dots(blk);
    const int r = RowHeight(blk);
    const int xo = (blk->codeFlags & CODE_RUHEL) ? 9 * d : 0;
    const bool ean13First = (blk->codeFlags & CODE_EAND3_EAN13_FIRST) != 0;
    auto rect = [&](int m0, int m1, int y) {
        return TYgrRect{static_cast<std::int16_t>(xo + m0 * d), static_cast<std::int16_t>(y),
                        static_cast<std::int16_t>(xo + m1 * d), static_cast<std::int16_t>(y + r)};
    };
    Eand3Parts p{};
    if (blk->codeFlags & CODE_STACKED) {
        // With codeHeight = 100, d = 2 and the solid bar, r is 126 and the second row starts at
        // 146.
        const int second = r + 10 * d;
        const int y12 = ean13First ? second : 0;
        const int y3 = ean13First ? 0 : second;
        p.part[0] = rect(0, 37, y12);
        p.part[1] = rect(46, 113, y12);
        p.part[2] = rect(0, 95, y3);
    } else if (ean13First) {
        p.part[2] = rect(0, 95, 0);
        p.part[0] = rect(104, 141, 0);
        p.part[1] = rect(150, 217, 0);
    } else {
        p.part[0] = rect(0, 37, 0);
        p.part[1] = rect(46, 113, 0);
        p.part[2] = rect(122, 217, 0);
    }
    return p;
}

}  // namespace code_ean

KelErr CodeEand3Paint(TYcodeDef* def, TYcodeBlk* blk) {
    // Besides testing the size this fills codeInfo, from which the width and height below are
    // read, so it has to run first.
    if (const KelErr size = CodeEand3Info(def, blk)) return size;
    if (blk->codeStr == nullptr || std::strlen(blk->codeStr) < 24) return CODE_DAT_E;
    const int d = code_ean::Dots(blk);
    int w = blk->codeInfo.codeBreite;
    // codeInfo counts both quiet zones, but the rectangle need not hold those that are not
    // flagged. In a single row with d = 2, 470 dots shrink to 434, the 217 modules of the parts.
    if ((blk->codeFlags & CODE_RUHEL) == 0) w -= def->quietLeft * d;
    if ((blk->codeFlags & CODE_RUHER) == 0) w -= def->quietRight * d;
    if (CodeRectCheck(blk, w, blk->codeInfo.codeHoehe) != 0) return CODE_OVF_E;

    const code_ean::Eand3Parts parts = code_ean::Eand3Layout(blk);
    const TYgrRect savedRect = blk->codeRect;
    char* savedStr = blk->codeStr;
    std::uint8_t* savedImage = blk->codeImage;
    std::uint8_t image[code_ean::kImageEand3];
    KelErr err = 0;
    for (int i = 0; i < 3 && err == 0; ++i) {
        // CodeRectMap reads codeRect, so the whole symbol's rectangle must be back before each
        // part is mapped; otherwise the second part would be placed inside the first.
        blk->codeRect = savedRect;
        const TYgrRect mapped = CodeRectMap(blk, parts.part[i]);
        blk->codeRect = mapped;
        // The parts share one buffer and the encoders only set bits, so the previous part's
        // modules must go first.
        std::memset(image, 0, sizeof image);
        blk->codeImage = image;
        if (i == 0) {
            blk->codeStr = savedStr;
            err = CodeEan8Paint(def, blk, 1);
        } else if (i == 1) {
            // The string holds 4, 8 and 12 digits, so the parts start at 0, 4 and 12.
            blk->codeStr = savedStr + 4;
            err = CodeEan8Paint(def, blk, 0);
        } else {
            blk->codeStr = savedStr + 12;
            err = CodeEan13Paint(def, blk);
        }
    }
    blk->codeRect = savedRect;
    blk->codeStr = savedStr;
    blk->codeImage = savedImage;
    // Parts drawn before the failing one are already on the port; clearing the whole rectangle
    // keeps an incomplete symbol from remaining.
    if (err != 0 && blk->grafHdl != nullptr) GrRectClear(blk->grafHdl, &savedRect);
    return err;
}

// ---------------------------------------------------------------------------
// Handlers.
// ---------------------------------------------------------------------------
KelErr CodeEan13Handler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk) {
    switch (msg) {
        case TYcodeMsg::Init: return CodeDefPut(CODE_TYPE_EAN13, &code_ean::g_defEan13);
        case TYcodeMsg::Info: return CodeEan13Info(def, blk);
        case TYcodeMsg::Check: return CodeEanCheck(def, blk);
        case TYcodeMsg::Varpz: return CodeEanPriceCheck(blk->codeStr);
        case TYcodeMsg::Paint: {
            // A symbol too large to place is never drawn; PAINT keeps its own data checks.
            if (CodeEan13Info(def, blk) == CODE_DAT_SIZE_E) return CODE_DAT_SIZE_E;
            std::uint8_t image[code_ean::kImageEan13] = {};
            std::uint8_t* saved = blk->codeImage;
            // The zeroed image replaces whatever the block holds until the painter returns.
            // LocalImage then finds an image and does nothing; it matters when the painter is
            // called without one.
            blk->codeImage = image;
            const KelErr err = CodeEan13Paint(def, blk);
            blk->codeImage = saved;
            return err;
        }
        default: return CODE_FKT_E;
    }
}

KelErr CodeEan8Handler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk) {
    switch (msg) {
        case TYcodeMsg::Init: return CodeDefPut(CODE_TYPE_EAN8, &code_ean::g_defEan8);
        case TYcodeMsg::Info: return CodeEan8Info(def, blk);
        case TYcodeMsg::Check: return CodeEanCheck(def, blk);
        case TYcodeMsg::Varpz: return CodeEanPriceCheck(blk->codeStr);
        case TYcodeMsg::Paint: {
            if (CodeEan8Info(def, blk) == CODE_DAT_SIZE_E) return CODE_DAT_SIZE_E;
            std::uint8_t image[code_ean::kImageEan8] = {};
            std::uint8_t* saved = blk->codeImage;
            blk->codeImage = image;
            const KelErr err = CodeEan8Paint(def, blk, 0);
            blk->codeImage = saved;
            return err;
        }
        default: return CODE_FKT_E;
    }
}

// Check ends in the default branch like Varpz, so the digits are drawn with the check digits they
// arrive with. No image is lent here because CodeEand3Paint brings its own.
KelErr CodeEand3Handler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk) {
    switch (msg) {
        case TYcodeMsg::Init: return CodeDefPut(CODE_TYPE_EAND3, &code_ean::g_defEand3);
        case TYcodeMsg::Info: return CodeEand3Info(def, blk);
        case TYcodeMsg::Paint: return CodeEand3Paint(def, blk);
        // The price check digit is not supported here; the data stays as it is.
        default: return CODE_FKT_E;
    }
}
