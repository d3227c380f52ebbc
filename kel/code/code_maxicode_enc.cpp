// MaxiCode encodation: mode selection, the structured carrier message of
// modes 2 and 3, the code sets of the secondary message, padding, mode 5 and
// the Reed-Solomon check codewords over GF(64).
#include <cstring>
#include <vector>

#include "kel/code/code_maxicode.h"
#include "kel/trace/trace.h"

namespace code_maxi_enc {

constexpr std::uint8_t kGs = 0x1D;
// "[)>" RS "01" GS: the structured carrier header.
constexpr std::uint8_t kCarrierHeader[7] = {0x5B, 0x29, 0x3E, 0x1E, 0x30, 0x31, 0x1D};
// The header in code set A with shifts to B for '[' and '>'.
constexpr std::uint8_t kHeaderCodewords[9] = {59, 42, 41, 59, 40, 30, 48, 49, 29};

// Byte -> value of each code set (first value wins), built once.
struct ValueTable {
    std::int8_t value[5][256];
    ValueTable() {
        std::memset(value, -1, sizeof value);
        for (int s = 0; s < 5; ++s) {
            for (int v = 63; v >= 0; --v) {
                const int b = kCodeMaxiSets[s][v];
                if (b >= 0) value[s][b] = static_cast<std::int8_t>(v);
            }
        }
    }
};
const ValueTable& ValueTableGet() {
    static const ValueTable table;
    return table;
}

// GF(64) with the field polynomial x^6 + x + 1, built once.
struct Field64 {
    std::int32_t power[63];
    std::int32_t log[64];
    Field64() { CodeErrCorInitLogTables(64, 67, power, log); }
};
const Field64& Field64Get() {
    static const Field64 field;
    return field;
}

bool IsDigit(int b) { return b >= '0' && b <= '9'; }

int DigitRun(const std::uint8_t* text, int length, int i) {
    int k = 0;
    while (i + k < length && IsDigit(text[i + k])) ++k;
    return k;
}

// Characters from position i that code set `set` takes, up to a run of nine
// digits (that goes into a numeric shift instead).
int SetRun(const std::uint8_t* text, int length, int i, int set) {
    int k = 0;
    while (i + k < length && DigitRun(text, length, i + k) < 9 && CodeMaxiValue(set, text[i + k]) >= 0) ++k;
    return k;
}

int FirstOfCde(int byte) {
    for (int s = CODE_MAXI_SET_C; s <= CODE_MAXI_SET_E; ++s) {
        if (CodeMaxiValue(s, byte) >= 0) return s;
    }
    return -1;
}

// The set to change to for text[i], which the current set cannot take.
int TargetSet(int set, const std::uint8_t* text, int length, int i) {
    const int b = text[i];
    if (set == CODE_MAXI_SET_A) return CodeMaxiValue(CODE_MAXI_SET_B, b) >= 0 ? CODE_MAXI_SET_B : FirstOfCde(b);
    if (set == CODE_MAXI_SET_B) return CodeMaxiValue(CODE_MAXI_SET_A, b) >= 0 ? CODE_MAXI_SET_A : FirstOfCde(b);
    const int runA = SetRun(text, length, i, CODE_MAXI_SET_A);
    const int runB = SetRun(text, length, i, CODE_MAXI_SET_B);
    if (runA == 0 && runB == 0) return FirstOfCde(b);
    return runB >= runA ? CODE_MAXI_SET_B : CODE_MAXI_SET_A;
}

// Bounded codeword output.
class Writer {
public:
    Writer(std::uint8_t* out, int capacity) : out_(out), capacity_(capacity) {}
    void Put(int value) {
        if (count_ >= capacity_) {
            overflow_ = true;
            return;
        }
        out_[count_++] = static_cast<std::uint8_t>(value & 63);
    }
    int Count() const { return count_; }
    bool Overflow() const { return overflow_; }

private:
    std::uint8_t* out_;
    int capacity_;
    int count_ = 0;
    bool overflow_ = false;
};

// A mode-3 postal code character: code set A without GS.
bool PostalChar(int b) { return b != kGs && CodeMaxiValue(CODE_MAXI_SET_A, b) >= 0; }

// The primary fields at the start of data: postal code, GS, three-digit
// country code, GS, three-digit service class, GS. The postal code must end
// at the first GS, so that no character of the data is lost.
void FieldsGet(const std::uint8_t* data, int length, TYcodeMaxiSelect* out) {
    *out = TYcodeMaxiSelect{};
    int g = 0;
    while (g < length && data[g] != kGs) ++g;
    if (g == 0 || g + 9 > length) return;
    int mode = 4;
    if (g <= 9 && DigitRun(data, length, 0) == g) {
        mode = 2;
    } else if (g <= 6) {
        mode = 3;
        for (int i = 0; i < g; ++i) {
            if (!PostalChar(data[i])) mode = 4;
        }
    }
    if (mode == 4) return;
    const std::uint8_t* f = data + g;
    if (f[0] != kGs || f[4] != kGs || f[8] != kGs) return;
    for (int i : {1, 2, 3, 5, 6, 7}) {
        if (!IsDigit(f[i])) return;
    }
    out->mode = mode;
    std::memcpy(out->postcode, data, static_cast<std::size_t>(g));
    out->postcodeLength = g;
    out->country = (f[1] - '0') * 100 + (f[2] - '0') * 10 + (f[3] - '0');
    out->service = (f[5] - '0') * 100 + (f[6] - '0') * 10 + (f[7] - '0');
    out->secondaryStart = g + 9;
}

}  // namespace code_maxi_enc

int CodeMaxiValue(int set, int byte) {
    if (set < 0 || set > 4 || byte < 0 || byte > 255) return -1;
    return code_maxi_enc::ValueTableGet().value[set][byte];
}

void CodeMaxiModeGet(const std::uint8_t* data, int length, TYcodeMaxiSelect* out) {
    using namespace code_maxi_enc;
    *out = TYcodeMaxiSelect{};
    if (length >= 7 && std::memcmp(data, kCarrierHeader, 7) == 0) {
        // The header and a two-digit year go first into the secondary message.
        if (length < 9 || !IsDigit(data[7]) || !IsDigit(data[8])) return;
        TYcodeMaxiSelect inner;
        FieldsGet(data + 9, length - 9, &inner);
        if (inner.mode != 2 && inner.mode != 3) return;
        *out = inner;
        out->header = true;
        out->secondaryStart += 9;
        return;
    }
    FieldsGet(data, length, out);
}

KelErr CodeMaxiPrimary(std::uint8_t* codewords, int mode, const char* postcode, int postcodeLength, int country,
                       int service) {
    if (country < 0 || country > 999 || service < 0 || service > 999 || postcode == nullptr) return CODE_DAT_E;
    // The postal code as one 36-bit field: mode 2 its length (6 bits) above
    // the number (30 bits), mode 3 six set-A values, the first one highest.
    std::uint64_t field = 0;
    if (mode == 2) {
        if (postcodeLength < 1 || postcodeLength > 9) return CODE_DAT_E;
        std::uint64_t number = 0;
        for (int i = 0; i < postcodeLength; ++i) {
            if (!code_maxi_enc::IsDigit(static_cast<unsigned char>(postcode[i]))) return CODE_DAT_E;
            number = number * 10 + static_cast<std::uint64_t>(postcode[i] - '0');
        }
        field = (static_cast<std::uint64_t>(postcodeLength) << 30) | number;
    } else if (mode == 3) {
        if (postcodeLength < 1 || postcodeLength > 6) return CODE_DAT_E;
        for (int i = 0; i < 6; ++i) {
            const int b = i < postcodeLength ? static_cast<unsigned char>(postcode[i]) : ' ';
            if (!code_maxi_enc::PostalChar(b)) return CODE_DAT_E;
            field = (field << 6) | static_cast<std::uint64_t>(CodeMaxiValue(CODE_MAXI_SET_A, b));
        }
    } else {
        return CODE_DAT_E;
    }
    const auto c = static_cast<std::uint64_t>(country);
    const auto s = static_cast<std::uint64_t>(service);
    const std::uint64_t words[10] = {
        ((field & 3) << 4) | static_cast<std::uint64_t>(mode),
        field >> 2,
        field >> 8,
        field >> 14,
        field >> 20,
        field >> 26,
        ((field >> 32) & 15) | ((c & 3) << 4),
        c >> 2,
        ((c >> 8) & 3) | ((s & 15) << 2),
        s >> 4,
    };
    for (int i = 0; i < 10; ++i) codewords[i] = static_cast<std::uint8_t>(words[i] & 63);
    return 0;
}

KelErr CodeMaxiSecondary(const std::uint8_t* text, int length, std::uint8_t* out, int capacity, int* count,
                         int* codeSet) {
    using namespace code_maxi_enc;
    Writer w(out, capacity);
    int set = CODE_MAXI_SET_A;
    int i = 0;
    while (i < length && !w.Overflow()) {
        if (DigitRun(text, length, i) >= 9) {
            std::uint32_t number = 0;
            for (int k = 0; k < 9; ++k) number = number * 10 + static_cast<std::uint32_t>(text[i + k] - '0');
            w.Put(CODE_MAXI_CW_NS);
            for (int k = 4; k >= 0; --k) w.Put(static_cast<int>(number >> (6 * k)));
            i += 9;
            continue;
        }
        const int b = text[i];
        const int v = CodeMaxiValue(set, b);
        if (v >= 0) {
            w.Put(v);
            ++i;
            continue;
        }
        const int target = TargetSet(set, text, length, i);
        if (target < 0) return CODE_DAT_E;
        const int run = SetRun(text, length, i, target);
        if (set == CODE_MAXI_SET_A && target == CODE_MAXI_SET_B) {
            if (run == 1) {
                w.Put(CODE_MAXI_CW_SHIFT_AB);
                w.Put(CodeMaxiValue(target, b));
                ++i;
            } else {
                w.Put(CODE_MAXI_CW_LATCH);
                set = target;
            }
        } else if (set == CODE_MAXI_SET_B && target == CODE_MAXI_SET_A) {
            if (run <= 3) {
                w.Put(run == 1 ? CODE_MAXI_CW_SHIFT_AB : run == 2 ? CODE_MAXI_CW_2SHIFT_A : CODE_MAXI_CW_3SHIFT_A);
                for (int k = 0; k < run; ++k) w.Put(CodeMaxiValue(target, text[i + k]));
                i += run;
            } else {
                w.Put(CODE_MAXI_CW_LATCH);
                set = target;
            }
        } else if (target == CODE_MAXI_SET_A) {
            w.Put(CODE_MAXI_CW_LATCH_A_CDE);
            set = target;
        } else if (target == CODE_MAXI_SET_B) {
            w.Put(CODE_MAXI_CW_LATCH);
            set = target;
        } else {
            // C, D or E: a shift per character for short runs, locked (the
            // shift twice) for three or more.
            const int shift = CODE_MAXI_CW_SHIFT_C + (target - CODE_MAXI_SET_C);
            w.Put(shift);
            if (run < 3) {
                w.Put(CodeMaxiValue(target, b));
                ++i;
            } else {
                w.Put(shift);
                set = target;
            }
        }
    }
    *count = w.Count();
    *codeSet = set;
    return w.Overflow() ? KelErr{CODE_DAT_SIZE_E} : KelErr{0};
}

KelErr CodeMaxiPadding(std::uint8_t* codewords, int count, int codeSet) {
    if (count > 93) return CODE_DAT_E;
    int i = 0;
    if (count > 0 && (codeSet == CODE_MAXI_SET_C || codeSet == CODE_MAXI_SET_D)) {
        codewords[i++] = CODE_MAXI_CW_LATCH_A_CDE;
    }
    const std::uint8_t pad = codeSet == CODE_MAXI_SET_E ? CODE_MAXI_CW_PAD_E : CODE_MAXI_CW_PAD;
    for (; i < count; ++i) codewords[i] = pad;
    return 0;
}

KelErr CodeMaxiGenerator(int k, std::uint8_t* out) {
    if (k != 10 && k != 20 && k != 28) return CODE_DAT_E;
    // g(x) = (x - 2^1)(x - 2^2)...(x - 2^k); g[0] is the leading 1.
    const code_maxi_enc::Field64& f = code_maxi_enc::Field64Get();
    auto mul = [&f](int a, int b) { return (a == 0 || b == 0) ? 0 : f.power[(f.log[a] + f.log[b]) % 63]; };
    int g[29] = {1};
    for (int i = 1; i <= k; ++i) {
        const int root = f.power[i % 63];
        for (int j = i; j >= 1; --j) g[j] ^= mul(g[j - 1], root);
    }
    for (int j = 0; j < k; ++j) out[j] = static_cast<std::uint8_t>(g[j + 1]);
    return 0;
}

KelErr CodeMaxiErrorCorrection(std::uint8_t* codewords, int mode) {
    if (mode < 2 || mode > 5) return CODE_DAT_E;
    const code_maxi_enc::Field64& f = code_maxi_enc::Field64Get();
    std::uint8_t generator[28];
    KelErr err = CodeMaxiGenerator(10, generator);
    if (err == 0) err = CodeErrCorCalcChecks(codewords, generator, 10, 10, 1, 63, f.power, f.log);
    if (err != 0) return err;
    // Two blocks over the secondary message: its even and its odd codewords.
    const int checks = mode == 5 ? 28 : 20;
    const int dataPerBlock = mode == 5 ? 34 : 42;
    err = CodeMaxiGenerator(checks, generator);
    if (err != 0) return err;
    return CodeErrCorCalcChecks(codewords + 20, generator, dataPerBlock, checks, 2, 63, f.power, f.log);
}

KelErr CodeMaxiEncode(const std::uint8_t* data, int length, std::uint8_t* codewords, int* mode) {
    if (data == nullptr || length <= 0) return CODE_DAT_E;
    std::memset(codewords, 0, CODE_MAXI_CODEWORDS);
    TYcodeMaxiSelect sel;
    CodeMaxiModeGet(data, length, &sel);
    // The secondary message: the header's nine codewords (ending in set A)
    // and the year when present, then the data behind the primary fields.
    std::vector<std::uint8_t> text;
    if (sel.header) text.assign(data + 7, data + 9);
    text.insert(text.end(), data + sel.secondaryStart, data + length);
    const int n = static_cast<int>(text.size());
    const int lead = sel.header ? 9 : 0;
    int count = 0;
    int set = CODE_MAXI_SET_A;
    KelErr err = 0;
    if (sel.mode == 2 || sel.mode == 3) {
        err = CodeMaxiPrimary(codewords, sel.mode, sel.postcode, sel.postcodeLength, sel.country, sel.service);
        if (err != 0) return err;
        if (sel.header) std::memcpy(codewords + 20, code_maxi_enc::kHeaderCodewords, 9);
        err = CodeMaxiSecondary(text.data(), n, codewords + 20 + lead, 84 - lead, &count, &set);
        count += lead;
        if (err == 0) err = CodeMaxiPadding(codewords + 20 + count, 84 - count, set);
        if (err != 0) return err;
    } else {
        // One stream: nine codewords behind the mode codeword, then the
        // secondary message past the primary check codewords.
        std::uint8_t stream[93] = {};
        err = CodeMaxiSecondary(text.data(), n, stream, 93, &count, &set);
        if (err == 0) err = CodeMaxiPadding(stream + count, 93 - count, set);
        if (err != 0) return err;
        codewords[0] = 4;
        std::memcpy(codewords + 1, stream, 9);
        std::memcpy(codewords + 20, stream + 9, 84);
        if ((1 + count) * 6 <= CODE_MAXI_MODE5_BITS) {
            TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "change to mode 5 \n");
            sel.mode = 5;
            codewords[0] = 5;
        }
    }
    err = CodeMaxiErrorCorrection(codewords, sel.mode);
    if (err != 0) return err;
    if (mode != nullptr) *mode = sel.mode;
    return 0;
}
