/*
 * Turns clock readings into packed 64-bit times and prints such times as calendar text. One
 * process-wide time base, guarded by a mutex, pairs a monotonic reading with local wall-clock
 * seconds; SetToNow opens it on first use and adds the monotonic time elapsed since. Formatting
 * runs from CQnTimeNanoSeconds through CQnCalendar, which splits a format into single directives,
 * to FormatDirective, which converts and pads each one. An epoch source affects the base only if
 * set before the base opens.
 */
#include "quarn/qn_time.h"

#include <cinttypes>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/clock/clock.h"
#include "quarn/qn_utf8.h"

namespace qntime_detail {

// The time base that "now" counts from: a monotonic reading and the local
// wall-clock seconds taken at the same moment. While the epoch source answers
// (the global debug trace buffer is open in the process), its epoch is the
// base, so that every process counts from one system-wide moment; otherwise
// the base is taken here.
std::atomic<QnTimeEpochSource> gEpochSource{nullptr};

// Every access goes through lock. The clock pointer is not owned; it records which clock the base
// belongs to, since readings of another clock can't be compared with it.
struct TimeBase {
    std::mutex lock;
    bool open = false;
    kov::Clock* clock = nullptr;
    std::int64_t baseNs = 0;
    std::uint32_t baseSeconds = 0;
};

TimeBase& Base() {
    static TimeBase base;
    return base;
}

// Offset in force at t, daylight saving included, or 0 when the conversion fails. Open adds it
// once, so a later change of offset shows only after the base is opened anew.
std::int64_t LocalOffsetSeconds(std::time_t t) {
    std::tm parts{};
    if (localtime_r(&t, &parts) == nullptr) return 0;
    return parts.tm_gmtoff;
}

// Holds the lock while calling the epoch source, so a source must not call back into the time
// base: the mutex is not recursive.
TQuarnResult Open() {
    TimeBase& b = Base();
    std::lock_guard<std::mutex> guard(b.lock);
    kov::Clock& clock = kov::ClockGet();
    // A replaced clock counts as not open, and the base is then taken again from the new one.
    if (b.open && b.clock == &clock) return QN_ERR_ALREADY;
    b.clock = &clock;
    b.baseNs = clock.MonotonicNs();
    const std::int64_t real = clock.RealtimeNs();
    const auto seconds = static_cast<std::time_t>(real / 1'000'000'000);
    // Adding the offset here lets the formatter treat the seconds as plain calendar time with no
    // zone conversion. With an offset of 3600, a clock at 1000 s gives 4600.
    b.baseSeconds = static_cast<std::uint32_t>(seconds + LocalOffsetSeconds(seconds));
    std::uint64_t epochNs = 0;
    std::uint32_t epochSeconds = 0;
    const QnTimeEpochSource source = gEpochSource.load();
    if (source != nullptr && source(&epochNs, &epochSeconds) == 0) {
        b.baseNs = static_cast<std::int64_t>(epochNs);
        b.baseSeconds = epochSeconds;
    }
    b.open = true;
    return QN_OK;
}

bool IsOpen() {
    TimeBase& b = Base();
    std::lock_guard<std::mutex> guard(b.lock);
    return b.open && b.clock == &kov::ClockGet();
}

// Copies both values under one lock, so that a concurrent Open can't mix an old reading with new
// seconds.
void Read(std::int64_t& baseNs, std::uint32_t& baseSeconds) {
    TimeBase& b = Base();
    std::lock_guard<std::mutex> guard(b.lock);
    baseNs = b.baseNs;
    baseSeconds = b.baseSeconds;
}

TQuarnResult Close() {
    TimeBase& b = Base();
    std::lock_guard<std::mutex> guard(b.lock);
    if (!b.open) return QN_ERR_NOT_INIT;
    b.open = false;
    b.clock = nullptr;
    return QN_OK;
}

const CQnInternationalInfo& Names() {
    static const CQnInternationalInfo names;
    return names;
}

// Gives both the year length and the February length in QnSecondsToFields; if the two disagreed,
// the month loop could run past December.
bool IsLeap(int year) { return year % 4 == 0; }

struct Directive {
    bool leftJustify = false;
    char pad = ' ';
    int width = 0;
    int precision = -1;
    char letter = '\0';
};

// Parses "%[#][flag][pad][width][sep precision]letter"; false when malformed.
bool ParseDirective(const char* text, Directive& d) {
    const char* p = text;
    if (*p++ != '%') return false;
    if (*p == '#') ++p;
    // Only '-' changes the result; the other flags are accepted and skipped. In "%-10A" it sets
    // left justification, and the 1 then starts the width because only '0' or '_' is taken as
    // padding.
    if (*p == ' ' || *p == '#' || *p == '$' || *p == '+' || *p == '-') {
        d.leftJustify = *p == '-';
        ++p;
    }
    if (*p == '0' || *p == '_') {
        d.pad = *p == '0' ? '0' : ' ';
        ++p;
    }
    while (*p >= '0' && *p <= '9') d.width = d.width * 10 + (*p++ - '0');
    if (*p == ',' || *p == '.' || *p == '/' || *p == ':' || *p == ';') {
        ++p;
        // A separator without digits means precision 0, which cuts a name to nothing, unlike the
        // default -1.
        d.precision = 0;
        while (*p >= '0' && *p <= '9') d.precision = d.precision * 10 + (*p++ - '0');
    }
    d.letter = *p;
    return (d.letter >= 'a' && d.letter <= 'z') || (d.letter >= 'A' && d.letter <= 'Z');
}

// Counts characters, not bytes, so a name with multi-byte letters is not cut inside one.
std::string CutChars(const std::string& text, int precision) {
    if (precision < 0) return text;
    const char* end = CQnStringBase::SkipChars(text.c_str(), static_cast<std::uint32_t>(precision));
    return text.substr(0, static_cast<std::size_t>(end - text.c_str()));
}

// Declared ahead because FormatPattern and FormatDirective call each other; the patterns for D and
// T contain neither letter, so the recursion ends after one level.
std::string FormatDirective(const Directive& d, std::uint32_t seconds);

std::string FormatPattern(const char* pattern, std::uint32_t seconds) {
    std::string out;
    for (const char* p = pattern; *p != '\0';) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        Directive d;
        const char* q = p + 1;
        while (*q != '\0' && !((*q >= 'a' && *q <= 'z') || (*q >= 'A' && *q <= 'Z'))) ++q;
        if (*q == '\0' || !ParseDirective(std::string(p, q + 1).c_str(), d)) break;
        out += FormatDirective(d, seconds);
        p = q + 1;
    }
    return out;
}

std::string FormatDirective(const Directive& d, std::uint32_t seconds) {
    const QnCalendarFields f = QnSecondsToFields(seconds);
    char work[32];
    std::string text;
    switch (d.letter) {
        // Plain numbers have no leading zero unless the directive asks: minute 5 is "5" with %M
        // and "05" with %02M, while m and y always have two digits.
        case 't': text = std::to_string(f.day); break;
        case 'm': std::snprintf(work, sizeof work, "%02d", f.month); text = work; break;
        case 'Y': text = std::to_string(f.year); break;
        case 'y': std::snprintf(work, sizeof work, "%02d", f.year % 100); text = work; break;
        case 'H': text = std::to_string(f.hour); break;
        case 'M': text = std::to_string(f.minute); break;
        case 'S': text = std::to_string(f.second); break;
        case 'w': text = std::to_string(f.weekday); break;
        case 'A': text = CutChars(Names().GetWeekDay(static_cast<unsigned>(f.weekday)).GetText(), d.precision); break;
        case 'a': text = CutChars(Names().GetWeekDayShort(static_cast<unsigned>(f.weekday)).GetText(), d.precision); break;
        case 'B': text = CutChars(Names().GetMonthName(static_cast<unsigned>(f.month - 1)).GetText(), d.precision); break;
        case 'b': text = CutChars(Names().GetMonthNameShort(static_cast<unsigned>(f.month - 1)).GetText(), d.precision); break;
        case 'D': text = FormatPattern("%02t.%02m.%Y", seconds); break;
        case 'T': text = FormatPattern("%2H:%02M", seconds); break;
        default: return std::string();
    }
    const std::uint32_t chars = qnutf8::CountChars(text.c_str());
    // Width is a minimum and never cuts. Left-justified text is filled with blanks even when zero
    // padding is asked for, since trailing zeros would alter a number: day 5 with %-03t gives "5
    // ", with %03t "005".
    if (d.width > 0 && chars < static_cast<std::uint32_t>(d.width)) {
        const std::string fill(static_cast<std::size_t>(d.width) - chars, d.leftJustify ? ' ' : d.pad);
        text = d.leftJustify ? text + fill : fill + text;
    }
    return text;
}

}  // namespace qntime_detail

// Worked example: 5101261 is 59 days and 3661 seconds; January takes 31 days and February 28,
// leaving 0, so the result is 1 March 1970, 01:01:01, weekday 0 (Sunday).
QnCalendarFields QnSecondsToFields(std::uint32_t seconds) {
    QnCalendarFields f{};
    std::uint32_t days = seconds / 86400;
    std::uint32_t rest = seconds % 86400;
    f.weekday = static_cast<int>((days + 4) % 7);  // 1970-01-01 was a Thursday
    int year = 1970;
    while (true) {
        const std::uint32_t inYear = qntime_detail::IsLeap(year) ? 366 : 365;
        if (days < inYear) break;
        days -= inYear;
        ++year;
    }
    static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 0;
    while (true) {
        const int len = kMonthDays[month] + (month == 1 && qntime_detail::IsLeap(year) ? 1 : 0);
        if (days < static_cast<std::uint32_t>(len)) break;
        days -= static_cast<std::uint32_t>(len);
        ++month;
    }
    f.year = year;
    f.month = month + 1;
    f.day = static_cast<int>(days) + 1;
    f.hour = static_cast<int>(rest / 3600);
    f.minute = static_cast<int>(rest / 60 % 60);
    f.second = static_cast<int>(rest % 60);
    return f;
}

CQnString QnFormatTimeDirective(const char* directive, std::uint32_t seconds) {
    qntime_detail::Directive d;
    if (directive == nullptr || !qntime_detail::ParseDirective(directive, d)) return CQnString();
    return CQnString(qntime_detail::FormatDirective(d, seconds).c_str());
}

// ---- CQnTimeNanoSeconds ----

CQnTimeNanoSeconds::CQnTimeNanoSeconds(const CQnDateGreg70& date)
    : value_(static_cast<std::uint64_t>(static_cast<std::uint32_t>(date.GetCount())) << 32) {}

// An override has to count on the same scale as the clock's MonotonicNs, because Open takes the
// base from the clock directly.
std::uint64_t CQnTimeNanoSeconds::NowNanoSeconds() const {
    return static_cast<std::uint64_t>(kov::ClockGet().MonotonicNs());
}

void QnTimeEpochSourceSet(QnTimeEpochSource source) { qntime_detail::gEpochSource.store(source); }

TQuarnResult CQnTimeNanoSeconds::ClassInit() { return qntime_detail::Open(); }

TQuarnResult CQnTimeNanoSeconds::SetToNow() {
    if (!qntime_detail::IsOpen()) {
        const TQuarnResult r = ClassInit();
        // Another thread may have opened the base since the check, so QN_ERR_ALREADY counts as
        // success.
        if (r != QN_OK && r != QN_ERR_ALREADY) return r;
    }
    std::int64_t baseNs = 0;
    std::uint32_t baseSeconds = 0;
    qntime_detail::Read(baseNs, baseSeconds);
    std::int64_t elapsed = static_cast<std::int64_t>(NowNanoSeconds()) - baseNs;
    std::int64_t s = 0;
    // With base second 100 and 2,500,000,000 ns elapsed, s becomes 2 and 500,000,000 ns remain,
    // giving 102 in the high half.
    if (elapsed >= 1'000'000'000) {  // a whole second belongs to the seconds half
        s = elapsed / 1'000'000'000;
        elapsed -= s * 1'000'000'000;
    }
    value_ = ((static_cast<std::uint64_t>(baseSeconds) + static_cast<std::uint64_t>(s)) << 32) +
             static_cast<std::uint64_t>(elapsed);
    return QN_OK;
}

TQuarnResult CQnTimeNanoSeconds::Dump(CQnStringBase& out) const {
    out += ",CQnTimeNanoSeconds:";
    return DumpCompact(out);
}

TQuarnResult CQnTimeNanoSeconds::DumpCompact(CQnStringBase& out) const {
    char work[80] = {};
    std::snprintf(work, sizeof work, "%" PRIu64, value_);
    out += work;
    return QN_OK;
}

TQuarnResult CQnTimeNanoSeconds::FormatTo(CQnStringBase& out, const CQnStringBase& format) const {
    out.Release();
    std::string calendar(format.GetText());
    std::string part;
    // The suffix has to come off first, since CQnCalendar refuses letters such as 'p'. A format of
    // just "partus" leaves an empty calendar part, which selects the default date and time.
    if (calendar.find("part") != std::string::npos && calendar.size() >= 6) {
        part = calendar.substr(calendar.size() - 6);
        calendar.resize(calendar.size() - 6);
    }
    CQnCalendar(*this).FormatTo(out, CQnString(calendar.c_str()));
    const std::uint32_t n = GetNanoSeconds();
    if (part.empty() && format.IsEmpty()) part = "partns";
    if (part.empty()) return QN_OK;
    out += ",";
    CQnString number;
    if (part == "partns") {
        CQnUInt32(n).FormatTo(number, CQnString("000000000d"), nullptr, nullptr);
        out += number;
        out += "nsec";
    } else if (part == "partus") {
        // Division cuts rather than rounds, so 999,999,999 ns gives 999999 and can't spill into a
        // seventh digit.
        CQnUInt32(n / 1000).FormatTo(number, CQnString("000000d"), nullptr, nullptr);
        out += number;
        out += "usec";
    } else if (part == "partms") {
        CQnUInt32(n / 1'000'000).FormatTo(number, CQnString("000d"), nullptr, nullptr);
        out += number;
        out += "msec";
    }
    return QN_OK;
}

TQuarnResult CQnTimeNanoSeconds::FormatTo(CQnStringBase& out, const CQnStringBase& spec, const std::int16_t*,
                                          const CQnInternationalInfo*) const {
    return FormatTo(out, spec);
}

// ---- CQnDateGreg70, CQnCalendar, init cache ----

TQuarnResult CQnDateGreg70::Dump(CQnStringBase& out) const {
    out += ",CQnDateGreg70:";
    return DumpCompact(out);
}

TQuarnResult CQnCalendar::Dump(CQnStringBase& out) const {
    out += ",CQnCalendar:";
    return DumpCompact(out);
}

TQuarnResult CQnCalendar::FormatTo(CQnStringBase& out, const CQnStringBase& format) const {
    out.Release();
    const auto seconds = static_cast<std::uint32_t>(value_ >> 32);
    const char* f = format.GetText();
    static const char kAllowed[] = "HMStmyYaAbBw:.0123456789%, /-";
    // The whole format is checked before anything is written, so a refused one leaves out empty. D
    // and T are not in the allowed set; this method uses them only for the empty format below.
    for (const char* p = f; *p != '\0'; ++p) {
        if (std::strchr(kAllowed, *p) == nullptr) return QN_ERR_FAILED;
    }
    if (*f == '\0') {
        out += QnFormatTimeDirective("%D", seconds);
        out += ",";
        out += QnFormatTimeDirective("%T", seconds);
        out += ":";
        out += QnFormatTimeDirective("%S", seconds);
        return QN_OK;
    }
    static const char kLetters[] = "HMDSTtmyYaAbBw";
    const char* p = std::strchr(f, '%');
    // For "%H:%02M" the loop formats %H, copies the colon up to the next '%', then formats %02M;
    // at 9:05 that is "9:05".
    while (p != nullptr) {
        const char* letter = p + 1;
        while (*letter != '\0' && std::strchr(kLetters, *letter) == nullptr) ++letter;
        if (*letter == '\0') break;
        out += QnFormatTimeDirective(std::string(p, letter + 1).c_str(), seconds);
        const char* next = std::strchr(letter + 1, '%');
        if (next != nullptr) out += std::string(letter + 1, next).c_str();
        p = next;
    }
    return QN_OK;
}

TQuarnResult CQnCalendar::FormatTo(CQnStringBase& out, const CQnStringBase& spec, const std::int16_t*,
                                   const CQnInternationalInfo*) const {
    return FormatTo(out, spec);
}

TQuarnResult CQnInitCache<CQnTimeNanoSeconds>::Dump(CQnStringBase& out) const {
    DumpCompact(out);
    out += "CQnTimeNanoSeconds";
    return QN_OK;
}

TQuarnResult CQnInitCache<CQnTimeNanoSeconds>::DumpCompact(CQnStringBase& out) const {
    out += "CQnInitCache:";
    return QN_OK;
}

// After this, a second call gives QN_ERR_NOT_INIT, while a later SetToNow opens a fresh base.
TQuarnResult CQnInitCache<CQnTimeNanoSeconds>::Exit() { return qntime_detail::Close(); }
