// The engine's operations on one claimed printer: the printer settings of
// the configuration store (getters and setters), queries and actions of the
// printer itself, its counters and driver capabilities, and the set-up that
// pushes every setting to the printer.
//
// Each takes the instance handle pointer first and the error text last and
// answers an OPOS code. A handle of 20 or more (or none) answers 101
// "printer not opened!" everywhere. Getters check that the instance is
// opened; setters and printer calls also that it is claimed. A setter that
// wrote its value re-applies the whole set-up and answers its result.
#pragma once

#include <cstdint>

#include "printcore/engine/core/engine_instance.h"
#include "quarn/qn_string.h"

// ---- configuration getters (cached ones answer from the cache unless forced)
std::int32_t PrintcoreGetPaperType(std::uint32_t* insthdl, std::uint32_t& paperType, CQnString& text,
                                   std::uint32_t ignored = 0, bool force = false);
// Answers from the cache only for the cached paper type; "driveralignment"
// is always read ("error get config 2" when that fails).
std::int32_t PrintcoreGetPaperWidth(std::uint32_t* insthdl, std::uint16_t& width, std::uint8_t& alignment,
                                    std::uint32_t paperType, CQnString& text, std::uint32_t ignored = 0,
                                    bool force = false);
// The paper width alone, as PrintcoreGetPaperWidth answers it (cached for the
// cached paper type), failures reported under function; without the
// alignment, which only the printer's set-up and DirectIO pass on.
std::int32_t PrintcorePaperWidthDots(std::uint32_t* insthdl, std::uint16_t& width, std::uint32_t paperType,
                                     CQnString& text, bool force, const char* function);
std::int32_t PrintcoreGetPaperWidthFlag(std::uint32_t* insthdl, std::uint16_t& flag, std::uint32_t paperType,
                                        CQnString& text);
std::int32_t PrintcoreGetImageShiftX(std::uint32_t* insthdl, std::int16_t& dots, CQnString& text,
                                     std::uint32_t ignored = 0, bool force = false);
// From the cache, loaded first when needed (a failed load is ignored).
std::int32_t PrintcoreGetPrinterMode(std::uint32_t* insthdl, std::uint8_t& mode, CQnString& text);
std::int32_t PrintcoreGetLabelLength(std::uint32_t* insthdl, std::uint16_t& lines, CQnString& text);
std::int32_t PrintcoreGetLabelOffset(std::uint32_t* insthdl, std::uint16_t& dots, CQnString& text);
std::int32_t PrintcoreGetLabelsGap(std::uint32_t* insthdl, std::uint16_t& lines, CQnString& text);
std::int32_t PrintcoreGetLabelGapValue(std::uint32_t* insthdl, std::uint8_t& value, std::uint32_t paperType,
                                       CQnString& text);
std::int32_t PrintcoreGetPaperGapSensorValue(std::uint32_t* insthdl, std::uint8_t& threshold, CQnString& text);
std::int32_t PrintcoreGetReversingDistance(std::uint32_t* insthdl, std::uint16_t& lines, std::uint32_t paperType,
                                           CQnString& text);
std::int32_t PrintcoreGetOffsetLabelPositioning(std::uint32_t* insthdl, std::int16_t& dots, CQnString& text);
std::int32_t PrintcoreGetOffsetRecLinesToPaperCut(std::uint32_t* insthdl, std::int16_t& dots, CQnString& text);
// Speed code 1..10: a stored value above 43 (mm/s) is converted (0 when not
// in the table), a value up to 43 is a code already.
std::int32_t PrintcoreGetPrinterSpeed(std::uint32_t* insthdl, std::uint16_t& code, CQnString& text);
std::int32_t PrintcoreGetStrobeTime(std::uint32_t* insthdl, std::uint8_t& percent, CQnString& text);
std::int32_t PrintcoreGetLabelCounterLimit(std::uint32_t* insthdl, std::uint32_t& labels, CQnString& text);
std::int32_t PrintcoreGetLabelCounterWarningDistance(std::uint32_t* insthdl, std::uint32_t& labels,
                                                     CQnString& text);
std::int32_t PrintcoreGetTicketCounterLimit(std::uint32_t* insthdl, std::uint32_t& mm, CQnString& text);
std::int32_t PrintcoreGetTicketCounterWarningDistance(std::uint32_t* insthdl, std::uint32_t& mm, CQnString& text);

// ---- configuration setters --------------------------------------------------------
std::int32_t PrintcoreSetPaperType(std::uint32_t* insthdl, std::uint32_t paperType, CQnString& text);
std::int32_t PrintcoreSetPaperWidth(std::uint32_t* insthdl, std::uint16_t width, std::uint32_t paperType,
                                    CQnString& text);
// Stores the flag only (no re-apply).
std::int32_t PrintcoreSetPaperWidthFlag(std::uint32_t* insthdl, std::uint16_t flag, std::uint32_t paperType,
                                        CQnString& text);
std::int32_t PrintcoreSetImageShift(std::uint32_t* insthdl, std::int16_t dots, CQnString& text);
std::int32_t PrintcoreSetLabelLength(std::uint32_t* insthdl, std::uint16_t lines, CQnString& text);
std::int32_t PrintcoreSetLabelOffset(std::uint32_t* insthdl, std::uint16_t dots, CQnString& text);
std::int32_t PrintcoreSetLabelsGap(std::uint32_t* insthdl, std::uint16_t lines, CQnString& text);
std::int32_t PrintcoreSetLabelGapValue(std::uint32_t* insthdl, std::uint8_t value, std::uint32_t paperType,
                                       CQnString& text);
std::int32_t PrintcoreSetPaperGapSensorValue(std::uint32_t* insthdl, std::uint8_t threshold, CQnString& text);
std::int32_t PrintcoreSetReversingDistance(std::uint32_t* insthdl, std::uint16_t lines, std::uint32_t paperType,
                                           CQnString& text);
std::int32_t PrintcoreSetOffsetLabelPositioning(std::uint32_t* insthdl, std::int16_t dots, CQnString& text);
std::int32_t PrintcoreSetOffsetRecLinesToPaperCut(std::uint32_t* insthdl, std::int16_t dots, CQnString& text);
// Code 0 becomes 1, codes above 10 become 10; stored in mm/s.
std::int32_t PrintcoreSetPrinterSpeed(std::uint32_t* insthdl, std::uint16_t code, CQnString& text);
// Clamped to 50..125.
std::int32_t PrintcoreSetStrobeTime(std::uint32_t* insthdl, std::uint8_t percent, CQnString& text);
std::int32_t PrintcoreSetLabelCounterLimit(std::uint32_t* insthdl, std::uint32_t labels, CQnString& text);
std::int32_t PrintcoreSetLabelCounterWarningDistance(std::uint32_t* insthdl, std::uint32_t labels,
                                                     CQnString& text);
std::int32_t PrintcoreSetTicketCounterLimit(std::uint32_t* insthdl, std::uint32_t mm, CQnString& text);
std::int32_t PrintcoreSetTicketCounterWarningDistance(std::uint32_t* insthdl, std::uint32_t mm, CQnString& text);
// Resets a pending paper type first, stores the mode, re-applies the set-up
// and reloads the layout of a page-mode label when the mode needs it.
std::int32_t PrintcoreSetPrinterMode(std::uint32_t* insthdl, std::uint8_t mode, CQnString& text);

// ---- printer queries and actions ------------------------------------------------------
// 8, 12 or 7 dots per mm by the resolution flag 0, 1 or 2; any other flag
// is a failure ("error call KovLinePrnIdGet", 111): no caller may divide by 0.
std::int32_t PrintcoreGetDotsPerMM(std::uint32_t* insthdl, std::int32_t& dotsPerMm, CQnString& text);
// 432, 576, 512 or 640 by the width class; 0 for another class.
std::int32_t PrintcoreGetPrinterMaxDotsPerLine(std::uint32_t* insthdl, std::uint32_t& dots, CQnString& text);
// "ticket", "label", "linerless" or empty.
std::int32_t PrintcoreGetPrinterType(std::uint32_t* insthdl, CQnString& type, CQnString& text);
// "major.minor" ("%u.%02u"; a major of 0 reads "1.%02u"); 109 without a message when it cannot be read.
std::int32_t PrintcoreGetPrinterFirmwareVersion(std::uint32_t* insthdl, CQnString& version, CQnString& text);
std::int32_t PrintcoreGetPaperSensorValue(std::uint32_t* insthdl, std::uint8_t& value, CQnString& text);
// No check of opened or claimed beyond the handle; 111 without a message on failure.
std::int32_t PrintcoreGetGapSensorValue(std::uint32_t* insthdl, std::uint8_t& value, CQnString& text);
std::int32_t PrintcoreGetPaperEndThreshold(std::uint32_t* insthdl, std::uint8_t& value);
std::int32_t PrintcoreGetLabelTakeOffSensorValue(std::uint32_t* insthdl, bool& taken, CQnString& text);
std::int32_t PrintcoreIsPrinterHeadOverheating(std::uint32_t* insthdl, bool& overheating, CQnString& text);
std::int32_t PrintcoreTestCashDrawerOpened(std::uint32_t* insthdl, std::int32_t& state, CQnString& text);
// 110 when the printer cannot open the drawer.
std::int32_t PrintcorePrnOpenCashDrawer(std::uint32_t* insthdl, CQnString& text);
// Polls the status while the motor runs: up to 1200 readings 100 ms apart.
std::int32_t PrintcoreIsPaperPresentAndCoverClosed(std::uint32_t* insthdl, bool& paperPresent, CQnString& text,
                                                   bool& labelMissing, bool& coverClosed);
// Feeds in steps of at most 255 lines (0 lines: one call with 0).
std::int32_t PrintcoreLineFeed(std::uint32_t* insthdl, std::uint16_t lines, CQnString& text);
std::int32_t PrintcoreLineFeedReverse(std::uint32_t* insthdl, std::uint16_t lines, CQnString& text);
std::int32_t PrintcoreFeedToCutter(std::uint32_t* insthdl, CQnString& text);
// Whether the instance's claimed printer has a paper cutter. A printer
// without one refuses every cut with 106 and this text, before anything is
// fed or printed: "paper cut refused: the printer TEST1 has no cutter".
bool PrintcoreHasCutter(std::uint32_t* insthdl);
CQnString PrintcoreNoCutterText(std::uint32_t* insthdl);
std::int32_t PrintcoreTrain(std::uint32_t* insthdl, CQnString& text);

// ---- counters (need capability 7; 104 without) -------------------------------------------
std::int32_t PrintcoreGetLabelCounter(std::uint32_t* insthdl, std::int32_t& labels, CQnString& text);
std::int32_t PrintcoreGetTicketCounter(std::uint32_t* insthdl, std::uint32_t& lines, CQnString& text);
// The printer keeps a 16-bit label counter: above 65535 is 106 "invalid argument".
std::int32_t PrintcoreSetLabelCounter(std::uint32_t* insthdl, std::uint32_t labels, CQnString& text);
std::int32_t PrintcoreSetTicketCounter(std::uint32_t* insthdl, std::int32_t lines, CQnString& text);
std::int32_t PrintcoreForcePersistParameters(std::uint32_t* insthdl, CQnString& text);

// ---- driver capabilities ---------------------------------------------------------------------
// Reads capability id of the printer once into the cache and makes the
// stored key follow the printer.
void PrintcoreReadCapCache(PrintcoreInstance& instance, int id, CQnString& text);
// value must begin "BOOL:"; appends "TRUE" or "FALSE" as stored.
std::int32_t PrintcoreGetDriverCap(std::uint32_t* insthdl, int id, CQnString& value, CQnString& text);
std::int32_t PrintcoreSetDriverCap(std::uint32_t* insthdl, int id, const CQnString& value, CQnString& text);

// ---- set-up -------------------------------------------------------------------------------------
// Pushes every printer setting to the claimed printer; 0, 106 (the printer
// rejects a paper mode) or 111.
std::int32_t PrintcoreSetPrinterConfig(std::uint32_t* insthdl, CQnString& text);
