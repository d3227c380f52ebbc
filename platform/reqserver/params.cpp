/*
 * Searches the fields that the protobuf parser set aside for a varint of a given number.
 */
#include "platform/reqserver/params.h"

#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

namespace kov::reqserver {

bool UnknownVarint(const google::protobuf::Message& message, int number, std::uint64_t& value) {
    const auto& unknown = message.GetReflection()->GetUnknownFields(message);
    for (int i = 0; i < unknown.field_count(); ++i) {
        const auto& f = unknown.field(i);
        if (f.number() == number && f.type() == google::protobuf::UnknownField::TYPE_VARINT) {
            // The first match is taken; value is left untouched when there is none.
            value = f.varint();
            return true;
        }
    }
    return false;
}

}  // namespace kov::reqserver
