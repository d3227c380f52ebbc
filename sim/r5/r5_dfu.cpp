/*
 * Plays a bootloader's download protocol one control code at a time. A download is only checked
 * for form and stored when it arrives; the next status request runs it against the flash array, so
 * a bad address or a programmed fault surfaces there and not at the download. Protocol errors go
 * into the status and state bytes while Ioctl still returns 0, and a caller has to ask for the
 * status after each download. The log receives a line for what ran and for each error.
 */
#include "sim/r5/r5_dfu.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace kov::sim {

namespace r5_dfu_detail {

enum : std::uint8_t {
    kIdle = 2,
    kSync = 3,
    kBusy = 4,
    kDownloadIdle = 5,
    kManifest = 7,
    kUploadIdle = 9,
    kError = 10,
};
enum : std::uint8_t { kOk = 0, kErrTarget = 0x01, kErrProg = 0x06, kErrStalled = 0x0F };

std::string Address(std::uint32_t a) {
    char text[12];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(a));
    return text;
}

// The lower bound is tested first because the unsigned subtraction would wrap for a smaller
// address. 1024 bytes at 0x0800FC00 give 0xFC00 + 0x400 = 0x10000 and just fit; one byte more is
// refused.
bool Inside(std::uint32_t address, std::size_t length) {
    return address >= R5DfuEngine::kFlashBase && address - R5DfuEngine::kFlashBase + length <= R5DfuEngine::kFlashSize;
}

}  // namespace r5_dfu_detail

using namespace r5_dfu_detail;

// Each region gets its own byte pattern, so a test can tell which one it reads: the bootloader
// starts with 0x03, the application with 0x01 and the parameter page with 0x09. The rest stays
// 0xFF, as after an erase.
void R5DfuEngine::Reset(bool applicationValid) {
    flash.assign(kFlashSize, 0xFF);
    for (std::uint32_t a = kFlashBase; a < kFlashBase + kFlashSize; ++a) {
        const std::size_t i = a - kFlashBase;
        if (a < kAppStart)
            flash[i] = static_cast<std::uint8_t>(i * 11 + 3);
        else if (a < kParamPage)
            flash[i] = static_cast<std::uint8_t>(i * 3 + 1);
        else if (a < kParamPage + 1024)
            flash[i] = static_cast<std::uint8_t>(i * 7 + 9);
    }
    // The marker sits right behind the parameter page, where the loop left 0xFF, and is stored low
    // byte first: 0xA5, then 0x5A.
    if (applicationValid) {
        flash[kMarker - kFlashBase] = static_cast<std::uint8_t>(kAppMarker);
        flash[kMarker - kFlashBase + 1] = static_cast<std::uint8_t>(kAppMarker >> 8);
    }
    state_ = kIdle;
    status_ = kOk;
    pending_ = Pending::None;
    downloads_ = 0;
}

// The error state lasts until code 0x2200E0 clears it; downloads and uploads asked before that
// fail again as stalled.
void R5DfuEngine::Fail(std::uint8_t status) {
    status_ = status;
    state_ = kError;
    log.push_back("error");
}

// Runs the pending download: false when it failed.
bool R5DfuEngine::Run() {
    // A programmed fault comes before the request is logged or touches flash, so the log shows
    // only "error" for it.
    if (pendingFails_) {
        Fail(kErrProg);
        return false;
    }
    switch (pending_) {
    case Pending::SetAddress:
        log.push_back("address " + Address(pendingAddress_));
        // The address is taken unchecked; the range is tested by the erase, write or upload that
        // uses it.
        address_ = pendingAddress_;
        return true;
    case Pending::Erase:
        log.push_back("erase " + Address(pendingAddress_));
        // An erase needs the start of a 1024-byte page at or above the application, which keeps
        // the bootloader intact. 0x08002500 is refused, since 0x2500 leaves 0x100 over.
        if (!Inside(pendingAddress_, 1024) || pendingAddress_ < kAppStart || (pendingAddress_ - kFlashBase) % 1024 != 0) {
            Fail(kErrTarget);
            return false;
        }
        std::fill_n(flash.begin() + (pendingAddress_ - kFlashBase), 1024, 0xFF);
        return true;
    case Pending::Write: {
        log.push_back("write " + Address(pendingAddress_) + " " + std::to_string(pendingData_.size()));
        if (!Inside(pendingAddress_, pendingData_.size()) || pendingAddress_ < kAppStart) {
            Fail(kErrTarget);
            return false;
        }
        // Programming clears bits only.
        auto at = flash.begin() + (pendingAddress_ - kFlashBase);
        // Writing 0xF0 over 0x3C leaves 0x30, so new data needs an erased page. address_ does not
        // move on, and a further block needs its own Set Address first.
        for (std::uint8_t b : pendingData_) *at++ &= b;
        return true;
    }
    default: return true;
    }
}

int R5DfuEngine::Ioctl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                       std::size_t* returned, bool* left, bool* valid) {
    *returned = 0;
    // Little-endian: the bytes 00 24 00 08 give 0x08002400. The top byte is widened to unsigned
    // before its shift, to stay clear of the sign bit.
    auto le32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(in[at] | in[at + 1] << 8 | in[at + 2] << 16) |
               static_cast<std::uint32_t>(in[at + 3]) << 24;
    };
    switch (code) {
    case 0x2200D0:
    case 0x2200D4: {
        if (state_ != kIdle && state_ != kDownloadIdle) {
            Fail(kErrStalled);
            return 0;
        }
        const bool command = code == 0x2200D0;
        // The count starts at 1 and includes address and erase commands, so errorAtDownload = 0
        // matches none.
        pendingFails_ = ++downloads_ == errorAtDownload;
        pendingData_.clear();
        if (command && in.empty()) {
            pending_ = Pending::Leave;
        } else if (command && in.size() == 5 && (in[0] == 0x21 || in[0] == 0x41)) {
            pending_ = in[0] == 0x21 ? Pending::SetAddress : Pending::Erase;
            pendingAddress_ = le32(1);
        } else if (!command && !in.empty()) {
            pending_ = Pending::Write;
            pendingAddress_ = address_;
            pendingData_.assign(in.begin(), in.end());
        } else {
            Fail(kErrStalled);
            return 0;
        }
        state_ = kSync;
        return 0;
    }
    case 0x2200D8:
        // After a Set Address the state is download-idle, so an upload needs code 0x2200E8 first
        // to return to idle.
        if (state_ != kIdle && state_ != kUploadIdle) {
            Fail(kErrStalled);
            return 0;
        }
        if (!Inside(address_, out.size())) {
            Fail(kErrTarget);
            return 0;
        }
        log.push_back("upload " + Address(address_) + " " + std::to_string(out.size()));
        std::copy_n(flash.begin() + (address_ - kFlashBase), out.size(), out.begin());
        *returned = out.size();
        state_ = kUploadIdle;
        return 0;
    case 0x2200DC: {
        std::uint8_t reported = state_;
        // The first status after a download does the work and answers busy; the second answers
        // download-idle.
        if (state_ == kSync) {
            if (pending_ == Pending::Leave) {
                reported = state_ = static_cast<std::uint8_t>(leaveState);
                if (reported == kManifest) {
                    // The marker is read from flash as it is now, so an application whose last
                    // page was erased and not rewritten counts as incomplete.
                    const std::size_t m = kMarker - kFlashBase;
                    *valid = static_cast<std::uint16_t>(flash[m] | flash[m + 1] << 8) == kAppMarker;
                    *left = true;
                    log.push_back(*valid ? "leave" : "stay");
                }
            } else {
                reported = state_ = Run() ? kBusy : kError;
            }
            pending_ = Pending::None;
        } else if (state_ == kBusy) {
            reported = state_ = kDownloadIdle;
        }
        const std::uint8_t reply[6] = {status_, 0, 0, 0, reported, 0};
        *returned = std::min(out.size(), sizeof reply);
        std::copy_n(reply, *returned, out.begin());
        return 0;
    }
    case 0x2200E0:
        status_ = kOk;
        state_ = kIdle;
        return 0;
    // Reads the state without running a pending download, unlike the status request.
    case 0x2200E4:
        if (!out.empty()) {
            out[0] = state_;
            *returned = 1;
        }
        return 0;
    case 0x2200E8:
        if (state_ == kIdle || state_ == kDownloadIdle || state_ == kUploadIdle) state_ = kIdle;
        return 0;
    default: return ENOTTY;
    }
}

}  // namespace kov::sim
