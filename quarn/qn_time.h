// Points in time with nanosecond resolution, file-time counts on the 1970
// epoch and the calendar formatter.
#pragma once

#include <cstdint>

#include "kel/base/kel_types.h"
#include "quarn/qn_intl.h"
#include "quarn/qn_string.h"

class CQnDateGreg70;

// Where the time base comes from when the process shares one: a function that
// answers 0 with the monotonic nanoseconds and the local wall-clock seconds of
// one system-wide moment, or another value when there is none. The trace
// buffers install theirs (the global debug buffer's epoch) when they set that
// buffer up, so that every process counts from one moment; without a source,
// or while it answers none, the base is taken when the time base opens.
using QnTimeEpochSource = KelErr (*)(std::uint64_t* epochNs, std::uint32_t* epochSeconds);
void QnTimeEpochSourceSet(QnTimeEpochSource source);

// High 32 bits: seconds since 1970-01-01 00:00:00 (local time of the clock);
// low 32 bits: nanoseconds within that second.
class CQnTimeNanoSeconds : public IQnFormatable {
public:
    CQnTimeNanoSeconds() = default;
    explicit CQnTimeNanoSeconds(std::uint64_t value) : value_(value) {}
    explicit CQnTimeNanoSeconds(const CQnDateGreg70& date);
    ~CQnTimeNanoSeconds() override = default;

    std::uint64_t GetValue() const { return value_; }
    void SetValue(std::uint64_t value) { value_ = value; }
    std::uint32_t GetSeconds() const { return static_cast<std::uint32_t>(value_ >> 32); }
    std::uint32_t GetNanoSeconds() const { return static_cast<std::uint32_t>(value_); }
    // The time base plus the nanoseconds elapsed since; 0, or the class
    // initialisation's failure (the value then stays).
    TQuarnResult SetToNow();

    const char* GetClassName() const override { return "CQnTimeNanoSeconds"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out, 101); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;
    // The high-resolution time in nanoseconds.
    virtual std::uint64_t NowNanoSeconds() const;
    // Opens the time base; 100001 when it is already open.
    virtual TQuarnResult ClassInit();

    // Calendar format, optionally followed by "partns", "partus" or "partms".
    TQuarnResult FormatTo(CQnStringBase& out, const CQnStringBase& format) const;
    TQuarnResult FormatTo(CQnStringBase& out, const CQnStringBase& spec, const std::int16_t* width,
                          const CQnInternationalInfo* locale) const override;

private:
    std::uint64_t value_ = 0;
};

class CQnTime : public CQnTimeNanoSeconds {
public:
    using CQnTimeNanoSeconds::CQnTimeNanoSeconds;
    CQnTime() = default;
    CQnTime(const CQnTimeNanoSeconds& t) : CQnTimeNanoSeconds(t.GetValue()) {}  // NOLINT
};

// A signed 32-bit count of seconds since 1970 (file times).
class CQnDateGreg70 : public CQnObject {
public:
    explicit CQnDateGreg70(std::int32_t count = 0) : count_(count) {}
    std::int32_t GetCount() const { return count_; }
    const char* GetClassName() const override { return "CQnDateGreg70"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase&) const override { return QN_OK; }

private:
    std::int32_t count_;
};

// Formats a time through the conversion letters HMStmyYaAbBw.
class CQnCalendar : public IQnFormatable {
public:
    explicit CQnCalendar(const CQnTimeNanoSeconds& time) : value_(time.GetValue()) {}
    const char* GetClassName() const override { return "CQnCalendar"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase&) const override { return QN_OK; }
    // 0, or 100000 (empty output) when the format holds a character outside the allowed set.
    TQuarnResult FormatTo(CQnStringBase& out, const CQnStringBase& format) const;
    TQuarnResult FormatTo(CQnStringBase& out, const CQnStringBase& spec, const std::int16_t* width,
                          const CQnInternationalInfo* locale) const override;

private:
    std::uint64_t value_;
};

// The init cache of a framework class: closes the class's process-wide state at library end.
template <class T>
class CQnInitCache;

template <>
class CQnInitCache<CQnTimeNanoSeconds> : public CQnObject {
public:
    const char* GetClassName() const override { return "CQnInitCache"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;
    // Closes the time base; 100004 when it was not open.
    virtual TQuarnResult Exit();
};

// Formats seconds since 1970 with the time conversions of the Kel formatter
// ("%02t", "%D", "%-10A", ...); one directive, no literal text. Names come from
// the international name table.
CQnString QnFormatTimeDirective(const char* directive, std::uint32_t seconds);

// Calendar fields of seconds since 1970 (every year divisible by 4 is a leap year).
struct QnCalendarFields {
    int second, minute, hour, day, month, year, weekday;
};
QnCalendarFields QnSecondsToFields(std::uint32_t seconds);
