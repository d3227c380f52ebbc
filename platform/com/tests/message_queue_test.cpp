// Windows, posted messages and the host pump.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/com/message_queue.h"

using namespace kov::com;

namespace {

// Checks that windows belong to the thread that created them and that posted messages run there
// when that thread pumps. The fixture registers a class and creates one window per test; TestProc
// records application messages in g_seen, which the tests compare with what was posted. g_seen has
// no lock: other threads may post, but the procedure must run on the owner thread.
struct Seen {
    UINT message;
    WPARAM wParam;
    DWORD thread;
};
std::vector<Seen> g_seen;  // written only by the owner thread's procedure
void* g_created = nullptr;

// Keeps the creation pointer both in g_created and in the window's own bytes, so a test can
// compare the two. Messages below WM_USER are not recorded, which keeps system messages out of the
// counts.
LRESULT TestProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        g_created = reinterpret_cast<CREATESTRUCT*>(lParam)->lpCreateParams;
        SetWindowLongPtr(hwnd, 0, reinterpret_cast<LONG_PTR>(g_created));
        return 0;
    }
    if (message >= WM_USER) g_seen.push_back({message, wParam, GetCurrentThreadId()});
    return DefWindowProc(hwnd, message, wParam, lParam);
}

class MessageQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen.clear();
        // The class reserves bytes for one pointer, which TestProc fills during creation, so
        // registration has to come first. The window is then created with a lower-case class name,
        // which must still match.
        ASSERT_TRUE(RegisterClass(WNDCLASS{&TestProc, static_cast<int>(sizeof(void*)), u"HW_Test"}));
        hwnd_ = CreateWindowEx(u"hw_test", u"HW_Test", &marker_);
        ASSERT_NE(hwnd_, nullptr);
    }
    void TearDown() override {
        // A test may have destroyed the window itself. Where it still exists it has to go first,
        // since a class with a live window cannot be unregistered.
        if (IsWindow(hwnd_)) {
            EXPECT_TRUE(DestroyWindow(hwnd_));
        }
        EXPECT_TRUE(UnregisterClass(u"HW_Test"));
    }
    int marker_ = 0;
    HWND hwnd_ = nullptr;
};

TEST_F(MessageQueueTest, CreationDataAndWindowDataArePointerSized) {
    EXPECT_EQ(g_created, &marker_);
    EXPECT_EQ(GetWindowLongPtr(hwnd_, 0), reinterpret_cast<LONG_PTR>(&marker_));
    // With eight-byte pointers the class's extra bytes are 0 to 7, so offset 8 is the first one
    // outside and reads as zero.
    EXPECT_EQ(GetWindowLongPtr(hwnd_, 8), 0) << "outside the class's window bytes";
    EXPECT_EQ(SetWindowLongPtr(hwnd_, GWLP_USERDATA, 5), 0);
    EXPECT_EQ(GetWindowLongPtr(hwnd_, GWLP_USERDATA), 5);
    EXPECT_FALSE(RegisterClass(WNDCLASS{&TestProc, 0, u"HW_TEST"})) << "class names ignore case";
    EXPECT_FALSE(UnregisterClass(u"HW_Test")) << "a window of the class still exists";
    EXPECT_EQ(GetWindowThreadId(hwnd_), GetCurrentThreadId());
}

TEST_F(MessageQueueTest, AForeignPostRunsOnTheOwnerThreadOnlyWhenItPumps) {
    DWORD poster = 0;
    std::thread other([&] {
        poster = GetCurrentThreadId();
        EXPECT_TRUE(PostMessage(hwnd_, WM_USER + 1, 11, 0));
        EXPECT_TRUE(PostMessage(hwnd_, WM_USER + 2, 22, 0));
        EXPECT_FALSE(DestroyWindow(hwnd_)) << "only the owner destroys";
        MSG m;
        EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE)) << "the message waits in the owner's queue";
    });
    // Joining before the checks makes the outcome certain: both messages are queued, and poster
    // can be read without a race.
    other.join();
    EXPECT_TRUE(g_seen.empty()) << "nothing runs before the owner pumps";
    // A zero time-out still handles what is already queued, in posting order, and returns the
    // number of messages.
    EXPECT_EQ(PumpMessages(0), 2);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].wParam, 11u);
    EXPECT_EQ(g_seen[1].wParam, 22u);
    EXPECT_EQ(g_seen[0].thread, GetCurrentThreadId());
    EXPECT_NE(poster, GetCurrentThreadId());
}

TEST_F(MessageQueueTest, PeekFiltersByRangeAndDestroyDropsTheWindowsMessages) {
    PostMessage(hwnd_, WM_USER + 5, 1, 0);
    PostMessage(hwnd_, 0x9000, 2, 0);
    PostMessage(hwnd_, WM_USER + 6, 3, 0);
    MSG m;
    // The range ends at 0x7FFF, so 0x9000, posted between the other two, is skipped but keeps its
    // place. PM_NOREMOVE leaves the first match queued, which is why the loop below still counts
    // two.
    ASSERT_TRUE(PeekMessage(&m, hwnd_, WM_USER, 0x7FFF, PM_NOREMOVE));
    EXPECT_EQ(m.wParam, 1u);
    int inRange = 0;
    while (PeekMessage(&m, hwnd_, WM_USER, 0x7FFF, PM_REMOVE)) ++inRange;
    EXPECT_EQ(inRange, 2);
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, 0x9000u);
    EXPECT_TRUE(DestroyWindow(hwnd_));
    // The 0x9000 message was still waiting; destroying its window removed it from the queue.
    EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_FALSE(PostMessage(hwnd_, WM_USER, 0, 0)) << "the window is gone";
    // Peeking takes messages out without dispatching them, so the procedure has not seen one.
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(MessageQueueTest, PumpUntilWaitsOnTheClockForAPredicateOrAMessage) {
    // With the manual clock the two-second time-out passes without a real wait. The flag is still
    // false during that first call, as the thread that sets it starts later.
    kov::ScopedManualClock clock;
    std::atomic<bool> flag{false};
    EXPECT_FALSE(PumpUntil([&] { return flag.load(); }, 2000));
    EXPECT_GE(clock->SleptNs(), 1'900'000'000) << "the time-out passed on the test clock";
    std::thread other([&] {
        PostMessage(hwnd_, WM_USER + 9, 9, 0);
        flag = true;
    });
    other.join();
    // The message is already queued; pumping it runs TestProc on this thread, which fills g_seen
    // and so makes the predicate true.
    EXPECT_TRUE(PumpUntil([&] { return !g_seen.empty(); }, 5000));
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].wParam, 9u);
}

}  // namespace
