// An R5 printer on the USB registry behind the R5 back-end.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "printcore/device/backendtest/backend_test_env.h"
#include "printcore/device/kovlineprn_internal.h"
#include "printcore/device/r5/kovr5.h"
#include "printcore/device/testing/kovlineprn_testing.h"
#include "sim/r5/r5_sim.h"

namespace r5test {

class R5Test : public kov::backend_test::BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        sim_ = kov::sim::R5Sim::Create(Config());
    }
    void TearDown() override {
        if (handle_ != 0) KovLinePrnClose(handle_);
        sim_.reset();
        BackendTest::TearDown();
    }
    virtual kov::sim::R5Config Config() { return {}; }
    void Open() {
        handle_ = KovLinePrnOpen(KOVLINEPRN_ID_R5_1);
        ASSERT_NE(handle_, 0) << Log();
        sim_->ClearWrites();
    }
    KovLinePrnPrinter& Rec() { return *kov::lineprn_test::RecordGet(handle_); }
    int Command(int command, std::intptr_t a1 = 0, std::intptr_t a5 = 0) {
        return kov::lineprn_test::RunWorkerCommand(handle_, command, a1, 0, 0, 0, a5);
    }
    // The command lines received since the last ClearWrites.
    std::vector<std::string> Commands() { return sim_->Commands(); }
    bool Received(const std::string& line) {
        const auto c = Commands();
        return std::find(c.begin(), c.end(), line) != c.end();
    }
    std::shared_ptr<kov::sim::R5Sim> sim_;
    int handle_ = 0;
};

}  // namespace r5test
