// Test and benchmark support without a test framework: a control library
// registered by path, and an OPOS device entry below
// HKLM\SOFTWARE\OLEforRetail\ServiceOPOS\<device class>.
#pragma once

#include <dlfcn.h>

#include <string>

#include "platform/com/activation.h"
#include "platform/registry/registry.h"

namespace opos_test {

// Loads the library (kept loaded) and runs its DllRegisterServer; false when
// it cannot be loaded or the registration fails.
inline bool RegisterServerLibrary(const char* path) {
    void* module = dlopen(path, RTLD_NOW);
    auto registerServer = module != nullptr ? reinterpret_cast<kov::com::DllRegisterServerFunction>(
                                                  dlsym(module, "DllRegisterServer"))
                                            : nullptr;
    return registerServer != nullptr && kov::com::SUCCEEDED(registerServer());
}

// Writes a text value (name null: the default value) of the key subKey below
// the device class's key (subKey empty: the class key itself, where an alias
// lives); value null: the key only. True when written.
inline bool WriteOposValue(const std::u16string& deviceClass, const std::u16string& subKey, const char16_t* name,
                           const char16_t* value) {
    namespace reg = kov::reg;
    std::u16string path = u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\" + deviceClass;
    if (!subKey.empty()) path += u"\\" + subKey;
    reg::HKEY key = nullptr;
    if (reg::RegCreateKeyEx(reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, reg::KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) != reg::ERROR_SUCCESS) {
        return false;
    }
    const bool written = value == nullptr || reg::RegSetString(key, name, value) == reg::ERROR_SUCCESS;
    reg::RegCloseKey(key);
    return written;
}

// Writes the device key with the service object's ProgID as default value
// (progId null: none) and UPOSDeviceName (null: none); true when written.
inline bool WriteOposDevice(const std::u16string& deviceClass, const std::u16string& device, const char16_t* progId,
                            const char16_t* uposDeviceName) {
    return WriteOposValue(deviceClass, device, nullptr, progId) &&
           WriteOposValue(deviceClass, device, u"UPOSDeviceName", uposDeviceName);
}

}  // namespace opos_test
