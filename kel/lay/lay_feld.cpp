// Layout fields: definition defaults, creation, list maintenance, attributes,
// data ownership and activation.
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "kel/code/code.h"
#include "kel/lay/lay.h"
#include "kel/lay/lay_core_internal.h"
#include "kel/lay/lay_text.h"
#include "kel/mem/mem.h"
#include "kel/rsc/rsc.h"
#include "kel/trace/trace.h"

KelErr LayFeldDefault(TYlayFeldDef* def) {
    if (def == nullptr) return LAY_ERR_PARAM;
    *def = TYlayFeldDef{};
    def->ftyp = LAY_FTYP_TEXT;
    def->feldRect = TYgrRect{0, 0, 128, 100};
    def->groesse = 12;
    def->font = 0x500C;
    def->attr = 0x400000;
    def->dataLen = -1;
    return KEL_OK;
}

// The last field of each top in a list that is in top order: where a new
// field goes is found in log n instead of by a walk, so that a layout whose
// fields come in any order costs what its fields cost.
struct LayTopIndex {
    std::map<std::int16_t, TYlayForm*> lastOfTop;
};

// The field records of a layout: taken from blocks that lie together, so
// that a walk over a large layout's fields reads few pages whatever order
// its list has, and freed at once with the layout. A record whose field is
// freed waits for the next new field of the layout; until then a checking
// build marks it as unaddressable. Each block starts on a cache line, so
// that a record spans exactly two.
struct LayRecordStore {
    static constexpr std::size_t kFirstBlock = 16, kLargestBlock = 512;  // 512 records stay below the allocator's own mapping size
    static constexpr std::size_t kLine = 64;
    struct Block {
        void* memory;       // from the memory manager, zeroed
        TYlayForm* first;   // its first record, on a cache line
        std::size_t size;   // records it holds
    };
    std::vector<Block> blocks;
    std::size_t lastUsed = 0;  // records taken from the last block
    std::vector<TYlayForm*> spare;
    bool freeingAll = false;   // the layout is being freed: no record is kept for reuse
    // While set, the list holds its fields by top, fields of one top by
    // their link numbers (as linking into a sorted list leaves them), so
    // that the list's order can be made from the records in the order they
    // lie in (LayRecordsInListOrder).
    bool listByTopAndLink = true;
    std::uint32_t lastLink = 0;  // the last link number given
    std::size_t listLength = 0;  // fields in the list
    bool linkNumbersRunOut = false;  // a field was linked without a number
    // The list as the last cluster rebuild left it, while nothing changed it.
    std::vector<TYlayForm*> keptList;
    bool listKept = false;
    void ListChanged() {
        listKept = false;
        keptList.clear();
    }
    ~LayRecordStore() {
        for (TYlayForm* f : spare) ASAN_UNPOISON_MEMORY_REGION(f, sizeof(TYlayForm));
        for (const Block& block : blocks) KEL_MEM_FREE(1, block.memory);
    }
    // The records taken so far of each block, in the order they lie in.
    template <typename F>
    void ForEachTaken(F&& f) const {
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const std::size_t used = b + 1 == blocks.size() ? lastUsed : blocks[b].size;
            for (std::size_t i = 0; i < used; ++i) f(blocks[b].first + i);
        }
    }
};

namespace layfeld {

// A zeroed record of the layout; a failure is the memory manager's.
KelErr RecordTake(TYlayHdr* lay, TYlayForm** out) {
    *out = nullptr;
    if (lay->records == nullptr) lay->records = new (std::nothrow) LayRecordStore;
    LayRecordStore* store = lay->records;
    if (store == nullptr) return LAY_ERR_NO_MEMORY;
    if (!store->spare.empty()) {
        TYlayForm* f = store->spare.back();
        store->spare.pop_back();
        ASAN_UNPOISON_MEMORY_REGION(f, sizeof(TYlayForm));
        *f = TYlayForm{};
        *out = f;
        return KEL_OK;
    }
    if (store->blocks.empty() || store->lastUsed == store->blocks.back().size) {
        const std::size_t size = store->blocks.empty()
                                     ? LayRecordStore::kFirstBlock
                                     : std::min(2 * store->blocks.back().size, LayRecordStore::kLargestBlock);
        void* memory = nullptr;
        const KelErr err = KEL_MEM_CALLOC(1, size * sizeof(TYlayForm) + LayRecordStore::kLine, &memory);
        if (err != KEL_OK) return err;
        const auto at = reinterpret_cast<std::uintptr_t>(memory);
        auto* first = reinterpret_cast<TYlayForm*>((at + LayRecordStore::kLine - 1) & ~(LayRecordStore::kLine - 1));
        store->blocks.push_back({memory, first, size});
        store->lastUsed = 0;
    }
    *out = store->blocks.back().first + store->lastUsed++;
    return KEL_OK;
}

// Gives a freed field's record back to its layout.
void RecordGive(TYlayHdr* lay, TYlayForm* f) {
    if (lay->records->freeingAll) return;  // its block goes with the layout
    lay->records->spare.push_back(f);
    ASAN_POISON_MEMORY_REGION(f, sizeof(TYlayForm));
}

LayTopIndex& TopIndex(TYlayHdr* lay) {
    if (lay->topIndex == nullptr) {
        lay->topIndex = new LayTopIndex;
        for (TYlayForm* f = lay->formPtr; f != nullptr; f = f->next) lay->topIndex->lastOfTop[f->feld.feldRect.top] = f;
    }
    return *lay->topIndex;
}

// Links a field into a list that may be out of top order: after all fields
// that lie at or above it up to the first that lies below. The whole list is
// walked to find its last field and whether it is in top order now; when it
// is, the index is made anew.
void LinkByWalk(TYlayHdr* lay, TYlayForm* field) {
    const std::int16_t top = field->feld.feldRect.top;
    TYlayForm** at = &lay->formPtr;
    while (*at != nullptr && (*at)->feld.feldRect.top <= top) at = &(*at)->next;
    field->next = *at;
    *at = field;
    bool sorted = true;
    TYlayForm* last = lay->formPtr;
    for (; last->next != nullptr; last = last->next) {
        if (last->next->feld.feldRect.top < last->feld.feldRect.top) sorted = false;
    }
    lay->lastPtr = last;
    LayTopIndexFree(lay);
    if (sorted) lay->layStat &= ~LAY_STAT_UNSORTED;
}

// Links a field into a list in top order, behind every field of its top.
void LinkSorted(TYlayHdr* lay, TYlayForm* field) {
    const std::int16_t top = field->feld.feldRect.top;
    LayTopIndex& index = TopIndex(lay);
    if (lay->lastPtr->feld.feldRect.top <= top) {
        lay->lastPtr->next = field;
        lay->lastPtr = field;
    } else if (lay->formPtr->feld.feldRect.top > top) {
        field->next = lay->formPtr;
        lay->formPtr = field;
    } else {
        auto above = index.lastOfTop.upper_bound(top);  // not the first: a field lies at or above
        TYlayForm* before = (--above)->second;
        field->next = before->next;
        before->next = field;
    }
    index.lastOfTop[top] = field;
}

}  // namespace layfeld

void LayRecordStoreFreeingAll(TYlayHdr* layout, bool all) {
    if (layout != nullptr && layout->records != nullptr) layout->records->freeingAll = all;
}

namespace layfeld {

// Frees what a field owns besides its record, as LayFeldFree0 does.
KelErr FieldOwnedFree(TYlayForm* field) {
    KEL_TRACE(KEL_MGR_LAY, 4, "LayFeldFree0(%p): inhNr=%d \n", static_cast<void*>(field), field->feld.inhNr);
    const KelErr err = LayFeldDataFree(field);
    if (err != KEL_OK) return err;
    LayTextResumeRelease(field);
    return KEL_OK;
}

// The list without the fields whose records were freed (link number 0).
void ListDropFreed(TYlayHdr* lay) {
    TYlayForm** at = &lay->formPtr;
    TYlayForm* last = nullptr;
    while (*at != nullptr) {
        TYlayForm* f = *at;
        if (f->linkNumber == 0) {
            *at = f->next;
            --lay->records->listLength;
            --lay->feldAnz;
        } else {
            last = f;
            at = &f->next;
        }
    }
    lay->lastPtr = last;
    lay->records->ListChanged();
    LayTopIndexFree(lay);
    lay->layStat |= LAY_STAT_RECLUSTER;
}

}  // namespace layfeld

KelErr LayFieldsFreeAll(TYlayHdr* layout) {
    LayRecordStore* store = layout->records;
    if (store == nullptr || store->linkNumbersRunOut) {
        // Field by field along the list.
        while (layout->formPtr != nullptr) {
            const KelErr err = LayFeldFree0(layout->formPtr);
            if (err != KEL_OK) return err;
        }
        return KEL_OK;
    }
    // In the order the records lie in memory: a walk of the list would wait
    // on each record in turn. A record that waits for reuse is not in the
    // list (its link number is 0); it is read here, and made unaddressable
    // again when the layout stays.
    for (TYlayForm* f : store->spare) ASAN_UNPOISON_MEMORY_REGION(f, sizeof(TYlayForm));
    KelErr err = KEL_OK;
    std::size_t freed = 0;
    store->ForEachTaken([&](TYlayForm* f) {
        if (err != KEL_OK || f->linkNumber == 0) return;
        err = layfeld::FieldOwnedFree(f);
        if (err != KEL_OK) return;
        f->linkNumber = 0;
        ++freed;
    });
    // Fields linked from elsewhere than the store are freed along the list.
    for (TYlayForm* f = layout->formPtr; err == KEL_OK && freed != store->listLength && f != nullptr; f = f->next) {
        if (f->linkNumber == 0) continue;
        err = layfeld::FieldOwnedFree(f);
        if (err == KEL_OK) {
            f->linkNumber = 0;
            ++freed;
        }
    }
    if (err != KEL_OK) {
        // The layout keeps the fields not yet freed, in their order.
        layfeld::ListDropFreed(layout);
        for (TYlayForm* f : store->spare) ASAN_POISON_MEMORY_REGION(f, sizeof(TYlayForm));
        return err;
    }
    layout->formPtr = layout->lastPtr = nullptr;
    layout->feldAnz = 0;
    store->listLength = 0;
    store->ListChanged();
    return KEL_OK;
}

bool LayRecordsInLinkOrder(const TYlayHdr* layout, std::vector<TYlayForm*>& fields) {
    fields.clear();
    const LayRecordStore* store = layout->records;
    // A freed field's record is unaddressable in a checking build: while
    // one waits for reuse, the list is walked instead.
    if (store == nullptr || !store->listByTopAndLink || (layout->layStat & LAY_STAT_UNSORTED) || !store->spare.empty())
        return false;
    fields.reserve(store->listLength);
    bool ascending = true;
    std::uint32_t last = 0;
    store->ForEachTaken([&](TYlayForm* f) {
        if (f->linkNumber == 0) return;  // not in the list
        ascending = ascending && f->linkNumber > last;
        last = f->linkNumber;
        fields.push_back(f);
    });
    // A field linked from elsewhere than the store is not among them.
    if (fields.size() != store->listLength) return false;
    // Records taken again after a free lie before later ones.
    if (!ascending)
        std::sort(fields.begin(), fields.end(),
                  [](const TYlayForm* a, const TYlayForm* b) { return a->linkNumber < b->linkNumber; });
    return true;
}

void LayListKeep(TYlayHdr* layout, const std::vector<TYlayForm*>& fields) {
    LayRecordStore* store = layout->records;
    if (store == nullptr) return;
    try {
        store->keptList = fields;
        store->listKept = true;
    } catch (const std::bad_alloc&) {
        store->ListChanged();  // walked next time
    }
}

const std::vector<TYlayForm*>* LayListKept(const TYlayHdr* layout) {
    const LayRecordStore* store = layout->records;
    return store != nullptr && store->listKept ? &store->keptList : nullptr;
}

void LayRecordStoreFree(TYlayHdr* layout) {
    if (layout == nullptr) return;
    delete layout->records;
    layout->records = nullptr;
}

void LayTopIndexFree(TYlayHdr* layout) {
    if (layout == nullptr) return;
    delete layout->topIndex;
    layout->topIndex = nullptr;
}

KelErr LayFeldLink(TYlayForm* field) {
    if (field == nullptr || field->layPtr == nullptr) return LAY_ERR_NULL;
    TYlayHdr* lay = field->layPtr;
    if (lay->records == nullptr) lay->records = new (std::nothrow) LayRecordStore;
    LayRecordStore* store = lay->records;
    if (store == nullptr) return LAY_ERR_NO_MEMORY;
    field->next = nullptr;
    store->ListChanged();
    if (lay->formPtr == nullptr) store->listByTopAndLink = true;  // an empty list is in any order
    if (lay->frame.attr & LAY_ATTR_NOSORT) {
        if (lay->formPtr == nullptr) lay->formPtr = field;
        else lay->lastPtr->next = field;
        lay->lastPtr = field;
        lay->layStat |= LAY_STAT_UNSORTED;
        store->listByTopAndLink = false;
    } else if (lay->formPtr == nullptr) {
        lay->formPtr = field;
        lay->lastPtr = field;
        lay->layStat &= ~LAY_STAT_UNSORTED;
        LayTopIndexFree(lay);
    } else if (!(lay->layStat & LAY_STAT_UNSORTED)) {
        layfeld::LinkSorted(lay, field);
    } else {
        layfeld::LinkByWalk(lay, field);
        store->listByTopAndLink = false;  // its fields of one top may stand in any order
    }
    // Numbers run up to the last one a 32-bit word holds; past it the
    // list's order is no longer told by them.
    if (store->lastLink == UINT32_MAX) store->linkNumbersRunOut = true;
    else field->linkNumber = ++store->lastLink;
    if (store->linkNumbersRunOut) store->listByTopAndLink = false;
    ++store->listLength;
    ++lay->feldAnz;
    return KEL_OK;
}

KelErr LayFeldUnlink(TYlayForm* field) {
    if (field == nullptr || field->layPtr == nullptr) return LAY_ERR_NULL;
    TYlayHdr* lay = field->layPtr;
    TYlayForm** at = &lay->formPtr;
    TYlayForm* before = nullptr;
    while (*at != nullptr && *at != field) {
        before = *at;
        at = &(*at)->next;
    }
    if (*at == nullptr) return LAY_ERR_NULL;  // not in this layout's list
    *at = field->next;
    field->next = nullptr;
    field->linkNumber = 0;
    if (lay->records != nullptr) {
        --lay->records->listLength;
        lay->records->ListChanged();
    }
    // Only the last field's removal moves the end of the list; removing
    // fields from the front (as freeing a layout does) needs no walk.
    if (lay->lastPtr == field) lay->lastPtr = before;
    if (lay->topIndex != nullptr && !(lay->layStat & LAY_STAT_UNSORTED)) {
        const std::int16_t top = field->feld.feldRect.top;
        const auto entry = lay->topIndex->lastOfTop.find(top);
        if (entry != lay->topIndex->lastOfTop.end() && entry->second == field) {
            if (before != nullptr && before->feld.feldRect.top == top) entry->second = before;
            else lay->topIndex->lastOfTop.erase(entry);
        }
    }
    --lay->feldAnz;
    lay->layStat |= LAY_STAT_RECLUSTER;
    return KEL_OK;
}

KelErr LayFeldPut(TYlayHdr* layout, const TYlayFeldDef* def, TYlayForm** handle) {
    if (handle == nullptr) return LAY_ERR_PARAM;
    *handle = nullptr;
    KelErr err = LayLock();
    if (err != KEL_OK) return err;
    laycore::ScopeExit unlock([] { LayUnlock(); });
    if (layout == nullptr) return LAY_ERR_NULL;
    layout->layStat |= LAY_STAT_RECLUSTER;

    TYlayForm* f = nullptr;
    err = layfeld::RecordTake(layout, &f);
    if (err != KEL_OK) return err;
    TYlayFeldDef d;
    if (def != nullptr) {
        d = *def;
    } else {
        d = TYlayFeldDef{};
        d.ftyp = LAY_FTYP_TEXT;
        d.inhNr = 82;
        d.feldRect = layout->port.portRect;
        d.groesse = 12;
        d.font = 0x500C;
        d.dataLen = -1;
    }
    f->layPtr = layout;
    f->feld.inhNr = d.inhNr;
    f->feld.ftyp = d.ftyp;
    f->feld.feldRect = d.feldRect;
    f->feld.attr = d.attr;
    f->feld.groesse = d.groesse;
    f->feld.font = d.font;
    f->feld.wordB = d.wordB;
    f->feld.fgColor = d.fgColor;
    f->feld.fgPatt = d.fgPatt;
    f->feld.data = d.data;
    f->feld.wordA = d.wordA;
    f->feld.format = d.format;
    f->dataLen = d.data != nullptr ? d.dataLen : -1;
    if ((d.ftyp == LAY_FTYP_TEXT || d.ftyp == LAY_FTYP_TEXTSIMPLE) && d.groesse == 0)
        f->feld.groesse = static_cast<std::int16_t>(d.font & 0x3FF);
    f->Show = LayFeldKindHandlerGet(d.ftyp);
    LayFeldLink(f);
    *handle = f;
    if (g_LayTraceInfo || g_LayTraceInit) {
        KEL_TRACE(KEL_MGR_LAY, 1, " LayFeldPut: feldHdl=0x%8.8lx,err=%d\n", reinterpret_cast<unsigned long>(f), 0);
        KEL_TRACE(KEL_MGR_LAY, 1, " feldAnz: %d\n", layout->feldAnz);
    }
    return KEL_OK;
}

KelErr LayFeldFree0(TYlayForm* field) {
    if (field == nullptr) return LAY_ERR_NULL;
    KEL_TRACE(KEL_MGR_LAY, 4, "LayFeldFree0(%p): inhNr=%d \n", static_cast<void*>(field), field->feld.inhNr);
    KelErr err = LayFeldDataFree(field);
    if (err != KEL_OK) return err;
    TYlayHdr* layout = field->layPtr;
    err = LayFeldUnlink(field);
    if (err != KEL_OK) return err;
    LayTextResumeRelease(field);
    layfeld::RecordGive(layout, field);
    return KEL_OK;
}

KelErr LayFeldRectSet(TYlayForm* field, const TYgrRect* rect) {
    if (field == nullptr) return LAY_ERR_NULL;
    if (rect == nullptr) return LAY_ERR_PARAM;
    // A new top may break the list's top order.
    if (rect->top != field->feld.feldRect.top && field->layPtr != nullptr)
        field->layPtr->layStat |= LAY_STAT_UNSORTED;
    field->feld.feldRect = *rect;
    return KEL_OK;
}

KelErr LayFeldFgPattSet(TYlayForm* field, std::int16_t pattern) {
    if (field == nullptr) return LAY_ERR_NULL;
    field->feld.fgPatt = pattern;
    return KEL_OK;
}

KelErr LayFeldAttrSet(TYlayForm* field, TYlayAttr mask, TYlayAttr value) {
    if (field == nullptr) return LAY_ERR_NULL;
    field->feld.attr = (value & mask) | (field->feld.attr & ~mask);
    return KEL_OK;
}

KelErr LayFeldFlagSet(TYlayForm* field, std::uint32_t bits) {
    if (field == nullptr) return LAY_ERR_NULL;
    field->feld.flags |= bits;
    return KEL_OK;
}

KelErr LayFeldFlagClear(TYlayForm* field, std::uint32_t bits) {
    if (field == nullptr) return LAY_ERR_NULL;
    field->feld.flags &= ~bits;
    return KEL_OK;
}

namespace layfeld {
bool OwnsData(const TYlayForm* f) { return (f->feld.fstat & LAY_FSTAT_MEM) || (f->feld.attr & LAY_ATTR_MEM); }
bool IsPicture(const TYlayForm* f) { return f->feld.ftyp == LAY_FTYP_PIXEL && !(f->feld.attr & LAY_ATTR_CSTIL); }
// A picture's or region's data below 0x10000 is the id of a resource of the
// program's tables, not a pointer: it is kept as it is (never read, copied or
// freed here) and looked up when the field is drawn.
bool IsRscId(const TYlayForm* f, const void* data) {
    const auto v = reinterpret_cast<std::uintptr_t>(data);
    return data != nullptr && v < 0x10000 && (IsPicture(f) || f->feld.ftyp == LAY_FTYP_RGN);
}
}  // namespace layfeld

KelErr LayFeldDataSize(const TYlayForm* field, const void* data, std::int32_t* size) {
    if (size) *size = 0;
    if (field == nullptr) return LAY_ERR_NULL;
    if (data == nullptr) return LAY_ERR_PARAM;
    std::int32_t n = 0;
    if (layfeld::IsRscId(field, data)) {
        // Measured from the resource the id names.
        void* p = nullptr;
        const std::uint32_t type = field->feld.ftyp == LAY_FTYP_RGN ? RscType('R', 'G', 'N', ' ') : RscType('I', 'C', 'O', 'N');
        const KelErr err = laycore::LayRscFind(type, static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(data)), &p);
        if (err != KEL_OK) return err;
        if (p == nullptr) return LAY_ERR_PARAM;
        data = p;
    }
    const auto* b = static_cast<const std::uint8_t*>(data);
    switch (field->feld.ftyp) {
        case LAY_FTYP_CODE: n = static_cast<std::int32_t>(sizeof(TYcodeBlk)); break;
        case LAY_FTYP_TEXT:
        case LAY_FTYP_TEXT5:
        case LAY_FTYP_TEXTSIMPLE: n = static_cast<std::int32_t>(std::strlen(static_cast<const char*>(data)) + 1); break;
        case LAY_FTYP_RGN: n = laycore::Be16(b); break;
        case LAY_FTYP_PIXEL:
            if (field->feld.attr & LAY_ATTR_CSTIL) {
                n = static_cast<std::int32_t>(std::strlen(static_cast<const char*>(data)) + 1);
            } else {
                const int w = laycore::Be16(b), h = laycore::Be16(b + 2);
                n = w > 0 ? h * (((w - 1) >> 4) * 2 + 2) + 4 : 4;
            }
            break;
        default: n = 0; break;
    }
    if (size) *size = n;
    return KEL_OK;
}

KelErr LayFeldDataFree(TYlayForm* field) {
    if (field == nullptr) return LAY_ERR_NULL;
    if (!layfeld::OwnsData(field)) return KEL_OK;
    if (field->feld.ftyp == LAY_FTYP_UHR) {
        if (field->Show == nullptr) return LAY_ERR_PARAM;
        const KelErr err = field->Show(field, LAY_MSG_FREE, nullptr);
        field->dataPtr = nullptr;
        field->dataLen = -1;
        return err;
    }
    if (field->dataPtr != nullptr && !layfeld::IsRscId(field, field->dataPtr)) {
        if (field->feld.ftyp == LAY_FTYP_CODE) CodeBlkFree(static_cast<TYcodeBlk*>(field->dataPtr));
        else KEL_MEM_FREE(1, field->dataPtr);
    }
    field->dataPtr = nullptr;
    field->dataLen = -1;
    return KEL_OK;
}

KelErr LayFeldDataPut(TYlayForm* field, std::int32_t length, const void* data) {
    if (field == nullptr) return LAY_ERR_NULL;
    const TYlayFtyp kind = field->feld.ftyp;
    if (layfeld::IsRscId(field, data)) {
        const KelErr err = LayFeldDataFree(field);
        if (err != KEL_OK) return err;
        field->dataPtr = const_cast<void*>(data);
        field->dataLen = -1;
        return LayFeldAktivShow(field);
    }
    // Pictures and regions from outside travel with their true length, and
    // their header must agree with it.
    if (data != nullptr && (layfeld::IsPicture(field) || kind == LAY_FTYP_RGN)) {
        if (length < 0) return LAY_ERR_PARAM;
        const auto* b = static_cast<const std::uint8_t*>(data);
        const KelErr bad = kind == LAY_FTYP_RGN ? LayRgnCheck(b, static_cast<std::size_t>(length))
                                                : LayIconCheck(b, static_cast<std::size_t>(length), nullptr, nullptr);
        if (bad != KEL_OK) return bad;
    }
    if (!layfeld::OwnsData(field)) {
        field->dataPtr = const_cast<void*>(data);
        field->dataLen = data != nullptr ? length : -1;
        return LayFeldAktivShow(field);
    }
    KelErr err = LayFeldDataFree(field);
    if (err != KEL_OK) return err;
    if (data != nullptr) {
        if (kind == LAY_FTYP_UHR) {
            if (field->Show == nullptr) return LAY_ERR_PARAM;
            err = field->Show(field, LAY_MSG_DATA, const_cast<void*>(data));
            if (err != KEL_OK) return err;
        } else if (kind == LAY_FTYP_CODE) {
            field->dataPtr = CodeBlkCopy(static_cast<const TYcodeBlk*>(data), nullptr, nullptr);
            if (field->dataPtr == nullptr) return CODE_MEM_E;
            field->dataLen = static_cast<std::int32_t>(sizeof(TYcodeBlk));
        } else {
            if (length < 0) LayFeldDataSize(field, data, &length);
            if (length > 0) {
                // A byte more than given, and 0: a text whose length left
                // out its terminator ends in its copy as it ended outside.
                char* copy = nullptr;
                err = KEL_MEM_ALLOC(1, static_cast<std::size_t>(length) + 1, &copy);
                if (err != KEL_OK) return err;
                std::memcpy(copy, data, static_cast<std::size_t>(length));
                copy[length] = 0;
                field->dataPtr = copy;
                field->dataLen = length;
            }
        }
    }
    return LayFeldAktivShow(field);
}

KelErr LayFeldDataSet(TYlayForm* field, const void* data) { return LayFeldDataPut(field, -1, data); }

const void* LayFeldDataGet(const TYlayForm* field) {
    if (field == nullptr) return nullptr;
    return field->dataPtr != nullptr ? field->dataPtr : field->feld.data;
}

std::int32_t LayFeldDataLenGet(const TYlayForm* field) {
    if (field == nullptr || LayFeldDataGet(field) == nullptr) return -1;
    return field->dataLen;
}

KelErr LayFeldAktiv(TYlayForm* field) { return LayFeldAktivShow(field); }

KelErr LayFeldAktivShow(TYlayForm* field) {
    if (field == nullptr) return LAY_ERR_NULL;
    field->feld.fstat |= LAY_FSTAT_MODIF | LAY_FSTAT_MODIFALL;
    if (field->feld.attr & LAY_ATTR_SHOW) {
        KEL_TRACE(KEL_MGR_LAY, 4, "LayFeldShow(%u):\n", static_cast<unsigned>(field->feld.inhNr));
        return LayFeldProcess(field, LAY_MOD);
    }
    return KEL_OK;
}

TYgrPort* LayFeldPortGet(TYlayForm* field) {
    return field != nullptr && field->layPtr != nullptr ? &field->layPtr->port : nullptr;
}
std::int16_t LayFeldNrGet(const TYlayForm* field) { return field != nullptr ? field->feld.inhNr : 0; }
std::int16_t LayFieldInhNrGet(const TYlayForm* field) { return LayFeldNrGet(field); }
