// LAY (base 4200): the layout engine of the rendering library.
//
// A layout (TYlayHdr) is a rectangle on a graphics device with a list of
// fields (TYlayForm): texts, lines, rectangles, barcodes, pictures, regions
// and clocks. Rendering draws the fields marked for a mode into the layout's
// own port and hands the finished rows, band by band, to a render callback.
//
// Every field kind has a handler in the manager's 48-slot table, called as
//   handler (field, message, argument) -> KelErr
// with message LAY_MSG_DRAW (2): draw the field into its layout's port (the
// handler computes its geometry with LayFeldParamGet; argument unused or a
// scratch record), LAY_MSG_RECTGET (3): write into the TYgrRect the argument
// points to the rectangle the content needs, WITHOUT drawing (the compact
// render measures AUTO/GROW fields this way, then draws them with message 2),
// LAY_MSG_DATA (4, clock fields): take the new data the argument points to,
// LAY_MSG_FREE (5, clock fields): free the data.
//
// A handler may be called outside a render (a field with attribute 0x40 is
// drawn at once by LayFeldAktiv): LayVarBlkGet then answers null, and every
// handler must cope with that.
//
// Locking: LayPut, LayFree and LayFeldPut take the LAY lock; rendering and
// field changes do not. The whole module (layouts, fields, the barcode
// registry and the glyph cache it draws with) is used under the engine's one
// render lock; see README.md.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/base/kel_types.h"
#include "kel/gr/gr.h"

struct TYcodeBlk;

// ---------------------------------------------------------------------------
// Result codes
// ---------------------------------------------------------------------------
constexpr KelErr LAY_ERR_BUFFER = 4201;      // the band buffer can never hold the rows; text overflow
constexpr KelErr LAY_ERR_PARAM = 4203;       // no data, null table, clock field without handler
constexpr KelErr LAY_ERR_LOCK = 4204;        // the LAY lock cannot be created
constexpr KelErr LAY_ERR_NULL = 4252;        // null layout or field handle
constexpr KelErr LAY_ERR_FONT = 4256;        // no usable font for a text field
constexpr KelErr LAY_ERR_UNPLACED = 4257;    // the field's layout is not placed
constexpr KelErr LAY_ERR_NO_MEMORY = 4215;   // no memory for the render's variable block
constexpr KelErr LAY_ERR_NOT_IN_BUFFER = 3301; // a grown barcode or picture does not fit the band buffer
constexpr KelErr LAY_ERR_MODE = 4218;        // the handler does not handle the message (a clock's RECTGET)

// ---------------------------------------------------------------------------
// Field kinds (TYlayFtyp)
// ---------------------------------------------------------------------------
using TYlayFtyp = std::uint8_t;
constexpr TYlayFtyp LAY_FTYP_LINE = 1;
constexpr TYlayFtyp LAY_FTYP_RECT = 2;
constexpr TYlayFtyp LAY_FTYP_TEXT = 4;
constexpr TYlayFtyp LAY_FTYP_TEXT5 = 5;      // handled as TEXT
constexpr TYlayFtyp LAY_FTYP_CODE = 6;
constexpr TYlayFtyp LAY_FTYP_PIXEL = 7;
constexpr TYlayFtyp LAY_FTYP_RGN = 10;
constexpr TYlayFtyp LAY_FTYP_TEXTSIMPLE = 11;
constexpr TYlayFtyp LAY_FTYP_UHR = 40;
constexpr int LAY_KIND_SLOTS = 48;

// Handler messages.
constexpr int LAY_MSG_DRAW = 2;
constexpr int LAY_MSG_RECTGET = 3;
constexpr int LAY_MSG_DATA = 4;
constexpr int LAY_MSG_FREE = 5;

// Render modes.
constexpr int LAY_MOD = 0;   // fields with MODIF or INV
constexpr int LAY_GEN = 1;   // fields with MODIFALL or INVALL

// ---------------------------------------------------------------------------
// Attributes (TYlayAttr) of fields and layouts. Groups compare whole under their mask.
// ---------------------------------------------------------------------------
using TYlayAttr = std::uint32_t;
constexpr TYlayAttr LAY_ATTR_LAGE_MASK = 0x3;
constexpr TYlayAttr LAY_ATTR_LAGE0 = 0x0;
constexpr TYlayAttr LAY_ATTR_LAGE90 = 0x1;
constexpr TYlayAttr LAY_ATTR_LAGE180 = 0x2;
constexpr TYlayAttr LAY_ATTR_LAGE270 = 0x3;
constexpr TYlayAttr LAY_ATTR_SHOW = 0x40;            // LayFeldAktiv draws the field at once
constexpr TYlayAttr LAY_ATTR_ALIGN_MASK = 0x180;
constexpr TYlayAttr LAY_ATTR_LEFT = 0x0;
constexpr TYlayAttr LAY_ATTR_RIGHT = 0x80;
constexpr TYlayAttr LAY_ATTR_CENTER = 0x100;
constexpr TYlayAttr LAY_ATTR_VALIGN_MASK = 0x600;
constexpr TYlayAttr LAY_ATTR_VBOTTOM = 0x200;
constexpr TYlayAttr LAY_ATTR_VCENTER = 0x400;
constexpr TYlayAttr LAY_ATTR_CLEAR = 0x800;          // clear the frame rectangle before drawing
constexpr TYlayAttr LAY_ATTR_NOSORT = 0x4000;        // layout: append fields unsorted
constexpr TYlayAttr LAY_ATTR_OVERFLOW = 0x8000;      // overflow is an error (4201)
constexpr TYlayAttr LAY_ATTR_BACK_MASK = 0x31000;    // background (shading) group
constexpr TYlayAttr LAY_ATTR_G0 = 0x1000;
constexpr TYlayAttr LAY_ATTR_G1 = 0x21000;
constexpr TYlayAttr LAY_ATTR_X = 0x11000;
constexpr TYlayAttr LAY_ATTR_I = 0x20000;
constexpr TYlayAttr LAY_ATTR_I1 = 0x30000;
constexpr TYlayAttr LAY_ATTR_FRAME_MASK = 0xC02000;  // frame group
constexpr TYlayAttr LAY_ATTR_E1 = 0x400000;
constexpr TYlayAttr LAY_ATTR_E2 = 0x2000;
constexpr TYlayAttr LAY_ATTR_S = 0x402000;
constexpr TYlayAttr LAY_ATTR_R = 0x800000;
constexpr TYlayAttr LAY_ATTR_D = 0xC00000;
constexpr TYlayAttr LAY_ATTR_GROWTH_MASK = 0x340000; // growth group
constexpr TYlayAttr LAY_ATTR_EMPTY = 0x0;
constexpr TYlayAttr LAY_ATTR_FIX = 0x200000;
constexpr TYlayAttr LAY_ATTR_AUTO = 0x40000;
constexpr TYlayAttr LAY_ATTR_GROW = 0x340000;
constexpr TYlayAttr LAY_ATTR_AUTOBIT = 0x40000;      // set in AUTO and GROW: measured height
constexpr TYlayAttr LAY_ATTR_GROWBIT = 0x100000;     // set in GROW: never shrinks
constexpr TYlayAttr LAY_ATTR_AUTOLINE = 0x80000;     // text line breaking
constexpr TYlayAttr LAY_ATTR_CSTIL = 0x1000000;      // kind specific (PIXEL: data names an image; LINE: nothing)
constexpr TYlayAttr LAY_ATTR_STIL1 = 0x2000000;      // kind specific (PIXEL: keep the image size)
constexpr TYlayAttr LAY_ATTR_STIL_MASK = 0xE000000;  // LINE and RECT style, bits 25-27
constexpr int LAY_ATTR_STIL_SHIFT = 25;
constexpr TYlayAttr LAY_ATTR_PIXFRAME = 0x4000000;   // PIXEL: frame around the picture
constexpr TYlayAttr LAY_ATTR_MEM = 0x40000000;       // the field owns a copy of its data
constexpr TYlayAttr LAY_ATTR_NOCLIP = 0x80000000;    // drawn without clipping to the view rectangle
// Layout-only bits.
constexpr TYlayAttr LAY_LATTR_ROTATE = 0x2;          // bands are turned before hand-out
constexpr TYlayAttr LAY_LATTR_NOCORR = 0x100000;     // compact render: no top/bottom corrections
constexpr TYlayAttr LAY_LATTR_COMPACTV = 0x200000;   // compact vertical render
constexpr TYlayAttr LAY_LATTR_STATCLEAR = 0x1000000; // clear field status after each render
constexpr TYlayAttr LAY_LATTR_STIL1 = 0x2000000;

// Field status (fstat).
constexpr std::uint8_t LAY_FSTAT_MODIF = 0x01;
constexpr std::uint8_t LAY_FSTAT_INV = 0x02;
constexpr std::uint8_t LAY_FSTAT_MODIFALL = 0x04;
constexpr std::uint8_t LAY_FSTAT_INVALL = 0x08;
constexpr std::uint8_t LAY_FSTAT_DISABLE = 0x10;
constexpr std::uint8_t LAY_FSTAT_PROPPTR = 0x20;
constexpr std::uint8_t LAY_FSTAT_MEM = 0x40;
constexpr std::uint8_t LAY_FSTAT_DATAPTR = 0x80;

// Field state flags (TYlayFeld::flags).
constexpr std::uint32_t LAY_FFLAG_RTL = 0x1;         // the field's text runs right to left

// Marks.
constexpr std::int16_t LAY_COOR_NONE = -32767;       // coor of a field in a plain render

// ---------------------------------------------------------------------------
// Character sizes
// ---------------------------------------------------------------------------
// One entry: fourteen 16-bit values. The table ends with an entry whose size
// is negative (the built-in table with -1). Entries of size 0 are skipped.
struct TYlayZgr {
    std::int16_t size;        // 1: character height in dots
    std::int16_t font;        // 2: font number
    std::int16_t charWidth;   // 3: fixed pitch in dots of every character (0: the glyphs' own advances)
    std::int16_t charExtra;   // 4
    std::int16_t spExtra;     // 5
    std::int16_t txOffset;    // 6
    std::int16_t style;       // 7
    std::int16_t res8;        // 8: carried, not read
    std::int16_t res9;        // 9: carried, not read
    std::int16_t scaleX;      // 10: character width factor
    std::int16_t scaleY;      // 11: its divisor
    std::int16_t res12;       // 12: carried, not read
    std::int16_t leading;     // 13
    std::int16_t flags;       // 14: text flags
};
static_assert(sizeof(TYlayZgr) == 28, "fourteen 16-bit values");

// The pitch an entry gives text output (GrTextInfo::txPitch): its character
// width when that fits, else none.
constexpr std::uint8_t LayZgrPitch(const TYlayZgr& z) {
    return z.charWidth > 0 && z.charWidth <= 255 ? static_cast<std::uint8_t>(z.charWidth) : 0;
}

constexpr int LAY_ZGR_BUILTIN_COUNT = 50;
// The built-in table: 50 entries and the end mark.
extern const TYlayZgr g_LayZgrBuiltin[LAY_ZGR_BUILTIN_COUNT + 1];

// Size information record (LayZgrIndexGet). size is -1 when the entry has
// none. The texts are copies (empty when the font has none).
constexpr int LAY_ZGR_NAME_SIZE = 257;
struct TYlayZgrInfo {
    std::int32_t number;      // entry position (1-based) or font number
    std::int32_t font;        // font number
    std::int32_t size;        // character height in dots, or -1
    char family[LAY_ZGR_NAME_SIZE];
    char fontName[LAY_ZGR_NAME_SIZE];
    char hdrName[LAY_ZGR_NAME_SIZE];
    std::int32_t style;       // 0 normal, 1 bold, 2 italic, 3 bold italic
};

// ---------------------------------------------------------------------------
// Layout records
// ---------------------------------------------------------------------------
struct TYlayFrame {
    std::uint16_t bkColor;    // palette index of the background (255)
    std::uint16_t bkPatt;     // background pattern (4)
    TYgrRect layRect;         // 0, 0, 384, 300
    TYlayAttr attr;           // 0x400000
    std::uint32_t reserved;
};

struct TYlayDef {
    TYlayFrame* framePtr;
    std::int16_t devId;       // GR_DEV_FIRST = the first device
    std::int16_t zgrNr;       // entry count of zgrPtr, or the resource id of a "ZGRA" table
    const TYlayZgr* zgrPtr;
    std::int16_t layNr;
};

struct TYlayForm;
struct TYlayVarBlk;
struct LayTopIndex;
struct LayTextResume;
struct LayRecordStore;

struct TYlayHdr {
    std::int16_t layNr;
    TYgrPort port;            // all fields draw into this port
    TYlayFrame frame;
    std::int16_t devId;
    std::int16_t zgrCount;
    const TYlayZgr* zgrPtr;   // not owned
    TYlayForm* formPtr;       // field list in drawing order
    TYlayForm* lastPtr;
    std::int16_t feldAnz;
    std::int16_t maxBottom;   // bottom of the last render
    std::uint32_t layStat;    // bit 0: fields added or removed (clusters to recompute);
                              // bit 1: the field list may be out of top order
    TYlayVarBlk* varBlk;      // the running render's variable block, or null
    LayTopIndex* topIndex;    // while the list is in top order: the last field of each top (owned)
    LayRecordStore* records;  // where its field records lie, together in blocks (owned)
};
constexpr std::uint32_t LAY_STAT_RECLUSTER = 0x1;
constexpr std::uint32_t LAY_STAT_UNSORTED = 0x2;

// ---------------------------------------------------------------------------
// Field records
// ---------------------------------------------------------------------------
// handler (field, message, argument): see the top of this file.
using TYlayShowFn = KelErr (*)(TYlayForm* field, int message, void* argument);

struct TYlayFeldDef {
    TYlayFtyp ftyp;
    std::int16_t inhNr;
    TYgrRect feldRect;
    std::int16_t fgColor;
    std::int16_t fgPatt;
    std::int16_t groesse;     // size number; LINE: thickness and pen size
    std::uint16_t font;       // font number; 0xFFFF none; LINE and RECT: fill pattern
    std::uint32_t wordA;
    const void* data;
    TYlayAttr attr;
    std::uint32_t wordB;
    const char* format;       // TEXT: text laid out before the data
    std::int32_t dataLen;     // byte length of data (PIXEL, RGN); -1 unknown
};

struct TYlayFeld {
    std::int16_t inhNr;
    TYlayFtyp ftyp;
    std::uint8_t fstat;
    TYgrRect feldRect;
    TYlayAttr attr;
    std::int16_t groesse;
    std::uint16_t font;
    std::uint32_t wordB;
    std::uint32_t flags;      // LAY_FFLAG_*
    std::int16_t fgColor;
    std::int16_t fgPatt;
    const void* data;         // the definition's data
    std::uint32_t wordA;
    const char* format;
};

struct TYlayForm {
    TYlayForm* next;
    TYlayFeld feld;
    std::int16_t coor;        // growth in the last compact render
    std::int16_t delta;       // vertical shift in the last compact render
    std::int32_t cluster;     // number of its cluster (1, 2, ... in list order of their first field)
    std::int16_t clusterFlags;  // bit 0: shares its cluster
    void* dataPtr;            // current data item (owned with MEM)
    std::int32_t dataLen;     // byte length of the current data item; -1 unknown
    std::uint32_t linkNumber;  // 1, 2, ... in the order its layout linked its fields; 0 while not in the list
    TYlayHdr* layPtr;
    TYlayShowFn Show;
    LayTextResume* textFrom;  // TEXT: where its text starts (owned; null: at the start)
    LayTextResume* textRest;  // TEXT: where its last draw stopped at the port's end (owned; null: drawn whole)
};

// Drawing parameters of a field (LayFeldParamGet).
struct TYlayFeldParam {
    std::uint16_t mode;       // frame/background mode bits
    std::uint16_t angle;      // 0..3
    TYgrRect viewRect;        // content is drawn in here
    TYgrRect frameRect;       // the frame is drawn around this
    std::int16_t feldWidth;   // of the view rectangle, exchanged for 90 and 270
    std::int16_t feldHeight;
};

// ---------------------------------------------------------------------------
// Rendering: variable block, bands, callbacks
// ---------------------------------------------------------------------------
// The band handed to the render callback.
struct TYlayBand {
    std::uint8_t* rowPtr;     // first row of the band (bitmap start + top x rowBytes)
    std::int16_t rowBytes;
    TYgrRect rect;            // 0, wTop, device width, wBottom
    std::uint32_t flags;      // the device's flag word
};

// Render callback: (layout, the value given to LayRender, band) -> KelErr.
using TYlayRenderCb = KelErr (*)(TYlayHdr* layout, std::uintptr_t value, const TYlayBand* band);

struct TYlayVarBlk {
    std::int16_t dBottom;     // rows the device bitmap holds
    std::int16_t wTop;        // first row not yet handed out
    std::int16_t wBottom;     // rows prepared so far
    std::int16_t korrGesamt;  // running correction of a compact render (positive moves up)
    std::int16_t mBottom;     // lowest row drawn so far
    std::int16_t id;          // render (block) number
    std::uint8_t rotate;      // bands are turned before hand-out
    std::uint8_t stil1;
    std::uint16_t mask;       // 3 (LAY_MOD: rows not cleared) or 12 (LAY_GEN: rows cleared)
    TYlayRenderCb callback;
    std::uintptr_t value;
    TYlayHdr* layout;
};

// Error record of the layout callback (kind 1: error report).
struct TYlayCb {
    KelErr code;
    TYlayHdr* layout;
    TYlayForm* field;
    const char* file;
    int line;
    const char* function;
};
using TYlayCbRec = TYlayCb;
constexpr int LAY_CB_ERROR = 1;
using TYlayCallbackFn = KelErr (*)(int kind, TYlayCb* record);

// ---------------------------------------------------------------------------
// Manager
// ---------------------------------------------------------------------------
KelErr LayInit();
KelErr LayInitCheck();
KelErr LayExit();
KelErr LayArgInit();
bool LayStarted();
KelErr LayLockCreate();
KelErr LayLockDelete();
KelErr LayLock();
KelErr LayUnlock();
TYlayShowFn LayFeldKindHandlerGet(int kind);
TYlayShowFn LayFeldShowGet(int kind);
const char* LayFtypName(int kind);        // "LINE", ..., "???"
const char* LayModeName(int message);     // "DRAW", "RECTGET", "???"

// Trace switches (--kel-lay-*).
extern int g_LayTraceLevel;
extern int g_LayTraceInfo;
extern int g_LayTraceTextu;
extern int g_LayTraceMem;
extern int g_LayTraceTime;
extern int g_LayPango;
extern int g_LayTracePango;
extern int g_LayTraceRender;
extern int g_LayTraceSave;
extern int g_LayTraceInit;
extern int g_LayPatch0001;

// ---------------------------------------------------------------------------
// Layouts
// ---------------------------------------------------------------------------
KelErr LayDefault(TYlayDef* def, TYlayFrame* frame);
KelErr LayPut(const TYlayDef* def, TYlayHdr** handle);
KelErr LayFree(TYlayHdr* layout);
KelErr LayLrectGet(const TYlayHdr* layout, TYgrRect* out);
KelErr LayRectSet(TYlayHdr* layout, const TYgrRect* rect);
KelErr LayBottomGet(const TYlayHdr* layout, std::int16_t* out);
KelErr LayBottomSet(TYlayHdr* layout, std::int16_t bottom);
TYlayHdr* LayHdlToPtr(TYlayHdr* layout);
TYgrPort* LayPortGet(TYlayHdr* layout);
KelErr LayPortInit(TYlayHdr* layout);
KelErr LayPortFinish(TYlayHdr* layout);
int LayCountGet();

// Character sizes.
KelErr LayZgrFind(std::int16_t number, std::int16_t* count, const TYlayZgr** table);
KelErr LayZgrMax(const TYlayZgr* table, std::int16_t* count);
KelErr LayZgrIndexGet(const TYlayZgr* table, int index, TYlayZgrInfo* info);
KelErr LayZgrInfoAlloc(TYlayZgrInfo** out);
KelErr LayZgrInfoFree(TYlayZgrInfo* info);
KelErr LayZgrInfoSizeGet(const TYlayZgrInfo* info, std::int32_t* size);

// ---------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------
KelErr LayFeldDefault(TYlayFeldDef* def);
KelErr LayFeldPut(TYlayHdr* layout, const TYlayFeldDef* def, TYlayForm** handle);
KelErr LayFeldFree0(TYlayForm* field);
KelErr LayFeldRectSet(TYlayForm* field, const TYgrRect* rect);
KelErr LayFeldFgPattSet(TYlayForm* field, std::int16_t pattern);
KelErr LayFeldAttrSet(TYlayForm* field, TYlayAttr mask, TYlayAttr value);
KelErr LayFeldFlagSet(TYlayForm* field, std::uint32_t bits);
KelErr LayFeldFlagClear(TYlayForm* field, std::uint32_t bits);
// length: byte length of data; -1 measures it (texts). PIXEL and RGN data
// given by pointer need their true length (the header is checked against it).
KelErr LayFeldDataPut(TYlayForm* field, std::int32_t length, const void* data);
KelErr LayFeldDataSet(TYlayForm* field, const void* data);
KelErr LayFeldDataFree(TYlayForm* field);
KelErr LayFeldDataSize(const TYlayForm* field, const void* data, std::int32_t* size);
const void* LayFeldDataGet(const TYlayForm* field);
std::int32_t LayFeldDataLenGet(const TYlayForm* field);
KelErr LayFeldAktiv(TYlayForm* field);
KelErr LayFeldAktivShow(TYlayForm* field);
TYgrPort* LayFeldPortGet(TYlayForm* field);
std::int16_t LayFeldNrGet(const TYlayForm* field);
std::int16_t LayFieldInhNrGet(const TYlayForm* field);
KelErr LayFeldLink(TYlayForm* field);
KelErr LayFeldUnlink(TYlayForm* field);

// ---------------------------------------------------------------------------
// Rendering
// ---------------------------------------------------------------------------
KelErr LayRender(TYlayHdr* layout, int mode, std::uintptr_t value, TYlayRenderCb callback);
KelErr LayFeldProcess(TYlayForm* field, int mode);
KelErr LayCluster(TYlayHdr* layout);
KelErr LayCompact(TYlayHdr* layout, TYlayForm* field, std::int16_t bottomLimit);
KelErr LayGrLineDotted(TYgrPort* port, std::int16_t y);

// Field geometry, pen, background and frame.
KelErr LayFeldParamGet(const TYlayForm* field, TYlayFeldParam* out);
KelErr LayFeldPenSet(TYlayForm* field);
KelErr LayFeldBackDraw(TYgrPort* port, TYlayAttr attr, const TYgrRect* rect);
KelErr LayFeldFrameDraw(TYgrPort* port, TYlayAttr attr, const TYgrRect* rect);
KelErr LayFeldShade(TYgrPort* port, TYlayAttr attr, const TYgrRect* rect);
KelErr LayFeldFrame(TYgrPort* port, TYlayAttr attr, const TYgrRect* rect);
int LayFeldContent(const TYlayForm* field);
int LayFeldContentGet(const TYlayForm* field);
int LayFeldOutput(const TYlayForm* field, std::uint16_t mask);
int LayFeldOutputGet(const TYlayForm* field, std::uint16_t mask);
int LayFeldIsText(const TYlayForm* field);
KelErr LayFeldLrectGet(const TYlayForm* field, TYgrRect* out);
// The corner where lines start for a direction (mirror: text flag 0x200).
TYgrPoint GrTextStart(const TYgrRect* rect, int direction, bool mirror);
KelErr GrSizeInDirection(const TYgrRect* rect, int direction, std::int16_t* width, std::int16_t* height);
KelErr GrRectCorner(const TYgrRect* rect, int corner, TYgrPoint* out);

// Handlers of the graphic kinds. TEXT, TEXTSIMPLE and clock handlers: lay_text.h.
KelErr LayLine(TYlayForm* field, int message, void* argument);
KelErr LayRect(TYlayForm* field, int message, void* argument);
KelErr LayCode(TYlayForm* field, int message, void* argument);
KelErr LayPixel(TYlayForm* field, int message, void* argument);
KelErr LayRgn(TYlayForm* field, int message, void* argument);

// Images named by CSTIL picture fields: the resolver maps a name to an image
// (null when there is none); without one such fields draw nothing and fail
// with the image module's error. The image must live while it is drawn.
struct TYgrImage;
using LayImageResolveFn = TYgrImage* (*)(const char* name);
KelErr LayImageResolverSet(LayImageResolveFn resolve);

// "ICON" pictures and "RGN " regions (big-endian). size: the data's byte
// length; the header is checked against it.
KelErr LayIconCheck(const std::uint8_t* data, std::size_t size, std::int16_t* width, std::int16_t* height);
KelErr LayRgnCheck(const std::uint8_t* data, std::size_t size);
// Paints a region's bands into a view rectangle turned by the angle.
KelErr LayRgnPaint(TYgrPort* port, const std::uint8_t* data, std::size_t size, const TYgrRect* view, int angle);

// ---------------------------------------------------------------------------
// Utilities: callback, variable block, band buffer, dumps
// ---------------------------------------------------------------------------
KelErr LayCallbackSet(TYlayCallbackFn callback);
KelErr LayCallback(int kind, TYlayCb* record);
KelErr LayStatusClear(TYlayHdr* layout);
KelErr LayPortBusyInc(TYgrPort* port);
KelErr LayPortBusyDec(TYgrPort* port);
TYlayVarBlk* LayVarBlkAlloc(TYlayHdr* layout, int mode);
KelErr LayVarBlkFree(TYlayVarBlk* block, TYlayHdr* layout);
TYlayVarBlk* LayVarBlkGet(const TYlayHdr* layout);
KelErr LayBspGet(TYlayHdr* layout, std::int16_t bottom);
KelErr LayBspClear(TYlayHdr* layout, std::int16_t from, std::int16_t to);
KelErr LayBlkPut(TYlayHdr* layout);
KelErr LayBlkPut1(TYlayHdr* layout, const TYgrRect* band);
// Saves the layout's bitmap (layout rectangle down to maxBottom) into the dump
// folder; null or empty name: "layout_%5.5d.bmp" with the device id.
KelErr LaySave(TYlayHdr* layout, const char* name);

// Trace helpers.
KelErr LayMemAllocTrace(const char* label, std::size_t size, const void* block, const char* file, int line);
KelErr LayMemFreeTrace(const char* label, const void* block, const char* file, int line);
// Quotes text for traces into out (size bytes, at most count characters).
KelErr LayTraceQuote(char* out, const char* text, int count, std::size_t size);
KelErr LayTraceText(const char* label, int count, const char* text);
KelErr LayTraceFormat(const char* label, const char* format, ...) __attribute__((format(printf, 2, 3)));
KelErr LayTraceLine(const char* label, const char* text);
// Attribute and status names as the dumps print them.
void LayAttrName(TYlayAttr attr, char* out, std::size_t size);
void LayFstatName(std::uint8_t fstat, char* out, std::size_t size);
// A layout's own attributes: "LAGE=n CSTIL=YES|NO STIL=n COMPACTV=... COMPACTH=... NOSORT=...".
void LayLattrName(TYlayAttr attr, char* out, std::size_t size);
// Traces the field list (level 1): the title line, the layout's attributes
// and one "FELD: " line per field in list order (content number, kind,
// 'A' when active, growth, rectangle, cluster, attribute and status names).
KelErr LayFeldListDump(const TYlayHdr* layout, const char* title);
