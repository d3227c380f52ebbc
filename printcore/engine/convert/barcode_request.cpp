/*
 * Turns barcode requests into the settings of a printable code field, and direct barcode calls
 * into an escape sequence. Parsed options are kept in the printer instance, and the field builder
 * later lays them over the request, so parsing has to come before building. The data check reads
 * code type and flags from the built field and therefore comes after it. The print call builds no
 * field itself: it checks its arguments, wraps the data in a sequence and passes that to normal
 * printing. Building and checking unescape DataBar data the same way, so both work on the same
 * bytes.
 */
#include "printcore/engine/convert/barcode_request.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kel/code/code.h"
#include "printcore/engine/convert/font_state.h"
#include "printcore/engine/convert/converter.h"
#include "printcore/engine/core/engine_label_store.h"
#include "printcore/engine/core/engine_printer.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/label/field_data.h"
#include "printcore/engine/printcore_exports.h"

namespace barcode_request_detail {

// Marks an option as not given, so that the request or a default decides. Zero cannot serve for
// this, because it is a real value for the mask and means FALSE for the switches.
constexpr std::int32_t kUnset = -1;

// The comparison is exact and case-sensitive: "default" does not count as DEFAULT.
bool Is(const CQnString& a, const char* b) { return std::strcmp(a.GetText(), b) == 0; }

void TraceOption(const CQnString& key, const CQnString& value) {
    PrintcoreTrace(PRINTCORE_SEV_INFO, CQnString("BARCODE:") + key + "=" + value);
}

// A decimal value kept within [low, high].
std::int32_t Number(const CQnString& value, std::int32_t low, std::int32_t high) {
    const char* text = value.GetText();
    // Out-of-range values are moved to the nearest limit, not refused: with limits -1 and 127,
    // "300" gives 127.
    std::int32_t n = PrintcoreReadDecimal(text, text + std::strlen(text));
    if (n < low) n = low;
    if (n > high) n = high;
    return n;
}

// TRUE 1, DEFAULT -1, anything else FALSE 0.
std::int32_t Boolean(const CQnString& value) {
    if (Is(value, "TRUE")) return 1;
    if (Is(value, "DEFAULT")) return kUnset;
    return 0;
}

// The limits are applied in 32 bits before the cast, so they must fit the option's own type or the
// value would wrap. DEFAULT stores whenDefault without any limit check. The trace shows the value
// as it was given, not as it was stored.
template <class T>
void SetNumber(T& option, const CQnString& key, const CQnString& value, std::int32_t low, std::int32_t high,
               std::int32_t whenDefault = kUnset) {
    option = static_cast<T>(Is(value, "DEFAULT") ? whenDefault : Number(value, low, high));
    TraceOption(key, value);
}

template <class T>
void SetBoolean(T& option, const CQnString& key, const CQnString& value) {
    option = static_cast<T>(Boolean(value));
    // Traces how the value was understood, not how it was written: CLIP=yes appears as FALSE.
    TraceOption(key, Is(value, "TRUE") ? CQnString("TRUE") : Is(value, "DEFAULT") ? CQnString("DEFAULT")
                                                                                    : CQnString("FALSE"));
}

// Three-way switch: 1 sets the bit, 0 clears it, and an unset option leaves whatever the request
// brought.
void Flag(std::uint32_t& flags, std::int32_t option, std::uint32_t bit) {
    if (option == 1) flags |= bit;
    if (option == 0) flags &= ~bit;
}

bool IsDataBar(std::int32_t symbology) { return symbology >= 131 && symbology <= 134; }

// "{1" becomes FNC1 (0x80), "{{" one "{"; everything else stays. With
// from, the byte of the data each output byte comes from.
std::vector<std::uint8_t> DataBarData(const std::vector<std::uint8_t>& in, std::vector<std::size_t>* from = nullptr) {
    std::vector<std::uint8_t> out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // One entry per output byte, taken before the index skips the second half of a pair. For
        // A{1B the output has three bytes and the entries are 0, 1 and 3.
        if (from != nullptr) from->push_back(i);
        if (in[i] == '{' && i + 1 < in.size() && (in[i + 1] == '1' || in[i + 1] == '{')) {
            out.push_back(in[i + 1] == '1' ? CODE_FNC1 : static_cast<std::uint8_t>('{'));
            // Skipping the second byte keeps it from starting a pair of its own: "{{1" gives a
            // literal "{1" and not FNC1.
            ++i;
            continue;
        }
        out.push_back(in[i]);
    }
    return out;
}

// The byte count of the well-formed, printable UTF-8 character at d[i];
// 0 for a control character or a byte that starts no valid sequence.
std::size_t PrintableCharacterAt(const std::vector<std::uint8_t>& d, std::size_t i) {
    const std::uint8_t b = d[i];
    if (b < 0x80) return b >= 0x20 && b != 0x7F ? 1 : 0;
    std::size_t n = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // the second byte's range
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        // Below 0xA0 the character would fit in two bytes, so the three-byte form is overlong. The
        // 0x90 limit after 0xF0 does the same for four bytes, and 0x8F after 0xF4 ends the range
        // at U+10FFFF.
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the data counts as invalid, which also keeps the loop below
    // within the vector.
    if (i + n > d.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const std::uint8_t c = d[i + k];
        if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return 0;
    }
    if (n == 2 && b == 0xC2 && d[i + 1] < 0xA0) return 0;  // C1 control characters
    return n;
}

// The character at byte i as the message shows it ("X" or byte 0xC3; the
// message stays valid UTF-8) and its place counted in characters from 1.
std::string ShownCharacter(const std::vector<std::uint8_t>& d, std::size_t i, std::size_t& place) {
    place = 1;
    for (std::size_t k = 0; k < i; ++k) {
        // Continuation bytes do not count, so the place matches what a reader sees. With 0xC3 0xA9
        // before byte 2, only 0xC3 counts and the place is 2.
        if ((d[k] & 0xC0) != 0x80) ++place;
    }
    const std::size_t n = PrintableCharacterAt(d, i);
    if (n != 0) return "\"" + std::string(d.begin() + static_cast<std::ptrdiff_t>(i),
                                           d.begin() + static_cast<std::ptrdiff_t>(i + n)) + "\"";
    char byte[16];
    std::snprintf(byte, sizeof byte, "byte 0x%02X", static_cast<unsigned>(d[i]));
    return byte;
}

// The human-readable text without the UPOS Code 128 markers.
std::string WithoutMarkers(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A brace at the very end, or before a character that forms no marker, is kept as text.
        // "{B12{{3" becomes "12{3".
        if (in[i] == '{' && i + 1 < in.size()) {
            const char c = in[i + 1];
            if (c == '{') {
                out += '{';
                ++i;
                continue;
            }
            if (std::strchr("ABCS1234", c) != nullptr) {
                ++i;
                continue;
            }
        }
        out += in[i];
    }
    return out;
}

}  // namespace barcode_request_detail

namespace brd = barcode_request_detail;

// Only the exact texts for quarter turns are accepted, so "090" fails. On false the angle is left
// untouched.
bool PrintcoreAngleFromDegrees(const CQnString& value, std::int8_t& angle) {
    if (brd::Is(value, "DEFAULT") || brd::Is(value, "0")) {
        angle = 0;
        return true;
    }
    if (brd::Is(value, "90")) angle = PRINTCORE_ROTATION_90;
    else if (brd::Is(value, "180")) angle = PRINTCORE_ROTATION_180;
    else if (brd::Is(value, "270")) angle = PRINTCORE_ROTATION_270;
    else return false;
    return true;
}

// Takes one option after another until the split reports something other than 0, and returns that
// code, so the result is never 0. Options read before the stop are already stored. A repeated key
// overwrites the earlier value, and an unknown key is passed over without a trace.
std::int32_t PrintcoreParseBarcodeOptions(CQnString& work, const CQnString& options, PrintcoreInstance& r) {
    using brd::Is;
    // The options live in the instance and are not reset here, so a key that is absent from this
    // text keeps its earlier value.
    PrintcoreBarcodeOptions& o = r.barcodeOptions;
    work = options;
    while (true) {
        CQnString rest, key, value;
        const std::int32_t split = PrintcoreSplitOption(work, rest, key, value);
        if (split != 0) return split;
        work = rest;
        if (Is(key, "CORRECTIONLEVEL")) {
            brd::SetNumber(o.correctionLevel, key, value, -1, 127);
        } else if (Is(key, "MASK")) {
            brd::SetNumber(o.mask, key, value, -1, 127);
        } else if (Is(key, "SYMBOLSIZE") || Is(key, "CODEVERSION")) {
            // Both keys write the same option, so the later one in the text wins. The field
            // builder also uses the value as the version of a QR code.
            brd::SetNumber(o.symbolSize, key, value, -1, 32767);
        } else if (Is(key, "DOTWIDTH")) {
            brd::SetNumber(o.dotWidth, key, value, -1, 127);
        } else if (Is(key, "SYMBOLOGY")) {
            brd::SetNumber(o.symbology, key, value, -1, 32767);
        } else if (Is(key, "TEXT2")) {
            // Only stores the text. It replaces the printed line when USETEXT2 is TRUE, and the
            // two keys may come in either order.
            r.barcodeText2 = value;
            brd::TraceOption(key, value);
        } else if (Is(key, "USETEXT2")) {
            brd::SetBoolean(o.useText2, key, value);
        } else if (Is(key, "UPCNULL")) {
            brd::SetBoolean(o.upcNull, key, value);
        } else if (Is(key, "CHECKDIGIT")) {
            brd::SetBoolean(o.checkDigit, key, value);
        } else if (Is(key, "FIRSTDIGIT")) {
            brd::SetBoolean(o.firstDigit, key, value);
        } else if (Is(key, "CALCAI")) {
            brd::SetBoolean(o.calcAi, key, value);
        } else if (Is(key, "CLIP")) {
            brd::SetBoolean(o.clip, key, value);
        } else if (Is(key, "WZ")) {
            // DEFAULT stores 0 here, which selects no side in the field builder.
            brd::SetNumber(o.quietZone, key, value, -1, 127, 0);
        } else if (Is(key, "ANGLE")) {
            std::int8_t angle = o.angle;
            if (PrintcoreAngleFromDegrees(value, angle)) {
                o.angle = angle;
                brd::TraceOption(key, value);
            } else {
                PrintcoreTrace(PRINTCORE_SEV_INFO, CQnString("BARCODE:ANGLE=") + value + " is no quarter turn, ignored");
            }
        } else if (Is(key, "ROWS")) {
            // DEFAULT stores 0 rather than the unset mark. The field builder takes any value but
            // -1 from the option, so ROWS=DEFAULT passes 0 and does not fall back to the request.
            // COLS works the same way.
            brd::SetNumber(o.rows, key, value, -1, 127, 0);
        } else if (Is(key, "COLS")) {
            brd::SetNumber(o.cols, key, value, -1, 127, 0);
        } else if (Is(key, "OPTIMIZE")) {
            brd::SetBoolean(o.optimize, key, value);
        } else if (Is(key, "NOOPTIMIZE")) {
            brd::SetBoolean(o.noOptimize, key, value);
        }
    }
}

// Fills the field with the option where one is set, else with the request's value or a fixed
// default. A handle without an instance returns OPOS_E_CLOSED before the field is touched.
std::int32_t PrintcoreBuildCodeFieldData(CKelLayFieldCodeData& data, const PrintcoreBarcodeRequest& request,
                                         std::uint32_t* insthdl, CQnString& errorText) {
    const PrintcoreInstance* r = PrintcoreInstanceOf(insthdl);
    if (r == nullptr) return OPOS_E_CLOSED;
    const PrintcoreBarcodeOptions& o = r->barcodeOptions;

    // An unset size becomes 0, while the mask below keeps its -1 and passes it on.
    const std::int16_t symbolSize = o.symbolSize >= 0 ? o.symbolSize : 0;
    const std::int16_t mask = o.mask;
    const std::int16_t correction =
        o.correctionLevel != brd::kUnset ? o.correctionLevel : (request.codeType == CODE_TYPE_AZTEC ? 23 : 0);
    // A SYMBOLOGY option is used directly as the code type. It is not looked up as a UPOS
    // symbology number the way the print call does it.
    const auto codeType = static_cast<std::int16_t>(o.symbology != brd::kUnset ? o.symbology : request.codeType);
    // A module width below one dot draws nothing: it counts as unset.
    const std::uint16_t dots = o.dotWidth > 0 ? static_cast<std::uint16_t>(o.dotWidth)
                               : (codeType == CODE_TYPE_QR || codeType == CODE_TYPE_AZTEC) ? 5
                                                                                          : 2;

    // The request's flags are the starting point, so a flag with an unset option survives as it
    // came.
    std::uint32_t flags = request.codeFlags;
    brd::Flag(flags, o.optimize, CODE_UPOSAUTO);
    brd::Flag(flags, o.clip, CODE_OVFDRAW);
    brd::Flag(flags, o.noOptimize, CODE_UPOSESC);
    brd::Flag(flags, o.firstDigit, CODE_EAN_OUTSIDE);
    brd::Flag(flags, o.checkDigit, CODE_CHKDIGIT);
    // The request alone decides this bit, in both directions, so a value already present in its
    // flags has no effect.
    if (request.stacked) {
        flags |= CODE_OMNI;
    } else {
        flags &= ~CODE_OMNI;
    }
    // The value is compared as a whole and not as a bit mask: 1, 2, 4 and 8 each add one flag,
    // while 3 matches no case and adds none.
    switch (o.quietZone) {
        case 1: flags |= CODE_RUHEL; break;
        case 2: flags |= CODE_RUHER; break;
        case 4: flags |= CODE_RUHET; break;
        case 8: flags |= CODE_RUHEB; break;
        default: break;
    }
    data.SetCodeFlags(flags);
    // Limited before the cast to 16 bits: a height of 70000 becomes 65535, where the bare cast
    // would give 4464.
    data.SetCodeHeight(static_cast<std::uint16_t>(request.height < 0 ? 0 : request.height > 65535 ? 65535
                                                                                                   : request.height));
    data.SetCodeDots(dots);

    const std::vector<std::uint8_t> bytes = brd::IsDataBar(request.symbology) ? brd::DataBarData(request.data)
                                                                              : request.data;

    std::string text;
    // With CALCAI unset, only GS1 data gets the formatted text. TRUE asks for it with any data,
    // and FALSE always keeps the request's text.
    if (o.calcAi == 0 || (!request.gs1 && o.calcAi != 1)) {
        text = request.text;
        const std::int32_t s = request.symbology;
        // The markers steer the encoding and would otherwise show up in the readable line under
        // the bars.
        if (s == 110 || s == 123 || brd::IsDataBar(s)) text = brd::WithoutMarkers(text);
    } else {
        text = request.text;
        if (bytes.size() < 1024) {
            const std::string gs1Data(bytes.begin(), bytes.end());
            // Filled with zeros, so the buffer reads as an empty string if the formatter writes
            // nothing.
            std::vector<char> formatted(2 * bytes.size() + 64, '\0');
            CodeGs1TextGet(formatted.data(), formatted.size(), gs1Data.c_str());
            std::string shown(formatted.data());
            // A formatted text shorter than the plain one is taken as a sign that the identifiers
            // could not be resolved, and the plain text is kept. With a plain text of 16
            // characters, a result of 10 is dropped.
            if (shown.size() < request.text.size()) {
                PrintcoreTrace(PRINTCORE_SEV_INFO, "incorrect AIs => using plainstring");
            } else {
                text = shown;
            }
        }
    }
    // Comes after the other choices on purpose, so that the second text overrides both the plain
    // and the formatted one.
    if (o.useText2 == 1) text = r->barcodeText2.GetText();
    data.SetOcrText(CQnString(text.c_str()));

    data.SetCodeCols(o.cols != brd::kUnset ? o.cols : request.columns);
    data.SetCodeId(codeType);
    data.SetLinearData(bytes.data(), bytes.size());
    data.SetCodeCorrLevel(correction);
    data.SetCodeMask(mask);
    data.SetCodeSymbolSize(symbolSize);
    data.SetCodeVersion(codeType == CODE_TYPE_QR ? symbolSize : 0);
    data.SetCodeRows(o.rows != brd::kUnset ? o.rows : request.rows);
    std::int32_t dotsPerMm = 8;
    // A failed lookup does not fail the build. The value is set to 8 again because the call may
    // have changed it, and the field then gets 80 dots per 10 mm.
    if (PrintcoreGetDotsPerMM(insthdl, dotsPerMm, errorText) != 0) dotsPerMm = 8;
    data.SetCodeDp10mm(static_cast<std::int16_t>(dotsPerMm * 10));
    data.SetCodeUpcSupsc(0);
    data.SetCodeExtra1(0);
    data.SetCodeExtra2(0);
    return 0;
}

// The readable names used in refusals and data errors. Code types not listed here take the name
// that CodeIdName gives.
const char* PrintcoreBarcodeName(std::int16_t codeType) {
    switch (codeType) {
        case CODE_TYPE_EAN13: return "EAN-13";
        case CODE_TYPE_EAN8: return "EAN-8";
        case CODE_TYPE_EAN128: return "GS1-128";
        case CODE_TYPE_CODE128: return "Code 128";
        case CODE_TYPE_25INT: return "Interleaved 2 of 5";
        case CODE_TYPE_CODE39: return "Code 39";
        case CODE_TYPE_ITF: return "ITF";
        case CODE_TYPE_PDF417: return "PDF417";
        case CODE_TYPE_RSS14: return "GS1 DataBar";
        case CODE_TYPE_RSSX: return "GS1 DataBar Expanded";
        case CODE_TYPE_DATAMATRIX: return "Data Matrix";
        case CODE_TYPE_MAXICODE: return "MaxiCode";
        case CODE_TYPE_QR: return "QR Code";
        case CODE_TYPE_CODABAR: return "Codabar";
        case CODE_TYPE_AZTEC: return "Aztec Code";
        default: return CodeIdName(codeType);
    }
}

namespace barcode_request_detail {

// The names of the UPOS symbologies that no road prints, for refusals.
const char* UnprintedSymbologyName(std::int32_t symbology) {
    switch (symbology) {
        case 101: return "UPC-A";
        case 102: return "UPC-E";
        case 107: return "Codabar";
        case 109: return "Code 93";
        case 201: return "PDF417";
        case 202: return "MaxiCode";
        case 203: return "Data Matrix";
        case 205: return "Micro QR Code";
        case 207: return "MicroPDF417";
        // Null makes the refusal fall back to the bare number.
        default: return nullptr;
    }
}

}  // namespace barcode_request_detail

// Words the refusal for one of two callers: fromSequence tells whether the symbology came in a
// barcode sequence or through PrintBarCode, and the list of printable numbers is chosen to match.
CQnString PrintcoreSymbologyRefusal(std::int32_t symbology, bool fromSequence) {
    const PrintcoreSymbology* known = PrintcoreSymbologyFind(symbology);
    const char* name = known != nullptr ? PrintcoreBarcodeName(known->codeType)
                                        : brd::UnprintedSymbologyName(symbology);
    const std::string number = std::to_string(symbology);
    // Gives "Code 93 (109)" for a symbology with a name, and "the symbology 999" for a number that
    // has none.
    const std::string named = name != nullptr ? std::string(name) + " (" + number + ")" : "the symbology " + number;
    std::string text;
    // The symbology can be printed, just not by this call, so the text names the way that works
    // instead of listing other numbers.
    if (known != nullptr && !fromSequence && !known->printBarcode) {
        text = named + " prints through the barcode sequence ESC|*#R in print data, not through PrintBarCode";
    } else {
        text = named + " is printed neither by PrintBarCode nor by the barcode sequence ESC|*#R; " +
               (fromSequence ? "the sequence prints " : "PrintBarCode prints ") + PrintcoreSymbologyNumbers(!fromSequence);
    }
    return CQnString(text.c_str());
}

// Tests the request's data against the code type and flags of the field, which must therefore have
// been built from the same request. The message is written only when the data is refused.
std::int32_t PrintcoreCheckBarcodeData(const PrintcoreBarcodeRequest& request, const CKelLayFieldCodeData& data,
                                       CQnString& message) {
    const std::int16_t codeType = data.GetCodeId();
    const char* const name = PrintcoreBarcodeName(codeType);
    std::vector<std::size_t> from;
    const bool dataBar = brd::IsDataBar(request.symbology);
    // The check runs on the unescaped bytes, and the map leads from each of them back to the
    // request's data.
    const std::vector<std::uint8_t> bytes = dataBar ? brd::DataBarData(request.data, &from) : request.data;
    TYcodeDataFault fault;
    const KelErr checked = CodeDataCheck(codeType, data.GetCodeFlags(), bytes.data(), bytes.size(), &fault);
    if (checked == 0) return OPOS_SUCCESS;
    std::string text;
    // Only an error at a position inside the data can name a character. Other errors are reported
    // as a need that the data as a whole does not meet.
    if (checked == CODE_DAT_E && fault.position >= 0 && static_cast<std::size_t>(fault.position) < bytes.size()) {
        const auto at = static_cast<std::size_t>(fault.position);
        std::size_t place = 0;
        // The position counts unescaped bytes, the message counts the characters the caller sent.
        // In "A{1é" a fault at unescaped byte 2 leads to request byte 3, shown as position 4.
        const std::string shown = brd::ShownCharacter(request.data, dataBar ? from[at] : at, place);
        text = std::string(name) + " cannot encode " + shown + " at position " + std::to_string(place) +
               ": it takes " + fault.need;
    } else {
        // The size is that of the request, so escape pairs count as two bytes.
        text = std::string(name) + " needs " + fault.need + ", the data has " + std::to_string(request.data.size());
    }
    message = text.c_str();
    return OPOS_E_ILLEGAL;
}

int32_t PrintcorePrintBarcode(uint32_t* insthdl, const char* data, uint32_t length, int32_t symbology,
                              uint32_t height, uint32_t width, int32_t alignment, int32_t textPosition,
                              int32_t* extendedError, CQnString& errorText) {
    static const char* const fn = "PrintcorePrintBarcode";
    // A length of 0 means zero-terminated text. Any other length is taken as given, and that many
    // bytes must be readable.
    const std::uint32_t measured = length == 0 && data != nullptr ? static_cast<std::uint32_t>(std::strlen(data)) : length;
    // The entry line is traced before the arguments are checked, so null data has to be handled
    // here. The traced text ends at the first zero byte.
    const CQnString shown(data != nullptr ? std::string(data, measured).c_str() : "");
    PrintcoreTrace(PRINTCORE_SEV_INFO,
                   PrintcoreCallTrace::EntryLine(
                       fn, insthdl,
                       {{"str", shown}, {"len", PrintcoreUnsignedText(length)},
                        {"symbology", PrintcoreSignedText(symbology)}, {"height", PrintcoreUnsignedText(height)},
                        {"width", PrintcoreUnsignedText(width)}, {"alignment", PrintcoreSignedText(alignment)},
                        {"textpos", PrintcoreSignedText(textPosition)},
                        {"exterr", PrintcoreSignedText(extendedError != nullptr ? *extendedError : 0)}}));
    std::int32_t result = OPOS_SUCCESS;
    const PrintcoreSymbology* known = PrintcoreSymbologyFind(symbology);
    // The checks form one chain, so a call with several bad arguments reports only the first. They
    // set the result instead of returning, so that the exit line is traced for refused calls too.
    if (alignment != -1 && alignment != -2 && alignment != -3) {
        PrintcoreReportError(fn, "invalid argument >align<", errorText);
        result = OPOS_E_ILLEGAL;
    } else if (textPosition != -11 && textPosition != -13) {
        PrintcoreReportError(fn, "invalid argument >textpos<", errorText);
        result = OPOS_E_ILLEGAL;
    } else if (known == nullptr || !known->printBarcode) {
        PrintcoreReportError(fn, CQnString("invalid argument >symbology<: ") + PrintcoreSymbologyRefusal(symbology, false),
                             errorText);
        result = OPOS_E_ILLEGAL;
    } else if (data == nullptr) {
        PrintcoreReportError(fn, "invalid argument >data<", errorText);
        result = OPOS_E_ILLEGAL;
    }
    if (result == OPOS_SUCCESS) {
        // The decoding below works in place, and the caller's data is const, so it gets a copy.
        std::vector<char> copy(data, data + measured);
        copy.push_back('\0');
        std::uint32_t size = measured, folded = 0;
        // Must come before the sequence is put together, because the length written there is the
        // size after decoding.
        PrintcoreDecodeModifiedNul(copy.data(), size, folded);
        char head[96];
        // Symbology 110, height 100, width 200, alignment -2 and text position -13 give
        // "Rs110h100w200a-2t-13d", 21 characters. The buffer has room for the longest values these
        // types can hold.
        std::snprintf(head, sizeof head, "Rs%luh%luw%lua%ldt%ldd", static_cast<unsigned long>(symbology),
                      static_cast<unsigned long>(height), static_cast<unsigned long>(width),
                      static_cast<long>(alignment), static_cast<long>(textPosition));
        const std::size_t headLength = std::strlen(head);
        // The number counts the head and the data but not the closing e. With the 21-character
        // head and 5 data bytes it is 26.
        std::string sequence = "\x1b|*" + std::to_string(headLength + size) + head;
        // Appended by size, so zero bytes in the data are kept and the terminator added to the
        // copy stays out.
        sequence.append(copy.data(), size);
        sequence += 'e';
        // The application sent no sequence.
        result = PrintcorePrintNormalFrom(PrintcoreDataOrigin::Engine, insthdl, sequence.c_str(),
                                          static_cast<std::uint32_t>(sequence.size()), extendedError, errorText);
    }
    PrintcoreTrace(PRINTCORE_SEV_INFO,
                   PrintcoreCallTrace::ExitLine(
                       fn, result, {{"exterr", PrintcoreSignedText(extendedError != nullptr ? *extendedError : 0)}}));
    return result;
}
