// Printer I/O helpers: device handles over platform/usb, the device access
// routines every back-end of the maker's printers uses, and reading firmware
// and image files. The helpers return 0 on success and 1 on failure after a
// level-16 log line (PrnIoR5HandleGet keeps its inverted result: 1 success).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "printcore/device/kovlineprn.h"

namespace kov::usb {
class UsbDevice;
}
struct KovLinePrnPrinter;  // the printer record (kovlineprn_backend.h)

// Read time-out of one device reply, in milliseconds of the clock.
inline constexpr std::int64_t PRNIO_READ_TIMEOUT_MS = 5000;

// Opens one of the maker's line printers (prnio_handleget.cpp): the class-1
// printers and bootloaders listed with the filter 0x1001E00 (at most two);
// with a fragment, the first listed one whose device path contains it
// (compared without regard to case) that opens, else the one at position
// printerId (1 or 2). 0 with the handle and, when fragmentOut is given (513
// bytes), the path behind its second "#"; 1 with the handle -2 on failure.
int PrnIoHandleGet(int printerId, std::intptr_t* handle, const char* fragment, char* fragmentOut);
// Opens a device path (read and write, existing only): 1 and the handle on
// success, 0 and -2 on failure.
int PrnIoR5HandleGet(const char* devicePath, std::intptr_t* handle);
// Closes a device handle; -2 (and any unknown handle) counts as a failure.
int PrnIoHandleClose(std::intptr_t handle);
// Registers an open device and returns its handle (the line-printer open uses it).
std::intptr_t PrnIoHandleAdd(std::unique_ptr<kov::usb::UsbDevice> device);
// The device behind a handle; null for none. Valid while the handle is open.
kov::usb::UsbDevice* PrnIoDeviceGet(std::intptr_t handle);

// Files: a path of at most 255 characters ("\" and a drive prefix accepted).
// PrnIoOpenFile reads firmware files: the path must lie below the firmware
// folder (KOV_FIRMWARE_DIR, a relative one is taken from it) and is opened
// beneath it (platform/folders: no "..", no link, a regular file).
int PrnIoOpenFile(const char* path, int* fd);
int PrnIoCloseFile(int fd);
int PrnIoSeekFile(int fd, long offset);
int PrnIoReadFile(int fd, void* buffer, std::size_t count, std::size_t* readCount);
int PrnIoReadHeader(int fd, void* buffer, std::size_t count);

// A path in Windows form turned into this system's form: "\" becomes "/", a
// drive prefix ("C:") is dropped. A relative result is left relative.
std::string PrnIoPathToLocal(const char* path);

// Device access of a record's device (the record's device handle).
// Writes bytes in one request: n, or 0 when the write failed.
int KovLinePrnDataWrite(KovLinePrnPrinter* rec, const void* bytes, int n);
// Reads one reply of at most n bytes: the bytes read, 0 on failure.
int KovLinePrnDataRead(KovLinePrnPrinter* rec, void* buffer, int n);
// A device request: 0, or -10 after logging the failure.
int KovLinePrnIOControl(KovLinePrnPrinter* rec, std::uint32_t code, const void* in, std::size_t inSize, void* out,
                        std::size_t outSize, std::size_t* returned);
// The 74-byte device identification (code 0x2200C8): 0, or -10 with the output cleared.
int KovLinePrnDeviceIdGet(KovLinePrnPrinter* rec, KovLinePrnDeviceId* out);

inline constexpr std::uint32_t PRNIO_IOCTL_DEVICE_ID = 0x2200C8;
