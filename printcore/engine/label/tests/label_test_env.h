// Helpers of the label tests: the process's environment (its own temporary
// folder, graphics with the built-in fonts, barcodes, layouts and the render
// device of 640 dots), a recording band callback that puts the bands back
// together, and small file and command helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kel/code/code.h"
#include "kel/code/tests/code_test_image.h"
#include "kel/font/font.h"
#include "kel/lay/lay.h"
#include "platform/folders/testing/temp_root.h"
#include "printcore/engine/label/label.h"
#include "printcore/engine/label/label_bridge.h"
#include "platform/imaging/tests/imaging_test_util.h"

namespace labeltest {

constexpr std::int32_t kDeviceWidth = 640;

inline std::string& TempDirRef() {
    static std::string dir;
    return dir;
}
inline const std::string& TempDir() { return TempDirRef(); }

inline std::string SourceDir() {
    const char* s = std::getenv("KOV_SOURCE_DIR");
    return s != nullptr ? s : ".";
}

// Started once per test process (each test case runs in its own process).
class LabelEnv : public ::testing::Environment {
public:
    void SetUp() override {
        tree_ = std::make_unique<kov::testing::TempRoot>("kov_label_test_");
        TempDirRef() = tree_->Dir();
        tree_->Set("KOV_DUMP_DIR", tree_->Dir());
        ASSERT_EQ(FontInit(), 0);
        ASSERT_EQ(PrintcoreRenderInit(), 0);
        ASSERT_EQ(CodeInit(), 0);
        ASSERT_EQ(LayInit(), 0);
        ASSERT_EQ(PrintcoreRenderDeviceCreate(kDeviceWidth), 0);
    }

private:
    std::unique_ptr<kov::testing::TempRoot> tree_;  // lives as long as the program
};

// One environment for the whole test program.
inline ::testing::Environment* const g_labelEnv = ::testing::AddGlobalTestEnvironment(new LabelEnv);

// Puts the bands of a render back together, row by row.
struct BandRecorder {
    int bands = 0;
    int width = 0;
    int rowBytes = 0;
    std::vector<std::uint8_t> rows;  // rowBytes per row, from row 0
    int top = -1, bottom = 0;        // rows handed out

    static KelErr Callback(TYlayHdr*, std::uintptr_t value, const TYlayBand* band) {
        auto* self = reinterpret_cast<BandRecorder*>(value);
        ++self->bands;
        self->width = band->rect.right - band->rect.left;
        self->rowBytes = band->rowBytes;
        const int from = band->rect.top, to = band->rect.bottom;
        if (self->top < 0 || from < self->top) self->top = from;
        if (to > self->bottom) self->bottom = to;
        if (self->rows.size() < static_cast<std::size_t>(to) * band->rowBytes)
            self->rows.resize(static_cast<std::size_t>(to) * band->rowBytes, 0);
        std::memcpy(self->rows.data() + static_cast<std::size_t>(from) * band->rowBytes, band->rowPtr,
                    static_cast<std::size_t>(to - from) * band->rowBytes);
        return 0;
    }
    std::uintptr_t Value() { return reinterpret_cast<std::uintptr_t>(this); }
    bool Dot(int x, int y) const {
        const std::size_t at = static_cast<std::size_t>(y) * rowBytes + x / 8;
        return at < rows.size() && (rows[at] & (0x80 >> (x % 8))) != 0;
    }
    int DotsIn(int left, int top, int right, int bottom) const {
        int n = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x) n += Dot(x, y);
        return n;
    }
};

using imagingtest::ReadFile;
using imagingtest::WriteFile;

// The command's standard output less trailing line ends.
inline std::string CommandLine(const std::string& cmd) { return CodeTestCommandLine(cmd); }

// Writes an image with Pillow: `draw` is Python code on `im` (mode given).
inline std::string PillowImage(const std::string& name, const std::string& mode, int w, int h,
                               const std::string& draw, const std::string& saveArgs = "") {
    const std::string path = TempDir() + "/" + name;
    const std::string cmd = "/usr/bin/python3 -c \"from PIL import Image, ImageDraw; im = Image.new('" + mode + "', (" +
                            std::to_string(w) + ", " + std::to_string(h) + "), 'white'); d = ImageDraw.Draw(im); " +
                            draw + "; im.save('" + path + "'" + saveArgs + ")\"";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
}

// A label (80 x 60 mm by default) with its layout on the render device.
inline std::unique_ptr<CLabel> Label(std::int32_t widthUm = 80000, std::int32_t heightUm = 60000) {
    return std::make_unique<CLabel>(widthUm, heightUm, nullptr, nullptr, nullptr, nullptr, false);
}

}  // namespace labeltest
