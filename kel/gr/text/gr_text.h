// Text output of the graphics module: UTF-8 text drawn and measured glyph by
// glyph from installed Kel fonts, with scaling, spacing, bold, monospaced
// cells, the four directions, Thai marks, right-to-left lines (bidirectional
// reordering) and Arabic joining forms.
#pragma once

#include <cstdint>

#include "kel/gr/gr.h"

// Text flags of txParam.txFlags.
constexpr std::uint16_t GR_TXF_MONO = 0x1;
constexpr std::uint16_t GR_TXF_RTL_BASE = 0x10;     // right-to-left base level
constexpr std::uint16_t GR_TXF_CLIP_MASK = 0x60;    // 0x20 / 0x40 / 0x60: clipping of tall glyphs
// Clip value 0x40: the line's ascent is the font's whole height, and the
// rows of a glyph above it are not drawn.
constexpr std::uint16_t GR_TXF_CLIP_ABOVE_HEIGHT = 0x40;
// Clip value 0x60: the line has no descent, and the rows of a glyph below
// the baseline are not drawn.
constexpr std::uint16_t GR_TXF_CLIP_BELOW_BASELINE = 0x60;
constexpr std::uint16_t GR_TXF_DIGITS = 0x400;      // digit substitution
constexpr std::uint16_t GR_TXF_ARABIC = 0x800;      // Arabic shaping
// Set with the flags of a right-to-left field; no text function reads it.
constexpr std::uint16_t GR_TXF_RTL_FIELD = 0x1000;
// A right-to-left field's lines: mirrored and reordered, Arabic shaped.
constexpr std::uint16_t GR_TXF_RIGHT_TO_LEFT = GR_TXF_MIRROR | GR_TXF_ARABIC | GR_TXF_RTL_FIELD;
static_assert(GR_TXF_RIGHT_TO_LEFT == 0x1A00, "the flags a right-to-left field has always had");
// The flags word of a fresh text state (GrTextInfoDefault), which the
// entries of a character-size table keep beside their own flags; no text
// function reads it.
constexpr std::uint16_t GR_TXF_DEFAULT = 0x4000;
constexpr std::uint16_t GR_TXS_BOLD = 0x1;          // txStyle bit

// Metrics of the port's font as text output uses them.
struct TYgrFontMetrics {
    std::int16_t ascent;
    std::int16_t descent;
    std::int16_t width;
    std::int16_t leading;
};

// Text entry points.
KelErr GrText(TYgrPort* port, int count, const char* text);
KelErr GrTextWidth(TYgrPort* port, int count, const char* text, std::int16_t* width);
KelErr GrTextMoveTo(TYgrPort* port, int count, const char* text, std::int16_t x, std::int16_t y);
// How far the ink of up to count characters (letters and combining marks
// alike) reaches above the baseline and below it as they are drawn (0 and 0
// for nothing drawn, and no further than the port's clipping lets it): a
// line takes it into its ascent and descent, so that no glyph it prints
// reaches past its top or bottom.
KelErr GrTextInkReach(TYgrPort* port, int count, const char* text, std::int16_t* above, std::int16_t* below);
KelErr GrString(TYgrPort* port, const char* text);

// Font and text parameters.
KelErr GrFontSet(TYgrPort* port, std::uint16_t fontId);
KelErr GrFontNameSet(TYgrPort* port, const char* name);
KelErr GrCharHeightSet(TYgrPort* port, std::int16_t height);
KelErr GrTextOffsetSet(TYgrPort* port, std::int16_t offset);
KelErr GrCharScaleSet(TYgrPort* port, std::int16_t sx, std::int16_t sy);
KelErr GrTextWidthSet(TYgrPort* port, std::int16_t sx, std::int16_t sy);  // the same as GrCharScaleSet
KelErr GrTextDirSet(TYgrPort* port, std::uint16_t direction);
KelErr GrFontSwap(TYgrPort* port);
KelErr GrFontInfo(TYgrPort* port, TYgrFontMetrics* metrics);
KelErr GrFont1Info(TYgrPort* port, TYgrFontMetrics* metrics);
KelErr GrFont1ChrWidth(TYgrPort* port, std::uint32_t chr, std::int16_t* width);
KelErr GrFont1ChrDraw(TYgrPort* port, std::uint32_t chr);

// Thai character classes (bit values), 1 outside U+0E00..U+0E5F.
std::uint32_t GrThaiClass(std::uint32_t chr);

// Bidirectional text.
enum GrBidiClassId : std::uint8_t {
    GR_BIDI_ON = 0, GR_BIDI_L, GR_BIDI_R, GR_BIDI_AN, GR_BIDI_EN, GR_BIDI_AL, GR_BIDI_NSM, GR_BIDI_CS,
    GR_BIDI_ES, GR_BIDI_ET, GR_BIDI_BN, GR_BIDI_S, GR_BIDI_WS, GR_BIDI_B, GR_BIDI_RLO, GR_BIDI_RLE,
    GR_BIDI_LRO, GR_BIDI_LRE, GR_BIDI_PDF
};
constexpr int GR_BIDI_MAX_LEVEL = 61;
std::uint8_t GrBidiClass(std::uint32_t chr);
// The character a right-to-left level draws in place of chr (its mirror
// image: the eight ASCII brackets), chr itself for every other one.
std::uint32_t GrBidiMirror(std::uint32_t chr);
// Reorders count code points from logical to visual order in place; the
// optional outputs receive, per visual position, the logical index, the
// level and the resolved class.
KelErr GrBidiReorder(std::uint16_t textFlags, std::uint32_t* text, int count, int* positions, std::uint8_t* levels,
                     std::uint8_t* types);
// The joining form of an Arabic letter between its visual neighbours.
std::uint32_t GrArabicShape(std::uint32_t letter, std::uint32_t left, std::uint32_t right);
// What a place of a shaped line holds when nothing is drawn there (the ALEF
// of a LAM-ALEF ligature).
constexpr std::uint32_t GR_ARABIC_NOTHING = 0;
// Shapes the Arabic letters of a line in visual order (text[0] leftmost) in
// place: each takes the form its neighbours give it (U+064B is passed over;
// ZERO WIDTH JOINER joins both its neighbours, ZERO WIDTH NON-JOINER
// neither),
// and LAM with an alef on its left (U+0622, U+0623, U+0625, U+0627) becomes
// their ligature, final when the letter before the LAM joins it, the alef's
// place then holding GR_ARABIC_NOTHING. hasGlyph (none: every form is
// there) tells whether the font has a form: a letter whose form it lacks
// stays the letter, a LAM-ALEF whose ligature it lacks two letters.
void GrArabicShapeLine(std::uint32_t* text, int count, bool (*hasGlyph)(std::uint32_t form, const void* context),
                       const void* context);
// The presentation forms shaping may draw for an Arabic letter (U+0600..
// U+06FF) besides the letter itself: its initial, medial and final forms as
// the joining table holds them and, for an alef (U+0622, U+0623, U+0625,
// U+0627), its ligature with a LAM before it, isolated and final. Writes them
// to forms and returns how many (0 for a character without forms).
constexpr int GR_ARABIC_FORMS_MAX = 5;
int GrArabicFormsOf(std::uint32_t letter, std::uint32_t forms[GR_ARABIC_FORMS_MAX]);
// The column of the joining table that holds chr: 1 a letter (the LAM-ALEF
// ligatures among them), 2 its initial, 3 its medial, 4 its final form; 0
// for a character the table does not hold.
int GrArabicJoinClass(std::uint32_t chr);
