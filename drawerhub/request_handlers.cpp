#include "drawerhub/request_handlers.h"

#include <climits>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include "drawerhub/drawer_library.h"
#include "drawerhub/protocol/cash_drawer_commands.h"
#include "platform/reqserver/reply_strings.h"

namespace drawerhub {

namespace cash_drawer_handlers_detail {

using Cmd = JposcashdrawerZMQ::CmdTypeCashDrawer;

std::uint32_t U32(const Params& r, int i) { return i < r.uint32param_size() ? r.uint32param(i) : 0u; }
bool Bool(const Params& r, int i) { return i < r.boolparam_size() && r.boolparam(i); }
std::string Str(const Params& r, int i) { return i < r.strparam_size() ? r.strparam(i) : std::string(); }
std::int32_t Handle(const Params& r) { return static_cast<std::int32_t>(r.insthdl()); }

// The value of field 1 when the parser kept it aside as an unknown enum value.
bool UnknownCommand(const Params& r, std::uint64_t& value) {
    const auto& unknown = r.GetReflection()->GetUnknownFields(r);
    for (int i = 0; i < unknown.field_count(); ++i) {
        const auto& f = unknown.field(i);
        if (f.number() == Params::kCmdFieldNumber && f.type() == google::protobuf::UnknownField::TYPE_VARINT) {
            value = f.varint();
            return true;
        }
    }
    return false;
}

// The library's text buffer of one call.
struct Text {
    char buffer[kHandlerTextSize] = {};
};

Params Answer(std::int32_t code, const Text& text) {
    Params reply;
    reply.set_errorcode(code);
    reply.set_errortext(text.buffer);
    return reply;
}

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
    return Answer(function(Handle(r), Bool(r, 0) ? 1 : 0, text.buffer, kHandlerTextSize), text);
}

// The commands with handlers of their own.
Params OnPrintcoreInit(const Params&, bool&) {
    Params reply;
    reply.set_errorcode(CashDrawerInit());
    return reply;
}

Params OnPrintcoreExit(const Params&, bool& stop) {
    Params reply;
    reply.set_errorcode(CashDrawerExit());
    // Another client still uses the library: drawerhub serves on.
    stop = CashDrawerInitCount() == 0;
    return reply;
}

Params OnPrintcoreOpen(const Params& r, bool&) {
    Text text;
    std::int32_t handle = Handle(r);
    // A name with a NUL inside is no device name (its start could be one).
    std::string name = Str(r, 0);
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
    return Answer(CashDrawerClaim(Handle(r), static_cast<std::int32_t>(U32(r, 0)), text.buffer, kHandlerTextSize),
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
    std::int32_t data = static_cast<std::int32_t>(U32(r, 1));
    std::string string = Str(r, 0);
    const std::int32_t code =
        CashDrawerDirectIO(Handle(r), static_cast<std::int32_t>(U32(r, 0)), &data, string.data(),
                           static_cast<std::int32_t>(string.size()), text.buffer, kHandlerTextSize);
    Params reply = Answer(code, text);
    reply.add_uint32param(static_cast<std::uint32_t>(data));
    reply.add_strparam(string);
    return reply;
}

// In: beep time-out, frequency, duration and delay in uint32Param[0..3].
Params OnPrintcoreWaitForDrawerClose(const Params& r, bool&) {
    Text text;
    return Answer(CashDrawerWaitForDrawerClose(Handle(r), U32(r, 0), U32(r, 1), U32(r, 2), U32(r, 3), text.buffer,
                                               kHandlerTextSize),
                  text);
}

}  // namespace cash_drawer_handlers_detail

namespace chd = cash_drawer_handlers_detail;

Params UposCashDrawerRequestHandlers::ErrorReply(std::int32_t code, const std::string& text) {
    Params reply;
    reply.set_errorcode(code);
    reply.set_errortext(text);
    return reply;
}

Params UposCashDrawerRequestHandlers::HandleBody(const void* data, std::size_t size, bool& stop, int& command) {
    stop = false;
    command = -1;
    Params request;
    if (size > static_cast<std::size_t>(INT_MAX) || !request.ParseFromArray(data, static_cast<int>(size))) {
        return ErrorReply(kResultIllegal, "request is not a valid Params message");
    }
    if (!request.has_cmd()) {
        std::uint64_t value = 0;
        if (chd::UnknownCommand(request, value)) return ErrorReply(kResultIllegal, "unknown command " + std::to_string(value));
        return ErrorReply(kResultIllegal, "request carries no command");
    }
    command = request.cmd();
    Params reply = Dispatch(request, stop);
    kov::reqserver::RepairStringFields(reply);
    return reply;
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
    return ErrorReply(kResultIllegal, "unknown command " + std::to_string(static_cast<int>(r.cmd())));
}

#undef KOV_DISPATCH_CASE
#undef KOV_HANDLER_FlagSet
#undef KOV_HANDLER_FlagQuery
#undef KOV_HANDLER_Handle
#undef KOV_HANDLER_Own

}  // namespace drawerhub
