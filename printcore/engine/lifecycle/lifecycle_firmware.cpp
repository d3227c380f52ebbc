// Firmware compare and update of the claimed printer. Both take a path of
// which only the drive and folder count: the line-printer library picks the
// firmware file for the printer's model inside that folder. Versions
// compare as numbers (major, then minor), a major of 0 counting as 1.
#include <cstdio>

#include "printcore/device/kovlineprn.h"
#include "printcore/engine/core/engine_guards.h"
#include "printcore/engine/core/engine_printer.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/lifecycle/lifecycle_internal.h"
#include "printcore/engine/printcore_exports.h"

namespace lifecycle_firmware_detail {

// Values of the comparison result byte.
constexpr std::uint8_t kFileNewer = 1;
constexpr std::uint8_t kSame = 2;
constexpr std::uint8_t kFileOlder = 3;
constexpr std::uint8_t kUnreadable = 5;

struct Version {
    unsigned major = 0;
    unsigned minor = 0;
};

// The folder of the path, when it is absolute. A drive prefix is kept in
// the path but means nothing here: the library gets the folder without it.
bool AbsoluteFolder(const CQnFilePath& path, CQnString& folder) {
    CQnFilePath copy = path;
    copy.SetFileName("");
    folder = copy.GetDirectoryPart();
    const char* directory = folder.GetText();
    return directory[0] == '/' || directory[0] == '\\';
}

// The folder of the firmware file for an instance in the table. False with
// code set when the handle lies outside the table (the code of that check),
// the path text was refused (too long or invalid: reported, OPOS_E_ILLEGAL)
// or the path is not absolute (OPOS_E_ILLEGAL).
bool FirmwareFolderGet(uint32_t* insthdl, const char* fn, const CQnFilePath& firmwareFile, CQnString& folder,
                       std::int32_t& code, CQnString& errorText) {
    if (!PrintcoreHandleInTable(insthdl)) {
        code = PrintcoreCheckOpened(insthdl, fn, errorText);
        return false;
    }
    if (firmwareFile.IsRefused()) {
        PrintcoreReportError(fn, firmwareFile.IsTooLong() ? "firmware path too long" : "invalid firmware path",
                             errorText);
        code = OPOS_E_ILLEGAL;
        return false;
    }
    if (!AbsoluteFolder(firmwareFile, folder)) {
        code = OPOS_E_ILLEGAL;
        return false;
    }
    return true;
}

// "major.minor" as the version texts show it ("%u.%02u").
bool ParseVersion(const CQnString& text, Version& out) {
    char tail = 0;
    return std::sscanf(text.GetText(), "%u.%u%c", &out.major, &out.minor, &tail) == 2;
}

CQnString VersionText(const Version& v) {
    char text[24];
    std::snprintf(text, sizeof text, "%u.%02u", v.major, v.minor);
    return CQnString(text);
}

std::uint8_t Compare(const Version& file, const Version& printer) {
    if (file.major != printer.major) return file.major > printer.major ? kFileNewer : kFileOlder;
    if (file.minor != printer.minor) return file.minor > printer.minor ? kFileNewer : kFileOlder;
    return kSame;
}

// The comparison steps after the folder check; the result byte is set.
std::int32_t CompareVersions(std::uint32_t* h, const CQnString& folder, std::uint8_t& outcome, CQnString& text) {
    static const char* const fn = "PrintcoreCompareFirmwareVersion";
    CQnString printerText;
    CQnString ignored;
    Version printer;
    if (PrintcoreGetPrinterFirmwareVersion(h, printerText, ignored) != OPOS_SUCCESS ||
        !ParseVersion(printerText, printer)) {
        outcome = kUnreadable;
        PrintcoreReportError(fn, "Could not get Firmwareversion from printer. Printer claimed ?", text);
        return OPOS_E_EXTENDED;
    }
    KovLinePrnVersion stored{};
    if (KovLinePrnFileVersionGet(PrintcoreInstanceAt(*h).printerHandle, folder.GetText(), &stored) < 0) {
        outcome = kUnreadable;
        PrintcoreReportError(fn, "Could not get Firmwareversion from file. Check path!", text);
        return OPOS_E_EXTENDED;
    }
    const Version file{stored.major == 0 ? 1u : stored.major, stored.minor};
    PrintcoreTrace(PRINTCORE_SEV_INFO, VersionText(file) + " of file compared to Printer:" + printerText);
    outcome = Compare(file, printer);
    return OPOS_SUCCESS;
}

}  // namespace lifecycle_firmware_detail

namespace lfd = lifecycle_firmware_detail;

int32_t PrintcoreCompareFirmwareVersion(uint32_t* insthdl, const CQnFilePath& firmwareFile, uint8_t& result,
                                        CQnString& errorText) {
    static const char* const fn = "PrintcoreCompareFirmwareVersion";
    PrintcoreTrace(PRINTCORE_SEV_INFO,
                   PrintcoreLifecycleEntry(fn, PrintcoreLifecycleArg(" ,insthdl=", PrintcoreHandleValue(insthdl)) +
                                                   PrintcoreLifecycleArg(" ,path=", firmwareFile.GetFullPath()) +
                                                   PrintcoreLifecycleArg(" result=", result)));
    std::int32_t code = OPOS_SUCCESS;
    CQnString folder;
    if (lfd::FirmwareFolderGet(insthdl, fn, firmwareFile, folder, code, errorText)) {
        code = lfd::CompareVersions(insthdl, folder, result, errorText);
    }
    PrintcoreTrace(PRINTCORE_SEV_INFO, PrintcoreLifecycleExit(fn, code, PrintcoreLifecycleArg(" ,result=", result)));
    return code;
}

int32_t PrintcoreUpdateFirmware(uint32_t* insthdl, const CQnFilePath& firmwareFile, CQnString& errorText) {
    static const char* const fn = "PrintcoreUpdateFirmware";
    PrintcoreTrace(PRINTCORE_SEV_INFO,
                   PrintcoreLifecycleEntry(fn, PrintcoreLifecycleArg(" filePath=", firmwareFile.GetFullPath())));
    std::int32_t code = OPOS_SUCCESS;
    CQnString folder;
    if (lfd::FirmwareFolderGet(insthdl, fn, firmwareFile, folder, code, errorText)) {
        if ((code = PrintcoreCheckClaimed(insthdl, fn, errorText, true)) != OPOS_SUCCESS) {
            PrintcoreReportError(fn, "printer not claimed!", errorText);
        } else if (KovLinePrnDownload(PrintcoreInstanceAt(*insthdl).printerHandle, folder.GetText(), 1) != 0) {
            PrintcoreReportError(fn, "printer update error!", errorText);
            code = OPOS_E_FAILURE;
        }
    }
    PrintcoreTrace(PRINTCORE_SEV_INFO, PrintcoreLifecycleExit(fn, code));
    return code;
}
