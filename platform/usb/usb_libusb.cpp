// The machine's USB devices through libusb-1.0.
//
// Enumeration lists every device whose ids or interfaces belong to the asked
// class, with the strings of the Windows device set-up: the instance id
// "USB\VID_11B2&PID_0066\SN0001", the location "Port_#0001.Hub_#0001" (the
// device's port on its hub and its bus number) and the interface path
// "\\?\usb#vid_11b2&pid_0066#sn0001#{class guid}". The path is built from
// the serial number (or, without one, from the bus and port chain), so it
// stays the same when the device is plugged in again or comes back as its
// bootloader. Each enumeration asks libusb for the current device list, so a
// device plugged in or out between two enumerations appears or disappears.
//
// A write is one bulk OUT transfer (ended by a zero-length packet when its
// length is a multiple of the endpoint's packet size, so the device sees
// where each request ends); a read is one bulk IN transfer into a buffer of
// whole packets, of which the caller gets at most its buffer's size: one
// reply a read, the rest of a longer reply dropped. A kernel driver bound to
// a claimed interface (usblp) is detached while the device is open and
// bound again at close. One device opened twice in a process shares one
// libusb handle.
#include "platform/usb/usb_libusb.h"

#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace kov::usb {

namespace libusb_detail {

constexpr std::uint8_t kClassPrinter = 0x07;
constexpr std::uint8_t kClassApplication = 0xFE;
constexpr std::uint8_t kSubclassDfu = 0x01;
constexpr std::uint8_t kDfuDnload = 1, kDfuUpload = 2, kDfuGetStatus = 3, kDfuClrStatus = 4, kDfuGetState = 5,
                       kDfuAbort = 6;
constexpr std::uint16_t kDfuDataBlock = 2;  // the first block number that carries data at the address pointer
constexpr std::size_t kIdentificationSize = 74;
constexpr std::size_t kAt5130HeaderSize = 10;
constexpr std::size_t kMinReadBytes = 64;

std::mutex g_contextMutex;
libusb_context* g_context = nullptr;

// The process's libusb context, made at the first use that finds USB on the
// machine; null (tried again next time) while there is none.
libusb_context* Context() {
    std::lock_guard<std::mutex> lock(g_contextMutex);
    if (g_context == nullptr) {
        libusb_context* made = nullptr;
        if (libusb_init(&made) == 0) g_context = made;
    }
    return g_context;
}

int Errno(int libusbError) {
    switch (libusbError) {
    case LIBUSB_ERROR_ACCESS: return EACCES;
    case LIBUSB_ERROR_NO_DEVICE: return ENODEV;
    case LIBUSB_ERROR_NOT_FOUND: return ENOENT;
    case LIBUSB_ERROR_BUSY: return EBUSY;
    case LIBUSB_ERROR_TIMEOUT: return ETIMEDOUT;
    case LIBUSB_ERROR_PIPE: return EPIPE;
    case LIBUSB_ERROR_NO_MEM: return ENOMEM;
    case LIBUSB_ERROR_INVALID_PARAM: return EINVAL;
    default: return EIO;
    }
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = Lower(c);
    return lower;
}

// Characters that would break the instance id or the path become "_".
std::string CleanSerial(const std::string& raw) {
    std::string clean;
    for (char c : raw) {
        if (c == '\n' || c == '\r' || c == '\0') break;
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.';
        clean += keep ? c : '_';
    }
    return clean.substr(0, 63);
}

// "1-2.3": the bus and the port chain, as sysfs names the device.
std::string SysfsName(libusb_device* device) {
    std::uint8_t ports[8] = {};
    const int n = libusb_get_port_numbers(device, ports, sizeof ports);
    std::string name = std::to_string(libusb_get_bus_number(device));
    if (n <= 0) return name + "-0";
    for (int i = 0; i < n; ++i) {
        name += i == 0 ? '-' : '.';
        name += std::to_string(ports[i]);
    }
    return name;
}

// The serial number: sysfs gives it without opening the device (so a device
// without rights keeps its path); else the string descriptor.
std::string SerialOf(libusb_device* device, const libusb_device_descriptor& desc) {
    const std::string file = "/sys/bus/usb/devices/" + SysfsName(device) + "/serial";
    if (std::FILE* f = std::fopen(file.c_str(), "re")) {
        char text[128] = {};
        const bool got = std::fgets(text, sizeof text, f) != nullptr;
        std::fclose(f);
        if (got && text[0] != '\0' && text[0] != '\n') return CleanSerial(text);
    }
    if (desc.iSerialNumber == 0) return {};
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != 0) return {};
    unsigned char text[128] = {};
    const int n = libusb_get_string_descriptor_ascii(handle, desc.iSerialNumber, text, sizeof text - 1);
    libusb_close(handle);
    return n > 0 ? CleanSerial(std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n))) : std::string();
}

bool HasPrinterInterface(libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0 && libusb_get_config_descriptor(device, 0, &config) != 0)
        return false;
    bool found = false;
    for (int i = 0; i < config->bNumInterfaces && !found; ++i)
        for (int a = 0; a < config->interface[i].num_altsetting && !found; ++a)
            found = config->interface[i].altsetting[a].bInterfaceClass == kClassPrinter;
    libusb_free_config_descriptor(config);
    return found;
}

std::string_view GuidOf(int classNumber) {
    switch (classNumber) {
    case 1: return kUsbClassLinePrinters;
    case 2: return kUsbClassEpson;
    default: return kUsbClassPrinting;
    }
}

struct Found {
    libusb_device* device = nullptr;  // referenced while the list lives
    std::uint16_t vendor = 0, product = 0;
    std::string serial;
    UsbInterfaceInfo info;
    std::string order;  // "1-2.3"
};

// "1-2.3" before "1-10": bus, then each port number.
bool PortLess(const std::string& a, const std::string& b) {
    std::vector<int> x, y;
    for (auto [text, out] : {std::pair{&a, &x}, std::pair{&b, &y}}) {
        int n = 0;
        for (char c : *text) {
            if (c >= '0' && c <= '9') n = n * 10 + (c - '0');
            else out->push_back(n), n = 0;
        }
        out->push_back(n);
    }
    return x < y;
}

// The present devices of one class (classNumber 0: of every class).
class DeviceList {
public:
    explicit DeviceList(int classNumber) {
        libusb_context* context = Context();
        if (context == nullptr) return;
        const ssize_t n = libusb_get_device_list(context, &list_);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device* device = list_[i];
            libusb_device_descriptor desc{};
            if (libusb_get_device_descriptor(device, &desc) != 0) continue;
            const int cls = UsbClassOf(desc.idVendor, desc.idProduct, HasPrinterInterface(device));
            if (cls == 0 || (classNumber != 0 && cls != classNumber)) continue;
            Found f;
            f.device = device;
            f.vendor = desc.idVendor;
            f.product = desc.idProduct;
            f.serial = SerialOf(device, desc);
            const std::string fragment = f.serial.empty() ? SysfsName(device) : f.serial;
            char text[160];
            std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X\\%s", f.vendor, f.product, fragment.c_str());
            f.info.instanceId = text;
            std::snprintf(text, sizeof text, "Port_#%04d.Hub_#%04d", libusb_get_port_number(device),
                          libusb_get_bus_number(device));
            f.info.location = text;
            std::snprintf(text, sizeof text, "\\\\?\\usb#vid_%04x&pid_%04x#", f.vendor, f.product);
            f.info.devicePath = text + LowerText(fragment) + "#" + LowerText(GuidOf(cls));
            f.order = SysfsName(device);
            found_.push_back(std::move(f));
        }
        // Bus and port order, whatever order libusb keeps: printer 1 stays printer 1.
        std::sort(found_.begin(), found_.end(), [](const Found& a, const Found& b) { return PortLess(a.order, b.order); });
    }
    ~DeviceList() {
        if (list_ != nullptr) libusb_free_device_list(list_, 1);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    const std::vector<Found>& Devices() const { return found_; }

private:
    libusb_device** list_ = nullptr;
    std::vector<Found> found_;
};

int ClassNumber(std::string_view classGuid) {
    const std::string lower = LowerText(classGuid);
    for (int n = 1; n <= 3; ++n)
        if (lower == LowerText(GuidOf(n))) return n;
    return 0;
}

// One open device, shared by every handle of the process on it.
struct OpenDevice {
    libusb_device_handle* handle = nullptr;
    std::uint16_t vendor = 0, product = 0;
    std::string serial;
    std::vector<int> claimed;
    std::uint8_t bulkOut = 0, bulkIn = 0;
    std::uint16_t outPacket = 64, inPacket = 64;
    int dfuInterface = -1;

    ~OpenDevice() {
        for (int i : claimed) libusb_release_interface(handle, i);  // binds a detached kernel driver again
        libusb_close(handle);
    }
};

std::mutex g_openMutex;
std::map<std::string, std::weak_ptr<OpenDevice>> g_open;  // by lower-case path

// Finds the bulk interface (the first with a bulk OUT endpoint) and the DFU
// interface, and claims both.
int ClaimInterfaces(OpenDevice& d, libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0 && libusb_get_config_descriptor(device, 0, &config) != 0)
        return 0;  // no configuration: nothing to claim, every transfer fails
    int bulkInterface = -1;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        if (config->interface[i].num_altsetting == 0) continue;
        const libusb_interface_descriptor& alt = config->interface[i].altsetting[0];
        if (alt.bInterfaceClass == kClassApplication && alt.bInterfaceSubClass == kSubclassDfu && d.dfuInterface < 0)
            d.dfuInterface = alt.bInterfaceNumber;
        if (bulkInterface >= 0) continue;
        std::uint8_t out = 0, in = 0;
        std::uint16_t outPacket = 64, inPacket = 64;
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[e];
            if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
            if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0) {
                if (in == 0) in = ep.bEndpointAddress, inPacket = ep.wMaxPacketSize;
            } else if (out == 0) {
                out = ep.bEndpointAddress, outPacket = ep.wMaxPacketSize;
            }
        }
        if (out != 0) {
            bulkInterface = alt.bInterfaceNumber;
            d.bulkOut = out;
            d.bulkIn = in;
            d.outPacket = outPacket != 0 ? outPacket : 64;
            d.inPacket = inPacket != 0 ? inPacket : 64;
        }
    }
    libusb_free_config_descriptor(config);
    libusb_set_auto_detach_kernel_driver(d.handle, 1);
    for (int i : {bulkInterface, d.dfuInterface}) {
        if (i < 0 || std::find(d.claimed.begin(), d.claimed.end(), i) != d.claimed.end()) continue;
        if (const int r = libusb_claim_interface(d.handle, i); r != 0) return Errno(r);
        d.claimed.push_back(i);
    }
    return 0;
}

void LIBUSB_CALL TransferDone(libusb_transfer* transfer) { *static_cast<int*>(transfer->user_data) = 1; }

class NativeDevice : public UsbOpenedDevice {
public:
    explicit NativeDevice(std::shared_ptr<OpenDevice> device) : d_(std::move(device)) {}

    long Write(std::span<const std::uint8_t> data, int* error) override {
        if (d_->bulkOut == 0) {
            *error = EPIPE;  // a bootloader has no bulk endpoint
            return -1;
        }
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        if (transfer == nullptr) {
            *error = ENOMEM;
            return -1;
        }
        int done = 0;
        libusb_fill_bulk_transfer(transfer, d_->handle, d_->bulkOut, const_cast<std::uint8_t*>(data.data()),
                                  static_cast<int>(data.size()), &TransferDone, &done, kUsbWriteTimeoutMs);
        if (!data.empty() && data.size() % d_->outPacket == 0) transfer->flags |= LIBUSB_TRANSFER_ADD_ZERO_PACKET;
        if (const int r = libusb_submit_transfer(transfer); r != 0) {
            libusb_free_transfer(transfer);
            *error = Errno(r);
            return -1;
        }
        libusb_context* context = Context();
        while (done == 0)
            if (libusb_handle_events_completed(context, &done) < 0) libusb_cancel_transfer(transfer);
        const int status = transfer->status;
        const long actual = transfer->actual_length;
        libusb_free_transfer(transfer);
        switch (status) {
        case LIBUSB_TRANSFER_COMPLETED: *error = 0; return actual;
        case LIBUSB_TRANSFER_TIMED_OUT: *error = ETIMEDOUT; return -1;
        case LIBUSB_TRANSFER_NO_DEVICE: *error = ENODEV; return -1;
        case LIBUSB_TRANSFER_STALL:
            libusb_clear_halt(d_->handle, d_->bulkOut);
            *error = EPIPE;
            return -1;
        default: *error = EIO; return -1;
        }
    }

    long Read(std::span<std::uint8_t> buffer, std::int64_t timeoutMs, int* error) override {
        if (d_->bulkIn == 0) {
            *error = EPIPE;
            return -1;
        }
        // Whole packets: a reply longer than the caller's buffer ends in this
        // transfer instead of overflowing it or waiting for the next read.
        const std::size_t wanted = std::max(buffer.size(), kMinReadBytes);
        const std::size_t capacity = (wanted + d_->inPacket - 1) / d_->inPacket * d_->inPacket;
        std::vector<std::uint8_t> reply(capacity);
        const unsigned timeout =
            timeoutMs <= 0 ? 1u : static_cast<unsigned>(std::min<std::int64_t>(timeoutMs, UINT_MAX));  // 0 would wait forever
        int got = 0;
        const int r = libusb_bulk_transfer(d_->handle, d_->bulkIn, reply.data(), static_cast<int>(capacity), &got, timeout);
        if (r == LIBUSB_ERROR_TIMEOUT && got == 0) {
            *error = ETIMEDOUT;
            return 0;
        }
        if (r != 0 && r != LIBUSB_ERROR_TIMEOUT) {
            if (r == LIBUSB_ERROR_PIPE) libusb_clear_halt(d_->handle, d_->bulkIn);
            *error = Errno(r);
            return -1;
        }
        const std::size_t n = std::min(static_cast<std::size_t>(got), buffer.size());
        std::copy_n(reply.begin(), n, buffer.begin());
        *error = 0;
        return static_cast<long>(n);
    }

    int Ioctl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
              std::size_t* returned) override {
        std::size_t got = 0;
        int err = 0;
        switch (code) {
        case kUsbIoctlDeviceId: err = Identification(out, &got); break;
        case kUsbIoctlDfuCommand: err = DfuOut(kDfuDnload, 0, in); break;
        case kUsbIoctlDfuDownload: err = DfuOut(kDfuDnload, kDfuDataBlock, in); break;
        case kUsbIoctlDfuUpload: err = DfuIn(kDfuUpload, kDfuDataBlock, out, &got); break;
        case kUsbIoctlDfuGetStatus: err = DfuIn(kDfuGetStatus, 0, out.first(std::min<std::size_t>(out.size(), 6)), &got); break;
        case kUsbIoctlDfuClearStatus: err = DfuOut(kDfuClrStatus, 0, {}); break;
        case kUsbIoctlDfuGetState: err = DfuIn(kDfuGetState, 0, out.first(std::min<std::size_t>(out.size(), 1)), &got); break;
        case kUsbIoctlDfuAbort: err = DfuOut(kDfuAbort, 0, {}); break;
        case kUsbIoctlAt5130: err = At5130(in, out, &got); break;
        default: err = EINVAL;
        }
        if (returned != nullptr) *returned = err == 0 ? std::min(got, out.size()) : 0;
        return err;
    }

private:
    // Ids and serial number as the maker's driver answers them; the six
    // bytes after the ids stay zero.
    int Identification(std::span<std::uint8_t> out, std::size_t* got) {
        std::uint8_t id[kIdentificationSize] = {};
        id[0] = static_cast<std::uint8_t>(d_->vendor);
        id[1] = static_cast<std::uint8_t>(d_->vendor >> 8);
        id[2] = static_cast<std::uint8_t>(d_->product);
        id[3] = static_cast<std::uint8_t>(d_->product >> 8);
        std::memcpy(id + 10, d_->serial.data(), std::min<std::size_t>(d_->serial.size(), 63));
        *got = std::min(out.size(), sizeof id);
        std::memcpy(out.data(), id, *got);
        return 0;
    }

    // One class request to the DFU interface; data is sent (OUT) or filled (IN).
    int Control(std::uint8_t direction, std::uint8_t request, std::uint16_t value, std::span<const std::uint8_t> data,
                std::uint8_t* into, std::size_t* got) {
        const int interface = d_->dfuInterface >= 0 ? d_->dfuInterface : 0;
        const std::uint8_t type = direction | LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE;
        unsigned char* buffer = into != nullptr ? into : const_cast<std::uint8_t*>(data.data());
        const int r = libusb_control_transfer(d_->handle, type, request, value, static_cast<std::uint16_t>(interface),
                                              buffer, static_cast<std::uint16_t>(std::min<std::size_t>(data.size(), 0xFFFF)),
                                              kUsbControlTimeoutMs);
        if (r < 0) return Errno(r);
        if (got != nullptr) *got = static_cast<std::size_t>(r);
        return 0;
    }

    int DfuOut(std::uint8_t request, std::uint16_t value, std::span<const std::uint8_t> data) {
        if (d_->dfuInterface < 0) return EINVAL;
        return Control(LIBUSB_ENDPOINT_OUT, request, value, data, nullptr, nullptr);
    }

    int DfuIn(std::uint8_t request, std::uint16_t value, std::span<std::uint8_t> data, std::size_t* got) {
        if (d_->dfuInterface < 0) return EINVAL;
        return Control(LIBUSB_ENDPOINT_IN, request, value, data, data.data(), got);
    }

    // The 10-byte header names the request and its direction; the second
    // buffer is what a download sends or where a read puts its answer.
    int At5130(std::span<const std::uint8_t> header, std::span<std::uint8_t> data, std::size_t* got) {
        if (header.size() != kAt5130HeaderSize || header[1] != 1 || header[2] != 1) return EINVAL;
        const std::uint16_t value = static_cast<std::uint16_t>(header[5] | header[6] << 8);
        if (header[0] != 0) return Control(LIBUSB_ENDPOINT_IN, header[4], value, data, data.data(), got);
        return Control(LIBUSB_ENDPOINT_OUT, header[4], value, data, nullptr, nullptr);
    }

    std::shared_ptr<OpenDevice> d_;
};

}  // namespace libusb_detail

using namespace libusb_detail;

int UsbClassOf(std::uint16_t vendor, std::uint16_t product, bool printerInterface) {
    if (vendor == 0x11B2 && ((product >= 0x65 && product <= 0x69) || product == 0x40 || product == 0x41)) return 1;
    if ((vendor == 0x03EB && product == 0x2FFD) || (vendor == 0x0483 && product == 0xDF11)) return 1;
    if (vendor == 0x04B8 && (printerInterface || product == 0x0202)) return 2;
    return printerInterface ? 3 : 0;
}

std::vector<UsbInterfaceInfo> LibusbEnumerate(std::string_view classGuid) {
    std::vector<UsbInterfaceInfo> infos;
    const int classNumber = ClassNumber(classGuid);
    if (classNumber == 0) return infos;
    DeviceList list(classNumber);
    for (const Found& f : list.Devices()) infos.push_back(f.info);
    return infos;
}

std::unique_ptr<UsbOpenedDevice> LibusbOpen(std::string_view devicePath, int* error) {
    *error = ENOENT;
    const std::string key = LowerText(devicePath);
    std::lock_guard<std::mutex> lock(g_openMutex);
    if (auto it = g_open.find(key); it != g_open.end()) {
        if (auto shared = it->second.lock()) {
            *error = 0;
            return std::make_unique<NativeDevice>(std::move(shared));
        }
        g_open.erase(it);
    }
    DeviceList list(0);
    for (const Found& f : list.Devices()) {
        if (LowerText(f.info.devicePath) != key) continue;
        auto device = std::make_shared<OpenDevice>();
        if (const int r = libusb_open(f.device, &device->handle); r != 0) {
            device->handle = nullptr;
            *error = Errno(r);
            return nullptr;
        }
        device->vendor = f.vendor;
        device->product = f.product;
        device->serial = f.serial;
        if (const int err = ClaimInterfaces(*device, f.device); err != 0) {
            *error = err;
            return nullptr;  // releases what was claimed and closes
        }
        g_open[key] = device;
        *error = 0;
        return std::make_unique<NativeDevice>(std::move(device));
    }
    return nullptr;
}

namespace {

class LibusbSource : public UsbDeviceSource {
public:
    std::vector<UsbInterfaceInfo> Enumerate(std::string_view classGuid) override { return LibusbEnumerate(classGuid); }
    std::unique_ptr<UsbDevice> Open(std::string_view devicePath, int* error) override {
        auto native = LibusbOpen(devicePath, error);
        if (!native) return nullptr;
        return std::make_unique<UsbDevice>(std::move(native), std::string(devicePath));
    }
};

}  // namespace

UsbDeviceSource& LibusbDeviceSource() {
    static LibusbSource source;
    return source;
}

}  // namespace kov::usb
