// The engine as the request handlers see it: one virtual operation per
// exported engine function that a command calls, with the same arguments.
// PrintgateLinkedEngine forwards to the engine linked into this program;
// tests put a recording engine in its place.
#pragma once

#include <cstdint>

#include "printcore/engine/printcore_exports.h"

namespace printgate {

class PrintgateEngine {
public:
    virtual ~PrintgateEngine() = default;

    virtual int32_t OptionalPreInit(const PrintcoreString& configFile) = 0;
    virtual int32_t Init() = 0;
    virtual int32_t Exit() = 0;
    virtual int32_t Open(const PrintcoreString& deviceName, uint32_t* insthdl, PrintcoreErrorText& err) = 0;
    virtual int32_t Close(uint32_t* insthdl, PrintcoreErrorText& err) = 0;
    virtual int32_t Claim(uint32_t* insthdl, uint32_t timeoutMs, PrintcoreErrorText& err) = 0;
    virtual int32_t ReleaseDevice(uint32_t* insthdl, PrintcoreErrorText& err) = 0;
    virtual int32_t UpdateFirmware(uint32_t* insthdl, const PrintcoreFilePath& file, PrintcoreErrorText& err) = 0;
    virtual int32_t GetRecEmpty(uint32_t* insthdl, bool& paperOut, PrintcoreErrorText& err, bool& noLabel) = 0;
    virtual int32_t GetCoverOpen(uint32_t* insthdl, bool& coverOpen, PrintcoreErrorText& err) = 0;
    virtual int32_t GetRecEmptyAndCoverOpen(uint32_t* insthdl, bool& paperOut, PrintcoreErrorText& err,
                                            bool& noLabel, bool& coverOpen) = 0;
    virtual int32_t GetRecNearEnd(uint32_t* insthdl, bool& nearEnd, PrintcoreErrorText& err) = 0;
    virtual int32_t SetBitmap(uint32_t* insthdl, uint32_t number, const PrintcoreFilePath& file, int32_t width,
                              int32_t alignment, PrintcoreErrorText& err) = 0;
    virtual int32_t PrintBitmap(uint32_t* insthdl, const PrintcoreFilePath& file, uint32_t width,
                                uint32_t alignment, PrintcoreErrorText& err) = 0;
    virtual int32_t PrintBarcode(uint32_t* insthdl, const char* data, uint32_t length, int32_t symbology,
                                 uint32_t height, uint32_t width, int32_t alignment, int32_t textPosition,
                                 int32_t* extendedError, PrintcoreErrorText& err) = 0;
    virtual bool ValidateEscString(uint32_t* insthdl, const char* data, uint32_t length, PrintcoreErrorText& err) = 0;
    virtual int32_t SetLogo(uint32_t* insthdl, int32_t location, const char* data, uint32_t length,
                            PrintcoreErrorText& err) = 0;
    virtual int32_t PrintNormal(uint32_t* insthdl, const char* data, uint32_t length, int32_t* extendedError,
                                PrintcoreErrorText& err) = 0;
    virtual int32_t CheckHealth(uint32_t* insthdl, int32_t level, bool& healthy, PrintcoreErrorText& err) = 0;
    virtual int32_t CompareFirmwareVersion(uint32_t* insthdl, const PrintcoreFilePath& file, uint8_t& result,
                                           PrintcoreErrorText& err) = 0;
    virtual int32_t DirectIO(uint32_t* insthdl, int32_t* command, int32_t* data, PrintcoreString& text,
                             PrintcoreErrorText& err) = 0;
    virtual int32_t PageModePrint(uint32_t* insthdl, int32_t control, PrintcoreErrorText& err) = 0;
    virtual int32_t GetFontTypefaceList(uint32_t* insthdl, PrintcoreString& list) = 0;
    virtual int32_t Test(uint32_t* insthdl, const PrintcoreString& testName) = 0;
    virtual int32_t ClearPrintArea(uint32_t* insthdl, PrintcoreErrorText& err) = 0;
    virtual int32_t GetDeviceEnabled(uint32_t* insthdl, bool& enabled, PrintcoreErrorText& err) = 0;
    virtual int32_t SetDeviceEnabled(uint32_t* insthdl, bool enable, PrintcoreErrorText& err) = 0;
    virtual int32_t GetState(uint32_t* insthdl, int32_t& state, PrintcoreErrorText& err) = 0;
    virtual int32_t GetCheckHealthText(uint32_t* insthdl, PrintcoreString& text) = 0;
    virtual int32_t TransactionPrint(uint32_t* insthdl, int32_t control, PrintcoreErrorText& err) = 0;
    virtual int32_t GetRecLineChars(uint32_t* insthdl, int32_t& characters, PrintcoreErrorText& err) = 0;
    virtual int32_t SetRecLineChars(uint32_t* insthdl, int32_t characters, PrintcoreErrorText& err) = 0;
    virtual int32_t GetRecLineCharsList(uint32_t* insthdl, PrintcoreString& list) = 0;
    virtual int32_t GetClaimed(uint32_t* insthdl, bool& claimed, PrintcoreErrorText& err) = 0;
    virtual int32_t GetRecLinesToPaperCut(uint32_t* insthdl, uint32_t& lines, PrintcoreErrorText& err) = 0;
    virtual int32_t GetPageModeVerticalPosition(uint32_t* insthdl, int32_t& position, PrintcoreErrorText& err) = 0;
    virtual int32_t SetPageModeVerticalPosition(uint32_t* insthdl, int32_t position, PrintcoreErrorText& err) = 0;
    virtual int32_t AsyncMode(uint32_t* insthdl, bool enable, PrintcoreErrorText& err) = 0;
    virtual int32_t PrintMemoryBitmap(uint32_t* insthdl, const uint8_t* data, uint32_t size, uint32_t type,
                                      uint32_t width, uint32_t alignment, PrintcoreErrorText& err) = 0;
    virtual int32_t FeedAndCutPaper(uint32_t* insthdl, int32_t percentage, uint32_t lines,
                                    PrintcoreErrorText& err) = 0;
    // Milliseconds since system start (the engine's clock of this build).
    virtual uint64_t GetMsSinceBoot() = 0;
    // Nanoseconds since system start (CLOCK_BOOTTIME).
    virtual uint64_t GetNsSinceBoot() = 0;
};

// The engine linked into printgate.
class PrintgateLinkedEngine final : public PrintgateEngine {
public:
    int32_t OptionalPreInit(const PrintcoreString& configFile) override;
    int32_t Init() override;
    int32_t Exit() override;
    int32_t Open(const PrintcoreString& deviceName, uint32_t* insthdl, PrintcoreErrorText& err) override;
    int32_t Close(uint32_t* insthdl, PrintcoreErrorText& err) override;
    int32_t Claim(uint32_t* insthdl, uint32_t timeoutMs, PrintcoreErrorText& err) override;
    int32_t ReleaseDevice(uint32_t* insthdl, PrintcoreErrorText& err) override;
    int32_t UpdateFirmware(uint32_t* insthdl, const PrintcoreFilePath& file, PrintcoreErrorText& err) override;
    int32_t GetRecEmpty(uint32_t* insthdl, bool& paperOut, PrintcoreErrorText& err, bool& noLabel) override;
    int32_t GetCoverOpen(uint32_t* insthdl, bool& coverOpen, PrintcoreErrorText& err) override;
    int32_t GetRecEmptyAndCoverOpen(uint32_t* insthdl, bool& paperOut, PrintcoreErrorText& err, bool& noLabel,
                                    bool& coverOpen) override;
    int32_t GetRecNearEnd(uint32_t* insthdl, bool& nearEnd, PrintcoreErrorText& err) override;
    int32_t SetBitmap(uint32_t* insthdl, uint32_t number, const PrintcoreFilePath& file, int32_t width,
                      int32_t alignment, PrintcoreErrorText& err) override;
    int32_t PrintBitmap(uint32_t* insthdl, const PrintcoreFilePath& file, uint32_t width, uint32_t alignment,
                        PrintcoreErrorText& err) override;
    int32_t PrintBarcode(uint32_t* insthdl, const char* data, uint32_t length, int32_t symbology, uint32_t height,
                         uint32_t width, int32_t alignment, int32_t textPosition, int32_t* extendedError,
                         PrintcoreErrorText& err) override;
    bool ValidateEscString(uint32_t* insthdl, const char* data, uint32_t length, PrintcoreErrorText& err) override;
    int32_t SetLogo(uint32_t* insthdl, int32_t location, const char* data, uint32_t length,
                    PrintcoreErrorText& err) override;
    int32_t PrintNormal(uint32_t* insthdl, const char* data, uint32_t length, int32_t* extendedError,
                        PrintcoreErrorText& err) override;
    int32_t CheckHealth(uint32_t* insthdl, int32_t level, bool& healthy, PrintcoreErrorText& err) override;
    int32_t CompareFirmwareVersion(uint32_t* insthdl, const PrintcoreFilePath& file, uint8_t& result,
                                   PrintcoreErrorText& err) override;
    int32_t DirectIO(uint32_t* insthdl, int32_t* command, int32_t* data, PrintcoreString& text,
                     PrintcoreErrorText& err) override;
    int32_t PageModePrint(uint32_t* insthdl, int32_t control, PrintcoreErrorText& err) override;
    int32_t GetFontTypefaceList(uint32_t* insthdl, PrintcoreString& list) override;
    int32_t Test(uint32_t* insthdl, const PrintcoreString& testName) override;
    int32_t ClearPrintArea(uint32_t* insthdl, PrintcoreErrorText& err) override;
    int32_t GetDeviceEnabled(uint32_t* insthdl, bool& enabled, PrintcoreErrorText& err) override;
    int32_t SetDeviceEnabled(uint32_t* insthdl, bool enable, PrintcoreErrorText& err) override;
    int32_t GetState(uint32_t* insthdl, int32_t& state, PrintcoreErrorText& err) override;
    int32_t GetCheckHealthText(uint32_t* insthdl, PrintcoreString& text) override;
    int32_t TransactionPrint(uint32_t* insthdl, int32_t control, PrintcoreErrorText& err) override;
    int32_t GetRecLineChars(uint32_t* insthdl, int32_t& characters, PrintcoreErrorText& err) override;
    int32_t SetRecLineChars(uint32_t* insthdl, int32_t characters, PrintcoreErrorText& err) override;
    int32_t GetRecLineCharsList(uint32_t* insthdl, PrintcoreString& list) override;
    int32_t GetClaimed(uint32_t* insthdl, bool& claimed, PrintcoreErrorText& err) override;
    int32_t GetRecLinesToPaperCut(uint32_t* insthdl, uint32_t& lines, PrintcoreErrorText& err) override;
    int32_t GetPageModeVerticalPosition(uint32_t* insthdl, int32_t& position, PrintcoreErrorText& err) override;
    int32_t SetPageModeVerticalPosition(uint32_t* insthdl, int32_t position, PrintcoreErrorText& err) override;
    int32_t AsyncMode(uint32_t* insthdl, bool enable, PrintcoreErrorText& err) override;
    int32_t PrintMemoryBitmap(uint32_t* insthdl, const uint8_t* data, uint32_t size, uint32_t type, uint32_t width,
                              uint32_t alignment, PrintcoreErrorText& err) override;
    int32_t FeedAndCutPaper(uint32_t* insthdl, int32_t percentage, uint32_t lines, PrintcoreErrorText& err) override;
    uint64_t GetMsSinceBoot() override;
    uint64_t GetNsSinceBoot() override;
};

}  // namespace printgate
