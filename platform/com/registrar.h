// The registrar: writes and removes a table of registry keys, as a server's
// registration script does.
//
// A key has a name (a path of names below its parent, "\" separated), a
// rule, an optional default text, named texts and subkeys. Tokens such as
// "%MODULE%" in names and texts are replaced before use.
//   Normal       written on registration; deleted with all below it on unregistration
//   ForceRemove  deleted with all below it before it is written; deleted on unregistration
//   NoRemove     written on registration; kept on unregistration (its listed
//                values and subkeys are still removed)
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/com/com_types.h"
#include "platform/registry/registry.h"

namespace kov::com {

enum class RegistrarRule { Normal, NoRemove, ForceRemove };

struct RegistrarValue {
    const char16_t* name;
    const char16_t* text;
};

struct RegistrarKey {
    const char16_t* name;
    RegistrarRule rule = RegistrarRule::Normal;
    const char16_t* defaultText = nullptr;  // null: no default value
    std::span<const RegistrarValue> values = {};
    std::span<const RegistrarKey> subkeys = {};
};

struct RegistrarReplacement {
    std::u16string_view token;  // "%MODULE%"
    std::u16string value;
};

// Writes the keys below root; S_OK, or the registry's failure as an HRESULT.
HRESULT RegistrarRegister(reg::HKEY root, std::span<const RegistrarKey> keys,
                          std::span<const RegistrarReplacement> replacements);
// Removes what RegistrarRegister wrote; keys already gone are no failure.
HRESULT RegistrarUnregister(reg::HKEY root, std::span<const RegistrarKey> keys,
                            std::span<const RegistrarReplacement> replacements);

// The absolute path (symbolic links resolved) of the executable or shared
// library that holds address, as "%MODULE%" wants it; empty when unknown.
std::u16string ModulePathOf(const void* address);

}  // namespace kov::com
