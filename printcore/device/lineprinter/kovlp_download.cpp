// The Download slot of the line printers (printer ids 1 and 2): the checks
// of the firmware file against the printer, the switch into its bootloader,
// the flash by the bootloader's controller (AT5130 or Cortex-M3 DFU) and the
// reopen in printer mode; the file helpers and the switches are the shared
// ones of printcore/device/prndl.
#include <strings.h>

#include <cstdint>
#include <memory>

#include "printcore/device/lineprinter/kovlp.h"
#include "printcore/device/prndl/at5130.h"
#include "printcore/device/prndl/cortexm3.h"
#include "printcore/device/prndl/prndl.h"
#include "printcore/device/prnio.h"
#include "printcore/device/prnlog.h"

namespace kovlp_download_detail {

const char* const kDownload = "KovLinePrnDownloadIntern";
constexpr std::size_t kPathSize = 512;
constexpr std::size_t kTypeSize = 256;

// The checks in front of a download: 0 to go on, 1 when the printer already
// has this firmware (the download ends with 0), -10 on a failure.
int DownloadCheck(KovLinePrnPrinter* rec, const char* model, const char* path, int fileVersion, int force) {
    const int id = rec->printerId;
    int korvane = 0;
    if (PrnDlIsKorvaneFirmware(path, &korvane) != 0) return KOVLINEPRN_ERR_GENERAL;
    // Force skips the version compare; a file with the maker's header must fit the printer anyway.
    const bool checkVersion = force == 0;
    const bool checkType = force == 0 || korvane == 1;
    int printerVersion = 0;
    if (checkVersion) {
        if (KovLinePrnBootloaderModeCheck(rec) != 0) {
            KovLinePrnVersion v{};
            if (KovLinePrnVersionGetIntern(rec, &v) < 0) {
                PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Read version from printer failed!\n", id,
                             kDownload);
                return KOVLINEPRN_ERR_GENERAL;
            }
            printerVersion = v.major * 100 + v.minor;
        }
        PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Firmware version in printer = %d\n", id, kDownload,
                     printerVersion / 100);
    }
    if (checkType) {
        char type[kTypeSize];
        if (KovLinePrnFileTypeGet(path, type, sizeof type) != 0) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Read type from file %s failed!\n", id, kDownload,
                         path);
            return KOVLINEPRN_ERR_GENERAL;
        }
        PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Firmware type in file       = %s\n", id, kDownload, type);
        if (strcasecmp(type, model) != 0) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - File type and printer type are different!\n", id,
                         kDownload);
            return KOVLINEPRN_ERR_GENERAL;
        }
    }
    if (checkVersion && printerVersion == fileVersion) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Warning - File version and printer version are the same!\n",
                     id, kDownload);
        return 1;
    }
    return 0;
}

// Hands the image to the routine of the bootloader that is open.
int Flash(KovLinePrnPrinter* rec, const char* path, std::uint8_t* image, std::size_t length) {
    const int id = rec->printerId;
    KovLinePrnDeviceId dev{};
    if (KovLinePrnDeviceIdGet(rec, &dev) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - get device type\n", id, kDownload);
        return KOVLINEPRN_ERR_GENERAL;
    }
    const std::uint16_t v = dev.vendorId, p = dev.productId;
    const bool at5130 = v == PRNDL_AT5130_VENDOR && p == PRNDL_AT5130_PRODUCT;
    const bool dfu = (v == PRNDL_STM_VENDOR && p == PRNDL_STM_PRODUCT) || (v == PRNDL_KOV_VENDOR && p == PRNDL_KOV_M3_PRODUCT);
    if (!at5130 && !dfu) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - unknown printer device 0x%x:0x%x\n", id, kDownload, v, p);
        return KOVLINEPRN_ERR_GENERAL;
    }
    PrnDlFlashLog(rec, kDownload, path, image, length);
    const int r = at5130 ? AT5130Update(rec, image, length) : CortexM3Update(rec, image, length);
    return r != 0 ? KOVLINEPRN_ERR_GENERAL : 0;
}

}  // namespace kovlp_download_detail

using namespace kovlp_download_detail;

int KovLinePrnDownloadIntern(KovLinePrnPrinter* rec, const char* folder, int force) {
    const int id = rec->printerId;
    const char* model = KovLinePrnGetPrinterFileName(rec);
    if (model == nullptr) {
        PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Error - get printer file name\n", id, kDownload);
        return KOVLINEPRN_ERR_GENERAL;
    }
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Firmware type in printer    = %s\n", id, kDownload, model);
    char path[kPathSize];
    if (KovLinePrnFirmwareFileNameBuild(model, folder, path, sizeof path) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - get firmware file name!\n", id, kDownload);
        return KOVLINEPRN_ERR_GENERAL;
    }
    int fileVersion = 0;
    if (PrnDlFileVersionGet(path, &fileVersion) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Read version from file %s failed!\n", id, kDownload,
                     path);
        return KOVLINEPRN_ERR_GENERAL;
    }
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Firmware version in file    = %d\n", id, kDownload, fileVersion);
    const int check = DownloadCheck(rec, model, path, fileVersion, force);
    if (check != 0) return check < 0 ? check : 0;

    // The image is read before the switch: a file that cannot be flashed
    // never takes the printer into its bootloader.
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Reading firmware from file.. \n", id, kDownload);
    std::unique_ptr<std::uint8_t[]> image(new std::uint8_t[PRNDL_IMAGE_SIZE]);
    std::size_t length = 0;
    if (PrnDlLoadFirmware(path, image.get(), PRNDL_IMAGE_SIZE, &length) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - load firmware from file %s into buffer failed!\n", id,
                     kDownload, path);
        return KOVLINEPRN_ERR_GENERAL;
    }
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Switching into download mode.. \n", id, kDownload);
    int result = 0;
    if (PrnDlStartBootloader(rec, model, fileVersion) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Switching printer into download mode failed!\n", id,
                     kDownload);
        result = KOVLINEPRN_ERR_GENERAL;
    } else {
        result = Flash(rec, path, image.get(), length);
    }
    // The printer comes back in printer mode whatever happened.
    if (PrnDlReopenKorvanePrinter(rec) == KOVLINEPRN_ERR_GENERAL) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Getting printer handle failed!\n", id, kDownload);
        return KOVLINEPRN_ERR_GENERAL;
    }
    KovLinePrnFeatureListsRead(rec);
    return result;
}
