// Font preparation speed, each next to its anchor:
// - preparation of ArialUnicodeBM's four styles at 576 dots from their cache
//   files, against FontFileInstall of the same 36 cache files alone;
// - one user style's nine line widths from TrueType (measuring, building,
//   writing the cache files, installing), against FreeType rendering the same
//   glyphs at the same sizes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kel/font/font.h"
#include "kel/text/text.h"
#include "kel/util/util.h"
#include "printcore/engine/fonts/font_host.h"
#include "printcore/engine/fonts/font_manager.h"
#include "printcore/engine/fonts/font_prepare.h"
#include "printcore/engine/fonts/font_setup.h"
#include "printcore/engine/fonts/tests/font_temp_folders.h"

namespace {

constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// With four styles, these nine widths give the 36 cache files that the first pair of benchmarks
// works on.
constexpr std::uint8_t kWidths576[9] = {21, 24, 26, 36, 40, 44, 48, 57, 81};

// The font code asks its host about instances, so the benchmarks need one even without a printer.
// Its answers don't depend on the instance number, and its tracing is silent so that trace output
// stays out of the timings.
struct QuietHost : PrintcoreFontHost {
    bool InstanceInfo(std::uint32_t, PrintcoreFontInstanceInfo& out) override {
        out.dotsPerLine = 576;
        for (int i = 0; i < 9; ++i) out.lineChars[i] = kWidths576[i];
        return true;
    }
    // With 0 here FontMissingCharCallback returns before it notes a character, so no completion
    // work builds up between iterations.
    std::uint32_t RenderedInstance() override { return 0; }
    bool FontsCompleting(std::uint32_t) override { return false; }
    void FontsCompletingSet(std::uint32_t, bool) override {}
    bool SecondPass(std::uint32_t) override { return false; }
    void Trace(int, const char*, const char*, std::uint32_t, int) override {}
    bool TraceOn(int) override { return false; }
};

// Folders below a temporary directory, removed at the end of the run.
struct BenchFolders : fonttestenv::FontTempFolders {
    QuietHost host;
    // The host is registered before the folders are made. Both font names receive the same DejaVu
    // file, which is also the one the FreeType anchor opens, so both sides work from equal
    // outlines. copy_file throws when its source is missing or its target exists.
    BenchFolders() {
        PrintcoreFontHostSet(&host);
        if (!Make("printcore_font_bench")) return;
        std::filesystem::copy_file(kDejaVuSans, fonts + "arialunibm.ttf");
        std::filesystem::copy_file(kDejaVuSans, user + "sans.ttf");
    }
    ~BenchFolders() {
        // The registered pointer refers to a member of this object, so it must be withdrawn before
        // the member goes.
        PrintcoreFontHostSet(nullptr);
        Remove();
    }
    void ClearCache() {
        for (const auto& name : CacheFiles()) std::filesystem::remove(cache + name);
    }
};

BenchFolders& Folders() {
    // Built at the first call and destroyed at normal program exit, so the benchmarks share one
    // set of folders and must reset the state themselves.
    static BenchFolders folders;
    return folders;
}

std::uint32_t handle = 1;

// Styles 0 to 3 are regular, bold, italic and bold italic. The results are joined with OR, so zero
// means that all four succeeded, while a nonzero value need not be a single result code.
std::uint32_t PrepareArialStyles() {
    std::uint32_t result = 0;
    for (std::uint32_t style = 0; style < 4; ++style) {
        CQnString error;
        bool learned = false;
        result |= PrintcorePrepareFont(&handle, (Folders().fonts + "arialunibm.ttf").c_str(), BUILTIN_FONT_PATTERN,
                                       style, 0, 0, error, learned, 100, 0, 0, nullptr);
    }
    return result;
}

void BM_PrepareFromCacheFiles(benchmark::State& state) {
    BenchFolders& f = Folders();
    f.Restart();
    f.ClearCache();
    // This untimed pass writes the cache files. The loop calls Restart but not ClearCache, so the
    // timed passes find them.
    if (PrepareArialStyles() != 0) state.SkipWithError("preparation failed");
    for (auto _ : state) {
        state.PauseTiming();
        f.Restart();
        state.ResumeTiming();
        benchmark::DoNotOptimize(PrepareArialStyles());
    }
    state.counters["fonts"] = static_cast<double>(f.CacheFiles().size());
}
BENCHMARK(BM_PrepareFromCacheFiles)->Unit(benchmark::kMillisecond);

void BM_FontFileInstallOfTheCacheFilesAlone(benchmark::State& state) {
    BenchFolders& f = Folders();
    f.Restart();
    f.ClearCache();
    if (PrepareArialStyles() != 0) state.SkipWithError("preparation failed");
    // Paths are gathered before the loop, so that listing the folder and joining strings stay out
    // of the measured time.
    std::vector<std::string> files;
    for (const auto& name : f.CacheFiles()) files.push_back(f.cache + name);
    for (auto _ : state) {
        state.PauseTiming();
        f.Restart();
        state.ResumeTiming();
        // Numbering starts again in each iteration and gives every file its own number: 36 files
        // take 54 to 89.
        std::uint16_t number = 54;
        for (const auto& file : files) benchmark::DoNotOptimize(FontFileInstall(number++, 0, file.c_str(), true));
    }
    state.counters["fonts"] = static_cast<double>(files.size());
}
BENCHMARK(BM_FontFileInstallOfTheCacheFilesAlone)->Unit(benchmark::kMillisecond);

// The heights found during preparation come back through heights. The benchmark discards them,
// while AnchorWorkOf derives its workload from them.
std::uint32_t PrepareUserStyle(PrintcoreLearnedHeights& heights) {
    CQnString error;
    bool learned = false;
    return PrintcorePrepareFont(&handle, (Folders().user + "sans.ttf").c_str(), USER_FONT_PATTERN, 0, 0, 0, error,
                                learned, 100, 0, 0, &heights);
}

void BM_UserStyleNineWidthsFromTrueType(benchmark::State& state) {
    BenchFolders& f = Folders();
    for (auto _ : state) {
        state.PauseTiming();
        f.Restart();
        // Without this the second iteration would read the files of the first instead of building
        // from TrueType. The new heights object likewise keeps measured values from carrying over.
        f.ClearCache();
        PrintcoreLearnedHeights heights;
        state.ResumeTiming();
        if (PrepareUserStyle(heights) != 0) state.SkipWithError("preparation failed");
    }
}
BENCHMARK(BM_UserStyleNineWidthsFromTrueType)->Unit(benchmark::kMillisecond);

// The anchor: FreeType renders the digits at every measured height and the
// pattern's glyphs at the nine heights, at the pixel sizes the font module uses.
struct AnchorWork {
    std::vector<std::uint32_t> measuredHeights, variantHeights;
    std::vector<std::uint32_t> codes;  // pattern characters the face has
    std::vector<FT_UInt> emSizes;       // pixel size of each height, indexed by height
};

// Finds the smallest pixel size at which the digit 0 is at least height rows tall. If it has 19
// rows at size 26 and 20 at size 27, height 20 gives 27. The search ends at four times the height
// and then falls back to the height itself. The face keeps the last size tried, so callers set
// theirs again.
FT_UInt EmSizeOf(FT_Face face, std::uint32_t height) {
    for (FT_UInt m = height; m <= 4 * height; ++m) {
        FT_Set_Pixel_Sizes(face, m, m);
        FT_Load_Char(face, '0', FT_LOAD_TARGET_MONO | FT_LOAD_RENDER | FT_LOAD_MONOCHROME);
        if (face->glyph->bitmap.rows >= height) return m;
    }
    return height;
}

AnchorWork AnchorWorkOf(FT_Face face) {
    BenchFolders& f = Folders();
    f.Restart();
    f.ClearCache();
    PrintcoreLearnedHeights heights;
    PrepareUserStyle(heights);
    AnchorWork w;
    std::uint32_t tallest = 0;
    for (const auto& [key, h] : heights) {
        w.variantHeights.push_back(h);
        if (h > tallest) tallest = h;
    }
    // A tallest height of 40 gives the 38 heights 4 to 41, and emSizes gets 42 entries so that 41
    // is a valid index. With no learned heights, tallest stays 0 and the lists of heights stay
    // empty.
    for (std::uint32_t h = 4; h <= tallest + 1; ++h) w.measuredHeights.push_back(h);
    UtilBits set{};
    UtilBitsCreate(&set, 0x10000);
    TextBitsPattern(&set, USER_FONT_PATTERN);
    // Glyph index 0 is FreeType's missing glyph; characters that map to it are left out, or the
    // anchor would draw the placeholder box repeatedly.
    for (std::uint32_t c = 1; c < 0x10000; ++c)
        if (UtilBitsTest(&set, c) && FT_Get_Char_Index(face, c) != 0) w.codes.push_back(c);
    UtilBitsFree(&set);
    w.emSizes.assign(tallest + 2, 0);
    for (std::uint32_t h = 4; h <= tallest + 1; ++h) w.emSizes[h] = EmSizeOf(face, h);
    return w;
}

void RenderMono(FT_Face face, std::uint32_t code) {
    const FT_UInt glyph = FT_Get_Char_Index(face, code);
    if (FT_Load_Glyph(face, glyph, FT_LOAD_TARGET_MONO) == 0) FT_Render_Glyph(face->glyph, FT_RENDER_MODE_MONO);
    benchmark::DoNotOptimize(face->glyph->bitmap.buffer);
}

void BM_FreeTypeRenderingTheSameGlyphs(benchmark::State& state) {
    FT_Library lib = nullptr;
    FT_Init_FreeType(&lib);
    FT_Face probe = nullptr;
    FT_New_Face(lib, kDejaVuSans, 0, &probe);
    // The sizes and character list are worked out on a separate face before timing. The loop opens
    // its own face, so opening the file counts but the size search does not.
    const AnchorWork w = AnchorWorkOf(probe);
    FT_Done_Face(probe);
    std::size_t glyphs = 0;
    for (auto _ : state) {
        FT_Face face = nullptr;
        FT_New_Face(lib, kDejaVuSans, 0, &face);
        for (std::uint32_t h : w.measuredHeights) {
            FT_Set_Pixel_Sizes(face, w.emSizes[h], w.emSizes[h]);
            for (const char* d = "85402"; *d != 0; ++d) RenderMono(face, static_cast<unsigned char>(*d));
        }
        for (std::uint32_t h : w.variantHeights) {
            FT_Set_Pixel_Sizes(face, w.emSizes[h], w.emSizes[h]);
            for (std::uint32_t c : w.codes) RenderMono(face, c);
        }
        FT_Done_Face(face);
        // The 5 is the length of the digit string above and must change with it. With 38 measured
        // heights, 9 variant heights and 200 characters the count is 190 + 1800 = 1990.
        glyphs = w.measuredHeights.size() * 5 + w.variantHeights.size() * w.codes.size();
    }
    FT_Done_FreeType(lib);
    state.counters["glyphs"] = static_cast<double>(glyphs);
}
BENCHMARK(BM_FreeTypeRenderingTheSameGlyphs)->Unit(benchmark::kMillisecond);

}  // namespace
