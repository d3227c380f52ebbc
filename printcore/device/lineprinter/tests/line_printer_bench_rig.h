// What the line-printer benchmarks share: one simulated printer (recording
// off, printer log off), every folder in a temporary directory, and a
// 1,000-row job of 72-byte lines.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/folders/testing/temp_root.h"
#include "printcore/device/kovlineprn.h"
#include "sim/lineprinter/lineprinter_sim.h"

namespace lineprinter_bench {

constexpr int kLine = 72;
constexpr int kRows = 1000;
constexpr int kBandRows = 64;

struct SimRig {
    kov::testing::TempRoot tree{"kov_lpbench_"};
    std::shared_ptr<kov::sim::LinePrinterSim> sim;
    std::vector<std::uint8_t> rows;
    SimRig() {
        KovLinePrnTraceLevelSet(0);
        KovLinePrnTraceFileSet(nullptr);
        kov::sim::LinePrinterConfig config;  // 0x66, kind byte 0x15: 72 bytes a line
        sim = kov::sim::LinePrinterSim::Create(config);
        sim->SetRecording(false);
        rows.resize(static_cast<std::size_t>(kRows * kLine));
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i * 7);
    }
    ~SimRig() { sim.reset(); }
    SimRig(const SimRig&) = delete;
    SimRig& operator=(const SimRig&) = delete;
};

// The job through open printer h: its rows in 64-row bands, then the flush,
// whose result it returns.
inline int BandJobThrough(int h, const std::vector<std::uint8_t>& rows) {
    for (int y = 0; y < kRows; y += kBandRows) {
        const int n = std::min(kBandRows, kRows - y);
        KovLinePrnWriteToPrinterBuffer(h, n * kLine, rows.data() + static_cast<std::size_t>(y) * kLine, kLine);
    }
    return KovLinePrnFlush(h, nullptr);
}

}  // namespace lineprinter_bench
