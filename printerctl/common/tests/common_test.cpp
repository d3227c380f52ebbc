// Conversions, exception classes, the request lock and the service start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/proc/proc.h"
#include "printerctl/common/errors.h"
#include "printerctl/common/process_mutex.h"
#include "printerctl/common/service_start.h"
#include "printerctl/common/text.h"

using namespace kov::com;
using namespace printerctl;

namespace {

// Three steps are pinned here: the explicit length 5 carries the NUL as data, NUL and U+0080 both
// become C0 80, and U+00E4 becomes C3 A4. The bytes add up to 1 + 2 + 1 + 2 + 2 = 8, the count
// given to std::string so that no terminator decides the length.
TEST(Text, NulAndU0080TravelAsC080) {
    const char16_t text[] = {u'A', 0, u'B', 0x0080, 0x00E4};
    BSTR b = SysAllocStringLen(text, 5);
    EXPECT_EQ(ToUtf8(b), std::string("A\xC0\x80" "B\xC0\x80\xC3\xA4", 8));
    SysFreeString(b);
    EXPECT_EQ(ToUtf8(nullptr), "");
    BSTR empty = SysAllocString(u"");
    EXPECT_EQ(ToUtf8(empty), "");
    SysFreeString(empty);

    // E2 82 AC are the three UTF-8 bytes of U+20AC: 0x2000 + 0x80 + 0x2C.
    BSTR back = FromUtf8("x\xE2\x82\xAC");
    EXPECT_EQ(BstrView(back), u"x\u20AC");
    SysFreeString(back);
    EXPECT_EQ(WideToUtf8(u"TEST1"), "TEST1");
    EXPECT_EQ(WideToUtf8(u""), "");
}

TEST(Errors, FormOneFamilyWithTheirTexts) {
    try {
        // Thrown as the derived type and caught as OposError; if that base were lost, the
        // exception would escape and fail the test.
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
    // The trailing slash must be gone from the answer. A null address will do here, because the
    // variable decides.
    setenv("PRINTERCTL_TEST_DIR", "/opt/kov/bin/", 1);
    EXPECT_EQ(ServiceProgramFolder("PRINTERCTL_TEST_DIR", nullptr), "/opt/kov/bin");
    unsetenv("PRINTERCTL_TEST_DIR");
    // A static object's address lies in this test's own module, which is what the fallback looks
    // up.
    static int marker;
    EXPECT_EQ(ServiceProgramFolder("PRINTERCTL_TEST_DIR", &marker), kov::proc::ModuleFolderOf(&marker));

    // mkdtemp rewrites the X's in place, so this has to be a writable array. The new folder is
    // empty, so the start must fail yet still report the path it tried.
    char tmpl[] = "/tmp/svcstartXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const ServiceStart s = StartServiceProgram(tmpl, "printgate", {"5560"});
    EXPECT_FALSE(s.started);
    EXPECT_EQ(s.path, std::string(tmpl) + "/printgate");
    EXPECT_FALSE(s.message.empty());
    std::filesystem::remove_all(tmpl);
}

}  // namespace
