// The simulated back-end of platform/usb: an in-memory device registry that
// the simulators in sim/ fill, each device with a transcript of what was
// written, read and asked, and fault knobs for tests (failed or short writes
// and reads, failing device requests, the device vanishing with Remove and
// coming back under other strings with Add again); the choice of back-end
// and the first-use hook through which a program's start code lets a
// simulator fill the registry (sim/lineprinter loads KOV_USB_SIM there).
//
// Library kov_platform_usb_sim (usb_sim_registry.cpp), for the simulators,
// the start code of programs that offer them, and tests; the device layer
// reaches devices through platform/usb/usb.h alone and links none of it.
// The registry serves enumeration and open from its first use in the process
// on (installing the hook, adding a device, choosing a back-end: it installs
// itself as platform/usb's device source, usb_source.h); until then the
// process reaches the machine's USB devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/usb/usb.h"

namespace kov::usb {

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
// An open that is refused keeps failing while refuseOpen is set.
struct UsbFaults {
    int failWrites = 0;   // the next n writes fail with EIO and reach no model
    int shortWrites = 0;  // the next n writes transfer one byte less (the model sees the short data)
    int failReads = 0;    // the next n reads fail with EIO
    int shortReads = 0;   // the next n reads return their reply less its last byte
    int failIoctls = 0;   // the next n device requests fail with EIO
    int refuseOpen = 0;   // an errno value every open gets while set (EACCES: a node without rights,
                          // EBUSY: held by another program); 0: opens succeed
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
    friend class UsbRegistrySource;  // serves enumeration and open (usb_sim_registry.cpp)
    UsbRegistry();
    std::unique_ptr<Impl> impl_;
};

}  // namespace kov::usb
