// Helpers of the GR tests: a private folder per test process, a device with
// its port, random bitmaps and a pixel-by-pixel reference painter.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kel/gr/gr.h"
#include "platform/folders/testing/temp_root.h"

namespace grtest {

// Points every Kel folder at a fresh temporary directory.
inline std::string TempRootSet() {
    static const kov::testing::TempRoot tree("gr_test_");  // removed at exit
    return tree.Dir();
}

// One device and a port on it, disposed at the end of the test.
struct DevPort {
    std::uint16_t id = 0;
    TYgrDevBlk* dev = nullptr;
    TYgrPort port{};
    KelErr err = 0;
    DevPort(int w, int h, std::uint16_t colorType = GR_COLOR_MONO, std::uint32_t flags = 0) {
        TempRootSet();
        err = GrDevCreateSimple(static_cast<std::int16_t>(w), static_cast<std::int16_t>(h), colorType, flags, nullptr, &id);
        if (err == 0) {
            dev = GrDevGet(id);
            GrPortInit(dev, &port);
        }
    }
    ~DevPort() {
        if (dev != nullptr) GrDevDispose(id);
    }
    DevPort(const DevPort&) = delete;
    DevPort& operator=(const DevPort&) = delete;
};

// A plain 1-bit bitmap owned by the test, with rows padded like device rows.
struct Bits1 {
    std::vector<std::uint8_t> mem;
    TYgrBitMap bm{};
    Bits1(int w, int h, int left = 0, int top = 0) {
        const int rb = ((w + 31) / 32) * 4;
        mem.assign(static_cast<std::size_t>(rb) * (h > 0 ? h : 1), 0);
        bm.baseAddr = mem.data();
        bm.rowBytes = static_cast<std::int16_t>(rb);
        bm.bounds = TYgrRect{static_cast<std::int16_t>(left), static_cast<std::int16_t>(top),
                             static_cast<std::int16_t>(left + w), static_cast<std::int16_t>(top + h)};
        bm.bitsPixel = 1;
    }
    int W() const { return bm.bounds.right - bm.bounds.left; }
    int H() const { return bm.bounds.bottom - bm.bounds.top; }
    // In bounds coordinates.
    bool Get(int x, int y) const {
        const int c = x - bm.bounds.left, r = y - bm.bounds.top;
        return (mem[static_cast<std::size_t>(r * bm.rowBytes + (c >> 3))] & (0x80 >> (c & 7))) != 0;
    }
    void Set(int x, int y, bool v) {
        const int c = x - bm.bounds.left, r = y - bm.bounds.top;
        std::uint8_t& b = mem[static_cast<std::size_t>(r * bm.rowBytes + (c >> 3))];
        if (v) {
            b = static_cast<std::uint8_t>(b | (0x80 >> (c & 7)));
        } else {
            b = static_cast<std::uint8_t>(b & ~(0x80 >> (c & 7)));
        }
    }
    void Randomize(std::mt19937& rng) {
        for (auto& b : mem) b = static_cast<std::uint8_t>(rng());
    }
};

// Pixel (x, y) of a port's 1-bit bitmap in bitmap coordinates.
inline bool PortBit(const TYgrPort& p, int x, int y) {
    return (p.portBits.baseAddr[y * p.portBits.rowBytes + (x >> 3)] & (0x80 >> (x & 7))) != 0;
}

inline TYgrRect RandomRect(std::mt19937& rng, int lo, int hi) {
    std::uniform_int_distribution<int> d(lo, hi);
    int a = d(rng), b = d(rng), c = d(rng), e = d(rng);
    if (a > b) std::swap(a, b);
    if (c > e) std::swap(c, e);
    return TYgrRect{static_cast<std::int16_t>(a), static_cast<std::int16_t>(c), static_cast<std::int16_t>(b),
                    static_cast<std::int16_t>(e)};
}

}  // namespace grtest
