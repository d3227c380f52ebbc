// The R5 bootloader's DFU engine: DFU 1.1 states with the DfuSe commands
// Set Address Pointer (0x21) and Erase (0x41) over the device control codes
// 0x2200D0 to 0x2200E8, on 64 KiB of flash from 0x08000000. A download runs
// when the next status is asked (dfuDNBUSY, then dfuDNLOAD-IDLE); the
// zero-length download leaves DFU mode (dfuMANIFEST).
// A simulator: no system code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kov::sim {

class R5DfuEngine {
public:
    static constexpr std::uint32_t kFlashBase = 0x08000000;
    static constexpr std::size_t kFlashSize = 0x10000;
    static constexpr std::uint32_t kAppStart = 0x08002400;
    static constexpr std::uint32_t kParamPage = 0x08007800;
    static constexpr std::uint32_t kMarker = 0x08007C00;
    static constexpr std::uint16_t kAppMarker = 0x5AA5;

    // Fresh flash: a bootloader below the application, an old application,
    // a filled parameter page, the marker in place or erased.
    void Reset(bool applicationValid);
    // One device control code: 0 or an errno value. *left becomes true once
    // the bootloader left DFU mode; *valid tells whether it found a complete application.
    int Ioctl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t* returned,
              bool* left, bool* valid);

    std::vector<std::uint8_t> flash;
    std::vector<std::string> log;
    int errorAtDownload = 0;
    int leaveState = 7;

private:
    enum class Pending { None, Leave, SetAddress, Erase, Write };
    void Fail(std::uint8_t status);
    bool Run();
    std::uint8_t state_ = 2;
    std::uint8_t status_ = 0;
    std::uint32_t address_ = kAppStart;
    Pending pending_ = Pending::None;
    std::uint32_t pendingAddress_ = 0;
    std::vector<std::uint8_t> pendingData_;
    int downloads_ = 0;
    bool pendingFails_ = false;
};

}  // namespace kov::sim
