// The cash-drawer service object's dispatch interface IKPOSCashDrawerSO.
//
// Members are declared in the interface's vtable order (DISPID in the
// comment); each returns an HRESULT, the OPOS result travels in the last
// (retval) argument pRC. WaitForDrawerClose has none: its outcome is the
// service object's ResultCode.
#pragma once

#include <cstdint>

#include "drawerctl/common/cash_drawer_ids.h"
#include "oposkit/service_interface.h"
#include "platform/com/interfaces.h"

namespace drawerctl {

using kov::com::BSTR;
using kov::com::HRESULT;
using kov::com::IDispatch;
using kov::com::VARIANT_BOOL;

constexpr char16_t kCashDrawerSOProgId[] = u"KorvaneOPOS.POSCashDrawerSO";

struct IKPOSCashDrawerSO : oposkit::IOposServiceObjectCore {
    // 1 to 8: IOposServiceObjectCore.
    virtual HRESULT CloseService(std::int32_t* pRC) = 0;                                                          // 9
    virtual HRESULT DirectIO(std::int32_t Command, std::int32_t* pData, BSTR* pString, std::int32_t* pRC) = 0;    // 10
    virtual HRESULT ReleaseDevice(std::int32_t* pRC) = 0;                                                         // 11
    virtual HRESULT OpenDrawer(std::int32_t* pRC) = 0;                                                            // 12
    virtual HRESULT WaitForDrawerClose(std::int32_t BeepTimeout, std::int32_t BeepFrequency, std::int32_t BeepDuration,
                                       std::int32_t BeepDelay) = 0;                                               // 13
    virtual HRESULT ResetStatistics(BSTR StatisticsBuffer, std::int32_t* pRC) = 0;                                // 19
    virtual HRESULT RetrieveStatistics(BSTR* pStatisticsBuffer, std::int32_t* pRC) = 0;                           // 20
    virtual HRESULT UpdateStatistics(BSTR StatisticsBuffer, std::int32_t* pRC) = 0;                               // 21
    virtual HRESULT CompareFirmwareVersion(BSTR FirmwareFileName, std::int32_t* pResult, std::int32_t* pRC) = 0;  // 22
    virtual HRESULT UpdateFirmware(BSTR FirmwareFileName, std::int32_t* pRC) = 0;                                 // 23

protected:
    ~IKPOSCashDrawerSO() = default;
};

}  // namespace drawerctl
