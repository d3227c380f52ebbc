// The cash-drawer control's interfaces in vtable order (DISPID in the
// comment):
//   IOPOSCashDrawer_1_5 <- IOPOSCashDrawer_1_8 <- IOPOSCashDrawer_1_9
//     <- IKOV_ControlUtilityFunctions <- IOPOSCashDrawer (ErrorString)
// Every member returns an HRESULT; a property X has get_X (and put_X); the
// OPOS result of a method travels in its last argument pRC.
#pragma once

#include <cstdint>

#include "drawerctl/common/cash_drawer_ids.h"
#include "platform/com/interfaces.h"

namespace drawerctl {

using Long = std::int32_t;
using Bool = kov::com::VARIANT_BOOL;
using Text = kov::com::BSTR;
using kov::com::HRESULT;

// The order of declaration is the vtable layout that compiled clients call by position. Inserting,
// removing or reordering a member, or changing a signature, breaks them, so extensions go into a
// derived interface. The number behind each member is its DISPID and is independent of that
// position. The dispatch table in cash_drawer_control_members.cpp lists the members in the same
// order and must follow any change.
struct IOPOSCashDrawer_1_5 : kov::com::IDispatch {
    // The service object's callbacks.
    virtual HRESULT SODataDummy(Long Status) = 0;                                                            // 1
    // Data and string go both ways: an application's handler may change them, and the service
    // object reads the answer after the call returns. The control refuses a null pointer with
    // E_POINTER.
    virtual HRESULT SODirectIO(Long EventNumber, Long* pData, Text* pString) = 0;                            // 2
    virtual HRESULT SOErrorDummy(Long ResultCode, Long ResultCodeExtended, Long ErrorLocus,
                                 Long* pErrorResponse) = 0;                                                  // 3
    virtual HRESULT SOOutputCompleteDummy(Long OutputID) = 0;                                                // 4
    // Passed by value, so unlike SODirectIO this callback brings nothing back from the
    // application.
    virtual HRESULT SOStatusUpdate(Long Data) = 0;                                                           // 5
    virtual HRESULT SOProcessID(Long* pProcessID) = 0;                                                       // 9
    // Properties and methods.
    virtual HRESULT get_OpenResult(Long* pOpenResult) = 0;                                                   // 49
    // As with every BSTR returned through a pointer, the caller owns the string and frees it with
    // SysFreeString.
    virtual HRESULT get_CheckHealthText(Text* pCheckHealthText) = 0;                                         // 13
    virtual HRESULT get_Claimed(Bool* pClaimed) = 0;                                                         // 14
    virtual HRESULT get_DeviceEnabled(Bool* pDeviceEnabled) = 0;                                             // 17
    // A property setter has no pRC argument. Under OPOS the caller learns the outcome by reading
    // ResultCode afterwards.
    virtual HRESULT put_DeviceEnabled(Bool DeviceEnabled) = 0;                                               // 17
    virtual HRESULT get_FreezeEvents(Bool* pFreezeEvents) = 0;                                               // 18
    virtual HRESULT put_FreezeEvents(Bool FreezeEvents) = 0;                                                 // 18
    virtual HRESULT get_ResultCode(Long* pResultCode) = 0;                                                   // 22
    virtual HRESULT get_ResultCodeExtended(Long* pResultCodeExtended) = 0;                                   // 23
    virtual HRESULT get_State(Long* pState) = 0;                                                             // 24
    virtual HRESULT get_ControlObjectDescription(Text* pControlObjectDescription) = 0;                       // 25
    virtual HRESULT get_ControlObjectVersion(Long* pControlObjectVersion) = 0;                               // 26
    virtual HRESULT get_ServiceObjectDescription(Text* pServiceObjectDescription) = 0;                       // 27
    virtual HRESULT get_ServiceObjectVersion(Long* pServiceObjectVersion) = 0;                               // 28
    virtual HRESULT get_DeviceDescription(Text* pDeviceDescription) = 0;                                     // 29
    virtual HRESULT get_DeviceName(Text* pDeviceName) = 0;                                                   // 30
    virtual HRESULT CheckHealth(Long Level, Long* pRC) = 0;                                                  // 31
    virtual HRESULT ClaimDevice(Long Timeout, Long* pRC) = 0;                                                // 32
    virtual HRESULT Close(Long* pRC) = 0;                                                                    // 35
    // The counterpart of SODirectIO: here the application sends a command to the service object,
    // there the service object raises an event to the application. Both use the same pair of in
    // and out arguments.
    virtual HRESULT DirectIO(Long Command, Long* pData, Text* pString, Long* pRC) = 0;                       // 36
    // A BSTR passed by value stays the caller's property; the control must copy what it wants to
    // keep after the call.
    virtual HRESULT Open(Text DeviceName, Long* pRC) = 0;                                                    // 37
    virtual HRESULT ReleaseDevice(Long* pRC) = 0;                                                            // 38
    virtual HRESULT get_CapStatus(Bool* pCapStatus) = 0;                                                     // 50
    virtual HRESULT get_DrawerOpened(Bool* pDrawerOpened) = 0;                                               // 51
    virtual HRESULT OpenDrawer(Long* pRC) = 0;                                                               // 60
    virtual HRESULT WaitForDrawerClose(Long BeepTimeout, Long BeepFrequency, Long BeepDuration, Long BeepDelay,
                                       Long* pRC) = 0;                                                       // 61
    // From here on the members need a newer service object although the interface is the same:
    // minor release 2 for BinaryConversion, 3 for the power properties and 5 for
    // CapStatusMultiDrawerDetect.
    virtual HRESULT get_BinaryConversion(Long* pBinaryConversion) = 0;                                       // 11
    virtual HRESULT put_BinaryConversion(Long BinaryConversion) = 0;                                         // 11
    virtual HRESULT get_CapPowerReporting(Long* pCapPowerReporting) = 0;                                     // 12
    virtual HRESULT get_PowerNotify(Long* pPowerNotify) = 0;                                                 // 20
    virtual HRESULT put_PowerNotify(Long PowerNotify) = 0;                                                   // 20
    virtual HRESULT get_PowerState(Long* pPowerState) = 0;                                                   // 21
    virtual HRESULT get_CapStatusMultiDrawerDetect(Bool* pCapStatusMultiDrawerDetect) = 0;                   // 52

protected:
    // Protected and not virtual: nobody can delete an object through an interface pointer, so its
    // lifetime is left to AddRef and Release. A virtual destructor would also add entries to the
    // vtable and shift the members of the derived interfaces.
    ~IOPOSCashDrawer_1_5() = default;
};

// Adds its members behind those of 1_5, so a pointer to this interface also serves a client that
// knows only the older one. A member added here needs a table entry and a higher kCount1_8.
struct IOPOSCashDrawer_1_8 : IOPOSCashDrawer_1_5 {
    virtual HRESULT get_CapStatisticsReporting(Bool* pCapStatisticsReporting) = 0;  // 39
    virtual HRESULT get_CapUpdateStatistics(Bool* pCapUpdateStatistics) = 0;        // 40
    virtual HRESULT ResetStatistics(Text StatisticsBuffer, Long* pRC) = 0;          // 41
    // Takes a pointer to the string, unlike its two neighbours, because the statistics come back
    // in the same buffer argument.
    virtual HRESULT RetrieveStatistics(Text* pStatisticsBuffer, Long* pRC) = 0;     // 42
    virtual HRESULT UpdateStatistics(Text StatisticsBuffer, Long* pRC) = 0;         // 43

protected:
    ~IOPOSCashDrawer_1_8() = default;
};

// Extends 1_8 in the same way; its four members correspond to kCount1_9.
struct IOPOSCashDrawer_1_9 : IOPOSCashDrawer_1_8 {
    virtual HRESULT get_CapCompareFirmwareVersion(Bool* pCapCompareFirmwareVersion) = 0;           // 44
    virtual HRESULT get_CapUpdateFirmware(Bool* pCapUpdateFirmware) = 0;                           // 45
    // Has two results: pResult receives the outcome of the comparison, while pRC tells whether the
    // comparison could be carried out.
    virtual HRESULT CompareFirmwareVersion(Text FirmwareFileName, Long* pResult, Long* pRC) = 0;   // 46
    virtual HRESULT UpdateFirmware(Text FirmwareFileName, Long* pRC) = 0;                          // 47

protected:
    ~IOPOSCashDrawer_1_9() = default;
};

// The maker's utility property, on top of this control's chain.
struct IKOV_ControlUtilityFunctions : IOPOSCashDrawer_1_9 {
    // Get and put share DISPID 500, and the dispatch flags of a call tell them apart. In the
    // vtable they are still two separate slots, which is why the table counts two entries.
    virtual HRESULT get_DebugINIFile(Text* pdebugINIFile) = 0;  // 500
    virtual HRESULT put_DebugINIFile(Text debugINIFile) = 0;    // 500

protected:
    ~IKOV_ControlUtilityFunctions() = default;
};

// The current interface: the maker's ErrorString (the text of the last
// failed call, and after a failed Open why it failed).
struct IOPOSCashDrawer : IKOV_ControlUtilityFunctions {
    // Returns the stored reason of a failed Open while the control is closed, and otherwise asks
    // the service object. As the single member of the newest interface, it sits in the last vtable
    // slot of the chain.
    virtual HRESULT get_ErrorString(Text* pErrorString) = 0;  // 105

protected:
    ~IOPOSCashDrawer() = default;
};

// The events of _IOPOSCashDrawerEvents as C++ members (for the type
// information; a sink answers them through its IDispatch): the declaration
// an application builds its sink on (oposkit/opos_events.h, installed).
using IOPOSCashDrawerEventMethods = opos::IOPOSCashDrawerEvents;

}  // namespace drawerctl
