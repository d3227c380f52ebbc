// Test set-up of the service build's symbologies: the barcode test
// environment (own temporary folder, graphics, built-in fonts, codes) with
// types 17-19 installed, and a 1-bit canvas.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kel/code/service/code_service.h"
#include "kel/code/tests/code_test_image.h"
#include "kel/gr/gr.h"

// The string is a local static of an inline function, so every source file that includes this
// header shares one object. It is built on first use and therefore exists when the environment,
// which may be made during static initialisation, takes its address.
inline std::string& CodeServiceTestDir() {
    static std::string dir;
    return dir;
}

class CodeServiceEnv : public CodeTestEnv {
public:
    CodeServiceEnv() : CodeTestEnv("/tmp/kov_code_service_XXXXXX", &CodeServiceTestDir()) {}
    void SetUp() override {
        CodeTestEnv::SetUp();
        CodeServiceInstall();
    }
    void TearDown() override {
        CodeExit();
        std::system(("rm -rf '" + CodeServiceTestDir() + "'").c_str());
    }
};

// A white 1-bit device and its port.
struct CodeServiceCanvas {
    std::uint16_t id = 0;
    TYgrPort port{};
    CodeServiceCanvas(int width, int height) {
        EXPECT_EQ(GrDevCreateSimple(static_cast<std::int16_t>(width), static_cast<std::int16_t>(height), GR_COLOR_MONO,
                                    0, "servicetest", &id),
                  0);
        GrPortInit(GrDevGet(id), &port);
    }
    ~CodeServiceCanvas() { GrDevDispose(id); }
    // The destructor disposes of the device by id, so a copy would dispose of the same device
    // twice.
    CodeServiceCanvas(const CodeServiceCanvas&) = delete;
    CodeServiceCanvas& operator=(const CodeServiceCanvas&) = delete;
    // The high bit of a byte is its leftmost dot: x = 10 reads byte 1 with mask 0x20. There is no
    // range check, so x and y must lie inside the bitmap.
    bool Dot(int x, int y) const {
        const TYgrBitMap& bm = port.portBits;
        return (bm.baseAddr[y * bm.rowBytes + (x >> 3)] & (0x80u >> (x & 7))) != 0;
    }
    int Width() const { return port.portBits.bounds.right - port.portBits.bounds.left; }
    int Height() const { return port.portBits.bounds.bottom - port.portBits.bounds.top; }
    int DotCount() const {
        int n = 0;
        for (int y = 0; y < Height(); ++y)
            for (int x = 0; x < Width(); ++x) n += Dot(x, y) ? 1 : 0;
        return n;
    }
};
