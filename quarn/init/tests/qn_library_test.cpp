/*
 * Runs the library's Init and Exit in a test environment and checks what they leave behind in the
 * named objects, the trace buffer, the captured output and the failure text. The library's state
 * is process-wide, so a case that starts it also stops it again, and several then count the named
 * objects under the fixture's prefix, which must come to 0. The wait for a held lock runs on a
 * manual clock, while joining a running start and being refused a file are played through in a
 * child. The last case needs no start and works on the version text, the module table and the
 * resource manager alone.
 */
#include "quarn/init/qn_library.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kel/init/kel_init.h"
#include "platform/clock/clock.h"
#include "platform/folders/folders.h"
#include "platform/ipc/ipc.h"
#include "platform/ipc/testing/planted_objects.h"
#include "quarn/kelcfg/kelcfg.h"
#include "quarn/proc/proc_manager.h"
#include "quarn/qn_beep.h"
#include "quarn/trc/qn_trace.h"
#include "quarn/trc/tests/trc_test_env.h"
#include "quarn/trc/trc_manager.h"
#include "quarn/trc/trc_out.h"
#include "quarn/trc/trc_reader.h"

namespace {

using trc_test::ScanRing;

using QnLibraryTest = trc_test::TraceEnvTest;

// Keeps the order in which ScanRing gives the records and drops everything but their text.
std::vector<std::string> Texts(const std::uint8_t* header) {
    std::vector<std::string> out;
    for (const auto& r : ScanRing(header)) out.push_back(r.text);
    return out;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(QnLibraryTest, InitAndExitCountUsersAndLeaveNothingBehind) {
    CQnLibrary lib;
    EXPECT_EQ(CQnLibrary::GetLibraryObject(), &lib);
    ASSERT_EQ(CQnLibrary::Init(), QN_OK);
    EXPECT_TRUE(CQnLibrary::IsInitDone());
    EXPECT_TRUE(CQnBeepSingleton::Instance()->HasWorker());
    // The library's start, the global debug buffer and the library's writer.
    EXPECT_EQ(QnTraceManagerUsers(), 3u);
    EXPECT_EQ(KelMgrCheck(KEL_MGR_PROC), 0);
    EXPECT_EQ(KelMgrCheck(KEL_MGR_TRC), 0);
    ASSERT_NE(QnLibraryTrcWriterGet(), nullptr);
    const auto texts = Texts(TrcGlobalHandleGet()->header);
    EXPECT_TRUE(Contains(texts, "Global debug buffer created"));
    // Init writes this line only when it opens a new writer, just before its "Init OK" line.
    EXPECT_TRUE(Contains(texts, std::string(50, '-')));
    EXPECT_TRUE(Contains(texts, "CQnLibrary::Init OK"));
    CQnString dump;
    lib.DumpCompact(dump);
    EXPECT_STREQ(dump.GetText(), "InitDone True");

    ASSERT_EQ(CQnLibrary::Exit(), QN_OK);
    EXPECT_FALSE(CQnLibrary::IsInitDone());
    EXPECT_FALSE(CQnBeepSingleton::Instance()->HasWorker());
    EXPECT_EQ(QnLibraryTrcWriterGet(), nullptr);
    EXPECT_NE(KelMgrCheck(KEL_MGR_PROC), 0);
    EXPECT_NE(KelMgrCheck(KEL_MGR_TRC), 0);
    EXPECT_EQ(QnTraceManagerUsers(), 0u);
    EXPECT_EQ(QnProcManagerUsers(), 0u);
    // The global handle can still be asked for after the stop; only its data pointer is cleared.
    EXPECT_EQ(TrcGlobalHandleGet()->data, nullptr);
    // Shows that the last user removed the shared objects and did not merely detach from them.
    EXPECT_EQ(kov::ipc::IpcCount(prefix_), 0);
    // Stops without a start answer their codes.
    EXPECT_EQ(QnTraceManagerStop(), 5104);
    EXPECT_EQ(QnProcManagerStop(), 704);
}

TEST_F(QnLibraryTest, ASecondInitKeepsTheOpenWriter) {
    ASSERT_EQ(CQnLibrary::Init(), QN_OK);
    CQnTrcWriter* first = QnLibraryTrcWriterGet();
    ASSERT_EQ(CQnLibrary::Init(), QN_OK);
    // The same pointer shows that the second Init left the open writer alone and made no new one.
    EXPECT_EQ(QnLibraryTrcWriterGet(), first);
    // The first Exit already closes the writer, but the managers have a second user left; only the
    // next Exit brings their counts to zero.
    ASSERT_EQ(CQnLibrary::Exit(), QN_OK);
    ASSERT_EQ(CQnLibrary::Exit(), QN_OK);
    EXPECT_NE(KelMgrCheck(KEL_MGR_PROC), 0);
    EXPECT_EQ(kov::ipc::IpcCount(prefix_), 0);
}

TEST_F(QnLibraryTest, ASecondProcessJoinsAndTheLastExitLeavesNothing) {
    // Forked before this process calls Init, so the child inherits no started library. It waits
    // twice: the first go lets it join once the parent is up, the second holds back its Exit until
    // the parent has left. The reports are read in the order in which they are sent.
    Child c = Fork([](int go, int report) {
        WaitGo(go);
        SendReport(report, CQnLibrary::Init());
        // The global buffer this process opened: its open count now.
        const TrcHandle* g = TrcGlobalHandleGet();
        // 0 stands for "no global buffer", so a child that failed to open one cannot be taken for
        // one that joined.
        SendReport(report, g->header != nullptr ? trc_test::U32(g->header + 68) : 0);
        WaitGo(go);
        SendReport(report, CQnLibrary::Exit());
        return 0;
    });
    ASSERT_EQ(CQnLibrary::Init(), QN_OK);
    const std::uint8_t* global = TrcGlobalHandleGet()->header;
    const std::uint32_t opensHere = trc_test::U32(global + 68);
    EXPECT_EQ(opensHere, 2u);  // the buffer itself and the library's writer
    c.Go();
    EXPECT_EQ(c.Report(), QN_OK);
    EXPECT_EQ(c.Report(), 4u);  // joined: two opens of its own
    // This process leaves first; the child's Exit is the last.
    ASSERT_EQ(CQnLibrary::Exit(), QN_OK);
    // The child still uses the shared objects, so the parent's Exit must not remove them.
    EXPECT_GT(kov::ipc::IpcCount(prefix_), 0);
    c.Go();
    EXPECT_EQ(c.Report(), QN_OK);
    EXPECT_EQ(Finish(c), 0);
    EXPECT_EQ(kov::ipc::IpcCount(prefix_), 0);
}

TEST_F(QnLibraryTest, AHeldLibraryLockFailsInitAfterTheWait) {
    // Replaces the clock for this scope, so the pauses in Lock are counted in SleptNs and can be
    // compared exactly.
    kov::ScopedManualClock clock;
    ASSERT_EQ(KelCfgSetUInt32("./quarn/classes/qnlibrary/", "init_max_wait", 0), 0);
    kov::FolderEnsure(CQnLibLock::Path().substr(0, CQnLibLock::Path().rfind('/')));
    // The lock is held through a descriptor of its own in the same process, and that is enough to
    // refuse the one Init opens. Closing it lets the lock go.
    const int holder = kov::ipc::IpcLockFileOpen(CQnLibLock::Path());
    ASSERT_GE(holder, 0);
    ASSERT_EQ(kov::ipc::IpcLockFileTryLock(holder), kov::ipc::LockResult::Acquired);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CQnLibrary::Init(), QN_ERR_TIMEOUT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CQnLibLock lock failed\n");
    // One pause of 250 ms is 250'000'000 ns. The elapsed time is compared only after a try, so a
    // wait of 0 still leads to a pause and a second try.
    EXPECT_EQ(clock->SleptNs(), 250'000'000);  // tried at 0 and 250 ms
    EXPECT_FALSE(CQnLibrary::IsInitDone());
    // Init gives up at the lock, before it starts either manager.
    EXPECT_NE(KelMgrCheck(KEL_MGR_PROC), 0);
    // With the default wait, Init goes on once the holder lets go (here
    // after two pauses of 250 ms of the test clock).
    ASSERT_EQ(KelCfgSetUInt32("./quarn/classes/qnlibrary/", "init_max_wait", 900000), 0);
    // The first Init has already added 250 ms to the clock, so the second is measured from here.
    const std::int64_t slept = clock->SleptNs();
    // Init keeps this thread busy with its tries, so another one has to let go of the lock. The
    // tries at 0 and 250 ms must fail; the one at 500 ms may come just before or just after the
    // close, which is why the check below asks for at least 500 ms and not exactly that.
    std::thread releaser([&] {
        while (clock->SleptNs() < slept + 500'000'000) std::this_thread::yield();
        kov::ipc::IpcLockFileClose(holder);
    });
    ASSERT_EQ(CQnLibrary::Init(), QN_OK);
    releaser.join();
    EXPECT_GE(clock->SleptNs() - slept, 500'000'000);
    // A whole number of 250 ms steps shows that the clock moved in the retry pauses and in nothing
    // else.
    EXPECT_EQ((clock->SleptNs() - slept) % 250'000'000, 0);
    ASSERT_EQ(CQnLibrary::Exit(), QN_OK);
}

TEST_F(QnLibraryTest, AnUnusableCommonFolderFailsInitAndClosesNoForeignDescriptor) {
    // A plain file takes the place of the common data folder, so no folder or lock file can be
    // made beneath it and the open fails before the lock is tried at all.
    const std::string file = (root_ / "not-a-folder").string();
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    setenv("KOV_COMMONDATA_DIR", file.c_str(), 1);
    // F_GETFD answers -1 for a closed descriptor. With descriptor 0 open beforehand, the same
    // flags afterwards show that the failed Lock did not close a descriptor it never opened.
    const int zeroFlags = fcntl(0, F_GETFD);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CQnLibrary::Init(), QN_ERR_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CQnLibLock open failed, check common path!!!\n");
    EXPECT_EQ(fcntl(0, F_GETFD), zeroFlags);
    EXPECT_FALSE(CQnLibrary::IsInitDone());
    unsetenv("KOV_COMMONDATA_DIR");
}

// The process-shared services that do not start (their lock folder, the
// runtime folder, is a file) are named as the cause: Init answers their
// failure text, not the trace manager's.
TEST_F(QnLibraryTest, SharedServicesThatDoNotStartAreTheCauseInitGives) {
    const std::string file = (root_ / "runtime-file").string();
    { std::ofstream(file) << "not a folder"; }
    tree_->Set("KOV_RUNTIME_DIR", file);
    testing::internal::CaptureStdout();
    // Only a failure is asked for, because the code depends on "give_internal_errs": the manager's
    // own error with it, QN_ERR_NOT_INIT without it.
    EXPECT_NE(CQnLibrary::Init(), QN_OK);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(CQnLibrary::IsInitDone());
    const std::string cause = CQnLibrary::InitFailureText();
    EXPECT_EQ(cause, QnProcManagerFailureText()) << said;
    // rfind with position 0 can match only at the very start, so a result of 0 means the text
    // begins with this path.
    EXPECT_EQ(cause.rfind("the lock file " + file + "/", 0), 0u) << cause;
    EXPECT_NE(cause.find(" cannot be opened: a file, not a folder"), std::string::npos) << cause;
    // The failed Init had passed the lock and set up the beep worker and the resource manager, and
    // Exit ends them. Its result is not checked.
    CQnLibrary::Exit();
}

// A start refused by name (root's lock file where this user cannot remove
// it) is not blamed for a later start that fails for a cause of its own.
TEST_F(QnLibraryTest, EachInitGivesItsOwnCause) {
    namespace planted = kov::ipc_testing;
    if (!planted::CanPlantAsAnotherUser()) GTEST_SKIP() << planted::NotRootWhy();
    const std::string lock = CQnLibLock::Path();
    const std::filesystem::path folder = std::filesystem::path(lock).parent_path();
    std::filesystem::create_directories(folder);
    // The child runs as another user and needs read and search rights on the folders above, up to
    // and including root_. Without them the lock file could not be reached and Init would fail for
    // a different reason.
    for (std::filesystem::path up = folder.parent_path(); up != root_.parent_path(); up = up.parent_path()) {
        std::filesystem::permissions(up, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
    }
    // World-writable with the sticky bit: anyone may create files here, but another user's file
    // can be removed only by its owner, the folder's owner or root. That is what brings the
    // "Operation not permitted" expected below.
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    ASSERT_TRUE(planted::Plant(lock, {"root's", 0, 0644, 0, 0, ""}));
    const std::string file = (root_ / "not-a-folder").string();
    { std::ofstream(file) << "not a folder"; }
    const std::string out = (root_ / "child.out").string();
    // The number returned names the step that went wrong: 1 and 3 for an Init that succeeded, 2
    // and 4 for a wrong cause after the first and the second one, 0 when both were right. What the
    // child prints is kept in a file and shown when the answer is not 0.
    const int answer = planted::AsNobody(out, [&] {
        if (CQnLibrary::Init() == QN_OK) return 1;
        std::printf("first: %s\n", CQnLibrary::InitFailureText().c_str());
        if (CQnLibrary::InitFailureText() !=
            lock + " refused: another user's object, and this user cannot remove it (Operation not permitted)")
            return 2;
        // The second start fails in another way, because its common data folder is a file. If the
        // first refusal were still remembered, it would be given again in place of this cause.
        setenv("KOV_COMMONDATA_DIR", file.c_str(), 1);
        if (CQnLibrary::Init() == QN_OK) return 3;
        std::printf("second: %s\n", CQnLibrary::InitFailureText().c_str());
        return CQnLibrary::InitFailureText() ==
                       "the lock file " + file + "/korvane/commondata/QNLIBRARY_MTX_GLOBAL_INIT_LOCK cannot be opened: "
                                                 "a file, not a folder"
                   ? 0
                   : 4;
    });
    std::ifstream in(out);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(answer, 0) << said;
    std::filesystem::remove(lock);
}

// Kept outside the caches, because Exit deletes them and the counts must outlive them.
int gExits = 0;
std::vector<std::string> gExitOrder;
class CountingCache : public IQnInitCache {
public:
    // The destructor counts through this pointer, so the int it points to must live until the
    // library has deleted the cache.
    explicit CountingCache(const char* name, int* deleted) : name_(name), deleted_(deleted) {}
    ~CountingCache() override { ++*deleted_; }
    const char* GetClassName() const override { return "CountingCache"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    // This text is the key RegisterInitCache files the cache under, so two objects with the same
    // name replace each other.
    TQuarnResult Dump(CQnStringBase& out) const override {
        out += name_.c_str();
        return QN_OK;
    }
    TQuarnResult DumpCompact(CQnStringBase& out) const override { return Dump(out); }
    TQuarnResult Exit() override {
        ++gExits;
        gExitOrder.push_back(name_);
        return QN_OK;
    }

private:
    std::string name_;
    int* deleted_;
};

TEST_F(QnLibraryTest, InitCachesAreReplacedByNameAndEndInNameOrder) {
    EXPECT_EQ(CQnLibrary::RegisterInitCache(nullptr), QN_ERR_INVALID_ARG);
    int deleted = 0;
    ASSERT_EQ(CQnLibrary::Init(), QN_OK);
    ASSERT_EQ(CQnLibrary::RegisterInitCache(new CountingCache("CQnInitCache:Zed", &deleted)), QN_OK);
    ASSERT_EQ(CQnLibrary::RegisterInitCache(new CountingCache("CQnInitCache:Alpha", &deleted)), QN_OK);
    ASSERT_EQ(CQnLibrary::RegisterInitCache(new CountingCache("CQnInitCache:Zed", &deleted)), QN_OK);
    EXPECT_EQ(deleted, 1);  // the replaced one
    // Reset after the registrations, so that only the calls made by the library's Exit count. The
    // replaced cache was deleted but never ended, hence 3 deletions against 2 exits; the library's
    // own caches do not count here.
    gExits = 0;
    gExitOrder.clear();
    ASSERT_EQ(CQnLibrary::Exit(), QN_OK);
    EXPECT_EQ(deleted, 3);
    EXPECT_EQ(gExits, 2);
    // Alpha was registered after the first Zed and still ends first, because the caches go by name
    // and not by the order of registration.
    EXPECT_EQ(gExitOrder, (std::vector<std::string>{"CQnInitCache:Alpha", "CQnInitCache:Zed"}));
}

TEST_F(QnLibraryTest, TheGlobalReaderTurnsTheLibraryRecordsIntoAClosedHtmlReport) {
    kov::ScopedManualClock clock;
    struct Case {
        const char* args;
        bool on;
    };
    const char* options = " --trctofile 1 --trcformathtml 1 --trcfile ../report.htm --trcdateformat 0 --trctimeformat 0";
    const Case cases[] = {
        {"--trcreaderon 1", true},
        {"--trcreaderon 0", false},
        {"--trcreaderon FALSE", false},  // a word reads as 0
    };
    const std::filesystem::path report = root_ / "log" / "report.htm";
    setenv("KOV_LOG_DIR", (root_ / "log").c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Removes the report of an earlier case, so that it cannot pass for one written with the
        // reader off.
        std::filesystem::remove(report);
        // The arguments have to be in place before Init, whose start is what brings the reader up;
        // they are cleared after Exit so that the next case begins without them.
        ASSERT_EQ(KelInitArgParse((std::string(c.args) + options).c_str()), 0);
        ASSERT_EQ(CQnLibrary::Init(), QN_OK);
        const TrcReaderState* reader = TrcGlobalReaderStateGet();
        // A task id of 0 or more means that the reader runs; after Exit it must be negative again
        // in all three cases.
        EXPECT_EQ(reader->taskId >= 0, c.on);
        EXPECT_EQ(TrcGlobalReaderConfigGet()->readerOn, c.on ? 1 : 0);
        ASSERT_NE(QnLibraryTrcWriterGet(), nullptr);
        QnLibraryTrcWriterGet()->Write(TRC_SEV_INFO, CQnString("a <row> & \"more\""), 10021, 55);
        ASSERT_EQ(CQnLibrary::Exit(), QN_OK);
        KelInitArgClear();
        EXPECT_LT(TrcGlobalReaderStateGet()->taskId, 0);
        EXPECT_EQ(std::filesystem::exists(report), c.on);
        if (!c.on) continue;

        std::ifstream in(report, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string html = ss.str();
        char head[2048], tail[64];
        std::uint32_t headLength = 0, tailLength = 0;
        ASSERT_EQ(TrcHtmlHead(head, sizeof head, &headLength), 0);
        ASSERT_EQ(TrcHtmlTail(tail, sizeof tail, &tailLength), 0);
        // Strictly greater, so there is something between head and tail. It also keeps the
        // unsigned subtraction below from wrapping around.
        ASSERT_GT(html.size(), headLength + tailLength);
        EXPECT_EQ(html.substr(0, headLength), std::string(head, headLength));
        // find gives the first match, so this one comparison rules out both an earlier tail and
        // text after the last one.
        EXPECT_EQ(html.find(tail), html.size() - tailLength) << "one tail, at the end";
        // The library's own lines and the test's, in order, with the text escaped;
        // debug-level lines stay out (reader severity 3).
        const std::size_t init = html.find("CQnLibrary::Init OK");
        const std::size_t row = html.find("a &lt;row&gt; &amp; &quot;more&quot;");
        const std::size_t exit = html.find("CQnLibrary::Exit");
        ASSERT_NE(init, std::string::npos);
        ASSERT_NE(row, std::string::npos);
        ASSERT_NE(exit, std::string::npos);
        EXPECT_LT(init, row);
        EXPECT_LT(row, exit);
        // Init did put this line into the buffer, as the first test shows, so its absence here
        // comes from the reader's severity filter.
        EXPECT_EQ(html.find("Global debug buffer created"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(root_ / "report.htm")) << "the name keeps its base name only";
    }
    EXPECT_EQ(kov::ipc::IpcCount(prefix_), 0);
    unsetenv("KOV_LOG_DIR");
}

TEST(QnLibraryParts, VersionModuleListAndResourceCleanUp) {
    CQnString v;
    EXPECT_EQ(CQnLibrary::GetVersionString(v), QN_OK);
    EXPECT_STREQ(v.GetText(), "6.0023");
    const QnModuleManagerEntry* list = GetModuleManagerList();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list, GetModuleManagerList());
    const auto* bytes = reinterpret_cast<const unsigned char*>(list);
    // Goes over the raw bytes, so the function pointers and any padding between the fields are
    // covered as well.
    for (std::size_t i = 0; i < sizeof(QnModuleManagerEntry) * QN_MODULE_MANAGER_ENTRIES; ++i) EXPECT_EQ(bytes[i], 0);

    CQnResourceMgrSingleton* mgr = CQnResourceMgrSingleton::GetInstance();
    EXPECT_EQ(mgr, CQnResourceMgrSingleton::GetInstance());
    EXPECT_EQ(mgr->Init(), QN_OK);
    EXPECT_EQ(mgr->CleanUp(), QN_ERR_FAILED);  // nothing registered
    EXPECT_EQ(mgr->CleanUp(), QN_ERR_FAILED);  // the mutex is gone

    struct Res : CQnResource {
        explicit Res(int* released) : released_(released) {}
        TQuarnResult Release() override {
            ++*released_;
            // Differs from both QN_OK and QN_ERR_FAILED, so a CleanUp that answers 7 must have
            // passed on a Release result.
            return 7;
        }
        int* released_;
    };
    int released = 0;
    // Lives on the stack on purpose of the check: Register must refuse it without taking it over,
    // since CleanUp deletes what it owns.
    Res refused(&released);
    EXPECT_EQ(mgr->Register(&refused), QN_ERR_NOT_INIT);  // no mutex: refused, not taken
    EXPECT_EQ(mgr->Init(), QN_OK);
    EXPECT_EQ(mgr->Register(new Res(&released)), QN_OK);
    EXPECT_EQ(mgr->Register(new Res(&released)), QN_OK);
    EXPECT_EQ(mgr->CleanUp(), 7u);
    // Only the two accepted resources were released; the refused one shares the counter and would
    // have made it 3.
    EXPECT_EQ(released, 2);
    CQnString d;
    mgr->Dump(d);
    EXPECT_EQ(std::string(d.GetText()).rfind(",CQnResourceMgrSingleton:Version ", 0), 0u);
}

}  // namespace
