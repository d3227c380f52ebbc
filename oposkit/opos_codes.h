// What both controls answer themselves before a service object can: the
// OPOS result codes, the open results (OpenResult after a failed Open), the
// alternative names a service object may give three of its methods, and the
// reading of a text value of the OPOS device entries.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "oposkit/opos_constants.h"
#include "platform/registry/registry.h"

namespace oposkit {

namespace opos_codes {

constexpr std::int32_t kClosed = opos::OPOS_E_CLOSED;        // 101
constexpr std::int32_t kNoService = opos::OPOS_E_NOSERVICE;  // 104
constexpr std::int32_t kIllegal = opos::OPOS_E_ILLEGAL;      // 106
constexpr std::int32_t kNoHardware = opos::OPOS_E_NOEXIST;   // 109, no such device
constexpr std::int32_t kOpenResultAlreadyOpen = opos::OPOS_OR_ALREADYOPEN;
constexpr std::int32_t kOpenResultNoDevice = opos::OPOS_OR_REGBADNAME;
constexpr std::int32_t kOpenResultNoProgId = opos::OPOS_OR_REGPROGID;
constexpr std::int32_t kOpenResultNoObject = opos::OPOS_OR_CREATE;
constexpr std::int32_t kOpenResultMethodsMissing = opos::OPOS_OR_BADIF;
constexpr std::int32_t kOpenResultOpenServiceFailed = opos::OPOS_OR_FAILEDOPEN;
constexpr std::int32_t kOpenResultBadVersion = opos::OPOS_OR_BADVERSION;

}  // namespace opos_codes

// The name tried when a service object does not know a method by its own
// name ("Claim", "Close", "Release"), or null.
inline const char* OposAlternativeMethodName(const char* name) {
    if (std::strcmp(name, "ClaimDevice") == 0) return "Claim";
    if (std::strcmp(name, "CloseService") == 0) return "Close";
    if (std::strcmp(name, "ReleaseDevice") == 0) return "Release";
    return nullptr;
}

// A REG_SZ value of at most 512 bytes, cut at 255 characters. The status of
// the query; isText is false (and out untouched) when the value is missing or
// of another type.
inline kov::reg::LSTATUS ReadRegistryText(kov::reg::HKEY key, const char16_t* name, std::u16string* out,
                                          bool* isText) {
    namespace reg = kov::reg;
    char16_t buffer[256] = {};
    reg::DWORD type = 0;
    reg::DWORD size = sizeof buffer;
    const reg::LSTATUS status =
        reg::RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<reg::BYTE*>(buffer), &size);
    *isText = status == reg::ERROR_SUCCESS && type == reg::REG_SZ;
    if (*isText) {
        buffer[255] = 0;
        *out = buffer;
    }
    return status;
}

}  // namespace oposkit
