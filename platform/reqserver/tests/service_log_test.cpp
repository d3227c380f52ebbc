// The services' own log: what they write (their standard output included)
// lands in the log folder, bounded by the rename to ".bak".
#include "platform/reqserver/service_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/folders/testing/temp_root.h"

namespace {

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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
    EXPECT_EQ(Read(Log("gate.log")), "gate::lazyConnect() connection string: tcp://127.0.0.1:5560\nHost port: 5560");
    EXPECT_EQ(std::filesystem::status(root_.Root() + "/log").permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);
}

TEST_F(ServiceLogTest, AboveItsBoundTheLogBecomesBakAndANewOneBegins) {
    {
        std::ofstream(root_.MakeFolder("log") + "/gate.log.bak") << "an older backup";
    }
    kov::reqserver::ServiceLog log("gate.log", 100);
    const std::string line(40, 'a');
    log.Write(line + "\n");  // 41
    log.Write(line + "\n");  // 82
    log.Write(line + "\n");  // 123: above the bound, renamed after this write
    EXPECT_FALSE(std::filesystem::exists(Log("gate.log")));
    EXPECT_EQ(Read(Log("gate.log.bak")).size(), 123u) << "the older backup is replaced";
    log.Write("cmd:14\n");
    EXPECT_EQ(Read(Log("gate.log")), "cmd:14\n");
    // However much is written, the two files stay near twice the bound.
    for (int i = 0; i < 1000; ++i) log.Write(".RETURN:[0] OK\n");
    EXPECT_LE(std::filesystem::file_size(Log("gate.log")), 100u + 15u);
    EXPECT_LE(std::filesystem::file_size(Log("gate.log.bak")), 100u + 15u);
}

TEST_F(ServiceLogTest, AFileOfExactlyItsBoundStaysTheOneAboveItMovesAside) {
    kov::reqserver::ServiceLog log("gate.log", 100);
    log.Write(std::string(99, 'a') + "\n");  // exactly the bound
    EXPECT_FALSE(std::filesystem::exists(Log("gate.log.bak"))) << "a log of its bound is not rotated";
    ASSERT_TRUE(std::filesystem::exists(Log("gate.log")));
    EXPECT_EQ(std::filesystem::file_size(Log("gate.log")), 100u);
    log.Write("b");  // one byte above it
    EXPECT_FALSE(std::filesystem::exists(Log("gate.log")));
    EXPECT_EQ(std::filesystem::file_size(Log("gate.log.bak")), 101u);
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
    EXPECT_EQ(Read(root_.Root() + "/moved.log"), "first\n") << "a moved log is not written any more";
    EXPECT_EQ(Read(Log("gate.log")), "after the move\n");
    {
        std::ofstream(Log("gate.log.new")) << "replaced\n";
    }
    fs::rename(Log("gate.log.new"), Log("gate.log"));
    log.Write("on the new file\n");
    EXPECT_EQ(Read(Log("gate.log")), "replaced\non the new file\n");
    fs::create_hard_link(Log("gate.log"), root_.Root() + "/second-name");
    log.Write("after the second name\n");
    EXPECT_EQ(Read(root_.Root() + "/second-name"), "replaced\non the new file\n");
    EXPECT_EQ(Read(Log("gate.log")),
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
        log.Write("through no link\n");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(fs::is_symlink(Log("gate.log")));
        // Why is said once while the reason stays.
        EXPECT_EQ(err, dangling ? "through no link\n"
                                : "gate.log cannot be written: a symbolic link on the way\nthrough no link\n");
    }
    EXPECT_EQ(Read(victim), "precious");
    EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_FALSE(fs::exists(root_.Root() + "/never"));
    fs::remove(Log("gate.log"));
    log.Write("back in its file\n");
    EXPECT_EQ(Read(Log("gate.log")), "back in its file\n");
}

TEST_F(ServiceLogTest, AFullLogWhoseBackupIsAFolderStartsAnewAndSaysSo) {
    std::filesystem::create_directories(root_.MakeFolder("log") + "/gate.log.bak/inside");
    kov::reqserver::ServiceLog log("gate.log", 100);
    log.Write(std::string(101, 'a'));
    log.Write("next\n");
    EXPECT_EQ(Read(Log("gate.log")), "gate.log.bak is a folder, not a file: the old gate.log was removed\nnext\n");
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
        EXPECT_EQ(Read(Log("gate.log")), "\ncmd:14\nRETURN:[0] OK\nHost port: 5561\n");
        console << "put, not flushed";
        log.Flush();
        EXPECT_EQ(Read(Log("gate.log")), "\ncmd:14\nRETURN:[0] OK\nHost port: 5561\nput, not flushed");
        console << "\nat the end" << std::endl;
        testing::internal::CaptureStderr();
        log.Fatal("a fatal line");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "a fatal line\n");
        console << "\nlast";
    }
    EXPECT_EQ(Read(Log("gate.log")),
              "\ncmd:14\nRETURN:[0] OK\nHost port: 5561\nput, not flushed\nat the end\na fatal line\n\nlast");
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
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), line);
    EXPECT_EQ(Read(Log("gate.log")), line);
}

}  // namespace
