// The state shared by the printer and bootloader models of one simulated
// line printer; not for users of the simulator.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/usb/testing/usb_sim_registry.h"
#include "sim/dfu/dfu_bootloader.h"
#include "sim/lineprinter/lineprinter_sim.h"

namespace kov::sim {

enum class BootKind { At5130, Dfu };

struct LinePrinterSim::Core : std::enable_shared_from_this<LinePrinterSim::Core> {
    mutable std::mutex mutex;
    LinePrinterConfig config;
    SimIdentity identity = SimIdentity::Gone;
    int usbId = 0;

    // Status model.
    bool paperOut = false, noLabel = false, coverOpen = false, headHot = false, labelTaken = false;
    bool sensorBit = false, endlessMotor = false, labelMode = false, lastRejected = false;
    int motorLeft = 0;
    bool forced = false;
    std::uint8_t forcedStatus[2] = {};
    std::set<int> rejected;  // b0 << 8 | b1
    std::map<int, int> failWrites;  // b0 << 8 | b1: writes left to fail
    bool bootloaderNeverAppears = false;

    LinePrinterState state;
    int lastList = 0;
    std::vector<std::vector<std::uint8_t>> bands;
    int bandCount = 0;
    int badBands = 0;
    std::vector<std::vector<std::uint8_t>> writes;
    std::vector<std::string> transcript;
    std::string transcriptFile;
    bool recording = true;
    std::vector<std::string> bootLog;

    // AT5130 bootloader.
    std::vector<std::uint8_t> atFlash;
    std::uint8_t atRegister2 = 0x4B;
    std::uint8_t atStatus = 0;
    At5130Faults atFaults;
    std::vector<std::uint8_t> atUpload;  // what the next upload returns
    bool atStartArmed = false;

    // DFU bootloader (products 0x67, 0x68): its lines go to bootLog.
    DfuBootloader dfu{bootLog};

    std::shared_ptr<kov::usb::UsbDeviceModel> printerModel;
    std::shared_ptr<kov::usb::UsbDeviceModel> bootModel;

    // Mutex held for everything below.
    std::string Fragment() const;
    std::string PrinterPath() const;
    std::string BootloaderPath() const;
    std::uint16_t BootVendor() const;
    std::uint16_t BootProduct() const;
    BootKind Boot() const;
    // Lists the printer as identity (Gone: unlisted).
    void ListAs(SimIdentity identity);
    // The bootloader starts its application: the printer comes back with its
    // announced version and power-on settings.
    void ReturnAsPrinter();
    void PowerOnSettings();
    // A transcript line: appended to the file when one is set, kept while recording.
    void Log(std::string line);
    bool Logging() const;
    // The 74-byte device identification.
    void DeviceId(std::uint16_t vendor, std::uint16_t product, std::span<std::uint8_t> out, std::size_t* returned);
};

std::string SimHex(std::span<const std::uint8_t> bytes);

// A bootloader: no bulk endpoint, the identification with its own ids, and
// its other device requests under the printer's lock.
class BootloaderModel : public kov::usb::UsbDeviceModel {
public:
    explicit BootloaderModel(std::weak_ptr<LinePrinterSim::Core> core) : core_(std::move(core)) {}
    int RefuseWrite(std::span<const std::uint8_t>) override;
    void OnWrite(std::span<const std::uint8_t>, kov::usb::UsbReplies&) override {}
    int OnIoctl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                std::size_t* returned) override;

protected:
    // A request other than the identification: 0 or an errno value.
    virtual int Request(LinePrinterSim::Core& c, std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out, std::size_t* returned) = 0;

private:
    std::weak_ptr<LinePrinterSim::Core> core_;
};

// Model factories (lineprinter_model.cpp, bootloader_at5130.cpp, bootloader_dfu.cpp).
std::shared_ptr<kov::usb::UsbDeviceModel> MakePrinterModel(std::weak_ptr<LinePrinterSim::Core> core);
std::shared_ptr<kov::usb::UsbDeviceModel> MakeAt5130Model(std::weak_ptr<LinePrinterSim::Core> core);
std::shared_ptr<kov::usb::UsbDeviceModel> MakeDfuModel(std::weak_ptr<LinePrinterSim::Core> core);
// A fresh AT5130 memory (called when the sim is created).
void At5130Reset(LinePrinterSim::Core& core);

}  // namespace kov::sim
