// The shared handle table (layout in proc_hdl.h).
#include "quarn/proc/proc_hdl.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "quarn/proc/proc_heap_trace.h"
#include "quarn/proc/proc_shm.h"
#include "quarn/proc/proc_stack.h"
#include "quarn/proc/proc_start.h"
#include "quarn/proc/proc_trace_hook.h"

namespace proc_hdl_impl {

// Keeps a table of named locks, events and shared segments in a heap that processes share. An
// index of singly linked nodes maps a gid to a content record, and the record points to a separate
// block with its name. Calls that are not handed a descriptor build one with ProcHdlMgrHeapDesc,
// take the table lock through TableHold and then walk the index; the helpers that receive a
// descriptor take no hold and rely on their caller for it. Creation links the node last, and
// closing drops a reference and frees the blocks once the count is back at PROC_REF_BIAS.
constexpr int kMode = PROC_VHEAP_ACCESS_LOCAL;
// Answer for a list or record that fails its checks, and also for a type or name that creation
// refuses.
constexpr KelErr kBroken = 0xFFFF;

// An index node in decoded form. In the heap it is a run of little-endian words at fixed offsets,
// so it goes through NodeRead and NodeWrite and is not mapped directly.
struct Node {
    ProcGid gid{};
    // Heap handle of the following node; 0 ends the list.
    ProcMemHdl next = 0;
    ProcMemHdl content = 0;
};

KelErr TableLock(ProcVHeap* heap);
KelErr TableUnlock(ProcVHeap* heap);

// The table lock's record in place, checked: a used block of 32 bytes of type 11.
ProcHdlStruct* LockRecord(ProcVHeap* heap) {
    std::uint32_t size = 0;
    if (heap->lockMemHdl == 0 || ProcVHeapMemBlockSize(heap->lockMemHdl, &size, heap) != 0 ||
        size < PROC_HDL_REC_SIZE)
        return nullptr;
    // Handles are offsets from the base, so each process adds the address of its own mapping to
    // reach the same record.
    auto* rec = reinterpret_cast<ProcHdlStruct*>(heap->base + heap->lockMemHdl);
    return rec->type == PROC_TYPE_LOCK ? rec : nullptr;
}

// Lock callback of the descriptors. A lock record that fails the check gives kBroken, so no caller
// goes on as if it held the lock.
KelErr TableLock(ProcVHeap* heap) {
    if (heap->lockMemHdl == 0) return 0;  // the table lock is being made
    ProcHdlStruct* rec = LockRecord(heap);
    return rec != nullptr ? ProcSyncMgrInternalLockLock(rec) : kBroken;
}

// Mirrors TableLock, including the answer 0 when no table lock exists yet, so that a pair of calls
// stays balanced during start.
KelErr TableUnlock(ProcVHeap* heap) {
    if (heap->lockMemHdl == 0) return 0;
    ProcHdlStruct* rec = LockRecord(heap);
    return rec != nullptr ? ProcSyncMgrInternalUnlockLock(rec) : kBroken;
}

// Holds the table lock of a descriptor for a scope; Release() ends it early.
// The descriptor is taken over: while the hold lasts, the caller's descriptor
// has no callbacks, so the operations inside do not lock again.
class TableHold {
public:
    // Copies the descriptor before clearing the caller's callbacks; the copy is what can still
    // unlock later. Without a lock callback the result is 0 and nothing is held. Check Result()
    // before touching the table.
    explicit TableHold(ProcVHeap* heap) : heap_(*heap) {
        result_ = heap_.lock != nullptr ? heap_.lock(&heap_) : KelErr(0);
        // True just when the callback ran and succeeded, so Release() does not unlock something
        // that was not locked.
        held_ = result_ == 0 && heap_.lock != nullptr;
        heap->lock = nullptr;
        heap->unlock = nullptr;
    }
    ~TableHold() { Release(); }
    TableHold(const TableHold&) = delete;
    TableHold& operator=(const TableHold&) = delete;
    KelErr Result() const { return result_; }
    KelErr Release() {
        KelErr e = 0;
        if (held_ && heap_.unlock != nullptr) e = heap_.unlock(&heap_);
        // Cleared even if the unlock failed, so the destructor after an early Release() does not
        // try a second time.
        held_ = false;
        if (e != 0) {
            PROC_STORE_TRACE(PROC_TRC_FILE_HDL, 1, "WARNING: global lock not released => DEADLOCK");
            PROC_STORE_TRACE(PROC_TRC_FILE_HDL, 1, "ASSERTION FAILED:errint==RET_OK");
        }
        return e;
    }

private:
    ProcVHeap heap_;
    KelErr result_ = 0;
    bool held_ = false;
};

// Upper bound for the length of the index: a node takes its own size plus at least 4 bytes, so no
// more than size divided by that sum can fit. If the division gives 100, the bound is 101, and a
// walk that exceeds it must be going round in a loop.
std::uint32_t MaxNodes(const ProcVHeap* heap) { return heap->size / (PROC_HDL_NODE_SIZE + 4) + 1; }

// Reads the head of the list from its fixed block. A value of 0 is an empty list; on failure the
// output is left alone.
KelErr FirstNodeGet(ProcVHeap* heap, ProcMemHdl* out) {
    std::uint8_t w[4];
    if (ProcVHeapMemRead(HDLMGR_SHMEM_FIRST_NODE_HDL, 0, w, 4, nullptr, kMode, heap) != 0) return kBroken;
    *out = ProcHeapGetLe32(w);
    return 0;
}

// Moves the head of the list. This one write is what makes a new node reachable or takes the first
// node out.
KelErr FirstNodeSet(ProcVHeap* heap, ProcMemHdl value) {
    std::uint8_t w[4];
    ProcHeapPutLe32(w, value);
    return ProcVHeapMemWrite(HDLMGR_SHMEM_FIRST_NODE_HDL, 0, w, 4, nullptr, kMode, heap) == 0 ? KelErr(0) : kBroken;
}

// Fetches the whole node before decoding, so a failed read leaves the caller's node unchanged.
KelErr NodeRead(ProcVHeap* heap, ProcMemHdl hdl, Node* node) {
    std::uint8_t b[PROC_HDL_NODE_SIZE];
    if (ProcVHeapMemRead(hdl, 0, b, sizeof b, nullptr, kMode, heap) != 0) return kBroken;
    node->gid.pid = ProcHeapGetLe32(b + PROC_HDL_N_GID);
    node->gid.tid = ProcHeapGetLe32(b + PROC_HDL_N_GID + 4);
    node->gid.count = ProcHeapGetLe32(b + PROC_HDL_N_GID + 8);
    node->next = ProcHeapGetLe32(b + PROC_HDL_N_NEXT);
    node->content = ProcHeapGetLe32(b + PROC_HDL_N_CONTENT);
    return 0;
}

// Writes every field of the node. To change just one, read the node first, as ProcHdlMgrRemoveNode
// does with the predecessor.
KelErr NodeWrite(ProcVHeap* heap, ProcMemHdl hdl, const Node& node) {
    std::uint8_t b[PROC_HDL_NODE_SIZE];
    ProcHeapPutLe32(b + PROC_HDL_N_GID, node.gid.pid);
    ProcHeapPutLe32(b + PROC_HDL_N_GID + 4, node.gid.tid);
    ProcHeapPutLe32(b + PROC_HDL_N_GID + 8, node.gid.count);
    ProcHeapPutLe32(b + PROC_HDL_N_NEXT, node.next);
    ProcHeapPutLe32(b + PROC_HDL_N_CONTENT, node.content);
    return ProcVHeapMemWrite(hdl, 0, b, sizeof b, nullptr, kMode, heap) == 0 ? KelErr(0) : kBroken;
}

// Walks the index: fn(nodeHdl, node, predecessor) answers true to stop.
// 0, or 0xFFFF for a list that leaves the heap or loops.
template <typename Fn>
KelErr NodeWalk(ProcVHeap* heap, Fn fn) {
    ProcMemHdl cur = 0;
    if (FirstNodeGet(heap, &cur) != 0) return kBroken;
    ProcMemHdl pred = 0;
    std::uint32_t steps = 0;
    while (cur != 0) {
        // Counted before the node is read, so a list that loops ends here and does not hold the
        // table lock forever.
        if (++steps > MaxNodes(heap)) {
            PROC_STORE_TRACE(PROC_TRC_FILE_HDL, 1, "ASSERTION FAILED:ii!=NIL");
            return kBroken;
        }
        Node node;
        if (NodeRead(heap, cur, &node) != 0) {
            PROC_STORE_TRACE(PROC_TRC_FILE_HDL, 1, "ASSERTION FAILED:memPtr!=NIL");
            return kBroken;
        }
        // The predecessor is 0 for the first node. Stopping early and reaching the end both answer
        // 0, so the callback has to record a hit itself.
        if (fn(cur, node, pred)) return 0;
        pred = cur;
        cur = node.next;
    }
    return 0;
}

// A content record in place, checked against the heap: a used block that
// holds the record's size (32 for locks and events, 60 for segments).
ProcHdlStruct* RecordAt(ProcVHeap* heap, ProcMemHdl content) {
    // The block must hold at least the small record before size and type are read from it;
    // otherwise those reads could leave the block.
    std::uint32_t blockSize = 0;
    if (content == 0 || ProcVHeapMemBlockSize(content, &blockSize, heap) != 0 || blockSize < PROC_HDL_REC_SIZE)
        return nullptr;
    auto* rec = reinterpret_cast<ProcHdlStruct*>(heap->base + content);
    // Loaded once into a local, so the checks below judge the same value even if the shared memory
    // changes meanwhile.
    const std::uint32_t size = std::atomic_ref<std::uint32_t>(rec->size).load();
    const std::uint16_t type = rec->type;
    if (size > blockSize) return nullptr;
    // The size must match the type exactly: a lock that claims 60 bytes is refused even when its
    // block is large enough.
    if (type == PROC_TYPE_SHM) return size == PROC_SHM_REC_SIZE ? rec : nullptr;
    if (type == PROC_TYPE_LOCK || type == PROC_TYPE_EVENT) return size == PROC_HDL_REC_SIZE ? rec : nullptr;
    return nullptr;
}

// The name of an entry, read from its name block (false when it is not a
// NUL-terminated text inside its block).
bool NameRead(ProcVHeap* heap, ProcMemHdl nameHdl, std::string* out) {
    std::uint32_t size = 0;
    if (nameHdl == 0 || ProcVHeapMemBlockSize(nameHdl, &size, heap) != 0) return false;
    // Limits the read to what the buffer holds. A longer block is accepted as long as its NUL lies
    // within the first PROC_HDL_NAME_MAX + 1 bytes.
    if (size > PROC_HDL_NAME_MAX + 1) size = PROC_HDL_NAME_MAX + 1;
    char buf[PROC_HDL_NAME_MAX + 2];
    if (ProcVHeapMemRead(nameHdl, 0, buf, size, nullptr, kMode, heap) != 0) return false;
    const void* nul = std::memchr(buf, '\0', size);
    if (nul == nullptr) return false;
    out->assign(buf, static_cast<const char*>(nul) - buf);
    return true;
}

// The two values of the calling thread's top context entry quoted in trace lines.
void TopContext(std::uint32_t* b, std::uint16_t* c) {
    std::uint32_t count = 0;
    std::uint16_t a = 0;
    *b = 0;
    *c = 0;
    // With tracing off the zeros set above are enough, and the context stack is not searched.
    if (!ProcTraceActive()) return;
    if (ProcContextStackGetCount(&count) == 0 && count > 0) ProcContextStackGetEntry(count, &a, b, c, nullptr, nullptr);
}

// Answers 0 both for a hit and for a gid that is not in the list; *nodeHdl tells them apart, being
// 0 when nothing matched. In that case the found node and pred are not set, so callers test the
// result and the handle before using them.
KelErr FindNode(ProcVHeap* heap, const ProcGid* gid, ProcMemHdl* nodeHdl, Node* found, ProcMemHdl* pred) {
    *nodeHdl = 0;
    return NodeWalk(heap, [&](ProcMemHdl h, const Node& node, ProcMemHdl p) {
        if (!ProcSyncMgrGidEqual(&node.gid, gid)) return false;
        *nodeHdl = h;
        *found = node;
        if (pred != nullptr) *pred = p;
        return true;
    });
}

}  // namespace proc_hdl_impl

// Builds the name under which an entry is stored. A local name gets the process id in front, so
// equal names in two processes do not meet: pid 51 and "A" give "0x00000033_A". A null name counts
// as empty, and an empty name gets no prefix.
bool ProcHdlMgrEntryName(const char* name, int localFlag, std::uint32_t pid, char* out, std::size_t outSize) {
    if (out == nullptr || outSize == 0) return false;
    const char* n = name != nullptr ? name : "";
    int len = localFlag == 1 && n[0] != '\0'
                  ? std::snprintf(out, outSize, "0x%8.8lx_%s", static_cast<unsigned long>(pid), n)
                  : std::snprintf(out, outSize, "%s", n);
    // snprintf returns the length it needed, not what it wrote, so a name cut short is caught
    // here. After false the buffer may hold the cut text.
    return len >= 0 && std::size_t(len) < outSize && std::size_t(len) <= PROC_HDL_NAME_MAX;
}

// Fills a fresh descriptor from this process's mapping of the table and attaches the lock
// callbacks. TableHold strips them from the descriptor it is given, so each public call builds its
// own.
KelErr ProcHdlMgrHeapDesc(ProcVHeap* out) {
    if (out == nullptr) return PROC_NULL_ARG_E;
    ProcHdlMgrTable* table = ProcHdlMgrTableGet();
    if (table == nullptr || table->base == nullptr) return PROC_NOT_INIT_E;
    *out = ProcVHeap{};
    out->size = table->size;
    out->base = table->base;
    out->lockMemHdl = table->lockMemHdl;
    out->lock = proc_hdl_impl::TableLock;
    out->unlock = proc_hdl_impl::TableUnlock;
    return 0;
}

// For the private segment copies of ProcHdlMgrGetContent. A record reported with
// PROC_HDL_FOUND_IN_PLACE lies in the shared heap and must not be passed here.
void ProcHdlMgrFreeCopy(ProcHdlStruct* copy) { delete reinterpret_cast<ProcShmHdl*>(copy); }

KelErr ProcHdlMgrGetContent(ProcMemHdl content, ProcHdlStruct** out, ProcVHeap* heap, int addref) {
    namespace impl = proc_hdl_impl;
    if (out == nullptr || heap == nullptr) return PROC_NULL_ARG_E;
    *out = nullptr;
    if (heap->base == nullptr) return PROC_NOT_INIT_E;
    ProcHdlStruct* rec = impl::RecordAt(heap, content);
    if (rec == nullptr) {
        PROC_STORE_TRACE(PROC_TRC_FILE_HDL, 1, "ASSERTION FAILED:memPtr!=NIL");
        return impl::kBroken;
    }
    // The count goes up in the shared record, before a segment is copied, so the copy already
    // shows the new reference.
    if (addref == 1) ProcAtomicAddU32(&rec->refCount, 1);
    // Locks and events are handed out as pointers into the shared heap, with a result of their own
    // that tells the caller not to free them.
    if (rec->type != PROC_TYPE_SHM) {
        *out = rec;
        return PROC_HDL_FOUND_IN_PLACE;
    }
    // A segment record is handed out as a private copy, which the caller owns and gives back
    // through ProcHdlMgrFreeCopy.
    auto* copy = new (std::nothrow) ProcShmHdl;
    if (copy == nullptr) return PROC_HEAP_ERR_NO_MEM;
    std::memcpy(copy, heap->base + content, sizeof *copy);
    *out = reinterpret_cast<ProcHdlStruct*>(copy);
    return 0;
}

// Finds the node by gid under the table lock and leaves the rest to ProcHdlMgrGetContent. Success
// is therefore 0 for a segment copy or PROC_HDL_FOUND_IN_PLACE for a lock or event. The hold ends
// on return, so without addref nothing keeps an in-place record from being freed by a later close.
KelErr ProcHdlMgrLookUpHdlByID(const ProcGid* handle, ProcHdlStruct** out, int addref) {
    namespace impl = proc_hdl_impl;
    ProcVHeap heap;
    if (ProcHdlMgrHeapDesc(&heap) != 0) return PROC_NOT_INIT_E;
    if (out != nullptr) *out = nullptr;
    if (handle == nullptr || out == nullptr || ProcSyncMgrGidIsNull(handle)) {
        PROC_STORE_TRACE(PROC_TRC_FILE_HDL, 11, "ProcHdlMgrLookUpHdlByID() returning %d", int(PROC_NULL_ARG_E));
        return PROC_NULL_ARG_E;
    }
    impl::TableHold hold(&heap);
    if (hold.Result() != 0) return hold.Result();
    ProcMemHdl nodeHdl = 0;
    impl::Node node;
    KelErr result = impl::FindNode(&heap, handle, &nodeHdl, &node, nullptr);
    if (result == 0) result = nodeHdl == 0 ? PROC_HDL_NO_ENTRY : ProcHdlMgrGetContent(node.content, out, &heap, addref);
    PROC_STORE_TRACE(PROC_TRC_FILE_HDL, 11, "ProcHdlMgrLookUpHdlByID() returning %d", int(result));
    return result;
}

// Reports the raw count including PROC_REF_BIAS: an entry with one reference reads as the bias
// plus 1. The output is 0 on failure.
KelErr ProcHdlMgrGetRefCount(std::uint32_t* out, const ProcGid* handle, int lockFlag) {
    namespace impl = proc_hdl_impl;
    if (out == nullptr) return PROC_NULL_ARG_E;
    *out = 0;
    if (handle == nullptr || ProcSyncMgrGidIsNull(handle)) return PROC_NOT_FOUND_E;
    ProcVHeap heap;
    if (ProcHdlMgrHeapDesc(&heap) != 0) return PROC_NOT_INIT_E;
    // Without callbacks the hold below locks nothing, so a caller that passes another flag has to
    // hold the table lock itself.
    if (lockFlag != 1) heap.lock = heap.unlock = nullptr;
    impl::TableHold hold(&heap);
    if (hold.Result() != 0) return hold.Result();
    ProcMemHdl nodeHdl = 0;
    impl::Node node;
    if (impl::FindNode(&heap, handle, &nodeHdl, &node, nullptr) != 0 || nodeHdl == 0) return PROC_NOT_FOUND_E;
    ProcHdlStruct* rec = impl::RecordAt(&heap, node.content);
    if (rec == nullptr) return impl::kBroken;
    *out = std::atomic_ref<std::uint32_t>(rec->refCount).load();
    return 0;
}

// Answers 1 for a hit and 0 for no match; other values are errors. A local name is compared with
// this process's id in front, so an entry made under another pid is not found.
KelErr ProcHdlMgrLookUpIDByNameAndType(ProcGid* out, const char* name, std::uint16_t type, int localFlag) {
    namespace impl = proc_hdl_impl;
    ProcVHeap heap;
    if (ProcHdlMgrHeapDesc(&heap) != 0) return PROC_NOT_INIT_E;
    if (out == nullptr) return PROC_NULL_ARG_E;
    std::uint32_t pid = 0;
    ProcGetCurrentProcessId(&pid);
    char wanted[PROC_HDL_NAME_MAX + 1];
    // Creation refuses such a name too, so it cannot be in the table and the answer is simply no
    // match.
    if (!ProcHdlMgrEntryName(name, localFlag, pid, wanted, sizeof wanted)) return 0;
    impl::TableHold hold(&heap);
    if (hold.Result() != 0) return hold.Result();
    KelErr result = 0;
    KelErr walk = impl::NodeWalk(&heap, [&](ProcMemHdl, const impl::Node& node, ProcMemHdl) {
        ProcHdlStruct* rec = impl::RecordAt(&heap, node.content);
        // Entries of another type are passed over, so a lock and an event may carry the same name.
        // A damaged record does not end the search.
        if (rec == nullptr || rec->type != type) return false;
        std::string stored;
        if (!impl::NameRead(&heap, rec->memHdl, &stored) || stored != wanted) return false;
        *out = node.gid;
        result = 1;
        return true;
    });
    // A hit ends the walk with 0, so an error here does not replace a match.
    if (walk != 0) result = walk;
    PROC_STORE_TRACE(PROC_TRC_FILE_HDL, 11, "ProcHdlMgrLookUpIDByNameAndType() returning %d", int(result));
    return result;
}

// Reverse search from content handle to gid, under the caller's lock. It answers 0 even when no
// node matches and then leaves the output alone, so preset it to tell the cases apart.
KelErr ProcHdlMgrGetGidOfHdl(ProcMemHdl content, ProcGid* out, ProcVHeap* heap) {
    namespace impl = proc_hdl_impl;
    if (heap == nullptr || heap->base == nullptr) return PROC_NOT_INIT_E;
    if (out == nullptr) return PROC_NULL_ARG_E;
    return impl::NodeWalk(heap, [&](ProcMemHdl, const impl::Node& node, ProcMemHdl) {
        if (node.content != content) return false;
        *out = node.gid;
        return true;
    });
}

// Unlike ProcHdlMgrGetRefCount it keeps a broken list apart from a missing gid. The output is
// zeroed before the other checks, so it is 0 after a failure.
KelErr ProcHdlMgrFindHdlByGid(const ProcGid* handle, ProcVHeap* heap, std::uint32_t* content) {
    namespace impl = proc_hdl_impl;
    if (content != nullptr) *content = 0;
    if (heap == nullptr || heap->base == nullptr) return PROC_NOT_INIT_E;
    if (handle == nullptr || content == nullptr) return PROC_NULL_ARG_E;
    ProcMemHdl nodeHdl = 0;
    impl::Node node;
    KelErr e = impl::FindNode(heap, handle, &nodeHdl, &node, nullptr);
    if (e != 0) return e;
    if (nodeHdl == 0) return PROC_NOT_FOUND_E;
    *content = node.content;
    return 0;
}

// Puts a new node at the head of the index: with A first, B gets next = A and then becomes the
// head. The caller holds the table lock and still owns the content block if this fails.
KelErr ProcHdlMgrAddNode(ProcMemHdl content, ProcGid* handle, ProcHdlStruct* record, ProcVHeap* heap) {
    namespace impl = proc_hdl_impl;
    if (handle == nullptr || record == nullptr || heap == nullptr) return PROC_NULL_ARG_E;
    ProcMemHdl nodeHdl = 0;
    KelErr e = ProcVHeapMemAlloc(PROC_HDL_NODE_SIZE, &nodeHdl, impl::kMode, heap);
    if (e != 0) return e;
    impl::Node node;
    if ((e = impl::FirstNodeGet(heap, &node.next)) != 0) {
        ProcVHeapMemFree(nodeHdl, impl::kMode, heap);
        return e;
    }
    // The node's gid is what callers get as their handle; it is separate from record->ID, which
    // names the object behind the record.
    ProcSyncMgrNewGid(&node.gid);
    node.content = content;
    ProcAtomicAddU32(&record->refCount, 1);
    // The node is written in full before the head points to it, so a failed write leaves the old
    // list intact.
    if ((e = impl::NodeWrite(heap, nodeHdl, node)) == 0) e = impl::FirstNodeSet(heap, nodeHdl);
    if (e != 0) {
        ProcAtomicAddU32(&record->refCount, -1);
        ProcVHeapMemFree(nodeHdl, impl::kMode, heap);
        return e;
    }
    *handle = node.gid;
    return 0;
}

KelErr ProcHdlMgrCreateHdl(ProcHdlStruct* tmpl, ProcGid* handle, ProcVHeap* heap, const char* name) {
    namespace impl = proc_hdl_impl;
    if (tmpl == nullptr || handle == nullptr || heap == nullptr) return PROC_NULL_ARG_E;
    if (tmpl->type != PROC_TYPE_LOCK && tmpl->type != PROC_TYPE_EVENT) return impl::kBroken;
    std::uint32_t pid = 0;
    ProcGetCurrentProcessId(&pid);
    char entryName[PROC_HDL_NAME_MAX + 1];
    // Checked before the first allocation, so a refused name leaves nothing to undo.
    if (!ProcHdlMgrEntryName(name, tmpl->localName == 1 ? 1 : 0, pid, entryName, sizeof entryName))
        return impl::kBroken;
    ProcMemHdl content = 0;
    KelErr e = ProcVHeapMemAllocZeroed(PROC_HDL_REC_SIZE, &content, impl::kMode, heap);
    if (e != 0) return e;
    auto* rec = reinterpret_cast<ProcHdlStruct*>(heap->base + content);
    rec->size = PROC_HDL_REC_SIZE;
    // Starts at the bias, which stands for no references; ProcHdlMgrAddNode adds the first one.
    rec->refCount = PROC_REF_BIAS;
    rec->type = tmpl->type;
    rec->localName = tmpl->localName;
    ProcSyncMgrGidClear(&rec->ID);
    rec->memHdl = 0;
    // An entry without its kernel object would only fail later: refuse it now.
    e = ProcSyncMgrInitObj(rec);
    // PROC_EXISTS_E is accepted as success: the entry is then built over the object that is
    // already there.
    if (e != 0 && e != PROC_EXISTS_E) {
        ProcVHeapMemFree(content, impl::kMode, heap);
        return e;
    }
    // Copied out because the cleanup below frees the record's block before it removes the object
    // by this id.
    const ProcGid id = rec->ID;
    ProcMemHdl nameHdl = 0;
    const std::uint32_t nameSize = std::uint32_t(std::strlen(entryName) + 1);
    e = ProcVHeapMemAllocZeroed(nameSize, &nameHdl, impl::kMode, heap);
    if (e == 0) e = ProcVHeapMemWrite(nameHdl, 0, entryName, nameSize, nullptr, impl::kMode, heap);
    if (e == 0) {
        // Set before the node is linked, so an entry found in the index already has its name.
        rec->memHdl = nameHdl;
        e = ProcHdlMgrAddNode(content, handle, rec, heap);
    }
    if (e != 0) {
        if (nameHdl != 0) ProcVHeapMemFree(nameHdl, impl::kMode, heap);
        ProcVHeapMemFree(content, impl::kMode, heap);
        ProcSyncMgrRemoveHandle(&id);
        return e;
    }
    return 0;
}

// Takes the table lock and creates an entry by type. Locks and events go to ProcHdlMgrCreateHdl,
// which also makes their object; a segment record comes ready filled from the caller and is just
// copied into the table.
KelErr ProcHdlMgrCreateEntry(ProcHdlStruct* tmpl, ProcGid* handle, const char* name) {
    namespace impl = proc_hdl_impl;
    ProcVHeap heap;
    if (ProcHdlMgrHeapDesc(&heap) != 0) return PROC_NOT_INIT_E;
    if (tmpl == nullptr || handle == nullptr) return PROC_NULL_ARG_E;
    impl::TableHold hold(&heap);
    if (hold.Result() != 0) return hold.Result();
    if (tmpl->type == 0) {
        PROC_STORE_TRACE(PROC_TRC_FILE_HDL, 1, "ASSERTION FAILED:phdl->type!=0");
        return impl::kBroken;
    }
    if (tmpl->type == PROC_TYPE_LOCK || tmpl->type == PROC_TYPE_EVENT) {
        KelErr e = ProcHdlMgrCreateHdl(tmpl, handle, &heap, name);
        if (e == 0) {
            std::uint32_t b = 0;
            std::uint16_t c = 0;
            impl::TopContext(&b, &c);
            PROC_STORE_TRACE(PROC_TRC_FILE_HDL, 5,
                             tmpl->type == PROC_TYPE_LOCK ? "Created Mutex gid:%x-%x-%x around file %d line %d"
                                                          : "Created Event gid:%x-%x-%x around file %d line %d",
                             handle->pid, handle->tid, handle->count, int(b), int(c));
        }
        return e;
    }
    if (tmpl->type != PROC_TYPE_SHM || tmpl->size != PROC_SHM_REC_SIZE) return impl::kBroken;
    auto* shm = reinterpret_cast<ProcShmHdl*>(tmpl);
    // Works on a copy, because the caller's record must keep the process-local values that are
    // cleared here.
    ProcShmHdl rec = *shm;
    // Process-local values never go into the shared record.
    rec.userAddr = 0;
    std::memset(rec.localFields, 0, sizeof rec.localFields);
    rec.refCount = PROC_REF_BIAS;
    char entryName[PROC_HDL_NAME_MAX + 1];
    // Segment names are stored without a process id, whatever the record says about being local.
    if (!ProcHdlMgrEntryName(name, 0, 0, entryName, sizeof entryName)) return impl::kBroken;
    const std::uint32_t nameSize = std::uint32_t(std::strlen(entryName) + 1);
    ProcMemHdl nameHdl = 0;
    ProcMemHdl content = 0;
    KelErr e = ProcVHeapMemAllocZeroed(nameSize, &nameHdl, impl::kMode, &heap);
    if (e == 0) e = ProcVHeapMemWrite(nameHdl, 0, entryName, nameSize, nullptr, impl::kMode, &heap);
    if (e == 0) {
        rec.memHdl = nameHdl;
        e = ProcVHeapMemAllocZeroed(PROC_SHM_REC_SIZE, &content, impl::kMode, &heap);
    }
    // The record is written before its node links it, so no reader meets it half made.
    if (e == 0) {
        ProcShmHdl stored = rec;
        // ProcHdlMgrAddNode raises the count of the record it is given, which is the local copy
        // here and not the block in the heap. The heap block therefore gets its first reference
        // now, and both end at the bias plus 1.
        stored.refCount = PROC_REF_BIAS + 1;
        e = ProcVHeapMemWrite(content, 0, &stored, sizeof stored, nullptr, impl::kMode, &heap);
    }
    if (e == 0) e = ProcHdlMgrAddNode(content, handle, reinterpret_cast<ProcHdlStruct*>(&rec), &heap);
    // A handle still at 0 was not allocated, so the same cleanup serves a failure at whichever
    // step.
    if (e != 0) {
        if (content != 0) ProcVHeapMemFree(content, impl::kMode, &heap);
        if (nameHdl != 0) ProcVHeapMemFree(nameHdl, impl::kMode, &heap);
        return e;
    }
    // Hands back the count after the first reference and the name's handle, so the caller's record
    // agrees with the shared one.
    shm->refCount = rec.refCount;
    shm->memHdl = nameHdl;
    return 0;
}

// Frees the blocks of an entry but does not unlink it; ProcHdlMgrRemoveNode does that first. The
// record argument serves the trace line alone, and handles of 0 are skipped.
KelErr ProcHdlMgrFreeContentOfHdl(ProcMemHdl node, ProcHdlStruct* record, ProcMemHdl content, ProcVHeap* heap) {
    namespace impl = proc_hdl_impl;
    if (heap == nullptr) return PROC_NULL_ARG_E;
    ProcHdlStruct* rec = impl::RecordAt(heap, content);
    const ProcHdlStruct* info = record != nullptr ? record : rec;
    if (info != nullptr && (info->type == PROC_TYPE_LOCK || info->type == PROC_TYPE_EVENT)) {
        PROC_STORE_TRACE(PROC_TRC_FILE_HDL, 9,
                         info->type == PROC_TYPE_LOCK ? "ProcHdlMgrFreeContentOfHdl() destroyed lock(gid:%x-%x-%x)"
                                                      : "ProcHdlMgrFreeContentOfHdl() destroyed event(gid:%x-%x-%x)",
                         info->ID.pid, info->ID.tid, info->ID.count);
    }
    // The name goes first, because its handle is stored in the content block freed next.
    if (rec != nullptr && rec->memHdl != 0) ProcVHeapMemFree(rec->memHdl, impl::kMode, heap);
    if (content != 0) ProcVHeapMemFree(content, impl::kMode, heap);
    if (node != 0) ProcVHeapMemFree(node, impl::kMode, heap);
    return PROC_HDL_CLOSED;
}

// Takes a node out of the index and then frees its blocks; success is PROC_HDL_CLOSED, not 0. In a
// list A, B, C, removing B makes A point to C, while removing A moves the head to B. A content of
// 0 means the one named by the node.
KelErr ProcHdlMgrRemoveNode(ProcGid* handle, ProcVHeap* heap, ProcMemHdl content, ProcHdlStruct** record) {
    namespace impl = proc_hdl_impl;
    if (handle == nullptr || heap == nullptr) return PROC_NULL_ARG_E;
    ProcMemHdl nodeHdl = 0;
    ProcMemHdl pred = 0;
    impl::Node node;
    KelErr e = impl::FindNode(heap, handle, &nodeHdl, &node, &pred);
    if (e != 0) return e;
    if (nodeHdl == 0) return PROC_HDL_NO_ENTRY;
    if (pred == 0) {
        e = impl::FirstNodeSet(heap, node.next);
    } else {
        impl::Node before;
        e = impl::NodeRead(heap, pred, &before);
        if (e == 0) {
            before.next = node.next;
            e = impl::NodeWrite(heap, pred, before);
        }
    }
    // If the unlinking failed the list may still lead to these blocks, so they are not freed.
    if (e != 0) return e;
    return ProcHdlMgrFreeContentOfHdl(nodeHdl, record != nullptr ? *record : nullptr,
                                      content != 0 ? content : node.content, heap);
}

// Drops one reference in the shared record and one in this process's handle cache, and removes the
// entry when the shared count reaches the bias. PROC_HDL_CLOSED means a removed entry or a
// segment; a lock or event with references left answers 0.
KelErr ProcHdlMgrCloseHdl(ProcGid* handle, ProcHdlStruct** work) {
    namespace impl = proc_hdl_impl;
    ProcVHeap heap;
    if (ProcHdlMgrHeapDesc(&heap) != 0) return PROC_NOT_INIT_E;
    if (work != nullptr) *work = nullptr;
    if (handle == nullptr || ProcSyncMgrGidIsNull(handle)) return PROC_HDL_NO_ENTRY;
    impl::TableHold hold(&heap);
    if (hold.Result() != 0) return hold.Result();
    ProcMemHdl nodeHdl = 0;
    impl::Node node;
    if (impl::FindNode(&heap, handle, &nodeHdl, &node, nullptr) != 0 || nodeHdl == 0) return PROC_HDL_NO_ENTRY;
    ProcHdlStruct* rec = impl::RecordAt(&heap, node.content);
    if (rec == nullptr) {
        PROC_STORE_TRACE(PROC_TRC_FILE_HDL, 1, "ProcHdlMgrCloseHdl() can't free unfreeable pointer");
        return impl::kBroken;
    }
    const bool isShm = rec->type == PROC_TYPE_SHM;
    // Id and record are copied now, since they are needed after the object and the heap blocks may
    // be gone.
    const ProcGid id = rec->ID;
    ProcHdlStruct info = *rec;
    // Drop one reference; a count already at the bias means nobody refers to it.
    std::atomic_ref<std::uint32_t> count(rec->refCount);
    std::uint32_t old = count.load();
    std::uint32_t now = PROC_REF_BIAS;
    // A failed exchange reloads old, so the bias is tested again and the count cannot drop below
    // it when processes close at once. From bias + 2 the entry stays with bias + 1; from bias + 1
    // it reaches the bias and is removed below.
    while (old > PROC_REF_BIAS && !count.compare_exchange_weak(old, old - 1)) {
    }
    if (old > PROC_REF_BIAS) now = old - 1;

    if (isShm) {
        ProcHandleCacheEntry entry;
        std::uint32_t refs = 0;
        // Detaches the segment just when the cache holds its last reference in this process. This
        // comes before the cache reference is dropped, because the entry supplies the mapped
        // address.
        if (ProcSyncMgrGetCacheEntry(&id, &entry, &refs) == 0 && refs == 1 && entry.userArea != nullptr) {
            std::string name;
            impl::NameRead(&heap, rec->memHdl, &name);
            ProcCloseShm(&entry, name.c_str());
        }
    }
    if (node.content == heap.lockMemHdl) hold.Release();  // the table lock itself: released before its object goes
    const KelErr removed = ProcSyncMgrRemoveHandle(&id);
    PROC_STORE_TRACE(PROC_TRC_FILE_HDL, 9, "ProcHdlMgrCloseHdl() released (%x-%x-%x) ref=%d", handle->pid,
                     handle->tid, handle->count, int(now));
    KelErr result = 0;
    if (now == PROC_REF_BIAS) {
        if (removed != PROC_NO_REFERENCES_ANY_MORE_E) {
            PROC_STORE_TRACE(PROC_TRC_FILE_HDL, 1,
                             "ProcHdlMgrCloseHdl() obj no longer in shm                    but cache refs exist "
                             "gid:%x-%x-%x",
                             id.pid, id.tid, id.count);
            PROC_STORE_TRACE(PROC_TRC_FILE_HDL, 1, "ProcHdlMgrCloseHdl() want to exit and cache is not empty");
            PROC_STORE_TRACE(PROC_TRC_FILE_HDL, 1,
                             "ASSERTION FAILED:PROC_NO_REFERENCES_ANY_MORE_E== errHandleCache");
        } else {
            PROC_STORE_TRACE(PROC_TRC_FILE_HDL, 9, "ProcHdlMgrCloseHdl() destroyed/ing obj gid:%x-%x-%x", id.pid,
                             id.tid, id.count);
        }
        ProcHdlStruct* infoPtr = &info;
        result = ProcHdlMgrRemoveNode(handle, &heap, node.content, &infoPtr);
        // The caller's handle is cleared when its entry is gone; while references remain it stays
        // valid for them.
        if (result == PROC_HDL_CLOSED) ProcSyncMgrGidClear(handle);
    }
    if (isShm) result = PROC_HDL_CLOSED;
    return result == PROC_HDL_CLOSED ? PROC_HDL_CLOSED : KelErr(0);
}

// Returns 0 for an empty list, a null heap and a failed read alike, so 0 does not prove that the
// table is empty.
std::uint32_t ProcHdlMgrGetFirstNodeValue(ProcVHeap* heap) {
    ProcMemHdl first = 0;
    if (heap == nullptr || proc_hdl_impl::FirstNodeGet(heap, &first) != 0) return 0;
    return first;
}

// Writes the index and the heap's figures to the trace. With tracing off it returns before taking
// the table lock.
void ProcHdlMgrDump() {
    namespace impl = proc_hdl_impl;
    if (!ProcTraceActive()) return;
    ProcVHeap heap;
    if (ProcHdlMgrHeapDesc(&heap) != 0) return;
    impl::TableHold hold(&heap);
    if (hold.Result() != 0) return;
    constexpr std::uint32_t F = PROC_TRC_FILE_HDL;
    PROC_STORE_TRACE(F, 11, "ProcHdlMgrDump");
    std::uint32_t used = 0;
    impl::NodeWalk(&heap, [&](ProcMemHdl h, const impl::Node& node, ProcMemHdl) {
        PROC_STORE_TRACE(F, 11, "node at %d:", int(h));
        PROC_STORE_TRACE(F, 11, "NODE:Index:");
        PROC_STORE_TRACE(F, 11, "gid:%x-%x-%x", node.gid.pid, node.gid.tid, node.gid.count);
        PROC_STORE_TRACE(F, 11, "content at:%d,next:%d,size=%d", int(node.content), int(node.next),
                         int(PROC_HDL_NODE_SIZE));
        used += PROC_HDL_NODE_SIZE;
        ProcHdlStruct* rec = impl::RecordAt(&heap, node.content);
        // A damaged record is reported and the walk goes on, with just its node counted as used.
        if (rec == nullptr) {
            PROC_STORE_TRACE(F, 11, "unknown type at %d:", int(node.content));
            return false;
        }
        PROC_STORE_TRACE(F, 11,
                         rec->type == PROC_TYPE_SHM    ? "SHM at %d:"
                         : rec->type == PROC_TYPE_LOCK ? "MUX at %d:"
                                                       : "EVT at %d:",
                         int(node.content));
        std::string name;
        if (impl::NameRead(&heap, rec->memHdl, &name))
            PROC_STORE_TRACE(F, 11, "name:%s at %d,ref=%d,size:%d ", name.c_str(), int(rec->memHdl),
                             int(rec->refCount), int(rec->size));
        else
            PROC_STORE_TRACE(F, 11, "error name:%s", "");
        PROC_STORE_TRACE(F, 11, "gid:%x-%x-%x", rec->ID.pid, rec->ID.tid, rec->ID.count);
        if (rec->type == PROC_TYPE_SHM) PROC_STORE_TRACE(F, 11, "base:%x\r\n", 0u);
        // Adds the record and the name with its NUL: a 32-byte lock named "abc" adds 32 + 4.
        // Whatever the heap itself spends on a block is not in this sum, so it can differ from
        // usedSize below.
        used += rec->size + std::uint32_t(name.size() + 1);
        return false;
    });
    PROC_STORE_TRACE(F, 11, "******** Used bytes:%d", int(used));
    ProcVHeapStat st;
    // Read under the same hold as the walk, so both sets of figures describe one state of the
    // table.
    if (ProcVHeapMemStat(&st, &heap) == 0) {
        PROC_STORE_TRACE(F, 11, "******** usedSize:%d\r\n", int(st.usedSize));
        PROC_STORE_TRACE(F, 11, "******** freiSize:%d\r\n", int(st.freeSize));
        PROC_STORE_TRACE(F, 11, "******** usedBlocks:%d\r\n", int(st.usedBlocks));
        PROC_STORE_TRACE(F, 11, "******** freeBlocks:%d\r\n", int(st.freeBlocks));
        PROC_STORE_TRACE(F, 11, "******** maxUsedBlock:%d\r\n", int(st.maxUsedBlock));
        PROC_STORE_TRACE(F, 11, "******** maxFreeBlock:%d\r\n", int(st.maxFreeBlock));
        PROC_STORE_TRACE(F, 11, "******** size:%d\r\n", int(st.size));
    }
}
