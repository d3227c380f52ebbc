// Start and end of the engine: the pre-init name and its options, the
// default paths, "currentpath", nested and failed starts, and what the end
// does to held labels, claimed printers and the guards.
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kel/code/code.h"
#include "kel/init/kel_init.h"
#include "printcore/engine/core/tests/engine_test_env.h"
#include "printcore/engine/label/label.h"
#include "quarn/init/qn_library.h"

namespace engine_start_test {

using namespace engine_test;

using PrintcoreStartTest = EngineTest;

// A store that fails one key of string reads.
class KeyFailingStore : public PrintcoreConfigStore {
public:
    explicit KeyFailingStore(const char* key) : key_(key) {}
    TQuarnResult GetString(const CQnString& section, const CQnString& key, CQnString& value,
                           const CQnString* def) override {
        if (std::string(key.GetText()) == key_) return 100000;
        return PrintcoreConfigStore::GetString(section, key, value, def);
    }

private:
    std::string key_;
};

std::string StoredString(const char* section, const char* key) {
    CQnString value;
    if (CQnConfig::GetString(section, key, value, nullptr) != 0) return "<missing>";
    return value.GetText();
}

TEST_F(PrintcoreStartTest, PreInitRefusesEmptyAndOverlongNamesAndKeepsTheOldOne) {
    EXPECT_EQ(PrintcoreOptionalPreInit("first.ini"), 0);
    EXPECT_EQ(PrintcoreOptionalPreInit(""), 106);
    EXPECT_EQ(PrintcoreOptionalPreInit(CQnString(std::string(1024, 'a').c_str())), 106);
    EXPECT_STREQ(Text(PrintcoreGlobalsGet().preInitFileName), "first.ini");
    EXPECT_EQ(PrintcoreOptionalPreInit(CQnString(std::string(1023, 'a').c_str())), 0);
}

TEST_F(PrintcoreStartTest, AStarInThePreInitNameStartsKelWithItsOptionsOnThatStore) {
    const std::string dir = (root_ / "cfg").string();
    Start("--kel-mem-trace");
    EXPECT_NE(KelInitArgGet("--kel-mem-trace"), nullptr);
    EXPECT_EQ(KelInitArgGet("--kel-init-nokovhal"), nullptr) << "the default options are replaced";
    EXPECT_STREQ(Text(PrintcoreGlobalsGet().preInitFileName), StoreFile().c_str());
    // The engine writes into the reopened store: x.ini itself.
    ASSERT_EQ(CQnConfig::SetString("./test/", "marker", "here"), 0);
    std::ifstream file(StoreFile());
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(content.find("here"), std::string::npos);
    EXPECT_GE(clock_->SleptNs(), 1'000'000'000) << "the pause after a pre-init file";
}

TEST_F(PrintcoreStartTest, WithoutOptionsStartsWithTheDefaultOptionsAndDefaultPaths) {
    StartPlain();
    EXPECT_NE(KelInitArgGet("--kel-init-nokovhal"), nullptr);
    EXPECT_EQ(KelInitArgGet("--kel-mem-trace"), nullptr);
    const PrintcoreGlobals& g = PrintcoreGlobalsGet();
    EXPECT_STREQ(Text(g.installPath), "");
    EXPECT_STREQ(Text(g.fontsPath), "fonts/");
    EXPECT_STREQ(Text(g.dataPath), "fonts/");
    EXPECT_STREQ(Text(g.fontCachePath), "fonts/fontcache/");
    EXPECT_STREQ(Text(g.userFontsPath), "fonts/userfonts/");
    char cwd[512];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(StoredString("./oemprinter/", "currentpath"), std::string(cwd) + "/");
    EXPECT_EQ(CountTraces("Entering.. PrintcoreInit"), 1);
    EXPECT_TRUE(HasTraceStarting("printcore:01.3003,bldlib:"));
    EXPECT_EQ(CountTraces("Leaving... PrintcoreInit with ret= 0000000000"), 1);

    // Configured folders count on the next start. (The first start stored
    // its defaults, so the next one starts on a fresh store.)
    ASSERT_EQ(KelCfgOpenFile((root_ / "cfg").c_str(), "configured"), 0);
    SetString("./components/oemprinter/", "installpath", "/opt/kov/");
    SetString("./components/oemprinter/", "datapath", "/var/kov/data/");
    ASSERT_EQ(PrintcoreExit(), 0);
    ASSERT_EQ(PrintcoreOptionalPreInit((root_ / "cfg" / "configured.ini").c_str()), 0);
    ASSERT_EQ(PrintcoreInit(), 0);
    EXPECT_STREQ(Text(g.fontsPath), "/opt/kov/fonts/");
    EXPECT_STREQ(Text(g.dataPath), "/var/kov/data/");
    EXPECT_STREQ(Text(g.fontCachePath), "/var/kov/data/fontcache/");
    EXPECT_STREQ(Text(g.userFontsPath), "/var/kov/data/userfonts/");
}

bool gHookSawCodeWithoutLayout = false;
int gHookRuns = 0;
void InstallHookProbe() {
    ++gHookRuns;
    gHookSawCodeWithoutLayout = CodeStarted() && KelMgrCheck(KEL_MGR_LAY) != 0;
}

TEST_F(PrintcoreStartTest, TheCodeInstallHookRunsBetweenTheBarcodeAndTheLayoutModule) {
    PrintcoreCodeInstallHookSet(InstallHookProbe);
    gHookRuns = 0;
    Start();
    EXPECT_EQ(gHookRuns, 1);
    EXPECT_TRUE(gHookSawCodeWithoutLayout);
    EXPECT_EQ(KelMgrCheck(KEL_MGR_LAY), 0);
}

TEST_F(PrintcoreStartTest, StartsNestAndTheLastExitStops) {
    Start();
    EXPECT_EQ(PrintcoreInit(), 0);
    EXPECT_EQ(PrintcoreExit(), 0);
    EXPECT_TRUE(PrintcoreEngineStarted()) << "one start is still open";
    EXPECT_NE(PrintcoreGlobalsGet().renderLock, nullptr);
    EXPECT_EQ(PrintcoreExit(), 0);
    EXPECT_FALSE(PrintcoreEngineStarted());
    EXPECT_EQ(PrintcoreGlobalsGet().renderLock, nullptr);
    EXPECT_EQ(PrintcoreGlobalsGet().traceWriter, nullptr);
    EXPECT_EQ(PrintcoreExit(), 100) << "nothing started";
    EXPECT_EQ(KelExit(), KEL_ERR_NOT_INITIALIZED) << "Kel is stopped";
}

// After the start no freed small block waits apart from its neighbours:
// a label's many small frees are joined as they happen, not all at once
// when a large block is freed next.
TEST_F(PrintcoreStartTest, SmallBlocksFreedAfterTheStartJoinTheirNeighboursAtOnce) {
    Start();
    std::vector<void*> blocks;
    for (int i = 0; i < 2000; ++i) blocks.push_back(std::malloc(static_cast<std::size_t>(16 + 16 * (i % 6))));
    for (std::size_t i = 0; i < blocks.size(); i += 2) std::free(blocks[i]);  // neighbours stay in use
    for (std::size_t i = 1; i < blocks.size(); i += 2) std::free(blocks[i]);
    EXPECT_EQ(mallinfo2().fsmblks, 0u) << "bytes in freed small blocks kept apart";
}

TEST_F(PrintcoreStartTest, AnUnusablePreInitFileStopsKelAgainAndAnswersIllegal) {
    ASSERT_EQ(PrintcoreOptionalPreInit((root_ / "missing" / "x.ini").c_str()), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(PrintcoreInit(), 106);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "PrintcoreOptionalPreInit got an invalid filename!!!\n");
    EXPECT_FALSE(PrintcoreEngineStarted());
    EXPECT_EQ(KelExit(), KEL_ERR_NOT_INITIALIZED);
    EXPECT_FALSE(CQnLibrary::IsInitDone());
}

// A start that fails before the library's start carries no cause of an
// earlier start that failed in it: the store folder planted as a link fails
// the library's start with the lock file named; once it is mended, a start
// refused for its pre-init file has no cause to give.
TEST_F(PrintcoreStartTest, AStartThatFailsBeforeTheLibraryCarriesNoEarlierCause) {
    const fs::path store = root_ / "korvane" / "commondata";
    const fs::path moved = root_ / "moved";
    fs::rename(store, moved);
    fs::create_directory_symlink(moved, store);
    testing::internal::CaptureStdout();
    EXPECT_EQ(PrintcoreInit(), 100000);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(CQnLibrary::InitFailureText().find("a symbolic link on the way"), std::string::npos) << said;
    fs::remove(store);
    fs::rename(moved, store);
    ASSERT_EQ(PrintcoreOptionalPreInit((root_ / "missing" / "x.ini").c_str()), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(PrintcoreInit(), 106);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(CQnLibrary::InitFailureText(), "");
}

TEST_F(PrintcoreStartTest, AFailedFontCacheReadUndoesTheStart) {
    KeyFailingStore store("fontcache");
    PrintcoreConfigStoreSet(&store);
    ASSERT_EQ(PrintcoreOptionalPreInit(StoreFile().c_str()), 0);
    EXPECT_EQ(PrintcoreInit(), 100000);
    EXPECT_FALSE(PrintcoreEngineStarted());
    EXPECT_EQ(PrintcoreGlobalsGet().traceWriter, nullptr);
    EXPECT_EQ(PrintcoreGlobalsGet().renderLock, nullptr);
    EXPECT_FALSE(CQnLibrary::IsInitDone());
    EXPECT_EQ(KelExit(), KEL_ERR_NOT_INITIALIZED);
    PrintcoreConfigStoreSet(nullptr);
    // The next start works.
    Start();
}

TEST_F(PrintcoreStartTest, ExitClosesPrintersWarnsOnceForAHeldLabelAndLeavesEveryGuardClosed) {
    Start();
    OpenAndClaim(2);
    OpenInstance(5);
    PrintcoreInstanceAt(5).currentLabel = std::make_unique<CLabel>();
    PrintcoreInstanceAt(5).labelOpen = 1;
    // An extra user of the framework keeps the trace buffer readable after the end.
    ASSERT_EQ(KelInitEx("keeper", nullptr, nullptr, "--kel-init-nokovhal"), 0);
    ASSERT_EQ(CQnLibrary::Init(), 0);
    CQnTrcWriter keeper;
    ASSERT_EQ(keeper.OpenLocalDebugTraceBuffer(), QN_TRC_OPENED);

    EXPECT_EQ(PrintcoreExit(), 0);
    EXPECT_EQ(backend_->Count(Slot::Close), 1) << "the claimed printer was closed";
    int warnings = 0;
    bool closing = false;
    for (const auto& rec : trc_test::ScanRing(keeper.GetHandle()->header)) {
        warnings += rec.text.rfind("Called PrintcoreExit/Release/Reset for a non closed Layout", 0) == 0 ? 1 : 0;
        closing = closing || rec.text == "CLOSING TRACEWRITER FOR PRINTCORE";
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(closing);
    keeper.Close();
    CQnLibrary::Exit();
    KelExit();

    for (std::uint32_t h = 0; h < PRINTCORE_INSTANCE_COUNT; ++h) {
        const PrintcoreInstance& r = PrintcoreInstanceAt(h);
        EXPECT_EQ(r.state, PRINTCORE_STATE_CLOSED);
        EXPECT_TRUE(r.deviceName.IsEmpty());
        EXPECT_EQ(r.printerHandle, 0);
        EXPECT_EQ(r.currentLabel, nullptr);
        std::uint32_t handle = h;
        CQnString text;
        EXPECT_EQ(PrintcoreCheckOpened(&handle, "F", text), 101);
        EXPECT_EQ(PrintcoreCheckEnabled(&handle, "F", text), 101);
    }
}

}  // namespace engine_start_test
