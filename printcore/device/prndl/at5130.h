// Flashing of line printers whose controller is an AT5130 USB
// microcontroller, while it runs its bootloader (0x03EB:0x2FFD). Every
// request goes through device control code 0x2200F1 with a 10-byte request
// header as input; the second buffer carries the data of the request (the
// bytes of a download, the room for an upload or a status).
//
// The update clears the boot-loader jump bit (BLJB, bit 6 of configuration
// register 2), writes and verifies the image from flash address 0 in blocks
// of 1024 bytes, sets the bit again and starts the application. Nothing is
// repeated; a failure after the bit was cleared leaves it clear.
#pragma once

#include <cstddef>
#include <cstdint>

#include "printcore/device/kovlineprn_backend.h"

inline constexpr std::uint32_t AT5130_IOCTL = 0x2200F1;
inline constexpr std::size_t AT5130_HEADER_SIZE = 10;
inline constexpr std::size_t AT5130_BLOCK = 1024;
inline constexpr std::size_t AT5130_COMMAND_SIZE = 32;
inline constexpr std::size_t AT5130_PROGRAM_SIZE = 1072;  // 32 command bytes, 1024 data bytes, 16 bytes 0xFF
inline constexpr std::uint8_t AT5130_BLJB = 0x40;

enum : std::uint8_t {
    AT5130_REQ_DOWNLOAD = 1,
    AT5130_REQ_UPLOAD = 2,
    AT5130_REQ_GET_STATUS = 3,
    AT5130_REQ_CLEAR_STATUS = 4,
    AT5130_REQ_GET_STATE = 5,
};

// The request header: byte 0 is 1 for the reading requests (2, 3, 5).
void AT5130RequestInit(std::uint8_t (&header)[AT5130_HEADER_SIZE], std::uint8_t request);

// These give 0 on success and 1 on failure (logged at level 16).
int AT5130ClearDeviceStatus(KovLinePrnPrinter* rec);
int AT5130ReadDeviceStatus(KovLinePrnPrinter* rec, std::uint8_t* status);
int AT5130ReadDeviceConfig(KovLinePrnPrinter* rec, std::uint8_t reg, std::uint8_t sub, std::uint8_t* value,
                           std::uint8_t* status);
int AT5130WriteDeviceConfig(KovLinePrnPrinter* rec, std::uint8_t reg, std::uint8_t sub, std::uint8_t value,
                            std::uint8_t* status);
int AT5130WriteFlash(KovLinePrnPrinter* rec, const std::uint8_t* data, std::size_t length);
int AT5130ReadFlash(KovLinePrnPrinter* rec, std::uint8_t* buffer, std::size_t length);
int AT5130StartApplication(KovLinePrnPrinter* rec);

// The whole update: 0 or -10.
int AT5130Update(KovLinePrnPrinter* rec, const std::uint8_t* image, std::size_t length);
