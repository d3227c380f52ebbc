// What the firmware downloads of the maker's USB printers share: finding
// the firmware file that fits the connected printer, reading its header
// (version, type), loading the image, switching the printer into its USB
// bootloader and reopening it in printer mode afterwards. The flashing
// routines by controller are at5130.h and cortexm3.h; each back-end's own
// Download slot runs them in its order.
//
// Firmware files are "prusbprg_<model>.bin" in the firmware folder
// (KOV_FIRMWARE_DIR, default $KOV_ROOT/korvane/printer/fw). A folder given
// by a caller must lie inside that folder, and the file it names too (links
// are followed before the check). A file starting with "prusbprg" carries
// the maker's 256-byte header and its image from byte 256; any other file is
// an image from its first byte. Images hold at most 32768 bytes; a longer
// file is refused.
//
// Results: the slot and the KovLinePrn* helpers give 0 or -10; the PrnDl* helpers 0 or 1.
// Everything runs on the printer's worker thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "printcore/device/kovlineprn_backend.h"

inline constexpr std::size_t PRNDL_HEADER_SIZE = 256;
inline constexpr std::size_t PRNDL_IMAGE_SIZE = 32768;
inline constexpr const char PRNDL_MARK[] = "prusbprg";  // the first 8 bytes of a maker's file

// ---- the FileVersionGet slot of the line and R5 printers --------------------
// FileVersionGet (worker command 26): the 6-byte output is cleared, then byte
// 0 = version mod 100 (minor), byte 1 = version / 100 (major).
int KovLinePrnFileVersionGetIntern(KovLinePrnPrinter* rec, const char* folder, KovLinePrnVersion* version);

// ---- helpers of the downloads (line printers, R5, GeBE, Bixolon) ---------------
// The model name of the printer's firmware ("melnar", "brevik", "brevik_m3",
// "zt_m3", "r5") from its device identification (read anew) and, for the
// AT5130 bootloader 0x03EB:0x2FFD, the host's hardware flag from
// libkovhal.so (1 and 2 "brevik", 3 "melnar"); null when none fits.
const char* KovLinePrnGetPrinterFileName(KovLinePrnPrinter* rec);
// The firmware file path of a model in the folder (none: the firmware
// folder); the folder must resolve inside the firmware folder. 0 or -10.
int KovLinePrnFirmwareFileNameBuild(const char* model, const char* folder, char* path, std::size_t size);
// The firmware type name: the third blank-separated word of the header (a
// word ends at a blank, NUL, CR or LF within the 256 bytes); 0 or -10.
int KovLinePrnFileTypeGet(const char* path, char* type, std::size_t size);
// The file's version (header digits; "brevik_m3" and "zt_m3" files: 100 x
// d8 + 10 x d10 + d11, others 100 + 10 x d8 + d9); 0 or -10.
int PrnDlFileVersionGet(const char* path, int* version);
// flag = 1 when the file starts with "prusbprg"; 0, or 1 when it cannot be read.
int PrnDlIsKorvaneFirmware(const char* path, int* flag);
// Loads the image (behind the header of a maker's file) into buffer (at
// least 32768 bytes); a longer image is refused. 0, or 1 after a log line.
int PrnDlLoadFirmware(const char* path, std::uint8_t* buffer, std::size_t size, std::size_t* length);
// Sends 00 10 major minor of the file version and opens the bootloader that
// the printer turns into (up to 10 attempts, 500 ms apart). 0 or 1; a
// device that already is a bootloader gives 0 at once.
int PrnDlStartBootloader(KovLinePrnPrinter* rec, const char* model, int fileVersion);
// Opens the printer again in printer mode (up to 20 attempts, 500 ms apart)
// and resends every setting (the back-end's Resync with every dirty flag
// set): the Resync result, or -10.
int PrnDlReopenKorvanePrinter(KovLinePrnPrinter* rec);
// Logs a flash about to start at level 16: firmware path, image size and
// its zlib CRC-32 ("Pr-ID: %d  %s Flashing %s: %u bytes, CRC-32 %08X\n").
void PrnDlFlashLog(const KovLinePrnPrinter* rec, const char* name, const char* path, const std::uint8_t* image,
                   std::size_t length);

// ---- bootloader ids ---------------------------------------------------------------
inline constexpr std::uint16_t PRNDL_AT5130_VENDOR = 0x03EB;   // 1003
inline constexpr std::uint16_t PRNDL_AT5130_PRODUCT = 0x2FFD;  // 12285
inline constexpr std::uint16_t PRNDL_STM_VENDOR = 0x0483;      // 1155
inline constexpr std::uint16_t PRNDL_STM_PRODUCT = 0xDF11;     // 57105
inline constexpr std::uint16_t PRNDL_KOV_VENDOR = 0x11B2;      // 4530
inline constexpr std::uint16_t PRNDL_KOV_M3_PRODUCT = 0x0040;  // 64: bootloader of "zt_m3"
inline constexpr std::uint16_t PRNDL_KOV_R5_PRODUCT = 0x0041;  // 65: bootloader of "r5"
// True for the line printers' bootloader ids (0x03EB:0x2FFD, 0x0483:0xDF11, 0x11B2:0x0040).
bool PrnDlIsBootloaderId(std::uint16_t vendor, std::uint16_t product);
// 0 when the device identification of the record's device can be read and
// shows bootloader ids, else -10.
int KovLinePrnBootloaderModeCheck(KovLinePrnPrinter* rec);
