// The human-readable line of the barcodes: fonts, text state and drawing,
// through the graphics text output.
#include "kel/code/code_text.h"

#include "kel/code/code.h"
#include "kel/gr/text/gr_text.h"
#include "kel/trace/trace.h"

// Prepares the text state of a graphics port and draws the readable line of a symbol with it. The
// CodeHriFontSet functions start from GrTextInfoDefault and then choose font, offset, scale and
// flags, mostly by module size, so they belong before any measuring or drawing. CodeTextPlace
// turns a position relative to the symbol into port coordinates and hands it to CodeTextDraw,
// which sets the direction, moves the pen and outputs the text.
bool CodeTextAvailable() { return true; }

void CodeTextDirSet(TYgrPort* port, std::uint16_t direction) {
    // The mask keeps the direction in 0..3 quarter turns, so 4 acts as 0.
    if (port != nullptr) GrTextDirSet(port, static_cast<std::uint16_t>(direction & 3));
}

void CodeTextOffsetSet(TYgrPort* port, int offset) {
    if (port == nullptr) return;
    GrTextOffsetSet(port, static_cast<std::int16_t>(offset));
}

int CodeTextOffsetGet(const TYgrPort* port) { return port != nullptr ? port->txParam.txOffset : 0; }

void CodeTextScaleSet(TYgrPort* port, int sx, int sy) {
    if (port == nullptr) return;
    GrTextWidthSet(port, static_cast<std::int16_t>(sx), static_cast<std::int16_t>(sy));
}

// Without a port both factors read 1, which leaves a caller's width products unchanged.
int CodeTextScaleXGet(const TYgrPort* port) { return port != nullptr ? port->txParam.txWidthX : 1; }
int CodeTextScaleYGet(const TYgrPort* port) { return port != nullptr ? port->txParam.txWidthY : 1; }

namespace code_text {

// Does not test the port; the font setters below do so before they call it.
void FontSet(TYgrPort* port, std::uint16_t font, int height) {
    GrFontSet(port, font);
    GrCharHeightSet(port, static_cast<std::int16_t>(height));
}

}  // namespace code_text

// A result of 0 can also mean a null argument or a failed measurement, since the error code is not
// passed on.
int CodeTextWidth(TYgrPort* port, std::uint16_t count, const char* text) {
    if (port == nullptr || text == nullptr) return 0;
    std::int16_t w = 0;
    if (GrTextWidth(port, count, text, &w) != 0) return 0;
    return w;
}

KelErr CodeTextDraw(TYgrPort* port, std::uint16_t count, const char* text, std::int16_t x, std::int16_t y,
                    std::uint16_t direction) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    CodeTextDirSet(port, direction);
    GrMoveTo(port, x, y);
    if (g_CodeTraceInfo > 1) {
        TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "CodeTextDraw: textPtr=%p count=%d x=%d y=%d\n",
                 static_cast<const void*>(text), count, x, y);
    }
    return GrText(port, count, text);
}

KelErr CodeTextPlace(TYcodeBlk* blk, const TYcodeTextPlace* place) {
    const TYgrRect& c = blk->codeRect;
    // Distance from the symbol's top edge to the pen. With height 4, codeHeight 30, x 5, y 0 and a
    // rectangle 10,20 to 110,80 it is 34, and the pen lands at 15,54 for angle 0, 76,25 for 1,
    // 105,46 for 2 and 44,75 for 3.
    const int down = place->height + blk->codeHeight;
    int x = 0;
    int y = 0;
    switch (blk->codeAngle & 3) {
        case 1:
            x = c.right - place->y - down;
            y = c.top + place->x;
            break;
        case 2:
            x = c.right - place->x;
            y = c.bottom - place->y - down;
            break;
        case 3:
            x = c.left + place->y + down;
            y = c.bottom - place->x;
            break;
        default:
            x = c.left + place->x;
            y = c.top + place->y + down;
            break;
    }
    return CodeTextDraw(blk->grafHdl, place->count, place->text, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), blk->codeAngle & 3);
}

KelErr CodeHriFontSetEan(TYcodeBlk* blk, int dots, int offset, std::uint16_t flags) {
    TYgrPort* port = blk->grafHdl;
    if (port == nullptr) return GR_ERR_NULL_PORT;
    GrTextInfoDefault(port, nullptr);
    code_text::FontSet(port, 0x5013, 19);
    CodeTextOffsetSet(port, offset);
    // At 2 dots the scale from GrTextInfoDefault stays; the other module sizes get double width.
    if (dots != 2) CodeTextScaleSet(port, 2, 1);
    GrTextFlagsSet(port, flags);
    return 0;
}

KelErr CodeHriFontSetItf(TYcodeBlk* blk, int dots) {
    TYgrPort* port = blk->grafHdl;
    if (port == nullptr) return GR_ERR_NULL_PORT;
    GrTextInfoDefault(port, nullptr);
    // Only modules wider than 2 dots take the larger font, together with a larger offset and
    // double width.
    if (dots > 2) {
        code_text::FontSet(port, 0x541B, 42);
        CodeTextOffsetSet(port, 4);
        CodeTextScaleSet(port, 2, 1);
    } else {
        code_text::FontSet(port, 0x5013, 19);
        CodeTextOffsetSet(port, 2);
        CodeTextScaleSet(port, 1, 1);
    }
    GrTextFlagsSet(port, 0x60);
    return 0;
}

KelErr CodeHriFontSetRss(TYcodeBlk* blk) {
    TYgrPort* port = blk->grafHdl;
    if (port == nullptr) return GR_ERR_NULL_PORT;
    GrTextInfoDefault(port, nullptr);
    code_text::FontSet(port, 0x5013, 19);
    CodeTextOffsetSet(port, blk->codeDots);
    GrTextFlagsSet(port, 0);
    return 0;
}

KelErr CodeHriFontSet(TYcodeBlk* blk) {
    TYgrPort* port = blk->grafHdl;
    if (port == nullptr) return GR_ERR_NULL_PORT;
    GrTextInfoDefault(port, nullptr);
    // The text grows in three steps: height 9 below 2 dots, height 19 at 2, and height 19 with
    // double width above 2.
    if (blk->codeDots >= 2) {
        code_text::FontSet(port, 0x5013, 19);
    } else {
        code_text::FontSet(port, 0x5009, 9);
    }
    CodeTextOffsetSet(port, blk->codeDots);
    if (blk->codeDots > 2) CodeTextScaleSet(port, 2, 1);
    GrTextFlagsSet(port, 0x60);
    return 0;
}
