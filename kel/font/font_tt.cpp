// TrueType faces over FreeType: open a face, size it in pixels or points,
// simulate bold and italic, and render glyphs in monochrome.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H

#include "kel/base/kel_base.h"
#include "kel/font/font.h"
#include "kel/font/font_be.h"
#include "kel/trace/trace.h"

namespace {
// Accepts a handle only when it is non-null and carries the mark set by KelFontTtCreate;
// KelFontTtDispose clears that mark. The public calls that take a context run this before they use
// its other fields.
bool FontTtOk(const TYfontTt* c) { return c != nullptr && c->mark == FONT_TT_MARK; }
// Does no check of its own and may return null, so callers test the handle and c->face first.
FT_Face FontTtFace(const TYfontTt* c) { return static_cast<FT_Face>(c->face); }
// Treats null as an empty string, which matters because FreeType may leave family_name and
// style_name null. Longer text is cut to size - 1 characters and stays terminated.
void FontTtCopy(char* out, std::size_t size, const char* text) {
    std::snprintf(out, size, "%s", text ? text : "");
}
}  // namespace

KelErr KelFontTtCreate(TYfontTt** context) {
    if (context == nullptr) return FONT_ERR_PARAM;
    *context = nullptr;
    auto* c = static_cast<TYfontTt*>(kelfont::RecordTake(sizeof(TYfontTt)));
    if (c == nullptr) return FONT_ERR_NO_MEMORY;
    // The level is read once here, so a change of the argument reaches only contexts created
    // afterwards.
    c->traceLevel = KelInitArgFlagGet("--kel-font-tt-trace");
    c->mark = FONT_TT_MARK;
    c->widthPercent = 100;
    c->resX = c->resY = 203;
    *context = c;
    FT_Library lib = nullptr;
    // The context was already handed out above, so when FreeType fails to start the caller still
    // holds a handle that must go to KelFontTtDispose. Its library stays unset, and
    // KelFontTtLoadEx then answers FONT_ERR_FILE.
    c->error = FT_Init_FreeType(&lib);
    if (c->error) return FONT_ERR_FREETYPE;
    c->library = lib;
    return 0;
}

KelErr KelFontTtDispose(TYfontTt* c) {
    if (!FontTtOk(c)) return FONT_ERR_HANDLE;
    c->mark = 0;
    KelErr err = 0;
    // The face has to go before its library, because FT_Done_FreeType destroys the faces that are
    // still open and a later FT_Done_Face would touch freed memory.
    if (c->face) FT_Done_Face(FontTtFace(c));
    if (c->library && FT_Done_FreeType(static_cast<FT_Library>(c->library))) err = FONT_ERR_FREETYPE;
    // The record is given back even when FreeType reports an error, so the handle is gone whatever
    // the return value is.
    kelfont::RecordGive(c);
    return err;
}

KelErr KelFontTtLoadEx(TYfontTt* c, const char* path, int faceIndex, int styleFlags) {
    if (!FontTtOk(c)) return FONT_ERR_HANDLE;
    // The old face is closed before the new one is tried. A failed load therefore leaves the
    // context without a face, and glyph lookups return 0 until a load succeeds.
    if (c->face) {
        FT_Done_Face(FontTtFace(c));
        c->face = nullptr;
    }
    if (path == nullptr || c->library == nullptr) return FONT_ERR_FILE;
    FT_Face face = nullptr;
    c->error = FT_New_Face(static_cast<FT_Library>(c->library), path, faceIndex, &face);
    if (c->error || face == nullptr) return FONT_ERR_FILE;
    c->face = face;
    FontTtCopy(c->path, sizeof(c->path), path);
    c->faceCount = static_cast<std::int32_t>(face->num_faces);
    c->faceIndex = static_cast<std::int32_t>(face->face_index);
    FontTtCopy(c->familyName, sizeof(c->familyName), face->family_name);
    FontTtCopy(c->styleName, sizeof(c->styleName), face->style_name);
    c->italic = (face->style_flags & FT_STYLE_FLAG_ITALIC) ? 1 : 0;
    c->bold = (face->style_flags & FT_STYLE_FLAG_BOLD) ? 1 : 0;
    c->fixedWidth = FT_IS_FIXED_WIDTH(face) ? 1 : 0;
    c->scalable = FT_IS_SCALABLE(face) ? 1 : 0;
    c->glyphNames = FT_HAS_GLYPH_NAMES(face) ? 1 : 0;
    c->fixedSizes = FT_HAS_FIXED_SIZES(face) ? 1 : 0;
    // Simulation is switched on only when the caller asks for a style the face lacks: a bold
    // request on a face that is already bold leaves simBold at 0, so strokes are not thickened
    // twice.
    c->simBold = ((styleFlags & FONT_TT_STYLE_BOLD) && !c->bold) ? 1 : 0;
    c->simItalic = ((styleFlags & FONT_TT_STYLE_ITALIC) && !c->italic) ? 1 : 0;
    c->sfnt = FT_IS_SFNT(face) ? 1 : 0;
    c->macName[0] = 0;
    c->nameCount = 0;
    if (c->sfnt) {
        c->nameCount = FT_Get_Sfnt_Name_Count(face);
        for (FT_UInt i = 0; i < c->nameCount; ++i) {
            FT_SfntName name;
            if (FT_Get_Sfnt_Name(face, i, &name)) continue;
            // Picks the family name (name id 1) stored for Macintosh in Roman encoding, which has
            // one byte per character and can be copied as it is. If several records fit, the last
            // one wins.
            if (name.platform_id == TT_PLATFORM_MACINTOSH && name.encoding_id == 0 && name.name_id == 1) {
                // The name in the font carries a length and no terminator, so the copy is clipped
                // to leave one byte for the zero written below.
                const std::size_t n = name.string_len < sizeof(c->macName) - 1 ? name.string_len : sizeof(c->macName) - 1;
                std::memcpy(c->macName, name.string, n);
                c->macName[n] = 0;
            }
        }
    }
    FontTtCopy(c->displayName, sizeof(c->displayName), c->macName[0] ? c->macName : c->familyName);
    // FreeType selects a Unicode charmap on opening when the font has one. Without it the
    // character codes passed to the lookups would not be Unicode. The test comes last, so the face
    // is already stored in the context when it fails.
    if (face->charmap == nullptr || face->charmap->encoding != FT_ENCODING_UNICODE) return FONT_ERR_FILE;
    return 0;
}

// Takes the first face of the file and asks for no style, so neither bold nor italic is simulated.
KelErr KelFontTtLoad(TYfontTt* c, const char* path) { return KelFontTtLoadEx(c, path, 0, 0); }
// The pointer leads into the context: it dies with KelFontTtDispose, and the next successful load
// overwrites the text behind it.
const char* KelFontTtNameGet(TYfontTt* c) { return FontTtOk(c) ? c->displayName : nullptr; }
int KelFontTtItalicGet(TYfontTt* c) { return FontTtOk(c) ? c->italic : 0; }
int KelFontTtBoldGet(TYfontTt* c) { return FontTtOk(c) ? c->bold : 0; }
int KelFontTtFixedWidthGet(TYfontTt* c) { return FontTtOk(c) ? c->fixedWidth : 0; }

std::uint32_t KelFontTtCharIndexGet(TYfontTt* c, std::uint32_t code) {
    // Glyph 0 is also what FreeType returns for a code the font does not map, so 0 means no usable
    // glyph in either case.
    if (!FontTtOk(c) || c->face == nullptr) return 0;
    return FT_Get_Char_Index(FontTtFace(c), code);
}

std::uint32_t KelFontTtFirstChar(TYfontTt* c, std::uint32_t* glyphIndex, int wide) {
    if (glyphIndex) *glyphIndex = 0;
    if (!FontTtOk(c) || c->face == nullptr) return 0;
    FT_UInt gi = 0;
    const FT_ULong code = FT_Get_First_Char(FontTtFace(c), &gi);
    // Glyph index 0 means the charmap is empty. Codes come in ascending order, so without wide the
    // first code above 0xFFFF ends the walk, since no smaller one can follow.
    if (gi == 0 || (!wide && code > 0xFFFF)) return 0;
    if (glyphIndex) *glyphIndex = gi;
    return static_cast<std::uint32_t>(code);
}

std::uint32_t KelFontTtNextChar(TYfontTt* c, std::uint32_t code, std::uint32_t* glyphIndex, int wide) {
    if (glyphIndex) *glyphIndex = 0;
    if (!FontTtOk(c) || c->face == nullptr) return 0;
    FT_UInt gi = 0;
    // Finds the next mapped code above the given one, so a loop passes back the value it last
    // received and stops at 0.
    const FT_ULong next = FT_Get_Next_Char(FontTtFace(c), code, &gi);
    if (gi == 0 || (!wide && next > 0xFFFF)) return 0;
    if (glyphIndex) *glyphIndex = gi;
    return static_cast<std::uint32_t>(next);
}

KelErr KelFontTtHintingSet(TYfontTt* c, int mode) {
    if (!FontTtOk(c)) return FONT_ERR_HANDLE;
    // Indexed by mode in the trace below, so the order must follow the FONT_TT_HINT_ values.
    static const char* const names[] = {"DEFAULT", "FORCEAUTO", "NOAUTO", "OFF"};
    switch (mode) {
        case FONT_TT_HINT_FORCEAUTO: c->loadFlags = FT_LOAD_FORCE_AUTOHINT; break;
        case FONT_TT_HINT_NOAUTO: c->loadFlags = FT_LOAD_NO_AUTOHINT; break;
        case FONT_TT_HINT_OFF: c->loadFlags = FT_LOAD_NO_AUTOHINT | FT_LOAD_NO_HINTING; break;
        // An unknown mode falls back to default hinting; resetting mode to 0 also keeps the names
        // lookup inside its table.
        default: mode = 0; c->loadFlags = FT_LOAD_DEFAULT; break;
    }
    if (c->traceLevel > 2) KEL_TRACE(KEL_MGR_FONT, 1, "INFO: hinting = %s\n", names[mode]);
    return 0;
}

namespace {
// Renders '0' at the current size; its rows, or -1 when the face has none.
int FontTtZeroRows(TYfontTt* c, FT_Error* error) {
    FT_Face face = FontTtFace(c);
    const FT_UInt gi = FT_Get_Char_Index(face, '0');
    // Leaves *error untouched, so callers can tell a face without '0' (-1, no error) from a failed
    // load or render (-1 with an error). They must test the error first.
    if (gi == 0) return -1;
    *error = FT_Load_Glyph(face, gi, c->loadFlags | FT_LOAD_TARGET_MONO);
    if (!*error) *error = FT_Render_Glyph(face->glyph, FT_RENDER_MODE_MONO);
    if (*error) return -1;
    return static_cast<int>(face->glyph->bitmap.rows);
}
}  // namespace

KelErr KelFontTtSizeSet(TYfontTt* c, std::uint32_t height, int unit, std::uint32_t widthPercent, std::uint32_t resX,
                        std::uint32_t resY, std::uint32_t* heightInPixel, std::uint32_t* heightInPoint) {
    if (!FontTtOk(c)) return FONT_ERR_HANDLE;
    if (height == 0 || c->face == nullptr) return FONT_ERR_PARAM;
    // Zero selects a default for the resolutions and the width, but a zero height was refused
    // above.
    if (resX == 0) resX = 203;
    if (resY == 0) resY = 203;
    if (widthPercent == 0) widthPercent = 100;
    FT_Face face = FontTtFace(c);
    std::uint32_t inPixel = 0, inPoint = 0;
    FT_Error error = 0;
    if (unit == FONT_TT_UNIT_POINT) {
        // Sizes are in 1/64 point. Height 12 at 80 percent gives 768 for the height and 768 * 80 /
        // 100 = 614 for the width.
        error = FT_Set_Char_Size(face, static_cast<FT_F26Dot6>(height) * 64 * widthPercent / 100,
                                 static_cast<FT_F26Dot6>(height) * 64, resX, resY);
        if (error) return c->error = error, FONT_ERR_PARAM;
        const int rows = FontTtZeroRows(c, &error);
        if (error) return c->error = error, FONT_ERR_PARAM;
        // The pixel height is measured on the rendered '0'; a face without that digit reports 0.
        inPixel = rows > 0 ? static_cast<std::uint32_t>(rows) : 0;
        inPoint = height;
    } else {
        // Grow the pixel size until '0' is as tall as wanted, within 4 x the height.
        std::uint32_t m = height;
        bool reached = false;
        // A digit normally fills only part of the em, so the search starts at the wanted height
        // and goes up one pixel at a time. For height 20 it tries 20 to 80 and keeps the first
        // size whose '0' has at least 20 rows.
        for (; m <= 4 * height; ++m) {
            const std::uint32_t w = m * widthPercent / 100;
            // FreeType reads a width of 0 as "same as the height", so a narrow result such as 1 *
            // 50 / 100 = 0 is raised to 1.
            error = FT_Set_Pixel_Sizes(face, w ? w : 1, m);
            if (error) return c->error = error, FONT_ERR_PARAM;
            const int rows = FontTtZeroRows(c, &error);
            if (error) return c->error = error, FONT_ERR_PARAM;
            // Without a '0' there is nothing to measure, and the first size tried, the height
            // itself, is taken.
            if (rows < 0 || static_cast<std::uint32_t>(rows) >= height) {
                reached = true;
                break;
            }
        }
        if (!reached) return FONT_ERR_PARAM;
        inPixel = height;
        // Adding half the divisor rounds to the nearest point: m = 28 at 203 gives (101 + 2016) /
        // 203 = 10.
        inPoint = (resX / 2 + m * 72) / resX;
    }
    // The fields are stored only once sizing has succeeded, so a refused call keeps the values of
    // the last good one.
    c->height = height;
    c->unit = unit;
    c->heightInPixel = inPixel;
    c->heightInPoint = inPoint;
    c->widthPercent = widthPercent;
    c->resX = resX;
    c->resY = resY;
    if (heightInPixel) *heightInPixel = inPixel;
    if (heightInPoint) *heightInPoint = inPoint;
    if (c->traceLevel > 2) {
        KEL_TRACE(KEL_MGR_FONT, 1, "INFO: width = %u\n", widthPercent);
        KEL_TRACE(KEL_MGR_FONT, 1, "INFO: height = %u\n", height);
        KEL_TRACE(KEL_MGR_FONT, 1, unit == FONT_TT_UNIT_POINT ? "INFO: unit = POINT\n" : "INFO: unit = PIXEL\n");
        KEL_TRACE(KEL_MGR_FONT, 1, "INFO: heightInPixel = %u\n", inPixel);
        KEL_TRACE(KEL_MGR_FONT, 1, "INFO: heightInPoint = %u\n", inPoint);
        KEL_TRACE(KEL_MGR_FONT, 1, "INFO: resX = %u\n", resX);
        KEL_TRACE(KEL_MGR_FONT, 1, "INFO: resY = %u\n", resY);
    }
    return 0;
}

KelErr KelFontTtGlyphLoad(TYfontTt* c, std::uint32_t glyphIndex) {
    if (!FontTtOk(c)) return FONT_ERR_HANDLE;
    if (c->face == nullptr) return FONT_ERR_PARAM;
    FT_Face face = FontTtFace(c);
    // The glyph lands in the face's single slot, where KelFontTtGlyphRender picks it up, so each
    // load replaces the one before. It is not rendered yet, because bold and italic are applied to
    // the outline; embedded bitmaps skip both steps.
    c->error = FT_Load_Glyph(face, glyphIndex, c->loadFlags | FT_LOAD_TARGET_MONO);
    if (c->error) return FONT_ERR_PARAM;
    FT_GlyphSlot slot = face->glyph;
    if (c->simBold && slot->format == FT_GLYPH_FORMAT_OUTLINE) {
        // Four percent of the em height in 1/64 pixel: at 25 pixels per em that is 1600 * 0.04 =
        // 64, one full pixel.
        const FT_Pos strength =
            static_cast<FT_Pos>(FT_MulFix(face->units_per_EM, face->size->metrics.y_scale) * 0.04);
        FT_Outline_Embolden(&slot->outline, strength);
        // A zero advance marks the direction the text does not run in and has to stay zero.
        if (slot->advance.x) slot->advance.x += strength;
        if (slot->advance.y) slot->advance.y += strength;
        slot->metrics.width += strength;
        slot->metrics.height += strength;
        slot->metrics.horiBearingX += strength;
        // Emboldening changes only the outline, and KelFontTtGlyphRender takes its advance from
        // these metrics, so without this bold glyphs would be set too close.
        slot->metrics.horiAdvance += strength;
        slot->metrics.vertAdvance += strength;
        slot->metrics.horiBearingY += strength + 64;
    }
    if (c->simItalic && slot->format == FT_GLYPH_FORMAT_OUTLINE) {
        // A 16.16 matrix that adds 0x3851 / 0x10000, about 0.22, of y to x: a point 100 units
        // above the baseline moves 22 to the right, while points on the baseline stay put.
        FT_Matrix shear{0x10000, 0x3851, 0, 0x10000};
        FT_Outline_Transform(&slot->outline, &shear);
    }
    return 0;
}

KelErr KelFontTtGlyphRender(TYfontTt* c, TYfontTtGlyph* g) {
    if (!FontTtOk(c)) return FONT_ERR_HANDLE;
    if (c->face == nullptr || g == nullptr) return FONT_ERR_PARAM;
    FT_GlyphSlot slot = FontTtFace(c)->glyph;
    // Works on whatever KelFontTtGlyphLoad last left in the slot, so that call must have succeeded
    // first.
    c->error = FT_Render_Glyph(slot, FT_RENDER_MODE_MONO);
    if (c->error) return FONT_ERR_PARAM;
    g->width = static_cast<std::uint16_t>(slot->bitmap.width);
    g->rows = static_cast<std::uint16_t>(slot->bitmap.rows);
    // The metrics count 1/64 pixel and the shift drops the fraction: 607 becomes 9. The bearings
    // below come from the bitmap and are whole pixels already.
    g->horiAdvance = static_cast<std::int16_t>(slot->metrics.horiAdvance >> 6);
    g->horiBearingX = static_cast<std::int16_t>(slot->bitmap_left);
    g->horiBearingY = static_cast<std::int16_t>(slot->bitmap_top);
    g->pitch = slot->bitmap.pitch;
    // The bits stay in FreeType's slot and are not copied. They are valid only until the next
    // glyph load or until the face is closed.
    g->bitmap = slot->bitmap.buffer;
    return 0;
}

KelErr KelFontTtVersionGet(char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return FONT_ERR_PARAM;
    // Emptied first, so the caller has a valid string even when FreeType does not start.
    buffer[0] = 0;
    // Uses a short-lived library of its own, so the version can be asked for without a context.
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib)) return FONT_ERR_FREETYPE;
    FT_Int major = 0, minor = 0, patch = 0;
    FT_Library_Version(lib, &major, &minor, &patch);
    std::snprintf(buffer, size, "%d.%d.%d", major, minor, patch);
    FT_Done_FreeType(lib);
    return 0;
}
