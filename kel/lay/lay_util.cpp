// Layout utilities: the error callback, field states, the render's variable
// block, the band buffer and band hand-out, dumps into the dump folder, and
// trace helpers.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kel/gr/gr_image.h"
#include "kel/lay/lay.h"
#include "kel/lay/lay_core_internal.h"
#include "kel/mem/mem.h"
#include "kel/trace/trace.h"
#include "platform/folders/numbered.h"

namespace layutil {
// One callback for the whole process, not one per layout. While it is null, LayCallback answers
// with the error code of the record itself.
TYlayCallbackFn g_callback = nullptr;

// Writes the low n bytes of v, lowest byte first, as BMP headers want them: 62 with n = 4 becomes
// 3E 00 00 00. The vector must already reach past o + n, since nothing here grows it.
void Put32(std::vector<std::uint8_t>& f, std::size_t o, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) f[o + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace layutil

// ---------------------------------------------------------------------------
// Error callback
// ---------------------------------------------------------------------------
KelErr LayCallbackSet(TYlayCallbackFn callback) {
    // Null takes a callback out again.
    layutil::g_callback = callback;
    return KEL_OK;
}

KelErr LayCallback(int kind, TYlayCb* record) {
    if (g_LayTraceInfo && kind == LAY_CB_ERROR && record != nullptr) {
        KEL_TRACE(KEL_MGR_LAY, 1, " err       = 0x%4.4x %d\n", record->code, record->code);
        KEL_TRACE(KEL_MGR_LAY, 1, " layHdl    = 0x%08lx\n", reinterpret_cast<unsigned long>(record->layout));
        KEL_TRACE(KEL_MGR_LAY, 1, " feldHdl   = 0x%08lx\n", reinterpret_cast<unsigned long>(record->field));
        KEL_TRACE(KEL_MGR_LAY, 1, " inhNr     = %d\n", LayFeldNrGet(record->field));
        KEL_TRACE(KEL_MGR_LAY, 1, " file      = %s\n", record->file != nullptr ? record->file : "");
        KEL_TRACE(KEL_MGR_LAY, 1, " line      = %d\n", record->line);
        KEL_TRACE(KEL_MGR_LAY, 1, " fkt       = %s\n", record->function != nullptr ? record->function : "");
    }
    const TYlayCallbackFn cb = layutil::g_callback;
    // The comparison with LayCallback keeps this from calling itself without end when it was
    // registered as its own callback. What the callback returns replaces the error code, so a
    // callback that answers KEL_OK turns the error into success for the caller of FieldError.
    if (cb != nullptr && cb != &LayCallback) return cb(kind, record);
    return record != nullptr ? record->code : KEL_OK;
}

// Reports an error and gives back what LayCallback makes of it, so a caller can return the result
// directly. The record lies on this function's stack: a callback that needs it later has to copy
// it.
KelErr laycore::FieldError(KelErr code, TYlayHdr* layout, TYlayForm* field, int line, const char* function) {
    TYlayCb rec{code, layout, field, __FILE__, line, function};
    KEL_TRACE(KEL_MGR_LAY, 2, "%s: field %d err=%d\n", function, LayFeldNrGet(field), code);
    return LayCallback(LAY_CB_ERROR, &rec);
}

// ---------------------------------------------------------------------------
// Field states and port nesting
// ---------------------------------------------------------------------------
KelErr LayStatusClear(TYlayHdr* layout) {
    if (layout == nullptr) return LAY_ERR_NULL;
    // Drops the low four state bits, which LayFstatName prints as MODIF, INV, MODIFALL and INVALL,
    // and keeps the high four, among them MEM and DATAPTR: 0xC5 becomes 0xC0.
    for (TYlayForm* f = layout->formPtr; f != nullptr; f = f->next) f->feld.fstat &= 0xF0;
    return KEL_OK;
}

KelErr LayPortBusyInc(TYgrPort* port) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    ++port->depth;
    return KEL_OK;
}

KelErr LayPortBusyDec(TYgrPort* port) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    // Stops at zero, so a surplus call cannot drive the depth negative and upset the next
    // increment.
    if (port->depth > 0) --port->depth;
    return KEL_OK;
}

// ---------------------------------------------------------------------------
// Variable block
// ---------------------------------------------------------------------------
TYlayVarBlk* LayVarBlkAlloc(TYlayHdr* layout, int mode) {
    // A device is required because the block's row limit comes from the device's bitmap.
    if (layout == nullptr || layout->port.device == nullptr) return nullptr;
    TYlayVarBlk* vb = nullptr;
    if (KEL_MEM_CALLOC(1, sizeof(TYlayVarBlk), &vb) != KEL_OK) return nullptr;
    LayMemAllocTrace("LayVarBlkAlloc(TYlayVarBlk)", sizeof(TYlayVarBlk), vb, __FILE__, __LINE__);
    const TYgrBitMap& b = layout->port.device->bitmap;
    // Height of the device bitmap in rows. LayBspGet refuses to go below it.
    vb->dBottom = static_cast<std::int16_t>(b.bounds.bottom - b.bounds.top);
    // Decides whether LayBspClear touches memory: with 12 it zeroes the rows, with 3 it only moves
    // wBottom on.
    vb->mask = mode == LAY_GEN ? 12 : 3;
    vb->layout = layout;
    // The layout's former pointer is overwritten, not freed, so an earlier block has to go through
    // LayVarBlkFree first.
    layout->varBlk = vb;
    return vb;
}

// Frees the given block or, when block is null, the one the layout holds. Without a layout nothing
// is freed, even if a block is given.
KelErr LayVarBlkFree(TYlayVarBlk* block, TYlayHdr* layout) {
    if (layout == nullptr) return KEL_OK;
    TYlayVarBlk* vb = block != nullptr ? block : layout->varBlk;
    if (vb == nullptr) return KEL_OK;
    // The layout lets go of its pointer only if it is this very block; freeing another one leaves
    // the current block in place.
    if (layout->varBlk == vb) layout->varBlk = nullptr;
    LayMemFreeTrace("LayVarBlkFree0(TYlayVarBlk)", vb, __FILE__, __LINE__);
    return KEL_MEM_FREE(1, vb);
}

TYlayVarBlk* LayVarBlkGet(const TYlayHdr* layout) { return layout != nullptr ? layout->varBlk : nullptr; }

// ---------------------------------------------------------------------------
// Band buffer
// ---------------------------------------------------------------------------
KelErr LayBspGet(TYlayHdr* layout, std::int16_t bottom) {
    // Makes the buffer ready for drawing down to `bottom`, a port coordinate, by clearing the rows
    // between wBottom and there.
    if (layout == nullptr) return LAY_ERR_NULL;
    TYlayVarBlk* vb = layout->varBlk;
    if (vb == nullptr) return KEL_OK;  // drawn outside a render: the buffer is the whole device
    const TYgrPort& port = layout->port;
    // A bottom below the port is cut to the port's edge and is no error; only the buffer's height,
    // checked next, can refuse the request.
    if (bottom > port.portRect.bottom) {
        KEL_TRACE(KEL_MGR_LAY, 4, "zu gross fuer Layout\n");
        bottom = port.portRect.bottom;
    }
    // From port coordinate to buffer row: with bounds.top at 100, a bottom of 500 is row 400.
    // wTop, wBottom and dBottom all count in these rows.
    const int row = bottom - port.portBits.bounds.top;
    if (row > vb->dBottom) {
        KEL_TRACE(KEL_MGR_LAY, 2, "bildbuffer reicht niemals: %d > %d\n", row, vb->dBottom);
        return LAY_ERR_BUFFER;
    }
    // If the row is already covered, the range is empty and LayBspClear leaves wBottom alone, so
    // asking again for a smaller bottom neither wipes drawn rows nor shrinks the buffer.
    return LayBspClear(layout, vb->wBottom, static_cast<std::int16_t>(row));
}

KelErr LayBspClear(TYlayHdr* layout, std::int16_t from, std::int16_t to) {
    if (layout == nullptr) return LAY_ERR_NULL;
    TYlayVarBlk* vb = layout->varBlk;
    // An empty range returns before wBottom is set; LayBspGet depends on that.
    if (vb == nullptr || to <= 0 || to <= from) return KEL_OK;
    if (from < 0) from = 0;
    if (vb->mask == 12) {
        const TYgrBitMap& b = layout->port.portBits;
        std::uint64_t timer = 0;
        if (g_LayTraceTime) GrTimeStart(&timer);
        if (b.baseAddr != nullptr) {
            // Clears full rows, counted from baseAddr: rows 100 to 150 at 72 bytes a row are 3600
            // bytes from offset 7200. Zero bits are the white ones, as the palette in BitsToBmp
            // shows.
            std::memset(b.baseAddr + static_cast<std::ptrdiff_t>(from) * b.rowBytes, 0,
                        static_cast<std::size_t>(to - from) * static_cast<std::size_t>(b.rowBytes));
        }
        if (g_LayTraceTime) {
            GrTimeStop(&timer);
            GrTimeTrace("LayBspClear", timer);
        }
        if (g_LayTraceInfo || g_LayTraceSave) {
            KEL_TRACE(KEL_MGR_LAY, 4, "clear: %d,%d .. %d,%d", 0, from, b.bounds.right - b.bounds.left, to);
            char name[48];
            std::snprintf(name, sizeof name, "grdev_%5.5d.bmp", layout->port.device->id);
            const TYgrRect all{0, 0, static_cast<std::int16_t>(b.bounds.right - b.bounds.left),
                               static_cast<std::int16_t>(b.bounds.bottom - b.bounds.top)};
            // Dumps the entire bitmap and not just the cleared rows, under a name made of the
            // device id alone, so later clears on that device use the same file name.
            laycore::DumpBits(b, all, name);
        }
    }
    // Set even when no memory was cleared, and set to `to` rather than to the larger of the two:
    // clearing rows 0 to 50 directly while wBottom is 200 brings it down to 50, and BlkPutTo then
    // hands out no further than that.
    vb->wBottom = to;
    return KEL_OK;
}

KelErr LayBlkPut1(TYlayHdr* layout, const TYgrRect* band) {
    if (layout == nullptr || band == nullptr) return LAY_ERR_NULL;
    TYlayVarBlk* vb = layout->varBlk;
    TYgrPort* port = &layout->port;
    // Has to come before the dump and the callback, since both read the port's bitmap afterwards.
    if (vb != nullptr && vb->rotate) GrBspRotate(port, band, vb->wBottom);
    if (g_LayTraceInfo || g_LayTraceSave) {
        // "b%04x_%03d_%03d.bmp": the device, the render and a running number
        // that never replaces an earlier dump.
        char prefix[24];
        std::snprintf(prefix, sizeof prefix, "b%04x_%03d_", port->device->id, vb != nullptr ? vb->id : 0);
        const std::string name = laycore::DumpBitsNumbered(port->portBits, *band, kov::NumberedName{prefix, 3, ".bmp"});
        KEL_TRACE(KEL_MGR_LAY, 4, "saving: %d ... %d -> %s", band->top, band->bottom, name.c_str());
    }
    // A render without a callback still succeeds. BlkPutTo has moved wTop on by then, so these
    // rows count as handed out.
    if (vb == nullptr || vb->callback == nullptr) {
        KEL_TRACE(KEL_MGR_LAY, 4, "No Callback\n");
        return KEL_OK;
    }
    TYlayBand d{};
    // Points at the band's first row inside the port's own bitmap, not at a copy. The rect keeps
    // its buffer coordinates, so a callback must not add rect.top to rowPtr a second time.
    d.rowPtr = port->portBits.baseAddr + static_cast<std::ptrdiff_t>(band->top) * port->portBits.rowBytes;
    d.rowBytes = port->portBits.rowBytes;
    d.rect = *band;
    d.flags = port->device->flags;
    // The callback's result goes back to the caller unchanged, so it can report a failed output.
    const KelErr err = vb->callback(layout, vb->value, &d);
    KEL_TRACE(KEL_MGR_LAY, 4, "PrRenderCb(): err=%d", err);
    return err;
}

namespace laycore {

// Hands out the rows from wTop up to row `to` (at most wBottom) as one band.
KelErr BlkPutTo(TYlayHdr* layout, std::int16_t to) {
    TYlayVarBlk* vb = layout != nullptr ? layout->varBlk : nullptr;
    if (vb == nullptr) return KEL_OK;
    // With wTop 100 and wBottom 300, a request up to 250 gives the band 100 to 250 and the next
    // one starts at 250; a request up to 400 ends at 300, because rows past wBottom have not been
    // made ready.
    if (to > vb->wBottom) to = vb->wBottom;
    if (vb->wTop >= to) return KEL_OK;
    const TYgrBitMap& b = layout->port.portBits;
    const TYgrRect band{0, vb->wTop, static_cast<std::int16_t>(b.bounds.right - b.bounds.left), to};
    // Moved on before the band goes out and not put back on an error, so a failed band is not
    // offered again by the next call.
    vb->wTop = to;
    return LayBlkPut1(layout, &band);
}

}  // namespace laycore

KelErr LayBlkPut(TYlayHdr* layout) {
    if (layout == nullptr) return LAY_ERR_NULL;
    TYlayVarBlk* vb = layout->varBlk;
    if (vb == nullptr) return KEL_OK;
    // Hands out what is left between wTop and wBottom; with nothing left, the callback is not
    // called.
    return laycore::BlkPutTo(layout, vb->wBottom);
}

// ---------------------------------------------------------------------------
// Dumps
// ---------------------------------------------------------------------------
namespace layutil {

// The rectangle of a 1-bit bitmap as a BMP file; false when there is nothing to write.
bool BitsToBmp(const TYgrBitMap& bits, const TYgrRect& rect, std::vector<std::uint8_t>& f) {
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;
    // Only one bit per pixel is supported. The rectangle is in bitmap coordinates and is not
    // compared with bits.bounds, so it must lie within the bitmap.
    if (bits.baseAddr == nullptr || bits.bitsPixel != 1 || w <= 0 || h <= 0) return false;
    // BMP rows are padded to a multiple of four bytes: 50 pixels give (81 / 32) * 4 = 8 bytes.
    const int rowBytes = ((w + 31) / 32) * 4;
    const std::size_t dataSize = static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(h);
    // 62 bytes come before the pixels: 14 of file header, 40 of info header and 8 for two palette
    // entries. The zero fill also supplies the header fields not written below and the padding of
    // the rows.
    f.assign(62 + dataSize, 0);
    f[0] = 'B';
    f[1] = 'M';
    Put32(f, 2, static_cast<std::uint32_t>(f.size()), 4);
    Put32(f, 10, 62, 4);
    Put32(f, 14, 40, 4);
    Put32(f, 18, static_cast<std::uint32_t>(w), 4);
    // A positive height means the rows are stored from the bottom up, which is why the loop below
    // puts source row y into file row h - 1 - y.
    Put32(f, 22, static_cast<std::uint32_t>(h), 4);
    Put32(f, 26, 1, 2);
    Put32(f, 28, 1, 2);
    Put32(f, 34, static_cast<std::uint32_t>(dataSize), 4);
    Put32(f, 46, 2, 4);
    Put32(f, 54, 0xFFFFFF, 4);  // colour 0 white
    Put32(f, 58, 0x000000, 4);  // colour 1 black: set bits show black
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* src = bits.baseAddr + static_cast<std::ptrdiff_t>(rect.top + y) * bits.rowBytes;
        std::uint8_t* dst = f.data() + 62 + static_cast<std::size_t>(h - 1 - y) * static_cast<std::size_t>(rowBytes);
        // When the left edge falls on a byte boundary, source and target bits line up and a row
        // can be copied as bytes.
        if ((rect.left & 7) == 0) {
            std::memcpy(dst, src + rect.left / 8, static_cast<std::size_t>((w + 7) / 8));
            // Blanks the pixels to the right of the rectangle that came along in the last byte.
            // For w = 50, 0xFF00 >> 2 is 0x3FC0, whose low byte 0xC0 keeps the two leftmost bits
            // of byte 6.
            if (w & 7) dst[w / 8] &= static_cast<std::uint8_t>(0xFF00 >> (w & 7));
        } else {
            // Otherwise the bits are shifted one at a time: with rect.left = 3, the first pixel is
            // read with mask 0x10 and written with 0x80. Only set bits are written, which relies
            // on the zero fill above.
            for (int x = 0; x < w; ++x) {
                const int sx = rect.left + x;
                if (src[sx >> 3] & (0x80 >> (sx & 7))) dst[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
            }
        }
    }
    return true;
}

}  // namespace layutil

KelErr laycore::DumpBits(const TYgrBitMap& bits, const TYgrRect& rect, const char* name) {
    std::vector<std::uint8_t> f;
    // Nothing to show is reported apart from a failed write, and no file is touched for it.
    if (!layutil::BitsToBmp(bits, rect, f)) return GR_ERR_NO_BITMAP;
    return GrDumpFileReplace(name, f.data(), f.size()) ? KEL_OK : GR_ERR_FILE_WRITE;
}

std::string laycore::DumpBitsNumbered(const TYgrBitMap& bits, const TYgrRect& rect, const kov::NumberedName& form) {
    std::vector<std::uint8_t> f;
    // An empty name stands for no file written; LayoutDump turns it into GR_ERR_FILE_WRITE.
    if (!layutil::BitsToBmp(bits, rect, f)) return "";
    return GrDumpFileNumbered(form, f.data(), f.size());
}

// Dumps the part of a layout that is visible in its port. With a form the file gets a running
// number and `name` plays no part; without one it is written under `name`, or under a name made
// from the device id if that is null or empty.
KelErr laycore::LayoutDump(TYlayHdr* layout, const char* name, const kov::NumberedName* form) {
    if (layout == nullptr) return LAY_ERR_NULL;
    char buf[48];
    if (name == nullptr || name[0] == 0) {
        std::snprintf(buf, sizeof buf, "layout_%5.5d.bmp", layout->devId);
        name = buf;
    }
    // Works on a copy, so the layout's own rectangle keeps its bottom while the dump ends where
    // LayBottomGet says.
    TYgrRect r = layout->frame.layRect;
    std::int16_t bottom = 0;
    LayBottomGet(layout, &bottom);
    r.bottom = bottom;
    TYgrRect vis;
    if (GrRectSect(&r, &layout->port.visRect, &vis) != KEL_OK) return GR_ERR_EMPTY;
    TYgrRect bitsRect;
    // BitsToBmp counts rows and pixels from the start of the bitmap, so the port rectangle has to
    // be converted first.
    GrRectToBits(&layout->port, &bitsRect, &vis);
    if (form == nullptr) return laycore::DumpBits(layout->port.portBits, bitsRect, name);
    return laycore::DumpBitsNumbered(layout->port.portBits, bitsRect, *form).empty() ? GR_ERR_FILE_WRITE : KEL_OK;
}

KelErr LaySave(TYlayHdr* layout, const char* name) { return laycore::LayoutDump(layout, name, nullptr); }

// ---------------------------------------------------------------------------
// Trace helpers
// ---------------------------------------------------------------------------
KelErr LayMemAllocTrace(const char* label, std::size_t size, const void* block, const char*, int) {
    // The two conditions are independent: with both kinds of tracing on, an allocation is reported
    // once at level 1 and once at level 4.
    if (g_LayTraceMem || g_LayTraceInfo > 1)
        KEL_TRACE(KEL_MGR_LAY, 1, "%s: MemCalloc(%u): ptr=%p\n", label, static_cast<unsigned>(size), block);
    if (g_LayTraceLevel) KEL_TRACE(KEL_MGR_LAY, 4, "%s: MemCalloc(%u): ptr=%p", label, static_cast<unsigned>(size), block);
    return KEL_OK;
}

KelErr LayMemFreeTrace(const char* label, const void* block, const char*, int) {
    if (g_LayTraceMem || g_LayTraceInfo > 1) KEL_TRACE(KEL_MGR_LAY, 1, "%s: MemFree(%p): \n", label, block);
    if (g_LayTraceLevel) KEL_TRACE(KEL_MGR_LAY, 4, "%s: MemFree(%p): ", label, block);
    return KEL_OK;
}

// Writes text in double quotes, with control characters, backslashes and characters outside
// printable ASCII escaped. `count` limits characters, not bytes, and a NUL ends the text earlier.
// The result is terminated whenever size is not zero.
KelErr LayTraceQuote(char* out, const char* text, int count, std::size_t size) {
    if (out == nullptr || size == 0) return KEL_OK;
    std::size_t o = 0;
    auto put = [&](const char* s) {
        const std::size_t n = std::strlen(s);
        // A piece goes in whole or not at all, so an escape is not cut in the middle. With size 8,
        // five plain characters fit: the closing quote lands at index 6 and the NUL at 7.
        if (o + n + 1 >= size) return false;  // room for the closing quote and terminator
        std::memcpy(out + o, s, n);
        o += n;
        return true;
    };
    out[0] = 0;
    // A buffer of one or two bytes cannot hold both quotes and the terminator, so it gets the
    // empty string.
    if (!put("\"")) return KEL_OK;
    const auto* p = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
    for (int i = 0; i < count && *p != 0; ++i) {
        std::uint32_t c = *p++;
        // UTF-8 sequences print as one character reference.
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // Keeps the payload bits of the lead byte: five, four or three for sequences of two, three
        // or four bytes. E2 82 AC starts with 2, grows to 0x82 and then 0x20AC, and prints as
        // &#x20ac;.
        if (extra) c &= 0x3F >> extra;
        // Stops at the first byte that does not continue the sequence, so a sequence cut short by
        // the NUL does not carry the loop past the end of the text.
        for (; extra > 0 && (*p & 0xC0) == 0x80; --extra) c = (c << 6) | (*p++ & 0x3F);
        char buf[16];
        if (c == '\n') std::snprintf(buf, sizeof buf, "\\n");
        else if (c == '\r') std::snprintf(buf, sizeof buf, "\\r");
        else if (c == '\t') std::snprintf(buf, sizeof buf, "\\t");
        else if (c == '\\') std::snprintf(buf, sizeof buf, "\\\\");
        else if (c >= 0x20 && c < 0x7F) std::snprintf(buf, sizeof buf, "%c", static_cast<char>(c));
        else std::snprintf(buf, sizeof buf, "&#x%4.4x;", static_cast<unsigned>(c));
        // The first piece that does not fit ends the text; the closing quote still follows, so the
        // cut leaves no mark in the trace.
        if (!put(buf)) break;
    }
    out[o++] = '"';
    out[o] = 0;
    return KEL_OK;
}

KelErr LayTraceText(const char* label, int count, const char* text) {
    char q[385];
    LayTraceQuote(q, text, count, sizeof q);
    KEL_TRACE(KEL_MGR_LAY, 4, "%s: %s", label != nullptr ? label : "", q);
    return KEL_OK;
}

KelErr LayTraceFormat(const char* label, const char* format, ...) {
    char text[385];
    va_list args;
    // Keeps the text valid when format is null and vsnprintf is skipped.
    text[0] = '\0';
    va_start(args, format);
    if (format != nullptr) std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The size of the buffer serves as a count no text in it can reach, so the terminator decides
    // where it ends.
    return LayTraceText(label, static_cast<int>(sizeof text), text);
}

KelErr LayTraceLine(const char* label, const char* text) {
    char line[128];
    std::size_t n = 0;
    // Takes the first line only, at most 127 bytes, leaving room for the terminator. Unlike
    // LayTraceText it escapes nothing.
    if (text != nullptr)
        while (n < sizeof line - 1 && text[n] != 0 && text[n] != '\n') ++n;
    if (text != nullptr) std::memcpy(line, text, n);
    line[n] = 0;
    KEL_TRACE(KEL_MGR_LAY, 4, "%s: \"%s\"", label != nullptr ? label : "", line);
    return KEL_OK;
}

// Spells out a field's attribute word. Names end in a blank, and LayFeldListDump counts on that
// when it prints fstat right behind them. A group value without a name here, such as a centred
// alignment, adds nothing.
void LayAttrName(TYlayAttr attr, char* out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    std::string s;
    static const char* const kLage[4] = {"LAGE0", "LAGE90", "LAGE180", "LAGE270"};
    // The low two bits choose the quarter turn: a value of 2 prints LAGE180.
    s += kLage[attr & 3];
    s += ' ';
    if ((attr & LAY_ATTR_ALIGN_MASK) == LAY_ATTR_LEFT) s += "LEFT ";
    else if ((attr & LAY_ATTR_ALIGN_MASK) == LAY_ATTR_RIGHT) s += "RIGHT ";
    // The background, frame and growth groups are compared as whole values under their masks, not
    // bit by bit, so a group yields at most one name.
    switch (attr & LAY_ATTR_BACK_MASK) {
        case LAY_ATTR_G0: s += "G0 "; break;
        case LAY_ATTR_G1: s += "G1 "; break;
        case LAY_ATTR_X: s += "X "; break;
        case LAY_ATTR_I: s += "I "; break;
        case LAY_ATTR_I1: s += "I1 "; break;
        default: break;
    }
    switch (attr & LAY_ATTR_FRAME_MASK) {
        case LAY_ATTR_E1: s += "E1 "; break;
        case LAY_ATTR_S: s += "S "; break;
        case LAY_ATTR_R: s += "R "; break;
        case LAY_ATTR_D: s += "D "; break;
        case LAY_ATTR_E2: s += "E2 "; break;
        default: break;
    }
    switch (attr & LAY_ATTR_GROWTH_MASK) {
        case LAY_ATTR_FIX: s += "FIX "; break;
        case LAY_ATTR_EMPTY: s += "EMPTY "; break;
        case LAY_ATTR_GROW: s += "GROW "; break;
        case LAY_ATTR_AUTO: s += "AUTO "; break;
        default: break;
    }
    if (attr & LAY_ATTR_AUTOLINE) s += "AUTOLINE ";
    if (attr & LAY_ATTR_CSTIL) s += "CSTIL ";
    if (attr & LAY_ATTR_STIL1) s += "STIL1 ";
    if (attr & LAY_ATTR_MEM) s += "MEM ";
    std::snprintf(out, size, "%s", s.c_str());
}

void LayFstatName(std::uint8_t fstat, char* out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    static const char* const kNames[8] = {"MODIF", "INV", "MODIFALL", "INVALL", "DISABLE", "PROPPTR", "MEM", "DATAPTR"};
    std::string s;
    for (int i = 0; i < 8; ++i) {
        // Bit i goes with name i, so the order of kNames is part of the meaning: 0x05 prints MODIF
        // and MODIFALL.
        if (fstat & (1u << i)) {
            s += kNames[i];
            s += ' ';
        }
    }
    std::snprintf(out, size, "%s", s.c_str());
}


// For the attribute word of a layout, not of a field: LayFeldListDump passes frame.attr here and a
// field's attr to LayAttrName.
void LayLattrName(TYlayAttr attr, char* out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    auto yn = [attr](TYlayAttr bit) { return (attr & bit) ? "YES" : "NO"; };
    std::snprintf(out, size, "LAGE=%u CSTIL=%s STIL=%u COMPACTV=%s COMPACTH=%s NOSORT=%s",
                  static_cast<unsigned>(attr & LAY_ATTR_LAGE_MASK), yn(LAY_ATTR_CSTIL),
                  static_cast<unsigned>((attr & LAY_ATTR_STIL_MASK) >> LAY_ATTR_STIL_SHIFT), yn(LAY_LATTR_COMPACTV),
                  yn(LAY_LATTR_NOCORR), yn(LAY_ATTR_NOSORT));
}

namespace layutil {
// The growth group padded to six characters, as the field list prints it.
const char* GrowthPadded(TYlayAttr attr) {
    // The equal width keeps the coordinates that follow in the field list in their columns, also
    // for a value without a name.
    switch (attr & LAY_ATTR_GROWTH_MASK) {
        case LAY_ATTR_FIX: return "FIX   ";
        case LAY_ATTR_EMPTY: return "EMPTY ";
        case LAY_ATTR_GROW: return "GROW  ";
        case LAY_ATTR_AUTO: return "AUTO  ";
        default: return "?     ";
    }
}
}  // namespace layutil

KelErr LayFeldListDump(const TYlayHdr* layout, const char* title) {
    if (layout == nullptr) return LAY_ERR_NULL;
    char lattr[128];
    LayLattrName(layout->frame.attr, lattr, sizeof lattr);
    KEL_TRACE(KEL_MGR_LAY, 1, "%s\n", title != nullptr ? title : "");
    KEL_TRACE(KEL_MGR_LAY, 1, " feldAnz=%d %s\n", layout->feldAnz, lattr);
    for (const TYlayForm* f = layout->formPtr; f != nullptr; f = f->next) {
        const TYlayFeld& d = f->feld;
        // The name functions cut to these sizes, so a long list of attributes is shortened in the
        // trace and cannot overrun the buffer.
        char attr[160], fstat[96];
        LayAttrName(d.attr, attr, sizeof attr);
        LayFstatName(d.fstat, fstat, sizeof fstat);
        KEL_TRACE(KEL_MGR_LAY, 1, "FELD: %d %-10s %c %s%4d,%4d ... %4d,%4d cl=%d attr=0x%8.8x %sfstat=0x%2.2x %s\n",
                  d.inhNr, LayFtypName(d.ftyp), (d.fstat & LAY_FSTAT_MODIFALL) ? 'A' : '-', layutil::GrowthPadded(d.attr),
                  d.feldRect.left, d.feldRect.top, d.feldRect.right, d.feldRect.bottom, f->cluster,
                  static_cast<unsigned>(d.attr), attr, d.fstat, fstat);
    }
    return KEL_OK;
}
