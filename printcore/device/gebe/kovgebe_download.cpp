// The GeBE firmware download: an "XGP" file goes into the printer through
// GeBE's bootloader. The printer is switched into download mode (product
// 0x0300) and reopened there; a state machine answers the bootloader's
// group-2 messages (0 boot start, 1 boot active, 13 key, 14 packet
// handshake, 10 programming end, 7 add-ons cleared), sends the firmware and
// its add-ons on request, and the printer is switched back (0x4FDD).
//
// The bootloader key is read from "gebe_boot.key" in the firmware folder
// (12 bytes, a file of this user that no one else may read) and never logged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/folders/folders.h"
#include "printcore/device/gebe/kovgebe.h"
#include "printcore/device/prndl/prndl.h"
#include "printcore/device/prnio.h"
#include "printcore/device/prnlog.h"

namespace gebe_download_detail {

// The header parser bounds its field reads by this size. The info query reads this many bytes from
// the file, and the download refuses a loaded image that is shorter.
constexpr std::size_t GdkHeaderSize = 512;
// The last 48 bytes of the file never count as add-on data: an add-on table that starts at or
// after size - 48 means that the file has none.
constexpr std::uint64_t GdkTrailerBytes = 48;
// Larger files are refused before anything is allocated.
constexpr std::uint64_t GdkFileLimit = 64ull << 20;

// Low byte first: 10 02 00 00 gives 0x210 = 528. The top byte is widened before its shift, because
// a value of 0x80 or more shifted by 24 does not fit a signed int.
std::uint32_t GdLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24;
}

// Each value but Done stands for one thing sent to the printer; Done sends nothing and ends a
// transfer run. The numeric value goes into the log as xgpState (SoftReset 0 to Done 7), so
// reordering the list changes what old and new logs mean.
enum class GdAction { SoftReset, BootStart, Key, ProgMode, Packet, ClearAddOns, ProgramAddOn, Done };

// State that outlives a single transfer run: the firmware run and the add-on runs that follow
// share one object, so totals and flags carry over. The image pointer is borrowed from the vector
// in GeBEPrnDownloadIntern and is valid only while that vector is untouched.
struct GdTransfer {
    const std::uint8_t* image = nullptr;
    std::uint64_t size = 0;
    // Offset in the file of the next byte to send. Only a completely written packet moves it on;
    // the caller sets it to the start of the firmware and later to the start of the add-ons.
    std::uint64_t position = 0;
    std::uint64_t total = 0;  // bytes sent in all transfers
    std::uint32_t progMode = 0;
    std::uint8_t key[12] = {};
    // Makes the bootloader's message 7 lead to ProgramAddOn; during the firmware run the same
    // message only sets addOnsCleared.
    bool loadingAddOns = false;
    bool addOnsCleared = false;
};

// Reads the key material: true with 12 bytes.
bool GdKeyRead(std::uint8_t (&key)[12], std::string* path) {
    *path = kov::FolderGet(kov::Folder::Firmware) + "/" + GEBE_BOOT_KEY_FILE;
    // O_NOFOLLOW makes the open fail when the key file itself is a symbolic link, and O_CLOEXEC
    // keeps the descriptor out of programs started later.
    const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // The checks look at the open descriptor, not the path, so the file checked is the file read.
    // The mask 077 rejects every group and other permission: mode 0600 passes, 0640 fails. The
    // read comes last in the chain and happens only when all checks hold.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
              st.st_size == 12 && ::read(fd, key, 12) == 12;
    ::close(fd);
    // A short read may have left part of the key in the caller's array.
    if (!ok) std::memset(key, 0, sizeof key);
    return ok;
}

// All or nothing: a short count and any error code of GeBEPrnDataWrite both become
// KOVLINEPRN_ERR_USB.
int GdWrite(KovLinePrnPrinter* rec, const std::vector<std::uint8_t>& bytes) {
    const int n = static_cast<int>(bytes.size());
    return GeBEPrnDataWrite(rec, bytes.data(), n) == n ? 0 : KOVLINEPRN_ERR_USB;
}

// The text goes in without its terminator: "B6" gives the three bytes 1B 42 36.
std::vector<std::uint8_t> GdEscText(const char* text) {
    const std::size_t n = std::strlen(text);
    std::vector<std::uint8_t> bytes(1 + n);
    bytes[0] = 0x1B;
    std::memcpy(bytes.data() + 1, text, n);
    return bytes;
}

// Sends ESC and a bootloader command, then its log line (id and name): 0 or -9.
int GdEscCommand(KovLinePrnPrinter* rec, const char* command, const char* sentLine) {
    if (GdWrite(rec, GdEscText(command)) != 0) return KOVLINEPRN_ERR_USB;
    // sentLine is used as the format string, so it must take exactly one %d and one %s, in that
    // order.
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, sentLine, rec->printerId, "GeBEPrnDownloadIntern");
    return 0;
}

// Performs one action: 0, or an error.
int GdActionRun(KovLinePrnPrinter* rec, GdAction action, std::uint64_t count, GdTransfer& t) {
    static const char* const kName = "GeBEPrnDownloadIntern";
    const int id = rec->printerId;
    switch (action) {
    case GdAction::SoftReset:
        // Messages from before the reset would otherwise be taken as the bootloader's first
        // answers. The drop has to come before the reset, or it could discard the answer itself.
        GebeRepliesDrop(rec);
        if (!GebeProcessorReset(rec)) return KOVLINEPRN_ERR_USB;
        PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s SOFT_RESET sent\n", id, kName);
        return 0;
    case GdAction::BootStart: return GdEscCommand(rec, "B3GO_BOOT", "Pr-ID: %d  %s B3GO_BOOT sent\n");
    case GdAction::Key: {
        // ESC, six bytes, ESC, six characters and their terminator: 15 bytes.
        std::vector<std::uint8_t> bytes(15, 0);
        bytes[0] = 0x1B;
        std::memcpy(bytes.data() + 1, t.key, 6);
        bytes[7] = 0x1B;
        // The second half of the key fills bytes 8 to 13; byte 14 keeps the 0 from the
        // construction and is the terminator.
        std::memcpy(bytes.data() + 8, t.key + 6, 6);
        const int r = GdWrite(rec, bytes);
        // This buffer is a second copy of the key, so it is zeroed before the result is examined,
        // on a failed write too.
        std::fill(bytes.begin(), bytes.end(), 0);
        if (r != 0) return r;
        PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s <Set encrypt key> sent\n", id, kName);
        return 0;
    }
    case GdAction::ProgMode: {
        std::vector<std::uint8_t> bytes = GdEscText("B6");
        // The mode follows the command low byte first: 0x01020304 is sent as 04 03 02 01, seven
        // bytes in all with ESC B6.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(t.progMode >> (8 * i)));
        if (GdWrite(rec, bytes) != 0) return KOVLINEPRN_ERR_USB;
        PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s B6 <Set prog mode> sent\n", id, kName);
        return 0;
    }
    case GdAction::Packet: {
        // A request past the end of the file gets the rest; nothing left is an error.
        if (t.position >= t.size) return KOVLINEPRN_ERR_GENERAL;
        // With 1000 bytes left, a request for 4096 sends 1000.
        const std::uint64_t n = std::min(count, t.size - t.position);
        // A count of 0 is what GdTransferRun passes on for a zero, negative or unreadable request.
        // The upper bound is there because GeBEPrnDataWrite takes its length as an int.
        if (n == 0 || n > static_cast<std::uint64_t>(INT32_MAX)) return KOVLINEPRN_ERR_GENERAL;
        if (GeBEPrnDataWrite(rec, t.image + t.position, static_cast<int>(n)) != static_cast<int>(n)) return KOVLINEPRN_ERR_USB;
        t.position += n;
        t.total += n;
        PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s TransferPending: %ld bytes transferred. Total bytes sent: %ld\n",
                     id, kName, static_cast<long>(n), static_cast<long>(t.total));
        return 0;
    }
    case GdAction::ClearAddOns: return GdEscCommand(rec, "B5", "Pr-ID: %d  %s B5 <Clear AddOns> sent\n");
    case GdAction::ProgramAddOn: return GdEscCommand(rec, "B7", "Pr-ID: %d  %s B7 <Program AddOn> sent\n");
    case GdAction::Done: return 0;
    }
    return KOVLINEPRN_ERR_GENERAL;
}

// Runs the state machine from its first action until the bootloader
// reports the end of programming: 0, -9 for a short write, -10 otherwise.
int GdTransferRun(KovLinePrnPrinter* rec, GdAction first, GdTransfer& t) {
    static const char* const kName = "GeBEPrnDownloadIntern";
    const int id = rec->printerId;
    struct Step {
        GdAction action;
        std::uint64_t count;
    };
    // Every round takes at most one step off the queue and one reply adds at most one, so the
    // queue never holds more than a single step.
    std::deque<Step> steps{{first, 0}};
    GdAction state = first;
    int result = 0;
    while (result == 0) {
        // The queue is empty after a message that asks for nothing; the round then only waits for
        // the next reply.
        if (!steps.empty()) {
            const Step step = steps.front();
            steps.pop_front();
            state = step.action;
            // Leaves with result 0 and without waiting for another reply, since the end of
            // programming has already been reported.
            if (state == GdAction::Done) break;
            result = GdActionRun(rec, step.action, step.count, t);
            if (result != 0) break;
        }
        GebeReply reply;
        // The time limit starts anew for each message: it bounds the silence between two messages,
        // not the length of the whole transfer.
        if (!GebeReplyWait(rec, GEBE_REPLY_WAIT_MS, &reply)) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s XGP: no answer from the bootloader\n", id, kName);
            result = KOVLINEPRN_ERR_GENERAL;
            break;
        }
        // Messages of other groups are skipped without ending the run; the next round waits again.
        if (reply.Group() != 2) continue;
        // Values are hexadecimal text: "200" means 512. Text without digits gives 0.
        const long value = std::strtol(reply.value.c_str(), nullptr, 16);
        switch (reply.code) {
        case 0: steps.push_back({GdAction::BootStart, 0}); break;
        case 1:
            // Only the value 0 leads on to the key; any other value ends the run with an error.
            if (value != 0) {
                PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s MsgCode_Boot__BOOTACTIVE: Message=%ld\n", id, kName,
                             value);
                result = KOVLINEPRN_ERR_GENERAL;
            } else {
                steps.push_back({GdAction::Key, 0});
            }
            break;
        case 13: steps.push_back({GdAction::ProgMode, 0}); break;
        case 14:
            PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s MsgCode_Boot__PACKETHANDSHAKE: %ld bytes requested\n", id,
                         kName, value);
            // A negative value must not reach the cast, where it would become a huge count and
            // send the whole rest of the file. As 0 it is refused by the Packet action.
            steps.push_back({GdAction::Packet, value > 0 ? static_cast<std::uint64_t>(value) : 0});
            break;
        case 10:
            PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s MsgCode_Boot__PROGEND: TransferComplete\n", id, kName);
            steps.push_back({GdAction::Done, 0});
            break;
        case 7:
            // Kept across runs: once the add-ons are cleared, later add-on runs start with
            // ProgramAddOn at once.
            t.addOnsCleared = true;
            if (t.loadingAddOns) steps.push_back({GdAction::ProgramAddOn, 0});
            break;
        // Messages 2, 4 and 8 are only logged and queue no step.
        case 2: PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s MsgCode_Boot__SOFTRESET: Message=%ld\n", id, kName, value); break;
        case 4: PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s MsgCode_Boot__CLEARAPPL: Message=%ld\n", id, kName, value); break;
        case 8: PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s MsgCode_Boot__PROGAPPL: Message=%ld\n", id, kName, value); break;
        default: break;
        }
    }
    // Written for good and failed runs alike; state is the last step taken from the queue, so it
    // shows where a failed run stopped.
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s XGP: Transfer end (xgpState=%d, offset=%ld, xgpFileSize=%ld, ret=%d)\n",
                 id, kName, static_cast<int>(state), static_cast<long>(t.position), static_cast<long>(t.size), result);
    return result;
}

// Reads the whole file: empty on failure (after its log line).
std::vector<std::uint8_t> GdFileLoad(KovLinePrnPrinter* rec, const char* path) {
    static const char* const kName = "GeBEPrnDownloadIntern";
    const int id = rec->printerId;
    const std::uint64_t size = KovLinePrnFileSizeGet(path);
    if (size == 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - XGP file is empty or doesn't exist!\n", id, kName);
        return {};
    }
    std::vector<std::uint8_t> image;
    // The limit is 67108864 bytes; a file of exactly that size is still loaded.
    if (size > GdkFileLimit) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Cannot allocate buffer for XGP file!\n", id, kName);
        return {};
    }
    try {
        image.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Cannot allocate buffer for XGP file!\n", id, kName);
        return {};
    }
    int fd = -1;
    std::size_t total = 0;
    if (PrnIoOpenFile(path, &fd) == 0) {
        std::size_t got = 0;
        // Reads may return less than asked for, so the loop goes on until the buffer is full, a
        // read fails or the file ends (got is 0).
        while (total < image.size() && PrnIoReadFile(fd, image.data() + total, image.size() - total, &got) == 0 && got > 0)
            total += got;
        PrnIoCloseFile(fd);
    }
    // Also catches a failed open, where total is still 0, and a file that shrank after its size
    // was taken.
    if (total != image.size()) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Load XGP from file %s into buffer failed!\n", id, kName,
                     path);
        return {};
    }
    return image;
}

bool GdPathBuild(KovLinePrnPrinter* rec, const char* fileOrFolder, char (&path)[512]) {
    // An empty name counts as a failure even when the builder reports success.
    return KovLinePrnFirmwareFileNameBuild(GEBE_FIRMWARE_MODEL, fileOrFolder, path, sizeof path) == 0 && path[0] != '\0';
}

}  // namespace gebe_download_detail

using namespace gebe_download_detail;

// The header is a chain in which two lengths, b and c, shift the later fields. With b = 100 and c
// = 50 the add-on offset is read at 116, c at 124, the image size at 174 and the programming mode
// at 188. The outputs are written only after all checks have passed, so a failed call leaves them
// untouched; either may be null.
int GebeXgpHeaderParse(const std::uint8_t* h, std::size_t headerSize, std::uint64_t fileSize, KovLinePrnVersion* version,
                       GebeFirmwareInfo* info) {
    if (h == nullptr || headerSize < GdkHeaderSize) return KOVLINEPRN_ERR_GENERAL;
    auto same = [&](std::size_t at, const char* text) {
        // Setting bit 0x20 makes letters compare without regard to case: 'G' (0x47) and 'g' (0x67)
        // both give 0x67.
        for (std::size_t i = 0; text[i] != '\0'; ++i)
            if ((h[at + i] | 0x20) != (text[i] | 0x20)) return false;
        return true;
    };
    if (!same(0, "gebe") || !same(20, "gp")) return KOVLINEPRN_ERR_GENERAL;
    // Every field must lie inside the header, every position inside the file.
    auto field = [&](std::uint64_t at, std::uint32_t* out) {
        // The last offset that fits is 508. Offsets are 64-bit, so large lengths from the file
        // cannot wrap round to a small offset that would pass.
        if (at + 4 > GdkHeaderSize) return false;
        *out = GdLe32(h + at);
        return true;
    };
    std::uint32_t b = 0, table = 0, c = 0, imageSize = 0, mode = 0;
    // The order matters: each offset uses lengths read before it, and the chain stops at the first
    // field that lies outside the header.
    if (!field(16, &b) || !field(16ull + b, &table) || !field(24ull + b, &c) || !field(24ull + b + c, &imageSize) ||
        !field(38ull + b + c, &mode))
        return KOVLINEPRN_ERR_GENERAL;
    GebeFirmwareInfo got;
    got.fileSize = fileSize;
    // Widened before the addition so that it cannot wrap. With b = 100 and a stored offset of 5000
    // the add-ons start at 5112.
    got.addOnStart = static_cast<std::uint64_t>(table) + b + 12;
    got.imageSizeField = imageSize;
    got.imageStart = 28ull + b + c;
    got.progMode = mode;
    // The 14 bytes are those skipped before sending starts. An add-on start equal to the file size
    // is accepted; the download then treats the file as having no add-ons.
    if (got.imageStart + 14 > fileSize || got.addOnStart > fileSize) return KOVLINEPRN_ERR_GENERAL;
    int v = 0;
    // The version digits follow directly after "gp" and end at the first other character, at
    // offset 32 at the latest. "215" becomes major 2, minor 15; no digits give 0.0.
    for (std::size_t i = 22; i < GdkHeaderSize && i < 32 && h[i] >= '0' && h[i] <= '9'; ++i) v = v * 10 + (h[i] - '0');
    if (version != nullptr) {
        *version = KovLinePrnVersion{};
        version->major = static_cast<std::uint8_t>(v / 100);
        version->minor = static_cast<std::uint8_t>(v % 100);
    }
    if (info != nullptr) *info = got;
    return 0;
}

int GeBEPrnGetFirmwareFileInfo(KovLinePrnPrinter* rec, const char* fileOrFolder, KovLinePrnVersion* version,
                               GebeFirmwareInfo* info) {
    static const char* const kName = "GeBEPrnGetFirmwareFileInfo";
    const int id = rec->printerId;
    // The parser itself would accept a null version; this function demands one, while info may be
    // null.
    if (version == nullptr) {
        PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Error - no valid version ptr\n", id, kName);
        return KOVLINEPRN_ERR_GENERAL;
    }
    char path[512] = {};
    if (!GdPathBuild(rec, fileOrFolder, path)) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Get firmware file name failed!\n", id, kName);
        return KOVLINEPRN_ERR_GENERAL;
    }
    int fd = -1;
    if (PrnIoOpenFile(path, &fd) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Open file %s failed (error %d)\n", id, kName, path,
                     errno);
        return KOVLINEPRN_ERR_GENERAL;
    }
    std::uint8_t header[GdkHeaderSize];
    const int read = PrnIoReadHeader(fd, header, sizeof header);
    // Closed before the result is examined, so the error path does not leak the descriptor.
    PrnIoCloseFile(fd);
    if (read != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Read from file %s failed (error %d)\n", id, kName,
                     path, EIO);
        return KOVLINEPRN_ERR_GENERAL;
    }
    if (GebeXgpHeaderParse(header, sizeof header, KovLinePrnFileSizeGet(path), version, info) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Wrong XGP file header\n", id, kName);
        return KOVLINEPRN_ERR_GENERAL;
    }
    return 0;
}

int GeBEPrnFileVersionGetIntern(KovLinePrnPrinter* rec, const char* fileOrFolder, KovLinePrnVersion* out) {
    return GeBEPrnGetFirmwareFileInfo(rec, fileOrFolder, out, nullptr);
}

// Polls because the printer shows up under a new product id after a mode switch: 20 rounds with
// 500 ms of sleep each, so at least 10 seconds pass before it gives up.
bool ReopenPrinterInMode(KovLinePrnPrinter* rec, std::uint16_t productId) {
    static const char* const kName = "ReopenPrinterInMode";
    for (int round = 0; round < 20; ++round) {
        kov::ClockSleepMs(500);
        KovLinePrnPrinterInfo infos[2];
        unsigned count = 0;
        // A failed listing costs one round but does not end the search.
        if (GeBEGetAllPrinters(KOVLINEPRN_FILTER_VENDOR_GEBE, infos, 2, &count) != 0) continue;
        for (unsigned i = 0; i < count; ++i) {
            if (infos[i].vendorId != GEBE_VENDOR || infos[i].productId != productId) continue;
            // The old handle is closed only once the wanted device is listed. If none appears, the
            // record keeps its old handle; if the open below fails, the old one is already gone,
            // and there is no further try.
            GebeHandleClose(rec);
            if (!GeBEPrnHandleGet(infos[i], rec)) {
                PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Could not open printer in requested mode\n",
                             rec->printerId, kName);
                return false;
            }
            return true;
        }
    }
    PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - Could not find requested device\n", rec->printerId, kName);
    return false;
}

// Works in a fixed order: file information, key, version comparison, switch to download mode,
// load, firmware run, add-on runs, switch back. The checks that can fail without the printer come
// first. After a failed transfer the switch back is skipped, and a later call that finds the
// printer in download mode goes straight on to loading.
int GeBEPrnDownloadIntern(KovLinePrnPrinter* rec, const char* fileOrFolder, int force) {
    static const char* const kName = "GeBEPrnDownloadIntern";
    const int id = rec->printerId;
    auto fail = [&](const char* text) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, text, id, kName);
        return KOVLINEPRN_ERR_GENERAL;
    };
    KovLinePrnVersion fileVersion{};
    GebeFirmwareInfo info;
    if (GeBEPrnGetFirmwareFileInfo(rec, fileOrFolder, &fileVersion, &info) != 0)
        return fail("Pr-ID: %d  %s Error - Read file info failed!\n");
    // Without the key nothing is touched: the printer stays in printer mode.
    GdTransfer t;
    std::string keyPath;
    if (!GdKeyRead(t.key, &keyPath)) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error - bootloader key %s missing or readable by others\n", id,
                     kName, keyPath.c_str());
        return KOVLINEPRN_ERR_GENERAL;
    }
    // Clears the key on every return from here on. It is declared after t and so destroyed before
    // it, while the array it points to still exists. GdKeyRead clears the array itself when it
    // fails.
    struct KeyWipe {
        std::uint8_t* key;
        ~KeyWipe() { std::memset(key, 0, 12); }
    } wipe{t.key};
    // For a printer already in download mode the version comparison is skipped as well, so force
    // makes no difference there.
    if (!GeBEPrnInDownloadMode(rec)) {
        if (force == 0) {
            KovLinePrnVersion printer{};
            if (GeBEPrnVersionGetIntern(rec, &printer) < 0) return fail("Pr-ID: %d  %s Error - Read printer version failed!\n");
            // Only equality stops the download, so an older file is installed too. Equal versions
            // return 0, the same as a completed download.
            if (printer.major * 100 + printer.minor == fileVersion.major * 100 + fileVersion.minor) {
                PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Warning - Firmware file version is the same!\n", id,
                             kName);
                return 0;
            }
        }
        PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Switching printer into download mode.. \n", id, kName);
        const std::uint8_t toDownload[3] = {0x1E, 0x10, 0xFF};
        if (GeBEPrnDataWrite(rec, toDownload, 3) != 3)
            return fail("Pr-ID: %d  %s Error - Switching printer into download mode failed!\n");
        kov::ClockSleepMs(2000);
        if (!ReopenPrinterInMode(rec, GEBE_DOWNLOAD_MODE))
            return fail("Pr-ID: %d  %s Error - Unable to open printer in download mode!\n");
    }
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Reading firmware from file.. \n", id, kName);
    char path[512] = {};
    if (!GdPathBuild(rec, fileOrFolder, path)) return fail("Pr-ID: %d  %s Error - get firmware file name!\n");
    std::vector<std::uint8_t> image = GdFileLoad(rec, path);
    if (image.empty()) return KOVLINEPRN_ERR_GENERAL;
    // The header is checked again on what was loaded: the file may have changed.
    if (image.size() < GdkHeaderSize || GebeXgpHeaderParse(image.data(), GdkHeaderSize, image.size(), nullptr, &info) != 0)
        return fail("Pr-ID: %d  %s Error - Wrong XGP file header\n");
    // From here until image is cleared, the vector must not be resized or moved from, because t
    // points into it.
    t.image = image.data();
    t.size = image.size();
    t.progMode = info.progMode;
    // This is the first byte after the programming mode field: the mode lies at 38 + b + c and
    // takes four bytes, and imageStart + 14 is 42 + b + c.
    t.position = info.imageStart + 14;
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s XGP: DownloadFirmware\n", id, kName);
    int result = GdTransferRun(rec, GdAction::SoftReset, t);
    // A file of 100000 bytes gives 99952.
    const std::uint64_t end = t.size > GdkTrailerBytes ? t.size - GdkTrailerBytes : 0;
    if (result == 0 && info.addOnStart < end) {
        PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s XGP: DownloadAddOns (Start=%ld, Size=%ld)\n", id, kName,
                     static_cast<long>(info.addOnStart), static_cast<long>(end - info.addOnStart));
        // The firmware run may have ended at another offset; the add-ons are sent from their own
        // start.
        t.position = info.addOnStart;
        t.loadingAddOns = true;
        // One run ends with each end-of-programming message, so several add-ons take several runs,
        // each going on from the position the last one reached. The first run starts with
        // ClearAddOns unless message 7 has already arrived.
        while (result == 0 && t.position < end)
            result = GdTransferRun(rec, t.addOnsCleared ? GdAction::ProgramAddOn : GdAction::ClearAddOns, t);
    } else if (result == 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s XGP-File doesn't contain AddOns\n", id, kName);
    }
    // Frees the file's memory before the waits below; t.image must not be used any more.
    image.clear();
    image.shrink_to_fit();
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Switching printer into printer mode.. \n", id, kName);
    if (result == 0) {
        kov::ClockSleepMs(1000);
        std::vector<std::uint8_t> toPrinter = GdEscText("B3GO_BOOT");
        toPrinter.insert(toPrinter.end(), {0x1B, 'B', '9'});
        // ESC and "B3GO_BOOT" are 10 bytes, ESC B 9 adds 3. Both commands go out in a single
        // write, and the count here must follow any change to them.
        if (GeBEPrnDataWrite(rec, toPrinter.data(), 13) != 13) {
            result = KOVLINEPRN_ERR_USB;
        } else {
            PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s B9 <Activate printer mode> sent\n", id, kName);
            kov::ClockSleepMs(2000);
            if (!ReopenPrinterInMode(rec, GEBE_PRINTER_MODE))
                result = fail("Pr-ID: %d  %s Error - Unable to reopen printer in printer mode!\n");
        }
    }
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s End\n", id, kName);
    return result;
}
