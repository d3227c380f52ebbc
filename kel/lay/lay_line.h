// Line drawing on graphics ports: clipped thin lines with a 16-bit line
// pattern, thick lines that stamp the pen rectangle along the line, filled
// polygons, and the layout's own line for clock hands.
//
// All coordinates are port coordinates (the port's origin moves them into the
// device when pixels are painted). The line pattern of a port is the first
// pattern row of its pen pattern (two bytes, most significant bit first):
// pattern 0 gives the solid line 0xFFFF.
#pragma once

#include <cstdint>

#include "kel/gr/gr.h"

constexpr KelErr GR_ERR_LINE_OUTSIDE = 3301;   // the line lies wholly outside the clip rectangle
constexpr KelErr GR_ERR_POLY_POINTS = 3351;    // a polygon of 128 points or more
constexpr KelErr GR_ERR_POLY_EDGES = 128;      // a scan line crosses more than 80 edges
constexpr int GR_POLY_POINTS_MAX = 128;
constexpr int GR_POLY_CROSSINGS_MAX = 80;

// Draws from the pen to (x, y) with the pen (size, pattern, mode); the pen
// moves to (x, y) in every case. 0, or 3301 when nothing of the line can
// reach the clip rectangle.
KelErr GrLineTo(TYgrPort* port, std::int16_t x, std::int16_t y);
// Pen size size x size.
KelErr GrPenSizeSet(TYgrPort* port, std::int16_t size);
// Cohen-Sutherland clipping of the segment a-b to clip (right and bottom
// exclusive): 3301 when both ends lie beyond the same edge, else 0 with the
// points moved onto the rectangle.
KelErr GrLineClip(const TYgrRect* clip, TYgrPoint* a, TYgrPoint* b);
// One-pixel line from start to end, both ends included, with the port's line
// pattern (step i paints when bit 15 - i mod 16 is set) and pen mode.
KelErr GrLineThin(TYgrPort* port, TYgrPoint start, TYgrPoint end);
// Fills the closed polygon of count points (the last point joins the first)
// scan line by scan line with the pen pattern and the given transfer mode.
KelErr GrPolyFill(TYgrPort* port, const TYgrPoint* points, int count, std::uint32_t mode);
// The clock-hand line: the pen rectangle painted at every step of the line
// from the pen to (x, y), ends included; the pen moves to (x, y); 0.
KelErr LayLineTo(TYgrPort* port, std::int16_t x, std::int16_t y);
