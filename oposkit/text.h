// Text conversions between the application's BSTRs, the registry's wide
// text and the UTF-8 of the protocol.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/com_types.h"

namespace oposkit {

// BSTR to UTF-8 for the protocol. Every U+0000 becomes the byte pair C0 80
// (so the text stays NUL-terminated); a real U+0080 travels the same way.
// A null or empty BSTR gives an empty text.
std::string ToUtf8(kov::com::BSTR text);
// UTF-8 from the protocol to a new BSTR, without any further change.
kov::com::BSTR FromUtf8(std::string_view text);
// Registry text to UTF-8.
std::string WideToUtf8(std::u16string_view text);

// Which name a service did not know, as a service object adds it to the
// answer of an Open: ""NAME" (the UPOSDeviceName of CLASS\KEY)", or, for a
// device key without that value, """ (CLASS\KEY has no UPOSDeviceName)".
std::string DeviceNameCause(std::string_view deviceClass, std::u16string_view deviceKey,
                            std::string_view uposDeviceName);

}  // namespace oposkit
