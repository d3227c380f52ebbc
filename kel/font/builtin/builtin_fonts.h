// The built-in fonts: numbers, faces and the header values each must carry.
#pragma once

#include <cstdint>

struct FontgenRow {
    std::uint16_t number;
    const char* face;      // DejaVu face: every code but Thai
    const char* thaiFace;  // TLWG face of the Thai block U+0E00-U+0E7F
    std::uint16_t lowCode, highCode, ascent, descent, height, maxWidth, size, bold;
    const char* restFace = nullptr;  // DejaVu face of the codes face lacks (none: face makes them all)
};

// The fonts of the print engine's width classes are monospaced: DejaVu Sans
// Mono, where DejaVu Sans gives the codes it lacks (Arabic presentation
// forms, ...), so that a line of fixed pitch holds glyphs made for one.
inline constexpr const char* kFontgenMono = "DejaVuSansMono.ttf";
inline constexpr const char* kFontgenMonoRest = "DejaVuSans.ttf";

inline constexpr FontgenRow kFontgenTable[] = {
    {0x2807, "DejaVuSansMono.ttf", "Garuda.ttf", 33, 65276, 8, 2, 10, 22, 7, 0},
    {0x3C07, "DejaVuSansCondensed.ttf", "Garuda.ttf", 33, 65276, 9, 2, 11, 22, 7, 0},
    {0x3C09, "DejaVuSansCondensed.ttf", "Garuda.ttf", 33, 65276, 11, 3, 14, 22, 9, 0},
    {0x3C0F, kFontgenMono, "Garuda.ttf", 33, 65276, 18, 4, 22, 22, 15, 0, kFontgenMonoRest},
    {0x3C12, "DejaVuSansCondensed.ttf", "Garuda.ttf", 33, 65276, 21, 3, 24, 27, 18, 0},
    {0x3C13, kFontgenMono, "Garuda.ttf", 33, 65276, 22, 4, 26, 29, 19, 0, kFontgenMonoRest},
    {0x5007, kFontgenMono, "Garuda.ttf", 33, 65276, 9, 2, 11, 22, 7, 0, kFontgenMonoRest},
    {0x5009, "DejaVuSans.ttf", "Garuda.ttf", 33, 57682, 11, 3, 14, 22, 9, 0},
    {0x500A, kFontgenMono, "Garuda.ttf", 33, 65276, 12, 3, 15, 22, 10, 0, kFontgenMonoRest},
    {0x500C, "DejaVuSans.ttf", "Garuda.ttf", 33, 65276, 15, 4, 19, 22, 12, 0},
    {0x500E, kFontgenMono, "Garuda.ttf", 33, 65276, 17, 3, 20, 22, 14, 0, kFontgenMonoRest},
    {0x500F, kFontgenMono, "Garuda.ttf", 33, 65276, 18, 4, 22, 22, 15, 0, kFontgenMonoRest},
    {0x5013, "DejaVuSans.ttf", "Garuda.ttf", 33, 65276, 22, 4, 26, 22, 19, 2},
    {0x5017, kFontgenMono, "Garuda.ttf", 33, 65276, 27, 5, 32, 29, 23, 0, kFontgenMonoRest},
    {0x501B, kFontgenMono, "Garuda.ttf", 33, 65276, 31, 8, 39, 45, 27, 0, kFontgenMonoRest},
    {0x541B, "DejaVuSans-Bold.ttf", "Garuda-Bold.ttf", 36, 57681, 31, 8, 39, 30, 27, 0},
    {0x581B, "DejaVuSerif.ttf", "Garuda.ttf", 33, 65276, 31, 6, 37, 30, 27, 0},
};
