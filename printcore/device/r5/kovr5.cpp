/*
 * Drives the R5 printers with short text commands over USB and offers them to the device layer as
 * one back-end record. A slot takes its settings from the record's params, picks a table entry
 * through Cmd, and Send formats and writes the line; Query also reads one reply, which the slot
 * parses. Feeds and cuts become job orders while a band job collects, and print data goes to
 * KovBandJobWrite with SendJob as its sender. The open must come first, as it sets the device
 * handle that the transfers use. Negative results are errors, while the success value differs from
 * slot to slot.
 */
#include "printcore/device/r5/kovr5.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>

#include "platform/clock/clock.h"
#include "printcore/device/bandjob/kovbandjob.h"
#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/kovlineprn_band.h"
#include "printcore/device/kovlineprn_internal.h"
#include "printcore/device/lineprinter/kovlp.h"
#include "printcore/device/prndl/prndl.h"
#include "printcore/device/prnio.h"
#include "printcore/device/prnlog.h"

namespace r5_detail {

// The R5 command table; names and formats exactly as the printer knows them.
constexpr KovR5PrnCommand kTable[] = {
    {"Set.Printer.Parameter", "id=%dvalue=%s", nullptr},
    {"Get.Printer.Parameter", "id=%d", "value=%s"},
    {"Set.Label.Length", "numLines=%d", nullptr},
    {"Set.Motor.Speed", "speed=%d", nullptr},
    {"Set.Brightness", "brightness=%d", nullptr},
    {"Get.LightBarrier.Value", "lightBarrier=%d", "lightBarrierValue=%d"},
    {"Set.Paper.Type", "paperType=%d", nullptr},
    {"Set.Paper.Rewind", "lines=%d", nullptr},
    {"Set.Position.After.Printing", "position=%d", nullptr},
    {"Get.LightBarrier.Threshold", nullptr, "lightBarrierThreshold=%d"},
    {"Start.Printjob", "numLines=%05d", nullptr},
    {"Get.State", nullptr, "state=%u"},
    {"Set.Offset.Label.Peeler", "numLines=%d", nullptr},
    {"Get.Firmware.Version", nullptr, "major=%d minor=%d date=%s"},
    {"Set.Get.State.After.Printing", "OnOff=%d", nullptr},
    {"Determine.Gear.Backlash", nullptr, "numLines=%d"},
    {"Read.Dot.Wear", nullptr, nullptr},
    {"Recognice.Paper", nullptr, nullptr},
    {"Label.Feed", "numLabels=%d", nullptr},
    {"Get.Print.Resolution", nullptr, "resolution=%d"},
    {"Get.Total.Dot.Number", nullptr, "dots=%d"},
    {"Get.Printer.Type", nullptr, "printerType=%d"},
    {"Set.Printer.Type", "printerType=%d", nullptr},
    {"Is.Capability.Supported", "capability=%d", "supports=%d"},
    {"Set.Current.Light.Barrier", "value=%d", nullptr},
    {"Get.Current.Light.Barrier", nullptr, "value=%d"},
    {"Paper.Cut", nullptr, nullptr},
    {"Get.Paper.Type", nullptr, "paperType=%d"},
    {"Learn.Paper.End", nullptr, nullptr},
    {"Paper.Feed", "numLines=%d", nullptr},
    {"Positioning.Before.Printing", "position=%d", nullptr},
    {"Factory.Reset", nullptr, nullptr},
    {"Firmware.Update", nullptr, nullptr},
    {"Set.Offset.Before.Printing", "numLines=%d", nullptr},
    {"Set.Offset.Printhead", "numLines=%d", nullptr},
    {"Set.Offset.Tear-Off.Edge", "numLines=%d", nullptr},
    {"Get.Receipt.Counter", nullptr, nullptr},
    {"Get.Lable.Counter", nullptr, nullptr},
    {"Set.Strobe", "la1=%d la2=%d la3=%d la4=%d la5=%d str=%d", nullptr},
    {"Set.Acceleration.Ramp", "curve=%d", nullptr},
    {"Set.Motor.Acceleration", "mmPerSec=%d", nullptr},
    {"Get.Motor.Acceleration", nullptr, "mmPerSec=%d"},
    {"Set.Acceleration.StartSpeed", "speed=%d", nullptr},
    {"Set.Motor.Direction", "direction=%d", nullptr},
    {"Set.Motor.Current", "selectMotor=%d current=%d", nullptr},
    {"Get.Motor.Current", "selectMotor=%d", "current=%d"},
    {"Get.Reset.Counter", nullptr, "counter=%d"},
    {"Get.Mechanical.Position", nullptr, "ph=%d lp=%d toe=%d"},
    {"Set.Mechanical.Position", "ph=%d lp=%d toe=%d", nullptr},
    {"Set.Period.Status.Led", "period=%d", nullptr},
    {"Get.Printhead.Temp", nullptr, "temp=%d"},
    {"Get.Printhead.Width", nullptr, "value=%d"},
    {"Set.Eeprom.Default", nullptr, nullptr},
    {"Set.Debug.Values", "id=%d value=%d", nullptr},
    {"BasicSensorTest", nullptr, "Status=%s"},
    {"CalibrateLabelGap", nullptr, "Status=%s"},
};

// The commands this back-end sends.
struct Commands {
    // Each pointer leads into kTable and is looked up by name in KovR5PrnCommandsInit. A name that
    // the table lacks leaves null, which FormatV answers with 0 and Send with
    // KOVLINEPRN_ERR_PARAM.
    const KovR5PrnCommand *setParameter, *getParameter, *labelLength, *motorSpeed, *brightness, *lightValue,
        *paperType, *rewind, *positionAfter, *lightThreshold, *startJob, *getState, *peelerOffset, *firmwareVersion,
        *stateAfterPrinting, *recognicePaper, *labelFeed, *paperCut, *learnPaperEnd, *paperFeed, *firmwareUpdate;
};

// Written once inside the call_once of KovR5PrnCommandsInit and read through Cmd, so it needs no
// lock of its own.
Commands g_cmd{};
std::once_flag g_cmdOnce;

// Running the initialisation on each access lets a slot work even when no open has run before it;
// after the first time this costs just the once check.
const Commands& Cmd() {
    KovR5PrnCommandsInit();
    return g_cmd;
}

// The open R5 records (ids 3 and 4), for the in-use check.
std::mutex g_recordMutex;
// Borrowed pointers, indexed by Slot: a successful open enters the record and KovR5PrnCloseIntern
// takes it out. A record must therefore be closed before it is destroyed, or the in-use check of
// the other printer would read freed memory.
const KovLinePrnPrinter* g_records[2] = {};

// Any id other than the second R5 falls into slot 0, which is why the open refuses foreign ids
// before a slot is used.
int Slot(const KovLinePrnPrinter* rec) { return rec->printerId == KOVLINEPRN_ID_R5_2 ? 1 : 0; }

int FormatV(char* line, std::size_t size, const KovR5PrnCommand* command, va_list args) {
    if (line == nullptr || size == 0) return 0;
    line[0] = '\0';
    if (command == nullptr) return 0;
    char text[256];
    int n;
    // A command without a request format is its bare name, with no blank behind it, and any
    // arguments passed are ignored.
    if (command->request == nullptr) {
        n = std::snprintf(text, sizeof text, "%s", command->name);
    } else {
        char arguments[200];
        const int a = std::vsnprintf(arguments, sizeof arguments, command->request, args);
        // Arguments that did not fit are refused, because a line cut in the middle of a value
        // would still look like a valid command to the printer.
        if (a < 0 || static_cast<std::size_t>(a) >= sizeof arguments) return 0;
        n = std::snprintf(text, sizeof text, "%s %s", command->name, arguments);
    }
    // The line must stay below 80 characters.
    if (n <= 0 || n >= R5_LINE_MAX || static_cast<std::size_t>(n) >= size) return 0;
    // The extra byte copies the terminator, which the returned length does not count.
    std::memcpy(line, text, static_cast<std::size_t>(n) + 1);
    return n;
}

// Sends one command line: the bytes written, -4 for a line of 80
// characters or more (nothing sent), -9 for a short write.
int Send(KovLinePrnPrinter* rec, const KovR5PrnCommand* command, ...) {
    char line[R5_LINE_MAX];
    va_list args;
    va_start(args, command);
    const int n = FormatV(line, sizeof line, command, args);
    va_end(args);
    // FormatV gives 0 both for a line that is too long and for a null command; the log shows "?"
    // in place of the name for the latter.
    if (n == 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s command line too long: %s\n", rec->printerId, "KovR5PrnSend",
                     command != nullptr ? command->name : "?");
        return KOVLINEPRN_ERR_PARAM;
    }
    // The text goes out without its terminator. KovLinePrnDataWrite does not report partial
    // counts, so anything but n means the command was not sent whole.
    return KovLinePrnDataWrite(rec, line, n) == n ? n : KOVLINEPRN_ERR_USB;
}

// Reads one reply, terminated: its length, or 0 when nothing came.
int ReplyRead(KovLinePrnPrinter* rec, char (&reply)[R5_REPLY_MAX + 1]) {
    // Reading at most R5_REPLY_MAX bytes keeps the last array element free for the terminator that
    // sscanf and strstr rely on.
    const int n = KovLinePrnDataRead(rec, reply, R5_REPLY_MAX);
    reply[n > 0 ? n : 0] = '\0';
    return n;
}

// Sends a query and reads its reply: the reply length, or -9.
template <class... Args>
int Query(KovLinePrnPrinter* rec, char (&reply)[R5_REPLY_MAX + 1], const KovR5PrnCommand* command, Args... args) {
    const int sent = Send(rec, command, args...);
    // Returns before the read, since waiting for a reply to a command that was not sent would cost
    // the full read time-out. The code from Send is passed on, so a line that is too long stays
    // distinguishable from a USB failure.
    if (sent < 0) return sent;
    const int n = ReplyRead(rec, reply);
    return n > 0 ? n : KOVLINEPRN_ERR_USB;
}

// A collecting feed, rewind, label feed or cut becomes a job order; else the command.
template <class... Args>
int MoveOrSend(KovLinePrnPrinter* rec, int orderKind, int orderValue, const char* name, const KovR5PrnCommand* command,
               Args... args) {
    // A command sent at once would move the paper ahead of rows still being collected; as an order
    // it keeps its place among them. The result is then that of the queue, not a byte count.
    if (KovBandJobCollecting(rec)) return KovBandJobOrderQueue(rec, orderKind, orderValue, name);
    return Send(rec, command, args...);
}

// Stores a decoded asynchronous status after a print job.
void AsyncStatusStore(KovLinePrnPrinter* rec, bool written) {
    char reply[R5_REPLY_MAX + 1];
    // The reply is read even when the job's write failed, so a status that was sent anyway does
    // not stay behind and get taken for the answer to the next query.
    const int n = ReplyRead(rec, reply);
    KovLinePrnStatus status{};
    // KovR5PrnStatusParse reports success as the fixed value 15, not as a length. A reply that
    // does not parse stores no status.
    const bool decoded = n > 0 && KovR5PrnStatusParse(rec, reply, n, &status) == 15;
    if (!written) KovLinePrnAsyncErrorStore(rec, KOVLINEPRN_ERR_USB);
    if (decoded) KovLinePrnAsyncStatusStore(rec, status);
}

// Sends one print-data order as a print job.
int SendJob(KovLinePrnPrinter* rec, KovLinePrnOrder& order, const KovBandJobProgress& progress, const char* bitmapName) {
    static const char* const kName = "KovR5PrnWriteToPrinterBufferIntern";
    const int L = progress.lineBytes;
    // The order starts with R5_JOB_HEADER bytes of room for the header, so what is left is the
    // size of the rows alone.
    const int data = static_cast<int>(order.end - order.start) - R5_JOB_HEADER;
    char header[R5_JOB_HEADER + 8];
    // Ten rows give "Start.Printjob numLines=00010". The argument format is repeated here and has
    // to agree with the table entry.
    std::snprintf(header, sizeof header, "%s numLines=%05d", Cmd().startJob->name, data / L);
    // The header field has a fixed size: it is zeroed and then receives at most one byte less than
    // its length, so a zero is left between the text and the rows.
    std::memset(order.start, 0, R5_JOB_HEADER);
    std::memcpy(order.start, header, std::min<std::size_t>(std::strlen(header), R5_JOB_HEADER - 1));
    KovLinePrnCounterNext(rec->bandCount);
    // A motor that does not stop is logged but does not hold the job back.
    // KovR5PrnMotorStoppedIntern clears motorRunning on every way out, so the wait is not repeated
    // for the next order.
    if (rec->motorRunning == 1 && KovR5PrnMotorStoppedIntern(rec, nullptr) < 0)
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s. Motor not stopped\n", rec->printerId, kName);
    // The bytes behind the order go as they are; the band memory keeps room for them.
    const int length = (R5_JOB_HEADER + data + 31) / 32 * 32;
    // The length sent is header plus rows, rounded up to a multiple of 32: 100 bytes go out as
    // 128, and 128 stay 128.
    const bool written = KovLinePrnDataWrite(rec, order.start, length) == length;
    if (rec->params->asyncActive == 1) AsyncStatusStore(rec, written);
    if (!written) return KOVLINEPRN_ERR_USB;
    // The bitmap is written after a successful send and from the rows alone, without the job
    // header.
    KovBandJobBitmapWrite(rec, kName, bitmapName, L, order.start + R5_JOB_HEADER, order.end);
    return data;
}

// Sets a 64-character text field from an entry.
void TextCopy(char (&dst)[64], const char* src) {
    // Text beyond 63 characters is cut. strncpy fills the rest of the field with zeros, so nothing
    // of a longer earlier text remains.
    std::strncpy(dst, src, sizeof dst - 1);
    dst[sizeof dst - 1] = '\0';
}

}  // namespace r5_detail

using namespace r5_detail;

// ---- helpers -------------------------------------------------------------------------------------

const KovR5PrnCommand* KovR5PrnCommandTable(int* count) {
    if (count != nullptr) *count = static_cast<int>(sizeof kTable / sizeof kTable[0]);
    return kTable;
}

// The comparison is exact, including case and the table's own spellings such as "Recognice.Paper".
// The entry returned is static and stays valid for the whole run.
const KovR5PrnCommand* KovR5PrnCommandFind(const char* name) {
    if (name == nullptr) return nullptr;
    for (const KovR5PrnCommand& c : kTable)
        if (std::strcmp(c.name, name) == 0) return &c;
    return nullptr;
}

void KovR5PrnCommandsInit() {
    // If two threads get here together, the second waits until the first has filled every pointer,
    // so a half-filled set is not seen.
    std::call_once(g_cmdOnce, [] {
        Commands& c = g_cmd;
        c.setParameter = KovR5PrnCommandFind("Set.Printer.Parameter");
        c.getParameter = KovR5PrnCommandFind("Get.Printer.Parameter");
        c.labelLength = KovR5PrnCommandFind("Set.Label.Length");
        c.motorSpeed = KovR5PrnCommandFind("Set.Motor.Speed");
        c.brightness = KovR5PrnCommandFind("Set.Brightness");
        c.lightValue = KovR5PrnCommandFind("Get.LightBarrier.Value");
        c.paperType = KovR5PrnCommandFind("Set.Paper.Type");
        c.rewind = KovR5PrnCommandFind("Set.Paper.Rewind");
        c.positionAfter = KovR5PrnCommandFind("Set.Position.After.Printing");
        c.lightThreshold = KovR5PrnCommandFind("Get.LightBarrier.Threshold");
        c.startJob = KovR5PrnCommandFind("Start.Printjob");
        c.getState = KovR5PrnCommandFind("Get.State");
        c.peelerOffset = KovR5PrnCommandFind("Set.Offset.Label.Peeler");
        c.firmwareVersion = KovR5PrnCommandFind("Get.Firmware.Version");
        c.stateAfterPrinting = KovR5PrnCommandFind("Set.Get.State.After.Printing");
        c.recognicePaper = KovR5PrnCommandFind("Recognice.Paper");
        c.labelFeed = KovR5PrnCommandFind("Label.Feed");
        c.paperCut = KovR5PrnCommandFind("Paper.Cut");
        c.learnPaperEnd = KovR5PrnCommandFind("Learn.Paper.End");
        c.paperFeed = KovR5PrnCommandFind("Paper.Feed");
        c.firmwareUpdate = KovR5PrnCommandFind("Firmware.Update");
    });
}

// The public way into FormatV for callers with their own buffer, under the same rules: 0 and an
// empty line for anything that cannot be sent.
int KovR5PrnCommandFormat(char* line, std::size_t size, const KovR5PrnCommand* command, ...) {
    va_list args;
    va_start(args, command);
    const int n = FormatV(line, size, command, args);
    va_end(args);
    return n;
}

// Decodes the state number bit by bit: 1 paper out, 2 motor running, 4 head too hot, 8 cover open.
// "state=9" thus means paper out and cover open with the motor at rest. The reply must be
// terminated and begin with "state="; length is just checked for being positive.
int KovR5PrnStatusParse(KovLinePrnPrinter* rec, const char* reply, int length, KovLinePrnStatus* status) {
    unsigned state = 0;
    if (reply == nullptr || length <= 0 || status == nullptr || std::sscanf(reply, "state=%u", &state) != 1) return KOVLINEPRN_ERR_GENERAL;
    // Replaces the two flags this reply can tell and keeps other bits the caller already had in
    // flags.
    status->flags = static_cast<std::uint8_t>((status->flags & ~(KOVLINEPRN_STATUS_PAPER_OUT | KOVLINEPRN_STATUS_COVER_OPEN)) |
                                              ((state & 1u) != 0 ? KOVLINEPRN_STATUS_PAPER_OUT : 0) |
                                              ((state & 8u) != 0 ? KOVLINEPRN_STATUS_COVER_OPEN : 0));
    status->motorRunning = (state & 2u) != 0 ? 1 : 0;
    status->headOverheating = (state & 4u) != 0 ? 1 : 0;
    // The printer does not report its mode here; the value is the one set in the record.
    status->mode = rec->params->mode;
    status->commandError = 0;
    status->labelTaken = 0;
    status->sensorBit = 0;
    return 15;
}

bool KovR5PrnInBootloader(KovLinePrnPrinter* rec) {
    KovLinePrnDeviceId id{};
    // A device whose identification cannot be read counts as not being in the bootloader, so false
    // does not prove that the printer firmware is running.
    return KovLinePrnDeviceIdGet(rec, &id) == 0 && id.vendorId == R5_VENDOR && id.productId == R5_BOOT_PRODUCT;
}

bool KovR5PrnDeviceInUse(const KovLinePrnPrinter* rec) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    // With two slots, 1 minus the own index is the other printer. The caller must have filled
    // rec->deviceId before, because the serials are what gets compared.
    const KovLinePrnPrinter* other = g_records[1 - Slot(rec)];
    return other != nullptr && other != rec && other->device != KOVLINEPRN_NO_DEVICE &&
           std::strncmp(other->deviceId->serial, rec->deviceId->serial, sizeof rec->deviceId->serial) == 0;
}

void KovR5PrnCapabilitiesSet(KovLinePrnPrinter* rec) {
    KovLinePrnCapabilities& caps = rec->params->capabilities;
    // Gives ids 1 to 12 the value 1, except 8 and 11, which get 0.
    for (int i = 0; i < 12; ++i) {
        const int id = i + 1;
        caps.pairs[i] = {static_cast<std::int16_t>(id), static_cast<std::int16_t>(id == 8 || id == 11 ? 0 : 1)};
    }
    // Index 11 holds id 12, whose value is a number and not a yes or no; this has to come after
    // the loop that set it to 1.
    caps.pairs[11].value = 127;
    caps.pairs[12] = {0, 0};
}

// ---- slots --------------------------------------------------------------------------------------------

int KovR5PrnOpenIntern(KovLinePrnPrinter* rec) {
    // Tries the listed devices in turn and keeps the first that opens, is out of the bootloader
    // and is not held by the other R5 record. A handle still in the record is overwritten without
    // being closed, so close it before calling this.
    static const char* const kName = "KovR5PrnOpenIntern";
    const int id = rec->printerId;
    if (id != KOVLINEPRN_ID_R5_1 && id != KOVLINEPRN_ID_R5_2) return KOVLINEPRN_ERR_GENERAL;
    rec->device = KOVLINEPRN_NO_DEVICE;
    KovLinePrnPrinterInfo infos[2];
    unsigned found = 0;
    KovLinePrnEnumPrinters(R5_SELECT_ANY, infos, 2, &found);
    if (found == 0) {
        KovLinePrnOpenCauseNote(id, "no R5 printer connected (USB 11B2:0069, or its bootloader): connect one");
        return KOVLINEPRN_ERR_GENERAL;
    }
    KovR5PrnCommandsInit();
    // The result if no device is kept; it changes to KOVLINEPRN_ERR_FIRMWARE once a bootloader has
    // been met and then stays so for the devices that follow.
    int result = KOVLINEPRN_ERR_GENERAL;
    bool kept = false;
    unsigned inUse = 0;
    for (unsigned i = 0; i < found && !kept; ++i) {
        const char* path = infos[i].devicePath;
        if (PrnIoR5HandleGet(path, &rec->device) != 1) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s can't open printer %s (error: %d)\n", id, kName, path,
                         ENOENT);
            continue;
        }
        // A bootloader is flashed (at most three times) and opened again.
        for (int attempt = 0; attempt < 3 && rec->device != KOVLINEPRN_NO_DEVICE && KovR5PrnInBootloader(rec);
             ++attempt) {
            result = KOVLINEPRN_ERR_FIRMWARE;
            // The result of the download is not looked at: the device is closed and opened again,
            // and the loop condition reads its id to see whether the bootloader is gone.
            KovR5PrnDownloadIntern(rec, nullptr, 0);
            KovR5PrnCloseIntern(rec);
            rec->deviceFragment[0] = '\0';
            // A failed reopen leaves KOVLINEPRN_NO_DEVICE in the record, which the check behind
            // the loop takes as the sign to go on to the next device.
            if (PrnIoR5HandleGet(path, &rec->device) != 1) break;
        }
        if (rec->device == KOVLINEPRN_NO_DEVICE || KovR5PrnInBootloader(rec)) {
            if (rec->device != KOVLINEPRN_NO_DEVICE) PrnIoHandleClose(rec->device);
            rec->device = KOVLINEPRN_NO_DEVICE;
            continue;
        }
        // Has to run before the in-use check, which compares the serial read here.
        KovLinePrnDeviceIdGet(rec, rec->deviceId.get());
        if (KovR5PrnDeviceInUse(rec)) {
            ++inUse;
            KovR5PrnCloseIntern(rec);
            continue;
        }
        kept = true;
    }
    if (!kept) {
        // The cause is noted just when every listed device was turned down as in use. If one of
        // two failed to open instead, the note would be wrong and is left out.
        if (inUse == found) {
            KovLinePrnOpenCauseNote(id, "every R5 printer connected (" + std::to_string(found) +
                                            ") is open already as the other R5 printer (\"3\" or \"4\"): "
                                            "connect another one");
        }
        return result;
    }
    {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        // Entered once the device is settled, so that the other record's open finds this serial
        // taken.
        g_records[Slot(rec)] = rec;
    }
    // A failed allocation is reported at the end, after the rest of the set-up. The device is then
    // still open and the record still registered, so the caller has to close it even though the
    // open returned an error.
    const int allocated = KovLinePrnBandMemoryAllocate(rec);
    KovR5PrnIdGetIntern(rec);
    KovR5PrnCapabilitiesSet(rec);
    // Depends on KovR5PrnIdGetIntern having run just before. It sets resolution 0, so the base is
    // 168 here.
    rec->params->linerlessFormFeedBase = rec->kind->resolution == 1 ? 252 : 168;
    return allocated != 0 ? KOVLINEPRN_ERR_GENERAL : 0;
}

// May be called again on a closed record, since the handle is reset after the first close.
int KovR5PrnCloseIntern(KovLinePrnPrinter* rec) {
    if (rec->device != KOVLINEPRN_NO_DEVICE) PrnIoHandleClose(rec->device);
    rec->device = KOVLINEPRN_NO_DEVICE;
    KovLinePrnBandMemoryFree(rec);
    std::lock_guard<std::mutex> lock(g_recordMutex);
    // The slot is cleared only if it holds this very record, so closing another record with the
    // same id does not unregister the open one.
    if (g_records[Slot(rec)] == rec) g_records[Slot(rec)] = nullptr;
    return 0;
}

int KovR5PrnIdGetIntern(KovLinePrnPrinter* rec) {
    *rec->kind = KovLinePrnKind{};
    // These values are fixed and no request is sent. Kind 5 also decides which threshold branch
    // KovR5PrnTrainIntern takes.
    rec->kind->kind = 5;
    rec->kind->resolution = 0;
    rec->kind->widthClass = 4;
    rec->kind->setByte = 1;
    return 6;
}

int KovR5PrnMoveInPaperIntern(KovLinePrnPrinter* rec, std::uint8_t lines) {
    return MoveOrSend(rec, KOVLINEPRN_ORDER_MOVE_IN, lines, "KovR5PrnMoveInPaperIntern", Cmd().rewind, int{lines});
}

// One call feeds at most 255 lines, the range of the argument; KovR5PrnTrainIntern splits longer
// feeds into several calls.
int KovR5PrnFeedIntern(KovLinePrnPrinter* rec, std::uint8_t lines) {
    return MoveOrSend(rec, KOVLINEPRN_ORDER_FEED, lines, "KovR5PrnFeedIntern", Cmd().paperFeed, int{lines});
}

int KovR5PrnLabelFeedIntern(KovLinePrnPrinter* rec, std::uint8_t labels) {
    return MoveOrSend(rec, KOVLINEPRN_ORDER_LABEL_FEED, labels, "KovR5PrnLabelFeedIntern", Cmd().labelFeed, int{labels});
}

int KovR5PrnPaperCutIntern(KovLinePrnPrinter* rec, std::uint8_t a, std::uint8_t b) {
    // The two bytes are packed for the queued order, so a = 1 and b = 2 become 513. The command
    // sent directly has no arguments and does not carry them.
    return MoveOrSend(rec, KOVLINEPRN_ORDER_PAPER_CUT, a | b << 8, "KovR5PrnPaperCutIntern", Cmd().paperCut);
}

int KovR5PrnSpeedSetIntern(KovLinePrnPrinter* rec) {
    const std::uint8_t speed = rec->params->speed;
    // Speed 0 means not set: nothing is sent, the printer keeps its own speed, and the call counts
    // as a success.
    return speed == 0 ? 0 : Send(rec, Cmd().motorSpeed, int{speed});
}

int KovR5PrnSpeedGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out) {
    if (out == nullptr) return KOVLINEPRN_ERR_GENERAL;
    *out = rec->params->speed;
    return 1;
}

int KovR5PrnGapBetweenLabelsGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out) {
    KovLinePrnParams& p = *rec->params;
    if (out == nullptr) return KOVLINEPRN_ERR_GENERAL;
    // Outside the label modes there is no gap to measure, so the stored value is returned without
    // any traffic.
    if (p.mode != KOVLINEPRN_MODE_LABEL && p.mode != KOVLINEPRN_MODE_LINERLESS_LABEL1 &&
        p.mode != KOVLINEPRN_MODE_LINERLESS_LABEL2) {
        *out = p.label.gapValue;
        return 1;
    }
    KovLinePrnStatus status{};
    // The status is taken before the threshold because it decides below whether the value may be
    // stored.
    const int statusResult = KovR5PrnStatusGetIntern(rec, &status);
    if (statusResult <= 0) return statusResult;
    char reply[R5_REPLY_MAX + 1];
    const int n = Query(rec, reply, Cmd().lightThreshold);
    if (n < 0) return n;
    int value = 0;
    // The reply format from the table does the parsing, so "lightBarrierThreshold=120" yields 120.
    // A reply of another shape is a reply error, separate from the USB error above.
    if (std::sscanf(reply, Cmd().lightThreshold->reply, &value) != 1) return KOVLINEPRN_ERR_REPLY;
    *out = static_cast<std::uint8_t>(value);
    // Without paper in the printer the reading says nothing about the labels: the caller still
    // gets it, but the stored gap is kept.
    if ((status.flags & KOVLINEPRN_STATUS_PAPER_OUT) == 0) KovLinePrnModeLabelParams(p).gapValue = *out;
    return 1;
}

int KovR5PrnThresholdSensorValuePaperEndSetIntern(KovLinePrnPrinter* rec) {
    const KovLinePrnParams& p = *rec->params;
    const std::uint8_t threshold =
        p.mode == KOVLINEPRN_MODE_LINERLESS ? p.linerless.sensorThreshold : p.ticket.sensorThreshold;
    // The threshold acts as a switch here. Zero sends nothing, and any other value makes the
    // printer learn the paper end itself, as the command carries no number.
    return threshold == 0 ? 0 : Send(rec, Cmd().learnPaperEnd);
}

int KovR5PrnFormFeedToCuttingEdgeSetIntern(KovLinePrnPrinter* rec) {
    const KovLinePrnLabelParams& l = rec->params->label;
    // The position is the distance beyond the label offset plus 5 and does not fall below 5: value
    // 30 with offset 10 gives 25, value 8 with offset 10 gives 5.
    const int position = l.positionValue < l.labelOffset ? 5 : l.positionValue - l.labelOffset + 5;
    return Send(rec, Cmd().positionAfter, position);
}

int KovR5PrnMaxDistanceBetweenLabelsSetIntern(KovLinePrnPrinter* rec) {
    const int lines = KovLinePrnModeLabelParams(*rec->params).maxLinesBetweenLabels;
    // Zero means no limit was set; nothing is sent and the call counts as a success.
    return lines == 0 ? 0 : Send(rec, Cmd().labelLength, lines);
}

int KovR5PrnModeSetIntern(KovLinePrnPrinter* rec) {
    const int mode = rec->params->mode;
    if (mode == KOVLINEPRN_MODE_NONE) return KOVLINEPRN_ERR_GENERAL;
    // The mode number goes out unchanged as the paper type. Success is reported as 1 instead of
    // the byte count from Send.
    const int sent = Send(rec, Cmd().paperType, mode);
    return sent < 0 ? sent : 1;
}

int KovR5PrnStatusGetIntern(KovLinePrnPrinter* rec, KovLinePrnStatus* out) {
    if (out == nullptr) return KOVLINEPRN_ERR_GENERAL;
    *out = KovLinePrnStatus{};
    char reply[R5_REPLY_MAX + 1];
    const int n = Query(rec, reply, Cmd().getState);
    if (n < 0) return KOVLINEPRN_ERR_USB;
    return KovR5PrnStatusParse(rec, reply, n, out);
}

int KovR5PrnVersionGetIntern(KovLinePrnPrinter* rec, KovLinePrnVersion* out) {
    if (out == nullptr) return KOVLINEPRN_ERR_GENERAL;
    *out = KovLinePrnVersion{};
    char reply[R5_REPLY_MAX + 1];
    if (Query(rec, reply, Cmd().firmwareVersion) < 0) return KOVLINEPRN_ERR_USB;
    // Each field is searched for on its own, so other text before or between them does not matter:
    // "major=2 minor=13" gives 2 and 13. The offset 6 used below is the length of "major=" and of
    // "minor=".
    const char* major = std::strstr(reply, "major=");
    const char* minor = std::strstr(reply, "minor=");
    char* end1 = nullptr;
    char* end2 = nullptr;
    const long ma = major != nullptr ? std::strtol(major + 6, &end1, 10) : 0;
    const long mi = minor != nullptr ? std::strtol(minor + 6, &end2, 10) : 0;
    // An end pointer that has not moved means no digit followed the name, which tells a missing
    // number from a real 0.
    if (major == nullptr || minor == nullptr || end1 == major + 6 || end2 == minor + 6) return KOVLINEPRN_ERR_USB;
    // A major version of 0 is reported as 1. The fields below are constants, and the date in the
    // printer's reply is not used.
    out->major = static_cast<std::uint8_t>(ma == 0 ? 1 : ma);
    out->minor = static_cast<std::uint8_t>(mi);
    out->byte2 = 1;
    out->byte3 = 1;
    out->build = 2017;
    return 6;
}

int KovR5PrnAdValueGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out) {
    if (out == nullptr) return KOVLINEPRN_ERR_GENERAL;
    char reply[R5_REPLY_MAX + 1];
    // The paper sensor is light barrier 0.
    const int n = Query(rec, reply, Cmd().lightValue, 0);
    if (n < 0) return n;
    int value = 0;
    // A reply such as "lightBarrierValue=87" gives 87; anything that does not match the table's
    // format is a reply error.
    if (std::sscanf(reply, Cmd().lightValue->reply, &value) != 1) return KOVLINEPRN_ERR_REPLY;
    *out = static_cast<std::uint8_t>(value);
    return 1;
}

int KovR5PrnPosValueCorrectionGetIntern(KovLinePrnPrinter*, std::uint8_t* out) {
    // The R5 has no correction here, so the value is a constant 0 and the printer is not asked.
    if (out != nullptr) *out = 0;
    return 1;
}

int KovR5PrnStrobeTimeIntern(KovLinePrnPrinter* rec) {
    // The mode must be set first; without one the call fails before anything is sent. Success is
    // 0, not the byte count.
    if (rec->params->mode == KOVLINEPRN_MODE_NONE) return KOVLINEPRN_ERR_GENERAL;
    const int sent = Send(rec, Cmd().brightness, int{rec->params->strobe});
    return sent < 0 ? sent : 0;
}

int KovR5PrnMotorStoppedIntern(KovLinePrnPrinter* rec, int*) {
    // Polls the status until the motor rests, the status fails or the time limit is reached. The
    // monotonic clock keeps the limit right when the system time is changed. At least one status
    // is read before the limit is checked.
    const std::int64_t start = kov::ClockMonotonicMs();
    for (;;) {
        KovLinePrnStatus status{};
        if (KovR5PrnStatusGetIntern(rec, &status) != 15) {
            // Cleared on failure and time-out as well, so that the next print job does not start
            // the same wait again.
            rec->motorRunning = 0;
            return KOVLINEPRN_ERR_GENERAL;
        }
        if (status.motorRunning != 1) {
            rec->motorRunning = 0;
            return 0;
        }
        // A printer that keeps reporting a running motor is given up.
        if (kov::ClockMonotonicMs() - start >= KOVLP_MOTOR_WAIT_LIMIT_MS) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s. Motor not stopped\n", rec->printerId,
                         "KovR5PrnMotorStoppedIntern");
            rec->motorRunning = 0;
            return KOVLINEPRN_ERR_GENERAL;
        }
        kov::ClockSleepMs(KOVLP_MOTOR_POLL_MS);
    }
}

int KovR5PrnTrainIntern(KovLinePrnPrinter* rec) {
    KovLinePrnParams& p = *rec->params;
    KovLinePrnOutputBuffer& out = *rec->output;
    // Collecting is switched off during the run so that the feeds reach the printer now instead of
    // being queued as job orders. The old value is put back at the end, so the cases below must
    // leave by break and not by return.
    const std::uint16_t collect = out.collect;
    out.collect = 0;
    int result = 0;
    bool ok = true;
    // The first failure sticks: ok stays false, and the feed loop and the later guarded steps are
    // then skipped.
    auto step = [&](int r) { ok = ok && r >= 0; };
    auto feed = [&](int lines) {
        while (ok && lines > 0) {
            // A single feed takes at most 255 lines, so 3072 lines go out as twelve feeds of 255
            // and one of 12.
            const int n = lines > 255 ? 255 : lines;
            step(KovR5PrnFeedIntern(rec, static_cast<std::uint8_t>(n)));
            lines -= n;
        }
    };
    switch (p.mode) {
    case KOVLINEPRN_MODE_TICKET:
    case KOVLINEPRN_MODE_LINERLESS: {
        KovLinePrnTicketParams& t = p.mode == KOVLINEPRN_MODE_TICKET ? p.ticket : p.linerless;
        std::uint8_t v = 0;
        if (KovR5PrnAdValueGetIntern(rec, &v) < 0) {
            result = KOVLINEPRN_ERR_GENERAL;
            break;
        }
        const int kind = rec->kind->kind;
        int threshold, first;
        // Kinds 1 and 3 place the threshold 15 below the reading, the others 15 above it. A
        // reading of 40 gives 25 or 55. Where that would leave the range, 35 is used instead.
        if (kind == 1 || kind == 3) {
            threshold = v < 16 ? 35 : v - 15;
            first = 127;
        } else {
            // The R5 comes here, as its kind is 5.
            threshold = v >= 112 ? 35 : v + 15;
            first = 1;
        }
        KovLinePrnStatus status{};
        // An exact comparison: paper out must be the one flag set, so an open cover does not start
        // a feed.
        if (KovR5PrnStatusGetIntern(rec, &status) == 15 && status.flags == KOVLINEPRN_STATUS_PAPER_OUT) {
            // A provisional threshold is put in force while 200 lines are fed to draw paper in;
            // the computed one replaces it below.
            t.sensorThreshold = static_cast<std::uint8_t>(first);
            step(KovR5PrnThresholdSensorValuePaperEndSetIntern(rec));
            feed(200);
        }
        t.sensorThreshold = static_cast<std::uint8_t>(threshold);
        step(KovR5PrnThresholdSensorValuePaperEndSetIntern(rec));
        result = ok ? 0 : KOVLINEPRN_ERR_GENERAL;
        break;
    }
    case KOVLINEPRN_MODE_LABEL:
    case KOVLINEPRN_MODE_LINERLESS_LABEL1:
    case KOVLINEPRN_MODE_LINERLESS_LABEL2: {
        KovLinePrnLabelParams& l = KovLinePrnModeLabelParams(p);
        int lines = 3072;
        // One and a half label pitches make sure a gap passes the sensor: length 400 and gap 24
        // give 636 lines. If either is unknown, the 3072 lines above stand.
        if (l.labelLength != 0 && l.linesBetweenLabels != 0) lines = (l.labelLength + l.linesBetweenLabels) * 3 / 2;
        // A starting value that KovR5PrnGapBetweenLabelsGetIntern replaces with the measured one.
        // It remains if the printer reports paper out.
        l.gapValue = 255;
        feed(lines);
        std::uint8_t gap = 0;
        if (ok) step(KovR5PrnGapBetweenLabelsGetIntern(rec, &gap));
        if (ok) step(KovR5PrnFeedIntern(rec, 0));
        KovLinePrnStatus status{};
        // The content of this status is not used; it just has to arrive for the run to count as a
        // success.
        if (ok) step(KovR5PrnStatusGetIntern(rec, &status));
        result = ok ? 0 : KOVLINEPRN_ERR_GENERAL;
        break;
    }
    default: break;  // mode 0 and unknown modes: nothing to learn
    }
    out.collect = collect;
    return result;
}

int KovR5PrnWriteToPrinterBufferIntern(KovLinePrnPrinter* rec, int size, const std::uint8_t* rows, int bytesPerLine,
                                       const char* bitmapName) {
    // Describes the R5 to the shared band job code, which does the work; this slot itself sends
    // nothing.
    KovBandJobOps ops;
    ops.name = "KovR5PrnWriteToPrinterBufferIntern";
    ops.beginFormat = "Pr-ID: %d  %s begin  size: %d, bytesPerLine: %d\n";
    ops.endFormat = "Pr-ID: %d  %s end. RetCode: %d\n";
    ops.lineBytes = R5_LINE_BYTES;
    // SendJob subtracts this same header room from each order to find the rows, so the two places
    // have to use the same constant.
    ops.headerRoom = R5_JOB_HEADER;
    ops.reserve = 62;
    ops.send = SendJob;
    return KovBandJobWrite(rec, size, rows, bytesPerLine, bitmapName, ops);
}

int KovR5PrnResyncIntern(KovLinePrnPrinter* rec) {
    static const char* const kName = "KovR5PrnResyncIntern";
    // Only the device goes: the band memory and its job orders stay for the repeat.
    if (rec->device != KOVLINEPRN_NO_DEVICE) PrnIoHandleClose(rec->device);
    rec->device = KOVLINEPRN_NO_DEVICE;
    // Up to 11 opens with a pause of 200 ms after each failure, so a printer that does not come
    // back costs about 2.2 seconds on top of the opens themselves.
    for (int attempt = 0; attempt < 11 && rec->device == KOVLINEPRN_NO_DEVICE; ++attempt) {
        if (KovR5PrnOpenIntern(rec) != 0) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Resynchronisation error: Can't open printer\n",
                         rec->printerId, kName);
            kov::ClockSleepMs(200);
        }
    }
    return rec->device != KOVLINEPRN_NO_DEVICE ? 0 : KOVLINEPRN_ERR_GENERAL;
}

int KovR5PrnSensorValuesRefreshIntern(KovLinePrnPrinter* rec) { return Send(rec, Cmd().recognicePaper); }

int KovR5PrnSetAsyncModeIntern(KovLinePrnPrinter* rec) {
    // SendJob looks at asyncActive to decide whether to read a status after each job, so it has to
    // agree with what the printer is told in the next line.
    rec->params->asyncActive = rec->params->asyncRequested;
    return Send(rec, Cmd().stateAfterPrinting, rec->params->asyncActive == 1 ? 1 : 0);
}

int KovR5PrnParametersSetIntern(KovLinePrnPrinter* rec, KovLinePrnParameter* entries, int count) {
    KovLinePrnParams& p = *rec->params;
    int sent = 0;
    // Entries are sent in order and the first failure ends the call. Those before it stay in force
    // with sent at 1, and those behind it are not touched. Each value is put into params before it
    // is sent.
    for (int i = 0; i < count; ++i) {
        KovLinePrnParameter& e = entries[i];
        const int id = e.id;
        int r;
        if (id == 101 || id == 102) {
            // Ids 101 and 102 are the texts at index 0 and 1.
            TextCopy(p.deviceTexts[id - 101], e.text);
            r = Send(rec, Cmd().setParameter, id, p.deviceTexts[id - 101]);
        } else if (id >= 201 && id <= 206) {
            p.deviceValues[id - 201] = static_cast<std::uint32_t>(e.value);
            char value[24];
            // The request format takes its value as text, so the number is printed first: id 203
            // with 168 is sent as "id=203value=168".
            std::snprintf(value, sizeof value, "%lld", static_cast<long long>(e.value));
            r = Send(rec, Cmd().setParameter, id, value);
        } else if (id == 207 || id == 208 || id == 210) {
            // These three ids send the entry's text to the printer, while its number is what
            // params keeps. Ids 201 to 211 use index 0 to 10.
            p.deviceValues[id - 201] = static_cast<std::uint32_t>(e.value);
            // The copy limits the text to 63 characters and guarantees a terminator for the
            // formatting. A line that still gets too long is refused by Send.
            char text[64];
            TextCopy(text, e.text);
            r = Send(rec, Cmd().setParameter, id, text);
        } else if (id == 209) {
            // Ids 209 and 211 have no generic parameter request here; they go out through the
            // peeler offset and the position commands.
            p.deviceValues[id - 201] = static_cast<std::uint32_t>(e.value);
            r = Send(rec, Cmd().peelerOffset, static_cast<int>(e.value));
        } else if (id == 211) {
            p.deviceValues[id - 201] = static_cast<std::uint32_t>(e.value);
            r = Send(rec, Cmd().positionAfter, static_cast<int>(e.value));
        } else {
            return KOVLINEPRN_ERR_PARAM;
        }
        if (r < 0) {
            e.sent = 0;
            return r;
        }
        e.sent = 1;
        ++sent;
    }
    return sent;
}

int KovR5PrnParametersGetIntern(KovLinePrnPrinter* rec, KovLinePrnParameter* entries, int count) {
    KovLinePrnParams& p = *rec->params;
    int read = 0;
    for (int i = 0; i < count; ++i) {
        KovLinePrnParameter& e = entries[i];
        // Cleared before any check, so an entry that fails is not left marked as found from an
        // earlier call.
        e.found = 0;
        const int id = e.id;
        // Fewer ids can be read than set: 207 to 211 are refused here although
        // KovR5PrnParametersSetIntern takes them.
        if (id != 101 && id != 102 && (id < 201 || id > 206)) return KOVLINEPRN_ERR_PARAM;
        char reply[R5_REPLY_MAX + 1];
        const int n = Query(rec, reply, Cmd().getParameter, id);
        if (n < 0) return n == KOVLINEPRN_ERR_PARAM ? KOVLINEPRN_ERR_PARAM : KOVLINEPRN_ERR_USB;
        // An empty value is an error too, so found is not set for a parameter the printer answered
        // without content.
        if (std::strncmp(reply, "value=", 6) != 0 || reply[6] == '\0') return KOVLINEPRN_ERR_REPLY;
        // The value is the text up to the first blank, at most 63 characters.
        std::size_t length = std::strcspn(reply + 6, " \t\r\n");
        if (length > sizeof e.text - 1) length = sizeof e.text - 1;
        std::memcpy(e.text, reply + 6, length);
        e.text[length] = '\0';
        e.found = 1;
        if (id == 101 || id == 102) {
            TextCopy(p.deviceTexts[id - 101], e.text);
        } else {
            // For "value=168" on id 203 the text is "168", and 168 goes to deviceValues[2]. Text
            // that does not start with a number gives 0.
            e.value = std::strtoll(e.text, nullptr, 10);
            p.deviceValues[id - 201] = static_cast<std::uint32_t>(e.value);
        }
        ++read;
    }
    return read;
}

namespace r5_detail {

// These are the two ids KovR5PrnOpenIntern accepts; an id added here also needs a place in
// g_records and Slot.
constexpr KovLinePrnPrinterName kR5Printers[] = {
    {KOVLINEPRN_ID_R5_1, "KovR5LpUsb_1", "3"},
    {KOVLINEPRN_ID_R5_2, "KovR5LpUsb_2", "4"},
};

// The R5 printer sets its own capabilities, tells the head-to-cutter
// distance and the form-feed base as device parameters 203 and 204, has no
// paper-end threshold and tests the gap over one label length.
constexpr KovLinePrnModel kR5Models[] = {{.vendorId = R5_VENDOR,
                                          .productFirst = R5_PRODUCT,
                                          .productLast = R5_PRODUCT,
                                          .ownCapabilities = true,
                                          .headToCutterParameter = 203,
                                          .formFeedBaseParameter = 204,
                                          .noPaperEndThreshold = true,
                                          .gapTestOverLabelLength = true,
                                          .discoveryKind = 5}};

}  // namespace r5_detail

// Initialised at compile time, so it can be used during static start-up in any order. Slots the R5
// has no routine of its own for are filled with KovLinePrnFixedSlot, so they can be called without
// a null check.
constinit const KovLinePrnBackendRecord kKovR5Backend = {
    .name = "R5 printer",
    .printers = r5_detail::kR5Printers,
    .slots =
        {
            .open = KovR5PrnOpenIntern,
            .close = KovR5PrnCloseIntern,
            .idGet = KovR5PrnIdGetIntern,
            .setReverseModeNormal = KovLinePrnFixedSlot<2>,
            .setReverseModeIgnore = KovLinePrnFixedSlot<2>,
            .moveInPaper = KovR5PrnMoveInPaperIntern,
            .feed = KovR5PrnFeedIntern,
            .labelFeed = KovR5PrnLabelFeedIntern,
            .speedSet = KovR5PrnSpeedSetIntern,
            .speedGet = KovR5PrnSpeedGetIntern,
            .gapBetweenLabelsSet = KovLinePrnFixedSlot<1>,
            .gapBetweenLabelsGet = KovR5PrnGapBetweenLabelsGetIntern,
            .thresholdSensorValuePaperEndSet = KovR5PrnThresholdSensorValuePaperEndSetIntern,
            .formFeedToCuttingEdgeSet = KovR5PrnFormFeedToCuttingEdgeSetIntern,
            .maxDistanceBetweenLabelsSet = KovR5PrnMaxDistanceBetweenLabelsSetIntern,
            .modeSet = KovR5PrnModeSetIntern,
            .statusGet = KovR5PrnStatusGetIntern,
            .versionGet = KovR5PrnVersionGetIntern,
            .adValueGet = KovR5PrnAdValueGetIntern,
            .posValueCorrectionGet = KovR5PrnPosValueCorrectionGetIntern,
            .strobeTime = KovR5PrnStrobeTimeIntern,
            .train = KovR5PrnTrainIntern,
            .motorStopped = KovR5PrnMotorStoppedIntern,
            .writeToPrinterBuffer = KovR5PrnWriteToPrinterBufferIntern,
            .resync = KovR5PrnResyncIntern,
            .paperCut = KovR5PrnPaperCutIntern,
            .download = KovR5PrnDownloadIntern,
            .fileVersionGet = KovLinePrnFileVersionGetIntern,
            .saveParameters = KovLinePrnFixedSlot<2>,
            .ticketLabelCounterSet = KovLinePrnFixedSlot<2>,
            .ticketLabelCounterGet = KovLinePrnFixedSlot<2>,
            .sensorValuesRefresh = KovR5PrnSensorValuesRefreshIntern,
            .sensorDataGet = KovLinePrnFixedSlot<2>,
            .setAsyncMode = KovR5PrnSetAsyncModeIntern,
            .parametersSet = KovR5PrnParametersSetIntern,
            .parametersGet = KovR5PrnParametersGetIntern,
        },
    .statusPoll = 1,
    .bind = nullptr,
    .models = r5_detail::kR5Models,
    .listing = {R5_VENDOR, R5_PRODUCT, R5_PRODUCT, "R5Printer"},
};

