#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ipc/pipe.h"
#include "printcore/device/backendtest/backend_test_env.h"
#include "printcore/device/basecom/pipecomw32.h"
#include "printcore/device/bixolon/kovbixolon.h"
#include "printcore/device/gateway/kovprngate.h"
#include "printcore/device/testing/kovlineprn_testing.h"
#include "quarn/trc/qn_trace.h"

namespace {

using kov::backend_test::WaitUntil;
using kov::lineprn_test::ScriptedBackend;
using kov::lineprn_test::Slot;

// The drawerhub side: a pipe client that collects the answers.
class DrawerClient {
public:
    DrawerClient() {
        EXPECT_TRUE(pipe_.Open(KOVPRNGATE_PIPE_NAME, false, 500, false, nullptr, nullptr));
        EXPECT_TRUE(WaitUntil([&] { return pipe_.GetState() == 1; }));
    }
    void Send(const std::string& bytes) {
        ASSERT_TRUE(pipe_.Send(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               static_cast<std::uint16_t>(bytes.size())));
    }
    // The next count answer bytes.
    std::string Take(std::size_t count) {
        EXPECT_TRUE(WaitUntil([&] { return pipe_.GetReadCount() >= count; })) << "waiting for " << count;
        std::string out(count, '\0');
        if (!pipe_.Read(reinterpret_cast<std::uint8_t*>(out.data()), static_cast<std::int16_t>(count))) return {};
        return out;
    }
    std::uint16_t Waiting() { return pipe_.GetReadCount(); }
    CPipeComW32& Pipe() { return pipe_; }

private:
    CPipeComW32 pipe_;
};

class GatewayTest : public kov::backend_test::BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        backend_ = std::make_unique<ScriptedBackend>(KOVLINEPRN_ID_BIXOLON);
        backend_->SetHandler(Slot::OpenCashDrawer, [this](KovLinePrnPrinter*, const std::intptr_t*) {
            ++drawerPulses_;
            KovLinePrnStatus s{};
            s.drawerState = 1;
            backend_->SetStatus(s);
            return openResult_.load();
        });
        handle_ = KovLinePrnOpen(KOVLINEPRN_ID_BIXOLON);
        ASSERT_NE(handle_, 0);
    }
    void TearDown() override {
        CloseCashDrawerGate(handle_);
        KovLinePrnClose(handle_);
        backend_.reset();
        CashDrawerGateTraceWriterSet(nullptr);
        BackendTest::TearDown();
    }
    void DrawerSet(int open) {
        KovLinePrnStatus s{};
        s.drawerState = static_cast<std::uint8_t>(open);
        backend_->SetStatus(s);
    }
    std::unique_ptr<ScriptedBackend> backend_;
    int handle_ = 0;
    std::atomic<int> drawerPulses_{0};
    std::atomic<int> openResult_{0};
};

TEST_F(GatewayTest, OpenAndCloseByHandle) {
    EXPECT_EQ(OpenCashDrawerGate(-1), -1);
    EXPECT_EQ(CloseCashDrawerGate(-1), -1);
    EXPECT_EQ(CloseCashDrawerGate(handle_), -1) << "no gateway yet";
    ASSERT_EQ(OpenCashDrawerGate(handle_), 0);
    // The same handle again: success, and still the one server.
    EXPECT_EQ(OpenCashDrawerGate(handle_), 0);
    const std::string socket = kov::ipc::PipeSocketPath(KOVPRNGATE_PIPE_NAME);
    EXPECT_TRUE(std::filesystem::exists(socket));
    // A second handle finds a slot, but the pipe is taken; a third finds none.
    EXPECT_EQ(OpenCashDrawerGate(handle_ + 1), -1);
    EXPECT_EQ(OpenCashDrawerGate(handle_ + 2), -1);
    EXPECT_EQ(CloseCashDrawerGate(handle_ + 1), 0);
    EXPECT_EQ(CloseCashDrawerGate(handle_), 0);
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_EQ(CloseCashDrawerGate(handle_), -1);
}

TEST_F(GatewayTest, AnswersDrawerRequests) {
    ASSERT_EQ(OpenCashDrawerGate(handle_), 0);
    DrawerClient client;
    DrawerSet(0);
    client.Send(std::string("BXL.GST", 8));
    EXPECT_EQ(client.Take(2), std::string("0", 2));
    DrawerSet(1);
    client.Send(std::string("BXL.GST", 8));
    EXPECT_EQ(client.Take(2), std::string("\x31\x00", 2));

    DrawerSet(0);
    client.Send(std::string("BXL.OCD", 8));
    EXPECT_EQ(client.Take(7), std::string("RET_OK", 7));
    EXPECT_EQ(drawerPulses_, 1);
    client.Send(std::string("BXL.GST", 8));
    EXPECT_EQ(client.Take(2), std::string("1", 2));

    client.Send(std::string("HELLO", 6));
    EXPECT_EQ(client.Take(10), std::string("RET_ERROR", 10));

    // Two requests in one write are answered in turn.
    client.Send(std::string("BXL.GST\0BXL.OCD\0", 16));
    EXPECT_EQ(client.Take(9), std::string("1\0RET_OK\0", 9));
    EXPECT_EQ(drawerPulses_, 2);
}

// A stream of requests while another thread changes the drawer and asks the
// same printer for its status: each request gets one whole answer.
TEST_F(GatewayTest, RequestsAreAnsweredWhileAnotherThreadUsesThePrinter) {
    ASSERT_EQ(OpenCashDrawerGate(handle_), 0);
    DrawerClient client;
    std::atomic<bool> busy{true};
    std::thread other([&] {
        for (int i = 0; busy; ++i) {
            DrawerSet(i & 1);
            KovLinePrnStatus st{};
            KovLinePrnStatusGet(handle_, &st);
        }
    });
    constexpr int kRequests = 100;
    for (int i = 0; i < kRequests; ++i) {
        SCOPED_TRACE(i);
        if (i % 10 == 9) {
            client.Send(std::string("BXL.OCD", 8));
            EXPECT_EQ(client.Take(7), std::string("RET_OK", 7));
        } else {
            client.Send(std::string("BXL.GST", 8));
            const std::string answer = client.Take(2);
            EXPECT_TRUE(answer == std::string("0", 2) || answer == std::string("1", 2)) << answer;
        }
    }
    busy = false;
    other.join();
    EXPECT_EQ(drawerPulses_, kRequests / 10);
    EXPECT_EQ(client.Waiting(), 0);
}

TEST_F(GatewayTest, IncompleteAndOversizedRequests) {
    ASSERT_EQ(OpenCashDrawerGate(handle_), 0);
    DrawerClient client;
    // Without its zero byte a request waits.
    client.Send("BXL.OCD");
    client.Send(std::string("", 1));
    EXPECT_EQ(client.Take(7), std::string("RET_OK", 7));
    EXPECT_EQ(drawerPulses_, 1);

    // 101 bytes without a terminator are dropped as a whole, with no answer.
    // A request that arrives together with them goes too; the next one is
    // answered.
    client.Send(std::string(60, 'x'));
    client.Send(std::string(41, 'y'));
    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i) {
        client.Send(std::string("BXL.GST", 8));
        answered = WaitUntil([&] { return client.Waiting() >= 2; }, 200);
    }
    ASSERT_TRUE(answered);
    EXPECT_EQ(client.Take(2), std::string("1", 2));
}

TEST_F(GatewayTest, FailuresAnswerRetError) {
    ASSERT_EQ(OpenCashDrawerGate(handle_), 0);
    DrawerClient client;
    openResult_ = -10;
    client.Send(std::string("BXL.OCD", 8));
    EXPECT_EQ(client.Take(10), std::string("RET_ERROR", 10));
    backend_->SetResult(Slot::StatusGet, -10);
    client.Send(std::string("BXL.GST", 8));
    EXPECT_EQ(client.Take(10), std::string("RET_ERROR", 10));
}

TEST_F(GatewayTest, NextClientIsServedAfterADisconnection) {
    ASSERT_EQ(OpenCashDrawerGate(handle_), 0);
    {
        DrawerClient first;
        first.Send(std::string("BXL.GST", 8));
        EXPECT_EQ(first.Take(2).size(), 2u);
    }
    DrawerClient second;
    DrawerSet(1);
    second.Send(std::string("BXL.GST", 8));
    EXPECT_EQ(second.Take(2), std::string("1", 2));
}

// A close that gives up on a request still inside a printer call (after the
// pipe's 2 s stop bound) leaves the pipe object to that request, which then
// ends on it; the slot is free for the next gateway.
TEST_F(GatewayTest, ACloseDuringAHungRequestLeavesThePipeToIt) {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, release = false, returned = false;
    backend_->SetHandler(Slot::OpenCashDrawer, [&](KovLinePrnPrinter*, const std::intptr_t*) {
        std::unique_lock<std::mutex> lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        returned = true;
        changed.notify_all();
        return 0;
    });
    ASSERT_EQ(OpenCashDrawerGate(handle_), 0);
    {
        DrawerClient client;
        client.Send(std::string("BXL.OCD", 8));
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside; }));
        }
        EXPECT_EQ(CloseCashDrawerGate(handle_), 0);
        std::unique_lock<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return returned; }));
    }
    // The answer goes to the closed pipe, which is still there; then a new
    // gateway serves the next client.
    ASSERT_EQ(OpenCashDrawerGate(handle_), 0);
    DrawerClient next;
    DrawerSet(1);
    next.Send(std::string("BXL.GST", 8));
    EXPECT_EQ(next.Take(2), std::string("1", 2));
}

TEST_F(GatewayTest, TraceLinesNeedTheWriter) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(OpenCashDrawerGate(handle_), 0);
    ASSERT_EQ(CloseCashDrawerGate(handle_), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("OpenCashDrawerGate"), std::string::npos);

    CQnTrcWriter writer;  // not opened: its records are dropped, the lines still printed
    CashDrawerGateTraceWriterSet(&writer);
    testing::internal::CaptureStdout();
    ASSERT_EQ(OpenCashDrawerGate(handle_), 0);
    EXPECT_EQ(OpenCashDrawerGate(-1), -1);
    ASSERT_EQ(CloseCashDrawerGate(handle_), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    for (const char* line : {"OpenCashDrawerGate: Found free instances\n",
                             "OpenCashDrawerGate: Cashdrawer pipe gateway opened\n",
                             "OpenCashDrawerGate: Invalid Handle\n",
                             "CloseCashDrawerGate: Cashdrawer pipe gateway closed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
}

}  // namespace
