// The font folders of a test or benchmark run below a fresh temporary
// directory, with KOV_ROOT and KOV_RUNTIME_ROOT pointed at it; restarting the
// Kel font manager and the engine's font tables; the cache files on disk.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kel/font/font.h"
#include "platform/folders/testing/temp_root.h"
#include "printcore/engine/fonts/font_host.h"
#include "printcore/engine/fonts/font_manager.h"

namespace fonttestenv {

struct FontTempFolders {
    std::optional<kov::testing::TempRoot> tree;
    std::string root, fonts, cache, user;

    // Makes $TMPDIR/<prefix>_XXXXXX with fonts/, fontcache/ and userfonts/
    // and hands them to the library; no fallback faces. False when it cannot.
    bool Make(const char* prefix) {
        tree.emplace(std::string(prefix) + "_");
        root = tree->Dir();
        fonts = root + "/fonts/";
        cache = fonts + "fontcache/";  // the font cache lies below the font folder
        user = root + "/userfonts/";
        for (const auto& d : {fonts, cache, user}) std::filesystem::create_directories(d);
        PrintcoreFontFoldersSet({fonts.c_str(), cache.c_str(), user.c_str()});
        PrintcoreFontFallbackSet({});
        return true;
    }
    void Remove() {
        if (root.empty()) return;
        std::error_code ec;
        std::filesystem::permissions(cache, std::filesystem::perms::owner_all, ec);
        tree.reset();
    }
    // A fresh engine start: the Kel font table and the engine's tables empty, the files kept.
    static void Restart() {
        FontExit();
        FontInit();
        FontTablesReset();
    }
    // The names of the cache files, sorted.
    std::vector<std::string> CacheFiles() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(cache))
            if (e.path().extension() == ".bin") names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace fonttestenv
