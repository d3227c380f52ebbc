/*
 * Presents the devices of the simulation registry as USB devices on a umockdev testbed and answers
 * the usbdevfs ioctls that clients send to their nodes. SyncLocked compares the registry with the
 * shown map and plugs or unplugs the difference, while umockdev's signals bring ioctls to Handle,
 * which passes URBs on to Submit, Reap and Discard. A URB goes to done at once or by way of
 * pending, and waits there until a reap hands it back. One recursive mutex guards the shared
 * state, but testbed removals must run without it. An unplugged device moves from shown through
 * removing to retired.
 */
#include "sim/usbemu/usb_emulator.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/usb/testing/usb_sim_registry.h"

namespace kov::sim {

namespace usbemu_detail {

// Both class GUIDs must stay in lower case, because KindOf compares them with a lower-cased copy
// of the registry's GUID.
constexpr const char* kClassUsbPrinting = "{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
constexpr const char* kClassEpson = "{5dd901c0-bcf4-11d1-9738-008029e6a5b3}";
constexpr std::uint32_t kCapabilities =
    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
    USBDEVFS_CAP_BULK_SCATTER_GATHER;  // one URB a transfer, as on most host controllers

enum class Kind { Printer, Dfu, At5130, PrinterClass, Plain };

// Folds only A to Z, independent of the locale. Registry paths pass through here before they serve
// as map keys, so callers may use either case.
std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// Copying an Urb copies the pointers without taking another reference. The one reference on data
// therefore travels with the entry from queue to queue and is dropped exactly once, in Reap or in
// the destructor.
struct Urb {
    UMockdevIoctlData* data = nullptr;    // the client's struct usbdevfs_urb (one reference)
    UMockdevIoctlData* buffer = nullptr;  // its buffer, resolved (owned by data)
    struct Head {
        unsigned char type = 0, endpoint = 0;
        unsigned flags = 0;
        int buffer_length = 0;
    } head;
    // Zero or a negative errno value, as the kernel reports it in usbdevfs_urb; Reap copies it to
    // the client.
    int status = 0;
    int actual = 0;
};

struct DriverState {
    bool present = false;  // the device has a kernel driver (usblp)
    bool bound = false;
    int detaches = 0;
    int attaches = 0;
};

// The signal handlers receive the address of this object as a raw pointer, so it must not move and
// must outlive its handler. The shared pointers in shown, removing and retired see to that.
struct Device {
    UsbEmulator::Impl* owner = nullptr;
    int registryId = 0;
    std::string path;  // lower-case registry path
    Kind kind = Kind::Plain;
    std::uint16_t vendor = 0, product = 0;
    std::string serial;
    int port = 1;
    int devnum = 0;
    std::string syspath, devnode;
    UMockdevIoctlBase* handler = nullptr;
    std::unique_ptr<kov::usb::UsbDevice> simulated;
    bool gone = false;
    bool removalAnnounced = false;  // the "remove" uevent went out
    int clients = 0;                // open device nodes (a gone device leaves the testbed at 0)
    std::deque<Urb> pending;  // bulk IN URBs waiting for a reply
    std::deque<Urb> done;     // completed, waiting to be reaped
    std::vector<std::uint8_t> descriptors;
};

// The ids are tested before the class GUID, so 0x11B2:0x41 is Dfu whatever class it is listed
// under, and the GUID decides only for ids that match none of the tests above it.
Kind KindOf(std::uint16_t vendor, std::uint16_t product, const std::string& classGuid) {
    if (vendor == 0x11B2 && product >= 0x65 && product <= 0x69) return Kind::Printer;
    if (vendor == 0x03EB && product == 0x2FFD) return Kind::At5130;
    if ((vendor == 0x0483 && product == 0xDF11) || (vendor == 0x11B2 && (product == 0x40 || product == 0x41)))
        return Kind::Dfu;
    const std::string lower = Lower(classGuid);
    if (lower == kClassUsbPrinting || lower == kClassEpson) return Kind::PrinterClass;
    return Kind::Plain;
}

// Appends the low byte first, as USB descriptors require: 0x11B2 becomes B2 11.
void Put16(std::vector<std::uint8_t>& v, unsigned x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}

// Device descriptor and the one configuration: printers a vendor (or
// printer-class) interface with bulk endpoints 0x01 and 0x81 of 64 bytes,
// bootloaders a DFU interface.
std::vector<std::uint8_t> Descriptors(const Device& d) {
    // These 8 bytes, three 16-bit fields and 4 closing bytes make the 18-byte device descriptor.
    // Control cuts the vector at offset 18 to separate it from the configuration, so its length
    // must not change.
    std::vector<std::uint8_t> v = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
    Put16(v, d.vendor);
    Put16(v, d.product);
    Put16(v, 0x0100);
    v.insert(v.end(), {1, 2, 3, 1});
    const bool bulk = d.kind == Kind::Printer || d.kind == Kind::PrinterClass;
    const bool dfu = d.kind == Kind::Dfu || d.kind == Kind::At5130;
    const std::uint8_t endpoints = bulk ? 2 : 0;
    // The total length covers the configuration, the interface and its endpoints: 9 + 9 + 7 * 2 =
    // 32 bytes with the two bulk endpoints, 18 without. It has to match the bytes appended below,
    // since clients read this field to learn how much to request.
    const unsigned total = 9 + 9 + 7u * endpoints;
    v.insert(v.end(), {9, 2});
    Put16(v, total);
    v.insert(v.end(), {1, 1, 0, 0x80, 50});
    // Class, subclass and protocol are FE/01/02 for DFU mode, 07/01/02 for a bidirectional printer
    // and FF/00/00 for a vendor-specific interface.
    const std::uint8_t cls = dfu ? 0xFE : d.kind == Kind::PrinterClass ? 0x07 : 0xFF;
    const std::uint8_t sub = dfu ? 0x01 : d.kind == Kind::PrinterClass ? 0x01 : 0x00;
    const std::uint8_t proto = dfu ? 0x02 : d.kind == Kind::PrinterClass ? 0x02 : 0x00;
    v.insert(v.end(), {9, 4, 0, 0, endpoints, cls, sub, proto, 0});
    if (bulk) {
        v.insert(v.end(), {7, 5, 0x01, 0x02, 64, 0, 0});
        v.insert(v.end(), {7, 5, 0x81, 0x02, 64, 0, 0});
    }
    return v;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    // Two digits and the terminating null that snprintf writes.
    char pair[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

// Widens each character to UTF-16LE by adding a zero byte, which is right for ASCII only. "kov"
// gives 8 bytes: 08 03, then 6 bytes of text. The length has to fit in one byte; the longest text
// passed in, a serial of 63 characters, gives 128.
std::string StringDescriptor(std::string_view text) {
    std::string d;
    d += static_cast<char>(2 + 2 * text.size());
    d += '\x03';
    for (char c : text) {
        d += c;
        d += '\0';
    }
    return d;
}

gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer device);
void ClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer device);
void ClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer device);

}  // namespace usbemu_detail

using namespace usbemu_detail;

struct UsbEmulator::Impl {
    UMockdevTestbed* testbed = nullptr;
    mutable std::recursive_mutex mutex;
    // Holds just the devices that are plugged in now; Unplug takes an entry out before a successor
    // with the same path can be added.
    std::map<std::string, std::shared_ptr<Device>> shown;  // by lower-case registry path
    std::vector<std::shared_ptr<Device>> removing;         // unplugged, still on the testbed
    std::vector<std::shared_ptr<Device>> retired;          // unplugged; their handlers stay attached
    // Removals run without the mutex, on the remover thread or Sync's, never
    // on the handler thread. A gone device is announced at once ("remove"
    // uevent; its requests get ENODEV) and leaves the testbed when its last
    // open node is closed: removing it earlier would leave a client waiting
    // for an answer that never comes.
    std::mutex removalMutex;
    // The _any variant is needed because std::condition_variable works only with std::mutex, and
    // this one waits on the recursive mutex.
    std::condition_variable_any removalCv;
    bool stopping = false;
    std::thread remover;
    // Writes and driver states are keyed by path and not kept in Device, so they survive an unplug
    // and carry on when a device returns under the same path.
    std::map<std::string, std::vector<EmulatedWrite>> writes;
    std::map<std::string, DriverState> drivers;
    std::function<void(const std::string&, int)> hook;
    // Starts at the largest value so that the first SyncLocked sees a difference and lists the
    // registry.
    std::uint64_t seenChanges = ~std::uint64_t{0};
    int nextDevnum = 2;
    long requests = 0;

    void SyncLocked();
    void Plug(const kov::usb::UsbListedDevice& listed);
    void Unplug(const std::shared_ptr<Device>& d);
    void DrainRemovals();
    void RemoverLoop();
    int FreePort(int wanted) const;
    void Handle(Device& d, UMockdevIoctlClient* client);
    void Submit(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void Reap(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void Discard(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void PollReplies(Device& d);
    void Control(Device& d, Urb& urb);
    int ClassRequest(Device& d, std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint8_t* data,
                     std::size_t length, std::size_t* returned);
};

namespace usbemu_detail {

gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer device) {
    Device& d = *static_cast<Device*>(device);
    d.owner->Handle(d, client);
    // TRUE tells umockdev that the request was handled here; Handle completes the client's request
    // itself.
    return TRUE;
}

void ClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer device) {
    Device& d = *static_cast<Device*>(device);
    std::lock_guard<std::recursive_mutex> lock(d.owner->mutex);
    ++d.clients;
}

void ClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer device) {
    Device& d = *static_cast<Device*>(device);
    std::lock_guard<std::recursive_mutex> lock(d.owner->mutex);
    --d.clients;
    // The last close can make a gone device ready for removal, so the remover has to test its
    // condition again.
    d.owner->removalCv.notify_all();
}

}  // namespace usbemu_detail

// Returns the wanted port, or the next one that is not in use, wrapping from 127 to 1; a number
// outside 1 to 127 starts the search at 1. Devices in removing count as well, because their sysfs
// path, which is built from the port, may still exist on the testbed.
int UsbEmulator::Impl::FreePort(int wanted) const {
    auto taken = [&](int port) {
        for (const auto& [path, d] : shown)
            if (d->port == port) return true;
        for (const auto& d : removing)
            if (d->port == port) return true;
        return false;
    };
    int port = wanted >= 1 && wanted <= 127 ? wanted : 1;
    while (taken(port)) port = port % 127 + 1;
    return port;
}

// Builds the Device, attaches its ioctl handler and then adds its record to the testbed, so the
// handler is in place by the time the device appears. Call it with the mutex held and with no
// entry in shown for the path. A failure in the testbed is printed to stderr and the device is
// still entered in shown.
void UsbEmulator::Impl::Plug(const kov::usb::UsbListedDevice& listed) {
    auto d = std::make_shared<Device>();
    d->owner = this;
    d->registryId = listed.id;
    d->path = Lower(listed.info.devicePath);
    unsigned short vendor = 0, product = 0;
    char serial[64] = {};
    // Fields that do not match keep their zero or empty start values. The width 63 leaves room for
    // the terminating null in serial.
    std::sscanf(listed.info.instanceId.c_str(), "USB\\VID_%4hX&PID_%4hX\\%63s", &vendor, &product, serial);
    d->vendor = vendor;
    d->product = product;
    d->serial = serial;
    d->kind = KindOf(vendor, product, listed.classGuid);
    int port = 1, hub = 0;
    std::sscanf(listed.info.location.c_str(), "Port_#%d.Hub_#%d", &port, &hub);
    d->port = FreePort(port);
    // Numbers only go up and are not reused, so a replugged device gets a new node while clients
    // may still hold the old one open.
    d->devnum = nextDevnum++;
    d->descriptors = Descriptors(*d);
    char text[160];
    std::snprintf(text, sizeof text, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-%d", d->port);
    d->syspath = text;
    std::snprintf(text, sizeof text, "/dev/bus/usb/001/%03d", d->devnum);
    d->devnode = text;
    d->simulated = kov::usb::UsbRegistry::OpenSimulated(listed.info.devicePath);

    d->handler = umockdev_ioctl_base_new();
    g_signal_connect(d->handler, "handle-ioctl", G_CALLBACK(&HandleIoctl), d.get());
    g_signal_connect(d->handler, "client-connected", G_CALLBACK(&ClientConnected), d.get());
    g_signal_connect(d->handler, "client-vanished", G_CALLBACK(&ClientVanished), d.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, d->devnode.c_str(), d->handler, &error)) {
        std::fprintf(stderr, "usbemu: %s: %s\n", d->devnode.c_str(), error != nullptr ? error->message : "attach failed");
        g_clear_error(&error);
    }
    // The preload's socket beside the node is open to every user, so that
    // only the node's own mode decides who may open the device.
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    ::chmod((std::string(root) + "/ioctl" + d->devnode).c_str(), 0777);
    g_free(root);
    // The record's path is relative to /sys, so the first 4 characters are cut off; the N line is
    // likewise relative to /dev.
    std::string record = "P: " + d->syspath.substr(4) + "\n";
    std::snprintf(text, sizeof text, "N: bus/usb/001/%03d\n", d->devnum);
    record += text;
    record += "E: DEVNAME=" + d->devnode + "\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: SUBSYSTEM=usb\n";
    std::snprintf(text, sizeof text, "E: BUSNUM=001\nE: DEVNUM=%03d\nE: PRODUCT=%x/%x/100\n", d->devnum, d->vendor,
                  d->product);
    record += text;
    std::snprintf(text, sizeof text, "A: busnum=1\nA: devnum=%d\nA: idVendor=%04x\nA: idProduct=%04x\n", d->devnum,
                  d->vendor, d->product);
    record += text;
    if (!d->serial.empty()) record += "A: serial=" + d->serial + "\n";
    record += "A: speed=12\nA: bConfigurationValue=1\nA: bNumInterfaces= 1\nH: descriptors=" + Hex(d->descriptors) + "\n";
    if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &error)) {
        std::fprintf(stderr, "usbemu: %s: %s\n", d->syspath.c_str(), error != nullptr ? error->message : "add failed");
        g_clear_error(&error);
    }
    // A printer-class device starts with a bound driver, unless SetKernelDriver or an earlier plug
    // already left a state for this path. That state and its counts are kept.
    if (d->kind == Kind::PrinterClass && drivers.find(d->path) == drivers.end())
        drivers[d->path] = DriverState{true, true, 0, 0};
    shown[d->path] = d;
}

// Gone at once (every request then gets ENODEV); off the testbed soon after.
void UsbEmulator::Impl::Unplug(const std::shared_ptr<Device>& d) {
    d->gone = true;
    d->simulated.reset();
    // URBs in flight move to done with an error instead of vanishing, because Handle still lets a
    // client reap completed URBs from a gone device.
    for (Urb& urb : d->pending) {
        urb.status = -ESHUTDOWN;  // killed by the disconnect
        urb.actual = 0;
        d->done.push_back(urb);
    }
    d->pending.clear();
    // This erase destroys the map's own shared pointer, so d must not refer to the entry in shown.
    // SyncLocked passes an element of its separate list.
    shown.erase(d->path);
    removing.push_back(d);
    removalCv.notify_all();
}

// Picks the work under the mutex, then calls the testbed without it. The caller must not hold the
// mutex: the testbed can wait for the handler thread, which needs it. Devices with open nodes are
// announced now and stay in removing for a later pass.
void UsbEmulator::Impl::DrainRemovals() {
    // Keeps two drains apart. Otherwise a second one could take a device off the testbed after the
    // first had marked it announced but before its "remove" event went out.
    std::lock_guard<std::mutex> drain(removalMutex);
    std::vector<std::shared_ptr<Device>> announce, remove;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        for (const auto& d : removing) {
            if (!d->removalAnnounced) announce.push_back(d), d->removalAnnounced = true;
            if (d->clients <= 0) remove.push_back(d);
        }
        for (const auto& d : remove) removing.erase(std::find(removing.begin(), removing.end(), d));
    }
    // All events go out before the first device is taken off, so one without clients is announced
    // and removed in the same pass.
    for (const auto& d : announce) umockdev_testbed_uevent(testbed, d->syspath.c_str(), "remove");
    for (const auto& d : remove) umockdev_testbed_remove_device(testbed, d->syspath.c_str());
    std::lock_guard<std::recursive_mutex> lock(mutex);
    retired.insert(retired.end(), remove.begin(), remove.end());
}

// Sleeps until a device needs its announcement or has lost its last client. The condition must
// match what DrainRemovals can finish: a looser one would make this loop spin, a stricter one
// would leave devices behind.
void UsbEmulator::Impl::RemoverLoop() {
    for (;;) {
        {
            std::unique_lock<std::recursive_mutex> lock(mutex);
            removalCv.wait(lock, [&] {
                if (stopping) return true;
                for (const auto& d : removing)
                    if (!d->removalAnnounced || d->clients <= 0) return true;
                return false;
            });
            if (stopping) return;
        }
        // Outside the block above, so that the mutex is free for the testbed calls.
        DrainRemovals();
    }
}

// Brings shown in line with the registry; the caller holds the mutex. Testbed removal is not done
// here but left to DrainRemovals, which lets Handle call this on the handler thread.
void UsbEmulator::Impl::SyncLocked() {
    auto& registry = kov::usb::UsbRegistry::Instance();
    const std::uint64_t changes = registry.Changes();
    if (changes == seenChanges) return;
    // The counter is read before the list. A change that falls between the two then shows up as a
    // new count next time, whereas reading it afterwards would lose that change.
    seenChanges = changes;
    const std::vector<kov::usb::UsbListedDevice> listed = registry.List();
    // Collected first because Unplug erases from shown, which must not happen while the loop walks
    // it.
    std::vector<std::shared_ptr<Device>> leaving;
    for (const auto& [path, d] : shown) {
        // Matched by id, not by path. If id 3 at some path is replaced by id 4 at the same path,
        // the old device is unplugged here and the loop below plugs in the new one. When the old
        // one still holds the wanted port 3, the new one gets port 4 if that is free.
        const bool present = std::any_of(listed.begin(), listed.end(), [&](const kov::usb::UsbListedDevice& l) {
            return l.id == d->registryId;
        });
        if (!present) leaving.push_back(d);
    }
    for (const auto& d : leaving) Unplug(d);
    for (const kov::usb::UsbListedDevice& l : listed) {
        auto it = shown.find(Lower(l.info.devicePath));
        if (it == shown.end()) Plug(l);
    }
}

// ---- the usbdevfs requests -------------------------------------------------------

void UsbEmulator::Impl::Handle(Device& d, UMockdevIoctlClient* client) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    ++requests;
    const gulong request = umockdev_ioctl_client_get_request(client);

    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    // The result is a new reference that the caller must release, or null when the client's memory
    // could not be read.
    auto resolve = [&](std::size_t size) -> UMockdevIoctlData* {
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, size, &error);
        g_clear_error(&error);
        return data;
    };
    // A gone device still hands back what completed (and, killed, what was
    // in flight); everything else fails with ENODEV.
    const bool reap = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
    // Releasing an interface still succeeds on a gone device, so a client can close down in its
    // usual order. Once done is empty, a reap gets ENODEV too, which tells the client to stop
    // polling.
    if (d.gone && request != USBDEVFS_RELEASEINTERFACE && !(reap && !d.done.empty())) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = resolve(sizeof(std::uint32_t));
        if (caps != nullptr) std::memcpy(caps->data, &kCapabilities, sizeof kCapabilities);
        umockdev_ioctl_client_complete(client, caps != nullptr ? 0 : -1, caps != nullptr ? 0 : EFAULT);
        if (caps != nullptr) g_object_unref(caps);
        return;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    case USBDEVFS_GETDRIVER: {
        // Indexing creates an unbound state for a path without one, so such a device answers
        // ENODATA.
        DriverState& driver = drivers[d.path];
        UMockdevIoctlData* data = driver.bound ? resolve(sizeof(usbdevfs_getdriver)) : nullptr;
        if (data != nullptr) {
            auto* g = reinterpret_cast<usbdevfs_getdriver*>(data->data);
            std::snprintf(g->driver, sizeof g->driver, "usblp");
            umockdev_ioctl_client_complete(client, 0, 0);
            g_object_unref(data);
        } else {
            umockdev_ioctl_client_complete(client, -1, ENODATA);
        }
        return;
    }
    case USBDEVFS_IOCTL: {
        UMockdevIoctlData* data = resolve(sizeof(usbdevfs_ioctl));
        DriverState& driver = drivers[d.path];
        // EINVAL stands for unreadable arguments and for any code other than the two handled
        // below.
        int result = -1, err = EINVAL;
        if (data != nullptr) {
            usbdevfs_ioctl call{};
            std::memcpy(&call, data->data, sizeof call);
            if (call.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
                // Only a detach that changes something succeeds and counts. With a bound driver,
                // two detaches in a row give 0 and then ENODATA, and detaches is 1.
                if (driver.bound) driver.bound = false, ++driver.detaches, result = 0, err = 0;
                else err = ENODATA;
            } else if (call.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
                // Connecting succeeds even when nothing is there to bind or the driver is already
                // bound, but attaches goes up only on a real change.
                if (driver.present && !driver.bound) driver.bound = true, ++driver.attaches;
                result = 0, err = 0;
            }
            g_object_unref(data);
        }
        umockdev_ioctl_client_complete(client, result, err);
        return;
    }
    case USBDEVFS_SUBMITURB: Submit(d, client, arg); break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: Reap(d, client, arg); break;
    case USBDEVFS_DISCARDURB: Discard(d, client, arg); break;
    default: umockdev_ioctl_client_complete(client, -1, ENOTTY); return;
    }
    // Only the URB requests arrive here, because the other cases return. A transfer can make a
    // device leave or appear in the registry, and the client already has its answer by now.
    SyncLocked();
}

// Resolves the client's URB and its buffer, answers the ioctl, then carries out the transfer.
// Control and bulk OUT finish here; bulk IN waits in pending until the simulator has a reply.
void UsbEmulator::Impl::Submit(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    GError* error = nullptr;
    Urb urb;
    urb.data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    if (urb.data == nullptr) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    usbdevfs_urb submitted{};
    std::memcpy(&submitted, urb.data->data, sizeof submitted);
    urb.head.type = submitted.type;
    urb.head.endpoint = submitted.endpoint;
    urb.head.flags = submitted.flags;
    urb.head.buffer_length = submitted.buffer_length;
    if (urb.head.buffer_length > 0) {
        urb.buffer = umockdev_ioctl_data_resolve(urb.data, offsetof(usbdevfs_urb, buffer),
                                                 static_cast<gsize>(urb.head.buffer_length), &error);
        g_clear_error(&error);
        if (urb.buffer == nullptr) {
            // The URB has not entered a queue yet, so its reference has to be dropped here.
            g_object_unref(urb.data);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
    }
    // The submit itself succeeds from here on; whatever goes wrong in the transfer reaches the
    // client through the URB's status when it is reaped.
    umockdev_ioctl_client_complete(client, 0, 0);
    const bool in = (urb.head.endpoint & 0x80) != 0;

    if (urb.head.type == USBDEVFS_URB_TYPE_CONTROL) {
        Control(d, urb);
        d.done.push_back(urb);
    } else if (urb.head.type == USBDEVFS_URB_TYPE_BULK && in) {
        // Queued behind older URBs before polling, so replies go out in the order of submission.
        d.pending.push_back(urb);
        PollReplies(d);
    } else if (urb.head.type == USBDEVFS_URB_TYPE_BULK) {
        const std::uint8_t* bytes = urb.buffer != nullptr ? urb.buffer->data : nullptr;
        const std::size_t length = static_cast<std::size_t>(std::max(urb.head.buffer_length, 0));
        auto& list = writes[d.path];
        // Recorded before the simulator sees the data, so BulkWrites also lists transfers that
        // then fail.
        list.push_back({std::vector<std::uint8_t>(bytes, bytes + length), (urb.head.flags & USBDEVFS_URB_ZERO_PACKET) != 0});
        const long n = d.simulated ? d.simulated->Write({bytes, length}) : -1;
        const int err = d.simulated ? d.simulated->LastError() : ENODEV;
        urb.actual = n > 0 ? static_cast<int>(n) : 0;
        // A stall and a vanished device keep their own codes and any other failure becomes
        // -EPROTO. A write that returns 0 counts as success with no bytes transferred.
        urb.status = n >= 0 ? 0 : err == EPIPE ? -EPIPE : err == ENODEV ? -ENODEV : -EPROTO;
        d.done.push_back(urb);
        // Runs with the mutex held. The mutex is recursive, so the hook may call methods such as
        // BulkWrites, but not Sync, whose removals need the mutex free.
        if (hook) hook(d.path, static_cast<int>(list.size()));
    } else {
        // Interrupt and isochronous URBs are accepted and come back with this error when reaped.
        urb.status = -EINVAL;
        d.done.push_back(urb);
    }
}

// Fills waiting bulk IN URBs from the front, one Read for each, until the simulator has nothing
// more. A read error also completes its URB, and the loop goes on with the next.
void UsbEmulator::Impl::PollReplies(Device& d) {
    while (!d.pending.empty() && d.simulated) {
        Urb& urb = d.pending.front();
        const std::size_t length = static_cast<std::size_t>(std::max(urb.head.buffer_length, 0));
        const long n = d.simulated->Read({urb.buffer != nullptr ? urb.buffer->data : nullptr, length}, 0);
        if (n == 0) return;  // no reply yet
        urb.actual = n > 0 ? static_cast<int>(n) : 0;
        urb.status = n > 0 ? 0 : d.simulated->LastError() == ENODEV ? -ENODEV : -EPROTO;
        // Copies the entry before pop_front destroys the one that urb refers to.
        d.done.push_back(urb);
        d.pending.pop_front();
    }
}

void UsbEmulator::Impl::Reap(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // Picks up a reply that came after the URB was submitted; no other thread moves pending URBs
    // along.
    if (d.done.empty()) PollReplies(d);
    if (d.done.empty()) {
        // Both reap requests end here, so the waiting form gets EAGAIN as well instead of holding
        // up the handler thread, and the client has to ask again.
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return;
    }
    Urb urb = d.done.front();
    d.done.pop_front();
    auto* head = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
    head->status = urb.status;
    head->actual_length = urb.actual;
    GError* error = nullptr;
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
    g_clear_error(&error);
    // The client gets back the address of its own URB, from which it tells which transfer
    // completed.
    if (slot != nullptr && umockdev_ioctl_data_set_ptr(slot, 0, urb.data)) {
        umockdev_ioctl_client_complete(client, 0, 0);
    } else {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
    }
    if (slot != nullptr) g_object_unref(slot);
    // Drops the reference taken in Submit; the resolved buffer belongs to it and must not be used
    // afterwards.
    g_object_unref(urb.data);
}

// Cancels a waiting bulk IN URB, which then comes back through a reap. One that has already
// completed is not found, gets EINVAL and stays in done with its real result.
void UsbEmulator::Impl::Discard(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    gulong address = 0;
    // The argument is the URB's address itself, so it is compared with client_addr and not
    // resolved.
    std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, static_cast<std::size_t>(arg->data_len)));
    for (auto it = d.pending.begin(); it != d.pending.end(); ++it) {
        if (it->data->client_addr != address) continue;
        Urb urb = *it;
        d.pending.erase(it);
        urb.status = -ENOENT;  // unlinked
        urb.actual = 0;
        d.done.push_back(urb);
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

// Carries out a control transfer whose buffer starts with the 8-byte setup packet, followed by the
// data. The result goes into status and actual, and actual leaves out the setup bytes.
void UsbEmulator::Impl::Control(Device& d, Urb& urb) {
    std::uint8_t* buffer = urb.buffer != nullptr ? urb.buffer->data : nullptr;
    if (buffer == nullptr || urb.head.buffer_length < 8) {
        urb.status = -EINVAL;
        return;
    }
    const std::uint8_t type = buffer[0], request = buffer[1];
    // For the setup packet 80 06 02 03 09 04 FF 00, value is 0x0302, so kind is 3 and index is 2.
    // The requested length of 255 is cut to what the buffer holds after the setup packet, and the
    // 42-byte product string is copied if it fits.
    const std::uint16_t value = static_cast<std::uint16_t>(buffer[2] | buffer[3] << 8);
    const std::size_t length =
        std::min<std::size_t>(static_cast<std::size_t>(buffer[6] | buffer[7] << 8), static_cast<std::size_t>(urb.head.buffer_length - 8));
    std::uint8_t* data = buffer + 8;
    urb.status = 0;
    urb.actual = 0;
    // Only standard requests have both bits clear; class and vendor requests alike go on to
    // ClassRequest.
    if ((type & 0x60) == 0) {  // standard requests
        if (request == 6 && (type & 0x80) != 0) {
            std::string answer;
            const int kind = value >> 8, index = value & 0xFF;
            if (kind == 1) answer.assign(d.descriptors.begin(), d.descriptors.begin() + 18);
            else if (kind == 2) answer.assign(d.descriptors.begin() + 18, d.descriptors.end());
            else if (kind == 3 && index == 0) answer = std::string("\x04\x03\x09\x04", 4);
            else if (kind == 3 && index == 1) answer = StringDescriptor("kov");
            else if (kind == 3 && index == 2) answer = StringDescriptor("emulated USB printer");
            else if (kind == 3 && index == 3) answer = StringDescriptor(d.serial);
            // A descriptor the device does not have ends in a stall, which is how a USB device
            // refuses a request.
            if (answer.empty()) {
                urb.status = -EPIPE;
                return;
            }
            // A short request gets only the beginning. A client may read 9 bytes of the
            // configuration, find the total of 32 in them, and then ask for all of it.
            const std::size_t n = std::min(answer.size(), length);
            std::memcpy(data, answer.data(), n);
            urb.actual = static_cast<int>(n);
        } else if (request == 0 && (type & 0x80) != 0) {
            // GET_STATUS: two zero bytes, with no status bit set.
            const std::size_t n = std::min<std::size_t>(2, length);
            std::memset(data, 0, n);
            urb.actual = static_cast<int>(n);
        }
        return;  // SET_CONFIGURATION, SET_INTERFACE, CLEAR_FEATURE: taken
    }
    std::size_t returned = 0;
    const int err = ClassRequest(d, type, request, value, data, length, &returned);
    if (err != 0) {
        urb.status = err == ENODEV ? -ENODEV : -EPIPE;  // a refused request stalls
        return;
    }
    // For IN the simulator's count is used, limited to the data buffer; an accepted OUT request
    // counts as sent in full.
    urb.actual = static_cast<int>((type & 0x80) != 0 ? std::min(returned, length) : length);
}

// DFU class requests become the DFU device control codes; on the AT5130
// bootloader they become code 0x2200F1 with its 10-byte header.
int UsbEmulator::Impl::ClassRequest(Device& d, std::uint8_t type, std::uint8_t request, std::uint16_t value,
                                    std::uint8_t* data, std::size_t length, std::size_t* returned) {
    if (!d.simulated) return ENODEV;
    const bool in = (type & 0x80) != 0;
    std::span<std::uint8_t> buffer(data, length);
    if (d.kind == Kind::At5130) {
        // Byte 0 carries the direction, byte 4 the request, and bytes 5 and 6 the value with its
        // low byte first. An OUT request 1 with value 0x0102 gives 0, 1, 1, 0, 1, 2, 1, 0, 4, 0.
        const std::uint8_t header[10] = {static_cast<std::uint8_t>(in ? 1 : 0), 1, 1, 0, request,
                                         static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), 0, 4, 0};
        return d.simulated->Ioctl(0x2200F1, header, buffer, returned);
    }
    // Class requests to printers and plain devices are refused, which Control turns into a stall.
    if (d.kind != Kind::Dfu) return EPIPE;
    // The numbers are those of the DFU standard: 1 download, 2 upload, 3 get status, 4 clear
    // status, 5 get state, 6 abort. A download of block 0 has a code of its own. Only a download
    // passes its data as input; 2, 3 and 5 have the buffer filled.
    switch (request) {
    case 1: return d.simulated->Ioctl(value == 0 ? 0x2200D0 : 0x2200D4, buffer, {}, returned);
    case 2: return d.simulated->Ioctl(0x2200D8, {}, buffer, returned);
    case 3: return d.simulated->Ioctl(0x2200DC, {}, buffer, returned);
    case 4: return d.simulated->Ioctl(0x2200E0, {}, {}, returned);
    case 5: return d.simulated->Ioctl(0x2200E4, {}, buffer, returned);
    case 6: return d.simulated->Ioctl(0x2200E8, {}, {}, returned);
    default: return EPIPE;
    }
}

// ---- UsbEmulator -----------------------------------------------------------------

bool UsbEmulator::Available() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

UsbEmulator::UsbEmulator() : impl_(std::make_unique<Impl>()) {
    impl_->testbed = umockdev_testbed_new();
    // The thread keeps a plain pointer to Impl, so the destructor must join it before impl_ goes
    // away.
    impl_->remover = std::thread([impl = impl_.get()] { impl->RemoverLoop(); });
    Sync();
}

// The order matters: stop the remover, finish open removals, detach every handler, take the
// remaining devices off the testbed, and only then release URBs, simulators and handlers, when no
// ioctl can reach them any more.
UsbEmulator::~UsbEmulator() {
    {
        std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
        // Set under the mutex, so the remover cannot miss it between testing its condition and
        // going to sleep.
        impl_->stopping = true;
        impl_->removalCv.notify_all();
    }
    impl_->remover.join();
    impl_->DrainRemovals();
    std::vector<std::shared_ptr<Device>> shown, all;
    {
        std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
        for (const auto& [path, d] : impl_->shown) {
            d->gone = true;
            shown.push_back(d);
        }
        impl_->shown.clear();
        for (const auto& d : impl_->removing) shown.push_back(d);  // still on the testbed
        impl_->removing.clear();
        // Retired devices are already off the testbed and only need their handlers detached, so
        // they join all but not shown.
        all = impl_->retired;
        all.insert(all.end(), shown.begin(), shown.end());
    }
    // Without the mutex: the testbed waits for its handler thread here.
    for (const auto& d : all) {
        GError* error = nullptr;
        umockdev_testbed_detach_ioctl(impl_->testbed, d->devnode.c_str(), &error);
        g_clear_error(&error);
    }
    for (const auto& d : shown) {
        umockdev_testbed_uevent(impl_->testbed, d->syspath.c_str(), "remove");
        umockdev_testbed_remove_device(impl_->testbed, d->syspath.c_str());
    }
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    for (const auto& d : all) {
        for (auto* queue : {&d->pending, &d->done})
            for (Urb& urb : *queue) g_object_unref(urb.data);
        d->pending.clear();
        d->done.clear();
        d->simulated.reset();
        g_object_unref(d->handler);
    }
    impl_->retired.clear();
    g_object_unref(impl_->testbed);
}

void UsbEmulator::Sync() {
    {
        std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
        impl_->SyncLocked();
    }
    // Called after the block has released the mutex, as DrainRemovals requires. A device without
    // open nodes is therefore off the testbed by the time Sync returns.
    impl_->DrainRemovals();
}

int UsbEmulator::Count() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return static_cast<int>(impl_->shown.size());
}

std::vector<EmulatedWrite> UsbEmulator::BulkWrites(std::string_view registryPath) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    auto it = impl_->writes.find(Lower(registryPath));
    return it == impl_->writes.end() ? std::vector<EmulatedWrite>{} : it->second;
}

void UsbEmulator::ClearBulkWrites() {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    // The hook's count is the length of a device's list, so it starts again at 1 after this.
    impl_->writes.clear();
}

long UsbEmulator::Requests() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return impl_->requests;
}

void UsbEmulator::SetKernelDriver(std::string_view registryPath, bool bound) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    // Resets both counts. It works before the device is plugged in, and Plug then leaves the state
    // alone. With bound false there is no driver at all, so a later connect request binds nothing.
    impl_->drivers[Lower(registryPath)] = DriverState{bound, bound, 0, 0};
}

int UsbEmulator::DriverDetaches(std::string_view registryPath) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    auto it = impl_->drivers.find(Lower(registryPath));
    return it == impl_->drivers.end() ? 0 : it->second.detaches;
}

int UsbEmulator::DriverAttaches(std::string_view registryPath) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    auto it = impl_->drivers.find(Lower(registryPath));
    return it == impl_->drivers.end() ? 0 : it->second.attaches;
}

void UsbEmulator::SetNoAccess(std::string_view registryPath) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    auto it = impl_->shown.find(Lower(registryPath));
    if (it == impl_->shown.end()) return;
    // The node is a file below the testbed root, so the root goes in front of the device path. The
    // mode belongs to this node alone: after a replug the device has a new node with its normal
    // rights.
    const std::string node = RootDir() + it->second->devnode;
    ::chmod(node.c_str(), 0);
}

void UsbEmulator::SetWriteHook(std::function<void(const std::string&, int)> hook) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->hook = std::move(hook);
}

std::string UsbEmulator::RootDir() const {
    gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
    std::string dir = root != nullptr ? root : "";
    g_free(root);
    return dir;
}

}  // namespace kov::sim
