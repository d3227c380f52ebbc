/*
 * Simulates the gateway's end of the pipe in memory, so that a test can script connection delay,
 * answers and silence. Install hands the drawer library a factory whose clients all share one
 * gateway record. A client moves from not open to connecting to connected by the replaceable
 * clock, and Send then queues the scripted answer in that client's own unread bytes, which Read
 * takes from the front. The gateway's lock guards the record and every client's unread bytes.
 */
#include "drawerhub/tests/fake_pipe_client.h"

#include <algorithm>
#include <deque>

#include "platform/clock/clock.h"

namespace drawerhub_test {

struct FakePipeClientState {
    std::deque<std::uint8_t> unread;
};

namespace {

class FakePipeClient final : public drawerhub::DrawerPipeClient {
public:
    explicit FakePipeClient(std::shared_ptr<FakeGateway> gateway) : gateway_(std::move(gateway)) {
        std::lock_guard<std::mutex> guard(gateway_->lock);
        ++gateway_->clientsAlive;
        ++gateway_->clientsCreated;
        // Push writes through this pointer, so the destructor must take it out again under the
        // same lock.
        gateway_->clients.push_back(&state_);
    }
    ~FakePipeClient() override {
        std::lock_guard<std::mutex> guard(gateway_->lock);
        --gateway_->clientsAlive;
        auto& list = gateway_->clients;
        list.erase(std::remove(list.begin(), list.end(), &state_), list.end());
    }

    bool Open(const std::string& pipeName, std::uint32_t bufferSize) override {
        std::lock_guard<std::mutex> guard(gateway_->lock);
        // Recorded before the checks, so refused attempts are listed too, as name/bufferSize.
        gateway_->openedNames.push_back(pipeName + "/" + std::to_string(bufferSize));
        if (!gateway_->present || open_) return false;
        open_ = true;
        // With the clock at 5000 and a delay of 100, the state stays connecting until the clock
        // reads 5100.
        connectAtMs_ = kov::ClockMonotonicMs() + gateway_->connectDelayMs;
        return true;
    }

    std::uint8_t GetState() override {
        std::lock_guard<std::mutex> guard(gateway_->lock);
        return StateLocked();
    }

    bool Send(const std::uint8_t* data, std::size_t length) override {
        std::lock_guard<std::mutex> guard(gateway_->lock);
        // Not GetState, which would lock the non-recursive mutex a second time.
        if (StateLocked() != drawerhub::kPipeConnected) return false;
        std::string request(reinterpret_cast<const char*>(data), length);
        // Only one trailing NUL is dropped, so answers are keyed by the plain text.
        if (!request.empty() && request.back() == '\0') request.pop_back();
        gateway_->requests.push_back(request);
        auto answer = gateway_->answers.find(request);
        if (answer != gateway_->answers.end()) {
            state_.unread.insert(state_.unread.end(), answer->second.begin(), answer->second.end());
        }
        return true;
    }

    std::uint16_t GetReadCount() override {
        std::lock_guard<std::mutex> guard(gateway_->lock);
        // Capped at 65535, as a plain cast would turn 65536 unread bytes into 0.
        return static_cast<std::uint16_t>(std::min<std::size_t>(state_.unread.size(), 0xFFFF));
    }

    bool Read(std::uint8_t* buffer, std::size_t count) override {
        std::lock_guard<std::mutex> guard(gateway_->lock);
        // All or nothing: a short queue is left untouched.
        if (state_.unread.size() < count) return false;
        std::copy_n(state_.unread.begin(), count, buffer);
        state_.unread.erase(state_.unread.begin(), state_.unread.begin() + static_cast<std::ptrdiff_t>(count));
        return true;
    }

    void FindDelimiters2(std::uint8_t byte1, std::uint16_t& position1, std::uint8_t byte2,
                         std::uint16_t& position2) override {
        std::lock_guard<std::mutex> guard(gateway_->lock);
        position1 = Position(byte1);
        position2 = Position(byte2);
    }

private:
    // The caller must hold the gateway's lock.
    std::uint8_t StateLocked() const {
        if (!open_) return drawerhub::kPipeNotOpen;
        if (gateway_->neverConnects || kov::ClockMonotonicMs() < connectAtMs_) return drawerhub::kPipeConnecting;
        return drawerhub::kPipeConnected;
    }
    std::uint16_t Position(std::uint8_t byte) const {
        auto found = std::find(state_.unread.begin(), state_.unread.end(), byte);
        if (found == state_.unread.end()) return 0;
        // Positions count from 1, as 0 means absent: in "OK\r\n" the \r is at 3.
        return static_cast<std::uint16_t>(found - state_.unread.begin() + 1);
    }

    std::shared_ptr<FakeGateway> gateway_;
    FakePipeClientState state_;
    bool open_ = false;
    std::int64_t connectAtMs_ = 0;
};

}  // namespace

std::shared_ptr<FakeGateway> FakeGateway::Install() {
    auto gateway = std::make_shared<FakeGateway>();
    // The factory's captured copy keeps the record alive for clients created later.
    drawerhub::DrawerPipeClientFactorySet([gateway] { return std::make_unique<FakePipeClient>(gateway); });
    return gateway;
}

void FakeGateway::Uninstall() { drawerhub::DrawerPipeClientFactorySet(nullptr); }

void FakeGateway::Push(const std::string& bytes) {
    std::lock_guard<std::mutex> guard(lock);
    for (FakePipeClientState* client : clients) client->unread.insert(client->unread.end(), bytes.begin(), bytes.end());
}

}  // namespace drawerhub_test
