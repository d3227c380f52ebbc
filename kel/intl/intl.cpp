// INTL: the built-in German name table and the manager's start and stop.
#include "kel/intl/intl.h"

#include <cstring>

#include "kel/base/kel_base.h"
#include "kel/trace/trace.h"

namespace intl_main {

// The order must follow the INTL_ index constants, because entries are found by position only. A
// missing string still compiles: it shifts the later entries down and leaves an empty one at the
// end.
constexpr IntlNames kGerman = {{
    "Sonntag", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag",
    "So", "Mo", "Di", "Mi", "Do", "Fr", "Sa",
    "Januar", "Februar", "Maerz", "April", "Mai", "Juni", "Juli", "August", "September", "Oktober", "November",
    "Dezember",
    "Jan", "Feb", "Mae", "Apr", "Mai", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov", "Dez",
    "%02t.%02m.%Y", "%2H:%02M", "%5.2d", "DM", ",", ".", ";",
}};

const IntlNames* g_names = &kGerman;

}  // namespace intl_main

const IntlNames* IntlNamesGet() { return intl_main::g_names; }

// The length reported is that of the whole name, even if the copy was cut: "Donnerstag" with a
// 5-byte out gives "Donn" and length 10.
KelErr IntlNameGet(std::uint32_t kind, int index, char* out, std::size_t outSize, const char** name,
                   std::uint16_t* length) {
    int first = 0;
    int count = 0;
    switch (kind) {
        case INTL_KIND_WEEKDAY: first = INTL_WEEKDAY; count = 7; break;
        case INTL_KIND_MONTH: first = INTL_MONTH; count = 12; break;
        case INTL_KIND_WEEKDAY_ABBR: first = INTL_WEEKDAY_ABBR; count = 7; break;
        case INTL_KIND_MONTH_ABBR: first = INTL_MONTH_ABBR; count = 12; break;
        case INTL_KIND_SEPARATOR: first = INTL_DECIMAL_SEP; count = 3; break;
        default: return INTL_ERR_KIND;
    }
    // An index outside the kind's entries would read another part of the table.
    if (index < 0 || index >= count) return INTL_ERR_KIND;
    // March is kind INTL_KIND_MONTH with index 2, so entry 14 + 2 = 16, "Maerz".
    const char* text = intl_main::g_names->names[first + index];
    const std::size_t len = std::strlen(text);
    // A size of 0 must not reach the copy, since outSize - 1 is unsigned and would wrap to a huge
    // limit.
    if (out != nullptr && outSize > 0) {
        const std::size_t n = len < outSize - 1 ? len : outSize - 1;
        std::memcpy(out, text, n);
        out[n] = '\0';
    }
    if (name != nullptr) *name = text;
    if (length != nullptr) *length = static_cast<std::uint16_t>(len);
    return 0;
}

// Repeated calls are harmless: once the init slot is filled, KelMgrCheck answers 0 and nothing is
// set again.
KelErr IntlStatusInit() {
    if (KelMgrCheck(KEL_MGR_INTL) == 0) return 0;
    TraceOut(KEL_MGR_INTL, 3, __FILE__, __LINE__, "\nKelInitStatus: mgr=%-8s ...", KelMgrNameGet(KEL_MGR_INTL));
    intl_main::g_names = &intl_main::kGerman;
    KelMgrInitSet(KEL_MGR_INTL, IntlStatusInit);
    KelMgrExitSet(KEL_MGR_INTL, IntlStatusExit);
    return 0;
}

KelErr IntlStatusExit() {
    if (KelMgrCheck(KEL_MGR_INTL) != 0) return INTL_ERR_NOT_STARTED;
    // Emptying the init slot is what makes KelMgrCheck report the manager as stopped, so a second
    // exit gives INTL_ERR_NOT_STARTED. The table is static, and name pointers handed out earlier
    // stay valid.
    KelMgrInitClear(KEL_MGR_INTL);
    return 0;
}
