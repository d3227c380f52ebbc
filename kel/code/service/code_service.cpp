// Installation of the service build's symbologies and the routines their
// handlers share.
#include "kel/code/service/code_service.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "kel/code/code_internal.h"
#include "kel/code/service/code_service_internal.h"

namespace code_service {
namespace {

// A plain cast could wrap a large coordinate round to the opposite side of the port; clamping
// keeps it at the edge.
std::int16_t Clamp16(int v) {
    return static_cast<std::int16_t>(std::clamp(v, static_cast<int>(GR_COORD_MIN), static_cast<int>(GR_COORD_MAX)));
}

TYgrRect Rect(int l, int t, int r, int b) { return TYgrRect{Clamp16(l), Clamp16(t), Clamp16(r), Clamp16(b)}; }

// Modules are stored with the leftmost in the high bit: module 10 is mask 0x20 of byte 1.
// CodeRowPack writes the same order.
bool BitAt(const std::uint8_t* row, int i) { return (row[i >> 3] & (0x80u >> (i & 7))) != 0; }
void BitSet(std::uint8_t* row, int i) { row[i >> 3] = static_cast<std::uint8_t>(row[i >> 3] | (0x80u >> (i & 7))); }

// Fills the dark runs of one port row of modules through the port's clipped
// drawing (ports without a 1-bit bitmap of their own).
void RowRunsFill(TYgrPort* port, const std::uint8_t* bits, int modules, int d, const TYgrRect& target) {
    int i = 0;
    while (i < modules) {
        if (!BitAt(bits, i)) {
            ++i;
            continue;
        }
        // j ends one past the run, so a run gets a single fill. For modules 0110 at 3 dots and
        // left 100, i is 1 and j is 3, which fills 103 to 109.
        int j = i + 1;
        while (j < modules && BitAt(bits, j)) ++j;
        const TYgrRect r = Rect(target.left + i * d, target.top, target.left + j * d, target.bottom);
        CodeRectFill(port, &r, 0);
        i = j;
    }
}

}  // namespace
}  // namespace code_service

void CodeServiceInstall() {
    CodeFktSet(CODE_TYPE_QR, CodeQR);
    CodeFktSet(CODE_TYPE_CODABAR, CodeCodaBar);
    CodeFktSet(CODE_TYPE_AZTEC, CodeAztec);
}

// Gives the room as the symbol sees it: at odd angles width and height change places, so a 200 x
// 80 rectangle offers 80 x 200. Either output may be null.
KelErr CodeSymbolSizeGet(const TYcodeBlk* blk, std::int16_t* width, std::int16_t* height) {
    if (blk == nullptr) return CODE_DAT_E;
    auto w = static_cast<std::int16_t>(blk->codeRect.right - blk->codeRect.left);
    auto h = static_cast<std::int16_t>(blk->codeRect.bottom - blk->codeRect.top);
    if ((blk->codeAngle & 1) != 0) std::swap(w, h);
    if (width != nullptr) *width = w;
    if (height != nullptr) *height = h;
    return 0;
}

// A codeStringSizeLinear other than 0 wins over the string's own length, so such data may contain
// zero bytes. The result points into the block's string. For a null block or string the outputs
// are left as they were; for empty data they are set and the result is false.
bool CodeServiceData(const TYcodeBlk* blk, const char** data, std::uint16_t* length) {
    if (blk == nullptr || blk->codeStr == nullptr) return false;
    *data = blk->codeStr;
    *length = blk->codeStringSizeLinear != 0 ? blk->codeStringSizeLinear : CodeStrLen(blk->codeStr);
    return *length != 0;
}

// Replaces each FNC1 by the ASCII group separator (29). The caller owns the copy and frees it with
// CodeMemFree; null means no memory.
char* CodeStrFNC1GS(const char* data, std::uint16_t length) {
    auto* copy = static_cast<char*>(CodeMemAlloc(static_cast<std::size_t>(length) + 1));
    if (copy == nullptr) return nullptr;
    for (std::uint16_t i = 0; i < length; ++i)
        copy[i] = static_cast<std::uint8_t>(data[i]) == CODE_FNC1 ? static_cast<char>(29) : data[i];
    copy[length] = '\0';
    return copy;
}

// The symbol keeps to the corner of codeRect where its own top left lands after turning. In a
// rectangle 0, 0, 200, 100 a 60 x 40 symbol at angle 1 takes 160, 0, 200, 60.
TYgrRect CodeRectPlace(const TYcodeBlk* blk, int width, int height) {
    using code_service::Rect;
    const TYgrRect& c = blk->codeRect;
    switch (blk->codeAngle & 3) {
        case 1: return Rect(c.right - height, c.top, c.right, c.top + width);
        case 2: return Rect(c.right - width, c.bottom - height, c.right, c.bottom);
        case 3: return Rect(c.left, c.bottom - width, c.left + height, c.bottom);
        default: return Rect(c.left, c.top, c.left + width, c.top + height);
    }
}

// A missing port or a clip that cannot be read counts as outside.
bool CodeServiceInsideClip(const TYgrPort* port, const TYgrRect& rect) {
    TYgrRect clip{};
    if (port == nullptr || GrClipRectGet(port, &clip) != 0) return false;
    return GrRectInside(&rect, &clip) == 0;
}

// 'A' is a dark module, anything else a light one: "ABA" packs to 0xA0. Whole bytes are written,
// so spare bits of the last one are cleared, but bytes after it keep their content. Modules beyond
// limit are cut off, and the return value is the number kept.
int CodeRowPack(const char* pattern, int length, std::uint8_t* bits, int limit) {
    const int n = std::min(length, limit);
    for (int byte = 0; byte < (n + 7) / 8; ++byte) {
        std::uint8_t v = 0;
        const int end = std::min(n, byte * 8 + 8);
        for (int i = byte * 8; i < end; ++i)
            if (pattern[i] == 'A') v = static_cast<std::uint8_t>(v | (0x80u >> (i & 7)));
        bits[byte] = v;
    }
    return n;
}

// Works out where the turned matrix lies on the port, turns the bits themselves when needed, and
// then draws port row by port row. xo and yo are offsets in modules along the unturned symbol.
void CodeMatrixPaint(TYcodeBlk* blk, const std::uint8_t* rows, int rowBytes, int rowCount, int columns, int xo,
                     int yo) {
    using namespace code_service;
    TYgrPort* port = blk->grafHdl;
    // The cap also protects turnedImage below, whose size comes from the same constant.
    const int rCount = std::min(rowCount, CODE_MATRIX_MAX);
    const int cCount = std::min(columns, CODE_MATRIX_MAX);
    if (port == nullptr || rCount <= 0 || cCount <= 0) return;
    const int d = blk->codeDots;
    const TYgrRect& rc = blk->codeRect;
    const int angle = blk->codeAngle & 3;
    const bool turned = (angle & 1) != 0;
    // The matrix as the port sees it: pw x ph modules from (ox, oy).
    const int pw = turned ? rCount : cCount;
    const int ph = turned ? cCount : rCount;
    int ox = rc.left + xo * d;
    int oy = rc.top + yo * d;
    // Offsets are measured from the edge where the turned symbol starts. At angle 1 with right
    // 300, yo 1, 21 rows and 4 dots, ox is 300 - 22 * 4 = 212.
    if (angle == 1) {
        ox = rc.right - (yo + rCount) * d;
        oy = rc.top + xo * d;
    } else if (angle == 2) {
        ox = rc.right - (xo + cCount) * d;
        oy = rc.bottom - (yo + rCount) * d;
    } else if (angle == 3) {
        ox = rc.left + yo * d;
        oy = rc.bottom - (xo + cCount) * d;
    }
    const std::uint8_t* image = rows;
    int imageRowBytes = rowBytes;
    std::uint8_t turnedImage[CODE_MATRIX_MAX * (CODE_MATRIX_MAX / 8)];
    if (angle != 0) {
        imageRowBytes = (pw + 7) / 8;
        // Only dark modules are written below, so the light ones rely on this clearing.
        std::memset(turnedImage, 0, static_cast<std::size_t>(imageRowBytes * ph));
        for (int r = 0; r < rCount; ++r) {
            const std::uint8_t* row = rows + static_cast<std::ptrdiff_t>(r) * rowBytes;
            for (int c = 0; c < cCount; ++c) {
                if (!BitAt(row, c)) continue;
                int x = c;
                int y = r;
                // Module (0, 0) moves to the top right at angle 1, the bottom right at angle 2 and
                // the bottom left at angle 3. With 21 rows, angle 1 puts it at x 20, y 0.
                if (angle == 1) {
                    x = rCount - 1 - r;
                    y = c;
                } else if (angle == 2) {
                    x = cCount - 1 - c;
                    y = rCount - 1 - r;
                } else {
                    x = r;
                    y = cCount - 1 - c;
                }
                BitSet(turnedImage + y * imageRowBytes, x);
            }
        }
        image = turnedImage;
    }
    const bool direct = CodeModulesDirect(port);
    for (int y = 0; y < ph; ++y) {
        const std::uint8_t* row = image + static_cast<std::ptrdiff_t>(y) * imageRowBytes;
        const TYgrRect target = Rect(ox, oy + y * d, ox + pw * d, oy + (y + 1) * d);
        if (direct) {
            CodeModulesOr(port, row, pw, d, target);
        } else {
            RowRunsFill(port, row, pw, d, target);
        }
    }
}

// The clip test covers the symbol with its quiet zones, in dots. Its result does not stop the
// drawing; it only decides the return value. Just the left and top quiet zones shift the matrix.
KelErr CodeMatrixPaintPlaced(TYcodeBlk* blk, const std::uint8_t* rows, int rowBytes, int rowCount, int columns,
                             int quietModules, int width, int height) {
    const bool inside = CodeServiceInsideClip(blk->grafHdl, CodeRectPlace(blk, width, height));
    const int xo = (blk->codeFlags & CODE_RUHEL) != 0 ? quietModules : 0;
    const int yo = (blk->codeFlags & CODE_RUHET) != 0 ? quietModules : 0;
    CodeMatrixPaint(blk, rows, rowBytes, rowCount, columns, xo, yo);
    return inside ? KelErr{0} : KelErr{CODE_OVF_E};
}

KelErr CodeMatrixMessage(const CodeMatrixSteps& steps, TYcodeMsg msg, TYcodeBlk* blk) {
    switch (msg) {
        case TYcodeMsg::Paint: {
            if (blk == nullptr) return CODE_DAT_E;
            // A symbol already open is painted as it stands. Otherwise OPEN and INFO run first,
            // and INFO cannot be left out, because the QR handler receives its rows there.
            if (blk->dataPtr == nullptr) {
                KelErr err = steps.open(blk);
                if (err == 0) err = steps.info(blk);
                // An oversized symbol goes on to paint only if the handler allows it, as QR does
                // and Aztec does not. Any other error closes the symbol and ends the message.
                if (err != 0 && !(err == CODE_OVF_E && steps.drawOversized)) {
                    steps.close(blk);
                    return err;
                }
            }
            const KelErr err = steps.paint(blk);
            // Painting closes the symbol whether it succeeded or not, and a paint error takes
            // precedence over the result of closing.
            const KelErr closed = steps.close(blk);
            return err != 0 ? err : closed;
        }
        // Opens afresh each time, so changed data is encoded again, and leaves the symbol open for
        // a following PAINT or CLOSE.
        case TYcodeMsg::Info: {
            const KelErr err = steps.open(blk);
            return err != 0 ? err : steps.info(blk);
        }
        case TYcodeMsg::Open: return steps.open(blk);
        case TYcodeMsg::Close: return steps.close(blk);
        default: return CODE_FKT_E;
    }
}
