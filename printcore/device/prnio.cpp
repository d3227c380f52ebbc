/*
 * Keeps open USB devices in one process-wide table under integer handles and gives the printer
 * back-ends device and file access by way of it. A device path is opened, registered with
 * PrnIoHandleAdd, and from then on callers hold just the number in their record; the write, read
 * and control routines look the device up again on every call. The lock covers the table and not
 * the transfer that follows, so a handle must stay open until calls using it have returned. The
 * file helpers work on plain descriptors and do not touch the table.
 */
#include "printcore/device/prnio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/folders/beneath.h"
#include "platform/folders/folders.h"
#include "platform/usb/usb.h"
#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/prnlog.h"

namespace prnio_detail {

// Guards g_devices and g_next. It is released before any transfer starts, so a slow printer does
// not hold up lookups for another one.
std::mutex g_mutex;
std::map<std::intptr_t, std::unique_ptr<kov::usb::UsbDevice>> g_devices;
// Counts up and is not wound back on close, so a handle kept after closing finds no entry instead
// of a device opened later.
std::intptr_t g_next = 0x1000;

}  // namespace prnio_detail

using namespace prnio_detail;

// Takes ownership of the device; the table entry keeps it alive until PrnIoHandleClose. A null
// device uses up no number.
std::intptr_t PrnIoHandleAdd(std::unique_ptr<kov::usb::UsbDevice> device) {
    if (!device) return KOVLINEPRN_NO_DEVICE;
    std::lock_guard<std::mutex> lock(g_mutex);
    std::intptr_t handle = g_next++;
    // The counter could reach the number that marks the virtual device; it is skipped so that no
    // real device is mistaken for it.
    if (handle == KOVLINEPRN_VIRTUAL_DEVICE) handle = g_next++;
    g_devices[handle] = std::move(device);
    return handle;
}

// The table keeps ownership, so the caller must not delete the pointer or hold it past the close
// of the handle.
kov::usb::UsbDevice* PrnIoDeviceGet(std::intptr_t handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_devices.find(handle);
    return it == g_devices.end() ? nullptr : it->second.get();
}

int PrnIoR5HandleGet(const char* devicePath, std::intptr_t* handle) {
    if (handle != nullptr) *handle = KOVLINEPRN_NO_DEVICE;
    // Stays the reported error when an argument is null, because then Open is not called.
    int error = EINVAL;
    std::unique_ptr<kov::usb::UsbDevice> device;
    if (devicePath != nullptr && handle != nullptr) device = kov::usb::UsbDevice::Open(devicePath, &error);
    if (!device) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Error - prnio.c::PrnIoR5HandleGet() - Open device failed (error %d)\n",
                     error);
        // A device path that does not exist is noted as a missing device, the same mapping
        // PrnIoHandleGet uses.
        KovLinePrnOpenErrorNote(error == ENOENT ? ENODEV : error);
        return 0;
    }
    *handle = PrnIoHandleAdd(std::move(device));
    return 1;
}

int PrnIoHandleClose(std::intptr_t handle) {
    // The entry is moved out under the lock, but the device is destroyed when this variable goes
    // out of scope, after the lock is released.
    std::unique_ptr<kov::usb::UsbDevice> device;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_devices.find(handle);
        if (it != g_devices.end()) {
            device = std::move(it->second);
            g_devices.erase(it);
        }
    }
    if (!device) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Error - prnio.c::PrnIoHandleClose() - Close handle failed (error %d)\n",
                     EBADF);
        return 1;
    }
    return 0;
}

// For example "C:\fw\a.bin" becomes "/fw/a.bin" and "C:a.bin" becomes "a.bin". Null gives an empty
// string.
std::string PrnIoPathToLocal(const char* path) {
    std::string local(path != nullptr ? path : "");
    for (char& c : local)
        if (c == '\\') c = '/';
    // Only a letter before the colon counts as a drive, so a name such as "1:a" keeps its start.
    if (local.size() >= 2 && local[1] == ':' &&
        ((local[0] >= 'A' && local[0] <= 'Z') || (local[0] >= 'a' && local[0] <= 'z')))
        local.erase(0, 2);
    return local;
}

int PrnIoOpenFile(const char* path, int* fd) {
    if (fd != nullptr) *fd = -1;
    int error = EINVAL;
    // A null argument or a path of 256 characters or more skips the open and is reported as
    // EINVAL.
    if (path != nullptr && fd != nullptr && std::strlen(path) <= 255) {
        // Firmware files are read only from below the firmware folder,
        // resolved beneath it at this open (no "..", no link, a regular file).
        const std::string local = PrnIoPathToLocal(path);
        kov::BeneathFd file(kov::OpenBeneath(kov::FolderGet(kov::Folder::Firmware), local, kov::Beneath::Read));
        // Ownership of the descriptor passes to the caller, who ends it with PrnIoCloseFile.
        if (file.ok()) {
            *fd = file.release();
            return 0;
        }
        error = file.error();
    }
    PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Error - prnio.c::PrnIoOpenFile() - Open file %s failed (error %d)\n",
                 path != nullptr ? path : "", error);
    // Set after the log call, since writing the log does file calls of its own that can change
    // errno.
    errno = error;
    return 1;
}

int PrnIoCloseFile(int fd) {
    // A negative descriptor is not passed to close, so errno says nothing about it and the log
    // line names EBADF instead.
    if (fd < 0 || ::close(fd) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Error - prnio.c::PrnIoCloseFile() - Close file failed (error %d)\n",
                     fd < 0 ? EBADF : errno);
        return 1;
    }
    return 0;
}

int PrnIoSeekFile(int fd, long offset) {
    if (fd < 0 || ::lseek(fd, offset, SEEK_SET) < 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Error - prnio.c::PrnIoSeekFile() - Seeking file failed (error %d)\n",
                     fd < 0 ? EBADF : errno);
        return 1;
    }
    return 0;
}

// A short read is a success, and end of file is a success with a count of 0, so callers must look
// at readCount.
int PrnIoReadFile(int fd, void* buffer, std::size_t count, std::size_t* readCount) {
    if (readCount != nullptr) *readCount = 0;
    const ssize_t n = fd >= 0 && buffer != nullptr ? ::read(fd, buffer, count) : -1;
    if (n < 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR,
                     "Error - prnio.c::PrnIoReadFile() - Reading from file failed (error %d)\n", errno);
        return 1;
    }
    if (readCount != nullptr) *readCount = static_cast<std::size_t>(n);
    return 0;
}

// Unlike PrnIoReadFile this demands the full count: 10 bytes read where 32 were asked for is a
// failure, logged as EIO because the read itself set no errno.
int PrnIoReadHeader(int fd, void* buffer, std::size_t count) {
    const ssize_t n = fd >= 0 && buffer != nullptr ? ::read(fd, buffer, count) : -1;
    if (n < 0 || static_cast<std::size_t>(n) != count) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR,
                     "Error - prnio.c::PrnIoReadHeader() - Reading header from file failed (error %d)\n",
                     n < 0 ? errno : EIO);
        return 1;
    }
    return 0;
}

int KovLinePrnDataWrite(KovLinePrnPrinter* rec, const void* bytes, int n) {
    kov::usb::UsbDevice* device = rec != nullptr ? PrnIoDeviceGet(rec->device) : nullptr;
    const int id = rec != nullptr ? rec->printerId : 0;
    long written = -1;
    int error = ENODEV;
    if (device != nullptr && bytes != nullptr && n > 0) {
        written = device->Write({static_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(n)});
        error = device->LastError();
        // Dumped before the result is judged, so after a short write the log shows which bytes the
        // device took.
        PrnLogHexDump(KOVLINEPRN_LOG_DUMP, id, "KovLinePrnDataWrite", bytes,
                      written > 0 ? static_cast<std::size_t>(written) : 0);
    }
    // All or nothing for the caller: a partly written request returns 0, not the partial count.
    if (written != n) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s GetLastError Data Write = %d\n", id, "KovLinePrnDataWrite",
                     error);
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error numWr = 0\n", id, "KovLinePrnDataWrite");
        return 0;
    }
    return n;
}

int KovLinePrnDataRead(KovLinePrnPrinter* rec, void* buffer, int n) {
    kov::usb::UsbDevice* device = rec != nullptr ? PrnIoDeviceGet(rec->device) : nullptr;
    const int id = rec != nullptr ? rec->printerId : 0;
    long got = -1;
    int error = ENODEV;
    if (device != nullptr && buffer != nullptr && n > 0) {
        got = device->Read({static_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(n)}, PRNIO_READ_TIMEOUT_MS);
        error = device->LastError();
        if (got > 0) PrnLogHexDump(KOVLINEPRN_LOG_DUMP, id, "KovLinePrnDataRead", buffer, static_cast<std::size_t>(got));
    }
    // A reply of no bytes counts as a failure like a read error. A reply shorter than n is a
    // success, and the buffer gets no terminator here.
    if (got <= 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s GetLastError Data Read = %d\n", id, "KovLinePrnDataRead",
                     error);
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error numRd = 0\n", id, "KovLinePrnDataRead");
        return 0;
    }
    return static_cast<int>(got);
}

int KovLinePrnIOControl(KovLinePrnPrinter* rec, std::uint32_t code, const void* in, std::size_t inSize, void* out,
                        std::size_t outSize, std::size_t* returned) {
    if (returned != nullptr) *returned = 0;
    kov::usb::UsbDevice* device = rec != nullptr ? PrnIoDeviceGet(rec->device) : nullptr;
    int error = ENODEV;
    if (device != nullptr) {
        // A null buffer is passed on with length 0, whatever size the caller named.
        error = device->Ioctl(code, {static_cast<const std::uint8_t*>(in), in != nullptr ? inSize : 0},
                              {static_cast<std::uint8_t*>(out), out != nullptr ? outSize : 0}, returned);
    }
    if (error != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error DeviceIoControl %d\n", rec != nullptr ? rec->printerId : 0,
                     "KovLinePrnIOControl", error);
        return KOVLINEPRN_ERR_GENERAL;
    }
    return 0;
}

int KovLinePrnDeviceIdGet(KovLinePrnPrinter* rec, KovLinePrnDeviceId* out) {
    if (out == nullptr) return KOVLINEPRN_ERR_GENERAL;
    std::memset(out, 0, sizeof *out);
    std::uint8_t bytes[74] = {};
    std::size_t returned = 0;
    // A reply shorter than the full 74 bytes is refused, so out stays zeroed instead of being half
    // filled.
    if (KovLinePrnIOControl(rec, PRNIO_IOCTL_DEVICE_ID, nullptr, 0, bytes, sizeof bytes, &returned) != 0 ||
        returned < sizeof bytes)
        return KOVLINEPRN_ERR_GENERAL;
    KovLinePrnDeviceIdDecode(bytes, out);
    return 0;
}

void KovLinePrnDeviceIdDecode(const std::uint8_t (&bytes)[74], KovLinePrnDeviceId* out) {
    if (out == nullptr) return;
    // Both ids arrive low byte first: bytes B2 11 give 0x11B2 and bytes 69 00 give 0x0069.
    out->vendorId = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
    out->productId = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
    std::memcpy(out->reserved, bytes + 4, sizeof out->reserved);
    std::memcpy(out->serial, bytes + 10, sizeof out->serial);
    // The last byte is given up for the terminator, so the serial can be compared and printed as a
    // string.
    out->serial[sizeof out->serial - 1] = '\0';
}

// The result 0 stands alike for a null path, a missing file, something other than a regular file,
// and an empty file. A relative path counts from the working directory, not from the firmware
// folder as in PrnIoOpenFile.
std::uint64_t KovLinePrnFileSizeGet(const char* path) {
    if (path == nullptr) return 0;
    struct stat st{};
    const std::string local = PrnIoPathToLocal(path);
    if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}
