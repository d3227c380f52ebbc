/*
 * Simulates a USB printer that can turn into its bootloader and back by removing its registry
 * entry and adding another. The public handle and the device models in the registry share one
 * Core; the handle owns it, while the models hold weak pointers. A write goes through PrinterModel
 * to Job or Command, which change the Core and may push a reply; in bootloader mode, control codes
 * go through BootModel to the DFU part. Core's mutex guards what changes, and is taken by the
 * models and the public methods, not by Core's own methods.
 */
#include "sim/r5/r5_sim.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/usb/testing/usb_sim_registry.h"

namespace kov::sim {

// Callers hold the mutex around these methods, which would deadlock if they took it themselves.
// Path is the exception: it reads only config, which stays fixed after Create.
struct R5Sim::Core {
    std::mutex mutex;
    R5Config config;
    bool bootloader = false;
    bool plugged = true;
    int usbId = 0;
    // Weak, because a shared pointer to itself would keep the Core alive forever. List hands it to
    // each new model.
    std::weak_ptr<Core> self;

    unsigned state = 0;
    bool endlessMotor = false;
    // Counts down with each state word given out, not with time.
    int motorLeft = 0;
    bool noReply = false;
    bool garbage = false;
    int lightValue = 120;
    int lightThreshold = 90;
    std::map<int, std::string> parameters{{203, "120"}, {204, "40"}};
    std::string version;
    // Only the value 1 makes a print job answer with the state.
    int async = 0;

    bool recording = true;
    std::vector<std::string> commands;
    std::vector<R5Job> jobs;
    std::vector<std::vector<std::uint8_t>> writes;
    std::vector<std::string> transcript;
    std::string transcriptFile;  // every transcript line appended, recording or not
    // Has to stay above dfu, which takes it in its initializer; members are built in the order of
    // their declaration.
    std::vector<std::string> bootLog;
    DfuBootloader dfu{bootLog};

    // Builds the lower-case interface path, such as vid_11b2&pid_0069#r50001 for the default
    // serial. The cast to unsigned char is needed because tolower is undefined for negative
    // values.
    std::string Path(std::uint16_t product) const {
        std::string serial = config.serial;
        for (char& c : serial) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        char text[256];
        std::snprintf(text, sizeof text, "\\\\?\\usb#vid_%04x&pid_%04x#%s#{6c49091b-bf99-4f72-a863-f471c6a0eacd}",
                      kR5Vendor, product, serial.c_str());
        return text;
    }
    // The file is opened and closed for each line, so a line is written out before the reply it
    // describes is pushed.
    void Note(const std::string& line) {
        if (!transcriptFile.empty()) {
            std::ofstream out(transcriptFile, std::ios::app);
            out << line << '\n';
        }
        if (recording) transcript.push_back(line);
    }
    // Bit 1 comes from the motor model alone; what SetState put there is masked out. With state 5
    // and motorLeft 2, three calls give 7, 7 and 5.
    unsigned Word() {
        unsigned word = state & ~2u;
        if (endlessMotor || motorLeft > 0) word |= 2u;
        if (motorLeft > 0) --motorLeft;
        return word;
    }
    // Lists what the device is now (lock not needed by the registry).
    void List();
    // An id of 0 means nothing is listed, so a second call, such as the destructor's after Unplug,
    // does nothing.
    void Unlist() {
        if (usbId != 0) usb::UsbRegistry::Instance().Remove(usbId);
        usbId = 0;
    }
    // Silence wins over garbage: with noReply set, nothing is pushed and the transcript gets no
    // line either.
    void Reply(usb::UsbReplies& replies, const std::string& text) {
        if (noReply) return;
        const std::string out = garbage ? "#?%" : text;
        Note("< " + out);
        replies.Push(std::vector<std::uint8_t>(out.begin(), out.end()));
    }
    // Vendor and product go in low byte first, the serial from byte 10. At most 63 characters are
    // copied, so byte 73 stays zero and ends the text. A smaller buffer gets the front part.
    void DeviceId(std::uint16_t product, std::span<std::uint8_t> out, std::size_t* returned) {
        std::uint8_t id[74] = {};
        id[0] = static_cast<std::uint8_t>(kR5Vendor);
        id[1] = static_cast<std::uint8_t>(kR5Vendor >> 8);
        id[2] = static_cast<std::uint8_t>(product);
        id[3] = static_cast<std::uint8_t>(product >> 8);
        std::memcpy(id + 10, config.serial.c_str(), std::min<std::size_t>(config.serial.size(), 63));
        *returned = std::min(out.size(), sizeof id);
        std::copy_n(id, *returned, out.begin());
    }
    void Job(std::span<const std::uint8_t> data);
    void Command(const std::string& line, usb::UsbReplies& replies);
};

namespace r5_sim_detail {

// The registry's side of the printer. Once the R5Sim is gone, writes are dropped and control codes
// answer ENODEV.
class PrinterModel : public usb::UsbDeviceModel {
public:
    explicit PrinterModel(std::weak_ptr<R5Sim::Core> core) : core_(std::move(core)) {}
    void OnWrite(std::span<const std::uint8_t> data, usb::UsbReplies& replies) override {
        // Taken before the lock, so that the mutex is released before this reference can let go of
        // the Core.
        auto core = core_.lock();
        if (!core) return;
        std::lock_guard<std::mutex> lock(core->mutex);
        if (core->recording) core->writes.emplace_back(data.begin(), data.end());
        constexpr char kJob[] = "Start.Printjob numLines=";
        // Jobs are told apart by their prefix, since their rows are binary and must not be read as
        // a command line. The length test comes first so that a short write is not read past its
        // end.
        if (data.size() >= sizeof kJob - 1 && std::memcmp(data.data(), kJob, sizeof kJob - 1) == 0) {
            core->Job(data);
            // Job has already started the motor, so this reply uses up one of its polls: with
            // motorPolls 2 it says "state=2", as does the next "Get.State", and the one after says
            // "state=0".
            if (core->async == 1) core->Reply(replies, "state=" + std::to_string(core->Word()));
            return;
        }
        core->Command(std::string(data.begin(), data.end()), replies);
    }
    int OnIoctl(std::uint32_t code, std::span<const std::uint8_t>, std::span<std::uint8_t> out,
                std::size_t* returned) override {
        auto core = core_.lock();
        if (!core) return ENODEV;
        if (code != 0x2200C8) return ENOTTY;
        std::lock_guard<std::mutex> lock(core->mutex);
        core->DeviceId(kR5Product, out, returned);
        return 0;
    }

private:
    std::weak_ptr<R5Sim::Core> core_;
};

// The registry's side of the bootloader. It answers the device id itself and passes the other
// codes to the DFU part.
class BootModel : public usb::UsbDeviceModel {
public:
    explicit BootModel(std::weak_ptr<R5Sim::Core> core) : core_(std::move(core)) {}
    // The bootloader takes device control codes only.
    int RefuseWrite(std::span<const std::uint8_t>) override { return EPIPE; }
    void OnWrite(std::span<const std::uint8_t>, usb::UsbReplies&) override {}
    int OnIoctl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                std::size_t* returned) override {
        auto core = core_.lock();
        if (!core) return ENODEV;
        std::lock_guard<std::mutex> lock(core->mutex);
        if (code == 0x2200C8) {
            core->DeviceId(kR5BootProduct, out, returned);
            return 0;
        }
        DfuBootloader::Next next = DfuBootloader::Next::Stay;
        const int r = core->dfu.Ioctl(code, in, out, returned, &next);
        if (next != DfuBootloader::Next::Stay) {
            // The controller resets: a complete application comes up as the
            // printer, else the bootloader starts afresh.
            const bool started = next == DfuBootloader::Next::StartApplication;
            // The old entry has to go before List, which overwrites usbId, and the mode has to
            // change before it too, since List picks product and model by it.
            core->Unlist();
            core->bootloader = !started;
            if (started) core->version = core->config.versionAfterFlash;
            else core->dfu.Restart();
            core->List();
        }
        return r;
    }

private:
    std::weak_ptr<R5Sim::Core> core_;
};

}  // namespace r5_sim_detail

// Adds one entry for the current mode and keeps its id for Unlist. While unplugged it does
// nothing.
void R5Sim::Core::List() {
    if (!plugged) return;
    const std::uint16_t product = bootloader ? kR5BootProduct : kR5Product;
    char instance[128], location[64];
    std::snprintf(instance, sizeof instance, "USB\\VID_%04X&PID_%04X\\%s", kR5Vendor, product, config.serial.c_str());
    std::snprintf(location, sizeof location, "Port_#%04d.Hub_#%04d", config.port, config.hub);
    std::shared_ptr<usb::UsbDeviceModel> model;
    if (bootloader)
        model = std::make_shared<r5_sim_detail::BootModel>(self);
    else
        model = std::make_shared<r5_sim_detail::PrinterModel>(self);
    usbId = usb::UsbRegistry::Instance().Add(kR5ClassGuid, {instance, location, Path(product)}, std::move(model));
}

// Captures a job even when it is malformed, and leaves the judgement in wellFormed. A header
// without a usable number counts as 0 lines.
void R5Sim::Core::Job(std::span<const std::uint8_t> data) {
    R5Job job;
    job.written = data.size();
    const std::string head(data.begin(), data.begin() + std::min<std::size_t>(data.size(), kR5JobHeader));
    if (std::sscanf(head.c_str(), "Start.Printjob numLines=%d", &job.numLines) != 1 || job.numLines < 0) job.numLines = 0;
    const std::size_t body = static_cast<std::size_t>(job.numLines) * kR5LineBytes;
    // Rounds up to 32 bytes: 3 lines give 30 + 240 = 270, so the write has to be 288 bytes long.
    const std::size_t need = (kR5JobHeader + body + 31) / 32 * 32;
    // The text has to fill exactly 29 characters before its NUL, which leaves five digits for the
    // number.
    job.wellFormed = data.size() == need && data.size() >= kR5JobHeader && data[kR5JobHeader - 1] == 0 &&
                     head.size() == kR5JobHeader && std::strlen(head.c_str()) == kR5JobHeader - 1;
    // Rows are kept even if the padding is wrong; a write too short for its announced lines leaves
    // them empty.
    if (data.size() >= kR5JobHeader + body)
        job.rows.assign(data.begin() + kR5JobHeader, data.begin() + kR5JobHeader + static_cast<long>(body));
    if (recording) commands.push_back(head.c_str());
    Note("> " + std::string(head.c_str()) + " (" + std::to_string(data.size()) + " bytes)");
    // Without recording only the last jobs are kept, so memory stays bounded.
    if (!recording && jobs.size() >= 16) jobs.erase(jobs.begin());
    jobs.push_back(std::move(job));
    // Restarts the count and does not add to it, so jobs in quick succession do not lengthen the
    // motor run.
    motorLeft = config.motorPolls;
}

// Every line is noted, but only the "Get." queries are answered; an unknown command gets no reply,
// just like a setting.
void R5Sim::Core::Command(const std::string& line, usb::UsbReplies& replies) {
    if (recording) commands.push_back(line);
    Note("> " + line);
    int n = 0;
    char text[128] = {};
    if (line == "Get.State") {
        Reply(replies, "state=" + std::to_string(Word()));
    } else if (std::sscanf(line.c_str(), "Get.LightBarrier.Value lightBarrier=%d", &n) == 1) {
        // The same value is given whatever barrier number was asked for.
        Reply(replies, "lightBarrierValue=" + std::to_string(lightValue));
    } else if (line == "Get.LightBarrier.Threshold") {
        Reply(replies, "lightBarrierThreshold=" + std::to_string(lightThreshold));
    } else if (line == "Get.Firmware.Version") {
        Reply(replies, version);
    } else if (std::sscanf(line.c_str(), "Get.Printer.Parameter id=%d", &n) == 1) {
        auto it = parameters.find(n);
        Reply(replies, "value=" + (it == parameters.end() ? std::string("0") : it->second));
    } else if (std::sscanf(line.c_str(), "Set.Printer.Parameter id=%dvalue=%127s", &n, text) == 2) {
        // The format has no blank after the number: "id=203value=120" stores "120". The value ends
        // at the first white space and is cut to 127 characters, which fit text with the NUL.
        parameters[n] = text;
    } else if (std::sscanf(line.c_str(), "Set.Get.State.After.Printing OnOff=%d", &n) == 1) {
        async = n;
    } else if (line.rfind("Paper.Feed ", 0) == 0 || line.rfind("Set.Paper.Rewind ", 0) == 0 ||
               line.rfind("Label.Feed ", 0) == 0) {
        // The prefixes end in a blank, so a feed or rewind without an argument does not start the
        // motor.
        motorLeft = config.motorPolls;
    } else if (line == "Firmware.Update") {
        // No reply is sent; the host notices the change by the printer's entry vanishing and the
        // bootloader's appearing under a new id.
        Unlist();
        bootloader = true;
        // The bootloader starts afresh; its flash keeps what it holds.
        dfu.Restart();
        List();
    }
}

// Everything, self included, is set before List, because from then on other threads can reach the
// Core through the registry. The constructor is private, which rules out make_shared for the
// R5Sim.
std::shared_ptr<R5Sim> R5Sim::Create(const R5Config& config) {
    auto core = std::make_shared<Core>();
    core->config = config;
    core->self = core;
    core->version = config.version;
    core->bootloader = config.startInBootloader;
    core->dfu.Reset(!config.startInBootloader);
    std::lock_guard<std::mutex> lock(core->mutex);
    core->List();
    return std::shared_ptr<R5Sim>(new R5Sim(core));
}

// The lock ends with this body, before core_ is released and the mutex may go with it.
R5Sim::~R5Sim() {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->Unlist();
}

// Both paths can be asked for in either mode, so a test can wait for the one that is not listed
// yet.
std::string R5Sim::PrinterPath() const { return core_->Path(kR5Product); }
std::string R5Sim::BootloaderPath() const { return core_->Path(kR5BootProduct); }

// Holds the mutex to the end of the method, so the getters below finish copying their result
// before another thread can change it.
#define R5_LOCKED std::lock_guard<std::mutex> lock(core_->mutex)

bool R5Sim::InBootloader() const {
    R5_LOCKED;
    return core_->bootloader;
}
// Changes with each new listing, so an id kept from before a replug or a mode change is stale.
int R5Sim::UsbId() const {
    R5_LOCKED;
    return core_->usbId;
}
void R5Sim::SetState(unsigned state) {
    R5_LOCKED;
    core_->state = state;
}
void R5Sim::SetEndlessMotor(bool on) {
    R5_LOCKED;
    core_->endlessMotor = on;
}
void R5Sim::SetNoReply(bool on) {
    R5_LOCKED;
    core_->noReply = on;
}
void R5Sim::SetGarbageReply(bool on) {
    R5_LOCKED;
    core_->garbage = on;
}
void R5Sim::SetLightBarrier(int value, int threshold) {
    R5_LOCKED;
    core_->lightValue = value;
    core_->lightThreshold = threshold;
}
void R5Sim::SetParameter(int id, const std::string& value) {
    R5_LOCKED;
    core_->parameters[id] = value;
}
// An unset parameter gives an empty string here, while the printer itself answers "0".
std::string R5Sim::Parameter(int id) const {
    R5_LOCKED;
    auto it = core_->parameters.find(id);
    return it == core_->parameters.end() ? std::string() : it->second;
}
// Lasts until a successful flash, which puts versionAfterFlash in its place.
void R5Sim::SetVersion(const std::string& reply) {
    R5_LOCKED;
    core_->version = reply;
}
// Mode, parameters and flash stay as they are, so Plug brings back the bootloader if that was
// listed.
void R5Sim::Unplug() {
    R5_LOCKED;
    core_->Unlist();
    core_->plugged = false;
}
void R5Sim::Plug() {
    R5_LOCKED;
    // A second listing would overwrite usbId and leave the first entry with no way to remove it.
    if (core_->plugged) return;
    core_->plugged = true;
    core_->List();
}
std::vector<std::string> R5Sim::Commands() const {
    R5_LOCKED;
    return core_->commands;
}
std::vector<R5Job> R5Sim::Jobs() const {
    R5_LOCKED;
    return core_->jobs;
}
std::vector<std::vector<std::uint8_t>> R5Sim::Writes() const {
    R5_LOCKED;
    return core_->writes;
}
// The bootloader log and the transcript file are left alone.
void R5Sim::ClearWrites() {
    R5_LOCKED;
    core_->writes.clear();
    core_->commands.clear();
    core_->jobs.clear();
    core_->transcript.clear();
}
std::vector<std::string> R5Sim::Transcript() const {
    R5_LOCKED;
    return core_->transcript;
}
void R5Sim::SetTranscriptFile(const std::string& path) {
    R5_LOCKED;
    core_->transcriptFile = path;
}
// Switching off stops further recording but keeps the commands, writes and transcript gathered so
// far.
void R5Sim::SetRecording(bool on) {
    R5_LOCKED;
    core_->recording = on;
}
int R5Sim::Async() const {
    R5_LOCKED;
    return core_->async;
}
std::vector<std::string> R5Sim::BootloaderLog() const {
    R5_LOCKED;
    return core_->bootLog;
}
std::vector<std::uint8_t> R5Sim::Flash() const {
    R5_LOCKED;
    return core_->dfu.flash;
}
// Replaces the whole set of faults, so those not named in the new one do not carry over.
void R5Sim::SetDfuFaults(const DfuFaults& faults) {
    R5_LOCKED;
    core_->dfu.faults = faults;
}

#undef R5_LOCKED

}  // namespace kov::sim
