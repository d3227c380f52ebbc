// Drawing-test helpers shared by the GR, text and layout tests: a 1-bit canvas
// on a device of its own with ink queries, a 1-bit BMP writer, and the check
// against golden BMP images (KOV_UPDATE_GOLDEN set rewrites the image; look at
// it before committing). The caller points KOV_ROOT at its own folder first.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kel/gr/gr.h"

namespace grtest {

// A monochrome device of w x h dots named devName and a port on it.
struct Canvas {
    std::uint16_t id = 0;
    TYgrPort port{};
    int width, height;
    Canvas(int w, int h, const char* devName) : width(w), height(h) {
        EXPECT_EQ(GrDevCreateSimple(static_cast<std::int16_t>(w), static_cast<std::int16_t>(h), GR_COLOR_MONO, 0,
                                    devName, &id),
                  0);
        EXPECT_EQ(GrPortInit(GrDevGet(id), &port), 0);
    }
    ~Canvas() { GrDevDispose(id); }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;
    // False outside the canvas.
    bool Pixel(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return false;
        const TYgrBitMap& b = port.portBits;
        return b.baseAddr[y * b.rowBytes + x / 8] & (0x80 >> (x % 8));
    }
    int Ink() const {
        int n = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) n += Pixel(x, y);
        return n;
    }
    // Bounding box of the ink: left, top, right, bottom (exclusive); all 0 without ink.
    std::array<int, 4> Box() const {
        std::array<int, 4> b{width, height, 0, 0};
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (Pixel(x, y)) b = {std::min(b[0], x), std::min(b[1], y), std::max(b[2], x + 1), std::max(b[3], y + 1)};
        if (b[2] == 0) b = {0, 0, 0, 0};
        return b;
    }
    void Clear() {
        const TYgrBitMap& b = port.portBits;
        std::fill(b.baseAddr, b.baseAddr + b.rowBytes * height, 0);
    }
    std::vector<bool> Pixels() const {
        std::vector<bool> v;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) v.push_back(Pixel(x, y));
        return v;
    }
};

// Which palette entry of a written BMP is black: the ink's bit value. Golden
// images are compared byte for byte, so each set of images keeps its own.
enum class BmpInkBit { Zero, One };

// A 1-bit BMP of width x rows dots (bottom-up rows padded to 4 bytes), the ink
// black; ink(x, y) tells whether dot (x, y) is inked.
template <typename InkAt>
std::vector<std::uint8_t> Bmp1Make(int width, int rows, BmpInkBit inkBit, const InkAt& ink) {
    const int rowBytes = ((width + 31) / 32) * 4;
    const int dataSize = rowBytes * rows;
    std::vector<std::uint8_t> f(62 + dataSize, 0);
    auto put = [&](int o, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) f[o + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    const bool inkIsOne = inkBit == BmpInkBit::One;
    f[0] = 'B', f[1] = 'M';
    put(2, static_cast<std::uint32_t>(f.size()), 4);
    put(10, 62, 4);
    put(14, 40, 4);
    put(18, static_cast<std::uint32_t>(width), 4);
    put(22, static_cast<std::uint32_t>(rows), 4);
    put(26, 1, 2);
    put(28, 1, 2);
    put(34, static_cast<std::uint32_t>(dataSize), 4);
    put(46, 2, 4);
    put(54, inkIsOne ? 0xFFFFFF : 0x000000, 4);  // index 0
    put(58, inkIsOne ? 0x000000 : 0xFFFFFF, 4);  // index 1
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < width; ++x)
            if (static_cast<bool>(ink(x, y)) == inkIsOne) f[62 + (rows - 1 - y) * rowBytes + x / 8] |= 0x80 >> (x % 8);
    return f;
}

// A BMP of the whole canvas with black at index 0.
inline std::vector<std::uint8_t> BmpOf(const Canvas& c) {
    return Bmp1Make(c.width, c.height, BmpInkBit::Zero, [&c](int x, int y) { return c.Pixel(x, y); });
}

// Compares bmp with the golden image name in goldenDir (a folder below
// KOV_SOURCE_DIR, ending in '/'), or writes it there when KOV_UPDATE_GOLDEN is set.
inline void ExpectGoldenBmp(const std::vector<std::uint8_t>& bmp, const std::string& goldenDir, const std::string& name) {
    const char* src = std::getenv("KOV_SOURCE_DIR");
    const std::string path = std::string(src ? src : ".") + "/" + goldenDir + name;
    if (std::getenv("KOV_UPDATE_GOLDEN")) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        std::fwrite(bmp.data(), 1, bmp.size(), f);
        std::fclose(f);
        return;
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << path << " (KOV_UPDATE_GOLDEN=1 writes it)";
    std::vector<std::uint8_t> want(bmp.size() + 16);
    want.resize(std::fread(want.data(), 1, want.size(), f));
    std::fclose(f);
    EXPECT_EQ(want, bmp) << name << " (KOV_UPDATE_GOLDEN=1 rewrites it)";
}

}  // namespace grtest
