// The DFU bootloaders of the Cortex-M3 printers (0x0483:0xDF11 and
// 0x11B2:0x0040): DFU 1.1 with the DfuSe commands Set Address Pointer and
// Erase, one device control code per request, 64 KiB of flash from
// 0x08000000 with the bootloader below 0x08002400 (not writable), a filled
// parameter page at 0x08007800 and the application marker at 0x08007C00.
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "sim/lineprinter/lineprinter_sim_internal.h"

namespace kov::sim {

namespace dfu_sim_detail {

enum : std::uint8_t {
    kIdle = 2,
    kDnloadSync = 3,
    kDnBusy = 4,
    kDnloadIdle = 5,
    kManifest = 7,
    kUploadIdle = 9,
    kError = 10,
};
enum : std::uint8_t { kOk = 0, kErrTarget = 0x01, kErrProg = 0x06, kErrStalled = 0x0F };

std::string Hex8(std::uint32_t v) {
    char text[12];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(v));
    return text;
}

std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24);
}

class DfuModel : public BootloaderModel {
public:
    using BootloaderModel::BootloaderModel;

private:
    int Request(LinePrinterSim::Core& c, std::uint32_t code, std::span<const std::uint8_t> in,
                std::span<std::uint8_t> out, std::size_t* returned) override {
        if (c.Logging()) {
            char name[32];
            std::snprintf(name, sizeof name, "ioctl %06X", static_cast<unsigned>(code));
            c.Log(std::string(name) + (in.empty() ? "" : " > " + SimHex(in.first(std::min<std::size_t>(in.size(), 16)))));
        }
        switch (code) {
        case 0x2200D0: Download(c, in, true); return 0;
        case 0x2200D4: Download(c, in, false); return 0;
        case 0x2200D8: Upload(c, out, returned); return 0;
        case 0x2200DC: GetStatus(c, out, returned); return 0;
        case 0x2200E0:
            c.dfuStatus = kOk;
            c.dfuState = kIdle;
            return 0;
        case 0x2200E4:
            if (!out.empty()) out[0] = c.dfuState;
            *returned = out.empty() ? 0 : 1;
            return 0;
        case 0x2200E8:
            if (c.dfuState == kIdle || c.dfuState == kDnloadIdle || c.dfuState == kUploadIdle) c.dfuState = kIdle;
            return 0;
        default: return ENOTTY;
        }
    }

    using Pending = LinePrinterSim::Core::DfuPending;

    static void Fail(LinePrinterSim::Core& c, std::uint8_t status) {
        c.dfuStatus = status;
        c.dfuState = kError;
        c.bootLog.push_back("error");
    }

    static bool InFlash(std::uint32_t address, std::size_t length) {
        return address >= kDfuFlashBase && address + length <= kDfuFlashBase + kDfuFlashSize;
    }

    // A download is taken in dfuIDLE and dfuDNLOAD-IDLE; it runs at the next status request.
    static void Download(LinePrinterSim::Core& c, std::span<const std::uint8_t> in, bool command) {
        if (c.dfuState != kIdle && c.dfuState != kDnloadIdle) return Fail(c, kErrStalled);
        Pending p;
        p.fail = ++c.dfuDownloads == c.dfuFaults.errorAtDownload;
        if (command && in.empty()) {
            p.kind = Pending::Leave;
        } else if (command && in.size() == 5 && in[0] == 0x21) {
            p.kind = Pending::SetAddress;
            p.address = Le32(in, 1);
        } else if (command && in.size() == 5 && in[0] == 0x41) {
            p.kind = Pending::Erase;
            p.address = Le32(in, 1);
        } else if (!command && !in.empty()) {
            p.kind = Pending::Write;
            p.address = c.dfuAddress;
            p.data.assign(in.begin(), in.end());
        } else {
            return Fail(c, kErrStalled);
        }
        c.dfuPending = std::move(p);
        c.dfuState = kDnloadSync;
    }

    // Runs the pending download; false when it failed.
    static bool Execute(LinePrinterSim::Core& c) {
        Pending& p = c.dfuPending;
        if (p.fail) {
            Fail(c, kErrProg);
            return false;
        }
        switch (p.kind) {
        case Pending::SetAddress:
            c.bootLog.push_back("address " + Hex8(p.address));
            c.dfuAddress = p.address;
            return true;
        case Pending::Erase:
            c.bootLog.push_back("erase " + Hex8(p.address));
            if (!InFlash(p.address, 1024) || p.address < kDfuAppStart || (p.address - kDfuFlashBase) % 1024 != 0) {
                Fail(c, kErrTarget);
                return false;
            }
            c.dfuErases.push_back(p.address);
            std::fill_n(c.dfuFlash.begin() + (p.address - kDfuFlashBase), 1024, 0xFF);
            return true;
        case Pending::Write: {
            c.bootLog.push_back("write " + Hex8(p.address) + " " + std::to_string(p.data.size()));
            if (!InFlash(p.address, p.data.size()) || p.address < kDfuAppStart) {
                Fail(c, kErrTarget);
                return false;
            }
            // Programming only clears bits: unerased flash keeps its zeros.
            auto at = c.dfuFlash.begin() + (p.address - kDfuFlashBase);
            for (std::uint8_t b : p.data) *at++ &= b;
            return true;
        }
        default: return true;
        }
    }

    static void GetStatus(LinePrinterSim::Core& c, std::span<std::uint8_t> out, std::size_t* returned) {
        std::uint8_t reported = c.dfuState;
        bool leave = false;
        if (c.dfuFaults.neverReady) {
            c.dfuState = reported = kError;
            c.dfuStatus = kErrStalled;
        } else if (c.dfuState == kDnloadSync) {
            if (c.dfuPending.kind == Pending::Leave) {
                reported = static_cast<std::uint8_t>(c.dfuFaults.leaveState);
                c.dfuState = reported;
                leave = reported == kManifest;
            } else if (Execute(c)) {
                reported = kDnBusy;
                c.dfuState = kDnBusy;
            } else {
                reported = kError;
            }
            c.dfuPending = Pending{};
        } else if (c.dfuState == kDnBusy && !c.dfuFaults.stayBusy) {
            c.dfuState = reported = kDnloadIdle;
        }
        const std::uint32_t poll = c.dfuFaults.pollTimeoutMs;
        const std::uint8_t reply[6] = {c.dfuStatus, static_cast<std::uint8_t>(poll), static_cast<std::uint8_t>(poll >> 8),
                                       static_cast<std::uint8_t>(poll >> 16), reported, 0};
        const std::size_t n = std::min(out.size(), sizeof reply);
        std::copy_n(reply, n, out.begin());
        *returned = n;
        if (!leave) return;
        // Manifestation: the controller resets and runs a complete application.
        const std::size_t m = kDfuMarkerAddress - kDfuFlashBase;
        const std::uint16_t marker = static_cast<std::uint16_t>(c.dfuFlash[m] | c.dfuFlash[m + 1] << 8);
        if (marker == kDfuAppMarker) {
            c.bootLog.push_back("leave");
            c.ReturnAsPrinter();
        } else {
            c.bootLog.push_back("stay");
            c.ListAs(SimIdentity::Bootloader);
        }
    }

    static void Upload(LinePrinterSim::Core& c, std::span<std::uint8_t> out, std::size_t* returned) {
        if (c.dfuState != kIdle && c.dfuState != kUploadIdle) return Fail(c, kErrStalled);
        if (!InFlash(c.dfuAddress, out.size())) return Fail(c, kErrTarget);
        c.bootLog.push_back("upload " + Hex8(c.dfuAddress) + " " + std::to_string(out.size()));
        std::copy_n(c.dfuFlash.begin() + (c.dfuAddress - kDfuFlashBase), out.size(), out.begin());
        *returned = out.size();
        c.dfuState = kUploadIdle;
    }
};

}  // namespace dfu_sim_detail

std::shared_ptr<kov::usb::UsbDeviceModel> MakeDfuModel(std::weak_ptr<LinePrinterSim::Core> core) {
    return std::make_shared<dfu_sim_detail::DfuModel>(std::move(core));
}

void DfuReset(LinePrinterSim::Core& core, bool applicationValid) {
    core.dfuFlash.assign(kDfuFlashSize, 0xFF);
    const std::size_t app = kDfuAppStart - kDfuFlashBase, param = kDfuParamPage - kDfuFlashBase,
                      marker = kDfuMarkerAddress - kDfuFlashBase;
    for (std::size_t i = 0; i < app; ++i) core.dfuFlash[i] = static_cast<std::uint8_t>(i * 3 + 5);       // bootloader
    for (std::size_t i = app; i < param; ++i) core.dfuFlash[i] = static_cast<std::uint8_t>(i * 5 + 1);   // old firmware
    for (std::size_t i = 0; i < 1024; ++i) core.dfuFlash[param + i] = static_cast<std::uint8_t>(i * 13 + 7);  // settings
    if (applicationValid) {
        core.dfuFlash[marker] = static_cast<std::uint8_t>(kDfuAppMarker);
        core.dfuFlash[marker + 1] = static_cast<std::uint8_t>(kDfuAppMarker >> 8);
    }
    core.dfuState = dfu_sim_detail::kIdle;
    core.dfuStatus = dfu_sim_detail::kOk;
    core.dfuErases.clear();
}

}  // namespace kov::sim
