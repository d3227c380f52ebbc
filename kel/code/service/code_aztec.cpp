// Aztec Code (code type 19) over the barcode kit: OPEN encodes and receives
// every row at once (the kit handle is freed right away), INFO sizes and
// places the symbol, PAINT draws the kept rows.
#include <cstring>
#include <utility>

#include "kel/code/service/code_kit.h"
#include "kel/code/service/code_service.h"
#include "kel/code/service/code_service_internal.h"
#include "kel/trace/trace.h"

namespace code_aztec {
namespace {

constexpr int kMaxRows = 151;  // the largest Aztec symbol

// One open symbol (codeBlk->dataPtr between OPEN and CLOSE).
struct AztecState {
    void* block;         // the pool block the state lies in
    std::uint8_t* bits;  // kMaxRows rows of rowBytes, allocated at the first row
    int rowBytes;
    int memSize;
    int maxHeight;       // the first row's width (a symbol is square)
    int h;               // rows received
    int w;               // modules of a row
    KelErr errNo;        // the row callback's last error
    KelErr err;          // the result of the last OPEN
};

TYcodeDef g_def{};

AztecState* StateOf(const TYcodeBlk* blk) {
    return blk != nullptr ? static_cast<AztecState*>(blk->dataPtr) : nullptr;
}

std::int32_t DrawRow(void* cbData, int /*row*/, const char* pattern, int length) {
    AztecState* s = StateOf(static_cast<TYcodeBlk*>(cbData));
    if (s == nullptr) return CODE_DAT_E;
    if (s->bits == nullptr) {
        s->w = length < CODE_MATRIX_MAX ? length : CODE_MATRIX_MAX;
        s->maxHeight = s->w < kMaxRows ? s->w : kMaxRows;
        s->rowBytes = (s->w / 32 * 32) / 8 + 4;
        s->memSize = kMaxRows * s->rowBytes;
        s->bits = static_cast<std::uint8_t*>(CodeMemCalloc(kMaxRows, static_cast<std::size_t>(s->rowBytes)));
        if (s->bits == nullptr) {
            s->errNo = CODE_MEM_E;
            return CODE_MEM_E;
        }
    }
    if (s->h >= s->maxHeight) {
        s->errNo = CODE_OVF_E;
        return 0;  // dropped
    }
    if (length > 0 && pattern != nullptr) CodeRowPack(pattern, length, s->bits + s->h * s->rowBytes, s->w);
    ++s->h;
    return 0;
}

void StateTrace(const AztecState* s) {
    if (g_CodeTraceLevel < 2) return;
    TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "bitsPtr   = %p\n", static_cast<const void*>(s->bits));
    TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "maxHeight = %d\n", s->maxHeight);
    TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "rowBytes  = %d\n", s->rowBytes);
    TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "memSize   = %d\n", s->memSize);
    TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "errNo     = %d\n", s->errNo);
    TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "w         = %d\n", s->w);
    TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "h         = %d\n", s->h);
    TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "err       = %d\n", s->err);
}

KelErr Close(TYcodeBlk* blk) {
    AztecState* s = StateOf(blk);
    if (s == nullptr) return 0;
    CodeMemFree(s->bits);
    CodeStateFree(s);
    blk->dataPtr = nullptr;
    return 0;
}

// Options, data, creation and the rows; the kit handle is freed by the caller.
KelErr Encode(TYcodeBlk* blk, AztecState* s, BCHandle h, const char* data, std::uint16_t length) {
    const CodeKit& kit = CodeKitGet();
    CodeKitTrace("BCSetEncodingMode", kit.SetEncodingMode(h, 1));
    CodeKitTrace("BCSetTranslateEsc", kit.SetTranslateEsc(h, false));
    CodeKitTrace("BCSetSizeMode", kit.SetSizeMode(h, 1));
    CodeKitTrace("BCSetModWidthN", kit.SetModWidthN(h, 508.0));
    CodeKitTrace("BCSetBCType", kit.SetBCType(h, BC_TYPE_AZTEC));
    int format = (blk->codeFlags & CODE_GS1) != 0 ? 1 : 0;
    if (blk->codeVersion != 0) format = blk->codeVersion == 2 ? 1 : blk->codeVersion == 3 ? 2 : 0;
    CodeKitTrace("BCSet_Aztec_Format", kit.SetAztecFormat(h, format, 0));
    const int level = blk->codeCorrLevel >= 0 && blk->codeCorrLevel <= 89 ? blk->codeCorrLevel : 23;
    CodeKitTrace("BCSet_Aztec_ErrorCorrection", kit.SetAztecErrorCorrection(h, level));
    const int size = blk->codeSymbolSize >= 0 && blk->codeSymbolSize <= 33 ? blk->codeSymbolSize : 0;
    CodeKitTrace("BCSet_Aztec_Size", kit.SetAztecSize(h, size));
    const KelErr created = CodeKitTextCreate(h, data, length, format != 0);
    if (created != 0) return created;  // too long 4709; nothing to draw either way
    const BCRect rect{0, 30000, 50000, 0};
    CodeKitTrace("BCSetFuncDrawRow", kit.SetFuncDrawRow(h, DrawRow));
    CodeKitTrace("BCSetFuncCBData", kit.SetFuncCBData(h, blk));
    const BCErr e = CodeKitTrace("BCDrawCB", kit.DrawCB(h, nullptr, &rect));
    if (e == BC_E_OUTOFMEMORY) return CODE_DAT_SIZE_E;
    if (s->errNo == CODE_MEM_E) return CODE_MEM_E;
    if (e != BC_OK || s->h == 0) return CODE_DAT_E;
    return 0;
}

KelErr Open(TYcodeBlk* blk) {
    if (blk == nullptr) return CODE_DAT_E;
    Close(blk);  // a symbol still open is replaced
    auto* s = CodeStateNew<AztecState>();
    if (s == nullptr) return CODE_MEM_E;
    blk->dataPtr = s;
    const char* data = nullptr;
    std::uint16_t length = 0;
    if (!CodeServiceData(blk, &data, &length)) {
        s->err = CODE_DAT_E;
        return CODE_DAT_E;
    }
    blk->codeInfo = TYcodeInfo{};
    const CodeKit& kit = CodeKitGet();
    BCHandle h = nullptr;
    BCErr e = CodeKitTrace("BCAlloc", kit.Alloc(&h));
    KelErr err = e == BC_OK ? Encode(blk, s, h, data, length) : CodeKitErr(e);
    if (h != nullptr) CodeKitTrace("BCFree", kit.Free(h));
    StateTrace(s);
    s->err = err;
    return err;
}

// Symbol size in dots with the quiet zones of one module each.
void SizeGet(const TYcodeBlk* blk, const AztecState* s, int* width, int* height) {
    const std::uint32_t f = blk->codeFlags;
    *height = (s->h + ((f & CODE_RUHET) != 0 ? 1 : 0) + ((f & CODE_RUHEB) != 0 ? 1 : 0)) * blk->codeDots;
    *width = (s->w + ((f & CODE_RUHEL) != 0 ? 1 : 0) + ((f & CODE_RUHER) != 0 ? 1 : 0)) * blk->codeDots;
}

// The symbol against codeRect, turned by codeAngle.
bool Fits(const TYcodeBlk* blk, int width, int height) {
    const TYgrRect& r = blk->codeRect;
    int roomW = r.right - r.left;
    int roomH = r.bottom - r.top;
    if ((blk->codeAngle & 1) != 0) std::swap(roomW, roomH);
    return width <= roomW && height <= roomH && width <= GR_COORD_MAX && height <= GR_COORD_MAX;
}

KelErr Info(TYcodeBlk* blk) {
    AztecState* s = StateOf(blk);
    if (s == nullptr || blk->codeDots < 1) return CODE_DAT_E;
    if (s->err != 0) return s->err;
    int width = 0;
    int height = 0;
    SizeGet(blk, s, &width, &height);
    if (const KelErr e = CodeInfoSizeSet(blk, width, height)) return e;
    if ((blk->codeFlags & CODE_OVFDRAW) == 0 && !Fits(blk, width, height)) return CODE_OVF_E;
    return 0;
}

KelErr Paint(TYcodeBlk* blk) {
    AztecState* s = StateOf(blk);
    if (s == nullptr) return CODE_OVF_E;
    if (s->err != 0) return s->err;
    if (blk->codeDots < 1) return CODE_DAT_E;
    int width = 0;
    int height = 0;
    SizeGet(blk, s, &width, &height);
    if (!CodeExtentFits(width) || !CodeExtentFits(height)) return CODE_DAT_SIZE_E;
    if ((blk->codeFlags & CODE_OVFDRAW) == 0) {
        if (!Fits(blk, width, height)) return CODE_OVF_E;
    } else if (blk->grafHdl != nullptr) {
        GrClipRectReset(blk->grafHdl);
    }
    // A symbol cut by the clip is drawn as far as it shows, and reported.
    return CodeMatrixPaintPlaced(blk, s->bits, s->rowBytes, s->h, s->w, 1, width, height);
}

// A failed OPEN or INFO ends PAINT.
constexpr CodeMatrixSteps kSteps{Open, Info, Paint, Close, false};

}  // namespace
}  // namespace code_aztec

KelErr CodeAztec(TYcodeDef* /*def*/, TYcodeMsg msg, TYcodeBlk* blk) {
    using namespace code_aztec;
    if (msg == TYcodeMsg::Init) {
        g_def = TYcodeDef{};
        g_def.maxSize = 50;
        g_def.quietLeft = 1;
        g_def.quietRight = 1;
        g_def.handler = CodeAztec;
    }
    return CodeKitSymbolMessage(CODE_TYPE_AZTEC, &g_def, kSteps, msg, blk);
}
