// Named objects and lock files planted under the names the service's start
// makes, as a POS application meets them: the control made by its ProgID
// from libprinterctl.so opens and claims "Receipt" (the virtual printer
// "TEST1") and starts printgate below a temporary root. One row per kind and
// fault: another user's object, one open to others (mode 0666), one of the
// wrong size, one of the right size with bytes not of its layout (a lock
// file's bytes are never read: it has the first two only). Open and
// ClaimDevice answer 0 with no ErrorString and the name holds the service's
// own object. Where the application's user cannot remove what root planted,
// Open fails at once and ErrorString names the object and why.
//
// Each row runs in a process of its own (the control, its library and the
// printgate it starts, with a tree, IPC prefix and port of their own), four
// at a time, the object planted before it starts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "oposkit/testing/opos_device_kit.h"
#include "platform/com/activation.h"
#include "platform/com/object.h"
#include "platform/folders/testing/ipc_objects.h"
#include "platform/folders/testing/temp_root.h"
#include "platform/ipc/testing/planted_objects.h"
#include "platform/reqserver/testing/zmq_test_client.h"
#include "printerctl/module/tests/dispatch_calls.h"

using namespace kov::com;

namespace {

namespace fs = std::filesystem;
namespace planted = kov::ipc_testing;

enum class Where { Shm, Semaphore, Runtime, Store };

struct Kind {
    const char* label;
    Where where;
    const char* name;
    bool needed;  // the start fails without it (the trace buffer and its lock only cost the trace)
};

const Kind kKinds[] = {
    {"process list", Where::Shm, "PROC_SHMEM_000000000000000000000000_Korvane_ProcList", true},
    {"handle table", Where::Shm, "PROC_SHMEM_000000000000000000000000_Korvane_KEL_HdlMgr", true},
    {"trace buffer", Where::Shm, "PROC_SHMEM_TRC_LocalDebugTraceBuffer", false},
    {"reader count", Where::Semaphore, "KELCFG_READER_CNT", true},
    {"writer wake-up", Where::Semaphore, "KELCFG_WRITERLOCK", true},
    {"services lock", Where::Runtime, "PROC_MTX_PROC_GLOBAL_INIT_LOCK", true},
    {"trace lock", Where::Runtime, "PROC_MTX_TRACE_GLOBAL_INIT_LOCK", false},
    {"library lock", Where::Store, "QNLIBRARY_MTX_GLOBAL_INIT_LOCK", true},
    {"store lock", Where::Store, "KELCFG_MTX_READER_START_LOCK", true},
};

bool IsLockFile(const Kind& kind) { return kind.where == Where::Runtime || kind.where == Where::Store; }

// What a file under a name was while the service ran.
struct Seen {
    bool exists = false;
    uid_t owner = 0;
    mode_t mode = 0;
    off_t size = 0;
    std::string head;  // its first 16 bytes, "xx:" each
};

std::string Hex(const std::string& bytes) {
    std::string out;
    char pair[4];
    for (const unsigned char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02x:", c);
        out += pair;
    }
    return out;
}

// What the application read: Open's and ClaimDevice's results, ResultCode
// and ErrorString after the last of them, and what lay under the row's
// names then.
struct Answers {
    std::int32_t open = -1;
    std::int32_t claim = -1;
    std::int32_t resultCode = -1;
    std::string errorString;
    std::vector<Seen> seen;
};

// One row: a tree (root, runtime folder, registry), an IPC prefix and a
// port of its own, the names looked at while the service runs.
struct Row {
    std::string label;
    std::string dir;
    std::string prefix;
    std::string port;
    std::vector<std::string> paths;
    const Kind* kind = nullptr;
    planted::Planting planting{};
    pid_t child = -1;
    Answers answers;

    std::string Root() const { return dir + "/root"; }
    std::string Runtime() const { return dir + "/run"; }
    std::string PathOf(const Kind& k) const {
        switch (k.where) {
            case Where::Shm: return "/dev/shm/" + prefix + ".Q." + k.name;
            case Where::Semaphore: return "/dev/shm/sem." + prefix + ".Q." + k.name;
            case Where::Runtime: return Runtime() + "/" + k.name;
            case Where::Store: break;
        }
        return Root() + "/korvane/commondata/" + k.name;
    }
    // The row's environment, set in this process for its child to take.
    void Enter() const {
        setenv("KOV_ROOT", Root().c_str(), 1);
        setenv("KOV_RUNTIME_ROOT", Runtime().c_str(), 1);
        setenv("KOV_IPC_PREFIX", prefix.c_str(), 1);
        setenv("KOV_REGISTRY_FILE", (dir + "/registry.reg").c_str(), 1);
        setenv("KOV_DUMP_DIR", (dir + "/dumps").c_str(), 1);
        setenv("PRINTERCTL_ENDPOINT", ("tcp://127.0.0.1:" + port).c_str(), 1);
    }
};

std::string Text(const VARIANT& value) {
    return value.vt == VT_BSTR && value.bstrVal != nullptr
               ? Utf16ToUtf8(std::u16string(value.bstrVal, SysStringLen(value.bstrVal)))
               : std::string();
}

// In the row's process: the application's Open and ClaimDevice, what it
// reads, and what lies under the paths while the service runs, written to
// out as "<open> <claim> <ResultCode>", the ErrorString, then one line
// "<exists> <owner> <mode> <size> <head>" a path.
int RunApplication(const std::vector<std::string>& paths, const std::string& out, bool asNobody) {
    if (asNobody && (setgid(planted::kNobody) != 0 || setuid(planted::kNobody) != 0)) return 3;
    if (!opos_test::RegisterServerLibrary(PRINTERCTL_MODULE_PATH)) return 4;
    if (!opos_test::WriteOposDevice(u"POSPrinter", u"Receipt", u"KorvaneOPOS.POSPrinterSO", u"TEST1")) return 5;
    if (CoInitialize(nullptr) != S_OK) return 6;
    {
        CLSID clsid{};
        ComPtr<IDispatch> control;
        if (CLSIDFromProgID(u"OPOS.POSPrinter", &clsid) != S_OK ||
            CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, control.PutVoid()) != S_OK)
            return 7;
        const auto get = [&](const char16_t* name) {
            DISPPARAMS none{nullptr, nullptr, 0, 0};
            VARIANT value;
            VariantInit(&value);
            control->Invoke(printerctl_module_test::DispatchId(control.Get(), name), IID_NULL, 0x400,
                            DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
            return value;
        };
        const std::int32_t open =
            printerctl_module_test::CallMethod(control.Get(), u"Open", {VariantBstr(SysAllocString(u"Receipt"))});
        const std::int32_t claim =
            open == 0 ? printerctl_module_test::CallMethod(control.Get(), u"ClaimDevice", {VariantI4(1000)}) : -1;
        VARIANT code = get(u"ResultCode");
        VARIANT text = get(u"ErrorString");
        std::ofstream file(out);
        file << open << ' ' << claim << ' ' << (code.vt == VT_I4 ? code.lVal : -1) << '\n' << Text(text) << '\n';
        VariantClear(&text);
        for (const std::string& path : paths) {
            struct stat st {};
            if (lstat(path.c_str(), &st) != 0) {
                file << "0 0 0 0 -\n";
                continue;
            }
            std::ifstream bytes(path, std::ios::binary);
            std::string head(16, '\0');
            bytes.read(head.data(), 16);
            head.resize(static_cast<std::size_t>(bytes.gcount()));
            file << "1 " << st.st_uid << ' ' << (st.st_mode & 07777) << ' ' << st.st_size << ' '
                 << (head.empty() ? "-" : Hex(head)) << '\n';
        }
        if (open == 0) {
            printerctl_module_test::CallMethod(control.Get(), u"ReleaseDevice", {});
            printerctl_module_test::CallMethod(control.Get(), u"Close", {});  // stops the printgate it started
        }
    }
    CoUninitialize();
    return 0;
}

Answers ReadAnswers(const std::string& out, std::size_t paths) {
    Answers a;
    std::ifstream file(out);
    file >> a.open >> a.claim >> a.resultCode;
    file.ignore(1);
    std::getline(file, a.errorString);
    for (std::size_t i = 0; i < paths; ++i) {
        Seen seen;
        unsigned mode = 0;
        file >> seen.exists >> seen.owner >> mode >> seen.size >> seen.head;
        seen.mode = mode;
        a.seen.push_back(seen);
    }
    return a;
}

// Ends the printgate a row's application left running (its first argument is the row's port).
void EndServiceOn(const std::string& port) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        std::string program, first;
        std::getline(cmdline, program, '\0');
        std::getline(cmdline, first, '\0');
        if (fs::path(program).filename() == "printgate" && first == port) kill(std::stoi(pid), SIGKILL);
    }
}

class ControlPlantedObjects : public ::testing::Test {
protected:
    void SetUp() override {
        // Every variable a row sets: put back when the tree ends.
        tree_.Set("KOV_REGISTRY_FILE", "");
        tree_.Set("KOV_DUMP_DIR", "");
        tree_.Set("PRINTERCTL_ENDPOINT", "");
        tree_.Set("PRINTERCTL_SERVICE_DIR", PRINTGATE_DIR);
        tree_.Set("PRINTERCTL_REPLY_TIMEOUT_MS", "30000");
        tree_.OwnIpcPrefix();
    }
    void TearDown() override {
        for (const Row& row : rows_) kov::testing::RemoveIpcObjects(row.prefix);
    }

    // A new row with its folders made; its names are looked at while the service runs.
    Row& AddRow(const std::string& label, const Kind* kind) {
        Row& row = rows_.emplace_back();
        row.label = label;
        row.kind = kind;
        row.dir = tree_.MakeFolder("row" + std::to_string(rows_.size()));
        row.prefix = kov::testing::TestIpcPrefix("pctlplant" + std::to_string(getpid()) + "_" +
                                                 std::to_string(rows_.size()));
        row.port = kov::reqserver_testing::FreePort();
        fs::create_directories(row.Root() + "/korvane/commondata");
        fs::create_directories(row.Runtime());
        fs::create_directories(row.dir + "/dumps");
        if (kind != nullptr) row.paths = {row.PathOf(*kind)};
        return row;
    }

    // Runs the applications of the rows from first on, four at a time.
    void RunRows(std::size_t first, bool asNobody) {
        constexpr std::size_t kAtOnce = 4;
        for (std::size_t from = first; from < rows_.size(); from += kAtOnce) {
            const std::size_t to = std::min(rows_.size(), from + kAtOnce);
            for (std::size_t i = from; i < to; ++i) {
                rows_[i].Enter();
                const std::string out = rows_[i].dir + "/answers.txt";
                const std::vector<std::string> paths = rows_[i].paths;
                std::fflush(stdout);
                rows_[i].child = fork();
                ASSERT_GE(rows_[i].child, 0);
                if (rows_[i].child == 0) _exit(RunApplication(paths, out, asNobody));
            }
            for (std::size_t i = from; i < to; ++i) {
                int status = 0;
                waitpid(rows_[i].child, &status, 0);
                EndServiceOn(rows_[i].port);
                rows_[i].answers = ReadAnswers(rows_[i].dir + "/answers.txt", rows_[i].paths.size());
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << rows_[i].label << ": the application ended with status " << status;
            }
        }
    }

    kov::testing::TempRoot tree_{"pctlplant"};
    std::vector<Row> rows_;
};

TEST_F(ControlPlantedObjects, EveryPlantedObjectIsReplacedAndTheApplicationOpensAndClaims) {
    // A start with nothing planted: the sizes of the objects it makes.
    Row& clean = AddRow("nothing planted", nullptr);
    for (const Kind& kind : kKinds) clean.paths.push_back(clean.PathOf(kind));
    RunRows(0, false);
    ASSERT_EQ(rows_[0].answers.open, 0) << rows_[0].answers.errorString;
    std::vector<off_t> cleanSize;
    for (std::size_t k = 0; k < std::size(kKinds); ++k) {
        ASSERT_TRUE(rows_[0].answers.seen.at(k).exists) << "a clean start made no " << kKinds[k].label;
        cleanSize.push_back(rows_[0].answers.seen[k].size);
    }
    if (!planted::CanPlantAsAnotherUser()) std::printf("skipped: another user's objects: %s\n", planted::NotRootWhy());
    for (std::size_t k = 0; k < std::size(kKinds); ++k) {
        for (const planted::Planting& p : planted::Plantings(static_cast<std::size_t>(cleanSize[k]))) {
            // A lock file's bytes are never read: only its owner and access count.
            if (IsLockFile(kKinds[k]) && p.owner == geteuid() && p.mode == 0600) continue;
            if (p.owner != geteuid() && !planted::CanPlantAsAnotherUser()) continue;
            Row& row = AddRow(std::string(kKinds[k].label) + ", " + p.fault, &kKinds[k]);
            row.planting = p;
            ASSERT_TRUE(planted::Plant(row.paths[0], p)) << row.label;
        }
    }
    RunRows(1, false);
    std::printf("\n%-30s %5s %6s  %-11s %s\n", "planted object", "Open", "Claim", "ErrorString", "after");
    for (std::size_t i = 1; i < rows_.size(); ++i) {
        const Row& row = rows_[i];
        const Answers& a = row.answers;
        const Seen seen = a.seen.empty() ? Seen{} : a.seen[0];
        const off_t size = cleanSize[static_cast<std::size_t>(row.kind - kKinds)];
        const std::string plantedHead =
            Hex(std::string(std::min<std::size_t>(16, row.planting.size), static_cast<char>(row.planting.fill)));
        const bool own = seen.exists && seen.owner == geteuid() && (seen.mode & 077) == 0 && seen.size == size &&
                         (size == 0 || seen.head != plantedHead);
        std::printf("%-30s %5d %6d  %-11s %s\n", row.label.c_str(), a.open, a.claim,
                    a.errorString.empty() ? "\"\"" : a.errorString.c_str(),
                    own ? "the service's own" : "NOT the service's own");
        SCOPED_TRACE(row.label);
        EXPECT_EQ(a.open, 0) << a.errorString;
        EXPECT_EQ(a.claim, 0) << a.errorString;
        EXPECT_EQ(a.resultCode, 0);
        EXPECT_EQ(a.errorString, "");
        EXPECT_TRUE(own) << "owner " << seen.owner << " mode " << std::oct << seen.mode << std::dec << " size "
                         << seen.size << " head " << seen.head;
    }
}

// What root planted where the application's user (nobody) cannot remove
// it: in the sticky /dev/shm, and lock files in a sticky folder. Where the
// start needs it, Open fails at once and ErrorString names it and why;
// root's object stays.
TEST_F(ControlPlantedObjects, WhatTheApplicationsUserCannotRemoveFailsOpenAtOnceNamingIt) {
    if (!planted::CanPlantAsAnotherUser()) GTEST_SKIP() << planted::NotRootWhy();
    for (const Kind& kind : kKinds) {
        Row& row = AddRow(kind.label, &kind);
        ASSERT_TRUE(planted::Plant(row.paths[0], {"root's", 0, 0600, kind.where == Where::Semaphore ? 32u : 4096u, 0,
                                                  "another user's object"}));
    }
    ASSERT_EQ(std::system(("chmod -R a+rwX '" + tree_.Dir() + "'").c_str()), 0);
    for (const Row& row : rows_) {
        if (IsLockFile(*row.kind)) {
            ASSERT_EQ(chmod(fs::path(row.paths[0]).parent_path().c_str(), 01777), 0);
        }
        ASSERT_EQ(chmod(row.paths[0].c_str(), 0600), 0);
    }
    RunRows(0, true);
    std::printf("\n%-16s %6s %10s  %s\n", "root's object", "Open", "ResultCode", "ErrorString");
    for (const Row& row : rows_) {
        const Answers& a = row.answers;
        std::printf("%-16s %6d %10d  %s\n", row.label.c_str(), a.open, a.resultCode, a.errorString.c_str());
        SCOPED_TRACE(row.label);
        ASSERT_FALSE(a.seen.empty());
        EXPECT_TRUE(a.seen[0].exists && a.seen[0].owner == 0) << "root's object was removed";
        if (row.kind->needed) {
            EXPECT_NE(a.open, 0);
            EXPECT_EQ(a.errorString, row.paths[0] +
                                         " refused: another user's object, and this user cannot remove it "
                                         "(Operation not permitted)");
        } else {
            EXPECT_EQ(a.open, 0) << a.errorString;
            EXPECT_EQ(a.claim, 0) << a.errorString;
        }
    }
}

}  // namespace
