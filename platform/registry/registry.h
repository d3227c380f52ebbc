// The file-backed registry: the Reg* calls of the Windows registry over one
// text file in the ".reg" syntax, for the two trees HKEY_LOCAL_MACHINE and
// HKEY_CLASSES_ROOT.
//
// The file is KOV_REGISTRY_FILE, default "$KOV_ROOT/registry.reg" (KOV_ROOT
// defaults to /var/lib/kov). Every call reads the file under a shared flock
// of "<file>.lock"; every change takes the lock exclusively, reads the file
// again, changes it and saves it through a temporary file, fsync and rename,
// so two processes never lose each other's keys and a writer that dies
// mid-save leaves the old file or the new one. A file that does not parse
// gives ERROR_BADDB to every call and is never overwritten.
//
// Key and value names compare without regard to case and keep the case they
// were created with. Values are typed byte strings (REG_SZ text is UTF-16
// with its NUL, REG_DWORD four little-endian bytes).
//
// This folder is a platform stand-in: it includes no system code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kov::reg {

using LSTATUS = std::int32_t;
using DWORD = std::uint32_t;
using REGSAM = std::uint32_t;
using BYTE = std::uint8_t;

struct KeyHandle;
using HKEY = KeyHandle*;

inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u));
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));

constexpr LSTATUS ERROR_SUCCESS = 0;
constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;
constexpr LSTATUS ERROR_ACCESS_DENIED = 5;
constexpr LSTATUS ERROR_INVALID_HANDLE = 6;
constexpr LSTATUS ERROR_OUTOFMEMORY = 14;
constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;
constexpr LSTATUS ERROR_MORE_DATA = 234;
constexpr LSTATUS ERROR_NO_MORE_ITEMS = 259;
constexpr LSTATUS ERROR_BADDB = 1009;
constexpr LSTATUS ERROR_CANTREAD = 1012;
constexpr LSTATUS ERROR_CANTWRITE = 1013;
constexpr LSTATUS ERROR_KEY_DELETED = 1018;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// subKey is a path of names separated by "\" (null or empty: the key itself).
LSTATUS RegOpenKeyEx(HKEY key, const char16_t* subKey, DWORD options, REGSAM sam, HKEY* result);
// Opens the key, creating it and its missing parents.
LSTATUS RegCreateKeyEx(HKEY key, const char16_t* subKey, DWORD reserved, char16_t* keyClass, DWORD options,
                       REGSAM sam, void* security, HKEY* result, DWORD* disposition);
LSTATUS RegCloseKey(HKEY key);

// name null or empty: the default value. With data null, *cbData receives
// the size; with a buffer too small, ERROR_MORE_DATA and the size.
LSTATUS RegQueryValueEx(HKEY key, const char16_t* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* cbData);
LSTATUS RegSetValueEx(HKEY key, const char16_t* name, DWORD reserved, DWORD type, const BYTE* data, DWORD cbData);
LSTATUS RegDeleteValue(HKEY key, const char16_t* name);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED while it has some).
LSTATUS RegDeleteKey(HKEY key, const char16_t* subKey);
// Deletes a key with everything below it; subKey null: empties the key itself.
LSTATUS RegDeleteTree(HKEY key, const char16_t* subKey);

// cchName: room in characters with the NUL; on success the length without it.
LSTATUS RegEnumKeyEx(HKEY key, DWORD index, char16_t* name, DWORD* cchName, DWORD* reserved, char16_t* keyClass,
                     DWORD* cchClass, void* lastWriteTime);
LSTATUS RegEnumValue(HKEY key, DWORD index, char16_t* name, DWORD* cchName, DWORD* reserved, DWORD* type,
                     BYTE* data, DWORD* cbData);

// The file in force (KOV_REGISTRY_FILE, else $KOV_ROOT/registry.reg).
std::string RegistryFilePath();

// Why the last call of this thread could not read or write the registry's
// files ("<file>: a symbolic link (not followed)"), "" when its files
// served it: for the messages of the tools that write the registry.
std::string RegistryFailureText();

// Convenience for callers and tests: REG_SZ and REG_DWORD by text.
LSTATUS RegSetString(HKEY key, const char16_t* name, const std::u16string& value);
LSTATUS RegSetDword(HKEY key, const char16_t* name, DWORD value);
// ERROR_FILE_NOT_FOUND also for a value that is not REG_SZ.
LSTATUS RegGetString(HKEY key, const char16_t* name, std::u16string* value);

// For tests only: called after the temporary file is written and flushed,
// before it replaces the registry file (lets a test stop a writer mid-save).
void RegistrySetSaveHook(std::function<void(const std::string& temporaryPath)> hook);

}  // namespace kov::reg
