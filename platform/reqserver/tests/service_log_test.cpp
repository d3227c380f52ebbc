// The services' own log: what they write (their standard output included)
// lands in the log folder, bounded by the rename to ".bak".
#include "platform/reqserver/service_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
