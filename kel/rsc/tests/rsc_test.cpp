/*
 * Exercises the resource manager through its public functions: the text form of types, the lookup
 * order, the split between ids and pointers, the freeing of owned data and the printed trace. The
 * fixture starts the manager before each test and stops it afterwards, with tables and entries
 * held as fixture members. Tests register a table first and fill its entries afterwards, because
 * registration clears them. The trace test reuses the fixture with another option string and
 * compares captured standard output.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kel/init/kel_init.h"
#include "kel/rsc/rsc.h"

namespace rsc_test {

TEST(RscTypeToStr, KeepsLettersAndDigitsAndBlanksTheRest) {
    struct Case {
        std::uint32_t type;
        const char* text;
    };
    // The first case ends in byte 1 and the last holds four 0xFF bytes; both show that bytes
    // outside the letters and digits become blanks instead of being dropped.
    const Case cases[] = {
        {RscType('L', 'O', 'G', '\x01'), "LOG "},
        {RSC_TABLE_MARK, "QeTo"},
        {RscType('a', '-', '9', 'Z'), "a 9Z"},
        {RscType('R', 'G', 'N', ' '), "RGN "},
        {0, "    "},
        {0xFFFFFFFFu, "    "},
    };
    for (const Case& c : cases) {
        char text[5];
        EXPECT_EQ(RscTypeToStr(text, c.type), 0);
        EXPECT_STREQ(text, c.text) << std::hex << c.type;
    }
    EXPECT_EQ(RSC_TABLE_MARK, 0x5165546Fu) << "first character in the most significant byte";
}

class RscTest : public ::testing::Test {
  protected:
    // Options are parsed first because RscMgrInit reads its trace flags from them.
    void SetUp() override {
        KelInitArgParse(options_);
        ASSERT_EQ(RscMgrInit(), 0);
    }
    // The tables are fixture members and still exist here, which RscFreeAll needs since it walks
    // the chain through them. The chain keeps their addresses until the next RscMgrInit resets it.
    void TearDown() override {
        RscFreeAll();
        KelInitArgClear();
    }
    // Fills an entry of a registered table.
    static void Put(RscEntry& entry, std::uint32_t type, std::uint16_t id, std::uint8_t kind, void* data,
                    std::uint8_t flags = 0, const char* name = "entry") {
        entry.type = type;
        entry.id = id;
        entry.kind = kind;
        entry.flags = flags;
        entry.name = name;
        entry.data = data;
    }
    const char* options_ = "";
    RscTable first_{};
    RscTable second_{};
    RscEntry firstEntries_[4]{};
    RscEntry secondEntries_[2]{};
    // Distinct objects whose addresses serve as resource data; the tests compare the pointers and
    // do not read the numbers.
    int a_ = 1, b_ = 2, c_ = 3, d_ = 4, e_ = 5;
};

TEST_F(RscTest, TheLastTableAndWithinItTheHighestEntryWin) {
    const std::uint32_t icon = RscType('I', 'C', 'O', 'N');
    firstEntries_[0].id = 99;  // registration clears every entry
    ASSERT_EQ(RscTableRegister(&first_, 7, 8, 2, 3, 4, firstEntries_), 0);
    EXPECT_EQ(firstEntries_[0].id, 0);
    EXPECT_EQ(first_.mark, RSC_TABLE_MARK);
    EXPECT_EQ(first_.entryCount, 4);
    EXPECT_EQ(first_.value1, 7u);
    EXPECT_EQ(first_.attribute2, 3);
    // Slots 0 and 2 match in type, id and kind, and slot 3 differs in kind alone, so the cases can
    // tell index order from kind filtering.
    Put(firstEntries_[0], icon, 0x12, 1, &a_);
    Put(firstEntries_[2], icon, 0x12, 1, &b_);
    Put(firstEntries_[3], icon, 0x12, 2, &c_);
    Put(firstEntries_[1], icon, 0x13, 1, &d_);

    struct Case {
        std::uint32_t type;
        std::uint16_t id;
        std::uint16_t kind;
        KelErr err;
        void* data;
    };
    const Case before[] = {
        {icon, 0x12, 1, 0, &b_},  // index 2 beats index 0
        {icon, 0x12, 2, 0, &c_},
        {icon, 0x12, RSC_KIND_ANY, 0, &c_},  // any kind: the highest index
        {icon, 0x13, RSC_KIND_ANY, 0, &d_},
        {icon, 0x12, 3, RSC_ERR_NOT_FOUND, nullptr},
        {icon, 0x14, RSC_KIND_ANY, RSC_ERR_NOT_FOUND, nullptr},
        {RscType('R', 'G', 'N', ' '), 0x12, RSC_KIND_ANY, RSC_ERR_NOT_FOUND, nullptr},
    };
    for (const Case& c : before) {
        // Starts non-null, so a miss has to overwrite it with null to pass.
        void* data = &e_;
        EXPECT_EQ(RscFind(c.type, c.id, c.kind, &data), c.err) << c.id << "/" << c.kind;
        EXPECT_EQ(data, c.data) << c.id << "/" << c.kind;
    }

    ASSERT_EQ(RscTableRegister(&second_, 0, 0, 1, 0, 2, secondEntries_), 0);
    Put(secondEntries_[0], icon, 0x12, 1, &e_);
    void* data = nullptr;
    EXPECT_EQ(RscFind(icon, 0x12, 1, &data), 0);
    EXPECT_EQ(data, &e_) << "the table registered last wins";
    EXPECT_EQ(RscFind(icon, 0x12, 2, &data), 0);
    EXPECT_EQ(data, &c_) << "the older table still answers what the newer lacks";

    // Registering a table again moves it to the head without looping the chain.
    ASSERT_EQ(RscTableRegister(&first_, 0, 0, 1, 0, 4, firstEntries_), 0);
    // The second registration cleared the old entries, so slot 0 is filled again; its match now
    // comes before &e_ in second_.
    Put(firstEntries_[0], icon, 0x12, 1, &a_);
    EXPECT_EQ(RscFind(icon, 0x12, 1, &data), 0);
    EXPECT_EQ(data, &a_);
    EXPECT_EQ(RscFind(icon, 0x50, 1, &data), RSC_ERR_NOT_FOUND);

    // A new start forgets the tables.
    ASSERT_EQ(RscMgrInit(), 0);
    // Just the built-in table is chained now, and its entries are cleared.
    EXPECT_EQ(RscFind(icon, 0x12, 1, &data), RSC_ERR_NOT_FOUND);
    EXPECT_EQ(KelMgrCheck(KEL_MGR_RSC), 0);
}

TEST_F(RscTest, PtrGetTakesValuesFrom0x8000AsPointersAndSmallerOnesAsIds) {
    const std::uint32_t rgn = RscType('R', 'G', 'N', ' ');
    ASSERT_EQ(RscTableRegister(&first_, 0, 0, 1, 0, 4, firstEntries_), 0);
    // 0x7FFF is the largest value still taken as an id, and kind 5 shows that the lookup accepts
    // any kind.
    Put(firstEntries_[0], rgn, 0x7FFF, 5, &a_);
    struct Case {
        std::uintptr_t value;
        KelErr err;
        void* pointer;
    };
    const Case cases[] = {
        {0x7FFF, 0, &a_},  // an id, found under any kind
        {0x7FFE, RSC_ERR_NOT_FOUND, nullptr},
        {0x8000, 0, reinterpret_cast<void*>(std::uintptr_t{0x8000})},
        {0x00410000, 0, reinterpret_cast<void*>(std::uintptr_t{0x00410000})},
        {reinterpret_cast<std::uintptr_t>(&b_), 0, &b_},  // a real 64-bit pointer
    };
    for (const Case& c : cases) {
        void* pointer = &e_;
        EXPECT_EQ(RscPtrGet(rgn, c.value, &pointer), c.err) << std::hex << c.value;
        EXPECT_EQ(pointer, c.pointer) << std::hex << c.value;
    }
}

TEST_F(RscTest, FreeAllFreesOwnedDataOnlyAndClearsThoseEntries) {
    const std::uint32_t font = RscType('F', 'O', 'N', 'T');
    ASSERT_EQ(RscTableRegister(&first_, 0, 0, 1, 0, 4, firstEntries_), 0);
    // Leaked owned data would fail the sanitizer build.
    Put(firstEntries_[0], font, 1, 0, std::malloc(64), RSC_FLAG_OWNED);
    Put(firstEntries_[1], font, 2, 0, &a_);
    // Owned but without data: free accepts null, and the entry is still cleared.
    Put(firstEntries_[2], font, 3, 0, nullptr, RSC_FLAG_OWNED);
    EXPECT_EQ(RscFreeAll(), 0);
    EXPECT_EQ(firstEntries_[0].type, 0u);
    EXPECT_EQ(firstEntries_[0].data, nullptr);
    EXPECT_EQ(firstEntries_[2].type, 0u);
    EXPECT_EQ(firstEntries_[1].data, &a_) << "data the library does not own stays";
    void* data = nullptr;
    EXPECT_EQ(RscFind(font, 2, RSC_KIND_ANY, &data), 0);
    EXPECT_EQ(RscFind(font, 1, RSC_KIND_ANY, &data), RSC_ERR_NOT_FOUND);
    EXPECT_EQ(KelMgrCheck(KEL_MGR_RSC), KEL_ERR_MGR_NOT_STARTED);
}

class RscTraceTest : public RscTest {
  protected:
    // Runs before SetUp, so the options already hold the switch when the manager starts.
    RscTraceTest() { options_ = "--kel-rsc-trace-info 1"; }
};

TEST_F(RscTraceTest, TheTraceSwitchPrintsEveryMatchAndTheResult) {
    const std::uint32_t icon = RscType('I', 'C', 'O', 'N');
    ASSERT_EQ(RscTableRegister(&first_, 0, 0, 1, 0, 4, firstEntries_), 0);
    Put(firstEntries_[3], icon, 0x12, 1, &a_, 0, "bell");
    void* data = nullptr;
    ::testing::internal::CaptureStdout();
    RscFind(icon, 0x12, 1, &data);
    // No entry has id 0x99, so this call adds the result line without an entry line.
    RscFind(icon, 0x99, RSC_KIND_ANY, &data);
    std::string out = ::testing::internal::GetCapturedStdout();
    char pointer[32];
    std::snprintf(pointer, sizeof pointer, "%p", static_cast<void*>(&a_));
    // The kind prints in hexadecimal in the entry line and in decimal in the result line, where
    // RSC_KIND_ANY shows as 65535. The text (nil) is how glibc prints a null pointer.
    EXPECT_EQ(out, std::string("3: ICON 0012 01 00 bell ") + pointer + " FOUND\n" +
                       "RscFind('ICON',0x0012,1): " + pointer + ", err=0 \n" +
                       "RscFind('ICON',0x0099,65535): (nil), err=251 \n");
}

}  // namespace rsc_test
