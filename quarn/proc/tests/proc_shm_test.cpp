// Named segments and the process list of a started proc module, a second
// process that opens a segment, and random bytes in every shared segment.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/ipc.h"
#include "quarn/kelcfg/kelcfg.h"
#include "quarn/proc/proc_hdl.h"
#include "quarn/proc/proc_heap.h"
#include "quarn/proc/proc_npers.h"
#include "quarn/proc/proc_shm.h"
#include "quarn/proc/proc_stack.h"
#include "quarn/proc/proc_start.h"
#include "quarn/proc/tests/proc_shm_fixture.h"

namespace {

using ShmSegments = ProcShmFixture;

// Reads a word of the 8-byte header that lies directly in front of the user area, so off counts
// from the start of the segment, not from userArea. Offset 0 holds the mapped size (100 requested
// bytes give 108) and offset 4 the attach counter.
std::uint32_t HeaderWord(const std::uint8_t* userArea, std::uint32_t off) {
    return ProcHeapGetLe32(userArea - 8 + off);
}

TEST_F(ShmSegments, CreateOpenAndCloseANamedSegment) {
    // The started module already owns objects under the prefix, so the test compares with this
    // count and not with zero.
    const int objectsBefore = kov::ipc::IpcCount(prefix_);
    ProcGid h{};
    std::uint8_t* area = nullptr;
    EXPECT_EQ(ProcShmemCreate(&h, &area, "SEG1", 100, 1), PROC_NOT_FOUND_E);  // open-only: nothing made
    EXPECT_EQ(area, nullptr);
    EXPECT_EQ(kov::ipc::IpcCount(prefix_), objectsBefore);

    ASSERT_EQ(ProcShmemCreate(&h, &area, "SEG1", 100, 0), 0);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(HeaderWord(area, 0), 108u);  // mapped size
    EXPECT_EQ(HeaderWord(area, 4), 11u);   // attach counter: the creator
    for (int i = 0; i < 100; ++i) { ASSERT_EQ(area[i], 0) << i; }
    std::uint32_t refs = 0;
    // The handle table reports the same number as the segment header. Both count upwards from 10,
    // so 11 stands for one user.
    ASSERT_EQ(ProcHdlMgrGetRefCount(&refs, &h, 1), 0);
    EXPECT_EQ(refs, 11u);

    // The shared record holds no process-local address or handle.
    ProcHdlStruct* rec = nullptr;
    // The lookup hands out a copy of the record, which the caller has to give back with
    // ProcHdlMgrFreeCopy.
    ASSERT_EQ(ProcHdlMgrLookUpHdlByID(&h, &rec, 0), 0);
    auto* shm = reinterpret_cast<ProcShmHdl*>(rec);
    EXPECT_EQ(shm->size, 60u);
    EXPECT_EQ(shm->type, PROC_TYPE_SHM);
    EXPECT_EQ(shm->userSize, 100u);
    EXPECT_EQ(shm->userAddr, 0u);
    for (std::uint32_t w : shm->localFields) { EXPECT_EQ(w, 0u); }
    EXPECT_FALSE(ProcSyncMgrGidEqual(&shm->ID, &h));
    ProcHdlMgrFreeCopy(rec);

    // Opened again by name with another size: the creator's size is mapped.
    ProcGid again{};
    std::uint8_t* area2 = nullptr;
    ASSERT_EQ(ProcShmemCreate(&again, &area2, "SEG1", 50, 0), PROC_EXISTS_E);
    EXPECT_TRUE(ProcSyncMgrGidEqual(&again, &h));
    EXPECT_NE(area2, nullptr);
    ProcVHeap desc;
    ASSERT_EQ(ProcShmemGetHeapDesc(&again, &desc), 0);
    // The 50 asked for by the second call is ignored. The size is that of the user area, without
    // the 8 header bytes.
    EXPECT_EQ(desc.size, 100u);
    EXPECT_EQ(desc.lock, nullptr);
    // With a handle that is still valid no name is needed.
    ASSERT_EQ(ProcShmemCreate(&again, &area2, nullptr, 0, 1), PROC_EXISTS_E);
    ASSERT_EQ(ProcHdlMgrGetRefCount(&refs, &h, 1), 0);
    // 10 plus three users: the creator, the open by name and the open by handle.
    EXPECT_EQ(refs, 13u);

    // Every close of a segment reports the entry closed; the last one removes it.
    EXPECT_EQ(ProcShmemClose(&again), PROC_NO_REFERENCES_ANY_MORE_E);
    // The same variable can be closed twice because both later opens went through it, and a close
    // clears the id only when the last reference goes. That is why h is still set after this line
    // and null after its own close.
    EXPECT_EQ(ProcShmemClose(&again), PROC_NO_REFERENCES_ANY_MORE_E);
    EXPECT_FALSE(ProcSyncMgrGidIsNull(&h));
    EXPECT_EQ(ProcShmemClose(&h), PROC_NO_REFERENCES_ANY_MORE_E);
    EXPECT_TRUE(ProcSyncMgrGidIsNull(&h));
    ProcGid found{};
    // The lookup answers 0 even though the segment is gone, so the return value alone does not
    // show that a name exists. The id has to be looked at as well.
    EXPECT_EQ(ProcHdlMgrLookUpIDByNameAndType(&found, "SEG1", PROC_TYPE_SHM, 0), 0);
    EXPECT_EQ(kov::ipc::IpcCount(prefix_), objectsBefore);
    EXPECT_EQ(ProcShmemGetHeapDesc(&found, &desc), PROC_NULL_ARG_E);
}

// Runs a test together with a forked child. The module is not started in SetUp, because the fork
// has to happen first: parent and child then each call ProcHdlMgrInit for themselves, and the
// child inherits only the prefix that was already set. A pipe holds the child back until the
// parent has prepared its data.
class ShmSecondProcess : public ProcShmFixture {
protected:
    ShmSecondProcess() { startModule_ = false; }

    // Forks the second process: it waits for ReleaseChild, runs
    // childMain(readEnd) and exits with its answer.
    void StartChild(int (*childMain)(int)) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        child_ = fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            close(fds[1]);
            // _exit ends the child without running the exit handlers and the rest of the test
            // program that it copied from the parent. The answer becomes the exit status, so it
            // has to fit into 8 bits.
            _exit(childMain(fds[0]));
        }
        close(fds[0]);
        goFd_ = fds[1];
    }

    // Lets the second process go on and expects it to end with status 0.
    void ReleaseChildAndExpectSuccess() {
        // One byte is enough to end the child's blocking read. If the pipe were closed without it,
        // the child would read 0 bytes and return 10.
        ASSERT_EQ(write(goFd_, "g", 1), 1);
        close(goFd_);
        int status = 0;
        ASSERT_EQ(waitpid(child_, &status, 0), child_);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    pid_t child_ = -1;
    int goFd_ = -1;
};

// The child's checks, reported through its exit status.
int SecondProcessOpens(int readFd) {
    char go = 0;
    if (read(readFd, &go, 1) != 1) return 10;
    if (ProcHdlMgrInit() != 0) return 11;
    ProcGid h{};
    std::uint8_t* area = nullptr;
    // Asks for 10 bytes on purpose. The parent created the segment with 200, so the header must
    // show 200 + 8 = 208, and the counter 12 for two users.
    KelErr e = ProcShmemCreate(&h, &area, "SEG2", 10, 0);
    int result = 0;
    if (e != PROC_EXISTS_E) result = 12;
    else if (area == nullptr || std::memcmp(area, "from the first", 15) != 0) result = 13;
    else if (HeaderWord(area, 4) != 12u) result = 14;
    else if (HeaderWord(area, 0) != 208u) result = 15;
    if (result == 0) std::memcpy(area + 100, "from the second", 16);  // only into the segment it checked
    if (e == PROC_EXISTS_E) ProcShmemClose(&h);
    // The stop runs after a failed check too, but its own error is reported only if nothing failed
    // earlier, so the exit status names the first problem.
    if (ProcHdlMgrExit() != 0 && result == 0) result = 16;
    return result;
}

TEST_F(ShmSecondProcess, OpensTheSameSegmentWithAnAddressOfItsOwn) {
    ASSERT_NO_FATAL_FAILURE(StartChild(SecondProcessOpens));
    ASSERT_EQ(ProcHdlMgrInit(), 0);
    ProcGid h{};
    std::uint8_t* area = nullptr;
    // Has to come before the release: the child expects PROC_EXISTS_E, which it gets only if the
    // parent is the creator. The text below must be in place by then as well.
    ASSERT_EQ(ProcShmemCreate(&h, &area, "SEG2", 200, 0), 0);
    std::memcpy(area, "from the first", 15);
    ASSERT_NO_FATAL_FAILURE(ReleaseChildAndExpectSuccess());
    // The child wrote at offset 100 of its own mapping, and the parent reads the bytes through a
    // different mapping after the child has ended.
    EXPECT_STREQ(reinterpret_cast<const char*>(area + 100), "from the second");
    EXPECT_EQ(HeaderWord(area, 4), 11u);  // the child's view is gone again
    EXPECT_EQ(ProcShmemClose(&h), PROC_NO_REFERENCES_ANY_MORE_E);
}

// The child puts a shared entry and stops while the parent still runs.
int SecondProcessPuts(int readFd) {
    char go = 0;
    if (read(readFd, &go, 1) != 1) return 10;
    if (ProcHdlMgrInit() != 0) return 11;
    int result = 0;
    char buf[64] = "";
    // The parent's entry must be visible before the child adds its own, which shows that the list
    // is shared. In both put calls the last argument selects a shared (1) or private (0) entry.
    if (ProcNPersGetNext(5100, "TRACEBUFFER:", "", 0, buf, sizeof buf, 1, 0) != 0 || std::strcmp(buf, "parent") != 0)
        result = 12;
    else if (ProcNPersPut(5100, "TRACEBUFFER:", "child", "from the child", 1) != 0)
        result = 13;
    else if (ProcNPersPut(5100, "TRACEBUFFER:", "private", "", 0) != 0)
        result = 14;
    if (ProcHdlMgrExit() != 0 && result == 0) result = 15;
    return result;
}

TEST_F(ShmSecondProcess, SharedEntriesOutliveTheProcessThatPutThem) {
    ASSERT_NO_FATAL_FAILURE(StartChild(SecondProcessPuts));
    ASSERT_EQ(ProcHdlMgrInit(), 0);
    ASSERT_EQ(ProcNPersPut(5100, "TRACEBUFFER:", "parent", "", 1), 0);
    ASSERT_NO_FATAL_FAILURE(ReleaseChildAndExpectSuccess());
    std::vector<std::string> names;
    char buf[64] = "";
    // The arguments stay the same, and each call delivers the following entry until one answers an
    // error. The limit of five names keeps a list that never ends from hanging the test.
    while (ProcNPersGetNext(5100, "TRACEBUFFER:", "", 0, buf, sizeof buf, 1, 0) == 0) {
        names.emplace_back(buf);
        if (names.size() > 5) break;
        // The buffer holds the name, its terminating zero and then the value, so the value of
        // "child" starts at 5 + 1 = 6.
        if (names.back() == "child") { EXPECT_STREQ(buf + 6, "from the child"); }
    }
    // Sorted because the test does not depend on the order in which the entries are listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"child", "parent"}));  // the child's private entry went with it
    EXPECT_EQ(ProcNPersDeleteModule(5100, 3), PROC_NPERS_DELETED);
}

// Starts and stops the module once per value, since the segment gets its size during the start;
// the setting therefore has to be written before ProcHdlMgrInit. No child is forked, the fixture
// is used only because it leaves the module stopped.
TEST_F(ShmSecondProcess, StackSegmentSizeHasAFloorOf40KWrittenBack) {
    ASSERT_EQ(KelCfgOpenFile(dir_.c_str(), "kelcfg"), 0);
    for (std::uint32_t configured : {10u, 64u}) {
        ASSERT_EQ(KelCfgSetUInt32("./kel/mgrs/proc/shmem/", "contextstack_size_kbytes", configured), 0);
        ASSERT_EQ(ProcHdlMgrInit(), 0);
        ProcGid seg{};
        std::uint8_t* area = nullptr;
        ProcVHeap heap;
        // Size 0 with the open-only flag attaches to the segment that the module start has already
        // created.
        ASSERT_EQ(ProcShmemCreate(&seg, &area, PROC_STACKS_SHM_NAME, 0, 1), PROC_EXISTS_E);
        ASSERT_EQ(ProcShmemGetHeapDesc(&seg, &heap), 0);
        // 10 is raised to 40, giving 40960 bytes and a stored setting of 40, while 64 stays as it
        // is and gives 65536 bytes.
        const std::uint32_t expectedKb = configured < 40 ? 40 : configured;
        EXPECT_EQ(heap.size, expectedKb * 1024);
        std::uint32_t stored = 0;
        ASSERT_EQ(KelCfgGetUInt32("./kel/mgrs/proc/shmem/", "contextstack_size_kbytes", &stored, nullptr), 0);
        EXPECT_EQ(stored, expectedKb);
        ProcShmemClose(&seg);
        ASSERT_EQ(ProcHdlMgrExit(), 0);
    }
}

// Checks the list area byte by byte: a 4-byte mark, process ids of 4 bytes from offset 4, then
// 2-byte module counters from offset 44. A component number is divided by 100 to find its counter,
// so 5100 uses number 51 at offset 44 + 102 = 146.
TEST_F(ShmSegments, ProcessListRegistersAndCountsModules) {
    std::uint8_t* list = ProcShmemListArea();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::memcmp(list, "XOPL", 4), 0);
    std::uint32_t pids[PROC_LIST_PID_SLOTS] = {};
    ASSERT_EQ(ProcShmemListPids(list, 2048, pids), 1u);
    EXPECT_EQ(pids[0], std::uint32_t(getpid()));
    // 58 is 44 + 2 * 7, the counter of module 7.
    EXPECT_EQ(ProcHeapGetLe16(list + 58), 1u);  // module 7: this process
    // A repeated start counts, and the process stays listed until its last stop.
    ASSERT_EQ(ProcShmemInit(), 0);
    // The second start raises the counter but adds no second process id, so the one stop that
    // follows leaves the list mapped.
    EXPECT_EQ(ProcHeapGetLe16(list + 58), 2u);
    EXPECT_EQ(ProcShmemListPids(list, 2048, pids), 1u);
    ASSERT_EQ(ProcShmemExit(), 0);
    EXPECT_EQ(ProcShmemListArea(), list);
    EXPECT_EQ(ProcShmemListPids(list, 2048, pids), 1u);
    EXPECT_EQ(ProcHeapGetLe16(list + 58), 1u);

    std::uint8_t got = 0;
    EXPECT_EQ(ProcShmemModuleDown(5100), 0xFFFF);  // counter already 0
    for (int i = 0; i < 201; ++i) { ASSERT_EQ(ProcShmemModuleUp(5100), 0) << i; }
    EXPECT_EQ(ProcShmemModuleUp(5100), 0xFFFF);  // stops at 201
    ASSERT_EQ(ProcShmemModuleGet(5100, &got), 0);
    EXPECT_EQ(got, 201);
    EXPECT_EQ(ProcHeapGetLe16(list + 44 + 2 * 51), 201u);
    EXPECT_EQ(ProcShmemModuleDown(5100), PROC_ERR_OTHER_REFERENCES_EXIST);
    // The counter goes from 201 to 200 on the line above, to 1 in this loop, and to 0 on the next
    // line, where the answer changes.
    for (int i = 0; i < 199; ++i) { ASSERT_EQ(ProcShmemModuleDown(5100), PROC_ERR_OTHER_REFERENCES_EXIST); }
    EXPECT_EQ(ProcShmemModuleDown(5100), PROC_NO_REFERENCES_ANY_MORE_E);
    EXPECT_EQ(ProcShmemModuleUp(10000), 0);     // module 100: the last counter
    // 10100 would be counter 101, one past the last, so up, down and get all refuse it.
    EXPECT_EQ(ProcShmemModuleUp(10100), 0xFFFF);
    EXPECT_EQ(ProcShmemModuleDown(10100), 0xFFFF);
    EXPECT_EQ(ProcShmemModuleGet(10100, &got), 0xFFFF);
    EXPECT_EQ(ProcShmemModuleGet(5100, nullptr), 0xFFFF);
}

// Without the extra view the segment would disappear when the module stops, and there would be no
// old content for the next start to find.
TEST_F(ShmSegments, ABrokenListIsResetWithAllItsCounters) {
    // A view of our own keeps the list alive across its stop and start.
    ProcShmHdl rec{};
    ProcShmemInitParams(&rec);
    ProcHandleCacheEntry view;
    ASSERT_EQ(ProcSyncMgrInternalOpenShmem(&rec, PROC_PROCLIST_SHM_SUFFIX, &view), 0);
    std::uint8_t* list = view.userArea;
    ASSERT_EQ(ProcShmemModuleUp(10000), 0);
    ASSERT_EQ(ProcShmemExit(), 0);
    EXPECT_EQ(std::memcmp(list, "XXXX", 4), 0);  // the last user left
    EXPECT_EQ(ProcShmemListArea(), nullptr);
    std::memcpy(list, "JUNK", 4);
    // Every kind of field gets a stale value: the mark, the first-to-last range of counters, the
    // tenth process id slot (offset 4 + 36 = 40, right before the counters) and the attach
    // counter.
    ProcHeapPutLe16(list + 44 + 2 * 100, 7);  // the 101st counter
    ProcHeapPutLe16(list + 44 + 2 * 3, 9);
    ProcHeapPutLe32(list + 4 + 4 * 9, 424242);
    ProcShmAttachSet(list, 77);
    // An intact list that is already in use answers 0 here, as in the test above. It also restores
    // the start that ProcShmemExit took away, so the fixture's stop finds a running module.
    EXPECT_EQ(ProcShmemInit(), PROC_NOT_FOUND_E);  // (re)initialised: first user
    EXPECT_EQ(std::memcmp(list, "XOPL", 4), 0);
    // The 77 is thrown away and counting begins again with one user.
    EXPECT_EQ(ProcShmAttachCount(list), 11u);
    EXPECT_EQ(ProcHeapGetLe16(list + 44 + 2 * 100), 0u);
    EXPECT_EQ(ProcHeapGetLe16(list + 44 + 2 * 3), 0u);
    EXPECT_EQ(ProcHeapGetLe32(list + 4 + 4 * 9), 0u);
    EXPECT_EQ(ProcHeapGetLe32(list + 4), std::uint32_t(getpid()));
    EXPECT_EQ(ProcHeapGetLe16(list + 58), 1u);
    // Closed last because list points into this view, and before TearDown counts the remaining
    // objects.
    ProcSyncMgrCloseEntry(&view);
}

// Four threads put and delete shared entries at the same time, each under names of its own such as
// "2_17", so a missing entry or a failed call can only come from the threads disturbing each
// other.
TEST_F(ShmSegments, ThreadsPuttingAtOnceLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kPuts = 40;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            // Each thread needs its own context stack and removes it before it ends; the index
            // must therefore be empty after the joins.
            ProcContextStackCreate(2);
            ProcContextStackPush(std::uint16_t(t + 2), 0, 0, 0, nullptr);
            for (int i = 0; i < kPuts; ++i) {
                const std::string name = std::to_string(t) + "_" + std::to_string(i);
                if (ProcNPersPut(5100, "MT:", name.c_str(), "v", 1) != 0) ++failures;
                // Deletes i = 0, 3, ..., 39, which is (40 + 2) / 3 = 14 entries per thread.
                if (i % 3 == 0 && ProcNPersDelete(5100, "MT:", name.c_str(), 1) != 0) ++failures;
            }
            ProcContextStackRemoveThread();
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    int listed = 0;
    char buf[64] = "";
    while (ProcNPersGetNext(5100, "MT:", "", 0, buf, sizeof buf, 1, 0) == 0 && listed <= kThreads * kPuts) ++listed;
    // 40 - 14 = 26 entries remain per thread, 104 in total.
    EXPECT_EQ(listed, kThreads * (kPuts - (kPuts + 2) / 3));
    std::uint32_t slots = 99;
    ASSERT_EQ(ProcContextStackIndexCount(&slots), 0);
    EXPECT_EQ(slots, 0u);
    EXPECT_EQ(ProcNPersDeleteModule(5100, 2), PROC_NPERS_DELETED);
}

// Fills the shared segments with valid data, overwrites random bytes and then calls the operations
// once more. Most results are dropped, because any answer is acceptable as long as the call
// returns. The fixed seed repeats the same bytes on every run.
TEST_F(ShmSegments, RandomBytesInSharedSegmentsGiveErrorsNotCrashes) {
    checkEmpty_ = false;  // a scribbled table may keep entries it can no longer find
    std::mt19937 rng(2024);
    for (int round = 0; round < 8; ++round) {
        // SetUp started the module for the first round; later rounds start it again after the stop
        // at the end of the loop.
        if (ProcHdlMgrTableGet() == nullptr) { ASSERT_EQ(ProcHdlMgrInit(), 0) << round; }
        for (int i = 0; i < 10; ++i) ProcNPersPut(5100, "T:", std::to_string(i).c_str(), "value", 1);
        ProcContextStackCreate(3);
        ProcContextStackPush(1, 2, 3, 4, "abc");
        ProcGid seg{};
        std::uint8_t* segArea = nullptr;
        ASSERT_EQ(ProcShmemCreate(&seg, &segArea, "FUZZ", 64, 0), 0);
        ProcGid npersSeg{}, stackSeg{};
        std::uint8_t* npers = nullptr;
        std::uint8_t* stacks = nullptr;
        // The module made these two segments during its start. Opening them here only yields
        // addresses to write through.
        ASSERT_EQ(ProcShmemCreate(&npersSeg, &npers, PROC_NPERS_SHM_NAME, 0, 1), PROC_EXISTS_E);
        ASSERT_EQ(ProcShmemCreate(&stackSeg, &stacks, PROC_STACKS_SHM_NAME, 0, 1), PROC_EXISTS_E);
        ProcHdlMgrTable* t = ProcHdlMgrTableGet();
        // Everything past the table's own lock (record, name, node) may be garbage.
        for (int i = 0; i < 60; ++i) {
            npers[rng() % 4096] = std::uint8_t(rng());
            // 12036 is the offset of the thread index, and its 12004 bytes are 1000 slots of 12
            // bytes plus one word.
            stacks[12036 + rng() % 12004] = std::uint8_t(rng());
            // Only odd rounds damage the handle table, so even rounds test the entry and stack
            // code with an intact table. The first 100 bytes stay untouched.
            if (round % 2 == 1) t->base[100 + rng() % 1500] = std::uint8_t(rng());
        }
        char buf[128] = "";
        std::uint16_t a = 0;
        std::uint32_t refs = 0;
        ProcHdlStruct* rec = nullptr;
        ProcGid found{};
        // A fixed number of calls, two more than the entries stored, since a damaged list might
        // never report its end.
        for (int i = 0; i < 12; ++i) (void)ProcNPersGetNext(5100, "T:", "", 0, buf, sizeof buf, 1, 0);
        (void)ProcNPersPut(5100, "T:", "x", "y", 1);
        (void)ProcNPersDelete(5100, "T:", "3", 1);
        (void)ProcNPersDeleteModule(5100, 3);
        (void)ProcContextStackGetTop(&a);
        (void)ProcContextStackPush(4, 4, 4, 0, nullptr);
        (void)ProcContextStackRemoveThread();
        // The copy exists only if the lookup succeeded.
        if (ProcHdlMgrLookUpHdlByID(&seg, &rec, 0) == 0) ProcHdlMgrFreeCopy(rec);
        (void)ProcHdlMgrLookUpIDByNameAndType(&found, "FUZZ", PROC_TYPE_SHM, 0);
        (void)ProcHdlMgrGetRefCount(&refs, &seg, 1);
        (void)ProcShmemClose(&npersSeg);
        (void)ProcShmemClose(&stackSeg);
        (void)ProcShmemClose(&seg);
        // The result is not checked, as a stop over damaged data may fail. Removing all objects
        // afterwards gives the next round fresh segments.
        ProcHdlMgrExit();
        kov::ipc::IpcRemoveAll(prefix_);
    }
}

}  // namespace
