// Trace reader: id lists and filters from options, the record search over
// real shared buffers (wrapping, lapping, corrupt and over-long records), the
// reader thread following a buffer written by another process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kel/init/kel_init.h"
#include "kel/tas/tas.h"
#include "platform/clock/clock.h"
#include "quarn/proc/proc_stack.h"
#include "quarn/trc/qn_trace.h"
#include "quarn/trc/tests/trc_test_env.h"
#include "quarn/trc/trc.h"
#include "quarn/trc/trc_manager.h"
#include "quarn/trc/trc_opt.h"
#include "quarn/trc/trc_out.h"
#include "quarn/trc/trc_reader.h"

namespace {

// The buffer holds 404 values, two for each pair, so capacity may be at most 202. The result is
// flat: "5;9-12" gives 5, 5, 9, 12, a single id being a range whose ends are equal.
std::vector<std::uint32_t> Pairs(const char* text, int capacity) {
    std::uint32_t pairs[404] = {};
    const int n = TrcIdListParse(text, pairs, capacity);
    return std::vector<std::uint32_t>(pairs, pairs + 2 * n);
}

TEST(TrcReaderIdListTest, ParsersSplitListsAndRanges) {
    struct Case {
        const char* text;
        int capacity;
        std::vector<std::uint32_t> pairs;
    };
    // The second number of a row is the capacity in pairs, not in values. Parsing ends at the
    // first item that is not a number and keeps what came before: "7;q9" gives 7, 7 and "x5" gives
    // nothing.
    const Case cases[] = {
        {"5;9-12", 202, {5, 5, 9, 12}},
        {"7;q9", 202, {7, 7}},
        {"0x10-0x20;3", 202, {16, 32, 3, 3}},
        {"5;9-12", 2, {5, 5}},  // the writer keeps the first pair only
        {"", 202, {}},
        {"x5", 202, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Pairs(c.text, c.capacity), c.pairs) << c.text;

    struct Case16 {
        const char* text;
        int count;
        std::uint16_t a, b;
        bool range;
    };
    // A second number with a leading zero is not taken: "10;020" counts one id and leaves b at 0.
    const Case16 cases16[] = {
        {"10;20", 2, 10, 20, false}, {"10-20", 2, 10, 20, true}, {"5", 1, 5, 0, false},
        {"10;020", 1, 10, 0, false}, {"", 0, 0, 0, false},
    };
    for (const Case16& c : cases16) {
        // The array is left uninitialised on purpose of the check below: the parser has to write
        // both places, with 0 for a number the text lacks, even for an empty text.
        std::uint16_t v[2];
        bool range = false;
        EXPECT_EQ(TrcIdList16Parse(c.text, v, &range), c.count) << c.text;
        EXPECT_EQ(v[0], c.a) << c.text;
        EXPECT_EQ(v[1], c.b) << c.text;
        EXPECT_EQ(range, c.range) << c.text;
    }

    std::string parts[4];
    TrcCombinedIdsSplit("P100-200T8L10;20", parts);
    EXPECT_EQ(parts[0], "100-200");
    EXPECT_EQ(parts[1], "8");
    EXPECT_EQ(parts[2], "10;20");
    EXPECT_EQ(parts[3], "");
    TrcCombinedIdsSplit("I12abT0x1f", parts);
    EXPECT_EQ(parts[3], "12") << "a hexadecimal letter ends the part";
    EXPECT_EQ(parts[1], "0x1") << "x belongs, f does not";
}

// The writer's filter has room for one file range and for one range or pair of lines. From
// "5;9-12" it therefore takes 5 to 5 only, while "10;20" fits as a list of two lines.
TEST(TrcReaderIdListTest, WriterFilterTakesFirstRangeAndLineLists) {
    struct Case {
        const char* what;
        TrcWriterConfig config;
        std::uint16_t mode;
    };
    auto make = [](const char* fids, const char* lines, bool exclude) {
        TrcWriterConfig c;
        c.fileIds = fids;
        c.lines = lines;
        c.excludeFileIds = c.excludeLines = exclude ? 1 : 0;
        return c;
    };
    // The mode packs one small number per kind of id, each at its own shift. In these rows an
    // included file range gives 5 and an included line list 1; excluding turns a range into 6 and
    // a list into 2. A kind without ids leaves its bits at 0.
    const Case cases[] = {
        {"file range and line list", make("5;9-12", "10;20", false),
         static_cast<std::uint16_t>(5 << TRC_MODE_SHIFT_FILE | 1 << TRC_MODE_SHIFT_LINE)},
        {"excluded line range", make("", "10-20", true), static_cast<std::uint16_t>(6 << TRC_MODE_SHIFT_LINE)},
        {"excluded file range and line list", make("7", "3", true),
         static_cast<std::uint16_t>(6 << TRC_MODE_SHIFT_FILE | 2 << TRC_MODE_SHIFT_LINE)},
    };
    for (const Case& c : cases) {
        TrcFilter f;
        TrcWriterFilterBuild(c.config, &f);
        EXPECT_EQ(f.inl.mode, c.mode) << c.what;
        // No severity is set in the configurations, so this is the default limit.
        EXPECT_EQ(f.inl.severityLimit, 3) << c.what;
    }
    TrcFilter f;
    TrcWriterFilterBuild(make("5;9-12", "10;20", false), &f);
    EXPECT_EQ(f.inl.fileFirst, 5u);
    EXPECT_EQ(f.inl.fileSecond, 5u);
    EXPECT_EQ(f.inl.lineFirst, 10);
    EXPECT_EQ(f.inl.lineSecond, 20);
}

// Unlike the writer's filter, the reader's keeps the whole list, so both pairs of "5;9-12" count.
// The records are bare 56-byte headers, since the check needs no text.
TEST(TrcReaderIdListTest, ReaderFilterListsPassAndDrop) {
    // Only the fields the filter looks at are filled in: the severity in the low bits of byte 8
    // and the file id at offset 32.
    auto header = [](std::uint32_t fileId, std::uint16_t severity) {
        std::vector<std::uint8_t> h(56, 0);
        std::memcpy(h.data(), "BLCK", 4);
        h[8] = static_cast<std::uint8_t>(severity | 0x10);
        std::memcpy(h.data() + 32, &fileId, 4);
        return h;
    };
    struct Case {
        bool exclude;
        std::uint32_t fileId;
        std::uint16_t severity;
        bool passes;
    };
    // Id 8 falls in the gap between 5 and 9, so it shows that the pairs are not joined into one
    // range. The last two rows use a listed id: severity 4 is dropped all the same and severity 0
    // passes, so both conditions must hold.
    const Case cases[] = {
        {false, 10, 3, true}, {false, 8, 3, false}, {false, 5, 3, true},  {true, 10, 3, false},
        {true, 8, 3, true},   {false, 10, 4, false}, {false, 10, 0, true},
    };
    for (const Case& c : cases) {
        TrcReaderConfig config;
        config.fileIds = "5;9-12";
        config.excludeFileIds = c.exclude ? 1 : 0;
        TrcFilter f;
        // The lists are initialised before the build fills them and freed at the end of each pass,
        // so no case sees the lists of the one before.
        TrcFilterListInit(&f);
        TrcReaderFilterBuild(config, &f);
        EXPECT_EQ(f.fileCount, 2);
        const auto h = header(c.fileId, c.severity);
        // The check returns 0 for a record that passes; any other value means it is dropped.
        EXPECT_EQ(TrcFilterCheck(h.data(), &f) == 0, c.passes)
            << "file " << c.fileId << " severity " << c.severity << " exclude " << c.exclude;
        TrcFilterListFree(&f);
    }
}

// Runs with the trace manager and the task manager started.
class TrcReaderTest : public trc_test::TraceEnvTest {
protected:
    void SetUp() override {
        TraceEnvTest::SetUp();
        // A fatal failure in the base class only returns from its own SetUp, so it has to be asked
        // for here before managers are started on a broken environment.
        if (HasFatalFailure()) return;
        if (StartsManagersAtSetUp()) StartManagers();
    }
    // A derived fixture returns false when it must do something before the managers run, and then
    // calls StartManagers itself.
    virtual bool StartsManagersAtSetUp() const { return true; }
    void StartManagers() {
        // A non-zero check means the task manager is not running yet. Only then is it started
        // here, and only then does TearDown end it.
        ownsTas_ = KelMgrCheck(KEL_MGR_TAS) != 0;
        if (ownsTas_) {
            ASSERT_EQ(TasMgrInit(), 0);
        }
        ASSERT_EQ(QnTraceManagerStart(), 0);
        // Set after the assertion, so that TearDown does not stop a trace manager that failed to
        // start.
        started_ = true;
    }
    // Undoes the set-up in reverse: the trace manager stops before the task manager. The arguments
    // are cleared here too, because a failed assertion can leave a test before its own clearing.
    void TearDown() override {
        KelInitArgClear();
        if (started_) {
            EXPECT_EQ(QnTraceManagerStop(), 0);
        }
        if (ownsTas_) TasMgrExit();
        TraceEnvTest::TearDown();
    }
    // Puts one record without waiting for a reader and hands back the result of TrcPut, so tests
    // can also expect a refusal. The message points into the caller's string, and its length goes
    // into 16 bits. The default flags 0x13 are severity 3 with the bit 0x10, as in the headers of
    // the filter test.
    static KelErr Put(TrcHandle* h, const std::string& text, std::uint32_t fileId = 77, std::uint16_t line = 9,
                      std::uint16_t flags = 0x13) {
        TrcMsg m;
        m.text = text.data();
        m.length = static_cast<std::uint16_t>(text.size());
        m.fileId = fileId;
        m.line = line;
        return TrcPut(h, &m, flags);
    }
    // Reads every record the search finds now; texts in order. Bounded, so a
    // search that keeps finding the same record ends the test instead of hanging.
    static std::vector<std::string> ReadAll(TrcHandle* reader, std::uint32_t* lost = nullptr) {
        std::vector<std::string> texts;
        TrcCopyRecord c;
        while (texts.size() < 1000 && TrcCopyBlkData(reader, &c) == 0) {
            // Each found record reports the gap just before it, so the sum is the loss over the
            // whole read.
            if (lost != nullptr) *lost += c.lost;
            std::uint8_t header[56];
            std::uint8_t text[1024];
            // A record that was found but cannot be read ends the list early, which the caller
            // sees as missing texts.
            if (TrcReadRecord(&c, header, text, sizeof text) != 0) break;
            // The length stands low byte first at offsets 10 and 11. It is needed because the text
            // is taken by length, not up to a terminator.
            const std::uint16_t length = static_cast<std::uint16_t>(header[10] | (header[11] << 8));
            texts.emplace_back(reinterpret_cast<const char*>(text), length);
        }
        return texts;
    }
    // Binary mode keeps the "\r\n" line ends as they were written. A file that does not exist
    // gives an empty string.
    std::string Slurp(const std::string& name) {
        std::ifstream in(root_ / "log" / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool ownsTas_ = false;
    bool started_ = false;
};

TEST_F(TrcReaderTest, SearchFindsWrappedRecordsAndResynchronisesWhenLapped) {
    kov::ScopedManualClock clock;
    TrcHandle h;
    ASSERT_EQ(TrcCreate("Lap", 400, &h, 1), 0);
    // The copy has its own read position and last sequence number but works on the same ring
    // memory. It is never closed itself, and must not be used once h is closed.
    TrcHandle reader = h;
    EXPECT_TRUE(ReadAll(&reader).empty()) << "empty ring";

    // Records that wrap around the end of the ring read back in order.
    std::vector<std::string> expected;
    // The texts are 8, 15 and 22 bytes long, so with 56 header bytes each a round takes at least
    // 213 bytes. Three rounds are more than the 400 bytes asked for and must pass the end of the
    // ring.
    for (int round = 0; round < 3; ++round) {
        expected.clear();
        for (int i = 0; i < 3; ++i) {
            expected.push_back("round" + std::to_string(round) + "-" + std::to_string(i) + std::string(i * 7, 'x'));
            ASSERT_EQ(Put(&h, expected.back()), 0);
        }
        EXPECT_EQ(ReadAll(&reader), expected) << "round " << round;
    }

    // A fast writer laps the reader: it resumes at the oldest record still in
    // the ring, in order, and reports how many it lost.
    const std::uint32_t before = reader.lastSeq;
    // Each of these records takes at least 60 bytes, so 40 of them go round the ring several times
    // while the reader stands still.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(Put(&h, "lap" + std::to_string(i)), 0);
    std::uint32_t lost = 0;
    const std::vector<std::string> got = ReadAll(&reader, &lost);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "lap39");
    // The number behind "lap" is the record's index in this burst, so the first text read tells
    // where the reader resumed.
    const int firstIndex = std::stoi(got.front().substr(3));
    EXPECT_GT(firstIndex, 0) << "the oldest records were overwritten";
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "lap" + std::to_string(firstIndex + int(i)));
    // The reader was up to date before lap0, so the index of the first record it gets equals the
    // number it missed: resuming at lap34 would mean lap0 to lap33, 34 records, are lost.
    EXPECT_EQ(lost, static_cast<std::uint32_t>(firstIndex)) << "gap between seq " << before << " and the oldest";

    // A text longer than the capacity is not copied; a damaged record fails its checksum.
    ASSERT_EQ(Put(&h, "abc"), 0);
    TrcCopyRecord c;
    ASSERT_EQ(TrcCopyBlkData(&reader, &c), 0);
    std::uint8_t text[8];
    // The text has three bytes and the capacity is two. The header may be null when only the text
    // is wanted.
    EXPECT_EQ(TrcReadRecord(&c, nullptr, text, 2), TRC_ERR_BAD_ARG);
    // Flips one bit in the first text byte, which follows the 56-byte header; the modulo is needed
    // because the record may run over the end of the ring. The search has already accepted this
    // record, so the read has to check it again.
    h.data[(c.start + 56) % h.dataSize] ^= 0x01;
    EXPECT_EQ(TrcReadRecord(&c, nullptr, text, sizeof text), TRC_ERR_CORRUPT);
    EXPECT_EQ(TrcClose(&h), 0);

    TrcHandle zero;
    ASSERT_EQ(TrcCreate("Zero", 0, &zero, 1), 0);
    // A ring of size 0 can be created, and searching it gives the same code as a ring with nothing
    // new.
    EXPECT_EQ(TrcCopyBlkData(&zero, &c), TRC_ERR_NOT_REG);
    EXPECT_EQ(TrcClose(&zero), 0);
}

// Reading a ring to its end, again and again, gives every record exactly
// once and in order, also across the end of the ring and when nothing new came.
TEST_F(TrcReaderTest, ReadingToTheEndTwiceGivesEveryRecordOnceInOrder) {
    kov::ScopedManualClock clock;
    struct Ring {
        std::uint32_t size;
        std::size_t pad;  // text bytes added to each record
        int perRound;     // records put between reads (cycling 1..perRound)
    };
    // A ring of many records, and one where each record overwrites most of
    // the one before, so that a search from the end meets the last record again.
    for (const Ring ring : {Ring{600, 0, 3}, Ring{200, 90, 1}}) {
        SCOPED_TRACE("ring of " + std::to_string(ring.size));
        TrcHandle h;
        ASSERT_EQ(TrcCreate("Twice", ring.size, &h, 1), 0);
        TrcHandle reader = h;
        int next = 0;
        for (int round = 0; round < 8; ++round) {
            std::vector<std::string> expected;
            for (int i = 0; i < 1 + round % ring.perRound; ++i) {
                expected.push_back("r" + std::to_string(next++) + std::string(ring.pad, '.'));
                ASSERT_EQ(Put(&h, expected.back()), 0);
            }
            EXPECT_EQ(ReadAll(&reader), expected) << "round " << round;
            EXPECT_TRUE(ReadAll(&reader).empty()) << "round " << round << ": read to the end a second time";
        }
        // The counter goes on growing past the ring size instead of wrapping with the position, so
        // it shows that the ring was really gone round. Without that the test would not cover the
        // end of the ring.
        EXPECT_GT(*h.counter64, h.dataSize) << "the rounds went past the end of the ring";
        EXPECT_EQ(TrcClose(&h), 0);
    }
}

// A writer that makes the buffer anew under a reader (its counters start
// again at 0, with or without the old records still in the ring): the reader
// goes on with the new records at once, and never with the stale ones.
TEST_F(TrcReaderTest, AReaderResynchronisesAtOnceWhenTheBufferStartsAfresh) {
    kov::ScopedManualClock clock;
    for (const bool clearRing : {false, true}) {
        SCOPED_TRACE(clearRing ? "ring cleared" : "old records left in the ring");
        TrcHandle h;
        ASSERT_EQ(TrcCreate("Afresh", 2000, &h, 1), 0);
        TrcHandle reader = h;
        // Twelve records of at least 80 bytes fit into the 2000 bytes, so none is overwritten
        // before the reader has taken them all.
        for (int i = 0; i < 12; ++i) ASSERT_EQ(Put(&h, "old" + std::to_string(i) + std::string(20, 'o')), 0);
        ASSERT_EQ(ReadAll(&reader).size(), 12u);
        // What a new writer's start does to the header and the counters.
        if (clearRing) std::memset(h.data, 0, h.dataSize);
        *h.counter64 = 0;
        std::memset(h.header + TRC_HDR_WRITE_COUNTER, 0, 4);
        const std::uint32_t one = 1;
        // Numbering starts again at 1 although the reader has already taken twelve records. The
        // new records thus carry numbers it would otherwise count as read.
        std::memcpy(h.header + TRC_HDR_NEXT_SEQ, &one, 4);
        ASSERT_EQ(Put(&h, "new0"), 0);
        ASSERT_EQ(Put(&h, "new1"), 0);
        // When the ring was not cleared, old2 and those after it still stand whole behind the two
        // shorter new records, with higher sequence numbers. They must not be taken for the
        // continuation.
        EXPECT_EQ(ReadAll(&reader), (std::vector<std::string>{"new0", "new1"}));
        ASSERT_EQ(Put(&h, "new2"), 0);
        EXPECT_EQ(ReadAll(&reader), (std::vector<std::string>{"new2"}));
        // The new run passed the old counter before the reader looked again.
        TrcHandle late = h;
        late.scanPos = reader.scanPos;
        late.lastSeq = 5000;  // far ahead of the new run's numbers
        // With 0 as the counter last seen, the current one looks like ordinary growth, so the
        // restart shows only in the sequence numbers: the new run has reached 4 while this reader
        // remembers 5000. It has to go back to new0, which lies before its scan position.
        late.seenCounter = 0;
        ASSERT_EQ(Put(&h, "new3"), 0);
        EXPECT_EQ(ReadAll(&late), (std::vector<std::string>{"new0", "new1", "new2", "new3"}));
        EXPECT_EQ(TrcClose(&h), 0);
    }
}

// A damaged record can be one the writer has not finished or one that will never be whole. The
// reader cannot tell them apart at first, so it waits in place and gives up only after time has
// passed.
TEST_F(TrcReaderTest, HalfWrittenNextRecordIsAwaitedAndOldDamageSkipped) {
    // The clock moves only when the test advances it, so the wait cannot run out during the first
    // part, however slow the machine is.
    kov::ScopedManualClock clock;
    TrcHandle h;
    ASSERT_EQ(TrcCreate("Torn", 2000, &h, 1), 0);
    TrcHandle reader = h;
    ASSERT_EQ(Put(&h, "one"), 0);
    ASSERT_EQ(Put(&h, "two"), 0);
    // "one" looks half-written: its checksum does not match yet.
    const std::uint32_t checksumAt = 56 + 4;
    // Offset 60 lies behind the header and the three text bytes, so the text itself stays intact.
    // The same XOR a second time restores the byte.
    h.data[checksumAt] ^= 0xFF;
    TrcCopyRecord c;
    // The record "two" is complete, but returning it now would lose "one" or break the order.
    EXPECT_EQ(TrcCopyBlkData(&reader, &c), TRC_ERR_NOT_REG) << "waits for the record in line";
    // The position must not move, or the next search would start behind the record it is waiting
    // for.
    EXPECT_EQ(reader.scanPos, 0u);
    h.data[checksumAt] ^= 0xFF;  // the writer finished
    EXPECT_EQ(ReadAll(&reader), (std::vector<std::string>{"one", "two"}));

    // Damage that stays for more than a second is passed over.
    ASSERT_EQ(Put(&h, "three"), 0);
    ASSERT_EQ(Put(&h, "four"), 0);
    // Everything before has been read, so the position is where "three" begins. It has to be kept
    // now, since reading moves it on.
    const std::uint32_t threeAt = reader.scanPos;
    h.data[(threeAt + 56 + 6) % h.dataSize] ^= 0xFF;
    // The damage is met once at the present time, and the reader waits. The next search does the
    // same thing two seconds later and goes on to "four".
    EXPECT_EQ(TrcCopyBlkData(&reader, &c), TRC_ERR_NOT_REG);
    clock->Advance(2'000'000'000);
    EXPECT_EQ(ReadAll(&reader), (std::vector<std::string>{"four"}));
    EXPECT_EQ(TrcClose(&h), 0);
}

// Follows a reader's options through their sources: the command line, the stored section and the
// defaults. Starting a reader also writes the defaults back, so the order of the starts matters
// for what the section holds afterwards.
TEST_F(TrcReaderTest, OptionsFromCommandLineAndSectionWithDefaultsWrittenBack) {
    TrcHandle global;
    ASSERT_EQ(TrcCreate("OptBuf", 2000, &global, 1), 0);
    struct Case {
        const char* args;
        bool anyBuffer;
        std::uint8_t on;
    };
    // Of the values tried here only 1 switches the reader on; the word TRUE gives 0 just as FALSE
    // does.
    const Case cases[] = {
        {"--trcreaderon 1", false, 0},  // the command line is only for the global buffer's reader
        {"--trcreaderon 1", true, 1},  {"--trcreaderon 0", true, 0},  {"--trcreaderon FALSE", true, 0},
        {"--trcreaderon TRUE", true, 0},
    };
    for (const Case& c : cases) {
        KelInitArgParse(c.args);
        TrcReaderConfig config;
        config.commandLineForAnyBuffer = c.anyBuffer;
        TrcReaderState state;
        // Starting succeeds even when the options leave the reader off, so the result is read from
        // config.readerOn and the stop is called in each case.
        ASSERT_EQ(TrcReaderStart(&config, &global, &state, TRC_FOLDER_KEL), 0) << c.args;
        EXPECT_EQ(config.readerOn, c.on) << c.args;
        TrcReaderStop(&state);
        KelInitArgClear();
    }
    // The defaults now stand in the reader section.
    const std::string section = TrcSectionPath(TRC_FOLDER_KEL, "OptBuf", "reader");
    // The start value 9 is neither true nor false, so a call that stores nothing cannot pass for a
    // stored 0.
    std::uint8_t on = 9;
    EXPECT_EQ(KelCfgGetBool(section.c_str(), "trcreaderon", &on, nullptr), 0);
    EXPECT_EQ(on, 0) << "the first start stored the default; the command line did not change it";
    std::uint32_t kbytes = 0;
    EXPECT_EQ(KelCfgGetUInt32(section.c_str(), "trcfilesize_kbytes", &kbytes, nullptr), 0);
    EXPECT_EQ(kbytes, 512u);
    // A section value rules without a command line.
    std::uint32_t fileNum = 0;
    const std::uint32_t three = 3;
    // The loop has cleared the command line, so the fresh configuration below can get its 3 only
    // from the section.
    ASSERT_EQ(KelCfgSetUInt32(section.c_str(), "trcfilenum", three), 0);
    TrcReaderConfig config;
    TrcReaderState state;
    ASSERT_EQ(TrcReaderStart(&config, &global, &state, TRC_FOLDER_KEL), 0);
    EXPECT_EQ(config.output.backups, 3u);
    (void)fileNum;
    TrcReaderStop(&state);
    // The writer filter was saved into the writer section.
    const std::string writer = TrcSectionPath(TRC_FOLDER_KEL, "OptBuf", nullptr);
    std::uint16_t severity = 0;
    EXPECT_EQ(KelCfgGetUInt16(writer.c_str(), "trcwriterseverity", &severity, nullptr), 0);
    EXPECT_EQ(severity, 3);
    EXPECT_EQ(global.header[TRC_HDR_FILTER_ACTIVE], 1);
    EXPECT_EQ(TrcClose(&global), 0);
}

// One record is sent through all four formats. Its text has the characters that need care: the
// quote is doubled in CSV, all four special characters become entities in HTML, and plain text
// leaves them alone.
TEST_F(TrcReaderTest, WriterRecordsComeOutOfEveryFormat) {
    kov::ScopedManualClock clock;
    TrcHandle buffer;
    ASSERT_EQ(TrcCreate("Formats", 4000, &buffer, 1), 0);
    CQnTrcWriter writer;
    ASSERT_EQ(writer.Open(CQnString("Formats")), 140001);
    writer.Write(3, CQnString("x<&>\"y"), 10021, 2054);
    TrcHandle reader = *writer.GetHandle();
    // The handle is a copy of the writer's own, so position and last number are set back to make
    // the search start at the beginning of the ring.
    reader.scanPos = 0;
    reader.lastSeq = 0;
    TrcCopyRecord c;
    ASSERT_EQ(TrcCopyBlkData(&reader, &c), 0);
    std::uint8_t header[56], text[1024];
    ASSERT_EQ(TrcReadRecord(&c, header, text, sizeof text), 0);
    std::uint32_t seq = 0;
    std::memcpy(&seq, header + 4, 4);

    TrcPeerRecord peer;
    // Leaving out date and time makes the line depend only on the sequence number, process and
    // thread, which the test can work out.
    peer.options.dateFormat = 0;
    peer.options.timeFormat = 0;
    char out[2048];
    std::uint32_t n = TrcFormatText(reader.header, header, text, out, 1024, &peer, nullptr);
    char prefix[64];
    // The number is printed in hexadecimal with at least three digits, so sequence 1 gives "#001".
    // The thread id is taken from the record at offset 28.
    std::snprintf(prefix, sizeof prefix, "#%3.3x INFO P%4.4x T%4.4x I0000 ", seq, static_cast<unsigned>(getpid()),
                  trc_test::U32(header + 28));
    EXPECT_EQ(std::string(out, n), std::string(prefix) + "qntrc                         L2054> x<&>\"y \r\n");

    n = TrcFormatCsv(reader.header, header, text, out, 1024, &peer, nullptr);
    EXPECT_NE(std::string(out, n).find(";\"2054\";\"x<&>\"\"y\";\r\n"), std::string::npos) << std::string(out, n);

    n = TrcFormatHtml(reader.header, header, text, out, 1024, &peer, nullptr);
    EXPECT_NE(std::string(out, n).find("<span class=\"BOLD\">x&lt;&amp;&gt;&quot;y </span></div>\r\n"),
              std::string::npos);

    // The raw packet holds the record exactly as it stands in the ring.
    n = TrcFormatBinary(reader.header, header, text, out, 2000, &peer, nullptr);
    // The packet is 176 bytes of its own, then the 56-byte header and the 6 text bytes, 238 in
    // all. The copy of the record therefore starts at offset 176.
    ASSERT_EQ(n, 232u + 6u);
    for (std::uint32_t i = 0; i < 56 + 6; ++i) {
        EXPECT_EQ(static_cast<std::uint8_t>(out[176 + i]), reader.data[(c.start + i) % reader.dataSize]) << "byte " << i;
    }
    EXPECT_EQ(writer.Close(), 0);
    EXPECT_EQ(TrcClose(&buffer), 0);
}

// Asking to send and to receive at once is refused by the thread itself, not by the start, which
// still returns 0. The only signs are the printed messages and the ended flag.
TEST_F(TrcReaderTest, SendAndReceiveTogetherEndTheThreadWithTwoMessages) {
    kov::ScopedManualClock clock;
    TrcHandle h;
    ASSERT_EQ(TrcCreate("Both", 1000, &h, 1), 0);
    TrcReaderState state;
    TrcReaderStateInit(&state);
    EXPECT_EQ(TrcReaderStop(&state), 0) << "a reader that never ran";
    state.fromNet = state.toNet = 1;
    // Capturing starts before the thread does and is read after the stop, so that both messages
    // fall inside it.
    testing::internal::CaptureStdout();
    ASSERT_EQ(TrcReaderThreadStart(&state, &h), 0);
    EXPECT_EQ(TrcReaderStop(&state), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(state.ended.load());
    EXPECT_EQ(printed, "Msg from Trc: send & receive specified: gateway function not implemented\n"
                       "Msg from Trc: The the thread will stop now.\n");
    TrcHandle closed;
    EXPECT_EQ(TrcReaderThreadStart(&state, &closed), TRC_ERR_BAD_ARG) << "closed handle";
    EXPECT_EQ(TrcClose(&h), 0);
}

// What the reader thread's own context stack holds while it formats.
struct ReaderContext {
    // Counts the formatted records and tells the test thread that the plain fields below are
    // filled; they are written before the first increment.
    std::atomic<int> calls{0};
    std::uint32_t count = 0;
    std::uint16_t a = 0, c = 0;
    std::uint32_t b = 0;
    // Both start values are the opposite of what the test expects, so a callback that never ran
    // cannot pass.
    KelErr kindInRange = 0xFFFF, fileIdInRange = 0;
};
// The context stack belongs to the calling thread, so it can only be looked at from inside this
// callback, which the reader thread runs while formatting. Only the first call takes the snapshot;
// each call counts and gives one byte of output.
std::uint32_t CaptureContext(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, char* out, std::uint32_t,
                             TrcPeerRecord*, void* user) {
    auto* ctx = static_cast<ReaderContext*>(user);
    if (ctx->calls.load() == 0) {
        ProcContextStackGetCount(&ctx->count);
        ProcContextStackGetEntry(1, &ctx->a, &ctx->b, &ctx->c, nullptr, nullptr);
        ctx->kindInRange = ProcContextStackHasInRange(3, 1);
        ctx->fileIdInRange = ProcContextStackHasInRange(5122, 5122);
    }
    ctx->calls.fetch_add(1);
    out[0] = 'x';
    return 1;
}
void DiscardOutput(const char*, std::uint32_t, TrcOutputRecord*, void*) {}

TEST_F(TrcReaderTest, TheReaderThreadDeclaresItselfOnItsContextStack) {
    kov::ScopedManualClock clock;
    TrcHandle h;
    ASSERT_EQ(TrcCreate("Context", 2000, &h, 1), 0);
    ASSERT_EQ(Put(&h, "one"), 0);
    TrcReaderState state;
    TrcReaderStateInit(&state);
    ReaderContext ctx;
    ASSERT_EQ(TrcReaderFormatSet(&state, &CaptureContext, &ctx), 0);
    ASSERT_EQ(TrcReaderOutputSet(&state, &DiscardOutput, nullptr), 0);
    // The format and output functions are set by hand here, and the state is marked as configured
    // without going through TrcReaderStart.
    state.configured = true;
    ASSERT_EQ(TrcReaderThreadStart(&state, &h), 0);
    // Waits until the first record has been formatted, so the second one is put while the thread
    // is running. The loop is bounded so that a dead thread fails the test instead of hanging it.
    for (int i = 0; i < 2000000 && ctx.calls.load() == 0; ++i) std::this_thread::yield();
    // A record put just before the stop is still read.
    ASSERT_EQ(Put(&h, "two"), 0);
    EXPECT_EQ(TrcReaderStop(&state), 0);
    // One call for each record: the stop let the thread read "two" before it ended.
    EXPECT_EQ(ctx.calls.load(), 2);
    EXPECT_EQ(ctx.count, 1u);
    EXPECT_EQ(ctx.a, 2);
    EXPECT_EQ(ctx.b, 5122u);
    EXPECT_EQ(ctx.c, 747);
    EXPECT_EQ(ctx.kindInRange, 0);
    // The range search goes by the entry's first value. That value is 2, which lies between the
    // bounds 3 and 1 and gives 0, whereas 5122 is the entry's second value and is not found.
    EXPECT_NE(ctx.fileIdInRange, 0);
    // The thread removed its stack when it ended: the index holds no slot of it.
    std::uint32_t slots = 99;
    EXPECT_EQ(ProcContextStackIndexCount(&slots), 0);
    EXPECT_EQ(slots, 0u);
    EXPECT_EQ(TrcClose(&h), 0);
}

TEST_F(TrcReaderTest, TheWriterFilterIsSavedAsDefaultsOfAnExistingSection) {
    // The exclude flag applies to all four kinds at once. Thread ids are never set, which is why
    // "tids" must be absent in both cases.
    auto build = [](const char* fids, const char* pids, const char* lines, const char* iids, bool exclude) {
        TrcWriterConfig c;
        c.severity = 2;
        c.fileIds = fids;
        c.pids = pids;
        c.lines = lines;
        c.iids = iids;
        c.excludeFileIds = c.excludePids = c.excludeLines = c.excludeIids = exclude ? 1 : 0;
        TrcFilter f;
        TrcWriterFilterBuild(c, &f);
        return f;
    };
    struct Key {
        const char* key;
        const char* text;  // null: a Boolean key
        std::uint8_t flag;
    };
    struct Case {
        const char* buffer;
        TrcFilter filter;
        bool active;
        std::vector<Key> keys;
        std::vector<const char*> absent;
    };
    // The stored text is rebuilt from the filter, not copied from the option: a range is written
    // with a dash and a list with a semicolon, and a single id appears twice. So "300" comes back
    // as "300-300" and "7" as "7;7". The key trcdisablewriterfilter is the reverse of active.
    const Case cases[] = {
        {"SaveInc", build("5-9", "300", "10;20", "7", false), true,
         {{"trcwriterfids", "5-9", 0}, {"excludefids", nullptr, 0}, {"pids", "300-300", 0},
          {"excludepids", nullptr, 0}, {"lids", "10;20", 0}, {"excludelids", nullptr, 0},
          {"iids", "7;7", 0}, {"excludeiids", nullptr, 0}, {"trcdisablewriterfilter", nullptr, 0}},
         {"tids", "excludetids"}},
        {"SaveExc", build("", "", "10-20", "", true), false,
         {{"lids", "10-20", 0}, {"excludelids", nullptr, 1}, {"trcdisablewriterfilter", nullptr, 1}},
         {"trcwriterfids", "pids", "tids", "iids"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffer);
        const std::string section = TrcSectionPath(TRC_FOLDER_KEL, c.buffer, nullptr);
        // Saving into a section that does not exist counts as success but must not create it; the
        // non-zero result on the next line means there is none.
        EXPECT_EQ(TrcSaveWriterFilter(c.buffer, &c.filter, c.active), 0) << "no section: nothing saved";
        EXPECT_NE(KelCfgSectionExists(section.c_str()), 0);
        KelCfgHdl h = nullptr;
        // An empty section is enough for saving. The handle is closed at once because the save
        // finds the section by the buffer's name.
        ASSERT_EQ(KelCfgSectionCreate(section.c_str(), &h), 0);
        KelCfgSectionClose(&h);
        ASSERT_EQ(TrcSaveWriterFilter(c.buffer, &c.filter, c.active), 0);
        std::uint16_t severity = 0;
        EXPECT_EQ(KelCfgGetUInt16(section.c_str(), "trcwriterseverity", &severity, nullptr), 0);
        EXPECT_EQ(severity, 2);
        for (const Key& k : c.keys) {
            if (k.text != nullptr) {
                char* text = nullptr;
                ASSERT_EQ(KelCfgGetString(section.c_str(), k.key, &text, nullptr, nullptr, 0), 0) << k.key;
                EXPECT_STREQ(text, k.text) << k.key;
                // The configuration hands out the string for the caller to release. The absent
                // keys below free it too, in case a key turns up against expectation.
                KelCfgFree(text);
            } else {
                std::uint8_t flag = 9;
                ASSERT_EQ(KelCfgGetBool(section.c_str(), k.key, &flag, nullptr), 0) << k.key;
                EXPECT_EQ(flag, k.flag) << k.key;
            }
        }
        for (const char* key : c.absent) {
            char* text = nullptr;
            EXPECT_NE(KelCfgGetString(section.c_str(), key, &text, nullptr, nullptr, 0), 0) << key;
            if (text != nullptr) KelCfgFree(text);
        }
    }
    // Saved values are defaults: a value the section holds stays.
    const std::string section = TrcSectionPath(TRC_FOLDER_KEL, "SaveInc", nullptr);
    // The filter carries severity 2, so a 5 that survives the second save shows that the stored
    // value was not replaced.
    ASSERT_EQ(KelCfgSetUInt16(section.c_str(), "trcwriterseverity", 5), 0);
    ASSERT_EQ(TrcSaveWriterFilter("SaveInc", &cases[0].filter, true), 0);
    std::uint16_t severity = 0;
    EXPECT_EQ(KelCfgGetUInt16(section.c_str(), "trcwriterseverity", &severity, nullptr), 0);
    EXPECT_EQ(severity, 5);

    // Set up from the options: switched off, the header's byte is 0 and the
    // stored filter says so; switched on, the filter stands in the header.
    TrcHandle h;
    ASSERT_EQ(TrcCreate("SetUp", 2000, &h, 1), 0);
    KelInitArgParse("--trcdisablewriterfilter 1 --trcwriterfids 40-50");
    ASSERT_EQ(TrcWriterSetup(&h, TRC_FOLDER_KEL, true), 0);
    EXPECT_EQ(h.header[TRC_HDR_FILTER_ACTIVE], 0);
    std::uint8_t off = 0;
    const std::string setUp = TrcSectionPath(TRC_FOLDER_KEL, "SetUp", nullptr);
    EXPECT_EQ(KelCfgGetBool(setUp.c_str(), "trcdisablewriterfilter", &off, nullptr), 0);
    EXPECT_EQ(off, 1);
    // The section now holds 1 for this key from the set-up before, so the command line has to win
    // over the stored value for the filter to come on.
    KelInitArgParse("--trcdisablewriterfilter 0 --trcwriterfids 40-50");
    ASSERT_EQ(TrcWriterSetup(&h, TRC_FOLDER_KEL, true), 0);
    EXPECT_EQ(h.header[TRC_HDR_FILTER_ACTIVE], 1);
    TrcFilter got;
    ASSERT_EQ(TrcGetWriterFilter(&h, &got), 0);
    EXPECT_EQ(got.inl.fileFirst, 40u);
    EXPECT_EQ(got.inl.fileSecond, 50u);
    EXPECT_EQ((got.inl.mode >> TRC_MODE_SHIFT_FILE) & 7, 5);
    // Id 39 is just below the range 40 to 50 and is refused by the put itself, so it never reaches
    // the ring.
    EXPECT_EQ(Put(&h, "outside", 39), TRC_ERR_FILTERED);
    EXPECT_EQ(Put(&h, "inside", 45), 0);
    KelInitArgClear();
    EXPECT_EQ(TrcClose(&h), 0);
}

// Forks its writer process before the managers start.
class TrcReaderProcessTest : public TrcReaderTest {
protected:
    // A fork copies only the calling thread, so a lock held by a manager's thread would stay
    // locked in the child. Forking first avoids this, and each process then starts its own
    // managers.
    bool StartsManagersAtSetUp() const override { return false; }
};

TEST_F(TrcReaderProcessTest, ReaderThreadFollowsRecordsOfAnotherProcessIntoAFile) {
    // The child reports through its exit code, 2 and 3 naming the step that failed, and the parent
    // sees it in Finish. It moves in step with the parent: it writes after the first go, reports,
    // and keeps the buffer open until the second.
    Child writer = Fork([](int go, int report) {
        WaitGo(go);
        if (QnTraceManagerStart() != 0) return 2;
        CQnTrcWriter w;
        if (w.Open(CQnString("Follow")) != 140001) return 3;
        for (int i = 0; i < 5; ++i) {
            w.Write(3, CQnString(("from child " + std::to_string(i)).c_str()), 10021, static_cast<std::uint16_t>(100 + i));
        }
        // Severity 4 is above the reader's default limit of 3. The parent switches the writer's
        // filter off, so that this record gets into the ring and it is the reader that drops it.
        w.Write(4, CQnString("debug level, filtered by the reader"), 10021, 200);
        SendReport(report, 6);
        WaitGo(go);
        w.Close();
        QnTraceManagerStop();
        return 0;
    });
    StartManagers();
    ASSERT_TRUE(started_);
    TrcHandle h;
    ASSERT_EQ(TrcCreate("Follow", 8000, &h, 1), 0);
    const std::string section = TrcSectionPath(TRC_FOLDER_KEL, "Follow", "reader");
    KelCfgHdl sec = nullptr;
    ASSERT_EQ(KelCfgSectionCreate(section.c_str(), &sec), 0);
    KelCfgSectionClose(&sec);
    // Date, time, process and thread are left out because they differ from run to run; the
    // expected file can then be written down in full.
    KelInitArgParse("--trcreaderon 1 --trctofile 1 --trcfile follow.txt --trcdateformat 0 --trctimeformat 0 "
                    "--trcpidoutput 0 --trctidoutput 0 --trcdisablewriterfilter 1");
    TrcReaderConfig config;
    config.commandLineForAnyBuffer = true;
    TrcReaderState state;
    // The reader is started before the child is let go, so it follows the records as they arrive
    // rather than finding them finished.
    ASSERT_EQ(TrcReaderStart(&config, &h, &state, TRC_FOLDER_KEL), 0);
    EXPECT_GE(state.taskId, 0);
    writer.Go();
    EXPECT_EQ(writer.Report(), 6u);
    // Waits for five records, not six, because the filtered one does not count as output. The
    // bound keeps a missing record from hanging the test.
    for (int i = 0; i < 2000000 && state.recordsOut.load() < 5; ++i) std::this_thread::yield();
    EXPECT_EQ(TrcReaderStop(&state), 0);
    EXPECT_TRUE(state.ended.load());
    writer.Go();
    EXPECT_EQ(Finish(writer), 0);
    std::string expected;
    for (int i = 0; i < 5; ++i) {
        char line[160];
        // Sequence numbers start at 1 and are printed in hexadecimal, line numbers in decimal with
        // four digits: the first line begins with "#001" and has "L0100> from child 0".
        std::snprintf(line, sizeof line, "#%3.3x INFO I0000 qntrc                         L%4.4d> from child %d \r\n",
                      i + 1, 100 + i, i);
        expected += line;
    }
    EXPECT_EQ(Slurp("follow.txt"), expected);
    EXPECT_EQ(TrcClose(&h), 0);
}

}  // namespace
