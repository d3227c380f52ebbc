#include "drawerhub/request_handlers.h"

#include <climits>
#include <google/protobuf/unknown_field_set.h>

#include "drawerhub/drawer_library.h"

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

// A query of one flag of the instance: the flag travels in boolParam[0],
// present also on failure.
using FlagQuery = std::int32_t (*)(std::int32_t, std::int32_t*, char*, std::int32_t);
Params AskFlag(FlagQuery query, const Params& r) {
    Text text;
    std::int32_t flag = 0;
    Params reply = Answer(query(Handle(r), &flag, text.buffer, kHandlerTextSize), text);
    reply.add_boolparam(flag != 0);
    return reply;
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
    return Dispatch(request, stop);
}

Params UposCashDrawerRequestHandlers::Dispatch(const Params& r, bool& stop) {
    using chd::Answer;
    using chd::Handle;
    chd::Text text;
    char* t = text.buffer;
    const std::int32_t size = kHandlerTextSize;
    stop = false;
    switch (r.cmd()) {
        case JposcashdrawerZMQ::PrintcoreInit: {
            Params reply;
            reply.set_errorcode(CashDrawerInit());
            return reply;
        }
        case JposcashdrawerZMQ::PrintcoreExit: {
            Params reply;
            reply.set_errorcode(CashDrawerExit());
            // Another client still uses the library: drawerhub serves on.
            stop = CashDrawerInitCount() == 0;
            return reply;
        }
        case JposcashdrawerZMQ::PrintcoreOpen: {
            std::int32_t handle = Handle(r);
            // A name with a NUL inside is no device name (its start could be one).
            std::string name = chd::Str(r, 0);
            if (name.find('\0') != std::string::npos) name.clear();
            Params reply = Answer(CashDrawerOpen(&handle, name.c_str(), t, size), text);
            reply.set_insthdl(static_cast<std::uint32_t>(handle));
            return reply;
        }
        case JposcashdrawerZMQ::PrintcoreClose: {
            Params reply = Answer(CashDrawerClose(Handle(r), t, size), text);
            reply.set_insthdl(r.insthdl());
            return reply;
        }
        case JposcashdrawerZMQ::PrintcoreClaim:
            return Answer(CashDrawerClaim(Handle(r), static_cast<std::int32_t>(chd::U32(r, 0)), t, size), text);
        case JposcashdrawerZMQ::PrintcoreGetClaimed:
            return chd::AskFlag(CashDrawerGetClaimed, r);
        case JposcashdrawerZMQ::PrintcoreRelease:
            return Answer(CashDrawerRelease(Handle(r), t, size), text);
        case JposcashdrawerZMQ::PrintcoreSetDeviceEnabled:
            return Answer(CashDrawerSetDeviceEnabled(Handle(r), chd::Bool(r, 0) ? 1 : 0, t, size), text);
        case JposcashdrawerZMQ::PrintcoreGetDeviceEnabled:
            return chd::AskFlag(CashDrawerGetDeviceEnabled, r);
        case JposcashdrawerZMQ::PrintcoreGetState: {
            std::int32_t state = 0;
            Params reply = Answer(CashDrawerGetState(Handle(r), &state, t, size), text);
            reply.add_uint32param(static_cast<std::uint32_t>(state));
            return reply;
        }
        case JposcashdrawerZMQ::PrintcoreSetAsyncMode:
            return Answer(CashDrawerSetAsyncMode(Handle(r), chd::Bool(r, 0) ? 1 : 0, t, size), text);
        case JposcashdrawerZMQ::PrintcoreGetAsyncMode:
            return chd::AskFlag(CashDrawerGetAsyncMode, r);
        case JposcashdrawerZMQ::PrintcoreDirectIO: {
            std::int32_t data = static_cast<std::int32_t>(chd::U32(r, 1));
            std::string string = chd::Str(r, 0);
            const std::int32_t code =
                CashDrawerDirectIO(Handle(r), static_cast<std::int32_t>(chd::U32(r, 0)), &data, string.data(),
                                   static_cast<std::int32_t>(string.size()), t, size);
            Params reply = Answer(code, text);
            reply.add_uint32param(static_cast<std::uint32_t>(data));
            reply.add_strparam(string);
            return reply;
        }
        case JposcashdrawerZMQ::PrintcoreOpenDrawer:
            return Answer(CashDrawerOpenDrawer(Handle(r), t, size), text);
        case JposcashdrawerZMQ::PrintcoreOpened:
            return chd::AskFlag(CashDrawerOpened, r);
        case JposcashdrawerZMQ::PrintcoreWaitForDrawerClose:
            return Answer(CashDrawerWaitForDrawerClose(Handle(r), chd::U32(r, 0), chd::U32(r, 1), chd::U32(r, 2),
                                                       chd::U32(r, 3), t, size),
                          text);
    }
    return ErrorReply(kResultIllegal, "unknown command " + std::to_string(static_cast<int>(r.cmd())));
}

}  // namespace drawerhub
