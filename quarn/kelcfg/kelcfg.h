// KELCFG: the configuration store that every process of the machine shares.
//
// One text file holds a tree of sections ("./kel/mgrs/kelcfg/") with typed
// key lines ("cachesize_in_kb==UI16:8 #default"). Every operation is complete
// in itself: it takes the cross-process locks, reads or rewrites the file and
// releases the locks. A read that names a default also stores that default
// (subject to the section's write policy), so the file documents every
// setting that was ever asked for.
//
// Section paths and keys are 8-bit texts; they are normalised before use
// (upper case to lower case, anything but a-z 0-9 . / _ * becomes "x").
// Results are Kel codes (0 success, see below).
#pragma once

#include <cstdint>
#include <string>

#include "kel/base/kel_types.h"

// ---- Result codes ------------------------------------------------------
constexpr KelErr KELCFG_ERR_NOT_INIT = 5404;   // the store is not started (write before KelCfgInit)
constexpr KelErr KELCFG_ERR_NOT_FOUND = 5452;  // section or key missing (and no default given)
constexpr KelErr KELCFG_ERR_KIND = 5453;       // stored kind differs, or the stored number does not scan
constexpr KelErr KELCFG_ERR_NO_FILE = 5459;    // the store file does not exist
constexpr KelErr KELCFG_ERR_FAILED = 65535;    // bad header, file or lock not usable, length or range

// ---- Value kinds (the four-character prefixes of a key line) -----------
enum KelCfgKind : std::uint8_t {
    KELCFG_KIND_NONE = 0,  // a prefix that matches no row
    KELCFG_KIND_UI08 = 1,
    KELCFG_KIND_UI16 = 2,
    KELCFG_KIND_UI32 = 3,
    KELCFG_KIND_UI64 = 4,
    KELCFG_KIND_I008 = 5,
    KELCFG_KIND_I016 = 6,
    KELCFG_KIND_I032 = 7,
    KELCFG_KIND_I064 = 8,
    KELCFG_KIND_BOOL = 9,
    KELCFG_KIND_STR0 = 10,
    KELCFG_KIND_KEY0 = 11,  // also what a lookup without a key reports for a section
};

// ---- Start-up ----------------------------------------------------------
// Starts the store on its default file once (nothing when it is started).
// The default file is the program's folder + program name + "_kelcfg" when
// that ".ini" (or its ".bak") exists, else the common data folder's
// "korvane/commondata/kelcfg". 65535 when no location can be used.
KelErr KelCfgInit();
// (Re)starts the store on folder + name (+ ".ini"). Non-zero, and the store
// unchanged, for a file that cannot be used (folder missing, lengths, a file
// that exists with a bad header).
KelErr KelCfgOpenFile(const char* folder, const char* name);
// The folder of the default store file and of the lock files, with its "/":
// "<common data>/korvane/commondata/".
std::string KelCfgCommonFolder();

// ---- Flat accessors by section path ------------------------------------
// A getter with a default returns 0 and the default when the key is missing
// (and stores it); without a default a missing key gives 5452. The trailing
// flags are not used.
KelErr KelCfgGetBool(const char* section, const char* key, std::uint8_t* value, const std::uint8_t* def,
                     std::uint32_t flags = 0);
KelErr KelCfgGetUInt8(const char* section, const char* key, std::uint8_t* value, const std::uint8_t* def,
                      std::uint32_t flags = 0);
KelErr KelCfgGetInt16(const char* section, const char* key, std::int16_t* value, const std::int16_t* def,
                      std::uint32_t flags = 0);
KelErr KelCfgGetUInt16(const char* section, const char* key, std::uint16_t* value, const std::uint16_t* def,
                       std::uint32_t flags = 0);
KelErr KelCfgGetUInt32(const char* section, const char* key, std::uint32_t* value, const std::uint32_t* def,
                       std::uint32_t flags = 0);
KelErr KelCfgGetUInt64(const char* section, const char* key, std::uint64_t* value, const std::uint64_t* def,
                       std::uint32_t flags = 0);
// text: a new allocation (free with KelCfgFree); size: bytes with NUL (may be
// null). def: pointer to the default text (or null); defSize: its bytes with NUL.
KelErr KelCfgGetString(const char* section, const char* key, char** text, std::uint16_t* size,
                       const char* const* def, std::uint16_t defSize, std::uint32_t flags = 0);

KelErr KelCfgSetUInt8(const char* section, const char* key, std::uint8_t value, std::uint32_t flags = 0);
KelErr KelCfgSetInt16(const char* section, const char* key, std::int16_t value, std::uint32_t flags = 0);
KelErr KelCfgSetUInt16(const char* section, const char* key, std::uint16_t value, std::uint32_t flags = 0);
KelErr KelCfgSetUInt32(const char* section, const char* key, std::uint32_t value, std::uint32_t flags = 0);
// size: bytes with NUL. A text holding CR or LF is refused (65535).
KelErr KelCfgSetString(const char* section, const char* key, const char* text, std::uint16_t size,
                       std::uint32_t flags = 0);

// Frees a text returned by a string accessor; 0.
KelErr KelCfgFree(void* text);

// ---- Section handles ---------------------------------------------------
struct KelCfgHandle;
using KelCfgHdl = KelCfgHandle*;

// A handle on the section, creating it and its parents when missing.
KelErr KelCfgSectionCreate(const char* section, KelCfgHdl* handle);
// A handle on an existing section; 5452 when missing, 5459 without a store file.
KelErr KelCfgSectionOpen(const char* section, KelCfgHdl* handle);
// Frees the handle and nulls the cell; 0 also for an empty cell.
KelErr KelCfgSectionClose(KelCfgHdl* handle);
// 0 when the section exists, else the code of KelCfgSectionOpen.
KelErr KelCfgSectionExists(const char* section);

KelErr KelCfgHdlGetBool(KelCfgHdl handle, const char* key, std::uint8_t* value, const std::uint8_t* def);
KelErr KelCfgHdlGetUInt16(KelCfgHdl handle, const char* key, std::uint16_t* value, const std::uint16_t* def);
KelErr KelCfgHdlGetUInt32(KelCfgHdl handle, const char* key, std::uint32_t* value, const std::uint32_t* def);
KelErr KelCfgHdlGetString(KelCfgHdl handle, const char* key, char** text, std::uint16_t* size,
                          const char* const* def, std::uint16_t defSize);
KelErr KelCfgHdlSetString(KelCfgHdl handle, const char* key, const char* text, std::uint16_t size);
// Reads the section's "valuewritepolicy" (UI08, default 0) into the handle's
// policy and, when that read succeeds, sets the handle's write mode:
// mode 1 with policy 1 keeps defaults out of the file, with policy 2 also sets.
KelErr KelCfgHdlSetWriteMode(KelCfgHdl handle, std::uint8_t mode);
