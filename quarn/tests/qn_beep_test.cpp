#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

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
    auto beep = CQnBeepSingleton::Instance();
    EXPECT_EQ(CQnBeepSingleton::Instance().get(), beep.get());
    EXPECT_FALSE(beep->IsAsyncMode());
    EXPECT_EQ(beep->Beep(19), 3507u);
    EXPECT_EQ(beep->Beep(18), 0u);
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

TEST(QnBeep, WorkerDumpsAsAThread) {
    CQnBeepWorkerThread worker;
    EXPECT_STREQ(worker.GetClassName(), "CQnThread");
    ASSERT_EQ(worker.Start(), QN_OK);
    worker.PokeStop();
    EXPECT_EQ(worker.Join(0), QN_OK);  // one round of the loop ends an idle worker
}

}  // namespace
