// COPOSCashDrawer, the OPOS cash-drawer control object. Open finds the
// service object that the OPOS registry names for the device, creates it,
// resolves its methods by name and opens it; from then on every property and
// method goes to the service object through IDispatch, with an entry and an
// exit line in the control's trace. The control adds its own properties, a
// result code for the calls it refuses, the release checks against the
// service object's version, and the delivery of the service object's events
// to the application's sinks on the thread that created the control.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "drawerctl/ctl/cash_drawer_interfaces.h"
#include "oposkit/event_hand_over.h"
#include "oposkit/opos_control_base.h"
#include "oposkit/opos_open.h"
#include "oposkit/variant_arg.h"
#include "platform/com/dispatch.h"
#include "platform/com/message_queue.h"
#include "platform/com/object.h"
#include "platform/com/sync.h"
#include "platform/com/typeinfo.h"

namespace drawerctl {

// The service-object methods the control resolves by name, in order, and how
// many of them each minor release of the service object must offer.
constexpr std::size_t kServiceMethodCount = 18;
extern const char* const ServiceMethodNames[kServiceMethodCount];
extern const Long RequiredMethodCount[10];

constexpr Long kControlObjectVersion = 1014001;
extern const char kControlObjectDescription[];
constexpr char16_t kEventWindowClass[] = u"HW_OPOSCashDrawer";
// Window messages of the event hand-over.
constexpr kov::com::UINT WM_OPOS_DIRECTIO_EVENT = oposkit::kDirectIOEventMessage;
constexpr kov::com::UINT WM_OPOS_STATUSUPDATE_EVENT = oposkit::kStatusUpdateEventMessage;
// The window class of this library's event windows.
oposkit::EventWindowClass& CashDrawerEventWindowClass();

class COPOSCashDrawer;

// The connection point of _IOPOSCashDrawerEvents: sinks in slots (a cookie
// is its slot number plus one; an unadvised slot stays empty), the DISPIDs
// the sink of the first slot answered, and the firing of an event to every
// sink. It is an object of its own: a host may hold it longer than the control.
class DrawerEventsConnectionPoint final : public kov::com::ComObjectBase, public kov::com::IConnectionPoint {
public:
    DrawerEventsConnectionPoint(kov::com::ComModule& module, COPOSCashDrawer* control);
    ~DrawerEventsConnectionPoint() override;
    KOV_COM_IUNKNOWN_IMPL({&kov::com::IID_IConnectionPoint, static_cast<kov::com::IConnectionPoint*>(this)})

    HRESULT GetConnectionInterface(kov::com::IID* iid) override;
    HRESULT GetConnectionPointContainer(kov::com::IConnectionPointContainer** container) override;
    HRESULT Advise(kov::com::IUnknown* sink, kov::com::DWORD* cookie) override;
    HRESULT Unadvise(kov::com::DWORD cookie) override;
    HRESULT EnumConnections(kov::com::IEnumConnections** out) override;

    // args in dispatch order (the last argument first).
    void Fire(std::span<const oposkit::VariantArg> args, const char16_t* name, std::atomic<kov::com::DISPID>& cachedId,
              kov::com::DISPID defaultId);
    void FireDirectIOEvent(Long eventNumber, Long* pData, Text* pString);
    void FireStatusUpdateEvent(Long data);
    // The control goes: the point no longer reaches it.
    void DetachControl();

private:
    void FireTheEvent(std::size_t slot, kov::com::IDispatch* sink, std::span<const oposkit::VariantArg> args,
                      const char16_t* name, std::atomic<kov::com::DISPID>& cachedId, kov::com::DISPID defaultId);

    COPOSCashDrawer* control_;  // not referenced
    std::mutex lock_;
    std::vector<kov::com::IDispatch*> slots_;  // referenced
    // Ids of the first slot's sink, dropped when it unadvises.
    std::atomic<kov::com::DISPID> directIOId_{-1};
    std::atomic<kov::com::DISPID> statusUpdateId_{-1};
};

// The type library of the module (control and service object).
const kov::com::TypeLibraryDescription& CashDrawerTypeLibrary();

// IDispatch, IOleControl (but FreezeEvents), the connection-point container
// and IProvideClassInfo2 come from OposControlBase.
class COPOSCashDrawer final : public oposkit::OposControlBase<COPOSCashDrawer, IOPOSCashDrawer>,
                              private oposkit::EventDelivery,
                              private oposkit::OposOpenSteps {
public:
    explicit COPOSCashDrawer(kov::com::ComModule& module);
    ~COPOSCashDrawer() override;
    // The construction's last step: the trace lines and the event delivery;
    // E_UNEXPECTED when the event window cannot be made.
    HRESULT FinalConstruct();

    kov::com::ULONG AddRef() override { return InternalAddRef(); }
    kov::com::ULONG Release() override { return InternalRelease(); }
    HRESULT QueryInterface(kov::com::REFIID riid, void** ppv) override;

    // ---- what OposControlBase answers from ------------------------------------
    static const kov::com::DispatchTable& DispatchTableGet();
    static const kov::com::TypeLibraryDescription& TypeLibrary() { return CashDrawerTypeLibrary(); }
    static const kov::com::IID& PrimaryInterfaceId() { return IID_IOPOSCashDrawer; }
    static const kov::com::CLSID& ClassId() { return CLSID_OPOSCashDrawer; }
    static const kov::com::IID& EventsId() { return DIID__IOPOSCashDrawerEvents; }
    kov::com::IConnectionPoint* EventPoint() const;

    // ---- IOPOSCashDrawer_1_5 -----------------------------------------------------
    HRESULT SODataDummy(Long Status) override;
    HRESULT SODirectIO(Long EventNumber, Long* pData, Text* pString) override;
    HRESULT SOErrorDummy(Long ResultCode, Long ResultCodeExtended, Long ErrorLocus, Long* pErrorResponse) override;
    HRESULT SOOutputCompleteDummy(Long OutputID) override;
    HRESULT SOStatusUpdate(Long Data) override;
    HRESULT SOProcessID(Long* pProcessID) override;
    HRESULT get_OpenResult(Long* pOpenResult) override;
    HRESULT get_CheckHealthText(Text* pCheckHealthText) override;
    HRESULT get_Claimed(Bool* pClaimed) override;
    HRESULT get_DeviceEnabled(Bool* pDeviceEnabled) override;
    HRESULT put_DeviceEnabled(Bool DeviceEnabled) override;
    HRESULT get_FreezeEvents(Bool* pFreezeEvents) override;
    HRESULT put_FreezeEvents(Bool FreezeEvents) override;
    HRESULT get_ResultCode(Long* pResultCode) override;
    HRESULT get_ResultCodeExtended(Long* pResultCodeExtended) override;
    HRESULT get_State(Long* pState) override;
    HRESULT get_ControlObjectDescription(Text* pControlObjectDescription) override;
    HRESULT get_ControlObjectVersion(Long* pControlObjectVersion) override;
    HRESULT get_ServiceObjectDescription(Text* pServiceObjectDescription) override;
    HRESULT get_ServiceObjectVersion(Long* pServiceObjectVersion) override;
    HRESULT get_DeviceDescription(Text* pDeviceDescription) override;
    HRESULT get_DeviceName(Text* pDeviceName) override;
    HRESULT CheckHealth(Long Level, Long* pRC) override;
    HRESULT ClaimDevice(Long Timeout, Long* pRC) override;
    HRESULT Close(Long* pRC) override;
    HRESULT DirectIO(Long Command, Long* pData, Text* pString, Long* pRC) override;
    HRESULT Open(Text DeviceName, Long* pRC) override;
    HRESULT ReleaseDevice(Long* pRC) override;
    HRESULT get_CapStatus(Bool* pCapStatus) override;
    HRESULT get_DrawerOpened(Bool* pDrawerOpened) override;
    HRESULT OpenDrawer(Long* pRC) override;
    HRESULT WaitForDrawerClose(Long BeepTimeout, Long BeepFrequency, Long BeepDuration, Long BeepDelay,
                               Long* pRC) override;
    HRESULT get_BinaryConversion(Long* pBinaryConversion) override;
    HRESULT put_BinaryConversion(Long BinaryConversion) override;
    HRESULT get_CapPowerReporting(Long* pCapPowerReporting) override;
    HRESULT get_PowerNotify(Long* pPowerNotify) override;
    HRESULT put_PowerNotify(Long PowerNotify) override;
    HRESULT get_PowerState(Long* pPowerState) override;
    HRESULT get_CapStatusMultiDrawerDetect(Bool* pCapStatusMultiDrawerDetect) override;
    // ---- IOPOSCashDrawer_1_8 -----------------------------------------------------
    HRESULT get_CapStatisticsReporting(Bool* pCapStatisticsReporting) override;
    HRESULT get_CapUpdateStatistics(Bool* pCapUpdateStatistics) override;
    HRESULT ResetStatistics(Text StatisticsBuffer, Long* pRC) override;
    HRESULT RetrieveStatistics(Text* pStatisticsBuffer, Long* pRC) override;
    HRESULT UpdateStatistics(Text StatisticsBuffer, Long* pRC) override;
    // ---- IOPOSCashDrawer_1_9 -----------------------------------------------------
    HRESULT get_CapCompareFirmwareVersion(Bool* pCapCompareFirmwareVersion) override;
    HRESULT get_CapUpdateFirmware(Bool* pCapUpdateFirmware) override;
    HRESULT CompareFirmwareVersion(Text FirmwareFileName, Long* pResult, Long* pRC) override;
    HRESULT UpdateFirmware(Text FirmwareFileName, Long* pRC) override;
    // ---- IKOV_ControlUtilityFunctions --------------------------------------------
    HRESULT get_DebugINIFile(Text* pdebugINIFile) override;
    HRESULT put_DebugINIFile(Text debugINIFile) override;
    // ---- IOPOSCashDrawer ---------------------------------------------------------
    HRESULT get_ErrorString(Text* pErrorString) override;

    // ---- IOleControl -------------------------------------------------------------
    HRESULT FreezeEvents(kov::com::BOOL freeze) override;

    // The control's BinaryConversion, which the trace's text dumps follow.
    Long TraceConversion() const { return binaryConversion_; }

private:
    friend class DeliveryPause;
    kov::com::IDispatch* Self() { return static_cast<IOPOSCashDrawer*>(this); }

    // ---- calls to the service object ---------------------------------------------------
    // How a forwarded call went, for the exit line's suffix.
    enum class Outcome { kCalled, kClosed, kNotSupported };
    std::string Suffix(Outcome outcome, HRESULT hr) const;
    // Whether a property access reaches the service object: open, and its
    // release at least minimum.
    Outcome PropertyOutcome(Long minimum) const;
    // The same for a setter, which also makes ResultCode follow the service
    // object again (or answer OPOS_E_NOSERVICE when the release is too old).
    Outcome SetterOutcome(Long minimum);
    // Invoke of the method at index; args in dispatch order.
    HRESULT CallService(std::size_t index, std::span<const oposkit::VariantArg> args, kov::com::VARIANT* result);
    // The argument dumps, the checks, the call and the exit lines of a method.
    // With resultFromResultCode the result is the service object's ResultCode
    // after the call (for a method without a result of its own).
    HRESULT InvokeServiceMethod(const char* name, HRESULT prepared, std::span<const oposkit::VariantArg> args,
                                std::size_t index, Long* pRC, bool guarded, bool resultFromResultCode = false);
    void TraceArguments(std::span<const oposkit::VariantArg> args, const std::vector<kov::com::ComBstr>* before);
    HRESULT GetServiceNumber(const char* name, Long pidx, Long* out, Long minimum);
    HRESULT GetServiceBool(const char* name, Long pidx, Bool* out, Long minimum);
    HRESULT GetServiceString(const char* name, Long pidx, Text* out, Long minimum);
    HRESULT SetServiceNumber(const char* name, Long pidx, Long value, Long minimum);
    HRESULT SetServiceBool(const char* name, Long pidx, Bool value, Long minimum);
    HRESULT SetServiceString(const char* name, Long pidx, Text value, Long minimum);
    // A method that needs an open control and a release that has it.
    HRESULT Guarded(const char* name, std::span<const oposkit::VariantArg> args, std::size_t index, Long* pRC,
                    HRESULT prepared = kov::com::S_OK);
    // ClaimDevice and ReleaseDevice: refused when closed, otherwise always called.
    HRESULT OpenOnly(const char* name, std::span<const oposkit::VariantArg> args, std::size_t index, Long* pRC);
    void SetCOFreezeEvents(bool freeze);

    // ---- Open's own steps (the rest is the kit's OposOpen) ---------------------------
    kov::com::IDispatch* ControlDispatch() override { return Self(); }
    void PassDebugIniFile() override;
    HRESULT CallOpenService(std::span<const oposkit::VariantArg> args, Long* rc) override;
    std::u16string ServiceErrorText() override;
    void BeginDelivery() override;
    void AfterOpenService() override;
    Long ServiceVersion() override;
    void CloseAfterFailedOpen() override;
    void ApplyContainerFreeze() override;
    void OpenTrace(OpenStep step, const Detail& detail) override;
    void TraceMissingMethods(Long upTo);

    // ---- event delivery ------------------------------------------------------------
    void EventPreCloseRelease();
    void EventClose();
    // What the hand-over asks of the control.
    bool EventsFrozen() const override { return applicationFreeze_ || containerFreeze_ != 0; }
    void FireDirectIOEvent(Long eventNumber, Long* pData, Text* pString) override;
    void FireErrorEvent(Long resultCode, Long resultCodeExtended, Long errorLocus, Long* pErrorResponse) override;
    void FireOutputCompleteEvent(Long outputId) override;
    void FireStatusUpdateEvent(Long data) override;
    void HandOverStep(Stage stage, kov::com::UINT message) override;

    // ---- fields ---------------------------------------------------------------------
    bool open_ = false;
    Long openResult_ = 0;
    Long serviceMajor_ = 0;
    Long serviceMinor_ = 0;
    Long resultOverride_ = -1;  // the control's own result code of the last call; -1: none
    kov::com::ComPtr<kov::com::IDispatch> service_;
    Long containerFreeze_ = 0;
    bool applicationFreeze_ = false;
    Long usableMethodCount_ = 0;
    Long resolvedMethodCount_ = 0;
    kov::com::DISPID methodIds_[kServiceMethodCount];
    kov::com::ComBstr debugIniFile_;
    Long binaryConversion_ = 0;
    std::u16string openFailure_;  // why the last Open failed: ErrorString while closed

    oposkit::EventHandOver handOver_;
    DrawerEventsConnectionPoint* eventPoint_ = nullptr;  // referenced
};

// The number of live controls of this library.
Long LiveControlCount();

}  // namespace drawerctl
