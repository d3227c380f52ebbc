// Code set selection of Code 128.
#include "kel/code/code128_sets.h"

#include "kel/code/code.h"

namespace kelcode128 {


enum Set : int { kSetA = 0, kSetB = 1, kSetC = 2 };

static_assert(kMaxSymbols >= 2 * 127 + 8, "room for one SHIFT per character");

bool Code128InA(std::uint8_t c) { return c < 0x60 || (c >= CODE_FNC1 && c <= CODE_FNC4); }
bool Code128InB(std::uint8_t c) { return (c >= 0x20 && c < 0x80) || (c >= CODE_FNC1 && c <= CODE_FNC4); }
bool Code128In(int set, std::uint8_t c) { return set == kSetA ? Code128InA(c) : Code128InB(c); }
bool Code128Digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

int Code128Value(int set, std::uint8_t c) {
    switch (c) {
        case CODE_FNC1: return 102;
        case CODE_FNC2: return 97;
        case CODE_FNC3: return 96;
        case CODE_FNC4: return set == kSetA ? 101 : 100;
        default: break;
    }
    if (set == kSetA) return c < 32 ? c + 64 : c - 32;
    return c - 32;
}

int Code128DigitRun(const std::uint8_t* d, int len, int i) {
    int n = 0;
    while (i + n < len && Code128Digit(d[i + n])) ++n;
    return n;
}

// A or B: the set of the next character only one of them encodes.
int Code128SetFor(const std::uint8_t* d, int len, int i) {
    for (; i < len; ++i) {
        if (d[i] < 0x20) return kSetA;
        if (d[i] >= 0x60 && d[i] < 0x80) return kSetB;
    }
    return kSetB;
}

KelErr AutoValues(const std::uint8_t* d, int len, const Options& opt, std::uint8_t* values, int capacity,
                  int* count) {
    *count = 0;
    if (len <= 0 || d[0] == 0) return CODE_DAT_E;
    for (int i = 0; i < len; ++i) {
        if (d[i] > CODE_FNC4) return CODE_DAT_E;
    }
    int n = 0;
    auto put = [&](int v) {
        if (n >= capacity - 2) return false;
        values[n++] = static_cast<std::uint8_t>(v);
        return true;
    };
    int set = kSetB;
    const int lead = Code128DigitRun(d, len, 0);
    if (lead >= 4 || (lead == 2 && len == 2)) {
        set = kSetC;
    } else {
        set = Code128SetFor(d, len, 0);
    }
    put(103 + set);
    if (opt.gs1) put(102);
    int i = 0;
    while (i < len) {
        if (set == kSetC) {
            if (i + 1 < len && Code128Digit(d[i]) && Code128Digit(d[i + 1])) {
                if (!put((d[i] - '0') * 10 + (d[i + 1] - '0'))) return CODE_DAT_SIZE_E;
                i += 2;
                continue;
            }
            if (d[i] == CODE_FNC1) {
                if (!put(102)) return CODE_DAT_SIZE_E;
                ++i;
                continue;
            }
            set = Code128SetFor(d, len, i);
            if (!put(set == kSetA ? 101 : 100)) return CODE_DAT_SIZE_E;
            continue;
        }
        const int run = Code128DigitRun(d, len, i);
        if (run >= 4) {
            if (run % 2 == 1) {
                if (!put(Code128Value(set, d[i]))) return CODE_DAT_SIZE_E;
                ++i;
            }
            if (!put(99)) return CODE_DAT_SIZE_E;
            set = kSetC;
            continue;
        }
        const std::uint8_t c = d[i];
        if (Code128In(set, c)) {
            if (!put(Code128Value(set, c))) return CODE_DAT_SIZE_E;
            ++i;
            continue;
        }
        const int other = set == kSetA ? kSetB : kSetA;
        if (i + 1 < len && Code128In(set, d[i + 1])) {
            // One character of the other set: SHIFT.
            if (!put(98) || !put(Code128Value(other, c))) return CODE_DAT_SIZE_E;
            ++i;
            continue;
        }
        if (!put(other == kSetA ? 101 : 100)) return CODE_DAT_SIZE_E;
        set = other;
    }
    if (opt.linkage) {
        int v = 0;
        if (opt.linkageCcA) {
            v = set == kSetA ? 100 : set == kSetB ? 99 : 101;
        } else {
            v = set == kSetA ? 99 : set == kSetB ? 101 : 100;
        }
        if (!put(v)) return CODE_DAT_SIZE_E;
    }
    *count = n;
    return Finish(values, capacity, count, opt.check);
}

KelErr Finish(std::uint8_t* values, int capacity, int* count, bool check) {
    int n = *count;
    if (n < 1 || n + 2 > capacity) return CODE_DAT_SIZE_E;
    if (check) {
        int sum = values[0];
        for (int i = 1; i < n; ++i) sum += values[i] * i;
        values[n++] = static_cast<std::uint8_t>(sum % 103);
    }
    values[n++] = 106;
    *count = n;
    return 0;
}

}  // namespace kelcode128
