// The line-printer library's overhead on the simulated printer: bands and
// a flush through printer 1 against the same band requests written straight
// to the device, and a StatusGet round trip against a raw 01 20 exchange.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/usb/usb.h"
#include "printcore/device/kovlineprn.h"
#include "printcore/device/prnio.h"
#include "printcore/device/lineprinter/tests/line_printer_bench_rig.h"
#include "sim/lineprinter/lineprinter_sim.h"

namespace {

using namespace lineprinter_bench;

// The simulated printer, and the band request of its job.
struct Rig : SimRig {
    // The band request of all rows as the library builds it.
    std::vector<std::uint8_t> Band() const {
        std::vector<std::uint8_t> band((4 + rows.size() + 31) / 32 * 32, 0);
        band[0] = 0x01;
        band[1] = 0x10;
        band[2] = kRows >> 8;
        band[3] = kRows & 0xFF;
        std::copy(rows.begin(), rows.end(), band.begin() + 4);
        return band;
    }
};

void BM_BandsThroughPrinter1(benchmark::State& state) {
    Rig rig;
    const int h = KovLinePrnOpen(1);
    if (h == 0) {
        state.SkipWithError("printer 1 cannot be opened");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(BandJobThrough(h, rig.rows));
    }
    KovLinePrnClose(h);
    state.SetBytesProcessed(state.iterations() * kRows * kLine);
}
BENCHMARK(BM_BandsThroughPrinter1)->Unit(benchmark::kMicrosecond);

// A program that talks to the device itself still puts the rows into one
// band request: header, rows, padding.
void BM_BandsStraightToTheDevice(benchmark::State& state) {
    Rig rig;
    auto device = kov::usb::UsbDevice::Open(rig.sim->PrinterPath());
    std::vector<std::uint8_t> band = rig.Band();
    for (auto _ : state) {
        std::copy(rig.rows.begin(), rig.rows.end(), band.begin() + 4);
        benchmark::DoNotOptimize(band.data());
        benchmark::DoNotOptimize(device->Write(band));
    }
    state.SetBytesProcessed(state.iterations() * kRows * kLine);
}
BENCHMARK(BM_BandsStraightToTheDevice)->Unit(benchmark::kMicrosecond);

void BM_StatusGetThroughPrinter1(benchmark::State& state) {
    Rig rig;
    const int h = KovLinePrnOpen(1);
    if (h == 0) {
        state.SkipWithError("printer 1 cannot be opened");
        return;
    }
    KovLinePrnStatus status{};
    for (auto _ : state) benchmark::DoNotOptimize(KovLinePrnStatusGet(h, &status));
    KovLinePrnClose(h);
}
BENCHMARK(BM_StatusGetThroughPrinter1)->Unit(benchmark::kMicrosecond);

void BM_StatusRawExchange(benchmark::State& state) {
    Rig rig;
    auto device = kov::usb::UsbDevice::Open(rig.sim->PrinterPath());
    const std::uint8_t request[2] = {0x01, 0x20};
    std::uint8_t reply[2];
    for (auto _ : state) {
        device->Write(request);
        benchmark::DoNotOptimize(device->Read(reply, PRNIO_READ_TIMEOUT_MS));
    }
}
BENCHMARK(BM_StatusRawExchange)->Unit(benchmark::kMicrosecond);

}  // namespace
