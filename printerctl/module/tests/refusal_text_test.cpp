// A refused print as a POS application reads it: the control made by its
// ProgID from libprinterctl.so, the printgate it starts below a temporary
// root on the virtual printer "TEST1", and ResultCode and ErrorString after
// PrintNormal, ValidateData and PrintBarCode. The error text names the
// refused sequence as the application sent it and its byte offset in the
// UTF-8 data of the call.
#include <gtest/gtest.h>

#include <functional>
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

// A symbology or a bitmap refused names what was refused: the symbology
// and where it prints, if anywhere; the bitmap's size and the limit it
// passes. ResultCode 106 with ResultCodeExtended 0 for the methods, 106
// for PrintNormal (its extended code is the result).
TEST_F(ControlRefusalTest, ARefusedSymbologyOrBitmapNamesWhatWasRefused) {
    const std::string parsing = "PrintcoreGetUPOSBarcodeFromThisPos failed while parsing barcode esc sequence";
    const std::string neither = " is printed neither by PrintBarCode nor by the barcode sequence ESC|*#R; ";
    const std::string sequencePrints = "the sequence prints 103, 104, 106, 108, 110, 120, 123, 131, 132, 133, 134, 204 and 206";
    // A 1-bit BMP header of 400 x 69,443 dots, its palette and no rows.
    std::string tall = "BM";
    const auto put = [&tall](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) tall += static_cast<char>(value >> (8 * i) & 0xFF);
    };
    put(62, 4), put(0, 4), put(62, 4), put(40, 4), put(400, 4), put(69443, 4), put(1, 2), put(1, 2);
    put(0, 4), put(52 * 69443, 4), put(2835, 4), put(2835, 4), put(2, 4), put(0, 4), put(0, 4), put(0xFFFFFF, 4);
    const auto barcode = [this](const char16_t* data, std::int32_t symbology) {
        return Call(u"PrintBarCode", {VariantI4(2), VariantBstr(SysAllocString(data)), VariantI4(symbology),
                                      VariantI4(80), VariantI4(2), VariantI4(-2), VariantI4(-11)});
    };
    const auto print = [this](const char16_t* data) {
        return Call(u"PrintNormal", {VariantI4(2), VariantBstr(SysAllocString(data))});
    };
    struct Case {
        const char* what;
        std::function<std::int32_t()> call;
        std::int32_t extended;
        std::string errorString;
    };
    const Case cases[] = {
        {"PDF417 in print data", [&] { return print(u"\x1b|*29Rs201h80w2a-2t-11dPDF417 DATAe"); }, 106,
         parsing + ": PDF417 (201)" + neither + sequencePrints + ": ESC|*29Rs201h80w2a-2t-11dP... at byte 0"},
        {"Data Matrix in print data", [&] { return print(u"Total\n\x1b|*25Rs203h80w2a-2t-11dDM DATAe"); }, 106,
         parsing + ": Data Matrix (203)" + neither + sequencePrints + ": ESC|*25Rs203h80w2a-2t-11dD... at byte 6"},
        {"PrintBarCode PDF417", [&] { return barcode(u"PDF417 DATA", 201); }, 0,
         "invalid argument >symbology<: PDF417 (201)" + neither +
             "PrintBarCode prints 103, 104, 106, 108, 110, 120, 123, 131, 132, 133 and 134"},
        {"PrintBarCode QR Code", [&] { return barcode(u"QR DATA", 204); }, 0,
         "invalid argument >symbology<: QR Code (204) prints through the barcode sequence ESC|*#R in print data, not "
         "through PrintBarCode"},
        {"PrintMemoryBitmap of 69,443 rows",
         [&] {
             VARIANT memory;
             VariantInit(&memory);
             memory.vt = VT_BSTR;
             memory.bstrVal = SysAllocStringByteLen(tall.data(), static_cast<UINT>(tall.size()));
             return Call(u"PrintMemoryBitmap", {VariantI4(2), memory, VariantI4(1), VariantI4(-11), VariantI4(-2)});
         },
         0,
         "referenced bitmap could not be read from memory: image too large: 400 dots wide and 69443 rows high, more "
         "than the 32767 rows an image may have"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), 106);
        EXPECT_EQ(ResultCode(), 106);
        EXPECT_EQ(printerctl_module_test::GetNumber(control_.Get(), u"ResultCodeExtended"), c.extended);
        EXPECT_EQ(ErrorString(), c.errorString);
    }
}

}  // namespace
