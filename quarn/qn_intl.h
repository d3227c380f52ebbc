// The country key and the locale information record (German defaults) whose
// separators the number pictures use.
#pragma once

#include <cstdint>

#include "quarn/qn_string.h"

class CQnCountryKey : public CQnObject {
public:
    CQnCountryKey() = default;
    // Explicit, so that a plain string is not silently taken as a key.
    explicit CQnCountryKey(const CQnStringBase& key) : key_(key) {}
    CQnCountryKey(const CQnCountryKey&) = default;
    CQnCountryKey& operator=(const CQnCountryKey& other) {
        key_ = other.key_;
        return *this;
    }
    ~CQnCountryKey() override = default;
    const CQnString& GetKey() const { return key_; }
    const char* GetClassName() const override { return "CQnCountryKey"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;

private:
    CQnString key_;
};

// The members are all held by value, so the defaulted copy operations cover the whole record. A
// member added later as an owning pointer would need its own copy code.
class CQnInternationalInfo : public CQnObject {
public:
    CQnInternationalInfo();
    CQnInternationalInfo(const CQnInternationalInfo&) = default;
    CQnInternationalInfo& operator=(const CQnInternationalInfo&) = default;

    TQuarnResult GetSepDecimal(CQnChar& out) const {
        out = sepDecimal_;
        return QN_OK;
    }
    // QnApplyNumberPicture does not ask for this separator; it copies grouping characters
    // literally from the picture.
    TQuarnResult GetSepThousands(CQnChar& out) const {
        out = sepThousands_;
        return QN_OK;
    }
    // Changes this record only. Numbers show the new separator when this record is passed as their
    // locale; a null locale gets the defaults.
    void SetSepDecimal(const CQnChar& c) { sepDecimal_ = c; }
    void SetSepThousands(const CQnChar& c) { sepThousands_ = c; }
    std::uint8_t GetTimeZone() const { return timeZone_; }
    const CQnCountryKey& GetCountryKey() const { return countryKey_; }
    const CQnString& GetCurrency() const { return currency_; }
    const CQnString& GetFormatTime() const { return formatTime_; }
    const CQnString& GetFormatDate() const { return formatDate_; }
    const CQnString& GetFormatDateTime() const { return formatDateTime_; }
    // index 0..6 (Sunday first) and 0..11.
    const CQnString& GetWeekDay(unsigned index) const { return weekDays_[index % 7]; }
    // The remainder keeps the index inside the array: 7 gives Sunday again. A negative int does
    // not count back from the end, since it becomes a large unsigned value first: -1 as 4294967295
    // gives index 3, "Mi".
    const CQnString& GetWeekDayShort(unsigned index) const { return weekDaysShort_[index % 7]; }
    // Months count from 0, so a calendar month needs 1 subtracted: 1 gives "Februar", and 12 wraps
    // to "Januar".
    const CQnString& GetMonthName(unsigned index) const { return monthNames_[index % 12]; }
    const CQnString& GetMonthNameShort(unsigned index) const { return monthNamesShort_[index % 12]; }

    const char* GetClassName() const override { return "CQnInternationalInfo"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;

private:
    std::uint8_t timeZone_ = 0;
    CQnCountryKey countryKey_;
    CQnChar sepThousands_;
    CQnChar sepDecimal_;
    CQnString currency_;
    // The three patterns are stored and handed out as text; nothing in this class expands them.
    CQnString formatTime_;
    CQnString formatDate_;
    CQnString formatDateTime_;
    // The array sizes must match the loop bounds in the constructor, the counts in Dump and the
    // remainders in the getters.
    CQnString weekDays_[7];
    CQnString weekDaysShort_[7];
    CQnString monthNames_[12];
    CQnString monthNamesShort_[12];
};
