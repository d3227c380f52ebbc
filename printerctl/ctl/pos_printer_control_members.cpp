// The members of COPOSPOSPrinter that the member table generates: the
// forwarded methods and properties, the dispatch table, the property table
// and the type library.
#include "printerctl/ctl/pos_printer_control.h"

#include "printerctl/so/pos_printer_so.h"

namespace printerctl {

using namespace kov::com;
using namespace oposkit;

// ---- forwarded methods and properties -----------------------------------------------
#define POSPTR_UNPAREN(...) __VA_ARGS__
// Callbacks expand to nothing here because the class defines their bodies by hand, as with
// SODirectIO and SOError. The slot has to exist all the same, since each list passes its callbacks
// to some macro.
#define POSPTR_IMPL_CB(name, dispid, retval, params, args)
#define POSPTR_IMPL_OM(name, dispid, params, args)
// Both lists arrive in parentheses. The parameter list follows the name directly and forms the
// signature, while POSPTR_UNPAREN strips the argument list so that its names become separate
// arguments. CutPaper thus becomes a body returning ForwardMethod(14, Percentage, pRC).
#define POSPTR_IMPL_FM(name, dispid, index, params, args) \
    HRESULT COPOSPOSPrinter::name params { return ForwardMethod(index, POSPTR_UNPAREN args); }
#define POSPTR_IMPL_OP(name, dispid, type, access)
// The access word is pasted onto two macro names, so it alone decides which bodies are generated.
// AsyncMode with RW gets both a get and a put, each carrying index 8001 and minimum 0; Claimed
// with RO gets just the get.
#define POSPTR_IMPL_FP(name, dispid, kind, pidx, minimum, access) \
    POSPTR_IMPL_GET_##access(name, kind, pidx, minimum) POSPTR_IMPL_PUT_##access(name, kind, pidx, minimum)
// The kind serves as the C++ type here, through the aliases Bool, Long, Text and U64, so the type
// of out tells GetForwarded which sort of value is wanted.
#define POSPTR_IMPL_GET(name, kind, pidx, minimum) \
    HRESULT COPOSPOSPrinter::get_##name(kind* out) { return GetForwarded(pidx, minimum, out); }
#define POSPTR_IMPL_GET_RO(name, kind, pidx, minimum) POSPTR_IMPL_GET(name, kind, pidx, minimum)
#define POSPTR_IMPL_GET_RW(name, kind, pidx, minimum) POSPTR_IMPL_GET(name, kind, pidx, minimum)
#define POSPTR_IMPL_GET_OWNPUT(name, kind, pidx, minimum) POSPTR_IMPL_GET(name, kind, pidx, minimum)
// ResultCode and ErrorString use this access. No get is generated, so the class must define
// get_ResultCode and get_ErrorString itself; generating one here as well would define the function
// twice.
#define POSPTR_IMPL_GET_OWNGET(name, kind, pidx, minimum)
#define POSPTR_IMPL_PUT_RO(name, kind, pidx, minimum)
// DeviceEnabled and FreezeEvents use this access: the get is forwarded like any other, but the put
// must be written by hand in the class.
#define POSPTR_IMPL_PUT_OWNPUT(name, kind, pidx, minimum)
#define POSPTR_IMPL_PUT_OWNGET(name, kind, pidx, minimum)
#define POSPTR_IMPL_PUT_RW(name, kind, pidx, minimum) \
    HRESULT COPOSPOSPrinter::put_##name(kind value) { return SetForwarded(pidx, minimum, value); }
// The five macros are passed by position, so their order must match the (CB, OM, FM, OP, FP)
// parameters of the lists. Swapping two would expand entries through a macro of the wrong shape.
#define POSPTR_IMPL_INTERFACE(list) \
    list(POSPTR_IMPL_CB, POSPTR_IMPL_OM, POSPTR_IMPL_FM, POSPTR_IMPL_OP, POSPTR_IMPL_FP)

// No semicolons are needed, because the expansions are complete function definitions. Each list
// that declares members must also be expanded here, or its forwarded functions stay declared
// without a body.
POSPTR_IMPL_INTERFACE(POSPTR_MEMBERS_1_5)
POSPTR_IMPL_INTERFACE(POSPTR_MEMBERS_1_7)
POSPTR_IMPL_INTERFACE(POSPTR_MEMBERS_1_8)
POSPTR_IMPL_INTERFACE(POSPTR_MEMBERS_1_9)
POSPTR_IMPL_INTERFACE(POSPTR_MEMBERS_1_10)
POSPTR_IMPL_INTERFACE(POSPTR_MEMBERS_1_13)
POSPTR_IMPL_INTERFACE(POSPTR_MEMBERS_UTILITY)

// ---- the dispatch table: every member of the chain in vtable order -------------------------
namespace control_members {

using C = COPOSPOSPrinter;

// The operator # takes its operand unexpanded, so the string holds the parameter list just as the
// table spells it, names included. The literal u"" in front turns the joined member name into
// UTF-16. Of the callbacks, SOProcessID alone passes true for retval.
#define POSPTR_DISP_CB(name, dispid, retval, params, args) \
    DispMethod<&C::name, retval>(u"" #name, dispid, #params, kMemberHidden),
#define POSPTR_DISP_OM(name, dispid, params, args) DispMethod<&C::name>(u"" #name, dispid, #params),
#define POSPTR_DISP_FM(name, dispid, index, params, args) DispMethod<&C::name>(u"" #name, dispid, #params),
// The get entry comes before the put entry, as in the interface declarations; InterfaceMembers and
// the type library rely on that order. The text "p" #name repeats the declared parameter name, for
// example pOpenResult.
#define POSPTR_DISP_OP(name, dispid, type, access) \
    DispGet<&C::get_##name>(u"" #name, dispid, "p" #name), POSPTR_DISP_PUT_##access(name, dispid)
// Dispatch needs neither the property index nor the minimum version, as the generated get and put
// bodies already carry them. Forwarded properties can therefore share the entry form of the
// control's own.
#define POSPTR_DISP_FP(name, dispid, kind, pidx, minimum, access) POSPTR_DISP_OP(name, dispid, kind, access)
#define POSPTR_DISP_PUT_RO(name, dispid)
#define POSPTR_DISP_PUT_OWNGET(name, dispid)
// Get and put are two entries under one DISPID. In Automation the caller's invocation flags tell
// them apart, so a lookup by DISPID alone is ambiguous for a writable property.
#define POSPTR_DISP_PUT_RW(name, dispid) DispPut<&C::put_##name>(u"" #name, dispid, #name),
#define POSPTR_DISP_PUT_OWNPUT(name, dispid) POSPTR_DISP_PUT_RW(name, dispid)
#define POSPTR_DISP_INTERFACE(list) \
    list(POSPTR_DISP_CB, POSPTR_DISP_OM, POSPTR_DISP_FM, POSPTR_DISP_OP, POSPTR_DISP_FP)

// The lists must stand in the order of inheritance, 1.5 first and the utility members last,
// because InterfaceMembers cuts this array into consecutive slices. Each entry brings its own
// trailing comma, so an access without a put can expand to nothing.
constexpr DispMember kMembers[] = {
    POSPTR_DISP_INTERFACE(POSPTR_MEMBERS_1_5)
    POSPTR_DISP_INTERFACE(POSPTR_MEMBERS_1_7)
    POSPTR_DISP_INTERFACE(POSPTR_MEMBERS_1_8)
    POSPTR_DISP_INTERFACE(POSPTR_MEMBERS_1_9)
    POSPTR_DISP_INTERFACE(POSPTR_MEMBERS_1_10)
    POSPTR_DISP_INTERFACE(POSPTR_MEMBERS_1_13)
    POSPTR_DISP_INTERFACE(POSPTR_MEMBERS_UTILITY)
};
constexpr DispatchTable kTable{kMembers};

// How many table entries (vtable slots) each interface adds.
#define POSPTR_COUNT_CB(name, dispid, retval, params, args) +1
#define POSPTR_COUNT_OM(name, dispid, params, args) +1
#define POSPTR_COUNT_FM(name, dispid, index, params, args) +1
#define POSPTR_COUNT_OP(name, dispid, type, access) +1 POSPTR_COUNT_PUT_##access
#define POSPTR_COUNT_FP(name, dispid, kind, pidx, minimum, access) +1 POSPTR_COUNT_PUT_##access
#define POSPTR_COUNT_PUT_RO
#define POSPTR_COUNT_PUT_OWNGET
#define POSPTR_COUNT_PUT_RW +1
#define POSPTR_COUNT_PUT_OWNPUT +1
// The leading 0 makes the run of +1 terms a valid expression even for a list that would expand to
// nothing.
#define POSPTR_COUNT(list) \
    (0 list(POSPTR_COUNT_CB, POSPTR_COUNT_OM, POSPTR_COUNT_FM, POSPTR_COUNT_OP, POSPTR_COUNT_FP))

// The order must be that of kMembers, as each count is both the length of its slice and part of
// the offset of the later ones.
constexpr std::size_t kCounts[] = {
    POSPTR_COUNT(POSPTR_MEMBERS_1_5),  POSPTR_COUNT(POSPTR_MEMBERS_1_7),  POSPTR_COUNT(POSPTR_MEMBERS_1_8),
    POSPTR_COUNT(POSPTR_MEMBERS_1_9),  POSPTR_COUNT(POSPTR_MEMBERS_1_10), POSPTR_COUNT(POSPTR_MEMBERS_1_13),
    POSPTR_COUNT(POSPTR_MEMBERS_UTILITY),
};
// This stops the build when the counting macros and the entry macros disagree, for instance after
// a new access word is given a put in one set only. Without it the later slices would silently
// shift to the wrong members.
static_assert(kCounts[0] + kCounts[1] + kCounts[2] + kCounts[3] + kCounts[4] + kCounts[5] + kCounts[6] ==
                  std::size(kMembers),
              "every entry is counted");

// The members of one interface of the chain (0: 1.5, ... 6: the utility interface).
constexpr std::span<const DispMember> InterfaceMembers(std::size_t which) {
    // The offset is the sum of the counts before the wanted interface. For which = 2 that is 184 +
    // 5 = 189, and the slice takes the 5 entries of 1.8. The argument must be from 0 to 6, since
    // it indexes kCounts unchecked.
    std::size_t offset = 0;
    for (std::size_t i = 0; i < which; ++i) offset += kCounts[i];
    return std::span<const DispMember>(kMembers).subspan(offset, kCounts[which]);
}

// ---- the property table ------------------------------------------------------------
#define POSPTR_ROW_NONE(...)
// The fields follow the order of PropertyRow. Here the kind is used as an enumerator name, so the
// aliases and the enumerators of PropertyKind must keep the same spelling.
#define POSPTR_ROW_FP(name, dispid, kind, pidx, minimum, access) \
    {u"" #name, dispid, pidx, PropertyKind::kind, minimum, POSPTR_SETTABLE_##access},
#define POSPTR_SETTABLE_RO false
#define POSPTR_SETTABLE_OWNGET false
#define POSPTR_SETTABLE_RW true
// An own put still makes the property settable; the flag says that a put exists, not that it is
// forwarded.
#define POSPTR_SETTABLE_OWNPUT true
#define POSPTR_ROWS(list) list(POSPTR_ROW_NONE, POSPTR_ROW_NONE, POSPTR_ROW_NONE, POSPTR_ROW_NONE, POSPTR_ROW_FP)

// Only FP entries make rows. The 1.10 list holds a single method and adds none, and the control's
// own properties such as OpenResult do not appear.
constexpr PropertyRow kProperties[] = {
    POSPTR_ROWS(POSPTR_MEMBERS_1_5) POSPTR_ROWS(POSPTR_MEMBERS_1_7) POSPTR_ROWS(POSPTR_MEMBERS_1_8)
    POSPTR_ROWS(POSPTR_MEMBERS_1_9) POSPTR_ROWS(POSPTR_MEMBERS_1_10) POSPTR_ROWS(POSPTR_MEMBERS_1_13)
    POSPTR_ROWS(POSPTR_MEMBERS_UTILITY)
};

// ---- the type library --------------------------------------------------------------
// The events' parameters, read off the C++ shape of the dispinterface.
using E = IOPOSPOSPrinterEventMethods;
// The false argument says that the last pointer is no return value. It matters for ErrorEvent,
// whose last parameter pErrorResponse is a pointer that the sink must receive as an ordinary
// argument.
constexpr DispMember kEventMembers[] = {
    DispMethod<&E::DirectIOEvent, false>(u"DirectIOEvent", kDispidDirectIOEvent, "(EventNumber, pData, pString)"),
    DispMethod<&E::ErrorEvent, false>(u"ErrorEvent", kDispidErrorEvent,
                                      "(ResultCode, ResultCodeExtended, ErrorLocus, pErrorResponse)"),
    DispMethod<&E::OutputCompleteEvent, false>(u"OutputCompleteEvent", kDispidOutputCompleteEvent, "(OutputID)"),
    DispMethod<&E::StatusUpdateEvent, false>(u"StatusUpdateEvent", kDispidStatusUpdateEvent, "(Data)"),
};
constexpr DispMember kServiceUtilityMembers[] = {
    DispPut<&IKOV_ServiceUtilityFunctions::put_DebugINIFile>(u"DebugINIFile", 500, "(file)", kMemberHidden),
};

constexpr WORD kDual = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
// Type indices in the library.
enum : int {
    // These values are positions in the types array of PosPrinterTypeLibrary, and both the base
    // references and the class lists use them. A type added or moved in one place must be added or
    // moved in the other.
    kTypeEvents, kTypeControlClass, kTypeCurrent, kTypeUtility, kType1_13, kType1_10, kType1_9, kType1_8, kType1_7,
    kType1_5, kType1_10zz, kTypeSOEvents, kTypeSOClass, kTypeSO, kTypeServiceUtility, kTypeCount
};
// One incoming interface and one source interface are marked as default. The source flag marks the
// events as something the control calls and its client implements.
constexpr TypeImplementation kControlClassOf[] = {
    {kTypeCurrent, IMPLTYPEFLAG_FDEFAULT}, {kType1_13, 0}, {kType1_10, 0}, {kType1_10zz, 0}, {kType1_9, 0},
    {kType1_8, 0}, {kType1_7, 0}, {kType1_5, 0}, {kTypeUtility, 0},
    {kTypeEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
};
constexpr TypeImplementation kServiceClassOf[] = {
    {kTypeSO, IMPLTYPEFLAG_FDEFAULT}, {kTypeServiceUtility, 0}, {kTypeSOEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};

}  // namespace control_members

const DispatchTable& COPOSPOSPrinter::DispatchTableGet() { return control_members::kTable; }

std::span<const PropertyRow> PosPrinterProperties() { return control_members::kProperties; }

// Each interface lists just the members it adds and names its base by index, so the full set
// follows from the chain: current, utility, 1.13, 1.10, 1.9, 1.8, 1.7, 1.5, IDispatch. The hidden
// 1.10 copy branches off at 1.10 with no members of its own.
const TypeLibraryDescription& PosPrinterTypeLibrary() {
    using namespace control_members;
    // The array is built once, on the first call, which is also when the service object's dispatch
    // table is fetched. Its fixed size rejects surplus entries, but a left-out last entry would
    // compile and stay blank.
    static const TypeDescription types[kTypeCount] = {
        {u"_IOPOSPOSPrinterEvents", TKIND_DISPATCH, TYPEFLAG_FDISPATCHABLE, &DIID__IOPOSPOSPrinterEvents,
         u"Korvane _IOPOSPOSPrinterEvents Interface", kTypeBaseIDispatch, kEventMembers, {}},
        {u"OPOSPOSPrinter", TKIND_COCLASS, TYPEFLAG_FCANCREATE, &CLSID_OPOSPOSPrinter,
         u"Korvane OPOS POSPrinter Control 1.0", kTypeNoBase, {}, kControlClassOf},
        {u"IOPOSPOSPrinter", TKIND_INTERFACE, kDual, &IID_IOPOSPOSPrinter, u"Korvane IKPOSPrinter Current Interface",
         kTypeUtility, {}, {}},
        {u"IKOV_ControlUtilityFunctions", TKIND_INTERFACE, kDual, &IID_IKOV_ControlUtilityFunctions,
         u"proprietary utility functions for Korvane Controls", kType1_13, InterfaceMembers(6), {}},
        {u"IOPOSPOSPrinter_1_13", TKIND_INTERFACE, kDual, &IID_IOPOSPOSPrinter_1_13,
         u"Korvane IKPOSPrinter 1.13 Interface", kType1_10, InterfaceMembers(5), {}},
        {u"IOPOSPOSPrinter_1_10", TKIND_INTERFACE, kDual, &IID_IOPOSPOSPrinter_1_10,
         u"Korvane IKPOSPrinter 1.10 Interface", kType1_9, InterfaceMembers(4), {}},
        {u"IOPOSPOSPrinter_1_9", TKIND_INTERFACE, kDual, &IID_IOPOSPOSPrinter_1_9,
         u"Korvane IKPOSPrinter 1.9 Interface", kType1_8, InterfaceMembers(3), {}},
        {u"IOPOSPOSPrinter_1_8", TKIND_INTERFACE, kDual, &IID_IOPOSPOSPrinter_1_8,
         u"Korvane IKPOSPrinter 1.8 Interface", kType1_7, InterfaceMembers(2), {}},
        {u"IOPOSPOSPrinter_1_7", TKIND_INTERFACE, kDual, &IID_IOPOSPOSPrinter_1_7,
         u"Korvane IKPOSPrinter 1.7 Interface", kType1_5, InterfaceMembers(1), {}},
        {u"IOPOSPOSPrinter_1_5", TKIND_INTERFACE, kDual, &IID_IOPOSPOSPrinter_1_5,
         u"Korvane IKPOSPrinter 1.5 Interface", kTypeBaseIDispatch, InterfaceMembers(0), {}},
        {u"IOPOSPOSPrinter_1_10_zz", TKIND_INTERFACE, kDual | TYPEFLAG_FHIDDEN, &IID_IOPOSPOSPrinter_1_10_zz,
         u"Korvane IOPOSPOSPrinter 1.10 Interface (Old Invariant)", kType1_10, {}, {}},
        {u"_IKPOSPrinterSOEvents", TKIND_DISPATCH, TYPEFLAG_FDISPATCHABLE, &DIID__IKPOSPrinterSOEvents,
         u"_IKPOSPrinterSOEvents-Schnittstelle", kTypeBaseIDispatch, {}, {}},
        {u"KPOSPrinterSO", TKIND_COCLASS, TYPEFLAG_FCANCREATE, &CLSID_KPOSPrinterSO, u"Korvane POSPrinterSO Class",
         kTypeNoBase, {}, kServiceClassOf},
        {u"IKPOSPrinterSO", TKIND_INTERFACE, kDual | TYPEFLAG_FNONEXTENSIBLE, &IID_IKPOSPrinterSO,
         u"Korvane IKPOSPrinterSO-Interface", kTypeBaseIDispatch, CKPOSPrinterSO::DispatchTableGet().Members(), {}},
        {u"IKOV_ServiceUtilityFunctions", TKIND_INTERFACE, 0, &IID_IKOV_ServiceUtilityFunctions,
         u"proprietary utility functions for Korvane service objects", kTypeBaseIUnknown, kServiceUtilityMembers, {}},
    };
    // This must follow types, from which it is built. Both are static, so the returned reference
    // stays valid after the call.
    static const TypeLibraryDescription library = {
        u"OposPOSPrinterLib", &LIBID_OposPOSPrinterLib, 1, 0, 1033, SYS_WIN32, u"Korvane OPOS Printer Library", types};
    return library;
}

}  // namespace printerctl
