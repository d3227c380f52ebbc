// libprintcore.so as a host sees it: it loads, it offers the Printcore*
// exports under their plain names, and no other name of the engine's
// libraries leaks out of it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace shared_library_test {

std::vector<std::string> DefinedDynamicSymbols(const std::string& library) {
    std::vector<std::string> names;
    FILE* p = popen(("nm -D --defined-only " + library + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return names;
    char line[1024];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) names.push_back(name);
    }
    pclose(p);
    return names;
}

TEST(PrintcoreSharedLibrary, ExportsOnlyThePrintcoreFunctions) {
    const std::vector<std::string> names = DefinedDynamicSymbols(PRINTCORE_LIBRARY);
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        EXPECT_EQ(name.rfind("Printcore", 0), 0u) << name;
    }
    for (const char* expected : {"PrintcoreInit", "PrintcoreExit", "PrintcoreOptionalPreInit", "PrintcoreOpen",
                                 "PrintcorePrintNormal", "PrintcoreGetRecEmptyAndCoverOpen",
                                 "PrintcoreGetRecLinesToPaperCut", "PrintcoreGetMsSinceBoot"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    }
}

TEST(PrintcoreSharedLibrary, LoadsAndResolvesItsExportsOnly) {
    void* library = dlopen(PRINTCORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    EXPECT_NE(dlsym(library, "PrintcoreInit"), nullptr);
    EXPECT_NE(dlsym(library, "PrintcoreGetMsSinceBoot"), nullptr);
    EXPECT_EQ(dlsym(library, "KelInitEx"), nullptr);
    EXPECT_EQ(dlsym(library, "KovLinePrnOpen"), nullptr);
    using Clock = unsigned long long (*)();
    auto clock = reinterpret_cast<Clock>(dlsym(library, "PrintcoreGetMsSinceBoot"));
    ASSERT_NE(clock, nullptr);
    EXPECT_GT(clock(), 0u);
    // Left loaded: objects its libraries keep for the whole process stay reachable.
}

}  // namespace shared_library_test
