// Clock fields: an analogue clock face (circle, ticks, hands, optional text)
// for a given time, and the field's copy of its clock record.
#include <algorithm>
#include <cstring>

#include "kel/gr/text/gr_text.h"
#include "kel/lay/lay_line.h"
#include "kel/lay/lay_text.h"
#include "kel/mem/mem.h"

namespace layclock {

// round(sin(d) x 1000) for d = 0..90 degrees, with 999 at 89 degrees.
constexpr std::int16_t kSine[91] = {
    0,   17,  35,  52,  70,  87,  105, 122, 139, 156, 174, 191, 208, 225, 242, 259, 276, 292, 309,
    326, 342, 358, 375, 391, 407, 423, 438, 454, 469, 485, 500, 515, 530, 545, 559, 574, 588, 602,
    616, 629, 643, 656, 669, 682, 695, 707, 719, 731, 743, 755, 766, 777, 788, 799, 809, 819, 829,
    839, 848, 857, 866, 875, 883, 891, 899, 906, 914, 921, 927, 934, 940, 946, 951, 956, 961, 966,
    970, 974, 978, 982, 985, 988, 990, 993, 995, 996, 998, 999, 999, 999, 1000};

// Steps d pixels in the writing direction: 0 is right, 1 down, 2 left, 3 up, with y growing
// downwards. The mask folds other values of dir into these four.
TYgrPoint Along(TYgrPoint p, int dir, int d) {
    switch (dir & 3) {
        case 0: p.x = static_cast<std::int16_t>(p.x + d); break;
        case 1: p.y = static_cast<std::int16_t>(p.y + d); break;
        case 2: p.x = static_cast<std::int16_t>(p.x - d); break;
        default: p.y = static_cast<std::int16_t>(p.y - d); break;
    }
    return p;
}

// Steps d pixels at a right angle to Along, from the top of a line of text towards its bottom. For
// dir 1 (writing downwards) that is to the left. Together the two let the layout code work as if
// the text were horizontal.
TYgrPoint Across(TYgrPoint p, int dir, int d) {
    switch (dir & 3) {
        case 0: p.y = static_cast<std::int16_t>(p.y + d); break;
        case 1: p.x = static_cast<std::int16_t>(p.x - d); break;
        case 2: p.y = static_cast<std::int16_t>(p.y - d); break;
        default: p.x = static_cast<std::int16_t>(p.x + d); break;
    }
    return p;
}

void Dot(TYgrPort* port, int x, int y) {
    // The right and bottom edges lie outside the rectangle, so x + 1 and y + 1 cover one pixel.
    const TYgrRect r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::int16_t>(x + 1),
                     static_cast<std::int16_t>(y + 1)};
    GrRectPaint(port, &r);
}

// A circle of 1-pixel rectangles (midpoint circle, eight-fold symmetry).
void Circle(TYgrPort* port, TYgrPoint c, int r) {
    // Walks one eighth of the circle from (r, 0) to the diagonal and mirrors each point. The sign
    // of err tells whether x can stay or must step inwards. For r = 2 the points are (2, 0) and
    // (2, 1), then x falls below y and the loop ends. With r = 0 only the centre is painted.
    int x = r, y = 0, err = 1 - r;
    while (x >= y) {
        const int pts[8][2] = {{x, y}, {y, x}, {-y, x}, {-x, y}, {-x, -y}, {-y, -x}, {y, -x}, {x, -y}};
        for (const auto& p : pts) Dot(port, c.x + p[0], c.y + p[1]);
        ++y;
        if (err < 0) {
            err += 2 * y + 1;
        } else {
            --x;
            err += 2 * (y - x) + 1;
        }
    }
}

// Angle 0 points up and angles grow clockwise, hence sine for x and minus cosine for y. The table
// holds thousandths, so the product is divided last: length 100 at 30 degrees gives x + 50 and y -
// 86, cut towards zero.
TYgrPoint OnRadius(TYgrPoint c, int angle, int length) {
    return TYgrPoint{static_cast<std::int16_t>(c.x + length * LaySin(angle) / 1000),
                     static_cast<std::int16_t>(c.y - length * LayCos(angle) / 1000)};
}

// A hand: a line from the centre in the angle's direction with a pen of pen x pen.
void HandDraw(TYgrPort* port, TYgrPoint centre, int angle, int length, int pen) {
    GrPenSize(port, static_cast<std::int16_t>(pen), static_cast<std::int16_t>(pen));
    GrMoveTo(port, centre.x, centre.y);
    const TYgrPoint to = OnRadius(centre, angle, length);
    LayLineTo(port, to.x, to.y);
    // Puts the pen back, so a thick hand does not widen the lines drawn after it.
    GrPenNormal(port);
}

// The text in the lower right corner, in the first candidate font that fits.
KelErr TextDraw(TYgrPort* port, TYgrPoint start, int dir, int width, int height, int r, const char* text) {
    static const struct {
        std::uint16_t font;
        std::int16_t height, scale;
    } kCandidates[] = {{0x500F, 30, 2}, {0x500C, 24, 2}, {0x5009, 18, 2},
                       {0x500F, 15, 1}, {0x500C, 12, 1}, {0x5009, 9, 1}};
    // Candidates run from the largest to the smallest, and the font must be set before its metrics
    // and the text width are asked for. The port keeps the settings of the last candidate tried.
    for (const auto& c : kCandidates) {
        GrFontSet(port, c.font);
        GrCharHeightSet(port, c.height);
        GrCharScaleSet(port, c.scale, 1);
        port->txParam.txFlags &= static_cast<std::uint16_t>(~GR_TXF_CLIP_MASK);
        TYgrFontMetrics m{};
        KelErr err = GrFontInfo(port, &m);
        if (err) return err;
        std::int16_t w = 0;
        if ((err = GrTextWidth(port, 255, text, &w)) != 0) return err;
        const int tall = m.ascent + m.descent;
        // A wide field has its free space beside the face, a tall one below it. At 200 x 60 with r
        // = 30 the text must be narrower than 140 and lower than 60. A square field leaves at most
        // one row, too little for text.
        const bool fits = height < width ? (tall < height && w < width - 2 * r) : (tall < height - 2 * r && w < width);
        if (!fits) continue;
        // The point lies on the baseline: the text ends at the field's far edge and its descent
        // just reaches the bottom.
        const TYgrPoint at = Across(Along(start, dir, width - w), dir, height - m.descent);
        GrMoveTo(port, at.x, at.y);
        return GrString(port, text);
    }
    // Text that fits in no candidate is left out without an error.
    return 0;
}

}  // namespace layclock

// Folds any angle into the table's quarter, with the sign kept apart. For -30 the steps are 330,
// then 150 with a minus, then entry 30, giving -500.
int LaySin(int degrees) {
    int a = degrees % 360;
    if (a < 0) a += 360;
    const bool negative = a >= 180;
    if (negative) a -= 180;
    const int v = layclock::kSine[a <= 90 ? a : 180 - a];
    return negative ? -v : v;
}

int LayCos(int degrees) { return LaySin(degrees + 90); }

// Makes a deep copy that the caller owns and releases with LayUhrFree. Null comes back both for a
// null record and for a failed allocation, and in the latter case nothing stays allocated.
LayUhr* LayUhrDup(const LayUhr* record) {
    if (record == nullptr) return nullptr;
    LayUhr* copy = nullptr;
    if (KEL_MEM_ALLOC(1, sizeof(LayUhr), &copy) != 0 || copy == nullptr) return nullptr;
    copy->time = record->time;
    copy->text = nullptr;
    if (record->text != nullptr) {
        const std::size_t n = std::strlen(record->text) + 1;
        char* text = nullptr;
        if (KEL_MEM_ALLOC(1, n, &text) != 0 || text == nullptr) {
            KEL_MEM_FREE(1, copy);
            return nullptr;
        }
        std::memcpy(text, record->text, n);
        copy->text = text;
    }
    return copy;
}

void LayUhrFree(TYlayForm* field, LayUhr* record) {
    (void)field;
    if (record == nullptr) return;
    // The cast is right only for text allocated by LayUhrDup, so records from elsewhere must not
    // be passed here. The text goes first because its pointer lives in the record.
    if (record->text != nullptr) KEL_MEM_FREE(1, const_cast<char*>(record->text));
    KEL_MEM_FREE(1, record);
}

KelErr LayUhrDraw(TYgrPort* port, TYgrPoint start, int dir, std::int16_t width, std::int16_t height, TYlayAttr attr,
                  const LayUhr* clock) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (clock == nullptr) return LAY_ERR_PARAM;
    // The face takes the largest circle at the start corner, leaving the rest of the longer side
    // for the text.
    const int r = std::min(width, height) / 2;
    const TYgrPoint c = layclock::Across(layclock::Along(start, dir, r), dir, r);
    // The face.
    const TYgrRect square{static_cast<std::int16_t>(c.x - r), static_cast<std::int16_t>(c.y - r),
                          static_cast<std::int16_t>(c.x + r + 1), static_cast<std::int16_t>(c.y + r + 1)};
    GrRectClear(port, &square);
    layclock::Circle(port, c, r);
    const bool small = r <= 20;
    // Quarter turns of the dial, added to each angle below. With dir 1 the top of the text faces
    // right, which is where 90 degrees puts twelve.
    const int base = static_cast<int>(attr & LAY_ATTR_LAGE_MASK) * 90;
    if (!small && !(attr & LAY_ATTR_STIL1)) {
        const TYgrRect dot{static_cast<std::int16_t>(c.x - 1), static_cast<std::int16_t>(c.y - 1),
                           static_cast<std::int16_t>(c.x + 2), static_cast<std::int16_t>(c.y + 2)};
        GrRectPaint(port, &dot);
        for (int k = 0; k < 12; ++k) {
            // Ticks straddle the circle, from 98 to 102 percent of the radius.
            const TYgrPoint from = layclock::OnRadius(c, base + 30 * k, r * 980 / 1000);
            const TYgrPoint to = layclock::OnRadius(c, base + 30 * k, r * 1020 / 1000);
            GrMoveTo(port, from.x, from.y);
            LayLineTo(port, to.x, to.y);
        }
    }
    // The hands.
    const int hours = clock->time.hours, minutes = clock->time.minutes, seconds = clock->time.seconds;
    int hourAngle = (hours % 12) * 30 + base;
    // The hour hand moves half a degree a minute, rounded up: 15:25 gives 90 + 12 + 1 = 103. On a
    // small face it stays on the full hour.
    if (!small) hourAngle += minutes / 2 + minutes % 2;
    layclock::HandDraw(port, c, hourAngle, r * 600 / 1000, 2);
    // A small face shows only quarters, so minute 44 points to 180 degrees. Above radius 50 the
    // seconds add up to 5 degrees, always short of the next minute's 6.
    int minuteAngle = small ? (minutes / 15) * 90 : minutes * 6 + (r > 50 ? seconds / 10 : 0);
    layclock::HandDraw(port, c, minuteAngle + base, r * 900 / 1000, 1);
    if (!small && (attr & LAY_ATTR_UHR_SECONDS)) layclock::HandDraw(port, c, seconds * 6 + base, r * 950 / 1000, 1);
    if (clock->text == nullptr || clock->text[0] == 0) return 0;
    return layclock::TextDraw(port, start, dir, width, height, r, clock->text);
}

KelErr LayFeldUhr(TYlayForm* field, int message, void* argument) {
    if (field == nullptr) return LAY_ERR_NULL;
    if (message == LAY_MSG_DATA) {
        // The old record is freed before the new one is copied, so the argument must not be the
        // field's own record. A null argument or a failed copy leaves the field empty, with
        // dataLen -1.
        LayUhrFree(field, static_cast<LayUhr*>(field->dataPtr));
        field->dataPtr = nullptr;
        field->dataLen = -1;
        LayUhr* copy = LayUhrDup(static_cast<const LayUhr*>(argument));
        if (copy == nullptr) return LAY_ERR_CLOCK_DATA;
        field->dataPtr = copy;
        field->dataLen = static_cast<std::int32_t>(sizeof(LayUhr));
        return 0;
    }
    if (message == LAY_MSG_FREE) {
        LayUhrFree(field, static_cast<LayUhr*>(field->dataPtr));
        // Clearing the pointer makes a second free message harmless, since LayUhrFree accepts
        // null.
        field->dataPtr = nullptr;
        field->dataLen = -1;
        return 0;
    }
    const auto* clock = static_cast<const LayUhr*>(LayFeldDataGet(field));
    if (clock == nullptr) return LAY_ERR_PARAM;
    TYgrPort* port = LayFeldPortGet(field);
    if (port == nullptr) return LAY_ERR_NULL;
    GrPenNormal(port);
    TYlayFeldParam prm{};
    LayFeldParamGet(field, &prm);
    // The face starts at the corner where lines start for the angle.
    const TYgrPoint start = GrTextStart(&prm.viewRect, prm.angle, false);
    // The text must run in the same direction that Along and Across use to place it.
    GrTextDirSet(port, prm.angle);
    if (message != LAY_MSG_DRAW) return LAY_ERR_MODE;  // a clock has no size of its own to measure
    return LayUhrDraw(port, start, prm.angle, prm.feldWidth, prm.feldHeight, field->feld.attr, clock);
}
