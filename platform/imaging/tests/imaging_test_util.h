// Helpers of the imaging tests: a temporary folder with the fixtures Pillow
// writes (tests/make_fixtures.py), file reading, the dark dots of a decoded
// image and the fixture's rectangle.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/folders/testing/temp_root.h"
#include "platform/imaging/imaging.h"

namespace imagingtest {

// The fixture picture: a black rectangle on white.
constexpr int kW = 37, kH = 13;
constexpr int kX0 = 5, kX1 = 20, kY0 = 3, kY1 = 9;  // inclusive

inline bool InRect(int x, int y) { return x >= kX0 && x <= kX1 && y >= kY0 && y <= kY1; }

inline std::string SourceDir() {
    const char* s = std::getenv("KOV_SOURCE_DIR");
    return s != nullptr ? s : ".";
}

// The process's own folder with every fixture; made once, removed at exit.
inline const std::string& FixtureDir() {
    static const kov::testing::TempRoot tree("kov_imaging_test_");
    static const std::string dir = [] {
        const std::string d = tree.Dir();
        const std::string cmd = "/usr/bin/python3 " + SourceDir() + "/platform/imaging/tests/make_fixtures.py " + d +
                                "/fixtures";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return d;
    }();
    return dir;
}

inline std::string Fixture(const std::string& name) { return FixtureDir() + "/fixtures/" + name; }

inline std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::vector<std::uint8_t>& data) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
}

// A dot is dark when its pixel value's palette colour is dark.
inline bool Dark(const kov::imaging::MonoImage& im, int x, int y) {
    const bool bit = (im.bits[static_cast<std::size_t>(y) * im.rowBytes + x / 8] & (0x80 >> (x % 8))) != 0;
    const std::uint32_t c = im.palette[bit ? 1 : 0];
    const unsigned luma = (299 * (c >> 16) + 587 * ((c >> 8) & 0xFF) + 114 * (c & 0xFF)) / 1000;
    return luma < 128;
}

// Dots that differ from the rectangle; with `edgeSlack` only those farther
// than one dot from its edges count (JPEG ringing).
inline int Mismatches(const kov::imaging::MonoImage& im, bool edgeSlack = false) {
    int bad = 0;
    for (int y = 0; y < im.height; ++y) {
        for (int x = 0; x < im.width; ++x) {
            if (Dark(im, x, y) == InRect(x, y)) continue;
            const bool nearEdge = (x >= kX0 - 1 && x <= kX1 + 1 && y >= kY0 - 1 && y <= kY1 + 1) &&
                                  !(x >= kX0 + 1 && x <= kX1 - 1 && y >= kY0 + 1 && y <= kY1 - 1);
            if (edgeSlack && nearEdge) continue;
            ++bad;
        }
    }
    return bad;
}

// Little-endian writers for hand-made files.
inline void Put16(std::vector<std::uint8_t>& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
inline void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

}  // namespace imagingtest
