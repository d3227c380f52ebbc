// STR: the Kel formatter StrPrintfN with its date, time, weight and
// fixed-point conversions. Output is bounded: it is cut at a whole character
// and always terminated.
#include <cstring>
#include <string>

#include "kel/intl/intl.h"
#include "kel/str/str.h"
#include "kel/uhr/uhr.h"

namespace str_fmt {

// ReadNumber keeps only this many digits, so its result stays at or below 9999999 and cannot
// overflow an int.
constexpr int kMaxDigits = 7;      // width and precision fields
constexpr int kMaxWidth = 4096;    // widths from arguments are bounded by this

// Format fills a fresh Spec for each conversion, and Conversion works on its own copy.
struct Spec {
    bool alt = false;
    char flag = 0;          // ' ', '#', '$', '+', '-' or 0
    char pad = ' ';
    bool padGiven = false;  // "0" or "_" written before the width
    int width = 0;
    char sep = 0;           // precision separator or 0
    // -1 means no precision was written: %x then shows up to 8 digits, %s the whole text, and %f
    // no decimals.
    int prec = -1;
};

// Bounded writer over a caller-owned buffer. While size_ is above 0, pos_ stays below it, so there
// is room for the terminator that Finish writes.
class Out {
public:
    Out(char* dst, std::size_t size) : dst_(dst), size_(size) {}
    void Bytes(const char* p, std::size_t n) {
        // Once a piece was refused, later ones are dropped too; otherwise a shorter piece could
        // still fit and leave a gap in the text.
        if (cut_) return;
        // All or nothing, with one byte kept for the terminator: with size 4 and pos_ 2, two bytes
        // need 5 and are refused.
        if (pos_ + n + 1 > size_) {
            cut_ = true;
            return;
        }
        std::memcpy(dst_ + pos_, p, n);
        pos_ += n;
    }
    // Whole characters while they fit.
    void Text(const std::string& s) {
        for (const char* c = s.c_str(); *c != '\0' && !cut_;) {
            const char* n = StrChrNextUtf8(c);
            Bytes(c, static_cast<std::size_t>(n - c));
            c = n;
        }
    }
    void Finish() {
        if (size_ > 0) dst_[pos_ < size_ ? pos_ : size_ - 1] = '\0';
    }
    bool Cut() const { return cut_; }

private:
    char* dst_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool cut_ = false;
};

// Widths and precisions count characters, not bytes, so padding uses this instead of s.size().
std::size_t Chars(const std::string& s) {
    std::size_t n = 0;
    for (const char* p = s.c_str(); *p != '\0'; p = StrChrNextUtf8(p)) ++n;
    return n;
}

// The first n characters of s.
std::string CutChars(const std::string& s, int n) {
    if (n < 0) return s;
    const char* p = s.c_str();
    // A count beyond the end stops at the terminator and gives the whole text.
    for (int i = 0; i < n && *p != '\0'; ++i) p = StrChrNextUtf8(p);
    return std::string(s.c_str(), static_cast<std::size_t>(p - s.c_str()));
}

void PadTo(std::string& s, const Spec& sp) {
    const std::size_t have = Chars(s);
    // A text at or over the width is left whole. This return also keeps the subtraction below from
    // wrapping.
    if (sp.width <= 0 || have >= static_cast<std::size_t>(sp.width)) return;
    const std::string fill(static_cast<std::size_t>(sp.width) - have, sp.pad);
    if (sp.flag == '-') s += fill;
    else s = fill + s;
}

std::string Utf8(std::uint32_t cp) {
    char b[8];
    // StrChrPutUtf8 does not terminate, so the string is built from the returned count.
    const int n = StrChrPutUtf8(b, cp);
    return std::string(b, static_cast<std::size_t>(n));
}

const char* Name(int entry) { return IntlNamesGet()->names[entry]; }

std::string Decimal(std::uint64_t v) { return std::to_string(v); }

// Fixed point: digits with the last prec behind the separator, optional grouping.
std::string Fixed(bool negative, std::uint64_t magnitude, int prec, char decimalSep, char groupSep, char sign) {
    std::string digits = Decimal(magnitude);
    if (prec < 0) prec = 0;
    // Zeros are added until one digit is left before the separator: magnitude 5 with prec 2
    // becomes "005", giving "0" and "05".
    if (static_cast<int>(digits.size()) <= prec) digits = std::string(static_cast<std::size_t>(prec) + 1 - digits.size(), '0') + digits;
    std::string ip = digits.substr(0, digits.size() - static_cast<std::size_t>(prec));
    const std::string fp = digits.substr(digits.size() - static_cast<std::size_t>(prec));
    if (groupSep != 0) {
        std::string grouped;
        const int n = static_cast<int>(ip.size());
        for (int i = 0; i < n; ++i) {
            // A separator goes in where the number of digits left is a multiple of three: 1234567
            // gets one before i = 1 and i = 4, giving 1.234.567 with '.'.
            if (i > 0 && (n - i) % 3 == 0) grouped += groupSep;
            grouped += ip[static_cast<std::size_t>(i)];
        }
        ip = grouped;
    }
    std::string s;
    if (negative) s += '-';
    else if (sign != 0) s += sign;
    s += ip;
    if (prec > 0) {
        s += decimalSep;
        s += fp;
    }
    return s;
}

char IntlChar(int entry, char fallback) {
    const char* n = Name(entry);
    return n[0] != '\0' ? n[0] : fallback;
}

// Eighths in the maker's code page 0 as a character.
std::string Glyph(std::uint8_t byte) {
    char16_t v = 0;
    // A byte without a character falls back to the code point of the same number, so some text
    // comes out in either case.
    if (StrChrKovToUni(&v, byte) != 0 || v == 0) return Utf8(byte);
    return Utf8(v);
}

enum class Eighths { Fraction, Digit, GlyphTable, GlyphOffset };

// Splits a count of eighths of an ounce, with 128 to the pound and 8 to the ounce. 1301 is 10
// pounds, 2 ounces and 5 eighths, so Digit gives "10 025" and Fraction "10 025/8".
std::string Weight(std::int64_t value, Eighths style, char positiveSign, int fillWidth, char fillChar) {
    const std::uint64_t v = static_cast<std::uint64_t>(value < 0 ? -value : value);
    const std::uint64_t pounds = v / 128;
    const unsigned ounces = static_cast<unsigned>((v / 8) % 16);
    const unsigned eighths = static_cast<unsigned>(v % 8);
    std::string text = Decimal(pounds) + " ";
    if (ounces >= 10) {
        text += '1';
        text += static_cast<char>('0' + ounces - 10);
    } else {
        text += '0';
        text += static_cast<char>('0' + ounces);
    }
    switch (style) {
        case Eighths::Fraction:
            // Zero needs its own branch because the halving loop below would never end on it. The
            // three characters take the same room as "5/8".
            if (eighths == 0) {
                text += " / ";
            } else {
                unsigned num = eighths;
                unsigned den = 8;
                // Reduces the fraction: 4/8 becomes 2/4, then 1/2. num is 1 to 7 here, so it
                // reaches an odd value before den falls below 2.
                while (num % 2 == 0) {
                    num /= 2;
                    den /= 2;
                }
                text += std::to_string(num) + "/" + std::to_string(den);
            }
            break;
        case Eighths::Digit:
            text += static_cast<char>('0' + eighths);
            break;
        case Eighths::GlyphTable: {
            static constexpr std::uint8_t kTable[8] = {0xB8, 0xB1, 0xB9, 0xB3, 0xBA, 0xB5, 0xBB, 0xB7};
            text += Glyph(kTable[eighths]);
            break;
        }
        case Eighths::GlyphOffset:
            text += eighths == 0 ? std::string(" ") : Glyph(static_cast<std::uint8_t>(0xB0 + eighths));
            break;
    }
    std::string sign;
    if (value < 0) sign = "-";
    else if (positiveSign != 0) sign = std::string(1, positiveSign);
    // Counted in characters, since a glyph may take several bytes in UTF-8.
    const std::size_t have = Chars(sign) + Chars(text);
    if (fillWidth > 0 && have < static_cast<std::size_t>(fillWidth)) {
        const std::string fill(static_cast<std::size_t>(fillWidth) - have, fillChar);
        // Zeros go between sign and number, other fill goes before the sign. With '0' and width 8,
        // a "-" and "0 01 " become "-000 01 ".
        return fillChar == '0' ? sign + fill + text : fill + sign + text;
    }
    return sign + text;
}

// The three numbers of a digit text: last digit eighths, two before ounces, up to four before pounds.
void DigitWeight(const char* text, int* pounds, int* ounces, int* eighths) {
    std::string d;
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p)
        if (*p >= '0' && *p <= '9') d += *p;
    *pounds = *ounces = *eighths = 0;
    const int n = static_cast<int>(d.size());
    if (n >= 1) *eighths = d[static_cast<std::size_t>(n - 1)] - '0';
    // With just two digits the ounces have one: "35" is 3 ounces and 5 eighths.
    if (n >= 2) *ounces = std::stoi(d.substr(static_cast<std::size_t>(n >= 3 ? n - 3 : 0), static_cast<std::size_t>(n >= 3 ? 2 : 1)));
    if (n >= 4) {
        // Digits before the last seven are ignored, so pounds stay at or below 9999: "123456789"
        // gives 3456 pounds, 78 ounces and 9 eighths.
        const int start = n - 3 - 4 < 0 ? 0 : n - 3 - 4;
        *pounds = std::stoi(d.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(n - 3 - start)));
    }
}

KelErr Format(Out& out, const char* format, va_list* args);

// Applies an international format (date or time) to one value.
KelErr SubFormat(std::string& s, const char* format, std::int32_t secs) {
    char buf[128];
    // Each conversion takes its own argument, so the same value is passed eight times. The format
    // may use at most eight arguments, all 32-bit integers; the ones left over are ignored.
    const KelErr e = StrPrintfN(buf, sizeof(buf), format, secs, secs, secs, secs, secs, secs, secs, secs);
    s = buf;
    return e;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int ReadNumber(const char** p) {
    int v = 0;
    int digits = 0;
    while (**p >= '0' && **p <= '9') {
        // Further digits are still stepped over, so the caller continues behind the whole number.
        // No digits at all gives 0.
        if (digits < kMaxDigits) v = v * 10 + (**p - '0');
        ++digits;
        ++*p;
    }
    return v;
}

int BoundWidth(int w) {
    if (w < 0) return 0;
    return w > kMaxWidth ? kMaxWidth : w;
}

// Builds the text of one conversion in s, then pads and writes it in one place at the end. args is
// a pointer so that Format sees which arguments were taken. On an error nothing of this conversion
// is written.
KelErr Conversion(Out& out, const char** pp, const Spec& spIn, va_list* args) {
    Spec sp = spIn;
    const char* p = *pp;
    const char conv = *p++;
    std::string s;
    KelErr err = 0;
    const bool alt = sp.alt || sp.flag == '#';
    switch (conv) {
        case 'd': {
            const std::int32_t v = va_arg(*args, std::int32_t);
            const bool neg = v < 0;
            // Widened to 64 bits before the negation, because -2147483648 has no positive
            // counterpart in 32 bits.
            std::string digits = Decimal(static_cast<std::uint64_t>(neg ? -static_cast<std::int64_t>(v) : v));
            std::string sign = neg ? "-" : (sp.flag == '+' ? "+" : "");
            // Zeros belong behind the sign, which PadTo cannot do: -42 with width 6 becomes
            // "-00042".
            if (sp.pad == '0' && sp.flag != '-' && sp.width > 0 &&
                static_cast<int>(sign.size() + digits.size()) < sp.width)
                digits = std::string(static_cast<std::size_t>(sp.width) - sign.size() - digits.size(), '0') + digits;
            s = sign + digits;
            break;
        }
        case 'x':
        case 'X': {
            std::uint32_t v = va_arg(*args, std::uint32_t);
            const int prec = sp.prec < 0 ? 8 : sp.prec;
            // The precision keeps the low hex digits and adds no leading zeros: 0x1234 with
            // precision 2 gives "34". Precision 0 is handled apart because a shift by 32 is
            // undefined.
            if (prec < 8) v &= prec == 0 ? 0u : (0xFFFFFFFFu >> (32 - 4 * prec));
            static constexpr char kLower[] = "0123456789abcdef";
            static constexpr char kUpper[] = "0123456789ABCDEF";
            const char* dig = conv == 'x' ? kLower : kUpper;
            std::string h;
            // The body runs at least once, so a value of 0 gives "0" and not an empty text.
            do {
                h.insert(h.begin(), dig[v & 0xF]);
                v >>= 4;
            } while (v != 0);
            // '$' wins when both it and the alternate form were asked for.
            if (sp.flag == '$') s = "$" + h;
            else if (alt) s = (conv == 'x' ? "0x" : "0X") + h;
            else s = h;
            break;
        }
        case 's': {
            const char* t = va_arg(*args, const char*);
            s = CutChars(t != nullptr ? t : "(null)", sp.prec);
            break;
        }
        case 'c':
            s = Utf8(va_arg(*args, std::uint32_t));
            break;
        case 'f': {
            const std::int32_t v = va_arg(*args, std::int32_t);
            // '.' or no separator selects the international decimal separator; any other one is
            // used as written. With ',' as that entry, %.2f shows -1234 as "-12,34".
            const char dec = sp.sep == '.' || sp.sep == 0 ? IntlChar(INTL_DECIMAL_SEP, ',') : sp.sep;
            const char group = alt ? IntlChar(INTL_THOUSANDS_SEP, '.') : 0;
            s = Fixed(v < 0, static_cast<std::uint64_t>(v < 0 ? -static_cast<std::int64_t>(v) : v), sp.prec, dec, group,
                      sp.flag == '+' ? '+' : 0);
            break;
        }
        case 'F': {
            const auto* pv = va_arg(*args, const std::uint64_t*);
            const std::uint64_t v = pv != nullptr ? *pv : 0;
            char dec = sp.sep;
            char group = 0;
            if (sp.sep == '.' || sp.sep == 0) {
                dec = IntlChar(INTL_DECIMAL_SEP, ',');
                // Grouping follows the decimal separator: the international one here, a plain '.'
                // for a written ','. With '/', ':' or ';' the digits stay ungrouped.
                if (alt) group = IntlChar(INTL_THOUSANDS_SEP, '.');
            } else if (alt && sp.sep == ',') {
                group = '.';
            }
            s = Fixed(false, v, sp.prec, dec, group, sp.flag == '+' ? '+' : 0);
            break;
        }
        case 'q': {
            // %qS is the only conversion of two letters. The check comes before va_arg, so a wrong
            // second letter takes no argument.
            if (*p != 'S') return STR_ERR_CONV;
            ++p;
            const std::uint32_t v = va_arg(*args, std::uint32_t);
            // Takes the four bytes lowest first and skips zero bytes: 0x00434241 gives "ABC".
            for (int i = 0; i < 4; ++i) {
                const std::uint32_t b = (v >> (8 * i)) & 0xFF;
                if (b != 0) s += Utf8(b);
            }
            break;
        }
        case 't': case 'm': case 'Y': case 'y': case 'H': case 'M': case 'S': case 'w':
        case 'A': case 'B': case 'a': case 'b': case 'D': case 'T': {
            const std::int32_t secs = va_arg(*args, std::int32_t);
            UhrTime t{};
            err = UhrSecsToTime(secs, &t);
            // Leaves the outer switch; the error is returned below before anything is written.
            if (err != 0) break;
            switch (conv) {
                case 't': s = Decimal(static_cast<std::uint64_t>(t.day)); break;
                case 'm':
                    s = Decimal(static_cast<std::uint64_t>(t.month));
                    // The month has two digits even without a width. The other numbers need one,
                    // as in %02H, where PadTo adds the zero.
                    if (s.size() < 2) s = "0" + s;
                    break;
                case 'Y': s = Decimal(static_cast<std::uint64_t>(t.year)); break;
                case 'y': {
                    const std::string y = Decimal(static_cast<std::uint64_t>(t.year));
                    // 2024 gives "24"; a year that does not have four digits is shown whole.
                    s = y.size() == 4 ? y.substr(2) : y;
                    break;
                }
                case 'H': s = Decimal(static_cast<std::uint64_t>(t.hour)); break;
                case 'M': s = Decimal(static_cast<std::uint64_t>(t.min)); break;
                case 'S': s = Decimal(static_cast<std::uint64_t>(t.sec)); break;
                case 'w': s = Decimal(static_cast<std::uint64_t>(t.wday)); break;
                case 'A': s = CutChars(Name(INTL_WEEKDAY + t.wday), sp.prec); break;
                // The month counts from 1 but its names from entry 0, hence the - 1. Weekdays are
                // used as they are.
                case 'B': s = CutChars(Name(INTL_MONTH + t.month - 1), sp.prec); break;
                case 'a': s = CutChars(Name(INTL_WEEKDAY_ABBR + t.wday), sp.prec); break;
                case 'b': s = CutChars(Name(INTL_MONTH_ABBR + t.month - 1), sp.prec); break;
                case 'D': err = SubFormat(s, Name(INTL_DATE_FORMAT), secs); break;
                case 'T': err = SubFormat(s, Name(INTL_TIME_FORMAT), secs); break;
                default: break;
            }
            break;
        }
        case 'O':
            // Positive values get a space where the minus would stand, so both line up in nine
            // characters.
            s = Weight(va_arg(*args, std::int32_t), Eighths::Fraction, ' ', 9, ' ');
            break;
        case 'o':
            s = Weight(va_arg(*args, std::int32_t), Eighths::Digit, 0, 0, ' ');
            break;
        case 'Z': {
            const std::int32_t v = va_arg(*args, std::int32_t);
            // Zero fill is left to Weight, which puts it behind the sign; PadTo then finds the
            // width already reached. Other padding is done by PadTo alone.
            s = sp.pad == '0' ? Weight(v, Eighths::GlyphOffset, 0, sp.width, '0')
                              : Weight(v, Eighths::GlyphOffset, 0, 0, ' ');
            break;
        }
        case 'U': {
            int lb = 0, oz = 0, e8 = 0;
            DigitWeight(va_arg(*args, const char*), &lb, &oz, &e8);
            char buf[64];
            // Prints the three numbers as read, with no carry from ounces to pounds.
            StrPrintfN(buf, sizeof(buf), "%2d %02d%d", lb, oz, e8);
            s = buf;
            break;
        }
        case 'V': {
            int lb = 0, oz = 0, e8 = 0;
            DigitWeight(va_arg(*args, const char*), &lb, &oz, &e8);
            // Adding up to one count of eighths lets Weight carry: 0 pounds 16 ounces is 128 and
            // comes out as 1 pound 0 ounces.
            s = Weight(static_cast<std::int64_t>(lb) * 128 + oz * 8 + e8, Eighths::GlyphTable, 0, 0, ' ');
            break;
        }
        default:
            return STR_ERR_CONV;
    }
    *pp = p;
    if (err != 0) return err;
    if (conv != 'd' || sp.pad != '0') PadTo(s, sp);
    else if (sp.flag == '-') PadTo(s, Spec{false, '-', ' ', false, sp.width, 0, -1});
    out.Text(s);
    return 0;
}

// Reads each conversion as an optional '#', one flag, pad and width, separator and precision, then
// the letter. The first error ends the walk, but a full buffer does not, so an unknown conversion
// behind the cut is still reported.
KelErr Format(Out& out, const char* format, va_list* args) {
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            // Literal text goes out one character at a time, so a cut cannot split a character.
            const char* q = StrChrNextUtf8(p);
            out.Bytes(p, static_cast<std::size_t>(q - p));
            p = q;
            continue;
        }
        ++p;
        if (*p == '%') {
            out.Bytes("%", 1);
            ++p;
            continue;
        }
        Spec sp;
        if (*p == '#') {
            sp.alt = true;
            ++p;
        }
        if (*p == ' ' || *p == '#' || *p == '$' || *p == '+' || *p == '-') sp.flag = *p++;
        if (*p == '*') {
            // Only the low 16 bits count: -1 becomes 65535 and is then bounded to 4096, so a
            // negative width does not mean left alignment. Width and precision arguments come
            // before the value.
            sp.width = BoundWidth(va_arg(*args, int) & 0xFFFF);
            ++p;
        } else {
            if (*p == '0' || *p == '_') {
                sp.pad = *p == '_' ? ' ' : '0';
                if (*p == '_') sp.pad = '_';
                sp.padGiven = true;
                ++p;
            }
            const int w = ReadNumber(&p);
            // A written width of 65535 also means "take it from the arguments". Unlike '*', it can
            // follow a pad character, as in %065535d.
            sp.width = w == 65535 ? BoundWidth(va_arg(*args, int) & 0xFFFF) : BoundWidth(w);
        }
        if (*p == ',' || *p == '.' || *p == '/' || *p == ':' || *p == ';') {
            sp.sep = *p++;
            if (*p == '*') {
                sp.prec = BoundWidth(va_arg(*args, int) & 0xFFFF);
                ++p;
            } else {
                // A separator without digits gives precision 0, so %.s prints an empty text.
                sp.prec = ReadNumber(&p);
            }
        }
        // Also catches a format that ends inside a conversion, such as "%5", before Conversion
        // would step over the terminator.
        if (!IsLetter(*p)) return STR_ERR_CONV;
        const KelErr e = Conversion(out, &p, sp, args);
        if (e != 0) return e;
    }
    return 0;
}

}  // namespace str_fmt

KelErr StrVPrintfN(char* dst, std::size_t dstSize, const char* format, va_list args) {
    if (dst == nullptr || format == nullptr) return STR_ERR_NULL;
    if (dstSize == 0) return STR_ERR_SIZE;
    str_fmt::Out out(dst, dstSize);
    va_list copy;
    // Format needs a pointer to a va_list, and a parameter of that type may have decayed to a
    // pointer; the copy is a real object and must be ended with va_end.
    va_copy(copy, args);
    const KelErr e = str_fmt::Format(out, format, &copy);
    va_end(copy);
    // Runs before the error return too, so after a failed conversion dst holds the text made so
    // far, terminated. A conversion error takes precedence over 4901.
    out.Finish();
    if (e != 0) return e;
    return out.Cut() ? STR_ERR_NOFIT : 0;
}

KelErr StrPrintfN(char* dst, std::size_t dstSize, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const KelErr e = StrVPrintfN(dst, dstSize, format, args);
    va_end(args);
    return e;
}
