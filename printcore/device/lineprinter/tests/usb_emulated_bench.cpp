// A 1,000-row band job (64-row bands and a flush through printer 1) on the
// in-memory simulator against the same job through the libusb back-end on
// the same simulated printer shown as an emulated USB device (sim/usbemu),
// and the job's band request written straight through libusb. The emulated
// kernel interface (one socket round trip a usbdevfs request, the buffer
// copied across) costs what it costs; the back-end's own share is the gap
// between the straight write and the in-memory job. Runs under run-emulated.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/usb/testing/usb_sim_registry.h"
#include "printcore/device/kovlineprn.h"
#include "printcore/device/lineprinter/tests/line_printer_bench_rig.h"
#include "sim/lineprinter/lineprinter_sim.h"
#include "sim/usbemu/usb_emulator.h"

namespace {

using namespace lineprinter_bench;
using kov::usb::UsbBackend;
using kov::usb::UsbRegistry;

// The simulated printer, shown on the testbed.
struct Rig : SimRig {
    std::unique_ptr<kov::sim::UsbEmulator> emulator = std::make_unique<kov::sim::UsbEmulator>();
    ~Rig() {
        emulator.reset();
        UsbRegistry::SetBackend(UsbBackend::Automatic);
    }
};

Rig& TheRig() {
    static Rig rig;  // one testbed for the process: libusb keeps watching the first
    return rig;
}

void BandJob(benchmark::State& state, UsbBackend backend) {
    if (!kov::sim::UsbEmulator::Available()) {
        state.SkipWithError("needs the umockdev preload (run-emulated)");
        return;
    }
    Rig& rig = TheRig();
    UsbRegistry::SetBackend(backend);
    const int h = KovLinePrnOpen(1);
    if (h == 0) {
        state.SkipWithError("printer 1 cannot be opened");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(BandJobThrough(h, rig.rows));
        rig.emulator->ClearBulkWrites();
    }
    KovLinePrnClose(h);
    state.SetBytesProcessed(state.iterations() * kRows * kLine);
}

void BM_BandJobInMemorySimulator(benchmark::State& state) { BandJob(state, UsbBackend::Simulated); }
BENCHMARK(BM_BandJobInMemorySimulator)->Unit(benchmark::kMicrosecond);

void BM_BandJobLibusbOnEmulatedPrinter(benchmark::State& state) { BandJob(state, UsbBackend::Libusb); }
BENCHMARK(BM_BandJobLibusbOnEmulatedPrinter)->Unit(benchmark::kMicrosecond);

// The job's one band request (4 + 72000 bytes rounded up to 32) written
// straight through the libusb back-end: what the emulation costs per band.
void BM_BandRequestStraightThroughLibusb(benchmark::State& state) {
    if (!kov::sim::UsbEmulator::Available()) {
        state.SkipWithError("needs the umockdev preload (run-emulated)");
        return;
    }
    Rig& rig = TheRig();
    UsbRegistry::SetBackend(UsbBackend::Libusb);
    auto device = kov::usb::UsbDevice::Open(rig.sim->PrinterPath());
    if (!device) {
        state.SkipWithError("the emulated printer cannot be opened");
        return;
    }
    std::vector<std::uint8_t> band((4 + rig.rows.size() + 31) / 32 * 32, 0);
    band[0] = 0x01;
    band[1] = 0x10;
    band[2] = kRows >> 8;
    band[3] = kRows & 0xFF;
    std::copy(rig.rows.begin(), rig.rows.end(), band.begin() + 4);
    for (auto _ : state) {
        benchmark::DoNotOptimize(device->Write(band));
        rig.emulator->ClearBulkWrites();
    }
    state.SetBytesProcessed(state.iterations() * kRows * kLine);
}
BENCHMARK(BM_BandRequestStraightThroughLibusb)->Unit(benchmark::kMicrosecond);

}  // namespace
