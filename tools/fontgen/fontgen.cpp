// fontgen: builds the 17 built-in Kel bitmap fonts from Debian's DejaVu
// TrueType fonts, with the Thai block from a TLWG Thai face, with the
// library's own font builder and writes them as "<number>.bin" (four
// lower-case hex digits) into an output folder.
//
//   fontgen <output folder> [DejaVu folder] [font number in hex ...]
//
// The Thai faces are read from $KOV_FONTGEN_THAI_DIR, by default
// "/usr/share/fonts/truetype/tlwg" (Debian fonts-tlwg-garuda-ttf).
//
// The header fields are forced to the fixed values of the built-in font table,
// so that every build of the data carries the same metrics.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kel/font/builtin/builtin_fonts.h"
#include "kel/font/font.h"

namespace {

// Code ranges taken from the faces: Latin, Greek, Cyrillic, Hebrew, Arabic,
// Thai (from the TLWG face), punctuation and currency signs, and the Arabic
// presentation forms.
const char* const kFontgenRanges =
    "21-24f,2b0-2ff,300-36f,370-3ff,400-52f,590-5ff,600-6ff,e00-e7f,2000-206f,20a0-20cf,2100-214f,"
    "2190-21ff,2200-22ff,2500-257f,25a0-25ff,fb1d-fb4f,fb50-fdff,fe70-fefc";

// The ranges of a list clipped to [low, high], written as one bracket set of
// the character-class pattern language ("[&#x21;-&#x24f;...]").
std::string FontgenClip(const char* pattern, std::uint32_t low, std::uint32_t high) {
    std::string out = "[";
    const char* p = pattern;
    while (*p) {
        char* end = nullptr;
        std::uint32_t lo = static_cast<std::uint32_t>(std::strtoul(p, &end, 16));
        std::uint32_t hi = lo;
        p = end;
        if (*p == '-') hi = static_cast<std::uint32_t>(std::strtoul(p + 1, &end, 16)), p = end;
        if (*p == ',') ++p;
        if (lo < low) lo = low;
        if (hi > high) hi = high;
        if (lo > hi) continue;
        char part[40];
        std::snprintf(part, sizeof(part), "&#x%x;-&#x%x;", lo, hi);
        out += part;
    }
    return out + "]";
}

constexpr std::uint32_t kFontgenThaiLow = 0x0E00, kFontgenThaiHigh = 0x0E7F;

int FontgenOne(const FontgenRow& row, const std::string& outDir, const std::string& ttDir, const std::string& thaiDir) {
    TYfontBm* b = nullptr;
    if (KelFontBmCreate(&b)) return 1;
    const std::string ttPath = ttDir + "/" + row.face;
    char name[8];
    std::snprintf(name, sizeof(name), "%04x", row.number);
    KelFontBmFontNrSet(b, row.number);
    KelFontBmHdrNameSet(b, name);
    KelFontBmHintingSet(b, FONT_TT_HINT_DEFAULT);
    KelFontBmCharsetSet(b, FontgenClip(kFontgenRanges, row.lowCode, row.highCode).c_str());
    KelFontBmSizeSet(b, row.size, FONT_TT_UNIT_PIXEL, 100, 203, 203);
    // Only codes inside the table's code range can ever be looked up.
    TYfontBmHdrForce force{};
    force.set = true;
    force.lowCode = row.lowCode;
    force.highCode = row.highCode;
    force.ascent = row.ascent;
    force.descent = row.descent;
    force.height = row.height;
    force.maxWidth = row.maxWidth;
    force.ascentLine = row.size;
    force.bold = row.bold;
    force.version = 0;
    force.flags = FONT_FLAG_FMT1;
    force.noMisc = true;
    KelFontBmHdrForce(b, &force);
    // Placeholders at the private-use end codes: an outlined box of the font's size.
    const int w = row.size / 2 + 2, h = row.size;
    std::vector<std::uint8_t> box(static_cast<std::size_t>((w + 7) / 8) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (y == 0 || y == h - 1 || x == 0 || x == w - 1) box[y * ((w + 7) / 8) + x / 8] |= 0x80 >> (x % 8);
    for (std::uint32_t code : {0xE151u, 0xE152u})
        if (code >= row.lowCode && code <= row.highCode)
            KelFontBmGlyphAdd(b, code, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 1,
                              static_cast<std::int16_t>(h), static_cast<std::int16_t>(w + 2),
                              static_cast<std::uint16_t>((w + 7) / 8), box.data());
    // Thai from the TLWG face first: DejaVu has none, and the main face then
    // fills every other code and gives the font its names and metrics. The
    // Thai glyphs keep the face's bearings: vowel and tone marks of zero
    // advance sit over the letter before them, as the text output expects.
    const std::string thaiPath = thaiDir + "/" + row.thaiFace;
    const KelErr thaiErr = KelFontBmGlyphsFromTt(b, thaiPath.c_str(), 0, 0, kFontgenThaiLow, kFontgenThaiHigh, true);
    if (thaiErr != 0 && thaiErr != FONT_ERR_GLYPH_MISSING) {
        std::fprintf(stderr, "fontgen: %s: %s: error %d\n", name, thaiPath.c_str(), thaiErr);
        KelFontBmDispose(b);
        return 1;
    }
    // A row with a second face takes every code its first face has from the
    // first, the rest (and the font's names and metrics) from the second.
    const std::string restPath = row.restFace != nullptr ? ttDir + "/" + row.restFace : std::string();
    if (row.restFace != nullptr) {
        const KelErr firstErr = KelFontBmGlyphsFromTt(b, ttPath.c_str(), 0, 0, row.lowCode, row.highCode, false);
        if (firstErr != 0 && firstErr != FONT_ERR_GLYPH_MISSING) {
            std::fprintf(stderr, "fontgen: %s: %s: error %d\n", name, ttPath.c_str(), firstErr);
            KelFontBmDispose(b);
            return 1;
        }
    }
    const std::string& mainPath = row.restFace != nullptr ? restPath : ttPath;
    const KelErr err = KelFontBmConvertTt(b, mainPath.c_str(), 0, 0);
    if (err != 0 && err != FONT_ERR_GLYPH_MISSING) {
        std::fprintf(stderr, "fontgen: %s: %s: error %d\n", name, mainPath.c_str(), err);
        KelFontBmDispose(b);
        return 1;
    }
    const KelErr werr = KelFontBmWriteBinary(b, (outDir + "/" + name + ".bin").c_str());
    std::uint32_t size = 0;
    KelFontBmBinaryGet(b, &size);
    std::printf("%s: %u glyphs, %u bytes, %u codes missing from %s%s%s\n", name, KelFontBmGlyphCountGet(b), size,
                KelFontBmMissingCountGet(b), row.face, row.restFace != nullptr ? " and " : "",
                row.restFace != nullptr ? row.restFace : "");
    KelFontBmDispose(b);
    return werr ? 1 : 0;
}

constexpr char kUsage[] = "usage: fontgen <output folder> [DejaVu folder] [number ...]\n";

// Refuses what cannot be the command line of a run: an option (every
// argument is a folder or a font number), a folder that is not there, a
// number that is not hexadecimal or names no built-in font. Says why on
// standard error; true when the run may start.
bool ArgumentsFit(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') {
            std::fprintf(stderr, "fontgen: unknown option %s\n%s", argv[i], kUsage);
            return false;
        }
    }
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return false;
    }
    for (int i = 1; i < argc && i <= 2; ++i) {
        struct stat st{};
        if (::stat(argv[i], &st) != 0 || !S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "fontgen: %s is no folder\n%s", argv[i], kUsage);
            return false;
        }
    }
    for (int i = 3; i < argc; ++i) {
        char* end = nullptr;
        const unsigned long number = std::strtoul(argv[i], &end, 16);
        bool known = end != argv[i] && *end == '\0';
        if (known) {
            known = false;
            for (const FontgenRow& row : kFontgenTable) known |= row.number == number;
        }
        if (!known) {
            std::fprintf(stderr, "fontgen: %s is no number of a built-in font (hexadecimal)\n%s", argv[i], kUsage);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        std::fputs("  Makes the built-in bitmap fonts from DejaVu (and the Thai block from Garuda) and\n"
                   "  writes their sources into <output folder> (kel/font/builtin).\n"
                   "  <output folder>  where the generated sources go\n"
                   "  [DejaVu folder]  the DejaVu faces (default /usr/share/fonts/truetype/dejavu)\n"
                   "  [number ...]     only the fonts of these numbers (hexadecimal); default all\n"
                   "  KOV_FONTGEN_THAI_DIR names the folder of the Thai face.\n"
                   "  -h, --help       print this text and exit\n"
                   "  Exit 0 done, 1 a font could not be made or written, 2 a wrong command line.\n",
                   stdout);
        return 0;
    }
    if (!ArgumentsFit(argc, argv)) return 2;
    const std::string outDir = argv[1];
    const std::string ttDir = argc > 2 ? argv[2] : "/usr/share/fonts/truetype/dejavu";
    const char* thaiEnv = std::getenv("KOV_FONTGEN_THAI_DIR");
    const std::string thaiDir = thaiEnv != nullptr && thaiEnv[0] != '\0' ? thaiEnv : "/usr/share/fonts/truetype/tlwg";
    int failures = 0;
    for (const FontgenRow& row : kFontgenTable) {
        bool wanted = argc <= 3;
        for (int i = 3; i < argc; ++i) wanted |= std::strtoul(argv[i], nullptr, 16) == row.number;
        if (wanted) failures += FontgenOne(row, outDir, ttDir, thaiDir);
    }
    return failures ? 1 : 0;
}
