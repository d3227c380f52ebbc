#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/beep/beep.h"
#include "platform/clock/clock.h"
#include "quarn/qn_beep.h"

namespace {

// Records every pattern with the clock's time; the first play waits at a gate
// so that a test can queue further requests behind it.
class RecordingBeeper : public IQnBeeper {
public:
    std::uint16_t Play(std::uint32_t pattern) override {
        std::unique_lock<std::mutex> lock(lock_);
        played_.emplace_back(pattern, kov::ClockGet().MonotonicNs());
        changed_.notify_all();
        if (played_.size() == 1) changed_.wait(lock, [this] { return gateOpen_; });
        return pattern > 18 ? 3507 : 0;
    }
    void OpenGate() {
        std::lock_guard<std::mutex> guard(lock_);
        gateOpen_ = true;
        changed_.notify_all();
    }
    void WaitForPlays(std::size_t n) {
        std::unique_lock<std::mutex> lock(lock_);
        changed_.wait(lock, [&] { return played_.size() >= n; });
    }
    std::vector<std::pair<std::uint32_t, std::int64_t>> Played() {
        std::lock_guard<std::mutex> guard(lock_);
        return played_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool gateOpen_ = false;
    std::vector<std::pair<std::uint32_t, std::int64_t>> played_;
};

TEST(QnBeep, QueuedPatternsPlayInOrderFiftyMsApart) {
    kov::ScopedManualClock clock;
    RecordingBeeper beeper;
    QnBeeperSet(&beeper);
    auto beep = CQnBeepSingleton::Instance();
    ASSERT_EQ(beep->EnsureWorker(), QN_OK);
    beep->SetAsyncMode(true);
    EXPECT_EQ(beep->Beep(0), QN_OK);
    beeper.WaitForPlays(1);  // the worker is now playing 0
    EXPECT_EQ(beep->Beep(6), QN_OK);
    EXPECT_EQ(beep->Beep(1), QN_OK);
    beeper.OpenGate();
    beeper.WaitForPlays(3);
    const auto played = beeper.Played();
    ASSERT_EQ(played.size(), 3u);
    EXPECT_EQ(played[0].first, 0u);
    EXPECT_EQ(played[1].first, 6u);
    EXPECT_EQ(played[2].first, 1u);
    EXPECT_EQ(played[1].second - played[0].second, 50'000'000);
    EXPECT_EQ(played[2].second - played[1].second, 50'000'000);
    EXPECT_EQ(beep->StopWorker(), QN_OK);
    EXPECT_FALSE(beep->HasWorker());
    EXPECT_EQ(beep->StopWorker(), QN_OK);  // a second stop does nothing
    beep->SetAsyncMode(false);
    QnBeeperSet(nullptr);
}

TEST(QnBeep, SynchronousModeReturnsTheToneCode) {
    kov::ScopedManualClock clock;
    auto beep = CQnBeepSingleton::Instance();
    EXPECT_EQ(CQnBeepSingleton::Instance().get(), beep.get());
    EXPECT_FALSE(beep->IsAsyncMode());
    EXPECT_EQ(beep->Beep(19), 3507u);
    EXPECT_EQ(beep->Beep(18), 3506u);  // a hardware-beeper pattern: not playable on the platform beep
    // Asynchronous mode starts a worker again when none runs; bad patterns are dropped.
    beep->SetAsyncMode(true);
    beep->StopWorker();
    EXPECT_EQ(beep->Beep(19), QN_OK);
    EXPECT_TRUE(beep->HasWorker());
    EXPECT_EQ(beep->StopWorker(), QN_OK);
    beep->SetAsyncMode(false);
    CQnString out;
    beep->Dump(out);
    EXPECT_STREQ(out.GetText(), ",CQnBeepSingleton:Version 100");
}

TEST(QnBeep, PatternsPlayThroughTheTonManager) {
    // Without a recording beeper the patterns reach the TON manager, which
    // plays 2000 Hz tones of 50 ms steps on the platform beep.
    kov::ScopedManualClock clock;
    QnBeeperSet(nullptr);
    auto beep = CQnBeepSingleton::Instance();
    struct Row {
        std::uint32_t pattern;
        std::uint16_t result;
        std::vector<int> toneMs;      // the tones played, in order
        std::int64_t secondStartMs;   // start of the second tone after the first (0: none)
    };
    const Row rows[] = {
        {0, 0, {50}, 0},         // one tone of one step
        {3, 0, {250}, 0},        // one tone of five steps
        {6, 0, {50, 50}, 100},   // three steps: tone, pause, tone
        {12, 3506, {}, 0},       // kinds above 2 need the hardware beeper
        {19, 3507, {}, 0},
    };
    for (const Row& r : rows) {
        kov::BeepLogClear();
        EXPECT_EQ(beep->Beep(r.pattern), r.result) << r.pattern;
        const auto tones = kov::BeepLogGet();
        ASSERT_EQ(tones.size(), r.toneMs.size()) << r.pattern;
        for (std::size_t i = 0; i < tones.size(); ++i) {
            EXPECT_EQ(tones[i].frequencyHz, 2000);
            EXPECT_EQ(tones[i].durationMs, r.toneMs[i]) << r.pattern;
        }
        if (r.secondStartMs != 0) {
            EXPECT_EQ(tones[1].startMs - tones[0].startMs, r.secondStartMs);
        }
    }
    // The worker plays through the same manager.
    kov::BeepLogClear();
    ASSERT_EQ(beep->EnsureWorker(), QN_OK);
    beep->SetAsyncMode(true);
    EXPECT_EQ(beep->Beep(1), QN_OK);
    EXPECT_EQ(beep->StopWorker(), QN_OK);  // the stop drains the queue's round first
    beep->SetAsyncMode(false);
    const auto tones = kov::BeepLogGet();
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_EQ(tones[0].durationMs, 100);
}

TEST(QnBeep, WorkerDumpsAsAThread) {
    CQnBeepWorkerThread worker;
    EXPECT_STREQ(worker.GetClassName(), "CQnThread");
    ASSERT_EQ(worker.Start(), QN_OK);
    worker.PokeStop();
    EXPECT_EQ(worker.Join(0), QN_OK);  // one round of the loop ends an idle worker
}

}  // namespace
