// The maker's USB line printers (vendor 0x11B2, products 0x65 to 0x68) and
// their bootloaders, simulated in process on platform/usb's device registry.
//
// A LinePrinterSim is one physical printer. It is listed in the line
// printers' interface class as "\\?\usb#vid_11b2&pid_00NN#" + its fragment
// (lower-case serial, "#", the class GUID) and answers every request of the
// printer's byte protocol, keeps the settings and counters it was sent, and
// reports a status model (paper, label, cover, head, motor, label mode,
// command error of the last request). Bands (01 10) are captured row by row.
//
// The request 00 10 major minor makes it leave and reappear as its
// bootloader under the same fragment: the AT5130 controller (0x03EB:0x2FFD,
// products 0x65 and 0x66), the STM DFU bootloader (0x0483:0xDF11, product
// 0x67) or the maker's DFU bootloader (0x11B2:0x0040, product 0x68). It
// comes back as the printer, with the version the switch announced, when
// the bootloader starts a valid application (AT5130: BLJB set; DFU: the
// application marker in place), with its settings back at their power-on
// values. Knobs cover an endless motor, foreign ids, a refused threshold
// request, a bootloader that never appears, injected bootloader faults.
//
// Every exchange is kept as a hex transcript ("> 01 20", "< 00 80",
// "ioctl 2200C8 >" / "<" lines), optionally appended to a file as well.
// This folder includes no system code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/dfu/dfu_bootloader.h"

namespace kov::sim {

inline constexpr const char* kLinePrinterClassGuid = "{6C49091B-BF99-4F72-A863-F471C6A0EACD}";
inline constexpr std::uint32_t kIoctlDeviceId = 0x2200C8;
inline constexpr std::uint32_t kIoctlAt5130 = 0x2200F1;
inline constexpr std::size_t kAt5130FlashSize = 0x8000;

// What the printer is at the moment.
enum class SimIdentity { Printer, Bootloader, Gone };

struct LinePrinterConfig {
    std::uint16_t product = 0x66;             // 0x65 to 0x68
    std::string serial = "SN0001";
    int port = 1;
    int hub = 3;
    std::uint8_t kindByte = 0x15;             // request 00 02 (kind, width class, resolution, number)
    std::uint8_t version[6] = {1, 27, 0, 0, 0, 1};  // request 00 06
    std::vector<std::uint8_t> features0;      // feature list 0 (01 50 00)
    std::vector<std::uint8_t> features1;      // feature list 256 (01 50 01)
    std::uint16_t labelCounter = 0;
    std::uint32_t ticketCounter = 0;
    std::uint8_t adValue = 60;                // 01 27
    std::uint8_t learntGap = 90;              // 01 26
    std::uint8_t positionCorrection = 0;      // 01 25
    std::uint8_t sensorValues[3] = {100, 110, 120};  // 01 2B: threshold, label gap, linerless-label gap
    std::vector<std::uint8_t> sensorData;     // 01 35
    int motorPolls = 2;                       // status polls the motor runs after a feed, move-in or band
    bool startInBootloader = false;           // listed as its bootloader from the start
    // Foreign ids in the device identification (0: the real ones).
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
};

// The settings and counters the printer holds (power-on values: all 0).
struct LinePrinterState {
    int modeRequest = 0;        // the second byte of the last mode request (0x0D, 0x0E, 0x12, 0x13, 0x14)
    int threshold = 0;          // 01 1D
    int gap = 0;                // 01 05
    int speed = -1;             // 01 06 (-1: never set)
    int strobe = -1;            // 01 1A
    int maxLines = 0;           // 01 0F
    int formFeed = 0;           // 01 0B
    int async = 0;              // 01 40
    int reverseMode = 0;        // 0x16 ignore, 0x17 normal
    std::uint16_t labelCounter = 0;
    std::uint32_t ticketCounter = 0;
    int saves = 0;              // 01 2F
    int refreshes = 0;          // 01 2E
    long fedLines = 0;          // 01 04
    long movedInLines = 0;      // 01 02
    std::uint8_t version[6] = {};
    std::uint8_t bootloaderVersion[2] = {};  // the version the last 00 10 announced
    int returns = 0;            // times it came back from its bootloader
};

struct At5130Faults {
    std::uint8_t statusAfterConfigRead = 0;  // status reported after the next configuration read
    std::uint8_t statusAfterConfigWrite = 0;
    bool failFlashWrite = false;             // program blocks leave the flash untouched
};

class LinePrinterSim {
public:
    // Lists the printer (or its bootloader) in the registry.
    static std::shared_ptr<LinePrinterSim> Create(const LinePrinterConfig& config);
    ~LinePrinterSim();  // unlists it
    LinePrinterSim(const LinePrinterSim&) = delete;
    LinePrinterSim& operator=(const LinePrinterSim&) = delete;

    const LinePrinterConfig& Config() const;
    std::string PrinterPath() const;
    std::string BootloaderPath() const;
    std::string Fragment() const;
    SimIdentity Identity() const;
    int UsbId() const;  // the registry id of what is listed now (0 when gone)
    int DeviceBytesPerLine() const;

    // Status model.
    void SetPaperOut(bool on);
    void SetNoLabel(bool on);
    void SetCoverOpen(bool on);  // reported on product 0x68 only
    void SetHeadHot(bool on);
    void SetLabelTaken(bool on);
    void SetSensorBit(bool on);
    void SetEndlessMotor(bool on);
    void SetMotorPolls(int polls);
    // Forces both status bytes (s1's motor bits included) until cleared.
    void ForceStatus(std::uint8_t s0, std::uint8_t s1);
    void ClearForcedStatus();
    void SetAdValue(std::uint8_t value);
    void SetLearntGap(std::uint8_t value);
    void SetRejectThreshold(bool on);      // 01 1D gives a command error
    void SetRejectGap(bool on);            // 01 05 gives a command error
    void SetRejectRequest(std::uint8_t b0, std::uint8_t b1, bool on);  // any request by its first two bytes
    // The next count writes of a request (by its first two bytes) fail with EIO.
    void FailWrites(std::uint8_t b0, std::uint8_t b1, int count);
    void SetBootloaderNeverAppears(bool on);  // 00 10 is ignored
    void SetForeignIds(std::uint16_t vendor, std::uint16_t product);

    // Unplugs (handles fail, nothing listed) and plugs in again as a printer.
    void Unplug();
    void Plug();

    LinePrinterState State() const;
    // Every band request: the rows of each band, header and padding removed.
    std::vector<std::vector<std::uint8_t>> Bands() const;
    // Band requests whose length was not 4 + rows x line rounded up to 32.
    int BadBands() const;
    // Every write request received as the printer, in order.
    std::vector<std::vector<std::uint8_t>> Writes() const;
    void ClearWrites();
    std::vector<std::string> Transcript() const;
    void ClearTranscript();
    void SetTranscriptFile(const std::string& path);
    // Off: writes, bands and the transcript are not kept in memory (benchmarks,
    // long-running programs); bands are still counted and a transcript file
    // still written.
    void SetRecording(bool on);
    int BandCount() const;

    // Bootloaders.
    // What the bootloaders did, one line per request, in order:
    // AT5130 "read-config 02 00", "write-config 02 00 0B", "program 0800 0BFF 452",
    // "read 0000 03FF", "start", "empty-download", "leave" / "stay";
    // DFU "address 08002400", "erase 08002400", "write 08002400 1024",
    // "upload 08002400 1024", "leave" / "stay", "error".
    std::vector<std::string> BootloaderLog() const;
    void ClearBootloaderLog();

    std::vector<std::uint8_t> At5130Flash() const;  // 32 KiB from address 0
    std::uint8_t At5130Register2() const;
    void SetAt5130Register2(std::uint8_t value);
    void SetAt5130Faults(const At5130Faults& faults);

    std::vector<std::uint8_t> DfuFlash() const;  // 0x08000000 to 0x0800FFFF
    std::vector<std::uint32_t> DfuErases() const;  // page addresses in order
    void SetDfuFaults(const DfuFaults& faults);

    struct Core;

private:
    explicit LinePrinterSim(std::shared_ptr<Core> core);
    std::unique_lock<std::mutex> Lock() const;
    std::shared_ptr<Core> core_;
};

// The printer kind byte of a width class: the device bytes per line.
int SimBytesPerLine(std::uint8_t kindByte);

}  // namespace kov::sim
