// COPOSPOSPrinter: Open and its outcomes, forwarding with the closed and
// version checks, the property table, the control's own members, names,
// interfaces and type information.
#include <gtest/gtest.h>

#include "printerctl/ctl/tests/control_fixture.h"
#include "printerctl/so/pos_printer_so.h"

using namespace kov::com;
using namespace printerctl;
using namespace printerctl_test;

namespace {

// Gives the suite its own name and adds nothing to the fixture. Every test therefore starts from
// SetUp: nine fake classes registered, devices Dev1 to Dev9 written, an empty call record and a
// new, closed control. The record is reached through the fake's module rather than the control, so
// a test that counts calls clears it after its own preparations.
class ControlTest : public ControlFixture {};

TEST_F(ControlTest, OpenOutcomesTellTheirStage) {
    WriteDevice(u"NoProgId", nullptr);
    WriteDevice(u"UnknownProgId", u"No.Such.Service");
    // rc is what Open returns, openResult what the control's OpenResult property says afterwards.
    // reachesOpenService tells whether the service object was called at all before the Open
    // failed.
    struct Case {
        const char* what;
        std::u16string device;
        std::int32_t rc;
        std::int32_t openResult;
        bool reachesOpenService;
    };
    // The rows follow the stages of an Open: name, key, default value, ProgID, creation, method
    // names, OpenService, version. The two OpenService rows return the same 111, but the second
    // ends with 333 in place of 306. The version 2.0 row must stay last, because the CloseService
    // count after the loop sees that row's calls alone.
    const Case cases[] = {
        {"256-character name", std::u16string(256, u'x'), 109, 302, false},
        {"empty name", u"", 109, 302, false},
        {"no device key", u"Missing", 109, 302, false},
        {"no default value", u"NoProgId", 104, 303, false},
        {"unknown ProgID", u"UnknownProgId", 104, 303, false},
        {"creation fails", Device(kFakeNoCreate), 104, 304, false},
        {"24 names", Device(kFakeFew), 104, 305, false},
        {"OpenService fails", Device(kFakeOpenFails), 111, 306, true},
        {"OpenService fails, GetOpenResult", Device(kFakeOpenFailsWithResult), 111, 333, true},
        {"version 2.0", Device(kFakeV2), 104, 307, true},
    };
    for (const Case& c : cases) {
        // The record collects calls across Opens, so without this the OpenService count of one row
        // would include the rows before it.
        ServiceRecord().Clear();
        EXPECT_EQ(Open(c.device), c.rc) << c.what;
        EXPECT_EQ(OpenResult(), c.openResult) << c.what;
        // The code that Open returned is not what the property reports: the first row returns 109,
        // yet ResultCode reads 101, as on a control that was not opened.
        EXPECT_EQ(ResultCode(), 101) << c.what << ": the control stays closed";
        EXPECT_EQ(CallsOf("OpenService").size(), c.reachesOpenService ? 1u : 0u) << c.what;
    }
    // The version mismatch is closed again through CloseService.
    EXPECT_EQ(CallsOf("CloseService").size(), 1u);
}

// After a failed Open the control is closed, and its ErrorString (read by
// name, as an application reads it) says why; the service object's own text
// when its OpenService failed. A good Open forwards it again, and Close
// forgets the cause.
TEST_F(ControlTest, AfterAFailedOpenErrorStringSaysWhy) {
    WriteDevice(u"NoProgId", nullptr);
    WriteDevice(u"UnknownProgId", u"No.Such.Service");
    // Front is an alias whose target has no key. The expected text names the device as it was
    // asked for, Front, but the key as it was looked up, which ends in Gone.
    WriteAlias(u"Front", u"Gone");
    const std::string key = "SOFTWARE\\OLEforRetail\\ServiceOPOS\\POSPrinter\\";
    struct Case {
        std::u16string device;
        std::string errorString;
    };
    // The texts quote fixed parts of the fixture: kFakeNoCreate is 8, so its ProgID is FakeSO.8
    // and its device Dev8. 0x8007000E is the failure code of the creation, E_OUTOFMEMORY. A change
    // to the wording in the control has to be repeated here, since the whole text is compared.
    const Case cases[] = {
        {std::u16string(256, u'x'), "the device name is longer than 255 characters"},
        {u"", "no device name given"},
        {u"Missing", "no OPOS device \"Missing\": the registry has no key " + key + "Missing"},
        {u"Front", "no OPOS device \"Front\": the registry has no key " + key + "Gone"},
        {u"NoProgId", "the OPOS device key " + key + "NoProgId names no service object (no default value)"},
        {u"UnknownProgId", "the service object \"No.Such.Service\" of " + key + "UnknownProgId is not registered"},
        {Device(kFakeNoCreate), "the service object \"FakeSO.8\" cannot be created (0x8007000E)"},
        {Device(kFakeFew), "the service object \"FakeSO.4\" lacks the method \"SetLogo\""},
        {Device(kFakeOpenFails), "S1008005"},  // the fake's ErrorString (PIDX 1008005)
        {Device(kFakeV2), "the service object \"FakeSO.3\" is of release 2.0, not of a release 1"},
    };
    for (const Case& c : cases) {
        // Twenty characters are enough to tell the rows apart and keep the 256-character name from
        // flooding a failure message.
        const std::string what = Utf16ToUtf8(c.device.substr(0, 20));
        EXPECT_NE(Open(c.device), 0) << what;
        EXPECT_EQ(TextProperty(u"ErrorString"), c.errorString) << what;
        EXPECT_EQ(TextProperty(u"DeviceName"), "[Error]") << what << ": the other texts of a closed control";
    }
    // The same control opens after ten failed attempts, so a failed Open must leave nothing behind
    // that blocks the next one.
    ASSERT_EQ(Open(Device(kFakeFull)), 0);
    EXPECT_EQ(TextProperty(u"ErrorString"), "S1008005") << "open: the service object's";
    std::int32_t rc = -1;
    // Close also has to drop the cause of the last failed row, or the next read would show the
    // version text again instead of the plain [Error].
    ASSERT_EQ(control_->Close(&rc), S_OK);
    EXPECT_EQ(TextProperty(u"ErrorString"), "[Error]") << "closed after a good Open";
}

// Each Open tells only its own cause: after a failed Open, a good Open shows
// the open service object's ErrorString and Close forgets any cause; and an
// Open whose OpenService call itself fails says so, not what the Open before
// it failed on.
TEST_F(ControlTest, ANewOpenShowsOnlyItsOwnCause) {
    const std::string missing =
        "no OPOS device \"Missing\": the registry has no key SOFTWARE\\OLEforRetail\\ServiceOPOS\\POSPrinter\\Missing";
    EXPECT_NE(Open(u"Missing"), 0);
    EXPECT_EQ(TextProperty(u"ErrorString"), missing);
    // No Close is needed before this Open, because the failed one left the control closed. On an
    // open control the answer would be 106.
    ASSERT_EQ(Open(Device(kFakeFull)), 0);
    EXPECT_EQ(TextProperty(u"ErrorString"), "S1008005") << "open: the service object's, not the failed Open's";
    std::int32_t rc = -1;
    ASSERT_EQ(control_->Close(&rc), S_OK);
    EXPECT_EQ(TextProperty(u"ErrorString"), "[Error]");

    // Plants a cause once more, so that a text left over from this Open would show up in the last
    // check.
    EXPECT_NE(Open(u"Missing"), 0);
    // Calls the interface directly because the HRESULT itself is under test here, whereas the Open
    // helper gives back the result code.
    BSTR name = SysAllocString(Device(kFakeOpenServiceCallFails).c_str());
    // E_FAIL is 0x80004005, the number the ErrorString below must quote. In the other failure
    // cases the cause arrives through the result code instead.
    EXPECT_EQ(control_->Open(name, &rc), E_FAIL) << "the call's failure is the call's answer";
    SysFreeString(name);
    EXPECT_EQ(TextProperty(u"ErrorString"), "OpenService of the service object \"FakeSO.9\" answered 0x80004005")
        << "this Open's cause, not the one before";
}

TEST_F(ControlTest, OpenPassesTheDeviceKeyAndRefusesASecondOpen) {
    // The alias points to Dev1, the device of kFakeFull. OpenService must then receive Dev1 and
    // not Front, so the service object can read its settings under the real key.
    WriteAlias(u"Front", Device(kFakeFull));
    ASSERT_EQ(Open(u"Front"), 0);
    EXPECT_EQ(OpenResult(), 0);
    EXPECT_EQ(CallsOf("OpenService"), std::vector<std::string>{"OpenService(POSPrinter," +
                                                               Utf16ToUtf8(Device(kFakeFull)) + ",dispatch)"})
        << "an alias passes the key it names";
    // The service object gets the control itself as its dispatch argument. The cast picks the
    // control's IDispatch base, so that pointers of the same interface are compared.
    EXPECT_EQ(ServiceRecord().control, static_cast<IDispatch*>(control_.Get()));

    // While a device is open, a second Open is refused with 106 whatever device it names.
    // ResultCode then reads 106 and not 101, because the control is still open on the first
    // device.
    EXPECT_EQ(Open(Device(kFakeV1009)), 106);
    EXPECT_EQ(OpenResult(), 301);
    EXPECT_EQ(ResultCode(), 106);
    std::int32_t rc = -1;
    ComBstr data(SysAllocString(u"still here"));
    EXPECT_EQ(control_->PrintNormal(2, data.Get(), &rc), S_OK);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(CallsOf("PrintNormal"), std::vector<std::string>{"PrintNormal(2,still here)"})
        << "the open device is untouched";
    // A Close on a closed control is still a successful COM call. The refusal travels in rc, which
    // is 0 the first time and 101 the second.
    EXPECT_EQ(control_->Close(&rc), S_OK);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(control_->Close(&rc), S_OK);
    EXPECT_EQ(rc, 101);
}

TEST_F(ControlTest, AnOlderServiceObjectOffersOnlyItsVersion) {
    ASSERT_EQ(Open(Device(kFakeV1009)), 0) << "36 names suffice for 1.9";
    ServiceRecord().Clear();
    std::int32_t rc = -1;
    ComBstr data(SysAllocString(u"bits"));
    // This member came with 1.10 and the service object is 1.9, so the control refuses it with 104
    // in rc while the call itself returns S_OK.
    EXPECT_EQ(control_->PrintMemoryBitmap(2, data.Get(), 1, 100, -2, &rc), S_OK);
    EXPECT_EQ(rc, 104);
    // The 104 is the control's own: a forwarded read would be recorded, and the record is checked
    // to be empty further down.
    EXPECT_EQ(ResultCode(), 104);
    // Starts at -1 so that the 0 which the control writes for a property newer than the service
    // object can be told from an untouched variable.
    Long lines = -1;
    EXPECT_EQ(control_->get_CapRecRuledLine(&lines), S_OK);
    EXPECT_EQ(lines, 0);
    EXPECT_TRUE(ServiceRecord().Calls().empty()) << "nothing reached the service object";
    // A refused member must not disturb the rest: one that release 1.9 does have is still
    // forwarded.
    EXPECT_EQ(control_->PageModePrint(1, &rc), S_OK);
    EXPECT_EQ(CallsOf("PageModePrint"), std::vector<std::string>{"PageModePrint(1)"});
}

TEST_F(ControlTest, ClaimFallsBackToTheAlternativeName) {
    // This fake takes the claim under the name Claim. The prefix Claim would also match a call to
    // ClaimDevice, so the comparison below proves that exactly one call arrived, and under the
    // older name.
    ASSERT_EQ(Open(Device(kFakeClaim)), 0);
    std::int32_t rc = -1;
    EXPECT_EQ(control_->ClaimDevice(500, &rc), S_OK);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(CallsOf("Claim"), std::vector<std::string>{"Claim(500)"});
}

TEST_F(ControlTest, ClosedControlAnswersItself) {
    // Starts at -1 so that the first 101 must have been written by the control.
    std::int32_t rc = -1;
    ComBstr data(SysAllocString(u"x"));
    EXPECT_EQ(control_->PrintNormal(2, data.Get(), &rc), S_OK);
    EXPECT_EQ(rc, 101);
    EXPECT_EQ(control_->ClaimDevice(0, &rc), S_OK);
    EXPECT_EQ(rc, 101);
    EXPECT_EQ(control_->ReleaseDevice(&rc), S_OK);
    EXPECT_EQ(rc, 101);
    EXPECT_EQ(ResultCode(), 101);
    Long version = 0;
    EXPECT_EQ(control_->get_ControlObjectVersion(&version), S_OK);
    // The number packs major, minor and build as 1 * 1000000 + 14 * 1000 + 1, the same 1.14.001
    // that the description text shows below.
    EXPECT_EQ(version, 1014001);
    Bool claimed = VARIANT_TRUE;
    EXPECT_EQ(control_->get_Claimed(&claimed), S_OK);
    EXPECT_EQ(claimed, VARIANT_FALSE);
    // Each getter hands over a new string that the caller frees, so text is released before the
    // variable is used again.
    BSTR text = nullptr;
    EXPECT_EQ(control_->get_DeviceName(&text), S_OK);
    EXPECT_EQ(BstrView(text), u"[Error]");
    SysFreeString(text);
    EXPECT_EQ(control_->get_ControlObjectDescription(&text), S_OK);
    // The first 32 characters end exactly after 1.14.001; what follows in the description is left
    // open.
    EXPECT_EQ(BstrView(text).substr(0, 32), u"OPOS POSPrinter Control 1.14.001");
    SysFreeString(text);
    // Property puts on a closed control return S_OK as well, so a caller learns nothing from the
    // HRESULT.
    EXPECT_EQ(control_->put_FreezeEvents(VARIANT_TRUE), S_OK);
    EXPECT_EQ(control_->put_AsyncMode(VARIANT_TRUE), S_OK);
    // A missing result pointer is a failure of the call itself, E_POINTER, even on a closed
    // control, since there is nowhere to write a result code.
    EXPECT_EQ(control_->get_MsSinceBoot(nullptr), E_POINTER);
    EXPECT_EQ(control_->PrintNormal(2, data.Get(), nullptr), E_POINTER);
    EXPECT_EQ(control_->SODataDummy(0), E_NOTIMPL);
    Long pid = 0;
    EXPECT_EQ(control_->SOProcessID(&pid), S_OK);
    // The fixture makes the control in the test's own process, so the ids must be equal.
    EXPECT_EQ(pid, static_cast<Long>(getpid()));
}

TEST_F(ControlTest, MethodsForwardTheirArgumentsAndByReferenceResults) {
    ASSERT_EQ(Open(Device(kFakeFull)), 0);
    // Drops the calls made by Open, because the whole record is compared at the end, in order.
    ServiceRecord().Clear();
    std::int32_t rc = -1;
    ComBstr data(SysAllocString(u"4006381333931"));
    EXPECT_EQ(control_->PrintBarCode(2, data.Get(), 104, 80, 2, -2, -13, &rc), S_OK);
    EXPECT_EQ(control_->PrintNormal(2, nullptr, &rc), S_OK) << "a null text travels as an empty one";
    // Both by-reference arguments are checked in both directions: the record shows 41 and in on
    // the way there, the variables hold 42 and changed on the way back.
    Long io = 41;
    // A plain BSTR, because DirectIO may replace the string. Whatever the variable holds after the
    // call is the test's to free.
    BSTR text = SysAllocString(u"in");
    EXPECT_EQ(control_->DirectIO(7, &io, &text, &rc), S_OK);
    EXPECT_EQ(io, 42);
    EXPECT_EQ(BstrView(text), u"changed");
    SysFreeString(text);
    // The starting value travels too and appears in the record as &-1.
    Long result = -1;
    ComBstr file(SysAllocString(u"/fw.bin"));
    EXPECT_EQ(control_->CompareFirmwareVersion(file.Get(), &result, &rc), S_OK);
    ComBstr name(SysAllocString(u"selftest"));
    EXPECT_EQ(control_->Test(name.Get(), &rc), S_OK);
    EXPECT_EQ(ServiceRecord().Calls(),
              (std::vector<std::string>{"PrintBarCode(2,4006381333931,104,80,2,-2,-13)", "PrintNormal(2,)",
                                        "DirectIO(7,&41,&in)", "CompareFirmwareVersion(/fw.bin,&-1)",
                                        "Test(selftest)"}));
}

TEST_F(ControlTest, EveryPropertyReachesItsIndexFromItsVersion) {
    // Release 1.9 splits the property table in two: rows with a minimum minor version up to 9 must
    // reach the service object, later ones must be answered by the control.
    ASSERT_EQ(Open(Device(kFakeV1009)), 0);  // minor version 9
    constexpr Long kMinor = 9;
    for (const PropertyRow& row : PosPrinterProperties()) {
        ServiceRecord().Clear();
        const std::string name = Utf16ToUtf8(row.name);
        VARIANT value;
        VariantInit(&value);
        // Goes through GetIDsOfNames and Invoke, as a scripting client does, so the row's name,
        // its dispatch id and its getter are tested together.
        const HRESULT got = CallByName(control_.Get(), row.name, DISPATCH_PROPERTYGET, {}, &value);
        if (row.kind == PropertyKind::U64) {
            // A 1.9 service object has no GetPropertyULONGLONG: the call fails and says so.
            EXPECT_EQ(got, DISP_E_MEMBERNOTFOUND) << name;
            continue;
        }
        ASSERT_EQ(got, S_OK) << name;
        // With kMinor 9, a row whose minimum is 9 is offered and one whose minimum is 10 is not.
        // The control then supplies 0, false or [Error], depending on the kind.
        const bool offered = row.minimumMinor <= kMinor;
        const std::string pidx = std::to_string(row.pidx);
        switch (row.kind) {
            case PropertyKind::Bool:
                EXPECT_EQ(value.vt, VT_BOOL) << name;
                // The fake answers a number property with its index, and a nonzero number has to
                // come back as exactly VARIANT_TRUE.
                EXPECT_EQ(value.boolVal, offered ? VARIANT_TRUE : VARIANT_FALSE) << name;
                break;
            case PropertyKind::Long:
                // Index 8 is the exception to the fake's rule of answering the index: it gives
                // 1009000, which is release 1.9 in the packed form.
                EXPECT_EQ(value.lVal, !offered ? 0 : row.pidx == 8 ? 1009000 : row.pidx) << name;
                break;
            case PropertyKind::Text:
                EXPECT_EQ(Utf16ToUtf8(BstrView(value.bstrVal)), offered ? "S" + pidx : "[Error]") << name;
                break;
            case PropertyKind::U64:
                break;
        }
        VariantClear(&value);
        if (row.pidx == 6) continue;  // ResultCode: the service object's own answer
        const char* getter = row.kind == PropertyKind::Text  ? "GetPropertyString("
                             : row.kind == PropertyKind::U64 ? "GetPropertyULONGLONG("
                                                             : "GetPropertyNumber(";
        // An offered property costs exactly one call of the getter for its kind. One that is too
        // new costs none.
        EXPECT_EQ(CallsOf(getter).size(), offered ? 1u : 0u) << name;

        if (!row.settable) continue;
        ServiceRecord().Clear();
        // The sample value depends on the kind. True must arrive as 1, although VARIANT_TRUE is -1
        // in the VARIANT.
        VARIANT put = row.kind == PropertyKind::Text ? VariantBstr(SysAllocString(u"v"))
                      : row.kind == PropertyKind::Bool ? VariantBool(true)
                                                       : VariantI4(5);
        // CallByName copies the VARIANT but not the string behind it, and clears only its own
        // result, so put is cleared here afterwards.
        ASSERT_EQ(CallByName(control_.Get(), row.name, DISPATCH_PROPERTYPUT, {put}, nullptr), S_OK) << name;
        VariantClear(&put);
        const std::string sent = row.kind == PropertyKind::Text   ? "SetPropertyString(" + pidx + ",v)"
                                 : row.kind == PropertyKind::Bool ? "SetPropertyNumber(" + pidx + ",1)"
                                                                  : "SetPropertyNumber(" + pidx + ",5)";
        // The prefix Set covers the text and number setters alike, so for a property that is too
        // new the empty list shows that neither was called.
        EXPECT_EQ(CallsOf("Set"), offered ? std::vector<std::string>{sent} : std::vector<std::string>{}) << name;
        if (!offered) {
            // The put itself returned S_OK, so ResultCode is where the refusal can be seen.
            EXPECT_EQ(ResultCode(), 104) << name;
        }
    }
    // Pins the size of the table: adding or removing a property row means changing this number
    // too.
    EXPECT_EQ(PosPrinterProperties().size(), 148u);

    // The 64-bit ones from a service object that has them.
    std::int32_t rc = -1;
    // The 1.9 device has to be closed first, since an Open on an open control is refused with 106.
    control_->Close(&rc);
    ASSERT_EQ(Open(Device(kFakeFull)), 0);
    U64 ms = 0, ns = 0;
    EXPECT_EQ(control_->get_MsSinceBoot(&ms), S_OK);
    EXPECT_EQ(control_->get_NsSinceBoot(&ns), S_OK);
    // The expected value is 2008001 * 1000 = 2008001000, which still fits the 32-bit unsigned
    // arithmetic used here.
    EXPECT_EQ(ms, 2008001u * 1000);
    EXPECT_EQ(ns, 2008002u * 1000);
}

TEST_F(ControlTest, ResultCodeAndFreezeFollowTheirRules) {
    ASSERT_EQ(Open(Device(kFakeFull)), 0);
    // Open makes calls of its own, so the record is emptied before anything is counted.
    ServiceRecord().Clear();
    EXPECT_EQ(ResultCode(), 6) << "asked from the service object (the fake answers the index)";
    std::int32_t rc = -1;
    ComBstr data(SysAllocString(u"x"));
    control_->PrintNormal(2, data.Get(), &rc);
    EXPECT_EQ(ResultCode(), 6) << "a forwarded call resets the override";
    EXPECT_EQ(control_->put_FreezeEvents(VARIANT_TRUE), S_OK);
    EXPECT_EQ(control_->put_FreezeEvents(VARIANT_FALSE), S_OK);
    // FreezeEvents travels as number property 4, with true sent as 1 and false as 0.
    EXPECT_EQ(CallsOf("SetPropertyNumber(4"),
              (std::vector<std::string>{"SetPropertyNumber(4,1)", "SetPropertyNumber(4,0)"}));

    // The container's freeze nests and reaches the service object at its ends only.
    ComPtr<IOleControl> ole;
    ASSERT_EQ(control_->QueryInterface(IID_IOleControl, ole.PutVoid()), S_OK);
    ServiceRecord().Clear();
    // Two freezes and one thaw leave the count at 1. Only the step from 0 to 1 is passed on, with
    // -1, the value of VARIANT_TRUE.
    ole->FreezeEvents(1);
    ole->FreezeEvents(1);
    ole->FreezeEvents(0);
    EXPECT_EQ(CallsOf("COFreezeEvents"), std::vector<std::string>{"COFreezeEvents(-1)"});
    // This thaw brings the count to 0 and is passed on. The next one finds nothing frozen and must
    // send nothing.
    ole->FreezeEvents(0);
    ole->FreezeEvents(0);
    EXPECT_EQ(CallsOf("COFreezeEvents"), (std::vector<std::string>{"COFreezeEvents(-1)", "COFreezeEvents(0)"}));

    // A control frozen by its container before Open tells the service object at Open.
    ComPtr<IOPOSPOSPrinter> second = NewControl();
    ComPtr<IOleControl> secondOle;
    ASSERT_EQ(second->QueryInterface(IID_IOleControl, secondOle.PutVoid()), S_OK);
    secondOle->FreezeEvents(1);
    // Cleared after the freeze and before the Open, so the single COFreezeEvents found below must
    // come from Open.
    ServiceRecord().Clear();
    ComBstr device(SysAllocString(Device(kFakeFull)));
    ASSERT_EQ(second->Open(device.Get(), &rc), S_OK);
    EXPECT_EQ(CallsOf("COFreezeEvents"), std::vector<std::string>{"COFreezeEvents(-1)"});
}

TEST_F(ControlTest, DebugIniFileReachesTheServiceObject) {
    BSTR text = nullptr;
    EXPECT_EQ(control_->get_DebugINIFile(&text), S_OK);
    EXPECT_NE(text, nullptr) << "an empty text from the start";
    EXPECT_EQ(SysStringLen(text), 0u);
    SysFreeString(text);
    ComBstr file(SysAllocString(u"/etc/kov/debug.ini"));
    // No service object exists yet, so the control has to keep the path and hand it over during
    // Open.
    EXPECT_EQ(control_->put_DebugINIFile(file.Get()), S_OK);
    ASSERT_EQ(Open(Device(kFakeFull)), 0);
    EXPECT_EQ(CallsOf("put_DebugINIFile"), std::vector<std::string>{"put_DebugINIFile(/etc/kov/debug.ini)"});
    ComBstr other(SysAllocString(u"/tmp/other.ini"));
    EXPECT_EQ(control_->put_DebugINIFile(other.Get()), S_OK);
    // One call came from Open and the second from the put just made.
    EXPECT_EQ(CallsOf("put_DebugINIFile").size(), 2u) << "passed on at once while a service object is held";
    EXPECT_EQ(control_->get_DebugINIFile(&text), S_OK);
    EXPECT_EQ(BstrView(text), u"/tmp/other.ini");
    SysFreeString(text);
}

TEST_F(ControlTest, NamesInterfacesAndTypeInformation) {
    struct Name {
        const char16_t* name;
        DISPID id;
    };
    // The ids are fixed because clients may have them compiled in. The last name is in lower case
    // to check that the lookup ignores case.
    for (const Name& n : {Name{u"Open", 37}, Name{u"PrintNormal", 168}, Name{u"OpenResult", 49},
                          Name{u"DebugINIFile", 500}, Name{u"Test", 601}, Name{u"sostatusupdate", 5}}) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(n.name)};
        DISPID id = 0;
        EXPECT_EQ(control_->GetIDsOfNames(IID_NULL, names, 1, 0x400, &id), S_OK);
        EXPECT_EQ(id, n.id) << Utf16ToUtf8(n.name);
    }
    // The service object's names, on the object and in the type library.
    ComPtr<IDispatch> so;
    // This is the library's real service object, made directly in this process and not one of the
    // fakes.
    ASSERT_EQ(ComCreate<CKPOSPrinterSO>(IID_IDispatch, so.PutVoid(), Module()), S_OK);
    // The ids belong to the service object's own numbering: PrintNormal is 21 here but 168 on the
    // control.
    for (const Name& n : {Name{u"PrintNormal", 21}, Name{u"GetOpenResult", 39}}) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(n.name)};
        DISPID id = 0;
        EXPECT_EQ(so->GetIDsOfNames(IID_NULL, names, 1, 0x800, &id), S_OK);
        EXPECT_EQ(id, n.id);
        // The type library is asked for the same names, so its ids and those the object answers
        // cannot drift apart unnoticed.
        ComPtr<ITypeInfo> info = ComPtr<ITypeInfo>::Attach(StaticTypeInfo(Module(), PosPrinterTypeLibrary(), IID_IKPOSPrinterSO));
        ASSERT_TRUE(info);
        MEMBERID memid = 0;
        EXPECT_EQ(info->GetIDsOfNames(names, 1, &memid), S_OK);
        EXPECT_EQ(memid, n.id);
    }

    // Clients built against an older interface ask for its id, so each release's id must still be
    // answered, next to the standard COM interfaces.
    for (const IID* iid : {&IID_IOPOSPOSPrinter, &IID_IOPOSPOSPrinter_1_13, &IID_IOPOSPOSPrinter_1_10,
                           &IID_IOPOSPOSPrinter_1_10_zz, &IID_IOPOSPOSPrinter_1_9, &IID_IOPOSPOSPrinter_1_8,
                           &IID_IOPOSPOSPrinter_1_7, &IID_IOPOSPOSPrinter_1_5, &IID_IKOV_ControlUtilityFunctions,
                           &IID_IDispatch, &IID_IOleControl, &IID_IConnectionPointContainer, &IID_IProvideClassInfo2}) {
        ComPtr<IUnknown> p;
        EXPECT_EQ(control_->QueryInterface(*iid, p.PutVoid()), S_OK) << GuidToString(*iid);
    }
    // The embedding interfaces are not offered.
    const IID embedding[] = {
        {0x00000112, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}},  // IOleObject
        {0x3AF24292, 0x0C96, 0x11CE, {0xA0, 0xCF, 0x00, 0xAA, 0x00, 0x60, 0x0A, 0xB8}},  // IViewObjectEx
        {0x7FD52380, 0x4E07, 0x101B, {0xAE, 0x2D, 0x08, 0x00, 0x2B, 0x2E, 0xC7, 0x13}},  // IPersistStreamInit
        {0xB196B28B, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}},  // ISpecifyPropertyPages
    };
    for (const IID& iid : embedding) {
        ComPtr<IUnknown> p;
        EXPECT_EQ(control_->QueryInterface(iid, p.PutVoid()), E_NOINTERFACE);
    }
    // The old invariant interface reaches the same members.
    ComPtr<IOPOSPOSPrinter_1_10_zz> zz;
    ASSERT_EQ(control_->QueryInterface(IID_IOPOSPOSPrinter_1_10_zz, zz.PutVoid()), S_OK);
    Long version = 0;
    EXPECT_EQ(zz->get_ControlObjectVersion(&version), S_OK);
    EXPECT_EQ(version, 1014001);
    std::int32_t rc = -1;
    ComBstr device(SysAllocString(Device(kFakeFull)));
    // Opening through the old interface shows that its calls reach the working control and not
    // just constant answers.
    EXPECT_EQ(zz->Open(device.Get(), &rc), S_OK);
    EXPECT_EQ(rc, 0);
}

TEST_F(ControlTest, TypeLibraryDescribesTheChain) {
    ComPtr<ITypeInfo> current;
    ASSERT_EQ(control_->GetTypeInfo(0, 0, current.Put()), S_OK);
    ComPtr<ITypeLib> lib;
    UINT index = 0;
    ASSERT_EQ(current->GetContainingTypeLib(lib.Put(), &index), S_OK);
    // The index counts from 0, so the control's type information is the third entry,
    // IOPOSPOSPrinter in the list below.
    EXPECT_EQ(index, 2u);
    // The order is part of the check, because entries are fetched by index. A new type in the
    // library has to be inserted here at its own position.
    const char16_t* const expected[] = {
        u"_IOPOSPOSPrinterEvents", u"OPOSPOSPrinter", u"IOPOSPOSPrinter", u"IKOV_ControlUtilityFunctions",
        u"IOPOSPOSPrinter_1_13", u"IOPOSPOSPrinter_1_10", u"IOPOSPOSPrinter_1_9", u"IOPOSPOSPrinter_1_8",
        u"IOPOSPOSPrinter_1_7", u"IOPOSPOSPrinter_1_5", u"IOPOSPOSPrinter_1_10_zz", u"_IKPOSPrinterSOEvents",
        u"KPOSPrinterSO", u"IKPOSPrinterSO", u"IKOV_ServiceUtilityFunctions"};
    ASSERT_EQ(lib->GetTypeInfoCount(), std::size(expected));
    for (UINT i = 0; i < std::size(expected); ++i) {
        BSTR name = nullptr;
        ASSERT_EQ(lib->GetDocumentation(static_cast<int>(i), &name, nullptr, nullptr, nullptr), S_OK);
        EXPECT_EQ(BstrView(name), expected[i]);
        SysFreeString(name);
    }
    BSTR doc = nullptr;
    // Index -1 asks for the documentation of the library itself instead of one of its types.
    lib->GetDocumentation(-1, nullptr, &doc, nullptr, nullptr);
    EXPECT_EQ(BstrView(doc), u"Korvane OPOS Printer Library");
    SysFreeString(doc);

    // Walk the chain from the current interface down to IDispatch.
    const char16_t* const chain[] = {u"IOPOSPOSPrinter", u"IKOV_ControlUtilityFunctions", u"IOPOSPOSPrinter_1_13",
                                     u"IOPOSPOSPrinter_1_10", u"IOPOSPOSPrinter_1_9", u"IOPOSPOSPrinter_1_8",
                                     u"IOPOSPOSPrinter_1_7", u"IOPOSPOSPrinter_1_5", u"IDispatch"};
    ComPtr<ITypeInfo> at = current;
    for (const char16_t* name : chain) {
        BSTR got = nullptr;
        ASSERT_EQ(at->GetDocumentation(MEMBERID_NIL, &got, nullptr, nullptr, nullptr), S_OK);
        EXPECT_EQ(BstrView(got), name);
        SysFreeString(got);
        HREFTYPE ref = 0;
        // Implemented type 0 of an interface is its base, so each round goes one interface down.
        // The walk stops at a type that reports no base.
        if (FAILED(at->GetRefTypeOfImplType(0, &ref))) break;
        ComPtr<ITypeInfo> base;
        ASSERT_EQ(at->GetRefTypeInfo(ref, base.Put()), S_OK);
        // The assignment takes a reference of its own, which keeps the type alive when base goes
        // out of scope.
        at = base;
    }

    // 1.5: Open sits after the 28 slots before it; the callbacks are hidden.
    ComPtr<ITypeInfo> v15;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_IOPOSPOSPrinter_1_5, v15.Put()), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(v15->GetTypeAttr(&attr), S_OK);
    // Copied out because attr is invalid once it is released, while the loop below still needs the
    // count.
    const WORD funcs = attr->cFuncs;
    EXPECT_EQ(attr->wTypeFlags, TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE);
    v15->ReleaseTypeAttr(attr);
    int hidden = 0;
    for (UINT i = 0; i < funcs; ++i) {
        FUNCDESC* f = nullptr;
        ASSERT_EQ(v15->GetFuncDesc(i, &f), S_OK);
        // Tests for equality, so it counts functions that carry the hidden flag and no other.
        if (f->wFuncFlags == FUNCFLAG_FHIDDEN) ++hidden;
        if (f->memid == 37) {
            // The 7 slots are the 3 of IUnknown and the 4 of IDispatch. Open is therefore slot 35,
            // at byte 280 with 8-byte pointers. A method inserted before it would move it and
            // break clients that call through the vtable.
            EXPECT_EQ(f->oVft, static_cast<short>((7 + 28) * sizeof(void*))) << "Open";
        }
        v15->ReleaseFuncDesc(f);
    }
    EXPECT_EQ(hidden, 6);

    ComPtr<ITypeInfo> zz;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_IOPOSPOSPrinter_1_10_zz, zz.Put()), S_OK);
    ASSERT_EQ(zz->GetTypeAttr(&attr), S_OK);
    EXPECT_NE(attr->wTypeFlags & TYPEFLAG_FHIDDEN, 0);
    // The interface declares no functions itself, so the lookup of PrintMemoryBitmap below
    // succeeds only if it continues into the base interface.
    EXPECT_EQ(attr->cFuncs, 0);
    zz->ReleaseTypeAttr(attr);
    MEMBERID memid = 0;
    LPOLESTR name[] = {const_cast<LPOLESTR>(u"PrintMemoryBitmap")};
    EXPECT_EQ(zz->GetIDsOfNames(name, 1, &memid), S_OK) << "the members of 1.10";
    EXPECT_EQ(memid, 179);

    // The class names its default source for hosts that advise.
    ComPtr<IProvideClassInfo2> info;
    ASSERT_EQ(control_->QueryInterface(IID_IProvideClassInfo2, info.PutVoid()), S_OK);
    GUID source{};
    // A host uses this id to find the event interface it should connect to, so it must be the
    // printer's own event interface.
    EXPECT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
    EXPECT_EQ(source, DIID__IOPOSPOSPrinterEvents);
    ComPtr<ITypeInfo> coclass;
    ASSERT_EQ(info->GetClassInfo(coclass.Put()), S_OK);
    int flags = 0;
    // Index 9 counts from 0 and is the tenth interface listed by the class. It must carry both
    // flags, since a source without the default flag would not be the one picked by hosts looking
    // for the default events.
    EXPECT_EQ(coclass->GetImplTypeFlags(9, &flags), S_OK);
    EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
}

}  // namespace
