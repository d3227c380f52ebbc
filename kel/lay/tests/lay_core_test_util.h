// Test helpers of the layout core: a temporary folder per test process, the
// started managers with the built-in fonts, a layout on its own device,
// pixel access, and golden BMP images (KOV_UPDATE_GOLDEN=1 rewrites them).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kel/code/code.h"
#include "kel/font/font.h"
#include "kel/gr/gr.h"
#include "kel/init/kel_init.h"
#include "kel/lay/lay.h"
#include "kel/trace/trace.h"

namespace laycoretest {

inline const std::string& TempDir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/laycore_test_XXXXXX";
        const char* made = mkdtemp(tmpl);
        std::string d = made ? made : "/tmp";
        setenv("KOV_ROOT", d.c_str(), 1);
        setenv("KOV_RUNTIME_ROOT", d.c_str(), 1);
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
    const int w = t.Width();
    const int rowBytes = ((w + 31) / 32) * 4;
    const int dataSize = rowBytes * rows;
    std::vector<std::uint8_t> f(62 + dataSize, 0);
    auto put = [&](int o, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) f[o + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    f[0] = 'B', f[1] = 'M';
    put(2, static_cast<std::uint32_t>(f.size()), 4);
    put(10, 62, 4);
    put(14, 40, 4);
    put(18, static_cast<std::uint32_t>(w), 4);
    put(22, static_cast<std::uint32_t>(rows), 4);
    put(26, 1, 2);
    put(28, 1, 2);
    put(34, static_cast<std::uint32_t>(dataSize), 4);
    put(46, 2, 4);
    put(54, 0xFFFFFF, 4);
    put(58, 0x000000, 4);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < w; ++x)
            if (t.Pixel(x, y)) f[62 + (rows - 1 - y) * rowBytes + x / 8] |= 0x80 >> (x % 8);
    return f;
}

inline void ExpectGolden(const TestLayout& t, const std::string& name, int rows = -1) {
    const char* src = std::getenv("KOV_SOURCE_DIR");
    const std::string dir = std::string(src ? src : ".") + "/kel/lay/tests/golden/";
    const auto bmp = BmpOf(t, rows);
    if (std::getenv("KOV_UPDATE_GOLDEN")) {
        FILE* f = std::fopen((dir + name).c_str(), "wb");
        ASSERT_NE(f, nullptr) << dir + name;
        std::fwrite(bmp.data(), 1, bmp.size(), f);
        std::fclose(f);
        return;
    }
    FILE* f = std::fopen((dir + name).c_str(), "rb");
    ASSERT_NE(f, nullptr) << dir + name;
    std::vector<std::uint8_t> want(bmp.size() + 16);
    want.resize(std::fread(want.data(), 1, want.size(), f));
    std::fclose(f);
    EXPECT_EQ(want, bmp) << name << " (KOV_UPDATE_GOLDEN=1 rewrites it)";
}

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
