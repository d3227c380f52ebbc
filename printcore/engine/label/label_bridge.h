// The label model's only road to the Kel rendering library: plain functions
// that turn the model's values into Kel calls, Kel records and Kel attribute
// bits, the engine's render device and two font questions of the engine core.
//
// No function takes a lock of its own: the engine calls the label model under
// its global render lock, and the layout manager guards creating and freeing
// layouts and fields itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kel/base/kel_types.h"
#include "kel/gr/gr.h"
#include "kel/lay/lay.h"

struct CodeParameterBlock;

// ---------------------------------------------------------------------------
// Render state of the engine (set once by the engine's initialisation)
// ---------------------------------------------------------------------------
// Graphics start, font-name search off, the 17 built-in bitmap fonts.
KelErr PrintcoreRenderInit();
// Creates the engine's render device (id 1, width x 32767 dots, one bit per
// dot). The device counts as created whatever the result, so labels made
// afterwards ask for a layout on device 1 and receive its error. A second
// call answers 3353 and leaves the first device in use.
KelErr PrintcoreRenderDeviceCreate(std::int32_t width);
// Writes 35, the number of size numbers the engine offers.
KelErr PrintcoreMaxFontNumberGet(std::int16_t* count);
// 0 when the font of size number 1..35 has the character; 6357 for another
// number; else the error of FontInfoGet or FontChrExist.
KelErr PrintcoreFontChrExist(std::int32_t sizeNumber, std::uint32_t character);
// Printer type 3 goes to the first slot, every other type to the second.
KelErr PrintcoreRenderPrinterSet(std::int32_t printerType, std::int32_t value);

std::uint16_t PrintcoreRenderDeviceId();       // 1
std::int32_t PrintcoreRenderDeviceWidth();     // dots; 0 before the device
bool PrintcoreRenderDeviceCreated();
std::int32_t PrintcoreRenderPrinterSlot(int slot);  // slot 0 or 1

// Number of size numbers of the engine (entries of its character-size table
// that fonts are asked about).
constexpr std::int16_t PRINTCORE_SIZE_NUMBERS = 35;
constexpr std::uint16_t PRINTCORE_RENDER_DEVICE_ID = 1;
constexpr std::int16_t PRINTCORE_DEVICE_ROWS = 32767;

// ---------------------------------------------------------------------------
// Layouts (called by CLabel)
// ---------------------------------------------------------------------------
struct PrintcoreLayCreateRequest {
    std::int16_t left = 0;
    std::int16_t top = 0;
    std::int16_t right = 0;
    std::int16_t bottom = 0;
    const TYlayZgr* table = nullptr;  // null: the built-in character-size table
};

// Writes the new handle; an error of LayDefault or LayZgrMax is returned
// before LayPut and leaves *layout untouched.
KelErr PrintcoreLayCreate(const PrintcoreLayCreateRequest& request, TYlayHdr** layout, std::uint16_t deviceId);
KelErr PrintcoreLayFree(TYlayHdr* layout);
// word = (word & ~mask) | (value & mask) on the layout's attribute word.
void PrintcoreLayAttrSet(TYlayHdr* layout, TYlayAttr mask, TYlayAttr value);
KelErr PrintcoreLayBottomSet(TYlayHdr* layout, std::int16_t bottom);
KelErr PrintcoreLayRectGet(TYlayHdr* layout, TYgrRect* rect);
KelErr PrintcoreLayRectSet(TYlayHdr* layout, const TYgrRect& rect);
// The description of the device the layout's port draws on; false (out
// cleared) without a layout or device.
bool PrintcoreLayDevInfoGet(TYgrBitMap* out, TYlayHdr* layout);
// LayRender(layout, LAY_GEN, value, callback).
KelErr PrintcoreLayRender(TYlayHdr* layout, std::uintptr_t value, TYlayRenderCb callback);

// ---------------------------------------------------------------------------
// Fields (called by CLayoutField and the field classes)
// ---------------------------------------------------------------------------
struct PrintcoreLayFeldCreateRequest {
    TYlayHdr* layout = nullptr;
    std::int16_t kind = 0;
    std::int16_t size = 0;
    std::int16_t font = 0;
    std::int16_t left = 0;
    std::int16_t top = 0;
    std::int16_t right = 0;
    std::int16_t bottom = 0;
    TYlayAttr attr = 0;
    std::int16_t pattern = 0;
};

// Field kinds the label model builds (Kel's numbers).
constexpr std::int16_t PRINTCORE_KIND_LINE = 1;
constexpr std::int16_t PRINTCORE_KIND_RECT = 2;
constexpr std::int16_t PRINTCORE_KIND_TEXT = 4;
constexpr std::int16_t PRINTCORE_KIND_CODE = 6;
constexpr std::int16_t PRINTCORE_KIND_ICON = 7;
constexpr std::int16_t PRINTCORE_KIND_RGN = 10;
constexpr std::int16_t PRINTCORE_KIND_SIMPLETEXT = 11;
constexpr std::int16_t PRINTCORE_KIND_STAT = 28;   // no Kel handler: exists, draws nothing
constexpr std::int16_t PRINTCORE_KIND_CLOCK = 40;

// The attribute bit every new field carries.
constexpr TYlayAttr PRINTCORE_FIELD_ATTR_CLEAR = 0x4;

// The content handed to a Kel field; which member is read depends on the
// field's kind.
struct PrintcoreLayFeldContent {
    const char* text = nullptr;                 // kinds 4, 11, 40: UTF-8, kept alive by the caller
    std::size_t textBytes = 0;                  // kinds 4, 11: its bytes with the NUL, when known (0: measured)
    std::int32_t number = 0;                    // kind 10: region shape 1..7, other numbers none
    const CodeParameterBlock* code = nullptr;   // kind 6
    const std::uint8_t* logo = nullptr;         // kind 7: logo bytes, kept alive by the caller
    std::size_t logoSize = 0;
    std::int16_t hour = 0;                      // kind 40
    std::int16_t minute = 0;
    std::int16_t second = 0;
};

KelErr PrintcoreLayFeldCreate(const PrintcoreLayFeldCreateRequest& request, TYlayForm** field);
// Chooses by the Kel field's kind; kinds without content (1, 2, 28) answer 0.
KelErr PrintcoreLayFeldDataSet(TYlayForm* field, const PrintcoreLayFeldContent& content);
KelErr PrintcoreLayFeldAktiv(TYlayForm* field);
KelErr PrintcoreLayFeldRectSet(TYlayForm* field, std::int16_t left, std::int16_t top, std::int16_t right,
                               std::int16_t bottom);
void PrintcoreLayFeldBidiSet(TYlayForm* field, std::int32_t value);
void PrintcoreLayFeldFontSet(TYlayForm* field, std::int32_t value);
void PrintcoreLayFeldSizeSet(TYlayForm* field, std::int32_t value);
void PrintcoreLayFeldBoldSet(TYlayForm* field, std::int32_t value);
void PrintcoreLayFeldPatternSet(TYlayForm* field, std::int32_t value);
// Status byte bits (fstat) set or cleared directly.
void PrintcoreLayFeldStatusSet(TYlayForm* field, std::uint8_t bits, bool on);
// True when every one of bits is set in the status byte (false for no field).
bool PrintcoreLayFeldStatusHas(const TYlayForm* field, std::uint8_t bits);
// A text field whose lines needed more rows than its label holds: where its
// last render stopped (a copy), or null when it printed to its end; and the
// start of a field's text in the next label (null: its beginning).
std::shared_ptr<const LayTextResume> PrintcoreLayFeldTextRest(const TYlayForm* field);
KelErr PrintcoreLayFeldTextFromSet(TYlayForm* field, const LayTextResume* from);

// Attribute setters: one LayFeldAttrSet(field, mask, value) each.
KelErr PrintcoreLayFeldRotationSet(TYlayForm* field, TYlayAttr value);   // 0x3
KelErr PrintcoreLayFeldClearSet(TYlayForm* field, TYlayAttr value);      // 0x4
KelErr PrintcoreLayFeldInsetSet(TYlayForm* field, TYlayAttr value);      // 0x18
KelErr PrintcoreLayFeldAdjustHSet(TYlayForm* field, TYlayAttr value);    // 0x180
KelErr PrintcoreLayFeldAdjustVSet(TYlayForm* field, TYlayAttr value);    // 0x600
KelErr PrintcoreLayFeldFClearSet(TYlayForm* field, TYlayAttr value);     // LAY_ATTR_CLEAR
KelErr PrintcoreLayFeldTClipSet(TYlayForm* field, TYlayAttr value);      // LAY_ATTR_OVERFLOW
KelErr PrintcoreLayFeldFillSet(TYlayForm* field, TYlayAttr value);       // 0x31000
KelErr PrintcoreLayFeldAutoSizeSet(TYlayForm* field, TYlayAttr value);   // 0x40000
KelErr PrintcoreLayFeldAutoLineSet(TYlayForm* field, TYlayAttr value);   // 0x80000
KelErr PrintcoreLayFeldFrameSet(TYlayForm* field, TYlayAttr value);      // 0xC02000
KelErr PrintcoreLayFeldStil0Set(TYlayForm* field, TYlayAttr value);      // 0x1000000
KelErr PrintcoreLayFeldStil1Set(TYlayForm* field, TYlayAttr value);      // 0x2000000
KelErr PrintcoreLayFeldStil2Set(TYlayForm* field, TYlayAttr value);      // 0x4000000
KelErr PrintcoreLayFeldStil3Set(TYlayForm* field, TYlayAttr value);      // 0x8000000
KelErr PrintcoreLayFeldStil4Set(TYlayForm* field, TYlayAttr value);      // 0x10000000, also overline
KelErr PrintcoreLayFeldStil5Set(TYlayForm* field, TYlayAttr value);      // 0x20000000, also underline
KelErr PrintcoreLayFeldLeadingSet(TYlayForm* field, std::int32_t value); // 0xF000000, (v & 15) << 24
KelErr PrintcoreLayFeldClipSet(TYlayForm* field, TYlayAttr value);       // LAY_ATTR_NOCLIP

// Zero-terminated copies of a parameter block's buffers that a Kel code block
// points into while it is used.
struct PrintcoreCodeBlkText {
    std::vector<std::uint8_t> linear;
    std::vector<std::uint8_t> composite;
    std::vector<std::uint8_t> ocr;
};

// Fills a Kel code block from a parameter block (no port, no rectangle).
// Counted sizes are kept within their buffers, and a text setter's zero
// byte is not handed on as data.
void PrintcoreCodeBlkFill(TYcodeBlk* blk, const CodeParameterBlock& params, PrintcoreCodeBlkText& text);

// The seven region shapes in the "RGN " format (1..7); null and size 0 for
// other numbers.
const std::uint8_t* PrintcoreRegionShape(std::int32_t number, std::size_t* size);
