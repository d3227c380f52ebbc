// RSC manager: the chain of registered resource tables, the lookup by type,
// id and kind, and the freeing of owned resource data at stop.
#include "kel/rsc/rsc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kel/base/kel_base.h"
#include "kel/trace/trace.h"

namespace kel_rsc_detail {

// Tables are linked, not copied, so a registered table must stay alive for as long as the chain is
// walked.
RscTable* g_head = nullptr;  // most recently registered table first
std::uint32_t g_tableCount = 0;
std::int32_t g_traceLevel = 0;  // stored only
std::int32_t g_traceInfo = 0;   // > 0: RscFind prints its matches on standard output

// The library's own table; its entries start empty.
constexpr std::uint16_t kBuiltinEntries = 640;
RscEntry g_builtinEntries[kBuiltinEntries];
RscTable g_builtinTable;

// Values from 0x8000 up are pointers; smaller ones are resource ids.
constexpr std::uintptr_t kFirstPointerValue = 0x8000;

// The 16-bit kind is compared with an 8-bit field, so RSC_KIND_ANY (0xFFFF) cannot collide with a
// stored kind.
inline bool KindMatches(const RscEntry& entry, std::uint16_t kind) {
    return kind == RSC_KIND_ANY || entry.kind == kind;
}

void PrintEntry(int index, const RscEntry& entry) {
    char type[5];
    RscTypeToStr(type, entry.type);
    std::printf("%d: ", index);
    std::printf("%s %04x %02x %02x ", type, entry.id, entry.kind, entry.flags);
    if (entry.data != nullptr) {
        std::printf("%s ", entry.name != nullptr ? entry.name : "");
        std::printf("%p ", entry.data);
    }
    std::printf("FOUND\n");
}

}  // namespace kel_rsc_detail

KelErr RscTableRegister(RscTable* table, std::uint32_t value1, std::uint32_t value2, std::uint16_t attribute1,
                        std::uint16_t attribute2, std::uint16_t entryCount, RscEntry* entries) {
    if (table == nullptr || (entries == nullptr && entryCount != 0)) return RSC_ERR_NOT_FOUND;
    // Clearing resets the fields without freeing their data, so callers fill the entries after
    // this call.
    for (std::uint16_t i = 0; i < entryCount; ++i) RscEntryClear(&entries[i]);
    table->mark = RSC_TABLE_MARK;
    table->attribute1 = attribute1;
    table->attribute2 = attribute2;
    table->entries = entries;
    table->reserved16 = 0;
    table->entryCount = entryCount;
    table->reserved32 = 0;
    table->value1 = value1;
    table->value2 = value2;
    // A table registered again moves to the head instead of closing a loop.
    for (RscTable** link = &kel_rsc_detail::g_head; *link != nullptr; link = &(*link)->next) {
        // link addresses the pointer that leads to a table, either g_head or a next field, so the
        // first table and later ones unlink the same way.
        if (*link != table) continue;
        *link = table->next;
        // Balances the increment below, so registering a table again leaves the count unchanged.
        --kel_rsc_detail::g_tableCount;
        break;
    }
    table->next = kel_rsc_detail::g_head;
    kel_rsc_detail::g_head = table;
    ++kel_rsc_detail::g_tableCount;
    return 0;
}

// Walks the chain from the newest table and each table from its highest index, so later
// registrations and higher slots hide earlier ones. A match whose data is null still returns 0.
KelErr RscFind(std::uint32_t type, std::uint16_t id, std::uint16_t kind, void** data) {
    using namespace kel_rsc_detail;
    void* found = nullptr;
    KelErr result = RSC_ERR_NOT_FOUND;
    for (RscTable* table = g_head; table != nullptr && result != 0; table = table->next) {
        for (int i = static_cast<int>(table->entryCount) - 1; i >= 0; --i) {
            const RscEntry& entry = table->entries[i];
            if (entry.type != type || entry.id != id || !KindMatches(entry, kind)) continue;
            if (g_traceInfo > 0) PrintEntry(i, entry);
            found = entry.data;
            result = 0;
            break;
        }
    }
    // This line appears for any nonzero setting and also after a miss, while PrintEntry needs a
    // positive one.
    if (g_traceInfo != 0) {
        char text[5];
        RscTypeToStr(text, type);
        std::printf("RscFind('%s',0x%4.4x,%d): %p, err=%d \n", text, id, kind, found, result);
    }
    // Written on a miss too, so the caller's old pointer is replaced by null.
    if (data != nullptr) *data = found;
    return result;
}

// Splits on the value alone: 0x7FFF is looked up as an id of any kind, while 0x8000 is returned as
// a pointer without a lookup.
KelErr RscPtrGet(std::uint32_t type, std::uintptr_t value, void** pointer) {
    if (value >= kel_rsc_detail::kFirstPointerValue) {
        if (pointer != nullptr) *pointer = reinterpret_cast<void*>(value);
        return 0;
    }
    return RscFind(type, static_cast<std::uint16_t>(value), RSC_KIND_ANY, pointer);
}

KelErr RscTypeToStr(char (&buffer)[5], std::uint32_t type) {
    for (int i = 0; i < 4; ++i) {
        // Shifts of 24, 16, 8 and 0 take the bytes from the top, so 0x5165546F gives Q, e, T, o.
        unsigned char c = static_cast<unsigned char>(type >> (24 - 8 * i));
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        buffer[i] = keep ? static_cast<char>(c) : ' ';
    }
    buffer[4] = '\0';
    return 0;
}

KelErr RscEntryClear(RscEntry* entry) {
    if (entry != nullptr) *entry = RscEntry{};
    return 0;
}

KelErr RscFreeAll() {
    // The tables stay chained and entries without the flag keep their data, so RscFind can still
    // return them afterwards.
    for (RscTable* table = kel_rsc_detail::g_head; table != nullptr; table = table->next) {
        for (std::uint16_t i = 0; i < table->entryCount; ++i) {
            RscEntry& entry = table->entries[i];
            if ((entry.flags & RSC_FLAG_OWNED) == 0) continue;
            std::free(entry.data);
            // Clearing removes the flag and the freed pointer, so a second run does not free the
            // same data again.
            RscEntryClear(&entry);
        }
    }
    KelMgrInitClear(KEL_MGR_RSC);
    return 0;
}

// Starts an empty chain, dropping earlier registrations without freeing their data, then registers
// the built-in table first, so tables registered later are searched before it.
KelErr RscMgrInit() {
    using namespace kel_rsc_detail;
    g_head = nullptr;
    g_tableCount = 0;
    g_traceLevel = KelInitArgFlagGet("--kel-rsc-trace-level");
    g_traceInfo = KelInitArgFlagGet("--kel-rsc-trace-info");
    KelMgrInitSet(KEL_MGR_RSC, RscMgrInit);
    return RscTableRegister(&g_builtinTable, 0, 0, 1, 0x8000, kBuiltinEntries, g_builtinEntries);
}
