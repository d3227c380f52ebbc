// The supported printers connected to the machine, each with the device
// name PrintcoreOpen accepts and a readable physical name, packed from the
// first entry of the caller's buffer.
#include <cstdio>
#include <cstring>

#include "printcore/device/kovlineprn.h"
#include "printcore/engine/lifecycle/lifecycle_internal.h"
#include "printcore/engine/printcore_exports.h"

namespace lifecycle_enum_detail {

constexpr unsigned kListSize = 20;

// One row of the recognised printers: the logical names are first + n
// (n from 0), the physical names the pattern with n + 1.
struct Model {
    std::uint16_t vendorId;
    std::uint16_t productFirst;
    std::uint16_t productLast;
    int firstName;
    const char* physicalPattern;
    int maximum;
};
const Model kModels[] = {
    {PRINTCORE_USB_VENDOR_MAKER, PRINTCORE_USB_PRODUCT_LINE_FIRST, PRINTCORE_USB_PRODUCT_LINE_LAST, 1, "VPrinter%d", 2},
    {PRINTCORE_USB_VENDOR_MAKER, PRINTCORE_USB_PRODUCT_R5, PRINTCORE_USB_PRODUCT_R5, 3, "R5Printer%d", 2},
    {PRINTCORE_USB_VENDOR_NPCUT, PRINTCORE_USB_PRODUCT_NPCUT, PRINTCORE_USB_PRODUCT_NPCUT, 5, "NPCutPrinter%d", 2},
    {PRINTCORE_USB_VENDOR_EPSON, PRINTCORE_USB_PRODUCT_EPSON, PRINTCORE_USB_PRODUCT_EPSON, 20, "EpsonTM%d", 1},
    {PRINTCORE_USB_VENDOR_BIXOLON, PRINTCORE_USB_PRODUCT_BIXOLON, PRINTCORE_USB_PRODUCT_BIXOLON, 30, "Bixolon%d", 1},
};
constexpr std::size_t kModelCount = sizeof kModels / sizeof kModels[0];

void PutLe16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value & 0xFF);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

// Writes one entry at out (60 bytes, zeroed before).
void WriteEntry(std::uint8_t* out, const KovLinePrnPrinterInfo& info, const Model& model, int n) {
    PutLe16(out + offsetof(PrintcorePrinterEntry, vendorId), info.vendorId);
    PutLe16(out + offsetof(PrintcorePrinterEntry, productId), info.productId);
    PutLe16(out + offsetof(PrintcorePrinterEntry, interfaceKind), info.kind);
    std::snprintf(reinterpret_cast<char*>(out + offsetof(PrintcorePrinterEntry, logicalName)),
                  sizeof(PrintcorePrinterEntry::logicalName), "%d", model.firstName + n);
    std::snprintf(reinterpret_cast<char*>(out + offsetof(PrintcorePrinterEntry, physicalName)),
                  sizeof(PrintcorePrinterEntry::physicalName), model.physicalPattern, n + 1);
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

    int listed[led::kModelCount] = {};
    std::uint32_t filled = 0;
    for (unsigned i = 0; i < found && filled < capacity; ++i) {
        const KovLinePrnPrinterInfo& info = list[i];
        for (std::size_t m = 0; m < led::kModelCount; ++m) {
            const led::Model& model = led::kModels[m];
            if (info.vendorId != model.vendorId || info.productId < model.productFirst ||
                info.productId > model.productLast) {
                continue;
            }
            if (listed[m] < model.maximum) {
                led::WriteEntry(buffer + filled * PRINTCORE_PRINTER_ENTRY_SIZE, info, model, listed[m]);
                ++listed[m];
                ++filled;
            }
            break;
        }
    }
    return static_cast<int32_t>(filled);
}
