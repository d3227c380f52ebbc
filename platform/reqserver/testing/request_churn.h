// What the memory tests of the services share (header only, over cppzmq):
// the bytes the allocator holds for the process, and a stream of requests
// of any kind from DEALER connections that come and go, answered by a
// server that the test steps on its own thread.
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <zmq.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define KOV_CHURN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOV_CHURN_ASAN 1
#endif
#endif
#ifdef KOV_CHURN_ASAN
// ASan's count of the bytes its allocator holds live (its public interface;
// GCC installs no header that declares it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kov::reqserver_testing {

// The bytes the allocator holds for the process now: ASan's count of live
// allocations under ASan; else glibc's in-use bytes of all arenas and of
// the chunks it mapped on their own (a buffer that grew large).
inline std::size_t AllocatedBytes() {
#ifdef KOV_CHURN_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// How many requests the memory tests send: a warm-up, then the run whose
// growth is measured. Under ASan (a CI run on two cores) a fifth of them:
// a log that kept 48 bytes for each quiet request would still grow by
// 4.8 MB there.
#ifdef KOV_CHURN_ASAN
inline constexpr std::uint64_t kChurnWarmUp = 20'000;
inline constexpr std::uint64_t kChurnRequests = 200'000;
#else
inline constexpr std::uint64_t kChurnWarmUp = 100'000;
inline constexpr std::uint64_t kChurnRequests = 1'000'000;
#endif
// What the in-use bytes may grow by over the measured run.
inline constexpr std::size_t kChurnSlackBytes = 1 << 20;

// Keeps the test program's standard output across a service log that
// captures it (and leaves it on /dev/null when it ends).
class StandardOutputKept {
public:
    StandardOutputKept() : saved_(::dup(1)) {}
    ~StandardOutputKept() {
        if (saved_ < 0) return;
        ::dup2(saved_, 1);
        ::close(saved_);
    }
    StandardOutputKept(const StandardOutputKept&) = delete;
    StandardOutputKept& operator=(const StandardOutputKept&) = delete;

private:
    int saved_;
};

// One request as a DEALER sends it: its frames (the empty delimiter
// included, when it has one), and whether the server answers it.
struct ChurnRequest {
    std::vector<std::string> frames;
    bool answered = true;
};

// Sends requests in windows of kWindow from kConnections DEALERs in turn
// (the server takes one request of each connection at a time), which new
// ones take the place of every kPerConnection requests.
// step() runs one step of the server (its processRequest) while some of a
// window are not taken yet, taken() counts the requests it took (answered
// or dropped), between() runs after each window (a test engine drops what
// it recorded).
class RequestChurn {
public:
    static constexpr int kWindow = 256;
    static constexpr int kConnections = 8;
    static constexpr std::uint64_t kPerConnection = 2500;

    RequestChurn(std::string endpoint, std::function<void()> step, std::function<std::uint64_t()> taken,
                 std::function<void()> between = {})
        : endpoint_(std::move(endpoint)), step_(std::move(step)), taken_(std::move(taken)),
          between_(std::move(between)) {}

    // Sends count requests of kinds, in turn, and reads every reply (a
    // context of its own, ended before it returns, so that nothing of the
    // clients is left); false when a reply did not come.
    bool Run(const std::vector<ChurnRequest>& kinds, std::uint64_t count) {
        zmq::context_t ctx(1);
        bool ok = true;
        std::uint64_t sent = 0;
        std::uint64_t target = taken_();  // what the server has taken once it took all that was sent
        while (ok && sent < count) {
            std::vector<zmq::socket_t> dealers;
            for (int i = 0; i < kConnections; ++i) {
                dealers.emplace_back(ctx, zmq::socket_type::dealer);
                dealers.back().set(zmq::sockopt::linger, 0);
                // The identity a control gives its socket: its process is looked at first.
                dealers.back().set(zmq::sockopt::routing_id,
                                   "UPOS1-" + std::to_string(::getpid()) + "-" + std::to_string(++serial_));
                dealers.back().connect(endpoint_);
            }
            const std::uint64_t end = std::min(count, sent + kPerConnection * kConnections);
            while (ok && sent < end) {
                std::vector<int> due(kConnections, 0);
                for (int window = 0; window < kWindow && sent < end; ++window, ++sent, ++target) {
                    const ChurnRequest& kind = kinds[next_++ % kinds.size()];
                    zmq::socket_t& dealer = dealers[static_cast<std::size_t>(window % kConnections)];
                    for (std::size_t f = 0; f < kind.frames.size(); ++f) {
                        const bool more = f + 1 < kind.frames.size();
                        dealer.send(zmq::buffer(kind.frames[f]), more ? zmq::send_flags::sndmore : zmq::send_flags::none);
                    }
                    due[static_cast<std::size_t>(window % kConnections)] += kind.answered ? 1 : 0;
                }
                ok = ReadReplies(dealers, target, due);
                if (between_) between_();
            }
        }
        ctx.shutdown();
        return ok;
    }

private:
    // Steps the server until it took target requests (all that were sent,
    // the unanswered ones too), then reads until due replies (of any frames)
    // came on each DEALER; false when neither a request was taken nor a
    // reply came for kStuckMs.
    bool ReadReplies(std::vector<zmq::socket_t>& dealers, std::uint64_t target, std::vector<int>& due) {
        auto progressed = std::chrono::steady_clock::now();
        const auto stuck = [&](bool moved) {
            const auto now = std::chrono::steady_clock::now();
            if (moved) progressed = now;
            return now - progressed > std::chrono::milliseconds(kStuckMs);
        };
        for (std::uint64_t taken = taken_(); taken < target;) {
            step_();
            const std::uint64_t now = taken_();
            if (stuck(now != taken)) return false;
            taken = now;
        }
        int left = 0;
        for (const int d : due) left += d;
        std::vector<zmq::pollitem_t> items;
        for (zmq::socket_t& dealer : dealers) items.push_back({dealer.handle(), 0, ZMQ_POLLIN, 0});
        while (left > 0) {
            zmq::poll(items.data(), items.size(), std::chrono::milliseconds(kLookMs));
            bool read = false;
            for (std::size_t i = 0; i < dealers.size(); ++i) {
                zmq::message_t frame;
                while (due[i] > 0 && (items[i].revents & ZMQ_POLLIN) != 0 &&
                       dealers[i].recv(frame, zmq::recv_flags::dontwait)) {
                    read = true;
                    if (!frame.more()) {
                        --due[i];
                        --left;
                    }
                }
            }
            if (stuck(read)) return false;
        }
        return true;
    }

    // A look for replies waits at most kLookMs; a run that neither takes a
    // request nor gets a reply for kStuckMs is stuck (a guard against a
    // hang, far above any pause of a loaded machine).
    static constexpr int kLookMs = 50;
    static constexpr int kStuckMs = 30000;

    std::string endpoint_;
    std::function<void()> step_;
    std::function<std::uint64_t()> taken_;
    std::function<void()> between_;
    std::uint64_t next_ = 0;
    std::uint64_t serial_ = 0;
};

// The allocator's in-use bytes after a warm-up of every kind of request
// and after count more, half of them kinds that say no line (a log that
// kept something for each request that writes nothing would grow with
// them), half of every kind; settle() steps the server until it has seen
// the clients' connections close.
struct ChurnBytes {
    bool answered = false;  // every request was taken and every reply came
    std::size_t before = 0;
    std::size_t after = 0;
};

inline ChurnBytes MeasureChurn(RequestChurn& churn, const std::vector<ChurnRequest>& everyKind,
                               const std::vector<ChurnRequest>& quiet, std::uint64_t warmUp, std::uint64_t count,
                               const std::function<void()>& settle) {
    ChurnBytes bytes;
    bytes.answered = churn.Run(everyKind, warmUp);
    settle();
    bytes.before = AllocatedBytes();
    bytes.answered = bytes.answered && churn.Run(quiet, count / 2) && churn.Run(everyKind, count - count / 2);
    settle();
    bytes.after = AllocatedBytes();
    return bytes;
}

}  // namespace kov::reqserver_testing
