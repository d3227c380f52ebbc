// Files written by Pillow in every format and variant decode to the same
// dots; truncated files, lying headers, bad paths and random damage fail
// cleanly; the 1-bit BMP writer is read back by Pillow.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "platform/imaging/tests/imaging_test_util.h"

namespace {

using namespace imagingtest;
using kov::imaging::DecodeMono;
using kov::imaging::LoadMonoFile;
using kov::imaging::MonoImage;
using kov::imaging::Result;

// One row for each fixture. The two flags relax the checks: keepsPalette drops the fixed black and
// white palette test, and edgeSlack is passed on to Mismatches.
struct PillowCase {
    const char* file;
    // With this set the palette may have either colour first. The dots are still compared by
    // colour, since Dark looks each bit up in the palette.
    bool keepsPalette;  // a 1-bit image: bits and palette as stored
    bool edgeSlack;     // JPEG: within one dot of the edges
};

const PillowCase kPillowCases[] = {
    {"bmp_1.bmp", true, false},        {"bmp_l.bmp", false, false},       {"bmp_rgb.bmp", false, false},
    {"gif_1.gif", true, false},        {"gif_p.gif", false, false},       {"gif_transparent.gif", false, false},
    {"ico_png.ico", false, false},     {"ico_bmp.ico", false, false},     {"jpg_l.jpg", false, true},
    {"jpg_rgb.jpg", false, true},      {"jpg_cmyk.jpg", false, true},     {"pcx_1.pcx", true, false},
    {"pcx_l.pcx", false, false},       {"pcx_p.pcx", false, false},       {"pcx_rgb.pcx", false, false},
    {"png_1.png", true, false},        {"png_l.png", false, false},       {"png_rgb.png", false, false},
    {"png_p.png", false, false},       {"png_la.png", false, false},      {"png_16.png", false, false},
    {"png_transparent.png", false, false}, {"png_p_trns.png", false, false}, {"png_interlaced.png", false, false},
    {"tga_rgb.tga", false, false},     {"tga_rle.tga", false, false},     {"tga_topleft.tga", false, false},
    {"tga_l.tga", false, false},       {"tga_p.tga", false, false},       {"tga_transparent.tga", false, false},
};

// Every fixture shows the same 37 x 13 picture, so one computed rectangle serves as the expected
// result and no reference images are needed.
TEST(ImagingPillowTest, EveryFormatGivesTheSameDots) {
    for (const PillowCase& c : kPillowCases) {
        MonoImage im;
        std::string message;
        // Fatal, because the checks below index im.bits. The message is attached so that a failure
        // names both the file and the decoder's reason.
        ASSERT_EQ(LoadMonoFile(Fixture(c.file).c_str(), im, &message), Result::Ok) << c.file << ": " << message;
        EXPECT_EQ(im.width, kW) << c.file;
        EXPECT_EQ(im.height, kH) << c.file;
        // 37 dots need (37 + 7) / 8 = 5 bytes; rows are packed to whole bytes, without the padding
        // to 4 bytes that BMP uses.
        EXPECT_EQ(im.rowBytes, (kW + 7) / 8) << c.file;
        // 5 x 13 = 65 bytes. This has to hold before Mismatches and the padding loop run, as both
        // index the vector without a bounds check.
        ASSERT_EQ(im.bits.size(), static_cast<std::size_t>(im.rowBytes) * kH) << c.file;
        EXPECT_EQ(Mismatches(im, c.edgeSlack), 0) << c.file;
        if (!c.keepsPalette) {
            // Dithered: value 0 black, value 1 white.
            EXPECT_EQ(im.palette[0], 0x000000u) << c.file;
            EXPECT_EQ(im.palette[1], 0xFFFFFFu) << c.file;
        }
        // Padding bits of each row stay clear.
        for (int y = 0; y < kH; ++y)
            EXPECT_EQ(im.bits[static_cast<std::size_t>(y) * im.rowBytes + im.rowBytes - 1] & 0x07, 0) << c.file;
        // The same bytes held in memory decode alike, whatever the hint.
        const auto bytes = ReadFile(Fixture(c.file));
        // For these files the content decides the format, so a hint that does not fit must neither
        // cause a refusal nor change a bit.
        for (int hint : {0, 1, 2, 3}) {
            MonoImage again;
            ASSERT_EQ(DecodeMono(bytes, hint, again, nullptr), Result::Ok) << c.file << " hint " << hint;
            EXPECT_EQ(again.bits, im.bits) << c.file;
        }
    }
}

TEST(ImagingPillowTest, TruncatedFilesFail) {
    for (const PillowCase& c : kPillowCases) {
        const auto bytes = ReadFile(Fixture(c.file));
        // The cuts fall in the later data as well as inside the headers. Each length must not
        // exceed the file's size, because the iterator sum below is unchecked; every fixture
        // therefore needs at least 20 bytes.
        for (std::size_t keep : {bytes.size() / 2, bytes.size() * 3 / 4, std::size_t{20}, std::size_t{3}}) {
            std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
            MonoImage im;
            std::string message;
            const Result r = DecodeMono(cut, 0, im, &message);
            // The exact code is left open: a cut can take away the signature as well as the data,
            // and the two need not give the same error.
            EXPECT_NE(r, Result::Ok) << c.file << " cut to " << keep;
            EXPECT_FALSE(message.empty()) << c.file << " cut to " << keep;
            // A failed decode leaves no partial rows behind, so empty bits go with every result
            // other than Ok here.
            EXPECT_TRUE(im.bits.empty()) << c.file;
        }
    }
}

// An uncompressed BMP that lacks its last byte or its last row is refused
// as truncated, never read past its end.
TEST(ImagingPillowTest, UncompressedBmpsShortOfAByteOrARowAreTruncated) {
    for (const char* file : {"bmp_1.bmp", "bmp_l.bmp", "bmp_rgb.bmp"}) {
        const auto bytes = ReadFile(Fixture(file));
        // 54 bytes are the 14-byte file header plus the 40-byte info header, which covers every
        // field read below.
        ASSERT_GT(bytes.size(), 54u) << file;
        const auto le = [&](std::size_t at, int n) {
            std::uint32_t v = 0;
            // Goes from the highest byte down, so the bytes 25 00 00 00 (hex) give 0x25 = 37.
            for (int i = n - 1; i >= 0; --i) v = v << 8 | bytes[at + static_cast<std::size_t>(i)];
            return v;
        };
        const std::size_t width = le(18, 4), bpp = le(28, 2);
        // Rows are padded to 4 bytes. At 37 dots, 1 bit gives (37 + 31) / 32 * 4 = 8 bytes, 8 bits
        // give 40 and 24 bits give 112.
        const std::size_t stride = (width * bpp + 31) / 32 * 4;
        // The size field must match the real length. With spare bytes after the last row, cutting
        // one byte would remove no pixel data and the test would prove nothing.
        ASSERT_EQ(le(2, 4), bytes.size()) << file << ": the fixture ends with its last row";
        for (const std::size_t cut : {std::size_t{1}, stride}) {
            const std::vector<std::uint8_t> shorter(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(cut));
            MonoImage im;
            std::string message;
            EXPECT_EQ(DecodeMono(shorter, 0, im, &message), Result::Corrupt) << file << " less " << cut;
            EXPECT_EQ(message, "truncated bitmap data") << file << " less " << cut;
            EXPECT_TRUE(im.bits.empty()) << file;
        }
    }
}

// Headers that promise far more than the data holds fail before anything
// of that size is allocated.
TEST(ImagingPillowTest, LyingHeadersFailWithoutAllocating) {
    // A patch to a good fixture: the bytes overwrite the file from offset on, and expected is the
    // result the damaged header must give.
    struct Lie {
        const char* file;
        std::size_t offset;
        std::vector<std::uint8_t> bytes;
        Result expected;
    };
    // TooLarge is for sizes refused as such; Corrupt is for sizes that are allowed but not backed
    // by data. BMP, PCX and TGA store the low byte first, so 00 04 is 1024, while PNG stores the
    // high byte first. PCX holds the last coordinate rather than the size: FE 7F is 32766, a width
    // of 32767 when the first column is 0.
    const Lie lies[] = {
        {"bmp_rgb.bmp", 18, {0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}, Result::TooLarge},  // 65535 x 65535
        {"bmp_rgb.bmp", 18, {0xFF, 0x7F, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}, Result::TooLarge},  // 32767 x 1024
        {"bmp_rgb.bmp", 18, {0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}, Result::Corrupt},   // 1024 x 1024, no data
        {"bmp_rgb.bmp", 10, {0xFF, 0xFF, 0x00, 0x00}, Result::Corrupt},                            // data offset past the end
        {"png_rgb.png", 16, {0x00, 0x00, 0x7F, 0xFF, 0x00, 0x00, 0x7F, 0xFF}, Result::TooLarge},
        {"png_rgb.png", 16, {0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00}, Result::Corrupt},
        {"pcx_rgb.pcx", 8, {0xFE, 0x7F, 0xFE, 0x7F}, Result::TooLarge},
        {"pcx_rgb.pcx", 8, {0x00, 0x04, 0x00, 0x04}, Result::Corrupt},
        {"pcx_rgb.pcx", 66, {0xFF, 0xFF}, Result::Corrupt},                                         // 64 KiB lines
        {"pcx_l.pcx", 10, {0x00, 0x7A}, Result::Corrupt},                                           // 31232 rows
        {"tga_rgb.tga", 12, {0xFF, 0xFF, 0xFF, 0xFF}, Result::TooLarge},
        {"tga_rgb.tga", 12, {0x00, 0x04, 0x00, 0x04}, Result::Corrupt},
        {"tga_rle.tga", 12, {0x00, 0x04, 0x00, 0x04}, Result::Corrupt},
    };
    for (const Lie& l : lies) {
        auto bytes = ReadFile(Fixture(l.file));
        // Overwrites in place, so the file keeps its length and only the header's claim changes.
        // Offset plus patch must lie within the fixture.
        std::copy(l.bytes.begin(), l.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(l.offset));
        MonoImage im;
        EXPECT_EQ(DecodeMono(bytes, 0, im, nullptr), l.expected) << l.file << " at " << l.offset;
    }
    // A GIF frame descriptor that promises 65535 x 65535.
    auto gif = ReadFile(Fixture("gif_p.gif"));
    std::size_t desc = 0;
    // The GIF signature and screen descriptor take 13 bytes, and 0x2C introduces a frame
    // descriptor. The scan takes the first such byte, colour table included, so the fixture's
    // palette must not contain that value.
    for (std::size_t i = 13; i < gif.size(); ++i)
        if (gif[i] == 0x2C) {
            desc = i;
            break;
        }
    // Zero can stand for not found because the scan starts at 13.
    ASSERT_NE(desc, 0u);
    // After the 0x2C come left and top with two bytes each, then width at +5 and height at +7. All
    // four bytes are 0xFF, which makes both 65535.
    gif[desc + 5] = gif[desc + 6] = gif[desc + 7] = gif[desc + 8] = 0xFF;
    MonoImage im;
    EXPECT_EQ(DecodeMono(gif, 0, im, nullptr), Result::TooLarge);
}

TEST(ImagingFileTest, PathsThatAreNoImageFiles) {
    MonoImage im;
    std::string message;
    EXPECT_EQ(LoadMonoFile((FixtureDir() + "/missing.png").c_str(), im, &message), Result::NotFound);
    EXPECT_EQ(message, "file not found");
    // The folder itself exists but is not a regular file, hence a different result from a missing
    // path.
    EXPECT_EQ(LoadMonoFile(FixtureDir().c_str(), im, &message), Result::NotAFile);
    EXPECT_EQ(LoadMonoFile("", im, &message), Result::NotFound);
    EXPECT_EQ(LoadMonoFile(nullptr, im, &message), Result::NotFound);
    // A named pipe is refused without waiting for a writer.
    const std::string fifo = FixtureDir() + "/pipe.png";
    // Nothing ever opens the other end, so a plain blocking open for reading would hang the test
    // at the next line.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(LoadMonoFile(fifo.c_str(), im, &message), Result::NotAFile);
    // SKA has no signature: its name tells it; WMF and EMF are known by content.
    WriteFile(FixtureDir() + "/logo.ska", {0x10, 0x00, 0x08, 0x00, 0x03, 0, 0, 0, 0});
    EXPECT_EQ(LoadMonoFile((FixtureDir() + "/logo.ska").c_str(), im, &message), Result::Unsupported);
    EXPECT_EQ(message, "format not supported");
    std::vector<std::uint8_t> wmf = {0xD7, 0xCD, 0xC6, 0x9A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(DecodeMono(wmf, 0, im, &message), Result::Unsupported);
    EXPECT_EQ(message, "format not supported");
    std::vector<std::uint8_t> emf(64, 0);
    // An EMF starts with a header record of type 1 and carries its signature at offset 40; both
    // are set here and the rest stays zero.
    emf[0] = 1;
    std::copy_n(" EMF", 4, emf.begin() + 40);
    EXPECT_EQ(DecodeMono(emf, 0, im, &message), Result::Unsupported);
    std::vector<std::uint8_t> noise = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
    // Hint 1 does not force a decoder onto bytes that no format claims.
    EXPECT_EQ(DecodeMono(noise, 1, im, &message), Result::Unsupported);
    // Empty input counts as damaged, not as an unknown format.
    EXPECT_EQ(DecodeMono({}, 0, im, &message), Result::Corrupt);
    // A UTF-8 name is used as it stands.
    const std::string utf8 = FixtureDir() + "/Gr\xC3\xBC\xC3\x9F" "e.png";
    // The literal above is split after \x9F because a hex escape would otherwise take the
    // following e as one more digit.
    WriteFile(utf8, ReadFile(Fixture("png_1.png")));
    EXPECT_EQ(LoadMonoFile(utf8.c_str(), im, &message), Result::Ok) << message;
}

TEST(ImagingSaveTest, MonoBmpReadsBackInPillowAndHere) {
    // 37 x 13, rows 5 bytes apart with junk in the padding bits.
    const int w = kW, h = kH, bpr = 6;
    // Rows lie 6 bytes apart here although 37 dots fill only 5, so the writer must step by the
    // given distance and not by its own row size.
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(bpr) * h, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            if (InRect(x, y)) bits[static_cast<std::size_t>(y) * bpr + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        // Dots 37 to 39 share the fifth byte with real dots, and the sixth byte below is padding
        // throughout.
        bits[static_cast<std::size_t>(y) * bpr + 4] |= 0x07;  // beyond the width
        bits[static_cast<std::size_t>(y) * bpr + 5] = 0xFF;
    }
    const std::string path = FixtureDir() + "/saved.bmp";
    ASSERT_EQ(kov::imaging::SaveMonoBmp(path.c_str(), bits.data(), w, h, bpr), Result::Ok);
    // Prints the size and the black columns of row 5, which lies inside the rectangle's rows 3 to
    // 9. Converting to L applies the palette, so this also checks that a set bit is saved as
    // black.
    const std::string cmd = "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                            "print(im.size, [x for x in range(im.size[0]) if im.convert('L').getpixel((x, 5)) == 0])\" " +
                            path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512] = {};
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    pclose(p);
    // Must match Python's own list format to the character: (37, 13) [5, 6, ... 20] and a newline.
    std::string expected = "(37, 13) [";
    for (int x = kX0; x <= kX1; ++x) expected += std::to_string(x) + (x < kX1 ? ", " : "]\n");
    EXPECT_EQ(std::string(line), expected);
    MonoImage im;
    ASSERT_EQ(LoadMonoFile(path.c_str(), im, nullptr), Result::Ok);
    EXPECT_EQ(Mismatches(im), 0);
    // 4 bytes hold 32 dots, fewer than the 37 asked for.
    EXPECT_EQ(kov::imaging::SaveMonoBmp(path.c_str(), bits.data(), w, h, 4), Result::WriteError);  // rows too short
    EXPECT_EQ(kov::imaging::SaveMonoBmp((FixtureDir() + "/no/such/dir/x.bmp").c_str(), bits.data(), w, h, bpr),
              Result::WriteError);
}

// Random damage to one seed of every format never crashes a decoder, and
// what decodes is a consistent image.
TEST(ImagingMutationTest, RandomDamageNeverCrashes) {
    const char* seeds[] = {"seed.bmp", "seed.gif", "seed.ico", "seed.jpg", "seed.pcx",
                           "seed.png", "seed.tga", "seed.wbmp"};
    // A fixed seed repeats the same damage on each run, so a failure can be reproduced.
    std::mt19937 rng(4711);
    for (const char* name : seeds) {
        const auto good = ReadFile(SourceDir() + "/platform/imaging/fuzz/seeds/" + name);
        ASSERT_FALSE(good.empty()) << name;
        MonoImage im;
        // The seed must decode undamaged, or the rounds below would only exercise early refusals.
        ASSERT_EQ(DecodeMono(good, 0, im, nullptr), Result::Ok) << name;
        int decoded = 0;
        for (int round = 0; round < 1000; ++round) {
            auto d = good;
            const int edits = 1 + static_cast<int>(rng() % 6);
            for (int e = 0; e < edits; ++e) {
                // Bias the edits to the headers.
                const std::size_t limit = (rng() % 2) ? std::min<std::size_t>(64, d.size()) : d.size();
                d[rng() % limit] = static_cast<std::uint8_t>(rng());
            }
            // About one round in six also shortens the file, to anything from 0 to one byte less
            // than its size. The seed was checked to be non-empty, so the remainder is defined.
            if (rng() % 6 == 0) d.resize(rng() % d.size());
            // The same im serves every round, so a failure after a success must clear the old
            // bits, as the else branch checks.
            if (DecodeMono(d, static_cast<int>(rng() % 4), im, nullptr) == Result::Ok) {
                ++decoded;
                ASSERT_GT(im.width, 0);
                ASSERT_GT(im.height, 0);
                ASSERT_LE(im.width, kov::imaging::kMaxSide);
                ASSERT_EQ(im.bits.size(), static_cast<std::size_t>(im.rowBytes) * static_cast<std::size_t>(im.height));
            } else {
                ASSERT_TRUE(im.bits.empty());
            }
        }
        // At least one damaged copy has to decode, otherwise the consistency checks above never
        // ran for that format.
        EXPECT_GT(decoded, 0) << name;
    }
}

}  // namespace
