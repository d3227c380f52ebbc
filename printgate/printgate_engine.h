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

    virtual int32_t OptionalPreInit(const CQnString& configFile) = 0;
    virtual int32_t Init() = 0;
    virtual int32_t Exit() = 0;
    virtual int32_t Open(const CQnString& deviceName, uint32_t* insthdl, CQnString& err) = 0;
    virtual int32_t Close(uint32_t* insthdl, CQnString& err) = 0;
    virtual int32_t Claim(uint32_t* insthdl, uint32_t timeoutMs, CQnString& err) = 0;
    virtual int32_t ReleaseDevice(uint32_t* insthdl, CQnString& err) = 0;
    virtual int32_t UpdateFirmware(uint32_t* insthdl, const CQnFilePath& file, CQnString& err) = 0;
    virtual int32_t GetRecEmpty(uint32_t* insthdl, bool& paperOut, CQnString& err, bool& noLabel) = 0;
    virtual int32_t GetCoverOpen(uint32_t* insthdl, bool& coverOpen, CQnString& err) = 0;
    virtual int32_t GetRecEmptyAndCoverOpen(uint32_t* insthdl, bool& paperOut, CQnString& err,
                                            bool& noLabel, bool& coverOpen) = 0;
    virtual int32_t GetRecNearEnd(uint32_t* insthdl, bool& nearEnd, CQnString& err) = 0;
    virtual int32_t SetBitmap(uint32_t* insthdl, uint32_t number, const CQnFilePath& file, int32_t width,
                              int32_t alignment, CQnString& err) = 0;
    virtual int32_t PrintBitmap(uint32_t* insthdl, const CQnFilePath& file, uint32_t width,
                                uint32_t alignment, CQnString& err) = 0;
    virtual int32_t PrintBarcode(uint32_t* insthdl, const char* data, uint32_t length, int32_t symbology,
                                 uint32_t height, uint32_t width, int32_t alignment, int32_t textPosition,
                                 int32_t* extendedError, CQnString& err) = 0;
    virtual bool ValidateEscString(uint32_t* insthdl, const char* data, uint32_t length, CQnString& err) = 0;
    virtual int32_t SetLogo(uint32_t* insthdl, int32_t location, const char* data, uint32_t length,
                            CQnString& err) = 0;
    virtual int32_t PrintNormal(uint32_t* insthdl, const char* data, uint32_t length, int32_t* extendedError,
                                CQnString& err) = 0;
    virtual int32_t CheckHealth(uint32_t* insthdl, int32_t level, bool& healthy, CQnString& err) = 0;
    virtual int32_t CompareFirmwareVersion(uint32_t* insthdl, const CQnFilePath& file, uint8_t& result,
                                           CQnString& err) = 0;
    virtual int32_t DirectIO(uint32_t* insthdl, int32_t* command, int32_t* data, CQnString& text,
                             CQnString& err) = 0;
    virtual int32_t PageModePrint(uint32_t* insthdl, int32_t control, CQnString& err) = 0;
    virtual int32_t GetFontTypefaceList(uint32_t* insthdl, CQnString& list) = 0;
    virtual int32_t Test(uint32_t* insthdl, const CQnString& testName) = 0;
    virtual int32_t ClearPrintArea(uint32_t* insthdl, CQnString& err) = 0;
    virtual int32_t GetDeviceEnabled(uint32_t* insthdl, bool& enabled, CQnString& err) = 0;
    virtual int32_t SetDeviceEnabled(uint32_t* insthdl, bool enable, CQnString& err) = 0;
    virtual int32_t GetState(uint32_t* insthdl, int32_t& state, CQnString& err) = 0;
    virtual int32_t GetCheckHealthText(uint32_t* insthdl, CQnString& text) = 0;
    virtual int32_t TransactionPrint(uint32_t* insthdl, int32_t control, CQnString& err) = 0;
    virtual int32_t GetRecLineChars(uint32_t* insthdl, int32_t& characters, CQnString& err) = 0;
    virtual int32_t SetRecLineChars(uint32_t* insthdl, int32_t characters, CQnString& err) = 0;
    virtual int32_t GetRecLineCharsList(uint32_t* insthdl, CQnString& list) = 0;
    virtual int32_t GetClaimed(uint32_t* insthdl, bool& claimed, CQnString& err) = 0;
    virtual int32_t GetRecLinesToPaperCut(uint32_t* insthdl, uint32_t& lines, CQnString& err) = 0;
    virtual int32_t GetPageModeVerticalPosition(uint32_t* insthdl, int32_t& position, CQnString& err) = 0;
    virtual int32_t SetPageModeVerticalPosition(uint32_t* insthdl, int32_t position, CQnString& err) = 0;
    virtual int32_t AsyncMode(uint32_t* insthdl, bool enable, CQnString& err) = 0;
    virtual int32_t PrintMemoryBitmap(uint32_t* insthdl, const uint8_t* data, uint32_t size, uint32_t type,
                                      uint32_t width, uint32_t alignment, CQnString& err) = 0;
    virtual int32_t FeedAndCutPaper(uint32_t* insthdl, int32_t percentage, uint32_t lines,
                                    CQnString& err) = 0;
    // Milliseconds since system start (the engine's clock of this build).
    virtual uint64_t GetMsSinceBoot() = 0;
    // Nanoseconds since system start (CLOCK_BOOTTIME).
    virtual uint64_t GetNsSinceBoot() = 0;
};

// The engine linked into printgate.
class PrintgateLinkedEngine final : public PrintgateEngine {
public:
    int32_t OptionalPreInit(const CQnString& configFile) override;
    int32_t Init() override;
    int32_t Exit() override;
    int32_t Open(const CQnString& deviceName, uint32_t* insthdl, CQnString& err) override;
    int32_t Close(uint32_t* insthdl, CQnString& err) override;
    int32_t Claim(uint32_t* insthdl, uint32_t timeoutMs, CQnString& err) override;
    int32_t ReleaseDevice(uint32_t* insthdl, CQnString& err) override;
    int32_t UpdateFirmware(uint32_t* insthdl, const CQnFilePath& file, CQnString& err) override;
    int32_t GetRecEmpty(uint32_t* insthdl, bool& paperOut, CQnString& err, bool& noLabel) override;
    int32_t GetCoverOpen(uint32_t* insthdl, bool& coverOpen, CQnString& err) override;
    int32_t GetRecEmptyAndCoverOpen(uint32_t* insthdl, bool& paperOut, CQnString& err, bool& noLabel,
                                    bool& coverOpen) override;
    int32_t GetRecNearEnd(uint32_t* insthdl, bool& nearEnd, CQnString& err) override;
    int32_t SetBitmap(uint32_t* insthdl, uint32_t number, const CQnFilePath& file, int32_t width,
                      int32_t alignment, CQnString& err) override;
    int32_t PrintBitmap(uint32_t* insthdl, const CQnFilePath& file, uint32_t width, uint32_t alignment,
                        CQnString& err) override;
    int32_t PrintBarcode(uint32_t* insthdl, const char* data, uint32_t length, int32_t symbology, uint32_t height,
                         uint32_t width, int32_t alignment, int32_t textPosition, int32_t* extendedError,
                         CQnString& err) override;
    bool ValidateEscString(uint32_t* insthdl, const char* data, uint32_t length, CQnString& err) override;
    int32_t SetLogo(uint32_t* insthdl, int32_t location, const char* data, uint32_t length,
                    CQnString& err) override;
    int32_t PrintNormal(uint32_t* insthdl, const char* data, uint32_t length, int32_t* extendedError,
                        CQnString& err) override;
    int32_t CheckHealth(uint32_t* insthdl, int32_t level, bool& healthy, CQnString& err) override;
    int32_t CompareFirmwareVersion(uint32_t* insthdl, const CQnFilePath& file, uint8_t& result,
                                   CQnString& err) override;
    int32_t DirectIO(uint32_t* insthdl, int32_t* command, int32_t* data, CQnString& text,
                     CQnString& err) override;
    int32_t PageModePrint(uint32_t* insthdl, int32_t control, CQnString& err) override;
    int32_t GetFontTypefaceList(uint32_t* insthdl, CQnString& list) override;
    int32_t Test(uint32_t* insthdl, const CQnString& testName) override;
    int32_t ClearPrintArea(uint32_t* insthdl, CQnString& err) override;
    int32_t GetDeviceEnabled(uint32_t* insthdl, bool& enabled, CQnString& err) override;
    int32_t SetDeviceEnabled(uint32_t* insthdl, bool enable, CQnString& err) override;
    int32_t GetState(uint32_t* insthdl, int32_t& state, CQnString& err) override;
    int32_t GetCheckHealthText(uint32_t* insthdl, CQnString& text) override;
    int32_t TransactionPrint(uint32_t* insthdl, int32_t control, CQnString& err) override;
    int32_t GetRecLineChars(uint32_t* insthdl, int32_t& characters, CQnString& err) override;
    int32_t SetRecLineChars(uint32_t* insthdl, int32_t characters, CQnString& err) override;
    int32_t GetRecLineCharsList(uint32_t* insthdl, CQnString& list) override;
    int32_t GetClaimed(uint32_t* insthdl, bool& claimed, CQnString& err) override;
    int32_t GetRecLinesToPaperCut(uint32_t* insthdl, uint32_t& lines, CQnString& err) override;
    int32_t GetPageModeVerticalPosition(uint32_t* insthdl, int32_t& position, CQnString& err) override;
    int32_t SetPageModeVerticalPosition(uint32_t* insthdl, int32_t position, CQnString& err) override;
    int32_t AsyncMode(uint32_t* insthdl, bool enable, CQnString& err) override;
    int32_t PrintMemoryBitmap(uint32_t* insthdl, const uint8_t* data, uint32_t size, uint32_t type, uint32_t width,
                              uint32_t alignment, CQnString& err) override;
    int32_t FeedAndCutPaper(uint32_t* insthdl, int32_t percentage, uint32_t lines, CQnString& err) override;
    uint64_t GetMsSinceBoot() override;
    uint64_t GetNsSinceBoot() override;
};

}  // namespace printgate
