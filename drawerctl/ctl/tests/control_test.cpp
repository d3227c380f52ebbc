// COPOSCashDrawer with fake service objects: Open's steps and failures with
// their trace lines, the release checks, the forwarded calls with their
// argument dumps and suffixes, the control's own result code and properties.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "drawerctl/ctl/tests/control_fixture.h"

using namespace kov::com;
using namespace drawerctl_test;
using drawerctl::Bool;
using drawerctl::Long;

namespace {

using Lines = std::vector<std::string>;

using ControlTest = ControlFixture;

// Runs one control through a table of failing Opens that stop at different steps: the device name,
// the registry keys, the ProgID, the method check, OpenService and the version. Each row depends
// on the row before having left the control closed, because an Open on an open control ends in
// 106/301 whatever the device is.
TEST_F(ControlTest, OpenFailuresNameTheirStepAndResults) {
    // A null value makes the key without a default value, so Open finds the device's subkey but no
    // ProgID in it and ends in 303 instead of 302.
    WriteValue(u"NoProgId", nullptr, nullptr);
    WriteValue(u"BadProgId", nullptr, u"Nobody.Registered");
    // A name of 256 characters gets the same codes as an empty one, 109/302, so only the trace
    // line tells the two refusals apart.
    const std::u16string tooLong(256, u'x');
    struct Case {
        std::u16string device;
        Long rc;
        Long openResult;
        Lines lines;
    } cases[] = {
        {u"", 109, 302, {"*Open [Function]: DeviceName <>", "-  Failed: Empty device name (109/302)"}},
        {tooLong, 109, 302, {"-  Failed: Device name too big (109/302)"}},
        {u"NoSuch",
         109,
         302,
         {"*Open [Function]: DeviceName <NoSuch>",
          "    Opened registry key HKLM\\SOFTWARE\\OLEforRetail\\ServiceOPOS\\CashDrawer",
          "    DeviceName is not a LogicalName; treating as PhysicalName",
          "-  Failed: Cannot open DeviceName subkey (109/302)", "    RegOpenKeyEx error 2",
          "    The system cannot find the file specified."}},
        {u"NoProgId",
         104,
         303,
         {"    Opened DeviceName subkey", "-  Failed: Cannot get ProgID from registry (104/303)",
          "    RegOpenKeyEx error 2"}},
        {u"BadProgId",
         104,
         303,
         {"    DeviceName mapped to ProgID <Nobody.Registered>", "-  Failed: Cannot convert ProgID to ClassID (104/303)",
          "    CLSIDFromProgID error 0x800401F3", "    Invalid class string"}},
        {Device(kFakeFew),
         104,
         305,
         {"    Acquired Service Object's dispatch pointer",
          "-  Failed: Doesn't support all of initial release's methods (104/305)", "    WaitForDrawerClose"}},
        {Device(kFakeOpenFails),
         111,
         306,
         {"-Open-OpenService [Function]  RC=111 -- Closed",
          "-  Failed: Service Object's OpenService reported failure (111/306)"}},
        {Device(kFakeOpenFailsWithResult), 111, 333, {}},
        {Device(kFakeV2),
         104,
         307,
         {"-  Failed: Service Object's major version is not 1 (104/307)", "+Close-CloseService [Function]  0 parameters",
          "*Close [Function]  RC=0"}},
        {Device(kFakeMinor8NoReset),
         104,
         305,
         {"-  Failed: Doesn't support all of its release's methods (104/305)", "    ResetStatistics",
          "*Close [Function]  RC=0"}},
    };
    for (const Case& c : cases) {
        // The cut to 20 characters keeps the 256-character name from flooding the failure
        // messages.
        const std::string what = Utf16ToUtf8(c.device.substr(0, 20));
        Long rc = -1;
        const Lines lines = Traced([&] { rc = Open(c.device); });
        EXPECT_EQ(rc, c.rc) << what;
        EXPECT_EQ(OpenResult(), c.openResult) << what;
        // Gaps are allowed between the expected lines, so a row lists only what marks its step.
        // The row with an empty list passes here whatever the trace holds; it is tested by its
        // codes, where 333 appears in place of the 306 of the plain OpenService failure.
        EXPECT_TRUE(InOrder(lines, c.lines)) << what << ":\n" << Dump(lines);
        EXPECT_FALSE(InOrder(lines, {"-  Success (0/0)"})) << what;
        // 101 is the answer of a closed control. It matters most for the rows that fail after
        // OpenService has succeeded, such as the major version: there the control must close the
        // service object again, which their CloseService and Close lines show.
        EXPECT_EQ(ResultCode(), 101) << what << ": the control stays closed";
    }
    // No Invoke error line when the call itself went through.
    const Lines failed = Traced([&] { Open(Device(kFakeOpenFails)); });
    // Searches inside each line, because InOrder compares whole lines and would need the exact
    // text around the words.
    EXPECT_FALSE(std::any_of(failed.begin(), failed.end(), [](const std::string& l) { return l.find("Invoke error") != std::string::npos; }));
}

// After a failed Open the control is closed, and its ErrorString (read by
// name, as an application reads it) says why; the service object's own text
// when its OpenService failed. A good Open forwards it, and Close forgets
// the cause.
TEST_F(ControlTest, AfterAFailedOpenErrorStringSaysWhy) {
    WriteValue(u"NoProgId", nullptr, nullptr);
    WriteValue(u"BadProgId", nullptr, u"Nobody.Registered");
    // The trailing backslash lets each row append its device name. These texts name the key
    // without the HKLM prefix that the trace line about the opened class key has.
    const std::string key = "SOFTWARE\\OLEforRetail\\ServiceOPOS\\CashDrawer\\";
    struct Case {
        std::u16string device;
        std::string errorString;
    };
    // The digits in the expected ProgIDs are the numeric values of FakeKind, which FakeProgId
    // appends: kFakeFew gives FakeCD.5 and kFakeV2 gives FakeCD.4. Renumbering the kinds changes
    // these texts.
    const Case cases[] = {
        {u"", "no device name given"},
        {u"NoSuch", "no OPOS device \"NoSuch\": the registry has no key " + key + "NoSuch"},
        {u"NoProgId", "the OPOS device key " + key + "NoProgId names no service object (no default value)"},
        {u"BadProgId", "the service object \"Nobody.Registered\" of " + key + "BadProgId is not registered"},
        {Device(kFakeFew), "the service object \"FakeCD.5\" lacks the method \"WaitForDrawerClose\""},
        {Device(kFakeOpenFails), "S2001001"},  // the fake's text of the service object's ErrorString
        {Device(kFakeV2), "the service object \"FakeCD.4\" is of release 2.0, not of a release 1"},
        {Device(kFakeMinor8NoReset),
         "the service object \"FakeCD.3\" lacks the method \"ResetStatistics\" of its release 1.8"},
    };
    for (const Case& c : cases) {
        const std::string what = Utf16ToUtf8(c.device);
        // Only a nonzero result is asked for here, since the exact codes of the same devices are
        // in the table of the previous test.
        EXPECT_NE(Open(c.device), 0) << what;
        EXPECT_EQ(TextProperty(u"ErrorString"), c.errorString) << what;
    }
    // Uses the control that has just failed eight times, so it also shows that a failed Open does
    // not block a later good one and that the stored cause no longer hides the service object's
    // text.
    ASSERT_EQ(Open(Device(kFakeFull)), 0);
    EXPECT_EQ(TextProperty(u"ErrorString"), "S2001001") << "open: the service object's";
    Long rc = -1;
    ASSERT_EQ(control_->Close(&rc), S_OK);
    // The placeholder for a text without a service object. Getting it here, and not the last
    // failure's sentence about ResetStatistics, shows that the cause did not survive the good Open
    // and the Close.
    EXPECT_EQ(TextProperty(u"ErrorString"), "[Error]") << "closed after a good Open";
}

TEST_F(ControlTest, WithoutTheClassKeyOpenSaysWhichKeyIsMissing) {
    // Points the registry at a file name in the test's own folder. The last argument, 1, replaces
    // a value that is already set; with 0 the variable would keep it and the entries made by SetUp
    // would still be found.
    setenv("KOV_REGISTRY_FILE", (dir_ + "/empty.reg").c_str(), 1);
    // Dev1 has an entry among those SetUp made, so a result of 109 can only come from reading the
    // other registry file.
    const Lines lines = Traced([&] { EXPECT_EQ(Open(u"Dev1"), 109); });
    EXPECT_TRUE(InOrder(lines, {"-  Failed: Cannot open registry key <SOFTWARE\\OLEforRetail\\ServiceOPOS\\CashDrawer> "
                                "(109/302)",
                                "    RegOpenKeyEx error 2"}))
        << Dump(lines);
}

// Compares the complete trace of a good Open, not a selection of it, so an added, dropped or moved
// line fails the test. The one line with a changing value, the control's address, is cut out and
// checked on its own.
TEST_F(ControlTest, AGoodOpenTracesEveryStepAndEndsInSuccess) {
    Lines lines;
    lines = Traced([&] { EXPECT_EQ(Open(Device(kFakeFull)), 0); });
    ASSERT_GE(lines.size(), 25u) << Dump(lines);
    const Lines head(lines.begin(), lines.begin() + 12);
    // The last element is compared with itself, which always holds; it only fills the place of the
    // argument line whose address differs from run to run.
    EXPECT_EQ(head, (Lines{"*Open [Function]: DeviceName <Dev1>",
                           "    Opened registry key HKLM\\SOFTWARE\\OLEforRetail\\ServiceOPOS\\CashDrawer",
                           "    DeviceName is not a LogicalName; treating as PhysicalName",
                           "    Opened DeviceName subkey",
                           "    DeviceName mapped to ProgID <FakeCD.1>",
                           "    ProgID mapped to ClassID",
                           "    Created Service Object",
                           "    Acquired Service Object's dispatch pointer",
                           "+Open-OpenService [Function]  3 parameters",
                           "    #1: STRING; Length 10 <CashDrawer>",
                           "    #2: STRING; Length 4 <Dev1>",
                           lines[11]}));
    // A find from the end limited to position 0 matches only at the start of the line, so this is
    // a test for the prefix, leaving the address open.
    EXPECT_EQ(lines[11].rfind("    #3: DISPATCH 0x", 0), 0u) << lines[11];
    const Lines tail(lines.begin() + 12, lines.end());
    // OpenService still ends with the suffix Closed although it returned 0, because the control is
    // not open until the later steps are done. The version 1013200 reads as major 1, minor 013,
    // build 200, and it is the major part that must be 1.
    EXPECT_EQ(tail, (Lines{"-Open-OpenService [Function]  RC=0 -- Closed",
                           "    Service Object's OpenService succeeded",
                           "    <Start> Service Object Properties.",
                           "+Open-ServiceObjectDescription [Get]",
                           "-Open-ServiceObjectDescription [Get]. Length 8 <S1000004>",
                           "+Open-DeviceDescription [Get]",
                           "-Open-DeviceDescription [Get]. Length 8 <S1000002>",
                           "+Open-DeviceName [Get]",
                           "-Open-DeviceName [Get]. Length 8 <S1000003>",
                           "    <End> Service Object Properties.",
                           "+Open-ServiceObjectVersion [Get]",
                           "-Open-ServiceObjectVersion [Get]: 1013200 (0xF75D0)",
                           "-  Success (0/0)"}));
    EXPECT_EQ(CallsOf("OpenService"), (Lines{"OpenService(CashDrawer,Dev1,control)"}));
    // The service object must hold this very control, as the same IDispatch pointer, since it
    // fires its events back through it.
    EXPECT_EQ(ServiceRecord().control, static_cast<IDispatch*>(control_.Get()));
    EXPECT_EQ(OpenResult(), 0);

    // A second Open keeps the open service object.
    lines = Traced([&] { EXPECT_EQ(Open(Device(kFakeFull)), 106); });
    // The whole trace is two lines, so the second Open is refused before it touches the registry
    // or the service object.
    EXPECT_EQ(lines, (Lines{"*Open [Function]: DeviceName <Dev1>", "-  Failed: CCO already open (106/301)"}));
    // OpenResult tells about the latest Open, even a refused one, and so it can be nonzero while
    // the control is open and working.
    EXPECT_EQ(OpenResult(), 301);
    Long rc = -1;
    EXPECT_EQ(control_->OpenDrawer(&rc), S_OK);
    EXPECT_EQ(rc, 0) << "still open";
}

TEST_F(ControlTest, ALogicalNameOpensThePhysicalDevice) {
    // An empty subkey puts the value on the class key itself, which is where logical names live:
    // the value's name is the logical name and its data, Dev1, is the device key to open.
    WriteValue(u"", u"FrontDrawer", Device(kFakeFull).c_str());
    const Lines lines = Traced([&] { EXPECT_EQ(Open(u"FrontDrawer"), 0); });
    EXPECT_TRUE(InOrder(lines, {"    DeviceName is a LogicalName; converted to PhysicalName <Dev1>"})) << Dump(lines);
    // The service object is given the physical name; the logical one stays inside the control.
    EXPECT_EQ(CallsOf("OpenService"), (Lines{"OpenService(CashDrawer,Dev1,control)"}));
}

// Opens two fakes of different releases and checks that what a release lacks is refused by the
// control itself: the HRESULT is S_OK, the service object gets no call, and the refusal shows in
// the result code and the trace.
TEST_F(ControlTest, TheReleaseDecidesWhichMethodsAndPropertiesAreThere) {
    // Release 1.7 without ResetStatistics opens; the statistics are not offered.
    ASSERT_EQ(Open(Device(kFakeMinor7NoReset)), 0);
    ComBstr buffer(SysAllocString(u"stats"));
    Long rc = -1;
    Lines lines = Traced([&] { EXPECT_EQ(control_->ResetStatistics(buffer.Get(), &rc), S_OK); });
    EXPECT_EQ(rc, 104);
    // The arguments are dumped even though the call goes nowhere. The call returned S_OK, so an
    // application learns of the refusal only from rc or ResultCode.
    EXPECT_EQ(lines, (Lines{"+ResetStatistics [Function]  1 parameter", "    #1: STRING; Length 5 <stats>",
                            "-ResetStatistics [Function]  RC=104 -- Not supported by SO"}));
    lines = Traced([&] { EXPECT_EQ(ResultCode(), 104); });
    // The suffix marks a code kept by the control. Its single starred line, without a plus and
    // minus pair, shows that the service object was not asked.
    EXPECT_EQ(lines, (Lines{"*ResultCode [Get]: 104 -- from CO"}));
    // Starts as true so that the false checked below must have been written by the control.
    Bool cap = VARIANT_TRUE;
    lines = Traced([&] { EXPECT_EQ(control_->get_CapStatisticsReporting(&cap), S_OK); });
    EXPECT_EQ(cap, VARIANT_FALSE);
    EXPECT_EQ(lines, (Lines{"+CapStatisticsReporting [Get]", "-CapStatisticsReporting [Get]: 0 (0x0) -- Not supported by SO"}));
    EXPECT_TRUE(CallsOf("GetPropertyNumber(502)").empty());
    Long close = -1;
    control_->Close(&close);

    // Release 1.1: BinaryConversion (1.2) is refused without a call.
    control_ = NewControl();
    // The new control replaces the one closed above, so no state of the 1.7 service object is
    // carried into the 1.1 part.
    ASSERT_EQ(Open(Device(kFakeMinor1)), 0);
    lines = Traced([&] { EXPECT_EQ(control_->put_BinaryConversion(1), S_OK); });
    EXPECT_EQ(lines, (Lines{"+BinaryConversion [Set]: 1 (0x1)", "-BinaryConversion [Set] -- Not supported by SO"}));
    // The record of calls is shared by both controls and was not cleared in between, so this
    // covers the first part of the test too.
    EXPECT_TRUE(CallsOf("SetPropertyNumber").empty());
    EXPECT_EQ(ResultCode(), 104);
    BSTR text = nullptr;
    EXPECT_EQ(control_->get_CheckHealthText(&text), S_OK);
    EXPECT_EQ(std::u16string(BstrView(text)), u"S1000001") << "a property of every release";
    // The getter hands over a string that the caller owns and has to free.
    SysFreeString(text);
}

// The application calls ClaimDevice and ReleaseDevice, but this fake is reached under the names
// Claim, Release and Close, so the control has to look for a second name when the usual one is
// missing.
TEST_F(ControlTest, AlternativeNamesAreUsed) {
    ASSERT_EQ(Open(Device(kFakeAliases)), 0);
    Long rc = -1;
    EXPECT_EQ(control_->ClaimDevice(1000, &rc), S_OK);
    EXPECT_EQ(control_->ReleaseDevice(&rc), S_OK);
    EXPECT_EQ(control_->Close(&rc), S_OK);
    // CallsOf matches by prefix, so Claim would also find a ClaimDevice call, and Close further
    // down a CloseService call. One exact entry in each list therefore proves that the other name
    // was not called as well.
    EXPECT_EQ(CallsOf("Claim"), (Lines{"Claim(1000)"}));
    EXPECT_EQ(CallsOf("Release"), (Lines{"Release()"}));
    EXPECT_EQ(CallsOf("Close"), (Lines{"Close()"}));
}

// Every row starts its out variable at a value other than the expected one, for example rc 0
// against 101 or Claimed 1 against 0, so a pass means that the control wrote it. The two property
// puts have nothing to return and yield a constant 0; for them only the trace counts.
TEST_F(ControlTest, AClosedControlRefusesEverythingWithoutAServiceObject) {
    struct Case {
        const char* what;
        std::function<Long()> call;
        Long want;
        Lines lines;
    } cases[] = {
        {"State", [&] { Long v = 0; control_->get_State(&v); return v; }, 1, {"*State [Get] -- Closed"}},
        {"ResultCode", [&] { return ResultCode(); }, 101, {"*ResultCode [Get] -- Closed"}},
        {"OpenDrawer", [&] { Long rc = 0; control_->OpenDrawer(&rc); return rc; }, 101,
         {"+OpenDrawer [Function]  0 parameters", "-OpenDrawer [Function]  RC=101 -- Closed"}},
        {"ClaimDevice", [&] { Long rc = 0; control_->ClaimDevice(5, &rc); return rc; }, 101,
         {"*ClaimDevice [Function] -- Closed"}},
        {"ReleaseDevice", [&] { Long rc = 0; control_->ReleaseDevice(&rc); return rc; }, 101,
         {"*ReleaseDevice [Function] -- Closed"}},
        {"Close", [&] { Long rc = 0; control_->Close(&rc); return rc; }, 101, {"*Close [Function]  RC=101"}},
        {"Claimed", [&] { Bool v = 1; control_->get_Claimed(&v); return static_cast<Long>(v); }, 0,
         {"+Claimed [Get]", "-Claimed [Get]: 0 (0x0) -- Closed"}},
        {"FreezeEvents", [&] { control_->put_FreezeEvents(VARIANT_TRUE); return 0; }, 0,
         {"*FreezeEvents [Set] -- Closed"}},
        {"DeviceEnabled", [&] { control_->put_DeviceEnabled(VARIANT_TRUE); return 0; }, 0,
         {"+DeviceEnabled [Set]: 1 (0x1)", "-DeviceEnabled [Set] -- Closed"}},
    };
    for (const Case& c : cases) {
        Long got = -1;
        const Lines lines = Traced([&] { got = c.call(); });
        EXPECT_EQ(got, c.want) << c.what;
        // Compares the full trace, which pins the two styles: calls the control answers alone
        // write one starred line, the others a plus and minus pair ending in Closed.
        EXPECT_EQ(lines, c.lines) << c.what;
    }
    BSTR name = nullptr;
    const Lines lines = Traced([&] { control_->get_DeviceName(&name); });
    // A text property cannot report a code, so a closed control returns this placeholder, again in
    // a string that the caller frees.
    EXPECT_EQ(std::u16string(BstrView(name)), u"[Error]");
    EXPECT_EQ(lines, (Lines{"+DeviceName [Get]", "-DeviceName [Get] -- Closed. Length 7 <[Error]>"}));
    SysFreeString(name);

    // BinaryConversion set on a closed control still changes the trace's view.
    EXPECT_EQ(control_->put_BinaryConversion(1), S_OK);
    // With the conversion on, two characters stand for one byte: 31 is 0x31, the character 1, and
    // 32 is 0x32, the character 2. The trace therefore shows 3132 as passed and then 12 as its
    // meaning.
    BSTR text = SysAllocString(u"3132");
    Long data = 0;
    Long rc = 0;
    const Lines dumped = Traced([&] { control_->DirectIO(7, &data, &text, &rc); });
    EXPECT_TRUE(InOrder(dumped, {"    #3: STRING*; Length 4 <3132>", "    #3: STRING*; Length 4 [BinConv] <12>"}))
        << Dump(dumped);
    SysFreeString(text);
    // Covers every call of the test, the table and the DirectIO included, because SetUp cleared
    // the record and nothing was opened since.
    EXPECT_TRUE(ServiceRecord().Calls().empty());
}

TEST_F(ControlTest, MethodsDumpTheirArgumentsBeforeAndTheReferencesAfter) {
    ASSERT_EQ(Open(Device(kFakeFull)), 0);
    BSTR text = SysAllocString(u"abc");
    // The fake adds one to this number for command 1, so 5 before the call and 6 after it show
    // that the reference is passed through in both directions.
    Long data = 5;
    Long rc = -1;
    Lines lines = Traced([&] { EXPECT_EQ(control_->DirectIO(1, &data, &text, &rc), S_OK); });
    // The numbers are argument positions. After the call only the references, 2 and 3, are dumped
    // again; argument 1 is passed by value and cannot have changed.
    EXPECT_EQ(lines, (Lines{"+DirectIO [Function]  3 parameters", "    #1: LONG 1 (0x1)", "    #2: LONG* 5 (0x5)",
                            "    #3: STRING*; Length 3 <abc>", "-DirectIO [Function]  RC=0", "    #2: LONG* 6 (0x6)",
                            "    #3: STRING*; Length 7 <changed>"}));
    EXPECT_EQ(data, 6);
    EXPECT_EQ(std::u16string(BstrView(text)), u"changed");
    lines = Traced([&] { control_->DirectIO(3, &data, &text, &rc); });
    // Command 3 leaves the string alone, and the trace says so instead of repeating the text.
    EXPECT_EQ(lines.back(), "    #3: STRING*; Unchanged");

    lines = Traced([&] { control_->ClaimDevice(1000, &rc); });
    EXPECT_EQ(lines, (Lines{"+ClaimDevice [Function]  1 parameter", "    #1: LONG 1000 (0x3E8)",
                            "-ClaimDevice [Function]  RC=0"}));
    // A null reference is refused before any call.
    lines = Traced([&] { EXPECT_EQ(control_->DirectIO(1, nullptr, &text, &rc), E_POINTER); });
    EXPECT_TRUE(InOrder(lines, {"-  Failed: Parameter error 0x80004003", "    Invalid pointer"})) << Dump(lines);
    // Three DirectIO calls were made and two were recorded: the one with the null reference
    // stopped in the control with E_POINTER, which is the 0x80004003 of its trace line.
    EXPECT_EQ(CallsOf("DirectIO").size(), 2u);
    SysFreeString(text);
}

TEST_F(ControlTest, ResultCodeIsTheServiceObjectsAfterACallAndTheControlsAfterARefusal) {
    ASSERT_EQ(Open(Device(kFakeFull)), 0);
    // resultCode is what the fake answers for the ResultCode property and methodResult what its
    // methods return. They are equal here and are set apart below.
    ServiceRecord().resultCode = 114;
    ServiceRecord().methodResult = 114;
    Long rc = -1;
    control_->OpenDrawer(&rc);
    EXPECT_EQ(rc, 114);
    const Lines lines = Traced([&] { EXPECT_EQ(ResultCode(), 114); });
    // The plus and minus pair without a from CO suffix shows that the value was fetched from the
    // service object.
    EXPECT_EQ(lines, (Lines{"+ResultCode [Get]", "-ResultCode [Get]: 114 (0x72)"}));

    // WaitForDrawerClose has no result of its own: the service object's ResultCode is it.
    ServiceRecord().resultCode = 111;
    const Lines wait = Traced([&] { EXPECT_EQ(control_->WaitForDrawerClose(100, 1000, 50, 200, &rc), S_OK); });
    // methodResult is still 114 while resultCode is 111, so 111 proves that the control read the
    // property after the call and did not take a method's return value.
    EXPECT_EQ(rc, 111);
    EXPECT_TRUE(InOrder(wait, {"+WaitForDrawerClose [Function]  4 parameters", "    #1: LONG 100 (0x64)",
                               "    #4: LONG 200 (0xC8)", "-WaitForDrawerClose [Function]  RC=111"}))
        << Dump(wait);
    EXPECT_EQ(CallsOf("WaitForDrawerClose"), (Lines{"WaitForDrawerClose(100,1000,50,200)"}));

    // A failing Invoke is 104 from the control, and its HRESULT is returned.
    ServiceRecord().failMethods = true;
    Lines failed = Traced([&] { EXPECT_EQ(control_->OpenDrawer(&rc), DISP_E_EXCEPTION); });
    // The caller gets both: the HRESULT of the failed Invoke as the return value and 104 in rc, so
    // code that looks only at rc still sees a failure.
    EXPECT_EQ(rc, 104);
    EXPECT_EQ(failed.back(), "-OpenDrawer [Function]  RC=104 -- COM error: HR = 0x80020009");
    // The fake would still answer 111. The control's own 104 comes first because its last call
    // failed.
    EXPECT_EQ(ResultCode(), 104);
    ServiceRecord().failNumbers = true;
    Bool claimed = VARIANT_TRUE;
    failed = Traced([&] { EXPECT_EQ(control_->get_Claimed(&claimed), DISP_E_EXCEPTION); });
    // A failed get must not leave the caller's old value in place: claimed went in as true and
    // comes back false.
    EXPECT_EQ(claimed, VARIANT_FALSE);
    EXPECT_EQ(failed.back(), "-Claimed [Get]: 0 (0x0) -- COM error: HR = 0x80020009");
}

TEST_F(ControlTest, FreezeEventsDebugIniFileAndTheContainerReachTheServiceObject) {
    ComPtr<IOleControl> container;
    ASSERT_EQ(control_->QueryInterface(IID_IOleControl, container.PutVoid()), S_OK);
    ComBstr ini(SysAllocString(u"/etc/kov/drawer.ini"));
    // Set while the control is closed, so it has to be kept until there is a service object to
    // pass it to.
    control_->put_DebugINIFile(ini.Get());
    Lines lines = Traced([&] { container->FreezeEvents(1); });
    // Only this one line appears: with no service object open there is nobody to tell, and the
    // SetCOFreezeEvents line has to wait for Open.
    EXPECT_EQ(lines, (Lines{"*FreezeEvents: Freezing 0"}));
    lines = Traced([&] { ASSERT_EQ(Open(Device(kFakeFull)), 0); });
    EXPECT_TRUE(InOrder(lines, {"-Open-OpenService [Function]  RC=0 -- Closed", "*SetCOFreezeEvents: 0x1",
                                "-  Success (0/0)"}))
        << Dump(lines);
    EXPECT_EQ(ServiceRecord().debugIniFile, "/etc/kov/drawer.ini");
    const Lines calls = ServiceRecord().Calls();
    // The freeze is passed on after OpenService and not before. The fake sees VARIANT_TRUE, which
    // is -1, where the trace writes 0x1.
    EXPECT_TRUE(InOrder(calls, {"OpenService(CashDrawer,Dev1,control)", "COFreezeEvents(-1)"}));
    lines = Traced([&] { container->FreezeEvents(0); });
    EXPECT_EQ(lines, (Lines{"*FreezeEvents: Unfreezing 0", "*SetCOFreezeEvents: 0x0"}));
    EXPECT_EQ(CallsOf("COFreezeEvents").back(), "COFreezeEvents(0)");
    EXPECT_TRUE(Traced([&] { container->FreezeEvents(0); }).empty()) << "an unmatched unfreeze is ignored";

    control_->put_FreezeEvents(VARIANT_TRUE);
    // The application's own freeze takes another way than the container's: it is forwarded as a
    // numeric property, and there VARIANT_TRUE arrives as 1, not as -1.
    EXPECT_EQ(CallsOf("SetPropertyNumber").back(), "SetPropertyNumber(4,1)");
    control_->put_FreezeEvents(VARIANT_FALSE);
    EXPECT_EQ(CallsOf("SetPropertyNumber").back(), "SetPropertyNumber(4,0)");

    ComBstr other(SysAllocString(u"/etc/kov/other.ini"));
    control_->put_DebugINIFile(other.Get());
    // On an open control the new file name reaches the service object at once, without another
    // Open.
    EXPECT_EQ(ServiceRecord().debugIniFile, "/etc/kov/other.ini");
    BSTR back = nullptr;
    control_->get_DebugINIFile(&back);
    EXPECT_EQ(std::u16string(BstrView(back)), u"/etc/kov/other.ini");
    SysFreeString(back);
}

TEST_F(ControlTest, TheControlDescribesItselfAndOffersOnlyItsInterfaces) {
    BSTR description = nullptr;
    Lines lines = Traced([&] { control_->get_ControlObjectDescription(&description); });
    EXPECT_EQ(Utf16ToUtf8(BstrView(description)),
              "OPOS CashDrawer Control 1.14.001 [Korvane OPOS control for Linux] [With Tracing]");
    EXPECT_EQ(lines, (Lines{"*ControlObjectDescription [Get]: <" + Utf16ToUtf8(BstrView(description)) + ">"}));
    SysFreeString(description);
    Long version = 0;
    lines = Traced([&] { control_->get_ControlObjectVersion(&version); });
    // Reads as major 1, minor 014, build 001, the same 1.14.001 as in the description above, so
    // the two have to be changed together.
    EXPECT_EQ(version, 1014001);
    EXPECT_EQ(lines, (Lines{"*ControlObjectVersion [Get]: 1014001"}));
    lines = Traced([&] { OpenResult(); });
    // This control was never opened, so the result starts at 0 and does not by itself mean that an
    // Open succeeded.
    EXPECT_EQ(lines, (Lines{"*OpenResult [Get]: 0"}));
    Long pid = 0;
    lines = Traced([&] { control_->SOProcessID(&pid); });
    // The control is made inside the test's process, so the process it reports is the test's own.
    EXPECT_EQ(pid, static_cast<Long>(getpid()));
    char hex[32];
    std::snprintf(hex, sizeof hex, "*SOProcessID: 0x%X", static_cast<unsigned>(pid));
    EXPECT_EQ(lines, (Lines{hex}));
    EXPECT_EQ(control_->SODataDummy(1), E_NOTIMPL);
    EXPECT_EQ(control_->SOOutputCompleteDummy(1), E_NOTIMPL);
    // Passes a valid out pointer, so the refusal is for the callback itself and not for a null
    // argument.
    EXPECT_EQ(control_->SOErrorDummy(1, 2, 3, &pid), E_NOTIMPL);

    // The ids of the older releases must still be answered, or an application built against one of
    // them could not get its interface from this control.
    for (const IID* iid : {&drawerctl::IID_IOPOSCashDrawer, &drawerctl::IID_IOPOSCashDrawer_1_9,
                           &drawerctl::IID_IOPOSCashDrawer_1_8, &drawerctl::IID_IOPOSCashDrawer_1_5,
                           &drawerctl::IID_IKOV_ControlUtilityFunctions, &IID_IDispatch, &IID_IOleControl,
                           &IID_IConnectionPointContainer, &IID_IProvideClassInfo2}) {
        // A COM interface starts with the IUnknown methods, so one pointer type can hold each of
        // them. It goes out of scope in every round and gives its reference back.
        ComPtr<IUnknown> p;
        EXPECT_EQ(control_->QueryInterface(*iid, p.PutVoid()), S_OK) << GuidToString(*iid);
    }
    // The embedding interfaces of a visual control are not offered here.
    constexpr IID kIOleObject = {0x00000112, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    constexpr IID kIViewObjectEx = {0x3AF24292, 0x0C96, 0x11CE, {0xA0, 0xCF, 0x00, 0xAA, 0x00, 0x60, 0x0A, 0xB8}};
    constexpr IID kIPersistStreamInit = {0x7FD52380, 0x4E07, 0x101B, {0xAE, 0x2D, 0x08, 0x00, 0x2B, 0x2E, 0xC7, 0x13}};
    for (const IID* iid : {&kIOleObject, &kIViewObjectEx, &kIPersistStreamInit}) {
        ComPtr<IUnknown> p;
        EXPECT_EQ(control_->QueryInterface(*iid, p.PutVoid()), E_NOINTERFACE) << GuidToString(*iid);
    }
}

TEST_F(ControlTest, ConstructionAndDestructionFrameTheirTrace) {
    // Declared outside the lambdas so that the control outlives the first trace and is destroyed
    // inside the second, when Reset drops its last reference.
    ComPtr<drawerctl::IOPOSCashDrawer> other;
    Lines lines = Traced([&] { other = NewControl(); });
    // The empty lines are part of the format: one before the construction line and one after the
    // destruction line set a control's life apart in the file.
    EXPECT_EQ(lines, (Lines{"", "*Constructing: " + std::string(drawerctl::kControlObjectDescription)}));
    lines = Traced([&] { other.Reset(); });
    EXPECT_EQ(lines, (Lines{"*Destructing", ""}));
}

}  // namespace
