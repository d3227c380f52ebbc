// Field geometry, pen, backgrounds and frames, the content and output tests,
// and the handlers of the graphic kinds LINE, RECT, CODE, PIXEL and RGN.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "kel/code/code.h"
#include "kel/gr/gr.h"
#include "kel/gr/gr_image.h"
#include "kel/lay/lay.h"
#include "kel/lay/lay_core_internal.h"
#include "kel/lay/lay_line.h"
#include "kel/rsc/rsc.h"
#include "kel/trace/trace.h"

namespace layhandlers {

// LayImageResolverSet fills this, and NamedImage reads it. While it is null no name finds an
// image, so PictureSize reports an error and LayPixel has no size to place by.
LayImageResolveFn g_imageResolve = nullptr;

// Coordinates are added up in int and cut back to 16 bits here without clamping, so 32768 comes
// out as -32768.
std::int16_t S16(int v) { return static_cast<std::int16_t>(v); }

// Field data of PIXEL and RGN fields: a pointer with its length, or a small
// value naming a resource of the given type (resources are the program's own).
KelErr DataResolve(const TYlayForm* field, std::uint32_t type, const std::uint8_t** data, std::size_t* size,
                   bool* sized) {
    *data = nullptr;
    *size = 0;
    *sized = false;
    // This is the data put into the field later if there is some, else the pointer from its
    // definition.
    const void* d = LayFeldDataGet(field);
    if (d == nullptr) return LAY_ERR_PARAM;
    const auto value = reinterpret_cast<std::uintptr_t>(d);
    // The same limit as in IsRscId: a value below 0x10000 is an id and must not be read as memory.
    // *sized stays false on this path, so each caller has to choose a size for its own check.
    if (value < 0x10000) {
        void* p = nullptr;
        const KelErr err = laycore::LayRscFind(type, static_cast<std::uint16_t>(value), &p);
        if (err != KEL_OK) return err;
        if (p == nullptr) return LAY_ERR_PARAM;
        *data = static_cast<const std::uint8_t*>(p);
        return KEL_OK;
    }
    const std::int32_t len = LayFeldDataLenGet(field);
    if (len < 0) return LAY_ERR_PARAM;  // no true length: the header cannot be checked
    *data = static_cast<const std::uint8_t*>(d);
    *size = static_cast<std::size_t>(len);
    *sized = true;
    return KEL_OK;
}

// Moves a point along (a) and across (c) the writing direction.
TYgrPoint Step(TYgrPoint p, int dir, int a, int c) {
    // Directions are quarter turns with y growing downwards: 1 runs down and has its across side
    // to the left, 2 runs left, 3 runs up. From (10,20) in direction 1, a=5 and c=3 give (7,25).
    switch (dir & 3) {
        case 1: return TYgrPoint{S16(p.x - c), S16(p.y + a)};
        case 2: return TYgrPoint{S16(p.x - a), S16(p.y - c)};
        case 3: return TYgrPoint{S16(p.x + c), S16(p.y - a)};
        default: return TYgrPoint{S16(p.x + a), S16(p.y + c)};
    }
}

// Places a w x h content (in writing direction) inside the view rectangle by
// the alignment bits: along 0x180, across by the given offset selector.
TYgrRect Place(const TYlayFeldParam& prm, int w, int h, int alongAlign, int acrossAlign) {
    // feldWidth and feldHeight are already measured in the writing direction, so no turning is
    // needed here. With a width of 100 and w=40, right alignment gives ox=60 and centring gives
    // 30. Content wider than the view gets a negative offset and sticks out before the start:
    // w=120 centred gives -10.
    int ox = 0, oy = 0;
    if (alongAlign == 1) ox = prm.feldWidth - w;
    else if (alongAlign == 2) ox = (prm.feldWidth - w) / 2;
    if (acrossAlign == 1) oy = prm.feldHeight - h;
    else if (acrossAlign == 2) oy = (prm.feldHeight - h) / 2;
    // The offsets count from the corner where the writing direction starts, so Step has to turn
    // them by the same angle before they are added.
    const TYgrPoint p = Step(GrTextStart(&prm.viewRect, prm.angle, false), prm.angle, ox, oy);
    TYgrRect r;
    GrRectFromPos(&r, static_cast<std::int16_t>(prm.angle), p.x, p.y, S16(w), S16(h));
    return r;
}

// Gives the selector Place expects: 1 puts the content at the far end, 2 centres it, and 0, for
// the remaining values, leaves it at the start.
int AlongAlign(TYlayAttr attr) {
    const TYlayAttr a = attr & LAY_ATTR_ALIGN_MASK;
    return a == LAY_ATTR_RIGHT ? 1 : a == LAY_ATTR_CENTER ? 2 : 0;
}
int AcrossAlign(TYlayAttr attr) {
    const TYlayAttr a = attr & LAY_ATTR_VALIGN_MASK;
    return a == LAY_ATTR_VBOTTOM ? 1 : a == LAY_ATTR_VCENTER ? 2 : 0;
}

// A null argument is allowed: the handler then still answers the query with its result code, but
// no rectangle is written.
void OutRect(void* argument, const TYgrRect& r) {
    if (argument != nullptr) *static_cast<TYgrRect*>(argument) = r;
}

}  // namespace layhandlers

// Replaces the previous resolver for all layouts at once, as the pointer is global. Null switches
// named images off.
KelErr LayImageResolverSet(LayImageResolveFn resolve) {
    layhandlers::g_imageResolve = resolve;
    return KEL_OK;
}

// ---------------------------------------------------------------------------
// Geometry helpers
// ---------------------------------------------------------------------------
TYgrPoint GrTextStart(const TYgrRect* rect, int direction, bool mirror) {
    // The corners are listed clockwise from the top left, so direction n starts at corner n, and
    // mirrored at the next one round: direction 1 gives the top right, mirrored the bottom right.
    // Direction 3 mirrored wraps round to the top left.
    const TYgrPoint tl{rect->left, rect->top}, tr{rect->right, rect->top};
    const TYgrPoint br{rect->right, rect->bottom}, bl{rect->left, rect->bottom};
    static constexpr int kPlain[4] = {0, 1, 2, 3}, kMirror[4] = {1, 2, 3, 0};
    const TYgrPoint corners[4] = {tl, tr, br, bl};
    return corners[(mirror ? kMirror : kPlain)[direction & 3]];
}

// An odd direction runs vertically, so width and height change places: a rectangle 100 wide and 40
// high has width 40 and height 100 in direction 1. Either output may be null.
KelErr GrSizeInDirection(const TYgrRect* rect, int direction, std::int16_t* width, std::int16_t* height) {
    std::int16_t w = static_cast<std::int16_t>(rect->right - rect->left);
    std::int16_t h = static_cast<std::int16_t>(rect->bottom - rect->top);
    if (direction & 1) std::swap(w, h);
    if (width) *width = w;
    if (height) *height = h;
    return KEL_OK;
}

// Only 1 and 2 select another corner; other numbers give the top left. With a null pointer nothing
// is written and the result is still KEL_OK.
KelErr GrRectCorner(const TYgrRect* rect, int corner, TYgrPoint* out) {
    if (out == nullptr || rect == nullptr) return KEL_OK;
    if (corner == 1) *out = TYgrPoint{rect->right, rect->top};
    else if (corner == 2) *out = TYgrPoint{rect->right, rect->bottom};
    else *out = TYgrPoint{rect->left, rect->top};
    return KEL_OK;
}

// Turns the attribute bits into what the kind handlers draw by: the mode word, the direction, and
// the view rectangle left inside the frame. A null argument leaves *out unset but returns KEL_OK,
// so callers that ignore the result must pass a real field.
KelErr LayFeldParamGet(const TYlayForm* field, TYlayFeldParam* out) {
    if (field == nullptr || out == nullptr) return KEL_OK;
    const TYlayAttr a = field->feld.attr;
    std::uint16_t mode = 0;
    if (a & 0x20000) mode |= 0x400;
    if (a & 0x10000) mode |= 0x200;
    if (a & 0x1000) mode |= 0x100;
    if (a & 0x800000) mode |= 0x4;
    if (a & 0x400000) mode |= 0x2;
    if (a & 0x2000) mode |= 0x1;
    if (a & 0x8) mode |= 0x2000;
    if (a & 0x10) mode |= 0x1000;
    out->mode = mode;
    out->angle = static_cast<std::uint16_t>(a & 3);
    out->frameRect = field->feld.feldRect;
    TYgrRect v = field->feld.feldRect;
    // Decides which sides are inset: 3 (both bits) and 1 inset all four, 2 just the two sides at
    // the ends of the writing direction. With 0, or with no frame bits in the low three bits of
    // mode, the view is the whole field rectangle.
    const int s = (mode & 0x3000) == 0x3000 ? 3 : (mode & 0x1000) ? 2 : (mode & 0x2000) ? 1 : 0;
    const int frame = mode & 7;
    if (s != 0 && frame != 0) {
        // The inset depends on the frame bits: 5 for frame 6, 3 for frame 1, otherwise 2, and one
        // less when both inset bits are set. Frame 1 with s=3 thus gives 2.
        int t = frame == 6 ? 5 : frame == 1 ? 3 : 2;
        if (s == 3) t -= 1;
        const bool alongOnly = s == 2;
        const bool horizontal = (out->angle & 1) == 0;
        if (!alongOnly || horizontal) {
            v.left = layhandlers::S16(v.left + t);
            v.right = layhandlers::S16(v.right - t);
        }
        if (!alongOnly || !horizontal) {
            v.top = layhandlers::S16(v.top + t);
            v.bottom = layhandlers::S16(v.bottom - t);
        }
        // Frame 3 takes further room on two neighbouring sides, and which two turns with the
        // direction. For a field of 0,0,100,50 with s=1 and angle 0, t=2 gives 2,2,98,48, then d=3
        // gives 2,2,95,45. This step applies for s=2 as well, on both sides.
        if (frame == 3) {
            const int d = s == 3 ? 2 : 3;
            switch (out->angle) {
                case 0: v.right = layhandlers::S16(v.right - d); v.bottom = layhandlers::S16(v.bottom - d); break;
                case 1: v.left = layhandlers::S16(v.left + d); v.bottom = layhandlers::S16(v.bottom - d); break;
                case 2: v.left = layhandlers::S16(v.left + d); v.top = layhandlers::S16(v.top + d); break;
                default: v.top = layhandlers::S16(v.top + d); v.right = layhandlers::S16(v.right - d); break;
            }
        }
    }
    out->viewRect = v;
    // Measured after the insets, so that Place aligns content within the view and not within the
    // frame.
    GrSizeInDirection(&v, out->angle, &out->feldWidth, &out->feldHeight);
    return KEL_OK;
}

// Shared pen setup of LINE, RECT and RGN, where groesse is the pen's thickness and font its
// pattern. It stops at the first error and returns it. A null field has no port and yields
// LAY_ERR_NULL, which is why LayLine and LayRect need no null test of their own.
KelErr LayFeldPenSet(TYlayForm* field) {
    TYgrPort* port = LayFeldPortGet(field);
    if (port == nullptr) return LAY_ERR_NULL;
    GrPenNormal(port);
    // The cast through 16 bits keeps a negative fgPatt from being sign-extended: -1 is passed as
    // 0xFFFF, not 0xFFFFFFFF.
    KelErr err = GrPenModeSet(port, static_cast<std::uint32_t>(static_cast<std::uint16_t>(field->feld.fgPatt)));
    if (err == KEL_OK) err = GrFgColorPalSet(port, static_cast<unsigned>(field->feld.fgColor));
    // A thickness of zero or less becomes a pen of 1.
    const std::int16_t size = field->feld.groesse > 0 ? field->feld.groesse : 1;
    if (err == KEL_OK) err = GrPenSize(port, size, size);
    if (err == KEL_OK) err = GrPenPatSet(port, field->feld.font);
    if (err == KEL_OK) err = GrFillPatSet(port, field->feld.font);
    return err;
}

// ---------------------------------------------------------------------------
// Backgrounds and frames
// ---------------------------------------------------------------------------
KelErr LayFeldBackDraw(TYgrPort* port, TYlayAttr attr, const TYgrRect* rect) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (rect == nullptr) return KEL_OK;
    // The port belongs to the layout and serves its other fields too, so the pen changed below has
    // to be put back. The cases leave by break and not by return, so that the restore at the end
    // is also reached after an error.
    const TYgrPenInfo saved = port->pnInfo;
    KelErr err = KEL_OK;
    switch (attr & LAY_ATTR_BACK_MASK) {
        case LAY_ATTR_G0:
            GrPenNormal(port);
            GrPenPatSet(port, 1);
            err = GrRectPaintMode(port, rect, GR_MODE_BIC);
            break;
        case LAY_ATTR_G1:
            GrPenNormal(port);
            GrPenPatSet(port, 3);
            err = GrRectPaintMode(port, rect, GR_MODE_XOR);
            break;
        case LAY_ATTR_X: {
            GrPenNormal(port);
            // The diagonals end one short of right and bottom, so a pen of 1 stays inside the
            // rectangle: for 0,0,10,10 they run from (0,0) to (9,9) and from (0,9) to (9,0).
            const std::int16_t r = layhandlers::S16(rect->right - 1), b = layhandlers::S16(rect->bottom - 1);
            GrMoveTo(port, rect->left, rect->top);
            GrLineTo(port, r, b);
            GrMoveTo(port, rect->left, b);
            GrLineTo(port, r, rect->top);
            break;
        }
        case LAY_ATTR_I: err = GrRectInvert(port, rect); break;
        default: break;  // I1 and none: nothing
    }
    port->pnInfo = saved;
    return err;
}

KelErr LayFeldShade(TYgrPort* port, TYlayAttr attr, const TYgrRect* rect) { return LayFeldBackDraw(port, attr, rect); }

namespace layhandlers {

// The cut-corner frame of a w x h rectangle as region bands.
KelErr CutCornerFrame(TYgrPort* port, const TYgrRect* rect) {
    const int w = rect->right - rect->left, h = rect->bottom - rect->top;
    // Below 5 the bands would no longer stand apart: with w=4 the top row from 2 to w-2 would be
    // empty. Such a rectangle gets a plain frame.
    if (w < 5 || h < 5) return GrRectFrame(port, rect);
    // Region data as LayRgnCheck expects it: a length word, the box, then bands of a row number
    // and from/to pairs, each closed by 0x7FFF, with one more 0x7FFF at the end. For 10 x 10, row
    // 0 covers 2..8, row 1 covers 1..2 and 8..9, rows 2 to 7 cover 0..1 and 9..10, and rows 8 and
    // 9 mirror rows 1 and 0.
    const std::uint16_t words[] = {
        0, 0, 0, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
        0, 2, static_cast<std::uint16_t>(w - 2), 0x7FFF,
        1, 1, 2, static_cast<std::uint16_t>(w - 2), static_cast<std::uint16_t>(w - 1), 0x7FFF,
        2, 0, 1, static_cast<std::uint16_t>(w - 1), static_cast<std::uint16_t>(w), 0x7FFF,
        static_cast<std::uint16_t>(h - 2), 1, 2, static_cast<std::uint16_t>(w - 2), static_cast<std::uint16_t>(w - 1),
        0x7FFF,
        static_cast<std::uint16_t>(h - 1), 2, static_cast<std::uint16_t>(w - 2), 0x7FFF,
        0x7FFF};
    constexpr std::size_t n = sizeof words / sizeof words[0];
    std::uint8_t bytes[n * 2];
    for (std::size_t i = 0; i < n; ++i) {
        // The first word is a placeholder in the table, because the byte length is known only once
        // the table is counted: 32 words make 64. Bytes are written high first, whatever the
        // machine's own order.
        std::uint16_t v = i == 0 ? static_cast<std::uint16_t>(n * 2) : words[i];
        bytes[2 * i] = static_cast<std::uint8_t>(v >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(v);
    }
    // Direction 0 serves for all fields, since the frame looks the same from each side.
    return LayRgnPaint(port, bytes, sizeof bytes, rect, 0);
}

}  // namespace layhandlers

KelErr LayFeldFrameDraw(TYgrPort* port, TYlayAttr attr, const TYgrRect* rect) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (rect == nullptr) return KEL_OK;
    // As in LayFeldBackDraw, the pen is saved and put back on each path after this point,
    // including the one where no frame kind matches.
    const TYgrPenInfo saved = port->pnInfo;
    KelErr err = KEL_OK;
    GrPenNormal(port);
    switch (attr & LAY_ATTR_FRAME_MASK) {
        case LAY_ATTR_E1: err = GrRectFrame(port, rect); break;
        case LAY_ATTR_E2:
            GrPenSize(port, 2, 2);
            err = GrRectFrame(port, rect);
            break;
        // The low two attribute bits are the writing direction, the same bits LayFeldParamGet
        // returns as the angle.
        case LAY_ATTR_S: err = GrRectShadow(port, rect, static_cast<int>(attr & 3), 3); break;
        case LAY_ATTR_R: err = layhandlers::CutCornerFrame(port, rect); break;
        case LAY_ATTR_D: err = GrRectFrameDouble(port, rect); break;
        default: break;
    }
    port->pnInfo = saved;
    return err;
}

KelErr LayFeldFrame(TYgrPort* port, TYlayAttr attr, const TYgrRect* rect) { return LayFeldFrameDraw(port, attr, rect); }

// ---------------------------------------------------------------------------
// Content and output tests
// ---------------------------------------------------------------------------
int LayFeldIsText(const TYlayForm* field) {
    // TEXT5 does not count as text here, although IsTextKind includes it; the two tests are not
    // interchangeable.
    if (field == nullptr) return 0;
    return field->feld.ftyp == LAY_FTYP_TEXT || field->feld.ftyp == LAY_FTYP_TEXTSIMPLE ? 1 : 0;
}

namespace layhandlers {
bool IsTextKind(TYlayFtyp k) { return k == LAY_FTYP_TEXT || k == LAY_FTYP_TEXT5 || k == LAY_FTYP_TEXTSIMPLE; }
// The kinds that have nothing to show without data. LINE and RECT are not among them, as they draw
// from their rectangle and attributes alone.
bool NeedsData(TYlayFtyp k) {
    return IsTextKind(k) || k == LAY_FTYP_CODE || k == LAY_FTYP_PIXEL || k == LAY_FTYP_RGN || k == LAY_FTYP_UHR;
}
}  // namespace layhandlers

// Gives 0 just for a null field and for a text kind with the EMPTY growth setting whose string is
// missing or empty. Other fields count as having content, even a picture without data.
int LayFeldContent(const TYlayForm* field) {
    if (field == nullptr) return 0;
    const TYlayAttr g = field->feld.attr & LAY_ATTR_GROWTH_MASK;
    int content = 1;
    if (g == LAY_ATTR_EMPTY && layhandlers::IsTextKind(field->feld.ftyp)) {
        const auto* t = static_cast<const char*>(LayFeldDataGet(field));
        content = t != nullptr && t[0] != 0 ? 1 : 0;
    }
    KEL_TRACE(KEL_MGR_LAY, 5, "Content: %d", content);
    return content;
}
int LayFeldContentGet(const TYlayForm* field) { return LayFeldContent(field); }

// FIX and GROW fields are put out whatever their state or data. The others need a state bit named
// in mask, so a mask of 0 rules them out, and kinds that live from data need that data too.
int LayFeldOutput(const TYlayForm* field, std::uint16_t mask) {
    if (field == nullptr) return 0;
    const TYlayAttr g = field->feld.attr & LAY_ATTR_GROWTH_MASK;
    bool out;
    if (g == LAY_ATTR_FIX || g == LAY_ATTR_GROW) {
        out = true;
    } else {
        out = (field->feld.fstat & mask) != 0;
        if (out && layhandlers::NeedsData(field->feld.ftyp)) {
            const void* d = LayFeldDataGet(field);
            out = d != nullptr;
            // Only text kinds are looked into: the data of a picture or region may be a resource
            // id, which must not be dereferenced.
            if (out && layhandlers::IsTextKind(field->feld.ftyp)) out = static_cast<const char*>(d)[0] != 0;
        }
    }
    KEL_TRACE(KEL_MGR_LAY, 5, " ausgeben: %s\n", out ? "YES" : "NO");
    return out ? 1 : 0;
}
int LayFeldOutputGet(const TYlayForm* field, std::uint16_t mask) { return LayFeldOutput(field, mask); }

// Shifts the field's rectangle by the layout's position: a field at 10,20,60,40 in a layout at
// 100,50 gives 110,70,160,90. The test for an unplaced layout comes before the one for out, so a
// call with a null out can be used just to ask whether the layout is placed.
KelErr LayFeldLrectGet(const TYlayForm* field, TYgrRect* out) {
    if (field == nullptr || field->layPtr == nullptr) return LAY_ERR_NULL;
    const TYgrRect& lr = field->layPtr->frame.layRect;
    if (lr.left == LAY_COOR_NONE || lr.top == LAY_COOR_NONE) return LAY_ERR_UNPLACED;
    if (out != nullptr) {
        const TYgrRect& f = field->feld.feldRect;
        *out = TYgrRect{layhandlers::S16(f.left + lr.left), layhandlers::S16(f.top + lr.top),
                        layhandlers::S16(f.right + lr.left), layhandlers::S16(f.bottom + lr.top)};
    }
    return KEL_OK;
}

// ---------------------------------------------------------------------------
// LINE and RECT
// ---------------------------------------------------------------------------
KelErr LayLine(TYlayForm* field, int message, void* argument) {
    // The pen is set before the message is looked at, so a RECTGET query also needs a port and
    // changes its pen.
    KelErr err = LayFeldPenSet(field);
    if (err != KEL_OK) return err;
    TYlayFeldParam prm;
    LayFeldParamGet(field, &prm);
    // Such a line is not drawn here, and a RECTGET query returns KEL_OK with its rectangle
    // unwritten.
    if (field->feld.attr & LAY_ATTR_CSTIL) return KEL_OK;
    int style = static_cast<int>((field->feld.attr & LAY_ATTR_STIL_MASK) >> LAY_ATTR_STIL_SHIFT);
    // Styles 1 and 5 turn with the writing direction, the others are taken as they are. Style 1
    // becomes 1 to 4, the left, top, right or bottom edge, so angle 2 gives 3, the right edge.
    // Style 5 becomes 6 for a vertical direction. A style without a case below keeps the whole
    // view.
    if (style == 1) style = 1 + prm.angle;
    else if (style == 5) style = 5 + (prm.angle & 1);
    const int s = field->feld.groesse;
    TYgrRect r = prm.viewRect;
    using layhandlers::S16;
    switch (style) {
        case 1: r.right = S16(r.left + s); break;
        case 2: r.bottom = S16(r.top + s); break;
        case 3: r.left = S16(r.right - s); break;
        case 4: r.top = S16(r.bottom - s); break;
        // The first edge must be moved before the second, which is measured from it. For a view
        // from 0 to 101 and s=3, left becomes 50 - 1 = 49 and right 52.
        case 5: r.left = S16(r.left + (r.right - r.left) / 2 - s / 2); r.right = S16(r.left + s); break;
        case 6: r.top = S16(r.top + (r.bottom - r.top) / 2 - s / 2); r.bottom = S16(r.top + s); break;
        default: break;
    }
    if (message == LAY_MSG_RECTGET) {
        layhandlers::OutRect(argument, r);
        return KEL_OK;
    }
    // The line is painted as a filled rectangle of thickness s, so the pen's size plays no part in
    // its shape.
    return GrRectPaint(LayFeldPortGet(field), &r);
}

KelErr LayRect(TYlayForm* field, int message, void* argument) {
    KelErr err = LayFeldPenSet(field);
    if (err != KEL_OK) return err;
    TYlayFeldParam prm;
    LayFeldParamGet(field, &prm);
    // The query gives the view rectangle for each style, whether it would be framed or filled.
    if (message == LAY_MSG_RECTGET) {
        layhandlers::OutRect(argument, prm.viewRect);
        return KEL_OK;
    }
    TYgrPort* port = LayFeldPortGet(field);
    const int style = static_cast<int>((field->feld.attr & LAY_ATTR_STIL_MASK) >> LAY_ATTR_STIL_SHIFT);
    if (style == 1) return GrRectFrame(port, &prm.viewRect);
    if (style == 3) {
        // Restores the pen info set by LayFeldPenSet, so that the double frame leaves it to the
        // port unchanged.
        const TYgrPenInfo saved = port->pnInfo;
        err = GrRectFrameDouble(port, &prm.viewRect);
        port->pnInfo = saved;
        return err;
    }
    return GrRectPaint(port, &prm.viewRect);
}

// ---------------------------------------------------------------------------
// CODE
// ---------------------------------------------------------------------------
KelErr LayCode(TYlayForm* field, int message, void* argument) {
    if (field == nullptr) return LAY_ERR_NULL;
    // The const is cast away because the block is written to below. When the field does not own
    // its data, this is the caller's own block, and its rectangle, port and angle are replaced by
    // each call.
    auto* blk = static_cast<TYcodeBlk*>(const_cast<void*>(LayFeldDataGet(field)));
    if (blk == nullptr) return LAY_ERR_PARAM;
    TYgrPort* port = LayFeldPortGet(field);
    GrPenNormal(port);
    TYlayFeldParam prm;
    LayFeldParamGet(field, &prm);
    // The block must carry the rectangle, port and angle before CodeInfoSend, which is given
    // nothing else to work from.
    blk->codeRect = prm.viewRect;
    blk->grafHdl = port;
    blk->codeAngle = prm.angle;
    const KelErr info = CodeInfoSend(blk);
    // The code is moved to its aligned place only when its size is known. After an error codeRect
    // stays the whole view, and a RECTGET query writes that rectangle and returns the error with
    // it.
    if (info == KEL_OK) {
        std::int32_t patch8 = 0;
        CodePatchGet(8, &patch8);
        // With patch 8 set, an RSSX code keeps the whole view instead of being placed by its
        // measured size. patch8 starts at 0, so the placing is the normal case.
        if (!(patch8 && blk->codeID == CODE_TYPE_RSSX)) {
            blk->codeRect = layhandlers::Place(prm, blk->codeInfo.codeBreite, blk->codeInfo.codeHoehe,
                                               layhandlers::AlongAlign(field->feld.attr),
                                               layhandlers::AcrossAlign(field->feld.attr));
        }
    }
    if (message == LAY_MSG_RECTGET) {
        layhandlers::OutRect(argument, blk->codeRect);
        if (blk->codeID == CODE_TYPE_QR) CodeClose(blk);
        return info;
    }
    TYgrRect clipped;
    // A code larger than the view is cut to it for painting. RECTGET has returned by now, so the
    // query reports the placed size before this cut. Without an overlap the rectangle stays as
    // placed.
    if (GrRectSect(&blk->codeRect, &prm.viewRect, &clipped) == KEL_OK) blk->codeRect = clipped;
    CodeCheck(blk);
    // The error of CodeInfoSend is held back until after CodeCheck; nothing is painted in that
    // case.
    if (info != KEL_OK) return info;
    return CodePaint(blk);
}

// ---------------------------------------------------------------------------
// PIXEL ("ICON" pictures or named images)
// ---------------------------------------------------------------------------
KelErr LayIconCheck(const std::uint8_t* data, std::size_t size, std::int16_t* width, std::int16_t* height) {
    // The outputs are cleared first, so a failed check leaves 0 x 0. Both may be null, as when
    // LayFeldDataPut wants just the verdict.
    if (width) *width = 0;
    if (height) *height = 0;
    if (data == nullptr || size < 4) return LAY_ERR_PARAM;
    const int w = laycore::Be16(data), h = laycore::Be16(data + 2);
    // The upper limit lets both values fit the 16-bit outputs. A width of 0 is refused because the
    // row formula needs at least one pixel; a height of 0 passes.
    if (w == 0 || w > 32767 || h > 32767) return LAY_ERR_PARAM;
    // A row holds one bit per pixel, rounded up to whole 16-bit words: 16 pixels take 2 bytes, 17
    // take 4. A 17 x 10 picture needs 4 + 4 * 10 = 44 bytes. LayFeldDataSize and LayPixel use the
    // same formula and must change with it.
    const std::size_t rowBytes = static_cast<std::size_t>(((w - 1) >> 4) * 2 + 2);
    if (4 + rowBytes * static_cast<std::size_t>(h) > size) return LAY_ERR_PARAM;
    if (width) *width = static_cast<std::int16_t>(w);
    if (height) *height = static_cast<std::int16_t>(h);
    return KEL_OK;
}

namespace layhandlers {

// The image a CSTIL picture field names (null when none is given).
TYgrImage* NamedImage(const TYlayForm* field) {
    // For a CSTIL field the data is the image's name as a string, not a bitmap. The image is
    // borrowed: neither caller frees it.
    const auto* name = static_cast<const char*>(LayFeldDataGet(field));
    if (name == nullptr || g_imageResolve == nullptr) return nullptr;
    return GrImageGet(g_imageResolve(name));
}

}  // namespace layhandlers

// Gives the picture's own size in pixels, before alignment or direction. Both outputs are written
// at once and must not be null; they stay 0 on an error.
KelErr laycore::PictureSize(const TYlayForm* field, std::int16_t* width, std::int16_t* height) {
    *width = *height = 0;
    if (field == nullptr) return LAY_ERR_NULL;
    if (field->feld.attr & LAY_ATTR_CSTIL) {
        if (LayFeldDataGet(field) == nullptr) return LAY_ERR_PARAM;
        TYgrImage* image = layhandlers::NamedImage(field);
        if (image == nullptr) return GR_ERR_NULL_PORT;
        *width = image->width;
        *height = image->height;
        return KEL_OK;
    }
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    bool sized = false;
    const KelErr err = layhandlers::DataResolve(field, RscType('I', 'C', 'O', 'N'), &data, &size, &sized);
    if (err != KEL_OK) return err;
    // A resource comes without a length, so SIZE_MAX turns the length comparison off and leaves
    // just the range tests on width and height.
    return LayIconCheck(data, sized ? size : SIZE_MAX, width, height);
}

KelErr LayPixel(TYlayForm* field, int message, void* argument) {
    if (field == nullptr) return LAY_ERR_NULL;
    TYgrPort* port = LayFeldPortGet(field);
    const TYlayAttr attr = field->feld.attr;
    const bool named = (attr & LAY_ATTR_CSTIL) != 0;
    std::int16_t w = 0, h = 0;
    TYgrBitMap bits{};
    TYgrImage* image = nullptr;
    if (named) {
        if (LayFeldDataGet(field) == nullptr) return LAY_ERR_PARAM;
        image = layhandlers::NamedImage(field);
        // A name that finds no image is not yet an error: RECTGET then answers with the whole
        // view, and painting hands the null image on and returns what the draw call says.
        if (image != nullptr) {
            w = image->width;
            h = image->height;
        }
    } else {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        bool sized = false;
        KelErr err = layhandlers::DataResolve(field, RscType('I', 'C', 'O', 'N'), &data, &size, &sized);
        if (err != KEL_OK) return err;
        err = LayIconCheck(data, sized ? size : SIZE_MAX, &w, &h);
        if (err != KEL_OK) return err;
        // The bitmap points straight into the field's data behind the 4-byte header. Nothing is
        // copied, so the data must stay in place until the drawing is done.
        bits.baseAddr = const_cast<std::uint8_t*>(data + 4);
        bits.rowBytes = static_cast<std::int16_t>(((w - 1) >> 4) * 2 + 2);
        bits.bounds = TYgrRect{0, 0, w, h};
        bits.bitsPixel = 1;
    }
    TYlayFeldParam prm;
    LayFeldParamGet(field, &prm);
    TYgrRect r = prm.viewRect;
    // STIL1 keeps the picture's own size and aligns it; otherwise the picture is drawn to the view
    // rectangle. The test for image keeps a missing one from being placed as 0 x 0.
    if ((attr & LAY_ATTR_STIL1) && (!named || image != nullptr)) {
        r = layhandlers::Place(prm, w, h, layhandlers::AlongAlign(attr), layhandlers::AcrossAlign(attr));
    }
    if (message == LAY_MSG_RECTGET) {
        layhandlers::OutRect(argument, r);
        return KEL_OK;
    }
    KelErr err = KEL_OK;
    if (!named) {
        // The copy takes its direction from the port, so the field's angle is lent to it and the
        // old direction put back for whatever is drawn next.
        const std::uint16_t dir = port->txDir;
        port->txDir = prm.angle;
        err = GrBitsCopyZ(port, &bits, &r);
        port->txDir = dir;
    } else if (attr & LAY_ATTR_STIL1) {
        // The image at the rectangle's corner in its own size.
        err = GrImagePlot(port, r.left, r.top, image);
        if (err != KEL_OK) KEL_TRACE(KEL_MGR_LAY, 2, "GrImagePlot(): lerr=%d", err);
    } else {
        err = GrImagePaint(port, &r, image);
        if (err != KEL_OK) KEL_TRACE(KEL_MGR_LAY, 2, "GrImagePaint(): lerr=%d", err);
    }
    // The frame follows r, so with STIL1 it lies round the picture itself and not round the field.
    if (err == KEL_OK && (attr & LAY_ATTR_PIXFRAME)) {
        const TYgrPenInfo saved = port->pnInfo;
        GrPenNormal(port);
        GrRectFrame(port, &r);
        port->pnInfo = saved;
    }
    return err;
}

// ---------------------------------------------------------------------------
// RGN ("RGN " regions)
// ---------------------------------------------------------------------------
namespace layhandlers {

// Walks the bands of checked region data: fn(bandY, nextY, from, to).
template <typename F>
void RgnWalk(const std::uint8_t* data, std::size_t size, F fn) {
    // Expects data that passed LayRgnCheck, with size in bytes. Word 0 is the length, words 1 to 4
    // the box, and the bands start at word 5.
    const std::size_t words = size / 2;
    auto word = [&](std::size_t i) { return laycore::Be16(data + 2 * i); };
    const int boxTop = static_cast<std::int16_t>(word(2)), boxBottom = static_cast<std::int16_t>(word(4));
    std::size_t i = 5;
    while (i < words && word(i) != 0x7FFF) {
        const int y = static_cast<std::int16_t>(word(i));
        std::size_t j = i + 1;
        std::size_t end = j;
        while (end < words && word(end) != 0x7FFF) ++end;
        // A band reaches down to the row of the band after it, or to the height of the box if it
        // is the last. In the 10 x 10 cut-corner frame, the band at 2 ends at 8 and the band at 9
        // ends at 10. A band without pairs leaves its rows empty.
        const int next = end + 1 < words && word(end + 1) != 0x7FFF ? static_cast<std::int16_t>(word(end + 1))
                                                                    : boxBottom - boxTop;
        for (; j + 1 < end; j += 2) fn(y, next, static_cast<std::int16_t>(word(j)), static_cast<std::int16_t>(word(j + 1)));
        i = end + 1;
    }
}

}  // namespace layhandlers

// The smallest region is 12 bytes: five header words and the end mark. The length in the first
// word may be less than size, and what follows it is ignored, but it must be even and not larger
// than size.
KelErr LayRgnCheck(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < 12) return LAY_ERR_PARAM;
    const std::size_t bytes = laycore::Be16(data);
    if (bytes < 12 || bytes > size || (bytes & 1)) return LAY_ERR_PARAM;
    const int l = static_cast<std::int16_t>(laycore::Be16(data + 2)), t = static_cast<std::int16_t>(laycore::Be16(data + 4));
    const int r = static_cast<std::int16_t>(laycore::Be16(data + 6)), b = static_cast<std::int16_t>(laycore::Be16(data + 8));
    // The box needs a positive width, while a height of 0 is accepted.
    if (r <= l || b < t) return LAY_ERR_PARAM;
    // Every band ends with 0x7FFF and holds pairs; the list ends with 0x7FFF.
    const std::size_t words = bytes / 2;
    std::size_t i = 5;
    while (i < words && laycore::Be16(data + 2 * i) != 0x7FFF) {
        std::size_t end = i + 1;
        while (end < words && laycore::Be16(data + 2 * end) != 0x7FFF) ++end;
        // Between the row number at i and the closing mark at end lie end - i - 1 words, which
        // must be even to form pairs. For the band 0, 2, 8, 0x7FFF at i=5, end is 8 and the count
        // is 2.
        if (end >= words || ((end - i - 1) & 1)) return LAY_ERR_PARAM;
        i = end + 1;
    }
    // The loop also stops when the words run out, so i < words tells that it met the closing mark
    // of the list.
    return i < words ? KEL_OK : LAY_ERR_PARAM;
}

// Checks the data itself, so callers may pass it unchecked. The region is painted in its own size
// from the view's starting corner: it is neither scaled nor cut to the view here.
KelErr LayRgnPaint(TYgrPort* port, const std::uint8_t* data, std::size_t size, const TYgrRect* view, int angle) {
    if (port == nullptr || view == nullptr) return GR_ERR_NULL_PORT;
    if (data == nullptr || LayRgnCheck(data, size) != KEL_OK) return GR_ERR_NO_BITMAP;
    KelErr err = KEL_OK;
    using layhandlers::S16;
    const TYgrRect v = *view;
    // The walk is bounded by the length in the data, not by size, so bytes behind the region are
    // not taken for bands.
    layhandlers::RgnWalk(data, laycore::Be16(data), [&](int y, int next, int from, int to) {
        TYgrRect r;
        // Turns a band by quarter turns round the view. With a view of 0,0,100,50, rows 2 to 8 and
        // pixels 0 to 1 give 0,2,1,8 at angle 0, 92,0,98,1 at angle 1, 99,42,100,48 at angle 2 and
        // 2,49,8,50 at angle 3.
        switch (angle & 3) {
            case 1: r = {S16(v.right - next), S16(v.top + from), S16(v.right - y), S16(v.top + to)}; break;
            case 2: r = {S16(v.right - to), S16(v.bottom - next), S16(v.right - from), S16(v.bottom - y)}; break;
            case 3: r = {S16(v.left + y), S16(v.bottom - to), S16(v.left + next), S16(v.bottom - from)}; break;
            default: r = {S16(v.left + from), S16(v.top + y), S16(v.left + to), S16(v.top + next)}; break;
        }
        // The check does not compare the two ends of a pair, so a pair that covers nothing is
        // passed over here.
        if (r.right > r.left && r.bottom > r.top) {
            const KelErr e = GrRectPaint(port, &r);
            // An error does not stop the walk: the remaining bands are still painted, and the last
            // error is returned. GR_ERR_EMPTY does not count as one.
            if (e != KEL_OK && e != GR_ERR_EMPTY) err = e;
        }
    });
    return err;
}

KelErr LayRgn(TYlayForm* field, int message, void* argument) {
    if (field == nullptr) return LAY_ERR_NULL;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    bool sized = false;
    KelErr err = layhandlers::DataResolve(field, RscType('R', 'G', 'N', ' '), &data, &size, &sized);
    if (err != KEL_OK) return err;
    // A resource has no separate length, so its own first word stands in. The tests of the box and
    // the bands still apply.
    if (!sized) size = laycore::Be16(data);
    // Must come before the pen is set and before the box is read below: bad data then leaves the
    // port alone, and the header words are known to exist.
    if (LayRgnCheck(data, size) != KEL_OK) return LAY_ERR_PARAM;
    err = LayFeldPenSet(field);
    if (err != KEL_OK) return err;
    TYlayFeldParam prm;
    LayFeldParamGet(field, &prm);
    if (message == LAY_MSG_RECTGET) {
        // The size comes from the box, right minus left and bottom minus top, so a box of
        // 10,10,40,30 gives 30 x 20. Like the painting, it starts at the view's starting corner;
        // the alignment bits have no effect on a region.
        const int w = static_cast<std::int16_t>(laycore::Be16(data + 6)) - static_cast<std::int16_t>(laycore::Be16(data + 2));
        const int h = static_cast<std::int16_t>(laycore::Be16(data + 8)) - static_cast<std::int16_t>(laycore::Be16(data + 4));
        const TYgrPoint p = GrTextStart(&prm.viewRect, prm.angle, false);
        TYgrRect r;
        GrRectFromPos(&r, static_cast<std::int16_t>(prm.angle), p.x, p.y, layhandlers::S16(w), layhandlers::S16(h));
        layhandlers::OutRect(argument, r);
        return KEL_OK;
    }
    return LayRgnPaint(LayFeldPortGet(field), data, size, &prm.viewRect, prm.angle);
}
