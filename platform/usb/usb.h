// USB device enumeration and device I/O, with the strings the Windows device
// set-up gives (instance ids "USB\VID_11B2&PID_0065\SN0001", locations
// "Port_#0001.Hub_#0003", device interface paths).
//
// A write is one request and a read returns one reply: the device layer
// keeps the message boundaries of the printers' protocols. A read never
// blocks past its time-out (on the replaceable clock).
//
// A device source serves enumeration and open (usb_source.h): the machine's
// USB devices through libusb-1.0 (usb_libusb.cpp) unless another is
// installed. The in-memory device registry that simulators fill (tests,
// KOV_USB_SIM), its fault knobs and transcripts and the choice of back-end
// are a library of their own (kov_platform_usb_sim, declared in
// testing/usb_sim_registry.h), for the simulators, the start code of the
// programs that offer them, and tests; code on this interface cannot tell
// which back-end serves it.
// This folder is a platform stand-in: it includes no system code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kov::usb {

// One present device interface of a class.
struct UsbInterfaceInfo {
    std::string instanceId;  // "USB\VID_11B2&PID_0065\SN0001"
    std::string location;    // "Port_#0001.Hub_#0003"
    std::string devicePath;  // "\\?\usb#vid_11b2&pid_0065#sn0001#{6c49091b-...}"
};

// The present interfaces of a class: the machine's USB devices of the class
// (libusb back-end), or the registry's in the order they were added.
class UsbEnumerator {
public:
    static std::vector<UsbInterfaceInfo> Enumerate(std::string_view classGuid);
};

class UsbOpenedDevice;  // a device source's open device (usb_source.h)

// An open device.
class UsbDevice {
public:
    // Opens a present device by its interface path; null with *error (ENOENT;
    // on the libusb back-end also EACCES for a device without rights, EBUSY,
    // ENODEV) otherwise.
    static std::unique_ptr<UsbDevice> Open(std::string_view devicePath, int* error = nullptr);
    // A device source's open device under its path (the sources of usb_source.h).
    UsbDevice(std::unique_ptr<UsbOpenedDevice> device, std::string path);
    ~UsbDevice();
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    // One request: the bytes transferred, or -1 (LastError: EIO, ENODEV).
    long Write(std::span<const std::uint8_t> data);
    // One reply, at most buffer.size() bytes (the rest of a longer reply is
    // dropped); 0 after timeoutMs without a reply (LastError ETIMEDOUT), -1 on failure.
    // On the libusb back-end a reply is one bulk IN transfer.
    long Read(std::span<std::uint8_t> buffer, std::int64_t timeoutMs);
    // A device request: 0 with *returned, or an errno value (also in LastError).
    int Ioctl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
              std::size_t* returned);
    int LastError() const { return lastError_; }
    const std::string& Path() const { return path_; }
    // The simulated back-end's device id (0 for a device of the libusb back-end).
    int DeviceId() const;

private:
    std::unique_ptr<UsbOpenedDevice> device_;
    std::string path_;
    int lastError_ = 0;
};

}  // namespace kov::usb
