// The font state of an engine instance and the font questions of the print
// data: how typeface index, style flags and characters per line become a
// font number and a font name for the Kel text markup, the font set-up of a
// claimed instance (built-in TrueType families and user fonts, through the
// engine font library), the line-width classes, and the small font queries
// (does a font have a character, how high is a font).
//
// Typeface indexes: 1..34 the Kel built-in bitmap fonts (entries of the
// layout engine's character-size table); 35..37 SimSunBM, 38..45
// ArialUnicodeBM, 46..54 AndaleMonoBM; 55 and above the family id
// face - 54 of the engine's TrueType families. 0 counts as 1.
#pragma once

#include <cstdint>

#include "printcore/engine/core/engine_instance.h"
#include "quarn/qn_object.h"
#include "quarn/qn_string.h"

// Style flags of an instance (indexes of styleFlags) and the style values
// of PrintcoreUpdateFontStyles.
constexpr int PRINTCORE_STYLE_DOUBLE_WIDTH = 0;
constexpr int PRINTCORE_STYLE_DOUBLE_HEIGHT = 1;
constexpr int PRINTCORE_STYLE_BOLD = 2;
constexpr int PRINTCORE_STYLE_ITALIC = 3;

constexpr std::int32_t PRINTCORE_FACE_FIRST_TTF = 35;
constexpr std::int32_t PRINTCORE_FACE_FIRST_USER = 55;
constexpr std::int32_t PRINTCORE_LINE_CLASSES = 9;

// The instance of a handle, null for none or a handle of 20 or more.
PrintcoreInstance* PrintcoreInstanceOf(const std::uint32_t* insthdl);

// The font set-up of a claimed instance: the three built-in TrueType
// families (a missing file is traced and skipped) and the user fonts of
// "dunloadfonts.xml" with their learned heights. Called by the claim.
void PrintcoreFontInit(std::uint32_t* insthdl);
// The family id of a TrueType typeface (35 and above); 0 when it has none.
std::uint32_t PrintcoreFamilyIdOfFace(std::int32_t face);

// Recomputes fontNumber, fontAux, fontName of the font state (when
// fontRecalc is set) and gives the markup that selects the state's font and
// attributes. fontNumber receives the number for built-in faces. 0 or 101.
std::int32_t PrintcoreRecalculateFontNr(std::uint32_t* insthdl, std::int32_t* fontNumber, CQnString* markup,
                                        CQnString& errorText);
// Selects a typeface: clears the styles, and characters per line for
// faces up to 54. 0 or 101.
std::int32_t PrintcoreSetFaceIndex(std::uint32_t* insthdl, std::uint32_t face, CQnString& errorText);
// style > 0 sets, < 0 clears (by its absolute value: 1 double width, 2
// double height, 3 both, 4 bold, 8 italic); 0 clears all. 0, 101 or 106.
std::int32_t PrintcoreUpdateFontStyles(std::uint32_t* insthdl, std::int32_t style, CQnString& errorText);
// Styles off, alignment left, the attribute bytes but the eighth cleared. 0.
std::int32_t PrintcoreResetTextAttributes(std::uint32_t* insthdl);

// 110 when the font (typeface number) has the character, else 109 with
// "Character does not exist in font".
std::int32_t PrintcoreExistsInFont(std::uint32_t* insthdl, const CQnChar& character, std::uint8_t fontNumber,
                                   bool& exists, CQnString& errorText);
// Appends the typeface numbers 1..54 that have the character, "1,2,...".
void PrintcoreListFontsWithChar(std::uint32_t* insthdl, CQnString& list, std::uint32_t codePoint);

// Height in micrometres of a font cache name ("<family>_V<style>_H<dots>";
// the last group wins); 0 without one or when the dots per mm are unknown.
std::uint32_t GetFontHeightInUMByFontID(std::uint32_t* insthdl, const char* fontId, std::uint32_t length,
                                        CQnString& errorText);
// Height in micrometres of a font number: for 35 and above the installed
// font's height, below 35 the height of its entry of the built-in
// character-size table. 0 when the font has none (not installed, no entry).
std::uint32_t PrintcoreFontHeightInUM(std::int32_t dotsPerMm, std::uint32_t fontId);
// The same for an instance (opened and claimed): 0 and the height, 109 and
// height 0 when the font has no height, or the code of a failing check.
std::int32_t GetFontHeightInUMByFontNumber(std::uint32_t* insthdl, std::uint32_t fontId, std::uint32_t& height,
                                           CQnString& errorText);
// The smallest non-zero height in micrometres of the fonts a markup text
// refers to ("^Fn=<name>;", "^<number>;"); without any reference the
// height of the default font number.
std::uint32_t PrintcoreGetMinFontHeightInText(std::uint32_t* insthdl, const char* text, std::uint32_t length,
                                              std::uint32_t defaultFont);

// "%s Error: %u, %s" (message, code, text) at the error severity (the
// severity when that is 0) for a non-zero code, else "%s %s" at severity.
void PrintcoreTraceFontMessage(std::uint32_t severity, const char* message, const char* text, std::uint32_t code,
                               std::uint32_t sourceId, std::uint16_t line, std::uint32_t errorSeverity);

// ---- line-width classes ------------------------------------------------------------------
// The default font number of width class 1..9 (29, 2, 3, 4, 16, 5, 7, 8, 9).
std::uint8_t PrintcoreClassDefaultFont(int lineClass);
// The width class (1..9) of entry 0..54 of fontLineChars.
int PrintcoreClassOfFontPair(int pair);
// Sets class 1..9 to characters per line in recLineCharsList,
// lineCharClasses and every fontLineChars entry of the class; other classes
// are ignored. Called by the claim for the printer's line width.
void PrintcoreSetLineCharClass(std::uint32_t lineClass, std::uint8_t characters, std::uint32_t* insthdl);
