// Conversions, exception classes, the request lock, the service start and
// the diagnostic lines of the debugger output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "oposkit/debug_stream.h"
#include "oposkit/errors.h"
#include "oposkit/process_mutex.h"
#include "oposkit/service_start.h"
#include "oposkit/service_watch.h"
#include "oposkit/text.h"
#include "platform/clock/clock.h"
#include "platform/com/debug_output.h"
#include "platform/proc/proc.h"

using namespace kov::com;
using namespace oposkit;

namespace {

TEST(Text, NulAndU0080TravelAsC080) {
    const char16_t text[] = {u'A', 0, u'B', 0x0080, 0x00E4};
    BSTR b = SysAllocStringLen(text, 5);
    EXPECT_EQ(ToUtf8(b), std::string("A\xC0\x80" "B\xC0\x80\xC3\xA4", 8));
    SysFreeString(b);
    EXPECT_EQ(ToUtf8(nullptr), "");
    BSTR empty = SysAllocString(u"");
    EXPECT_EQ(ToUtf8(empty), "");
    SysFreeString(empty);

    BSTR back = FromUtf8("x\xE2\x82\xAC");
    EXPECT_EQ(BstrView(back), u"x\u20AC");
    SysFreeString(back);
    EXPECT_EQ(WideToUtf8(u"TEST1"), "TEST1");
    EXPECT_EQ(WideToUtf8(u""), "");
}

// Each line written to the debug stream reaches the debugger output whole,
// with its line end, as soon as it ends; what follows the last line end
// waits for the next one or a flush.
TEST(DebugStreamTest, EveryLineArrivesWholeWithItsLineEnd) {
    std::vector<std::string> received;
    const DebugOutputHook before = SetDebugOutputHook([&](std::string_view text) { received.emplace_back(text); });
    // The lines of what arrived, each with its line end (a last one without).
    auto lines = [&] {
        std::vector<std::string> out;
        std::string all;
        for (const std::string& r : received) all += r;
        for (std::size_t from = 0; from < all.size();) {
            const std::size_t end = all.find('\n', from);
            const std::size_t to = end == std::string::npos ? all.size() : end + 1;
            out.push_back(all.substr(from, to - from));
            from = to;
        }
        return out;
    };
    struct Case {
        const char* what;
        std::vector<std::string> pieces;  // written one after the other
        std::vector<std::string> atOnce;  // the lines arrived before any flush
        std::vector<std::string> flushed;  // the lines arrived after the flush
    };
    const Case cases[] = {
        {"two lines in one piece", {"a\nb\n"}, {"a\n", "b\n"}, {"a\n", "b\n"}},
        {"a line in two pieces", {"x", "y\n"}, {"xy\n"}, {"xy\n"}},
        {"a line and the start of the next", {"one\ntw", "o\n"}, {"one\n", "two\n"}, {"one\n", "two\n"}},
        {"no line end", {"open"}, {}, {"open"}},
        {"one character at a time", {"c", "\n"}, {"c\n"}, {"c\n"}},
    };
    for (const Case& c : cases) {
        received.clear();
        {
            DebugStream stream;
            for (const std::string& piece : c.pieces) {
                if (piece.size() == 1) {
                    stream.put(piece[0]);
                } else {
                    stream << piece;
                }
            }
            EXPECT_EQ(lines(), c.atOnce) << c.what;
            stream.flush();
            EXPECT_EQ(lines(), c.flushed) << c.what;
        }
    }
    SetDebugOutputHook(before);
}

TEST(Errors, FormOneFamilyWithTheirTexts) {
    try {
        throw OposQueueError("Unable to queue the specified event type.");
    } catch (const OposError& e) {
        EXPECT_STREQ(e.what(), "Unable to queue the specified event type.");
    }
    static_assert(std::is_base_of_v<std::runtime_error, KovError>);
    static_assert(std::is_base_of_v<KovError, OposError>);
    static_assert(std::is_base_of_v<OposError, OposEventError>);
}

TEST(ProcessMutexTest, DoesNothingUntilMadeAndClosesOnce) {
    ProcessMutex m;
    m.Lock();  // not made: nothing
    m.Unlock();
    EXPECT_EQ(m.Create(), 0);
    EXPECT_EQ(m.Create(), 0);
    m.Lock();
    m.Unlock();
    EXPECT_EQ(m.Close(), 0);
    EXPECT_EQ(m.Close(), 0);
    EXPECT_FALSE(m.Made());
}

TEST(ProcessMutexTest, ClosesOnceAndCountsItsOwner) {
    ProcessMutex mutex;
    mutex.Lock();  // not made: nothing happens
    mutex.Unlock();
    EXPECT_EQ(mutex.Create(), 0);
    EXPECT_EQ(mutex.Create(), 0) << "already made";
    {
        std::lock_guard<ProcessMutex> outer(mutex);
        std::lock_guard<ProcessMutex> inner(mutex);  // the owner takes it again
    }
    EXPECT_EQ(mutex.Close(), 0);
    EXPECT_EQ(mutex.Close(), 0);
    EXPECT_FALSE(mutex.Made());
}

TEST(ServiceStartTest, FolderFromTheVariableElseTheModule) {
    setenv("PRINTERCTL_TEST_DIR", "/opt/kov/bin/", 1);
    EXPECT_EQ(ServiceProgramFolder("PRINTERCTL_TEST_DIR", nullptr), "/opt/kov/bin");
    unsetenv("PRINTERCTL_TEST_DIR");
    static int marker;
    EXPECT_EQ(ServiceProgramFolder("PRINTERCTL_TEST_DIR", &marker), kov::proc::ModuleFolderOf(&marker));

    char tmpl[] = "/tmp/svcstartXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const ServiceStart s = StartServiceProgram(tmpl, "printgate", {"5560"});
    EXPECT_FALSE(s.started);
    EXPECT_EQ(s.path, std::string(tmpl) + "/printgate");
    EXPECT_FALSE(s.message.empty());
    std::filesystem::remove_all(tmpl);
}

// When a service counts as gone, for each way its program and its
// connection can end; a handle outlives neither its life nor a new one.
TEST(ServiceWatchTest, GoneOnlyWhenTheServiceReallyEnded) {
    const auto ended = [](const char* program) {
        auto r = kov::proc::Spawn(program, {program});
        EXPECT_TRUE(r.started) << r.message;
        EXPECT_TRUE(r.child->WaitExit(10000));
        return r.child;
    };
    std::string why;

    ServiceWatch watch("printgate");
    watch.SocketMade();
    watch.Connected();
    watch.Disconnected("tcp://127.0.0.1:1");
    EXPECT_FALSE(watch.Gone()) << "before the first life nothing is watched";

    // while its program runs, the program's end decides, not the connection
    auto running = kov::proc::Spawn("/bin/sleep", {"sleep", "30"});
    ASSERT_TRUE(running.started);
    watch.Begin(running.child);
    watch.Connected();
    watch.Disconnected("tcp://127.0.0.1:1");
    EXPECT_FALSE(watch.Gone()) << "a dropped connection of a running program";
    kill(running.child->Pid(), SIGKILL);
    running.child->WaitExit(10000);

    // its own program exited while connected: another program serves the port
    auto child = ended("/bin/false");
    watch.Begin(child);
    watch.Connected();
    EXPECT_FALSE(watch.Gone()) << "exited, but a connection is up";
    watch.Disconnected("tcp://127.0.0.1:5560");
    ASSERT_TRUE(watch.Gone(&why));
    EXPECT_EQ(why, "the connection to printgate at tcp://127.0.0.1:5560 closed: the service ended");

    // exited with no connection up: gone once the grace passed without one
    LifeBoundHandle<std::uint32_t> handle(watch);
    EXPECT_EQ(static_cast<std::uint32_t>(handle), 0u) << "a handle of no life reads as it is";
    EXPECT_FALSE(handle.Ended());
    handle = 3;
    child = ended("/bin/false");
    kov::ScopedManualClock clock;
    watch.Begin(child);
    EXPECT_EQ(static_cast<std::uint32_t>(handle), LifeBoundHandle<std::uint32_t>::kEndedServiceHandle);
    EXPECT_TRUE(handle.Ended()) << "a new life began";
    handle = 4;
    EXPECT_FALSE(watch.Gone());
    clock->Advance(499'000'000);
    EXPECT_FALSE(watch.Gone());
    clock->Advance(2'000'000);
    ASSERT_TRUE(watch.Gone(&why));
    EXPECT_EQ(why, "printgate (pid " + std::to_string(child->Pid()) +
                       ") exited with status 1 and no other printgate answers");
    EXPECT_EQ(static_cast<std::uint32_t>(handle), 4u);
    EXPECT_TRUE(handle.Ended()) << "its service is gone";
}

// A program started as a service that ends at once because it could not
// bind its port says why on its standard error; that line names the cause.
TEST(ServiceWatchTest, TheCauseAProgramWroteBeforeItEndedIsNamed) {
    char tmpl[] = "/tmp/kitwatchXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string folder = tmpl;
    const std::string program = folder + "/fakegate";
    {
        std::ofstream script(program);
        script << "#!/bin/sh\necho starting >&2\n"
                  "echo 'fakegate could not bind tcp://127.0.0.1:5560: Address already in use' >&2\nexit 255\n";
    }
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    const ServiceStart start = StartServiceProgram(folder, "fakegate", {"5560"});
    ASSERT_TRUE(start.started) << start.message;
    ASSERT_TRUE(start.child->WaitExit(10000));

    ServiceWatch watch("fakegate");
    kov::ScopedManualClock clock;
    watch.Begin(start.child);
    watch.SocketMade();
    EXPECT_FALSE(watch.Gone()) << "another program may still serve the port";
    clock->Advance(501'000'000);
    std::string why;
    ASSERT_TRUE(watch.Gone(&why));
    EXPECT_EQ(why,
              "fakegate could not bind tcp://127.0.0.1:5560: Address already in use "
              "(and the program on that port does not answer as fakegate)");
    std::filesystem::remove_all(folder);
}

// The service a control starts listens where the control connects: its
// prefix variable gets the control's host when it is not set already.
TEST(ServiceStartTest, TheServiceListensWhereItsControlConnects) {
    const std::vector<std::pair<std::string, std::string>> prefixes = {
        {"tcp://127.0.0.1:5560", "tcp://127.0.0.1:"}, {"tcp://[::1]:5560", "tcp://[::1]:"},
        {"tcp://[::]:5560", "tcp://[::]:"},           {"tcp://localhost:5560", "tcp://localhost:"},
        {"tcp://[::ffff:127.0.0.1]:1", "tcp://[::ffff:127.0.0.1]:"},
        {"tcp://printhost:5560", ""},                 {"ipc:///tmp/x", ""},
        {"tcp://[::1;]:5560", ""},                    {"tcp://5560", ""},
    };
    for (const auto& [endpoint, prefix] : prefixes) EXPECT_EQ(ListenPrefixFor(endpoint), prefix) << endpoint;

    char tmpl[] = "/tmp/kitprefixXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string folder = tmpl;
    {
        std::ofstream script(folder + "/fakegate");
        script << "#!/bin/sh\necho \"[$KIT_TEST_PREFIX]\" >&2\n";
    }
    ASSERT_EQ(chmod((folder + "/fakegate").c_str(), 0755), 0);
    const auto saidPrefix = [&](const char* set) {
        if (set != nullptr) {
            setenv("KIT_TEST_PREFIX", set, 1);
        } else {
            unsetenv("KIT_TEST_PREFIX");
        }
        const ServiceStart start = StartServiceProgram(folder, "fakegate", {"5560"}, "KIT_TEST_PREFIX", "tcp://[::1]:5560");
        EXPECT_TRUE(start.started) << start.message;
        if (!start.started || !start.child->WaitExit(10000)) return std::string();
        return start.child->ErrorOutput();
    };
    EXPECT_EQ(saidPrefix(nullptr), "[tcp://[::1]:]\n") << "unset: the control's host";
    EXPECT_EQ(saidPrefix(""), "[tcp://[::1]:]\n") << "empty: the control's host";
    EXPECT_EQ(saidPrefix("tcp://[::]:"), "[tcp://[::]:]\n") << "set: the setting stays";
    unsetenv("KIT_TEST_PREFIX");
    std::filesystem::remove_all(folder);
}

TEST(ServiceWatchTest, AKilledProgramIsGoneAtOnce) {
    ServiceWatch watch("printgate");
    std::string why;

    // killed: gone at once, whatever the connection says
    auto r = kov::proc::Spawn("/bin/sleep", {"sleep", "30"});
    ASSERT_TRUE(r.started);
    watch.Begin(r.child);
    watch.Connected();
    EXPECT_FALSE(watch.Gone()) << "running";
    kill(r.child->Pid(), SIGKILL);
    watch.Check(10000);
    ASSERT_TRUE(watch.Gone(&why));
    EXPECT_EQ(why, "printgate (pid " + std::to_string(r.child->Pid()) + ") ended: killed by signal 9 (Killed)");
    EXPECT_EQ(watch.PidFd(), -1) << "an ended program is no longer polled";
}

}  // namespace
