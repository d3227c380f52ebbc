// Character counting and stepping of the string classes, on the Kel UTF-8
// functions (kel/str): a step follows the lead byte's length and never passes
// the terminating NUL, so a stray or cut sequence counts as one character.
#pragma once

#include <cstdint>

namespace qnutf8 {

// Number of characters of a NUL-terminated text (0 for null).
std::uint32_t CountChars(const char* text);
// The text advanced by count characters, stopping at the NUL; null stays null.
const char* SkipChars(const char* text, std::uint32_t count);

}  // namespace qnutf8
