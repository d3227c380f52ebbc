// The request handlers of the cash-drawer protocol: one per command of
// CmdTypeCashDrawer. Each takes its arguments from the request (a missing
// field reads as absent: 0, false, empty text), calls the drawer-library
// function of its command with a 254-byte text buffer and builds a fresh
// reply that always carries errorCode (and errorText, except Init and Exit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "drawerhub/protocol/uposcashdrawer.pb.h"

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
    // the command that ran, or -1.
    Params HandleBody(const void* data, std::size_t size, bool& stop, int& command);

    // Runs the handler of request.cmd(), which must be set.
    Params Dispatch(const Params& request, bool& stop);
};

}  // namespace drawerhub
