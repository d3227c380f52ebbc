// The shared readers, replies, request parse and settings of the services,
// on a message of their shape.
#include "platform/reqserver/params.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/reqserver/reply_strings.h"
#include "platform/reqserver/settings.h"
#include "platform/reqserver/tests/request_params.pb.h"

namespace {

using kov_reqserver_test::Params;
namespace rs = kov::reqserver;

// Each list gets exactly one element, so index 0 is present and index 1 is just past the end. The
// generated protobuf accessors need an index within the size, whereas these readers give the
// type's default, so a caller can't tell an absent element from a stored 0, false or "".
TEST(RequestParams, AMissingElementReadsAsAbsent) {
    Params r;
    // The largest 32-bit value would come back changed if the reader narrowed it or passed it
    // through a signed type.
    r.add_uint32param(4294967295u);
    r.add_int32param(-7);
    r.add_boolparam(true);
    r.add_strparam("text");
    EXPECT_EQ(rs::U32At(r, 0), 4294967295u);
    EXPECT_EQ(rs::I32At(r, 0), -7);
    EXPECT_TRUE(rs::BoolAt(r, 0));
    EXPECT_EQ(rs::StrAt(r, 0), "text");
    EXPECT_EQ(rs::U32At(r, 1), 0u);
    EXPECT_EQ(rs::I32At(r, 1), 0);
    EXPECT_FALSE(rs::BoolAt(r, 1));
    EXPECT_EQ(rs::StrAt(r, 1), "");
}

TEST(RequestParams, RepliesCarryTheCodeAndTheTextOnly) {
    // The debug string prints just the fields that are set, so an exact match also shows that
    // nothing else was filled in.
    EXPECT_EQ(rs::ErrorReply<Params>(106, "why").ShortDebugString(), R"(errorCode: 106 errorText: "why")");
    EXPECT_EQ(rs::CodeOnlyReply<Params>(0).ShortDebugString(), "errorCode: 0");
}

// A text is ASCII when no byte of it is 0x80 or above, wherever that byte
// stands (in the words read eight bytes at a time or in the bytes after
// them); only a text that is not ASCII is repaired, in every string field.
TEST(RequestParams, EveryByteDecidesWhetherATextIsRepaired) {
    // Up to 19 bytes covers the empty text, tails without a full word, and two whole words plus a
    // tail: at length 19, bytes 0 to 15 fall in words and 16 to 18 after them.
    for (std::size_t length = 0; length <= 19; ++length) {
        // 0x7f is the highest ASCII byte, next to the lowest one that must be refused, 0x80.
        const std::string ascii(length, '\x7f');
        EXPECT_TRUE(rs::IsAscii(ascii)) << length;
        for (std::size_t at = 0; at < length; ++at) {
            for (const char high : {'\x80', '\xff'}) {
                std::string text = ascii;
                text[at] = high;
                EXPECT_FALSE(rs::IsAscii(text)) << "length " << length << ", byte " << at;
                Params reply;
                reply.add_strparam(ascii);
                reply.add_strparam(text);
                reply.set_errortext(text);
                rs::RepairParamsStrings(reply);
                std::string repaired = text;
                // Neither 0x80 nor 0xff can stand alone in UTF-8, so that one byte becomes the
                // three bytes of U+FFFD and the text grows by two; its neighbours stay as they
                // were.
                repaired.replace(at, 1, "\xef\xbf\xbd");
                EXPECT_EQ(reply.strparam(0), ascii);
                EXPECT_EQ(reply.strparam(1), repaired) << "length " << length << ", byte " << at;
                EXPECT_EQ(reply.errortext(), repaired) << "length " << length << ", byte " << at;
            }
        }
    }
}

struct ParseCase {
    std::string body;
    bool parsed;
    std::string why;
};

TEST(RequestParams, ABodyIsARequestOnlyWithACommandTheSchemaKnows) {
    // The bodies are protobuf wire bytes: 08 01 10 05 is field 1 = 1, then field 2 = 5. In the
    // last case e8 07 is a varint, 0x68 + 7 * 128 = 1000.
    const std::vector<ParseCase> cases = {
        {std::string("\x08\x01\x10\x05", 4), true, ""},
        {std::string("\xff\xff\xff\xff", 4), false, "request is not a valid Params message"},
        {std::string(), false, "request carries no command"},
        {std::string("\x10\x05", 2), false, "request carries no command"},
        {std::string("\x08\x02", 2), false, "unknown command 2"},
        {std::string("\x08\xe8\x07", 3), false, "unknown command 1000"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.why);
        Params request;
        std::string why;
        EXPECT_EQ(rs::ParseRequest(c.body.data(), c.body.size(), request, why), c.parsed);
        EXPECT_EQ(why, c.why);
        if (c.parsed) {
            EXPECT_EQ(request.cmd(), kov_reqserver_test::Second);
            EXPECT_EQ(request.insthdl(), 5u);
        }
    }
}

TEST(RequestParams, TheServicesSettings) {
    const char* variable = "KOV_REQSERVER_TEST_MAX_BYTES";
    std::ostringstream console;
    unsetenv(variable);
    EXPECT_EQ(rs::MaxMessageBytesFrom(variable, 65536, "Server", console), 65536);
    setenv(variable, "4096", 1);
    EXPECT_EQ(rs::MaxMessageBytesFrom(variable, 65536, "Server", console), 4096);
    // The stream collects across calls, so neither the unset nor the valid value may have written
    // anything.
    EXPECT_EQ(console.str(), "");
    // A leading digit is not enough: "1k" is refused whole, not read as 1, and the default
    // applies.
    setenv(variable, "1k", 1);
    EXPECT_EQ(rs::MaxMessageBytesFrom(variable, 65536, "Server", console), 65536);
    EXPECT_EQ(console.str(), "Server: ignoring KOV_REQSERVER_TEST_MAX_BYTES=1k (not a positive byte count)\n");
    unsetenv(variable);

    const char* prefix = "KOV_REQSERVER_TEST_PREFIX";
    unsetenv(prefix);
    EXPECT_EQ(rs::EndpointPrefixFrom(prefix, "tcp://127.0.0.1:"), "tcp://127.0.0.1:");
    // A variable that is set but empty counts as unset.
    setenv(prefix, "", 1);
    EXPECT_EQ(rs::EndpointPrefixFrom(prefix, "tcp://127.0.0.1:"), "tcp://127.0.0.1:");
    setenv(prefix, "ipc:///tmp/x", 1);
    EXPECT_EQ(rs::EndpointPrefixFrom(prefix, "tcp://127.0.0.1:"), "ipc:///tmp/x");
    unsetenv(prefix);

    const char* one[] = {"svc", "5999"};
    const char* two[] = {"svc", "5999", "x"};
    const char* help[] = {"svc", "-h"};
    const char* longHelp[] = {"svc", "--help"};
    EXPECT_EQ(rs::PortFromArguments(2, one, "5560"), "5999");
    // A surplus argument gives the default port, even though 5999 stands in its usual place.
    EXPECT_EQ(rs::PortFromArguments(3, two, "5560"), "5560");
    // The count decides: "5999" is still in the array, but lies beyond argc.
    EXPECT_EQ(rs::PortFromArguments(1, one, "5560"), "5560");
    EXPECT_TRUE(rs::AsksForUsage(2, help));
    EXPECT_TRUE(rs::AsksForUsage(2, longHelp));
    EXPECT_FALSE(rs::AsksForUsage(2, one));
    EXPECT_FALSE(rs::AsksForUsage(3, two));
}

}  // namespace
