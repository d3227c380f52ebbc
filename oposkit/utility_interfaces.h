// The maker's two utility interfaces; both controls use the same interface ids.
#pragma once

#include "platform/com/interfaces.h"

namespace oposkit {

// {7D71DAFA-C98D-414A-B7BC-FB9131BDFA0C}: the control's DebugINIFile,
// MsSinceBoot, NsSinceBoot and Test (a dual interface of each control's chain).
constexpr kov::com::IID IID_IKOV_ControlUtilityFunctions = {
    0x7D71DAFA, 0xC98D, 0x414A, {0xB7, 0xBC, 0xFB, 0x91, 0x31, 0xBD, 0xFA, 0x0C}};

// {3C200B86-9DD3-4D65-88E2-595EF2FE6D99}: the service object's DebugINIFile put.
constexpr kov::com::IID IID_IKOV_ServiceUtilityFunctions = {
    0x3C200B86, 0x9DD3, 0x4D65, {0x88, 0xE2, 0x59, 0x5E, 0xF2, 0xFE, 0x6D, 0x99}};

// A plain interface: its one member follows those of IUnknown.
struct IKOV_ServiceUtilityFunctions : kov::com::IUnknown {
    // Replaces the service object's configuration-file name (empty: none).
    virtual kov::com::HRESULT put_DebugINIFile(kov::com::BSTR file) = 0;

protected:
    ~IKOV_ServiceUtilityFunctions() = default;
};

}  // namespace oposkit
