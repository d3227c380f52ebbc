// The first members of every Korvane OPOS service object's dispatch
// interface, the same in both controls: property access, OpenService,
// CheckHealth and ClaimDevice. A device class's interface derives from it
// and goes on in its own vtable order (DISPID in the comment); every member
// returns an HRESULT, the OPOS result travels in the last (retval) argument.
#pragma once

#include <cstdint>

#include "platform/com/interfaces.h"

namespace oposkit {

struct IOposServiceObjectCore : kov::com::IDispatch {
    using BSTR = kov::com::BSTR;
    using HRESULT = kov::com::HRESULT;
    using IDispatch = kov::com::IDispatch;
    using VARIANT_BOOL = kov::com::VARIANT_BOOL;

    virtual HRESULT COFreezeEvents(VARIANT_BOOL Freeze, std::int32_t* pRC) = 0;                                   // 1
    virtual HRESULT GetPropertyNumber(std::int32_t PropIndex, std::int32_t* pNumber) = 0;                         // 2
    virtual HRESULT SetPropertyNumber(std::int32_t PropIndex, std::int32_t Number) = 0;                           // 3
    virtual HRESULT GetPropertyString(std::int32_t PropIndex, BSTR* pString) = 0;                                 // 4
    virtual HRESULT SetPropertyString(std::int32_t PropIndex, BSTR String) = 0;                                   // 5
    virtual HRESULT OpenService(BSTR DeviceClass, BSTR DeviceName, IDispatch* pDispatch, std::int32_t* pRC) = 0;  // 6
    virtual HRESULT CheckHealth(std::int32_t Level, std::int32_t* pRC) = 0;                                       // 7
    virtual HRESULT ClaimDevice(std::int32_t Timeout, std::int32_t* pRC) = 0;                                     // 8

protected:
    ~IOposServiceObjectCore() = default;
};

}  // namespace oposkit
