// USB device enumeration and device I/O, with the strings the Windows device
// set-up gives (instance ids "USB\VID_11B2&PID_0065\SN0001", locations
// "Port_#0001.Hub_#0003", device interface paths), over an in-memory device
// registry that simulators fill.
//
// A write is one request and a read returns one reply: the device layer
// keeps the message boundaries of the printers' protocols. A read never
// blocks past its time-out (on the replaceable clock). Each device keeps a
// transcript of what was written, read and asked, and has fault knobs for
// tests: failed or short writes and reads, failing device requests, and the
// device vanishing (Remove) and coming back under other strings (Add again).
//
// Two back-ends serve enumeration and open: the registry's simulated devices
// (tests, KOV_USB_SIM) and the machine's USB devices through libusb-1.0
// (usb_libusb.cpp). Automatic choice: the registry when KOV_USB_SIM is set
// or a device was ever added to it in this process, libusb otherwise.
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

// Where a simulated device puts its replies; a reply may be pushed from any
// thread at any time, each is returned by one read.
class UsbReplies {
public:
    virtual ~UsbReplies() = default;
    virtual void Push(std::vector<std::uint8_t> reply) = 0;
};

// The simulated device behind a registry entry. Calls into one model are
// serialised by the registry.
class UsbDeviceModel {
public:
    virtual ~UsbDeviceModel() = default;
    // One write request from the host (after the fault knobs applied). Replies
    // pushed during the call go to the handle that wrote.
    virtual void OnWrite(std::span<const std::uint8_t> data, UsbReplies& replies) = 0;
    // An errno value makes a write fail before it reaches OnWrite (a device
    // without a bulk endpoint, such as a bootloader); 0 takes it.
    virtual int RefuseWrite(std::span<const std::uint8_t> data) { return 0; }
    // A device request: 0 with *returned set, or an errno value.
    virtual int OnIoctl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                        std::size_t* returned);
};

// Fault knobs of one device; each count is used up one operation at a time.
struct UsbFaults {
    int failWrites = 0;   // the next n writes fail with EIO and reach no model
    int shortWrites = 0;  // the next n writes transfer one byte less (the model sees the short data)
    int failReads = 0;    // the next n reads fail with EIO
    int shortReads = 0;   // the next n reads return their reply less its last byte
    int failIoctls = 0;   // the next n device requests fail with EIO
};

// Which devices enumeration and open reach.
enum class UsbBackend {
    Automatic,  // Simulated when KOV_USB_SIM is set or the registry ever had a device, else Libusb
    Simulated,  // the registry
    Libusb,     // the machine's USB devices
};

// A registry entry as an emulator sees it.
struct UsbListedDevice {
    int id = 0;
    std::string classGuid;
    UsbInterfaceInfo info;
};

struct UsbTranscriptEntry {
    enum class Kind { Write, Read, Ioctl } kind;
    std::vector<std::uint8_t> bytes;  // written bytes, read bytes, or the request's input
    std::uint32_t code = 0;           // device request code
};

class UsbDevice;

class UsbRegistry {
public:
    static UsbRegistry& Instance();

    // Adds a present device of the class (GUID text, compared case-insensitively).
    // Returns its id, never 0.
    int Add(std::string_view classGuid, UsbInterfaceInfo info, std::shared_ptr<UsbDeviceModel> model);
    // The device is gone: it is no longer listed and its open handles fail with ENODEV.
    void Remove(int id);
    // Removes every device (tests start clean).
    void Clear();

    void SetFaults(int id, const UsbFaults& faults);
    UsbFaults Faults(int id) const;
    // Runs hook once, before the first enumeration or open of the process
    // (a simulator that fills the registry from a scenario file). A hook set
    // after that point is not run.
    static void SetFirstUseHook(void (*hook)());
    // Queues a reply that the next read of any open handle returns (after the
    // replies to that handle's own writes).
    void PushReply(int id, std::vector<std::uint8_t> reply);
    std::vector<UsbTranscriptEntry> Transcript(int id) const;
    // Off: the device keeps no transcript (a simulator that keeps its own, or
    // a long-running program); on by default.
    void SetTranscriptEnabled(int id, bool on);
    void ClearTranscript(int id);
    // Number of handles open on the device.
    int OpenCount(int id) const;
    // The id of the present device with this path (case-insensitive), 0 when none.
    int FindByPath(std::string_view devicePath) const;

    // Chooses the back-end of UsbEnumerator and UsbDevice::Open for the
    // whole process (Automatic by default); handles already open keep theirs.
    static void SetBackend(UsbBackend backend);
    // The back-end that serves the next enumeration or open (never Automatic).
    static UsbBackend ActiveBackend();
    // Every present registry device, in the order they were added, whatever
    // back-end is active (an emulator that shows them as real devices).
    std::vector<UsbListedDevice> List() const;
    // Counts every Add and Remove: a changed value means List changed.
    std::uint64_t Changes() const;
    // Opens a registry device by path whatever back-end is active.
    static std::unique_ptr<UsbDevice> OpenSimulated(std::string_view devicePath, int* error = nullptr);

    struct Impl;

private:
    friend class UsbEnumerator;
    friend class UsbDevice;
    UsbRegistry();
    std::unique_ptr<Impl> impl_;
};

// The present interfaces of a class: the registry's in the order they were
// added, or the machine's USB devices of the class (libusb back-end).
class UsbEnumerator {
public:
    static std::vector<UsbInterfaceInfo> Enumerate(std::string_view classGuid);
};

struct UsbNativeDevice;  // a device of the libusb back-end (usb_libusb.h)

// An open device.
class UsbDevice {
public:
    // Opens a present device by its interface path; null with *error (ENOENT;
    // on the libusb back-end also EACCES for a device without rights, EBUSY,
    // ENODEV) otherwise.
    static std::unique_ptr<UsbDevice> Open(std::string_view devicePath, int* error = nullptr);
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
    // The registry id (0 for a device of the libusb back-end).
    int DeviceId() const { return id_; }

private:
    UsbDevice(int id, std::string path, std::uint64_t serial);
    UsbDevice(std::unique_ptr<UsbNativeDevice> native, std::string path);
    static std::unique_ptr<UsbDevice> OpenRegistry(std::string_view devicePath, int* error);
    friend class UsbRegistry;
    int id_;
    std::string path_;
    std::uint64_t serial_;  // the handle's own reply queue
    int lastError_ = 0;
    std::unique_ptr<UsbNativeDevice> native_;  // set on the libusb back-end
};

}  // namespace kov::usb
