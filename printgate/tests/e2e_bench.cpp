// A 10-line PrintNormal on the virtual printer "TEST1": through printgate's
// server (a REQ client in this process, the server on its own thread, the
// real engine behind it), the same call in process, and a raw ZeroMQ REQ/REP
// echo that moves messages of the request's and the reply's sizes, in one
// run. The transport's share is the round trip minus the in-process call;
// the printer's own time for the receipt at 300 mm/s is given beside it.
// Then the cost of one call by its size: 1,000, 2,500 and 10,000 receipt
// lines in one call with and without a bitmap folder, one line of 0.4 and
// 1.6 MB of short words, and a 40-line receipt with its BMP against its print
// time. Last, the call through printgate on a configuration store grown to 12
// and 64 KB against the store of a fresh start.
//
// Every folder and the IPC prefix are the run's own (a temporary folder).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <zmq.hpp>

#include "platform/folders/testing/temp_root.h"
#include "platform/ipc/ipc.h"
#include "platform/reqserver/testing/round_trip_bench.h"
#include "printcore/engine/convert/bench/bench_receipt.h"
#include "printcore/engine/service/printcore_service.h"
#include "printgate/printgate_engine.h"
#include "printgate/printgate_framework.h"
#include "printgate/request_handlers.h"
#include "printgate/tests/zmq_test_support.h"
#include "printgate/zmq_server.h"
#include "quarn/kelcfg/qn_config.h"

namespace e2e_bench {

namespace fs = std::filesystem;

constexpr double kPrinterMmPerSecond = 300.0;
constexpr double kDotsPerMm = 8.0;

// The run's folders and names, made once and removed at the end.
struct BenchRoot {
    kov::testing::TempRoot tree{"e2eb", kov::testing::TempRoot::Layout::RunBelow};
    fs::path root = tree.Root();
    std::string prefix = tree.OwnIpcPrefix();
    BenchRoot() {
        fs::create_directories(root / "fonts" / "fontcache");
        fs::create_directories(Bitmaps());
        const char* dejavu = "/usr/share/fonts/truetype/dejavu/";
        std::error_code ec;
        fs::create_symlink(std::string(dejavu) + "DejaVuSans.ttf", root / "fonts" / "simsunbm.ttf", ec);
        fs::create_symlink(std::string(dejavu) + "DejaVuSans.ttf", root / "fonts" / "arialunibm.ttf", ec);
        fs::create_symlink(std::string(dejavu) + "DejaVuSansMono.ttf", root / "fonts" / "andalmorbm.ttf", ec);
    }
    ~BenchRoot() {
        kov::ipc::IpcRemoveAll(prefix);
    }
    fs::path Bitmaps() const { return root / "dumps" / "receipt"; }
    std::string Fonts() const { return (root / "fonts").string() + "/"; }
};

BenchRoot& Root() {
    static BenchRoot root;
    return root;
}

// Ten receipt lines in the monospaced TrueType family (48 characters a line).
std::string TenLines() {
    std::string text = "\x1b|48fT";
    for (int i = 1; i <= 10; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "%2d Item number %02d of the receipt      %2d.%02d\n", i, i, i, 90 - i);
        text += line;
    }
    return text;
}

// The printed height of the last bitmap, in dots (0 when there is none).
int LastBitmapRows() {
    int rows = 0;
    fs::file_time_type newest = fs::file_time_type::min();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Root().Bitmaps(), ec)) {
        if (e.path().extension() != ".bmp" || e.last_write_time(ec) < newest) continue;
        std::ifstream in(e.path(), std::ios::binary);
        unsigned char header[26] = {};
        if (!in.read(reinterpret_cast<char*>(header), sizeof header)) continue;
        const std::int32_t height = static_cast<std::int32_t>(header[22] | header[23] << 8 | header[24] << 16 |
                                                              static_cast<std::uint32_t>(header[25]) << 24);
        rows = height < 0 ? -height : height;
        newest = e.last_write_time(ec);
    }
    return rows;
}

void ReportPaper(benchmark::State& state) {
    const int rows = LastBitmapRows();
    const double mm = rows / kDotsPerMm;
    state.counters["paper_mm"] = mm;
    state.counters["printer_ms_300mmps"] = mm / kPrinterMmPerSecond * 1000.0;
}

printgate::Params Ask(zmq::socket_t& req, const printgate::Params& request) {
    printgate::Params reply;
    zmq::message_t answer;
    if (!printgate_test::RoundTrip(req, request.SerializeAsString(), answer)) {
        reply.set_errorcode(-1000);
        return reply;
    }
    reply.ParseFromArray(answer.data(), static_cast<int>(answer.size()));
    return reply;
}

printgate::Params Command(JposprinterZMQ::CmdTypePrn cmd, uint32_t handle = 0) {
    printgate::Params p;
    p.set_cmd(cmd);
    if (handle != 0) p.set_insthdl(handle);
    return p;
}

printgate::Params Config(const char* section, const char* key, const std::string& value) {
    printgate::Params p = Command(JposprinterZMQ::PrintcoreConfigValueSet);
    p.add_strparam(section);
    p.add_strparam(key);
    p.add_strparam(value);
    return p;
}

printgate::Params PrintNormalRequest(uint32_t handle) {
    printgate::Params p = Command(JposprinterZMQ::PrintcorePrintNormal, handle);
    p.set_buffer(TenLines());
    return p;
}

// Init, the folders, Open, Claim and Enable through the protocol; the handle,
// or 0. Without bitmaps the printer is given no bitmap folder.
uint32_t PrepareThroughProtocol(zmq::socket_t& req, bool bitmaps = true) {
    Ask(req, Config("./oemprinter/classes/appargs/", "fontspath", Root().Fonts()));
    Ask(req, Config("./oemprinter/classes/appargs/", "fontcache", Root().Fonts() + "fontcache/"));
    if (Ask(req, Command(JposprinterZMQ::PrintcoreInit)).errorcode() != 0) return 0;
    Ask(req, Config("./oemprinter/posprinter/driver/", "bitmappath", bitmaps ? Root().Bitmaps().string() + "/" : ""));
    printgate::Params open = Command(JposprinterZMQ::PrintcoreOpen);
    open.add_strparam("TEST1");
    const printgate::Params opened = Ask(req, open);
    if (opened.errorcode() != 0) return 0;
    const uint32_t h = opened.insthdl();
    printgate::Params claim = Command(JposprinterZMQ::PrintcoreClaim, h);
    claim.add_uint32param(1000);
    printgate::Params enable = Command(JposprinterZMQ::PrintcoreSetDeviceEnabled, h);
    enable.add_boolparam(true);
    if (Ask(req, claim).errorcode() != 0 || Ask(req, enable).errorcode() != 0) return 0;
    return h;
}

// Release and Close of the handle (when there is one), then Exit.
void EndThroughProtocol(zmq::socket_t& req, uint32_t h) {
    if (h != 0) {
        Ask(req, Command(JposprinterZMQ::PrintcoreReleaseDevice, h));
        Ask(req, Command(JposprinterZMQ::PrintcoreClose, h));
    }
    Ask(req, Command(JposprinterZMQ::PrintcoreExit));
}

void BM_PrintNormalThroughPrintgate(benchmark::State& state) {
    Root();
    printgate_test::LinkedServer gate;
    zmq::context_t ctx(1);
    zmq::socket_t req = printgate_test::ClientOn(ctx, gate.port, 120000);
    const uint32_t h = PrepareThroughProtocol(req);
    const printgate::Params print = PrintNormalRequest(h);
    if (h == 0) state.SkipWithError("the printer could not be prepared");
    printgate::Params reply;
    for (auto _ : state) {
        if (h == 0) break;
        reply = Ask(req, print);
        if (reply.errorcode() != 0) {
            state.SkipWithError(("PrintNormal answered " + std::to_string(reply.errorcode())).c_str());
            break;
        }
    }
    state.counters["request_bytes"] = static_cast<double>(print.ByteSizeLong());
    state.counters["reply_bytes"] = static_cast<double>(reply.ByteSizeLong());
    ReportPaper(state);
    EndThroughProtocol(req, h);
}
BENCHMARK(BM_PrintNormalThroughPrintgate)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PrintNormalInProcess(benchmark::State& state) {
    Root();
    CQnConfig::SetString("./oemprinter/classes/appargs/", "fontspath", Root().Fonts().c_str());
    CQnConfig::SetString("./oemprinter/classes/appargs/", "fontcache", (Root().Fonts() + "fontcache/").c_str());
    if (PrintcoreServiceInit() != 0) {
        state.SkipWithError("the engine did not start");
        return;
    }
    CQnConfig::SetString("./oemprinter/posprinter/driver/", "bitmappath",
                         (Root().Bitmaps().string() + "/").c_str());
    uint32_t h = 0;
    CQnString err;
    bool ready = PrintcoreOpen("TEST1", &h, err) == 0 && PrintcoreClaim(&h, 1000, err) == 0 &&
                 PrintcoreSetDeviceEnabled(&h, true, err) == 0;
    if (!ready) state.SkipWithError(("the printer could not be prepared: " + std::string(err.GetText())).c_str());
    const std::string text = TenLines();
    for (auto _ : state) {
        if (!ready) break;
        int32_t extended = 0;
        CQnString callErr;
        if (PrintcorePrintNormal(&h, text.c_str(), 0, &extended, callErr) != 0) {
            state.SkipWithError(callErr.GetText());
            break;
        }
    }
    ReportPaper(state);
    PrintcoreReleaseDevice(&h, err);
    PrintcoreClose(&h, err);
    PrintcoreExit();
}
BENCHMARK(BM_PrintNormalInProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- the cost of a call by its size ---------------------------------------------------
//
// One PrintNormal of many receipt lines, or of one line of many short words,
// through printgate, timed alone (the bitmaps a call wrote are removed after
// its round trip, outside the time). A call's cost should grow as its size:
// the counter vs_quarter is the time per call over the one of the row a
// quarter its size run before it (10,000 lines over 2,500; 1.6 MB over 0.4 MB).

// n receipt lines in the monospaced TrueType family (48 characters a line).
std::string ManyLines(int n) {
    std::string text = "\x1b|48fT";
    text.reserve(static_cast<std::size_t>(n) * 48 + 8);
    for (int i = 1; i <= n; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "%5d Item number %05d of the receipt %3d.%02d\n", i, i % 100000, i % 1000,
                      i % 100);
        text += line;
    }
    return text;
}

// One line of about `bytes` bytes of short words, wrapped by the printer's line.
std::string OneLineOfWords(std::size_t bytes) {
    static const char* const kWords[] = {"a", "to", "the", "item", "price", "of", "paid", "total", "net", "tax"};
    std::string text;
    text.reserve(bytes + 8);
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        text += kWords[i % 10];
        text += ' ';
    }
    text += '\n';
    return text;
}

// Takes the bitmaps a call wrote out of the bitmap folder. They are moved
// into a folder of spent files and cut to no bytes rather than removed: on
// a file system that keeps recently freed inodes out of use (ext4 without a
// journal does so for a minute and more), every file the next calls create
// would otherwise search past all inodes the run freed before it, a cost
// growing with the run, not with the call. The spent files go with the
// run's folder at its end.
void RemoveBitmaps() {
    static std::uint64_t spent = 0;
    const fs::path spentFolder = Root().root / "spent";
    std::error_code ec;
    fs::create_directories(spentFolder, ec);
    for (const auto& e : fs::directory_iterator(Root().Bitmaps(), ec)) {
        const fs::path to = spentFolder / std::to_string(++spent);
        std::error_code moved;
        fs::rename(e.path(), to, moved);
        if (moved) fs::remove(e.path(), moved);
        else fs::resize_file(to, 0, moved);
    }
}

// The time per call of the last row of each family, by its size.
std::map<std::string, std::map<std::int64_t, double>> g_perCall;

// Times one call of text through printgate per iteration; key and size name
// the row for vs_quarter.
void TimeCalls(benchmark::State& state, const std::string& text, bool bitmaps, const std::string& key,
               std::int64_t size) {
    using Clock = std::chrono::steady_clock;
    Root();
    RemoveBitmaps();
    printgate_test::LinkedServer gate;
    zmq::context_t ctx(1);
    zmq::socket_t req = printgate_test::ClientOn(ctx, gate.port, 600000);
    const uint32_t h = PrepareThroughProtocol(req, bitmaps);
    if (h == 0) state.SkipWithError("the printer could not be prepared");
    printgate::Params print = Command(JposprinterZMQ::PrintcorePrintNormal, h);
    print.set_buffer(text);
    double seconds = 0;
    std::int64_t calls = 0;
    int rows = 0;
    for (auto _ : state) {
        if (h == 0) break;
        const Clock::time_point t0 = Clock::now();
        const printgate::Params reply = Ask(req, print);
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(took);
        seconds += took;
        ++calls;
        if (reply.errorcode() != 0) {
            state.SkipWithError(("PrintNormal answered " + std::to_string(reply.errorcode()) + " " + reply.errortext())
                                    .c_str());
            break;
        }
        if (bitmaps && rows == 0) {
            for (const auto& e : fs::directory_iterator(Root().Bitmaps())) {
                std::ifstream in(e.path(), std::ios::binary);
                unsigned char header[26] = {};
                in.read(reinterpret_cast<char*>(header), sizeof header);
                const std::int32_t height = static_cast<std::int32_t>(
                    header[22] | header[23] << 8 | header[24] << 16 | static_cast<std::uint32_t>(header[25]) << 24);
                rows += height < 0 ? -height : height;
            }
        }
        RemoveBitmaps();
    }
    EndThroughProtocol(req, h);
    state.counters["request_bytes"] = static_cast<double>(text.size());
    if (bitmaps) state.counters["bitmap_rows"] = rows;
    if (calls == 0) return;
    const double perCall = seconds / static_cast<double>(calls);
    auto& family = g_perCall[key];
    family[size] = perCall;
    if (const auto quarter = family.find(size / 4); quarter != family.end() && quarter->second > 0)
        state.counters["vs_quarter"] = perCall / quarter->second;
}

// Lines in one call; the second argument 1 with the bitmap folder, 0 without.
void BM_LinesThroughPrintgate(benchmark::State& state) {
    const bool bitmaps = state.range(1) != 0;
    TimeCalls(state, ManyLines(static_cast<int>(state.range(0))), bitmaps, bitmaps ? "lines_bmp" : "lines",
              state.range(0));
}
BENCHMARK(BM_LinesThroughPrintgate)
    ->ArgsProduct({{1000, 2500, 10000}, {1, 0}})
    ->ArgNames({"lines", "bitmaps"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// One line of short words of about the argument's bytes, with the bitmap folder.
void BM_OneLineThroughPrintgate(benchmark::State& state) {
    TimeCalls(state, OneLineOfWords(static_cast<std::size_t>(state.range(0))), true, "one_line", state.range(0));
}
BENCHMARK(BM_OneLineThroughPrintgate)
    ->Arg(400000)
    ->Arg(1600000)
    ->ArgName("bytes")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

using printcore_bench::Receipt;

// A 40-line receipt with a Code 128 symbol through printgate, its BMP
// written, against the time a 300 mm/s printer needs for it (ratio: call
// time over print time).
// The argument 0 runs it with no bitmap folder: the call without its file.
void BM_ReceiptThroughPrintgate(benchmark::State& state) {
    const bool bitmaps = state.range(0) != 0;
    if (!bitmaps) {
        TimeCalls(state, Receipt(), false, "receipt_no_bmp", 1);
        return;
    }
    TimeCalls(state, Receipt(), true, "receipt", 1);
    const auto rows = state.counters.find("bitmap_rows");
    const auto& family = g_perCall["receipt"];
    if (rows == state.counters.end() || rows->second.value <= 0 || family.empty()) return;
    const double printSeconds = rows->second.value / kDotsPerMm / kPrinterMmPerSecond;
    state.counters["printer_ms_300mmps"] = printSeconds * 1000.0;
    state.counters["ratio"] = family.begin()->second / printSeconds;
}
BENCHMARK(BM_ReceiptThroughPrintgate)->Arg(1)->Arg(0)->ArgName("bitmaps")->UseManualTime()->Unit(benchmark::kMicrosecond);

// A reply of the size printgate's PrintNormal answers with.
std::string PrintNormalReplyShape() {
    printgate::Params reply;
    reply.add_int32param(0);
    reply.set_errortext("");
    reply.set_errorcode(0);
    return reply.SerializeAsString();
}

// The transport's share measured in pairs: each iteration sends the request
// through printgate, then makes the same call in this process on the same
// engine and handle while the server waits, so the drift of the print's own
// time cancels out of their difference. An echo of the same sizes is timed
// after the loop for the ratio.
void BM_TransportShareInPairs(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    Root();
    printgate_test::LinkedServer gate;
    zmq::context_t ctx(1);
    zmq::socket_t req = printgate_test::ClientOn(ctx, gate.port, 120000);
    uint32_t h = PrepareThroughProtocol(req);
    const printgate::Params print = PrintNormalRequest(h);
    if (h == 0) state.SkipWithError("the printer could not be prepared");
    const std::string text = TenLines();
    double shareUs = 0;
    std::int64_t pairs = 0;
    for (auto _ : state) {
        if (h == 0) break;
        const Clock::time_point t0 = Clock::now();
        const printgate::Params reply = Ask(req, print);
        const Clock::time_point t1 = Clock::now();
        int32_t extended = 0;
        CQnString callErr;
        const int32_t direct = PrintcorePrintNormal(&h, text.c_str(), 0, &extended, callErr);
        const Clock::time_point t2 = Clock::now();
        if (reply.errorcode() != 0 || direct != 0) {
            state.SkipWithError("PrintNormal failed");
            break;
        }
        shareUs += std::chrono::duration<double, std::micro>((t1 - t0) - (t2 - t1)).count();
        ++pairs;
    }
    EndThroughProtocol(req, h);
    if (pairs == 0) return;

    printgate_test::RawEcho echo(PrintNormalReplyShape());
    zmq::socket_t echoReq = printgate_test::ClientOn(ctx, echo.Port(), 10000);
    const std::string body = print.SerializeAsString();
    constexpr int kEchoes = 2000;
    zmq::message_t answer;
    const Clock::time_point e0 = Clock::now();
    for (int i = 0; i < kEchoes; ++i) printgate_test::RoundTrip(echoReq, body, answer);
    const double echoUs = std::chrono::duration<double, std::micro>(Clock::now() - e0).count() / kEchoes;
    state.counters["transport_us"] = shareUs / static_cast<double>(pairs);
    state.counters["echo_us"] = echoUs;
    state.counters["ratio"] = shareUs / static_cast<double>(pairs) / echoUs;
}
BENCHMARK(BM_TransportShareInPairs)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void BM_RawZmqEchoOfThatSize(benchmark::State& state) {
    // Request and reply of the sizes printgate's PrintNormal moves.
    const std::string body = PrintNormalRequest(1).SerializeAsString();
    printgate_test::RawEcho echo(PrintNormalReplyShape());
    zmq::context_t ctx(1);
    zmq::socket_t req = printgate_test::ClientOn(ctx, echo.Port(), 10000);
    zmq::message_t answer;
    kov::reqserver_testing::TimeRoundTrips(state, req, body, answer);
    state.counters["request_bytes"] = static_cast<double>(body.size());
    state.counters["reply_bytes"] = static_cast<double>(answer.size());
}
BENCHMARK(BM_RawZmqEchoOfThatSize)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same PrintNormal through printgate on a store grown by ConfigValueSet
// calls of 200-byte values (as any client can grow it) to at least the
// argument in KB before printgate's engine starts; 0 is the store the
// benchmarks above leave (the engine's own settings, about 3.6 KB). The
// arguments run in rising order on the one store of the run. Counters:
// store_bytes, and vs_fresh, the time per call over the one on the fresh
// store of the same run.
double g_freshStoreUs = 0;

std::uintmax_t StoreBytes() {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(Root().root / "korvane" / "commondata" / "kelcfg.ini", ec);
    return ec ? 0 : size;
}

void BM_PrintNormalOnAGrownStore(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    Root();
    printgate_test::LinkedServer gate;
    zmq::context_t ctx(1);
    zmq::socket_t req = printgate_test::ClientOn(ctx, gate.port, 120000);
    const std::uintmax_t target = static_cast<std::uintmax_t>(state.range(0)) * 1024;
    for (int i = 0; StoreBytes() < target; ++i) {
        if (Ask(req, Config("./grown/", ("value" + std::to_string(i)).c_str(), std::string(200, 'v'))).errorcode() != 0) {
            state.SkipWithError("the store did not grow");
            return;
        }
    }
    const uint32_t h = PrepareThroughProtocol(req);
    const printgate::Params print = PrintNormalRequest(h);
    if (h == 0) state.SkipWithError("the printer could not be prepared");
    double us = 0;
    std::int64_t calls = 0;
    for (auto _ : state) {
        if (h == 0) break;
        const Clock::time_point t0 = Clock::now();
        const printgate::Params reply = Ask(req, print);
        us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        ++calls;
        if (reply.errorcode() != 0) {
            state.SkipWithError(("PrintNormal answered " + std::to_string(reply.errorcode())).c_str());
            break;
        }
    }
    state.counters["store_bytes"] = static_cast<double>(StoreBytes());
    if (calls > 0) {
        const double perCall = us / static_cast<double>(calls);
        if (state.range(0) == 0) g_freshStoreUs = perCall;
        if (g_freshStoreUs > 0) state.counters["vs_fresh"] = perCall / g_freshStoreUs;
    }
    EndThroughProtocol(req, h);
}
// Registered last: the store it grows is the run's one store.
BENCHMARK(BM_PrintNormalOnAGrownStore)->Arg(0)->Arg(12)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace e2e_bench
