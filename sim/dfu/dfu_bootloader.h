// The DFU bootloader of the maker's Cortex-M3 printers (the line printers
// 0x67 and 0x68, the R5), simulated: DFU 1.1 with the DfuSe commands Set
// Address Pointer (0x21) and Erase (0x41), one device control code per
// request (0x2200D0 command download, 0x2200D4 data download, 0x2200D8
// upload, 0x2200DC get status, 0x2200E0 clear status, 0x2200E4 get state,
// 0x2200E8 abort), on 64 KiB of flash from 0x08000000: the bootloader below
// 0x08002400 (not writable), a filled parameter page at 0x08007800 and the
// application marker at 0x08007C00.
//
// A download is taken in dfuIDLE and dfuDNLOAD-IDLE and runs at the next
// status request (dfuDNBUSY, then dfuDNLOAD-IDLE); writes only clear bits.
// The zero-length command download leaves DFU mode (dfuMANIFEST): the
// controller then starts the application when the marker stands, else it
// comes up in its bootloader again. The owner of the engine lists the device
// and acts on what Ioctl says comes next.
//
// A simulator: no system code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kov::sim {

// The bootloaders start the application only when this 16-bit value
// (little-endian) stands at kDfuMarkerAddress.
inline constexpr std::uint16_t kDfuAppMarker = 0x5AA5;
inline constexpr std::uint32_t kDfuFlashBase = 0x08000000;
inline constexpr std::size_t kDfuFlashSize = 0x10000;
inline constexpr std::uint32_t kDfuAppStart = 0x08002400;
inline constexpr std::uint32_t kDfuParamPage = 0x08007800;
inline constexpr std::uint32_t kDfuMarkerAddress = 0x08007C00;

struct DfuFaults {
    std::uint32_t pollTimeoutMs = 0;  // reported in every status
    int errorAtDownload = 0;          // the nth download (1-based) ends in dfuERROR
    int leaveState = 7;               // the state after the zero-length download
    bool neverReady = false;          // every status reports dfuERROR, clearing does not help
    bool stayBusy = false;            // a download never leaves dfuDNBUSY
    int loseWrite = 0;                // the nth data download (1-based) is answered as done but never programmed
};

class DfuBootloader {
public:
    // What the controller does once a request has been answered.
    enum class Next { Stay, StartApplication, RestartBootloader };

    // What the bootloader did goes to log, one line per request: "address
    // 08002400", "erase 08002400", "write 08002400 1024", "upload 08002400
    // 1024", "leave" / "stay", "error".
    explicit DfuBootloader(std::vector<std::string>& log) : log_(log) {}
    DfuBootloader(const DfuBootloader&) = delete;
    DfuBootloader& operator=(const DfuBootloader&) = delete;

    // Fresh flash (a bootloader, an old application, a filled parameter
    // page, the marker in place or erased), no erases or writes counted, Restart.
    void Reset(bool applicationValid);
    // The controller starts afresh in DFU mode: dfuIDLE, status OK, nothing
    // pending. Flash, address pointer and the count of downloads stay.
    void Restart();
    // One device control code other than the identification: 0 or an errno
    // value (ENOTTY for an unknown code).
    int Ioctl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t* returned,
              Next* next);

    std::vector<std::uint8_t> flash;    // kDfuFlashBase to kDfuFlashBase + kDfuFlashSize
    std::vector<std::uint32_t> erases;  // page addresses in order
    DfuFaults faults;

private:
    struct Pending {
        enum Kind { None, SetAddress, Erase, Write, Leave } kind = None;
        std::uint32_t address = 0;
        std::vector<std::uint8_t> data;
        bool fail = false;
    };
    void Fail(std::uint8_t status);
    void Download(std::span<const std::uint8_t> in, bool command);
    bool Execute();
    void GetStatus(std::span<std::uint8_t> out, std::size_t* returned, Next* next);
    void Upload(std::span<std::uint8_t> out, std::size_t* returned);

    std::vector<std::string>& log_;
    std::uint8_t state_ = 2;
    std::uint8_t status_ = 0;
    std::uint32_t address_ = 0;
    int downloads_ = 0;
    int writes_ = 0;
    Pending pending_;
};

}  // namespace kov::sim
