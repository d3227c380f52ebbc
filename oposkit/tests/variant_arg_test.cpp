// The VARIANT helpers: borrowed and owned texts, the setters' and readers'
// failures, the order of the argument array.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "oposkit/variant_arg.h"

using namespace oposkit;
using namespace kov::com;

namespace {

TEST(VariantArgs, BorrowedTextsAreNeverFreedAndCopiesAreOwned) {
    // A success code other than S_OK, so a helper that wrote S_OK on success would be caught as
    // well as one that wrote a failure.
    const HRESULT kUntouched = 0x1234;
    BSTR caller = SysAllocString(u"keep me");
    {
        // The inner scope ends arg before caller is read again, so both Clear and the destructor
        // have had their chance to free the borrowed text.
        VariantArg arg;
        HRESULT hr = kUntouched;
        arg.SetStringBorrowed(caller, &hr);
        EXPECT_EQ(hr, kUntouched) << "left alone on success";
        EXPECT_FALSE(arg.Owned());
        EXPECT_EQ(arg.Get().bstrVal, caller);
        arg.Clear();
        EXPECT_EQ(arg.Get().vt, VT_EMPTY);
        arg.SetStringBorrowed(nullptr, &hr);
        EXPECT_TRUE(arg.Owned()) << "a null text becomes an owned empty one";
        EXPECT_EQ(SysStringLen(arg.Get().bstrVal), 0u);
    }
    EXPECT_EQ(std::u16string(BstrView(caller)), u"keep me");

    // A BSTR by reference copied as VT_BSTR: an owned copy; as VT_I4: refused.
    VariantArg reference;
    HRESULT hr = kUntouched;
    // The variant holds the address of the variable caller, not its text, so caller has to stay in
    // place while reference is read.
    reference.SetStringRef(&caller, &hr);
    EXPECT_EQ(reference.Get().vt, VT_BSTR | VT_BYREF);
    VariantArg copy;
    copy.CopyAsType(reference.Get(), VT_BSTR, &hr);
    EXPECT_EQ(hr, kUntouched);
    EXPECT_TRUE(copy.Owned());
    EXPECT_EQ(copy.Get().vt, VT_BSTR);
    EXPECT_NE(copy.Get().bstrVal, caller);
    EXPECT_EQ(std::u16string(BstrView(copy.Get().bstrVal)), u"keep me");
    // copy still owns the text of the conversion before; a refused one leaves it empty instead of
    // keeping that old value.
    copy.CopyAsType(reference.Get(), VT_I4, &hr);
    EXPECT_EQ(hr, E_INVALIDARG);
    EXPECT_EQ(copy.Get().vt, VT_EMPTY);

    VARIANT empty;
    VariantInit(&empty);
    VARIANT* emptyRef = &empty;
    // The refusal above left E_INVALIDARG in hr, and success writes nothing over it.
    hr = kUntouched;
    copy.CopyAsTypeFromRef(&emptyRef, VT_BSTR, &hr);
    EXPECT_EQ(hr, kUntouched) << "an empty source leaves the target empty";
    EXPECT_EQ(copy.Get().vt, VT_EMPTY);

    VariantArg out;
    // outText and caller name the same text. The setter is expected to null the variable only, so
    // caller is still the one to free.
    BSTR outText = caller;
    out.SetStringOutRef(&outText, &hr);
    EXPECT_EQ(outText, nullptr) << "an out-only argument starts null";
    SysFreeString(caller);
}

TEST(VariantArgs, SettersAndReadersReportTheirFailures) {
    VariantArg arg;
    HRESULT hr = S_OK;
    arg.SetLongRef(nullptr, &hr);
    EXPECT_EQ(hr, E_POINTER);
    hr = S_OK;
    arg.SetDispatch(nullptr, &hr);
    EXPECT_EQ(hr, E_POINTER);
    arg.SetBool(true);
    EXPECT_EQ(arg.Get().boolVal, VARIANT_TRUE);
    std::int32_t value = 5;
    hr = S_OK;
    arg.SetLongRef(&value, &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(ReadLong(arg.Get()), 5) << "read through the reference";

    VariantArg text;
    text.SetStringFromWide(u"12", &hr);
    // Starts at neither expected result, so both the 12 and the later 0 must have been written by
    // ReadLong.
    std::int32_t number = -1;
    ReadLong(text.Get(), &number, &hr);
    EXPECT_EQ(number, 12);
    text.SetStringFromWide(u"twelve", &hr);
    // Cleared after the setter, so that a failure seen below can come from the read alone.
    hr = S_OK;
    ReadLong(text.Get(), &number, &hr);
    EXPECT_EQ(number, 0);
    EXPECT_TRUE(FAILED(hr));
    hr = S_OK;
    ReadLong(text.Get(), nullptr, &hr);
    EXPECT_EQ(hr, E_POINTER);
    BSTR read = nullptr;
    hr = S_OK;
    // arg still refers to value, so the number 5 is followed through the reference and turned into
    // a new text, which the test frees.
    ReadString(arg.Get(), &read, &hr);
    EXPECT_EQ(std::u16string(BstrView(read)), u"5");
    SysFreeString(read);
    CY cy{0};
    ReadCurrency(arg.Get(), &cy, &hr);
    // A CY counts ten-thousandths: 5 * 10000 = 50000.
    EXPECT_EQ(cy.int64, 50000);
}

// Without an ArgOrder the array is passed on as given. IDispatch::Invoke expects the last argument
// first, so a caller using this form must reverse the arguments itself.
TEST(VariantArgs, TheArgumentArrayKeepsTheOrderItIsGiven) {
    VariantArg args[3];
    args[0].SetLong(1);
    args[1].SetLong(2);
    args[2].SetBool(false);
    ArgArray array(args);
    DISPPARAMS* p = array.Params();
    ASSERT_EQ(p->cArgs, 3u);
    EXPECT_EQ(p->cNamedArgs, 0u);
    EXPECT_EQ(p->rgvarg[0].lVal, 1);
    EXPECT_EQ(p->rgvarg[1].lVal, 2);
    EXPECT_EQ(p->rgvarg[2].vt, VT_BOOL);
    ArgArray none({});
    EXPECT_EQ(none.Params()->rgvarg, nullptr);
    EXPECT_EQ(none.Params()->cArgs, 0u);
}

TEST(VariantArgs, MemberOrderIsReversedAndPackedReferencesTravelAsTheyAre) {
    std::int32_t data = 7;
    BSTR text = SysAllocString(u"x");
    VariantArg args[3];
    args[0].Pack(std::int32_t{1});
    args[1].Pack(&data);
    args[2].Pack(&text);
    // The arguments go in as 1, &data, &text and come out as &text, &data, 1.
    ArgArray array(args, ArgOrder::kMember);
    DISPPARAMS* p = array.Params();
    ASSERT_EQ(p->cArgs, 3u);
    EXPECT_EQ(p->rgvarg[0].vt, VT_BSTR | VT_BYREF) << "the last argument first";
    EXPECT_EQ(p->rgvarg[0].pbstrVal, &text);
    EXPECT_EQ(p->rgvarg[1].plVal, &data);
    EXPECT_EQ(p->rgvarg[2].lVal, 1);

    // A null reference is the receiver's to answer: it travels as one.
    VariantArg none;
    none.Pack(static_cast<std::int32_t*>(nullptr));
    EXPECT_EQ(none.Get().vt, VT_I4 | VT_BYREF);
    EXPECT_EQ(none.Get().plVal, nullptr);
    EXPECT_FALSE(none.Owned());
    // The cast selects the text overload; the null pointer to a long above stays a reference
    // instead.
    none.Pack(static_cast<BSTR>(nullptr));
    EXPECT_TRUE(none.Owned()) << "a null text becomes an owned empty one";
    EXPECT_EQ(SysStringLen(none.Get().bstrVal), 0u);

    // An unsigned 64-bit read leaves its output alone when it cannot convert.
    std::uint64_t big = 42;
    HRESULT hr = S_OK;
    VariantArg word;
    word.SetStringFromWide(u"not a number", &hr);
    ReadULongLong(word.Get(), &big, &hr);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(big, 42u);
    word.SetLong(9);
    hr = S_OK;
    ReadULongLong(word.Get(), &big, &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(big, 9u);
    SysFreeString(text);
}

}  // namespace
