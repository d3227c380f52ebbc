// Output formats and files of the trace reader: golden lines for a fixed set
// of records built byte by byte, CSV read back by a separate reader, HTML
// checked by libxml2's HTML parser, raw packets re-read, file rotation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kel/str/str.h"
#include "platform/folders/testing/read_only_folder.h"
#include "platform/folders/testing/temp_root.h"
#include "quarn/trc/trc.h"
#include "quarn/trc/trc_out.h"

namespace {

// The wall-clock second that belongs to the counter value kEpochNs. A record's date is this second
// plus its distance from kEpochNs, so the default record, 1.234567891 s later, prints as 22:13:21.
constexpr std::uint32_t kEpochSecs = 1700000000;  // 2023-11-14 22:13:20
constexpr std::uint64_t kEpochNs = 5'000'000'000ULL;

// One trace record in plain fields. The defaults form a complete text record, so a test sets only
// the fields it is about. Header() turns the fields into the binary form the formatters read,
// while text is handed to them separately.
struct TestRecord {
    std::uint32_t seq = 5;
    std::uint16_t flags = TRC_SEV_INFO | TRC_FLAG_TEXT;
    std::uint64_t relNs = 1'234'567'891ULL;
    // These defaults show up in the golden lines: 0x9C as P009c, 0x1A4 as T01a4, and file id 10021
    // as the name qntrc.
    std::uint32_t pid = 0x9C, tid = 0x1A4, fileId = 10021, descriptor = 0;
    std::uint16_t line = 2054, initiator = 0;
    // Either plain text or the bytes of a parameter list. The flags must agree: TRC_FLAG_TEXT for
    // the first, TRC_FLAG_PARAMS for the second.
    std::string text = "abc";

    // Starts from 56 zero bytes and fills in fields at fixed offsets; bytes 12 to 15 are not
    // written and stay zero.
    std::vector<std::uint8_t> Header() const {
        std::vector<std::uint8_t> h(56, 0);
        auto w = [&](std::size_t at, std::uint64_t v, int n) {
            for (int i = 0; i < n; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        std::memcpy(h.data(), "BLCK", 4);
        w(4, seq, 4);
        w(8, flags, 2);
        // The length field has 16 bits, so a text of 65536 bytes or more would be stored with a
        // wrong length.
        w(10, text.size(), 2);
        // The record carries an absolute counter value. Its own copy of the epoch pair at offsets
        // 44 and 48 lets the reader get back to relNs and to the calendar time.
        w(16, kEpochNs + relNs, 8);
        w(24, pid, 4);
        w(28, tid, 4);
        w(32, fileId, 4);
        w(36, descriptor, 4);
        w(40, line, 2);
        w(42, initiator, 2);
        w(44, kEpochSecs, 4);
        w(48, kEpochNs, 8);
        return h;
    }
};

// A typed parameter list.
struct Params {
    // Begins as a two-byte count of zero, so even a list without entries is well formed. Each
    // entry then adds a length, a type and its data; U16 value 1 gives 01 00 for the count, 02 00
    // for the length, two type bytes and 01 00 for the data.
    std::string bytes = std::string(2, '\0');
    int count = 0;
    Params& Add(std::uint16_t type, const void* data, std::uint16_t n) {
        auto put16 = [&](std::uint16_t v) {
            bytes.push_back(static_cast<char>(v & 0xFF));
            bytes.push_back(static_cast<char>(v >> 8));
        };
        put16(n);
        put16(type);
        bytes.append(static_cast<const char*>(data), n);
        ++count;
        // The count is rewritten after each entry, so bytes can be taken at any point of a chain
        // of calls.
        bytes[0] = static_cast<char>(count & 0xFF);
        bytes[1] = static_cast<char>(count >> 8);
        return *this;
    }
    Params& Text(const std::string& s) { return Add(TRC_PTYPE_TEXT, s.data(), static_cast<std::uint16_t>(s.size())); }
    template <class T>
    Params& Num(std::uint16_t type, T v) {
        // Copies the value as it lies in memory, in the host's byte order, while Add writes length
        // and type low byte first. The expected values rely on a little-endian host, where the two
        // agree.
        return Add(type, &v, sizeof v);
    }
};

// The header of the trace buffer the records claim to come from. The binary test expects to find
// these bytes again unchanged in the packet.
std::vector<std::uint8_t> BufferHeader() {
    std::vector<std::uint8_t> h(TRC_HEADER_SIZE, 0);
    // Copies the 21 letters without a NUL; the zero bytes already there end the name.
    std::memcpy(h.data(), "LocalDebugTraceBuffer", 21);
    h[64] = 0x9C;
    h[65] = 0x9F;  // 40860
    h[76] = 9;
    return h;
}

// Runs one formatter over one record and returns exactly the bytes it reports. The peer is passed
// by reference because the HTML formatter keeps its open-table state there, so calls that share a
// peer depend on their order.
std::string Format(TrcFormatFn fn, const TestRecord& r, TrcPeerRecord& peer, std::uint32_t allowed = 1024) {
    const auto hdr = r.Header();
    const auto buf = BufferHeader();
    // Must stay at least as large as the biggest allowed value a test passes; the formatter is
    // told allowed, not the size of this array.
    char out[2048];
    const std::uint32_t n = fn(buf.data(), hdr.data(), reinterpret_cast<const std::uint8_t*>(r.text.data()), out,
                               allowed, &peer, nullptr);
    // Built from the returned length, not up to a NUL, since binary packets contain zero bytes.
    return std::string(out, n);
}

// Makes a peer with chosen date and time formats, where 0 leaves that part out, and with the other
// columns switched on or off together. Turning them off leaves just the values, which keeps
// expected strings short. A default-constructed peer shows date, time and the other columns.
TrcPeerRecord Columns(std::uint32_t date, std::uint32_t time, bool others) {
    TrcPeerRecord p;
    p.options.dateFormat = date;
    p.options.timeFormat = time;
    const std::uint8_t on = others ? 1 : 0;
    p.options.logNumberOutput = on;
    p.options.levelOutput = p.options.pidOutput = p.options.tidOutput = on;
    p.options.iidOutput = p.options.fidOutput = p.options.lineOutput = on;
    return p;
}

// Builds the expected text of a time value with StrPrintfN instead of a literal, so the tests do
// not fix its exact look. The same seconds are passed three times because each of the three
// conversions takes its own argument.
std::string TypeTwelve(std::uint32_t secs) {
    char s[128];
    EXPECT_EQ(StrPrintfN(s, sizeof s, "%D %T:%02.2S", static_cast<std::int32_t>(secs), static_cast<std::int32_t>(secs),
                         static_cast<std::int32_t>(secs)),
              0);
    return s;
}

// Every value type once, in one typed list.
TestRecord AllTypesRecord() {
    TestRecord r;
    // The flags and the descriptor together make the reader treat the text as a typed list; the
    // values are then printed one after another without labels.
    r.flags = TRC_SEV_WARN | TRC_FLAG_PARAMS;
    r.descriptor = TRC_DESC_PARAMS;
    const std::uint8_t raw[3] = {0x01, 0xAB, 0xFF};
    Params p;
    // The unsigned values lie above the signed range of their width, such as 200 for 8 bits and
    // 65000 for 16, so reading one as signed would print a negative number. The text mixes HTML
    // special characters with C3 A9, the UTF-8 form of U+00E9.
    p.Text("<&>\"\xC3\xA9")
        .Num<std::uint32_t>(TRC_PTYPE_VALUE32, 4000000000u)
        .Num<std::uint8_t>(TRC_PTYPE_U8, 200)
        .Num<std::int8_t>(TRC_PTYPE_I8, -5)
        .Num<std::uint16_t>(TRC_PTYPE_U16, 65000)
        .Num<std::int16_t>(TRC_PTYPE_I16, -300)
        .Num<std::uint32_t>(TRC_PTYPE_U32, 4000000001u)
        .Num<std::int32_t>(TRC_PTYPE_I32, -70000)
        .Num<std::uint64_t>(TRC_PTYPE_U64, 18000000000000000000ULL)
        .Num<std::int64_t>(TRC_PTYPE_I64, -9000000000LL)
        .Num<std::uint32_t>(TRC_PTYPE_TIME, 1700000000u)
        .Add(TRC_PTYPE_RAW, raw, 3);
    r.text = p.bytes;
    return r;
}

// Compares whole lines byte for byte, including the blank after each value and the CR LF. Each
// case has its own peer, so no formatter state passes from one case to the next.
TEST(TrcOutTextTest, GoldenLines) {
    struct Case {
        const char* what;
        TestRecord record;
        TrcPeerRecord peer;
        std::string expected;
    };
    TestRecord plain;
    TestRecord special;
    special.text = "<&>\"\xC3\xA9!";
    TestRecord engine;
    // An id without a known name: 50327812 is 0x2fff104 and prints as F2fff104, without the
    // padding a name gets.
    engine.fileId = 50327812;
    // Sequence numbers print in hexadecimal with at least three digits: 0x1234 gives #1234, while
    // the default 5 gives #005.
    engine.seq = 0x1234;
    engine.flags = TRC_SEV_CRITICAL | TRC_FLAG_TEXT;
    // The text is still "abc" here, yet no expected line shows it: this descriptor suppresses the
    // values and leaves only the columns.
    TestRecord endTable;
    endTable.descriptor = TRC_DESC_END_TABLE;
    TestRecord network = plain;
    TrcPeerRecord fromNet;
    // The highest byte comes first in the printed address: 0A 01 02 03 becomes 10.1.2.3. An
    // address of zero, as in the other cases, gives no prefix.
    fromNet.senderAddress = 0x0A010203;
    TestRecord swapped;
    swapped.flags = TRC_SEV_INFO | TRC_FLAG_PARAMS;
    swapped.descriptor = TRC_DESC_PARAMS;
    // The list is laid out as count at 0, length and type at 2 and 4, data at 6, then length and
    // type at 8 and 10, data at 12. These offsets are swapped below, so a change to the entries
    // here must be matched there.
    swapped.text = Params().Num<std::uint16_t>(TRC_PTYPE_U16, 1).Num<std::uint32_t>(TRC_PTYPE_U32, 1).bytes;
    TrcPeerRecord otherOrder = Columns(0, 0, false);
    // Tells the formatter that the list uses the other byte order. The data bytes are left as they
    // are, so 01 00 reads as 0x0100, which is 256, and 01 00 00 00 as 0x01000000, which is
    // 16777216. The record header stays in its usual order.
    otherOrder.byteOrder = 0;
    // The list's own count, lengths and types were written in the other order too.
    for (std::size_t at : {std::size_t{0}, std::size_t{2}, std::size_t{4}, std::size_t{8}, std::size_t{10}}) {
        std::swap(swapped.text[at], swapped.text[at + 1]);
    }
    // Raw bytes each print with a blank after them, and the value separator follows, hence the two
    // blanks before the line end.
    const std::string allTypes = "<&>\"&#x00E9; 4000000000 200 -5 65000 -300 4000000001 -70000 18000000000000000000 "
                                 "-9000000000 " + TypeTwelve(1700000000) + " 01 ab ff  \r\n";
    // In the relative time formats 1234567891 ns is cut, not rounded: format 3 gives 1 s and
    // format 7 gives 1.234 s, where rounding would give 1.235.
    std::vector<Case> cases = {
        {"default columns", plain, TrcPeerRecord{},
         "2023-11-14 22:13:21 #005 INFO P009c T01a4 I0000 qntrc                         L2054> abc \r\n"},
        {"text is copied unchanged", special, Columns(0, 0, false), "<&>\"&#x00E9;! \r\n"},
        {"unknown file id in hex", engine, Columns(0, 0, true),
         "#1234 CRITICAL P009c T01a4 I0000 F2fff104 L2054> abc \r\n"},
        {"nanoseconds", plain, Columns(0, 13, false), "22:13:21.234567891 abc \r\n"},
        {"seconds since epoch", plain, Columns(0, 3, false), "1 s abc \r\n"},
        {"milliseconds in seconds", plain, Columns(0, 7, false), "1.234 s abc \r\n"},
        {"date alone", plain, Columns(1, 0, false), "2023-11-14 abc \r\n"},
        {"end-of-table record without columns writes nothing", endTable, Columns(0, 0, false), ""},
        {"end-of-table record ends its line", endTable, Columns(0, 0, true),
         "#005 INFO P009c T01a4 I0000 qntrc                         L2054> \r\n"},
        {"network sender prefix", network, fromNet,
         "10.1.2.3:2023-11-14 22:13:21 #005 INFO P009c T01a4 I0000 qntrc                         L2054> abc \r\n"},
        {"every value type", AllTypesRecord(), Columns(0, 0, false), allTypes},
        {"values of a peer of the other byte order", swapped, otherOrder, "256 16777216 \r\n"},
    };
    // The loop variable is not const because Format needs a peer it may change.
    for (auto& c : cases) {
        EXPECT_EQ(Format(TrcFormatText, c.record, c.peer), c.expected) << c.what;
    }
}

// First a log record whose descriptor gives labels to nine parameters by their position, then the
// rules for cutting a text to the allowed length.
TEST(TrcOutTextTest, KelLogRecordAndCutting) {
    TestRecord log;
    log.flags = TRC_SEV_WARN | TRC_FLAG_PARAMS;
    log.descriptor = TRC_DESC_KEL_LOG;
    log.fileId = 300;
    Params p;
    // Four bytes go in, but both outputs show only xyz: the last byte of the buffer parameter is
    // not printed.
    const char buffer[4] = {'x', 'y', 'z', '!'};
    // Position decides the label, so the order of these calls matters: both values of type 7 print
    // differently, as task-id and then task-prio.
    p.Num<std::uint16_t>(6, 1234)
        .Num<std::int16_t>(7, 3)
        .Num<std::int16_t>(7, 64)
        .Num<std::uint32_t>(12, 1700000000u)
        .Num<std::uint32_t>(12, 1700000001u)
        .Num<std::uint16_t>(6, 2)
        .Text("log.cpp")
        .Add(TRC_PTYPE_RAW, buffer, 4)
        .Num<std::uint32_t>(8, 77);
    log.text = p.bytes;
    TrcPeerRecord peer = Columns(0, 0, false);
    EXPECT_EQ(Format(TrcFormatText, log, peer),
              "error:1234 task-id:3 task-prio:64 first time:" + TypeTwelve(1700000000) + " last time:" +
                  TypeTwelve(1700000001) + " num:2 file:log.cpp buffer:xyz sp:77 \r\n");
    TrcPeerRecord csv = Columns(0, 0, false);
    // The leading empty cell is the date and time cell, which CSV writes even when both are
    // switched off. CSV has no labels, only the values.
    EXPECT_EQ(Format(TrcFormatCsv, log, csv), "\"\";\"1234\";\"3\";\"64\";\"" + TypeTwelve(1700000000) + "\";\"" +
                                               TypeTwelve(1700000001) + "\";\"2\";\"log.cpp\";\"xyz\";\"77\";\r\n");
    // Not nine parameters: no values, but the columns still end their line.
    TestRecord shortLog = log;
    shortLog.text = Params().Text("only").bytes;
    // With neither values nor columns there is nothing to end, so not even a CR LF is written.
    EXPECT_EQ(Format(TrcFormatText, shortLog, peer), "");
    TrcPeerRecord sequenceOnly = Columns(0, 0, false);
    sequenceOnly.options.logNumberOutput = 1;
    EXPECT_EQ(Format(TrcFormatText, shortLog, sequenceOnly), "#005 \r\n");
    EXPECT_EQ(Format(TrcFormatCsv, shortLog, sequenceOnly), "\"\";\"0x005\";\r\n");

    // A text is cut at the allowed length less the NUL, the separator and the
    // line end, which always fit; an area of 0 gives nothing.
    TestRecord longText;
    longText.text = "0123456789";
    TrcPeerRecord bare = Columns(0, 0, false);
    // Of 7 bytes, one is for the NUL, one for the blank and two for CR LF, which leaves 3 for the
    // text.
    EXPECT_EQ(Format(TrcFormatText, longText, bare, 7), "012 \r\n");
    EXPECT_EQ(Format(TrcFormatText, longText, bare, 10), "012345 \r\n") << "one byte stays for the NUL";
    EXPECT_EQ(Format(TrcFormatText, longText, bare, 0), "");
    // A cut CSV cell is still closed before the line end.
    EXPECT_EQ(Format(TrcFormatCsv, longText, bare, 12), "\"\";\"012\";\r\n");
}

// A record's text that holds control characters cannot start a line of its
// own in text or CSV output (it would read as another, forged record); HTML
// keeps its own escaping, where a line end is harmless.
TEST(TrcOutTextTest, ControlCharactersAreEscapedInTextAndCsv) {
    // Looks like a complete default line after its CR LF, so output that let the line end through
    // would show a second, believable record.
    const std::string forged = "ok\r\n2023-11-14 22:13:21 #001 CRITICAL P0001 T0001 I0000 x L0001> evil";
    struct Case {
        const char* what;
        std::string text;
        std::string textLine;  // values part of the text line
        // Left empty to skip the exact comparison; the check for a single line still runs.
        std::string csvCell;   // the value cell as written
    };
    // CR, LF and tab become letter escapes, other controls become \x and two hex digits.
    // Backslashes are not doubled, so a path stays readable, but a written \n may stand for either
    // a line feed or those two characters.
    const std::vector<Case> cases = {
        {"CR LF", "a\r\nb", "a\\r\\nb ", "\"a\\r\\nb\";"},
        {"tab and escape", "\t\x1b[31m", "\\t\\x1b[31m ", "\"\\t\\x1b[31m\";"},
        {"other controls and DEL", std::string("\x01\x1f\x7f", 3), "\\x01\\x1f\\x7f ", "\"\\x01\\x1f\\x7f\";"},
        {"backslash and printable stay", "C:\\dir ~", "C:\\dir ~ ", "\"C:\\dir ~\";"},
        {"forged record", forged,
         "ok\\r\\n2023-11-14 22:13:21 #001 CRITICAL P0001 T0001 I0000 x L0001> evil ", ""},
    };
    TrcPeerRecord bare = Columns(0, 0, false);
    for (const Case& c : cases) {
        TestRecord r;
        r.text = c.text;
        EXPECT_EQ(Format(TrcFormatText, r, bare), c.textLine + "\r\n") << c.what;
        const std::string csv = Format(TrcFormatCsv, r, bare);
        if (!c.csvCell.empty()) {
            EXPECT_EQ(csv, "\"\";" + c.csvCell + "\r\n") << c.what;
        }
        for (const std::string& line : {Format(TrcFormatText, r, bare), csv}) {
            // The first CR or LF found must be the one that ends the line. Searching for either
            // character also catches a lone CR or a lone LF in the middle.
            EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 2) << c.what << ": one line only";
        }
    }
    // With every column on, the forged text still gives exactly one line.
    TestRecord r;
    r.text = forged;
    TrcPeerRecord all;
    const std::string line = Format(TrcFormatText, r, all);
    EXPECT_EQ(line.find("\r\n"), line.size() - 2);
    // The severity claimed by the forged text appears once, and the check below wants the record's
    // own INFO before it, so the real columns still lead the line.
    EXPECT_EQ(line.find("CRITICAL"), line.rfind("CRITICAL"));
    EXPECT_LT(line.find("INFO"), line.find("CRITICAL")) << line;
    // HTML is unchanged: its line ends are not record boundaries.
    TrcPeerRecord html = Columns(0, 0, false);
    TestRecord crlf;
    crlf.text = "a\r\nb";
    EXPECT_EQ(Format(TrcFormatHtml, crlf, html),
              "<div class=\"INFO\"><span class=\"BOLD\">a\r\nb </span></div>\r\n");
}

// A CSV reader with ";" as separator and doubled quotes inside quoted cells.
std::vector<std::string> ReadCsvLine(const std::string& line) {
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // Looks one character ahead: two quotes stand for one quote in the cell, a single one
            // closes the quoted part.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                cell += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ';') {
            cells.push_back(cell);
            cell.clear();
        } else if (c == '\r' || c == '\n') {
            break;
        } else {
            cell += c;
        }
    }
    // Keeps what follows the last separator. The formatter ends each cell with a separator, so a
    // line read back has one empty cell at its end, and the expected lists include it.
    cells.push_back(cell);
    return cells;
}

// Reads cells back instead of comparing raw lines, so it checks that quotes and separators survive
// the trip.
TEST(TrcOutCsvTest, CellsReadBack) {
    TrcPeerRecord peer;
    TestRecord plain;
    plain.text = "say \"hi\"";
    std::string line = Format(TrcFormatCsv, plain, peer);
    ASSERT_GE(line.size(), 2u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    std::vector<std::string> cells = ReadCsvLine(line);
    // The date cell and the padded file name keep their trailing blanks, while the text value has
    // none.
    const std::vector<std::string> expected = {"2023-11-14 22:13:21 ", "0x005", "INFO", "0x009c", "0x01a4", "0x00",
                                               "qntrc                        ", "2054", "say \"hi\"", ""};
    EXPECT_EQ(cells, expected);

    TrcPeerRecord net = Columns(0, 0, false);
    net.senderAddress = 0x7F000001;
    cells = ReadCsvLine(Format(TrcFormatCsv, AllTypesRecord(), net));
    // With a sender address there is one more cell in front, and the empty date and time cell
    // moves to second place.
    const std::vector<std::string> all = {"127.0.0.1", "", "<&>\"&#x00E9;", "4000000000", "200", "-5", "65000",
                                          "-300", "4000000001", "-70000", "18000000000000000000", "-9000000000",
                                          TypeTwelve(1700000000), "01 ab ff ", ""};
    EXPECT_EQ(cells, all);
}

// Parses the document with libxml2's HTML parser; empty string when it failed.
std::string HtmlTextOf(const std::string& doc, int* errors) {
    // The context is made explicitly because its error number is read after parsing. The options
    // only keep messages off standard error and forbid network access.
    htmlParserCtxtPtr ctx = htmlNewParserCtxt();
    htmlDocPtr d = htmlCtxtReadMemory(ctx, doc.data(), static_cast<int>(doc.size()), "trace.htm", "UTF-8",
                                      HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
    *errors = ctx->errNo != 0 ? 1 : 0;
    std::string text;
    if (d != nullptr) {
        // Joins the text of the whole tree with character references already resolved, so the
        // caller can look for the original characters. The returned string is a copy that must be
        // freed here.
        xmlChar* content = xmlNodeGetContent(xmlDocGetRootElement(d));
        if (content != nullptr) text = reinterpret_cast<const char*>(content);
        xmlFree(content);
        xmlFreeDoc(d);
    }
    htmlFreeParserCtxt(ctx);
    return text;
}

// Builds one report from head to tail with a single peer. Each record finds the table state the
// previous one left in peer.options.htmlTable, so the order of the steps is part of the test.
TEST(TrcOutHtmlTest, ReportParsesAndEscapesTexts) {
    TrcPeerRecord peer = Columns(0, 0, false);
    peer.options.logNumberOutput = 1;
    char head[2048];
    std::uint32_t headLen = 0;
    ASSERT_EQ(TrcHtmlHead(head, sizeof head, &headLen), 0);
    std::string doc(head, headLen);
    EXPECT_EQ(doc.substr(0, 13), "<html><head>\n");
    EXPECT_NE(doc.find("<style type=\"text/css\"><!--\n.INFO { color:blue }"), std::string::npos);

    TestRecord plain;
    plain.text = "a<b>&\"c\"";
    std::string chunk = Format(TrcFormatHtml, plain, peer);
    EXPECT_EQ(chunk, "<div class=\"INFO\">#005 <span class=\"BOLD\">a&lt;b&gt;&amp;&quot;c&quot; </span></div>\r\n");
    doc += chunk;

    TestRecord endTable;
    endTable.descriptor = TRC_DESC_END_TABLE;
    // Unlike the text output, HTML writes not even the sequence column here, although that column
    // is on.
    EXPECT_EQ(Format(TrcFormatHtml, endTable, peer), "") << "no table open: nothing";

    // A title opens a table and writes its heading row; the records that follow become table rows
    // until an end-of-table record.
    TestRecord title;
    title.descriptor = TRC_DESC_TITLE_TABLE;
    title.text = "Title<1>";
    chunk = Format(TrcFormatHtml, title, peer);
    EXPECT_EQ(chunk, "<table border=\"3\">\n<tr><th colspan=\"10\">\nTitle&lt;1&gt; </th></tr>\r\n"
                     "<tr><th>LogNr</th><th>&nbsp;</th><th>Resultat</th></tr>\r\n");
    EXPECT_EQ(peer.options.htmlTable, TRC_HTML_TABLE_OPEN);
    doc += chunk;

    TestRecord row = AllTypesRecord();
    chunk = Format(TrcFormatHtml, row, peer);
    // The 39 characters cover the row start, the sequence cell without its # and the first escaped
    // character, which is enough to show that the record became a row.
    EXPECT_EQ(chunk.substr(0, 39), "<tr class=\"WARN\"><td>005</td><td>\r\n&lt;");
    doc += chunk;

    TestRecord result;
    result.flags = TRC_SEV_INFO | TRC_FLAG_PARAMS;
    result.descriptor = TRC_DESC_RESULT_ROW;
    // The first parameter does not appear in the row. The leading colon of the last one is
    // removed, and the OK after it gives the cell its SUCCESS class.
    result.text = Params().Text("first").Text("step").Text(":OK").bytes;
    chunk = Format(TrcFormatHtml, result, peer);
    EXPECT_EQ(chunk, "<tr class=\"INFO\"><td>005</td><td>step </td><td class=\"SUCCESS BOLD\">OK </td></tr>\r\n");
    doc += chunk;

    TestRecord summary;
    summary.flags = TRC_SEV_INFO | TRC_FLAG_PARAMS;
    summary.descriptor = TRC_DESC_SUMMARY;
    const std::uint8_t failed = 1;
    // Five parameters: a heading and two pairs of label and count. The counts have different
    // types, yet both print as plain decimals.
    summary.text =
        Params().Text("Sum").Text("ok:").Num<std::uint32_t>(8, 3).Text("failed:").Add(TRC_PTYPE_U8, &failed, 1).bytes;
    chunk = Format(TrcFormatHtml, summary, peer);
    EXPECT_EQ(chunk, "<tr><td></td><td>005</td><td colspan=4 class=\"BOLD\">\nSum </td>\n"
                     "<td colspan=2 class=\"SUCCESS1\">ok: 3 </td>\n<td colspan=2 class=\"FAIL1\">failed: 1 </td>\n"
                     "</tr>\r\n");
    doc += chunk;

    // The same record that wrote nothing before now closes the table, because the peer says one is
    // open.
    chunk = Format(TrcFormatHtml, endTable, peer);
    EXPECT_EQ(chunk, "</table>\n");
    EXPECT_EQ(peer.options.htmlTable, TRC_HTML_NO_TABLE);
    doc += chunk;

    // With no table open, a table line opens one itself, without a heading row. It therefore needs
    // its own end record below, before the tail.
    TestRecord line;
    line.descriptor = TRC_DESC_TABLE_LINE;
    line.text = "x";
    chunk = Format(TrcFormatHtml, line, peer);
    EXPECT_EQ(chunk, "<table border=\"3\">\n<tr class=\"INFO\"><td>005</td><td colspan=\"1\" class=\"BOLD\">x </td></tr>\r\n");
    doc += chunk;
    doc += Format(TrcFormatHtml, endTable, peer);

    char tail[64];
    std::uint32_t tailLen = 0;
    ASSERT_EQ(TrcHtmlTail(tail, sizeof tail, &tailLen), 0);
    EXPECT_STREQ(tail, "</body>\n</html>\n");
    doc += std::string(tail, tailLen);

    int errors = 0;
    const std::string text = HtmlTextOf(doc, &errors);
    // The error flag covers the whole report, so an unclosed element or a broken reference in one
    // chunk would show here and print the document.
    EXPECT_EQ(errors, 0) << doc;
    EXPECT_NE(text.find("a<b>&\"c\""), std::string::npos) << "escaped text reads back unchanged";
    EXPECT_NE(text.find("Title<1>"), std::string::npos);
    EXPECT_NE(text.find("<&>\"\xC3\xA9"), std::string::npos) << "character reference of U+00E9";
}

// A packet is a 32-byte packet header, the 144-byte buffer header, the 56-byte record header and
// the raw text, so the text begins at 32 + 144 + 56 = 232.
TEST(TrcOutBinaryTest, PacketHoldsHeaderRecordAndText) {
    TrcPeerRecord peer;
    const TestRecord r = AllTypesRecord();
    const std::string out = Format(TrcFormatBinary, r, peer, 2000);
    ASSERT_EQ(out.size(), 232 + r.text.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(out.data());
    auto u16 = [&](std::size_t at) { return static_cast<unsigned>(p[at] | (p[at + 1] << 8)); };
    EXPECT_EQ(out.substr(0, 8), "TRC_SLOT");
    const unsigned fields[] = {u16(8), u16(10), u16(12), u16(14), u16(16), u16(18), u16(20), u16(22)};
    // The third value is the size of the whole packet; the last four are the sizes of its parts in
    // the order they follow each other.
    const unsigned expected[] = {1, 1, static_cast<unsigned>(out.size()), 2, 32, 144, 56,
                                 static_cast<unsigned>(r.text.size())};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(fields[i], expected[i]) << "field at " << 8 + 2 * i;
    EXPECT_EQ(out.substr(24, 8), std::string(8, '\0')) << "sequence 0 in files, reserved 0";
    const auto buf = BufferHeader();
    const auto hdr = r.Header();
    EXPECT_EQ(out.substr(32, 144), std::string(buf.begin(), buf.end()));
    EXPECT_EQ(out.substr(176, 56), std::string(hdr.begin(), hdr.end()));
    EXPECT_EQ(out.substr(232), r.text);
    // One byte too few gives no packet at all. Binary output is never cut as text is, because its
    // size fields must match the bytes that follow.
    EXPECT_EQ(Format(TrcFormatBinary, r, peer, static_cast<std::uint32_t>(out.size() - 1)), "") << "does not fit";
}

// Gives each test its own temporary root. The output files are looked for in the log folder
// beneath it.
class TrcOutFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tree_.Dir();
        // An outside setting of this variable could send the files to another folder than the one
        // the tests look in.
        tree_.Unset("KOV_LOG_DIR");
    }
    // A missing file reads as an empty string, just like an empty one; Exists tells them apart.
    std::string Slurp(const std::string& name) {
        std::ifstream in(root_ / "log" / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool Exists(const std::string& name) { return std::filesystem::exists(root_ / "log" / name); }
    kov::testing::TempRoot tree_{"trcout"};
    std::filesystem::path root_;
};

TEST_F(TrcOutFileTest, RotatesPastTheLimitThroughNumberedBackups) {
    TrcOutputRecord out;
    ASSERT_TRUE(TrcOutFileNameSet(&out, "C:\\traces\\../prog.txt"));
    EXPECT_STREQ(out.fileName, "prog.txt") << "only the base name is kept";
    out.backups = 3;
    out.sizeLimit = 10;
    // Rotation needs more than sizeLimit bytes, so 10 bytes with a limit of 10 stay in place.
    TrcOutFile("0123456789", 0, &out, nullptr);  // exactly at the limit: kept
    EXPECT_FALSE(Exists("prog.txt.bak001"));
    TrcOutFile("A", 1, &out, nullptr);  // one byte more: rotated after the write
    EXPECT_EQ(Slurp("prog.txt.bak001"), "0123456789A");
    EXPECT_EQ(Slurp("prog.txt"), "");
    // Each text has 11 bytes and so causes a rotation of its own. After the second, the first file
    // has reached bak003; the third pushes it out and leaves the D, C and B texts in bak001 to
    // bak003.
    for (const char* gen : {"BBBBBBBBBBB", "CCCCCCCCCCC", "DDDDDDDDDDD"}) TrcOutFile(gen, 0, &out, nullptr);
    EXPECT_EQ(Slurp("prog.txt.bak001"), "DDDDDDDDDDD");
    EXPECT_EQ(Slurp("prog.txt.bak002"), "CCCCCCCCCCC");
    EXPECT_EQ(Slurp("prog.txt.bak003"), "BBBBBBBBBBB") << "the oldest backup (0123456789A) was deleted";
    EXPECT_FALSE(Exists("prog.txt.bak004"));
    TrcOutClose(&out);

    // No backups: the file keeps growing.
    TrcOutputRecord grow;
    ASSERT_TRUE(TrcOutFileNameSet(&grow, "grow.txt"));
    // With no backups the limit has no effect: 9 bytes end up in one file although the limit is 4.
    grow.backups = 0;
    grow.sizeLimit = 4;
    TrcOutFile("123456", 0, &grow, nullptr);
    TrcOutFile("789", 0, &grow, nullptr);
    TrcOutClose(&grow);
    EXPECT_EQ(Slurp("grow.txt"), "123456789");
    EXPECT_FALSE(Exists("grow.txt.bak001"));
}

// A rotation renames inside the log folder it reaches beneath the root: with
// a link planted in place of the folder while the file is open, no backup
// moves and nothing is removed through the link; the full file stays where
// it was written.
TEST_F(TrcOutFileTest, RotationRenamesNothingThroughALinkInPlaceOfTheLogFolder) {
    TrcOutputRecord out;
    ASSERT_TRUE(TrcOutFileNameSet(&out, "prog.txt"));
    out.backups = 2;
    out.sizeLimit = 10;
    TrcOutFile("0123456789", 0, &out, nullptr);  // at the limit: the file stays open
    // The rest depends on the file being open already; otherwise the next write would have to open
    // it by its path, which by then leads through the link.
    ASSERT_GE(out.fd, 0);
    const auto elsewhere = root_ / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // Bait for a rotation that follows the link: with two backups, it would delete bak002 and
    // rename prog.txt to bak001.
    std::ofstream(elsewhere / "prog.txt") << "theirs";
    std::ofstream(elsewhere / "prog.txt.bak002") << "their oldest";
    // The open descriptor stays with the file when its folder is renamed, so the next write still
    // lands in log.moved.
    std::filesystem::rename(root_ / "log", root_ / "log.moved");
    std::filesystem::create_directory_symlink(elsewhere, root_ / "log");
    // Captured only to keep the test output quiet; what is said is not compared.
    testing::internal::CaptureStderr();
    TrcOutFile("A", 1, &out, nullptr);  // past the limit: rotated
    testing::internal::GetCapturedStderr();
    TrcOutClose(&out);
    auto slurp = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    EXPECT_EQ(slurp(elsewhere / "prog.txt"), "theirs");
    EXPECT_EQ(slurp(elsewhere / "prog.txt.bak002"), "their oldest");
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "prog.txt.bak001"));
    EXPECT_EQ(slurp(root_ / "log.moved" / "prog.txt"), "0123456789A");
}

TEST_F(TrcOutFileTest, RefusesBadNamesAndLinks) {
    TrcOutputRecord out;
    // None of these leaves a usable base name: it is empty for the first two and .. for the
    // others. Both kinds of slash separate folders.
    for (const char* bad : {"", "dir/", "..", "x\\.."}) EXPECT_FALSE(TrcOutFileNameSet(&out, bad)) << bad;
    // A symbolic link in place of the file is not followed: the output is swallowed.
    std::filesystem::create_directories(root_ / "log");
    const auto target = root_ / "victim";
    std::ofstream(target) << "keep";
    std::filesystem::create_symlink(target, root_ / "log" / "link.txt");
    ASSERT_TRUE(TrcOutFileNameSet(&out, "link.txt"));
    TrcOutFile("overwrite", 0, &out, nullptr);
    EXPECT_EQ(out.fd, -1);
    std::ifstream in(target);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");
    // A hard link in place of the file is removed and the reader writes a
    // file of its own; a FIFO there never holds it.
    std::filesystem::create_hard_link(target, root_ / "log" / "hard.txt");
    ASSERT_TRUE(TrcOutFileNameSet(&out, "hard.txt"));
    TrcOutFile("own", 0, &out, nullptr);
    TrcOutClose(&out);
    EXPECT_EQ(Slurp("hard.txt"), "own");
    // Opening a FIFO for writing normally waits until someone reads from it, so a reader that did
    // not replace it could hang here.
    ASSERT_EQ(::mkfifo((root_ / "log" / "fifo.txt").c_str(), 0600), 0);
    ASSERT_TRUE(TrcOutFileNameSet(&out, "fifo.txt"));
    TrcOutFile("past the fifo", 0, &out, nullptr);
    TrcOutClose(&out);
    EXPECT_EQ(Slurp("fifo.txt"), "past the fifo");
    std::ifstream again(target);
    std::string still;
    again >> still;
    EXPECT_EQ(still, "keep");
}

// Why a name cannot be written is said on standard error once, and again
// only after the file was opened meanwhile; the records meanwhile are dropped.
TEST_F(TrcOutFileTest, SaysOnceWhyItsFileCannotBeWritten) {
    TrcOutputRecord out;
    char folder[512];
    // The expected messages start with the folder as the reader itself reports it, not with the
    // test's own path.
    const std::string logFolder = TrcOutFolderGet(folder, sizeof folder);
    // The folder inside keeps full.txt from being empty. It is checked at the end, to show that
    // the reader did not clear the folder away to make room for its file.
    std::filesystem::create_directories(root_ / "log" / "full.txt" / "inside");
    std::ofstream(root_ / "victim") << "keep";
    std::filesystem::create_symlink(root_ / "victim", root_ / "log" / "link.txt");
    const struct {
        const char* name;
        const char* cause;
    } refusals[] = {{"link.txt", "a symbolic link on the way"}, {"full.txt", "a folder, not a file"}};
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        const auto plant = root_ / "log" / refusal.name;
        const std::string said = logFolder + "/" + refusal.name + " cannot be written: " + refusal.cause + "\n";
        // Setting a new name also starts afresh with the messages: the second refusal is reported
        // although the first was reported just before.
        ASSERT_TRUE(TrcOutFileNameSet(&out, refusal.name));
        testing::internal::CaptureStderr();
        TrcOutFile("dropped", 0, &out, nullptr);
        // Fails like the call above but must add nothing, so the captured text holds the message
        // once.
        TrcOutFile("dropped again", 0, &out, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), said);
        const auto aside = root_ / (std::string(refusal.name) + ".planted");
        // Moves the obstacle out of the way without destroying it, so the name can be opened now
        // and blocked again later.
        std::filesystem::rename(plant, aside);
        testing::internal::CaptureStderr();
        TrcOutFile("written", 0, &out, nullptr);
        // The file must be closed before the obstacle returns; an open descriptor would go on
        // taking records and the name would not be tried again.
        TrcOutClose(&out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(Slurp(refusal.name), "written");
        // The written file has to go first, because a folder cannot be renamed over a regular
        // file.
        std::filesystem::remove(plant);
        std::filesystem::rename(aside, plant);
        testing::internal::CaptureStderr();
        TrcOutFile("dropped once more", 0, &out, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), said) << "said again after it had opened";
    }
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "log" / "full.txt" / "inside"));
    std::ifstream victim(root_ / "victim");
    std::string kept;
    victim >> kept;
    EXPECT_EQ(kept, "keep");
}

// A log folder that cannot be written to (read-only): standard error names
// the file and the system's reason, and the records are dropped.
TEST_F(TrcOutFileTest, AReadOnlyLogFolderIsNamedWithTheReason) {
    TrcOutputRecord out;
    char folder[512];
    const std::string logFolder = TrcOutFolderGet(folder, sizeof folder);
    // The folder must exist before it is made read-only, so that creating the file is what fails,
    // not creating the folder.
    std::filesystem::create_directories(root_ / "log");
    kov::testing::ReadOnlyFolder readOnly((root_ / "log").string());
    // Where the folder cannot be held read-only, the write might succeed, so the test is skipped
    // with the helper's explanation.
    if (!readOnly.Held()) GTEST_SKIP() << readOnly.Why();
    ASSERT_TRUE(TrcOutFileNameSet(&out, "ro.txt"));
    testing::internal::CaptureStderr();
    TrcOutFile("dropped", 0, &out, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    TrcOutClose(&out);
    // The expected reason comes from the helper, not from a fixed text, and is fetched while the
    // folder is still held.
    const std::string reason = readOnly.Reason();
    readOnly.Release();
    EXPECT_EQ(err, logFolder + "/ro.txt cannot be written: " + reason + "\n");
    EXPECT_FALSE(std::filesystem::exists(root_ / "log" / "ro.txt"));
}

}  // namespace
