// The commands of the cash-drawer protocol, in the order of CmdTypeCashDrawer:
// the one list from which drawerhub's dispatch, the cash-drawer client's
// command functions and their per-command rules are generated, so that a
// command, its drawer-library function and its client function cannot drift
// apart.
//
// KOV_CASH_DRAWER_COMMANDS(X) expands one entry per command:
//   X(command, library, client, handler, stub, traceName, secondReceive, leaveTrace)
//   command   the CmdTypeCashDrawer value (JposcashdrawerZMQ::command)
//   library   the drawer-library function drawerhub calls for it (None: its
//             handler answers without the library)
//   client    the cash-drawer client's function that sends it (None: no client function)
//   handler   drawerhub's handler, by the Params slots that go in and come out:
//               Own        a handler of its own, drawerhub's On<command>
//               Handle     in: instHdl; out: errorCode, errorText
//               FlagQuery  in: instHdl; out: errorCode, errorText, boolParam[0] (also on failure)
//               FlagSet    in: instHdl, boolParam[0] (read as 0 or 1); out: errorCode, errorText
//             every handler reads a missing field as absent (0, false, empty text)
//   stub      the client function, by the same slots: Own (written out by the
//             client), Handle, FlagQuery, FlagSet (generated from this list:
//             (handle, text, size), (handle, bool* flag, text, size),
//             (handle, bool flag, text, size)) or None
//   traceName      the client traces "<client>." before it takes the request lock
//   secondReceive  after a reply that did not come in time, the client takes one that came since
//   leaveTrace     the client traces "<client>::m_lockZMQ leave." after the exchange
// Init and Exit trace no lock lines (their exchange has no enter/leave pair).
#pragma once

#include <cstddef>

#include "drawerhub/protocol/uposcashdrawer.pb.h"

// clang-format off
#define KOV_CASH_DRAWER_COMMANDS(X)                                                                                      \
    X(PrintcoreInit,               CashDrawerInit,               KUCashDrawerInit,               Own,       Own,       1, 0, 0) \
    X(PrintcoreExit,               CashDrawerExit,               KUCashDrawerExit,               Own,       Own,       0, 0, 0) \
    X(PrintcoreOpen,               CashDrawerOpen,               KUCashDrawerOpen,               Own,       Own,       1, 1, 1) \
    X(PrintcoreClose,              CashDrawerClose,              KUCashDrawerClose,              Own,       Handle,    0, 0, 1) \
    X(PrintcoreClaim,              CashDrawerClaim,              KUCashDrawerClaim,              Own,       Own,       0, 0, 1) \
    X(PrintcoreGetClaimed,         CashDrawerGetClaimed,         KUCashDrawerGetClaimed,         FlagQuery, FlagQuery, 0, 0, 1) \
    X(PrintcoreRelease,            CashDrawerRelease,            KUCashDrawerRelease,            Handle,    Handle,    0, 0, 1) \
    X(PrintcoreSetDeviceEnabled,   CashDrawerSetDeviceEnabled,   KUCashDrawerSetDeviceEnabled,   FlagSet,   FlagSet,   0, 0, 1) \
    X(PrintcoreGetDeviceEnabled,   CashDrawerGetDeviceEnabled,   KUCashDrawerGetDeviceEnabled,   FlagQuery, FlagQuery, 0, 0, 1) \
    X(PrintcoreGetState,           CashDrawerGetState,           KUCashDrawerGetState,           Own,       Own,       0, 1, 0) \
    X(PrintcoreSetAsyncMode,       CashDrawerSetAsyncMode,       KUCashDrawerSetAsyncMode,       FlagSet,   FlagSet,   0, 1, 1) \
    X(PrintcoreGetAsyncMode,       CashDrawerGetAsyncMode,       None,                           FlagQuery, None,      0, 0, 0) \
    X(PrintcoreDirectIO,           CashDrawerDirectIO,           KUCashDrawerDirectIO,           Own,       Own,       1, 1, 1) \
    X(PrintcoreOpenDrawer,         CashDrawerOpenDrawer,         KUCashDrawerOpenDrawer,         Handle,    Handle,    1, 1, 1) \
    X(PrintcoreOpened,             CashDrawerOpened,             KUCashDrawerOpened,             FlagQuery, Own,       1, 1, 1) \
    X(PrintcoreWaitForDrawerClose, CashDrawerWaitForDrawerClose, KUCashDrawerWaitForDrawerClose, Own,       Own,       1, 1, 1) \
    X(PrintcoreServedRoot,         None,                         KUCashDrawerServedRoot,         Own,       Own,       0, 0, 0) \
    /* every row ends with a backslash: a new command is one added line */
// clang-format on

namespace cash_drawer_protocol {

// One command's row of the list, for code that looks a command up.
struct CommandRow {
    JposcashdrawerZMQ::CmdTypeCashDrawer command;
    const char* name;    // "PrintcoreOpen"
    const char* client;  // "KUCashDrawerOpen", "None"
    bool traceName;
    bool secondReceive;
    bool leaveTrace;
};

#define KOV_CASH_DRAWER_ROW(command, library, client, handler, stub, traceName, secondReceive, leaveTrace) \
    CommandRow{JposcashdrawerZMQ::command, #command, #client, traceName != 0, secondReceive != 0, leaveTrace != 0},
inline constexpr CommandRow kCommands[] = {KOV_CASH_DRAWER_COMMANDS(KOV_CASH_DRAWER_ROW)};
#undef KOV_CASH_DRAWER_ROW

inline constexpr std::size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

// The row of a command of the list (the list is in enum order).
constexpr const CommandRow& Row(JposcashdrawerZMQ::CmdTypeCashDrawer command) {
    return kCommands[static_cast<std::size_t>(command)];
}

constexpr bool InEnumOrder() {
    for (std::size_t i = 0; i < kCommandCount; ++i) {
        if (static_cast<std::size_t>(kCommands[i].command) != i) return false;
    }
    return true;
}
static_assert(InEnumOrder(), "the list is in the order of CmdTypeCashDrawer");
static_assert(kCommandCount == static_cast<std::size_t>(JposcashdrawerZMQ::CmdTypeCashDrawer_ARRAYSIZE),
              "one row per command of CmdTypeCashDrawer");

}  // namespace cash_drawer_protocol
