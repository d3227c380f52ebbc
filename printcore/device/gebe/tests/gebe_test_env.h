// The GeBE simulator behind the back-end: its control functions through the
// test's own handle on libGebeUsbControl.so, one printer in printer mode,
// and helpers to look at what the printer got.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "printcore/device/backendtest/backend_test_env.h"
#include "printcore/device/backendtest/record_checks.h"
#include "printcore/device/gebe/kovgebe.h"
#include "printcore/device/kovlineprn_internal.h"
#include "printcore/device/testing/kovlineprn_testing.h"

namespace gebetest {

// Lets tests steer a simulated GeBE printer and read back what the back-end sent to it. Load opens
// the simulator library and fills the function pointers by symbol name, so no pointer may be
// called before Load has succeeded. GebeTest sets KOV_LIB_DIR to the folder that Load opens from,
// which lets both sides work on one simulator state. A test arranges the simulator through sim_,
// calls Open, drives the printer and then checks Write, WritesText, Job or Events.
struct GebeSim : kov::backend_test::SimLibrary {
    void (*Reset)() = nullptr;
    int (*PrinterAdd)(const char*, int) = nullptr;
    int (*ProductGet)(int) = nullptr;
    void (*DotsSet)(int, int) = nullptr;
    void (*TypeSet)(int, const char*) = nullptr;
    void (*VersionSet)(int, const char*, const char*) = nullptr;
    void (*StatusSet)(int, int, int, int) = nullptr;
    void (*StatusModeSet)(int, int) = nullptr;
    void (*ParameterSet)(int, int, long long) = nullptr;
    void (*OutputPush)(int, const std::uint8_t*, int) = nullptr;
    void (*BootKeySet)(const std::uint8_t*) = nullptr;
    void (*BootPacketSet)(int) = nullptr;
    void (*BootActiveValueSet)(int) = nullptr;
    void (*BootFirmwareSizeSet)(int, int) = nullptr;
    int (*BootReceivedGet)(int, std::uint8_t*, int) = nullptr;
    int (*EventsGet)(int, char*, int) = nullptr;
    int (*WriteCount)(int) = nullptr;
    int (*WriteGet)(int, int, std::uint8_t*, int) = nullptr;
    int (*JobCount)(int) = nullptr;
    int (*JobGet)(int, int, std::uint8_t*, int) = nullptr;

    void Load() {
        // Open comes from SimLibrary; the macro leaves Load after a failed open, so the lookups
        // below do not run without a library.
        ASSERT_NO_FATAL_FAILURE(Open(GEBE_SIM_DIR "/libGebeUsbControl.so"));
        Get("GebeSimReset", &Reset);
        Get("GebeSimPrinterAdd", &PrinterAdd);
        Get("GebeSimProductGet", &ProductGet);
        Get("GebeSimDotsSet", &DotsSet);
        Get("GebeSimTypeSet", &TypeSet);
        Get("GebeSimVersionSet", &VersionSet);
        Get("GebeSimStatusSet", &StatusSet);
        Get("GebeSimStatusModeSet", &StatusModeSet);
        Get("GebeSimParameterSet", &ParameterSet);
        Get("GebeSimOutputPush", &OutputPush);
        Get("GebeSimBootKeySet", &BootKeySet);
        Get("GebeSimBootPacketSet", &BootPacketSet);
        Get("GebeSimBootActiveValueSet", &BootActiveValueSet);
        Get("GebeSimBootFirmwareSizeSet", &BootFirmwareSizeSet);
        Get("GebeSimBootReceivedGet", &BootReceivedGet);
        Get("GebeSimEventsGet", &EventsGet);
        Get("GebeSimWriteCount", &WriteCount);
        Get("GebeSimWriteGet", &WriteGet);
        Get("GebeSimJobCount", &JobCount);
        Get("GebeSimJobGet", &JobGet);
    }
    // Asks twice: a call with no buffer yields the size, the second fills the bytes. A negative
    // answer is clamped to 0 and gives an empty vector.
    std::vector<std::uint8_t> Write(int printer, int n) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max(WriteGet(printer, n, nullptr, 0), 0)));
        WriteGet(printer, n, bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    }
    // Every write from index first on, as text (non-printing bytes as "<XX>").
    std::string WritesText(int printer, int first = 0) {
        // The bar closes each write, so the split into writes shows in the text: a write of 1B 40
        // followed by a write of 41 gives "<1B>@|A|".
        std::string out;
        for (int i = first; i < WriteCount(printer); ++i) {
            for (std::uint8_t b : Write(printer, i)) {
                if (b >= 0x20 && b < 0x7F) {
                    out += static_cast<char>(b);
                } else {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "<%02X>", b);
                    out += hex;
                }
            }
            out += "|";
        }
        return out;
    }
    std::vector<std::uint8_t> Job(int printer, int n) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max(JobGet(printer, n, nullptr, 0), 0)));
        JobGet(printer, n, bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    }
    std::string Events(int printer) {
        // One zeroed element more than the reported length keeps the buffer non-empty even for 0
        // or a negative answer, and the returned string ends at the first zero byte.
        std::vector<char> text(static_cast<std::size_t>(std::max(EventsGet(printer, nullptr, 0), 0)) + 1);
        EventsGet(printer, text.data(), static_cast<int>(text.size()));
        return text.data();
    }
};

class GebeTest : public kov::backend_test::PrinterTest {
protected:
    void SetUp() override {
        PrinterTest::SetUp();
        setenv("KOV_LIB_DIR", GEBE_SIM_DIR, 1);
        ASSERT_NO_FATAL_FAILURE(sim_.Load());
        sim_.Reset();
        printer_ = sim_.PrinterAdd("GB0001", GEBE_PRINTER_MODE);
    }
    void TearDown() override {
        // The printer closes while the simulator is still loaded, and Reset is called through a
        // pointer into the library, so it must precede Close.
        ClosePrinter();
        sim_.Reset();
        sim_.Close();
        unsetenv("KOV_LIB_DIR");
        PrinterTest::TearDown();
    }
    // SetUp leaves the printer closed, so a test can set version, status or parameters before the
    // back-end sees them.
    void Open() { OpenPrinter(KOVLINEPRN_ID_GEBE1); }
    GebeSim sim_;
    int printer_ = 0;
};

}  // namespace gebetest
