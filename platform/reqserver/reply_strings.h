// Every string field of a Protocol Buffers reply made valid UTF-8, as the
// string type demands and strict clients check: the services' texts can
// carry bytes of a request (print data, names, paths). A byte that starts
// no valid sequence becomes U+FFFD; bytes fields are left as they are.
#pragma once

namespace google::protobuf {
class Message;
}

namespace kov::reqserver {

void RepairStringFields(google::protobuf::Message& reply);

}  // namespace kov::reqserver
