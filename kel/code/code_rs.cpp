// Reed-Solomon check words over GF(2^m), the bit writers, byte compares and
// the printable-text filter of the human-readable line.
#include <cstring>

#include "kel/code/code.h"
#include "kel/trace/trace.h"

// Builds the logarithm tables of a finite field, divides interleaved data blocks to get their
// Reed-Solomon check words, and holds small bit and text helpers. CodeErrCorInitLogTables must run
// before CodeErrCorCalcChecks, which multiplies only through the power and log tables. The bit
// writers advance a caller-owned cursor and bit offset and only OR ones in, so the target bytes
// must start as zero.
KelErr CodeErrCorInitLogTables(int size, int polynomial, std::int32_t* power, std::int32_t* log) {
    std::memset(log, 0, sizeof(std::int32_t) * static_cast<std::size_t>(size));
    int a = 1;
    for (int i = 0; i <= size - 2; ++i) {
        power[i] = a;
        // log[0] keeps the 0 from the memset, the same value as log[1], so zero must be tested for
        // before any lookup.
        log[a] = i;
        a <<= 1;
        // Brings the doubled element back into the field: with size 16 and polynomial 19, 8
        // doubles to 16 and becomes 16 ^ 19 = 3.
        if (a > size - 1) a ^= polynomial;
    }
    return 0;
}


// Runs each block through a shift register that divides by the generator, whose leading
// coefficient 1 is implied. Neighbouring codewords of a block lie blocks entries apart, for data
// and checks alike.
KelErr CodeErrCorCalcChecks(std::uint8_t* codewords, const std::uint8_t* generator, int dataPerBlock,
                            int checksPerBlock, int blocks, int fieldMax, const std::int32_t* power,
                            const std::int32_t* log) {
    if (checksPerBlock <= 0 || blocks <= 0) return 0;
    // Blocks 8 and above hold one data codeword fewer, so the checks start
    // right behind the real data count.
    const int shortBlocks = blocks > 8 ? blocks - 8 : 0;
    const int totalData = dataPerBlock * blocks - shortBlocks;
    std::int32_t check[256];
    if (checksPerBlock > 256) return CODE_ERR;
    // The generator's logarithms once (-1 for a zero coefficient): each step
    // then multiplies by one addition of logarithms.
    std::int32_t logG[256];
    for (int t = 0; t < checksPerBlock; ++t) logG[t] = generator[t] != 0 ? log[generator[t]] : -1;
    for (int b = 0; b < blocks; ++b) {
        const int n = b >= 8 ? dataPerBlock - 1 : dataPerBlock;
        for (int t = 0; t < checksPerBlock; ++t) check[t] = 0;
        for (int j = 0; j < n; ++j) {
            const int f = codewords[j * blocks + b] ^ check[0];
            // Zero has no logarithm: log[0] would act as the logarithm of 1 and mix the generator
            // in, so this step only shifts.
            if (f == 0) {
                for (int t = 0; t < checksPerBlock - 1; ++t) check[t] = check[t + 1];
                check[checksPerBlock - 1] = 0;
                continue;
            }
            const int lf = log[f];
            auto times = [&](int t) {
                if (logG[t] < 0) return 0;
                int e = lf + logG[t];
                // Both logarithms are below fieldMax, so one subtraction is enough: with fieldMax
                // 255, 200 + 100 becomes 45.
                if (e >= fieldMax) e -= fieldMax;
                return static_cast<int>(power[e]);
            };
            // Ascending order lets each entry read its right neighbour before that one is
            // overwritten.
            for (int t = 0; t < checksPerBlock - 1; ++t) check[t] = check[t + 1] ^ times(t);
            check[checksPerBlock - 1] = times(checksPerBlock - 1);
        }
        for (int t = 0; t < checksPerBlock; ++t) {
            codewords[totalData + t * blocks + b] = static_cast<std::uint8_t>(check[t]);
        }
    }
    return 0;
}

// Writes the highest bit first: value 5 in 3 bits at offset 6 sets 0x02 in this byte and 0x80 in
// the next, leaving offset 1.
KelErr CodeBitsAppend(std::uint8_t** cursor, int* bitOffset, std::uint32_t value, int count) {
    if (count < 0 || count > 8) return CODE_DAT_E;
    for (int i = count - 1; i >= 0; --i) {
        if ((value >> i) & 1u) **cursor |= static_cast<std::uint8_t>(0x80u >> *bitOffset);
        if (++*bitOffset == 8) {
            *bitOffset = 0;
            ++*cursor;
        }
    }
    if (g_CodeTraceInfo) {
        TraceOut(KEL_MGR_CODE, 4, __FILE__, __LINE__, "CodeBitsAppend: value=%u bits=%d offset=%d\n", value, count,
                 *bitOffset);
    }
    return 0;
}

// Fills a byte from its top bit and moves on after unit bits, so unit 6 uses masks 0x80 to 0x04.
// *bitOffset must be below unit on entry, or the equality test never matches.
KelErr CodeBitsPut(std::uint8_t** cursor, int* bitOffset, std::uint32_t value, int width, int unit) {
    if (unit < 1 || unit > 8 || width > unit) return CODE_DAT_E;
    for (int i = width - 1; i >= 0; --i) {
        if ((value >> i) & 1u) **cursor |= static_cast<std::uint8_t>(0x80u >> *bitOffset);
        if (++*bitOffset == unit) {
            *bitOffset = 0;
            ++*cursor;
        }
    }
    return 0;
}

KelErr CodeBitFieldPut(std::uint8_t** cursor, int* bitOffset, std::uint32_t value, int width, int fieldSize) {
    if (fieldSize < 1 || fieldSize > 8 || width > fieldSize) return CODE_DAT_E;
    for (int i = width - 1; i >= 0; --i) {
        // Bit k of the field (0 = its first) is bit fieldSize - 1 - k of the byte.
        if ((value >> i) & 1u) **cursor |= static_cast<std::uint8_t>(1u << (fieldSize - 1 - *bitOffset));
        if (++*bitOffset == fieldSize) {
            *bitOffset = 0;
            ++*cursor;
        }
    }
    return 0;
}

int CodeBytesCompare(const std::uint8_t* a, const std::uint8_t* b, int count) {
    for (int i = 0; i < count; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        if (a[i] == 0) return 0;
    }
    return 0;
}

KelErr CodeStrCmpN(const char* a, const char* b, int n) {
    for (int i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[i]);
        if (ca != cb) return ca > cb ? CODE_CMP_GREATER : CODE_CMP_LESS;
        if (ca == 0) break;
    }
    return 0;
}

// An unprintable byte becomes the replacement, or is dropped if that is unprintable too: 'A',
// 0x1D, 'B' gives "A B" with a space and "AB" with 0. No terminator is written, so the length is
// known only through *count.
KelErr CodeHriText(char* destination, const char* source, char replacement, int length, int* count) {
    const auto rep = static_cast<unsigned char>(replacement);
    const bool repOk = rep >= 32 && rep <= 126;
    int n = 0;
    for (int i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(source[i]);
        if (c >= 32 && c <= 126) {
            destination[n++] = static_cast<char>(c);
        } else if (repOk) {
            destination[n++] = static_cast<char>(rep);
        }
    }
    if (count != nullptr) *count = n;
    return 0;
}
