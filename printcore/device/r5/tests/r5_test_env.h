// An R5 printer on the USB registry behind the R5 back-end.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "printcore/device/backendtest/backend_test_env.h"
#include "printcore/device/backendtest/record_checks.h"
#include "printcore/device/kovlineprn_internal.h"
#include "printcore/device/r5/kovr5.h"
#include "printcore/device/testing/kovlineprn_testing.h"
#include "sim/r5/r5_sim.h"

namespace r5test {

// Holds one simulator per test: made after the base fixture is set up and let go before the base
// is torn down, so its use stays inside the base's lifetime.
class R5Test : public kov::backend_test::PrinterTest {
protected:
    void SetUp() override {
        PrinterTest::SetUp();
        sim_ = kov::sim::R5Sim::Create(Config());
    }
    void TearDown() override {
        // Closes first, while the fixture still holds the simulator behind the printer.
        ClosePrinter();
        sim_.reset();
        PrinterTest::TearDown();
    }
    // Called from SetUp, not from a constructor, so a derived fixture's override counts.
    virtual kov::sim::R5Config Config() { return {}; }
    void Open() {
        ASSERT_NO_FATAL_FAILURE(OpenPrinter(KOVLINEPRN_ID_R5_1));
        // Drops what opening itself sent, so Commands() starts at the test's first action.
        sim_->ClearWrites();
    }
    // The command lines received since the last ClearWrites.
    std::vector<std::string> Commands() { return sim_->Commands(); }
    bool Received(const std::string& line) {
        const auto c = Commands();
        return std::find(c.begin(), c.end(), line) != c.end();
    }
    std::shared_ptr<kov::sim::R5Sim> sim_;
};

}  // namespace r5test
