// PDF417 data codewords: the symbol length descriptor followed by text, byte
// and numeric compaction with their latches and shifts. The modes are chosen
// run by run: long digit runs numeric (when enabled), runs of five or more
// text characters text, everything else bytes.
#include <cstring>

#include "kel/code/code_pdf417.h"

namespace code_pdf_enc {

// Text classes of a byte (a bit set).
constexpr int kAlpha = 1;
// The classes are single bits because a character may belong to several submodes: a comma is
// kMixed | kPunct, a space is in all but Punctuation. A comparison with == therefore means "in
// this class alone", a test with & means "in this class too".
constexpr int kLower = 2;
constexpr int kMixed = 4;
constexpr int kPunct = 8;

// Values 0..24 of the Mixed submode and 0..28 of the Punctuation submode.
constexpr const char kMixedChars[] = "0123456789&\r\t,:#-.$/+%*=^";
// A character's position is its value, so the order must not change. Characters found in both
// strings, such as the comma at 13, stand at the same position in each.
constexpr const char kPunctChars[] = ";<>@[\\]_`~!\r\t,:\n-.$/\"|*()?{}'";

// The same number means different things in different submodes: 27 is a latch in Alpha and Mixed
// but a shift in Lower, and 29 is a shift except in Punctuation, where it latches to Alpha. A
// latch stays in force, a shift holds for one character.
constexpr int kLatchLower = 27;   // ll (Alpha, Mixed)
constexpr int kLatchMixed = 28;   // ml (Alpha, Lower)
constexpr int kLatchAlphaM = 28;  // al from Mixed
constexpr int kLatchPunct = 25;   // pl (Mixed)
constexpr int kShiftPunct = 29;   // ps
constexpr int kShiftAlpha = 27;   // as (Lower)
constexpr int kLatchAlphaP = 29;  // al from Punctuation

// Returns the bit set of submodes that can hold c, or 0 when only byte compaction can. Zero is
// excluded explicitly because strchr would find the terminator of the table and report a match.
int ClassOf(int c) {
    if (c >= 'A' && c <= 'Z') return kAlpha;
    if (c >= 'a' && c <= 'z') return kLower;
    if (c == ' ') return kAlpha | kLower | kMixed;
    int cls = 0;
    if (c != 0 && std::strchr(kMixedChars, c) != nullptr) cls |= kMixed;
    if (c != 0 && std::strchr(kPunctChars, c) != nullptr) cls |= kPunct;
    return cls;
}

// Class of the character at i, 0 when missing or not text.
int ClassAt(const std::uint8_t* data, int length, int i) { return i < length ? ClassOf(data[i]) : 0; }

// The caller must have checked with ClassOf that the submode holds c; otherwise strchr returns
// null and the subtraction has no meaning. Space is 26 in Alpha, Lower and Mixed, and does not
// exist in Punctuation.
int ValueIn(int c, int submode) {
    if (c == ' ') return 26;
    switch (submode) {
        case CODE_PDF_SUB_ALPHA: return c - 'A';
        case CODE_PDF_SUB_LOWER: return c - 'a';
        case CODE_PDF_SUB_MIXED: return static_cast<int>(std::strchr(kMixedChars, c) - kMixedChars);
        default: return static_cast<int>(std::strchr(kPunctChars, c) - kPunctChars);
    }
}

// Appends a whole codeword. list[1] is the index of the last codeword, and codewords start at
// list[2], so the list needs maximum + 1 elements. list[0] is 1 when the last codeword is complete
// and 0 when its low half is still free. Because this sets it to 1, a half-filled text codeword
// must be closed with TextClose first.
KelErr WordPut(std::uint16_t* list, int maximum, int value) {
    if (list[1] + 1 > maximum) return CODE_DAT_SIZE_E;
    list[++list[1]] = static_cast<std::uint16_t>(value);
    list[0] = 1;
    return 0;
}

// One text value: the high half of a new codeword or the low half of the last.
KelErr TextValuePut(std::uint16_t* list, int maximum, int value) {
    // Two values share a codeword as high * 30 + low: 7 and 27 give 237. Only the high half needs
    // room in the list, so a low half can always be added, even at the maximum.
    if (list[0] != 0) {
        if (list[1] + 1 > maximum) return CODE_DAT_SIZE_E;
        list[++list[1]] = static_cast<std::uint16_t>(value * 30);
        list[0] = 0;
    } else {
        list[list[1]] = static_cast<std::uint16_t>(list[list[1]] + value);
        list[0] = 1;
    }
    return 0;
}

// Completes a half-filled text codeword with ps.
void TextClose(std::uint16_t* list) {
    // Does nothing when the last codeword is complete, so it may be called at any time. The filler
    // has no character after it to act on, but in Punctuation its value 29 is a latch to Alpha.
    if (list[0] == 0) {
        list[list[1]] = static_cast<std::uint16_t>(list[list[1]] + kShiftPunct);
        list[0] = 1;
    }
}

bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

int DigitRun(const std::uint8_t* data, int length) {
    int n = 0;
    while (n < length && IsDigit(data[n])) ++n;
    return n;
}

}  // namespace code_pdf_enc

// The count starts at 1 because the length descriptor counts itself; after n further codewords
// list[1] is n + 1. list[0] = 1 makes the first text value open a new codeword.
void CodePdfListInit(std::uint16_t* list) {
    list[0] = 1;
    list[1] = 1;
}

// Counts the leading digits, but no more than the 44 that NumericRun takes in one group. A run of
// 50 is thus reported as 44, and the caller meets the other 6 in its next step.
KelErr CodeGetConsecutiveDigits(const std::uint8_t* data, int length, int* count) {
    const int n = code_pdf_enc::DigitRun(data, length);
    *count = n > 44 ? 44 : n;
    return 0;
}

// Counts the leading characters that text compaction can hold. Digits count as text while their
// run is shorter than 14; a longer run ends the count in front of its first digit, so that it can
// be treated separately.
KelErr CodeGetConsecutiveTextCharacters(const std::uint8_t* data, int length, int* count) {
    int i = 0;
    while (i < length) {
        const int digits = code_pdf_enc::DigitRun(data + i, length - i);
        if (digits >= 14) break;
        if (digits > 0) {
            i += digits;
            continue;
        }
        if (code_pdf_enc::ClassOf(data[i]) == 0) break;
        ++i;
    }
    *count = i;
    return 0;
}

// The first byte is counted untested, since the caller has already ruled out the other modes for
// it. That makes the result at least 1 for non-empty data, which keeps the caller's loop moving.
KelErr CodeGetConsecutiveBytes(const std::uint8_t* data, int length, int* count) {
    int i = 1;
    for (; i < length; ++i) {
        int text = 0;
        CodeGetConsecutiveTextCharacters(data + i, length - i, &text);
        if (text >= 5) break;
        // Needed beside the text test: a run of 14 or more digits yields a text count of 0 and
        // would otherwise be swallowed as bytes.
        if (code_pdf_enc::DigitRun(data + i, length - i) >= 13) break;
    }
    *count = length > 0 ? i : 0;
    return 0;
}

namespace code_pdf_enc {

// Writes count characters as text values, choosing latch or shift from the class of the current
// character and the next two. *mode and *submode carry the state from call to call. *submode is
// stored only on success; after an error the list may already hold part of the run.
KelErr TextRun(const std::uint8_t* data, int count, std::uint16_t* list, int* mode, int maximum, int* submode) {
    if (*submode < 0 || *submode > 3) return CODE_ERR;
    // The text latch always starts in Alpha, so whatever submode was in force before another mode
    // is dropped.
    if (*mode != CODE_PDF_MODE_TEXT) {
        if (const KelErr e = WordPut(list, maximum, CODE_PDF_CW_TEXT)) return e;
        *mode = CODE_PDF_MODE_TEXT;
        *submode = CODE_PDF_SUB_ALPHA;
    }
    int sub = *submode;
    int i = 0;
    // Up to five values of one step, written in order.
    int values[5];
    while (i < count) {
        const int c0 = data[i];
        const int k0 = ClassOf(c0);
        if (k0 == 0) return CODE_ERR;
        // Classes of the next two characters: seen only inside the data.
        const int k1 = ClassAt(data, count, i + 1);
        // Past the end of the run the class is 0, which fails every test below for a following
        // character. The characters c1 and c2 are used only where their class was found to be
        // non-zero.
        const int k2 = ClassAt(data, count, i + 2);
        const int c1 = i + 1 < count ? data[i + 1] : 0;
        const int c2 = i + 2 < count ? data[i + 2] : 0;
        int n = 0;
        int used = 1;
        int next = sub;
        switch (sub) {
            case CODE_PDF_SUB_ALPHA:
            case CODE_PDF_SUB_LOWER: {
                const bool lower = sub == CODE_PDF_SUB_LOWER;
                if (!lower && (k0 & kAlpha) != 0) {
                    values[n++] = ValueIn(c0, CODE_PDF_SUB_ALPHA);
                } else if (lower && (k0 & kLower) != 0) {
                    values[n++] = ValueIn(c0, CODE_PDF_SUB_LOWER);
                } else if (!lower && k0 == kLower) {
                    values[n++] = kLatchLower;
                    values[n++] = ValueIn(c0, CODE_PDF_SUB_LOWER);
                    next = CODE_PDF_SUB_LOWER;
                } else if (lower && k0 == kAlpha) {
                    // Three capitals in a row are worth leaving Lower: the way through Mixed costs
                    // two extra values, three shifts would cost three. "BCD" becomes 28, 28, 1, 2,
                    // 3. A space does not count as a capital here, because its class has other
                    // bits too.
                    if (k1 == kAlpha && k2 == kAlpha) {
                        values[n++] = kLatchMixed;
                        values[n++] = kLatchAlphaM;
                        values[n++] = ValueIn(c0, CODE_PDF_SUB_ALPHA);
                        values[n++] = ValueIn(c1, CODE_PDF_SUB_ALPHA);
                        values[n++] = ValueIn(c2, CODE_PDF_SUB_ALPHA);
                        used = 3;
                        next = CODE_PDF_SUB_ALPHA;
                    } else {
                        // The shift covers this one character, so next stays Lower.
                        values[n++] = kShiftAlpha;
                        values[n++] = ValueIn(c0, CODE_PDF_SUB_ALPHA);
                    }
                } else if (k0 == kMixed) {
                    values[n++] = kLatchMixed;
                    values[n++] = ValueIn(c0, CODE_PDF_SUB_MIXED);
                    next = CODE_PDF_SUB_MIXED;
                } else if (k0 == kPunct) {
                    const bool room = !lower || count - i >= 3;
                    // There is no direct latch from Alpha or Lower to Punctuation, so the way
                    // leads through Mixed. For three characters this takes 5 values, three shifts
                    // would take 6.
                    if (room && (k1 & kPunct) != 0 && (k2 & kPunct) != 0) {
                        values[n++] = kLatchMixed;
                        values[n++] = kLatchPunct;
                        values[n++] = ValueIn(c0, CODE_PDF_SUB_PUNCT);
                        values[n++] = ValueIn(c1, CODE_PDF_SUB_PUNCT);
                        values[n++] = ValueIn(c2, CODE_PDF_SUB_PUNCT);
                        used = 3;
                        next = CODE_PDF_SUB_PUNCT;
                    } else if (room && (k1 & kPunct) != 0 && k2 != 0) {
                        values[n++] = kShiftPunct;
                        values[n++] = ValueIn(c0, CODE_PDF_SUB_PUNCT);
                        values[n++] = kShiftPunct;
                        values[n++] = ValueIn(c1, CODE_PDF_SUB_PUNCT);
                        used = 2;
                    } else {
                        values[n++] = kShiftPunct;
                        values[n++] = ValueIn(c0, CODE_PDF_SUB_PUNCT);
                    }
                } else {  // Mixed and Punctuation
                    // A character of both classes latches to Mixed only if the next one can be
                    // written from there too. "A,1" gives 0, 28, 13, 1, while "A,B" gives 0, 29,
                    // 13, 1 and stays in Alpha.
                    if ((k1 & (kMixed | kPunct)) != 0) {
                        values[n++] = kLatchMixed;
                        values[n++] = ValueIn(c0, CODE_PDF_SUB_MIXED);
                        next = CODE_PDF_SUB_MIXED;
                    } else {
                        values[n++] = kShiftPunct;
                        values[n++] = ValueIn(c0, CODE_PDF_SUB_PUNCT);
                    }
                }
                break;
            }
            case CODE_PDF_SUB_MIXED:
                // The exact comparison keeps a space out of this branch: it has the Mixed bit and
                // is written as 26 without leaving Mixed.
                if (k0 == kAlpha) {
                    values[n++] = kLatchAlphaM;
                    values[n++] = ValueIn(c0, CODE_PDF_SUB_ALPHA);
                    next = CODE_PDF_SUB_ALPHA;
                } else if (k0 == kLower) {
                    values[n++] = kLatchLower;
                    values[n++] = ValueIn(c0, CODE_PDF_SUB_LOWER);
                    next = CODE_PDF_SUB_LOWER;
                } else if ((k0 & kMixed) != 0) {
                    values[n++] = ValueIn(c0, CODE_PDF_SUB_MIXED);
                } else if (k1 == kPunct && k2 != 0) {
                    values[n++] = kLatchPunct;
                    values[n++] = ValueIn(c0, CODE_PDF_SUB_PUNCT);
                    values[n++] = ValueIn(c1, CODE_PDF_SUB_PUNCT);
                    used = 2;
                    next = CODE_PDF_SUB_PUNCT;
                } else {
                    values[n++] = kShiftPunct;
                    values[n++] = ValueIn(c0, CODE_PDF_SUB_PUNCT);
                }
                break;
            default:  // Punctuation
                if ((k0 & kPunct) != 0) {
                    values[n++] = ValueIn(c0, CODE_PDF_SUB_PUNCT);
                } else {
                    // Punctuation can only be left to Alpha, and the other submodes are reached
                    // from there. A lower-case "a" therefore takes 29, 27, 0. A space has the
                    // Alpha bit and is written right after the first latch.
                    values[n++] = kLatchAlphaP;
                    if ((k0 & kAlpha) != 0) {
                        values[n++] = ValueIn(c0, CODE_PDF_SUB_ALPHA);
                        next = CODE_PDF_SUB_ALPHA;
                    } else if (k0 == kLower) {
                        values[n++] = kLatchLower;
                        values[n++] = ValueIn(c0, CODE_PDF_SUB_LOWER);
                        next = CODE_PDF_SUB_LOWER;
                    } else {
                        values[n++] = kLatchMixed;
                        values[n++] = ValueIn(c0, CODE_PDF_SUB_MIXED);
                        next = CODE_PDF_SUB_MIXED;
                    }
                }
                break;
        }
        // The values are paired across steps and runs: a step with an odd number of them leaves a
        // half codeword that the next one fills.
        for (int v = 0; v < n; ++v) {
            if (const KelErr e = TextValuePut(list, maximum, values[v])) return e;
        }
        sub = next;
        i += used;
    }
    *submode = sub;
    return 0;
}

// Writes the latch or shift if needed, then groups of six bytes as five codewords and the
// remaining bytes as one codeword each. Seven bytes after text thus take 1 + 5 + 1 codewords.
KelErr ByteRun(const std::uint8_t* data, int count, std::uint16_t* list, int* mode, int maximum) {
    if (count < 0) return CODE_ERR;
    if (*mode != CODE_PDF_MODE_BYTE) {
        // Must come before the mode codeword is written, or the free low half would stay 0, which
        // is a value of its own. Outside text mode the last codeword is already complete.
        if (*mode == CODE_PDF_MODE_TEXT) TextClose(list);
        KelErr e = 0;
        // The mode codeword depends on the whole count, so the run must be passed in one call. A
        // single byte after text is only shifted: *mode stays text, and the following text needs
        // no new latch.
        if (count % 6 == 0) {
            e = WordPut(list, maximum, CODE_PDF_CW_BYTE6);
            *mode = CODE_PDF_MODE_BYTE;
        } else if (count == 1 && *mode == CODE_PDF_MODE_TEXT) {
            e = WordPut(list, maximum, CODE_PDF_CW_BYTE_SHIFT);
        } else {
            e = WordPut(list, maximum, CODE_PDF_CW_BYTE);
            *mode = CODE_PDF_MODE_BYTE;
        }
        if (e != 0) return e;
    }
    int i = 0;
    // Six bytes are read as one number to base 256 and rewritten to base 900, filling words from
    // the lowest place. It fits because 256^6 is less than 900^5. The bytes 0, 0, 0, 0, 3, 132 are
    // the number 900 and give 0, 0, 0, 1, 0.
    for (; i + 6 <= count; i += 6) {
        std::uint64_t v = 0;
        for (int b = 0; b < 6; ++b) v = (v << 8) | data[i + b];
        std::uint16_t words[5];
        for (int w = 4; w >= 0; --w) {
            words[w] = static_cast<std::uint16_t>(v % 900);
            v /= 900;
        }
        for (std::uint16_t w : words) {
            if (const KelErr e = WordPut(list, maximum, w)) return e;
        }
    }
    for (; i < count; ++i) {
        if (const KelErr e = WordPut(list, maximum, data[i])) return e;
    }
    return 0;
}

// Writes one group of 1 to 44 digits. The 1 put in front keeps leading zeros: "0900" becomes 10900
// and gives the codewords 12 and 100. With 44 digits the result has 15 codewords, within the 16 of
// words.
KelErr NumericRun(const std::uint8_t* data, int count, std::uint16_t* list, int* mode, int maximum) {
    if (count < 1 || count > 44) return CODE_ERR;
    if (*mode != CODE_PDF_MODE_NUMERIC) {
        if (*mode == CODE_PDF_MODE_TEXT) TextClose(list);
        if (const KelErr e = WordPut(list, maximum, CODE_PDF_CW_NUMERIC)) return e;
        *mode = CODE_PDF_MODE_NUMERIC;
    }
    // The decimal number "1" + digits, divided by 900 until it is zero.
    int digits[45];
    int n = 0;
    digits[n++] = 1;
    for (int i = 0; i < count; ++i) {
        if (!IsDigit(data[i])) return CODE_ERR;
        digits[n++] = data[i] - '0';
    }
    std::uint16_t words[16];
    int w = 0;
    int start = 0;
    // Each pass is a long division of the digit array by 900 in place. rem is at most 899, so cur
    // is at most 8999 and the quotient stays a single digit. start skips the zeros at the front
    // and reaches n when the number is used up.
    while (start < n) {
        int rem = 0;
        for (int i = start; i < n; ++i) {
            const int cur = rem * 10 + digits[i];
            digits[i] = cur / 900;
            rem = cur % 900;
        }
        words[w++] = static_cast<std::uint16_t>(rem);
        while (start < n && digits[start] == 0) ++start;
    }
    // The remainders came lowest place first, so they are written backwards.
    while (w > 0) {
        if (const KelErr e = WordPut(list, maximum, words[--w])) return e;
    }
    return 0;
}

}  // namespace code_pdf_enc

KelErr CodeEncodeText(const std::uint8_t* data, int count, std::uint16_t* list, int* mode, int maximum, int* submode) {
    return code_pdf_enc::TextRun(data, count, list, mode, maximum, submode);
}

KelErr CodeEncodeBytes(const std::uint8_t* data, int count, std::uint16_t* list, int* mode, int maximum) {
    return code_pdf_enc::ByteRun(data, count, list, mode, maximum);
}

KelErr CodeEncodeNumeric(const std::uint8_t* data, int count, std::uint16_t* list, int* mode, int maximum) {
    return code_pdf_enc::NumericRun(data, count, list, mode, maximum);
}

// Appends data to a list that CodePdfListInit has prepared. The state starts as text in Alpha, so
// leading text needs no latch: "Hello" gives the values 7, 27, 4, 11, 11, 14 and the codewords
// 237, 131, 344. *length goes in as the number of bytes and comes back as the number encoded.
KelErr CodeStreamCodierenRest(const std::uint8_t* data, int* length, std::uint16_t* list, int maximum, int codeRatio) {
    int mode = CODE_PDF_MODE_TEXT;
    int submode = CODE_PDF_SUB_ALPHA;
    int pos = 0;
    const int total = *length;
    while (pos < total) {
        int d = 0;
        CodeGetConsecutiveDigits(data + pos, total - pos, &d);
        KelErr e = 0;
        int used = 0;
        int t = 0;
        // Without a numeric run the d digits count towards the text run, which is measured on from
        // behind them. Two digits and three letters therefore reach the minimum of five.
        if (d < 13 || codeRatio != 2) {
            CodeGetConsecutiveTextCharacters(data + pos + d, total - pos - d, &t);
            t += d;
        }
        if (d >= 13 && codeRatio == 2) {
            e = CodeEncodeNumeric(data + pos, d, list, &mode, maximum);
            submode = CODE_PDF_SUB_ALPHA;
            used = d;
        } else if (t >= 5) {
            e = CodeEncodeText(data + pos, t, list, &mode, maximum, &submode);
            used = t;
        } else {
            CodeGetConsecutiveBytes(data + pos, total - pos, &used);
            // The fill value 29 that closes a half codeword in front of a
            // byte shift is a latch to Alpha in the Punctuation submode.
            const bool fillLatches = list[0] == 0 && submode == CODE_PDF_SUB_PUNCT;
            // fillLatches has to be taken before this call, which closes the half codeword and
            // sets list[0] to 1.
            e = CodeEncodeBytes(data + pos, used, list, &mode, maximum);
            // After a single shifted byte the text goes on in its old submode, so submode is kept.
            // A longer run needs a text latch afterwards, and that starts in Alpha.
            if (used > 1 || fillLatches) submode = CODE_PDF_SUB_ALPHA;
        }
        // *length becomes the start of the run that failed. The list may already contain codewords
        // of that run, so the two do not match exactly after an error.
        if (e != 0) {
            *length = pos;
            return e;
        }
        pos += used;
    }
    code_pdf_enc::TextClose(list);
    *length = pos;
    return 0;
}

// Starts the list afresh, so earlier contents are lost. For CODE_TYPE_PDFCC the linkage codeword
// comes first and takes one place of maximum; if even that does not fit, *length is left as it was
// passed in.
KelErr CodePdfEncode(TYcodeType type, const std::uint8_t* data, int* length, std::uint16_t* list, int maximum,
                     int codeRatio) {
    CodePdfListInit(list);
    if (maximum > CODE_PDF_MAX_CODEWORDS) maximum = CODE_PDF_MAX_CODEWORDS;
    if (type == CODE_TYPE_PDFCC) {
        if (const KelErr e = code_pdf_enc::WordPut(list, maximum, CODE_PDF_CW_LINKED)) return e;
    }
    return CodeStreamCodierenRest(data, length, list, maximum, codeRatio);
}
