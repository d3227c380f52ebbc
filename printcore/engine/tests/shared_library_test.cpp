// libprintcore.so as a host sees it: it loads, it offers the Printcore*
// exports under their plain names, and no other name of the engine's
// libraries leaks out of it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

// A host that loads the library with KOV_USB_SIM naming a scenario file finds
// the scenario's printers (a line printer and an R5): the library's start
// code installed the simulated USB back-end. A fresh process, since the
// first enumeration of a process decides.
TEST(PrintcoreSharedLibrary, ItsStartCodeInstallsTheSimulatedUsbPrinters) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string scenario = ::testing::TempDir() + "shared_library_test.sim";
    std::ofstream(scenario) << "printer product=0x66 serial=LIB1\nr5 serial=LIB2\n";
    EXPECT_EXIT(
        {
            setenv("KOV_USB_SIM", scenario.c_str(), 1);
            void* library = dlopen(PRINTCORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
            using Enumerate = std::int32_t (*)(std::uint8_t*, std::uint32_t);
            auto enumerate = library != nullptr ? reinterpret_cast<Enumerate>(dlsym(library, "PrintcoreEnumPrinters")) : nullptr;
            std::vector<std::uint8_t> entries(60 * 8);  // 60 bytes an entry
            const std::int32_t found = enumerate != nullptr ? enumerate(entries.data(), entries.size()) : -1;
            std::exit(found == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    std::remove(scenario.c_str());
}

}  // namespace shared_library_test
