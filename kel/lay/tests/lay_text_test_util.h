// Test helpers of the text, clock and line tests: a 1-bit canvas with its
// port, ink queries, golden BMP images in tests/golden (rewritten when
// KOV_UPDATE_GOLDEN is set; look at them before committing), and fixtures
// that start GR with the built-in fonts (and LAY, with a layout on a canvas).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kel/font/font.h"
#include "kel/font/tests/font_test_util.h"
#include "kel/gr/gr.h"
#include "kel/gr/tests/gr_test_canvas.h"
#include "kel/lay/lay.h"

namespace laytexttest {

// A canvas on a device named "laytest".
struct Canvas : grtest::Canvas {
    Canvas(int w, int h) : grtest::Canvas(w, h, "laytest") {}
};

using grtest::BmpOf;

inline void ExpectGolden(const Canvas& c, const std::string& name) {
    grtest::ExpectGoldenBmp(BmpOf(c), "kel/lay/tests/golden/", name);
}

// The process's own temporary folder; KOV_ROOT and KOV_RUNTIME_ROOT point at it.
inline const std::string& TempDir() {
    static const std::string dir = fonttest::TempDirMake("kellay_text_test");
    return dir;
}

// Restarts the font manager and starts GR with the built-in fonts.
class FontsFixture : public fonttest::FontFixture {
protected:
    void SetUp() override {
        TempDir();
        fonttest::FontFixture::SetUp();
        ASSERT_EQ(GrInit(), 0);
        ASSERT_EQ(FontInstallBuiltin(), 0);
    }
};

// FontsFixture with LAY started; the layout lay_ made by Layout() is freed
// after the test unless the test has freed it and set lay_ to null.
class LayoutFixture : public FontsFixture {
protected:
    void SetUp() override {
        FontsFixture::SetUp();
        ASSERT_EQ(LayInit(), 0);
    }
    void TearDown() override {
        if (lay_) LayFree(lay_);
        lay_ = nullptr;
        FontsFixture::TearDown();
    }
    // A layout over the whole canvas; sizes (entry count, end mark behind)
    // replaces the built-in character-size table.
    TYlayHdr* Layout(Canvas& cv, const TYlayZgr* sizes = nullptr, std::int16_t sizeCount = 0) {
        TYlayDef def{};
        TYlayFrame frame{};
        EXPECT_EQ(LayDefault(&def, &frame), 0);
        frame.layRect = TYgrRect{0, 0, static_cast<std::int16_t>(cv.width), static_cast<std::int16_t>(cv.height)};
        def.devId = static_cast<std::int16_t>(cv.id);
        if (sizes != nullptr) {
            def.zgrPtr = sizes;
            def.zgrNr = sizeCount;
        }
        EXPECT_EQ(LayPut(&def, &lay_), 0);
        return lay_;
    }
    TYlayHdr* lay_ = nullptr;
};

}  // namespace laytexttest
