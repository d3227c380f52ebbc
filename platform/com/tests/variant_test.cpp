// BSTR, GUID text, UTF conversion and VARIANT conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/com/com_types.h"
#include "platform/com/interfaces.h"

using namespace kov::com;

namespace {

TEST(Bstr, ByteLengthsOddLengthsAndNulsAreKept) {
    // Five bytes are one and a half bytes short of three UTF-16 units, so the two lengths differ:
    // the byte length stays 5 while the character length rounds down to 5 / 2 = 2.
    BSTR odd = SysAllocStringByteLen("abcde", 5);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(SysStringByteLen(odd), 5u);
    EXPECT_EQ(SysStringLen(odd), 2u);
    EXPECT_EQ(std::memcmp(odd, "abcde", 5), 0);
    BSTR copy = SysCopyString(odd);
    EXPECT_EQ(SysStringByteLen(copy), 5u);
    EXPECT_EQ(std::memcmp(copy, "abcde\0", 6), 0);  // terminated after the odd byte too

    const char16_t withNul[] = {u'A', 0, u'B'};
    BSTR nul = SysAllocStringLen(withNul, 3);
    EXPECT_EQ(SysStringLen(nul), 3u);
    EXPECT_EQ(BstrView(nul), std::u16string_view(withNul, 3));
    // The terminator sits after the three counted units. The zero at index 1 is content, so a
    // reader that stopped at the first zero would see just "A".
    EXPECT_EQ(nul[3], 0);

    // A null BSTR stands for the empty string, so length and view must accept it without a check
    // by the caller.
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(BstrView(nullptr), u"");
    BSTR re = SysAllocString(u"x");
    // The call replaces the string through the pointer, so re must be read again afterwards; the
    // loop below frees the replacement, not the first allocation.
    EXPECT_TRUE(SysReAllocString(&re, u"longer"));
    EXPECT_EQ(BstrView(re), u"longer");
    for (BSTR b : {odd, copy, nul, re}) SysFreeString(b);
    SysFreeString(nullptr);
}

TEST(Guid, TextFormRoundTripsAndRejectsBadForms) {
    const GUID g = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    // Output uses upper-case hex digits and braces, while the parse below takes lower-case digits
    // as well.
    EXPECT_EQ(GuidToString(g), "{12345678-9ABC-DEF0-0123-456789ABCDEF}");
    GUID back{};
    ASSERT_TRUE(GuidFromString(std::string_view("{12345678-9abc-def0-0123-456789abcdef}"), &back));
    EXPECT_EQ(back, g);
    ASSERT_TRUE(GuidFromString(std::u16string_view(GuidToWideString(g)), &back));
    EXPECT_EQ(back, g);
    // The bad forms are, in turn: no braces, a non-hex last digit, a dash replaced so that the
    // total length is still 38, and an empty pair of braces. The third shows that checking the
    // length alone is not enough.
    for (const char* bad : {"12345678-9ABC-DEF0-0123-456789ABCDEF", "{12345678-9ABC-DEF0-0123-456789ABCDEG}",
                            "{12345678-9ABC-DEF00123-456789ABCDEF0}", "{}"}) {
        EXPECT_FALSE(GuidFromString(std::string_view(bad), &back)) << bad;
    }
    char16_t buf[39];
    // The text has 38 characters and needs a terminator, so 38 units are too few and give 0. With
    // 39 units the result is 39, which counts the terminator.
    EXPECT_EQ(StringFromGUID2(g, buf, 38), 0);
    EXPECT_EQ(StringFromGUID2(g, buf, 39), 39);
    EXPECT_EQ(std::u16string_view(buf), GuidToWideString(g));
}

TEST(Utf, RoundTripAndReplacementOfBadInput) {
    const std::string text = "A\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";  // A, a-umlaut, euro, emoji
    // The four characters take 1, 2, 3 and 4 bytes in UTF-8. The last lies above U+FFFF and
    // becomes two UTF-16 units, a surrogate pair.
    EXPECT_EQ(Utf8ToUtf16(text), u"A\u00E4\u20AC\U0001F600");
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
    // One U+FFFD comes out per bad byte, not per bad sequence: C0 and 80 give two, and decoding
    // picks up again at "z".
    EXPECT_EQ(Utf8ToUtf16("a\xC0\x80z"), u"a\uFFFD\uFFFDz");  // overlong NUL is not decoded
    EXPECT_EQ(Utf8ToUtf16("\xE2\x82"), u"\uFFFD\uFFFD");      // truncated
    // A high surrogate with no low one after it has no UTF-8 form, so it turns into EF BF BD, the
    // encoding of U+FFFD, and both neighbours survive.
    const char16_t lone[] = {u'x', 0xD800, u'y'};
    EXPECT_EQ(Utf16ToUtf8(std::u16string_view(lone, 3)), "x\xEF\xBF\xBDy");
}

// One conversion and what it must give.
struct Coercion {
    const char* name;
    // A function rather than a stored VARIANT, so that every run of a row gets a fresh value that
    // the loop may clear.
    VARIANT (*make)();
    VARTYPE to;
    // For a failure code the loop ignores text and number and checks that the target is still
    // empty.
    HRESULT hr;
    const char16_t* text;  // expected BSTR, or null
    std::int64_t number;   // expected I4 / BOOL / UI8 / CY (scaled) value
};

VARIANT MakeBstr(const char16_t* s) { return VariantBstr(SysAllocString(s)); }

// Currency is an integer scaled by 10000, and halves round to the even neighbour: 15000 (1.5) and
// 25000 (2.5) both give 2, and "1.00005" is 10000.5 units and gives 10000, while "1.000051" is
// 10000.51 and gives 10001. True is -1 in every numeric form, so 7 to BOOL also expects -1. The
// UI8 maximum is written as -1 because number is signed.
const Coercion kCoercions[] = {
    {"I4 to BSTR", [] { return VariantI4(-42); }, VT_BSTR, S_OK, u"-42", 0},
    {"BSTR to I4", [] { return MakeBstr(u" 123 "); }, VT_I4, S_OK, nullptr, 123},
    {"BSTR to I4 rounds", [] { return MakeBstr(u"2.5"); }, VT_I4, S_OK, nullptr, 2},
    {"BSTR True to I4", [] { return MakeBstr(u"True"); }, VT_I4, S_OK, nullptr, -1},
    {"BSTR mismatch", [] { return MakeBstr(u"12abc"); }, VT_I4, DISP_E_TYPEMISMATCH, nullptr, 0},
    {"BSTR empty mismatch", [] { return MakeBstr(u""); }, VT_I4, DISP_E_TYPEMISMATCH, nullptr, 0},
    {"BSTR too big", [] { return MakeBstr(u"2147483648"); }, VT_I4, DISP_E_OVERFLOW, nullptr, 0},
    {"BOOL true to I4", [] { return VariantBool(true); }, VT_I4, S_OK, nullptr, -1},
    {"BOOL false to I4", [] { return VariantBool(false); }, VT_I4, S_OK, nullptr, 0},
    {"BOOL to BSTR", [] { return VariantBool(true); }, VT_BSTR, S_OK, u"-1", 0},
    {"I4 to BOOL", [] { return VariantI4(7); }, VT_BOOL, S_OK, nullptr, -1},
    {"EMPTY to I4", [] { VARIANT v; VariantInit(&v); return v; }, VT_I4, S_OK, nullptr, 0},
    {"EMPTY to BSTR", [] { VARIANT v; VariantInit(&v); return v; }, VT_BSTR, S_OK, u"", 0},
    {"UI8 fits I4", [] { return VariantUI8(2147483647u); }, VT_I4, S_OK, nullptr, 2147483647},
    {"UI8 overflow", [] { return VariantUI8(2147483648u); }, VT_I4, DISP_E_OVERFLOW, nullptr, 0},
    {"I4 negative to UI8", [] { return VariantI4(-1); }, VT_UI8, DISP_E_OVERFLOW, nullptr, 0},
    {"BSTR to UI8 max", [] { return MakeBstr(u"18446744073709551615"); }, VT_UI8, S_OK, nullptr, -1},
    {"CY 1.5 to I4", [] { return VariantCY(15000); }, VT_I4, S_OK, nullptr, 2},
    {"CY 2.5 to I4 ties to even", [] { return VariantCY(25000); }, VT_I4, S_OK, nullptr, 2},
    {"CY -1.5 to I4", [] { return VariantCY(-15000); }, VT_I4, S_OK, nullptr, -2},
    {"CY to BSTR", [] { return VariantCY(-12500); }, VT_BSTR, S_OK, u"-1.25", 0},
    {"I4 to CY", [] { return VariantI4(3); }, VT_CY, S_OK, nullptr, 30000},
    {"BSTR to CY", [] { return MakeBstr(u"1.00005"); }, VT_CY, S_OK, nullptr, 10000},
    {"BSTR to CY rounds up", [] { return MakeBstr(u"1.000051"); }, VT_CY, S_OK, nullptr, 10001},
    {"UI8 too big for CY", [] { return VariantUI8(1ull << 62); }, VT_CY, DISP_E_OVERFLOW, nullptr, 0},
    {"I4 to DISPATCH", [] { return VariantI4(1); }, VT_DISPATCH, DISP_E_TYPEMISMATCH, nullptr, 0},
};

TEST(VariantChangeType, CoercionTable) {
    for (const Coercion& c : kCoercions) {
        SCOPED_TRACE(c.name);
        VARIANT src = c.make();
        VARIANT dst;
        // The target needs a valid type before the call, since a successful conversion replaces
        // what it holds and a failed one must leave it as VT_EMPTY.
        VariantInit(&dst);
        const HRESULT hr = VariantChangeType(&dst, &src, 0, c.to);
        EXPECT_EQ(hr, c.hr);
        if (SUCCEEDED(hr)) {
            // An assertion that ends the test here, because the checks below read the union member
            // that belongs to c.to and would misread any other type.
            ASSERT_EQ(dst.vt, c.to);
            if (c.text != nullptr) {
                EXPECT_EQ(BstrView(dst.bstrVal), std::u16string_view(c.text));
            } else if (c.to == VT_I4) {
                EXPECT_EQ(dst.lVal, c.number);
            } else if (c.to == VT_BOOL) {
                EXPECT_EQ(dst.boolVal, c.number);
            } else if (c.to == VT_UI8) {
                // The cast undoes the signed storage of the table: -1 becomes
                // 18446744073709551615.
                EXPECT_EQ(dst.ullVal, static_cast<std::uint64_t>(c.number));
            } else if (c.to == VT_CY) {
                EXPECT_EQ(dst.cyVal.int64, c.number);
            }
        } else {
            EXPECT_EQ(dst.vt, VT_EMPTY) << "a failed conversion leaves the target alone";
        }
        VariantClear(&dst);
        VariantClear(&src);
    }
}

TEST(VariantChangeType, ReadsThroughReferencesAndConvertsInPlace) {
    std::int32_t value = 77;
    VARIANT ref;
    VariantInit(&ref);
    // With VT_BYREF the variant holds the address of value, not the number, so the conversion has
    // to follow plVal to find 77.
    ref.vt = VT_I4 | VT_BYREF;
    ref.plVal = &value;
    VARIANT text;
    VariantInit(&text);
    ASSERT_EQ(VariantChangeType(&text, &ref, 0, VT_BSTR), S_OK);
    EXPECT_EQ(BstrView(text.bstrVal), u"77");
    // Source and target are the same variant, so the number must be parsed from the text before
    // that text is freed.
    ASSERT_EQ(VariantChangeType(&text, &text, 0, VT_I4), S_OK);  // frees the text it replaces
    EXPECT_EQ(text.vt, VT_I4);
    EXPECT_EQ(text.lVal, 77);

    VARIANT flag = VariantBool(false);
    // VARIANT_ALPHABOOL selects the words; with flags 0 the table above expects "-1" for a true
    // BOOL.
    ASSERT_EQ(VariantChangeType(&flag, &flag, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
    EXPECT_EQ(BstrView(flag.bstrVal), u"False");
    VariantClear(&flag);

    VARIANT bad;
    VariantInit(&bad);
    bad.vt = 5;  // a double: not part of this model
    // The unknown source type is reported even though text is a valid target, and VariantClear
    // gives the same code for it.
    EXPECT_EQ(VariantChangeType(&text, &bad, 0, VT_I4), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
}

// Counts its references; answers its default value 9 to DISPID_VALUE.
struct CountedObject : IDispatch {
    // Starts at 1 for the test's own hold, so a final count of 1 means that every other reference
    // was given back.
    ULONG refs = 1;
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Does not delete at zero, because the object is a local of the test and not on the heap.
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override {
        if (id != DISPID_VALUE) return DISP_E_MEMBERNOTFOUND;
        *result = VariantI4(9);
        return S_OK;
    }
};

TEST(Variant, CopyClearAndCopyIndOwnWhatTheyHold) {
    CountedObject object;
    VARIANT d;
    VariantInit(&d);
    d.vt = VT_DISPATCH;
    d.pdispVal = &object;
    // The variant is filled by hand, so the reference that VariantClear(&d) will release has to be
    // taken here. The count runs 1, then 2 here, 3 after VariantCopy, and back to 1 after both
    // clears.
    object.AddRef();
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &d), S_OK);
    EXPECT_EQ(object.refs, 3u);
    VARIANT number;
    VariantInit(&number);
    // Reaches CountedObject::Invoke with DISPID_VALUE. References taken on the way must be
    // balanced, or the final count would not be 1.
    ASSERT_EQ(VariantChangeType(&number, &d, 0, VT_I4), S_OK);  // the object's default value
    EXPECT_EQ(number.lVal, 9);
    VariantClear(&copy);
    VariantClear(&d);
    EXPECT_EQ(object.refs, 1u);

    // An odd byte length shows whether the copy below keeps bytes or rounds to whole characters.
    BSTR text = SysAllocStringByteLen("xyz", 3);
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BSTR | VT_BYREF;
    ref.pbstrVal = &text;
    VARIANT value;
    VariantInit(&value);
    // Following the reference gives a plain VT_BSTR with a string of its own, so the pointers
    // differ and clearing value leaves text intact.
    ASSERT_EQ(VariantCopyInd(&value, &ref), S_OK);
    ASSERT_EQ(value.vt, VT_BSTR);
    EXPECT_NE(value.bstrVal, text);
    EXPECT_EQ(SysStringByteLen(value.bstrVal), 3u);
    VariantClear(&value);
    VariantClear(&ref);  // a reference owns nothing
    EXPECT_EQ(SysStringByteLen(text), 3u);
    SysFreeString(text);
}

}  // namespace
