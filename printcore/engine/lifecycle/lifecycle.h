// What the instance lifecycle, status, transaction, firmware, health-check
// and enumeration exports offer the rest of the engine beside the exports
// themselves (printcore_exports.h): the calls of the health check (a test
// may record them), the driver capability texts, the 60-byte enumeration
// entry and the file comparison of the self test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "quarn/qn_string.h"

// ---- the health check's calls ----------------------------------------------------------
// What the external health check calls to print its ticket (a test may
// record them). A null member calls the engine function of the same name.
struct PrintcoreHealthCalls {
    std::int32_t (*printNormal)(std::uint32_t* insthdl, const char* data, std::uint32_t length,
                                std::int32_t* extendedError, CQnString& errorText) = nullptr;
    std::int32_t (*printBarcode)(std::uint32_t* insthdl, const char* data, std::uint32_t length,
                                 std::int32_t symbology, std::uint32_t height, std::uint32_t width,
                                 std::int32_t alignment, std::int32_t textPosition, std::int32_t* extendedError,
                                 CQnString& errorText) = nullptr;
    std::int32_t (*setRecLineChars)(std::uint32_t* insthdl, std::int32_t characters, CQnString& errorText) = nullptr;
    std::int32_t (*directIO)(std::uint32_t* insthdl, std::int32_t* command, std::int32_t* data, CQnString& text,
                             CQnString& errorText) = nullptr;
    std::int32_t (*clearPrintArea)(std::uint32_t* insthdl, CQnString& errorText) = nullptr;
    // Appends the numbers of the fonts 1..54 that hold the character.
    void (*listFontsWithChar)(std::uint32_t* insthdl, CQnString& list, std::uint32_t codePoint) = nullptr;
};
// Copies the table; nullptr goes back to the exports.
void PrintcoreHealthCallsSet(const PrintcoreHealthCalls* calls);

// ---- driver capability texts ------------------------------------------------------------
// A capability value of 1 is stored as "TRUE", every other value as "FALSE".
CQnString PrintcoreDriverCapText(std::int16_t value);
// Only the exact text "TRUE" counts as true.
bool PrintcoreDriverCapIsTrue(const CQnString& text);

// ---- enumeration ----------------------------------------------------------------------------
// One listed printer as PrintcoreEnumPrinters writes it: 60 bytes,
// little-endian numbers, NUL-terminated names.
struct PrintcorePrinterEntry {
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::uint16_t interfaceKind;  // the printer kind the line-printer library reports
    char logicalName[3];          // the device name PrintcoreOpen accepts
    char physicalName[51];        // "VPrinter1", "R5Printer2", ...
};
static_assert(sizeof(PrintcorePrinterEntry) == 60);
static_assert(offsetof(PrintcorePrinterEntry, vendorId) == 0);
static_assert(offsetof(PrintcorePrinterEntry, productId) == 2);
static_assert(offsetof(PrintcorePrinterEntry, interfaceKind) == 4);
static_assert(offsetof(PrintcorePrinterEntry, logicalName) == 6);
static_assert(offsetof(PrintcorePrinterEntry, physicalName) == 9);
constexpr std::uint32_t PRINTCORE_PRINTER_ENTRY_SIZE = 60;

// ---- self test -------------------------------------------------------------------------------
// 0 when the two open files are equal, 106 otherwise. Files longer than 66
// bytes are compared without their bytes 62..65; sizes must match.
std::int32_t PrintcoreCompareFiles(std::FILE* first, std::uint64_t firstSize, std::FILE* second,
                                   std::uint64_t secondSize);
