// Every GUID of the cash-drawer module, fixed for all builds: the two
// classes, the type library, the control's interfaces and event
// dispinterface, the service object's interface and dispinterface. The two
// utility interfaces share their ids with the POS-printer control.
#pragma once

#include <cstdint>

#include "oposkit/opos_events.h"
#include "oposkit/utility_interfaces.h"

namespace drawerctl {

using oposkit::IID_IKOV_ControlUtilityFunctions;
using oposkit::IID_IKOV_ServiceUtilityFunctions;
using oposkit::IKOV_ServiceUtilityFunctions;

// {362F89B8-F5EF-46CC-B0D4-8F9663CA5501}: the class OPOSCashDrawer (the control).
constexpr kov::com::CLSID CLSID_OPOSCashDrawer = {0x362F89B8, 0xF5EF, 0x46CC, {0xB0, 0xD4, 0x8F, 0x96, 0x63, 0xCA, 0x55, 0x01}};
// {0B04CF46-9746-42B7-91A1-DB87387B49EC}: the class KPOSCashDrawerSO (the service object).
constexpr kov::com::CLSID CLSID_KPOSCashDrawerSO = {0x0B04CF46, 0x9746, 0x42B7, {0x91, 0xA1, 0xDB, 0x87, 0x38, 0x7B, 0x49, 0xEC}};
// {FF817A73-023D-48E6-8066-C6D7913D0889}: the type library OposCashDrawerLib.
constexpr kov::com::GUID LIBID_OposCashDrawerLib = {0xFF817A73, 0x023D, 0x48E6, {0x80, 0x66, 0xC6, 0xD7, 0x91, 0x3D, 0x08, 0x89}};

// _IOPOSCashDrawerEvents: the id an application's sink knows (oposkit/opos_events.h, installed).
using opos::DIID__IOPOSCashDrawerEvents;
// {75EC849C-2C88-4F98-9CDC-874DE532DBD8}
constexpr kov::com::IID IID_IOPOSCashDrawer = {0x75EC849C, 0x2C88, 0x4F98, {0x9C, 0xDC, 0x87, 0x4D, 0xE5, 0x32, 0xDB, 0xD8}};
// {6678C448-CAB2-4B07-BF3F-D99B55302113}
constexpr kov::com::IID IID_IOPOSCashDrawer_1_9 = {0x6678C448, 0xCAB2, 0x4B07, {0xBF, 0x3F, 0xD9, 0x9B, 0x55, 0x30, 0x21, 0x13}};
// {C8A79B9E-242D-44E2-92A3-F274B135E2BB}
constexpr kov::com::IID IID_IOPOSCashDrawer_1_8 = {0xC8A79B9E, 0x242D, 0x44E2, {0x92, 0xA3, 0xF2, 0x74, 0xB1, 0x35, 0xE2, 0xBB}};
// {F8E4B28E-CBA7-47CF-BCC5-329AE699228B}
constexpr kov::com::IID IID_IOPOSCashDrawer_1_5 = {0xF8E4B28E, 0xCBA7, 0x47CF, {0xBC, 0xC5, 0x32, 0x9A, 0xE6, 0x99, 0x22, 0x8B}};

// {F7D38760-6681-40AB-B5A5-F3621DB830DA}
constexpr kov::com::IID IID_IKPOSCashDrawerSO = {0xF7D38760, 0x6681, 0x40AB, {0xB5, 0xA5, 0xF3, 0x62, 0x1D, 0xB8, 0x30, 0xDA}};
// {3B11DBD6-661E-4D74-A5BD-6B14372CD5E3}
constexpr kov::com::IID DIID__IKPOSCashDrawerSOEvents = {0x3B11DBD6, 0x661E, 0x4D74, {0xA5, 0xBD, 0x6B, 0x14, 0x37, 0x2C, 0xD5, 0xE3}};

// The callbacks of the control the service object invokes, and the events.
constexpr kov::com::DISPID kDispidSODirectIO = 2;
constexpr kov::com::DISPID kDispidSOStatusUpdate = 5;
constexpr kov::com::DISPID kDispidDirectIOEvent = opos::DISPID_DIRECTIOEVENT;
constexpr kov::com::DISPID kDispidStatusUpdateEvent = opos::DISPID_STATUSUPDATEEVENT;

// The maker's text property of both the control and the service object:
// the text of the last failed operation (PIDX in the maker's range, 2000000
// plus the cash drawer's 1000; the control's member DISPID as the printer's).
constexpr std::int32_t kPidxErrorString = 2001001;
constexpr kov::com::DISPID kDispidErrorString = 105;

// OPOS values of the cash drawer.
using opos::CASH_SUE_DRAWERCLOSED;
using opos::CASH_SUE_DRAWEROPEN;

}  // namespace drawerctl
