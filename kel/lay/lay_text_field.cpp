// TEXT and TEXTSIMPLE field handlers: the field's font, the text instance of
// a TEXT field, and the single aligned line of a TEXTSIMPLE field.
#include <algorithm>
#include <cstring>

#include "kel/gr/text/gr_text.h"
#include "kel/lay/lay_text.h"
#include "kel/mem/mem.h"

namespace laytextfield {

TYgrPort* FieldPort(TYlayForm* field) {
    return field != nullptr && field->layPtr != nullptr ? &field->layPtr->port : nullptr;
}

// Puts a text state into the port; a different font is loaded again before the next text.
void PortTextPut(TYgrPort* port, const GrTextInfo& info) {
    // The font is loaded again when the id differs from the port's or from
    // the font the port has loaded (a port whose text state was reset
    // directly may still hold another font).
    const bool fontChanged = info.txFont != port->txParam.txFont || !port->txFontInfo.loaded ||
                             port->txFontInfo.fontNumber != info.txFont || port->txFontName[0] != 0;
    GrTextInfoPut(port, &info);
    if (fontChanged) {
        port->txFontName[0] = 0;
        port->changeFlags |= GR_CHG_FONT;
    }
}

std::int16_t Clamp(int v, int lo, int hi) { return static_cast<std::int16_t>(std::clamp(v, lo, std::max(lo, hi))); }

// The length of a field's data text when its byte length came with it (the
// text and its terminator, as the field's owner or its own copy gives it),
// else unknown.
std::size_t GivenTextLength(const TYlayForm* field, const char* data) {
    const std::int32_t bytes = LayFeldDataLenGet(field);
    if (bytes < 1 || data != LayFeldDataGet(field) || data[bytes - 1] != 0) return LAY_TEXT_LENGTH_UNKNOWN;
    return static_cast<std::size_t>(bytes - 1);
}

}  // namespace laytextfield

KelErr LayFontOpen(TYlayForm* field, std::int32_t sizeNumber, GrTextInfo* info) {
    TYgrPort* port = laytextfield::FieldPort(field);
    if (port == nullptr) return LAY_ERR_NULL;
    const TYlayHdr* lay = field->layPtr;
    const TYlayFeld& f = field->feld;
    const bool hasFont = f.font != 0xFFFF;
    GrTextInfo t;
    GrTextInfoDefault(&t);
    std::int32_t s = sizeNumber;
    bool fromFieldFont = false;
    if (s == 0) {
        if (hasFont) fromFieldFont = true;
        else s = f.groesse;
    }
    if (fromFieldFont) {
        // The field's own font: its id and, in the low ten bits, its character
        // height. LAY_FONT_BOLD is part of the built-in ids (0x50xx, 0x54xx,
        // 0x58xx) and is not read as bold here.
        t.txFont = f.font;
        t.txHeight = static_cast<std::int16_t>(f.font & LAY_FONT_HEIGHT_MASK);
        t.txLeading = 1;
    } else if (s >= 1 && s <= lay->zgrCount && lay->zgrPtr != nullptr) {
        LayZgrTextInfo(lay->zgrPtr[s - 1], &t);
    } else if (s > 0 && s <= 0xFFFF) {
        // A size number beyond the table is a font id.
        std::int16_t ascentLine = 0;
        if (LayFontAscentLineGet(port, static_cast<std::uint16_t>(s), &ascentLine) != 0) return LAY_ERR_FONT;
        t.txFont = static_cast<std::uint16_t>(s);
        t.txLeading = 1;
        if (!hasFont) {
            t.txHeight = ascentLine;
        } else {
            t.txHeight = static_cast<std::int16_t>(f.font & LAY_FONT_HEIGHT_MASK);
            if (f.font & LAY_FONT_BOLD) t.txStyle |= GR_TXS_BOLD;
        }
    } else {
        return LAY_ERR_FONT;
    }
    const bool rtl = (f.flags & LAY_FFLAG_RTL) != 0;
    if (rtl) t.txFlags |= GR_TXF_RIGHT_TO_LEFT;
    if (f.ftyp == LAY_FTYP_TEXT || f.ftyp == LAY_FTYP_TEXT5 || f.ftyp == LAY_FTYP_TEXTSIMPLE)
        LayTextAttrOverrides(f.attr, &t);
    if (info != nullptr) {
        *info = t;
    } else {
        laytextfield::PortTextPut(port, t);
    }
    if (rtl) LayGrTextBidiSet(port);
    return 0;
}

KelErr LayFeldTextPrepare(TYlayForm* field, LayTextMetrics* metrics, const char** text) {
    if (text) *text = nullptr;
    TYgrPort* port = laytextfield::FieldPort(field);
    if (port == nullptr) return LAY_ERR_NULL;
    const char* data = static_cast<const char*>(LayFeldDataGet(field));
    if (data == nullptr) return LAY_ERR_PARAM;
    KelErr err = LayFontOpen(field, 0, nullptr);
    if (err) return err;
    if (metrics) {
        TYgrFontMetrics m{};
        if ((err = GrFontInfo(port, &m)) != 0) return err;
        *metrics = LayTextMetrics{m.ascent, m.descent, port->txParam.txLeading, 0};
    }
    if (text) *text = data;
    return 0;
}

KelErr LayTextX(TYlayForm* field, LayTextInst* inst, std::uint16_t* tabs, char* room, std::size_t roomSize) {
    if (inst == nullptr) return LAY_ERR_NULL;
    std::memset(static_cast<void*>(inst), 0, sizeof(*inst));
    const char* data = nullptr;
    KelErr err = LayFeldTextPrepare(field, nullptr, &data);
    if (err) return err;
    TYlayFeldParam prm{};
    LayFeldParamGet(field, &prm);
    // The text laid out is the format text followed by the data text. A
    // field without a format text lays its data out where it lies: a long
    // text drawn over many layouts is neither copied nor measured by each
    // (the data's length comes with it when its owner gave it).
    const char* format = field->feld.format != nullptr ? field->feld.format : "";
    const char* block = data;
    char* heapBlock = nullptr;  // LayTextEnd frees only a heap block
    std::size_t length = laytextfield::GivenTextLength(field, data);
    if (*format != 0) {
        // A text that fits the caller's room is laid out there: a fresh heap
        // block for every field drawn lies wherever the allocator finds room,
        // and in a large layout each would be a cache miss of its own.
        const std::size_t formatLen = std::strlen(format);
        const std::size_t dataLen = length != LAY_TEXT_LENGTH_UNKNOWN ? length : std::strlen(data);
        const std::size_t size = formatLen + dataLen + 2;
        char* copy = nullptr;
        if (room != nullptr && size <= roomSize) copy = room;
        else if ((err = KEL_MEM_ALLOC(1, size, &copy)) != 0) return err;
        std::memcpy(copy, format, formatLen);
        std::memcpy(copy + formatLen, data, dataLen + 1);
        block = copy;
        length = formatLen + dataLen;
        if (copy != room) heapBlock = copy;
    }
    if (tabs) std::memset(tabs, 0, sizeof(std::uint16_t) * LAY_TEXT_TABS_MAX);
    const TYlayHdr* lay = field->layPtr;
    err = LayTextInstSetup(inst, &field->layPtr->port, &prm.viewRect, prm.angle, field->feld.attr, lay->zgrPtr,
                           lay->zgrCount, field->feld.groesse, (field->feld.flags & LAY_FFLAG_RTL) != 0, tabs, block,
                           length);
    inst->field = field;
    inst->block = heapBlock;
    return err;
}

KelErr LayTextEnd(LayTextInst* inst) {
    if (inst == nullptr || inst->block == nullptr) return 0;
    const KelErr err = KEL_MEM_FREE(1, inst->block);
    inst->block = nullptr;
    inst->text = inst->pos = inst->lineEnd = nullptr;
    return err;
}

namespace laytextfield {

// Lines along x may take the rows down to the end of the port (less the
// frame below the view rectangle); a line past it waits for the next layout.
void RowsLeftSet(TYlayForm* field, LayTextInst* inst) {
    if (inst->dir != 0) return;
    const TYgrPort* port = FieldPort(field);
    TYlayFeldParam prm{};
    LayFeldParamGet(field, &prm);
    const int end = std::min<int>(port->portRect.bottom, port->visRect.bottom);
    inst->rowsLeft = end - inst->rect.top - (prm.frameRect.bottom - prm.viewRect.bottom);
}

}  // namespace laytextfield

KelErr LayText(TYlayForm* field, int message, void* argument) {
    TYgrPort* port = laytextfield::FieldPort(field);
    if (port == nullptr) return LAY_ERR_NULL;
    LayTextInst inst;
    std::uint16_t tabs[LAY_TEXT_TABS_MAX];
    char room[256];
    KelErr err = LayTextX(field, &inst, tabs, room, sizeof room);
    LayTextResume rest;
    if (err == 0) {
        // A resume record of another text is not this text's: it starts at its beginning.
        if (field->textFrom != nullptr) LayTextResumeApply(&inst, *field->textFrom);
        laytextfield::RowsLeftSet(field, &inst);
        inst.rest = &rest;
        if (message == LAY_MSG_RECTGET) {
            // The rectangle the text needs: the lines from the start corner, the whole line width.
            std::int16_t width = 0;
            std::int32_t height = 0;
            err = LayTextMeasure(&inst, &width, &height);
            if (err == 0 && argument != nullptr) {
                const TYgrRect& v = inst.rect;
                const int h = std::clamp<std::int32_t>(height, 0, GR_COORD_MAX);
                TYgrRect r = v;
                switch (inst.dir) {
                    case 1: r.left = laytextfield::Clamp(v.right - h, -32767, 32766); break;
                    case 2: r.top = laytextfield::Clamp(v.bottom - h, -32767, 32766); break;
                    case 3: r.right = laytextfield::Clamp(v.left + h, -32767, 32766); break;
                    default: r.bottom = laytextfield::Clamp(v.top + h, -32767, 32766); break;
                }
                *static_cast<TYgrRect*>(argument) = r;
            }
        } else {
            err = LayTextRun(&inst);
            const TYgrRect& pr = port->portRect;
            port->pnInfo.pnLoc.x = laytextfield::Clamp(inst.pen.x, pr.left, pr.right);
            port->pnInfo.pnLoc.y = laytextfield::Clamp(inst.pen.y, pr.top, pr.bottom);
            if (err == 0 && inst.cutShort) {
                if (field->textRest == nullptr) field->textRest = new LayTextResume;
                *field->textRest = rest;
            } else if (err == 0) {
                delete field->textRest;
                field->textRest = nullptr;
            }
        }
    }
    const KelErr freeErr = LayTextEnd(&inst);
    return err ? err : freeErr;
}

bool LayTextRestGet(const TYlayForm* field, LayTextResume* out) {
    if (field == nullptr || field->textRest == nullptr) return false;
    if (out != nullptr) *out = *field->textRest;
    return true;
}

KelErr LayTextFromSet(TYlayForm* field, const LayTextResume* from) {
    if (field == nullptr) return LAY_ERR_NULL;
    if (from == nullptr) {
        delete field->textFrom;
        field->textFrom = nullptr;
        return 0;
    }
    if (field->textFrom == nullptr) field->textFrom = new LayTextResume;
    *field->textFrom = *from;
    return 0;
}

void LayTextResumeRelease(TYlayForm* field) {
    if (field == nullptr) return;
    delete field->textFrom;
    delete field->textRest;
    field->textFrom = field->textRest = nullptr;
}

KelErr LayTextSimple(TYlayForm* field, int message, void* argument) {
    TYgrPort* port = laytextfield::FieldPort(field);
    if (port == nullptr) return LAY_ERR_NULL;
    LayTextMetrics m{};
    const char* text = nullptr;
    KelErr err = LayFeldTextPrepare(field, &m, &text);
    if (err) return err;
    TYlayFeldParam prm{};
    LayFeldParamGet(field, &prm);
    const TYlayAttr attr = field->feld.attr;
    const bool mirror = (port->txParam.txFlags & GR_TXF_MIRROR) != 0;
    std::int16_t w = 0;
    if ((attr & 0x8180) || mirror || message == LAY_MSG_RECTGET) {
        if ((err = GrTextWidth(port, 255, text, &w)) != 0) return err;
        w = static_cast<std::int16_t>(w - port->txParam.txOffset);
        if (w < 0) return 0;
        if ((attr & LAY_ATTR_OVERFLOW) && w > prm.feldWidth) return LAY_ERR_BUFFER;
    }
    GrTextDirSet(port, prm.angle);
    TYgrPoint pen = GrTextStart(&prm.viewRect, prm.angle, mirror);
    const TYlayAttr align = attr & LAY_ATTR_ALIGN_MASK;
    int along = 0;
    const int room = prm.feldWidth - w;
    if (!mirror) along = align == LAY_ATTR_RIGHT ? room : align == LAY_ATTR_CENTER ? room / 2 : 0;
    else along = align == LAY_ATTR_LEFT ? room : align == LAY_ATTR_CENTER ? room / 2 : 0;
    GrTextMoveH(port, &pen, static_cast<std::int16_t>(along));
    const TYlayAttr valign = attr & LAY_ATTR_VALIGN_MASK;
    const int spare = prm.feldHeight - m.ascent - m.descent;
    GrTextMoveV(port, &pen, static_cast<std::int16_t>(valign == LAY_ATTR_VBOTTOM ? spare
                                                       : valign == LAY_ATTR_VCENTER ? spare / 2
                                                                                    : 0));
    if (message == LAY_MSG_RECTGET) {
        TYgrPoint from = pen;
        if (mirror) GrTextMoveH(port, &from, w);
        TYgrRect r{};
        GrRectFromPos(&r, static_cast<std::int16_t>(prm.angle), from.x, from.y, w,
                      static_cast<std::int16_t>(m.ascent + m.descent));
        if (argument != nullptr) *static_cast<TYgrRect*>(argument) = r;
        return 0;
    }
    GrTextMoveV(port, &pen, m.ascent);
    err = GrTextMoveTo(port, 255, text, pen.x, pen.y);
    GrTextMoveV(port, nullptr, m.descent);
    return err;
}
