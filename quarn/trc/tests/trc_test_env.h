// Test environment of the trace tests: a name prefix, folders and a
// configuration file of the test's own, a child process started by fork
// before anything is set up, and an independent reader of trace buffers that
// knows the byte layout only from its own offsets.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/ipc.h"
#include "quarn/kelcfg/kelcfg.h"
#include "quarn/proc/tests/proc_test_root.h"
#include "quarn/qn_namespace.h"

namespace trc_test {

// ---- independent reader of the shared layout ----
inline std::uint16_t U16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t U32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint64_t U64(const std::uint8_t* p) { return U32(p) | std::uint64_t(U32(p + 4)) << 32; }

struct Header {
    std::string name;
    std::uint32_t dataSize, openCount, counter, nextSeq, one, form;
    std::uint64_t epochNs;
    std::uint32_t epochSecs;
    std::uint8_t filterActive;
};
inline Header ReadHeader(const std::uint8_t* h) {
    Header x{};
    x.name.assign(reinterpret_cast<const char*>(h), strnlen(reinterpret_cast<const char*>(h), 64));
    x.dataSize = U32(h + 64);
    x.openCount = U32(h + 68);
    x.counter = U32(h + 72);
    x.nextSeq = U32(h + 76);
    x.epochNs = U64(h + 80);
    x.epochSecs = U32(h + 88);
    x.one = U32(h + 92);
    x.form = U32(h + 96);
    x.filterActive = h[136];
    return x;
}

struct Record {
    std::uint32_t start, seq;
    std::uint16_t flags, length;
    std::uint64_t time;
    std::uint32_t pid, tid, fileId, descriptor;
    std::uint16_t line, initiator;
    std::uint32_t epochSecs;
    std::uint64_t epochNs;
    std::string text;
    bool checksumOk;
};

// Reads the record whose extended header starts at `start` of the ring that
// follows the 144-byte header; false when no magic is there or it does not fit.
inline bool ReadRecord(const std::uint8_t* buffer, std::uint32_t start, Record* r) {
    const std::uint32_t size = U32(buffer + 64);
    const std::uint8_t* ring = buffer + 144;
    if (size < 60 || start >= size || (start & 1) != 0) return false;
    auto at = [&](std::uint32_t off) { return ring[(start + off) % size]; };
    std::uint8_t hdr[56];
    for (std::uint32_t i = 0; i < 56; ++i) hdr[i] = at(i);
    if (std::memcmp(hdr, "BLCK", 4) != 0) return false;
    r->start = start;
    r->seq = U32(hdr + 4);
    r->flags = U16(hdr + 8);
    r->length = U16(hdr + 10);
    r->time = U64(hdr + 16);
    r->pid = U32(hdr + 24);
    r->tid = U32(hdr + 28);
    r->fileId = U32(hdr + 32);
    r->descriptor = U32(hdr + 36);
    r->line = U16(hdr + 40);
    r->initiator = U16(hdr + 42);
    r->epochSecs = U32(hdr + 44);
    r->epochNs = U64(hdr + 48);
    const std::uint32_t words = r->length == 0 ? 1 : (r->length + 1u) / 2;
    if (56 + 2 * words + 2 > size) return false;
    std::uint16_t x = 0;
    for (std::uint32_t i = 0; i < 56; i += 2) x ^= U16(hdr + i);
    r->text.clear();
    for (std::uint32_t i = 0; i < 2 * words; i += 2) {
        const std::uint8_t lo = at(56 + i), hi = at(56 + i + 1);
        x ^= std::uint16_t(lo | hi << 8);
        if (i < r->length) r->text.push_back(char(lo));
        if (i + 1 < r->length) r->text.push_back(char(hi));
    }
    const std::uint16_t stored = std::uint16_t(at(56 + 2 * words) | at(56 + 2 * words + 1) << 8);
    r->checksumOk = stored == x;
    return true;
}

// Every record with a valid checksum found at any even position, by sequence.
inline std::vector<Record> ScanRing(const std::uint8_t* buffer) {
    std::vector<Record> out;
    const std::uint32_t size = U32(buffer + 64);
    for (std::uint32_t pos = 0; pos + 1 < size; pos += 2) {
        Record r;
        if (ReadRecord(buffer, pos, &r) && r.checksumOk) out.push_back(r);
    }
    std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) { return a.seq < b.seq; });
    return out;
}

// ---- the test's own names and folders ----
class TraceEnvTest : public ::testing::Test {
protected:
    void SetUp() override {
        proc_test_root::Enter("trc", &tree_, &prefix_, &root_);
        std::filesystem::create_directories(root_ / "cfg");
        ASSERT_EQ(KelCfgOpenFile((root_ / "cfg").c_str(), "kelcfg"), 0);
    }
    void TearDown() override {
        for (pid_t pid : children_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        EXPECT_EQ(kov::ipc::IpcCount(prefix_), 0) << "objects left under " << prefix_ << ":" << Left();
        kov::ipc::IpcRemoveAll(prefix_);
        tree_.reset();
    }

    // The names of the objects under the test's prefix.
    std::string Left() const {
        std::string names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
            const std::string n = e.path().filename().string();
            if (n.rfind(prefix_ + ".", 0) == 0) names.append(" ").append(n, prefix_.size() + 1);
        }
        return names;
    }

    // A child made by fork before this process sets anything up: it waits for
    // a line on its pipe, runs the job and exits with the job's result.
    struct Child {
        pid_t pid = -1;
        int go = -1;    // write end: one byte per step
        int done = -1;  // read end: the child's reports
        void Go() { (void)!write(go, "g", 1); }
        std::uint32_t Report() {
            std::uint32_t v = 0xFFFFFFFF;
            if (read(done, &v, sizeof v) != sizeof v) return 0xFFFFFFFF;
            return v;
        }
    };
    using ChildJob = std::function<int(int goFd, int reportFd)>;
    Child Fork(const ChildJob& job) {
        int toChild[2], fromChild[2];
        Child c;
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) return c;
        const pid_t pid = fork();
        if (pid == 0) {
            close(toChild[1]);
            close(fromChild[0]);
            _exit(job(toChild[0], fromChild[1]));
        }
        close(toChild[0]);
        close(fromChild[1]);
        c.pid = pid;
        c.go = toChild[1];
        c.done = fromChild[0];
        children_.push_back(pid);
        return c;
    }
    static void WaitGo(int fd) {
        char b;
        (void)!read(fd, &b, 1);
    }
    static void SendReport(int fd, std::uint32_t v) { (void)!write(fd, &v, sizeof v); }
    int Finish(Child& c) {
        int status = 0;
        waitpid(c.pid, &status, 0);
        std::erase(children_, c.pid);
        close(c.go);
        close(c.done);
        c.pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::optional<kov::testing::TempRoot> tree_;
    std::string prefix_;
    std::filesystem::path root_;
    std::vector<pid_t> children_;
};

}  // namespace trc_test
