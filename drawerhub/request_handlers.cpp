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

// Every handler below fills a reply that comes cleared.
void Answer(std::int32_t code, const Text& text, Params& reply) {
    reply.set_errorcode(code);
    reply.set_errortext(text.buffer);
}

// The handlers of the shapes of the command list: the library function of
// the command with the handle and the Params slots the shape names.
template <auto function>
void HandleOnly(const Params& r, Params& reply, bool&) {
    Text text;
    Answer(function(Handle(r), text.buffer, kHandlerTextSize), text, reply);
}

// A query of one flag of the instance: the flag travels in boolParam[0],
// present also on failure.
template <auto function>
void FlagQuery(const Params& r, Params& reply, bool&) {
    Text text;
    std::int32_t flag = 0;
    Answer(function(Handle(r), &flag, text.buffer, kHandlerTextSize), text, reply);
    reply.add_boolparam(flag != 0);
}

template <auto function>
void FlagSet(const Params& r, Params& reply, bool&) {
    Text text;
    Answer(function(Handle(r), BoolAt(r, 0) ? 1 : 0, text.buffer, kHandlerTextSize), text, reply);
}

// The commands with handlers of their own.
void OnPrintcoreInit(const Params&, Params& reply, bool&) { reply.set_errorcode(CashDrawerInit()); }

void OnPrintcoreExit(const Params&, Params& reply, bool& stop) {
    reply.set_errorcode(CashDrawerExit());
    // Another client still uses the library: drawerhub serves on.
    stop = CashDrawerInitCount() == 0;
}

void OnPrintcoreOpen(const Params& r, Params& reply, bool&) {
    Text text;
    std::int32_t handle = Handle(r);
    // A name with a NUL inside is no device name (its start could be one).
    std::string name = StrAt(r, 0);
    if (name.find('\0') != std::string::npos) name.clear();
    Answer(CashDrawerOpen(&handle, name.c_str(), text.buffer, kHandlerTextSize), text, reply);
    reply.set_insthdl(static_cast<std::uint32_t>(handle));
}

// Close gives the handle back.
void OnPrintcoreClose(const Params& r, Params& reply, bool&) {
    Text text;
    Answer(CashDrawerClose(Handle(r), text.buffer, kHandlerTextSize), text, reply);
    reply.set_insthdl(r.insthdl());
}

// The time-out travels in uint32Param[0] and is read back as signed.
void OnPrintcoreClaim(const Params& r, Params& reply, bool&) {
    Text text;
    Answer(CashDrawerClaim(Handle(r), static_cast<std::int32_t>(U32At(r, 0)), text.buffer, kHandlerTextSize), text,
           reply);
}

void OnPrintcoreGetState(const Params& r, Params& reply, bool&) {
    Text text;
    std::int32_t state = 0;
    Answer(CashDrawerGetState(Handle(r), &state, text.buffer, kHandlerTextSize), text, reply);
    reply.add_uint32param(static_cast<std::uint32_t>(state));
}

// In: command and data in uint32Param[0..1], the string in strParam[0]; all
// three go back (data in uint32Param[0]).
void OnPrintcoreDirectIO(const Params& r, Params& reply, bool&) {
    Text text;
    std::int32_t data = static_cast<std::int32_t>(U32At(r, 1));
    std::string string = StrAt(r, 0);
    const std::int32_t code =
        CashDrawerDirectIO(Handle(r), static_cast<std::int32_t>(U32At(r, 0)), &data, string.data(),
                           static_cast<std::int32_t>(string.size()), text.buffer, kHandlerTextSize);
    Answer(code, text, reply);
    reply.add_uint32param(static_cast<std::uint32_t>(data));
    reply.add_strparam(std::move(string));
}

// In: beep time-out, frequency, duration and delay in uint32Param[0..3].
void OnPrintcoreWaitForDrawerClose(const Params& r, Params& reply, bool&) {
    Text text;
    Answer(CashDrawerWaitForDrawerClose(Handle(r), U32At(r, 0), U32At(r, 1), U32At(r, 2), U32At(r, 3), text.buffer,
                                        kHandlerTextSize),
           text, reply);
}

}  // namespace cash_drawer_handlers_detail

namespace chd = cash_drawer_handlers_detail;

namespace {

const kov::reqserver::HoldCommands kHoldCommands{JposcashdrawerZMQ::PrintcoreOpen, JposcashdrawerZMQ::PrintcoreClaim,
                                                 JposcashdrawerZMQ::PrintcoreClose, JposcashdrawerZMQ::PrintcoreExit};

// Whether the command's request names an instance by its handle: every
// command but Init, Exit and ServedRoot (Open names one to open again).
bool NamesInstance(int command) {
    return command != JposcashdrawerZMQ::PrintcoreInit && command != JposcashdrawerZMQ::PrintcoreExit &&
           command != JposcashdrawerZMQ::PrintcoreServedRoot;
}

// The handle that no slot holds (0 never does).
constexpr std::uint32_t kNoSlotsHandle = 0;

}  // namespace

const Params& UposCashDrawerRequestHandlers::HandleBody(const void* data, std::size_t size, bool& stop, int& command,
                                                       const kov::reqserver::RequestPeer* peer) {
    stop = false;
    command = -1;
    // The request and reply messages of the last one, reused: a parse and a
    // Clear() empty them and keep what they had allocated.
    Params& request = request_;
    Params& reply = reply_;
    reply.Clear();
    std::string refused;
    if (!kov::reqserver::ParseRequest(data, size, request, refused)) {
        reply.set_errorcode(kResultIllegal);
        reply.set_errortext(refused);
        return reply;
    }
    command = request.cmd();
    if (commandOutput_) commandOutput_(command);
    if (kov::reqserver::BeginsHold(kHoldCommands, command)) {
        for (const std::string& line : EndHoldsOfEndedApplications()) {
            if (endedLineOutput_) endedLineOutput_(line);
        }
    }
    if (peer == nullptr && peerSource_) peer = peerSource_();
    // A handle that another application opened is not this sender's: the
    // request runs on the handle no slot holds, so that it changes nothing
    // and is answered as such a handle is (an Open with it opens an
    // instance of the sender's own), with the cause after the library's text.
    const std::uint32_t handle = request.insthdl();
    const bool another =
        NamesInstance(command) && holds_.OpenedByAnother(static_cast<std::int64_t>(handle), peer);
    if (another) request.set_insthdl(kNoSlotsHandle);
    Dispatch(request, reply, stop);
    if (another) {
        kov::reqserver::AnswerForAnotherApplicationsHandle(reply, handle, kNoSlotsHandle, CD_OK,
                                                           command != JposcashdrawerZMQ::PrintcoreOpen);
    }
    NoteHolds(request, reply, stop, peer);
    kov::reqserver::RepairParamsStrings(reply);
    return reply;
}

void UposCashDrawerRequestHandlers::NoteHolds(const Params& r, const Params& reply, bool stop,
                                              const kov::reqserver::RequestPeer* peer) {
    kov::reqserver::NoteHolds(holds_, kHoldCommands, r, reply, CD_OK, stop, peer);
}

namespace {

// How an instance whose application ended is ended: as its ReleaseDevice and
// Close would. Made once: a step of the loop looks at the holds every time.
const kov::reqserver::InstanceEnd& EndOfInstance() {
    static const auto handleOf = [](std::int64_t instance) { return static_cast<std::int32_t>(instance); };
    static const kov::reqserver::InstanceEnd end{
        [](std::int64_t instance) {
            chd::Text text;
            std::int32_t claimed = 0;
            return CashDrawerGetClaimed(handleOf(instance), &claimed, text.buffer, kHandlerTextSize) == CD_OK &&
                   claimed != 0;
        },
        [](std::int64_t instance) {
            chd::Text text;
            CashDrawerSetDeviceEnabled(handleOf(instance), 0, text.buffer, kHandlerTextSize);
            CashDrawerRelease(handleOf(instance), text.buffer, kHandlerTextSize);
        },
        [](std::int64_t instance) {
            chd::Text text;
            CashDrawerClose(handleOf(instance), text.buffer, kHandlerTextSize);
        }};
    return end;
}

}  // namespace

std::vector<std::string> UposCashDrawerRequestHandlers::EndHoldsOfEndedApplications(
    kov::reqserver::ApplicationHolds::Look look) {
    static const kov::reqserver::EndedWords kWords{"drawerhub", "ReleaseDevice and Close", "device"};
    return holds_.EndEnded(kWords, EndOfInstance(), look);
}

// The handler of each command comes from the command list.
#define KOV_HANDLER_Own(command, library) chd::On##command
#define KOV_HANDLER_Handle(command, library) chd::HandleOnly<library>
#define KOV_HANDLER_FlagQuery(command, library) chd::FlagQuery<library>
#define KOV_HANDLER_FlagSet(command, library) chd::FlagSet<library>
#define KOV_DISPATCH_CASE(command, library, client, handler, ...) \
    case JposcashdrawerZMQ::command:                               \
        KOV_HANDLER_##handler(command, library)(r, reply, stop);   \
        return;

void UposCashDrawerRequestHandlers::Dispatch(const Params& r, Params& reply, bool& stop) {
    stop = false;
    switch (r.cmd()) { KOV_CASH_DRAWER_COMMANDS(KOV_DISPATCH_CASE) }
    reply.set_errorcode(kResultIllegal);
    reply.set_errortext("unknown command " + std::to_string(static_cast<int>(r.cmd())));
}

#undef KOV_DISPATCH_CASE
#undef KOV_HANDLER_FlagSet
#undef KOV_HANDLER_FlagQuery
#undef KOV_HANDLER_Handle
#undef KOV_HANDLER_Own

}  // namespace drawerhub
