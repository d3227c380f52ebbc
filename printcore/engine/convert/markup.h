// Text markup generation: the in-line UPOS sequences of a text segment
// (alignment, character attributes, sizes, typeface, normal, characters per
// line) become the caret commands of the Kel text markup ("^Ac;", "^b+",
// "^W2;", "^5;", ...), and the instance's font state follows them. Also the
// prefix that restores the current font and attributes at the start of a
// text printed later, as markup or as UPOS sequences.
#pragma once

#include <cstdint>
#include <string>

#include "quarn/qn_string.h"

// Converts every in-line sequence of the text; 0.
std::int32_t PrintcoreEscToMarkup(std::uint32_t* insthdl, CQnString& text, std::int32_t reserved);
std::int32_t PrintcoreEscToMarkupText(std::uint32_t* insthdl, std::string& text);
// The font part of the conversion: sizes, bold, italic, typeface, normal,
// "KOVCPL;" and "^Fn=" names change the font state and become font markup. 0.
std::int32_t PrintcoreFontSequencesToMarkup(std::uint32_t* insthdl, CQnString& text, CQnString& errorText);
std::int32_t PrintcoreFontSequencesToMarkupText(std::uint32_t* insthdl, std::string& text, CQnString& errorText);
// The prefix of the current state: markup (escForm false) or UPOS sequences.
CQnString PrintcoreAttributePrefix(std::uint32_t* insthdl, bool escForm);
std::string PrintcoreAttributePrefixText(std::uint32_t* insthdl, bool escForm);
// Replaces the sequences of a type and subtype by onMarkup (sequence on)
// or offMarkup (off); an empty markup removes the sequence. Unreadable
// sequences and other types stay. firstOnly stops after one replacement;
// replaced tells whether one happened. 0.
std::int32_t PrintcoreReplaceEscByMarkup(std::string& text, std::int32_t type, std::int32_t subtype,
                                         const char* onMarkup, const char* offMarkup, CQnString& errorText,
                                         bool firstOnly, bool* replaced);
