#include "platform/ipc/ipc.h"

#include <fcntl.h>
#include <semaphore.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/folders/testing/ipc_objects.h"
#include "platform/ipc/testing/planted_objects.h"

namespace {

using kov::ipc::IpcResult;
using kov::ipc::LockResult;
using kov::ipc::NamedEvent;
using kov::ipc::NamedMutex;
using kov::ipc::SharedMemory;
namespace planted = kov::ipc_testing;

// Every test runs under a prefix of its own and leaves nothing behind.
class IpcTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        prefix_ = kov::testing::TestIpcPrefix("ipct" + std::to_string(getpid()) + "-" + info->name());
        ASSERT_TRUE(kov::ipc::IpcPrefixSet(prefix_));
        dir_ = std::filesystem::temp_directory_path() / prefix_;
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        EXPECT_EQ(kov::ipc::IpcCount(prefix_), 0) << "objects left under " << prefix_;
        kov::ipc::IpcRemoveAll(prefix_);
        kov::ipc::IpcPrefixSet("");
        std::filesystem::remove_all(dir_);
    }
    std::string prefix_;
    std::filesystem::path dir_;
};

// Waits for a forked child and returns its exit code (or 128 + signal).
int Reap(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

TEST(IpcNames, WindowsFormsMapUnderThePrefix) {
    ASSERT_TRUE(kov::ipc::IpcPrefixSet("pfx"));
    struct Case {
        const char* windows;
        const char* posix;
    } cases[] = {
        {"Global\\SYNCMGR_MUTEX_0000000200000a0b00000a0b", "/pfx.G.SYNCMGR_MUTEX_0000000200000a0b00000a0b"},
        {"QUARN\\PROC_SHMEM_000000000000000000000000_Korvane_KEL_HdlMgr",
         "/pfx.Q.PROC_SHMEM_000000000000000000000000_Korvane_KEL_HdlMgr"},
        {"SYNCMGR_EVENT_1", "/pfx.S.SYNCMGR_EVENT_1"},
        // Characters outside the plain set are escaped, so two names never meet.
        {"Global\\a/b", "/pfx.G.a%2Fb"},
        {"Global\\a%2Fb", "/pfx.G.a%252Fb"},
        {"QUARN\\x.y z", "/pfx.Q.x%2Ey%20z"},
        {"Global\\", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(kov::ipc::IpcPosixName(c.windows), c.posix) << c.windows;
    EXPECT_EQ(kov::ipc::IpcPosixName("Global\\" + std::string(300, 'a')), "");
    EXPECT_FALSE(kov::ipc::IpcPrefixSet("bad/prefix"));
    EXPECT_FALSE(kov::ipc::IpcPrefixSet(std::string(65, 'a')));
    EXPECT_EQ(kov::ipc::IpcPrefixGet(), "pfx");
    kov::ipc::IpcPrefixSet("");
}

TEST_F(IpcTest, SharedMemoryCreateOpenAndUnlinkOnLastClose) {
    std::unique_ptr<SharedMemory> a;
    ASSERT_EQ(SharedMemory::Create("Global\\seg", 100, &a), IpcResult::Ok);
    ASSERT_EQ(a->Size(), 100u);
    for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(a->Data()[i], 0) << i;
    a->Data()[7] = 42;

    std::unique_ptr<SharedMemory> dup;
    EXPECT_EQ(SharedMemory::Create("Global\\seg", 100, &dup), IpcResult::Exists);
    EXPECT_EQ(dup, nullptr);

    std::unique_ptr<SharedMemory> b;
    ASSERT_EQ(SharedMemory::Open("Global\\seg", &b), IpcResult::Ok);
    EXPECT_EQ(b->Size(), 100u);  // the creator's size
    EXPECT_EQ(b->Data()[7], 42);
    EXPECT_NE(a->Data(), b->Data());

    // Unmapping one view keeps the object.
    b->Unmap();
    EXPECT_EQ(b->Data(), nullptr);
    a.reset();
    EXPECT_TRUE(kov::ipc::IpcExists("Global\\seg"));
    b.reset();
    EXPECT_FALSE(kov::ipc::IpcExists("Global\\seg"));
    EXPECT_EQ(SharedMemory::Open("Global\\seg", &b), IpcResult::NotFound);

    // The two namespaces never meet.
    ASSERT_EQ(SharedMemory::Create("QUARN\\seg", 8, &a), IpcResult::Ok);
    EXPECT_EQ(SharedMemory::Open("Global\\seg", &b), IpcResult::NotFound);
}

TEST_F(IpcTest, OpenRefusesForeignModeKindAndBrokenHeader) {
    // An object made by someone else with a wider mode is refused.
    const std::string wide = kov::ipc::IpcPosixName("Global\\wide");
    int fd = shm_open(wide.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    fchmod(fd, 0644);
    ASSERT_EQ(ftruncate(fd, 8192), 0);
    close(fd);
    std::unique_ptr<SharedMemory> shm;
    EXPECT_EQ(SharedMemory::Open("Global\\wide", &shm), IpcResult::Denied);
    shm_unlink(wide.c_str());

    // Right mode but not our header (random bytes): refused, no crash.
    const std::string junk = kov::ipc::IpcPosixName("Global\\junk");
    fd = shm_open(junk.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 8192), 0);
    std::string bytes(8192, '\0');
    std::srand(7);
    for (char& c : bytes) c = char(std::rand());
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    EXPECT_EQ(SharedMemory::Open("Global\\junk", &shm), IpcResult::Invalid);
    shm_unlink(junk.c_str());

    // A mutex is not a segment and the other way round.
    std::unique_ptr<NamedMutex> m;
    ASSERT_EQ(NamedMutex::Create("Global\\m", &m), IpcResult::Ok);
    EXPECT_EQ(SharedMemory::Open("Global\\m", &shm), IpcResult::Invalid);
    std::unique_ptr<NamedEvent> e;
    EXPECT_EQ(NamedEvent::Open("Global\\m", &e), IpcResult::Invalid);
}

TEST_F(IpcTest, AConfiguredGroupGivesMode0660AndIsCheckedOnOpen) {
    kov::ipc::IpcGroupSet(getegid());
    std::unique_ptr<SharedMemory> a;
    ASSERT_EQ(SharedMemory::Create("Global\\grp", 16, &a), IpcResult::Ok);
    struct stat st;
    ASSERT_EQ(stat(("/dev/shm" + a->PosixName()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, getegid());
    std::unique_ptr<SharedMemory> b;
    EXPECT_EQ(SharedMemory::Open("Global\\grp", &b), IpcResult::Ok);
    b.reset();
    // Without the group only 0600 objects are ours.
    kov::ipc::IpcGroupSet(gid_t(-1));
    EXPECT_EQ(SharedMemory::Open("Global\\grp", &b), IpcResult::Denied);
}

TEST_F(IpcTest, MutexIsRecursiveAndExcludesOtherThreads) {
    std::unique_ptr<NamedMutex> a;
    std::unique_ptr<NamedMutex> b;
    ASSERT_EQ(NamedMutex::Create("QUARN\\lock", &a), IpcResult::Ok);
    ASSERT_EQ(NamedMutex::Open("QUARN\\lock", &b), IpcResult::Ok);
    EXPECT_EQ(a->Lock(), LockResult::Acquired);
    EXPECT_EQ(b->TryLock(), LockResult::Acquired);  // same thread: recursion
    LockResult other = LockResult::Error;
    std::thread t([&] { other = b->TryLock(); });
    t.join();
    EXPECT_EQ(other, LockResult::Busy);
    EXPECT_TRUE(a->Unlock());
    EXPECT_TRUE(a->Unlock());
    EXPECT_FALSE(a->Unlock());  // not held any more
    t = std::thread([&] {
        other = b->TryLock();
        b->Unlock();
    });
    t.join();
    EXPECT_EQ(other, LockResult::Acquired);
}

TEST_F(IpcTest, MutexOfADeadOwnerIsTakenOver) {
    std::unique_ptr<NamedMutex> m;
    ASSERT_EQ(NamedMutex::Create("Global\\dead", &m), IpcResult::Ok);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::unique_ptr<NamedMutex> mine;
        if (NamedMutex::Open("Global\\dead", &mine) != IpcResult::Ok) _exit(2);
        if (mine->Lock() != LockResult::Acquired) _exit(3);
        (void)!write(ready[1], "x", 1);
        pause();  // killed here, holding the lock
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(m->TryLock(), LockResult::Busy);
    kill(child, SIGKILL);
    EXPECT_EQ(Reap(child), 128 + SIGKILL);
    EXPECT_EQ(m->Lock(), LockResult::Abandoned);
    EXPECT_TRUE(m->Unlock());
    EXPECT_EQ(m->TryLock(), LockResult::Acquired);  // consistent again
    EXPECT_TRUE(m->Unlock());
    close(ready[0]);
    close(ready[1]);
    // The dead child's open count is still in the object: the cleanup is the
    // caller's (start-up recovery); here the test removes it.
    m.reset();
    EXPECT_EQ(kov::ipc::IpcRemoveAll(prefix_), 1);
}

TEST_F(IpcTest, TimedLockAndEventWaitRunOnTheTestClock) {
    kov::ScopedManualClock clock;
    std::unique_ptr<NamedMutex> m;
    std::unique_ptr<NamedMutex> m2;
    ASSERT_EQ(NamedMutex::Create("Global\\tl", &m), IpcResult::Ok);
    ASSERT_EQ(NamedMutex::Open("Global\\tl", &m2), IpcResult::Ok);
    ASSERT_EQ(m->Lock(), LockResult::Acquired);
    LockResult r = LockResult::Error;
    std::thread t([&] { r = m2->LockFor(5000); });
    t.join();
    EXPECT_EQ(r, LockResult::TimedOut);
    EXPECT_GE(clock->SleptNs(), 4'000'000'000);
    m->Unlock();

    std::unique_ptr<NamedEvent> e;
    std::unique_ptr<NamedEvent> e2;
    ASSERT_EQ(NamedEvent::Create("Global\\ev", &e), IpcResult::Ok);
    ASSERT_EQ(NamedEvent::Open("Global\\ev", &e2), IpcResult::Ok);
    EXPECT_EQ(e2->Wait(10000), IpcResult::TimedOut);  // created not signalled
    EXPECT_TRUE(e->Set());
    EXPECT_EQ(e2->Wait(0), IpcResult::Ok);
    EXPECT_EQ(e2->Wait(0), IpcResult::TimedOut);  // auto-reset
    EXPECT_TRUE(e->Set());
    EXPECT_TRUE(e->Reset());
    EXPECT_EQ(e2->Wait(0), IpcResult::TimedOut);
    // A waiter in another thread is woken by Set.
    IpcResult w = IpcResult::Error;
    t = std::thread([&] { w = e2->Wait(-1); });
    e->Set();
    t.join();
    EXPECT_EQ(w, IpcResult::Ok);
}

TEST_F(IpcTest, LockFilesExcludeTwoOpeningsAndDieWithTheHolder) {
    const std::string path = (dir_ / "PROC_MTX_x").string();
    const int a = kov::ipc::IpcLockFileOpen(path);
    const int b = kov::ipc::IpcLockFileOpen(path);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u);  // never open to others
    EXPECT_EQ(kov::ipc::IpcLockFileTryLock(a), LockResult::Acquired);
    EXPECT_EQ(kov::ipc::IpcLockFileTryLock(b), LockResult::Busy);
    EXPECT_TRUE(kov::ipc::IpcLockFileUnlock(a));
    EXPECT_EQ(kov::ipc::IpcLockFileTryLock(b), LockResult::Acquired);
    kov::ipc::IpcLockFileClose(b);  // closing releases
    EXPECT_EQ(kov::ipc::IpcLockFileTryLock(a), LockResult::Acquired);
    kov::ipc::IpcLockFileClose(a);

    // A symbolic link is never followed.
    const std::string link = (dir_ / "PROC_MTX_link").string();
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(kov::ipc::IpcLockFileOpen(link), -1);
    EXPECT_EQ(kov::ipc::IpcLockFileOpen((dir_ / "missing" / "f").string()), -1);

    // Nor is a link planted as the folder below the root: nothing is made through it.
    const char* root = std::getenv("KOV_ROOT");
    const std::string rootBefore = root != nullptr ? root : "";
    setenv("KOV_ROOT", dir_.c_str(), 1);
    std::filesystem::create_directories(dir_ / "outside");
    std::filesystem::create_directories(dir_ / "korvane");
    std::filesystem::create_directory_symlink(dir_ / "outside", dir_ / "korvane" / "commondata");
    EXPECT_EQ(kov::ipc::IpcLockFileOpen((dir_ / "korvane" / "commondata" / "QNLIBRARY_MTX_GLOBAL_INIT_LOCK").string()), -1);
    EXPECT_EQ(kov::ipc::IpcLastErrno(), ELOOP);
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "outside"));
    if (root != nullptr) {
        setenv("KOV_ROOT", rootBefore.c_str(), 1);
    } else {
        unsetenv("KOV_ROOT");
    }
}

TEST_F(IpcTest, RemoveAllTakesOnlyTheChosenNamesOfThePrefix) {
    std::unique_ptr<SharedMemory> s1;
    std::unique_ptr<SharedMemory> s2;
    std::unique_ptr<NamedMutex> m;
    ASSERT_EQ(SharedMemory::Create("QUARN\\PROC_SHMEM_1", 8, &s1), IpcResult::Ok);
    ASSERT_EQ(SharedMemory::Create("Global\\KELCFG_x", 8, &s2), IpcResult::Ok);
    ASSERT_EQ(NamedMutex::Create("Global\\SYNCMGR_MUTEX_1", &m), IpcResult::Ok);
    // Another prefix that starts the same is not touched.
    ASSERT_TRUE(kov::ipc::IpcPrefixSet(prefix_.substr(0, 59) + "z"));
    std::unique_ptr<SharedMemory> other;
    ASSERT_EQ(SharedMemory::Create("QUARN\\PROC_SHMEM_1", 8, &other), IpcResult::Ok);
    ASSERT_TRUE(kov::ipc::IpcPrefixSet(prefix_));

    // Objects being made when their maker ended go with any list; a living maker's stay.
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    ASSERT_EQ(Reap(gone), 0);
    // (Semaphores being made lie under "sem." so.)
    const std::string left = "/dev/shm/" + prefix_ + ".T." + std::to_string(gone) + ".0";
    const std::string living = "/dev/shm/" + prefix_ + ".T." + std::to_string(getpid()) + ".999";
    const std::string leftSemaphore = "/dev/shm/sem." + prefix_ + ".T." + std::to_string(gone) + ".1";
    const std::string livingSemaphore = "/dev/shm/sem." + prefix_ + ".T." + std::to_string(getpid()) + ".998";
    for (const std::string& file : {left, living, leftSemaphore, livingSemaphore})
        ASSERT_TRUE(planted::Plant(file, {"", geteuid(), 0600, 8, 0, ""}));

    EXPECT_EQ(kov::ipc::IpcCount(prefix_), 5);
    EXPECT_EQ(kov::ipc::IpcRemoveAll(prefix_, {"PROC_SHMEM_", "SYNCMGR_"}), 4);
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_FALSE(std::filesystem::exists(leftSemaphore));
    EXPECT_TRUE(std::filesystem::exists(living));
    EXPECT_TRUE(std::filesystem::exists(livingSemaphore));
    std::filesystem::remove(living);
    std::filesystem::remove(livingSemaphore);
    EXPECT_EQ(kov::ipc::IpcCount(prefix_), 1);
    EXPECT_TRUE(kov::ipc::IpcExists("Global\\KELCFG_x"));
    // A handle whose name was removed and made anew never removes the new object.
    std::unique_ptr<SharedMemory> fresh;
    ASSERT_EQ(SharedMemory::Create("QUARN\\PROC_SHMEM_1", 8, &fresh), IpcResult::Ok);
    s1.reset();
    EXPECT_TRUE(kov::ipc::IpcExists("QUARN\\PROC_SHMEM_1"));
    fresh.reset();
    s2.reset();
    m.reset();
    ASSERT_TRUE(kov::ipc::IpcPrefixSet(prefix_.substr(0, 59) + "z"));
    other.reset();
    ASSERT_TRUE(kov::ipc::IpcPrefixSet(prefix_));
}

// Named semaphores made under the prefix (as the configuration store makes
// them) go with the rest; the object count leaves them out.
TEST_F(IpcTest, RemoveAllTakesTheNamedSemaphoresOfThePrefixToo) {
    const std::string name = kov::ipc::IpcPosixName("QUARN\\KELCFG_READER_CNT");
    ASSERT_FALSE(name.empty());
    sem_t* sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(sem, SEM_FAILED);
    sem_close(sem);
    const std::string file = "/dev/shm/sem." + name.substr(1);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(kov::ipc::IpcCount(prefix_), 0);
    EXPECT_EQ(kov::ipc::IpcRemoveAll(prefix_, {"PROC_SHMEM_"}), 0);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(kov::ipc::IpcRemoveAll(prefix_), 1);
    EXPECT_FALSE(std::filesystem::exists(file));
}

// What others may plant under an object's name before it is made: another
// user's object, one open to other users, one of the wrong size, one that is
// not of the layout. Open never uses it and never removes it; Create puts
// its own object in its place at once, says so, and the object works.
TEST_F(IpcTest, APlantedObjectIsNeverOpenedAndCreateReplacesIt) {
    struct Kind {
        const char* name;
        std::size_t rightSize;
        std::function<IpcResult(bool create)> make;  // creates or opens, and uses what it got
    };
    std::unique_ptr<SharedMemory> shm;
    std::unique_ptr<NamedMutex> mutex;
    std::unique_ptr<NamedEvent> event;
    const Kind kinds[] = {
        {"Global\\seg", 4096 + 100,
         [&](bool create) {
             const IpcResult r = create ? SharedMemory::Create("Global\\seg", 100, &shm)
                                        : SharedMemory::Open("Global\\seg", &shm);
             if (r == IpcResult::Ok) {
                 EXPECT_EQ(shm->Size(), 100u);
                 for (std::size_t i = 0; i < shm->Size(); ++i) EXPECT_EQ(shm->Data()[i], 0) << i;
             }
             return r;
         }},
        {"QUARN\\SYNCMGR_MUTEX_0000000200000a0b00000a0b", 4096,
         [&](bool create) {
             const char* name = "QUARN\\SYNCMGR_MUTEX_0000000200000a0b00000a0b";
             const IpcResult r = create ? NamedMutex::Create(name, &mutex) : NamedMutex::Open(name, &mutex);
             if (r == IpcResult::Ok) {
                 EXPECT_EQ(mutex->TryLock(), LockResult::Acquired);
                 EXPECT_TRUE(mutex->Unlock());
             }
             return r;
         }},
        {"Global\\SYNCMGR_EVENT_1", 4096,
         [&](bool create) {
             const char* name = "Global\\SYNCMGR_EVENT_1";
             const IpcResult r = create ? NamedEvent::Create(name, &event) : NamedEvent::Open(name, &event);
             if (r == IpcResult::Ok) {
                 EXPECT_TRUE(event->Set());
                 EXPECT_EQ(event->Wait(0), IpcResult::Ok);
             }
             return r;
         }},
    };
    for (const Kind& kind : kinds) {
        const std::string file = "/dev/shm" + kov::ipc::IpcPosixName(kind.name);
        for (const planted::Planting& p : planted::Plantings(kind.rightSize)) {
            SCOPED_TRACE(std::string(kind.name) + ", " + p.fault);
            if (p.owner != geteuid() && !planted::CanPlantAsAnotherUser()) {
                std::printf("skipped: %s: %s\n", p.fault, planted::NotRootWhy());
                continue;
            }
            ASSERT_TRUE(planted::Plant(file, p));
            const ino_t plantedInode = planted::OwnerOf(file).inode;
            const bool denied = p.owner != geteuid() || p.mode != 0600;
            EXPECT_EQ(kind.make(false), denied ? IpcResult::Denied : IpcResult::Invalid);
            EXPECT_EQ(planted::OwnerOf(file).inode, plantedInode) << "an open removed what it found";

            kov::ipc::IpcRefusalClear();
            ::testing::internal::CaptureStdout();
            EXPECT_EQ(kind.make(true), IpcResult::Ok);
            const std::string said = ::testing::internal::GetCapturedStdout();
            EXPECT_NE(said.find("IPC: " + file + " refused: " + p.cause + ": replaced"), std::string::npos) << said;
            EXPECT_EQ(kov::ipc::IpcRefusalLast(), "");
            const planted::Owned now = planted::OwnerOf(file);
            EXPECT_NE(now.inode, plantedInode);
            EXPECT_EQ(now.owner, long(geteuid()));
            EXPECT_EQ(now.mode, 0600u);
            EXPECT_EQ(now.size, static_cast<long long>(kind.rightSize));
            shm.reset();
            mutex.reset();
            event.reset();
            EXPECT_FALSE(std::filesystem::exists(file)) << "the last close leaves nothing";
        }
    }
}

// What lies under a name is looked at as a whole before it is taken: a FIFO
// or a folder is no object of this system's layout, a segment's file must be
// as long as its header says, and a sound segment whose last user is removing
// it (closing, or no user left) is ending. Open takes none of them; Create
// puts a new object in place (an ending one is no refusal, so it is not said).
TEST_F(IpcTest, WhatLiesUnderANameIsLookedAtAsAWholeBeforeItIsTaken) {
    const char* name = "Global\\whole";
    const std::string file = "/dev/shm" + kov::ipc::IpcPosixName(name);
    // The bytes of a sound segment of 100 bytes, as its creator left them.
    std::string image;
    {
        std::unique_ptr<SharedMemory> made;
        ASSERT_EQ(SharedMemory::Create(name, 100, &made), IpcResult::Ok);
        std::ifstream in(file, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_EQ(image.size(), 4096u + 100u);
    const auto writeImage = [&](const std::string& bytes) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
        if (fd >= 0) ::close(fd);
        return ok;
    };
    // The header's closing flag (bytes 12-15) and user count (bytes 24-31).
    const auto withHeader = [&](std::uint32_t closing, std::int64_t users) {
        std::string bytes = image;
        std::memcpy(bytes.data() + 12, &closing, sizeof closing);
        std::memcpy(bytes.data() + 24, &users, sizeof users);
        return bytes;
    };
    struct Case {
        const char* what;
        std::function<bool()> plant;
        IpcResult open;
        const char* cause;  // the replacement's line; nullptr: none is said
    };
    const Case cases[] = {
        {"a FIFO", [&] { return ::mkfifo(file.c_str(), 0600) == 0; }, IpcResult::Invalid,
         "not of this system's layout"},
        {"a folder", [&] { return ::mkdir(file.c_str(), 0700) == 0; }, IpcResult::Error,
         "not of this system's layout"},
        {"a segment longer than its header says", [&] { return writeImage(image + std::string(4096, '\0')); },
         IpcResult::Invalid, "of the wrong size"},
        {"a segment shorter than its header says", [&] { return writeImage(image.substr(0, 4096 + 50)); },
         IpcResult::Invalid, "of the wrong size"},
        {"a segment whose last user is removing it", [&] { return writeImage(withHeader(1, 1)); },
         IpcResult::NotFound, nullptr},
        {"a segment without a user", [&] { return writeImage(withHeader(0, 0)); }, IpcResult::NotFound, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.plant());
        std::unique_ptr<SharedMemory> shm;
        EXPECT_EQ(SharedMemory::Open(name, &shm), c.open);
        EXPECT_EQ(shm, nullptr);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(SharedMemory::Create(name, 100, &shm), IpcResult::Ok);
        const std::string said = ::testing::internal::GetCapturedStdout();
        if (c.cause != nullptr) {
            EXPECT_NE(said.find("IPC: " + file + " refused: " + c.cause + ": replaced"), std::string::npos) << said;
        } else {
            EXPECT_EQ(said, "");
        }
        ASSERT_NE(shm, nullptr);
        EXPECT_EQ(shm->Size(), 100u);
        EXPECT_EQ(planted::OwnerOf(file).size, static_cast<long long>(image.size()));
        // The new segment is counted once: another opening joins it, and the last close removes it.
        std::unique_ptr<SharedMemory> second;
        EXPECT_EQ(SharedMemory::Open(name, &second), IpcResult::Ok);
        second.reset();
        shm.reset();
        EXPECT_FALSE(std::filesystem::exists(file)) << "the last close leaves nothing";
        std::filesystem::remove_all(file);
    }
}

// Another user's object that this user cannot remove (in the sticky
// /dev/shm) is refused at once, with a text that names it; it stays.
TEST_F(IpcTest, AnObjectThisUserCannotRemoveIsRefusedByName) {
    if (!planted::CanPlantAsAnotherUser()) GTEST_SKIP() << planted::NotRootWhy();
    const std::string file = "/dev/shm" + kov::ipc::IpcPosixName("QUARN\\held");
    ASSERT_TRUE(planted::Plant(file, {"root's", 0, 0600, 4096 + 8, 0, ""}));
    const std::string out = (dir_ / "child.out").string();
    const int answer = planted::AsNobody(out, [] {
        std::unique_ptr<SharedMemory> shm;
        if (SharedMemory::Create("QUARN\\held", 8, &shm) != IpcResult::Denied) return 1;
        std::printf("refusal: %s\n", kov::ipc::IpcRefusalLast().c_str());
        return kov::ipc::IpcLastErrno() == EPERM ? 0 : 2;
    });
    std::ifstream in(out);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(answer, 0) << said;
    const std::string refusal =
        file + " refused: another user's object, and this user cannot remove it (Operation not permitted)";
    EXPECT_NE(said.find("refusal: " + refusal), std::string::npos) << said;
    EXPECT_NE(said.find("IPC: " + refusal), std::string::npos) << said;
    EXPECT_EQ(planted::OwnerOf(file).owner, 0) << "another user's object is left where it cannot be removed";
    std::filesystem::remove(file);
}

// Putting one's own in place removes only what was looked at: when another
// file came under the name meanwhile, that one stays and the caller keeps
// its own.
TEST_F(IpcTest, PutInPlaceRemovesOnlyWhatWasLookedAt) {
    const std::filesystem::path name = dir_ / "name";
    const std::filesystem::path temp = dir_ / "temp";
    const std::filesystem::path other = dir_ / "other";
    const auto write = [](const std::filesystem::path& path, const char* text) {
        std::ofstream(path) << text;
    };
    const auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    write(name, "planted");
    struct stat looked {};
    ASSERT_EQ(::lstat(name.c_str(), &looked), 0);
    write(temp, "ours");
    write(other, "a peer's");
    std::filesystem::rename(other, name);  // a peer put its own there meanwhile
    EXPECT_EQ(kov::ipc::IpcPutInPlace(dir, "temp", "name", looked), EEXIST);
    EXPECT_EQ(read(name), "a peer's");
    EXPECT_EQ(read(temp), "ours");

    ASSERT_EQ(::lstat(name.c_str(), &looked), 0);
    EXPECT_EQ(kov::ipc::IpcPutInPlace(dir, "temp", "name", looked), 0);
    EXPECT_EQ(read(name), "ours");
    EXPECT_FALSE(std::filesystem::exists(temp));

    std::filesystem::remove(name);
    write(temp, "ours");
    EXPECT_EQ(kov::ipc::IpcPutInPlace(dir, "temp", "name", looked), ENOENT);
    ::close(dir);
}

// A lock file planted under the name by another user, or open to others,
// held by its planter: a new lock file of this user's takes its place and
// the lock is had at once. A FIFO or a folder is still refused, never
// waited on; one this user cannot remove (another user's, in a sticky
// folder) is refused by name.
TEST_F(IpcTest, APlantedLockFileIsReplacedAndNeverWaitedOn) {
    const std::string path = (dir_ / "PROC_MTX_planted").string();
    struct Case {
        const char* fault;
        uid_t owner;
        mode_t mode;
        const char* cause;
    };
    const Case cases[] = {
        {"another owner", planted::kNobody, 0600, "another user's object"},
        {"mode 0666", geteuid(), 0666, "open to other users"},
        {"readable by its group", geteuid(), 0640, "open to other users"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        if (c.owner != geteuid() && !planted::CanPlantAsAnotherUser()) {
            std::printf("skipped: %s: %s\n", c.fault, planted::NotRootWhy());
            continue;
        }
        ASSERT_TRUE(planted::Plant(path, {c.fault, c.owner, c.mode, 0, 0, c.cause}));
        const int planter = planted::HoldAsPlanter(path);
        ASSERT_GE(planter, 0);
        ::testing::internal::CaptureStdout();
        const int fd = kov::ipc::IpcLockFileOpen(path);
        const std::string said = ::testing::internal::GetCapturedStdout();
        ASSERT_GE(fd, 0) << said;
        EXPECT_EQ(kov::ipc::IpcLockFileTryLock(fd), LockResult::Acquired);
        EXPECT_NE(said.find("IPC: " + path + " refused: " + c.cause + ": replaced"), std::string::npos) << said;
        const planted::Owned now = planted::OwnerOf(path);
        EXPECT_EQ(now.owner, long(geteuid()));
        EXPECT_EQ(now.mode, 0600u);
        kov::ipc::IpcLockFileClose(fd);
        ::close(planter);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "a temporary file stayed";
    }
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(kov::ipc::IpcLockFileOpen(path), -1);
    EXPECT_EQ(kov::ipc::IpcLastErrno(), EINVAL);
    std::filesystem::remove(path);

    if (!planted::CanPlantAsAnotherUser()) GTEST_SKIP() << planted::NotRootWhy();
    const std::filesystem::path sticky = dir_ / "sticky";
    std::filesystem::create_directories(sticky);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    const std::string held = (sticky / "PROC_MTX_held").string();
    ASSERT_TRUE(planted::Plant(held, {"root's", 0, 0644, 0, 0, ""}));
    const std::string out = (dir_ / "child.out").string();
    const int answer = planted::AsNobody(out, [&] {
        if (kov::ipc::IpcLockFileOpen(held) != -1) return 1;
        std::printf("refusal: %s\n", kov::ipc::IpcRefusalLast().c_str());
        return kov::ipc::IpcLastErrno() == EPERM ? 0 : 2;
    });
    std::ifstream in(out);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(answer, 0) << said;
    EXPECT_NE(said.find("refusal: " + held +
                        " refused: another user's object, and this user cannot remove it (Operation not permitted)"),
              std::string::npos)
        << said;
    EXPECT_EQ(planted::OwnerOf(held).owner, 0);
}

// A lock file of this user's own that it cannot open (its mode taken away:
// every user but root is refused its own file then) is not one made to be
// opened: a new lock file takes its place and the lock is had. Root opens
// any file, so as root the case runs as the user the file belongs to.
TEST_F(IpcTest, AnOwnLockFileThatCannotBeOpenedIsReplaced) {
    const std::filesystem::path folder = dir_ / "own";
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "PROC_MTX_own").string();
    const auto body = [&] {
        if (!planted::Plant(path, {"unopenable", geteuid(), 0000, 0, 0, ""})) return 10;
        const int fd = kov::ipc::IpcLockFileOpen(path);
        if (fd < 0) return 11;
        const bool locked = kov::ipc::IpcLockFileTryLock(fd) == LockResult::Acquired;
        kov::ipc::IpcLockFileClose(fd);
        if (!locked) return 12;
        return planted::OwnerOf(path).mode == 0600 ? 0 : 13;
    };
    int answer = -1;
    std::string said;
    if (geteuid() == 0) {
        ASSERT_EQ(::chown(folder.c_str(), planted::kNobody, planted::kNobody), 0);
        const std::string out = (dir_ / "child.out").string();
        answer = planted::AsNobody(out, body);
        std::ifstream in(out);
        said.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        ::testing::internal::CaptureStdout();
        answer = body();
        said = ::testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(answer, 0) << said;
    EXPECT_NE(said.find("IPC: " + path + " refused: not of this system's layout: replaced"), std::string::npos)
        << said;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1) << "a temporary file stayed";
}

}  // namespace
