/*
 * Forwards enumeration and opening to the installed device source, or to libusb when none is set,
 * and passes the I/O of an open device to the object its source made. The source is looked up at
 * each call, so replacing it affects later calls while open devices keep their own.
 */
#include "platform/usb/usb.h"

#include <atomic>

#include "platform/usb/usb_source.h"

namespace kov::usb {

namespace {

std::atomic<UsbDeviceSource*> g_source{nullptr};  // null: libusb
std::atomic<bool> g_used{false};

UsbDeviceSource& Source() {
    // Set by enumeration and opening alike, and never reset.
    g_used = true;
    UsbDeviceSource* source = g_source;
    return source != nullptr ? *source : LibusbDeviceSource();
}

}  // namespace

// The pointer is not owned: the source must outlive its use. Null brings libusb back.
void SetUsbDeviceSource(UsbDeviceSource* source) { g_source = source; }

bool UsbDeviceSourceUsed() { return g_used; }

std::vector<UsbInterfaceInfo> UsbEnumerator::Enumerate(std::string_view classGuid) {
    return Source().Enumerate(classGuid);
}

std::unique_ptr<UsbDevice> UsbDevice::Open(std::string_view devicePath, int* error) {
    int err = 0;
    auto device = Source().Open(devicePath, &err);
    if (error != nullptr) *error = err;
    return device;
}

UsbDevice::UsbDevice(std::unique_ptr<UsbOpenedDevice> device, std::string path)
    : device_(std::move(device)), path_(std::move(path)) {}

UsbDevice::~UsbDevice() = default;

long UsbDevice::Write(std::span<const std::uint8_t> data) { return device_->Write(data, &lastError_); }

long UsbDevice::Read(std::span<std::uint8_t> buffer, std::int64_t timeoutMs) {
    return device_->Read(buffer, timeoutMs, &lastError_);
}

int UsbDevice::Ioctl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                     std::size_t* returned) {
    // Cleared first, so a source that fails without setting it leaves 0.
    if (returned != nullptr) *returned = 0;
    return lastError_ = device_->Ioctl(code, in, out, returned);
}

int UsbDevice::DeviceId() const { return device_->DeviceId(); }

}  // namespace kov::usb
