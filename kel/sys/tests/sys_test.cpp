/*
 * Checks how the SYS manager behaves towards its surroundings: the hardware library, its files on
 * disk, the host and the manager table. The fixture points the environment at a simulated kovhal
 * and a state file, then starts trace and manager with the options each test picks. What the start
 * reads or traces must be prepared first, so recorders, parameter files and the simulated version
 * text are set up before Start. Persisted results are compared as bytes on disk. Calls that end
 * the program run in a child process, judged by its exit code and error output.
 */
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kel/init/kel_init.h"
#include "kel/init/tests/kel_init_fixture.h"
#include "kel/pers/pers.h"
#include "kel/sys/sys.h"
#include "kel/sys/sys_internal.h"
#include "kel/trace/trace.h"
#include "kel/util/util.h"
#include "sim/kovhal/kovhal_state.h"

namespace sys_test {

using kel_init_test::TraceRecorder;

// A file that cannot be opened gives an empty vector, because the stream iterator is at its end at
// once. A missing file therefore shows up as a failed comparison of bytes.
std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Creates missing parent folders first, since an ofstream cannot create them. An existing file is
// cut to zero length before writing, so no bytes of a longer earlier version remain.
void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// CRC-16/KERMIT written out bit by bit, independent of UtilCrc16.
std::uint16_t Kermit(const std::uint8_t* data, std::size_t size) {
    // The start value is 0 and nothing is applied at the end, so a block of zero bytes has the
    // check value 0.
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // The low bit goes out first, hence the reflected polynomial 0x8408. The single byte 0x01
        // gives 0x8408 after the first step, 0x1081 after the fourth, 0x8C48 after the fifth and
        // 0x1189 after the eighth.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
    }
    return crc;
}

// A private folder tree; the simulated kovhal in the library folder unless a
// test points it elsewhere; the SYS manager started with the test's options.
class SysTest : public kel_init_test::KelFolderFixture {
  protected:
    // The base set-up runs first because root_ belongs to it. Nothing is started here: a test can
    // still change the variables or write files before it calls Start.
    void SetUp() override {
        KelFolderFixture::SetUp();
        setenv("KOV_LIB_DIR", KOVHAL_TEST_LIB_DIR, 1);
        setenv("KOV_KOVHAL_STATE", (root_ / "hal.state").c_str(), 1);
    }
    // The manager stops while its folder and variables still exist, and the base fixture is torn
    // down last. Resetting the executor keeps a pointer to a test's local object from reaching the
    // next test.
    void TearDown() override {
        Stop();
        SysHostExecutorSet(nullptr);
        unsetenv("KOV_LIB_DIR");
        unsetenv("KOV_KOVHAL_STATE");
        KelInitArgClear();
        KelFolderFixture::TearDown();
    }
    // Calling this again is a restart, since it stops a running manager first. Trace comes up
    // before the manager so that the lines of SysMgrInit can be recorded. ASSERT_EQ leaves only
    // this helper: after a failed init started_ stays false and the test body goes on.
    void Start(const std::string& options) {
        Stop();
        KelInitArgParse(("--kel-trace-level 5 " + options).c_str());
        TraceInit();
        ASSERT_EQ(SysMgrInit(), 0);
        started_ = true;
    }
    // Undoes Start in reverse order, with trace ending last so that it outlives the manager. The
    // started_ flag makes a second call harmless, which matters because tests, Start and TearDown
    // may each call it.
    void Stop() {
        if (!started_) return;
        SysMgrExit();
        TraceExit();
        started_ = false;
    }
    // The base name "systest" matches what the tests pass to KelInitProgNameSet, so a test using
    // this path has to set that name first. ".papp" gives systest.papp in the Kel folder.
    std::string PersFile(const char* ext) const { return KelFolder() + "/systest" + ext; }
    bool started_ = false;
};

// Runs without Start, so opening, symbol lookup and closing have to work before the manager is up.
TEST_F(SysTest, LibrariesLoadOnlyFromTheLibraryOrProgramFolder) {
    KelInitProgNameSet("systest");
    const std::string lib = std::string(KOVHAL_TEST_LIB_DIR) + "/libkovhal.so";
    struct Case {
        const char* name;
        bool loads;
    };
    const Case cases[] = {
        {"kovhal.dll", true},  // the Windows name maps to libkovhal.so
        {"libkovhal.so", true},
        {"C:\\Program Files\\Kov\\kovhal.dll", true},  // a Windows-form path: its base name
        {lib.c_str(), true},                           // an absolute path as it stands
        {"./libkovhal.so", false},                     // relative paths depend on the current folder
        {"sub/libkovhal.so", false},
        {"absent.dll", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        void* module = SysDllOpen(c.name);
        EXPECT_EQ(module != nullptr, c.loads) << (c.name != nullptr ? c.name : "(null)");
        if (module != nullptr) {
            // Finding a function that kovhal exports shows that the handle is a usable library and
            // not just some nonzero value.
            EXPECT_NE(SysDllSym(module, "KovHalBeep"), nullptr);
        }
        // The refused names arrive here with a null module, so SysDllClose has to accept null.
        SysDllClose(module);
    }
    EXPECT_EQ(SysDllSym(nullptr, "KovHalBeep"), nullptr);

    // Never from the current folder, even when the library lies there.
    setenv("KOV_LIB_DIR", root_.c_str(), 1);
    // The library folder is now root_, so a hit could not come from there. The current folder
    // belongs to the whole process and is put back before the check, so that a failure does not
    // affect later tests.
    std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(KOVHAL_TEST_LIB_DIR);
    void* fromCwd = SysDllOpen("kovhal.dll");
    std::filesystem::current_path(before);
    EXPECT_EQ(fromCwd, nullptr);
    SysDllClose(fromCwd);
}

TEST_F(SysTest, WithoutKovhalEveryWrapperAnswers192AndNothingIsLookedUp) {
    TraceRecorder trace;
    Start("--kel-init-nokovhal");
    EXPECT_TRUE(trace.Has("\nKOVHAL-Version: kovhal not found"));
    EXPECT_EQ(trace.Lines()[trace.IndexOf("\nKOVHAL-Version: kovhal not found")].mgr, KEL_MGR_INIT);
    EXPECT_TRUE(trace.Matching("\nSysDllOpen").empty());
    EXPECT_EQ(SysKovHalModuleGet(), nullptr);

    // The outputs start with recognisable values, which shows the difference between the wrappers:
    // the version text is emptied on an error, while the offset keeps its 5.
    char version[20] = "x";
    std::int32_t offset = 5;
    std::uint32_t status = 5, v1 = 0, v2 = 0, size = 0;
    EXPECT_EQ(SysKovHalVersionGet(version, 15), SYS_ERR_HAL_NOT_LOADED);
    EXPECT_STREQ(version, "");
    EXPECT_EQ(SysDateTimeOffsetGet(&offset), SYS_ERR_HAL_NOT_LOADED);
    EXPECT_EQ(offset, 5);
    EXPECT_EQ(SysPowerFailStatusGet(&status), SYS_ERR_HAL_NOT_LOADED);
    EXPECT_EQ(SysSramDataGet(&v1, &v2, &size), SYS_ERR_HAL_NOT_LOADED);
    EXPECT_FALSE(SysSramAvailable());
    EXPECT_FALSE(SysSramPresent());
    EXPECT_EQ(SysSramMatchCheck(1), 0) << "without SRAM there is nothing to match";
    EXPECT_TRUE(trace.Matching("\nSysDllSym").empty());
}

TEST_F(SysTest, TheSimulatedKovhalIsBoundAndItsAnswersAndFaultsMapped) {
    // The state is written before the start, and later in this test again while kovhal is loaded.
    // The calls that follow the second update must answer with the new state without a restart.
    kovhal_sim::StateUpdate([](kovhal_sim::State& s) {
        s.dateTimeOffset = -7200;
        s.powerFail = 1;
    });
    TraceRecorder trace;
    Start("");
    EXPECT_TRUE(trace.Has("\nKOVHAL-Version: KOVHAL-SIM 1.00"));
    ASSERT_NE(SysKovHalModuleGet(), nullptr);

    std::int32_t offset = 0;
    std::uint32_t status = 0;
    EXPECT_EQ(SysDateTimeOffsetGet(&offset), 0);
    EXPECT_EQ(offset, -7200);
    EXPECT_EQ(SysPowerFailStatusGet(&status), 0);
    EXPECT_EQ(status, 1u);
    EXPECT_FALSE(SysSramAvailable());
    // Starting from 1 proves that the call itself writes the zeros. Absent SRAM is thus a
    // successful answer with base 0 and size 0, not an error code.
    std::uintptr_t base = 1;
    std::uint32_t v2 = 1, size = 1;
    EXPECT_EQ(SysSramGet(&base, &v2, &size), 0);
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(SysSramPresent());

    // A function that fails gives 191 and leaves the output alone.
    kovhal_sim::StateUpdate([](kovhal_sim::State& s) {
        s.failMask = kovhal_sim::FAIL_DATETIME | kovhal_sim::FAIL_POWERFAIL | kovhal_sim::FAIL_VERSION;
    });
    offset = 3;
    status = 3;
    char version[20] = "x";
    EXPECT_EQ(SysDateTimeOffsetGet(&offset), SYS_ERR_HAL_FAILED);
    EXPECT_EQ(offset, 3);
    EXPECT_EQ(SysPowerFailStatusGet(&status), SYS_ERR_HAL_FAILED);
    EXPECT_EQ(status, 3u);
    EXPECT_EQ(SysKovHalVersionGet(version, 15), SYS_ERR_HAL_FAILED);
    // Unlike the two numeric outputs above, the text does not keep its old content "x" when the
    // call fails.
    EXPECT_STREQ(version, "");

    Stop();
    EXPECT_EQ(SysKovHalModuleGet(), nullptr) << "the stop unloads kovhal";
}

TEST_F(SysTest, ALibraryWithoutTheFunctionsGives193) {
    // A library named libkovhal.so that is not kovhal: the C library (found by
    // a function that no sanitizer runtime replaces inside the test program).
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info), 0);
    std::filesystem::path fake = root_ / "lib";
    std::filesystem::create_directories(fake);
    // The link gives the C library the file name that the loader looks for. Opening then succeeds
    // and only the lookup of the functions fails, which is why the wrappers answer 193 here and
    // not 192.
    std::filesystem::create_symlink(info.dli_fname, fake / "libkovhal.so");
    setenv("KOV_LIB_DIR", fake.c_str(), 1);
    TraceRecorder trace;
    Start("");
    EXPECT_TRUE(trace.Has("\nKOVHAL-Version: "));
    std::int32_t offset = 0;
    std::uint32_t status = 0;
    char version[20];
    EXPECT_EQ(SysDateTimeOffsetGet(&offset), SYS_ERR_HAL_NO_FUNCTION);
    EXPECT_EQ(SysPowerFailStatusGet(&status), SYS_ERR_HAL_NO_FUNCTION);
    EXPECT_EQ(SysKovHalVersionGet(version, 15), SYS_ERR_HAL_NO_FUNCTION);
    EXPECT_FALSE(SysSramAvailable());
}

// Two limits apply together: the caller's number of characters, and the 19 bytes that fit a
// 20-byte buffer beside the terminator. Whichever is reached first cuts the text.
TEST_F(SysTest, TheVersionTextIsCutTo19BytesAndWholeCharacters) {
    struct Case {
        std::string text;
        std::size_t characters;
        std::string expected;
    };
    // Ten characters of two bytes each, 20 bytes in all. A cut at 19 bytes would split the tenth,
    // so nine characters or 18 bytes remain; a limit of 3 characters gives 6 bytes.
    const std::string umlauts =
        "\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84";
    const Case cases[] = {
        {"KOVHAL 2.10", 15, "KOVHAL 2.10"},
        {std::string(79, 'v'), 50, std::string(19, 'v')},  // longer than the local text
        {std::string(79, 'v'), 15, std::string(15, 'v')},  // what the binding traces
        {"ABCDEF", 0, ""},
        {umlauts, 15, umlauts.substr(0, 18)},  // the tenth character would be cut: dropped
        {umlauts, 3, umlauts.substr(0, 6)},
        {"", 15, ""},
    };
    Start("");
    for (const Case& c : cases) {
        kovhal_sim::StateUpdate([&](kovhal_sim::State& s) { s.versionText = c.text; });
        char buffer[20];
        // Filled with 'X' so that the terminator has to come from the call and not from a zero
        // that happened to be in the buffer.
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(SysKovHalVersionGet(buffer, c.characters), 0);
        EXPECT_EQ(std::string(buffer), c.expected) << c.text << " / " << c.characters;
    }
    // The start trace shows at most 15 characters.
    kovhal_sim::StateUpdate([](kovhal_sim::State& s) { s.versionText = "KOVHAL-SIMULATED-HARDWARE"; });
    TraceRecorder trace;
    Start("");
    EXPECT_TRUE(trace.Has("\nKOVHAL-Version: KOVHAL-SIMULATE"));
}

TEST_F(SysTest, TheParameterBlockComesFromTheParamFileWithItsCrc) {
    // The usual check string is tried first, so that a wrong UtilCrc16 shows up here as well as in
    // the check field of the block.
    EXPECT_EQ(UtilCrc16("123456789", 9), 0x2189);
    KelInitProgNameSet("systest");

    std::vector<std::uint8_t> params(SYS_PARAM_BYTES);
    // Neighbouring bytes differ (3, 10, 17 and so on), so data copied from a shifted position
    // would not compare equal.
    for (std::size_t i = 0; i < params.size(); ++i) params[i] = static_cast<std::uint8_t>(i * 7 + 3);
    struct Case {
        const char* name;
        const char* options;
        std::vector<std::uint8_t> file;  // empty: no file
        std::vector<std::uint8_t> expected;
    };
    std::vector<std::uint8_t> shortFile(params.begin(), params.begin() + 100);
    std::vector<std::uint8_t> shortExpected = shortFile;
    // A file of 100 bytes fills the front of the block and the rest must read as zero.
    shortExpected.resize(SYS_PARAM_BYTES, 0);
    const std::vector<std::uint8_t> zeros(SYS_PARAM_BYTES, 0);
    const Case cases[] = {
        {"whole file", "--kel-init-nokovhal --kel-pers 1", params, params},
        {"short file", "--kel-init-nokovhal --kel-pers 1", shortFile, shortExpected},
        {"no file", "--kel-init-nokovhal --kel-pers 1", {}, zeros},
        {"persistence off", "--kel-init-nokovhal", params, zeros},
    };
    for (const Case& c : cases) {
        // The cases share one folder, so the file of the case before has to go. The new one must
        // exist before Start, because the block is filled during the start.
        std::filesystem::remove(PersFile(".papp"));
        if (!c.file.empty()) WriteBytes(PersFile(".papp"), c.file);
        TraceRecorder trace;
        Start(c.options);
        const SysParamBlock* block = SysParamBlockGet();
        EXPECT_EQ(std::memcmp(block->mark, "CRAS", 4), 0) << c.name;
        EXPECT_EQ(block->one, 1u) << c.name;
        EXPECT_EQ(block->paramId, SYS_PARAM_ID) << c.name;
        EXPECT_EQ(block->zero, 0u) << c.name;
        EXPECT_EQ(std::vector<std::uint8_t>(block->params, block->params + SYS_PARAM_BYTES), c.expected)
            << c.name;
        EXPECT_EQ(block->check, Kermit(block->params, SYS_PARAM_BYTES)) << c.name;
        // The READ line is expected only when there is a file and persistence is on. The last case
        // has a file but no --kel-pers, so it must neither read nor trace it.
        EXPECT_EQ(!trace.Matching("\nSysParamFkt: READ " + PersFile(".papp")).empty(),
                  c.file.size() > 0 && std::string(c.options).find("--kel-pers") != std::string::npos)
            << c.name;
    }
    EXPECT_EQ(SysParamFkt(1), SYS_ERR_INVALID);
}

TEST_F(SysTest, TheKelMagicLivesInMemoryWithoutPersistenceAndInItsFileWithIt) {
    KelInitProgNameSet("systest");
    TraceRecorder trace;
    Start("--kel-init-nokovhal");
    std::uint32_t value = 0;
    // Without persistence both calls report an error although the value is kept and handed back.
    // The code tells whether the file was used, so a caller cannot take an error to mean that the
    // value was left unset.
    EXPECT_EQ(SysKelMagicSet(0x12345678u), SYS_ERR_MAGIC_WRITE);
    EXPECT_EQ(SysKelMagicGet(&value), SYS_ERR_MAGIC_READ);
    EXPECT_EQ(value, 0x12345678u) << "the value last set in this process";
    EXPECT_FALSE(std::filesystem::exists(PersFile(".kelmagic")));

    Start("--kel-init-nokovhal --kel-pers 1");
    SysKelMagicSet(0);
    std::filesystem::remove(PersFile(".kelmagic"));
    // Sets a nonzero value and then removes its file. The 0 expected below can then only mean that
    // the missing file decides, since the last value set in this process is 0x12345678.
    SysKelMagicSet(0x12345678u);
    std::filesystem::remove(PersFile(".kelmagic"));
    trace.Clear();
    EXPECT_EQ(SysKelMagicGet(&value), SYS_ERR_MAGIC_READ);
    EXPECT_TRUE(trace.Has("SysKelMagicGet(), fopen(), fp = 0x0"));
    EXPECT_EQ(value, 0u) << "a missing file is no valid mark, whatever was set before";

    trace.Clear();
    EXPECT_EQ(SysKelMagicSet(0x12345678u), 0);
    EXPECT_TRUE(trace.Has("SysKelMagicSet(0x12345678)"));
    // The file holds the value as four bytes with the lowest first, so 0x12345678 is stored as 78
    // 56 34 12. The check below that no .tmp file remains belongs to the same write.
    EXPECT_EQ(ReadBytes(PersFile(".kelmagic")), (std::vector<std::uint8_t>{0x78, 0x56, 0x34, 0x12}));
    EXPECT_FALSE(std::filesystem::exists(PersFile(".kelmagic.tmp")));
    value = 0;
    EXPECT_EQ(SysKelMagicGet(&value), 0);
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_TRUE(trace.Has("SysKelMagicGet(0x12345678)"));
    EXPECT_EQ(trace.Lines()[trace.IndexOf("SysKelMagicGet(0x12345678)")].mgr, KEL_MGR_SYS);

    // A short file, then a folder that cannot hold the file.
    WriteBytes(PersFile(".kelmagic"), {0x78, 0x56});
    trace.Clear();
    EXPECT_EQ(SysKelMagicGet(&value), SYS_ERR_MAGIC_READ);
    EXPECT_TRUE(trace.Has("SysKelMagicGet(), fread() = 0"));
    std::filesystem::remove(PersFile(".kelmagic"));
    // A folder with the name of the temporary file makes opening it for writing fail. The set must
    // report that error, which also shows that the value is written through the .tmp name.
    std::filesystem::create_directories(PersFile(".kelmagic.tmp"));
    trace.Clear();
    EXPECT_EQ(SysKelMagicSet(1), SYS_ERR_MAGIC_WRITE);
    EXPECT_TRUE(trace.Has("SysKelMagicSet(), fopen(), fp = 0x0"));
}

TEST_F(SysTest, TheSramMatchFileNamesTheStoredIdentity) {
    Start("--kel-init-nokovhal --kel-pers 1");
    const std::string path = KelFolder() + "/application.srammatch";
    // Packs two words with the lowest byte first, so 0xCAFE0001 becomes 01 00 FE CA. The file is
    // the identity followed by the identity XOR SYS_SRAM_MATCH_CHECK.
    auto words = [](std::uint32_t w0, std::uint32_t w1) {
        std::vector<std::uint8_t> bytes;
        for (std::uint32_t w : {w0, w1})
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
        return bytes;
    };
    struct Case {
        const char* name;
        bool write;
        std::vector<std::uint8_t> bytes;
        KelErr expected;
    };
    const std::uint32_t id = 0xCAFE0001u;
    // The results keep two situations apart. A missing, short or inconsistent file gives
    // SYS_ERR_CANNOT_CHECK, while a file whose second word fits its first but names another
    // identity gives SYS_ERR_INVALID.
    const Case cases[] = {
        {"no file", false, {}, SYS_ERR_CANNOT_CHECK},
        {"short file", true, {1, 2, 3, 4, 5}, SYS_ERR_CANNOT_CHECK},
        {"broken check", true, words(id, id), SYS_ERR_CANNOT_CHECK},
        {"match", true, words(id, id ^ SYS_SRAM_MATCH_CHECK), 0},
        {"other memory", true, words(id + 1, (id + 1) ^ SYS_SRAM_MATCH_CHECK), SYS_ERR_INVALID},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path);
        if (c.write) WriteBytes(path, c.bytes);
        EXPECT_EQ(SysSramMatchFileCheck(id, 1), c.expected) << c.name;
    }
}

// Records what the host was asked to do; the outcome is the test's choice.
class RecordingExecutor : public SysHostExecutor {
  public:
    explicit RecordingExecutor(SysHostOutcome outcome) : outcome_(outcome) {}
    SysHostOutcome Reboot() override {
        // The request is printed to stderr because the call happens in the child process of
        // EXPECT_EXIT. A member set there would not reach the parent, but the child's error output
        // is matched against the pattern.
        std::fprintf(stderr, "REBOOT requested\n");
        return outcome_;
    }
    SysHostOutcome PowerOff() override {
        std::fprintf(stderr, "POWEROFF requested\n");
        return outcome_;
    }

  private:
    SysHostOutcome outcome_;
};

TEST_F(SysTest, ResetAndShutdownEndTheProgramWithAnExitCodeThatTellsTheOutcome) {
    KelInitProgNameSet("systest");
    Start("--kel-init-nokovhal --kel-pers 1");
    // The marks are set in a file with persistence on, because the parent can see what a child did
    // to a file but not what it did to memory.
    ASSERT_EQ(SysKelMagicSet(0x12345678u), 0);
    struct Case {
        SysHostOutcome outcome;
        int exitCode;
    };
    const Case cases[] = {
        {SysHostOutcome::Done, 0}, {SysHostOutcome::NotEnabled, 0}, {SysHostOutcome::Failed, 1}};
    for (const Case& c : cases) {
        // The executor can live on the child's stack, since SysShutdown ends that process before
        // the block is left. Setting it there does not change the executor of the parent.
        EXPECT_EXIT(
            {
                RecordingExecutor executor(c.outcome);
                SysHostExecutorSet(&executor);
                SysShutdown();
            },
            ::testing::ExitedWithCode(c.exitCode), "POWEROFF requested");
        EXPECT_EXIT(
            {
                RecordingExecutor executor(c.outcome);
                SysHostExecutorSet(&executor);
                SysReset(0);
            },
            ::testing::ExitedWithCode(c.exitCode), "REBOOT requested");
    }
    EXPECT_EQ(ReadBytes(PersFile(".kelmagic")), (std::vector<std::uint8_t>{0x78, 0x56, 0x34, 0x12}))
        << "mode 0 and a shutdown keep the marks";
    EXPECT_EXIT(
        {
            RecordingExecutor executor(SysHostOutcome::Done);
            SysHostExecutorSet(&executor);
            SysReset(1);
        },
        ::testing::ExitedWithCode(0), "REBOOT requested");
    // Mode 1 overwrites the value with four zero bytes and leaves the file in place.
    EXPECT_EQ(ReadBytes(PersFile(".kelmagic")), (std::vector<std::uint8_t>{0, 0, 0, 0}))
        << "mode 1 clears them";

    // The default executor does not touch the host unless told to.
    EXPECT_EXIT(
        {
            SysHostExecutorSet(nullptr);
            SysShutdown();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SysTest, RequestsArePendingUntilTheNextStart) {
    Start("--kel-init-nokovhal");
    // Starts at 9 to show that the mode is written as 0 even when no reset is pending.
    int mode = 9;
    EXPECT_FALSE(SysResetPendingGet(&mode));
    EXPECT_EQ(mode, 0);
    EXPECT_FALSE(SysShutdownPendingGet());
    SysResetRequest(1);
    SysShutdownRequest();
    EXPECT_TRUE(SysResetPendingGet(&mode));
    EXPECT_EQ(mode, 1);
    EXPECT_TRUE(SysShutdownPendingGet());
    // Start stops the running manager and initialises it again, and the new start has to drop both
    // requests.
    Start("--kel-init-nokovhal");
    EXPECT_FALSE(SysResetPendingGet(&mode));
    EXPECT_FALSE(SysShutdownPendingGet());
}

TEST_F(SysTest, TheStartEmptiesTheManagerTablesAndTheHeaderNamesTheProgram) {
    // The SYS functions only serve as nonzero entries in another manager's slot. They are entered
    // before the start, which has to empty that slot and register SYS itself.
    KelMgrInitSet(KEL_MGR_LAY, SysMgrInit);
    KelMgrExitSet(KEL_MGR_LAY, SysMgrExit);
    KelInitProgNameSet("oem1f.exe");
    Start("--kel-init-nokovhal");
    EXPECT_EQ(KelMgrCheck(KEL_MGR_LAY), KEL_ERR_MGR_NOT_STARTED);
    KelMgrFunc exit = nullptr;
    KelMgrExitGet(KEL_MGR_LAY, &exit);
    EXPECT_EQ(exit, nullptr);
    EXPECT_EQ(KelMgrCheck(KEL_MGR_SYS), 0);

    const char* header = nullptr;
    EXPECT_EQ(SysVersionHeaderGet(&header), 0);
    // The header is two lines with columns split by a semicolon. The program name appears as it
    // was set, with its ".exe" ending.
    EXPECT_STREQ(header, "PROG;VERSION\noem1f.exe;KEL 25.0016");
    Stop();
    EXPECT_EQ(KelMgrCheck(KEL_MGR_SYS), KEL_ERR_MGR_NOT_STARTED);
}

}  // namespace sys_test
