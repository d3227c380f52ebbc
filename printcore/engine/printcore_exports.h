// The exported interface of the print engine: every function that a host
// (printgate, or any program that links printcore) calls. Each one follows the
// UnifiedPOS printer operation it is named after.
//
// Conventions:
// - The first argument is a pointer to the 32-bit instance handle (the value
//   that PrintcoreOpen hands out, 1 to 19; 20 means "no instance").
// - The last argument is the error text, filled with the engine's message.
// - The result is an OPOS result code (0 success, 101 closed, 103 not
//   claimed, 105 disabled, 106 illegal, 109 no such device, 111 failure,
//   114 extended, ...) unless the function says otherwise.
// - OPOS "long" values are int32_t; unsigned values are uint32_t.
#pragma once

#include <cstdint>
#include <string>

// The engine's text type. The framework's shared-buffer string (CQnString)
// takes this place once it exists; it holds UTF-8 like std::string, so the
// callers need no change beyond the alias.
using PrintcoreString = std::string;
// The error text out-parameter of every export (a CQnString in the framework).
using PrintcoreErrorText = PrintcoreString;
// A file path argument (the framework's CQnFilePath, parsed as a file path).
// Until the framework lands it carries the path text as the caller gave it.
using PrintcoreFilePath = std::string;

// ---- Library lifecycle -----------------------------------------------------
// Remembers a configuration file for the next PrintcoreInit; 106 when empty.
int32_t PrintcoreOptionalPreInit(const PrintcoreString& configFile);
// Starts the engine (Kel, framework, trace writer, paths, render device).
int32_t PrintcoreInit();
// Stops the engine.
int32_t PrintcoreExit();

// ---- Instance lifecycle ----------------------------------------------------
// On entry *insthdl is a requested slot (0 or 20 asks for a free one); on
// success it receives the chosen slot.
int32_t PrintcoreOpen(const PrintcoreString& deviceName, uint32_t* insthdl, PrintcoreErrorText& errorText);
// Closes the instance; sets *insthdl to 20.
int32_t PrintcoreClose(uint32_t* insthdl, PrintcoreErrorText& errorText);
int32_t PrintcoreClaim(uint32_t* insthdl, uint32_t timeoutMs, PrintcoreErrorText& errorText);
int32_t PrintcoreReleaseDevice(uint32_t* insthdl, PrintcoreErrorText& errorText);
int32_t PrintcoreSetDeviceEnabled(uint32_t* insthdl, bool enable, PrintcoreErrorText& errorText);
int32_t PrintcoreGetDeviceEnabled(uint32_t* insthdl, bool& enabled, PrintcoreErrorText& errorText);
int32_t PrintcoreGetClaimed(uint32_t* insthdl, bool& claimed, PrintcoreErrorText& errorText);
int32_t PrintcoreGetState(uint32_t* insthdl, int32_t& state, PrintcoreErrorText& errorText);
// Stores the asynchronous-mode flag of the instance.
int32_t PrintcoreAsyncMode(uint32_t* insthdl, bool enable, PrintcoreErrorText& errorText);

// ---- Status ----------------------------------------------------------------
int32_t PrintcoreGetRecEmpty(uint32_t* insthdl, bool& paperOut, PrintcoreErrorText& errorText, bool& noLabelFound);
int32_t PrintcoreGetCoverOpen(uint32_t* insthdl, bool& coverOpen, PrintcoreErrorText& errorText);
int32_t PrintcoreGetRecEmptyAndCoverOpen(uint32_t* insthdl, bool& paperOut, PrintcoreErrorText& errorText,
                                         bool& noLabelFound, bool& coverOpen);
int32_t PrintcoreGetRecNearEnd(uint32_t* insthdl, bool& nearEnd, PrintcoreErrorText& errorText);
int32_t PrintcoreGetRecLinesToPaperCut(uint32_t* insthdl, uint32_t& lines, PrintcoreErrorText& errorText);

// ---- Health check ----------------------------------------------------------
int32_t PrintcoreCheckHealth(uint32_t* insthdl, int32_t level, bool& healthy, PrintcoreErrorText& errorText);
// Copies the instance's health-check text; it has no error text.
int32_t PrintcoreGetCheckHealthText(uint32_t* insthdl, PrintcoreString& text);

// ---- Printing --------------------------------------------------------------
// length 0 means "up to the first NUL"; *extendedError receives the extended
// result code (0 on success) that goes with 114.
int32_t PrintcorePrintNormal(uint32_t* insthdl, const char* data, uint32_t length, int32_t* extendedError,
                             PrintcoreErrorText& errorText);
int32_t PrintcorePrintBarcode(uint32_t* insthdl, const char* data, uint32_t length, int32_t symbology,
                              uint32_t height, uint32_t width, int32_t alignment, int32_t textPosition,
                              int32_t* extendedError, PrintcoreErrorText& errorText);
// True when the text is valid UPOS print data.
bool PrintcoreValidateEscString(uint32_t* insthdl, const char* data, uint32_t length, PrintcoreErrorText& errorText);
int32_t PrintcoreSetLogo(uint32_t* insthdl, int32_t location, const char* data, uint32_t length,
                         PrintcoreErrorText& errorText);
int32_t PrintcoreSetBitmap(uint32_t* insthdl, uint32_t bitmapNumber, const PrintcoreFilePath& file, int32_t width,
                           int32_t alignment, PrintcoreErrorText& errorText);
int32_t PrintcorePrintBitmap(uint32_t* insthdl, const PrintcoreFilePath& file, uint32_t width, uint32_t alignment,
                             PrintcoreErrorText& errorText);
// Reads exactly size bytes from data.
int32_t PrintcorePrintMemoryBitmap(uint32_t* insthdl, const uint8_t* data, uint32_t size, uint32_t type,
                                   uint32_t width, uint32_t alignment, PrintcoreErrorText& errorText);

// ---- Page mode, transactions, paper cut -----------------------------------
int32_t PrintcorePageModePrint(uint32_t* insthdl, int32_t control, PrintcoreErrorText& errorText);
int32_t PrintcoreClearPrintArea(uint32_t* insthdl, PrintcoreErrorText& errorText);
int32_t PrintcoreGetPageModeVerticalPosition(uint32_t* insthdl, int32_t& position, PrintcoreErrorText& errorText);
int32_t PrintcoreSetPageModeVerticalPosition(uint32_t* insthdl, int32_t position, PrintcoreErrorText& errorText);
int32_t PrintcoreTransactionPrint(uint32_t* insthdl, int32_t control, PrintcoreErrorText& errorText);
// Feeds lines (when not 0), then cuts with the percentage.
int32_t PrintcoreFeedAndCutPaper(uint32_t* insthdl, int32_t percentage, uint32_t lines,
                                 PrintcoreErrorText& errorText);

// ---- Line width ------------------------------------------------------------
int32_t PrintcoreGetRecLineChars(uint32_t* insthdl, int32_t& characters, PrintcoreErrorText& errorText);
int32_t PrintcoreSetRecLineChars(uint32_t* insthdl, int32_t characters, PrintcoreErrorText& errorText);
// The supported line widths as a comma-separated text; it has no error text.
int32_t PrintcoreGetRecLineCharsList(uint32_t* insthdl, PrintcoreString& list);

// ---- DirectIO --------------------------------------------------------------
// Runs one DirectIO command; may change *data and text.
int32_t PrintcoreDirectIO(uint32_t* insthdl, int32_t* command, int32_t* data, PrintcoreString& text,
                          PrintcoreErrorText& errorText);

// ---- Firmware --------------------------------------------------------------
int32_t PrintcoreCompareFirmwareVersion(uint32_t* insthdl, const PrintcoreFilePath& firmwareFile, uint8_t& result,
                                        PrintcoreErrorText& errorText);
int32_t PrintcoreUpdateFirmware(uint32_t* insthdl, const PrintcoreFilePath& firmwareFile,
                                PrintcoreErrorText& errorText);

// ---- Enumeration and self test --------------------------------------------
// Fills buffer (bufferSize bytes, 60 bytes an entry) with the connected
// printers and returns the number of entries written.
int32_t PrintcoreEnumPrinters(uint8_t* buffer, uint32_t bufferSize);
// Compares every file of testFolder with its namesake in testFolder/ref.
int32_t PrintcoreTest2(uint32_t* insthdl, const PrintcoreString& testFolder, PrintcoreErrorText& errorText);

// ---- Legal-metrology zone checks of a layout loaded for checking ----------
int32_t PrintcoreCZSetFields(PrintcoreString fieldList, PrintcoreErrorText& errorText);
// Exchanges the only-accept-files-with-calibration-zone flag with *flag.
int32_t PrintcoreCZOnlyAcceptFilesWithCZone(bool* flag);
int32_t PrintcoreCZLoadLayoutForCheck(PrintcoreFilePath layoutFile, PrintcoreErrorText& errorText);
// The first argument is not used.
int32_t PrintcoreCZCheckCurrentLayoutCalibzone(uint32_t* unused, PrintcoreErrorText& errorText);
int32_t PrintcoreCZCheckCurrentLayoutHeadzone(PrintcoreErrorText& errorText);

// ---- Additions of the printgate build -------------------------------------
// The names of the fonts the engine can print with, appended to list; always 0.
int32_t PrintcoreGetFontTypefaceList(uint32_t* insthdl, PrintcoreString& list);
// Runs the file-comparison self test on testPath; its error text is dropped.
int32_t PrintcoreTest(uint32_t* insthdl, const PrintcoreString& testPath);
// Milliseconds since the system started (counting suspended time).
uint64_t PrintcoreGetMsSinceBoot();
