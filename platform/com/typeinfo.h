// Type information: what a type library describes (interfaces with their
// members, DISPIDs, flags and vtable positions, dispinterfaces, coclasses),
// answered through ITypeInfo and ITypeLib from static description tables.
//
// The interfaces carry the Windows interface ids and the members a host
// uses to read a library; the layouts of TYPEATTR, FUNCDESC and TLIBATTR are
// this model's own (a parameter's type is one VARTYPE, VT_BYREF marking a
// reference). Members come from the same DispMember tables that drive
// IDispatch, so the two cannot disagree.
#pragma once

#include <span>

#include "platform/com/dispatch.h"
#include "platform/com/object.h"

namespace kov::com {

using MEMBERID = DISPID;
using HREFTYPE = DWORD;
constexpr MEMBERID MEMBERID_NIL = -1;

constexpr VARTYPE VT_VOID = 24;
constexpr VARTYPE VT_HRESULT = 25;

constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = Hr(0x8002802B);

enum TYPEKIND : int {
    TKIND_ENUM = 0,
    TKIND_RECORD = 1,
    TKIND_MODULE = 2,
    TKIND_INTERFACE = 3,
    TKIND_DISPATCH = 4,
    TKIND_COCLASS = 5,
};

enum : WORD {
    TYPEFLAG_FCANCREATE = 0x2,
    TYPEFLAG_FHIDDEN = 0x10,
    TYPEFLAG_FCONTROL = 0x20,
    TYPEFLAG_FDUAL = 0x40,
    TYPEFLAG_FNONEXTENSIBLE = 0x80,
    TYPEFLAG_FOLEAUTOMATION = 0x100,
    TYPEFLAG_FDISPATCHABLE = 0x1000,
};
constexpr WORD FUNCFLAG_FHIDDEN = kMemberHidden;
constexpr int IMPLTYPEFLAG_FDEFAULT = 0x1;
constexpr int IMPLTYPEFLAG_FSOURCE = 0x2;

enum INVOKEKIND : int { INVOKE_FUNC = 1, INVOKE_PROPERTYGET = 2, INVOKE_PROPERTYPUT = 4 };
enum FUNCKIND : int { FUNC_PUREVIRTUAL = 1, FUNC_DISPATCH = 4 };
enum SYSKIND : int { SYS_WIN32 = 1, SYS_WIN64 = 3 };
enum : WORD { PARAMFLAG_NONE = 0, PARAMFLAG_FIN = 1, PARAMFLAG_FOUT = 2, PARAMFLAG_FRETVAL = 8 };

struct TYPEATTR {
    GUID guid;
    LCID lcid;
    TYPEKIND typekind;
    WORD cFuncs;
    WORD cImplTypes;
    WORD cbSizeVft;  // bytes of the vtable, inherited slots included (0 for others than interfaces)
    WORD wTypeFlags;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
};

struct ELEMDESC {
    VARTYPE vt;
    WORD wParamFlags;
};

struct FUNCDESC {
    MEMBERID memid;
    FUNCKIND funckind;
    INVOKEKIND invkind;
    short cParams;
    short oVft;  // byte offset of the member in the vtable (interfaces only)
    WORD wFuncFlags;
    ELEMDESC elemdescFunc;
    ELEMDESC* lprgelemdescParam;
};

struct TLIBATTR {
    GUID guid;
    LCID lcid;
    SYSKIND syskind;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    WORD wLibFlags;
};

struct ITypeLib;

constexpr IID IID_ITypeInfo = {0x00020401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_ITypeLib = {0x00020402, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IProvideClassInfo = {0xB196B283, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
constexpr IID IID_IProvideClassInfo2 = {0xA6BC3AC0, 0xDBAA, 0x11CE, {0x9D, 0xE3, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
constexpr DWORD GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1;

struct ITypeInfo : IUnknown {
    virtual HRESULT GetTypeAttr(TYPEATTR** attr) = 0;
    // The index-th member of this type (inherited ones not counted).
    virtual HRESULT GetFuncDesc(UINT index, FUNCDESC** desc) = 0;
    // The member's name, then its parameters' names.
    virtual HRESULT GetNames(MEMBERID id, BSTR* names, UINT maxNames, UINT* count) = 0;
    // Base interface (index 0) or the interfaces of a coclass.
    virtual HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* ref) = 0;
    virtual HRESULT GetImplTypeFlags(UINT index, int* flags) = 0;
    // names[0] a member of this type or a base; further names its parameters (their indices).
    virtual HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) = 0;
    // MEMBERID_NIL: the type itself. Any output may be null.
    virtual HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) = 0;
    virtual HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) = 0;
    virtual HRESULT GetContainingTypeLib(ITypeLib** lib, UINT* index) = 0;
    virtual void ReleaseTypeAttr(TYPEATTR* attr) = 0;
    virtual void ReleaseFuncDesc(FUNCDESC* desc) = 0;

protected:
    ~ITypeInfo() = default;
};

struct ITypeLib : IUnknown {
    virtual UINT GetTypeInfoCount() = 0;
    virtual HRESULT GetTypeInfo(UINT index, ITypeInfo** info) = 0;
    virtual HRESULT GetTypeInfoType(UINT index, TYPEKIND* kind) = 0;
    virtual HRESULT GetTypeInfoOfGuid(REFIID guid, ITypeInfo** info) = 0;
    virtual HRESULT GetLibAttr(TLIBATTR** attr) = 0;
    // index -1: the library itself.
    virtual HRESULT GetDocumentation(int index, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) = 0;
    virtual void ReleaseTLibAttr(TLIBATTR* attr) = 0;

protected:
    ~ITypeLib() = default;
};

struct IProvideClassInfo : IUnknown {
    virtual HRESULT GetClassInfo(ITypeInfo** info) = 0;

protected:
    ~IProvideClassInfo() = default;
};

struct IProvideClassInfo2 : IProvideClassInfo {
    // GUIDKIND_DEFAULT_SOURCE_DISP_IID: the coclass's default event interface.
    virtual HRESULT GetGUID(DWORD kind, GUID* guid) = 0;

protected:
    ~IProvideClassInfo2() = default;
};

// ---- static descriptions ---------------------------------------------------
// Base of an interface: a type of the same library (its index) or one of these.
constexpr int kTypeNoBase = -1;
constexpr int kTypeBaseIUnknown = -2;
constexpr int kTypeBaseIDispatch = -3;

struct TypeImplementation {
    int type;   // index in the library
    int flags;  // IMPLTYPEFLAG_*
};

struct TypeDescription {
    const char16_t* name;
    TYPEKIND kind;
    WORD flags;  // TYPEFLAG_*
    const GUID* guid;
    const char16_t* doc;
    int base;                                     // interfaces and dispinterfaces
    std::span<const DispMember> members;          // vtable order; the call thunks are not used here
    std::span<const TypeImplementation> classOf;  // coclasses: the interfaces in order
};

struct TypeLibraryDescription {
    const char16_t* name;
    const GUID* libid;
    WORD majorVersion;
    WORD minorVersion;
    LCID lcid;
    SYSKIND syskind;
    const char16_t* doc;
    std::span<const TypeDescription> types;
};

// The library of a description (made on first use, kept for the process).
// Each reference to it or to one of its type infos holds a lock on module,
// so the module is not unloaded while a host keeps them.
ITypeLib* StaticTypeLibrary(ComModule& module, const TypeLibraryDescription& description);
// The type info of the type with that guid in the library (a new reference), or null.
ITypeInfo* StaticTypeInfo(ComModule& module, const TypeLibraryDescription& description, REFIID guid);

// The answers of an object described in such a library:
// IDispatch::GetTypeInfo (index 0 only, else DISP_E_BADINDEX) and
// IProvideClassInfo::GetClassInfo, the type info of guid (E_UNEXPECTED when
// the library does not have it);
HRESULT GetStaticTypeInfo(ComModule& module, const TypeLibraryDescription& description, REFIID guid, UINT index,
                          ITypeInfo** info);
HRESULT GetStaticClassInfo(ComModule& module, const TypeLibraryDescription& description, REFCLSID clsid,
                           ITypeInfo** info);
// IProvideClassInfo2::GetGUID: the default event interface, the one kind answered.
HRESULT GetDefaultSourceGuid(DWORD kind, REFIID events, GUID* guid);

}  // namespace kov::com
