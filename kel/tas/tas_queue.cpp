// Slot queues with their urgent cell, data queues and mailboxes.
//
// A slot queue keeps its messages in an array behind the urgent cell and
// counts them with a semaphore on which receivers block (never while holding
// the queue's lock). Mailboxes are kept sorted by the address of the owner's
// variable; a receiver waits on its mailbox's auto-reset event outside the
// table lock and looks its entry up again after waking.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "kel/base/kel_hooks.h"
#include "kel/tas/tas.h"
#include "kel/tas/tas_internal.h"

namespace tas_queue_detail {

using tas_internal::Waitable;
using tas_internal::WaitOn;
using tas_internal::WaitResult;

// The queue works like the others; only the two mismatch logs, in TakeCounted and TasQreceive, are
// skipped for this id.
constexpr std::uint16_t kQuietQueueId = 15;  // the queue whose count mismatches are not logged

// Two locks guard a queue: cs for the messages, the inherited m for semCount and the wake-up.
// Where both are needed, cs is taken first and m inside it; the reverse order could deadlock
// against a sender.
struct QueueObj : Waitable {  // Waitable: the counting semaphore
    // Stands for the messages not yet claimed. It may briefly be lower than the number stored,
    // because a woken receiver takes its count first and fetches the message afterwards.
    std::int64_t semCount = 0;
    bool deleted = false;
    std::mutex cs;  // cells, count and urgent cell
    // Capacity of the array alone. The urgent cell comes on top, so a queue created with 4 cells
    // can hold 5 messages.
    std::uint16_t cells = 0;
    std::vector<TasQmsg> array;
    std::int16_t count = 0;
    bool urgentUsed = false;
    TasQmsg urgent = 0;
};

// The entry owns one reference to the queue. Calls copy obj under em and then work without em, so
// a delete can empty the entry while they still use the object.
struct QueueEntry {
    std::mutex em;
    bool inUse = false;
    std::uint16_t id = 0;
    std::shared_ptr<QueueObj> obj;
};

// Serialises create, delete, stop and the pool count. It is taken before an entry's em; plain
// look-ups through QueueGet take em alone.
std::mutex g_queueTableLock;
// Ids run from 1 and serve directly as index, so element 0 is never handed out.
QueueEntry g_queues[TAS_QUEUE_COUNT + 1];

// Hands out a shared reference, not a lock. The queue can be deleted right after the return, so
// callers must check deleted again once they hold the queue's own lock.
KelErr QueueGet(std::uint16_t id, std::shared_ptr<QueueObj>* out) {
    if (id < 1 || id > TAS_QUEUE_COUNT) return TAS_ERR_ARG;
    QueueEntry& e = g_queues[id];
    std::lock_guard<std::mutex> g(e.em);
    if (!e.inUse || e.id != id || !e.obj) return TAS_ERR_QUEUE_UNKNOWN;
    *out = e.obj;
    return KEL_OK;
}

// Releases the semaphore once. Queue lock held.
KelErr SemRelease(QueueObj& q) {
    std::lock_guard<std::mutex> g(q.m);
    // The count stops at 2147483647; a release beyond that, or on a deleted queue, is refused and
    // leaves the count as it is.
    if (q.deleted || q.semCount >= 0x7fffffff) return TAS_ERR_RELEASE;
    ++q.semCount;
    // One release adds one count, which lets just one receiver through, so waking one is enough.
    q.cv.notify_one();
    return KEL_OK;
}

// Takes a count if there is one and returns at once otherwise; it is used where the message is
// already in hand.
bool SemTryTake(QueueObj& q) {
    std::lock_guard<std::mutex> g(q.m);
    if (q.semCount <= 0) return false;
    --q.semCount;
    return true;
}

// Takes the next message. Queue lock held.
KelErr Take(QueueObj& q, TasQmsg* msg) {
    if (q.deleted) return TAS_ERR_QUEUE_UNKNOWN;
    // The urgent cell is emptied before the array is looked at, which is what puts its message
    // ahead of all the others.
    if (q.urgentUsed) {
        *msg = q.urgent;
        q.urgent = 0;
        q.urgentUsed = false;
        return KEL_OK;
    }
    if (q.count <= 0) return TAS_ERR_BUSY;
    *msg = q.array[0];
    // Closes the gap at the front so that the oldest message is again in cell 0: with count 3, a b
    // c becomes b c c, then count drops to 2 and the last cell is zeroed. The cost grows with the
    // number of queued messages.
    std::move(q.array.begin() + 1, q.array.begin() + q.count, q.array.begin());
    --q.count;
    q.array[q.count] = 0;
    return KEL_OK;
}

// Takes a message and the count the semaphore holds for it.
KelErr TakeCounted(std::uint16_t id, QueueObj& q, TasQmsg* msg) {
    std::lock_guard<std::mutex> g(q.cs);
    KelErr err = Take(q, msg);
    if (err != KEL_OK) return err;
    // The count can be missing when a receiver in TasQreceive has already claimed it but not yet
    // fetched its message. The message is delivered all the same; the mismatch is only logged.
    if (!SemTryTake(q) && id != kQuietQueueId) KelErrLog(TAS_ERR_Q_COUNT, 3, nullptr, nullptr, __FILE__, __LINE__);
    return KEL_OK;
}

// ---- Mailboxes ---------------------------------------------------------
struct BoxEvent : Waitable {
    // Set by a post and cleared by the one receiver that gets through, which makes the event
    // auto-reset.
    bool signaled = false;
    // Set when the mailbox goes away; receivers still waiting then return TAS_ERR_ARG.
    bool closed = false;
};

// One mailbox, holding at most one message. Entries move within the vector on insert and erase, so
// no pointer or index to one may be kept after g_boxLock is released.
struct BoxEntry {
    bool eventCreated = false;
    // Address of the owner's variable; it is both the mailbox's identity and the sort key.
    std::uint32_t* key = nullptr;
    // 0 means empty, which is why 0 can't be sent as a message.
    std::uint32_t message = 0;
    std::shared_ptr<BoxEvent> event;
    std::int16_t creator = 0;
    const char* file = nullptr;
    int line = 0;
};

// Guards the vector and the messages. An event's m may be taken inside it, but it must not be held
// during a wait, or no one could post.
std::mutex g_boxLock;
std::vector<BoxEntry> g_boxes;  // sorted by key, g_boxes.size() is the count

// The variable is a plain 32-bit word that its owner may also write directly, hence atomic_ref.
// The word must be aligned as atomic_ref requires.
std::uint32_t VarLoad(std::uint32_t* v) { return std::atomic_ref<std::uint32_t>(*v).load(); }
void VarStore(std::uint32_t* v, std::uint32_t value) { std::atomic_ref<std::uint32_t>(*v).store(value); }

// Binary search: the entry's index (found) or the insertion position.
bool BoxFind(std::uint32_t* key, std::size_t* pos) {
    // std::less gives a total order even for pointers into unrelated objects, which the plain <
    // operator does not promise.
    auto it = std::lower_bound(g_boxes.begin(), g_boxes.end(), key,
                               [](const BoxEntry& e, std::uint32_t* k) { return std::less<>()(e.key, k); });
    *pos = static_cast<std::size_t>(it - g_boxes.begin());
    // When the key is absent, pos is still valid: inserting there keeps the vector sorted.
    return it != g_boxes.end() && it->key == key;
}

void BoxSignal(BoxEvent& ev) {
    std::lock_guard<std::mutex> g(ev.m);
    ev.signaled = true;
    // All waiters wake, but the first to get the lock clears signaled, so the others find their
    // condition false and wait on.
    ev.cv.notify_all();
}

}  // namespace tas_queue_detail

// ---- Slot queues -------------------------------------------------------
KelErr TasQinit() {
    using namespace tas_queue_detail;
    std::lock_guard<std::mutex> g(g_queueTableLock);
    for (auto& e : g_queues) {
        std::lock_guard<std::mutex> eg(e.em);
        e.inUse = false;
        e.id = 0;
        e.obj.reset();
    }
    return KEL_OK;
}

KelErr TasQexit() {
    using namespace tas_queue_detail;
    std::lock_guard<std::mutex> g(g_queueTableLock);
    for (std::uint16_t id = 1; id <= TAS_QUEUE_COUNT; ++id) {
        QueueEntry& e = g_queues[id];
        std::shared_ptr<QueueObj> q;
        {
            std::lock_guard<std::mutex> eg(e.em);
            if (!e.inUse) continue;
            // The object is moved out under the entry's lock and closed after that lock is
            // released, so em is not held while the queue's m is taken.
            q = std::move(e.obj);
            e.inUse = false;
            e.id = 0;
        }
        if (q) {
            std::lock_guard<std::mutex> qg(q->m);
            q->deleted = true;
            // Receivers blocked in TasQreceive wake and return TAS_ERR_WAIT; their own references
            // keep the object alive until then.
            q->cv.notify_all();
        }
    }
    return KEL_OK;
}

KelErr TasQcreate(std::uint16_t cells, std::uint16_t* outId) {
    using namespace tas_queue_detail;
    // Cleared before the checks, so a failed create leaves 0, which is no valid id.
    if (outId != nullptr) *outId = 0;
    // The upper limit is what the 16-bit signed message count can reach.
    if (outId == nullptr || cells < 1 || cells > 32767) return TAS_ERR_ARG;
    auto q = std::make_shared<QueueObj>();
    q->cells = cells;
    q->array.assign(cells, 0);
    std::lock_guard<std::mutex> g(g_queueTableLock);
    for (std::uint16_t id = 1; id <= TAS_QUEUE_COUNT; ++id) {
        QueueEntry& e = g_queues[id];
        std::lock_guard<std::mutex> eg(e.em);
        // The lowest free id is used, so the id of a deleted queue is soon given out again.
        if (e.inUse) continue;
        e.inUse = true;
        e.id = id;
        e.obj = q;
        *outId = id;
        return KEL_OK;
    }
    return TAS_ERR_CREATE;
}

KelErr TasQsend(std::uint16_t id, TasQmsg msg) {
    using namespace tas_queue_detail;
    std::shared_ptr<QueueObj> q;
    KelErr err = QueueGet(id, &q);
    if (err != KEL_OK) return err;
    std::lock_guard<std::mutex> g(q->cs);
    // The queue may have been deleted between the look-up and taking cs.
    if (q->deleted) return TAS_ERR_QUEUE_UNKNOWN;
    // Only the array counts here; a free urgent cell doesn't help a normal send.
    if (q->count >= q->cells) return TAS_ERR_QUEUE_FULL;
    q->array[q->count++] = msg;
    // Released while cs is still held, so a TakeCounted call finds the message and its count
    // together.
    return SemRelease(*q);
}

KelErr TasQurgent(std::uint16_t id, TasQmsg msg) {
    using namespace tas_queue_detail;
    std::shared_ptr<QueueObj> q;
    KelErr err = QueueGet(id, &q);
    if (err != KEL_OK) return err;
    std::lock_guard<std::mutex> g(q->cs);
    if (q->deleted) return TAS_ERR_QUEUE_UNKNOWN;
    // With the urgent cell free, an urgent message is accepted even when the array is full.
    if (!q->urgentUsed) {
        q->urgent = msg;
        q->urgentUsed = true;
    } else {
        if (q->count >= q->cells) return TAS_ERR_QUEUE_FULL;
        // The previous urgent message moves to the front of the array.
        std::move_backward(q->array.begin(), q->array.begin() + q->count, q->array.begin() + q->count + 1);
        // Later urgent messages overtake earlier ones: with x in the urgent cell and a b in the
        // array, sending y gives the array x a b and the urgent cell y, read as y x a b.
        q->array[0] = q->urgent;
        q->urgent = msg;
        ++q->count;
    }
    return SemRelease(*q);
}

// Polls without blocking; an empty queue gives TAS_ERR_BUSY.
KelErr TasQaccept(std::uint16_t id, TasQmsg* msg) {
    using namespace tas_queue_detail;
    if (msg == nullptr) return TAS_ERR_ARG;
    std::shared_ptr<QueueObj> q;
    KelErr err = QueueGet(id, &q);
    if (err != KEL_OK) return err;
    return TakeCounted(id, *q, msg);
}

KelErr TasQreceive(std::uint16_t id, std::uint32_t ticks, TasQmsg* msg) {
    using namespace tas_queue_detail;
    if (msg == nullptr) return TAS_ERR_ARG;
    std::shared_ptr<QueueObj> q;
    KelErr err = QueueGet(id, &q);
    if (err != KEL_OK) return err;
    // Each round first tries to take a message directly and waits only when there is none. The
    // time-out starts anew in each round, so repeated empty wake-ups can lengthen the total wait.
    for (;;) {
        err = TakeCounted(id, *q, msg);
        if (err != TAS_ERR_BUSY) return err;
        {
            std::unique_lock<std::mutex> lock(q->m);
            std::shared_ptr<Waitable> w = q;
            WaitResult r = WaitOn(w, lock, tas_internal::TicksToNs(ticks),
                                  [&] { return q->deleted || q->semCount > 0; });
            if (r == WaitResult::Timeout) return TAS_ERR_TIMEOUT;
            if (r == WaitResult::Stopped || q->deleted) return TAS_ERR_WAIT;
            // Claimed under the same lock as the check, so two receivers can't use the same count.
            --q->semCount;
        }
        {
            // The block above has released m by now; taking cs while holding m would reverse the
            // lock order used by TasQsend.
            std::lock_guard<std::mutex> g(q->cs);
            // Plain Take, because this receiver has already paid with its count.
            err = Take(*q, msg);
        }
        // TAS_ERR_BUSY here means another caller took the message directly between the wake-up and
        // this point, so the wait starts over.
        if (err != TAS_ERR_BUSY) return err;
        if (id != kQuietQueueId) KelErrLog(TAS_ERR_Q_EMPTY_WAKE, 3, nullptr, nullptr, __FILE__, __LINE__);
    }
}

KelErr TasQdelete(std::uint16_t id, int flag) {
    using namespace tas_queue_detail;
    // Only the flag's range is checked; both values delete in the same way.
    if (flag != 0 && flag != 1) return TAS_ERR_ARG;
    if (id < 1 || id > TAS_QUEUE_COUNT) return TAS_ERR_ARG;
    std::shared_ptr<QueueObj> q;
    {
        std::lock_guard<std::mutex> g(g_queueTableLock);
        QueueEntry& e = g_queues[id];
        std::lock_guard<std::mutex> eg(e.em);
        if (!e.inUse || e.id != id) return TAS_ERR_QUEUE_UNKNOWN;
        q = std::move(e.obj);
        e.inUse = false;
        e.id = 0;
    }
    // Both locks are held to set deleted: senders check it under cs, waiting receivers under m.
    // Unread messages go with the object.
    std::lock_guard<std::mutex> qcs(q->cs);
    std::lock_guard<std::mutex> qg(q->m);
    q->deleted = true;
    q->cv.notify_all();
    return KEL_OK;
}

KelErr TasQpoolGet(TasPool* pool) {
    using namespace tas_queue_detail;
    if (pool == nullptr) return TAS_ERR_ARG;
    // Keeps creates and deletes out while counting, so used and free describe one moment.
    std::lock_guard<std::mutex> g(g_queueTableLock);
    std::uint32_t used = 0;
    for (std::uint16_t id = 1; id <= TAS_QUEUE_COUNT; ++id) {
        std::lock_guard<std::mutex> eg(g_queues[id].em);
        used += g_queues[id].inUse ? 1 : 0;
    }
    pool->avail = TAS_QUEUE_COUNT;
    pool->used = used;
    pool->free = TAS_QUEUE_COUNT - used;
    return KEL_OK;
}

// ---- Data queues -------------------------------------------------------
KelErr TasDQcreate(std::uint16_t count, std::uint16_t size, TasDQ** out) {
    if (out == nullptr) return TAS_ERR_ARG;
    *out = nullptr;
    if (count < 1 || count > 32767 || size < 1) return TAS_ERR_ARG;
    auto* dq = static_cast<TasDQ*>(std::calloc(1, sizeof(TasDQ)));
    auto* bufs = static_cast<TasDQbuf*>(std::calloc(count, sizeof(TasDQbuf)));
    // One block for all buffers: 4 buffers of 100 bytes take 400 bytes, and buffer 2 starts at
    // offset 200.
    auto* area = static_cast<std::uint8_t*>(std::calloc(count, size));
    if (dq == nullptr || bufs == nullptr || area == nullptr) {
        std::free(dq);
        std::free(bufs);
        std::free(area);
        return TAS_ERR_NO_MEMORY;
    }
    std::uint16_t dataId = 0, freeId = 0;
    // Both queues get count cells, so either can hold the addresses of all buffers at once.
    KelErr err = TasQcreate(count, &dataId);
    if (err == KEL_OK) err = TasQcreate(count, &freeId);
    if (err != KEL_OK) {
        // A non-zero dataId shows that the first queue exists and only the second failed, so it
        // must be undone.
        if (dataId != 0) TasQdelete(dataId, 0);
        std::free(dq);
        std::free(bufs);
        std::free(area);
        return err;
    }
    dq->dataQueue = dataId;
    dq->freeQueue = freeId;
    dq->bufs = bufs;
    dq->area = area;
    dq->countMinusOne = static_cast<std::int16_t>(count - 1);
    for (std::uint16_t i = 0; i < count; ++i) {
        bufs[i].capacity = size;
        bufs[i].length = 0;
        bufs[i].bytes = area + static_cast<std::size_t>(i) * size;
        // The message is the buffer's address. At the start all buffers are in the free queue.
        TasQsend(freeId, reinterpret_cast<TasQmsg>(&bufs[i]));
    }
    // Set last, since the other calls accept a data queue only by this mark.
    dq->mark = TAS_DQ_MARK;
    *out = dq;
    return KEL_OK;
}

namespace tas_queue_detail {

// Moves a buffer from the free queue, fills it and puts its address into the data queue. In
// between the buffer belongs to this call alone, so the copy needs no lock.
KelErr DataQueueSend(TasDQ* dq, const void* bytes, std::uint16_t length, bool urgent) {
    if (dq == nullptr || dq->mark != TAS_DQ_MARK) return TAS_ERR_NOT_DATA_QUEUE;
    TasQmsg msg = 0;
    // Does not wait: having no free buffer is how a full data queue shows.
    if (TasQaccept(dq->freeQueue, &msg) != KEL_OK) return TAS_ERR_QUEUE_FULL;
    auto* buf = reinterpret_cast<TasDQbuf*>(msg);
    KelErr err = TAS_ERR_FLAG_SET;  // data longer than a buffer
    if (buf->capacity >= length) {
        if (length > 0 && bytes != nullptr) std::memcpy(buf->bytes, bytes, length);
        buf->length = length;
        err = urgent ? TasQurgent(dq->dataQueue, msg) : TasQsend(dq->dataQueue, msg);
        if (err == KEL_OK) return KEL_OK;
    }
    // A buffer that was not sent must go back, or the data queue would have one fewer for good and
    // TasDQdelete could not collect them all.
    TasQsend(dq->freeQueue, msg);
    return err;
}

}  // namespace tas_queue_detail

KelErr TasDQsend(TasDQ* dq, const void* bytes, std::uint16_t length) {
    return tas_queue_detail::DataQueueSend(dq, bytes, length, false);
}

KelErr TasDQurgent(TasDQ* dq, const void* bytes, std::uint16_t length) {
    return tas_queue_detail::DataQueueSend(dq, bytes, length, true);
}

KelErr TasDQreceive(TasDQ* dq, std::uint32_t ticks, void* bytes, std::uint16_t size, std::uint16_t* length) {
    if (length != nullptr) *length = 0;
    if (dq == nullptr || dq->mark != TAS_DQ_MARK) return TAS_ERR_NOT_DATA_QUEUE;
    if (bytes == nullptr || length == nullptr) return TAS_ERR_ARG;
    TasQmsg msg = 0;
    KelErr err = TasQreceive(dq->dataQueue, ticks, &msg);
    if (err != KEL_OK) return err;
    auto* buf = reinterpret_cast<TasDQbuf*>(msg);
    // The length is known only after the message has been taken, so a message that doesn't fit is
    // put back through the urgent path.
    if (buf->length > size) {
        // The caller's buffer is too small: the data stay queued in front.
        TasQurgent(dq->dataQueue, msg);
        return TAS_ERR_FLAG_SET;
    }
    std::memcpy(bytes, buf->bytes, buf->length);
    *length = buf->length;
    buf->length = 0;
    // Given back only after the copy, because a sender may overwrite the buffer as soon as it is
    // free.
    return TasQsend(dq->freeQueue, msg);
}

KelErr TasDQdelete(TasDQ* dq) {
    if (dq == nullptr || dq->mark != TAS_DQ_MARK) return TAS_ERR_NOT_DATA_QUEUE;
    const int count = dq->countMinusOne + 1;
    for (int i = 0; i < count; ++i) {
        TasQmsg msg = 0;
        // All buffers must come back before the memory goes. An unread message keeps its buffer
        // away, and after 10 ticks, 100 ms, without one the delete gives up with TAS_ERR_TIMEOUT.
        KelErr err = TasQreceive(dq->freeQueue, 10, &msg);
        if (err != KEL_OK) {
            KelErrLog(err, 3, nullptr, nullptr, __FILE__, __LINE__);
            return err;
        }
        auto* buf = reinterpret_cast<TasDQbuf*>(msg);
        *buf = TasDQbuf{};
    }
    dq->mark = 0;
    std::free(dq->area);
    std::free(dq->bufs);
    KelErr err = TasQdelete(dq->freeQueue, 0);
    // Deleted even if the first delete failed; the first error is the one returned.
    KelErr err2 = TasQdelete(dq->dataQueue, 0);
    std::free(dq);
    if (err == KEL_OK) err = err2;
    if (err != KEL_OK) KelErrLog(err, 3, nullptr, nullptr, __FILE__, __LINE__);
    return err;
}

// ---- Mailboxes -----------------------------------------------------------
KelErr TasBoxInit() {
    using namespace tas_queue_detail;
    std::lock_guard<std::mutex> g(g_boxLock);
    g_boxes.clear();
    g_boxes.reserve(64);
    return KEL_OK;
}

KelErr TasBoxExit() {
    using namespace tas_queue_detail;
    std::lock_guard<std::mutex> g(g_boxLock);
    for (auto& e : g_boxes) {
        if (!e.event) continue;
        std::lock_guard<std::mutex> eg(e.event->m);
        // Waiters hold their own reference to the event, so it outlives the clear below and they
        // can still read closed.
        e.event->closed = true;
        e.event->cv.notify_all();
    }
    g_boxes.clear();
    return KEL_OK;
}

KelErr TasBoxCreate(std::uint32_t* variable, std::uint32_t initial, const char* file, int line) {
    using namespace tas_queue_detail;
    if (variable == nullptr) return TAS_ERR_ARG;
    std::lock_guard<std::mutex> g(g_boxLock);
    VarStore(variable, initial);
    std::size_t pos = 0;
    if (BoxFind(variable, &pos)) return TAS_ERR_CREATE;
    if (g_boxes.size() + 1 > TAS_BOX_COUNT) return TAS_ERR_CREATE;
    BoxEntry e;
    e.event = std::make_shared<BoxEvent>();
    e.eventCreated = true;
    e.key = variable;
    e.message = VarLoad(variable);
    // A non-zero initial value makes the mailbox start full, and the first receive returns at
    // once.
    e.event->signaled = e.message != 0;
    // The value now lives in the entry; left in the variable it would count as a second message
    // written directly.
    VarStore(variable, 0);
    e.creator = tas_internal::SelfTaskId();
    e.file = tas_internal::FileTail(file);
    e.line = line;
    // Inserting at the position BoxFind gave keeps the order its binary search relies on.
    g_boxes.insert(g_boxes.begin() + static_cast<std::ptrdiff_t>(pos), std::move(e));
    return KEL_OK;
}

KelErr TasBoxDelete(std::uint32_t* variable) {
    using namespace tas_queue_detail;
    std::lock_guard<std::mutex> g(g_boxLock);
    std::size_t pos = 0;
    if (variable == nullptr || !BoxFind(variable, &pos)) return TAS_ERR_ARG;
    // Keeps the event alive past the erase, which drops the entry's own reference.
    std::shared_ptr<BoxEvent> ev = g_boxes[pos].event;
    const bool created = g_boxes[pos].eventCreated;
    g_boxes.erase(g_boxes.begin() + static_cast<std::ptrdiff_t>(pos));
    if (!created || !ev) return TAS_ERR_ARG;
    std::lock_guard<std::mutex> eg(ev->m);
    ev->closed = true;
    ev->cv.notify_all();
    return KEL_OK;
}

KelErr TasBoxPost(std::uint32_t* variable, std::uint32_t value) {
    using namespace tas_queue_detail;
    if (value == 0) return TAS_ERR_BOX_ZERO;
    std::lock_guard<std::mutex> g(g_boxLock);
    std::size_t pos = 0;
    if (variable == nullptr || !BoxFind(variable, &pos)) return TAS_ERR_ARG;
    BoxEntry& e = g_boxes[pos];
    // There is no queueing: an unread message blocks the next post until a receiver takes it.
    if (e.message != 0) return TAS_ERR_BOX_FULL;
    e.message = value;
    // Signalled after the message is stored and with g_boxLock still held, so a woken receiver
    // can't look before the message is there.
    BoxSignal(*e.event);
    return KEL_OK;
}

KelErr TasBoxReceive(std::uint32_t* variable, std::uint32_t ticks, std::uint32_t* value) {
    using namespace tas_queue_detail;
    if (value == nullptr) return TAS_ERR_ARG;
    *value = 0;
    for (;;) {
        std::shared_ptr<BoxEvent> ev;
        {
            std::lock_guard<std::mutex> g(g_boxLock);
            std::size_t pos = 0;
            if (variable == nullptr || !BoxFind(variable, &pos)) return TAS_ERR_ARG;
            BoxEntry& e = g_boxes[pos];
            // The variable is read only at the start of a round. Writing to it wakes no one, so a
            // receiver that is already blocked notices only posts.
            const std::uint32_t direct = VarLoad(variable);
            // A value written straight into the variable counts as posted
            // (it waits there while an earlier message is still unread).
            if (direct != 0 && e.message == 0) {
                e.message = direct;
                VarStore(variable, 0);
                BoxSignal(*e.event);
            }
            ev = e.event;
        }
        {
            std::unique_lock<std::mutex> lock(ev->m);
            std::shared_ptr<Waitable> w = ev;
            WaitResult r = WaitOn(w, lock, tas_internal::TicksToNs(ticks), [&] { return ev->signaled || ev->closed; });
            if (r == WaitResult::Timeout) return TAS_ERR_TIMEOUT;
            if (r == WaitResult::Stopped) return TAS_ERR_WAIT;
            if (ev->closed) return TAS_ERR_ARG;
            // Resets the event while its lock is held, so only this receiver goes on to fetch the
            // message.
            ev->signaled = false;
        }
        std::lock_guard<std::mutex> g(g_boxLock);
        std::size_t pos = 0;
        // The mailbox may have moved in the vector or been deleted while no lock was held, so it
        // is searched for again.
        if (!BoxFind(variable, &pos)) return TAS_ERR_ARG;
        BoxEntry& e = g_boxes[pos];
        const std::uint32_t msg = e.message;
        e.message = 0;
        // The message can be 0 after a wake-up, for instance when the mailbox was deleted and
        // created anew in between; then the loop waits again.
        if (msg != 0) {
            *value = msg;
            return KEL_OK;
        }
    }
}

KelErr TasBoxPoolGet(TasPool* pool) {
    using namespace tas_queue_detail;
    if (pool == nullptr) return TAS_ERR_ARG;
    std::lock_guard<std::mutex> g(g_boxLock);
    pool->avail = TAS_BOX_COUNT;
    pool->used = static_cast<std::uint32_t>(g_boxes.size());
    pool->free = TAS_BOX_COUNT - pool->used;
    return KEL_OK;
}
