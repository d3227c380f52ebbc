// CodaBar (code type 18): character patterns, optional mod-16 check
// character, quiet zones from the definition and a human-readable line.
// Keeps no state between messages.
#include <cstring>

#include "kel/code/service/code_codabar.h"
#include "kel/code/service/code_service.h"
#include "kel/code/service/code_service_internal.h"
#include "kel/gr/text/gr_text.h"

namespace code_codabar {
namespace {

// A character's index here is its value: digits 0 to 9, '-' 10, up to '+' 15, then the start and
// stop letters A to D as 16 to 19. CodeCodaBarPatterns is indexed by the same value, so the two
// orders must stay in step.
constexpr const char kSet[] = "0123456789-$:/.+ABCD";
constexpr int kMinLength = 2;
constexpr int kMaxLength = 60;

TYcodeDef g_def{0, 333, 0, 10, 10, CodeCodaBar, {0, 0}};

// strchr also finds the string's terminator, so '\0' is sorted out first; it would otherwise get
// the value 20, one past the pattern table. Characters outside the set give -1.
int ValueOf(char c) {
    const char* p = c != '\0' ? std::strchr(kSet, c) : nullptr;
    return p != nullptr ? static_cast<int>(p - kSet) : -1;
}
bool IsStartStop(char c) { return ValueOf(c) >= 16; }

struct Widths {
    int narrow;
    int wide;
};
// Element widths in modules, to be multiplied by codeDots: ratio 1 is 1:3, ratio 2 is 2:5, and
// other values fall back to 1:2.
Widths WidthsOf(int ratio) {
    if (ratio == 1) return {1, 3};
    if (ratio == 2) return {2, 5};
    return {1, 2};
}

// The symbol's characters: the data, with the check character before the stop with CODE_CHKDIGIT.
struct SymbolText {
    // 60 data characters and a check character make 61. No terminator is stored, so readers go by
    // length.
    char chars[kMaxLength + 2];
    int length;
};

KelErr SymbolTextGet(const TYcodeBlk* blk, SymbolText* out) {
    if (blk->codeStr == nullptr) return CODE_DAT_E;
    const char* data = nullptr;
    std::uint16_t length = 0;
    // The result can be ignored: codeStr is known to be set, and a length of 0 is refused by the
    // range check below.
    CodeServiceData(blk, &data, &length);
    if (length < kMinLength || length > kMaxLength) return CODE_DAT_SIZE_E;
    if (!IsStartStop(data[0]) || !IsStartStop(data[length - 1])) return CODE_DAT_E;
    // Between start and stop only values 0 to 15 pass, so a letter A to D inside the data is
    // refused. After this each character has a pattern, and ModulesOf and Paint index the table
    // without a check.
    for (int i = 1; i + 1 < length; ++i) {
        const int v = ValueOf(data[i]);
        if (v < 0 || v >= 16) return CODE_DAT_E;
    }
    if ((blk->codeFlags & CODE_CHKDIGIT) != 0) return CodeCodaBarCheckDigit(data, length, out->chars, &out->length);
    std::memcpy(out->chars, data, length);
    out->length = length;
    return 0;
}

// Adds up the seven elements of each character plus one module of gap. At 1:2 the digit 0 (mask
// 0x03, two wide elements) takes 2 * 2 + 5 * 1 + 1 = 10 modules. The gap after the last character
// is counted too, which is why Info works with n - 1.
int ModulesOf(const SymbolText& t, Widths w) {
    int n = 0;
    for (int i = 0; i < t.length; ++i) {
        const std::uint8_t wideMask = CodeCodaBarPatterns[ValueOf(t.chars[i])];
        for (int e = 0; e < 7; ++e) n += (wideMask & (0x40u >> e)) != 0 ? w.wide : w.narrow;
        n += 1;  // the gap after the character
    }
    return n;
}

// Checks the block, fills text and works out the sizes that Paint and TextDraw later read from
// blk. As no state is kept, PAINT runs it again each time.
KelErr Info(TYcodeBlk* blk, SymbolText* text) {
    if (blk == nullptr) return CODE_DAT_E;
    if (blk->codeDots < 1) return CODE_DAT_E;
    const KelErr err = SymbolTextGet(blk, text);
    if (err != 0) return err;
    // 64 bits: the module width and the bar height come from outside.
    const std::int64_t d = blk->codeDots;
    const std::uint32_t f = blk->codeFlags;
    const std::int64_t n = ModulesOf(*text, WidthsOf(blk->codeRatio));
    const std::int64_t quiet =
        ((f & CODE_RUHEL) != 0 ? g_def.quietLeft : 0) + ((f & CODE_RUHER) != 0 ? g_def.quietRight : 0);
    // The text line takes 13 dots at one dot per module and 20 plus the module width above that,
    // so 23 at three dots.
    const std::int64_t textArea = (f & CODE_TEXT) == 0 ? 0 : (d < 2 ? d + 12 : d + 20);
    const std::int64_t rest = ((f & CODE_RUHET) != 0 ? g_def.quietLeft * d : 0) +
                              ((f & CODE_RUHEB) != 0 ? g_def.quietRight * d : 0) + textArea;
    // Bar length and fixed height are checked before the room calculation and the 16-bit casts
    // further down.
    if (!CodeExtentFits((n - 1) * d) || !CodeExtentFits(rest)) return CODE_DAT_SIZE_E;
    // The height found is stored in the block because Paint and TextDraw read it there. With 100
    // dots of room and a rest of 62 the bars get 38; with no room left they get 0 instead of
    // wrapping in the unsigned field.
    if (blk->codeHeight == 0) {
        // Bars as high as the room leaves.
        std::int16_t available = 0;
        CodeSymbolSizeGet(blk, nullptr, &available);
        blk->codeHeight = static_cast<std::uint16_t>(available > rest ? available - rest : 0);
    }
    const KelErr size = CodeInfoSizeSet(blk, (n - 1 + quiet) * d, rest + blk->codeHeight);
    if (size != 0) return size;
    blk->codeInfo.codeZeile = static_cast<std::int16_t>((n - 1) * d);
    blk->codeInfo.balkenHeight = 0;
    blk->codeInfo.codeTextHeight = static_cast<std::int16_t>(textArea);
    return 0;
}

// A rectangle at symbol position (x, y), w along the symbol and h across it, turned by codeAngle.
TYgrRect BarRect(const TYcodeBlk* blk, int x, int y, int w, int h) {
    const TYgrRect& c = blk->codeRect;
    auto r16 = [](int v) { return static_cast<std::int16_t>(v); };
    // For angle 1 the symbol runs down the port and its depth goes left from the right edge. With
    // right 200 and top 10, a bar at x 5, y 0, w 3, h 40 becomes left 160, top 15, right 200,
    // bottom 18.
    switch (blk->codeAngle & 3) {
        case 1: return {r16(c.right - y - h), r16(c.top + x), r16(c.right - y), r16(c.top + x + w)};
        case 2: return {r16(c.right - x - w), r16(c.bottom - y - h), r16(c.right - x), r16(c.bottom - y)};
        case 3: return {r16(c.left + y), r16(c.bottom - x - w), r16(c.left + y + h), r16(c.bottom - x)};
        default: return {r16(c.left + x), r16(c.top + y), r16(c.left + x + w), r16(c.top + y + h)};
    }
}

// Needs the codeBreite and codeHeight that Info has set, so it can only follow Info.
void TextDraw(TYcodeBlk* blk) {
    const char* line = nullptr;
    int count = 0;
    if ((blk->codeFlags & CODE_OCRTEXT) != 0) {
        line = blk->codeOcrStr;
        count = line != nullptr ? static_cast<int>(std::strlen(line)) : 0;
    } else {
        std::uint16_t length = 0;
        CodeServiceData(blk, &line, &length);
        count = length;
        // "A123B" becomes "123". Info has accepted at least two characters, so count cannot fall
        // below 0, and a bare start and stop pair draws nothing.
        if ((blk->codeFlags & 0x2) == 0) {  // without the start and stop characters
            ++line;
            count -= 2;
        }
    }
    if (line == nullptr || count <= 0) return;
    TYgrPort* port = blk->grafHdl;
    // Font and direction are set before measuring, so that the width used for centring belongs to
    // the text as it is drawn.
    CodeHriFontSet(blk);
    GrTextDirSet(port, blk->codeAngle & 3);
    std::int16_t textWidth = 0;
    GrTextWidth(port, count, line, &textWidth);
    const int d = blk->codeDots;
    const int x = (blk->codeInfo.codeBreite - textWidth) / 2;
    const int y = blk->codeHeight + 20 + d + ((blk->codeFlags & CODE_RUHET) != 0 ? g_def.quietLeft * d : 0);
    // With no width and height the rectangle shrinks to a point, which gives the turned pen
    // position by the same rules as the bars.
    const TYgrRect pen = BarRect(blk, x, y, 0, 0);
    GrMoveTo(port, pen.left, pen.top);
    GrText(port, count, line);
}

KelErr Paint(TYcodeBlk* blk, const SymbolText& text) {
    TYgrPort* port = blk->grafHdl;
    if (port == nullptr) return CODE_DAT_E;
    const std::uint32_t f = blk->codeFlags;
    // With CODE_OVFDRAW the clip is reset and the check skipped. Otherwise a symbol that is not
    // wholly inside the clip is refused before the first bar is drawn.
    if ((f & CODE_OVFDRAW) != 0) {
        GrClipRectReset(port);
    } else if (!CodeServiceInsideClip(port, CodeRectPlace(blk, blk->codeInfo.codeBreite, blk->codeInfo.codeHoehe))) {
        return CODE_OVF_E;
    }
    const int d = blk->codeDots;
    const Widths widths = WidthsOf(blk->codeRatio);
    int x = (f & CODE_RUHEL) != 0 ? g_def.quietLeft * d : 0;
    const int y = (f & CODE_RUHET) != 0 ? g_def.quietLeft * d : 0;
    for (int i = 0; i < text.length; ++i) {
        const std::uint8_t wideMask = CodeCodaBarPatterns[ValueOf(text.chars[i])];
        for (int e = 0; e < 7; ++e) {
            const int w = d * ((wideMask & (0x40u >> e)) != 0 ? widths.wide : widths.narrow);
            // Even elements are bars and odd ones spaces: four bars and three spaces a character.
            // Spaces only move x on.
            if (e % 2 == 0) {
                const TYgrRect bar = BarRect(blk, x, y, w, blk->codeHeight);
                GrRectFill(port, &bar, 0);
            }
            x += w;
        }
        // The gap is one module whatever the ratio, as ModulesOf counts it; the two must agree or
        // the drawn length differs from the reported one.
        x += d;
    }
    if ((f & CODE_TEXT) != 0) TextDraw(blk);
    return 0;
}

}  // namespace
}  // namespace code_codabar

// Wide elements of each character of "0123456789-$:/.+ABCD": bit 0x40 the
// first element (a bar), bit 0x01 the seventh.
const std::uint8_t CodeCodaBarPatterns[20] = {
    0x03, 0x06, 0x09, 0x60, 0x12, 0x42, 0x21, 0x24, 0x30, 0x48,  // 0-9
    0x0C, 0x18, 0x45, 0x51, 0x54, 0x15,                          // - $ : / . +
    0x1A, 0x29, 0x0B, 0x0E,                                      // A B C D
};

// Brings the sum of all character values, start and stop included, up to a multiple of 16. "A123B"
// sums to 16 + 1 + 2 + 3 + 17 = 39, remainder 7, so the check value is 9 and the result "A1239B"
// sums to 48.
KelErr CodeCodaBarCheckDigit(const char* data, int length, char* out, int* outLength) {
    using namespace code_codabar;
    if (data == nullptr || length < kMinLength || length > kMaxLength) return CODE_DAT_E;
    if (!IsStartStop(data[0]) || !IsStartStop(data[length - 1])) return CODE_DAT_E;
    int sum = 0;
    for (int i = 0; i < length; ++i) {
        const int v = ValueOf(data[i]);
        if (v < 0) return CODE_DAT_E;
        sum += v;
    }
    // A remainder of 0 needs its own case: 16 - 0 would pick index 16, the start letter A.
    const int check = sum % 16 == 0 ? 0 : 16 - sum % 16;
    std::memcpy(out, data, static_cast<std::size_t>(length - 1));
    out[length - 1] = kSet[check];
    out[length] = data[length - 1];
    *outLength = length + 1;
    return 0;
}

KelErr CodeCodaBar(TYcodeDef* /*def*/, TYcodeMsg msg, TYcodeBlk* blk) {
    using namespace code_codabar;
    SymbolText text{};
    switch (msg) {
        case TYcodeMsg::Init:
            CodeDefPut(CODE_TYPE_CODABAR, &g_def);
            return CODE_FKT_E;  // the registry installs it all the same
        // Info comes first because it supplies text, the bar height and the size that Paint uses;
        // its error ends the message before anything is drawn.
        case TYcodeMsg::Paint: {
            const KelErr err = Info(blk, &text);
            return err != 0 ? err : Paint(blk, text);
        }
        case TYcodeMsg::Check: return 0;
        case TYcodeMsg::Info: return Info(blk, &text);
        default: return CODE_FKT_E;
    }
}
