// The basic types of the component model: result codes with the Windows
// values, GUIDs and their text form, 16-bit text, BSTR and VARIANT.
//
// OPOS "long" is 32 bits everywhere, so the integer types are fixed-width;
// 16-bit text is char16_t. This folder is a platform stand-in: it includes no
// system code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/utf16/utf16.h"

namespace kov::com {

// ---- integers and results --------------------------------------------------
using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using UINT = std::uint32_t;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using BOOL = std::int32_t;
using LCID = std::uint32_t;
using DISPID = std::int32_t;
using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;

constexpr HRESULT Hr(std::uint32_t value) { return static_cast<HRESULT>(value); }
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = Hr(0x80004001);
constexpr HRESULT E_NOINTERFACE = Hr(0x80004002);
constexpr HRESULT E_POINTER = Hr(0x80004003);
constexpr HRESULT E_ABORT = Hr(0x80004004);
constexpr HRESULT E_FAIL = Hr(0x80004005);
constexpr HRESULT E_UNEXPECTED = Hr(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = Hr(0x80070005);
constexpr HRESULT E_HANDLE = Hr(0x80070006);
constexpr HRESULT E_OUTOFMEMORY = Hr(0x8007000E);
constexpr HRESULT E_INVALIDARG = Hr(0x80070057);

constexpr HRESULT DISP_E_UNKNOWNINTERFACE = Hr(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = Hr(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = Hr(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = Hr(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = Hr(0x80020006);
constexpr HRESULT DISP_E_NONAMEDARGS = Hr(0x80020007);
constexpr HRESULT DISP_E_BADVARTYPE = Hr(0x80020008);
constexpr HRESULT DISP_E_EXCEPTION = Hr(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = Hr(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = Hr(0x8002000B);
constexpr HRESULT DISP_E_BADPARAMCOUNT = Hr(0x8002000E);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = Hr(0x8002000F);

constexpr HRESULT CLASS_E_NOAGGREGATION = Hr(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = Hr(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = Hr(0x80040154);
constexpr HRESULT CO_E_CLASSSTRING = Hr(0x800401F3);
constexpr HRESULT CONNECT_E_NOCONNECTION = Hr(0x80040200);
constexpr HRESULT CONNECT_E_ADVISELIMIT = Hr(0x80040201);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = Hr(0x80040202);

constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

// ---- GUIDs -----------------------------------------------------------------
struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }

constexpr IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case digits (38 characters).
std::string GuidToString(const GUID& guid);
std::u16string GuidToWideString(const GUID& guid);
// Parses the braced form (hex digits of either case); false (out unchanged) otherwise.
bool GuidFromString(std::string_view text, GUID* out);
bool GuidFromString(std::u16string_view text, GUID* out);
// Writes the braced form with its NUL into buf; returns the characters written
// with the NUL (39), or 0 when cchMax is below 39.
int StringFromGUID2(const GUID& guid, char16_t* buf, int cchMax);

// ---- 16-bit text -----------------------------------------------------------
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

// UTF-8 <-> UTF-16 (platform/utf16), under this model's names too.
using kov::Utf16ToUtf8;
using kov::Utf8ToUtf16;

// ---- BSTR ------------------------------------------------------------------
// A BSTR points at 16-bit text that follows a 32-bit byte length and is
// followed by a 16-bit NUL. Byte lengths may be odd (SysAllocStringByteLen).
// A null BSTR is a valid empty text.
using BSTR = OLECHAR*;

BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);       // length in characters; text may be null
BSTR SysAllocStringByteLen(const char* bytes, UINT byteLength);  // bytes may be null
// Frees *bstr and replaces it by a new copy; FALSE (nothing changed) when out of memory.
BOOL SysReAllocString(BSTR* bstr, const OLECHAR* text);
BOOL SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT length);
void SysFreeString(BSTR bstr);
UINT SysStringLen(BSTR bstr);      // characters (byte length / 2); 0 for null
UINT SysStringByteLen(BSTR bstr);  // bytes; 0 for null
// A copy of the same byte length (odd lengths and NUL characters kept); null for null.
BSTR SysCopyString(BSTR bstr);
// Convenience: a BSTR of a UTF-16 or UTF-8 text.
BSTR SysAllocString(std::u16string_view text);
BSTR SysAllocStringUtf8(std::string_view text);
// The whole text of a BSTR (NUL characters included).
inline std::u16string_view BstrView(BSTR bstr) { return {bstr ? bstr : u"", SysStringLen(bstr)}; }

// Owns one BSTR; a copy duplicates it with its byte length (odd lengths and
// NUL characters kept).
class ComBstr {
public:
    ComBstr() = default;
    // Adopts bstr.
    explicit ComBstr(BSTR bstr) : b_(bstr) {}
    static ComBstr Copy(BSTR bstr) { return ComBstr(SysCopyString(bstr)); }
    ComBstr(const ComBstr& o) : b_(SysCopyString(o.b_)) {}
    ComBstr(ComBstr&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
    ComBstr& operator=(ComBstr o) noexcept {
        BSTR t = b_;
        b_ = o.b_;
        o.b_ = t;
        return *this;
    }
    ~ComBstr() { SysFreeString(b_); }
    BSTR Get() const { return b_; }
    // Hands the BSTR to the caller.
    BSTR Detach() {
        BSTR t = b_;
        b_ = nullptr;
        return t;
    }
    UINT ByteLength() const { return SysStringByteLen(b_); }

private:
    BSTR b_ = nullptr;
};

// ---- VARIANT ---------------------------------------------------------------
enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I4 = 3,
    VT_CY = 6,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_UI8 = 21,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Currency: a fixed-point number scaled by 10000.
struct CY {
    std::int64_t int64;
};

struct IUnknown;
struct IDispatch;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        std::int32_t lVal;
        VARIANT_BOOL boolVal;
        BSTR bstrVal;
        IDispatch* pdispVal;
        IUnknown* punkVal;
        std::uint64_t ullVal;
        CY cyVal;
        std::int32_t* plVal;
        VARIANT_BOOL* pboolVal;
        BSTR* pbstrVal;
        IDispatch** ppdispVal;
        IUnknown** ppunkVal;
        std::uint64_t* pullVal;
        CY* pcyVal;
        VARIANT* pvarVal;
        void* byref;
    };
};
using VARIANTARG = VARIANT;
static_assert(sizeof(VARIANT) == 16 || sizeof(void*) == 4, "VARIANT is 16 bytes on 64-bit");

// VariantChangeType flag: BOOL becomes "True"/"False" instead of "-1"/"0".
constexpr WORD VARIANT_ALPHABOOL = 0x2;

void VariantInit(VARIANT* v);
// Frees what v owns (BSTR, interface reference) and leaves it VT_EMPTY.
// DISP_E_BADVARTYPE for a type this model does not know (v is left alone).
HRESULT VariantClear(VARIANT* v);
// dest becomes a deep copy of src (BSTR duplicated, interfaces AddRef'd);
// a by-reference src is copied as the same reference.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// Like VariantCopy, but a by-reference src is copied as the value it points at.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src);
// Converts src (by-reference sources are read through) to type vt into dest;
// dest may be src. Failures: DISP_E_TYPEMISMATCH (no conversion),
// DISP_E_OVERFLOW (value out of range), DISP_E_BADVARTYPE; dest is then unchanged.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, WORD flags, VARTYPE vt);

// Small constructors for tests and callers.
VARIANT VariantI4(std::int32_t value);
VARIANT VariantBool(bool value);
VARIANT VariantUI8(std::uint64_t value);
VARIANT VariantCY(std::int64_t scaled);
// Takes ownership of bstr.
VARIANT VariantBstr(BSTR bstr);

// ---- dispatch arguments ----------------------------------------------------
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;

constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

// Arguments of IDispatch::Invoke: rgvarg holds the LAST argument first.
struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    HRESULT scode;
};

}  // namespace kov::com
