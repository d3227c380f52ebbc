// COPOSCashDrawer: construction, interfaces, Open and Close, the calls to the
// service object with their trace lines, and the members the control
// answers itself.
#include "drawerctl/ctl/cash_drawer_control.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <new>

#include "drawerctl/trace/control_trace.h"
#include "oposkit/opos_codes.h"
#include "oposkit/opos_open.h"
#include "platform/com/activation.h"
#include "platform/registry/registry.h"

namespace drawerctl {

using namespace kov::com;
using namespace oposkit;
namespace reg = kov::reg;

// The position of a name here is its index in methodIds_ and in the enum below, and the entries of
// RequiredMethodCount count names from the front. A new method can therefore only be appended;
// moving a name would send calls to the wrong member of the service object.
const char* const ServiceMethodNames[kServiceMethodCount] = {
    "COFreezeEvents", "GetPropertyNumber", "SetPropertyNumber", "GetPropertyString", "SetPropertyString",
    "OpenService", "CheckHealth", "ClaimDevice", "CloseService", "DirectIO",
    "ReleaseDevice", "OpenDrawer", "WaitForDrawerClose", "ResetStatistics", "RetrieveStatistics",
    "UpdateStatistics", "CompareFirmwareVersion", "UpdateFirmware"};

// Each entry says how many leading names of ServiceMethodNames are required: 13 ends at
// WaitForDrawerClose, 16 takes in the three statistics methods and 18 the two firmware methods.
// The steps stand at index 8 and 9, the minor releases in which OPOS added those methods.
const Long RequiredMethodCount[10] = {13, 13, 13, 13, 13, 13, 13, 13, 16, 18};

const char kControlObjectDescription[] =
    "OPOS CashDrawer Control 1.14.001 [Korvane OPOS control for Linux] [With Tracing]";

namespace control_detail {

// Indices into ServiceMethodNames.
enum : std::size_t {
    // These values must stay equal to the positions in ServiceMethodNames. InvokeServiceMethod
    // also compares them with usableMethodCount_, so their order decides which methods an older
    // service object is taken to have.
    kCOFreezeEvents = 0,
    kGetPropertyNumber = 1,
    kSetPropertyNumber = 2,
    kGetPropertyString = 3,
    kSetPropertyString = 4,
    kOpenService = 5,
    kCheckHealth = 6,
    kClaimDevice = 7,
    kCloseService = 8,
    kDirectIO = 9,
    kReleaseDevice = 10,
    kOpenDrawer = 11,
    kWaitForDrawerClose = 12,
    kResetStatistics = 13,
    kRetrieveStatistics = 14,
    kUpdateStatistics = 15,
    kCompareFirmwareVersion = 16,
    kUpdateFirmware = 17,
};
using namespace oposkit::opos_codes;
// The OPOS state value for a closed control. get_State answers it without a call, because no
// service object can be asked then.
constexpr Long kStateClosed = 1;
constexpr std::size_t kLabelChars = 100;

// The same key in two forms: the narrow one goes into the trace lines of OpenTrace, the wide one
// into kCashDrawerClass for the lookup itself. A change to one must be made to the other, or the
// trace names a key that was not opened.
constexpr char kClassKey[] = "SOFTWARE\\OLEforRetail\\ServiceOPOS\\CashDrawer";
constexpr char16_t kClassKeyWide[] = u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\CashDrawer";
constexpr char16_t kDeviceClass[] = u"CashDrawer";

// A device name is taken up to its first NUL, as the registry takes it; the
// names after the first one the service object lacks are resolved too.
const OposDeviceClass kCashDrawerClass = {kClassKeyWide, kDeviceClass, ServiceMethodNames, RequiredMethodCount,
                                          OposDeviceClass::NulInName::kCut, true};

std::string Narrow(std::u16string_view text) { return Utf16ToUtf8(text); }

// The format must hold exactly one %s and no other conversion, since the compiler cannot check it
// here. A label longer than 99 characters is cut by snprintf, not overrun.
std::string Format(const char* format, const char* name) {
    char label[kLabelChars];
    std::snprintf(label, sizeof label, format, name);
    return label;
}

std::uintptr_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

}  // namespace control_detail

using namespace control_detail;

// Event delivery paused for a call into the service object that may wait for
// the service object's own threads (a disable stops the status thread): an
// event handed over meanwhile is given up, so neither side waits for the other.
class DeliveryPause {
public:
    // Keeps what Pause returned, so that the destructor can hand the same value back to Resume
    // instead of switching delivery on unconditionally.
    explicit DeliveryPause(COPOSCashDrawer& control) : control_(control), was_(control.handOver_.Pause()) {}
    // The event messages are drained while delivery is still paused, and only then is it resumed.
    // Swapping the two steps would let messages left from the paused call meet a delivery that is
    // running again.
    ~DeliveryPause() {
        control_.handOver_.DrainEventMessages();
        control_.handOver_.Resume(was_);
    }
    DeliveryPause(const DeliveryPause&) = delete;
    DeliveryPause& operator=(const DeliveryPause&) = delete;

private:
    COPOSCashDrawer& control_;
    bool was_;
};

// ---- construction and destruction -------------------------------------------------------
COPOSCashDrawer::COPOSCashDrawer(ComModule& module)
    : OposControlBase(module), handOver_(CashDrawerEventWindowClass(), *this) {
    // DISPID_UNKNOWN marks a method that is not resolved; CallService refuses it and
    // TraceMissingMethods lists it. Zero would not do as the mark, because it is a valid id
    // (DISPID_VALUE).
    for (DISPID& id : methodIds_) id = DISPID_UNKNOWN;
}

// Holds the construction steps that can fail, as a constructor has no HRESULT to return. A failed
// EventInit is reported at once and hides a failed allocation of the connection point, which is
// otherwise reported at the end. The destructor copes with either case, because it tests
// eventPoint_ for null.
HRESULT COPOSCashDrawer::FinalConstruct() {
    TraceLine("%s", "");
    TraceLine("*Constructing: %s", kControlObjectDescription);
    eventPoint_ = new (std::nothrow) DrawerEventsConnectionPoint(Module(), this);
    // This is the control's own reference; the destructor gives it back with Release.
    if (eventPoint_ != nullptr) eventPoint_->AddRef();
    const HRESULT events = handOver_.EventInit();
    if (FAILED(events)) return E_UNEXPECTED;
    debugIniFile_ = ComBstr(SysAllocString(u""));
    return eventPoint_ != nullptr ? S_OK : E_OUTOFMEMORY;
}

// An open control is closed first, while the hand-over and the connection point still exist,
// because Close uses the hand-over and calls the service object. The result of that Close has no
// one left to receive it.
COPOSCashDrawer::~COPOSCashDrawer() {
    TraceLine("*Destructing");
    if (open_) {
        Long rc = 0;
        Close(&rc);
    }
    handOver_.End();
    if (eventPoint_ != nullptr) {
        // An application may hold a reference of its own to the connection point, which then
        // outlives the control. Detaching comes before Release so that such a survivor is cut off
        // from the object being destroyed.
        eventPoint_->DetachControl();
        eventPoint_->Release();
    }
    TraceLine("%s", "");
}

// The interfaces of the cash drawer are tried first, each reached from the one IOPOSCashDrawer
// pointer. Only E_NOINTERFACE passes the question on to the base class; another error is returned
// as it is.
HRESULT COPOSCashDrawer::QueryInterface(REFIID riid, void** ppv) {
    IOPOSCashDrawer* current = this;
    const HRESULT hr = ComQueryInterface(
        riid, ppv,
        {{&IID_IOPOSCashDrawer, current},
         {&IID_IKOV_ControlUtilityFunctions, static_cast<IKOV_ControlUtilityFunctions*>(current)},
         {&IID_IOPOSCashDrawer_1_9, static_cast<IOPOSCashDrawer_1_9*>(current)},
         {&IID_IOPOSCashDrawer_1_8, static_cast<IOPOSCashDrawer_1_8*>(current)},
         {&IID_IOPOSCashDrawer_1_5, static_cast<IOPOSCashDrawer_1_5*>(current)}});
    return hr == E_NOINTERFACE ? QueryBaseInterface(riid, ppv) : hr;
}

// ---- calls to the service object ------------------------------------------------------------
std::string COPOSCashDrawer::Suffix(Outcome outcome, HRESULT hr) const {
    // The outcome takes precedence over hr, so a closed control shows as closed even if the call
    // also failed. With kCalled and hr 0x80020003 the result is " -- COM error: HR = 0x80020003";
    // a call that succeeded adds nothing.
    if (outcome == Outcome::kClosed) return " -- Closed";
    if (outcome == Outcome::kNotSupported) return " -- Not supported by SO";
    if (FAILED(hr)) {
        char text[48];
        std::snprintf(text, sizeof text, " -- COM error: HR = 0x%X", static_cast<unsigned>(hr));
        return text;
    }
    return "";
}

// minimum is the lowest minor version of the service object that knows the property. For
// BinaryConversion it is 2, so with serviceMinor_ at 1 the answer is kNotSupported and the service
// object is not called. Closed is tested first, since the version says nothing then.
COPOSCashDrawer::Outcome COPOSCashDrawer::PropertyOutcome(Long minimum) const {
    if (!open_) return Outcome::kClosed;
    if (serviceMinor_ < minimum) return Outcome::kNotSupported;
    return Outcome::kCalled;
}

// A property set has no result code parameter, so the application learns the outcome from
// ResultCode. The override is cleared to let the service object answer, and set to kNoService only
// if the property is not supported. Closed needs no override because get_ResultCode tests open_
// itself.
COPOSCashDrawer::Outcome COPOSCashDrawer::SetterOutcome(Long minimum) {
    resultOverride_ = -1;
    const Outcome outcome = PropertyOutcome(minimum);
    if (outcome == Outcome::kNotSupported) resultOverride_ = kNoService;
    return outcome;
}

HRESULT COPOSCashDrawer::CallService(std::size_t index, std::span<const VariantArg> args, VARIANT* result) {
    // The result is made a valid empty VARIANT before anything can fail, so callers may run
    // VariantClear on it on every path. What the service object puts there belongs to the caller.
    VariantInit(result);
    // A method that was not resolved fails in the same way as a member the service object itself
    // rejects, so callers need only one error path for both.
    if (!service_ || index >= kServiceMethodCount || methodIds_[index] == DISPID_UNKNOWN) return DISP_E_MEMBERNOTFOUND;
    ArgArray array(args);
    return service_->Invoke(methodIds_[index], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, array.Params(), result,
                            nullptr, nullptr);
}

// Runs twice for each call. With before null it lists every argument ahead of the call; with the
// saved copies it lists only the references afterwards, as only these can have been changed by the
// service object.
void COPOSCashDrawer::TraceArguments(std::span<const VariantArg> args, const std::vector<ComBstr>* before) {
    // Numbered in the method's own order: the last of the dispatch order first.
    for (std::size_t n = 1; n <= args.size(); ++n) {
        // For DirectIO, whose three arguments are stored as pString, pData, Command, n = 1 reads
        // args[2], so Command is printed as #1 and pString as #3.
        const VARIANT& v = args[args.size() - n].Get();
        char prefix[24];
        std::snprintf(prefix, sizeof prefix, "    #%u: ", static_cast<unsigned>(n));
        const bool byRef = (v.vt & VT_BYREF) != 0;
        if (before != nullptr && !byRef) continue;  // after the call: the references only
        switch (v.vt) {
            case VT_EMPTY: TraceLine("%sEMPTY", prefix); break;
            case VT_I4: TraceLine("%sLONG %d (0x%X)", prefix, v.lVal, static_cast<unsigned>(v.lVal)); break;
            // boolVal is a signed 16-bit value that is widened with its sign, so VARIANT_TRUE (-1)
            // is printed as 0xFFFFFFFF and not as 0xFFFF.
            case VT_BOOL: TraceLine("%sBOOL 0x%X", prefix, static_cast<unsigned>(static_cast<int>(v.boolVal))); break;
            case VT_BSTR: TraceText(binaryConversion_, (std::string(prefix) + "STRING;").c_str(), v.bstrVal); break;
            case VT_DISPATCH: TraceLine("%sDISPATCH 0x%" PRIXPTR, prefix, Address(v.pdispVal)); break;
            case VT_I4 | VT_BYREF:
                TraceLine("%sLONG* %d (0x%X)", prefix, *v.plVal, static_cast<unsigned>(*v.plVal));
                break;
            case VT_BOOL | VT_BYREF:
                TraceLine("%sBOOL* 0x%X", prefix, static_cast<unsigned>(static_cast<int>(*v.pboolVal)));
                break;
            case VT_BSTR | VT_BYREF: {
                const std::string label = std::string(prefix) + "STRING*;";
                const ComBstr* kept = before != nullptr ? &(*before)[args.size() - n] : nullptr;
                // The copies share the index of args, not the printed number. The comparison is by
                // bytes, since a BSTR may carry binary data with NULs inside.
                if (kept != nullptr && SameBstrBytes(kept->Get(), *v.pbstrVal)) {
                    TraceLine("%s Unchanged", label.c_str());
                } else {
                    TraceText(binaryConversion_, label.c_str(), *v.pbstrVal);
                }
                break;
            }
            default: TraceLine("%sUnknown (VarType=0x%X)", prefix, static_cast<unsigned>(v.vt)); break;
        }
    }
}

// The common path of the method calls: it traces the arguments, applies the state checks, makes
// the call and turns its result into *pRC. The HRESULT tells only whether the COM call worked; the
// OPOS result is in *pRC. prepared carries a failure from building the arguments, guarded turns
// the closed and version checks on, and resultFromResultCode serves a method that returns nothing.
HRESULT COPOSCashDrawer::InvokeServiceMethod(const char* name, HRESULT prepared, std::span<const VariantArg> args,
                                             std::size_t index, Long* pRC, bool guarded, bool resultFromResultCode) {
    // A copy of every string passed by reference, to see whether the call changed it.
    std::vector<ComBstr> before(args.size());
    // The copies must be taken before the call, because the service object may free the caller's
    // string and put another in its place; the old pointer could not be compared afterwards.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const VARIANT& v = args[i].Get();
        if (v.vt == (VT_BSTR | VT_BYREF)) before[i] = ComBstr::Copy(*v.pbstrVal);
    }
    TraceLine("+%s [Function]  %u parameter%s", name, static_cast<unsigned>(args.size()), args.size() == 1 ? "" : "s");
    TraceArguments(args, nullptr);
    // A null pRC is folded into prepared, so the call and its arguments are traced before it is
    // refused, and no later line has to test the pointer.
    if (pRC == nullptr) prepared = E_POINTER;
    if (FAILED(prepared)) {
        TraceSystemError("-  Failed: Parameter error 0x%X\n    %s", prepared);
        return prepared;
    }

    // Drops the code left by an earlier operation, so that ResultCode speaks for this call. A
    // parameter error returns before this line and leaves the earlier code in force.
    resultOverride_ = -1;
    Outcome outcome = Outcome::kCalled;
    HRESULT hr = S_OK;
    if (guarded && !open_) {
        outcome = Outcome::kClosed;
        *pRC = kClosed;
    } else if (guarded && static_cast<Long>(index) >= usableMethodCount_) {
        // With usableMethodCount_ at 13 the indices 0 to 12 pass; ResetStatistics, index 13, ends
        // here without reaching the service object. The override makes a later read of ResultCode
        // give the same kNoService.
        outcome = Outcome::kNotSupported;
        resultOverride_ = *pRC = kNoService;
    } else {
        // An unguarded call is made in any state; its suffix still follows the state.
        if (!open_) outcome = Outcome::kClosed;
        VARIANT result;
        hr = CallService(index, args, &result);
        if (FAILED(hr)) {
            // The service object may know nothing of a call that failed in COM, so the control
            // records the code itself for the next read of ResultCode.
            resultOverride_ = *pRC = kNoService;
        } else if (resultFromResultCode) {
            // Property index 6 is ResultCode, the same index that get_ResultCode uses. It is read
            // straight after the call, before another operation can replace the value.
            VariantArg pidx[1];
            pidx[0].SetLong(6);
            VARIANT code;
            *pRC = SUCCEEDED(CallService(kGetPropertyNumber, pidx, &code)) ? ReadLong(code) : kNoService;
            VariantClear(&code);
        } else {
            *pRC = ReadLong(result);
        }
        VariantClear(&result);
    }
    TraceLine("-%s [Function]  RC=%d%s", name, *pRC, Suffix(outcome, hr).c_str());
    TraceArguments(args, &before);
    return hr;
}

// *out is set to 0 before any check and stays 0 if the control is closed, the property is
// unsupported or the call fails. The first two still return S_OK, so the HRESULT alone does not
// show that a value was read.
HRESULT COPOSCashDrawer::GetServiceNumber(const char* name, Long pidx, Long* out, Long minimum) {
    if (out == nullptr) return E_POINTER;
    TraceLine("+%s [Get]", name);
    *out = 0;
    const Outcome outcome = PropertyOutcome(minimum);
    HRESULT hr = S_OK;
    if (outcome == Outcome::kCalled) {
        VariantArg args[1];
        args[0].SetLong(pidx);
        VARIANT result;
        hr = CallService(kGetPropertyNumber, args, &result);
        if (SUCCEEDED(hr)) *out = ReadLong(result);
        VariantClear(&result);
    }
    TraceLine("-%s [Get]: %d (0x%X)%s", name, *out, static_cast<unsigned>(*out), Suffix(outcome, hr).c_str());
    return hr;
}

// The service object deals in numbers, so any value other than 0 becomes VARIANT_TRUE. A read that
// did not take place leaves number at 0 and so gives VARIANT_FALSE.
HRESULT COPOSCashDrawer::GetServiceBool(const char* name, Long pidx, Bool* out, Long minimum) {
    if (out == nullptr) return E_POINTER;
    Long number = 0;
    const HRESULT hr = GetServiceNumber(name, pidx, &number, minimum);
    *out = number != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return hr;
}

// The caller owns the string put into *out and must free it with SysFreeString. If the control is
// closed, the property unsupported or the call failed, it is the text "[Error]"; a successful call
// that gives no string leaves it null.
HRESULT COPOSCashDrawer::GetServiceString(const char* name, Long pidx, Text* out, Long minimum) {
    if (out == nullptr) return E_POINTER;
    TraceLine("+%s [Get]", name);
    *out = nullptr;
    std::string label;
    HRESULT hr = S_OK;
    const Outcome outcome = PropertyOutcome(minimum);
    if (outcome == Outcome::kClosed) {
        label = Format("-%s [Get] -- Closed.", name);
    } else if (outcome == Outcome::kNotSupported) {
        label = Format("-%s [Get] -- Not supported by SO.", name);
    } else {
        VariantArg args[1];
        args[0].SetLong(pidx);
        VARIANT result;
        hr = CallService(kGetPropertyString, args, &result);
        if (SUCCEEDED(hr)) {
            HRESULT converted = S_OK;
            ReadString(result, out, &converted);
            label = Format("-%s [Get].", name);
        } else {
            char text[kLabelChars];
            std::snprintf(text, sizeof text, "-%s [Get] -- COM error: HR = 0x%X", name, static_cast<unsigned>(hr));
            label = text;
        }
        VariantClear(&result);
    }
    // No value from the service object: a text that says so.
    if (*out == nullptr && (outcome != Outcome::kCalled || FAILED(hr))) *out = SysAllocString(u"[Error]");
    TraceText(binaryConversion_, label.c_str(), *out);
    return hr;
}

// The HRESULT shows only a COM failure. A value that the service object itself turns down has to
// be looked up in ResultCode, which SetterOutcome has cleared of any override.
HRESULT COPOSCashDrawer::SetServiceNumber(const char* name, Long pidx, Long value, Long minimum) {
    TraceLine("+%s [Set]: %d (0x%X)", name, value, static_cast<unsigned>(value));
    const Outcome outcome = SetterOutcome(minimum);
    HRESULT hr = S_OK;
    if (outcome == Outcome::kCalled) {
        VariantArg args[2];  // dispatch order: Number, PropIndex
        args[0].SetLong(value);
        args[1].SetLong(pidx);
        VARIANT result;
        hr = CallService(kSetPropertyNumber, args, &result);
        VariantClear(&result);
    }
    TraceLine("-%s [Set]%s", name, Suffix(outcome, hr).c_str());
    return hr;
}

HRESULT COPOSCashDrawer::SetServiceBool(const char* name, Long pidx, Bool value, Long minimum) {
    // VARIANT_TRUE is -1, but the service object is to receive a plain 1, so the value is
    // normalised before it is passed as a number.
    return SetServiceNumber(name, pidx, value != 0 ? 1 : 0, minimum);
}

HRESULT COPOSCashDrawer::SetServiceString(const char* name, Long pidx, Text value, Long minimum) {
    TraceText(binaryConversion_, Format("+%s [Set].", name).c_str(), value);
    const Outcome outcome = SetterOutcome(minimum);
    HRESULT hr = S_OK;
    if (outcome == Outcome::kCalled) {
        VariantArg args[2];  // dispatch order: String, PropIndex
        args[0].SetStringBorrowed(value, &hr);
        args[1].SetLong(pidx);
        // If the string could not be prepared, the service object is not called and the trace
        // suffix carries the error.
        if (SUCCEEDED(hr)) {
            VARIANT result;
            hr = CallService(kSetPropertyString, args, &result);
            VariantClear(&result);
        }
    }
    TraceLine("-%s [Set]%s", name, Suffix(outcome, hr).c_str());
    return hr;
}

HRESULT COPOSCashDrawer::Guarded(const char* name, std::span<const VariantArg> args, std::size_t index, Long* pRC,
                                 HRESULT prepared) {
    return InvokeServiceMethod(name, prepared, args, index, pRC, true);
}

// For methods within the first 13, which belong to every release in RequiredMethodCount, so only
// the open state needs testing and no version check is made. Being closed is settled here with a
// single trace line, and the inner call can therefore go unguarded.
HRESULT COPOSCashDrawer::OpenOnly(const char* name, std::span<const VariantArg> args, std::size_t index, Long* pRC) {
    if (pRC == nullptr) return E_POINTER;
    if (!open_) {
        resultOverride_ = -1;
        *pRC = kClosed;
        TraceLine("*%s [Function] -- Closed", name);
        return S_OK;
    }
    return InvokeServiceMethod(name, S_OK, args, index, pRC, false);
}

// Tells the service object to hold or release its events on behalf of the container. The result is
// dropped and resultOverride_ is not touched, so a container's freeze never changes the ResultCode
// that the application sees.
void COPOSCashDrawer::SetCOFreezeEvents(bool freeze) {
    if (!open_) return;
    TraceLine("*SetCOFreezeEvents: 0x%X", freeze ? 1u : 0u);
    VariantArg args[1];
    args[0].SetBool(freeze);
    VARIANT result;
    CallService(kCOFreezeEvents, args, &result);
    VariantClear(&result);
}

// The utility interface is optional: a service object without it is passed over silently. With no
// service object yet, the path just stays in debugIniFile_.
void COPOSCashDrawer::PassDebugIniFile() {
    if (SysStringLen(debugIniFile_.Get()) == 0 || !service_) return;
    ComPtr<IKOV_ServiceUtilityFunctions> utility;
    if (SUCCEEDED(service_->QueryInterface(IID_IKOV_ServiceUtilityFunctions, utility.PutVoid())) && utility) {
        utility->put_DebugINIFile(debugIniFile_.Get());
    }
}

// ---- Open and Close ---------------------------------------------------------------------------
void COPOSCashDrawer::TraceMissingMethods(Long upTo) {
    // upTo is held to the size of the table. With 13, only the methods of the initial release are
    // looked at, and the names of those still unresolved are listed.
    for (Long i = 0; i < upTo && i < static_cast<Long>(kServiceMethodCount); ++i) {
        if (methodIds_[i] == DISPID_UNKNOWN) TraceLine("    %s", ServiceMethodNames[i]);
    }
}

HRESULT COPOSCashDrawer::Open(Text DeviceName, Long* pRC) {
    // The members are filled by position, so this list must follow the declaration order of
    // OposOpenState. OposOpen carries out the sequence common to OPOS controls and comes back to
    // this object for the steps below.
    const OposOpenState state{open_,    openResult_, resultOverride_,       serviceMajor_,     serviceMinor_,
                              service_, methodIds_,  resolvedMethodCount_, usableMethodCount_, openFailure_};
    return OposOpen(kCashDrawerClass, state, *this, DeviceName, pRC);
}

// ---- Open's own steps ---------------------------------------------------------------------------
HRESULT COPOSCashDrawer::CallOpenService(std::span<const VariantArg> args, Long* rc) {
    // Unguarded, so that neither open_ nor usableMethodCount_ can turn the call away while Open is
    // still under way.
    return InvokeServiceMethod("Open-OpenService", S_OK, args, kOpenService, rc, false);
}

// Calls the service object directly instead of through GetServiceString, whose open_ check and
// "[Error]" text would get in the way here. A failed read gives an empty string. The BSTR is
// copied before it is freed, and SysFreeString accepts null.
std::u16string COPOSCashDrawer::ServiceErrorText() {
    VariantArg args[1];
    args[0].SetLong(kPidxErrorString);
    VARIANT result;
    BSTR text = nullptr;
    if (SUCCEEDED(CallService(kGetPropertyString, args, &result))) ReadString(result, &text, nullptr);
    VariantClear(&result);
    TraceText(binaryConversion_, "-Open-ErrorString [Get].", text);
    std::u16string out(BstrView(text));
    SysFreeString(text);
    return out;
}

void COPOSCashDrawer::BeginDelivery() {
    // Each opening starts with the application's freeze off. The container's count is left alone,
    // as it belongs to the container and can span several openings; ApplyContainerFreeze passes it
    // on.
    handOver_.Allow();
    applicationFreeze_ = false;
}

void COPOSCashDrawer::AfterOpenService() {
    TraceLine("    <Start> Service Object Properties.");
    // The values are read only for the trace lines that GetServiceString writes, so each string is
    // freed at once. The reads go through PropertyOutcome, so open_ must already be set when this
    // step runs.
    for (const auto& [name, pidx] : {std::pair{"Open-ServiceObjectDescription", 1000004},
                                     std::pair{"Open-DeviceDescription", 1000002},
                                     std::pair{"Open-DeviceName", 1000003}}) {
        BSTR value = nullptr;
        GetServiceString(name, pidx, &value, 0);
        SysFreeString(value);
    }
    TraceLine("    <End> Service Object Properties.");
}

Long COPOSCashDrawer::ServiceVersion() {
    // OPOS packs a version as major times 1000000 plus minor times 1000 plus build, so 1009001
    // means 1.9 build 1. A read that fails returns 0.
    Long version = 0;
    GetServiceNumber("Open-ServiceObjectVersion", 8, &version, 0);
    return version;
}

void COPOSCashDrawer::CloseAfterFailedOpen() {
    // The result is dropped because the application is to get the reason why Open failed, not the
    // outcome of the clean-up. Close does its work only while open_ is set.
    Long closed = 0;
    Close(&closed);
}

void COPOSCashDrawer::ApplyContainerFreeze() {
    // A freeze that arrived while the control was closed was only counted in FreezeEvents; this is
    // where the new service object hears of it.
    if (containerFreeze_ != 0) SetCOFreezeEvents(true);
}

// Which members of d are used depends on the step: text must point to a string for kBegin,
// kLogicalName, kPhysicalName's counterpart kProgIdFound, error belongs to the failures of system
// or COM calls, and upTo to the two steps on missing methods.
void COPOSCashDrawer::OpenTrace(OpenStep step, const Detail& d) {
    // Every line given to this helper must hold exactly two %d, for the result code and then the
    // open result.
    const auto failed = [&](const char* line) { TraceLine(line, d.rc, d.openResult); };
    switch (step) {
        case OpenStep::kBegin: TraceLine("*Open [Function]: DeviceName <%s>", Narrow(*d.text).c_str()); break;
        case OpenStep::kAlreadyOpen: failed("-  Failed: CCO already open (%d/%d)"); break;
        case OpenStep::kEmptyName: failed("-  Failed: Empty device name (%d/%d)"); break;
        case OpenStep::kNameTooLong: failed("-  Failed: Device name too big (%d/%d)"); break;
        case OpenStep::kClassKeyFailed:
            TraceLine("-  Failed: Cannot open registry key <%s> (%d/%d)", kClassKey, d.rc, d.openResult);
            TraceSystemError("    RegOpenKeyEx error %d\n    %s", d.error);
            break;
        case OpenStep::kClassKeyOpened: TraceLine("    Opened registry key HKLM\\%s", kClassKey); break;
        case OpenStep::kLogicalName:
            TraceLine("    DeviceName is a LogicalName; converted to PhysicalName <%s>", Narrow(*d.text).c_str());
            break;
        case OpenStep::kPhysicalName: TraceLine("    DeviceName is not a LogicalName; treating as PhysicalName"); break;
        case OpenStep::kDeviceKeyFailed:
            failed("-  Failed: Cannot open DeviceName subkey (%d/%d)");
            TraceSystemError("    RegOpenKeyEx error %d\n    %s", d.error);
            break;
        case OpenStep::kDeviceKeyOpened: TraceLine("    Opened DeviceName subkey"); break;
        case OpenStep::kProgIdFailed:
            failed("-  Failed: Cannot get ProgID from registry (%d/%d)");
            TraceSystemError("    RegOpenKeyEx error %d\n    %s", d.error);
            break;
        case OpenStep::kProgIdFound: TraceLine("    DeviceName mapped to ProgID <%s>", Narrow(*d.text).c_str()); break;
        case OpenStep::kClassIdFailed:
            failed("-  Failed: Cannot convert ProgID to ClassID (%d/%d)");
            TraceSystemError("    CLSIDFromProgID error 0x%X\n    %s", d.error);
            break;
        case OpenStep::kClassIdFound: TraceLine("    ProgID mapped to ClassID"); break;
        case OpenStep::kCreateFailed:
            failed("-  Failed: Cannot create Service Object (%d/%d)");
            TraceSystemError("    CoCreateInstance error 0x%X\n    %s", d.error);
            break;
        case OpenStep::kCreated: TraceLine("    Created Service Object"); break;
        case OpenStep::kDispatchFailed:
            failed("-  Failed: Cannot get Service Object's Dispatch pointer (%d/%d)");
            TraceSystemError("    QueryInterface error 0x%X\n    %s", d.error);
            break;
        case OpenStep::kDispatchFound: TraceLine("    Acquired Service Object's dispatch pointer"); break;
        case OpenStep::kInitialMethodsMissing:
            failed("-  Failed: Doesn't support all of initial release's methods (%d/%d)");
            TraceMissingMethods(d.upTo);
            break;
        case OpenStep::kSetupFailed:
            TraceSystemError("-  Failed: Setup for OpenService call 0x%X\n    %s", d.error);
            break;
        case OpenStep::kOpenServiceFailed:
            failed("-  Failed: Service Object's OpenService reported failure (%d/%d)");
            TraceSystemError("    Invoke error 0x%X\n    %s", d.error);
            break;
        case OpenStep::kOpenServiceDone: TraceLine("    Service Object's OpenService succeeded"); break;
        case OpenStep::kReleaseMethodsMissing:
            failed("-  Failed: Doesn't support all of its release's methods (%d/%d)");
            TraceMissingMethods(d.upTo);
            break;
        case OpenStep::kBadMajorVersion: failed("-  Failed: Service Object's major version is not 1 (%d/%d)"); break;
        case OpenStep::kSuccess: TraceLine("-  Success (0/0)"); break;
    }
}

// Closing goes through even if CloseService fails: the service object is released and open_
// cleared in any case, while *pRC and the HRESULT report what the call gave. A second Close finds
// open_ false and answers kClosed.
HRESULT COPOSCashDrawer::Close(Long* pRC) {
    if (pRC == nullptr) return E_POINTER;
    resultOverride_ = -1;
    if (!open_) {
        *pRC = kClosed;
        TraceLine("*Close [Function]  RC=%d", *pRC);
        return S_OK;
    }
    // A service-object thread waiting in a hand-over is let go before the
    // service object stops its threads.
    EventPreCloseRelease();
    // open_ is still true here, so the trace does not mark the call as closed. The service object
    // must be called before the Reset below, which gives up the control's reference to it.
    const HRESULT hr = InvokeServiceMethod("Close-CloseService", S_OK, {}, kCloseService, pRC, false);
    service_.Reset();
    EventClose();
    open_ = false;
    openFailure_.clear();
    TraceLine("*Close [Function]  RC=%d", *pRC);
    return hr;
}

// ---- methods ------------------------------------------------------------------------------------
HRESULT COPOSCashDrawer::CheckHealth(Long Level, Long* pRC) {
    VariantArg args[1];
    args[0].SetLong(Level);
    return Guarded("CheckHealth", args, kCheckHealth, pRC);
}

HRESULT COPOSCashDrawer::ClaimDevice(Long Timeout, Long* pRC) {
    VariantArg args[1];
    args[0].SetLong(Timeout);
    return OpenOnly("ClaimDevice", args, kClaimDevice, pRC);
}

HRESULT COPOSCashDrawer::ReleaseDevice(Long* pRC) {
    // The release stops the service object's status thread.
    DeliveryPause pause(*this);
    // The return value is computed before pause is destroyed, so delivery resumes only after the
    // service object has finished the release.
    return OpenOnly("ReleaseDevice", {}, kReleaseDevice, pRC);
}

HRESULT COPOSCashDrawer::DirectIO(Long Command, Long* pData, Text* pString, Long* pRC) {
    VariantArg args[3];  // dispatch order: pString, pData, Command
    HRESULT hr = S_OK;
    // Both references are in and out: the service object may change the number and replace the
    // string. If one cannot be prepared, hr makes InvokeServiceMethod trace a parameter error and
    // skip the call.
    args[0].SetStringRef(pString, &hr);
    args[1].SetLongRef(pData, &hr);
    args[2].SetLong(Command);
    return Guarded("DirectIO", args, kDirectIO, pRC, hr);
}

HRESULT COPOSCashDrawer::OpenDrawer(Long* pRC) { return Guarded("OpenDrawer", {}, kOpenDrawer, pRC); }

HRESULT COPOSCashDrawer::WaitForDrawerClose(Long BeepTimeout, Long BeepFrequency, Long BeepDuration, Long BeepDelay,
                                            Long* pRC) {
    VariantArg args[4];  // dispatch order: the last first
    // The beep time-out, the method's first parameter, goes into args[3] and the delay, its last,
    // into args[0]. All four are plain numbers, so a mix-up would compile and only show in how the
    // drawer beeps.
    args[0].SetLong(BeepDelay);
    args[1].SetLong(BeepDuration);
    args[2].SetLong(BeepFrequency);
    args[3].SetLong(BeepTimeout);
    // The service object's method has no result: its ResultCode is the result.
    return InvokeServiceMethod("WaitForDrawerClose", S_OK, args, kWaitForDrawerClose, pRC, true, true);
}

// The three statistics methods have the indices 13 to 15, so a service object with only the 13
// initial methods is not called and the application gets kNoService.
HRESULT COPOSCashDrawer::ResetStatistics(Text StatisticsBuffer, Long* pRC) {
    VariantArg args[1];
    HRESULT hr = S_OK;
    args[0].SetStringBorrowed(StatisticsBuffer, &hr);
    return Guarded("ResetStatistics", args, kResetStatistics, pRC, hr);
}

HRESULT COPOSCashDrawer::RetrieveStatistics(Text* pStatisticsBuffer, Long* pRC) {
    VariantArg args[1];
    HRESULT hr = S_OK;
    // Passed by reference because the buffer works both ways: it names the wanted statistics on
    // entry and holds the answer afterwards. The trace prints "Unchanged" if the bytes are the
    // same after the call.
    args[0].SetStringRef(pStatisticsBuffer, &hr);
    return Guarded("RetrieveStatistics", args, kRetrieveStatistics, pRC, hr);
}

HRESULT COPOSCashDrawer::UpdateStatistics(Text StatisticsBuffer, Long* pRC) {
    VariantArg args[1];
    HRESULT hr = S_OK;
    args[0].SetStringBorrowed(StatisticsBuffer, &hr);
    return Guarded("UpdateStatistics", args, kUpdateStatistics, pRC, hr);
}

HRESULT COPOSCashDrawer::CompareFirmwareVersion(Text FirmwareFileName, Long* pResult, Long* pRC) {
    VariantArg args[2];  // dispatch order: pResult, FirmwareFileName
    HRESULT hr = S_OK;
    // The outcome of the comparison comes back through pResult, whereas *pRC only says whether the
    // comparison could be made.
    args[0].SetLongRef(pResult, &hr);
    args[1].SetStringBorrowed(FirmwareFileName, &hr);
    return Guarded("CompareFirmwareVersion", args, kCompareFirmwareVersion, pRC, hr);
}

HRESULT COPOSCashDrawer::UpdateFirmware(Text FirmwareFileName, Long* pRC) {
    VariantArg args[1];
    HRESULT hr = S_OK;
    args[0].SetStringBorrowed(FirmwareFileName, &hr);
    return Guarded("UpdateFirmware", args, kUpdateFirmware, pRC, hr);
}

// ---- properties with rules of their own ------------------------------------------------------------
HRESULT COPOSCashDrawer::get_ResultCode(Long* pResultCode) {
    if (pResultCode == nullptr) return E_POINTER;
    if (!open_) {
        *pResultCode = kClosed;
        TraceLine("*ResultCode [Get] -- Closed");
        return S_OK;
    }
    // -1 means that no override is set. Any other value is a code the control gave itself for an
    // operation the service object did not complete, so asking the service object would return the
    // code of something else.
    if (resultOverride_ != -1) {
        *pResultCode = resultOverride_;
        TraceLine("*ResultCode [Get]: %d -- from CO", resultOverride_);
        return S_OK;
    }
    GetServiceNumber("ResultCode", 6, pResultCode, 0);
    return S_OK;
}

HRESULT COPOSCashDrawer::get_State(Long* pState) {
    if (pState == nullptr) return E_POINTER;
    if (!open_) {
        *pState = kStateClosed;
        TraceLine("*State [Get] -- Closed");
        return S_OK;
    }
    GetServiceNumber("State", 9, pState, 0);
    return S_OK;
}

HRESULT COPOSCashDrawer::put_FreezeEvents(Bool FreezeEvents) {
    resultOverride_ = -1;
    if (!open_) {
        TraceLine("*FreezeEvents [Set] -- Closed");
        return S_OK;
    }
    // The flag is raised after the service object has been told to freeze and lowered before it is
    // told to go on. It is therefore never set while the service object is being released from the
    // freeze.
    if (FreezeEvents != 0) {
        SetServiceBool("FreezeEvents", 4, FreezeEvents, 0);
        applicationFreeze_ = true;
    } else {
        applicationFreeze_ = false;
        SetServiceBool("FreezeEvents", 4, FreezeEvents, 0);
    }
    return S_OK;
}

HRESULT COPOSCashDrawer::put_DeviceEnabled(Bool DeviceEnabled) {
    // Enabling and disabling start and stop the service object's status thread.
    DeliveryPause pause(*this);
    // Like ReleaseDevice, the set finishes before pause is destroyed, and the application finds
    // its outcome in ResultCode.
    return SetServiceBool("DeviceEnabled", 3, DeviceEnabled, 0);
}

HRESULT COPOSCashDrawer::put_BinaryConversion(Long BinaryConversion) {
    // Stored before any check, because the control's own trace uses it to print strings. It thus
    // takes effect there even if the control is closed or the service object is older than minor
    // version 2.
    binaryConversion_ = BinaryConversion;
    return SetServiceNumber("BinaryConversion", 11, BinaryConversion, 2);
}

// ---- the control's own members -------------------------------------------------------------------
HRESULT COPOSCashDrawer::get_OpenResult(Long* pOpenResult) {
    // Answered from the control's own field and without an open_ check, since an application reads
    // it mainly after an Open that failed.
    if (pOpenResult == nullptr) return E_POINTER;
    *pOpenResult = openResult_;
    TraceLine("*OpenResult [Get]: %d", openResult_);
    return S_OK;
}

HRESULT COPOSCashDrawer::get_ControlObjectDescription(Text* pControlObjectDescription) {
    if (pControlObjectDescription == nullptr) return E_POINTER;
    *pControlObjectDescription = SysAllocStringUtf8(kControlObjectDescription);
    TraceLine("*ControlObjectDescription [Get]: <%s>", kControlObjectDescription);
    return *pControlObjectDescription != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT COPOSCashDrawer::get_ControlObjectVersion(Long* pControlObjectVersion) {
    if (pControlObjectVersion == nullptr) return E_POINTER;
    *pControlObjectVersion = kControlObjectVersion;
    TraceLine("*ControlObjectVersion [Get]: %d", kControlObjectVersion);
    return S_OK;
}

HRESULT COPOSCashDrawer::get_DebugINIFile(Text* pdebugINIFile) {
    if (pdebugINIFile == nullptr) return E_POINTER;
    *pdebugINIFile = SysCopyString(debugIniFile_.Get());
    return S_OK;
}

HRESULT COPOSCashDrawer::put_DebugINIFile(Text debugINIFile) {
    ComBstr copy = ComBstr::Copy(debugINIFile);
    // Null in and null out is not an error; only a given string that could not be copied is. The
    // check comes before the assignment, so running out of memory leaves the earlier path in
    // place.
    if (debugINIFile != nullptr && copy.Get() == nullptr) return E_OUTOFMEMORY;
    debugIniFile_ = std::move(copy);
    PassDebugIniFile();
    return S_OK;
}

HRESULT COPOSCashDrawer::SOProcessID(Long* pProcessID) {
    // The control reports the process it runs in itself; the service object is not asked, so the
    // call also works while closed.
    if (pProcessID == nullptr) return E_POINTER;
    *pProcessID = static_cast<Long>(::getpid());
    TraceLine("*SOProcessID: 0x%X", static_cast<unsigned>(*pProcessID));
    return S_OK;
}

// The callbacks that this control does not take (the service object's other events).
HRESULT COPOSCashDrawer::SODataDummy(Long) { return E_NOTIMPL; }
HRESULT COPOSCashDrawer::SOErrorDummy(Long, Long, Long, Long*) { return E_NOTIMPL; }
HRESULT COPOSCashDrawer::SOOutputCompleteDummy(Long) { return E_NOTIMPL; }

// ---- IOleControl ----------------------------------------------------------------------------------
HRESULT COPOSCashDrawer::FreezeEvents(BOOL freeze) {
    // Freezes nest, and only the first and the last reach the service object. Two freezes and two
    // unfreezes take the count through 1, 2, 1, 0, with calls at the first and the fourth step.
    // While closed, only the count changes. This count is separate from applicationFreeze_, which
    // follows the FreezeEvents property.
    if (freeze) {
        TraceLine("*FreezeEvents: Freezing %d", containerFreeze_);
        if (containerFreeze_ == 0 && open_) SetCOFreezeEvents(true);
        ++containerFreeze_;
    } else if (containerFreeze_ > 0) {
        // An unfreeze without a freeze would leave events frozen for good: it is ignored.
        --containerFreeze_;
        TraceLine("*FreezeEvents: Unfreezing %d", containerFreeze_);
        if (containerFreeze_ == 0 && open_) SetCOFreezeEvents(false);
    }
    return S_OK;
}

// ---- the connection point --------------------------------------------------------------------------
IConnectionPoint* COPOSCashDrawer::EventPoint() const { return eventPoint_; }

}  // namespace drawerctl
