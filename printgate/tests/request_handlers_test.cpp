// The request handlers against a recording engine: what the engine receives
// and what the reply carries, command by command.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/folders/folders.h"
#include "platform/folders/testing/temp_root.h"
#include "platform/ipc/ipc.h"
#include "platform/reqserver/served_root.h"
#include "platform/reqserver/testing/wire_bytes.h"
#include "printgate/request_handlers.h"
#include "printgate/tests/recording_engine.h"

namespace {

using printgate::Params;
using printgate::UposPrinterRequestHandlers;
using printgate_test::RecordingEngine;
using printgate_test::RecordingFramework;

// A text that does not parse is reported but does not stop the test: the EXPECT is non-fatal, so
// the caller goes on with whatever was read into the message by then. The streamed text shows
// which request was at fault when a table holds many.
Params FromText(const std::string& text) {
    Params p;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &p)) << text;
    return p;
}

// Fields that are not set write nothing, so an empty message gives an empty string; a field set to
// zero still appears, as in the "50 00" of a reply whose errorCode is 0.
std::string Bytes(const Params& p) {
    std::string s;
    p.SerializeToString(&s);
    return s;
}

using kov::reqserver_testing::Hex;

// The member order matters: handlers is built from engine and framework, so both must be declared
// before it, and it is destroyed before them. Tests change engine.script and the framework's
// fields after construction, and the next request answers by the new values.
struct Fixture {
    RecordingEngine engine;
    RecordingFramework framework;
    UposPrinterRequestHandlers handlers{engine, framework};

    // The request goes through its serialised bytes, so each run also covers parsing. The exit
    // flag is dropped here; tests that check it call HandleBody themselves.
    Params Run(const Params& request) {
        bool exitRequested = false;
        const std::string body = Bytes(request);
        return handlers.HandleBody(body.data(), body.size(), exitRequested);
    }
    Params RunText(const std::string& text) { return Run(FromText(text)); }
};

// One row of the command table. cmd repeats the number behind the name in the request text, so a
// command whose number changes fails the test even though its name still parses.
struct CommandCase {
    int cmd;
    const char* request;
    const char* engineCall;     // "" when the engine is not called
    const char* reply;          // reply when the engine answers 0
    const char* failureReply;   // reply when it answers 111; nullptr: reply with errorCode 111
};

// The root, the prefix, then printgate's settings as it resolves them.
const std::string& ServedRootReply() {
    // Built once, at the first call, from the environment of that moment. It is static because the
    // command table keeps c_str() pointers into it, which must stay valid as long as the table
    // does.
    static const std::string reply = [] {
        std::string text = "strParam: \"" + kov::RootFolderCanonical() + "\" strParam: \"" + kov::ipc::IpcPrefixGet() +
                           "\"";
        // The order of the names is part of the expected reply, since the strings are compared by
        // position.
        for (const char* name :
             {"KOV_DUMP_DIR", "KOV_LOG_DIR", "KOV_COMMONDATA_DIR", "KOV_RUNTIME_DIR", "KOV_USB_SIM", "KOV_LIB_DIR"}) {
            // The result is dereferenced unchecked, so each name listed here must be one that
            // ServedSettingValue has a value for.
            text += std::string(" strParam: \"") + name + "=" +
                    *kov::reqserver::ServedSettingValue(name, kov::ProgramFolderGet()) + "\"";
        }
        // errorText is present but empty, unlike the "engine says" of other rows, because this
        // command is answered without the engine.
        return text + " errorText: \"\" errorCode: 0";
    }();
    return reply;
}

// Every command but TrcPut (its own tests below). The engine fills each
// out-value with a scripted value: true flags, -7, 77, 3, 4242, "out".
const std::vector<CommandCase>& CommandTable() {
    // Signed arguments travel in uint32Param as their 32-bit pattern: 4294967294 is 2^32 - 2 and
    // reaches the engine as -2, 4294967283 as -13. Replies do the same, so the scripted -7 comes
    // back from GetState as 4294967289. The memory bitmap is the exception: its last argument
    // stays 4294967294. A text buffer ends at its first zero byte ("ab\000cd" arrives as 'ab'),
    // while the bitmap buffer keeps its zero bytes.
    static const std::vector<CommandCase> table = {
        {0, R"(cmd: PrintcoreConfigValueSet strParam: "./oemprinter/" strParam: "key" strParam: "val")", "",
         "errorCode: 0", nullptr},
        {2, R"(cmd: PrintcoreOptionalPreInit strParam: "/etc/kov.cfg")", "OptionalPreInit('/etc/kov.cfg')",
         "errorCode: 0", nullptr},
        {3, "cmd: PrintcoreInit", "Init()", "errorCode: 0", nullptr},
        {4, "cmd: PrintcoreExit", "Exit()", "errorCode: 0", nullptr},
        {5, R"(cmd: PrintcoreOpen strParam: "TEST1")", "Open('TEST1',h=0)",
         R"(instHdl: 9 errorText: "engine says" errorCode: 0)", nullptr},
        {6, "cmd: PrintcoreClose instHdl: 5", "Close(h=5)", R"(instHdl: 9 errorText: "engine says" errorCode: 0)",
         nullptr},
        {7, "cmd: PrintcoreClaim instHdl: 1 uint32Param: 1000", "Claim(h=1,1000)",
         R"(errorText: "engine says" errorCode: 0)", nullptr},
        {8, "cmd: PrintcoreReleaseDevice instHdl: 1", "ReleaseDevice(h=1)", R"(errorText: "engine says" errorCode: 0)",
         nullptr},
        {9, R"(cmd: PrintcoreUpdateFirmware instHdl: 1 strParam: "/fw/prusbprg_1.bin")",
         "UpdateFirmware(h=1,'/fw/prusbprg_1.bin')", R"(errorText: "engine says" errorCode: 0)", nullptr},
        {10, "cmd: PrintcoreGetRecEmpty instHdl: 1", "GetRecEmpty(h=1)",
         R"(boolParam: true boolParam: true errorText: "engine says" errorCode: 0)",
         R"(boolParam: true boolParam: false errorText: "engine says" errorCode: 111)"},
        {11, "cmd: PrintcoreGetCoverOpen instHdl: 1", "GetCoverOpen(h=1)",
         R"(boolParam: true errorText: "engine says" errorCode: 0)",
         R"(boolParam: false errorText: "engine says" errorCode: 111)"},
        {12, "cmd: PrintcoreGetRecEmptyAndCoverOpen instHdl: 1", "GetRecEmptyAndCoverOpen(h=1)",
         R"(boolParam: true boolParam: true boolParam: true errorText: "engine says" errorCode: 0)",
         R"(boolParam: true boolParam: false boolParam: false errorText: "engine says" errorCode: 111)"},
        {13, "cmd: PrintcoreGetRecNearEnd instHdl: 1", "GetRecNearEnd(h=1)",
         R"(boolParam: true errorText: "engine says" errorCode: 0)",
         R"(boolParam: false errorText: "engine says" errorCode: 111)"},
        {14,
         R"(cmd: PrintcoreSetBitmap instHdl: 2 uint32Param: 1 uint32Param: 300 uint32Param: 4294967294 strParam: "/b.bmp")",
         "SetBitmap(h=2,1,'/b.bmp',300,-2)", R"(errorText: "engine says" errorCode: 0)", nullptr},
        {15, R"(cmd: PrintcorePrintBitmap instHdl: 2 uint32Param: 200 uint32Param: 1 strParam: "/b.bmp")",
         "PrintBitmap(h=2,'/b.bmp',200,1)", R"(errorText: "engine says" errorCode: 0)", nullptr},
        {16,
         R"(cmd: PrintcorePrintBarcode instHdl: 1 buffer: "4006381333931" uint32Param: 104 uint32Param: 80 uint32Param: 2 uint32Param: 4294967294 uint32Param: 4294967283)",
         "PrintBarcode(h=1,'4006381333931',0,104,80,2,-2,-13,ext=0)",
         R"(int32Param: -7 errorText: "engine says" errorCode: 0)", nullptr},
        {17, R"(cmd: PrintcoreValidateEscString instHdl: 1 buffer: "\033|bC")", "ValidateEscString(h=1,'\x1b|bC',0)",
         R"(boolParam: true errorText: "engine says" errorCode: 0)",
         R"(boolParam: false errorText: "engine says" errorCode: 0)"},
        {18, R"(cmd: PrintcoreSetLogo instHdl: 1 uint32Param: 1 buffer: "logo")", "SetLogo(h=1,1,'logo',0)",
         R"(errorText: "engine says" errorCode: 0)", nullptr},
        {19, R"(cmd: PrintcorePrintNormal instHdl: 1 buffer: "ab\000cd")", "PrintNormal(h=1,'ab',0,ext=0)",
         R"(int32Param: -7 errorText: "engine says" errorCode: 0)", nullptr},
        {20, "cmd: PrintcoreCheckHealth instHdl: 1 uint32Param: 2", "CheckHealth(h=1,2,flag=false)",
         R"(boolParam: true errorText: "engine says" errorCode: 0)", nullptr},
        {21, R"(cmd: PrintcoreCompareFirmwareVersion instHdl: 1 strParam: "/fw.bin")",
         "CompareFirmwareVersion(h=1,'/fw.bin',out=0)", R"(uint32Param: 3 errorText: "engine says" errorCode: 0)",
         nullptr},
        {22, R"(cmd: PrintcoreDirectIO instHdl: 1 uint32Param: 37 uint32Param: 1 strParam: "in")",
         "DirectIO(h=1,37,1,'in')", R"(uint32Param: 4242 strParam: "out" errorText: "engine says" errorCode: 0)",
         nullptr},
        {23, "cmd: PrintcorePageModePrint instHdl: 1 int32Param: -3", "PageModePrint(h=1,-3)",
         R"(errorText: "engine says" errorCode: 0)", nullptr},
        {24, "cmd: PrintcoreGetFontTypefaceList instHdl: 1", "GetFontTypefaceList(h=1,'')",
         R"(strParam: "out" errorText: "" errorCode: 0)", nullptr},
        {25, R"(cmd: PrintcoreTest instHdl: 1 strParam: "/t")", "Test(h=1,'/t')", "errorCode: 0", nullptr},
        {26, "cmd: PrintcoreClearPrintArea instHdl: 1", "ClearPrintArea(h=1)",
         R"(errorText: "engine says" errorCode: 0)", nullptr},
        {27, "cmd: PrintcoreGetDeviceEnabled instHdl: 1", "GetDeviceEnabled(h=1)",
         R"(boolParam: true errorText: "engine says" errorCode: 0)",
         R"(boolParam: false errorText: "engine says" errorCode: 111)"},
        {28, "cmd: PrintcoreSetDeviceEnabled instHdl: 1 boolParam: true", "SetDeviceEnabled(h=1,true)",
         R"(errorText: "engine says" errorCode: 0)", nullptr},
        {29, "cmd: PrintcoreGetState instHdl: 1", "GetState(h=1,out=0)",
         R"(uint32Param: 4294967289 errorText: "engine says" errorCode: 0)", nullptr},
        {30, "cmd: PrintcoreGetCheckHealthText instHdl: 1", "GetCheckHealthText(h=1)",
         R"(strParam: "out" errorText: "" errorCode: 0)", nullptr},
        {31, "cmd: PrintcoreTransactionPrint instHdl: 1 uint32Param: 11", "TransactionPrint(h=1,11)",
         R"(errorText: "engine says" errorCode: 0)", nullptr},
        {32, "cmd: PrintcoreGetRecLineChars instHdl: 1", "GetRecLineChars(h=1,out=0)",
         R"(uint32Param: 4294967289 errorText: "engine says" errorCode: 0)", nullptr},
        {33, "cmd: PrintcoreSetRecLineChars instHdl: 1 uint32Param: 42", "SetRecLineChars(h=1,42)",
         R"(errorText: "engine says" errorCode: 0)", nullptr},
        {34, "cmd: PrintcoreGetRecLineCharsList instHdl: 1", "GetRecLineCharsList(h=1)",
         R"(strParam: "out" errorText: "" errorCode: 0)", nullptr},
        {35, "cmd: PrintcoreGetClaimed instHdl: 1", "GetClaimed(h=1)",
         R"(boolParam: true errorText: "engine says" errorCode: 0)",
         R"(boolParam: false errorText: "engine says" errorCode: 111)"},
        {36, "cmd: PrintcoreGetRecLinesToPaperCut instHdl: 1", "GetRecLinesToPaperCut(h=1,out=0)",
         R"(uint32Param: 77 errorText: "engine says" errorCode: 0)", nullptr},
        {37, "cmd: PrintcoreGetPageModeVerticalPosition instHdl: 1", "GetPageModeVerticalPosition(h=1,out=0)",
         R"(int32Param: -7 errorText: "engine says" errorCode: 0)", nullptr},
        {38, "cmd: PrintcoreSetPageModeVerticalPosition instHdl: 1 int32Param: -5",
         "SetPageModeVerticalPosition(h=1,-5)", R"(errorText: "engine says" errorCode: 0)", nullptr},
        {39, "cmd: PrintcoreAsyncMode instHdl: 1 boolParam: true", "AsyncMode(h=1,true)",
         R"(boolParam: true errorText: "engine says" errorCode: 0)", nullptr},
        {40, "cmd: PrintcoreGetMsSinceBoot", "GetMsSinceBoot()", "uint64Param: 1000 errorCode: 0",
         "uint64Param: 1000 errorCode: 0"},
        {41, "cmd: PrintcoreGetNsSinceBoot", "GetNsSinceBoot()", "uint64Param: 1000000123 errorCode: 0",
         "uint64Param: 1000000123 errorCode: 0"},
        {42, "cmd: PrintcoreMarkFeed instHdl: 1 uint32Param: 5", "MarkFeed(h=1,5)",
         R"(errorText: "engine says" errorCode: 0)", nullptr},
        {43, "cmd: PrintcoreGetPhysicalDeviceDescription instHdl: 1", "",
         R"(strParam: "" errorText: "" errorCode: 0)", R"(strParam: "" errorText: "" errorCode: 0)"},
        {44,
         R"(cmd: PrintcorePrintMemoryBitmap instHdl: 1 buffer: "\001\000\002" uint32Param: 3 uint32Param: 1 uint32Param: 200 uint32Param: 4294967294)",
         "PrintMemoryBitmap(h=1,010002,3,1,200,4294967294)", R"(errorText: "engine says" errorCode: 0)", nullptr},
        {45, "cmd: PrintcoreCutPaper instHdl: 1 uint32Param: 90", "FeedAndCutPaper(h=1,90,0)",
         R"(errorText: "engine says" errorCode: 0)", nullptr},
        // The root and prefix of the test's own environment, whatever the engine would answer.
        {46, "cmd: PrintcoreServedRoot", "", ServedRootReply().c_str(), ServedRootReply().c_str()},
        {47, "cmd: PrintcoreGetCapRecPapercut instHdl: 1", "GetCapRecPapercut(h=1)",
         R"(boolParam: true errorText: "engine says" errorCode: 0)",
         R"(boolParam: false errorText: "engine says" errorCode: 111)"},
    };
    // In the rows for paper, cover, enabled, claimed and cutter queries the failure reply is
    // spelled out, because the flags change as well as the code: on failure the empty-paper query
    // keeps its first flag true and clears the second. The two clock rows repeat the success
    // reply, as their errorCode stays 0 whatever the engine's scripted result is.
    return table;
}

// Turns a success reply into the failure reply for commands where nothing but the code differs:
// 'errorText: "engine says" errorCode: 0' ends in "errorCode: 111". The search runs from the end,
// so a text inside the reply cannot be hit first. A reply without "errorCode: 0" makes replace
// throw std::out_of_range, so each row with a null failureReply must contain it.
std::string WithFailureCode(std::string reply) {
    const std::string ok = "errorCode: 0";
    reply.replace(reply.rfind(ok), ok.size(), "errorCode: 111");
    return reply;
}

// Runs the whole table twice, once with the engine answering 0 and once 111, with a new Fixture
// per row so that recorded calls and the init count cannot carry over from one command to the
// next.
TEST(PrintgateHandlers, EveryCommandPassesItsArgumentsAndRepliesItsFields) {
    // Seeded with the one number the table leaves out, so that the count at the end can be
    // compared with the full number of commands.
    std::set<int> covered = {1};  // TrcPut: see the trace writer tests
    for (const int32_t engineResult : {0, 111}) {
        for (const CommandCase& c : CommandTable()) {
            SCOPED_TRACE(std::string(c.request) + " / engine result " + std::to_string(engineResult));
            Fixture f;
            f.engine.script.result = engineResult;
            // ValidateEscString answers with a boolean instead of a result code, so its failure
            // pass needs its own switch; its reply keeps errorCode 0 in both passes.
            f.engine.script.validResult = engineResult == 0;
            // The scripted handle 9 differs from the handles in the requests (none for Open, 5 for
            // Close), so a 9 in the reply proves that it came from the engine's out-value and not
            // from the request.
            f.engine.script.setHandle = true;
            f.engine.script.handleOut = 9;
            // ConfigValueSet is answered by the framework, not the engine, so the failure pass has
            // to script that result too.
            f.framework.configResult = engineResult;
            const Params request = FromText(c.request);
            // Fatal on purpose: with the wrong command number the comparisons below would say
            // nothing about this row.
            ASSERT_EQ(static_cast<int>(request.cmd()), c.cmd);
            const Params reply = f.Run(request);

            // Picks the expected reply in three steps: the success text for 0, else the row's own
            // failure text, else the success text with its code changed. Claim has no failure
            // text, so under 111 it expects 'errorText: "engine says" errorCode: 111'.
            const std::string expected =
                engineResult == 0 ? c.reply : (c.failureReply ? c.failureReply : WithFailureCode(c.reply));
            EXPECT_EQ(reply.ShortDebugString(), expected);
            // The command number is not echoed, so a client has to know which request a reply
            // belongs to.
            EXPECT_FALSE(reply.has_cmd());
            // An empty engineCall means the engine must stay untouched. Otherwise the whole vector
            // is compared, so a second call fails the row as surely as a wrong argument does.
            if (*c.engineCall) {
                EXPECT_EQ(f.engine.calls, std::vector<std::string>{c.engineCall});
            } else {
                EXPECT_TRUE(f.engine.calls.empty());
            }
            // The second pass inserts the same numbers again, which a set ignores.
            covered.insert(c.cmd);
        }
    }
    // Fails when a command is added without a row: the table gives 0 and 2 to 47, the seed gives
    // 1, together 48 different numbers. A row entered twice does not make up for a missing one.
    EXPECT_EQ(covered.size(), static_cast<std::size_t>(KOV_PRINTER_COMMAND_COUNT));
}

// The root a control compares with its own: the root reached through a link
// and written with a trailing "/" answers as the folder itself, with the
// prefix, then printgate's settings each resolved (a folder through the
// link as the folder itself, a variable unset as its default, the scenario
// file through a link as the file); the engine is neither started nor asked.
TEST(PrintgateHandlers, ServedRootAnswersTheCanonicalRootThePrefixAndTheSettings) {
    kov::testing::TempRoot tree("pgserved-");
    tree.OwnIpcPrefix();
    // Canonical because the temporary folder may itself lie behind a link; the reply holds
    // resolved paths, so the expected ones must be resolved too.
    const std::string real = std::filesystem::canonical(tree.MakeFolder("served")).string();
    std::filesystem::create_directory_symlink(real, tree.Path("link"));
    // Both differences at once: the path goes through the link and ends in "/". The expected first
    // string has neither.
    tree.Set("KOV_ROOT", tree.Path("link") + "/");
    // Cleared so that values from the caller's environment cannot replace the defaults expected
    // below: "/dumps" and "/log" under the root, the root itself, and the program folder.
    for (const char* name : {"KOV_DUMP_DIR", "KOV_LOG_DIR", "KOV_COMMONDATA_DIR", "KOV_LIB_DIR"}) tree.Unset(name);
    // The run folder is not created in this test, yet its value must come back with the link
    // resolved and the trailing "/" gone.
    tree.Set("KOV_RUNTIME_DIR", tree.Path("link") + "/run/");
    { std::ofstream(real + "/usb.sim") << "printer product=0x66 serial=SN0001\n"; }
    // The file is written under its real path and named through the link, so an answer that merely
    // copied the variable would differ from the expected one.
    tree.Set("KOV_USB_SIM", tree.Path("link") + "/usb.sim");
    Fixture f;
    const Params reply = f.RunText("cmd: PrintcoreServedRoot");
    EXPECT_EQ(reply.errorcode(), 0);
    const std::vector<std::string> strings(reply.strparam().begin(), reply.strparam().end());
    // Compared as one ordered list: root, prefix, then the six settings as NAME=value. A control
    // that reads by position depends on this order.
    EXPECT_EQ(strings, (std::vector<std::string>{
                           real, tree.IpcPrefix(), "KOV_DUMP_DIR=" + real + "/dumps", "KOV_LOG_DIR=" + real + "/log",
                           "KOV_COMMONDATA_DIR=" + real, "KOV_RUNTIME_DIR=" + real + "/run",
                           "KOV_USB_SIM=" + real + "/usb.sim",
                           "KOV_LIB_DIR=" + std::filesystem::canonical(kov::ProgramFolderGet()).string()}));
    EXPECT_TRUE(f.engine.calls.empty());
    // The question may be asked before any Init and must not count as one, or a later Exit would
    // not be the one that stops the engine.
    EXPECT_EQ(f.handlers.InitCount(), 0);
}

TEST(PrintgateHandlers, ConfigValueSetWritesTheThreeTextsOnly) {
    Fixture f;
    EXPECT_EQ(f.RunText(R"(cmd: PrintcoreConfigValueSet strParam: "./a/" strParam: "k" strParam: "v")")
                  .ShortDebugString(),
              "errorCode: 0");
    // The record joins section, key, value and flags with "|"; the final 0 is the flags argument,
    // which the request has no field for here.
    EXPECT_EQ(f.framework.configCalls, std::vector<std::string>{"./a/|k|v|0"});

    // Fewer than three texts would write a half-given value: refused.
    const Params reply = f.RunText(R"(cmd: PrintcoreConfigValueSet strParam: "./a/" strParam: "k")");
    EXPECT_EQ(reply.errorcode(), 106);
    EXPECT_EQ(reply.errortext(), "ConfigValueSet needs section, key and value");
    // Still the one entry of the first request: the refusal comes before the framework is called.
    EXPECT_EQ(f.framework.configCalls.size(), 1u);
}

// A request and its complete expected reply, both as text. The tables for refused handles and for
// bitmap sizes use it as well.
struct MissingFieldCase {
    const char* request;
    const char* reply;
};

// The scripted result stays 0 here, so the -1 can come only from the handlers. Reply fields hold
// starting values instead of scripted ones: the barcode reply has int32Param 0, not -7. DirectIO
// is different in that its data value goes in and out, so the 5 of the request is returned where a
// call would have given 4242.
TEST(PrintgateHandlers, AMissingRequiredFieldAnswersMinusOneWithoutCallingTheEngine) {
    const std::vector<MissingFieldCase> cases = {
        {"cmd: PrintcoreUpdateFirmware instHdl: 1", R"(errorText: "" errorCode: -1)"},
        {"cmd: PrintcoreSetBitmap instHdl: 1 uint32Param: 1 uint32Param: 2 uint32Param: 3",
         R"(errorText: "" errorCode: -1)"},
        {"cmd: PrintcorePrintBitmap instHdl: 1 uint32Param: 1 uint32Param: 2", R"(errorText: "" errorCode: -1)"},
        {"cmd: PrintcorePrintBarcode instHdl: 1 uint32Param: 104", R"(int32Param: 0 errorText: "" errorCode: -1)"},
        {"cmd: PrintcoreValidateEscString instHdl: 1", R"(boolParam: false errorText: "" errorCode: -1)"},
        {"cmd: PrintcoreSetLogo instHdl: 1 uint32Param: 1", R"(errorText: "" errorCode: -1)"},
        {"cmd: PrintcorePrintNormal instHdl: 1", R"(int32Param: 0 errorText: "" errorCode: -1)"},
        {"cmd: PrintcoreCompareFirmwareVersion instHdl: 1", R"(uint32Param: 0 errorText: "" errorCode: -1)"},
        {"cmd: PrintcoreDirectIO instHdl: 1 uint32Param: 37 uint32Param: 5",
         R"(uint32Param: 5 strParam: "" errorText: "" errorCode: -1)"},
        {"cmd: PrintcoreTest instHdl: 1", "errorCode: -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Fixture f;
        EXPECT_EQ(f.RunText(c.request).ShortDebugString(), c.reply);
        EXPECT_TRUE(f.engine.calls.empty());
    }
}

// An absent number becomes 0, an absent flag false and an absent text empty, and the engine is
// still called. This is the other side of the test above, where a missing text or buffer stops the
// command.
TEST(PrintgateHandlers, ArgumentsThatDidNotArriveAreTakenAsAbsent) {
    // One fixture for all four requests, so the calls add up in order and are compared as one list
    // at the end.
    Fixture f;
    f.RunText("cmd: PrintcoreClaim instHdl: 3");
    f.RunText("cmd: PrintcoreSetDeviceEnabled instHdl: 3");
    f.RunText("cmd: PrintcoreOpen");
    f.RunText("cmd: PrintcorePrintBarcode instHdl: 3 buffer: \"1\" uint32Param: 104");
    // The barcode request gives one number of five: 104 lands in the first place and the four
    // after it are 0.
    EXPECT_EQ(f.engine.calls, (std::vector<std::string>{"Claim(h=3,0)", "SetDeviceEnabled(h=3,false)", "Open('',h=0)",
                                                         "PrintBarcode(h=3,'1',0,104,0,0,0,0,ext=0)"}));
}

// The limit is checked by the handlers for these commands, since the engine must not see the
// handle at all. 20 is the first one refused. 4000000000 would be negative as a signed 32-bit
// number, so a signed "less than 20" test alone would let it through. AsyncMode still returns the
// requested flag along with the error.
TEST(PrintgateHandlers, UncheckedEnginePathsRefuseHandlesPastTheInstanceTable) {
    const std::vector<MissingFieldCase> cases = {
        {"cmd: PrintcoreGetCheckHealthText instHdl: 20",
         R"(strParam: "" errorText: "invalid instance handle" errorCode: 101)"},
        {"cmd: PrintcoreSetRecLineChars instHdl: 20 uint32Param: 42",
         R"(errorText: "invalid instance handle" errorCode: 101)"},
        {"cmd: PrintcoreGetRecLineCharsList instHdl: 4000000000",
         R"(strParam: "" errorText: "invalid instance handle" errorCode: 101)"},
        {"cmd: PrintcoreAsyncMode instHdl: 20 boolParam: true",
         R"(boolParam: true errorText: "invalid instance handle" errorCode: 101)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Fixture f;
        EXPECT_EQ(f.RunText(c.request).ShortDebugString(), c.reply);
        EXPECT_TRUE(f.engine.calls.empty());
    }
    // The last record still reaches the engine.
    Fixture f;
    // 19 is the highest handle accepted; together with the refused 20 it pins the boundary from
    // both sides.
    f.RunText("cmd: PrintcoreAsyncMode instHdl: 19 boolParam: true");
    EXPECT_EQ(f.engine.calls, std::vector<std::string>{"AsyncMode(h=19,true)"});
}

TEST(PrintgateHandlers, MemoryBitmapUsesTheWholeBufferAndChecksItsStatedSize) {
    Fixture f;
    // The buffer starts and ends with a zero byte, so handling it as text would lose it entirely.
    // The engine must get all three bytes, recorded as 00ff00, and 0 for the numbers that did not
    // arrive.
    f.RunText(R"(cmd: PrintcorePrintMemoryBitmap instHdl: 1 buffer: "\000\377\000" uint32Param: 3)");
    EXPECT_EQ(f.engine.calls, std::vector<std::string>{"PrintMemoryBitmap(h=1,00ff00,3,0,0,0)"});

    // The stated size must equal the buffer's length, not merely fit inside it: 2 for 3 bytes is
    // refused just like 1000 for 2. A missing size counts as 0 and a missing buffer as 0 bytes,
    // and each mismatch is refused too.
    const std::vector<MissingFieldCase> refused = {
        {R"(cmd: PrintcorePrintMemoryBitmap instHdl: 1 buffer: "\000\377\000" uint32Param: 2)",
         R"(errorText: "bitmap size 2 does not match the 3 bytes of buffer" errorCode: 106)"},
        {R"(cmd: PrintcorePrintMemoryBitmap instHdl: 1 buffer: "ab" uint32Param: 1000)",
         R"(errorText: "bitmap size 1000 does not match the 2 bytes of buffer" errorCode: 106)"},
        {R"(cmd: PrintcorePrintMemoryBitmap instHdl: 1 buffer: "ab")",
         R"(errorText: "bitmap size 0 does not match the 2 bytes of buffer" errorCode: 106)"},
        {"cmd: PrintcorePrintMemoryBitmap instHdl: 1 uint32Param: 4",
         R"(errorText: "bitmap size 4 does not match the 0 bytes of buffer" errorCode: 106)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.request);
        Fixture g;
        EXPECT_EQ(g.RunText(c.request).ShortDebugString(), c.reply);
        EXPECT_TRUE(g.engine.calls.empty());
    }
}

// body holds raw wire bytes, not text format, so that it can be malformed or empty.
struct BadBodyCase {
    std::string body;
    std::string errorText;
};

TEST(PrintgateHandlers, BadBodiesGetAnErrorAndNeverRunACommand) {
    // A varint byte carries seven bits and its top bit announces another byte. From 128 on, the
    // single byte built below would swallow the byte after it and the case would test something
    // else.
    static_assert(KOV_PRINTER_COMMAND_COUNT < 128, "the unknown number below is one varint byte");
    // In wire terms 08 opens cmd, 10 instHdl and 3a strParam. A lone 08 has no value and does not
    // parse. The empty body and "10 01" do parse but hold no cmd, so they get a different text. In
    // "08 e8 07" the value is 0x68 + 7 * 128 = 1000.
    const std::vector<BadBodyCase> cases = {
        {std::string("\xff\xff\xff\xff", 4), "request is not a valid Params message"},
        {std::string("\x08", 1), "request is not a valid Params message"},
        {std::string(), "request carries no command"},
        {std::string("\x10\x01", 2), "request carries no command"},
        // the first number past the table with three texts: would have run as ConfigValueSet.
        {std::string(1, '\x08') + static_cast<char>(KOV_PRINTER_COMMAND_COUNT) + "\x3a\x01\x61\x3a\x01\x62\x3a\x01\x63",
         "unknown command " + std::to_string(KOV_PRINTER_COMMAND_COUNT)},
        {std::string("\x08\xe8\x07", 3), "unknown command 1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errorText);
        Fixture f;
        // Starts as true so that the handler has to clear it: a refused body must not end the loop
        // because of a value left from before.
        bool exitRequested = true;
        const Params reply = f.handlers.HandleBody(c.body.data(), c.body.size(), exitRequested);
        EXPECT_EQ(reply.errorcode(), 106);
        EXPECT_EQ(reply.errortext(), c.errorText);
        EXPECT_FALSE(exitRequested);
        EXPECT_TRUE(f.engine.calls.empty());
        // Checked besides the engine because one body carries three texts, which is all a
        // configuration write needs.
        EXPECT_TRUE(f.framework.configCalls.empty());
    }
}

// Texts of the engine can carry request bytes that are no UTF-8; every
// string field of the reply goes out valid (each bad byte as U+FFFD) and a
// valid text unchanged.
TEST(PrintgateHandlers, EveryRepliedStringIsValidUtf8) {
    // U+FFFD, the replacement character, in its three UTF-8 bytes.
    const std::string fffd = "\xef\xbf\xbd";
    // One replacement per bad byte, not per bad sequence: the encoded surrogate ed a0 80 gives
    // three of them, and a lead byte c3 cut off at the end gives one. The literal is split after
    // \x9f because a hex escape takes every hex digit that follows, and the "e" would become part
    // of it.
    struct Case {
        std::string engineText;
        std::string replied;
    } cases[] = {
        {"file:rel\xff\xfe", "file:rel" + fffd + fffd},
        {"cut \xc3", "cut " + fffd},
        {"surrogate \xed\xa0\x80!", "surrogate " + fffd + fffd + fffd + "!"},
        {"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replied);
        Fixture f;
        // The same text is scripted for the error and for the text output, so both ways into the
        // reply are covered by one request.
        f.engine.script.errorOut = c.engineText;
        f.engine.script.textOut = c.engineText;
        f.engine.script.result = 106;
        // DirectIO is used because its reply carries an engine text in strParam as well as in
        // errorText.
        const Params direct = f.RunText("cmd: PrintcoreDirectIO instHdl: 1 uint32Param: [4, 0] strParam: \"x\"");
        EXPECT_EQ(direct.errortext(), c.replied);
        // Fatal because strparam(0) below must not be read when the list is empty.
        ASSERT_EQ(direct.strparam_size(), 1);
        EXPECT_EQ(direct.strparam(0), c.replied);
        const Params normal = f.RunText("cmd: PrintcorePrintNormal instHdl: 1 buffer: \"x\"");
        EXPECT_EQ(normal.errortext(), c.replied);
    }
}

TEST(PrintgateHandlers, AnExceptionBecomesAFailureReply) {
    Fixture f;
    // From here on each engine call throws, so none of the replies below can contain a scripted
    // out-value.
    f.engine.script.throwOnCall = true;
    for (const char* request : {"cmd: PrintcorePrintNormal instHdl: 1 buffer: \"x\"", "cmd: PrintcoreInit",
                                "cmd: PrintcoreCompareFirmwareVersion instHdl: 1 strParam: \"/f\""}) {
        // The exception's text becomes errorText and the code is 111. CompareFirmwareVersion
        // normally replies a uint32Param too; its absence shows that the failure reply replaces
        // the half-built one.
        EXPECT_EQ(f.RunText(request).ShortDebugString(), R"(errorText: "engine exploded" errorCode: 111)") << request;
    }
    // The three path commands catch for themselves and answer 106 with the text as far as it was filled.
    for (const char* request : {"cmd: PrintcoreUpdateFirmware instHdl: 1 strParam: \"/f\"",
                                "cmd: PrintcoreSetBitmap instHdl: 1 strParam: \"/f\"",
                                "cmd: PrintcorePrintBitmap instHdl: 1 strParam: \"/f\""}) {
        // errorText is empty, not "engine exploded": these commands drop the exception's own
        // message, and the engine had not filled in its text when it threw.
        EXPECT_EQ(f.RunText(request).ShortDebugString(), R"(errorText: "" errorCode: 106)") << request;
    }
}

TEST(PrintgateHandlers, ExitEndsTheLoopAfterStoppingTheEngineEvenWithoutInit) {
    Fixture f;
    bool exitRequested = false;
    const std::string body = Bytes(FromText("cmd: PrintcoreExit"));
    EXPECT_EQ(f.handlers.HandleBody(body.data(), body.size(), exitRequested).ShortDebugString(), "errorCode: 0");
    EXPECT_TRUE(exitRequested);
    // The init count is 0 here, yet the engine is still told to stop once.
    EXPECT_EQ(f.engine.calls, std::vector<std::string>{"Exit()"});

    // The flag comes in as true from the Exit and must be false after the Claim. HandleBody sets
    // it anew for each request, so a caller may reuse one variable.
    const std::string claim = Bytes(FromText("cmd: PrintcoreClaim instHdl: 1 uint32Param: 5"));
    f.handlers.HandleBody(claim.data(), claim.size(), exitRequested);
    EXPECT_FALSE(exitRequested);
}

TEST(PrintgateTraceWriter, InitOpensItTrcPutWritesAndExitClosesIt) {
    Fixture f;
    // Before Init there is no writer, and the request is refused with 100002 rather than creating
    // one.
    EXPECT_EQ(f.RunText(R"(cmd: PrintcoreTrcPut uint32Param: 4 uint32Param: 50327891 uint32Param: 77 strParam: "x")")
                  .ShortDebugString(),
              "errorCode: 100002");
    EXPECT_EQ(f.framework.trace.writersMade, 0);

    EXPECT_EQ(f.RunText("cmd: PrintcoreInit").ShortDebugString(), "errorCode: 0");
    EXPECT_TRUE(f.handlers.HasTraceWriter());
    EXPECT_EQ(f.RunText(R"(cmd: PrintcoreTrcPut uint32Param: 4 uint32Param: 50327891 uint32Param: 77 strParam: "hello")")
                  .ShortDebugString(),
              "errorCode: 0");
    // With a writer but no text the code is 100003, so the two refusals can be told apart.
    EXPECT_EQ(f.RunText("cmd: PrintcoreTrcPut uint32Param: 4 uint32Param: 1 uint32Param: 2").ShortDebugString(),
              "errorCode: 100003");
    EXPECT_EQ(f.RunText("cmd: PrintcoreExit").ShortDebugString(), "errorCode: 0");
    EXPECT_FALSE(f.handlers.HasTraceWriter());
    // After Exit the answer is the same as before Init.
    EXPECT_EQ(f.RunText(R"(cmd: PrintcoreTrcPut strParam: "late")").errorcode(), 100002);

    // The raw entry comes from Init itself, right after the open: severity 3, then the text and
    // its 18 characters without a terminating zero, then source id and line. The three refused
    // requests leave no entry, and Exit ends the list with "close".
    EXPECT_EQ(f.framework.trace.lines,
              (std::vector<std::string>{"open", "raw 3 'JposPrinterZMQ WIN' 18 0x2fff150 290",
                                        "write 4 'hello' 50327891 77", "close"}));
}

// Each failing case breaks one condition and leaves the others good, so a dropped check shows up
// under its own name.
TEST(PrintgateTraceWriter, IsKeptOnlyAfterASuccessfulInitAndOpen) {
    struct Case {
        const char* name;
        int32_t initResult;
        bool makeWriter;
        int32_t openResult;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"engine failed", 111, true, printgate::kTraceBufferOpened, false},
        {"no writer", 0, false, printgate::kTraceBufferOpened, false},
        {"buffer missing", 0, true, 100000, false},
        {"all well", 0, true, printgate::kTraceBufferOpened, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.engine.script.result = c.initResult;
        f.framework.makeWriter = c.makeWriter;
        f.framework.openResult = c.openResult;
        // Init answers the engine's result even when no writer could be made or opened: losing the
        // trace does not make the start fail.
        EXPECT_EQ(f.RunText("cmd: PrintcoreInit").errorcode(), c.initResult);
        EXPECT_EQ(f.handlers.HasTraceWriter(), c.kept);
        // Confirms by use what HasTraceWriter reports, so the flag and the real behaviour cannot
        // drift apart.
        EXPECT_EQ(f.RunText(R"(cmd: PrintcoreTrcPut strParam: "t")").errorcode(), c.kept ? 0 : 100002);
        // When the engine fails, no writer is even requested, which fixes the order: engine first,
        // then trace.
        if (c.initResult != 0) {
            EXPECT_EQ(f.framework.trace.writersMade, 0);
        }
    }
}

// Init and Exit are counted in pairs, so several users can share one engine. Each step checks the
// reply, the exit flag and the count after it; the calls are checked at the end for the whole run.
TEST(PrintgateInitCount, OnlyTheExitThatMatchesTheFirstInitStopsTheEngine) {
    Fixture f;
    struct Step {
        const char* request;
        const char* reply;
        bool exitRequested;
        int count;
    };
    // The count goes 1, 2, 3, 2, 1 and 0. The trace request between the Exits shows that the
    // writer stays open while one user is left.
    const std::vector<Step> steps = {
        {"cmd: PrintcoreInit", "errorCode: 0", false, 1},
        {"cmd: PrintcoreInit", "errorCode: 0", false, 2},  // the engine is not called again
        {"cmd: PrintcoreInit", "errorCode: 0", false, 3},
        {"cmd: PrintcoreExit", "errorCode: 0", false, 2},  // others still use the engine
        {"cmd: PrintcoreExit", "errorCode: 0", false, 1},
        {R"(cmd: PrintcoreTrcPut strParam: "still here")", "errorCode: 0", false, 1},
        {"cmd: PrintcoreExit", "errorCode: 0", true, 0},  // the last one stops the engine
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.request);
        bool exitRequested = false;
        const std::string body = Bytes(FromText(step.request));
        EXPECT_EQ(f.handlers.HandleBody(body.data(), body.size(), exitRequested).ShortDebugString(), step.reply);
        // True for the last step alone. If an earlier Exit raised it, the loop would end while
        // others still rely on the engine.
        EXPECT_EQ(exitRequested, step.exitRequested);
        EXPECT_EQ(f.handlers.InitCount(), step.count);
    }
    // Three Inits and three Exits reach the engine as one of each.
    EXPECT_EQ(f.engine.calls, (std::vector<std::string>{"Init()", "Exit()"}));
    EXPECT_EQ(f.framework.trace.writersMade, 1);
    // A single open, start entry and close, matching the one writer made. The trace request gave a
    // text but no numbers, so severity, source id and line are written as 0.
    EXPECT_EQ(f.framework.trace.lines,
              (std::vector<std::string>{"open", "raw 3 'JposPrinterZMQ WIN' 18 0x2fff150 290",
                                        "write 0 'still here' 0 0", "close"}));
}

TEST(PrintgateInitCount, AFailedInitIsNotCounted) {
    Fixture f;
    f.engine.script.result = 111;
    // The framework has no cause to report yet, and then the reply has no errorText at all, not an
    // empty one.
    EXPECT_EQ(f.RunText("cmd: PrintcoreInit").ShortDebugString(), "errorCode: 111");
    EXPECT_EQ(f.handlers.InitCount(), 0);
    // The framework's cause of a failed start is the reply's error text.
    f.engine.script.result = 100004;
    f.framework.initFailure = "/dev/shm/kov.Q.x refused: another user's object, and this user cannot remove it "
                              "(Operation not permitted)";
    const Params failed = f.RunText("cmd: PrintcoreInit");
    EXPECT_EQ(failed.errorcode(), 100004);
    EXPECT_EQ(failed.errortext(), f.framework.initFailure);
    EXPECT_EQ(f.handlers.InitCount(), 0);
    // The same handlers recover once the engine does; two failures leave nothing behind that would
    // block the next start.
    f.engine.script.result = 0;
    EXPECT_EQ(f.RunText("cmd: PrintcoreInit").errorcode(), 0);
    EXPECT_EQ(f.handlers.InitCount(), 1);
    // Three calls, because a failed Init leaves the count at 0 and the next one starts the engine
    // again. Had a failure been counted, the later requests would have been answered without a
    // call.
    EXPECT_EQ(f.engine.calls, (std::vector<std::string>{"Init()", "Init()", "Init()"}));
}

// bytes is either a request serialised from text or a reply taken from the handlers; hex is the
// exact form expected, in capitals with a space between bytes.
struct GoldenCase {
    const char* what;
    std::string bytes;
    const char* hex;
};

// A tag is field number * 8 + wire type, so 50 is field 10 as a varint, the errorCode. Numbers are
// packed: 22 02 E8 07 is field 4, two bytes, 0x68 + 7 * 128 = 1000. Booleans are not: 30 01.
// Negative int32 values are sign-extended to 64 bits and take ten bytes, so -5 is FB, eight FF and
// 01. Any change here breaks peers built against the present format.
TEST(PrintgateWireBytes, RequestsAndRepliesSerialiseByteForByte) {
    Fixture f;
    // The entries of the list are evaluated from top to bottom against one fixture, so Init runs
    // before the other commands. Scripted values such as the 1000 milliseconds keep the replies
    // the same on each run.
    const std::vector<GoldenCase> cases = {
        {"Init request", Bytes(FromText("cmd: PrintcoreInit")), "08 03"},
        {"Exit request", Bytes(FromText("cmd: PrintcoreExit")), "08 04"},
        {"Init reply", Bytes(f.RunText("cmd: PrintcoreInit")), "50 00"},
        {"Claim request", Bytes(FromText("cmd: PrintcoreClaim instHdl: 1 uint32Param: 1000")),
         "08 07 10 01 22 02 E8 07"},
        {"SetPageModeVerticalPosition request",
         Bytes(FromText("cmd: PrintcoreSetPageModeVerticalPosition instHdl: 1 int32Param: -5")),
         "08 26 10 01 1A 0A FB FF FF FF FF FF FF FF FF 01"},
        {"GetMsSinceBoot reply", Bytes(f.RunText("cmd: PrintcoreGetMsSinceBoot")), "2A 02 E8 07 50 00"},
        {"MarkFeed reply", Bytes(f.RunText("cmd: PrintcoreMarkFeed instHdl: 1 uint32Param: 1")),
         "4A 0B 65 6E 67 69 6E 65 20 73 61 79 73 50 00"},
        {"GetPhysicalDeviceDescription reply",
         Bytes(f.RunText("cmd: PrintcoreGetPhysicalDeviceDescription instHdl: 1")), "3A 00 4A 00 50 00"},
        {"PrintNormal reply without buffer", Bytes(f.RunText("cmd: PrintcorePrintNormal instHdl: 1")),
         "1A 01 00 4A 00 50 FF FF FF FF FF FF FF FF FF 01"},
        {"boolean argument", Bytes(FromText("cmd: PrintcoreSetDeviceEnabled instHdl: 1 boolParam: true")),
         "08 1C 10 01 30 01"},
    };
    for (const auto& c : cases) EXPECT_EQ(Hex(c.bytes), c.hex) << c.what;
}

// The two forms here are the reverse of what this side writes, where booleans go out unpacked and
// numbers packed. A protobuf parser accepts both for repeated numeric fields, so a peer that
// declares the fields the other way can still be understood.
TEST(PrintgateWireBytes, ParserAcceptsPackedBooleansAndUnpackedNumbers) {
    Fixture f;
    // boolParam packed (tag 0x32), uint32Param unpacked (tag 0x20).
    const std::string packedBool("\x08\x1c\x10\x01\x32\x01\x01", 7);
    // 0x20 is field 4 as a plain varint, with no length byte before e8 07, the value 1000.
    const std::string unpackedU32("\x08\x07\x10\x01\x20\xe8\x07", 7);
    bool exitRequested = false;
    f.handlers.HandleBody(packedBool.data(), packedBool.size(), exitRequested);
    f.handlers.HandleBody(unpackedU32.data(), unpackedU32.size(), exitRequested);
    // The arguments must arrive just as they do from the usual encoding: true for the flag and
    // 1000 for the timeout. A field that was skipped would show as false or 0.
    EXPECT_EQ(f.engine.calls, (std::vector<std::string>{"SetDeviceEnabled(h=1,true)", "Claim(h=1,1000)"}));
}

}  // namespace
