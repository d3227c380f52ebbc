// A refused print as a POS application reads it: the control made by its
// ProgID from libprinterctl.so, the printgate it starts below a temporary
// root on the virtual printer "TEST1", and ResultCode and ErrorString after
// PrintNormal, ValidateData and PrintBarCode. The error text names the
// refused sequence as the application sent it and its byte offset in the
// UTF-8 data of the call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oposkit/testing/opos_device_kit.h"
#include "platform/com/activation.h"
#include "platform/com/object.h"
#include "platform/folders/testing/temp_root.h"
#include "printerctl/module/tests/control_tree.h"
#include "printerctl/module/tests/dispatch_calls.h"

using namespace kov::com;

namespace {

class ControlRefusalTest : public ::testing::Test {
protected:
    void SetUp() override {
        printerctl_module_test::PrepareControlTree(tree_);
        ASSERT_TRUE(opos_test::RegisterServerLibrary(PRINTERCTL_MODULE_PATH));
        ASSERT_TRUE(opos_test::WriteOposDevice(u"POSPrinter", u"Receipt", u"KorvaneOPOS.POSPrinterSO", u"TEST1"));
        ASSERT_EQ(printerctl_module_test::MakeControl(control_), S_OK);
        ASSERT_EQ(Call(u"Open", {VariantBstr(SysAllocString(u"Receipt"))}), 0);
        ASSERT_EQ(Call(u"ClaimDevice", {VariantI4(1000)}), 0) << ErrorString();
        ASSERT_EQ(Put(u"DeviceEnabled", VariantBool(true)), S_OK);
    }
    void TearDown() override { printerctl_module_test::EndControl(control_); }

    std::int32_t Call(const char16_t* name, std::vector<VARIANT> args) {
        return printerctl_module_test::CallMethod(control_.Get(), name, std::move(args));
    }
    HRESULT Put(const char16_t* name, VARIANT value) {
        return printerctl_module_test::PutProperty(control_.Get(), name, value);
    }
    std::string ErrorString() { return printerctl_module_test::GetText(control_.Get(), u"ErrorString"); }
    std::int32_t ResultCode() { return printerctl_module_test::GetNumber(control_.Get(), u"ResultCode"); }

    kov::testing::TempRoot tree_{"pctlrefuse", kov::testing::TempRoot::Layout::Split};
    ComPtr<IDispatch> control_;
};

TEST_F(ControlRefusalTest, ErrorStringNamesTheRefusedSequenceAndItsByte) {
    const std::u16string esc = u"\x1b";
    const std::string unreadable = "PrintcoreUPOSTypeFollows was not successful - no valid esc sequence";
    struct Case {
        std::u16string data;
        std::string errorString;
    };
    const std::vector<Case> cases = {
        {u"Total 12.70\n" + esc + u"|99Zmore\n", unreadable + ": ESC|99Z at byte 12"},
        // The offset counts the bytes the control sends: "é" is two, a NUL
        // travels as C0 80 and shows so.
        {u"\u00e9 " + esc + u"|99Z", unreadable + ": ESC|99Z at byte 3"},
        {std::u16string(u"a\0b ", 4) + esc + u"|99Z", unreadable + ": ESC|99Z at byte 5"},
        {u"ok" + esc + u"\n", "PrintcoreUPOSTypeFollows there are still unhandled ESCs: ESC at byte 2"},
        {u"Sum\n^[12;", "found a field id which is not allowed, aborting...: ^[12; at byte 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorString);
        const auto data = [&] { return VariantBstr(SysAllocStringLen(c.data.data(), static_cast<UINT>(c.data.size()))); };
        EXPECT_EQ(Call(u"PrintNormal", {VariantI4(2), data()}), 106);
        EXPECT_EQ(ResultCode(), 106);
        EXPECT_EQ(ErrorString(), c.errorString);
        EXPECT_EQ(Call(u"ValidateData", {VariantI4(2), data()}), 106);
        EXPECT_EQ(ErrorString(), c.errorString);
    }
    // PrintBarCode's sequence is the control's own: its refusal names none.
    EXPECT_EQ(Call(u"PrintBarCode", {VariantI4(2), VariantBstr(SysAllocString(u"Kov")), VariantI4(108), VariantI4(80),
                                     VariantI4(2), VariantI4(-2), VariantI4(-13)}),
              106);
    EXPECT_EQ(ErrorString(), "Code 39 cannot encode \"o\" at position 2: it takes 0-9, A-Z, space and - . $ / + % only");
    // A call that succeeds leaves no error text.
    EXPECT_EQ(Call(u"ValidateData", {VariantI4(2), VariantBstr(SysAllocString(u"fine\n"))}), 0);
    EXPECT_EQ(ErrorString(), "");
}

}  // namespace
