// The GeBE back-end (printer ids 5 and 6, "GeBE_Printer_1/2"): GeBE USB
// thermal printers reached through GeBE's USB control library
// ("GebeUsbControl.dll", libGebeUsbControl.so) and renderer
// ("GeBERenderer.dll", libGeBERenderer.so), both loaded by name from
// KOV_LIB_DIR or the program's folder.
//
// Commands are byte sequences (escape sequences and bracketed text commands
// after the byte 0x1E); the printer answers asynchronously, so each open
// printer has a reader thread that sorts what the printer sends, byte by
// byte: a byte 0x80 to 0xBF starts a status triple (completed across reads),
// a lone 2 or 3 is a sync byte (2 = busy printing), everything else is reply
// text collected in a 4096-byte reply buffer. A command that expects an
// answer waits up to 1500 ms for the reader's event.
//
// Locks: one GeBE mutex for every call into the control library (both
// printers and both readers); per printer a reader mutex for the reply
// buffer and the stored status bytes. No code holds the reader mutex while
// it takes the GeBE mutex or writes to the printer. The reader reads with a
// time-out of 20 ms, so a command waits at most that long for the library.
//
// Firmware ("XGP" files) goes in through GeBE's bootloader: kovgebe_download.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/kovlineprn_band.h"

struct KovLinePrnBackendRecord;

// The back-end record of the GeBE printers.
extern const KovLinePrnBackendRecord kKovGebeBackend;

// The printer ids of the GeBE printers (what KovLinePrnOpen takes; its record serves them).
enum : int {
    KOVLINEPRN_ID_GEBE1 = 5,
    KOVLINEPRN_ID_GEBE2 = 6,
};

inline constexpr std::uint16_t GEBE_VENDOR = 0x19DB;
inline constexpr std::uint16_t GEBE_PRINTER_MODE = 0x4FDD;
inline constexpr std::uint16_t GEBE_DOWNLOAD_MODE = 0x0300;
inline constexpr std::int64_t GEBE_REPLY_WAIT_MS = 1500;
inline constexpr int GEBE_READ_TIMEOUT_MS = 20;
inline constexpr std::size_t GEBE_REPLY_BUFFER = 4096;
// The firmware model name (firmware file "prusbprg_gebe_mc.bin").
inline constexpr const char GEBE_FIRMWARE_MODEL[] = "gebe_mc";
// The bootloader key material (12 bytes, owner-only) in the firmware folder.
inline constexpr const char GEBE_BOOT_KEY_FILE[] = "gebe_boot.key";

// One reply message of the printer.
struct GebeReply {
    std::uint32_t groupId = 0;  // group (high 16 bits) and id
    int code = 0;
    int sub = 0;
    std::string value;  // leading blanks removed
    int Group() const { return static_cast<int>(groupId >> 16); }
    int Id() const { return static_cast<int>(groupId & 0xFFFF); }
};

// Takes the first message off the reply buffer (buffer, length in/out):
// true with the message; false when none is complete yet. Text before the
// first "[" is dropped; consumed bytes are removed.
bool GeBEPrnParsePrinterResponse(char* buffer, std::size_t* length, GebeReply* reply);

// The device speed value of a stored speed code (0: nothing to send) and back.
int GebeSpeedDeviceValue(std::uint8_t stored);
std::uint8_t GebeSpeedStoredCode(int deviceValue);
// The strobe value of the sign-and-magnitude strobe byte: 25 + 25 x strobe / 100.
int GebeStrobeValue(std::uint8_t strobe);
// The print area of a row: mirrored on the line (alignment 0 and 1 at the
// right edge, 2 centred, 3 at the left edge), modes 4 and 5 from the
// linerless-label parameters.
KovLinePrnPrintArea GeBEPrnPrintAreaSetIntern(const KovLinePrnParams& params, int lineBytes, int dataBytes);
// The status record of the stored bytes s0, s1, s2 and sync byte s3 (no paper-end supervision).
void GebeStatusBytesDecode(const std::uint8_t (&s)[4], std::uint8_t mode, KovLinePrnStatus* status);

// ---- operations shared with the firmware download ------------------------------------
// Writes bytes through the control library: the count, -9 when the library
// fails or writes less, -10 without library or handle.
int GeBEPrnDataWrite(KovLinePrnPrinter* rec, const void* bytes, int length);
// Empties the reply buffer (before a request whose answer is awaited).
void GebeRepliesDrop(KovLinePrnPrinter* rec);
// Waits up to waitMs for a reply message; the first one is taken: true.
bool GebeReplyWait(KovLinePrnPrinter* rec, std::int64_t waitMs, GebeReply* reply);
// Lists the GeBE printers (filter flags of KovLinePrnEnumPrinters): 0 or -10.
// listedBy, when given, gets the control library that listed them (its file
// and where it was loaded from), or that could not be loaded.
int GeBEGetAllPrinters(unsigned filter, KovLinePrnPrinterInfo* entries, unsigned maximum, unsigned* count,
                       std::string* listedBy = nullptr);
// Opens a listed printer into the record and starts its reader: true on success.
bool GeBEPrnHandleGet(const KovLinePrnPrinterInfo& info, KovLinePrnPrinter* rec);
// Stops the reader and closes the record's printer (libraries stay).
void GebeHandleClose(KovLinePrnPrinter* rec);
// Resets the printer's processor (GeBEUSBPrinterResetProcessor): true on success.
bool GebeProcessorReset(KovLinePrnPrinter* rec);
bool GeBEPrnInDownloadMode(const KovLinePrnPrinter* rec);

// ---- slots --------------------------------------------------------------------------------
int GeBEPrnOpenIntern(KovLinePrnPrinter* rec);
int GeBEPrnCloseIntern(KovLinePrnPrinter* rec);
int GeBEPrnIdGetIntern(KovLinePrnPrinter* rec);
int GeBEPrnMoveInPaperIntern(KovLinePrnPrinter* rec, std::uint8_t lines);
int GeBEPrnFeedIntern(KovLinePrnPrinter* rec, std::uint8_t lines);
int GeBEPrnLabelFeedIntern(KovLinePrnPrinter* rec, std::uint8_t labels);
int GeBEPrnSpeedSetIntern(KovLinePrnPrinter* rec);
int GeBEPrnSpeedGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out);
int GeBEPrnStatusGetIntern(KovLinePrnPrinter* rec, KovLinePrnStatus* out);
int GeBEPrnVersionGetIntern(KovLinePrnPrinter* rec, KovLinePrnVersion* out);
int GeBEPrnStrobeTimeSetIntern(KovLinePrnPrinter* rec);
// With an argument, reads the status and stores its motor-running byte there.
int GeBEPrnMotorStoppedIntern(KovLinePrnPrinter* rec, int* motorArg);
int GeBEPrnWriteToPrinterBufferIntern(KovLinePrnPrinter* rec, int size, const std::uint8_t* rows, int bytesPerLine,
                                      const char* bitmapName);
int GeBEPrnResyncIntern(KovLinePrnPrinter* rec);
int GeBEPrnPaperCutIntern(KovLinePrnPrinter* rec, std::uint8_t a, std::uint8_t b);
int GeBEPrnSensorValuesRefreshIntern(KovLinePrnPrinter* rec);
int GeBEPrnSetParameters(KovLinePrnPrinter* rec, KovLinePrnParameter* entries, int count);
int GeBEPrnGetParameters(KovLinePrnPrinter* rec, KovLinePrnParameter* entries, int count);

// ---- firmware download (kovgebe_download.cpp) -------------------------------------------
// What the XGP header says about the file.
struct GebeFirmwareInfo {
    std::uint64_t fileSize = 0;
    std::uint64_t addOnStart = 0;     // position of the add-on table
    std::uint64_t imageSizeField = 0;
    std::uint64_t imageStart = 0;     // position of the image
    std::uint32_t progMode = 0;
};
// Checks an XGP header (the first 512 bytes of a file of fileSize bytes):
// 0 with the version and the information, -10 for a wrong or inconsistent
// header (every field inside the 512 bytes, every position inside the file).
int GebeXgpHeaderParse(const std::uint8_t* header, std::size_t headerSize, std::uint64_t fileSize,
                       KovLinePrnVersion* version, GebeFirmwareInfo* info);
int GeBEPrnGetFirmwareFileInfo(KovLinePrnPrinter* rec, const char* fileOrFolder, KovLinePrnVersion* version,
                               GebeFirmwareInfo* info);
int GeBEPrnFileVersionGetIntern(KovLinePrnPrinter* rec, const char* fileOrFolder, KovLinePrnVersion* out);
int GeBEPrnDownloadIntern(KovLinePrnPrinter* rec, const char* fileOrFolder, int force);
// Closes the printer and opens it again under the product id: true on success.
bool ReopenPrinterInMode(KovLinePrnPrinter* rec, std::uint16_t productId);
