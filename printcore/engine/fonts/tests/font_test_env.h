// Test set-up of the engine font library: a host with instances and a trace
// log, and a fixture that points every folder at a fresh temporary directory
// and restarts the Kel font manager. The DejaVu faces stand in for the
// built-in TrueType files, copied under their names into the fonts folder.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kel/font/font.h"
#include "printcore/engine/fonts/font_host.h"
#include "printcore/engine/fonts/font_manager.h"
#include "printcore/engine/fonts/tests/font_temp_folders.h"

namespace fonttestenv {

constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kDejaVuSansMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
constexpr const char* kGaruda = "/usr/share/fonts/truetype/tlwg/Garuda.ttf";
constexpr const char* kWqyZenHei = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

// Line widths of the four head widths, in list order.
constexpr std::uint8_t kWidths432[9] = {16, 18, 20, 27, 30, 33, 36, 43, 61};
constexpr std::uint8_t kWidths576[9] = {21, 24, 26, 36, 40, 44, 48, 57, 81};
constexpr std::uint8_t kWidths640[9] = {24, 27, 30, 40, 44, 49, 53, 64, 90};

struct TestHost : PrintcoreFontHost {
    std::map<std::uint32_t, PrintcoreFontInstanceInfo> instances;
    std::uint32_t rendered = 0;
    std::map<std::uint32_t, bool> completing, secondPass;
    std::vector<std::string> lines;  // every trace line as the engine writes it
    std::vector<bool> completingSeen;  // the flag's values as the library set them
    // A claim and a print may trace on two threads at once.
    mutable std::mutex mutex;

    bool InstanceInfo(std::uint32_t handle, PrintcoreFontInstanceInfo& out) override {
        const auto it = instances.find(handle);
        if (it == instances.end()) return false;
        out = it->second;
        return true;
    }
    std::uint32_t RenderedInstance() override { return rendered; }
    bool FontsCompleting(std::uint32_t handle) override {
        const std::lock_guard<std::mutex> guard(mutex);
        return completing[handle];
    }
    void FontsCompletingSet(std::uint32_t handle, bool on) override {
        const std::lock_guard<std::mutex> guard(mutex);
        completing[handle] = on;
        completingSeen.push_back(on);
    }
    bool SecondPass(std::uint32_t handle) override { return secondPass[handle]; }
    void Trace(int, const char* message, const char* text, std::uint32_t result, int) override {
        char line[4096];
        if (result != 0) std::snprintf(line, sizeof(line), "%s Error: %u, %s", message, result, text);
        else std::snprintf(line, sizeof(line), "%s %s", message, text);
        const std::lock_guard<std::mutex> guard(mutex);
        lines.push_back(line);
    }
    // Number of trace lines that contain needle.
    int Count(const std::string& needle) const {
        const std::lock_guard<std::mutex> guard(mutex);
        int n = 0;
        for (const auto& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }
    void Set(std::uint32_t handle, std::uint32_t dotsPerLine, const std::uint8_t (&widths)[9]) {
        PrintcoreFontInstanceInfo info;
        info.dotsPerLine = dotsPerLine;
        for (int i = 0; i < 9; ++i) info.lineChars[i] = widths[i];
        instances[handle] = info;
    }
};

inline void CopyFile(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Every folder below a fresh temporary directory; the Kel font manager and
// the engine's font tables start empty; no fallback faces unless a test sets them.
class FontEnv : public ::testing::Test, public FontTempFolders {
protected:
    TestHost host;
    std::uint32_t handle = 1;

    void SetUp() override {
        ASSERT_TRUE(Make("printcore_fonts"));
        setenv("KOV_IPC_PREFIX", ("fonttest" + std::to_string(getpid())).c_str(), 1);
        FontExit();
        ASSERT_EQ(FontInit(), 0);
        FontTablesReset();
        PrintcoreFontHostSet(&host);
        host.Set(handle, 576, kWidths576);
    }
    void TearDown() override {
        FontCallbackSet(nullptr);
        FontExit();
        FontTablesReset();
        PrintcoreFontHostSet(nullptr);
        Remove();
    }
    // What a print does with every variant the preparation registered: asks
    // the Kel font table for it, which makes it at this first use. The
    // number of variants that could not be made.
    int UseRegisteredFonts() {
        std::vector<std::uint16_t> numbers;
        {
            const FontTablesLock lock;
            for (const auto& [key, entry] : FontCacheTable()) numbers.push_back(entry.fontNumber);
        }
        int failed = 0;
        for (const std::uint16_t number : numbers) {
            TYfontInfo info;
            failed += FontInfoGet(&info, number) != 0 ? 1 : 0;
        }
        return failed;
    }
    // The DejaVu substitutes under the built-in file names.
    void PlaceSubstitutes() {
        CopyFile(kDejaVuSans, fonts + "simsunbm.ttf");
        CopyFile(kDejaVuSans, fonts + "arialunibm.ttf");
        CopyFile(kDejaVuSansMono, fonts + "andalmorbm.ttf");
    }
};

}  // namespace fonttestenv
