/*
 * Moves text between UTF-8 and UTF-16 buffers of a given size, formats printf text, and measures
 * and waits out time on the platform clock. A conversion takes a view of its source, converts it
 * into a temporary string and hands that to Put, which alone decides how an overlong text is cut;
 * WithoutNul then turns the count into a string length for the whole-string forms. The appending
 * forms find the end of the destination and go on as the copying forms. ConvText makes the other
 * encoding on first demand through the allocating helpers. The timers share two process-wide
 * atomics, a report count and a last elapsed time.
 */
#include "drawerctl/util/control_utilities.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/beep/beep.h"
#include "platform/clock/clock.h"
#include "platform/com/debug_output.h"
#include "platform/com/sync.h"
#include "platform/utf16/utf16.h"

namespace drawerctl {

namespace util_detail {

// Shared by the timers of all threads; the increment in Report gives each report its own number.
std::atomic<int> g_reportCount{0};
// Holds one value for the whole process, so a later ElapsedToGlobal from any timer or thread
// replaces it.
std::atomic<DWORD> g_lastElapsed{0};

// The longest prefix of text of at most room units that ends on a whole character.
std::size_t WholePrefix(std::string_view text, std::size_t room) { return kov::Utf8WholePrefix(text, room); }
std::size_t WholePrefix(std::u16string_view text, std::size_t room) {
    return kov::Utf16WholePrefix(text, room);
}

// Writes text (which may end in its NUL) into dst of size units. A text that
// does not fit is cut at a whole character; one that was to end in a NUL
// still does. Answers the units written or kTextCut.
template <class Char>
int Put(Char* dst, int size, std::basic_string_view<Char> text) {
    // A negative size counts as zero here, since a plain cast would turn it into a huge room. An
    // empty text answers 0 without touching dst.
    if (text.size() <= static_cast<std::size_t>(std::max(size, 0))) {
        if (!text.empty()) std::memcpy(dst, text.data(), text.size() * sizeof(Char));
        return static_cast<int>(text.size());
    }
    if (dst == nullptr || size <= 0) return kTextCut;
    // The text cannot be empty at this point, as an empty one fits any size, so back() is valid.
    const bool terminated = text.back() == Char(0);
    const std::basic_string_view<Char> body = terminated ? text.substr(0, text.size() - 1) : text;
    // One unit is kept back for the NUL. With "abcdef" and its NUL (7 units) and size 4, room is
    // 3: "abc" and a NUL are written and the answer is kTextCut, not 4.
    const std::size_t room = static_cast<std::size_t>(size) - (terminated ? 1 : 0);
    const std::size_t n = WholePrefix(body, room);
    std::memcpy(dst, body.data(), n * sizeof(Char));
    if (terminated) dst[n] = Char(0);
    return kTextCut;
}

// The source text of a counted call: count -1 is the whole text with its NUL.
std::u16string_view WideSource(const OLECHAR* src, int count) {
    // A null source with count -1 reads as an empty string, a single NUL, so the whole-string
    // forms still terminate dst and answer 0. With another count it is no text at all.
    if (src == nullptr) return count == -1 ? std::u16string_view(u"", 1) : std::u16string_view();
    if (count == -1) return std::u16string_view(src, std::char_traits<char16_t>::length(src) + 1);
    // A negative count other than -1 gives an empty view.
    return std::u16string_view(src, static_cast<std::size_t>(std::max(count, 0)));
}
std::string_view AnsiSource(const char* src, int count) {
    if (src == nullptr) return count == -1 ? std::string_view("", 1) : std::string_view();
    if (count == -1) return std::string_view(src, std::strlen(src) + 1);
    return std::string_view(src, static_cast<std::size_t>(std::max(count, 0)));
}

// A whole-string result: the length without the NUL, or kTextCut.
int WithoutNul(int written) { return written == kTextCut ? kTextCut : written - 1; }

}  // namespace util_detail

// Formats twice: the first pass only measures, the second writes. The first pass uses up its
// argument list, hence the copy; the second uses up args itself, so the caller may only va_end it
// afterwards. A format error gives an empty string, as does an empty result.
std::string FormatV(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed <= 0) return std::string();
    std::string out(static_cast<std::size_t>(needed) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<std::size_t>(needed));
    return out;
}

namespace ud = util_detail;

// Only count -1 brings the source's NUL along; a counted text is written without a terminator
// unless its last counted unit is one. Count 0 leaves dst untouched.
int WideToAnsi(char* dst, int dstSize, const OLECHAR* src, int count) {
    if (count == 0) return 0;
    const std::string converted = kov::Utf16ToUtf8(ud::WideSource(src, count));
    return ud::Put<char>(dst, dstSize, converted);
}

int AnsiToWide(OLECHAR* dst, int dstSize, const char* src, int count) {
    if (count == 0) return 0;
    const std::u16string converted = kov::Utf8ToUtf16(ud::AnsiSource(src, count));
    return ud::Put<char16_t>(dst, dstSize, converted);
}

// On a short destination the part that fits is still copied, though the answer is kTextCut.
// memmove allows the two ranges to overlap.
int CopyBytes(void* dst, int dstSize, const void* src, int n) {
    if (n <= 0 || src == nullptr) return 0;
    const int fit = std::min(n, std::max(dstSize, 0));
    if (fit > 0 && dst != nullptr) std::memmove(dst, src, static_cast<std::size_t>(fit));
    return fit == n ? n : kTextCut;
}

// Sizes are in UTF-16 units, not bytes, and no NUL is added.
int CopyWideChars(OLECHAR* dst, int dstSize, const OLECHAR* src, int n) {
    if (n <= 0 || src == nullptr) return 0;
    const int fit = std::min(n, std::max(dstSize, 0));
    if (fit > 0 && dst != nullptr) std::memmove(dst, src, static_cast<std::size_t>(fit) * sizeof(OLECHAR));
    return fit == n ? n : kTextCut;
}

int FillBytes(void* dst, int dstSize, unsigned char value, int n) {
    if (n <= 0) return 0;
    const int fit = std::min(n, std::max(dstSize, 0));
    if (fit > 0 && dst != nullptr) std::memset(dst, value, static_cast<std::size_t>(fit));
    return fit == n ? n : kTextCut;
}

int FillWideChars(OLECHAR* dst, int dstSize, OLECHAR value, int n) {
    if (n <= 0) return 0;
    const int fit = std::min(n, std::max(dstSize, 0));
    if (dst != nullptr) std::fill(dst, dst + fit, value);
    return fit == n ? n : kTextCut;
}

int AnsiLength(const char* s) { return s != nullptr ? static_cast<int>(std::strlen(s)) : 0; }
int WideLength(const OLECHAR* s) {
    return s != nullptr ? static_cast<int>(std::char_traits<char16_t>::length(s)) : 0;
}

int WideToAnsiCopy(char* dst, int dstSize, const OLECHAR* src) { return ud::WithoutNul(WideToAnsi(dst, dstSize, src, -1)); }
int AnsiToWideCopy(OLECHAR* dst, int dstSize, const char* src) { return ud::WithoutNul(AnsiToWide(dst, dstSize, src, -1)); }
int AnsiCopy(char* dst, int dstSize, const char* src) {
    return ud::WithoutNul(ud::Put<char>(dst, dstSize, ud::AnsiSource(src, -1)));
}
int WideCopy(OLECHAR* dst, int dstSize, const OLECHAR* src) {
    return ud::WithoutNul(ud::Put<char16_t>(dst, dstSize, ud::WideSource(src, -1)));
}

// The appending forms write at the NUL already in dst (a destination without
// one within its size is full).
int WideToAnsiAppend(char* dst, int dstSize, const OLECHAR* src) {
    // Without a NUL within dstSize, used equals dstSize, the copy gets size 0 and writes nothing,
    // answering kTextCut. Otherwise the answer counts only the appended units. With "ab" in a
    // buffer of 5, appending "cde" leaves room for "cd" and the NUL, so dst holds "abcd" and the
    // answer is kTextCut.
    const int used = static_cast<int>(strnlen(dst, static_cast<std::size_t>(std::max(dstSize, 0))));
    return WideToAnsiCopy(dst + used, dstSize - used, src);
}
int AnsiToWideAppend(OLECHAR* dst, int dstSize, const char* src) {
    int used = 0;
    while (used < dstSize && dst[used] != 0) ++used;
    return AnsiToWideCopy(dst + used, dstSize - used, src);
}
int AnsiAppend(char* dst, int dstSize, const char* src) {
    const int used = static_cast<int>(strnlen(dst, static_cast<std::size_t>(std::max(dstSize, 0))));
    return AnsiCopy(dst + used, dstSize - used, src);
}
int WideAppend(OLECHAR* dst, int dstSize, const OLECHAR* src) {
    int used = 0;
    while (used < dstSize && dst[used] != 0) ++used;
    return WideCopy(dst + used, dstSize - used, src);
}

std::unique_ptr<OLECHAR[]> NewWideFromAnsi(const char* src, int length, int* outLength) {
    if (outLength != nullptr) *outLength = 0;
    if (src == nullptr) return nullptr;
    if (length < 0) length = AnsiLength(src);
    // A UTF-8 text never has more UTF-16 units than bytes.
    auto out = std::make_unique<OLECHAR[]>(static_cast<std::size_t>(length) + 1);
    // The count excludes the NUL, so the extra unit allocated above is kept out of the size passed
    // and filled by the next line.
    const int written = AnsiToWide(out.get(), length, src, length);
    out[static_cast<std::size_t>(std::max(written, 0))] = 0;
    if (outLength != nullptr) *outLength = std::max(written, 0);
    return out;
}

std::unique_ptr<char[]> NewAnsiFromWide(const OLECHAR* src, int length, int* outLength) {
    if (outLength != nullptr) *outLength = 0;
    if (src == nullptr) return nullptr;
    if (length < 0) length = WideLength(src);
    // A UTF-16 unit can need several UTF-8 bytes, so the room is scaled up from the unit count.
    const int room = kAnsiBytesPerWideChar * length;
    auto out = std::make_unique<char[]>(static_cast<std::size_t>(room) + 1);
    const int written = WideToAnsi(out.get(), room, src, length);
    out[static_cast<std::size_t>(std::max(written, 0))] = 0;
    if (outLength != nullptr) *outLength = std::max(written, 0);
    return out;
}

// ---- ConvText ----------------------------------------------------------------------------
ConvText::ConvText(const char* ansi) : ansi_(ansi), haveAnsi_(true) {}
// Only the pointer is kept: the caller's text must stay alive and unchanged until the last use of
// this object.
ConvText::ConvText(const OLECHAR* wide) : wide_(wide), haveWide_(true) {}

// Converts at most once and keeps the result, so the pointer stays valid as long as this object.
// The flag, not the pointer, marks the work as done, because a null source gives a null result.
const char* ConvText::Ansi() {
    if (!haveAnsi_) {
        int length = 0;
        ownedAnsi_ = NewAnsiFromWide(wide_, -1, &length);
        ansi_ = ownedAnsi_.get();
        ansiLength_ = length;
        haveAnsi_ = true;
        made_ = 'c';
    }
    return ansi_;
}

const OLECHAR* ConvText::Wide() {
    if (!haveWide_) {
        int length = 0;
        ownedWide_ = NewWideFromAnsi(ansi_, -1, &length);
        wide_ = ownedWide_.get();
        wideLength_ = length;
        haveWide_ = true;
        made_ = 'w';
    }
    return wide_;
}

int ConvText::AnsiLength() {
    // A negative length means not yet known. Ansi() may convert here; the qualified name reaches
    // the free function that this member hides.
    if (ansiLength_ < 0) ansiLength_ = drawerctl::AnsiLength(Ansi());
    return ansiLength_;
}

int ConvText::WideLength() {
    if (wideLength_ < 0) wideLength_ = drawerctl::WideLength(Wide());
    return wideLength_;
}

// ---- timing -------------------------------------------------------------------------------
TickTimer::TickTimer(char tag) : tag_(tag), start_(kov::com::GetTickCount()) {}

TickTimer::~TickTimer() {
    // An explicit Stop already reported, so the destructor reports only a run still open.
    if (!stopped_) Stop();
}

DWORD TickTimer::Start() {
    start_ = kov::com::GetTickCount();
    stopped_ = false;
    return start_;
}

void TickTimer::Stop() {
    end_ = kov::com::GetTickCount();
    Report();
    stopped_ = true;
}

void TickTimer::Report() {
    // Counted before the tag is looked at, so a timer with tag 0 prints nothing but still raises
    // ReportCount.
    const int number = ++ud::g_reportCount;
    if (tag_ == 0) return;
    char line[64];
    std::snprintf(line, sizeof line, "%c:%d_Takes:%d(ms).\r\n", tag_, number, static_cast<int>(end_ - start_));
    kov::com::OutputDebugStringUtf8(line);
}

// Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
// The timer keeps running.
DWORD TickTimer::Elapsed() const { return kov::com::GetTickCount() - start_; }

int TickTimer::ReportCount() { return ud::g_reportCount.load(); }

DWORD ElapsedToGlobal(const TickTimer& timer) {
    const DWORD elapsed = timer.Elapsed();
    ud::g_lastElapsed = elapsed;
    return elapsed;
}

DWORD LastGlobalElapsed() { return ud::g_lastElapsed.load(); }

// The waits sleep on the clock rather than spin: the result is the same and
// a test clock reaches the end at once.
void BusyWaitMs(DWORD ms) {
    const DWORD start = kov::com::GetTickCount();
    for (;;) {
        const DWORD passed = kov::com::GetTickCount() - start;
        if (passed >= ms) return;
        // Sleeps only the remainder, then measures again, so a sleep that ends early is made up:
        // 60 of 100 ms passed leaves 40. The return above keeps this subtraction from going below
        // zero.
        kov::ClockSleepMs(ms - passed);
    }
}

void WaitNextTick() {
    // Compared for inequality, so a wrap to zero also counts as the next tick.
    const DWORD start = kov::com::GetTickCount();
    while (kov::com::GetTickCount() == start) kov::ClockSleepMs(1);
}

int FormatWide(OLECHAR* buffer, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = FormatV(format, args);
    va_end(args);
    // Passing -1 makes the buffer NUL-terminated even when the text is cut; a NUL formatted into
    // the text ends it there.
    return ud::WithoutNul(AnsiToWide(buffer, size, text.c_str(), -1));
}

void SleepMs(DWORD ms) { kov::ClockSleepMs(ms); }

void BeepTone(DWORD frequency, DWORD duration) {
    kov::Beep(static_cast<int>(frequency), static_cast<int>(duration));
}

}  // namespace drawerctl
