// The registrar: key tables written to and removed from the registry.
#include "platform/com/registrar.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>

#include "platform/com/activation.h"

namespace kov::com {

namespace registrar_detail {

// Replacements run one after another over the whole text, so a value inserted by an earlier entry
// can itself be expanded by a later one. Null text gives an empty string.
std::u16string Expand(const char16_t* text, std::span<const RegistrarReplacement> replacements) {
    std::u16string out = text != nullptr ? text : u"";
    for (const RegistrarReplacement& r : replacements) {
        // An empty token matches at every position, so the loop below would never end.
        if (r.token.empty()) continue;
        // The search resumes behind the inserted value, so a value may contain its own token: with
        // "%A%" replaced by "x%A%", a match at 0 continues at 4 and the new "%A%" stays.
        for (std::size_t at = out.find(r.token); at != std::u16string::npos; at = out.find(r.token, at + r.value.size())) {
            out.replace(at, r.token.size(), r.value);
        }
    }
    return out;
}

HRESULT FromStatus(reg::LSTATUS status) { return status == reg::ERROR_SUCCESS ? S_OK : HResultFromWin32(status); }

// Works depth first, with the opened key as parent of its subkeys. The first failure stops the
// work, and what was written before it stays.
HRESULT Write(reg::HKEY parent, const RegistrarKey& key, std::span<const RegistrarReplacement> repl) {
    const std::u16string name = Expand(key.name, repl);
    if (key.rule == RegistrarRule::ForceRemove) {
        // Nothing to delete is the normal case on a first registration.
        const reg::LSTATUS gone = reg::RegDeleteTree(parent, name.c_str());
        if (gone != reg::ERROR_SUCCESS && gone != reg::ERROR_FILE_NOT_FOUND) return FromStatus(gone);
    }
    reg::HKEY handle = nullptr;
    HRESULT hr = FromStatus(reg::RegCreateKeyEx(parent, name.c_str(), 0, nullptr, reg::REG_OPTION_NON_VOLATILE,
                                                reg::KEY_ALL_ACCESS, nullptr, &handle, nullptr));
    if (FAILED(hr)) return hr;
    if (key.defaultText != nullptr) hr = FromStatus(reg::RegSetString(handle, nullptr, Expand(key.defaultText, repl)));
    for (const RegistrarValue& v : key.values) {
        // Leaving the loop instead of returning still reaches RegCloseKey.
        if (FAILED(hr)) break;
        hr = FromStatus(reg::RegSetString(handle, Expand(v.name, repl).c_str(), Expand(v.text, repl)));
    }
    for (const RegistrarKey& sub : key.subkeys) {
        if (FAILED(hr)) break;
        hr = Write(handle, sub, repl);
    }
    reg::RegCloseKey(handle);
    return hr;
}

HRESULT Remove(reg::HKEY parent, const RegistrarKey& key, std::span<const RegistrarReplacement> repl) {
    const std::u16string name = Expand(key.name, repl);
    // Normal and ForceRemove keys go as whole trees, including values and subkeys the table
    // doesn't list.
    if (key.rule != RegistrarRule::NoRemove) {
        const reg::LSTATUS gone = reg::RegDeleteTree(parent, name.c_str());
        return gone == reg::ERROR_FILE_NOT_FOUND ? S_OK : FromStatus(gone);
    }
    reg::HKEY handle = nullptr;
    const reg::LSTATUS opened = reg::RegOpenKeyEx(parent, name.c_str(), 0, reg::KEY_ALL_ACCESS, &handle);
    if (opened == reg::ERROR_FILE_NOT_FOUND) return S_OK;
    HRESULT hr = FromStatus(opened);
    if (FAILED(hr)) return hr;
    for (const RegistrarValue& v : key.values) {
        const reg::LSTATUS gone = reg::RegDeleteValue(handle, Expand(v.name, repl).c_str());
        // A failure is kept but doesn't stop the loop, so as much as possible is removed; the last
        // failure is the one returned.
        if (gone != reg::ERROR_SUCCESS && gone != reg::ERROR_FILE_NOT_FOUND) hr = FromStatus(gone);
    }
    for (const RegistrarKey& sub : key.subkeys) {
        const HRESULT removed = Remove(handle, sub, repl);
        if (FAILED(removed)) hr = removed;
    }
    reg::RegCloseKey(handle);
    return hr;
}

}  // namespace registrar_detail

HRESULT RegistrarRegister(reg::HKEY root, std::span<const RegistrarKey> keys,
                          std::span<const RegistrarReplacement> replacements) {
    for (const RegistrarKey& key : keys) {
        const HRESULT hr = registrar_detail::Write(root, key, replacements);
        // Keys written before the failing one are not rolled back.
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT RegistrarUnregister(reg::HKEY root, std::span<const RegistrarKey> keys,
                            std::span<const RegistrarReplacement> replacements) {
    HRESULT hr = S_OK;
    for (const RegistrarKey& key : keys) {
        const HRESULT removed = registrar_detail::Remove(root, key, replacements);
        if (FAILED(removed)) hr = removed;
    }
    return hr;
}

std::u16string ModulePathOf(const void* address) {
    Dl_info info{};
    // dladdr returns 0 when the address lies in no loaded object.
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return std::u16string();
    char resolved[PATH_MAX];
    // The loader may report the path as it was given, even a relative one; realpath makes it
    // absolute and fails when the file no longer exists.
    if (::realpath(info.dli_fname, resolved) == nullptr) return std::u16string();
    return Utf8ToUtf16(resolved);
}

}  // namespace kov::com
