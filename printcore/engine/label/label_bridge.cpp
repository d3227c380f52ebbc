// The bridge to the Kel layout engine: render device, font questions, layout
// and field creation, field content by kind, attribute setters.
#include "printcore/engine/label/label_bridge.h"

#include <algorithm>
#include <atomic>

#include "kel/code/code.h"
#include "kel/font/font.h"
#include "kel/lay/lay_text.h"
#include "printcore/engine/label/field_data.h"

namespace labelbridge {

// Written by PrintcoreRenderDeviceCreate in two separate stores, width first and this flag last. A
// reader that sees the flag set therefore also finds a width stored; swapping the stores would let
// it read the initial 0.
std::atomic<bool> g_deviceCreated{false};
std::atomic<std::int32_t> g_deviceWidth{0};
// Slot 0 belongs to printer type 3 and slot 1 is shared by the other types, so among those the
// last value set wins.
std::atomic<std::int32_t> g_printerSlots[2] = {0, 0};

constexpr KelErr kFontRangeError = 6357;

// The built-in blank logo: 1 x 1 dots, one row of two zero bytes.
constexpr std::uint8_t kBlankLogo[] = {0x00, 0x01, 0x00, 0x01, 0x00, 0x00};

// Saturates instead of wrapping: a bare cast would turn 70000 into 4464, while here it becomes
// GR_COORD_MAX.
std::int16_t Clamp16(std::int32_t v) {
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, GR_COORD_MIN, GR_COORD_MAX));
}

// The value must already sit at the bit position of its mask, since nothing is shifted here. Bits
// outside the mask are dropped, so a setter cannot disturb a neighbouring attribute: with mask
// 0x18 a value of 0x0F passes on only 0x08.
KelErr AttrSet(TYlayForm* field, TYlayAttr mask, TYlayAttr value) { return LayFeldAttrSet(field, mask, value & mask); }

// The bytes Kel is given of a buffer: the counted size within the buffer,
// without the zero byte a text setter counted.
std::uint16_t DataLength(const std::vector<std::uint8_t>& buffer, std::uint16_t size, bool isText) {
    std::size_t n = std::min<std::size_t>(size, buffer.size());
    // Only one trailing zero goes, and only for text: "AB" counted with its terminator as 3 gives
    // 2. Binary data may really end in a zero byte, so its count stays.
    if (isText && n > 0 && buffer[n - 1] == 0) --n;
    return static_cast<std::uint16_t>(n);
}

// A copy of the first n bytes followed by two zero bytes; empty for no buffer.
char* TerminatedCopy(const std::vector<std::uint8_t>& buffer, std::size_t n, std::vector<std::uint8_t>& out) {
    // The returned pointer points into out, so it is valid only until out is changed or destroyed;
    // the caller must keep out alive as long as the pointer is in use.
    out.clear();
    // An empty buffer gives null, whereas a filled buffer with n = 0 gives an empty string made of
    // the two zero bytes. The two cases stay distinguishable for Kel.
    if (buffer.empty()) return nullptr;
    out.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min(n, buffer.size())));
    out.push_back(0);
    out.push_back(0);
    return reinterpret_cast<char*>(out.data());
}

}  // namespace labelbridge

// ---------------------------------------------------------------------------
// Render state and fonts
// ---------------------------------------------------------------------------
KelErr PrintcoreRenderInit() {
    KelErr err = GrInit();
    // The font steps run only once graphics are up; after that the result is that of the font
    // installation alone.
    if (err != KEL_OK) return err;
    FontNameSearchSet(0);
    return FontInstallBuiltin();
}

KelErr PrintcoreRenderDeviceCreate(std::int32_t width) {
    // The create call takes the id by address, so it gets a local copy of the constant.
    std::uint16_t id = PRINTCORE_RENDER_DEVICE_ID;
    const KelErr err = GrDevCreateSimple(labelbridge::Clamp16(width), PRINTCORE_DEVICE_ROWS, GR_COLOR_MONO,
                                         GR_DEVF_ID, nullptr, &id);
    // A refused second create leaves the device, and so its width, as it was.
    if (err == KEL_OK || !labelbridge::g_deviceCreated) labelbridge::g_deviceWidth = width;
    labelbridge::g_deviceCreated = true;
    return err;
}

KelErr PrintcoreMaxFontNumberGet(std::int16_t* count) {
    if (count != nullptr) *count = PRINTCORE_SIZE_NUMBERS;
    return KEL_OK;
}

KelErr PrintcoreFontChrExist(std::int32_t sizeNumber, std::uint32_t character) {
    if (sizeNumber < 1 || sizeNumber > PRINTCORE_SIZE_NUMBERS) return labelbridge::kFontRangeError;
    // Size numbers count from 1 and the table from 0, so size number 1 reads entry 0. The range
    // check above has to come first, as it is the only bound on this index.
    const TYlayZgr& entry = g_LayZgrBuiltin[sizeNumber - 1];
    TYfontInfo info{};
    const KelErr err = FontInfoGet(&info, static_cast<std::uint16_t>(entry.font));
    if (err != KEL_OK) return err;
    return FontChrExist(&info, character);
}

KelErr PrintcoreRenderPrinterSet(std::int32_t printerType, std::int32_t value) {
    labelbridge::g_printerSlots[printerType == 3 ? 0 : 1] = value;
    return KEL_OK;
}

// The id is a constant and is returned even before a device was created;
// PrintcoreRenderDeviceCreated tells whether a create was attempted.
std::uint16_t PrintcoreRenderDeviceId() { return PRINTCORE_RENDER_DEVICE_ID; }
std::int32_t PrintcoreRenderDeviceWidth() { return labelbridge::g_deviceWidth; }
bool PrintcoreRenderDeviceCreated() { return labelbridge::g_deviceCreated; }
// Takes a slot index, not a printer type: the value stored for type 3 is read with slot 0, while
// passing 3 here reads slot 1.
std::int32_t PrintcoreRenderPrinterSlot(int slot) { return labelbridge::g_printerSlots[slot == 0 ? 0 : 1]; }

// ---------------------------------------------------------------------------
// Layouts
// ---------------------------------------------------------------------------
KelErr PrintcoreLayCreate(const PrintcoreLayCreateRequest& request, TYlayHdr** layout, std::uint16_t deviceId) {
    TYlayDef def{};
    TYlayFrame frame{};
    // Defaults come first because the lines below override single members; calling this later
    // would undo them.
    KelErr err = LayDefault(&def, &frame);
    if (err != KEL_OK) return err;
    def.devId = static_cast<std::int16_t>(deviceId);
    GrRectSet(&frame.layRect, request.left, request.top, request.right, request.bottom);
    // No frame around the whole label: the label model has no attribute
    // that asks for one, and every receipt would print its edge lines.
    frame.attr &= ~LAY_ATTR_FRAME_MASK;
    if (request.table == nullptr) {
        def.zgrPtr = g_LayZgrBuiltin;
    } else {
        def.zgrPtr = request.table;
    }
    // The number of rows is counted from the table itself, so a caller's table must have the form
    // LayZgrMax can count. Only the pointer goes into the definition, hence the table has to
    // outlive this call.
    std::int16_t count = 0;
    err = LayZgrMax(def.zgrPtr, &count);
    if (err != KEL_OK) return err;
    def.zgrNr = count;
    TYlayHdr* created = nullptr;
    err = LayPut(&def, &created);
    // Stored even when LayPut failed, and then null unless LayPut set it. The earlier error
    // returns leave *layout untouched, so callers should start it at null.
    if (layout != nullptr) *layout = created;
    return err;
}

KelErr PrintcoreLayFree(TYlayHdr* layout) { return LayFree(layout); }

void PrintcoreLayAttrSet(TYlayHdr* layout, TYlayAttr mask, TYlayAttr value) {
    if (layout == nullptr) return;
    // Masked bits are replaced and the others kept: 0x1C with mask 0x18 and value 0x08 becomes
    // 0x0C. This writes the header directly, without a Kel call.
    layout->frame.attr = (layout->frame.attr & ~mask) | (value & mask);
}

KelErr PrintcoreLayBottomSet(TYlayHdr* layout, std::int16_t bottom) { return LayBottomSet(layout, bottom); }

KelErr PrintcoreLayRectGet(TYlayHdr* layout, TYgrRect* rect) { return LayLrectGet(layout, rect); }

KelErr PrintcoreLayRectSet(TYlayHdr* layout, const TYgrRect& rect) {
    // The port follows only after Kel accepted the rectangle, so a refused one leaves layout and
    // port in agreement.
    const KelErr err = LayRectSet(layout, &rect);
    if (err != KEL_OK) return err;
    // The port draws and renders within the layout rectangle.
    layout->port.portRect = rect;
    return GrVisRectSet(&layout->port, &rect);
}

bool PrintcoreLayDevInfoGet(TYgrBitMap* out, TYlayHdr* layout) {
    if (out == nullptr) return false;
    *out = TYgrBitMap{};
    // The bitmap comes from the device the layout's port draws on, which may be a label's own
    // device and not the shared render device. On a missing port or device, out stays zeroed.
    TYgrPort* port = LayPortGet(layout);
    if (port == nullptr || port->device == nullptr) return false;
    return GrDevInfoGet(port->device->id, out) == KEL_OK;
}

KelErr PrintcoreLayRender(TYlayHdr* layout, std::uintptr_t value, TYlayRenderCb callback) {
    return LayRender(layout, LAY_GEN, value, callback);
}

// ---------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------
KelErr PrintcoreLayFeldCreate(const PrintcoreLayFeldCreateRequest& request, TYlayForm** field) {
    TYlayFeldDef def{};
    KelErr err = LayFeldDefault(&def);
    if (err != KEL_OK) return err;
    GrRectSet(&def.feldRect, request.left, request.top, request.right, request.bottom);
    def.ftyp = static_cast<TYlayFtyp>(request.kind);
    def.groesse = request.size;
    def.font = static_cast<std::uint16_t>(request.font);
    def.fgPatt = request.pattern;
    // The clear bits are set for each new field whatever the request holds;
    // PrintcoreLayFeldClearSet can change them afterwards.
    def.attr = request.attr | PRINTCORE_FIELD_ATTR_CLEAR;
    // PrintcoreLayFeldDataSet hands barcode and clock content over in local structs that are gone
    // when it returns. Without MEM the field would keep pointers into dead stack memory instead of
    // a copy.
    if (request.kind == PRINTCORE_KIND_CODE || request.kind == PRINTCORE_KIND_STAT ||
        request.kind == PRINTCORE_KIND_CLOCK)
        def.attr |= LAY_ATTR_MEM;
    return LayFeldPut(request.layout, &def, field);
}

// The three string pointers in blk point into text, so text must live until blk has been consumed.
// Members not assigned here keep what the caller put in, which is why the caller sets defaults
// first.
void PrintcoreCodeBlkFill(TYcodeBlk* blk, const CodeParameterBlock& p, PrintcoreCodeBlkText& text) {
    using labelbridge::DataLength;
    using labelbridge::TerminatedCopy;
    // Both lengths are fixed before copying, so that size and copy agree: "123" counted with its
    // zero as 4 gives size 3 and a copy of 5 bytes, two of them terminators.
    const std::uint16_t linear = DataLength(p.codeStr, p.codeStringSizeLinear, p.codeStrIsText);
    const std::uint16_t composite = DataLength(p.codeStrComposite, p.codeStringSizeComposite, p.codeStrCompositeIsText);
    blk->codeStr = TerminatedCopy(p.codeStr, linear, text.linear);
    blk->codeID = p.codeID;
    blk->codeDots = p.codeDots;
    blk->codeHeight = p.codeHeight;
    blk->codeRatio = p.codeRatio;
    blk->codeFlags = p.codeFlags;
    blk->codeCols = p.codeCols;
    // No size for this string is stored in blk, so its end can only be found by the terminator.
    blk->codeOcrStr = TerminatedCopy(p.codeOcrStr, p.codeOcrStr.size(), text.ocr);
    blk->codeCorrLevel = p.codeCorrLevel;
    blk->codeStrComposite = TerminatedCopy(p.codeStrComposite, composite, text.composite);
    blk->codeIdLinear = p.codeIdLinear;
    blk->codeUpcSupsc = p.codeUpcSupsc;
    blk->codeRows = p.codeRows;
    blk->codeDp10mm = p.codeDp10mm;
    blk->codeStringSizeLinear = linear;
    blk->codeStringSizeComposite = composite;
    blk->codePrintLinear = p.codePrintLinear;
    blk->codeExtra1 = p.codeExtra1;
    blk->codeExtra2 = p.codeExtra2;
    blk->codeMask = p.codeMask;
    blk->codeSymbolSize = p.codeSymbolSize;
    blk->codeVersion = p.codeVersion;
}

KelErr PrintcoreLayFeldDataSet(TYlayForm* field, const PrintcoreLayFeldContent& content) {
    if (field == nullptr) return LAY_ERR_NULL;
    // The field's own kind decides which members of content are read; content meant for another
    // kind is ignored.
    switch (field->feld.ftyp) {
        case LAY_FTYP_TEXT:
        case LAY_FTYP_TEXTSIMPLE:
            // A text handed with its size is not measured again by every
            // layout that draws it (a long text goes on over many labels).
            if (content.text != nullptr && content.textBytes > 0 && content.textBytes <= INT32_MAX)
                return LayFeldDataPut(field, static_cast<std::int32_t>(content.textBytes), content.text);
            // Reached for null text, a size of 0 or one above INT32_MAX. No length is passed, so a
            // non-null text must be zero-terminated.
            return LayFeldDataSet(field, content.text);
        case LAY_FTYP_CODE: {
            if (content.code == nullptr) return LayFeldDataSet(field, nullptr);
            TYcodeBlk blk;
            CodeBlkDefault(&blk);
            // Declared in the same scope as blk because it owns the strings blk points to; it must
            // still exist when LayFeldDataSet copies them.
            PrintcoreCodeBlkText text;
            PrintcoreCodeBlkFill(&blk, *content.code, text);
            return LayFeldDataSet(field, &blk);  // the field keeps its own copy (MEM)
        }
        case LAY_FTYP_PIXEL:
            // A missing logo is replaced by the 1 x 1 blank one, so the field still gets
            // well-formed pixel data rather than null.
            if (content.logo == nullptr || content.logoSize == 0)
                return LayFeldDataPut(field, sizeof labelbridge::kBlankLogo, labelbridge::kBlankLogo);
            return LayFeldDataPut(field, static_cast<std::int32_t>(std::min<std::size_t>(content.logoSize, INT32_MAX)),
                                  content.logo);
        case LAY_FTYP_RGN: {
            std::size_t size = 0;
            const std::uint8_t* shape = PrintcoreRegionShape(content.number, &size);
            // An unknown shape number is passed on as a null pointer with size -1, not as size 0.
            return LayFeldDataPut(field, shape != nullptr ? static_cast<std::int32_t>(size) : -1, shape);
        }
        case LAY_FTYP_UHR: {
            LayUhr clock{};
            clock.time.seconds = content.second;
            clock.time.minutes = content.minute;
            clock.time.hours = content.hour;
            clock.text = content.text;
            return LayFeldDataSet(field, &clock);  // copied with its text (MEM)
        }
        default:
            return KEL_OK;
    }
}

KelErr PrintcoreLayFeldAktiv(TYlayForm* field) { return LayFeldAktiv(field); }

KelErr PrintcoreLayFeldRectSet(TYlayForm* field, std::int16_t left, std::int16_t top, std::int16_t right,
                               std::int16_t bottom) {
    TYgrRect r;
    GrRectSet(&r, left, top, right, bottom);
    return LayFeldRectSet(field, &r);
}

void PrintcoreLayFeldBidiSet(TYlayForm* field, std::int32_t value) {
    // Only 1 switches right-to-left on; any other value, 2 or -1 included, switches it off.
    if (value == 1) {
        LayFeldFlagSet(field, LAY_FFLAG_RTL);
    } else {
        LayFeldFlagClear(field, LAY_FFLAG_RTL);
    }
}

void PrintcoreLayFeldFontSet(TYlayForm* field, std::int32_t value) {
    if (field != nullptr) field->feld.font = static_cast<std::uint16_t>(value);
}

void PrintcoreLayFeldSizeSet(TYlayForm* field, std::int32_t value) {
    // Replaces the whole member, including the 0x4000 bit PrintcoreLayFeldBoldSet keeps there. Set
    // the size first and bold second, or bold is lost.
    if (field != nullptr) field->feld.groesse = static_cast<std::int16_t>(value);
}

void PrintcoreLayFeldBoldSet(TYlayForm* field, std::int32_t value) {
    if (field == nullptr) return;
    // Bold shares the member with the size number: size 5 becomes 0x4005 and returns to 5 with
    // value 0. Values other than 0 and 1 change nothing.
    if (value == 1) field->feld.groesse = static_cast<std::int16_t>(field->feld.groesse | 0x4000);
    if (value == 0) field->feld.groesse = static_cast<std::int16_t>(field->feld.groesse & ~0x4000);
}

void PrintcoreLayFeldPatternSet(TYlayForm* field, std::int32_t value) {
    LayFeldFgPattSet(field, static_cast<std::int16_t>(value));
}

bool PrintcoreLayFeldStatusHas(const TYlayForm* field, std::uint8_t bits) {
    // All the asked bits must be set: status 0x05 asked for 0x03 gives false, since only 0x01
    // matches. With bits = 0 any non-null field gives true.
    return field != nullptr && (field->feld.fstat & bits) == bits;
}

void PrintcoreLayFeldStatusSet(TYlayForm* field, std::uint8_t bits, bool on) {
    if (field == nullptr) return;
    if (on) {
        field->feld.fstat = static_cast<std::uint8_t>(field->feld.fstat | bits);
    } else {
        field->feld.fstat = static_cast<std::uint8_t>(field->feld.fstat & ~bits);
    }
}

std::shared_ptr<const LayTextResume> PrintcoreLayFeldTextRest(const TYlayForm* field) {
    auto rest = std::make_shared<LayTextResume>();
    // The caller gets its own shared object to pass to PrintcoreLayFeldTextFromSet on another
    // field; null means there is no rest to continue.
    if (!LayTextRestGet(field, rest.get())) return nullptr;
    return rest;
}

KelErr PrintcoreLayFeldTextFromSet(TYlayForm* field, const LayTextResume* from) { return LayTextFromSet(field, from); }

KelErr PrintcoreLayFeldRotationSet(TYlayForm* f, TYlayAttr v) { return labelbridge::AttrSet(f, LAY_ATTR_LAGE_MASK, v); }
// Not the same mask as PrintcoreLayFeldFClearSet, which uses LAY_ATTR_CLEAR; this one covers the
// bits preset when a field is created.
KelErr PrintcoreLayFeldClearSet(TYlayForm* f, TYlayAttr v) { return labelbridge::AttrSet(f, PRINTCORE_FIELD_ATTR_CLEAR, v); }
KelErr PrintcoreLayFeldInsetSet(TYlayForm* f, TYlayAttr v) { return labelbridge::AttrSet(f, 0x18, v); }
KelErr PrintcoreLayFeldAdjustHSet(TYlayForm* f, TYlayAttr v) { return labelbridge::AttrSet(f, LAY_ATTR_ALIGN_MASK, v); }
KelErr PrintcoreLayFeldAdjustVSet(TYlayForm* f, TYlayAttr v) { return labelbridge::AttrSet(f, LAY_ATTR_VALIGN_MASK, v); }
KelErr PrintcoreLayFeldFClearSet(TYlayForm* f, TYlayAttr v) { return labelbridge::AttrSet(f, LAY_ATTR_CLEAR, v); }
KelErr PrintcoreLayFeldTClipSet(TYlayForm* f, TYlayAttr v) { return labelbridge::AttrSet(f, LAY_ATTR_OVERFLOW, v); }
KelErr PrintcoreLayFeldFillSet(TYlayForm* f, TYlayAttr v) { return labelbridge::AttrSet(f, LAY_ATTR_BACK_MASK, v); }
KelErr PrintcoreLayFeldAutoSizeSet(TYlayForm* f, TYlayAttr v) { return labelbridge::AttrSet(f, LAY_ATTR_AUTO, v); }
KelErr PrintcoreLayFeldAutoLineSet(TYlayForm* f, TYlayAttr v) { return labelbridge::AttrSet(f, LAY_ATTR_AUTOLINE, v); }
KelErr PrintcoreLayFeldFrameSet(TYlayForm* f, TYlayAttr v) { return labelbridge::AttrSet(f, LAY_ATTR_FRAME_MASK, v); }
// The six Stil setters each own one bit, from 0x1000000 up to 0x20000000, so v must carry that
// very bit; passing 1 for "on" would be masked to 0.
KelErr PrintcoreLayFeldStil0Set(TYlayForm* f, TYlayAttr v) { return labelbridge::AttrSet(f, 0x1000000, v); }
KelErr PrintcoreLayFeldStil1Set(TYlayForm* f, TYlayAttr v) { return labelbridge::AttrSet(f, 0x2000000, v); }
KelErr PrintcoreLayFeldStil2Set(TYlayForm* f, TYlayAttr v) { return labelbridge::AttrSet(f, 0x4000000, v); }
KelErr PrintcoreLayFeldStil3Set(TYlayForm* f, TYlayAttr v) { return labelbridge::AttrSet(f, 0x8000000, v); }
KelErr PrintcoreLayFeldStil4Set(TYlayForm* f, TYlayAttr v) { return labelbridge::AttrSet(f, 0x10000000, v); }
KelErr PrintcoreLayFeldStil5Set(TYlayForm* f, TYlayAttr v) { return labelbridge::AttrSet(f, 0x20000000, v); }
KelErr PrintcoreLayFeldLeadingSet(TYlayForm* f, std::int32_t v) {
    // Unlike its neighbours this takes a plain number from 0 to 15 and shifts it: 5 becomes
    // 0x5000000, and 18 is cut to 2. The four bits are those of Stil0 to Stil3, so leading and
    // these styles overwrite each other and a field can use only one of them.
    return labelbridge::AttrSet(f, 0xF000000, static_cast<TYlayAttr>(v & 15) << 24);
}
KelErr PrintcoreLayFeldClipSet(TYlayForm* f, TYlayAttr v) { return labelbridge::AttrSet(f, LAY_ATTR_NOCLIP, v); }
