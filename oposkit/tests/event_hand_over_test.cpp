// The event hand-over on its own, with a delivery that records what it
// fires: the raising thread's by-reference arguments are written only while
// that thread still waits, and a message left behind by a hand-over that
// gave up never fires into the next one. The raising threads' arguments lie
// on the heap and are freed as soon as the raise returns, so a write or a
// read after that is a heap-use-after-free under AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "oposkit/event_hand_over.h"
#include "platform/com/com_types.h"

using namespace kov::com;
using oposkit::EventDelivery;
using oposkit::EventHandOver;
using oposkit::EventWindowClass;

namespace {

constexpr auto kBound = std::chrono::seconds(10);

// A flag one thread raises and another waits for, never longer than kBound.
class Signal {
public:
    void Raise() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            raised_ = true;
        }
        changed_.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, kBound, [&] { return raised_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool raised_ = false;
};

class RecordingDelivery final : public EventDelivery {
public:
    bool EventsFrozen() const override { return false; }
    void FireDirectIOEvent(std::int32_t eventNumber, std::int32_t* pData, BSTR* pString) override {
        fired.push_back(eventNumber);
        if (onDirectIO) onDirectIO(pData, pString);
    }
    void FireErrorEvent(std::int32_t, std::int32_t, std::int32_t, std::int32_t*) override {}
    void FireOutputCompleteEvent(std::int32_t) override {}
    void FireStatusUpdateEvent(std::int32_t) override {}
    void HandOverStep(Stage stage, UINT) override {
        if (stage != Stage::kPost) return;
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++posts_;
        }
        posted_.notify_all();
    }
    // Waits until `count` messages have been posted in all.
    bool WaitForPosts(int count) {
        std::unique_lock<std::mutex> guard(lock_);
        return posted_.wait_for(guard, kBound, [&] { return posts_ >= count; });
    }

    std::vector<std::int32_t> fired;  // on the creating thread only
    std::function<void(std::int32_t*, BSTR*)> onDirectIO;

private:
    std::mutex lock_;
    std::condition_variable posted_;
    int posts_ = 0;
};

// A DirectIO raised from a thread of its own with arguments on the heap,
// freed the moment the raise returns.
class Raiser {
public:
    Raiser(EventHandOver& handOver, std::int32_t eventNumber) {
        thread_ = std::thread([this, &handOver, eventNumber] {
            auto* data = new std::int32_t(7);
            auto* text = new BSTR(SysAllocString(u"in"));
            handOver.DirectIO(eventNumber, data, text);
            SysFreeString(*text);
            delete text;
            delete data;
            returned.Raise();
        });
    }
    ~Raiser() { thread_.join(); }
    Signal returned;

private:
    std::thread thread_;
};

class EventHandOverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(handOver_.EventInit(), S_OK);
        handOver_.Allow();
    }
    EventWindowClass windowClass_{u"HW_OposKitHandOverTest"};
    RecordingDelivery delivery_;
    EventHandOver handOver_{windowClass_, delivery_};
};

// The raising thread gives up (delivery stopped, as Close and ReleaseDevice
// do) while the application's handler runs: the handler's changes stay in
// its copies and nothing is written where the raiser's arguments were.
TEST_F(EventHandOverTest, AHandlerWhoseRaiserGaveUpWritesNothingBack) {
    Raiser raiser(handOver_, 5);
    bool handled = false;
    delivery_.onDirectIO = [&](std::int32_t* pData, BSTR* pString) {
        EXPECT_EQ(*pData, 7) << "the handler sees the raiser's value";
        handOver_.Stop();
        ASSERT_TRUE(raiser.returned.Wait()) << "the stop ends the raiser's wait";
        *pData = 99;
        SysFreeString(*pString);
        *pString = SysAllocString(u"changed by the handler");
        handled = true;
    };
    ASSERT_TRUE(PumpUntil([&] { return handled; }, 10000));
    EXPECT_EQ(delivery_.fired, std::vector<std::int32_t>{5});
}

// A hand-over that gave up leaves its message in the queue; the next
// hand-over's message behind it fires, the stale one does not (its
// arguments are gone).
TEST_F(EventHandOverTest, AStaleMessageNeverFiresIntoTheNextHandOver) {
    {
        Raiser first(handOver_, 1);
        ASSERT_TRUE(delivery_.WaitForPosts(1));
        handOver_.Stop();
        ASSERT_TRUE(first.returned.Wait());
    }
    handOver_.Allow();
    std::int32_t seenData = 0;
    delivery_.onDirectIO = [&](std::int32_t* pData, BSTR*) { seenData = *pData; };
    Raiser second(handOver_, 2);
    ASSERT_TRUE(delivery_.WaitForPosts(2));
    ASSERT_TRUE(PumpUntil([&] { return !delivery_.fired.empty(); }, 10000));
    ASSERT_TRUE(second.returned.Wait());
    PumpMessages(0);
    EXPECT_EQ(delivery_.fired, std::vector<std::int32_t>{2}) << "only the waiting hand-over's event fires";
    EXPECT_EQ(seenData, 7);
}

}  // namespace
