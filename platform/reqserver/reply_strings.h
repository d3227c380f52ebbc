// Every string field of a Protocol Buffers reply made valid UTF-8, as the
// string type demands and strict clients check: the services' texts can
// carry bytes of a request (print data, names, paths). A byte that starts
// no valid sequence becomes U+FFFD; bytes fields are left as they are.
#pragma once

#include <string>

namespace google::protobuf {
class Message;
}

namespace kov::reqserver {

void RepairStringFields(google::protobuf::Message& reply);

// One text made valid UTF-8 in place; a text of ASCII alone is left untouched.
void RepairText(std::string& text);
// Whether text is ASCII alone (and so valid as it stands).
bool IsAscii(const std::string& text);

// RepairStringFields for a reply of the services' Params shape, whose only
// string fields are strParam and errorText: the same texts, reached without
// reflection (a reply's fields are not looked up for every request).
// A text of ASCII alone (most replies' texts) is only read.
template <class Params>
void RepairParamsStrings(Params& reply) {
    for (int i = 0; i < reply.strparam_size(); ++i) {
        if (!IsAscii(reply.strparam(i))) RepairText(*reply.mutable_strparam(i));
    }
    if (reply.has_errortext() && !IsAscii(reply.errortext())) RepairText(*reply.mutable_errortext());
}

}  // namespace kov::reqserver
