// The DFU bootloaders of the Cortex-M3 line printers (0x0483:0xDF11 for
// product 0x67, 0x11B2:0x0040 for 0x68): the shared DFU engine (sim/dfu)
// behind the printer's transcript; leaving DFU mode with a complete
// application brings the printer back.
#include <algorithm>
#include <cstdio>

#include "sim/lineprinter/lineprinter_sim_internal.h"

namespace kov::sim {

namespace dfu_sim_detail {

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
        DfuBootloader::Next next = DfuBootloader::Next::Stay;
        const int result = c.dfu.Ioctl(code, in, out, returned, &next);
        if (next == DfuBootloader::Next::StartApplication) c.ReturnAsPrinter();
        if (next == DfuBootloader::Next::RestartBootloader) c.ListAs(SimIdentity::Bootloader);
        return result;
    }
};

}  // namespace dfu_sim_detail

std::shared_ptr<kov::usb::UsbDeviceModel> MakeDfuModel(std::weak_ptr<LinePrinterSim::Core> core) {
    return std::make_shared<dfu_sim_detail::DfuModel>(std::move(core));
}

}  // namespace kov::sim
