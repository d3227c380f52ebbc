// Test helpers of the text, clock and line tests: a 1-bit canvas with its
// port, ink queries, and golden BMP images in tests/golden (rewritten when
// KOV_UPDATE_GOLDEN is set; look at them before committing).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kel/gr/gr.h"

namespace laytexttest {

struct Canvas {
    std::uint16_t id = 0;
    TYgrPort port{};
    int width, height;
    Canvas(int w, int h) : width(w), height(h) {
        EXPECT_EQ(GrDevCreateSimple(static_cast<std::int16_t>(w), static_cast<std::int16_t>(h), GR_COLOR_MONO, 0,
                                    "laytest", &id),
                  0);
        EXPECT_EQ(GrPortInit(GrDevGet(id), &port), 0);
    }
    ~Canvas() { GrDevDispose(id); }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;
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

// A 1-bit BMP of the canvas (bottom-up rows padded to 4 bytes; ink black).
inline std::vector<std::uint8_t> BmpOf(const Canvas& c) {
    const int rowBytes = ((c.width + 31) / 32) * 4;
    const int dataSize = rowBytes * c.height;
    std::vector<std::uint8_t> f(62 + dataSize, 0);
    auto put = [&](int o, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) f[o + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    f[0] = 'B', f[1] = 'M';
    put(2, static_cast<std::uint32_t>(f.size()), 4);
    put(10, 62, 4);
    put(14, 40, 4);
    put(18, static_cast<std::uint32_t>(c.width), 4);
    put(22, static_cast<std::uint32_t>(c.height), 4);
    put(26, 1, 2);
    put(28, 1, 2);
    put(34, static_cast<std::uint32_t>(dataSize), 4);
    put(46, 2, 4);
    put(54, 0x000000, 4);  // index 0 black
    put(58, 0xFFFFFF, 4);  // index 1 white
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
            if (!c.Pixel(x, y)) f[62 + (c.height - 1 - y) * rowBytes + x / 8] |= 0x80 >> (x % 8);
    return f;
}

inline void ExpectGolden(const Canvas& c, const std::string& name) {
    const char* src = std::getenv("KOV_SOURCE_DIR");
    const std::string path = std::string(src ? src : ".") + "/kel/lay/tests/golden/" + name;
    const auto bmp = BmpOf(c);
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
    EXPECT_EQ(want, bmp) << name;
}

// The process's own temporary folder; KOV_ROOT and KOV_RUNTIME_ROOT point at it.
inline const std::string& TempDir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/kellay_text_test_XXXXXX";
        const char* made = mkdtemp(tmpl);
        std::string d = made ? made : "/tmp";
        setenv("KOV_ROOT", d.c_str(), 1);
        setenv("KOV_RUNTIME_ROOT", d.c_str(), 1);
        return d;
    }();
    return dir;
}

}  // namespace laytexttest
