/*
 * Exercises the trace buffers from outside: creating, opening and closing them, writing records
 * into the ring, filtering, and the small helpers for parameters, time and debug lines. The
 * fixture tests start the trace manager, write through Put, and then read the shared bytes back
 * with ReadHeader, ReadRecord and ScanRing, which use their own offsets, so that a layout change
 * shows up as a failure. The manager must be stopped before the base fixture counts the leftover
 * shared objects. The plain tests at the end use no fixture and need no running manager. Expected
 * sizes rest on one sum: 56 header bytes, the text padded to whole 16-bit words with at least one
 * word, and 2 checksum bytes.
 */
#include "quarn/trc/trc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kel/init/kel_init.h"
#include "kel/log/log.h"
#include "platform/clock/clock.h"
#include "quarn/proc/proc_trace_hook.h"
#include "quarn/qn_time.h"
#include "quarn/trc/tests/trc_test_env.h"
#include "quarn/trc/trc_manager.h"

namespace {

using trc_test::ReadHeader;
using trc_test::ReadRecord;
using trc_test::Record;
using trc_test::ScanRing;

// Runs with the trace manager started (which sets up the global debug buffer).
class TrcBufferTest : public trc_test::TraceEnvTest {
protected:
    // A failed ASSERT in the base SetUp only returns from that function, so the fatal failure has
    // to be checked here before the manager is started on a half-built environment.
    void SetUp() override {
        TraceEnvTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(QnTraceManagerStart(), 0);
    }
    // Stops the manager first, since the base TearDown expects no object left under the test's
    // prefix. A test that stops the manager itself must start it again, or the stop here fails.
    void TearDown() override {
        EXPECT_EQ(QnTraceManagerStop(), 0);
        EXPECT_NE(KelMgrCheck(KEL_MGR_TRC), 0);
        EXPECT_NE(KelMgrCheck(KEL_MGR_PROC), 0);
        TraceEnvTest::TearDown();
    }
    // The message only points at the caller's string, which outlives the call. The length is
    // narrowed to 16 bits, so texts must stay below 65536 bytes; the longest one used here is
    // 40805. The default flags 0x13 carry severity 3, which a severity limit of 3 still lets
    // through.
    static KelErr Put(TrcHandle* h, const std::string& text, std::uint16_t flags = 0x13, std::uint32_t fileId = 77,
                      std::uint16_t line = 9) {
        TrcMsg m;
        m.text = text.data();
        m.length = std::uint16_t(text.size());
        m.fileId = fileId;
        m.line = line;
        return TrcPut(h, &m, flags);
    }
};

TEST_F(TrcBufferTest, HeaderAndRecordBytesStandAtTheirOffsets) {
    // The manual clock has to be in place before the create, because the header takes its epoch
    // from the clock at that moment and the test compares the two exactly.
    kov::ScopedManualClock clock;
    TrcHandle h;
    ASSERT_EQ(TrcCreate("Layout", 1000, &h, 1), 0);
    auto hd = ReadHeader(h.header);
    EXPECT_EQ(hd.name, "Layout");
    EXPECT_EQ(hd.dataSize, 1000u);
    EXPECT_EQ(hd.openCount, 1u);
    EXPECT_EQ(hd.counter, 0u);
    EXPECT_EQ(hd.nextSeq, 1u);
    EXPECT_EQ(hd.one, 1u);
    EXPECT_EQ(hd.form, 1u);
    EXPECT_EQ(hd.filterActive, 0);
    EXPECT_EQ(hd.epochNs, std::uint64_t(clock->MonotonicNs()));
    EXPECT_EQ(h.data, h.header + 144);

    // Moves the time away from the epoch, so that a record's own time and the epoch copied into it
    // can be told apart.
    clock->Advance(5000);
    ASSERT_EQ(Put(&h, "hello", 0x13, 0x01020304, 0x0506), 0);
    ASSERT_EQ(Put(&h, "", 0x12, 1, 2), 0);  // an empty text still takes one word
    hd = ReadHeader(h.header);
    // "hello" takes 56 + 6 + 2 = 64 bytes, its five characters padded to three words; the empty
    // text takes 56 + 2 + 2 = 60. The length field still holds the unpadded 5 and 0.
    EXPECT_EQ(hd.counter, 64u + 60u);
    EXPECT_EQ(hd.nextSeq, 3u);

    Record r;
    ASSERT_TRUE(ReadRecord(h.header, 0, &r));
    EXPECT_TRUE(r.checksumOk);
    EXPECT_EQ(r.seq, 1u);
    EXPECT_EQ(r.flags, 0x13);
    EXPECT_EQ(r.length, 5);
    EXPECT_EQ(r.text, "hello");
    EXPECT_EQ(r.fileId, 0x01020304u);
    EXPECT_EQ(r.line, 0x0506);
    EXPECT_EQ(r.descriptor, 0u);
    EXPECT_EQ(r.pid, std::uint32_t(getpid()));
    EXPECT_EQ(r.time, std::uint64_t(clock->MonotonicNs()));
    EXPECT_EQ(r.epochNs, hd.epochNs);
    EXPECT_EQ(r.epochSecs, hd.epochSecs);
    // The second record starts where the first one's 64 bytes end.
    ASSERT_TRUE(ReadRecord(h.header, 64, &r));
    EXPECT_TRUE(r.checksumOk);
    EXPECT_EQ(r.seq, 2u);
    EXPECT_EQ(r.length, 0);
    EXPECT_EQ(TrcClose(&h), 0);
}

// Form 0 writes a 16-byte record header with a 32-bit time relative to the buffer's epoch, in
// place of the 56-byte header with absolute time. ReadRecord knows only the long form, so the
// bytes are checked by hand.
TEST_F(TrcBufferTest, CompactRecordsCarryTheTimeSinceTheEpoch) {
    kov::ScopedManualClock clock;
    TrcClockChanged();  // the renewal mark on the test clock: no renewal below
    TrcHandle h;
    ASSERT_EQ(TrcCreate("Compact", 200, &h, 0), 0);
    EXPECT_EQ(ReadHeader(h.header).form, 0u);
    clock->Advance(12345);
    ASSERT_EQ(Put(&h, "abc", 0x13), 0);
    const std::uint8_t* rec = h.data;
    EXPECT_EQ(std::memcmp(rec, "BLCK", 4), 0);
    EXPECT_EQ(trc_test::U32(rec + 4), 1u);
    EXPECT_EQ(trc_test::U16(rec + 8), 0x13);
    EXPECT_EQ(trc_test::U16(rec + 10), 3);
    EXPECT_EQ(trc_test::U32(rec + 12), 12345u);
    EXPECT_EQ(std::memcmp(rec + 16, "abc", 3), 0);
    // The checksum is the XOR of the ten 16-bit words before it, 16 header bytes and 4 text bytes.
    // The byte that pads "abc" is part of the sum, whatever its value.
    std::uint16_t x = 0;
    for (int i = 0; i < 20; i += 2) x ^= trc_test::U16(rec + i);
    EXPECT_EQ(trc_test::U16(rec + 20), x);
    // 16 header bytes, 4 bytes of padded text and 2 of checksum make 22.
    EXPECT_EQ(ReadHeader(h.header).counter, 22u);
    EXPECT_EQ(TrcClose(&h), 0);
}

TEST_F(TrcBufferTest, RingSizesAndTheLongestRecordThatFits) {
    struct Case {
        // Odd requests are rounded up to the next even size, as the ring is made of 16-bit words;
        // a request of 0 still creates a buffer.
        std::uint32_t requested, dataSize;
    } cases[] = {{40861, 40862}, {1000, 1000}, {61, 62}, {1, 2}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        TrcHandle h;
        ASSERT_EQ(TrcCreate("Sizes", c.requested, &h, 1), 0);
        EXPECT_EQ(ReadHeader(h.header).dataSize, c.dataSize);
        const std::uint32_t d = c.dataSize;
        // The longest text is the ring size less 58 bytes. With 62 bytes, a text of 4 gives 56 + 4
        // + 2 = 62 and fits exactly, while 5 is padded to 6 and needs 64. The refused put comes
        // first to show that it leaves the counter alone.
        if (d >= 60) {
            EXPECT_EQ(Put(&h, std::string(d - 57, 'x')), TRC_ERR_PARAM);
            EXPECT_EQ(ReadHeader(h.header).counter, 0u);  // nothing reserved
            EXPECT_EQ(Put(&h, std::string(d - 58, 'y')), 0);
            EXPECT_EQ(ReadHeader(h.header).counter, d);  // fills the ring exactly
            Record r;
            ASSERT_TRUE(ReadRecord(h.header, 0, &r));
            EXPECT_TRUE(r.checksumOk);
            EXPECT_EQ(r.text, std::string(d - 58, 'y'));
        } else {
            // Below 60 bytes not even an empty text fits, because it needs 56 + 2 + 2.
            EXPECT_EQ(Put(&h, ""), TRC_ERR_PARAM);
        }
        EXPECT_EQ(TrcClose(&h), 0);
    }
}

TEST_F(TrcBufferTest, WrapAroundKeepsTheNewestRecordsWhole) {
    TrcHandle h;
    ASSERT_EQ(TrcCreate("Wrap", 400, &h, 1), 0);
    // A record whose header starts 10 bytes before the ring's end wraps its
    // header, text and checksum to the start.
    ASSERT_EQ(Put(&h, std::string(332, 'a')), 0);  // 390 bytes from 0
    // The record is 56 + 12 + 2 = 70 bytes long: 10 go to the end of the ring and 60 to its start,
    // over the beginning of the first record.
    ASSERT_EQ(Put(&h, "wrapped text"), 0);  // starts 10 bytes before the end
    Record r;
    ASSERT_TRUE(ReadRecord(h.header, 390, &r));
    EXPECT_TRUE(r.checksumOk);
    EXPECT_EQ(r.text, "wrapped text");

    std::vector<std::string> written;
    for (int i = 0; i < 200; ++i) {
        // The changing number of filler characters varies the record sizes, so the wraps fall at
        // different places within a record.
        std::string t = "rec" + std::to_string(i) + std::string(std::size_t(i % 37), '#');
        written.push_back(t);
        ASSERT_EQ(Put(&h, t), 0);
    }
    const auto found = ScanRing(h.header);
    ASSERT_FALSE(found.empty());
    // The newest records are all there, whole and in sequence.
    const std::uint32_t last = ReadHeader(h.header).nextSeq - 1;
    EXPECT_EQ(found.back().seq, last);
    std::uint32_t bytes = 0;
    std::size_t k = found.size();
    int newest = 0;
    // Walks back from the newest text and adds up record sizes until they exceed the ring's 400
    // bytes. Whatever fits within that sum cannot have been overwritten and must be found whole;
    // older remains are not judged.
    for (int i = 199; i >= 0; --i) {
        bytes += TrcRecordSize(std::uint32_t(written[std::size_t(i)].size()));
        if (bytes > 400) break;
        ASSERT_GT(k, 0u);
        --k;
        EXPECT_EQ(found[k].seq, last - std::uint32_t(199 - i));
        EXPECT_EQ(found[k].text, written[std::size_t(i)]);
        ++newest;
    }
    // The longest text has 6 + 36 = 42 characters and makes a 100-byte record, so at least four
    // records fit into 400 bytes whatever their sizes.
    EXPECT_GE(newest, 4);
    EXPECT_EQ(TrcClose(&h), 0);
}

TEST_F(TrcBufferTest, RecordsFromManyThreadsAreAllFoundInSequence) {
    constexpr int kThreads = 8;
    constexpr int kEach = 400;
    TrcHandle h;
    // Big enough that nothing is overwritten: 3200 records of at most 64 bytes need 204800 bytes.
    ASSERT_EQ(TrcCreate("Threads", 400000, &h, 1), 0);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Failures are counted and checked after the join, since an ASSERT here would only
                // leave this thread's lambda and not stop the test.
                if (Put(&h, "t" + std::to_string(t) + ":" + std::to_string(i)) != 0) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    const auto found = ScanRing(h.header);
    ASSERT_EQ(found.size(), std::size_t(kThreads * kEach));
    std::map<int, int> nextOf;
    for (std::size_t i = 0; i < found.size(); ++i) {
        // Sequence numbers run from 1 without gaps or repeats, however the threads interleave.
        EXPECT_EQ(found[i].seq, i + 1);
        const std::string& t = found[i].text;
        const int thread = std::stoi(t.substr(1, t.find(':') - 1));
        // Within one thread the sequence must follow the order of its puts; a missing map entry
        // starts at 0.
        EXPECT_EQ(std::stoi(t.substr(t.find(':') + 1)), nextOf[thread]++) << t;
    }
    EXPECT_EQ(TrcClose(&h), 0);
}

TEST_F(TrcBufferTest, RecordsFromTwoProcessesAreAllFound) {
    constexpr int kEach = 1500;
    // The child is made before this process has anything to inherit that
    // matters: it starts its own managers.
    ASSERT_EQ(QnTraceManagerStop(), 0);
    // The child is led in two steps: the first go follows the parent's create, so that its open
    // finds the buffer, and the second follows the check of the open count. It reports errors
    // through exit codes 2 to 5, because a failed expectation in the child would not reach the
    // parent's test result.
    Child c = Fork([](int go, int report) {
        WaitGo(go);
        if (QnTraceManagerStart() != 0) return 2;
        TrcHandle h;
        SendReport(report, TrcOpen("Both", &h));
        WaitGo(go);
        for (int i = 0; i < kEach; ++i) {
            std::string t = "child:" + std::to_string(i);
            TrcMsg m;
            m.text = t.data();
            m.length = std::uint16_t(t.size());
            if (TrcPut(&h, &m, 0x13) != 0) return 3;
        }
        if (TrcClose(&h) != 0) return 4;
        return QnTraceManagerStop() == 0 ? 0 : 5;
    });
    ASSERT_EQ(QnTraceManagerStart(), 0);
    TrcHandle h;
    // Holds both sides without a wrap: 3000 records of at most 70 bytes take 210000.
    ASSERT_EQ(TrcCreate("Both", 300000, &h, 1), 0);
    c.Go();
    EXPECT_EQ(c.Report(), TRC_OPENED);
    EXPECT_EQ(ReadHeader(h.header).openCount, 2u);
    c.Go();
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(Put(&h, "parent:" + std::to_string(i)), 0);
    // Waiting for the child's exit means that its puts and its close are done, so the open count
    // is back to 1 and the ring no longer changes during the scan.
    EXPECT_EQ(Finish(c), 0);
    EXPECT_EQ(ReadHeader(h.header).openCount, 1u);
    const auto found = ScanRing(h.header);
    ASSERT_EQ(found.size(), std::size_t(2 * kEach));
    std::map<std::string, int> next;
    std::set<std::uint32_t> pids;
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].seq, i + 1);
        const std::string who = found[i].text.substr(0, found[i].text.find(':'));
        EXPECT_EQ(std::stoi(found[i].text.substr(who.size() + 1)), next[who]++);
        pids.insert(found[i].pid);
    }
    EXPECT_EQ(pids.size(), 2u);
    EXPECT_EQ(TrcClose(&h), 0);
}

TEST_F(TrcBufferTest, CreateOpenCloseAndInfo) {
    // The trace manager's start gave the global buffer its default writer
    // filter, which keeps the debug-level lines below out; switch it off.
    TrcHandle* global = TrcGlobalHandleGet();
    ASSERT_NE(global->data, nullptr);
    EXPECT_EQ(ReadHeader(global->header).filterActive, 1);
    EXPECT_EQ(trc_test::U16(global->header + 100 + 2), 3) << "severity limit";
    ASSERT_EQ(TrcSetWriterFilter(global, nullptr), 0);
    TrcHandle a, b, c;
    ASSERT_EQ(TrcCreate("Named", 600, &a, 1), 0);
    // Creating an existing name answers TRC_OPENED but attaches nothing: the handle stays empty
    // and the open count does not rise. It takes the TrcOpen below to get the data.
    EXPECT_EQ(TrcCreate("Named", 600, &b, 1), TRC_OPENED);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(TrcOpen("Named", &b), TRC_OPENED);
    EXPECT_EQ(ReadHeader(a.header).openCount, 2u);
    EXPECT_EQ(TrcOpen("Nobody", &c), TRC_ERR_HANDLE);
    EXPECT_EQ(TrcClose(&c), TRC_ERR_PARAM);
    EXPECT_EQ(TrcClose(nullptr), TRC_ERR_PARAM);
    // The name field is 64 bytes wide, so a name of 64 characters leaves no room for its
    // terminator.
    EXPECT_EQ(TrcCreate(std::string(64, 'n').c_str(), 600, &c, 1), TRC_ERR_PARAM);
    EXPECT_EQ(TrcOpen(std::string(64, 'n').c_str(), &c), TRC_ERR_PARAM);
    EXPECT_EQ(TrcCreate("x", 600, nullptr, 1), TRC_ERR_PARAM);
    EXPECT_EQ(TrcInfo(nullptr, nullptr), TRC_ERR_PARAM);

    std::uint32_t count = 0;
    // Without an array the call just gives the number of buffers, which then sizes the array for
    // the second call.
    ASSERT_EQ(TrcInfo(nullptr, &count), 0);
    EXPECT_EQ(count, 2u);  // with the global debug buffer
    std::vector<TrcInfoEntry> entries(count);
    ASSERT_EQ(TrcInfo(entries.data(), &count), 0);
    std::map<std::string, std::uint32_t> sizes;
    for (std::uint32_t i = 0; i < count; ++i) sizes[entries[i].name] = entries[i].dataSize;
    EXPECT_EQ(sizes["Named"], 600u);
    EXPECT_EQ(sizes[TRC_GLOBAL_BUFFER_NAME], TRC_GLOBAL_BUFFER_SIZE);

    EXPECT_EQ(TrcClose(&b), 0);
    EXPECT_EQ(TrcClose(&a), 0);
    // Opens and closes leave their lines in the global debug buffer.
    std::map<std::uint16_t, std::string> selfLines;
    for (const Record& r : ScanRing(TrcGlobalHandleGet()->header)) {
        // Keyed by source line, so a later record from the same line replaces an earlier one;
        // ScanRing delivers them in sequence order.
        if (r.fileId == 5121 && r.flags == 0x1B) selfLines[r.line] = r.text;
    }
    EXPECT_EQ(selfLines[401], "Opened Trc Buffer");
    EXPECT_EQ(selfLines[468], "Closing Trc Buffer");
    ASSERT_EQ(TrcInfo(nullptr, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(TrcOpen("Named", &c), TRC_ERR_HANDLE);  // gone with its last user
    // The closed handle is reported ahead of the missing message.
    EXPECT_EQ(TrcPut(&a, nullptr, 0), TRC_ERR_HANDLE);
}

TEST_F(TrcBufferTest, AHeaderThatDoesNotMatchItsObjectIsRefused) {
    TrcHandle a, b;
    ASSERT_EQ(TrcCreate("Tampered", 1000, &a, 1), 0);
    const std::uint32_t bad[] = {1002, 999, 0xFFFFFF00u, 0};
    // Offset 64 holds the data size. Open compares it with the real object and refuses sizes that
    // are slightly too large, too small, huge or zero, leaving the handle empty.
    for (std::uint32_t size : bad) {
        SCOPED_TRACE(size);
        std::memcpy(a.header + 64, &size, 4);
        EXPECT_EQ(TrcOpen("Tampered", &b), TRC_ERR_CORRUPT);
        EXPECT_EQ(b.data, nullptr);
    }
    const std::uint32_t good = 1000;
    // Puts the true size back, so that the close works on the header as it was created.
    std::memcpy(a.header + 64, &good, 4);
    EXPECT_EQ(TrcClose(&a), 0);
}

TEST_F(TrcBufferTest, RecordsStayContiguousWhenTheCounterPassesTwoToThe32) {
    TrcHandle h;
    ASSERT_EQ(TrcCreate("Counter", 1000, &h, 1), 0);  // 2^32 is no multiple of 1000
    // Starts 130 bytes short of 2^32, at ring position 4294967166 % 1000 = 166. The records are 56
    // + 8 + 2 = 66 bytes long, so the second one crosses the boundary. The third must start at
    // 298; a position taken from the 32-bit counter would give 2.
    const std::uint64_t startAt = (std::uint64_t(1) << 32) - 130;
    *h.counter64 = startAt;
    const std::uint32_t low = std::uint32_t(startAt);
    // The header's 32-bit counter at offset 72 is set along with the 64-bit one, as it must equal
    // its low half.
    std::memcpy(h.header + 72, &low, 4);
    std::uint32_t expectStart = std::uint32_t(startAt % 1000);
    for (int i = 0; i < 6; ++i) {
        const std::string t = "across" + std::to_string(i);
        ASSERT_EQ(Put(&h, t), 0);
        Record r;
        ASSERT_TRUE(ReadRecord(h.header, expectStart, &r)) << i;
        EXPECT_TRUE(r.checksumOk);
        EXPECT_EQ(r.text, t);
        expectStart = (expectStart + TrcRecordSize(std::uint32_t(t.size()))) % 1000;
    }
    // The header keeps the total modulo 2^32.
    EXPECT_EQ(ReadHeader(h.header).counter, std::uint32_t(*h.counter64));
    // Six records add 396 bytes, so the low half ends at 396 - 130 = 266, which shows that the
    // boundary was passed.
    EXPECT_LT(ReadHeader(h.header).counter, 1000u);
    EXPECT_EQ(TrcClose(&h), 0);
}

TEST_F(TrcBufferTest, TheActiveWriterFilterDropsBeforeReserving) {
    TrcHandle h;
    ASSERT_EQ(TrcCreate("Filtered", 2000, &h, 1), 0);
    TrcFilter f;
    f.inl.severityLimit = 3;
    ASSERT_EQ(TrcSetWriterFilter(&h, &f), 0);
    EXPECT_EQ(h.header[136], 1);
    // Flags 0x14 mean severity 4, above the limit of 3. The unchanged counter shows that a dropped
    // record takes no ring space.
    EXPECT_EQ(Put(&h, "debug", 0x14), TRC_ERR_FILTERED);
    EXPECT_EQ(ReadHeader(h.header).counter, 0u);
    EXPECT_EQ(Put(&h, "none", 0x10), 0);  // severity 0 always passes
    EXPECT_EQ(Put(&h, "info", 0x13), 0);
    TrcFilter got;
    ASSERT_EQ(TrcGetWriterFilter(&h, &got), 0);
    EXPECT_EQ(got.inl.severityLimit, 3);
    ASSERT_EQ(TrcSetWriterFilter(&h, nullptr), 0);
    EXPECT_EQ(Put(&h, "debug", 0x14), 0);
    EXPECT_EQ(TrcClose(&h), 0);
    EXPECT_EQ(TrcGetWriterFilter(&h, &got), TRC_ERR_BAD_ARG);
}

TEST_F(TrcBufferTest, TheTimeClassesCountFromTheGlobalBuffersEpoch) {
    // The moment the global buffer was made is the time base of every
    // process that has it open, not this process's own wall clock.
    std::uint64_t epochNs = 0;
    std::uint32_t epochSeconds = 0;
    ASSERT_EQ(TrcGlobalEpochGet(&epochNs, &epochSeconds), 0);
    kov::ScopedManualClock clock;
    // Brings the monotonic time to exactly 2.5 seconds after the global epoch, whatever the clock
    // showed before.
    clock->Advance(std::int64_t(epochNs) + 2'500'000'000 - clock->MonotonicNs());
    // Puts the wall clock a day away from the epoch, so that a result taken from it would miss the
    // expected value clearly.
    clock->SetRealtimeNs(std::int64_t(epochSeconds + 86'400) * 1'000'000'000);
    // Drops any time base cached earlier in this process, so that SetToNow works it out again. The
    // result is ignored because there may be nothing to drop; at the end the class has been used
    // and Exit must succeed.
    CQnInitCache<CQnTimeNanoSeconds>().Exit();
    CQnTimeNanoSeconds now;
    ASSERT_EQ(now.SetToNow(), QN_OK);
    EXPECT_EQ(now.GetSeconds(), epochSeconds + 2);
    EXPECT_EQ(now.GetNanoSeconds(), 500'000'000u);
    EXPECT_EQ(CQnInitCache<CQnTimeNanoSeconds>().Exit(), QN_OK);
}

TEST_F(TrcBufferTest, KelLogEntriesAndServiceLinesReachTheGlobalBuffer) {
    TrcHandle* g = TrcGlobalHandleGet();
    ASSERT_NE(g->data, nullptr);
    // The global buffer already holds records from the manager's start; only those from this
    // sequence number on belong to the test. The default filter can stay on, as severities 2 and 1
    // are within its limit of 3.
    const std::uint32_t before = ReadHeader(g->header).nextSeq;
    LogReport e{};
    e.code = 2301;
    e.taskId = -2;
    e.taskPrio = 70;
    e.level = 2;
    e.firstTime = 1000;
    e.lastTime = 2000;
    e.count = 3;
    e.extra = 0xDEADBEEF;
    e.line = 321;
    std::strcpy(e.file, "mem.cpp");
    // Fills the text with 20 characters and no terminator; all 20 come out as one parameter.
    std::memcpy(e.text, "twenty bytes of text", 20);
    TrcLogHook(&e);
    ProcAssertFailed(713, 55, "x==y");
    std::vector<Record> recs;
    for (const Record& r : ScanRing(g->header)) {
        if (r.seq >= before) recs.push_back(r);
    }
    ASSERT_EQ(recs.size(), 2u);
    const Record& log = recs[0];
    EXPECT_EQ(log.flags, 0x72);  // level 2 is WARN
    EXPECT_EQ(log.descriptor, 0x80003u);
    EXPECT_EQ(log.fileId, 300u);
    EXPECT_EQ(log.line, 321);
    const auto* p = reinterpret_cast<const std::uint8_t*>(log.text.data());
    EXPECT_EQ(trc_test::U16(p), 9);
    // (length, type) of the nine parameters in order.
    const std::uint16_t expect[9][2] = {{2, 6}, {2, 7}, {2, 7}, {4, 12}, {4, 12}, {2, 6}, {7, 1}, {20, 0}, {4, 8}};
    // Skips the 2-byte count. Each parameter then takes 4 bytes for length and type plus its data,
    // without padding even after the 7-byte file name. The total is 2 + 9 * 4 + 47 = 85 bytes,
    // which must equal the record's text length.
    std::uint32_t off = 2;
    for (const auto& x : expect) {
        ASSERT_LE(off + 4, log.text.size());
        EXPECT_EQ(trc_test::U16(p + off), x[0]);
        EXPECT_EQ(trc_test::U16(p + off + 2), x[1]);
        off += 4 + trc_test::U16(p + off);
    }
    EXPECT_EQ(off, log.text.size());
    EXPECT_EQ(trc_test::U32(p + off - 4), 0xDEADBEEFu);
    EXPECT_EQ(recs[1].text, "ASSERTION FAILED:x==y");
    EXPECT_EQ(recs[1].flags, 0x11);
    EXPECT_EQ(recs[1].fileId, 713u);
}

TEST(TrcFilterCheck, InlineAndListForms) {
    // A record header: severity 3, pid 100, tid 200, file 50, line 7.
    std::uint8_t rec[56] = {};
    // Offsets 24, 28 and 32 are the pid, tid and file id of the long record header; the flags
    // stand at 8 and the line at 40.
    auto put32 = [&](int off, std::uint32_t v) { std::memcpy(rec + off, &v, 4); };
    rec[8] = 0x13;
    put32(24, 100);
    put32(28, 200);
    put32(32, 50);
    rec[40] = 7;
    struct Case {
        const char* what;
        std::uint16_t mode;
        std::uint16_t severity;
        std::uint32_t a, b;  // values of the kind under test
        bool passes;
    };
    const Case cases[] = {
        {"no test", 0, 0, 0, 0, true},
        {"severity above limit", 0, 2, 0, 0, false},
        {"severity at limit", 0, 3, 0, 0, true},
        {"file include range", 1 << 9, 0, 40, 60, true},
        {"file include empty range", 1 << 9, 0, 5, 0, false},
        {"file exclude range", 2 << 9, 0, 50, 50, false},
        {"line include equal", 1 << 6, 0, 7, 9, true},
        {"line include other", 1 << 6, 0, 6, 8, false},
        {"line exclude range", 6 << 6, 0, 1, 10, false},
        {"pid include range", 5 << 3, 0, 99, 101, true},
        {"pid exclude equal", 2 << 3, 0, 1, 100, false},
        {"tid include range", 5, 0, 300, 400, false},
        {"tid mode 3 tests nothing", 3, 0, 300, 400, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrcFilter f;
        f.inl.mode = c.mode;
        // A limit of 0 switches the severity test off, which is why the severity 3 record passes
        // in the cases that leave it at 0.
        f.inl.severityLimit = c.severity;
        f.inl.fileFirst = f.inl.lineFirst = f.inl.pidFirst = f.inl.tidFirst = 0;
        // The file field has to be tried first, because the shifts do not mask: a file mode of 1
        // << 9 is also non-zero when shifted by 6 or 3.
        if (c.mode >> 9) { f.inl.fileFirst = c.a; f.inl.fileSecond = c.b; }
        else if (c.mode >> 6) { f.inl.lineFirst = std::uint16_t(c.a); f.inl.lineSecond = std::uint16_t(c.b); }
        else if (c.mode >> 3) { f.inl.pidFirst = c.a; f.inl.pidSecond = c.b; }
        else { f.inl.tidFirst = c.a; f.inl.tidSecond = c.b; }
        // The check answers 0 for a record that passes, so the result is turned into a bool before
        // comparing.
        EXPECT_EQ(TrcFilterCheck(rec, &f) == 0, c.passes);
    }
    // List form: pairs per kind.
    TrcFilter l;
    TrcFilterListInit(&l);
    EXPECT_EQ(l.inl.mode, TRC_FILTER_LIST_FORM);
    EXPECT_EQ(TrcFilterCheck(rec, &l), 0);
    // Added with OR to keep the list-form mark, without which the mode would be read as the inline
    // form.
    l.inl.mode |= 5 << 9;
    EXPECT_NE(TrcFilterCheck(rec, &l), 0);  // include with no pairs drops
    l.files = new std::uint32_t[4]{1, 2, 45, 55};
    // Counts pairs, not elements: four numbers make the two ranges 1 to 2 and 45 to 55, and file
    // 50 lies in the second.
    l.fileCount = 2;
    EXPECT_EQ(TrcFilterCheck(rec, &l), 0);
    // Excludes the pid range 100 to 100. The file test still passes, but one failing kind is
    // enough to drop the record.
    l.inl.mode |= 6 << 3;
    l.pids = new std::uint32_t[2]{100, 100};
    l.pidCount = 1;
    EXPECT_NE(TrcFilterCheck(rec, &l), 0);
    // Gives up the arrays made with new[] above, clears the pointers and resets the mode to the
    // bare list-form mark, so the filter can be filled again.
    TrcFilterListFree(&l);
    EXPECT_EQ(l.files, nullptr);
    EXPECT_EQ(l.inl.mode, TRC_FILTER_LIST_FORM);
}

TEST(TrcParams, ListsAreBuiltAndBoundedByTheirArea) {
    std::uint8_t area[16];
    std::uint32_t len = 0;
    ASSERT_EQ(TrcParamCount(area, sizeof area, 2, &len), 0);
    EXPECT_EQ(len, 2u);
    const std::uint32_t v = 0x11223344;
    // A typed parameter takes 2 bytes of length, 2 of type and its data, so the list grows from 2
    // to 10.
    ASSERT_EQ(TrcParamAppend(area, sizeof area, &len, true, TRC_PTYPE_VALUE32, &v, 4), 0);
    EXPECT_EQ(len, 10u);
    // Would need 4 + 3 bytes and end at 17, beyond the 16-byte area. The refusal leaves the length
    // at 10, which the next append relies on.
    EXPECT_EQ(TrcParamAppend(area, sizeof area, &len, true, TRC_PTYPE_TEXT, "abc", 3), TRC_ERR_PARAM);
    // Without a type word the parameter takes 2 + 2 bytes and the list ends at 14.
    ASSERT_EQ(TrcParamAppend(area, sizeof area, &len, false, 0, "ab", 2), 0);
    EXPECT_EQ(len, 14u);
    const std::uint8_t expect[14] = {2, 0, 4, 0, 2, 0, 0x44, 0x33, 0x22, 0x11, 2, 0, 'a', 'b'};
    EXPECT_EQ(std::memcmp(area, expect, 14), 0);
    EXPECT_EQ(TrcParamCount(nullptr, 0, 1, &len), TRC_ERR_BAD_ARG);
}

TEST(TrcTime, TimeAndTheClockChangeMark) {
    kov::ScopedManualClock clock;
    std::uint64_t t = 1;
    EXPECT_EQ(TrcGetTimeNs(nullptr), TRC_ERR_BAD_ARG);
    ASSERT_EQ(TrcGetTimeNs(&t), 0);
    EXPECT_EQ(t, std::uint64_t(clock->MonotonicNs()));
    clock->Advance(777);
    TrcClockChanged();
    EXPECT_EQ(TrcEpochMarkGet(), std::uint64_t(clock->MonotonicNs()));
    // A second change only 5 ns later must move the mark as well.
    clock->Advance(5);
    TrcClockChanged();
    EXPECT_EQ(TrcEpochMarkGet(), std::uint64_t(clock->MonotonicNs()));
    // Counts characters, not bytes: the two-byte UTF-8 sequence in the middle counts once, so four
    // bytes give 3.
    EXPECT_EQ(TrcStrLen("a\xc3\xa4z"), 3u);
    EXPECT_EQ(TrcStrLen(nullptr), 0u);
}

TEST(TrcDebugLine, TheLineIsCutButKeepsItsEnd) {
    TrcDebugPrintf(__FILE__, 42, "TrcOpen(): Error, shared memory block does not exist, rc=%d %s", 751, "X");
    std::string line = TrcDebugLastLine();
    // The line number is padded with zeros to five digits.
    EXPECT_NE(line.find(", L00042, P"), std::string::npos);
    EXPECT_NE(line.find(": TrcOpen(): Error, shared memory block does not exist, rc=751 X\r\n"), std::string::npos);
    TrcDebugPrintf(__FILE__, 1, "%s", std::string(3000, 'z').c_str());
    line = TrcDebugLastLine();
    // An overlong line is cut to 999 characters including the closing CR LF, so the text gives way
    // and the line end stays.
    EXPECT_EQ(line.size(), 999u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
}

// Uses no fixture, so no manager is running; the fixture tests stop theirs in TearDown. The
// missing initialisation is reported ahead of the empty handle.
TEST(TrcWithoutManager, PutAnswersNotInitialised) {
    TrcHandle h;
    TrcMsg m;
    EXPECT_EQ(TrcPut(&h, &m, 0x13), TRC_ERR_NOT_INIT);
}

}  // namespace
