// Open of an OPOS control: the device's entry in the OPOS registry (a
// logical name first), the service object it names, its methods resolved by
// name, OpenService, and the check of the service object's release. The
// device class gives its names and rules, the control its state and the
// steps that are its own (its calls into the service object, its trace).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "oposkit/variant_arg.h"
#include "platform/com/com_types.h"
#include "platform/com/interfaces.h"
#include "platform/com/object.h"

namespace oposkit {

// What Open knows of a device class.
struct OposDeviceClass {
    const char16_t* classKey;     // below HKEY_LOCAL_MACHINE: "SOFTWARE\OLEforRetail\ServiceOPOS\<class>"
    const char16_t* deviceClass;  // OpenService's DeviceClass
    // The service-object methods resolved by name, in order, and how many of
    // them each minor release must offer ([0]: every release).
    std::span<const char* const> methodNames;
    std::span<const std::int32_t> requiredMethodCount;
    // A device name with a NUL: no such device, or the name up to the NUL.
    enum class NulInName { kRefuse, kCut } nulInName;
    // Whether the names after the first one missing are resolved too, or
    // left unknown.
    bool resolveAfterMissing;
};

// What Open writes of the control's state.
struct OposOpenState {
    bool& open;
    std::int32_t& openResult;
    std::int32_t& resultOverride;  // the control's own result code; -1: the service object's
    std::int32_t& serviceMajor;
    std::int32_t& serviceMinor;
    kov::com::ComPtr<kov::com::IDispatch>& service;
    std::span<kov::com::DISPID> methodIds;  // one per method name
    std::int32_t& resolvedMethodCount;      // the names resolved from the first on
    std::int32_t& usableMethodCount;        // what the service object's release must offer
    // Why the last Open failed, for the control's ErrorString while it is
    // closed (the service object's own text when its OpenService failed);
    // empty after an Open that succeeded.
    std::u16string& failureText;
};

// The control's part of Open.
class OposOpenSteps {
public:
    // The points a control may trace, in the order Open passes them.
    enum class OpenStep {
        kBegin,           // text: the device name as taken
        kAlreadyOpen,     // rc, openResult
        kEmptyName,       // rc, openResult
        kNameTooLong,     // rc, openResult
        kClassKeyFailed,  // rc, openResult, error: the registry status
        kClassKeyOpened,
        kLogicalName,  // text: the physical name
        kPhysicalName,
        kDeviceKeyFailed,  // rc, openResult, error
        kDeviceKeyOpened,
        kProgIdFailed,   // rc, openResult, error
        kProgIdFound,    // text: the ProgID
        kClassIdFailed,  // rc, openResult, error: the HRESULT
        kClassIdFound,
        kCreateFailed,  // rc, openResult, error
        kCreated,
        kDispatchFailed,  // rc, openResult, error
        kDispatchFound,
        kInitialMethodsMissing,  // rc, openResult, upTo: the methods every release offers
        kSetupFailed,            // error: the HRESULT
        kOpenServiceFailed,      // rc, openResult, error
        kOpenServiceDone,
        kReleaseMethodsMissing,  // rc, openResult, upTo: the methods of its release
        kBadMajorVersion,        // rc, openResult
        kSuccess,
    };
    struct Detail {
        std::int32_t rc = 0;
        std::int32_t openResult = 0;
        std::int32_t error = 0;
        const std::u16string* text = nullptr;
        std::int32_t upTo = 0;
    };

    // The control as OpenService's pDispatch.
    virtual kov::com::IDispatch* ControlDispatch() = 0;
    // Hands the control's configuration-file name to the new service object.
    virtual void PassDebugIniFile() = 0;
    // OpenService with args in dispatch order; its result in *rc.
    virtual kov::com::HRESULT CallOpenService(std::span<const VariantArg> args, std::int32_t* rc) = 0;
    // The service object's ErrorString after its OpenService failed (empty
    // when it has none), read before the control lets it go.
    virtual std::u16string ServiceErrorText() = 0;
    // The service object opened: event delivery starts, unfrozen by the application.
    virtual void BeginDelivery() = 0;
    // After the control counts as open, before the release check.
    virtual void AfterOpenService() {}
    // ServiceObjectVersion of the open service object.
    virtual std::int32_t ServiceVersion() = 0;
    // Close of a control whose service object has the wrong release.
    virtual void CloseAfterFailedOpen() = 0;
    // A container freeze in force reaches the new service object.
    virtual void ApplyContainerFreeze() = 0;
    virtual void OpenTrace(OpenStep, const Detail&) {}

protected:
    ~OposOpenSteps() = default;
};

// Open of the device deviceName: the OPOS result in *pRC, OpenResult in the
// state (301 to 307, or the service object's own), and why it failed in the
// state's failureText. E_POINTER for a null pRC; otherwise S_OK unless a
// call into the service object failed.
kov::com::HRESULT OposOpen(const OposDeviceClass& device, const OposOpenState& state, OposOpenSteps& steps,
                           kov::com::BSTR deviceName, std::int32_t* pRC);

}  // namespace oposkit
