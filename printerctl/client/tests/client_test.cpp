// The printer protocol client against the recording fake printgate.
#include "printerctl/client/uposprinter_zmq_client.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/com/debug_output.h"
#include "printerctl/tests/fake_printgate.h"

using printerctl::UposPrinterZMQClient;
using printerctl_test::FakePrintgate;
using printerctl_test::Hex;

namespace {

// Gives each test its own directory, a fake printgate in it and one client connected to that fake.
// The fake is built but not started, so a test can configure replies first or leave the endpoint
// without a listener.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/pctlclientXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fake_ = std::make_unique<FakePrintgate>(dir_ + "/fake");
    }
    // The client goes before the fake it talks to, and the directory goes last, when nothing uses
    // the files in it any more.
    void TearDown() override {
        client_.reset();
        fake_.reset();
        std::filesystem::remove_all(dir_);
    }
    // Creates the client on the first call and returns the same one afterwards. The time-out
    // therefore counts only on that first call; a later Client() after Client(60000) still has the
    // 60 seconds.
    UposPrinterZMQClient& Client(std::int64_t timeoutMs = 20000) {
        if (!client_) {
            printerctl::ClientSettings s;
            s.endpoint = fake_->Endpoint();
            s.replyTimeoutMs = timeoutMs;
            client_ = std::make_unique<UposPrinterZMQClient>(s, &console_);
        }
        return *client_;
    }
    // Needs at least one recorded request, since back() on an empty list is undefined.
    std::string LastRaw() { return fake_->Requests().back().raw; }

    std::string dir_;
    std::unique_ptr<FakePrintgate> fake_;
    std::ostringstream console_;
    // Declared after console_, which it writes to through a pointer, so it is also destroyed
    // before it.
    std::unique_ptr<UposPrinterZMQClient> client_;
};

// Pins the encoded requests byte by byte for a few commands and field by field for the rest, with
// values chosen where encoding can go wrong: negative numbers, a handle of 0, zero bytes in data.
TEST_F(ClientTest, RequestsHaveTheProtocolsBytes) {
    ASSERT_TRUE(fake_->Start());
    auto& c = Client();
    std::string text;
    EXPECT_EQ(c.PrintcoreInit(), 0);
    // 08 is the tag of field 1 as a varint and 03 the command number. Init has no handle and no
    // parameters, so nothing follows.
    EXPECT_EQ(Hex(LastRaw()), "08 03");
    EXPECT_EQ(c.PrintcoreClaim(1, 1000, &text), 0);
    // After command 7, 10 01 is the handle in field 2. 22 02 opens the packed unsigned list in
    // field 4 with two bytes, and E8 07 is 1000: 0x68 + 7 * 128 = 104 + 896.
    EXPECT_EQ(Hex(LastRaw()), "08 07 10 01 22 02 E8 07");
    EXPECT_EQ(c.PrintcoreSetPageModeVerticalPosition(1, -5, &text), 0);
    // A negative int32 is sign-extended to 64 bits before it is written as a varint, so -5 takes
    // ten bytes, which is the 0A after the tag 1A.
    EXPECT_EQ(Hex(LastRaw()), "08 26 10 01 1A 0A FB FF FF FF FF FF FF FF FF 01");
    EXPECT_EQ(c.PrintcoreSetDeviceEnabled(1, true, &text), 0);
    // The tag 30 is field 6 with a plain varint; a packed list would start with 32 and a length.
    EXPECT_EQ(Hex(LastRaw()), "08 1C 10 01 30 01") << "a boolean is one unpacked element";

    c.PrintcoreTrcPut(4, "EQT Starting EventQueue Thread", 50327893, 70000);
    auto trace = fake_->Requests().back().params;
    ASSERT_EQ(trace.uint32param_size(), 3);
    EXPECT_EQ(trace.uint32param(0), 4u);
    EXPECT_EQ(trace.uint32param(1), 50327893u);
    // 70000 - 65536 = 4464.
    EXPECT_EQ(trace.uint32param(2), 4464u) << "the low 16 bits of 70000";
    // A trace line belongs to no opened printer, so the handle must be absent and not merely 0.
    EXPECT_FALSE(trace.has_insthdl());

    // Holds zero bytes on purpose: data handled as a C string would end after the first byte.
    const char bitmap[10] = {1, 0, 2, 0, 0, 3, 0, 0, 0, 4};
    EXPECT_EQ(c.PrintcorePrintMemoryBitmap(1, bitmap, 10, 2, 100, 1, &text), 0);
    auto mem = fake_->Requests().back().params;
    EXPECT_EQ(mem.buffer(), std::string(bitmap, 10));
    ASSERT_EQ(mem.uint32param_size(), 4);
    // The byte count travels as the first number, in addition to the buffer itself.
    EXPECT_EQ(mem.uint32param(0), 10u);

    // Both data and io are inputs and outputs: 7 and "in" must appear in the request, and the
    // reply then replaces them.
    std::int32_t data = 7;
    std::string io = "in";
    EXPECT_EQ(c.PrintcoreDirectIO(0, 10, &data, &io, &text), 0);
    auto dio = fake_->Requests().back().params;
    // Handle 0 must be sent explicitly; presence is checked apart from the value, because an
    // absent field also reads as 0.
    EXPECT_TRUE(dio.has_insthdl());
    EXPECT_EQ(dio.insthdl(), 0u);
    ASSERT_EQ(dio.uint32param_size(), 2);
    EXPECT_EQ(dio.uint32param(0), 10u);
    EXPECT_EQ(dio.uint32param(1), 7u);
    EXPECT_EQ(dio.strparam(0), "in");
    EXPECT_EQ(io, "kel:1.0,engine:2.0");
    EXPECT_EQ(data, 0);

    // The literal is split so that the B is not taken as a further digit of the \x80 escape. The
    // bytes C0 80 are not valid UTF-8, and the test expects them to go out unchanged.
    const std::string withNul("A\xC0\x80" "B", 4);
    std::int32_t extended = -1;
    EXPECT_EQ(c.PrintcorePrintNormal(1, withNul.data(), withNul.size(), &extended, &text), 0);
    EXPECT_EQ(fake_->Requests().back().params.buffer(), withNul);
    EXPECT_EQ(extended, 0);
}

// Shows how the commands differ in what they take from a reply: some outputs need a code of 0,
// some are taken with an error, and some return a value in place of the code. The keys of the
// replies are command numbers, and a list with two entries is used up in order.
TEST_F(ClientTest, RepliesArePassedOnAsTheCommandsSay) {
    fake_->Configure(R"({"replies": {
        "20": [{"errorCode": 111, "errorText": "health", "boolParam": [true]}],
        "29": [{"errorCode": 106, "errorText": "", "uint32Param": [2]}],
        "21": [{"errorCode": 0, "errorText": "", "uint32Param": [257]}],
        "17": [{"errorCode": 106, "errorText": "bad escape", "boolParam": [false]},
               {"errorCode": 106, "errorText": "", "boolParam": [true]}],
        "41": [{"errorCode": 0, "uint64Param": [123456789012]}],
        "19": [{"errorCode": 114, "errorText": "paper", "int32Param": [203]}],
        "10": [{"errorCode": 0, "errorText": "partial"}],
        "6":  [{"errorCode": 0}],
        "8":  [{"errorCode": 0}],
        "5":  [{"errorCode": 0, "errorText": "printer open:TEST1", "instHdl": 3}]}})");
    ASSERT_TRUE(fake_->Start());
    auto& c = Client();
    std::string text = "old";
    bool flag = true;
    EXPECT_EQ(c.PrintcoreCheckHealth(1, 1, &flag, &text), 111);
    // The reply does carry true, but with code 111, so the output is set to false.
    EXPECT_FALSE(flag) << "the flag counts only when the code is 0";
    EXPECT_EQ(text, "health");
    std::int32_t state = 9;
    EXPECT_EQ(c.PrintcoreGetState(1, &state, &text), 106);
    // The reply's 2 comes with code 106. The state is set to 0, not left at its earlier 9.
    EXPECT_EQ(state, 0);
    std::uint8_t cmp = 9;
    EXPECT_EQ(c.PrintcoreCompareFirmwareVersion(1, "fw.bin", &cmp, &text), 0);
    // 257 is 0x101, and the output is a single byte.
    EXPECT_EQ(cmp, 1) << "the low byte of 257";
    // The return value is the reply's flag, not its code: false gives 0 here and true gives 1
    // below, both under code 106. The text explains the refusal.
    EXPECT_EQ(c.PrintcoreValidateEscString(1, "x", 1, &text), 0);
    EXPECT_EQ(text, "bad escape");
    EXPECT_EQ(c.PrintcoreValidateEscString(1, "x", 1, &text), 1) << "whatever the reply's code";
    int rc = -1;
    // The value needs more than 32 bits, so a cut on the way would show.
    EXPECT_EQ(c.PrintcoreGetNsSinceBoot(&rc), 123456789012u) << "the reply's value is passed on";
    EXPECT_EQ(rc, 0);
    std::int32_t ext = 0;
    EXPECT_EQ(c.PrintcorePrintNormal(1, "x", 1, &ext, &text), 114);
    // Unlike the health flag, the extended code is taken together with an error, since it details
    // that error.
    EXPECT_EQ(ext, 203);
    bool paper = true, label = true;
    text = "untouched?";
    // The reply has a text but no boolParam. Both flags start as true so that a reset to false
    // would be noticed.
    EXPECT_EQ(c.PrintcoreGetRecEmpty(1, &paper, &text, &label), 0);
    EXPECT_TRUE(paper) << "an element the reply lacks leaves its output alone";
    EXPECT_TRUE(label);
    EXPECT_EQ(text, "partial");
    text = "before";
    // This reply and the next carry no errorText. The same starting text "before" separates the
    // two behaviours: Close clears it, ReleaseDevice keeps it.
    EXPECT_EQ(c.PrintcoreClose(3, &text), 0);
    EXPECT_EQ(text, "") << "Close always takes the reply's text";
    text = "before";
    EXPECT_EQ(c.PrintcoreReleaseDevice(3, &text), 0);
    EXPECT_EQ(text, "before") << "ReleaseDevice takes a text only when the reply carries one";
    std::uint32_t handle = 0;
    EXPECT_EQ(c.PrintcoreOpen("TEST1", &handle, &text), 0);
    // The handle comes from the reply's instHdl field, not from a number list.
    EXPECT_EQ(handle, 3u);
    EXPECT_EQ(text, "printer open:TEST1");
}

// Every method's request and what it takes from a reply that carries every
// element, each a different value: the methods are generated from the command table, so a slot read
// from the wrong element, a field not sent or an output not taken shows here.
struct MethodCase {
    // Checked against the recorded request and collected to prove that the table is complete.
    int cmd;
    // In the protobuf short debug form, so fields appear in the order of their numbers and
    // unsigned numbers without a sign.
    const char* request;  // the request as printgate receives it
    // Gives the return value first and then the outputs, separated by spaces, to be compared with
    // outputs.
    std::function<std::string(UposPrinterZMQClient&)> call;  // the outputs as text
    const char* outputs;
};

// Calls the methods one after another through one client. Each gets the same rich reply, so the
// expected text shows which element the method picked.
TEST_F(ClientTest, EveryMethodSendsItsSlotsAndTakesItsReply) {
    std::string replies;
    for (int cmd = 0; cmd < KOV_PRINTER_COMMAND_COUNT; ++cmd) {
        // The values are chosen to be told apart. 4294967289 is -7 as an unsigned number and has
        // the low byte 249; the flags alternate, so neighbouring flags that are swapped show up.
        replies += std::string(replies.empty() ? "" : ",") + "\"" + std::to_string(cmd) +
                   R"(": [{"errorCode": 0, "errorText": "said", "instHdl": 9, "boolParam": [true, false, true],
                   "uint32Param": [4294967289, 2], "int32Param": [-7], "uint64Param": [77],
                   "strParam": ["out", "two", "three", "four"]}])";
    }
    // With exit_on_exit off the fake goes on running after PrintcoreExit, whose case is the last
    // in the table.
    fake_->Configure(R"({"exit_on_exit": false, "replies": {)" + replies + "}}");
    ASSERT_TRUE(fake_->Start());
    using C = UposPrinterZMQClient;
    using std::to_string;
    const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    const std::vector<MethodCase> cases = {
        {0, R"(cmd: PrintcoreConfigValueSet strParam: "s" strParam: "k" strParam: "v")",
         [](C& c) { return to_string(c.PrintcoreConfigValueSet("s", "k", "v")); }, "0"},
        {1, R"(cmd: PrintcoreTrcPut uint32Param: 4 uint32Param: 5 uint32Param: 4464 strParam: "t")",
         [](C& c) { return to_string(c.PrintcoreTrcPut(4, "t", 5, 70000)); }, "0"},
        {2, R"(cmd: PrintcoreOptionalPreInit strParam: "/c")",
         [](C& c) { return to_string(c.PrintcoreOptionalPreInit("/c")); }, "0"},
        {3, "cmd: PrintcoreInit", [](C& c) { return to_string(c.PrintcoreInit()); }, "0"},
        {5, R"(cmd: PrintcoreOpen strParam: "TEST1")",
         [](C& c) {
             // Outputs start with values the reply does not contain, so an output that was not
             // written is visible in the text.
             std::uint32_t h = 0;
             std::string t;
             const int rc = c.PrintcoreOpen("TEST1", &h, &t);
             return to_string(rc) + " " + to_string(h) + " " + t;
         },
         "0 9 said"},
        {6, "cmd: PrintcoreClose instHdl: 3",
         [](C& c) {
             std::string t;
             return to_string(c.PrintcoreClose(3, &t)) + " " + t;
         },
         "0 said"},
        {7, "cmd: PrintcoreClaim instHdl: 3 uint32Param: 4294967294",
         [](C& c) {
             std::string t;
             // A negative time-out goes into the unsigned list: -2 is sent as 4294967294.
             return to_string(c.PrintcoreClaim(3, -2, &t)) + " " + t;
         },
         "0 said"},
        {8, "cmd: PrintcoreReleaseDevice instHdl: 3",
         [](C& c) {
             std::string t;
             return to_string(c.PrintcoreReleaseDevice(3, &t)) + " " + t;
         },
         "0 said"},
        {9, R"(cmd: PrintcoreUpdateFirmware instHdl: 3 strParam: "/fw")",
         [](C& c) {
             std::string t;
             return to_string(c.PrintcoreUpdateFirmware(3, "/fw", &t)) + " " + t;
         },
         "0 said"},
        {10, "cmd: PrintcoreGetRecEmpty instHdl: 3",
         [b](C& c) {
             bool paper = false, label = false;
             std::string t;
             // The text parameter stands between the two flags in the call, while the reply's
             // order is paper, then label: true, false.
             const int rc = c.PrintcoreGetRecEmpty(3, &paper, &t, &label);
             return to_string(rc) + " " + b(paper) + " " + b(label) + " " + t;
         },
         "0 true false said"},
        {11, "cmd: PrintcoreGetCoverOpen instHdl: 3",
         [b](C& c) {
             bool cover = false;
             std::string t;
             const int rc = c.PrintcoreGetCoverOpen(3, &cover, &t);
             return to_string(rc) + " " + b(cover) + " " + t;
         },
         "0 true said"},
        {12, "cmd: PrintcoreGetRecEmptyAndCoverOpen instHdl: 3",
         [b](C& c) {
             bool paper = false, label = false, cover = false;
             std::string t;
             // The three flags are taken in the order paper, label, cover, which gives true,
             // false, true.
             const int rc = c.PrintcoreGetRecEmptyAndCoverOpen(3, &paper, &t, &label, &cover);
             return to_string(rc) + " " + b(paper) + " " + b(label) + " " + b(cover) + " " + t;
         },
         "0 true false true said"},
        {13, "cmd: PrintcoreGetRecNearEnd instHdl: 3",
         [b](C& c) {
             bool nearEnd = false;
             std::string t;
             const int rc = c.PrintcoreGetRecNearEnd(3, &nearEnd, &t);
             return to_string(rc) + " " + b(nearEnd) + " " + t;
         },
         "0 true said"},
        {14, R"(cmd: PrintcoreSetBitmap instHdl: 3 uint32Param: 1 uint32Param: 300 uint32Param: 4294967294 strParam: "/b")",
         [](C& c) {
             std::string t;
             // The numbers keep their order 1, 300, -2 although the path stands between them in
             // the call; the path goes into the string list.
             return to_string(c.PrintcoreSetBitmap(3, 1, "/b", 300, -2, &t)) + " " + t;
         },
         "0 said"},
        {15, R"(cmd: PrintcorePrintBitmap instHdl: 3 uint32Param: 200 uint32Param: 1 strParam: "/b")",
         [](C& c) {
             std::string t;
             return to_string(c.PrintcorePrintBitmap(3, "/b", 200, 1, &t)) + " " + t;
         },
         "0 said"},
        {16,
         R"(cmd: PrintcorePrintBarcode instHdl: 3 uint32Param: 104 uint32Param: 80 uint32Param: 2 uint32Param: 4294967294 uint32Param: 4294967283 buffer: "1234")",
         [](C& c) {
             std::int32_t ext = 5;
             std::string t;
             // The length 4 is not sent as a number, as the buffer carries its own size. -2 and
             // -13 become 4294967294 and 4294967283.
             const int rc = c.PrintcorePrintBarcode(3, "1234", 4, 104, 80, 2, -2, -13, &ext, &t);
             return to_string(rc) + " " + to_string(ext) + " " + t;
         },
         "0 -7 said"},
        {17, R"(cmd: PrintcoreValidateEscString instHdl: 3 buffer: "x")",
         [](C& c) {
             std::string t;
             // The 1 is the reply's first flag as the return value; the code in that reply is 0.
             return to_string(c.PrintcoreValidateEscString(3, "x", 1, &t)) + " " + t;
         },
         "1 said"},
        {18, R"(cmd: PrintcoreSetLogo instHdl: 3 uint32Param: 1 buffer: "logo")",
         [](C& c) {
             std::string t;
             return to_string(c.PrintcoreSetLogo(3, 1, "logo", 4, &t)) + " " + t;
         },
         "0 said"},
        {19, R"(cmd: PrintcorePrintNormal instHdl: 3 buffer: "ab")",
         [](C& c) {
             std::int32_t ext = 5;
             std::string t;
             const int rc = c.PrintcorePrintNormal(3, "ab", 2, &ext, &t);
             return to_string(rc) + " " + to_string(ext) + " " + t;
         },
         "0 -7 said"},
        {20, "cmd: PrintcoreCheckHealth instHdl: 3 uint32Param: 2",
         [b](C& c) {
             bool healthy = false;
             std::string t;
             const int rc = c.PrintcoreCheckHealth(3, 2, &healthy, &t);
             return to_string(rc) + " " + b(healthy) + " " + t;
         },
         "0 true said"},
        {21, R"(cmd: PrintcoreCompareFirmwareVersion instHdl: 3 strParam: "/fw")",
         [](C& c) {
             std::uint8_t cmp = 0;
             std::string t;
             // 4294967289 modulo 256 is 249.
             const int rc = c.PrintcoreCompareFirmwareVersion(3, "/fw", &cmp, &t);
             return to_string(rc) + " " + to_string(cmp) + " " + t;
         },
         "0 249 said"},
        {22, R"(cmd: PrintcoreDirectIO instHdl: 3 uint32Param: 37 uint32Param: 5 strParam: "in")",
         [](C& c) {
             std::int32_t data = 5;
             std::string text = "in", t;
             // data and text go out as 5 and "in" and come back as -7 and "out"; the separate t
             // receives the reply's message.
             const int rc = c.PrintcoreDirectIO(3, 37, &data, &text, &t);
             return to_string(rc) + " " + to_string(data) + " " + text + " " + t;
         },
         "0 -7 out said"},
        {23, "cmd: PrintcorePageModePrint instHdl: 3 int32Param: -3",
         [](C& c) {
             std::string t;
             // The control value travels in the signed list, so it appears as -3 and not as a
             // large unsigned number.
             return to_string(c.PrintcorePageModePrint(3, -3, &t)) + " " + t;
         },
         "0 said"},
        {24, "cmd: PrintcoreGetFontTypefaceList instHdl: 3",
         [](C& c) {
             std::string list, t;
             const int rc = c.PrintcoreGetFontTypefaceList(3, &list, &t);
             return to_string(rc) + " " + list + " " + t;
         },
         "0 out said"},
        {25, R"(cmd: PrintcoreTest instHdl: 3 strParam: "/t")",
         [](C& c) { return to_string(c.PrintcoreTest(3, "/t")); }, "0"},
        {26, "cmd: PrintcoreClearPrintArea instHdl: 3",
         [](C& c) {
             std::string t;
             return to_string(c.PrintcoreClearPrintArea(3, &t)) + " " + t;
         },
         "0 said"},
        {27, "cmd: PrintcoreGetDeviceEnabled instHdl: 3",
         [b](C& c) {
             bool enabled = false;
             std::string t;
             const int rc = c.PrintcoreGetDeviceEnabled(3, &enabled, &t);
             return to_string(rc) + " " + b(enabled) + " " + t;
         },
         "0 true said"},
        {28, "cmd: PrintcoreSetDeviceEnabled instHdl: 3 boolParam: true",
         [](C& c) {
             std::string t;
             return to_string(c.PrintcoreSetDeviceEnabled(3, true, &t)) + " " + t;
         },
         "0 said"},
        {29, "cmd: PrintcoreGetState instHdl: 3",
         [](C& c) {
             std::int32_t state = 0;
             std::string t;
             const int rc = c.PrintcoreGetState(3, &state, &t);
             return to_string(rc) + " " + to_string(state) + " " + t;
         },
         "0 -7 said"},
        {30, "cmd: PrintcoreGetCheckHealthText instHdl: 3",
         [](C& c) {
             std::string text, t;
             const int rc = c.PrintcoreGetCheckHealthText(3, &text, &t);
             return to_string(rc) + " " + text + " " + t;
         },
         "0 out said"},
        {31, "cmd: PrintcoreTransactionPrint instHdl: 3 uint32Param: 11",
         [](C& c) {
             std::string t;
             return to_string(c.PrintcoreTransactionPrint(3, 11, &t)) + " " + t;
         },
         "0 said"},
        {32, "cmd: PrintcoreGetRecLineChars instHdl: 3",
         [](C& c) {
             std::int32_t chars = 0;
             std::string t;
             const int rc = c.PrintcoreGetRecLineChars(3, &chars, &t);
             return to_string(rc) + " " + to_string(chars) + " " + t;
         },
         "0 -7 said"},
        {33, "cmd: PrintcoreSetRecLineChars instHdl: 3 uint32Param: 42",
         [](C& c) {
             std::string t;
             return to_string(c.PrintcoreSetRecLineChars(3, 42, &t)) + " " + t;
         },
         "0 said"},
        {34, "cmd: PrintcoreGetRecLineCharsList instHdl: 3",
         [](C& c) {
             std::string list, t;
             const int rc = c.PrintcoreGetRecLineCharsList(3, &list, &t);
             return to_string(rc) + " " + list + " " + t;
         },
         "0 out said"},
        {35, "cmd: PrintcoreGetClaimed instHdl: 3",
         [b](C& c) {
             bool claimed = false;
             std::string t;
             const int rc = c.PrintcoreGetClaimed(3, &claimed, &t);
             return to_string(rc) + " " + b(claimed) + " " + t;
         },
         "0 true said"},
        {36, "cmd: PrintcoreGetRecLinesToPaperCut instHdl: 3",
         [](C& c) {
             std::int32_t lines = 0;
             std::string t;
             const int rc = c.PrintcoreGetRecLinesToPaperCut(3, &lines, &t);
             return to_string(rc) + " " + to_string(lines) + " " + t;
         },
         "0 -7 said"},
        {37, "cmd: PrintcoreGetPageModeVerticalPosition instHdl: 3",
         [](C& c) {
             std::int32_t position = 0;
             std::string t;
             const int rc = c.PrintcoreGetPageModeVerticalPosition(3, &position, &t);
             return to_string(rc) + " " + to_string(position) + " " + t;
         },
         "0 -7 said"},
        {38, "cmd: PrintcoreSetPageModeVerticalPosition instHdl: 3 int32Param: -5",
         [](C& c) {
             std::string t;
             return to_string(c.PrintcoreSetPageModeVerticalPosition(3, -5, &t)) + " " + t;
         },
         "0 said"},
        {39, "cmd: PrintcoreAsyncMode instHdl: 3 boolParam: false",
         [b](C& c) {
             bool mode = false;
             std::string t;
             // mode works both ways: the request carries the caller's false, and the reply's true
             // replaces it.
             const int rc = c.PrintcoreAsyncMode(3, &mode, &t);
             return to_string(rc) + " " + b(mode) + " " + t;
         },
         "0 true said"},
        {40, "cmd: PrintcoreGetMsSinceBoot",
         [](C& c) {
             int rc = -1;
             // The time is the return value here, so the code comes back through rc, which starts
             // at -1 to show that it was written.
             const std::uint64_t ms = c.PrintcoreGetMsSinceBoot(&rc);
             return to_string(rc) + " " + to_string(ms);
         },
         "0 77"},
        {41, "cmd: PrintcoreGetNsSinceBoot",
         [](C& c) {
             int rc = -1;
             const std::uint64_t ns = c.PrintcoreGetNsSinceBoot(&rc);
             return to_string(rc) + " " + to_string(ns);
         },
         "0 77"},
        {42, "cmd: PrintcoreMarkFeed instHdl: 3 uint32Param: 5",
         [](C& c) {
             std::string t;
             return to_string(c.PrintcoreMarkFeed(3, 5, &t)) + " " + t;
         },
         "0 said"},
        {43, "cmd: PrintcoreGetPhysicalDeviceDescription instHdl: 3",
         [](C& c) {
             std::string text, t;
             const int rc = c.PrintcoreGetPhysicalDeviceDescription(3, &text, &t);
             return to_string(rc) + " " + text + " " + t;
         },
         "0 out said"},
        {44,
         R"(cmd: PrintcorePrintMemoryBitmap instHdl: 3 uint32Param: 3 uint32Param: 1 uint32Param: 200 uint32Param: 4294967294 buffer: "\001\000\002")",
         [](C& c) {
             std::string t;
             // Unlike the barcode, this command sends its length, 3, as the first number. The zero
             // byte in the middle must reach the buffer.
             return to_string(c.PrintcorePrintMemoryBitmap(3, "\1\0\2", 3, 1, 200, -2, &t)) + " " + t;
         },
         "0 said"},
        {45, "cmd: PrintcoreCutPaper instHdl: 3 uint32Param: 90",
         [](C& c) {
             std::string t;
             return to_string(c.PrintcoreCutPaper(3, 90, &t)) + " " + t;
         },
         "0 said"},
        {46, "cmd: PrintcoreServedRoot",
         [](C& c) {
             std::string root, prefix, t;
             std::vector<std::string> settings;
             // The string list is shared out by position: the first is the root, the second the
             // prefix, and what remains becomes the settings.
             const int rc = c.PrintcoreServedRoot(&root, &prefix, &settings, &t);
             std::string all;
             // Puts a space after each setting, which also separates the last one from the
             // message.
             for (const std::string& setting : settings) all += setting + " ";
             return to_string(rc) + " " + root + " " + prefix + " " + all + t;
         },
         "0 out two three four said"},
        {47, "cmd: PrintcoreGetCapRecPapercut instHdl: 3",
         [b](C& c) {
             bool cuts = false;
             std::string t;
             const int rc = c.PrintcoreGetCapRecPapercut(3, &cuts, &t);
             return to_string(rc) + " " + b(cuts) + " " + t;
         },
         "0 true said"},
        {4, "cmd: PrintcoreExit", [](C& c) { return to_string(c.PrintcoreExit()); }, "0"},
    };
    std::set<int> covered;
    for (const MethodCase& m : cases) {
        // Adds the expected request to a failure message, as the loop would otherwise not tell
        // which command failed.
        SCOPED_TRACE(m.request);
        EXPECT_EQ(m.call(Client()), m.outputs);
        // Waits until the fake has recorded the command, so that the last entry read below belongs
        // to this case.
        ASSERT_TRUE(fake_->WaitForCommand(m.cmd));
        const auto requests = fake_->Requests();
        EXPECT_EQ(static_cast<int>(requests.back().params.cmd()), m.cmd);
        EXPECT_EQ(requests.back().params.ShortDebugString(), m.request);
        covered.insert(m.cmd);
    }
    // A command added without a case fails here. The set counts a number listed twice once, so a
    // duplicate cannot hide a gap.
    EXPECT_EQ(covered.size(), static_cast<std::size_t>(KOV_PRINTER_COMMAND_COUNT));
}

// Compares three sockets: this process's first, one in a second process, and this process's next
// after closing its connection.
TEST_F(ClientTest, IdentitiesDifferPerProcessAndSocket) {
    ASSERT_TRUE(fake_->Start());
    EXPECT_EQ(Client().PrintcoreInit(), 0);
    // The argument list starts with the program's own path, so the probe sees the endpoint as
    // argv[1].
    auto probe = kov::proc::Spawn(CLIENT_PROBE_PATH, {CLIENT_PROBE_PATH, fake_->Endpoint()});
    ASSERT_TRUE(probe.started) << probe.message;
    int status = 0;
    ASSERT_TRUE(probe.child->WaitExit(-1, &status));
    ASSERT_TRUE(WIFEXITED(status));
    // The probe exits with the result of PrintcoreInit, so 0 means that its request was answered.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Drops the socket but keeps the client; the next call has to connect again.
    Client().closeConnection();
    EXPECT_EQ(Client().PrintcoreInit(), 0);

    const auto requests = fake_->Requests();
    ASSERT_EQ(requests.size(), 3u);
    // Only the prefix is compared for this process, because the number behind it may depend on
    // sockets opened by earlier tests in the same run.
    const std::string mine = "UPOS1-" + std::to_string(getpid()) + "-";
    EXPECT_EQ(requests[0].identity.substr(0, mine.size()), mine);
    // The probe is a fresh process with a single socket, so its full identity is known, number 1
    // included.
    EXPECT_EQ(requests[1].identity, "UPOS1-" + std::to_string(probe.child->Pid()) + "-1");
    EXPECT_EQ(requests[2].identity.substr(0, mine.size()), mine);
    EXPECT_NE(requests[0].identity, requests[2].identity) << "a new socket, a new identity";
}

// Runs two commands from two threads on one client. Their replies have different texts, so a reply
// that reaches the wrong caller is counted, and the fake's record shows whether requests
// overlapped.
TEST_F(ClientTest, TwoThreadsNeverOverlap) {
    // The delay keeps each request open for a moment, which gives the other thread a chance to
    // come in between.
    fake_->Configure(R"({"delay_ms": 2, "replies": {
        "19": [{"errorCode": 0, "errorText": "print", "int32Param": [0]}],
        "10": [{"errorCode": 0, "errorText": "empty", "boolParam": [false, false]}]}})");
    ASSERT_TRUE(fake_->Start());
    auto& c = Client();
    constexpr int kCalls = 15;
    // The threads count failures here, and the test checks the sum after both have been joined.
    std::atomic<int> wrong{0};
    std::thread printer([&] {
        for (int i = 0; i < kCalls; ++i) {
            std::string text;
            std::int32_t ext = 0;
            if (c.PrintcorePrintNormal(1, "x", 1, &ext, &text) != 0 || text != "print") ++wrong;
        }
    });
    std::thread poller([&] {
        for (int i = 0; i < kCalls; ++i) {
            std::string text;
            bool paper = true, label = true;
            // paper starts as true and the reply says false, so it also shows whether the output
            // was taken.
            if (c.PrintcoreGetRecEmpty(1, &paper, &text, &label) != 0 || text != "empty" || paper) ++wrong;
        }
    });
    printer.join();
    poller.join();
    EXPECT_EQ(wrong.load(), 0) << console_.str();
    // every request was answered before the next one arrived
    const auto lines = fake_->RecordLines();
    // Two threads with 15 calls each and two record lines per call, question and answer, make 60.
    ASSERT_EQ(lines.size(), 4u * kCalls);
    // Strict alternation of Q and A means that no question arrived while another was open.
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i][0], i % 2 == 0 ? 'Q' : 'A') << i;
}

// Covers a printgate that takes requests but does not answer Init (3) and ValidateEscString (17):
// the calls end after the bound, leave their messages, and the client recovers by itself.
TEST_F(ClientTest, ASilentPrintgateTimesOutAndTheNextCallWorks) {
    fake_->Configure(R"({"silent": [3, 17]})");
    ASSERT_TRUE(fake_->Start());
    std::string text;
    // Done on the real clock before the manual one is in place, so the connection already works.
    // This first use also fixes the client's time-out at 60 seconds.
    ASSERT_EQ(Client(60000).PrintcoreClaim(1, 1000, &text), 0);  // printgate is up
    std::vector<std::string> debug;
    // The hook refers to the local vector, so the old hook is put back below before that vector
    // goes away.
    auto old = kov::com::SetDebugOutputHook([&](std::string_view s) { debug.emplace_back(s); });
    {
        // Waits advance this clock, so a time-out of a minute costs the test hardly any time.
        kov::ScopedManualClock clock;
        EXPECT_EQ(Client().PrintcoreInit(), UposPrinterZMQClient::kTimeout);
        // 60 seconds in nanoseconds, less a tolerance of 10 milliseconds.
        EXPECT_GE(clock->SleptNs(), 60'000'000'000 - 10'000'000) << "the whole bound, on the test clock";
        // 0 and 1 are this method's answers about the string, so a missing reply needs a third
        // value.
        EXPECT_EQ(Client().PrintcoreValidateEscString(1, "x", 1, &text), -1);
        EXPECT_NE(text.find("no reply"), std::string::npos) << text;
    }
    kov::com::SetDebugOutputHook(old);
    EXPECT_NE(console_.str().find("Error in UposPrinterZMQClient::rcvMsg()"), std::string::npos);
    EXPECT_NE(console_.str().find("Error in UposPrinterZMQClient::PrintcoreInit(): no reply"), std::string::npos);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "ZMQ::Receive ret with error.\n"), debug.end());

    EXPECT_EQ(Client().PrintcoreClaim(1, 1000, &text), 0) << "a new socket after the time-out";
    const auto requests = fake_->Requests();
    EXPECT_EQ(requests.back().params.cmd(), 7);
    // The first request used the old socket and the last one the new.
    EXPECT_NE(requests.front().identity, requests.back().identity);
}

// Trace lines never hold their caller: behind another request they wait in
// the queue and go out after it; unanswered, one waits its short bound and
// the next are dropped until printgate answers again.
TEST_F(ClientTest, TraceLinesNeverWaitForPrintgate) {
    // Holds each print for 300 ms, long enough to place a trace line behind it.
    fake_->Configure(R"({"delay_ms_for": {"19": 300}})");
    ASSERT_TRUE(fake_->Start());
    auto& c = Client();
    std::string text;
    ASSERT_EQ(c.PrintcoreClaim(1, 1000, &text), 0);  // printgate is up
    auto count = [&](int cmd) {
        const auto all = fake_->Commands(true);
        return std::count(all.begin(), all.end(), cmd);
    };
    std::thread printer([&] {
        std::int32_t ext = 0;
        std::string t;
        c.PrintcorePrintNormal(1, "x", 1, &ext, &t);
    });
    // Bounds the wait below. The trace line must not be sent before the fake has seen the print,
    // or it would not be behind anything.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count(19) == 0 && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(c.PrintcoreTrcPut(4, "behind a print", 50327892, 1), 0);
    // 200 ms is less than the print's 300 ms delay, so a call that waited for the print would
    // exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200)) << "not waited for";
    printer.join();
    const auto commands = fake_->Commands(true);
    // Protects the index two from the end in the next check.
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[commands.size() - 2], 19);
    EXPECT_EQ(commands.back(), 1) << "the line went out after the print";

    fake_->Configure(R"({"silent": [1]})");
    // the fake records an unanswered line in its own time
    auto awaitCount = [&](int cmd, long n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (count(cmd) < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        return count(cmd);
    };
    // The baseline: the checks below count from here, so the trace line sent above does not
    // matter.
    const long sent = count(1);
    {
        kov::ScopedManualClock clock;
        c.PrintcoreTrcPut(4, "unanswered", 50327891, 2);
        // The wait must reach the trace bound, with 10 ms of tolerance, and stay under one second.
        EXPECT_GE(clock->SleptNs(), (UposPrinterZMQClient::kTraceReplyMs - 10) * 1'000'000);
        EXPECT_LT(clock->SleptNs(), 1'000'000'000) << "its own short bound, not the reply time-out";
        EXPECT_EQ(awaitCount(1, sent + 1), sent + 1);
        // Taken after the first unanswered line; an unchanged value after the second shows that it
        // did not wait at all.
        const std::int64_t slept = clock->SleptNs();
        c.PrintcoreTrcPut(4, "dropped", 50327891, 3);
        EXPECT_EQ(clock->SleptNs(), slept) << "not waited for";
    }
    // An answered command is what ends the dropping. It also orders the record: a trace line sent
    // before it would have been counted by now.
    EXPECT_EQ(c.PrintcoreCutPaper(1, 100, &text), 0);
    EXPECT_EQ(count(1), sent + 1) << "the dropped line was not sent";
    c.PrintcoreTrcPut(4, "sent again", 50327891, 4);
    EXPECT_EQ(awaitCount(1, sent + 2), sent + 2) << "once printgate answers again, lines go out again";
}

// A reply without a usable code must not pass as code 0, whether it is empty, unreadable or just
// lacks the field.
TEST_F(ClientTest, BrokenRepliesAreFailuresNotSuccess) {
    fake_->Configure(R"({"exit_on_exit": false, "replies": {
        "3": [{"raw": ""}],
        "4": [{"raw": "ff"}],
        "7": [{"errorText": "no code"}],
        "11": [{"raw": ""}]}})");
    ASSERT_TRUE(fake_->Start());
    auto& c = Client();
    // Zero bytes are a valid protobuf message in which no field is set, so parsing alone does not
    // reveal this case.
    EXPECT_EQ(c.PrintcoreInit(), UposPrinterZMQClient::kFailure) << "an empty reply";
    // The single byte FF announces a longer varint that never comes.
    EXPECT_EQ(c.PrintcoreExit(), UposPrinterZMQClient::kFailure) << "a reply that does not parse";
    std::string text;
    EXPECT_EQ(c.PrintcoreClaim(1, 10, &text), UposPrinterZMQClient::kFailure) << "a reply without a code";
    bool cover = true;
    EXPECT_EQ(c.PrintcoreGetCoverOpen(1, &cover, &text), UposPrinterZMQClient::kFailure);
    // cover starts as true, so clearing it on failure would be seen.
    EXPECT_TRUE(cover) << "outputs stay untouched";
    // The text is the exception among the outputs: it is filled so that the caller can report the
    // failure.
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(c.PrintcoreCutPaper(1, 100, &text), 0) << "the client goes on working";
}

// The fake is never started, so there is an endpoint but no listener. The call must end with the
// time-out code and leave the handle alone.
TEST_F(ClientTest, NothingListeningGivesTheTimeOut) {
    kov::ScopedManualClock clock;
    auto& c = Client(5000);  // no fake started
    std::string text;
    std::uint32_t handle = 77;
    EXPECT_EQ(c.PrintcoreOpen("TEST1", &handle, &text), UposPrinterZMQClient::kTimeout);
    EXPECT_EQ(handle, 77u);
    int rc = 0;
    // The returned time is 0 on failure, which rc tells apart from a real reading.
    EXPECT_EQ(c.PrintcoreGetMsSinceBoot(&rc), 0u);
    EXPECT_EQ(rc, UposPrinterZMQClient::kTimeout);
}

TEST(ClientSettingsTest, ComeFromTheEnvironment) {
    setenv("PRINTERCTL_ENDPOINT", "tcp://127.0.0.1:6001", 1);
    setenv("PRINTERCTL_REPLY_TIMEOUT_MS", "250", 1);
    auto s = printerctl::ClientSettings::FromEnvironment();
    EXPECT_EQ(s.endpoint, "tcp://127.0.0.1:6001");
    EXPECT_EQ(s.Port(), "6001");
    EXPECT_EQ(s.replyTimeoutMs, 250);
    setenv("PRINTERCTL_REPLY_TIMEOUT_MS", "-3", 1);
    // A negative time-out is not used; the default of 60000 ms takes its place.
    EXPECT_EQ(printerctl::ClientSettings::FromEnvironment().replyTimeoutMs, 60000);
    // Removed both to check the defaults below and to keep the values from reaching later tests in
    // this process.
    unsetenv("PRINTERCTL_ENDPOINT");
    unsetenv("PRINTERCTL_REPLY_TIMEOUT_MS");
    s = printerctl::ClientSettings::FromEnvironment();
    EXPECT_EQ(s.endpoint, "tcp://127.0.0.1:5560");
    EXPECT_EQ(s.Port(), "5560");
}

}  // namespace
