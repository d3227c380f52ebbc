// PERS (base 2200): small 32-bit values that survive a restart, kept in one
// 8192-byte image that is written to the ".pers" file and its mirror after
// every change (only with "--kel-pers" above 0; otherwise in memory only).
// Also the application magic's file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/base/kel_types.h"

// ---- Result codes ------------------------------------------------------
constexpr KelErr PERS_ERR_WRITE = 2225;    // neither persistence file could be written
constexpr KelErr PERS_ERR_ABSENT = 2251;   // no record with that id
constexpr KelErr PERS_ERR_FULL = 2255;     // no room left in the record area
constexpr KelErr PERS_ERR_TYPE = 2257;     // the id holds a record of another type
constexpr KelErr PERS_ERR_POWER_FAIL = 150;  // SysPowerFailCheck (kel/sys): a power failure is reported
constexpr KelErr PERS_ERR_INVALID = 119;     // id 0 or an unknown area (the number of SYS_ERR_INVALID)

// ---- Persistent ids: (owner base / 100) << 16 | group << 8 | item -------
constexpr std::uint32_t PersId(std::uint16_t ownerBase, std::uint8_t group, std::uint8_t item) {
    return (static_cast<std::uint32_t>(ownerBase / 100) << 16) | (static_cast<std::uint32_t>(group) << 8) | item;
}
constexpr std::uint32_t PERS_ID_SYS_DGRAM_BYTE = 0x10203;
constexpr std::uint32_t PERS_ID_SYS_NET_ADAPTER = 0x10207;
constexpr std::uint32_t PERS_ID_SYS_10401 = 0x10401;
constexpr std::uint32_t PERS_ID_SYS_SRAM_IDENTITY = 0x10501;
constexpr std::uint32_t PERS_ID_MEM_1 = 0x170101;
constexpr std::uint32_t PERS_ID_MEM_2 = 0x170102;
constexpr std::uint32_t PERS_ID_UHR_START_TIME = 0x250101;
constexpr std::uint32_t PERS_ID_UHR_OFFSET = 0x250102;

// ---- Image layout (little-endian, the same bytes in memory and files) ----
constexpr std::size_t PERS_IMAGE_SIZE = 8192;
constexpr std::size_t PERS_RECORD_SIZE = 16;
constexpr std::size_t PERS_RECORDS_BEGIN = 32;
constexpr std::size_t PERS_RECORDS_LIMIT = 8176;
constexpr std::uint32_t PERS_VALID_MARK = 0x12345678u;
constexpr std::uint8_t PERS_VERSION = 1;
constexpr char PERS_TYPE_INT = 'I';

// One record as it stands in the image.
struct PersRecord {
    std::uint32_t id;
    std::uint8_t type;      // 'I'
    std::uint8_t zero;
    std::uint16_t length;   // 4
    std::uint32_t reserved; // 0
    std::uint32_t value;
};
static_assert(sizeof(PersRecord) == PERS_RECORD_SIZE);

// ---- Store -------------------------------------------------------------
// Stores the value under the id (ids are nonzero; 119 for 0) and writes both
// files: 2255 no room, 2257 the id holds another type, 2225 neither file written.
KelErr PersPut(std::uint32_t id, std::uint32_t value);
// 2251 and out 0 when the id is absent.
KelErr PersGet(std::uint32_t id, std::uint32_t* value);
// Writes the image to the primary file and then to the mirror (each a
// committed write); 0 when at least one was written, else 2225. With
// persistence off nothing is written.
KelErr PersFlush();
// Reloads the image: the primary file when it is sound, else the mirror
// (which then also renews the primary), else a fresh image.
KelErr PersLoad();
// Battery-backed memory areas 1..6: address and size 0 (no such memory here).
KelErr PersAreaGet(int area, std::uintptr_t* address, std::uint32_t* size);

// ---- Application magic --------------------------------------------------
// Keeps the application magic and, with "--kel-pers" above 0, writes it to the
// ".appmagic" file (a committed write). SysAppMagicSet (kel/sys) sets it.
KelErr PersAppMagicWrite(std::uint32_t value);

// ---- Manager -----------------------------------------------------------
KelErr PersMgrInit();
KelErr PersMgrExit();
