// Reading the back-end records: the record of a printer id, the printer id
// of a device name, binding its slots, and the printer model of a device by
// its USB ids.
#include "printcore/device/kovlineprn_backend.h"

#include <string_view>

namespace lineprn_backend_detail {

const KovLinePrnModel kDefaultModel{};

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
    for (const KovLinePrnBackendRecord* backend : kKovLinePrnBackends)
        for (const KovLinePrnPrinterName& printer : backend->printers)
            if (printer.deviceName != nullptr && wanted == printer.deviceName) return printer.id;
    return 0;
}

bool KovLinePrnOpensDrawerGateway(int printerId) {
    const KovLinePrnBackendRecord* backend = KovLinePrnBackendFind(printerId);
    return backend != nullptr && backend->opensDrawerGateway;
}

int KovLinePrnBackendApply(const KovLinePrnBackendRecord& backend, KovLinePrnPrinter* rec) {
    if (rec == nullptr) return -10;
    rec->backend = backend.slots;
    rec->statusPoll = backend.statusPoll;
    return backend.bind != nullptr ? backend.bind(rec) : 0;
}

const KovLinePrnModel& KovLinePrnModelFind(std::uint16_t vendorId, std::uint16_t productId,
                                           const KovLinePrnBackendRecord** owner) {
    const KovLinePrnModel* found = &lineprn_backend_detail::kDefaultModel;
    const KovLinePrnBackendRecord* foundOwner = nullptr;
    int foundWidth = 0x10000 + 1;
    for (const KovLinePrnBackendRecord* backend : kKovLinePrnBackends) {
        for (const KovLinePrnModel& model : backend->models) {
            if (model.vendorId != vendorId || productId < model.productFirst || productId > model.productLast) continue;
            const int width = model.productLast - model.productFirst + 1;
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
