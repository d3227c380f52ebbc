// The simulated USB devices of platform/usb's registry shown as real USB
// devices on a umockdev testbed, so that the libusb back-end reaches the
// simulators' printer logic through the kernel interface it uses on a till.
//
// Each registry device becomes a device node /dev/bus/usb/001/NNN with its
// sysfs entry (ids, serial, descriptors: the printers a vendor interface with
// bulk endpoints 0x01 and 0x81, the bootloaders a DFU interface, class-3
// devices a printer-class interface). The node's ioctl handler answers
// libusb's usbdevfs requests: claim and release, kernel-driver queries,
// capabilities, and URBs. A bulk OUT URB is one write to the registry
// device, a bulk IN URB completes with its next reply, control transfers
// answer string descriptors and turn DFU and AT5130 class requests into the
// device control codes of the simulators. URBs complete when they are
// reaped; a discarded one comes back cancelled.
//
// Registry changes (a printer that leaves for its bootloader, an unplug) are
// followed after every request and on Sync(). Needs the umockdev preload
// (run under umockdev-wrapper, see run-emulated).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kov::sim {

struct EmulatedWrite {
    std::vector<std::uint8_t> bytes;
    bool zeroPacket = false;  // the URB asked for a closing zero-length packet
};

class UsbEmulator {
public:
    // True when the process runs under the umockdev preload.
    static bool Available();

    UsbEmulator();   // an empty testbed, then Sync()
    ~UsbEmulator();  // removes every emulated device
    UsbEmulator(const UsbEmulator&) = delete;
    UsbEmulator& operator=(const UsbEmulator&) = delete;

    // Shows the registry's present devices as they are now: new ones are
    // plugged in, gone ones unplugged (their open handles then get ENODEV).
    void Sync();
    // Number of devices shown.
    int Count() const;

    // Bulk OUT transfers received by the device listed under this registry path.
    std::vector<EmulatedWrite> BulkWrites(std::string_view registryPath) const;
    void ClearBulkWrites();
    // Device requests (ioctls) the emulated devices received, all devices.
    long Requests() const;

    // A kernel driver (usblp) for the device, bound to its interface, or
    // none; counts (from here) how often a client detached it and bound it again.
    void SetKernelDriver(std::string_view registryPath, bool bound);
    int DriverDetaches(std::string_view registryPath) const;
    int DriverAttaches(std::string_view registryPath) const;

    // The device node loses every access right (mode 0000).
    void SetNoAccess(std::string_view registryPath);

    // Called on the handler thread after each bulk OUT transfer, with the
    // registry path and the number of transfers that device has received.
    void SetWriteHook(std::function<void(const std::string& registryPath, int writes)> hook);

    // The testbed root (UMOCKDEV_DIR of this process and its children).
    std::string RootDir() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kov::sim
