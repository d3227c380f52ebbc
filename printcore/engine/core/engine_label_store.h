// How the engine makes, starts, ends and clears labels, adds fields to them,
// makes the blank label that advances paper, keeps the numbered bitmap slots
// and the text cache of an instance, and the small text transformations the
// print-data converter applies before it builds fields.
//
// Units of the label helpers: 1 micrometres (passed as they are), 2 printer
// dots (converted with the printer's dots per mm). A width or height that is
// not given defaults to the paper width or 32767 dots and switches the call
// to dots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "printcore/engine/core/engine_instance.h"
#include "quarn/qn_string.h"

class CLabel;
class CKelLayFieldData;

constexpr std::int32_t PRINTCORE_UNIT_UM = 1;
constexpr std::int32_t PRINTCORE_UNIT_DOTS = 2;
constexpr std::int32_t PRINTCORE_DEFAULT_HEIGHT_DOTS = 32767;
constexpr unsigned long PRINTCORE_ICON_SLOT_FIRST = 1;
constexpr unsigned long PRINTCORE_ICON_SLOT_LAST = 100000;

// um = dots x 1 000 000 / (dots per mm x 1000) + 0.5, truncated; the dots
// per mm of the instance's printer (the query's code when it has none).
std::int32_t PrintcoreDotsToUm(std::uint32_t* insthdl, std::int32_t dots, std::int32_t& um, CQnString& errorText);
// The same conversion at a known dots per mm (not 0).
std::int32_t PrintcoreDotsToUmAt(std::int32_t dotsPerMm, std::int32_t dots);
// The default label width in dots: the paper width of the current paper
// type, else the printer's maximum dots per line.
std::int32_t PrintcoreDefaultLabelWidth(std::uint32_t* insthdl, CQnString& errorText);

// ---- label helpers of the converter ---------------------------------------------------
// The instance handle comes first: sizes default to its printer.
std::int32_t CreateLabel(std::uint32_t* insthdl, std::unique_ptr<CLabel>* holder, std::int32_t unit,
                         CQnString& errorText, const std::int32_t* height, const std::int32_t* width,
                         const std::int32_t* verticalOffset, const std::int32_t* horizontalOffset);
// The same for a label on a graphics device of its own.
std::int32_t CreatePrivateLabel(std::uint32_t* insthdl, std::unique_ptr<CLabel>* holder, std::int32_t unit,
                                CQnString& errorText, const std::int32_t* height, const std::int32_t* width,
                                const std::int32_t* verticalOffset, const std::int32_t* horizontalOffset);
std::int32_t DeleteLabel(std::unique_ptr<CLabel>* holder, CQnString& errorText);
std::int32_t AddFieldToLabel(std::uint32_t* insthdl, CLabel* label, std::int32_t unit, const std::int32_t* x,
                             const std::int32_t* y, const std::int32_t* width, const std::int32_t* height,
                             std::int32_t fieldId, const CKelLayFieldData* data, CQnString& errorText);
// A blank label 1 dot wide and height dots high: prints nothing, advances the paper.
bool MakeWhiteField(std::uint32_t* insthdl, std::unique_ptr<CLabel>* holder, std::int32_t height,
                    CQnString& errorText);

// ---- page-mode label of an instance ------------------------------------------------------
std::int32_t PrintcoreStartLabel(std::uint32_t* insthdl, CQnString& errorText);
std::int32_t PrintcoreEndLabel(std::uint32_t* insthdl, CQnString& errorText);
std::int32_t PrintcoreClearLabel(std::uint32_t* insthdl, CQnString& errorText);
// Ticket mode only; 0..32767 dots.
std::int32_t PrintcoreSetLayoutHeigth(std::uint32_t* insthdl, std::int32_t height, CQnString& errorText);
std::int32_t PrintcoreGetUsedFieldIDsList(CQnString& list, std::uint32_t* insthdl, CQnString& errorText);

// ---- bitmap slots -----------------------------------------------------------------------------
// The smallest slot 1..100000 not in use (not reserved); 111 when all are taken.
std::int32_t PrintcoreGetFreeIconPathMapIndex(std::uint32_t* insthdl, unsigned long& slot, CQnString& errorText);
std::int32_t PrintcoreFreeIconPathMapIndex(std::uint32_t* insthdl, unsigned long slot, CQnString& errorText);
// 0 and the slot's record, or 100000 when the slot is missing.
std::int32_t PrintcoreIconGet(const PrintcoreInstance& instance, unsigned long slot, TYUPOSIconStruct& icon);
void PrintcoreIconSet(PrintcoreInstance& instance, unsigned long slot, const TYUPOSIconStruct& icon);
bool PrintcoreIconExists(const PrintcoreInstance& instance, unsigned long slot);
void PrintcoreIconRemove(PrintcoreInstance& instance, unsigned long slot);

// ---- text cache and text extensions --------------------------------------------------------
// Prints the text waiting for its line end (the cache) with PrintNormal,
// the text extensions on, and empties the cache: 0 when there is none or it
// printed. A state of the printer met there is that print's own answer, not
// its failure: its code as the paper-and-cover check gives it (201 cover
// open, 203 paper empty, 261 no label) with its text ("Cover open!", "out
// of paper error"); any other failure is reported as "failed" and returned.
std::int32_t PrintcoreFinalizeCache(std::uint32_t* insthdl, CQnString& errorText);
std::int32_t PrintcoreUseKorvaneTextExtensions(bool on, std::uint32_t* insthdl, CQnString& errorText);
std::int32_t PrintcoreGetKorvaneTextExtensionsActive(std::uint32_t* insthdl, bool& on, CQnString& errorText);

// ---- text helpers --------------------------------------------------------------------------------
// Each byte pair C0 80 becomes one NUL byte; length shrinks, count counts them.
void PrintcoreDecodeModifiedNul(char* buffer, std::uint32_t& length, std::uint32_t& count);
// "^" digit ";" and "^" digit any ";" become ESC "|" ... "fT"; the text is
// rewritten whole, whatever its length.
void PrintcoreFieldIdsToTypefaceEscapes(std::uint32_t* insthdl, CQnString& text);
