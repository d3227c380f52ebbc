// The manager tables and the manager name table.
#include <cstring>

#include "kel/base/kel_base.h"

namespace kel_mgr_tables {

// SlotOf yields 0 to 99, so KEL_MGR_SLOTS must be at least 100. Static storage starts both tables
// null, and a null entry means no function is set.
KelMgrFunc g_initTable[KEL_MGR_SLOTS];
KelMgrFunc g_exitTable[KEL_MGR_SLOTS];

// Slot of a base: 0 for TAS, (b - 1) / 100 + 1 for the multiples of 100 from
// 100 to 9900; false for any other value.
inline bool SlotOf(std::uint16_t base, int* slot) {
    // Taken first because 0 - 1 wraps to 4294967295, whose remainder 95 the test below would
    // refuse.
    if (base == 0) {
        *slot = 0;
        return true;
    }
    unsigned below = static_cast<unsigned>(base) - 1u;
    // Base 100 gives below 99 and slot 1, 9900 gives 9899 and slot 99; 150 leaves remainder 49 and
    // 10000 has quotient 99, so both are refused with *slot untouched.
    if (below % 100u != 99u || below / 100u > 98u) return false;
    *slot = static_cast<int>(below / 100u) + 1;
    return true;
}

// Sorted by name, ended by a null name.
const KelMgrName kMgrNames[] = {
    {KEL_MGR_CODE, "CODE_"},   {KEL_MGR_DGRAM, "DGRAM_"}, {KEL_MGR_FONT, "FONT_"}, {KEL_MGR_FS, "FS_"},
    {KEL_MGR_GR, "GR_"},       {KEL_MGR_INIT, "INIT_"},   {KEL_MGR_INTL, "INTL_"}, {KEL_MGR_LAY, "LAY_"},
    {KEL_MGR_LOG, "LOG_"},     {KEL_MGR_MEM, "MEM_"},     {KEL_MGR_PERS, "PERS_"}, {KEL_MGR_RSC, "RSC_"},
    {KEL_MGR_STR, "STR_"},     {KEL_MGR_SYS, "SYS_"},     {KEL_MGR_TAS, "TAS_"},   {KEL_MGR_TCP, "TCP_"},
    {KEL_MGR_TEXT, "TEXT_"},   {KEL_MGR_TON, "TON_"},     {KEL_MGR_TRACE, "TRACE_"}, {KEL_MGR_UHR, "UHR_"},
    {KEL_MGR_UTIL, "UTIL_"},   {0, nullptr},
};

inline KelErr SlotSet(KelMgrFunc* table, std::uint16_t base, KelMgrFunc fn) {
    int slot = 0;
    if (!SlotOf(base, &slot)) return KEL_ERR_MGR_BASE_INVALID;
    table[slot] = fn;
    return 0;
}

// The base is checked even when fn is null, so such a call merely tests the base. On an invalid
// base *fn keeps its old value.
inline KelErr SlotGet(const KelMgrFunc* table, std::uint16_t base, KelMgrFunc* fn) {
    int slot = 0;
    if (!SlotOf(base, &slot)) return KEL_ERR_MGR_BASE_INVALID;
    if (fn != nullptr) *fn = table[slot];
    return 0;
}

}  // namespace kel_mgr_tables

KelErr KelMgrInitSet(std::uint16_t base, KelMgrFunc init) {
    return kel_mgr_tables::SlotSet(kel_mgr_tables::g_initTable, base, init);
}
KelErr KelMgrInitGet(std::uint16_t base, KelMgrFunc* init) {
    return kel_mgr_tables::SlotGet(kel_mgr_tables::g_initTable, base, init);
}
KelErr KelMgrInitClear(std::uint16_t base) {
    return kel_mgr_tables::SlotSet(kel_mgr_tables::g_initTable, base, nullptr);
}
KelErr KelMgrInitClearAll() {
    for (auto& slot : kel_mgr_tables::g_initTable) slot = nullptr;
    return 0;
}
KelErr KelMgrExitSet(std::uint16_t base, KelMgrFunc exit) {
    return kel_mgr_tables::SlotSet(kel_mgr_tables::g_exitTable, base, exit);
}
KelErr KelMgrExitGet(std::uint16_t base, KelMgrFunc* exit) {
    return kel_mgr_tables::SlotGet(kel_mgr_tables::g_exitTable, base, exit);
}
KelErr KelMgrExitClear(std::uint16_t base) {
    return kel_mgr_tables::SlotSet(kel_mgr_tables::g_exitTable, base, nullptr);
}
KelErr KelMgrExitClearAll() {
    for (auto& slot : kel_mgr_tables::g_exitTable) slot = nullptr;
    return 0;
}

// A manager counts as started while its init slot is filled; the exit table is not consulted. A
// bad base passes on SlotGet's error instead.
KelErr KelMgrCheck(std::uint16_t base) {
    KelMgrFunc init = nullptr;
    KelErr err = KelMgrInitGet(base, &init);
    if (err != 0) return err;
    return init != nullptr ? 0 : KEL_ERR_MGR_NOT_STARTED;
}

const char* KelMgrNameGet(std::uint16_t base) {
    for (const KelMgrName* row = kel_mgr_tables::kMgrNames; row->name != nullptr; ++row) {
        if (row->base == base) return row->name;
    }
    return "???";
}

std::uint16_t KelMgrIdFind(const char* name) {
    if (name == nullptr) return KEL_MGR_ID_NONE;
    for (const KelMgrName* row = kel_mgr_tables::kMgrNames; row->name != nullptr; ++row) {
        if (std::strcmp(row->name, name) == 0) return row->base;
        // Drops the trailing underscore and accepts a name that begins with the rest: for "MEM_"
        // both "MEM" and "MEMORY" give 2300. The first matching row wins, so row order matters if
        // one stem begins another.
        std::size_t stem = std::strlen(row->name);
        if (stem > 0 && row->name[stem - 1] == '_') --stem;
        if (stem > 0 && std::strncmp(row->name, name, stem) == 0) return row->base;
    }
    return KEL_MGR_ID_NONE;
}
