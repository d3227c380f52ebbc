/*
 * Holds the font choice of a printer instance and turns it into a concrete font number and name.
 * PrintcoreSetFaceIndex stores a face and calls PrintcoreRecalculateFontNr, which combines the
 * face with the style flags and the characters per line kept in the instance. Faces below
 * PRINTCORE_FACE_FIRST_TTF take their number from the width classes, higher ones go through the
 * font manager by family id. PrintcoreFontInit fetches the ids of the built-in families, and
 * PrintcoreFamilyIdOfFace looks a missing one up again by name. The remaining functions test
 * characters against a font and compute font heights in micrometres as dots * 1000 / dots per mm.
 */
#include "printcore/engine/convert/font_state.h"

#include <cstdio>
#include <new>
#include <string>

#include "kel/font/font.h"
#include "kel/lay/lay.h"
#include "printcore/engine/convert/markup.h"
#include "printcore/engine/core/engine_guards.h"
#include "printcore/engine/core/engine_printer.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/fonts/font_complete.h"
#include "printcore/engine/fonts/font_manager.h"
#include "printcore/engine/fonts/font_setup.h"
#include "printcore/engine/label/label_bridge.h"

namespace font_state_detail {

// The built-in TrueType families: their first face and their name.
struct BuiltinFamily {
    std::int32_t firstFace;
    // Inclusive; the three ranges join without a gap and cover faces 35..54.
    std::int32_t lastFace;
    const char* name;
};
// The row order is shared with gBuiltinFamilyIds: row n here owns id n there, so a new or moved
// row needs the same change in that array and in the loop of PrintcoreFontInit.
constexpr BuiltinFamily kBuiltinFamilies[3] = {
    {35, 37, "SimSunBM"}, {38, 45, "ArialUnicodeBM"}, {46, 54, "AndaleMonoBM"}};

// Family ids of the three built-in families, stored by the font set-up.
std::uint32_t gBuiltinFamilyIds[3] = {0, 0, 0};

// Default font number of the width classes 1..9.
constexpr std::uint8_t kClassFonts[9] = {29, 2, 3, 4, 16, 5, 7, 8, 9};

// Width class of the font numbers 1..54 (index 0 is font 1); the 55th
// entry of fontLineChars belongs to class 9.
constexpr std::uint8_t kFontClass[54] = {3, 2, 3, 4, 6, 8, 7, 9, 8, 2, 6, 6, 3, 1, 7, 5, 8, 4, 8, 8, 2, 7, 3, 3, 7, 4, 7,
                                         7, 1, 3, 6, 8, 9, 8, 1, 4, 6, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 9};

// The result points into kBuiltinFamilies itself, never to a copy, because PrintcoreFamilyIdOfFace
// subtracts the table start from it to get the row index. Null for faces outside 35..54.
const BuiltinFamily* BuiltinFamilyOfFace(std::int32_t face) {
    for (const BuiltinFamily& f : kBuiltinFamilies) {
        if (face >= f.firstFace && face <= f.lastFace) return &f;
    }
    return nullptr;
}

// A stored face of 0 means none was chosen yet and counts as face 1.
std::int32_t FaceOf(const PrintcoreInstance& r) { return r.faceIndex == 0 ? 1 : r.faceIndex; }

bool Flag(const PrintcoreInstance& r, int flag) { return r.styleFlags[flag] != 0; }

}  // namespace font_state_detail

namespace fsd = font_state_detail;

// Gives null for a null handle or an index outside the instance table, without any trace, so
// callers can quietly do nothing.
PrintcoreInstance* PrintcoreInstanceOf(const std::uint32_t* insthdl) {
    if (insthdl == nullptr || *insthdl >= PRINTCORE_INSTANCE_COUNT) return nullptr;
    return &PrintcoreInstanceAt(*insthdl);
}

void PrintcoreFontInit(std::uint32_t* insthdl) {
    PrintcoreTrace(PRINTCORE_SEV_INFO, "Entering.. PrintcoreFontInit");
    // Families keep their index for the process: nothing is cleared here.
    FontManagerResetFamilies();
    // Has to come before the name lookup below, which can only find families that are registered
    // by then. An id that stays 0 is looked up again on use.
    PrintcorePrepareBuiltinFonts(insthdl);
    for (int i = 0; i < 3; ++i) {
        fsd::gBuiltinFamilyIds[i] = FontManagerFamilyByName(fsd::kBuiltinFamilies[i].name, FONT_STYLE_REGULAR);
    }
    PrintcorePrepareUserFonts(insthdl);
    PrintcoreTrace(PRINTCORE_SEV_INFO, "Leaving.. PrintcoreFontInit");
}

std::uint32_t PrintcoreFamilyIdOfFace(std::int32_t face) {
    // User faces are numbered on from PRINTCORE_FACE_FIRST_USER, so the first of them yields id 1
    // and the next id 2.
    if (face >= PRINTCORE_FACE_FIRST_USER) return static_cast<std::uint32_t>(face - (PRINTCORE_FACE_FIRST_USER - 1));
    const fsd::BuiltinFamily* family = fsd::BuiltinFamilyOfFace(face);
    if (family == nullptr) return 0;
    // The pointer difference is the row number: face 40 lies in 38..45, which is row 1, so
    // gBuiltinFamilyIds[1] is read.
    const std::uint32_t stored = fsd::gBuiltinFamilyIds[family - fsd::kBuiltinFamilies];
    // A claim of another process part may have registered them meanwhile.
    return stored != 0 ? stored : FontManagerFamilyByName(family->name, FONT_STYLE_REGULAR);
}

// Derives fontNumber, fontName and fontVariant from the face, the styles and recLineChars. The
// fontNumber argument is written only for faces below PRINTCORE_FACE_FIRST_TTF; markup, when
// given, receives the attribute prefix on every successful path.
std::int32_t PrintcoreRecalculateFontNr(std::uint32_t* insthdl, std::int32_t* fontNumber, CQnString* markup,
                                        CQnString& errorText) {
    if (PrintcoreCheckOpened(insthdl, "PrintcoreRecalculateFontNr", errorText) != OPOS_SUCCESS) return OPOS_E_CLOSED;
    PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
    // With recalculation switched off the stored font stays untouched, and only the prefix is
    // built from it.
    if (r.fontRecalc == 0) {
        if (markup != nullptr) *markup = PrintcoreAttributePrefix(insthdl, false);
        return OPOS_SUCCESS;
    }
    std::int32_t face = fsd::FaceOf(r);
    r.fontNumber = 0;
    r.fontAux = 0;
    if (face < PRINTCORE_FACE_FIRST_TTF) {
        r.fontName = "";
        r.fontVariant = "";
        // Looks for the first width class with exactly the requested characters per line and takes
        // its font. If recLineChars is 42 and the third entry is the first with chars 42, that
        // entry's fontNumber wins. Without a match the instance keeps font number 0, while the
        // caller still gets the face.
        if (r.recLineChars != 0) {
            for (int c = 0; c < PRINTCORE_LINE_CLASSES; ++c) {
                if (r.lineCharClasses[c].chars != r.recLineChars) continue;
                face = r.lineCharClasses[c].fontNumber;
                r.fontNumber = face;
                break;
            }
        }
        if (fontNumber != nullptr) *fontNumber = face;
    } else {
        const std::uint32_t style =
            StyleOfBoldItalic(fsd::Flag(r, PRINTCORE_STYLE_BOLD), fsd::Flag(r, PRINTCORE_STYLE_ITALIC));
        r.fontVariant = "";
        const std::uint32_t family = PrintcoreFamilyIdOfFace(face);
        std::uint32_t chars = 0;
        bool known = false;
        if (fsd::BuiltinFamilyOfFace(face) != nullptr) {
            // The face's own width class: the characters the line width
            // answers for it are the ones its font is made for.
            const int lineClass = PrintcoreClassOfFontPair(face - 1) - 1;  // 0-based
            // An explicit recLineChars wins over the class. Face 40 is pair 39, which is class 3,
            // so otherwise lineCharClasses[2] supplies the count. Built-in faces give pairs
            // 34..53, which all have a class, so the index cannot become -1.
            chars = r.recLineChars != 0 ? static_cast<std::uint32_t>(r.recLineChars)
                                        : r.lineCharClasses[lineClass].chars;
            known = true;
        } else if (family != 0 && FontManagerHasFamily(family)) {
            // A user family has no width class, hence the fixed 36 characters when none were
            // requested.
            chars = r.recLineChars != 0 ? static_cast<std::uint32_t>(r.recLineChars) : 36u;
            known = true;
        }
        if (known) {
            r.fontNumber = FontManagerFontNrOf(family, style, chars, r.configCache.maxDotsPerLine);
            r.fontName = FontManagerVariantNameFor(insthdl, family, style, chars);
        } else {
            // The family is not registered, so the face number itself stands in as font number.
            r.fontNumber = face;
        }
    }
    if (markup != nullptr) *markup = PrintcoreAttributePrefix(insthdl, false);
    return OPOS_SUCCESS;
}

// Chooses a face and resets what depended on the old one. Face 0 becomes 1. The new faceIndex must
// be stored before the recalculation, which reads it from the instance.
std::int32_t PrintcoreSetFaceIndex(std::uint32_t* insthdl, std::uint32_t face, CQnString& errorText) {
    if (PrintcoreCheckOpened(insthdl, "PrintcoreSetFaceIndex", errorText) != OPOS_SUCCESS) return OPOS_E_CLOSED;
    PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
    const std::uint32_t chosen = face == 0 ? 1 : face;
    r.fontVariant = "";
    r.fontName = "";
    r.fontAux = 0;
    r.fontNumber = 0;
    // Faces 1..54 drop a requested line width, so a built-in TrueType face falls back to its own
    // width class. User faces keep the width, since they have no class to fall back to.
    if (chosen <= 54) r.recLineChars = 0;
    PrintcoreUpdateFontStyles(insthdl, 0, errorText);
    // Larger values are capped at 0x7FFF.
    r.faceIndex = static_cast<std::int32_t>(chosen > 0x7FFF ? 0x7FFF : chosen);
    PrintcoreRecalculateFontNr(insthdl, nullptr, nullptr, errorText);
    return OPOS_SUCCESS;
}

// A positive style code switches on, its negative switches off, and 0 clears the first four flags.
// So -3 clears double width and double height and leaves bold and italic alone. Codes are not bit
// masks: 3 is the only combined one, and 12 for bold plus italic is refused with OPOS_E_ILLEGAL.
std::int32_t PrintcoreUpdateFontStyles(std::uint32_t* insthdl, std::int32_t style, CQnString& errorText) {
    if (PrintcoreCheckOpened(insthdl, "PrintcoreUpdateFontStyles", errorText) != OPOS_SUCCESS) return OPOS_E_CLOSED;
    std::uint8_t* flags = PrintcoreInstanceAt(*insthdl).styleFlags;
    if (style == 0) {
        for (int i = 0; i < 4; ++i) flags[i] = 0;
        return OPOS_SUCCESS;
    }
    const std::uint8_t on = style > 0 ? 1 : 0;
    switch (style > 0 ? style : -style) {
        case 1: flags[PRINTCORE_STYLE_DOUBLE_WIDTH] = on; break;
        case 2: flags[PRINTCORE_STYLE_DOUBLE_HEIGHT] = on; break;
        case 3:
            flags[PRINTCORE_STYLE_DOUBLE_WIDTH] = on;
            flags[PRINTCORE_STYLE_DOUBLE_HEIGHT] = on;
            break;
        case 4: flags[PRINTCORE_STYLE_BOLD] = on; break;
        case 8: flags[PRINTCORE_STYLE_ITALIC] = on; break;
        default:
            PrintcoreReportError("PrintcoreUpdateFontStyles", "User wanted to set impssible font style", errorText);
            return OPOS_E_ILLEGAL;
    }
    return OPOS_SUCCESS;
}

// Clears all style flags and sets the text attributes to their defaults, where only index 1 is 1.
// An invalid handle is ignored and still gives OPOS_SUCCESS. The font number is not recalculated
// here.
std::int32_t PrintcoreResetTextAttributes(std::uint32_t* insthdl) {
    PrintcoreInstance* r = PrintcoreInstanceOf(insthdl);
    if (r == nullptr) return OPOS_SUCCESS;
    for (auto& f : r->styleFlags) f = 0;
    for (int i = 0; i < 9; ++i) {
        if (i == 7) continue;  // the eighth attribute byte keeps its value
        r->textAttributes[i] = i == 1 ? 1 : 0;
    }
    if (r->faceIndex == 0) r->faceIndex = 1;
    return OPOS_SUCCESS;
}

// A hit is reported as OPOS_E_EXISTS, not as OPOS_SUCCESS, so callers must compare with that value
// or use exists. Font 0 is tested as font 1.
std::int32_t PrintcoreExistsInFont(std::uint32_t* insthdl, const CQnChar& character, std::uint8_t fontNumber,
                                   bool& exists, CQnString& errorText) {
    exists = false;
    std::int32_t result = OPOS_E_NOEXIST;
    if (fontNumber < PRINTCORE_FACE_FIRST_TTF) {
        const std::int32_t size = fontNumber == 0 ? 1 : fontNumber;
        if (PrintcoreFontChrExist(size, character.GetCodePoint()) == 0) result = OPOS_E_EXISTS;
    } else {
        const std::uint32_t family = PrintcoreFamilyIdOfFace(fontNumber);
        if (family != 0 && FontManagerHasFamily(family)) {
            bool has = false;
            CQnString scratch;
            // Both the return code and the has flag must confirm the glyph. Messages of the inner
            // call end in scratch, so errorText only gets the one text set below.
            if (PrintcoreExistsInTTFFont(insthdl, character, FontManagerFamilyName(family), has, scratch) ==
                    FONT_GLYPH_EXISTS &&
                has) {
                result = OPOS_E_EXISTS;
            }
        }
    }
    if (result == OPOS_E_EXISTS) {
        exists = true;
    } else {
        PrintcoreReportError("PrintcoreExistsInFont", "Character does not exist in font", errorText);
    }
    return result;
}

// Appends the numbers of the fonts 1..54 that contain the character, as in "2,5,16". The list is
// not cleared first; earlier content stays and is followed by a comma.
void PrintcoreListFontsWithChar(std::uint32_t* insthdl, CQnString& list, std::uint32_t codePoint) {
    const CQnChar character(codePoint);
    for (int font = 1; font <= 54; ++font) {
        bool exists = false;
        CQnString scratch;
        if (PrintcoreExistsInFont(insthdl, character, static_cast<std::uint8_t>(font), exists, scratch) !=
            OPOS_E_EXISTS) {
            continue;
        }
        if (!list.IsEmpty()) list += ",";
        list += std::to_string(font).c_str();
    }
}

// Reads the height out of a font name that contains "_V...._H<digits>". "AB_V10_H24" gives 24
// dots, which at 8 dots per mm is 24 * 1000 / 8 = 3000. If several such groups occur, the last one
// with digits counts. Returns 0 for a null name, a name without a height or an unknown resolution.
std::uint32_t GetFontHeightInUMByFontID(std::uint32_t* insthdl, const char* fontId, std::uint32_t length,
                                        CQnString& errorText) {
    if (fontId == nullptr) return 0;
    std::uint32_t dots = 0;
    bool found = false;
    for (std::uint32_t i = 0; i + 1 < length; ++i) {
        if (fontId[i] != '_' || fontId[i + 1] != 'V') continue;
        std::uint32_t j = i + 2;
        while (j < length && fontId[j] != '_') ++j;
        if (j + 1 >= length || fontId[j + 1] != 'H') {
            // Steps back by one because the loop adds one again: the "_" at j is examined next, as
            // it may itself open a "_V" group, as in "_V1_V2_H30".
            i = j > i ? j - 1 : i;
            continue;
        }
        std::uint64_t value = 0;
        std::uint32_t k = j + 2;
        for (; k < length && fontId[k] >= '0' && fontId[k] <= '9'; ++k) {
            value = value * 10 + static_cast<std::uint32_t>(fontId[k] - '0');
            // The cap keeps a long run of digits from overflowing the accumulator, and the later
            // cast to 32 bits loses nothing.
            if (value > 0xFFFFFF) value = 0xFFFFFF;
        }
        if (k > j + 2) {
            dots = static_cast<std::uint32_t>(value);
            found = true;
        }
        i = k - 1;
    }
    if (!found) return 0;
    std::int32_t dotsPerMm = 0;
    if (PrintcoreGetDotsPerMM(insthdl, dotsPerMm, errorText) != OPOS_SUCCESS || dotsPerMm <= 0) {
        PrintcoreTrace(PRINTCORE_SEV_ERROR, "GetFontHeightInUMByFontID failed because of PrintcoreGetDotsPerMM");
        return 0;
    }
    return dots * 1000u / static_cast<std::uint32_t>(dotsPerMm);
}

// Height of a font by number, with 0 meaning that it has none or cannot be read. TrueType numbers
// use the ascent line of the installed font, lower ones the size of the built-in table entry. The
// division truncates: 20 dots at 12 dots per mm give 1666.
std::uint32_t PrintcoreFontHeightInUM(std::int32_t dotsPerMm, std::uint32_t fontId) {
    if (dotsPerMm <= 0 || fontId == 0 || fontId > 0xFFFF) return 0;
    std::int32_t dots = 0;
    if (fontId >= static_cast<std::uint32_t>(PRINTCORE_FACE_FIRST_TTF)) {
        // Only an installed font has a height; the number itself is none.
        TYfontInfo info{};
        if (FontInfoGet(&info, static_cast<std::uint16_t>(fontId)) != 0) return 0;
        dots = info.ascentLine;
    } else {
        TYlayZgrInfo* entry = nullptr;
        if (LayZgrInfoAlloc(&entry) != 0 || entry == nullptr) return 0;
        // Stays -1 when the entry cannot be read, so the check after the release turns that into
        // 0. Table entries count from 0, fonts from 1.
        std::int32_t size = -1;
        if (LayZgrIndexGet(g_LayZgrBuiltin, static_cast<int>(fontId) - 1, entry) == 0) LayZgrInfoSizeGet(entry, &size);
        LayZgrInfoFree(entry);
        if (size <= 0) return 0;
        dots = size;
    }
    return dots > 0 ? static_cast<std::uint32_t>(dots) * 1000u / static_cast<std::uint32_t>(dotsPerMm) : 0u;
}

std::int32_t GetFontHeightInUMByFontNumber(std::uint32_t* insthdl, std::uint32_t fontId, std::uint32_t& height,
                                           CQnString& errorText) {
    // Traces and errors of this function appear under this name, which is also that of the
    // function that parses font names.
    static const char* const fn = "GetFontHeightInUMByFontID";
    height = 0;
    const std::int32_t claimed = PrintcoreCheckClaimed(insthdl, fn, errorText, false);
    if (claimed != OPOS_SUCCESS) return claimed;
    PrintcoreTrace(PRINTCORE_SEV_INFO, "called GetFontHeightInUMByFontID");
    std::int32_t dotsPerMm = 0;
    const std::int32_t dpm = PrintcoreGetDotsPerMM(insthdl, dotsPerMm, errorText);
    if (dpm != OPOS_SUCCESS) {
        PrintcoreTrace(PRINTCORE_SEV_ERROR, "GetFontHeightInUMByFontID failed because of PrintcoreGetDotsPerMM");
        return dpm;
    }
    height = PrintcoreFontHeightInUM(dotsPerMm, fontId);
    // A height of 0 is never reported as success.
    return height != 0 ? OPOS_SUCCESS : OPOS_E_NOEXIST;
}

// Finds the smallest height among the fonts a text refers to by "^Fn=<name>;" or "^<1 to 3
// digits>;". The default font counts only if the text has no reference at all; references without
// a usable height give 0.
std::uint32_t PrintcoreGetMinFontHeightInText(std::uint32_t* insthdl, const char* text, std::uint32_t length,
                                              std::uint32_t defaultFont) {
    std::int32_t dotsPerMm = 0;
    CQnString scratch;
    if (PrintcoreGetDotsPerMM(insthdl, dotsPerMm, scratch) != OPOS_SUCCESS || dotsPerMm <= 0) {
        PrintcoreTrace(PRINTCORE_SEV_ERROR, "GetFontHeightInUMByFontID failed because of PrintcoreGetDotsPerMM");
        return 0;
    }
    // Names this long are outside what a font cache name can be.
    constexpr std::uint32_t kNameLimit = 200;
    std::uint32_t smallest = 0;
    bool referenced = false;
    // A height of 0 still marks the text as having a reference, which rules out the default font,
    // but it never becomes the minimum.
    const auto take = [&](std::uint32_t height) {
        referenced = true;
        if (height != 0 && (smallest == 0 || height < smallest)) smallest = height;
    };
    std::uint32_t i = 0;
    while (i < length && text[i] != '\0') {
        if (text[i] != '^') {
            ++i;
            continue;
        }
        if (i + 1 < length && text[i + 1] == '^') {
            i += 2;  // a literal caret
            continue;
        }
        const std::uint32_t start = i + 1;
        // start is at most length here, so the unsigned subtraction cannot wrap.
        if (length - start >= 3 && text[start] == 'F' && text[start + 1] == 'n' && text[start + 2] == '=') {
            std::uint32_t end = start + 3;
            while (end < length && text[end] != '\0' && text[end] != ';') ++end;
            if (end < length && text[end] == ';') {
                const std::uint32_t nameLength = end - (start + 3);
                if (nameLength < kNameLimit) take(GetFontHeightInUMByFontID(insthdl, text + start + 3, nameLength, scratch));
                i = end + 1;
                continue;
            }
            // Without a closing ";" this is no reference. Scanning resumes right after the caret,
            // so a later caret inside the supposed name is still seen.
            i = start;
            continue;
        }
        std::uint32_t digits = 0;
        std::uint32_t number = 0;
        // Stops after three digits, so "^12;" is font 12 but "^1234;" fails the ";" test below and
        // is passed over as text. A field id such as "^[12;" has no digit after the caret and is
        // passed over too.
        while (digits < 3 && start + digits < length && text[start + digits] >= '0' && text[start + digits] <= '9') {
            number = number * 10 + static_cast<std::uint32_t>(text[start + digits] - '0');
            ++digits;
        }
        if (digits > 0 && start + digits < length && text[start + digits] == ';') {
            take(PrintcoreFontHeightInUM(dotsPerMm, number));
            i = start + digits + 1;
            continue;
        }
        if (digits == 0 && start + 1 < length && text[start] != '\0' && text[start + 1] == ';') {
            take(0);  // "^x;": font 0, which has no height
            i = start + 2;
            continue;
        }
        i = start;
    }
    if (!referenced) return PrintcoreFontHeightInUM(dotsPerMm, defaultFont);
    return smallest;
}

// Builds one trace record: "msg" and "txt" with code 5 become "msg Error: 5, txt", with code 0
// "msg txt". A nonzero errorSeverity replaces severity only when there is a code. Null texts count
// as empty.
void PrintcoreTraceFontMessage(std::uint32_t severity, const char* message, const char* text, std::uint32_t code,
                               std::uint32_t sourceId, std::uint16_t line, std::uint32_t errorSeverity) {
    if (!PrintcoreTracing()) return;
    try {
        std::string record(message != nullptr ? message : "");
        std::uint32_t level = severity;
        if (code != 0) {
            record += " Error: " + std::to_string(code) + ", ";
            if (errorSeverity != 0) level = errorSeverity;
        } else {
            record += " ";
        }
        record += text != nullptr ? text : "";
        PrintcoreTrace(level, record.c_str(), sourceId, line);
    } catch (const std::bad_alloc&) {
        // Uses a literal, because building another string could fail for the same lack of memory.
        PrintcoreTrace(PRINTCORE_SEV_EXCEPTION, "No alloc", sourceId, line);
    }
}

// ---- line-width classes ------------------------------------------------------------------------

std::uint8_t PrintcoreClassDefaultFont(int lineClass) {
    // Class 1 gives font 29 and class 6 font 5; 0 tells the caller that the class does not exist.
    return lineClass >= 1 && lineClass <= 9 ? fsd::kClassFonts[lineClass - 1] : 0;
}

// The pair is the font number minus 1, so font 16 is pair 15 and class 5. Returns 0 outside 0..54.
int PrintcoreClassOfFontPair(int pair) {
    if (pair < 0 || pair > 54) return 0;
    // Pair 54 must be answered before indexing, as kFontClass ends at 53.
    return pair == 54 ? 9 : fsd::kFontClass[pair];
}

// Sets the characters per line of a class in all three places that hold them, which have to stay
// in step. A bad handle or class changes nothing, and the current font number is not recalculated.
void PrintcoreSetLineCharClass(std::uint32_t lineClass, std::uint8_t chars, std::uint32_t* insthdl) {
    PrintcoreInstance* r = PrintcoreInstanceOf(insthdl);
    if (r == nullptr || lineClass < 1 || lineClass > 9) return;
    r->recLineCharsList[lineClass - 1] = chars;
    r->lineCharClasses[lineClass - 1].chars = chars;
    // Passes the value on to each font of the class; for class 5 these are the pairs 15, 41 and
    // 49.
    for (int pair = 0; pair < 55; ++pair) {
        if (PrintcoreClassOfFontPair(pair) == static_cast<int>(lineClass)) r->fontLineChars[pair].chars = chars;
    }
}
