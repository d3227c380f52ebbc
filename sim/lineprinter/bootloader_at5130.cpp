// The AT5130 controller's bootloader (0x03EB:0x2FFD): requests through
// device control code 0x2200F1 with a 10-byte header, command blocks in the
// data buffer, 32 KiB of flash and configuration register 2 with the
// boot-loader jump bit.
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "sim/lineprinter/lineprinter_sim_internal.h"

namespace kov::sim {

namespace at5130_sim_detail {

constexpr std::uint8_t kStatusBadBlock = 0x0A;
constexpr std::uint8_t kBljb = 0x40;

std::string Hex4(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", v & 0xFFFF);
    return text;
}

std::string Hex2(unsigned v) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", v & 0xFF);
    return text;
}

// Holds no state of its own: flash, register 2, status and pending upload live in the Core.
// Download carries out a command block and leaves its answer in atUpload or atStatus, which the
// host then collects with requests 2 and 3.
class At5130Model : public BootloaderModel {
public:
    using BootloaderModel::BootloaderModel;

private:
    int Request(LinePrinterSim::Core& c, std::uint32_t code, std::span<const std::uint8_t> in,
                std::span<std::uint8_t> out, std::size_t* returned) override {
        if (code != kIoctlAt5130) return ENOTTY;
        if (in.size() != 10 || in[1] != 1 || in[2] != 1 || in[8] != 4) return EINVAL;
        const std::uint8_t request = in[4];
        // Requests 2, 3 and 5 bring data to the host and need direction 1; the others need 0, so a
        // header whose direction does not fit its request is refused.
        const std::uint8_t direction = request == 2 || request == 3 || request == 5 ? 1 : 0;
        if (in[0] != direction) return EINVAL;
        c.Log("ioctl 2200F1 > " + SimHex(in) + (request == 1 ? " | " + SimHex(out.first(std::min<std::size_t>(out.size(), 8))) : ""));
        switch (request) {
        case 1: Download(c, out); return 0;
        case 2: {
            const std::size_t n = std::min(out.size(), c.atUpload.size());
            std::copy_n(c.atUpload.begin(), n, out.begin());
            // An answer can be fetched once: a second upload returns 0 bytes, and what did not fit
            // in out is lost.
            c.atUpload.clear();
            *returned = n;
            return 0;
        }
        case 3: {
            std::fill(out.begin(), out.end(), 0);
            if (!out.empty()) out[0] = c.atStatus;
            *returned = std::min<std::size_t>(out.size(), 6);
            return 0;
        }
        case 4: c.atStatus = 0; return 0;
        case 5:
            if (!out.empty()) out[0] = 0;
            *returned = out.empty() ? 0 : 1;
            return 0;
        default: return EINVAL;
        }
    }

    // The checks run from special to general: the start block 04 03 01 00 must be caught before
    // the general 04 block, or it would count as a configuration write and never arm the restart.
    static void Download(LinePrinterSim::Core& c, std::span<std::uint8_t> d) {
        if (d.empty()) {
            c.bootLog.push_back("empty-download");
            if (!c.atStartArmed) return;
            // Disarmed first, so that another empty download is only logged until a new start
            // block comes.
            c.atStartArmed = false;
            // The controller restarts: with the jump bit set it runs the application.
            if (c.atRegister2 & kBljb) {
                c.bootLog.push_back("leave");
                c.ReturnAsPrinter();
            } else {
                c.bootLog.push_back("stay");
            }
            return;
        }
        if (d.size() == 32 && d[0] == 0x05) {
            c.bootLog.push_back("read-config " + Hex2(d[1]) + " " + Hex2(d[2]));
            c.atUpload = {d[1] == 2 && d[2] == 0 ? c.atRegister2 : std::uint8_t{0}};
            // An injected status holds for one command: it is taken over and set back to 0, so the
            // next configuration read without a new fault reports 0.
            c.atStatus = c.atFaults.statusAfterConfigRead;
            c.atFaults.statusAfterConfigRead = 0;
            return;
        }
        if (d.size() == 32 && d[0] == 0x04 && d[1] == 0x03 && d[2] == 0x01 && d[3] == 0x00) {
            c.bootLog.push_back("start");
            c.atStartArmed = true;
            return;
        }
        if (d.size() == 32 && d[0] == 0x04) {
            c.bootLog.push_back("write-config " + Hex2(d[1]) + " " + Hex2(d[2]) + " " + Hex2(d[3]));
            if (d[1] == 2 && d[2] == 0) c.atRegister2 = d[3];
            c.atStatus = c.atFaults.statusAfterConfigWrite;
            c.atFaults.statusAfterConfigWrite = 0;
            return;
        }
        const unsigned a = d.size() >= 6 ? static_cast<unsigned>(d[2] << 8 | d[3]) : 0;
        const unsigned e = d.size() >= 6 ? static_cast<unsigned>(d[4] << 8 | d[5]) : 0;
        // The addresses are big-endian and the end is inclusive: bytes 04 00 07 FF give 0x0400 to
        // 0x07FF, 1024 bytes. A block too short for addresses gives 0 and 0, which fails the test.
        const bool range = e == a + 1023 && e < kAt5130FlashSize;
        if (d.size() == 1072 && d[0] == 0x01 && d[1] == 0x00 && range) {
            // Zeros up to byte 31 and 0xFF behind the data are part of the block.
            const bool padded = std::all_of(d.begin() + 6, d.begin() + 32, [](std::uint8_t b) { return b == 0; }) &&
                                std::all_of(d.begin() + 1056, d.end(), [](std::uint8_t b) { return b == 0xFF; });
            // Trailing 0xFF bytes are left out of the logged count only; the write below copies
            // all 1024.
            std::size_t data = 1024;
            while (data > 0 && d[32 + data - 1] == 0xFF) --data;
            c.bootLog.push_back("program " + Hex4(a) + " " + Hex4(e) + " " + std::to_string(data));
            if (!padded) {
                c.atStatus = kStatusBadBlock;
                return;
            }
            // An injected write failure leaves the status as it was, so the host finds it only by
            // reading the flash back.
            if (!c.atFaults.failFlashWrite) std::copy_n(d.begin() + 32, 1024, c.atFlash.begin() + a);
            return;
        }
        if (d.size() == 32 && d[0] == 0x03 && d[1] == 0x00 && range) {
            c.bootLog.push_back("read " + Hex4(a) + " " + Hex4(e));
            c.atUpload.assign(c.atFlash.begin() + a, c.atFlash.begin() + e + 1);
            return;
        }
        c.bootLog.push_back("bad-block");
        c.atStatus = kStatusBadBlock;
    }
};

}  // namespace at5130_sim_detail

std::shared_ptr<kov::usb::UsbDeviceModel> MakeAt5130Model(std::weak_ptr<LinePrinterSim::Core> core) {
    return std::make_shared<at5130_sim_detail::At5130Model>(std::move(core));
}

void At5130Reset(LinePrinterSim::Core& core) {
    core.atFlash.assign(kAt5130FlashSize, 0);
    // A known pattern that wraps at 256: 1, 8, 15 and so on, with offset 37 giving 260 and thus 4.
    // Register 2, the fault settings and the log are not touched here.
    for (std::size_t i = 0; i < core.atFlash.size(); ++i) core.atFlash[i] = static_cast<std::uint8_t>(i * 7 + 1);
    core.atStatus = 0;
    core.atUpload.clear();
    core.atStartArmed = false;
}

}  // namespace kov::sim
