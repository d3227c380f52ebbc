/*
 * Simulates a DFU bootloader as a state machine over an array of flash. Ioctl picks the handler
 * for a control code; Download only checks a request and parks it in pending_, and the next
 * GetStatus runs it through Execute and moves the state on. Upload reads the flash at once, from
 * the address set earlier. A failure stays in the error state until the status is cleared or the
 * engine restarts.
 */
#include "sim/dfu/dfu_bootloader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace kov::sim {

namespace dfu_bootloader_detail {

// These numbers go out in status replies, and faults.leaveState uses them too, so they must keep
// their values.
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

constexpr std::size_t kPageSize = 1024;

std::string Hex8(std::uint32_t v) {
    char text[12];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(v));
    return text;
}

std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
    // The top byte is widened before its shift, since a set high bit would not fit an int. 00 24
    // 00 08 gives 0x08002400. The caller makes sure that four bytes are there.
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

bool InFlash(std::uint32_t address, std::size_t length) {
    // The first test keeps the subtraction from wrapping. 1024 bytes at 0x0800FC00 end exactly at
    // the limit and pass; one more fails.
    return address >= kDfuFlashBase && address - kDfuFlashBase + length <= kDfuFlashSize;
}

}  // namespace dfu_bootloader_detail

using namespace dfu_bootloader_detail;

void DfuBootloader::Reset(bool applicationValid) {
    flash.assign(kDfuFlashSize, 0xFF);
    const std::size_t app = kDfuAppStart - kDfuFlashBase, param = kDfuParamPage - kDfuFlashBase,
                      marker = kDfuMarkerAddress - kDfuFlashBase;
    for (std::size_t i = 0; i < app; ++i) flash[i] = static_cast<std::uint8_t>(i * 3 + 5);                  // bootloader
    for (std::size_t i = app; i < param; ++i) flash[i] = static_cast<std::uint8_t>(i * 5 + 1);              // old firmware
    for (std::size_t i = 0; i < kPageSize; ++i) flash[param + i] = static_cast<std::uint8_t>(i * 13 + 7);  // settings
    if (applicationValid) {
        flash[marker] = static_cast<std::uint8_t>(kDfuAppMarker);
        flash[marker + 1] = static_cast<std::uint8_t>(kDfuAppMarker >> 8);
    }
    erases.clear();
    // The count for loseWrite starts again here, while downloads_, used by errorAtDownload, and
    // address_ carry on.
    writes_ = 0;
    Restart();
}

void DfuBootloader::Restart() {
    state_ = kIdle;
    status_ = kOk;
    pending_ = Pending{};
}

// A request refused by the protocol still returns 0; the host learns of it from the next status.
// returned and next must not be null.
int DfuBootloader::Ioctl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                         std::size_t* returned, Next* next) {
    *returned = 0;
    *next = Next::Stay;
    switch (code) {
    case 0x2200D0: Download(in, true); return 0;
    case 0x2200D4: Download(in, false); return 0;
    case 0x2200D8: Upload(out, returned); return 0;
    case 0x2200DC: GetStatus(out, returned, next); return 0;
    case 0x2200E0:
        status_ = kOk;
        state_ = kIdle;
        return 0;
    case 0x2200E4:
        // Only reads the state: unlike a status request, it does not run a parked download.
        if (!out.empty()) {
            out[0] = state_;
            *returned = 1;
        }
        return 0;
    case 0x2200E8:
        // In other states, such as busy or error, an abort is ignored without an error.
        if (state_ == kIdle || state_ == kDnloadIdle || state_ == kUploadIdle) state_ = kIdle;
        return 0;
    default: return ENOTTY;
    }
}

void DfuBootloader::Fail(std::uint8_t status) {
    status_ = status;
    state_ = kError;
    log_.push_back("error");
}

// A download is taken in dfuIDLE and dfuDNLOAD-IDLE; it runs at the next status request.
void DfuBootloader::Download(std::span<const std::uint8_t> in, bool command) {
    if (state_ != kIdle && state_ != kDnloadIdle) return Fail(kErrStalled);
    Pending p;
    // Counts from 1, so a setting of 0 never matches. Malformed downloads count too.
    p.fail = ++downloads_ == faults.errorAtDownload;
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
        // Taken over now, and writing does not advance address_: the host must set the address
        // before each block that goes elsewhere.
        p.address = address_;
        p.data.assign(in.begin(), in.end());
    } else {
        return Fail(kErrStalled);
    }
    pending_ = std::move(p);
    state_ = kDnloadSync;
}

// Runs the pending download; false when it failed.
bool DfuBootloader::Execute() {
    Pending& p = pending_;
    if (p.fail) {
        Fail(kErrProg);
        return false;
    }
    switch (p.kind) {
    case Pending::SetAddress:
        log_.push_back("address " + Hex8(p.address));
        address_ = p.address;
        return true;
    case Pending::Erase:
        log_.push_back("erase " + Hex8(p.address));
        // Only whole pages from the application start upwards: 0x08002400 passes, while 0x08002500
        // is not on a page boundary.
        if (!InFlash(p.address, kPageSize) || p.address < kDfuAppStart || (p.address - kDfuFlashBase) % kPageSize != 0) {
            Fail(kErrTarget);
            return false;
        }
        erases.push_back(p.address);
        std::fill_n(flash.begin() + (p.address - kDfuFlashBase), kPageSize, 0xFF);
        return true;
    case Pending::Write: {
        log_.push_back("write " + Hex8(p.address) + " " + std::to_string(p.data.size()));
        if (!InFlash(p.address, p.data.size()) || p.address < kDfuAppStart) {
            Fail(kErrTarget);
            return false;
        }
        // A lost write is answered as done and leaves the flash as it was.
        if (++writes_ == faults.loseWrite) return true;
        // Programming only clears bits: unerased flash keeps its zeros.
        auto at = flash.begin() + (p.address - kDfuFlashBase);
        // Writing 0xA5 to erased flash gives 0xA5; writing 0x5A over that gives 0x00.
        for (std::uint8_t b : p.data) *at++ &= b;
        return true;
    }
    default: return true;
    }
}

void DfuBootloader::GetStatus(std::span<std::uint8_t> out, std::size_t* returned, Next* next) {
    std::uint8_t reported = state_;
    bool leave = false;
    // Set again at each status request, so clearing the error has no lasting effect.
    if (faults.neverReady) {
        state_ = reported = kError;
        status_ = kErrStalled;
    } else if (state_ == kDnloadSync) {
        if (pending_.kind == Pending::Leave) {
            reported = static_cast<std::uint8_t>(faults.leaveState);
            state_ = reported;
            leave = reported == kManifest;
        } else if (Execute()) {
            // The work is already done, but busy is reported once; the following status request
            // gives kDnloadIdle unless stayBusy is set.
            reported = state_ = kDnBusy;
        } else {
            reported = kError;
        }
        pending_ = Pending{};
    } else if (state_ == kDnBusy && !faults.stayBusy) {
        state_ = reported = kDnloadIdle;
    }
    const std::uint32_t poll = faults.pollTimeoutMs;
    // The poll time takes three bytes, lowest first: 300 becomes 2C 01 00.
    const std::uint8_t reply[6] = {status_, static_cast<std::uint8_t>(poll), static_cast<std::uint8_t>(poll >> 8),
                                   static_cast<std::uint8_t>(poll >> 16), reported, 0};
    const std::size_t n = std::min(out.size(), sizeof reply);
    std::copy_n(reply, n, out.begin());
    *returned = n;
    if (!leave) return;
    // Manifestation: the controller resets and runs a complete application.
    const std::size_t m = kDfuMarkerAddress - kDfuFlashBase;
    // Decided after the reply is filled in, so the host still sees kManifest. The state stays
    // there, refusing downloads, until the owner calls Restart.
    const bool valid = static_cast<std::uint16_t>(flash[m] | flash[m + 1] << 8) == kDfuAppMarker;
    log_.push_back(valid ? "leave" : "stay");
    *next = valid ? Next::StartApplication : Next::RestartBootloader;
}

void DfuBootloader::Upload(std::span<std::uint8_t> out, std::size_t* returned) {
    if (state_ != kIdle && state_ != kUploadIdle) return Fail(kErrStalled);
    // address_ starts at 0, outside the flash, so an upload before any Set Address fails here.
    // Reading the bootloader's own area is allowed.
    if (!InFlash(address_, out.size())) return Fail(kErrTarget);
    log_.push_back("upload " + Hex8(address_) + " " + std::to_string(out.size()));
    std::copy_n(flash.begin() + (address_ - kDfuFlashBase), out.size(), out.begin());
    *returned = out.size();
    state_ = kUploadIdle;
}

}  // namespace kov::sim
