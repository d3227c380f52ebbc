// Base64 and MD5 against their standards and against Python's base64 and
// hashlib on the same random bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "printcore/engine/xmllabel/tests/xml_test_env.h"
#include "printcore/engine/xmllabel/xml_codec.h"

namespace xmlcodectest {

using namespace xmltest;

// The length is passed along explicitly, so an empty message reaches the digest as zero bytes and
// no terminating zero is counted in.
std::string Md5Of(const std::string& text) {
    return Md5Digest(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The messages are 0, 1, 3, 14, 26, 62 and 80 characters long. With 62 there is no room left in
// the 64-byte block for the padding byte and the 8-byte length, so the digest needs a second
// block. The expected texts also fix the digits as lower case.
TEST(XmlCodecTest, Md5TestSuiteOfTheStandard) {
    struct Case {
        const char* message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) EXPECT_EQ(Md5Of(c.message), c.digest) << '"' << c.message << '"';
}

// Random bytes of lengths around the 64-byte block and its 56-byte padding
// edge, digested whole and in uneven pieces, compared with hashlib; and
// encoded by Python's base64 with line breaks, decoded back.
TEST(XmlCodecTest, RandomBytesAgreeWithPython) {
    // MD5 adds one padding byte and an 8-byte length: 55 + 9 = 64 still fits one block, 56 needs a
    // second, and 119 and 120 repeat that edge one block later. Lengths 1, 2 and 3 give Base64
    // endings with two, one and no padding signs.
    const std::size_t lengths[] = {1, 2, 3, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 65537};
    // The fixed seed yields the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(26);
    const std::string script = TempDir() + "/codec.py";
    // encodebytes breaks its output after 76 characters, that is 57 input bytes, so the longer
    // inputs also test decoding across line breaks.
    WriteLabelFile("codec.py",
                   "import base64, hashlib, sys\n"
                   "for path in sys.argv[1:]:\n"
                   "    data = open(path, 'rb').read()\n"
                   "    open(path + '.md5', 'w').write(hashlib.md5(data).hexdigest())\n"
                   "    open(path + '.b64', 'wb').write(base64.encodebytes(data))\n");
    std::string args;
    std::vector<std::vector<std::uint8_t>> inputs;
    for (const std::size_t n : lengths) {
        std::vector<std::uint8_t> bytes(n);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        const std::string path = TempDir() + "/random" + std::to_string(n) + ".bin";
        labeltest::WriteFile(path, bytes);
        args += " " + path;
        inputs.push_back(bytes);
    }
    // One interpreter run handles all the files. The check must stop the test, because the loop
    // below reads the .md5 and .b64 files it leaves behind.
    ASSERT_EQ(std::system(("/usr/bin/python3 " + script + args).c_str()), 0);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::vector<std::uint8_t>& bytes = inputs[i];
        // The name is rebuilt from the length alone, so the lengths in the table must stay
        // distinct.
        const std::string path = TempDir() + "/random" + std::to_string(bytes.size()) + ".bin";
        SCOPED_TRACE(path);
        const std::vector<std::uint8_t> md5 = labeltest::ReadFile(path + ".md5");
        const std::string expected(md5.begin(), md5.end());
        EXPECT_EQ(Md5Digest(bytes.data(), bytes.size()), expected);
        Md5Context context;
        Md5Init(context);
        // The step runs 1, 4, 13, 40, 50, 9 and so on, so pieces start at 0, 1, 5, 18, 58 and 108
        // and cut across block borders. The "+ 1" keeps it from becoming 0, which would loop
        // forever; std::min trims the last piece.
        for (std::size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 % 71 + 1)
            Md5Update(context, bytes.data() + at, std::min(step, bytes.size() - at));
        std::uint8_t digest[16];
        Md5Final(context, digest);
        EXPECT_EQ(Md5DigestToHex(digest), expected);

        std::vector<std::uint8_t> text = labeltest::ReadFile(path + ".b64");
        // Base64Decode takes no input length, so the text read from the file needs a zero byte to
        // end it.
        text.push_back(0);
        // The room is exactly the decoded size: a padded last group must not ask for three bytes.
        std::vector<std::uint8_t> decoded(bytes.size());
        EXPECT_EQ(Base64Decode(reinterpret_cast<const char*>(text.data()), decoded.data(),
                               static_cast<std::int32_t>(decoded.size())),
                  static_cast<std::int32_t>(bytes.size()));
        EXPECT_EQ(decoded, bytes);
    }
}

TEST(XmlCodecTest, Base64GroupsPaddingAndRoom) {
    struct Case {
        const char* text;
        std::int32_t room;
        std::int32_t result;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"ABAAAv8AgQA=", 8, 8, {0x00, 0x10, 0x00, 0x02, 0xFF, 0x00, 0x81, 0x00}},
        {" AB\tAA\r\nAv8A gQA=\n", 8, 8, {0x00, 0x10, 0x00, 0x02, 0xFF, 0x00, 0x81, 0x00}},
        {"QQ==", 4, 1, {'A'}},
        {"QUI=", 4, 2, {'A', 'B'}},
        {"QUJD", 3, 3, {'A', 'B', 'C'}},
        {"QUJDRA", 8, 4, {'A', 'B', 'C', 'D'}},   // the missing padding is supplied
        {"QQ==QUJD", 8, 1, {'A'}},                // padding ends the text
        {"QUJD*QUJD", 8, 6, {'A', 'B', 'C', 'A', 'B', 'C'}},  // "*" is skipped like a blank
        {"Q=QQ", 4, 0, {}},                       // "=" before data: the group is void
        {"Q===", 4, 0, {}},
        {"====", 4, 0, {}},
        {"", 4, 0, {}},
        {"QUJDRA==", 3, -1, {}},                  // the second group does not fit
        {"QUJD", 2, -1, {}},
        {"QUJD", 0, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The filler shows writes past the room. The buffer must stay longer than the largest
        // room, 8, as the byte right after the room is read below.
        std::vector<std::uint8_t> buffer(16, 0xEE);
        const std::int32_t n = Base64Decode(c.text, buffer.data(), c.room);
        EXPECT_EQ(n, c.result);
        if (n > 0) {
            EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), c.bytes);
        }
        EXPECT_EQ(buffer[static_cast<std::size_t>(std::max(c.room, 0))], 0xEE);  // nothing beyond the room
    }
    std::uint8_t out[3] = {0, 0, 0};
    // The values 63, 62 and 61 make the bits 11111111 11101111 01; the two left over are dropped,
    // which leaves 0xFF and 0xEF.
    EXPECT_EQ(Base64DecodeQuad("/+9=", out), 2);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xEF);
    // A missing text is an error, unlike an empty one, which decodes to 0 bytes.
    EXPECT_EQ(Base64Decode(nullptr, out, 3), -1);
}

}  // namespace xmlcodectest
