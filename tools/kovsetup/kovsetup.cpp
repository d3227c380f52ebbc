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
// Each value is written on every run, so running it again repairs a root.
// One line per step; exit code 0, 1 when a step fails (its line on standard
// error), 2 for a wrong command line.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/folders/folders.h"
#include "platform/registry/registry.h"
#include "quarn/qn_config.h"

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

struct DeviceKey {
    const char16_t* path;  // below HKEY_LOCAL_MACHINE
    const char* label;
    const char16_t* serviceObject;
    const char16_t* uposDeviceName;
    const char* uposDeviceNameText;
};

constexpr DeviceKey kDevices[] = {
    {u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\POSPrinter\\Printer1", "POSPrinter\\Printer1",
     u"KorvaneOPOS.POSPrinterSO", u"TEST1", "TEST1"},
    {u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\CashDrawer\\CashDrawer1", "CashDrawer\\CashDrawer1",
     u"KorvaneOPOS.POSCashDrawerSO", u"KorvaneCashDrawer1", "KorvaneCashDrawer1"},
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
    reg::HKEY key = nullptr;
    reg::LSTATUS rc = reg::RegCreateKeyEx(reg::HKEY_LOCAL_MACHINE, device.path, 0, nullptr, 0, reg::KEY_ALL_ACCESS,
                                          nullptr, &key, nullptr);
    if (rc == reg::ERROR_SUCCESS) rc = reg::RegSetString(key, nullptr, device.serviceObject);
    if (rc == reg::ERROR_SUCCESS) rc = reg::RegSetString(key, u"UPOSDeviceName", device.uposDeviceName);
    if (key != nullptr) reg::RegCloseKey(key);
    if (rc != reg::ERROR_SUCCESS) {
        return Fail(std::string("the device key ") + device.label + " cannot be written to " +
                    reg::RegistryFilePath() + " (" + std::to_string(rc) + ")");
    }
    std::printf("device %s UPOSDeviceName = %s\n", device.label, device.uposDeviceNameText);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs("usage: kovsetup\n"
                   "  Prepares one root for a POS application: the fonts folder, the folder of printed\n"
                   "  bitmaps, the engine's settings and the OPOS device keys \"Printer1\" (the virtual\n"
                   "  printer \"TEST1\") and \"CashDrawer1\" (the simulated drawer). It takes no\n"
                   "  arguments: the root comes from KOV_ROOT and the folder variables (KOV_FONT_DIR,\n"
                   "  KOV_DUMP_DIR, KOV_COMMONDATA_DIR, KOV_REGISTRY_FILE). Safe to run again.\n"
                   "  -h, --help  print this text and exit\n"
                   "  Exit 0 done, 1 a step failed (its line on standard error), 2 a wrong command line.\n",
                   stdout);
        return 0;
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: kovsetup (the root comes from KOV_ROOT and the folder variables)\n");
        return 2;
    }
    const std::string fonts = kov::FolderGet(kov::Folder::Fonts);
    const std::string bitmaps = kov::FolderGet(kov::Folder::Dumps) + "/" + kBitmapFolder;
    bool ok = MakeFolder(fonts + "/fallback") && MakeFolder(fonts + "/fontcache");
    for (const FontLink& font : kFonts) ok = ok && PlaceFont(fonts, font);
    ok = ok && MakeFolder(bitmaps);
    ok = ok && SetStoreValue(kSectionAppArgs, "fontspath", fonts + "/");
    ok = ok && SetStoreValue(kSectionAppArgs, "fontcache", fonts + "/fontcache/");
    ok = ok && SetStoreValue(kSectionDriver, "bitmappath", std::string(kBitmapFolder) + "/");
    for (const DeviceKey& device : kDevices) ok = ok && WriteDeviceKey(device);
    std::printf("kovsetup %s\n", ok ? "done" : "failed");
    return ok ? 0 : 1;
}
