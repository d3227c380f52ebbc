// Where UsbEnumerator and UsbDevice find their devices: a device source with
// its opened devices. The machine's USB devices through libusb-1.0 are the
// source unless another one is installed; the simulated devices' registry
// (testing/usb_sim_registry.h, library kov_platform_usb_sim) installs itself
// when a program's start code or a test first uses it. Code on usb.h never
// sees this header's types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/usb/usb.h"

namespace kov::usb {

// One open device of a source; destroying it closes the device.
class UsbOpenedDevice {
public:
    virtual ~UsbOpenedDevice() = default;
    // As UsbDevice::Write and Read, with the errno value (0 on success) in *error.
    virtual long Write(std::span<const std::uint8_t> data, int* error) = 0;
    virtual long Read(std::span<std::uint8_t> buffer, std::int64_t timeoutMs, int* error) = 0;
    // As UsbDevice::Ioctl (*returned is 0 when called).
    virtual int Ioctl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                      std::size_t* returned) = 0;
    // The source's own number of the device, 0 when it has none (libusb).
    virtual int DeviceId() const { return 0; }
};

// Enumeration and open, as UsbEnumerator::Enumerate and UsbDevice::Open.
class UsbDeviceSource {
public:
    virtual ~UsbDeviceSource() = default;
    virtual std::vector<UsbInterfaceInfo> Enumerate(std::string_view classGuid) = 0;
    // The opened device with *error 0, or null with *error set.
    virtual std::unique_ptr<UsbDevice> Open(std::string_view devicePath, int* error) = 0;
};

// The machine's USB devices (usb_libusb.cpp), the source by default.
UsbDeviceSource& LibusbDeviceSource();
// The source of every later enumeration and open of the process (null: libusb
// again); devices already open stay with theirs. The source lives as long as
// the process.
void SetUsbDeviceSource(UsbDeviceSource* source);
// Whether the process has enumerated or opened a device yet (a source
// installed later knows it came after the first use).
bool UsbDeviceSourceUsed();

}  // namespace kov::usb
