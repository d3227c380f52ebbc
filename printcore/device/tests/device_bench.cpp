// Band output and request round trips of the line-printer library, each
// beside the plain work it stands on:
// - 1000 rows in 64-row bands plus the flush to a BMP file on the virtual
//   printer, against fopen/fwrite/fclose of the same 72062 bytes;
// - a StatusGet round trip through the printer's worker thread, against a
//   two-thread condition-variable ping-pong.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/folders/testing/temp_root.h"
#include "printcore/device/kovlineprn.h"
#include "printcore/device/virtual/kovvirtual.h"

namespace {

constexpr int kRows = 1000;
constexpr int kBandRows = 64;
constexpr int kLine = 72;
// The size BM_BandsToBmp expects of its finished file and the amount BM_PlainFileWrite writes, so
// both report their throughput over the same bytes.
constexpr std::size_t kFileBytes = 62 + kRows * kLine;  // 72062

// The bitmap folder: the dump folder itself, since bitmaps are written only beneath it.
std::string Folder() {
    // Both statics are built on the first call and stay until the program ends, so the benchmarks
    // share one folder. The tree has to come first because the dump folder is made in it.
    static kov::testing::TempRoot tree("kov_device_bench_");
    static const std::string dumps = tree.SetFolder("KOV_DUMP_DIR", "dumps");
    return dumps;
}

// Holds the virtual printer open for one benchmark run. The bitmap folder is set before the open,
// and the destructor closes the handle because a second open of the same printer is refused while
// the first one lasts.
struct Printer {
    int handle = 0;
    Printer() {
        KovLinePrnBmpPathSet(Folder().c_str());
        handle = KovLinePrnOpen(KOVLINEPRN_ID_VIRTUAL);
    }
    ~Printer() { KovLinePrnClose(handle); }
};

void BM_BandsToBmp(benchmark::State& state) {
    Printer printer;
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(kRows * kLine));
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i * 31);
    for (auto _ : state) {
        for (int y = 0; y < kRows; y += kBandRows) {
            // 1000 rows are 15 full bands and a last one of 40 rows, which is 2880 bytes instead
            // of 4608.
            const int n = std::min(kBandRows, kRows - y);
            KovLinePrnWriteToPrinterBuffer(printer.handle, n * kLine, rows.data() + y * kLine, kLine);
        }
        const int flushed = KovLinePrnFlush(printer.handle, "bench.bmp");
        // The flush answers the row bytes alone, 72000, without the 62 that the file has on top.
        if (flushed != kRows * kLine) state.SkipWithError("flush failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
    // With an error code, file_size doesn't throw for a missing file but returns the largest
    // value, which fails the comparison as well.
    std::error_code error;
    if (std::filesystem::file_size(Folder() + "/bench.bmp", error) != kFileBytes) {
        state.SkipWithError("wrong file size");
    }
}
BENCHMARK(BM_BandsToBmp)->UseRealTime();

void BM_PlainFileWrite(benchmark::State& state) {
    const std::string path = Folder() + "/plain.bmp";
    std::vector<char> bytes(kFileBytes, 0x55);
    for (auto _ : state) {
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
}
BENCHMARK(BM_PlainFileWrite)->UseRealTime();

void BM_StatusRoundTrip(benchmark::State& state) {
    Printer printer;
    KovLinePrnStatus status{};
    for (auto _ : state) benchmark::DoNotOptimize(KovLinePrnStatusGet(printer.handle, &status));
}
// Wall-clock time, because the calling thread sleeps while the worker answers and its CPU time
// would leave out most of the round trip.
BENCHMARK(BM_StatusRoundTrip)->UseRealTime();

void BM_ConditionVariablePingPong(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable toWorker, toCaller;
    bool request = false, reply = false, stop = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // The flags, not the notifications, carry the state: a request set before this thread
            // gets to its wait is found by the predicate, and a spurious wake-up goes back to
            // sleep.
            toWorker.wait(lock, [&] { return request || stop; });
            if (stop) return;
            request = false;
            reply = true;
            toCaller.notify_one();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(mutex);
        request = true;
        toWorker.notify_one();
        // The wait gives up the mutex, which is what lets the worker take the request; clearing
        // reply afterwards arms the next round.
        toCaller.wait(lock, [&] { return reply; });
        reply = false;
    }
    {
        // Set under the mutex, so the change can't fall between the worker's look at the flag and
        // its going to sleep. The join must follow before the mutex and the conditions it uses go
        // out of scope.
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    toWorker.notify_one();
    worker.join();
}
BENCHMARK(BM_ConditionVariablePingPong)->UseRealTime();

}  // namespace
