// Helpers of the barcode tests that read printed symbols back with the
// installed decoders: the test environment, GS1 data, a 1-bit BMP writer and
// a command runner.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kel/code/code.h"
#include "kel/font/font.h"
#include "kel/gr/gr.h"
#include "platform/folders/testing/temp_root.h"

// Gives the test process its own temporary folder (its name starts with
// `tag`), points KOV_ROOT and KOV_RUNTIME_ROOT at it, stores its path in
// *dir, and starts graphics, the built-in fonts and the codes.
class CodeTestEnv : public ::testing::Environment {
public:
    CodeTestEnv(const char* tag, std::string* dir) : tag_(tag), dir_(dir) {}
    void SetUp() override {
        tree_ = std::make_unique<kov::testing::TempRoot>(tag_);
        *dir_ = tree_->Dir();
        ASSERT_EQ(GrInit(), 0);
        FontInstallBuiltin();
        ASSERT_EQ(CodeInit(), 0);
    }

private:
    std::string tag_;
    std::string* dir_;
    std::unique_ptr<kov::testing::TempRoot> tree_;  // lives as long as the program
};

// GS1 data with "^" standing for FNC1.
inline std::string CodeTestGs1(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        if (c == '^') c = static_cast<char>(CODE_FNC1);
    }
    return out;
}

// Writes a 1-bit bitmap as a BMP file in which set bits are black.
inline void CodeTestBmpWrite(const std::string& path, const TYgrBitMap& bm) {
    const int w = bm.bounds.right - bm.bounds.left;
    const int h = bm.bounds.bottom - bm.bounds.top;
    const int stride = ((w + 31) / 32) * 4;
    const std::uint32_t dataSize = static_cast<std::uint32_t>(stride * h);
    const std::uint32_t offset = 14 + 40 + 8;
    std::vector<std::uint8_t> f(offset + dataSize, 0);
    auto u16 = [&](std::size_t at, std::uint32_t v) {
        f[at] = v & 0xFF;
        f[at + 1] = (v >> 8) & 0xFF;
    };
    auto u32 = [&](std::size_t at, std::uint32_t v) {
        u16(at, v & 0xFFFF);
        u16(at + 2, v >> 16);
    };
    f[0] = 'B';
    f[1] = 'M';
    u32(2, static_cast<std::uint32_t>(f.size()));
    u32(10, offset);
    u32(14, 40);
    u32(18, static_cast<std::uint32_t>(w));
    u32(22, static_cast<std::uint32_t>(h));
    u16(26, 1);
    u16(28, 1);
    u32(34, dataSize);
    u32(46, 2);
    f[54] = f[55] = f[56] = 0xFF;  // colour 0 white, colour 1 black
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* src = bm.baseAddr + static_cast<std::ptrdiff_t>(y) * bm.rowBytes;
        std::memcpy(&f[offset + static_cast<std::size_t>(h - 1 - y) * stride], src, static_cast<std::size_t>((w + 7) / 8));
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
}

// Everything a command writes to its standard output, bytes unchanged.
inline std::string CodeTestCommandOutput(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The command's output less its trailing line ends.
inline std::string CodeTestCommandLine(const std::string& cmd) {
    std::string out = CodeTestCommandOutput(cmd);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}
