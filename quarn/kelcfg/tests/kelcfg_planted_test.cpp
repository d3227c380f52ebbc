// What others may plant where the store keeps its turn-taking: the lock
// folder as a link to a folder elsewhere, and the store's named semaphores
// made by another user (or open to others, or no semaphore at all). Each
// case runs in a child process with a bounded wait, so a store that waits
// on a planted object for good fails its row instead of the run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/ipc/ipc.h"
#include "quarn/kelcfg/kelcfg.h"
#include "quarn/kelcfg/kelcfg_lock.h"
#include "quarn/kelcfg/kelcfg_store.h"
#include "quarn/kelcfg/tests/kelcfg_fixture.h"

namespace kelcfg_planted_test {

namespace fs = std::filesystem;

class KelCfgPlanted : public kelcfg_test::StoreFixture {
  protected:
    // Runs body in a child whose standard output goes to out_; the child's
    // exit status (body's answer), or -1 when it did not end within 20 s.
    int InChild(const std::function<int()>& body) {
        return InChildInSteps([&](const std::function<void()>&) { return body(); }, {});
    }
    // As InChild, the child stopping at each call of its step until the
    // parent has run the next of between (one byte each way through two
    // pipes; a step the parent waits 20 s for in vain ends the steps).
    int InChildInSteps(const std::function<int(const std::function<void()>& step)>& body,
                       const std::vector<std::function<void()>>& between) {
        out_ = root_ + "/child.out";
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) return -1;
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            ::close(up[0]);
            ::close(down[1]);
            const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            const std::function<void()> step = [&] {
                char byte = 0;
                std::fflush(stdout);
                if (::write(up[1], &byte, 1) == 1) (void)!::read(down[0], &byte, 1);
            };
            const int answer = body(step);
            std::fflush(stdout);
            _exit(answer);
        }
        ::close(up[1]);
        ::close(down[0]);
        for (const std::function<void()>& run : between) {
            struct pollfd ready {up[0], POLLIN, 0};
            char byte = 0;
            if (::poll(&ready, 1, 20000) != 1 || ::read(up[0], &byte, 1) != 1) break;
            run();
            if (::write(down[1], &byte, 1) != 1) break;
        }
        ::close(up[0]);
        ::close(down[1]);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            // The child's own pace: a short yield of the processor, no timed wait of the test.
            sched_yield();
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string Said() const { return ReadFile(out_); }
    // The common store, in the lock folder.
    KelErr OpenCommon() { return KelCfgOpenFile((root_ + "/korvane/commondata/").c_str(), "kelcfg"); }
    std::string out_;
};

// The folder of the store's lock files (and of the common store) planted as
// a link to a folder outside: the store is refused, a line names the folder,
// and nothing is written outside.
TEST_F(KelCfgPlanted, ALockFolderPlantedAsALinkIsRefusedAndNothingIsWrittenOutside) {
    const std::string outside = root_ + "/outside";
    for (const char* planted : {"korvane", "korvane/commondata"}) {
        SCOPED_TRACE(planted);
        fs::create_directories(outside);
        fs::create_directories(fs::path(root_ + "/" + planted).parent_path());
        fs::create_directory_symlink(outside, root_ + "/" + planted);
        const int answer = InChild([this] {
            if (OpenCommon() == 0) return 10;
            return KelCfgSetString("./p/", "k", "v", 2) == 0 ? 11 : 0;
        });
        EXPECT_EQ(answer, 0) << Said();
        EXPECT_NE(Said().find(root_ + "/korvane/commondata/ refused: a symbolic link on the way"), std::string::npos)
            << Said();
        EXPECT_TRUE(fs::is_empty(outside)) << "written outside: " << fs::directory_iterator(outside)->path();
        fs::remove(root_ + "/" + planted);
        fs::remove_all(outside);
        fs::remove_all(root_ + "/korvane");
    }
    // The folder as it should be: the store works.
    fs::create_directories(root_ + "/korvane/commondata");
    EXPECT_EQ(InChild([this] {
                  if (OpenCommon() != 0) return 1;
                  return KelCfgSetString("./p/", "k", "v", 2) == 0 ? 0 : 2;
              }),
              0)
        << Said();
    EXPECT_TRUE(fs::exists(root_ + "/korvane/commondata/kelcfg.ini"));
}

// A semaphore file under the store's name that is not this user's own:
// replaced by the store's own (the service's user may remove it here), and
// the store works at once, even when another opening holds a lock on the
// planted file; a line names it. A process that cannot remove it (another
// user's, in the sticky /dev/shm) is refused at once, naming it.
TEST_F(KelCfgPlanted, ASemaphorePlantedUnderTheStoresNameIsReplacedOrRefusedNeverWaitedOn) {
    if (geteuid() != 0) GTEST_SKIP() << "planting another user's object needs root";
    const std::string file = "/dev/shm/sem." + kelcfg::SemaphoreNameReaders().substr(1);
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
        bool semaphoreSize;
        char fill;  // every byte of the file
        const char* cause;
    };
    const Case cases[] = {
        {"another user's", 65534, 0600, true, '\0', "another user's object"},
        {"open to others", 0, 0666, true, '\0', "open to other users"},
        {"no semaphore", 0, 0600, false, '\0', "not a semaphore"},
        // A semaphore's size and this user's, but bytes no semaphore holds
        // (a store that waited on it would never be woken).
        {"garbage", 0, 0600, true, '\xff', "not a semaphore"},
        {"private to its process", 0, 0600, true, '\0', "not a semaphore"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream(file, std::ios::binary) << std::string(c.semaphoreSize ? sizeof(sem_t) : 0, c.fill);
        }
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        // Its planter holds it: a store that took it for its own would wait here.
        const int held = ::open(file.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_len = 1;
        ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);
        const int answer = InChild([this] {
            if (Open() != 0) return 1;
            return KelCfgSetString("./p/", "k", "v", 2) == 0 ? 0 : 2;
        });
        ::close(held);
        EXPECT_EQ(answer, 0) << Said();
        EXPECT_NE(Said().find(file + " refused: " + c.cause + ": replaced"), std::string::npos) << Said();
        // What the name holds now is the store's own semaphore.
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 0077, 0u);
        EXPECT_EQ(st.st_size, static_cast<off_t>(sizeof(sem_t)));
        fs::remove(file);
    }

    // A user who cannot remove root's object there is refused at once.
    { std::ofstream(file, std::ios::binary) << std::string(sizeof(sem_t), '\0'); }
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(std::system(("chmod -R a+rwx '" + root_ + "'").c_str()), 0);
    const int answer = InChild([this, &file] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
        if (Open() == 0) return 4;
        // The refusal, as the service's start gives it on.
        return kelcfg::StoreRefusal() == file + " refused: another user's object, and this user cannot remove it "
                                                "(Operation not permitted)"
                   ? 0
                   : 5;
    });
    EXPECT_EQ(answer, 0) << Said();
    EXPECT_NE(Said().find(file + " refused: another user's object"), std::string::npos) << Said();
    EXPECT_TRUE(fs::exists(file)) << "another user's object is left where it cannot be removed";
    fs::remove(file);
}

// A semaphore file of this user's own, of a semaphore's size and layout,
// whose count is above the largest a semaphore holds, is no semaphore: the
// store's own takes its place and the store works.
TEST_F(KelCfgPlanted, ASemaphoreCountedAboveTheLargestCountIsReplaced) {
    const std::string file = "/dev/shm/sem." + kelcfg::SemaphoreNameReaders().substr(1);
    // A fresh process-shared semaphore, its unused bytes zero as in a made one.
    sem_t made;
    std::memset(&made, 0, sizeof made);
    ASSERT_EQ(::sem_init(&made, 1, 0), 0);
    std::string bytes(reinterpret_cast<const char*>(&made), sizeof made);
    ::sem_destroy(&made);
    const std::uint32_t count = static_cast<std::uint32_t>(SEM_VALUE_MAX) + 1u;
    std::memcpy(bytes.data(), &count, sizeof count);
    { std::ofstream(file, std::ios::binary) << bytes; }
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_EQ(InChild([this] { return Open() == 0 && KelCfgSetString("./p/", "k", "v", 2) == 0 ? 0 : 1; }), 0)
        << Said();
    EXPECT_NE(Said().find(file + " refused: not a semaphore: replaced"), std::string::npos) << Said();
}

// A semaphore this user cannot remove (the wake-up, the second the store
// opens) is refused and leaves no semaphore of its own behind (the one made
// to take its place goes again); once the planted file is one this user may
// remove, the next start puts the store's own in its place and the refusal
// no longer stands.
TEST_F(KelCfgPlanted, ARefusedSemaphoreLeavesNothingAndItsRefusalEndsWithItsReplacement) {
    if (geteuid() != 0) GTEST_SKIP() << "planting another user's object needs root";
    const std::string file = "/dev/shm/sem." + kelcfg::SemaphoreNameWakeup().substr(1);
    { std::ofstream(file, std::ios::binary) << std::string(sizeof(sem_t), '\0'); }
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(std::system(("chmod -R a+rwx '" + root_ + "'").c_str()), 0);
    const std::string temporary = "sem." + kov::ipc::IpcPrefixGet() + ".T.";
    const int answer = InChildInSteps(
        [&](const std::function<void()>& step) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
            if (Open() == 0) return 4;
            if (kelcfg::StoreRefusal() !=
                file + " refused: another user's object, and this user cannot remove it (Operation not permitted)")
                return 5;
            const std::string mine = temporary + std::to_string(::getpid()) + ".";
            for (const auto& entry : fs::directory_iterator("/dev/shm")) {
                if (entry.path().filename().string().rfind(mine, 0) == 0) {
                    std::printf("left: %s\n", entry.path().c_str());
                    return 6;
                }
            }
            step();  // the planted file is given to this user
            if (Open() != 0) return 7;
            std::printf("refusal: %s\n", kelcfg::StoreRefusal().c_str());
            return kelcfg::StoreRefusal().empty() ? 0 : 8;
        },
        {[&] { (void)!::chown(file.c_str(), 65534, 65534); }});
    EXPECT_EQ(answer, 0) << Said();
    EXPECT_NE(Said().find(file + " refused: not a semaphore: replaced"), std::string::npos) << Said();
    fs::remove(file);
}

// A lock file of the turn-taking that root put where this user cannot
// remove it (in the sticky lock folder) is the store's refusal, and stays
// it while other lock files are had; a change it stops names it as the
// change's failure.
TEST_F(KelCfgPlanted, ALockFileThisUserCannotRemoveIsTheRefusalAndTheCauseOfTheChange) {
    if (geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
    const std::string folder = root_ + "/korvane/commondata/";
    fs::create_directories(folder);
    ASSERT_EQ(std::system(("chmod -R a+rwx '" + root_ + "'").c_str()), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    // Root's file under the name, put there in one rename.
    const auto plant = [&](const std::string& name) {
        const std::string temp = folder + ".planted";
        { std::ofstream(temp) << ""; }
        (void)!::chmod(temp.c_str(), 0644);
        (void)!::rename(temp.c_str(), (folder + name).c_str());
    };
    const auto refusal = [&](const std::string& name) {
        return folder + name + " refused: another user's object, and this user cannot remove it (Operation not permitted)";
    };
    const int answer = InChildInSteps(
        [&](const std::function<void()>& step) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
            if (Open() != 0 || KelCfgSetString("./p/", "k", "v", 2) != 0) return 4;
            step();  // the readers' lock file planted
            char* text = nullptr;
            if (KelCfgGetString("./p/", "k", &text, nullptr, nullptr, 0) == 0) {
                KelCfgFree(text);
                return 5;
            }
            std::printf("after the read: %s\n", kelcfg::StoreRefusal().c_str());
            if (kelcfg::StoreRefusal() != refusal("KELCFG_MTX_READERS")) return 6;
            // A change of the store (no read before it) takes other lock
            // files, not that one: it is made, and the refusal stands.
            if (kelcfg::StoreChange([](std::string&, bool& changed) {
                    changed = true;
                    return KelErr(KEL_OK);
                }) != KEL_OK)
                return 7;
            std::printf("after the change: %s\n", kelcfg::StoreRefusal().c_str());
            if (kelcfg::StoreRefusal() != refusal("KELCFG_MTX_READERS")) return 8;
            step();  // the lock file every change takes first planted
            if (kelcfg::StoreChange([](std::string&, bool& changed) {
                    changed = true;
                    return KelErr(KEL_OK);
                }) == KEL_OK)
                return 9;
            std::printf("the change failed: %s\n", kelcfg::StoreChangeFailure().c_str());
            return kelcfg::StoreChangeFailure() == refusal("KELCFG_MTX_READER_START_LOCK") ? 0 : 10;
        },
        {[&] { plant("KELCFG_MTX_READERS"); }, [&] { plant("KELCFG_MTX_READER_START_LOCK"); }});
    EXPECT_EQ(answer, 0) << Said();
}

// The reader count's file put under its name by another user just after
// the store opened its semaphore, and held there: it is not taken as the
// file this process marks its use on (that mark would wait for good), the
// store's own semaphore takes its place and the store works.
namespace planted_over_readers {
std::string file;
int held = -1;
void Plant() {
    if (held >= 0) return;
    const std::string temp = file + ".planted";
    { std::ofstream(temp, std::ios::binary) << std::string(sizeof(sem_t), '\0'); }
    if (::chown(temp.c_str(), 65534, 65534) != 0 || ::rename(temp.c_str(), file.c_str()) != 0) return;
    held = ::open(file.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_len = 1;
    ::fcntl(held, F_OFD_SETLK, &lock);
}
}  // namespace planted_over_readers

TEST_F(KelCfgPlanted, AReadersFileOfAnotherUserIsNeverTakenAsThisProcessesOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
    planted_over_readers::file = "/dev/shm/sem." + kelcfg::SemaphoreNameReaders().substr(1);
    const int answer = InChild([this] {
        kelcfg::ReadersOpenedHookSet(&planted_over_readers::Plant);
        if (Open() != 0) return 1;
        if (planted_over_readers::held < 0) return 2;
        if (KelCfgSetString("./p/", "k", "v", 2) != 0) return 3;
        struct stat st {};
        if (::lstat(planted_over_readers::file.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return 4;
        return 0;
    });
    EXPECT_EQ(answer, 0) << (answer < 0 ? "the store waited on the planted file" : Said());
    EXPECT_NE(Said().find(planted_over_readers::file + " refused: another user's object: replaced"), std::string::npos)
        << Said();
}

// The lock folder removed (with its lock files) while a process uses the
// store: that process's next setting write makes it anew and succeeds, and
// a later process reads what it wrote.
TEST_F(KelCfgPlanted, ALockFolderRemovedWhileInUseIsMadeAgainAndTheNextWriteIsSeen) {
    const std::string lockFolder = root_ + "/korvane";
    EXPECT_EQ(InChild([&] {
                  if (Open() != 0 || KelCfgSetString("./p/", "k", "before", 7) != 0) return 1;
                  if (!fs::exists(lockFolder + "/commondata/KELCFG_MTX_READER_START_LOCK")) return 2;
                  fs::remove_all(lockFolder);
                  if (KelCfgSetString("./p/", "k", "after", 6) != 0) return 3;
                  return fs::exists(lockFolder + "/commondata/KELCFG_MTX_READER_START_LOCK") ? 0 : 4;
              }),
              0)
        << Said();
    EXPECT_EQ(InChild([this] {
                  char* text = nullptr;
                  if (Open() != 0 || KelCfgGetString("./p/", "k", &text, nullptr, nullptr, 0) != 0) return 1;
                  const bool seen = std::string(text) == "after";
                  KelCfgFree(text);
                  return seen ? 0 : 2;
              }),
              0)
        << Said();
}

// What a killed writer left in the lock folder (the common store's temporary
// files of "kelcfg.ini" and "kelcfg.bak", its process lock) goes when the
// next process opens the store; a living process's temporary file stays.
TEST_F(KelCfgPlanted, TheNextProcessRemovesWhatKilledWritersLeft) {
    const std::string folder = root_ + "/korvane/commondata/";
    fs::create_directories(folder);
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone);
    const std::string living = ".kelcfg.ini." + std::to_string(getpid()) + ".9.tmp";
    for (const std::string& name : {".kelcfg.ini." + dead + ".0.tmp", ".kelcfg.bak." + dead + ".1.tmp",
                                    "KELCFG_MTX_PROCLOCK_" + dead, living})
        WriteFile(folder + name, "left");
    EXPECT_EQ(InChild([this] { return OpenCommon() == 0 && KelCfgSetString("./p/", "k", "v", 2) == 0 ? 0 : 1; }), 0)
        << Said();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(dead) != std::string::npos || name == living) left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string>{living});
}

}  // namespace kelcfg_planted_test
