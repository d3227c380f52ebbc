// Server CPU per quiet request, in one run (KOV_REQUEST_COST_PRINTGATE and
// KOV_REQUEST_COST_DRAWERHUB name other programs to measure, another
// build's): printgate (GetMsSinceBoot) and
// drawerhub (ServedRoot) processes of the build, beside a libzmq ROUTER
// echo in a process of its own that does no work. Each client is a DEALER
// that keeps 100 requests in flight; 1 and 16 clients. The CPU is what
// every thread of the server process ran meanwhile
// (/proc/<pid>/task/*/schedstat, in ns), divided by the requests answered.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "platform/reqserver/testing/service_bench.h"
#include "platform/reqserver/testing/zmq_test_client.h"

namespace {

using kov::reqserver_testing::FreePort;

constexpr int kInFlight = 100;
constexpr int kRequestsPerClient = 40000;

// The serialized requests: field 1 (cmd) of each service's Params.
const std::string kGetMsSinceBoot("\x08\x28", 2);  // printgate's PrintcoreGetMsSinceBoot (40)
const std::string kServedRoot("\x08\x10", 2);      // drawerhub's PrintcoreServedRoot (16)

// The ns every thread of pid has run so far.
std::uint64_t RunNs(int pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    std::uint64_t total = 0;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(folder + "/" + entry->d_name + "/schedstat");
        std::uint64_t ns = 0;
        if (stat >> ns) total += ns;
    }
    ::closedir(dir);
    return total;
}

// A ROUTER that answers each request with a reply of the given bytes and
// does nothing else, in a process (and a session) of its own.
class RouterEcho {
public:
    explicit RouterEcho(const std::string& reply) : port_(FreePort()) {
        pid_ = ::fork();
        if (pid_ != 0) return;
        ::setsid();
        {
            zmq::context_t ctx(1);
            zmq::socket_t router(ctx, zmq::socket_type::router);
            router.set(zmq::sockopt::linger, 0);
            router.bind("tcp://127.0.0.1:" + port_);
            zmq::message_t id;
            zmq::message_t delimiter;
            zmq::message_t body;
            for (;;) {
                if (!router.recv(id) || !router.recv(delimiter) || !router.recv(body)) break;
                router.send(id, zmq::send_flags::sndmore);
                router.send(delimiter, zmq::send_flags::sndmore);
                router.send(zmq::buffer(reply), zmq::send_flags::none);
            }
        }
        ::_exit(0);
    }
    ~RouterEcho() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    int Pid() const { return pid_; }
    const std::string& Port() const { return port_; }

private:
    std::string port_;
    int pid_ = -1;
};

// One DEALER's requests with kInFlight in flight; how many were answered.
std::uint64_t Client(zmq::context_t& ctx, const std::string& port, const std::string& body, int requests) {
    zmq::socket_t dealer(ctx, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.set(zmq::sockopt::rcvtimeo, 10000);
    dealer.connect("tcp://127.0.0.1:" + port);
    int sent = 0;
    std::uint64_t answered = 0;
    const auto send = [&] {
        dealer.send(zmq::message_t(), zmq::send_flags::sndmore);
        dealer.send(zmq::buffer(body), zmq::send_flags::none);
        ++sent;
    };
    while (sent < kInFlight && sent < requests) send();
    zmq::message_t frame;
    while (answered < static_cast<std::uint64_t>(sent)) {
        if (!dealer.recv(frame)) break;  // the delimiter
        while (frame.more()) {
            if (!dealer.recv(frame)) return answered;
        }
        ++answered;
        if (sent < requests) send();
    }
    return answered;
}

// The timed run: clients (state.range(0)) at once against port; the
// server's CPU per request answered and the requests a second.
void Measure(benchmark::State& state, int pid, const std::string& port, const std::string& body) {
    const int clients = static_cast<int>(state.range(0));
    zmq::context_t ctx(2);
    {
        // Warm up: the connections, the service's first requests.
        Client(ctx, port, body, 2000);
    }
    std::uint64_t answered = 0;
    std::uint64_t ns = 0;
    for (auto _ : state) {
        std::atomic<std::uint64_t> done{0};
        const std::uint64_t before = RunNs(pid);
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&] { done += Client(ctx, port, body, kRequestsPerClient); });
        }
        for (std::thread& t : threads) t.join();
        ns += RunNs(pid) - before;
        answered += done.load();
    }
    if (answered < static_cast<std::uint64_t>(clients) * kRequestsPerClient * state.iterations()) {
        state.SkipWithError("requests not answered");
        return;
    }
    state.counters["server_cpu_us_per_request"] = static_cast<double>(ns) / 1000.0 / static_cast<double>(answered);
    state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
}

void BM_RouterEcho(benchmark::State& state) {
    // The reply printgate's GetMsSinceBoot has: errorCode 0, the milliseconds.
    RouterEcho echo(std::string("\x18\x00\x20\xB0\xE5\x98\x03", 7));
    Measure(state, echo.Pid(), echo.Port(), kGetMsSinceBoot);
}

// The program to measure: the one named in variable, else the build's.
std::string Program(const char* variable, const char* built) {
    const char* named = std::getenv(variable);
    return named != nullptr && *named != '\0' ? named : built;
}

void BM_Printgate(benchmark::State& state) {
    kov::reqserver_testing::ServiceUnderTest service(Program("KOV_REQUEST_COST_PRINTGATE", PRINTGATE_PROGRAM),
                                                     "request-cost-printgate-");
    if (!service.Started()) {
        state.SkipWithError(service.Error().c_str());
        return;
    }
    Measure(state, service.Pid(), service.Port(), kGetMsSinceBoot);
    service.Kill();
}

void BM_Drawerhub(benchmark::State& state) {
    kov::reqserver_testing::ServiceUnderTest service(Program("KOV_REQUEST_COST_DRAWERHUB", DRAWERHUB_PROGRAM),
                                                     "request-cost-drawerhub-");
    if (!service.Started()) {
        state.SkipWithError(service.Error().c_str());
        return;
    }
    Measure(state, service.Pid(), service.Port(), kServedRoot);
    service.Kill();
}

BENCHMARK(BM_RouterEcho)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Printgate)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Drawerhub)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
