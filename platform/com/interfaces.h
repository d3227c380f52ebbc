// The interfaces of the component model: IUnknown, IDispatch, IClassFactory,
// connection points and IOleControl, with their Windows interface ids.
//
// Interfaces are abstract classes whose member order is their contract;
// objects are reference counted and deleted by their own Release.
#pragma once

#include "platform/com/com_types.h"

namespace kov::com {

// Declares the abstract interfaces and ids through which objects and their users meet; it holds no
// behaviour of its own. The interfaces defined here derive from IUnknown, so a holder of one
// pointer can ask for another by id through QueryInterface and ends its hold with Release. An
// event source is reached by going from an IConnectionPointContainer to an IConnectionPoint, where
// Advise hands out a cookie and Unadvise takes it back. The two enumerator interfaces walk the
// points of a container and the connections of a point.
struct ITypeInfo;  // no type libraries in this model: GetTypeInfo answers E_NOTIMPL
struct MSG;        // platform/com/message_queue.h

constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The connection and control ids differ only in the last digit of their first field, from
// 0xB196B284 to 0xB196B288, so one mistyped digit names a sibling interface and still compiles.
constexpr IID IID_IConnectionPoint = {0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
constexpr IID IID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
constexpr IID IID_IEnumConnections = {0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
constexpr IID IID_IEnumConnectionPoints = {
    0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
constexpr IID IID_IOleControl = {0xB196B288, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    // Protected and not virtual: code that holds an interface pointer cannot delete through it and
    // has to call Release, and the destructor takes no slot among the virtual methods. The derived
    // interfaces repeat this because their implicit destructors would otherwise be public.
    ~IUnknown() = default;
};

struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
    // names[0] is the member, further names its parameters; ids receives one DISPID each.
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) = 0;
    // By the Windows contract the argument array in params is in reverse order, last argument
    // first, and argError receives an index into that array.
    virtual HRESULT Invoke(DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* exception, UINT* argError) = 0;

protected:
    ~IDispatch() = default;
};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

// Declared ahead because IConnectionPoint and the container refer to each other.
struct IConnectionPointContainer;

// Pairs a sink with the cookie that Unadvise accepts for it. When an enumerator's Next fills one
// in, pUnk carries a reference that the receiver has to Release.
struct CONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
};

struct IEnumConnections : IUnknown {
    virtual HRESULT Next(ULONG count, CONNECTDATA* out, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnections** out) = 0;

protected:
    ~IEnumConnections() = default;
};

struct IConnectionPoint : IUnknown {
    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
    // Unadvise finds a connection by its cookie and not by the sink pointer, so a sink advised
    // twice has two cookies and needs two Unadvise calls.
    virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    virtual HRESULT Unadvise(DWORD cookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** out) = 0;

protected:
    ~IConnectionPoint() = default;
};

struct IEnumConnectionPoints : IUnknown {
    virtual HRESULT Next(ULONG count, IConnectionPoint** out, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** out) = 0;

protected:
    ~IEnumConnectionPoints() = default;
};

struct IConnectionPointContainer : IUnknown {
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) = 0;
    virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

// By the Windows convention cb is the size of this struct in bytes and cAccel is the number of
// entries in the table hAccel.
struct CONTROLINFO {
    ULONG cb;
    void* hAccel;
    WORD cAccel;
    DWORD dwFlags;
};

struct IOleControl : IUnknown {
    virtual HRESULT GetControlInfo(CONTROLINFO* info) = 0;
    virtual HRESULT OnMnemonic(MSG* msg) = 0;
    virtual HRESULT OnAmbientPropertyChange(DISPID dispid) = 0;
    virtual HRESULT FreezeEvents(BOOL freeze) = 0;

protected:
    ~IOleControl() = default;
};

}  // namespace kov::com
