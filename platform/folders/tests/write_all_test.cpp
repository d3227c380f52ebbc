/*
 * Drives the write loops through a real pipe under the conditions that break a single write: a
 * nearly full pipe, signals in the middle of a call, a closed reader and a bad descriptor. The
 * fixture's Drain runs the write on the test's thread while a second thread reads and signals it,
 * then hands back what arrived for comparison with what was sent.
 */
#include "platform/folders/write_all.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

// Does nothing, but has to be installed: the default action of SIGUSR1 would end the process
// instead of interrupting the call.
void Interrupted(int) {}

// A pipe whose reader drains it slowly while it keeps interrupting the
// writing thread with a signal that does not restart system calls, so the
// writes come back short or with EINTR.
class InterruptedPipe : public ::testing::Test {
protected:
    void SetUp() override {
        struct sigaction sa{};
        sa.sa_handler = Interrupted;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART
        ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_), 0);
        ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0);
        // The pipe holds far less than the tests send, so the writer has to block again and again,
        // where a signal can reach it.
        fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    }
    void TearDown() override {
        if (fds_[0] >= 0) close(fds_[0]);
        if (fds_[1] >= 0) close(fds_[1]);
        sigaction(SIGUSR1, &old_, nullptr);
    }
    // Runs write on this thread while another reads everything and signals it.
    std::string Drain(const std::function<int()>& write) {
        const pthread_t writer = pthread_self();
        std::string got;
        std::thread reader([&] {
            char buf[1000];
            for (;;) {
                // One signal before each read, so interruptions go on for as long as data flows.
                pthread_kill(writer, SIGUSR1);
                const ssize_t n = read(fds_[0], buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
        });
        result_ = write();
        // The reader stops at end of file, which comes once the write end is closed; joining
        // before that would wait forever. The -1 keeps TearDown from closing the number again.
        close(fds_[1]);
        fds_[1] = -1;
        reader.join();
        return got;
    }
    int fds_[2] = {-1, -1};
    int result_ = -1;
    struct sigaction old_{};
};

// The bytes repeat after 251 positions, a length that fits no power of two, so a lost or doubled
// block shows up in the comparison. Seed 'a' gives 97, 104, 111 and so on.
std::string Pattern(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
    return s;
}

TEST_F(InterruptedPipe, EveryByteArrivesInOrderThroughShortAndInterruptedWrites) {
    const std::string data = Pattern(2 << 20, 'a');
    std::size_t written = 0;
    const std::string got = Drain([&] { return kov::WriteAll(fds_[1], data, &written); });
    EXPECT_EQ(result_, 0);
    EXPECT_EQ(written, data.size());
    EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
}

TEST_F(InterruptedPipe, AGatherListArrivesInOrderWithItsEmptyPieces) {
    const std::string a = Pattern(300000, 'x'), b = Pattern(5, 'y'), c = Pattern(700001, 'z');
    // Empty pieces stand at the front, in the middle and at the end, so each place where the list
    // is advanced meets one.
    std::vector<iovec> pieces{{nullptr, 0},
                              {const_cast<char*>(a.data()), a.size()},
                              {nullptr, 0},
                              {const_cast<char*>(b.data()), b.size()},
                              {const_cast<char*>(c.data()), c.size()},
                              {nullptr, 0}};
    const std::string got =
        Drain([&] { return kov::WriteAllVector(fds_[1], pieces.data(), static_cast<int>(pieces.size())); });
    EXPECT_EQ(result_, 0);
    EXPECT_TRUE(got == a + b + c) << "got " << got.size() << " bytes";
}

TEST(WriteAll, AFailureIsItsErrnoWithWhatWasWrittenBeforeIt) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    struct sigaction ignore{}, old{};
    // With SIGPIPE ignored, writing to a pipe without a reader returns EPIPE instead of killing
    // the test.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    // A value no call here would give, so the 0 below proves that a failure sets the count too.
    std::size_t written = 99;
    EXPECT_EQ(kov::WriteAll(fds[1], "text", &written), -EPIPE);
    EXPECT_EQ(written, 0u);
    iovec piece{const_cast<char*>("text"), 4};
    EXPECT_EQ(kov::WriteAllVector(fds[1], &piece, 1), -EPIPE);
    sigaction(SIGPIPE, &old, nullptr);
    close(fds[1]);
    EXPECT_EQ(kov::WriteAll(-1, "x"), -EBADF);
    // With no bytes to send write is not called, so even a bad descriptor goes unnoticed.
    EXPECT_EQ(kov::WriteAll(-1, "", &written), 0) << "nothing to write is no failure";
    EXPECT_EQ(written, 0u);
}

}  // namespace
