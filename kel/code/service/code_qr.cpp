// QR Code (code type 17) over the barcode kit: the kit encodes, hands the
// symbol over row by row, and the handler keeps the rows as bits and paints
// each dark module as a square of codeDots.
#include <cstring>

#include "kel/code/service/code_kit.h"
#include "kel/code/service/code_service.h"
#include "kel/code/service/code_service_internal.h"
#include "kel/trace/trace.h"

namespace code_qr {
namespace {

constexpr int kRows = 177;      // rows of the row buffer
constexpr int kRowBytes = 24;   // 192 modules a row
constexpr int kQuiet = 4;       // quiet zone in modules, each side

// One open symbol (codeBlk->dataPtr between OPEN and CLOSE).
struct QrState {
    void* block;         // the pool block the state lies in
    BCHandle kit;
    BCRect drawRect;
    std::uint8_t* rows;  // kRows x kRowBytes
    int rowCount;
    int lastModules;     // modules of the last row
    int width;           // dots, accumulated by the row callback
    int height;
};

TYcodeDef g_def{0, 50, 0, 10, 10, CodeQR, {0, 0}};

QrState* StateOf(const TYcodeBlk* blk) { return blk != nullptr ? static_cast<QrState*>(blk->dataPtr) : nullptr; }

std::int32_t DrawRow(void* cbData, int /*row*/, const char* pattern, int length) {
    auto* blk = static_cast<TYcodeBlk*>(cbData);
    QrState* s = StateOf(blk);
    if (s == nullptr || pattern == nullptr) return 0;
    const int d = blk->codeDots;
    if (s->rowCount < kRows) {
        std::uint8_t* row = s->rows + s->rowCount * kRowBytes;
        std::memset(row, 0, kRowBytes);
        s->lastModules = CodeRowPack(pattern, length, row, kRowBytes * 8);
        s->width = s->lastModules * d + ((blk->codeFlags & CODE_RUHEL) != 0 ? d : 0);
        s->height += d;
        ++s->rowCount;
    }
    return 0;
}

KelErr Close(TYcodeBlk* blk) {
    QrState* s = StateOf(blk);
    if (s == nullptr) return 0;
    if (s->kit != nullptr) CodeKitTrace("BCFree", CodeKitGet().Free(s->kit));
    CodeMemFree(s->rows);
    CodeStateFree(s);
    blk->dataPtr = nullptr;
    return 0;
}

// Sets the options and the data and creates the symbol.
KelErr Create(TYcodeBlk* blk, QrState* s, const char* data, std::uint16_t length) {
    const CodeKit& kit = CodeKitGet();
    const BCErr e = CodeKitTrace("BCAlloc", kit.Alloc(&s->kit));
    if (e != BC_OK) {
        s->kit = nullptr;
        return CodeKitErr(e);
    }
    CodeKitTrace("BCSetEncodingMode", kit.SetEncodingMode(s->kit, 1));
    CodeKitTrace("BCSetTranslateEsc", kit.SetTranslateEsc(s->kit, false));
    if (blk->codeVersion == 0) {
        CodeKitTrace("BCSetSizeMode", kit.SetSizeMode(s->kit, 1));
        CodeKitTrace("BCSetModWidthN", kit.SetModWidthN(s->kit, 508.0));
    }
    CodeKitTrace("BCSetBCType", kit.SetBCType(s->kit, BC_TYPE_QRCODE));
    const int version = blk->codeVersion >= 1 && blk->codeVersion <= 40 ? blk->codeVersion : 0;
    CodeKitTrace("BCSet_QR_Version", kit.SetQrVersion(s->kit, version));
    const bool gs1 = (blk->codeFlags & CODE_GS1) != 0;
    CodeKitTrace("BCSet_QR_Format", kit.SetQrFormat(s->kit, gs1 ? 1 : 0));
    const int level = blk->codeCorrLevel;
    CodeKitTrace("BCSet_QR_ECLevel", kit.SetQrECLevel(s->kit, level == 0 || level == 2 || level == 3 ? level : 1));
    const int mask = blk->codeMask >= -1 && blk->codeMask <= 7 ? blk->codeMask : -1;
    CodeKitTrace("BCSet_QR_Mask", kit.SetQrMask(s->kit, mask));
    CodeKitTrace("BCSet_QR_KanjiChineseCompaction", kit.SetQrKanjiChineseCompaction(s->kit, false));
    // A symbol the kit cannot create is refused, nothing is drawn.
    const KelErr created = CodeKitTextCreate(s->kit, data, length, gs1);
    if (created != 0) return created;
    s->drawRect = BCRect{0, 30000, 50000, 0};
    CodeKitTrace("BCSetFuncDrawRow", kit.SetFuncDrawRow(s->kit, DrawRow));
    CodeKitTrace("BCSetFuncCBData", kit.SetFuncCBData(s->kit, blk));
    return 0;
}

KelErr Open(TYcodeBlk* blk) {
    const char* data = nullptr;
    std::uint16_t length = 0;
    if (!CodeServiceData(blk, &data, &length)) return CODE_DAT_E;
    if ((blk->codeFlags & CODE_OVFDRAW) != 0 && blk->grafHdl != nullptr) GrClipRectReset(blk->grafHdl);
    Close(blk);  // a symbol still open is replaced
    auto* s = CodeStateNew<QrState>();
    if (s == nullptr) return CODE_MEM_E;
    blk->dataPtr = s;
    s->rows = static_cast<std::uint8_t*>(CodeMemCalloc(kRows, kRowBytes));
    if (s->rows == nullptr) {
        Close(blk);
        return CODE_MEM_E;
    }
    const KelErr err = Create(blk, s, data, length);
    if (err != 0) Close(blk);
    return err;
}

bool BlockUsable(const TYcodeBlk* blk) {
    const char* data = nullptr;
    std::uint16_t length = 0;
    return CodeServiceData(blk, &data, &length) && blk->codeDots >= 1;
}

// Symbol size in dots with the quiet zones of four modules a side.
void SizeGet(const TYcodeBlk* blk, const QrState* s, int* width, int* height) {
    const int q = kQuiet * blk->codeDots;
    const std::uint32_t f = blk->codeFlags;
    *width = s->width + ((f & CODE_RUHER) != 0 ? q : 0) + ((f & CODE_RUHEL) != 0 ? q : 0);
    *height = s->height + ((f & CODE_RUHET) != 0 ? q : 0) + ((f & CODE_RUHEB) != 0 ? q : 0);
}

KelErr Info(TYcodeBlk* blk) {
    if (!BlockUsable(blk)) return CODE_DAT_E;
    QrState* s = StateOf(blk);
    if (s == nullptr) return 0;
    s->rowCount = s->lastModules = s->width = s->height = 0;
    const BCErr e = CodeKitTrace("BCDrawCB", CodeKitGet().DrawCB(s->kit, nullptr, &s->drawRect));
    if (e != BC_OK || s->rowCount == 0) return CodeKitErr(e);
    int width = 0;
    int height = 0;
    SizeGet(blk, s, &width, &height);
    const std::uint32_t f = blk->codeFlags;
    if (const KelErr e = CodeInfoSizeSet(blk, width, height)) return e;
    blk->codeInfo.codeZeile = 0;
    blk->codeInfo.balkenHeight = 0;
    blk->codeInfo.codeTextHeight = 0;
    blk->codeInfo.codeTextLines = 0;
    // Coordinates are 16-bit: a larger symbol fits no port.
    if (width > GR_COORD_MAX || height > GR_COORD_MAX) return CODE_OVF_E;
    if ((f & CODE_OVFDRAW) == 0) {
        const TYgrRect& r = blk->codeRect;
        if (r.right - r.left < width || r.bottom - r.top < height) return CODE_OVF_E;
    }
    return 0;
}

KelErr Paint(TYcodeBlk* blk) {
    if (!BlockUsable(blk)) return CODE_DAT_E;
    QrState* s = StateOf(blk);
    if (s == nullptr || s->rowCount == 0) return CODE_OVF_E;
    int width = 0;
    int height = 0;
    SizeGet(blk, s, &width, &height);
    if (!CodeExtentFits(width) || !CodeExtentFits(height)) return CODE_DAT_SIZE_E;
    // QR symbols are square: as many rows as the last row has modules.
    const int rows = s->lastModules < s->rowCount ? s->lastModules : s->rowCount;
    return CodeMatrixPaintPlaced(blk, s->rows, kRowBytes, rows, s->lastModules, kQuiet, width, height);
}

// A symbol larger than its room is still drawn, clipped (PAINT reports it).
constexpr CodeMatrixSteps kSteps{Open, Info, Paint, Close, true};

}  // namespace
}  // namespace code_qr

KelErr CodeQR(TYcodeDef* /*def*/, TYcodeMsg msg, TYcodeBlk* blk) {
    using namespace code_qr;
    if (msg == TYcodeMsg::Init) CodeMemCountersReset();
    return CodeKitSymbolMessage(CODE_TYPE_QR, &g_def, kSteps, msg, blk);
}
