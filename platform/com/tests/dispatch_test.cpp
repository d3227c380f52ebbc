// The dispatch engine: names, counts, coercion, references, retval, exceptions.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/com/object.h"

using namespace kov::com;

namespace {

// Checks late-bound calls against a small calculator object, then object lifetime and connection
// points. Each DispatchTest gets a new Calc, held as IDispatch; Call and Id drive it through
// Invoke and GetIDsOfNames, which work from kCalcMembers. The fixture's objects share g_module,
// while the ComObjects tests use a local module so that they can check exact lock counts. Calc
// keeps Level between calls, so a put is visible to a later get on the same object.
ComModule g_module;

struct ICalc : IDispatch {
    virtual HRESULT Subtract(std::int32_t a, std::int32_t b, std::int32_t* result) = 0;
    virtual HRESULT Greet(BSTR name, std::int32_t times, BSTR* result) = 0;
    virtual HRESULT Bump(std::int32_t* value, BSTR* text) = 0;
    virtual HRESULT Fail(std::int32_t mode) = 0;
    virtual HRESULT get_Level(std::int32_t* value) = 0;
    virtual HRESULT put_Level(std::int32_t value) = 0;
    virtual HRESULT Large(std::uint64_t value, VARIANT_BOOL flag, std::uint64_t* result) = 0;
};
constexpr IID IID_ICalc = {0x3C0B5E11, 0x4D5A, 0x4E7B, {0x9A, 0x11, 0x52, 0x6E, 0x0C, 0x7F, 0x21, 0x90}};

// Both interface ids lead to the same ICalc base. ICalc derives from IDispatch, so one vtable
// serves direct and late-bound callers.
class Calc final : public ComObjectBase, public DispatchImpl<ICalc, Calc> {
public:
    explicit Calc(ComModule& m) : ComObjectBase(m) {}
    KOV_COM_IUNKNOWN_IMPL({&IID_ICalc, static_cast<ICalc*>(this)}, {&IID_IDispatch, static_cast<ICalc*>(this)})

    HRESULT Subtract(std::int32_t a, std::int32_t b, std::int32_t* result) override {
        *result = a - b;
        return S_OK;
    }
    // Appends "hi " and the name once per round with no separator, so "Bo" twice gives "hi Bohi
    // Bo"; zero or negative times give an empty text. The new BSTR belongs to the caller.
    HRESULT Greet(BSTR name, std::int32_t times, BSTR* result) override {
        std::u16string text;
        for (int i = 0; i < times; ++i) text += u"hi " + std::u16string(BstrView(name));
        *result = SysAllocString(std::u16string_view(text));
        return S_OK;
    }
    // Both parameters are read and written in place. SysReAllocString frees the caller's old
    // string and stores the new one in the same variable, so text must point to a valid BSTR
    // variable.
    HRESULT Bump(std::int32_t* value, BSTR* text) override {
        *value += 1;
        SysReAllocString(text, u"bumped");
        return S_OK;
    }
    // Offers three ways to fail: mode 1 throws a std::exception with a text, mode 2 throws a plain
    // int that has none, and other values return an ordinary failure code.
    HRESULT Fail(std::int32_t mode) override {
        if (mode == 1) throw std::runtime_error("member failed");
        if (mode == 2) throw 42;
        return E_NOTIMPL;
    }
    HRESULT get_Level(std::int32_t* value) override {
        *value = level_;
        return S_OK;
    }
    HRESULT put_Level(std::int32_t value) override {
        level_ = value;
        return S_OK;
    }
    // Takes the full unsigned 64-bit range, so a conversion through a narrower type on the way in
    // or out would show in the result.
    HRESULT Large(std::uint64_t value, VARIANT_BOOL flag, std::uint64_t* result) override {
        *result = flag ? value + 1 : value;
        return S_OK;
    }

    static const DispatchTable& DispatchTableGet();

private:
    std::int32_t level_ = 5;
};

// The tests index this array directly (0 Subtract, 1 Greet, 2 Bump), so new entries belong at the
// end. Level appears twice under DISPID 5, once for get and once for put; the invoke flags choose
// between them. The false argument says that the member has no return value parameter: without it
// Bump's trailing BSTR* would be taken for one instead of an in/out argument.
constexpr DispMember kCalcMembers[] = {
    DispMethod<&Calc::Subtract>(u"Subtract", 1),
    DispMethod<&Calc::Greet>(u"Greet", 2),
    DispMethod<&Calc::Bump, false>(u"Bump", 3),
    DispMethod<&Calc::Fail, false>(u"Fail", 4),
    DispGet<&Calc::get_Level>(u"Level", 5),
    DispPut<&Calc::put_Level>(u"Level", 5),
    DispMethod<&Calc::Large>(u"Large", 6),
};
constexpr DispatchTable kCalcTable{kCalcMembers};
const DispatchTable& Calc::DispatchTableGet() { return kCalcTable; }

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ComCreate<Calc>(IID_IDispatch, calc_.PutVoid(), g_module), S_OK); }

    // Invokes with the arguments in natural order (the helper reverses them).
    HRESULT Call(DISPID id, std::vector<VARIANT> args, VARIANT* result, WORD flags = DISPATCH_METHOD,
                 UINT* argError = nullptr, EXCEPINFO* info = nullptr) {
        // Invoke expects the last argument first in rgvarg, so (10, 3) is passed as {3, 10}.
        // Argument error indexes count in this reversed order too.
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
        // Declared outside the if because params keeps its address until Invoke has returned.
        DISPID put = DISPID_PROPERTYPUT;
        // A property put must name its new value with DISPID_PROPERTYPUT. The comparison is exact,
        // so put combined with another flag would not get the name.
        if (flags == DISPATCH_PROPERTYPUT) {
            params.rgdispidNamedArgs = &put;
            params.cNamedArgs = 1;
        }
        const HRESULT hr = calc_->Invoke(id, IID_NULL, 0, flags, &params, result, info, argError);
        // The helper takes over the arguments: strings made in the argument list are freed here,
        // also when Invoke fails. The copies in args are shallow and must not be cleared as well.
        // Clearing a by-reference VARIANT leaves the variable it points to alone.
        for (VARIANT& v : reversed) VariantClear(&v);
        return hr;
    }
    // Drops the result code; a failed lookup shows up as an id that differs from the expected one.
    DISPID Id(const char16_t* name) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = 0;
        calc_->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
        return id;
    }

    ComPtr<IDispatch> calc_;
};

// The parameter lists are derived from the C++ signatures. Subtract has three entries although a
// caller passes two values, because the trailing pointer is described as the return value. Bump's
// last pointer stays in/out since its entry switches that off.
TEST_F(DispatchTest, TableParametersFollowTheSignatures) {
    const auto subtract = kCalcMembers[0].params;
    ASSERT_EQ(subtract.size(), 3u);
    EXPECT_EQ(subtract[0].vt, VT_I4);
    EXPECT_EQ(subtract[2].vt, VT_I4 | VT_BYREF);
    EXPECT_EQ(subtract[2].flags, kParamOut | kParamRetval);
    const auto bump = kCalcMembers[2].params;
    EXPECT_EQ(bump[1].vt, VT_BSTR | VT_BYREF);
    EXPECT_EQ(bump[1].flags, kParamIn | kParamOut);
    EXPECT_EQ(kCalcMembers[1].params[0].vt, VT_BSTR);
}

TEST_F(DispatchTest, NamesAreCaseInsensitiveAndUnknownNamesFail) {
    EXPECT_EQ(Id(u"subtract"), 1);
    EXPECT_EQ(Id(u"GREET"), 2);
    EXPECT_EQ(Id(u"level"), 5);
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"Nope"), const_cast<LPOLESTR>(u"a")};
    // Start from 7 so that the checks below prove that both slots were overwritten. Without a
    // known member the second name, a parameter name, cannot be resolved either.
    DISPID ids[2] = {7, 7};
    EXPECT_EQ(calc_->GetIDsOfNames(IID_NULL, names, 2, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
    EXPECT_EQ(ids[1], DISPID_UNKNOWN);
    // The riid argument is reserved and has to be IID_NULL; a real interface id is refused before
    // names matter.
    EXPECT_EQ(calc_->GetIDsOfNames(IID_ICalc, names, 1, 0, ids), DISP_E_UNKNOWNINTERFACE);
}

TEST_F(DispatchTest, ArgumentsAreReversedCoercedAndTheRetvalReturned) {
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(Call(1, {VariantI4(10), VariantI4(3)}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 7);  // 10 - 3: the first argument is the last in rgvarg

    ASSERT_EQ(Call(1, {VariantBstr(SysAllocString(u"20")), VariantBool(true)}, &result), S_OK);
    EXPECT_EQ(result.lVal, 21);  // "20" - (-1)

    // The text "2" is converted to the integer times, so two strings satisfy a BSTR and an int32
    // parameter.
    ASSERT_EQ(Call(2, {VariantBstr(SysAllocString(u"Bo")), VariantBstr(SysAllocString(u"2"))}, &result), S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(BstrView(result.bstrVal), u"hi Bohi Bo");
    // The result owns the returned string, so it is freed before the variable is used for the next
    // call.
    VariantClear(&result);

    // The value is 2^64 - 2 and the integer 1 becomes a true flag, so one is added and the result
    // is the largest 64-bit number. Signed 32-bit or double arithmetic could not carry it exactly.
    ASSERT_EQ(Call(6, {VariantUI8(~0ull - 1), VariantI4(1)}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_UI8);
    EXPECT_EQ(result.ullVal, ~0ull);

    // Automation clients may set both flags when they can't tell a property read from a call
    // without arguments; the get entry has to answer.
    ASSERT_EQ(Call(5, {}, &result, DISPATCH_PROPERTYGET | DISPATCH_METHOD), S_OK);
    EXPECT_EQ(result.lVal, 5);
    // The put is proved by the get after it, which sees 9 instead of the initial 5.
    ASSERT_EQ(Call(5, {VariantI4(9)}, nullptr, DISPATCH_PROPERTYPUT), S_OK);
    ASSERT_EQ(Call(5, {}, &result, DISPATCH_PROPERTYGET), S_OK);
    EXPECT_EQ(result.lVal, 9);
}

TEST_F(DispatchTest, DispatchErrors) {
    VARIANT result;
    VariantInit(&result);
    UINT argError = 99;
    EXPECT_EQ(Call(42, {}, &result), DISP_E_MEMBERNOTFOUND);
    // Subtract wants two arguments from the caller; the return value does not count, so one and
    // three are both refused.
    EXPECT_EQ(Call(1, {VariantI4(1)}, &result), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(Call(1, {VariantI4(1), VariantI4(2), VariantI4(3)}, &result), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(Call(1, {VariantI4(1), VariantBstr(SysAllocString(u"x"))}, &result, DISPATCH_METHOD, &argError),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argError, 0u);  // the second argument sits first in rgvarg
    // 2^40 is a number but does not fit an int32, hence overflow and not a type mismatch. It is
    // the first of two arguments, so it sits at rgvarg index 1.
    EXPECT_EQ(Call(1, {VariantUI8(1ull << 40), VariantI4(0)}, &result, DISPATCH_METHOD, &argError), DISP_E_OVERFLOW);
    EXPECT_EQ(argError, 1u);

    // A by-reference parameter takes exactly its type by reference.
    std::int32_t n = 1;
    VARIANT byRefI4;
    VariantInit(&byRefI4);
    byRefI4.vt = VT_I4 | VT_BYREF;
    byRefI4.plVal = &n;
    // Plain integers are not accepted where a reference is needed. Both arguments are wrong here,
    // and the index 1 reported is that of the first parameter.
    EXPECT_EQ(Call(3, {VariantI4(1), VariantI4(2)}, &result, DISPATCH_METHOD, &argError), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argError, 1u);
    // Now the first argument fits, but the second must be a BSTR reference and is an int32
    // reference, so index 0 is reported.
    EXPECT_EQ(Call(3, {byRefI4, byRefI4}, &result, DISPATCH_METHOD, &argError), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argError, 0u);
    // Bump would have made n 2. The mismatch in the second argument is found before the member is
    // called, so a refused call has no partial effect.
    EXPECT_EQ(n, 1) << "nothing ran";

    // A put without the named DISPID_PROPERTYPUT argument, named arguments on a method.
    VARIANT value = VariantI4(3);
    DISPPARAMS plain{&value, nullptr, 1, 0};
    EXPECT_EQ(calc_->Invoke(5, IID_NULL, 0, DISPATCH_PROPERTYPUT, &plain, nullptr, nullptr, nullptr),
              DISP_E_PARAMNOTFOUND);
    DISPID named = 0;
    // Fail takes exactly one argument, so the count is right and the refusal comes from the name
    // alone.
    DISPPARAMS withName{&value, &named, 1, 1};
    EXPECT_EQ(calc_->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &withName, nullptr, nullptr, nullptr),
              DISP_E_NONAMEDARGS);
}

TEST_F(DispatchTest, AByReferenceChangeReachesTheCaller) {
    std::int32_t n = 41;
    BSTR text = SysAllocString(u"before");
    // Filled by hand rather than through Call, so the reversed order has to be written out: Bump's
    // value goes to index 1 and its text to index 0.
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[1].vt = VT_I4 | VT_BYREF;  // first parameter, last in rgvarg
    args[1].plVal = &n;
    args[0].vt = VT_BSTR | VT_BYREF;
    args[0].pbstrVal = &text;
    DISPPARAMS params{args, nullptr, 2, 0};
    ASSERT_EQ(calc_->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(n, 42);
    EXPECT_EQ(BstrView(text), u"bumped");
    // Bump has already freed "before" and put a new string into text; this frees the replacement.
    SysFreeString(text);
}

TEST_F(DispatchTest, AThrowingMemberBecomesAnExceptionResult) {
    // Zeroed first, so its string fields are null until Invoke fills them. The strings then belong
    // to the caller, who frees them below.
    EXCEPINFO info{};
    EXPECT_EQ(Call(4, {VariantI4(1)}, nullptr, DISPATCH_METHOD, nullptr, &info), DISP_E_EXCEPTION);
    EXPECT_EQ(BstrView(info.bstrDescription), u"member failed");
    EXPECT_EQ(BstrView(info.bstrSource), u"Fail");
    EXPECT_EQ(info.scode, E_FAIL);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrSource);
    // Also covers a caller that passes no EXCEPINFO: the exception still has to stop at Invoke and
    // become a result code.
    EXPECT_EQ(Call(4, {VariantI4(2)}, nullptr), DISP_E_EXCEPTION);  // not even a std::exception
    // The member's own failure passes unchanged; the object still works.
    EXPECT_EQ(Call(4, {VariantI4(0)}, nullptr), E_NOTIMPL);
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(Call(1, {VariantI4(2), VariantI4(1)}, &result), S_OK);
    EXPECT_EQ(result.lVal, 1);
}

// Follows one module's lock count through its life: the factory and the object count one each,
// LockServer adds a third, and releasing both objects leaves that one. Refused creations must
// leave the count as it was.
TEST(ComObjects, ModuleCountsLiveObjectsAndFactoryRefusesAggregation) {
    ComModule module;
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(ComCreate<ComClassFactory<Calc>>(IID_IClassFactory, factory.PutVoid(), module), S_OK);
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
    ComPtr<IDispatch> object;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, object.PutVoid()), S_OK);
    EXPECT_EQ(module.LockCount(), 2);
    ComPtr<IUnknown> unknown;
    // The existing object merely stands in as a non-null outer object; that alone makes the
    // factory refuse.
    EXPECT_EQ(factory->CreateInstance(object.Get(), IID_IUnknown, unknown.PutVoid()), CLASS_E_NOAGGREGATION);
    // Here Calc can be made but has no IClassFactory, so the query fails after construction and
    // the new object has to go again.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, unknown.PutVoid()), E_NOINTERFACE);
    EXPECT_EQ(module.LockCount(), 2) << "a refused object is deleted again";
    factory->LockServer(1);
    factory.Reset();
    object.Reset();
    EXPECT_EQ(module.LockCount(), 1);
    // The server lock was taken through a factory that is gone: unlock the module itself.
    module.Unlock();
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

// Registers the same sink twice, which must give two independent connections with cookies of their
// own, and then checks that the references held by point, list and sink end with them.
TEST(ComObjects, ConnectionPointKeepsSinksUnderCookies) {
    ComModule module;
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(ComCreate<ConnectionPoint>(IID_IConnectionPoint, point.PutVoid(), module, IID_ICalc, nullptr), S_OK);
    ComPtr<IDispatch> sink;
    ASSERT_EQ(ComCreate<Calc>(IID_IDispatch, sink.PutVoid(), module), S_OK);
    DWORD first = 0, second = 0;
    ASSERT_EQ(point->Advise(sink.Get(), &first), S_OK);
    ASSERT_EQ(point->Advise(sink.Get(), &second), S_OK);
    EXPECT_NE(first, second);
    EXPECT_EQ(static_cast<ConnectionPoint*>(point.Get())->Sinks().size(), 2u);
    ComPtr<IEnumConnections> list;
    ASSERT_EQ(point->EnumConnections(list.Put()), S_OK);
    // Room for three while two exist: Next delivers what it has, reports the number in fetched and
    // returns S_FALSE because the request was not met in full.
    CONNECTDATA data[3];
    ULONG fetched = 0;
    EXPECT_EQ(list->Next(3, data, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(data[0].dwCookie, first);
    // Each returned entry carries its own reference to the sink. Without this release the sink
    // would outlive the test's pointers and the final count would not reach zero.
    for (ULONG i = 0; i < fetched; ++i) data[i].pUnk->Release();
    EXPECT_EQ(point->Unadvise(first), S_OK);
    EXPECT_EQ(point->Unadvise(first), CONNECT_E_NOCONNECTION);
    ComPtr<IConnectionPointContainer> container;
    EXPECT_EQ(point->GetConnectionPointContainer(container.Put()), E_UNEXPECTED);
    // The second connection is never unadvised, so the point must drop its sink when it is
    // destroyed. The local pointers are released here because the count is read before they leave
    // scope.
    list.Reset();
    point.Reset();
    sink.Reset();
    EXPECT_EQ(module.LockCount(), 0);
}

}  // namespace
