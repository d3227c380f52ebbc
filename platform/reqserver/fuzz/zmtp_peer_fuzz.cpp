// libFuzzer entry: the bytes a client sends to a service, fed to one
// connection's ZMTP parser in pieces (the first byte of the input chooses
// the piece size), with a bound on what waits, each message taken as the
// transport takes it. A parser that crashes, keeps more than its bound or
// gives a message it could not have aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/reqserver/zmtp_peer.h"

namespace {

constexpr std::uint64_t kBound = 1024;
constexpr std::size_t kHold = 4096;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "zmtp peer fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 97;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    kov::reqserver::ZmtpPeer peer(kBound, kHold);
    std::string answer;
    kov::reqserver::ZmtpPeer::Fed fed = kov::reqserver::ZmtpPeer::Fed::kMore;
    kov::reqserver::ZmtpPeer::Message message;
    while (!bytes.empty() && fed != kov::reqserver::ZmtpPeer::Fed::kBroken) {
        const std::string_view next = bytes.substr(0, piece);
        bytes.remove_prefix(next.size());
        // As the transport feeds it: what the bound leaves unparsed comes again after a message is taken.
        std::string_view rest = next;
        while (!rest.empty() && fed != kov::reqserver::ZmtpPeer::Fed::kBroken) {
            std::size_t used = 0;
            fed = peer.Feed(rest, answer, &used);
            if (used > rest.size()) Fail("used more bytes than it was given");
            rest.remove_prefix(used);
            if (peer.HeldBytes() > kHold + kBound + 2 * kov::reqserver::ZmtpPeer::kMessageCost +
                                       kov::reqserver::ZmtpPeer::kMaxEnvelopeBytes) {
                Fail("holds more than its bound");
            }
            if (!rest.empty() && !peer.HasMessage()) Fail("stopped with nothing waiting");
            while (peer.Next(message)) {
                if (!peer.Greeted()) Fail("a message before the greeting and READY");
                if (message.body.size() > kBound) Fail("a body above the bound");
                if (message.envelope.size() > kov::reqserver::ZmtpPeer::kMaxEnvelopeBytes) Fail("an envelope above its bound");
                if (message.oversized && message.largestFrame <= kBound) Fail("oversized without a frame above the bound");
                if (message.ExtraFrames() && !message.HasBody()) Fail("extra frames without a body");
                // Touch every byte of the body.
                unsigned sum = 0;
                for (const char c : message.body) sum += static_cast<unsigned char>(c);
                (void)sum;
            }
        }
        if (answer.size() > 1u << 20) answer.clear();
    }
    if (fed == kov::reqserver::ZmtpPeer::Fed::kBroken && peer.Why().empty()) Fail("broken off without a reason");
    return 0;
}
