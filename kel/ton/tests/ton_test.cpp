/*
 * Checks which beeper TonBeep chooses and what it plays, using a simulated kovhal and the log of
 * the platform beep as the two places where a beep can show up. TonInit probes kovhal once and
 * keeps its choice until TonExit, so a test sets the start options, and any probe failure in the
 * simulator's state, before the manager starts. The trace texts show which way the start went, and
 * a manual clock makes the tone times exact.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kel/init/kel_init.h"
#include "kel/init/tests/kel_init_fixture.h"
#include "kel/sys/sys.h"
#include "kel/ton/ton.h"
#include "kel/trace/trace.h"
#include "platform/beep/beep.h"
#include "platform/clock/clock.h"
#include "sim/kovhal/kovhal_state.h"

namespace ton_test {

using kel_init_test::InOrder;
using kel_init_test::TraceRecorder;

// A private folder tree, the simulated kovhal in the library folder, and the
// SYS manager started with the test's options (it binds kovhal or not).
class TonTest : public kel_init_test::KelFolderFixture {
  protected:
    void SetUp() override {
        // The base class must run first, as root_ is used for the state path below.
        KelFolderFixture::SetUp();
        setenv("KOV_LIB_DIR", KOVHAL_TEST_LIB_DIR, 1);
        setenv("KOV_KOVHAL_STATE", (root_ / "hal.state").c_str(), 1);
        kov::BeepLogClear();
    }
    void TearDown() override {
        // Stops in the reverse order of the start. A test may have stopped TON already; the error
        // this then gives is ignored.
        TonExit();
        SysMgrExit();
        TraceExit();
        unsetenv("KOV_LIB_DIR");
        unsetenv("KOV_KOVHAL_STATE");
        KelInitArgClear();
        KelFolderFixture::TearDown();
    }
    void StartSys(const char* options) {
        // TonInit writes its probe messages at level 5, so a lower level would hide the texts that
        // the tests look for.
        KelInitArgParse((std::string("--kel-trace-level 5 ") + options).c_str());
        TraceInit();
        // A failed ASSERT here leaves this helper but not the calling test.
        ASSERT_EQ(SysMgrInit(), 0);
    }
};

struct Tone {
    int hz;
    int ms;
    std::int64_t at;  // ms after the beep began
    // Comparing whole vectors of tones with EXPECT_EQ needs this operator.
    bool operator==(const Tone&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Tone& t) {
    return out << t.hz << "Hz/" << t.ms << "ms@" << t.at;
}

TEST_F(TonTest, ThePlatformBeepPlaysKindsOneAndTwoAsTonesAndPauses) {
    StartSys("--kel-init-nokovhal");
    kov::ScopedManualClock clock;
    struct Case {
        int index;
        KelErr err;
        std::vector<Tone> tones;
        std::int64_t lengthMs;
    };
    // Index 7 is kind 2 with count 5: steps 0, 2 and 4 sound at 0, 100 and 200 ms, steps 1 and 3
    // pause, and 5 x 50 gives 250 ms. Index 5 is one tone of 20 x 50 ms. Indexes 12 and 18 are
    // kinds 3 and 6, refused without using any time.
    const Case cases[] = {
        {0, 0, {{2000, 50, 0}}, 50},
        {5, 0, {{2000, 1000, 0}}, 1000},
        {6, 0, {{2000, 50, 0}, {2000, 50, 100}}, 150},  // tone, pause, tone
        {7, 0, {{2000, 50, 0}, {2000, 50, 100}, {2000, 50, 200}}, 250},
        {12, TON_ERR_KIND, {}, 0},
        {18, TON_ERR_KIND, {}, 0},
        {19, TON_ERR_INDEX, {}, 0},
        {-1, TON_ERR_INDEX, {}, 0},
    };
    for (const Case& c : cases) {
        kov::BeepLogClear();
        const std::int64_t start = kov::ClockMonotonicMs();
        EXPECT_EQ(TonBeep(c.index), c.err) << c.index;
        std::vector<Tone> tones;
        for (const kov::BeepTone& t : kov::BeepLogGet())
            tones.push_back({t.frequencyHz, t.durationMs, t.startMs - start});
        EXPECT_EQ(tones, c.tones) << c.index;
        EXPECT_EQ(kov::ClockMonotonicMs() - start, c.lengthMs)
            << "returns when the pattern has ended: " << c.index;
    }
    EXPECT_EQ(KelMgrCheck(KEL_MGR_TON), 0) << "the first beep started the manager";
}

TEST_F(TonTest, AWorkingKovhalBeeperGetsKindAndCountAsTheyStand) {
    TraceRecorder trace;
    StartSys("");
    ASSERT_EQ(TonInit(), 0);
    EXPECT_TRUE(InOrder(trace.Texts(),
                        {"\nKelInitStatus: mgr=TON_     ...", "TonInit: KovHal found",
                         "TonInit: KovHalBeep found", "TonInit: KovHalBeep check returned OK",
                         "TonInit: Using KovHalBeep function", "\nKelInitStatus: mgr=TON_     err=0"}));
    EXPECT_EQ(TonBeep(6), 0);
    EXPECT_EQ(TonBeep(14), 0) << "kinds the platform beep cannot play go to the hardware";
    EXPECT_EQ(TonBeep(19), TON_ERR_INDEX);
    // {0, 0} is the probe call made by TonInit. Index 19 is refused before the beeper is called
    // and leaves no entry.
    EXPECT_EQ(kovhal_sim::StateRead().beeps, (std::vector<kovhal_sim::Beep>{{0, 0}, {2, 3}, {3, 0}}))
        << "the probe, then the patterns";
    EXPECT_TRUE(kov::BeepLogGet().empty());

    // The beeper is already bound, so this failure neither repeats the probe nor switches to the
    // platform beep.
    kovhal_sim::StateUpdate([](kovhal_sim::State& s) { s.failMask = kovhal_sim::FAIL_BEEP; });
    EXPECT_EQ(TonBeep(0), TON_ERR_HAL) << "a later hardware failure is reported";
    EXPECT_TRUE(kov::BeepLogGet().empty());
}

TEST_F(TonTest, ABeeperThatFailsItsProbeLeavesThePlatformBeepForGood) {
    // Must come before the first TonBeep, which starts the manager and runs the probe.
    kovhal_sim::StateUpdate([](kovhal_sim::State& s) { s.failMask = kovhal_sim::FAIL_BEEP; });
    TraceRecorder trace;
    StartSys("");
    kov::ScopedManualClock clock;
    EXPECT_EQ(TonBeep(0), 0);
    EXPECT_TRUE(InOrder(trace.Texts(),
                        {"TonInit: KovHalBeep check returned ERROR", "TonInit: Using native Beep function"}));
    // The beeper would work again now, but TonInit returns early while the manager is running and
    // does not probe a second time.
    kovhal_sim::StateUpdate([](kovhal_sim::State& s) { s.failMask = 0; });
    EXPECT_EQ(TonBeep(1), 0);
    ASSERT_EQ(kov::BeepLogGet().size(), 2u);
    // Index 1 is kind 1 with count 2, so 2 x 50 ms.
    EXPECT_EQ(kov::BeepLogGet()[1].durationMs, 100);
    EXPECT_TRUE(kovhal_sim::StateRead().beeps.empty());
}

TEST_F(TonTest, WithoutKovhalTheStartSaysSoAndTheStopAnswersOnlyOnce) {
    TraceRecorder trace;
    StartSys("--kel-init-nokovhal");
    EXPECT_EQ(TonExit(), TON_ERR_NOT_STARTED);
    ASSERT_EQ(TonInit(), 0);
    EXPECT_TRUE(InOrder(trace.Texts(), {"TonInit: KovHal not found", "TonInit: Using native Beep function"}));
    KelMgrFunc exit = nullptr;
    KelMgrExitGet(KEL_MGR_TON, &exit);
    EXPECT_EQ(exit, &TonExit);
    // Drops the lines of the first start, so that anything found afterwards comes from the second
    // TonInit.
    trace.Clear();
    EXPECT_EQ(TonInit(), 0);
    EXPECT_TRUE(trace.Lines().empty()) << "a running manager starts only once";
    EXPECT_EQ(TonExit(), 0);
    EXPECT_EQ(KelMgrCheck(KEL_MGR_TON), KEL_ERR_MGR_NOT_STARTED);
    EXPECT_EQ(TonExit(), TON_ERR_NOT_STARTED);
}

}  // namespace ton_test
