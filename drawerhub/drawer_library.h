// The drawer library: the part of drawerhub that touches cash drawers.
//
// One plain function per command of the cash-drawer protocol. Each returns an
// OPOS result code and, when given a buffer, writes the result text
// "RETURN:[<code>] <text>" ("OK" on success) into it. A process-wide table of
// 100 drawer instances maps handles to drawer types; drawers of types 1 and 2
// are the drawer ports 0 and 1 of the hardware library libkovhal.so, type 3
// is the drawer of a Bixolon printer behind the print engine's pipe gateway,
// type 100 a test drawer without hardware.
//
// Init and Exit nest by count; the library is usable between the first Init
// and the last Exit. One process-wide mutex guards the table: it is held for
// each command and for the whole WaitForDrawerClose; Claim does not hold it
// while it waits. Every wait ends within a step of its caller's end (the
// service tells, DrawerWaitCallerGoneHookSet). Every sleep goes through the
// replaceable clock.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>

#include "drawerhub/drawer_pipe_client.h"

enum CashDrawerType : std::int32_t {
    CD_TYPE_NONE = 0,
    CD_TYPE_HAL_PORT1 = 1,     // drawer port 0 of libkovhal.so
    CD_TYPE_HAL_PORT2 = 2,     // drawer port 1 of libkovhal.so
    CD_TYPE_PRINTER_PIPE = 3,  // a Bixolon printer's drawer through the pipe gateway
    CD_TYPE_TEST = 100,        // opens always, always reads closed
};

// OPOS result codes of the library.
enum CashDrawerResult : std::int32_t {
    CD_OK = 0,
    CD_E_CLOSED = 101,
    CD_E_CLAIMED = 102,
    CD_E_NOTCLAIMED = 103,
    CD_E_NOSERVICE = 104,
    CD_E_DISABLED = 105,
    CD_E_ILLEGAL = 106,
    CD_E_OFFLINE = 108,
    CD_E_NOEXIST = 109,
    CD_E_FAILURE = 111,
    CD_E_TIMEOUT = 112,
};

constexpr int CD_MAX_INSTANCES = 100;
constexpr int CD_MAX_DEVICE_NAME = 99;
constexpr std::int32_t CD_OPOS_STATE_IDLE = 2;

extern "C" {
std::int32_t CashDrawerInit();
std::int32_t CashDrawerExit();
// handle: in, a handle to reuse when it is open with the same type; out, the new handle.
std::int32_t CashDrawerOpen(std::int32_t* handle, const char* deviceName, char* text, std::int32_t size);
std::int32_t CashDrawerClose(std::int32_t handle, char* text, std::int32_t size);
// timeout in ms; negative fails at once when another handle holds the claim.
std::int32_t CashDrawerClaim(std::int32_t handle, std::int32_t timeout, char* text, std::int32_t size);
std::int32_t CashDrawerGetClaimed(std::int32_t handle, std::int32_t* claimed, char* text, std::int32_t size);
std::int32_t CashDrawerRelease(std::int32_t handle, char* text, std::int32_t size);
std::int32_t CashDrawerSetDeviceEnabled(std::int32_t handle, std::int32_t enabled, char* text, std::int32_t size);
std::int32_t CashDrawerGetDeviceEnabled(std::int32_t handle, std::int32_t* enabled, char* text, std::int32_t size);
std::int32_t CashDrawerGetState(std::int32_t handle, std::int32_t* state, char* text, std::int32_t size);
std::int32_t CashDrawerSetAsyncMode(std::int32_t handle, std::int32_t async, char* text, std::int32_t size);
std::int32_t CashDrawerGetAsyncMode(std::int32_t handle, std::int32_t* async, char* text, std::int32_t size);
// command, data and string are left as they are: no DirectIO command is supported.
std::int32_t CashDrawerDirectIO(std::int32_t handle, std::int32_t command, std::int32_t* data, char* string,
                                std::int32_t stringLength, char* text, std::int32_t size);
std::int32_t CashDrawerOpenDrawer(std::int32_t handle, char* text, std::int32_t size);
std::int32_t CashDrawerOpened(std::int32_t handle, std::int32_t* opened, char* text, std::int32_t size);
std::int32_t CashDrawerWaitForDrawerClose(std::int32_t handle, std::uint32_t beepTimeout, std::uint32_t beepFrequency,
                                          std::uint32_t beepDuration, std::uint32_t beepDelay, char* text,
                                          std::int32_t size);

// Formats "RETURN:[<code>] <message>", prints it with a line break on the
// console and copies it into text (NUL-terminated and NUL-padded to size,
// cut to size - 1 characters). Nothing is written when text is null or size < 1.
void CashDrawerSetResultText(char* text, std::int32_t size, const char* message, long code);

// Reads one answer of the pipe gateway of the slot: waits up to timeoutMs
// (in steps of at most 50 ms) for unread bytes that hold a NUL and fit into
// maxSize, then moves them into buffer; 0, or 112 after the time-out. More
// than maxSize unread bytes are discarded. Called with the mutex held.
std::int32_t CashDrawerReadPipeAnswer(int slot, std::int32_t timeoutMs, char* buffer, std::int32_t maxSize);
}

namespace drawerhub {

// The console the library prints to (standard output unless set; nullptr
// goes back to it).
void DrawerConsoleSet(std::ostream* console);
std::ostream& DrawerConsole();

// The initialisation count (0: not initialised).
std::int32_t CashDrawerInitCount();

// The drawer type of a device name (exact, case-sensitive); CD_TYPE_NONE when unknown.
CashDrawerType CashDrawerTypeOfName(const char* deviceName);
// The n-th device name Open takes (n from 0), in the order they are searched; null after the last.
const char* CashDrawerDeviceNameAt(int n);

// Called at every step of a Claim that waits for another instance's claim
// to end, without the mutex held (so the hook may call the library): the
// service ends there what applications that have ended held. nullptr: none.
void DrawerClaimWaitHookSet(std::function<void()> hook);

// Asked at every step of a wait of the library (a Claim waiting for another
// instance's claim or for the gateway's pipe, every pass of
// WaitForDrawerClose and every piece of at most 250 ms of its tones, the
// mutex held there): true when the application that asked for the wait has
// gone, which ends the wait at once with 111 "Wait ended: the application
// that asked for it has gone" (the drawer left as it is). The hook must not
// call the library. nullptr: none.
void DrawerWaitCallerGoneHookSet(std::function<bool()> hook);

}  // namespace drawerhub
