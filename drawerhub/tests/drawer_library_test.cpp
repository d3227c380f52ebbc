// The drawer library against the simulated hardware library (libkovhal.so,
// loaded by path as in production) and a fake pipe gateway, on a test clock.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "drawerhub/drawer_hal.h"
#include "drawerhub/drawer_library.h"
#include "drawerhub/tests/drawer_test_env.h"
#include "drawerhub/tests/fake_pipe_client.h"
#include "platform/beep/beep.h"
#include "sim/kovhal/kovhal_state.h"

namespace {

using drawerhub_test::FakeGateway;
using drawerhub_test::RecordingClock;

// Size in bytes of the text buffer handed to the library. The terminator takes one of them, so a
// result text shows at most 253 characters.
constexpr std::int32_t kText = 254;
// Built by count because a "\0" literal appended as a C string would add nothing; the gateway's
// answers need the real NUL byte at their end.
const std::string kNul(1, '\0');

// Runs each test against a library initialised exactly once, on a clock that records its sleeps
// and with the console captured in console_. The library, its hooks and the simulated hardware
// live outside the fixture, so SetUp first clears what an earlier test may have left and TearDown
// takes back every pointer into the fixture before its members are destroyed.
class DrawerLibrary : public ::testing::Test {
protected:
    // The order matters: the folder variable is set and the old binding dropped before
    // CashDrawerInit, which binds the hardware library from that folder. Clock and console are in
    // place by then too, so nothing in Init runs on the real ones.
    void SetUp() override {
        setenv("KOV_LIB_DIR", KOVHAL_TEST_LIB_DIR, 1);
        kovhal_sim::StateReset();
        drawerhub::DrawerHalUnbind();
        while (drawerhub::CashDrawerInitCount() > 0) CashDrawerExit();
        kov::ClockSet(&clock_);
        kov::BeepLogClear();
        drawerhub::DrawerConsoleSet(&console_);
        ASSERT_EQ(CashDrawerInit(), 0);
        // Forgets whatever Init slept, so that a test's list of sleeps holds only those of its own
        // calls.
        clock_.ClearSleeps();
    }
    // The caller-gone hook goes first, since it may capture locals of a test that has returned.
    // The library is then shut down with clock, gateway and console still installed, and only
    // after that are these detached.
    void TearDown() override {
        drawerhub::DrawerWaitCallerGoneHookSet(nullptr);
        while (drawerhub::CashDrawerInitCount() > 0) CashDrawerExit();
        FakeGateway::Uninstall();
        drawerhub::DrawerConsoleSet(nullptr);
        kov::ClockSet(nullptr);
    }

    // Starts from handle 0, so each call yields a new instance even when one of the same type is
    // already open. It uses EXPECT because ASSERT cannot stand in a function that returns a value.
    std::int32_t Open(const char* name) {
        std::int32_t handle = 0;
        EXPECT_EQ(CashDrawerOpen(&handle, name, text_, kText), 0) << name << ": " << text_;
        return handle;
    }
    // Enables the instance but does not claim it; tests that need a claim make it themselves.
    std::int32_t OpenEnabled(const char* name) {
        const std::int32_t handle = Open(name);
        EXPECT_EQ(CashDrawerSetDeviceEnabled(handle, 1, text_, kText), 0);
        return handle;
    }
    // The library initialised afresh, binding the hardware library from folder.
    std::int32_t InitWithLibraryFolder(const std::string& folder) {
        while (drawerhub::CashDrawerInitCount() > 0) CashDrawerExit();
        // Drops the present binding, so that the next Init has to look in the new folder instead
        // of keeping the library it already has.
        drawerhub::DrawerHalUnbind();
        setenv("KOV_LIB_DIR", folder.c_str(), 1);
        return CashDrawerInit();
    }
    // The index is zero-based: KorvaneCashDrawer and KorvaneCashDrawer1 work drawers[0],
    // KorvaneCashDrawer2 works drawers[1]. The result is a copy, so it must be read again after
    // each command.
    kovhal_sim::Drawer Port(int port) { return kovhal_sim::StateRead().drawers[port]; }
    // The text of the last call that was given text_; calls made with a null buffer leave it as it
    // was, which lets a hook call the library without disturbing it.
    std::string Text() const { return text_; }
    // The application that asked for the wait ends at diesAtMs of the clock
    // from now; ClockMonotonicMs() - start when the wait ended.
    template <class Wait>
    std::int64_t EndedAfter(std::int64_t diesAtMs, Wait wait) {
        // Taken just before the hook is set, so diesAtMs counts from the start of the wait and not
        // from the start of the test.
        const std::int64_t start = kov::ClockMonotonicMs();
        drawerhub::DrawerWaitCallerGoneHookSet([&] { return kov::ClockMonotonicMs() - start >= diesAtMs; });
        wait();
        // The hook refers to start and diesAtMs on this stack frame, and would go on answering
        // true, so it is removed before returning.
        drawerhub::DrawerWaitCallerGoneHookSet(nullptr);
        return kov::ClockMonotonicMs() - start;
    }

    drawerhub_test::TempEnvironment env_;
    RecordingClock clock_;
    std::ostringstream console_;
    char text_[kText] = {};
};

// The name must match to the letter: other case, a trailing space, an unknown number and an empty
// name all give CD_TYPE_NONE. The handle argument is read as well as written: a valid handle of
// the same type comes back unchanged, while 0 or a handle of another type leads to a new instance.
TEST_F(DrawerLibrary, DeviceNamesAreExactAndOpenReusesAnOpenHandleOfTheType) {
    struct Row {
        const char* name;
        CashDrawerType type;
    } rows[] = {{"KorvaneCashDrawer", CD_TYPE_HAL_PORT1},   {"KorvaneCashDrawer1", CD_TYPE_HAL_PORT1},
                {"KorvaneCashDrawer2", CD_TYPE_HAL_PORT2},  {"KorvaneCashDrawerBixolon1", CD_TYPE_PRINTER_PIPE},
                {"KorvaneCashDrawerTest", CD_TYPE_TEST},    {"korvanecashdrawer", CD_TYPE_NONE},
                {"KorvaneCashDrawer3", CD_TYPE_NONE},       {"", CD_TYPE_NONE},
                {"KorvaneCashDrawerTest ", CD_TYPE_NONE}};
    for (const Row& row : rows) EXPECT_EQ(drawerhub::CashDrawerTypeOfName(row.name), row.type) << row.name;

    std::int32_t handle = 0;
    EXPECT_EQ(CashDrawerOpen(&handle, "korvanecashdrawer", text_, kText), 109);
    EXPECT_EQ(Text(), "RETURN:[109] Unknown device name");
    // A failed Open leaves the caller's handle at 0.
    EXPECT_EQ(handle, 0);

    const std::int32_t first = Open("KorvaneCashDrawer");
    handle = first;
    // Both names map to CD_TYPE_HAL_PORT1, so it is the type that is compared here and not the
    // name.
    EXPECT_EQ(CashDrawerOpen(&handle, "KorvaneCashDrawer1", text_, kText), 0);
    EXPECT_EQ(handle, first) << "an open handle of the same type is returned as it is";
    EXPECT_EQ(Text(), "RETURN:[0] OK");
    handle = first;
    EXPECT_EQ(CashDrawerOpen(&handle, "KorvaneCashDrawer2", text_, kText), 0);
    EXPECT_NE(handle, first) << "another type gets a new instance";
    // Starting from 0 gives a second instance on a port that already has one open. The claim tests
    // rely on this to set two handles against each other.
    std::int32_t fresh = 0;
    EXPECT_EQ(CashDrawerOpen(&fresh, "KorvaneCashDrawer", text_, kText), 0);
    EXPECT_NE(fresh, first) << "without a handle every Open gets a new one";
    EXPECT_NE(console_.str().find("KorvaneCashDrawer\n"), std::string::npos) << "the device name is printed";
}

// Fills every slot, then shows that the next Open fails and that one Close makes room for exactly
// the Open that failed before.
TEST_F(DrawerLibrary, HandlesAreDistinctAndTheHundredFirstOpenFails) {
    std::set<std::int32_t> handles;
    for (int i = 0; i < CD_MAX_INSTANCES; ++i) {
        const std::int32_t h = Open("KorvaneCashDrawerTest");
        EXPECT_GE(h, 1);
        EXPECT_LE(h, 32767);
        handles.insert(h);
    }
    // A set drops duplicates, so a size of 100 proves that no two open instances share a handle.
    EXPECT_EQ(handles.size(), 100u);
    std::int32_t handle = 0;
    EXPECT_EQ(CashDrawerOpen(&handle, "KorvaneCashDrawerTest", text_, kText), 111);
    EXPECT_EQ(Text(), "RETURN:[111] Maximum numbers of devices reached");
    // A closed slot is free again.
    ASSERT_EQ(CashDrawerClose(*handles.begin(), text_, kText), 0);
    EXPECT_EQ(CashDrawerOpen(&handle, "KorvaneCashDrawerTest", text_, kText), 0);
    // The slot has been taken again by the Open above, yet the old number still fails, so the new
    // instance did not get the handle that was just closed.
    EXPECT_EQ(CashDrawerGetClaimed(*handles.begin(), &handle, text_, kText), 101) << "a closed handle is invalid";
}

// SetUp made the first Init, so the one here brings the count to 2 and it takes two Exits to shut
// the library down. Shutting down closes the instances for good: a later Init does not bring their
// handles back.
TEST_F(DrawerLibrary, InitAndExitNestAndTheLastExitInvalidatesEveryHandle) {
    const std::int32_t handle = Open("KorvaneCashDrawerTest");
    ASSERT_EQ(CashDrawerInit(), 0);
    EXPECT_EQ(drawerhub::CashDrawerInitCount(), 2);
    ASSERT_EQ(CashDrawerExit(), 0);
    std::int32_t claimed = -1;
    EXPECT_EQ(CashDrawerGetClaimed(handle, &claimed, text_, kText), 0) << "still initialised once";
    ASSERT_EQ(CashDrawerExit(), 0);
    EXPECT_EQ(CashDrawerExit(), 0) << "an Exit too many is harmless";

    // Every handle function answers 108 while not initialised.
    std::int32_t out = 0;
    char string[8] = "abc";
    // Calls that fail in another way on a running library are included on purpose: DirectIO would
    // answer 104. Getting 108 from it shows that the check for initialisation comes before the
    // others.
    const std::int32_t notInitialised[] = {
        CashDrawerClose(handle, text_, kText),
        CashDrawerClaim(handle, 0, text_, kText),
        CashDrawerGetClaimed(handle, &out, text_, kText),
        CashDrawerRelease(handle, text_, kText),
        CashDrawerSetDeviceEnabled(handle, 1, text_, kText),
        CashDrawerGetDeviceEnabled(handle, &out, text_, kText),
        CashDrawerGetState(handle, &out, text_, kText),
        CashDrawerSetAsyncMode(handle, 0, text_, kText),
        CashDrawerGetAsyncMode(handle, &out, text_, kText),
        CashDrawerDirectIO(handle, 1, &out, string, 8, text_, kText),
        CashDrawerOpenDrawer(handle, text_, kText),
        CashDrawerOpened(handle, &out, text_, kText),
        CashDrawerWaitForDrawerClose(handle, 0, 0, 0, 0, text_, kText),
        CashDrawerOpen(&out, "KorvaneCashDrawerTest", text_, kText),
    };
    for (std::int32_t result : notInitialised) EXPECT_EQ(result, 108);
    EXPECT_EQ(Text(), "RETURN:[108] Device was not initialized");

    ASSERT_EQ(CashDrawerInit(), 0);
    // The answer is 101 now and no longer 108: the library runs again, but the handle from before
    // the last Exit is unknown to it.
    EXPECT_EQ(CashDrawerGetClaimed(handle, &claimed, text_, kText), 101);
    EXPECT_EQ(Text(), "RETURN:[101] Invalid handle");
    // 0 and 32768 lie just outside the range 1 to 32767 that Open hands out; -1 stands for
    // negative values.
    for (std::int32_t bad : {0, -1, 32768}) EXPECT_EQ(CashDrawerRelease(bad, text_, kText), 101) << bad;
}

// The handles a and b share one port, so a claim by one shuts out the other. A waiting Claim
// sleeps in steps of 50 ms, the last one shortened to what is left of the time-out, and looks
// again after each step.
TEST_F(DrawerLibrary, ClaimWaitsInStepsWithoutTheMutexAndFailsAfterItsTimeOut) {
    const std::int32_t a = Open("KorvaneCashDrawer");
    const std::int32_t b = Open("KorvaneCashDrawer1");
    const std::int32_t other = Open("KorvaneCashDrawer2");
    ASSERT_EQ(CashDrawerClaim(a, 0, text_, kText), 0);
    EXPECT_EQ(Text(), "RETURN:[0] OK");
    EXPECT_EQ(CashDrawerClaim(a, 0, text_, kText), 0) << "the holder claims again";
    EXPECT_EQ(CashDrawerClaim(other, 0, text_, kText), 0) << "another port is another drawer";

    // A time-out of 120 gives 50 + 50 + 20, and one of 50 gives a single full step with no empty
    // one after it. With 0 or a negative time-out there is one look and no sleep.
    struct Case {
        std::int32_t timeout;
        std::vector<std::int64_t> sleeps;
    } cases[] = {{120, {50, 50, 20}}, {0, {}}, {-1, {}}, {1, {1}}, {50, {50}}};
    for (const Case& c : cases) {
        clock_.ClearSleeps();
        // Each sleep must leave the mutex free: another command runs in the hook.
        bool otherCommandRan = true;
        // Runs on the thread of the waiting Claim, so a mutex still held during the sleep would
        // make this call block for ever. It passes no buffer because text_ belongs to the Claim.
        // For the rows without sleeps it never runs, and the flag keeps its initial true.
        clock_.AfterSleep([&] {
            std::int32_t flag = 0;
            otherCommandRan = otherCommandRan && CashDrawerGetClaimed(a, &flag, nullptr, 0) == 0 && flag == 1;
        });
        EXPECT_EQ(CashDrawerClaim(b, c.timeout, text_, kText), 102) << c.timeout;
        EXPECT_EQ(Text(), "RETURN:[102] Device already claimed");
        EXPECT_EQ(clock_.SleepsMs(), c.sleeps) << c.timeout;
        EXPECT_TRUE(otherCommandRan);
        clock_.AfterSleep(nullptr);
    }

    // The claim comes free while b waits: b gets it at the next step.
    clock_.ClearSleeps();
    // The release comes at the end of the first sleep, so b finds the port free on its second look
    // and the record shows one step of 50 ms out of the 1000 allowed.
    clock_.AfterSleep([&] { CashDrawerRelease(a, nullptr, 0); });
    EXPECT_EQ(CashDrawerClaim(b, 1000, text_, kText), 0);
    EXPECT_EQ(clock_.SleepsMs(), std::vector<std::int64_t>{50});
    clock_.AfterSleep(nullptr);
    std::int32_t claimed = 0;
    EXPECT_EQ(CashDrawerGetClaimed(b, &claimed, text_, kText), 0);
    EXPECT_EQ(claimed, 1);

    // The wait hook runs at every step, free to call the library: the
    // service ends there the instance of an application that ended.
    clock_.ClearSleeps();
    // Now b holds the port and a waits. Closing b at the third step frees its claim just as
    // Release would, so a succeeds after 3 sleeps of 50 ms, far short of its time-out.
    int steps = 0;
    drawerhub::DrawerClaimWaitHookSet([&] {
        if (++steps == 3) {
            EXPECT_EQ(CashDrawerClose(b, nullptr, 0), 0);
        }
    });
    EXPECT_EQ(CashDrawerClaim(a, 1000, text_, kText), 0);
    drawerhub::DrawerClaimWaitHookSet(nullptr);
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(clock_.SleepsMs(), (std::vector<std::int64_t>{50, 50, 50}));
}

// Opening switches the solenoid on, then reads the state every 10 ms until it shows an open
// drawer, ten times at most, and switches the solenoid off in either case.
TEST_F(DrawerLibrary, OpenDrawerPulsesThePortAndChecksItOpened) {
    const std::int32_t port0 = OpenEnabled("KorvaneCashDrawer");
    const std::int32_t port1 = OpenEnabled("KorvaneCashDrawer2");

    // Enabled but never claimed: the drawer opens (no claim needed).
    EXPECT_EQ(CashDrawerOpenDrawer(port0, text_, kText), 0);
    EXPECT_EQ(Text(), "RETURN:[0] OK");
    // The copy is taken before CashDrawerOpened is called below, so the single state read counted
    // here belongs to OpenDrawer alone.
    kovhal_sim::Drawer d = Port(0);
    EXPECT_TRUE(d.open);
    EXPECT_FALSE(d.solenoid);
    EXPECT_EQ(d.onCount, 1u);
    EXPECT_EQ(d.offCount, 1u);
    EXPECT_EQ(d.stateReads, 1u);
    // One sleep of 10 ms before one read: the drawer was open at the first look and the loop
    // stopped there.
    EXPECT_EQ(clock_.SleepsMs(), std::vector<std::int64_t>{10});
    std::int32_t opened = 0;
    EXPECT_EQ(CashDrawerOpened(port0, &opened, text_, kText), 0);
    EXPECT_EQ(opened, 1);

    // A jammed drawer: ten reads 10 ms apart, then the solenoid goes off.
    kovhal_sim::StateUpdate([](kovhal_sim::State& s) { s.drawers[1].opensOnPulse = false; });
    clock_.ClearSleeps();
    EXPECT_EQ(CashDrawerOpenDrawer(port1, text_, kText), 111);
    EXPECT_EQ(Text(),
              "RETURN:[111] Error open cash drawer: the drawer on port 1 did not open within 100 ms of its pulse "
              "(jammed, or no drawer connected)");
    d = Port(1);
    EXPECT_EQ(d.stateReads, 10u);
    // The solenoid must go off after a failure too; left on, it would stay energised on a drawer
    // that is jammed.
    EXPECT_FALSE(d.solenoid);
    EXPECT_EQ(d.offCount, 1u);
    // Ten sleeps of 10 ms make up the 100 ms named in the text.
    EXPECT_EQ(clock_.SleepsMs(), std::vector<std::int64_t>(10, 10));
    EXPECT_EQ(CashDrawerOpened(port1, &opened, text_, kText), 0);
    EXPECT_EQ(opened, 0);

    // An injected state fault.
    kovhal_sim::StateUpdate([](kovhal_sim::State& s) { s.failMask |= kovhal_sim::FAIL_CAS_STATE; });
    // Any value but 0 would do: the call has to overwrite it with 0 even though it fails, so that
    // a caller ignoring the result does not see an open drawer.
    opened = 7;
    EXPECT_EQ(CashDrawerOpened(port0, &opened, text_, kText), 111);
    EXPECT_EQ(Text(), "RETURN:[111] Error get cash drawer state");
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(CashDrawerOpenDrawer(port0, text_, kText), 111) << "a failed read never counts as open";
    // A failed read ends the wait with an error; it must not be taken for a closed drawer, which
    // would answer 0.
    EXPECT_EQ(CashDrawerWaitForDrawerClose(port0, 0, 0, 0, 0, text_, kText), 111);
    EXPECT_EQ(Text(), "RETURN:[111] Error get cash drawer state");
}

// Two instances on one port show the order of the rules: a drawer command needs its instance
// enabled, and pulsing or waiting is refused while another instance holds the claim. A port that
// nobody has claimed is open to any enabled instance.
TEST_F(DrawerLibrary, DrawerCommandsCheckEnabledAndForeignClaims) {
    const std::int32_t mine = Open("KorvaneCashDrawer");
    const std::int32_t theirs = Open("KorvaneCashDrawer1");
    std::int32_t out = 0;
    EXPECT_EQ(CashDrawerOpenDrawer(mine, text_, kText), 105);
    EXPECT_EQ(Text(), "RETURN:[105] Device is not enabled");
    EXPECT_EQ(CashDrawerOpened(mine, &out, text_, kText), 105);
    EXPECT_EQ(CashDrawerWaitForDrawerClose(mine, 0, 0, 0, 0, text_, kText), 105);

    ASSERT_EQ(CashDrawerSetDeviceEnabled(mine, 1, text_, kText), 0);
    ASSERT_EQ(CashDrawerClaim(theirs, 0, text_, kText), 0);
    // The code is 102, the same as for a Claim that is refused, but the text differs. A caller
    // that tells the two apart must know which function it called.
    EXPECT_EQ(CashDrawerOpenDrawer(mine, text_, kText), 102);
    EXPECT_EQ(Text(), "RETURN:[102] Device is not claimed");
    // The claim is checked before the hardware is touched, so the refused command leaves no pulse
    // in the count.
    EXPECT_EQ(Port(0).onCount, 0u) << "the drawer of another holder is never pulsed";
    EXPECT_EQ(CashDrawerWaitForDrawerClose(mine, 0, 0, 0, 0, text_, kText), 102);
    EXPECT_EQ(CashDrawerOpened(mine, &out, text_, kText), 0) << "reading the state needs no claim";

    // Release keeps the enabled flag; Close clears everything.
    ASSERT_EQ(CashDrawerRelease(theirs, text_, kText), 0);
    // The instance was enabled before the refusal and still is, so it can open the drawer as soon
    // as the other claim is gone, without claiming it itself.
    EXPECT_EQ(CashDrawerOpenDrawer(mine, text_, kText), 0);
    ASSERT_EQ(CashDrawerClaim(mine, 0, text_, kText), 0);
    ASSERT_EQ(CashDrawerRelease(mine, text_, kText), 0);
    EXPECT_EQ(CashDrawerGetDeviceEnabled(mine, &out, text_, kText), 0);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(CashDrawerGetClaimed(mine, &out, text_, kText), 0);
    EXPECT_EQ(out, 0);
}

// Each output starts with a value the call should not return, such as -5 before the expected 2, so
// the checks also prove that something was written.
TEST_F(DrawerLibrary, PropertiesStateAsyncModeAndDirectIO) {
    const std::int32_t h = Open("KorvaneCashDrawerBixolon1");
    std::int32_t value = -5;
    EXPECT_EQ(CashDrawerGetState(h, &value, text_, kText), 0);
    EXPECT_EQ(value, 2);
    value = 1;
    EXPECT_EQ(CashDrawerGetAsyncMode(h, &value, text_, kText), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(CashDrawerSetAsyncMode(h, 0, text_, kText), 0);
    // Only switching asynchronous mode on is refused; setting it to 0, which it already is,
    // succeeds.
    EXPECT_EQ(CashDrawerSetAsyncMode(h, 1, text_, kText), 106);
    EXPECT_EQ(Text(), "RETURN:[106] AsyncMode is not supported");

    std::int32_t data = 77;
    char string[8] = "keep";
    EXPECT_EQ(CashDrawerDirectIO(h, 3, &data, string, 8, text_, kText), 104);
    EXPECT_EQ(Text(), "RETURN:[104] DirectIO not supported");
    // The refused DirectIO leaves both the number and the string of the caller as they were.
    EXPECT_EQ(data, 77);
    EXPECT_STREQ(string, "keep");
}

// Open succeeds, yet the drawer reads closed straight afterwards, so a wait for it to close
// returns at once, without a sleep or a tone despite the tone settings given.
TEST_F(DrawerLibrary, TheTestDrawerOpensReadsClosedAndNeverWaits) {
    const std::int32_t h = OpenEnabled("KorvaneCashDrawerTest");
    EXPECT_EQ(CashDrawerOpenDrawer(h, text_, kText), 0);
    std::int32_t opened = 1;
    EXPECT_EQ(CashDrawerOpened(h, &opened, text_, kText), 0);
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(CashDrawerWaitForDrawerClose(h, 0, 1000, 100, 0, text_, kText), 0);
    EXPECT_TRUE(clock_.SleepsMs().empty());
    EXPECT_TRUE(kov::BeepLogGet().empty());
}

// The arguments after the handle are the time before the first tone, its frequency, its duration
// and the pause between tones. With 500, 1000, 100 and 300 the tones start at 500 and 900 ms. The
// drawer closes at 1000 ms, before a third could start at 1300.
TEST_F(DrawerLibrary, WaitForDrawerCloseSoundsTonesUntilTheDrawerCloses) {
    const std::int32_t h = OpenEnabled("KorvaneCashDrawer");
    ASSERT_EQ(CashDrawerOpenDrawer(h, text_, kText), 0);
    const std::int64_t start = kov::ClockMonotonicMs();
    // The mutex is held for the whole wait: another command from the hook would
    // block, so the hook only touches the hardware.
    clock_.AfterSleep([&] {
        // Works as the person closing the drawer: once 1000 ms have passed on the test clock, the
        // next state read finds it closed.
        if (kov::ClockMonotonicMs() - start >= 1000) {
            kovhal_sim::StateUpdate([](kovhal_sim::State& s) { s.drawers[0].open = false; });
        }
    });
    EXPECT_EQ(CashDrawerWaitForDrawerClose(h, 500, 1000, 100, 300, text_, kText), 0);
    EXPECT_EQ(Text(), "RETURN:[0] OK");
    const std::vector<kov::BeepTone> tones = kov::BeepLogGet();
    ASSERT_EQ(tones.size(), 2u);
    EXPECT_EQ(tones[0].startMs - start, 500);
    // The distance between two starts is the tone's own 100 ms plus the pause of 300 ms.
    EXPECT_EQ(tones[1].startMs - tones[0].startMs, 400);
    for (const kov::BeepTone& tone : tones) {
        EXPECT_EQ(tone.frequencyHz, 1000);
        EXPECT_EQ(tone.durationMs, 100);
    }
    clock_.AfterSleep(nullptr);
}

// Three waits on one port, each ended by a hook that closes the drawer at a set time, cover a
// time-out with its top bit set, settings that are all zero, and a remainder smaller than the
// shortest pass.
TEST_F(DrawerLibrary, WaitForDrawerCloseTimeOutIsUnsignedAndPassesAreNeverShorterThan50Ms) {
    const std::int32_t h = OpenEnabled("KorvaneCashDrawer2");
    // Opens the drawer in the simulation directly, without a pulse, so no sleeps of OpenDrawer get
    // into the record.
    kovhal_sim::StateUpdate([](kovhal_sim::State& s) { s.drawers[1].open = true; });
    const std::int64_t start = kov::ClockMonotonicMs();
    clock_.AfterSleep([&] {
        if (kov::ClockMonotonicMs() - start >= 2000) {
            kovhal_sim::StateUpdate([](kovhal_sim::State& s) { s.drawers[1].open = false; });
        }
    });
    // -1 waits for ever without a tone, reading every 250 ms.
    EXPECT_EQ(CashDrawerWaitForDrawerClose(h, 0xFFFFFFFFu, 1000, 100, 0, text_, kText), 0);
    EXPECT_TRUE(kov::BeepLogGet().empty());
    // The drawer closes at 2000 ms, and 2000 / 250 gives 8 full passes.
    EXPECT_EQ(clock_.SleepsMs(), std::vector<std::int64_t>(8, 250));

    // No time-out, no duration, no delay: a tone every pass, but at most one each 50 ms.
    kovhal_sim::StateUpdate([](kovhal_sim::State& s) { s.drawers[1].open = true; });
    clock_.ClearSleeps();
    const std::int64_t second = kov::ClockMonotonicMs();
    clock_.AfterSleep([&] {
        if (kov::ClockMonotonicMs() - second >= 200) {
            kovhal_sim::StateUpdate([](kovhal_sim::State& s) { s.drawers[1].open = false; });
        }
    });
    EXPECT_EQ(CashDrawerWaitForDrawerClose(h, 0, 440, 0, 0, text_, kText), 0);
    clock_.AfterSleep(nullptr);
    const std::vector<kov::BeepTone> tones = kov::BeepLogGet();
    // The drawer closes after 200 ms, and four passes of 50 ms fill that time with one tone each.
    ASSERT_EQ(tones.size(), 4u);
    for (std::size_t i = 1; i < tones.size(); ++i) EXPECT_EQ(tones[i].startMs - tones[i - 1].startMs, 50);

    // A countdown remainder below 50 ms (time-out 10; delay 60 less the 50 ms
    // pause) still sleeps 50 ms: no pass is shorter.
    kov::BeepLogClear();
    kovhal_sim::StateUpdate([](kovhal_sim::State& s) { s.drawers[1].open = true; });
    clock_.ClearSleeps();
    const std::int64_t third = kov::ClockMonotonicMs();
    clock_.AfterSleep([&] {
        if (kov::ClockMonotonicMs() - third >= 300) {
            kovhal_sim::StateUpdate([](kovhal_sim::State& s) { s.drawers[1].open = false; });
        }
    });
    EXPECT_EQ(CashDrawerWaitForDrawerClose(h, 10, 440, 0, 60, text_, kText), 0);
    clock_.AfterSleep(nullptr);
    ASSERT_FALSE(clock_.SleepsMs().empty());
    for (const std::int64_t ms : clock_.SleepsMs()) {
        if (ms != 0) {
            EXPECT_GE(ms, 50) << "(a tone of 0 ms lets 0 ms pass)";
        }
    }
    // The time-out is 10 ms, but the pass that counts it down lasts 50 ms, so the first tone comes
    // at 50 and not at 10.
    EXPECT_EQ(kov::BeepLogGet().front().startMs - third, 50) << "the first tone after one 50 ms pass";
}

// Every wait ends within a step of the end of the application that asked for
// it, with 111 and a text that says so, and frees the mutex: a WaitForDrawerClose
// without tones, one whose first tone is 2^31 ms away, one in a tone of
// 2^31 - 1 ms, a Claim waiting for another holder. The drawer stays open.
TEST_F(DrawerLibrary, EveryWaitEndsWithinAStepOfTheEndOfItsCaller) {
    const std::int32_t h = OpenEnabled("KorvaneCashDrawer1");
    ASSERT_EQ(CashDrawerClaim(h, 0, text_, kText), 0);
    ASSERT_EQ(CashDrawerOpenDrawer(h, text_, kText), 0);
    // On the same port as h, which holds the claim, so this instance can only wait.
    const std::int32_t waiter = Open("KorvaneCashDrawer");
    struct Case {
        const char* what;
        // Stored as functions so that each wait starts inside EndedAfter, once the hook is set and
        // the time has been taken.
        std::function<std::int32_t()> wait;
    };
    const std::vector<Case> cases = {
        {"WaitForDrawerClose, no tone", [&] { return CashDrawerWaitForDrawerClose(h, 0xFFFFFFFFu, 1000, 100, 300, text_, kText); }},
        {"WaitForDrawerClose, a tone 2^31 ms away",
         [&] { return CashDrawerWaitForDrawerClose(h, 0x80000000u, 1000, 100, 300, text_, kText); }},
        {"WaitForDrawerClose, in a tone of 2^31 - 1 ms",
         [&] { return CashDrawerWaitForDrawerClose(h, 0, 1000, 0x7FFFFFFFu, 0, text_, kText); }},
        {"Claim waiting for the holder", [&] { return CashDrawerClaim(waiter, 0x7FFFFFFF, text_, kText); }},
    };
    for (const Case& c : cases) {
        std::int32_t result = -1;
        // None of the waits could end by itself at 1000 ms: the drawer stays open, the claim stays
        // held and the time-outs are far longer. Only the hook can end them.
        const std::int64_t took = EndedAfter(1000, [&] { result = c.wait(); });
        EXPECT_EQ(result, 111) << c.what;
        EXPECT_EQ(Text(), "RETURN:[111] Wait ended: the application that asked for it has gone") << c.what;
        EXPECT_GE(took, 1000) << c.what;
        // The caller's end is noticed at the next step. The longest step is 250 ms, so a wait may
        // run from 1000 to 1250 ms.
        EXPECT_LE(took, 1250) << c.what << ": within a step of at most 250 ms";
        std::int32_t opened = 0;
        // Has to come after the check of Text(), since this call writes its own text into text_.
        // It would not return if the ended wait still held the mutex.
        EXPECT_EQ(CashDrawerOpened(h, &opened, text_, kText), 0) << c.what << ": the mutex is free";
        EXPECT_EQ(opened, 1) << c.what;
    }
    const std::vector<kov::BeepTone> tones = kov::BeepLogGet();
    ASSERT_FALSE(tones.empty());
    // The last tone in the log comes from the case with the tone of 2^31 - 1 ms, as the Claim
    // after it sounds none. It is cut into pieces of 250 ms so that the caller can be checked
    // between them.
    EXPECT_EQ(tones.back().durationMs, 250) << "the long tone sounds in pieces";

    // A caller that lives keeps its wait to the drawer's close.
    const std::int64_t start = kov::ClockMonotonicMs();
    clock_.AfterSleep([&] {
        if (kov::ClockMonotonicMs() - start >= 2000) {
            kovhal_sim::StateUpdate([](kovhal_sim::State& s) { s.drawers[0].open = false; });
        }
    });
    // The caller would end only at 1,000,000 ms, long after the drawer closes at 2000, so the wait
    // has to end with 0 by the close and not with 111.
    EXPECT_GE(EndedAfter(1'000'000, [&] { EXPECT_EQ(CashDrawerWaitForDrawerClose(h, 0xFFFFFFFFu, 1000, 100, 300, text_, kText), 0); }),
              2000);
    clock_.AfterSleep(nullptr);
}

// A missing hardware library does not stop Init, Open or SetDeviceEnabled; the failure shows only
// when a port drawer is used, and then carries the reason the library could not be loaded.
TEST_F(DrawerLibrary, WithoutTheHardwareLibraryPortDrawersFailAndTheAnswerSaysWhy) {
    ASSERT_EQ(InitWithLibraryFolder(env_.Root()), 0);
    // The part after the path is the system loader's own message, so this text depends on the
    // platform's wording.
    const std::string why = "libkovhal.so is not loaded (cannot load " + env_.Root() +
                            "/libkovhal.so: cannot open shared object file: No such file or directory)";
    EXPECT_NE(console_.str().find(why), std::string::npos) << console_.str();
    const std::int32_t h = OpenEnabled("KorvaneCashDrawer");
    std::int32_t opened = 0;
    // Each answer names the library and the cause, not only the console.
    EXPECT_EQ(CashDrawerOpenDrawer(h, text_, kText), 111);
    EXPECT_EQ(Text(), "RETURN:[111] Error open cash drawer: " + why);
    EXPECT_EQ(CashDrawerOpened(h, &opened, text_, kText), 111);
    EXPECT_EQ(Text(), "RETURN:[111] Error get cash drawer state: " + why);
    EXPECT_EQ(CashDrawerWaitForDrawerClose(h, 0, 0, 0, 0, text_, kText), 111);
    EXPECT_EQ(Text(), "RETURN:[111] Error get cash drawer state: " + why);
    // The console line also names the function that needed the library.
    EXPECT_NE(console_.str().find("CashDrawerOpenDrawer: libkovhal.so is not loaded"), std::string::npos);
    const std::int32_t test = OpenEnabled("KorvaneCashDrawerTest");
    EXPECT_EQ(CashDrawerOpenDrawer(test, text_, kText), 0) << "the test drawer needs no hardware";

    // A relative library folder is never searched.
    ASSERT_EQ(InitWithLibraryFolder("relative/lib"), 0);
    // Init has answered 0 here too, so a caller learns of the missing binding only from
    // DrawerHalBound or from a later drawer command.
    EXPECT_FALSE(drawerhub::DrawerHalBound());
    EXPECT_NE(drawerhub::DrawerHalUnboundReason().find("not an absolute path"), std::string::npos);

    // Once the library is there, the next start of the drawer library binds it.
    while (drawerhub::CashDrawerInitCount() > 0) CashDrawerExit();
    setenv("KOV_LIB_DIR", KOVHAL_TEST_LIB_DIR, 1);
    // DrawerHalUnbind is not called this time: a failed binding is not remembered, and Init tries
    // again with the folder now set.
    ASSERT_EQ(CashDrawerInit(), 0);
    EXPECT_TRUE(drawerhub::DrawerHalBound());
}

TEST_F(DrawerLibrary, ResultTextIsPrintedAndCopiedCutAndTerminated) {
    char small[8];
    std::memset(small, 'x', sizeof small);
    CashDrawerSetResultText(small, sizeof small, "OK", 0);
    // Seven characters and the terminator fill the 8 bytes, so the text ends before the code.
    EXPECT_STREQ(small, "RETURN:");
    char padded[32];
    std::memset(padded, 'x', sizeof padded);
    CashDrawerSetResultText(padded, sizeof padded, "Invalid handle", 101);
    EXPECT_STREQ(padded, "RETURN:[101] Invalid handle");
    // The text has 27 characters, and the bytes from 27 to 31 held 'x' before. The rest of the
    // buffer is therefore cleared, not just ended with one NUL.
    for (std::size_t i = std::strlen(padded); i < sizeof padded; ++i) EXPECT_EQ(padded[i], '\0');
    // A null buffer is accepted whatever size is given, and the message does not reach the console
    // either, as the last check of this test shows.
    CashDrawerSetResultText(nullptr, 10, "nothing", 1);
    const std::string long_message(400, 'm');
    char full[kText];
    CashDrawerSetResultText(full, kText, long_message.c_str(), 111);
    EXPECT_EQ(std::strlen(full), 253u);
    EXPECT_NE(console_.str().find("RETURN:[101] Invalid handle\n"), std::string::npos);
    EXPECT_EQ(console_.str().find("nothing"), std::string::npos);
}

// ---- the printer drawer through the pipe gateway ---------------------------

class PrinterDrawer : public DrawerLibrary {
protected:
    // Adds the fake gateway to a library that is already initialised. By default it confirms an
    // open command and reports a closed drawer; tests replace these answers. The inherited
    // TearDown uninstalls it.
    void SetUp() override {
        DrawerLibrary::SetUp();
        gateway_ = FakeGateway::Install();
        gateway_->answers["BXL.OCD"] = "RET_OK" + kNul;
        gateway_->answers["BXL.GST"] = "0" + kNul;
    }
    // Allows 1000 ms because the fake gateway does not connect at the first look; a Claim with
    // time-out 0 would fail with 112.
    std::int32_t Claimed() {
        const std::int32_t h = OpenEnabled("KorvaneCashDrawerBixolon1");
        EXPECT_EQ(CashDrawerClaim(h, 1000, text_, kText), 0) << Text();
        return h;
    }
    std::shared_ptr<FakeGateway> gateway_;
};

// Claiming the printer drawer means connecting a pipe client, and the instance keeps that client
// for as long as it holds the claim. The time-out is spent in the same 50 ms steps as a wait for
// another holder.
TEST_F(PrinterDrawer, ClaimConnectsToTheGatewayWithinItsTimeOut) {
    const std::int32_t h = OpenEnabled("KorvaneCashDrawerBixolon1");
    EXPECT_EQ(CashDrawerClaim(h, 0, text_, kText), 112);
    EXPECT_EQ(Text(), "RETURN:[112] Timeout connect to bixolon printer server");
    EXPECT_EQ(gateway_->clientsAlive, 0) << "the client of a failed claim goes";
    clock_.ClearSleeps();
    EXPECT_EQ(CashDrawerClaim(h, 1000, text_, kText), 0);
    EXPECT_EQ(clock_.SleepsMs(), (std::vector<std::int64_t>{50, 50}));
    ASSERT_FALSE(gateway_->openedNames.empty());
    EXPECT_EQ(gateway_->openedNames.back(), "\\\\.\\pipe\\kovprngate/500");
    EXPECT_EQ(gateway_->clientsAlive, 1);

    // A repeated claim keeps the one client.
    EXPECT_EQ(CashDrawerClaim(h, 1000, text_, kText), 0);
    EXPECT_EQ(gateway_->clientsAlive, 1);
    // One client was made for the claim that timed out and one for the claim that succeeded;
    // claiming again added none.
    EXPECT_EQ(gateway_->clientsCreated, 2) << "no second client is made";

    gateway_->neverConnects = true;
    const std::int32_t other = OpenEnabled("KorvaneCashDrawerTest");
    (void)other;
    ASSERT_EQ(CashDrawerRelease(h, text_, kText), 0);
    EXPECT_EQ(gateway_->clientsAlive, 0);
    clock_.ClearSleeps();
    EXPECT_EQ(CashDrawerClaim(h, 120, text_, kText), 112);
    // The client never connects, so the whole time-out is used: 50 + 50 + 20 = 120 ms.
    EXPECT_EQ(clock_.SleepsMs(), (std::vector<std::int64_t>{50, 50, 20}));

    gateway_->present = false;
    // A pipe that cannot be opened gives 111, while one that opens but does not connect in time
    // gives 112.
    EXPECT_EQ(CashDrawerClaim(h, 1000, text_, kText), 111);
    EXPECT_EQ(Text(), "RETURN:[111] Can't open pipe");
    EXPECT_EQ(gateway_->clientsAlive, 0);
}

TEST_F(PrinterDrawer, AClaimWaitingForTheGatewayEndsWithinAStepOfTheEndOfItsCaller) {
    const std::int32_t h = OpenEnabled("KorvaneCashDrawerBixolon1");
    gateway_->neverConnects = true;
    std::int32_t result = -1;
    const std::int64_t took = EndedAfter(1000, [&] { result = CashDrawerClaim(h, 0x7FFFFFFF, text_, kText); });
    EXPECT_EQ(result, 111);
    EXPECT_EQ(Text(), "RETURN:[111] Wait ended: the application that asked for it has gone");
    // The caller ends at 1000 ms, which is a whole number of 50 ms steps, so nothing is added by
    // rounding up to the next step.
    EXPECT_EQ(took, 1000) << "the steps are 50 ms";
    EXPECT_EQ(gateway_->clientsAlive, 0) << "its client goes";
}

// An answer counts as complete once its NUL arrives within 20 bytes. An incomplete or oversized
// one ends in 112 after the last look; a complete one with unexpected content gives 111. For a
// state request only "0" and "1" are accepted.
TEST_F(PrinterDrawer, GatewayAnswersDecideTheResult) {
    struct Case {
        const char* request;
        std::string answer;  // "" for silence
        std::int32_t result;
        std::int32_t opened;
        const char* text;
    } cases[] = {
        {"BXL.OCD", "RET_OK" + kNul, 0, 0, "RETURN:[0] OK"},
        {"BXL.OCD", "RET_ERROR" + kNul, 111, 0, "RETURN:[111] Failed to open drawer"},
        {"BXL.OCD", "RET_OK", 112, 0, "RETURN:[112] Received wrong answer"},  // no NUL: never complete
        {"BXL.OCD", "", 112, 0, "RETURN:[112] Received wrong answer"},
        {"BXL.OCD", std::string(20, 'R') + kNul, 112, 0, "RETURN:[112] Received wrong answer"},  // 21 bytes
        {"BXL.OCD", std::string(19, 'R') + kNul, 111, 0, "RETURN:[111] Failed to open drawer"},   // 20 bytes fit
        {"BXL.GST", "1" + kNul, 0, 1, "RETURN:[0] OK"},
        {"BXL.GST", "0" + kNul, 0, 0, "RETURN:[0] OK"},
        {"BXL.GST", "x" + kNul, 111, 0, "RETURN:[111] Received wrong answer"},
        {"BXL.GST", "", 112, 0, "RETURN:[112] Received wrong answer"},
        {"BXL.GST", "RET_ERROR" + kNul, 111, 0, "RETURN:[111] Received wrong answer"},
    };
    // One claim serves all the rows, so a bad answer must neither cost the claim nor leave bytes
    // behind that would spoil the next row.
    const std::int32_t h = Claimed();
    for (const Case& c : cases) {
        gateway_->answers.clear();
        if (!c.answer.empty()) gateway_->answers[c.request] = c.answer;
        gateway_->requests.clear();
        clock_.ClearSleeps();
        // Starts at 9 so that the expected 0 in the failing rows must have been written by the
        // call.
        std::int32_t opened = 9;
        const bool isOpen = std::string(c.request) == "BXL.OCD";
        const std::int32_t result =
            isOpen ? CashDrawerOpenDrawer(h, text_, kText) : CashDrawerOpened(h, &opened, text_, kText);
        EXPECT_EQ(result, c.result) << c.request << " " << c.answer.size();
        EXPECT_EQ(Text(), c.text) << c.request << " " << c.answer.size();
        if (!isOpen) {
            EXPECT_EQ(opened, c.opened);
        }
        // Exactly one request per command: silence or a wrong answer does not make the library
        // send it again, which for BXL.OCD could open the drawer twice.
        EXPECT_EQ(gateway_->requests, std::vector<std::string>{c.request});
        if (c.result == 112) {
            EXPECT_EQ(clock_.SleepsMs(), (std::vector<std::int64_t>{50, 50, 50, 50})) << "five looks 50 ms apart";
        }
    }
}

TEST_F(PrinterDrawer, ALateAnswerIsNeverTakenForTheNextRequest) {
    const std::int32_t h = Claimed();
    gateway_->answers.clear();
    EXPECT_EQ(CashDrawerOpenDrawer(h, text_, kText), 112);
    // The gateway's answer to the timed-out request comes after all.
    gateway_->Push("RET_OK" + kNul);
    // The old RET_OK is already waiting when this request goes out. Read as its answer, it would
    // give 111 for a wrong answer instead of the state 1.
    gateway_->answers["BXL.GST"] = "1" + kNul;
    std::int32_t opened = 0;
    EXPECT_EQ(CashDrawerOpened(h, &opened, text_, kText), 0) << Text();
    EXPECT_EQ(opened, 1);
    gateway_->Push("RET_OK" + kNul);
    // With no answer prepared, the stale RET_OK is the only thing there is to read. Accepting it
    // would report a drawer as opened although the gateway never confirmed this request.
    gateway_->answers.clear();
    EXPECT_EQ(CashDrawerOpenDrawer(h, text_, kText), 112) << "a stale RET_OK is no success";
}

// Unlike a port drawer, the printer drawer needs its own claim for every command, even for reading
// the state, because the pipe exists only while the claim is held.
TEST_F(PrinterDrawer, WithoutItsPipeThePrinterDrawerIsNotClaimed) {
    const std::int32_t h = OpenEnabled("KorvaneCashDrawerBixolon1");
    std::int32_t opened = 0;
    EXPECT_EQ(CashDrawerOpenDrawer(h, text_, kText), 103);
    EXPECT_EQ(Text(), "RETURN:[103] Device is not claimed");
    EXPECT_EQ(CashDrawerOpened(h, &opened, text_, kText), 103);
    ASSERT_EQ(CashDrawerClaim(h, 1000, text_, kText), 0);
    EXPECT_EQ(CashDrawerOpenDrawer(h, text_, kText), 0);
    // Claimed and enabled, the printer drawer still cannot be waited for; the refusal is 106.
    EXPECT_EQ(CashDrawerWaitForDrawerClose(h, 0, 0, 0, 0, text_, kText), 106);
    EXPECT_EQ(Text(), "RETURN:[106] Invalid cash drawer index");
    ASSERT_EQ(CashDrawerRelease(h, text_, kText), 0);
    EXPECT_EQ(CashDrawerOpenDrawer(h, text_, kText), 103);
    // The one request is the open made under the claim. Neither the calls before the claim, nor
    // the refused wait, nor the open after Release reached the gateway.
    EXPECT_TRUE(gateway_->requests.size() == 1u) << "nothing is sent without a claim";

    // Close and the last Exit drop the pipe client too.
    ASSERT_EQ(CashDrawerClaim(h, 1000, text_, kText), 0);
    EXPECT_EQ(gateway_->clientsAlive, 1);
    ASSERT_EQ(CashDrawerClose(h, text_, kText), 0);
    EXPECT_EQ(gateway_->clientsAlive, 0);
    const std::int32_t again = Claimed();
    (void)again;
    EXPECT_EQ(gateway_->clientsAlive, 1);
    // SetUp made the only Init, so this single Exit is the last one and drops the client of an
    // instance that was never closed.
    CashDrawerExit();
    EXPECT_EQ(gateway_->clientsAlive, 0);
}

TEST_F(PrinterDrawer, TheBuiltInClientCannotOpenAPipeAndSaysSo) {
    // With the fake gone, Claim falls back on the library's own pipe client. The result text is
    // the same as for a missing pipe; only the console tells the two apart.
    FakeGateway::Uninstall();
    const std::int32_t h = OpenEnabled("KorvaneCashDrawerBixolon1");
    EXPECT_EQ(CashDrawerClaim(h, 1000, text_, kText), 111);
    EXPECT_EQ(Text(), "RETURN:[111] Can't open pipe");
    EXPECT_NE(console_.str().find("no named-pipe client"), std::string::npos);
}

}  // namespace

namespace {

// The result text: "RETURN:[code] message" on the console and in the
// caller's buffer, cut to 255 characters on the console and to the buffer's
// size less its NUL in the buffer; a missing message is empty.
TEST_F(DrawerLibrary, TheResultTextIsCutToItsBufferAndToTheCallersSize) {
    const std::string long300(300, 'x');
    struct Case {
        const char* message;
        long code;
        std::int32_t size;
        std::string console;
        std::string text;
    };
    // The prefix "RETURN:[111] " is 13 characters long, which leaves 242 of the 255 for the
    // message.
    const std::string cut = "RETURN:[111] " + long300.substr(0, 255 - 13);
    // In 10 bytes, "RETURN:[-" takes 9 and the NUL the last. The code 2147483648 is one more than
    // 32 bits with a sign can hold, so it must be printed from a long. A size of 1 has room for
    // the terminator only.
    const Case cases[] = {
        {"OK", 0, kText, "RETURN:[0] OK", "RETURN:[0] OK"},
        {"Invalid handle", -101, 10, "RETURN:[-101] Invalid handle", "RETURN:[-"},
        {nullptr, 2147483648L, kText, "RETURN:[2147483648] ", "RETURN:[2147483648] "},
        {long300.c_str(), 111, kText, cut, cut.substr(0, kText - 1)},
        {"OK", 0, 1, "RETURN:[0] OK", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.console);
        console_.str(std::string());
        char text[kText];
        // Filled without a NUL, so the string read back can match only if the call ended it
        // itself.
        std::memset(text, 'z', sizeof text);
        CashDrawerSetResultText(text, c.size, c.message, c.code);
        // The newline is added after the cut and does not count towards the 255 characters.
        EXPECT_EQ(console_.str(), c.console + "\n");
        EXPECT_EQ(std::string(text), c.text);
    }
}

}  // namespace
