// A 1000-row R5 print job through the library (band write and flush on the
// worker thread, job header, rounding) against writing the same bytes to
// the simulated printer directly.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/folders/testing/temp_root.h"
#include "platform/usb/testing/usb_sim_registry.h"
#include "printcore/device/kovlineprn.h"
#include "printcore/device/r5/kovr5.h"
#include "printcore/device/testing/kovlineprn_testing.h"
#include "sim/r5/r5_sim.h"

namespace {

constexpr int kRows = 1000;

struct Bench {
    kov::testing::TempRoot tree{"kov_r5_bench_"};
    std::shared_ptr<kov::sim::R5Sim> sim;
    Bench() {
        kov::usb::UsbRegistry::Instance().Clear();
        sim = kov::sim::R5Sim::Create();
        sim->SetRecording(false);
    }
    ~Bench() {
        sim.reset();
        kov::usb::UsbRegistry::Instance().Clear();
    }
};

void BM_R5JobThroughTheLibrary(benchmark::State& state) {
    Bench bench;
    const int handle = KovLinePrnOpen(KOVLINEPRN_ID_R5_1);
    if (handle == 0) {
        state.SkipWithError("no R5 printer");
        return;
    }
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(kRows) * 80, 0x5A);
    for (auto _ : state) {
        KovLinePrnWriteToPrinterBuffer(handle, static_cast<int>(rows.size()), rows.data(), 80);
        benchmark::DoNotOptimize(KovLinePrnFlush(handle, nullptr));
        state.PauseTiming();
        kov::usb::UsbRegistry::Instance().ClearTranscript(bench.sim->UsbId());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
    KovLinePrnClose(handle);
}
BENCHMARK(BM_R5JobThroughTheLibrary)->Unit(benchmark::kMicrosecond);

// The same job through the back-end's write slot alone, called on the
// bench thread while the worker is idle (its first status poll is 10 s away):
// the band copy and the job write without the library's two worker round trips.
void BM_R5JobThroughTheBackendSlot(benchmark::State& state) {
    Bench bench;
    const int handle = KovLinePrnOpen(KOVLINEPRN_ID_R5_1);
    auto rec = kov::lineprn_test::RecordGet(handle);
    if (handle == 0 || !rec) {
        state.SkipWithError("no R5 printer");
        return;
    }
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(kRows) * 80, 0x5A);
    for (auto _ : state) {
        rec->backend.writeToPrinterBuffer(rec.get(), static_cast<int>(rows.size()), rows.data(), 80, nullptr);
        benchmark::DoNotOptimize(rec->backend.writeToPrinterBuffer(rec.get(), 0, nullptr, 0, nullptr));
        state.PauseTiming();
        kov::usb::UsbRegistry::Instance().ClearTranscript(bench.sim->UsbId());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
    rec.reset();
    KovLinePrnClose(handle);
}
BENCHMARK(BM_R5JobThroughTheBackendSlot)->Unit(benchmark::kMicrosecond);

void BM_R5JobBytesWrittenDirectly(benchmark::State& state) {
    Bench bench;
    auto device = kov::usb::UsbDevice::Open(bench.sim->PrinterPath());
    if (!device) {
        state.SkipWithError("no R5 printer");
        return;
    }
    std::vector<std::uint8_t> job((30 + kRows * 80 + 31) / 32 * 32, 0x5A);
    const std::string header = "Start.Printjob numLines=01000";
    std::copy(header.begin(), header.end(), job.begin());
    job[29] = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(device->Write(job));
        state.PauseTiming();
        kov::usb::UsbRegistry::Instance().ClearTranscript(bench.sim->UsbId());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kRows) * 80);
}
BENCHMARK(BM_R5JobBytesWrittenDirectly)->Unit(benchmark::kMicrosecond);

}  // namespace

