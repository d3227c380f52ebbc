/*
 * Exercises the pipe endpoint over real local sockets, with either two endpoints facing each other
 * or one endpoint and a bare socket. Since state changes happen on read threads, the tests wait
 * for a condition before they check results: through the callback recorder where a callback
 * announces the change, and by polling where none does. Covered are the argument checks of
 * opening, exchange and search, overflow, failed sends, and the way back from a lost connection
 * with and without automatic re-arming.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/ipc/pipe.h"
#include "platform/ipc/tests/runtime_folder_test.h"
#include "printcore/device/basecom/pipecomw32.h"

namespace {

// Counts the callbacks of one endpoint and lets a test wait for a condition.
struct Events {
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    std::vector<std::uint8_t> states;  // connection state seen by each callback
    CPipeComW32* pipe = nullptr;

    static void Callback(void* context) {
        auto* e = static_cast<Events*>(context);
        // Read before the recorder's mutex is taken. Without an endpoint to ask, 0xFF is recorded.
        const std::uint8_t state = e->pipe != nullptr ? e->pipe->GetConnectionState() : 0xFF;
        std::lock_guard<std::mutex> lock(e->mutex);
        ++e->calls;
        e->states.push_back(state);
        e->cv.notify_all();
    }
    template <class Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return kov::ClockWaitFor(cv, lock, 10'000'000'000LL, [&] {
            // The predicate calls into the endpoint and may take a while, so the mutex is released
            // meanwhile and a callback on the read thread can record its event.
            lock.unlock();
            const bool ok = pred();
            lock.lock();
            return ok;
        });
    }
};

// Polls a condition that no callback announces (a bounded wait, 2 ms slices of the clock).
template <class Pred>
bool Eventually(Pred pred) {
    // 5000 rounds of 2 ms bound the wait at about 10 seconds, plus the time the condition itself
    // takes.
    for (int i = 0; i < 5000; ++i) {
        if (pred()) return true;
        kov::ClockSleepMs(2);
    }
    // One last try, for a condition that became true during the final sleep.
    return pred();
}

// Every test has its own runtime folder.
class PipeComTest : public kov::ipc_testing::RuntimeFolderTest {
protected:
    // A raw client socket of the pipe.
    int RawConnect(const std::string& name) {
        int fd = -1;
        EXPECT_EQ(kov::ipc::PipeConnect(name, &fd), kov::ipc::IpcResult::Ok);
        return fd;
    }
    const std::string name_ = "\\\\.\\pipe\\pctest";
};

TEST_F(PipeComTest, NewEndpointPrintsTheBanner) {
    testing::internal::CaptureStdout();
    { CPipeComW32 pipe; }
    // Two blanks stand before the version number: the text constant ends in one and the format
    // adds another.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " basecom CBaseCom::CBaseCom line:94 Pipe Library Version  06.0001\n");
}

TEST_F(PipeComTest, OpenChecksNameBufferAndState) {
    // The prefix has 9 characters, so 90 more give exactly the longest accepted name, and one
    // further character is too long.
    const std::string name99 = "\\\\.\\pipe\\" + std::string(90, 'n');
    const std::string name100 = name99 + "x";
    ASSERT_EQ(name99.size(), 99u);
    CPipeComW32 a, b, c;
    EXPECT_TRUE(a.Open(name99.c_str(), true, 100, false, nullptr, nullptr));
    EXPECT_FALSE(a.Open(name99.c_str(), true, 100, false, nullptr, nullptr)) << "already open";
    EXPECT_FALSE(b.Open(name100.c_str(), true, 100, false, nullptr, nullptr));
    EXPECT_FALSE(b.Open("kovprngate", true, 100, false, nullptr, nullptr));
    EXPECT_FALSE(b.Open(name_.c_str(), true, 0, false, nullptr, nullptr));
    // 21846 still fits the 16-bit parameter, so it arrives unchanged and the range check refuses
    // it; three times that would be 65538, too much for the ring size.
    EXPECT_FALSE(b.Open(name_.c_str(), true, PIPECOM_BUFFER_MAX + 1, false, nullptr, nullptr));
    // A live server of the same name makes the second one fail.
    EXPECT_FALSE(b.Open(name99.c_str(), true, 100, false, nullptr, nullptr));
    // None of the refused attempts left the endpoint half open.
    EXPECT_EQ(b.GetState(), 3);
    // Closing frees the listener and with it the name, which the third endpoint can then take.
    a.Close();
    EXPECT_TRUE(c.Open(name99.c_str(), true, 100, false, nullptr, nullptr));
    EXPECT_EQ(c.GetState(), 0);
}

TEST_F(PipeComTest, ClientAndServerExchangeAndSearchTheRing) {
    // Declared before the endpoints and so destroyed after them, since the read threads call back
    // into these objects.
    Events se, ce;
    CPipeComW32 server, client;
    se.pipe = &server;
    ce.pipe = &client;
    ASSERT_TRUE(server.Open(name_.c_str(), true, 100, false, Events::Callback, &se));
    ASSERT_TRUE(client.Open(name_.c_str(), false, 100, false, Events::Callback, &ce));
    ASSERT_TRUE(ce.WaitFor([&] { return client.GetState() == 1; }));
    // Polled, because the server accepts a client without a callback.
    ASSERT_TRUE(Eventually([&] { return server.GetState() == 1; }));
    EXPECT_EQ(server.GetType(), 8);

    const std::uint8_t request[] = {'A', 'B', 0};
    ASSERT_TRUE(client.Send(request, 3));
    ASSERT_TRUE(se.WaitFor([&] { return server.GetReadCount() == 3; }));
    // Starting at 99 shows that each result is really written, including the 0 for a delimiter
    // that is absent.
    std::uint16_t nul = 99, b = 99, z = 99;
    server.FindDelimiters3(0, &nul, 'B', &b, 'Z', &z);
    EXPECT_EQ(nul, 3);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(z, 0);
    // The same delimiter twice: both searches report the third byte.
    server.FindDelimiters2(0, &nul, 0, &z);
    EXPECT_EQ(nul, 3);
    EXPECT_EQ(z, 3);
    std::uint8_t got[4] = {};
    // The refused read must take nothing, or the read of 3 bytes that follows would fail.
    EXPECT_FALSE(server.Read(got, 4)) << "only 3 bytes wait";
    ASSERT_TRUE(server.Read(got, 3));
    EXPECT_EQ(std::memcmp(got, request, 3), 0);
    EXPECT_EQ(server.GetReadCount(), 0);

    const std::uint8_t answer[] = {'O', 'K', 0};
    ASSERT_TRUE(server.Send(answer, 3));
    ASSERT_TRUE(ce.WaitFor([&] { return client.GetReadCount() == 3; }));
    ASSERT_TRUE(client.Read(got, 3));
    EXPECT_EQ(std::memcmp(got, answer, 3), 0);
    EXPECT_EQ(server.GetErrorCode(), 0);
}

TEST_F(PipeComTest, OverflowKeepsTheFirstBytesUntilCleared) {
    Events se;
    CPipeComW32 server;
    se.pipe = &server;
    ASSERT_TRUE(server.Open(name_.c_str(), true, 4, false, Events::Callback, &se));  // ring of 12
    // A bare socket can send 20 bytes at once, more than the ring of 12 takes.
    const int fd = RawConnect(name_);
    std::string sent;
    for (int i = 0; i < 20; ++i) sent += static_cast<char>('a' + i);
    ASSERT_EQ(write(fd, sent.data(), sent.size()), 20);
    ASSERT_TRUE(se.WaitFor([&] { return server.IsBusy(); }));
    // The busy flag can already rise with the fourth chunk, when byte 13 finds the ring full.
    // Waiting for five callbacks makes sure that all 20 bytes have been handled before the count
    // is checked.
    ASSERT_TRUE(Eventually([&] { return se.calls >= 5; }));  // 20 bytes in chunks of at most 4
    EXPECT_EQ(server.GetReadCount(), 12);
    std::uint8_t got[12];
    ASSERT_TRUE(server.Read(got, 12));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 12), sent.substr(0, 12));
    // Reading made room again, yet the flag stays as a sign that bytes were lost.
    EXPECT_TRUE(server.IsBusy()) << "until ClearReadRing";
    server.ClearReadRing();
    EXPECT_FALSE(server.IsBusy());
    close(fd);
}

TEST_F(PipeComTest, SendWithoutClientFails) {
    CPipeComW32 server;
    ASSERT_TRUE(server.Open(name_.c_str(), true, 100, false, nullptr, nullptr));
    const std::uint8_t byte = 1;
    EXPECT_FALSE(server.Send(&byte, 1));
    EXPECT_EQ(server.GetErrorCode(), BASECOM_ERR_SEND);
    CPipeComW32 closed;
    // An endpoint that was never opened refuses as well, before it looks at any connection.
    EXPECT_FALSE(closed.Send(&byte, 1));
}

TEST_F(PipeComTest, DisconnectStopsTheServerUntilReArmed) {
    Events se;
    CPipeComW32 server;
    se.pipe = &server;
    ASSERT_TRUE(server.Open(name_.c_str(), true, 100, false, Events::Callback, &se));
    int fd = RawConnect(name_);
    ASSERT_TRUE(Eventually([&] { return server.GetState() == 1; }));
    // While one client is served, another is refused.
    int other = -1;
    EXPECT_EQ(kov::ipc::PipeConnect(name_, &other), kov::ipc::IpcResult::NotFound);
    close(fd);
    // The client sent nothing, so the first callback is the one for the lost connection.
    ASSERT_TRUE(se.WaitFor([&] { return se.calls >= 1; }));
    // Without automatic reconnect the server moves from broken to stopped before it calls back, so
    // the callback sees the stopped state.
    EXPECT_EQ(se.states.back(), PIPECOM_SERVER_STOPPED);
    EXPECT_EQ(server.GetState(), 2);
    EXPECT_TRUE(server.IsBusy());
    EXPECT_EQ(server.GetErrorCode(), BASECOM_ERR_READ);
    // State, flags and error code change within this call, so the checks below need no waiting.
    // Listening resumes a little later on the read thread, which is why the next connect is
    // retried.
    server.ClearReadRing();
    EXPECT_EQ(server.GetState(), 0);
    EXPECT_FALSE(server.IsBusy());
    EXPECT_EQ(server.GetErrorCode(), 0);
    // The next client is served.
    ASSERT_TRUE(Eventually([&] { return kov::ipc::PipeConnect(name_, &fd) == kov::ipc::IpcResult::Ok; }));
    ASSERT_EQ(write(fd, "x", 1), 1);
    ASSERT_TRUE(se.WaitFor([&] { return server.GetReadCount() == 1; }));
    EXPECT_EQ(server.GetState(), 1);
    close(fd);
}

TEST_F(PipeComTest, AutoReconnectReArmsBothEnds) {
    Events se, ce;
    CPipeComW32 client;
    ce.pipe = &client;
    // The client waits for a server that is not there yet.
    ASSERT_TRUE(client.Open(name_.c_str(), false, 100, true, Events::Callback, &ce));
    // Failed attempts leave the client connecting; they are not reported as a broken connection.
    EXPECT_EQ(client.GetState(), 0);
    {
        CPipeComW32 server;
        se.pipe = &server;
        ASSERT_TRUE(server.Open(name_.c_str(), true, 100, true, Events::Callback, &se));
        ASSERT_TRUE(ce.WaitFor([&] { return client.GetState() == 1; }));
        ASSERT_TRUE(Eventually([&] { return server.GetState() == 1; }));
        // Closing the client is what the server sees as the loss of its peer.
        client.Close();
        // The server gives up the gone client and waits for the next one by itself.
        ASSERT_TRUE(se.WaitFor([&] { return se.calls >= 1; }));
        ASSERT_TRUE(Eventually([&] { return server.GetState() == 0 && !server.IsBusy(); }));
        // A closed endpoint can be opened again, since Close resets its ring and its shared state.
        ASSERT_TRUE(client.Open(name_.c_str(), false, 100, true, Events::Callback, &ce));
        ASSERT_TRUE(ce.WaitFor([&] { return client.GetState() == 1; }));
        // The recorder outlives this server, so its pointer is cleared before the server is
        // destroyed at the end of the block.
        se.pipe = nullptr;
    }
    // The server went away: the client notices and connects to the next one.
    ASSERT_TRUE(Eventually([&] { return client.GetState() == 0; }));
    CPipeComW32 second;
    ASSERT_TRUE(second.Open(name_.c_str(), true, 100, false, nullptr, nullptr));
    ASSERT_TRUE(ce.WaitFor([&] { return client.GetState() == 1; }));
    const std::uint8_t byte = 7;
    EXPECT_TRUE(client.Send(&byte, 1));
    // The second server was opened without a callback, so the arrival of the byte has to be
    // polled.
    ASSERT_TRUE(Eventually([&] { return second.GetReadCount() == 1; }));
}

TEST_F(PipeComTest, ReadAndSearchWithoutRingAreEmpty) {
    CPipeComW32 pipe;
    // Values other than 0, to show that the search clears them even without a ring.
    std::uint16_t a = 5, b = 5;
    pipe.FindDelimiters2(0, &a, 1, &b);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    std::uint8_t buffer[1];
    EXPECT_FALSE(pipe.Read(buffer, 1));
    EXPECT_EQ(pipe.GetReadCount(), 0);
    EXPECT_FALSE(pipe.IsBusy());
    EXPECT_EQ(pipe.GetState(), 3);
}

}  // namespace
