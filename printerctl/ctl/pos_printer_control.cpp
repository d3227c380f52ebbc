// COPOSPOSPrinter: set-up, interfaces, Open, Close, claim and release, the
// calls to the service object and the members the control answers itself.
#include "printerctl/ctl/pos_printer_control.h"

#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "oposkit/opos_codes.h"
#include "oposkit/opos_open.h"
#include "oposkit/utility_interfaces.h"
#include "platform/com/activation.h"
#include "platform/registry/registry.h"
#include "printerctl/client/uposprinter_zmq_client.h"

namespace printerctl {

using namespace kov::com;
using namespace oposkit;
namespace reg = kov::reg;

// A name's position is its method index everywhere: in methodIds_, in the constants below and in
// the generated forwarders. Moving or inserting a name would send calls to the wrong method, so
// the order must stay as it is.
const char* const ServiceMethodNames[41] = {
    "COFreezeEvents", "GetPropertyNumber", "SetPropertyNumber", "GetPropertyString", "SetPropertyString",
    "OpenService", "CheckHealth", "ClaimDevice", "ClearOutput", "CloseService",
    "DirectIO", "ReleaseDevice", "BeginInsertion", "BeginRemoval", "CutPaper",
    "EndInsertion", "EndRemoval", "PrintBarCode", "PrintBitmap", "PrintImmediate",
    "PrintNormal", "PrintTwoNormal", "RotatePrint", "SetBitmap", "SetLogo",
    "TransactionPrint", "ValidateData", "ChangePrintSide", "MarkFeed", "ResetStatistics",
    "RetrieveStatistics", "UpdateStatistics", "CompareFirmwareVersion", "UpdateFirmware", "ClearPrintArea",
    "PageModePrint", "PrintMemoryBitmap", "DrawRuledLine", "Test", "GetPropertyULONGLONG",
    "SetPropertyULONGLONG"};

// Each entry counts names from the front of ServiceMethodNames. The entry at position 8 is 32, for
// example, which covers indices 0 to 31, up to UpdateStatistics.
const Long RequiredMethodCount[14] = {25, 27, 27, 27, 27, 29, 29, 29, 32, 36, 37, 37, 37, 41};

namespace control_detail {

// Indices into ServiceMethodNames the control calls itself.
enum : std::size_t {
    // These values repeat positions in ServiceMethodNames by hand, and nothing checks that the two
    // agree; change them together.
    kCOFreezeEvents = 0,
    kGetPropertyNumber = 1,
    kSetPropertyNumber = 2,
    kGetPropertyString = 3,
    kSetPropertyString = 4,
    kOpenService = 5,
    kClaimDevice = 7,
    kCloseService = 9,
    kReleaseDevice = 11,
    kGetPropertyULONGLONG = 39,
};
constexpr Long kPidxErrorString = 1008005;

using namespace oposkit::opos_codes;
constexpr LCID kLocaleInvoke = 0x400;

constexpr char16_t kClassKey[] = u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\POSPrinter";
constexpr char16_t kDeviceClass[] = u"POSPrinter";
constexpr char16_t kDescription[] = u"OPOS POSPrinter Control 1.14.001 [Korvane OPOS control for Linux]";

// A device name with a NUL names no device; the names after the first one
// the service object lacks stay unresolved.
const OposDeviceClass kPosPrinterClass = {kClassKey, kDeviceClass, ServiceMethodNames, RequiredMethodCount,
                                          OposDeviceClass::NulInName::kRefuse, false};

}  // namespace control_detail

using namespace control_detail;

// ---- set-up and end --------------------------------------------------------------------------
COPOSPOSPrinter::COPOSPOSPrinter(ComModule& module)
    : OposControlBase(module), handOver_(PosPrinterEventWindowClass(), *this) {
    // No slot holds a usable ID before Open. resolvedMethodCount_ starts at 0 and CallService
    // tests it before reading a slot.
    for (DISPID& id : methodIds_) id = DISPID_UNKNOWN;
}

HRESULT COPOSPOSPrinter::FinalConstruct() {
    open_ = false;
    openResult_ = 0;
    serviceMajor_ = serviceMinor_ = 0;
    resultOverride_ = -1;
    containerFreeze_ = 0;
    applicationFreeze_ = false;
    // The result is kept and returned only after the other set-up steps have run; a window failure
    // then takes precedence over E_OUTOFMEMORY.
    const HRESULT events = handOver_.EventInit();
    debugIniFile_ = SysAllocString(u"");
    const bool source = events_.Create(Module(), static_cast<IConnectionPointContainer*>(this));
    if (FAILED(events)) return events;
    return source && debugIniFile_ != nullptr ? S_OK : E_OUTOFMEMORY;
}

COPOSPOSPrinter::~COPOSPOSPrinter() {
    // The process's client drops its connection (the next request makes a new one).
    PrinterClient().closeConnection();
    // Close needs the hand-over and the service object, so it comes before End and Detach. Its
    // return code has no one left to go to.
    if (open_) {
        Long rc = 0;
        Close(&rc);
    }
    handOver_.End();
    SysFreeString(debugIniFile_);
    events_.Detach();
}

HRESULT COPOSPOSPrinter::QueryInterface(REFIID riid, void** ppv) {
    // The class holds two interface chains, so a cast has to say which one it takes. Everything
    // reached through current lies on the IOPOSPOSPrinter chain; only IOPOSPOSPrinter_1_10_zz is
    // cast from this, as it is the second chain.
    IOPOSPOSPrinter* current = this;
    const HRESULT hr = ComQueryInterface(
        riid, ppv,
        {{&IID_IOPOSPOSPrinter, current},
         {&IID_IKOV_ControlUtilityFunctions, static_cast<IKOV_ControlUtilityFunctions*>(current)},
         {&IID_IOPOSPOSPrinter_1_13, static_cast<IOPOSPOSPrinter_1_13*>(current)},
         {&IID_IOPOSPOSPrinter_1_10, static_cast<IOPOSPOSPrinter_1_10*>(current)},
         {&IID_IOPOSPOSPrinter_1_10_zz, static_cast<IOPOSPOSPrinter_1_10_zz*>(this)},
         {&IID_IOPOSPOSPrinter_1_9, static_cast<IOPOSPOSPrinter_1_9*>(current)},
         {&IID_IOPOSPOSPrinter_1_8, static_cast<IOPOSPOSPrinter_1_8*>(current)},
         {&IID_IOPOSPOSPrinter_1_7, static_cast<IOPOSPOSPrinter_1_7*>(current)},
         {&IID_IOPOSPOSPrinter_1_5, static_cast<IOPOSPOSPrinter_1_5*>(current)}});
    return hr == E_NOINTERFACE ? QueryBaseInterface(riid, ppv) : hr;
}

// ---- IDispatch of both chains: OposControlBase's -------------------------------------------
HRESULT COPOSPOSPrinter::GetTypeInfoCount(UINT* count) {
    // The qualified name is required, here and in the three methods below: a plain call would
    // reach this override again and never end.
    return OposControlBase::GetTypeInfoCount(count);
}

HRESULT COPOSPOSPrinter::GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) {
    return OposControlBase::GetTypeInfo(index, lcid, info);
}

HRESULT COPOSPOSPrinter::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) {
    return OposControlBase::GetIDsOfNames(riid, names, count, lcid, ids);
}

HRESULT COPOSPOSPrinter::Invoke(DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                EXCEPINFO* exception, UINT* argError) {
    return OposControlBase::Invoke(member, riid, lcid, flags, params, result, exception, argError);
}

// ---- calls to the service object -----------------------------------------------------------
HRESULT COPOSPOSPrinter::CallService(std::size_t index, std::span<const VariantArg> args, VARIANT* result,
                                     ArgOrder order) {
    // Set before any return, so that callers can pass result to VariantClear whether or not the
    // call was made.
    VariantInit(result);
    // The resolved methods are an unbroken run from index 0. With 37 resolved, indices 0 to 36 can
    // be called and 39 (GetPropertyULONGLONG) ends here.
    if (!service_ || static_cast<Long>(index) >= resolvedMethodCount_) return DISP_E_MEMBERNOTFOUND;
    ArgArray array(args, order);
    return service_->Invoke(methodIds_[index], IID_NULL, kLocaleInvoke, DISPATCH_METHOD, array.Params(), result,
                            nullptr, nullptr);
}

// The common path of the methods that report through pRC. ForwardMethod passes check as true;
// Close, ClaimDevice and ReleaseDevice have tested open_ themselves and pass false. A refusal by
// the checks is S_OK with a code in pRC, while a failed call also returns its HRESULT.
HRESULT COPOSPOSPrinter::InvokeServiceMethod(std::span<const VariantArg> args, std::size_t index, Long* pRC,
                                             bool check, ArgOrder order) {
    if (pRC == nullptr) return E_POINTER;
    // Drops the control's own code from an earlier call, so that ResultCode asks the service
    // object again unless this call fails too.
    resultOverride_ = -1;
    if (check) {
        if (!open_) {
            *pRC = kClosed;
            return S_OK;
        }
        // The limit is the count required for the service object's release, not the count
        // resolved. With a limit of 32, index 35 (PageModePrint) is refused here without a call.
        if (static_cast<Long>(index) >= requiredMethodCount_) {
            resultOverride_ = *pRC = kNoService;
            return S_OK;
        }
    }
    VARIANT result;
    const HRESULT hr = CallService(index, args, &result, order);
    if (SUCCEEDED(hr)) {
        ReadLong(result, pRC, nullptr);
    } else {
        resultOverride_ = *pRC = kNoService;
    }
    VariantClear(&result);
    return hr;
}

// read runs only on success, so after a failure the caller's output keeps the default it was given
// before the call. The VARIANT is cleared straight after read, which must therefore copy whatever
// it wants to keep.
template <class Read>
HRESULT COPOSPOSPrinter::CallGetter(std::size_t index, Long pidx, Read read) {
    VariantArg args[1];
    args[0].SetLong(pidx);
    VARIANT result;
    const HRESULT hr = CallService(index, args, &result);
    if (SUCCEEDED(hr)) read(result);
    VariantClear(&result);
    return hr;
}

HRESULT COPOSPOSPrinter::GetServiceNumber(Long pidx, Long* out, Long minimum) {
    if (out == nullptr) return E_POINTER;
    *out = 0;
    // A closed control or too old a service object is not an error to the caller: it gets S_OK and
    // 0. For a minimum of 13 and a serviceMinor_ of 8, no call is made.
    if (!open_ || serviceMinor_ < minimum) return S_OK;
    return CallGetter(kGetPropertyNumber, pidx, [out](const VARIANT& result) { ReadLong(result, out, nullptr); });
}

HRESULT COPOSPOSPrinter::GetForwarded(Long pidx, Long minimum, Bool* out) {
    if (out == nullptr) return E_POINTER;
    // Stays 0 when the call fails, so the output is then VARIANT_FALSE beside the failing HRESULT.
    Long number = 0;
    const HRESULT hr = GetServiceNumber(pidx, &number, minimum);
    *out = number != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return hr;
}

// The output is either a new string or null. Closed or too old gives "[Error]" with S_OK; a failed
// call leaves null and returns the failure.
HRESULT COPOSPOSPrinter::GetServiceString(Long pidx, Text* out, Long minimum) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!open_ || serviceMinor_ < minimum) {
        *out = SysAllocString(u"[Error]");
        return S_OK;
    }
    return CallGetter(kGetPropertyString, pidx, [out](const VARIANT& result) { ReadString(result, out, nullptr); });
}

HRESULT COPOSPOSPrinter::GetServiceULongLong(Long pidx, U64* out, Long minimum) {
    if (out == nullptr) return E_POINTER;
    if (!open_ || serviceMinor_ < minimum) return S_OK;
    return CallGetter(kGetPropertyULONGLONG, pidx, [out](const VARIANT& result) { ReadULongLong(result, out, nullptr); });
}

// The setters return S_OK when this refuses them, so the refusal shows only in ResultCode:
// kNoService from the override for too old a release, kClosed from get_ResultCode's own test when
// closed.
bool COPOSPOSPrinter::SetterReaches(Long minimum) {
    resultOverride_ = -1;
    if (!open_) return false;
    if (serviceMinor_ < minimum) {
        resultOverride_ = kNoService;
        return false;
    }
    return true;
}

HRESULT COPOSPOSPrinter::SetServiceNumber(Long pidx, Long value, Long minimum) {
    if (!SetterReaches(minimum)) return S_OK;
    VariantArg args[2];
    args[0].SetLong(pidx);
    args[1].SetLong(value);
    VARIANT result;
    // The value the method hands back is discarded; only the HRESULT of the call itself is
    // returned.
    const HRESULT hr = CallService(kSetPropertyNumber, args, &result);
    VariantClear(&result);
    return hr;
}

HRESULT COPOSPOSPrinter::SetServiceString(Long pidx, Text text, Long minimum) {
    if (!SetterReaches(minimum)) return S_OK;
    VariantArg args[2];
    args[0].SetLong(pidx);
    HRESULT packed = S_OK;
    args[1].SetStringBorrowed(text, &packed);
    if (FAILED(packed)) return S_OK;  // the text cannot be packed: no call
    VARIANT result;
    const HRESULT hr = CallService(kSetPropertyString, args, &result);
    VariantClear(&result);
    return hr;
}

// Tells the service object only. The counting is done by FreezeEvents, and a failed call is
// ignored.
void COPOSPOSPrinter::SetCOFreezeEvents(bool freeze) {
    if (!open_) return;
    VariantArg args[1];
    args[0].SetBool(freeze);
    VARIANT result;
    CallService(kCOFreezeEvents, args, &result);
    VariantClear(&result);
}

void COPOSPOSPrinter::PassDebugIniFile() {
    // A file name set before there is a service object stays in debugIniFile_ until Open runs this
    // step. A service object without the utility interface is passed over silently.
    if (SysStringLen(debugIniFile_) == 0 || !service_) return;
    ComPtr<IKOV_ServiceUtilityFunctions> utility;
    if (SUCCEEDED(service_->QueryInterface(IID_IKOV_ServiceUtilityFunctions, utility.PutVoid())) && utility) {
        utility->put_DebugINIFile(debugIniFile_);
    }
}

// ---- Open, Close, claim, release -------------------------------------------------------------
HRESULT COPOSPOSPrinter::Open(Text DeviceName, Long* pRC) {
    // The initialisers are positional and have to follow the field order of OposOpenState. *this
    // supplies the steps defined below.
    const OposOpenState state{open_,         openResult_, resultOverride_,       serviceMajor_,       serviceMinor_,
                              service_,      methodIds_,  resolvedMethodCount_, requiredMethodCount_, openFailure_};
    return OposOpen(kPosPrinterClass, state, *this, DeviceName, pRC);
}

// ---- Open's own steps -----------------------------------------------------------------------
HRESULT COPOSPOSPrinter::CallOpenService(std::span<const VariantArg> args, Long* rc) {
    // With check false the call does not depend on open_ or requiredMethodCount_, which belong to
    // the state Open is working on. The arguments come in kDispatch order, unlike the kMember
    // default used elsewhere.
    return InvokeServiceMethod(args, kOpenService, rc, false, ArgOrder::kDispatch);
}

std::u16string COPOSPOSPrinter::ServiceErrorText() {
    std::u16string text;
    // Goes past GetServiceString and its open and version tests, so a service object that refused
    // to open can still be asked. If the call fails the text is empty, not "[Error]".
    CallGetter(kGetPropertyString, kPidxErrorString, [&text](const VARIANT& result) {
        BSTR value = nullptr;
        ReadString(result, &value, nullptr);
        text = BstrView(value);
        SysFreeString(value);
    });
    return text;
}

void COPOSPOSPrinter::BeginDelivery() {
    // Close leaves this flag alone, so a freeze from an earlier session would otherwise hold back
    // the new one's events. The container's count is kept on purpose; see ApplyContainerFreeze.
    applicationFreeze_ = false;
    handOver_.Allow();
}

Long COPOSPOSPrinter::ServiceVersion() {
    Long version = 0;
    // A minimum of 0 lets the query through before the release is known. open_ must already be
    // set; without it, or if the call fails, the version reads 0.
    GetServiceNumber(8, &version, 0);
    return version;
}

void COPOSPOSPrinter::CloseAfterFailedOpen() {
    Long closed = 0;
    // A full Close clears openFailure_, so the reason for a failed Open has to be stored after
    // this step.
    Close(&closed);
}

void COPOSPOSPrinter::ApplyContainerFreeze() {
    // FreezeEvents only counts while the control is closed. The service object learns of it here,
    // with one call however deep the count is.
    if (containerFreeze_ != 0) SetCOFreezeEvents(true);
}

HRESULT COPOSPOSPrinter::Close(Long* pRC) {
    if (pRC == nullptr) return E_POINTER;
    if (!open_) {
        resultOverride_ = -1;
        *pRC = kClosed;
        return S_OK;
    }
    StopDelivery();  // a foreign thread waiting to hand an event over gives up
    const HRESULT hr = InvokeServiceMethod({}, kCloseService, pRC, false);
    // Released even if CloseService failed, so the control ends up closed while pRC and hr still
    // carry the failure. resolvedMethodCount_ keeps its value; the null service_ is what stops
    // later calls in CallService.
    service_.Reset();
    handOver_.DrainEventMessages();
    open_ = false;
    openFailure_.clear();
    return hr;
}

HRESULT COPOSPOSPrinter::ClaimDevice(Long Timeout, Long* pRC) {
    if (pRC == nullptr) return E_POINTER;
    if (!open_) {
        resultOverride_ = -1;
        *pRC = kClosed;
        return S_OK;
    }
    // Undoes the stop made by ReleaseDevice. It comes before the call, so events raised during the
    // claim can be delivered, and after the open test, so a closed control stays stopped.
    handOver_.Allow();
    VariantArg args[1];
    args[0].SetLong(Timeout);
    return InvokeServiceMethod(args, kClaimDevice, pRC, false);
}

HRESULT COPOSPOSPrinter::ReleaseDevice(Long* pRC) {
    if (pRC == nullptr) return E_POINTER;
    if (!open_) {
        resultOverride_ = -1;
        *pRC = kClosed;
        return S_OK;
    }
    // Comes first so that a thread waiting in the hand-over gives up before the service object is
    // asked to release. Unlike put_DeviceEnabled, nothing is resumed here: delivery stays off
    // until the next ClaimDevice or Open.
    StopDelivery();
    return InvokeServiceMethod({}, kReleaseDevice, pRC, false);
}

// ---- members of the control's own ------------------------------------------------------------
HRESULT COPOSPOSPrinter::get_OpenResult(Long* pOpenResult) {
    // There is no open test, because the result of a failed Open is read while the control is
    // closed.
    if (pOpenResult == nullptr) return E_POINTER;
    *pOpenResult = openResult_;
    return S_OK;
}

// Three sources in fixed order: kClosed while closed, then the control's own code, then the
// service object's. In resultOverride_, -1 means the control has no code of its own.
HRESULT COPOSPOSPrinter::get_ResultCode(Long* pResultCode) {
    if (pResultCode == nullptr) return E_POINTER;
    if (!open_) {
        *pResultCode = kClosed;
        return S_OK;
    }
    if (resultOverride_ != -1) {
        *pResultCode = resultOverride_;
        return S_OK;
    }
    return GetServiceNumber(6, pResultCode, 0);
}

HRESULT COPOSPOSPrinter::get_ErrorString(Text* pErrorString) {
    if (pErrorString == nullptr) return E_POINTER;
    // Closed after a failed Open: why it failed, in place of "[Error]".
    if (!open_ && !openFailure_.empty()) {
        *pErrorString = SysAllocString(openFailure_);
        return *pErrorString != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    return GetServiceString(kPidxErrorString, pErrorString, 1);
}

HRESULT COPOSPOSPrinter::get_ControlObjectDescription(Text* pControlObjectDescription) {
    if (pControlObjectDescription == nullptr) return E_POINTER;
    *pControlObjectDescription = SysAllocString(kDescription);
    return *pControlObjectDescription != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT COPOSPOSPrinter::get_ControlObjectVersion(Long* pControlObjectVersion) {
    if (pControlObjectVersion == nullptr) return E_POINTER;
    *pControlObjectVersion = kControlObjectVersion;
    return S_OK;
}

HRESULT COPOSPOSPrinter::get_DebugINIFile(Text* pDebugINIFile) {
    if (pDebugINIFile == nullptr) return E_POINTER;
    *pDebugINIFile = SysCopyString(debugIniFile_);
    return S_OK;
}

HRESULT COPOSPOSPrinter::put_DebugINIFile(Text DebugINIFile) {
    BSTR copy = SysCopyString(DebugINIFile);
    // A null input gives a null copy and is accepted; only a null copy of a real string means out
    // of memory. The old value is freed after this test, so it survives a failure.
    if (DebugINIFile != nullptr && copy == nullptr) return E_OUTOFMEMORY;
    SysFreeString(debugIniFile_);
    debugIniFile_ = copy;
    PassDebugIniFile();
    return S_OK;
}

HRESULT COPOSPOSPrinter::put_FreezeEvents(Bool FreezeEvents) {
    resultOverride_ = -1;
    // A freeze asked for while closed is dropped, not remembered as the container's is.
    if (!open_) return S_OK;
    if (FreezeEvents != 0) {
        // The service object is frozen before the control's flag is set. Unfreezing goes the other
        // way round: the flag is cleared first, so events the service object releases during its
        // call do not find EventsFrozen still true on its account.
        SetServiceNumber(4, 1, 0);
        applicationFreeze_ = true;
    } else {
        applicationFreeze_ = false;
        SetServiceNumber(4, 0, 0);
    }
    return S_OK;
}

HRESULT COPOSPOSPrinter::put_DeviceEnabled(Bool DeviceEnabled) {
    // Enabling, or any call while closed, has no output thread to wait for and takes the plain
    // setter.
    if (DeviceEnabled != 0 || !open_) return SetServiceNumber(3, DeviceEnabled != 0 ? 1 : 0, 0);
    // Disabling stops the service object's output thread, which may wait here
    // to hand an event over: the hand-over gives up first (its event is
    // dropped), and delivery is as before once the service object returns.
    const bool delivering = handOver_.Pause();
    const HRESULT hr = SetServiceNumber(3, 0, 0);
    // Runs whatever hr is, so a failed disable does not leave delivery paused. Passing on what
    // Pause returned keeps delivery off if it was already off.
    handOver_.Resume(delivering);
    return hr;
}

HRESULT COPOSPOSPrinter::SOProcessID(Long* pProcessID) {
    if (pProcessID == nullptr) return E_POINTER;
    *pProcessID = static_cast<Long>(::getpid());
    return S_OK;
}

HRESULT COPOSPOSPrinter::SODataDummy(Long) { return E_NOTIMPL; }

// ---- IOleControl ----------------------------------------------------------------------------
HRESULT COPOSPOSPrinter::FreezeEvents(BOOL freeze) {
    // Freezes nest, and only the steps from 0 to 1 and from 1 to 0 reach the service object: two
    // freezes and two releases make two calls, not four. A release too many is ignored, so the
    // count never drops below 0.
    if (freeze) {
        if (containerFreeze_ == 0 && open_) SetCOFreezeEvents(true);
        ++containerFreeze_;
    } else if (containerFreeze_ > 0) {
        // Lowered before the call, so EventsFrozen no longer counts the container when the service
        // object starts sending again.
        --containerFreeze_;
        if (containerFreeze_ == 0 && open_) SetCOFreezeEvents(false);
    }
    return S_OK;
}

// ---- the connection point --------------------------------------------------------------------------
IConnectionPoint* COPOSPOSPrinter::EventPoint() const { return events_.Point(); }

}  // namespace printerctl
