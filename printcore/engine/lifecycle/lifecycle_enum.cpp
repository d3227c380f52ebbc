// The supported printers connected to the machine, each with the device
// name PrintcoreOpen accepts and a readable physical name, packed from the
// first entry of the caller's buffer. Which found devices are listed, under
// which names and how many of each, the back-end records say
// (KovLinePrnListingFind); the engine names no printer model.
#include <cstdio>
#include <cstring>
#include <vector>

#include "printcore/device/kovlineprn.h"
#include "printcore/engine/lifecycle/lifecycle_internal.h"
#include "printcore/engine/printcore_exports.h"

namespace lifecycle_enum_detail {

constexpr unsigned kListSize = 20;

void PutLe16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value & 0xFF);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

// Writes the n-th device of its listing at out (60 bytes, zeroed before).
void WriteEntry(std::uint8_t* out, const KovLinePrnPrinterInfo& info, const KovLinePrnListedDevice& listed,
                const char* logicalName, int n) {
    PutLe16(out + offsetof(PrintcorePrinterEntry, vendorId), info.vendorId);
    PutLe16(out + offsetof(PrintcorePrinterEntry, productId), info.productId);
    PutLe16(out + offsetof(PrintcorePrinterEntry, interfaceKind), info.kind);
    std::snprintf(reinterpret_cast<char*>(out + offsetof(PrintcorePrinterEntry, logicalName)),
                  sizeof(PrintcorePrinterEntry::logicalName), "%s", logicalName);
    std::snprintf(reinterpret_cast<char*>(out + offsetof(PrintcorePrinterEntry, physicalName)),
                  sizeof(PrintcorePrinterEntry::physicalName), "%s%d", listed.physicalNamePrefix, n + 1);
}

}  // namespace lifecycle_enum_detail

namespace led = lifecycle_enum_detail;

int32_t PrintcoreEnumPrinters(uint8_t* buffer, uint32_t bufferSize) {
    if (buffer == nullptr) return 0;
    std::memset(buffer, 0, bufferSize);
    const std::uint32_t capacity = bufferSize / PRINTCORE_PRINTER_ENTRY_SIZE;
    if (capacity == 0) return 0;

    KovLinePrnPrinterInfo list[led::kListSize] = {};
    unsigned found = 0;
    KovLinePrnEnumPrinters(0, list, led::kListSize, &found);
    if (found > led::kListSize) found = led::kListSize;

    std::vector<int> listedPer(static_cast<std::size_t>(KovLinePrnListingCount()), 0);
    std::uint32_t filled = 0;
    for (unsigned i = 0; i < found && filled < capacity; ++i) {
        const KovLinePrnPrinterInfo& info = list[i];
        KovLinePrnListedDevice listed{};
        if (!KovLinePrnListingFind(info.vendorId, info.productId, &listed)) continue;
        int& count = listedPer[static_cast<std::size_t>(listed.listing)];
        if (count >= listed.maximum) continue;
        const char* logicalName = KovLinePrnListingLogicalName(listed.listing, count);
        if (logicalName == nullptr) continue;
        led::WriteEntry(buffer + filled * PRINTCORE_PRINTER_ENTRY_SIZE, info, listed, logicalName, count);
        ++count;
        ++filled;
    }
    return static_cast<int32_t>(filled);
}
