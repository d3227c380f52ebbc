/*
 * Converts text between BSTRs, UTF-16 and UTF-8 through the kov::com helpers, and words the cause
 * text for a device name. ToUtf8 alone changes the text on the way, in two passes around the
 * conversion.
 */
#include "oposkit/text.h"

namespace oposkit {

std::string ToUtf8(kov::com::BSTR text) {
    std::u16string copy(kov::com::BstrView(text));
    for (char16_t& c : copy) {
        // U+0080 stands in for NUL so that the second pass finds it: "a", NUL, "b" ends as 61 C0
        // 80 62.
        if (c == 0) c = 0x0080;
    }
    std::string out = kov::com::Utf16ToUtf8(copy);
    // U+0080 is C2 80 in UTF-8; its lead byte becomes C0 (a C2 80 pair never
    // stands for anything else).
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] == '\xC2' && out[i + 1] == '\x80') out[i] = '\xC0';
    }
    return out;
}

kov::com::BSTR FromUtf8(std::string_view text) { return kov::com::SysAllocStringUtf8(text); }

std::string WideToUtf8(std::u16string_view text) { return kov::com::Utf16ToUtf8(text); }

std::string DeviceNameCause(std::string_view deviceClass, std::u16string_view deviceKey,
                            std::string_view uposDeviceName) {
    const std::string key = std::string(deviceClass) + "\\" + WideToUtf8(deviceKey);
    const std::string name = "\"" + std::string(uposDeviceName) + "\"";
    return uposDeviceName.empty() ? name + " (" + key + " has no UPOSDeviceName)"
                                  : name + " (the UPOSDeviceName of " + key + ")";
}

}  // namespace oposkit
