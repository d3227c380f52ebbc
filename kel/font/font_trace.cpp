// Diagnostic dumps of the font module: the fields of a font handle with its
// MISC attributes, glyph records field by field with their bitmaps, and the
// pictures of glyph rectangle lists. Each dump is written through kel/trace
// one line at a time.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "kel/font/font.h"
#include "kel/font/font_be.h"
#include "kel/trace/trace.h"

namespace kelfonttrace {

// The attribute lets GCC and Clang check the arguments against the format: parameter 2 is the
// format and the values start at parameter 3.
void Line(const char* name, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats the value first, then writes it as one trace line with the name padded to 20 columns so
// the equals signs line up. A value that does not fit the buffer, such as a long file path, is cut
// off, not overrun.
void Line(const char* name, const char* format, ...) {
    char value[FONT_NAME_MAX + 64];
    va_list args;
    va_start(args, format);
    std::vsnprintf(value, sizeof(value), format, args);
    va_end(args);
    KEL_TRACE(KEL_MGR_FONT, 1, "  %-20s = %s\n", name, value);
}

// The %p conversion expects a void pointer, and variable arguments are not converted by
// themselves.
const void* Ptr(const void* p) { return p; }

// An attribute is printed only when its getter returns 0, so one that the font lacks simply has no
// line. The build name is the exception: its line always appears, empty when nothing was filled
// in.
void Misc(TYfontBlk* h) {
    char build[FONT_NAME_MAX + 1] = "";
    KelFontBuildNameGet(h, build, sizeof(build));
    KEL_TRACE(KEL_MGR_FONT, 1, "  buildname:  \"%s\"\n", build);
    const char* text = nullptr;
    if (KelFontCreatorNameGet(h, &text) == 0) KEL_TRACE(KEL_MGR_FONT, 1, "  creator:    \"%s\"\n", text);
    if (KelFontFamilyNameGet(h, &text) == 0) KEL_TRACE(KEL_MGR_FONT, 1, "  family:     \"%s\"\n", text);
    std::int32_t v = 0;
    if (KelFontWeightGet(h, &v) == 0) {
        const char* name = "";
        KelFontWeightNameGet(v, &name);
        KEL_TRACE(KEL_MGR_FONT, 1, "  weight:     %d %s\n", v, name ? name : "");
    }
    if (KelFontSlantGet(h, &v) == 0) KEL_TRACE(KEL_MGR_FONT, 1, "  slant:      %s\n", v ? "italic" : "normal");
    if (KelFontWidthGet(h, &v) == 0)
        KEL_TRACE(KEL_MGR_FONT, 1, "  width:      %s\n", v == 100 ? "normal" : "ultraexpanded");
    std::uint32_t u = 0, u2 = 0;
    if (KelFontPixelSizeGet(h, &u) == 0) KEL_TRACE(KEL_MGR_FONT, 1, "  pixelsize:  %u\n", u);
    if (KelFontPointsGet(h, &u) == 0) KEL_TRACE(KEL_MGR_FONT, 1, "  pointsize:  %u\n", u);
    if (KelFontDpiGet(h, &u, &u2) == 0) KEL_TRACE(KEL_MGR_FONT, 1, "  resolution: %u x %u\n", u, u2);
    if (KelFontFullNameGet(h, &text) == 0) KEL_TRACE(KEL_MGR_FONT, 1, "  fullname:   \"%s\"\n", text);
    if (KelFontNameGet(h, &text) == 0) KEL_TRACE(KEL_MGR_FONT, 1, "  fontname:   \"%s\"\n", text);
    std::uint8_t spacing = 0;
    if (KelFontSpacingGet(h, &spacing) == 0) KEL_TRACE(KEL_MGR_FONT, 1, "  spacing:    %u\n", spacing);
}

}  // namespace kelfonttrace

namespace kelfont {

// Expects at least rows * pitch readable bytes at bits and cannot check this itself. Rows are
// stored top first, with the leftmost pixel in the highest bit of a byte.
void TraceBitmap(std::uint16_t width, std::uint16_t rows, std::uint16_t pitch, const std::uint8_t* bits) {
    if (bits == nullptr || width == 0 || pitch == 0) return;
    // The four blanks match the width of the row number and space printed before each row, so the
    // ruler digits stand above their columns.
    std::string digits = "    ";
    for (int x = 0; x < width; ++x) digits += static_cast<char>('0' + x % 10);
    KEL_TRACE(KEL_MGR_FONT, 1, "%s\n", digits.c_str());
    for (int y = 0; y < rows; ++y) {
        std::string row;
        // The second condition ends a row where its bytes end: width 20 with pitch 2 shows 16
        // columns and does not run into the next row. Column 10 is tested in byte 1 with mask
        // 0x20.
        for (int x = 0; x < width && x / 8 < pitch; ++x)
            row += (bits[std::size_t(y) * pitch + x / 8] & (0x80 >> (x % 8))) ? '*' : '.';
        KEL_TRACE(KEL_MGR_FONT, 1, "%3d %s\n", y, row.c_str());
    }
}

void TraceGlyph(const TYfontChr* fc) {
    if (fc == nullptr) return;
    using kelfonttrace::Line;
    Line("fc->flags", "0x%4.4x%s", fc->flags, (fc->flags & FONT_FLAG_VECTOR) ? " VECTOR" : "");
    // Only printable ASCII is shown as itself. Control codes and anything from 0x7F up become a
    // question mark, so they cannot disturb the trace line.
    const char shown = (fc->chrW >= 0x20 && fc->chrW < 0x7F) ? static_cast<char>(fc->chrW) : '?';
    Line("fc->chrW", "0x%4.4x '%c'", fc->chrW, shown);
    Line("fc->width", "%u", fc->width);
    Line("fc->rows", "%u", fc->rows);
    Line("fc->horiBearingX", "%d", fc->horiBearingX);
    Line("fc->horiBearingY", "%d", fc->horiBearingY);
    Line("fc->horiAdvance", "%d", fc->horiAdvance);
    Line("fc->pitch", "%u", fc->pitch);
    Line("fc->srcPtr", "%p", kelfonttrace::Ptr(fc->srcPtr));
    Line("fc->vecUsed", "%u", fc->vecUsed);
    Line("fc->vecPtr", "%p", kelfonttrace::Ptr(fc->vecPtr));
    // Each rectangle takes 8 bytes, four big-endian 16-bit values, so rectangle 2 starts at byte
    // 16. The loop also stops at FONT_VEC_MAX, whatever count the record claims.
    for (int i = 0; fc->vecPtr != nullptr && i < fc->vecUsed && i < FONT_VEC_MAX; ++i)
        KEL_TRACE(KEL_MGR_FONT, 1, "    [%2d] x=%d y=%d w=%d h=%d\n", i, Be16(fc->vecPtr + 8 * i),
                  Be16(fc->vecPtr + 8 * i + 2), Be16(fc->vecPtr + 8 * i + 4), Be16(fc->vecPtr + 8 * i + 6));
    TraceBitmap(fc->width, fc->rows, fc->pitch, fc->srcPtr);
}

// Works on a handle in any state: pointers that may be null are tested before they are followed,
// so it can be called before data is attached or opened.
void TraceHandle(TYfontBlk* h, const char* what) {
    if (h == nullptr) return;
    using kelfonttrace::Line;
    KEL_TRACE(KEL_MGR_FONT, 1, "%s(%p): fontBlk\n", what, static_cast<void*>(h));
    Line("fontBlk->mark", "0x%08x", h->mark);
    Line("fontBlk->fmt", "%u", h->fmt);
    Line("fontBlk->iflags", "0x%08x", h->iflags);
    Line("fontBlk->filePath", "\"%s\"", h->filePath ? h->filePath : "");
    Line("fontBlk->fileSize", "%u", h->fileSize);
    Line("fontBlk->fontPtr", "%p", kelfonttrace::Ptr(h->fontPtr));
    Line("fontBlk->fontSize", "%u", h->fontSize);
    // The checksum is shown only for attached data whose flags announce one. Otherwise a German
    // line says that it was not calculated.
    if (h->fontPtr != nullptr && (h->flags & FONT_FLAG_CHECKSUM)) Line("fontBlk->fontChk", "0x%4.4x", h->fontChk);
    else KEL_TRACE(KEL_MGR_FONT, 1, "  Font-Summe nicht berechnet\n");
    Line("fontBlk->fontId", "0x%4.4x", h->fontId);
    Line("fontBlk->flags", "0x%4.4x%s%s%s%s", h->flags, (h->flags & FONT_FLAG_FMT1) ? " FMT1" : "",
         (h->flags & FONT_FLAG_CLUSTER) ? " CLUSTER" : "", (h->flags & FONT_FLAG_VECTOR) ? " VECTOR" : "",
         (h->flags & FONT_FLAG_MISC) ? " MISC" : "");
    Line("fontBlk->lowCode", "0x%4.4x", h->lowCode);
    Line("fontBlk->highCode", "0x%4.4x", h->highCode);
    Line("fontBlk->ascent", "%u", h->ascent);
    Line("fontBlk->descent", "%u", h->descent);
    Line("fontBlk->height", "%u", h->height);
    Line("fontBlk->width", "%u", h->width);
    Line("fontBlk->ascentLine", "%u", h->ascentLine);
    Line("fontBlk->bold", "%u", h->bold);
    if (!(h->flags & FONT_FLAG_FMT1)) Line("fontBlk->fontWidth", "%u", h->fontWidth);
    Line("fontBlk->p0", "%p", kelfonttrace::Ptr(h->p0));
    Line("fontBlk->pd", "%p", kelfonttrace::Ptr(h->pd));
    Line("fontBlk->p1", "%p", kelfonttrace::Ptr(h->p1));
    Line("fontBlk->p2", "%p", kelfonttrace::Ptr(h->p2));
    Line("fontBlk->p3", "%p", kelfonttrace::Ptr(h->p3));
    Line("fontBlk->fc", "%p", kelfonttrace::Ptr(h->fc));
    // The glyph record and the MISC attributes exist only once the data is
    // open; a glyph left from data attached before is not shown.
    const TYfontChr* fc = h->fc;
    // The whole bitmap must lie inside the attached font data, because TraceBitmap reads it
    // unchecked. With 16 rows of pitch 2, srcPtr must be at least 32 bytes before the end. A glyph
    // whose bits lie elsewhere is left out.
    if (fc != nullptr && fc->srcPtr != nullptr && h->p2 != nullptr && fc->srcPtr >= h->fontPtr &&
        fc->srcPtr + std::size_t{fc->rows} * fc->pitch <= h->fontPtr + h->fontSize)
        TraceGlyph(fc);
    if (h->p3 != nullptr) kelfonttrace::Misc(h);
}

// The caller supplies at least used rectangles, each as x, y, width and height. They are native
// integers here, unlike the big-endian list that TraceGlyph reads. The list is printed at any
// size, the picture only when both sides are below 30.
void TraceRectangles(std::uint16_t width, std::uint16_t rows, const std::uint16_t (*rects)[4], int used) {
    KEL_TRACE(KEL_MGR_FONT, 1, "  rectangles used=%2d\n", used);
    for (int i = 0; i < used; ++i)
        KEL_TRACE(KEL_MGR_FONT, 1, "  [%2d] x=%d y=%d w=%d h=%d\n", i, rects[i][0], rects[i][1], rects[i][2],
                  rects[i][3]);
    // The picture shows each pixel with the number of its rectangle (0-9, A-Z,
    // a-z, then '#'), '.' where no rectangle covers it.
    if (width >= 30 || rows >= 30) return;
    // There are 62 marks: rectangle 10 shows as A, 36 as a, and from 62 on all share the hash
    // sign.
    static const char kMarks[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string digits = "    ";
    for (int x = 0; x < width; ++x) digits += static_cast<char>('0' + x % 10);
    KEL_TRACE(KEL_MGR_FONT, 1, "%s\n", digits.c_str());
    for (int y = 0; y < rows; ++y) {
        std::string row(width, '.');
        // Later rectangles overwrite earlier ones, so a pixel covered twice shows the higher
        // number. Columns are clipped to the glyph: x 25 and width 10 in a glyph 28 wide mark
        // columns 25 to 27.
        for (int i = 0; i < used; ++i)
            for (int x = rects[i][0]; x < rects[i][0] + rects[i][2] && x < width; ++x)
                if (y >= rects[i][1] && y < rects[i][1] + rects[i][3])
                    row[std::size_t(x)] = i < static_cast<int>(sizeof(kMarks) - 1) ? kMarks[i] : '#';
        KEL_TRACE(KEL_MGR_FONT, 1, "%3d %s\n", y, row.c_str());
    }
}

}  // namespace kelfont
