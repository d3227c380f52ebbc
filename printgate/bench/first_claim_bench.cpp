// A shop's first minute through a printgate process of the build, on a root
// fresh from kovsetup (the font substitutes in the fonts folder, the fallback
// faces in fonts/fallback, the engine's settings), as the README sets one up:
//
// - BM_FirstClaimOnFreshRoot: the first ClaimDevice of "TEST1" on a fresh
//   root (timed) and, on the same printgate, a later claim after
//   ReleaseDevice (counter later_claim_ms) and their ratio (first_per_later).
// - BM_PrintgateMemory: printgate's VmRSS and VmHWM (/proc/<pid>/status) after
//   the first claim and after 1,000 receipts, in MB.
//
// Each iteration has a root, a port and an IPC prefix of its own, removed
// with it.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <zmq.hpp>

#include "platform/folders/testing/temp_root.h"
#include "platform/ipc/ipc.h"
#include "platform/proc/proc.h"
#include "platform/reqserver/testing/zmq_test_client.h"
#include "printgate/protocol/uposprinter.pb.h"

namespace first_claim_bench {

using Clock = std::chrono::steady_clock;

constexpr int kAnswerMs = 120000;
constexpr int kReceipts = 1000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// VmRSS and VmHWM of a process in MB (0 when not found).
struct Memory {
    double rssMb = 0, hwmMb = 0;
};
Memory MemoryOf(pid_t pid) {
    Memory m;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        long kb = 0;
        if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kb) == 1) m.rssMb = kb / 1024.0;
        if (std::sscanf(line.c_str(), "VmHWM: %ld kB", &kb) == 1) m.hwmMb = kb / 1024.0;
    }
    return m;
}

// A root prepared by kovsetup and a printgate on it, ended with Exit (or killed).
class FreshGate {
public:
    FreshGate() : root_("pgclaim-", kov::testing::TempRoot::Layout::RunBelow) {
        root_.OwnIpcPrefix();
        const kov::proc::SpawnResult setup = kov::proc::Spawn(KOVSETUP_PROGRAM, {KOVSETUP_PROGRAM});
        int status = -1;
        if (!setup.started || !setup.child->WaitExit(60000, &status) || status != 0) {
            error_ = "kovsetup failed: " + setup.message;
            return;
        }
        port_ = kov::reqserver_testing::FreePort();
        const kov::proc::SpawnResult gate = kov::proc::Spawn(PRINTGATE_PROGRAM, {PRINTGATE_PROGRAM, port_});
        if (!gate.started) {
            error_ = "printgate did not start: " + gate.message;
            return;
        }
        child_ = gate.child;
        socket_ = std::make_unique<zmq::socket_t>(kov::reqserver_testing::ClientOn(context_, port_, kAnswerMs));
    }
    ~FreshGate() {
        if (child_ != nullptr) {
            if (socket_ != nullptr) Call(Request(JposprinterZMQ::PrintcoreExit));
            if (!child_->WaitExit(10000)) {
                ::kill(child_->Pid(), SIGKILL);
                child_->WaitExit(-1);
            }
        }
        kov::ipc::IpcRemoveAll(root_.IpcPrefix());
    }
    FreshGate(const FreshGate&) = delete;
    FreshGate& operator=(const FreshGate&) = delete;

    const std::string& Error() const { return error_; }
    pid_t Pid() const { return child_->Pid(); }

    static JposprinterZMQ::Params Request(JposprinterZMQ::CmdTypePrn cmd, std::uint32_t handle = 0) {
        JposprinterZMQ::Params p;
        p.set_cmd(cmd);
        if (handle != 0) p.set_insthdl(handle);
        return p;
    }
    // One round trip; false (and Error()) when there is no answer or it is not 0.
    bool Call(const JposprinterZMQ::Params& request, JposprinterZMQ::Params* reply = nullptr) {
        zmq::message_t answer;
        if (!kov::reqserver_testing::RoundTrip(*socket_, request.SerializeAsString(), answer)) {
            error_ = "no answer to command " + std::to_string(request.cmd());
            socket_.reset();
            return false;
        }
        JposprinterZMQ::Params got;
        got.ParseFromArray(answer.data(), static_cast<int>(answer.size()));
        if (reply != nullptr) *reply = got;
        if (got.errorcode() != 0) {
            error_ = "command " + std::to_string(request.cmd()) + " answered " + std::to_string(got.errorcode());
            return false;
        }
        return true;
    }
    // Init, the bitmap folder and Open "TEST1"; the handle, 0 on failure.
    std::uint32_t InitAndOpen() {
        if (!error_.empty() || !Call(Request(JposprinterZMQ::PrintcoreInit))) return 0;
        JposprinterZMQ::Params folder = Request(JposprinterZMQ::PrintcoreConfigValueSet);
        folder.add_strparam("./oemprinter/posprinter/driver/");
        folder.add_strparam("bitmappath");
        folder.add_strparam(root_.MakeFolder("dumps/receipt") + "/");
        if (!Call(folder)) return 0;
        JposprinterZMQ::Params open = Request(JposprinterZMQ::PrintcoreOpen);
        open.add_strparam("TEST1");
        JposprinterZMQ::Params reply;
        return Call(open, &reply) ? reply.insthdl() : 0;
    }
    bool Claim(std::uint32_t handle) {
        JposprinterZMQ::Params claim = Request(JposprinterZMQ::PrintcoreClaim, handle);
        claim.add_uint32param(kAnswerMs);
        return Call(claim);
    }
    bool Release(std::uint32_t handle) { return Call(Request(JposprinterZMQ::PrintcoreReleaseDevice, handle)); }
    bool Enable(std::uint32_t handle) {
        JposprinterZMQ::Params enable = Request(JposprinterZMQ::PrintcoreSetDeviceEnabled, handle);
        enable.add_boolparam(true);
        return Call(enable);
    }
    bool PrintNormal(std::uint32_t handle, const std::string& data) {
        JposprinterZMQ::Params p = Request(JposprinterZMQ::PrintcorePrintNormal, handle);
        p.set_buffer(data);
        return Call(p);
    }

private:
    kov::testing::TempRoot root_;
    std::string port_;
    std::shared_ptr<kov::proc::Child> child_;
    zmq::context_t context_{1};
    std::unique_ptr<zmq::socket_t> socket_;
    std::string error_;
};

// The sample receipt's text: a head in ArialUnicodeBM (bold, double width),
// the items in AndaleMonoBM.
std::string ReceiptText() {
    const std::string esc = "\x1b", head = esc + "|40fT", item = esc + "|48fT";
    const auto line = [&](const std::string& text, const std::string& amount) {
        return item + text + std::string(48 - text.size() - amount.size(), ' ') + amount + "\n";
    };
    std::string t = head + esc + "|cA" + esc + "|bC" + esc + "|2C" + "KOV MARKET\n";
    t += head + esc + "|cA" + "Station Road 12, 1010 Sampletown\n";
    t += head + esc + "|cA" + "Receipt 0815  2024-05-17 10:42\n\n";
    t += line("Coffee beans 500 g", "7.90") + line("Oat milk 1 l", "2.10") + line("Croissant x2", "2.70");
    t += item + std::string(48, '-') + "\n" + line("TOTAL EUR", "12.70") + line("Card", "12.70") + "\n";
    t += head + esc + "|cA" + "Thank you for shopping with us!\n";
    return t;
}

void BM_FirstClaimOnFreshRoot(benchmark::State& state) {
    double later = 0, first = 0;
    for (auto _ : state) {
        FreshGate gate;
        const std::uint32_t handle = gate.InitAndOpen();
        const auto start = Clock::now();
        const bool claimed = handle != 0 && gate.Claim(handle);
        const auto claimedAt = Clock::now();
        const bool again = claimed && gate.Release(handle) && [&] {
            const auto t = Clock::now();
            const bool ok = gate.Claim(handle);
            later += Ms(Clock::now() - t);
            return ok;
        }();
        if (!again) {
            state.SkipWithError(gate.Error().c_str());
            return;
        }
        first += Ms(claimedAt - start);
        state.SetIterationTime(std::chrono::duration<double>(claimedAt - start).count());
        gate.Release(handle);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["first_claim_ms"] = first / n;
    state.counters["later_claim_ms"] = later / n;
    state.counters["first_per_later"] = later > 0 ? first / later : 0;
}
BENCHMARK(BM_FirstClaimOnFreshRoot)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PrintgateMemory(benchmark::State& state) {
    for (auto _ : state) {
        FreshGate gate;
        const std::uint32_t handle = gate.InitAndOpen();
        if (handle == 0 || !gate.Claim(handle) || !gate.Enable(handle)) {
            state.SkipWithError(gate.Error().c_str());
            return;
        }
        const Memory claimed = MemoryOf(gate.Pid());
        const std::string text = ReceiptText();
        Clock::duration first{}, rest{};
        for (int i = 0; i < kReceipts; ++i) {
            const auto start = Clock::now();
            if (!gate.PrintNormal(handle, text)) {
                state.SkipWithError(gate.Error().c_str());
                return;
            }
            (i == 0 ? first : rest) += Clock::now() - start;
        }
        // The first receipt makes the fonts it prints with.
        state.counters["first_receipt_ms"] = Ms(first);
        state.counters["later_receipt_ms"] = Ms(rest) / (kReceipts - 1);
        const Memory printed = MemoryOf(gate.Pid());
        gate.Release(handle);
        state.counters["rss_claim_MB"] = claimed.rssMb;
        state.counters["hwm_claim_MB"] = claimed.hwmMb;
        state.counters["rss_receipts_MB"] = printed.rssMb;
        state.counters["hwm_receipts_MB"] = printed.hwmMb;
    }
}
BENCHMARK(BM_PrintgateMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace first_claim_bench
