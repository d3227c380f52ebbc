// The component-model side that every OPOS control object shares: the
// object base with its primary (dual) interface, IDispatch of that interface
// from the dispatch table, IOleControl (all but FreezeEvents, which is the
// control's own), the container of its one connection point and
// IProvideClassInfo2 from its type library.
//
// Derived (the control class) derives from OposControlBase<Derived, Primary>,
// implements IUnknown (QueryInterface, AddRef, Release; QueryBaseInterface
// answers the interfaces of this base), FreezeEvents and its interface's
// members, and answers:
//   static const kov::com::DispatchTable& DispatchTableGet();
//   static const kov::com::TypeLibraryDescription& TypeLibrary();
//   static const kov::com::IID& PrimaryInterfaceId();  // what GetTypeInfo describes
//   static const kov::com::CLSID& ClassId();           // what GetClassInfo describes
//   static const kov::com::IID& EventsId();            // the connection point's interface
//   kov::com::IConnectionPoint* EventPoint() const;    // may be null
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/object.h"
#include "platform/com/typeinfo.h"

namespace oposkit {

template <class Derived, class Primary>
class OposControlBase : public kov::com::ComObjectBase,
                        public Primary,
                        public kov::com::IOleControl,
                        public kov::com::IConnectionPointContainer,
                        public kov::com::IProvideClassInfo2 {
public:
    using HRESULT = kov::com::HRESULT;

    explicit OposControlBase(kov::com::ComModule& module) : kov::com::ComObjectBase(module) {}

    // ---- IDispatch ---------------------------------------------------------------
    HRESULT GetTypeInfoCount(kov::com::UINT* count) override {
        if (count == nullptr) return kov::com::E_POINTER;
        *count = 1;
        return kov::com::S_OK;
    }
    HRESULT GetTypeInfo(kov::com::UINT index, kov::com::LCID, kov::com::ITypeInfo** info) override {
        return kov::com::GetStaticTypeInfo(Module(), Derived::TypeLibrary(), Derived::PrimaryInterfaceId(), index,
                                           info);
    }
    HRESULT GetIDsOfNames(kov::com::REFIID riid, kov::com::LPOLESTR* names, kov::com::UINT count, kov::com::LCID,
                          kov::com::DISPID* ids) override {
        return Derived::DispatchTableGet().GetIDsOfNames(riid, names, count, ids);
    }
    HRESULT Invoke(kov::com::DISPID member, kov::com::REFIID riid, kov::com::LCID, kov::com::WORD flags,
                   kov::com::DISPPARAMS* params, kov::com::VARIANT* result, kov::com::EXCEPINFO* exception,
                   kov::com::UINT* argError) override {
        return Derived::DispatchTableGet().Invoke(static_cast<Derived*>(this), member, riid, flags, params, result,
                                                  exception, argError);
    }

    // ---- IOleControl -------------------------------------------------------------
    HRESULT GetControlInfo(kov::com::CONTROLINFO*) override { return kov::com::E_NOTIMPL; }
    HRESULT OnMnemonic(kov::com::MSG*) override { return kov::com::E_NOTIMPL; }
    HRESULT OnAmbientPropertyChange(kov::com::DISPID) override { return kov::com::S_OK; }

    // ---- IConnectionPointContainer -----------------------------------------------
    HRESULT EnumConnectionPoints(kov::com::IEnumConnectionPoints** out) override {
        return kov::com::EnumerateOneConnectionPoint(Module(), static_cast<const Derived*>(this)->EventPoint(), out);
    }
    HRESULT FindConnectionPoint(kov::com::REFIID riid, kov::com::IConnectionPoint** out) override {
        return kov::com::FindOneConnectionPoint(riid, Derived::EventsId(),
                                                static_cast<const Derived*>(this)->EventPoint(), out);
    }

    // ---- IProvideClassInfo2 ------------------------------------------------------
    HRESULT GetClassInfo(kov::com::ITypeInfo** info) override {
        return kov::com::GetStaticClassInfo(Module(), Derived::TypeLibrary(), Derived::ClassId(), info);
    }
    HRESULT GetGUID(kov::com::DWORD kind, kov::com::GUID* guid) override {
        return kov::com::GetDefaultSourceGuid(kind, Derived::EventsId(), guid);
    }

protected:
    // The part of QueryInterface for IDispatch (the primary interface) and
    // the interfaces of this base; E_NOINTERFACE for any other. The control
    // answers its own interfaces first (IUnknown: the primary interface).
    HRESULT QueryBaseInterface(kov::com::REFIID riid, void** ppv) {
        using namespace kov::com;
        Primary* primary = this;
        return ComQueryInterface(riid, ppv,
                                 {{&IID_IDispatch, primary},
                                  {&IID_IOleControl, static_cast<IOleControl*>(this)},
                                  {&IID_IConnectionPointContainer, static_cast<IConnectionPointContainer*>(this)},
                                  {&IID_IProvideClassInfo, static_cast<IProvideClassInfo2*>(this)},
                                  {&IID_IProvideClassInfo2, static_cast<IProvideClassInfo2*>(this)}});
    }
};

}  // namespace oposkit
