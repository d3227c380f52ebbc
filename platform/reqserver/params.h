// What both services' protocols share in their Params message: the same
// fields (cmd = 1, instHdl, the repeated uint32Param, int32Param, boolParam,
// strParam, uint64Param, buffer, errorCode, errorText) in two schemas. The
// readers, the reply writers and the parse of a request body are written
// once here, as templates on the message type, so platform names no
// protocol (library kov_platform_reqserver_messages: it needs Protocol
// Buffers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace google::protobuf {
class Message;
}

namespace kov::reqserver {

// ---- readers: an element that did not arrive reads as absent (0, false, empty text)
template <class Message>
std::uint32_t U32At(const Message& r, int i) {
    return i < r.uint32param_size() ? r.uint32param(i) : 0u;
}
template <class Message>
std::int32_t I32At(const Message& r, int i) {
    return i < r.int32param_size() ? r.int32param(i) : 0;
}
template <class Message>
bool BoolAt(const Message& r, int i) {
    return i < r.boolparam_size() && r.boolparam(i);
}
template <class Message>
std::string StrAt(const Message& r, int i) {
    return i < r.strparam_size() ? r.strparam(i) : std::string();
}

// ---- replies
template <class Message>
Message CodeOnlyReply(std::int32_t code) {
    Message reply;
    reply.set_errorcode(code);
    return reply;
}
// A reply with only errorCode and errorText.
template <class Message>
Message ErrorReply(std::int32_t code, const std::string& text) {
    Message reply = CodeOnlyReply<Message>(code);
    reply.set_errortext(text);
    return reply;
}

// The value of field `number` when the parser kept it aside as an unknown
// varint (an enum value the schema does not know).
bool UnknownVarint(const google::protobuf::Message& message, int number, std::uint64_t& value);

// Parses one request body into request. False, with the reason in why, when
// the body is no message of that type ("request is not a valid Params
// message"), or names no command the schema knows ("unknown command 1000",
// "request carries no command"); the service answers it without running
// anything.
template <class Message>
bool ParseRequest(const void* data, std::size_t size, Message& request, std::string& why) {
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        !request.ParseFromArray(data, static_cast<int>(size))) {
        why = "request is not a valid " + std::string(Message::descriptor()->name()) + " message";
        return false;
    }
    if (request.has_cmd()) return true;
    std::uint64_t value = 0;
    why = UnknownVarint(request, Message::kCmdFieldNumber, value) ? "unknown command " + std::to_string(value)
                                                                   : std::string("request carries no command");
    return false;
}

}  // namespace kov::reqserver
