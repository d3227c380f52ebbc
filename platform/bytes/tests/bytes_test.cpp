// The little-endian reader and writer: values with the high bit set, every
// unaligned offset, the round trip, and checked reads on short buffers.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/bytes/bytes.h"

namespace {

using namespace kov::bytes;

// Each case is placed behind 0 to 7 filler bytes and in front of one more, loaded, and then stored
// into a second buffer that must equal the first.
TEST(Bytes, LoadsTheLowByteFirstAtEveryOffset) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;  // the value's bytes, low first
        std::uint64_t value;
    } cases[] = {
        {"16 bit", {0x34, 0x12}, 0x1234},
        {"16 bit, high bit set", {0x01, 0x80}, 0x8001},
        {"16 bit, all ones", {0xFF, 0xFF}, 0xFFFF},
        {"32 bit", {0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {"32 bit, high bit set", {0xFE, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFEu},
        {"32 bit, every byte above 0x7F", {0x80, 0x81, 0x82, 0x83}, 0x83828180u},
        {"64 bit", {1, 2, 3, 4, 5, 6, 7, 8}, 0x0807060504030201ull},
        {"64 bit, high bit set", {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80}, 0x8000000080000000ull},
    };
    for (const Case& c : cases) {
        for (std::size_t offset = 0; offset < 8; ++offset) {
            // The filler differs from zero, so a load that starts a byte early or runs a byte too
            // far picks up 0xAA and gives a wrong value.
            std::vector<std::uint8_t> buffer(offset, 0xAA);
            buffer.insert(buffer.end(), c.bytes.begin(), c.bytes.end());
            buffer.push_back(0xAA);
            const std::uint8_t* p = buffer.data() + offset;
            std::uint64_t got = 0;
            if (c.bytes.size() == 2) got = LoadLe16(p);
            if (c.bytes.size() == 4) got = LoadLe32(p);
            // The case with 0x80 in its fourth byte catches a low half that is sign-extended
            // before the halves are joined: the upper half would then read as all ones instead of
            // 0x80000000.
            if (c.bytes.size() == 8) got = LoadLe64(p);
            EXPECT_EQ(got, c.value) << c.what << " at offset " << offset;

            // The writer lays down the same bytes and touches none beside them.
            std::vector<std::uint8_t> written(buffer.size(), 0xAA);
            if (c.bytes.size() == 2) StoreLe16(written.data() + offset, static_cast<std::uint16_t>(c.value));
            if (c.bytes.size() == 4) StoreLe32(written.data() + offset, static_cast<std::uint32_t>(c.value));
            if (c.bytes.size() == 8) StoreLe64(written.data() + offset, c.value);
            EXPECT_EQ(written, buffer) << c.what << " at offset " << offset;
        }
    }
}

TEST(Bytes, CheckedReadsFailOnShortBuffersAndLeaveTheOutputAlone) {
    const std::array<std::uint8_t, 9> data = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
    const std::span<const std::uint8_t> all(data);
    struct Case {
        const char* what;
        std::size_t size;  // bytes of data offered
        // The largest size_t plus the 4 bytes of a 32 bit value wraps to 3, which a test of offset
        // + 4 against 9 would accept. The reader compares the offset with the size first, so it
        // refuses.
        std::size_t offset;
        int width;  // 16, 32 or 64
        bool ok;
        // Not used when ok is false; the output is then compared with its preset instead.
        std::uint64_t value;
    } cases[] = {
        {"16 bit fits exactly", 2, 0, 16, true, 0x2211},
        {"16 bit at the last byte", 9, 8, 16, false, 0},
        {"16 bit from an empty buffer", 0, 0, 16, false, 0},
        {"32 bit, unaligned, fits", 9, 5, 32, true, 0x99887766u},
        {"32 bit one byte short", 3, 0, 32, false, 0},
        {"32 bit past the end", 9, 20, 32, false, 0},
        {"64 bit fits exactly", 8, 0, 64, true, 0x8877665544332211ull},
        {"64 bit, unaligned, fits", 9, 1, 64, true, 0x9988776655443322ull},
        {"64 bit one byte short", 9, 2, 64, false, 0},
        {"an offset that would wrap", 9, static_cast<std::size_t>(-1), 32, false, 0},
    };
    for (const Case& c : cases) {
        // The span is cut from the full nine-byte array, so real bytes lie behind a short one. A
        // read past its end would return a plausible number rather than crash, and the ok flag and
        // the preset reveal it.
        const std::span<const std::uint8_t> offered = all.first(c.size);
        bool ok = false;
        std::uint64_t got = 0x5A5A;
        if (c.width == 16) {
            // The preset is a value that none of the successful cases expects, so an untouched
            // output can be told from a written one.
            std::uint16_t v = 0x5A5A;
            ok = LoadLe16At(offered, c.offset, &v);
            got = v;
        } else if (c.width == 32) {
            std::uint32_t v = 0x5A5A;
            ok = LoadLe32At(offered, c.offset, &v);
            got = v;
        } else {
            std::uint64_t v = 0x5A5A;
            ok = LoadLe64At(offered, c.offset, &v);
            got = v;
        }
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(got, c.ok ? c.value : 0x5A5A) << c.what;
    }
}

// Both checks are settled while the test is compiled, so a loader that stops being usable in
// constant expressions breaks the build. The second one starts at an odd offset: bytes 0xBE and
// 0xAD give 0xADBE.
TEST(Bytes, ReadsAndWritesAtCompileTime) {
    constexpr std::array<std::uint8_t, 4> word = {0xEF, 0xBE, 0xAD, 0xDE};
    static_assert(LoadLe32(word.data()) == 0xDEADBEEFu);
    static_assert(LoadLe16(word.data() + 1) == 0xADBE);
}

}  // namespace
