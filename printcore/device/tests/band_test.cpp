// The band output path of the line printers and the virtual printer's
// printed-bitmap files.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <future>
#include <string>

#include "platform/folders/beneath.h"
#include "printcore/device/kovlineprn_sink.h"
#include "printcore/device/tests/device_test_env.h"
#include "printcore/device/virtual/kovvirtual.h"

namespace {

using namespace devtest;

TEST(PrintArea, EdgeCasesOfBothPaths) {
    struct Case {
        const char* name;
        int lineBytes, dataBytes, widthDots, alignment, shiftDots;
        int left, skip, copy, right;
    };
    const Case cases[] = {
        {"whole line, wider source", 72, 80, 0, 1, 0, 0, 0, 72, 0},
        {"right aligned 384 dots", 72, 80, 384, 3, 0, 24, 0, 48, 0},
        {"centred 400 dots", 72, 72, 400, 2, 0, 11, 0, 50, 11},
        {"shift -800 clamped to -36", 72, 72, 0, 1, -800, 0, 36, 36, 36},
        {"negative shift centred never exceeds the line", 72, 72, 400, 2, -160, 0, 9, 41, 31},
        {"shift past the right edge is cut", 72, 72, 0, 1, 800, 36, 0, 36, 0},
        {"other alignment: left edge, no shift", 72, 72, 0, 7, 80, 0, 0, 72, 0},
        {"width above the line means the line", 72, 30, 1000, 2, 0, 0, 0, 30, 42},
        {"narrow source right aligned", 80, 10, 0, 3, 0, 70, 0, 10, 0},
        {"source shorter than the skip", 72, 20, 0, 1, -288, 0, 36, 0, 72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KovLinePrnPrintArea a =
            KovLinePrnPrintAreaCompute(c.lineBytes, c.dataBytes, c.widthDots, c.alignment, c.shiftDots);
        EXPECT_EQ(a.left, c.left);
        EXPECT_EQ(a.skip, c.skip);
        EXPECT_EQ(a.copy, c.copy);
        EXPECT_EQ(a.right, c.right);
        EXPECT_EQ(a.left + a.copy + a.right, c.lineBytes);
        if (a.copy > 0) {
            EXPECT_LE(a.skip + a.copy, c.dataBytes);
        }
    }
    // The virtual printer takes the parameters of modes 1 to 3 only.
    KovLinePrnParams p;
    p.mode = KOVLINEPRN_MODE_LINERLESS_LABEL1;
    p.linerlessLabel.printWidth = 400;
    p.linerlessLabel.alignment = 3;
    const KovLinePrnPrintArea v = KovVirtualPrintAreaSet(p, 72, 72);
    EXPECT_EQ(v.left, 0);
    EXPECT_EQ(v.copy, 72);
}

// Holds the printer's worker in the next band it sends until released.
class BandHold {
public:
    explicit BandHold(FakeLinePrinter& model) : going_(go_.get_future().share()) {
        model.OnNextBand([this] {
            sending_.set_value();
            going_.wait();
        });
    }
    void Reached() { sending_.get_future().wait(); }  // the worker is in the band
    void Release() { go_.set_value(); }

private:
    std::promise<void> sending_;
    std::promise<void> go_;
    std::shared_future<void> going_;
};

class BandTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        backend_ = std::make_unique<ScriptedBackend>(1);
        rig_ = std::make_unique<LinePrinterRig>(*backend_);
        handle_ = KovLinePrnOpen(1);
        ASSERT_NE(handle_, 0);
    }
    void TearDown() override {
        KovLinePrnClose(handle_);
        rig_.reset();
        backend_.reset();
        DeviceTest::TearDown();
    }
    std::unique_ptr<ScriptedBackend> backend_;
    std::unique_ptr<LinePrinterRig> rig_;
    int handle_ = 0;
};

TEST_F(BandTest, TwoCallsAndAFlushSendOneBand) {
    const std::vector<std::uint8_t> a = PatternRows(100, 72, 0), b = PatternRows(100, 72, 100);
    EXPECT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, 7200, a.data(), 72), 0);
    EXPECT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, 7200, b.data(), 72), 0);
    EXPECT_TRUE(rig_->model->Writes().empty());
    EXPECT_EQ(KovLinePrnFlush(handle_, nullptr), 14400);
    const auto bands = rig_->model->Bands(72);
    ASSERT_EQ(bands.size(), 1u);
    std::vector<std::uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(bands[0], both);
}

// The image shift moves each stored row: left by cutting its first bytes
// (filled with white at the right end), right by white bytes in front.
TEST_F(BandTest, RowsLeaveMovedByTheImageShift) {
    std::shared_ptr<KovLinePrnPrinter> rec = kov::lineprn_test::RecordGet(handle_);
    ASSERT_TRUE(rec);
    const std::vector<std::uint8_t> row = PatternRows(1, 72, 1);
    const std::vector<std::uint8_t> zeros(10, 0);
    std::vector<std::uint8_t> left(row.begin() + 10, row.end());
    left.insert(left.end(), zeros.begin(), zeros.end());
    std::vector<std::uint8_t> right = zeros;
    right.insert(right.end(), row.begin(), row.end() - 10);
    const struct {
        std::int16_t shiftDots;
        std::vector<std::uint8_t> band;
    } cases[] = {{-80, left}, {80, right}, {0, row}};
    std::size_t printed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shiftDots);
        for (auto* p : {&rec->params->ticket.alignment, &rec->params->label.alignment,
                        &rec->params->linerless.alignment})
            *p = 1;
        rec->params->ticket.imageShift = rec->params->label.imageShift = rec->params->linerless.imageShift =
            c.shiftDots;
        ASSERT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, 72, row.data(), 72), 0);
        ASSERT_EQ(KovLinePrnFlush(handle_, nullptr), 72);
        const auto bands = rig_->model->Bands(72);
        ASSERT_EQ(bands.size(), ++printed);
        EXPECT_EQ(bands.back(), c.band);
    }
}

TEST_F(BandTest, ABandIsWrittenRoundedToThirtyTwoBytes) {
    const std::vector<std::uint8_t> rows = PatternRows(10, 72);
    EXPECT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, 720, rows.data(), 72), 0);
    EXPECT_EQ(KovLinePrnFlush(handle_, nullptr), 720);
    const auto writes = rig_->model->Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].size(), 736u);
    EXPECT_EQ(writes[0][0], 0x01);
    EXPECT_EQ(writes[0][1], 0x10);
    EXPECT_EQ(writes[0][2], 0x00);
    EXPECT_EQ(writes[0][3], 10);
}

TEST_F(BandTest, AFlushWithOnlyAFeedQueuedSendsOnlyTheFeed) {
    ASSERT_EQ(KovLinePrnSetTransactionMode(handle_, 1), 0);
    EXPECT_EQ(KovLinePrnFeed(handle_, 5), 1);
    EXPECT_TRUE(rig_->model->Writes().empty());
    EXPECT_EQ(KovLinePrnFlush(handle_, nullptr), 0);
    const auto writes = rig_->model->Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], (std::vector<std::uint8_t>{0x01, 0x04, 0x05}));
}

TEST_F(BandTest, FeedsGoOutBetweenTheBandsAroundThem) {
    ASSERT_EQ(KovLinePrnSetTransactionMode(handle_, 1), 0);
    const std::vector<std::uint8_t> rows = PatternRows(3, 72);
    EXPECT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, 216, rows.data(), 72), 0);
    EXPECT_EQ(KovLinePrnFeed(handle_, 9), 1);
    EXPECT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, 216, rows.data(), 72), 0);
    EXPECT_EQ(KovLinePrnFlush(handle_, nullptr), 216 + 1 + 216);
    const auto writes = rig_->model->Writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0][1], 0x10);
    EXPECT_EQ(writes[1], (std::vector<std::uint8_t>{0x01, 0x04, 0x09}));
    EXPECT_EQ(writes[2][1], 0x10);
}

TEST_F(BandTest, ARetriedFullBandPrintsEveryRowOnce) {
    // 3000 rows do not fit the band memory: the full band goes out early, fails
    // once, the library resynchronises and repeats the call.
    const std::vector<std::uint8_t> rows = PatternRows(3000, 72);
    kov::usb::UsbFaults faults;
    faults.failWrites = 1;
    kov::usb::UsbRegistry::Instance().SetFaults(rig_->usbId, faults);
    const int sent = KovLinePrnWriteToPrinterBuffer(handle_, 3000 * 72, rows.data(), 72);
    EXPECT_GT(sent, 0);
    EXPECT_EQ(backend_->Count(Slot::Resync), 1);
    EXPECT_EQ(KovLinePrnFlush(handle_, nullptr) + sent, 3000 * 72);
    std::vector<std::uint8_t> printed;
    for (const auto& band : rig_->model->Bands(72)) printed.insert(printed.end(), band.begin(), band.end());
    EXPECT_EQ(printed.size(), rows.size());
    EXPECT_TRUE(printed == rows);
}

TEST_F(BandTest, AFailedWriteDropsThePendingOutput) {
    const std::vector<std::uint8_t> rows = PatternRows(10, 72);
    EXPECT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, 720, rows.data(), 72), 0);
    kov::usb::UsbFaults faults;
    faults.failWrites = 2;
    kov::usb::UsbRegistry::Instance().SetFaults(rig_->usbId, faults);
    EXPECT_EQ(KovLinePrnFlush(handle_, nullptr), -9);
    EXPECT_EQ(backend_->Count(Slot::Resync), 2);
    // The next label starts clean.
    EXPECT_EQ(KovLinePrnFlush(handle_, nullptr), 0);
    EXPECT_TRUE(rig_->model->Bands(72).empty());
}

TEST_F(BandTest, AsyncFlushReportsTheStatusTheBandBrought) {
    std::shared_ptr<KovLinePrnPrinter> rec = kov::lineprn_test::RecordGet(handle_);
    rec->params->asyncActive = 1;  // as the device's async switch leaves it
    rig_->model->SetStatus(0x01, 0x00);  // paper out
    rig_->model->SetStatusAfterBand(true);
    const std::vector<std::uint8_t> rows = PatternRows(10, 72);
    EXPECT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, 720, rows.data(), 72), 720);
    // A flush call releases its caller before the band is out (its size is 0);
    // the status that came with the band shows in this flush or the next one.
    std::uint8_t fresh[2] = {};
    KovLinePrnStatus status[2] = {};
    EXPECT_EQ(KovLinePrnFlushEx(handle_, nullptr, &fresh[0], &status[0]), 0);
    EXPECT_EQ(KovLinePrnFlushEx(handle_, nullptr, &fresh[1], &status[1]), 0);
    ASSERT_EQ(fresh[0] + fresh[1], 1);
    const KovLinePrnStatus& seen = fresh[0] ? status[0] : status[1];
    EXPECT_EQ(seen.flags & KOVLINEPRN_STATUS_PAPER_OUT, KOVLINEPRN_STATUS_PAPER_OUT);
    EXPECT_EQ(rig_->model->Bands(72).size(), 1u);
    rec->params->asyncActive = 0;
}

// An asynchronous flush releases its caller while the worker still sends the
// orders; clearing the buffer then waits for the flush instead of emptying the
// orders under the worker. What the flush took prints whole. The printer
// answers each band with its status, so no read waits for its time-out.
TEST_F(BandTest, ClearingTheBufferDuringAnAsynchronousFlushWaitsForIt) {
    std::shared_ptr<KovLinePrnPrinter> rec = kov::lineprn_test::RecordGet(handle_);
    rec->params->asyncActive = 1;  // as the device's async switch leaves it
    rig_->model->SetStatusAfterBand(true);
    ASSERT_EQ(KovLinePrnSetTransactionMode(handle_, 1), 0);
    const std::vector<std::uint8_t> rows = PatternRows(3, 72);
    ASSERT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, 216, rows.data(), 72), 216);
    ASSERT_EQ(KovLinePrnFeed(handle_, 9), 1);
    ASSERT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, 216, rows.data(), 72), 216);
    BandHold hold(*rig_->model);
    EXPECT_EQ(KovLinePrnFlush(handle_, nullptr), 0);  // released before the bands are out
    hold.Reached();
    hold.Release();
    EXPECT_EQ(KovLinePrnClearPrinterBuffer(handle_), 0);
    EXPECT_EQ(KovLinePrnFlush(handle_, nullptr), 0);  // nothing is left to send
    ASSERT_EQ(KovLinePrnSetTransactionMode(handle_, 0), 0);
    const auto writes = rig_->model->Writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[1], (std::vector<std::uint8_t>{0x01, 0x04, 0x09}));
    EXPECT_EQ(rig_->model->Bands(72), (std::vector<std::vector<std::uint8_t>>{rows, rows}));
    rec->params->asyncActive = 0;
}

// A part kept by its printer in asynchronous mode: its flush releases the
// caller while the band is still sent, and the part's file is written once
// the band is out, before the next request runs.
TEST_F(BandTest, AnAsynchronousFlushWritesItsPartOnceTheBandIsOut) {
    const std::string folder = dir_ + "/dumps/band";
    ASSERT_EQ(KovLinePrnBmpPathSet(folder.c_str()), 0);
    ASSERT_EQ(KovLinePrnBitmapPartsKeep(handle_), 0);
    std::shared_ptr<KovLinePrnPrinter> rec = kov::lineprn_test::RecordGet(handle_);
    rec->params->asyncActive = 1;  // as the device's async switch leaves it
    rig_->model->SetStatusAfterBand(true);
    const std::vector<std::uint8_t> rows = PatternRows(100, 72);
    ASSERT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, 7200, rows.data(), 72), 7200);
    BandHold hold(*rig_->model);
    EXPECT_EQ(KovLinePrnFlush(handle_, "async.bmp"), 0);  // released before the band is out
    hold.Reached();
    EXPECT_FALSE(FileExists(folder + "/async.bmp")) << "the band is still being sent";
    hold.Release();
    KovLinePrnStatus status{};
    EXPECT_GT(KovLinePrnStatusGet(handle_, &status), 0);
    EXPECT_EQ(FileRead(folder + "/async.bmp").substr(62), std::string(rows.begin(), rows.end()));
    rec->params->asyncActive = 0;
}

// An in-place write is measured from the end of the print order it extends:
// behind two orders and two queued feeds, rows that fill the band memory to
// its last byte are stored by the caller, one row more is not (the worker
// must send first), and the flush prints every row once, in order.
TEST_F(BandTest, InPlaceWritesFillTheBandMemoryToItsLastRow) {
    std::shared_ptr<KovLinePrnPrinter> rec = kov::lineprn_test::RecordGet(handle_);
    ASSERT_EQ(KovLinePrnSetTransactionMode(handle_, 1), 0);
    // Three print orders (4 header bytes each) and the 36 bytes kept free
    // leave room for exactly 2730 rows of 72 bytes.
    const std::vector<std::uint8_t> rows = PatternRows(2731, 72);
    const std::uint8_t* at = rows.data();
    auto next = [&](int n) {
        const std::uint8_t* p = at;
        at += n * 72;
        return p;
    };
    ASSERT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, 1000 * 72, next(1000), 72), 0);
    ASSERT_EQ(KovLinePrnFeed(handle_, 9), 1);
    ASSERT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, 1000 * 72, next(1000), 72), 0);
    ASSERT_EQ(KovLinePrnFeed(handle_, 9), 1);
    ASSERT_TRUE(KovLinePrnStoreInPlaceIntern(rec.get(), 500 * 72, next(500), 72));
    ASSERT_TRUE(KovLinePrnStoreInPlaceIntern(rec.get(), 230 * 72, next(230), 72)) << "the last rows fit exactly";
    EXPECT_FALSE(KovLinePrnStoreInPlaceIntern(rec.get(), 72, at, 72)) << "one row more does not";
    EXPECT_TRUE(rig_->model->Writes().empty());
    // The row that did not fit goes to the worker, which sends the full memory first.
    ASSERT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, 72, next(1), 72), 2730 * 72 + 2);
    ASSERT_EQ(KovLinePrnFlush(handle_, nullptr), 72);
    ASSERT_EQ(KovLinePrnSetTransactionMode(handle_, 0), 0);
    std::vector<std::uint8_t> printed;
    for (const auto& band : rig_->model->Bands(72)) printed.insert(printed.end(), band.begin(), band.end());
    EXPECT_EQ(printed, rows);
}

// ---- the virtual printer and its files ------------------------------------------------------

class VirtualTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        folder_ = dir_ + "/dumps/virtual";  // printed bitmaps lie below the dump folder
        std::filesystem::create_directories(folder_);
        handle_ = KovLinePrnOpen(KOVLINEPRN_ID_VIRTUAL);
        ASSERT_NE(handle_, 0);
    }
    void TearDown() override {
        KovLinePrnClose(handle_);
        DeviceTest::TearDown();
    }
    int Print(const std::vector<std::uint8_t>& rows, int bytesPerLine, const char* name = nullptr) {
        const int w = KovLinePrnWriteToPrinterBuffer(handle_, static_cast<int>(rows.size()), rows.data(), bytesPerLine);
        if (w < 0) return w;
        return KovLinePrnFlush(handle_, name);
    }
    // The files in the folder under their names, or (hidden) those that
    // wait beside them under a hidden name.
    int FileCount(bool hidden = false) const {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(folder_))
            n += e.is_regular_file() && (e.path().filename().string()[0] == '.') == hidden ? 1 : 0;
        return n;
    }
    std::string folder_;
    int handle_ = 0;
};

TEST_F(VirtualTest, TheBmpHeaderIsExactlyAsWritten) {
    ASSERT_EQ(KovLinePrnBmpPathSet(folder_.c_str()), 0);
    EXPECT_EQ(Print(PatternRows(10, 72), 72), 720);
    const std::string file = FileRead(folder_ + "/prn100_0001.bmp");
    ASSERT_EQ(file.size(), 62u + 720u);
    const std::uint8_t want[62] = {
        'B',  'M',  0x0E, 0x03, 0, 0, 0, 0, 0, 0, 62, 0, 0, 0,                         // file header
        40,   0,    0,    0,    0x40, 0x02, 0, 0, 0xF6, 0xFF, 0xFF, 0xFF, 1, 0, 1, 0,  // size, width 576, height -10
        0,    0,    0,    0,    0xD0, 0x02, 0, 0,                                     // no compression, 720
        0x40, 0x1F, 0,    0,    0x40, 0x1F, 0, 0,                                     // 8000 pixels per metre
        0,    0,    0,    0,    0,    0,    0, 0,                                     // colours
        0xFF, 0xFF, 0xFF, 0,    0,    0,    0, 0};                                    // white, black
    EXPECT_EQ(std::memcmp(file.data(), want, 62), 0);
    const std::vector<std::uint8_t> rows = PatternRows(10, 72);
    EXPECT_EQ(std::memcmp(file.data() + 62, rows.data(), 720), 0);
}

// Writes whose rows fit the band memory are stored by the caller, the one
// that fills it goes through the worker, which sends the full band: every
// row reaches the files once, in order.
TEST_F(VirtualTest, RowsStoredInPlaceAndBandsSentEarlyKeepTheirOrder) {
    ASSERT_EQ(KovLinePrnBmpPathSet(folder_.c_str()), 0);
    const std::vector<std::uint8_t> rows = PatternRows(3000, 72);
    int sent = 0;
    for (int y = 0; y < 3000; y += 64) {
        const int n = std::min(64, 3000 - y);
        const int w = KovLinePrnWriteToPrinterBuffer(handle_, n * 72, rows.data() + y * 72, 72);
        ASSERT_GE(w, 0) << y;
        sent += w;
    }
    EXPECT_EQ(FileCount(), 1) << "the full band went out early";
    EXPECT_EQ(sent + KovLinePrnFlush(handle_, "last.bmp"), 3000 * 72);
    std::string printed;
    for (const char* name : {"/prn100_0001.bmp", "/last.bmp"}) printed += FileRead(folder_ + name).substr(62);
    ASSERT_EQ(printed.size(), rows.size());
    EXPECT_EQ(std::memcmp(printed.data(), rows.data(), rows.size()), 0);
}

TEST_F(VirtualTest, PillowReadsTheFileAsPrinted) {
    ASSERT_EQ(KovLinePrnBmpPathSet(folder_.c_str()), 0);
    std::vector<std::uint8_t> rows(10 * 72, 0);
    for (int r = 0; r < 10; ++r) rows[static_cast<std::size_t>(r * 72 + r)] = 0x80;  // one black dot a row: (8r, r)
    rows[9 * 72 + 71] |= 0x01;                                                     // and the last dot (575, 9)
    EXPECT_EQ(Print(rows, 72, "pillow.bmp"), 720);
    const std::string script = dir_ + "/check.py";
    std::ofstream(script) << "import sys\nfrom PIL import Image\n"
                             "im = Image.open(sys.argv[1])\n"
                             "print(im.size[0], im.size[1], im.tile[0][3][0], im.getpalette())\n"
                             "px = im.convert('L').load()\n"
                             "black = [(x, y) for y in range(im.size[1]) for x in range(im.size[0]) if px[x, y] == 0]\n"
                             "print(black)\n";
    const std::string command = "/usr/bin/python3 " + script + " " + folder_ + "/pillow.bmp";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buffer[4096] = {};
    std::string out;
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_EQ(out,
              "576 10 P;1 [255, 255, 255, 0, 0, 0]\n[(0, 0), (8, 1), (16, 2), (24, 3), (32, 4), (40, 5), (48, 6), (56, 7), (64, 8), (72, 9), "
              "(575, 9)]\n");
}

TEST_F(VirtualTest, FilesAreNumberedByBandWithOrWithoutAFinalSlash) {
    for (const std::string& folder : {folder_, folder_ + "/"}) {
        SCOPED_TRACE(folder);
        ASSERT_EQ(KovLinePrnBmpPathSet(folder.c_str()), 0);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(Print(PatternRows(2, 72), 72), 144);
        EXPECT_TRUE(FileExists(folder_ + "/prn100_0003.bmp"));
        EXPECT_EQ(FileCount(), 3);
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        // A new open numbers its files from 1 again.
        KovLinePrnClose(handle_);
        handle_ = KovLinePrnOpen(KOVLINEPRN_ID_VIRTUAL);
        ASSERT_NE(handle_, 0);
    }
    // The path text keeps a Windows-form folder as given.
    std::shared_ptr<KovLinePrnPrinter> rec = kov::lineprn_test::RecordGet(handle_);
    rec->bandCount = 3;
    const std::uint8_t line[72] = {};
    KovLinePrnBmpJob job;
    ASSERT_EQ(KovLinePrnBmpPathSet("C:\\dump"), 0);
    EXPECT_EQ(KovLinePrnBmpJobInit(rec.get(), nullptr, 72, line, line + 72, &job), 0);
    EXPECT_EQ(job.path, "C:\\dump/prn100_0003.bmp");
    ASSERT_EQ(KovLinePrnBmpPathSet("C:\\dump\\"), 0);
    EXPECT_EQ(KovLinePrnBmpJobInit(rec.get(), nullptr, 72, line, line + 72, &job), 0);
    EXPECT_EQ(job.path, "C:\\dump\\prn100_0003.bmp");
}

TEST_F(VirtualTest, ShortLinesArePaddedToFourBytes) {
    ASSERT_EQ(KovLinePrnBmpPathSet(folder_.c_str()), 0);
    const std::vector<std::uint8_t> rows = PatternRows(10, 70, 1);
    KovLinePrnBmpJob job;
    std::shared_ptr<KovLinePrnPrinter> rec = kov::lineprn_test::RecordGet(handle_);
    ASSERT_EQ(KovLinePrnBmpJobInit(rec.get(), "short.bmp", 70, rows.data(), rows.data() + rows.size(), &job), 0);
    ASSERT_EQ(KovLinePrnBmpWrite(job), 0);
    const std::string file = FileRead(folder_ + "/short.bmp");
    ASSERT_EQ(file.size(), 62u + 720u);
    EXPECT_EQ(file[62 + 70], 0);
    EXPECT_EQ(file[62 + 71], 0);
    EXPECT_EQ(static_cast<std::uint8_t>(file[62 + 72]), rows[70]);
}

TEST_F(VirtualTest, NoFolderPrintsWithoutFilesAndATooLongFolderStopsThem) {
    EXPECT_EQ(Print(PatternRows(10, 72), 72), 720);
    EXPECT_EQ(FileCount(), 0);
    ASSERT_EQ(KovLinePrnBmpPathSet(folder_.c_str()), 0);
    const std::string tooLong(496, 'd');
    EXPECT_EQ(KovLinePrnBmpPathSet(tooLong.c_str()), -10);
    EXPECT_EQ(Print(PatternRows(10, 72), 72), 720);
    EXPECT_EQ(FileCount(), 0);
    EXPECT_STREQ(KovVirtualBmpPathGet(), "");
    EXPECT_EQ(KovLinePrnBmpPathSet(std::string(495, 'd').c_str()), 0);
}

TEST_F(VirtualTest, AMissingFolderBelowTheDumpFolderIsMadeAndNoOtherIs) {
    // A relative folder lies below the dump folder: it and the folders above it are made.
    const std::string dumps = dir_ + "/dumps";
    ASSERT_EQ(KovLinePrnBmpPathSet("receipt/today"), 0);
    EXPECT_EQ(Print(PatternRows(2, 72), 72), 144);
    EXPECT_TRUE(FileExists(dumps + "/receipt/today/prn100_0001.bmp"));
    struct stat st{};
    ASSERT_EQ(::stat((dumps + "/receipt/today").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    // Outside the dump folder, or through "..", nothing is made and nothing printed to a file.
    for (const std::string& folder : {dir_ + "/elsewhere/sub", std::string("receipt/../../escape")}) {
        SCOPED_TRACE(folder);
        ASSERT_EQ(KovLinePrnBmpPathSet(folder.c_str()), 0);
        EXPECT_LT(Print(PatternRows(2, 72), 72), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/elsewhere"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/escape"));
}

// Each bitmap file is opened beneath the dump folder when it is written: a
// bitmap folder that names a place elsewhere, climbs out, or was swapped for
// a link after it was set writes nothing, and an existing file is replaced
// only when it is a bitmap.
TEST_F(VirtualTest, BitmapFilesAreOpenedBeneathTheDumpFolderWhenWritten) {
    const std::string dumps = dir_ + "/dumps";
    const std::string outside = dir_ + "/outside";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(dir_ + "/dumps-x");
    std::filesystem::create_symlink(outside, dumps + "/out");
    for (const std::string& folder : {dir_ + "/dumps-x", dumps + "/out", dumps + "/out/sub", outside,
                                      dumps + "/virtual/../../outside"}) {
        SCOPED_TRACE(folder);
        ASSERT_EQ(KovLinePrnBmpPathSet(folder.c_str()), 0);
        EXPECT_EQ(Print(PatternRows(2, 72), 72), -10);
    }
    EXPECT_EQ(LogCount("refused"), 5);
    // Accepted, then swapped for a link: the next file is refused.
    ASSERT_EQ(KovLinePrnBmpPathSet(folder_.c_str()), 0);
    EXPECT_EQ(Print(PatternRows(2, 72), 72), 144);
    std::filesystem::rename(folder_, dumps + "/moved");
    std::filesystem::create_symlink(outside, folder_);
    EXPECT_EQ(Print(PatternRows(2, 72), 72), -10);
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/dumps-x"));
    std::filesystem::remove(folder_);
    std::filesystem::rename(dumps + "/moved", folder_);

    // A file of another kind under the name is kept; a bitmap is replaced.
    const std::string note = "thirty bytes of precious text\n";
    std::ofstream(folder_ + "/note.txt") << note;
    EXPECT_EQ(Print(PatternRows(2, 72), 72, "note.txt"), -10);
    EXPECT_EQ(FileRead(folder_ + "/note.txt"), note);
    std::ofstream(folder_ + "/old.bmp") << "BM and more than the new bitmap holds, far more than 206 bytes: "
                                        << std::string(300, 'x');
    EXPECT_EQ(Print(PatternRows(2, 72), 72, "old.bmp"), 144);
    EXPECT_EQ(FileRead(folder_ + "/old.bmp").size(), 62u + 144u);
}

TEST_F(VirtualTest, RefusedNamesAndPlantedLinksWriteNothing) {
    ASSERT_EQ(KovLinePrnBmpPathSet(folder_.c_str()), 0);
    std::filesystem::create_directories(folder_ + "/sub");
    for (const char* name : {"sub/x.bmp", "sub\\x.bmp", "..", "../x.bmp", "x..bmp", "/tmp/x.bmp"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Print(PatternRows(2, 72), 72, name), -10);
    }
    EXPECT_EQ(FileCount(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(folder_ + "/sub"));
    EXPECT_EQ(LogCount("KovVirtualWriteToPrinterBufferIntern - Error create bitmap"), 6);

    // A link planted under the next file name is not followed.
    const std::string target = dir_ + "/target";
    std::ofstream(target) << "keep";
    std::filesystem::create_symlink(target, folder_ + "/planted.bmp");
    EXPECT_EQ(Print(PatternRows(2, 72), 72, "planted.bmp"), -10);
    EXPECT_EQ(FileRead(target), "keep");
    // Nor is anything that is not a regular file written.
    ASSERT_EQ(mkfifo((folder_ + "/fifo.bmp").c_str(), 0600), 0);
    EXPECT_EQ(Print(PatternRows(2, 72), 72, "fifo.bmp"), -10);
    std::filesystem::create_directories(folder_ + "/dir.bmp");
    EXPECT_EQ(Print(PatternRows(2, 72), 72, "dir.bmp"), -10);
    // A plain name is written.
    EXPECT_EQ(Print(PatternRows(2, 72), 72, "fine.bmp"), 144);
    EXPECT_TRUE(FileExists(folder_ + "/fine.bmp"));
    struct stat st{};
    ASSERT_EQ(stat((folder_ + "/fine.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0137, 0u);  // created 0640 (less the umask)
}

// A hard link planted in the bitmap folder to a bitmap outside: under a
// print-to-file name the file takes the name and the file outside is kept;
// under the next number it is not touched at all, the bitmap takes the
// number after it.
TEST_F(VirtualTest, AHardLinkUnderTheNextNameIsReplacedNotWrittenThrough) {
    ASSERT_EQ(KovLinePrnBmpPathSet(folder_.c_str()), 0);
    const std::string outside = dir_ + "/outside.bmp";
    const std::string kept = "BM" + std::string(1400, 'o');
    std::ofstream(outside, std::ios::binary) << kept;
    const std::string planted = "prn100_0001.bmp";  // the first file of a fresh open
    std::filesystem::create_hard_link(outside, folder_ + "/" + planted);
    std::filesystem::create_hard_link(outside, folder_ + "/named.bmp");

    EXPECT_EQ(Print(PatternRows(2, 72), 72), 144);
    EXPECT_EQ(Print(PatternRows(3, 72), 72, "named.bmp"), 216);
    EXPECT_EQ(FileRead(outside), kept);
    EXPECT_EQ(std::filesystem::hard_link_count(outside), 2u) << "the planted number keeps its link";
    EXPECT_EQ(FileRead(folder_ + "/" + planted), kept);
    EXPECT_EQ(FileRead(folder_ + "/prn100_0002.bmp").size(), 62u + 144u);
    EXPECT_EQ(FileRead(folder_ + "/named.bmp").size(), 62u + 216u);
    EXPECT_EQ(FileCount(), 3) << "no new file is left beside the names";
}

// A numbered bitmap never replaces a file: a new open numbers past the
// highest number of its printer id in the folder (other ids and other
// names do not count), a number another writer took meanwhile is skipped,
// kept by part or written at once, and the numbers go on past 9999 with
// more digits.
TEST_F(VirtualTest, NumberedBitmapsNeverReplaceAFile) {
    ASSERT_EQ(KovLinePrnBmpPathSet(folder_.c_str()), 0);
    for (const char* other : {"prn101_0050.bmp", "prn100_0040.txt", "xprn100_0060.bmp", "prn100_00a7.bmp"})
        std::ofstream(folder_ + "/" + other) << "other";
    std::ofstream(folder_ + "/prn100_0007.bmp") << "not even a bitmap";
    EXPECT_EQ(Print(PatternRows(2, 72), 72), 144);
    EXPECT_EQ(FileRead(folder_ + "/prn100_0008.bmp").size(), 62u + 144u) << "past the highest of id 100";
    EXPECT_EQ(FileRead(folder_ + "/prn100_0007.bmp"), "not even a bitmap");

    // Another writer (another process of the id) takes the next number
    // after the folder was looked at: it is skipped, written at once or
    // kept by part as the engine keeps them.
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept by part" : "written at once");
        if (kept) {
            ASSERT_EQ(KovLinePrnBitmapPartsKeep(handle_), 0);
        }
        const int taken = kept ? 11 : 9;
        char name[32];
        std::snprintf(name, sizeof name, "/prn100_%04d.bmp", taken);
        std::ofstream(folder_ + name) << "BM taken";
        EXPECT_EQ(Print(PatternRows(3, 72), 72), 216);
        EXPECT_EQ(FileRead(folder_ + name), "BM taken");
        std::snprintf(name, sizeof name, "/prn100_%04d.bmp", taken + 1);
        EXPECT_EQ(FileRead(folder_ + name).size(), 62u + 216u);
    }
    EXPECT_EQ(FileCount(), 5 + 5);

    // Past 9999 the numbers take a fifth digit; nothing wraps back.
    std::ofstream(folder_ + "/prn100_9999.bmp") << "BM";
    KovLinePrnClose(handle_);
    handle_ = KovLinePrnOpen(KOVLINEPRN_ID_VIRTUAL);
    ASSERT_NE(handle_, 0);
    EXPECT_EQ(Print(PatternRows(2, 72), 72), 144);
    EXPECT_EQ(Print(PatternRows(2, 72), 72), 144);
    EXPECT_TRUE(FileExists(folder_ + "/prn100_10000.bmp"));
    EXPECT_TRUE(FileExists(folder_ + "/prn100_10001.bmp"));
    EXPECT_EQ(FileRead(folder_ + "/prn100_9999.bmp"), "BM");
}

// A bitmap whose file cannot be written whole (the file size limit stops the
// write) leaves the file under its name as it was, and nothing beside it:
// written at once by the band, and kept by part and written by the flush that
// ends the part (the flush fails with it).
TEST_F(VirtualTest, AFailedWriteLeavesTheEarlierFileAsItWas) {
    ASSERT_EQ(KovLinePrnBmpPathSet(folder_.c_str()), 0);
    std::shared_ptr<KovLinePrnPrinter> rec = kov::lineprn_test::RecordGet(handle_);
    const std::vector<std::uint8_t> small = PatternRows(2, 72, 1), large = PatternRows(50, 72, 7);
    auto direct = [&](const std::vector<std::uint8_t>& rows) {
        KovLinePrnBmpJob job;
        EXPECT_EQ(KovLinePrnBmpJobInit(rec.get(), "kept.bmp", 72, rows.data(), rows.data() + rows.size(), &job), 0);
        return KovLinePrnBmpWrite(job);
    };
    auto byPart = [&](const std::vector<std::uint8_t>& rows) {
        EXPECT_GE(KovLinePrnWriteToPrinterBuffer(handle_, static_cast<int>(rows.size()), rows.data(), 72), 0);
        const int flushed = KovLinePrnFlush(handle_, "kept.bmp");
        return flushed < 0 ? flushed : 0;
    };
    const struct {
        const char* writer;
        std::function<int(const std::vector<std::uint8_t>&)> write;
        bool keepParts;
    } cases[] = {{"the band's own file", direct, false}, {"the part's file", byPart, true}};
    for (const auto& c : cases) {
        if (c.keepParts) {
            ASSERT_EQ(KovLinePrnBitmapPartsKeep(handle_), 0);
        }
        ASSERT_EQ(c.write(small), 0) << c.writer;
        const std::string before = FileRead(folder_ + "/kept.bmp");
        ASSERT_EQ(before.size(), 62u + 144u) << c.writer;
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        void (*const oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = 1000;  // the new file stops in its rows
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        const int result = c.write(large);
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_EQ(result, -10) << c.writer;
        EXPECT_EQ(FileRead(folder_ + "/kept.bmp"), before) << c.writer;
        EXPECT_EQ(FileCount(), 1) << c.writer;
        EXPECT_EQ(FileCount(true), 0) << c.writer << ": no new file is left beside the name";
        std::filesystem::remove(folder_ + "/kept.bmp");
    }
}

// Kept by part (as the engine keeps them), the bands a part sent early are
// written only when its flush ends it: with a name all rows are one file,
// without one each band is its own numbered file, and dropped output leaves
// none. Until then the bands wait beside the names, hidden.
TEST_F(VirtualTest, BandsKeptByPartAreWrittenWhenThePartEnds) {
    ASSERT_EQ(KovLinePrnBmpPathSet(folder_.c_str()), 0);
    ASSERT_EQ(KovLinePrnBitmapPartsKeep(handle_), 0);
    auto write = [&](const std::vector<std::uint8_t>& rows) {
        int sent = 0;
        for (std::size_t y = 0; y < rows.size(); y += 64 * 72) {
            const int n = static_cast<int>(std::min<std::size_t>(64 * 72, rows.size() - y));
            const int w = KovLinePrnWriteToPrinterBuffer(handle_, n, rows.data() + y, 72);
            EXPECT_GE(w, 0);
            sent += w;
        }
        return sent;
    };
    auto rowsOf = [&](const std::string& name) { return FileRead(folder_ + "/" + name).substr(62); };
    const std::vector<std::uint8_t> rows = PatternRows(3000, 72);
    const std::string all(rows.begin(), rows.end());

    int sent = write(rows);
    EXPECT_EQ(FileCount(), 0) << "the band sent early waits for the part's end";
    EXPECT_EQ(sent + KovLinePrnFlush(handle_, "part.bmp"), 3000 * 72);
    EXPECT_EQ(FileCount(), 1);
    EXPECT_EQ(rowsOf("part.bmp"), all);

    sent = write(rows);
    EXPECT_EQ(sent + KovLinePrnFlush(handle_, nullptr), 3000 * 72);
    EXPECT_EQ(FileCount(), 3);
    // Each band under the number it was given (the bands of the named part counted too).
    EXPECT_EQ(rowsOf("prn100_0003.bmp") + rowsOf("prn100_0004.bmp"), all);

    write(rows);
    ASSERT_EQ(KovLinePrnClearPrinterBuffer(handle_), 0);
    EXPECT_EQ(KovLinePrnFlush(handle_, "dropped.bmp"), 0);
    EXPECT_EQ(FileCount(), 3) << "dropped output leaves no file";

    const std::vector<std::uint8_t> many = PatternRows(70000, 72, 5);
    write(many);
    EXPECT_EQ(FileCount(), 3);
    ASSERT_GT(KovLinePrnFlush(handle_, "long.bmp"), 0);
    EXPECT_EQ(rowsOf("long.bmp"), std::string(many.begin(), many.end()));

    // A name the part cannot be written under fails the flush; nothing of it
    // goes to a numbered file instead.
    std::ofstream(folder_ + "/note.bmp") << "not a bitmap";
    write(rows);
    EXPECT_EQ(KovLinePrnFlush(handle_, "note.bmp"), -10);
    EXPECT_EQ(FileRead(folder_ + "/note.bmp"), "not a bitmap");
    EXPECT_EQ(FileCount(), 5);
    EXPECT_EQ(FileCount(true), 0) << "nothing waits once every part ended";
    EXPECT_TRUE(KovLinePrnOutputBounded(handle_));
}

TEST_F(VirtualTest, TheVirtualPrinterAnswersAHealthyPrinter) {
    KovLinePrnStatus status{};
    EXPECT_EQ(KovLinePrnStatusGet(handle_, &status), 15);
    EXPECT_EQ(status.labelTaken, 1);
    EXPECT_EQ(status.mode, KOVLINEPRN_MODE_TICKET);
    EXPECT_EQ(status.flags, 0);
    KovLinePrnVersion version{};
    EXPECT_EQ(KovLinePrnVersionGet(handle_, &version), 6);
    EXPECT_EQ(version.major, 1);
    EXPECT_EQ(version.byte2, 0x14);
    EXPECT_EQ(version.build, 2013);
    EXPECT_EQ(KovLinePrnVersionGet(handle_, nullptr), -10);
    KovLinePrnId id{};
    EXPECT_EQ(KovLinePrnIdGet(handle_, &id), 6);
    EXPECT_EQ(id.kind, 1);
    EXPECT_EQ(id.widthClass, 2);
    EXPECT_EQ(id.dotsPerLine, 576);
    std::uint8_t speed = 0;
    EXPECT_EQ(kov::lineprn_test::RunWorkerCommand(handle_, KOVLINEPRN_CMD_SPEED_GET, reinterpret_cast<std::intptr_t>(&speed)), 1);
    EXPECT_EQ(speed, 4);
    EXPECT_EQ(KovLinePrnFeed(handle_, 3), 1);
    EXPECT_EQ(KovLinePrnPaperCut(handle_, 100, 0), -8);
    EXPECT_EQ(KovLinePrnTrain(handle_), 0);
    std::int16_t value = 0;
    EXPECT_EQ(KovLinePrnCapGet(handle_, 2, &value), 0);
    EXPECT_EQ(value, 0);
}

// The virtual printer waits for no device: with its worker stopped it still
// prints, every command running on the caller's thread.
TEST_F(VirtualTest, ItPrintsOnTheCallersThreadWithoutItsWorker) {
    ASSERT_EQ(KovLinePrnBmpPathSet(folder_.c_str()), 0);
    std::shared_ptr<KovLinePrnPrinter> rec = kov::lineprn_test::RecordGet(handle_);
    ASSERT_EQ(KovLinePrnThreadDelete(rec.get()), 0);
    const std::vector<std::uint8_t> rows = PatternRows(3000, 72);  // past one band memory
    EXPECT_EQ(Print(rows, 72, "alone.bmp"), 270 * 72) << "the flush answers the rows of the band it sent";
    const std::string all(rows.begin(), rows.end());
    EXPECT_TRUE(FileRead(folder_ + "/prn100_0001.bmp").substr(62) == all.substr(0, 2730 * 72)) << "the full band";
    EXPECT_TRUE(FileRead(folder_ + "/alone.bmp").substr(62) == all.substr(2730 * 72)) << "the flushed one";
    KovLinePrnStatus status{};
    EXPECT_EQ(KovLinePrnStatusGet(handle_, &status), 15);
}

// ---- a request's sink ------------------------------------------------------------------------

// A request's files wait beside their names until it commits; a discarded
// request leaves no file, neither numbered nor named, and nothing of its rows
// for the next request, whose file takes the number the discarded one did
// not; a sink dropped without either discards.
TEST_F(VirtualTest, ARequestsFilesGoIntoPlaceAtItsCommitAndNoneAtItsDiscard) {
    const std::vector<std::uint8_t> three = PatternRows(3, 72, 1), many = PatternRows(3000, 72, 2),
                                    two = PatternRows(2, 72, 3);
    std::unique_ptr<KovLinePrnSink> sink = KovLinePrnSink::Open(handle_, folder_.c_str());
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink->Band(3 * 72, three.data(), 72), 0);
    EXPECT_EQ(sink->PartEnd(KovLinePrnPartKind::Ticket, 0, nullptr, nullptr), 3 * 72);
    EXPECT_EQ(FileCount(), 0) << "the part waits for the request";
    EXPECT_EQ(FileCount(true), 1);
    EXPECT_EQ(sink->Commit(), 0);
    EXPECT_TRUE(FileRead(folder_ + "/prn100_0001.bmp").substr(62) == std::string(three.begin(), three.end()));

    for (const char* name : {"", "part.bmp"}) {
        SCOPED_TRACE(name);
        sink = KovLinePrnSink::Open(handle_, folder_.c_str());
        ASSERT_NE(sink, nullptr);
        EXPECT_GE(sink->Band(3000 * 72, many.data(), 72), 0);
        EXPECT_GT(sink->PartEnd(KovLinePrnPartKind::Ticket, 0, nullptr, name), 0);
        EXPECT_GE(sink->Band(2 * 72, two.data(), 72), 0) << "rows of the next part wait in the band memory";
        sink->Discard();
        EXPECT_EQ(FileCount(), 1);
        EXPECT_EQ(FileCount(true), 0) << "nothing waits beside the names";
    }
    {
        std::unique_ptr<KovLinePrnSink> dropped = KovLinePrnSink::Open(handle_, folder_.c_str());
        ASSERT_NE(dropped, nullptr);
        EXPECT_GE(dropped->Band(3000 * 72, many.data(), 72), 0);
        EXPECT_GT(dropped->PartEnd(KovLinePrnPartKind::Ticket, 0, nullptr, nullptr), 0);
    }
    EXPECT_EQ(FileCount() + FileCount(true), 1);
    ASSERT_EQ(KovLinePrnBmpPathSet(folder_.c_str()), 0);
    EXPECT_EQ(Print(two, 72), 2 * 72);
    EXPECT_TRUE(FileRead(folder_ + "/prn100_0002.bmp").substr(62) == std::string(two.begin(), two.end()))
        << "the next file holds its own rows only, under the next number";
    EXPECT_EQ(FileCount(), 2);
}

// A discarded request takes only its own rows out of the printer's buffer:
// what a transaction collected before it stays, also when the request filled
// the band memory, which sent those rows out with its own.
TEST_F(VirtualTest, ADiscardKeepsWhatTheBufferHeldBeforeTheRequest) {
    ASSERT_EQ(KovLinePrnBmpPathSet(folder_.c_str()), 0);
    ASSERT_EQ(KovLinePrnSetTransactionMode(handle_, 1), 0);
    const std::vector<std::uint8_t> before = PatternRows(10, 72, 4), small = PatternRows(5, 72, 5),
                                    many = PatternRows(3000, 72, 6);
    ASSERT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, 10 * 72, before.data(), 72), 0);
    for (const auto* rows : {&small, &many}) {
        SCOPED_TRACE(rows->size() / 72);
        std::unique_ptr<KovLinePrnSink> sink = KovLinePrnSink::Open(handle_, folder_.c_str());
        ASSERT_NE(sink, nullptr);
        EXPECT_GE(sink->Band(static_cast<int>(rows->size()), rows->data(), 72), 0);
        sink->Discard();
        EXPECT_EQ(FileCount() + FileCount(true), 0);
    }
    ASSERT_EQ(KovLinePrnSetTransactionMode(handle_, 0), 0);
    EXPECT_EQ(KovLinePrnFlush(handle_, "collected.bmp"), 10 * 72);
    EXPECT_TRUE(FileRead(folder_ + "/collected.bmp").substr(62) == std::string(before.begin(), before.end()));
    EXPECT_EQ(FileCount(), 1);
}

// Rows a transaction collected that filled the band memory go out alone
// when the request's first rows come; the request's discard takes them
// back whole from the file of that band, and the transaction's end prints
// them.
TEST_F(VirtualTest, ADiscardKeepsHeldRowsThatFilledTheBandMemory) {
    ASSERT_EQ(KovLinePrnBmpPathSet(folder_.c_str()), 0);
    ASSERT_EQ(KovLinePrnSetTransactionMode(handle_, 1), 0);
    const std::vector<std::uint8_t> before = PatternRows(2730, 72, 8), request = PatternRows(5, 72, 9);
    ASSERT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, 2730 * 72, before.data(), 72), 0);
    std::unique_ptr<KovLinePrnSink> sink = KovLinePrnSink::Open(handle_, folder_.c_str());
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink->Band(5 * 72, request.data(), 72), 2730 * 72) << "the collected rows went out as one band";
    sink->Discard();
    EXPECT_EQ(FileCount() + FileCount(true), 0);
    ASSERT_EQ(KovLinePrnSetTransactionMode(handle_, 0), 0);
    EXPECT_EQ(KovLinePrnFlush(handle_, "collected.bmp"), 2730 * 72);
    const std::string file = FileRead(folder_ + "/collected.bmp");
    EXPECT_TRUE(file.size() > 62 && file.substr(62) == std::string(before.begin(), before.end()));
}

// Each request names the first file of its own that failed, and why: a
// second failing request does not answer with the first one's file.
TEST_F(VirtualTest, EachFailingRequestNamesItsOwnFailedFile) {
    std::filesystem::create_directories(folder_ + "/first.bmp");
    std::filesystem::create_directories(folder_ + "/second.bmp");
    const std::vector<std::uint8_t> rows = PatternRows(2, 72);
    for (const char* name : {"first.bmp", "second.bmp"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<KovLinePrnSink> sink = KovLinePrnSink::Open(handle_, folder_.c_str());
        ASSERT_NE(sink, nullptr);
        EXPECT_EQ(sink->Band(2 * 72, rows.data(), 72), 0);
        EXPECT_EQ(sink->PartEnd(KovLinePrnPartKind::Ticket, 0, nullptr, name), -10);
        const std::string cause = sink->FailureCause();
        EXPECT_EQ(cause.rfind(folder_ + "/" + name + ": ", 0), 0u) << cause;
        sink->Discard();
    }
}

// A part end given its folder as the caller opened it to check it writes
// the part's files into that folder, even when the folder's name leads to
// another one by then; a later part of another folder writes into its own.
TEST_F(VirtualTest, APartsFilesGoIntoItsFolderAsTheCheckOpenedIt) {
    const std::string dumps = dir_ + "/dumps";
    const std::string other = dumps + "/other";
    std::filesystem::create_directories(other);
    const std::vector<std::uint8_t> rows = PatternRows(3, 72, 7);
    std::unique_ptr<KovLinePrnSink> sink = KovLinePrnSink::Open(handle_, folder_.c_str());
    ASSERT_NE(sink, nullptr);
    kov::BeneathFd checked(kov::OpenBeneath(dumps, "virtual", kov::Beneath::Folder));
    ASSERT_TRUE(checked.ok());
    std::filesystem::rename(folder_, dumps + "/moved");
    std::filesystem::create_directories(folder_);
    for (const char* name : {"checked.bmp", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(name != nullptr ? name : "numbered");
        EXPECT_EQ(sink->Band(3 * 72, rows.data(), 72), 0);
        EXPECT_EQ(sink->PartEnd(KovLinePrnPartKind::Ticket, 0, folder_.c_str(), name, std::move(checked)), 3 * 72);
        EXPECT_EQ(sink->Band(3 * 72, rows.data(), 72), 0);
        EXPECT_EQ(sink->PartEnd(KovLinePrnPartKind::Ticket, 0, other.c_str(), name), 3 * 72);
        checked = kov::BeneathFd(kov::OpenBeneath(dumps, "moved", kov::Beneath::Folder));
    }
    EXPECT_EQ(sink->Commit(), 0);
    const auto names = [](const std::string& folder) {
        std::set<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(folder)) found.insert(e.path().filename().string());
        return found;
    };
    EXPECT_EQ(names(dumps + "/moved"), (std::set<std::string>{"checked.bmp", "prn100_0003.bmp"}));
    EXPECT_EQ(names(other), (std::set<std::string>{"checked.bmp", "prn100_0004.bmp"}));
    EXPECT_TRUE(std::filesystem::is_empty(folder_)) << "nothing goes where the name leads after the check";
}

// On a printer with paper a discard drops what the request left in the band
// memory and the files of what it sent (the request answers that the
// printer printed nothing), and the next flush sends nothing of it.
TEST_F(BandTest, ADiscardDropsTheRowsARequestLeftAndItsFiles) {
    const std::string folder = dir_ + "/dumps/band";
    const std::vector<std::uint8_t> rows = PatternRows(4, 72);
    std::unique_ptr<KovLinePrnSink> sink = KovLinePrnSink::Open(handle_, folder.c_str());
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink->Band(4 * 72, rows.data(), 72), 0);
    EXPECT_EQ(sink->PartEnd(KovLinePrnPartKind::Ticket, 0, nullptr, nullptr), 4 * 72);
    EXPECT_EQ(sink->Band(4 * 72, rows.data(), 72), 0);
    sink->Discard();
    EXPECT_EQ(rig_->model->Bands(72).size(), 1u) << "the band sent reached the printer";
    EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder));
    EXPECT_EQ(KovLinePrnFlush(handle_, nullptr), 0) << "nothing of the request is left to send";
    EXPECT_EQ(rig_->model->Bands(72).size(), 1u);
}

// A discarded request gives the band memory its rows took back: the next
// request's rows start where the request's did, so a band memory's worth
// of rows still goes out as one band.
TEST_F(BandTest, ADiscardGivesBackTheBandMemoryItsRowsTook) {
    const std::vector<std::uint8_t> some = PatternRows(100, 72, 1), full = PatternRows(2730, 72, 2);
    std::unique_ptr<KovLinePrnSink> sink = KovLinePrnSink::Open(handle_, nullptr);
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink->Band(100 * 72, some.data(), 72), 0);
    sink->Discard();
    EXPECT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, 2730 * 72, full.data(), 72), 0);
    EXPECT_EQ(KovLinePrnFlush(handle_, nullptr), 2730 * 72);
    const auto bands = rig_->model->Bands(72);
    ASSERT_EQ(bands.size(), 1u) << "the rows filled the band memory from its start";
    EXPECT_EQ(bands[0], full);
}

// Output dropped during a request (its flush failed) is gone with the rows
// that waited before the request: the request's discard does not bring them
// back over the rows of its next part, and the next flush sends nothing.
TEST_F(BandTest, ADiscardAfterOutputDroppedInTheRequestBringsNothingBack) {
    const std::vector<std::uint8_t> waiting = PatternRows(10, 72, 1), rows = PatternRows(2, 72, 2);
    ASSERT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, 10 * 72, waiting.data(), 72), 0);
    std::unique_ptr<KovLinePrnSink> sink = KovLinePrnSink::Open(handle_, nullptr);
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink->Band(2 * 72, rows.data(), 72), 0);
    kov::usb::UsbFaults faults;
    faults.failWrites = 2;
    kov::usb::UsbRegistry::Instance().SetFaults(rig_->usbId, faults);
    EXPECT_EQ(sink->PartEnd(KovLinePrnPartKind::Ticket, 0, nullptr, nullptr), -9);
    EXPECT_EQ(sink->Band(2 * 72, rows.data(), 72), 0) << "the next part's rows";
    sink->Discard();
    EXPECT_EQ(KovLinePrnFlush(handle_, nullptr), 0);
    EXPECT_TRUE(rig_->model->Bands(72).empty());
}

}  // namespace
