// Opening one of the maker's line printers (or the bootloader it turned
// into) by its position among the listed ones or by a device-path fragment.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/usb/usb.h"
#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/prnio.h"
#include "printcore/device/prnlog.h"

namespace prnio_handleget_detail {

// Class-1 line printers and bootloaders of the maker's vendor ids, products
// 101 to 104 and the bootloader products 12285, 57105 and 64; the first two
// listed are the positions 1 and 2 a printer is opened by.
constexpr unsigned kLinePrinterFilter = 0x1001E00;
constexpr unsigned kMaxEntries = 2;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Device paths compare as the platform compares them: without regard to case.
bool ContainsNoCase(const char* text, const char* part) {
    const std::size_t n = std::strlen(text), m = std::strlen(part);
    for (std::size_t i = 0; i + m <= n; ++i) {
        std::size_t k = 0;
        while (k < m && Lower(text[i + k]) == Lower(part[k])) ++k;
        if (k == m) return true;
    }
    return false;
}

// The part of a device path behind its second "#" (at most 512 characters).
void FragmentCopy(const char* path, char* out) {
    const char* first = std::strchr(path, '#');
    const char* second = first != nullptr ? std::strchr(first + 1, '#') : nullptr;
    const char* from = second != nullptr ? second + 1 : "";
    std::strncpy(out, from, 512);
    out[512] = '\0';
}

}  // namespace prnio_handleget_detail

int PrnIoHandleGet(int printerId, std::intptr_t* handle, const char* fragment, char* fragmentOut) {
    using namespace prnio_handleget_detail;
    static const char* const kName = "PrnIoHandleGet";
    if (handle != nullptr) *handle = KOVLINEPRN_NO_DEVICE;
    if (printerId < 1 || printerId > static_cast<int>(kMaxEntries) || handle == nullptr) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Error - prnio.c::PrnIoHandleGet() - Invalid Printer ID %d\n", printerId);
        return 1;
    }
    KovLinePrnPrinterInfo entries[kMaxEntries];
    unsigned found = 0;
    KovLinePrnEnumPrinters(kLinePrinterFilter, entries, kMaxEntries, &found);

    std::vector<const KovLinePrnPrinterInfo*> candidates;
    if (fragment != nullptr) {
        for (unsigned i = 0; i < found; ++i)
            if (ContainsNoCase(entries[i].devicePath, fragment)) candidates.push_back(&entries[i]);
    } else if (static_cast<unsigned>(printerId) <= found) {
        candidates.push_back(&entries[printerId - 1]);
    }
    int error = ENOENT;
    // No such printer connected, unless an open of another candidate said more.
    if (candidates.empty()) KovLinePrnOpenErrorNote(ENODEV);
    for (const KovLinePrnPrinterInfo* entry : candidates) {
        auto device = kov::usb::UsbDevice::Open(entry->devicePath, &error);
        if (device) {
            *handle = PrnIoHandleAdd(std::move(device));
            if (fragmentOut != nullptr) FragmentCopy(entry->devicePath, fragmentOut);
            return 0;
        }
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s can't open printer %s (error: %d)\n", printerId, kName,
                     entry->devicePath, error);
        KovLinePrnOpenErrorNote(error == ENOENT ? ENODEV : error);
        // Without a fragment there is only the one position to try.
    }
    PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Error - prnio.c::PrnIoHandleGet() - Open device id %d failed (error %d)\n",
                 printerId, error);
    return 1;
}
