// The dispatch engine: name lookup and Invoke from a member table.
#include "platform/com/dispatch.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace kov::com {

namespace dispatch_engine {

// Resolves member names to DISPIDs and carries out late-bound calls by searching a static member
// table. A caller normally turns a name into a DISPID with GetIDsOfNames, then passes it to
// Invoke, which picks the entry by DISPID and kind, builds an argument array in declaration order
// and runs the entry's thunk. The table is only read; the arguments and return value of a call
// live on the stack. Names match without regard to case for ASCII and Latin-1 letters.
char16_t FoldCase(char16_t c) {
    if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c - u'A' + u'a');
    // Latin-1 capitals (not the multiplication sign)
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 0x20);
    return c;
}

bool SameName(const char16_t* a, const char16_t* b) {
    for (;; ++a, ++b) {
        if (FoldCase(*a) != FoldCase(*b)) return false;
        // Both texts end here, because only NUL folds to NUL.
        if (*a == 0) return true;
    }
}

// Arguments are coerced into a small local array; members have few parameters.
constexpr std::size_t kMaxParams = 16;

void FillException(EXCEPINFO* exception, const char16_t* member, const std::string& text) {
    if (exception == nullptr) return;
    // Clears every field first, so the ones not set below, such as the deferred fill-in pointer,
    // read as null or zero.
    std::memset(exception, 0, sizeof(EXCEPINFO));
    exception->bstrSource = SysAllocString(member);
    exception->bstrDescription = SysAllocStringUtf8(text);
    exception->scode = E_FAIL;
}

}  // namespace dispatch_engine

const DispMember* DispatchTable::Find(DISPID member, WORD flags) const {
    for (const DispMember& m : members_) {
        // The flags may combine kinds, for example method and property get (0x1 | 0x2 = 0x3); the
        // first entry in table order that matches one of them wins.
        if (m.dispid == member && (flags & static_cast<WORD>(m.kind)) != 0) return &m;
    }
    return nullptr;
}

HRESULT DispatchTable::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, DISPID* ids) const {
    if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (names == nullptr || ids == nullptr) return E_POINTER;
    if (count == 0) return S_OK;
    HRESULT hr = S_OK;
    ids[0] = DISPID_UNKNOWN;
    if (names[0] != nullptr) {
        for (const DispMember& m : members_) {
            if (dispatch_engine::SameName(m.name, names[0])) {
                ids[0] = m.dispid;
                break;
            }
        }
    }
    if (ids[0] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    // Any further name makes the whole call report DISP_E_UNKNOWNNAME, yet ids[0] keeps the DISPID
    // found for the first.
    for (UINT i = 1; i < count; ++i) {
        ids[i] = DISPID_UNKNOWN;
        hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT DispatchTable::Invoke(void* self, DISPID member, REFIID riid, WORD flags, DISPPARAMS* params,
                              VARIANT* result, EXCEPINFO* exception, UINT* argError) const {
    using namespace dispatch_engine;
    if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (params == nullptr) return E_INVALIDARG;
    const DispMember* m = Find(member, flags);
    if (m == nullptr) return DISP_E_MEMBERNOTFOUND;

    // A property put carries its value as the one named argument DISPID_PROPERTYPUT.
    if (m->kind == DispKind::PropertyPut) {
        if (params->cNamedArgs != 1 || params->rgdispidNamedArgs == nullptr ||
            params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) {
            return DISP_E_PARAMNOTFOUND;
        }
    } else if (params->cNamedArgs != 0) {
        return DISP_E_NONAMEDARGS;
    }

    const std::size_t total = m->params.size();
    const bool hasRetval = total > 0 && (m->params[total - 1].flags & kParamRetval) != 0;
    // The retval is delivered through result, so callers do not count it: a member with three
    // parameters, the last a retval, expects cArgs of 2.
    const std::size_t expected = hasRetval ? total - 1 : total;
    if (params->cArgs != expected) return DISP_E_BADPARAMCOUNT;
    if (expected > kMaxParams) return E_INVALIDARG;
    if (expected > 0 && params->rgvarg == nullptr) return E_INVALIDARG;

    VARIANT args[kMaxParams];
    // Marks the arguments that hold a converted copy. Only those are cleared by release; the
    // others share the caller's strings and interfaces, and clearing them would free what the
    // caller still owns.
    bool owned[kMaxParams] = {};
    auto release = [&]() {
        for (std::size_t i = 0; i < expected; ++i) {
            if (owned[i]) VariantClear(&args[i]);
        }
    };
    for (std::size_t i = 0; i < expected; ++i) {
        // With three arguments, parameter 0 is at rgvarg[2] and parameter 2 at rgvarg[0]. argError
        // reports this rgvarg index, not the parameter number.
        const UINT position = static_cast<UINT>(expected - 1 - i);  // index into rgvarg
        const VARIANT& given = params->rgvarg[position];
        const DispParam& p = m->params[i];
        if ((p.vt & VT_BYREF) != 0) {
            // No conversion here: the member writes through this pointer, so the caller's variable
            // must already have the declared type.
            if (given.vt != p.vt || given.byref == nullptr) {
                release();
                if (argError != nullptr) *argError = position;
                return DISP_E_TYPEMISMATCH;
            }
            args[i] = given;
        } else if (given.vt == p.vt) {
            args[i] = given;  // borrowed: the caller keeps ownership
        } else {
            VariantInit(&args[i]);
            const HRESULT hr = VariantChangeType(&args[i], &given, 0, p.vt);
            if (FAILED(hr)) {
                release();
                if (argError != nullptr) *argError = position;
                return hr;
            }
            owned[i] = true;
        }
    }

    VARIANT retval;
    VariantInit(&retval);
    HRESULT hr = S_OK;
    // Exceptions stop here, so none thrown by the member passes through Invoke to its caller.
    try {
        hr = m->call(self, args, &retval);
    } catch (const std::exception& e) {
        FillException(exception, m->name, e.what());
        hr = DISP_E_EXCEPTION;
    } catch (...) {
        FillException(exception, m->name, "unknown exception");
        hr = DISP_E_EXCEPTION;
    }
    release();
    // The thunk writes only the value field, so the type is set here, without VT_BYREF: a
    // parameter declared VT_I4 | VT_BYREF comes back as plain VT_I4.
    if (hasRetval) retval.vt = static_cast<VARTYPE>(m->params[total - 1].vt & ~VT_BYREF);
    // After an exception, or with no retval declared, the result handed back is empty.
    if (hr == DISP_E_EXCEPTION || !hasRetval) {
        VariantClear(&retval);
    }
    if (result != nullptr) {
        *result = retval;  // the caller owns what the retval holds
    } else {
        // Nobody takes the value, so it is released here.
        VariantClear(&retval);
    }
    return hr;
}

DISPID DispIdOfName(IDispatch* object, const char* name, LCID lcid) {
    const std::u16string wide = Utf8ToUtf16(name);
    // GetIDsOfNames takes non-const names, hence the cast; wide owns the characters and must
    // outlive the call.
    LPOLESTR names[] = {const_cast<LPOLESTR>(wide.c_str())};
    DISPID id = DISPID_UNKNOWN;
    if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, lcid, &id))) return DISPID_UNKNOWN;
    return id;
}

}  // namespace kov::com
