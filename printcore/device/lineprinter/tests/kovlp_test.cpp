// The line-printer back-end against the simulated printers: decoding,
// opening, the request set, motor waits, training, resynchronisation.
#include <cstring>

#include "printcore/device/backendtest/record_checks.h"
#include "printcore/device/kovlineprn_band.h"
#include "printcore/device/lineprinter/tests/lp_test_env.h"

namespace {

using namespace lptest;
using kov::lineprn_test::RecordGet;
using kov::lineprn_test::RunWorkerCommand;
using kov::usb::UsbRegistry;

// The kind byte packs four fields. In these rows bit 2 set goes with resolution 0 and bit 2 clear
// with 1, and the low two bits give the printer number, where both 00 and 11 read 0. Bits 4 and 5
// select the width class: 01 gives 2, 10 gives 1 and 11 gives 4. So 0x15 (0001 0101) is kind 1,
// width class 2, resolution 0, number 1. With bit 7 set, bit 3 tells kind 4 (0x88) from kind 2
// (0x85).
TEST(KovLpDecode, KindBytes) {
    struct Case {
        std::uint8_t byte;
        int kind, widthClass, resolution, number;
    };
    const Case cases[] = {
        {0x11, 1, 2, 1, 1}, {0x15, 1, 2, 0, 1}, {0x85, 2, 0, 0, 1}, {0x4A, 3, 0, 1, 2}, {0x88, 4, 0, 1, 0},
        {0x27, 1, 1, 0, 0}, {0x31, 1, 4, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.byte);
        KovLinePrnKind k;
        KovLinePrnKindDecode(c.byte, &k);
        EXPECT_EQ(k.kind, c.kind);
        EXPECT_EQ(k.widthClass, c.widthClass);
        EXPECT_EQ(k.resolution, c.resolution);
        EXPECT_EQ(k.printerNumber, c.number);
        EXPECT_EQ(k.setByte, 1);
        EXPECT_EQ(k.dotsPerLine, 0);
    }
}

// The build number comes from the last two bytes as two decimal digits each: 12 and 34 make 12 *
// 100 + 34 = 1234, and 0 and 9 make 9. Only a major of 0 is replaced; a major of 2 stays 2.
TEST(KovLpDecode, VersionBytesAndAMajorOfZeroReadsOne) {
    KovLinePrnVersion v{};
    KovLinePrnVersionDecode({0, 5, 7, 8, 12, 34}, &v);
    EXPECT_TRUE(kov::backend_test::VersionIs(v, 1, 5, 7, 8, 1234));
    KovLinePrnVersionDecode({2, 0, 0, 0, 0, 9}, &v);
    EXPECT_EQ(v.major, 2);
    EXPECT_EQ(v.build, 9);
}

class KovLpTest : public LinePrinterTest {};

// Each row forces the two raw status bytes and the A/D reading, then checks what StatusGet makes
// of them. On 0x66 in ticket mode a reading above the threshold means no paper: 120 against 100
// sets flag 0x01, 90 does not. In label mode it is the other way round: on 0x65 the limit is the
// gap less the margin, 110 - 12 = 98, so 99 sees paper and 50 does not.
TEST_F(KovLpTest, StatusBytesPerProductAndModeWithThePaperSensorComparison) {
    struct Case {
        const char* name;
        std::uint16_t product;
        std::uint8_t kindByte, mode, s0, s1, ad;
        std::uint8_t threshold, gap;
        std::uint8_t flags, reportedMode, motor;
    };
    const Case cases[] = {
        {"ticket: sensor below the threshold sees paper", 0x66, 0x15, 1, 0x00, 0x00, 90, 100, 110, 0x00, 1, 0},
        {"ticket: the printer's own paper out stays", 0x66, 0x15, 1, 0x01, 0x00, 90, 100, 110, 0x01, 1, 0},
        {"ticket: sensor above the threshold sees none", 0x66, 0x15, 1, 0x00, 0x00, 120, 100, 110, 0x01, 1, 0},
        {"motor running: no comparison", 0x66, 0x15, 1, 0x01, 0x01, 120, 100, 110, 0x01, 1, 1},
        {"threshold not learnt: no answer", 0x66, 0x15, 1, 0x03, 0x00, 120, 255, 110, 0x03, 1, 0},
        {"label printer in label mode: gap with margin 12", 0x65, 0x85, 2, 0x01, 0x80, 50, 100, 110, 0x03, 2, 0},
        {"label printer in label mode: paper seen", 0x65, 0x85, 2, 0x01, 0x80, 99, 100, 110, 0x02, 2, 0},
        {"0x68 in ticket mode: cover, no comparison", 0x68, 0x85, 1, 0x81, 0x00, 200, 100, 110, 0x05, 1, 0},
        {"0x68 in label mode: paper seen", 0x68, 0x85, 2, 0x01, 0x80, 200, 100, 110, 0x02, 2, 0},
        {"0x68 in label mode: no paper", 0x68, 0x85, 2, 0x01, 0x80, 50, 100, 110, 0x03, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sim = AddPrinter(Config(c.product, "SN0001", c.kindByte));
        const int h = Open(1);
        ASSERT_NE(h, 0);
        // Ticket rows send no mode request of their own and run in the mode the open leaves
        // behind.
        if (c.mode != KOVLINEPRN_MODE_TICKET) {
            ASSERT_GT(KovLinePrnModeSet(h, c.mode), 0);
        }
        // The two limits are written straight into the record, with no request to the printer, so
        // the comparison has to work from the host's copies.
        auto rec = RecordGet(h);
        rec->params->ticket.sensorThreshold = c.threshold;
        rec->params->label.gapValue = c.gap;
        sim->ForceStatus(c.s0, c.s1);
        sim->SetAdValue(c.ad);
        KovLinePrnStatus st{};
        // The comparison can clear the printer's own paper-out bit as well as set it: the label
        // rows that see paper start with s0 = 0x01 and still end with flags 0x02.
        EXPECT_EQ(KovLinePrnStatusGet(h, &st), 15);
        EXPECT_EQ(st.flags, c.flags);
        EXPECT_EQ(st.mode, c.reportedMode);
        EXPECT_EQ(st.motorRunning, c.motor);
        Close(h);
        // All rows use the same serial and open printer 1, so the fixture drops its reference here
        // and the local pointer goes at the end of the body, before the next row adds its printer.
        sims_.clear();
    }
    // The other status bits.
    auto sim = AddPrinter(Config(0x66));
    const int h = Open(1);
    // Three bits in the first byte and one in the second account for the four fields checked
    // below. None of them may leak into flags, which has to stay 0.
    sim->ForceStatus(0x2C, 0x08);
    KovLinePrnStatus st{};
    ASSERT_EQ(KovLinePrnStatusGet(h, &st), 15);
    EXPECT_EQ(st.headOverheating, 1);
    EXPECT_EQ(st.labelTaken, 1);
    EXPECT_EQ(st.commandError, 1);
    EXPECT_EQ(st.sensorBit, 1);
    EXPECT_EQ(st.flags, 0);
}

// The printer numbers come from the low two bits of the kind byte: 0x16 ends in 10 and is number
// 2, 0x15 ends in 01 and is number 1. Number 2 is added first, so Open(1) fails this test if it
// simply takes the first device it finds.
TEST_F(KovLpTest, OpenSkipsAPrinterThatAnswersToTheOtherId) {
    auto second = AddPrinter(Config(0x66, "SN0001", 0x16));  // printer number 2
    auto first = AddPrinter(Config(0x66, "SN0002", 0x15));   // printer number 1
    const int h1 = Open(1);
    ASSERT_NE(h1, 0);
    EXPECT_EQ(std::string(RecordGet(h1)->deviceFragment), first->Fragment());
    const int h2 = Open(2);
    ASSERT_NE(h2, 0);
    EXPECT_EQ(std::string(RecordGet(h2)->deviceFragment), second->Fragment());
    // The record holds the identification, the band memory and the line printers' cut base.
    auto rec = RecordGet(h1);
    EXPECT_EQ(rec->deviceId->productId, 0x66);
    EXPECT_NE(rec->bandMemory, nullptr);
    EXPECT_EQ(rec->params->linerlessFormFeedBase, 128);
    EXPECT_EQ(rec->statusPoll, 0);  // the fixture's binding; the back-end itself polls
    // DirectRecord applies the back-end itself and so goes round the override that the fixture
    // installs for printers 1 and 2; that is why the poll is on here.
    DirectRecord plain;
    EXPECT_EQ(plain->statusPoll, 1);
}

// The first pair keeps product id 0x65, which real printers in these tests use, so a matching
// product alone must not be enough. A refused open also has to leave nothing behind: no device in
// the record and an open count of 0. The record's destructor still calls KovLinePrnCloseIntern,
// which therefore has to accept a record without a device.
TEST_F(KovLpTest, ForeignDevicesAreRefusedWithMinus15) {
    const std::pair<std::uint16_t, std::uint16_t> ids[] = {{0x03EB, 0x65}, {0x11B2, 0x2FFD}};
    for (const auto& [vendor, product] : ids) {
        SCOPED_TRACE(product);
        auto sim = AddPrinter(Config(0x65));
        sim->SetForeignIds(vendor, product);
        DirectRecord r;
        EXPECT_EQ(KovLinePrnOpenIntern(r.get()), KOVLINEPRN_ERR_WRONG_DEVICE);
        EXPECT_EQ(r->device, KOVLINEPRN_NO_DEVICE);
        EXPECT_EQ(UsbRegistry::Instance().OpenCount(sim->UsbId()), 0);
        sims_.clear();
    }
    auto sim = AddPrinter(Config(0x65));
    sim->SetForeignIds(0x03EB, 0x65);
    EXPECT_EQ(Open(1), 0);
    // The log prints the error as 32-bit hexadecimal: fffffff1 is -15.
    EXPECT_EQ(LogCount("KovLinePrnOpen open intern errno = fffffff1"), 1);
}

TEST_F(KovLpTest, MotorWaitPollsEvery10MsAndGivesUpAfter30s) {
    auto sim = AddPrinter(Config(0x66));
    DirectRecord r;
    ASSERT_EQ(KovLinePrnOpenIntern(r.get()), 0);
    // Counts the status requests since the last ClearWrites. It reads the raw writes because
    // Requests() filters out exactly these.
    auto polls = [&] {
        int n = 0;
        for (const Bytes& w : sim->Writes()) n += w == Bytes{0x01, 0x20};
        return n;
    };
    // Bit 6 is no motor bit: one poll.
    sim->ClearWrites();
    sim->ForceStatus(0x00, 0x40);
    std::int64_t slept = Clock().SleptNs();
    EXPECT_EQ(KovLinePrnMotorStoppedIntern(r.get(), nullptr), 0);
    EXPECT_EQ(polls(), 1);
    EXPECT_EQ(Clock().SleptNs(), slept);
    // After a feed the motor runs for three polls (s1 = 0x01): four polls, 10 ms apart.
    sim->ClearForcedStatus();
    sim->SetMotorPolls(3);
    ASSERT_EQ(KovLinePrnFeedIntern(r.get(), 5), 1);
    EXPECT_EQ(r->motorRunning, 1);
    sim->ClearWrites();
    slept = Clock().SleptNs();
    EXPECT_EQ(KovLinePrnMotorStoppedIntern(r.get(), nullptr), 0);
    EXPECT_EQ(polls(), 4);
    // The first three polls see the motor running and each is followed by a 10 ms sleep; the
    // fourth sees it stopped and returns without sleeping, so 3 * 10 ms = 30,000,000 ns.
    EXPECT_EQ(Clock().SleptNs() - slept, 30'000'000LL);
    EXPECT_EQ(r->motorRunning, 0);
    // A motor that never stops.
    sim->ClearForcedStatus();
    sim->SetEndlessMotor(true);
    // The manual clock moves on with the waits, so the 30 s pass without real waiting. The upper
    // bound of 30.1 s leaves room for ten poll intervals beyond the limit.
    const std::int64_t before = Clock().MonotonicNs();
    EXPECT_EQ(KovLinePrnMotorStoppedIntern(r.get(), nullptr), KOVLINEPRN_ERR_GENERAL);
    EXPECT_GE(Clock().MonotonicNs() - before, 30'000'000'000LL);
    EXPECT_LT(Clock().MonotonicNs() - before, 30'100'000'000LL);
    EXPECT_EQ(LogCount("KovLinePrnMotorStoppedIntern motor still running"), 1);
    // The feed behind it goes out all the same (the wait only logs).
    sim->ClearWrites();
    // The feed runs its own motor wait first, and that wait times out as well. The log count of 1
    // below also shows that the earlier feed of 5 did not time out.
    EXPECT_EQ(KovLinePrnFeedIntern(r.get(), 9), 1);
    EXPECT_TRUE(Sent(*sim, {0x01, 0x04, 0x09}));
    EXPECT_EQ(LogCount("KovLinePrnFeedIntern. Motor not stopped"), 1);
}

TEST_F(KovLpTest, SettersSendTheirRequestsOrNothing) {
    auto sim = AddPrinter(Config(0x66));
    DirectRecord r;
    ASSERT_EQ(KovLinePrnOpenIntern(r.get()), 0);
    KovLinePrnParams& p = *r->params;
    sim->ClearWrites();
    // Values of 0 are not sent.
    p.mode = KOVLINEPRN_MODE_LABEL;
    p.label.gapValue = 0;
    // The setters return the same 1, 2 and 1 here as further down, where their requests do go out.
    // A caller cannot tell from the result that a value of 0 was skipped.
    EXPECT_EQ(KovLinePrnGapBetweenLabelsSetIntern(r.get()), 1);
    EXPECT_EQ(KovLinePrnMaxDistanceBetweenLabelsSetIntern(r.get()), 2);
    EXPECT_EQ(KovLinePrnSpeedSetIntern(r.get()), 1);
    EXPECT_TRUE(Requests(*sim).empty());
    // Speed and its default; no output is a parameter error.
    std::uint8_t speed = 0;
    // A speed of 0 in the parameter block means not set, and the getter reports 4 for it.
    EXPECT_EQ(KovLinePrnSpeedGetIntern(r.get(), &speed), 1);
    EXPECT_EQ(speed, 4);
    EXPECT_EQ(KovLinePrnSpeedGetIntern(r.get(), nullptr), KOVLINEPRN_ERR_PARAM);
    // Speed goes over the wire as the value less one, so 3 becomes 01 06 02. The strobe byte 0x82
    // is sent unchanged.
    p.speed = 3;
    p.strobe = 0x82;
    p.label.gapValue = 0x33;
    p.label.maxLinesBetweenLabels = 0x1234;
    // The form feed distance is the position less the label offset, sent high byte first: 300 - 44
    // = 256 goes out as 01 00. With an offset of 400 the difference is -100.
    p.label.positionValue = 300;
    p.label.labelOffset = 44;
    EXPECT_EQ(KovLinePrnSpeedSetIntern(r.get()), 1);
    EXPECT_EQ(KovLinePrnStrobeTimeIntern(r.get()), 1);
    EXPECT_EQ(KovLinePrnGapBetweenLabelsSetIntern(r.get()), 1);
    EXPECT_EQ(KovLinePrnMaxDistanceBetweenLabelsSetIntern(r.get()), 2);
    EXPECT_EQ(KovLinePrnFormFeedToCuttingEdgeSetIntern(r.get()), 2);
    p.label.labelOffset = 400;  // a negative distance is sent as 0
    EXPECT_EQ(KovLinePrnFormFeedToCuttingEdgeSetIntern(r.get()), 2);
    EXPECT_EQ(KovLinePrnSetReverseModeIgnoreIntern(r.get()), 2);
    const std::vector<Bytes> want = {{0x01, 0x06, 0x02}, {0x01, 0x1A, 0x82},       {0x01, 0x05, 0x33},
                                     {0x01, 0x0F, 0x12, 0x34}, {0x01, 0x0B, 0x01, 0x00}, {0x01, 0x0B, 0x00, 0x00},
                                     {0x01, 0x16}};
    EXPECT_EQ(Requests(*sim), want);
}

// asyncActive may change only once the request has gone through, or the host would work
// asynchronously with a printer that does not. asyncRequested survives the failure, so the second
// call succeeds without setting it again.
TEST_F(KovLpTest, AnAsyncModeThatDoesNotReachThePrinterStaysOff) {
    auto sim = AddPrinter(Config(0x66));
    DirectRecord r;
    ASSERT_EQ(KovLinePrnOpenIntern(r.get()), 0);
    KovLinePrnParams& p = *r->params;
    p.asyncRequested = 1;
    sim->FailWrites(0x01, 0x40, 1);
    EXPECT_EQ(KovLinePrnSetAsyncModeIntern(r.get()), KOVLINEPRN_ERR_USB);
    EXPECT_EQ(p.asyncActive, 0);
    EXPECT_EQ(sim->State().async, 0);
    EXPECT_EQ(KovLinePrnSetAsyncModeIntern(r.get()), 1);
    EXPECT_EQ(p.asyncActive, 1);
    EXPECT_EQ(sim->State().async, 1);
}

TEST_F(KovLpTest, ModeRequestsByPrinterAndARefusedModeIsUnsupported) {
    struct Case {
        std::uint16_t product;
        std::uint8_t kindByte, mode, request;
    };
    // Product and kind byte both decide the request: 0x66 in mode 4 sends 0x14 with kind byte 0x49
    // but 0x0D with 0x15. In these rows 0x0D is also what goes out when the printer has no request
    // of its own for the mode, as for 0x66 with 0x15 in modes 4 and 5.
    const Case cases[] = {
        {0x66, 0x15, 1, 0x0D}, {0x66, 0x85, 2, 0x0E}, {0x65, 0x15, 3, 0x0D}, {0x67, 0x15, 3, 0x12},
        {0x68, 0x85, 4, 0x14}, {0x66, 0x49, 4, 0x14}, {0x66, 0x15, 4, 0x0D}, {0x68, 0x85, 5, 0x13},
        {0x66, 0x15, 5, 0x0D},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.product << " mode " << int(c.mode));
        auto sim = AddPrinter(Config(c.product, "SN0001", c.kindByte));
        DirectRecord r;
        ASSERT_EQ(KovLinePrnOpenIntern(r.get()), 0);
        // Identification comes before the mode is set, since one product sends different requests
        // for different kind bytes. Its traffic is cleared below so that only the mode request is
        // compared.
        ASSERT_GE(KovLinePrnIdGetIntern(r.get()), 0);
        r->params->mode = c.mode;
        sim->ClearWrites();
        EXPECT_EQ(KovLinePrnModeSetIntern(r.get()), 2);
        EXPECT_EQ(Requests(*sim), std::vector<Bytes>{Bytes({0x01, c.request})});
        sim->SetRejectRequest(0x01, c.request, true);
        EXPECT_EQ(KovLinePrnModeSetIntern(r.get()), KOVLINEPRN_ERR_UNSUPPORTED);
        sims_.clear();
    }
}

// A printer that refuses 01 1D gets the same value again as a gap, 01 05. If that is accepted, the
// call counts as a success and the dirty mark is cleared, so the value is not sent once more.
TEST_F(KovLpTest, ARefusedThresholdGoesAsGapAndBothRefusedAreUnsupported) {
    auto sim = AddPrinter(Config(0x66, "SN0001"));
    sim->SetRejectThreshold(true);
    const int h = Open(1);
    ASSERT_NE(h, 0);
    sim->ClearWrites();
    EXPECT_EQ(KovLinePrnThresholdSensorValuePaperEndSet(h, 0x50), 1);
    EXPECT_EQ(Requests(*sim), (std::vector<Bytes>{{0x01, 0x1D, 0x50}, {0x01, 0x05, 0x50}}));
    EXPECT_EQ(sim->State().gap, 0x50);
    auto rec = RecordGet(h);
    EXPECT_EQ(rec->params->dirty & KOVLINEPRN_DIRTY_THRESHOLD, 0);
    // Both refused: -8 and the value stays marked for the next call.
    sim->SetRejectGap(true);
    EXPECT_EQ(KovLinePrnThresholdSensorValuePaperEndSet(h, 0x60), KOVLINEPRN_ERR_UNSUPPORTED);
    EXPECT_NE(rec->params->dirty & KOVLINEPRN_DIRTY_THRESHOLD, 0);
}

TEST_F(KovLpTest, ShortRepliesAreUsbErrorsUnlessThePrinterRefused) {
    auto config = Config(0x66);
    config.sensorData = {1, 2, 3, 4};
    // Entries of list 1 are stored with 256 added, so 0x1F appears in the record as 287.
    config.features1 = {0x1F};
    auto sim = AddPrinter(config);
    DirectRecord r;
    ASSERT_EQ(KovLinePrnOpenIntern(r.get()), 0);
    kov::usb::UsbFaults shortRead;
    // One short read for each SetFaults call: the fault is used up by the next run, so the refusal
    // checked after it is not mixed with a short reply.
    shortRead.shortReads = 1;
    std::uint8_t data[4] = {};
    struct Case {
        const char* name;
        std::uint8_t request;
        std::function<int()> run;
        int full;
    };
    const Case cases[] = {
        {"counters", 0x1F, [&] { return KovLinePrnTicketLabelCounterGetIntern(r.get()); }, 0},
        {"light barrier", 0x2B, [&] { return KovLinePrnReadLightBarrierValuesIntern(r.get()); }, 0},
        {"sensor data", 0x35, [&] { return KovLinePrnSensorDataGetIntern(r.get(), data, 4); }, 4},
    };
    // Each request runs three times: complete, cut short, then refused. A refusal must come out as
    // unsupported and not as a USB error, although in both cases the expected reply is missing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.full);
        UsbRegistry::Instance().SetFaults(sim->UsbId(), shortRead);
        EXPECT_EQ(c.run(), KOVLINEPRN_ERR_USB);
        sim->SetRejectRequest(0x01, c.request, true);
        EXPECT_EQ(c.run(), KOVLINEPRN_ERR_UNSUPPORTED);
        sim->SetRejectRequest(0x01, c.request, false);
    }
    // The buffer still matches the first, complete reply, so neither failed run left other bytes
    // in it.
    EXPECT_EQ(std::memcmp(data, "\1\2\3\4", 4), 0);
    // Feature lists: a printer without them leaves them empty with 0; a refusal is -8.
    EXPECT_EQ(r->params->featureLists[1].features, std::vector<std::int16_t>{256 + 0x1F});
    // The refusal matches on the first two bytes and so covers 01 50 for either list. The list
    // read at the open must be emptied too; otherwise the record would go on claiming features the
    // printer no longer confirms.
    sim->SetRejectRequest(0x01, 0x50, true);
    EXPECT_EQ(KovLinePrnFeatureListsRead(r.get()), KOVLINEPRN_ERR_UNSUPPORTED);
    EXPECT_TRUE(r->params->featureLists[1].features.empty());
}

TEST_F(KovLpTest, CountersAndSensorValuesReachTheParameterBlock) {
    auto config = Config(0x66);
    config.labelCounter = 0x0102;
    config.ticketCounter = 0x030405;
    config.sensorValues[0] = 11;
    config.sensorValues[1] = 22;
    config.sensorValues[2] = 33;
    auto sim = AddPrinter(config);
    DirectRecord r;
    ASSERT_EQ(KovLinePrnOpenIntern(r.get()), 0);
    KovLinePrnParams& p = *r->params;
    ASSERT_EQ(KovLinePrnTicketLabelCounterGetIntern(r.get()), 0);
    EXPECT_EQ(p.labelCounter, 0x0102);
    EXPECT_EQ(p.ticketCounter, 0x030405u);
    // Setting one counter keeps the printer's value of the other.
    p.labelCounter = 7;
    p.ticketCounter = 9;
    // Argument 0 selects the ticket counter: the 9 arrives, while the 7 in labelCounter is ignored
    // and the printer keeps 0x0102.
    ASSERT_EQ(KovLinePrnTicketLabelCounterSetIntern(r.get(), 0), 0);
    EXPECT_EQ(sim->State().ticketCounter, 9u);
    EXPECT_EQ(sim->State().labelCounter, 0x0102);
    ASSERT_EQ(KovLinePrnReadLightBarrierValuesIntern(r.get()), 0);
    // One printer value can feed several fields: the first goes to the thresholds of both ticket
    // and linerless mode, the second and third each to one gap value.
    EXPECT_EQ(p.ticket.sensorThreshold, 11);
    EXPECT_EQ(p.linerless.sensorThreshold, 11);
    EXPECT_EQ(p.label.gapValue, 22);
    EXPECT_EQ(p.linerlessLabel.gapValue, 33);
    sim->ClearWrites();
    EXPECT_EQ(KovLinePrnSensorValuesRefreshIntern(r.get()), 0);
    // The refresh ends with 01 2B, the request that reads the light barrier values, so the
    // parameter block is filled after the other two requests have gone out. A refusal of the first
    // one fails the whole call.
    EXPECT_EQ(Requests(*sim), (std::vector<Bytes>{{0x01, 0x2E}, {0x01, 0x2F}, {0x01, 0x2B}}));
    sim->SetRejectRequest(0x01, 0x2E, true);
    EXPECT_EQ(KovLinePrnSensorValuesRefreshIntern(r.get()), KOVLINEPRN_ERR_UNSUPPORTED);
}

TEST_F(KovLpTest, TrainingSendsItsRequestsInOrder) {
    struct Case {
        const char* name;
        std::uint8_t mode, kindByte;
        bool saves, paperOut;
        std::vector<Bytes> want;
    };
    // Label training sets the gap to 255, then feeds one and a half label pitches: (400 + 24) * 3
    // / 2 = 636 lines. A feed carries a single byte, so this goes out as 255 + 255 + 126 (0x7E).
    // After 01 26 the learnt 0x5A is set as the new gap. Ticket training sends 45 (0x2D) for the
    // A/D reading of 60; without paper it first sets 127 and feeds 200 lines. Status and A/D
    // requests are not listed, because Requests() drops them.
    const Case cases[] = {
        {"labels 400/24", 2, 0x85, false, false,
         {{0x01, 0x05, 0xFF}, {0x01, 0x04, 0xFF}, {0x01, 0x04, 0xFF}, {0x01, 0x04, 0x7E}, {0x01, 0x26},
          {0x01, 0x05, 0x5A}, {0x01, 0x04, 0x00}}},
        {"labels 400/24, saving", 2, 0x85, true, false,
         {{0x01, 0x05, 0xFF}, {0x01, 0x04, 0xFF}, {0x01, 0x04, 0xFF}, {0x01, 0x04, 0x7E}, {0x01, 0x26},
          {0x01, 0x05, 0x5A}, {0x01, 0x2F}, {0x01, 0x04, 0x00}}},
        {"ticket with paper", 1, 0x15, true, false, {{0x01, 0x1D, 0x2D}, {0x01, 0x2F}}},
        {"ticket without paper", 1, 0x15, false, true, {{0x01, 0x1D, 0x7F}, {0x01, 0x04, 0xC8}, {0x01, 0x1D, 0x2D}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = Config(0x65, "SN0001", c.kindByte);
        if (c.saves) config.features1 = {0x2B};  // feature 299: save after a change
        config.adValue = 60;
        config.learntGap = 0x5A;
        auto sim = AddPrinter(config);
        sim->SetPaperOut(c.paperOut);
        DirectRecord r;
        ASSERT_EQ(KovLinePrnOpenIntern(r.get()), 0);
        ASSERT_GE(KovLinePrnIdGetIntern(r.get()), 0);
        KovLinePrnCapabilitiesFill(r.get());
        r->params->mode = c.mode;
        r->params->label.labelLength = 400;
        r->params->label.linesBetweenLabels = 24;
        r->output->collect = 1;  // training sends at once, collecting or not
        sim->ClearWrites();
        EXPECT_EQ(KovLinePrnTrainIntern(r.get()), 0);
        EXPECT_EQ(Requests(*sim), c.want);
        // Training sends directly but must leave the caller's collecting state as it was, or later
        // output would no longer be collected.
        EXPECT_EQ(r->output->collect, 1);
        // The learnt gap has to reach the parameter block as well as the printer, since the paper
        // comparison in label mode works from the block.
        if (c.mode == 2) {
            EXPECT_EQ(r->params->label.gapValue, 0x5A);
        }
        sims_.clear();
    }
}

TEST_F(KovLpTest, OneFailedWriteResyncsWithTheSettingsAndTwoGiveMinus9) {
    auto sim = AddPrinter(Config(0x66));
    const int h = Open(1);
    ASSERT_NE(h, 0);
    ASSERT_EQ(KovLinePrnSpeedSet(h, 3), 1);
    // A negative strobe is sent as sign bit and magnitude: -2 becomes 0x80 + 2 = 0x82, the byte
    // expected again after the resynchronisation.
    ASSERT_EQ(KovLinePrnStrobeTime(h, -2), 1);
    sim->ClearWrites();
    sim->FailWrites(0x00, 0x06, 1);
    KovLinePrnVersion version{};
    EXPECT_EQ(KovLinePrnVersionGet(h, &version), 6);
    EXPECT_EQ(version.major, 1);
    EXPECT_EQ(version.minor, 27);
    EXPECT_EQ(LogCount("KovLinePrnVersionGet - Error. Make USB resynchronisation"), 1);
    // The resync opened the printer again and re-sent mode, threshold, strobe and speed.
    // (00 02: the listing asks every printer for its kind)
    const std::vector<Bytes> want = {{0x00, 0x02}, {0x01, 0x50, 0x00}, {0x01, 0x51}, {0x01, 0x50, 0x01}, {0x01, 0x51},
                                     {0x01, 0x0D}, {0x01, 0x1D, 0xFF}, {0x01, 0x1A, 0x82}, {0x01, 0x06, 0x02},
                                     {0x00, 0x06}};
    // The failed 00 06 does not appear among the writes; the 00 06 at the end is the repeat. It
    // must come after the settings, so that the request runs on a printer in its former state.
    // Speed 3 shows up as 02, and the threshold goes out as 255.
    EXPECT_EQ(Requests(*sim), want);
    // Now the first try and its repeat both fail. Each failure logs a resynchronisation, which
    // brings the count from 1 to 3, and there is no third try.
    sim->FailWrites(0x00, 0x06, 2);
    EXPECT_EQ(KovLinePrnVersionGet(h, &version), KOVLINEPRN_ERR_USB);
    EXPECT_EQ(LogCount("KovLinePrnVersionGet - Error. Make USB resynchronisation"), 3);
    EXPECT_EQ(KovLinePrnVersionGet(h, &version), 6);  // the printer is fine again
}

TEST_F(KovLpTest, TheStatusPollOfAnUnpluggedPrinterResyncs) {
    // This has to come before Open: the override acts when the record is bound to its back-end, so
    // a printer already open would keep its old setting.
    SetStatusPoll(true);
    KovLinePrnTraceLevelSet(KOVLINEPRN_LOG_ERROR);  // the poll runs all the time on the manual clock
    auto sim = AddPrinter(Config(0x66));
    const int h = Open(1);
    ASSERT_NE(h, 0);
    EXPECT_EQ(RecordGet(h)->statusPoll, 1);
    sim->Unplug();
    // The worker must go on trying after failed reopens, without any call from this thread.
    // Eventually() only yields the processor, as the worker's waits run on the manual clock.
    ASSERT_TRUE(Eventually([&] { return LogCount("Resynchronisation error: Can't open printer") >= 11; }));
    EXPECT_GE(LogCount("KovLinePrnThread - Error. Make USB resynchronisation"), 1);
    // The handle h stays valid while the printer is away. The worker reopens the device behind it,
    // so the status call at the end works without a new Open.
    sim->Plug();
    // The next poll finds it again; no request was needed for that.
    ASSERT_TRUE(Eventually([&] { return UsbRegistry::Instance().OpenCount(sim->UsbId()) == 1; }));
    KovLinePrnStatus st{};
    EXPECT_EQ(KovLinePrnStatusGet(h, &st), 15);
}

TEST_F(KovLpTest, AFailedAsynchronousBandIsReportedByTheNextFlush) {
    auto config = Config(0x66);
    config.features1 = {0x40};  // feature 320: asynchronous mode
    auto sim = AddPrinter(config);
    const int h = Open(1);
    ASSERT_NE(h, 0);
    ASSERT_EQ(KovLinePrnSetAsyncMode(h, 1), 0);
    EXPECT_EQ(sim->State().async, 1);
    const Bytes rows = devtest::PatternRows(10, 72);
    EXPECT_EQ(KovLinePrnWriteToPrinterBuffer(h, 720, rows.data(), 72), 720);  // released at once
    // One band write fails, and the test thread cannot know whether the worker reaches it before
    // or during the first flush. Both results are therefore kept, and the check below accepts the
    // error from either one, but not from both or from neither.
    sim->FailWrites(0x01, 0x10, 1);
    const int first = KovLinePrnFlush(h, nullptr);
    KovLinePrnStatus st{};
    EXPECT_EQ(KovLinePrnStatusGet(h, &st), 15);  // after the worker finished the band
    const int second = KovLinePrnFlush(h, nullptr);
    // The caller was released before the band went out: the failure comes with one of the flushes.
    EXPECT_EQ((first == KOVLINEPRN_ERR_USB) + (second == KOVLINEPRN_ERR_USB), 1) << first << " " << second;
    EXPECT_EQ(KovLinePrnStatusGet(h, &st), 15);
    // Exactly one band also shows that the retry did not print the rows twice.
    EXPECT_EQ(sim->Bands().size(), 1u);  // the band stayed and went out with the second flush
}

}  // namespace
