#include "printcore/engine/convert/markup.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "printcore/engine/convert/esc_parser.h"
#include "printcore/engine/convert/font_state.h"

namespace markup_detail {

constexpr const char kNormalSequence[] = "\x1b|N";
constexpr const char kNormalMarkup[] = "^i-^x-^u-^g-^b-";

// What a walk does with one readable sequence.
enum class Step { Keep, Replace };

// Walks the ESC| sequences of text and builds the result in one go:
// decide(sequence, start, replacement) keeps or replaces. Bytes that are
// no readable sequence are copied as they are; a text without a sequence
// stays as it is, uncopied.
template <class Decide>
void Walk(std::string& text, Decide decide) {
    const char* const base = text.data();
    const char* const stop = base + text.size();
    const char* first = nullptr;
    if (PrintcoreFindUPOSEscStart(base, static_cast<std::uint32_t>(text.size()), &first) != 0) return;
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    const char* p = base;
    CQnString silent;
    while (p < stop) {
        const char* esc = first;
        if (esc == nullptr && PrintcoreFindUPOSEscStart(p, static_cast<std::uint32_t>(stop - p), &esc) != 0) break;
        first = nullptr;
        out.append(p, esc);
        PrintcoreEscSequence s;
        if (PrintcoreReadEscSequence(esc, static_cast<std::uint32_t>(stop - esc), s, silent, true) != 0) {
            out += *esc;  // not a sequence: step over its ESC
            p = esc + 1;
            continue;
        }
        const std::uint32_t length = s.FullLength(esc);
        std::string replacement;
        if (decide(s, esc, replacement) == Step::Replace) {
            out += replacement;
        } else {
            out.append(esc, length);
        }
        p = esc + length;
    }
    out.append(p, stop);
    text.swap(out);
}

// Decimal digits as "%ld" writes them (to_chars: no format string parsed).
void AppendNumber(std::string& out, long value) {
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end.ptr);
}

// "^" name value ";", the markup commands with a number.
void AppendCommand(std::string& out, const char* name, long value) {
    out += "^";
    out += name;
    AppendNumber(out, value);
    out += ";";
}

// The double-size part: both, width only, height only, or nothing.
const char* SizePart(bool wide, bool high, const char* both, const char* width, const char* height) {
    if (wide && high) return both;
    if (wide) return width;
    return high ? height : "";
}

// The position of the next "^Fn=" that opens markup (its caret is not the
// second of a literal "^^"), npos when none.
std::size_t FindFontName(const std::string& text, std::size_t from) {
    for (std::size_t at = text.find("^Fn=", from); at != std::string::npos; at = text.find("^Fn=", at + 1)) {
        std::size_t carets = 0;
        while (carets < at && text[at - 1 - carets] == '^') ++carets;
        if (carets % 2 == 0) return at;
    }
    return std::string::npos;
}

std::string FontMarkup(std::uint32_t* h, CQnString& errorText) {
    CQnString markup;
    PrintcoreRecalculateFontNr(h, nullptr, &markup, errorText);
    return markup.GetText();
}

}  // namespace markup_detail

namespace mud = markup_detail;

std::int32_t PrintcoreReplaceEscByMarkup(std::string& text, std::int32_t type, std::int32_t subtype,
                                         const char* onMarkup, const char* offMarkup, CQnString&, bool firstOnly,
                                         bool* replaced) {
    bool any = false;
    mud::Walk(text, [&](const PrintcoreEscSequence& s, const char*, std::string& replacement) {
        if (any && firstOnly) return mud::Step::Keep;
        if (s.type != type || s.subtype != subtype) return mud::Step::Keep;
        const char* markup = s.on ? onMarkup : offMarkup;
        replacement = markup != nullptr ? markup : "";
        any = true;
        return mud::Step::Replace;
    });
    if (replaced != nullptr) *replaced = any;
    return 0;
}

std::int32_t PrintcoreFontSequencesToMarkupText(std::uint32_t* h, std::string& text, CQnString& errorText) {
    PrintcoreInstance* r = PrintcoreInstanceOf(h);
    if (r == nullptr) return 0;
    std::string out;
    out.reserve(text.size() + 64);
    std::size_t pos = 0;
    CQnString silent;
    // The text does not change during the walk: the next font name found
    // stays the next one until the walk passes it, so the rest of the text
    // is searched once, not once per sequence.
    std::size_t nameAt = mud::FindFontName(text, 0);
    while (pos < text.size()) {
        const char* const base = text.data();
        const char* esc = nullptr;
        const bool hasEsc =
            PrintcoreFindUPOSEscStart(base + pos, static_cast<std::uint32_t>(text.size() - pos), &esc) == 0;
        const std::size_t escAt = hasEsc ? static_cast<std::size_t>(esc - base) : std::string::npos;
        if (nameAt != std::string::npos && nameAt < pos) nameAt = mud::FindFontName(text, pos);
        if (!hasEsc && nameAt == std::string::npos) break;
        if (nameAt < escAt) {
            // A font chosen by name stays until a typeface sequence.
            const std::size_t end = text.find(';', nameAt + 4);
            if (end == std::string::npos) break;
            r->fontName = text.substr(nameAt + 4, end - nameAt - 4).c_str();
            r->fontRecalc = 0;
            out.append(text, pos, end + 1 - pos);
            pos = end + 1;
            continue;
        }
        out.append(text, pos, escAt - pos);
        PrintcoreEscSequence s;
        if (PrintcoreReadEscSequence(esc, static_cast<std::uint32_t>(text.size() - escAt), s, silent, true) != 0) {
            out += *esc;
            pos = escAt + 1;
            continue;
        }
        const std::size_t length = s.FullLength(esc);
        bool stop = false;
        switch (s.type) {
            case PRINTCORE_ESC_TYPE_CHAR:
                switch (s.subtype) {
                    case PRINTCORE_ESC_SUB_SINGLE: PrintcoreUpdateFontStyles(h, -3, errorText); break;
                    case PRINTCORE_ESC_SUB_DOUBLE_W:
                        PrintcoreUpdateFontStyles(h, -2, errorText);
                        PrintcoreUpdateFontStyles(h, 1, errorText);
                        break;
                    case PRINTCORE_ESC_SUB_DOUBLE_H:
                        PrintcoreUpdateFontStyles(h, -1, errorText);
                        PrintcoreUpdateFontStyles(h, 2, errorText);
                        break;
                    case PRINTCORE_ESC_SUB_DOUBLE_WH: PrintcoreUpdateFontStyles(h, 3, errorText); break;
                    case PRINTCORE_ESC_SUB_BOLD: PrintcoreUpdateFontStyles(h, s.on ? 4 : -4, errorText); break;
                    case PRINTCORE_ESC_SUB_ITALIC:
                        // Only the TrueType faces have italic variants.
                        if (r->faceIndex >= PRINTCORE_FACE_FIRST_TTF) {
                            PrintcoreUpdateFontStyles(h, s.on ? 8 : -8, errorText);
                        }
                        break;
                    default: break;
                }
                out += mud::FontMarkup(h, errorText);
                break;
            case PRINTCORE_ESC_TYPE_FONT:
                PrintcoreSetFaceIndex(h, static_cast<std::uint32_t>(s.value < 0 ? 0 : s.value), errorText);
                r->fontRecalc = 1;
                out += PrintcoreAttributePrefixText(h, false);
                break;
            case PRINTCORE_ESC_TYPE_NORMAL:
                PrintcoreResetTextAttributes(h);
                out += mud::FontMarkup(h, errorText);
                out.append(esc, length);  // replaced by the attribute reset afterwards
                break;
            case PRINTCORE_ESC_TYPE_E:
                if (s.subtype == PRINTCORE_ESC_SUB_KOVCPL && s.count >= 7 && std::memcmp(s.next, "KOVCPL;", 7) == 0) {
                    const char* digits = s.next + 7;
                    const char* end = s.next + (s.count < 9 ? s.count : 9);
                    r->recLineChars = PrintcoreReadDecimal(digits, end);
                    out += mud::FontMarkup(h, errorText);
                } else {
                    stop = true;
                }
                break;
            case PRINTCORE_ESC_TYPE_CUT: out.append(esc, length); break;
            default: stop = true; break;
        }
        if (stop) {
            pos = escAt;
            break;
        }
        pos = escAt + length;
    }
    // Nothing was converted: the text stays, uncopied.
    if (pos == 0) return 0;
    if (pos < text.size()) out.append(text, pos, std::string::npos);
    text.swap(out);
    return 0;
}

std::int32_t PrintcoreFontSequencesToMarkup(std::uint32_t* h, CQnString& text, CQnString& errorText) {
    std::string work(text.GetText());
    const std::int32_t result = PrintcoreFontSequencesToMarkupText(h, work, errorText);
    text = work.c_str();
    return result;
}

std::int32_t PrintcoreEscToMarkupText(std::uint32_t* h, std::string& text) {
    CQnString errorText;
    // Underline, shading, alignment, strike-through and reverse in one walk:
    // each becomes markup without an ESC, so replacing one never changes how
    // the sequences around it read, and one walk replaces what a walk per
    // kind would.
    mud::Walk(text, [](const PrintcoreEscSequence& s, const char*, std::string& replacement) {
        if (s.type == PRINTCORE_ESC_TYPE_ALIGN) {
            // The letter before "A" (c, r or l) chooses.
            const char which = s.next[-2];
            replacement = which == 'c' ? "^Ac;" : which == 'r' ? "^Ar;" : "^Al;";
            return mud::Step::Replace;
        }
        if (s.type != PRINTCORE_ESC_TYPE_CHAR) return mud::Step::Keep;
        switch (s.subtype) {
            case PRINTCORE_ESC_SUB_UNDERLINE: replacement = s.on ? "^u+" : "^u-"; break;
            case PRINTCORE_ESC_SUB_SHADE: replacement = s.on ? "^g+" : "^g-"; break;
            case PRINTCORE_ESC_SUB_STRIKE: replacement = s.on ? "^x+" : "^x-"; break;
            case PRINTCORE_ESC_SUB_REVERSE: replacement = s.on ? "^i+" : "^i-"; break;
            default: return mud::Step::Keep;
        }
        return mud::Step::Replace;
    });
    PrintcoreFontSequencesToMarkupText(h, text, errorText);
    if (text.find(mud::kNormalSequence) != std::string::npos) {
        std::string out;
        out.reserve(text.size() + 16);
        std::size_t from = 0;
        for (std::size_t at = text.find(mud::kNormalSequence); at != std::string::npos;
             at = text.find(mud::kNormalSequence, from)) {
            out.append(text, from, at - from);
            out += mud::kNormalMarkup;
            from = at + 3;
        }
        out.append(text, from, std::string::npos);
        text.swap(out);
        PrintcoreResetTextAttributes(h);
    }
    return 0;
}

std::int32_t PrintcoreEscToMarkup(std::uint32_t* h, CQnString& text, std::int32_t) {
    std::string work(text.GetText());
    const std::int32_t result = PrintcoreEscToMarkupText(h, work);
    text = work.c_str();
    return result;
}

std::string PrintcoreAttributePrefixText(std::uint32_t* h, bool escForm) {
    const PrintcoreInstance* r = PrintcoreInstanceOf(h);
    if (r == nullptr) return std::string();
    const bool wide = r->styleFlags[PRINTCORE_STYLE_DOUBLE_WIDTH] != 0;
    const bool high = r->styleFlags[PRINTCORE_STYLE_DOUBLE_HEIGHT] != 0;
    const bool bold = r->styleFlags[PRINTCORE_STYLE_BOLD] != 0;
    const bool italic = r->styleFlags[PRINTCORE_STYLE_ITALIC] != 0;
    const std::int32_t face = r->faceIndex == 0 ? 1 : r->faceIndex;
    std::string out;
    if (escForm) {
        out += "\x1b|";
        mud::AppendNumber(out, face);
        out += "fT";
        if (r->recLineChars != 0) {
            char cpl[24];
            const long chars = r->recLineChars > 99 ? 99 : r->recLineChars;
            std::snprintf(cpl, sizeof cpl, "\x1b|*9EKOVCPL;%2.2ld", chars);
            out += cpl;
        }
        if (italic) out += "\x1b|iC";
        if (bold) out += "\x1b|bC";
        out += mud::SizePart(wide, high, "\x1b|4C", "\x1b|2C", "\x1b|3C");
        return out;
    }
    // The font first: selecting a font puts its own character size into the
    // port, so a size command only holds when it follows the font.
    if (face < PRINTCORE_FACE_FIRST_TTF) {
        out += bold ? "^b+" : "^b-";
        if (r->fontRecalc != 0) mud::AppendCommand(out, "", r->fontNumber != 0 ? r->fontNumber : face);
    } else if (r->fontNumber != 0) {
        mud::AppendCommand(out, "", r->fontNumber);
    } else if (!r->fontName.IsEmpty()) {
        if (r->fontRecalc != 0) {
            out += "^Fn=";
            out += r->fontName.GetText();
            out += ";";
        } else {
            out += bold ? "^b+" : "^b-";
        }
    } else if (!r->fontVariant.IsEmpty()) {
        out += "^Ff=";
        out += r->fontVariant.GetText();
        out += ";";
        if (r->fontAux != 0) mud::AppendCommand(out, "Fh", r->fontAux);
    } else {
        mud::AppendCommand(out, "", face);
    }
    out += mud::SizePart(wide, high, "^X2;", "^W2;", "^H2;");
    return out;
}

CQnString PrintcoreAttributePrefix(std::uint32_t* h, bool escForm) {
    return CQnString(PrintcoreAttributePrefixText(h, escForm).c_str());
}
