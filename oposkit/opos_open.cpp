// OposOpen: the registry, the creation of the service object, the names of
// its methods, OpenService and the release check, in the order both controls
// answer them.
#include "oposkit/opos_open.h"

#include <cstdio>

#include "oposkit/opos_codes.h"
#include "platform/com/activation.h"
#include "platform/com/dispatch.h"
#include "platform/registry/registry.h"

namespace oposkit {

using namespace kov::com;
namespace reg = kov::reg;
using namespace opos_codes;
using Step = OposOpenSteps::OpenStep;

namespace opos_open_detail {

// The limit is inclusive: OposOpen lets a name of 255 characters through and refuses one of 256.
// Registry key names are limited to 255 characters as well.
constexpr std::size_t kDeviceNameMax = 255;

std::u16string Quoted(const std::u16string& text) { return u"\"" + text + u"\""; }

// The cast to unsigned lets a negative HRESULT print as its eight hex digits, so E_NOINTERFACE
// gives 0x80004002. With prefix and terminator that is 11 bytes, which fits the buffer.
std::u16string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return Utf8ToUtf16(text);
}

std::u16string Number(std::int32_t n) { return Utf8ToUtf16(std::to_string(n)); }

// A key below the device class's key, as the registry names it.
std::u16string KeyPath(const OposDeviceClass& device, const std::u16string& below) {
    return std::u16string(device.classKey) + u"\\" + below;
}

std::u16string ServiceObjectText(const std::u16string& progId) { return u"the service object " + Quoted(progId); }

// The first of the method names the release must offer that did not resolve.
std::u16string MissingMethodText(const OposDeviceClass& device, const OposOpenState& state,
                                 const std::u16string& progId) {
    // ResolveMethods stops counting at the first name that fails, so the count is also the index
    // of that name: with 5 resolved, methodNames[5] is the missing one. When every name resolved
    // there is no such entry, and the text quotes an empty name.
    const std::size_t missing = static_cast<std::size_t>(state.resolvedMethodCount);
    const char* name = missing < device.methodNames.size() ? device.methodNames[missing] : "";
    return ServiceObjectText(progId) + u" lacks the method " + Quoted(Utf8ToUtf16(name));
}

// Reads *pRC and state.openResult at the moment of the call, so the caller must have stored both
// before. The error is a registry status or an HRESULT, depending on the step.
void Failed(OposOpenSteps& steps, Step step, const OposOpenState& state, const std::int32_t* pRC,
            std::int32_t error = 0) {
    steps.OpenTrace(step, {*pRC, state.openResult, error, nullptr, 0});
}

// The method's own name wins; the older one is tried only when the first is unknown. CloseService,
// for example, is looked up as Close only after CloseService itself failed. DISPID_UNKNOWN comes
// back when neither resolves.
DISPID ResolveMethod(IDispatch* service, const char* name) {
    DISPID id = DispIdOfName(service, name);
    const char* alternative = OposAlternativeMethodName(name);
    if (id == DISPID_UNKNOWN && alternative != nullptr) id = DispIdOfName(service, alternative);
    return id;
}

// The names that resolve from the first on are counted; the rest are
// resolved too or marked unknown, as the device class has it.
void ResolveMethods(const OposDeviceClass& device, const OposOpenState& state, IDispatch* service) {
    // The count covers only the unbroken run from the first name. If names 0 and 1 resolve, 2 does
    // not and 3 would, the count is 2, whatever happens to name 3 afterwards. The second loop goes
    // on from the same index, so every entry of methodIds gets a value and none is left over from
    // an earlier open.
    std::size_t i = 0;
    for (; i < device.methodNames.size(); ++i) {
        state.methodIds[i] = ResolveMethod(service, device.methodNames[i]);
        if (state.methodIds[i] == DISPID_UNKNOWN) break;
    }
    state.resolvedMethodCount = static_cast<std::int32_t>(i);
    for (; i < device.methodNames.size(); ++i) {
        state.methodIds[i] =
            device.resolveAfterMissing ? ResolveMethod(service, device.methodNames[i]) : DISPID_UNKNOWN;
    }
}

// Steps 4 to 10: the device key (a logical name first), the ProgID, the
// service object and its IDispatch; false (traced, with the open result and
// why) when one fails.
bool CreateServiceObject(const OposDeviceClass& device, const OposOpenState& state, OposOpenSteps& steps,
                         const std::u16string& name, std::u16string* physical, std::u16string* progId,
                         ComPtr<IDispatch>* service, std::int32_t* pRC) {
    // A failure before the device key is open keeps the codes OposOpen stored beforehand (109 and
    // 302); only the text and the trace are added here.
    reg::HKEY classKey = nullptr;
    reg::LSTATUS status =
        reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, device.classKey, 0, reg::KEY_READ, &classKey);
    if (status != reg::ERROR_SUCCESS) {
        state.failureText = u"no OPOS device " + Quoted(name) + u": the registry has no key " + device.classKey;
        Failed(steps, Step::kClassKeyFailed, state, pRC, status);
        return false;
    }
    steps.OpenTrace(Step::kClassKeyOpened, {});
    // A text value named after the device makes it a logical name: it names the device key.
    bool isText = false;
    // The status is not needed: a missing value and one of another type both mean that the name is
    // itself the key name. If the value Receipt holds PrinterA, the key PrinterA is opened;
    // without that value, the key Receipt is. The text found is not looked up a second time.
    ReadRegistryText(classKey, name.c_str(), physical, &isText);
    if (isText) {
        steps.OpenTrace(Step::kLogicalName, {0, 0, 0, physical, 0});
    } else {
        *physical = name;
        steps.OpenTrace(Step::kPhysicalName, {});
    }
    reg::HKEY deviceKey = nullptr;
    status = reg::RegOpenKeyEx(classKey, physical->c_str(), 0, reg::KEY_READ, &deviceKey);
    // Closed before the status is examined, so that success and failure both release the class
    // key. The device key is treated the same way below.
    reg::RegCloseKey(classKey);
    if (status != reg::ERROR_SUCCESS) {
        state.failureText =
            u"no OPOS device " + Quoted(name) + u": the registry has no key " + KeyPath(device, *physical);
        Failed(steps, Step::kDeviceKeyFailed, state, pRC, status);
        return false;
    }
    steps.OpenTrace(Step::kDeviceKeyOpened, {});

    // From here: no service.
    state.resultOverride = *pRC = kNoService;
    // 303 serves both failures that follow, a key without a ProgID and a ProgID that is not
    // registered. The creation steps replace it with 304.
    state.openResult = kOpenResultNoProgId;
    // A null value name reads the key's default value, which holds the ProgID.
    status = ReadRegistryText(deviceKey, nullptr, progId, &isText);
    reg::RegCloseKey(deviceKey);
    if (!isText) {
        state.failureText =
            u"the OPOS device key " + KeyPath(device, *physical) + u" names no service object (no default value)";
        Failed(steps, Step::kProgIdFailed, state, pRC, status);
        return false;
    }
    steps.OpenTrace(Step::kProgIdFound, {0, 0, 0, progId, 0});
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(progId->c_str(), &clsid);
    if (FAILED(hr)) {
        state.failureText = ServiceObjectText(*progId) + u" of " + KeyPath(device, *physical) + u" is not registered";
        Failed(steps, Step::kClassIdFailed, state, pRC, hr);
        return false;
    }
    steps.OpenTrace(Step::kClassIdFound, {});

    ComPtr<IUnknown> unknown;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, unknown.PutVoid());
    // A call that reports success but delivers no object is a failure too. E_POINTER then stands
    // in for the success code, so the text and the trace carry an error.
    if (FAILED(hr) || !unknown) {
        const HRESULT why = FAILED(hr) ? hr : E_POINTER;
        state.openResult = kOpenResultNoObject;
        state.failureText = ServiceObjectText(*progId) + u" cannot be created (" + Hex(why) + u")";
        Failed(steps, Step::kCreateFailed, state, pRC, why);
        return false;
    }
    steps.OpenTrace(Step::kCreated, {});
    hr = unknown->QueryInterface(IID_IDispatch, service->PutVoid());
    // The IDispatch pointer holds its own reference, so this one can go whether or not the query
    // succeeded.
    unknown.Reset();
    if (FAILED(hr) || !*service) {
        const HRESULT why = FAILED(hr) ? hr : E_NOINTERFACE;
        state.openResult = kOpenResultNoObject;
        state.failureText = ServiceObjectText(*progId) + u" has no IDispatch (" + Hex(why) + u")";
        Failed(steps, Step::kDispatchFailed, state, pRC, why);
        return false;
    }
    steps.OpenTrace(Step::kDispatchFound, {});
    return true;
}

// The service object's own open result, when it offers GetOpenResult.
void ReadOpenResult(IDispatch* service, std::int32_t* openResult) {
    // When the method is absent or the call fails, *openResult keeps what the caller put there,
    // which is 306.
    const DISPID id = DispIdOfName(service, "GetOpenResult");
    if (id == DISPID_UNKNOWN) return;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT value;
    // Needed before the call because VariantClear below runs even when Invoke failed and must find
    // a valid VARIANT.
    VariantInit(&value);
    if (SUCCEEDED(service->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &value, nullptr,
                                  nullptr))) {
        *openResult = ReadLong(value);
    }
    VariantClear(&value);
}

// The check of the open service object's release: the major release 1 and
// the methods its minor release must offer; false (traced, closed again, with
// the open result and why) when it fails.
bool ReleaseUsable(const OposDeviceClass& device, const OposOpenState& state, OposOpenSteps& steps,
                   const std::u16string& progId) {
    const std::int32_t version = steps.ServiceVersion();
    // The version is major times 1000000 plus minor times 1000 plus a build number that is ignored
    // here: 1014001 gives major 1 and minor 14.
    state.serviceMajor = version / 1000000;
    state.serviceMinor = (version / 1000) % 1000;
    const std::int32_t last = static_cast<std::int32_t>(device.requiredMethodCount.size()) - 1;
    // The table is indexed by minor release and needs at least one entry. A minor release beyond
    // its end is held to the last entry, so with entries 0 to 8 release 1.14 must offer what 1.8
    // does; a negative one uses entry 0.
    const std::int32_t minor = state.serviceMinor < 0 ? 0 : (state.serviceMinor > last ? last : state.serviceMinor);
    state.usableMethodCount = device.requiredMethodCount[static_cast<std::size_t>(minor)];
    // Comparing counts is enough because resolvedMethodCount is an unbroken run from the first
    // name. A wrong major release takes precedence below when methods are missing as well.
    if (state.serviceMajor == 1 && state.resolvedMethodCount >= state.usableMethodCount) return true;
    const bool badMajor = state.serviceMajor != 1;
    state.openResult = badMajor ? kOpenResultBadVersion : kOpenResultMethodsMissing;
    steps.OpenTrace(badMajor ? Step::kBadMajorVersion : Step::kReleaseMethodsMissing,
                    {kNoService, state.openResult, 0, nullptr, state.usableMethodCount});
    steps.CloseAfterFailedOpen();
    const std::u16string release = Number(state.serviceMajor) + u"." + Number(state.serviceMinor);
    state.failureText = badMajor ? ServiceObjectText(progId) + u" is of release " + release + u", not of a release 1"
                                 : MissingMethodText(device, state, progId) + u" of its release " + release;
    return false;
}

}  // namespace opos_open_detail

namespace od = opos_open_detail;

// Most refusals return S_OK and put the OPOS code in *pRC, so a caller must check both. A failed
// HRESULT comes back only for a null pRC, for arguments that cannot be built and for a failed
// CallOpenService.
HRESULT OposOpen(const OposDeviceClass& device, const OposOpenState& state, OposOpenSteps& steps,
                 BSTR deviceName, std::int32_t* pRC) {
    if (pRC == nullptr) return E_POINTER;
    // A second Open on an open control leaves the text alone, although it does overwrite the
    // result and the open result.
    if (!state.open) state.failureText.clear();
    std::u16string name(BstrView(deviceName));
    const std::size_t nul = name.find(u'\0');
    // Cutting comes before the checks, so a name that starts with NUL becomes empty and is refused
    // as missing. Without a NUL the position is npos and substr keeps the whole name.
    if (device.nulInName == OposDeviceClass::NulInName::kCut) name = name.substr(0, nul);
    steps.OpenTrace(Step::kBegin, {0, 0, 0, &name, 0});
    if (state.open) {
        state.resultOverride = *pRC = kIllegal;
        state.openResult = kOpenResultAlreadyOpen;
        od::Failed(steps, Step::kAlreadyOpen, state, pRC);
        return S_OK;
    }
    // Up to the device key: no such device.
    state.resultOverride = *pRC = kNoHardware;
    // Stored ahead of the checks, so that each refusal below only has to add its text.
    state.openResult = kOpenResultNoDevice;
    if (name.empty()) {
        state.failureText = u"no device name given";
        od::Failed(steps, Step::kEmptyName, state, pRC);
        return S_OK;
    }
    if (name.size() > od::kDeviceNameMax) {
        state.failureText = u"the device name is longer than 255 characters";
        od::Failed(steps, Step::kNameTooLong, state, pRC);
        return S_OK;
    }
    if (nul != std::u16string::npos && device.nulInName == OposDeviceClass::NulInName::kRefuse) {
        state.failureText = u"the device name holds a NUL character";
        return S_OK;
    }

    std::u16string physical;
    std::u16string progId;
    ComPtr<IDispatch> service;
    if (!od::CreateServiceObject(device, state, steps, name, &physical, &progId, &service, pRC)) return S_OK;
    od::ResolveMethods(device, state, service.Get());
    // Entry 0 is the least that any release must offer. The real release is asked for only after
    // OpenService, when ReleaseUsable compares again with the entry for its minor release. On this
    // path the local pointer releases the object on return.
    if (state.resolvedMethodCount < device.requiredMethodCount[0]) {
        state.failureText = od::MissingMethodText(device, state, progId);
        state.openResult = kOpenResultMethodsMissing;
        steps.OpenTrace(Step::kInitialMethodsMissing,
                        {*pRC, state.openResult, 0, nullptr, device.requiredMethodCount[0]});
        return S_OK;
    }
    // From here the object outlives this function, so each failure has to let go of it: the two
    // before delivery begins reset it, and a failed release check goes through
    // CloseAfterFailedOpen.
    state.service = std::move(service);

    steps.PassDebugIniFile();
    VariantArg args[3];  // dispatch order: the control, the device name, the class
    HRESULT hr = S_OK;
    args[0].SetDispatch(steps.ControlDispatch(), &hr);
    // The service object is given the key name found in the registry, even when the application
    // opened a logical name. Each step runs only if the one before succeeded, so hr keeps the
    // first error.
    if (SUCCEEDED(hr)) args[1].SetStringFromWide(physical.c_str(), &hr);
    if (SUCCEEDED(hr)) args[2].SetStringFromWide(device.deviceClass, &hr);
    if (FAILED(hr)) {
        state.service.Reset();
        state.failureText = u"the arguments of OpenService cannot be made (" + od::Hex(hr) + u")";
        steps.OpenTrace(Step::kSetupFailed, {0, 0, hr, nullptr, 0});
        return hr;
    }
    std::int32_t result = 0;
    hr = steps.CallOpenService(args, &result);
    for (VariantArg& a : args) a.Clear();  // the reference to the control goes before the object may
    *pRC = result;
    if (FAILED(hr) || result != 0) {
        state.openResult = kOpenResultOpenServiceFailed;
        // Both this and ServiceErrorText must come before the Reset below. They are skipped when
        // the call itself failed, and the text then shows the HRESULT.
        if (SUCCEEDED(hr)) od::ReadOpenResult(state.service.Get(), &state.openResult);
        // The service object's own words, else what the call answered.
        if (SUCCEEDED(hr)) state.failureText = steps.ServiceErrorText();
        if (state.failureText.empty()) {
            state.failureText = u"OpenService of " + od::ServiceObjectText(progId) + u" answered " +
                                (FAILED(hr) ? od::Hex(hr) : od::Number(result));
        }
        state.service.Reset();
        od::Failed(steps, Step::kOpenServiceFailed, state, pRC, hr);
        return hr;
    }
    steps.OpenTrace(Step::kOpenServiceDone, {});
    steps.BeginDelivery();
    // Set before the release check, so the control already counts as open while ReleaseUsable runs
    // and, on failure, closes it again.
    state.open = true;
    steps.AfterOpenService();

    if (!od::ReleaseUsable(device, state, steps, progId)) {
        // Written after ReleaseUsable has done its closing, so these are the values that stand on
        // return; the open result and the text were set inside it.
        state.resultOverride = *pRC = kNoService;
        return S_OK;
    }
    steps.ApplyContainerFreeze();
    // Until here the override still holds 104 and the open result 303, both stored by
    // CreateServiceObject, so success has to replace them explicitly.
    state.resultOverride = -1;
    *pRC = 0;
    state.openResult = 0;
    steps.OpenTrace(Step::kSuccess, {});
    return S_OK;
}

}  // namespace oposkit
