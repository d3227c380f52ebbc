// Type information from static tables: attributes, members, vtable offsets,
// names, bases, coclasses and the module lock of held references; the
// answers of an object described there and of its one connection point.
#include "platform/com/typeinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/com/object.h"

using namespace kov::com;

namespace {

// Describes two interfaces, an event interface and a class in static tables and reads them back
// through ITypeInfo and ITypeLib. The interfaces exist for their signatures and vtable order and
// are never implemented here; member tables feed kTypes, and kTypes feeds kLibrary. Entries refer
// to each other by their index in kTypes, so its order is part of the data. Attributes,
// descriptions, strings and interface pointers obtained from a call are handed back by the tests,
// since references count against the module.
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

// The order follows the vtable, which the offsets below rely on. The text gives parameter names
// for GetNames and can override a direction: [out] makes pResult a plain output, while the
// unmarked last pointer pRC becomes the return value.
constexpr DispMember kBaseMembers[] = {
    DispGet<&IBase::get_Value>(u"Value", 7),
    DispPut<&IBase::put_Value>(u"Value", 7),
    DispMethod<&IBase::Compare>(u"Compare", 8, "(Name, [out] pResult, pRC)"),
};
constexpr DispMember kDerivedMembers[] = {
    DispMethod<&IDerived::Hidden, false>(u"Hidden", 9, "(Status)", kMemberHidden),
};
// Borrows the signature of IDerived::Hidden for an event. Name and DISPID come from this entry, so
// the event is Happened with id 2 and has nothing to do with the hidden member.
constexpr DispMember kEventMembers[] = {
    DispMethod<&IDerived::Hidden, false>(u"Happened", 2, "(Status)"),
};
// The numbers are indexes into kTypes: 1 is IDerived, the default interface, and 2 is _Events, the
// default source of events.
constexpr TypeImplementation kClassOf[] = {{1, IMPLTYPEFLAG_FDEFAULT}, {2, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};
constexpr WORD kDual = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
// IDerived names its base by index 0, which is IBase, and kClassOf counts on the positions of the
// next two entries. Inserting or moving an entry means adjusting those indexes and the ones used
// in the tests.
const TypeDescription kTypes[] = {
    {u"IBase", TKIND_INTERFACE, kDual, &kBaseId, u"the base", kTypeBaseIDispatch, kBaseMembers, {}},
    {u"IDerived", TKIND_INTERFACE, kDual | TYPEFLAG_FHIDDEN, &kDerivedId, u"derived", 0, kDerivedMembers, {}},
    {u"_Events", TKIND_DISPATCH, TYPEFLAG_FDISPATCHABLE, &kEventsId, u"events", kTypeBaseIDispatch, kEventMembers, {}},
    {u"Thing", TKIND_COCLASS, TYPEFLAG_FCANCREATE, &kClassId, u"a thing", kTypeNoBase, {}, kClassOf},
};
const TypeLibraryDescription kLibrary = {u"ThingLib", &kLibId, 1, 0, 1033, SYS_WIN32, u"Thing Library", kTypes};

ComModule g_typeModule;

// Copies the text before freeing it, so a returned BSTR can be compared in one expression. The
// argument must not be used afterwards.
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
    // IDispatch has 7 slots including the 3 of IUnknown, IBase adds 3 and IDerived 1. That is 11
    // slots, or 88 bytes with eight-byte pointers.
    EXPECT_EQ(attr->cbSizeVft, (7 + 3 + 1) * sizeof(void*)) << "IDispatch, IBase, IDerived";
    derived->ReleaseTypeAttr(attr);

    FUNCDESC* f = nullptr;
    ASSERT_EQ(derived->GetFuncDesc(0, &f), S_OK);
    EXPECT_EQ(f->memid, 9);
    EXPECT_EQ(f->wFuncFlags, FUNCFLAG_FHIDDEN);
    // IDerived's one member follows the 10 inherited slots, so its offset is 80 bytes with
    // eight-byte pointers.
    EXPECT_EQ(f->oVft, static_cast<short>((7 + 3) * sizeof(void*)));
    EXPECT_EQ(f->elemdescFunc.vt, VT_HRESULT);
    derived->ReleaseFuncDesc(f);
    // The index runs over the type's own members. The three of IBase are not counted, so index 1
    // is already past the end.
    EXPECT_EQ(derived->GetFuncDesc(1, &f), TYPE_E_ELEMENTNOTFOUND);

    // The base through the reference; its members and their parameters.
    HREFTYPE ref = 0;
    // A base is reached in two steps: the implementation index gives a reference number, and the
    // reference gives the type information.
    ASSERT_EQ(derived->GetRefTypeOfImplType(0, &ref), S_OK);
    ITypeInfo* base = nullptr;
    ASSERT_EQ(derived->GetRefTypeInfo(ref, &base), S_OK);
    ASSERT_EQ(base->GetFuncDesc(2, &f), S_OK);
    EXPECT_EQ(f->invkind, INVOKE_FUNC);
    // Compare is the third member of IBase, so it takes slot 7 + 2 = 9.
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
    // IDerived itself has just DISPID 9, so 8 has to be looked up in its base. The member's name
    // comes first, followed by its three parameter names.
    ASSERT_EQ(derived->GetNames(8, names, 4, &count), S_OK) << "found in the base";
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(Take(names[0]), u"Compare");
    EXPECT_EQ(Take(names[1]), u"Name");
    EXPECT_EQ(Take(names[2]), u"pResult");
    EXPECT_EQ(Take(names[3]), u"pRC");

    // The first name is the member, the others are its parameters. A parameter's id is its
    // position from zero, so pRC gets 2; letter case does not matter.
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
    // Each type information obtained above carries a reference of its own and is released
    // separately.
    next->Release();
    base->Release();
    derived->Release();
}

TEST(TypeInfoTest, LibraryCoclassAndModuleLock) {
    // The module is shared by the tests in this file, so the count is compared with its value at
    // the start and not with zero.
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
    // Index -1 asks for the library itself instead of one of its types.
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(Take(name), u"ThingLib");
    EXPECT_EQ(Take(doc), u"Thing Library");

    ITypeInfo* thing = nullptr;
    ASSERT_EQ(lib->GetTypeInfo(3, &thing), S_OK);
    int flags = 0;
    // Implementation index 1 is the second entry of kClassOf, the event interface, and not the
    // type at index 1 of the library.
    ASSERT_EQ(thing->GetImplTypeFlags(1, &flags), S_OK);
    EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
    HREFTYPE ref = 0;
    ASSERT_EQ(thing->GetRefTypeOfImplType(1, &ref), S_OK);
    ITypeInfo* events = nullptr;
    ASSERT_EQ(thing->GetRefTypeInfo(ref, &events), S_OK);
    FUNCDESC* f = nullptr;
    ASSERT_EQ(events->GetFuncDesc(0, &f), S_OK);
    // The borrowed signature returns an HRESULT, but in a dispatch interface the same member is
    // described as a dispatch call without a return value.
    EXPECT_EQ(f->funckind, FUNC_DISPATCH);
    EXPECT_EQ(f->elemdescFunc.vt, VT_VOID);
    events->ReleaseFuncDesc(f);
    ITypeLib* back = nullptr;
    UINT index = 99;
    ASSERT_EQ(events->GetContainingTypeLib(&back, &index), S_OK);
    // The same library object has to come back, not a second one. The index 2 is the position of
    // _Events in kTypes.
    EXPECT_EQ(back, lib);
    EXPECT_EQ(index, 2u);
    back->Release();
    events->Release();
    thing->Release();
    ITypeInfo* missing = nullptr;
    EXPECT_EQ(lib->GetTypeInfoOfGuid(IID_IClassFactory, &missing), TYPE_E_ELEMENTNOTFOUND);
    lib->Release();
    // Back to the starting value once each reference taken above has been returned; a forgotten
    // release in this test would show here.
    EXPECT_EQ(g_typeModule.LockCount(), before);
}

// The answers an object described in the library gives from it.
TEST(TypeInfoTest, ObjectAnswersComeFromTheLibrary) {
    ITypeInfo* info = nullptr;
    // An object offers a single type information, at index 0, so index 1 is out of range even
    // though the GUID is known.
    EXPECT_EQ(GetStaticTypeInfo(g_typeModule, kLibrary, kBaseId, 1, &info), DISP_E_BADINDEX);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(GetStaticTypeInfo(g_typeModule, kLibrary, kBaseId, 0, nullptr), E_POINTER);
    constexpr GUID kUnknownId = {9, 0, 0, {0, 0, 0, 0, 0, 0, 0, 9}};
    // The index is valid here, so the failure comes from the GUID, which no entry of the library
    // has.
    EXPECT_EQ(GetStaticTypeInfo(g_typeModule, kLibrary, kUnknownId, 0, &info), E_UNEXPECTED);
    ASSERT_EQ(GetStaticTypeInfo(g_typeModule, kLibrary, kBaseId, 0, &info), S_OK);
    BSTR name = nullptr;
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(Take(name), u"IBase");
    info->Release();

    // kClassId belongs to the coclass entry, so this yields the class description and not one of
    // its interfaces.
    ASSERT_EQ(GetStaticClassInfo(g_typeModule, kLibrary, kClassId, &info), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_COCLASS);
    info->ReleaseTypeAttr(attr);
    info->Release();
    EXPECT_EQ(GetStaticClassInfo(g_typeModule, kLibrary, kUnknownId, &info), E_UNEXPECTED);

    GUID events{};
    EXPECT_EQ(GetDefaultSourceGuid(GUIDKIND_DEFAULT_SOURCE_DISP_IID, kEventsId, &events), S_OK);
    EXPECT_EQ(events, kEventsId);
    // One kind of GUID is supported; the next number is refused before the source id matters.
    EXPECT_EQ(GetDefaultSourceGuid(GUIDKIND_DEFAULT_SOURCE_DISP_IID + 1, kEventsId, &events), E_INVALIDARG);
    EXPECT_EQ(GetDefaultSourceGuid(GUIDKIND_DEFAULT_SOURCE_DISP_IID, kEventsId, nullptr), E_POINTER);
}

// A container with one connection point: its enumerator walks that point
// once (Next, Skip, Reset, Clone keep the position) and Find answers it for
// its outgoing interface only.
TEST(TypeInfoTest, OneConnectionPointIsEnumeratedAndFound) {
    ComModule module;
    ComPtr<ConnectionPoint> point(new ConnectionPoint(module, kEventsId, nullptr));
    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(EnumerateOneConnectionPoint(module, point.Get(), points.Put()), S_OK);
    IConnectionPoint* got[2] = {};
    ULONG fetched = 9;
    // With a null count the caller could not learn how many entries are valid, so this is accepted
    // for a request of one and refused for two. The refusal must not move the position, as the
    // next full walk still finds the point.
    EXPECT_EQ(points->Next(2, got, nullptr), E_POINTER) << "more than one wants the count";
    ComPtr<IEnumConnectionPoints> fresh;
    // Taken before the walk, so this copy still stands at the start when points has reached the
    // end.
    ASSERT_EQ(points->Clone(fresh.Put()), S_OK);
    ASSERT_EQ(points->Next(2, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(got[0], static_cast<IConnectionPoint*>(point.Get()));
    // Next hands out a reference of its own; without this release the point would survive and the
    // module would stay locked.
    got[0]->Release();
    // At the end nothing is delivered and fetched is 0, so there is nothing to release.
    EXPECT_EQ(points->Next(1, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    ComPtr<IEnumConnectionPoints> spent;
    ASSERT_EQ(points->Clone(spent.Put()), S_OK);
    EXPECT_EQ(spent->Next(1, got, &fetched), S_FALSE) << "a clone keeps the position";
    EXPECT_EQ(points->Reset(), S_OK);
    // After Reset the single entry can be skipped once; the second Skip finds nothing left and
    // reports S_FALSE.
    EXPECT_EQ(points->Skip(1), S_OK);
    EXPECT_EQ(points->Skip(1), S_FALSE);
    EXPECT_EQ(fresh->Next(1, got, nullptr), S_OK) << "cloned before the walk";
    got[0]->Release();

    ComPtr<IEnumConnectionPoints> empty;
    // A null point is valid and gives an enumerator over nothing, whereas a null output pointer is
    // an error.
    ASSERT_EQ(EnumerateOneConnectionPoint(module, nullptr, empty.Put()), S_OK);
    EXPECT_EQ(empty->Next(1, got, &fetched), S_FALSE);
    EXPECT_EQ(EnumerateOneConnectionPoint(module, point.Get(), nullptr), E_POINTER);

    ComPtr<IConnectionPoint> found;
    // The first id is the one asked for, the second the one the point serves; they must be equal
    // for the point to be returned.
    ASSERT_EQ(FindOneConnectionPoint(kEventsId, kEventsId, point.Get(), found.Put()), S_OK);
    EXPECT_EQ(found.Get(), static_cast<IConnectionPoint*>(point.Get()));
    found.Reset();
    EXPECT_EQ(FindOneConnectionPoint(kBaseId, kEventsId, point.Get(), found.Put()), CONNECT_E_NOCONNECTION);
    // A failed search leaves the output null, so the caller has nothing to release.
    EXPECT_EQ(found.Get(), nullptr);
    EXPECT_EQ(FindOneConnectionPoint(kEventsId, kEventsId, nullptr, found.Put()), CONNECT_E_NOCONNECTION);
    // The enumerators and the point hold locks on the local module, so they are released before it
    // is asked whether it can unload.
    points.Reset();
    fresh.Reset();
    spent.Reset();
    empty.Reset();
    point.Reset();
    EXPECT_EQ(module.CanUnloadNow(), S_OK) << "every enumerator and the point are gone";
}

}  // namespace
