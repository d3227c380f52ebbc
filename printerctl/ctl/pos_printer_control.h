// COPOSPOSPrinter, the OPOS POS-printer control object: found by Open in the
// OPOS registry entry of the device, it creates the service object that entry
// names, resolves the service object's methods by name and forwards every
// method and property to it, adding the control's own rules (the closed
// check, the version check, its own result codes) and the delivery of the
// service object's events to the application's sinks on the thread that
// created the control.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "oposkit/event_hand_over.h"
#include "oposkit/opos_control_base.h"
#include "oposkit/opos_open.h"
#include "oposkit/variant_arg.h"
#include "platform/com/object.h"
#include "platform/com/typeinfo.h"
#include "printerctl/ctl/pos_printer_events_proxy.h"
#include "printerctl/ctl/pos_printer_interfaces.h"

namespace printerctl {

// The method names the control resolves at the service object, in order, and
// how many of them each minor version of the service object must offer.
extern const char* const ServiceMethodNames[41];
extern const Long RequiredMethodCount[14];
constexpr std::size_t kServiceMethodCount = 41;

// The forwarded properties, from the member table.
std::span<const PropertyRow> PosPrinterProperties();

// Window messages of the event hand-over (WM_USER + 101 to WM_USER + 104).
constexpr kov::com::UINT WM_OPOS_DIRECTIO_EVENT = oposkit::kDirectIOEventMessage;
constexpr kov::com::UINT WM_OPOS_ERROR_EVENT = oposkit::kErrorEventMessage;
constexpr kov::com::UINT WM_OPOS_OUTPUTCOMPLETE_EVENT = oposkit::kOutputCompleteEventMessage;
constexpr kov::com::UINT WM_OPOS_STATUSUPDATE_EVENT = oposkit::kStatusUpdateEventMessage;
constexpr char16_t kEventWindowClass[] = u"HW_OPOSPOSPrinter";
// The window class of this module's event windows.
oposkit::EventWindowClass& PosPrinterEventWindowClass();

constexpr Long kControlObjectVersion = 1014001;

// ---- overriders from the table -----------------------------------------------
#define POSPTR_OVERRIDE_CB(name, dispid, retval, params, args) HRESULT name params override;
#define POSPTR_OVERRIDE_OM(name, dispid, params, args) HRESULT name params override;
#define POSPTR_OVERRIDE_FM(name, dispid, index, params, args) HRESULT name params override;
#define POSPTR_OVERRIDE_OP(name, dispid, type, access) \
    HRESULT get_##name(type* p##name) override;        \
    POSPTR_OVERRIDE_PUT_##access(name, type)
#define POSPTR_OVERRIDE_FP(name, dispid, kind, pidx, minimum, access) \
    HRESULT get_##name(kind* p##name) override;                       \
    POSPTR_OVERRIDE_PUT_##access(name, kind)
#define POSPTR_OVERRIDE_PUT_RO(name, type)
#define POSPTR_OVERRIDE_PUT_OWNGET(name, type)
#define POSPTR_OVERRIDE_PUT_RW(name, type) HRESULT put_##name(type name) override;
#define POSPTR_OVERRIDE_PUT_OWNPUT(name, type) POSPTR_OVERRIDE_PUT_RW(name, type)
#define POSPTR_OVERRIDE_INTERFACE(list) \
    list(POSPTR_OVERRIDE_CB, POSPTR_OVERRIDE_OM, POSPTR_OVERRIDE_FM, POSPTR_OVERRIDE_OP, POSPTR_OVERRIDE_FP)

// The type library of the module (control and service object).
const kov::com::TypeLibraryDescription& PosPrinterTypeLibrary();

// IDispatch, IOleControl (but FreezeEvents), the connection-point container
// and IProvideClassInfo2 come from OposControlBase; IDispatch is declared
// again here so that it also serves the second chain (IOPOSPOSPrinter_1_10_zz).
class COPOSPOSPrinter final : public oposkit::OposControlBase<COPOSPOSPrinter, IOPOSPOSPrinter>,
                              public IOPOSPOSPrinter_1_10_zz,
                              private oposkit::EventDelivery,
                              private oposkit::OposOpenSteps {
public:
    explicit COPOSPOSPrinter(kov::com::ComModule& module);
    ~COPOSPOSPrinter() override;
    // The set-up after construction: the event window, the events, the
    // connection point. E_UNEXPECTED when the event window cannot be made.
    HRESULT FinalConstruct();

    kov::com::ULONG AddRef() override { return InternalAddRef(); }
    kov::com::ULONG Release() override { return InternalRelease(); }
    HRESULT QueryInterface(kov::com::REFIID riid, void** ppv) override;

    // ---- IDispatch (for both interface chains) ---------------------------------
    HRESULT GetTypeInfoCount(kov::com::UINT* count) override;
    HRESULT GetTypeInfo(kov::com::UINT index, kov::com::LCID lcid, kov::com::ITypeInfo** info) override;
    HRESULT GetIDsOfNames(kov::com::REFIID riid, kov::com::LPOLESTR* names, kov::com::UINT count, kov::com::LCID lcid,
                          kov::com::DISPID* ids) override;
    HRESULT Invoke(kov::com::DISPID member, kov::com::REFIID riid, kov::com::LCID lcid, kov::com::WORD flags,
                   kov::com::DISPPARAMS* params, kov::com::VARIANT* result, kov::com::EXCEPINFO* exception,
                   kov::com::UINT* argError) override;
    static const kov::com::DispatchTable& DispatchTableGet();

    // ---- what OposControlBase answers from ------------------------------------
    static const kov::com::TypeLibraryDescription& TypeLibrary() { return PosPrinterTypeLibrary(); }
    static const kov::com::IID& PrimaryInterfaceId() { return IID_IOPOSPOSPrinter; }
    static const kov::com::CLSID& ClassId() { return CLSID_OPOSPOSPrinter; }
    static const kov::com::IID& EventsId() { return DIID__IOPOSPOSPrinterEvents; }
    kov::com::IConnectionPoint* EventPoint() const;

    // ---- the members of IOPOSPOSPrinter --------------------------------------------
    POSPTR_OVERRIDE_INTERFACE(POSPTR_MEMBERS_1_5)
    POSPTR_OVERRIDE_INTERFACE(POSPTR_MEMBERS_1_7)
    POSPTR_OVERRIDE_INTERFACE(POSPTR_MEMBERS_1_8)
    POSPTR_OVERRIDE_INTERFACE(POSPTR_MEMBERS_1_9)
    POSPTR_OVERRIDE_INTERFACE(POSPTR_MEMBERS_1_10)
    POSPTR_OVERRIDE_INTERFACE(POSPTR_MEMBERS_1_13)
    POSPTR_OVERRIDE_INTERFACE(POSPTR_MEMBERS_UTILITY)

    // ---- IOleControl -------------------------------------------------------------
    HRESULT FreezeEvents(kov::com::BOOL freeze) override;

    // The forwarders the generated members use.
    HRESULT GetForwarded(Long pidx, Long minimum, Long* out) { return GetServiceNumber(pidx, out, minimum); }
    HRESULT GetForwarded(Long pidx, Long minimum, Bool* out);
    HRESULT GetForwarded(Long pidx, Long minimum, Text* out) { return GetServiceString(pidx, out, minimum); }
    HRESULT GetForwarded(Long pidx, Long minimum, U64* out) { return GetServiceULongLong(pidx, out, minimum); }
    HRESULT SetForwarded(Long pidx, Long minimum, Long value) { return SetServiceNumber(pidx, value, minimum); }
    HRESULT SetForwarded(Long pidx, Long minimum, Bool value) { return SetServiceNumber(pidx, value != 0 ? 1 : 0, minimum); }
    HRESULT SetForwarded(Long pidx, Long minimum, Text value) { return SetServiceString(pidx, value, minimum); }
    template <class... A>
    HRESULT ForwardMethod(std::size_t index, A... args);

private:
    kov::com::IDispatch* Self() { return static_cast<IOPOSPOSPrinter*>(this); }

    // ---- calls to the service object -----------------------------------------------
    // Invoke of the method at index (no checks, the result override untouched);
    // args in the member's order unless told otherwise.
    HRESULT CallService(std::size_t index, std::span<const oposkit::VariantArg> args, kov::com::VARIANT* result,
                        oposkit::ArgOrder order = oposkit::ArgOrder::kMember);
    // Calls the getter method with PropIndex pidx; read(result) when it succeeds.
    template <class Read>
    HRESULT CallGetter(std::size_t index, Long pidx, Read read);
    // Whether a setter reaches the service object (open, release at least
    // minimum); ResultCode then follows the service object again.
    bool SetterReaches(Long minimum);
    HRESULT InvokeServiceMethod(std::span<const oposkit::VariantArg> args, std::size_t index, Long* pRC, bool check,
                                oposkit::ArgOrder order = oposkit::ArgOrder::kMember);
    HRESULT GetServiceNumber(Long pidx, Long* out, Long minimum);
    HRESULT GetServiceString(Long pidx, Text* out, Long minimum);
    HRESULT GetServiceULongLong(Long pidx, U64* out, Long minimum);
    HRESULT SetServiceNumber(Long pidx, Long value, Long minimum);
    HRESULT SetServiceString(Long pidx, Text text, Long minimum);
    void SetCOFreezeEvents(bool freeze);
    // ---- Open's own steps (the rest is the kit's OposOpen) -------------------------
    kov::com::IDispatch* ControlDispatch() override { return Self(); }
    void PassDebugIniFile() override;
    HRESULT CallOpenService(std::span<const oposkit::VariantArg> args, Long* rc) override;
    std::u16string ServiceErrorText() override;
    void BeginDelivery() override;
    Long ServiceVersion() override;
    void CloseAfterFailedOpen() override;
    void ApplyContainerFreeze() override;
    // Stops event delivery and ends a waiting hand-over.
    void StopDelivery() { handOver_.Stop(); }

    // ---- event delivery (what the hand-over asks of the control) ------------------
    bool EventsFrozen() const override { return applicationFreeze_ || containerFreeze_ != 0; }
    void FireDirectIOEvent(Long eventNumber, Long* pData, Text* pString) override;
    void FireErrorEvent(Long resultCode, Long resultCodeExtended, Long errorLocus, Long* pErrorResponse) override;
    void FireOutputCompleteEvent(Long outputId) override;
    void FireStatusUpdateEvent(Long data) override;

    // ---- fields ---------------------------------------------------------------------
    bool open_ = false;
    Long openResult_ = 0;
    Long serviceMajor_ = 0;
    Long serviceMinor_ = 0;
    Long resultOverride_ = -1;
    kov::com::ComPtr<kov::com::IDispatch> service_;
    Long containerFreeze_ = 0;
    bool applicationFreeze_ = false;
    Long requiredMethodCount_ = 0;
    Long resolvedMethodCount_ = 0;
    kov::com::DISPID methodIds_[kServiceMethodCount];
    Text debugIniFile_ = nullptr;
    std::u16string openFailure_;  // why the last Open failed: ErrorString while closed

    oposkit::EventHandOver handOver_;
    CProxy_IOPOSEvents events_;  // the event source
};

#undef POSPTR_OVERRIDE_INTERFACE
#undef POSPTR_OVERRIDE_PUT_OWNPUT
#undef POSPTR_OVERRIDE_PUT_RW
#undef POSPTR_OVERRIDE_PUT_OWNGET
#undef POSPTR_OVERRIDE_PUT_RO
#undef POSPTR_OVERRIDE_FP
#undef POSPTR_OVERRIDE_OP
#undef POSPTR_OVERRIDE_FM
#undef POSPTR_OVERRIDE_OM
#undef POSPTR_OVERRIDE_CB

template <class... A>
HRESULT COPOSPOSPrinter::ForwardMethod(std::size_t index, A... args) {
    // The last argument is the result pRC; the others travel in their order.
    constexpr std::size_t n = sizeof...(A) - 1;
    auto all = std::forward_as_tuple(args...);
    Long* pRC = std::get<n>(all);
    oposkit::VariantArg packed[n == 0 ? 1 : n];
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (packed[I].Pack(std::get<I>(all)), ...);
    }(std::make_index_sequence<n>{});
    return InvokeServiceMethod(std::span<const oposkit::VariantArg>(packed, n), index, pRC, true);
}

// The number of live controls of this module.
Long LiveControlCount();

}  // namespace printerctl
