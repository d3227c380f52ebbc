// Shared set-up of the line-printer and firmware tests: every folder in a
// temporary directory (the device tests' fixture), a manual clock, simulated
// printers on the USB registry, and the line-printer back-end bound without
// its status poll unless a test asks for it.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/lineprinter/kovlp.h"
#include "printcore/device/tests/device_test_env.h"
#include "sim/lineprinter/lineprinter_sim.h"

namespace lptest {

using kov::sim::LinePrinterConfig;
using kov::sim::LinePrinterSim;
using kov::sim::SimIdentity;
using Bytes = std::vector<std::uint8_t>;

class LinePrinterTest : public devtest::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        clock_ = std::make_unique<kov::ScopedManualClock>();
        SetStatusPoll(false);
    }
    void TearDown() override {
        for (int h : handles_) KovLinePrnClose(h);
        handles_.clear();
        for (int id : {1, 2}) KovLinePrnBackendOverrideSet(id, nullptr);
        sims_.clear();
        clock_.reset();
        DeviceTest::TearDown();
    }
    // The worker polls the status every 10 s only when a test asks for it
    // (on the manual clock the poll would run all the time).
    void SetStatusPoll(bool on) {
        for (int id : {1, 2}) {
            if (on) {
                KovLinePrnBackendOverrideSet(id, nullptr);
            } else {
                KovLinePrnBackendOverrideSet(id, [](KovLinePrnPrinter* rec) {
                    const int r = KovLinePrnBackendApply(kKovLinePrinterBackend, rec);
                    rec->statusPoll = 0;
                    return r;
                });
            }
        }
    }
    std::shared_ptr<LinePrinterSim> AddPrinter(const LinePrinterConfig& config) {
        sims_.push_back(LinePrinterSim::Create(config));
        return sims_.back();
    }
    static LinePrinterConfig Config(std::uint16_t product, const std::string& serial = "SN0001",
                                    std::uint8_t kindByte = 0x15) {
        LinePrinterConfig c;
        c.product = product;
        c.serial = serial;
        c.kindByte = kindByte;
        return c;
    }
    int Open(int printerId) {
        const int h = KovLinePrnOpen(printerId);
        if (h != 0) handles_.push_back(h);
        return h;
    }
    void Close(int h) {
        KovLinePrnClose(h);
        handles_.erase(std::remove(handles_.begin(), handles_.end(), h), handles_.end());
    }
    kov::ManualClock& Clock() { return **clock_; }
    std::string FirmwareDir() const { return dir_ + "/fw"; }

    std::unique_ptr<kov::ScopedManualClock> clock_;
    std::vector<std::shared_ptr<LinePrinterSim>> sims_;
    std::vector<int> handles_;
};

// The writes of a sim without the status requests (01 20) and A/D reads
// (01 27) that motor waits and paper-sensor comparisons put between them.
inline std::vector<Bytes> Requests(const LinePrinterSim& sim) {
    std::vector<Bytes> out;
    for (const Bytes& w : sim.Writes()) {
        if (w.size() == 2 && w[0] == 0x01 && (w[1] == 0x20 || w[1] == 0x27)) continue;
        out.push_back(w);
    }
    return out;
}

inline bool Sent(const LinePrinterSim& sim, const Bytes& request) {
    const auto writes = sim.Writes();
    return std::find(writes.begin(), writes.end(), request) != writes.end();
}

// A printer record of the kind KovLinePrnOpen makes, without a worker: the
// slots run on the test's thread.
struct DirectRecord {
    KovLinePrnPrinter rec;
    explicit DirectRecord(int printerId = 1) {
        rec.printerId = printerId;
        rec.params = std::make_unique<KovLinePrnParams>();
        rec.kind = std::make_unique<KovLinePrnKind>();
        rec.deviceId = std::make_unique<KovLinePrnDeviceId>();
        rec.output = std::make_unique<KovLinePrnOutputBuffer>();
        rec.async = std::make_unique<KovLinePrnAsyncStatus>();
        KovLinePrnBackendApply(kKovLinePrinterBackend, &rec);
    }
    ~DirectRecord() { KovLinePrnCloseIntern(&rec); }
    KovLinePrnPrinter* operator->() { return &rec; }
    KovLinePrnPrinter* get() { return &rec; }
};

// Gives the worker thread the processor until cond holds (a bounded number
// of tries; the worker's own waits run on the manual clock).
template <class Cond>
bool Eventually(Cond cond) {
    for (int i = 0; i < 2'000'000; ++i) {
        if (cond()) return true;
        std::this_thread::yield();
    }
    return cond();
}

}  // namespace lptest
