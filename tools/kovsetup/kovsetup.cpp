// kovsetup: prepares the folders, the engine's settings and the OPOS device
// keys of one root for a POS application (tools/kov-setup runs it after
// registering both controls with regsvr). Every folder comes from the folder
// resolver, so KOV_ROOT, KOV_FONT_DIR, KOV_DUMP_DIR, KOV_COMMONDATA_DIR and
// KOV_REGISTRY_FILE move it as they move the services.
//   - The fonts folder with its fallback/ and fontcache/ folders: the engine's
//     three TrueType families as links to DejaVu, the fallback faces (Thai,
//     CJK) as links to Garuda and WenQuanYi Zen Hei. A link is renewed; a
//     real file of that name, placed by hand, is kept.
//   - The folder of printed bitmaps, "receipt/" below the dump folder.
//   - The engine's settings in the configuration store: "fontspath" and
//     "fontcache" (absolute) and "bitmappath" "receipt/", which the virtual
//     printer takes below the dump folder in force when it prints, so no
//     run writes into a folder that an earlier one stored.
//   - The device keys of the printer "Printer1" (the virtual printer "TEST1")
//     and of the drawer "CashDrawer1" (the simulated drawer
//     "KorvaneCashDrawer1") in the registry file.
//   - An application's own device keys: "--printer NAME=DEVICE" writes the
//     printer key NAME with UPOSDeviceName DEVICE, "--drawer NAME=DEVICE" the
//     drawer key (each may be given more than once), beside the two above.
//     DEVICE must be a device the service opens (the printer back-ends'
//     device names, drawerhub's drawer names); any other is refused before
//     anything is written, naming the devices there are.
// Each value is written on every run, so running it again repairs a root.
// One line per step; exit code 0, 1 when a step fails (its line on standard
// error), 2 for a wrong command line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include <system_error>

#include "drawerhub/drawer_library.h"
#include "platform/folders/folders.h"
#include "platform/registry/registry.h"
#include "platform/utf16/utf16.h"
#include "printcore/device/kovlineprn_backend.h"
#include "quarn/kelcfg/qn_config.h"

namespace {

namespace fs = std::filesystem;

constexpr char kSectionAppArgs[] = "./oemprinter/classes/appargs/";
constexpr char kSectionDriver[] = "./oemprinter/posprinter/driver/";
constexpr char kBitmapFolder[] = "receipt";

struct FontLink {
    const char* name;    // below the fonts folder
    const char* target;  // the installed face
    const char* package;
};

constexpr FontLink kFonts[] = {
    {"simsunbm.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "fonts-dejavu-core"},
    {"arialunibm.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "fonts-dejavu-core"},
    {"andalmorbm.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", "fonts-dejavu-core"},
    {"fallback/10-garuda.ttf", "/usr/share/fonts/truetype/tlwg/Garuda.ttf", "fonts-tlwg-garuda-ttf"},
    {"fallback/20-wqy-zenhei.ttc", "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", "fonts-wqy-zenhei"},
};

// The device classes below SOFTWARE\OLEforRetail\ServiceOPOS and the
// service objects their keys name.
struct DeviceClass {
    const char* name;
    const char* serviceObject;
    const char* what;                          // for the refusal of an unknown device
    std::vector<std::string> (*devices)();     // the device names its service opens
};

// The device names the engine opens: those of the printer back-ends'
// records, the numbers in their order, then the others.
std::vector<std::string> PrinterDevices() {
    std::vector<std::string> names;
    for (const KovLinePrnBackendRecord* backend : kKovLinePrnBackends) {
        for (const KovLinePrnPrinterName& printer : backend->printers) names.emplace_back(printer.deviceName);
    }
    const auto number = [](const std::string& n) {
        return n.find_first_not_of("0123456789") == std::string::npos ? std::atoi(n.c_str()) : -1;
    };
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        const int na = number(a), nb = number(b);
        if ((na < 0) != (nb < 0)) return na >= 0;
        return na >= 0 ? na < nb : a < b;
    });
    return names;
}

// The device names drawerhub opens.
std::vector<std::string> DrawerDevices() {
    std::vector<std::string> names;
    for (int n = 0; const char* name = drawerhub::CashDrawerDeviceNameAt(n); ++n) names.emplace_back(name);
    return names;
}

const DeviceClass kPrinterClass{"POSPrinter", "KorvaneOPOS.POSPrinterSO", "POS printer", PrinterDevices};
const DeviceClass kDrawerClass{"CashDrawer", "KorvaneOPOS.POSCashDrawerSO", "cash drawer", DrawerDevices};

struct DeviceKey {
    const DeviceClass* deviceClass;
    std::string name;            // the device name an application opens
    std::string uposDeviceName;  // the device behind it
};

const DeviceKey kDefaultDevices[] = {
    {&kPrinterClass, "Printer1", "TEST1"},
    {&kDrawerClass, "CashDrawer1", "KorvaneCashDrawer1"},
};

bool Fail(const std::string& what) {
    std::fprintf(stderr, "kovsetup: %s\n", what.c_str());
    return false;
}

bool MakeFolder(const std::string& path) {
    if (!kov::FolderEnsure(path)) return Fail("the folder " + path + " cannot be made");
    std::printf("folder %s\n", path.c_str());
    return true;
}

bool PlaceFont(const std::string& fonts, const FontLink& font) {
    std::error_code ec;
    if (!fs::is_regular_file(font.target, ec)) {
        return Fail(std::string("missing ") + font.target + " (Debian package " + font.package + ")");
    }
    const fs::path place = fs::path(fonts) / font.name;
    const fs::file_status status = fs::symlink_status(place, ec);
    if (fs::is_regular_file(status)) {
        std::printf("font %s kept (a file of its own)\n", place.c_str());
        return true;
    }
    if (fs::is_symlink(status)) fs::remove(place, ec);
    fs::create_symlink(font.target, place, ec);
    if (ec) return Fail("the font link " + place.string() + " cannot be made: " + ec.message());
    std::printf("font %s -> %s\n", place.c_str(), font.target);
    return true;
}

bool SetStoreValue(const char* section, const char* key, const std::string& value) {
    const TQuarnResult rc = CQnConfig::SetString(CQnString(section), CQnString(key), CQnString(value.c_str()));
    if (rc != 0) {
        return Fail(std::string(section) + key + " cannot be written to the configuration store (" +
                    std::to_string(rc) + ")");
    }
    std::printf("store %s%s = %s\n", section, key, value.c_str());
    return true;
}

bool WriteDeviceKey(const DeviceKey& device) {
    namespace reg = kov::reg;
    const std::string label = std::string(device.deviceClass->name) + "\\" + device.name;
    const std::u16string path = kov::Utf8ToUtf16("SOFTWARE\\OLEforRetail\\ServiceOPOS\\" + label);
    reg::HKEY key = nullptr;
    reg::LSTATUS rc = reg::RegCreateKeyEx(reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, reg::KEY_ALL_ACCESS,
                                          nullptr, &key, nullptr);
    if (rc == reg::ERROR_SUCCESS) {
        rc = reg::RegSetString(key, nullptr, kov::Utf8ToUtf16(device.deviceClass->serviceObject).c_str());
    }
    if (rc == reg::ERROR_SUCCESS) {
        rc = reg::RegSetString(key, u"UPOSDeviceName", kov::Utf8ToUtf16(device.uposDeviceName).c_str());
    }
    if (key != nullptr) reg::RegCloseKey(key);
    if (rc != reg::ERROR_SUCCESS) {
        const std::string why = reg::RegistryFailureText();
        return Fail("the device key " + label + " cannot be written to " + reg::RegistryFilePath() + " (" +
                    std::to_string(rc) + (why.empty() ? "" : ", " + why) + ")");
    }
    std::printf("device %s UPOSDeviceName = %s\n", label.c_str(), device.uposDeviceName.c_str());
    return true;
}

// "NAME=DEVICE" of a device option: both parts non-empty, NAME one key (no
// backslash, no forward slash), neither with a control character. False when
// the text is not such a pair.
bool ParseDevice(const DeviceClass& deviceClass, std::string_view text, DeviceKey* out) {
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == text.size()) return false;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    const std::string_view name = text.substr(0, eq);
    if (name.find_first_of("\\/") != std::string_view::npos) return false;
    *out = DeviceKey{&deviceClass, std::string(name), std::string(text.substr(eq + 1))};
    return true;
}

// True when the class's service opens a device of that name; otherwise says
// so on standard error, naming the devices there are.
bool KnownDevice(const DeviceKey& device) {
    const std::vector<std::string> known = device.deviceClass->devices();
    if (std::find(known.begin(), known.end(), device.uposDeviceName) != known.end()) return true;
    std::string list;
    for (const std::string& name : known) list += (list.empty() ? "" : ", ") + name;
    std::fprintf(stderr, "kovsetup: no %s is named \"%s\"; the devices are %s\n", device.deviceClass->what,
                 device.uposDeviceName.c_str(), list.c_str());
    return false;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: kovsetup [--printer NAME=DEVICE]... [--drawer NAME=DEVICE]...\n"
                 "  (the root comes from KOV_ROOT and the folder variables)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs("usage: kovsetup [--printer NAME=DEVICE]... [--drawer NAME=DEVICE]...\n"
                   "  Prepares one root for a POS application: the fonts folder, the folder of printed\n"
                   "  bitmaps, the engine's settings and the OPOS device keys \"Printer1\" (the virtual\n"
                   "  printer \"TEST1\") and \"CashDrawer1\" (the simulated drawer). The root comes from\n"
                   "  KOV_ROOT and the folder variables (KOV_FONT_DIR, KOV_DUMP_DIR, KOV_COMMONDATA_DIR,\n"
                   "  KOV_REGISTRY_FILE). Safe to run again.\n"
                   "  --printer NAME=DEVICE  also write the POS-printer device key NAME for the engine's device DEVICE\n"
                   "  --drawer NAME=DEVICE   also write the cash-drawer device key NAME for the drawer DEVICE\n"
                   "  A DEVICE that the engine or drawerhub does not open is refused (exit 2), naming those it knows.\n"
                   "  -h, --help             print this text and exit\n"
                   "  Exit 0 done, 1 a step failed (its line on standard error), 2 a wrong command line.\n",
                   stdout);
        return 0;
    }
    std::vector<DeviceKey> devices(std::begin(kDefaultDevices), std::end(kDefaultDevices));
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        const DeviceClass* deviceClass =
            option == "--printer" ? &kPrinterClass : option == "--drawer" ? &kDrawerClass : nullptr;
        DeviceKey device;
        if (deviceClass == nullptr || i + 1 == argc || !ParseDevice(*deviceClass, argv[i + 1], &device)) {
            if (deviceClass != nullptr && i + 1 < argc) {
                std::fprintf(stderr, "kovsetup: %s wants NAME=DEVICE, not \"%s\"\n", argv[i], argv[i + 1]);
            }
            return Usage();
        }
        if (!KnownDevice(device)) return 2;
        devices.push_back(device);
        ++i;
    }
    const std::string fonts = kov::FolderGet(kov::Folder::Fonts);
    const std::string bitmaps = kov::FolderGet(kov::Folder::Dumps) + "/" + kBitmapFolder;
    bool ok = MakeFolder(fonts + "/fallback") && MakeFolder(fonts + "/fontcache");
    for (const FontLink& font : kFonts) ok = ok && PlaceFont(fonts, font);
    ok = ok && MakeFolder(bitmaps);
    ok = ok && SetStoreValue(kSectionAppArgs, "fontspath", fonts + "/");
    ok = ok && SetStoreValue(kSectionAppArgs, "fontcache", fonts + "/fontcache/");
    ok = ok && SetStoreValue(kSectionDriver, "bitmappath", std::string(kBitmapFolder) + "/");
    for (const DeviceKey& device : devices) ok = ok && WriteDeviceKey(device);
    std::printf("kovsetup %s\n", ok ? "done" : "failed");
    return ok ? 0 : 1;
}
