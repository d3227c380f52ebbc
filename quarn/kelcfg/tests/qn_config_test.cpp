// CQnConfig over a temporary store: code mapping, argument rules, dumps.
#include <gtest/gtest.h>

#include <string>

#include "quarn/kelcfg/qn_config.h"
#include "quarn/kelcfg/tests/kelcfg_fixture.h"

namespace {

// Drives the static getters and setters of CQnConfig against a store file that each test opens
// through the fixture, and checks the result code, the output argument and in places the text on
// disk. Inside a test the order of calls matters, because later reads depend on what earlier sets
// or stored defaults left behind. Defaults go in by pointer, so a null pointer means that the
// caller has none. The last test needs no open store of its own and looks at an instance instead.
class QnConfigTest : public kelcfg_test::StoreFixture {};

TEST_F(QnConfigTest, StoreCodesMapToFrameworkResults) {
    OpenWith("# KELCFG VERSION 1.00#\r\n(./)\r\n(./c/)\r\nu16==UI16:7\r\ns==STR0:text\r\nb==BOOL:TRUE\r\n");
    const CQnString sec("./c/");
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas below cannot capture; the section comes in as
        // the parameter.
        TQuarnResult (*run)(const CQnString&);
        TQuarnResult expected;
    };
    const Case cases[] = {
        {"found",
         [](const CQnString& s) {
             std::uint16_t v = 0;
             return CQnConfig::GetUInt16(s, "u16", v, nullptr);
         },
         QN_OK},
        {"missing key, no default",
         [](const CQnString& s) {
             std::uint16_t v = 0;
             return CQnConfig::GetUInt16(s, "none", v, nullptr);
         },
         QN_ERR_NOT_EXIST},
        {"missing section, no default",
         [](const CQnString&) {
             std::uint8_t v = 0;
             return CQnConfig::GetUInt8("./nosuch/", "k", v, nullptr);
         },
         QN_ERR_NOT_EXIST},
        {"wrong kind (UI16 through 32 bits)",
         [](const CQnString& s) {
             // The key exists, so the answer must be a failure and not QN_ERR_NOT_EXIST: a 16-bit
             // entry is not widened to 32 bits.
             std::uint32_t v = 0;
             return CQnConfig::GetUInt32(s, "u16", v, nullptr);
         },
         QN_ERR_FAILED},
        {"wrong kind (string as bool)",
         [](const CQnString& s) {
             bool v = false;
             return CQnConfig::GetBool(s, "s", v, nullptr);
         },
         QN_ERR_FAILED},
        {"key too long",
         [](const CQnString& s) {
             std::int16_t v = 0;
             return CQnConfig::GetInt16(s, CQnString(std::string(1100, 'k').c_str()), v, nullptr);
         },
         QN_ERR_FAILED},
        {"set", [](const CQnString& s) { return CQnConfig::SetUInt32(s, "n", 5); }, QN_OK},
        {"set refused", [](const CQnString& s) { return CQnConfig::SetString(s, "n2", "a\nb"); },
         QN_ERR_FAILED},
    };
    for (const Case& c : cases) EXPECT_EQ(c.run(sec), c.expected) << c.what;
    // On a store with a bad header every call answers 100000, sets never 100002.
    WriteFile(Ini(), "# KELCFG VERSION 0.00#\r\n(./)\r\n(./c/)\r\n");
    // Starts at 3 with a default of 9, so the check further down shows that a failed call hands
    // out neither the default nor a zero.
    std::uint16_t v = 3;
    const std::uint16_t def = 9;
    EXPECT_EQ(CQnConfig::GetUInt16(sec, "u16", v, nullptr), QN_ERR_FAILED);
    EXPECT_EQ(CQnConfig::GetUInt16(sec, "u16", v, &def), QN_ERR_FAILED);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(CQnConfig::SetUInt16(sec, "u16", 1), QN_ERR_FAILED);
    EXPECT_EQ(CQnConfig::SetInt16(sec, "x", 1), QN_ERR_FAILED);
    EXPECT_EQ(CQnConfig::SetUInt8(sec, "x", 1), QN_ERR_FAILED);
}

TEST_F(QnConfigTest, ArgumentsAndDefaults) {
    ASSERT_EQ(Open(), 0);
    const CQnString sec("./OEMPrinter/PosPrinter/Driver/");
    // A boolean default of true on a missing key: true, and stored as TRUE with the mark.
    bool flag = false;
    const bool yes = true;
    EXPECT_EQ(CQnConfig::GetBool(sec, "forceframes", flag, &yes), QN_OK);
    EXPECT_TRUE(flag);
    // The getter itself wrote this line; the section was passed in mixed case but is expected in
    // lower case on disk.
    EXPECT_NE(
        ReadFile(Ini()).find("(./oemprinter/posprinter/driver/)\r\nforceframes==BOOL:TRUE #default\r\n"),
        std::string::npos);
    // Upper case reaches the same section as lower case.
    bool again = false;
    // With no default given, QN_OK proves that the value comes from the store, where the call
    // before put it.
    EXPECT_EQ(CQnConfig::GetBool("./oemprinter/posprinter/driver/", "ForceFrames", again, nullptr), QN_OK);
    EXPECT_TRUE(again);
    // Strings: missing without default leaves the output; an empty default is a default.
    CQnString out("unchanged");
    EXPECT_EQ(CQnConfig::GetString(sec, "tracefile", out, nullptr), QN_ERR_NOT_EXIST);
    EXPECT_EQ(out, CQnString("unchanged"));
    const CQnString empty;
    EXPECT_EQ(CQnConfig::GetString(sec, "tracefile", out, &empty), QN_OK);
    EXPECT_TRUE(out.IsEmpty());
    // The bytes C3 A4 are one UTF-8 character, so this covers text outside ASCII on the way in and
    // out.
    EXPECT_EQ(CQnConfig::SetString(sec, "tracefile", CQnString("/var/log/kov/prn\xC3\xA4.log")), QN_OK);
    // An empty default is passed again, and the stored path must win over it.
    EXPECT_EQ(CQnConfig::GetString(sec, "tracefile", out, &empty), QN_OK);
    EXPECT_EQ(out, CQnString("/var/log/kov/prn\xC3\xA4.log"));
    // Numbers pass through unchanged.
    EXPECT_EQ(CQnConfig::SetInt16(sec, "offset", -7), QN_OK);
    std::int16_t offset = 0;
    EXPECT_EQ(CQnConfig::GetInt16(sec, "offset", offset, nullptr), QN_OK);
    EXPECT_EQ(offset, -7);
    EXPECT_EQ(CQnConfig::SetUInt8(sec, "level", 3), QN_OK);
    std::uint8_t level = 0;
    EXPECT_EQ(CQnConfig::GetUInt8(sec, "level", level, nullptr), QN_OK);
    EXPECT_EQ(level, 3);
    std::uint32_t big = 0;
    // Larger than 65535, so a value cut to 16 bits would show.
    const std::uint32_t bigDefault = 123456789;
    EXPECT_EQ(CQnConfig::GetUInt32(sec, "big", big, &bigDefault), QN_OK);
    EXPECT_EQ(big, 123456789u);
    EXPECT_EQ(CQnConfig::SetUInt16(sec, "w", 640), QN_OK);
}

TEST_F(QnConfigTest, DumpsAndName) {
    CQnConfig config;
    EXPECT_STREQ(config.GetClassName(), "CQnConfig");
    CQnVersion version;
    EXPECT_EQ(config.GetVersion(version), QN_OK);
    // The leading text shows that the dumps append to the string and do not replace it.
    CQnString out("x:");
    EXPECT_EQ(config.Dump(out), QN_OK);
    EXPECT_EQ(out, CQnString("x:CQnConfigInstance"));
    // Appends the same text as Dump and still answers a failure, hence the doubled name below.
    EXPECT_EQ(config.DumpCompact(out), QN_ERR_FAILED);
    EXPECT_EQ(out, CQnString("x:CQnConfigInstanceCQnConfigInstance"));
}

}  // namespace
