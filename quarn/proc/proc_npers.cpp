// The non-persistent key/value store (layout in proc_npers.h).
#include "quarn/proc/proc_npers.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <string>

#include "quarn/proc/proc_hdl.h"
#include "quarn/proc/proc_heap_trace.h"
#include "quarn/proc/proc_lock.h"
#include "quarn/proc/proc_shm.h"
#include "quarn/proc/proc_stack.h"
#include "quarn/proc/proc_start.h"
#include "quarn/proc/proc_store_seg.h"
#include "quarn/proc/proc_trace_hook.h"

namespace proc_npers_impl {

constexpr int kMode = PROC_VHEAP_ACCESS_LOCAL;
// A key whose hash leaves remainder 2 has its chain head in slot 200, which is byte 800 of the
// slot block.
constexpr std::uint32_t kSlotStride = 100;  // chain k uses slot k * 100
// The longest text has 65534 characters: with its NUL it takes 65535 bytes, the largest size a u16
// field can hold.
constexpr std::uint32_t kMaxText = 0xFFFF;  // sizes are u16 including the NUL

// Decoded form of one stored entry. Links and texts are heap handles, not addresses, so they mean
// the same in every process that maps the segment. Handle 0 ends a chain.
struct Entry {
    ProcMemHdl next = 0;
    ProcMemHdl prev = 0;
    ProcMemHdl key = 0;
    std::uint16_t keySize = 0;
    std::uint16_t flag = 0;
    ProcMemHdl value = 0;
    std::uint16_t valueSize = 0;
};

struct LocalNode {
    std::string key;
    std::string value;
    std::uint16_t flag = 1;
};

// The state of this process. The flag open says that heap can be used. It is separate from
// lockOpen of the base, because an attached heap is open without any store lock.
struct StoreState : ProcStoreSeg {
    ProcVHeap heap{};
    bool open = false;
    std::array<std::list<LocalNode>, PROC_NPERS_CHAINS> local;
    std::mutex localMutex;  // the private table is shared by the threads of the process
};

StoreState& State() {
    static StoreState state;
    return state;
}

// The base is divided by 100, so 700 to 799 share one text: 700 / 100 = 7 gives "0x00000007". The
// fixed width matters, since with it no module's text can be the beginning of another's, and a
// prefix search stays within one module.
std::string ModuleText(std::uint16_t moduleBase) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%8.8lx", static_cast<unsigned long>(moduleBase / 100));
    return text;
}

// Joins the parts without a separator: base 700, "srv." and "port" give "0x00000007srv.port". A
// null part adds nothing, just like an empty one.
std::string MakeKey(std::uint16_t moduleBase, const char* prefix, const char* name) {
    std::string key = ModuleText(moduleBase);
    if (prefix != nullptr) key += prefix;
    if (name != nullptr) key += name;
    return key;
}

bool StartsWith(const std::string& text, const std::string& head) {
    return text.size() >= head.size() && text.compare(0, head.size(), head) == 0;
}

// An upper bound on the entries a heap can hold: a walk longer than this loops.
std::uint32_t MaxEntries(const ProcVHeap* heap) { return heap->size / (PROC_NPERS_ENTRY_SIZE + 4) + 1; }

// Holds the store lock (none while the store runs over an attached heap).
class StoreLock : public ProcStoreSegLock {
public:
    // Users test Result() before they touch the heap, because the lock may not have been obtained.
    StoreLock() : ProcStoreSegLock(State().lockRec, PROC_NPERS_ERR) {}
};

KelErr SlotGet(ProcVHeap* heap, std::uint32_t slot, ProcMemHdl* out) {
    return ProcVHeapMemReadLe32(PROC_NPERS_SLOTS_HDL, slot * 4, out, kMode, heap) == 0 ? KelErr(0) : PROC_NPERS_ERR;
}

KelErr SlotSet(ProcVHeap* heap, std::uint32_t slot, ProcMemHdl value) {
    return ProcVHeapMemWriteLe32(PROC_NPERS_SLOTS_HDL, slot * 4, value, kMode, heap) == 0 ? KelErr(0)
                                                                                           : PROC_NPERS_ERR;
}

// Takes the fields from fixed offsets in little-endian order, so the stored layout does not depend
// on how the compiler pads Entry. Handle 0 is the end mark and is refused as an entry.
KelErr EntryRead(ProcVHeap* heap, ProcMemHdl hdl, Entry* e) {
    std::uint8_t b[PROC_NPERS_ENTRY_SIZE];
    if (hdl == 0 || ProcVHeapMemRead(hdl, 0, b, sizeof b, nullptr, kMode, heap) != 0) return PROC_NPERS_ERR;
    e->next = ProcHeapGetLe32(b + PROC_NPERS_E_NEXT);
    e->prev = ProcHeapGetLe32(b + PROC_NPERS_E_PREV);
    e->key = ProcHeapGetLe32(b + PROC_NPERS_E_KEY);
    e->keySize = ProcHeapGetLe16(b + PROC_NPERS_E_KEY_SIZE);
    e->flag = ProcHeapGetLe16(b + PROC_NPERS_E_FLAG);
    e->value = ProcHeapGetLe32(b + PROC_NPERS_E_VALUE);
    e->valueSize = ProcHeapGetLe16(b + PROC_NPERS_E_VALUE_SIZE);
    return 0;
}

KelErr EntryWrite(ProcVHeap* heap, ProcMemHdl hdl, const Entry& e) {
    // Zeroed first, so that bytes between the fields, if there are any, are not written with stray
    // stack contents.
    std::uint8_t b[PROC_NPERS_ENTRY_SIZE] = {};
    ProcHeapPutLe32(b + PROC_NPERS_E_NEXT, e.next);
    ProcHeapPutLe32(b + PROC_NPERS_E_PREV, e.prev);
    ProcHeapPutLe32(b + PROC_NPERS_E_KEY, e.key);
    ProcHeapPutLe16(b + PROC_NPERS_E_KEY_SIZE, e.keySize);
    ProcHeapPutLe16(b + PROC_NPERS_E_FLAG, e.flag);
    ProcHeapPutLe32(b + PROC_NPERS_E_VALUE, e.value);
    ProcHeapPutLe16(b + PROC_NPERS_E_VALUE_SIZE, e.valueSize);
    return ProcVHeapMemWrite(hdl, 0, b, sizeof b, nullptr, kMode, heap) == 0 ? KelErr(0) : PROC_NPERS_ERR;
}

KelErr LinkWrite(ProcVHeap* heap, ProcMemHdl hdl, std::uint32_t offset, ProcMemHdl value) {
    return ProcVHeapMemWriteLe32(hdl, offset, value, kMode, heap) == 0 ? KelErr(0) : PROC_NPERS_ERR;
}

// A text block of `size` bytes whose last byte is its only NUL.
KelErr TextRead(ProcVHeap* heap, ProcMemHdl hdl, std::uint16_t size, std::string* out) {
    // Even an empty text has size 1 for its NUL, so 0 is a broken entry. The check also keeps
    // back() away from an empty string.
    if (size == 0) return PROC_NPERS_ERR;
    std::string text(size, '\0');
    if (ProcVHeapMemRead(hdl, 0, text.data(), size, nullptr, kMode, heap) != 0) return PROC_NPERS_ERR;
    // "port" is stored with size 5, and its strlen must be 4. A NUL in the middle would give a
    // smaller length and is refused, so the string returned is the same text that C callers see.
    if (text.back() != '\0' || std::strlen(text.c_str()) != size - 1u) return PROC_NPERS_ERR;
    text.pop_back();
    *out = std::move(text);
    return 0;
}

// Walks one chain: calls fn(entryHdl, entry, key, predecessor) until it
// answers true (stop). 0, or 0xFFFF for a chain that is not sound.
template <typename Fn>
KelErr ChainWalk(ProcVHeap* heap, std::uint32_t slot, Fn fn) {
    ProcMemHdl cur = 0;
    if (SlotGet(heap, slot, &cur) != 0) return PROC_NPERS_ERR;
    ProcMemHdl pred = 0;
    std::uint32_t steps = 0;
    while (cur != 0) {
        // A damaged link can lead back into the chain. Without this limit the walk would never
        // end, and would keep the store lock while it ran.
        if (++steps > MaxEntries(heap)) return PROC_NPERS_ERR;
        Entry e;
        std::string key;
        if (EntryRead(heap, cur, &e) != 0 || TextRead(heap, e.key, e.keySize, &key) != 0) return PROC_NPERS_ERR;
        // A stop and a chain walked to its end both answer 0, so fn must note a hit in variables
        // of its caller.
        if (fn(cur, e, key, pred)) return 0;
        pred = cur;
        cur = e.next;
    }
    return 0;
}

std::uint32_t ChainSlot(const std::string& key) {
    return (ProcNPersHash(key.c_str()) % PROC_NPERS_CHAINS) * kSlotStride;
}

void FreeBlocks(ProcVHeap* heap, ProcMemHdl entry, ProcMemHdl key, ProcMemHdl value) {
    // Handles that are 0 are skipped, which lets a half-finished put clean up with the same call.
    if (key != 0) ProcVHeapMemFree(key, kMode, heap);
    if (value != 0) ProcVHeapMemFree(value, kMode, heap);
    if (entry != 0) ProcVHeapMemFree(entry, kMode, heap);
}

// Unlinks the entry with that key from its chain and frees its blocks.
// 0, 751 absent, 0xFFFF broken chain.
KelErr SharedRemove(ProcVHeap* heap, const std::string& key) {
    std::uint32_t slot = ChainSlot(key);
    ProcMemHdl hit = 0;
    ProcMemHdl pred = 0;
    Entry found;
    KelErr err = ChainWalk(heap, slot, [&](ProcMemHdl h, const Entry& e, const std::string& k, ProcMemHdl p) {
        if (k != key) return false;
        hit = h;
        pred = p;
        found = e;
        return true;
    });
    if (err != 0) return err;
    if (hit == 0) return PROC_NPERS_NOT_FOUND;
    // The walk's predecessor is the one that really links here.
    if (pred == 0) {
        // No predecessor means that the slot itself links to the entry. For a chain A, B, C,
        // removing B sets A's next to C and then C's prev to A; removing A sets the slot to B.
        if (SlotSet(heap, slot, found.next) != 0) return PROC_NPERS_ERR;
    } else if (LinkWrite(heap, pred, PROC_NPERS_E_NEXT, found.next) != 0) {
        return PROC_NPERS_ERR;
    }
    // The result is not checked: the forward chain is already complete, and walks follow next, not
    // prev.
    if (found.next != 0) LinkWrite(heap, found.next, PROC_NPERS_E_PREV, pred);
    // Freed only after the unlinking, so that no link of the chain leads to a freed block.
    FreeBlocks(heap, hit, found.key, found.value);
    return 0;
}

// Links an entry at the head of its chain; 0xFFFF when the key is there.
KelErr SharedInsert(ProcVHeap* heap, ProcMemHdl hdl, Entry e, const std::string& key) {
    std::uint32_t slot = ChainSlot(key);
    bool present = false;
    KelErr err = ChainWalk(heap, slot, [&](ProcMemHdl, const Entry&, const std::string& k, ProcMemHdl) {
        present = k == key;
        return present;
    });
    if (err != 0 || present) return PROC_NPERS_ERR;
    ProcMemHdl head = 0;
    if (SlotGet(heap, slot, &head) != 0) return PROC_NPERS_ERR;
    // The order matters: the entry is written with its links, then the old head points back to it,
    // and the slot is changed last. Until that last write the slot names the old head, so a
    // failure on the way leaves the old chain reachable.
    e.next = head;
    e.prev = 0;
    if (EntryWrite(heap, hdl, e) != 0) return PROC_NPERS_ERR;
    if (head != 0 && LinkWrite(heap, head, PROC_NPERS_E_PREV, hdl) != 0) return PROC_NPERS_ERR;
    return SlotSet(heap, slot, hdl);
}

KelErr SharedPut(ProcVHeap* heap, const std::string& key, const std::string& value) {
    if (key.size() + 1 > kMaxText || value.size() + 1 > kMaxText) return PROC_NPERS_ERR;
    ProcMemHdl entryHdl = 0;
    ProcMemHdl valueHdl = 0;
    ProcMemHdl keyHdl = 0;
    // All blocks are allocated and filled before the old entry is touched. A put that runs out of
    // heap therefore leaves the old value in place, but replacing a value needs room for both for
    // a moment.
    KelErr err = ProcVHeapMemAllocZeroed(PROC_NPERS_ENTRY_SIZE, &entryHdl, kMode, heap);
    if (err == 0) err = ProcVHeapMemAllocZeroed(std::uint32_t(value.size() + 1), &valueHdl, kMode, heap);
    if (err == 0) err = ProcVHeapMemAllocZeroed(std::uint32_t(key.size() + 1), &keyHdl, kMode, heap);
    if (err == 0) err = ProcVHeapMemWrite(valueHdl, 0, value.c_str(), std::uint32_t(value.size() + 1), nullptr, kMode, heap);
    if (err == 0) err = ProcVHeapMemWrite(keyHdl, 0, key.c_str(), std::uint32_t(key.size() + 1), nullptr, kMode, heap);
    if (err != 0) {
        FreeBlocks(heap, entryHdl, keyHdl, valueHdl);
        return err;
    }
    Entry e;
    e.key = keyHdl;
    e.keySize = std::uint16_t(key.size() + 1);
    e.flag = 1;
    e.value = valueHdl;
    e.valueSize = std::uint16_t(value.size() + 1);
    // SharedInsert refuses a key that is present, so an old entry must go first. For a new key,
    // PROC_NPERS_NOT_FOUND is the normal answer.
    KelErr removed = SharedRemove(heap, key);
    if (removed != 0 && removed != PROC_NPERS_NOT_FOUND) {
        FreeBlocks(heap, entryHdl, keyHdl, valueHdl);
        return removed;
    }
    if (SharedInsert(heap, entryHdl, e, key) != 0) {
        FreeBlocks(heap, entryHdl, keyHdl, valueHdl);
        return PROC_NPERS_ERR;
    }
    return 0;
}

// The search of ProcNPersFind over all 500 slots; `after` is the full key to
// pass first (next 1), `hitKey` receives the key of the hit.
KelErr SharedFind(ProcVHeap* heap, const std::string& search, bool next, const std::string& after, ProcMemHdl* hit,
                  std::string* hitKey, Entry* hitEntry) {
    // Both flags outlive a single chain: an `after` met in one chain lets the search go on into
    // the next ones. If `after` is no longer stored, passing stays true and the answer is
    // PROC_NPERS_NOT_FOUND, so whoever deletes while listing must start again without it.
    bool passing = next && !after.empty();  // still looking for `after`
    bool skipOne = next && after.empty();   // the first match is skipped
    bool done = false;
    // Puts use just the slots at multiples of 100. The others were zeroed by the formatting, so
    // their walks end at once.
    for (std::uint32_t slot = 0; slot < PROC_NPERS_SLOT_COUNT && !done; ++slot) {
        KelErr err = ChainWalk(heap, slot, [&](ProcMemHdl h, const Entry& e, const std::string& k, ProcMemHdl) {
            if (passing) {
                // The entry itself, not any key it begins: with names such as
                // "1" and "10" a prefix match would list in a circle.
                if (k == after) passing = false;
                return false;
            }
            if (!StartsWith(k, search)) return false;
            if (skipOne) {
                skipOne = false;
                return false;
            }
            *hit = h;
            *hitKey = k;
            *hitEntry = e;
            done = true;
            return true;
        });
        if (err != 0) return err;
    }
    return done ? KelErr(0) : PROC_NPERS_NOT_FOUND;
}

KelErr CopyText(const std::string& text, char* buffer, std::uint32_t capacity) {
    // A null buffer means that the caller wants no text, which is not an error. Otherwise the
    // capacity must include the NUL: "port" needs 5. A buffer that is too small is left unchanged.
    if (buffer == nullptr) return 0;
    if (text.size() + 1 > capacity) return PROC_NPERS_ERR;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

// The private table (localMutex held).
std::list<LocalNode>& LocalChain(const std::string& key) {
    return State().local[ProcNPersHash(key.c_str()) % PROC_NPERS_CHAINS];
}

bool LocalRemove(const std::string& key) {
    auto& chain = LocalChain(key);
    for (auto it = chain.begin(); it != chain.end(); ++it) {
        if (it->key == key) {
            chain.erase(it);
            // Leaves at once: the erase has made the iterator invalid, and a put keeps a single
            // node for each key.
            return true;
        }
    }
    return false;
}

// Names the thread's top context entry in a put or delete trace line.
void TraceChange(const char* fallback, const char* prefix, const char* name, const char* value) {
    if (!ProcTraceActive()) return;  // no context lookups while nobody listens
    std::uint32_t count = 0;
    std::uint16_t a = 0, c = 0;
    std::uint32_t b = 0;
    // The count doubles as the index of the top entry. With an empty stack, or when the entry
    // cannot be read, the fallback text is traced instead.
    if (ProcContextStackGetCount(&count) == 0 && count > 0 &&
        ProcContextStackGetEntry(count, &a, &b, &c, nullptr, nullptr) == 0) {
        PROC_STORE_TRACE(PROC_TRC_FILE_NPERS, 25, "%u %u %u %s %s%s%s", unsigned(a), unsigned(b), unsigned(c),
                         prefix != nullptr ? prefix : "", name != nullptr ? name : "", value != nullptr ? " " : "",
                         value != nullptr ? value : "");
    } else {
        PROC_STORE_TRACE(PROC_TRC_FILE_NPERS, 25, "%s", fallback);
    }
}

KelErr FormatHeap(ProcVHeap* heap) {
    KelErr err = ProcVHeapMemCreate(heap->size - PROC_VHEAP_RESERVE, 0, kMode, heap);
    if (err != 0) return err;
    ProcMemHdl slots = 0;
    // Zeroed slots mean that every chain starts out empty.
    err = ProcVHeapMemAllocZeroed(PROC_NPERS_SLOT_COUNT * 4, &slots, kMode, heap);
    if (err != 0) return err;
    // The slot block has to be the first allocation of a fresh heap, because its handle is a
    // constant: other processes reach the table through it without looking it up anywhere.
    if (slots != PROC_NPERS_SLOTS_HDL) {
        PROC_STORE_TRACE(PROC_TRC_FILE_NPERS, 1, "ASSERTION FAILED:slots==%u", unsigned(PROC_NPERS_SLOTS_HDL));
        return PROC_NPERS_ERR;
    }
    return 0;
}

// The slot block must be a used block of 2000 bytes before the table is used.
KelErr CheckHeap(ProcVHeap* heap) {
    std::uint32_t size = 0;
    if (ProcVHeapMemBlockSize(PROC_NPERS_SLOTS_HDL, &size, heap) != 0 || size < PROC_NPERS_SLOT_COUNT * 4)
        return PROC_NPERS_ERR;
    return 0;
}

void FreeAllShared(ProcVHeap* heap) {
    for (std::uint32_t slot = 0; slot < PROC_NPERS_SLOT_COUNT; ++slot) {
        ProcMemHdl cur = 0;
        if (SlotGet(heap, slot, &cur) != 0) return;
        std::uint32_t steps = 0;
        // Keys are not read here, so an entry with a damaged text is freed as well. A chain that
        // loops or cannot be read is given up, and its slot is cleared all the same.
        while (cur != 0 && ++steps <= MaxEntries(heap)) {
            Entry e;
            if (EntryRead(heap, cur, &e) != 0) break;
            // The next link was copied into e before the block is freed, so the loop can still go
            // on from it.
            FreeBlocks(heap, cur, e.key, e.value);
            cur = e.next;
        }
        SlotSet(heap, slot, 0);
    }
}

}  // namespace proc_npers_impl

// Every process that uses the segment must compute the same value, since the value picks the
// chain: with another formula, stored keys would no longer be found by exact search or removal.
// Example "ab": 'a' is 97 - 40 = 57, so h = 57; 'b' is 98 - 40 = 58, so h = 8 * 57 + 58 = 514.
std::uint32_t ProcNPersHash(const char* key) {
    std::uint32_t h = 0;
    if (key == nullptr) return 0;
    for (const char* p = key; *p != '\0'; ++p) {
        // Goes through int8_t, so bytes above 127 count as negative whether plain char is signed
        // or not.
        std::int32_t c = static_cast<std::int8_t>(*p);
        if (c >= 96) c -= 40;
        // (h >> 28) arithmetically, plus 8h, plus c', with 32-bit wrap-around.
        std::int32_t shifted = static_cast<std::int32_t>(h) >> 28;
        // The sum is unsigned because signed overflow would be undefined. A negative shifted part
        // wraps correctly: for h = 0x80000000 it is -8.
        h = static_cast<std::uint32_t>(shifted) + 8u * h + static_cast<std::uint32_t>(c);
    }
    return h & 0x3FFFFFFFu;
}

KelErr ProcNPersPut(std::uint16_t moduleBase, const char* prefix, const char* name, const char* value, int shared) {
    namespace impl = proc_npers_impl;
    impl::StoreState& st = impl::State();
    std::string key = impl::MakeKey(moduleBase, prefix, name);
    // A null value is stored as an empty text, so a later read cannot tell the two apart.
    std::string text = value != nullptr ? value : "";
    KelErr err = 0;
    // Only the value 1 selects the shared segment; any other number means the private table.
    if (shared == 1) {
        if (!st.open) return PROC_NPERS_ERR;
        {
            // The inner scope gives the lock back before the change is traced.
            impl::StoreLock lock;
            if (lock.Result() != 0) return lock.Result();
            err = impl::SharedPut(&st.heap, key, text);
        }
    } else {
        if (key.size() + 1 > impl::kMaxText || text.size() + 1 > impl::kMaxText) return PROC_NPERS_ERR;
        std::lock_guard<std::mutex> hold(st.localMutex);
        // Removing first makes the put a replacement, and the new node then goes to the head, as
        // in the shared chains.
        impl::LocalRemove(key);
        impl::LocalChain(key).push_front(impl::LocalNode{key, text, 1});
    }
    // Null is passed on as "", because TraceChange takes a null value as the sign of a delete.
    if (err == 0) impl::TraceChange("putting npers entry", prefix, name, value != nullptr ? value : "");
    return err;
}

KelErr ProcNPersDelete(std::uint16_t moduleBase, const char* prefix, const char* name, int shared) {
    namespace impl = proc_npers_impl;
    impl::StoreState& st = impl::State();
    std::string key = impl::MakeKey(moduleBase, prefix, name);
    KelErr err = 0;
    if (shared == 1) {
        // With the shared store closed there is nothing to delete, and that counts as success. In
        // an open store a missing key answers PROC_NPERS_NOT_FOUND.
        if (!st.open) return 0;
        impl::StoreLock lock;
        if (lock.Result() != 0) return lock.Result();
        err = impl::SharedRemove(&st.heap, key);
    } else {
        std::lock_guard<std::mutex> hold(st.localMutex);
        err = impl::LocalRemove(key) ? KelErr(0) : PROC_NPERS_NOT_FOUND;
    }
    if (err == 0) impl::TraceChange("Deleting npers entry", prefix, name, nullptr);
    return err;
}

KelErr ProcNPersFind(const char* searchKey, ProcMemHdl* entry, int next, int exact, ProcVHeap* heap, char* buffer,
                     std::uint32_t capacity) {
    namespace impl = proc_npers_impl;
    // Works on the heap it is given and takes no lock itself, so the caller must keep others from
    // changing that heap meanwhile.
    if (searchKey == nullptr || entry == nullptr || heap == nullptr) return PROC_NPERS_ERR;
    *entry = 0;
    std::string search = searchKey;
    // The buffer goes both ways: with next 1 it brings the full key of the previous hit, and it
    // receives the key of the new one. Without a previous key, next 1 skips the first match.
    std::string after = (next == 1 && buffer != nullptr) ? std::string(buffer, strnlen(buffer, capacity)) : "";
    if (exact == 1) {
        // Only the key's own chain, equal keys only.
        ProcMemHdl hit = 0;
        std::string hitKey;
        KelErr err = impl::ChainWalk(heap, impl::ChainSlot(search),
                                     [&](ProcMemHdl h, const impl::Entry&, const std::string& k, ProcMemHdl) {
                                         if (k != search) return false;
                                         hit = h;
                                         hitKey = k;
                                         return true;
                                     });
        if (err != 0) return err;
        if (hit == 0) return PROC_NPERS_NOT_FOUND;
        // The handle is set after the copy, so *entry stays 0 when the key does not fit.
        if (impl::CopyText(hitKey, buffer, capacity) != 0) return PROC_NPERS_ERR;
        *entry = hit;
        return 0;
    }
    ProcMemHdl hit = 0;
    std::string hitKey;
    impl::Entry e;
    KelErr err = impl::SharedFind(heap, search, next == 1, after, &hit, &hitKey, &e);
    if (err != 0) return err;
    if (impl::CopyText(hitKey, buffer, capacity) != 0) return PROC_NPERS_ERR;
    *entry = hit;
    return 0;
}

KelErr ProcNPersFindLocal(const char* searchKey, int next, int exact, char* buffer, std::uint32_t capacity) {
    namespace impl = proc_npers_impl;
    if (searchKey == nullptr) return PROC_NPERS_ERR;
    impl::StoreState& st = impl::State();
    std::lock_guard<std::mutex> hold(st.localMutex);
    std::string search = searchKey;
    std::string after = (next == 1 && buffer != nullptr) ? std::string(buffer, strnlen(buffer, capacity)) : "";
    bool passing = next == 1 && !after.empty();
    bool skipOne = next == 1 && after.empty();
    // Heads k * 100 in ascending order, every chain from its head.
    for (auto& chain : st.local) {
        for (const impl::LocalNode& node : chain) {
            // Comes before the passing test, so in an exact search other keys cannot end the
            // passing either. With next 1 and the key itself in the buffer, the answer is
            // PROC_NPERS_NOT_FOUND.
            if (exact == 1 && node.key != search) continue;
            if (passing) {
                if (node.key == after) passing = false;
                continue;
            }
            if (!impl::StartsWith(node.key, search)) continue;
            if (skipOne) {
                skipOne = false;
                continue;
            }
            return impl::CopyText(node.key, buffer, capacity);
        }
    }
    return PROC_NPERS_NOT_FOUND;
}

KelErr ProcNPersGetNext(std::uint16_t moduleBase, const char* prefix, const char* name, std::uint32_t /*ignored1*/,
                        char* buffer, std::uint32_t capacity, int shared, std::uint32_t /*ignored2*/) {
    namespace impl = proc_npers_impl;
    impl::StoreState& st = impl::State();
    if (shared != 1 || buffer == nullptr || capacity == 0) return PROC_NPERS_ERR;
    // Answers like the end of a list, so a caller's listing loop simply stops when the store is
    // not open.
    if (!st.open) return PROC_NPERS_NOT_FOUND;
    impl::StoreLock lock;
    if (lock.Result() != 0) return lock.Result();
    const std::string k = impl::MakeKey(moduleBase, prefix, name);
    // The buffer brings the rest of the key from the previous call, without module and prefix, or
    // "" to begin. The value behind the first NUL is not read.
    const std::string given(buffer, strnlen(buffer, capacity));
    ProcMemHdl hit = 0;
    std::string found;
    impl::Entry e;
    KelErr err = given.empty() ? impl::SharedFind(&st.heap, k, false, "", &hit, &found, &e)
                               : impl::SharedFind(&st.heap, k, true, k + given, &hit, &found, &e);
    if (err != 0) return err;
    if (found.size() + 1 > PROC_NPERS_WORK_KEY) return PROC_NPERS_ERR;
    // An entry whose key is exactly k would return an empty rest, and the next call would take
    // that as a new beginning and list in a circle. It is therefore passed over.
    if (found == k) {
        // found is both the key to pass and the result. This works because SharedFind compares
        // with it only until it is passed, and writes to it only after that.
        err = impl::SharedFind(&st.heap, k, true, found, &hit, &found, &e);
        if (err != 0) return err;
        if (found.size() + 1 > PROC_NPERS_WORK_KEY) return PROC_NPERS_ERR;
    }
    const std::string rest = found.substr(k.size());
    // The buffer gets both texts, each with its NUL. Rest "port" and value "80" need 4 + 1 + 3 = 8
    // bytes, as valueSize already counts its NUL.
    if (rest.size() + 1 + e.valueSize > capacity || e.flag != 1) return PROC_NPERS_ERR;
    std::string value;
    if (impl::TextRead(&st.heap, e.value, e.valueSize, &value) != 0) return PROC_NPERS_ERR;
    // Written only after all checks, so on an error the buffer still holds the key from which the
    // caller can go on.
    std::memcpy(buffer, rest.c_str(), rest.size() + 1);
    std::memcpy(buffer + rest.size() + 1, value.c_str(), value.size() + 1);
    return 0;
}

KelErr ProcNPersDeleteModule(std::uint16_t moduleBase, int which) {
    namespace impl = proc_npers_impl;
    impl::StoreState& st = impl::State();
    const std::string text = impl::ModuleText(moduleBase);
    bool deleted = false;
    // 2 means the shared store, 1 the private table and 3 both. The store lock ends with this
    // block, so it is not held together with localMutex.
    if ((which == 2 || which == 3) && st.open) {
        impl::StoreLock lock;
        if (lock.Result() != 0) return lock.Result();
        // Every round searches from the start, since the entry just removed can no longer serve as
        // the place to go on from. The limit ends the loop even if the table is damaged.
        for (std::uint32_t n = 0; n <= impl::MaxEntries(&st.heap); ++n) {
            ProcMemHdl hit = 0;
            std::string key;
            impl::Entry e;
            if (impl::SharedFind(&st.heap, text, false, "", &hit, &key, &e) != 0) break;
            if (impl::SharedRemove(&st.heap, key) != 0) break;
            deleted = true;
        }
    }
    if (which == 1 || which == 3) {
        std::lock_guard<std::mutex> hold(st.localMutex);
        for (auto& chain : st.local) {
            auto before = chain.size();
            chain.remove_if([&](const impl::LocalNode& node) { return impl::StartsWith(node.key, text); });
            deleted = deleted || chain.size() != before;
        }
    }
    return deleted ? PROC_NPERS_DELETED : KelErr(0);
}

KelErr ProcNPersInit(int first) {
    namespace impl = proc_npers_impl;
    impl::StoreState& st = impl::State();
    if (st.open) return PROC_EXISTS_E;  // a repeated start of this process keeps what it has
    {
        std::lock_guard<std::mutex> hold(st.localMutex);
        for (auto& chain : st.local) chain.clear();
    }
    std::uint32_t size = ProcShmemSizeSettingKb("npers_size_kbytes", PROC_NPERS_DEFAULT_KBYTES) * 1024u;
    std::uint8_t* area = nullptr;
    KelErr result = ProcShmemCreate(&st.shm, &area, PROC_NPERS_SHM_NAME, size, 0);
    if (result != 0 && result != PROC_EXISTS_E) return result;
    ProcVHeap heap;
    KelErr err = ProcShmemGetHeapDesc(&st.shm, &heap);
    if (err != 0) return err;
    // The base is this process's own mapping of the segment, which can differ from one process to
    // another.
    heap.base = area;
    // A segment this call created is new: it is formatted whoever comes first.
    err = (first || result == 0) ? impl::FormatHeap(&heap) : impl::CheckHeap(&heap);
    if (err != 0) {
        ProcStoreSegCloseShm(&st);
        return err;
    }
    st.heap = heap;
    err = ProcStoreSegOpenLock(&st, PROC_NPERS_LOCK_NAME);
    if (err != 0) return err;
    // The segment was there although this is the first start, so its old count is replaced by the
    // bias plus one user.
    if (result == PROC_EXISTS_E && first) ProcShmAttachSet(area, PROC_REF_BIAS + 1);
    st.open = true;
    // Both 0 (segment created) and PROC_EXISTS_E (segment joined) mean that the store is open.
    return result;
}

KelErr ProcNPersExit(int last) {
    namespace impl = proc_npers_impl;
    impl::StoreState& st = impl::State();
    if (st.open && last) {
        // Covers modules 0 to 99, in both tables. Shared entries with a base of 10000 or more are
        // left to FreeAllShared.
        for (std::uint32_t base = 0; base <= 9900; base += 100) ProcNPersDeleteModule(std::uint16_t(base), 3);
        {
            impl::StoreLock lock;
            if (lock.Result() == 0) {
                impl::FreeAllShared(&st.heap);
                // The slot block goes after the entries, because FreeAllShared reads the chain
                // heads from it.
                ProcVHeapMemFree(PROC_NPERS_SLOTS_HDL, impl::kMode, &st.heap);
                ProcVHeapMemExit(impl::kMode, &st.heap);
            }
        }
    }
    st.open = false;
    ProcStoreSegClose(&st);
    st.heap = ProcVHeap{};
    std::lock_guard<std::mutex> hold(st.localMutex);
    for (auto& chain : st.local) chain.clear();
    return 0;
}

KelErr ProcNPersAttachHeap(ProcVHeap* heap, int format) {
    namespace impl = proc_npers_impl;
    impl::StoreState& st = impl::State();
    // Null detaches: the entries stay in the heap, which belongs to the caller, while the private
    // table is emptied.
    if (heap == nullptr) {
        st.open = false;
        st.heap = ProcVHeap{};
        std::lock_guard<std::mutex> hold(st.localMutex);
        for (auto& chain : st.local) chain.clear();
        return 0;
    }
    if (st.lockOpen) return PROC_NPERS_ERR;  // the shared segment is in use
    KelErr err = format ? impl::FormatHeap(heap) : impl::CheckHeap(heap);
    if (err != 0) return err;
    // The descriptor is copied, but the memory it points to is not, so that must stay valid until
    // the heap is detached.
    st.heap = *heap;
    st.open = true;
    return 0;
}
