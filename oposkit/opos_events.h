// The event interfaces of the two controls as an application's event sink
// implements them: the POS printer's _IOPOSPOSPrinterEvents and the cash
// drawer's _IOPOSCashDrawerEvents, with their interface ids. The controls'
// type information describes these very declarations.
//
// A sink derives from the interface, answers QueryInterface for its id (or
// for IDispatch) and maps the DISPIDs of opos_constants.h (DISPID_*EVENT) to
// its methods in Invoke, as platform/com's DispatchImpl does; the control
// asks the sink's GetIDsOfNames for each event's name first and takes the
// standard DISPID when the sink answers E_NOTIMPL. It advises the sink on the
// connection point of the id that the control's IProvideClassInfo2 names as
// its default source (GUIDKIND_DEFAULT_SOURCE_DISP_IID). Events reach the
// sink on the thread that created the control, while it pumps its message
// queue (platform/com/message_queue.h). The methods' results are not read.
//
// Installed as <prefix>/include/kov/oposkit/opos_events.h beside
// opos_constants.h.
#pragma once

#include <cstdint>

#include "oposkit/opos_constants.h"
#include "platform/com/interfaces.h"

namespace opos {

// {857FBF52-94AC-4506-94CC-13937B51C4FE}: _IOPOSPOSPrinterEvents.
constexpr kov::com::IID DIID__IOPOSPOSPrinterEvents = {
    0x857FBF52, 0x94AC, 0x4506, {0x94, 0xCC, 0x13, 0x93, 0x7B, 0x51, 0xC4, 0xFE}};
// {2AC32B93-73E8-4976-81CE-7FFB06BFAC8B}: _IOPOSCashDrawerEvents.
constexpr kov::com::IID DIID__IOPOSCashDrawerEvents = {
    0x2AC32B93, 0x73E8, 0x4976, {0x81, 0xCE, 0x7F, 0xFB, 0x06, 0xBF, 0xAC, 0x8B}};

// The POS printer's events, in the order of their DISPIDs.
struct IOPOSPOSPrinterEvents : kov::com::IDispatch {
    // DISPID_DIRECTIOEVENT: the handler may change *pData and *pString.
    virtual kov::com::HRESULT DirectIOEvent(std::int32_t EventNumber, std::int32_t* pData,
                                            kov::com::BSTR* pString) = 0;
    // DISPID_ERROREVENT: an asynchronous job failed (ResultCode, for 114 the
    // extended code, ErrorLocus OPOS_EL_*); *pErrorResponse (OPOS_ER_RETRY
    // runs the job again, OPOS_ER_CLEAR drops it and the jobs behind it).
    virtual kov::com::HRESULT ErrorEvent(std::int32_t ResultCode, std::int32_t ResultCodeExtended,
                                         std::int32_t ErrorLocus, std::int32_t* pErrorResponse) = 0;
    // DISPID_OUTPUTCOMPLETEEVENT: the asynchronous job of that OutputID is printed.
    virtual kov::com::HRESULT OutputCompleteEvent(std::int32_t OutputID) = 0;
    // DISPID_STATUSUPDATEEVENT: Data is a PTR_SUE_* value.
    virtual kov::com::HRESULT StatusUpdateEvent(std::int32_t Data) = 0;

protected:
    ~IOPOSPOSPrinterEvents() = default;
};

// The cash drawer's events.
struct IOPOSCashDrawerEvents : kov::com::IDispatch {
    // DISPID_DIRECTIOEVENT: the handler may change *pData and *pString.
    virtual kov::com::HRESULT DirectIOEvent(std::int32_t EventNumber, std::int32_t* pData,
                                            kov::com::BSTR* pString) = 0;
    // DISPID_STATUSUPDATEEVENT: Data is CASH_SUE_DRAWEROPEN or CASH_SUE_DRAWERCLOSED.
    virtual kov::com::HRESULT StatusUpdateEvent(std::int32_t Data) = 0;

protected:
    ~IOPOSCashDrawerEvents() = default;
};

}  // namespace opos
