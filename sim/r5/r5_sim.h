// The maker's R5 printer (0x11B2:0x0069) and its DFU bootloader
// (0x11B2:0x0041), simulated in process on platform/usb's device registry.
//
// The printer speaks the R5 text protocol: one write is one command line
// ("Set.Motor.Speed speed=3", no terminator); "Get.State",
// "Get.LightBarrier.Value", "Get.LightBarrier.Threshold",
// "Get.Firmware.Version" and "Get.Printer.Parameter" are answered by one
// reply ("state=5"); a print job is one write of a 30-byte header
// ("Start.Printjob numLines=00003" and a NUL), numLines rows of 80 bytes and
// padding to a multiple of 32 bytes; it is captured row by row and, after
// "Set.Get.State.After.Printing OnOff=1", answered with "state=%u".
// "Set.Printer.Parameter" stores a parameter that "Get.Printer.Parameter"
// gives back (203 and 204 start at 120 and 40, others at 0).
//
// "Firmware.Update" makes the printer leave and reappear as its DFU
// bootloader (DFU 1.1 with the DfuSe commands, one device control code per
// request, 64 KiB of flash from 0x08000000, a filled parameter page at
// 0x08007800); leaving DFU mode with the application marker 0x5AA5 at
// 0x08007C00 brings the printer back as 0x0069, answering the version set
// with R5Config::versionAfterFlash.
//
// Knobs: no reply, garbage replies, an endless motor, unplugging. Every
// write and reply is kept in a transcript. A simulator: no system code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/dfu/dfu_bootloader.h"

namespace kov::sim {

inline constexpr const char* kR5ClassGuid = "{6C49091B-BF99-4F72-A863-F471C6A0EACD}";
inline constexpr std::uint16_t kR5Vendor = 0x11B2;
inline constexpr std::uint16_t kR5Product = 0x0069;
inline constexpr std::uint16_t kR5BootProduct = 0x0041;
inline constexpr int kR5LineBytes = 80;
inline constexpr int kR5JobHeader = 30;

struct R5Config {
    std::string serial = "R50001";
    int port = 1;
    int hub = 4;
    std::string version = "major=1 minor=7 date=01.02.2019";  // the reply of "Get.Firmware.Version"
    std::string versionAfterFlash = "major=1 minor=8 date=01.06.2020";
    bool startInBootloader = false;
    int motorPolls = 2;  // "Get.State" polls the motor runs after a feed, rewind or job
};

// One captured print job.
struct R5Job {
    int numLines = 0;
    std::vector<std::uint8_t> rows;  // numLines x 80 bytes
    std::size_t written = 0;         // the bytes of the write
    bool wellFormed = false;         // header, NUL and length (rounded to 32) as they should be
};

class R5Sim {
public:
    // Lists the printer (or its bootloader) in the registry.
    static std::shared_ptr<R5Sim> Create(const R5Config& config = {});
    ~R5Sim();  // unlists it
    R5Sim(const R5Sim&) = delete;
    R5Sim& operator=(const R5Sim&) = delete;

    std::string PrinterPath() const;
    std::string BootloaderPath() const;
    bool InBootloader() const;
    int UsbId() const;  // the registry id of what is listed now (0: unplugged)

    // The state word of "state=%u": bit 0 paper out, bit 1 motor running,
    // bit 2 head hot, bit 3 cover open (the motor bit also follows the motor model).
    void SetState(unsigned state);
    void SetEndlessMotor(bool on);
    void SetNoReply(bool on);
    void SetGarbageReply(bool on);
    void SetLightBarrier(int value, int threshold);
    void SetParameter(int id, const std::string& value);
    std::string Parameter(int id) const;
    void SetVersion(const std::string& reply);
    // Unplugs (handles fail, nothing listed) and plugs in again.
    void Unplug();
    void Plug();

    // Every command line received (print jobs as "Start.Printjob numLines=NNNNN").
    std::vector<std::string> Commands() const;
    std::vector<R5Job> Jobs() const;
    // Every write as it came.
    std::vector<std::vector<std::uint8_t>> Writes() const;
    void ClearWrites();
    std::vector<std::string> Transcript() const;
    // Appends every transcript line to the file as well (recording or not).
    void SetTranscriptFile(const std::string& path);
    // Off: commands, writes and the transcript are not kept, and only the
    // last 16 jobs (benchmarks).
    void SetRecording(bool on);
    int Async() const;

    // The bootloader: its requests ("address 08002400", "erase 08002400",
    // "write 08002400 1024", "upload 08007800 1024", "leave" / "stay").
    std::vector<std::string> BootloaderLog() const;
    std::vector<std::uint8_t> Flash() const;  // 0x08000000 to 0x0800FFFF
    void SetDfuFaults(const DfuFaults& faults);

    struct Core;

private:
    explicit R5Sim(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

}  // namespace kov::sim
