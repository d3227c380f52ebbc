#include "platform/reqserver/reply_strings.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>

#include "platform/utf16/utf16.h"

namespace kov::reqserver {

void RepairStringFields(google::protobuf::Message& reply) {
    using google::protobuf::FieldDescriptor;
    const auto* descriptor = reply.GetDescriptor();
    const auto* reflection = reply.GetReflection();
    const auto repaired = [](const std::string& text) { return kov::Utf16ToUtf8(kov::Utf8ToUtf16(text)); };
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        if (field->type() != FieldDescriptor::TYPE_STRING) continue;
        if (field->is_repeated()) {
            for (int k = 0; k < reflection->FieldSize(reply, field); ++k) {
                reflection->SetRepeatedString(&reply, field, k, repaired(reflection->GetRepeatedString(reply, field, k)));
            }
        } else if (reflection->HasField(reply, field)) {
            reflection->SetString(&reply, field, repaired(reflection->GetString(reply, field)));
        }
    }
}

}  // namespace kov::reqserver
