// The POS-printer control's interfaces, generated from the member table
// (pos_printer_members.h) in vtable order:
//   IOPOSPOSPrinter_1_5 <- 1_7 <- 1_8 <- 1_9 <- 1_10 <- 1_13
//     <- IKOV_ControlUtilityFunctions <- IOPOSPOSPrinter
// and IOPOSPOSPrinter_1_10_zz, the hidden copy of 1_10 without members of its own.
// Every member returns an HRESULT; a property X has get_X (and put_X).
#pragma once

#include <cstdint>

#include "platform/com/dispatch.h"
#include "printerctl/common/pos_printer_ids.h"
#include "printerctl/ctl/pos_printer_members.h"

namespace printerctl {

using Long = std::int32_t;
using Bool = kov::com::VARIANT_BOOL;
using Text = kov::com::BSTR;
using U64 = std::uint64_t;
using kov::com::HRESULT;

// ---- declarations from the table ---------------------------------------------
#define POSPTR_DECLARE_CB(name, dispid, retval, params, args) virtual HRESULT name params = 0;
#define POSPTR_DECLARE_OM(name, dispid, params, args) virtual HRESULT name params = 0;
#define POSPTR_DECLARE_FM(name, dispid, index, params, args) virtual HRESULT name params = 0;
#define POSPTR_DECLARE_OP(name, dispid, type, access) \
    virtual HRESULT get_##name(type* p##name) = 0;    \
    POSPTR_DECLARE_PUT_##access(name, type)
#define POSPTR_DECLARE_FP(name, dispid, kind, pidx, minimum, access) \
    virtual HRESULT get_##name(kind* p##name) = 0;                   \
    POSPTR_DECLARE_PUT_##access(name, kind)
#define POSPTR_DECLARE_PUT_RO(name, type)
#define POSPTR_DECLARE_PUT_OWNGET(name, type)
#define POSPTR_DECLARE_PUT_RW(name, type) virtual HRESULT put_##name(type name) = 0;
#define POSPTR_DECLARE_PUT_OWNPUT(name, type) POSPTR_DECLARE_PUT_RW(name, type)
#define POSPTR_DECLARE_INTERFACE(list) \
    list(POSPTR_DECLARE_CB, POSPTR_DECLARE_OM, POSPTR_DECLARE_FM, POSPTR_DECLARE_OP, POSPTR_DECLARE_FP)

struct IOPOSPOSPrinter_1_5 : kov::com::IDispatch {
    POSPTR_DECLARE_INTERFACE(POSPTR_MEMBERS_1_5)

protected:
    ~IOPOSPOSPrinter_1_5() = default;
};

struct IOPOSPOSPrinter_1_7 : IOPOSPOSPrinter_1_5 {
    POSPTR_DECLARE_INTERFACE(POSPTR_MEMBERS_1_7)

protected:
    ~IOPOSPOSPrinter_1_7() = default;
};

struct IOPOSPOSPrinter_1_8 : IOPOSPOSPrinter_1_7 {
    POSPTR_DECLARE_INTERFACE(POSPTR_MEMBERS_1_8)

protected:
    ~IOPOSPOSPrinter_1_8() = default;
};

struct IOPOSPOSPrinter_1_9 : IOPOSPOSPrinter_1_8 {
    POSPTR_DECLARE_INTERFACE(POSPTR_MEMBERS_1_9)

protected:
    ~IOPOSPOSPrinter_1_9() = default;
};

struct IOPOSPOSPrinter_1_10 : IOPOSPOSPrinter_1_9 {
    POSPTR_DECLARE_INTERFACE(POSPTR_MEMBERS_1_10)

protected:
    ~IOPOSPOSPrinter_1_10() = default;
};

struct IOPOSPOSPrinter_1_13 : IOPOSPOSPrinter_1_10 {
    POSPTR_DECLARE_INTERFACE(POSPTR_MEMBERS_1_13)

protected:
    ~IOPOSPOSPrinter_1_13() = default;
};

// The maker's utility members, on top of this control's chain.
struct IKOV_ControlUtilityFunctions : IOPOSPOSPrinter_1_13 {
    POSPTR_DECLARE_INTERFACE(POSPTR_MEMBERS_UTILITY)

protected:
    ~IKOV_ControlUtilityFunctions() = default;
};

// The current interface: no members of its own.
struct IOPOSPOSPrinter : IKOV_ControlUtilityFunctions {
protected:
    ~IOPOSPOSPrinter() = default;
};

// The old invariant form of 1.10: the members of IOPOSPOSPrinter_1_10 under an id of its own.
struct IOPOSPOSPrinter_1_10_zz : IOPOSPOSPrinter_1_10 {
protected:
    ~IOPOSPOSPrinter_1_10_zz() = default;
};

#undef POSPTR_DECLARE_INTERFACE
#undef POSPTR_DECLARE_PUT_OWNPUT
#undef POSPTR_DECLARE_PUT_RW
#undef POSPTR_DECLARE_PUT_OWNGET
#undef POSPTR_DECLARE_PUT_RO
#undef POSPTR_DECLARE_FP
#undef POSPTR_DECLARE_OP
#undef POSPTR_DECLARE_FM
#undef POSPTR_DECLARE_OM
#undef POSPTR_DECLARE_CB

// The methods of the event dispinterface _IOPOSPOSPrinterEvents as C++
// members (a sink implements them behind its IDispatch): the declaration an
// application builds its sink on (oposkit/opos_events.h, installed), so the
// type information describes what it implements. Event methods return
// nothing through IDispatch.
using IOPOSPOSPrinterEventMethods = opos::IOPOSPOSPrinterEvents;

// Standard DISPIDs of the events.
constexpr kov::com::DISPID kDispidDirectIOEvent = opos::DISPID_DIRECTIOEVENT;
constexpr kov::com::DISPID kDispidErrorEvent = opos::DISPID_ERROREVENT;
constexpr kov::com::DISPID kDispidOutputCompleteEvent = opos::DISPID_OUTPUTCOMPLETEEVENT;
constexpr kov::com::DISPID kDispidStatusUpdateEvent = opos::DISPID_STATUSUPDATEEVENT;

// ---- the property table ------------------------------------------------------
enum class PropertyKind { Bool, Long, Text, U64 };

// One forwarded property: its index at the service object, kind, the lowest
// service-object minor version that has it, and whether it can be set.
struct PropertyRow {
    const char16_t* name;
    kov::com::DISPID dispid;
    Long pidx;
    PropertyKind kind;
    Long minimumMinor;
    bool settable;
};

}  // namespace printerctl
