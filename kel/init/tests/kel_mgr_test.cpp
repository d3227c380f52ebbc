/*
 * Checks the manager's init and exit tables, where a base number selects a slot holding a
 * function, and the lookup between base numbers and names. The table tests store two stub
 * functions, read them back and compare results or addresses. KelMgrCheck shows whether the init
 * slot of a base is filled. The tables are state shared by the whole process, so the table tests
 * clear the slots they rely on first.
 */
#include <gtest/gtest.h>

#include <string>

#include "kel/init/kel_init.h"

namespace {

// The addresses of these two are what the tests compare. Their different return values also keep a
// linker that folds identical functions from giving both one address.
KelErr MarkInit() { return 0; }
KelErr MarkExit() { return 7; }

TEST(KelMgrTables, ValidBasesAreZeroAndTheHundredsUpTo9900) {
    struct Case {
        std::uint16_t base;
        KelErr setResult;
    };
    const Case cases[] = {{0, 0},    {100, 0},   {9900, 0},  {2300, 0},  {1, 119},     {99, 119},
                          {101, 119}, {150, 119}, {9901, 119}, {10000, 119}, {65535, 119}, {65500, 119}};
    // A base such as 150 must give 119 from each of the six set, get and clear calls. 65500 is a
    // multiple of 100 and still fails, because 9900 is the last slot.
    for (const Case& c : cases) {
        KelMgrInitClearAll();
        EXPECT_EQ(KelMgrInitSet(c.base, MarkInit), c.setResult) << c.base;
        EXPECT_EQ(KelMgrExitSet(c.base, MarkExit), c.setResult) << c.base;
        KelMgrFunc fn = nullptr;
        EXPECT_EQ(KelMgrInitGet(c.base, &fn), c.setResult) << c.base;
        EXPECT_EQ(KelMgrExitGet(c.base, &fn), c.setResult) << c.base;
        EXPECT_EQ(KelMgrInitClear(c.base), c.setResult) << c.base;
        EXPECT_EQ(KelMgrExitClear(c.base), c.setResult) << c.base;
        // The slot was filled and then cleared above, so a valid base reads as not started here.
        EXPECT_EQ(KelMgrCheck(c.base), c.setResult == 0 ? KEL_ERR_MGR_NOT_STARTED : KEL_ERR_MGR_BASE_INVALID)
            << c.base;
    }
    KelMgrExitClearAll();
}

TEST(KelMgrTables, EverySlotIsItsOwnAndBothTablesAreApart) {
    for (int setBase = 0; setBase <= 9900; setBase += 100) {
        KelMgrInitClearAll();
        KelMgrExitClearAll();
        ASSERT_EQ(KelMgrInitSet(static_cast<std::uint16_t>(setBase), MarkInit), 0);
        for (int base = 0; base <= 9900; base += 100) {
            KelErr expected = base == setBase ? 0 : KEL_ERR_MGR_NOT_STARTED;
            ASSERT_EQ(KelMgrCheck(static_cast<std::uint16_t>(base)), expected) << setBase << " read at " << base;
            // Starts non-null, so a getter that reports success without writing its output fails
            // the null check below.
            KelMgrFunc exit = MarkExit;
            ASSERT_EQ(KelMgrExitGet(static_cast<std::uint16_t>(base), &exit), 0);
            ASSERT_EQ(exit, nullptr) << "init slot leaked into the exit table at " << base;
        }
    }
    ASSERT_EQ(KelMgrExitSet(4700, MarkExit), 0);
    KelMgrFunc fn = nullptr;
    ASSERT_EQ(KelMgrExitGet(4700, &fn), 0);
    EXPECT_EQ(fn, MarkExit);
    EXPECT_EQ(KelMgrInitClearAll(), 0);
    EXPECT_EQ(KelMgrCheck(9900), KEL_ERR_MGR_NOT_STARTED);
    ASSERT_EQ(KelMgrExitGet(4700, &fn), 0);
    EXPECT_EQ(fn, MarkExit) << "clearing the init table must leave the exit table";
    EXPECT_EQ(KelMgrExitClearAll(), 0);
    ASSERT_EQ(KelMgrExitGet(4700, &fn), 0);
    EXPECT_EQ(fn, nullptr);
}

TEST(KelMgrNames, IdFindTakesTheNameWithOrWithoutItsUnderscore) {
    struct Case {
        const char* text;
        std::uint16_t base;
    };
    // Base 0 is a real answer (TAS), so 0xFFFF has to mean no match. Longer text matches by its
    // beginning, as MEMORY gives 2300, while ME is too short and mem has the wrong case.
    const Case cases[] = {
        {"MEM", 2300},    {"MEM_", 2300},   {"2300", 0xFFFF}, {"TAS", 0},        {"TAS_", 0},
        {"TRACE", 800},   {"TRACE_", 800},  {"FS", 7300},     {"FONT_", 6300},   {"INTL", 6000},
        {"INIT", 900},    {"MEMORY", 2300}, {"mem", 0xFFFF},  {"ME", 0xFFFF},    {"", 0xFFFF},
        {"PROC", 0xFFFF}, {"DGRAM", 7100},  {"UHR_", 3700},   {"TEXT", 5900},    {"TON", 3500},
    };
    for (const Case& c : cases) EXPECT_EQ(KelMgrIdFind(c.text), c.base) << c.text;
    EXPECT_EQ(KelMgrIdFind(nullptr), 0xFFFF);
}

TEST(KelMgrNames, NameGetAndIdFindAgreeOnEveryRow) {
    struct Case {
        std::uint16_t base;
        const char* name;
    };
    const Case cases[] = {{0, "TAS_"},      {100, "SYS_"},    {200, "RSC_"},   {300, "LOG_"},   {800, "TRACE_"},
                          {900, "INIT_"},   {2200, "PERS_"},  {2300, "MEM_"},  {2500, "TCP_"},  {3300, "GR_"},
                          {3500, "TON_"},   {3700, "UHR_"},   {4200, "LAY_"},  {4700, "CODE_"}, {4900, "STR_"},
                          {5000, "UTIL_"},  {5900, "TEXT_"},  {6000, "INTL_"}, {6300, "FONT_"}, {7100, "DGRAM_"},
                          {7300, "FS_"},    {700, "???"},     {5100, "???"},   {150, "???"},    {9900, "???"}};
    for (const Case& c : cases) {
        EXPECT_STREQ(KelMgrNameGet(c.base), c.name) << c.base;
        // The placeholder answers for several bases and cannot be turned back into one, so it is
        // left out of the round trip.
        if (std::string(c.name) != "???") {
            EXPECT_EQ(KelMgrIdFind(c.name), c.base) << c.name;
        }
    }
}

}  // namespace
