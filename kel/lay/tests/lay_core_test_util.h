// Test helpers of the layout core: a temporary folder per test process, the
// started managers with the built-in fonts, a layout on its own device,
// pixel access, barcode requests, and golden BMP images (KOV_UPDATE_GOLDEN=1
// rewrites them).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kel/code/code.h"
#include "kel/font/font.h"
#include "kel/font/tests/font_test_util.h"
#include "kel/gr/tests/gr_test_canvas.h"
#include "kel/gr/gr.h"
#include "kel/init/kel_init.h"
#include "kel/lay/lay.h"
#include "kel/trace/trace.h"

namespace laycoretest {

// The process's own temporary folder; KOV_ROOT, KOV_RUNTIME_ROOT and (for its
// dumps/ folder) KOV_DUMP_DIR point at it.
inline const std::string& TempDir() {
    static const std::string dir = [] {
        std::string d = fonttest::TempDirMake("laycore_test");
        setenv("KOV_DUMP_DIR", (d + "/dumps").c_str(), 1);
        return d;
    }();
    return dir;
}

inline std::string DumpDir() { return TempDir() + "/dumps"; }

// A layout of width x height dots on a device of its own (deviceHeight rows).
struct TestLayout {
    std::uint16_t devId = 0;
    TYlayHdr* lay = nullptr;
    TestLayout(int width, int height, TYlayAttr attr = 0, int deviceHeight = 0, std::uint16_t wantId = 0) {
        if (deviceHeight == 0) deviceHeight = height;
        const std::uint32_t flags = wantId != 0 ? GR_DEVF_ID : 0;
        devId = wantId;
        EXPECT_EQ(GrDevCreateSimple(static_cast<std::int16_t>(width), static_cast<std::int16_t>(deviceHeight),
                                    GR_COLOR_MONO, flags, "lay", &devId), 0);
        TYlayDef def;
        TYlayFrame frame;
        LayDefault(&def, &frame);
        frame.layRect = TYgrRect{0, 0, static_cast<std::int16_t>(width), static_cast<std::int16_t>(height)};
        frame.attr = attr;
        def.devId = static_cast<std::int16_t>(devId);
        EXPECT_EQ(LayPut(&def, &lay), 0);
    }
    ~TestLayout() {
        if (lay != nullptr) LayFree(lay);
        GrDevDispose(devId);
    }
    TestLayout(const TestLayout&) = delete;
    TestLayout& operator=(const TestLayout&) = delete;

    TYlayForm* Field(TYlayFtyp kind, TYgrRect rect, TYlayAttr attr = 0, const void* data = nullptr,
                     std::int32_t dataLen = -1, std::int16_t inhNr = 1) {
        TYlayFeldDef d;
        LayFeldDefault(&d);
        d.ftyp = kind;
        d.inhNr = inhNr;
        d.feldRect = rect;
        d.attr = attr;
        d.data = data;
        d.dataLen = dataLen;
        d.font = 0;
        d.groesse = 1;
        TYlayForm* f = nullptr;
        EXPECT_EQ(LayFeldPut(lay, &d, &f), 0);
        if (f != nullptr) LayFeldAktiv(f);
        return f;
    }
    const TYgrBitMap& Bits() const { return lay->port.portBits; }
    int Width() const { return Bits().bounds.right - Bits().bounds.left; }
    int Rows() const { return Bits().bounds.bottom - Bits().bounds.top; }
    bool Pixel(int x, int y) const { return Bits().baseAddr[y * Bits().rowBytes + x / 8] & (0x80 >> (x % 8)); }
    int Ink(int top = 0, int bottom = -1) const {
        if (bottom < 0) bottom = Rows();
        int n = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = 0; x < Width(); ++x) n += Pixel(x, y);
        return n;
    }
    // Ink bounding box: left, top, right, bottom (exclusive); all 0 when empty.
    std::array<int, 4> Box() const {
        std::array<int, 4> b{Width(), Rows(), 0, 0};
        for (int y = 0; y < Rows(); ++y)
            for (int x = 0; x < Width(); ++x)
                if (Pixel(x, y)) b = {std::min(b[0], x), std::min(b[1], y), std::max(b[2], x + 1), std::max(b[3], y + 1)};
        if (b[2] == 0) b = {0, 0, 0, 0};
        return b;
    }
    std::vector<std::uint8_t> Rows8(int top, int bottom) const {
        return std::vector<std::uint8_t>(Bits().baseAddr + top * Bits().rowBytes, Bits().baseAddr + bottom * Bits().rowBytes);
    }
};

// Starts GR (with fonts), CODE and LAY in the test's temporary folder.
class LayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        TempDir();
        ASSERT_EQ(GrInit(), 0);
        FontInstallBuiltin();
        ASSERT_EQ(LayInit(), 0);
        LayCallbackSet(nullptr);
    }
    void TearDown() override { LayCallbackSet(nullptr); }
};

// A 1-bit BMP of rows [0, rows) of a layout's bitmap (black ink).
inline std::vector<std::uint8_t> BmpOf(const TestLayout& t, int rows = -1) {
    if (rows < 0) rows = t.Rows();
    return grtest::Bmp1Make(t.Width(), rows, grtest::BmpInkBit::One, [&t](int x, int y) { return t.Pixel(x, y); });
}

inline void ExpectGolden(const TestLayout& t, const std::string& name, int rows = -1) {
    grtest::ExpectGoldenBmp(BmpOf(t, rows), "kel/lay/tests/golden/", name);
}

// A barcode request over its own copy of the data (codeStr points into it).
struct TestCode {
    char digits[32]{};
    TYcodeBlk blk;
    TestCode(const char* data, TYcodeType type, std::uint16_t dots, std::uint16_t height) {
        CodeBlkDefault(&blk);
        std::snprintf(digits, sizeof digits, "%s", data);
        blk.codeStr = digits;
        blk.codeID = type;
        blk.codeDots = dots;
        blk.codeHeight = height;
    }
    TestCode(const TestCode&) = delete;
    TestCode& operator=(const TestCode&) = delete;
};

// Trace lines of the layout manager, read through the capture sink while the
// object lives (the trace is switched on at level 1 and off again after).
struct TraceLines {
    std::vector<std::string> lines;
    TraceLines() {
        KelInitArgClear();
        KelInitArgParse("--kel-trace-level 1");
        TraceInit();
        TraceCaptureSet(&TraceLines::Capture, this);
    }
    ~TraceLines() {
        TraceCaptureSet(nullptr, nullptr);
        KelInitArgClear();
        TraceInit();
    }
    TraceLines(const TraceLines&) = delete;
    TraceLines& operator=(const TraceLines&) = delete;
    static void Capture(std::uint16_t mgr, std::int16_t, const char* message, void* context) {
        if (mgr == KEL_MGR_LAY) static_cast<TraceLines*>(context)->lines.emplace_back(message);
    }
    std::string All() const {
        std::string s;
        for (const auto& l : lines) s += l;
        return s;
    }
    bool Has(const std::string& part) const { return All().find(part) != std::string::npos; }
    // The lines that begin with a prefix, in order.
    std::vector<std::string> Starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
};

// Bands received by a render callback.
struct BandLog {
    std::vector<TYlayBand> bands;
    std::vector<std::vector<std::uint8_t>> rows;
    KelErr answer = 0;
    static KelErr Callback(TYlayHdr*, std::uintptr_t value, const TYlayBand* band) {
        auto* log = reinterpret_cast<BandLog*>(value);
        log->bands.push_back(*band);
        const int n = band->rect.bottom - band->rect.top;
        log->rows.emplace_back(band->rowPtr, band->rowPtr + n * band->rowBytes);
        return log->answer;
    }
    std::uintptr_t Value() { return reinterpret_cast<std::uintptr_t>(this); }
};

// "ICON" data: width, height and rows of '#'/'.' pictures.
inline std::vector<std::uint8_t> Icon(const std::vector<std::string>& picture) {
    const int h = static_cast<int>(picture.size());
    const int w = h > 0 ? static_cast<int>(picture[0].size()) : 0;
    const int rowBytes = ((w - 1) >> 4) * 2 + 2;
    std::vector<std::uint8_t> d(4 + rowBytes * h, 0);
    d[0] = static_cast<std::uint8_t>(w >> 8), d[1] = static_cast<std::uint8_t>(w);
    d[2] = static_cast<std::uint8_t>(h >> 8), d[3] = static_cast<std::uint8_t>(h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (picture[y][x] == '#') d[4 + y * rowBytes + x / 8] |= 0x80 >> (x % 8);
    return d;
}

// "RGN " data from a box and bands {y, from, to, from, to, ...}.
inline std::vector<std::uint8_t> Region(std::array<int, 4> box, const std::vector<std::vector<int>>& bands) {
    std::vector<int> words{0, box[0], box[1], box[2], box[3]};
    for (const auto& b : bands) {
        for (int v : b) words.push_back(v);
        words.push_back(0x7FFF);
    }
    words.push_back(0x7FFF);
    words[0] = static_cast<int>(words.size() * 2);
    std::vector<std::uint8_t> d;
    for (int v : words) {
        d.push_back(static_cast<std::uint8_t>(v >> 8));
        d.push_back(static_cast<std::uint8_t>(v));
    }
    return d;
}

}  // namespace laycoretest
