// Rendering: drawing one field, clusters, the compact (COMPACTV) render with
// its corrections and growth, the plain render, and the band hand-out.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <utility>
#include <vector>

#include "kel/gr/gr.h"
#include "kel/lay/lay.h"
#include "kel/lay/lay_core_internal.h"
#include "kel/trace/trace.h"
#include "platform/folders/numbered.h"

namespace layrender {

std::atomic<int> g_renderId{0};

std::uint16_t ModeMask(int mode) { return mode == LAY_GEN ? 12 : 3; }

// Narrows the port's clip rectangle for the lifetime of the object.
class ClipScope {
public:
    ClipScope(TYgrPort* port, const TYgrRect& rect, bool active) : port_(port), saved_(port->clipRect), active_(active) {
        if (!active_) return;
        TYgrRect r;
        GrRectSect(&saved_, &rect, &r);  // an empty result leaves an empty clip
        GrClipRectSet(port_, &r);
    }
    ~ClipScope() {
        if (active_) GrClipRectSet(port_, &saved_);
    }
    ClipScope(const ClipScope&) = delete;
    ClipScope& operator=(const ClipScope&) = delete;

private:
    TYgrPort* port_;
    TYgrRect saved_;
    bool active_;
};

// Draws a field at its current rectangle: optional clear, the handler inside
// the view rectangle, then shading and frame when the handler succeeded.
KelErr DrawField(TYlayForm* f, const TYlayFeldParam& prm, TYlayAttr shadeAttr, bool decorate, bool clearOnShade) {
    TYgrPort* port = LayFeldPortGet(f);
    const TYlayAttr a = f->feld.attr;
    if ((a & LAY_ATTR_CLEAR) || (clearOnShade && (a & LAY_ATTR_BACK_MASK))) {
        KEL_TRACE(KEL_MGR_LAY, 5, " FCLEAR: %d,%d ... %d,%d\n", prm.frameRect.left, prm.frameRect.top,
                  prm.frameRect.right, prm.frameRect.bottom);
        GrRectClear(port, &prm.frameRect);
    }
    KelErr err = KEL_OK;
    LayPortBusyInc(port);
    {
        ClipScope clip(port, prm.viewRect, !(a & LAY_ATTR_NOCLIP));
        std::uint8_t scratch[64] = {};
        if (f->Show != nullptr) err = f->Show(f, LAY_MSG_DRAW, scratch);
    }
    LayPortBusyDec(port);
    if (err == KEL_OK && decorate) {
        LayFeldBackDraw(port, shadeAttr, &prm.viewRect);
        LayFeldFrameDraw(port, a, &prm.frameRect);
    }
    return err;
}

std::int16_t S16(int v) { return static_cast<std::int16_t>(std::clamp(v, -32767, 32766)); }

// Debug aid of a compact render: frames the field where it was drawn and
// draws dotted lines at its bottom before (shifted) and after the growth.
void DebugMarks(TYlayHdr* layout, const TYgrRect& shifted, int oldBottom, int newBottom) {
    TYgrPort* port = &layout->port;
    // The rows of both lines are prepared now, so that the next field's
    // preparation does not clear them again.
    LayBspGet(layout, S16(std::max(oldBottom, newBottom) + 1));
    const TYgrPenInfo saved = port->pnInfo;
    GrPenNormal(port);
    const TYgrRect drawn{shifted.left, shifted.top, shifted.right, S16(std::max<int>(newBottom, shifted.top + 1))};
    GrRectFrame(port, &drawn);
    port->pnInfo = saved;
    LayGrLineDotted(port, S16(oldBottom));
    LayGrLineDotted(port, S16(newBottom));
}

}  // namespace layrender

KelErr LayFeldProcess(TYlayForm* field, int mode) {
    if (field == nullptr) return LAY_ERR_NULL;
    KEL_TRACE(KEL_MGR_LAY, 4, "LayFeldProcess(%p,%s): \n", static_cast<void*>(field), mode == LAY_GEN ? "LAY_GEN" : "LAY_MOD");
    std::uint64_t timer = 0;
    if (g_LayTraceTime) GrTimeStart(&timer);
    KelErr err = KEL_OK;
    const std::uint8_t st = field->feld.fstat;
    if (!(st & LAY_FSTAT_DISABLE) && (st & layrender::ModeMask(mode))) {
        field->coor = 0;
        field->delta = 0;
        TYlayFeldParam prm;
        LayFeldParamGet(field, &prm);
        if (prm.feldWidth >= 1 && prm.feldHeight >= 1) err = layrender::DrawField(field, prm, field->feld.attr, true, true);
        field->feld.fstat &= static_cast<std::uint8_t>(~(LAY_FSTAT_MODIF | LAY_FSTAT_INV));
    }
    if (g_LayTraceTime) {
        GrTimeStop(&timer);
        GrTimeTrace("LayFeldProcess", timer);
    }
    KEL_TRACE(KEL_MGR_LAY, 4, " LayFeldProcess: err=%d\n", err);
    return err;
}

// ---------------------------------------------------------------------------
// Clusters
// ---------------------------------------------------------------------------
namespace layrender {

// The fields not yet in a cluster, in top order, with the greatest bottom of
// each subtree: finds a field with a top above one row and a bottom below
// another in log n, so that a layout's clusters cost n log n, whatever the
// order of its list.
class FreeFieldTree {
public:
    explicit FreeFieldTree(const std::vector<int>& bottomsByTop) {
        while (size_ < bottomsByTop.size()) size_ *= 2;
        bottom_.assign(2 * size_, kTaken);
        std::copy(bottomsByTop.begin(), bottomsByTop.end(), bottom_.begin() + static_cast<std::ptrdiff_t>(size_));
        for (std::size_t i = size_ - 1; i > 0; --i) bottom_[i] = std::max(bottom_[2 * i], bottom_[2 * i + 1]);
    }
    void Take(std::size_t index) {
        std::size_t i = size_ + index;
        bottom_[i] = kTaken;
        // Above the first node whose greatest bottom stays, nothing changes.
        for (i /= 2; i > 0; i /= 2) {
            const int greatest = std::max(bottom_[2 * i], bottom_[2 * i + 1]);
            if (bottom_[i] == greatest) break;
            bottom_[i] = greatest;
        }
    }
    // A free field among the first `count` in top order whose bottom lies
    // below `top`, or -1.
    long Find(std::size_t count, int top) const { return Find(1, 0, size_, count, top); }

private:
    static constexpr int kTaken = -1000000;
    long Find(std::size_t node, std::size_t from, std::size_t to, std::size_t count, int top) const {
        if (from >= count || bottom_[node] <= top) return -1;
        if (to - from == 1) return static_cast<long>(from);
        const std::size_t mid = from + (to - from) / 2;
        const long left = Find(2 * node, from, mid, count, top);
        return left >= 0 ? left : Find(2 * node + 1, mid, to, count, top);
    }
    std::size_t size_ = 1;
    std::vector<int> bottom_;
};

// The indices 0 .. keys.size() - 1 ordered by their key, equal keys in
// index order: a counting sort, linear in the count and the keys' range
// (at most the 65,536 rows a layout can hold).
std::vector<std::size_t> StableOrderByKey(const std::vector<int>& keys) {
    std::vector<std::size_t> order(keys.size());
    if (keys.empty()) return order;
    const auto [low, high] = std::minmax_element(keys.begin(), keys.end());
    const int base = *low;
    std::vector<std::size_t> start(static_cast<std::size_t>(*high - base) + 2, 0);
    for (const int k : keys) ++start[static_cast<std::size_t>(k - base) + 1];
    for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    for (std::size_t i = 0; i < keys.size(); ++i) order[start[static_cast<std::size_t>(keys[i] - base)]++] = i;
    return order;
}

// The layout's fields in list order.
std::vector<TYlayForm*> FieldsInListOrder(const TYlayHdr* layout) {
    std::vector<TYlayForm*> fields;
    if (layout->feldAnz > 0) fields.reserve(static_cast<std::size_t>(layout->feldAnz));
    for (TYlayForm* f = layout->formPtr; f != nullptr; f = f->next) fields.push_back(f);
    return fields;
}

// The list with the top and bottom row of each field.
struct ListRows {
    std::vector<TYlayForm*> fields;
    std::vector<int> tops, bottoms;
};

// The list and its rows. A list in top order whose fields of one top stand
// in the order they were linked is made from the records in the order they
// lie in memory: a walk of the links would wait on each record in turn, at
// random places in a large layout.
ListRows ListWithRows(const TYlayHdr* layout) {
    ListRows list;
    std::vector<TYlayForm*> linked;
    if (!LayRecordsInLinkOrder(layout, linked)) {
        list.fields = FieldsInListOrder(layout);
        const std::size_t count = list.fields.size();
        list.tops.resize(count);
        list.bottoms.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            list.tops[i] = list.fields[i]->feld.feldRect.top;
            list.bottoms[i] = list.fields[i]->feld.feldRect.bottom;
        }
        return list;
    }
    const std::size_t count = linked.size();
    std::vector<int> tops(count), bottoms(count);
    for (std::size_t i = 0; i < count; ++i) {
        tops[i] = linked[i]->feld.feldRect.top;
        bottoms[i] = linked[i]->feld.feldRect.bottom;
    }
    const std::vector<std::size_t> order = StableOrderByKey(tops);
    list.fields.resize(count);
    list.tops.resize(count);
    list.bottoms.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        list.fields[k] = linked[order[k]];
        list.tops[k] = tops[order[k]];
        list.bottoms[k] = bottoms[order[k]];
    }
    assert(list.fields == FieldsInListOrder(layout));
    return list;
}

// Forms the clusters and rebuilds the list (see LayCluster); `list` holds
// the list before and its fields in the new order after. The work is done
// on arrays of the fields' rows, so that each field record is written once,
// whatever the order in which the records lie in memory.
void ClusterFields(TYlayHdr* layout, ListRows& list) {
    std::vector<TYlayForm*>& fields = list.fields;
    const std::vector<int>& tops = list.tops;
    const std::vector<int>& bottoms = list.bottoms;
    const std::size_t count = fields.size();
    const std::vector<std::size_t> order = StableOrderByKey(tops);  // list indices in top order
    std::vector<int> sortedTops(count), sortedBottoms(count);
    std::vector<std::size_t> place(count);  // where each field of the list stands in top order
    for (std::size_t k = 0; k < count; ++k) {
        sortedTops[k] = tops[order[k]];
        sortedBottoms[k] = bottoms[order[k]];
        place[order[k]] = k;
    }
    FreeFieldTree free(sortedBottoms);
    std::vector<std::int32_t> cluster(count, 0);
    std::vector<std::int16_t> shares(count, 0);  // clusterFlags bit 0
    std::vector<int> clusterTop{0};               // the top row of each cluster, by number
    std::int32_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (cluster[i] != 0) continue;
        cluster[i] = ++n;
        free.Take(place[i]);
        int top = tops[i], bottom = bottoms[i];
        for (;;) {
            const auto above =
                static_cast<std::size_t>(std::lower_bound(sortedTops.begin(), sortedTops.end(), bottom) - sortedTops.begin());
            const long found = free.Find(above, top);
            if (found < 0) break;
            free.Take(static_cast<std::size_t>(found));
            const std::size_t j = order[static_cast<std::size_t>(found)];
            cluster[j] = n;
            shares[j] = 1;
            shares[i] = 1;
            top = std::min(top, tops[j]);
            bottom = std::max(bottom, bottoms[j]);
        }
        clusterTop.push_back(top);
    }
    // Rebuild the list: clusters by their top (the earlier cluster first on
    // a tie), a cluster's fields in their old order. Both are stable counting
    // sorts: the cluster numbers by their top, then the fields by the rank of
    // their cluster.
    const std::vector<std::size_t> clusterOrder = StableOrderByKey(clusterTop);
    std::vector<int> rank(clusterTop.size());
    for (std::size_t k = 0; k < clusterOrder.size(); ++k) rank[clusterOrder[k]] = static_cast<int>(k);
    std::vector<int> fieldRank(count);
    for (std::size_t i = 0; i < count; ++i) fieldRank[i] = rank[static_cast<std::size_t>(cluster[i])];
    const std::vector<std::size_t> listOrder = StableOrderByKey(fieldRank);
    std::vector<TYlayForm*> rebuilt(count);
    TYlayForm* head = nullptr;
    TYlayForm** link = &head;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = listOrder[k];
        TYlayForm* f = fields[i];
        f->cluster = cluster[i];
        f->clusterFlags = shares[i];
        *link = f;
        link = &f->next;
        rebuilt[k] = f;
    }
    *link = nullptr;
    layout->formPtr = head;
    layout->layStat |= LAY_STAT_UNSORTED;  // a cluster's fields stay together, whatever their tops
    layout->lastPtr = count > 0 ? rebuilt.back() : nullptr;
    fields.swap(rebuilt);
}

// LayCluster for a render that goes on to walk the list: answers the list
// (after the rebuild when one was due) as an array.
std::vector<TYlayForm*> ClusteredFields(TYlayHdr* layout) {
    if (!(layout->layStat & LAY_STAT_RECLUSTER)) {
        const std::vector<TYlayForm*>* kept = LayListKept(layout);
        if (kept == nullptr) return FieldsInListOrder(layout);
        assert(*kept == FieldsInListOrder(layout));
        return *kept;
    }
    ListRows list = ListWithRows(layout);
    layout->layStat &= ~LAY_STAT_RECLUSTER;
    const bool trace = g_LayTraceInfo || g_LayTraceRender;
    if (trace) LayFeldListDump(layout, "Layout:");
    ClusterFields(layout, list);
    if (trace) LayFeldListDump(layout, "New list:");
    LayListKeep(layout, list.fields);
    return std::move(list.fields);
}

}  // namespace layrender

// A cluster is what grows from a field (in list order) by every field that
// overlaps the rows the cluster covers so far. The new list holds the
// clusters by their top row, each cluster's fields together in their old
// order.
KelErr LayCluster(TYlayHdr* layout) {
    if (layout == nullptr) return LAY_ERR_NULL;
    if (layout->layStat & LAY_STAT_RECLUSTER) layrender::ClusteredFields(layout);
    return KEL_OK;
}

// ---------------------------------------------------------------------------
// One field of a compact render
// ---------------------------------------------------------------------------
KelErr LayCompact(TYlayHdr* layout, TYlayForm* field, std::int16_t bottomLimit) {
    if (layout == nullptr || field == nullptr) return LAY_ERR_NULL;
    TYlayVarBlk* vb = layout->varBlk;
    if (vb == nullptr) return LAY_ERR_PARAM;
    TYgrPort* port = &layout->port;
    TYgrRect& fr = field->feld.feldRect;
    const std::int16_t sTop = fr.top, sBottom = fr.bottom;
    const int oldHeight = sBottom - sTop;
    const std::int16_t korr = vb->korrGesamt;
    layout->layStat |= LAY_STAT_UNSORTED;  // the field moves for the render
    fr.top = layrender::S16(sTop - korr);
    fr.bottom = layrender::S16(sBottom - korr);
    field->delta = korr;
    field->coor = 0;
    TYlayFeldParam prm;
    LayFeldParamGet(field, &prm);
    KelErr err = KEL_OK;
    const TYlayAttr a = field->feld.attr;
    if (prm.feldWidth < 1 || prm.feldHeight < 1) {
        // Nothing to draw: growth 0.
    } else if (a & LAY_ATTR_AUTOBIT) {
        // Measured at the height its content needs, then drawn there.
        const int border = prm.frameRect.bottom - prm.viewRect.bottom;
        const TYlayFtyp kind = field->feld.ftyp;
        bool draw = true;
        if (kind == LAY_FTYP_PIXEL) {
            // A picture takes its own height (across the writing direction).
            std::int16_t w = 0, h = 0;
            err = laycore::PictureSize(field, &w, &h);
            if (err == KEL_OK) {
                const int ph = (prm.angle & 1) ? w : h;
                fr.bottom = layrender::S16(fr.top + oldHeight + (ph - prm.feldHeight));
                if (fr.bottom - fr.top >= vb->dBottom) {
                    KEL_TRACE(KEL_MGR_LAY, 2, "icon passt nicht in bildspeicher: %d >= %d\n", fr.bottom - fr.top,
                              vb->dBottom);
                    err = LAY_ERR_NOT_IN_BUFFER;
                }
            }
        } else if (LayFeldIsText(field) && (LayFeldDataGet(field) == nullptr ||
                                            static_cast<const char*>(LayFeldDataGet(field))[0] == 0)) {
            KEL_TRACE(KEL_MGR_LAY, 4, "String ist leer\n");
            fr.bottom = fr.top;
            draw = false;
        } else {
            // The handler measures the content at the field's place (an AUTO or
            // GROW text is not cut at the field's height).
            const std::int16_t keepBottom = fr.bottom;
            TYgrRect need{0, 0, 0, 0};
            err = field->Show != nullptr ? field->Show(field, LAY_MSG_RECTGET, &need) : KEL_OK;
            if (err == LAY_ERR_MODE && !LayFeldIsText(field)) {
                // The kind has no size of its own (a clock face fits whatever
                // rectangle it gets): the field keeps its rectangle.
                KEL_TRACE(KEL_MGR_LAY, 4, " RECTGET not handled: %s keeps its size\n", LayFtypName(kind));
                err = KEL_OK;
                need = TYgrRect{0, 0, 0, 0};
            }
            if (err == KEL_OK && need.right > need.left && need.bottom > need.top) {
                fr.bottom = layrender::S16(need.bottom + border);
            } else {
                fr.bottom = LayFeldIsText(field) ? fr.top : keepBottom;
            }
            if (err == KEL_OK && kind == LAY_FTYP_CODE && fr.bottom - fr.top >= vb->dBottom) {
                KEL_TRACE(KEL_MGR_LAY, 2, "Code passt nicht in Bildspeicher: %d >= %d\n", fr.bottom - fr.top,
                          vb->dBottom);
                err = LAY_ERR_NOT_IN_BUFFER;
            }
        }
        int growth = (fr.bottom - fr.top) - oldHeight;
        if ((a & LAY_ATTR_GROWBIT) && growth < 0) {
            KEL_TRACE(KEL_MGR_LAY, 4, " nicht kleiner machen\n");
            growth = 0;
            fr.bottom = layrender::S16(fr.top + oldHeight);
        }
        if (err == KEL_OK) err = LayBspGet(layout, fr.bottom);
        if (err == KEL_OK && draw && fr.bottom > fr.top) {
            LayFeldParamGet(field, &prm);
            if (prm.feldWidth >= 1 && prm.feldHeight >= 1) err = layrender::DrawField(field, prm, a, true, false);
        }
        if (err == KEL_OK) field->coor = layrender::S16(growth);
    } else {
        // EMPTY or FIX: drawn at the shifted rectangle.
        err = LayBspGet(layout, bottomLimit);
        if (err == KEL_OK) {
            const TYlayAttr shade = (field->feld.fstat & LAY_FSTAT_INV) ? (a | LAY_ATTR_I) : a;
            err = layrender::DrawField(field, prm, shade, true, false);
        }
    }
    const int drawnBottom = fr.top + oldHeight + field->coor;
    if (g_LayTraceRender)
        KEL_TRACE(KEL_MGR_LAY, 1, "Render[%d]: %3d ... %3d (%3d)\n", field->feld.inhNr, fr.top, drawnBottom, field->coor);
    if (g_LayTraceInfo || g_LayTraceRender) layrender::DebugMarks(layout, fr, sBottom - korr, drawnBottom);
    fr.top = sTop;
    fr.bottom = sBottom;
    const int cap = std::min<int>(drawnBottom, port->portRect.bottom);
    if (cap > vb->mBottom) vb->mBottom = layrender::S16(cap);
    return err;
}

// ---------------------------------------------------------------------------
// LayRender
// ---------------------------------------------------------------------------
namespace layrender {

constexpr std::size_t kRecordsAhead = 96, kDataAhead = 48;

KelErr CompactRender(TYlayHdr* lay, TYlayVarBlk* vb, std::vector<std::int16_t>* cuts) {
    // The list as an array: the walks below read records that lie anywhere
    // in memory without waiting for each link in turn.
    const std::vector<TYlayForm*> fields = ClusteredFields(lay);
    const std::size_t count = fields.size();
    const bool noCorr = (lay->frame.attr & LAY_LATTR_NOCORR) != 0;
    const bool trace = g_LayTraceInfo || g_LayTraceRender;
    int korr = 0, prevBKorr = 0;
    // The records, and then their data, are asked for some fields ahead of
    // the cluster being drawn: a large layout's records lie far apart, and
    // each would otherwise be a wait of its own.
    std::size_t recordsAsked = 0, dataAsked = 0;
    std::size_t begin = 0;
    while (begin < count) {
        for (const std::size_t upTo = std::min(count, begin + kRecordsAhead); recordsAsked < upTo; ++recordsAsked) {
            const char* record = reinterpret_cast<const char*>(fields[recordsAsked]);
            __builtin_prefetch(record);
            __builtin_prefetch(record + 64);  // a record spans two cache lines
        }
        for (const std::size_t upTo = std::min(count, begin + kDataAhead); dataAsked < upTo; ++dataAsked)
            __builtin_prefetch(LayFeldDataGet(fields[dataAsked]));
        TYlayForm* first = fields[begin];
        std::size_t end = begin + 1;
        while (end < count && fields[end]->cluster == first->cluster) ++end;
        if (!noCorr) {
            korr += prevBKorr;
            if (trace) KEL_TRACE(KEL_MGR_LAY, 1, "bottom corr(%d): %d\n", first->cluster, prevBKorr);
        }
        int cTop = 32767, cBottom = -32767, cCnt = 0, aTop = 32767, aBottom = -32767, aCnt = 0;
        for (std::size_t k = begin; k < end; ++k) {
            TYlayForm* g = fields[k];
            cTop = std::min<int>(cTop, g->feld.feldRect.top);
            cBottom = std::max<int>(cBottom, g->feld.feldRect.bottom);
            ++cCnt;
            if (LayFeldOutput(g, vb->mask)) {
                aTop = std::min<int>(aTop, g->feld.feldRect.top);
                aBottom = std::max<int>(aBottom, g->feld.feldRect.bottom);
                ++aCnt;
            }
        }
        const int cNext = end < count ? fields[end]->feld.feldRect.top - cBottom : 0;
        int tKorr, bKorr;
        if (aTop < aBottom) {
            tKorr = aTop - cTop;
            bKorr = cBottom - aBottom;
        } else {
            tKorr = cBottom - cTop;
            bKorr = cNext;
        }
        if (!noCorr) {
            korr += tKorr;
            if (trace) KEL_TRACE(KEL_MGR_LAY, 1, "top corr(%d): %d\n", first->cluster, tKorr);
        }
        if (trace) {
            KEL_TRACE(KEL_MGR_LAY, 1, " maxBottom  = %d (orig)\n", lay->maxBottom);
            KEL_TRACE(KEL_MGR_LAY, 1, " mBottom    = %d (real)\n", vb->mBottom);
            KEL_TRACE(KEL_MGR_LAY, 1, " cPrev      = %d \n", prevBKorr);
            KEL_TRACE(KEL_MGR_LAY, 1, " cTop       = %d (orig)\n", cTop);
            KEL_TRACE(KEL_MGR_LAY, 1, " cBottom    = %d (orig)\n", cBottom);
            KEL_TRACE(KEL_MGR_LAY, 1, " cHeight    = %d (orig)\n", cBottom - cTop);
            KEL_TRACE(KEL_MGR_LAY, 1, " cCnt       = %d\n", cCnt);
            KEL_TRACE(KEL_MGR_LAY, 1, " cNext      = %d \n", cNext);
            KEL_TRACE(KEL_MGR_LAY, 1, " aTop       = %d (orig)\n", aTop);
            KEL_TRACE(KEL_MGR_LAY, 1, " aBottom    = %d (orig)\n", aBottom);
            KEL_TRACE(KEL_MGR_LAY, 1, " aCnt       = %d\n", aCnt);
            KEL_TRACE(KEL_MGR_LAY, 1, " tKorr      = %d\n", tKorr);
            KEL_TRACE(KEL_MGR_LAY, 1, " bKorr      = %d\n", bKorr);
            KEL_TRACE(KEL_MGR_LAY, 1, " korrGesamt = %d\n", korr);
        }
        vb->korrGesamt = S16(korr);
        // Rows above this cluster's first drawn row are final.
        if (aCnt > 0 && cuts != nullptr) cuts->push_back(S16(aTop - korr - lay->port.portBits.bounds.top));
        int kBottom = aTop;
        for (std::size_t k = begin; k < end; ++k) {
            TYlayForm* g = fields[k];
            if (LayFeldOutput(g, vb->mask) && (g->feld.fstat & vb->mask) && LayFeldContent(g)) {
                const KelErr err = LayCompact(lay, g, S16(aBottom - korr));
                kBottom = std::max<int>(kBottom, g->feld.feldRect.bottom + g->coor);
                if (err != KEL_OK) {
                    const KelErr answer = laycore::FieldError(err, lay, g, 1213, "LayRender");
                    if (answer != KEL_OK) return answer;
                }
            }
            g->feld.fstat &= static_cast<std::uint8_t>(~(LAY_FSTAT_MODIF | LAY_FSTAT_INV));
            lay->maxBottom = vb->mBottom;
        }
        if (aCnt > 0) {
            korr += aBottom - kBottom;
            if (trace) KEL_TRACE(KEL_MGR_LAY, 1, " middle corr(%d)= %d\n", first->cluster, aBottom - kBottom);
        }
        vb->korrGesamt = S16(korr);
        prevBKorr = bKorr;
        begin = end;
    }
    return KEL_OK;
}

KelErr PlainRender(TYlayHdr* lay, TYlayVarBlk* vb, int mode) {
    const std::int16_t bottom = lay->port.portRect.bottom;
    KelErr err = LayBspGet(lay, bottom);
    if (err != KEL_OK) return err;
    for (TYlayForm* f = lay->formPtr; f != nullptr; f = f->next) {
        f->coor = LAY_COOR_NONE;
        f->delta = 0;
        const KelErr e = LayFeldProcess(f, mode);
        if (e != KEL_OK) {
            const KelErr answer = laycore::FieldError(e, lay, f, 1368, "LayRender");
            if (answer != KEL_OK) return answer;
        }
    }
    LayPortFinish(lay);
    err = LayBlkPut(lay);
    vb->mBottom = bottom;
    lay->maxBottom = bottom;
    return err;
}

}  // namespace layrender

KelErr LayRender(TYlayHdr* layout, int mode, std::uintptr_t value, TYlayRenderCb callback) {
    if (layout == nullptr) return LAY_ERR_NULL;
    const TYlayAttr la = layout->frame.attr;
    const bool compact = (la & LAY_LATTR_COMPACTV) != 0;
    KEL_TRACE(KEL_MGR_LAY, 4, "LayRender(0x%8.8lx,%d,%p): \n", reinterpret_cast<unsigned long>(layout), mode,
              reinterpret_cast<void*>(callback));
    if (g_LayTraceInfo) {
        KEL_TRACE(KEL_MGR_LAY, 1, "COMPACTV= %s\n", compact ? "Y" : "N");
        KEL_TRACE(KEL_MGR_LAY, 1, "STIL1= %s\n", (la & LAY_LATTR_STIL1) ? "Y" : "N");
        KEL_TRACE(KEL_MGR_LAY, 1, "MOD= %s\n", mode == LAY_MOD ? "Y" : "N");
    }
    TYlayVarBlk* vb = LayVarBlkAlloc(layout, mode);
    if (vb == nullptr) return LAY_ERR_NO_MEMORY;
    vb->callback = callback;
    vb->value = value;
    vb->id = static_cast<std::int16_t>(layrender::g_renderId++);
    vb->stil1 = (la & LAY_LATTR_STIL1) ? 1 : 0;
    vb->rotate = (la & LAY_LATTR_ROTATE) ? 1 : 0;
    std::uint64_t timer = 0;
    if (g_LayTraceTime) GrTimeStart(&timer);

    KelErr err;
    if (compact) {
        std::vector<std::int16_t> cuts;
        err = layrender::CompactRender(layout, vb, vb->rotate ? nullptr : &cuts);
        if (err == KEL_OK) {
            // The rows leave band by band, cut where a cluster begins.
            for (std::int16_t cut : cuts) {
                err = laycore::BlkPutTo(layout, cut);
                if (err != KEL_OK) break;
            }
            if (err == KEL_OK) err = LayBlkPut(layout);
        }
    } else {
        err = layrender::PlainRender(layout, vb, mode);
    }

    if (g_LayTraceTime) {
        GrTimeStop(&timer);
        GrTimeTrace("LayRender", timer);
    }
    if (g_LayTraceInfo) {
        LayGrLineDotted(&layout->port, vb->mBottom);
        KEL_TRACE(KEL_MGR_LAY, 1, "maxBottom=%d\n", layout->maxBottom);
    }
    if (la & LAY_LATTR_STATCLEAR) LayStatusClear(layout);
    if (g_LayTraceInfo || g_LayTraceSave) {
        // "l%03d.bmp" by a running number that never replaces an earlier dump.
        const kov::NumberedName form{"l", 3, ".bmp"};
        laycore::LayoutDump(layout, nullptr, &form);
    }
    LayVarBlkFree(vb, layout);
    return err;
}

KelErr LayGrLineDotted(TYgrPort* port, std::int16_t y) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    const TYgrPenInfo saved = port->pnInfo;
    GrPenNormal(port);
    for (int x = port->portRect.left; x < port->portRect.right; x += 4) {
        const TYgrRect r{static_cast<std::int16_t>(x), y, static_cast<std::int16_t>(x + 2), static_cast<std::int16_t>(y + 1)};
        GrRectPaint(port, &r);
    }
    port->pnInfo = saved;
    return KEL_OK;
}
