/*
 * Drives a Bixolon printer through functions resolved at run time from a shared library, and
 * offers it to the print core as a backend record of slots. Opening loads the library, connects,
 * allocates band memory and registers a status callback; later operations fetch the function table
 * through BxConnected, which yields null until the connect has succeeded. Rows to print pass
 * through the shared band-job code, which calls BxSendBitmap, and feeds and cuts are queued there
 * while a job is being collected. The connection state is process-wide. Closing must cancel the
 * callback before it disconnects and unloads the library.
 */
#include "printcore/device/bixolon/kovbixolon.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "printcore/device/bandjob/kovbandjob.h"
#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/kovlineprn_band.h"
#include "printcore/device/kovlineprn_internal.h"
#include "printcore/device/prndl/prndl.h"
#include "printcore/device/prnio.h"
#include "printcore/device/prnlog.h"

namespace bixolon_detail {

const char* const BxkLibraryName = "KVRPRNPAPI.dll";

using StatusHook = int (*)(std::int32_t);
using FnVoid = int (*)();
using FnText = int (*)(char*, int, int*);
using FnCallback = int (*)(StatusHook);
using FnStatus = int (*)(std::int32_t*);
using FnBitmap = int (*)(const std::uint8_t*, int, int, int, int);
using FnInt = int (*)(int);
using FnInt2 = int (*)(int, int);
using FnWrite = int (*)(const std::uint8_t*, int, int*);
using FnSpeedGet = int (*)(char*);
using FnStatistics = int (*)(int, char*, int, int*);
using FnPath = int (*)(const char*);
using FnDensityGet = int (*)(int*, int*);

// The library's functions, resolved at open.
struct BxLibrary {
    // Filled by BxResolveAll and emptied whenever the library is freed, since the pointers lead
    // into it. Functions marked optional may still be null after a successful open, so a caller
    // tests them on their own as well as testing the connection.
    FnVoid connect = nullptr, disconnect = nullptr;
    FnText serial = nullptr;
    FnCallback setCallback = nullptr;
    FnVoid cancelCallback = nullptr;
    FnStatus currentStatus = nullptr;
    FnVoid transactionStart = nullptr;
    FnBitmap printBitmap = nullptr;
    FnInt2 transactionEnd = nullptr;
    FnWrite writeBuffer = nullptr;  // optional
    FnInt lineFeed = nullptr, feedPaper = nullptr;
    FnInt2 cutPaper = nullptr;
    FnInt openDrawer = nullptr;  // optional
    FnSpeedGet speedGet = nullptr;
    FnInt speedSet = nullptr;
    FnInt2 densitySet = nullptr, blackmark = nullptr;
    FnStatistics statisticsGet = nullptr;
    FnInt statisticsReset = nullptr;
    FnText firmwareVersion = nullptr;
    FnPath firmwareDownload = nullptr;
    FnVoid initialize = nullptr;
    FnDensityGet densityGet = nullptr;
    FnInt backfeed = nullptr;  // optional
};

// The process-wide state of the one Bixolon printer.
struct BxState {
    std::mutex libraryMutex;  // connecting and disconnecting
    // Stays set when the connect fails, so the next open skips loading and resolving.
    // BixolonPrnCloseIntern frees it.
    void* handle = nullptr;   // the loaded library
    BxLibrary fn;
    bool connected = false;
    std::mutex statusMutex;           // the status word between the callback and StatusGet
    // Last word seen, whether it came from the callback or from a query in
    // BixolonPrnStatusGetIntern. The callback compares against it to tell news from repeats.
    std::int32_t statusWord = 0;
    // Null before the first open and after a close; the callback then stores the word but sends no
    // event.
    KovLinePrnPrinter* record = nullptr;  // the printer the callback reports for
};

// The local static is built on first use, and the language makes that construction thread-safe.
BxState& Bx() {
    static BxState state;
    return state;
}

// A missing optional function still counts as success, so false means that a required one was not
// found.
template <class Fn>
bool BxResolve(void* library, const char* name, Fn* fn, bool required) {
    return KovLinePrnProcResolve(library, name, fn) || !required;
}

// The &= does not short-circuit, so the remaining names are tried even after one has failed. On
// false the table may be partly filled, and BxHandleGet clears it.
bool BxResolveAll(void* lib, BxLibrary& f) {
    bool ok = true;
    ok &= BxResolve(lib, "ConnectPrinter", &f.connect, true);
    ok &= BxResolve(lib, "DisconnectPrinter", &f.disconnect, true);
    ok &= BxResolve(lib, "GetSerialNumberInfo", &f.serial, true);
    ok &= BxResolve(lib, "BidiSetCallBack", &f.setCallback, true);
    ok &= BxResolve(lib, "BidiCancelCallBack", &f.cancelCallback, true);
    ok &= BxResolve(lib, "GetPrinterCurrentStatus", &f.currentStatus, true);
    ok &= BxResolve(lib, "TransactionStart", &f.transactionStart, true);
    ok &= BxResolve(lib, "PrintMonoBitmapInMemory", &f.printBitmap, true);
    ok &= BxResolve(lib, "TransactionEnd", &f.transactionEnd, true);
    ok &= BxResolve(lib, "WriteBuffer", &f.writeBuffer, false);
    ok &= BxResolve(lib, "LineFeed", &f.lineFeed, true);
    ok &= BxResolve(lib, "FeedPaper", &f.feedPaper, true);
    ok &= BxResolve(lib, "CutPaper", &f.cutPaper, true);
    ok &= BxResolve(lib, "OpenDrawer", &f.openDrawer, false);
    ok &= BxResolve(lib, "GetPrintSpeed", &f.speedGet, true);
    ok &= BxResolve(lib, "SetPrintSpeed", &f.speedSet, true);
    ok &= BxResolve(lib, "SetPrintDensity", &f.densitySet, true);
    ok &= BxResolve(lib, "SetBlackmarkMode", &f.blackmark, true);
    ok &= BxResolve(lib, "GetStatisticsData", &f.statisticsGet, true);
    ok &= BxResolve(lib, "ResetStatisticsData", &f.statisticsReset, true);
    ok &= BxResolve(lib, "GetFirmwareVersion", &f.firmwareVersion, true);
    ok &= BxResolve(lib, "FirmwareDownload", &f.firmwareDownload, true);
    ok &= BxResolve(lib, "InitializePrinter", &f.initialize, true);
    ok &= BxResolve(lib, "GetPrintDensity", &f.densityGet, true);
    ok &= BxResolve(lib, "SetBackfeed", &f.backfeed, false);
    return ok;
}

// The library's functions while the printer is connected, else null.
const BxLibrary* BxConnected() {
    BxState& s = Bx();
    return s.connected ? &s.fn : nullptr;
}

// Logs a library error code and hands it on.
int BxLogged(const KovLinePrnPrinter* rec, const char* name, int code) {
    // Zero is the library's success code and leaves no log line.
    if (code != 0) PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error code: %d\n", rec->printerId, name, code);
    return code;
}

// The callback the library calls on its own thread.
int BxStatusReceived(std::int32_t word) {
    // Runs while other threads may be printing or closing, so the word and the record are touched
    // only under the status mutex. A repeated word is dropped: after an open the stored word is 0,
    // so a first word of 0 sends nothing, while a following 2 sends one event.
    BxState& s = Bx();
    std::lock_guard<std::mutex> lock(s.statusMutex);
    if (word != s.statusWord) {
        s.statusWord = word;
        // The lock is kept during the send so that BixolonPrnCloseIntern cannot clear the record
        // halfway through. The mutex is not recursive, so the event must not lead back into
        // BixolonPrnStatusGetIntern on this same thread.
        if (s.record != nullptr) KovLinePrnDeviceEventSend(s.record, 103);
    }
    return 0;
}

// Connects the printer (library mutex held inside): true on success.
bool BxHandleGet(KovLinePrnPrinter* rec) {
    static const char* const kName = "BixolonPrnHandleGet";
    BxState& s = Bx();
    std::lock_guard<std::mutex> lock(s.libraryMutex);
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Begin\n", rec->printerId, kName);
    // A library kept from an earlier failed connect is reused here, with its function table still
    // valid.
    if (s.handle == nullptr) {
        s.handle = KovLinePrnLibraryLoad(BxkLibraryName);
        if (s.handle == nullptr) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Cannot load library %s (error %d)\n", rec->printerId,
                         kName, BxkLibraryName, ENOENT);
            KovLinePrnOpenCauseNote(rec->printerId, "Bixolon's library " + KovLinePrnLibraryNamed(BxkLibraryName, nullptr) +
                                                        " could not be loaded from the library folder (KOV_LIB_DIR, "
                                                        "else the program's folder): place it there");
            return false;
        }
        if (!BxResolveAll(s.handle, s.fn)) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s PrnGetProcAddress() failed\n", rec->printerId, kName);
            KovLinePrnOpenCauseNote(rec->printerId, "Bixolon's library " + KovLinePrnLibraryNamed(BxkLibraryName, s.handle) +
                                                        " lacks a function the printer needs: place Bixolon's own "
                                                        "library in KOV_LIB_DIR");
            // Goes back to the unloaded state as a whole: handle and table are reset together, so
            // no pointer into the freed library remains and the next open loads it again.
            KovLinePrnLibraryFree(s.handle);
            s.handle = nullptr;
            s.fn = BxLibrary{};
            return false;
        }
    }
    const int code = s.fn.connect();
    if (code != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Open Bixolon printer failed. Error code: %d\n",
                     rec->printerId, kName, code);
        KovLinePrnOpenCauseNote(rec->printerId, KovLinePrnLibraryNamed(BxkLibraryName, s.handle) +
                                                    " connects no Bixolon printer (its code " + std::to_string(code) +
                                                    "): connect one and switch it on");
        // The library stays loaded but connected stays false, so BxConnected keeps returning null.
        // A retry goes straight to the connect, and a close frees the library.
        return false;
    }
    // Set only after the connect has succeeded, because this flag is what opens the function table
    // to the other operations.
    s.connected = true;
    // The library's functions take no handle, so the record gets a fixed value that marks it as
    // open.
    rec->device = BIXOLON_DEVICE_HANDLE;
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Bixolon open printer. Handle: %d\n", rec->printerId, kName,
                 static_cast<int>(rec->device));
    *rec->deviceId = KovLinePrnDeviceId{};
    rec->deviceId->vendorId = BIXOLON_VENDOR;
    rec->deviceId->productId = BIXOLON_PRODUCT;
    char serial[64] = {};
    int length = 0;
    // A printer that does not give its serial number can still be opened: the error is logged and
    // the serial stays as the reset above left it.
    if (BxLogged(rec, kName, s.fn.serial(serial, sizeof serial, &length)) == 0) {
        // Ends the text even if the library filled all 64 bytes.
        serial[sizeof serial - 1] = '\0';
        // Copies the full 64 bytes, text and zero padding alike, so the serial field of the device
        // id must hold at least that many.
        std::memcpy(rec->deviceId->serial, serial, sizeof serial);
    }
    return true;
}

// Fills thirteen pairs: ids 1 to 12 with their values, then a pair of zeros. Ids 2, 5, 7, 8 and 11
// get 0 and the others get 1, except for id 12, which is overwritten after the loop.
void BxCapabilitiesSet(KovLinePrnPrinter* rec) {
    KovLinePrnCapabilities& caps = rec->params->capabilities;
    for (int i = 0; i < 12; ++i) {
        const int id = i + 1;
        const bool off = id == 2 || id == 5 || id == 7 || id == 8 || id == 11;
        caps.pairs[i] = {static_cast<std::int16_t>(id), static_cast<std::int16_t>(off ? 0 : 1)};
    }
    // Index 11 holds id 12, because the ids start at 1 and the indexes at 0.
    caps.pairs[11].value = 31808;
    caps.pairs[12] = {0, 0};
}

// Stored speed codes and the library's speed characters "0" to "5".
constexpr std::uint8_t BxkSpeedCodes[6] = {11, 12, 13, 14, 7, 15};

// Turns a stored code into its index in BxkSpeedCodes, the reverse of the lookup in
// BixolonPrnSpeedGetIntern. Stored 13 gives 2 and stored 7 gives 4. The last entry, 15, is not
// compared: it falls through to 5, as does a code that is not in the table.
int BxSpeedDeviceCode(std::uint8_t stored) {
    for (int i = 0; i < 5; ++i)
        if (BxkSpeedCodes[i] == stored) return i;
    return 5;
}

// Sends one print-data order: the rows as a bitmap of one transaction.
int BxSendBitmap(KovLinePrnPrinter* rec, KovLinePrnOrder& order, const KovBandJobProgress& progress,
               const char* bitmapName) {
    static const char* const kName = "BixolonPrnWriteToPrinterBufferIntern";
    const BxLibrary* fn = BxConnected();
    if (fn == nullptr) return KOVLINEPRN_ERR_USB;
    const int L = progress.lineBytes;
    // Counts whole rows only, so the line width must not be zero. With 72 bytes a line, an order
    // of 7200 bytes gives 100 rows.
    const int rows = static_cast<int>((order.end - order.start) / L);
    KovLinePrnCounterNext(rec->bandCount);
    // Rounds the row up to a multiple of four bytes. A line of 72 bytes gives (576 + 31) / 32 * 4
    // = 72 and needs no padding; one of 70 bytes gives (560 + 31) / 32 * 4 = 72, two bytes of
    // padding.
    const int stride = (L * 8 + 31) / 32 * 4;
    // Zero-filled, so the padding behind each row is blank. The rows are copied one by one because
    // the source has no padding between them.
    std::vector<std::uint8_t> bitmap(static_cast<std::size_t>(stride) * static_cast<std::size_t>(rows), 0);
    for (int r = 0; r < rows; ++r)
        std::memcpy(bitmap.data() + static_cast<std::size_t>(r) * stride, order.start + static_cast<std::ptrdiff_t>(r) * L,
                    static_cast<std::size_t>(L));
    fn->transactionStart();
    int code = fn->printBitmap(bitmap.data(), static_cast<int>(bitmap.size()), stride, rows, 0);
    if (code != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Failed to generate print data. Error code: %d\n",
                     rec->printerId, kName, code);
        // The transaction has been started, so it is ended on this path too. Its own result is
        // ignored, as the print error is already logged and returned.
        fn->transactionEnd(1, 3000);
        return KOVLINEPRN_ERR_USB;
    }
    // The bitmap counts as printed only when the end of the transaction also reports success.
    code = fn->transactionEnd(1, 3000);
    if (code != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR,
                     "Pr-ID: %d  %s Failed to read printer response after sending print data. Error code: %d\n",
                     rec->printerId, kName, code);
        return KOVLINEPRN_ERR_USB;
    }
    // In asynchronous mode a fresh status is stored after each bitmap. A failed query gives a
    // result that is not positive; it is skipped and does not turn the printed rows into an error.
    if (rec->params->asyncActive == 1) {
        KovLinePrnStatus status{};
        if (BixolonPrnStatusGetIntern(rec, &status) > 0) KovLinePrnAsyncStatusStore(rec, status);
    }
    // Parameter 211 value 3: feed after every job.
    if (rec->params->deviceValues[211 - 201] == 3) BxLogged(rec, kName, fn->feedPaper(1));
    KovBandJobBitmapWrite(rec, kName, bitmapName, L, order.start, order.end);
    // The result counts source bytes without the row padding, so it can be smaller than the bitmap
    // handed to the library.
    return rows * L;
}

// Opens the firmware file and reads its version text (behind "_" in its first 32 bytes).
int BxFileVersionRead(KovLinePrnPrinter* rec, const char* path, KovLinePrnVersion* out) {
    static const char* const kName = "BixolonPrnFileVersionGetIntern";
    const int id = rec->printerId;
    int fd = -1;
    if (PrnIoOpenFile(path, &fd) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Open file %s failed (error %d)\n", id, kName, path,
                     errno);
        return KOVLINEPRN_ERR_GENERAL;
    }
    // One byte longer than the 32 bytes read below, so the text always ends in a zero.
    char head[33] = {};
    std::size_t got = 0;
    const int read = PrnIoReadFile(fd, head, 32, &got);
    PrnIoCloseFile(fd);
    // An empty file reads without error, so the byte count is tested as well; that case is logged
    // as EIO.
    if (read != 0 || got == 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Read from file %s failed (error %d)\n", id, kName,
                     path, read != 0 ? errno : EIO);
        return KOVLINEPRN_ERR_GENERAL;
    }
    // The underscore must be the very first byte, and the version text starts right behind it:
    // "_2.5.123456" is parsed as "2.5.123456".
    if (head[0] != '_' || !BixolonVersionParse(head + 1, out)) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Wrong firmware file format\n", id, kName);
        return KOVLINEPRN_ERR_GENERAL;
    }
    return 0;
}

// The firmware file of a file or folder name (none: the default file):
// false after its log line when no name can be built.
bool BxFirmwarePathBuild(const KovLinePrnPrinter* rec, const char* name, const char* fileOrFolder, char (&path)[512]) {
    // Success needs both a zero result and a name that is not empty.
    if (KovLinePrnFirmwareFileNameBuild(BIXOLON_FIRMWARE_MODEL, fileOrFolder, path, sizeof path) == 0 && path[0] != '\0')
        return true;
    PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Get firmware file name failed!\n", rec->printerId, name);
    return false;
}

}  // namespace bixolon_detail

using namespace bixolon_detail;

// Reads "major.minor.digits" and needs both dots; without them it returns false and leaves the
// version untouched. The digits are taken in pairs: "2.5.123456" gives major 2, minor 5, byte2 12,
// byte3 34 and build 2056.
bool BixolonVersionParse(const char* text, KovLinePrnVersion* version) {
    if (text == nullptr || version == nullptr) return false;
    const char* dot1 = std::strchr(text, '.');
    const char* dot2 = dot1 != nullptr ? std::strchr(dot1 + 1, '.') : nullptr;
    if (dot2 == nullptr) return false;
    *version = KovLinePrnVersion{};
    // atoi stops at the dot, so the text need not be cut up. The cast keeps eight bits: 256 would
    // become 0.
    version->major = static_cast<std::uint8_t>(std::atoi(text));
    version->minor = static_cast<std::uint8_t>(std::atoi(dot1 + 1));
    int digits[6] = {};
    const char* p = dot2 + 1;
    // Stops at the first character that is not a digit, or after six. Missing digits stay 0 and
    // count from the right end: "2.5.1234" gives build 2000, and "2.5.1" gives byte2 10.
    for (int i = 0; i < 6 && *p >= '0' && *p <= '9'; ++i, ++p) digits[i] = *p - '0';
    version->byte2 = static_cast<std::uint8_t>(digits[0] * 10 + digits[1]);
    version->byte3 = static_cast<std::uint8_t>(digits[2] * 10 + digits[3]);
    version->build = static_cast<std::int16_t>(2000 + digits[4] * 10 + digits[5]);
    return true;
}

// Translates the library's status bits into the common status, replacing whatever the caller had
// in it. A word of 0x06 gives the cover-open flag, nearPaperEnd 1, drawerState 0 and extra14 1.
void BixolonStatusDecode(std::int32_t w, std::uint8_t mode, KovLinePrnStatus* status) {
    *status = KovLinePrnStatus{};
    if (w & 0x01) status->flags |= KOVLINEPRN_STATUS_PAPER_OUT;
    if (w & 0x02) status->flags |= KOVLINEPRN_STATUS_COVER_OPEN;
    status->nearPaperEnd = (w & 0x04) != 0 ? 1 : 0;
    status->drawerState = (w & 0x20) != 0 ? 1 : 0;
    // This bit is read the other way round from the rest: clear gives 1, so a word of 0 still sets
    // extra14.
    status->extra14 = (w & 0x40) == 0 ? 1 : 0;
    status->mode = mode;
    // The status word is not consulted for labelTaken and sensorBit; both are always reported as
    // 1.
    status->labelTaken = 1;
    status->sensorBit = 1;
}

int BixolonPrnOpenIntern(KovLinePrnPrinter* rec) {
    static const char* const kName = "BixolonPrnOpenIntern";
    const int id = rec->printerId;
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Begin\n", id, kName);
    // Marks the record as not open before the first check can fail; BxHandleGet replaces it once
    // the connect has succeeded.
    rec->device = -1;
    if (id != KOVLINEPRN_ID_BIXOLON) return KOVLINEPRN_ERR_GENERAL;
    if (!BxHandleGet(rec)) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s can't open Bixolon printer (error: %d)\n", id, kName, errno);
        return KOVLINEPRN_ERR_GENERAL;
    }
    // Nothing is undone here when the allocation fails. The printer is still connected at this
    // point, and BixolonPrnCloseIntern is what disconnects it and frees the library.
    if (KovLinePrnBandMemoryAllocate(rec) != 0) return KOVLINEPRN_ERR_GENERAL;
    kov::ClockSleepMs(500);
    BixolonPrnIdGetIntern(rec);
    BxCapabilitiesSet(rec);
    BxState& s = Bx();
    {
        // The record has to be in place before the callback is registered, or a status change
        // reported at once would be stored without an event.
        std::lock_guard<std::mutex> lock(s.statusMutex);
        s.record = rec;
    }
    // A failed registration is logged and the open still succeeds; the status can then still be
    // queried through BixolonPrnStatusGetIntern.
    BxLogged(rec, kName, s.fn.setCallback(BxStatusReceived));
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s End\n", id, kName);
    return 0;
}

int BixolonPrnCloseIntern(KovLinePrnPrinter* rec) {
    static const char* const kName = "BixolonPrnCloseIntern";
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Begin\n", rec->printerId, kName);
    BxState& s = Bx();
    // Without a loaded library only the device id and the band memory are left to reset, so
    // closing after a failed load works too.
    if (s.handle != nullptr) {
        if (s.connected) {
            // Returns once no callback runs; the status mutex is not held meanwhile.
            s.fn.cancelCallback();
            {
                // With the record gone, a late status change has nobody to report for. The word
                // goes back to 0 so that the next connection does not compare against the old one.
                std::lock_guard<std::mutex> lock(s.statusMutex);
                s.record = nullptr;
                s.statusWord = 0;
            }
        }
        std::lock_guard<std::mutex> lock(s.libraryMutex);
        // Disconnecting calls into the library, so it has to come before the library is freed.
        if (s.connected) s.fn.disconnect();
        s.connected = false;
        rec->device = -1;
        // Also after a failed connect: the library goes with the printer.
        KovLinePrnLibraryFree(s.handle);
        s.handle = nullptr;
        // The old pointers lead into the freed library; the next open fills the table again.
        s.fn = BxLibrary{};
    }
    *rec->deviceId = KovLinePrnDeviceId{};
    KovLinePrnBandMemoryFree(rec);
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s End\n", rec->printerId, kName);
    return 0;
}

// Fills in fixed values without asking the printer, so it needs no connection. The 576 dots a line
// make 72 bytes at one bit a dot.
int BixolonPrnIdGetIntern(KovLinePrnPrinter* rec) {
    *rec->kind = KovLinePrnKind{};
    rec->kind->kind = 5;
    rec->kind->resolution = 0;
    rec->kind->widthClass = 2;
    rec->kind->setByte = 4;
    rec->kind->dotsPerLine = 576;
    return 6;
}

int BixolonPrnMoveInPaperIntern(KovLinePrnPrinter* rec, std::uint8_t lines) {
    if (KovBandJobCollecting(rec))
        return KovBandJobOrderQueue(rec, KOVLINEPRN_ORDER_MOVE_IN, lines, "BixolonPrnMoveInPaperIntern");
    return 1;  // the printer cannot move paper back
}

int BixolonPrnFeedIntern(KovLinePrnPrinter* rec, std::uint8_t lines) {
    static const char* const kName = "BixolonPrnFeedIntern";
    // While a job is collected, the feed goes into the job's orders so that it keeps its place
    // among the rows. Otherwise it is sent to the printer at once.
    if (KovBandJobCollecting(rec)) return KovBandJobOrderQueue(rec, KOVLINEPRN_ORDER_FEED, lines, kName);
    const BxLibrary* fn = BxConnected();
    if (fn == nullptr) return KOVLINEPRN_ERR_USB;
    // The raw write is optional in the library, so a connected printer may still lack it.
    if (fn->writeBuffer == nullptr) return KOVLINEPRN_ERR_UNSUPPORTED;
    // ESC J of the ESC/POS command set, with the feed amount in the third byte, so one command
    // reaches at most 255.
    const std::uint8_t command[3] = {0x1B, 0x4A, lines};
    int written = 0;
    // Turns the library's 0 for success into the 1 that this slot returns.
    return BxLogged(rec, kName, fn->writeBuffer(command, 3, &written)) == 0 ? 1 : KOVLINEPRN_ERR_USB;
}

int BixolonPrnLabelFeedIntern(KovLinePrnPrinter* rec, std::uint8_t labels) {
    static const char* const kName = "BixolonPrnLabelFeedIntern";
    if (KovBandJobCollecting(rec)) return KovBandJobOrderQueue(rec, KOVLINEPRN_ORDER_LABEL_FEED, labels, kName);
    const KovLinePrnParams& p = *rec->params;
    // Only these two modes carry a label length. In other modes there is nothing to feed, and the
    // call succeeds without moving paper.
    const KovLinePrnLabelParams* label = p.mode == KOVLINEPRN_MODE_LABEL              ? &p.label
                                        : p.mode == KOVLINEPRN_MODE_LINERLESS_LABEL1 ? &p.linerlessLabel
                                                                                       : nullptr;
    if (label == nullptr) return 1;
    // The count is read as a signed byte: 2 labels of length 400 give 800 lines, while 255 counts
    // as -1 and gives a negative number, which the next check lets pass as done without a feed.
    const int lines = static_cast<std::int8_t>(labels) * label->labelLength;
    if (lines <= 0) return 1;
    const BxLibrary* fn = BxConnected();
    return fn != nullptr && BxLogged(rec, kName, fn->lineFeed(lines)) == 0 ? 1 : KOVLINEPRN_ERR_USB;
}

int BixolonPrnSpeedSetIntern(KovLinePrnPrinter* rec) {
    const BxLibrary* fn = BxConnected();
    // The null test comes first, so the function is called only while connected. No connection and
    // a library error give the same result.
    return fn != nullptr && BxLogged(rec, "BixolonPrnSpeedSetIntern", fn->speedSet(BxSpeedDeviceCode(rec->params->speed))) == 0
               ? 1
               : KOVLINEPRN_ERR_USB;
}

// The library answers with one character, which is mapped back to the stored code: '0' gives 11
// and '4' gives 7. A character outside '0' to '5' gives 0, and the call still returns 1.
int BixolonPrnSpeedGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out) {
    if (out == nullptr) return KOVLINEPRN_ERR_GENERAL;
    const BxLibrary* fn = BxConnected();
    char c = 0;
    if (fn == nullptr || BxLogged(rec, "BixolonPrnSpeedGetIntern", fn->speedGet(&c)) != 0) return KOVLINEPRN_ERR_USB;
    *out = c >= '0' && c <= '5' ? BxkSpeedCodes[c - '0'] : 0;
    return 1;
}

// Answers from the stored label parameters, not from the printer, so it works without a
// connection. A null pointer is accepted.
int BixolonPrnGapGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out) {
    if (out != nullptr) *out = rec->params->label.gapValue;
    return 1;
}

// Black-mark mode is switched off for ticket and linerless paper and on for linerless labels;
// other modes are refused. The result tells whether the mode is accepted: without a connection an
// accepted mode still returns 1 and nothing is sent.
int BixolonPrnModeSetIntern(KovLinePrnPrinter* rec) {
    const BxLibrary* fn = BxConnected();
    switch (rec->params->mode) {
    case KOVLINEPRN_MODE_TICKET:
    case KOVLINEPRN_MODE_LINERLESS:
        if (fn != nullptr) fn->blackmark(0, 0);
        return 1;
    case KOVLINEPRN_MODE_LINERLESS_LABEL1:
        if (fn != nullptr) fn->blackmark(1, 0);
        return 1;
    default: return KOVLINEPRN_ERR_PARAM;
    }
}

// Returns 15 on success, which BxSendBitmap recognises by its being positive. On failure the
// caller's status is left zeroed.
int BixolonPrnStatusGetIntern(KovLinePrnPrinter* rec, KovLinePrnStatus* out) {
    if (out == nullptr) return KOVLINEPRN_ERR_GENERAL;
    *out = KovLinePrnStatus{};
    BxState& s = Bx();
    const BxLibrary* fn = BxConnected();
    if (fn == nullptr) return KOVLINEPRN_ERR_GENERAL;
    std::int32_t word = 0;
    {
        std::lock_guard<std::mutex> lock(s.statusMutex);
        // The library writes straight into the shared word, hence the lock around the call. A
        // change first seen here is no longer news to BxStatusReceived, which then sends no event
        // for the same word.
        if (BxLogged(rec, "BixolonPrnStatusGetIntern", fn->currentStatus(&s.statusWord)) != 0) return KOVLINEPRN_ERR_GENERAL;
        word = s.statusWord;
    }
    BixolonStatusDecode(word, rec->params->mode, out);
    return 15;
}

// The printer's text starts directly with the major number, without the underscore of the firmware
// file. Text that cannot be parsed is reported like a failed transfer.
int BixolonPrnVersionGetIntern(KovLinePrnPrinter* rec, KovLinePrnVersion* out) {
    if (out == nullptr) return KOVLINEPRN_ERR_GENERAL;
    *out = KovLinePrnVersion{};
    char text[33] = {};
    int length = 0;
    const BxLibrary* fn = BxConnected();
    if (fn == nullptr || BxLogged(rec, "BixolonPrnVersionGetIntern", fn->firmwareVersion(text, 32, &length)) != 0)
        return KOVLINEPRN_ERR_USB;
    // The library is told of 32 bytes, so the 33rd is free for the end of the text.
    text[32] = '\0';
    return BixolonVersionParse(text, out) ? 6 : KOVLINEPRN_ERR_USB;
}

// Bit 7 of the stored strobe chooses between two ways of setting the density. Clear, the value
// goes out as it is with mode 2: 30 gives (30, 2). Set, the low seven bits are capped at 50 and
// the mode follows from them: 148 gives (20, 1), 168 gives (40, 0) and 255 gives (50, 0).
int BixolonPrnStrobeTimeSetIntern(KovLinePrnPrinter* rec) {
    const std::uint8_t s = rec->params->strobe;
    int value = s, mode = 2;
    if (s & 0x80) {
        value = s - 128;
        if (value > 50) value = 50;
        mode = value < 26 ? 1 : 0;
    }
    const BxLibrary* fn = BxConnected();
    return fn != nullptr && BxLogged(rec, "BixolonPrnStrobeTimeSetIntern", fn->densitySet(value, mode)) == 0 ? 1 : KOVLINEPRN_ERR_USB;
}

int BixolonPrnMotorStoppedIntern(KovLinePrnPrinter* rec, int* motorArg) {
    // The argument is the caller's int: it takes the motor byte of the status.
    return KovBandJobMotorStopped(rec, motorArg, BixolonPrnStatusGetIntern);
}

int BixolonPrnWriteToPrinterBufferIntern(KovLinePrnPrinter* rec, int size, const std::uint8_t* rows, int bytesPerLine,
                                         const char* bitmapName) {
    KovBandJobOps ops;
    ops.name = "BixolonPrnWriteToPrinterBufferIntern";
    ops.lineBytes = KovBandJobLineBytes(rec);
    // The shared band-job code calls this for print data; it hands back the source bytes consumed
    // or an error code.
    ops.send = BxSendBitmap;
    // Goes with a printer that cannot move paper back, see BixolonPrnMoveInPaperIntern.
    ops.moveInCountsOnly = true;
    return KovBandJobWrite(rec, size, rows, bytesPerLine, bitmapName, ops);
}

int BixolonPrnPaperCutIntern(KovLinePrnPrinter* rec, std::uint8_t a, std::uint8_t b) {
    static const char* const kName = "BixolonPrnPaperCutIntern";
    // Packs both arguments into one order value, b in the upper byte: a = 1 and b = 2 give 513.
    // The shift binds tighter than the |.
    if (KovBandJobCollecting(rec)) return KovBandJobOrderQueue(rec, KOVLINEPRN_ORDER_PAPER_CUT, a | b << 8, kName);
    const BxLibrary* fn = BxConnected();
    // A direct cut uses fixed arguments; a and b matter only for a queued one.
    return fn != nullptr && BxLogged(rec, kName, fn->cutPaper(1, 0)) == 0 ? 1 : KOVLINEPRN_ERR_USB;
}

// Returns 0 on success, unlike BixolonPrnVersionGetIntern with its 6. The version is cleared
// before the file is looked for, so a missing file leaves it zeroed.
int BixolonPrnFileVersionGetIntern(KovLinePrnPrinter* rec, const char* fileOrFolder, KovLinePrnVersion* out) {
    static const char* const kName = "BixolonPrnFileVersionGetIntern";
    if (out == nullptr) {
        PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Error - no valid version ptr\n", rec->printerId, kName);
        return KOVLINEPRN_ERR_GENERAL;
    }
    *out = KovLinePrnVersion{};
    char path[512] = {};
    if (!BxFirmwarePathBuild(rec, kName, fileOrFolder, path)) return KOVLINEPRN_ERR_GENERAL;
    return BxFileVersionRead(rec, path, out);
}

int BixolonPrnDownloadIntern(KovLinePrnPrinter* rec, const char* fileOrFolder, int force) {
    static const char* const kName = "BixolonPrnDownloadIntern";
    const int id = rec->printerId;
    char path[512] = {};
    if (!BxFirmwarePathBuild(rec, kName, fileOrFolder, path)) return KOVLINEPRN_ERR_GENERAL;
    // Without force both versions must be readable, and equal ones end the call early. With force
    // neither is read, so a printer that cannot tell its version can still be given firmware.
    if (force == 0) {
        KovLinePrnVersion printer{}, file{};
        if (BixolonPrnVersionGetIntern(rec, &printer) < 0) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Read version from printer failed!\n", id, kName);
            return KOVLINEPRN_ERR_GENERAL;
        }
        if (BxFileVersionRead(rec, path, &file) != 0) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Read version from firmware file failed!\n", id,
                         kName);
            return KOVLINEPRN_ERR_GENERAL;
        }
        // Only major and minor are compared: 2.5.123456 and 2.5.654321 count as the same. The
        // result is then 0, as after a download, although nothing was sent.
        if (printer.major == file.major && printer.minor == file.minor) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Warning - Firmware file version is the same!\n", id,
                         kName);
            return 0;
        }
    }
    const BxLibrary* fn = BxConnected();
    // Kept in a variable of its own so that the text outlives the library call that gets its
    // pointer.
    const std::string local = PrnIoPathToLocal(path);
    if (fn == nullptr || BxLogged(rec, kName, fn->firmwareDownload(local.c_str())) != 0) return KOVLINEPRN_ERR_GENERAL;
    kov::ClockSleepMs(3000);
    return 0;
}

// Ids 212 to 222 are accepted, but only 213 and 217 are read from the printer. The result counts
// the entries handled, not those found, so callers look at found in each entry. An id outside the
// range ends the call with an error, and the entries before it keep their results.
int BixolonPrnParametersGetIntern(KovLinePrnPrinter* rec, KovLinePrnParameter* entries, int count) {
    int done = 0;
    for (int i = 0; i < count; ++i) {
        KovLinePrnParameter& e = entries[i];
        e.found = 0;
        if (e.id < 212 || e.id > 222) return KOVLINEPRN_ERR_PARAM;
        if (e.id == 213 || e.id == 217) {
            char text[65] = {};
            int length = 0;
            const BxLibrary* fn = BxConnected();
            if (fn != nullptr && BxLogged(rec, "BixolonPrnParametersGetIntern",
                                        fn->statisticsGet(e.id == 213 ? 1 : 0, text, 64, &length)) == 0) {
                text[64] = '\0';
                // Text that does not start with a number gives the value 0; the entry still counts
                // as found and keeps the text.
                e.value = static_cast<std::int32_t>(std::strtol(text, nullptr, 10));
                // Copies a fixed length from the zero-filled 65-byte buffer, so the text field of
                // the entry must not be longer than 66 bytes.
                std::memcpy(e.text, text, sizeof e.text - 1);
                e.text[sizeof e.text - 1] = '\0';
                e.found = 1;
            }
        }
        ++done;
    }
    return done;
}

// Entries take effect one after another, so an unknown id ends the call with an error while the
// ones before it stay applied.
int BixolonPrnParametersSetIntern(KovLinePrnPrinter* rec, KovLinePrnParameter* entries, int count) {
    int done = 0;
    for (int i = 0; i < count; ++i) {
        KovLinePrnParameter& e = entries[i];
        e.sent = 0;
        switch (e.id) {
        case 210:
        // Only kept in the parameters, with 201 as the first index: 210 goes to 9 and 211 to 10.
        // Nothing is sent to the printer and the entry is not counted; BxSendBitmap reads 211
        // later.
        case 211: rec->params->deviceValues[e.id - 201] = static_cast<std::uint32_t>(e.value); break;
        case 213:
        case 217: {
            const BxLibrary* fn = BxConnected();
            // These two ids reset a statistic, whatever value the entry holds. The entry is
            // counted and marked as sent only if the library reports success.
            if (fn != nullptr &&
                BxLogged(rec, "BixolonPrnParametersSetIntern", fn->statisticsReset(e.id == 213 ? 1 : 0)) == 0) {
                e.sent = 1;
                ++done;
            }
            break;
        }
        case 215:
        case 219:
        case 220:
        // These ids are accepted and counted without any effect on the printer or the parameters.
        case 222: ++done; break;
        default: return KOVLINEPRN_ERR_PARAM;
        }
    }
    return done;
}

// The drawer function is optional in the library, so its absence is an error even while connected.
// Success is 0 here, not the 1 of the feed and cut functions.
int BixolonPrnOpenCashDrawerIntern(KovLinePrnPrinter* rec) {
    const BxLibrary* fn = BxConnected();
    if (fn == nullptr || fn->openDrawer == nullptr) return KOVLINEPRN_ERR_GENERAL;
    return BxLogged(rec, "BixolonPrnOpenCashDrawerIntern", fn->openDrawer(0)) == 0 ? 0 : KOVLINEPRN_ERR_GENERAL;
}

namespace bixolon_detail {

constexpr KovLinePrnPrinterName kBixolonPrinters[] = {{KOVLINEPRN_ID_BIXOLON, "Bixolon_Printer", "30"}};

// The Bixolon printer sets its own capabilities and has no paper-end threshold.
constexpr KovLinePrnModel kBixolonModels[] = {
    {.vendorId = BIXOLON_VENDOR, .ownCapabilities = true, .noPaperEndThreshold = true}};

}  // namespace bixolon_detail

// constinit makes the compiler reject the record unless it is initialised statically, so it can be
// used even while other static objects are being constructed. Operations that have no function of
// their own here are filled with KovLinePrnFixedSlot, and asynchronous mode is left to the shared
// KovLinePrnAsyncModeApply.
constinit const KovLinePrnBackendRecord kKovBixolonBackend = {
    .name = "Bixolon printer",
    .printers = bixolon_detail::kBixolonPrinters,
    .slots =
        {
            .open = BixolonPrnOpenIntern,
            .close = BixolonPrnCloseIntern,
            .idGet = BixolonPrnIdGetIntern,
            .moveInPaper = BixolonPrnMoveInPaperIntern,
            .feed = BixolonPrnFeedIntern,
            .labelFeed = BixolonPrnLabelFeedIntern,
            .speedSet = BixolonPrnSpeedSetIntern,
            .speedGet = BixolonPrnSpeedGetIntern,
            .gapBetweenLabelsSet = KovLinePrnFixedSlot<1>,
            .gapBetweenLabelsGet = BixolonPrnGapGetIntern,
            .formFeedToCuttingEdgeSet = KovLinePrnFixedSlot<1>,
            .maxDistanceBetweenLabelsSet = KovLinePrnFixedSlot<1>,
            .modeSet = BixolonPrnModeSetIntern,
            .statusGet = BixolonPrnStatusGetIntern,
            .versionGet = BixolonPrnVersionGetIntern,
            .strobeTime = BixolonPrnStrobeTimeSetIntern,
            .motorStopped = BixolonPrnMotorStoppedIntern,
            .writeToPrinterBuffer = BixolonPrnWriteToPrinterBufferIntern,
            .resync = KovLinePrnFixedSlot<0>,
            .paperCut = BixolonPrnPaperCutIntern,
            .download = BixolonPrnDownloadIntern,
            .fileVersionGet = BixolonPrnFileVersionGetIntern,
            .sensorValuesRefresh = KovLinePrnFixedSlot<1>,
            .setAsyncMode = KovLinePrnAsyncModeApply,
            .parametersSet = BixolonPrnParametersSetIntern,
            .parametersGet = BixolonPrnParametersGetIntern,
            .openCashDrawer = BixolonPrnOpenCashDrawerIntern,
        },
    .statusPoll = 0,
    .bind = nullptr,
    .models = bixolon_detail::kBixolonModels,
    .listing = {BIXOLON_VENDOR, BIXOLON_PRODUCT, BIXOLON_PRODUCT, "Bixolon"},
    .opensDrawerGateway = true,
};

