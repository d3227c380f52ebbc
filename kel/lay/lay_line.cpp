// Line drawing: clipped thin and thick lines, filled polygons and the clock-hand line.
#include "kel/lay/lay_line.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace layline {

constexpr int kOutBottom = 1;
constexpr int kOutRight = 2;
constexpr int kOutTop = 4;
constexpr int kOutLeft = 8;

int OutCode(const TYgrRect& r, int x, int y) {
    int code = 0;
    if (y < r.top) code |= kOutTop;
    else if (y >= r.bottom) code |= kOutBottom;
    if (x >= r.right) code |= kOutRight;
    else if (x < r.left) code |= kOutLeft;
    return code;
}

std::int16_t Clamp16(long v) {
    return static_cast<std::int16_t>(std::clamp<long>(v, GR_COORD_MIN, GR_COORD_MAX));
}

// The 16-bit line pattern of the port: the first row of its pen pattern.
std::uint16_t LinePattern(const TYgrPort* port) {
    const std::uint8_t* pat = port->pnInfo.pnPat != nullptr ? port->pnInfo.pnPat : GrPattern(GR_PAT_SOLID);
    return static_cast<std::uint16_t>((pat[0] << 8) | pat[1]);
}

// Calls visit(x, y) for every point of the Bresenham line from a to b, both ends included.
template <typename Visit>
void Walk(TYgrPoint a, TYgrPoint b, Visit visit) {
    int x = a.x, y = a.y;
    const int x1 = b.x, y1 = b.y;
    const int dx = std::abs(x1 - x), dy = -std::abs(y1 - y);
    const int sx = x < x1 ? 1 : -1, sy = y < y1 ? 1 : -1;
    int err = dx + dy;
    for (;;) {
        visit(x, y);
        if (x == x1 && y == y1) break;
        const int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

// Paints the union of the pen rectangles (w x h) stamped at every point of
// the line a-b. The stamps of one row join into one span (neighbouring points
// differ by at most one column), so each row is painted once with the pen's
// mode and pattern: a transfer mode such as xor sees every pixel once.
void StampLine(TYgrPort* port, TYgrPoint a, TYgrPoint b, int w, int h) {
    if (w < 1) w = 1;
    if (h < 1) h = 1;
    const int top = std::min(a.y, b.y);
    const int rows = std::abs(b.y - a.y) + h;
    std::vector<int> lo(static_cast<std::size_t>(rows), 1 << 30), hi(static_cast<std::size_t>(rows), -(1 << 30));
    Walk(a, b, [&](int x, int y) {
        for (int r = y - top; r < y - top + h; ++r) {
            lo[static_cast<std::size_t>(r)] = std::min(lo[static_cast<std::size_t>(r)], x);
            hi[static_cast<std::size_t>(r)] = std::max(hi[static_cast<std::size_t>(r)], x + w);
        }
    });
    for (int r = 0; r < rows; ++r) {
        if (lo[static_cast<std::size_t>(r)] >= hi[static_cast<std::size_t>(r)]) continue;
        const TYgrRect span{Clamp16(lo[static_cast<std::size_t>(r)]), Clamp16(top + r),
                            Clamp16(hi[static_cast<std::size_t>(r)]), Clamp16(top + r + 1)};
        GrRectPaint(port, &span);
    }
}

// The rectangle from a to b extended by the pen size (horizontal and vertical lines).
TYgrRect AxisRect(TYgrPoint a, TYgrPoint b, int w, int h) {
    return TYgrRect{std::min(a.x, b.x), std::min(a.y, b.y), Clamp16(long{std::max(a.x, b.x)} + std::max(w, 1)),
                    Clamp16(long{std::max(a.y, b.y)} + std::max(h, 1))};
}

bool RectsMeet(const TYgrRect& a, const TYgrRect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Half away from zero of t / 2.
long HalfAway(long t) { return (t + (t > 0 ? 1 : (t < 0 ? -1 : 0))) / 2; }

}  // namespace layline

KelErr GrPenSizeSet(TYgrPort* port, std::int16_t size) { return GrPenSize(port, size, size); }

KelErr GrLineClip(const TYgrRect* clip, TYgrPoint* a, TYgrPoint* b) {
    if (clip == nullptr || a == nullptr || b == nullptr) return GR_ERR_NULL_PORT;
    long ax = a->x, ay = a->y, bx = b->x, by = b->y;
    bool swapped = false;
    // Each round puts one end onto an edge; four rounds per end suffice.
    for (int round = 0; round < 16; ++round) {
        int ca = layline::OutCode(*clip, static_cast<int>(ax), static_cast<int>(ay));
        const int cb = layline::OutCode(*clip, static_cast<int>(bx), static_cast<int>(by));
        if ((ca | cb) == 0) break;
        if (ca & cb) return GR_ERR_LINE_OUTSIDE;
        if (ca == 0) {
            std::swap(ax, bx);
            std::swap(ay, by);
            swapped = !swapped;
            ca = cb;
        }
        if (ca & (layline::kOutTop | layline::kOutBottom)) {
            const long ey = (ca & layline::kOutTop) ? clip->top : clip->bottom - 1;
            ax = ax + (bx - ax) * (ey - ay) / (by - ay);
            ay = ey;
        } else {
            const long ex = (ca & layline::kOutRight) ? clip->right - 1 : clip->left;
            ay = ay + (by - ay) * (ex - ax) / (bx - ax);
            ax = ex;
        }
    }
    if (layline::OutCode(*clip, static_cast<int>(ax), static_cast<int>(ay)) |
        layline::OutCode(*clip, static_cast<int>(bx), static_cast<int>(by)))
        return GR_ERR_LINE_OUTSIDE;
    // The ends keep their roles: a is still the start of the line.
    if (swapped) {
        std::swap(ax, bx);
        std::swap(ay, by);
    }
    *a = TYgrPoint{static_cast<std::int16_t>(ax), static_cast<std::int16_t>(ay)};
    *b = TYgrPoint{static_cast<std::int16_t>(bx), static_cast<std::int16_t>(by)};
    return 0;
}

KelErr GrLineThin(TYgrPort* port, TYgrPoint start, TYgrPoint end) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    const std::uint16_t pattern = layline::LinePattern(port);
    const std::uint8_t* solid = GrPattern(GR_PAT_SOLID);
    const std::uint32_t mode = port->pnInfo.pnMode;
    int step = 0;
    layline::Walk(start, end, [&](int x, int y) {
        if (pattern & (0x8000u >> (step & 15))) {
            const TYgrRect dot{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                               static_cast<std::int16_t>(x + 1), static_cast<std::int16_t>(y + 1)};
            GrRectDraw(port, &dot, mode, solid);
        }
        ++step;
    });
    return 0;
}

KelErr GrLineTo(TYgrPort* port, std::int16_t x, std::int16_t y) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    TYgrPoint a = port->pnInfo.pnLoc;
    TYgrPoint b{x, y};
    port->pnInfo.pnLoc = b;
    const int w = std::max<int>(port->pnInfo.pnSize.x, 1), h = std::max<int>(port->pnInfo.pnSize.y, 1);
    if (a.x == b.x || a.y == b.y) {
        const TYgrRect r = layline::AxisRect(a, b, w, h);
        if (!layline::RectsMeet(r, port->clipRect)) return GR_ERR_LINE_OUTSIDE;
        GrRectPaint(port, &r);
        return 0;
    }
    // A stamp at p covers p .. p + pen size: points up to a pen size before
    // the clip rectangle's left and top edges still reach into it.
    const TYgrRect& c = port->clipRect;
    const TYgrRect reach{layline::Clamp16(long{c.left} - w + 1), layline::Clamp16(long{c.top} - h + 1), c.right,
                         c.bottom};
    if (GrLineClip(&reach, &a, &b) != 0) return GR_ERR_LINE_OUTSIDE;
    // Only what the port can show is walked.
    TYgrRect shown{};
    const TYgrRect visReach{layline::Clamp16(long{port->visRect.left} - w + 1),
                            layline::Clamp16(long{port->visRect.top} - h + 1), port->visRect.right,
                            port->visRect.bottom};
    if (GrRectSect(&reach, &visReach, &shown) != 0 || GrLineClip(&shown, &a, &b) != 0) return 0;
    if (w == 1 && h == 1) return GrLineThin(port, a, b);
    layline::StampLine(port, a, b, w, h);
    return 0;
}

KelErr LayLineTo(TYgrPort* port, std::int16_t x, std::int16_t y) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    const TYgrPoint a = port->pnInfo.pnLoc;
    const TYgrPoint b{x, y};
    port->pnInfo.pnLoc = b;
    const int w = std::max<int>(port->pnInfo.pnSize.x, 1), h = std::max<int>(port->pnInfo.pnSize.y, 1);
    if (a.x == b.x || a.y == b.y) {
        const TYgrRect r = layline::AxisRect(a, b, w, h);
        GrRectPaint(port, &r);
        return 0;
    }
    layline::StampLine(port, a, b, w, h);
    return 0;
}

KelErr GrPolyFill(TYgrPort* port, const TYgrPoint* points, int count, std::uint32_t mode) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (count >= GR_POLY_POINTS_MAX) return GR_ERR_POLY_POINTS;
    if (points == nullptr || count < 2) return 0;
    TYgrRect box{points[0].x, points[0].y, points[0].x, points[0].y};
    for (int i = 1; i < count; ++i) {
        box.left = std::min(box.left, points[i].x);
        box.right = std::max(box.right, points[i].x);
        box.top = std::min(box.top, points[i].y);
        box.bottom = std::max(box.bottom, points[i].y);
    }
    TYgrRect rows{};
    if (GrRectClip(port, &box, &rows) != 0) return 0;
    long crossings[GR_POLY_CROSSINGS_MAX];
    for (int y = rows.top; y < rows.bottom; ++y) {
        int n = 0;
        for (int k = 0; k < count; ++k) {
            const TYgrPoint& p = points[k];
            const TYgrPoint& q = points[(k + 1) % count];
            if (p.y == q.y) continue;
            if (y < std::min(p.y, q.y) || y >= std::max(p.y, q.y)) continue;
            if (n == GR_POLY_CROSSINGS_MAX) return GR_ERR_POLY_EDGES;
            const long t = 2L * (q.x - p.x) * (y - p.y) / (q.y - p.y);
            crossings[n++] = p.x + layline::HalfAway(t);
        }
        std::sort(crossings, crossings + n);
        for (int i = 0; i + 1 < n; i += 2) {
            if (crossings[i] >= crossings[i + 1]) continue;
            const TYgrRect span{layline::Clamp16(crossings[i]), static_cast<std::int16_t>(y),
                                layline::Clamp16(crossings[i + 1]), static_cast<std::int16_t>(y + 1)};
            GrRectPaintMode(port, &span, mode);
        }
    }
    return 0;
}
