// Type libraries and type infos from static description tables.
#include "platform/com/typeinfo.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kov::com {

namespace typeinfo_detail {

// Type references below this value are indexes into the same library, so the two ranges stay apart
// as long as a library has fewer than 65536 types. GetRefTypeInfo subtracts it to get the index
// into kBuiltinTypes.
constexpr HREFTYPE kBuiltinRef = 0x10000;  // + 0 IUnknown, + 1 IDispatch
// QueryInterface, AddRef and Release.
constexpr UINT kIUnknownSlots = 3;
// The three of IUnknown plus GetTypeInfoCount, GetTypeInfo, GetIDsOfNames and Invoke.
constexpr UINT kIDispatchSlots = 7;

// Folds ASCII letters only; any other character compares exactly.
char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool SameName(std::u16string_view a, const char16_t* b) {
    if (b == nullptr) return false;
    std::size_t i = 0;
    for (; i < a.size(); ++i) {
        if (b[i] == 0 || Fold(a[i]) != Fold(b[i])) return false;
    }
    // The view has ended, so b must end here too; otherwise "Read" would match "ReadAll". The
    // loop's test for zero covers the opposite case, where b is the shorter one.
    return b[i] == 0;
}

struct MemberNames {
    // The two vectors run in parallel: ParseNames adds to both or to neither, so outOnly[i]
    // belongs to params[i].
    std::vector<std::u16string> params;
    std::vector<bool> outOnly;
};

// "(Station, [out] pResult, pRC)" or a declaration list "(Long Station,
// KOV_COM_OUT Long* pResult, Long* pRC)" -> the names (the last identifier of
// each piece), with the out-only marks.
MemberNames ParseNames(const char* text) {
    // A null text gives no names, which GetFuncDesc and GetNames accept. For "(Station, [out]
    // pResult, pRC)" the result is Station, pResult, pRC with the marks false, true, false.
    MemberNames out;
    if (text == nullptr) return out;
    std::string current;
    auto isName = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    auto flush = [&] {
        // Must look at the whole piece before the name is cut out of it, since the mark stands in
        // front of the name.
        const bool outOnly = current.find("[out]") != std::string::npos ||
                             current.find("KOV_COM_OUT") != std::string::npos;
        // Works backwards: first over trailing blanks and symbols, then over the identifier.
        // "Long* pResult" thus gives pResult, and the type in front is dropped.
        std::size_t end = current.size();
        while (end > 0 && !isName(current[end - 1])) --end;
        std::size_t begin = end;
        while (begin > 0 && isName(current[begin - 1])) --begin;
        // A piece without an identifier adds nothing, so "()" and an empty text give no
        // parameters.
        if (end > begin) {
            out.params.push_back(Utf8ToUtf16(current.substr(begin, end - begin)));
            out.outOnly.push_back(outOnly);
        }
        current.clear();
    };
    for (const char* p = text; *p != 0; ++p) {
        // Parentheses are dropped wherever they stand, but square brackets are kept because the
        // "[out]" test needs them.
        if (*p == '(' || *p == ')') continue;
        if (*p == ',') {
            flush();
        } else {
            current.push_back(*p);
        }
    }
    // The last piece has no comma after it and would be lost without this call.
    flush();
    return out;
}

// Declared ahead because the two classes need each other: a type info keeps a reference to its
// library, and the library creates and owns its type infos. Methods that use Library are therefore
// defined below it.
class Library;

// One type of a library. References lock the module; the object lives as
// long as its library (the process).
class TypeInfoObject final : public ITypeInfo {
public:
    TypeInfoObject(Library& lib, UINT index, const TypeDescription& desc);

    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return ComQueryInterface(riid, ppv, {{&IID_ITypeInfo, static_cast<ITypeInfo*>(this)}});
    }

    HRESULT GetTypeAttr(TYPEATTR** attr) override;
    HRESULT GetFuncDesc(UINT index, FUNCDESC** desc) override;
    HRESULT GetNames(MEMBERID id, BSTR* names, UINT maxNames, UINT* count) override;
    HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* ref) override;
    HRESULT GetImplTypeFlags(UINT index, int* flags) override;
    HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override;
    HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) override;
    HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) override;
    HRESULT GetContainingTypeLib(ITypeLib** lib, UINT* index) override;
    void ReleaseTypeAttr(TYPEATTR* attr) override { delete attr; }
    void ReleaseFuncDesc(FUNCDESC* desc) override {
        // The parameter array is a separate allocation made by GetFuncDesc, so it has to go before
        // the descriptor that points to it.
        if (desc != nullptr) delete[] desc->lprgelemdescParam;
        delete desc;
    }

    const TypeDescription& Description() const { return desc_; }
    // Vtable slots of this interface with the inherited ones.
    UINT Slots() const;
    // The type that defines the member named name (this or a base), or null; *member its index.
    const TypeInfoObject* FindMember(const char16_t* name, std::size_t* member) const;

private:
    // The pointer is borrowed: no module lock is taken for it, so it must not be released or
    // handed to a client as it is.
    const TypeInfoObject* Base() const;
    const DispMember* MemberOf(MEMBERID id, std::size_t* index) const;

    Library& lib_;
    const UINT index_;
    // A reference into the caller's table, not a copy, so the table must live as long as the
    // library, which is never freed.
    const TypeDescription& desc_;
    // Parsed once in the constructor and in the order of desc_.members, so one index serves both.
    std::vector<MemberNames> names_;  // per member
};

class Library final : public ITypeLib {
public:
    Library(ComModule& module, const TypeLibraryDescription& desc) : module_(module), desc_(desc) {
        for (std::size_t i = 0; i < desc.types.size(); ++i) {
            // Created in table order, so types_[i] describes desc_.types[i]; the index lookups
            // below and the references between types depend on that.
            types_.push_back(std::make_unique<TypeInfoObject>(*this, static_cast<UINT>(i), desc.types[i]));
        }
    }

    ULONG AddRef() override {
        // The module's lock stands in for a reference count. The returned 2 here and 1 in Release
        // are constants, so callers can't learn from them how many references remain.
        module_.Lock();
        return 2;
    }
    ULONG Release() override {
        module_.Unlock();
        return 1;
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return ComQueryInterface(riid, ppv, {{&IID_ITypeLib, static_cast<ITypeLib*>(this)}});
    }

    UINT GetTypeInfoCount() override { return static_cast<UINT>(types_.size()); }
    HRESULT GetTypeInfo(UINT index, ITypeInfo** info) override {
        if (info == nullptr) return E_POINTER;
        *info = nullptr;
        if (index >= types_.size()) return TYPE_E_ELEMENTNOTFOUND;
        // The reference belongs to the caller, who must release it or the module stays locked.
        types_[index]->AddRef();
        *info = types_[index].get();
        return S_OK;
    }
    HRESULT GetTypeInfoType(UINT index, TYPEKIND* kind) override {
        if (kind == nullptr) return E_POINTER;
        if (index >= types_.size()) return TYPE_E_ELEMENTNOTFOUND;
        *kind = desc_.types[index].kind;
        return S_OK;
    }
    HRESULT GetTypeInfoOfGuid(REFIID guid, ITypeInfo** info) override {
        if (info == nullptr) return E_POINTER;
        *info = nullptr;
        for (UINT i = 0; i < types_.size(); ++i) {
            // Types without a GUID are passed over; the first match wins, and GetTypeInfo takes
            // the reference for the caller.
            if (desc_.types[i].guid != nullptr && *desc_.types[i].guid == guid) return GetTypeInfo(i, info);
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT GetLibAttr(TLIBATTR** attr) override {
        if (attr == nullptr) return E_POINTER;
        *attr = new (std::nothrow)
            TLIBATTR{*desc_.libid, desc_.lcid, desc_.syskind, desc_.majorVersion, desc_.minorVersion, 0};
        // The caller owns this copy and gives it back through ReleaseTLibAttr, which deletes it.
        return *attr != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT GetDocumentation(int index, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) override {
        // Index -1 means the library itself; other valid indexes are passed on to the type, with
        // MEMBERID_NIL asking for the type's own text.
        if (index == -1) {
            if (name != nullptr) *name = SysAllocString(desc_.name);
            if (doc != nullptr) *doc = SysAllocString(desc_.doc);
            if (helpContext != nullptr) *helpContext = 0;
            if (helpFile != nullptr) *helpFile = nullptr;
            return S_OK;
        }
        if (index < 0 || static_cast<std::size_t>(index) >= types_.size()) return TYPE_E_ELEMENTNOTFOUND;
        return types_[static_cast<std::size_t>(index)]->GetDocumentation(MEMBERID_NIL, name, doc, helpContext,
                                                                           helpFile);
    }
    void ReleaseTLibAttr(TLIBATTR* attr) override { delete attr; }

    ComModule& Module() { return module_; }
    // Returns a borrowed pointer without locking the module, unlike GetTypeInfo, and null when the
    // index is out of range.
    TypeInfoObject* Type(std::size_t index) { return index < types_.size() ? types_[index].get() : nullptr; }

private:
    ComModule& module_;
    const TypeLibraryDescription& desc_;
    std::vector<std::unique_ptr<TypeInfoObject>> types_;
};

// IUnknown and IDispatch, the bases the libraries import (their members are not listed).
const TypeDescription kBuiltinTypes[] = {
    {u"IUnknown", TKIND_INTERFACE, 0, &IID_IUnknown, nullptr, kTypeNoBase, {}, {}},
    {u"IDispatch", TKIND_INTERFACE, 0, &IID_IDispatch, nullptr, kTypeBaseIUnknown, {}, {}},
};
constexpr GUID kStdOleLibId = {0x00020430, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The order of kBuiltinTypes matters: Base asks for Type(0) and Type(1), and kBuiltinRef + 0 and +
// 1 name the same two entries.
const TypeLibraryDescription kBuiltinLibrary = {u"stdole", &kStdOleLibId, 2, 0, 0, SYS_WIN32, u"OLE Automation",
                                                kBuiltinTypes};

struct Libraries {
    std::mutex lock;
    std::map<const TypeLibraryDescription*, Library*> all;  // never freed: hosts may hold references to the end
};

Libraries& AllLibraries() {
    // A heap object behind a static pointer is not destroyed at process exit, so a late call still
    // finds the map and its mutex intact. The language makes the first initialisation thread-safe.
    static Libraries* libraries = new Libraries();
    return *libraries;
}

Library& LibraryOf(ComModule& module, const TypeLibraryDescription& desc) {
    Libraries& l = AllLibraries();
    std::lock_guard<std::mutex> guard(l.lock);
    // The key is the address of the description, so two equal tables at different addresses give
    // two libraries. Taking the slot by reference lets the next line fill the entry just created.
    Library*& lib = l.all[&desc];
    // Runs with the mutex held, and the mutex is not recursive: the constructors of Library and
    // TypeInfoObject must not call LibraryOf, Builtins or Base, or the thread would deadlock. The
    // module argument matters only for the call that creates the entry.
    if (lib == nullptr) lib = new Library(module, desc);
    return *lib;
}

Library& Builtins(ComModule& module) { return LibraryOf(module, kBuiltinLibrary); }

TypeInfoObject::TypeInfoObject(Library& lib, UINT index, const TypeDescription& desc)
    : lib_(lib), index_(index), desc_(desc) {
    for (const DispMember& m : desc.members) names_.push_back(ParseNames(m.paramNames));
}

ULONG TypeInfoObject::AddRef() {
    lib_.Module().Lock();
    return 2;
}

ULONG TypeInfoObject::Release() {
    lib_.Module().Unlock();
    return 1;
}

const TypeInfoObject* TypeInfoObject::Base() const {
    // A base of zero or more is an index into the same library. The two named markers can be
    // reached only because they are negative.
    if (desc_.base >= 0) return lib_.Type(static_cast<std::size_t>(desc_.base));
    if (desc_.base == kTypeBaseIUnknown) return Builtins(lib_.Module()).Type(0);
    if (desc_.base == kTypeBaseIDispatch) return Builtins(lib_.Module()).Type(1);
    return nullptr;
}

UINT TypeInfoObject::Slots() const {
    // Other kinds report no vtable, whatever members they list.
    if (desc_.kind != TKIND_INTERFACE) return 0;
    // The two built-in interfaces list no members, so counting them would give 0; their sizes are
    // fixed here, and the recursion ends with them.
    if (desc_.guid != nullptr && *desc_.guid == IID_IUnknown) return kIUnknownSlots;
    if (desc_.guid != nullptr && *desc_.guid == IID_IDispatch) return kIDispatchSlots;
    const TypeInfoObject* base = Base();
    // Own members follow the inherited ones. An interface on IDispatch with 3 members has 7 + 3 =
    // 10 slots.
    return (base != nullptr ? base->Slots() : 0) + static_cast<UINT>(desc_.members.size());
}

// Searches this type alone and sets *index only on a match. GetNames moves on to the base itself
// when it gets null.
const DispMember* TypeInfoObject::MemberOf(MEMBERID id, std::size_t* index) const {
    for (std::size_t i = 0; i < desc_.members.size(); ++i) {
        if (desc_.members[i].dispid == id) {
            *index = i;
            return &desc_.members[i];
        }
    }
    return nullptr;
}

const TypeInfoObject* TypeInfoObject::FindMember(const char16_t* name, std::size_t* member) const {
    // Goes from the derived type to its bases, so a member of the same name in the derived type
    // hides the inherited one. The index found belongs to the returned type, not to this.
    for (const TypeInfoObject* t = this; t != nullptr; t = t->Base()) {
        for (std::size_t i = 0; i < t->desc_.members.size(); ++i) {
            if (SameName(t->desc_.members[i].name, name)) {
                *member = i;
                return t;
            }
        }
    }
    return nullptr;
}

HRESULT TypeInfoObject::GetTypeAttr(TYPEATTR** attr) {
    if (attr == nullptr) return E_POINTER;
    const bool isClass = desc_.kind == TKIND_COCLASS;
    // A coclass lists the interfaces it implements in classOf, so its base field is not consulted;
    // any other type implements one base or none.
    const bool hasBase = !isClass && desc_.base != kTypeNoBase;
    *attr = new (std::nothrow) TYPEATTR{
        desc_.guid != nullptr ? *desc_.guid : IID_NULL,
        0,
        desc_.kind,
        static_cast<WORD>(desc_.members.size()),
        static_cast<WORD>(isClass ? desc_.classOf.size() : (hasBase ? 1 : 0)),
        static_cast<WORD>(Slots() * sizeof(void*)),
        desc_.flags,
        0,
        0};
    return *attr != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT TypeInfoObject::GetFuncDesc(UINT index, FUNCDESC** desc) {
    if (desc == nullptr) return E_POINTER;
    *desc = nullptr;
    if (index >= desc_.members.size()) return TYPE_E_ELEMENTNOTFOUND;
    const DispMember& m = desc_.members[index];
    const MemberNames& names = names_[index];
    // One element more than the parameters need, so even a member without parameters gets an array
    // with an element in it. cParams carries the true count.
    auto* params = new (std::nothrow) ELEMDESC[m.params.size() + 1];
    auto* out = new (std::nothrow) FUNCDESC{};
    if (params == nullptr || out == nullptr) {
        // Either allocation may have failed alone; deleting a null pointer does nothing, so both
        // can be released without asking which.
        delete[] params;
        delete out;
        return E_OUTOFMEMORY;
    }
    for (std::size_t i = 0; i < m.params.size(); ++i) {
        // The name list may be shorter than the parameter list, hence the bounds check; a
        // parameter without a name keeps the flags of the table.
        const bool outOnly = i < names.outOnly.size() && names.outOnly[i];
        // An out-only mark replaces the table's flags instead of adding to them.
        params[i] = ELEMDESC{m.params[i].vt, outOnly ? static_cast<WORD>(PARAMFLAG_FOUT) : static_cast<WORD>(m.params[i].flags)};
    }
    const bool dispatchOnly = desc_.kind == TKIND_DISPATCH;
    // Inherited slots come first. With IDispatch as base, the member at index 2 lies in slot 7 + 2
    // = 9, at offset 36 with 4-byte pointers.
    const UINT base = Base() != nullptr ? Base()->Slots() : 0;
    out->memid = m.dispid;
    out->funckind = dispatchOnly ? FUNC_DISPATCH : FUNC_PUREVIRTUAL;
    // A plain numeric cast, so the values of the table's kind must match those of INVOKEKIND.
    out->invkind = static_cast<INVOKEKIND>(static_cast<int>(m.kind));
    out->cParams = static_cast<short>(m.params.size());
    out->oVft = dispatchOnly ? 0 : static_cast<short>((base + index) * sizeof(void*));
    out->wFuncFlags = m.flags;
    // A vtable method returns an HRESULT, while a member of a pure dispatch interface is reported
    // as void and has no vtable offset.
    out->elemdescFunc = ELEMDESC{dispatchOnly ? VT_VOID : VT_HRESULT, 0};
    out->lprgelemdescParam = params;
    *desc = out;
    return S_OK;
}

HRESULT TypeInfoObject::GetNames(MEMBERID id, BSTR* names, UINT maxNames, UINT* count) {
    if (names == nullptr || count == nullptr) return E_POINTER;
    *count = 0;
    std::size_t index = 0;
    const DispMember* m = MemberOf(id, &index);
    if (m == nullptr) {
        const TypeInfoObject* base = Base();
        // An inherited member is answered by the type that defines it, at any depth. The cast is
        // needed because Base returns a const pointer and the interface method is not const.
        return base != nullptr ? const_cast<TypeInfoObject*>(base)->GetNames(id, names, maxNames, count)
                               : TYPE_E_ELEMENTNOTFOUND;
    }
    if (maxNames == 0) return S_OK;
    // The member's name comes first, then its parameters in order. With maxNames 2 and three
    // parameters, the caller gets the member and the first parameter, and *count is 2. The caller
    // owns the strings.
    names[(*count)++] = SysAllocString(m->name);
    for (const std::u16string& p : names_[index].params) {
        if (*count >= maxNames) break;
        names[(*count)++] = SysAllocString(p);
    }
    return S_OK;
}

HRESULT TypeInfoObject::GetRefTypeOfImplType(UINT index, HREFTYPE* ref) {
    if (ref == nullptr) return E_POINTER;
    if (desc_.kind == TKIND_COCLASS) {
        if (index >= desc_.classOf.size()) return TYPE_E_ELEMENTNOTFOUND;
        *ref = static_cast<HREFTYPE>(desc_.classOf[index].type);
        return S_OK;
    }
    // An interface has at most one base, so 0 is the only index that can succeed.
    if (index != 0 || desc_.base == kTypeNoBase) return TYPE_E_ELEMENTNOTFOUND;
    if (desc_.base == kTypeBaseIUnknown) {
        *ref = kBuiltinRef;
    } else if (desc_.base == kTypeBaseIDispatch) {
        *ref = kBuiltinRef + 1;
    } else {
        *ref = static_cast<HREFTYPE>(desc_.base);
    }
    return S_OK;
}

HRESULT TypeInfoObject::GetImplTypeFlags(UINT index, int* flags) {
    if (flags == nullptr) return E_POINTER;
    *flags = 0;
    // A base interface carries no flags: index 0 succeeds with the 0 set above if there is a base.
    if (desc_.kind != TKIND_COCLASS) return index == 0 && desc_.base != kTypeNoBase ? S_OK : TYPE_E_ELEMENTNOTFOUND;
    if (index >= desc_.classOf.size()) return TYPE_E_ELEMENTNOTFOUND;
    *flags = desc_.classOf[index].flags;
    return S_OK;
}

HRESULT TypeInfoObject::GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) {
    if (names == nullptr || ids == nullptr) return E_POINTER;
    if (count == 0) return S_OK;
    // Preset so that names which are not found stay marked, also on the early return below.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    std::size_t member = 0;
    // The first name is the member, and the rest are parameters of that member; they are looked up
    // in the type that defines it, which may be a base.
    const TypeInfoObject* owner = FindMember(names[0], &member);
    if (owner == nullptr) return DISP_E_UNKNOWNNAME;
    ids[0] = owner->desc_.members[member].dispid;
    HRESULT hr = S_OK;
    const std::vector<std::u16string>& params = owner->names_[member].params;
    for (UINT i = 1; i < count; ++i) {
        for (std::size_t p = 0; p < params.size(); ++p) {
            // A parameter's id is its zero-based position: for (Station, pResult, pRC) the name
            // pRC gives 2.
            if (SameName(params[p], names[i])) ids[i] = static_cast<MEMBERID>(p);
        }
        // The loop goes on after a miss, so the caller sees the ids of all names that were found
        // along with the error.
        if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT TypeInfoObject::GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) {
    const char16_t* n = desc_.name;
    const char16_t* d = desc_.doc;
    if (id != MEMBERID_NIL) {
        std::size_t index = 0;
        const DispMember* m = MemberOf(id, &index);
        if (m == nullptr) return TYPE_E_ELEMENTNOTFOUND;
        n = m->name;
        // Members have no description text in the result; clearing d keeps the type's own text
        // from being returned for them.
        d = nullptr;
    }
    if (name != nullptr) *name = SysAllocString(n);
    if (doc != nullptr) *doc = d != nullptr ? SysAllocString(d) : nullptr;
    if (helpContext != nullptr) *helpContext = 0;
    if (helpFile != nullptr) *helpFile = nullptr;
    return S_OK;
}

HRESULT TypeInfoObject::GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    // Clients get the same kind of reference for built-in bases as for local types. 0x10001
    // becomes index 1, IDispatch; a number beyond the built-in types fails in GetTypeInfo.
    if (ref >= kBuiltinRef) return Builtins(lib_.Module()).GetTypeInfo(ref - kBuiltinRef, info);
    return lib_.GetTypeInfo(ref, info);
}

HRESULT TypeInfoObject::GetContainingTypeLib(ITypeLib** lib, UINT* index) {
    if (lib == nullptr) return E_POINTER;
    // Taken for the caller, who must release the library pointer.
    lib_.AddRef();
    *lib = &lib_;
    if (index != nullptr) *index = index_;
    return S_OK;
}

}  // namespace typeinfo_detail

ITypeLib* StaticTypeLibrary(ComModule& module, const TypeLibraryDescription& description) {
    typeinfo_detail::Library& lib = typeinfo_detail::LibraryOf(module, description);
    // The returned pointer carries one module lock, which the caller gives back through Release.
    lib.AddRef();
    return &lib;
}

ITypeInfo* StaticTypeInfo(ComModule& module, const TypeLibraryDescription& description, REFIID guid) {
    ITypeInfo* info = nullptr;
    // The result code is dropped because a GUID that isn't listed leaves info null. On success the
    // reference already taken by the lookup passes to the caller.
    typeinfo_detail::LibraryOf(module, description).GetTypeInfoOfGuid(guid, &info);
    return info;
}

HRESULT GetStaticTypeInfo(ComModule& module, const TypeLibraryDescription& description, REFIID guid, UINT index,
                          ITypeInfo** info) {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    // There is a single type info per object, so 0 is the only valid index.
    if (index != 0) return DISP_E_BADINDEX;
    *info = StaticTypeInfo(module, description, guid);
    // A null here means that the description has no type with this GUID, a mismatch between the
    // tables and not a mistake of the client.
    return *info != nullptr ? S_OK : E_UNEXPECTED;
}

HRESULT GetStaticClassInfo(ComModule& module, const TypeLibraryDescription& description, REFCLSID clsid,
                           ITypeInfo** info) {
    if (info == nullptr) return E_POINTER;
    *info = StaticTypeInfo(module, description, clsid);
    return *info != nullptr ? S_OK : E_UNEXPECTED;
}

HRESULT GetDefaultSourceGuid(DWORD kind, REFIID events, GUID* guid) {
    if (guid == nullptr) return E_POINTER;
    // One kind of GUID is supported; for any other, *guid is left untouched.
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) return E_INVALIDARG;
    *guid = events;
    return S_OK;
}

}  // namespace kov::com
