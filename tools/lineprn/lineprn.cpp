// lineprn: prints a ruler and, when asked, a Code 128 symbol on the virtual
// printer (printer id 100) and shows the path of the printed bitmap; shows
// the status of a printer of the device layer; lists the printers found.
//
//   lineprn print --folder DIR [--code128 TEXT]
//   lineprn status --printer N
//   lineprn list
//
// The rows go to the printer in 64-row bands, as the engine's renderer hands
// them over, and one flush writes the file "prn100_0001.bmp" into DIR. The
// device layer writes bitmaps only below the dump folder: the operator's DIR
// becomes this run's dump folder (KOV_DUMP_DIR); it must exist.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kel/code/code.h"
#include "kel/font/font.h"
#include "kel/gr/gr.h"
#include "platform/usb/usb.h"
#include "printcore/device/kovlineprn.h"
#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/prnio.h"
#include "printcore/device/virtual/kovvirtual.h"
#include "sim/lineprinter/usb_backend.h"

namespace {

constexpr int kLine = 72;  // bytes a line of the virtual printer (576 dots)
constexpr int kBandRows = 64;

int Usage() {
    std::fprintf(stderr, "usage: lineprn print --folder DIR [--code128 TEXT]\n"
                         "       lineprn status --printer N\n"
                         "       lineprn list\n");
    return 2;
}

const char* YesNo(int on) { return on ? "yes" : "no"; }

// A printer the device layer finds, with the printer id that opens it
// (what "status --printer" takes; 0 when no id does) and, for the maker's
// own devices, whether it opens for this user (0) or the errno of the open.
struct FoundPrinter {
    KovLinePrnPrinterInfo info;
    int id = 0;
    bool makers = false;
    int openError = 0;
};

// Every printer found, in the device layer's order. A device gets the id
// the device layer opens it by: the n-th device of a back-end's listing
// answers to the back-end's n-th printer id (the first R5 printer to 3),
// unless its kind byte names another printer of the same back-end (a line
// printer answers to the printer number in its kind byte, 1 or 2).
std::vector<FoundPrinter> FindPrinters() {
    KovLinePrnPrinterInfo entries[20] = {};
    unsigned found = 0;
    KovLinePrnEnumPrinters(0, entries, 20, &found);
    std::vector<FoundPrinter> printers;
    std::vector<int> listedPer(static_cast<std::size_t>(KovLinePrnListingCount()), 0);
    for (unsigned i = 0; i < found && i < 20; ++i) {
        FoundPrinter p;
        p.info = entries[i];
        const KovLinePrnPrinterInfo& e = p.info;
        KovLinePrnListedDevice listed{};
        if (KovLinePrnListingFind(e.vendorId, e.productId, &listed)) {
            int& count = listedPer[static_cast<std::size_t>(listed.listing)];
            if (count < listed.maximum) p.id = KovLinePrnPrinterIdOfDevice(KovLinePrnListingLogicalName(listed.listing, count++));
        }
        p.makers = e.vendorId == 0x11B2 || e.vendorId == 0x03EB || e.vendorId == 0x0483;
        if (p.makers) {
            auto device = kov::usb::UsbDevice::Open(e.devicePath, &p.openError);
            if (device) {
                p.openError = 0;
                const std::intptr_t handle = PrnIoHandleAdd(std::move(device));
                KovLinePrnKind kind{};
                const int number = KovLinePrnKindProbe(handle, e.vendorId, e.productId, &kind) ? kind.printerNumber : 0;
                if (p.id != 0 && number != 0 && KovLinePrnBackendFind(number) == KovLinePrnBackendFind(p.id)) p.id = number;
                PrnIoHandleClose(handle);
            }
        }
        printers.push_back(p);
    }
    return printers;
}

// "; the printers found answer to 1 and 3 (lineprn list)", or nothing when none answers to an id.
std::string FoundIds(const std::vector<FoundPrinter>& printers) {
    std::vector<int> ids;
    for (const FoundPrinter& p : printers)
        if (p.id != 0 && std::find(ids.begin(), ids.end(), p.id) == ids.end()) ids.push_back(p.id);
    if (ids.empty()) return std::string();
    std::sort(ids.begin(), ids.end());
    std::string text = ids.size() == 1 ? "; the printer found answers to " : "; the printers found answer to ";
    for (std::size_t i = 0; i < ids.size(); ++i)
        text += (i == 0 ? "" : i + 1 == ids.size() ? " and " : ", ") + std::to_string(ids[i]);
    return text + " (lineprn list)";
}

// Why printer id could not be opened, as far as the USB devices tell: none
// connected, or none whose printer number (the low two bits of its kind
// byte) is the id, and the ids the printers found answer to. The device
// layer's log (KovLinePrnTraceFileSet) has the rest.
std::string WhyNotOpened(long id) {
    const std::vector<FoundPrinter> printers = FindPrinters();
    if (id != 1 && id != 2) {
        return "the id is unknown or its device is not there (1 and 2 are the USB line printers, 100 the virtual "
               "printer; the printer log, KovLinePrnTraceFileSet, says more)" +
               FoundIds(printers);
    }
    const KovLinePrnBackendRecord* linePrinters = KovLinePrnBackendFind(static_cast<int>(id));
    unsigned found = 0;
    for (const FoundPrinter& p : printers) found += p.id != 0 && KovLinePrnBackendFind(p.id) == linePrinters;
    const char* sim = std::getenv("KOV_USB_SIM");
    if (found == 0) {
        return (sim != nullptr && *sim != '\0'
                    ? std::string("no USB line printer is connected (none in the scenario file ") + sim + ")"
                    : std::string("no USB line printer is connected (KOV_USB_SIM is not set)")) +
               FoundIds(printers);
    }
    return std::to_string(found) + " USB line printer" + (found == 1 ? " is" : "s are") +
           " connected, none answers to number " + std::to_string(id) +
           " (the low two bits of a printer's kind byte are its number: 0x15 is printer 1, 0x12 printer 2)"
           " or it is open in another program" +
           FoundIds(printers);
}

// Opens printer N and shows its kind, firmware and status, one "key: value" a line.
int Status(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[2], "--printer") != 0) return Usage();
    char* end = nullptr;
    const long id = std::strtol(argv[3], &end, 10);
    if (end == argv[3] || *end != '\0' || id <= 0 || id > 1000) return Usage();
    const int h = KovLinePrnOpen(static_cast<int>(id));
    if (h == 0) {
        std::fprintf(stderr, "lineprn: printer %ld cannot be opened: %s\n", id, WhyNotOpened(id).c_str());
        return 1;
    }
    KovLinePrnId kind{};
    KovLinePrnVersion version{};
    KovLinePrnStatus status{};
    const bool haveKind = KovLinePrnIdGet(h, &kind) >= 0;
    const bool haveVersion = KovLinePrnVersionGet(h, &version) >= 0;
    const int result = KovLinePrnStatusGet(h, &status);
    KovLinePrnClose(h);
    if (result < 0) {
        std::fprintf(stderr, "lineprn: the status of printer %ld cannot be read (%d)\n", id, result);
        return 1;
    }
    std::printf("printer: %ld\n", id);
    if (haveKind)
        std::printf("kind: %d\ndots per line: %d\ndots per mm: %d\n", kind.kind, kind.dotsPerLine,
                    kind.resolution == 1 ? 12 : 8);
    if (haveVersion) std::printf("firmware: %d.%02d\n", version.major, version.minor);
    std::printf("paper out: %s\nno label: %s\ncover open: %s\nhead overheating: %s\nlabel taken: %s\n"
                "motor running: %s\ncommand error: %s\nlabel mode: %s\n",
                YesNo(status.flags & KOVLINEPRN_STATUS_PAPER_OUT), YesNo(status.flags & KOVLINEPRN_STATUS_NO_LABEL),
                YesNo(status.flags & KOVLINEPRN_STATUS_COVER_OPEN), YesNo(status.headOverheating),
                YesNo(status.labelTaken), YesNo(status.motorRunning), YesNo(status.commandError),
                YesNo(status.mode == 2));
    return 0;
}

// Why a device does not open, in words for the person at the till.
const char* OpenFailure(int error) {
    switch (error) {
    case EACCES:
    case EPERM: return "no access rights";
    case EBUSY: return "in use by another program";
    case ENOENT:
    case ENODEV: return "gone";
    default: return "error";
    }
}

// Every printer the device layer finds, one a line: the printer id that
// "status --printer" takes ("-" when none opens it), USB ids, serial number,
// kind, port, hub and device path; the maker's devices are opened to show
// whether this user may use them.
int List(int argc) {
    if (argc != 2) return Usage();
    const std::vector<FoundPrinter> printers = FindPrinters();
    if (printers.empty()) std::printf("no printers found\n");
    for (const FoundPrinter& p : printers) {
        const KovLinePrnPrinterInfo& e = p.info;
        const std::string id = p.id != 0 ? std::to_string(p.id) : "-";
        std::printf("%s: %04X:%04X %s kind %d port %d hub %d %s", id.c_str(), e.vendorId, e.productId, e.serial, e.kind,
                    e.port, e.hub, e.devicePath);
        if (!p.makers) {
            std::printf("  (through its maker's library)\n");
        } else if (p.openError == 0) {
            std::printf("  ready\n");
        } else {
            std::printf("  cannot be opened: %s (%s)\n", OpenFailure(p.openError), std::strerror(p.openError));
        }
    }
    return 0;
}

// A ruler of 48 rows: a base line, a tick every millimetre (8 dots), longer
// ticks every 5 and 10 millimetres.
std::vector<std::uint8_t> Ruler() {
    constexpr int kRows = 48;
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(kRows * kLine), 0);
    for (int y = 0; y < 4; ++y) std::memset(&rows[static_cast<std::size_t>(y * kLine)], 0xFF, kLine);
    for (int mm = 0; mm < kLine; ++mm) {
        const int length = mm % 10 == 0 ? 40 : mm % 5 == 0 ? 24 : 12;
        for (int y = 4; y < 4 + length; ++y) rows[static_cast<std::size_t>(y * kLine + mm)] |= 0x80;
    }
    return rows;
}

// The symbol drawn by the barcode library into rows of kLine bytes; empty
// when the text cannot be encoded.
std::vector<std::uint8_t> Barcode(const std::string& text, std::string* error) {
    constexpr int kWidth = kLine * 8, kHeight = 200;
    std::vector<std::uint8_t> rows;
    if (GrInit() != 0) {
        *error = "graphics could not be started";
        return rows;
    }
    FontInstallBuiltin();  // the human-readable line
    if (CodeInit() != 0) {
        GrExit();
        *error = "barcodes could not be started";
        return rows;
    }
    std::uint16_t dev = 0;
    if (GrDevCreateSimple(kWidth, kHeight, GR_COLOR_MONO, 0, "lineprn", &dev) == 0) {
        TYgrPort port{};
        GrPortInit(GrDevGet(dev), &port);
        std::vector<char> data(text.begin(), text.end());
        data.push_back('\0');
        TYcodeBlk b{};
        b.codeID = CODE_TYPE_CODE128;
        b.codeStr = data.data();
        b.codeFlags = CODE_RUHEL | CODE_RUHER | CODE_TEXT;
        b.codeDots = 2;
        b.codeHeight = 120;
        b.codeRect = TYgrRect{16, 16, kWidth - 16, kHeight - 16};
        b.grafHdl = &port;
        const KelErr err = CodePaint(&b);
        if (err == 0) {
            const TYgrBitMap& bits = port.portBits;
            rows.resize(static_cast<std::size_t>(kHeight * kLine));
            for (int y = 0; y < kHeight; ++y)
                std::memcpy(&rows[static_cast<std::size_t>(y * kLine)], bits.baseAddr + y * bits.rowBytes, kLine);
        } else {
            *error = "the text cannot be drawn as Code 128 (error " + std::to_string(err) + ")";
        }
        GrDevDispose(dev);
    } else {
        *error = "no graphics device";
    }
    CodeExit();
    GrExit();
    return rows;
}

}  // namespace

constexpr char kHelp[] =
    "usage: lineprn print --folder DIR [--code128 TEXT]\n"
    "       lineprn status --printer N\n"
    "       lineprn list\n"
    "  print   prints a ruler on the virtual printer (printer 100) and writes prn100_0001.bmp\n"
    "          into DIR, which must exist; prints its path\n"
    "    --folder DIR    the folder of the printed bitmap (this run's KOV_DUMP_DIR)\n"
    "    --code128 TEXT  adds a Code 128 symbol of TEXT below the ruler\n"
    "  status  shows the kind, firmware and status of printer N of the device layer\n"
    "    --printer N     the printer's id (1 to 1000), as \"lineprn list\" numbers it\n"
    "  list    lists every printer found, one a line, and whether it opens for this user\n"
    "  -h, --help        print this text and exit\n"
    "  Exit 0 done, 1 the printer failed or cannot be opened, 2 a wrong command line.\n";

int main(int argc, char** argv) {
    // With KOV_USB_SIM naming a scenario file, its simulated printers are the
    // USB line printers that status and list find.
    kov::sim::InstallUsbSimBackend();
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "status") == 0) return Status(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "list") == 0) return List(argc);
    if (argc < 2 || std::strcmp(argv[1], "print") != 0) return Usage();
    std::string folder, code128;
    bool withCode = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--folder") == 0 && i + 1 < argc) {
            folder = argv[++i];
        } else if (std::strcmp(argv[i], "--code128") == 0 && i + 1 < argc) {
            code128 = argv[++i];
            withCode = true;
        } else {
            return Usage();
        }
    }
    if (folder.empty()) return Usage();

    std::vector<std::uint8_t> rows = Ruler();
    if (withCode) {
        std::string error;
        const std::vector<std::uint8_t> symbol = Barcode(code128, &error);
        if (symbol.empty()) {
            std::fprintf(stderr, "lineprn: %s\n", error.c_str());
            return 1;
        }
        rows.insert(rows.end(), symbol.begin(), symbol.end());
    }
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "lineprn: %s is no folder\n", folder.c_str());
        return 1;
    }
    setenv("KOV_DUMP_DIR", folder.c_str(), 1);
    if (KovLinePrnBmpPathSet(folder.c_str()) != 0) {
        std::fprintf(stderr, "lineprn: folder name too long\n");
        return 1;
    }
    const int h = KovLinePrnOpen(KOVLINEPRN_ID_VIRTUAL);
    if (h == 0) {
        std::fprintf(stderr, "lineprn: the virtual printer cannot be opened\n");
        return 1;
    }
    const int total = static_cast<int>(rows.size()) / kLine;
    int result = 0;
    for (int y = 0; y < total && result >= 0; y += kBandRows) {
        const int n = std::min(kBandRows, total - y);
        result = KovLinePrnWriteToPrinterBuffer(h, n * kLine, rows.data() + static_cast<std::size_t>(y) * kLine, kLine);
    }
    if (result >= 0) result = KovLinePrnFlush(h, nullptr);
    KovLinePrnClose(h);
    if (result < 0) {
        std::fprintf(stderr, "lineprn: printing failed (%d)\n", result);
        return 1;
    }
    const char last = folder.back();
    std::printf("%s%sprn100_0001.bmp\n", folder.c_str(), last == '/' || last == '\\' ? "" : "/");
    return 0;
}
