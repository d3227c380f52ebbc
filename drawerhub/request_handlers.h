// The request handlers of the cash-drawer protocol: one per command of
// CmdTypeCashDrawer. Each takes its arguments from the request (a missing
// field reads as absent: 0, false, empty text), calls the drawer-library
// function of its command with a 254-byte text buffer and fills the reply it
// is given (cleared: it holds nothing of an earlier reply), which always
// carries errorCode (and errorText, except Init and Exit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "drawerhub/protocol/uposcashdrawer.pb.h"
#include "platform/reqserver/application_holds.h"
#include "platform/reqserver/peer_process.h"

namespace drawerhub {

using JposcashdrawerZMQ::Params;

constexpr std::int32_t kResultIllegal = 106;
constexpr std::int32_t kResultFailure = 111;
// The text buffer every handler hands to the drawer library.
constexpr std::int32_t kHandlerTextSize = 254;

class UposCashDrawerRequestHandlers {
public:
    // Handles one request body: parses it, checks its command and runs the
    // command's handler. A body that does not parse, a missing or unknown
    // command give 106 with a text saying why, and nothing runs. stop is set
    // after an Exit that left the drawer library uninitialised. command is
    // the command that ran, or -1. peer is who sent the request (null:
    // nobody that can be told): the application behind it holds the
    // instances it opens and claims, and a request on an instance another
    // application opened runs on a handle no slot holds (101 "RETURN:[101]
    // Invalid handle: handle 3 is another application's"; an Open opens an
    // instance of its own). Before an open or a claim runs, what
    // applications that have ended held is ended (an exact look), its lines
    // given to the ended-line output. The reply is the one reply message
    // the handlers keep: valid until the next call, which clears it (and
    // keeps what it had allocated).
    const Params& HandleBody(const void* data, std::size_t size, bool& stop, int& command,
                             const kov::reqserver::RequestPeer* peer = nullptr);

    // Where HandleBody asks for the sender of a request when it is given no
    // peer: the server's requestPeer(), whose process is looked for only by
    // a request that needs it (an open, a claim, the first on a handle of a
    // connection).
    void SetPeerSource(std::function<const kov::reqserver::RequestPeer*()> source) {
        peerSource_ = std::move(source);
    }

    // Runs the handler of request.cmd(), which must be set, into reply
    // (cleared by the caller).
    void Dispatch(const Params& request, Params& reply, bool& stop);

    // Ends what applications that have ended held, as their ReleaseDevice
    // and Close would: each claimed instance disabled and released (a
    // printer drawer's pipe closed with it), then closed. One log line for
    // each instance. look: whether the holders' pidfds are asked
    // (kNow) or only what the holds' watching thread saw is taken (kWatched).
    std::vector<std::string> EndHoldsOfEndedApplications(
        kov::reqserver::ApplicationHolds::Look look = kov::reqserver::ApplicationHolds::Look::kNow);
    const kov::reqserver::ApplicationHolds& Holds() const { return holds_; }
    // Where the lines of what HandleBody ends go (none: they are dropped).
    void SetEndedLineOutput(std::function<void(const std::string&)> output) { endedLineOutput_ = std::move(output); }
    // Where HandleBody says the command of a request that parsed, before
    // anything of it runs, so that its line comes before the lines the
    // command itself writes (none: nothing is said).
    void SetCommandOutput(std::function<void(int command)> output) { commandOutput_ = std::move(output); }

private:
    // Who holds which instance after a request that opened, claimed or
    // closed one, or ended the drawer library.
    void NoteHolds(const Params& request, const Params& reply, bool stop, const kov::reqserver::RequestPeer* peer);

    kov::reqserver::ApplicationHolds holds_;
    Params request_;  // the request being handled (HandleBody)
    Params reply_;    // its reply (HandleBody)
    std::function<void(const std::string&)> endedLineOutput_;
    std::function<void(int)> commandOutput_;
    std::function<const kov::reqserver::RequestPeer*()> peerSource_;
};

}  // namespace drawerhub
