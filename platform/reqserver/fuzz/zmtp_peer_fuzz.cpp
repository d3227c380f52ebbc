// libFuzzer entry: the bytes a client sends to a service, fed to one
// connection's ZMTP parser in pieces (the first byte of the input chooses
// the piece size), each message consumed as the server consumes it. A
// parser that crashes, claims a body outside its bytes or keeps more than
// its bound aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/reqserver/zmtp_peer.h"

namespace {

constexpr std::uint64_t kBound = 1024;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "zmtp peer fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 97;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    kov::reqserver::ZmtpPeer peer(kBound);
    std::string answer;
    kov::reqserver::ZmtpPeer::Fed fed = kov::reqserver::ZmtpPeer::Fed::kMore;
    while (!bytes.empty() && fed != kov::reqserver::ZmtpPeer::Fed::kBroken) {
        const std::string_view next = bytes.substr(0, piece);
        bytes.remove_prefix(next.size());
        fed = peer.Feed(next, answer);
        while (fed == kov::reqserver::ZmtpPeer::Fed::kMessage) {
            const kov::reqserver::ZmtpPeer::Message& message = peer.Current();
            if (!peer.Greeted()) Fail("a message before the greeting and READY");
            if (message.body.size() > kBound) Fail("a body above the bound");
            if (message.oversized && message.largestFrame <= kBound) Fail("oversized without a frame above the bound");
            // Touch every byte of the body: it must lie in the parser's own bytes.
            unsigned sum = 0;
            for (const char c : message.body) sum += static_cast<unsigned char>(c);
            (void)sum;
            fed = peer.Consume(answer);
        }
        if (answer.size() > 1u << 20) answer.clear();
    }
    if (fed == kov::reqserver::ZmtpPeer::Fed::kBroken && peer.Why().empty()) Fail("broken off without a reason");
    return 0;
}
