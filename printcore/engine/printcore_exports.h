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
// - Texts are the framework's UTF-8 strings (CQnString), paths its parsed
//   file paths (CQnFilePath).
// - Every export has C linkage and its plain name; libprintcore.so exports
//   these names and nothing else.
// - The exports run one at a time: a host serialises its calls (printgate
//   calls them from its one request thread). Only label rendering takes a
//   lock of its own.
#pragma once

#include <cstdint>

#include "quarn/qn_filepath.h"
#include "quarn/qn_string.h"

extern "C" {

// ---- Library lifecycle -----------------------------------------------------
// Remembers a configuration file for the next PrintcoreInit; 106 when empty.
int32_t PrintcoreOptionalPreInit(const CQnString& configFile);
// Starts the engine (Kel, framework, trace writer, paths, render device).
int32_t PrintcoreInit();
// Stops the engine.
int32_t PrintcoreExit();

// ---- Instance lifecycle ----------------------------------------------------
// On entry *insthdl is a requested slot (0 or 20 asks for a free one); on
// success it receives the chosen slot.
int32_t PrintcoreOpen(const CQnString& deviceName, uint32_t* insthdl, CQnString& errorText);
// Closes the instance; sets *insthdl to 20.
int32_t PrintcoreClose(uint32_t* insthdl, CQnString& errorText);
int32_t PrintcoreClaim(uint32_t* insthdl, uint32_t timeoutMs, CQnString& errorText);
int32_t PrintcoreReleaseDevice(uint32_t* insthdl, CQnString& errorText);
int32_t PrintcoreSetDeviceEnabled(uint32_t* insthdl, bool enable, CQnString& errorText);
int32_t PrintcoreGetDeviceEnabled(uint32_t* insthdl, bool& enabled, CQnString& errorText);
int32_t PrintcoreGetClaimed(uint32_t* insthdl, bool& claimed, CQnString& errorText);
int32_t PrintcoreGetState(uint32_t* insthdl, int32_t& state, CQnString& errorText);
// Stores the asynchronous-mode flag of the instance.
int32_t PrintcoreAsyncMode(uint32_t* insthdl, bool enable, CQnString& errorText);

// ---- Status ----------------------------------------------------------------
int32_t PrintcoreGetRecEmpty(uint32_t* insthdl, bool& paperOut, CQnString& errorText, bool& noLabelFound);
int32_t PrintcoreGetCoverOpen(uint32_t* insthdl, bool& coverOpen, CQnString& errorText);
int32_t PrintcoreGetRecEmptyAndCoverOpen(uint32_t* insthdl, bool& paperOut, CQnString& errorText,
                                         bool& noLabelFound, bool& coverOpen);
int32_t PrintcoreGetRecNearEnd(uint32_t* insthdl, bool& nearEnd, CQnString& errorText);
int32_t PrintcoreGetRecLinesToPaperCut(uint32_t* insthdl, uint32_t& lines, CQnString& errorText);
// Whether the printer of the instance cuts paper (CapRecPapercut): the open
// printer's back-end once the claim opened it, before that the back-end
// record of its device name. 101 for an instance not opened.
int32_t PrintcoreGetCapRecPapercut(uint32_t* insthdl, bool& cuts, CQnString& errorText);

// ---- Health check ----------------------------------------------------------
int32_t PrintcoreCheckHealth(uint32_t* insthdl, int32_t level, bool& healthy, CQnString& errorText);
// Copies the instance's health-check text; it has no error text.
int32_t PrintcoreGetCheckHealthText(uint32_t* insthdl, CQnString& text);

// ---- Printing --------------------------------------------------------------
// length 0 means "up to the first NUL"; *extendedError receives the extended
// result code (0 on success) that goes with 114.
int32_t PrintcorePrintNormal(uint32_t* insthdl, const char* data, uint32_t length, int32_t* extendedError,
                             CQnString& errorText);
int32_t PrintcorePrintBarcode(uint32_t* insthdl, const char* data, uint32_t length, int32_t symbology,
                              uint32_t height, uint32_t width, int32_t alignment, int32_t textPosition,
                              int32_t* extendedError, CQnString& errorText);
// True when the text is valid UPOS print data.
bool PrintcoreValidateEscString(uint32_t* insthdl, const char* data, uint32_t length, CQnString& errorText);
int32_t PrintcoreSetLogo(uint32_t* insthdl, int32_t location, const char* data, uint32_t length,
                         CQnString& errorText);
int32_t PrintcoreSetBitmap(uint32_t* insthdl, uint32_t bitmapNumber, const CQnFilePath& file, int32_t width,
                           int32_t alignment, CQnString& errorText);
int32_t PrintcorePrintBitmap(uint32_t* insthdl, const CQnFilePath& file, uint32_t width, uint32_t alignment,
                             CQnString& errorText);
// Reads exactly size bytes from data.
int32_t PrintcorePrintMemoryBitmap(uint32_t* insthdl, const uint8_t* data, uint32_t size, uint32_t type,
                                   uint32_t width, uint32_t alignment, CQnString& errorText);

// ---- Page mode, transactions, paper cut -----------------------------------
int32_t PrintcorePageModePrint(uint32_t* insthdl, int32_t control, CQnString& errorText);
int32_t PrintcoreClearPrintArea(uint32_t* insthdl, CQnString& errorText);
int32_t PrintcoreGetPageModeVerticalPosition(uint32_t* insthdl, int32_t& position, CQnString& errorText);
int32_t PrintcoreSetPageModeVerticalPosition(uint32_t* insthdl, int32_t position, CQnString& errorText);
int32_t PrintcoreTransactionPrint(uint32_t* insthdl, int32_t control, CQnString& errorText);
// Feeds lines (when not 0), then cuts with the percentage; a printer that
// reports paper out, its cover open or no label is neither fed nor cut and
// answers 203, 201 or 261 with its text.
int32_t PrintcoreFeedAndCutPaper(uint32_t* insthdl, int32_t percentage, uint32_t lines,
                                 CQnString& errorText);
// Feeds to no mark (the printers have no mark sensor): 0, or the state of an
// enabled printer that would feed nothing (201, 203, 261 with its text).
int32_t PrintcoreMarkFeed(uint32_t* insthdl, uint32_t type, CQnString& errorText);

// ---- Line width ------------------------------------------------------------
int32_t PrintcoreGetRecLineChars(uint32_t* insthdl, int32_t& characters, CQnString& errorText);
int32_t PrintcoreSetRecLineChars(uint32_t* insthdl, int32_t characters, CQnString& errorText);
// The supported line widths as a comma-separated text; it has no error text.
int32_t PrintcoreGetRecLineCharsList(uint32_t* insthdl, CQnString& list);

// ---- DirectIO --------------------------------------------------------------
// Runs one DirectIO command; may change *data and text.
int32_t PrintcoreDirectIO(uint32_t* insthdl, int32_t* command, int32_t* data, CQnString& text,
                          CQnString& errorText);

// ---- Firmware --------------------------------------------------------------
int32_t PrintcoreCompareFirmwareVersion(uint32_t* insthdl, const CQnFilePath& firmwareFile, uint8_t& result,
                                        CQnString& errorText);
int32_t PrintcoreUpdateFirmware(uint32_t* insthdl, const CQnFilePath& firmwareFile,
                                CQnString& errorText);

// ---- Enumeration and self test --------------------------------------------
// Fills buffer (bufferSize bytes, 60 bytes an entry) with the connected
// printers and returns the number of entries written.
int32_t PrintcoreEnumPrinters(uint8_t* buffer, uint32_t bufferSize);
// Compares every file of testFolder with its namesake in testFolder/ref.
int32_t PrintcoreTest2(uint32_t* insthdl, const CQnString& testFolder, CQnString& errorText);

// ---- Legal-metrology zone checks of a layout loaded for checking ----------
int32_t PrintcoreCZSetFields(CQnString fieldList, CQnString& errorText);
// Exchanges the only-accept-files-with-calibration-zone flag with *flag.
int32_t PrintcoreCZOnlyAcceptFilesWithCZone(bool* flag);
int32_t PrintcoreCZLoadLayoutForCheck(CQnFilePath layoutFile, CQnString& errorText);
// The first argument is not used.
int32_t PrintcoreCZCheckCurrentLayoutCalibzone(uint32_t* unused, CQnString& errorText);
int32_t PrintcoreCZCheckCurrentLayoutHeadzone(CQnString& errorText);

// ---- Additions of the printgate build -------------------------------------
// The typeface list and the test command are defined in printcore/engine/service,
// which only printgate links (libprintcore.so has the clock alone).
// The names of the fonts the engine can print with, appended to list; always 0.
int32_t PrintcoreGetFontTypefaceList(uint32_t* insthdl, CQnString& list);
// Runs the file-comparison self test on testPath; its error text is dropped.
int32_t PrintcoreTest(uint32_t* insthdl, const CQnString& testPath);
// Milliseconds since the system started (counting suspended time).
uint64_t PrintcoreGetMsSinceBoot();

}  // extern "C"
