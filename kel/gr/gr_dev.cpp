// GR manager start and stop, the device list, device creation and disposal,
// rectangle arithmetic, rectangle drawing, clip rectangle, text parameters,
// GrMulDiv and the timing helpers.
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kel/base/kel_base.h"
#include "kel/gr/gr_internal.h"
#include "kel/mem/mem.h"
#include "kel/tas/tas.h"
#include "platform/clock/clock.h"

// The font manager (same library) is started with GR.
KelErr FontInit();

// The trace switches start at 0 and are overwritten by TraceOptionsRead only when their start
// argument is present. Within this code the Info, Mem, Init and Time switches gate plain printf
// output, separately from GR_TRACE.
int g_GrTraceInit = 0;
int g_GrTraceChr = 0;
int g_GrTraceVector = 0;
int g_GrTraceBidi = 0;
int g_GrTraceMapper = 0;
int g_GrTraceFont = 0;
int g_GrTraceSave = 0;
int g_GrTraceRect = 0;
int g_GrTracePaint = 0;
int g_GrTraceMem = 0;
int g_GrTraceInfo = 0;
int g_GrTraceTime = 0;

// GrDevExit calls this hook only for devices created with GR_DEVF_EXIT_HOOK. The device is then
// already off the list, but its id, name and bitmap are still intact.
GrDevExitHookFunc GrDevExitHook = nullptr;

namespace grdev {

// Trace texts whose zero flags beside a precision are part of the text
// (printf ignores them, the format check warns about them).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
const char* const kBspAllocTrace = "\n  GrBspAlloc: deviceID=0x%04.4x bspPtr=0x%08.8lx ";
// The first value is the device pointer cut to its low 32 bits, so on a 64-bit platform it
// identifies a device in a log but is not a full address.
const char* const kDevCreateTrace = "\n  GrDevCreate done: 0x%8.8x, 0x%04.4x, err=%d ";
const char* const kDevExitTrace = "\nGrDevExit(0x%8.8x): grDev=0x%04.4x,name=\"%s\" ";
#pragma GCC diagnostic pop


// Singly linked through next, newest device first. GR_DEV_FIRST therefore means the device created
// last, not the oldest one.
TYgrDevBlk* g_devList = nullptr;
bool g_started = false;
// The GR lock (a TAS mutex id, 0 while none exists) guards the device list.
std::atomic<std::uint32_t> g_lockId{0};

// Replaces a lock id that TAS no longer knows (TAS was started again after
// GR, which clears its mutex table) by a fresh mutex. When another caller
// renewed or deleted it meanwhile, its result stands. Returns the id in use.
std::uint32_t LockRenew(std::uint32_t lost) {
    // If no new mutex can be made, the stored id is returned as it stands. GrLockStart then tries
    // that id and passes on whatever error TAS gives.
    std::uint32_t fresh = 0;
    if (TasMcreate(0, &fresh, __FILE__, __LINE__) != KEL_OK) return g_lockId.load();
    std::uint32_t expected = lost;
    // On failure compare_exchange_strong writes the id it found into expected. With lost 5 and
    // fresh 9: if 5 is still stored, 9 replaces it; if another caller already stored 7, mutex 9 is
    // deleted and 7 is returned. A returned 0 means the lock was deleted meanwhile.
    if (g_lockId.compare_exchange_strong(expected, fresh)) {
        GR_TRACE(2, "GrLockStart(): lock %u lost, renewed as %u\n", static_cast<unsigned>(lost),
                 static_cast<unsigned>(fresh));
        return fresh;
    }
    TasMdelete(fresh, 0);
    return expected;
}

void TraceOptionsRead() {
    struct Opt {
        const char* name;
        int* value;
    };
    static const Opt opts[] = {
        {"--kel-gr-trace-init", &g_GrTraceInit},     {"--kel-gr-trace-chr", &g_GrTraceChr},
        {"--kel-gr-trace-vector", &g_GrTraceVector}, {"--kel-gr-trace-bidi", &g_GrTraceBidi},
        {"--kel-gr-trace-mapper", &g_GrTraceMapper}, {"--kel-gr-trace-font", &g_GrTraceFont},
        {"--kel-gr-trace-save", &g_GrTraceSave},     {"--kel-gr-trace-rect", &g_GrTraceRect},
        {"--kel-gr-trace-paint", &g_GrTracePaint},   {"--kel-gr-trace-mem", &g_GrTraceMem},
        {"--kel-gr-trace-info", &g_GrTraceInfo},     {"--kel-gr-trace-time", &g_GrTraceTime},
    };
    for (const Opt& o : opts) {
        // The presence test comes first so that an absent argument leaves the switch at the value
        // it already has instead of resetting it.
        if (KelInitArgGet(o.name) != nullptr) *o.value = KelInitArgFlagGet(o.name);
    }
}

void InfoLine(const char* name, int value) {
    // A negative width passed through the asterisk means left-justified, so this prints four
    // blanks and then the name padded to 24 columns.
    std::printf("INFO:%*s%*s = %d (0x%4.4x)\n", 4, "", -24, name, value, static_cast<unsigned>(value));
}

// The lowest free automatic id, 0 when all are taken. Caller holds the lock.
std::uint16_t FreeIdFind() {
    // Candidates run from GR_DEV_ID_BASE to 0xFFFE; 0xFFFF is not handed out. The search uses the
    // two-argument GrDevFind, which takes no lock, because the caller already holds it.
    for (std::uint32_t id = GR_DEV_ID_BASE; id < 0xFFFF; ++id) {
        if (id == GR_DEV_FIRST) continue;
        if (GrDevFind(g_devList, static_cast<std::uint16_t>(id)) == nullptr) return static_cast<std::uint16_t>(id);
    }
    return 0;
}

}  // namespace grdev

namespace grdev {

// Blocks of a managed pool are only 4-byte aligned, while GR records hold
// pointers and 64-bit fields: every block is handed out 16-byte aligned, with
// its distance from the pool's block in the 4 bytes in front of it.
constexpr std::uintptr_t kMemAlign = 16;
// The largest distance is 4 + 15 = 19, so 20 extra bytes leave room for the requested size behind
// any start address.
constexpr std::size_t kMemExtra = kMemAlign + 4;

}  // namespace grdev

// Hands out memory from MEM_POOL_HU that must go back through GrMemFree, because the returned
// pointer is not the one the pool knows. On failure *out is null.
KelErr GrMemCalloc(std::size_t size, const char* what, void** out, const char* file, int line) {
    void* raw = nullptr;
    *out = nullptr;
    // Pool 1 refuses a size of 0; such a request still gets a valid block.
    const std::size_t want = size == 0 ? 1 : size;
    // The size is compared before the addition, so a huge request fails as out of memory instead
    // of wrapping round to a small block.
    const KelErr memErr =
        want > SIZE_MAX - grdev::kMemExtra ? MEM_ERR_NOMEM
                                           : MemCallocDbg(MEM_POOL_HU, want + grdev::kMemExtra, &raw, file, line);
    if (memErr == KEL_OK) {
        const auto start = reinterpret_cast<std::uintptr_t>(raw);
        // Adding 4 first reserves the distance field, and the mask then rounds down to a multiple
        // of 16. A start of 0x1004 gives 0x1017, masked to 0x1010, distance 12. A start of 0x100C
        // gives 0x101F, masked to 0x1010, distance 4, which places the field right at the start of
        // the block.
        const std::uintptr_t aligned = (start + 4 + grdev::kMemAlign - 1) & ~(grdev::kMemAlign - 1);
        const auto distance = static_cast<std::uint32_t>(aligned - start);
        std::memcpy(reinterpret_cast<void*>(aligned - 4), &distance, sizeof distance);
        *out = reinterpret_cast<void*>(aligned);
    }
    // Any error of the pool becomes GR_ERR_NO_MEMORY, so callers cannot tell the pool's reasons
    // apart.
    const KelErr err = memErr != KEL_OK ? GR_ERR_NO_MEMORY : KEL_OK;
    GR_TRACE(4, "\nMemCalloc(%u): %s err=%d ptr=%p", static_cast<unsigned>(size), what, err, *out);
    if (g_GrTraceInfo > 0 || g_GrTraceMem > 0)
        std::printf("MemCalloc(%u): %s err=%d ptr=%p\n", static_cast<unsigned>(size), what, err, *out);
    return err;
}

// Undoes GrMemCalloc: reads the distance in front of the pointer and steps back to the pool's own
// address. Null is accepted and does nothing. Any other pointer must come from GrMemCalloc, since
// the 4 bytes before it are read before anything is checked.
KelErr GrMemFree(void* ptr, const char* what, const char* file, int line) {
    GR_TRACE(4, "\nMemFree(%p): %s", ptr, what);
    if (ptr == nullptr) return KEL_OK;
    std::uint32_t distance = 0;
    std::memcpy(&distance, static_cast<std::uint8_t*>(ptr) - 4, sizeof distance);
    // Only a block of GrMemCalloc carries a distance of 4..19: anything else is not given back.
    if (distance < 4 || distance >= grdev::kMemExtra) return MEM_ERR_BADPTR;
    return MemFreeDbg(MEM_POOL_HU, static_cast<std::uint8_t*>(ptr) - distance, file, line);
}

// Takes no lock itself; a caller that walks the list needs GrLockStart and GrLockEnd around the
// whole walk.
TYgrDevBlk* GrDevListHead() { return grdev::g_devList; }

// ---------------------------------------------------------------------------
// Manager and lock
// ---------------------------------------------------------------------------
bool GrStarted() { return grdev::g_started; }

// Can be called repeatedly: an existing lock is kept and reported as success.
KelErr GrLockCreate() {
    GR_TRACE(2, "GrLockCreate(): \n");
    if (grdev::g_lockId.load() != 0) return KEL_OK;
    std::uint32_t id = 0;
    const KelErr err = TasMcreate(0, &id, __FILE__, __LINE__);
    if (err != KEL_OK) return err;
    std::uint32_t none = 0;
    // The id is stored only if the slot is still 0. The loser of two simultaneous starts deletes
    // its own mutex, and both go on with the stored one.
    if (!grdev::g_lockId.compare_exchange_strong(none, id)) TasMdelete(id, 0);  // another start won
    return KEL_OK;
}

KelErr GrLockDelete() {
    GR_TRACE(2, "GrLockDelete(): \n");
    // The exchange takes the id out in one step, so of several callers only one gets it and
    // deletes the mutex; the others see 0 and report success.
    const std::uint32_t id = grdev::g_lockId.exchange(0);
    if (id == 0) return KEL_OK;
    const KelErr err = TasMdelete(id, 0);
    // A mutex that TAS dropped with its table is gone already.
    return err == TAS_ERR_ID ? KEL_OK : err;
}

// Locks the device list. Only after KEL_OK may the list be touched, and GrLockEnd must follow. It
// fails with GR_ERR_NOT_STARTED when no lock exists.
KelErr GrLockStart() {
    GR_TRACE(2, "GrLockStart(): \n");
    std::uint32_t id = grdev::g_lockId.load();
    if (id == 0) return GR_ERR_NOT_STARTED;
    KelErr err = TasMlock(id, 0);
    // An unknown id means that TAS lost its mutex table, so the lock is renewed and tried once
    // more. A second failure is returned rather than retried, which keeps this from looping.
    if (err == TAS_ERR_ID) {
        id = grdev::LockRenew(id);
        if (id == 0) return GR_ERR_NOT_STARTED;
        err = TasMlock(id, 0);
    }
    return err;
}

KelErr GrLockEnd() {
    GR_TRACE(2, "GrLockEnd(): \n");
    const std::uint32_t id = grdev::g_lockId.load();
    if (id == 0) return GR_ERR_NOT_STARTED;
    return TasMunlock(id);
}

// Starts GR once; further calls return KEL_OK at once. GrDevCreate also calls it on demand, so a
// program may create a device without an explicit start.
KelErr GrInit() {
    if (grdev::g_started) return KEL_OK;
    GR_TRACE(3, "\nKelInitStatus: mgr=%-8s ...", "GR");
    // Read before the outputs below, which depend on g_GrTraceInfo.
    grdev::TraceOptionsRead();
    if (g_GrTraceInfo > 0) {
        std::printf("GrInit(): \n");
        grdev::InfoLine("g_GrTraceInit", g_GrTraceInit);
        grdev::InfoLine("g_GrTraceInfo", g_GrTraceInfo);
        grdev::InfoLine("g_GrTraceMem", g_GrTraceMem);
        grdev::InfoLine("g_GrTraceFont", g_GrTraceFont);
        grdev::InfoLine("g_GrTraceChr", g_GrTraceChr);
        grdev::InfoLine("g_GrTraceTime", g_GrTraceTime);
    }
    grdev::g_devList = nullptr;
    const KelErr err = GrLockCreate();
    FontInit();
    // The manager hooks and g_started are set only once the lock exists, so after a failed start
    // the next GrInit or GrDevCreate tries again instead of returning early.
    if (err == KEL_OK) {
        KelMgrInitSet(KEL_MGR_GR, &GrInit);
        KelMgrExitSet(KEL_MGR_GR, &GrExit);
        grdev::g_started = true;
    }
    GR_INFO("  GrInit(): err=%d\n", err);
    GR_TRACE(3, "\nKelInitStatus: mgr=%-8s err=%d", "GR", err);
    return err;
}

// Disposes of the devices still on the list and then drops the lock. Without a preceding
// successful GrInit it returns GR_ERR_NOT_STARTED.
KelErr GrExit() {
    GR_TRACE(1, "GrExit():\n");
    if (!grdev::g_started) return GR_ERR_NOT_STARTED;
    KelMgrInitClear(KEL_MGR_GR);
    grdev::g_started = false;
    // Each GrDevExit unlinks its device before freeing it, so the loop ends even when freeing
    // reports an error. The value returned is that of the last device disposed of.
    KelErr last = KEL_OK;
    while (grdev::g_devList != nullptr) last = GrDevExit(grdev::g_devList);
    // Deleted after the loop because GrDevExit takes this lock to unlink each device.
    GrLockDelete();
    GR_TRACE(1, "  GrExit:\n");
    return last;
}

// ---------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------
std::int16_t GrRowBytes(std::int16_t width, int bitsPixel) {
    // A negative width counts as 0 and gives a row of 0 bytes.
    const std::int32_t w = width < 0 ? 0 : width;
    std::int32_t rb;
    if (bitsPixel >= 32) {
        rb = w * 4;
    } else if (bitsPixel >= 8) {
        rb = w;
    } else {
        // One bit per pixel, rounded up to whole 4-byte units: width 32 gives 63 / 8 = 7, masked
        // to 4; width 33 gives 64 / 8 = 8, which stays 8; width 0 gives 3, masked to 0.
        rb = ((w + 31) / 8) & ~3;
    }
    // The result must fit a signed 16-bit field, and 0 stands for "too wide". At 32 bits per
    // pixel, width 8191 gives 32764 while 8192 gives 32768 and so returns 0. GrBspAlloc tells this
    // 0 from that of an empty bitmap by the width.
    return rb > 32767 ? static_cast<std::int16_t>(0) : static_cast<std::int16_t>(rb);
}

// Works for any record type whose first field is the pointer to the next record, since the
// record's address is itself read as that link. Moving next away from the start of TYgrDevBlk
// would break it. A record that is not on the list leaves the list unchanged.
void GrListUnlink(void** head, void* record) {
    if (head == nullptr || record == nullptr) return;
    void** link = head;
    while (*link != nullptr) {
        if (*link == record) {
            *link = *static_cast<void**>(record);
            return;
        }
        // link now points at the next field inside the current record, so removing the head and
        // removing a later record need the same code.
        link = static_cast<void**>(*link);
    }
}

// Plain search by id without locking and without special treatment of GR_DEV_FIRST. The caller has
// to hold the lock.
TYgrDevBlk* GrDevFind(TYgrDevBlk* head, std::uint16_t id) {
    for (TYgrDevBlk* d = head; d != nullptr; d = d->next) {
        if (d->id == id) return d;
    }
    return nullptr;
}

// Looks a device up under the lock, except that GR_DEV_FIRST yields the list head directly. Null
// means either an unknown id or a lock that could not be taken. The lock is released before the
// return, so the pointer holds only until someone disposes of the device.
TYgrDevBlk* GrDevGet(std::uint16_t id) {
    if (id == GR_DEV_FIRST) return grdev::g_devList;
    if (GrLockStart() != KEL_OK) return nullptr;
    TYgrDevBlk* d = GrDevFind(grdev::g_devList, id);
    GrLockEnd();
    return d;
}

TYgrDevBlk* GrDevFind(std::uint16_t id) { return GrDevGet(id); }

// With a null out this only tests whether the device exists. The copy shares baseAddr with the
// device, so the pixels still belong to the device and end with it.
KelErr GrDevInfoGet(std::uint16_t id, TYgrBitMap* out) {
    TYgrDevBlk* d = GrDevGet(id);
    if (d == nullptr) return GR_ERR_NO_DEVICE;
    if (out != nullptr) *out = d->bitmap;
    return KEL_OK;
}

// Gives a device its pixel memory, either the caller's bitmap or a block of its own, and records
// in bitsOwned which of the two it is. GrDevExit relies on that flag to decide whether to free.
KelErr GrBspAlloc(TYgrDevBlk* dev, std::uint8_t* bitmap) {
    if (dev == nullptr) return GR_ERR_NO_DEVICE;
    // right and bottom serve as width and height because GrDevCreate sets the bounds with the
    // origin at 0,0.
    const std::int16_t w = dev->bitmap.bounds.right;
    const std::int16_t h = dev->bitmap.bounds.bottom;
    GR_TRACE(4, "\nGrBspAlloc(grDevBlkPtr=%p): %dx%d", static_cast<void*>(dev), w, h);
    const std::int16_t rowBytes = GrRowBytes(w, dev->bitmap.bitsPixel);
    if (rowBytes == 0 && w > 0) return GR_ERR_NO_MEMORY;   // a row does not fit 16 bits
    std::uint8_t* bits = bitmap;
    bool owned = false;
    // With GR_DEVF_CALLER_BITS and no bitmap given, baseAddr stays null and nothing is allocated;
    // the same holds for a width or height of 0. Otherwise a 640x480 device at 1 bit per pixel
    // takes 80 * 480 = 38400 bytes.
    if (bits == nullptr && (dev->flags & GR_DEVF_CALLER_BITS) == 0 && rowBytes > 0 && h > 0) {
        char what[48];
        std::snprintf(what, sizeof what, "Bildspeicher=%dx%d", w, h);
        void* p = nullptr;
        // Allocation comes before the old memory is released, so a failure here leaves the device
        // with its former bitmap.
        if (GrMemCalloc(static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(h), what, &p) != KEL_OK)
            return GR_ERR_NO_MEMORY;
        bits = static_cast<std::uint8_t*>(p);
        owned = true;
    }
    // Memory the device did not allocate stays the caller's: it is never freed here.
    if (dev->bitsOwned && dev->bitmap.baseAddr != nullptr && dev->bitmap.baseAddr != bits) {
        GrMemFree(dev->bitmap.baseAddr, "Bildspeicher");
    }
    dev->bitmap.baseAddr = bits;
    dev->bitmap.rowBytes = rowBytes;
    dev->bitsOwned = owned;
    GR_TRACE(4, grdev::kBspAllocTrace, dev->id,
             static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(bits)));
    return KEL_OK;
}

// Builds the device block completely, then takes the lock to choose the id, open the device and
// link it. With GR_DEVF_ID, id is also an input holding the wanted number; without it, id is only
// an output. It is written on success only.
KelErr GrDevCreate(std::int16_t width, std::int16_t height, std::uint16_t colorType, std::uint32_t flags,
                   const char* name, std::uint8_t* bitmap, std::uint16_t* id) {
    if (!grdev::g_started) {
        const KelErr e = GrInit();
        if (e != KEL_OK) return e;
    }
    const char* shownName = name != nullptr ? name : "";
    GR_TRACE(4, "\nGrDevCreate(%d,%d,0x%x,0x%x,\"%s\"): ", width, height, colorType, flags, shownName);
    if (g_GrTraceInfo > 0 || g_GrTraceInit > 0)
        std::printf("GrDevCreate(%d,%d,0x%x,0x%x,\"%s\"): \n", width, height, colorType, flags, shownName);
    if (id == nullptr || width < 0 || height < 0) return GR_ERR_NO_DEVICE;

    std::uint16_t newId = 0;
    if ((flags & GR_DEVF_ID) != 0) {
        // 4095 stands for "the first device" in every lookup: no device may carry it.
        if (*id == GR_DEV_FIRST) return GR_ERR_NO_DEVICE;
        // An early check that saves the allocations when the id is plainly taken. It does not
        // reserve the id, so the test is repeated below while the lock is held.
        if (GrDevGet(*id) != nullptr) return GR_ERR_NO_DEVICE;
        newId = *id;
    }

    void* devMem = nullptr;
    void* nativeMem = nullptr;
    // The code below counts on cleared memory: fields it does not set, such as open, close and
    // bitsOwned, must start as null or false.
    if (GrMemCalloc(sizeof(TYgrDevBlk), "TYgrDevBlk", &devMem) != KEL_OK) return GR_ERR_NO_MEMORY;
    if (GrMemCalloc(sizeof(TYgrDevBlkNative), "TYgrDevBlkNative", &nativeMem) != KEL_OK) {
        GrMemFree(devMem, "TYgrDevBlk");
        return GR_ERR_NO_MEMORY;
    }
    auto* dev = static_cast<TYgrDevBlk*>(devMem);
    dev->native = static_cast<TYgrDevBlkNative*>(nativeMem);
    dev->mark = GR_DEV_MARK;
    dev->bitmap.bounds = TYgrRect{0, 0, width, height};
    dev->bitmap.colorKind = 0;
    dev->bitmap.bitsPixel = 1;
    // colorCount also steers the choices below: 256 selects the 8-bit functions, and 0x7FFF marks
    // true colour for the GR_DEVF_GDI branch.
    switch (colorType) {
        case GR_COLOR_TRUE: dev->colorCount = 0x7FFF; break;
        case GR_COLOR_MONO: dev->colorCount = 2; break;
        case GR_COLOR_PAL8: dev->colorCount = 256; break;
        default: dev->colorCount = 0; break;
    }
    // The 1-bit functions are the starting point. The 256-colour case replaces all three together
    // with bitsPixel, because each function must match the pixel layout.
    dev->getPixel = &GrGetPixel1;
    dev->patFill = &GrPatFill1;
    dev->copyBits = &GrCopyBits1;
    if (dev->colorCount == 256) {
        dev->bitmap.bitsPixel = 8;
        dev->bitmap.colorKind = 1;
        dev->getPixel = &GrGetPixel8;
        dev->patFill = &GrPatFill8;
        dev->copyBits = &GrCopyBits8;
    }
    dev->hRes = GR_DEV_RESOLUTION;
    dev->vRes = GR_DEV_RESOLUTION;
    dev->flags = flags | GR_DEVF_OPEN;
    // Placed after the colour choice because it overrides patFill and copyBits whatever the depth.
    // Setting open and close also hands the pixel memory to those functions.
    if ((flags & GR_DEVF_GDI) != 0) {
        if (dev->colorCount == 0x7FFF) dev->bitmap.bitsPixel = 0;
        dev->patFill = &GrDibPatFill;
        dev->copyBits = &GrDibCopyBits;
        dev->open = &GrDibOpen;
        dev->close = &GrDibClose;
    }

    // The lock is held from here until the device is linked, so the open function runs with the
    // lock taken.
    if (GrLockStart() != KEL_OK) {
        GrMemFree(nativeMem, "TYgrDevBlkNative");
        GrMemFree(devMem, "TYgrDevBlk");
        return GR_ERR_NOT_STARTED;
    }
    KelErr err = KEL_OK;
    if ((flags & GR_DEVF_ID) != 0) {
        if (GrDevFind(grdev::g_devList, newId) != nullptr) err = GR_ERR_NO_DEVICE;
    } else {
        newId = grdev::FreeIdFind();
        if (newId == 0) err = GR_ERR_NO_DEVICE;
    }
    if (err == KEL_OK) {
        dev->id = newId;
        if (name != nullptr) {
            // snprintf cuts a long name to the size of the field and still terminates it.
            std::snprintf(dev->name, sizeof dev->name, "%s", name);
        } else {
            // Decimal with at least four digits: id 7 would give GR_DEV-0007 and id 4096 gives
            // GR_DEV-4096.
            std::snprintf(dev->name, sizeof dev->name, "GR_DEV-%04d", newId);
        }
        // A device with an open function does not pass through GrBspAlloc here, and the bitmap
        // argument is then not used.
        err = dev->open != nullptr ? dev->open(dev) : GrBspAlloc(dev, bitmap);
    }
    // The device is not linked yet at this point, so freeing the two blocks is enough and no list
    // entry has to be removed.
    if (err != KEL_OK) {
        GrLockEnd();
        GrMemFree(nativeMem, "TYgrDevBlkNative");
        GrMemFree(devMem, "TYgrDevBlk");
        GR_TRACE(4, "\n  GrDevCreate done: err=%d ", err);
        if (g_GrTraceInfo > 0 || g_GrTraceInit > 0) std::printf("  GrDevCreate: err=%d ", err);
        return err;
    }
    // Linked while the lock is held since the id was chosen, so two creators never share an id.
    dev->next = grdev::g_devList;
    // As the new head, this device is now the one that GR_DEV_FIRST finds.
    grdev::g_devList = dev;
    GrLockEnd();
    *id = newId;
    GR_TRACE(4, grdev::kDevCreateTrace,
             static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(dev)), newId, 0);
    if (g_GrTraceInfo > 0 || g_GrTraceInit > 0)
        std::printf("  GrDevCreate: %p,0x%4.4x,err=%d \n", static_cast<void*>(dev), newId, 0);
    return KEL_OK;
}

// Passes no bitmap, so the device allocates its own pixels unless the flags say otherwise.
KelErr GrDevCreateSimple(std::int16_t width, std::int16_t height, std::uint16_t colorType, std::uint32_t flags,
                         const char* name, std::uint16_t* id) {
    return GrDevCreate(width, height, colorType, flags, name, nullptr, id);
}

// Takes the device off the list first, so that no lookup can find it while it is being taken
// apart, then runs the exit hook, releases the pixels and frees both blocks. The pointer is
// invalid afterwards.
KelErr GrDevExit(TYgrDevBlk* dev) {
    if (dev == nullptr) return GR_ERR_NO_DEVICE;
    GR_TRACE(4, grdev::kDevExitTrace,
             static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(dev)), dev->id, dev->name);
    if (GrLockStart() == KEL_OK) {
        GrListUnlink(reinterpret_cast<void**>(&grdev::g_devList), dev);
        GrLockEnd();
    } else {
        // The unlinking happens even when the lock cannot be taken; otherwise the list would keep
        // pointing at a freed block.
        GrListUnlink(reinterpret_cast<void**>(&grdev::g_devList), dev);
    }
    if ((dev->flags & GR_DEVF_EXIT_HOOK) != 0 && GrDevExitHook != nullptr) GrDevExitHook(dev);
    // A device with a close function leaves its pixel memory to that function. Without one, only
    // memory marked bitsOwned is freed, so a bitmap supplied by the caller survives the device.
    if (dev->close != nullptr) {
        dev->close(dev);
    } else if (dev->bitsOwned && dev->bitmap.baseAddr != nullptr) {
        char what[48];
        std::snprintf(what, sizeof what, "Bildspeicher=%dx%d", dev->bitmap.bounds.right, dev->bitmap.bounds.bottom);
        GrMemFree(dev->bitmap.baseAddr, what);
    }
    dev->bitmap.baseAddr = nullptr;
    // Overwrites GR_DEV_MARK, so the block no longer passes for a live device.
    dev->mark = 0;
    // Freed before the device block, because the only pointer to it is stored there. The
    // function's result is that of the second call alone.
    GrMemFree(dev->native, "TYgrDevBlkNative");
    return GrMemFree(dev, "TYgrDevBlk");
}

KelErr GrDevDispose(std::uint16_t id) {
    GR_TRACE(4, "\nGrDevDispose(0x%4.4x): ", id);
    if (g_GrTraceInfo > 0 || g_GrTraceInit > 0) std::printf("\nGrDevDispose(0x%4.4x): ", id);
    // GR_DEV_FIRST is accepted here too and disposes of the device created last.
    TYgrDevBlk* d = GrDevGet(id);
    if (d == nullptr) return GR_ERR_NO_DEVICE;
    return GrDevExit(d);
}

// ---------------------------------------------------------------------------
// Rectangles
// ---------------------------------------------------------------------------
KelErr GrRectSet(TYgrRect* rect, std::int16_t left, std::int16_t top, std::int16_t right, std::int16_t bottom) {
    *rect = TYgrRect{left, top, right, bottom};
    return KEL_OK;
}

KelErr GrRectSetSize(TYgrRect* rect, std::int16_t left, std::int16_t top, std::int16_t width, std::int16_t height) {
    *rect = TYgrRect{left, top, static_cast<std::int16_t>(left + width), static_cast<std::int16_t>(top + height)};
    return KEL_OK;
}

KelErr GrRectCopy(const TYgrRect* src, TYgrRect* dst) {
    *dst = *src;
    return KEL_OK;
}

// Moves all four edges inwards; negative values enlarge the rectangle. Nothing stops the edges
// from crossing: 0 to 10 with dx 6 becomes left 6, right 4.
KelErr GrRectInset(TYgrRect* rect, std::int16_t dx, std::int16_t dy) {
    rect->left = static_cast<std::int16_t>(rect->left + dx);
    rect->top = static_cast<std::int16_t>(rect->top + dy);
    rect->right = static_cast<std::int16_t>(rect->right - dx);
    rect->bottom = static_cast<std::int16_t>(rect->bottom - dy);
    return KEL_OK;
}

// Either output may be null when only the other is wanted. Crossed edges give a negative size.
KelErr GrRectSize(const TYgrRect* rect, std::int16_t* width, std::int16_t* height) {
    if (width != nullptr) *width = static_cast<std::int16_t>(rect->right - rect->left);
    if (height != nullptr) *height = static_cast<std::int16_t>(rect->bottom - rect->top);
    return KEL_OK;
}

// Places a w by h box that has one corner at x,y, turned by dir quarter turns; other values of dir
// count as 0. For x=100, y=50, w=30, h=10, dir 0 gives 100,50 to 130,60; dir 1 gives 90,50 to
// 100,80; dir 2 gives 70,40 to 100,50; dir 3 gives 100,20 to 110,50.
KelErr GrRectFromPos(TYgrRect* rect, std::int16_t dir, std::int16_t x, std::int16_t y, std::int16_t w,
                     std::int16_t h) {
    auto s = [](int v) { return static_cast<std::int16_t>(v); };
    switch (dir) {
        case 1: *rect = TYgrRect{s(x - h), y, x, s(y + w)}; break;
        case 2: *rect = TYgrRect{s(x - w), s(y - h), x, y}; break;
        case 3: *rect = TYgrRect{x, s(y - w), s(x + h), y}; break;
        default: *rect = TYgrRect{x, y, s(x + w), s(y + h)}; break;
    }
    return KEL_OK;
}

KelErr GrRectRotSet(TYgrRect* rect, std::int16_t dir, std::int16_t x, std::int16_t y, std::int16_t w,
                    std::int16_t h) {
    return GrRectFromPos(rect, dir, x, y, w, h);
}

int GrRectEmpty(const TYgrRect* rect) { return GrRectIsEmpty(*rect) ? 1 : 0; }

// Tests whether a lies within b; shared edges count as inside. The answer is an error code, with
// GR_ERR_EMPTY standing for "no", so compare it with KEL_OK.
KelErr GrRectInside(const TYgrRect* a, const TYgrRect* b) {
    const bool inside = a->left >= b->left && a->top >= b->top && a->right <= b->right && a->bottom <= b->bottom;
    return inside ? KEL_OK : GR_ERR_EMPTY;
}

KelErr GrRectSect(const TYgrRect* a, const TYgrRect* b, TYgrRect* out) {
    *out = GrRectAnd(*a, *b);
    // On an empty result out keeps the raw edges of the intersection, whereas GrRectSect3 clears
    // it to zeros.
    return GrRectIsEmpty(*out) ? GR_ERR_EMPTY : KEL_OK;
}

KelErr GrRectIntersect(const TYgrRect* a, const TYgrRect* b, TYgrRect* out) { return GrRectSect(a, b, out); }

KelErr GrRectSect3(TYgrRect* out, const TYgrRect* a, const TYgrRect* b, const TYgrRect* c) {
    // Computed into a local first, so out may be the same rectangle as one of the inputs.
    const TYgrRect r = GrRectAnd(GrRectAnd(*a, *b), *c);
    if (GrRectIsEmpty(r)) {
        *out = TYgrRect{0, 0, 0, 0};
        return GR_ERR_EMPTY;
    }
    *out = r;
    return KEL_OK;
}

KelErr GrRectIntersect3(TYgrRect* out, const TYgrRect* a, const TYgrRect* b, const TYgrRect* c) {
    return GrRectSect3(out, a, b, c);
}

// Shifts a rectangle from port coordinates to bitmap coordinates by subtracting the origin of the
// bitmap's bounds. With an origin of 100,50, the rectangle 110,60 to 130,70 becomes 10,10 to
// 30,20. It does not clip.
KelErr GrRectToBits(const TYgrPort* port, TYgrRect* out, const TYgrRect* rect) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    const std::int16_t ox = port->portBits.bounds.left;
    const std::int16_t oy = port->portBits.bounds.top;
    *out = TYgrRect{static_cast<std::int16_t>(rect->left - ox), static_cast<std::int16_t>(rect->top - oy),
                    static_cast<std::int16_t>(rect->right - ox), static_cast<std::int16_t>(rect->bottom - oy)};
    return KEL_OK;
}

KelErr GrRectPrint(const char* label, const TYgrRect* rect) {
    // A null rectangle prints nothing at all, not even the label.
    if (rect == nullptr) return KEL_OK;
    if (label != nullptr) std::printf("%s: ", label);
    std::printf("%d,%d ... %d,%d \n", rect->left, rect->top, rect->right, rect->bottom);
    return KEL_OK;
}

// ---------------------------------------------------------------------------
// Clip rectangle
// ---------------------------------------------------------------------------
KelErr GrRectClip(const TYgrPort* port, const TYgrRect* rect, TYgrRect* out) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    // Limits a rectangle to what may be drawn in the port; when nothing is left, out becomes
    // 0,0,0,0 and GR_ERR_EMPTY is returned.
    return GrRectSect3(out, rect, &port->clipRect, &port->visRect);
}

KelErr GrClipRectGet(const TYgrPort* port, TYgrRect* out) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    const TYgrRect r = GrRectAnd(port->clipRect, port->visRect);
    if (GrRectIsEmpty(r)) {
        *out = TYgrRect{0, 0, 0, 0};
        return GR_ERR_EMPTY;
    }
    *out = r;
    return KEL_OK;
}

KelErr GrClipRectSet(TYgrPort* port, const TYgrRect* rect) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    // Null removes the limit. The rectangle is stored as given; the cut with visRect happens
    // later, in GrRectDraw, GrRectClip and GrClipRectGet.
    port->clipRect = rect != nullptr ? *rect : GR_RECT_UNLIMITED;
    GrDibClipSet(port, nullptr);
    return KEL_OK;
}

void GrClipRectReset(TYgrPort* port) {
    if (port == nullptr) return;
    GrClipRectSet(port, nullptr);
}

// ---------------------------------------------------------------------------
// Rectangle drawing
// ---------------------------------------------------------------------------
KelErr GrRectDraw(TYgrPort* port, const TYgrRect* rect, std::uint32_t mode, const std::uint8_t* pattern) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    // A GR_DEVF_GDI device draws through its own fill function and may have no baseAddr; any other
    // port without pixel memory is refused.
    const bool gdi = port->device != nullptr && (port->device->flags & GR_DEVF_GDI) != 0;
    if (port->portBits.baseAddr == nullptr && !gdi) return GR_ERR_NO_BITMAP;
    const TYgrRect want = rect != nullptr ? *rect : port->portRect;
    // The rectangle is cut to both clipRect and visRect before the fill function sees it, so the
    // cut has to stay ahead of the conversion to bitmap coordinates: both clip rectangles are in
    // port coordinates.
    const TYgrRect r = GrRectAnd(GrRectAnd(want, port->clipRect), port->visRect);
    // Nothing visible is a normal case and counts as success, unlike in GrRectClip.
    if (GrRectIsEmpty(r)) return KEL_OK;
    TYgrRect bits;
    GrRectToBits(port, &bits, &r);
    if (pattern == nullptr) pattern = GrPattern(GR_PAT_SOLID);
    GrPatFillFunc fill = nullptr;
    if (port->device != nullptr) {
        // The device's function matches its depth and kind, as GrDevCreate set it. A port without
        // a device is judged by its bitmap alone: 8 bits per pixel or else 1 bit.
        fill = port->device->patFill;
    } else {
        fill = port->portBits.bitsPixel == 8 ? &GrPatFill8 : &GrPatFill1;
    }
    // Without a fill function nothing is drawn and KEL_OK is returned.
    return fill != nullptr ? fill(port, &bits, mode, pattern) : KEL_OK;
}

namespace grdev {

void RectInfo(const char* name, const TYgrPort* port, const TYgrRect* rect) {
    // Checks the port itself because its callers trace before they test for null.
    if (g_GrTraceInfo <= 0 || port == nullptr) return;
    const TYgrRect r = rect != nullptr ? *rect : port->portRect;
    std::printf("%s(%p,%p): %d,%d ... %d,%d w=%d h=%d \n", name, static_cast<const void*>(port),
                static_cast<const void*>(rect), r.left, r.top, r.right, r.bottom, r.right - r.left, r.bottom - r.top);
}

}  // namespace grdev

KelErr GrRectPaint(TYgrPort* port, const TYgrRect* rect) {
    grdev::RectInfo("GrRectPaint", port, rect);
    if (port == nullptr) return GR_ERR_NULL_PORT;
    return GrRectDraw(port, rect, port->pnInfo.pnMode, port->pnInfo.pnPat);
}

KelErr GrRectPaintMode(TYgrPort* port, const TYgrRect* rect, std::uint32_t mode) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    return GrRectDraw(port, rect, mode, port->pnInfo.pnPat);
}

KelErr GrRectSolid(TYgrPort* port, const TYgrRect* rect, int flag) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    // A solid bar: replaced, or (flag set) ORed so that it never clears.
    return GrRectDraw(port, rect, flag != 0 ? GR_MODE_OR : GR_MODE_COPY, GrPattern(GR_PAT_SOLID));
}

KelErr GrRectClear(TYgrPort* port, const TYgrRect* rect) {
    grdev::RectInfo("GrRectClear", port, rect);
    if (port == nullptr) return GR_ERR_NULL_PORT;
    // Clearing means copying the background pattern over the area, so the result depends on bkPat
    // and need not be zero pixels.
    return GrRectDraw(port, rect, GR_MODE_COPY, port->bkPat);
}

KelErr GrRectInvert(TYgrPort* port, const TYgrRect* rect) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    return GrRectDraw(port, rect, GR_MODE_INVERT_RECT, GrPattern(GR_PAT_SOLID));
}

KelErr GrRectFill(TYgrPort* port, const TYgrRect* rect, int pattern) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    // Must come before the drawing, which takes its pattern from port->fillPat and not from the
    // number passed in.
    GrFillPatSet(port, pattern);
    return GrRectDraw(port, rect, GR_MODE_COPY, port->fillPat);
}

KelErr GrRectDrawFrame(TYgrPort* port, const TYgrRect* rect, int kind) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    const TYgrRect r = rect != nullptr ? *rect : port->portRect;
    const std::uint32_t mode = port->pnInfo.pnMode;
    const std::uint8_t* pat = port->pnInfo.pnPat;
    const int pw = port->pnInfo.pnSize.x;
    const int ph = port->pnInfo.pnSize.y;
    // A frame needs room for two pen widths in each direction. With a pen of 3 and a rectangle 5
    // wide, 5 - 3 = 2 lies left of 0 + 3, the side bands would overlap, and the whole rectangle is
    // filled instead.
    if (kind != 0 || !(r.right - pw >= r.left + pw && r.bottom - ph >= r.top + ph)) {
        return GrRectDraw(port, &r, mode, pat);
    }
    auto s = [](int v) { return static_cast<std::int16_t>(v); };
    // The side bands leave out the rows of the top and bottom bands, so no pixel is drawn twice;
    // in an inverting mode a second pass would undo the first. For 0,0 to 10,8 and a 1x1 pen the
    // bands are 0,0-10,1, then 0,7-10,8, then 0,1-1,7 and 9,1-10,7.
    const TYgrRect bands[4] = {
        {r.left, r.top, r.right, s(r.top + ph)},
        {r.left, s(r.bottom - ph), r.right, r.bottom},
        {r.left, s(r.top + ph), s(r.left + pw), s(r.bottom - ph)},
        {s(r.right - pw), s(r.top + ph), r.right, s(r.bottom - ph)},
    };
    // A failing band does not stop the others, and the last error is the one returned.
    KelErr err = KEL_OK;
    for (const TYgrRect& b : bands) {
        const KelErr e = GrRectDraw(port, &b, mode, pat);
        if (e != KEL_OK) err = e;
    }
    return err;
}

KelErr GrRectFrame(TYgrPort* port, const TYgrRect* rect) {
    grdev::RectInfo("GrRectFrame", port, rect);
    return GrRectDrawFrame(port, rect, 0);
}

// ---------------------------------------------------------------------------
// Text parameters
// ---------------------------------------------------------------------------
KelErr GrTextInfoDefault(GrTextInfo* info) {
    GR_INFO("GrTextInfoDefault(%p): \n", static_cast<void*>(info));
    // The defaults below are assigned by position, so they depend on the field order of
    // GrTextInfo: inserting or moving a field shifts the values.
    if (info == nullptr) return KEL_OK;
    *info = GrTextInfo{12, 0x500C, 0, 0, 1, 0, 0, 1, 1, 0, 1, 0x4000, 1};
    return KEL_OK;
}

KelErr GrTextInfoDefault(TYgrPort* port, GrTextInfo* info) {
    // A given info takes precedence: it receives the defaults and the port is left alone, even if
    // it is null. Only with a null info are the port's own parameters reset and marked as changed.
    if (info != nullptr) return GrTextInfoDefault(info);
    if (port == nullptr) return GR_ERR_NULL_PORT;
    GrTextInfoDefault(&port->txParam);
    port->changeFlags |= GR_CHG_TXPARAM;
    return KEL_OK;
}

KelErr GrTextInfoDefaultPort(TYgrPort* port, GrTextInfo* info) { return GrTextInfoDefault(port, info); }

KelErr GrTextInfoGet(const TYgrPort* port, GrTextInfo* out) {
    GR_INFO("GrTextInfoGet(%p,%p): \n", static_cast<const void*>(port), static_cast<void*>(out));
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (out != nullptr) *out = port->txParam;
    return KEL_OK;
}

KelErr GrTextInfoPut(TYgrPort* port, const GrTextInfo* info) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    // A null info leaves the port's parameters and its change flag as they were.
    if (info == nullptr) return KEL_OK;
    port->txParam = *info;
    port->changeFlags |= GR_CHG_TXPARAM;
    if (g_GrTraceInfo > 0) {
        const unsigned f = info->txFlags;
        std::printf("GrTextInfoPut(%p,%p): txHeight=%d txFont=%4.4x txFlags=%c%c%c txStyle=%c \n",
                    static_cast<void*>(port), static_cast<const void*>(info), info->txHeight, info->txFont,
                    (f & 0x40) ? 'O' : '-', (f & 0x60) ? 'U' : '-', (f & 0x200) ? 'R' : '-',
                    (info->txStyle & 1) ? 'B' : '-');
    }
    return KEL_OK;
}

KelErr GrTextFlagsSet(TYgrPort* port, std::uint16_t flags) {
    GR_INFO("GrTextFlagsSet(%p,0x%4.4x): \n", static_cast<void*>(port), flags);
    if (port == nullptr) return GR_ERR_NULL_PORT;
    // Bits are only added. To clear one, the whole parameter set has to be written with
    // GrTextInfoPut.
    port->txParam.txFlags = static_cast<std::uint16_t>(port->txParam.txFlags | flags);
    return KEL_OK;
}

// For code that has altered txParam in place; GrTextInfoPut sets the same flag itself.
KelErr GrTextChangedSet(TYgrPort* port) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    port->changeFlags |= GR_CHG_TXPARAM;
    return KEL_OK;
}

// ---------------------------------------------------------------------------
// Arithmetic and timing
// ---------------------------------------------------------------------------
std::int16_t GrMulDiv(std::int16_t value, std::int16_t mul, std::int16_t div) {
    // Catches equal factors before the zero test, so mul and div both 0 return the value without
    // the division by zero trace.
    if (mul == div) return value;
    if (div == 0) {
        GR_TRACE(3, "GrMulDiv(%d,%d): division by zero\n", mul, 0);
        GR_INFO("GrMulDiv(%d,%d): division by zero\n", mul, 0);
        return value;
    }
    // Both divisions cut towards zero, so the result is cut and not rounded: 7 * 3 / 2 goes 42 / 2
    // = 21, then 21 / 2 = 10, and -7 gives -10. The quotient has to fit 16 bits, as it is narrowed
    // on return.
    const std::int32_t v = (2 * static_cast<std::int32_t>(value) * mul / div) / 2;
    return static_cast<std::int16_t>(v);
}

namespace grdev {

// Counter ticks to nanoseconds without overflow: scale the counter up by ten as
// long as it fits (at most nine times), divide, then scale the rest.
std::uint64_t CounterToNs(std::uint64_t counter, std::uint64_t frequency) {
    // A frequency of 0 yields 0 instead of a division by zero.
    if (frequency == 0) return 0;
    int steps = 0;
    // Multiplying before the division keeps the precision. At a frequency of 10^9 the counter
    // 12345678901234 can take six of the nine steps.
    while (steps < 9 && counter <= UINT64_MAX / 10) {
        counter *= 10;
        ++steps;
    }
    std::uint64_t q = counter / frequency;
    // The steps left over are made up after the division, at the cost of the last digits. In the
    // same example q is 12345678901, and three more steps give 12345678901000, so the result moves
    // in steps of 1000 ns.
    for (; steps < 9; ++steps) q *= 10;
    return q;
}

}  // namespace grdev

std::uint64_t GrTimeNs() {
    // The clock already delivers nanoseconds, hence the frequency of 10^9. Being monotonic, it
    // serves for differences between two readings, not for the time of day.
    return grdev::CounterToNs(static_cast<std::uint64_t>(kov::ClockGet().MonotonicNs()), 1'000'000'000ull);
}

void GrTimeStart(std::uint64_t* timer) {
    if (timer != nullptr) *timer = GrTimeNs();
}

// The same variable first holds the start and then the elapsed time, so every GrTimeStop needs its
// own GrTimeStart before it.
void GrTimeStop(std::uint64_t* timer) {
    if (timer != nullptr) *timer = GrTimeNs() - *timer;
}

// Picks the largest unit that gives at least 1 and drops the rest without rounding: 1999 ns prints
// as 1us and 2500000000 ns as 2s. The text ends with a blank, seconds are padded to ten columns
// and the other units to three.
void GrTimeFormat(std::uint64_t ns, char* out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    const unsigned long long v = ns;
    if (v < 1000ull) {
        std::snprintf(out, size, "%3lluns ", v);
    } else if (v < 1000ull * 1000ull) {
        std::snprintf(out, size, "%3lluus ", v / 1000ull);
    } else if (v < 1000ull * 1000ull * 1000ull) {
        std::snprintf(out, size, "%3llums ", v / 1000ull / 1000ull);
    } else {
        std::snprintf(out, size, "%10llus ", v / 1000ull / 1000ull / 1000ull);
    }
}

void GrTimePrint(const char* label, std::uint64_t ns) {
    char text[48];
    GrTimeFormat(ns, text, sizeof text);
    if (label != nullptr) std::printf("%s:", label);
    std::printf("%s\n", text);
}

void GrTimeTrace(const char* label, std::uint64_t ns) {
    if (g_GrTraceTime > 0) GrTimePrint(label, ns);
}
