// The POS-printer service object against the recording fake printgate, which
// the service object starts itself as "printgate", and a fake control.
#include "printerctl/so/pos_printer_so.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <tuple>

#include "platform/clock/clock.h"
#include "platform/folders/folders.h"
#include "platform/ipc/ipc.h"
#include "platform/registry/registry.h"
#include "platform/reqserver/served_root.h"
#include "printerctl/so/tests/fake_control.h"
#include "printerctl/tests/fake_printgate.h"

using namespace kov::com;
using namespace printerctl;
using printerctl_test::FakeControl;
using printerctl_test::FakePrintgate;
using printerctl_test::Hex;

namespace {

// Every service object and the fake control in these tests is created against this one module
// object.
ComModule g_soModule;

// Invokes a member by name through IDispatch with the arguments in natural order.
HRESULT Call(IDispatch* object, const char16_t* name, std::vector<VARIANT> args, VARIANT* result) {
    // GetIDsOfNames takes an array of non-const names, so the constness is cast away for an array
    // of one.
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 0;
    const HRESULT found = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id);
    if (FAILED(found)) return found;
    // DISPPARAMS holds the arguments last first: {class, device, control} has to travel as
    // {control, device, class}. With no arguments the pointer handed over is null.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    VariantInit(result);
    const HRESULT hr = object->Invoke(id, IID_NULL, 0x400, DISPATCH_METHOD, &params, result, nullptr, nullptr);
    // Clearing frees the strings and releases the interfaces the by-value arguments hold, so the
    // invoked call uses them up and the caller must not clear them again. A VT_BYREF argument is
    // only emptied; the variable it points to stays the caller's, with whatever the method wrote
    // there.
    for (VARIANT& v : reversed) VariantClear(&v);
    return hr;
}

VARIANT Text(const char16_t* s) { return VariantBstr(SysAllocString(s)); }

// Gives each test its own temporary folder, registry file, fake printgate, client and control. The
// objects a test makes share client_ and state_, as objects within one application process would,
// so open counts and printgate starts can be followed across several objects.
class ServiceObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the XXXXXX, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/pctlsoXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Set before the Device calls below, so that their keys go to this test's own file.
        setenv("KOV_REGISTRY_FILE", (dir_ + "/registry.reg").c_str(), 1);
        // Both devices lead to the same UPOS name, TEST1. Only Printer1 has a ConfigFile, which is
        // why opening it sends command 2 and opening Printer2 does not.
        Device(u"Printer1", u"TEST1", u"/etc/kov/printer.ini");
        Device(u"Printer2", u"TEST1", nullptr);
        fake_ = std::make_unique<FakePrintgate>(dir_ + "/fake");
        fake_->SetEnvironment();
        // The fake is put into the bin folder under the name printgate, and PRINTERCTL_SERVICE_DIR
        // leads the service object there. Without the two together, an open would have no program
        // to start.
        fake_->InstallAsPrintgate(dir_ + "/bin");
        setenv("PRINTERCTL_SERVICE_DIR", (dir_ + "/bin").c_str(), 1);
        ClientSettings settings;
        settings.endpoint = fake_->Endpoint();
        settings.replyTimeoutMs = 20000;
        client_ = std::make_unique<UposPrinterZMQClient>(settings, &console_);
        ASSERT_NE(control_ = FakeControl::Create(g_soModule, true), nullptr);
    }
    // The order matters: the service objects were built on *client_ and state_ and opened with
    // control_, so they are let go first, while all of these still exist. The folder is removed
    // last, since the registry file and the installed printgate lie in it.
    void TearDown() override {
        objects_.clear();
        control_->Release();
        fake_.reset();
        client_.reset();
        unsetenv("KOV_REGISTRY_FILE");
        unsetenv("PRINTERCTL_SERVICE_DIR");
        std::filesystem::remove_all(dir_);
    }
    // Registers a device under the POSPrinter key. The default value is the service object's
    // program name, and UPOSDeviceName is the name that printgate is later given in command 5. A
    // null configFile leaves the value out altogether, which is not the same as an empty one.
    void Device(const char16_t* name, const char16_t* uposName, const char16_t* configFile) {
        const std::u16string path = std::u16string(u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\POSPrinter\\") + name;
        kov::reg::HKEY key = nullptr;
        ASSERT_EQ(kov::reg::RegCreateKeyEx(kov::reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                           kov::reg::KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  kov::reg::ERROR_SUCCESS);
        kov::reg::RegSetString(key, nullptr, u"KorvaneOPOS.POSPrinterSO");
        kov::reg::RegSetString(key, u"UPOSDeviceName", uposName);
        if (configFile != nullptr) kov::reg::RegSetString(key, u"ConfigFile", configFile);
        kov::reg::RegCloseKey(key);
    }
    // The returned pointer is borrowed: objects_ holds the reference until TearDown, so a test may
    // go on reading properties after CloseService or a failed open without releasing anything.
    IKPOSPrinterSO* NewObject() {
        ComPtr<IKPOSPrinterSO> so;
        EXPECT_EQ(ComCreate<CKPOSPrinterSO>(IID_IKPOSPrinterSO, so.PutVoid(), g_soModule, *client_, state_), S_OK);
        objects_.push_back(so);
        return so.Get();
    }
    // Returns the result code of the open, not the HRESULT, which is expected to be S_OK even when
    // the open fails. The code starts at -1, so a call that leaves it untouched cannot pass for
    // success.
    std::int32_t Open(IKPOSPrinterSO* so, const char16_t* device) {
        BSTR cls = SysAllocString(u"POSPrinter");
        BSTR name = SysAllocString(device);
        std::int32_t rc = -1;
        EXPECT_EQ(so->OpenService(cls, name, control_, &rc), S_OK);
        SysFreeString(cls);
        SysFreeString(name);
        return rc;
    }
    // Open, claimed and enabled.
    IKPOSPrinterSO* Ready(bool async) {
        IKPOSPrinterSO* so = NewObject();
        EXPECT_EQ(Open(so, u"Printer2"), 0);
        std::int32_t rc = -1;
        so->ClaimDevice(1000, &rc);
        EXPECT_EQ(rc, 0);
        // Property 3 is the enable switch; tests write 0 to it to disable. It is set after the
        // claim, and AsyncMode (8001) only after that, so with async true the prints that follow
        // are queued instead of carried out within the call.
        so->SetPropertyNumber(3, 1);
        if (async) so->SetPropertyNumber(8001, 1);
        return so;
    }
    // Reads a numeric property; 12345 comes back if the call does not write a value. The indexes
    // used most below are 5 for OutputID, 6 for ResultCode, 7 for the extended code and 8001 for
    // AsyncMode.
    std::int32_t Number(IKPOSPrinterSO* so, std::int32_t pidx) {
        std::int32_t v = 12345;
        so->GetPropertyNumber(pidx, &v);
        return v;
    }
    // Property 1008005 is the error text that goes with the last result. The string is handed to
    // the caller, so it is converted first and then freed.
    std::string ErrorString(IKPOSPrinterSO* so) {
        BSTR text = nullptr;
        so->GetPropertyString(1008005, &text);
        std::string out = Utf16ToUtf8(BstrView(text));
        SysFreeString(text);
        return out;
    }
    // The last request of a command (traces of the queue threads may come later).
    JposprinterZMQ::Params Last(int cmd) {
        const auto all = fake_->Requests();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->params.has_cmd() && static_cast<int>(it->params.cmd()) == cmd) return it->params;
        }
        // ASSERT macros cannot be used in a function that returns a value, so the failure is
        // recorded and empty params are returned; the test runs on and its own checks on them
        // follow.
        ADD_FAILURE() << "no request " << cmd;
        return {};
    }
    // Here first counts positions in Commands(), not in Requests(), which also holds requests that
    // Commands() leaves out. A first beyond the end is cut to the size and gives an empty list
    // instead of an iterator out of range.
    std::vector<int> CommandsSince(std::size_t first) {
        auto all = fake_->Commands();
        return std::vector<int>(all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end());
    }

    std::string dir_;
    std::unique_ptr<FakePrintgate> fake_;
    // Declared before client_, which is given its address, so that it outlives the client when the
    // members are destroyed.
    std::ostringstream console_;
    std::unique_ptr<UposPrinterZMQClient> client_;
    // Shared by all objects of a test: the number of open devices and the printgate process. The
    // first open and the last close are told apart by the count.
    ServiceProcessState state_;
    // A plain pointer that owns one reference, given back in TearDown.
    FakeControl* control_ = nullptr;
    std::vector<ComPtr<IKPOSPrinterSO>> objects_;
};

// Follows openCount from 0 to 2 and back. Only the step from 0 brings the start-up requests and
// only the step to 0 sends command 4, while every open sends its own 5 and every close its own 6.
TEST_F(ServiceObjectTest, TheFirstOpenInitialisesOnceAndTheLastCloseEndsTheService) {
    IKPOSPrinterSO* first = NewObject();
    // through IDispatch, as the control calls it
    VARIANT result;
    VARIANT self;
    VariantInit(&self);
    self.vt = VT_DISPATCH;
    self.pdispVal = control_;
    // The variant needs a reference of its own, because Call clears its arguments and that
    // releases one. Without this the fixture's reference would be lost and TearDown would release
    // the control once too often.
    control_->AddRef();
    ASSERT_EQ(Call(first, u"openservice", {Text(u"POSPrinter"), Text(u"Printer1"), self}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 0);

    // The root the printgate serves is asked first, before anything else.
    auto requests = fake_->Requests();
    // With true the list also has command 1, which the plain Commands() leaves out. The positions
    // here match those in requests, so requests[1] is the command 2 with the ConfigFile of
    // Printer1 and requests[6] is the open itself.
    EXPECT_EQ(fake_->Commands(true), (std::vector<int>{46, 2, 3, 1, 22, 0, 5}));
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests[1].params.strparam(0), "/etc/kov/printer.ini");
    EXPECT_EQ(requests[3].params.uint32param(0), 3u);
    EXPECT_EQ(requests[3].params.uint32param(1), 50327891u);
    EXPECT_EQ(requests[3].params.strparam(0), "KPOSPrinterSO WIN:3,00,1,001");
    // An unset protobuf number also reads as 0, so the check that the field is present is what
    // proves that handle 0 was really sent.
    EXPECT_TRUE(requests[4].params.has_insthdl());
    EXPECT_EQ(requests[4].params.insthdl(), 0u);
    EXPECT_EQ(requests[4].params.uint32param(0), 10u);
    ASSERT_EQ(requests[5].params.strparam_size(), 3);
    EXPECT_EQ(requests[5].params.strparam(0), "./oemprinter/classes/oposprinter/");
    EXPECT_EQ(requests[5].params.strparam(1), "alllibrariesversions");
    // The DirectIO with number 10 further down is answered with kel:1.0,engine:2.0, and request 4
    // carries the same number 10. Here that text stands behind the service object's own version.
    EXPECT_EQ(requests[5].params.strparam(2), "printerctl:3.00,kel:1.0,engine:2.0");
    EXPECT_EQ(requests[6].params.strparam(0), "TEST1");

    IKPOSPrinterSO* second = NewObject();
    EXPECT_EQ(Open(second, u"Printer2"), 0);
    // Without command 1 the first open left six entries, 46, 2, 3, 22, 0 and 5, at positions 0 to
    // 5. Counting from 5 therefore shows the first open's 5 followed by the second's, so the
    // second open sent nothing else.
    EXPECT_EQ(CommandsSince(5), (std::vector<int>{5, 5}));
    EXPECT_EQ(fake_->Starts(), 1) << "printgate is started once per process";
    EXPECT_EQ(state_.openCount.load(), 2);

    std::int32_t rc = -1;
    first->CloseService(&rc);
    EXPECT_EQ(CommandsSince(7), (std::vector<int>{6}));
    second->CloseService(&rc);
    // Position 7 is the first close. It sent only 6, as a device was still open; the second close
    // sends 6 and then 4, because it takes the count to 0.
    EXPECT_EQ(CommandsSince(7), (std::vector<int>{6, 6, 4}));
    EXPECT_EQ(state_.openCount.load(), 0);

    // printgate ended with Exit: the next open starts it again
    IKPOSPrinterSO* third = NewObject();
    EXPECT_EQ(Open(third, u"Printer2"), 0);
    EXPECT_EQ(fake_->Starts(), 2);
    // The whole start-up sequence runs again for the new process. There is no 2 in it, as Printer2
    // has no ConfigFile.
    EXPECT_EQ(CommandsSince(10), (std::vector<int>{46, 3, 22, 0, 5}));
    third->CloseService(&rc);
}

TEST_F(ServiceObjectTest, AFailedOpenGivesTheCountBackWithExit) {
    // The fake's replies are keyed by command number, each with a list of answers. Here command 5,
    // the engine's open, fails with 109 although everything before it succeeds.
    fake_->Configure(R"({"replies": {"5": [{"errorCode": 109, "errorText": "no such printer", "instHdl": 20}]}})");
    IKPOSPrinterSO* so = NewObject();
    EXPECT_EQ(Open(so, u"Printer2"), 109);
    // The 4 at the end is the point: the failed open was the only one, so giving its count back
    // reaches 0 and printgate is told to exit, just as at a last close.
    EXPECT_EQ(fake_->Commands(), (std::vector<int>{46, 3, 22, 0, 5, 4}));
    EXPECT_EQ(state_.openCount.load(), 0);
    // The failure stays readable after the open has returned, in three places: the open result,
    // ResultCode and the error text. The open result is kept apart from ResultCode, which later
    // calls overwrite.
    std::int32_t openResult = 0;
    so->GetOpenResult(&openResult);
    EXPECT_EQ(openResult, 109);
    EXPECT_EQ(Number(so, 6), 109);
    EXPECT_EQ(ErrorString(so), "no such printer");
}

// A printgate that serves another root, or does not say which, or runs
// with other settings than this application's, is asked nothing more: Open
// answers 111 and says why; a printgate of this root is then taken as
// before.
TEST_F(ServiceObjectTest, APrintgateOfAnotherRootIsRefusedBeforeAnythingIsAskedOfIt) {
    // The expected texts are built from this process's real root and prefix, so the test holds
    // wherever it runs. The form is root, then the prefix in brackets.
    const std::string own = kov::RootFolderCanonical() + " (prefix " + kov::ipc::IpcPrefixGet() + ")";
    const std::string at = "the printgate at " + fake_->Endpoint();
    const std::string ownDump = *kov::reqserver::ServedSettingValue("KOV_DUMP_DIR", "");
    const std::string ownSim = *kov::reqserver::ServedSettingValue("KOV_USB_SIM", "");
    // A reply of this root and prefix with the settings given.
    const auto withSettings = [](const std::string& settings) {
        // The settings argument is pasted into the JSON array as it is, so it must already be one
        // or more quoted strings separated by commas.
        return R"({"errorCode": 0, "errorText": "", "strParam": [")" + kov::RootFolderCanonical() + R"(", ")" +
               kov::ipc::IpcPrefixGet() + "\", " + settings + "]}";
    };
    // Each case pairs one answer to command 46 with the full error text. A setting is named in the
    // text only if it differs: with the same KOV_USB_SIM just KOV_DUMP_DIR appears, and when both
    // differ they are joined by a semicolon. An own value that is empty is written as unset. An
    // answer with no error text gives "answered 0" without a colon.
    struct Case {
        const char* what;
        std::string reply;  // the reply to ServedRoot
        std::string errorString;
    } cases[] = {
        {"another root", R"({"errorCode": 0, "errorText": "", "strParam": ["/srv/other", ")" + kov::ipc::IpcPrefixGet() + R"("]})",
         at + " serves another root: /srv/other (prefix " + kov::ipc::IpcPrefixGet() + "), not this application's " + own},
        {"another prefix", R"({"errorCode": 0, "errorText": "", "strParam": [")" + kov::RootFolderCanonical() + R"(", "kovB"]})",
         at + " serves another root: " + kov::RootFolderCanonical() + " (prefix kovB), not this application's " + own},
        {"an older printgate", R"({"errorCode": 106, "errorText": "unknown command 46"})",
         at + " does not say which root it serves (answered 106: unknown command 46): it is not taken for this "
              "application's " + own},
        {"no root in the reply", R"({"errorCode": 0, "errorText": ""})",
         at + " does not say which root it serves (answered 0): it is not taken for this application's " + own},
        {"another bitmap folder", withSettings(R"("KOV_DUMP_DIR=/srv/other/dumps", "KOV_USB_SIM=)" + ownSim + "\""),
         at + " runs with other settings: KOV_DUMP_DIR /srv/other/dumps, not this application's " + ownDump},
        {"other printers too",
         withSettings(R"("KOV_DUMP_DIR=/srv/other/dumps", "KOV_USB_SIM=/srv/other/usb.sim")"),
         at + " runs with other settings: KOV_DUMP_DIR /srv/other/dumps, not this application's " + ownDump +
             "; KOV_USB_SIM /srv/other/usb.sim, not this application's " + (ownSim.empty() ? "unset" : ownSim)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Configure replaces the answers of the case before. The count of commands is taken
        // afterwards, so the check below sees only what this case's open sends.
        fake_->Configure(R"({"replies": {"46": [)" + c.reply + "]}}");
        const std::size_t before = fake_->Commands().size();
        IKPOSPrinterSO* so = NewObject();
        EXPECT_EQ(Open(so, u"Printer2"), 111);
        EXPECT_EQ(Number(so, 6), 111);
        EXPECT_EQ(ErrorString(so), c.errorString);
        // Unlike an open that the engine refuses, this one sends no 4: a printgate that may belong
        // to another application must not be told to exit.
        EXPECT_EQ(CommandsSince(before), (std::vector<int>{46})) << "no Init, no Open, no Exit";
        EXPECT_EQ(state_.openCount.load(), 0);
    }
    // An empty configuration takes the refusing answer away, and the fake answers 46 with its
    // default again.
    fake_->Configure("{}");
    const std::size_t before = fake_->Commands().size();
    IKPOSPrinterSO* so = NewObject();
    EXPECT_EQ(Open(so, u"Printer2"), 0);
    EXPECT_EQ(CommandsSince(before), (std::vector<int>{46, 3, 22, 0, 5}));
    EXPECT_EQ(fake_->Starts(), 1) << "the printgate started at the first Open is the one asked each time";
}

// A printgate of this root whose settings are this application's (an
// older one that names none, a setting this control does not know, an
// entry without a value) is taken.
TEST_F(ServiceObjectTest, APrintgateWithThisApplicationsSettingsIsTaken) {
    // Left without its closing brackets on purpose: each case adds its settings, if any, and then
    // closes the array and the object.
    const std::string own = R"({"errorCode": 0, "errorText": "", "strParam": [")" + kov::RootFolderCanonical() +
                            R"(", ")" + kov::ipc::IpcPrefixGet() + "\"";
    const std::string cases[] = {
        own + "]}",
        own + R"(, "KOV_DUMP_DIR=)" + *kov::reqserver::ServedSettingValue("KOV_DUMP_DIR", "") + R"(", "KOV_USB_SIM=)" +
            *kov::reqserver::ServedSettingValue("KOV_USB_SIM", "") + "\"]}",
        own + R"(, "KOV_NOT_YET_KNOWN=/srv/other", "no value"]})",
    };
    for (const std::string& reply : cases) {
        SCOPED_TRACE(reply);
        fake_->Configure(R"({"replies": {"46": [)" + reply + "]}}");
        IKPOSPrinterSO* so = NewObject();
        EXPECT_EQ(Open(so, u"Printer2"), 0);
        EXPECT_EQ(ErrorString(so), "");
        std::int32_t rc = -1;
        // Closing takes the count back to 0, so that the next case starts from a first open and
        // its answer to 46 is asked for again.
        so->CloseService(&rc);
        EXPECT_EQ(rc, 0);
    }
}

TEST_F(ServiceObjectTest, ADebugIniFileTakesThePlaceOfTheRegistryValue) {
    IKPOSPrinterSO* so = NewObject();
    // A second interface of the same object, and the file is set through it before the open, since
    // the open is what sends the file name.
    ComPtr<IKOV_ServiceUtilityFunctions> utility;
    ASSERT_EQ(so->QueryInterface(IID_IKOV_ServiceUtilityFunctions, utility.PutVoid()), S_OK);
    BSTR file = SysAllocString(u"/tmp/debug.ini");
    EXPECT_EQ(utility->put_DebugINIFile(file), S_OK);
    SysFreeString(file);
    // Printer1 is used because its registry entry has a ConfigFile, /etc/kov/printer.ini. Request
    // 1 must carry the debug file in its place; with Printer2 there would be no value to override.
    EXPECT_EQ(Open(so, u"Printer1"), 0);
    const auto requests = fake_->Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].params.cmd(), 2);
    EXPECT_EQ(requests[1].params.strparam(0), "/tmp/debug.ini");
}

TEST_F(ServiceObjectTest, CloseServiceOfAClaimedEnabledObjectDisablesReleasesAndCloses) {
    IKPOSPrinterSO* so = Ready(false);
    const std::size_t before = fake_->Commands().size();
    std::int32_t rc = -1;
    so->CloseService(&rc);
    // The steps of Ready are undone in reverse: 28 disables, 8 releases the claim, 6 closes the
    // device, and 4 ends printgate because this was the last open object.
    EXPECT_EQ(CommandsSince(before), (std::vector<int>{28, 8, 6, 4}));
    EXPECT_FALSE(Last(28).boolparam(0)) << "the disable";
}

TEST_F(ServiceObjectTest, ApplicationTextsTravelAsUtf8WithNulAsC080) {
    IKPOSPrinterSO* so = Ready(false);
    // The length is passed explicitly, as SysAllocString would stop at the zero and keep only the
    // A.
    const char16_t withNul[] = {u'A', 0, u'B'};
    BSTR text = SysAllocStringLen(withNul, 3);
    std::int32_t rc = -1;
    so->PrintNormal(2, text, &rc);
    SysFreeString(text);
    EXPECT_EQ(rc, 0);
    // The zero character is sent as the two bytes C0 80, which strict UTF-8 does not allow, so the
    // buffer holds no zero byte that could be taken for the end of the text.
    EXPECT_EQ(Hex(Last(19).buffer()), "41 C0 80 42");

    // Bitmap data travels in a BSTR as raw bytes, counted in bytes and not in characters. All six
    // must arrive unconverted, zeros included, with the length 6 sent beside them.
    BSTR bytes = SysAllocStringByteLen("\x00\x01\x00\x02\x00\x03", 6);
    so->PrintMemoryBitmap(2, bytes, 1, 100, 1, &rc);
    SysFreeString(bytes);
    const auto mem = Last(44);
    EXPECT_EQ(Hex(mem.buffer()), "00 01 00 02 00 03");
    EXPECT_EQ(mem.uint32param(0), 6u);
}

TEST_F(ServiceObjectTest, PrintOperationsRecordWhatPrintgateAnswers) {
    IKPOSPrinterSO* so = Ready(false);
    // One row for each operation: the answer printgate gives, the call to make, and then the four
    // things an application can see afterwards, namely the return code, ResultCode, the extended
    // code and the error text.
    struct Case {
        const char* name;
        const char* reply;  // replies for the command, as the fake takes them
        std::function<std::int32_t(IKPOSPrinterSO*)> call;
        std::int32_t rc, resultCode, extended;
        const char* errorString;
    };
    BSTR file = SysAllocString(u"logo.bmp");
    // The rows show how an answer is split. Codes such as 106 and 111 are passed on as they are,
    // with extended code 0. Engine codes such as 201, 203, 210 and 1005 become 114 with the
    // original as the extended code. An answer of 114 takes its extended code from int32Param, so
    // 114 with 203 and a plain 203 look the same to the application.
    const Case cases[] = {
        {"PrintBitmap 1005", R"({"15": [{"errorCode": 1005, "errorText": "no bitmap"}]})",
         [&](IKPOSPrinterSO* s) { std::int32_t rc; s->PrintBitmap(2, file, 100, 1, &rc); return rc; }, 114, 114, 1005,
         "no bitmap"},
        {"PrintNormal 114/203", R"({"19": [{"errorCode": 114, "errorText": "paper out", "int32Param": [203]}]})",
         [&](IKPOSPrinterSO* s) { std::int32_t rc; s->PrintNormal(2, file, &rc); return rc; }, 114, 114, 203,
         "paper out"},
        {"PageModePrint 210", R"({"23": [{"errorCode": 210, "errorText": "page"}]})",
         [&](IKPOSPrinterSO* s) { std::int32_t rc; s->PageModePrint(2, &rc); return rc; }, 114, 114, 210, "page"},
        {"PrintBarCode 106", R"({"16": [{"errorCode": 106, "errorText": "bad data", "int32Param": [0]}]})",
         [&](IKPOSPrinterSO* s) { std::int32_t rc; s->PrintBarCode(2, file, 104, 50, 2, 1, 0, &rc); return rc; }, 106,
         106, 0, "bad data"},
        {"ValidateData rejected", R"({"17": [{"errorCode": 106, "errorText": "bad escape", "boolParam": [false]}]})",
         [&](IKPOSPrinterSO* s) { std::int32_t rc; s->ValidateData(2, file, &rc); return rc; }, 106, 106, 0,
         "bad escape"},
        {"TransactionPrint 111", R"({"31": [{"errorCode": 111, "errorText": "tx"}]})",
         [&](IKPOSPrinterSO* s) { std::int32_t rc; s->TransactionPrint(2, 11, &rc); return rc; }, 111, 111, 0, "tx"},
        {"CutPaper", R"({})", [&](IKPOSPrinterSO* s) { std::int32_t rc; s->CutPaper(90, &rc); return rc; }, 0, 0, 0,
         ""},
        // Every 114 carries the engine's extended code, given with it or as the result.
        {"PrintBarCode 114/203", R"({"16": [{"errorCode": 114, "errorText": "paper out", "int32Param": [203]}]})",
         [&](IKPOSPrinterSO* s) { std::int32_t rc; s->PrintBarCode(2, file, 104, 50, 2, -2, -13, &rc); return rc; },
         114, 114, 203, "paper out"},
        {"CutPaper 203", R"({"45": [{"errorCode": 203, "errorText": "paper out"}]})",
         [&](IKPOSPrinterSO* s) { std::int32_t rc; s->CutPaper(90, &rc); return rc; }, 114, 114, 203, "paper out"},
        {"MarkFeed 201", R"({"42": [{"errorCode": 201, "errorText": "cover open"}]})",
         [&](IKPOSPrinterSO* s) { std::int32_t rc; s->MarkFeed(1, &rc); return rc; }, 114, 114, 201, "cover open"},
    };
    // All rows run on the same object, so anything left over from the row before would show.
    // CutPaper, for example, must bring back 0 and an empty text after the 111 of
    // TransactionPrint.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_->Configure(std::string(R"({"replies": )") + c.reply + "}");
        EXPECT_EQ(c.call(so), c.rc);
        EXPECT_EQ(Number(so, 6), c.resultCode);
        EXPECT_EQ(Number(so, 7), c.extended);
        EXPECT_EQ(ErrorString(so), c.errorString);
    }
    EXPECT_EQ(Last(45).uint32param(0), 90u);

    // not supported: 106, nothing sent, nothing queued
    const std::size_t before = fake_->Commands().size();
    std::int32_t rc = -1;
    so->PrintTwoNormal(2, file, file, &rc);
    EXPECT_EQ(rc, 106);
    EXPECT_EQ(Number(so, 6), 106);
    so->SetPropertyNumber(8001, 1);
    so->PrintTwoNormal(2, file, file, &rc);
    EXPECT_EQ(rc, 106) << "not queued in AsyncMode either";
    BSTR stats = nullptr;
    so->RetrieveStatistics(&stats, &rc);
    EXPECT_EQ(rc, 106);
    EXPECT_EQ(stats, nullptr);
    EXPECT_EQ(CommandsSince(before), (std::vector<int>{39})) << "only the AsyncMode write was sent";
    SysFreeString(file);
}

TEST_F(ServiceObjectTest, PropertiesAnswerFromTheTable) {
    // Answers in a list are used in turn: command 47 succeeds the first time and fails the second,
    // though its boolParam is true both times.
    fake_->Configure(R"({"replies": {"39": [{"errorCode": 106, "errorText": "refused", "boolParam": [false]}],
                                     "13": [{"errorCode": 111, "errorText": "", "boolParam": [true]}],
                                     "29": [{"errorCode": 0, "errorText": "", "uint32Param": [1]}],
                                     "47": [{"errorCode": 0, "errorText": "", "boolParam": [true]},
                                            {"errorCode": 111, "errorText": "no answer", "boolParam": [true]}]}})");
    IKPOSPrinterSO* so = NewObject();
    ASSERT_EQ(Open(so, u"Printer2"), 0);
    VARIANT result;
    EXPECT_EQ(Call(so, u"GetPropertyNumber", {VariantI4(8504)}, &result), S_OK);
    EXPECT_EQ(result.lVal, 0);
    EXPECT_EQ(Number(so, 6), 106);
    // An unknown index is refused by the HRESULT alone; ResultCode keeps the 106 of the read
    // before.
    EXPECT_EQ(Call(so, u"GetPropertyNumber", {VariantI4(9999)}, &result), E_NOTIMPL);
    EXPECT_EQ(Number(so, 6), 106);

    so->SetPropertyNumber(8001, 1);
    EXPECT_EQ(Number(so, 6), 106) << "printgate refused";
    // Boolean properties read as -1 for true, the COM convention. The value is kept although
    // printgate answered 106, so the prints below are queued.
    EXPECT_EQ(Number(so, 8001), -1) << "AsyncMode stays set";
    BSTR text = SysAllocString(u"queued");
    std::int32_t rc = -1;
    so->PrintNormal(2, text, &rc);
    so->PrintNormal(2, text, &rc);
    SysFreeString(text);
    EXPECT_EQ(rc, 0);
    // The refusal shows only in ResultCode, while the HRESULT stays S_OK. AsyncMode cannot be
    // switched off with jobs still queued, so it reads -1 afterwards.
    EXPECT_EQ(so->SetPropertyNumber(8001, 0), S_OK);
    EXPECT_EQ(Number(so, 6), 113);
    EXPECT_EQ(ErrorString(so), "The queue of asynchronous operations is not empty yet");
    EXPECT_EQ(Number(so, 8001), -1);

    EXPECT_EQ(Number(so, 8), 1013300);
    EXPECT_EQ(Number(so, 6), 0);
    EXPECT_EQ(Number(so, 8548), 997);
    EXPECT_EQ(Number(so, 8526), -1) << "CapRecPapercut: the printer cuts, as printgate answers";
    EXPECT_EQ(Number(so, 6), 0) << "a capability read leaves ResultCode";
    EXPECT_EQ(Last(47).insthdl(), 1u);
    // The second answer to command 47 says true but carries error 111. The error wins: the
    // property reads 0, and this time ResultCode and the error text do change.
    EXPECT_EQ(Number(so, 8526), 0) << "a failed request is no TRUE";
    EXPECT_EQ(Number(so, 6), 111);
    EXPECT_EQ(ErrorString(so), "no answer");
    EXPECT_EQ(Number(so, 8516), -1);
    so->SetPropertyNumber(8002, 998);
    EXPECT_EQ(Number(so, 6), 106);
    EXPECT_EQ(so->SetPropertyNumber(8014, 1), E_NOTIMPL) << "RecEmpty cannot be written";
    EXPECT_EQ(Number(so, 505), 0) << "State 1: no firmware update";
    EXPECT_EQ(Number(so, 6), 101);
    // The answer to command 13 is 111 with boolParam true. As with 8526 the value read is 0, but
    // this property does not record the failure, so the 101 of the read before stays.
    EXPECT_EQ(Number(so, 8021), 0) << "RecNearEnd after a failed request";
    EXPECT_EQ(Number(so, 6), 101) << "keeps the earlier ResultCode";

    std::uint64_t ns = 0;
    EXPECT_EQ(so->GetPropertyULONGLONG(2008002, &ns), S_OK);
    EXPECT_EQ(ns, 1000000000u) << "NsSinceBoot passes printgate's reply on";
    EXPECT_EQ(so->SetPropertyULONGLONG(2008002, 5), E_NOTIMPL);
    EXPECT_EQ(so->GetPropertyULONGLONG(42, &ns), E_NOTIMPL);

    BSTR s = nullptr;
    EXPECT_EQ(so->GetPropertyString(1000004, &s), S_OK);
    EXPECT_EQ(BstrView(s), u"Korvane OPOS Printer Service UPOS 1.13 implementation V3.00");
    SysFreeString(s);
    EXPECT_EQ(so->GetPropertyString(1000003, &s), S_OK);
    EXPECT_EQ(BstrView(s), u"Printer2");
    SysFreeString(s);
    // This write is refused and sets ResultCode to 106, a value that the string read below would
    // visibly disturb if it touched the code.
    so->SetPropertyNumber(8002, 998);  // ResultCode 106
    EXPECT_EQ(so->GetPropertyString(1000002, &s), S_OK);
    EXPECT_EQ(BstrView(s), u"");
    SysFreeString(s);
    EXPECT_EQ(Number(so, 6), 106) << "DeviceDescription leaves ResultCode alone";
    BSTR area = SysAllocString(u"0,0,100,100");
    // Two neighbouring string properties: the first can be written, the second is refused as not
    // implemented.
    EXPECT_EQ(so->SetPropertyString(1008012, area), S_OK);
    EXPECT_EQ(so->SetPropertyString(1008011, area), E_NOTIMPL);
    SysFreeString(area);

    // DirectIO through IDispatch: by-reference changes reach the caller
    std::int32_t data = 5;
    BSTR io = SysAllocString(u"in");
    VARIANT pData, pString;
    VariantInit(&pData);
    VariantInit(&pString);
    // Both arguments point at local variables. The call turns data from 5 into 0 and puts a new
    // string in the place of "in", so it is the returned string that is freed at the end.
    pData.vt = VT_I4 | VT_BYREF;
    pData.plVal = &data;
    pString.vt = VT_BSTR | VT_BYREF;
    pString.pbstrVal = &io;
    EXPECT_EQ(Call(so, u"DirectIO", {VariantI4(10), pData, pString}, &result), S_OK);
    EXPECT_EQ(result.lVal, 0);
    EXPECT_EQ(data, 0);
    EXPECT_EQ(BstrView(io), u"kel:1.0,engine:2.0");
    SysFreeString(io);
}

TEST_F(ServiceObjectTest, AsynchronousOutputReportsInOrder) {
    IKPOSPrinterSO* so = Ready(true);
    // Read before anything is printed. Each queued print takes the next OutputID, so with n at 7
    // the three events must carry 8, 9 and 10, in that order.
    const std::int32_t n = Number(so, 5);
    BSTR text = SysAllocString(u"line\n");
    for (int i = 0; i < 3; ++i) {
        std::int32_t rc = -1;
        so->PrintNormal(2, text, &rc);
        // In AsyncMode 0 only means that the job was queued; the outcome arrives later as an
        // event.
        EXPECT_EQ(rc, 0);
    }
    SysFreeString(text);
    // Events are raised from the queue's side and not within the print calls, so the test has to
    // wait for all three before it reads them.
    ASSERT_TRUE(control_->WaitForCount(3));
    const auto events = control_->Events();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].kind, "OutputComplete");
        EXPECT_EQ(events[i].a, n + 1 + i);
    }
}

TEST_F(ServiceObjectTest, AFailedJobRaisesErrorAndFollowsTheResponse) {
    fake_->Configure(R"({"replies": {"19": [{"errorCode": 114, "errorText": "cover", "int32Param": [203]},
                                            {"errorCode": 0, "errorText": "", "int32Param": [0]}]}})");
    // The answer to the error event is laid ready before the print, because the event can come as
    // soon as the job has failed.
    control_->QueueResponses({OPOS_ER_RETRY});
    IKPOSPrinterSO* so = Ready(true);
    BSTR text = SysAllocString(u"x");
    std::int32_t rc = -1;
    so->PrintNormal(2, text, &rc);
    ASSERT_TRUE(control_->WaitForCount(2));
    auto events = control_->Events();
    EXPECT_EQ(events[0].kind, "Error");
    // The event carries the same pair as a synchronous failure: 114 as the result code and 203 as
    // the extended code.
    EXPECT_EQ(events[0].a, 114);
    EXPECT_EQ(events[0].b, 203);
    EXPECT_EQ(events[0].c, 1);
    EXPECT_EQ(events[1].kind, "OutputComplete") << "retried and printed";
    // Two requests for one job: the failed one and the retry. The retry gets the second answer of
    // the list, which is a success.
    EXPECT_TRUE(fake_->WaitForCommand(19, 2));

    // The OutputComplete has already arrived, so no job is under way that could pick up the new
    // answers. From here on every print fails until the application clears.
    fake_->Configure(R"({"replies": {"19": [{"errorCode": 114, "errorText": "cover", "int32Param": [203]}]}})");
    control_->QueueResponses({OPOS_ER_CLEAR});
    so->PrintNormal(2, text, &rc);
    SysFreeString(text);
    // The count runs over the whole test: two events from the retried job and now one error event
    // from the cleared one.
    ASSERT_TRUE(control_->WaitForCount(3));
    EXPECT_TRUE(fake_->WaitForCommand(26)) << "clear sends ClearPrintArea";
    so->SetPropertyNumber(3, 0);  // the queue is idle again: nothing more can come
    events = control_->Events();
    ASSERT_EQ(events.size(), 3u) << "no OutputComplete for a cleared job";
    EXPECT_EQ(events[2].kind, "Error");
}

// Begin, print and end are three jobs, but the application sees one OutputComplete, with the
// OutputID that the beginning was given.
TEST_F(ServiceObjectTest, ATransactionReportsOnce) {
    IKPOSPrinterSO* so = Ready(true);
    std::int32_t rc = -1;
    so->TransactionPrint(2, PTR_TP_TRANSACTION, &rc);
    ASSERT_TRUE(fake_->WaitForCommand(31));
    Number(so, 9);  // State waits for the service-object lock, which the job holds until its end
    // Read once the beginning job has finished, so this is the id the later jobs of the
    // transaction have to share.
    const std::int32_t id = Number(so, 5);
    BSTR text = SysAllocString(u"in the transaction");
    so->PrintNormal(2, text, &rc);
    SysFreeString(text);
    so->TransactionPrint(2, PTR_TP_NORMAL, &rc);
    EXPECT_EQ(Number(so, 5), id) << "jobs of the transaction share its OutputID";
    ASSERT_TRUE(control_->WaitForCount(1));
    // Disabling before the events are counted leaves no time for a late second OutputComplete to
    // slip past the check.
    so->SetPropertyNumber(3, 0);
    const auto events = control_->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "OutputComplete");
    EXPECT_EQ(events[0].a, id);
}

TEST_F(ServiceObjectTest, FlagWhenIdleGivesTheIdleStatusAfterTheOutputComplete) {
    IKPOSPrinterSO* so = Ready(true);
    so->SetPropertyNumber(4, 1);  // FreezeEvents: the job waits
    BSTR text = SysAllocString(u"x");
    std::int32_t rc = -1;
    so->PrintNormal(2, text, &rc);
    SysFreeString(text);
    so->SetPropertyNumber(8005, 1);  // not idle: a job is queued
    // The request for the idle status stays set as long as the job waits. Once the status has been
    // reported it falls back to 0 by itself, as the last check shows, so one write gives one
    // report.
    EXPECT_EQ(Number(so, 8005), -1);
    so->SetPropertyNumber(4, 0);
    ASSERT_TRUE(control_->WaitForCount(2));
    const auto events = control_->Events();
    EXPECT_EQ(events[0].kind, "OutputComplete");
    EXPECT_EQ(events[1].kind, "StatusUpdate");
    EXPECT_EQ(events[1].a, PTR_SUE_IDLE);
    EXPECT_EQ(Number(so, 8005), 0);
}

TEST_F(ServiceObjectTest, DisablingWhileFrozenReturns) {
    // The delayed answer keeps the job under way while the test sets FreezeEvents and then
    // disables.
    fake_->Configure(R"({"delay_ms_for": {"19": 300}})");
    IKPOSPrinterSO* so = Ready(true);
    BSTR text = SysAllocString(u"x");
    std::int32_t rc = -1;
    so->PrintNormal(2, text, &rc);
    SysFreeString(text);
    so->SetPropertyNumber(4, 1);
    // The job's event cannot be delivered while events are frozen, so a disable that waited for
    // the delivery would hang here.
    so->SetPropertyNumber(3, 0);
    EXPECT_EQ(Number(so, 6), 0) << "the disable went through";
    EXPECT_TRUE(control_->Events().empty()) << "nothing reported while frozen";
}

// What the application set that printgate keeps for the device (RecLineChars,
// AsyncMode) ends with the printgate; the claim that brings the device back
// on a new one sets each again after the claim, in the order the application
// last set them, and only what printgate took. One that cannot be set again
// fails that claim with why and gives the claim back; the next claim tries
// again. A plain release and claim, and a device opened afresh, send nothing.
TEST_F(ServiceObjectTest, TheClaimOnANewPrintgateSetsAgainWhatTheApplicationSet) {
    // The command numbers followed here: claim, release, and the two settings that printgate keeps
    // for the device.
    constexpr int kClaim = 7, kRelease = 8, kSetRecLineChars = 33, kAsyncMode = 39;
    // The third RecLineChars is refused: printgate keeps the second.
    fake_->Configure(R"({"replies": {"33": [{"errorCode": 0, "errorText": ""}, {"errorCode": 0, "errorText": ""},
        {"errorCode": 106, "errorText": "no width class of 99"}]}})");
    IKPOSPrinterSO* so = Ready(false);
    // Of these writes 42, AsyncMode 1 and 57 are taken; 99 and the write to 8013 are refused with
    // 106. What has to be set again is therefore AsyncMode 1 and then RecLineChars 57, as 57
    // replaced 42 and was written after AsyncMode.
    for (const auto& [pidx, value, rc] : std::vector<std::tuple<std::int32_t, std::int32_t, std::int32_t>>{
             {8016, 42, 0}, {8001, 1, 0}, {8016, 57, 0}, {8016, 99, 106}, {8013, 2, 106}}) {
        so->SetPropertyNumber(pidx, value);
        EXPECT_EQ(Number(so, 6), rc) << pidx << " = " << value;
    }
    const auto killService = [&] {
        ASSERT_TRUE(state_.service);
        // SIGKILL ends printgate without an Exit request, as a crash would. The wait makes sure
        // the process is gone before the test goes on.
        ASSERT_EQ(kill(state_.service->Pid(), SIGKILL), 0);
        ASSERT_TRUE(state_.service->WaitExit(10000));
    };
    // The requests of the recovering claim from its Claim on: command and value.
    const auto sentSince = [&](std::size_t first) {
        // Here first counts positions in Requests(), unlike in CommandsSince. Requests other than
        // the four named above are skipped, so the start-up sequence of a new printgate does not
        // show up in the comparison.
        std::vector<std::pair<int, std::int64_t>> sent;
        const auto all = fake_->Requests();
        for (std::size_t i = first; i < all.size(); ++i) {
            const auto& q = all[i].params;
            const int cmd = q.has_cmd() ? static_cast<int>(q.cmd()) : 0;
            if (cmd == kClaim || cmd == kRelease) sent.emplace_back(cmd, 0);
            if (cmd == kSetRecLineChars) sent.emplace_back(cmd, q.uint32param(0));
            if (cmd == kAsyncMode) sent.emplace_back(cmd, q.boolparam(0) ? 1 : 0);
        }
        return sent;
    };
    using Sent = std::vector<std::pair<int, std::int64_t>>;
    std::int32_t rc = -1;

    killService();
    // The new printgate refuses AsyncMode once: the claim says so and is given back.
    fake_->Configure(R"({"replies": {"39": [{"errorCode": 106, "errorText": "async mode refused"},
        {"errorCode": 0, "errorText": ""}]}})");
    // Releasing succeeds although the printgate that held the claim is dead. The position is taken
    // after it, so only what the claim sends is compared.
    so->ReleaseDevice(&rc);
    EXPECT_EQ(rc, 0);
    std::size_t first = fake_->Requests().size();
    so->ClaimDevice(1000, &rc);
    EXPECT_EQ(rc, 106);
    EXPECT_EQ(ErrorString(so),
              "AsyncMode 1, set before printgate ended, could not be set again on the new printgate: async mode refused");
    // The first setting that fails ends the attempt: RecLineChars is not sent any more, and the 8
    // gives the new claim back, so the device is not left claimed with half its settings.
    EXPECT_EQ(sentSince(first), (Sent{{kClaim, 0}, {kAsyncMode, 1}, {kRelease, 0}}));
    EXPECT_EQ(fake_->Starts(), 2);

    first = fake_->Requests().size();
    so->ClaimDevice(1000, &rc);
    EXPECT_EQ(rc, 0) << ErrorString(so);
    // The failed claim did not lose the list. Both settings go out in the order of their last
    // writes, and the replaced 42 and the refused 99 are missing.
    EXPECT_EQ(sentSince(first), (Sent{{kClaim, 0}, {kAsyncMode, 1}, {kSetRecLineChars, 57}}));

    first = fake_->Requests().size();
    so->ReleaseDevice(&rc);
    so->ClaimDevice(1000, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(sentSince(first), (Sent{{kRelease, 0}, {kClaim, 0}})) << "the same printgate kept them";

    // Closed and opened again, the device starts from printgate's values.
    so->CloseService(&rc);
    ASSERT_EQ(Open(so, u"Printer2"), 0);
    killService();
    first = fake_->Requests().size();
    so->ClaimDevice(1000, &rc);
    EXPECT_EQ(rc, 0) << ErrorString(so);
    // Printgate was killed again, so this claim also meets a new process, yet it sends nothing
    // after the 7: closing the device dropped the remembered settings.
    EXPECT_EQ(sentSince(first), (Sent{{kClaim, 0}}));
}

// Nothing would answer: the open fails at once with 111 (not after the
// reply time-out) and says which program could not start and why.
TEST(ServiceObjectAlone, WithNoPrintgateToStartOpenFailsAtOnce) {
    // The test stands outside the fixture because SetUp installs a printgate, and here there must
    // be none.
    char tmpl[] = "/tmp/pctlnoneXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    setenv("PRINTERCTL_SERVICE_DIR", dir.c_str(), 1);  // no printgate there
    setenv("KOV_REGISTRY_FILE", (dir + "/registry.reg").c_str(), 1);
    ClientSettings settings;
    // A port that was free a moment ago, so no printgate is expected to answer there.
    settings.endpoint = "tcp://127.0.0.1:" + std::to_string(printerctl_test::FreePort());
    std::ostringstream console;
    UposPrinterZMQClient client(settings, &console);
    ServiceProcessState state;
    {
        // Time stands still unless something waits on this clock, so the check for 1000 below
        // proves that the reply time-out was not waited out. The inner block also releases the
        // object before the clock, the client and the state go.
        kov::ScopedManualClock clock;
        ComPtr<IKPOSPrinterSO> so;
        ASSERT_EQ(ComCreate<CKPOSPrinterSO>(IID_IKPOSPrinterSO, so.PutVoid(), g_soModule, client, state), S_OK);
        BSTR cls = SysAllocString(u"POSPrinter");
        // The registry file of this test is empty, so Printer1 is not registered either; the error
        // reported is still the one about starting the program.
        BSTR name = SysAllocString(u"Printer1");
        std::int32_t rc = -1;
        so->OpenService(cls, name, nullptr, &rc);
        SysFreeString(cls);
        SysFreeString(name);
        EXPECT_EQ(rc, UposPrinterZMQClient::kFailure);
        BSTR text = nullptr;
        so->GetPropertyString(1008005, &text);
        const std::string error = Utf16ToUtf8(BstrView(text));
        SysFreeString(text);
        // Only the beginning of the message is compared, as the reason after the colon comes from
        // the system.
        EXPECT_NE(error.find("cannot start " + dir + "/printgate: "), std::string::npos) << error;
        EXPECT_EQ(kov::ClockMonotonicMs(), 1000) << "nothing waited on the clock";
        std::int32_t openResult = 0;
        so->GetOpenResult(&openResult);
        // Compare the open that the engine refused with 109: there the open result took over the
        // engine's code, here it is 101 while the call itself returns 111.
        EXPECT_EQ(openResult, 101) << "the engine's Open was never reached";
        // The failed start leaves no trace in the shared state: the count is back at 0 and the
        // service is not marked as started.
        EXPECT_EQ(state.openCount.load(), 0);
        EXPECT_FALSE(state.serviceStarted.load());
    }
    unsetenv("PRINTERCTL_SERVICE_DIR");
    unsetenv("KOV_REGISTRY_FILE");
    std::filesystem::remove_all(dir);
}

}  // namespace
