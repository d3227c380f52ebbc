// Cortex-M3 firmware download over DFU 1.1 with the DfuSe commands.
#include "printcore/device/prndl/cortexm3.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform/clock/clock.h"
#include "printcore/device/prnio.h"
#include "printcore/device/prnlog.h"

namespace cortexm3_detail {

// The text is a printf format that must take the printer id as %d and then the name as %s, in that
// order. The fixed result lets a caller log and return in one statement.
int Fail(KovLinePrnPrinter* rec, const char* name, const char* text) {
    PrnLogPrintf(KOVLINEPRN_LOG_ERROR, text, rec->printerId, name);
    return KOVLINEPRN_ERR_GENERAL;
}

// The count starts at zero, so a request that fails early reports no bytes. Callers that depend on
// the reply length pass returned; the others judge by the result alone.
int Control(KovLinePrnPrinter* rec, std::uint32_t code, const void* in, std::size_t inSize, void* out,
            std::size_t outSize, std::size_t* returned = nullptr) {
    std::size_t got = 0;
    const int r = KovLinePrnIOControl(rec, code, in, inSize, out, outSize, &got);
    if (returned != nullptr) *returned = got;
    return r;
}

// A command block: the command byte and a 32-bit address, least significant byte first.
int CommandSend(KovLinePrnPrinter* rec, std::uint8_t command, std::uint32_t address) {
    // Erasing the page at 0x08002400 sends 41 00 24 00 08. The shifts make the order independent
    // of the host's own byte order.
    const std::uint8_t block[5] = {command, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
                                   static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 24)};
    return Control(rec, CORTEXM3_IOCTL_DOWNLOAD_COMMAND, block, sizeof block, nullptr, 0);
}

// The poll time-out the device asks for, capped.
void PollWait(const CortexM3Status& status) {
    // The field has 24 bits, so a device can ask for up to 16777215 ms, over four and a half
    // hours. Without the cap one reply could block the caller for that long.
    const std::int64_t ms = std::min<std::int64_t>(status.pollTimeoutMs, CORTEXM3_POLL_CAP_MS);
    if (ms > 0) kov::ClockSleepMs(ms);
}

// The deadline must come from the same monotonic clock, so that a change of the wall clock neither
// shortens nor stretches a wait.
bool TimeUp(std::int64_t deadline) { return kov::ClockMonotonicMs() >= deadline; }

}  // namespace cortexm3_detail

using namespace cortexm3_detail;

// The status is filled in on failure too, with the error state, a nonzero status and no wait. That
// is why the polling methods can ignore the result and test only the fields.
int CortexM3GetStatus(KovLinePrnPrinter* rec, CortexM3Status* status) {
    std::uint8_t reply[6] = {};
    std::size_t got = 0;
    // The first five bytes carry all that is used here, so a reply without the sixth still counts.
    if (Control(rec, CORTEXM3_IOCTL_GET_STATUS, nullptr, 0, reply, sizeof reply, &got) != 0 || got < 5) {
        *status = CortexM3Status{13, 0, CORTEXM3_STATE_ERROR};
        return Fail(rec, "CortexM3GetStatus", "Pr-ID: %d  %s Error - get status\n");
    }
    status->status = reply[0];
    // The time-out comes least significant byte first: 2C 01 00 gives 300 ms.
    status->pollTimeoutMs = static_cast<std::uint32_t>(reply[1] | reply[2] << 8 | reply[3] << 16);
    status->state = reply[4];
    return 0;
}

// A failed request stores the error state, so a caller that compares the state with the one it
// expects catches the failure without looking at the result.
int CortexM3GetState(KovLinePrnPrinter* rec, std::uint8_t* state) {
    std::size_t got = 0;
    if (Control(rec, CORTEXM3_IOCTL_GET_STATE, nullptr, 0, state, 1, &got) != 0 || got != 1) {
        *state = CORTEXM3_STATE_ERROR;
        return Fail(rec, "CortexM3GetState", "Pr-ID: %d  %s Error - get state\n");
    }
    return 0;
}

// Clearing the status and asking again takes a device out of the error state. Erase, write, read
// and start run this first, so an error left by an earlier transfer does not stop them.
int CortexM3CheckDeviceReady(KovLinePrnPrinter* rec) {
    static const char* const kName = "CortexM3CheckDeviceReady";
    const std::int64_t deadline = kov::ClockMonotonicMs() + CORTEXM3_READY_LIMIT_MS;
    for (;;) {
        CortexM3Status st;
        CortexM3GetStatus(rec, &st);  // a failed request reads as dfuERROR
        PollWait(st);
        // Both idle states accept a new download. They are tested before the clock, so a device
        // that turns ready in the last round still passes.
        if ((st.state == CORTEXM3_STATE_IDLE || st.state == CORTEXM3_STATE_DNLOAD_IDLE) && st.status == 0) return 0;
        if (Control(rec, CORTEXM3_IOCTL_CLEAR_STATUS, nullptr, 0, nullptr, 0) != 0)
            return Fail(rec, kName, "Pr-ID: %d  %s Error - clear status\n");
        if (TimeUp(deadline)) return Fail(rec, kName, "Pr-ID: %d  %s Error - device not ready\n");
    }
}

// In DfuSe a download only hands over the command or data; the work starts with the status request
// that follows. The first reply therefore has to show the busy state, and anything else means the
// device did not take the job. The last status seen reaches the caller on failure too.
int CortexM3WaitForDeviceReady(KovLinePrnPrinter* rec, CortexM3Status* status) {
    static const char* const kName = "CortexM3WaitForDeviceReady";
    CortexM3Status st;
    CortexM3GetStatus(rec, &st);
    if (st.state != CORTEXM3_STATE_DNBUSY) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - check for dfuDNBusy %d\n", rec->printerId, kName, st.state);
        *status = st;
        return KOVLINEPRN_ERR_GENERAL;
    }
    // The limit counts from the first busy reply. Each round sleeps before it asks again, because
    // DFU wants the host to wait the requested time between status requests.
    const std::int64_t deadline = kov::ClockMonotonicMs() + CORTEXM3_READY_LIMIT_MS;
    for (;;) {
        PollWait(st);
        CortexM3GetStatus(rec, &st);
        *status = st;
        if (st.state == CORTEXM3_STATE_DNLOAD_IDLE && st.status == 0) return 0;
        // Only busy with status 0 goes round again, so an error ends the wait at once instead of
        // using up the limit.
        if (st.state != CORTEXM3_STATE_DNBUSY || st.status != 0) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - get status state %d  status %d\n", rec->printerId,
                         kName, st.state, st.status);
            return KOVLINEPRN_ERR_GENERAL;
        }
        // A device that stays busy must not hold the printer for ever.
        if (TimeUp(deadline)) return Fail(rec, kName, "Pr-ID: %d  %s Error - device stays busy\n");
    }
}

// The device applies this address to the data transfer that follows, so a caller must stop when it
// fails. Success leaves the device in download-idle.
int CortexM3SetAddressPointer(KovLinePrnPrinter* rec, std::uint32_t address) {
    static const char* const kName = "CortexM3SetAddressPointer";
    if (CommandSend(rec, CORTEXM3_CMD_SET_ADDRESS, address) != 0) return Fail(rec, kName, "Pr-ID: %d  %s Error - set address pointer\n");
    CortexM3Status st;
    if (CortexM3WaitForDeviceReady(rec, &st) != 0) return Fail(rec, kName, "Pr-ID: %d  %s Error - check for device ready\n");
    return 0;
}

namespace cortexm3_detail {

// After a download: the device gets ready and its state equals the last status.
int DownloadFinish(KovLinePrnPrinter* rec, const char* name) {
    CortexM3Status st;
    if (CortexM3WaitForDeviceReady(rec, &st) != 0) return Fail(rec, name, "Pr-ID: %d  %s Error - wait for device ready\n");
    std::uint8_t state = 0;
    // The result can be ignored: a failed request stores state 10, which cannot equal the 5 that a
    // successful wait ends with.
    CortexM3GetState(rec, &state);
    if (state != st.state) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - get state %d\n", rec->printerId, name, state);
        return KOVLINEPRN_ERR_GENERAL;
    }
    return 0;
}

}  // namespace cortexm3_detail

// One ready check is enough, since DownloadFinish leaves the device in download-idle, where it
// takes the next command. The first failure ends the loop, and pages erased by then stay erased.
int CortexM3EraseFlash(KovLinePrnPrinter* rec, std::uint32_t from, std::uint32_t to) {
    static const char* const kName = "CortexM3EraseFlash";
    if (CortexM3CheckDeviceReady(rec) != 0) return Fail(rec, kName, "Pr-ID: %d  %s Error - check device ready\n");
    // The end may be the last byte of the area or the address behind it. From 0x08002400 to
    // 0x08007FFF the loop erases 23 pages, the last at 0x08007C00.
    for (std::uint32_t page = from; page < to; page += CORTEXM3_PAGE) {
        PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s erase flash addr=%d\n", rec->printerId, kName,
                     static_cast<int>(page));
        if (CommandSend(rec, CORTEXM3_CMD_ERASE, page) != 0) return Fail(rec, kName, "Pr-ID: %d  %s Error - erase flash\n");
        if (DownloadFinish(rec, kName) != 0) return KOVLINEPRN_ERR_GENERAL;
    }
    return 0;
}

// The range must already be erased, because nothing here erases it. A length of zero only checks
// that the device is ready.
int CortexM3WriteFlash(KovLinePrnPrinter* rec, std::uint32_t address, const std::uint8_t* data, std::size_t length) {
    static const char* const kName = "CortexM3WriteFlash";
    if (CortexM3CheckDeviceReady(rec) != 0) return Fail(rec, kName, "Pr-ID: %d  %s Error - check device ready\n");
    for (std::size_t done = 0; done < length;) {
        // 20000 bytes go out as 19 blocks of 1024 and a last one of 544.
        const std::size_t n = std::min(CORTEXM3_PAGE, length - done);
        PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Start addr=%d, firmware lenght=%d\n", rec->printerId, kName,
                     static_cast<int>(address), static_cast<int>(length));
        // The pointer is moved for each block and has to be settled before the data goes out, as
        // setting it is a download of its own with its own busy phase.
        if (CortexM3SetAddressPointer(rec, address) != 0) return KOVLINEPRN_ERR_GENERAL;
        if (Control(rec, CORTEXM3_IOCTL_DOWNLOAD_DATA, data + done, n, nullptr, 0) != 0)
            return Fail(rec, kName, "Pr-ID: %d  %s Error - write firmware\n");
        if (DownloadFinish(rec, kName) != 0) return KOVLINEPRN_ERR_GENERAL;
        address += static_cast<std::uint32_t>(n);
        done += n;
    }
    return 0;
}

// The buffer must hold length bytes. After a failure it keeps the blocks read so far, so its
// content is usable only when the result is 0.
int CortexM3ReadFlash(KovLinePrnPrinter* rec, std::uint32_t address, std::uint8_t* buffer, std::size_t length) {
    static const char* const kName = "CortexM3ReadFlash";
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Start addr=%d, firmware lenght=%d\n", rec->printerId, kName,
                 static_cast<int>(address), static_cast<int>(length));
    for (std::size_t done = 0; done < length;) {
        const std::size_t n = std::min(CORTEXM3_PAGE, length - done);
        if (CortexM3CheckDeviceReady(rec) != 0) return Fail(rec, kName, "Pr-ID: %d  %s Error - check device ready\n");
        if (CortexM3SetAddressPointer(rec, address) != 0) return KOVLINEPRN_ERR_GENERAL;
        // Setting the pointer leaves the device in download-idle, where DFU takes no upload. The
        // abort brings it back to idle, from where the upload can start.
        if (Control(rec, CORTEXM3_IOCTL_ABORT, nullptr, 0, nullptr, 0) != 0) return Fail(rec, kName, "Pr-ID: %d  %s Error - abort\n");
        std::size_t got = 0;
        // A short read fails as well, since the callers copy or compare the full length.
        if (Control(rec, CORTEXM3_IOCTL_UPLOAD, nullptr, 0, buffer + done, n, &got) != 0 || got != n)
            return Fail(rec, kName, "Pr-ID: %d  %s Error - write firmware\n");
        CortexM3Status st;
        // An upload does not end in download-idle, so the wait used after downloads does not fit
        // here; it is enough that neither the state nor the status reports an error.
        if (CortexM3GetStatus(rec, &st) != 0 || st.state == CORTEXM3_STATE_ERROR || st.status != 0) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - get status state %d  status %d\n", rec->printerId,
                         kName, st.state, st.status);
            return KOVLINEPRN_ERR_GENERAL;
        }
        PollWait(st);
        address += static_cast<std::uint32_t>(n);
        done += n;
    }
    return 0;
}

int CortexM3LeaveDfuMode(KovLinePrnPrinter* rec) {
    static const char* const kName = "CortexM3LeaveDfuMode";
    // A download without data is the DFU sign that the transfer is complete.
    if (Control(rec, CORTEXM3_IOCTL_DOWNLOAD_COMMAND, nullptr, 0, nullptr, 0) != 0)
        return Fail(rec, kName, "Pr-ID: %d  %s Error - leave dfu mode\n");
    CortexM3Status st;
    // The device acts on the empty download when it gets this request, so the request is part of
    // leaving and not just a check.
    CortexM3GetStatus(rec, &st);
    if (st.state != CORTEXM3_STATE_MANIFEST) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - check for STATE_dfuMANIFEST %d\n", rec->printerId, kName,
                     st.state);
        return KOVLINEPRN_ERR_GENERAL;
    }
    return 0;
}

// The abort takes the device out of the download-idle state that the marker write left behind.
int CortexM3StartApplication(KovLinePrnPrinter* rec) {
    static const char* const kName = "CortexM3StartApplication";
    if (Control(rec, CORTEXM3_IOCTL_ABORT, nullptr, 0, nullptr, 0) != 0) return Fail(rec, kName, "Pr-ID: %d  %s Error - abort\n");
    if (CortexM3CheckDeviceReady(rec) != 0) return Fail(rec, kName, "Pr-ID: %d  %s Error - check device ready\n");
    std::uint8_t state = 0;
    // The ready check also accepts download-idle, so the state is asked for again and must be
    // idle. A failed request reads as the error state and is refused here too.
    CortexM3GetState(rec, &state);
    if (state != CORTEXM3_STATE_IDLE) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - check for dfuIDLE %d\n", rec->printerId, kName, state);
        return KOVLINEPRN_ERR_GENERAL;
    }
    if (CortexM3LeaveDfuMode(rec) != 0) return Fail(rec, kName, "Pr-ID: %d  %s Error - detach dfu\n");
    return 0;
}

// A failure between the erase and the last write leaves the marker erased, so the bootloader does
// not start a half-written application. Keep the order: read the parameters, erase, write, read
// back, compare, marker, start.
int CortexM3Update(KovLinePrnPrinter* rec, std::uint8_t* image, std::size_t length) {
    static const char* const kName = "CortexM3Update";
    const int id = rec->printerId;
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Writing flash.. \n", id, kName);
    // An image must fit the application area: nothing is erased for one that does not.
    if (image == nullptr || length == 0 || length > CORTEXM3_IMAGE_MAX) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - firmware of %u bytes does not fit %u bytes!\n", id,
                     kName, static_cast<unsigned>(length), static_cast<unsigned>(CORTEXM3_IMAGE_MAX));
        return KOVLINEPRN_ERR_GENERAL;
    }
    // The printer's parameter page goes into the image, so its settings survive
    // the erase. An image that ends before the page is padded with erased bytes
    // up to the page's end, so the page is written back for it too.
    std::unique_ptr<std::uint8_t[]> padded;
    // 0x5400 + 0x400 = 0x5800, or 22528 bytes, which is also the marker's offset. A padded image
    // thus ends right before the marker and holds none of it.
    const std::size_t pageEnd = CORTEXM3_PARAM_OFFSET + CORTEXM3_PAGE;
    std::uint8_t page[CORTEXM3_PAGE];
    if (CortexM3ReadFlash(rec, CORTEXM3_PARAM_PAGE, page, sizeof page) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Read printer parameter!\n", id, kName);
    } else {
        if (length < pageEnd) {
            padded.reset(new (std::nothrow) std::uint8_t[pageEnd]);
            if (!padded) return Fail(rec, kName, "Pr-ID: %d  %s Error - allocate buffer!\n");
            std::memcpy(padded.get(), image, length);
            std::memset(padded.get() + length, 0xFF, pageEnd - length);
            // From here on the copy is patched, written and compared, and the caller's buffer
            // stays unchanged. The unique_ptr keeps the copy alive until the method returns.
            image = padded.get();
            length = pageEnd;
        }
        // The page fits in both cases: a shorter image was just extended to pageEnd.
        std::memcpy(image + CORTEXM3_PARAM_OFFSET, page, sizeof page);
    }
    // The marker stays erased until the image has been read back: every byte
    // of it that the image holds is cleared.
    for (std::size_t i = 0; i < 2; ++i)
        if (length > CORTEXM3_MARKER_OFFSET + i) image[CORTEXM3_MARKER_OFFSET + i] = 0xFF;
    // The erase covers the whole area whatever the image length, so nothing of a longer earlier
    // application remains behind a short one.
    if (CortexM3EraseFlash(rec, CORTEXM3_APP_START, CORTEXM3_APP_END) != 0 ||
        CortexM3WriteFlash(rec, CORTEXM3_APP_START, image, length) != 0)
        return Fail(rec, kName, "Pr-ID: %d  %s Error - Write flash failed!\n");
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Reading flash.. \n", id, kName);
    std::unique_ptr<std::uint8_t[]> back(new (std::nothrow) std::uint8_t[length]);
    if (!back) return Fail(rec, kName, "Pr-ID: %d  %s Error - allocate buffer!\n");
    if (CortexM3ReadFlash(rec, CORTEXM3_APP_START, back.get(), length) != 0)
        return Fail(rec, kName, "Pr-ID: %d  %s Error - Read flash failed!\n");
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Comparing flash.. \n", id, kName);
    // The image already holds the parameter page and the cleared marker bytes, so it must match
    // the flash byte for byte.
    if (std::memcmp(back.get(), image, length) != 0) return Fail(rec, kName, "Pr-ID: %d  %s Error - Compare flash failed!\n");
    // 0x5AA5 becomes A5 5A in flash.
    const std::uint8_t marker[2] = {static_cast<std::uint8_t>(CORTEXM3_APP_MARKER),
                                    static_cast<std::uint8_t>(CORTEXM3_APP_MARKER >> 8)};
    // No erase is needed first: both bytes still hold 0xFF, from the erase or from the cleared
    // image bytes.
    if (CortexM3WriteFlash(rec, CORTEXM3_MARKER_ADDRESS, marker, sizeof marker) != 0)
        return Fail(rec, kName, "Pr-ID: %d  %s Error - Write magic number failed!\n");
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Switching into korvane printer mode.. \n", id, kName);
    if (CortexM3StartApplication(rec) != 0) return Fail(rec, kName, "Pr-ID: %d  %s Error - Switch into korvane printer mode failed!\n");
    return 0;
}
