// RSC (base 200): a chain of registered resource tables; a resource's data is
// found by its four-character type, 16-bit id and optional kind. Owned data is
// freed when the library stops.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/base/kel_types.h"

constexpr KelErr RSC_ERR_NOT_FOUND = 251;

constexpr std::uint16_t RSC_KIND_ANY = 0xFFFF;
constexpr std::uint8_t RSC_FLAG_OWNED = 0x01;  // the library frees the data at stop

// Four characters, the first in the most significant byte.
constexpr std::uint32_t RscType(char a, char b, char c, char d) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d));
}
constexpr std::uint32_t RSC_TABLE_MARK = RscType('Q', 'e', 'T', 'o');

// One resource.
struct RscEntry {
    std::uint32_t type;
    std::uint16_t id;
    std::uint8_t kind;
    std::uint8_t flags;
    const char* name;
    void* data;
};

// A resource table, owned by its registrant and chained by the manager.
struct RscTable {
    std::uint32_t mark;        // RSC_TABLE_MARK
    std::uint16_t attribute1;
    std::uint16_t attribute2;
    RscTable* next;
    RscEntry* entries;
    std::uint16_t reserved16;  // 0
    std::uint16_t entryCount;
    std::uint32_t reserved32;  // 0
    std::uint32_t value1;
    std::uint32_t value2;
};

// Clears the entries, fills the record and puts it at the head of the chain
// (a table registered again moves there); 251 for a null table.
KelErr RscTableRegister(RscTable* table, std::uint32_t value1, std::uint32_t value2, std::uint16_t attribute1,
                        std::uint16_t attribute2, std::uint16_t entryCount, RscEntry* entries);
// 0 and the data, or 251 and null. kind RSC_KIND_ANY matches every kind.
KelErr RscFind(std::uint32_t type, std::uint16_t id, std::uint16_t kind, void** data);
// A value in 0x8000..0xFFFF7FFF is already a pointer; others are ids.
KelErr RscPtrGet(std::uint32_t type, std::uintptr_t value, void** pointer);
// Writes the four characters (blank for bytes other than A-Z, a-z, 0-9) and a terminator.
KelErr RscTypeToStr(char (&buffer)[5], std::uint32_t type);
KelErr RscEntryClear(RscEntry* entry);
// The manager's stop: frees owned data (allocated with malloc) and clears those entries.
KelErr RscFreeAll();
KelErr RscMgrInit();
