// Firmware download into printers with a Cortex-M3 controller over USB
// Device Firmware Upgrade (DFU 1.1) with the DfuSe commands Set Address
// Pointer (0x21) and Erase (0x41), while the controller runs its bootloader
// (0x0483:0xDF11, 0x11B2:0x0040, 0x11B2:0x0041). Each DFU request is one
// device control code of the printer's USB driver.
//
// The update keeps the printer's parameter page (0x08007800): it is read
// from flash and copied into the image before the application area
// (0x08002400 to 0x08007FFF) is erased and written, so the settings survive
// a firmware change. The application marker at 0x08007C00 is written last,
// after the image was read back and compared; the bootloader starts the
// application only when the marker holds CORTEXM3_APP_MARKER.
//
// Waits: a poll time-out the device asks for is capped at 60 s; a device
// that does not become ready (or stays busy) within 120 s gives -10.
#pragma once

#include <cstddef>
#include <cstdint>

#include "printcore/device/kovlineprn_backend.h"

enum : std::uint32_t {
    CORTEXM3_IOCTL_DOWNLOAD_COMMAND = 0x2200D0,  // command block (block 0); none = zero-length download
    CORTEXM3_IOCTL_DOWNLOAD_DATA = 0x2200D4,     // data written at the address pointer
    CORTEXM3_IOCTL_UPLOAD = 0x2200D8,            // data read from the address pointer
    CORTEXM3_IOCTL_GET_STATUS = 0x2200DC,        // 6 bytes
    CORTEXM3_IOCTL_CLEAR_STATUS = 0x2200E0,
    CORTEXM3_IOCTL_GET_STATE = 0x2200E4,         // 1 byte
    CORTEXM3_IOCTL_ABORT = 0x2200E8,
};

enum : std::uint8_t {
    CORTEXM3_STATE_IDLE = 2,
    CORTEXM3_STATE_DNBUSY = 4,
    CORTEXM3_STATE_DNLOAD_IDLE = 5,
    CORTEXM3_STATE_MANIFEST = 7,
    CORTEXM3_STATE_ERROR = 10,
};

inline constexpr std::uint8_t CORTEXM3_CMD_SET_ADDRESS = 0x21;
inline constexpr std::uint8_t CORTEXM3_CMD_ERASE = 0x41;

inline constexpr std::uint32_t CORTEXM3_APP_START = 0x08002400;
inline constexpr std::uint32_t CORTEXM3_APP_END = 0x08007FFF;  // last byte of the application area
inline constexpr std::uint32_t CORTEXM3_PARAM_PAGE = 0x08007800;
inline constexpr std::uint32_t CORTEXM3_MARKER_ADDRESS = 0x08007C00;
inline constexpr std::size_t CORTEXM3_PAGE = 1024;
inline constexpr std::size_t CORTEXM3_PARAM_OFFSET = CORTEXM3_PARAM_PAGE - CORTEXM3_APP_START;     // 0x5400
inline constexpr std::size_t CORTEXM3_MARKER_OFFSET = CORTEXM3_MARKER_ADDRESS - CORTEXM3_APP_START; // 0x5800
// The largest image the application area takes (0x08002400 to 0x08007FFF).
inline constexpr std::size_t CORTEXM3_IMAGE_MAX = CORTEXM3_APP_END + 1 - CORTEXM3_APP_START;       // 0x5C00
// The 16-bit application marker (little-endian in flash) that tells the
// bootloader a complete application stands.
inline constexpr std::uint16_t CORTEXM3_APP_MARKER = 0x5AA5;

inline constexpr std::int64_t CORTEXM3_POLL_CAP_MS = 60000;
inline constexpr std::int64_t CORTEXM3_READY_LIMIT_MS = 120000;

struct CortexM3Status {
    std::uint8_t status = 0;        // 0 = no error
    std::uint32_t pollTimeoutMs = 0;  // 24 bits on the wire
    std::uint8_t state = 0;
};

// These give 0 or -10 (every failure logged at level 16).
int CortexM3GetStatus(KovLinePrnPrinter* rec, CortexM3Status* status);
int CortexM3GetState(KovLinePrnPrinter* rec, std::uint8_t* state);
int CortexM3CheckDeviceReady(KovLinePrnPrinter* rec);
int CortexM3WaitForDeviceReady(KovLinePrnPrinter* rec, CortexM3Status* status);
int CortexM3SetAddressPointer(KovLinePrnPrinter* rec, std::uint32_t address);
int CortexM3EraseFlash(KovLinePrnPrinter* rec, std::uint32_t from, std::uint32_t to);
int CortexM3WriteFlash(KovLinePrnPrinter* rec, std::uint32_t address, const std::uint8_t* data, std::size_t length);
int CortexM3ReadFlash(KovLinePrnPrinter* rec, std::uint32_t address, std::uint8_t* buffer, std::size_t length);
int CortexM3LeaveDfuMode(KovLinePrnPrinter* rec);
int CortexM3StartApplication(KovLinePrnPrinter* rec);

// The whole update of an image for 0x08002400: 0 or -10. Images above
// CORTEXM3_IMAGE_MAX bytes are refused before anything is erased. The image
// is patched in place (parameter page, marker bytes).
int CortexM3Update(KovLinePrnPrinter* rec, std::uint8_t* image, std::size_t length);
