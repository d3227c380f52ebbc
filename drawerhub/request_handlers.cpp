#include "drawerhub/request_handlers.h"

#include "drawerhub/drawer_library.h"
#include "drawerhub/protocol/cash_drawer_commands.h"
#include "drawerhub/served_root.h"
#include "platform/reqserver/params.h"
#include "platform/reqserver/reply_strings.h"

namespace drawerhub {

namespace cash_drawer_handlers_detail {

using Cmd = JposcashdrawerZMQ::CmdTypeCashDrawer;

using kov::reqserver::BoolAt;
using kov::reqserver::StrAt;
using kov::reqserver::U32At;
std::int32_t Handle(const Params& r) { return static_cast<std::int32_t>(r.insthdl()); }

// The library's text buffer of one call.
struct Text {
    char buffer[kHandlerTextSize] = {};
};

Params Answer(std::int32_t code, const Text& text) { return kov::reqserver::ErrorReply<Params>(code, text.buffer); }

// The handlers of the shapes of the command list: the library function of
// the command with the handle and the Params slots the shape names.
template <auto function>
Params HandleOnly(const Params& r, bool&) {
    Text text;
    return Answer(function(Handle(r), text.buffer, kHandlerTextSize), text);
}

// A query of one flag of the instance: the flag travels in boolParam[0],
// present also on failure.
template <auto function>
Params FlagQuery(const Params& r, bool&) {
    Text text;
    std::int32_t flag = 0;
    Params reply = Answer(function(Handle(r), &flag, text.buffer, kHandlerTextSize), text);
    reply.add_boolparam(flag != 0);
    return reply;
}

template <auto function>
Params FlagSet(const Params& r, bool&) {
    Text text;
    return Answer(function(Handle(r), BoolAt(r, 0) ? 1 : 0, text.buffer, kHandlerTextSize), text);
}

// The commands with handlers of their own.
Params OnPrintcoreInit(const Params&, bool&) { return kov::reqserver::CodeOnlyReply<Params>(CashDrawerInit()); }

Params OnPrintcoreExit(const Params&, bool& stop) {
    Params reply = kov::reqserver::CodeOnlyReply<Params>(CashDrawerExit());
    // Another client still uses the library: drawerhub serves on.
    stop = CashDrawerInitCount() == 0;
    return reply;
}

Params OnPrintcoreOpen(const Params& r, bool&) {
    Text text;
    std::int32_t handle = Handle(r);
    // A name with a NUL inside is no device name (its start could be one).
    std::string name = StrAt(r, 0);
    if (name.find('\0') != std::string::npos) name.clear();
    Params reply = Answer(CashDrawerOpen(&handle, name.c_str(), text.buffer, kHandlerTextSize), text);
    reply.set_insthdl(static_cast<std::uint32_t>(handle));
    return reply;
}

// Close gives the handle back.
Params OnPrintcoreClose(const Params& r, bool&) {
    Text text;
    Params reply = Answer(CashDrawerClose(Handle(r), text.buffer, kHandlerTextSize), text);
    reply.set_insthdl(r.insthdl());
    return reply;
}

// The time-out travels in uint32Param[0] and is read back as signed.
Params OnPrintcoreClaim(const Params& r, bool&) {
    Text text;
    return Answer(CashDrawerClaim(Handle(r), static_cast<std::int32_t>(U32At(r, 0)), text.buffer, kHandlerTextSize),
                  text);
}

Params OnPrintcoreGetState(const Params& r, bool&) {
    Text text;
    std::int32_t state = 0;
    Params reply = Answer(CashDrawerGetState(Handle(r), &state, text.buffer, kHandlerTextSize), text);
    reply.add_uint32param(static_cast<std::uint32_t>(state));
    return reply;
}

// In: command and data in uint32Param[0..1], the string in strParam[0]; all
// three go back (data in uint32Param[0]).
Params OnPrintcoreDirectIO(const Params& r, bool&) {
    Text text;
    std::int32_t data = static_cast<std::int32_t>(U32At(r, 1));
    std::string string = StrAt(r, 0);
    const std::int32_t code =
        CashDrawerDirectIO(Handle(r), static_cast<std::int32_t>(U32At(r, 0)), &data, string.data(),
                           static_cast<std::int32_t>(string.size()), text.buffer, kHandlerTextSize);
    Params reply = Answer(code, text);
    reply.add_uint32param(static_cast<std::uint32_t>(data));
    reply.add_strparam(string);
    return reply;
}

// In: beep time-out, frequency, duration and delay in uint32Param[0..3].
Params OnPrintcoreWaitForDrawerClose(const Params& r, bool&) {
    Text text;
    return Answer(CashDrawerWaitForDrawerClose(Handle(r), U32At(r, 0), U32At(r, 1), U32At(r, 2), U32At(r, 3), text.buffer,
                                               kHandlerTextSize),
                  text);
}

}  // namespace cash_drawer_handlers_detail

namespace chd = cash_drawer_handlers_detail;

namespace {

const kov::reqserver::HoldCommands kHoldCommands{JposcashdrawerZMQ::PrintcoreOpen, JposcashdrawerZMQ::PrintcoreClaim,
                                                 JposcashdrawerZMQ::PrintcoreClose, JposcashdrawerZMQ::PrintcoreExit};

}  // namespace

Params UposCashDrawerRequestHandlers::HandleBody(const void* data, std::size_t size, bool& stop, int& command,
                                                const kov::reqserver::RequestPeer* peer) {
    stop = false;
    command = -1;
    // The request message of the last one, reused: its parse clears it and
    // keeps what it had allocated.
    Params& request = request_;
    std::string refused;
    if (!kov::reqserver::ParseRequest(data, size, request, refused)) {
        return kov::reqserver::ErrorReply<Params>(kResultIllegal, refused);
    }
    command = request.cmd();
    if (kov::reqserver::BeginsHold(kHoldCommands, command)) {
        for (const std::string& line : EndHoldsOfEndedApplications()) {
            if (endedLineOutput_) endedLineOutput_(line);
        }
    }
    Params reply = Dispatch(request, stop);
    NoteHolds(request, reply, stop, peer);
    kov::reqserver::RepairParamsStrings(reply);
    return reply;
}

void UposCashDrawerRequestHandlers::NoteHolds(const Params& r, const Params& reply, bool stop,
                                              const kov::reqserver::RequestPeer* peer) {
    kov::reqserver::NoteHolds(holds_, kHoldCommands, r, reply, CD_OK, stop, peer);
}

std::vector<std::string> UposCashDrawerRequestHandlers::EndHoldsOfEndedApplications(
    kov::reqserver::ApplicationHolds::Look look) {
    static const kov::reqserver::EndedWords kWords{"drawerhub", "ReleaseDevice and Close", "device"};
    chd::Text text;
    auto handleOf = [](std::int64_t instance) { return static_cast<std::int32_t>(instance); };
    const kov::reqserver::InstanceEnd end{
        [&](std::int64_t instance) {
            std::int32_t claimed = 0;
            return CashDrawerGetClaimed(handleOf(instance), &claimed, text.buffer, kHandlerTextSize) == CD_OK &&
                   claimed != 0;
        },
        [&](std::int64_t instance) {
            CashDrawerSetDeviceEnabled(handleOf(instance), 0, text.buffer, kHandlerTextSize);
            CashDrawerRelease(handleOf(instance), text.buffer, kHandlerTextSize);
        },
        [&](std::int64_t instance) { CashDrawerClose(handleOf(instance), text.buffer, kHandlerTextSize); }};
    return holds_.EndEnded(kWords, end, look);
}

// The handler of each command comes from the command list.
#define KOV_HANDLER_Own(command, library) chd::On##command
#define KOV_HANDLER_Handle(command, library) chd::HandleOnly<library>
#define KOV_HANDLER_FlagQuery(command, library) chd::FlagQuery<library>
#define KOV_HANDLER_FlagSet(command, library) chd::FlagSet<library>
#define KOV_DISPATCH_CASE(command, library, client, handler, ...) \
    case JposcashdrawerZMQ::command:                               \
        return KOV_HANDLER_##handler(command, library)(r, stop);

Params UposCashDrawerRequestHandlers::Dispatch(const Params& r, bool& stop) {
    stop = false;
    switch (r.cmd()) { KOV_CASH_DRAWER_COMMANDS(KOV_DISPATCH_CASE) }
    return kov::reqserver::ErrorReply<Params>(kResultIllegal,
                                              "unknown command " + std::to_string(static_cast<int>(r.cmd())));
}

#undef KOV_DISPATCH_CASE
#undef KOV_HANDLER_FlagSet
#undef KOV_HANDLER_FlagQuery
#undef KOV_HANDLER_Handle
#undef KOV_HANDLER_Own

}  // namespace drawerhub
