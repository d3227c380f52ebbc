// The font folders of a test or benchmark run below a fresh temporary
// directory, with KOV_ROOT and KOV_RUNTIME_ROOT pointed at it; restarting the
// Kel font manager and the engine's font tables; the cache files on disk.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kel/font/font.h"
#include "printcore/engine/fonts/font_host.h"
#include "printcore/engine/fonts/font_manager.h"

namespace fonttestenv {

struct FontTempFolders {
    std::string root, fonts, cache, user;

    // Makes /tmp/<prefix>_XXXXXX with fonts/, fontcache/ and userfonts/ and
    // hands them to the library; no fallback faces. False when it cannot.
    bool Make(const char* prefix) {
        std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) return false;
        root = tmpl;
        fonts = root + "/fonts/";
        cache = fonts + "fontcache/";  // the font cache lies below the font folder
        user = root + "/userfonts/";
        for (const auto& d : {fonts, cache, user}) std::filesystem::create_directories(d);
        setenv("KOV_ROOT", root.c_str(), 1);
        setenv("KOV_RUNTIME_ROOT", root.c_str(), 1);
        PrintcoreFontFoldersSet({fonts.c_str(), cache.c_str(), user.c_str()});
        PrintcoreFontFallbackSet({});
        return true;
    }
    void Remove() {
        if (root.empty()) return;
        std::error_code ec;
        std::filesystem::permissions(cache, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(root, ec);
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
