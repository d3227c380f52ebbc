// GS1 composite symbols (code type 11): a 2D component (code type 12) above
// a linear component (EAN-13, EAN-8, GS1-128, DataBar-14, DataBar Expanded),
// joined by a separator pattern. The handler measures both components with
// their own INFO, places the three rectangles, draws the separator and lets
// the components paint themselves with the linkage flag set.
#include <algorithm>
#include <cstring>
#include <memory>

#include "kel/code/code_composite.h"
#include "kel/code/code_tables.h"

namespace code_comp {

// Builds one symbol from two barcodes stacked vertically, with a separator band between them.
// LayoutGet copies the caller's block twice, measures each copy through CodeDef, and computes
// three rectangles relative to angle 0. Info reports their common extent, while Paint repeats the
// layout, maps the rectangles into the caller's rectangle and paints the copies from it. The 2D
// part is measured first, because its height and kind decide how much room the linear part gets
// and how that part is flagged.
TYcodeDef g_defComposite{0, 1003, 0, 0, 0, CodeCompositeHandler, {0, 0}};

// Symbol rectangles for angle 0, relative to the top-left of codeRect.
struct Layout {
    TYgrRect r2d{};
    TYgrRect sep{};
    TYgrRect lin{};
    // Each copy keeps its measured sizes and settings, and PaintParts paints from the same copy,
    // so the painted parts use the values the layout was computed with.
    TYcodeBlk b2{};   // the 2D component's block
    TYcodeBlk bl{};   // the linear component's block
    int ccKind = 0;
};

TYgrRect Rect(int x, int y, int w, int h) {
    return TYgrRect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::int16_t>(x + w),
                    static_cast<std::int16_t>(y + h)};
}

// Heights are in dots. The EAN types need three rows of marks, each two modules high; the others
// need a single row. -1 marks a type that cannot carry a 2D component, which LayoutGet turns into
// CODE_DAT_E.
int SeparatorHeight(TYcodeType linear, int x) {
    switch (linear) {
        case CODE_TYPE_EAN13:
        case CODE_TYPE_EAN8: return 6 * x;
        case CODE_TYPE_EAN128:
        case CODE_TYPE_RSS14:
        case CODE_TYPE_RSSX: return x;
        default: return -1;
    }
}

// Measures the 2D component into b2 (codeBreite, codeHoehe).
KelErr Measure2d(const TYcodeBlk* blk, TYcodeBlk* b2, int roomWidth) {
    *b2 = *blk;
    b2->codeID = CODE_TYPE_PDFCC;
    b2->codeStr = blk->codeStrComposite;
    b2->codeStringSizeLinear = blk->codeStringSizeComposite;
    // Only the stacked flag is passed on, so text and quiet zone requests affect the linear
    // component alone.
    b2->codeFlags = blk->codeFlags & CODE_STACKED;
    b2->codeCols = 0;
    b2->codeCorrLevel = 0;
    b2->codeImage = nullptr;
    if (roomWidth > 0) {
        // At odd angles the symbol's width runs along the vertical side of the rectangle, so the
        // limit is applied to bottom instead of right.
        if ((blk->codeAngle & 1) != 0) b2->codeRect.bottom = static_cast<std::int16_t>(b2->codeRect.top + roomWidth);
        else b2->codeRect.right = static_cast<std::int16_t>(b2->codeRect.left + roomWidth);
    }
    return CodeDef(b2, TYcodeMsg::Info);
}

// Measures the linear component for the room left below the 2D component.
KelErr MeasureLinear(const TYcodeBlk* blk, int h2, int s, int ccKind, TYcodeBlk* bl) {
    *bl = *blk;
    bl->codeID = blk->codeIdLinear;
    bl->codeFlags = blk->codeFlags | CODE_NOBAR | CODE_LINKAGE;
    bl->codeImage = nullptr;
    // For GS1-128 the copy's codeIdLinear tells the linear component which 2D kind it is linked
    // to, so ccKind must be known before this call.
    if (blk->codeIdLinear == CODE_TYPE_EAN128) bl->codeIdLinear = ccKind == CODE_CC_C ? CODE_TYPE_PDF417 : CODE_TYPE_PDFCC;
    const TYgrRect& r = blk->codeRect;
    const int across = (blk->codeAngle & 1) != 0 ? r.right - r.left : r.bottom - r.top;
    if (blk->codeHeight != 0) {
        // A given codeHeight covers the 2D component and the separator too: 200 with h2 = 40 and s
        // = 2 leaves 158 for the linear bars.
        const int h = blk->codeHeight - h2 - s;
        if (h <= 0) return CODE_DAT_E;
        bl->codeHeight = static_cast<std::uint16_t>(h);
        return CodeDef(bl, TYcodeMsg::Info);
    }
    // No bar height given: the bars take what the text line leaves.
    constexpr int kProbe = 3000;
    bl->codeHeight = kProbe;
    if (const KelErr e = CodeDef(bl, TYcodeMsg::Info)) return e;
    // Whatever the measured height has beyond the probe is the part that isn't bars. If 3000 comes
    // back as 3022, extra is 22, and a room of 300 with h2 = 40 and s = 2 leaves 236 for the bars.
    // The last INFO call then stores the sizes for that height.
    const int extra = bl->codeInfo.codeHoehe - kProbe;
    const int h = across - h2 - s - extra;
    if (h <= 0) return CODE_OVF_E;
    bl->codeHeight = static_cast<std::uint16_t>(h);
    return CodeDef(bl, TYcodeMsg::Info);
}

KelErr LayoutGet(const TYcodeBlk* blk, Layout* L) {
    const int x = blk->codeDots;
    // Besides being undrawable, a zero module width would cause a division by zero further down.
    if (x < 1) return CODE_OVF_E;
    const TYcodeType linear = blk->codeIdLinear;
    const int s = SeparatorHeight(linear, x);
    if (s < 0) return CODE_DAT_E;
    if (blk->codeStr == nullptr || blk->codeStrComposite == nullptr) return CODE_DAT_E;
    if (const KelErr e = Measure2d(blk, &L->b2, 0)) return e;
    if (const KelErr e = CodeCcKindGet(&L->b2, &L->ccKind)) return e;
    int w2 = L->b2.codeInfo.codeBreite;
    int h2 = L->b2.codeInfo.codeHoehe;
    if (const KelErr e = MeasureLinear(blk, h2, s, L->ccKind, &L->bl)) return e;
    int wL = L->bl.codeInfo.codeBreite;
    int hL = L->bl.codeInfo.codeHoehe;
    const std::uint32_t f = blk->codeFlags;
    const bool quietL = (f & CODE_RUHEL) != 0;
    const bool quietR = (f & CODE_RUHER) != 0;
    int x2 = 0;
    int xs = 0;
    int ws = wL;
    int xl = 0;
    switch (linear) {
        case CODE_TYPE_EAN13:
        case CODE_TYPE_EAN8: {
            const int k = linear == CODE_TYPE_EAN13 ? 11 : 7;
            const int modules = linear == CODE_TYPE_EAN13 ? 95 : 67;
            wL = (modules + (quietL ? k : 0) + (quietR ? 7 : 0)) * x;
            ws = (modules + 2) * x;
            // The 2D component's stop bar ends 2 modules right of the EAN's
            // last bar; its rectangle holds one light module more. The
            // separator band starts one module left of the first bar. When
            // the 2D component reaches left of the rectangle, the linear
            // component and the separator move right instead.
            const int quietLeft = quietL ? k * x : 0;
            // Without a left quiet zone one module is still kept free for the separator. For
            // EAN-13 at x = 1 and w2 = 100, at2d is 1 + 95 + 3 - 100 = -1, so the bars move to 2,
            // the separator to 1 and the 2D part to 0. With the quiet zone, bars is 11 and at2d is
            // 9.
            int bars = quietL ? quietLeft : x;
            int at2d = bars + modules * x + 3 * x - w2;
            if (at2d < 0) {
                bars -= at2d;
                at2d = 0;
            }
            x2 = at2d;
            xl = bars - quietLeft;
            xs = bars - x;
            break;
        }
        case CODE_TYPE_EAN128: {
            int quiet = 20 * x;
            if (g_CodePatch[1] != 0) quiet = ((quietL ? 10 : 0) + (quietR ? 10 : 0)) * x;
            // The measured width includes quiet zones, by default 10 modules on both sides
            // whatever the flags. They are taken off to get the pure bar width, and only the
            // flagged ones are added back.
            const int bars = wL - quiet;
            wL = bars + ((quietL ? 10 : 0) + (quietR ? 10 : 0)) * x;
            xs = quietL ? 10 * x : 0;
            ws = bars;
            if (L->ccKind == CODE_CC_C) {
                // A CC-C is as wide as the bars allow, above them.
                if (const KelErr e = Measure2d(blk, &L->b2, bars)) return e;
                w2 = L->b2.codeInfo.codeBreite;
                h2 = L->b2.codeInfo.codeHoehe;
                // The new width changes the height of the 2D component, so the linear component
                // must be measured again for the room now left.
                if (const KelErr e = MeasureLinear(blk, h2, s, L->ccKind, &L->bl)) return e;
                hL = L->bl.codeInfo.codeHoehe;
                x2 = xs;
            } else {
                // The bars are 11 modules per symbol character plus 2. With 167 modules there are
                // 15 characters, so m = 6 and n = 3, and the 2D rectangle ends 35 modules before
                // the end of the bars. Fewer than 9 characters give an error.
                const int m = (bars / x - 2) / 11 - 9;
                if (m < 0) return CODE_DAT_E;
                const int n = m / 2;
                x2 = xs + bars - (11 * n + 2) * x - w2;
            }
            if (x2 < 0) {
                // Nothing may start left of 0, so the separator and the linear part move right by
                // the amount the 2D part stuck out.
                xs -= x2;
                x2 = 0;
            }
            xl = xs - (quietL ? 10 * x : 0);
            break;
        }
        case CODE_TYPE_RSS14:
            if ((f & CODE_STACKED) == 0) {
                // Right edges are aligned: widths of 96 below and 100 above put the 2D part at 0
                // and the other two at 4. The stacked form leaves all three at the left edge.
                x2 = std::max(wL - w2, 0);
                xs = std::max(w2 - wL, 0);
                xl = xs;
            }
            break;
        default:  // DataBar Expanded
            x2 = x;
            break;
    }
    L->r2d = Rect(x2, 0, w2, h2);
    L->sep = Rect(xs, h2, ws, s);
    L->lin = Rect(xl, h2 + s, wL, hL);
    return 0;
}

int RightOf(const Layout& L) { return std::max({L.r2d.right, L.sep.right, L.lin.right}); }
int BottomOf(const Layout& L) { return L.lin.bottom; }

KelErr Fits(const TYcodeBlk* blk, const Layout& L) {
    return CodeRectCheck(blk, RightOf(L), BottomOf(L));
}

KelErr Info(TYcodeBlk* blk) {
    Layout L;
    if (const KelErr e = LayoutGet(blk, &L)) return e;
    // The size is stored before the fit is tested, so a caller that gets CODE_OVF_E can still read
    // how much room is needed.
    if (const KelErr e = CodeInfoSizeSet(blk, RightOf(L), BottomOf(L))) return e;
    if (Fits(blk, L) != 0 && (blk->codeFlags & CODE_OVFDRAW) == 0) return CODE_OVF_E;
    return 0;
}

// The separator of EAN-13 and EAN-8: marks of 1 x 2 modules at both ends.
void SeparatorEan(TYcodeBlk* blk, const TYgrRect& sep) {
    const int x = blk->codeDots;
    const int w = (sep.right - sep.left) / x;
    const int y = sep.top;
    // Column and row count modules from the band's corner. For EAN-13 the band is 97 wide and the
    // bars fill columns 1 to 95, so the marks step from the outermost bars out to columns 0 and 96
    // and back.
    auto mark = [&](int column, int row) {
        CodeBarFill(blk, static_cast<std::int16_t>(sep.left + column * x), static_cast<std::int16_t>(y + row * x),
                    static_cast<std::int16_t>(2 * x), 1);
    };
    mark(1, 0);
    mark(1, 4);
    mark(0, 2);
    mark(w - 2, 0);
    mark(w - 2, 4);
    mark(w - 1, 2);
}

// The separator row of the linear component (its complement, finders adjusted).
KelErr SeparatorRow(const Layout& L, TYcodeRssRow* row) {
    const TYcodeBlk& bl = L.bl;
    const char* text = nullptr;
    std::uint16_t n = 0;
    CodeStrGet(&bl, &text, &n);
    switch (bl.codeID) {
        case CODE_TYPE_EAN128: {
            std::uint8_t values[400];
            int count = 0;
            if (const KelErr e = Code128Values(&bl, values, 400, &count)) return e;
            TYcodeRssRow bars;
            for (int i = 0; i < count; ++i) {
                // Value 106 is the Code 128 stop, whose pattern has 13 modules instead of 11.
                const int bits = values[i] == 106 ? 13 : 11;
                const std::uint16_t p = kelcode::kCode128Patterns[values[i]];
                for (int b = bits - 1; b >= 0; --b) {
                    bars.Set(bars.modules, ((p >> b) & 1u) != 0);
                    ++bars.modules;
                }
            }
            *row = TYcodeRssRow{};
            row->modules = bars.modules;
            // Each module is inverted, so the separator is dark exactly where the bars below are
            // light.
            for (int i = 0; i < bars.modules; ++i) row->Set(i, !bars.Get(i));
            return 0;
        }
        case CODE_TYPE_RSS14: {
            TYcodeRss14Symbol sym;
            if (const KelErr e = CodeRss14Build(text, n, true, &sym)) return e;
            // In the stacked form the upper row is the one touching the separator, so the pattern
            // is derived from it.
            CodeRss14SeparatorOver((bl.codeFlags & CODE_STACKED) != 0 ? sym.top : sym.row, row);
            return 0;
        }
        default: {
            auto sym = std::make_unique<TYcodeRssXSymbol>();
            if (const KelErr e = CodeRssXBuild(reinterpret_cast<const std::uint8_t*>(text), n, true, bl.codeCols, sym.get())) {
                return e;
            }
            *row = sym->seps[0];
            return 0;
        }
    }
}

KelErr PaintParts(TYcodeBlk* blk, Layout& L) {
    TYcodeBlk& b2 = L.b2;
    // Layout rectangles assume angle 0; CodeRectMap converts them for the caller's block just
    // before each component paints itself.
    b2.codeRect = CodeRectMap(blk, L.r2d);
    b2.grafHdl = blk->grafHdl;
    if (const KelErr e = CodeDef(&b2, TYcodeMsg::Paint)) return e;
    const int x = blk->codeDots;
    if (L.bl.codeID == CODE_TYPE_EAN13 || L.bl.codeID == CODE_TYPE_EAN8) {
        SeparatorEan(blk, L.sep);
    } else {
        TYcodeRssRow row;
        if (const KelErr e = SeparatorRow(L, &row)) return e;
        CodeRssRowDraw(blk, row, L.sep.left, L.sep.top, x);
    }
    TYcodeBlk& bl = L.bl;
    bl.codeRect = CodeRectMap(blk, L.lin);
    bl.grafHdl = blk->grafHdl;
    return CodeDef(&bl, TYcodeMsg::Paint);
}

KelErr Paint(TYcodeBlk* blk) {
    if (blk->grafHdl == nullptr) return GR_ERR_NULL_PORT;
    Layout L;
    if (const KelErr e = LayoutGet(blk, &L)) return e;
    if (!CodeExtentFits(RightOf(L)) || !CodeExtentFits(BottomOf(L))) return CODE_DAT_SIZE_E;
    const KelErr fit = Fits(blk, L);
    if (fit != 0 && (blk->codeFlags & CODE_OVFDRAW) == 0) return fit;
    const std::uint16_t savedHeight = blk->codeHeight;
    const KelErr err = PaintParts(blk, L);
    blk->codeHeight = savedHeight;
    if (err != 0) {
        const TYgrRect all = Rect(0, 0, RightOf(L), BottomOf(L));
        // A component may fail after another has been drawn, so the whole extent is cleared rather
        // than leaving half a symbol.
        CodeRectClear(blk, &all);
        return err;
    }
    return fit;
}

}  // namespace code_comp

KelErr CodeCompositeHandler(TYcodeDef* /*def*/, TYcodeMsg msg, TYcodeBlk* blk) {
    if (msg == TYcodeMsg::Init) return CodeDefPut(CODE_TYPE_COMPOSITE, &code_comp::g_defComposite);
    if (blk == nullptr) return CODE_DAT_E;
    switch (msg) {
        case TYcodeMsg::Info: return code_comp::Info(blk);
        case TYcodeMsg::Paint: return code_comp::Paint(blk);
        case TYcodeMsg::Varpz: return CODE_FKT_E;
        default: return 0;
    }
}
