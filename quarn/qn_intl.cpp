/*
 * Fills a locale record with German defaults and writes such a record, or a bare country key, as
 * text. The constructor copies fixed name tables into the record's arrays; the dumps read the
 * fields back and append them to the caller's string without clearing it. The defaults matter
 * beyond the dumps: QnApplyNumberPicture builds a default record when it gets no locale, so
 * another decimal separator here changes those numbers too.
 */
#include "quarn/qn_intl.h"

#include <cstdio>

TQuarnResult CQnCountryKey::Dump(CQnStringBase& out) const {
    out += ",CQnCountryKey:";
    return DumpCompact(out);
}

TQuarnResult CQnCountryKey::DumpCompact(CQnStringBase& out) const {
    out += ",CQnCountryKey:";
    out += key_;
    return QN_OK;
}

// timeZone_ is not in the list and keeps the 0 from its declaration.
CQnInternationalInfo::CQnInternationalInfo()
    : countryKey_(CQnString("de_DE")),
      sepThousands_('.'),
      sepDecimal_(','),
      currency_("EUR"),
      formatTime_("%02H:%02M"),
      formatDate_("%02t.%02m.%Y"),
      formatDateTime_("%02t.%02m.%Y %02H:%02M") {
    // Sunday must stay at index 0, and the short names must keep the same order.
    static const char* const kDays[7] = {"Sonntag", "Montag", "Dienstag", "Mittwoch",
                                         "Donnerstag", "Freitag", "Samstag"};
    static const char* const kDaysShort[7] = {"So", "Mo", "Di", "Mi", "Do", "Fr", "Sa"};
    static const char* const kMonths[12] = {"Januar", "Februar", "Maerz", "April", "Mai", "Juni",
                                            "Juli", "August", "September", "Oktober", "November", "Dezember"};
    static const char* const kMonthsShort[12] = {"Jan", "Feb", "Mae", "Apr", "Mai", "Jun",
                                                 "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};
    // Each new record copies 38 names, so reuse one record when formatting many numbers.
    for (int i = 0; i < 7; ++i) {
        weekDays_[i] = kDays[i];
        weekDaysShort_[i] = kDaysShort[i];
    }
    for (int i = 0; i < 12; ++i) {
        monthNames_[i] = kMonths[i];
        monthNamesShort_[i] = kMonthsShort[i];
    }
}

namespace qnintl_detail {

// names must hold at least count entries. The last name gets its ";" too, so the short weekdays
// end in "Fr;Sa;}; ".
void AppendNames(CQnStringBase& out, const char* label, const CQnString* names, int count) {
    out += label;
    for (int i = 0; i < count; ++i) {
        out += names[i];
        out += ";";
    }
    out += "}; ";
}

}  // namespace qnintl_detail

TQuarnResult CQnInternationalInfo::Dump(CQnStringBase& out) const {
    char zone[8];
    // A uint8_t has at most three digits, so 8 bytes are enough.
    std::snprintf(zone, sizeof zone, "%u", static_cast<unsigned>(timeZone_));
    out += ",CQnInternationalInfo: ";
    out += "TimeZone = ";
    out += zone;
    out += "; CQnCountryKey = ";
    // Takes the bare key, because the key's own dump would put its label into the middle of the
    // list.
    out += countryKey_.GetKey();
    out += "; SepThousands = ";
    out += sepThousands_;
    out += "; SepDecimal = ";
    out += sepDecimal_;
    out += "; Currency = ";
    out += currency_;
    out += "; FormatTime = ";
    out += formatTime_;
    out += "; FormatDate = ";
    out += formatDate_;
    out += "; FormatDateTime = ";
    out += formatDateTime_;
    out += "; ";
    qnintl_detail::AppendNames(out, "WeekDays = {", weekDays_, 7);
    qnintl_detail::AppendNames(out, "WeekDaysShort = {", weekDaysShort_, 7);
    qnintl_detail::AppendNames(out, "MonthNames = {", monthNames_, 12);
    qnintl_detail::AppendNames(out, "MonthNamesShort = {", monthNamesShort_, 12);
    return QN_OK;
}

// Puts the key before the time zone and ends without a separator; a default record gives
// ",CQnInternationalInfo: CQnCountryKey = de_DE; TimeZone = 0".
TQuarnResult CQnInternationalInfo::DumpCompact(CQnStringBase& out) const {
    char zone[8];
    std::snprintf(zone, sizeof zone, "%u", static_cast<unsigned>(timeZone_));
    out += ",CQnInternationalInfo:";
    out += " CQnCountryKey = ";
    out += countryKey_.GetKey();
    out += "; TimeZone = ";
    out += zone;
    return QN_OK;
}
