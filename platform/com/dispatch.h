// The dispatch engine: IDispatch from one static member table per interface.
//
// A table lists each member once per kind (method, property get, property
// put) with its name, DISPID and parameters, in the interface's vtable order.
// The parameters are read off the C++ member's signature:
//
//   int32_t, VARIANT_BOOL, BSTR, IDispatch*, IUnknown*, uint64_t, CY   in, by value
//   a pointer to one of these                                          in/out, by reference
//   the last pointer of a member marked Retval                         out, retval
//
// Invoke checks the count (DISP_E_BADPARAMCOUNT), takes the arguments in
// reverse (DISPPARAMS holds the last one first), coerces by-value arguments
// with VariantChangeType (its failure, with the argument's index), passes a
// by-reference argument only when its type is exactly VT_X | VT_BYREF (so the
// member's change reaches the caller), returns the retval in the result, and
// turns any exception thrown by the member into DISP_E_EXCEPTION with its
// text in EXCEPINFO.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/com/interfaces.h"

namespace kov::com {

enum class DispKind : WORD {
    Method = DISPATCH_METHOD,
    PropertyGet = DISPATCH_PROPERTYGET,
    PropertyPut = DISPATCH_PROPERTYPUT,
};

enum DispParamFlags : std::uint8_t {
    kParamIn = 1,
    kParamOut = 2,
    kParamRetval = 8,
};

struct DispParam {
    VARTYPE vt;  // VT_X, or VT_X | VT_BYREF for a reference
    std::uint8_t flags;
};

// Calls the member on self; args[0] is the first parameter (already of its
// declared type); retval receives the retval parameter's value, typed.
using DispThunk = HRESULT (*)(void* self, VARIANT* args, VARIANT* retval);

// Marks an out-only parameter in a declaration list that also gives the
// parameter names (see DispMember::paramNames); it stands for nothing.
#define KOV_COM_OUT

// Member flags kept for the type information (FUNCFLAG_FHIDDEN and the like).
constexpr WORD kMemberHidden = 0x40;

struct DispMember {
    const char16_t* name;
    DISPID dispid;
    DispKind kind;
    std::span<const DispParam> params;
    DispThunk call;
    // For the type information: the parameter names, comma separated, in
    // parentheses or not, each the last identifier of its piece, so a
    // declaration list serves ("(Station, pRC)", "(Long Station, Long* pRC)");
    // a piece with "[out]" or KOV_COM_OUT is an out-only parameter. Null: no names.
    const char* paramNames = nullptr;
    WORD flags = 0;
};

// ---- table building --------------------------------------------------------
namespace dispatch_detail {

template <class T>
struct VtOf;
template <> struct VtOf<std::int32_t> { static constexpr VARTYPE vt = VT_I4; };
template <> struct VtOf<VARIANT_BOOL> { static constexpr VARTYPE vt = VT_BOOL; };
template <> struct VtOf<BSTR> { static constexpr VARTYPE vt = VT_BSTR; };
template <> struct VtOf<IDispatch*> { static constexpr VARTYPE vt = VT_DISPATCH; };
template <> struct VtOf<IUnknown*> { static constexpr VARTYPE vt = VT_UNKNOWN; };
template <> struct VtOf<std::uint64_t> { static constexpr VARTYPE vt = VT_UI8; };
template <> struct VtOf<CY> { static constexpr VARTYPE vt = VT_CY; };

template <class T>
struct ParamOf {
    static constexpr VARTYPE vt = VtOf<T>::vt;
    static constexpr bool byRef = false;
};
template <class T>
struct ParamOf<T*> {
    static constexpr VARTYPE vt = static_cast<VARTYPE>(VtOf<T>::vt | VT_BYREF);
    static constexpr bool byRef = true;
};
// BSTR is itself a pointer type: OLECHAR* is a by-value text.
template <>
struct ParamOf<BSTR> {
    static constexpr VARTYPE vt = VT_BSTR;
    static constexpr bool byRef = false;
};
template <>
struct ParamOf<IDispatch*> {
    static constexpr VARTYPE vt = VT_DISPATCH;
    static constexpr bool byRef = false;
};
template <>
struct ParamOf<IUnknown*> {
    static constexpr VARTYPE vt = VT_UNKNOWN;
    static constexpr bool byRef = false;
};

// The field of a VARIANT that holds a value (or reference) of type T.
template <class T>
T& Slot(VARIANT& v);
template <> inline std::int32_t& Slot<std::int32_t>(VARIANT& v) { return v.lVal; }
template <> inline VARIANT_BOOL& Slot<VARIANT_BOOL>(VARIANT& v) { return v.boolVal; }
template <> inline BSTR& Slot<BSTR>(VARIANT& v) { return v.bstrVal; }
template <> inline IDispatch*& Slot<IDispatch*>(VARIANT& v) { return v.pdispVal; }
template <> inline IUnknown*& Slot<IUnknown*>(VARIANT& v) { return v.punkVal; }
template <> inline std::uint64_t& Slot<std::uint64_t>(VARIANT& v) { return v.ullVal; }
template <> inline CY& Slot<CY>(VARIANT& v) { return v.cyVal; }

template <class T>
T ArgOf(VARIANT& v) {
    if constexpr (ParamOf<T>::byRef) {
        return static_cast<T>(v.byref);
    } else {
        return Slot<T>(v);
    }
}

template <auto Member, bool Retval>
struct Signature;

template <class C, class... A, HRESULT (C::*Member)(A...), bool Retval>
struct Signature<Member, Retval> {
    static constexpr std::size_t kCount = sizeof...(A);
    static_assert(!Retval || kCount > 0, "a retval member needs a pointer parameter");
    using Args = std::tuple<A...>;

    static constexpr std::array<DispParam, kCount> Params() {
        std::array<DispParam, kCount> out{};
        std::size_t i = 0;
        ((out[i] = DispParam{ParamOf<A>::vt, static_cast<std::uint8_t>(ParamOf<A>::byRef ? (kParamIn | kParamOut)
                                                                                            : kParamIn)},
          ++i),
         ...);
        if constexpr (Retval) {
            static_assert(ParamOf<std::tuple_element_t<kCount - 1, Args>>::byRef, "the retval must be a pointer");
            out[kCount - 1].flags = kParamOut | kParamRetval;
        }
        return out;
    }
    static constexpr std::array<DispParam, kCount> kParams = Params();

    template <std::size_t... I>
    static HRESULT CallWith(C* self, VARIANT* args, VARIANT* retval, std::index_sequence<I...>) {
        if constexpr (Retval) {
            using Last = std::remove_pointer_t<std::tuple_element_t<kCount - 1, Args>>;
            auto pick = [&](auto index) -> decltype(auto) {
                constexpr std::size_t k = decltype(index)::value;
                using T = std::tuple_element_t<k, Args>;
                if constexpr (k == kCount - 1) {
                    return static_cast<T>(&Slot<Last>(*retval));
                } else {
                    return ArgOf<T>(args[k]);
                }
            };
            return (self->*Member)(pick(std::integral_constant<std::size_t, I>{})...);
        } else {
            (void)retval;
            return (self->*Member)(ArgOf<std::tuple_element_t<I, Args>>(args[I])...);
        }
    }
    static HRESULT Call(void* self, VARIANT* args, VARIANT* retval) {
        return CallWith(static_cast<C*>(self), args, retval, std::make_index_sequence<kCount>{});
    }
};

}  // namespace dispatch_detail

// A method: Retval marks the last pointer parameter as the [out, retval].
template <auto Member, bool Retval = true>
constexpr DispMember DispMethod(const char16_t* name, DISPID id, const char* paramNames = nullptr,
                                WORD flags = 0) {
    using S = dispatch_detail::Signature<Member, Retval>;
    return {name, id, DispKind::Method, std::span<const DispParam>(S::kParams), &S::Call, paramNames, flags};
}
// A property get: one pointer parameter, the retval.
template <auto Member>
constexpr DispMember DispGet(const char16_t* name, DISPID id, const char* paramNames = nullptr, WORD flags = 0) {
    using S = dispatch_detail::Signature<Member, true>;
    static_assert(S::kCount == 1, "a property get takes only its retval");
    return {name, id, DispKind::PropertyGet, std::span<const DispParam>(S::kParams), &S::Call, paramNames, flags};
}
// A property put: one by-value parameter.
template <auto Member>
constexpr DispMember DispPut(const char16_t* name, DISPID id, const char* paramNames = nullptr, WORD flags = 0) {
    using S = dispatch_detail::Signature<Member, false>;
    static_assert(S::kCount == 1, "a property put takes one value");
    return {name, id, DispKind::PropertyPut, std::span<const DispParam>(S::kParams), &S::Call, paramNames, flags};
}

// ---- the engine ------------------------------------------------------------
class DispatchTable {
public:
    constexpr explicit DispatchTable(std::span<const DispMember> members) : members_(members) {}

    std::span<const DispMember> Members() const { return members_; }
    // Case-insensitive lookup of names[0]; further names (parameter names)
    // are not known and get DISPID_UNKNOWN with DISP_E_UNKNOWNNAME.
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, DISPID* ids) const;
    HRESULT Invoke(void* self, DISPID member, REFIID riid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* argError) const;
    // The member of that DISPID and kind, or null.
    const DispMember* Find(DISPID member, WORD flags) const;

private:
    std::span<const DispMember> members_;
};

// IDispatch of Derived (which implements Interface, an IDispatch) from the
// table that Derived::DispatchTableGet() answers.
template <class Interface, class Derived>
class DispatchImpl : public Interface {
public:
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info != nullptr) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        return Derived::DispatchTableGet().GetIDsOfNames(riid, names, count, ids);
    }
    HRESULT Invoke(DISPID member, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* argError) override {
        return Derived::DispatchTableGet().Invoke(static_cast<Derived*>(this), member, riid, flags, params, result,
                                                  exception, argError);
    }
};

// The DISPID an object gives a UTF-8 name (GetIDsOfNames with one name),
// DISPID_UNKNOWN when it does not know the name.
DISPID DispIdOfName(IDispatch* object, const char* name, LCID lcid = LOCALE_SYSTEM_DEFAULT);

}  // namespace kov::com
