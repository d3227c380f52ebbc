// The MEM, UTIL, STR, TEXT, INTL and UHR managers inside KelInitEx and KelExit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kel/init/kel_init.h"
#include "kel/intl/intl.h"
#include "kel/mem/mem.h"
#include "kel/text/text.h"
#include "kel/uhr/uhr.h"
#include "platform/clock/clock.h"
#include "platform/folders/testing/temp_root.h"

namespace {

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tree_.Dir();
        tree_.Set("KEL_INIT_KELPATH", dir_);
    }
    kov::testing::TempRoot tree_{"kel_startup_test_"};
    std::string dir_;
};

TEST_F(Startup, ManagedModeWithKelMemAndHeapModeWithout) {
    kov::ScopedManualClock clock;
    clock->SetRealtimeNs(951825600LL * 1'000'000'000);
    for (int managed : {1, 0}) {
        const std::string args = managed ? "--kel-mem 1 --kel-mem-husize 200000" : "";
        ASSERT_EQ(KelInitEx("memtest", args.c_str(), nullptr, "--kel-init-nokovhal"), 0) << managed;
        const MemPool* hu = MemPoolGet(MEM_POOL_HU);
        const MemPool* hb = MemPoolGet(MEM_POOL_HB);
        ASSERT_NE(hu, nullptr);
        EXPECT_EQ(hu->heapMode, managed ? 0 : 1);
        EXPECT_EQ(hb->heapMode, 0);  // pool 0 is always managed over its 80 bytes
        if (managed) { EXPECT_EQ(static_cast<std::size_t>(hu->areaEnd - hu->areaStart), 200000u - 84 - 4); }
        void* p = nullptr;
        ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 1000, &p), 0);
        EXPECT_EQ(KEL_MEM_FREE(MEM_POOL_HU, p), 0);
        EXPECT_EQ(MemStatWrite(MEM_POOL_HU), 0);
        for (std::uint16_t base : {KEL_MGR_MEM, KEL_MGR_TEXT, KEL_MGR_INTL, KEL_MGR_UHR})
            EXPECT_EQ(KelMgrCheck(base), 0) << base;
        EXPECT_EQ(UhrStartTimeGet(), 951825600);
        EXPECT_EQ(UhrCallbackSet(4, [] {}), 0);
        EXPECT_EQ(UhrCallbackSet(11, [] {}), UHR_ERR_KIND);
        EXPECT_EQ(TextStatusInit(), 0);  // already started: nothing happens
        EXPECT_NE(TextCmpTabGet(), nullptr);  // INTL's start selected "ew"
        ASSERT_EQ(KelExit(), 0);
        for (std::uint16_t base : {KEL_MGR_MEM, KEL_MGR_TEXT, KEL_MGR_INTL, KEL_MGR_UHR})
            EXPECT_NE(KelMgrCheck(base), 0) << base;
        EXPECT_EQ(TextStatusExit(), TEXT_ERR_NOT_STARTED);
        EXPECT_EQ(IntlStatusExit(), INTL_ERR_NOT_STARTED);
        EXPECT_EQ(UhrCallbackSet(4, [] {}), UHR_ERR_NOT_STARTED);
    }
}

}  // namespace
