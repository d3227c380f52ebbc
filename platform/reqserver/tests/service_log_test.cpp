// The services' own log: what they write (their standard output included)
// lands in the log folder, bounded by the rename to ".bak".
#include "platform/reqserver/service_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/folders/testing/read_only_folder.h"
#include "platform/folders/testing/temp_root.h"

namespace {

// A file's bytes, read without ever waiting: a FIFO or anything else that
// is no regular file under the name reads as a marker (so a log that wrote
// into one fails its test at once instead of blocking it).
std::string Read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "<cannot be opened>";
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return "<not a regular file>";
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

constexpr std::size_t kStampBytes = 24;  // "2026-12-16 18:05:07.123 "

bool IsStamp(std::string_view text) {
    static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd.ddd ";
    if (text.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
    }
    return true;
}

// The text with the stamp taken off each line; a line without its stamp
// (an empty one too) is marked "<no stamp>", so that a comparison shows it.
std::string Unstamped(std::string_view text) {
    std::string out;
    bool lineStart = true;
    while (!text.empty()) {
        if (lineStart) {
            if (IsStamp(text)) {
                text.remove_prefix(kStampBytes);
            } else {
                out += "<no stamp>";
            }
        }
        const std::size_t end = text.find('\n');
        const std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
        out.append(text.substr(0, take));
        lineStart = end != std::string_view::npos;
        text.remove_prefix(take);
    }
    return out;
}

// A log's lines without their stamps.
std::string Lines(const std::string& path) { return Unstamped(Read(path)); }

class ServiceLogTest : public ::testing::Test {
protected:
    kov::testing::TempRoot root_{"service-log-test-"};
    std::string Log(const std::string& name) const { return root_.Root() + "/log/" + name; }
};

TEST_F(ServiceLogTest, LinesGoToTheLogFolderWhichIsMadeWhenMissing) {
    kov::reqserver::ServiceLog log("gate.log");
    EXPECT_EQ(log.Path(), Log("gate.log"));
    log.Write("gate::lazyConnect() connection string: tcp://127.0.0.1:5560\n");
    log.Terminal(".");  // no terminal here: nowhere
    log.Write("Host port: 5560");
    EXPECT_EQ(Lines(Log("gate.log")), "gate::lazyConnect() connection string: tcp://127.0.0.1:5560\nHost port: 5560");
    EXPECT_EQ(std::filesystem::status(root_.Root() + "/log").permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);
}

// A line is its stamp (kStampBytes) and its text: the bounds count both.
TEST_F(ServiceLogTest, AboveItsBoundTheLogBecomesBakAndANewOneBegins) {
    {
        std::ofstream(root_.MakeFolder("log") + "/gate.log.bak") << "an older backup";
    }
    kov::reqserver::ServiceLog log("gate.log", 150);
    // Lines of their own text each: a repeat would be counted, not written.
    const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
    log.Write(a + "\n");  // 65
    log.Write(b + "\n");  // 130
    log.Write(c + "\n");  // 195: above the bound, renamed after this write
    EXPECT_FALSE(std::filesystem::exists(Log("gate.log")));
    EXPECT_EQ(Read(Log("gate.log.bak")).size(), 3 * (kStampBytes + 41)) << "the older backup is replaced";
    EXPECT_EQ(Lines(Log("gate.log.bak")), a + "\n" + b + "\n" + c + "\n");
    log.Write("cmd:14\n");
    EXPECT_EQ(Lines(Log("gate.log")), "cmd:14\n");
    // However much is written, the two files stay near twice the bound.
    for (int i = 0; i < 999; ++i) {  // four lines a file: the last file holds three
        log.Write(".RETURN:[" + std::to_string(1000 + i) + "]\n");
    }
    EXPECT_LE(std::filesystem::file_size(Log("gate.log")), 150u + kStampBytes + 15u);
    EXPECT_LE(std::filesystem::file_size(Log("gate.log.bak")), 150u + kStampBytes + 15u);
}

TEST_F(ServiceLogTest, AFileOfExactlyItsBoundStaysTheOneAboveItMovesAside) {
    kov::reqserver::ServiceLog log("gate.log", 100);
    log.Write(std::string(100 - kStampBytes - 1, 'a') + "\n");  // exactly the bound
    EXPECT_FALSE(std::filesystem::exists(Log("gate.log.bak"))) << "a log of its bound is not rotated";
    ASSERT_TRUE(std::filesystem::exists(Log("gate.log")));
    EXPECT_EQ(std::filesystem::file_size(Log("gate.log")), 100u);
    log.Write("b");  // a line above it
    EXPECT_FALSE(std::filesystem::exists(Log("gate.log")));
    EXPECT_EQ(std::filesystem::file_size(Log("gate.log.bak")), 100u + kStampBytes + 1);
}

// The file stays open between lines, and is the name's file alone: a log
// moved away or replaced gets a new file at the name, one given a second
// name goes aside, and what stands under the name in place of the log (a
// hard link, a FIFO, a folder) is moved to ".bak"; a symbolic link is left
// as it is and the lines go to standard error instead. Nothing outside the
// log is written, and a FIFO never holds a line.
TEST_F(ServiceLogTest, OnlyItsOwnFileUnderTheNameIsWritten) {
    namespace fs = std::filesystem;
    const std::string folder = root_.MakeFolder("log");
    const std::string victim = root_.Root() + "/victim";
    const auto plantVictim = [&] {
        std::ofstream(victim, std::ios::trunc) << "precious";
        fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
    };
    plantVictim();
    kov::reqserver::ServiceLog log("gate.log");
    log.Write("first\n");
    fs::rename(Log("gate.log"), root_.Root() + "/moved.log");
    log.Write("after the move\n");
    EXPECT_EQ(Lines(root_.Root() + "/moved.log"), "first\n") << "a moved log is not written any more";
    EXPECT_EQ(Lines(Log("gate.log")), "after the move\n");
    {
        std::ofstream(Log("gate.log.new")) << "replaced\n";
    }
    fs::rename(Log("gate.log.new"), Log("gate.log"));
    log.Write("on the new file\n");
    EXPECT_EQ(Lines(Log("gate.log")), "<no stamp>replaced\non the new file\n");
    fs::create_hard_link(Log("gate.log"), root_.Root() + "/second-name");
    log.Write("after the second name\n");
    EXPECT_EQ(Lines(root_.Root() + "/second-name"), "<no stamp>replaced\non the new file\n");
    EXPECT_EQ(Lines(Log("gate.log")),
              "gate.log was a file with a second name: moved to gate.log.bak\nafter the second name\n");

    struct Plant {
        const char* kind;
        std::function<void()> make;
    };
    const Plant plants[] = {
        {"hard link", [&] { fs::create_hard_link(victim, Log("gate.log")); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(Log("gate.log").c_str(), 0600), 0); }},
        {"folder", [&] { fs::create_directories(Log("gate.log") + "/inside"); }},
        {"folder after a rotation",
         [&] {
             std::ofstream(Log("gate.log.bak")) << "rotated\n";
             fs::create_directories(Log("gate.log") + "/inside");
         }},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.kind);
        fs::remove_all(Log("gate.log"));
        fs::remove_all(Log("gate.log.bak"));
        plant.make();
        log.Write(std::string("past the ") + plant.kind + "\n");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Log("gate.log"))));
        EXPECT_EQ(fs::hard_link_count(Log("gate.log")), 1u);
        const std::string text = Read(Log("gate.log"));
        EXPECT_NE(text.find("gate.log was "), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("past the ") + plant.kind + "\n"), std::string::npos) << text;
        EXPECT_TRUE(fs::exists(fs::symlink_status(Log("gate.log.bak")))) << "moved aside";
    }
    EXPECT_EQ(Read(victim), "precious");

    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link");
        fs::remove_all(Log("gate.log"));
        fs::create_symlink(dangling ? root_.Root() + "/never" : victim, Log("gate.log"));
        testing::internal::CaptureStderr();
        const std::string line = dangling ? "through no dangling link\n" : "through no link\n";
        log.Write(line);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(fs::is_symlink(Log("gate.log")));
        // Why is said once while the reason stays (that line unstamped); the
        // log's lines follow with their stamps.
        EXPECT_EQ(Unstamped(err),
                  dangling ? line
                           : "<no stamp>" + Log("gate.log") + " cannot be written: a symbolic link on the way\n" + line);
    }
    EXPECT_EQ(Read(victim), "precious");
    EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_FALSE(fs::exists(root_.Root() + "/never"));
    fs::remove(Log("gate.log"));
    log.Write("back in its file\n");
    EXPECT_EQ(Lines(Log("gate.log")), "back in its file\n");
}

TEST_F(ServiceLogTest, AFullLogWhoseBackupIsAFolderStartsAnewAndSaysSo) {
    std::filesystem::create_directories(root_.MakeFolder("log") + "/gate.log.bak/inside");
    kov::reqserver::ServiceLog log("gate.log", 150);
    log.Write(std::string(151, 'a'));
    log.Write("next\n");  // goes on with the line, in a new file: stamped there
    EXPECT_EQ(Lines(Log("gate.log")), "gate.log.bak is a folder, not a file: the old gate.log was removed\nnext\n");
    EXPECT_TRUE(std::filesystem::is_directory(Log("gate.log.bak") + "/inside"));
}

// What the stream's flushes released reaches the log before anything
// written after it, whichever thread put it; the rest at the log's end.
TEST_F(ServiceLogTest, ItsStreamKeepsItsPlaceBeforeLaterLinesFromAnyThread) {
    {
        kov::reqserver::ServiceLog log("gate.log");
        std::ostream& console = log.Stream();
        console << "\ncmd:" << 14 << std::endl;
        std::thread other([&] { console << "RETURN:[0] OK" << std::endl; });
        other.join();
        log.Write("Host port: 5561\n");
        EXPECT_EQ(Lines(Log("gate.log")), "cmd:14\nRETURN:[0] OK\nHost port: 5561\n");
        console << "put, not flushed";
        log.Flush();
        EXPECT_EQ(Lines(Log("gate.log")), "cmd:14\nRETURN:[0] OK\nHost port: 5561\nput, not flushed");
        console << "\nat the end" << std::endl;
        testing::internal::CaptureStderr();
        log.Fatal("a fatal line");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "a fatal line\n");
        console << "\nlast";
    }
    EXPECT_EQ(Lines(Log("gate.log")),
              "cmd:14\nRETURN:[0] OK\nHost port: 5561\nput, not flushed\nat the end\na fatal line\nlast");
}

TEST_F(ServiceLogTest, TheProcessStandardOutputIsCapturedIntoTheLog) {
    const int saved = ::dup(STDOUT_FILENO);  // gtest's own output comes back afterwards
    ASSERT_GE(saved, 0);
    {
        kov::reqserver::ServiceLog log("gate.log");
        EXPECT_TRUE(log.CaptureStandardOutput());
        std::printf("Got printer handle: %d\n", 3);  // what the engine prints itself
        std::fflush(stdout);
        log.Write("a line of the service\n");
        EXPECT_EQ(::write(STDOUT_FILENO, "Host port: 5560", 15), 15);
        log.StopCapture();
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    const std::string text = Read(Log("gate.log"));
    EXPECT_NE(text.find("Got printer handle: 3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("a line of the service\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 15), "Host port: 5560") << "all of it is written before the end";
}

// A piece of output without its line end is written as it comes, while
// the capture runs on (not held for a rest that may never come), and its
// rest goes on the same line when it comes.
TEST_F(ServiceLogTest, CapturedOutputWithoutItsLineEndIsWrittenAsItComes) {
    const int saved = ::dup(STDOUT_FILENO);  // gtest's own output comes back afterwards
    ASSERT_GE(saved, 0);
    const auto logHas = [&](const std::string& text) {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Read(Log("gate.log")).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > bound) return false;
            std::this_thread::yield();
        }
        return true;
    };
    bool piece = false;
    bool rest = false;
    {
        kov::reqserver::ServiceLog log("gate.log");
        EXPECT_TRUE(log.CaptureStandardOutput());
        EXPECT_EQ(::write(STDOUT_FILENO, "Host port: 5560", 15), 15);
        piece = logHas("Host port: 5560");
        EXPECT_EQ(::write(STDOUT_FILENO, " ready\n", 7), 7);
        rest = logHas("Host port: 5560 ready\n");
        log.StopCapture();
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_TRUE(piece) << "written while the capture runs";
    EXPECT_TRUE(rest);
    EXPECT_EQ(Lines(Log("gate.log")), "Host port: 5560 ready\n");
}

// What a request's handler printed to standard output (the engine's own
// lines) is said for that request's sender, however late the capture reads
// it: each process's repeats are counted apart.
TEST_F(ServiceLogTest, TheCapturedOutputOfARequestIsSaidForItsSender) {
    using kov::reqserver::ServiceLog;
    const int saved = ::dup(STDOUT_FILENO);  // gtest's own output comes back afterwards
    ASSERT_GE(saved, 0);
    {
        ServiceLog log("gate.log");
        EXPECT_TRUE(log.CaptureStandardOutput());
        for (const int sender : {4711, 4711, 4711, 4712, 4711}) {
            ServiceLog::SourceSet(sender);
            std::printf("Got printer handle: %d\n", 0);  // left in the buffer: the change of source flushes it
            ServiceLog::SourceSet(ServiceLog::kServiceSource);
        }
        log.StopCapture();
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_EQ(Lines(Log("gate.log")),
              "Got printer handle: 0\n"
              "Got printer handle: 0\n"
              "Got printer handle: 0: 3 more from the same process (pid 4711) within 1 s\n");
}

// Lines that one read of the capture cuts are whole lines still: a run of
// repeats that fills several reads is counted in one line, none of them
// written for the cut.
TEST_F(ServiceLogTest, ARunOfRepeatsLongerThanOneReadIsCountedWhole) {
    using kov::reqserver::ServiceLog;
    const int saved = ::dup(STDOUT_FILENO);  // gtest's own output comes back afterwards
    ASSERT_GE(saved, 0);
    const std::string line = "Warning in Server::rcvMsg(): connection closed: a peer that does not speak ZMTP 3\n";
    std::string lines;
    for (int i = 0; i < 300; ++i) lines += line;  // some 25 KB: six reads, in the pipe at once
    {
        ServiceLog log("gate.log");
        EXPECT_TRUE(log.CaptureStandardOutput());
        ServiceLog::SourceSet(4711);
        EXPECT_EQ(::write(STDOUT_FILENO, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        ServiceLog::SourceSet(ServiceLog::kServiceSource);
        log.StopCapture();
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_EQ(Lines(Log("gate.log")), line + line.substr(0, line.size() - 1) +
                                          ": 299 more from the same process (pid 4711) within 1 s\n");
}

TEST_F(ServiceLogTest, AFatalLineReachesStandardErrorToo) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    {
        kov::reqserver::ServiceLog log("gate.log");
        log.Fatal("gate could not bind tcp://127.0.0.1:5560: Address already in use");
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fds[1]);
    char buffer[256] = {};
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
    ::close(fds[0]);
    const std::string line = "gate could not bind tcp://127.0.0.1:5560: Address already in use\n";
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), line) << "as it is, without the stamp";
    EXPECT_EQ(Lines(Log("gate.log")), line);
}

// Pins the local time zone for a test and puts it back.
class ZoneUtc {
public:
    ZoneUtc() {
        const char* zone = std::getenv("TZ");
        had_ = zone != nullptr;
        if (had_) saved_ = zone;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~ZoneUtc() {
        if (had_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_ = false;
    std::string saved_;
};

constexpr std::int64_t kAt = 1'797'444'307'123'000'000;  // 2026-12-16 18:05:07.123 UTC

// Every line with text starts with the local time of the clock when its
// first text was written, to the millisecond: a line continued by a later
// write keeps its stamp, an empty line is left out, and the lines a new file
// starts with (why the one before went aside) have theirs too.
TEST_F(ServiceLogTest, EachLineStartsWithTheLocalTimeOfTheClockWhenItsTextCame) {
    ZoneUtc zone;
    kov::ScopedManualClock clock;
    clock->SetRealtimeNs(kAt);
    kov::reqserver::ServiceLog log("gate.log");
    log.Write("gate (pid 1) starts on port 5560\nHost ");
    clock->Advance(1'500'000);  // 1.5 ms
    log.Write("port: 5560\n\nnext");
    clock->Advance(998'000'000);
    log.Write(" line\nand the last\n");
    EXPECT_EQ(Read(Log("gate.log")),
              "2026-12-16 18:05:07.123 gate (pid 1) starts on port 5560\n"
              "2026-12-16 18:05:07.123 Host port: 5560\n"
              "2026-12-16 18:05:07.124 next line\n"
              "2026-12-16 18:05:08.122 and the last\n");
    std::filesystem::create_hard_link(Log("gate.log"), root_.Root() + "/second-name");
    clock->SetRealtimeNs(kAt + 60'000'000'000);
    testing::internal::CaptureStderr();
    log.Fatal("gate could not bind");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gate could not bind\n");
    EXPECT_EQ(Read(Log("gate.log")),
              "2026-12-16 18:06:07.123 gate.log was a file with a second name: moved to gate.log.bak\n"
              "2026-12-16 18:06:07.123 gate could not bind\n");
}

// A stamp made again only once a second must still follow the clock back
// and forth across seconds (and 1970) and a change of the time zone within
// one second.
TEST_F(ServiceLogTest, EachStampIsTheLocalTimeOfItsLineAcrossSecondsAndZones) {
    ZoneUtc zone;
    kov::ScopedManualClock clock;
    kov::reqserver::ServiceLog log("gate.log");
    const std::int64_t times[] = {kAt, kAt + 876'000'000, kAt - 1'000'000, -1, 0, kAt};
    int number = 0;  // each line its own text: a repeat would be counted
    for (const std::int64_t at : times) {
        clock->SetRealtimeNs(at);
        log.Write("line " + std::to_string(++number) + "\n");
    }
    setenv("TZ", "CET-1", 1);
    tzset();
    log.Write("in CET\n");
    EXPECT_EQ(Read(Log("gate.log")),
              "2026-12-16 18:05:07.123 line 1\n"
              "2026-12-16 18:05:07.999 line 2\n"
              "2026-12-16 18:05:07.122 line 3\n"
              "1969-12-31 23:59:59.999 line 4\n"
              "1970-01-01 00:00:00.000 line 5\n"
              "2026-12-16 18:05:07.123 line 6\n"
              "2026-12-16 19:05:07.123 in CET\n");
}

// The writer of the stream waits without limit once it has written all; the
// next flush must wake it, with no later write or flush of the log's own to
// push the line out. Its line carries the time it was put.
TEST_F(ServiceLogTest, AnIdleStreamWriterIsWokenByTheNextFlush) {
    ZoneUtc zone;
    kov::ScopedManualClock clock;
    std::mutex lock;
    std::condition_variable changed;
    int idle = 0;
    kov::reqserver::ServiceLog::WriterIdleHookSet([&] {
        std::lock_guard<std::mutex> guard(lock);
        ++idle;
        changed.notify_all();
    });
    // A bound for a fault only: a woken writer is idle again at once.
    const auto idleAtLeast = [&](int count) {
        std::unique_lock<std::mutex> held(lock);
        return changed.wait_for(held, std::chrono::seconds(5), [&] { return idle >= count; });
    };
    {
        kov::reqserver::ServiceLog log("gate.log");
        std::ostream& console = log.Stream();
        ASSERT_TRUE(idleAtLeast(1)) << "the writer never began to wait";
        clock->SetRealtimeNs(kAt);
        console << "\ncmd:" << 14 << std::endl;
        ASSERT_TRUE(idleAtLeast(2)) << "the flush did not wake the idle writer";
        EXPECT_EQ(Read(Log("gate.log")), "2026-12-16 18:05:07.123 cmd:14\n");
        // And so again after the next quiet while.
        clock->SetRealtimeNs(kAt + 1'000'000);
        console << "RETURN:[0] OK" << std::endl;
        ASSERT_TRUE(idleAtLeast(3)) << "the flush did not wake the idle writer";
        EXPECT_EQ(Read(Log("gate.log")), "2026-12-16 18:05:07.123 cmd:14\n2026-12-16 18:05:07.124 RETURN:[0] OK\n");
    }
    kov::reqserver::ServiceLog::WriterIdleHookSet(nullptr);
}

// The log folder is reached beneath the root with no link on the way: one
// planted in its place is refused, nothing is written where it leads, and
// the lines go to standard error after one line that names the folder. Once
// the folder is the root's own again, the log is written there.
TEST_F(ServiceLogTest, ALinkInPlaceOfTheLogFolderIsRefusedAndTheLinesGoToStandardError) {
    namespace fs = std::filesystem;
    const std::string outside = root_.MakeFolder("outside");
    fs::create_directory_symlink(outside, root_.Root() + "/log");
    kov::reqserver::ServiceLog log("gate.log");
    testing::internal::CaptureStderr();
    log.Write("gate (pid 1) starts on port 5560\n");
    log.Write("Host port: 5560\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Unstamped(err), "<no stamp>gate.log cannot be written: the log folder " + root_.Root() +
                                  "/log: a symbolic link on the way\n"
                                  "gate (pid 1) starts on port 5560\nHost port: 5560\n");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_symlink(root_.Root() + "/log")) << "the link is left as it is";
    fs::remove(root_.Root() + "/log");
    log.Write("in its own folder\n");
    EXPECT_EQ(Lines(Log("gate.log")), "in its own folder\n");
    EXPECT_TRUE(fs::is_empty(outside));
}

// A line that one source says again within a second of its first is counted,
// not written; once the second is over, one line says the count, for each
// source apart: a process, peers that could not be told, the service itself.
// A log folder that cannot be written to (a read-only file system, as a
// read-only bind mount makes it; as a user other than root a folder of mode
// 0555): the lines go to standard error after one line that names the log
// and the system's reason.
TEST_F(ServiceLogTest, AReadOnlyLogFolderNamesTheLogAndTheReason) {
    kov::testing::ReadOnlyFolder readOnly(root_.MakeFolder("log"));
    if (!readOnly.Held()) GTEST_SKIP() << readOnly.Why();
    kov::reqserver::ServiceLog log("gate.log");
    testing::internal::CaptureStderr();
    log.Write("gate (pid 1) starts on port 5560\n");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string reason = readOnly.Reason();
    readOnly.Release();
    EXPECT_EQ(Unstamped(err), "<no stamp>" + Log("gate.log") + " cannot be written: " + reason +
                                  "\ngate (pid 1) starts on port 5560\n");
}

TEST_F(ServiceLogTest, ALineSaidAgainWithinASecondIsCountedForItsSourceInOneLine) {
    using kov::reqserver::ServiceLog;
    kov::ScopedManualClock clock;
    const std::string before = "request dropped\nrequest dropped\nrequest dropped\nrequest dropped\nanother line\n";
    const std::string counts =
        "request dropped: 3 more from the same process (pid 4711) within 1 s\n"
        "request dropped: 1 more from the same process (pid 4712) within 1 s\n"
        "request dropped: 1 more from unidentified peers within 1 s\n"
        "request dropped: 1 more within 1 s\n";
    {
        ServiceLog log("gate.log");
        // As the request server does: each request's lines said for its sender.
        const auto say = [&](int source, const std::string& line, int times) {
            for (int i = 0; i < times; ++i) {
                ServiceLog::SourceSet(source);
                log.Write(line + "\n");
                ServiceLog::SourceSet(ServiceLog::kServiceSource);
            }
        };
        say(4711, "request dropped", 3);
        say(4712, "request dropped", 2);
        say(ServiceLog::kUnknownSource, "request dropped", 2);
        say(ServiceLog::kServiceSource, "request dropped", 2);
        say(4711, "another line", 1);
        clock->Advance(999'000'000);
        say(4711, "request dropped", 1);
        ServiceLog::Step();
        EXPECT_EQ(Lines(Log("gate.log")), before) << "the second is not over";
        clock->Advance(1'000'000);
        ServiceLog::Step();
        EXPECT_EQ(Lines(Log("gate.log")), before + counts);
        // A new second: written again, and what is counted at the log's end is said then.
        say(4711, "request dropped", 4);
        EXPECT_EQ(Lines(Log("gate.log")), before + counts + "request dropped\n");
    }
    EXPECT_EQ(Lines(Log("gate.log")), before + counts + "request dropped\n" +
                                          "request dropped: 3 more from the same process (pid 4711) within 1 s\n");
}

// The stream's lines are counted as whole lines, request by request: a
// request that says a line of its own writes its repeated command line
// before it, so the repeats of a request write nothing. A line said in
// pieces is written as it comes; empty lines are left out, whether put into
// the stream or written.
TEST_F(ServiceLogTest, ARequestWithALineOfItsOwnWritesTheRepeatsItSaidBeforeIt) {
    using kov::reqserver::ServiceLog;
    kov::ScopedManualClock clock;
    ServiceLog log("gate.log");
    std::ostream& console = log.Stream();
    const auto request = [&](const std::string& answer) {
        ServiceLog::SourceSet(4711);
        console << "\ncmd:" << 14 << std::endl;
        console << answer << std::endl;
        ServiceLog::SourceSet(ServiceLog::kServiceSource);
    };
    for (int i = 0; i < 4; ++i) request("RETURN:[0] OK");
    request("RETURN:[101] Invalid handle");
    ServiceLog::SourceSet(4711);
    for (int i = 0; i < 2; ++i) {
        log.Write("said ");
        log.Write("in pieces\n");
    }
    log.Write("a\n\n\nb\n");
    ServiceLog::SourceSet(ServiceLog::kServiceSource);
    log.Flush();
    clock->Advance(1'000'000'000);
    ServiceLog::Step();
    EXPECT_EQ(Lines(Log("gate.log")),
              "cmd:14\nRETURN:[0] OK\n"
              "cmd:14\nRETURN:[101] Invalid handle\n"
              "said in pieces\nsaid in pieces\na\nb\n"
              "cmd:14: 3 more from the same process (pid 4711) within 1 s\n"
              "RETURN:[0] OK: 3 more from the same process (pid 4711) within 1 s\n");
}

// A flood of one process's lines within a bounded log: the lines before it
// stay in the log or its ".bak", and the counts say how many came.
TEST_F(ServiceLogTest, AFloodOfOneProcessLeavesTheEarlierLinesInTheLog) {
    using kov::reqserver::ServiceLog;
    kov::ScopedManualClock clock;
    ServiceLog log("gate.log", 4096);
    log.Write("gate (pid 1) starts on port 5560\n");
    ServiceLog::SourceSet(4711);
    log.Write("Claimed: KorvaneCashDrawer1 by pid 4711\n");
    ServiceLog::SourceSet(ServiceLog::kServiceSource);
    log.Write("pid 4710 ended without ReleaseDevice and Close: KorvaneCashDrawer1 released\n");
    const std::vector<std::string> junk = {"Error: bad request", "cmd:99", "RETURN:[106] bad handle 999"};
    for (int i = 0; i < 30000; ++i) {
        clock->Advance(100'000);  // 30,000 in 3 s, each a request of its own
        ServiceLog::SourceSet(4711);
        log.Write(junk[static_cast<std::size_t>(i) % junk.size()] + "\n");
        ServiceLog::SourceSet(ServiceLog::kServiceSource);
    }
    clock->Advance(1'000'000'000);
    ServiceLog::Step();
    const std::string all =
        (std::filesystem::exists(Log("gate.log.bak")) ? Lines(Log("gate.log.bak")) : "") + Lines(Log("gate.log"));
    for (const char* earlier : {"gate (pid 1) starts on port 5560\n", "Claimed: KorvaneCashDrawer1 by pid 4711\n",
                                "pid 4710 ended without ReleaseDevice and Close: KorvaneCashDrawer1 released\n"}) {
        EXPECT_NE(all.find(earlier), std::string::npos) << earlier << all;
    }
    // Each line once a second and its count: every one of the 30,000 is accounted for.
    const std::string countEnd = " more from the same process (pid 4711) within 1 s";
    std::size_t said = 0;
    std::size_t lines = 0;
    std::istringstream text(all);
    for (std::string line; std::getline(text, line); ++lines) {
        for (const std::string& j : junk) {
            if (line == j) ++said;
            if (line.rfind(j + ": ", 0) == 0 && line.size() > countEnd.size() &&
                line.compare(line.size() - countEnd.size(), countEnd.size(), countEnd) == 0) {
                said += std::stoul(line.substr(j.size() + 2));
            }
        }
    }
    EXPECT_EQ(said, 30000u) << all;
    EXPECT_LE(lines, 3u + 4u * 2u * junk.size()) << "each junk line and its count, once in each of 4 s";
}

}  // namespace
