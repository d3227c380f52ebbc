// Printer discovery: the present devices of three USB interface classes,
// their ids, serial numbers, port, hub and device path, the printer kind of
// the maker's line printers, and the filter.
#include <cstdio>
#include <cstring>

#include "platform/usb/usb.h"
#include "printcore/device/kovlineprn.h"
#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/kovlineprn_internal.h"
#include "printcore/device/prnio.h"
#include "printcore/device/prnlog.h"

namespace lineprn_discovery_detail {

bool AnyOf(std::uint16_t v, std::initializer_list<std::uint16_t> values) {
    for (std::uint16_t x : values)
        if (v == x) return true;
    return false;
}

// Text longer than size - 1 is cut so that the terminator always fits: an 8-byte target takes 7
// characters. size must be at least 1, because size - 1 is unsigned and would wrap for 0.
void CopyText(char* dst, std::size_t size, const std::string& src) {
    const std::size_t n = std::min(size - 1, src.size());
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

}  // namespace lineprn_discovery_detail

using namespace lineprn_discovery_detail;

// The filter holds four groups of bits: kind, product, product family and vendor. Bits within a
// group are alternatives, the groups all have to agree, and a group with no bit set asks for
// nothing. So 0x2000001 wants kind 1 and vendor 1208, and 0 accepts every entry that is not null.
int KovLinePrnInfoMatches(const KovLinePrnPrinterInfo* entry, unsigned filter) {
    if (entry == nullptr) return 0;
    const std::uint16_t v = entry->vendorId, p = entry->productId, k = entry->kind;
    if (filter & 0x1F) {
        // Kind k answers to bit k - 1, so kind 3 needs 0x4. The range test comes first because
        // kind 0, an entry whose kind was not found, would otherwise shift by -1; such an entry
        // fails every filter with a kind bit.
        const bool kindOk = k >= 1 && k <= 5 && (filter & (1u << (k - 1))) != 0;
        if (!kindOk) return 0;
    }
    if (filter & 0x1F00) {
        // Product 12285 stands in two of the lists, so either 0x200 or 0x400 lets it through.
        const bool ok = ((filter & 0x100) && AnyOf(p, {105, 65})) || ((filter & 0x200) && AnyOf(p, {101, 12285})) ||
                        ((filter & 0x400) && AnyOf(p, {102, 12285})) || ((filter & 0x800) && AnyOf(p, {103, 57105})) ||
                        ((filter & 0x1000) && AnyOf(p, {104, 64}));
        if (!ok) return 0;
    }
    if (filter & 0x30000) {
        const bool ok = ((filter & 0x10000) && p >= 101 && p <= 105) ||
                        ((filter & 0x20000) && AnyOf(p, {64, 65, 12285, 57105}));
        if (!ok) return 0;
    }
    if (filter & 0xF000000) {
        const bool ok = ((filter & 0x1000000) && AnyOf(v, {1003, 1155, 4530})) || ((filter & 0x2000000) && v == 1208) ||
                        ((filter & 0x4000000) && v == 6619) || ((filter & 0x8000000) && v == 5380);
        if (!ok) return 0;
    }
    return 1;
}

// The model table answers first, without device traffic; only a model without a discovery kind
// makes the back-end ask the device. On false with a non-null out, *out is all zero.
bool KovLinePrnKindProbe(std::intptr_t device, std::uint16_t vendorId, std::uint16_t productId, KovLinePrnKind* out) {
    if (out == nullptr) return false;
    *out = KovLinePrnKind{};
    const KovLinePrnBackendRecord* owner = nullptr;
    const KovLinePrnModel& model = KovLinePrnModelFind(vendorId, productId, &owner);
    if (model.discoveryKind != 0) {
        out->kind = static_cast<std::uint8_t>(model.discoveryKind);
        return true;
    }
    if (owner == nullptr || owner->slots.idGet == nullptr) return false;
    // A record that holds only the device handle asks for the kind byte.
    KovLinePrnPrinter probe;
    probe.device = device;
    // The kind needs its own storage here, since the copy after the request reads it back through
    // probe.kind.
    probe.kind = std::make_unique<KovLinePrnKind>();
    owner->slots.idGet(&probe);
    *out = *probe.kind;
    return true;
}

// The answer is delivered in entry->kind, which keeps its former value when the probe returns
// false. The entry's vendor and product id must be filled in before the call, as they select the
// model.
int KovLinePrnGetPrinterTypeDirectly(std::intptr_t device, KovLinePrnPrinterInfo* entry) {
    static const char* const kName = "KovLinePrnGetPrinterTypeDirectly";
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: 0  %s begin\n", kName);
    KovLinePrnKind kind{};
    if (entry != nullptr && KovLinePrnKindProbe(device, entry->vendorId, entry->productId, &kind)) entry->kind = kind.kind;
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: 0  %s end\n", kName);
    return KOVLINEPRN_ERR_GENERAL;
}

// Appends to entries from index *found on, so several calls can share one array. Each candidate is
// built in the slot at *found, and the next one overwrites it unless it matched; slots from *found
// on therefore carry no result. A nonzero kind is taken as given and no device is opened.
void KovLinePrnEnumClass(const char* classGuid, unsigned filter, KovLinePrnPrinterInfo* entries, unsigned maximum,
                         unsigned* found, std::uint16_t kind) {
    if (classGuid == nullptr || entries == nullptr || found == nullptr) return;
    for (const kov::usb::UsbInterfaceInfo& info : kov::usb::UsbEnumerator::Enumerate(classGuid)) {
        if (*found >= maximum) break;
        KovLinePrnPrinterInfo& e = entries[*found];
        std::memset(&e, 0, sizeof e);
        unsigned short vid = 0, pid = 0;
        char serial[64] = {};
        // For example "USB\VID_04B8&PID_0065\A12" gives vendor 1208, product 101 and serial "A12".
        // Two fields are enough, so an id without a readable serial still yields its vendor and
        // product.
        if (std::sscanf(info.instanceId.c_str(), "USB\\VID_%4hX&PID_%4hX\\%63s", &vid, &pid, serial) >= 2) {
            e.vendorId = vid;
            e.productId = pid;
            std::memcpy(e.serial, serial, sizeof e.serial);
            e.serial[sizeof e.serial - 1] = '\0';
        }
        short port = 0, hub = 0;
        // "Port_#0003.Hub_#0005" gives port 3 and hub 5; unless both numbers parse, both stay 0.
        if (std::sscanf(info.location.c_str(), "Port_#%4hd.Hub_#%4hd", &port, &hub) == 2) {
            e.port = port;
            e.hub = hub;
        }
        CopyText(e.devicePath, sizeof e.devicePath, info.devicePath);
        if (kind != 0) {
            e.kind = kind;
        } else {
            std::intptr_t handle = KOVLINEPRN_NO_DEVICE;
            // A device that cannot be opened keeps the ids from its instance id and kind 0, so it
            // can still pass a filter without kind bits.
            if (auto device = kov::usb::UsbDevice::Open(info.devicePath)) {
                handle = PrnIoHandleAdd(std::move(device));
                KovLinePrnPrinter probe;
                probe.device = handle;
                KovLinePrnDeviceId id{};
                // The ids and serial reported by the printer replace those parsed from the
                // instance id, and they must be stored before the kind is asked for, which looks
                // up the model by them.
                if (KovLinePrnDeviceIdGet(&probe, &id) == 0) {
                    e.vendorId = id.vendorId;
                    e.productId = id.productId;
                    std::memcpy(e.serial, id.serial, sizeof e.serial);
                    e.serial[sizeof e.serial - 1] = '\0';
                    KovLinePrnGetPrinterTypeDirectly(handle, &e);
                }
                // The handle is closed for every opened device, whether or not its id could be
                // read.
                PrnIoHandleClose(handle);
            }
        }
        if (KovLinePrnInfoMatches(&e, filter)) ++*found;
    }
}

// Returns 0 on every path; the outcome is *found. The classes are searched in a fixed order into
// the same array until it is full.
int KovLinePrnEnumPrinters(unsigned filter, KovLinePrnPrinterInfo* entries, unsigned maximum, unsigned* found) {
    static const char* const kName = "KovLinePrnEnumPrinters";
    if (found == nullptr) return 0;
    *found = 0;
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID:    %s begin\n", kName);
    // Without vendor bits all three classes are searched; with them, only the classes that belong
    // to the chosen vendors. The last class serves two vendor bits, and KovLinePrnInfoMatches then
    // tells the two vendors apart.
    const unsigned vendorBits = filter & 0xF000000;
    if (entries != nullptr && maximum > 0) {
        if (vendorBits == 0 || (filter & 0x1000000))
            KovLinePrnEnumClass(KOVLINEPRN_CLASS_LINE_PRINTERS, filter, entries, maximum, found, 0);
        if (*found < maximum && (vendorBits == 0 || (filter & 0x2000000)))
            KovLinePrnEnumClass(KOVLINEPRN_CLASS_KIND1, filter, entries, maximum, found, 1);
        if (*found < maximum && (vendorBits == 0 || (filter & 0xC000000)))
            KovLinePrnEnumClass(KOVLINEPRN_CLASS_USB_PRINT, filter, entries, maximum, found, 3);
    }
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID:    %s end\n", kName);
    return 0;
}
