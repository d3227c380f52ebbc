// What the firmware downloads share: firmware files and their headers, the
// model of a printer, the switch into the bootloader and the reopen in
// printer mode.
#include "printcore/device/prndl/prndl.h"

#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock/clock.h"
#include "platform/folders/beneath.h"
#include "platform/folders/folders.h"
#include "platform/usb/usb.h"
#include "printcore/device/kovlineprn_internal.h"
#include "printcore/device/prnio.h"
#include "printcore/device/prnlog.h"

namespace prndl_detail {

// The longest path that fits has 511 characters, as the closing NUL takes one byte.
constexpr std::size_t kPathSize = 512;
// Ten attempts have nine gaps of 500 ms between them, so the sleeps add up to 4.5 s.
constexpr int kBootloaderAttempts = 10;
// Twenty attempts have nineteen gaps, which is 9.5 s of sleep.
constexpr int kReopenAttempts = 20;
constexpr std::int64_t kAttemptGapMs = 500;

// Reads the 256 header bytes; 0, or 1 after the caller's two messages.
int HeaderRead(const char* path, std::uint8_t (&header)[PRNDL_HEADER_SIZE], const char* openText, const char* readText,
               const char* name) {
    // A null name picks the formats without a leading %s, so both texts must fit the choice: name,
    // path and error number, or only path and error number.
    int fd = -1;
    if (PrnIoOpenFile(path, &fd) != 0) {
        if (name != nullptr)
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, openText, name, path, errno);
        else
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, openText, path, errno);
        return 1;
    }
    const int r = PrnIoReadHeader(fd, header, sizeof header);
    // The file is closed before the result is looked at, so neither path leaks the descriptor.
    PrnIoCloseFile(fd);
    if (r != 0) {
        if (name != nullptr)
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, readText, name, path, EIO);
        else
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, readText, path, EIO);
        return 1;
    }
    return 0;
}

// A null text counts as not containing the part. The match may lie anywhere in the text, so for a
// path the folder names count as well.
bool Contains(const char* text, const char* part) { return text != nullptr && std::strstr(text, part) != nullptr; }

// Closes the record's device when it is open.
void DeviceClose(KovLinePrnPrinter* rec) {
    // The handle is reset after the close, so a second call does nothing. The retry loops rely on
    // this when an attempt opened no device.
    if (rec->device != KOVLINEPRN_NO_DEVICE) PrnIoHandleClose(rec->device);
    rec->device = KOVLINEPRN_NO_DEVICE;
}

// The hardware flag of the host from libkovhal.so; false when there is none.
bool HardwareFlagGet(int* flag) {
    void* library = KovLinePrnLibraryLoad("kovhal.dll");
    if (library == nullptr) return false;
    // The function's address is valid only while the library is loaded, so the call comes before
    // the free. The flag is a plain int in the caller's memory and outlasts the unload.
    auto get = reinterpret_cast<int (*)(int*)>(KovLinePrnProcGet(library, "KovHalHwFlagGet"));
    const bool ok = get != nullptr && get(flag) == 0;
    KovLinePrnLibraryFree(library);
    return ok;
}

}  // namespace prndl_detail

using namespace prndl_detail;

// Vendor and product must match as a pair; a known product number under another vendor does not
// count.
bool PrnDlIsBootloaderId(std::uint16_t vendor, std::uint16_t product) {
    return (vendor == PRNDL_AT5130_VENDOR && product == PRNDL_AT5130_PRODUCT) ||
           (vendor == PRNDL_STM_VENDOR && product == PRNDL_STM_PRODUCT) ||
           (vendor == PRNDL_KOV_VENDOR && product == PRNDL_KOV_M3_PRODUCT);
}

// 0 means that the device is in its bootloader. A device in printer mode and a failed id request
// give the same error, so the result alone does not tell them apart.
int KovLinePrnBootloaderModeCheck(KovLinePrnPrinter* rec) {
    KovLinePrnDeviceId id{};
    if (KovLinePrnDeviceIdGet(rec, &id) != 0) return KOVLINEPRN_ERR_GENERAL;
    return PrnDlIsBootloaderId(id.vendorId, id.productId) ? 0 : KOVLINEPRN_ERR_GENERAL;
}

// The result is a string literal that must not be freed, or null for a failed request or an
// unknown device. It becomes part of the firmware file name and also selects the bootloader ids in
// PrnDlStartBootloader.
const char* KovLinePrnGetPrinterFileName(KovLinePrnPrinter* rec) {
    KovLinePrnDeviceId id{};
    if (KovLinePrnDeviceIdGet(rec, &id) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Error - get device type\n", rec->printerId,
                     "KovLinePrnGetPrinterFileName");
        return nullptr;
    }
    const std::uint16_t v = id.vendorId, p = id.productId;
    if (v == PRNDL_KOV_VENDOR) {
        // Several product ids can share one model name and with it one firmware file: 103 here and
        // the STM pair below both give brevik_m3.
        switch (p) {
        case 64: case 104: return "zt_m3";
        case 65: case 105: return "r5";
        case 101: return "melnar";
        case 102: return "brevik";
        case 103: return "brevik_m3";
        default: return nullptr;
        }
    }
    if (v == PRNDL_STM_VENDOR && p == PRNDL_STM_PRODUCT) return "brevik_m3";
    if (v == PRNDL_AT5130_VENDOR && p == PRNDL_AT5130_PRODUCT) {
        // The AT5130 bootloader serves two models: the host's hardware tells which.
        int flag = 0;
        // Without the host's flag the two models cannot be told apart, so no name is given rather
        // than a guessed one. A flag outside 1 to 3 ends in null too.
        if (!HardwareFlagGet(&flag)) return nullptr;
        if (flag == 1 || flag == 2) return "brevik";
        if (flag == 3) return "melnar";
    }
    return nullptr;
}

int KovLinePrnFirmwareFileNameBuild(const char* model, const char* folder, char* path, std::size_t size) {
    static const char* const kName = "KovLinePrnFirmwareFileNameBuild";
    if (path == nullptr || size == 0 || model == nullptr) return KOVLINEPRN_ERR_GENERAL;
    // The path is emptied before the folder is checked, so a refused folder leaves an empty string
    // and no stale name.
    path[0] = '\0';
    const std::string root = kov::FolderGet(kov::Folder::Firmware);
    std::string dir = root;
    if (folder != nullptr && folder[0] != '\0') {
        // A caller's folder must be a folder below the firmware folder,
        // reached without links; the file itself is opened beneath the
        // firmware folder when it is read (PrnIoOpenFile).
        std::string relative;
        const std::string local = PrnIoPathToLocal(folder);
        // The comparison of the paths comes first, and the folder is opened only if that passes.
        // The open is what catches links, which the text of a path does not show.
        int refused = kov::PathBeneath(root, local, &relative);
        if (refused == 0) refused = kov::BeneathFd(kov::OpenBeneath(root, relative, kov::Beneath::Folder)).error();
        if (refused != 0) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID:    %s Error - firmware folder %s lies outside %s (%s)\n", kName,
                         folder, root.c_str(), kov::BeneathCause(refused));
            return KOVLINEPRN_ERR_GENERAL;
        }
        // An empty relative path means that the caller named the firmware folder itself, so
        // nothing is added.
        if (!relative.empty()) dir += "/" + relative;
        if (dir.size() + 1 + std::strlen("prusbprg_") + std::strlen(model) + 4 >= size) return 0;
    }
    std::string file = dir;
    // The separator is added only if the folder does not end in one. For model r5 the name becomes
    // the folder, a slash and prusbprg_r5.bin.
    if (file.back() != '/' && file.back() != '\\') file += '/';
    file += "prusbprg_";
    file += model;
    file += ".bin";
    // The size must leave room for the NUL, which the copy below takes along with its + 1.
    if (file.size() >= size) return KOVLINEPRN_ERR_GENERAL;
    std::memcpy(path, file.c_str(), file.size() + 1);
    return 0;
}

// The type is the third word of the header's first line. With fewer than three words the call
// fails and type stays empty.
int KovLinePrnFileTypeGet(const char* path, char* type, std::size_t size) {
    if (path == nullptr || type == nullptr || size == 0) return KOVLINEPRN_ERR_GENERAL;
    type[0] = '\0';
    std::uint8_t header[PRNDL_HEADER_SIZE];
    if (HeaderRead(path, header, "Error - prndl.c::KovLinePrnFileTypeGet() - Open file %s failed (error %d)\n",
                   "Error - prndl.c::KovLinePrnFileTypeGet() - Read header from %s failed (error %d)\n", nullptr) != 0)
        return KOVLINEPRN_ERR_GENERAL;
    // Words are separated by blanks; the text ends at a NUL, CR or LF.
    std::size_t end = 0;
    while (end < sizeof header && header[end] != 0 && header[end] != '\r' && header[end] != '\n') ++end;
    // For the text AAA, two blanks, BB, one blank and C, the line ends at offset 9. The third word
    // starts at offset 8 and has length 1, because a run of blanks separates just once.
    int word = 0;
    std::size_t i = 0;
    while (i < end) {
        while (i < end && header[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < end && header[i] != ' ') ++i;
        // Blanks at the end of the line lead here with no word behind them; without the break an
        // empty word would be counted.
        if (i == start) break;
        if (++word == 3) {
            const std::size_t n = i - start;
            // A word that does not fit with its NUL is refused, not cut, so a caller cannot take a
            // shortened type for a real one.
            if (n >= size) return KOVLINEPRN_ERR_GENERAL;
            std::memcpy(type, header + start, n);
            type[n] = '\0';
            return 0;
        }
    }
    return KOVLINEPRN_ERR_GENERAL;
}

// The result packs major and minor into one number, major times 100 plus minor, which the callers
// split again with / 100 and % 100.
int PrnDlFileVersionGet(const char* path, int* version) {
    if (path == nullptr || version == nullptr) return KOVLINEPRN_ERR_GENERAL;
    std::uint8_t h[PRNDL_HEADER_SIZE];
    if (HeaderRead(path, h, "Error - prndl.c::%s - Open file %s failed (error %d)\n",
                   "Error - prndl.c::%s - Read header from %s failed (error %d)\n", "PrnDlFileVersionGet") != 0)
        return KOVLINEPRN_ERR_GENERAL;
    auto digit = [&](int at) { return static_cast<int>(h[at]) - '0'; };
    // The version starts at offset 8, behind the eight bytes that PrnDlIsKorvaneFirmware compares.
    // For the M3 models offset 9 is skipped, so 2.15 gives 215. The other headers hold two digits
    // and the major is fixed at 1, so 37 gives 137.
    if (Contains(path, "brevik_m3") || Contains(path, "zt_m3"))
        *version = 100 * digit(8) + 10 * digit(10) + digit(11);
    else
        *version = 100 + 10 * digit(8) + digit(9);
    return 0;
}

// The result tells whether the header could be read, and the flag holds the answer. A file without
// the mark is no error: it gives 0 with flag 0.
int PrnDlIsKorvaneFirmware(const char* path, int* flag) {
    if (flag != nullptr) *flag = 0;
    std::uint8_t h[PRNDL_HEADER_SIZE];
    if (path == nullptr || flag == nullptr ||
        HeaderRead(path, h, "Error - prndl.c::PrnDlIsKorvaneFirmware() - Open file %s failed (error %d)\n",
                   "Error - prndl.c::PrnDlIsKorvaneFirmware() - Read header from %s failed (error %d)\n", nullptr) != 0)
        return 1;
    *flag = std::memcmp(h, PRNDL_MARK, 8) == 0 ? 1 : 0;
    return 0;
}

// On failure the length stays 0 even if part of the file is already in the buffer, so only a
// result of 0 makes the buffer usable.
int PrnDlLoadFirmware(const char* path, std::uint8_t* buffer, std::size_t size, std::size_t* length) {
    if (length != nullptr) *length = 0;
    // The buffer must take a full PRNDL_IMAGE_SIZE even for a smaller file, since the loop below
    // may fill it up to that size.
    if (buffer == nullptr || length == nullptr || size < PRNDL_IMAGE_SIZE) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR,
                     "Error - prndl.c::PrnDlLoadFirmware() - buffer is to short, should be at least %d !\n",
                     static_cast<int>(PRNDL_IMAGE_SIZE));
        return 1;
    }
    int korvane = 0;
    if (PrnDlIsKorvaneFirmware(path, &korvane) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Error - prndl.c::PrnDlLoadFirmware() - Checking korvane firmware in %s failed!\n",
                     path);
        return 1;
    }
    int fd = -1;
    if (PrnIoOpenFile(path, &fd) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Error - prndl.c::PrnDlLoadFirmware() - Open file %s failed!\n", path);
        return 1;
    }
    int result = 0;
    // Only a file with the mark has a header to skip; without it the image starts at the first
    // byte.
    if (korvane && PrnIoSeekFile(fd, static_cast<long>(PRNDL_HEADER_SIZE)) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Error - prndl.c::PrnDlLoadFirmware() - Seek in file %s failed!\n", path);
        result = 1;
    }
    std::size_t total = 0;
    // One read may give less than asked for, so the loop goes on until the buffer is full or a
    // read brings no bytes, which is the end of the file.
    while (result == 0 && total < PRNDL_IMAGE_SIZE) {
        std::size_t got = 0;
        if (PrnIoReadFile(fd, buffer + total, PRNDL_IMAGE_SIZE - total, &got) != 0) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Error - prndl.c::PrnDlLoadFirmware() - Read firmware from file %s failed!\n",
                         path);
            result = 1;
        }
        if (got == 0) break;
        total += got;
    }
    if (result == 0) {
        // An image that does not fit is refused, never cut and flashed in part.
        std::uint8_t more = 0;
        std::size_t extra = 0;
        // A full buffer alone does not show whether the file ends there, so one more byte is asked
        // for. A file of exactly PRNDL_IMAGE_SIZE bytes passes, and one byte more is refused.
        if (total == PRNDL_IMAGE_SIZE && PrnIoReadFile(fd, &more, 1, &extra) == 0 && extra > 0) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR,
                         "Error - prndl.c::PrnDlLoadFirmware() - Firmware in %s is longer than %d bytes!\n", path,
                         static_cast<int>(PRNDL_IMAGE_SIZE));
            result = 1;
        } else if (total == 0) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Error - prndl.c::PrnDlLoadFirmware() - No firmware in %s!\n", path);
            result = 1;
        }
    }
    PrnIoCloseFile(fd);
    if (result == 0) *length = total;
    return result;
}

void PrnDlFlashLog(const KovLinePrnPrinter* rec, const char* name, const char* path, const std::uint8_t* image,
                   std::size_t length) {
    // The inner call with Z_NULL gives zlib's start value. The sum covers the image exactly as
    // passed in, so it can be compared with that of a file only if the header is left out there
    // too.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), image, static_cast<uInt>(length));
    PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Flashing %s: %u bytes, CRC-32 %08X\n", rec->printerId, name, path,
                 static_cast<unsigned>(length), static_cast<unsigned>(crc));
}

int PrnDlStartBootloader(KovLinePrnPrinter* rec, const char* model, int fileVersion) {
    static const char* const kName = "PrnDlStartBootloader";
    // A device that is already in its bootloader needs no request, so the switch can be repeated
    // after an update that broke off.
    if (KovLinePrnBootloaderModeCheck(rec) == 0) return 0;
    // Version 215 is sent as 00 10 02 0F: two fixed bytes, then major and minor.
    const std::uint8_t request[4] = {0x00, 0x10, static_cast<std::uint8_t>(fileVersion / 100),
                                     static_cast<std::uint8_t>(fileVersion % 100)};
    if (KovLinePrnDataWrite(rec, request, 4) != 4) {
        // The record may have no usable device, so the pointer is tested before its last error is
        // read, and ENODEV is logged in its place.
        kov::usb::UsbDevice* device = PrnIoDeviceGet(rec->device);
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - start bootloader failed (error %d)\n", rec->printerId,
                     kName, device != nullptr ? device->LastError() : ENODEV);
        return 1;
    }
    // A vendor of 0 stands for an unknown model. The path then stays empty, the loop opens nothing
    // and the call ends in the failure below.
    unsigned vendor = 0, product = 0;
    if (std::strcmp(model, "melnar") == 0 || std::strcmp(model, "brevik") == 0) {
        vendor = PRNDL_AT5130_VENDOR;
        product = PRNDL_AT5130_PRODUCT;
    } else if (std::strcmp(model, "brevik_m3") == 0) {
        vendor = PRNDL_STM_VENDOR;
        product = PRNDL_STM_PRODUCT;
    } else if (std::strcmp(model, "zt_m3") == 0) {
        vendor = PRNDL_KOV_VENDOR;
        product = PRNDL_KOV_M3_PRODUCT;
    } else if (std::strcmp(model, "r5") == 0) {
        vendor = PRNDL_KOV_VENDOR;
        product = PRNDL_KOV_R5_PRODUCT;
    }
    char path[640] = {};
    if (vendor != 0)
        std::snprintf(path, sizeof path, "\\\\?\\usb#vid_%04x&pid_%04x#%s", vendor, product, rec->deviceFragment);
    for (int attempt = 0; attempt < kBootloaderAttempts; ++attempt) {
        if (attempt > 0) kov::ClockSleepMs(kAttemptGapMs);
        // The old handle belongs to the device as it was before the switch. Later rounds also
        // close a device that opened but did not pass the bootloader check.
        DeviceClose(rec);
        if (path[0] != '\0' && PrnIoHandleGet(rec->printerId, &rec->device, path, rec->deviceFragment) == 0 &&
            KovLinePrnBootloaderModeCheck(rec) == 0)
            return 0;
    }
    PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Start bootloader failed\n", rec->printerId, kName);
    return 1;
}

// This is the way back from PrnDlStartBootloader: it polls until a device opens that does not
// answer as a bootloader, then sends the settings through resync.
int PrnDlReopenKorvanePrinter(KovLinePrnPrinter* rec) {
    static const char* const kName = "PrnDlReopenKorvanePrinter";
    for (int attempt = 0; attempt < kReopenAttempts; ++attempt) {
        if (attempt > 0) kov::ClockSleepMs(kAttemptGapMs);
        DeviceClose(rec);
        // An empty fragment is passed as null, so that it is not used as a search text.
        const char* fragment = rec->deviceFragment[0] != '\0' ? rec->deviceFragment : nullptr;
        if (PrnIoHandleGet(rec->printerId, &rec->device, fragment, rec->deviceFragment) != 0) continue;
        // The device is still in its bootloader. The next round closes this handle before it tries
        // again.
        if (KovLinePrnBootloaderModeCheck(rec) == 0) continue;
        // Back in printer mode: every setting goes to the printer again.
        rec->params->dirty = KOVLINEPRN_DIRTY_ALL;
        const int r = rec->backend.resync != nullptr ? rec->backend.resync(rec) : KOVLINEPRN_ERR_GENERAL;
        // Only the general error counts as failure here; any other code from resync goes to the
        // caller unchanged.
        if (r != KOVLINEPRN_ERR_GENERAL) return r;
        // A failed resync is not retried. The device stays open in the record.
        break;
    }
    PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - open printer in korvane mode failed\n", rec->printerId,
                 kName);
    return KOVLINEPRN_ERR_GENERAL;
}

// The version comes from the firmware file that fits the connected model, not from the printer.
// The device is asked only for its ids, to find the model name.
int KovLinePrnFileVersionGetIntern(KovLinePrnPrinter* rec, const char* folder, KovLinePrnVersion* version) {
    static const char* const kName = "KovLinePrnFileVersionGetIntern";
    const int id = rec->printerId;
    if (version == nullptr) {
        PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Error - no valid version ptr\n", id, kName);
        return KOVLINEPRN_ERR_GENERAL;
    }
    // A caller that ignores the result reads version 0.0 after a failure, not leftover memory.
    std::memset(version, 0, sizeof *version);
    const char* model = KovLinePrnGetPrinterFileName(rec);
    if (model == nullptr) {
        PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Error - get printer file name\n", id, kName);
        return KOVLINEPRN_ERR_GENERAL;
    }
    char path[kPathSize];
    int value = 0;
    if (KovLinePrnFirmwareFileNameBuild(model, folder, path, sizeof path) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - get firmware file name!\n", id, kName);
        return KOVLINEPRN_ERR_GENERAL;
    }
    if (PrnDlFileVersionGet(path, &value) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Read version from file %s failed!\n", id, kName, path);
        return KOVLINEPRN_ERR_GENERAL;
    }
    // Minor first, then major.
    auto* bytes = reinterpret_cast<std::uint8_t*>(version);
    // 215 is stored as 15 and then 2. The structure is filled through a byte pointer, so its first
    // two bytes must stay minor and major.
    bytes[0] = static_cast<std::uint8_t>(value % 100);
    bytes[1] = static_cast<std::uint8_t>(value / 100);
    return 0;
}
