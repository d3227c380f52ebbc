// AT5130 controller flashing through device control code 0x2200F1.
#include "printcore/device/prndl/at5130.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "platform/usb/usb.h"
#include "printcore/device/prnio.h"
#include "printcore/device/prnlog.h"

namespace at5130_detail {

// The error of the device's last failed call.
int SystemError(KovLinePrnPrinter* rec) {
    // With no device behind the record there is no call to ask about, so the log lines get ENODEV
    // instead.
    kov::usb::UsbDevice* device = PrnIoDeviceGet(rec->device);
    return device != nullptr ? device->LastError() : ENODEV;
}

// One request: the header as input, the data buffer as the second buffer.
int Request(KovLinePrnPrinter* rec, std::uint8_t request, void* data, std::size_t size, std::size_t* returned = nullptr) {
    std::uint8_t header[AT5130_HEADER_SIZE];
    AT5130RequestInit(header, request);
    // The count starts at 0 and is handed out even when the call fails, so a caller that needs
    // data has to check both the result and the count.
    std::size_t got = 0;
    const int r = KovLinePrnIOControl(rec, AT5130_IOCTL, header, sizeof header, data, size, &got);
    if (returned != nullptr) *returned = got;
    return r;
}

// Sends a short command as a download of a full 32-byte block, the unused tail zero. The list must
// fit in that block; the longest one used here has four bytes.
int Command(KovLinePrnPrinter* rec, std::initializer_list<std::uint8_t> bytes) {
    std::uint8_t block[AT5130_COMMAND_SIZE] = {};
    std::copy(bytes.begin(), bytes.end(), block);
    return Request(rec, AT5130_REQ_DOWNLOAD, block, sizeof block);
}

// The address range of the block that starts at a.
void RangeSet(std::uint8_t* block, std::size_t a) {
    // The end address is inclusive: block start 1024 gives end 2047, stored high byte first as 04
    // 00 07 FF. Each address has two bytes, so the whole block must lie at or below 0xFFFF. Bytes
    // 0 and 1 are left to the caller.
    const std::size_t e = a + AT5130_BLOCK - 1;
    block[2] = static_cast<std::uint8_t>(a >> 8);
    block[3] = static_cast<std::uint8_t>(a);
    block[4] = static_cast<std::uint8_t>(e >> 8);
    block[5] = static_cast<std::uint8_t>(e);
}

// The end address logged is that of the full block, even for a short last one: with 2500 bytes the
// third block shows 2048 to 3071. The length is that of the whole image, not of the block.
void BlockLog(std::size_t a, std::size_t length) {
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Start addr=%d, end addr=%d, firmware lenght=%d\n", static_cast<int>(a),
                 static_cast<int>(a + AT5130_BLOCK - 1), static_cast<int>(length));
}

// A status check after a configuration request: 0, or 1 (the status is cleared when it shows an error).
int StatusCheck(KovLinePrnPrinter* rec, std::uint8_t* status, const char* errorText) {
    std::uint8_t s = 0;
    if (AT5130ReadDeviceStatus(rec, &s) != 0) return 1;
    // Handed out before it is judged, so that the caller can tell an error reported by the device
    // (not 0) from a request that failed (value untouched).
    if (status != nullptr) *status = s;
    if (s != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, errorText, s);
        // The result of the clearing is not looked at, since the check fails either way.
        AT5130ClearDeviceStatus(rec);
        return 1;
    }
    return 0;
}

}  // namespace at5130_detail

using namespace at5130_detail;

// The array reference fixes the size at 10 bytes, so sizeof covers the whole header and not a
// pointer. Request 3, for example, gives 01 01 01 00 03 00 00 00 04 00.
void AT5130RequestInit(std::uint8_t (&header)[AT5130_HEADER_SIZE], std::uint8_t request) {
    std::memset(header, 0, sizeof header);
    header[0] = request == AT5130_REQ_UPLOAD || request == AT5130_REQ_GET_STATUS || request == AT5130_REQ_GET_STATE ? 1 : 0;
    header[1] = 1;
    header[2] = 1;
    header[4] = request;
    header[8] = 4;
}

int AT5130ClearDeviceStatus(KovLinePrnPrinter* rec) {
    if (Request(rec, AT5130_REQ_CLEAR_STATUS, nullptr, 0) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Error - at5130::AT5130ClearDeviceStatus() - Clearing device status failed (error %d)\n",
                     SystemError(rec));
        return 1;
    }
    return 0;
}

// Offers room for six bytes but needs only the first, so a shorter reply passes as long as it is
// not empty. On failure the caller's status stays as it was.
int AT5130ReadDeviceStatus(KovLinePrnPrinter* rec, std::uint8_t* status) {
    std::uint8_t reply[6] = {};
    std::size_t got = 0;
    if (Request(rec, AT5130_REQ_GET_STATUS, reply, sizeof reply, &got) != 0 || got < 1) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Error - at5130::AT5130ReadDeviceStatus() - Getting device status failed (error %d)\n",
                     SystemError(rec));
        return 1;
    }
    if (status != nullptr) *status = reply[0];
    return 0;
}

// Reading a register takes three steps in this order: the command naming it, a status check, and
// an upload of one byte. The value is written only when all three succeed, while the status may
// already be set when the call fails.
int AT5130ReadDeviceConfig(KovLinePrnPrinter* rec, std::uint8_t reg, std::uint8_t sub, std::uint8_t* value,
                           std::uint8_t* status) {
    if (Command(rec, {0x05, reg, sub}) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR,
                     "Error - at5130::AT5130ReadDeviceConfig() - Reading device configuration failed (error %d)\n", SystemError(rec));
        return 1;
    }
    if (StatusCheck(rec, status, "Error - at5130::AT5130ReadDeviceConfig() - Device status contains an error, status=%d\n") != 0)
        return 1;
    std::uint8_t byte = 0;
    std::size_t got = 0;
    if (Request(rec, AT5130_REQ_UPLOAD, &byte, 1, &got) != 0 || got != 1) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR,
                     "Error - at5130::AT5130ReadDeviceConfig() - Reading device configuration failed (error %d)\n", SystemError(rec));
        return 1;
    }
    if (value != nullptr) *value = byte;
    return 0;
}

// The command carries the new value itself, so no upload follows; the status check alone tells
// whether the device took it.
int AT5130WriteDeviceConfig(KovLinePrnPrinter* rec, std::uint8_t reg, std::uint8_t sub, std::uint8_t value,
                            std::uint8_t* status) {
    if (Command(rec, {0x04, reg, sub, value}) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR,
                     "Error - at5130::AT5130WriteDeviceConfig() - Writing device configuration failed (error %d)\n", SystemError(rec));
        return 1;
    }
    return StatusCheck(rec, status, "Error - at5130::AT5130WriteDeviceConfig() - Device status contains an error, status=%d\n");
}

int AT5130WriteFlash(KovLinePrnPrinter* rec, const std::uint8_t* data, std::size_t length) {
    std::uint8_t block[AT5130_PROGRAM_SIZE];
    for (std::size_t a = 0; a < length; a += AT5130_BLOCK) {
        BlockLog(a, length);
        // The block is reused from round to round, so its command part is cleared each time; the
        // copy and the fill below overwrite all the rest.
        std::memset(block, 0, AT5130_COMMAND_SIZE);
        block[0] = 0x01;
        RangeSet(block, a);
        // For 2500 bytes the blocks start at 0, 1024 and 2048, and the last one takes 452 bytes.
        // The fill then writes 588 bytes of 0xFF: 572 to complete the data and the 16 that end
        // every request.
        const std::size_t n = std::min(AT5130_BLOCK, length - a);
        std::memcpy(block + AT5130_COMMAND_SIZE, data + a, n);
        std::memset(block + AT5130_COMMAND_SIZE + n, 0xFF, sizeof block - AT5130_COMMAND_SIZE - n);
        if (Request(rec, AT5130_REQ_DOWNLOAD, block, sizeof block) != 0) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Error - at5130::AT5130WriteFlash() - Writing flash failed (error %d)\n", SystemError(rec));
            return 1;
        }
    }
    return 0;
}

// Each block takes two requests, a command with the address range and then the upload of its data;
// anything other than exactly 1024 bytes counts as a failure.
int AT5130ReadFlash(KovLinePrnPrinter* rec, std::uint8_t* buffer, std::size_t length) {
    std::uint8_t data[AT5130_BLOCK];
    for (std::size_t a = 0; a < length; a += AT5130_BLOCK) {
        BlockLog(a, length);
        std::uint8_t block[AT5130_COMMAND_SIZE] = {0x03, 0x00};
        RangeSet(block, a);
        std::size_t got = 0;
        if (Request(rec, AT5130_REQ_DOWNLOAD, block, sizeof block) != 0 ||
            Request(rec, AT5130_REQ_UPLOAD, data, sizeof data, &got) != 0 || got != sizeof data) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Error - at5130::AT5130ReadFlash() - Reading flash failed (error %d)\n", SystemError(rec));
            return 1;
        }
        // Whole blocks are read into the local array, so the caller's buffer needs only length
        // bytes: of 2500, the last round copies 452.
        std::memcpy(buffer + a, data, std::min(AT5130_BLOCK, length - a));
    }
    return 0;
}

int AT5130StartApplication(KovLinePrnPrinter* rec) {
    // The empty download goes out only after the command was accepted. No status is read
    // afterwards.
    if (Command(rec, {0x04, 0x03, 0x01, 0x00}) != 0 || Request(rec, AT5130_REQ_DOWNLOAD, nullptr, 0) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR,
                     "Error - at5130::AT5130StartApplication() - Starting application failed (error %d)\n", SystemError(rec));
        return 1;
    }
    return 0;
}

namespace at5130_detail {

// Reads register 2, changes the jump bit and writes it back; 0 or the failing step's message.
const char* JumpBitSet(KovLinePrnPrinter* rec, bool on) {
    // Status starts at 0 and changes only if the device reports an error, which selects between
    // the two messages below.
    std::uint8_t value = 0, status = 0;
    if (AT5130ReadDeviceConfig(rec, 2, 0, &value, &status) != 0)
        return status != 0 ? "Pr-ID: %d  %s Error - Status after read config register contains error!\n"
                           : "Pr-ID: %d  %s Error - Read config register failed!\n";
    // Only bit 6 changes and the others keep what was read: 0x4B becomes 0x0B when cleared, and
    // 0x0B becomes 0x4B when set.
    value = static_cast<std::uint8_t>(on ? value | AT5130_BLJB : value & ~AT5130_BLJB);
    status = 0;
    if (AT5130WriteDeviceConfig(rec, 2, 0, value, &status) != 0)
        return status != 0 ? "Pr-ID: %d  %s Error - Status after write config register contains error!\n"
                           : "Pr-ID: %d  %s Error - Write config register failed!\n";
    return nullptr;
}

}  // namespace at5130_detail

int AT5130Update(KovLinePrnPrinter* rec, const std::uint8_t* image, std::size_t length) {
    static const char* const kName = "AT5130Update";
    const int id = rec->printerId;
    // Each text is used as the format, so it must take the printer id and then the name; the texts
    // from JumpBitSet follow the same rule.
    auto fail = [&](const char* text) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, text, id, kName);
        return KOVLINEPRN_ERR_GENERAL;
    };
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Writing flash.. \n", id, kName);
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Setting BLJB = 0.. \n", id, kName);
    if (const char* text = JumpBitSet(rec, false)) return fail(text);
    if (AT5130WriteFlash(rec, image, length) != 0) return fail("Pr-ID: %d  %s Error - Write flash failed!\n");
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Reading flash.. \n", id, kName);
    // Allocated without exceptions, so a lack of memory ends as a logged error code like the other
    // failures. An empty image still gets one byte.
    std::unique_ptr<std::uint8_t[]> back(new (std::nothrow) std::uint8_t[length > 0 ? length : 1]);
    if (!back) return fail("Pr-ID: %d  %s Error - allocate buffer!\n");
    if (AT5130ReadFlash(rec, back.get(), length) != 0) return fail("Pr-ID: %d  %s Error - Read flash failed!\n");
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Comparing flash.. \n", id, kName);
    // Compares the image's own bytes only; the 0xFF fill behind it in the last block is not
    // checked.
    if (std::memcmp(back.get(), image, length) != 0) return fail("Pr-ID: %d  %s Error - Compare flash failed!\n");
    back.reset();
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Setting BLJB = 1.. \n", id, kName);
    // Reached only after the compare matched, so an image that failed to verify is never followed
    // by setting the bit or starting the application.
    if (const char* text = JumpBitSet(rec, true)) return fail(text);
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Switching into korvane printer mode.. \n", id, kName);
    if (AT5130StartApplication(rec) != 0) return fail("Pr-ID: %d  %s Error - Switch into korvane printer mode failed!\n");
    return 0;
}
