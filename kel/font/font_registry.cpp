// The FONT manager and the process-wide table of installed fonts.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kel/font/font.h"
#include "kel/font/font_be.h"
#include "kel/init/kel_init.h"
#include "kel/trace/trace.h"
#include "platform/clock/clock.h"

namespace kelfont {

TraceSwitches g_fontTrace{};

namespace {

// A binary semaphore whose wait has a time-out on the system's clock.
struct FontLockState {
    std::mutex mutex;
    std::condition_variable cv;
    bool taken = false;
};
FontLockState g_fontLock;
constexpr std::int64_t kFontLockWaitNs = 1'000'000'000;  // 100 ticks

TYfontEntry g_fontTable[FONT_TABLE_SIZE];
int g_fontCount = 0;
int g_fontNameSearch = 0;
TYfontCallback g_fontCallback = nullptr;

}  // namespace

bool LockTake(const char* function) {
    std::unique_lock<std::mutex> lock(g_fontLock.mutex);
    const bool ok = kov::ClockWaitFor(g_fontLock.cv, lock, kFontLockWaitNs, [] { return !g_fontLock.taken; });
    if (!ok) {
        KEL_TRACE(KEL_MGR_FONT, 1, "%s: ERROR: font lock not taken (err=%d)\n", function, FONT_ERR_LOCK);
        return false;
    }
    g_fontLock.taken = true;
    return true;
}

void LockRelease() {
    {
        std::lock_guard<std::mutex> lock(g_fontLock.mutex);
        g_fontLock.taken = false;
    }
    g_fontLock.cv.notify_one();
}

const TYfontEntry* EntryAt(int slot) {
    return (slot >= 0 && slot < FONT_TABLE_SIZE) ? &g_fontTable[slot] : nullptr;
}

}  // namespace kelfont

KelErr FontArgInit() {
    auto& t = kelfont::g_fontTrace;
    t.level = KelInitArgFlagGet("--kel-font-trace-level");
    t.info = KelInitArgFlagGet("--kel-font-trace-info");
    t.cluster = KelInitArgFlagGet("--kel-font-trace-cluster");
    t.vector = KelInitArgFlagGet("--kel-font-trace-vector");
    t.install = KelInitArgFlagGet("--kel-font-trace-install");
    t.font = KelInitArgFlagGet("--kel-font-trace-font");
    t.chr = KelInitArgFlagGet("--kel-font-trace-chr");
    t.convert = KelInitArgFlagGet("--kel-font-trace-convert");
    t.mem = KelInitArgFlagGet("--kel-font-trace-mem");
    const char* path = KelInitArgGet("--kel-font-path");
    if (path) FontPathSet(path);
    if (KelInitArgGet("--kel-font-namesearch") != nullptr) kelfont::g_fontNameSearch = 1;
    if (t.info) {
        const struct {
            const char* name;
            int value;
        } rows[] = {{"g_FontTraceVector", t.vector}, {"g_FontTraceCluster", t.cluster},
                    {"g_FontTraceInstall", t.install}, {"g_FontTraceFont", t.font},
                    {"g_FontTraceChr", t.chr},         {"g_FontTraceMem", t.mem},
                    {"g_FontNameSearch", kelfont::g_fontNameSearch}};
        for (const auto& r : rows) KEL_TRACE(KEL_MGR_FONT, 1, "INFO:%*s = %d (0x%4.4x)\n", 20, r.name, r.value, r.value);
        KEL_TRACE(KEL_MGR_FONT, 1, "INFO:%*s = %s\n", 20, "g_FontPath", FontPathGet());
    }
    return 0;
}

KelErr FontInit() {
    if (KelMgrCheck(KEL_MGR_FONT) == 0) return 0;
    {
        std::lock_guard<std::mutex> lock(kelfont::g_fontLock.mutex);
        kelfont::g_fontLock.taken = false;
    }
    kelfont::g_fontNameSearch = 0;
    kelfont::g_fontCallback = nullptr;
    FontPathSet(nullptr);
    std::memset(kelfont::g_fontTable, 0, sizeof(kelfont::g_fontTable));
    kelfont::g_fontCount = 0;
    FontArgInit();
    FontChrCacheClear();
    KelMgrInitSet(KEL_MGR_FONT, FontInit);
    KelMgrExitSet(KEL_MGR_FONT, FontExit);
    return 0;
}

KelErr FontInitCheck() { return KelMgrCheck(KEL_MGR_FONT) == 0 ? 0 : FontInit(); }

KelErr FontExit() {
    if (KelMgrCheck(KEL_MGR_FONT) != 0) return 0;
    if (kelfont::g_fontTrace.info) KEL_TRACE(KEL_MGR_FONT, 1, "FontExit(): \n");
    FontChrCacheFree();
    FontFreeAll();
    KelMgrInitClear(KEL_MGR_FONT);
    KelMgrExitClear(KEL_MGR_FONT);
    return 0;
}

KelErr FontNameSearchSet(int on) {
    kelfont::g_fontNameSearch = on;
    return 0;
}

KelErr FontCallbackSet(TYfontCallback callback) {
    kelfont::g_fontCallback = callback;
    return 0;
}

KelErr FontCallback(int kind, KelErr code, const TYfontCb* record) {
    if ((kelfont::g_fontTrace.install || kelfont::g_fontTrace.info) && record) {
        KEL_TRACE(KEL_MGR_FONT, 1, "FontCallback(%d,%d)\n", kind, code);
        if (kind == 1 || kind == 2) {
            KEL_TRACE(KEL_MGR_FONT, 1, " err       = 0x%4.4x %d\n", record->code, record->code);
            KEL_TRACE(KEL_MGR_FONT, 1, " chrW      = 0x%4.4x\n", record->chr);
            KEL_TRACE(KEL_MGR_FONT, 1, " fnt       = %p\n", static_cast<const void*>(record->font));
            KEL_TRACE(KEL_MGR_FONT, 1, " file      = %s\n", record->file ? record->file : "");
            KEL_TRACE(KEL_MGR_FONT, 1, " line      = %d\n", record->line);
            KEL_TRACE(KEL_MGR_FONT, 1, " fkt       = %s\n", record->function ? record->function : "");
        }
    }
    if (kelfont::g_fontCallback && kelfont::g_fontCallback != FontCallback) kelfont::g_fontCallback(kind, code, record);
    return 0;
}

int FontCountGet() { return kelfont::g_fontCount; }

namespace {
void FontFreeI(TYfontEntry* e, int idx) {
    if (e == nullptr || e->data == nullptr) return;
    if (kelfont::g_fontTrace.install)
        KEL_TRACE(KEL_MGR_FONT, 1, "\n idx=%2d fPtr=%p fontId=0x%4.4x Id=%5d 0x%4.4x f=0x%4.4x %c%c \"%s\"\n", idx,
                  static_cast<const void*>(e->data), e->number, e->number, e->number, e->flags,
                  (e->flags & FONT_FLAG_FMT1) ? '1' : '-', (e->flags & FONT_FLAG_OWNED) ? 'M' : '-', e->name);
    if (e->flags & FONT_FLAG_OWNED) std::free(const_cast<std::uint8_t*>(e->data));
    *e = TYfontEntry{};
    --kelfont::g_fontCount;
}

// Name of a font for matching: the MISC font name when present, else the header's.
bool FontEntryNameMatches(const TYfontEntry& e, const char* name) {
    TYfontBlk* h = nullptr;
    if (KelFontNew(&h)) return false;
    bool match = false;
    KelFontPtrSet(h, e.data, e.size);
    if (KelFontOpen(h) == 0) {
        const char* n = nullptr;
        if (KelFontNameGet(h, &n) == 0 && n) match = KelFontStrCaseCmp(n, name) == 0;
    }
    KelFontDispose(h);
    return match;
}
}  // namespace

const TYfontEntry* FontEntryGet(const char* name, std::uint16_t number) {
    const bool byName = kelfont::g_fontNameSearch && name && name[0];
    for (int i = 0; i < FONT_TABLE_SIZE; ++i) {
        const TYfontEntry& e = kelfont::g_fontTable[i];
        if (e.data == nullptr) continue;
        if (byName && FontEntryNameMatches(e, name)) return &e;
        if (number != 0 && e.number == number) return &e;
    }
    return nullptr;
}

KelErr KelFontIndexGet(int n, int mode, const std::uint8_t** data, std::uint32_t* size) {
    if (data) *data = nullptr;
    if (size) *size = 0;
    int seen = 0;
    for (int i = 0; i < FONT_TABLE_SIZE; ++i) {
        const TYfontEntry& e = kelfont::g_fontTable[i];
        if (e.data == nullptr) continue;
        // Font data is big-endian by definition.
        const std::uint16_t fontNo = kelfont::Be16(e.data + kelfont::kHdrFontNo);
        bool hit;
        if (mode & 1) hit = fontNo == n;
        else hit = fontNo <= 1024 && seen++ == n;
        if (hit) {
            if (data) *data = e.data;
            if (size) *size = e.size;
            return 0;
        }
    }
    return FONT_ERR_NONE;
}

KelErr FontInstall(std::uint16_t number, std::uint16_t flags, const char* name, const std::uint8_t* data,
                   std::uint32_t size) {
    FontInitCheck();
    if (kelfont::g_fontCount >= FONT_TABLE_SIZE) return FONT_ERR_TABLE_FULL;
    if (data == nullptr) return FONT_ERR_PARAM;
    // Every font is checked against its size before it enters the table.
    TYfontBlk* h = nullptr;
    if (KelFontNew(&h)) return FONT_ERR_NO_MEMORY;
    KelFontPtrSet(h, data, size);
    KelErr err = KelFontOpen(h);
    if (err) {
        KelFontDispose(h);
        KEL_TRACE(KEL_MGR_FONT, 2, "FontInstall(0x%4.4x): invalid font err=%d\n", number, err);
        return err;
    }
    const std::uint16_t hdrFlags = h->flags;
    char nameBuf[FONT_NAME_MAX + 1];
    if (name == nullptr) {
        const char* n = nullptr;
        if ((hdrFlags & FONT_FLAG_MISC) && KelFontNameGet(h, &n) == 0 && n) {
            std::strncpy(nameBuf, n, FONT_NAME_MAX);
            nameBuf[FONT_NAME_MAX] = 0;
        } else {
            kelfont::FieldCopy(nameBuf, data, 16);
        }
        name = nameBuf;
    }
    if (number == 0) number = h->fontId;
    if ((flags & ~FONT_FLAG_OWNED) == 0) flags |= hdrFlags;
    int idx = -1;
    if (!kelfont::LockTake("FontInstall")) {
        KelFontDispose(h);
        return FONT_ERR_LOCK;
    }
    if (FontEntryGet(name, number) != nullptr) {
        err = FONT_ERR_INVALID;
    } else if ((hdrFlags & FONT_FLAG_CHECKSUM) && (err = KelFontCheck(h)) != 0) {
        if (err == FONT_ERR_CHECKSUM) {
            TYfontCb record{FONT_ERR_CHECKSUM, data, 0, __FILE__, __LINE__, "FontInstall"};
            FontCallback(1, FONT_ERR_CHECKSUM, &record);
        }
    } else {
        err = FONT_ERR_TABLE_FULL;
        for (int i = 0; i < FONT_TABLE_SIZE; ++i) {
            TYfontEntry& e = kelfont::g_fontTable[i];
            if (e.data != nullptr) continue;
            e.number = number;
            e.flags = flags;
            e.data = data;
            e.size = size;
            std::memset(e.name, 0, sizeof(e.name));
            std::strncpy(e.name, name, 15);
            ++kelfont::g_fontCount;
            idx = i;
            err = 0;
            break;
        }
    }
    kelfont::LockRelease();
    KelFontDispose(h);
    if (kelfont::g_fontTrace.install)
        KEL_TRACE(KEL_MGR_FONT, 1, "FontInstall(0x%4.4x,0x%4.4x,\"%s\",%p): idx=%02d err=%d\n", number, flags, name,
                  static_cast<const void*>(data), idx, err);
    return err;
}

KelErr FontFreeFnt(const std::uint8_t* data) {
    for (int i = 0; i < FONT_TABLE_SIZE; ++i) {
        if (kelfont::g_fontTable[i].data == data && data != nullptr) {
            FontFreeI(&kelfont::g_fontTable[i], i);
            break;
        }
    }
    return 0;
}

KelErr FontFreeAll() {
    // Nothing is removed without the lock: a failed wait fails the call.
    if (!kelfont::LockTake("FontFreeAll")) return FONT_ERR_LOCK;
    for (int i = 0; i < FONT_TABLE_SIZE; ++i) FontFreeI(&kelfont::g_fontTable[i], i);
    kelfont::LockRelease();
    return 0;
}
