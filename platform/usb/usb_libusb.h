// The libusb-1.0 back-end of platform/usb: the machine's USB devices with
// the strings the Windows device set-up gives, one bulk transfer a request
// or reply, and the device control codes of the maker's printers turned into
// USB requests. LibusbDeviceSource (usb_source.h) serves them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/usb/usb.h"
#include "platform/usb/usb_source.h"

namespace kov::usb {

// The interface classes the back-end lists.
inline constexpr std::string_view kUsbClassLinePrinters = "{6C49091B-BF99-4F72-A863-F471C6A0EACD}";
inline constexpr std::string_view kUsbClassEpson = "{5DD901C0-BCF4-11D1-9738-008029E6A5B3}";
inline constexpr std::string_view kUsbClassPrinting = "{28D78FAD-5A12-11D1-AE5B-0000F803A8C2}";

// The device control codes it carries.
inline constexpr std::uint32_t kUsbIoctlDeviceId = 0x2200C8;
inline constexpr std::uint32_t kUsbIoctlDfuCommand = 0x2200D0;
inline constexpr std::uint32_t kUsbIoctlDfuDownload = 0x2200D4;
inline constexpr std::uint32_t kUsbIoctlDfuUpload = 0x2200D8;
inline constexpr std::uint32_t kUsbIoctlDfuGetStatus = 0x2200DC;
inline constexpr std::uint32_t kUsbIoctlDfuClearStatus = 0x2200E0;
inline constexpr std::uint32_t kUsbIoctlDfuGetState = 0x2200E4;
inline constexpr std::uint32_t kUsbIoctlDfuAbort = 0x2200E8;
inline constexpr std::uint32_t kUsbIoctlAt5130 = 0x2200F1;

// Longest wait for a bulk OUT request and for a control request: a printer
// that stops taking data fails the write instead of hanging its worker.
inline constexpr unsigned kUsbWriteTimeoutMs = 20000;
inline constexpr unsigned kUsbControlTimeoutMs = 5000;

// The interface class (1 the maker's devices, 2 Epson, 3 USB printing) of a
// device by its ids and whether it has a printer-class interface; 0 none.
int UsbClassOf(std::uint16_t vendor, std::uint16_t product, bool printerInterface);

// Nothing when the machine has no USB (no libusb context can be made).
std::vector<UsbInterfaceInfo> LibusbEnumerate(std::string_view classGuid);
std::unique_ptr<UsbOpenedDevice> LibusbOpen(std::string_view devicePath, int* error);

}  // namespace kov::usb
