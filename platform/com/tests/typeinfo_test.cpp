// Type information from static tables: attributes, members, vtable offsets,
// names, bases, coclasses and the module lock of held references.
#include "platform/com/typeinfo.h"

#include <gtest/gtest.h>

#include <string>

using namespace kov::com;

namespace {

struct IBase : IDispatch {
    virtual HRESULT get_Value(std::int32_t* pValue) = 0;
    virtual HRESULT put_Value(std::int32_t Value) = 0;
    virtual HRESULT Compare(BSTR Name, std::int32_t* pResult, std::int32_t* pRC) = 0;
};
struct IDerived : IBase {
    virtual HRESULT Hidden(std::int32_t Status) = 0;
};

constexpr GUID kBaseId = {1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr GUID kDerivedId = {1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
constexpr GUID kEventsId = {1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};
constexpr GUID kClassId = {1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 4}};
constexpr GUID kLibId = {1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 5}};

constexpr DispMember kBaseMembers[] = {
    DispGet<&IBase::get_Value>(u"Value", 7),
    DispPut<&IBase::put_Value>(u"Value", 7),
    DispMethod<&IBase::Compare>(u"Compare", 8, "(Name, [out] pResult, pRC)"),
};
constexpr DispMember kDerivedMembers[] = {
    DispMethod<&IDerived::Hidden, false>(u"Hidden", 9, "(Status)", kMemberHidden),
};
constexpr DispMember kEventMembers[] = {
    DispMethod<&IDerived::Hidden, false>(u"Happened", 2, "(Status)"),
};
constexpr TypeImplementation kClassOf[] = {{1, IMPLTYPEFLAG_FDEFAULT}, {2, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};
constexpr WORD kDual = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
const TypeDescription kTypes[] = {
    {u"IBase", TKIND_INTERFACE, kDual, &kBaseId, u"the base", kTypeBaseIDispatch, kBaseMembers, {}},
    {u"IDerived", TKIND_INTERFACE, kDual | TYPEFLAG_FHIDDEN, &kDerivedId, u"derived", 0, kDerivedMembers, {}},
    {u"_Events", TKIND_DISPATCH, TYPEFLAG_FDISPATCHABLE, &kEventsId, u"events", kTypeBaseIDispatch, kEventMembers, {}},
    {u"Thing", TKIND_COCLASS, TYPEFLAG_FCANCREATE, &kClassId, u"a thing", kTypeNoBase, {}, kClassOf},
};
const TypeLibraryDescription kLibrary = {u"ThingLib", &kLibId, 1, 0, 1033, SYS_WIN32, u"Thing Library", kTypes};

ComModule g_typeModule;

std::u16string Take(BSTR b) {
    std::u16string out(BstrView(b));
    SysFreeString(b);
    return out;
}

TEST(TypeInfoTest, InterfacesDescribeTheirMembersAndVtable) {
    ITypeInfo* derived = StaticTypeInfo(g_typeModule, kLibrary, kDerivedId);
    ASSERT_NE(derived, nullptr);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(derived->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
    EXPECT_EQ(attr->cFuncs, 1);
    EXPECT_EQ(attr->cImplTypes, 1);
    EXPECT_EQ(attr->wTypeFlags, kDual | TYPEFLAG_FHIDDEN);
    EXPECT_EQ(attr->cbSizeVft, (7 + 3 + 1) * sizeof(void*)) << "IDispatch, IBase, IDerived";
    derived->ReleaseTypeAttr(attr);

    FUNCDESC* f = nullptr;
    ASSERT_EQ(derived->GetFuncDesc(0, &f), S_OK);
    EXPECT_EQ(f->memid, 9);
    EXPECT_EQ(f->wFuncFlags, FUNCFLAG_FHIDDEN);
    EXPECT_EQ(f->oVft, static_cast<short>((7 + 3) * sizeof(void*)));
    EXPECT_EQ(f->elemdescFunc.vt, VT_HRESULT);
    derived->ReleaseFuncDesc(f);
    EXPECT_EQ(derived->GetFuncDesc(1, &f), TYPE_E_ELEMENTNOTFOUND);

    // The base through the reference; its members and their parameters.
    HREFTYPE ref = 0;
    ASSERT_EQ(derived->GetRefTypeOfImplType(0, &ref), S_OK);
    ITypeInfo* base = nullptr;
    ASSERT_EQ(derived->GetRefTypeInfo(ref, &base), S_OK);
    ASSERT_EQ(base->GetFuncDesc(2, &f), S_OK);
    EXPECT_EQ(f->invkind, INVOKE_FUNC);
    EXPECT_EQ(f->oVft, static_cast<short>(9 * sizeof(void*)));
    ASSERT_EQ(f->cParams, 3);
    EXPECT_EQ(f->lprgelemdescParam[0].vt, VT_BSTR);
    EXPECT_EQ(f->lprgelemdescParam[0].wParamFlags, PARAMFLAG_FIN);
    EXPECT_EQ(f->lprgelemdescParam[1].wParamFlags, PARAMFLAG_FOUT) << "written [out]";
    EXPECT_EQ(f->lprgelemdescParam[2].wParamFlags, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
    base->ReleaseFuncDesc(f);
    ASSERT_EQ(base->GetFuncDesc(1, &f), S_OK);
    EXPECT_EQ(f->invkind, INVOKE_PROPERTYPUT);
    base->ReleaseFuncDesc(f);

    BSTR names[4] = {};
    UINT count = 0;
    ASSERT_EQ(derived->GetNames(8, names, 4, &count), S_OK) << "found in the base";
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(Take(names[0]), u"Compare");
    EXPECT_EQ(Take(names[1]), u"Name");
    EXPECT_EQ(Take(names[2]), u"pResult");
    EXPECT_EQ(Take(names[3]), u"pRC");

    LPOLESTR lookup[] = {const_cast<LPOLESTR>(u"compare"), const_cast<LPOLESTR>(u"PRC")};
    MEMBERID ids[2] = {};
    EXPECT_EQ(derived->GetIDsOfNames(lookup, 2, ids), S_OK);
    EXPECT_EQ(ids[0], 8);
    EXPECT_EQ(ids[1], 2);

    // The chain ends in IDispatch and IUnknown.
    ITypeInfo* next = nullptr;
    ASSERT_EQ(base->GetRefTypeOfImplType(0, &ref), S_OK);
    ASSERT_EQ(base->GetRefTypeInfo(ref, &next), S_OK);
    BSTR name = nullptr;
    ASSERT_EQ(next->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(Take(name), u"IDispatch");
    next->Release();
    base->Release();
    derived->Release();
}

TEST(TypeInfoTest, LibraryCoclassAndModuleLock) {
    const long before = g_typeModule.LockCount();
    ITypeLib* lib = StaticTypeLibrary(g_typeModule, kLibrary);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(g_typeModule.LockCount(), before + 1) << "a held library keeps its module";
    EXPECT_EQ(lib->GetTypeInfoCount(), 4u);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, kLibId);
    EXPECT_EQ(attr->lcid, 1033u);
    lib->ReleaseTLibAttr(attr);
    BSTR name = nullptr, doc = nullptr;
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(Take(name), u"ThingLib");
    EXPECT_EQ(Take(doc), u"Thing Library");

    ITypeInfo* thing = nullptr;
    ASSERT_EQ(lib->GetTypeInfo(3, &thing), S_OK);
    int flags = 0;
    ASSERT_EQ(thing->GetImplTypeFlags(1, &flags), S_OK);
    EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
    HREFTYPE ref = 0;
    ASSERT_EQ(thing->GetRefTypeOfImplType(1, &ref), S_OK);
    ITypeInfo* events = nullptr;
    ASSERT_EQ(thing->GetRefTypeInfo(ref, &events), S_OK);
    FUNCDESC* f = nullptr;
    ASSERT_EQ(events->GetFuncDesc(0, &f), S_OK);
    EXPECT_EQ(f->funckind, FUNC_DISPATCH);
    EXPECT_EQ(f->elemdescFunc.vt, VT_VOID);
    events->ReleaseFuncDesc(f);
    ITypeLib* back = nullptr;
    UINT index = 99;
    ASSERT_EQ(events->GetContainingTypeLib(&back, &index), S_OK);
    EXPECT_EQ(back, lib);
    EXPECT_EQ(index, 2u);
    back->Release();
    events->Release();
    thing->Release();
    ITypeInfo* missing = nullptr;
    EXPECT_EQ(lib->GetTypeInfoOfGuid(IID_IClassFactory, &missing), TYPE_E_ELEMENTNOTFOUND);
    lib->Release();
    EXPECT_EQ(g_typeModule.LockCount(), before);
}

}  // namespace
