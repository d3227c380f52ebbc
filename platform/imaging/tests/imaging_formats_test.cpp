// Variants written by hand: BMP palette orders, RLE8 and RLE4, 16-bit bit
// fields, top-down rows, 32-bit alpha; an ICO with a BMP and its mask; WBMP;
// the dithering's exact black and white.
#include <gtest/gtest.h>

#include "platform/imaging/imaging.h"
#include "platform/imaging/tests/imaging_test_util.h"

namespace {

using namespace imagingtest;
using kov::imaging::DecodeMono;
using kov::imaging::Format;
using kov::imaging::MonoImage;
using kov::imaging::Result;

struct BmpSpec {
    int bpp = 24;
    std::uint32_t compression = 0;  // 0 RGB, 1 RLE8, 2 RLE4, 3 bit fields
    std::vector<std::uint32_t> palette;  // 0xRRGGBB
    std::vector<std::uint32_t> masks;    // bit fields: red, green, blue[, alpha] (V4 header when 4)
    bool topDown = false;
    std::vector<std::uint8_t> pixels;  // stored rows as they go into the file
};

std::vector<std::uint8_t> Bmp(const BmpSpec& s, int w = kW, int h = kH) {
    std::vector<std::uint8_t> dib;
    const std::uint32_t headerSize = s.masks.size() == 4 ? 108 : 40;
    Put32(dib, headerSize);
    Put32(dib, static_cast<std::uint32_t>(w));
    Put32(dib, static_cast<std::uint32_t>(s.topDown ? -h : h));
    Put16(dib, 1);
    Put16(dib, static_cast<unsigned>(s.bpp));
    Put32(dib, s.compression);
    Put32(dib, static_cast<std::uint32_t>(s.pixels.size()));
    Put32(dib, 2835);
    Put32(dib, 2835);
    Put32(dib, static_cast<std::uint32_t>(s.palette.size()));
    Put32(dib, 0);
    for (std::uint32_t m : s.masks) Put32(dib, m);
    if (headerSize == 108) dib.resize(108, 0);
    for (std::uint32_t c : s.palette) Put32(dib, c);
    std::vector<std::uint8_t> f = {'B', 'M'};
    const std::uint32_t offset = 14 + static_cast<std::uint32_t>(dib.size());
    Put32(f, offset + static_cast<std::uint32_t>(s.pixels.size()));
    Put32(f, 0);
    Put32(f, offset);
    f.insert(f.end(), dib.begin(), dib.end());
    f.insert(f.end(), s.pixels.begin(), s.pixels.end());
    return f;
}

// Stored rows of a picture: value(x, y) packed at bpp, rows bottom-up unless topDown.
template <typename Value>
std::vector<std::uint8_t> Rows(int bpp, bool topDown, Value value) {
    const std::size_t stride = ((static_cast<std::size_t>(kW) * bpp + 31) / 32) * 4;
    std::vector<std::uint8_t> out(stride * kH, 0);
    for (int sy = 0; sy < kH; ++sy) {
        const int y = topDown ? sy : kH - 1 - sy;
        std::uint8_t* row = out.data() + static_cast<std::size_t>(sy) * stride;
        for (int x = 0; x < kW; ++x) {
            const std::uint32_t v = value(x, y);
            if (bpp < 8) {
                const int per = 8 / bpp;
                row[x / per] |= static_cast<std::uint8_t>(v << (8 - bpp * (x % per + 1)));
            } else {
                for (int b = 0; b < bpp / 8; ++b) row[static_cast<std::size_t>(x) * (bpp / 8) + b] = (v >> (8 * b)) & 0xFF;
            }
        }
    }
    return out;
}

// RLE8 / RLE4: one encoded run per stretch of equal values, rows bottom-up.
std::vector<std::uint8_t> Rle(bool rle4, const std::uint8_t darkIndex, const std::uint8_t lightIndex) {
    std::vector<std::uint8_t> out;
    for (int sy = 0; sy < kH; ++sy) {
        const int y = kH - 1 - sy;
        int x = 0;
        while (x < kW) {
            const bool d = InRect(x, y);
            int n = 0;
            while (x + n < kW && InRect(x + n, y) == d && n < 255) ++n;
            const std::uint8_t v = d ? darkIndex : lightIndex;
            out.push_back(static_cast<std::uint8_t>(n));
            out.push_back(rle4 ? static_cast<std::uint8_t>((v << 4) | v) : v);
            x += n;
        }
        out.push_back(0);
        out.push_back(0);  // end of line
    }
    out.push_back(0);
    out.push_back(1);  // end of bitmap
    return out;
}

MonoImage DecodeOk(const std::vector<std::uint8_t>& bytes, const char* what) {
    MonoImage im;
    std::string message;
    EXPECT_EQ(DecodeMono(bytes, 0, im, &message), Result::Ok) << what << ": " << message;
    return im;
}

TEST(ImagingBmpTest, VariantsGiveTheSameDots) {
    auto mono = [](bool blackFirst) {
        BmpSpec s;
        s.bpp = 1;
        s.palette = blackFirst ? std::vector<std::uint32_t>{0x000000, 0xFFFFFF}
                               : std::vector<std::uint32_t>{0xFFFFFF, 0x000000};
        s.pixels = Rows(1, false, [&](int x, int y) { return InRect(x, y) == blackFirst ? 0u : 1u; });
        return s;
    };
    auto indexed = [](int bpp) {
        BmpSpec s;
        s.bpp = bpp;
        s.palette = {0xFF0000, 0xFFFFFF, 0x000000};  // red is never used
        s.pixels = Rows(bpp, false, [](int x, int y) { return InRect(x, y) ? 2u : 1u; });
        return s;
    };
    BmpSpec rle8 = indexed(8);
    rle8.compression = 1;
    rle8.pixels = Rle(false, 2, 1);
    BmpSpec rle4 = indexed(4);
    rle4.compression = 2;
    rle4.pixels = Rle(true, 2, 1);
    BmpSpec rgb555;
    rgb555.bpp = 16;
    rgb555.pixels = Rows(16, false, [](int x, int y) { return InRect(x, y) ? 0u : 0x7FFFu; });
    BmpSpec rgb565;
    rgb565.bpp = 16;
    rgb565.compression = 3;
    rgb565.masks = {0xF800, 0x07E0, 0x001F};
    rgb565.pixels = Rows(16, false, [](int x, int y) { return InRect(x, y) ? 0u : 0xFFFFu; });
    BmpSpec topDown;
    topDown.topDown = true;
    topDown.pixels = Rows(24, true, [](int x, int y) { return InRect(x, y) ? 0u : 0xFFFFFFu; });
    BmpSpec alpha;  // transparent black around an opaque black rectangle
    alpha.bpp = 32;
    alpha.compression = 3;
    alpha.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    alpha.pixels = Rows(32, false, [](int x, int y) { return InRect(x, y) ? 0xFF000000u : 0x00000000u; });
    BmpSpec xrgb;  // 32-bit without alpha: the top byte is zero everywhere
    xrgb.bpp = 32;
    xrgb.pixels = Rows(32, false, [](int x, int y) { return InRect(x, y) ? 0u : 0x00FFFFFFu; });

    const struct {
        const char* name;
        BmpSpec spec;
        bool kept;
    } cases[] = {{"1-bit black first", mono(true), true},
                 {"1-bit white first", mono(false), true},
                 {"2-bit", indexed(2), false},
                 {"4-bit", indexed(4), false},
                 {"8-bit", indexed(8), false},
                 {"RLE8", rle8, false},
                 {"RLE4", rle4, false},
                 {"16-bit 555", rgb555, false},
                 {"16-bit 565", rgb565, false},
                 {"top-down", topDown, false},
                 {"32-bit alpha", alpha, false},
                 {"32-bit xrgb", xrgb, false}};
    for (const auto& c : cases) {
        const MonoImage im = DecodeOk(Bmp(c.spec), c.name);
        ASSERT_EQ(im.width, kW) << c.name;
        EXPECT_EQ(Mismatches(im), 0) << c.name;
        if (c.kept) {
            EXPECT_EQ(im.palette[0], c.spec.palette[0]) << c.name;
        }
    }
    // Both palette orders keep bits and palette: opposite bits, the same dots.
    const MonoImage a = DecodeOk(Bmp(mono(true)), "a"), b = DecodeOk(Bmp(mono(false)), "b");
    EXPECT_EQ(a.palette[0], 0x000000u);
    EXPECT_EQ(b.palette[0], 0xFFFFFFu);
    EXPECT_NE(a.bits, b.bits);
}

TEST(ImagingBmpTest, RleStopsAtItsData) {
    BmpSpec s;
    s.bpp = 8;
    s.compression = 1;
    s.palette = {0x000000, 0xFFFFFF};
    s.pixels = Rle(false, 0, 1);
    s.pixels.resize(s.pixels.size() - 8);  // no end-of-bitmap mark
    MonoImage im;
    EXPECT_EQ(DecodeMono(Bmp(s), 0, im, nullptr), Result::Corrupt);
    // An absolute run longer than the data left.
    s.pixels = {0x00, 0xFE, 0x01, 0x02};
    EXPECT_EQ(DecodeMono(Bmp(s), 0, im, nullptr), Result::Corrupt);
    // Deltas that leave the image are harmless.
    s.pixels = {0x00, 0x02, 0xFF, 0xFF, 0x00, 0x01};
    EXPECT_EQ(DecodeMono(Bmp(s), 0, im, nullptr), Result::Ok);
}

// An icon holding a 1-bit BMP whose AND mask makes the ring around the
// rectangle transparent; the largest of two entries is taken.
TEST(ImagingIcoTest, LargestEntryWithItsMask) {
    const std::size_t stride = 8;  // 37 bits in 32-bit words
    std::vector<std::uint8_t> dib;
    Put32(dib, 40);
    Put32(dib, kW);
    Put32(dib, 2 * kH);
    Put16(dib, 1);
    Put16(dib, 1);
    Put32(dib, 0);
    Put32(dib, 0);
    Put32(dib, 0);
    Put32(dib, 0);
    Put32(dib, 2);
    Put32(dib, 0);
    Put32(dib, 0x000000);
    Put32(dib, 0x00FFFF);  // not used
    // XOR image: black everywhere; the mask makes everything outside the
    // rectangle transparent, which shows white.
    for (int sy = 0; sy < kH; ++sy) {
        std::vector<std::uint8_t> row(stride, 0);
        dib.insert(dib.end(), row.begin(), row.end());
    }
    for (int sy = 0; sy < kH; ++sy) {
        const int y = kH - 1 - sy;
        std::vector<std::uint8_t> row(stride, 0);
        for (int x = 0; x < kW; ++x)
            if (!InRect(x, y)) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        dib.insert(dib.end(), row.begin(), row.end());
    }
    std::vector<std::uint8_t> small = ReadFile(Fixture("png_1.png"));  // a smaller entry is skipped
    std::vector<std::uint8_t> ico;
    Put16(ico, 0);
    Put16(ico, 1);
    Put16(ico, 2);
    const std::uint32_t first = 6 + 2 * 16;
    auto entry = [&](int w, int h, std::uint32_t size, std::uint32_t offset) {
        ico.push_back(static_cast<std::uint8_t>(w));
        ico.push_back(static_cast<std::uint8_t>(h));
        ico.push_back(0);
        ico.push_back(0);
        Put16(ico, 1);
        Put16(ico, 1);
        Put32(ico, size);
        Put32(ico, offset);
    };
    entry(16, 8, static_cast<std::uint32_t>(small.size()), first);
    entry(kW, kH, static_cast<std::uint32_t>(dib.size()), first + static_cast<std::uint32_t>(small.size()));
    ico.insert(ico.end(), small.begin(), small.end());
    ico.insert(ico.end(), dib.begin(), dib.end());
    EXPECT_EQ(kov::imaging::DetectFormat(ico, 0), Format::Ico);
    const MonoImage im = DecodeOk(ico, "ico");
    EXPECT_EQ(im.width, kW);
    EXPECT_EQ(Mismatches(im), 0);
    // A largest entry cut short by the file's end fails; no smaller entry
    // stands in for it.
    ico.resize(ico.size() - stride * kH / 2);
    MonoImage cut;
    EXPECT_EQ(DecodeMono(ico, 0, cut, nullptr), Result::Corrupt);
}

TEST(ImagingWbmpTest, TypeZeroAndItsLookalikes) {
    std::vector<std::uint8_t> wbmp = {0x00, 0x00, kW, kH};
    const std::size_t stride = (kW + 7) / 8;
    for (int y = 0; y < kH; ++y) {
        std::vector<std::uint8_t> row(stride, 0);
        for (int x = 0; x < kW; ++x)
            if (!InRect(x, y)) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));  // 1 white
        wbmp.insert(wbmp.end(), row.begin(), row.end());
    }
    EXPECT_EQ(kov::imaging::DetectFormat(wbmp, 0), Format::Wbmp);
    const MonoImage im = DecodeOk(wbmp, "wbmp");
    EXPECT_EQ(Mismatches(im), 0);
    EXPECT_EQ(im.palette[0], 0x000000u);
    // A width of 200 takes two header bytes (0x81 0x48).
    std::vector<std::uint8_t> wide = {0x00, 0x00, 0x81, 0x48, 0x02};
    wide.resize(wide.size() + 25 * 2, 0xFF);
    const MonoImage w2 = DecodeOk(wide, "wide");
    EXPECT_EQ(w2.width, 200);
    EXPECT_EQ(w2.height, 2);
    // One byte short or long: no WBMP (and nothing else either).
    for (int delta : {-1, 1}) {
        auto bad = wbmp;
        bad.resize(static_cast<std::size_t>(static_cast<int>(bad.size()) + delta), 0);
        MonoImage out;
        EXPECT_EQ(DecodeMono(bad, 0, out, nullptr), Result::Unsupported) << delta;
    }
}

TEST(ImagingDitherTest, BlackAndWhiteExactGreyHalf) {
    // An 8-bit grey BMP: columns 0..9 black, 10..19 white, 20..59 mid grey (128 and 127).
    const int w = 60, h = 40;
    BmpSpec s;
    s.bpp = 8;
    for (std::uint32_t i = 0; i < 256; ++i) s.palette.push_back(i * 0x010101u);
    const std::size_t stride = 60;
    for (int sy = 0; sy < h; ++sy)
        for (int x = 0; x < w; ++x)
            s.pixels.push_back(static_cast<std::uint8_t>(x < 10 ? 0 : x < 20 ? 255 : x < 40 ? 128 : 127));
    ASSERT_EQ(s.pixels.size(), stride * h);
    const MonoImage im = DecodeOk(Bmp(s, w, h), "grey");
    int black = 0, white = 0, greyDark = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool d = Dark(im, x, y);
            if (x < 10) black += d;
            else if (x < 20) white += !d;
            else greyDark += d;
        }
    EXPECT_EQ(black, 10 * h);
    EXPECT_EQ(white, 10 * h);
    // Floyd-Steinberg keeps the average: about half the grey dots are dark.
    EXPECT_NEAR(greyDark, 40 * h / 2, 40 * h / 10);
}

}  // namespace
