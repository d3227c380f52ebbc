// The FONT manager and the process-wide table of installed fonts.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "kel/base/kel_base.h"
#include "kel/font/font.h"
#include "kel/font/font_be.h"
#include "kel/log/log.h"
#include "kel/mem/mem.h"
#include "kel/tas/tas.h"
#include "kel/trace/trace.h"

namespace kelfont {

TraceSwitches g_fontTrace{};

namespace {

// The font lock: id of a TAS semaphore of count 1, 0 while none exists.
std::atomic<std::uint32_t> g_fontLockId{0};
constexpr std::uint32_t kFontLockWaitTicks = 100;

// A slot is in use exactly when its data is not null. Entries never move, so a removal leaves a
// gap that a later FontInstall can fill.
TYfontEntry g_fontTable[FONT_TABLE_SIZE];
// Number of used slots. It must change together with the table, under the font lock once fonts are
// being installed and removed.
int g_fontCount = 0;
// Moved on by every change of the table (see FontTableGenerationGet); it
// starts at 1 and only grows, so a record that was never filled (0) is old.
std::atomic<std::uint32_t> g_fontTableGeneration{1};
// When nonzero, FontEntryGet compares names as well as numbers.
int g_fontNameSearch = 0;
TYfontCallback g_fontCallback = nullptr;
std::atomic<TYfontProvider> g_fontProvider{nullptr};

// The lock's id, creating the semaphore when there is none (first use, or
// after TAS dropped it). 0 when TAS cannot create one.
std::uint32_t FontLockIdGet() {
    std::uint32_t id = g_fontLockId.load();
    if (id != 0) return id;
    std::uint32_t fresh = 0;
    if (TasScreate(1, 0, &fresh, __FILE__, __LINE__) != KEL_OK) return 0;
    // Two threads can both see 0 and both create a semaphore. Only one exchange succeeds; the
    // loser deletes its own and returns id, into which the failed exchange has loaded the winner's
    // id.
    if (g_fontLockId.compare_exchange_strong(id, fresh)) return fresh;
    TasSdelete(fresh, 0);  // another caller made one first
    return id;
}

// Called with every change of the table; for a removal before the entry is
// cleared and its data freed.
void TableChanged() { g_fontTableGeneration.fetch_add(1, std::memory_order_acq_rel); }

// Taking the id out with an exchange keeps two callers from deleting the same semaphore. A later
// LockTake creates a new one.
void FontLockDelete() {
    const std::uint32_t id = g_fontLockId.exchange(0);
    if (id != 0) TasSdelete(id, 0);
}

}  // namespace

// Returns true only with the lock held, and each true result needs one LockRelease. The semaphore
// has count 1, so a thread that already holds the lock must not take it again: it would wait for
// itself until the wait runs out.
bool LockTake(const char* function) {
    std::uint32_t id = FontLockIdGet();
    KelErr err = id == 0 ? TAS_ERR_CREATE : TasSwait(id, kFontLockWaitTicks);
    if (err == TAS_ERR_ID) {
        // TAS was started again and cleared its semaphores: continue on a fresh one.
        std::uint32_t lost = id;
        // Clears the id only if it is still the lost one. If another thread has already stored a
        // fresh semaphore, the exchange fails and FontLockIdGet returns that one, so both threads
        // end up on the same lock.
        g_fontLockId.compare_exchange_strong(lost, 0);
        id = FontLockIdGet();
        err = id == 0 ? TAS_ERR_CREATE : TasSwait(id, kFontLockWaitTicks);
    }
    // A failed creation and a failed wait both end here. The caller must then leave the table
    // alone; the functions here return FONT_ERR_LOCK.
    if (err != KEL_OK) {
        KEL_TRACE(KEL_MGR_FONT, 1, "%s: ERROR: font lock not taken (err=%d, wait err=%d)\n", function,
                  FONT_ERR_LOCK, err);
        LogErr(FONT_ERR_LOCK, 3, __FILE__, __LINE__);
        return false;
    }
    return true;
}

void LockRelease() {
    const std::uint32_t id = g_fontLockId.load();
    if (id != 0) TasSsignal(id);
}

// Since a size of 0 is raised to 1, a null result always means that the allocation failed. Blocks
// go back through MemGive, which uses the same pool.
void* MemTake(std::size_t size, bool zeroed, const char* file, int line) {
    void* block = nullptr;
    const std::size_t want = size == 0 ? 1 : size;  // pool 1 refuses a size of 0
    const KelErr err = zeroed ? MemCallocDbg(MEM_POOL_HU, want, &block, file, line)
                              : MemAllocDbg(MEM_POOL_HU, want, &block, file, line);
    if (g_fontTrace.mem)
        KEL_TRACE(KEL_MGR_FONT, 1, "MemAlloc(%u): err=%d ptr=%p\n", static_cast<unsigned>(want), err, block);
    return err == KEL_OK ? block : nullptr;
}

void MemGive(void* block, const char* file, int line) {
    if (block == nullptr) return;
    if (g_fontTrace.mem) KEL_TRACE(KEL_MGR_FONT, 1, "MemFree(%p)\n", block);
    MemFreeDbg(MEM_POOL_HU, block, file, line);
}

namespace {
// A record lies 16-aligned inside its pool block, its distance from the
// block's start in the 4 bytes in front of it.
constexpr std::uintptr_t kFontRecordAlign = 16;
// The distance field takes 4 bytes and alignment can cost up to 15 more, 19 in the worst case, so
// 20 extra bytes are enough for every start address.
constexpr std::size_t kFontRecordExtra = kFontRecordAlign + 4;
}  // namespace

// Returns zeroed memory. The result is not the start of the pool block, so it must be freed with
// RecordGive and not with MemGive.
void* RecordTake(std::size_t size, const char* file, int line) {
    // Without this test a huge size would wrap around when the extra bytes are added and yield a
    // block that is far too small.
    if (size > SIZE_MAX - kFontRecordExtra) return nullptr;
    void* raw = MemTake(size + kFontRecordExtra, true, file, line);
    if (raw == nullptr) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    // Leaves at least 4 bytes in front of the record. A block at 0x1008 gives 0x101B, rounded down
    // to 0x1010: the distance is 8 and is stored at 0x100C.
    const std::uintptr_t aligned = (start + 4 + kFontRecordAlign - 1) & ~(kFontRecordAlign - 1);
    const auto distance = static_cast<std::uint32_t>(aligned - start);
    std::memcpy(reinterpret_cast<void*>(aligned - 4), &distance, sizeof distance);
    return reinterpret_cast<void*>(aligned);
}

void RecordGive(void* record, const char* file, int line) {
    if (record == nullptr) return;
    std::uint32_t distance = 0;
    std::memcpy(&distance, static_cast<std::uint8_t*>(record) - 4, sizeof distance);
    // RecordTake can only produce distances from 4 to 19. Any other value means the pointer did
    // not come from it or the bytes in front were overwritten; the block start would then be
    // wrong, so nothing is freed.
    if (distance < 4 || distance >= kFontRecordExtra) {
        KEL_TRACE(KEL_MGR_FONT, 1, "RecordGive(%p): ERROR: not a font record\n", record);
        return;
    }
    MemGive(static_cast<std::uint8_t*>(record) - distance, file, line);
}

// The caller owns the copy and returns it with MemGive. Null comes back both for a null text and
// for a failed allocation.
char* TextCopy(const char* text, const char* file, int line) {
    if (text == nullptr) return nullptr;
    const std::size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(MemTake(n, false, file, line));
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

// Checks only the range of slot. The entry returned may be a free one, so callers must test its
// data.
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
    // The mere presence of the option turns the search on; its value is not looked at, and nothing
    // here turns the search off.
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
    // A lock made by an earlier use stays (it may be held). When TAS cannot
    // make one now, LockTake tries again and fails its call with a log entry.
    kelfont::FontLockIdGet();
    // The defaults must be set before FontArgInit runs, since it applies the command line's name
    // search and font path. In the other order those options would be lost.
    kelfont::g_fontNameSearch = 0;
    kelfont::g_fontCallback = nullptr;
    FontPathSet(nullptr);
    kelfont::TableChanged();
    std::memset(kelfont::g_fontTable, 0, sizeof(kelfont::g_fontTable));
    kelfont::g_fontCount = 0;
    FontArgInit();
    FontChrCacheClear();
    KelMgrInitSet(KEL_MGR_FONT, FontInit);
    KelMgrExitSet(KEL_MGR_FONT, FontExit);
    return 0;
}

// Lets FontInstall work without an earlier FontInit by starting the manager on first use.
KelErr FontInitCheck() { return KelMgrCheck(KEL_MGR_FONT) == 0 ? 0 : FontInit(); }

// The lock goes last because FontFreeAll still needs it. If it were deleted earlier, LockTake
// would create a new semaphore that would stay behind after the exit.
KelErr FontExit() {
    if (KelMgrCheck(KEL_MGR_FONT) != 0) return 0;
    if (kelfont::g_fontTrace.info) KEL_TRACE(KEL_MGR_FONT, 1, "FontExit(): \n");
    FontGlyphSourceFreeAll();
    FontChrCacheFree();
    FontFreeAll();
    KelMgrInitClear(KEL_MGR_FONT);
    KelMgrExitClear(KEL_MGR_FONT);
    kelfont::FontLockDelete();
    return 0;
}

KelErr FontNameSearchSet(int on) {
    kelfont::g_fontNameSearch = on;
    return 0;
}

void FontProviderSet(TYfontProvider provider) { kelfont::g_fontProvider.store(provider); }

// Returns true only when the provider was asked and returned 0. The guard flag is per thread, so
// other threads can still ask the provider while this one is inside it.
bool kelfont::ProvideFont(std::uint16_t number, const char* name) {
    // A provider that looks fonts up itself is not asked again from inside.
    static thread_local bool providing = false;
    // Loaded once, so the null test and the call use the same pointer even if FontProviderSet runs
    // in between.
    const TYfontProvider provider = g_fontProvider.load();
    if (provider == nullptr || providing) return false;
    providing = true;
    const KelErr err = provider(number, name);
    providing = false;
    return err == 0;
}

KelErr FontCallbackSet(TYfontCallback callback) {
    kelfont::g_fontCallback = callback;
    return 0;
}

// Traces the record, then hands the event to the callback set with FontCallbackSet. The fields are
// written out only for kinds 1 and 2, and the return value is 0 whatever the callback does.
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
    // Without the comparison, setting FontCallback itself as the callback would make it call
    // itself without end.
    if (kelfont::g_fontCallback && kelfont::g_fontCallback != FontCallback) kelfont::g_fontCallback(kind, code, record);
    return 0;
}

int FontCountGet() { return kelfont::g_fontCount; }

std::uint32_t FontTableGenerationGet() { return kelfont::g_fontTableGeneration.load(std::memory_order_relaxed); }

// Compares addresses, not contents: a second copy of an installed font elsewhere in memory is not
// found.
bool FontDataInstalled(const std::uint8_t* data) {
    if (data == nullptr) return false;
    for (const TYfontEntry& e : kelfont::g_fontTable)
        if (e.data == data) return true;
    return false;
}

namespace {
// The caller holds the font lock. Free slots are skipped, which lets FontFreeAll pass every slot
// without checking.
void FontFreeI(TYfontEntry* e, int idx) {
    if (e == nullptr || e->data == nullptr) return;
    if (kelfont::g_fontTrace.install)
        KEL_TRACE(KEL_MGR_FONT, 1, "\n idx=%2d fPtr=%p fontId=0x%4.4x Id=%5d 0x%4.4x f=0x%4.4x %c%c \"%s\"\n", idx,
                  static_cast<const void*>(e->data), e->number, e->number, e->number, e->flags,
                  (e->flags & FONT_FLAG_FMT1) ? '1' : '-', (e->flags & FONT_FLAG_OWNED) ? 'M' : '-', e->name);
    // Ports that read this font look it up again from now on.
    kelfont::TableChanged();
    // The copy keeps the flags and the data pointer past the clearing of the entry. The entry is
    // emptied before the memory goes back, so the table does not point at freed data.
    const TYfontEntry removed = *e;
    *e = TYfontEntry{};
    if (removed.flags & FONT_FLAG_OWNED) kelfont::MemGive(const_cast<std::uint8_t*>(removed.data));
    --kelfont::g_fontCount;
}

// Name of a font for matching: the MISC font name when present, else the header's.
bool FontEntryNameMatches(const TYfontEntry& e, const char* name) {
    // Each comparison opens the font through a temporary handle, so a search by name costs one
    // open per entry tried. A failure at any step counts as no match; upper and lower case are
    // treated alike.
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

// Takes no lock, because FontInstall calls it with the lock held. The first slot that matches in
// either way wins: with a number match in slot 2 and a name match in slot 5, slot 2 is returned.
// Number 0 matches nothing.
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

// The number compared comes from the font's header, not from the entry, where FontInstall may have
// stored a different one. The outputs are cleared first, so FONT_ERR_NONE leaves null and 0
// behind.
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
        // With bit 0 of mode set, n is a font number; otherwise it is a position counted from 0
        // among fonts numbered up to 1024. For header numbers 5, 2000 and 7, position 1 is font 7,
        // because 2000 is not counted.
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

// The table keeps the pointer and copies no data. With FONT_FLAG_OWNED the data must be a block
// from the MemTake pool, since removal frees it there; without the flag the caller must keep it
// alive while it is installed. On any error the data still belongs to the caller.
KelErr FontInstall(std::uint16_t number, std::uint16_t flags, const char* name, const std::uint8_t* data,
                   std::uint32_t size) {
    FontInitCheck();
    // An early way out taken without the lock. The slot search below, under the lock, has the
    // final say.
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
            // strncpy writes no terminator when the name fills the whole length, hence the
            // explicit zero after it.
            std::strncpy(nameBuf, n, FONT_NAME_MAX);
            nameBuf[FONT_NAME_MAX] = 0;
        } else {
            kelfont::FieldCopy(nameBuf, data, 16);
        }
        name = nameBuf;
    }
    if (number == 0) number = h->fontId;
    // A caller that passes no flags, or only FONT_FLAG_OWNED, gets the header's flags added. Any
    // other bit means the caller's flags are stored as given.
    if ((flags & ~FONT_FLAG_OWNED) == 0) flags |= hdrFlags;
    int idx = -1;
    // The duplicate check and the insertion share one lock, so two threads cannot both install the
    // same number. Opening the font was done before it to keep the lock short.
    if (!kelfont::LockTake("FontInstall")) {
        KelFontDispose(h);
        return FONT_ERR_LOCK;
    }
    if (FontEntryGet(name, number) != nullptr) {
        err = FONT_ERR_INVALID;
    } else if ((hdrFlags & FONT_FLAG_CHECKSUM) && (err = KelFontCheck(h)) != 0) {
        if (err == FONT_ERR_CHECKSUM) {
            // The callback runs with the font lock held, so it must not call FontInstall,
            // FontFreeFnt or FontFreeAll. Other check errors are returned without a callback.
            TYfontCb record{FONT_ERR_CHECKSUM, data, 0, __FILE__, __LINE__, "FontInstall"};
            FontCallback(1, FONT_ERR_CHECKSUM, &record);
        }
    } else {
        // Stands as the result unless the loop finds a free slot.
        err = FONT_ERR_TABLE_FULL;
        for (int i = 0; i < FONT_TABLE_SIZE; ++i) {
            TYfontEntry& e = kelfont::g_fontTable[i];
            if (e.data != nullptr) continue;
            e.number = number;
            e.flags = flags;
            e.data = data;
            e.size = size;
            std::memset(e.name, 0, sizeof(e.name));
            std::memcpy(e.name, name, strnlen(name, 15));  // at most 15 characters, NUL-terminated
            ++kelfont::g_fontCount;
            kelfont::TableChanged();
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

// The font is identified by its data address. Data that is not installed is no error: the call
// returns 0 and changes nothing.
KelErr FontFreeFnt(const std::uint8_t* data) {
    if (data == nullptr) return 0;
    // The table is shared with every thread that installs or looks up fonts.
    if (!kelfont::LockTake("FontFreeFnt")) return FONT_ERR_LOCK;
    bool removed = false;
    std::uint16_t number = 0;
    for (int i = 0; i < FONT_TABLE_SIZE; ++i) {
        if (kelfont::g_fontTable[i].data == data) {
            // Must be read before FontFreeI empties the entry; the cleanup after the lock needs
            // it.
            number = kelfont::g_fontTable[i].number;
            FontFreeI(&kelfont::g_fontTable[i], i);
            removed = true;
            break;
        }
    }
    kelfont::LockRelease();
    // Glyphs made for the removed font must not serve a later font of the
    // same number.
    if (removed) {
        // The null path selects the removal branch. This runs after the font lock is released, so
        // the font lock and the glyph source mutex are not held together here.
        FontGlyphSourceSet(number, nullptr);
        FontChrCacheDrop(number);
    }
    return 0;
}

// Empties only the table. FontExit drops the glyph sources and the glyph cache itself before it
// calls this.
KelErr FontFreeAll() {
    // Nothing is removed without the lock: a failed wait fails the call.
    if (!kelfont::LockTake("FontFreeAll")) return FONT_ERR_LOCK;
    for (int i = 0; i < FONT_TABLE_SIZE; ++i) FontFreeI(&kelfont::g_fontTable[i], i);
    kelfont::LockRelease();
    return 0;
}
