// The POS-printer service object against the real printgate it starts: a
// printgate that dies (kill -9) is noticed at once, a stopped one is waited
// for as before, and the application gets its printer back without a
// restart. Each case asserts its time bound: with the reply time-out of
// these tests (kReplyTimeoutMs), a call that waits one out fails.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include "oposkit/testing/service_life_kit.h"
#include "platform/proc/proc.h"
#include "platform/registry/registry.h"
#include "platform/reqserver/testing/zmq_test_client.h"
#include "printerctl/so/pos_printer_so.h"
#include "printerctl/so/tests/fake_control.h"

using namespace kov::com;
using namespace printerctl;
using opos_test::CallAsync;
using opos_test::StillWaiting;
using opos_test::Stopwatch;
using printerctl_test::FakeControl;
using printerctl_test::Fired;

namespace {

ComModule g_lifeModule;

// The default reply time-out: a call that waited one out would take a minute.
constexpr std::int64_t kReplyTimeoutMs = 60000;
// A dead printgate is answered for within 1 s; the bound leaves room for a loaded machine.
constexpr std::int64_t kAtOnceMs = 2000;
// From the death to a printed receipt again (a new printgate starts and opens the printer).
constexpr std::int64_t kBackMs = 15000;

constexpr std::int32_t PIDX_DeviceEnabled = 3, PIDX_ResultCode = 6, PIDX_State = 9, PIDX_AsyncMode = 8001,
                       PIDX_RecEmpty = 8014, PIDX_ErrorString = 1008005;

class ServiceLifeTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_.Set("PRINTERCTL_SERVICE_DIR", PRINTGATE_DIR);
        const std::u16string key = u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\POSPrinter\\Printer1";
        kov::reg::HKEY k = nullptr;
        ASSERT_EQ(kov::reg::RegCreateKeyEx(kov::reg::HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                           kov::reg::KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  kov::reg::ERROR_SUCCESS);
        kov::reg::RegSetString(k, nullptr, u"KorvaneOPOS.POSPrinterSO");
        kov::reg::RegSetString(k, u"UPOSDeviceName", u"TEST1");
        kov::reg::RegCloseKey(k);
        port_ = kov::reqserver_testing::FreePort();
        MakeClient(kReplyTimeoutMs);
        ASSERT_NE(control_ = FakeControl::Create(g_lifeModule, true), nullptr);
    }
    void TearDown() override {
        for (auto& so : objects_) {
            std::int32_t rc = 0;
            so->CloseService(&rc);
        }
        objects_.clear();
        control_->Release();
        if (state_.service) {
            kill(state_.service->Pid(), SIGCONT);
            kill(state_.service->Pid(), SIGKILL);
            state_.service->WaitExit(10000);
        }
        client_.reset();
    }
    void MakeClient(std::int64_t timeoutMs) {
        ClientSettings settings;
        settings.endpoint = "tcp://127.0.0.1:" + port_;
        settings.replyTimeoutMs = timeoutMs;
        client_ = std::make_unique<UposPrinterZMQClient>(settings, &console_);
    }
    IKPOSPrinterSO* NewObject() {
        ComPtr<IKPOSPrinterSO> so;
        EXPECT_EQ(ComCreate<CKPOSPrinterSO>(IID_IKPOSPrinterSO, so.PutVoid(), g_lifeModule, *client_, state_), S_OK);
        objects_.push_back(so);
        return so.Get();
    }
    std::int32_t Open(IKPOSPrinterSO* so) {
        ComBstr cls(SysAllocString(u"POSPrinter"));
        ComBstr name(SysAllocString(u"Printer1"));
        std::int32_t rc = -1;
        EXPECT_EQ(so->OpenService(cls.Get(), name.Get(), control_, &rc), S_OK);
        return rc;
    }
    std::int32_t Claim(IKPOSPrinterSO* so) {
        std::int32_t rc = -1;
        so->ClaimDevice(1000, &rc);
        if (rc != 0) return rc;
        so->SetPropertyNumber(PIDX_DeviceEnabled, 1);
        return Number(so, PIDX_ResultCode);
    }
    // Open, claimed, enabled, printed bitmaps going to the dump folder.
    IKPOSPrinterSO* Ready() {
        IKPOSPrinterSO* so = NewObject();
        EXPECT_EQ(Open(so), 0);
        EXPECT_EQ(client_->PrintcoreConfigValueSet("./oemprinter/posprinter/driver/", "bitmappath", Bitmaps() + "/"),
                  0);
        EXPECT_EQ(Claim(so), 0);
        return so;
    }
    std::int32_t Print(IKPOSPrinterSO* so, const char16_t* text = u"Total 12.50\n") {
        ComBstr data(SysAllocString(text));
        std::int32_t rc = -1;
        so->PrintNormal(2, data.Get(), &rc);
        return rc;
    }
    std::int32_t Number(IKPOSPrinterSO* so, std::int32_t pidx) {
        std::int32_t v = 12345;
        so->GetPropertyNumber(pidx, &v);
        return v;
    }
    std::string ErrorString(IKPOSPrinterSO* so) {
        BSTR text = nullptr;
        so->GetPropertyString(PIDX_ErrorString, &text);
        std::string out = Utf16ToUtf8(BstrView(text));
        SysFreeString(text);
        return out;
    }
    pid_t Printgate() const { return state_.service ? state_.service->Pid() : -1; }
    void Signal(int sig) { ASSERT_EQ(kill(Printgate(), sig), 0); }
    std::string Bitmaps() const { return root_.Dir() + "/dumps/receipt"; }
    std::size_t BitmapCount() const {
        std::size_t n = 0;
        if (!std::filesystem::exists(Bitmaps())) return 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(Bitmaps())) {
            n += e.is_regular_file() && e.path().extension() == ".bmp" ? 1 : 0;
        }
        return n;
    }

    opos_test::ServiceRoot root_{"pctllife"};
    std::string port_;
    std::ostringstream console_;
    std::unique_ptr<UposPrinterZMQClient> client_;
    ServiceProcessState state_;
    FakeControl* control_ = nullptr;
    std::vector<ComPtr<IKPOSPrinterSO>> objects_;
};

// Killed between calls: each call that needs printgate answers 111 at once
// with a text saying printgate ended; Release and Close do their local part.
TEST_F(ServiceLifeTest, KilledBetweenCallsEveryCallAnswersAtOnce) {
    IKPOSPrinterSO* so = Ready();
    Signal(SIGKILL);
    opos_test::ExpectEachWithin(
        {
            {"get DeviceEnabled", [&] { Number(so, PIDX_DeviceEnabled); return Number(so, PIDX_ResultCode); }, 111},
            {"get RecEmpty", [&] { Number(so, PIDX_RecEmpty); return Number(so, PIDX_ResultCode); }, 111},
            {"get State", [&] { Number(so, PIDX_State); return Number(so, PIDX_ResultCode); }, 111},
            {"PrintNormal", [&] { return Print(so); }, 111},
            {"ReleaseDevice", [&] { std::int32_t rc = -1; so->ReleaseDevice(&rc); return rc; }, 0},
            {"CloseService", [&] { std::int32_t rc = -1; so->CloseService(&rc); return rc; }, 0},
        },
        kAtOnceMs,
        [&] {
            const std::string text = ErrorString(so);
            EXPECT_NE(text.find("printgate (pid "), std::string::npos) << text;
            EXPECT_NE(text.find("killed by signal 9"), std::string::npos) << text;
        });
    objects_.clear();
}

// Killed while a PrintNormal waits (printgate stopped): the call ends at the death.
TEST_F(ServiceLifeTest, KilledDuringPrintNormalAnswersAtTheDeath) {
    IKPOSPrinterSO* so = Ready();
    Signal(SIGSTOP);
    auto call = CallAsync([&] { return Print(so); });
    ASSERT_TRUE(StillWaiting(call, 300)) << "a stopped printgate is waited for";
    const Stopwatch watch;
    Signal(SIGKILL);
    const std::int32_t rc = call.get();
    opos_test::Report("PrintNormal waiting on a stopped printgate, then killed (from the kill)", rc, watch.Ms());
    EXPECT_EQ(rc, 111);
    EXPECT_LT(watch.Ms(), kAtOnceMs);
}

// A print that cannot be written is not answered 0: with the bitmap folder
// outside the dump folder, PrintNormal answers 111 and ErrorString names the
// folder and why, and no bitmap is written anywhere.
TEST_F(ServiceLifeTest, APrintIntoABitmapFolderOutsideTheDumpFolderNamesIt) {
    IKPOSPrinterSO* so = NewObject();
    ASSERT_EQ(Open(so), 0);
    const std::string outside = root_.Dir() + "/outside/";
    ASSERT_EQ(client_->PrintcoreConfigValueSet("./oemprinter/posprinter/driver/", "bitmappath", outside), 0);
    ASSERT_EQ(Claim(so), 0) << ErrorString(so);
    EXPECT_EQ(Print(so), 111);
    EXPECT_EQ(Number(so, PIDX_ResultCode), 111);
    const std::string text = ErrorString(so);
    EXPECT_NE(text.find("the bitmap folder " + outside + " cannot be written (outside its folder)"), std::string::npos)
        << text;
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_EQ(BitmapCount(), 0u);
}

// Back without a restart of the application: both roads an OPOS application
// takes after an error bring the printer back on a new printgate.
TEST_F(ServiceLifeTest, ClaimOrReopenAfterTheDeathPrintsAgain) {
    for (const bool reopen : {false, true}) {
        SCOPED_TRACE(reopen ? "Close and Open" : "Release and Claim");
        IKPOSPrinterSO* so = Ready();
        ASSERT_EQ(Print(so), 0);
        const pid_t dead = Printgate();
        const Stopwatch watch;
        Signal(SIGKILL);
        // A new printgate numbers its bitmaps afresh: only what it writes counts.
        std::filesystem::remove_all(Bitmaps());
        EXPECT_EQ(Print(so), 111);
        // State is OPOS_S_ERROR while printgate is gone, before and after the release.
        EXPECT_EQ(Number(so, PIDX_State), 4);
        EXPECT_EQ(Number(so, PIDX_ResultCode), 111);
        std::int32_t rc = -1;
        so->ReleaseDevice(&rc);
        EXPECT_EQ(Number(so, PIDX_State), 4);
        EXPECT_EQ(rc, 0);
        if (reopen) {
            so->CloseService(&rc);
            EXPECT_EQ(rc, 0);
            so = NewObject();
            ASSERT_EQ(Open(so), 0);
        }
        ASSERT_EQ(Claim(so), 0) << ErrorString(so);
        EXPECT_NE(Printgate(), dead) << "a new printgate serves";
        EXPECT_EQ(Print(so), 0) << ErrorString(so);
        opos_test::Report(std::string("kill to a printed receipt, by ") + (reopen ? "Close and Open" : "Release and Claim"),
                          0, watch.Ms());
        EXPECT_LT(watch.Ms(), kBackMs);
        EXPECT_EQ(Number(so, PIDX_State), 2) << "idle";
        so->CloseService(&rc);
        EXPECT_EQ(rc, 0);
        EXPECT_GE(BitmapCount(), 1u) << "the receipt printed after the restart";
        objects_.clear();
    }
}

// A second object of the process, open on the printgate that died, is not
// sent to the new one with its old handle: it answers 111 until it claims again.
TEST_F(ServiceLifeTest, AnObjectOfTheDeadPrintgateClaimsItsWayBack) {
    IKPOSPrinterSO* first = Ready();
    IKPOSPrinterSO* second = NewObject();
    ASSERT_EQ(Open(second), 0);
    Signal(SIGKILL);
    std::int32_t rc = -1;
    first->ReleaseDevice(&rc);
    ASSERT_EQ(Claim(first), 0) << ErrorString(first);
    const Stopwatch watch;
    Number(second, PIDX_State);
    EXPECT_EQ(Number(second, PIDX_ResultCode), 111);
    EXPECT_LT(watch.Ms(), kAtOnceMs);
    EXPECT_NE(ErrorString(second).find("claim it again"), std::string::npos) << ErrorString(second);
    first->ReleaseDevice(&rc);
    EXPECT_EQ(Claim(second), 0) << ErrorString(second);
    EXPECT_EQ(Print(second), 0) << ErrorString(second);
}

// Stopped and continued within the reply time-out: the call waits and prints
// once, in both modes; AsyncMode gives one OutputComplete per job.
TEST_F(ServiceLifeTest, StoppedThenContinuedPrintsOnce) {
    IKPOSPrinterSO* so = Ready();
    const std::size_t before = BitmapCount();
    Signal(SIGSTOP);
    const Stopwatch watch;
    auto call = CallAsync([&] { return Print(so); });
    ASSERT_TRUE(StillWaiting(call, 300));
    Signal(SIGCONT);
    EXPECT_EQ(call.get(), 0) << ErrorString(so);
    opos_test::Report("PrintNormal, printgate stopped for 300 ms then continued", 0, watch.Ms());
    EXPECT_EQ(BitmapCount(), before + 1) << "one receipt, nothing printed twice";

    so->SetPropertyNumber(PIDX_AsyncMode, 1);
    Signal(SIGSTOP);
    EXPECT_EQ(Print(so), 0);
    EXPECT_EQ(Print(so), 0);
    EXPECT_EQ(Number(so, PIDX_ResultCode), 0) << "queued output records its result";
    Signal(SIGCONT);
    ASSERT_TRUE(control_->WaitFor([](const std::vector<Fired>& e) {
        return std::count_if(e.begin(), e.end(), [](const Fired& f) { return f.kind == "OutputComplete"; }) >= 2;
    }));
    std::size_t completes = 0, errors = 0;
    for (const Fired& f : control_->Events()) {
        completes += f.kind == "OutputComplete";
        errors += f.kind == "Error";
    }
    EXPECT_EQ(completes, 2u);
    EXPECT_EQ(errors, 0u);
}

// Stopped longer than the reply time-out: 112, and the text says the print
// may still come out. Whether it does depends on whether the request had
// reached printgate before the control gave its connection up; either way
// it comes out at most once, and the next print works.
TEST_F(ServiceLifeTest, StoppedLongerThanTheTimeOutSaysThePrintMayStillComplete) {
    constexpr std::int64_t timeoutMs = 5000;
    MakeClient(timeoutMs);
    IKPOSPrinterSO* so = Ready();
    const std::size_t before = BitmapCount();
    Signal(SIGSTOP);
    const Stopwatch watch;
    EXPECT_EQ(Print(so), 112);
    opos_test::Report("PrintNormal, printgate stopped longer than a 5000 ms time-out", 112, watch.Ms());
    EXPECT_GE(watch.Ms(), timeoutMs - 100);
    EXPECT_LT(watch.Ms(), timeoutMs + kAtOnceMs) << "one time-out, not several";
    EXPECT_NE(ErrorString(so).find("the print may still complete"), std::string::npos) << ErrorString(so);
    // Trace lines to a printgate that does not answer are not waited for.
    const Stopwatch traces;
    for (int i = 0; i < 5; ++i) client_->PrintcoreTrcPut(4, "while stopped", 50327891, __LINE__);
    EXPECT_LT(traces.Ms(), 1000);
    Signal(SIGCONT);
    EXPECT_EQ(Number(so, PIDX_State), 2);
    // printgate answers in order: once the next print is answered, the late
    // one has printed or never will.
    EXPECT_EQ(Print(so), 0);
    const std::size_t printed = BitmapCount() - before;
    EXPECT_TRUE(printed == 1 || printed == 2) << printed << " receipts: the next one, and the late one at most once";
}

// AsyncMode, killed with a job queued: exactly one Error event (111), Clear
// ends the job, and Close answers at once.
TEST_F(ServiceLifeTest, AJobQueuedWhenPrintgateDiesEndsInOneErrorEvent) {
    IKPOSPrinterSO* so = Ready();
    so->SetPropertyNumber(PIDX_AsyncMode, 1);
    control_->QueueResponses({OPOS_ER_CLEAR});
    Signal(SIGSTOP);
    EXPECT_EQ(Print(so), 0);
    EXPECT_EQ(Number(so, PIDX_ResultCode), 0);
    Signal(SIGKILL);
    ASSERT_TRUE(control_->WaitFor([](const std::vector<Fired>& e) {
        return std::any_of(e.begin(), e.end(), [](const Fired& f) { return f.kind == "Error"; });
    }));
    const Stopwatch watch;
    std::int32_t rc = -1;
    so->CloseService(&rc);
    opos_test::Report("Close after the Error event of the job queued at the death", rc, watch.Ms());
    EXPECT_EQ(rc, 0);
    EXPECT_LT(watch.Ms(), kAtOnceMs);
    std::vector<std::string> kinds;
    for (const Fired& f : control_->Events()) {
        if (f.kind == "Error") {
            EXPECT_EQ(f.a, 111);
        }
        if (f.kind != "StatusUpdate") kinds.push_back(f.kind);
    }
    EXPECT_EQ(kinds, std::vector<std::string>{"Error"});
    objects_.clear();
}

// A printgate this control did not start (its own one found the port taken
// and ended): its death is seen on the connection.
TEST_F(ServiceLifeTest, APrintgateTheControlDidNotStartIsWatchedOnTheConnection) {
    auto other = kov::proc::Spawn(std::string(PRINTGATE_DIR) + "/printgate", {"printgate", port_});
    ASSERT_TRUE(other.started) << other.message;
    {
        // It serves before the control starts its own.
        UposPrinterZMQClient probe(client_->Settings(), &console_);
        int rc = -1;
        probe.PrintcoreGetMsSinceBoot(&rc);
        ASSERT_EQ(rc, 0);
    }
    IKPOSPrinterSO* so = NewObject();
    ASSERT_EQ(Open(so), 0) << ErrorString(so);
    ASSERT_EQ(Claim(so), 0);
    ASSERT_TRUE(state_.service->WaitExit(10000)) << "the control's own printgate ends: the port is taken";
    EXPECT_EQ(Print(so), 0);
    ASSERT_EQ(kill(other.child->Pid(), SIGKILL), 0);
    const Stopwatch watch;
    EXPECT_EQ(Print(so), 111);
    opos_test::Report("PrintNormal after a printgate the control did not start was killed", 111, watch.Ms());
    EXPECT_LT(watch.Ms(), kAtOnceMs);
    EXPECT_NE(ErrorString(so).find("closed"), std::string::npos) << ErrorString(so);
    other.child->WaitExit(10000);
}

// A printgate that cannot be started: Open answers at once, naming the program and why.
TEST_F(ServiceLifeTest, OpenAnswersAtOnceWhenPrintgateCannotStart) {
    root_.Set("PRINTERCTL_SERVICE_DIR", root_.Dir() + "/nowhere");
    IKPOSPrinterSO* so = NewObject();
    const Stopwatch watch;
    EXPECT_EQ(Open(so), 111);
    opos_test::Report("Open, printgate cannot start", 111, watch.Ms());
    EXPECT_LT(watch.Ms(), kAtOnceMs);
    const std::string text = ErrorString(so);
    EXPECT_NE(text.find(root_.Dir() + "/nowhere/printgate"), std::string::npos) << text;
    EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
    EXPECT_EQ(state_.openCount.load(), 0);
    objects_.clear();
}

// Another program listens on the control's port (it takes the connection but
// speaks no ZeroMQ): the printgate the control starts cannot bind and ends;
// Open answers at once with 111 and a text naming the endpoint and the cause.
TEST_F(ServiceLifeTest, OpenOnAPortAnotherProgramTookNamesThePortAndTheCause) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port_)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);

    IKPOSPrinterSO* so = NewObject();
    const Stopwatch watch;
    EXPECT_EQ(Open(so), 111);
    opos_test::Report("Open, port taken by another program", 111, watch.Ms());
    EXPECT_LT(watch.Ms(), kAtOnceMs);
    EXPECT_EQ(ErrorString(so), "printgate could not bind tcp://127.0.0.1:" + port_ +
                                   ": Address already in use (and the program on that port does not answer as "
                                   "printgate)");
    EXPECT_EQ(state_.openCount.load(), 0);
    objects_.clear();
    ::close(listener);
}

}  // namespace
