// The plain helpers the cash-drawer control library shares between its
// control object, its service object and its protocol client: text
// conversion between "ANSI" (UTF-8 here) and wide (UTF-16) text with bounded
// copy and append, a text holder that converts on demand, a tick-count
// stopwatch that reports to the debugger output, waits on the replaceable
// clock, wide formatting, sleep and beep.
//
// Every writer is told the size of its destination (in bytes for ANSI, in
// characters for wide text). A text that does not fit is cut at the last
// whole character that fits, still NUL-terminated when it was to carry its
// NUL, and the writer answers kTextCut instead of a count: nothing is ever
// written beyond the destination.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/com/com_types.h"

namespace drawerctl {

using kov::com::DWORD;
using kov::com::OLECHAR;

// The answer of a writer whose text did not fit its destination.
constexpr int kTextCut = -1;
// The most UTF-8 bytes one UTF-16 unit becomes (a surrogate pair: 4 bytes for 2 units).
constexpr int kAnsiBytesPerWideChar = 3;

// ---- counted conversion and copy -------------------------------------------------------
// A count of -1 means the whole NUL-terminated text together with its NUL; a
// null source counts as length 0. Invalid input becomes U+FFFD.

// Converts count wide characters into dst (dstSize bytes); bytes written.
int WideToAnsi(char* dst, int dstSize, const OLECHAR* src, int count);
// Converts count bytes into dst (dstSize wide characters); characters written.
int AnsiToWide(OLECHAR* dst, int dstSize, const char* src, int count);
// Copy or fill n bytes / wide characters; n, or kTextCut when only dstSize fit.
int CopyBytes(void* dst, int dstSize, const void* src, int n);
int CopyWideChars(OLECHAR* dst, int dstSize, const OLECHAR* src, int n);
int FillBytes(void* dst, int dstSize, unsigned char value, int n);
int FillWideChars(OLECHAR* dst, int dstSize, OLECHAR value, int n);
// String length; 0 for a null pointer.
int AnsiLength(const char* s);
int WideLength(const OLECHAR* s);

// Whole-string conversion or copy with the NUL; the length without the NUL.
int WideToAnsiCopy(char* dst, int dstSize, const OLECHAR* src);
int AnsiToWideCopy(OLECHAR* dst, int dstSize, const char* src);
int AnsiCopy(char* dst, int dstSize, const char* src);
int WideCopy(OLECHAR* dst, int dstSize, const OLECHAR* src);
// The same, written at the NUL of the text already in dst; the length appended.
int WideToAnsiAppend(char* dst, int dstSize, const OLECHAR* src);
int AnsiToWideAppend(OLECHAR* dst, int dstSize, const char* src);
int AnsiAppend(char* dst, int dstSize, const char* src);
int WideAppend(OLECHAR* dst, int dstSize, const OLECHAR* src);

// Allocating conversions, NUL-terminated. length -1 is measured first; a null
// source gives a null text and length 0. *outLength: the converted length.
std::unique_ptr<OLECHAR[]> NewWideFromAnsi(const char* src, int length, int* outLength);
// Room for kAnsiBytesPerWideChar bytes per wide character and the NUL.
std::unique_ptr<char[]> NewAnsiFromWide(const OLECHAR* src, int length, int* outLength);

// A text given as ANSI or as wide; the other form is made on its first
// request and kept. The given form is borrowed (never freed), the made one
// owned.
class ConvText {
public:
    explicit ConvText(const char* ansi);
    explicit ConvText(const OLECHAR* wide);
    ConvText(const ConvText&) = delete;
    ConvText& operator=(const ConvText&) = delete;

    const char* Ansi();
    const OLECHAR* Wide();
    int AnsiLength();
    int WideLength();
    // The form this holder made itself: 0 (none yet), 'c' (ANSI) or 'w' (wide).
    char Made() const { return made_; }

private:
    const char* ansi_ = nullptr;
    const OLECHAR* wide_ = nullptr;
    bool haveAnsi_ = false;
    bool haveWide_ = false;
    int ansiLength_ = -1;
    int wideLength_ = -1;
    char made_ = 0;
    std::unique_ptr<char[]> ownedAnsi_;
    std::unique_ptr<OLECHAR[]> ownedWide_;
};

// ---- timing ---------------------------------------------------------------------------
// A stopwatch on the tick count. Each report counts in a process-wide
// counter; a timer with a tag (a character, 0 = silent) also sends
// "<tag>:<number>_Takes:<ms>(ms).\r\n" to the debugger output.
class TickTimer {
public:
    TickTimer() : TickTimer('\0') {}
    explicit TickTimer(char tag);
    TickTimer(const TickTimer&) = delete;
    TickTimer& operator=(const TickTimer&) = delete;
    // A timer destroyed without Stop stops (and reports) then.
    virtual ~TickTimer();

    DWORD Start();
    void Stop();
    void Report();
    // Milliseconds from start to now.
    DWORD Elapsed() const;
    bool Stopped() const { return stopped_; }

    // The number of reports made in this process so far.
    static int ReportCount();

private:
    char tag_;
    DWORD start_ = 0;
    DWORD end_ = 0;
    bool stopped_ = false;
};

// Milliseconds from the timer's start to now, also kept as the process-wide last elapsed time.
DWORD ElapsedToGlobal(const TickTimer& timer);
DWORD LastGlobalElapsed();

// Waits until the tick count has advanced by ms from its value at entry.
void BusyWaitMs(DWORD ms);
// Waits until the tick count changes.
void WaitNextTick();

// A printf format with its arguments as a whole string (empty when the
// format makes nothing or fails).
std::string FormatV(const char* format, va_list args);

// printf-style formatting (a UTF-8 format and UTF-8 text arguments) into
// buffer (size wide characters); the characters written, or kTextCut.
int FormatWide(OLECHAR* buffer, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Sleeps ms milliseconds of the clock.
void SleepMs(DWORD ms);
// Sounds one tone (the platform beeper).
void BeepTone(DWORD frequency, DWORD duration);

}  // namespace drawerctl
