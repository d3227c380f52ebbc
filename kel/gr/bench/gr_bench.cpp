// Clearing and filling a 640 x 32767 1-bit device and copying a 576-dot band
// (aligned, and shifted by 3 dots into a wider device), each next to memset /
// memcpy of the same bytes; and one row of the band, aligned and shifted.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <vector>

#include "kel/gr/gr.h"
#include "platform/folders/testing/temp_root.h"

namespace {

struct BigDevice {
    std::uint16_t id = 0;
    TYgrPort port{};
    std::size_t bytes = 0;
    kov::testing::TempRoot tree{"gr_bench_"};
    BigDevice(int w, int h) {
        GrDevCreateSimple(static_cast<std::int16_t>(w), static_cast<std::int16_t>(h), GR_COLOR_MONO, 0, nullptr, &id);
        GrPortInit(GrDevGet(id), &port);
        bytes = static_cast<std::size_t>(port.portBits.rowBytes) * static_cast<std::size_t>(h);
    }
    ~BigDevice() { GrDevDispose(id); }
};

void BM_ClearDevice640x32767(benchmark::State& state) {
    BigDevice d(640, 32767);
    for (auto _ : state) {
        GrRectClear(&d.port, nullptr);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.bytes));
}
BENCHMARK(BM_ClearDevice640x32767)->Unit(benchmark::kMillisecond);

void BM_FillPattern2Device640x32767(benchmark::State& state) {
    BigDevice d(640, 32767);
    for (auto _ : state) {
        GrRectFill(&d.port, nullptr, 2);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.bytes));
}
BENCHMARK(BM_FillPattern2Device640x32767)->Unit(benchmark::kMillisecond);

void BM_MemsetSameBytes(benchmark::State& state) {
    std::vector<std::uint8_t> mem(80u * 32767u);
    for (auto _ : state) {
        std::memset(mem.data(), 0, mem.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mem.size()));
}
BENCHMARK(BM_MemsetSameBytes)->Unit(benchmark::kMillisecond);

// A band of 576 dots x 64 rows copied 1:1 into a device of the same width.
void BM_CopyBand576(benchmark::State& state) {
    BigDevice d(576, 64);
    std::vector<std::uint8_t> band(72u * 64u, 0xA5);
    TYgrBitMap src{band.data(), 72, TYgrRect{0, 0, 576, 64}, 0, 1};
    const TYgrRect r{0, 0, 576, 64};
    for (auto _ : state) {
        GrCopyBits1(&d.port, &src, &d.port.portBits, &r, &r, GR_MODE_COPY, nullptr);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * band.size()));
}
BENCHMARK(BM_CopyBand576);

void BM_CopyBand576Shifted(benchmark::State& state) {
    BigDevice d(640, 64);
    std::vector<std::uint8_t> band(72u * 64u, 0xA5);
    TYgrBitMap src{band.data(), 72, TYgrRect{0, 0, 576, 64}, 0, 1};
    const TYgrRect sr{0, 0, 576, 64}, dr{3, 0, 579, 64};
    for (auto _ : state) {
        GrCopyBits1(&d.port, &src, &d.port.portBits, &sr, &dr, GR_MODE_COPY, nullptr);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * band.size()));
}
BENCHMARK(BM_CopyBand576Shifted);

// One row of the band, aligned and shifted: what a copy costs before its rows.
void BM_CopyRow576(benchmark::State& state) {
    BigDevice d(576, 64);
    std::vector<std::uint8_t> band(72u, 0xA5);
    TYgrBitMap src{band.data(), 72, TYgrRect{0, 0, 576, 1}, 0, 1};
    const TYgrRect r{0, 0, 576, 1};
    for (auto _ : state) {
        GrCopyBits1(&d.port, &src, &d.port.portBits, &r, &r, GR_MODE_COPY, nullptr);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyRow576);

void BM_CopyRow576Shifted(benchmark::State& state) {
    BigDevice d(640, 64);
    std::vector<std::uint8_t> band(72u, 0xA5);
    TYgrBitMap src{band.data(), 72, TYgrRect{0, 0, 576, 1}, 0, 1};
    const TYgrRect sr{0, 0, 576, 1}, dr{3, 0, 579, 1};
    for (auto _ : state) {
        GrCopyBits1(&d.port, &src, &d.port.portBits, &sr, &dr, GR_MODE_COPY, nullptr);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyRow576Shifted);

void BM_MemcpyBand576(benchmark::State& state) {
    std::vector<std::uint8_t> band(72u * 64u, 0xA5), dst(72u * 64u);
    for (auto _ : state) {
        std::memcpy(dst.data(), band.data(), band.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * band.size()));
}
BENCHMARK(BM_MemcpyBand576);

// The floor of any copy into a device of another width: the same rows, one
// memcpy a row, into rows of the 640-dot device's stride.
void BM_MemcpyBand576RowByRow(benchmark::State& state) {
    std::vector<std::uint8_t> band(72u * 64u, 0xA5), dst(80u * 64u);
    for (auto _ : state) {
        for (std::size_t y = 0; y < 64; ++y) std::memcpy(dst.data() + 80 * y + 1, band.data() + 72 * y, 72);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * band.size()));
}
BENCHMARK(BM_MemcpyBand576RowByRow);

}  // namespace
