// The R5 firmware download: the firmware file is checked against the
// printer, the printer is switched into its bootloader (0x11B2:0x0041) with
// "Firmware.Update", the image is flashed over DFU (CortexM3Update) and the
// printer is opened again in printer mode with every setting sent anew.
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/clock/clock.h"
#include "printcore/device/kovlineprn_internal.h"
#include "printcore/device/prndl/cortexm3.h"
#include "printcore/device/prndl/prndl.h"
#include "printcore/device/prnio.h"
#include "printcore/device/prnlog.h"
#include "printcore/device/r5/kovr5.h"

namespace r5_download_detail {

// These bounds give the printer time to leave the bus and come back as another USB device.
// Entering the bootloader gets 10 rounds with a sleep after each failed one, about 5 s; coming
// back gets 20 rounds with a sleep before each but the first, about 9.5 s.
constexpr int kBootRounds = 10;
constexpr int kReopenRounds = 20;
constexpr std::int64_t kRoundMs = 500;

// Opens the first listed device of a selection: true when one opened.
bool OpenListed(KovLinePrnPrinter* rec, unsigned selection, unsigned maximum, KovLinePrnPrinterInfo* infos,
                unsigned* found) {
    *found = 0;
    // This only lists devices; the caller opens one itself from infos. The result of the call is
    // ignored: found was set to 0 beforehand, so an enumeration that fails without setting it
    // counts as an empty list.
    KovLinePrnEnumPrinters(selection, infos, maximum, found);
    return *found > 0;
}

}  // namespace r5_download_detail

// Sends the update command, then looks for the bootloader in rounds, because the switched printer
// comes back under another product id and needs a new handle. On return 0 rec->device is a
// bootloader handle; on return 1 it may be closed, so the caller has to reopen the printer in both
// cases.
int PrnR5StartBootloader(KovLinePrnPrinter* rec) {
    static const char* const kName = "PrnR5StartBootloader";
    const int id = rec->printerId;
    // A printer already in its bootloader gets no command and keeps its handle.
    if (KovR5PrnInBootloader(rec)) return 0;
    const KovR5PrnCommand* update = KovR5PrnCommandFind("Firmware.Update");
    char line[R5_LINE_MAX];
    const int n = KovR5PrnCommandFormat(line, sizeof line, update);
    // A length of 0 means the line could not be built, and a short write counts as a failure too,
    // since half a command would switch nothing. The old handle is still open on this path.
    if (n == 0 || KovLinePrnDataWrite(rec, line, n) != n) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - start bootloader failed (error %d)\n", id, kName, EIO);
        return 1;
    }
    for (int round = 0; round < r5_download_detail::kBootRounds; ++round) {
        // The handle belongs to the device as it was before the switch, or to a failed attempt of
        // the last round. Clearing the field after closing keeps a later round from closing it
        // twice.
        if (rec->device != KOVLINEPRN_NO_DEVICE) PrnIoHandleClose(rec->device);
        rec->device = KOVLINEPRN_NO_DEVICE;
        // Two slots let a second bootloader show up as found == 2. With two of them listed nothing
        // tells which one is this printer, so the round fails instead of picking one to flash.
        KovLinePrnPrinterInfo infos[2];
        unsigned found = 0;
        if (r5_download_detail::OpenListed(rec, R5_SELECT_BOOTLOADER, 2, infos, &found) && found == 1 &&
            PrnIoR5HandleGet(infos[0].devicePath, &rec->device) == 1 && KovR5PrnInBootloader(rec)) {
            // From here the record carries the bootloader's identification, until the reopen in
            // printer mode replaces it.
            KovLinePrnDeviceIdGet(rec, rec->deviceId.get());
            return 0;
        }
        kov::ClockSleepMs(r5_download_detail::kRoundMs);
    }
    PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Start bootloader failed\n", id, kName);
    return 1;
}

// Tries the listed printers in each round until one can be opened, is no bootloader and is not
// held by another R5 record, then resynchronises it. It may be called with the device open, closed
// or still in the bootloader, because each round starts by dropping the handle.
int PrnR5ReopenInPrinterMode(KovLinePrnPrinter* rec) {
    static const char* const kName = "PrnR5ReopenInPrinterMode";
    const int id = rec->printerId;
    for (int round = 0; round < r5_download_detail::kReopenRounds; ++round) {
        if (round > 0) kov::ClockSleepMs(r5_download_detail::kRoundMs);
        if (rec->device != KOVLINEPRN_NO_DEVICE) PrnIoHandleClose(rec->device);
        rec->device = KOVLINEPRN_NO_DEVICE;
        KovLinePrnPrinterInfo infos[2];
        unsigned found = 0;
        // An empty list is normal while the printer restarts, so it only costs this round.
        if (!r5_download_detail::OpenListed(rec, R5_SELECT_PRINTER, 2, infos, &found)) continue;
        for (unsigned i = 0; i < found; ++i) {
            if (PrnIoR5HandleGet(infos[i].devicePath, &rec->device) != 1) continue;
            KovLinePrnDeviceId device{};
            // An identification that can't be read does not rule the device out. The record then
            // keeps its former one, and the in-use check below compares that serial number.
            const bool known = KovLinePrnDeviceIdGet(rec, &device) == 0;
            const bool boot = known && device.vendorId == R5_VENDOR && device.productId == R5_BOOT_PRODUCT;
            // Must come before the in-use check, which compares the serial number stored in the
            // record.
            if (known) *rec->deviceId = device;
            if (boot || KovR5PrnDeviceInUse(rec)) {
                PrnIoHandleClose(rec->device);
                rec->device = KOVLINEPRN_NO_DEVICE;
                continue;
            }
            // Marks every setting as unsent before the resynchronisation, since the restarted
            // printer can't be relied on to remember what was sent earlier.
            rec->params->dirty = KOVLINEPRN_DIRTY_ALL;
            const int result = rec->backend.resync != nullptr ? rec->backend.resync(rec) : KovR5PrnResyncIntern(rec);
            // A resynchronisation that ends in the general error is final: neither the remaining
            // devices nor the remaining rounds are tried. Other results go to the caller as they
            // are, negative ones included.
            if (result != KOVLINEPRN_ERR_GENERAL) return result;
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - open printer in korvane mode failed\n", id,
                         kName);
            return KOVLINEPRN_ERR_GENERAL;
        }
    }
    PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - open printer in korvane mode failed\n", id, kName);
    return KOVLINEPRN_ERR_GENERAL;
}

// Works in two halves. Up to the switch each failure returns at once, because the printer has not
// left printer mode by this call; after it failures are only noted in result, so that the reopen
// runs in every case.
int KovR5PrnDownloadIntern(KovLinePrnPrinter* rec, const char* fileOrFolder, int force) {
    static const char* const kName = "KovR5PrnDownloadIntern";
    const int id = rec->printerId;
    const char* model = KovLinePrnGetPrinterFileName(rec);
    if (model == nullptr) {
        PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Error - get printer file name\n", id, kName);
        return KOVLINEPRN_ERR_GENERAL;
    }
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Firmware type in printer    = %s\n", id, kName, model);
    char path[512] = {};
    // An empty path counts as a failure even when the call reports success.
    if (KovLinePrnFirmwareFileNameBuild(model, fileOrFolder, path, sizeof path) != 0 || path[0] == '\0') {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - get firmware file name!\n", id, kName);
        return KOVLINEPRN_ERR_GENERAL;
    }
    int fileVersion = 0;
    if (PrnDlFileVersionGet(path, &fileVersion) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Read version from file %s failed!\n", id, kName, path);
        return KOVLINEPRN_ERR_GENERAL;
    }
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Firmware version in file    = %d\n", id, kName, fileVersion);
    // Force skips the printer's version, the type comparison and the equal-version exit. The
    // file's version must still be readable and the image must still fit.
    if (force == 0) {
        int printerVersion = 0;
        // A bootloader does not answer the version command, so its version stays 0 and a file with
        // any other version is flashed.
        if (!KovR5PrnInBootloader(rec)) {
            KovLinePrnVersion v{};
            if (KovR5PrnVersionGetIntern(rec, &v) < 0) {
                PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Read version from printer failed!\n", id,
                             kName);
                return KOVLINEPRN_ERR_GENERAL;
            }
            // The same scale as the file's version: major 1 and minor 7 give 107.
            printerVersion = v.major * 100 + v.minor;
        }
        PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Firmware version in printer = %d\n", id, kName,
                     printerVersion);
        char type[256] = {};
        if (KovLinePrnFileTypeGet(path, type, sizeof type) != 0) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Read type from file %s failed!\n", id, kName, path);
            return KOVLINEPRN_ERR_GENERAL;
        }
        PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Firmware type in file       = %s\n", id, kName, type);
        // Checked before the versions, so a file for another type is an error even when its
        // version equals the printer's.
        if (strcasecmp(type, model) != 0) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - File type and printer type are different!\n", id,
                         kName);
            return KOVLINEPRN_ERR_GENERAL;
        }
        // Nothing to do is a success: 0 is returned without a switch or a restart.
        if (printerVersion == fileVersion) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Warning - File version and printer version are the same!\n",
                         id, kName);
            return 0;
        }
    }
    // The image is read before the printer is touched: one that does not fit
    // the application area is refused, never cut.
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Reading firmware from file.. \n", id, kName);
    std::vector<std::uint8_t> image(PRNDL_IMAGE_SIZE);
    std::size_t length = 0;
    if (PrnDlLoadFirmware(path, image.data(), image.size(), &length) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - load firmware from file %s into buffer failed!\n", id,
                     kName, path);
        return KOVLINEPRN_ERR_GENERAL;
    }
    // The buffer size alone does not set the limit: a file may load completely and still be too
    // long for the application area, or hold no image at all.
    if (length == 0 || length > CORTEXM3_IMAGE_MAX) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - firmware image of %u bytes does not fit (at most %u)\n",
                     id, kName, static_cast<unsigned>(length), static_cast<unsigned>(CORTEXM3_IMAGE_MAX));
        return KOVLINEPRN_ERR_GENERAL;
    }
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Switching into download mode.. \n", id, kName);
    int result = 0;
    KovLinePrnDeviceId device{};
    if (PrnR5StartBootloader(rec) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Switching printer into download mode failed!\n", id,
                     kName);
        result = KOVLINEPRN_ERR_GENERAL;
    } else if (KovLinePrnDeviceIdGet(rec, &device) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Error - get device type\n", id, kName);
        result = KOVLINEPRN_ERR_GENERAL;
    } else if (device.vendorId != R5_VENDOR || device.productId != R5_BOOT_PRODUCT) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - unknown printer device 0x%x:0x%x\n", id, kName,
                     device.vendorId, device.productId);
        result = KOVLINEPRN_ERR_GENERAL;
    } else {
        PrnDlFlashLog(rec, kName, path, image.data(), length);
        if (CortexM3Update(rec, image.data(), length) != 0) result = KOVLINEPRN_ERR_GENERAL;
    }
    // The printer is opened again whatever happened before.
    if (PrnR5ReopenInPrinterMode(rec) < 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Getting printer handle failed!\n", id, kName);
        result = KOVLINEPRN_ERR_GENERAL;
    }
    return result;
}
