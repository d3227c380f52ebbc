// Test helpers: a temporary folder per test process and small fonts built
// from hand-made glyphs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "kel/font/font.h"
#include "platform/folders/testing/temp_root.h"

namespace fonttest {

// Makes a fresh folder $TMPDIR/<prefix>_XXXXXX and points KOV_ROOT and
// KOV_RUNTIME_ROOT at it; it lasts as long as the process.
inline std::string TempDirMake(const char* prefix) {
    static std::list<kov::testing::TempRoot> trees;  // removed at exit
    return trees.emplace_back(std::string(prefix) + "_").Dir();
}

// The process's own temporary folder; KOV_ROOT and KOV_RUNTIME_ROOT point at it.
inline const std::string& TempDir() {
    static const std::string dir = TempDirMake("kelfont_test");
    return dir;
}

struct Glyph {
    std::uint32_t code;
    std::uint16_t width, rows;
    std::int16_t bx, by, adv;
    std::vector<std::string> picture;  // rows of '#' and '.'
};

inline std::vector<std::uint8_t> Bits(const Glyph& g, std::uint16_t pitch) {
    std::vector<std::uint8_t> bits(std::size_t{pitch} * g.rows, 0);
    for (std::size_t y = 0; y < g.picture.size() && y < g.rows; ++y)
        for (std::size_t x = 0; x < g.picture[y].size() && x < g.width; ++x)
            if (g.picture[y][x] == '#') bits[y * pitch + x / 8] |= 0x80 >> (x % 8);
    return bits;
}

// A filled glyph of the given size (no picture needed).
inline Glyph Block(std::uint32_t code, std::uint16_t w, std::uint16_t h, std::int16_t adv) {
    Glyph g{code, w, h, 0, static_cast<std::int16_t>(h), adv, {}};
    for (int y = 0; y < h; ++y) g.picture.push_back(std::string(w, '#'));
    return g;
}

// Builds a self-checking font with MISC from glyphs; fontNo, optional family.
inline std::vector<std::uint8_t> MakeFont(const std::vector<Glyph>& glyphs, std::uint32_t fontNo = 0x0101,
                                          const char* hdrName = "test", const char* family = "Test",
                                          bool bearingFix = true) {
    TYfontBm* b = nullptr;
    EXPECT_EQ(KelFontBmCreate(&b), 0);
    KelFontBmFontNrSet(b, fontNo);
    KelFontBmHdrNameSet(b, hdrName);
    KelFontBmFamilyNameSet(b, family);
    KelFontBmBearingFixSet(b, bearingFix ? 1 : 0);
    for (const Glyph& g : glyphs) {
        const std::uint16_t pitch = static_cast<std::uint16_t>((g.width + 7) / 8);
        const auto bits = Bits(g, pitch);
        EXPECT_EQ(KelFontBmGlyphAdd(b, g.code, g.width, g.rows, g.bx, g.by, g.adv, pitch, bits.data()), 0);
    }
    EXPECT_EQ(KelFontBmBuild(b), 0);
    std::uint32_t size = 0;
    const std::uint8_t* data = KelFontBmBinaryGet(b, &size);
    std::vector<std::uint8_t> out(data, data + size);
    KelFontBmDispose(b);
    return out;
}

inline std::uint16_t Rd16(const std::vector<std::uint8_t>& d, std::size_t o) {
    return static_cast<std::uint16_t>((d[o] << 8) | d[o + 1]);
}
inline std::uint32_t Rd32(const std::vector<std::uint8_t>& d, std::size_t o) {
    return (std::uint32_t{d[o]} << 24) | (std::uint32_t{d[o + 1]} << 16) | (std::uint32_t{d[o + 2]} << 8) | d[o + 3];
}
inline void Wr16(std::vector<std::uint8_t>& d, std::size_t o, std::uint32_t v) {
    d[o] = static_cast<std::uint8_t>(v >> 8);
    d[o + 1] = static_cast<std::uint8_t>(v);
}
inline void Wr32(std::vector<std::uint8_t>& d, std::size_t o, std::uint32_t v) {
    Wr16(d, o, v >> 16);
    Wr16(d, o + 2, v & 0xFFFF);
}

// Opens data in a fresh handle; the result of KelFontOpen.
inline KelErr OpenResult(const std::uint8_t* data, std::size_t size) {
    TYfontBlk* h = nullptr;
    KelFontNew(&h);
    KelFontPtrSet(h, data, static_cast<std::uint32_t>(size));
    const KelErr err = KelFontOpen(h);
    KelFontDispose(h);
    return err;
}

// Restarts the font manager around each test.
class FontFixture : public ::testing::Test {
protected:
    void SetUp() override {
        TempDir();
        FontExit();
        ASSERT_EQ(FontInit(), 0);
    }
    void TearDown() override { FontExit(); }
};

}  // namespace fonttest
