// What reaches the printer when bands are printed: the band requests on
// the wire, the rows the printer captured and the printed-bitmap file.
#include "printcore/device/lineprinter/tests/lp_test_env.h"

namespace {

using namespace lptest;

class TranscriptTest : public LinePrinterTest {};

TEST_F(TranscriptTest, TenRowsAndAFlushAreOneRoundedBandEqualToTheBitmapFile) {
    auto sim = AddPrinter(Config(0x66));  // kind byte 0x15: 72 bytes a line
    const std::string folder = dir_ + "/dumps/bmp";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(KovLinePrnBmpPathSet(folder.c_str()), 0);
    const int h = Open(1);
    ASSERT_NE(h, 0);
    sim->ClearWrites();
    sim->ClearTranscript();
    const Bytes rows = devtest::PatternRows(10, 72);
    EXPECT_EQ(KovLinePrnWriteToPrinterBuffer(h, 720, rows.data(), 72), 0);  // stored, nothing sent
    EXPECT_TRUE(Requests(*sim).empty());
    EXPECT_EQ(KovLinePrnFlush(h, nullptr), 720);
    const auto requests = Requests(*sim);
    ASSERT_EQ(requests.size(), 1u);
    const Bytes& band = requests[0];
    ASSERT_EQ(band.size(), 736u);  // 4 + 720 rounded up to 32
    EXPECT_EQ(Bytes(band.begin(), band.begin() + 4), (Bytes{0x01, 0x10, 0x00, 0x0A}));
    EXPECT_EQ(Bytes(band.begin() + 4, band.begin() + 724), rows);
    ASSERT_EQ(sim->Bands().size(), 1u);
    EXPECT_EQ(sim->Bands()[0], rows);
    EXPECT_EQ(sim->BadBands(), 0);
    const std::string file = devtest::FileRead(folder + "/prn001_0001.bmp");
    ASSERT_EQ(file.size(), 62u + 720u);
    EXPECT_EQ(Bytes(file.begin() + 62, file.end()), rows);
    // The hex transcript shows the same request.
    const auto transcript = sim->Transcript();
    ASSERT_FALSE(transcript.empty());
    EXPECT_EQ(transcript.front().rfind("> 01 10 00 0A 00 01 02", 0), 0u) << transcript.front();
    EXPECT_EQ(transcript.front().size(), 2 + 736u * 3 - 1);
}

TEST_F(TranscriptTest, BandsAreCutWhereTheBandMemoryEndsAndQueuedFeedsGoBetween) {
    auto sim = AddPrinter(Config(0x66));
    const int h = Open(1);
    ASSERT_NE(h, 0);
    ASSERT_EQ(KovLinePrnSetTransactionMode(h, 1), 0);
    const Bytes first = devtest::PatternRows(100, 72);
    const Bytes second = devtest::PatternRows(100, 72, 7);
    EXPECT_EQ(KovLinePrnWriteToPrinterBuffer(h, 7200, first.data(), 72), 0);
    EXPECT_EQ(KovLinePrnFeed(h, 20), 1);  // queued while collecting
    EXPECT_EQ(KovLinePrnWriteToPrinterBuffer(h, 7200, second.data(), 72), 0);
    sim->ClearWrites();
    EXPECT_EQ(KovLinePrnFlush(h, nullptr), 14401);  // two bands and the feed's 1
    const auto requests = Requests(*sim);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(Bytes(requests[0].begin(), requests[0].begin() + 4), (Bytes{0x01, 0x10, 0x00, 0x64}));
    EXPECT_EQ(requests[1], (Bytes{0x01, 0x04, 0x14}));
    EXPECT_EQ(Bytes(requests[2].begin(), requests[2].begin() + 4), (Bytes{0x01, 0x10, 0x00, 0x64}));
    ASSERT_EQ(sim->Bands().size(), 2u);
    EXPECT_EQ(sim->Bands()[1], second);
    // 0x30000 bytes of band memory hold 2730 lines of 72: more rows go out in two bands.
    const Bytes many = devtest::PatternRows(3000, 72);
    sim->ClearWrites();
    EXPECT_EQ(KovLinePrnWriteToPrinterBuffer(h, 3000 * 72, many.data(), 72), 2730 * 72);
    EXPECT_EQ(KovLinePrnFlush(h, nullptr), 270 * 72);
    ASSERT_EQ(sim->Bands().size(), 4u);
    EXPECT_EQ(sim->Bands()[2].size(), 2730u * 72u);
    EXPECT_EQ(sim->BadBands(), 0);
}

}  // namespace
