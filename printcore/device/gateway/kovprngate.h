// The cash-drawer pipe gateway: while the engine holds a claimed printer
// whose drawer only it can open (the Bixolon printer), it serves the named
// pipe "\\.\pipe\kovprngate"; the cash-drawer service connects as a client
// and sends zero-terminated text requests:
//   "BXL.OCD": open the drawer (KovLinePrnOpenCashDrawer) -> "RET_OK" / "RET_ERROR"
//   "BXL.GST": drawer state (KovLinePrnStatusGet)          -> "0" closed, "1" open / "RET_ERROR"
//   anything else                                          -> "RET_ERROR"
// Answers carry their terminating zero byte. A request is at most 100 bytes;
// more bytes waiting without a terminator are discarded as a whole. Several
// requests in one write are answered one after another.
//
// The engine calls OpenCashDrawerGate when it claims the printer and
// CloseCashDrawerGate when it releases it. The callback that answers runs
// on the pipe's read thread and uses only the line-printer library's locked
// operations, so the drawer requests queue behind print requests.
#pragma once

class CQnTrcWriter;

// The gateway's pipe.
inline constexpr const char KOVPRNGATE_PIPE_NAME[] = "\\\\.\\pipe\\kovprngate";
// The pipe's receive buffer, and the longest request.
inline constexpr int KOVPRNGATE_BUFFER_SIZE = 100;
// Gateway slots of the process.
inline constexpr int KOVPRNGATE_SLOTS = 2;

// Opens the gateway for a printer handle: 0 (also when the handle has one
// already), -1 for the handle -1, no free slot, or a pipe that cannot be
// opened (the slot then stays bound to the handle until its close).
int OpenCashDrawerGate(int printerHandle);
// Closes the handle's gateway: 0, or -1 for -1 or a handle without one.
int CloseCashDrawerGate(int printerHandle);

// The trace writer of the gateway's lines (the engine's, or none). With a
// writer each line "function: message" is also printed to standard output;
// without one nothing is printed.
void CashDrawerGateTraceWriterSet(CQnTrcWriter* writer);
