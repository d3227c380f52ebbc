// The environment of the lifecycle tests: the engine core's test set-up
// (own folders, names, store and manual clock), instances opened and
// claimed through the exports, on the virtual printer "TEST1" or on the
// device layer's scripted back-end standing in for it.
#pragma once

#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include "printcore/device/virtual/kovvirtual.h"
#include "printcore/engine/core/tests/engine_test_env.h"
#include "printcore/engine/lifecycle/lifecycle.h"

namespace lifecycle_test {

using namespace engine_test;

inline std::string FileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class LifecycleTest : public EngineTest {
protected:
    void TearDown() override {
        if (PrintcoreEngineStarted()) {
            for (std::uint32_t h = 1; h < PRINTCORE_INSTANCE_COUNT; ++h) {
                if (PrintcoreInstanceAt(h).deviceName.IsEmpty()) continue;
                std::uint32_t handle = h;
                CQnString ignored;
                PrintcoreClose(&handle, ignored);
            }
        }
        PrintcoreHealthCallsSet(nullptr);
        EngineTest::TearDown();
    }

    // Opens device on a free slot and claims it; the scripted back-end
    // stands in for the printer unless real is true.
    std::uint32_t OpenClaim(const char* device = "TEST1", bool real = false, int printerId = KOVLINEPRN_ID_VIRTUAL) {
        if (!real && !backend_) backend_ = std::make_unique<ScriptedBackend>(printerId);
        std::uint32_t h = 0;
        CQnString text;
        EXPECT_EQ(PrintcoreOpen(device, &h, text), 0) << Text(text);
        EXPECT_EQ(PrintcoreClaim(&h, 1000, text), 0) << Text(text);
        if (backend_) backend_->ClearCalls();
        return h;
    }
    std::uint32_t OpenClaimEnable(const char* device = "TEST1", bool real = false) {
        std::uint32_t h = OpenClaim(device, real);
        CQnString text;
        EXPECT_EQ(PrintcoreSetDeviceEnabled(&h, true, text), 0);
        return h;
    }

    // The counters capability of the claimed printer, on both sides.
    static void CountersOn(std::uint32_t h) {
        PrintcoreInstance& r = PrintcoreInstanceAt(h);
        r.capabilityCache[PRINTCORE_CAP_COUNTERS] = PRINTCORE_CAP_YES;
        auto rec = kov::lineprn_test::RecordGet(r.printerHandle);
        ASSERT_TRUE(rec);
        auto& pairs = rec->params->capabilities.pairs;
        for (std::size_t i = 0; i + 1 < std::size(pairs); ++i) {
            if (pairs[i].id == 7) {
                pairs[i].value = 1;
                return;
            }
            if (pairs[i].id == 0) {
                pairs[i] = {7, 1};
                pairs[i + 1] = {0, 0};
                return;
            }
        }
    }

    std::vector<Slot> SlotLog() const {
        std::vector<Slot> out;
        for (const auto& c : backend_->Calls()) out.push_back(c.slot);
        return out;
    }

    std::string StoreText() const { return FileText(StoreFile()); }
};

}  // namespace lifecycle_test
