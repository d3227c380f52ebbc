// The LAY manager: start and stop, options, the lock, the kind-handler table
// and the character-size tables.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "kel/base/kel_base.h"
#include "kel/code/code.h"
#include "kel/font/font.h"
#include "kel/lay/lay.h"
#include "kel/lay/lay_core_internal.h"
#include "kel/mem/mem.h"
#include "kel/rsc/rsc.h"
#include "kel/tas/tas.h"
#include "kel/trace/trace.h"

int g_LayTraceLevel = 0;
int g_LayTraceInfo = 0;
int g_LayTraceTextu = 0;
int g_LayTraceMem = 0;
int g_LayTraceTime = 0;
int g_LayPango = 0;
int g_LayTracePango = 0;
int g_LayTraceRender = 0;
int g_LayTraceSave = 0;
int g_LayTraceInit = 0;
int g_LayPatch0001 = 0;

namespace laymgr {

std::atomic<bool> g_started{false};
std::atomic<std::uint32_t> g_lockId{0};
TYlayShowFn g_kinds[LAY_KIND_SLOTS] = {};

// Fills the kind-handler table. Text and clock kinds come from the text module
// when it is linked in (lay_text.h); until then their slots stay empty.
void KindsFill() {
    for (auto& k : g_kinds) k = nullptr;
    g_kinds[LAY_FTYP_LINE] = &LayLine;
    g_kinds[LAY_FTYP_RECT] = &LayRect;
    g_kinds[LAY_FTYP_CODE] = &LayCode;
    g_kinds[LAY_FTYP_PIXEL] = &LayPixel;
    g_kinds[LAY_FTYP_RGN] = &LayRgn;
    laycore::TextKindsFill(g_kinds);
}

}  // namespace laymgr

bool LayStarted() { return laymgr::g_started.load(); }

KelErr LayArgInit() {
    struct Opt {
        const char* arg;
        const char* name;
        int* value;
    };
    const Opt opts[] = {
        {"--kel-lay-trace-level", "g_LayTraceLevel", &g_LayTraceLevel},
        {"--kel-lay-trace-info", "g_LayTraceInfo", &g_LayTraceInfo},
        {"--kel-lay-trace-textu", "g_LayTraceTextu", &g_LayTraceTextu},
        {"--kel-lay-trace-mem", "g_LayTraceMem", &g_LayTraceMem},
        {"--kel-lay-trace-time", "g_LayTraceTime", &g_LayTraceTime},
        {"--kel-lay-pango", "g_LayTracePango", &g_LayPango},
        {"--kel-lay-trace-pango", "g_LayTracePango", &g_LayTracePango},
        {"--kel-lay-trace-render", "g_LayTraceRender", &g_LayTraceRender},
        {"--kel-lay-save", "g_LayTraceSave", &g_LayTraceSave},
        {"--kel-lay-trace-init", "g_LayTraceInit", &g_LayTraceInit},
        {"--kel-lay-patch-0001", "g_LayPatch0001", &g_LayPatch0001},
    };
    for (const Opt& o : opts) *o.value = KelInitArgFlagGet(o.arg);
    if (g_LayTraceInfo) {
        for (const Opt& o : opts)
            KEL_TRACE(KEL_MGR_LAY, 1, "INFO:%*s%*s = %d (0x%4.4x)\n", 4, "", -24, o.name, *o.value, *o.value);
    }
    return KEL_OK;
}

KelErr LayLockCreate() {
    if (laymgr::g_lockId.load() != 0) return KEL_OK;
    std::uint32_t id = 0;
    if (TasScreate(1, 0, &id, __FILE__, __LINE__) != KEL_OK) return LAY_ERR_LOCK;
    std::uint32_t none = 0;
    if (!laymgr::g_lockId.compare_exchange_strong(none, id)) TasSdelete(id, 0);
    return KEL_OK;
}

KelErr LayLockDelete() {
    const std::uint32_t id = laymgr::g_lockId.exchange(0);
    if (id == 0) return KEL_OK;
    const KelErr err = TasSdelete(id, 0);
    return err == TAS_ERR_ID ? KEL_OK : err;
}

KelErr LayLock() {
    std::uint32_t id = laymgr::g_lockId.load();
    if (id == 0) {
        if (LayLockCreate() != KEL_OK) return LAY_ERR_LOCK;
        id = laymgr::g_lockId.load();
    }
    KelErr err = TasSwait(id, 0);
    if (err == TAS_ERR_ID) {
        // TAS dropped its tables on a restart: make the lock anew.
        laymgr::g_lockId.store(0);
        if (LayLockCreate() != KEL_OK) return LAY_ERR_LOCK;
        err = TasSwait(laymgr::g_lockId.load(), 0);
    }
    return err;
}

KelErr LayUnlock() {
    const std::uint32_t id = laymgr::g_lockId.load();
    if (id == 0) return LAY_ERR_LOCK;
    return TasSsignal(id);
}

KelErr LayExit() {
    if (!laymgr::g_started.load()) return KEL_OK;
    KelMgrInitClear(KEL_MGR_LAY);
    LayLockDelete();
    laymgr::g_started.store(false);
    return KEL_OK;
}

KelErr LayInit() {
    if (laymgr::g_started.load()) return KEL_OK;
    KEL_TRACE(KEL_MGR_LAY, 3, "\nKelInitStatus: mgr=%-8s ...", "LAY");
    KelErr err = KEL_OK;
    if (!GrStarted()) err = GrInit();
    if (err == KEL_OK && !CodeStarted()) err = CodeInit();
    if (err == KEL_OK) {
        LayArgInit();
        LayCallbackSet(nullptr);
        if (LayLockCreate() != KEL_OK) err = LAY_ERR_LOCK;
    }
    if (err == KEL_OK) {
        laymgr::KindsFill();
        KelMgrInitSet(KEL_MGR_LAY, &LayInit);
        KelMgrExitSet(KEL_MGR_LAY, &LayExit);
        laymgr::g_started.store(true);
    }
    KEL_TRACE(KEL_MGR_LAY, 3, " LayInit: err=%u\n", err);
    KEL_TRACE(KEL_MGR_LAY, 3, "\nKelInitStatus: mgr=%-8s err=%d", "LAY", err);
    return err;
}

KelErr LayInitCheck() { return laymgr::g_started.load() ? KEL_OK : LayInit(); }

TYlayShowFn LayFeldKindHandlerGet(int kind) {
    if (kind < 0 || kind >= LAY_KIND_SLOTS) return nullptr;
    return laymgr::g_kinds[kind];
}
TYlayShowFn LayFeldShowGet(int kind) { return LayFeldKindHandlerGet(kind); }

const char* LayFtypName(int kind) {
    switch (kind) {
        case LAY_FTYP_LINE: return "LINE";
        case LAY_FTYP_RECT: return "RECT";
        case LAY_FTYP_TEXT: return "TEXT";
        case LAY_FTYP_CODE: return "CODE";
        case LAY_FTYP_PIXEL: return "PIXEL";
        case LAY_FTYP_RGN: return "RGN";
        case LAY_FTYP_TEXTSIMPLE: return "TEXTSIMPLE";
        case LAY_FTYP_UHR: return "UHR";
        default: return "???";
    }
}

const char* LayModeName(int message) {
    if (message == LAY_MSG_DRAW) return "DRAW";
    if (message == LAY_MSG_RECTGET) return "RECTGET";
    return "???";
}

// ---------------------------------------------------------------------------
// Character sizes
// ---------------------------------------------------------------------------
// The built-in table. Entries 1 to 34 are the text sizes of the print
// engine's font numbers 1 to 34: each belongs to a width class whose lines
// hold a fixed number of characters (36, 43, 48 or 53 in class 3 on 432,
// 512, 576 and 640 dots), so each entry draws with the built-in font whose
// digits fill that width: its characters fit the line on all four widths and
// cover at least four fifths of it. Entries 35 to 50 keep their given size
// and font. The text parameters follow the table's rules: the width
// factor (position 10) is the size divided by the font's pixel size (at least
// 1), its divisor 1; txOffset equals the width factor and spExtra is its
// negative (the neutral spacing); style and leading 0; text flags 64 in
// entries 32 to 45 and 47 to 49.
namespace laymgr {
constexpr TYlayZgr Zgr(std::int16_t size, std::uint16_t font, std::int16_t flags) {
    const std::int16_t px = static_cast<std::int16_t>(font & 0x3FF);
    std::int16_t sx = static_cast<std::int16_t>(px > 0 ? size / px : 1);
    if (sx < 1) sx = 1;
    return TYlayZgr{size, static_cast<std::int16_t>(font), 0, 0, static_cast<std::int16_t>(-sx), sx, 0, 0, 0, sx, 1, 0,
                    0, flags};
}
// The text size of each width class 1..9: the built-in font, drawn at its own
// size, a monospaced one whose glyphs fit the class's cell (digit advance in
// dots: 5, 8, 12, 11, 12, 16, 19, 19, 22 against a class width of 7.1, 10,
// 11.9, 13.1, 14.4, 16, 21.3, 23.7 and 26.7 dots a character on the
// narrowest of the four lines; the print engine draws them at its line's
// pitch).
constexpr TYlayZgr ZgrOfClass(int lineClass, std::int16_t flags = 0) {
    constexpr std::uint16_t kClassFont[9] = {0x5007, 0x500A, 0x3C0F, 0x500E, 0x500F, 0x3C13, 0x5017, 0x5017, 0x501B};
    const std::uint16_t font = kClassFont[lineClass - 1];
    return Zgr(static_cast<std::int16_t>(font & 0x3FF), font, flags);
}
}  // namespace laymgr

// Entry n (font number n of the print engine) and its width class, by the
// engine's table of classes: 1 to 34 in order.
const TYlayZgr g_LayZgrBuiltin[LAY_ZGR_BUILTIN_COUNT + 1] = {
    laymgr::ZgrOfClass(3),                                // 1
    laymgr::ZgrOfClass(2),
    laymgr::ZgrOfClass(3),
    laymgr::ZgrOfClass(4),
    laymgr::ZgrOfClass(6),                                // 5
    laymgr::ZgrOfClass(8),
    laymgr::ZgrOfClass(7),
    laymgr::ZgrOfClass(9),
    laymgr::ZgrOfClass(8),
    laymgr::ZgrOfClass(2),                                // 10
    laymgr::ZgrOfClass(6),
    laymgr::ZgrOfClass(6),
    laymgr::ZgrOfClass(3),
    laymgr::ZgrOfClass(1),
    laymgr::ZgrOfClass(7),                                // 15
    laymgr::ZgrOfClass(5),
    laymgr::ZgrOfClass(8),
    laymgr::ZgrOfClass(4),
    laymgr::ZgrOfClass(8),
    laymgr::ZgrOfClass(8),                                // 20
    laymgr::ZgrOfClass(2),
    laymgr::ZgrOfClass(7),
    laymgr::ZgrOfClass(3),
    laymgr::ZgrOfClass(3),
    laymgr::ZgrOfClass(7),                                // 25
    laymgr::ZgrOfClass(4),
    laymgr::ZgrOfClass(7),
    laymgr::ZgrOfClass(7),
    laymgr::ZgrOfClass(1),
    laymgr::ZgrOfClass(3),                                // 30
    laymgr::ZgrOfClass(6),                                // 31
    laymgr::ZgrOfClass(8, 64),                            // 32
    laymgr::ZgrOfClass(9, 64),
    laymgr::ZgrOfClass(8, 64),
    laymgr::Zgr(27, 0x501B, 64),                          // 35
    laymgr::Zgr(46, 0x5017, 64),
    laymgr::Zgr(24, 0x500C, 64),
    laymgr::Zgr(30, 0x500F, 64),
    laymgr::Zgr(38, 0x5013, 64),
    laymgr::Zgr(19, 0x5013, 64),                          // 40
    laymgr::Zgr(27, 0x541B, 64),
    laymgr::Zgr(15, 0x500F, 64),
    laymgr::Zgr(27, 0x581B, 64),
    laymgr::Zgr(24, 0x500C, 64),
    laymgr::Zgr(12, 0x500C, 64),                          // 45
    laymgr::Zgr(9, 0x5009, 0),
    laymgr::Zgr(23, 0x5017, 64),
    laymgr::Zgr(9, 0x5009, 64),
    laymgr::Zgr(27, 0x541B, 64),
    laymgr::Zgr(75, 0x501B, 0),                           // 50
    TYlayZgr{-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

KelErr LayZgrMax(const TYlayZgr* table, std::int16_t* count) {
    if (count) *count = 0;
    if (table == nullptr) return LAY_ERR_PARAM;
    std::int16_t n = 0;
    while (table[n].size >= 0 && n < 32767) ++n;
    if (count) *count = n;
    return KEL_OK;
}

KelErr LayZgrFind(std::int16_t number, std::int16_t* count, const TYlayZgr** table) {
    if (count) *count = 0;
    if (table) *table = nullptr;
    void* data = nullptr;
    KelErr err = laycore::LayRscFind(RscType('Z', 'G', 'R', 'A'), static_cast<std::uint16_t>(number), &data);
    if (err != KEL_OK) return err;
    const auto* t = static_cast<const TYlayZgr*>(data);
    err = LayZgrMax(t, count);
    if (err == KEL_OK && table) *table = t;
    return err;
}

namespace laymgr {
void CopyName(char* out, const char* text) {
    out[0] = 0;
    if (text != nullptr) std::snprintf(out, LAY_ZGR_NAME_SIZE, "%s", text);
}

// Opens font data in a temporary handle and copies its names and style.
void FillNames(const std::uint8_t* data, std::uint32_t size, TYlayZgrInfo* info, std::uint32_t* number,
               std::uint32_t* pixels) {
    info->family[0] = info->fontName[0] = info->hdrName[0] = 0;
    info->style = 0;
    TYfontBlk* h = nullptr;
    if (KelFontNew(&h) != KEL_OK) return;
    KelFontPtrSet(h, data, size);
    if (KelFontOpen(h) == KEL_OK) {
        const char* t = nullptr;
        if (KelFontFamilyNameGet(h, &t) == KEL_OK) CopyName(info->family, t);
        t = nullptr;
        if (KelFontNameGet(h, &t) == KEL_OK) CopyName(info->fontName, t);
        t = nullptr;
        if (KelFontHdrNameGet(h, &t) == KEL_OK) CopyName(info->hdrName, t);
        std::int32_t style = 0;
        KelFontStyleGet(h, &style);
        info->style = style;
        if (number) KelFontNrGet(h, number);
        if (pixels) KelFontPixelSizeGet(h, pixels);
    }
    KelFontDispose(h);
}
}  // namespace laymgr

KelErr LayZgrIndexGet(const TYlayZgr* table, int index, TYlayZgrInfo* info) {
    if (info == nullptr) return LAY_ERR_PARAM;
    int i = 0;
    if (table != nullptr) {
        for (int pos = 1; table[pos - 1].size >= 0 && pos < 32767; ++pos) {
            const TYlayZgr& e = table[pos - 1];
            if (e.size <= 0) continue;
            if (i == index) {
                const std::uint16_t fontNo = static_cast<std::uint16_t>(e.font);
                const std::uint8_t* data = nullptr;
                std::uint32_t size = 0;
                void* rsc = nullptr;
                // A "FONT" resource carries no size; only installed fonts are opened.
                if (laycore::LayRscFind(RscType('F', 'O', 'N', 'T'), fontNo, &rsc) != KEL_OK || rsc == nullptr) {
                    if (KelFontIndexGet(fontNo, 1, &data, &size) != KEL_OK) {
                        // Neither exists: nothing to describe.
                        info->size = -1;
                        return FONT_ERR_NONE;
                    }
                }
                info->number = pos;
                info->font = fontNo;
                info->size = e.size;
                if (data != nullptr) {
                    laymgr::FillNames(data, size, info, nullptr, nullptr);
                } else {
                    info->family[0] = info->fontName[0] = info->hdrName[0] = 0;
                    info->style = 0;
                }
                return KEL_OK;
            }
            ++i;
        }
    }
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    const KelErr err = KelFontIndexGet(index - i, 0, &data, &size);
    if (err != KEL_OK) {
        info->size = -1;
        return err;
    }
    std::uint32_t number = 0, pixels = 0;
    laymgr::FillNames(data, size, info, &number, &pixels);
    info->number = static_cast<std::int32_t>(number);
    info->font = static_cast<std::int32_t>(number);
    info->size = static_cast<std::int32_t>(pixels);
    return KEL_OK;
}

KelErr LayZgrInfoAlloc(TYlayZgrInfo** out) {
    if (out == nullptr) return LAY_ERR_PARAM;
    *out = nullptr;
    return KEL_MEM_CALLOC(1, sizeof(TYlayZgrInfo), out);
}

KelErr LayZgrInfoFree(TYlayZgrInfo* info) {
    if (info == nullptr) return KEL_OK;
    return KEL_MEM_FREE(1, info);
}

KelErr LayZgrInfoSizeGet(const TYlayZgrInfo* info, std::int32_t* size) {
    if (size) *size = -1;
    if (info == nullptr) return LAY_ERR_PARAM;
    if (size) *size = info->size;
    return KEL_OK;
}
