// The store's operations on small store files in a temporary folder.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "quarn/kelcfg/kelcfg.h"
#include "quarn/kelcfg/kelcfg_lock.h"
#include "quarn/kelcfg/kelcfg_store.h"
#include "quarn/kelcfg/tests/kelcfg_check.h"
#include "quarn/kelcfg/tests/kelcfg_fixture.h"
#include "quarn/qn_namespace.h"

namespace {

using kelcfg_test::kFresh;

// The empty subclass gives the tests their suite name. DefaultPlaceInAFreshProgram selects a test
// by the text "KelCfgStore.", so renaming this class means changing that filter too.
class KelCfgStore : public kelcfg_test::StoreFixture {};

// The version line that a store must begin with, including its CRLF. It is a std::string so that
// the tests can append literals to it with +.
const std::string kHead = "# KELCFG VERSION 1.00#\r\n";

TEST_F(KelCfgStore, FreshStoreHoldsItsOwnSettingAndSafeModes) {
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(ReadFile(Ini()), kFresh);
    EXPECT_EQ(ModeOf(Ini()), 0640u);
    // The store keeps this setting in kilobytes while the getter answers in bytes, so a stored 8
    // is expected as 8192.
    EXPECT_EQ(kelcfg::CacheSizeGet(), 8u * 1024u);
    EXPECT_EQ(ModeOf(root_ + "/korvane/commondata"), 0750u);
    std::uint16_t kb = 0;
    EXPECT_EQ(KelCfgGetUInt16("./kel/mgrs/kelcfg/", "cachesize_in_kb", &kb, nullptr), 0);
    EXPECT_EQ(kb, 8);
    // A second parser, separate from the accessors, judges the file text. An empty error string
    // means that it found nothing wrong.
    EXPECT_EQ(kelcfg_test::CheckStoreText(ReadFile(Ini())).error, "");
}

TEST_F(KelCfgStore, ReadsWithADefaultStoreIt) {
    ASSERT_EQ(Open(), 0);
    // 77 is neither the default nor a stored value, so it shows whether a failed read touched the
    // caller's variable.
    std::uint16_t v = 77;
    const std::uint16_t eight = 8;
    // Without a default: missing key and missing section leave value and file alone.
    EXPECT_EQ(KelCfgGetUInt16("./app/", "count", &v, nullptr), KELCFG_ERR_NOT_FOUND);
    EXPECT_EQ(KelCfgGetUInt16("./kel/mgrs/kelcfg/", "count", &v, nullptr), KELCFG_ERR_NOT_FOUND);
    EXPECT_EQ(v, 77);
    EXPECT_EQ(ReadFile(Ini()), kFresh);
    // With a default: returned and stored with the sections down to it.
    EXPECT_EQ(KelCfgGetUInt16("./app/x/", "count", &v, &eight), 0);
    EXPECT_EQ(v, 8);
    // The whole file is compared, which pins down the order as well. The new sections go before
    // "./kel/", and the parent "./app/" gets a line of its own although it holds no key.
    EXPECT_EQ(ReadFile(Ini()),
              kHead +
                  "(./)\r\n(./app/)\r\n(./app/x/)\r\ncount==UI16:8 #default\r\n(./kel/)\r\n"
                  "(./kel/mgrs/)\r\n(./kel/mgrs/kelcfg/)\r\ncachesize_in_kb==UI16:8 #default\r\n");
    // An explicit write replaces the stored default. The next read again passes 8 as its default
    // but must return 9, because a default counts only while the key is missing.
    EXPECT_EQ(KelCfgSetUInt16("./app/x/", "count", 9), 0);
    EXPECT_EQ(KelCfgGetUInt16("./app/x/", "count", &v, &eight), 0);
    EXPECT_EQ(v, 9);
    // The kind must match exactly. The stored 9 would fit into 32 bits, yet a UI16 line read
    // through the 32-bit accessor is a kind error and is not widened.
    std::uint32_t wide = 0;
    EXPECT_EQ(KelCfgGetUInt32("./app/x/", "count", &wide, nullptr), KELCFG_ERR_KIND);
    // Booleans: the default is stored as TRUE with the default mark.
    std::uint8_t flag = 0;
    const std::uint8_t yes = 1;
    EXPECT_EQ(KelCfgGetBool("./app/x/", "flag", &flag, &yes), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_NE(ReadFile(Ini()).find("flag==BOOL:TRUE #default\r\n"), std::string::npos);
    // Names are normalised: upper case and "-" reach the same lines.
    EXPECT_EQ(KelCfgGetUInt16("./APP/X", "COUNT", &v, nullptr), 0);
    EXPECT_EQ(v, 9);
    // Characters such as "-" and the blank become "x" in section paths and in keys, so "./my-app/"
    // is stored as "./myxapp/" and "a key" as "axkey".
    EXPECT_EQ(KelCfgSetUInt16("./my-app/", "a key", 1), 0);
    EXPECT_NE(ReadFile(Ini()).find("(./myxapp/)\r\naxkey==UI16:1\r\n"), std::string::npos);
    // The existence check normalises its path as well, so the spelling used for the write finds
    // the section again.
    EXPECT_EQ(KelCfgSectionExists("./my-app/"), 0);
    EXPECT_EQ(kelcfg_test::CheckStoreText(ReadFile(Ini())).error, "");
}

// The lines are typed in by hand, so the file can hold forms that the tests never get from a
// setter: hexadecimal numbers, lower-case booleans, upper-case names and numbers out of range.
TEST_F(KelCfgStore, HandWrittenValuesReadByKind) {
    OpenWith(kHead +
             "(./)\r\n(./t/)\r\nCacheSize==UI16:5\r\nhex==UI32:0x3E8\r\nb==BOOL:true\r\nbf==BOOL:no\r\n"
             "d==UI16:8 #default\r\nu64==UI64:18446744073709551615\r\nbad==UI16:abc\r\nbig==UI08:300\r\n"
             "big16==UI16:70000\r\ni==I016:-12\r\nu8==UI08:0xff\r\ns==STR0:text with = and :\r\n"
             "empty==STR0:\r\nlong==UI32:" +
             std::string(40, '1') +
             "\r\n(./my-app/)\r\nk==UI16:1\r\n"
             "(./myxapp/)\r\nk==UI16:2\r\n");
    // One row is one read from "./t/". The kind picks the accessor, and it may differ on purpose
    // from the kind written in the file.
    struct Case {
        const char* key;
        KelCfgKind kind;
        KelErr result;
        std::uint64_t value;  // expected value (unchanged marker 99 when it must not change)
    };
    // The two error codes differ in meaning. Text that is no number ("abc") or a line of another
    // kind gives KELCFG_ERR_KIND, while a number too large for its own kind, such as 300 for UI08
    // or 70000 for UI16, gives KELCFG_ERR_FAILED.
    const Case cases[] = {
        {"cachesize", KELCFG_KIND_UI16, KELCFG_ERR_NOT_FOUND, 99},  // stored upper case: never found
        {"hex", KELCFG_KIND_UI32, 0, 1000},
        {"b", KELCFG_KIND_BOOL, 0, 1},
        {"bf", KELCFG_KIND_BOOL, 0, 0},
        {"d", KELCFG_KIND_UI16, 0, 8},
        {"u64", KELCFG_KIND_UI64, 0, UINT64_MAX},
        {"bad", KELCFG_KIND_UI16, KELCFG_ERR_KIND, 99},
        {"big", KELCFG_KIND_UI08, KELCFG_ERR_FAILED, 99},
        {"big16", KELCFG_KIND_UI16, KELCFG_ERR_FAILED, 99},
        {"i", KELCFG_KIND_I016, 0, static_cast<std::uint64_t>(-12)},
        {"u8", KELCFG_KIND_UI08, 0, 255},
        {"hex", KELCFG_KIND_UI16, KELCFG_ERR_KIND, 99},     // UI32 through the 16-bit accessor
        {"long", KELCFG_KIND_UI32, KELCFG_ERR_FAILED, 99},  // value text over 32 bytes
    };
    for (const Case& c : cases) {
        std::uint64_t got = 99;
        KelErr err = 0;
        // Each accessor needs a variable of its own width, so every branch starts one at 99 and
        // then widens it into got for the common comparison below.
        switch (c.kind) {
            case KELCFG_KIND_UI08: {
                std::uint8_t v = 99;
                err = KelCfgGetUInt8("./t/", c.key, &v, nullptr);
                got = v;
                break;
            }
            case KELCFG_KIND_UI16: {
                std::uint16_t v = 99;
                err = KelCfgGetUInt16("./t/", c.key, &v, nullptr);
                got = v;
                break;
            }
            case KELCFG_KIND_UI32: {
                std::uint32_t v = 99;
                err = KelCfgGetUInt32("./t/", c.key, &v, nullptr);
                got = v;
                break;
            }
            case KELCFG_KIND_UI64: {
                std::uint64_t v = 99;
                err = KelCfgGetUInt64("./t/", c.key, &v, nullptr);
                got = v;
                break;
            }
            case KELCFG_KIND_I016: {
                std::int16_t v = 99;
                err = KelCfgGetInt16("./t/", c.key, &v, nullptr);
                // Going through int64_t first extends the sign, so -12 becomes 2^64 - 12, the same
                // number that the table gets from casting -12.
                got = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
                break;
            }
            case KELCFG_KIND_BOOL: {
                std::uint8_t v = 99;
                err = KelCfgGetBool("./t/", c.key, &v, nullptr);
                got = v;
                break;
            }
            default:
                break;
        }
        EXPECT_EQ(err, c.result) << c.key;
        // The value is checked after failures too: a refused read has to leave the 99 in place.
        EXPECT_EQ(got, c.value) << c.key;
    }
    // A number that does not scan, read with a default: the default, code 5453, file unchanged.
    const std::string before = ReadFile(Ini());
    std::uint16_t v = 99;
    const std::uint16_t def = 4;
    // This read does two things at once: it reports the error and still hands out the default, so
    // the caller has a usable value. The damaged line is not overwritten.
    EXPECT_EQ(KelCfgGetUInt16("./t/", "bad", &v, &def), KELCFG_ERR_KIND);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(ReadFile(Ini()), before);
    // Strings: found text, the empty one counts as missing.
    char* text = nullptr;
    std::uint16_t size = 0;
    ASSERT_EQ(KelCfgGetString("./t/", "s", &text, &size, nullptr, 0), 0);
    EXPECT_STREQ(text, "text with = and :");
    // The reported size counts the closing NUL: the text has 17 characters, so 18 is expected.
    EXPECT_EQ(size, std::strlen(text) + 1);
    // The returned text belongs to the caller and goes back through KelCfgFree. The pointer is
    // then set to null so that the next failing read can be seen to leave it null.
    KelCfgFree(text);
    text = nullptr;
    EXPECT_EQ(KelCfgGetString("./t/", "empty", &text, &size, nullptr, 0), KELCFG_ERR_NOT_FOUND);
    EXPECT_EQ(text, nullptr);
    const char* fallback = "fallback";
    // The default's size also includes the NUL, 8 letters and one more byte. Because an empty
    // string counts as missing, this read stores the default in place of the empty line.
    ASSERT_EQ(KelCfgGetString("./t/", "empty", &text, &size, &fallback, 9), 0);
    EXPECT_STREQ(text, "fallback");
    EXPECT_EQ(size, 9);
    KelCfgFree(text);
    // The searched text has the line end directly after the value, so a string default is expected
    // without the "#default" mark that numbers and booleans carry.
    EXPECT_NE(ReadFile(Ini()).find("empty==STR0:fallback\r\n"), std::string::npos);
    // "./my-app/" is looked up as "./myxapp/".
    std::uint16_t k = 0;
    EXPECT_EQ(KelCfgGetUInt16("./my-app/", "k", &k, nullptr), 0);
    // The answer 2 comes from the "(./myxapp/)" section. The hand-written "(./my-app/)" section
    // with its 1 is not reached, since the path is normalised before the search and the file's
    // lines are not.
    EXPECT_EQ(k, 2);
    // A write adds a second, lower-case line beside the upper-case one.
    EXPECT_EQ(KelCfgSetUInt16("./t/", "CacheSize", 6), 0);
    // Both lines must be there afterwards. The setter searches for "cachesize", does not match the
    // hand-written "CacheSize", and so leaves that line as it was and adds its own.
    const std::string after = ReadFile(Ini());
    EXPECT_NE(after.find("CacheSize==UI16:5\r\n"), std::string::npos);
    EXPECT_NE(after.find("cachesize==UI16:6\r\n"), std::string::npos);
}

// The numbers lie near the limits of their kinds, such as 65535 for UI16 and 4000000000, which
// does not fit a signed 32-bit integer, so a wrong width or sign shows up on reading back.
TEST_F(KelCfgStore, EverySetterRoundTrips) {
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(KelCfgSetUInt8("./r/", "u8", 200), 0);
    EXPECT_EQ(KelCfgSetInt16("./r/", "i16", -300), 0);
    EXPECT_EQ(KelCfgSetUInt16("./r/", "u16", 65535), 0);
    EXPECT_EQ(KelCfgSetUInt32("./r/", "u32", 4000000000u), 0);
    EXPECT_EQ(KelCfgSetString("./r/", "s", "hello world", 12), 0);
    EXPECT_EQ(KelCfgSetString("./r/", "s2", "cut here", 4), 0);  // size with NUL: 3 bytes
    std::uint8_t u8 = 0;
    std::int16_t i16 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    EXPECT_EQ(KelCfgGetUInt8("./r/", "u8", &u8, nullptr), 0);
    EXPECT_EQ(KelCfgGetInt16("./r/", "i16", &i16, nullptr), 0);
    EXPECT_EQ(KelCfgGetUInt16("./r/", "u16", &u16, nullptr), 0);
    EXPECT_EQ(KelCfgGetUInt32("./r/", "u32", &u32, nullptr), 0);
    EXPECT_EQ(u8, 200);
    EXPECT_EQ(i16, -300);
    EXPECT_EQ(u16, 65535);
    EXPECT_EQ(u32, 4000000000u);
    // This copy has two uses: it shows that the keys stand in the order in which they were
    // written, and it is the reference for the refused writes further down.
    const std::string file = ReadFile(Ini());
    EXPECT_NE(
        file.find("(./r/)\r\nu8==UI08:200\r\ni16==I016:-300\r\nu16==UI16:65535\r\nu32==UI32:4000000000\r\n"
                  "s==STR0:hello world\r\ns2==STR0:cut\r\n"),
        std::string::npos);
    // Values that would break the file or overflow buffers are refused, the file stays.
    EXPECT_EQ(KelCfgSetString("./r/", "s", "two\r\nlines==STR0:x", 20), KELCFG_ERR_FAILED);
    // A lone line feed is refused just like CRLF. The store is made of lines, so a line break
    // inside a value would let the rest be read as a line of its own.
    EXPECT_EQ(KelCfgSetString("./r/", "s", "one\nline", 9), KELCFG_ERR_FAILED);
    // The text has 1022 characters and is passed with size 1023, so the value is refused for its
    // length alone.
    const std::string tooLong(1022, 'a');
    EXPECT_EQ(KelCfgSetString("./r/", "s", tooLong.c_str(), static_cast<std::uint16_t>(tooLong.size() + 1)),
              KELCFG_ERR_FAILED);
    // The key and the path are 1024 characters each, the path because "./" adds two to the 1022.
    // Either one alone is enough to have the write refused.
    const std::string longKey(1024, 'k');
    const std::string longPath = "./" + std::string(1022, 'p');
    EXPECT_EQ(KelCfgSetUInt8("./r/", longKey.c_str(), 1), KELCFG_ERR_FAILED);
    EXPECT_EQ(KelCfgSetUInt8(longPath.c_str(), "k", 1), KELCFG_ERR_FAILED);
    // Section path "./r/" with its NUL (5 bytes) plus the key must stay below 1024.
    std::uint8_t unchanged = 5;
    EXPECT_EQ(KelCfgGetUInt8("./r/", std::string(1018, 'k').c_str(), &unchanged, nullptr),
              KELCFG_ERR_NOT_FOUND);
    // One more character tips the sum: 5 + 1018 = 1023 is still searched for and reported as not
    // found, while 5 + 1019 = 1024 is refused before that.
    EXPECT_EQ(KelCfgGetUInt8("./r/", std::string(1019, 'k').c_str(), &unchanged, nullptr), KELCFG_ERR_FAILED);
    EXPECT_EQ(unchanged, 5);
    EXPECT_EQ(ReadFile(Ini()), file);
}

TEST_F(KelCfgStore, WrongHeaderFailsEveryAccessorAndKeepsValues) {
    const std::string bad = "# KELCFG VERSION 2.00#\r\n(./)\r\n(./t/)\r\nk==UI16:1\r\n";
    // The store is opened on a sound file and the bad header is written afterwards, so the
    // failures below come from the accessors checking the file and not from a failed start.
    ASSERT_EQ(Open(), 0);
    WriteFile(Ini(), bad);
    std::uint8_t b = 7, u8 = 7;
    std::int16_t i16 = 7;
    std::uint16_t u16 = 7;
    std::uint32_t u32 = 7;
    std::uint64_t u64 = 7;
    const std::uint8_t db = 1, du8 = 1;
    const std::int16_t di16 = 1;
    const std::uint16_t du16 = 1;
    const std::uint32_t du32 = 1;
    const std::uint64_t du64 = 1;
    char* text = nullptr;
    const char* dtext = "d";
    // Both passes matter: without a default the read must fail, and with one it must neither hand
    // out the default nor write it into a file of another version.
    for (bool withDefault : {false, true}) {
        EXPECT_EQ(KelCfgGetBool("./t/", "k", &b, withDefault ? &db : nullptr), KELCFG_ERR_FAILED);
        EXPECT_EQ(KelCfgGetUInt8("./t/", "k", &u8, withDefault ? &du8 : nullptr), KELCFG_ERR_FAILED);
        EXPECT_EQ(KelCfgGetInt16("./t/", "k", &i16, withDefault ? &di16 : nullptr), KELCFG_ERR_FAILED);
        EXPECT_EQ(KelCfgGetUInt16("./t/", "k", &u16, withDefault ? &du16 : nullptr), KELCFG_ERR_FAILED);
        EXPECT_EQ(KelCfgGetUInt32("./t/", "k", &u32, withDefault ? &du32 : nullptr), KELCFG_ERR_FAILED);
        EXPECT_EQ(KelCfgGetUInt64("./t/", "k", &u64, withDefault ? &du64 : nullptr), KELCFG_ERR_FAILED);
        EXPECT_EQ(KelCfgGetString("./t/", "k", &text, nullptr, withDefault ? &dtext : nullptr, 2),
                  KELCFG_ERR_FAILED);
    }
    EXPECT_EQ(KelCfgSetUInt16("./t/", "k", 3), KELCFG_ERR_FAILED);
    // All six variables start at 7, while the defaults and the stored value are 1. A read that
    // took either would bring the sum below 42.
    EXPECT_EQ(b + u8 + i16 + u16 + u32 + u64, 6u * 7u);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(ReadFile(Ini()), bad);
}

// The cases cross two questions, whether a backup exists and whether the next access reads or
// writes, because a damaged file is handled differently in each combination.
TEST_F(KelCfgStore, DamagedFileIsReplacedByItsBackup) {
    struct Case {
        const char* name;
        bool backupThere;
        bool nextIsWrite;
    };
    const Case cases[] = {
        {"read after a crash", true, false},
        {"write after a crash", true, true},
        {"read without backup", false, false},
        {"write without backup", false, true},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Open(), 0);
        ASSERT_EQ(KelCfgSetUInt16("./t/", "k", 1), 0);
        // The second write is needed to get a useful backup. After the first one the backup holds
        // the state before k existed; after this one it holds k = 1 and the store k = 2.
        ASSERT_EQ(KelCfgSetUInt16("./t/", "k", 2), 0);  // the backup now holds k = 1
        WriteFile(Ini(), "# KELCFG V");                 // a torn store file of 10 bytes
        if (!c.backupThere) unlink(Bak().c_str());
        std::uint16_t v = 0;
        if (c.nextIsWrite) {
            EXPECT_EQ(KelCfgSetUInt16("./t/", "other", 5), 0) << c.name;
            // With a backup, the write first goes back to the backup's content and then adds its
            // own key, so k is 1 and the newer 2 is lost. Without one, it starts a new store that
            // holds "other" but no k.
            EXPECT_EQ(KelCfgGetUInt16("./t/", "k", &v, nullptr), c.backupThere ? 0 : KELCFG_ERR_NOT_FOUND)
                << c.name;
            EXPECT_EQ(v, c.backupThere ? 1 : 0) << c.name;
        } else {
            // A read does not make up a new store. With no backup to go back to, it reports that
            // there is no file and leaves v at 0.
            EXPECT_EQ(KelCfgGetUInt16("./t/", "k", &v, nullptr), c.backupThere ? 0 : KELCFG_ERR_NO_FILE)
                << c.name;
            EXPECT_EQ(v, c.backupThere ? 1 : 0) << c.name;
        }
        // The store file is missing at the end in one case only, a read without a backup. The torn
        // file does not stay under the store's name there either.
        EXPECT_EQ(Exists(Ini()), c.backupThere || c.nextIsWrite) << c.name;
        if (Exists(Ini())) {
            EXPECT_EQ(kelcfg_test::CheckStoreText(ReadFile(Ini())).error, "") << c.name;
        }
        // Both files go, so that the next Open() starts from a fresh store and not from this
        // case's backup.
        unlink(Ini().c_str());
        unlink(Bak().c_str());
    }
}

// No store file, and a file that is not a store under the backup's name:
// every change is refused naming the backup (the file whose content was
// refused, not the missing store file), and nothing is written.
TEST_F(KelCfgStore, AForeignBackupInPlaceOfAMissingStoreIsRefusedByItsName) {
    // The text is longer than the 10-byte torn file of the test above, so it is refused for its
    // content and not treated as a cut-off store.
    const std::string foreign = "an outside file, not a store, long enough to be read\n";
    WriteFile(Bak(), foreign);
    ::testing::internal::CaptureStdout();
    // Opening succeeds although no store file exists and the backup is foreign. The refusal comes
    // with the first change.
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(KelCfgSetUInt16("./t/", "k", 1), KELCFG_ERR_FAILED);
    // The second attempt must fail like the first: a refusal may leave nothing behind, such as a
    // new store file, that would let a later change through.
    EXPECT_EQ(KelCfgSetUInt16("./t/", "k", 2), KELCFG_ERR_FAILED);
    const std::string said = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("KELCFG: " + Bak() + " refused: not a store file"), std::string::npos) << said;
    // The store's own path may not appear in the output at all, since it would send the reader to
    // a file that is merely absent.
    EXPECT_EQ(said.find(Ini()), std::string::npos) << said;
    EXPECT_EQ(ReadFile(Bak()), foreign);
    EXPECT_FALSE(Exists(Ini()));
}

// Why a change failed is the first refusal of that change, not a later one
// of it nor one of an earlier change; a change that is made leaves none.
namespace first_cause {
// The hook is set as a plain function address and cannot capture anything, so the test passes it
// the two paths through these variables.
std::string ini, bak;
// Once the content is loaded (the backup refused as a FIFO): the backup's
// name is free again, and a folder stands under the store's name.
void PlantAfterLoad(int step) {
    // The hook gets a step number and acts at step 0 only, so the folder is planted once per
    // change.
    if (step != 0) return;
    ::unlink(bak.c_str());
    ::mkdir(ini.c_str(), 0750);
}
}  // namespace first_cause

TEST_F(KelCfgStore, AFailedChangeNamesItsOwnFirstCause) {
    ASSERT_EQ(Open(), 0);
    // The paths must be in place before the hook is set, because the hook uses them in the middle
    // of the change.
    first_cause::ini = Ini();
    first_cause::bak = Bak();
    ASSERT_EQ(::unlink(Ini().c_str()), 0);
    ::unlink(Bak().c_str());
    // A FIFO exists under the backup's name but is not a regular file, so loading refuses it. This
    // is the first cause that the change has to remember.
    ASSERT_EQ(::mkfifo(Bak().c_str(), 0600), 0);
    // One change, what it says on the standard output and why it failed.
    const auto change = [](std::uint16_t value, std::string* said) {
        ::testing::internal::CaptureStdout();
        // The result is kept in a variable because the captured output has to be fetched after the
        // call and before returning.
        const KelErr result = KelCfgSetUInt16("./t/", "k", value);
        *said = ::testing::internal::GetCapturedStdout();
        return result;
    };
    std::string said;
    kelcfg::ChangeHookSet(&first_cause::PlantAfterLoad);
    EXPECT_EQ(change(1, &said), KELCFG_ERR_FAILED);
    // The hook is removed right after the one change it is meant for; otherwise it would plant its
    // folder again in the changes below.
    kelcfg::ChangeHookSet(nullptr);
    EXPECT_NE(said.find("KELCFG: " + Ini() + " refused: a folder, not a file"), std::string::npos) << said;
    // Two refusals happened in this change. The later one, the folder under the store's name, is
    // in the output, but the recorded cause must still be the FIFO met while loading.
    EXPECT_EQ(kelcfg::StoreChangeFailure(), Bak() + " refused: not a regular file") << said;
    // The next change has a cause of its own: a sound store, a folder under
    // the backup's name.
    ASSERT_EQ(::rmdir(Ini().c_str()), 0);
    WriteFile(Ini(), kFresh);
    // This unlink must succeed although the hook removed the FIFO, so the failed change is
    // expected to have written a backup before it met the folder.
    ASSERT_EQ(::unlink(Bak().c_str()), 0);
    ASSERT_EQ(::mkdir(Bak().c_str(), 0750), 0);
    EXPECT_EQ(change(2, &said), KELCFG_ERR_FAILED);
    // The recorded cause now names the folder, which shows that the text of the first change was
    // not carried over into this one.
    EXPECT_EQ(kelcfg::StoreChangeFailure(), Bak() + " refused: a folder, not a file") << said;
    ASSERT_EQ(::rmdir(Bak().c_str()), 0);
    EXPECT_EQ(change(3, &said), 0) << said;
    // With the obstacle gone the change is made, and success clears the recorded cause.
    EXPECT_EQ(kelcfg::StoreChangeFailure(), "");
    std::uint16_t v = 0;
    EXPECT_EQ(KelCfgGetUInt16("./t/", "k", &v, nullptr), 0);
    EXPECT_EQ(v, 3);
}

TEST_F(KelCfgStore, EveryChangeKeepsABackupOfTheStateBefore) {
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(KelCfgSetString("./t/", "s", "short", 6), 0);
    std::string before = ReadFile(Ini());
    // The length of "short", the value stored so far. The size check in the loop takes it away and
    // adds the length of the new value.
    std::size_t oldLength = 5;
    // Growing and shrinking values leave no stale bytes; the backup is the state before.
    for (const char* value : {"a much longer value than before", "x", "", "middle sized"}) {
        // The size passed is the length plus the NUL. For the empty text it is 1, and the line is
        // still written, ending right after "STR0:".
        ASSERT_EQ(KelCfgSetString("./t/", "s", value, static_cast<std::uint16_t>(std::strlen(value) + 1)), 0);
        EXPECT_EQ(ReadFile(Bak()), before);
        const std::string now = ReadFile(Ini());
        EXPECT_NE(now.find(std::string("s==STR0:") + value + "\r\n"), std::string::npos);
        // Only the value may change the file's length. Going from "short" to the 31-character text
        // makes the file exactly 26 bytes longer; leftover bytes after a shorter value would break
        // the sum.
        EXPECT_EQ(now.size(), before.size() - oldLength + std::strlen(value));
        oldLength = std::strlen(value);
        EXPECT_EQ(kelcfg_test::CheckStoreText(now).error, "");
        before = now;
    }
    // A change whose backup or new content cannot be written is not made: a
    // folder where the backup goes, or a file size limit that the backup (the
    // content before) keeps and the new content passes.
    struct Blocker {
        // The text only labels a failure, while the flag chooses between the two ways to block the
        // write.
        const char* blocked;
        bool folder;
    };
    for (const Blocker& b : {Blocker{"a folder at the backup's name", true}, Blocker{"a size limit", false}}) {
        const std::string blocked = b.blocked;
        const bool folder = b.folder;
        const std::string was = ReadFile(Ini());
        if (folder) {
            unlink(Bak().c_str());
            ASSERT_EQ(mkdir(Bak().c_str(), 0700), 0);
        }
        rlimit before{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        // Going past the file size limit raises SIGXFSZ, which ends the process by default. With
        // the signal ignored, the write fails with an error that the store can report.
        void (*const xfsz)(int) = signal(SIGXFSZ, SIG_IGN);
        if (!folder) {
            rlimit limit = before;
            // The limit is exactly the present file size. The backup, a copy of that content, just
            // fits, while the new content is longer by the added line and does not.
            limit.rlim_cur = was.size();
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        }
        EXPECT_EQ(KelCfgSetUInt16("./t/", "n", 1), KELCFG_ERR_FAILED) << blocked;
        // The limit and the signal handler apply to the whole process, so they are put back before
        // anything else writes a file, including gtest's own output.
        setrlimit(RLIMIT_FSIZE, &before);
        signal(SIGXFSZ, xfsz);
        EXPECT_EQ(ReadFile(Ini()), was) << blocked;
        // The folder is removed so that the second pass is blocked by the size limit alone.
        if (folder) rmdir(Bak().c_str());
    }
}

TEST_F(KelCfgStore, WritePolicyOfASection) {
    struct Case {
        std::uint8_t policy;
        bool defaultStored;
        bool setWritten;
    };
    // Policy 0 stores both defaults and set values, policy 1 stores set values only, and policy 2
    // stores neither.
    const Case cases[] = {{0, true, true}, {1, false, true}, {2, false, false}};
    for (const Case& c : cases) {
        ASSERT_EQ(Open(), 0);
        // The policy is an ordinary key of the section it governs. It is written by path, before
        // the handle is opened and switched to mode 1.
        ASSERT_EQ(KelCfgSetUInt8("./trc/", "valuewritepolicy", c.policy), 0);
        KelCfgHdl h = nullptr;
        ASSERT_EQ(KelCfgSectionOpen("./trc/", &h), 0);
        // The handle follows the section's policy only in mode 1; without this call the defaults
        // would be stored in all three cases.
        ASSERT_EQ(KelCfgHdlSetWriteMode(h, 1), 0);
        std::uint16_t v = 0;
        const std::uint16_t def = 3;
        // The policy decides what reaches the file, not what the caller gets: the default 3 comes
        // back with result 0 even where it is not stored.
        EXPECT_EQ(KelCfgHdlGetUInt16(h, "level", &v, &def), 0);
        EXPECT_EQ(v, 3);
        // A write held back by policy 2 still returns 0, so the result does not tell the caller
        // whether the file changed.
        EXPECT_EQ(KelCfgHdlSetString(h, "name", "n", 2), 0);
        const std::string file = ReadFile(Ini());
        EXPECT_EQ(file.find("level==UI16:3 #default") != std::string::npos, c.defaultStored) << int(c.policy);
        EXPECT_EQ(file.find("name==STR0:n") != std::string::npos, c.setWritten) << int(c.policy);
        // Closing takes the handle's address and sets it to null.
        KelCfgSectionClose(&h);
        EXPECT_EQ(h, nullptr);
        unlink(Ini().c_str());
        unlink(Bak().c_str());
    }
    // Mode 0 (every handle's start) stores defaults whatever the policy; a missing
    // policy is itself stored as 0 with the default mark.
    ASSERT_EQ(Open(), 0);
    KelCfgHdl h = nullptr;
    ASSERT_EQ(KelCfgSectionCreate("./fresh/", &h), 0);
    ASSERT_EQ(KelCfgHdlSetWriteMode(h, 1), 0);
    EXPECT_NE(ReadFile(Ini()).find("(./fresh/)\r\nvaluewritepolicy==UI08:0 #default\r\n"), std::string::npos);
    KelCfgSectionClose(&h);
    // The handle is already null here, and closing it again is accepted and returns 0.
    EXPECT_EQ(KelCfgSectionClose(&h), 0);
    EXPECT_EQ(KelCfgSectionOpen("./absent/", &h), KELCFG_ERR_NOT_FOUND);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(KelCfgSectionExists("./absent/"), KELCFG_ERR_NOT_FOUND);
    unlink(Ini().c_str());
    unlink(Bak().c_str());
    // With the store and its backup both gone, the answer is that there is no file, which differs
    // from the missing section reported a few lines above.
    EXPECT_EQ(KelCfgSectionOpen("./fresh/", &h), KELCFG_ERR_NO_FILE);
}

TEST_F(KelCfgStore, CacheAndByteReadsFindTheSame) {
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(KelCfgSetUInt16("./kel/mgrs/kelcfg/", "cachesize_in_kb", 64), 0);
    // The new size takes effect when the store is opened, hence the second Open() after the write.
    ASSERT_EQ(Open(), 0);
    // 64 KB is 65536 bytes, one more than 16 bits can hold, so the multiplication has to be done
    // in a wider type than the stored UI16.
    EXPECT_EQ(kelcfg::CacheSizeGet(), 64u * 1024u);  // no 16-bit wrap to 0
    // The 40 keys are spread over 7 sections so that each search has to find the right one. For i
    // = 10, for example, "./s3/" gets k10 = 110.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(KelCfgSetUInt32(("./s" + std::to_string(i % 7) + "/").c_str(),
                                  ("k" + std::to_string(i)).c_str(), static_cast<std::uint32_t>(i * 11)),
                  0);
    }
    WriteFile(Ini(), ReadFile(Ini()) + "tail==UI08:1");  // a last line without line end
    // The sizes cover a cache larger than the file, none at all, one so small that lines fall
    // across its edges, and one exactly as long as the file.
    for (std::uint32_t cache : {64u * 1024u, 0u, 100u, static_cast<std::uint32_t>(ReadFile(Ini()).size())}) {
        kelcfg::CacheSizeSet(cache);
        for (int i = 0; i < 40; ++i) {
            std::uint32_t v = 0;
            EXPECT_EQ(KelCfgGetUInt32(("./s" + std::to_string(i % 7) + "/").c_str(),
                                      ("k" + std::to_string(i)).c_str(), &v, nullptr),
                      0)
                << cache;
            EXPECT_EQ(v, static_cast<std::uint32_t>(i * 11)) << cache;
        }
        std::uint16_t missing = 0;
        // A missing key makes the search run to its end, so this also checks that it stops
        // properly at each cache size and at the unfinished last line.
        EXPECT_EQ(KelCfgGetUInt16("./s1/", "nothere", &missing, nullptr), KELCFG_ERR_NOT_FOUND) << cache;
    }
}

// A read that finds the index of the last content held by another thread
// reads the file for itself through the read cache: in a store several
// cache sizes long it still finds the keys past the first cache-full.
TEST_F(KelCfgStore, AReadWhileTheIndexIsHeldFindsKeysPastTheFirstCacheFull) {
    std::string content = kelcfg_test::kFresh;
    // Both texts are 6 characters long, so only the digit of the first such value changes.
    content.replace(content.find("UI16:8"), 6, "UI16:1");  // a read cache of 1 KB
    content += "(./big/)\r\nfirst==UI32:1\r\n";
    // Each filler line takes 36 to 38 bytes, about 7.5 KB for all 200, which puts "last" several 1
    // KB cache-fulls behind "first".
    for (int i = 0; i < 200; ++i) content += "filler" + std::to_string(i) + "==STR0:" + std::string(20, 'x') + "\r\n";
    content += "last==UI32:4242\r\n";
    // This and the cache size check below guard the set-up: if the file fitted into one
    // cache-full, the test would pass without trying anything.
    ASSERT_GT(content.size(), 4u * 1024u);
    OpenWith(content);
    ASSERT_EQ(kelcfg::CacheSizeGet(), 1024u);
    std::uint32_t warm = 0;
    ASSERT_EQ(KelCfgGetUInt32("./big/", "first", &warm, nullptr), 0);  // the index is made
    // The returned object keeps the index held for as long as it lives, so it has to stay in scope
    // until the reader has finished.
    const auto held = kelcfg::ReadIndexHold();
    const std::uint64_t opensBefore = kelcfg::StoreFileOpenCount();
    struct Read {
        const char* key;
        KelErr result;
        std::uint32_t value;
    };
    const Read reads[] = {{"first", 0, 1}, {"last", 0, 4242}, {"nothere", KELCFG_ERR_NOT_FOUND, 0}};
    // The reads run in a second thread because the index must be held by another thread than the
    // one reading. The captured array outlives the thread, which is joined below.
    std::thread reader([&reads] {
        for (const Read& r : reads) {
            std::uint32_t v = 0;
            EXPECT_EQ(KelCfgGetUInt32("./big/", r.key, &v, nullptr), r.result) << r.key;
            EXPECT_EQ(v, r.value) << r.key;
        }
    });
    reader.join();
    // Three reads must have opened the file at least three times. Answers taken from the index
    // would not have raised the counter.
    EXPECT_GE(kelcfg::StoreFileOpenCount(), opensBefore + 3);  // each read went to the file
}

TEST_F(KelCfgStore, OpenFileRefusesWhatItCannotUse) {
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(KelCfgSetUInt8("./t/", "k", 1), 0);
    WriteFile(root_ + "/bad.ini", "not a store file at all, long enough\r\n");
    // The folder really exists, so "sub/store" is refused because a name may not contain a folder,
    // not because the path is missing.
    mkdir((root_ + "/sub").c_str(), 0750);
    struct Case {
        const char* what;
        std::string folder;
        std::string name;
    };
    const Case cases[] = {
        {"missing folder", root_ + "/nothere/", "store"},
        {"bad header", root_ + "/", "bad"},
        {"name with a folder", root_ + "/", "sub/store"},
        {"too long", root_ + "/", std::string(1020, 'n')},
        {"empty name", root_ + "/", ""},
    };
    // Only a result other than 0 is required here; which code each case returns is left open.
    for (const Case& c : cases) EXPECT_NE(KelCfgOpenFile(c.folder.c_str(), c.name.c_str()), 0) << c.what;
    EXPECT_NE(KelCfgOpenFile(nullptr, "x"), 0);
    // The store stays on its file.
    std::uint8_t v = 0;
    // A failed KelCfgOpenFile must not disturb the store in use: k is still read from the file
    // opened at the start.
    EXPECT_EQ(KelCfgGetUInt8("./t/", "k", &v, nullptr), 0);
    EXPECT_EQ(v, 1);
    // A folder in Windows form and without its separator still works.
    EXPECT_EQ(KelCfgOpenFile((root_ + "\\sub").c_str(), "printer.cfg"), 0);
    // The backslash has become "/" and a separator was added. The dot in "printer.cfg" is kept as
    // part of the name, so the file gets ".ini" after it.
    EXPECT_EQ(kelcfg::BasePathGet(), root_ + "/sub/printer.cfg");
    EXPECT_TRUE(Exists(root_ + "/sub/printer.cfg.ini"));
}

TEST_F(KelCfgStore, DefaultLocation) {
    const std::string bin = root_ + "/bin";
    mkdir(bin.c_str(), 0750);
    const std::string common = root_ + "/korvane/commondata/kelcfg";
    struct Case {
        const char* what;
        const char* ini;  // file made beside the program first (null: none)
        const char* bak;
        std::string program;
        KelErr result;
        std::string base;
    };
    // The rows show the order of choice: a store beside the program wins, then a backup beside it,
    // then the common folder. The ".exe" is dropped before "_kelcfg" is added, and a program name
    // of 41 characters fails where 40 still works.
    const Case cases[] = {
        {"program folder", "tool_kelcfg.ini", nullptr, bin + "/tool.exe", 0, bin + "/tool_kelcfg"},
        {"backup renamed", nullptr, "tool_kelcfg.bak", bin + "/tool", 0, bin + "/tool_kelcfg"},
        {"common folder", nullptr, nullptr, bin + "/other", 0, common},
        {"name over 40 bytes", nullptr, nullptr, bin + "/" + std::string(41, 'p'), KELCFG_ERR_FAILED, ""},
        {"name of 40 bytes", nullptr, nullptr, bin + "/" + std::string(40, 'p'), 0, common},
    };
    for (const Case& c : cases) {
        if (c.ini != nullptr) WriteFile(bin + "/" + c.ini, kFresh);
        if (c.bak != nullptr) WriteFile(bin + "/" + c.bak, kFresh);
        std::string base;
        EXPECT_EQ(kelcfg::DefaultBasePath(c.program, base), c.result) << c.what;
        EXPECT_EQ(base, c.base) << c.what;
        // Finding only a backup is not a pure lookup: the file is renamed to the store's name, so
        // the ".bak" must be gone afterwards.
        if (c.bak != nullptr) {
            EXPECT_TRUE(Exists(bin + "/tool_kelcfg.ini")) << c.what;
            EXPECT_FALSE(Exists(bin + "/" + c.bak)) << c.what;
        }
        // The program folder is emptied after each row, since a leftover tool_kelcfg.ini would
        // decide the next one. The star stands outside the quotes so that the shell expands it.
        std::system(("rm -f '" + bin + "'/*").c_str());
    }
}

// Runs in a fresh program (started by the next test): the store starts on
// first use at its default place.
TEST_F(KelCfgStore, FirstUseStartsAtTheDefaultPlace) {
    // In an ordinary run other tests may already have started the store in this process, so the
    // test does its work only when the variable marks the fresh program.
    if (std::getenv("KELCFG_DEFAULT_CHILD") == nullptr)
        GTEST_SKIP() << "runs inside DefaultPlaceInAFreshProgram";
    ASSERT_FALSE(kelcfg::StoreStarted());
    std::uint16_t v = 0;
    const std::uint16_t def = 2;
    // No Open() comes before this call: the accessor itself has to start the store, create the
    // file and store the default.
    ASSERT_EQ(KelCfgGetUInt16("./first/", "use", &v, &def), 0);
    EXPECT_EQ(kelcfg::BasePathGet(), root_ + "/korvane/commondata/kelcfg");
    const std::string ini = root_ + "/korvane/commondata/kelcfg.ini";
    EXPECT_EQ(ModeOf(ini), 0640u);
    EXPECT_EQ(ModeOf(root_ + "/korvane/commondata"), 0750u);
    EXPECT_NE(ReadFile(ini).find("(./first/)\r\nuse==UI16:2 #default\r\n"), std::string::npos);
    EXPECT_EQ(kelcfg_test::CheckStoreText(ReadFile(ini)).error, "");
    EXPECT_EQ(KelCfgInit(), 0);  // started once; a second call changes nothing
}

TEST_F(KelCfgStore, DefaultPlaceInAFreshProgram) {
    // The child is started with this variable set, so it can never reach the fork below and start
    // a child of its own.
    if (std::getenv("KELCFG_DEFAULT_CHILD") != nullptr) GTEST_SKIP();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The variable is set after the fork and so exists only in the child; the parent's later
        // tests do not see it.
        setenv("KELCFG_DEFAULT_CHILD", "1", 1);
        // On Linux /proc/self/exe is the running test program. Executing it replaces the forked
        // copy, so no store state is inherited. The filter has to match the suite and test name
        // exactly.
        execl("/proc/self/exe", "kelcfg_store_tests",
              "--gtest_filter=KelCfgStore.FirstUseStartsAtTheDefaultPlace", static_cast<char*>(nullptr));
        // Reached only if the program could not be started. _exit leaves without running the exit
        // handlers copied from the parent, and 127 makes the parent's check fail.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Both conditions are needed: the exit status has a meaning only if the child ended by itself
    // and not through a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(KelCfgStore, SemaphoreNamesFollowThePrivateNamespace) {
    // KOV_IPC_PREFIX must be set by now, since a std::string cannot be built from the null pointer
    // that getenv returns for a missing variable.
    const std::string prefix = std::getenv("KOV_IPC_PREFIX");
    EXPECT_EQ(kelcfg::SemaphoreNameReaders(), "/" + prefix + ".Q.KELCFG_READER_CNT");
    EXPECT_EQ(kelcfg::SemaphoreNameWakeup(), "/" + prefix + ".Q.KELCFG_WRITERLOCK");
    // Without the private namespace the names keep their form and only the letter after the prefix
    // changes, from Q to G.
    CQnPrivateNamespace::SetAvailable(false);
    EXPECT_EQ(kelcfg::SemaphoreNameReaders(), "/" + prefix + ".G.KELCFG_READER_CNT");
    // The switch is static and outlives this test, so it is set back for the tests that follow in
    // the same process.
    CQnPrivateNamespace::SetAvailable(true);
}

TEST_F(KelCfgStore, ThreadsWritingAtOnceLoseNothing) {
    kov::ScopedManualClock clock;  // lock polls jump instead of sleeping
    ASSERT_EQ(Open(), 0);
    constexpr int kThreads = 4;
    constexpr int kWrites = 12;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value: the loop goes on counting while the threads run, and each thread
        // needs its own number for its keys.
        threads.emplace_back([t] {
            for (int i = 0; i < kWrites; ++i) {
                // The threads share three sections but never a key, so they compete for the same
                // places in the file without overwriting each other. Thread 2 at i = 5 writes t2_5
                // = 205 into "./th/2/".
                const std::string section = "./th/" + std::to_string(i % 3) + "/";
                EXPECT_EQ(KelCfgSetUInt32(section.c_str(),
                                          ("t" + std::to_string(t) + "_" + std::to_string(i)).c_str(),
                                          static_cast<std::uint32_t>(t * 100 + i)),
                          0);
                // Each thread reads its key back at once, while the others are still writing, so a
                // write must be visible as soon as its call returns.
                std::uint32_t v = 0;
                EXPECT_EQ(
                    KelCfgGetUInt32(section.c_str(),
                                    ("t" + std::to_string(t) + "_" + std::to_string(i)).c_str(), &v, nullptr),
                    0);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    // The final check reads the file itself, after all threads have joined, so it sees what was
    // really stored and not what an accessor remembers.
    const kelcfg_test::CheckedStore checked = kelcfg_test::CheckStoreText(ReadFile(Ini()));
    ASSERT_EQ(checked.error, "");
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kWrites; ++i) {
            const std::string section = "./th/" + std::to_string(i % 3) + "/";
            // at() throws for a missing section or key, which gtest reports as a failure, so a
            // lost write cannot pass unnoticed.
            const auto& keys = checked.values.at(section);
            EXPECT_EQ(keys.at("t" + std::to_string(t) + "_" + std::to_string(i)),
                      "UI32:" + std::to_string(t * 100 + i));
        }
    }
    // Each reader must have signed off again; a count left above 0 would mean that a read ended
    // without giving up its place.
    EXPECT_EQ(kelcfg::ReaderCountGet(), 0);
}

TEST_F(KelCfgStore, IndependentParserAcceptsTheStoreAfterManyWrites) {
    ASSERT_EQ(Open(), 0);
    // The paths come unsorted, at different depths and partly in need of normalising: "./A/" and
    // "./a/" are the same section, and "./m-n/o p/" becomes "./mxn/oxp/".
    const char* sections[] = {"./z/", "./a/b/c/", "./kel/x/", "./A/", "./a/", "./m-n/o p/", "./kel/"};
    for (int i = 0; i < 30; ++i) {
        const char* s = sections[i % 7];
        const std::string key = "key" + std::to_string(i % 9);
        // The key number is i % 9, which also fixes i % 3, so a key keeps its kind throughout:
        // key0, key3 and key6 are strings, the others UI32.
        if (i % 3 == 0) {
            ASSERT_EQ(KelCfgSetString(s, key.c_str(), "v", 2), 0);
        } else {
            ASSERT_EQ(KelCfgSetUInt32(s, key.c_str(), static_cast<std::uint32_t>(i)), 0);
        }
        std::uint8_t b = 0;
        const std::uint8_t no = 0;
        // This read writes as well, because a missing flag is stored with its default. Reads and
        // sets therefore take turns in changing the file.
        ASSERT_EQ(KelCfgGetBool(s, ("flag" + std::to_string(i % 4)).c_str(), &b, &no), 0);
    }
    const kelcfg_test::CheckedStore checked = kelcfg_test::CheckStoreText(ReadFile(Ini()));
    EXPECT_EQ(checked.error, "");
    EXPECT_EQ(checked.sections.front(), "./");
    // This flag comes from i = 5, where i % 7 picks "./m-n/o p/" and i % 4 gives 1. It is found
    // under the normalised path and still carries the default mark.
    EXPECT_EQ(checked.values.at("./mxn/oxp/").at("flag1"), "BOOL:FALSE #default");
    // The backup must be a complete store too, as it takes the place of a damaged store file.
    EXPECT_EQ(kelcfg_test::CheckStoreText(ReadFile(Bak())).error, "");
}

}  // namespace
