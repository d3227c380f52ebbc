// The text forms of the framework's root classes: the formatting interface,
// the dumps of versions, boxed values, characters, security contexts and
// exceptions, the boxed values' formats and the number pictures. They write
// into strings with the international settings, so they stand above both;
// the root's declarations (qn_object.h, qn_exception.h) stand below them.
#include "quarn/qn_object.h"

#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "quarn/qn_exception.h"
#include "quarn/qn_intl.h"
#include "quarn/qn_string.h"

namespace qnobject_detail {

std::string SpecText(const CQnStringBase& spec) { return std::string(spec.GetText()); }

// Calling back() on an empty string is undefined, so an empty spec yields NUL, which matches no
// format letter.
char LastOf(const std::string& s) { return s.empty() ? '\0' : s.back(); }

// One written character of a picture result; held zeros are written in their
// own position but stay provisional until a more significant digit releases them.
struct PictureCell {
    char c;
    // Set only for a '0' written under a '#'; such a cell vanishes in DropHeld unless ReleaseHeld
    // clears the flag first.
    bool held;
};

// Called once a digit arrives that makes the zeros written so far significant.
void ReleaseHeld(std::vector<PictureCell>& cells) {
    for (auto& cell : cells) cell.held = false;
}

// Literal characters are never held, so they stay in the result.
void DropHeld(std::vector<PictureCell>& cells) {
    std::vector<PictureCell> kept;
    for (const auto& cell : cells) {
        if (!cell.held) kept.push_back(cell);
    }
    cells.swap(kept);
}

// Lays the digits under the picture from the right, so that units meet the last position. '0'
// always writes a digit, '#' suppresses leading zeros, and other characters are copied: "#,##0"
// with 1234 gives "1,234", and "0000" with 42 gives "0042".
std::string IntegerPicture(const std::string& picture, const std::string& digits) {
    std::vector<PictureCell> rev;  // built from the right end
    std::size_t left = digits.size();
    for (std::size_t i = picture.size(); i-- > 0;) {
        const char p = picture[i];
        if (p != '0' && p != '#') {
            // A literal uses up no digit; the next position to the left gets the digit that was
            // due.
            rev.push_back({p, false});
            continue;
        }
        // Once the digits run out, the remaining positions read as '0'.
        const bool took = left > 0;
        const char d = took ? digits[--left] : '0';
        if (p == '0') {
            // A forced digit makes the zeros to its right significant: "0#" with 0 gives "00".
            ReleaseHeld(rev);
            rev.push_back({d, false});
        } else if (took && d != '0') {
            // A nonzero digit proves that the held zeros to its right are inside the number: "###"
            // with 100 holds two zeros, then the 1 releases them.
            ReleaseHeld(rev);
            rev.push_back({d, false});
        } else {
            rev.push_back({'0', true});
        }
    }
    if (left > 0) {
        // Every digit of the number is written: the ones no position took go in front.
        ReleaseHeld(rev);
        // The release just before matters here: "#" with 10 holds the 0, and without it the result
        // would lose that digit once held cells were dropped. The loop then adds the 1 in front,
        // giving "10".
        for (std::size_t k = left; k-- > 0;) rev.push_back({digits[k], false});
    } else {
        // No digits remain, so zeros still held are leading ones. "###" with 7 gives "7", and "#"
        // with 0 gives an empty text.
        DropHeld(rev);
    }
    std::string out;
    // The cells were collected from the right, so they are read backwards.
    for (std::size_t i = rev.size(); i-- > 0;) out += rev[i].c;
    return out;
}

// Works from the left, the mirror of IntegerPicture: here held zeros are possible trailing zeros.
// Digits beyond the picture are cut, not rounded: "00" with 239 gives "23", and "###" with 500
// gives "5".
std::string FractionPicture(const std::string& picture, const std::string& digits) {
    std::vector<PictureCell> cells;
    for (std::size_t k = 0; k < picture.size(); ++k) {
        const char p = picture[k];
        const bool over = k < digits.size();
        // A missing digit reads as '0', so "00" with no digits still gives "00".
        const char d = over ? digits[k] : '0';
        if (p == '0') {
            ReleaseHeld(cells);
            cells.push_back({d, false});
        } else if (p == '#') {
            if (over && d == '0') {
                // The zero waits for a later digit: "##" with 05 holds the 0 until the 5 releases
                // it, giving "05".
                cells.push_back({'0', true});
            } else {
                ReleaseHeld(cells);
                if (over) cells.push_back({d, false});
            }
        } else if (p != '.') {
            cells.push_back({p, false});
        }
    }
    DropHeld(cells);
    std::string out;
    for (const auto& cell : cells) out += cell.c;
    return out;
}

void SplitAtDot(const std::string& s, std::string& integer, std::string& fraction) {
    const std::size_t dot = s.find('.');
    integer = s.substr(0, dot);
    // Without the test, npos + 1 would wrap to 0 and the whole text would be returned as the
    // fraction too.
    fraction = dot == std::string::npos ? std::string() : s.substr(dot + 1);
}

void AssignText(CQnStringBase& out, const std::string& text) { out = text.c_str(); }

// The attribute lets the compiler check the arguments against the format. It stands on a separate
// declaration because it cannot follow the declarator of a definition.
void AppendFormatted(CQnStringBase& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendFormatted(CQnStringBase& out, const char* format, ...) {
    // vsnprintf cuts at 79 characters. The longest text formatted here is the 21 characters of a
    // CQnInt64 dump; check this size before adding longer formats.
    char work[80];
    va_list args;
    va_start(args, format);
    std::vsnprintf(work, sizeof work, format, args);
    va_end(args);
    out += work;
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
    char work[80];
    va_list args;
    va_start(args, format);
    std::vsnprintf(work, sizeof work, format, args);
    va_end(args);
    return work;
}

// The 8-, 16- and 32-bit unsigned forms; hexDigits is 2, 4 or 8.
TQuarnResult FormatUnsigned(CQnStringBase& out, std::uint32_t value, int hexDigits, const CQnStringBase& spec,
                            const CQnInternationalInfo* locale) {
    // The letter that ends the spec chooses the base. With hexDigits 4, the value 255 becomes
    // "0x00ff" for an empty spec or 'x', "0X00FF" for 'X' and "255" for 'd'. Another letter leaves
    // the text empty.
    const std::string s = SpecText(spec);
    const char last = LastOf(s);
    std::string text;
    if (last == 'd') text = Printf("%u", value);
    else if (s.empty()) text = Printf("0x%0*x", hexDigits, value);
    else if (last == 'X') text = Printf("0X%0*X", hexDigits, value);
    else if (last == 'x') text = Printf("0x%0*x", hexDigits, value);
    AssignText(out, text);
    // For a hex spec this returns an error and leaves out alone, so the result is ignored. spec is
    // read again after out was replaced, so the two must not be the same string.
    if (!s.empty()) QnApplyNumberPicture(out, spec, locale);
    return QN_OK;
}

// bits feeds the hex forms and magnitude the decimal one, so a signed caller passes its two's
// complement pattern and its absolute value separately. As in FormatUnsigned, out and spec must be
// different strings.
TQuarnResult Format64(CQnStringBase& out, std::uint64_t bits, bool negative, std::uint64_t magnitude,
                      const CQnStringBase& spec, const CQnInternationalInfo* locale) {
    const std::string s = SpecText(spec);
    const char last = LastOf(s);
    std::string text;
    if (last == 'd') {
        AssignText(out, Printf("%" PRIu64, magnitude));
        QnApplyNumberPicture(out, spec, locale);
        // The sign comes after the picture, so that it stands before the padding zeros: -5 with
        // "000d" gives "-005".
        if (negative) QnPrefixMinus(out);
        return QN_OK;
    }
    // Only the empty spec pads to 16 digits: 255 gives "0x00000000000000FF", but "0xff" with 'x'.
    if (s.empty()) text = Printf("0x%16.16" PRIX64, bits);
    else if (last == 'x') text = Printf("0x%" PRIx64, bits);
    else if (last == 'X') text = Printf("0X%" PRIX64, bits);
    AssignText(out, text);
    return QN_OK;
}

}  // namespace qnobject_detail

// ---- formatting interface ----

CQnString IQnFormatable::Format(const CQnStringBase& spec, const std::int16_t* width,
                                const CQnInternationalInfo* locale) const {
    // The caller gets the string only; call FormatTo directly when its result code matters.
    CQnString result;
    FormatTo(result, spec, width, locale);
    return result;
}

TQuarnResult CQnVersion::Dump(CQnStringBase& out) const { return DumpCompact(out); }

TQuarnResult CQnVersion::DumpCompact(CQnStringBase& out) const {
    // At least two digits: 5 gives "05" and 100 stays "100".
    qnobject_detail::AppendFormatted(out, "%2.2d", value_);
    return QN_OK;
}

// ---- boxed values ----

template <class T, class Self>
TQuarnResult CQnBoxedValue<T, Self>::Dump(CQnStringBase& out) const {
    // The label comes from the concrete class, so a CQnUInt8 of 5 dumps as "CQnUInt8:0x05".
    out += DumpLabel();
    return DumpCompact(out);
}

// The body of Dump is in this source file, not in the header, so these lines generate it for users
// elsewhere. A new boxed type needs its own line.
template class CQnBoxedValue<std::uint8_t, CQnBool>;
template class CQnBoxedValue<std::uint8_t, CQnUInt8>;
template class CQnBoxedValue<std::uint16_t, CQnUInt16>;
template class CQnBoxedValue<std::uint32_t, CQnUInt32>;
template class CQnBoxedValue<std::int32_t, CQnInt32>;
template class CQnBoxedValue<std::uint64_t, CQnUInt64>;
template class CQnBoxedValue<std::int64_t, CQnInt64>;

TQuarnResult CQnBool::DumpCompact(CQnStringBase& out) const {
    out += value_ == 1 ? "QUARN_TRUE" : "QUARN_FALSE";
    return QN_OK;
}

TQuarnResult CQnBool::FormatTo(CQnStringBase& out, const CQnStringBase& spec, const std::int16_t* width,
                               const CQnInternationalInfo* locale) const {
    // The whole spec is compared, not just its last letter: "0d" gives "true" or "false". The
    // chosen word then goes through the string's own formatting, which also receives the width
    // that the numeric types ignore.
    const std::string s = qnobject_detail::SpecText(spec);
    const char* text;
    if (s == "d" || s == "x") text = value_ != 0 ? "1" : "0";
    else text = value_ != 0 ? "true" : "false";
    return CQnString(text).FormatTo(out, spec, width, locale);
}

TQuarnResult CQnUInt8::DumpCompact(CQnStringBase& out) const {
    qnobject_detail::AppendFormatted(out, "0x%2.2x", value_);
    return QN_OK;
}

TQuarnResult CQnUInt8::FormatTo(CQnStringBase& out, const CQnStringBase& spec, const std::int16_t*,
                                const CQnInternationalInfo* locale) const {
    return qnobject_detail::FormatUnsigned(out, value_, 2, spec, locale);
}

TQuarnResult CQnUInt16::DumpCompact(CQnStringBase& out) const {
    qnobject_detail::AppendFormatted(out, "0x%4.4x", value_);
    return QN_OK;
}

TQuarnResult CQnUInt16::FormatTo(CQnStringBase& out, const CQnStringBase& spec, const std::int16_t*,
                                 const CQnInternationalInfo* locale) const {
    return qnobject_detail::FormatUnsigned(out, value_, 4, spec, locale);
}

TQuarnResult CQnUInt32::DumpCompact(CQnStringBase& out) const {
    qnobject_detail::AppendFormatted(out, "0x%8.8x", value_);
    return QN_OK;
}

TQuarnResult CQnUInt32::FormatTo(CQnStringBase& out, const CQnStringBase& spec, const std::int16_t*,
                                 const CQnInternationalInfo* locale) const {
    return qnobject_detail::FormatUnsigned(out, value_, 8, spec, locale);
}

TQuarnResult CQnInt32::DumpCompact(CQnStringBase& out) const {
    // Ten digits plus a place for the sign keep the width constant: 5 gives " 0000000005" and -5
    // gives "-0000000005".
    qnobject_detail::AppendFormatted(out, "%11.10d", value_);
    return QN_OK;
}

TQuarnResult CQnInt32::FormatTo(CQnStringBase& out, const CQnStringBase& spec, const std::int16_t*,
                                const CQnInternationalInfo* locale) const {
    // The magnitude as unsigned, so that the most negative value keeps all its digits.
    const auto bits = static_cast<std::uint32_t>(value_);
    const bool negative = value_ < 0;
    // Unsigned subtraction is defined where negating the signed value would overflow: -2147483648
    // has the bits 0x80000000, and 0 minus that is 2147483648.
    const std::uint32_t magnitude = negative ? 0u - bits : bits;
    const std::string s = qnobject_detail::SpecText(spec);
    if (qnobject_detail::LastOf(s) == 'd') {
        out = qnobject_detail::Printf("%u", magnitude).c_str();
        QnApplyNumberPicture(out, spec, locale);
        if (negative) QnPrefixMinus(out);
        return QN_OK;
    }
    // Hex forms show the two's complement pattern: -1 with "x" gives "0xffffffff".
    return qnobject_detail::FormatUnsigned(out, bits, 8, spec, locale);
}

TQuarnResult CQnUInt64::DumpCompact(CQnStringBase& out) const {
    qnobject_detail::AppendFormatted(out, "0x%16.16" PRIx64, value_);
    return QN_OK;
}

TQuarnResult CQnUInt64::FormatTo(CQnStringBase& out, const CQnStringBase& spec, const std::int16_t*,
                                 const CQnInternationalInfo* locale) const {
    return qnobject_detail::Format64(out, value_, false, value_, spec, locale);
}

TQuarnResult CQnInt64::DumpCompact(CQnStringBase& out) const {
    // Twenty digits plus a sign place, so the result is 21 characters for any value.
    qnobject_detail::AppendFormatted(out, "%21.20" PRId64, value_);
    return QN_OK;
}

TQuarnResult CQnInt64::FormatTo(CQnStringBase& out, const CQnStringBase& spec, const std::int16_t*,
                                const CQnInternationalInfo* locale) const {
    const auto bits = static_cast<std::uint64_t>(value_);
    const bool negative = value_ < 0;
    // For -1 the bits are all ones and the magnitude is 1.
    return qnobject_detail::Format64(out, bits, negative, negative ? 0u - bits : bits, spec, locale);
}

// ---- character and security context ----

TQuarnResult CQnChar::Dump(CQnStringBase& out) const {
    out += ",Value=";
    return DumpCompact(out);
}

TQuarnResult CQnChar::DumpCompact(CQnStringBase& out) const {
    out += *this;
    return QN_OK;
}

TQuarnResult CQnSecCon::Dump(CQnStringBase& out) const {
    out += ",CQnSecCon:";
    return DumpCompact(out);
}

TQuarnResult CQnSecCon::DumpCompact(CQnStringBase& out) const {
    out += "CQnSecCon::DumpCompact not implemented yet";
    return QN_OK;
}

// ---- exceptions ----

TQuarnResult CQnSourcePos::DumpCompact(CQnStringBase& out) const {
    out += ",CQnSourcePos:FileId:";
    CQnUInt32(fileId_).DumpCompact(out);
    out += ",LineNo:";
    return CQnUInt16(lineNo_).DumpCompact(out);
}

TQuarnResult CQnException::DumpCompact(CQnStringBase& out) const {
    out += ",CQnException:";
    return pos_.DumpCompact(out);
}

TQuarnResult CQnKelException::Dump(CQnStringBase& out) const {
    out += ",CQnKelException:";
    return DumpCompact(out);
}

TQuarnResult CQnKelException::DumpCompact(CQnStringBase& out) const {
    out += ",CQnKelException:error ";
    CQnString code;
    // FormatTo replaces its target, so the code is formatted into a string of its own and then
    // appended.
    CQnUInt16(kelCode_).FormatTo(code, CQnString(), nullptr, nullptr);
    out += code;
    return QN_OK;
}

// ---- number pictures ----

TQuarnResult QnApplyNumberPicture(CQnStringBase& number, const CQnStringBase& spec,
                                  const CQnInternationalInfo* locale) {
    const std::string s = qnobject_detail::SpecText(spec);
    const char last = qnobject_detail::LastOf(s);
    // Hex specs leave here with the number untouched, which FormatUnsigned relies on.
    if (last != 'd' && last != 'f') return QN_ERR_FAILED;
    const std::string picture = s.substr(0, s.size() - 1);
    // A bare "d" or "f" has no picture, so the number stays as it is.
    if (picture.empty()) return QN_OK;
    std::string pictureInt, pictureFrac, numberInt, numberFrac;
    qnobject_detail::SplitAtDot(picture, pictureInt, pictureFrac);
    // The number must come without a sign, since IntegerPicture would take "-" for a digit: "-5"
    // under "000" would become "0-5". Callers add the minus afterwards.
    qnobject_detail::SplitAtDot(number.GetText(), numberInt, numberFrac);
    std::string result = qnobject_detail::IntegerPicture(pictureInt, numberInt);
    const std::string fraction = qnobject_detail::FractionPicture(pictureFrac, numberFrac);
    // The separator appears only with a fraction: 5 gives "5" under "#.##", but "5,00" under
    // "0.00" with the default locale.
    if (!fraction.empty()) {
        // The dot in a picture only marks the place; the character written comes from the locale,
        // or from a default record when locale is null.
        CQnChar separator;
        if (locale != nullptr) locale->GetSepDecimal(separator);
        else CQnInternationalInfo().GetSepDecimal(separator);
        char bytes[8];
        separator.ToUtf8(bytes);
        result += bytes;
        result += fraction;
    }
    number = result.c_str();
    return QN_OK;
}

TQuarnResult QnPrefixMinus(CQnStringBase& number) {
    // The joined text is complete in a temporary before number, itself an operand, is overwritten.
    number = CQnString(CQnString("-") + number);
    return QN_OK;
}
