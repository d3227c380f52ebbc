// CKPOSCashDrawerSO against the recording stand-in for drawerhub and a fake
// control: the service program's life, the conversation of open, close and
// release, the properties, DirectIO, and the status thread on the test clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "drawerctl/so/cash_drawer_so.h"
#include "drawerctl/so/tests/drawer_so_test_kit.h"
#include "drawerctl/tests/recording_drawerhub.h"
#include "drawerctl/trace/control_trace.h"
#include "oposkit/errors.h"
#include "oposkit/served_root.h"
#include "oposkit/service_start.h"
#include "platform/clock/clock.h"
#include "platform/folders/folders.h"
#include "platform/ipc/ipc.h"
#include "platform/registry/registry.h"
#include "platform/reqserver/served_root.h"

using namespace kov::com;
using drawerctl::CKPOSCashDrawerSO;
using drawerctl::IKPOSCashDrawerSO;
using drawerctl_test::FakeControl;
using drawerctl_test::RecordingDrawerhub;
using drawerctl_test::WriteDevice;
namespace pb = JposcashdrawerZMQ;
namespace reg = kov::reg;

namespace {

// Waits, without sleeping, until the test clock has reached ms (the status
// thread's sleeps move it); bounded by 20 s of real time.
bool WaitForClock(std::int64_t ms) {
    // The bound is taken from the steady clock because the test clock moves only when something
    // sleeps on it: were the status thread gone, ms would never be reached and the loop would not
    // end.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (kov::ClockMonotonicMs() < ms) {
        if (std::chrono::steady_clock::now() > guard) return false;
        std::this_thread::yield();
    }
    return true;
}

// Each test gets a temporary folder of its own, holding the registry file, the log, the script
// that plays drawerhub and the list of its starts. All objects of a test share client_, state_ and
// control_, as the objects of one application would, so the counting of opens across objects can
// be tested.
class ServiceObjectTest : public ::testing::Test {
protected:
    // The environment is complete before the client, the registry entries and the control are
    // made. hub_ is a member, so its port is already bound and Endpoint() can be handed on here.
    void SetUp() override {
        // mkdtemp writes the folder's name over the six X, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/dctlsoXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ + "/bin");
        setenv("KOV_REGISTRY_FILE", (dir_ + "/registry.reg").c_str(), 1);
        setenv("KOV_LOG_DIR", (dir_ + "/log").c_str(), 1);
        setenv(drawerctl::kServiceDirVariable, (dir_ + "/bin").c_str(), 1);
        setenv(drawerctl::kEndpointVariable, hub_.Endpoint().c_str(), 1);
        setenv(drawerctl::kReplyTimeoutVariable, "20000", 1);
        program_ = std::make_unique<drawerctl_test::ServiceProgram>(dir_ + "/bin", Starts());
        hub_.EndOnExit(program_.get());
        client_ = std::make_unique<drawerctl::UposCashDrawerZMQClient>(console_);
        // Two entries with different device names: a test opens by the entry's name, and the
        // request has to carry the second string. The second one is not plain ASCII, to show how
        // the name is encoded.
        WriteDevice(u"Drawer1", u"KorvaneCashDrawerTest");
        WriteDevice(u"Drawer2", u"Kassenschublade \u00dc");
        control_ = ComPtr<FakeControl>(new FakeControl(module_));
    }
    // The objects were created with references to client_ and state_, so they are let go first,
    // then the script is ended, and only then do the client and the folder go.
    void TearDown() override {
        objects_.clear();
        // A service program still running (an object was left open) ends as
        // with its last Exit: its folder goes once it has ended. Each one
        // started before it ended with its Exit.
        if (program_) {
            // program_ is still null when SetUp stopped at its first assertion, since gtest runs
            // TearDown after a failed SetUp too.
            TakeStarted();
            program_->End();
        }
        client_.reset();
        for (const char* v : {"KOV_REGISTRY_FILE", "KOV_LOG_DIR", drawerctl::kServiceDirVariable,
                              drawerctl::kEndpointVariable, drawerctl::kReplyTimeoutVariable}) {
            // The environment belongs to the whole process; a variable left set would point the
            // next test at a folder that is gone.
            unsetenv(v);
        }
        std::filesystem::remove_all(dir_);
    }
    // The script appends one line to this file at each start, so the number of lines is the number
    // of starts.
    std::string Starts() const { return dir_ + "/starts"; }
    // Hands the service program the object started to the fake, which waits for its end at the Exit.
    void TakeStarted() {
        // state_.service is read under the state's own lock. When it is null, Started keeps the
        // child it was given before.
        std::lock_guard<std::mutex> guard(state_.lock);
        program_->Started(state_.service);
    }
    // objects_ holds the reference that keeps the object alive, so the plain pointer returned
    // stays valid until TearDown and a test need not release it.
    CKPOSCashDrawerSO* NewObject() {
        ComPtr<IKPOSCashDrawerSO> so;
        EXPECT_EQ(ComCreate<CKPOSCashDrawerSO>(drawerctl::IID_IKPOSCashDrawerSO, so.PutVoid(), module_, *client_,
                                               state_),
                  S_OK);
        objects_.push_back(so);
        return static_cast<CKPOSCashDrawerSO*>(so.Get());
    }
    // The result starts at -1, so a call that returns S_OK without writing it is not taken for
    // success. The child is handed over after every open, failed ones too, because the Exit that
    // follows must wait for the script that was started last.
    std::int32_t Open(CKPOSCashDrawerSO* so, const char16_t* device) {
        ComBstr deviceClass(SysAllocString(u"CashDrawer"));
        ComBstr name(SysAllocString(device));
        std::int32_t rc = -1;
        EXPECT_EQ(so->OpenService(deviceClass.Get(), name.Get(), control_.Get(), &rc), S_OK);
        TakeStarted();
        return rc;
    }
    std::int32_t Close(CKPOSCashDrawerSO* so) {
        std::int32_t rc = -1;
        EXPECT_EQ(so->CloseService(&rc), S_OK);
        return rc;
    }
    // The commands received since `from`.
    std::vector<int> CommandsFrom(std::size_t from) const {
        // The start is clamped to the size, so a mark taken before hub_.Clear() gives an empty
        // list and not an iterator past the end. With 4 requests at the mark and 7 now, the last 3
        // are returned.
        const std::vector<int> all = hub_.Commands();
        return std::vector<int>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
    }
    // The odd start value shows up in the comparison if the property leaves the output unwritten.
    std::int32_t Number(CKPOSCashDrawerSO* so, std::int32_t pidx, HRESULT* hr = nullptr) {
        std::int32_t value = 12345;
        const HRESULT got = so->GetPropertyNumber(pidx, &value);
        if (hr != nullptr) *hr = got;
        return value;
    }

    kov::ScopedManualClock clock_;
    // Outlives the stand-in, whose Exit answers end it.
    std::unique_ptr<drawerctl_test::ServiceProgram> program_;
    RecordingDrawerhub hub_;
    std::string dir_;
    std::ostringstream console_;
    std::unique_ptr<drawerctl::UposCashDrawerZMQClient> client_;
    // Shared by all objects of a test: the count of open objects, whether the service was started,
    // and its process. The process is read under state_.lock.
    drawerctl::DrawerServiceState state_;
    ComModule module_;
    ComPtr<FakeControl> control_;
    std::vector<ComPtr<IKPOSCashDrawerSO>> objects_;
};

// Follows the open count through 1, 2, 1 and 0. Only the step from 0 may ask for the root and send
// Init, and only the step back to 0 may send Exit.
TEST_F(ServiceObjectTest, TheServiceStartsOnceAndLivesWhileAnyObjectIsOpen) {
    CKPOSCashDrawerSO* first = NewObject();
    CKPOSCashDrawerSO* second = NewObject();
    EXPECT_EQ(Open(first, u"Drawer1"), 0);
    EXPECT_EQ(Open(second, u"Drawer2"), 0);
    // 16 asks for the served root, 0 is Init and 2 is Open; the second object adds nothing but its
    // own Open.
    EXPECT_EQ(hub_.Commands(), (std::vector<int>{16, 0, 2, 2})) << "the root asked first, one Init for two opens";
    EXPECT_EQ(state_.openCount.load(), 2);
    {
        // The lock is held in a scope of its own, because TakeStarted locks the same mutex at the
        // next Open.
        std::lock_guard<std::mutex> guard(state_.lock);
        ASSERT_TRUE(state_.service);
        EXPECT_FALSE(state_.service->WaitExit(0)) << "the started drawerhub runs until its Exit";
    }
    // The script writes its line in its own time, after Open may have returned, so the read waits
    // for it. That there is just one line shows that the second open started nothing.
    const std::vector<std::string> starts = drawerctl_test::ReadLinesOnceThere(Starts(), 1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], dir_ + "/bin/drawerhub " + std::to_string(hub_.Port())) << "{path, port}";
    // The device names travel as UTF-8.
    const auto requests = hub_.Requests();
    // Requests 0 and 1 are the root query and Init, so the two opens are at 2 and 3.
    EXPECT_EQ(requests[2].params.strparam(0), "KorvaneCashDrawerTest");
    EXPECT_EQ(requests[3].params.strparam(0), "Kassenschublade \xC3\x9C");
    EXPECT_NE(first->Handle(), second->Handle());

    std::size_t mark = hub_.Requests().size();
    EXPECT_EQ(Close(first), 0);
    // 6 is the release, 7 the disabling and 3 the close of this instance. The release goes out
    // before the disabling, and no Exit follows because the second object is still open.
    EXPECT_EQ(CommandsFrom(mark), (std::vector<int>{6, 7, 3}));
    EXPECT_FALSE(hub_.Requests()[mark + 1].params.boolparam(0)) << "the release disables";
    EXPECT_EQ(first->Handle(), 0);
    mark = hub_.Requests().size();
    EXPECT_EQ(Close(second), 0);
    EXPECT_EQ(CommandsFrom(mark), (std::vector<int>{6, 7, 3, 1})) << "the last close sends Exit";
    EXPECT_EQ(state_.openCount.load(), 0);
    EXPECT_FALSE(state_.serviceStarted.load());

    // The next open starts the program again and sends Init again.
    mark = hub_.Requests().size();
    EXPECT_EQ(Open(first, u"Drawer1"), 0);
    EXPECT_EQ(CommandsFrom(mark), (std::vector<int>{16, 0, 2}));
    // The file is only appended to, so the first start is still in it and the second makes two
    // lines.
    EXPECT_EQ(drawerctl_test::ReadLinesOnceThere(Starts(), 2).size(), 2u);
    EXPECT_EQ(Close(first), 0);
}

// Fails the start at two points. After a failed Init nothing has been counted; after a failed Open
// the count has gone from 0 to 1 and must come back to 0, which sends Exit like any last close.
TEST_F(ServiceObjectTest, FailedInitAndFailedOpenLeaveNothingCounted) {
    CKPOSCashDrawerSO* so = NewObject();
    hub_.SetHandler(pb::PrintcoreInit, [](const drawerctl_test::Params&) {
        drawerctl_test::Params p;
        p.set_errorcode(111);
        return p;
    });
    EXPECT_EQ(Open(so, u"Drawer1"), 111);
    EXPECT_EQ(hub_.Commands(), (std::vector<int>{16, 0})) << "no Open after a failed Init";
    // Here the failure is told by the return value alone. A refused root, by contrast, puts its
    // 111 into ResultCode as well.
    EXPECT_EQ(so->ResultCode(), 101) << "ResultCode unchanged";
    EXPECT_EQ(state_.openCount.load(), 0);

    hub_.SetHandler(pb::PrintcoreInit, std::nullopt);
    hub_.SetHandler(pb::PrintcoreOpen, [](const drawerctl_test::Params&) {
        return RecordingDrawerhub::Result(109, "RETURN:[109] No such device");
    });
    hub_.Clear();
    EXPECT_EQ(Open(so, u"Drawer1"), 109);
    EXPECT_EQ(hub_.Commands(), (std::vector<int>{16, 0, 2, 1})) << "the count taken is given back with Exit";
    EXPECT_EQ(so->OpenResult(), 109);
    EXPECT_EQ(so->ResultCode(), 109);
    EXPECT_EQ(so->ErrorText(),
              u"RETURN:[109] No such device: \"KorvaneCashDrawerTest\" (the UPOSDeviceName of CashDrawer\\Drawer1)")
        << "the service's text, and which name it did not know";
    EXPECT_EQ(state_.openCount.load(), 0);

    // A device without a registry entry is opened with an empty name.
    hub_.SetHandler(pb::PrintcoreOpen, std::nullopt);
    // The list is emptied so that positions count from this open: root query at 0, Init at 1, Open
    // at 2.
    hub_.Clear();
    so = NewObject();
    EXPECT_EQ(Open(so, u"NoSuchEntry"), 0);
    EXPECT_EQ(hub_.Requests()[2].params.strparam(0), "");
    EXPECT_EQ(Close(so), 0);
}

// A drawerhub that serves another root, or does not say which, is asked
// nothing more: Open answers 111 and says why; a drawerhub of this root is
// then taken as before.
TEST_F(ServiceObjectTest, ADrawerhubOfAnotherRootIsRefusedBeforeAnythingIsAskedOfIt) {
    // The expected texts are built from the same functions that resolve this process's root,
    // prefix and settings, so the test does not depend on where it runs.
    const std::string root = kov::RootFolderCanonical();
    const std::string prefix = kov::ipc::IpcPrefixGet();
    const std::string own = root + " (prefix " + prefix + ")";
    const std::string at = "RETURN:[111] the drawerhub at " + hub_.Endpoint();
    // The control's own, as the drawerhub it starts would resolve them.
    const std::string ownLib = *kov::reqserver::ServedSettingValue(
        "KOV_LIB_DIR", oposkit::ServiceProgramRealFolder(
                           oposkit::ServiceProgramFolder(drawerctl::kServiceDirVariable, nullptr), "drawerhub"));
    const std::string ownLog = *kov::reqserver::ServedSettingValue("KOV_LOG_DIR", "");
    const std::string ownState = *kov::reqserver::ServedSettingValue("KOV_KOVHAL_STATE", "");
    const auto served = [](std::int32_t code, const std::string& text, std::vector<std::string> strings) {
        return [=](const drawerctl_test::Params&) {
            drawerctl_test::Params p = RecordingDrawerhub::Result(code, text);
            for (const std::string& s : strings) p.add_strparam(s);
            return p;
        };
    };
    // The first two cases differ in root or prefix, the third answers with an error, and the last
    // two differ only in settings. A setting that agrees is not named, as KOV_LOG_DIR in the
    // fourth case, nor is one the reply leaves out, as KOV_LOG_DIR in the fifth. Several
    // differences are joined by a semicolon.
    struct Case {
        const char* what;
        RecordingDrawerhub::Handler reply;  // the reply to ServedRoot
        std::string errorText;
    } cases[] = {
        {"another root", served(0, "", {"/srv/other", prefix}),
         at + " serves another root: /srv/other (prefix " + prefix + "), not this application's " + own},
        {"another prefix", served(0, "", {root, "kovB"}),
         at + " serves another root: " + root + " (prefix kovB), not this application's " + own},
        {"an older drawerhub", served(106, "unknown command 16", {}),
         at + " does not say which root it serves (answered 106: unknown command 16): it is not taken for this "
              "application's " + own},
        {"another drawer library", served(0, "", {root, prefix, "KOV_LIB_DIR=/srv/other/lib", "KOV_LOG_DIR=" + ownLog}),
         at + " runs with other settings: KOV_LIB_DIR /srv/other/lib, not this application's " + ownLib},
        {"another simulated drawer state too",
         served(0, "", {root, prefix, "KOV_LIB_DIR=/srv/other/lib", "KOV_KOVHAL_STATE=/srv/other/kovhal.state"}),
         at + " runs with other settings: KOV_LIB_DIR /srv/other/lib, not this application's " + ownLib +
             "; KOV_KOVHAL_STATE /srv/other/kovhal.state, not this application's " + ownState},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hub_.SetHandler(pb::PrintcoreServedRoot, c.reply);
        const std::size_t mark = hub_.Requests().size();
        // A new object for each case, so that ResultCode and ErrorText cannot be left over from
        // the case before.
        CKPOSCashDrawerSO* so = NewObject();
        EXPECT_EQ(Open(so, u"Drawer1"), 111);
        EXPECT_EQ(so->ResultCode(), 111);
        EXPECT_EQ(so->ErrorText(), Utf8ToUtf16(c.errorText));
        EXPECT_EQ(CommandsFrom(mark), (std::vector<int>{pb::PrintcoreServedRoot})) << "no Init, no Open, no Exit";
        EXPECT_EQ(state_.openCount.load(), 0);
    }
    hub_.SetHandler(pb::PrintcoreServedRoot, std::nullopt);
    const std::size_t mark = hub_.Requests().size();
    CKPOSCashDrawerSO* so = NewObject();
    EXPECT_EQ(Open(so, u"Drawer1"), 0);
    EXPECT_EQ(CommandsFrom(mark), (std::vector<int>{16, 0, 2}));
    // The refused opens sent no Exit, so the script started by the first of them is still running
    // and serves the accepted open too.
    EXPECT_EQ(drawerctl_test::ReadLinesOnceThere(Starts(), 1).size(), 1u) << "one drawerhub started, asked each time";
    EXPECT_EQ(Close(so), 0);
}

// Separates properties that are asked of the service from those the object answers itself, and
// among the latter those that record a result from those that leave ResultCode as it was.
TEST_F(ServiceObjectTest, PropertiesAnswerFromTheServiceOrFromTheirTable) {
    CKPOSCashDrawerSO* so = NewObject();
    ASSERT_EQ(Open(so, u"Drawer1"), 0);
    hub_.SetDrawerOpen(true);
    struct Case {
        std::int32_t pidx;
        std::int32_t value;
        HRESULT hr;
        std::int32_t resultCode;  // -1: unchanged
        int request;              // the command it sends, -1: none
    } cases[] = {
        {1, -1, S_OK, 0, pb::PrintcoreGetClaimed},
        {3, -1, S_OK, 0, pb::PrintcoreGetDeviceEnabled},
        {9, 2, S_OK, 0, pb::PrintcoreGetState},
        {1001, -1, S_OK, 0, pb::PrintcoreOpened},
        {8, 1013200, S_OK, 0, -1},
        {14, 2000, S_OK, 0, -1},
        {4, 0, S_OK, 0, -1},
        {1501, -1, S_OK, -1, -1},
        {1502, 0, S_OK, -1, -1},
        {2, 0, S_OK, -1, -1},
        {502, 0, S_OK, -1, -1},
        {20, 0, E_NOTIMPL, 106, -1},
    };
    for (const Case& c : cases) {
        // A result to see whether the property records one.
        so->SetPropertyNumber(999, 0);
        ASSERT_EQ(so->ResultCode(), 106);
        const std::size_t mark = hub_.Requests().size();
        HRESULT hr = S_OK;
        EXPECT_EQ(Number(so, c.pidx, &hr), c.value) << c.pidx;
        EXPECT_EQ(hr, c.hr) << c.pidx;
        EXPECT_EQ(so->ResultCode(), c.resultCode == -1 ? 106 : c.resultCode) << c.pidx;
        EXPECT_EQ(CommandsFrom(mark), c.request == -1 ? std::vector<int>{} : std::vector<int>{c.request}) << c.pidx;
    }
    // A failing query answers 0 and records the failure.
    hub_.SetHandler(pb::PrintcoreOpened, [](const drawerctl_test::Params&) {
        // The reply carries true beside the error, so the 0 expected below shows that the error
        // code decides and the value is dropped.
        drawerctl_test::Params p = RecordingDrawerhub::Result(105);
        p.add_boolparam(true);
        return p;
    });
    EXPECT_EQ(Number(so, 1001), 0);
    EXPECT_EQ(so->ResultCode(), 105);

    // Each successful GetPropertyString hands out a string that the caller has to free, hence the
    // SysFreeString after each comparison.
    BSTR text = nullptr;
    EXPECT_EQ(so->GetPropertyString(1000004, &text), S_OK);
    EXPECT_EQ(std::u16string(BstrView(text)), u"Korvane OPOS Cash Drawer Service implementation 2.00");
    SysFreeString(text);
    EXPECT_EQ(so->GetPropertyString(1000003, &text), S_OK);
    // This is the name passed to Open, not the device name that the registry holds for it.
    EXPECT_EQ(std::u16string(BstrView(text)), u"Drawer1");
    SysFreeString(text);
    EXPECT_EQ(so->GetPropertyString(1000001, &text), S_OK);
    EXPECT_EQ(so->ResultCode(), 106);
    SysFreeString(text);
    EXPECT_EQ(so->GetPropertyString(7, &text), E_NOTIMPL);
    ComBstr any(SysAllocString(u"x"));
    EXPECT_EQ(so->SetPropertyString(1000001, any.Get()), E_NOTIMPL);
    EXPECT_EQ(so->SetPropertyNumber(11, 1), E_NOTIMPL) << "BinaryConversion cannot be set here";
    EXPECT_EQ(so->ResultCode(), 106);
    std::int32_t rc = 0;
    EXPECT_EQ(so->CheckHealth(1, &rc), S_OK);
    EXPECT_EQ(rc, 106);
    EXPECT_EQ(Close(so), 0);
}

// A release sends two commands, release and then disabling. The second succeeds here while the
// first fails, so the test sees which of the two results the object keeps.
TEST_F(ServiceObjectTest, TheReleaseResultIsTheOneKeptAndWaitingRecordsItsOwn) {
    CKPOSCashDrawerSO* so = NewObject();
    ASSERT_EQ(Open(so, u"Drawer1"), 0);
    hub_.SetHandler(pb::PrintcoreRelease, [](const drawerctl_test::Params&) {
        return RecordingDrawerhub::Result(103, "RETURN:[103] Device is not claimed");
    });
    const std::size_t mark = hub_.Requests().size();
    std::int32_t rc = -1;
    EXPECT_EQ(so->ReleaseDevice(&rc), S_OK);
    EXPECT_EQ(rc, 103);
    EXPECT_EQ(CommandsFrom(mark), (std::vector<int>{6, 7}));
    EXPECT_EQ(so->ResultCode(), 103) << "not the disable's 0";
    EXPECT_EQ(so->ErrorText(), u"RETURN:[103] Device is not claimed");

    hub_.SetHandler(pb::PrintcoreWaitForDrawerClose, [](const drawerctl_test::Params&) {
        return RecordingDrawerhub::Result(102, "RETURN:[102] Device is not claimed");
    });
    // The method has no result parameter: the call itself returns S_OK, and the service's 102 can
    // be read only from ResultCode.
    EXPECT_EQ(so->WaitForDrawerClose(-1, 1000, 100, 300), S_OK);
    EXPECT_EQ(so->ResultCode(), 102);
    // The copy is kept in a variable because the reference below points into its last element.
    const auto requests = hub_.Requests();
    const auto& wait = requests.back().params;
    ASSERT_EQ(wait.uint32param_size(), 4);
    // The -1 travels in an unsigned 32-bit field and so arrives as 4294967295.
    EXPECT_EQ(wait.uint32param(0), 4294967295u);
    EXPECT_EQ(wait.uint32param(3), 300u);
    // Close releases the device as well, and would otherwise meet the failing handler again.
    hub_.SetHandler(pb::PrintcoreRelease, std::nullopt);
    EXPECT_EQ(Close(so), 0);
}

TEST_F(ServiceObjectTest, DirectIOCarriesANulAsC080) {
    CKPOSCashDrawerSO* so = NewObject();
    ASSERT_EQ(Open(so, u"Drawer1"), 0);
    // The length is given because SysAllocString would stop at the NUL and lose the b.
    BSTR text = SysAllocStringLen(u"a\0b", 3);
    std::int32_t data = 7;
    std::int32_t rc = -1;
    EXPECT_EQ(so->DirectIO(3, &data, &text, &rc), S_OK);
    EXPECT_EQ(rc, 104) << "the drawer library has no DirectIO";
    const auto request = hub_.Requests().back().params;
    ASSERT_EQ(request.strparam_size(), 1);
    // The literal is split because a hex escape takes every hex digit that follows, and the b
    // would be read as part of it.
    EXPECT_EQ(request.strparam(0), "a\xC0\x80" "b");
    EXPECT_EQ(request.uint32param(0), 3u);
    EXPECT_EQ(request.uint32param(1), 7u);
    EXPECT_EQ(data, 7);
    EXPECT_EQ(SysStringLen(text), 4u) << "the returned text as UTF-8 gives, without a change";
    // DirectIO takes the string by address and may put another in its place, so what is freed is
    // whatever the pointer holds after the call.
    SysFreeString(text);
    EXPECT_EQ(so->ResultCode(), 104);
    EXPECT_EQ(Close(so), 0);
}

// Writing 1 to property 3 enables the device and starts the poller. Polls and events are stamped
// with the test clock, so the intervals checked here do not depend on how fast the machine is.
TEST_F(ServiceObjectTest, TheStatusThreadPollsOnceASecondAndReportsEachChange) {
    CKPOSCashDrawerSO* so = NewObject();
    ASSERT_EQ(Open(so, u"Drawer1"), 0);
    ASSERT_EQ(so->SetPropertyNumber(3, 1), S_OK);
    // Four polls with the drawer closed give the thread ample occasion to report a change that did
    // not happen.
    ASSERT_TRUE(hub_.WaitForCount(pb::PrintcoreOpened, 4));
    EXPECT_TRUE(control_->Events().empty()) << "a closed drawer is no change";

    hub_.SetDrawerOpen(true);
    const std::int64_t opened = kov::ClockMonotonicMs();
    ASSERT_TRUE(control_->WaitForEvents(1));
    EXPECT_EQ(control_->Events()[0].data, 1);
    EXPECT_LE(control_->Events()[0].clockMs - opened, 2000) << "within 2 s";
    hub_.SetDrawerOpen(false);
    ASSERT_TRUE(control_->WaitForEvents(2));
    EXPECT_EQ(control_->Events()[1].data, 0);

    // One request a second: each interval is one poll.
    const std::size_t from = hub_.Requests().size();
    ASSERT_TRUE(hub_.WaitForCount(pb::PrintcoreOpened, hub_.Count(pb::PrintcoreOpened) + 5));
    std::vector<std::int64_t> times;
    const auto requests = hub_.Requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
        if (requests[i].cmd == pb::PrintcoreOpened) times.push_back(requests[i].clockMs);
    }
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 1000);
        EXPECT_LT(times[i] - times[i - 1], 1600);
    }

    // Disabling and enabling at once leaves one poller.
    ASSERT_EQ(so->SetPropertyNumber(3, 0), S_OK);
    // Disabling returns only when the thread is no longer running, so enabling right after cannot
    // meet the old one.
    EXPECT_FALSE(so->StatusThreadRunning());
    ASSERT_EQ(so->SetPropertyNumber(3, 1), S_OK);
    // Enabling what is already enabled must not start a second thread.
    ASSERT_EQ(so->SetPropertyNumber(3, 1), S_OK);
    const std::size_t again = hub_.Requests().size();
    ASSERT_TRUE(hub_.WaitForCount(pb::PrintcoreOpened, hub_.Count(pb::PrintcoreOpened) + 4));
    std::int64_t last = -1;
    const auto later = hub_.Requests();
    for (std::size_t i = again; i < later.size(); ++i) {
        if (later[i].cmd != pb::PrintcoreOpened) continue;
        // -1 marks that no poll has been seen yet, so the first one is only remembered. Two
        // pollers would show as, for example, 0, 400 and 1000, where the first gap is under a
        // second.
        if (last >= 0) {
            EXPECT_GE(later[i].clockMs - last, 1000) << "two pollers would ask within one second";
        }
        last = later[i].clockMs;
    }
    EXPECT_EQ(Close(so), 0);
    EXPECT_FALSE(so->StatusThreadRunning());
}

// The application's thread works the object while the status thread polls:
// drawer changes, freezing and thawing, property reads, disabling and
// enabling again. One poller remains, and the close ends it.
TEST_F(ServiceObjectTest, TheStatusThreadKeepsPollingWhileTheApplicationWorksTheObject) {
    CKPOSCashDrawerSO* so = NewObject();
    ASSERT_EQ(Open(so, u"Drawer1"), 0);
    ASSERT_EQ(so->SetPropertyNumber(3, 1), S_OK);
    // The device is frozen in every third round and disabled and enabled again in rounds 4, 9, 14
    // and 19. Round 9 does both, so the thread is also started while events are frozen.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        hub_.SetDrawerOpen(i % 2 == 0);
        ASSERT_EQ(so->SetPropertyNumber(4, i % 3 == 0 ? 1 : 0), S_OK);
        EXPECT_EQ(Number(so, 4), i % 3 == 0 ? -1 : 0);
        if (i % 5 == 4) {
            ASSERT_EQ(so->SetPropertyNumber(3, 0), S_OK);
            ASSERT_EQ(so->SetPropertyNumber(3, 1), S_OK);
        }
        // While frozen the thread may have stopped polling, and waiting for another poll would run
        // into the time limit; so only thawed rounds wait.
        if (i % 3 != 0) {
            ASSERT_TRUE(hub_.WaitForCount(pb::PrintcoreOpened, hub_.Count(pb::PrintcoreOpened) + 1));
        }
    }
    ASSERT_EQ(so->SetPropertyNumber(4, 0), S_OK);
    EXPECT_TRUE(so->StatusThreadRunning());
    EXPECT_EQ(Close(so), 0);
    EXPECT_FALSE(so->StatusThreadRunning());
}

// Freezing comes before enabling, so the thread runs frozen from its start. The one poll it then
// makes finds the drawer open, and that change must neither be sent early nor be lost.
TEST_F(ServiceObjectTest, AChangeSeenWhileFrozenIsHeldAndSentAfterTheThaw) {
    CKPOSCashDrawerSO* so = NewObject();
    ASSERT_EQ(Open(so, u"Drawer1"), 0);
    ASSERT_EQ(so->SetPropertyNumber(4, 1), S_OK);
    EXPECT_EQ(Number(so, 4), -1);
    ASSERT_EQ(so->SetPropertyNumber(3, 1), S_OK);
    hub_.SetDrawerOpen(true);
    const int seen = hub_.Count(pb::PrintcoreOpened) + 1;
    ASSERT_TRUE(hub_.WaitForCount(pb::PrintcoreOpened, seen));
    // Five seconds of test time would bring about five more polls if the thread went on asking,
    // which the count below would show.
    ASSERT_TRUE(WaitForClock(kov::ClockMonotonicMs() + 5000));
    EXPECT_TRUE(control_->Events().empty()) << "held while frozen";
    EXPECT_LE(hub_.Count(pb::PrintcoreOpened), seen) << "the thread stops polling meanwhile";

    const std::int64_t thawed = kov::ClockMonotonicMs();
    ASSERT_EQ(so->SetPropertyNumber(4, 0), S_OK);
    ASSERT_TRUE(control_->WaitForEvents(1));
    EXPECT_EQ(control_->Events()[0].data, 1);
    EXPECT_LE(control_->Events()[0].clockMs - thawed, 1500);
    EXPECT_EQ(Close(so), 0);
}

TEST_F(ServiceObjectTest, AnEventThatCannotBeFiredEndsTheThreadNotTheProcess) {
    CKPOSCashDrawerSO* so = NewObject();
    ASSERT_EQ(Open(so, u"Drawer1"), 0);
    // Set before the device is enabled, so that no status thread is running yet while the flag
    // changes.
    control_->failing_ = true;
    ASSERT_EQ(so->SetPropertyNumber(3, 1), S_OK);
    hub_.SetDrawerOpen(true);
    ASSERT_TRUE(control_->WaitForEvents(1));
    // The fake notes the event during the call that fails, and the thread ends only after that
    // call, so its end has to be waited for separately.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (so->StatusThreadRunning() && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
    EXPECT_FALSE(so->StatusThreadRunning());
    bool traced = false;
    for (const std::string& line : drawerctl_test::ReadLines(drawerctl::TraceFilePath())) {
        traced |= line == "*StatusThread: Error firing StatusUpdate event. The status thread ends.";
    }
    EXPECT_TRUE(traced);
    // Close has to succeed too when the thread has already ended by itself.
    EXPECT_EQ(Close(so), 0);
}

// Works the event sender without a service object. Before Attach there is no control to call;
// after it, StatusUpdate is found, while a callback the fake does not know keeps the id 0 and
// firing it throws.
TEST_F(ServiceObjectTest, FireNeedsAnAttachedControlThatKnowsTheCallback) {
    drawerctl::ControlObjectEvents events;
    EXPECT_THROW(events.FireStatusUpdate(1), oposkit::OposEventError);
    events.Attach(control_.Get());
    EXPECT_EQ(events.Dispid(drawerctl::ControlObjectEvents::kStatusUpdate), 5);
    EXPECT_EQ(events.Dispid(drawerctl::ControlObjectEvents::kError), 0) << "an unknown name keeps 0";
    EXPECT_NO_THROW(events.FireStatusUpdate(0));
    std::int32_t response = 0;
    // Caught by hand and not with EXPECT_THROW, because the message is checked too; ADD_FAILURE
    // reports the case where nothing is thrown.
    try {
        events.FireError(111, 0, 1, &response);
        ADD_FAILURE() << "FireError must throw";
    } catch (const oposkit::OposEventError& e) {
        EXPECT_STREQ(e.what(), "Error firing Error event.");
    }
    EXPECT_THROW(events.FireOutputComplete(1), oposkit::OposEventError);
    EXPECT_THROW(events.FireData(1), oposkit::OposEventError);
}

}  // namespace
