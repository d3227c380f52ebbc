// The cash-drawer control's trace: a plain-text file of everything that
// passes through the control, always on, shared by every control of the
// process.
//
// The file is "OposCCO_CashDrawer.log" in the log folder (KOV_LOG_DIR, else
// $KOV_ROOT/log). Each line is one write(2) of UTF-8 text and a line feed to
// the file opened for appending, so lines of several threads and processes
// never mix inside a line. The first line of the process starts a new file:
// the earlier run's trace is moved to "OposCCO_CashDrawer.log.bak" (the one
// before it is replaced), so a start never loses the run an incident left.
// The log folder is reached beneath the root with no link on the way; the
// file is opened without following a symbolic link (O_NOFOLLOW), only when
// it is a regular file of its own, with mode 0600 when it is made. A line
// that cannot be written is dropped and the caller goes on; why is said once
// on standard error (the log folder or the file refused).
//
// Formats are printf formats in UTF-8; text arguments are UTF-8 ("%s").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/com/com_types.h"

namespace drawerctl {

constexpr char kTraceFileName[] = "OposCCO_CashDrawer.log";
// The earlier run's trace.
constexpr char kTraceBackupName[] = "OposCCO_CashDrawer.log.bak";
// A text-dump header is formatted into this many characters (with the NUL).
constexpr std::size_t kTraceHeaderChars = 100;
// A text longer than this is dumped over several lines of this many characters.
constexpr std::size_t kTraceChunkChars = 50;

// The trace file in force.
std::string TraceFilePath();

// Writes one line.
void TraceLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A labelled dump of a text and, when the control's BinaryConversion (0
// none, 1 nibble, 2 decimal) converts it, of its converted bytes.
void TraceText(std::int32_t binaryConversion, const char* label, kov::com::BSTR text);
void TraceText(std::int32_t binaryConversion, const char* label, std::u16string_view text);

// The common writer of a dump: data of byteLength bytes in characters of
// charSize (1 or 2) bytes, with the header formatted from format.
void TraceTextChunks(const void* data, std::size_t byteLength, bool allPrintable, int charSize, const char* format,
                     ...) __attribute__((format(printf, 5, 6)));

// One line from format with the error number and its message text (format
// takes a number, then "%s"); error 0 writes nothing.
void TraceSystemError(const char* format, std::int32_t error);

// The message text of an error number (a registry error, an errno value or
// an HRESULT the control meets); "[Unknown]" when there is none.
std::string SystemErrorText(std::int32_t error);

// Tests only: the next line is taken as the first of the process again.
void TraceRestartForTests();

}  // namespace drawerctl
