/*
 * Keeps the state of one simulated printer and moves it between being listed as a printer, listed
 * as its bootloader, and gone. Create fills a shared core, gives it a printer model and the
 * bootloader model that suits the product, and lists one of the two. The models work on that same
 * core and change the listing through ListAs, directly or by way of ReturnAsPrinter. The core's
 * own methods take no lock and count on the caller to hold its mutex wherever changing state is
 * involved, while the public setters and snapshot getters take it through Lock.
 */
#include "sim/lineprinter/lineprinter_sim.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "sim/lineprinter/lineprinter_sim_internal.h"

namespace kov::sim {

namespace lineprinter_sim_detail {

// Changes ASCII letters only, whatever the locale; other bytes pass through unchanged.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The result is cut at 63 characters. Callers format only the short id and port parts here and
// append the serial afterwards, so its length is not limited by the buffer.
std::string Printf(const char* format, unsigned a, unsigned b) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, a, b);
    return buffer;
}

}  // namespace lineprinter_sim_detail

using namespace lineprinter_sim_detail;

// Two digits per byte with single spaces between, so bytes 1 and 32 give "01 20"; empty input
// gives an empty string.
std::string SimHex(std::span<const std::uint8_t> bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text += ' ';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

// Only the bits in 0x30 count. The default kind 0x15 masks to 0x10 and gives 72, while 0x00 and
// 0x20 both give 54.
int SimBytesPerLine(std::uint8_t kindByte) {
    switch (kindByte & 0x30) {
    case 0x10: return 72;
    case 0x30: return 80;
    default: return 54;
    }
}

// ---- Core ----------------------------------------------------------------------------

std::string LinePrinterSim::Core::Fragment() const {
    // Both device paths end in this text, so the printer and its bootloader can be matched
    // although their ids differ.
    return Lower(config.serial) + "#" + Lower(kLinePrinterClassGuid);
}

std::string LinePrinterSim::Core::PrinterPath() const {
    return Printf("\\\\?\\usb#vid_%04x&pid_%04x#", 0x11B2, config.product) + Fragment();
}

std::string LinePrinterSim::Core::BootloaderPath() const {
    return Printf("\\\\?\\usb#vid_%04x&pid_%04x#", BootVendor(), BootProduct()) + Fragment();
}

// The products handled here, in BootProduct and in Boot must agree: a product missing from all
// three gets the AT5130 ids and the AT5130 model.
std::uint16_t LinePrinterSim::Core::BootVendor() const {
    switch (config.product) {
    case 0x67: return 0x0483;
    case 0x68: return 0x11B2;
    default: return 0x03EB;
    }
}

std::uint16_t LinePrinterSim::Core::BootProduct() const {
    switch (config.product) {
    case 0x67: return 0xDF11;
    case 0x68: return 0x0040;
    default: return 0x2FFD;
    }
}

BootKind LinePrinterSim::Core::Boot() const {
    return config.product == 0x67 || config.product == 0x68 ? BootKind::Dfu : BootKind::At5130;
}

// Replaces the current listing; the caller holds the mutex. The old entry goes first, so the core
// has at most one. Gone matches neither branch and leaves usbId at 0. Passing the identity it
// already has still removes and adds the entry, which is how a bootloader restart appears as a new
// connection.
void LinePrinterSim::Core::ListAs(SimIdentity next) {
    auto& registry = kov::usb::UsbRegistry::Instance();
    if (usbId != 0) registry.Remove(usbId);
    usbId = 0;
    identity = next;
    if (next == SimIdentity::Printer) {
        usbId = registry.Add(kLinePrinterClassGuid,
                             {Printf("USB\\VID_%04X&PID_%04X\\", 0x11B2, config.product) + config.serial,
                              Printf("Port_#%04u.Hub_#%04u", static_cast<unsigned>(config.port),
                                     static_cast<unsigned>(config.hub)),
                              PrinterPath()},
                             printerModel);
        // The simulator keeps its own transcript.
        registry.SetTranscriptEnabled(usbId, false);
    } else if (next == SimIdentity::Bootloader) {
        // The bootloader starts afresh; its flash keeps what it holds.
        atStatus = 0;
        // Only the progress of a session is dropped here. atRegister2 and atFlash are not touched,
        // so what was written to them is still there after a restart.
        atUpload.clear();
        atStartArmed = false;
        dfu.Restart();
        usbId = registry.Add(kLinePrinterClassGuid,
                             {Printf("USB\\VID_%04X&PID_%04X\\", BootVendor(), BootProduct()) + config.serial,
                              Printf("Port_#%04u.Hub_#%04u", static_cast<unsigned>(config.port),
                                     static_cast<unsigned>(config.hub)),
                              BootloaderPath()},
                             bootModel);
        registry.SetTranscriptEnabled(usbId, false);
    }
}

// Resets the whole state and then copies back what must survive, so a field added to
// LinePrinterState is lost at power-on unless it is listed here. Speed and strobe return to -1,
// and async to 0, which ends the status replies to bands. Knobs such as paperOut live in the core
// and stay as set.
void LinePrinterSim::Core::PowerOnSettings() {
    const LinePrinterState old = state;
    state = LinePrinterState{};
    // Counters, saves and what happened so far survive a restart.
    state.labelCounter = old.labelCounter;
    state.ticketCounter = old.ticketCounter;
    state.saves = old.saves;
    state.refreshes = old.refreshes;
    state.fedLines = old.fedLines;
    state.movedInLines = old.movedInLines;
    std::memcpy(state.version, old.version, sizeof state.version);
    std::memcpy(state.bootloaderVersion, old.bootloaderVersion, sizeof state.bootloaderVersion);
    state.returns = old.returns;
    labelMode = false;
    lastRejected = false;
    motorLeft = 0;
}

// Called when a bootloader starts the application. The version has to be settled before
// PowerOnSettings, which carries state.version over into the fresh state.
void LinePrinterSim::Core::ReturnAsPrinter() {
    // The firmware that now runs is the one the switch announced.
    if (state.bootloaderVersion[0] != 0 || state.bootloaderVersion[1] != 0) {
        // Only the first two version bytes change; the other four stay as configured. After 00 10
        // 01 1C the printer reports 1, 28. If both announced bytes are 0, as when it began in its
        // bootloader, the old version remains.
        state.version[0] = state.bootloaderVersion[0];
        state.version[1] = state.bootloaderVersion[1];
    }
    PowerOnSettings();
    ++state.returns;
    ListAs(SimIdentity::Printer);
}

// Lets callers skip building hex text that nobody keeps. Log tests both destinations itself, so
// calling it without this check only costs time.
bool LinePrinterSim::Core::Logging() const { return recording || !transcriptFile.empty(); }

// The file is opened and closed for each line, so others can read the transcript while the
// simulation runs. It is written first because the line is moved into the in-memory transcript
// afterwards.
void LinePrinterSim::Core::Log(std::string line) {
    if (!transcriptFile.empty()) {
        std::ofstream out(transcriptFile, std::ios::app);
        out << line << '\n';
    }
    if (recording) transcript.push_back(std::move(line));
}

// Fills a 74-byte block with vendor and product low byte first, so 0x11B2 is stored as B2 11, and
// the serial from offset 10. A shorter output gets as much as fits, and *returned tells how much
// that was.
void LinePrinterSim::Core::DeviceId(std::uint16_t vendor, std::uint16_t product, std::span<std::uint8_t> out,
                                    std::size_t* returned) {
    std::uint8_t id[74] = {};
    id[0] = static_cast<std::uint8_t>(vendor);
    id[1] = static_cast<std::uint8_t>(vendor >> 8);
    id[2] = static_cast<std::uint8_t>(product);
    id[3] = static_cast<std::uint8_t>(product >> 8);
    // At most 63 characters go to offsets 10 to 72, so the last byte stays 0 and ends even an
    // overlong serial.
    std::strncpy(reinterpret_cast<char*>(id + 10), config.serial.c_str(), 63);
    const std::size_t n = std::min(out.size(), sizeof id);
    std::memcpy(out.data(), id, n);
    *returned = n;
}

// ---- bootloaders -----------------------------------------------------------------------

int BootloaderModel::RefuseWrite(std::span<const std::uint8_t>) { return EPIPE; }

// Answers the identification for either kind of bootloader with the bootloader's own ids and hands
// other codes to the derived model's Request. That runs with the mutex held, so it must use the
// core it is given and not lock again.
int BootloaderModel::OnIoctl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                             std::size_t* returned) {
    auto core = core_.lock();
    if (!core) return ENODEV;
    std::lock_guard<std::mutex> lock(core->mutex);
    LinePrinterSim::Core& c = *core;
    if (code == kIoctlDeviceId) {
        c.DeviceId(c.BootVendor(), c.BootProduct(), out, returned);
        return 0;
    }
    return Request(c, code, in, out, returned);
}

// ---- LinePrinterSim ------------------------------------------------------------------

LinePrinterSim::LinePrinterSim(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// The core is completed before it is listed, because from then on other threads can reach the
// models through the registry.
std::shared_ptr<LinePrinterSim> LinePrinterSim::Create(const LinePrinterConfig& config) {
    auto core = std::make_shared<Core>();
    core->config = config;
    std::memcpy(core->state.version, config.version, sizeof core->state.version);
    core->state.labelCounter = config.labelCounter;
    core->state.ticketCounter = config.ticketCounter;
    core->printerModel = MakePrinterModel(core);
    // Comes before the jump bit is cleared further down, so the reset cannot undo that.
    At5130Reset(*core);
    core->dfu.Reset(!config.startInBootloader);
    if (core->Boot() == BootKind::At5130) {
        core->bootModel = MakeAt5130Model(core);
        // A controller that waits in its bootloader has its jump bit clear.
        if (config.startInBootloader) core->atRegister2 = static_cast<std::uint8_t>(core->atRegister2 & ~0x40);
    } else {
        core->bootModel = MakeDfuModel(core);
    }
    {
        // ListAs expects the mutex to be held, also here at the start. The block releases it
        // before the object is handed out.
        std::lock_guard<std::mutex> lock(core->mutex);
        core->ListAs(config.startInBootloader ? SimIdentity::Bootloader : SimIdentity::Printer);
    }
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<LinePrinterSim>(new LinePrinterSim(core));
}

// Unlists the device under the lock. The guard ends with the body, before core_ lets go of the
// mutex it refers to. Models that outlive the core find their weak pointer empty and return ENODEV
// from ioctls.
LinePrinterSim::~LinePrinterSim() {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->ListAs(SimIdentity::Gone);
}

// The mutex is not recursive: a method that holds this lock must not call another one that takes
// it, or it would deadlock.
std::unique_lock<std::mutex> LinePrinterSim::Lock() const { return std::unique_lock<std::mutex>(core_->mutex); }

const LinePrinterConfig& LinePrinterSim::Config() const { return core_->config; }
// The paths need no lock, as they depend on the serial and the product, which none of the setters
// here change.
std::string LinePrinterSim::PrinterPath() const { return core_->PrinterPath(); }
std::string LinePrinterSim::BootloaderPath() const { return core_->BootloaderPath(); }
std::string LinePrinterSim::Fragment() const { return core_->Fragment(); }
int LinePrinterSim::DeviceBytesPerLine() const { return SimBytesPerLine(core_->config.kindByte); }

SimIdentity LinePrinterSim::Identity() const {
    const auto lock = Lock();
    return core_->identity;
}

int LinePrinterSim::UsbId() const {
    const auto lock = Lock();
    return core_->usbId;
}

void LinePrinterSim::SetPaperOut(bool on) { const auto lock = Lock(); core_->paperOut = on; }
void LinePrinterSim::SetNoLabel(bool on) { const auto lock = Lock(); core_->noLabel = on; }
void LinePrinterSim::SetCoverOpen(bool on) { const auto lock = Lock(); core_->coverOpen = on; }
void LinePrinterSim::SetHeadHot(bool on) { const auto lock = Lock(); core_->headHot = on; }
void LinePrinterSim::SetLabelTaken(bool on) { const auto lock = Lock(); core_->labelTaken = on; }
void LinePrinterSim::SetSensorBit(bool on) { const auto lock = Lock(); core_->sensorBit = on; }
void LinePrinterSim::SetEndlessMotor(bool on) { const auto lock = Lock(); core_->endlessMotor = on; }
// Takes effect with the next feed or move-in; a motor run already counting down keeps its
// remaining polls.
void LinePrinterSim::SetMotorPolls(int polls) { const auto lock = Lock(); core_->config.motorPolls = polls; }
void LinePrinterSim::SetAdValue(std::uint8_t value) { const auto lock = Lock(); core_->config.adValue = value; }
void LinePrinterSim::SetLearntGap(std::uint8_t value) { const auto lock = Lock(); core_->config.learntGap = value; }
void LinePrinterSim::SetBootloaderNeverAppears(bool on) { const auto lock = Lock(); core_->bootloaderNeverAppears = on; }

// Replaces the status bytes without touching the model behind them. The motor count stands still
// meanwhile, so the modelled status goes on where it was once ClearForcedStatus is called.
void LinePrinterSim::ForceStatus(std::uint8_t s0, std::uint8_t s1) {
    const auto lock = Lock();
    core_->forced = true;
    core_->forcedStatus[0] = s0;
    core_->forcedStatus[1] = s1;
}

void LinePrinterSim::ClearForcedStatus() { const auto lock = Lock(); core_->forced = false; }

// Uses the same key as the printer model's Handle. A rejected request never reaches its case, so
// it changes no setting, gets no reply and shows as the error bit in the next status.
void LinePrinterSim::SetRejectRequest(std::uint8_t b0, std::uint8_t b1, bool on) {
    const auto lock = Lock();
    if (on)
        core_->rejected.insert(b0 << 8 | b1);
    else
        core_->rejected.erase(b0 << 8 | b1);
}

// Sets the remaining count instead of adding to it, so a count of 0 cancels failures still
// pending.
void LinePrinterSim::FailWrites(std::uint8_t b0, std::uint8_t b1, int count) {
    const auto lock = Lock();
    core_->failWrites[b0 << 8 | b1] = count;
}

// Takes no lock itself because SetRejectRequest does.
void LinePrinterSim::SetRejectThreshold(bool on) { SetRejectRequest(0x01, 0x1D, on); }
void LinePrinterSim::SetRejectGap(bool on) { SetRejectRequest(0x01, 0x05, on); }

// Affects only the identification answered as the printer; the listing, the paths and the
// bootloader's ids keep the real values. Passing 0 brings the real id back.
void LinePrinterSim::SetForeignIds(std::uint16_t vendor, std::uint16_t product) {
    const auto lock = Lock();
    core_->config.idVendor = vendor;
    core_->config.idProduct = product;
}

void LinePrinterSim::Unplug() { const auto lock = Lock(); core_->ListAs(SimIdentity::Gone); }

// Comes back as the printer even if it was unplugged as its bootloader. This is not a return from
// the bootloader: an announced version is not adopted and the returns counter stays the same.
void LinePrinterSim::Plug() {
    const auto lock = Lock();
    core_->PowerOnSettings();
    core_->ListAs(SimIdentity::Printer);
}

// This and the getters below copy under the lock, so a result does not change while the simulation
// goes on.
LinePrinterState LinePrinterSim::State() const { const auto lock = Lock(); return core_->state; }
std::vector<std::vector<std::uint8_t>> LinePrinterSim::Bands() const { const auto lock = Lock(); return core_->bands; }
// Counts good bands even with recording off, so it can exceed the number of bands that Bands
// returns.
int LinePrinterSim::BandCount() const { const auto lock = Lock(); return core_->bandCount; }
int LinePrinterSim::BadBands() const { const auto lock = Lock(); return core_->badBands; }
std::vector<std::vector<std::uint8_t>> LinePrinterSim::Writes() const { const auto lock = Lock(); return core_->writes; }
void LinePrinterSim::ClearWrites() { const auto lock = Lock(); core_->writes.clear(); }
std::vector<std::string> LinePrinterSim::Transcript() const { const auto lock = Lock(); return core_->transcript; }
// Clears the lines in memory only; a transcript file keeps its content.
void LinePrinterSim::ClearTranscript() { const auto lock = Lock(); core_->transcript.clear(); }
// An empty path stops writing to a file.
void LinePrinterSim::SetTranscriptFile(const std::string& path) { const auto lock = Lock(); core_->transcriptFile = path; }
// Switching it off stops further collecting but keeps what is already stored.
void LinePrinterSim::SetRecording(bool on) { const auto lock = Lock(); core_->recording = on; }
std::vector<std::string> LinePrinterSim::BootloaderLog() const { const auto lock = Lock(); return core_->bootLog; }
void LinePrinterSim::ClearBootloaderLog() { const auto lock = Lock(); core_->bootLog.clear(); }
std::vector<std::uint8_t> LinePrinterSim::At5130Flash() const { const auto lock = Lock(); return core_->atFlash; }
std::uint8_t LinePrinterSim::At5130Register2() const { const auto lock = Lock(); return core_->atRegister2; }
void LinePrinterSim::SetAt5130Register2(std::uint8_t value) { const auto lock = Lock(); core_->atRegister2 = value; }
// Replaces the whole set of faults, so a field left at its default switches that fault off.
void LinePrinterSim::SetAt5130Faults(const At5130Faults& faults) { const auto lock = Lock(); core_->atFaults = faults; }
std::vector<std::uint8_t> LinePrinterSim::DfuFlash() const { const auto lock = Lock(); return core_->dfu.flash; }
std::vector<std::uint32_t> LinePrinterSim::DfuErases() const { const auto lock = Lock(); return core_->dfu.erases; }
void LinePrinterSim::SetDfuFaults(const DfuFaults& faults) { const auto lock = Lock(); core_->dfu.faults = faults; }

}  // namespace kov::sim
