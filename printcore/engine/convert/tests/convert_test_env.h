// The environment of the print-data tests: the engine core's test set-up
// (own folders, names, store, manual clock), the font and bitmap folders
// below the test's root, one instance opened, claimed and enabled on the
// virtual printer "TEST1" (or on the device layer's scripted back-end), and
// the printed bitmaps read back with Pillow and the barcode decoders.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "printcore/device/kovlineprn_internal.h"
#include "printcore/engine/convert/font_state.h"
#include "printcore/engine/core/engine_label_store.h"
#include "printcore/engine/core/tests/engine_test_env.h"
#include "printcore/engine/fonts/font_host.h"
#include "printcore/engine/tests/command_output.h"

namespace convert_test {

using namespace engine_test;

// Standard output of a command (no shell quoting needed: paths are ours).
inline std::string Command(const std::string& command) { return engine_test_tools::CommandOutput(command); }

// What Pillow sees in a printed bitmap.
struct Picture {
    int width = 0, height = 0;
    int left = -1, top = -1, right = -1, bottom = -1;  // box of the dark dots
    long ink = 0;
};

inline std::string Probe(const std::string& args) {
    return Command(std::string("/usr/bin/python3 ") + PRINTCORE_CONVERT_PROBE + " " + args);
}

inline Picture ReadPicture(const std::string& file) {
    Picture p;
    std::istringstream in(Probe("info " + file));
    in >> p.width >> p.height >> p.left >> p.top >> p.right >> p.bottom >> p.ink;
    return p;
}

inline std::vector<int> Runs(const std::string& file, const char* kind, int at) {
    std::istringstream in(Probe(std::string(kind) + " " + file + " " + std::to_string(at)));
    std::vector<int> out;
    for (int n = 0; in >> n;) out.push_back(n);
    return out;
}

// The dark dots inside a box of a printed bitmap.
inline long InkIn(const std::string& file, int left, int top, int right, int bottom) {
    std::string answer = "0";
    answer += Probe("inkin " + file + " " + std::to_string(left) + " " + std::to_string(top) + " " +
                    std::to_string(right) + " " + std::to_string(bottom));
    return std::stol(answer);
}

// 576 dots: the characters per line of the width classes 1..9.
constexpr std::uint8_t kClasses576[9] = {81, 57, 48, 44, 40, 36, 26, 24, 21};

// Characters per line of the width classes 1..9 by head width, and the
// printer's width class that gives the head width.
struct HeadWidth {
    std::uint32_t dots;
    std::uint8_t printerWidthClass;
    std::uint8_t classes[9];
};
constexpr HeadWidth kHeadWidths[] = {
    {432, 1, {61, 43, 36, 33, 30, 27, 20, 18, 16}},
    {512, 3, {72, 51, 43, 39, 35, 32, 24, 21, 19}},
    {576, 2, {81, 57, 48, 44, 40, 36, 26, 24, 21}},
    {640, 4, {90, 64, 53, 49, 44, 40, 30, 27, 24}},
};

class ConvertTest : public EngineTest {
protected:
    std::uint32_t h_ = 3;
    CQnString text_;
    fs::path bitmaps_, fonts_;

    // Starts the engine and makes instance 3 ready to print: claimed on the
    // virtual printer (real) or the scripted back-end, enabled, the 576-dot
    // line widths set, every folder below the test's root.
    void Ready(bool real = true) {
        Start();
        bitmaps_ = root_ / "dumps" / "bitmaps";  // printed bitmaps lie below the dump folder
        fonts_ = root_ / "fonts";
        for (const fs::path& p : {bitmaps_, fonts_, fonts_ / "fontcache", root_ / "userfonts"}) fs::create_directories(p);
        SetString(PRINTCORE_SECTION_DRIVER, "bitmappath", bitmaps_.string() + "/");
        PrintcoreGlobals& g = PrintcoreGlobalsGet();
        g.fontsPath = (fonts_.string() + "/").c_str();
        g.fontCachePath = ((fonts_ / "fontcache").string() + "/").c_str();  // below the font folder
        g.userFontsPath = ((root_ / "userfonts").string() + "/").c_str();
        PrintcoreFontFoldersSet({g.fontsPath, g.fontCachePath, g.userFontsPath});
        PrintcoreFontFallbackSet({});
        OpenInstance(h_);
        ClaimInstance(h_, real);
        for (std::uint32_t c = 1; c <= 9; ++c) PrintcoreSetLineCharClass(c, kClasses576[c - 1], &h_);
        PrintcoreInstanceAt(h_).deviceEnabled = 1;
    }

    void TearDown() override {
        // KOV_TEST_KEEP_BITMAPS=<folder> keeps the printed bitmaps for a look.
        if (const char* keep = std::getenv("KOV_TEST_KEEP_BITMAPS"); keep != nullptr && !bitmaps_.empty()) {
            const fs::path to = fs::path(keep) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
            std::error_code ec;
            fs::create_directories(to, ec);
            fs::copy(bitmaps_, to, fs::copy_options::overwrite_existing | fs::copy_options::recursive, ec);
        }
        PrintcoreFontFallbackReset();
        EngineTest::TearDown();
    }

    PrintcoreInstance& R() { return PrintcoreInstanceAt(h_); }

    // The virtual printer with this head width, and the instance as a claim
    // on it leaves it before its font set-up: head width, paper width and
    // the classes' characters.
    void UseHeadWidth(const HeadWidth& w) {
        const auto printer = KovLinePrnRecordFind(R().printerHandle);
        ASSERT_NE(printer, nullptr);
        printer->kind->widthClass = w.printerWidthClass;
        printer->kind->dotsPerLine = 0;
        std::uint32_t dots = 0;
        ASSERT_EQ(PrintcoreGetPrinterMaxDotsPerLine(&h_, dots, text_), 0);
        ASSERT_EQ(dots, w.dots);
        R().configCache.maxDotsPerLine = dots;
        R().configCache.paperWidth = static_cast<std::uint16_t>(dots);
        for (std::uint32_t c = 1; c <= 9; ++c) PrintcoreSetLineCharClass(c, w.classes[c - 1], &h_);
    }

    std::int32_t Print(const std::string& data, std::int32_t* extended = nullptr) {
        std::int32_t ext = 0;
        text_ = "";
        const std::int32_t result =
            PrintcorePrintNormal(&h_, data.data(), static_cast<std::uint32_t>(data.size()), &ext, text_);
        if (extended != nullptr) *extended = ext;
        return result;
    }

    // The printed bitmaps, in name order.
    std::vector<std::string> Bitmaps() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(bitmaps_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string BitmapPath(const std::string& name) const { return (bitmaps_ / name).string(); }
    // The only printed bitmap (a failure when there is not exactly one).
    Picture OnlyPicture() {
        const auto names = Bitmaps();
        EXPECT_EQ(names.size(), 1u);
        return names.empty() ? Picture{} : ReadPicture(BitmapPath(names.back()));
    }
    void ClearBitmaps() {
        for (const auto& name : Bitmaps()) fs::remove(bitmaps_ / name);
    }

    // The three DejaVu faces under the built-in TrueType file names.
    void PlaceDejaVu() {
        fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", fonts_ / "simsunbm.ttf");
        fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", fonts_ / "arialunibm.ttf");
        fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", fonts_ / "andalmorbm.ttf");
    }
};

}  // namespace convert_test
