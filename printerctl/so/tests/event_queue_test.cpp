// The event queue: order, masks, freezing, stop, failed callbacks, traces.
#include "printerctl/so/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "oposkit/errors.h"
#include "platform/com/message_queue.h"
#include "printerctl/so/tests/fake_control.h"

using namespace kov::com;
using namespace printerctl;
using namespace oposkit;
using printerctl_test::FakeControl;
using printerctl_test::Fired;
using printerctl_test::RecordingTracer;

namespace {

ComModule g_eventModule;

// Each case gets a fresh queue bound to a control that knows all four callbacks. Cases may stop
// the thread themselves or never start it, so the stop in TearDown has to be harmless in both
// states.
class EventQueueTest : public ::testing::Test {
protected:
    void SetUp() override { Bind(true); }
    void Bind(bool withStatusUpdate) {
        // The assertion also makes the assignment; if creation fails it returns from Bind before a
        // null control can be bound.
        ASSERT_NE(control_ = FakeControl::Create(g_eventModule, withStatusUpdate), nullptr);
        queue_.Binding().BindControl(control_);
    }
    void TearDown() override {
        // The event thread calls into the control, so it must have ended before the fixture gives
        // up its reference.
        queue_.StopEventThread();
        control_->Release();
    }
    // Declared ahead of queue_, which is constructed with it: members are destroyed in reverse
    // order, so the tracer outlives the queue.
    RecordingTracer tracer_;
    EventQueue queue_{tracer_};
    FakeControl* control_ = nullptr;
};

TEST_F(EventQueueTest, DeliversInQueueOrderOnItsOwnThread) {
    queue_.SetAllowableEvents(kPrinterEventKinds);
    queue_.SetEnabledEvents(kPrinterEventKinds);
    // All three are queued before the thread exists, so the order seen later is the queue's own
    // and not a matter of timing.
    queue_.QueueEvent(QueuedEvent::OutputComplete(1));
    queue_.QueueEvent(QueuedEvent::StatusUpdate(1001));
    queue_.QueueEvent(QueuedEvent::OutputComplete(2));
    queue_.StartEventThread();
    ASSERT_TRUE(control_->WaitForCount(3));
    const auto events = control_->Events();
    EXPECT_EQ(events[0].kind, "OutputComplete");
    EXPECT_EQ(events[0].a, 1);
    EXPECT_EQ(events[1].kind, "StatusUpdate");
    EXPECT_EQ(events[1].a, 1001);
    EXPECT_EQ(events[2].a, 2);
    // The control notes the thread each callback ran on; an id other than the test's shows that
    // delivery did not happen inside QueueEvent.
    EXPECT_NE(events[0].thread, GetCurrentThreadId());
    // Has does not wait, so the thread must have ended before its exit line can be looked for.
    queue_.StopEventThread();
    // The recorder joins level, source and text with spaces, so this check also pins level 4 and
    // source 50327893; the ones after it match text only.
    EXPECT_TRUE(tracer_.Has("4 50327893 EQT Starting EventQueue Thread"));
    EXPECT_TRUE(tracer_.Has("EQT firing OCE 1"));
    EXPECT_TRUE(tracer_.Has("EQT firing SUE 1001"));
    EXPECT_TRUE(tracer_.Has("EQT Exiting EventQueue Thread"));
}

// Several threads queue at once while EQT delivers and another thread
// freezes and thaws the queue: every event arrives once, each thread's in
// the order it queued them.
TEST_F(EventQueueTest, EventsQueuedFromSeveralThreadsAllArriveInTheirOrder) {
    // kEach stays below 1000 so that t * 1000 + i can be taken apart again: 2003 is thread 2, item
    // 3.
    constexpr int kThreads = 4, kEach = 150;
    queue_.SetAllowableEvents(kPrinterEventKinds);
    queue_.SetEnabledEvents(kPrinterEventKinds);
    queue_.StartEventThread();
    std::atomic<bool> producing{true};
    std::thread freezer([&] {
        for (int i = 0; producing; ++i) {
            // Even rounds freeze everything and odd rounds thaw it, so deliveries and new events
            // meet both states.
            queue_.SetEnabledEvents(i % 2 == 0 ? 0 : kPrinterEventKinds);
            (void)queue_.Pending();
        }
        // The loop can end right after a freeze; without this last thaw the remaining events would
        // stay held and the wait below would time out.
        queue_.SetEnabledEvents(kPrinterEventKinds);
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) queue_.QueueEvent(QueuedEvent::OutputComplete(t * 1000 + i));
        });
    }
    // The producers finish first, so freezing goes on during the whole production; joining the
    // freezer next guarantees that the mask is open before the wait.
    for (auto& p : producers) p.join();
    producing = false;
    freezer.join();
    ASSERT_TRUE(control_->WaitForCount(kThreads * kEach)) << control_->Events().size();
    const auto events = control_->Events();
    // WaitForCount is content with more than 600 events, so the exact number is checked
    // separately.
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const Fired& e : events) {
        const int t = e.a / 1000;
        // Checked before t is used as an index, so an unexpected id fails the test instead of
        // reading outside next.
        ASSERT_TRUE(t >= 0 && t < kThreads) << e.a;
        // next[t] counts what has arrived from thread t. Id 2003 passes only if items 0 to 2 of
        // thread 2 came before it; a gap, a repeat or a swap fails.
        EXPECT_EQ(e.a % 1000, next[static_cast<std::size_t>(t)]++) << "thread " << t;
    }
    EXPECT_EQ(queue_.Pending(), 0u);
}

TEST_F(EventQueueTest, HeldBackKindsWaitInOrderUntilEnabled) {
    queue_.SetAllowableEvents(kPrinterEventKinds);
    // The allowable mask decides what QueueEvent accepts, the enabled mask what is delivered now,
    // so status updates are accepted here but held.
    queue_.SetEnabledEvents(kEventOutputComplete);
    queue_.StartEventThread();
    queue_.QueueEvent(QueuedEvent::StatusUpdate(7));
    queue_.QueueEvent(QueuedEvent::StatusUpdate(8));
    queue_.QueueEvent(QueuedEvent::OutputComplete(3));
    ASSERT_TRUE(control_->WaitForCount(1));
    EXPECT_EQ(control_->Events()[0].kind, "OutputComplete") << "an enabled kind passes the held ones";
    EXPECT_EQ(queue_.Pending(), 2u);
    queue_.SetEnabledEvents(kPrinterEventKinds);
    ASSERT_TRUE(control_->WaitForCount(3));
    EXPECT_EQ(control_->Events()[1].a, 7);
    EXPECT_EQ(control_->Events()[2].a, 8);
}

TEST_F(EventQueueTest, StopDiscardsWhatWasNotDeliveredAndARestartBeginsEmpty) {
    queue_.SetAllowableEvents(kPrinterEventKinds);
    queue_.SetEnabledEvents(0);  // frozen
    queue_.StartEventThread();
    for (int i = 1; i <= 3; ++i) queue_.QueueEvent(QueuedEvent::OutputComplete(i));
    // The queue is still frozen, so none of the three events can have been delivered before the
    // stop.
    queue_.StopEventThread();
    EXPECT_EQ(queue_.Pending(), 0u);
    queue_.SetEnabledEvents(kPrinterEventKinds);
    queue_.StartEventThread();
    queue_.QueueEvent(QueuedEvent::OutputComplete(9));
    ASSERT_TRUE(control_->WaitForCount(1));
    // Had events 1 to 3 survived the restart, they would have been delivered ahead of 9.
    EXPECT_EQ(control_->Events().size(), 1u);
    EXPECT_EQ(control_->Events()[0].a, 9);
}

TEST_F(EventQueueTest, MasksAndKindsAreChecked) {
    try {
        queue_.SetEnabledEvents(32);
        // Reached only when nothing was thrown. The try block is used instead of EXPECT_THROW
        // because the message text is checked as well.
        FAIL();
    } catch (const OposQueueError& e) {
        EXPECT_STREQ(e.what(), "Invalid event type passed to SetEnabledEvents.");
    }
    try {
        queue_.SetAllowableEvents(32);
        FAIL();
    } catch (const OposQueueError& e) {
        EXPECT_STREQ(e.what(), "Invalid event type passed to SetAllowableEvents.");
    }
    // With only OutputComplete allowable, a status update is refused when it is queued, not held
    // back as a disabled kind would be.
    queue_.SetAllowableEvents(kEventOutputComplete);
    try {
        queue_.QueueEvent(QueuedEvent::StatusUpdate(1));
        FAIL();
    } catch (const OposQueueError& e) {
        EXPECT_STREQ(e.what(), "Unable to queue the specified event type.");
    }
    // The accessors check the kind of event: reading the fields of another kind throws instead of
    // returning a value.
    const QueuedEvent oc = QueuedEvent::OutputComplete(4);
    std::int32_t a, b, c;
    EXPECT_THROW(oc.ErrorValues(&a, &b, &c), OposEventError);
    EXPECT_THROW(oc.StatusData(), OposEventError);
    try {
        (void)QueuedEvent::StatusUpdate(1).OutputId();
        FAIL();
    } catch (const OposEventError& e) {
        EXPECT_STREQ(e.what(), "Invalid OutputComplete Event");
    }
}

TEST_F(EventQueueTest, AnErrorEventCarriesTheResponseAndTraces) {
    control_->QueueResponses({OPOS_ER_CLEAR});
    queue_.SetAllowableEvents(kPrinterEventKinds);
    queue_.SetEnabledEvents(kPrinterEventKinds);
    queue_.StartEventThread();
    queue_.QueueEvent(QueuedEvent::Error(114, 203, 1));
    ASSERT_TRUE(control_->WaitForCount(1));
    // The control records the event before its callback returns, so the response line may not be
    // there yet and has to be waited for.
    ASSERT_TRUE(tracer_.WaitFor("EQT ErrorResponse:12"));
    EXPECT_TRUE(tracer_.Has("EQT firing EE Error:114ErrorExtended:203ErrorLocus:1"));
}

TEST(EventQueueBinding, AControlWithoutSOStatusUpdateStillGetsTheNextEvent) {
    RecordingTracer tracer;
    EventQueue queue(tracer);
    FakeControl* control = nullptr;
    ASSERT_NE(control = FakeControl::Create(g_eventModule, false), nullptr);
    queue.Binding().BindControl(control);
    queue.SetAllowableEvents(kPrinterEventKinds);
    queue.SetEnabledEvents(kPrinterEventKinds);
    queue.StartEventThread();
    queue.QueueEvent(QueuedEvent::StatusUpdate(1001));  // called with DISPID 0, which the control refuses
    queue.QueueEvent(QueuedEvent::OutputComplete(5));
    // The refused status update never reaches Record, so the first event counted is the
    // OutputComplete queued after it.
    ASSERT_TRUE(control->WaitForCount(1));
    EXPECT_EQ(control->Events()[0].kind, "OutputComplete");
    EXPECT_TRUE(tracer.WaitFor("EQT event dropped: Error firing StatusUpdate event."));
    queue.StopEventThread();
    control->Release();
}

}  // namespace
