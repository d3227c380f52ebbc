#include "printerctl/tests/fake_printgate.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace printerctl_test {

int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so the number is known only from getsockname after
    // bind. The socket is closed before returning so that the fake can bind the same port.
    addr.sin_port = 0;
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

namespace {

// Turns two digits into one byte: "0807" gives the bytes 08 and 07. A last odd digit is dropped,
// and a pair that doesn't start with a hex digit makes std::stoi throw.
std::string FromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

// The folder must exist before Configure writes into it, and record.txt before WaitFor, because
// inotify can't watch a missing file.
FakePrintgate::FakePrintgate(const std::string& dir) : dir_(dir), port_(FreePort()) {
    std::filesystem::create_directories(dir_);
    Configure("{}");
    std::ofstream(dir_ + "/record.txt", std::ios::trunc).close();
}

FakePrintgate::~FakePrintgate() { Stop(); }

void FakePrintgate::Configure(const std::string& json) {
    // A generation number makes every configuration a new text, so the fake
    // starts its reply sequences again even for the same replies.
    static int generation = 0;
    const std::string mark = "\"generation\": " + std::to_string(++generation);
    const std::size_t brace = json.find('{');
    std::string text = json;
    if (brace != std::string::npos) {
        // Decides whether a comma is needed: "{}" becomes {"generation": 1}, while {"a": 2}
        // becomes {"generation": 1, "a": 2}. Text without a brace is written unchanged.
        const bool empty = json.find_first_not_of(" \t\r\n", brace + 1) == json.find('}', brace);
        text.insert(brace + 1, empty ? mark : mark + ", ");
    }
    // The rename within one folder replaces config.json in one step, so the fake reads either the
    // old text or the new one, not half of it.
    const std::string tmp = dir_ + "/config.json.tmp";
    std::ofstream(tmp, std::ios::trunc) << text;
    std::filesystem::rename(tmp, dir_ + "/config.json");
}

void FakePrintgate::SetEnvironment() const {
    setenv("FAKE_PRINTGATE_PROTO", FAKE_PRINTGATE_PROTO_FILE, 1);
    setenv("FAKE_PRINTGATE_PROTOC", FAKE_PRINTGATE_PROTOC_PATH, 1);
    setenv("FAKE_PRINTGATE_RECORD", (dir_ + "/record.txt").c_str(), 1);
    setenv("FAKE_PRINTGATE_CONFIG", (dir_ + "/config.json").c_str(), 1);
    setenv("FAKE_PRINTGATE_STARTS", (dir_ + "/starts.txt").c_str(), 1);
    setenv("FAKE_PRINTGATE_LIFETIME", "120", 1);
    setenv("FAKE_PRINTGATE_WORKDIR", dir_.c_str(), 1);
}

bool FakePrintgate::Start() {
    SetEnvironment();
    auto r = kov::proc::Spawn("/usr/bin/python3", {"/usr/bin/python3", FAKE_PRINTGATE_SCRIPT, std::to_string(port_)});
    if (!r.started) return false;
    child_ = r.child;
    return true;
}

void FakePrintgate::InstallAsPrintgate(const std::string& binDir) const {
    std::filesystem::create_directories(binDir);
    chmod(binDir.c_str(), 0700);
    const std::string target = binDir + "/printgate";
    std::filesystem::copy_file(FAKE_PRINTGATE_SCRIPT, target, std::filesystem::copy_options::overwrite_existing);
    chmod(target.c_str(), 0755);
}

void FakePrintgate::Stop() {
    for (const std::string& line : ReadLines(dir_ + "/starts.txt")) {
        std::istringstream in(line);
        std::string word;
        int pid = 0;
        // A pid of 0 or below would make kill signal a whole process group, hence the check.
        if (in >> word >> pid && pid > 0) kill(pid, SIGTERM);
    }
    if (child_) {
        kill(child_->Pid(), SIGTERM);
        child_->WaitExit(-1);
        child_.reset();
    }
    // Emptied so that a second Stop, such as the destructor's, doesn't signal old pids that may by
    // now belong to other processes. Starts() counts from 0 again.
    std::ofstream(dir_ + "/starts.txt", std::ios::trunc).close();
}

std::vector<Recorded> FakePrintgate::Requests() const {
    std::vector<Recorded> out;
    for (const std::string& line : ReadLines(dir_ + "/record.txt")) {
        std::istringstream in(line);
        std::string tag, identity, hex;
        Recorded r;
        // A request line reads "Q identity time payload", with identity and payload in hex; lines
        // with another tag are skipped.
        if (!(in >> tag) || tag != "Q") continue;
        in >> identity >> r.receivedNs >> hex;
        r.identity = FromHex(identity);
        r.raw = FromHex(hex);
        r.params.ParseFromString(r.raw);
        out.push_back(std::move(r));
    }
    return out;
}

bool FakePrintgate::WaitFor(const std::function<bool(const std::vector<Recorded>&)>& pred) const {
    // The record file is written by another process: wait for its changes.
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The watch is set before the first look at the record, so a request written between that look
    // and poll still leaves an event and wakes it.
    const int watch = fd >= 0 ? inotify_add_watch(fd, (dir_ + "/record.txt").c_str(), IN_MODIFY) : -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ok = false;
    for (;;) {
        if (pred(Requests())) {
            ok = true;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Checked after pred, so a timed-out poll is followed by one last look. Without a watch,
        // pred is tried just once.
        if (left.count() <= 0 || watch < 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
            char buf[4096];
            // Drains the queued events, as leftovers would make the next poll return at once.
            // IN_NONBLOCK ends the loop when the queue is empty.
            while (read(fd, buf, sizeof buf) > 0) {
            }
        }
    }
    if (fd >= 0) close(fd);
    return ok;
}

bool FakePrintgate::WaitForCommand(int cmd, int count) const {
    return WaitFor([cmd, count](const std::vector<Recorded>& all) {
        int n = 0;
        for (const Recorded& r : all) {
            if (r.params.has_cmd() && static_cast<int>(r.params.cmd()) == cmd) ++n;
        }
        // Counts from the start of the record, so requests that arrived before the call count too.
        return n >= count;
    });
}

std::vector<int> FakePrintgate::Commands(bool withTraces) const {
    std::vector<int> out;
    for (const Recorded& r : Requests()) {
        // A request without a command is listed as 0 and stays in the result even when traces are
        // left out.
        const int cmd = r.params.has_cmd() ? static_cast<int>(r.params.cmd()) : 0;
        if (withTraces || cmd != 1) out.push_back(cmd);
    }
    return out;
}

std::vector<std::string> FakePrintgate::RecordLines() const { return ReadLines(dir_ + "/record.txt"); }

int FakePrintgate::Starts() const { return static_cast<int>(ReadLines(dir_ + "/starts.txt").size()); }

}  // namespace printerctl_test
