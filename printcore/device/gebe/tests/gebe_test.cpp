/*
 * Checks the driver from its parsing and conversion functions up to whole calls on an opened
 * simulated printer. The first two tests need no printer and feed tables of inputs to the
 * functions. The others open a handle, call the public functions or worker commands, and compare
 * the result with the simulator's record of writes, jobs and events. Many take the write count as
 * a mark first, so that only the traffic of the call under test is compared. In the text form of
 * the writes a bar ends each write and control bytes stand in angle brackets.
 */
#include <cstring>
#include <string>
#include <vector>

#include "printcore/device/gebe/kovgebe.h"
#include "printcore/device/gebe/tests/gebe_test_env.h"

namespace {

using gebetest::GebeTest;

// Builds a reply as the device sends it. Group and id share one number, so 41 and 5 give 41 << 16
// | 5 = 0x00290005. The head carries the payload length in hex, 31 characters or 1F for the value
// 576; it is measured after formatting, so it stays right even if a long value is cut at 127
// characters.
std::string Reply(int group, int id, int code, int sub, const std::string& value) {
    char payload[128];
    std::snprintf(payload, sizeof payload, "RPLY:000000 0x%08X:%d,%d:%s", static_cast<unsigned>(group << 16 | id), code,
                  sub, value.c_str());
    char head[32];
    std::snprintf(head, sizeof head, "[RSP%010X  ", static_cast<unsigned>(std::strlen(payload)));
    return std::string(head) + payload + "]00000000000000]";
}

TEST(GebeReplyParse, TakesMessagesAndDropsTheRest) {
    // The layout of a reply, bound byte for byte.
    EXPECT_EQ(Reply(41, 5, 41, 5, "576"), "[RSP000000001F  RPLY:000000 0x00290005:41,5:576]00000000000000]");
    struct Case {
        std::string buffer;
        bool parsed;
        int code, sub, group, id;
        std::string value, rest;
    };
    // This sample is 63 characters long: 16 of head, 31 of payload and 16 of tail. Cutting 15 off
    // the end, as the last case does, therefore keeps the first "]" and loses the second.
    const std::string dots = Reply(41, 5, 41, 5, "576");
    const Case cases[] = {
        {dots, true, 41, 5, 41, 5, "576", ""},
        {"xyz" + dots + "[RSP", true, 41, 5, 41, 5, "576", "[RSP"},  // text before "[" goes
        {Reply(6, 25, 6, 25, "  V 107"), true, 6, 25, 6, 25, "V 107", ""},  // leading blanks go
        {dots.substr(0, 40), false, 0, 0, 0, 0, "", dots.substr(0, 40)},  // not complete yet
        {"[RSP0000", false, 0, 0, 0, 0, "", "[RSP0000"},                  // shorter than 17
        {"no message here", false, 0, 0, 0, 0, "", ""},
        {"[RSPxxxxxxxxxx  junk" + dots, true, 41, 5, 41, 5, "576", ""},  // a head that is none goes
        // Without its second "]" a message ends before the next "[".
        {dots.substr(0, dots.size() - 15) + std::string(20, '0') + "[RSP00000", true, 41, 5, 41, 5, "576",
         "[RSP00000"},
    };
    for (const Case& c : cases) {
        std::vector<char> buffer(c.buffer.begin(), c.buffer.end());
        // The terminator lies beyond the length passed in, so it is not part of the data being
        // parsed.
        buffer.push_back('\0');
        std::size_t length = c.buffer.size();
        GebeReply reply;
        // The parser works in place: it takes out what it used or dropped, moves the rest to the
        // front and updates length. A false result can still shorten the buffer, as with text that
        // holds no "[".
        EXPECT_EQ(GeBEPrnParsePrinterResponse(buffer.data(), &length, &reply), c.parsed) << c.buffer;
        if (c.parsed) {
            EXPECT_EQ(reply.code, c.code);
            EXPECT_EQ(reply.sub, c.sub);
            EXPECT_EQ(reply.Group(), c.group);
            EXPECT_EQ(reply.Id(), c.id);
            EXPECT_EQ(reply.value, c.value);
        }
        EXPECT_EQ(std::string(buffer.data(), length), c.rest) << c.buffer;
    }
}

TEST(GebeValues, SpeedStrobeAreaAndStatus) {
    EXPECT_EQ(GebeSpeedDeviceValue(0), 0);
    EXPECT_EQ(GebeSpeedDeviceValue(3), 66);
    EXPECT_EQ(GebeSpeedDeviceValue(10), 200);
    // 11 is outside the speed table and gets 88, the same value as speed code 4. In the other
    // direction an unknown device value such as 77 gives code 0.
    EXPECT_EQ(GebeSpeedDeviceValue(11), 88);
    EXPECT_EQ(GebeSpeedStoredCode(66), 3);
    EXPECT_EQ(GebeSpeedStoredCode(77), 0);
    // The top bit is the sign and the low seven bits are the amount. The results fit 25 plus a
    // quarter of the signed value with the fraction dropped: -4 gives 24, 4 gives 26, and -50
    // gives 25 - 12 = 13.
    EXPECT_EQ(GebeStrobeValue(0x84), 24);
    EXPECT_EQ(GebeStrobeValue(0x04), 26);
    EXPECT_EQ(GebeStrobeValue(0x80 | 50), 13);

    // The image runs mirrored on the line.
    struct AreaCase {
        std::uint8_t mode;
        std::int16_t width, alignment, shift;
        int left, skip, copy;
    };
    // Widths and shifts are in dots, results in bytes. 400 dots are 50 bytes, which leaves 22 of
    // the 72 free: alignment 1 puts all 22 on the left, 2 puts 11. A shift of 8 dots takes one
    // byte off the left. With alignment 3 nothing is left to take, so a shift of 16 skips 2 image
    // bytes and copies 48. Width 0 means the full line, and the unknown alignment 7 gives left 0.
    for (const AreaCase& c : {AreaCase{3, 400, 1, 0, 22, 0, 50}, AreaCase{3, 400, 0, 8, 21, 0, 50},
                              AreaCase{3, 400, 2, 0, 11, 0, 50}, AreaCase{3, 400, 3, 16, 0, 2, 48},
                              AreaCase{3, 0, 1, 0, 0, 0, 72}, AreaCase{5, 400, 3, 0, 0, 0, 50},
                              AreaCase{3, 400, 7, 0, 0, 0, 50}}) {
        KovLinePrnParams p;
        p.mode = c.mode;
        // Mode 5 reads its own set of parameters, so the values must go into the set that matches
        // the mode.
        if (c.mode == 5) {
            p.linerlessLabel.printWidth = c.width;
            p.linerlessLabel.alignment = c.alignment;
            p.linerlessLabel.imageShift = c.shift;
        } else {
            p.linerless.printWidth = c.width;
            p.linerless.alignment = c.alignment;
            p.linerless.imageShift = c.shift;
        }
        const KovLinePrnPrintArea a = GeBEPrnPrintAreaSetIntern(p, 72, 72);
        EXPECT_EQ(a.left, c.left) << c.alignment;
        EXPECT_EQ(a.skip, c.skip) << c.alignment;
        EXPECT_EQ(a.copy, c.copy) << c.alignment;
        // Whatever is shifted or skipped, the three parts must fill the line exactly; in the skip
        // case 0 + 48 + 24 = 72.
        EXPECT_EQ(a.left + a.copy + a.right, 72);
    }

    struct StatusCase {
        std::uint8_t s[4];
        std::uint8_t flags, nearEnd, counterEnd, motor, head, taken, extra14;
    };
    // Bit 0 of the first byte works inverted: 0x81 means enough paper, 0x80 near the end. The
    // fourth byte is the last sync byte, where 2 reports a running motor and 3 does not.
    for (const StatusCase& c : {StatusCase{{0x81, 0x40, 0x10, 3}, 0, 0, 0, 0, 0, 1, 1},
                                StatusCase{{0x80, 0x40, 0x10, 2}, 0, 1, 0, 1, 0, 1, 1},
                                StatusCase{{0x8F, 0x40, 0x1B, 3}, KOVLINEPRN_STATUS_PAPER_OUT | KOVLINEPRN_STATUS_COVER_OPEN,
                                            0, 1, 0, 1, 0, 0}}) {
        KovLinePrnStatus st{};
        GebeStatusBytesDecode(c.s, 3, &st);
        EXPECT_EQ(st.flags, c.flags);
        EXPECT_EQ(st.nearPaperEnd, c.nearEnd);
        EXPECT_EQ(st.paperEndByCounter, c.counterEnd);
        EXPECT_EQ(st.motorRunning, c.motor);
        EXPECT_EQ(st.headOverheating, c.head);
        EXPECT_EQ(st.labelTaken, c.taken);
        EXPECT_EQ(st.extra14, c.extra14);
        EXPECT_EQ(st.sensorBit, 1);
        EXPECT_EQ(st.mode, 3);
    }
}

TEST_F(GebeTest, OpenIdentifiesAndSetsThePrinterUp) {
    ASSERT_NO_FATAL_FAILURE(Open());
    KovLinePrnId id{};
    ASSERT_EQ(KovLinePrnIdGet(handle_, &id), 6);
    EXPECT_TRUE(kov::backend_test::IdIs(id, 3, 0, 2, 3, 576));
    EXPECT_EQ(Rec().deviceId->vendorId, GEBE_VENDOR);
    EXPECT_STREQ(Rec().deviceId->serial, "GB0001");
    std::int16_t cap = 0;
    ASSERT_EQ(KovLinePrnCapGet(handle_, 12, &cap), 0);
    EXPECT_EQ(cap, 1016);
    const std::string writes = sim_.WritesText(printer_);
    // There is no bar between the two commands, so they must leave in a single write.
    EXPECT_NE(writes.find("<1E>[2:30,1:1]<1E>[2:30,2:1]"), std::string::npos) << writes;
    EXPECT_NE(writes.find("<1E>[5:30,0]|"), std::string::npos);
    EXPECT_NE(writes.find("<1E>[2:18,3:88]|"), std::string::npos) << "speed code 4";
    EXPECT_EQ(Rec().params->mode, KOVLINEPRN_MODE_LINERLESS);
}

TEST_F(GebeTest, SpeedStrobeAndVersion) {
    ASSERT_NO_FATAL_FAILURE(Open());
    int before = sim_.WriteCount(printer_);
    ASSERT_EQ(KovLinePrnSpeedSet(handle_, 3), 1);
    EXPECT_EQ(sim_.WritesText(printer_, before), "<1E>[2:18,3:66]|");
    std::uint8_t speed = 0;
    // The device answers with its own value, 66, which has to be turned back into speed code 3.
    EXPECT_EQ(Command(KOVLINEPRN_CMD_SPEED_GET, reinterpret_cast<std::intptr_t>(&speed)), 6);
    EXPECT_EQ(speed, 3);
    before = sim_.WriteCount(printer_);
    ASSERT_EQ(KovLinePrnStrobeTime(handle_, -4), 1);
    ASSERT_EQ(KovLinePrnStrobeTime(handle_, 4), 1);
    EXPECT_EQ(sim_.WritesText(printer_, before), "<1E>[2:18,6:24]|<1E>[2:18,6:26]|");

    KovLinePrnVersion v{};
    ASSERT_EQ(KovLinePrnVersionGet(handle_, &v), 6);
    // The first reply, V 107, splits by hundreds into 1 and 7. The fallback below splits by
    // thousands, so V 2034 gives 2 and 34.
    EXPECT_EQ(v.major, 1);
    EXPECT_EQ(v.minor, 7);
    // Without the first reply the second request: major v / 1000.
    sim_.VersionSet(printer_, "", "V 2034");
    ASSERT_EQ(KovLinePrnVersionGet(handle_, &v), 6);
    EXPECT_EQ(v.major, 2);
    EXPECT_EQ(v.minor, 34);
}

TEST_F(GebeTest, StatusTriplesMixedWithTextOrSplit) {
    ASSERT_NO_FATAL_FAILURE(Open());
    for (int mode : {0, 2, 3}) {
        sim_.StatusModeSet(printer_, mode);
        sim_.StatusSet(printer_, 0x8B, 0x40, 0x10);  // paper out, cover open
        KovLinePrnStatus status{};
        ASSERT_EQ(KovLinePrnStatusGet(handle_, &status), 15) << mode;
        EXPECT_EQ(status.flags, KOVLINEPRN_STATUS_PAPER_OUT | KOVLINEPRN_STATUS_COVER_OPEN) << mode;
        // A clean status follows the faulty one in each mode, so an old result kept by the driver
        // could not pass.
        sim_.StatusSet(printer_, 0x81, 0x40, 0x10);
        ASSERT_EQ(KovLinePrnStatusGet(handle_, &status), 15) << mode;
        EXPECT_EQ(status.flags, 0) << mode;
    }
    // Sync bytes between everything else: 2 while printing.
    const std::uint8_t busy[] = {0x02};
    sim_.OutputPush(printer_, busy, 1);
    sim_.StatusModeSet(printer_, 0);
    KovLinePrnStatus status{};
    // The reader thread picks up the pushed byte in its own time, so the first status may still
    // show the motor at rest.
    ASSERT_TRUE(kov::backend_test::WaitUntil([&] {
        return KovLinePrnStatusGet(handle_, &status) == 15 && status.motorRunning == 1;
    }));
    EXPECT_TRUE(LogHas("RCV Sync: 02"));
}

TEST_F(GebeTest, StatusWithoutAnswerTimesOut) {
    ASSERT_NO_FATAL_FAILURE(Open());
    kov::ScopedManualClock manual;  // the 1500 ms waits end at once
    // Mode 1 leaves status requests unanswered, which is why the test above runs only modes 0, 2
    // and 3.
    sim_.StatusModeSet(printer_, 1);
    KovLinePrnStatus status{};
    EXPECT_EQ(KovLinePrnStatusGet(handle_, &status), -9);
    EXPECT_TRUE(LogHas("Status request timed out!"));
    // The library resynchronised with a processor reset.
    EXPECT_NE(sim_.Events(printer_).find("RESET"), std::string::npos);
    // The threads that wait on the manual clock end before it goes.
    KovLinePrnClose(handle_);
    handle_ = 0;
}

TEST_F(GebeTest, ParametersAndThePaperEndLimit) {
    ASSERT_NO_FATAL_FAILURE(Open());
    KovLinePrnParameter e[1] = {};
    e[0].id = 222;
    e[0].value = 100;
    int before = sim_.WriteCount(printer_);
    ASSERT_EQ(Command(KOVLINEPRN_CMD_PARAMETERS_SET, reinterpret_cast<std::intptr_t>(e), 1), 1);
    EXPECT_EQ(e[0].sent, 1);
    // Clearing the entry drops the value and the sent mark of the previous call, so what is read
    // next comes from this one.
    e[0] = {};
    e[0].id = 222;
    ASSERT_EQ(Command(KOVLINEPRN_CMD_PARAMETERS_GET, reinterpret_cast<std::intptr_t>(e), 1), 1);
    EXPECT_EQ(e[0].value, 100);
    EXPECT_EQ(sim_.WriteCount(printer_), before) << "222 has no device traffic";
    for (int id : {213, 215, 217, 219, 220, 300}) {
        e[0] = {};
        e[0].id = id;
        EXPECT_EQ(Command(KOVLINEPRN_CMD_PARAMETERS_SET, reinterpret_cast<std::intptr_t>(e), 1), -4) << id;
    }
    e[0] = {};
    e[0].id = 300;
    EXPECT_EQ(Command(KOVLINEPRN_CMD_PARAMETERS_GET, reinterpret_cast<std::intptr_t>(e), 1), -4);
    EXPECT_EQ(sim_.WriteCount(printer_), before) << "refused ids send nothing";
    sim_.ParameterSet(printer_, 3, 42);
    e[0] = {};
    e[0].id = 214;
    ASSERT_EQ(Command(KOVLINEPRN_CMD_PARAMETERS_GET, reinterpret_cast<std::intptr_t>(e), 1), 1);
    EXPECT_EQ(e[0].value, 42);
    EXPECT_EQ(e[0].found, 1);

    // Near paper end: the paper counter (221) may run on 100 lines more.
    sim_.StatusSet(printer_, 0x80, 0x40, 0x10);
    struct Step {
        long long counter;
        bool out;
    };
    // The order matters: the first status near the end stores position 1000. At 1100 the counter
    // has run 100 lines, still within the limit set through 222; at 1101 it is 101 and paper out
    // is reported.
    for (const Step& s : {Step{1000, false}, Step{1100, false}, Step{1101, true}}) {
        sim_.ParameterSet(printer_, 20, s.counter);
        KovLinePrnStatus status{};
        ASSERT_EQ(KovLinePrnStatusGet(handle_, &status), 15);
        EXPECT_EQ(status.nearPaperEnd, 1);
        EXPECT_EQ((status.flags & KOVLINEPRN_STATUS_PAPER_OUT) != 0, s.out) << s.counter;
    }
    // Paper again: the stored position goes.
    sim_.StatusSet(printer_, 0x81, 0x40, 0x10);
    KovLinePrnStatus status{};
    ASSERT_EQ(KovLinePrnStatusGet(handle_, &status), 15);
    EXPECT_EQ(Rec().params->nearPaperEndPosition, 0u);
}

TEST_F(GebeTest, RowsReachThePrinterAsRenderedAndAsBitmap) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(KovLinePrnBmpPathSet((dir_ + "/dumps").c_str()), 0);
    std::vector<std::uint8_t> rows(4 * 72);
    // The bytes repeat only after 256, and each row starts with a different value, so swapped or
    // shifted rows are noticed.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i * 13 + 5);
    const int before = sim_.WriteCount(printer_);
    ASSERT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, static_cast<int>(rows.size()), rows.data(), 72), 0);
    EXPECT_EQ(sim_.WriteCount(printer_), before) << "rows wait for the flush";
    ASSERT_EQ(KovLinePrnFlush(handle_, nullptr), static_cast<int>(rows.size()));
    ASSERT_EQ(sim_.JobCount(printer_), 1);
    EXPECT_EQ(sim_.Job(printer_, 0), rows);
    // The rows go out between two short command writes, so the opening one is at the mark and the
    // closing one two further on.
    EXPECT_EQ(sim_.Write(printer_, before), (std::vector<std::uint8_t>{0x1B, 0x2F, 0x02, 0x02, 0x1B, 0x76, 0x02}));
    EXPECT_EQ(sim_.Write(printer_, before + 2), (std::vector<std::uint8_t>{0x1B, 0x71, 0x1B, 0x76, 0x03}));
    const std::string bmp = kov::backend_test::FileRead(dir_ + "/dumps/prn005_0001.bmp");
    // 62 bytes are the headers of a two-colour bitmap: 14 + 40 + 8 for the palette. A row of 72
    // bytes is a multiple of 4 and needs no padding.
    ASSERT_EQ(bmp.size(), 62u + rows.size());
    EXPECT_EQ(std::memcmp(bmp.data() + 62, rows.data(), rows.size()), 0);
    EXPECT_TRUE(LogHas("Data sent successfully"));

    // More rows than the band memory holds, right after the flush: the band
    // that goes out early feeds first (the call before carried no rows).
    std::vector<std::uint8_t> many(3000 * 72, 0x3C);
    int mark = sim_.WriteCount(printer_);
    ASSERT_GT(KovLinePrnWriteToPrinterBuffer(handle_, static_cast<int>(many.size()), many.data(), 72), 0);
    // The last four bytes are the feed command with a count of 12, in the same form as the feed of
    // 5 further down.
    EXPECT_EQ(sim_.Write(printer_, mark),
              (std::vector<std::uint8_t>{0x1B, 0x2F, 0x02, 0x02, 0x1B, 0x76, 0x02, 0x1B, 0x46, 0x00, 0x0C}));
    EXPECT_EQ(sim_.Write(printer_, mark + 2), (std::vector<std::uint8_t>{0x1B, 0x71, 0x1B, 0x76, 0x03}));
    mark = sim_.WriteCount(printer_);
    ASSERT_GT(KovLinePrnFlush(handle_, nullptr), 0);
    // Seven bytes mean the opening commands alone: the second band continues the first, so no feed
    // may come between them.
    EXPECT_EQ(sim_.Write(printer_, mark).size(), 7u);
    EXPECT_EQ(sim_.JobCount(printer_), 3);
    // Together the two bands must hold all 216000 bytes; where the split falls is left open.
    EXPECT_EQ(sim_.Job(printer_, 1).size() + sim_.Job(printer_, 2).size(), many.size());
    // Feeds and cuts outside a transaction go out at once.
    mark = sim_.WriteCount(printer_);
    EXPECT_EQ(KovLinePrnFeed(handle_, 5), 1);
    EXPECT_EQ(KovLinePrnPaperCut(handle_, 1, 2), 8);
    // Feed and cut are separate writes. The "$" is the printable form of byte 0x24, so the feed
    // after the cut has a count of 36.
    EXPECT_EQ(sim_.WritesText(printer_, mark), "<1B>F<00><05><1B>q|<1B>e<00><00><1B>F<00>$|");
}

// Both printers are attached before the first open, so the second open has to pass over the one
// already in use; the serial number tells which was taken.
TEST_F(GebeTest, SecondPrinterOpensTheOtherDevice) {
    const int second = sim_.PrinterAdd("GB0002", GEBE_PRINTER_MODE);
    ASSERT_NO_FATAL_FAILURE(Open());
    const int other = KovLinePrnOpen(KOVLINEPRN_ID_GEBE2);
    ASSERT_NE(other, 0) << Log();
    EXPECT_STREQ(kov::lineprn_test::RecordGet(other)->deviceId->serial, "GB0002");
    KovLinePrnStatus status{};
    EXPECT_EQ(KovLinePrnStatusGet(other, &status), 15);
    EXPECT_EQ(KovLinePrnStatusGet(handle_, &status), 15);
    KovLinePrnClose(other);
    EXPECT_NE(sim_.Events(second).find("CLOSE"), std::string::npos);
    // The first printer still works after the other closed.
    EXPECT_EQ(KovLinePrnStatusGet(handle_, &status), 15);
}

TEST_F(GebeTest, OpenFailsWithoutPrinterOrLibrary) {
    sim_.Reset();
    EXPECT_EQ(KovLinePrnOpen(KOVLINEPRN_ID_GEBE1), 0);
    // With a printer present again, the missing library is the only reason left for the next open
    // to fail.
    sim_.PrinterAdd("GB0001", GEBE_PRINTER_MODE);
    setenv("KOV_LIB_DIR", dir_.c_str(), 1);
    EXPECT_EQ(KovLinePrnOpen(KOVLINEPRN_ID_GEBE1), 0);
    setenv("KOV_LIB_DIR", GEBE_SIM_DIR, 1);
    // A normal open at the end shows that the failed attempts left nothing behind that blocks a
    // later one.
    ASSERT_NO_FATAL_FAILURE(Open());
}

}  // namespace
