// The control utilities: counted and whole-string conversion with its bounds,
// ConvText, the tick timer's reports, waits on the clock, FormatWide.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "drawerctl/util/control_utilities.h"
#include "platform/clock/clock.h"
#include "platform/com/debug_output.h"
#include "platform/com/sync.h"

using namespace drawerctl;
using namespace kov::com;

namespace {

// A count of -1 converts the NUL and counts it, so "abc" answers 4. The whole-string writers
// convert the same text but leave the NUL out of their answer, giving 3.
TEST(ControlUtilities, CountedConversionsCountTheNulAndStopAtZero) {
    char ansi[16];
    OLECHAR wide[16];
    EXPECT_EQ(WideToAnsi(ansi, sizeof ansi, u"abc", -1), 4);
    EXPECT_STREQ(ansi, "abc");
    // The size here is 16 characters; sizeof would give 32 bytes and promise twice the room there
    // is.
    EXPECT_EQ(AnsiToWide(wide, 16, "abc", -1), 4);
    EXPECT_EQ(std::u16string(wide), u"abc");
    EXPECT_EQ(WideToAnsi(ansi, sizeof ansi, u"abc", 0), 0);
    EXPECT_EQ(AnsiToWide(wide, 16, "abc", 0), 0);
    EXPECT_EQ(AnsiToWideCopy(wide, 16, "abc"), 3);
    EXPECT_EQ(WideToAnsiCopy(ansi, sizeof ansi, u"z\u20ac"), 4) << "the euro sign is three bytes";
    EXPECT_STREQ(ansi, "z\xE2\x82\xAC");
    EXPECT_EQ(AnsiLength(nullptr), 0);
    EXPECT_EQ(WideLength(nullptr), 0);
    // The answer 1 is the NUL alone: a null source still leaves a terminated text behind when the
    // count is -1.
    EXPECT_EQ(WideToAnsi(ansi, sizeof ansi, nullptr, -1), 1) << "a null text is empty";
    EXPECT_STREQ(ansi, "");

    // Appending writes at the NUL of what is there.
    std::strcpy(ansi, "ab");
    // The size passed is that of the whole buffer, not of the room left, and the answer counts
    // what was added: 2, although the text is now 4 long.
    EXPECT_EQ(AnsiAppend(ansi, sizeof ansi, "cd"), 2);
    EXPECT_STREQ(ansi, "abcd");
    EXPECT_EQ(WideToAnsiAppend(ansi, sizeof ansi, u"ef"), 2);
    EXPECT_STREQ(ansi, "abcdef");
    OLECHAR w[8] = u"ab";
    EXPECT_EQ(AnsiToWideAppend(w, 8, "c"), 1);
    EXPECT_EQ(WideAppend(w, 8, u"d"), 1);
    EXPECT_EQ(std::u16string(w), u"abcd");
}

TEST(ControlUtilities, AShortDestinationIsReportedAndNeverOverrun) {
    // Each size makes the text miss by at least one byte. In the second row the text takes 1 + 2 +
    // 3 bytes; size 5 leaves 4 beside the NUL, so the euro sign goes and 3 bytes stay. In the
    // third, 5 usable bytes hold one euro sign of 3 but not two.
    struct Case {
        const char* what;
        std::u16string text;
        int size;
        const char* kept;
    } cases[] = {
        {"ASCII", u"abcdef", 4, "abc"},
        {"a two-byte character is not split", u"a\u00e9\u20ac", 5, "a\xC3\xA9"},
        {"a three-byte character is not split", u"\u20ac\u20ac", 6, "\xE2\x82\xAC"},
        {"room for the NUL only", u"abc", 1, ""},
    };
    for (const Case& c : cases) {
        char buffer[16];
        // The buffer is larger than the size the writer is told, so the filler beyond c.size shows
        // any byte written too far.
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(WideToAnsiCopy(buffer, c.size, c.text.c_str()), kTextCut) << c.what;
        EXPECT_STREQ(buffer, c.kept) << c.what;
        for (int i = c.size; i < 16; ++i) EXPECT_EQ(buffer[i], '#') << c.what << " byte " << i;
    }
    // Wide text is not cut inside a surrogate pair.
    OLECHAR wide[8];
    std::fill(wide, wide + 8, u'#');
    // The emoji becomes two units, so the text needs 1 + 2 + 1 characters. Size 3 would have room
    // for the first half of the pair, which is dropped instead.
    EXPECT_EQ(AnsiToWideCopy(wide, 3, "a\xF0\x9F\x98\x80"), kTextCut);
    EXPECT_EQ(std::u16string(wide), u"a");
    EXPECT_EQ(wide[3], u'#');
    // Plain copies and fills stop at the destination too.
    char bytes[4] = {'#', '#', '#', '#'};
    // The counted copy adds no NUL and still writes the two bytes that fit, so the check reads all
    // four bytes by length and not as a C string.
    EXPECT_EQ(CopyBytes(bytes, 2, "xyz", 3), kTextCut);
    EXPECT_EQ(std::string(bytes, 4), "xy##");
    EXPECT_EQ(FillBytes(bytes, 4, 'q', 2), 2);
    EXPECT_EQ(std::string(bytes, 4), "qq##");
    OLECHAR chars[3] = {u'#', u'#', u'#'};
    EXPECT_EQ(FillWideChars(chars, 2, u'x', 5), kTextCut);
    EXPECT_EQ(chars[2], u'#');
    // An exact fit is no cut: three characters into three answer 3.
    EXPECT_EQ(CopyWideChars(chars, 3, u"abc", 3), 3);

    // An appending writer into a full buffer writes nothing past it.
    char full[4] = {'a', 'b', 'c', '\0'};
    // "abc" and its NUL fill all four bytes, so nothing can be added and the text already there
    // must survive.
    EXPECT_EQ(AnsiAppend(full, 4, "d"), kTextCut);
    EXPECT_STREQ(full, "abc");
}

TEST(ControlUtilities, InvalidAndEmptyTextsConvertAndCutAsPlatformUtf16Says) {
    struct ToWide {
        const char* what;
        std::string ansi;
        int size;
        int answer;
        std::u16string kept;
    } toWide[] = {
        {"empty", "", 4, 0, u""},
        {"a truncated sequence", "a\xC3", 8, 2, u"a\uFFFD"},
        {"an overlong form, one per byte", "\xC0\xAF", 8, 2, u"\uFFFD\uFFFD"},
        {"a stray continuation byte", "\x80z", 8, 2, u"\uFFFDz"},
    };
    // An invalid byte becomes one U+FFFD and the conversion goes on, so the answers count the
    // replacements like other characters.
    for (const ToWide& c : toWide) {
        OLECHAR wide[8];
        EXPECT_EQ(AnsiToWideCopy(wide, c.size, c.ansi.c_str()), c.answer) << c.what;
        EXPECT_EQ(std::u16string(wide), c.kept) << c.what;
    }
    struct ToAnsi {
        const char* what;
        std::u16string wide;
        int size;
        int answer;
        const char* kept;
    } toAnsi[] = {
        {"empty", u"", 4, 0, ""},
        {"a lone high surrogate", std::u16string{0xD800, u'x'}, 8, 4, "\xEF\xBF\xBDx"},
        {"a lone low surrogate, cut", std::u16string{u'x', 0xDC00}, 3, kTextCut, "x"},
    };
    for (const ToAnsi& c : toAnsi) {
        char ansi[8];
        EXPECT_EQ(WideToAnsiCopy(ansi, c.size, c.wide.c_str()), c.answer) << c.what;
        EXPECT_STREQ(ansi, c.kept) << c.what;
    }
    // Copies keep invalid text as it is and cut where no character is parted.
    char bytes[8];
    EXPECT_EQ(AnsiCopy(bytes, 8, "\xC3z"), 2);
    EXPECT_STREQ(bytes, "\xC3z");
    // Two bytes would fit beside the NUL, but the bytes at positions 2 and 1 are both continuation
    // bytes, so the cut moves back to position 0 and even the a goes.
    EXPECT_EQ(AnsiCopy(bytes, 3, "a\x80\x80\x80"), kTextCut)
        << "continuation bytes are never parted from their lead";
    EXPECT_STREQ(bytes, "");
    OLECHAR wide[4];
    const OLECHAR lone[] = {u'a', u'b', 0xDC00, u'c', 0};
    // Room for two characters puts the cut just before the low surrogate. The unit before it is b,
    // not a high surrogate, so the cut need not move back.
    EXPECT_EQ(WideCopy(wide, 3, lone), kTextCut);
    EXPECT_EQ(std::u16string(wide), u"ab") << "a lone low surrogate is no pair to keep whole";
}

TEST(ControlUtilities, AllocatingConversionsHoldEveryCharacter) {
    int length = -1;
    // The euro sign is the worst case of three bytes per wide character, so this text uses all the
    // room the allocation reckons with.
    auto ansi = NewAnsiFromWide(u"\u20ac\u20ac\u20ac", -1, &length);
    EXPECT_EQ(length, 9) << "three bytes for each of three characters";
    EXPECT_STREQ(ansi.get(), "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");
    auto wide = NewWideFromAnsi("h\xC3\xA9llo", -1, &length);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(std::u16string(wide.get()), u"h\u00e9llo");
    // The null source must also overwrite the 5 left in length by the call before.
    EXPECT_EQ(NewWideFromAnsi(nullptr, -1, &length), nullptr);
    EXPECT_EQ(length, 0);
}

TEST(ControlUtilities, ConvTextMakesTheOtherFormOnceAndKeepsTheGivenOne) {
    // The pointer is kept in a variable because the test compares addresses, not only contents, to
    // show that the given text is handed back uncopied.
    const char* given = "abc";
    ConvText fromAnsi(given);
    EXPECT_EQ(fromAnsi.Made(), 0);
    const OLECHAR* first = fromAnsi.Wide();
    EXPECT_EQ(std::u16string(first), u"abc");
    EXPECT_EQ(fromAnsi.Wide(), first) << "the same pointer the second time";
    EXPECT_EQ(fromAnsi.Made(), 'w');
    EXPECT_EQ(fromAnsi.Ansi(), given) << "the given form is the caller's";
    EXPECT_EQ(fromAnsi.WideLength(), 3);

    ConvText fromWide(u"d\u00e9f");
    // The literal is split because f is a hex digit and would otherwise be read as part of the
    // escape before it.
    EXPECT_STREQ(fromWide.Ansi(), "d\xC3\xA9" "f");
    EXPECT_EQ(fromWide.Made(), 'c');
    EXPECT_EQ(fromWide.AnsiLength(), 4);
    EXPECT_EQ(fromWide.WideLength(), 3);
}

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The hook gets only a view of the line, so it stores a copy, under the lock that Lines
        // also takes.
        SetDebugOutputHook([this](std::string_view line) {
            std::lock_guard<std::mutex> guard(lock_);
            lines_.emplace_back(line);
        });
    }
    // The hook captures this fixture and must be gone before the fixture is destroyed, or a later
    // report would write into dead members.
    void TearDown() override { SetDebugOutputHook(nullptr); }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    kov::ScopedManualClock clock_;
    std::mutex lock_;
    std::vector<std::string> lines_;
};

TEST_F(TimerTest, ATaggedTimerReportsItsNumberAndMilliseconds) {
    {
        TickTimer timer('w');
        // The clock advances in nanoseconds: 25'000'000 are the 25 ms expected in the line.
        clock_->Advance(25'000'000);
        timer.Stop();
        EXPECT_TRUE(timer.Stopped());
        // The counter belongs to the process and other timers may have raised it already, so the
        // expected number is read back and not fixed.
        const std::string want = "w:" + std::to_string(TickTimer::ReportCount()) + "_Takes:25(ms).\r\n";
        ASSERT_EQ(Lines().size(), 1u);
        EXPECT_EQ(Lines()[0], want);
    }
    EXPECT_EQ(Lines().size(), 1u) << "a stopped timer does not report again";

    // From here the silent timer takes before + 1 without a line, and the tagged one takes before
    // + 2, which its line must show.
    const int before = TickTimer::ReportCount();
    { TickTimer silent; }
    EXPECT_EQ(TickTimer::ReportCount(), before + 1) << "a silent timer still counts";
    EXPECT_EQ(Lines().size(), 1u);
    { TickTimer unstopped('x'); }
    ASSERT_EQ(Lines().size(), 2u) << "destroyed without Stop: one report";
    EXPECT_EQ(Lines()[1], "x:" + std::to_string(before + 2) + "_Takes:0(ms).\r\n");

    TickTimer running;
    clock_->Advance(7'000'000);
    EXPECT_EQ(running.Elapsed(), 7u);
    EXPECT_EQ(ElapsedToGlobal(running), 7u);
    EXPECT_EQ(LastGlobalElapsed(), 7u);
}

TEST_F(TimerTest, WaitsEndOnTheClock) {
    const DWORD start = GetTickCount();
    BusyWaitMs(40);
    // The unsigned difference stays right even if the tick count wraps between the two reads.
    EXPECT_GE(GetTickCount() - start, 40u);
    const DWORD tick = GetTickCount();
    WaitNextTick();
    EXPECT_NE(GetTickCount(), tick);
    // The waits above may have slept on this clock too, so only the growth from here is compared.
    const std::int64_t slept = clock_->SleptNs();
    SleepMs(1000);
    EXPECT_EQ(clock_->SleptNs() - slept, 1'000'000'000);
}

TEST(ControlUtilities, FormatWideWritesWithinItsBuffer) {
    OLECHAR buffer[32];
    EXPECT_EQ(FormatWide(buffer, 32, "%s=%d", "rc", 106), 6);
    EXPECT_EQ(std::u16string(buffer), u"rc=106");
    OLECHAR small[4] = {u'#', u'#', u'#', u'#'};
    // The five digits need six places; size 3 keeps two of them and the NUL, and the fourth
    // element must stay untouched.
    EXPECT_EQ(FormatWide(small, 3, "%d", 12345), kTextCut);
    EXPECT_EQ(std::u16string(small), u"12");
    EXPECT_EQ(small[3], u'#');
}

}  // namespace
