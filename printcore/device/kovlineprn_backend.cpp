// Reading the back-end records: the record of a printer id, the printer id
// of a device name, the listing of a found device, binding a printer to its
// record (or to the back-end a test put in front), and the printer model of
// a device by its USB ids.
#include "printcore/device/kovlineprn_backend.h"

#include <map>
#include <mutex>
#include <string_view>

#include "printcore/device/kovlineprn_internal.h"

namespace lineprn_backend_detail {

// Stands in for a device that no registered model covers and for a printer record without a device
// identification. It lives as long as the program, so returned references to it stay valid.
const KovLinePrnModel kDefaultModel{};

// Guards g_overrides. It is held for a lookup or a change of the map, not while a binder runs.
std::mutex g_overrideMutex;
std::map<int, KovLinePrnBinder> g_overrides;

}  // namespace lineprn_backend_detail

const KovLinePrnBackendRecord* KovLinePrnBackendFind(int printerId) {
    for (const KovLinePrnBackendRecord* backend : kKovLinePrnBackends)
        for (const KovLinePrnPrinterName& printer : backend->printers)
            if (printer.id == printerId) return backend;
    return nullptr;
}

const char* KovLinePrnPrinterNameGet(int printerId) {
    for (const KovLinePrnBackendRecord* backend : kKovLinePrnBackends)
        for (const KovLinePrnPrinterName& printer : backend->printers)
            if (printer.id == printerId) return printer.name;
    return nullptr;
}

int KovLinePrnPrinterIdOfDevice(const char* deviceName) {
    if (deviceName == nullptr) return 0;
    const std::string_view wanted(deviceName);
    // The null test on an entry's device name comes before the comparison, which would otherwise
    // read through a null pointer. The match is exact, and 0 means no match.
    for (const KovLinePrnBackendRecord* backend : kKovLinePrnBackends)
        for (const KovLinePrnPrinterName& printer : backend->printers)
            if (printer.deviceName != nullptr && wanted == printer.deviceName) return printer.id;
    return 0;
}

bool KovLinePrnOpensDrawerGateway(int printerId) {
    const KovLinePrnBackendRecord* backend = KovLinePrnBackendFind(printerId);
    return backend != nullptr && backend->opensDrawerGateway;
}

bool KovLinePrnIdHasCutter(int printerId) {
    const KovLinePrnBackendRecord* backend = KovLinePrnBackendFind(printerId);
    // Judged from the constant record, so slots changed by a bind function or an override do not
    // show here.
    return backend != nullptr && backend->slots.paperCut != nullptr;
}

int KovLinePrnListingCount() { return static_cast<int>(kKovLinePrnBackends.size()); }

bool KovLinePrnListingFind(std::uint16_t vendorId, std::uint16_t productId, KovLinePrnListedDevice* out) {
    for (std::size_t i = 0; i < kKovLinePrnBackends.size(); ++i) {
        const KovLinePrnBackendRecord& backend = *kKovLinePrnBackends[i];
        const KovLinePrnListing& listing = backend.listing;
        // A null prefix must be refused first: a default listing has vendor 0 and products 0 to 0
        // and would match a device with both ids 0. Both range ends count: 0x10 to 0x1F takes 0x1F
        // but not 0x20.
        if (listing.physicalNamePrefix == nullptr || listing.vendorId != vendorId ||
            productId < listing.productFirst || productId > listing.productLast) {
            continue;
        }
        // The index handed out is the record's position in the registered list, the value
        // KovLinePrnListingLogicalName takes as listing.
        if (out != nullptr) {
            *out = {static_cast<int>(i), static_cast<int>(backend.printers.size()), listing.physicalNamePrefix};
        }
        return true;
    }
    return false;
}

const char* KovLinePrnListingLogicalName(int listing, int n) {
    if (listing < 0 || listing >= KovLinePrnListingCount() || n < 0) return nullptr;
    const KovLinePrnBackendRecord& backend = *kKovLinePrnBackends[static_cast<std::size_t>(listing)];
    if (backend.listing.physicalNamePrefix == nullptr || static_cast<std::size_t>(n) >= backend.printers.size())
        return nullptr;
    return backend.printers[static_cast<std::size_t>(n)].deviceName;
}

// ---- binding ---------------------------------------------------------------------------------

int KovLinePrnBackendApply(const KovLinePrnBackendRecord& backend, KovLinePrnPrinter* rec) {
    if (rec == nullptr) return KOVLINEPRN_ERR_GENERAL;
    // The slots are copied before bind runs, so bind can replace or clear some for this printer
    // alone while the shared record stays unchanged.
    rec->backend = backend.slots;
    rec->statusPoll = backend.statusPoll;
    rec->commandsInPlace = backend.commandsInPlace;
    return backend.bind != nullptr ? backend.bind(rec) : 0;
}

void KovLinePrnBackendOverrideSet(int printerId, KovLinePrnBinder binder) {
    using namespace lineprn_backend_detail;
    std::lock_guard<std::mutex> lock(g_overrideMutex);
    // An empty binder removes the override. Either change counts from the next
    // KovLinePrnBackendSet; printers already bound keep their slots.
    if (binder)
        g_overrides[printerId] = std::move(binder);
    else
        g_overrides.erase(printerId);
}

int KovLinePrnBackendSet(KovLinePrnPrinter* rec) {
    using namespace lineprn_backend_detail;
    if (rec == nullptr) return KOVLINEPRN_ERR_GENERAL;
    rec->backend = KovLinePrnBackend{};
    KovLinePrnBinder binder;
    {
        // The binder is copied under the lock and called after its release, so a binder may itself
        // call KovLinePrnBackendOverrideSet without deadlock.
        std::lock_guard<std::mutex> lock(g_overrideMutex);
        auto it = g_overrides.find(rec->printerId);
        if (it != g_overrides.end()) binder = it->second;
    }
    int result = KOVLINEPRN_ERR_GENERAL;
    // An override wins over the registered record and also serves an id that no record has. With
    // neither, the general error stands.
    if (binder) {
        result = binder(rec);
    } else if (const KovLinePrnBackendRecord* backend = KovLinePrnBackendFind(rec->printerId)) {
        result = KovLinePrnBackendApply(*backend, rec);
    }
    // A bind that failed halfway must not leave some slots filled; empty ones mean "not
    // supported".
    if (result != 0) rec->backend = KovLinePrnBackend{};
    return result;
}

// ---- models ----------------------------------------------------------------------------------

const KovLinePrnModel& KovLinePrnModelFind(std::uint16_t vendorId, std::uint16_t productId,
                                           const KovLinePrnBackendRecord** owner) {
    const KovLinePrnModel* found = &lineprn_backend_detail::kDefaultModel;
    const KovLinePrnBackendRecord* foundOwner = nullptr;
    // One more than the widest possible range, 0 to 0xFFFF with 0x10000 products, so even a
    // vendor-wide model replaces the default.
    int foundWidth = 0x10000 + 1;
    for (const KovLinePrnBackendRecord* backend : kKovLinePrnBackends) {
        for (const KovLinePrnModel& model : backend->models) {
            if (model.vendorId != vendorId || productId < model.productFirst || productId > model.productLast) continue;
            const int width = model.productLast - model.productFirst + 1;
            // The narrowest range wins whatever the list order: 0x0100 to 0x010F (width 16) beats
            // a vendor-wide 65536. At equal width the earlier model stays.
            if (width < foundWidth) {
                found = &model;
                foundOwner = backend;
                foundWidth = width;
            }
        }
    }
    if (owner != nullptr) *owner = foundOwner;
    return *found;
}

const KovLinePrnModel& KovLinePrnModelOf(const KovLinePrnPrinter& rec) {
    if (!rec.deviceId) return lineprn_backend_detail::kDefaultModel;
    return KovLinePrnModelFind(rec.deviceId->vendorId, rec.deviceId->productId);
}
