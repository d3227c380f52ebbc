// Layouts: definition defaults, creation and release, rectangle and bottom,
// the layout port.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "kel/gr/gr.h"
#include "kel/lay/lay.h"
#include "kel/lay/lay_core_internal.h"
#include "kel/mem/mem.h"
#include "kel/trace/trace.h"

namespace laylayout {
// Raised by LayPut only on success and lowered by LayFree only after the release; being atomic, it
// can be read by LayCountGet without LayLock.
std::atomic<int> g_count{0};
}  // namespace laylayout

int LayCountGet() { return laylayout::g_count.load(); }

// Either pointer may be null. The definition keeps a pointer to the caller's frame, not a copy, so
// that frame must stay alive until LayPut has run; with a null frame, LayPut refuses the
// definition. Both structures are filled even if the init check then fails.
KelErr LayDefault(TYlayDef* def, TYlayFrame* frame) {
    if (frame != nullptr) {
        frame->bkColor = 255;
        frame->bkPatt = 4;
        frame->layRect = TYgrRect{0, 0, 384, 300};
        frame->attr = 0x400000;
        frame->reserved = 0;
    }
    if (def != nullptr) {
        def->framePtr = frame;
        def->devId = 0;
        def->zgrPtr = g_LayZgrBuiltin;
        def->zgrNr = LAY_ZGR_BUILTIN_COUNT;
        def->layNr = 0;
    }
    return LayInitCheck();
}

// Reads devId and frame from the layout, so both must be set before the call.
KelErr LayPortInit(TYlayHdr* layout) {
    if (layout == nullptr) return LAY_ERR_NULL;
    TYgrDevBlk* dev = GrDevGet(static_cast<std::uint16_t>(layout->devId));
    if (dev == nullptr) return GR_ERR_NO_DEVICE;
    KelErr err = GrPortInit(dev, &layout->port);
    if (err != KEL_OK) return err;
    // The layout rectangle is the port's rectangle and its visible part.
    layout->port.portRect = layout->frame.layRect;
    GrVisRectSet(&layout->port, &layout->frame.layRect);
    GrPortStateReset(&layout->port, 0);
    GrBkColorSet(&layout->port, layout->frame.bkColor);
    GrBkPattSet(&layout->port, layout->frame.bkPatt);
    return KEL_OK;
}

// On success the caller owns the layout and releases it with LayFree. On any error with a non-null
// handle, *handle is null.
KelErr LayPut(const TYlayDef* def, TYlayHdr** handle) {
    KEL_TRACE(KEL_MGR_LAY, 4, "LayPut(%p): \n", static_cast<const void*>(def));
    if (handle == nullptr) return LAY_ERR_PARAM;
    *handle = nullptr;
    KelErr err = LayInitCheck();
    if (err != KEL_OK) return err;
    if (def == nullptr || def->framePtr == nullptr) return LAY_ERR_PARAM;
    err = LayLock();
    if (err != KEL_OK) return err;
    laycore::ScopeExit unlock([] { LayUnlock(); });

    TYlayHdr* lay = nullptr;
    err = KEL_MEM_CALLOC(1, sizeof(TYlayHdr), &lay);
    if (err != KEL_OK) return err;
    lay->layNr = def->layNr;
    lay->frame = *def->framePtr;
    lay->devId = def->devId;
    // A port error does not return at once: the table is still set up, and the port error takes
    // precedence when both fail.
    const KelErr portErr = LayPortInit(lay);
    KelErr zgrErr = KEL_OK;
    lay->zgrCount = def->zgrNr;
    lay->zgrPtr = def->zgrPtr;
    if (lay->zgrPtr == nullptr) {
        // Without a table, zgrNr is not a count but the number to look up; the search supplies
        // both count and table.
        zgrErr = LayZgrFind(def->zgrNr, &lay->zgrCount, &lay->zgrPtr);
    } else {
        // A given count never reaches past the table's end mark.
        std::int16_t n = 0;
        LayZgrMax(lay->zgrPtr, &n);
        // If LayZgrMax yields 12, a zgrNr of 20 or -1 becomes 12, while 5 stays 5.
        if (lay->zgrCount < 0 || lay->zgrCount > n) lay->zgrCount = n;
    }
    lay->maxBottom = lay->frame.layRect.bottom;
    err = portErr != KEL_OK ? portErr : zgrErr;
    if (err != KEL_OK) {
        KEL_MEM_FREE(1, lay);
    } else {
        *handle = lay;
        ++laylayout::g_count;
    }
    KEL_TRACE(KEL_MGR_LAY, 3, "\nLayPut : layHdl=0x%8.8lx err=%d", reinterpret_cast<unsigned long>(*handle), err);
    if (g_LayTraceInfo || g_LayTraceInit)
        KEL_TRACE(KEL_MGR_LAY, 1, " LayPut: layHdl=0x%8.8lx err=%d\n", reinterpret_cast<unsigned long>(*handle), err);
    return err;
}

KelErr LayFree(TYlayHdr* layout) {
    if (layout == nullptr) return LAY_ERR_NULL;
    KelErr err = LayLock();
    if (err != KEL_OK) return err;
    laycore::ScopeExit unlock([] { LayUnlock(); });
    // Set before the fields go and taken back if freeing them fails, since the layout then lives
    // on and still counts.
    LayRecordStoreFreeingAll(layout, true);
    err = LayFieldsFreeAll(layout);
    if (err != KEL_OK) {
        LayRecordStoreFreeingAll(layout, false);
        return err;  // keep the layout with what is left
    }
    LayTopIndexFree(layout);
    LayRecordStoreFree(layout);
    // Must come last, because the index and the record store are released through this pointer.
    KEL_MEM_FREE(1, layout);
    --laylayout::g_count;
    return KEL_OK;
}

KelErr LayLrectGet(const TYlayHdr* layout, TYgrRect* out) {
    if (layout == nullptr) return LAY_ERR_NULL;
    if (out) *out = layout->frame.layRect;
    return KEL_OK;
}

// Changes the frame only; the port's rectangles and maxBottom keep their values.
KelErr LayRectSet(TYlayHdr* layout, const TYgrRect* rect) {
    if (layout == nullptr) return LAY_ERR_NULL;
    if (rect == nullptr) return LAY_ERR_PARAM;
    layout->frame.layRect = *rect;
    return KEL_OK;
}

// With a null argument this still reports KEL_OK and leaves *out untouched.
KelErr LayBottomGet(const TYlayHdr* layout, std::int16_t* out) {
    if (layout != nullptr && out != nullptr) *out = layout->maxBottom;
    return KEL_OK;
}

KelErr LayBottomSet(TYlayHdr* layout, std::int16_t bottom) {
    if (layout == nullptr) return LAY_ERR_NULL;
    // Only layouts with this attribute follow the new bottom; for others the call succeeds without
    // effect.
    if (!(layout->frame.attr & LAY_LATTR_COMPACTV)) return KEL_OK;
    layout->frame.layRect.bottom = bottom;
    layout->port.portRect.bottom = bottom;
    TYgrRect vis = layout->port.visRect;
    vis.bottom = bottom;
    GrVisRectSet(&layout->port, &vis);
    return KEL_OK;
}

TYlayHdr* LayHdlToPtr(TYlayHdr* layout) { return layout; }
TYgrPort* LayPortGet(TYlayHdr* layout) { return layout != nullptr ? &layout->port : nullptr; }

KelErr LayPortFinish(TYlayHdr* layout) {
    if (layout == nullptr) return LAY_ERR_NULL;
    TYgrRect r = layout->port.portRect;
    TYgrRect vis;
    // No common area means there is no frame to draw, which counts as success.
    if (GrRectSect(&r, &layout->port.visRect, &vis) != KEL_OK) return KEL_OK;
    return LayFeldFrameDraw(&layout->port, layout->frame.attr, &vis);
}
