/*
 * Checks the R5 back-end by the exact command lines the simulated printer receives and by the
 * results the library returns. Most tests open a printer through the fixture, change the
 * parameters in the record or the state of the simulator, run a library call or a single worker
 * command, and compare the recorded lines in order. Because the recording grows with each call,
 * tests clear it between steps they want to compare separately. The rest cover print jobs,
 * failures of the connection and waits that run on a replaceable clock.
 */
#include <cstring>
#include <string>
#include <vector>

#include "printcore/device/r5/kovr5.h"
#include "printcore/device/r5/tests/r5_test_env.h"

namespace {

using r5test::R5Test;
using Lines = std::vector<std::string>;

TEST(R5Commands, LinesStayBelowEightyCharacters) {
    int count = 0;
    KovR5PrnCommandTable(&count);
    EXPECT_EQ(count, 56);
    // Misspellings as the printer knows them.
    EXPECT_NE(KovR5PrnCommandFind("Recognice.Paper"), nullptr);
    EXPECT_NE(KovR5PrnCommandFind("Get.Lable.Counter"), nullptr);
    char line[128];
    // There is no blank between the id and the value. The name has 21 characters, the blank 1,
    // "id=203" 6 and "value=120" 9, which makes 37.
    EXPECT_EQ(KovR5PrnCommandFormat(line, sizeof line, KovR5PrnCommandFind("Set.Printer.Parameter"), 203, "120"),
              37);
    EXPECT_STREQ(line, "Set.Printer.Parameter id=203value=120");
    // A command without arguments is the bare name, with no blank after it.
    EXPECT_EQ(KovR5PrnCommandFormat(line, sizeof line, KovR5PrnCommandFind("Get.State")), 9);
    EXPECT_STREQ(line, "Get.State");
    // The part before the value has 34 characters, so 45 times x fill the line to 79, the longest
    // one allowed.
    const std::string long79(79 - std::strlen("Set.Printer.Parameter id=101value="), 'x');
    EXPECT_EQ(KovR5PrnCommandFormat(line, sizeof line, KovR5PrnCommandFind("Set.Printer.Parameter"), 101,
                                    long79.c_str()),
              79);
    // The buffer has 128 bytes and could hold this line, so it is the limit of the protocol that
    // refuses it.
    const std::string long80 = long79 + "x";
    EXPECT_EQ(KovR5PrnCommandFormat(line, sizeof line, KovR5PrnCommandFind("Set.Printer.Parameter"), 101,
                                    long80.c_str()),
              0);
    EXPECT_STREQ(line, "");
}

TEST_F(R5Test, OpenFindsThePrinter) {
    ASSERT_NO_FATAL_FAILURE(Open());
    KovLinePrnPrinter& rec = Rec();
    EXPECT_EQ(rec.deviceId->productId, R5_PRODUCT);
    // The serial number is what keeps two R5 records from taking the same printer, as the last
    // check of this test relies on.
    EXPECT_STREQ(rec.deviceId->serial, "R50001");
    EXPECT_EQ(rec.statusPoll, 1);
    KovLinePrnId id{};
    ASSERT_EQ(KovLinePrnIdGet(handle_, &id), 6);
    EXPECT_EQ(id.widthClass, 4);
    std::int16_t cap = 0;
    ASSERT_EQ(KovLinePrnCapGet(handle_, 12, &cap), 0);
    EXPECT_EQ(cap, 127);
    ASSERT_EQ(KovLinePrnCapGet(handle_, 8, &cap), 0);
    EXPECT_EQ(cap, 0);
    EXPECT_EQ(rec.params->linerlessFormFeedBase, 168);
    // The second R5 record finds no other printer.
    EXPECT_EQ(KovLinePrnOpen(KOVLINEPRN_ID_R5_2), 0);
}

TEST_F(R5Test, SettingsSendTheirCommandLines) {
    ASSERT_NO_FATAL_FAILURE(Open());
    KovLinePrnParams& p = *Rec().params;
    p.speed = 0;
    EXPECT_EQ(Command(KOVLINEPRN_CMD_SPEED_SET), 0);
    EXPECT_TRUE(Commands().empty()) << "speed 0 sends nothing";
    p.speed = 3;
    EXPECT_GT(Command(KOVLINEPRN_CMD_SPEED_SET), 0);
    EXPECT_EQ(Commands(), Lines{"Set.Motor.Speed speed=3"});

    struct Case {
        std::int16_t position, offset;
        const char* line;
    };
    // The offset is 30 in both cases, so the step from 5 to 15 comes from the position value
    // alone.
    for (const Case& c : {Case{20, 30, "Set.Position.After.Printing position=5"},
                          Case{40, 30, "Set.Position.After.Printing position=15"}}) {
        // Without this the lines of the earlier steps would still be in the list and the
        // comparison with a single line would fail.
        sim_->ClearWrites();
        p.label.positionValue = c.position;
        p.label.labelOffset = c.offset;
        EXPECT_GT(Command(KOVLINEPRN_CMD_FORM_FEED_SET), 0);
        EXPECT_EQ(Commands(), Lines{c.line});
    }
    sim_->ClearWrites();
    p.mode = KOVLINEPRN_MODE_LABEL;
    // A distance of 0 returns 0 and sends nothing, which is why the list below starts with the
    // 500.
    p.label.maxLinesBetweenLabels = 0;
    EXPECT_EQ(Command(KOVLINEPRN_CMD_MAX_DISTANCE_SET), 0);
    p.label.maxLinesBetweenLabels = 500;
    EXPECT_GT(Command(KOVLINEPRN_CMD_MAX_DISTANCE_SET), 0);
    EXPECT_EQ(Command(KOVLINEPRN_CMD_MODE_SET), 1);
    // The strobe byte goes out whole and in decimal: 0x85 is 133.
    p.strobe = 0x85;
    EXPECT_EQ(Command(KOVLINEPRN_CMD_STROBE_TIME), 0);
    EXPECT_GT(Command(KOVLINEPRN_CMD_SENSOR_REFRESH), 0);
    // The threshold must not be read as an argument: the command sent for it carries no number, so
    // the 80 appears nowhere in the list.
    p.ticket.sensorThreshold = 80;
    p.mode = KOVLINEPRN_MODE_TICKET;
    EXPECT_GT(Command(KOVLINEPRN_CMD_THRESHOLD_SET), 0);
    EXPECT_EQ(Commands(), (Lines{"Set.Label.Length numLines=500", "Set.Paper.Type paperType=2",
                                 "Set.Brightness brightness=133", "Recognice.Paper", "Learn.Paper.End"}));
    // Without a paper mode neither command has anything to send, and both report the general
    // error.
    p.mode = KOVLINEPRN_MODE_NONE;
    EXPECT_EQ(Command(KOVLINEPRN_CMD_MODE_SET), -10);
    EXPECT_EQ(Command(KOVLINEPRN_CMD_STROBE_TIME), -10);
}

TEST_F(R5Test, StatusVersionAndLightBarrier) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // Three state bits are set. Two of them come back in flags and one in the separate overheating
    // field; the label bit is left out to show that it stays 0.
    sim_->SetState(1 | 4 | 8);
    KovLinePrnStatus status{};
    ASSERT_EQ(KovLinePrnStatusGet(handle_, &status), 15);
    EXPECT_EQ(status.flags, KOVLINEPRN_STATUS_PAPER_OUT | KOVLINEPRN_STATUS_COVER_OPEN);
    EXPECT_EQ(status.headOverheating, 1);
    EXPECT_EQ(status.labelTaken, 0);

    sim_->SetVersion("major=0 minor=7 date=01.02.2019");
    KovLinePrnVersion v{};
    ASSERT_EQ(KovLinePrnVersionGet(handle_, &v), 6);
    EXPECT_TRUE(kov::backend_test::VersionIs(v, 1, 7, 1, 1, 2017));
    // A reply that breaks off before the minor number does not match the format and must give an
    // error, not half a version.
    sim_->SetVersion("major=2");
    EXPECT_LT(KovLinePrnVersionGet(handle_, &v), 0);

    // The first number answers the light barrier value, the second the threshold. They differ so
    // that a mix-up of the two commands would show.
    sim_->SetLightBarrier(77, 91);
    std::uint8_t value = 0;
    EXPECT_EQ(KovLinePrnAdValueGet(handle_, &value), 1);
    EXPECT_EQ(value, 77);
    EXPECT_TRUE(Received("Get.LightBarrier.Value lightBarrier=0"));
    // The gap belongs to label mode, and its value is stored in the label settings as well as
    // returned.
    Rec().params->mode = KOVLINEPRN_MODE_LABEL;
    sim_->SetState(0);
    EXPECT_EQ(Command(KOVLINEPRN_CMD_GAP_GET, reinterpret_cast<std::intptr_t>(&value)), 1);
    EXPECT_EQ(value, 91);
    EXPECT_EQ(Rec().params->label.gapValue, 91);

    // A reply that matches no format.
    sim_->SetGarbageReply(true);
    // The same unusable reply gives a different error for each command, so callers can't test for
    // one common code.
    EXPECT_EQ(Command(KOVLINEPRN_CMD_AD_VALUE_GET, reinterpret_cast<std::intptr_t>(&value)), -16);
    EXPECT_EQ(Command(KOVLINEPRN_CMD_GAP_GET, reinterpret_cast<std::intptr_t>(&value)), -10);
}

TEST_F(R5Test, NoReplyIsAUsbError) {
    kov::ScopedManualClock manual;  // the read time-outs end at once
    ASSERT_NO_FATAL_FAILURE(Open());
    sim_->SetNoReply(true);
    KovLinePrnStatus status{};
    // Silence is told apart from an unusable reply, which gives -16 or -10 in the test above.
    EXPECT_EQ(Command(KOVLINEPRN_CMD_STATUS_GET, reinterpret_cast<std::intptr_t>(&status)), -9);
    // Closed here while the manual clock is still in place, since that object ends with the test
    // body. The zeroed handle marks the printer as closed for the fixture.
    KovLinePrnClose(handle_);
    handle_ = 0;
}

TEST_F(R5Test, ThreeLinesAndAFlushAreOnePrintJob) {
    ASSERT_NO_FATAL_FAILURE(Open());
    std::vector<std::uint8_t> rows(3 * 80);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i * 5 + 2);
    ASSERT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, static_cast<int>(rows.size()), rows.data(), 80), 0);
    EXPECT_TRUE(sim_->Writes().empty()) << "the band call sends nothing";
    // The result counts row bytes only, 3 x 80 = 240, without header and padding.
    ASSERT_EQ(KovLinePrnFlush(handle_, nullptr), 240);
    const auto writes = sim_->Writes();
    ASSERT_EQ(writes.size(), 1u);
    // 30 header bytes and 240 row bytes make 270, rounded up to the next multiple of 32, which is
    // 288.
    ASSERT_EQ(writes[0].size(), 288u);
    // The text has 29 characters. Giving the length 30 takes the closing NUL into the comparison,
    // as the printer expects it in the header.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(writes[0].data()), 30),
              std::string("Start.Printjob numLines=00003", 30));
    const auto jobs = sim_->Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0].wellFormed);
    EXPECT_EQ(jobs[0].rows, rows);
}

TEST_F(R5Test, AFailedJobWriteIsRepeatedAfterResynchronising) {
    ASSERT_NO_FATAL_FAILURE(Open());
    std::vector<std::uint8_t> rows(3 * 80, 0x77);
    ASSERT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, static_cast<int>(rows.size()), rows.data(), 80), 0);
    // The fault is set after the band call, which sends nothing, so it hits the job itself. Only
    // one write fails and the repeated one gets through.
    kov::usb::UsbFaults faults;
    faults.failWrites = 1;
    kov::usb::UsbRegistry::Instance().SetFaults(sim_->UsbId(), faults);
    EXPECT_EQ(KovLinePrnFlush(handle_, nullptr), 240);
    // The rows waited in the band memory through the reopen and went out once.
    const auto jobs = sim_->Jobs();
    // One job also shows that the repeat did not print the rows twice.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].rows, rows);
    EXPECT_TRUE(LogHas("Make USB resynchronisation"));
}

TEST_F(R5Test, FeedsBetweenBandsKeepTheirOrder) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // In this mode the feed waits with the bands until the flush instead of going out at once.
    ASSERT_EQ(KovLinePrnSetTransactionMode(handle_, 1), 0);
    std::vector<std::uint8_t> row(80, 0x0F);
    ASSERT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, 80, row.data(), 80), 0);
    ASSERT_GE(KovLinePrnFeed(handle_, 12), 0);
    ASSERT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, 80, row.data(), 80), 0);
    EXPECT_TRUE(sim_->Writes().empty());
    ASSERT_GT(KovLinePrnFlush(handle_, nullptr), 0);
    // The feed splits the rows into two jobs of one line each. Joining them into one job of two
    // lines would move the feed to the wrong place on the paper.
    EXPECT_EQ(Commands(), (Lines{"Start.Printjob numLines=00001", "Paper.Feed numLines=12",
                                 "Start.Printjob numLines=00001"}));
}

TEST_F(R5Test, AsynchronousJobsReportTheirState) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(KovLinePrnSetAsyncMode(handle_, 1), 0);
    EXPECT_TRUE(Received("Set.Get.State.After.Printing OnOff=1"));
    EXPECT_EQ(sim_->Async(), 1);
    // Set before the job, because the printer reports its state by itself after printing.
    sim_->SetState(1);
    std::vector<std::uint8_t> row(80, 0xF0);
    ASSERT_GE(KovLinePrnWriteToPrinterBuffer(handle_, 80, row.data(), 80), 0);
    std::uint8_t fresh = 0;
    KovLinePrnStatus status{};
    ASSERT_GE(KovLinePrnFlushEx(handle_, nullptr, &fresh, &status), 0);
    // The next call waits for the one in flight.
    ASSERT_GE(KovLinePrnFlushEx(handle_, nullptr, &fresh, &status), 0);
    EXPECT_EQ(sim_->Jobs().size(), 1u);
    EXPECT_EQ(Rec().async->last.flags & KOVLINEPRN_STATUS_PAPER_OUT, KOVLINEPRN_STATUS_PAPER_OUT);
}

TEST_F(R5Test, TrainingFeedsInStepsOfAtMost255) {
    ASSERT_NO_FATAL_FAILURE(Open());
    KovLinePrnParams& p = *Rec().params;
    p.mode = KOVLINEPRN_MODE_LABEL;
    // The feeds below add up to 255 + 255 + 126 = 636 lines, one and a half times 400 + 24. They
    // are split because a feed takes its line count as one byte.
    p.label.labelLength = 400;
    p.label.linesBetweenLabels = 24;
    EXPECT_EQ(Command(KOVLINEPRN_CMD_TRAIN), 0);
    EXPECT_EQ(Commands(), (Lines{"Paper.Feed numLines=255", "Paper.Feed numLines=255", "Paper.Feed numLines=126",
                                 "Get.State", "Get.LightBarrier.Threshold", "Paper.Feed numLines=0", "Get.State"}));
    // Ticket mode learns the paper end from the light barrier.
    sim_->ClearWrites();
    p.mode = KOVLINEPRN_MODE_TICKET;
    // Only the first number is asked for in ticket mode: a reading of 50 becomes the threshold 65,
    // and the 90 is not requested.
    sim_->SetLightBarrier(50, 90);
    EXPECT_EQ(Command(KOVLINEPRN_CMD_TRAIN), 0);
    EXPECT_EQ(p.ticket.sensorThreshold, 65);
    EXPECT_EQ(Commands(), (Lines{"Get.LightBarrier.Value lightBarrier=0", "Get.State", "Learn.Paper.End"}));
}

TEST_F(R5Test, ParametersGoAsTextAndComeBack) {
    ASSERT_NO_FATAL_FAILURE(Open());
    KovLinePrnParameter e[2] = {};
    e[0].id = 203;
    e[0].value = 150;
    e[1].id = 211;
    e[1].value = 7;
    // The result is the number of entries handled.
    EXPECT_EQ(Command(KOVLINEPRN_CMD_PARAMETERS_SET, reinterpret_cast<std::intptr_t>(e), 2), 2);
    // Id 211 has a command of its own and does not go through the general parameter command like
    // 203.
    EXPECT_EQ(Commands(), (Lines{"Set.Printer.Parameter id=203value=150", "Set.Position.After.Printing position=7"}));
    EXPECT_EQ(sim_->Parameter(203), "150");
    EXPECT_EQ(e[0].sent, 1);
    // The entries are cleared so that the values checked below can only come from the printer.
    e[0] = {};
    e[0].id = 203;
    e[1] = {};
    e[1].id = 204;
    EXPECT_EQ(Command(KOVLINEPRN_CMD_PARAMETERS_GET, reinterpret_cast<std::intptr_t>(e), 2), 2);
    EXPECT_EQ(e[0].value, 150);
    EXPECT_EQ(e[1].value, 40);
    // The cache of device values starts at id 201, so 204 is kept at index 3.
    EXPECT_EQ(Rec().params->deviceValues[204 - 201], 40u);

    sim_->ClearWrites();
    e[0] = {};
    // An id the back-end does not know is refused in both directions.
    e[0].id = 300;
    EXPECT_EQ(Command(KOVLINEPRN_CMD_PARAMETERS_SET, reinterpret_cast<std::intptr_t>(e), 1), -4);
    EXPECT_EQ(Command(KOVLINEPRN_CMD_PARAMETERS_GET, reinterpret_cast<std::intptr_t>(e), 1), -4);
    // A text that makes the line 80 characters or longer: -4, nothing sent.
    e[0] = {};
    e[0].id = 101;
    // 34 characters before the text and 63 of text would make a line of 97.
    std::memset(e[0].text, 'T', 63);
    EXPECT_EQ(Command(KOVLINEPRN_CMD_PARAMETERS_SET, reinterpret_cast<std::intptr_t>(e), 1), -4);
    // The entry must not be marked as sent when its line was refused.
    EXPECT_EQ(e[0].sent, 0);
    EXPECT_TRUE(Commands().empty());
}

TEST_F(R5Test, EndlessMotorIsGivenUp) {
    ASSERT_NO_FATAL_FAILURE(Open());
    sim_->SetEndlessMotor(true);
    // The wait is measured on the clock, which is real time plus the sleeps
    // that take none: under load part of the 30 s passes for real.
    const std::int64_t before = clock_.MonotonicNs();
    EXPECT_EQ(Command(KOVLINEPRN_CMD_MOTOR_STOPPED), -10);
    // The bound lies slightly below the 30 s limit, to leave room for rounding in the measured
    // wait.
    EXPECT_GE(clock_.MonotonicNs() - before, 29'900'000'000LL);
    sim_->SetEndlessMotor(false);
    // Giving up leaves the record usable: once the motor stands, the same command succeeds.
    EXPECT_EQ(Command(KOVLINEPRN_CMD_MOTOR_STOPPED), 0);
}

TEST_F(R5Test, StatusPollResynchronisesAnUnpluggedPrinter) {
    kov::ScopedManualClock manual;  // the 10 s poll comes at once (the worker waits on this clock)
    ASSERT_NO_FATAL_FAILURE(Open());
    sim_->Unplug();
    // Plugging in waits for this entry, because otherwise the printer could be back before a poll
    // had noticed the loss, and the test would prove nothing.
    ASSERT_TRUE(kov::backend_test::WaitUntil([&] { return LogHas("Resynchronisation error: Can't open printer"); }));
    sim_->Plug();
    // The poll opens the printer again by itself.
    ASSERT_TRUE(kov::backend_test::WaitUntil([&] {
        // Exactly one open handle means that the printer was reopened and that the lost handle was
        // not left behind.
        return kov::usb::UsbRegistry::Instance().OpenCount(sim_->UsbId()) == 1;
    }));
    // The worker waits on the manual clock, so it is stopped before that clock goes away.
    KovLinePrnClose(handle_);
    handle_ = 0;
}

}  // namespace
