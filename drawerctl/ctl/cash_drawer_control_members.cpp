// The forwarded properties of COPOSCashDrawer (name, property index and the
// service object's minor release that has it), the dispatch table of the
// whole interface chain, and the type library OposCashDrawerLib.
#include "drawerctl/ctl/cash_drawer_control.h"

#include "drawerctl/so/cash_drawer_so.h"
#include "drawerctl/trace/control_trace.h"

namespace drawerctl {

using namespace kov::com;
using namespace oposkit;

// ---- forwarded properties -------------------------------------------------------------------
HRESULT COPOSCashDrawer::get_CheckHealthText(Text* p) { return GetServiceString("CheckHealthText", 1000001, p, 0); }
// The second argument is the service object's property index, not the DISPID. Claimed is index 1
// here but DISPID 14 in the table below, so the two numbers must not be swapped or "aligned".
HRESULT COPOSCashDrawer::get_Claimed(Bool* p) { return GetServiceBool("Claimed", 1, p, 0); }
HRESULT COPOSCashDrawer::get_DeviceEnabled(Bool* p) { return GetServiceBool("DeviceEnabled", 3, p, 0); }
HRESULT COPOSCashDrawer::get_FreezeEvents(Bool* p) { return GetServiceBool("FreezeEvents", 4, p, 0); }
HRESULT COPOSCashDrawer::get_ResultCodeExtended(Long* p) { return GetServiceNumber("ResultCodeExtended", 7, p, 0); }
HRESULT COPOSCashDrawer::get_ServiceObjectVersion(Long* p) { return GetServiceNumber("ServiceObjectVersion", 8, p, 0); }
// The last argument is the minor release the service object must have: 2 here, while properties
// with 0 need no particular one. BinaryConversion happens to have 11 as both index and DISPID.
HRESULT COPOSCashDrawer::get_BinaryConversion(Long* p) { return GetServiceNumber("BinaryConversion", 11, p, 2); }
HRESULT COPOSCashDrawer::get_PowerNotify(Long* p) { return GetServiceNumber("PowerNotify", 13, p, 3); }
// The setter repeats index 13 and minor release 3 of the getter. Both must change together, or a
// property could be readable but not writable on the same service object.
HRESULT COPOSCashDrawer::put_PowerNotify(Long value) { return SetServiceNumber("PowerNotify", 13, value, 3); }
HRESULT COPOSCashDrawer::get_PowerState(Long* p) { return GetServiceNumber("PowerState", 14, p, 3); }
HRESULT COPOSCashDrawer::get_CapPowerReporting(Long* p) { return GetServiceNumber("CapPowerReporting", 501, p, 3); }
// Minor release 8 matches IOPOSCashDrawer_1_8, the interface that declares the two statistics
// capabilities; the firmware pair below uses 9 in the same way.
HRESULT COPOSCashDrawer::get_CapStatisticsReporting(Bool* p) {
    return GetServiceBool("CapStatisticsReporting", 502, p, 8);
}
HRESULT COPOSCashDrawer::get_CapUpdateStatistics(Bool* p) { return GetServiceBool("CapUpdateStatistics", 503, p, 8); }
HRESULT COPOSCashDrawer::get_CapCompareFirmwareVersion(Bool* p) {
    return GetServiceBool("CapCompareFirmwareVersion", 504, p, 9);
}
HRESULT COPOSCashDrawer::get_CapUpdateFirmware(Bool* p) { return GetServiceBool("CapUpdateFirmware", 505, p, 9); }
HRESULT COPOSCashDrawer::get_DrawerOpened(Bool* p) { return GetServiceBool("DrawerOpened", 1001, p, 0); }
HRESULT COPOSCashDrawer::get_CapStatus(Bool* p) { return GetServiceBool("CapStatus", 1501, p, 0); }
// Declared in the 1_5 interface and needs minor release 5. Other members of that interface ask for
// 0, 2 or 3, so the interface a property belongs to doesn't tell its minimum release.
HRESULT COPOSCashDrawer::get_CapStatusMultiDrawerDetect(Bool* p) {
    return GetServiceBool("CapStatusMultiDrawerDetect", 1502, p, 5);
}
HRESULT COPOSCashDrawer::get_DeviceDescription(Text* p) { return GetServiceString("DeviceDescription", 1000002, p, 0); }
HRESULT COPOSCashDrawer::get_DeviceName(Text* p) { return GetServiceString("DeviceName", 1000003, p, 0); }
HRESULT COPOSCashDrawer::get_ServiceObjectDescription(Text* p) {
    return GetServiceString("ServiceObjectDescription", 1000004, p, 0);
}
// Has two sources. While the control is closed and an Open failure text is stored, that text is
// returned directly. In every other case, such as an open control or one with no failure recorded,
// the request is forwarded like the other strings.
HRESULT COPOSCashDrawer::get_ErrorString(Text* p) {
    if (p == nullptr) return E_POINTER;
    // Closed after a failed Open: why it failed, in place of "[Error]".
    if (!open_ && !openFailure_.empty()) {
        // This branch never reaches GetServiceString, so it writes its own pair of trace lines.
        TraceLine("+ErrorString [Get]");
        *p = SysAllocString(openFailure_);
        TraceText(binaryConversion_, "-ErrorString [Get] -- Closed.", *p);
        // The new BSTR belongs to the caller. A null result here means the allocation failed,
        // since the text is known not to be empty.
        return *p != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    return GetServiceString("ErrorString", kPidxErrorString, p, 0);
}

// ---- the dispatch table: every member of the chain in vtable order ---------------------------
namespace control_members {

using C = COPOSCashDrawer;

// Position matters: the subspans below cut this array by entry counts, so each entry must stay in
// its interface's section and in the order of cash_drawer_interfaces.h. DISPIDs do not ascend (9
// is followed by 49, then 13), and nothing may assume they do. A readable and writable property
// has two entries with the same name and DISPID, one for get and one for put.
constexpr DispMember kMembers[] = {
    // IOPOSCashDrawer_1_5
    DispMethod<&C::SODataDummy, false>(u"SODataDummy", 1, "(Status)"),
    DispMethod<&C::SODirectIO, false>(u"SODirectIO", 2, "(EventNumber, pData, pString)"),
    DispMethod<&C::SOErrorDummy, false>(u"SOErrorDummy", 3,
                                        "(ResultCode, ResultCodeExtended, ErrorLocus, pErrorResponse)"),
    DispMethod<&C::SOOutputCompleteDummy, false>(u"SOOutputCompleteDummy", 4, "(OutputID)"),
    DispMethod<&C::SOStatusUpdate, false>(u"SOStatusUpdate", 5, "(Data)"),
    DispMethod<&C::SOProcessID>(u"SOProcessID", 9, "(pProcessID)"),
    DispGet<&C::get_OpenResult>(u"OpenResult", 49, "pOpenResult"),
    DispGet<&C::get_CheckHealthText>(u"CheckHealthText", 13, "pCheckHealthText"),
    DispGet<&C::get_Claimed>(u"Claimed", 14, "pClaimed"),
    DispGet<&C::get_DeviceEnabled>(u"DeviceEnabled", 17, "pDeviceEnabled"),
    DispPut<&C::put_DeviceEnabled>(u"DeviceEnabled", 17, "DeviceEnabled"),
    DispGet<&C::get_FreezeEvents>(u"FreezeEvents", 18, "pFreezeEvents"),
    DispPut<&C::put_FreezeEvents>(u"FreezeEvents", 18, "FreezeEvents"),
    DispGet<&C::get_ResultCode>(u"ResultCode", 22, "pResultCode"),
    DispGet<&C::get_ResultCodeExtended>(u"ResultCodeExtended", 23, "pResultCodeExtended"),
    DispGet<&C::get_State>(u"State", 24, "pState"),
    DispGet<&C::get_ControlObjectDescription>(u"ControlObjectDescription", 25, "pControlObjectDescription"),
    DispGet<&C::get_ControlObjectVersion>(u"ControlObjectVersion", 26, "pControlObjectVersion"),
    DispGet<&C::get_ServiceObjectDescription>(u"ServiceObjectDescription", 27, "pServiceObjectDescription"),
    DispGet<&C::get_ServiceObjectVersion>(u"ServiceObjectVersion", 28, "pServiceObjectVersion"),
    DispGet<&C::get_DeviceDescription>(u"DeviceDescription", 29, "pDeviceDescription"),
    DispGet<&C::get_DeviceName>(u"DeviceName", 30, "pDeviceName"),
    DispMethod<&C::CheckHealth>(u"CheckHealth", 31, "(Level, pRC)"),
    DispMethod<&C::ClaimDevice>(u"ClaimDevice", 32, "(Timeout, pRC)"),
    DispMethod<&C::Close>(u"Close", 35, "(pRC)"),
    DispMethod<&C::DirectIO>(u"DirectIO", 36, "(Command, pData, pString, pRC)"),
    DispMethod<&C::Open>(u"Open", 37, "(DeviceName, pRC)"),
    DispMethod<&C::ReleaseDevice>(u"ReleaseDevice", 38, "(pRC)"),
    DispGet<&C::get_CapStatus>(u"CapStatus", 50, "pCapStatus"),
    DispGet<&C::get_DrawerOpened>(u"DrawerOpened", 51, "pDrawerOpened"),
    DispMethod<&C::OpenDrawer>(u"OpenDrawer", 60, "(pRC)"),
    DispMethod<&C::WaitForDrawerClose>(u"WaitForDrawerClose", 61,
                                       "(BeepTimeout, BeepFrequency, BeepDuration, BeepDelay, pRC)"),
    DispGet<&C::get_BinaryConversion>(u"BinaryConversion", 11, "pBinaryConversion"),
    DispPut<&C::put_BinaryConversion>(u"BinaryConversion", 11, "BinaryConversion"),
    DispGet<&C::get_CapPowerReporting>(u"CapPowerReporting", 12, "pCapPowerReporting"),
    DispGet<&C::get_PowerNotify>(u"PowerNotify", 20, "pPowerNotify"),
    DispPut<&C::put_PowerNotify>(u"PowerNotify", 20, "PowerNotify"),
    DispGet<&C::get_PowerState>(u"PowerState", 21, "pPowerState"),
    DispGet<&C::get_CapStatusMultiDrawerDetect>(u"CapStatusMultiDrawerDetect", 52, "pCapStatusMultiDrawerDetect"),
    // IOPOSCashDrawer_1_8
    DispGet<&C::get_CapStatisticsReporting>(u"CapStatisticsReporting", 39, "pCapStatisticsReporting"),
    DispGet<&C::get_CapUpdateStatistics>(u"CapUpdateStatistics", 40, "pCapUpdateStatistics"),
    DispMethod<&C::ResetStatistics>(u"ResetStatistics", 41, "(StatisticsBuffer, pRC)"),
    DispMethod<&C::RetrieveStatistics>(u"RetrieveStatistics", 42, "(pStatisticsBuffer, pRC)"),
    DispMethod<&C::UpdateStatistics>(u"UpdateStatistics", 43, "(StatisticsBuffer, pRC)"),
    // IOPOSCashDrawer_1_9
    DispGet<&C::get_CapCompareFirmwareVersion>(u"CapCompareFirmwareVersion", 44, "pCapCompareFirmwareVersion"),
    DispGet<&C::get_CapUpdateFirmware>(u"CapUpdateFirmware", 45, "pCapUpdateFirmware"),
    DispMethod<&C::CompareFirmwareVersion>(u"CompareFirmwareVersion", 46, "(FirmwareFileName, [out] pResult, pRC)"),
    DispMethod<&C::UpdateFirmware>(u"UpdateFirmware", 47, "(FirmwareFileName, pRC)"),
    // IKOV_ControlUtilityFunctions
    DispGet<&C::get_DebugINIFile>(u"DebugINIFile", 500, "pdebugINIFile"),
    DispPut<&C::put_DebugINIFile>(u"DebugINIFile", 500, "debugINIFile"),
    // IOPOSCashDrawer
    DispGet<&C::get_ErrorString>(u"ErrorString", kDispidErrorString, "pErrorString"),
};
// Dispatch calls use the whole chain as one table, while the type library below needs each
// interface's own members only, hence the separate slices.
constexpr DispatchTable kTable{kMembers};

// The table entries (vtable slots) of each interface of the chain.
constexpr std::size_t kCount1_5 = 39;
// Counts entries, not properties. A get and put pair counts twice, so the single utility property
// DebugINIFile makes kCountUtility 2.
constexpr std::size_t kCount1_8 = 5;
constexpr std::size_t kCount1_9 = 4;
constexpr std::size_t kCountUtility = 2;
constexpr std::size_t kCountCurrent = 1;
// The sum is 39 + 5 + 4 + 2 + 1 = 51. Adding an entry without raising a count stops the build. The
// check covers the total only: an entry moved to another section, or a wrong count raised, still
// passes and puts members under the wrong interface.
static_assert(kCount1_5 + kCount1_8 + kCount1_9 + kCountUtility + kCountCurrent == std::size(kMembers),
              "every entry is counted");
// Entries 0 to 38.
constexpr std::span<const DispMember> kMembers1_5 = std::span<const DispMember>(kMembers).subspan(0, kCount1_5);
// Entries 39 to 43. Each start is the sum of the counts before it, so raising an earlier count
// moves all later slices along.
constexpr std::span<const DispMember> kMembers1_8 = std::span<const DispMember>(kMembers).subspan(kCount1_5, kCount1_8);
// Entries 44 to 47.
constexpr std::span<const DispMember> kMembers1_9 =
    std::span<const DispMember>(kMembers).subspan(kCount1_5 + kCount1_8, kCount1_9);
// Entries 48 and 49, the get and put of DebugINIFile.
constexpr std::span<const DispMember> kMembersUtility =
    std::span<const DispMember>(kMembers).subspan(kCount1_5 + kCount1_8 + kCount1_9, kCountUtility);
// Entry 50, ErrorString, the last of the table.
constexpr std::span<const DispMember> kMembersCurrent =
    std::span<const DispMember>(kMembers).subspan(kCount1_5 + kCount1_8 + kCount1_9 + kCountUtility, kCountCurrent);

// The events' parameters, read off the C++ shape of the dispinterface.
using E = IOPOSCashDrawerEventMethods;
// Describes the events for the type library only; nothing is dispatched through it. Names and
// DISPIDs must agree with those that FireDirectIOEvent and FireStatusUpdateEvent use, because a
// sink built from the library answers to them.
constexpr DispMember kEventMembers[] = {
    DispMethod<&E::DirectIOEvent, false>(u"DirectIOEvent", kDispidDirectIOEvent, "(EventNumber, pData, pString)"),
    DispMethod<&E::StatusUpdateEvent, false>(u"StatusUpdateEvent", kDispidStatusUpdateEvent, "(Data)"),
};
// One put entry and no get: through this interface the property can only be written.
constexpr DispMember kServiceUtilityMembers[] = {
    DispPut<&IKOV_ServiceUtilityFunctions::put_DebugINIFile>(u"DebugINIFile", 500, "(debugINIFile)"),
};

// Shared by the interfaces that can be called both through the vtable and through IDispatch.
// FOLEAUTOMATION also promises that their signatures use Automation types only, such as BSTR and
// VARIANT_BOOL.
constexpr WORD kDual = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
// Type indices in the library.
enum : int {
    // The values are positions in the types array of CashDrawerTypeLibrary. Base types and coclass
    // lists refer to a type by this number, so both orders must change together: a type inserted
    // in only one place would shift every reference behind it.
    kTypeEvents,
    kTypeControlClass,
    kTypeCurrent,
    kTypeUtility,
    kType1_9,
    kType1_8,
    kType1_5,
    kTypeSOEvents,
    kTypeSOClass,
    kTypeSO,
    kTypeServiceUtility,
    // Stays last, as it gives the array its size, now 11. A surplus description fails to compile,
    // but a missing one would leave an empty element at the end.
    kTypeCount
};
// What the control's coclass offers. The current interface is the default, and the older ones are
// listed so that clients built on them find them. FSOURCE marks the events as an interface the
// control calls and the client implements; it has a default of its own, so two entries carry
// FDEFAULT.
constexpr TypeImplementation kControlClassOf[] = {
    {kTypeCurrent, IMPLTYPEFLAG_FDEFAULT}, {kType1_9, 0}, {kType1_8, 0}, {kType1_5, 0}, {kTypeUtility, 0},
    {kTypeEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
};
// The same pattern for the service object: one default interface to call, one default source of
// events.
constexpr TypeImplementation kServiceClassOf[] = {
    {kTypeSO, IMPLTYPEFLAG_FDEFAULT},
    {kTypeServiceUtility, 0},
    {kTypeSOEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
};

}  // namespace control_members

// The table is a constant of static lifetime, so the reference stays valid for as long as the
// library is loaded.
const DispatchTable& COPOSCashDrawer::DispatchTableGet() { return control_members::kTable; }

// Builds the description on the first call and returns the same object from then on.
// Initialisation of function statics is thread-safe in C++, so simultaneous first calls need no
// lock.
const TypeLibraryDescription& CashDrawerTypeLibrary() {
    using namespace control_members;
    // The sixth field is the base type. Following it from IOPOSCashDrawer gives indices 2, 3, 4,
    // 5, 6 and then IDispatch, the same chain as the C++ inheritance. Each interface lists just
    // its own members and gets the others through its base. Coclasses have no base or members but
    // a list of implemented interfaces in the last field.
    static const TypeDescription types[kTypeCount] = {
        {u"_IOPOSCashDrawerEvents", TKIND_DISPATCH, TYPEFLAG_FDISPATCHABLE, &DIID__IOPOSCashDrawerEvents,
         u"_IOPOSCashDrawerEvents Interface", kTypeBaseIDispatch, kEventMembers, {}},
        {u"OPOSCashDrawer", TKIND_COCLASS, TYPEFLAG_FCANCREATE, &CLSID_OPOSCashDrawer,
         u"Korvane OPOS POSDrawer Control 1.0", kTypeNoBase, {}, kControlClassOf},
        {u"IOPOSCashDrawer", TKIND_INTERFACE, kDual, &IID_IOPOSCashDrawer, u"Korvane IKPOSCashDrawer Current Interface",
         kTypeUtility, kMembersCurrent, {}},
        {u"IKOV_ControlUtilityFunctions", TKIND_INTERFACE, kDual, &IID_IKOV_ControlUtilityFunctions,
         u"proprietary utility functions for Korvane Controls", kType1_9, kMembersUtility, {}},
        {u"IOPOSCashDrawer_1_9", TKIND_INTERFACE, kDual, &IID_IOPOSCashDrawer_1_9,
         u"Korvane IKPOSCashDrawer 1.9 Interface", kType1_8, kMembers1_9, {}},
        {u"IOPOSCashDrawer_1_8", TKIND_INTERFACE, kDual, &IID_IOPOSCashDrawer_1_8,
         u"Korvane IKPOSCashDrawer 1.8 Interface", kType1_5, kMembers1_8, {}},
        {u"IOPOSCashDrawer_1_5", TKIND_INTERFACE, kDual, &IID_IOPOSCashDrawer_1_5,
         u"Korvane IKPOSCashDrawer 1.5 Interface", kTypeBaseIDispatch, kMembers1_5, {}},
        {u"_IKPOSCashDrawerSOEvents", TKIND_DISPATCH, TYPEFLAG_FDISPATCHABLE, &DIID__IKPOSCashDrawerSOEvents,
         u"_IKPOSCashDrawerSOEvents-Schnittstelle", kTypeBaseIDispatch, {}, {}},
        {u"KPOSCashDrawerSO", TKIND_COCLASS, TYPEFLAG_FCANCREATE, &CLSID_KPOSCashDrawerSO,
         u"Korvane POSCashDrawerSO Class", kTypeNoBase, {}, kServiceClassOf},
        {u"IKPOSCashDrawerSO", TKIND_INTERFACE, kDual | TYPEFLAG_FNONEXTENSIBLE, &IID_IKPOSCashDrawerSO,
         u"Korvane IKPOSCashDrawerSO-Interface", kTypeBaseIDispatch, CKPOSCashDrawerSO::DispatchTableGet().Members(),
         {}},
        {u"IKOV_ServiceUtilityFunctions", TKIND_INTERFACE, kDual, &IID_IKOV_ServiceUtilityFunctions,
         u"proprietary utility functions for Korvane service objects", kTypeBaseIUnknown, kServiceUtilityMembers, {}},
    };
    // Defined after the types array because it refers to it; both are static, so that reference
    // never dangles.
    static const TypeLibraryDescription library = {u"OposCashDrawerLib", &LIBID_OposCashDrawerLib, 1, 0, 1033,
                                                   SYS_WIN64, u"Korvane OPOS CashDrawer Library", types};
    return library;
}

}  // namespace drawerctl
