// The cash-drawer service object against the real drawerhub it starts (on
// the simulated drawer library): a drawerhub that dies is noticed at once,
// the status thread never holds an application call, and a claim brings the
// drawer back on a new drawerhub. Each case asserts its time bound: with the
// reply time-out of these tests, a call that waits one out fails.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>

#include "drawerctl/so/cash_drawer_so.h"
#include "drawerctl/so/tests/drawer_so_test_kit.h"
#include "oposkit/testing/service_life_kit.h"
#include "platform/proc/proc.h"
#include "platform/registry/registry.h"
#include "platform/reqserver/testing/zmq_test_client.h"
#include "sim/kovhal/kovhal_state.h"

using namespace kov::com;
using drawerctl::CKPOSCashDrawerSO;
using drawerctl::IKPOSCashDrawerSO;
using drawerctl_test::FakeControl;
using drawerctl_test::WriteDevice;
using opos_test::CallAsync;
using opos_test::StillWaiting;
using opos_test::Stopwatch;
namespace reg = kov::reg;

namespace {

// The default reply time-out: a call that waited one out would take a minute.
constexpr std::int64_t kReplyTimeoutMs = 60000;
constexpr std::int64_t kAtOnceMs = 2000;
constexpr std::int64_t kBackMs = 15000;
constexpr std::int32_t PIDX_DeviceEnabled = 3, PIDX_ResultCode = 6, PIDX_DrawerOpened = 1001;

class DrawerLifeTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_.Set("KOV_LIB_DIR", KOVHAL_DIR);
        root_.Set(drawerctl::kServiceDirVariable, DRAWERHUB_DIR);
        port_ = kov::reqserver_testing::FreePort();
        root_.Set(drawerctl::kEndpointVariable, "tcp://127.0.0.1:" + port_);
        WriteDevice(u"Drawer1", u"KorvaneCashDrawer1");
        if (HasFatalFailure()) return;
        MakeClient(kReplyTimeoutMs);
        control_ = ComPtr<FakeControl>(new FakeControl(module_));
    }
    void TearDown() override {
        for (auto& so : objects_) {
            std::int32_t rc = 0;
            so->CloseService(&rc);
        }
        objects_.clear();
        if (state_.service) {
            kill(state_.service->Pid(), SIGCONT);
            kill(state_.service->Pid(), SIGKILL);
            state_.service->WaitExit(10000);
        }
        client_.reset();
    }
    void MakeClient(std::int64_t timeoutMs) {
        root_.Set(drawerctl::kReplyTimeoutVariable, std::to_string(timeoutMs));
        client_ = std::make_unique<drawerctl::UposCashDrawerZMQClient>(console_);
    }
    CKPOSCashDrawerSO* NewObject() {
        ComPtr<IKPOSCashDrawerSO> so;
        EXPECT_EQ(ComCreate<CKPOSCashDrawerSO>(drawerctl::IID_IKPOSCashDrawerSO, so.PutVoid(), module_, *client_,
                                               state_),
                  S_OK);
        objects_.push_back(so);
        return static_cast<CKPOSCashDrawerSO*>(so.Get());
    }
    std::int32_t Open(CKPOSCashDrawerSO* so) {
        ComBstr cls(SysAllocString(u"CashDrawer"));
        ComBstr name(SysAllocString(u"Drawer1"));
        std::int32_t rc = -1;
        EXPECT_EQ(so->OpenService(cls.Get(), name.Get(), control_.Get(), &rc), S_OK);
        return rc;
    }
    std::int32_t Claim(CKPOSCashDrawerSO* so) {
        std::int32_t rc = -1;
        so->ClaimDevice(1000, &rc);
        if (rc != 0) return rc;
        so->SetPropertyNumber(PIDX_DeviceEnabled, 1);
        return so->ResultCode();
    }
    CKPOSCashDrawerSO* Ready() {
        CKPOSCashDrawerSO* so = NewObject();
        EXPECT_EQ(Open(so), 0) << Text(so);
        EXPECT_EQ(Claim(so), 0) << Text(so);
        return so;
    }
    std::int32_t Number(CKPOSCashDrawerSO* so, std::int32_t pidx) {
        std::int32_t v = 12345;
        so->GetPropertyNumber(pidx, &v);
        return v;
    }
    std::int32_t OpenDrawer(CKPOSCashDrawerSO* so) {
        std::int32_t rc = -1;
        so->OpenDrawer(&rc);
        return rc;
    }
    static std::string Text(CKPOSCashDrawerSO* so) { return Utf16ToUtf8(so->ErrorText()); }
    void Signal(int sig) { ASSERT_EQ(kill(state_.service->Pid(), sig), 0); }

    opos_test::ServiceRoot root_{"dctllife"};
    std::string port_;
    ComModule module_;
    std::ostringstream console_;
    std::unique_ptr<drawerctl::UposCashDrawerZMQClient> client_;
    drawerctl::DrawerServiceState state_;
    ComPtr<FakeControl> control_;
    std::vector<ComPtr<IKPOSCashDrawerSO>> objects_;
};

// Killed between calls (the status thread polling meanwhile): each call
// answers at once, 111 with a text saying drawerhub ended; Release and
// Close do their local part; no status event is made up.
TEST_F(DrawerLifeTest, KilledBetweenCallsEveryCallAnswersAtOnce) {
    CKPOSCashDrawerSO* so = Ready();
    Signal(SIGKILL);
    opos_test::ExpectEachWithin(
        {
            {"get DrawerOpened", [&] { Number(so, PIDX_DrawerOpened); return Number(so, PIDX_ResultCode); }, 111},
            {"OpenDrawer", [&] { return OpenDrawer(so); }, 111},
            {"ReleaseDevice", [&] { std::int32_t rc = -1; so->ReleaseDevice(&rc); return rc; }, 0},
            {"CloseService", [&] { std::int32_t rc = -1; so->CloseService(&rc); return rc; }, 0},
        },
        kAtOnceMs,
        [&] {
            EXPECT_NE(Text(so).find("drawerhub (pid "), std::string::npos) << Text(so);
            EXPECT_NE(Text(so).find("killed by signal 9"), std::string::npos) << Text(so);
        });
    EXPECT_TRUE(control_->Events().empty()) << "no event while drawerhub is dead";
    objects_.clear();
}

// Killed during WaitForDrawerClose: it ends at the death, and so do the calls after it.
TEST_F(DrawerLifeTest, KilledDuringWaitForDrawerCloseAnswersAtTheDeath) {
    CKPOSCashDrawerSO* so = Ready();
    ASSERT_EQ(OpenDrawer(so), 0) << Text(so);
    auto wait = CallAsync([&] {
        so->WaitForDrawerClose(600000, 1000, 100, 1000);
        return so->ResultCode();
    });
    ASSERT_TRUE(StillWaiting(wait, 300)) << "the drawer is open";
    const Stopwatch watch;
    Signal(SIGKILL);
    const std::int32_t rc = wait.get();
    opos_test::Report("WaitForDrawerClose, drawerhub killed (from the kill)", rc, watch.Ms());
    EXPECT_EQ(rc, 111);
    EXPECT_LT(watch.Ms(), kAtOnceMs);
    const Stopwatch later;
    EXPECT_EQ(OpenDrawer(so), 111);
    opos_test::Report("OpenDrawer after it", 111, later.Ms());
    EXPECT_LT(later.Ms(), kAtOnceMs);
}

// Release and Claim after the death: a new drawerhub, the drawer opens
// again, and the status thread reads the drawer afresh.
TEST_F(DrawerLifeTest, ClaimAfterTheDeathOpensTheDrawerAgain) {
    CKPOSCashDrawerSO* so = Ready();
    const pid_t dead = state_.service->Pid();
    const Stopwatch watch;
    Signal(SIGKILL);
    EXPECT_EQ(OpenDrawer(so), 111);
    std::int32_t rc = -1;
    so->ReleaseDevice(&rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(Claim(so), 0) << Text(so);
    EXPECT_NE(state_.service->Pid(), dead);
    EXPECT_EQ(OpenDrawer(so), 0) << Text(so);
    EXPECT_EQ(Number(so, PIDX_DrawerOpened), -1);
    opos_test::Report("kill to an opened drawer, by Release and Claim", 0, watch.Ms());
    EXPECT_LT(watch.Ms(), kBackMs);
}

// A drawer reported open before drawerhub died is not reported open again
// after the claim back: the new status thread goes on from what the
// application was told and reports the next change only.
TEST_F(DrawerLifeTest, TheStatusThreadAfterTheClaimBackReportsChangesOnly) {
    CKPOSCashDrawerSO* so = Ready();
    ASSERT_EQ(OpenDrawer(so), 0) << Text(so);
    ASSERT_TRUE(control_->WaitForEvents(1));
    ASSERT_EQ(control_->Events()[0].data, 1);
    Signal(SIGKILL);
    std::int32_t rc = -1;
    so->ReleaseDevice(&rc);
    ASSERT_EQ(Claim(so), 0) << Text(so);
    EXPECT_EQ(Number(so, PIDX_DrawerOpened), -1) << "the drawer stayed open";
    ASSERT_TRUE(kovhal_sim::StateUpdate([](kovhal_sim::State& s) { s.drawers[0].open = false; }));
    ASSERT_TRUE(control_->WaitForEvents(2));
    const auto events = control_->Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].data, 0) << "the close is the first event after the claim back, not a second open";
}

// Stopped: an application call waits for its own request only, never behind
// the status thread's poll (which has its own short bound and gives way).
TEST_F(DrawerLifeTest, TheStatusPollNeverHoldsAnApplicationCall) {
    constexpr std::int64_t timeoutMs = 3000;
    MakeClient(timeoutMs);
    CKPOSCashDrawerSO* so = Ready();
    Signal(SIGSTOP);
    for (int i = 0; i < 2; ++i) {
        const Stopwatch watch;
        EXPECT_EQ(Number(so, PIDX_DrawerOpened), 0);
        EXPECT_EQ(Number(so, PIDX_ResultCode), 112);
        opos_test::Report("get DrawerOpened, drawerhub stopped, 3000 ms time-out, status thread polling", 112,
                          watch.Ms());
        EXPECT_LT(watch.Ms(), timeoutMs + 1000) << "one time-out of its own";
    }
    Signal(SIGCONT);
    EXPECT_EQ(OpenDrawer(so), 0) << Text(so);
}

// A drawerhub this control did not start: its death is seen on the connection.
TEST_F(DrawerLifeTest, ADrawerhubTheControlDidNotStartIsWatchedOnTheConnection) {
    auto other = kov::proc::Spawn(std::string(DRAWERHUB_DIR) + "/drawerhub", {"drawerhub", port_});
    ASSERT_TRUE(other.started) << other.message;
    {
        // It serves before the control starts its own.
        drawerctl::UposCashDrawerZMQClient probe(console_);
        std::int32_t state = 0;
        char text[drawerctl::kErrorTextBufferSize] = {};
        ASSERT_NE(probe.KUCashDrawerGetState(1, &state, text, sizeof text), drawerctl::kResultTimeout);
    }
    CKPOSCashDrawerSO* so = Ready();
    ASSERT_TRUE(state_.service->WaitExit(10000)) << "the control's own drawerhub ends: the port is taken";
    EXPECT_EQ(OpenDrawer(so), 0) << Text(so);
    ASSERT_EQ(kill(other.child->Pid(), SIGKILL), 0);
    const Stopwatch watch;
    Number(so, PIDX_DrawerOpened);
    EXPECT_EQ(Number(so, PIDX_ResultCode), 111);
    opos_test::Report("get DrawerOpened after a drawerhub the control did not start was killed", 111, watch.Ms());
    EXPECT_LT(watch.Ms(), kAtOnceMs);
    EXPECT_NE(Text(so).find("closed"), std::string::npos) << Text(so);
    other.child->WaitExit(10000);
}

// A drawerhub that cannot be started: Open answers at once, naming the program and why.
TEST_F(DrawerLifeTest, OpenAnswersAtOnceWhenDrawerhubCannotStart) {
    root_.Set(drawerctl::kServiceDirVariable, root_.Dir() + "/nowhere");
    CKPOSCashDrawerSO* so = NewObject();
    const Stopwatch watch;
    EXPECT_EQ(Open(so), 111);
    opos_test::Report("Open, drawerhub cannot start", 111, watch.Ms());
    EXPECT_LT(watch.Ms(), kAtOnceMs);
    EXPECT_NE(Text(so).find(root_.Dir() + "/nowhere/drawerhub"), std::string::npos) << Text(so);
    EXPECT_NE(Text(so).find("No such file or directory"), std::string::npos) << Text(so);
    EXPECT_EQ(state_.openCount.load(), 0);
    objects_.clear();
}

}  // namespace
