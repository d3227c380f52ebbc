// Activation: a thread's apartment, ProgIDs, and creating objects of in-process
// servers (shared libraries) that the registry names.
//
//   HKEY_CLASSES_ROOT\<ProgID>\CLSID                       = "{class id}"
//   HKEY_CLASSES_ROOT\CLSID\{class id}\InprocServer32      = "/absolute/path/lib<name>.so"
//
// A server library exports DllGetClassObject (and, for registration,
// DllRegisterServer, DllUnregisterServer, DllCanUnloadNow). Each path is
// loaded once and stays loaded for the process, so a module outlives every
// object it made. Only an absolute path to a regular file that neither it nor
// its folder lets group or others write is loaded: the registry is outside
// input, and what it names runs in this process.
#pragma once

#include <cstddef>
#include <string>

#include "platform/com/interfaces.h"

namespace kov::com {

constexpr HRESULT CO_E_NOTINITIALIZED = Hr(0x800401F0);
constexpr HRESULT CO_E_ERRORINDLL = Hr(0x800401F9);
constexpr HRESULT E_MOD_NOT_FOUND = Hr(0x8007007E);  // HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)

constexpr HRESULT HResultFromWin32(std::int32_t error) {
    return error <= 0 ? static_cast<HRESULT>(error) : Hr((static_cast<std::uint32_t>(error) & 0xFFFFu) | 0x80070000u);
}

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// Enters the calling thread into its apartment and makes its message queue:
// S_OK the first time, S_FALSE for each nested call. Objects made on the
// thread deliver their events through that queue; the thread must pump it.
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD mode);
// Leaves one level; the queue stays until the thread ends.
void CoUninitialize();

// HKCR\<ProgID>\CLSID; CO_E_CLASSSTRING when there is none or it is no class id.
HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);

// The class factory (or riid) of an in-process class:
// REGDB_E_CLASSNOTREG (no InprocServer32 path, or no in-process context asked),
// E_ACCESSDENIED (path not absolute, not a regular file, or writable by group
// or others, itself or its folder), E_MOD_NOT_FOUND (missing or not loadable),
// CO_E_ERRORINDLL (no DllGetClassObject), or what DllGetClassObject answers
// (CLASS_E_CLASSNOTAVAILABLE for a class the module does not have).
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* reserved, REFIID riid, void** ppv);
// CoGetClassObject, then the factory's CreateInstance(outer, riid).
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv);

// How many different server libraries this process has loaded.
std::size_t CoLoadedModuleCount();

// Empty when path may be loaded as a server; otherwise why not.
std::string CheckServerPath(const std::string& path);

// Signatures of the server exports.
using DllGetClassObjectFunction = HRESULT (*)(REFCLSID clsid, REFIID riid, void** ppv);
using DllCanUnloadNowFunction = HRESULT (*)();
using DllRegisterServerFunction = HRESULT (*)();

}  // namespace kov::com
