// Text markup: the command tokenizer, the leading commands, fonts of the text
// engine, decorations, and the line walk shared by the measuring and the
// drawing pass.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "kel/font/font.h"
#include "kel/gr/text/gr_text.h"
#include "kel/lay/lay_line.h"
#include "kel/lay/lay_text.h"
#include "kel/trace/trace.h"

// ---------------------------------------------------------------------------
// Tokenizer
// ---------------------------------------------------------------------------
namespace laymarkup {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads decimal digits; false when there are none. The value saturates.
bool ReadNumber(const char*& p, std::int32_t* out) {
    if (!IsDigit(*p)) return false;
    std::int64_t v = 0;
    while (IsDigit(*p)) {
        if (v < 100000000) v = v * 10 + (*p - '0');
        ++p;
    }
    *out = static_cast<std::int32_t>(v);
    return true;
}

}  // namespace laymarkup

const char* LayTextTokenGet(const char* text, std::int32_t* name, std::int32_t* value) {
    if (name) *name = -1;
    if (value) *value = 0;
    if (text == nullptr) return text;
    std::int32_t n = 0, v = 0;
    const char* p = text;
    int len = 0;
    bool signEnd = false;
    while (*p && *p != ';' && *p != '=' && !laymarkup::IsDigit(*p)) {
        if (len == 4) return text;  // a fifth name character: no command
        const char c = *p++;
        n = (n << 8) | static_cast<unsigned char>(c);
        ++len;
        if (c == '+' || c == '-') {
            signEnd = true;
            break;
        }
    }
    if (signEnd) {
        if (len == 1) return text;  // a lone sign names nothing
    } else if (*p == ';') {
        if (len == 0) return text;  // "^;" is no command
        ++p;
    } else if (laymarkup::IsDigit(*p)) {
        if (!laymarkup::ReadNumber(p, &v) || *p != ';') return text;
        ++p;
    } else if (*p == '=' && len > 0) {
        const char* q = p + 1;
        while (*q == ' ') ++q;
        bool negative = false;
        if (*q == '+' || *q == '-') negative = *q++ == '-';
        std::int32_t num = 0;
        if (laymarkup::ReadNumber(q, &num) && *q == ';') {
            v = negative ? -num : num;
            p = q + 1;
        } else {
            // A text value: recognised with value 0, up to the next ';'.
            const char* end = std::strchr(p + 1, ';');
            if (end == nullptr) return text;
            p = end + 1;
        }
    } else {
        return text;
    }
    if (name) *name = n;
    if (value) *value = v;
    return p;
}

const char* LayScanString(const char* command, char* buffer, int size) {
    if (command == nullptr || buffer == nullptr || size <= 0) return nullptr;
    const char* p = command;
    while (*p && *p != '=' && *p != ';') ++p;
    if (*p != '=') return nullptr;
    const char* from = p + 1;
    const char* end = std::strchr(from, ';');
    if (end == nullptr) return nullptr;
    const std::ptrdiff_t n = end - from;
    if (n > size - 1) return nullptr;
    std::memcpy(buffer, from, static_cast<std::size_t>(n));
    buffer[n] = 0;
    return end + 1;
}

// ---------------------------------------------------------------------------
// Tabs
// ---------------------------------------------------------------------------
void LayTextTabAdd(LayTextInst* inst, int position, int kind) {
    if (inst == nullptr || inst->tabs == nullptr || inst->st.tabCount >= LAY_TEXT_TABS_MAX) return;
    if (position < 0) position = 0;
    if (position > 0x1FFF) position = 0x1FFF;
    inst->tabs[inst->st.tabCount++] = static_cast<std::uint16_t>((position << 3) | (kind & 7));
    // A plain exchange sort, ascending.
    for (int i = 0; i < inst->st.tabCount; ++i)
        for (int j = i + 1; j < inst->st.tabCount; ++j)
            if (inst->tabs[j] < inst->tabs[i]) std::swap(inst->tabs[i], inst->tabs[j]);
}

// ---------------------------------------------------------------------------
// Fonts
// ---------------------------------------------------------------------------
void LayTextFontParamsDefault(LayTextFontParams* params) {
    if (params == nullptr) return;
    std::memset(params, 0, sizeof(*params));
    std::strcpy(params->creator, "*");
    std::strcpy(params->family, "*");
    params->weight = params->slant = params->width = -1;
    params->spacing = 255;
}

namespace laymarkup {

// Puts a text state into the port; a different font is loaded again before the next text.
void PortTextPut(TYgrPort* port, const GrTextInfo& info) {
    // The font is loaded again when the id differs from the port's or from
    // the font the port has loaded (a port whose text state was reset
    // directly may still hold another font).
    const bool fontChanged = info.txFont != port->txParam.txFont || !port->txFontInfo.loaded ||
                             port->txFontInfo.fontNumber != info.txFont;
    GrTextInfoPut(port, &info);
    if (fontChanged) {
        port->txFontName[0] = 0;
        port->changeFlags |= GR_CHG_FONT;
    }
}

void BaseFromPort(LayTextInst* inst) {
    const GrTextInfo& t = inst->port->txParam;
    inst->st.baseHeight = t.txHeight;
    inst->st.baseScaleX = t.txWidthX ? t.txWidthX : 1;
    inst->st.baseScaleY = t.txWidthY ? t.txWidthY : 1;
}

// The ascent line of a font's header: its own value, else its ascent, else
// the pixel size of the number for numbers whose high byte is 40 to 91.
std::int16_t HeaderAscentLine(const std::uint8_t* data, std::uint32_t size) {
    if (data == nullptr || size < static_cast<std::uint32_t>(FONT_HEADER_SIZE)) return 0;
    std::uint16_t line = 0;
    KelFontHdrAscentLineGet(data, &line);
    if (line == 0) line = static_cast<std::uint16_t>((data[24] << 8) | data[25]);
    if (line == 0) {
        std::uint16_t number = 0;
        KelFontHdrNrGet(data, &number);
        if ((number >> 8) >= 40 && (number >> 8) <= 91) line = number & 0x3FF;
    }
    return static_cast<std::int16_t>(line);
}

// Line metrics after a font change: replaced before the line's first item, else the larger kept.
void MetricsMerge(LayTextInst* inst, const LayTextMetrics& m) {
    LayTextState& s = inst->st;
    if (!s.lineHasItems) {
        s.ascent = m.ascent;
        s.descent = m.descent;
        s.leading = m.leading;
    } else {
        s.ascent = std::max(s.ascent, m.ascent);
        s.descent = std::max(s.descent, m.descent);
        s.leading = std::max(s.leading, m.leading);
    }
}

KelErr FontSwapPending(LayTextInst* inst) {
    switch (inst->st.fontPending) {
        case LAY_FONT_PENDING_BUILD: return LayGrFontBuild(inst);
        case LAY_FONT_PENDING_NAME: return LayGrFontNameSet(inst);
        default: return 0;
    }
}

}  // namespace laymarkup

KelErr LayGrTextBidiSet(TYgrPort* port) { return GrTextFlagsSet(port, GR_TXF_RIGHT_TO_LEFT); }

void LayZgrTextInfo(const TYlayZgr& entry, GrTextInfo* info) {
    info->txHeight = entry.size;
    info->txFont = static_cast<std::uint16_t>(entry.font);
    info->charExtra = entry.charExtra;
    info->spExtra = entry.spExtra;
    info->txOffset = entry.txOffset;
    info->txStyle = static_cast<std::uint8_t>(entry.style);
    info->txWidthX = entry.scaleX ? entry.scaleX : 1;
    info->txWidthY = entry.scaleY ? entry.scaleY : 1;
    info->txLeading = entry.leading;
    info->txFlags = static_cast<std::uint16_t>(static_cast<std::uint16_t>(entry.flags) | GR_TXF_DEFAULT);
    info->txPitch = LayZgrPitch(entry);
}

void LayTextAttrOverrides(TYlayAttr attr, GrTextInfo* info) {
    const int nibble = static_cast<int>((attr >> LAY_ATTR_TEXT_LEADING_SHIFT) & 0xF);
    if (nibble) info->txLeading = static_cast<std::int16_t>(nibble - 4);
    if (attr & LAY_ATTR_TEXT_CLIP_HEIGHT) info->txFlags |= GR_TXF_CLIP_ABOVE_HEIGHT;
    if (attr & LAY_ATTR_TEXT_CLIP_BASELINE) info->txFlags |= GR_TXF_CLIP_BELOW_BASELINE;
}

KelErr LayFontAscentLineGet(TYgrPort* port, std::uint16_t fontId, std::int16_t* out) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    GrFontSet(port, fontId);
    TYgrFontMetrics m{};
    const KelErr err = GrFontInfo(port, &m);
    if (out) *out = err ? 0 : port->txFontInfo.height;
    if (err == 0 && g_LayTraceTextu) KEL_TRACE(KEL_MGR_LAY, 4, " font-format 1: ascentLine=%d\n", port->txFontInfo.height);
    return err;
}

KelErr Lay_GrFontInfo(LayTextInst* inst, LayTextMetrics* metrics) {
    if (metrics) *metrics = LayTextMetrics{};
    KelErr err = laymarkup::FontSwapPending(inst);
    if (err) return err;
    TYgrFontMetrics m{};
    err = GrFontInfo(inst->port, &m);
    if (err) return err;
    if (metrics) *metrics = LayTextMetrics{m.ascent, m.descent, inst->port->txParam.txLeading, 0};
    return 0;
}

KelErr Lay_GrText(LayTextInst* inst, int count, const char* text) {
    const KelErr err = laymarkup::FontSwapPending(inst);
    if (err) return err;
    return GrText(inst->port, count, text);
}

KelErr Lay_GrTextWidth(LayTextInst* inst, int count, const char* text, std::int16_t* width,
                       bool* inkMayPass) {
    if (width) *width = 0;
    if (inkMayPass) *inkMayPass = true;
    const KelErr err = laymarkup::FontSwapPending(inst);
    if (err) return err;
    return LayTextPieceWidth(inst->port, count, text, width, inkMayPass);
}

KelErr LayGrFontNameSet(LayTextInst* inst) {
    inst->st.fontPending = LAY_FONT_PENDING_NONE;
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    KelErr err = KelFontMatch(inst->st.fontCur.name, &data, &size);
    if (err) return err;
    GrTextInfo info;
    GrTextInfoDefault(&info);
    info.txHeight = laymarkup::HeaderAscentLine(data, size);
    TYgrPort* port = inst->port;
    laymarkup::PortTextPut(port, info);
    err = GrFontNameSet(port, inst->st.fontCur.name);
    if (err) return err;
    TYgrFontMetrics m{};
    err = GrFontInfo(port, &m);
    if (err) return err;
    laymarkup::MetricsMerge(inst, LayTextMetrics{m.ascent, m.descent, port->txParam.txLeading, 0});
    inst->st.baseHeight = info.txHeight;
    inst->st.currFont = -1;
    inst->st.blankWidth = -1;
    return 0;
}

KelErr LayGrFontBuild(LayTextInst* inst) {
    LayTextFontParams& f = inst->st.fontCur;
    const int spacing = f.spacing == 255 ? -1 : f.spacing;
    KelFontNameBuildEx(f.name, sizeof(f.name), 1, f.creator, f.family, f.weight, f.slant, f.width, f.height, f.points,
                       f.resX, f.resY, spacing);
    return LayGrFontNameSet(inst);
}

KelErr LayTextFontSet(LayTextInst* inst, std::int32_t n, LayTextMetrics* metrics, bool overrides) {
    if (inst == nullptr || inst->port == nullptr) return GR_ERR_NULL_PORT;
    if (n <= 0) return LAY_ERR_FONT;
    TYgrPort* port = inst->port;
    KelErr err = 0;
    if (n <= inst->zgrCount && inst->zgr != nullptr) {
        GrTextInfo info = port->txParam;
        LayZgrTextInfo(inst->zgr[n - 1], &info);
        if (overrides) LayTextAttrOverrides(inst->attr, &info);
        laymarkup::PortTextPut(port, info);
    } else if (n > 0xFFFF) {
        return LAY_ERR_FONT;
    } else {
        std::int16_t ascentLine = 0;
        err = LayFontAscentLineGet(port, static_cast<std::uint16_t>(n), &ascentLine);
        if (err) return err;
        GrTextInfo info;
        GrTextInfoDefault(&info);
        info.txFont = static_cast<std::uint16_t>(n);
        info.txHeight = ascentLine;
        laymarkup::PortTextPut(port, info);
    }
    if (inst->rtl) LayGrTextBidiSet(port);
    // Bold runs on through font changes, like the other decorations.
    if (inst->st.deco & LAY_DECO_BOLD) port->txParam.txStyle |= GR_TXS_BOLD;
    LayTextMetrics m{};
    err = Lay_GrFontInfo(inst, &m);
    if (err) return err;
    if (metrics) *metrics = m;
    inst->st.currFont = n;
    inst->st.blankWidth = -1;
    laymarkup::BaseFromPort(inst);
    return 0;
}

// ---------------------------------------------------------------------------
// Decorations
// ---------------------------------------------------------------------------
KelErr LayDecorationDraw(TYgrPort* port, const TYgrRect* rect, int kind) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (rect == nullptr) return 0;
    KelErr err = 0;
    switch (kind) {
        case LAY_DECO_FRAME: err = GrRectFrame(port, rect); break;
        case LAY_DECO_GREY: err = GrRectDraw(port, rect, GR_MODE_XOR, GrPattern(3)); break;
        case LAY_DECO_INVERSE: err = GrRectInvert(port, rect); break;
        case LAY_DECO_UNDERLINE: err = GrRectSolid(port, rect, 0); break;
        case LAY_DECO_CROSS: {
            const TYgrPoint keep = port->pnInfo.pnLoc;
            GrPenNormal(port);
            GrMoveTo(port, rect->left, rect->top);
            GrLineTo(port, static_cast<std::int16_t>(rect->right - 1), static_cast<std::int16_t>(rect->bottom - 1));
            GrMoveTo(port, rect->left, static_cast<std::int16_t>(rect->bottom - 1));
            GrLineTo(port, static_cast<std::int16_t>(rect->right - 1), rect->top);
            port->pnInfo.pnLoc = keep;
            break;
        }
        case LAY_DECO_SHADE: err = GrRectDraw(port, rect, GR_MODE_BIC, GrPattern(1)); break;
        default:
            if (kind >= 64 && kind < 64 + 8) err = GrRectDraw(port, rect, static_cast<std::uint32_t>(kind - 64), GrPattern(1));
            break;
    }
    GrPenNormal(port);
    return err;
}

// ---------------------------------------------------------------------------
// The line walk
// ---------------------------------------------------------------------------
namespace laymarkup {

constexpr std::int32_t Cmd(const char* s) {
    std::int32_t v = 0;
    while (*s) v = (v << 8) | static_cast<unsigned char>(*s++);
    return v;
}

static inline std::int16_t S16(long v) { return static_cast<std::int16_t>(std::clamp<long>(v, -32767, 32767)); }

// Bytes of the UTF-8 character at p, stepped exactly as text output steps
// (a malformed byte counts as one character), so that a count of characters
// covers the same bytes in measuring and in drawing.
static inline int Utf8Step(const unsigned char* p) {
    const unsigned c = *p;
    auto cont = [&](int i) { return (p[i] & 0xC0) == 0x80; };
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c < 0xE0 && cont(1)) return 2;
    if (c >= 0xE0 && c < 0xF0 && cont(1) && cont(2)) {
        const std::uint32_t v = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        if (v >= 0x800) return 3;
    }
    if (c >= 0xF0 && c < 0xF5 && cont(1) && cont(2) && cont(3)) {
        const std::uint32_t v = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        if (v >= 0x10000 && v <= 0x10FFFF) return 4;
    }
    return 1;
}

static inline int CharCount(const char* a, const char* b) {
    int n = 0;
    for (const char* p = a; p < b && *p; p += Utf8Step(reinterpret_cast<const unsigned char*>(p))) ++n;
    return n;
}

void MoveAlong(TYgrPoint& p, int dir, bool mirror, int d) {
    if (mirror) d = -d;
    switch (dir & 3) {
        case 0: p.x = S16(long{p.x} + d); break;
        case 1: p.y = S16(long{p.y} + d); break;
        case 2: p.x = S16(long{p.x} - d); break;
        default: p.y = S16(long{p.y} - d); break;
    }
}

void MoveAcross(TYgrPoint& p, int dir, int d) {
    switch (dir & 3) {
        case 0: p.y = S16(long{p.y} + d); break;
        case 1: p.x = S16(long{p.x} - d); break;
        case 2: p.y = S16(long{p.y} - d); break;
        default: p.x = S16(long{p.x} + d); break;
    }
}

static inline bool StartAligned(const LayTextInst* inst, int align) { return inst->mirror ? align == 1 : align == 0; }

// The drawing pen for a line width: the line origin, moved across by the
// centring and the ascent (to the baseline) and along by the alignment.
TYgrPoint PenAt(const LayTextInst* inst, int along) {
    TYgrPoint p = inst->pen;
    if (inst->calcCentre) MoveAcross(p, inst->dir, (inst->usableHeight - inst->lineHeight) / 2);
    MoveAcross(p, inst->dir, inst->calcAscent);
    MoveAlong(p, inst->dir, inst->mirror, inst->alignOffset + along);
    return p;
}

TYgrRect RectOf(TYgrPoint a, TYgrPoint b) {
    return TYgrRect{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
}

static inline bool Drawing(const LayTextInst* inst) { return inst->pass == LAY_TEXT_DRAW && !inst->measureOnly; }

// The direction of the paragraph the current line belongs to, from the
// paragraph's first strong character (markup commands left out), as the
// mark that gives a run that direction when text output reorders it by
// itself: a line a paragraph wraps onto goes on in the paragraph's
// direction. 0 when the paragraph has no strong character.
std::uint32_t ParagraphDirectionMark(const LayTextInst* inst) {
    const char* p = inst->pos;
    while (p > inst->text && p[-1] != '\n') --p;
    while (*p && *p != '\n') {
        if (*p == '^' && p[1] != '^') {
            std::int32_t name = -1, value = 0;
            const char* after = LayTextTokenGet(p + 1, &name, &value);
            p = name >= 0 ? after : p + 1;
            continue;
        }
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        const int step = Utf8Step(u);
        std::uint32_t c = step == 1 && u[0] >= 0x80 ? 0xFFFD : u[0];
        if (step == 2) c = ((c & 0x1F) << 6) | (u[1] & 0x3F);
        else if (step == 3) c = ((c & 0x0F) << 12) | ((u[1] & 0x3F) << 6) | (u[2] & 0x3F);
        else if (step == 4) c = ((c & 0x07) << 18) | ((u[1] & 0x3F) << 12) | ((u[2] & 0x3F) << 6) | (u[3] & 0x3F);
        p += step;
        const std::uint8_t cls = GrBidiClass(c);
        if (cls == GR_BIDI_L) return 0x200E;                       // LEFT-TO-RIGHT MARK
        if (cls == GR_BIDI_R || cls == GR_BIDI_AL) return 0x200F;  // RIGHT-TO-LEFT MARK
    }
    return 0;
}

// Draws a run of a mirrored line: text output reorders it as one line in
// the direction of its paragraph. Blanks that end it draw nothing and are
// left out, so that they take no place at its visual end.
KelErr MirroredRunDraw(LayTextInst* inst, int count) {
    const char* end = inst->run.end;
    while (end > inst->run.start && end[-1] == ' ' && count > 1) {
        --end;
        --count;
    }
    std::string run;
    run.reserve(static_cast<std::size_t>(end - inst->run.start) + 3);
    if (const std::uint32_t mark = ParagraphDirectionMark(inst); mark != 0) {
        run += static_cast<char>(0xE2);
        run += static_cast<char>(0x80);
        run += static_cast<char>(0x80 | (mark & 0x3F));
        ++count;
    }
    run.append(inst->run.start, end);
    return Lay_GrText(inst, count, run.c_str());
}

// Draws the pending plain run, if any.
KelErr RunFlush(LayTextInst* inst) {
    if (inst->run.count <= 0) return 0;
    const TYgrPoint at = PenAt(inst, inst->run.before);
    const int count = inst->run.count;
    inst->run.count = 0;
    GrMoveTo(inst->port, at.x, at.y);
    if (inst->mirror) return MirroredRunDraw(inst, count);
    return Lay_GrText(inst, count, inst->run.start);
}

// Adds the piece [text, end) of count characters to the run when it follows
// the run's last piece in the text; false when it does not (the run, if it
// holds anything, is done and the piece starts the next).
static inline bool RunJoin(LayTextPlainRun& run, const char* text, const char* end, int count) {
    if (run.count <= 0 || text != run.end) return false;
    run.count += count;
    run.end = end;
    return true;
}

// A piece that follows the pending run in the text joins it: the words and
// blanks of a line are drawn with one text call, and a mirrored line is
// reordered by text output as a whole, not word by word.
KelErr DrawCore(LayTextInst* inst, const char* text, const char* end, int count, int before) {
    if (RunJoin(inst->run, text, end, count)) return 0;
    const KelErr err = RunFlush(inst);
    if (err) return err;
    inst->run = LayTextPlainRun{text, end, count, S16(before)};
    return 0;
}

// CALC keeps the runs DRAW will make of the line: while there is one, DRAW
// may draw it without walking the line again.
void CalcRunKeep(LayTextInst* inst, const char* text, const char* end, int count, int before) {
    if (RunJoin(inst->calcRun, text, end, count)) return;
    if (inst->calcRun.count > 0) inst->calcOneRun = false;
    inst->calcRun = LayTextPlainRun{text, end, count, S16(before)};
}

// A piece makes the line as high and as deep as the ink of its characters
// reaches above and below its baseline, where that passes the font's ascent
// and descent (the accents of capitals, descenders below the font's
// descent, marks above and below their letters, the tails of Thai letters).
// The piece's measure tells whether any character of it may pass them.
KelErr InkReach(LayTextInst* inst, const char* text, int count) {
    std::int16_t above = 0, below = 0;
    const KelErr err = LayTextPieceInkReach(inst->port, count, text, &above, &below);
    if (err) return err;
    LayTextState& s = inst->st;
    s.ascent = std::max(s.ascent, above);
    s.descent = std::max(s.descent, below);
    return 0;
}

// Places a measured piece, [text, end) of count characters, on the line:
// the walk adds its width to the line, and DRAW draws it where the line
// width before it ends. inkMayPass is what the piece's measure told of its
// ink (LayTextPieceWidth); true where no measure of the piece as a whole
// told it.
static inline KelErr Place(LayTextInst* inst, const char* text, const char* end, int count, int width,
                           bool inkMayPass = true) {
    LayTextState& s = inst->st;
    const int before = s.lineWidth;
    s.lineWidth = S16(long{s.lineWidth} + width);
    s.lineHasItems = true;
    for (auto& run : s.decoRun) run.drawn = 1;
    if (count <= 0) return 0;
    if (inkMayPass) {
        if (const KelErr err = InkReach(inst, text, count); err != 0) return err;
    }
    if (Drawing(inst)) return DrawCore(inst, text, end, count, before);
    if (inst->pass == LAY_TEXT_CALC) CalcRunKeep(inst, text, end, count, before);
    return 0;
}

static inline KelErr Width(LayTextInst* inst, const char* a, const char* b, std::int16_t* w) {
    return Lay_GrTextWidth(inst, CharCount(a, b), a, w);
}

// Decoration kinds by letter: f g i u x h.
int DecoIndex(char c) {
    switch (c) {
        case 'f': return 0;
        case 'g': return 1;
        case 'i': return 2;
        case 'u': return 3;
        case 'x': return 4;
        case 'h': return 5;
        default: return -1;
    }
}

KelErr DecoDraw(LayTextInst* inst, int index) {
    const KelErr err = RunFlush(inst);
    if (err) return err;
    TYgrRect r{};
    const int kind = 1 << index;
    if (LayDecorationRectGet(inst, kind, &r) != 0) return 0;
    return LayDecorationDraw(inst->port, &r, kind);
}

// Moves the line on at a decoration's start and stop; not on a line of fixed
// pitch, whose characters stand in their columns.
void DecoStep(LayTextInst* inst, int index) {
    if (inst->port->txParam.txPitch != 0) return;
    if (g_LayPatch0001 && index != 0 && index != 2) return;
    inst->st.lineWidth = S16(long{inst->st.lineWidth} + std::max<int>(inst->port->txParam.txOffset, 1));
}

struct PortSave {
    GrTextInfo text;
    char name[GR_FONT_NAME_SIZE];
};

void PortSaveTake(const TYgrPort* port, PortSave* out) {
    out->text = port->txParam;
    std::memcpy(out->name, port->txFontName, sizeof(out->name));
}

void PortSaveBack(TYgrPort* port, const PortSave& in) {
    PortTextPut(port, in.text);
    if (std::strcmp(port->txFontName, in.name) != 0) {
        std::memcpy(port->txFontName, in.name, sizeof(in.name));
        port->changeFlags |= GR_CHG_FONT;
    }
}

void StartTake(LayTextInst* inst) {
    inst->start = inst->st;
    inst->startText = inst->port->txParam;
    std::memcpy(inst->startFontName, inst->port->txFontName, sizeof(inst->startFontName));
    if (inst->tabs) std::memcpy(inst->startTabs, inst->tabs, sizeof(inst->startTabs));
    inst->haveStart = true;
}

void StartRestore(LayTextInst* inst) {
    inst->st = inst->start;
    PortSave save;
    save.text = inst->startText;
    std::memcpy(save.name, inst->startFontName, sizeof(save.name));
    PortSaveBack(inst->port, save);
    if (inst->tabs) std::memcpy(inst->tabs, inst->startTabs, sizeof(inst->startTabs));
}

// The line start CALC took, with the instance's counters and saved state:
// what a resume record keeps.
void LineStartKeep(const LayTextInst* inst, LayTextLineStart* out) {
    out->lineCount = inst->lineCount;
    out->lineFont = inst->lineFont;
    out->st = inst->start;
    out->portText = inst->startText;
    std::memcpy(out->portFontName, inst->startFontName, sizeof out->portFontName);
    out->savedText = inst->savedText;
    out->fontSaved = inst->fontSaved;
    std::memcpy(out->tabs, inst->startTabs, sizeof out->tabs);
}

// Puts a kept line start back: the walk goes on there.
void LineStartPut(LayTextInst* inst, const LayTextLineStart& in) {
    inst->lineCount = in.lineCount;
    inst->lineFont = in.lineFont;
    inst->st = in.st;
    PortSave save;
    save.text = in.portText;
    std::memcpy(save.name, in.portFontName, sizeof save.name);
    PortSaveBack(inst->port, save);
    inst->savedText = in.savedText;
    inst->fontSaved = in.fontSaved;
    if (inst->tabs) std::memcpy(inst->tabs, in.tabs, sizeof in.tabs);
}

KelErr MetricsUpdate(LayTextInst* inst) {
    LayTextMetrics m{};
    const KelErr err = Lay_GrFontInfo(inst, &m);
    if (err == 0) MetricsMerge(inst, m);
    return err;
}

void SizeChanged(LayTextInst* inst) {
    inst->st.currFont = -1;
    inst->st.blankWidth = -1;
}

// Where a word ends: the next blank, tab, line feed, '^' or the end. A
// right-to-left field without wrapping keeps blanks inside its runs. The end
// found last is kept: a word broken over many lines is searched once.
static inline const char* WordEnd(LayTextInst* inst, const char* p) {
    const bool runs = inst->rtl && !inst->st.autoWrap;
    if (inst->wordFrom != nullptr && p >= inst->wordFrom && p < inst->wordTo && runs == inst->wordRuns)
        return inst->wordTo;
    const char* from = p;
    while (*p && *p != '\t' && *p != '\n' && *p != '^' && (runs || *p != ' ')) ++p;
    inst->wordFrom = from;
    inst->wordTo = p;
    inst->wordRuns = runs;
    return p;
}

// The width of [a, b) in 32 bits. Measured in pieces, so that the measure
// stops once it passes `stop` (a word far longer than the line costs what
// the line holds); a mirrored line is measured whole, as text output
// reorders and shapes it as a whole. *inkMayPass: whether the ink of a
// character of [a, b) may pass the line (true where the measure stopped
// before b).
KelErr WidthUpTo(LayTextInst* inst, const char* a, const char* b, int stop, std::int32_t* w,
                 bool* inkMayPass) {
    *w = 0;
    *inkMayPass = true;
    if (inst->port->txParam.txFlags & GR_TXF_MIRROR) {
        std::int16_t whole = 0;
        const KelErr err = Width(inst, a, b, &whole);
        *w = whole;
        return err;
    }
    constexpr int kPiece = 64;  // characters
    int total = 0;
    bool pass = false;
    const char* p = a;
    while (p < b && *p && total <= stop) {
        const char* q = p;
        int n = 0;
        for (; q < b && *q && n < kPiece; ++n) q += Utf8Step(reinterpret_cast<const unsigned char*>(q));
        std::int16_t piece = 0;
        bool piecePass = true;
        if (const KelErr err = Lay_GrTextWidth(inst, n, p, &piece, &piecePass); err != 0) return err;
        total += piece;
        pass |= piecePass;
        p = q;
    }
    *w = std::min(total, int{GR_COORD_MAX});
    *inkMayPass = pass || (p < b && *p);
    return 0;
}

// Places characters one at a time while they fit (at least one on an empty
// line); returns where the rest starts.
KelErr BreakByChars(LayTextInst* inst, const char* a, const char* b, const char** rest) {
    LayTextState& s = inst->st;
    const char* q = a;
    while (q < b) {
        const int step = Utf8Step(reinterpret_cast<const unsigned char*>(q));
        std::int16_t cw = 0;
        bool inkMayPass = true;
        KelErr err = Lay_GrTextWidth(inst, 1, q, &cw, &inkMayPass);
        if (err) return err;
        const bool empty = !s.lineHasItems && !s.lineMoved;
        if (s.lineWidth + cw > inst->usableWidth && !(empty && q == a)) break;
        err = Place(inst, q, q + step, 1, cw, inkMayPass);
        if (err) return err;
        q += step;
    }
    *rest = q;
    return 0;
}

// One word from a to b. *lineEnd is set when the line ends in or before it.
KelErr PlaceWord(LayTextInst* inst, const char* a, const char* b, const char** lineEnd) {
    LayTextState& s = inst->st;
    // A wrapping line only asks whether the word fits where it stands or on
    // a line of its own; a tab stop places the word by its whole width.
    const int stop = s.autoWrap && s.tabKind == 0 ? std::max<int>(inst->usableWidth, inst->usableWidth - s.lineWidth) + 1
                                                  : int{GR_COORD_MAX};
    std::int32_t w = 0;
    bool inkMayPass = true;
    KelErr err = WidthUpTo(inst, a, b, stop, &w, &inkMayPass);
    if (err) return err;
    if (w < 0 && !(inst->attr & LAY_ATTR_AUTOBIT)) return LAY_ERR_BUFFER;
    // A pending tab kind shifts the word back onto its stop.
    int shift = 0;
    if (s.tabKind == LAY_TAB_RIGHT) shift = w;
    else if (s.tabKind == LAY_TAB_CENTER) shift = w / 2;
    else if (s.tabKind == LAY_TAB_DECIMAL) {
        const char* d = a;
        while (d < b && *d != ',' && *d != '.') ++d;
        std::int16_t dw = 0;
        if ((err = Width(inst, a, d, &dw)) != 0) return err;
        shift = dw;
    }
    s.tabKind = 0;
    const int at = s.lineWidth - shift;
    if (!s.autoWrap || at + w <= inst->usableWidth) {
        s.trailingBlank = 0;
        s.lineWidth = S16(at);
        return Place(inst, a, b, CharCount(a, b), w, inkMayPass);
    }
    const bool content = s.lineHasItems || s.lineMoved;
    const std::int16_t before = s.lineWidth;
    s.lineWidth = S16(at);
    static const char kDash[] = "-";
    const char* firstBreak = b - a > 1 ? static_cast<const char*>(std::memchr(a + 1, '\r', static_cast<std::size_t>(b - a - 1))) : nullptr;
    if (firstBreak != nullptr) {
        std::int16_t dash = 0, part = 0;
        if ((err = Lay_GrTextWidth(inst, 1, kDash, &dash)) != 0) return err;
        if ((err = Width(inst, a, firstBreak, &part)) != 0) return err;
        const int space = inst->usableWidth - s.lineWidth;
        if (part + dash <= space) {
            const char* used = firstBreak;
            std::int16_t usedWidth = part;
            for (const char* q = firstBreak + 1; q < b; ++q) {
                if (*q != '\r') continue;
                std::int16_t more = 0;
                if ((err = Width(inst, a, q, &more)) != 0) return err;
                if (more + dash >= space) break;
                used = q;
                usedWidth = more;
            }
            if ((err = Place(inst, a, used, CharCount(a, used), usedWidth)) != 0) return err;
            if ((err = Place(inst, kDash, kDash + 1, 1, dash)) != 0) return err;
            *lineEnd = used + 1;
            return 0;
        }
    }
    if (w <= inst->usableWidth && content) {
        // The blanks before a wrapped word do not widen the line they end.
        s.lineWidth = S16(long{before} - s.trailingBlank);
        *lineEnd = a;
        return 0;
    }
    s.trailingBlank = 0;
    const char* rest = a;
    if ((err = BreakByChars(inst, a, b, &rest)) != 0) return err;
    if (rest < b) *lineEnd = rest;
    return 0;
}

enum class Outcome { kHandled, kText, kLineEnd };

KelErr PriceCommand(LayTextInst* inst, const char* cmd, const char* after, const char** next, const char** lineEnd,
                    Outcome* outcome) {
    LayTextState& s = inst->st;
    TYgrPort* port = inst->port;
    if (s.align != 0 && s.lineWidth > 0) {
        s.done = true;
        *lineEnd = cmd;
        *outcome = Outcome::kLineEnd;
        return 0;
    }
    PortSave portSave;
    PortSaveTake(port, &portSave);
    const LayTextState stateSave = s;
    const char* rest = after;
    if (rest[0] == '^' && IsDigit(rest[1])) {
        const char* q = rest + 1;
        std::int32_t number = 0;
        ReadNumber(q, &number);
        if (*q == ';') {
            LayTextMetrics m{};
            if (LayTextFontSet(inst, number, &m, false) == 0) MetricsMerge(inst, m);
            else PortSaveBack(port, portSave);
            rest = q + 1;
        } else if (*q == 0) {
            rest = q;
        }
    }
    // The price runs to the end of its line.
    const char* end = rest;
    while (*end && *end != '\n') ++end;
    int count = CharCount(rest, end);
    if (count > 255) count = 255;
    std::int16_t pw = 0;
    bool inkMayPass = true;
    KelErr err = Lay_GrTextWidth(inst, count, rest, &pw, &inkMayPass);
    if (err) return err;
    if (pw < 0) pw = 0;
    const bool content = s.lineHasItems || s.lineMoved;
    if (s.lineWidth + pw > inst->usableWidth) {
        PortSaveBack(port, portSave);
        const LayTextState kept = s;
        s = stateSave;
        s.fontPending = kept.fontPending;
        if (pw <= inst->usableWidth && content) {
            s.switchCount = 0;
            s.switchIndex = -1;
            s.lmax = s.pmax = -1;
            s.lineWidth = S16(long{s.lineWidth} - s.trailingBlank);
            *lineEnd = cmd;
            *outcome = Outcome::kLineEnd;
            return 0;
        }
        // Wider than the whole line: the price is laid out as ordinary text.
        *next = after;
        *outcome = Outcome::kHandled;
        return 0;
    }
    s.lineWidth = S16(long{inst->usableWidth} - pw);
    const char* q = rest;
    for (int i = 0; i < count; ++i) q += Utf8Step(reinterpret_cast<const unsigned char*>(q));
    if ((err = Place(inst, rest, q, count, pw, inkMayPass)) != 0) return err;
    if ((err = RunFlush(inst)) != 0) return err;
    // The price's own font ends with the price.
    PortSaveBack(port, portSave);
    *next = q;
    *outcome = Outcome::kHandled;
    return 0;
}

KelErr TextValue(const char* cmd, char* out) {
    return LayScanString(cmd, out, LAY_TEXT_VALUE_MAX) != nullptr ? 0 : 1;
}

KelErr Command(LayTextInst* inst, std::int32_t name, std::int32_t value, const char* cmd, const char* after,
               const char** next, const char** lineEnd, Outcome* outcome) {
    LayTextState& s = inst->st;
    TYgrPort* port = inst->port;
    *next = after;
    *outcome = Outcome::kHandled;
    // What is placed so far is drawn in the state before the command.
    if (const KelErr err = RunFlush(inst); err != 0) return err;
    char buf[LAY_TEXT_VALUE_MAX];
    // Decorations: f g i u x h with + or -.
    if (name > 0xFF && name <= 0xFFFF && ((name & 0xFF) == '+' || (name & 0xFF) == '-')) {
        const int index = DecoIndex(static_cast<char>(name >> 8));
        if (index >= 0) {
            const std::uint16_t flag = static_cast<std::uint16_t>(1 << index);
            if ((name & 0xFF) == '+') {
                if (s.deco & flag) return 0;
                s.deco |= flag;
                s.decoRun[index] = LayTextDeco{s.lineWidth, 0};
                DecoStep(inst, index);
            } else {
                if (!(s.deco & flag)) return 0;
                s.deco &= static_cast<std::uint16_t>(~flag);
                DecoStep(inst, index);
                if (Drawing(inst) && s.decoRun[index].drawn) return DecoDraw(inst, index);
            }
            return 0;
        }
    }
    switch (name) {
        case 0: {  // font number
            if (s.switchIndex >= 0 || value == s.currFont) return 0;
            if (inst->rtl && !s.autoWrap && s.lineHasItems && (*after == '\n' || *after == 0)) return 0;
            PortSave save;
            PortSaveTake(port, &save);
            LayTextMetrics m{};
            if (LayTextFontSet(inst, value, &m, true) != 0) {
                PortSaveBack(port, save);  // the text goes on in the old font
                return 0;
            }
            MetricsMerge(inst, m);
            return 0;
        }
        case Cmd("A+"): s.autoWrap = true; return 0;
        case Cmd("A-"): s.autoWrap = false; return 0;
        case Cmd("Al"):
        case Cmd("Ar"):
        case Cmd("Ac"):
            if (!s.lineHasItems) s.align = s.lineAlign = name == Cmd("Al") ? 0 : name == Cmd("Ar") ? 1 : 2;
            return 0;
        case Cmd("b+"):
            s.deco |= LAY_DECO_BOLD;
            port->txParam.txStyle |= GR_TXS_BOLD;
            SizeChanged(inst);
            return 0;
        case Cmd("b-"):
            s.deco &= static_cast<std::uint16_t>(~LAY_DECO_BOLD);
            port->txParam.txStyle &= static_cast<std::uint8_t>(~GR_TXS_BOLD);
            SizeChanged(inst);
            return 0;
        case Cmd("F+"):
            if (Drawing(inst)) {
                TYgrPoint p = PenAt(inst, s.lineWidth);
                MoveAcross(p, inst->dir, -inst->calcAscent);
                s.framePoint = p;
            }
            s.framePointSet = true;
            return 0;
        case Cmd("F-"):
            if (s.framePointSet && Drawing(inst)) {
                TYgrPoint p = PenAt(inst, s.lineWidth);
                MoveAcross(p, inst->dir, inst->calcDescent + inst->calcLeading);
                const TYgrRect keepClip = port->clipRect;
                GrClipRectReset(port);
                const TYgrRect r = RectOf(s.framePoint, p);
                GrPenNormal(port);
                GrRectFrame(port, &r);
                GrClipRectSet(port, &keepClip);
            }
            s.framePointSet = false;
            return 0;
        case Cmd("t"):
        case Cmd("tl"):
        case Cmd("tr"):
        case Cmd("tc"):
        case Cmd("td"): {
            if (!s.bodyTabs) {
                s.tabCount = 0;
                s.bodyTabs = true;
            }
            const int kind = name == Cmd("tr") ? LAY_TAB_RIGHT
                             : name == Cmd("tc") ? LAY_TAB_CENTER
                             : name == Cmd("td") ? LAY_TAB_DECIMAL
                                                 : LAY_TAB_LEFT;
            LayTextTabAdd(inst, value, kind);
            return 0;
        }
        case Cmd("tx"): s.tabCount = 0; return 0;
        case Cmd("Pric"): return PriceCommand(inst, cmd, after, next, lineEnd, outcome);
        case Cmd("H"):
            GrCharHeightSet(port, S16(long{s.baseHeight} * value));
            GrCharScaleSet(port, s.baseScaleX, s.baseScaleY);
            SizeChanged(inst);
            return MetricsUpdate(inst);
        case Cmd("W"):
            GrCharHeightSet(port, s.baseHeight);
            GrCharScaleSet(port, S16(long{s.baseScaleX} * value), s.baseScaleY);
            SizeChanged(inst);
            return MetricsUpdate(inst);
        case Cmd("X"):
            GrCharHeightSet(port, S16(long{s.baseHeight} * value));
            GrCharScaleSet(port, S16(long{s.baseScaleX} * value), s.baseScaleY);
            SizeChanged(inst);
            return MetricsUpdate(inst);
        case Cmd("f"): {
            GrFontSet(port, static_cast<std::uint16_t>(value));
            std::uint16_t h = static_cast<std::uint16_t>(value & 0x3FF);
            if (value < 1023) FontHeightGet(nullptr, static_cast<std::uint16_t>(value), &h);
            GrCharHeightSet(port, static_cast<std::int16_t>(h));
            SizeChanged(inst);
            return MetricsUpdate(inst);
        }
        case Cmd("h"):
            GrCharHeightSet(port, S16(value));
            SizeChanged(inst);
            return MetricsUpdate(inst);
        case Cmd("L"): {
            const int n = value > 127 ? value - 256 : value;
            port->txParam.txLeading = S16(n);
            if (!s.lineHasItems || n > s.leading) s.leading = S16(n);
            s.currFont = -1;
            return 0;
        }
        case Cmd("O"):
            if (value < 0) {
                *outcome = Outcome::kText;
                return 0;
            }
            GrTextOffsetSet(port, S16(value));
            SizeChanged(inst);
            return 0;
        case Cmd("Oc"):
            port->txParam.charExtra = S16(value);
            port->changeFlags |= GR_CHG_TXPARAM;
            SizeChanged(inst);
            return 0;
        case Cmd("Os"):
            port->txParam.spExtra = S16(value);
            port->changeFlags |= GR_CHG_TXPARAM;
            SizeChanged(inst);
            return 0;
        case Cmd("fn"):
            if (TextValue(cmd, buf) != 0) return 0;
            SizeChanged(inst);
            return GrFontNameSet(port, buf);
        case Cmd("Fn"):
            if (TextValue(cmd, buf) != 0) return 0;
            std::strcpy(s.fontCur.name, buf);
            s.fontPending = LAY_FONT_PENDING_NAME;
            return 0;
        case Cmd("Ff"):
        case Cmd("Fc"):
            if (TextValue(cmd, buf) != 0) return 0;
            std::strcpy(name == Cmd("Ff") ? s.fontCur.family : s.fontCur.creator, buf);
            s.fontPending = LAY_FONT_PENDING_BUILD;
            return 0;
        case Cmd("FW"): s.fontCur.weight = value; s.fontPending = LAY_FONT_PENDING_BUILD; return 0;
        case Cmd("Fs"): s.fontCur.slant = value; s.fontPending = LAY_FONT_PENDING_BUILD; return 0;
        case Cmd("Fw"): s.fontCur.width = value; s.fontPending = LAY_FONT_PENDING_BUILD; return 0;
        case Cmd("Fh"): s.fontCur.height = value; s.fontPending = LAY_FONT_PENDING_BUILD; return 0;
        case Cmd("F`"): s.fontCur.points = value; s.fontPending = LAY_FONT_PENDING_BUILD; return 0;
        case Cmd("Fd"):
            s.fontCur.resX = s.fontCur.resY = value;
            s.fontPending = LAY_FONT_PENDING_BUILD;
            return 0;
        case Cmd("FS"):
            s.fontCur.spacing = static_cast<std::uint8_t>(value);
            s.fontPending = LAY_FONT_PENDING_BUILD;
            return 0;
        default: *outcome = Outcome::kText; return 0;
    }
}

// The font switch in force for the current line (the last pair whose threshold is not above it).
void FontSwitchApply(LayTextInst* inst) {
    LayTextState& s = inst->st;
    if (s.switchCount <= 0) return;
    const int number = s.switchMode == LAY_SWITCH_PARAGRAPH ? s.parCount : inst->lineCount;
    int index = -1;
    for (int i = 0; i < s.switchCount; ++i) {
        if (s.switchPairs[i][0] > number) break;
        index = i;
    }
    s.switchIndex = index;
    if (index >= 0) LayTextFontSet(inst, s.switchPairs[index][1], nullptr, false);
}

}  // namespace laymarkup

KelErr LayDecorationRectGet(const LayTextInst* inst, int kind, TYgrRect* out) {
    if (inst == nullptr || out == nullptr) return GR_ERR_NULL_PORT;
    int index = 0;
    while (index < LAY_DECO_KINDS && (1 << index) != kind) ++index;
    if (index == LAY_DECO_KINDS) return LAY_ERR_DECO_NARROW;
    const int from = inst->st.decoRun[index].startWidth, to = inst->st.lineWidth;
    *out = TYgrRect{};
    if (kind == LAY_DECO_UNDERLINE) {
        const int thick = inst->calcDescent < 2 ? 1 : inst->calcDescent / 2;
        TYgrPoint a = laymarkup::PenAt(inst, from - 1), b = laymarkup::PenAt(inst, to);
        laymarkup::MoveAcross(a, inst->dir, 1);
        laymarkup::MoveAcross(b, inst->dir, 1 + thick);
        if (to - from + 1 <= 2) return LAY_ERR_DECO_NARROW;
        *out = laymarkup::RectOf(a, b);
        return 0;
    }
    if (to - from <= 2) return LAY_ERR_DECO_NARROW;
    TYgrPoint a = laymarkup::PenAt(inst, from), b = laymarkup::PenAt(inst, to);
    laymarkup::MoveAcross(a, inst->dir, -inst->calcAscent);
    laymarkup::MoveAcross(b, inst->dir, inst->calcDescent);
    *out = laymarkup::RectOf(a, b);
    return 0;
}

namespace laymarkup {

// DRAW at the end of a line: decorations still running are drawn up to the
// line's end, the pen moves on to the next line, and the line's state is
// kept for the next.
KelErr LineDone(LayTextInst* inst, const char* end) {
    LayTextState& s = inst->st;
    if (Drawing(inst))
        for (int k = 0; k < LAY_DECO_KINDS; ++k)
            if ((s.deco & (1 << k)) && s.decoRun[k].drawn) DecoDraw(inst, k);
    int advance = inst->lineHeight;
    if (inst->calcCentre) advance += (inst->usableHeight - inst->lineHeight) / 2;
    MoveAcross(inst->pen, inst->dir, advance);
    inst->usedHeight += advance;
    if (!(inst->attr & LAY_ATTR_AUTOBIT) && inst->usedHeight >= inst->usableHeight) s.done = true;
    if (end != inst->calcEnd)
        KEL_TRACE(KEL_MGR_LAY, 1, "LayTextParse: DRAW ended at %d, CALC at %d\n", static_cast<int>(end - inst->text),
                  static_cast<int>(inst->calcEnd - inst->text));
    if (g_LayTraceTextu)
        KEL_TRACE(KEL_MGR_LAY, 4, "LayTextParse: line %d width=%d height=%d \"%.*s\"\n", inst->lineCount,
                  inst->calcWidth, inst->lineHeight, static_cast<int>(end - inst->pos), inst->pos);
    inst->savedText = inst->port->txParam;
    ++inst->lineCount;
    inst->lineFont = s.currFont;
    inst->pos = end;
    inst->fontSaved = s.fontCur;
    inst->haveStart = false;
    return 0;
}

// The placement of a line along its direction, from CALC's width and alignment.
std::int16_t AlignOffset(const LayTextInst* inst) {
    int offset = 0;
    if (!StartAligned(inst, inst->calcAlign)) {
        offset = std::max(inst->usableWidth - inst->calcWidth, 0);
        if (inst->calcAlign == 2) offset /= 2;
    }
    return S16(offset);
}

}  // namespace laymarkup

KelErr LayTextParse(LayTextInst* inst) {
    if (inst == nullptr || inst->port == nullptr) return GR_ERR_NULL_PORT;
    if (inst->pass != LAY_TEXT_CALC && inst->pass != LAY_TEXT_DRAW) return LAY_ERR_PASS;
    const bool calc = inst->pass == LAY_TEXT_CALC;
    if (!calc && inst->haveStart && inst->calcWalked && (inst->measureOnly || inst->calcOneRun)) {
        // DRAW walks the line as CALC walked it, from the same state, to the
        // same end: CALC's end state stands (the port's text state too); only
        // the font CALC set back is put again. A DRAW that draws nothing has
        // nothing more to do; one whose pieces make a single run, with no
        // command among them (a command draws what stands before it), draws
        // that run as the walk would at the line's end. So the walk is not
        // made twice for most lines.
        inst->st.currFont = inst->calcEndFont;
        inst->alignOffset = laymarkup::AlignOffset(inst);
        inst->run = inst->measureOnly ? LayTextPlainRun{} : inst->calcRun;
        const KelErr err = laymarkup::RunFlush(inst);
        inst->run.count = 0;
        if (err) return err;
        inst->lineEnd = inst->calcEnd;
        return laymarkup::LineDone(inst, inst->calcEnd);
    }
    inst->calcWalked = false;
    if (calc) laymarkup::StartTake(inst);
    else if (inst->haveStart) laymarkup::StartRestore(inst);
    LayTextState& s = inst->st;
    TYgrPort* port = inst->port;
    // Limits.
    if (inst->lineCount == s.lmax || s.parCount == s.pmax) {
        s.done = true;
        inst->lineEnd = inst->pos;
        if (calc) {
            inst->calcEnd = inst->pos;
            inst->lineHeight = 0;
            inst->calcWidth = 0;
        }
        return 0;
    }
    // The line's font: the saved text state, the font switch in force, carried bold.
    laymarkup::PortTextPut(port, inst->savedText);
    laymarkup::FontSwitchApply(inst);
    if (s.deco & LAY_DECO_BOLD) port->txParam.txStyle |= GR_TXS_BOLD;
    LayTextMetrics m{};
    KelErr err = Lay_GrFontInfo(inst, &m);
    if (err) return err;
    s.ascent = m.ascent;
    s.descent = m.descent;
    s.leading = m.leading;
    s.lineWidth = 0;
    s.lineHasItems = false;
    s.lineMoved = false;
    s.trailingBlank = 0;
    s.tabKind = 0;
    s.lineAlign = s.align;
    inst->run.count = 0;
    inst->calcRun.count = 0;
    inst->calcOneRun = true;
    inst->mirror = (port->txParam.txFlags & GR_TXF_MIRROR) != 0;
    if (!calc) inst->alignOffset = laymarkup::AlignOffset(inst);
    // Decorations carried over restart at the line's beginning.
    if (s.deco & 0x3F) {
        if (port->txParam.txPitch == 0 && (!g_LayPatch0001 || (s.deco & (LAY_DECO_FRAME | LAY_DECO_INVERSE))))
            s.lineWidth = laymarkup::S16(std::max<int>(port->txParam.txOffset, 0));
        for (auto& run : s.decoRun) run = LayTextDeco{s.lineWidth, 0};
    }
    const char* p = inst->pos;
    const char* end = nullptr;
    while (end == nullptr && err == 0) {
        const char c = *p;
        if (c == 0) {
            if (inst->lineCount == 0 && (inst->attr & LAY_ATTR_VCENTER) == LAY_ATTR_VCENTER) s.centreSingle = true;
            s.done = true;
            end = p;
        } else if (c == '\n') {
            ++s.parCount;
            s.align = inst->fieldAlign;
            end = p + 1;
        } else if (c == '\t') {
            ++p;
            if (!laymarkup::StartAligned(inst, s.align)) continue;
            s.tabKind = 0;
            s.trailingBlank = 0;
            if (s.lineWidth < 0) continue;
            for (int i = 0; i < s.tabCount && inst->tabs; ++i) {
                const int stop = inst->tabs[i] >> 3;
                if (stop > s.lineWidth) {
                    s.lineWidth = laymarkup::S16(stop);
                    s.tabKind = inst->tabs[i] & 7;
                    s.lineMoved = true;
                    break;
                }
            }
        } else if (c == '^' && p[1] == '^') {
            // "^^" is one '^'.
            const char* lineStop = nullptr;
            err = laymarkup::PlaceWord(inst, p + 1, p + 2, &lineStop);
            if (lineStop) end = lineStop == p + 1 ? p : lineStop;
            else p += 2;
        } else {
            const char* wordStart = p;
            if (c == '^') {
                std::int32_t name = -1, value = 0;
                const char* after = LayTextTokenGet(p + 1, &name, &value);
                if (name >= 0) {
                    inst->calcOneRun = false;
                    const char* next = after;
                    laymarkup::Outcome outcome = laymarkup::Outcome::kText;
                    err = laymarkup::Command(inst, name, value, p, after, &next, &end, &outcome);
                    if (err || outcome == laymarkup::Outcome::kLineEnd) break;
                    if (outcome == laymarkup::Outcome::kHandled) {
                        p = next;
                        continue;
                    }
                }
                // No command: '^' and what follows it are ordinary text.
                p = laymarkup::WordEnd(inst, p + 1);
            } else if (c == ' ' && !(inst->rtl && !s.autoWrap)) {
                while (*p == ' ') ++p;
                if (s.blankWidth < 0) {
                    std::int16_t bw = 0;
                    if ((err = Lay_GrTextWidth(inst, 1, " ", &bw, &s.blankInkMayPass)) != 0) break;
                    s.blankWidth = bw;
                }
                const int n = static_cast<int>(p - wordStart);
                err = laymarkup::Place(inst, wordStart, p, n, n * s.blankWidth, s.blankInkMayPass);
                s.trailingBlank = laymarkup::S16(long{s.trailingBlank} + n * s.blankWidth);
                continue;
            } else {
                p = laymarkup::WordEnd(inst, p);
            }
            const char* lineStop = nullptr;
            err = laymarkup::PlaceWord(inst, wordStart, p, &lineStop);
            if (lineStop) end = lineStop;
        }
    }
    if (err == 0) err = laymarkup::RunFlush(inst);
    inst->run.count = 0;
    if (err) return err;
    inst->lineEnd = end;
    const std::int16_t lineHeight = laymarkup::S16(long{s.ascent} + s.descent + s.leading);
    if (calc) {
        inst->lineHeight = lineHeight;
        inst->calcAscent = s.ascent;
        inst->calcDescent = s.descent;
        inst->calcLeading = s.leading;
        inst->calcAlign = s.lineAlign;
        inst->calcCentre = s.centreSingle;
        inst->calcEnd = end;
        inst->totalHeight += lineHeight;
        inst->calcWidth = (s.lineWidth < 0 && s.lineAlign != 1) ? 0 : s.lineWidth;
        inst->maxWidth = std::max(inst->maxWidth, inst->calcWidth);
        inst->calcEndFont = s.currFont;
        inst->calcWalked = true;
        s.currFont = inst->lineFont;
        return 0;
    }
    return laymarkup::LineDone(inst, end);
}

// ---------------------------------------------------------------------------
// Passes
// ---------------------------------------------------------------------------
namespace laymarkup {

// The leading one-time commands: tab stops, font switch lists and limits.
const char* LeadingCommands(LayTextInst* inst, const char* p) {
    LayTextState& s = inst->st;
    while (*p == '^') {
        const char* q = p + 1;
        char name[5] = {};
        int len = 0;
        while (*q && len < 4 && !IsDigit(*q) && *q != ';' && *q != '+' && *q != '-' && *q != ',' && *q != ' ' &&
               *q != '=' && *q != '^')
            name[len++] = *q++;
        if (*q == '-' && len < 4) name[len++] = *q++;
        if (len == 0) break;
        const std::string_view n(name, static_cast<std::size_t>(len));
        const char* numbers = q;
        std::int32_t v = 0;
        ReadNumber(q, &v);
        if (n == "t" || n == "tl") LayTextTabAdd(inst, v, LAY_TAB_LEFT);
        else if (n == "tr") LayTextTabAdd(inst, v, LAY_TAB_RIGHT);
        else if (n == "tc") LayTextTabAdd(inst, v, LAY_TAB_CENTER);
        else if (n == "td") LayTextTabAdd(inst, v, LAY_TAB_DECIMAL);
        else if (n == "tx") s.tabCount = 0;
        else if (n == "lmax") s.lmax = S16(v);
        else if (n == "pmax") s.pmax = S16(v);
        else if (n == "gsl" || n == "gsp") {
            std::int32_t values[2 * LAY_TEXT_SWITCH_MAX];
            int count = 0;
            q = numbers;
            for (;;) {
                while (*q == ' ') ++q;
                std::int32_t x = 0;
                if (!ReadNumber(q, &x)) break;
                if (count < 2 * LAY_TEXT_SWITCH_MAX) values[count++] = x;
                while (*q == ' ') ++q;
                if (*q != ',') break;
                ++q;
            }
            s.switchMode = n == "gsl" ? LAY_SWITCH_LINE : LAY_SWITCH_PARAGRAPH;
            s.switchCount = count / 2;
            for (int i = 0; i < s.switchCount; ++i) {
                s.switchPairs[i][0] = S16(values[2 * i]);
                s.switchPairs[i][1] = S16(values[2 * i + 1]);
            }
            s.switchIndex = -1;
        } else {
            break;  // the first other command stays for the line walk
        }
        if (*q == ';') ++q;
        p = q;
    }
    return p;
}

}  // namespace laymarkup

KelErr LayTextUInit(LayTextInst* inst) {
    if (inst == nullptr || inst->port == nullptr) return GR_ERR_NULL_PORT;
    if (inst->pass != LAY_TEXT_INIT) return LAY_ERR_PASS;
    TYgrPort* port = inst->port;
    inst->st = LayTextState{};
    LayTextState& s = inst->st;
    s.lmax = s.pmax = -1;
    s.switchIndex = -1;
    s.align = s.lineAlign = inst->fieldAlign;
    s.autoWrap = (inst->attr & LAY_ATTR_AUTOLINE) != 0;
    inst->lineCount = 0;
    inst->rowsLeft = INT32_MAX;
    inst->totalHeight = 0;
    inst->maxWidth = 0;
    inst->usedHeight = 0;
    inst->haveStart = false;
    inst->calcCentre = false;
    inst->lineHeight = 0;
    GrSizeInDirection(&inst->rect, inst->dir, &inst->usableWidth, &inst->usableHeight);
    GrTextDirSet(port, static_cast<std::uint16_t>(inst->dir));
    inst->mirror = (port->txParam.txFlags & GR_TXF_MIRROR) != 0;
    inst->pen = GrTextStart(&inst->rect, inst->dir, inst->mirror);
    GrPenNormal(port);
    LayTextFontParamsDefault(&s.fontCur);
    inst->fontSaved = s.fontCur;
    LayTextMetrics m{};
    const KelErr err = Lay_GrFontInfo(inst, &m);
    if (err) return err;
    s.ascent = m.ascent;
    s.descent = m.descent;
    s.leading = m.leading;
    s.currFont = inst->lineFont;
    s.blankWidth = -1;
    laymarkup::BaseFromPort(inst);
    inst->savedText = port->txParam;
    inst->pos = laymarkup::LeadingCommands(inst, inst->text != nullptr ? inst->text : "");
    inst->lineEnd = inst->pos;
    return 0;
}

KelErr LayTextU(LayTextInst* inst) {
    if (inst == nullptr) return GR_ERR_NULL_PORT;
    switch (inst->pass) {
        case LAY_TEXT_INIT: return LayTextUInit(inst);
        case LAY_TEXT_CALC:
            inst->st.fontCur = inst->fontSaved;
            return LayTextParse(inst);
        case LAY_TEXT_DRAW:
            if ((inst->attr & LAY_ATTR_OVERFLOW) && inst->haveStart && inst->pos != nullptr && *inst->pos != 0 &&
                inst->usedHeight + inst->lineHeight > inst->usableHeight) {
                inst->st.done = true;
                return LAY_ERR_BUFFER;
            }
            return LayTextParse(inst);
        default: return 0;
    }
}

int LayTextNextPart(LayTextInst* inst) {
    if (inst == nullptr || !inst->st.done) return 0;
    const char* p = inst->lineEnd != nullptr ? inst->lineEnd : inst->pos;
    if (p == nullptr) return 0;
    while (*p) {
        if (p[0] == '^' && p[1] == '^') {
            p += 2;
            continue;
        }
        if (p[0] == '^' && p[1] == 'P' && p[2] == 'r') break;
        ++p;
    }
    if (*p == 0) return 0;
    LayTextState& s = inst->st;
    inst->pos = p;
    s.align = s.lineAlign = 0;
    s.deco = 0;
    inst->savedText.txStyle &= static_cast<std::uint8_t>(~GR_TXS_BOLD);
    s.lmax = s.pmax = -1;
    s.switchCount = 0;
    s.switchIndex = -1;
    s.done = false;
    s.centreSingle = false;
    return 1;
}

namespace laymarkup {

// Keeps where a text stopped at the port's end: the state its walk of the
// line left out starts from (CALC took it), and puts that state back.
void CutShort(LayTextInst* inst) {
    inst->cutShort = true;
    StartRestore(inst);
    inst->haveStart = false;
    if (inst->rest == nullptr) return;
    LayTextResume& r = *inst->rest;
    r = LayTextResume{};
    const std::size_t offset = static_cast<std::size_t>(inst->pos - inst->text);
    r.offset = static_cast<std::uint32_t>(offset);
    r.blockLength = static_cast<std::uint32_t>(LayTextLength(inst));
    r.sliceFrom = static_cast<std::uint32_t>(inst->walkFrom);
    r.sliceHash = LayTextBlockHash(inst->text + inst->walkFrom, offset - inst->walkFrom);
    LineStartKeep(inst, &r.line);
}

}  // namespace laymarkup

KelErr LayTextRun(LayTextInst* inst) {
    if (inst == nullptr) return GR_ERR_NULL_PORT;
    KelErr err = 0;
    bool drawnOne = false;
    inst->cutShort = false;
    for (;;) {
        const char* before = inst->pos;
        const std::int32_t heightBefore = inst->totalHeight;
        const std::int16_t widthBefore = inst->maxWidth;
        inst->pass = LAY_TEXT_CALC;
        if ((err = LayTextU(inst)) != 0) break;
        // A line that would pass the port's end waits for the next layout
        // (and is not measured here); the first line of a field is always
        // drawn, so every layout moves on.
        const int advance = inst->lineHeight + (inst->calcCentre ? (inst->usableHeight - inst->lineHeight) / 2 : 0);
        if (drawnOne && inst->lineHeight > 0 && inst->usedHeight + advance > inst->rowsLeft) {
            inst->totalHeight = heightBefore;
            inst->maxWidth = widthBefore;
            laymarkup::CutShort(inst);
            break;
        }
        inst->pass = LAY_TEXT_DRAW;
        if ((err = LayTextU(inst)) != 0) break;
        drawnOne = true;
        if (inst->st.done) {
            if (!LayTextNextPart(inst)) break;
        } else if (inst->pos == before) {
            break;  // a line that moves nothing on would repeat for ever
        }
    }
    return err;
}

std::uint64_t LayTextBlockHash(const char* text, std::size_t length) {
    std::uint64_t hash = 14695981039346656037ull;
    for (std::size_t i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(text[i])) * 1099511628211ull;
    return hash;
}

std::size_t LayTextLength(LayTextInst* inst) {
    if (inst == nullptr || inst->text == nullptr) return 0;
    if (inst->textLength == LAY_TEXT_LENGTH_UNKNOWN) inst->textLength = std::strlen(inst->text);
    return inst->textLength;
}

KelErr LayTextResumeApply(LayTextInst* inst, const LayTextResume& from) {
    if (inst == nullptr || inst->text == nullptr || inst->port == nullptr) return GR_ERR_NULL_PORT;
    const std::size_t length = LayTextLength(inst);
    if (from.blockLength != length || from.offset > length || from.sliceFrom > from.offset ||
        from.sliceHash != LayTextBlockHash(inst->text + from.sliceFrom, from.offset - from.sliceFrom))
        return LAY_ERR_PARAM;
    inst->pos = inst->lineEnd = inst->text + from.offset;
    inst->walkFrom = from.offset;
    laymarkup::LineStartPut(inst, from.line);
    return 0;
}

KelErr LayTextMeasure(LayTextInst* inst, std::int16_t* width, std::int32_t* height) {
    if (inst == nullptr) return GR_ERR_NULL_PORT;
    inst->measureOnly = true;
    const KelErr err = LayTextRun(inst);
    inst->measureOnly = false;
    if (width) *width = inst->maxWidth;
    if (height) *height = inst->totalHeight;
    return err;
}

KelErr LayTextInstSetup(LayTextInst* inst, TYgrPort* port, const TYgrRect* rect, int dir, TYlayAttr attr,
                        const TYlayZgr* zgr, std::int16_t zgrCount, std::int32_t sizeNumber, bool rtl,
                        std::uint16_t* tabStorage, const char* text, std::size_t textLength) {
    if (inst == nullptr || port == nullptr || rect == nullptr) return GR_ERR_NULL_PORT;
    std::memset(static_cast<void*>(inst), 0, sizeof(*inst));
    inst->rect = *rect;
    inst->dir = static_cast<std::int16_t>(dir & 3);
    const TYlayAttr align = attr & LAY_ATTR_ALIGN_MASK;
    inst->fieldAlign = align == LAY_ATTR_RIGHT ? 1 : align == LAY_ATTR_CENTER ? 2 : 0;
    inst->port = port;
    inst->attr = attr;
    inst->rtl = rtl;
    inst->zgr = zgr;
    inst->zgrCount = zgrCount;
    inst->tabs = tabStorage;
    inst->lineFont = sizeNumber;
    inst->text = text != nullptr ? text : "";
    inst->textLength = text != nullptr ? textLength : 0;
    inst->pass = LAY_TEXT_INIT;
    return LayTextU(inst);
}
