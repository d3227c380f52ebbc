/*
 * Tests text for bytes outside ASCII and rewrites only text that has some, by a round trip through
 * UTF-16. The message-wide repair walks the reply's fields by reflection and puts each string
 * value through the same test and rewrite, so a reply of plain ASCII is read but not written.
 */
#include "platform/reqserver/reply_strings.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/utf16/utf16.h"

namespace kov::reqserver {

namespace {

std::string Repaired(const std::string& text) { return kov::Utf16ToUtf8(kov::Utf8ToUtf16(text)); }

}  // namespace

bool IsAscii(const std::string& text) {
    // Eight bytes at a time: a byte of 0x80 or above sets its top bit.
    const char* at = text.data();
    std::size_t left = text.size();
    // Gathers the bits of the whole text for one test at the end: 13 bytes take one word and five
    // single bytes, and an empty text leaves 0 and counts as ASCII.
    std::uint64_t high = 0;
    for (; left >= sizeof high; left -= sizeof high, at += sizeof high) {
        std::uint64_t word;
        // Copied because the text need not be aligned for a 64-bit read; byte order does not
        // matter, as the mask is the same in each byte.
        std::memcpy(&word, at, sizeof word);
        high |= word;
    }
    for (; left > 0; --left, ++at) high |= static_cast<unsigned char>(*at);
    return (high & 0x8080808080808080ULL) == 0;
}

void RepairText(std::string& text) {
    if (!IsAscii(text)) text = Repaired(text);
}

void RepairStringFields(google::protobuf::Message& reply) {
    using google::protobuf::FieldDescriptor;
    const auto* descriptor = reply.GetDescriptor();
    const auto* reflection = reply.GetReflection();
    std::string scratch;  // where the reflection may give a text it does not keep as one
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        if (field->type() != FieldDescriptor::TYPE_STRING) continue;
        if (field->is_repeated()) {
            for (int k = 0; k < reflection->FieldSize(reply, field); ++k) {
                const std::string& text = reflection->GetRepeatedStringReference(reply, field, k, &scratch);
                if (!IsAscii(text)) reflection->SetRepeatedString(&reply, field, k, Repaired(text));
            }
        } else if (reflection->HasField(reply, field)) {
            // Only a field that is set is rewritten, so the repair makes no absent field present.
            const std::string& text = reflection->GetStringReference(reply, field, &scratch);
            if (!IsAscii(text)) reflection->SetString(&reply, field, Repaired(text));
        }
    }
}

}  // namespace kov::reqserver
