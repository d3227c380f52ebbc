/*
 * Plays drawerhub for the tests in two halves: a ZeroMQ reply socket served by a thread of its
 * own, and a shell script that stands for the started process. A request is received, stamped with
 * the test clock, answered by a test's handler or by the built-in reply, recorded, and only then
 * replied to. An Exit also ends the script before its reply goes out. One lock guards both
 * handlers and records, and waiting tests are woken after each record.
 */
#include "drawerctl/tests/recording_drawerhub.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "platform/clock/clock.h"
#include "platform/folders/folders.h"
#include "platform/ipc/ipc.h"

namespace drawerctl_test {

namespace pb = JposcashdrawerZMQ;

RecordingDrawerhub::RecordingDrawerhub() {
    context_ = zmq_ctx_new();
    socket_ = zmq_socket(context_, ZMQ_REP);
    // Without lingering, a reply that was never fetched cannot hold up zmq_ctx_term in the
    // destructor.
    int linger = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
    if (zmq_bind(socket_, "tcp://127.0.0.1:*") == 0) {
        char endpoint[256] = {};
        std::size_t size = sizeof endpoint;
        zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, endpoint, &size);
        const std::string text(endpoint);
        port_ = std::stoi(text.substr(text.rfind(':') + 1));
    }
    // Started last, since Serve uses the socket at once.
    thread_ = std::thread([this] { Serve(); });
}

RecordingDrawerhub::~RecordingDrawerhub() {
    // Serve looks at stop_ at least every 10 ms when idle. The socket is closed only after the
    // join, as a ZeroMQ socket must not be used by two threads at a time.
    stop_ = true;
    thread_.join();
    zmq_close(socket_);
    zmq_ctx_term(context_);
}

// Without a text, code 0 gives "RETURN:[0] OK" and 105 gives "RETURN:[105] Failed".
Params RecordingDrawerhub::Result(std::int32_t code, const std::string& text) {
    Params p;
    p.set_errortext(text.empty() ? "RETURN:[" + std::to_string(code) + "] " + (code == 0 ? "OK" : "Failed") : text);
    p.set_errorcode(code);
    return p;
}

void RecordingDrawerhub::SetHandler(int cmd, std::optional<Handler> handler) {
    std::lock_guard<std::mutex> guard(lock_);
    if (handler) {
        handlers_[cmd] = std::move(*handler);
    } else {
        handlers_.erase(cmd);
    }
}

Params RecordingDrawerhub::Answer(const Params& request) {
    Handler handler;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = handlers_.find(request.cmd());
        if (it != handlers_.end()) handler = it->second;
    }
    // The handler is copied under the lock and called without it, so it may itself use Requests or
    // SetHandler without a deadlock.
    if (handler) return handler(request);
    Params reply;
    switch (request.cmd()) {
        case pb::PrintcoreInit:
        case pb::PrintcoreExit: reply.set_errorcode(0); return reply;
        case pb::PrintcoreOpen:
            reply = Result(0);
            reply.set_insthdl(nextHandle_++);
            return reply;
        case pb::PrintcoreClose: reply = Result(0); reply.set_insthdl(request.insthdl()); return reply;
        case pb::PrintcoreGetClaimed:
        case pb::PrintcoreGetDeviceEnabled: reply = Result(0); reply.add_boolparam(true); return reply;
        case pb::PrintcoreGetState: reply = Result(0); reply.add_uint32param(2); return reply;
        case pb::PrintcoreOpened: reply = Result(0); reply.add_boolparam(drawerOpen_.load()); return reply;
        case pb::PrintcoreServedRoot:
            // The root of the test that runs it, as drawerhub answers its own.
            reply = Result(0);
            reply.add_strparam(kov::RootFolderCanonical());
            reply.add_strparam(kov::ipc::IpcPrefixGet());
            return reply;
        case pb::PrintcoreDirectIO:
            reply = Result(104);
            // The data and text come back as they were sent; the size checks cover a request that
            // lacks them.
            reply.add_uint32param(request.uint32param_size() > 1 ? request.uint32param(1) : 0);
            reply.add_strparam(request.strparam_size() > 0 ? request.strparam(0) : "");
            return reply;
        default: return Result(0);
    }
}

void RecordingDrawerhub::Serve() {
    while (!stop_) {
        zmq_pollitem_t item{socket_, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, 10) <= 0) continue;
        zmq_msg_t message;
        zmq_msg_init(&message);
        if (zmq_msg_recv(&message, socket_, 0) < 0) {
            zmq_msg_close(&message);
            continue;
        }
        RecordedRequest recorded;
        recorded.params.ParseFromArray(zmq_msg_data(&message), static_cast<int>(zmq_msg_size(&message)));
        zmq_msg_close(&message);
        recorded.cmd = recorded.params.cmd();
        recorded.clockMs = kov::ClockMonotonicMs();
        const Params reply = Answer(recorded.params);
        {
            // Recorded before the reply is sent, so a test finds its request in the list as soon
            // as its call has returned.
            std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(recorded);
        }
        changed_.notify_all();
        // Done before the reply, so the client's Exit returns when the script has ended and a
        // later open meets no old one.
        if (recorded.cmd == pb::PrintcoreExit && program_ != nullptr) program_->End();
        const std::string bytes = reply.SerializeAsString();
        zmq_send(socket_, bytes.data(), bytes.size(), 0);
    }
}

std::vector<RecordedRequest> RecordingDrawerhub::Requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

std::vector<int> RecordingDrawerhub::Commands() const {
    std::vector<int> out;
    for (const RecordedRequest& r : Requests()) out.push_back(r.cmd);
    return out;
}

int RecordingDrawerhub::Count(int cmd) const {
    int n = 0;
    for (const RecordedRequest& r : Requests()) n += r.cmd == cmd ? 1 : 0;
    return n;
}

void RecordingDrawerhub::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.clear();
}

// pred runs with lock_ held, so it must work on the list it is given; calling Requests or Count
// from it would deadlock.
bool RecordingDrawerhub::WaitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& pred) const {
    std::unique_lock<std::mutex> guard(lock_);
    // Real time on purpose: this bounds a broken test, it times nothing.
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return pred(requests_); });
}

// Counts from the start of the list, or from the last Clear, so to wait for further requests a
// caller adds to the present Count.
bool RecordingDrawerhub::WaitForCount(int cmd, int count) const {
    return WaitFor([&](const std::vector<RecordedRequest>& all) {
        int n = 0;
        for (const RecordedRequest& r : all) n += r.cmd == cmd ? 1 : 0;
        return n >= count;
    });
}

ServiceProgram::ServiceProgram(const std::string& folder, const std::string& startsFile) {
    const std::string path = folder + "/drawerhub";
    const std::string fifo = folder + "/drawerhub.end";
    mkfifo(fifo.c_str(), 0600);
    // Read and write: the open does not wait for a reader, and what is
    // written stays in the FIFO until a script reads it.
    fifo_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    {
        // The stream is closed at the end of this scope, before the script can be started: Linux
        // refuses to execute a file that is still open for writing. The script notes its path and
        // arguments, then blocks until a line arrives in the FIFO.
        std::ofstream out(path);
        out << "#!/bin/sh\necho \"$0 $*\" >> '" << startsFile << "'\n"
            << "read line < '" << fifo << "'\nexit 0\n";
    }
    chmod(path.c_str(), 0700);
}

ServiceProgram::~ServiceProgram() {
    if (fifo_ >= 0) close(fifo_);
}

void ServiceProgram::Started(std::shared_ptr<kov::proc::Child> child) {
    std::lock_guard<std::mutex> guard(lock_);
    // A null child leaves the former one in place, so End still has a process to wait for.
    if (child) started_ = std::move(child);
}

void ServiceProgram::End() {
    std::shared_ptr<kov::proc::Child> child;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Copied, so that the wait below does not hold the lock against Started.
        child = started_;
    }
    if (child && child->WaitExit(0)) child.reset();  // ended before: the running one is another
    // One line ends one script (sh reads a pipe byte by byte).
    if (fifo_ >= 0 && write(fifo_, "\n", 1) != 1) return;
    if (!child) return;
    // Real time on purpose: the script is another process; this bounds a broken test.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // WaitExit(0) only asks; the poll on the process descriptor does the waiting, at most 10 ms a
    // round. Without a descriptor, poll gets no entries and just sleeps that long.
    while (!child->WaitExit(0) && std::chrono::steady_clock::now() < guard) {
        pollfd ended{child->PidFd(), POLLIN, 0};
        poll(&ended, child->PidFd() >= 0 ? 1 : 0, 10);
        std::this_thread::yield();
    }
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> ReadLinesOnceThere(const std::string& path, std::size_t count) {
    // Woken by every write in the file's folder; real time on purpose, as
    // the writer is another process.
    const std::string folder = path.substr(0, path.rfind('/'));
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The watch is set before the first read, so a line written between that read and the poll
    // still wakes the loop.
    if (fd >= 0) inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> lines = ReadLines(path);
    // When the time is up, whatever lines are there are returned, so the caller has to check their
    // number.
    while (lines.size() < count && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (fd >= 0 && poll(&p, 1, 100) > 0) {
            char events[4096];
            // Drains all queued events, as one left over would make the next poll return at once;
            // the descriptor does not block, so the read fails when the queue is empty.
            while (read(fd, events, sizeof(events)) > 0) {
            }
        }
        lines = ReadLines(path);
    }
    if (fd >= 0) close(fd);
    return lines;
}

}  // namespace drawerctl_test
