/*
 * Runs the trace writer against a live global debug buffer and checks the records as they lie in
 * the ring. The fixture starts the trace manager and keeps the address of the buffer's header; a
 * test notes the last sequence number, writes through a CQnTrcWriter and then reads what came
 * after that number. The library's writer is process-wide state, so a test that sets it has to
 * unset it before its local writer goes away. The result map and the formatter are tested without
 * the fixture.
 */
#include "quarn/trc/qn_trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quarn/trc/tests/trc_test_env.h"
#include "quarn/trc/trc_manager.h"

namespace {

using trc_test::ReadRecord;
using trc_test::Record;
using trc_test::ScanRing;

class QnTrcWriterTest : public trc_test::TraceEnvTest {
protected:
    void SetUp() override {
        TraceEnvTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be asked
        // for here.
        if (HasFatalFailure()) return;
        ASSERT_EQ(QnTraceManagerStart(), 0);
        // The header, not the data area: the offsets used in the tests count from here.
        global_ = TrcGlobalHandleGet()->header;
        ASSERT_NE(global_, nullptr);
    }
    void TearDown() override {
        // A test left early by an ASSERT would leave this pointing at its destroyed local writer.
        QnLibraryTrcWriterSet(nullptr);
        EXPECT_EQ(QnTraceManagerStop(), 0);
        TraceEnvTest::TearDown();
    }
    // Records of the global debug buffer written after `fromSeq`.
    std::vector<Record> GlobalRecordsAfter(std::uint32_t fromSeq) const {
        std::vector<Record> out;
        for (const Record& r : ScanRing(global_)) {
            if (r.seq > fromSeq) out.push_back(r);
        }
        return out;
    }
    // nextSeq is the number the next record will get.
    std::uint32_t LastSeq() const { return trc_test::ReadHeader(global_).nextSeq - 1; }
    std::uint8_t* global_ = nullptr;
};

// The failed open and the filter query that follows it each write one record, in this order.
TEST_F(QnTrcWriterTest, OpeningAMissingBufferIsReportedTwiceThroughTheLibraryWriter) {
    CQnTrcWriter library;
    ASSERT_EQ(library.OpenLocalDebugTraceBuffer(), QN_TRC_OPENED);
    QnLibraryTrcWriterSet(&library);
    const std::uint32_t before = LastSeq();
    CQnTrcWriter w;
    EXPECT_EQ(w.Open(CQnString("NoSuchBuffer")), QN_TRC_NOT_EXIST);
    EXPECT_FALSE(w.IsOpen());
    std::vector<Record> reports;
    for (const Record& r : GlobalRecordsAfter(before)) {
        // The writer's own file id picks out its reports from other records in the shared buffer.
        if (r.fileId == 10021) reports.push_back(r);
    }
    ASSERT_EQ(reports.size(), 2u);
    struct Expect {
        std::uint16_t flags, line;
        std::uint32_t code;
    } expect[] = {{0x72, 2054, QN_TRC_NOT_EXIST}, {0x71, 2064, QN_TRC_BAD_ARG}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(reports[std::size_t(i)].flags, expect[i].flags);
        EXPECT_EQ(reports[std::size_t(i)].line, expect[i].line);
        EXPECT_EQ(reports[std::size_t(i)].descriptor, 0x70003u);
        std::uint32_t code = 0;
        // The code lies behind the count, its length and its type, 2 bytes each; the text begins
        // at 14, after 4 bytes of code and another length and type.
        std::memcpy(&code, reports[std::size_t(i)].text.data() + 6, 4);
        EXPECT_EQ(code, expect[i].code);
        EXPECT_EQ(reports[std::size_t(i)].text.substr(14), "NoSuchBuffer");
    }
    // Closing a writer that was never opened: 0 and no report.
    const std::uint32_t mark = LastSeq();
    CQnTrcWriter never;
    EXPECT_EQ(never.Close(), QN_OK);
    EXPECT_EQ(LastSeq(), mark);
    // Unset first, while the writer still exists.
    QnLibraryTrcWriterSet(nullptr);
    EXPECT_EQ(library.Close(), QN_OK);
}

TEST_F(QnTrcWriterTest, RecordsOfWriteWriteRawAndWriteResult) {
    TrcFilter f;
    f.inl.mode = 5 << 3;
    f.inl.pidFirst = 1;
    f.inl.pidSecond = 0xFFFFFFFF;
    CQnTrcWriter w;
    // Has to come before the open, since the writer copies the filter only then.
    ASSERT_EQ(TrcSetWriterFilter(TrcGlobalHandleGet(), &f), 0);
    ASSERT_EQ(w.OpenLocalDebugTraceBuffer(), QN_TRC_OPENED);
    EXPECT_EQ(std::memcmp(&w.GetFilter().Filter().inl, global_ + 100, 36), 0);
    ASSERT_EQ(TrcSetWriterFilter(TrcGlobalHandleGet(), nullptr), 0);

    const std::uint32_t before = LastSeq();
    // An empty text still makes a record, of length 0.
    EXPECT_EQ(w.Write(3, CQnString(), 11, 12), QN_OK);
    EXPECT_EQ(w.WriteRaw(3, "raw", 3, 13, 14), QN_OK);
    const TQuarnResult code = 140002;
    w.WriteResult(2, &code, "ABC", 3, 15, 16);
    w.WriteResult(2, &code, std::string(300, 'L').c_str(), 300, 17, 18);
    const auto recs = GlobalRecordsAfter(before);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].length, 0);
    EXPECT_EQ(recs[0].flags, 0x13);
    EXPECT_EQ(recs[1].flags, 0x13);
    EXPECT_EQ(recs[1].text, "raw");
    EXPECT_EQ(recs[2].flags, 0x72);
    EXPECT_EQ(recs[2].descriptor, 0x70003u);
    // Low byte first: two parameters; 4 bytes of type 2 holding 140002 = 0x000222E2; 3 bytes of
    // type 1 holding the text.
    const std::uint8_t list[17] = {2, 0, 4, 0, 2, 0, 0xE2, 0x22, 0x02, 0x00, 3, 0, 1, 0, 'A', 'B', 'C'};
    ASSERT_EQ(recs[2].text.size(), 17u);
    EXPECT_EQ(std::memcmp(recs[2].text.data(), list, 17), 0);
    // A long text is cut to the room of the 256-byte list.
    EXPECT_EQ(recs[3].length, 256);
    EXPECT_EQ(recs[3].text.substr(14), std::string(242, 'L'));
    EXPECT_EQ(w.Close(), QN_OK);
    EXPECT_FALSE(w.IsOpen());
    // A closed writer drops silently.
    EXPECT_EQ(w.Write(3, CQnString("late"), 1, 1), QN_OK);
}

// The data area begins 144 bytes after the header, so data - 64 is header + 80 and data - 56 is
// header + 88.
TEST_F(QnTrcWriterTest, TheGlobalDebugBufferHandleOpensOnce) {
    EXPECT_EQ(CQnTrcWriter::CloseGlobalDebugBuffer(), QN_ERR_NOT_INIT);
    ASSERT_EQ(CQnTrcWriter::OpenGlobalDebugBuffer(), QN_OK);
    // The time classes read the epoch 64 and 56 bytes before the data area.
    const std::uint8_t* data = CQnTrcWriter::GlobalDebugBufferData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(trc_test::U64(data - 64), trc_test::U64(global_ + 80));
    EXPECT_EQ(trc_test::U32(data - 56), trc_test::U32(global_ + 88));
    EXPECT_EQ(CQnTrcWriter::OpenGlobalDebugBuffer(), QN_ERR_ALREADY);
    EXPECT_EQ(CQnTrcWriter::CloseGlobalDebugBuffer(), QN_OK);
    EXPECT_EQ(CQnTrcWriter::GlobalDebugBufferData(), nullptr);
    // The epoch can still be read after the process-wide handle is closed.
    std::uint64_t ns = 0;
    std::uint32_t secs = 0;
    ASSERT_EQ(TrcGlobalEpochGet(&ns, &secs), 0);
    EXPECT_EQ(ns, trc_test::U64(global_ + 80));
    EXPECT_EQ(secs, trc_test::U32(global_ + 88));
}

// The writer's dump finds its size by looking up the buffer name in TrcInfo. Ranges left unset
// print as 0:0, and the initiator ids are padded to eight hex digits.
TEST_F(QnTrcWriterTest, DumpsNameTheBufferAndTheFilter) {
    CQnTrcWriter w;
    ASSERT_EQ(w.OpenLocalDebugTraceBuffer(), QN_TRC_OPENED);
    CQnString out;
    EXPECT_EQ(w.DumpCompact(out), QN_OK);
    EXPECT_STREQ(out.GetText(), ",CQnTrcWriter:TrcName:LocalDebugTraceBuffer Size:40860");
    CQnTrcWriterFilter f;
    f.Filter().inl.mode = 0x2A;
    f.Filter().inl.severityLimit = 3;
    f.Filter().inl.fileFirst = 1;
    f.Filter().inl.fileSecond = 2;
    f.Filter().inl.initiatorSecond = 0xAB;
    CQnString d;
    f.Dump(d);
    EXPECT_STREQ(d.GetText(),
                 ",CQnTrcWriterFilter:Flags:0000002a Severity:3 FileIDs:1:2 Lines:0:0 ProcIDs:0:0 ThreadIDs:0:0 "
                 "InitiatorIDs:00000000:000000ab");
    CQnString c;
    f.DumpCompact(c);
    EXPECT_STREQ(c.GetText(), ",CQnTrcWriterFilter:Flags:0000002a");
    EXPECT_EQ(w.Close(), QN_OK);
}

// Plain numbers on both sides, so that a changed constant is noticed. 751 and 1 have no case of
// their own and fall to 140010, while 100000 maps to itself.
TEST(QnTrcMapResult, EveryTraceResultHasItsFrameworkCode) {
    const std::pair<std::uint32_t, TQuarnResult> table[] = {
        {0, 0},           {750, 140001},    {5103, 140101},   {5104, 140004}, {5119, 140003},
        {5151, 140002},   {5152, 140102},   {5153, 140103},   {5155, 140104}, {0xFFFF, 140009},
        {100000, 100000}, {751, 140010},    {1, 140010},
    };
    for (const auto& [trc, qn] : table) EXPECT_EQ(QnTrcMapResult(trc), qn) << trc;
}

// Seven characters and the NUL fill the 8 bytes; the rest is dropped without an error.
TEST(QnFormatString, FormatsBounded) {
    char buf[8];
    EXPECT_EQ(QnFormatString(buf, sizeof buf, "%s-%d", "abcdef", 42), QN_OK);
    EXPECT_STREQ(buf, "abcdef-");
    EXPECT_EQ(QnFormatString(nullptr, 0, "x"), QN_OK);
    CQnDebugTracer& t = CQnDebugTracer::Instance();
    EXPECT_EQ(t.Trace("x"), QN_OK);
    EXPECT_EQ(&t, &CQnDebugTracer::Instance());
}

}  // namespace
