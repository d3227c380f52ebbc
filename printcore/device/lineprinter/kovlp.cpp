// The line-printer back-end: device access, decoding, opening, closing and
// resynchronising, and the slot operations of printer ids 1 and 2.
#include "printcore/device/lineprinter/kovlp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "platform/clock/clock.h"
#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/kovlineprn_band.h"
#include "printcore/device/kovlineprn_internal.h"
#include "printcore/device/prndl/prndl.h"
#include "printcore/device/prnio.h"
#include "printcore/device/prnlog.h"

namespace kovlp_detail {

// Takes the printer id and the name of the calling method, in that order.
const char* const kMotorNotStopped = "Pr-ID: %d  %s. Motor not stopped\n";

// One request in one write: true when every byte went out.
bool Send(KovLinePrnPrinter* rec, std::initializer_list<std::uint8_t> bytes) {
    // Precondition: a request fits in these 8 bytes, since the copy below has no bound of its own.
    // The longest requests sent through here have four bytes; the seven-byte counter request goes
    // to KovLinePrnDataWrite directly.
    std::uint8_t buffer[8];
    const int n = static_cast<int>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buffer);
    return KovLinePrnDataWrite(rec, buffer, n) == n;
}

// One reply of exactly n bytes.
bool Receive(KovLinePrnPrinter* rec, void* buffer, int n) { return KovLinePrnDataRead(rec, buffer, n) == n; }

// The motor wait in front of most requests: a failure is only logged.
void MotorWait(KovLinePrnPrinter* rec, const char* name) {
    // The result is nonzero when the status exchange failed or the wait ran into its time limit.
    // The caller goes on with its request either way, so a lost device shows up in the caller's
    // own Send or Receive.
    if (KovLinePrnMotorStoppedIntern(rec, nullptr) != 0)
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, kMotorNotStopped, rec->printerId, name);
}

// Both ends of the product range are included. A record without a device id matches no product, so
// callers need no null check of their own.
bool IsKovProduct(const KovLinePrnPrinter& rec, std::uint16_t first, std::uint16_t last) {
    return rec.deviceId && rec.deviceId->vendorId == 0x11B2 && rec.deviceId->productId >= first &&
           rec.deviceId->productId <= last;
}

// A reply that came short: the status tells whether the printer refused the
// request (-8); otherwise the exchange failed (-9, the library resyncs).
int ShortReply(KovLinePrnPrinter* rec, int otherwise) {
    // Read without the sensor comparison, because only the refusal bit matters here and the
    // comparison would start another exchange. A status that cannot be read either returns its own
    // error, ahead of the caller's fallback.
    KovLinePrnStatus status{};
    const int r = KovLinePrnStatusRead(rec, &status, false);
    if (r < 0) return r;
    return status.commandError ? KOVLINEPRN_ERR_UNSUPPORTED : otherwise;
}

// Sends 01 2F when saving is asked for and the printer saves parameters (capability 8).
bool SaveIfAsked(KovLinePrnPrinter* rec, bool save) {
    // True also means that there was nothing to send: saving not asked for, capability 8
    // unreadable, or its value not 1. False is left for a failed write, which callers report as a
    // USB error.
    std::int16_t capability = 0;
    if (!save || KovLinePrnCapGetIntern(rec, 8, &capability) != 0 || capability != 1) return true;
    return Send(rec, {0x01, 0x2F});
}

// A one-byte reading after the motor wait.
int ByteGet(KovLinePrnPrinter* rec, const char* name, std::uint8_t request, std::uint8_t* out) {
    // Checked before the motor wait, so a null target costs no exchange with the printer. On
    // success the result is 1, a count and not the reading, which goes to out.
    if (out == nullptr) return KOVLINEPRN_ERR_PARAM;
    MotorWait(rec, name);
    if (!Send(rec, {0x01, request}) || !Receive(rec, out, 1)) return KOVLINEPRN_ERR_USB;
    return 1;
}

bool Negative(int r) { return r < 0; }

}  // namespace kovlp_detail

using namespace kovlp_detail;

// ---- decoding ---------------------------------------------------------------------------------

void KovLinePrnKindDecode(std::uint8_t byte, KovLinePrnKind* kind) {
    *kind = KovLinePrnKind{};
    // The order of the tests decides where bits overlap: 0xC8 carries both 0x48 and 0x88 and
    // becomes kind 3, because that test comes before the one for kind 4. 0x80 gives 2, 0x88 gives
    // 4, and 0x40 falls through to 1. Worked through the whole method, 0xA5 gives kind 2, width
    // class 1, resolution 0 and printer number 1.
    if ((byte & 0x88) == 0x80)
        kind->kind = 2;
    else if ((byte & 0x48) == 0x48)
        kind->kind = 3;
    else if ((byte & 0x88) == 0x88)
        kind->kind = 4;
    else
        kind->kind = 1;
    // The class does not follow the numeric order of the two bits: 0x10 is class 2 and 0x20 is
    // class 1, and there is no class 3.
    switch (byte & 0x30) {
    case 0x20: kind->widthClass = 1; break;
    case 0x10: kind->widthClass = 2; break;
    case 0x30: kind->widthClass = 4; break;
    default: kind->widthClass = 0; break;
    }
    // The bit is inverted: set means 0, clear means 1. KovLinePrnOpenIntern takes 1 as the higher
    // resolution when it picks the form feed base.
    kind->resolution = (byte & 0x04) != 0 ? 0 : 1;
    // The low bits 3 and 0 both come out as 0, a printer without a number of its own, which the
    // open then matches by its place in the search.
    kind->printerNumber = (byte & 0x03) == 3 ? 0 : byte & 0x03;
    kind->setByte = 1;
}

// A major byte of 0 is read as version 1. The build is put together from two bytes as hundreds and
// units: 3 and 45 give 345. Even 255 and 255 give 25755, which still fits the 16-bit field.
void KovLinePrnVersionDecode(const std::uint8_t (&b)[6], KovLinePrnVersion* version) {
    version->major = b[0] == 0 ? 1 : b[0];
    version->minor = b[1];
    version->byte2 = b[2];
    version->byte3 = b[3];
    version->build = static_cast<std::int16_t>(b[4] * 100 + b[5]);
}

// Returns 1 when the sensor value means no paper, 0 when it means paper, and an error when nothing
// could be compared. The three must be kept apart: an error says nothing about the paper.
int KovLinePrnPaperSensorCompare(KovLinePrnPrinter* rec) {
    KovLinePrnParams& p = *rec->params;
    const bool p68 = KovLinePrnIsDevice(*rec, 0x11B2, 0x68);
    int t = 0, c = 0;
    // Relies on the numeric order of the mode constants: a mode below LABEL or above
    // LINERLESS_LABEL2 uses the ticket threshold. The modes compared by a gap value also get a
    // tolerance c of 12; the ones with a real threshold keep 0.
    if (p.mode < KOVLINEPRN_MODE_LABEL || p.mode > KOVLINEPRN_MODE_LINERLESS_LABEL2) {
        t = p.ticket.sensorThreshold;
    } else if (p.mode == KOVLINEPRN_MODE_LINERLESS && p68) {
        t = p.linerless.sensorThreshold;
    } else if (p.mode == KOVLINEPRN_MODE_LINERLESS || p.mode == KOVLINEPRN_MODE_LABEL) {
        t = p.label.gapValue;
        c = 12;
    } else {
        t = p.linerlessLabel.gapValue;
        c = 12;
    }
    // Without a stored value there is nothing to compare: the printer is not asked.
    if (t == 0 || t == 255) return KOVLINEPRN_ERR_GENERAL;
    // The motor wait decodes its status without the sensor comparison, so it does not come back
    // into this method; a detailed status there would recurse.
    if (KovLinePrnMotorStoppedIntern(rec, nullptr) != 0) return KOVLINEPRN_ERR_GENERAL;
    std::uint8_t v = 0;
    if (!Send(rec, {0x01, 0x27}) || !Receive(rec, &v, 1)) return KOVLINEPRN_ERR_GENERAL;
    // The sensor reads higher or lower without paper, by printer and mode.
    bool above;
    // On product 0x68 the mode decides the direction, on other printers the kind does. A record
    // without a kind counts as reading lower.
    if (p68)
        above = p.mode != KOVLINEPRN_MODE_LABEL;
    else
        above = rec->kind && (rec->kind->kind == 1 || rec->kind->kind == 3);
    // The tolerance widens the band that still counts as paper, and its edge belongs to it. With t
    // = 100 and c = 12, a printer that reads higher is out from 113 on, while 112 is still paper;
    // one that reads lower is out from 87 down, while 88 is still paper.
    const bool out = above ? t + c < v : v < t - c;
    return out ? 1 : 0;
}

// Decodes the two status bytes and, when detailed, may add the paper-out flag from a sensor
// reading of its own. A detailed decode can therefore cause further exchanges with the printer, so
// the reply to the first request must have been read completely before.
void KovLinePrnStatusDecodeEx(KovLinePrnPrinter* rec, const std::uint8_t* s, KovLinePrnStatus* status, bool detailed) {
    KovLinePrnStatusDecode(rec, s, status);
    // With the motor running, the comparison would first wait for it to stop, and a plain status
    // question would block for that long.
    if (!detailed || status->motorRunning) return;
    // Products 0x65 to 0x67 are compared in whatever mode they are, 0x68 in label mode alone;
    // other devices keep what the printer reported.
    const bool compare = IsKovProduct(*rec, 0x65, 0x67) ||
                         (KovLinePrnIsDevice(*rec, 0x11B2, 0x68) && rec->params->mode == KOVLINEPRN_MODE_LABEL);
    if (!compare) return;
    // The library's own threshold may find the paper end before the printer
    // does; a paper out the printer reports itself stays, whatever the sensor
    // value says, so that no print is taken for done on a printer without paper.
    if (KovLinePrnPaperSensorCompare(rec) == 1) status->flags |= KOVLINEPRN_STATUS_PAPER_OUT;
}

// ---- device access ------------------------------------------------------------------------------

int KovLinePrnStatusRead(KovLinePrnPrinter* rec, KovLinePrnStatus* status, bool detailed) {
    // Stands in when the caller passes null and wants to know just whether the exchange works. The
    // target is zeroed before the request, so after a failed exchange the caller finds an empty
    // status and not an old one.
    KovLinePrnStatus local{};
    KovLinePrnStatus* out = status != nullptr ? status : &local;
    std::memset(out, 0, sizeof *out);
    std::uint8_t s[2] = {};
    if (!Send(rec, {0x01, 0x20}) || !Receive(rec, s, 2)) return KOVLINEPRN_ERR_USB;
    KovLinePrnStatusDecodeEx(rec, s, out, detailed);
    // A positive result is success; callers in this file test for a negative one and do not use
    // the 15.
    return 15;
}

// Reads two lists, each in two exchanges: 01 50 with the high byte of the list id brings the
// count, 01 51 brings that many bytes. The lists are emptied first, so after an error no entry of
// an earlier printer is left.
int KovLinePrnFeatureListsRead(KovLinePrnPrinter* rec) {
    KovLinePrnParams& p = *rec->params;
    for (KovLinePrnFeatureList& list : p.featureLists) list.features.clear();
    for (int i = 0; i < 2; ++i) {
        const std::int16_t listId = p.featureLists[i].listId;
        std::uint8_t count = 0;
        // The list is chosen by the high byte of its id, and each reply byte is added to the whole
        // id below: list 0x0200 with a byte of 5 stores feature 0x0205.
        if (!Send(rec, {0x01, 0x50, static_cast<std::uint8_t>(listId >> 8)})) return KOVLINEPRN_ERR_USB;
        // A printer without feature lists answers nothing: the lists stay empty.
        if (!Receive(rec, &count, 1)) return ShortReply(rec, 0);
        // Sent even for a count of 0; in that case just the read is left out, since no bytes would
        // come and the read would fail.
        if (!Send(rec, {0x01, 0x51})) return KOVLINEPRN_ERR_USB;
        if (count == 0) continue;
        // The count is a single byte, so 255 places hold the longest reply it can announce.
        std::uint8_t bytes[255];
        // A list that comes short stays empty and is not filled in part; the next list is still
        // read.
        if (!Receive(rec, bytes, count)) continue;
        for (int k = 0; k < count; ++k) p.featureLists[i].features.push_back(static_cast<std::int16_t>(listId + bytes[k]));
    }
    return 0;
}

// ---- open, close, resync ---------------------------------------------------------------------------

int KovLinePrnOpenIntern(KovLinePrnPrinter* rec) {
    // Tries the line printers found as number 1 and 2 until one fits this record, then sets up
    // what depends on the device: device id, band memory, feature lists and form feed base. A
    // rejected device is closed before the next one is tried.
    static const char* const kName = "KovLinePrnOpenIntern";
    rec->device = KOVLINEPRN_NO_DEVICE;
    // Decided once before the loop, because the loop hands deviceFragment to PrnIoHandleGet and
    // clears it after a rejected device. Looking at the field later would no longer tell whether
    // the caller had named a device.
    const bool search = rec->deviceFragment[0] == '\0';
    int failure = KOVLINEPRN_ERR_GENERAL;
    int attempts = 0;
    auto closeDevice = [rec] {
        PrnIoHandleClose(rec->device);
        rec->device = KOVLINEPRN_NO_DEVICE;
    };
    int candidate = 1;
    bool accepted = false;
    std::string otherNumbers;  // the printers skipped for answering to another number
    // The two counters limit different things: candidate moves on when a place is empty or its
    // printer has another number, attempts counts firmware downloads. Without the second limit, a
    // device that stays in its bootloader would keep the loop going for ever.
    while (candidate <= 2 && attempts < 3 && !accepted) {
        const char* fragment = rec->deviceFragment[0] != '\0' ? rec->deviceFragment : nullptr;
        if (PrnIoHandleGet(candidate, &rec->device, fragment, rec->deviceFragment) != 0) {
            ++candidate;
            continue;
        }
        // Zero means that the device is in its bootloader. It is closed after the download and the
        // same candidate is looked up again, since candidate does not advance here. If none is
        // accepted later, the firmware error is what the caller gets.
        if (KovLinePrnBootloaderModeCheck(rec) == 0) {
            // A printer left in its bootloader gets the default firmware first.
            KovLinePrnDownloadIntern(rec, nullptr, 0);
            closeDevice();
            rec->deviceFragment[0] = '\0';
            ++attempts;
            failure = KOVLINEPRN_ERR_FIRMWARE;
            continue;
        }
        KovLinePrnDeviceId id{};
        // A device that does not give its id ends the whole open; the second place is not tried.
        if (KovLinePrnDeviceIdGet(rec, &id) != 0) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error DeviceIoControl %d\n", rec->printerId, kName,
                         KOVLINEPRN_ERR_GENERAL);
            closeDevice();
            return KOVLINEPRN_ERR_WRONG_DEVICE;
        }
        // A device outside the vendor and product range also ends the open at once, with a note of
        // its USB ids so that the user can see what was found instead.
        if (id.vendorId != KOVLP_VENDOR || id.productId < KOVLP_PRODUCT_FIRST || id.productId > KOVLP_PRODUCT_LAST) {
            char ids[16];
            std::snprintf(ids, sizeof ids, "%04X:%04X", id.vendorId, id.productId);
            // The length is bounded by strnlen because the serial may fill its array without a
            // closing zero.
            KovLinePrnOpenCauseNote(rec->printerId, "the device " + std::string(id.serial, strnlen(id.serial, sizeof id.serial)) + " found as line printer " +
                                                        std::to_string(candidate) + " is USB " + ids +
                                                        ", not a line printer (11B2:0065 to 0068)");
            closeDevice();
            return KOVLINEPRN_ERR_WRONG_DEVICE;
        }
        // The caller named the device, so its printer number is not asked and does not matter.
        if (!search) {
            accepted = true;
            break;
        }
        // The printer number says which printer id this physical printer answers to.
        if (KovLinePrnIdGetIntern(rec) >= 0) {
            // A number set in the printer wins over its place. A printer set to 2 and found first
            // is taken for printer 2 and skipped for printer 1; one without a number and found
            // second is taken for printer 2. A device whose number cannot be read is skipped
            // without being listed for the error note.
            const int number = rec->kind->printerNumber;
            if (number == rec->printerId || (number == 0 && rec->printerId == candidate)) {
                accepted = true;
                break;
            }
            otherNumbers += (otherNumbers.empty() ? "" : ", ") + std::string(id.serial, strnlen(id.serial, sizeof id.serial)) + " answers as printer " +
                            std::to_string(number != 0 ? number : candidate);
        }
        closeDevice();
        // Cleared so that the next lookup is not tied to the device just rejected.
        rec->deviceFragment[0] = '\0';
        ++candidate;
    }
    if (!accepted) {
        // The note is written just when a working printer was skipped for its number; with no
        // printer found, the plain error is enough.
        if (!otherNumbers.empty()) {
            KovLinePrnOpenCauseNote(rec->printerId,
                                    "no line printer answers as printer " + std::to_string(rec->printerId) + ": " +
                                        otherNumbers +
                                        " (a line printer answers to the number it is set to, or to its place "
                                        "when it has none): open it as that printer, or connect one set to " +
                                        std::to_string(rec->printerId));
        }
        return failure;
    }

    // The comparisons by vendor and product read the id from the record. When it cannot be read
    // again it is zeroed, so that the id of a device opened earlier does not steer later requests.
    if (KovLinePrnDeviceIdGet(rec, rec->deviceId.get()) != 0) std::memset(rec->deviceId.get(), 0, sizeof(KovLinePrnDeviceId));
    int result = 0;
    // A failure here is returned at the end, but the device stays open and the rest of the set-up
    // still runs.
    if (KovLinePrnBandMemoryAllocate(rec) != 0) result = KOVLINEPRN_ERR_GENERAL;
    // The result is ignored on purpose of the protocol: a printer without feature lists opens like
    // the others, with empty lists.
    KovLinePrnFeatureListsRead(rec);
    // The higher resolution takes one and a half times the lower figure: 192 against 128, and 156
    // against 104 for a kind 4 device of another vendor.
    const bool high = rec->kind->resolution == 1;
    const bool wide = KovLinePrnIsVendor(*rec, 0x11B2) || rec->kind->kind != 4;
    rec->params->linerlessFormFeedBase = wide ? (high ? 192 : 128) : (high ? 156 : 104);
    return result;
}

// Can be called on a printer that is already closed: the handle is closed just when there is one.
// The running mark is cleared too, since no later status would do it.
int KovLinePrnCloseIntern(KovLinePrnPrinter* rec) {
    if (rec->device != KOVLINEPRN_NO_DEVICE) PrnIoHandleClose(rec->device);
    rec->device = KOVLINEPRN_NO_DEVICE;
    KovLinePrnBandMemoryFree(rec);
    rec->motorRunning = 0;
    return 0;
}

// Closes the device, opens it again and sends the settings held in the record, because a printer
// that was switched off or reset may have lost them. The record is the source here; the printer is
// not asked for its old values.
int KovLinePrnResyncIntern(KovLinePrnPrinter* rec) {
    static const char* const kName = "KovLinePrnResyncIntern";
    const int id = rec->printerId;
    if (rec->device != KOVLINEPRN_NO_DEVICE) {
        PrnIoHandleClose(rec->device);
        rec->device = KOVLINEPRN_NO_DEVICE;
    }
    // Up to eleven tries with a pause of 200 ms after each failed one, so a printer that stays
    // away holds the caller for at least 2.2 seconds before the error comes back.
    for (int attempt = 0; attempt < 11 && rec->device == KOVLINEPRN_NO_DEVICE; ++attempt) {
        if (KovLinePrnOpenIntern(rec) == 0) break;
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Resynchronisation error: Can't open printer\n", id, kName);
        kov::ClockSleepMs(200);
    }
    // Judged by the handle and not by the last result of the open, since the open can report an
    // error and still leave the device open.
    if (rec->device == KOVLINEPRN_NO_DEVICE) return KOVLINEPRN_ERR_GENERAL;
    // Re-send everything the printer may have lost.
    KovLinePrnCapabilitiesFill(rec);
    KovLinePrnParams& p = *rec->params;
    // A refused setting is logged and the next one is still sent. The resync therefore returns 0
    // once the device is open, even when single settings failed.
    auto step = [&](int r, const char* text) {
        if (Negative(r)) PrnLogPrintf(KOVLINEPRN_LOG_ERROR, text, id, kName);
    };
    step(KovLinePrnModeSetIntern(rec), "Pr-ID: %d  %s - error set printer mode\n");
    // Ticket and the linerless modes get the paper-end threshold; the remaining modes get the
    // label distances and the gap. Both are sent with save false: the values come from the record
    // again at the next resync, so the printer need not store them.
    if (p.mode == KOVLINEPRN_MODE_TICKET || p.mode == KOVLINEPRN_MODE_LINERLESS ||
        p.mode == KOVLINEPRN_MODE_LINERLESS_LABEL1 || p.mode == KOVLINEPRN_MODE_LINERLESS_LABEL2) {
        step(KovLinePrnThresholdSensorValuePaperEndSetInternEx(rec, false), "Pr-ID: %d  %s - error set threshold value\n");
    } else {
        step(KovLinePrnMaxDistanceBetweenLabelsSetIntern(rec), "Pr-ID: %d  %s - error set distance between labels\n");
        step(KovLinePrnFormFeedToCuttingEdgeSetIntern(rec), "Pr-ID: %d  %s - error set distance cutting edge\n");
        step(KovLinePrnGapBetweenLabelsSetInternEx(rec, false), "Pr-ID: %d  %s - error set gap between labels\n");
    }
    step(KovLinePrnStrobeTimeIntern(rec), "Pr-ID: %d  %s - error set strobe time\n");
    // A speed of 0 means none was chosen. The setter would send nothing for it, but would still
    // wait for the motor.
    if (p.speed != 0) step(KovLinePrnSpeedSetIntern(rec), "Pr-ID: %d  %s - error set printer speed\n");
    std::int16_t async = 0;
    // A printer that says it has no asynchronous mode gets both marks cleared and no request. When
    // the capability cannot be read, the mode is still sent, and the printer's answer decides.
    if (KovLinePrnCapGetIntern(rec, 9, &async) == 0 && async != 1) {
        p.asyncRequested = 0;
        p.asyncActive = 0;
    } else {
        step(KovLinePrnSetAsyncModeIntern(rec), "Pr-ID: %d  %s - error set async mode\n");
    }
    return 0;
}

// ---- slots -----------------------------------------------------------------------------------------------

int KovLinePrnIdGetIntern(KovLinePrnPrinter* rec) {
    // The kind in the record is reset before the request, so after a failed exchange it holds the
    // defaults and not the kind of a device opened before.
    std::uint8_t byte = 0;
    *rec->kind = KovLinePrnKind{};
    if (!Send(rec, {0x00, 0x02}) || !Receive(rec, &byte, 1)) return KOVLINEPRN_ERR_USB;
    KovLinePrnKindDecode(byte, rec->kind.get());
    return 8;
}

int KovLinePrnSetReverseModeNormalIntern(KovLinePrnPrinter* rec) {
    MotorWait(rec, "KovLinePrnSetReverseModeNormalIntern");
    return Send(rec, {0x01, 0x17}) ? 2 : KOVLINEPRN_ERR_USB;
}

int KovLinePrnSetReverseModeIgnoreIntern(KovLinePrnPrinter* rec) {
    MotorWait(rec, "KovLinePrnSetReverseModeIgnoreIntern");
    return Send(rec, {0x01, 0x16}) ? 2 : KOVLINEPRN_ERR_USB;
}

namespace kovlp_detail {

// While collecting, feeds and move-ins become job orders sent with the bands.
int OrderQueue(KovLinePrnPrinter* rec, const char* name, int kind, std::uint8_t lines) {
    // Appended behind the bands and orders already waiting, so a feed between two bands keeps its
    // place in the job. Nothing goes to the printer here, and a failed append is returned as an
    // error, as the movement would otherwise be lost.
    KovLinePrnOrder order;
    order.kind = kind;
    order.lines = lines;
    if (KovLinePrnOrderAppend(rec->output.get(), order) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s. error add new order\n", rec->printerId, name);
        return KOVLINEPRN_ERR_ORDERS;
    }
    return 1;
}

}  // namespace kovlp_detail

int KovLinePrnMoveInPaperIntern(KovLinePrnPrinter* rec, std::uint8_t lines) {
    static const char* const kName = "KovLinePrnMoveInPaperIntern";
    // Tested before the motor wait: while collecting, the call must not exchange anything with the
    // printer.
    if (rec->output->collect == 1) return OrderQueue(rec, kName, KOVLINEPRN_ORDER_MOVE_IN, lines);
    MotorWait(rec, kName);
    if (!Send(rec, {0x01, 0x02, lines})) return KOVLINEPRN_ERR_USB;
    // Waits a second time, so that the paper has come to rest when the call returns.
    // KovLinePrnFeedIntern differs here: it returns with the motor still running.
    MotorWait(rec, kName);
    return 1;
}

int KovLinePrnFeedIntern(KovLinePrnPrinter* rec, std::uint8_t lines) {
    static const char* const kName = "KovLinePrnFeedIntern";
    if (rec->output->collect == 1) return OrderQueue(rec, kName, KOVLINEPRN_ORDER_FEED, lines);
    MotorWait(rec, kName);
    if (!Send(rec, {0x01, 0x04, lines})) return KOVLINEPRN_ERR_USB;
    // Marks the motor as running without asking; the mark goes when KovLinePrnMotorStoppedIntern
    // sees it stop or fails to read the status, or when the printer is closed.
    rec->motorRunning = 1;
    return 1;
}

int KovLinePrnSpeedSetIntern(KovLinePrnPrinter* rec) {
    MotorWait(rec, "KovLinePrnSpeedSetIntern");
    // The record counts speeds from 1 so that 0 can mean unset, while the printer counts from 0: a
    // stored 3 is sent as 2. Without the early return, 0 would wrap to 255.
    const std::uint8_t speed = rec->params->speed;
    if (speed == 0) return 1;
    return Send(rec, {0x01, 0x06, static_cast<std::uint8_t>(speed - 1)}) ? 1 : KOVLINEPRN_ERR_USB;
}

int KovLinePrnSpeedGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out) {
    // Answered from the record without asking the printer; an unset speed is reported as 4.
    if (out == nullptr) return KOVLINEPRN_ERR_PARAM;
    *out = rec->params->speed != 0 ? rec->params->speed : 4;
    return 1;
}

// A gap of 0 means no stored value: nothing is sent, nothing is saved, and the call still
// succeeds. Saving comes after the value, so that the printer stores the new one.
int KovLinePrnGapBetweenLabelsSetInternEx(KovLinePrnPrinter* rec, bool save) {
    MotorWait(rec, "KovLinePrnGapBetweenLabelsSetIntern");
    const std::uint8_t gap = KovLinePrnModeLabelParams(*rec->params).gapValue;
    if (gap == 0) return 1;
    if (!Send(rec, {0x01, 0x05, gap}) || !SaveIfAsked(rec, save)) return KOVLINEPRN_ERR_USB;
    return 1;
}

// The form behind the slot saves in the printer. Resync and the first step of the training call
// the Ex form with false instead.
int KovLinePrnGapBetweenLabelsSetIntern(KovLinePrnPrinter* rec) { return KovLinePrnGapBetweenLabelsSetInternEx(rec, true); }

int KovLinePrnGapBetweenLabelsGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out) {
    if (out == nullptr) return KOVLINEPRN_ERR_PARAM;
    KovLinePrnParams& p = *rec->params;
    // Outside the label modes the stored label gap is returned without an exchange.
    if (p.mode != KOVLINEPRN_MODE_LABEL && p.mode != KOVLINEPRN_MODE_LINERLESS_LABEL1 &&
        p.mode != KOVLINEPRN_MODE_LINERLESS_LABEL2) {
        *out = p.label.gapValue;
        return 1;
    }
    MotorWait(rec, "KovLinePrnGapBetweenLabelsGetIntern");
    bool paperOut = false;
    // The detailed status is used so that a paper end found by the library's own threshold counts
    // too. It is read before the gap, which decides below whether the gap is kept. Other devices
    // are taken to have paper.
    if (IsKovProduct(*rec, 0x65, 0x68)) {
        KovLinePrnStatus status{};
        const int r = KovLinePrnStatusRead(rec, &status, true);
        if (r < 0) return r;
        paperOut = (status.flags & KOVLINEPRN_STATUS_PAPER_OUT) != 0;
    }
    // The caller gets the value read even when the record does not take it over.
    if (!Send(rec, {0x01, 0x26}) || !Receive(rec, out, 1)) return KOVLINEPRN_ERR_USB;
    // A gap learnt without paper is no gap.
    if (!paperOut) KovLinePrnModeLabelParams(p).gapValue = *out;
    return 1;
}

// Sends the threshold, then reads the status to learn whether the printer knew the request; the
// write alone does not tell. If refused, the value goes out once more as 01 05, and a second
// refusal is returned as unsupported. Saving comes last, when one of the two was accepted.
int KovLinePrnThresholdSensorValuePaperEndSetInternEx(KovLinePrnPrinter* rec, bool save) {
    MotorWait(rec, "KovLinePrnThresholdSensorValuePaperEndSetIntern");
    KovLinePrnParams& p = *rec->params;
    // The linerless field counts on product 0x68 alone; other printers use the ticket threshold in
    // linerless mode too. TrainThreshold picks its field by the same test, and the two must stay
    // alike, or a trained value would not be the one sent.
    const bool linerless = KovLinePrnIsDevice(*rec, 0x11B2, 0x68) && p.mode == KOVLINEPRN_MODE_LINERLESS;
    const std::uint8_t value = linerless ? p.linerless.sensorThreshold : p.ticket.sensorThreshold;
    if (value == 0) return 1;
    // Printers without the threshold request take the value as a gap value.
    KovLinePrnStatus status{};
    if (!Send(rec, {0x01, 0x1D, value})) return KOVLINEPRN_ERR_USB;
    int r = KovLinePrnStatusRead(rec, &status, false);
    if (r < 0) return r;
    if (status.commandError) {
        if (!Send(rec, {0x01, 0x05, value})) return KOVLINEPRN_ERR_USB;
        if ((r = KovLinePrnStatusRead(rec, &status, false)) < 0) return r;
        if (status.commandError) return KOVLINEPRN_ERR_UNSUPPORTED;
    }
    return SaveIfAsked(rec, save) ? 1 : KOVLINEPRN_ERR_USB;
}

int KovLinePrnThresholdSensorValuePaperEndSetIntern(KovLinePrnPrinter* rec) {
    return KovLinePrnThresholdSensorValuePaperEndSetInternEx(rec, true);
}

// Sends the label position less the label offset, high byte first: 300 less 40 is 260, sent as 01
// 04. An offset larger than the position gives 0, since a negative number would go out as a huge
// distance.
int KovLinePrnFormFeedToCuttingEdgeSetIntern(KovLinePrnPrinter* rec) {
    MotorWait(rec, "KovLinePrnFormFeedToCuttingEdgeSetIntern");
    const KovLinePrnLabelParams& lp = rec->params->label;
    const int value = std::max(lp.positionValue - lp.labelOffset, 0);
    return Send(rec, {0x01, 0x0B, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)})
               ? 2
               : KOVLINEPRN_ERR_USB;
}

// Sent high byte first, so 600 lines go out as 02 58. With 0 no distance is set, and the printer
// keeps its own.
int KovLinePrnMaxDistanceBetweenLabelsSetIntern(KovLinePrnPrinter* rec) {
    MotorWait(rec, "KovLinePrnMaxDistanceBetweenLabelsSetIntern");
    const std::int16_t lines = KovLinePrnModeLabelParams(*rec->params).maxLinesBetweenLabels;
    if (lines == 0) return 2;
    return Send(rec, {0x01, 0x0F, static_cast<std::uint8_t>(lines >> 8), static_cast<std::uint8_t>(lines)})
               ? 2
               : KOVLINEPRN_ERR_USB;
}

// Picks the request byte from mode, product and kind, then reads the status, because a refused
// mode shows there and not in the write.
int KovLinePrnModeSetIntern(KovLinePrnPrinter* rec) {
    MotorWait(rec, "KovLinePrnModeSetIntern");
    const std::uint8_t mode = rec->params->mode;
    if (mode == KOVLINEPRN_MODE_NONE) return 2;
    const bool p68 = KovLinePrnIsDevice(*rec, 0x11B2, 0x68);
    const int kind = rec->kind ? rec->kind->kind : 0;
    // The ticket request is also the fallback: a printer without a request of its own for a
    // linerless mode, and a mode not listed below, are set with 0x0D.
    std::uint8_t request = 0x0D;
    switch (mode) {
    case KOVLINEPRN_MODE_LABEL: request = 0x0E; break;
    case KOVLINEPRN_MODE_LINERLESS: request = IsKovProduct(*rec, 0x65, 0x66) ? 0x0D : 0x12; break;
    // Product 0x68 or a printer of kind 3 or 4 takes 0x14; without a decoded kind the value is 0
    // and the fallback goes out.
    case KOVLINEPRN_MODE_LINERLESS_LABEL1: request = p68 || kind == 3 || kind == 4 ? 0x14 : 0x0D; break;
    case KOVLINEPRN_MODE_LINERLESS_LABEL2: request = p68 ? 0x13 : 0x0D; break;
    default: break;
    }
    if (!Send(rec, {0x01, request})) return KOVLINEPRN_ERR_USB;
    KovLinePrnStatus status{};
    const int r = KovLinePrnStatusRead(rec, &status, false);
    if (r < 0) return r;
    return status.commandError ? KOVLINEPRN_ERR_UNSUPPORTED : 2;
}

// Asks for the detailed status, so the call can include a motor wait and a sensor reading.
int KovLinePrnStatusGetIntern(KovLinePrnPrinter* rec, KovLinePrnStatus* out) {
    return KovLinePrnStatusRead(rec, out, true);
}

int KovLinePrnVersionGetIntern(KovLinePrnPrinter* rec, KovLinePrnVersion* out) {
    if (out == nullptr) return KOVLINEPRN_ERR_PARAM;
    MotorWait(rec, "KovLinePrnVersionGetIntern");
    std::uint8_t b[6] = {};
    if (!Send(rec, {0x00, 0x06}) || !Receive(rec, b, 6)) return KOVLINEPRN_ERR_USB;
    KovLinePrnVersionDecode(b, out);
    return 6;
}

// The same request as in KovLinePrnPaperSensorCompare, so the training and the paper check work on
// the same reading.
int KovLinePrnAdValueGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out) {
    return ByteGet(rec, "KovLinePrnAdValueGetIntern", 0x27, out);
}

int KovLinePrnPosValueCorrectionGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out) {
    return ByteGet(rec, "KovLinePrnPosValueCorrectionGetIntern", 0x25, out);
}

int KovLinePrnStrobeTimeIntern(KovLinePrnPrinter* rec) {
    MotorWait(rec, "KovLinePrnStrobeTimeIntern");
    return Send(rec, {0x01, 0x1A, rec->params->strobe}) ? 1 : KOVLINEPRN_ERR_USB;
}

// Polls the status until the motor stands still. It sends the status request itself and decodes it
// without detail: MotorWait and the sensor comparison both call this method, and using either here
// would recurse.
int KovLinePrnMotorStoppedIntern(KovLinePrnPrinter* rec, int*) {
    static const char* const kName = "KovLinePrnMotorStoppedIntern";
    // Taken from the monotonic clock, so that setting the system time does not lengthen or cut the
    // wait.
    const std::int64_t deadline = kov::ClockMonotonicMs() + KOVLP_MOTOR_WAIT_LIMIT_MS;
    for (;;) {
        std::uint8_t s[2] = {};
        if (!Send(rec, {0x01, 0x20}) || !Receive(rec, s, 2)) {
            // After a failed exchange the state is unknown, and the mark is cleared so that no one
            // waits for a printer that does not answer. At the time limit further down the mark
            // stays, since the motor was last seen running.
            rec->motorRunning = 0;
            return KOVLINEPRN_ERR_GENERAL;
        }
        KovLinePrnStatus status{};
        KovLinePrnStatusDecodeEx(rec, s, &status, false);
        if (!status.motorRunning) {
            rec->motorRunning = 0;
            return 0;
        }
        // A motor that never stops must not hold the printer for ever.
        if (kov::ClockMonotonicMs() >= deadline) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s motor still running\n", rec->printerId, kName);
            return KOVLINEPRN_ERR_GENERAL;
        }
        kov::ClockSleepMs(KOVLP_MOTOR_POLL_MS);
    }
}

int KovLinePrnSaveParametersIntern(KovLinePrnPrinter* rec) { return Send(rec, {0x01, 0x2F}) ? 0 : KOVLINEPRN_ERR_USB; }

// The reply holds the label counter in two bytes and the ticket counter in three, high byte first:
// 00 05 01 00 02 means label 5 and ticket 65538. The record is changed after the whole reply has
// come, so a failure leaves both counters as they were.
int KovLinePrnTicketLabelCounterGetIntern(KovLinePrnPrinter* rec) {
    std::uint8_t b[5] = {};
    if (!Send(rec, {0x01, 0x1F})) return KOVLINEPRN_ERR_USB;
    if (!Receive(rec, b, 5)) return ShortReply(rec, KOVLINEPRN_ERR_USB);
    rec->params->labelCounter = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    rec->params->ticketCounter = static_cast<std::uint32_t>(b[2] << 16 | b[3] << 8 | b[4]);
    return 0;
}

// One request sets both counters, so the one not meant must go out with its present value. The
// wanted values wait in the record: they are put aside first, the printer's are read over them,
// and then one of the two is put back.
int KovLinePrnTicketLabelCounterSetIntern(KovLinePrnPrinter* rec, std::uint8_t which) {
    KovLinePrnParams& p = *rec->params;
    const std::uint16_t newLabel = p.labelCounter;
    const std::uint32_t newTicket = p.ticketCounter;
    // If the printer's counters cannot be read, nothing is written, as the other counter would be
    // overwritten with an outdated value.
    const int r = KovLinePrnTicketLabelCounterGetIntern(rec);
    if (r < 0) return r;
    // The counter not asked for keeps the printer's value.
    if (which != 0)
        p.labelCounter = newLabel;
    else
        p.ticketCounter = newTicket;
    const std::uint16_t l = p.labelCounter;
    const std::uint32_t t = p.ticketCounter;
    // The ticket counter goes out in three bytes, so just its low 24 bits reach the printer.
    const std::uint8_t request[7] = {0x01, 0x1E, static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l),
                                     static_cast<std::uint8_t>(t >> 16), static_cast<std::uint8_t>(t >> 8),
                                     static_cast<std::uint8_t>(t)};
    return KovLinePrnDataWrite(rec, request, 7) == 7 ? 0 : KOVLINEPRN_ERR_USB;
}

// The order matters: the refresh is requested, its status is checked, the parameters are saved
// with 01 2F, and the values are then read back so that the record agrees with the printer. A
// refused refresh stops before the save.
int KovLinePrnSensorValuesRefreshIntern(KovLinePrnPrinter* rec) {
    if (!Send(rec, {0x01, 0x2E})) return KOVLINEPRN_ERR_USB;
    KovLinePrnStatus status{};
    const int r = KovLinePrnStatusRead(rec, &status, false);
    if (r < 0) return r;
    if (status.commandError) return KOVLINEPRN_ERR_UNSUPPORTED;
    if (!Send(rec, {0x01, 0x2F})) return KOVLINEPRN_ERR_USB;
    return KovLinePrnReadLightBarrierValuesIntern(rec);
}

int KovLinePrnSensorDataGetIntern(KovLinePrnPrinter* rec, std::uint8_t* buffer, int length) {
    // The length is also the exact size of the reply expected: a shorter one is an error and not a
    // partial result, even though some bytes may already be in the buffer.
    if (buffer == nullptr || length <= 0) return KOVLINEPRN_ERR_PARAM;
    if (!Send(rec, {0x01, 0x35})) return KOVLINEPRN_ERR_USB;
    if (!Receive(rec, buffer, length)) return ShortReply(rec, KOVLINEPRN_ERR_USB);
    return length;
}

// Three bytes fill four fields: the first is the threshold for both ticket and linerless, the
// second the label gap, the third the linerless label gap. They replace what the record held,
// whatever the mode.
int KovLinePrnReadLightBarrierValuesIntern(KovLinePrnPrinter* rec) {
    std::uint8_t b[3] = {};
    if (!Send(rec, {0x01, 0x2B})) return KOVLINEPRN_ERR_USB;
    if (!Receive(rec, b, 3)) return ShortReply(rec, KOVLINEPRN_ERR_USB);
    KovLinePrnParams& p = *rec->params;
    p.ticket.sensorThreshold = b[0];
    p.linerless.sensorThreshold = b[0];
    p.label.gapValue = b[1];
    p.linerlessLabel.gapValue = b[2];
    return 0;
}

int KovLinePrnSetAsyncModeIntern(KovLinePrnPrinter* rec) {
    MotorWait(rec, "KovLinePrnSetAsyncModeIntern");
    KovLinePrnParams& p = *rec->params;
    // Anything but 1 counts as off, so the printer gets either 0 or 1.
    const std::uint16_t mode = p.asyncRequested == 1 ? 1 : 0;
    if (!Send(rec, {0x01, 0x40, static_cast<std::uint8_t>(mode)})) return KOVLINEPRN_ERR_USB;
    // Only a mode the printer was told about is in force.
    p.asyncActive = mode;
    return 1;
}

// ---- training --------------------------------------------------------------------------------------------

namespace kovlp_detail {

// Ticket and linerless paper: the threshold from the A/D value with paper in.
int TrainThreshold(KovLinePrnPrinter* rec) {
    KovLinePrnParams& p = *rec->params;
    const bool p68 = KovLinePrnIsDevice(*rec, 0x11B2, 0x68);
    // A reference into the record: the threshold setter takes its value from the same field, so
    // assigning target before the call is what hands the value over.
    std::uint8_t& target = p68 && p.mode == KOVLINEPRN_MODE_LINERLESS ? p.linerless.sensorThreshold : p.ticket.sensorThreshold;
    std::uint8_t v = 0;
    // Without a reading there is nothing to derive, and the old threshold stays in force.
    if (KovLinePrnAdValueGetIntern(rec, &v) < 0) return 1;
    const int kind = rec->kind ? rec->kind->kind : 0;
    int finalValue, temporary;
    // The new value lies 15 away from the reading, with a fixed figure where the reading leaves no
    // room. On product 0x68, 80 gives 65 and 10 gives 100; in the last branch, 60 gives 75 and 150
    // gives 35.
    if (p68) {
        finalValue = v > 15 ? v - 15 : 100;
        temporary = 127;
    } else if (kind == 1 || kind == 3) {
        finalValue = v > 15 ? v - 15 : 112;
        temporary = 127;
    } else {
        finalValue = v < 112 ? v + 15 : 35;
        temporary = 1;
    }
    int failures = 0;
    KovLinePrnStatus status{};
    // The comparison below is for equality: paper is fed in when paper out is the sole flag, and
    // not when another one is set beside it.
    if (KovLinePrnStatusRead(rec, &status, true) < 0) {
        ++failures;
    } else if (status.flags == KOVLINEPRN_STATUS_PAPER_OUT) {
        // No paper under the sensor: a first threshold, then paper is fed in.
        target = static_cast<std::uint8_t>(temporary);
        // The first threshold is not saved, as it is replaced a few lines on. The setter waits for
        // the motor before it sends, so the final value goes out after the feed has ended.
        if (Negative(KovLinePrnThresholdSensorValuePaperEndSetInternEx(rec, false))) ++failures;
        if (Negative(KovLinePrnFeedIntern(rec, 200))) ++failures;
    }
    target = static_cast<std::uint8_t>(finalValue);
    if (Negative(KovLinePrnThresholdSensorValuePaperEndSetInternEx(rec, true))) ++failures;
    return failures;
}

// Labels: feed over one and a half labels with the gap forced open, then
// take the gap value the printer learnt.
int TrainGap(KovLinePrnPrinter* rec) {
    // A reference for the same reason as in TrainThreshold: the gap setter sends what stands in
    // the record.
    KovLinePrnLabelParams& lp = KovLinePrnModeLabelParams(*rec->params);
    // The length for labels not yet measured. With a label of 400 lines and 24 between labels it
    // becomes 424 * 3 / 2 = 636, fed in steps of 255, 255 and 126.
    int lines = 3072;
    if (lp.labelLength != 0 && lp.linesBetweenLabels != 0) lines = (lp.labelLength + lp.linesBetweenLabels) * 3 / 2;
    int failures = 0;
    // KovLinePrnPaperSensorCompare takes 255 as no stored value, so a status read during the
    // training is not judged by the old gap. It is sent without saving.
    lp.gapValue = 255;
    if (Negative(KovLinePrnGapBetweenLabelsSetInternEx(rec, false))) ++failures;
    while (lines > 0) {
        // The feed request carries the lines in one byte, so longer ways are split.
        const int step = std::min(lines, 255);
        if (Negative(KovLinePrnFeedIntern(rec, static_cast<std::uint8_t>(step)))) {
            ++failures;
            break;
        }
        lines -= step;
    }
    std::uint8_t learnt = 0;
    // Waits for the feeds to end, then reads the gap. With paper in, the getter itself puts the
    // value into the record, from where the next call sends and saves it; the local variable just
    // satisfies the parameter.
    if (Negative(KovLinePrnGapBetweenLabelsGetIntern(rec, &learnt))) ++failures;
    if (Negative(KovLinePrnGapBetweenLabelsSetInternEx(rec, true))) ++failures;
    if (Negative(KovLinePrnFeedIntern(rec, 0))) ++failures;
    if (Negative(KovLinePrnMotorStoppedIntern(rec, nullptr))) ++failures;
    KovLinePrnStatus status{};
    if (KovLinePrnStatusRead(rec, &status, true) < 0) ++failures;
    return failures;
}

}  // namespace kovlp_detail

int KovLinePrnTrainIntern(KovLinePrnPrinter* rec) {
    // Collecting is switched off for the training: the feeds must move paper now, and as queued
    // orders they would wait for the next bands. The old state comes back after the switch, so no
    // branch may return early.
    KovLinePrnOutputBuffer& out = *rec->output;
    const std::uint16_t collect = out.collect;
    out.collect = 0;
    int failures = 0;
    switch (rec->params->mode) {
    case KOVLINEPRN_MODE_TICKET:
    case KOVLINEPRN_MODE_LINERLESS: failures = TrainThreshold(rec); break;
    case KOVLINEPRN_MODE_LABEL:
    case KOVLINEPRN_MODE_LINERLESS_LABEL1:
    case KOVLINEPRN_MODE_LINERLESS_LABEL2: failures = TrainGap(rec); break;
    default: break;
    }
    out.collect = collect;
    // The helpers count failures and mostly carry on; the caller learns just whether there were
    // any. A mode without a training returns 0.
    return failures != 0 ? KOVLINEPRN_ERR_GENERAL : 0;
}

// ---- binding -------------------------------------------------------------------------------------------------

namespace kovlp_detail {

// Ties each of the two printer ids to its names; the back-end record below points to this table.
constexpr KovLinePrnPrinterName kLinePrinterPrinters[] = {
    {KOVLINEPRN_ID_LP1, "KovLpUsb_1", "1"},
    {KOVLINEPRN_ID_LP2, "KovLpUsb_2", "2"},
};

// The maker's devices (vendor 0x11B2; its bootloaders too) keep their last
// position and tell their kind when asked; its line printers 0x65 to 0x68
// report "no label" by status bit 0 in label mode, and 0x67 and 0x68 have
// figures of their own.
constexpr KovLinePrnModel kLinePrinterModels[] = {
    {.vendorId = 0x11B2, .keepsLastPosition = true, .discoveryKind = 0},
    {.vendorId = 0x11B2,
     .productFirst = 0x65,
     .productLast = 0x66,
     .labelStatusBit = true,
     .keepsLastPosition = true,
     .discoveryKind = 0},
    {.vendorId = 0x11B2,
     .productFirst = 0x67,
     .productLast = 0x67,
     .linerlessLabelOnKind = 3,
     .headToCutter = {296, 444},
     .headToCutterOnKind = 3,
     .labelStatusBit = true,
     .keepsLastPosition = true,
     .discoveryKind = 0},
    {.vendorId = 0x11B2,
     .productFirst = 0x68,
     .productLast = 0x68,
     .linerlessLabels = true,
     .headToCutter = {152, 228},
     .labelReverseMoveIn = 72,
     .defaultAlignment = 2,
     .defaultPaperEndThreshold = 100,
     .linerlessThreshold = true,
     .labelStatusBit = true,
     .coverStatusBit = true,
     .keepsLastPosition = true,
     .discoveryKind = 0},
};

}  // namespace kovlp_detail

// The table through which the library reaches this back-end. The gap and threshold slots hold the
// forms that save in the printer. Being constinit, it is filled before any code runs, so other
// static objects can use it while they are set up.
constinit const KovLinePrnBackendRecord kKovLinePrinterBackend = {
    .name = "line printer",
    .printers = kovlp_detail::kLinePrinterPrinters,
    .slots =
        {
            .open = KovLinePrnOpenIntern,
            .close = KovLinePrnCloseIntern,
            .idGet = KovLinePrnIdGetIntern,
            .setReverseModeNormal = KovLinePrnSetReverseModeNormalIntern,
            .setReverseModeIgnore = KovLinePrnSetReverseModeIgnoreIntern,
            .moveInPaper = KovLinePrnMoveInPaperIntern,
            .feed = KovLinePrnFeedIntern,
            .speedSet = KovLinePrnSpeedSetIntern,
            .speedGet = KovLinePrnSpeedGetIntern,
            .gapBetweenLabelsSet = KovLinePrnGapBetweenLabelsSetIntern,
            .gapBetweenLabelsGet = KovLinePrnGapBetweenLabelsGetIntern,
            .thresholdSensorValuePaperEndSet = KovLinePrnThresholdSensorValuePaperEndSetIntern,
            .formFeedToCuttingEdgeSet = KovLinePrnFormFeedToCuttingEdgeSetIntern,
            .maxDistanceBetweenLabelsSet = KovLinePrnMaxDistanceBetweenLabelsSetIntern,
            .modeSet = KovLinePrnModeSetIntern,
            .statusGet = KovLinePrnStatusGetIntern,
            .versionGet = KovLinePrnVersionGetIntern,
            .adValueGet = KovLinePrnAdValueGetIntern,
            .posValueCorrectionGet = KovLinePrnPosValueCorrectionGetIntern,
            .strobeTime = KovLinePrnStrobeTimeIntern,
            .train = KovLinePrnTrainIntern,
            .motorStopped = KovLinePrnMotorStoppedIntern,
            .writeToPrinterBuffer = KovLinePrnWriteToPrinterBufferIntern,
            .resync = KovLinePrnResyncIntern,
            .download = KovLinePrnDownloadIntern,
            .fileVersionGet = KovLinePrnFileVersionGetIntern,
            .saveParameters = KovLinePrnSaveParametersIntern,
            .ticketLabelCounterSet = KovLinePrnTicketLabelCounterSetIntern,
            .ticketLabelCounterGet = KovLinePrnTicketLabelCounterGetIntern,
            .sensorValuesRefresh = KovLinePrnSensorValuesRefreshIntern,
            .sensorDataGet = KovLinePrnSensorDataGetIntern,
            .readLightBarrierValues = KovLinePrnReadLightBarrierValuesIntern,
            .setAsyncMode = KovLinePrnSetAsyncModeIntern,
        },
    .statusPoll = 1,
    .bind = nullptr,
    .models = kovlp_detail::kLinePrinterModels,
    .listing = {KOVLP_VENDOR, KOVLP_PRODUCT_FIRST, KOVLP_PRODUCT_LAST, "VPrinter"},
    .storeInPlace = KovLinePrnStoreInPlaceIntern,
};

