// The printer log: a text file that receives the device layer's trace lines
// and raw dumps of the bytes exchanged with the devices.
//
// Level 0 (the start) logs nothing. Text lines of level L are written when
// the set level is at least L; dumps with mask m when every bit of m is set
// in the level (the device traffic uses mask 1, so an odd level adds them).
// The file lies below the log folder (KOV_LOG_DIR): a relative name is taken
// from it, an absolute one must lie below it. The file is opened beneath the
// log folder (platform/folders: no "..", no link on the way) for every line,
// so it can be read, moved or deleted at any time. Only the log's own file
// is appended to (a regular file with one link): a file with a second name
// (a hard link, whose file must not get the log's lines), a FIFO or a folder
// under the name is moved to its ".bak" name and a new file begins with a
// line that says so; a file above 256 KiB is renamed to ".bak" and
// restarted. A symbolic link under the name is left as it is: the lines go
// to standard error, after one line that says why. The log folder itself is
// reached beneath the root with no link on the way (a link planted in its
// place is refused the same way, the line naming the folder).
//
// Every line starts with the local date and time to the millisecond and a
// blank ("2026-12-16 18:05:07.123 ", of the replaceable clock, as the
// services' logs start theirs), then the log's own text: its time stamp, a
// blank and the caller's text.
#pragma once

#include <cstddef>
#include <cstdint>

// Sets the level.
void PrnLogLevelSet(std::uint16_t level);
std::uint16_t PrnLogLevelGet();
// Sets the file name: none or "" switches the log off; more than 510
// characters, a ".." part or a path outside the log folder switch it off
// and give -10; else 0.
int PrnLogFileSet(const char* name);
// Writes the local stamp, "time stamp" + " " + the formatted text (which brings its line feed).
void PrnLogPrintf(std::uint16_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes the local stamp, "%s Pr-ID: %d  %s: <" (time stamp, printer id, name), the bytes, ">\r\n".
void PrnLogHexDump(std::uint16_t mask, int printerId, const char* name, const void* bytes, std::size_t count);
// The buffer with the path of the log file in force ("" when off); handed
// to the Epson adapter so that it writes into the same file.
const char* PrnLogFileNameGet();
// The time stamp "DD.MM.YYYY hh:mm:ss.mmmm" of now (a buffer of the calling thread).
const char* PrnLogTimeStamp();
