// The data check before encoding: the characters and lengths each linear
// encoder takes, walked the way the encoder walks its data, so that a caller
// learns which character or which length is at fault before anything is
// drawn. The encoders keep their own checks; this one only says where.
#include <cstring>

#include "kel/code/code.h"
#include "kel/code/code128_sets.h"
#include "kel/code/code_databar.h"
#include "kel/code/code_tables.h"

namespace code_datacheck {

constexpr std::size_t kMaxBytes = 0xFFFF;  // codeStringSizeLinear is 16-bit

bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Only the pointer to need is kept, so the text must outlive fault; every text passed here is a
// literal.
KelErr Character(TYcodeDataFault* fault, std::size_t position, const char* need) {
    fault->position = static_cast<std::int64_t>(position);
    fault->need = need;
    return CODE_DAT_E;
}

// Position -1 tells the caller that the length, or the data as a whole, is at fault and no single
// character is.
KelErr Length(TYcodeDataFault* fault, const char* need) {
    fault->position = -1;
    fault->need = need;
    return CODE_DAT_SIZE_E;
}

// Digits only, except the check place when the check digit is written.
KelErr Digits(const std::uint8_t* d, std::size_t n, std::size_t skip, TYcodeDataFault* fault) {
    // A skip equal to n exempts nothing, since i stays below n.
    for (std::size_t i = 0; i < n; ++i) {
        if (i != skip && !IsDigit(d[i])) return Character(fault, i, "digits 0-9 only");
    }
    return 0;
}

// Characters are checked before the length, so a letter in a 12-character EAN-13 is reported by
// its position and not as a wrong count. The last place is exempt only when CODE_CHKDIGIT is set
// and the length is right; with need 13 that is index 12.
KelErr Ean(const std::uint8_t* d, std::size_t n, std::uint32_t flags, std::size_t need, const char* needText,
           TYcodeDataFault* fault) {
    const std::size_t skip = (flags & CODE_CHKDIGIT) != 0 && n == need ? need - 1 : n;
    if (const KelErr e = Digits(d, n, skip, fault)) return e;
    if (n != need) return Length(fault, needText);
    return 0;
}

bool Code39Char(std::uint8_t c) {
    if (c == '*') return false;  // start and stop only
    for (const kelcode::Code39Char& e : kelcode::kCode39Chars) {
        if (e.ascii == c) return true;
    }
    return false;
}

KelErr Code39(const std::uint8_t* d, std::size_t n, TYcodeDataFault* fault) {
    if (n == 0) return Length(fault, "at least 1 character");
    for (std::size_t i = 0; i < n; ++i) {
        if (!Code39Char(d[i])) return Character(fault, i, "0-9, A-Z, space and - . $ / + % only");
    }
    return 0;
}

KelErr Interleaved(const std::uint8_t* d, std::size_t n, TYcodeDataFault* fault) {
    if (const KelErr e = Digits(d, n, n, fault)) return e;
    if (n == 0 || n % 2 != 0) return Length(fault, "an even number of digits");
    return 0;
}

KelErr Itf(const std::uint8_t* d, std::size_t n, TYcodeDataFault* fault) {
    static const std::size_t kLengths[] = {5, 6, 13, 14, 15, 16, 17, 18};
    bool ok = false;
    for (std::size_t l : kLengths) ok = ok || l == n;
    // The length is settled first, since the number of digits to look at depends on it. ((n + 1) &
    // ~1) - 1 is 13 for both 13 and 14 characters: with 14 the last one is not looked at.
    if (!ok) return Length(fault, "5, 6 or 13 to 18 digits");
    // The digits the symbol carries: an odd count takes its own check digit.
    return Digits(d, ((n + 1) & ~std::size_t{1}) - 1, n, fault);
}

// Code 128 and GS1-128 from the layout encoder: bytes up to FNC4, no NUL first.
KelErr Code128Plain(const std::uint8_t* d, std::size_t n, bool gs1, TYcodeDataFault* fault) {
    if (n == 0) return Length(fault, "at least 1 character");
    if (d[0] == 0) return Character(fault, 0, "ASCII characters, not NUL first");
    for (std::size_t i = 0; i < n; ++i) {
        if (d[i] > CODE_FNC4) return Character(fault, i, "ASCII characters only");
    }
    if (n > 127) return Length(fault, "at most 127 characters");
    if (gs1) {
        // FNC1 separators do not count here: 48 characters and three FNC1 pass, 49 characters
        // without FNC1 do not.
        std::size_t plain = 0;
        for (std::size_t i = 0; i < n; ++i) plain += d[i] != CODE_FNC1 ? 1 : 0;
        if (plain > 48) return Length(fault, "at most 48 characters besides FNC1");
    }
    return 0;
}

// Automatic code sets of the UPOS encoder: ASCII, FNC1 and FNC2.
KelErr Code128Auto(const std::uint8_t* d, std::size_t n, bool gs1, TYcodeDataFault* fault) {
    if (n == 0) return Length(fault, "at least 1 character");
    for (std::size_t i = 0; i < n; ++i) {
        if (d[i] > CODE_FNC2) return Character(fault, i, "ASCII characters only");
    }
    // Here FNC1 counts towards the 48, unlike in Code128Plain.
    if (n > (gs1 ? 48u : 127u)) return Length(fault, gs1 ? "at most 48 characters" : "at most 127 characters");
    return 0;
}

// Explicit code sets of the UPOS escapes ("{A", "{B", "{C", "{1".."{4",
// "{S", "{{"): the walk of the encoder over the unescaped data, each
// unescaped character remembering where it stood in the data.
KelErr Code128Escaped(const std::uint8_t* d, std::size_t n, TYcodeDataFault* fault) {
    // conv holds the unescaped data and at, index for index, the offset where each character
    // began. "{AAB" becomes the code set A character, 'A' and 'B' with at = 0, 2, 3, so a fault
    // points into the data as given.
    constexpr std::size_t kMaxData = 127;
    std::uint8_t conv[kMaxData];
    std::size_t at[kMaxData];
    std::size_t len = 0;
    for (std::size_t i = 0; i < n;) {
        std::uint8_t c = 0;
        const std::size_t start = i;
        i += static_cast<std::size_t>(Code128UposEscape(d, n, i, &c));
        // Checked before the store, so the 128th character is refused and conv and at are not
        // overrun.
        if (len == kMaxData) return Length(fault, "at most 127 characters after its escapes");
        conv[len] = c;
        at[len++] = start;
    }
    if (len < 2) return Length(fault, "a code set escape and at least 1 character");
    int set = 0;
    switch (conv[0]) {
        case CODE_CODE_A: set = 0; break;
        case CODE_CODE_B: set = 1; break;
        case CODE_CODE_C: set = 2; break;
        default: return Character(fault, at[0], "{A, {B or {C first");
    }
    std::size_t i = 1;
    while (i < len) {
        const std::uint8_t c = conv[i];
        if (set == 2) {
            if (IsDigit(c)) {
                std::size_t run = 0;
                while (i + run < len && IsDigit(conv[i + run])) ++run;
                // Digits in code set C go in pairs: 1234 passes, 123 and 12345 are refused at the
                // first digit of the run, and so is a run of only two. The run is measured over
                // conv, so an FNC1 between digits splits it.
                if (run < 4 || run % 2 != 0) return Character(fault, at[i], "digit runs of an even count, 4 or more, in code set C");
                i += run;
                continue;
            }
            if (c == CODE_CODE_A) set = 0;
            else if (c == CODE_CODE_B) set = 1;
            else if (c != CODE_FNC1) return Character(fault, at[i], "digits, {1, {A and {B in code set C");
            ++i;
            continue;
        }
        int useSet = set;
        // The shift lends the other set to one character only: useSet changes, set does not. i
        // moves on to the shifted character, so a fault in it is reported there.
        if (c == CODE_SHIFT) {
            if (i + 1 >= len) return Character(fault, at[i], "a character after {S");
            useSet = set == 0 ? 1 : 0;
            ++i;
        }
        const std::uint8_t x = conv[i];
        bool ok = false;
        switch (x) {
            case CODE_FNC1:
            case CODE_FNC2:
            case CODE_FNC3:
            case CODE_FNC4: ok = true; break;
            // A code set change must name another set than the current one and may not follow a
            // shift, where useSet and set differ. The new set holds from the next character.
            case CODE_CODE_A: ok = useSet == 1 && useSet == set; if (ok) set = 0; break;
            case CODE_CODE_B: ok = useSet == 0 && useSet == set; if (ok) set = 1; break;
            case CODE_CODE_C: ok = useSet == set; if (ok) set = 2; break;
            default:
                ok = (useSet == 0 && x < 96) || (useSet == 1 && x >= 32 && x < 128);
                break;
        }
        if (!ok) {
            return Character(fault, at[i], useSet == 0 ? "ASCII 0-95 in code set A" : "ASCII 32-127 in code set B");
        }
        ++i;
    }
    return 0;
}

// Linkage outranks both UPOS flags, and the escapes outrank the automatic sets, so with several
// flags set the first test that matches picks the check.
KelErr Code128(const std::uint8_t* d, std::size_t n, bool gs1, std::uint32_t flags, TYcodeDataFault* fault) {
    if ((flags & CODE_LINKAGE) != 0) return Code128Plain(d, n, gs1, fault);
    if ((flags & CODE_UPOSESC) != 0) return Code128Escaped(d, n, fault);
    if ((flags & CODE_UPOSAUTO) != 0) return Code128Auto(d, n, gs1, fault);
    return Code128Plain(d, n, gs1, fault);
}

// GS1 DataBar: 13 digits (14 with a check digit, or "01" and 14).
KelErr DataBar(const std::uint8_t* d, std::size_t n, TYcodeDataFault* fault) {
    const char* need = "13 or 14 digits, or 01 and 13 or 14 digits";
    if (n < 13 || n > 16) {
        if (const KelErr e = Digits(d, n, n, fault)) return e;
        return Length(fault, need);
    }
    const std::size_t start = n >= 15 ? 2 : 0;
    if (const KelErr e = Digits(d, n, n, fault)) return e;
    // A wrong prefix is reported as a length fault: 15 and 16 characters are only taken as 01
    // before 13 or 14 digits.
    if (start == 2 && (d[0] != '0' || d[1] != '1')) return Length(fault, need);
    return 0;
}

KelErr DataBarExpanded(const std::uint8_t* d, std::size_t n, TYcodeDataFault* fault) {
    if (n == 0) return Length(fault, "at least 1 character");
    for (std::size_t i = 0; i < n; ++i) {
        // CodeRssXCharOk is built on the predicate that CodeGpEncode tests in its alphanumeric and
        // ISO modes, so a change to that set reaches the check and the encoder together.
        if (!CodeRssXCharOk(d[i])) return Character(fault, i, "the GS1 character set and {1 only");
    }
    return 0;
}

}  // namespace code_datacheck

KelErr CodeDataCheck(TYcodeType type, std::uint32_t flags, const std::uint8_t* data, std::size_t size,
                     TYcodeDataFault* fault) {
    namespace cdc = code_datacheck;
    TYcodeDataFault ignored;
    // The checks write through fault without testing it, so a null one is pointed at a local.
    if (fault == nullptr) fault = &ignored;
    *fault = TYcodeDataFault{};
    fault->length = static_cast<std::int64_t>(size);
    // Null data of size zero goes on: each check looks at the count before it reads a byte.
    if (data == nullptr && size != 0) return cdc::Length(fault, "data");
    KelErr err = 0;
    switch (type) {
        case CODE_TYPE_EAN13: err = cdc::Ean(data, size, flags, 13, "13 digits", fault); break;
        case CODE_TYPE_EAN8: err = cdc::Ean(data, size, flags, 8, "8 digits", fault); break;
        // Zero flags: for this type and the two add-ons the last place must be a digit even with
        // CODE_CHKDIGIT set.
        case CODE_TYPE_EAND3: err = cdc::Ean(data, size, 0, 24, "24 digits", fault); break;
        case CODE_TYPE_UPCADDON2: err = cdc::Ean(data, size, 0, 2, "2 digits", fault); break;
        case CODE_TYPE_UPCADDON5: err = cdc::Ean(data, size, 0, 5, "5 digits", fault); break;
        case CODE_TYPE_25INT: err = cdc::Interleaved(data, size, fault); break;
        case CODE_TYPE_ITF: err = cdc::Itf(data, size, fault); break;
        case CODE_TYPE_CODE39: err = cdc::Code39(data, size, fault); break;
        case CODE_TYPE_CODE128: err = cdc::Code128(data, size, false, flags, fault); break;
        case CODE_TYPE_EAN128: err = cdc::Code128(data, size, true, flags, fault); break;
        case CODE_TYPE_RSS14: err = cdc::DataBar(data, size, fault); break;
        case CODE_TYPE_RSSX: err = cdc::DataBarExpanded(data, size, fault); break;
        default:
            if (size == 0) err = cdc::Length(fault, "at least 1 character");
            break;
    }
    if (err != 0) return err;
    // Tested last, so that a bad character or a type's own length rule is reported in preference
    // to the general limit.
    if (size > cdc::kMaxBytes) return cdc::Length(fault, "at most 65535 bytes");
    return 0;
}
