// Test support: a recording stand-in for drawerhub that runs on a thread of
// the test process. It binds a REP socket on a free loopback port, answers
// the cash-drawer protocol like a drawer library with one test drawer (whose
// open state the test sets), lets a test replace the answer of any command,
// and records every request with the clock time it arrived.
//
// ServiceProgram is the "drawerhub" the service object starts: a small
// script that notes its command line and then lives, as drawerhub does,
// until the Exit it gets is answered; the stand-in does the serving.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drawerhub/protocol/uposcashdrawer.pb.h"
#include "platform/proc/proc.h"

namespace drawerctl_test {

using JposcashdrawerZMQ::Params;

struct RecordedRequest {
    int cmd = 0;
    Params params;
    std::int64_t clockMs = 0;  // kov::ClockMonotonicMs() on arrival
};

class ServiceProgram;

class RecordingDrawerhub {
public:
    RecordingDrawerhub();
    ~RecordingDrawerhub();
    RecordingDrawerhub(const RecordingDrawerhub&) = delete;
    RecordingDrawerhub& operator=(const RecordingDrawerhub&) = delete;

    std::string Endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    int Port() const { return port_; }

    // The drawer's state as Opened reports it.
    void SetDrawerOpen(bool open) { drawerOpen_ = open; }
    // Replaces the reply to a command (the handler gets the request); nullopt restores the default.
    using Handler = std::function<Params(const Params& request)>;
    void SetHandler(int cmd, std::optional<Handler> handler);
    // A reply with only a result code and its text.
    static Params Result(std::int32_t code, const std::string& text = "");
    // The program that each Exit ends before its answer goes out, as
    // drawerhub ends after its last Exit (null: none). Set before the first request.
    void EndOnExit(ServiceProgram* program) { program_ = program; }

    std::vector<RecordedRequest> Requests() const;
    std::vector<int> Commands() const;
    int Count(int cmd) const;
    void Clear();
    // Waits (real time, at most 20 s) until pred holds for the requests.
    bool WaitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& pred) const;
    bool WaitForCount(int cmd, int count) const;

private:
    void Serve();
    Params Answer(const Params& request);

    int port_ = 0;
    std::atomic<bool> drawerOpen_{false};
    std::atomic<bool> stop_{false};
    std::uint32_t nextHandle_ = 41;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<RecordedRequest> requests_;
    std::map<int, Handler> handlers_;
    ServiceProgram* program_ = nullptr;
    void* context_ = nullptr;
    void* socket_ = nullptr;
    std::thread thread_;
};

// folder/drawerhub (mode 0700) for the service object to start: a script
// that appends its command line to startsFile and then waits until End()
// tells it to end, on the FIFO folder/drawerhub.end, which this object holds
// open so that an end told before the script reached the FIFO waits there.
//
// It must not end by itself: a started drawerhub that ends before the
// control's connection is up is taken for one that found its port taken,
// and for gone once no connection came up within a grace. That grace runs
// on the test clock, which the control's own waits move on many times
// faster than real time, so it passes before a loaded machine has made the
// connection to the stand-in.
class ServiceProgram {
public:
    ServiceProgram(const std::string& folder, const std::string& startsFile);
    ~ServiceProgram();
    ServiceProgram(const ServiceProgram&) = delete;
    ServiceProgram& operator=(const ServiceProgram&) = delete;

    // The program the service object started last, as its state holds it (null: none).
    void Started(std::shared_ptr<kov::proc::Child> child);
    // Tells the running program to end. When it is the one given to Started,
    // waits (real time, at most 20 s) until it has ended and been reaped, so
    // the service object finds it ended at its first look.
    void End();

private:
    int fifo_ = -1;
    std::mutex lock_;
    std::shared_ptr<kov::proc::Child> started_;
};

// The lines of a text file.
std::vector<std::string> ReadLines(const std::string& path);

// The lines of a text file another process appends to, once it has at least
// count of them (or what it has after 20 s, which only bounds a broken test).
std::vector<std::string> ReadLinesOnceThere(const std::string& path, std::size_t count);

}  // namespace drawerctl_test
