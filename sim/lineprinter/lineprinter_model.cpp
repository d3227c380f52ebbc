// The printer side of a simulated line printer: the byte protocol of
// requests and replies, the status model and the band capture.
#include <algorithm>
#include <cerrno>

#include "sim/lineprinter/lineprinter_sim_internal.h"

namespace kov::sim {

namespace lineprinter_model_detail {

using Bytes = std::vector<std::uint8_t>;

// Holds the core by weak pointer because the core keeps the model that MakePrinterModel returns,
// and a strong pointer back would keep both alive for good. Each callback first turns it into a
// shared pointer, which keeps the core in place for the call, and then takes the core's mutex.
// Handle, Band and Status run under that lock and must not take it again.
class PrinterModel : public kov::usb::UsbDeviceModel {
public:
    explicit PrinterModel(std::weak_ptr<LinePrinterSim::Core> core) : core_(std::move(core)) {}

    // Consumes one failure set up by FailWrites for the request's first two bytes. With a count of
    // 2 for 01 10, two such writes return EIO and the third finds 0 left and returns 0. A write
    // shorter than two bytes has no key and is not refused here.
    int RefuseWrite(std::span<const std::uint8_t> data) override {
        auto core = core_.lock();
        if (!core || data.size() < 2) return 0;
        std::lock_guard<std::mutex> lock(core->mutex);
        auto it = core->failWrites.find(data[0] << 8 | data[1]);
        if (it == core->failWrites.end() || it->second <= 0) return 0;
        --it->second;
        core->Log("> " + SimHex(data.first(std::min<std::size_t>(data.size(), 16))) + " ! failed");
        return EIO;
    }

    void OnWrite(std::span<const std::uint8_t> data, kov::usb::UsbReplies& replies) override {
        auto core = core_.lock();
        if (!core) return;
        std::lock_guard<std::mutex> lock(core->mutex);
        if (core->recording) core->writes.emplace_back(data.begin(), data.end());
        // Logged before Handle runs, because Handle can add lines of its own, such as the one for
        // leaving to the bootloader, and these belong between the request and its reply.
        if (core->Logging()) core->Log("> " + SimHex(data));
        Bytes reply;
        const bool hasReply = Handle(*core, data, &reply);
        if (hasReply) {
            if (core->Logging()) core->Log("< " + SimHex(reply));
            replies.Push(std::move(reply));
        }
    }

    int OnIoctl(std::uint32_t code, std::span<const std::uint8_t>, std::span<std::uint8_t> out,
                std::size_t* returned) override {
        auto core = core_.lock();
        if (!core) return ENODEV;
        std::lock_guard<std::mutex> lock(core->mutex);
        if (code != kIoctlDeviceId) {
            core->Log("ioctl " + Code(code) + " ! not supported");
            return ENOTTY;
        }
        const LinePrinterConfig& c = core->config;
        // An id of 0 in the configuration selects the real one, vendor and product each on its
        // own. DeviceId also fills *returned, which the log line below needs to cut the output to
        // the bytes written.
        core->DeviceId(c.idVendor != 0 ? c.idVendor : 0x11B2, c.idProduct != 0 ? c.idProduct : c.product, out,
                       returned);
        core->Log("ioctl " + Code(code) + " < " + SimHex(out.first(*returned)));
        return 0;
    }

private:
    static std::string Code(std::uint32_t code) {
        char text[16];
        std::snprintf(text, sizeof text, "%06X", static_cast<unsigned>(code));
        return text;
    }

    // Builds the two status bytes and uses up one motor poll, so calling it is not free of
    // effects. With motorLeft at 2, two calls report the motor bit and the third does not. A
    // forced status returns early and leaves the count as it is.
    static Bytes Status(LinePrinterSim::Core& c) {
        if (c.forced) return {c.forcedStatus[0], c.forcedStatus[1]};
        std::uint8_t s0 = 0, s1 = 0;
        if (c.paperOut) s0 |= 0x01;
        if (c.noLabel) s0 |= 0x02;
        if (c.lastRejected) s0 |= 0x04;
        if (c.labelTaken) s0 |= 0x08;
        if (c.headHot) s0 |= 0x20;
        if (c.coverOpen && c.config.product == 0x68) s0 |= 0x80;
        // Sampled before the countdown below; otherwise a count of 1 would never show as a running
        // motor.
        const bool motor = c.endlessMotor || c.motorLeft > 0;
        if (motor) s1 |= 0x01;
        if (c.sensorBit) s1 |= 0x08;
        if (c.labelMode) s1 |= 0x80;
        if (c.motorLeft > 0) --c.motorLeft;
        return {s0, s1};
    }

    // One request; true when it has a reply.
    static bool Handle(LinePrinterSim::Core& c, std::span<const std::uint8_t> d, Bytes* reply) {
        const std::size_t n = d.size();
        // The first two bytes form the key, so 01 1D becomes 0x011D. A shorter request gets -1,
        // which matches no case and ends as rejected.
        const int key = n >= 2 ? d[0] << 8 | d[1] : -1;
        if (key == 0x0120) {  // the status leaves the error flag of the last request alone
            *reply = Status(c);
            return true;
        }
        bool rejected = c.rejected.count(key) != 0;
        bool answered = false;
        LinePrinterState& s = c.state;
        // Bytes past the end read as 0, so a short request is carried out with zero arguments
        // instead of being refused. Words are high byte first: 01 0F 02 00 sets maxLines to 512.
        auto arg = [&](std::size_t i) { return i < n ? d[i] : 0; };
        auto word = [&](std::size_t i) { return arg(i) << 8 | arg(i + 1); };
        if (!rejected) {
            switch (key) {
            case 0x0002: *reply = {c.config.kindByte}; answered = true; break;
            case 0x0006: reply->assign(s.version, s.version + 6); answered = true; break;
            case 0x0010:
                // This request needs its exact length, since both version bytes are stored for
                // ReturnAsPrinter to adopt later. With bootloaderNeverAppears set, a well-formed
                // request is accepted without error but changes nothing.
                if (n != 4) {
                    rejected = true;
                } else if (!c.bootloaderNeverAppears) {
                    s.bootloaderVersion[0] = d[2];
                    s.bootloaderVersion[1] = d[3];
                    c.Log("-- leaves for its bootloader");
                    c.ListAs(SimIdentity::Bootloader);
                }
                break;
            // The poll count is set anew, not added to, so several moves in a row do not lengthen
            // the motor run.
            case 0x0102: s.movedInLines += arg(2); c.motorLeft = c.config.motorPolls; break;
            case 0x0104: s.fedLines += arg(2); c.motorLeft = c.config.motorPolls; break;
            case 0x0105: s.gap = arg(2); break;
            case 0x0106: s.speed = arg(2); break;
            case 0x010B: s.formFeed = word(2); break;
            case 0x010D: case 0x0112: case 0x0113: case 0x0114:
                s.modeRequest = d[1];
                c.labelMode = false;
                break;
            case 0x010E: s.modeRequest = d[1]; c.labelMode = true; break;
            case 0x010F: s.maxLines = word(2); break;
            // Band sets lastRejected and decides on the reply itself, so this skips the common
            // ending below.
            case 0x0110: return Band(c, d, reply);
            case 0x0116: case 0x0117: s.reverseMode = d[1]; break;
            case 0x011A: s.strobe = arg(2); break;
            case 0x011D: s.threshold = arg(2); break;
            case 0x011E:
                // For 01 1E 01 02 03 04 05 the label counter becomes 0x0102 (258) and the 24-bit
                // ticket counter 0x030405 (197637). 01 1F sends them back in the same byte order.
                s.labelCounter = static_cast<std::uint16_t>(word(2));
                s.ticketCounter = static_cast<std::uint32_t>(arg(4) << 16 | arg(5) << 8 | arg(6));
                break;
            case 0x011F:
                *reply = {static_cast<std::uint8_t>(s.labelCounter >> 8), static_cast<std::uint8_t>(s.labelCounter),
                          static_cast<std::uint8_t>(s.ticketCounter >> 16), static_cast<std::uint8_t>(s.ticketCounter >> 8),
                          static_cast<std::uint8_t>(s.ticketCounter)};
                answered = true;
                break;
            case 0x0125: *reply = {c.config.positionCorrection}; answered = true; break;
            case 0x0126: *reply = {c.config.learntGap}; answered = true; break;
            case 0x0127: *reply = {c.config.adValue}; answered = true; break;
            case 0x012B:
                reply->assign(c.config.sensorValues, c.config.sensorValues + 3);
                answered = true;
                break;
            case 0x012E: ++s.refreshes; break;
            case 0x012F: ++s.saves; break;
            // Without configured data the request is accepted but gets no reply.
            case 0x0135: *reply = c.config.sensorData; answered = !reply->empty(); break;
            case 0x0140: s.async = arg(2); break;
            case 0x0150:
                // The choice is remembered: this request replies with the list's length, and 01 51
                // then sends the list chosen last.
                c.lastList = arg(2) != 0 ? 1 : 0;
                *reply = {static_cast<std::uint8_t>((c.lastList ? c.config.features1 : c.config.features0).size())};
                answered = true;
                break;
            case 0x0151:
                *reply = c.lastList ? c.config.features1 : c.config.features0;
                answered = !reply->empty();
                break;
            default: rejected = true; break;
            }
        }
        // Overwritten by each request that gets here, so the error bit in the status tells of the
        // latest one only.
        c.lastRejected = rejected;
        return answered && !rejected;
    }

    // 01 10 rows-hi rows-lo, the rows, padded to a multiple of 32 bytes.
    static bool Band(LinePrinterSim::Core& c, std::span<const std::uint8_t> d, Bytes* reply) {
        // The row width comes from the kind byte, and both the expected length and the captured
        // rows depend on it.
        const std::size_t line = static_cast<std::size_t>(SimBytesPerLine(c.config.kindByte));
        const std::size_t rows = d.size() >= 4 ? static_cast<std::size_t>(d[2] << 8 | d[3]) : 0;
        // Rounds header plus rows up to the next multiple of 32. Kind 0x15 has 72 bytes per line,
        // so 10 rows give 4 + 720 = 724, which becomes 736. A band of 0 rows still takes 32 bytes.
        const std::size_t expected = (4 + rows * line + 31) / 32 * 32;
        const bool good = d.size() >= 4 && d.size() == expected;
        if (!good)
            ++c.badBands;
        else if (++c.bandCount, c.recording)
            c.bands.emplace_back(d.begin() + 4, d.begin() + 4 + static_cast<long>(rows * line));
        // Set before Status is called, so that the reply sent in async mode 1 carries the error
        // bit of this very band. In other modes the host has to ask with 01 20.
        c.lastRejected = !good;
        if (c.state.async != 1) return false;
        *reply = Status(c);
        return true;
    }

    std::weak_ptr<LinePrinterSim::Core> core_;
};

}  // namespace lineprinter_model_detail

std::shared_ptr<kov::usb::UsbDeviceModel> MakePrinterModel(std::weak_ptr<LinePrinterSim::Core> core) {
    return std::make_shared<lineprinter_model_detail::PrinterModel>(std::move(core));
}

}  // namespace kov::sim
