// The framework linked into printgate, behind the request handlers: the
// configuration store takes ConfigValueSet (its result in errorCode, also a
// refusal), and the trace writer made at Init puts TrcPut lines into the
// shared trace buffer. The real engine of the service build runs behind.
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kel/code/code.h"
#include "printcore/engine/core/tests/engine_test_env.h"
#include "printgate/printgate_engine.h"
#include "printgate/printgate_framework.h"
#include "printgate/request_handlers.h"
#include "quarn/kelcfg/qn_config.h"

namespace linked_framework_test {

using namespace engine_test;
using printgate::Params;

class LinkedFrameworkTest : public EngineTest {
protected:
    // The service's Exit first: it closes its trace writer before the engine stops.
    void TearDown() override {
        while (handlers_.InitCount() > 0) Ask(Command(JposprinterZMQ::PrintcoreExit));
        EngineTest::TearDown();
    }
    Params Ask(const Params& request) {
        bool exitRequested = false;
        const std::string body = request.SerializeAsString();
        return handlers_.HandleBody(body.data(), body.size(), exitRequested);
    }
    static Params Command(JposprinterZMQ::CmdTypePrn cmd) {
        Params p;
        p.set_cmd(cmd);
        return p;
    }
    static Params ConfigValueSet(const std::string& section, const std::string& key, const std::string& value) {
        Params p = Command(JposprinterZMQ::PrintcoreConfigValueSet);
        p.add_strparam(section);
        p.add_strparam(key);
        p.add_strparam(value);
        return p;
    }
    static Params TrcPut(uint32_t severity, uint32_t source, uint32_t line, const char* text) {
        Params p = Command(JposprinterZMQ::PrintcoreTrcPut);
        p.add_uint32param(severity);
        p.add_uint32param(source);
        p.add_uint32param(line);
        if (text != nullptr) p.add_strparam(text);
        return p;
    }
    // Init of the service build on the test's store, through the protocol.
    void InitThroughProtocol() {
        Params preInit = Command(JposprinterZMQ::PrintcoreOptionalPreInit);
        preInit.add_strparam(StoreFile() + "*" + kTestOptions);
        ASSERT_EQ(Ask(preInit).errorcode(), 0);
        ASSERT_EQ(Ask(Command(JposprinterZMQ::PrintcoreInit)).errorcode(), 0);
    }
    // The records of the shared trace buffer with this source id.
    static std::vector<trc_test::Record> RecordsOf(std::uint32_t sourceId) {
        std::vector<trc_test::Record> out;
        CQnTrcWriter* writer = PrintcoreGlobalsGet().traceWriter;
        if (writer == nullptr || writer->GetHandle()->header == nullptr) return out;
        for (const auto& r : trc_test::ScanRing(writer->GetHandle()->header)) {
            if (r.fileId == sourceId) out.push_back(r);
        }
        return out;
    }

    printgate::PrintgateLinkedEngine engine_;
    printgate::PrintgateLinkedFramework framework_;
    printgate::UposPrinterRequestHandlers handlers_{engine_, framework_};
};

TEST_F(LinkedFrameworkTest, ConfigValueSetWritesTheStoreAndAnswersItsRefusal) {
    InitThroughProtocol();
    const Params stored = Ask(ConfigValueSet("./oemprinter/posprinter/driver/", "bitmappath", "/tmp/receipts/"));
    EXPECT_EQ(stored.errorcode(), 0);
    EXPECT_FALSE(stored.has_errortext());
    CQnString value;
    ASSERT_EQ(CQnConfig::GetString("./oemprinter/posprinter/driver/", "bitmappath", value, nullptr), 0);
    EXPECT_STREQ(value.GetText(), "/tmp/receipts/");
    // Any section and key are written; a key the store cannot hold is refused with its code.
    EXPECT_EQ(Ask(ConfigValueSet("./any/where/", "k", "v")).errorcode(), 0);
    EXPECT_EQ(Ask(ConfigValueSet("./oemprinter/", std::string(2000, 'k'), "v")).errorcode(), 100000);
}

// A store that cannot be written: ConfigValueSet keeps its 100000 and its
// errorText names the store's file and the cause, a write that fails for
// want of room (a file-size limit of one byte on this process: "File too
// large", the same road as "No space left on device") and the store folder
// planted as a link. Mended, the store takes the value with no text.
TEST_F(LinkedFrameworkTest, ConfigValueSetOnAStoreThatCannotBeWrittenNamesTheFileAndTheCause) {
    InitThroughProtocol();
    const std::string folder = (root_ / "korvane" / "commondata").string();
    const std::string moved = (root_ / "moved").string();
    struct Case {
        const char* label;
        std::function<void()> spoil, mend;
        std::string errorText;
    };
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    const Case cases[] = {
        {"a write past the room",
         [&] {
             ::signal(SIGXFSZ, SIG_IGN);
             const rlimit tiny{1, before.rlim_max};
             ::setrlimit(RLIMIT_FSIZE, &tiny);
         },
         [&] {
             ::setrlimit(RLIMIT_FSIZE, &before);
             ::signal(SIGXFSZ, SIG_DFL);
         },
         folder + "/engine.bak cannot be written: File too large"},
        {"the store folder planted as a link",
         [&] {
             fs::rename(folder, moved);
             fs::create_directory_symlink(moved, folder);
         },
         [&] {
             fs::remove(folder);
             fs::rename(moved, folder);
         },
         folder + "/engine.ini refused: a symbolic link on the way"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.spoil();
        const Params refused = Ask(ConfigValueSet("./any/where/", "k", c.label));
        c.mend();
        EXPECT_EQ(refused.errorcode(), 100000);
        EXPECT_EQ(refused.errortext(), c.errorText);
        // A key the store refuses before it writes fails with no cause of
        // the write before it.
        const Params overlong = Ask(ConfigValueSet("./any/where/", std::string(2000, 'k'), "v"));
        EXPECT_EQ(overlong.errorcode(), 100000);
        EXPECT_FALSE(overlong.has_errortext()) << overlong.errortext();
        const Params stored = Ask(ConfigValueSet("./any/where/", "k", c.label));
        EXPECT_EQ(stored.errorcode(), 0);
        EXPECT_FALSE(stored.has_errortext());
    }
}

// ConfigValueSet writes every value as a text: each key the engine reads as
// a number or a truth is read from that text, and a text the engine could
// not read so is refused with 106 naming the key, the stored value kept.
TEST_F(LinkedFrameworkTest, NumericSettingsGivenAsTextAreReadByTheEngineOrRefused) {
    InitThroughProtocol();
    struct Case {
        std::string section;
        std::string key;
        CQnConfig::Type type;
        const char* text;
        std::int64_t value;  // what the engine reads of text
        const char* refused;
    };
    std::vector<Case> cases = {
        {PRINTCORE_SECTION_DRIVER, "maxbitmapbytes", CQnConfig::kTypeUInt32, "200000", 200000, "200 kB"},
        {PRINTCORE_SECTION_DRIVER, "tracelevel", CQnConfig::kTypeUInt32, "0x10", 16, "-1"},
        {PRINTCORE_SECTION_DRIVER, "forceframes", CQnConfig::kTypeBool, "true", 1, "yes"},
        {PRINTCORE_SECTION_OEMPRINTER, "legacy_level1", CQnConfig::kTypeUInt16, "3", 3, "70000"},
        {PrinterSection() + "/", "ticket_paper_width_dots", CQnConfig::kTypeUInt16, "400", 400, "4OO"},
        {PrinterSection() + "/", "linerless_blackmark_top_label_gap_value", CQnConfig::kTypeUInt8, "7", 7, "256"},
    };
    // Every printer key the engine reads as a number, by its plain name.
    for (int key = 0; key <= static_cast<int>(PrintcoreKey::HardwareType); ++key) {
        const PrintcoreKeyDef& def = PrintcoreKeyDefGet(static_cast<PrintcoreKey>(key));
        if (def.type == CQnConfig::kTypeString) continue;
        const bool negative = def.type == CQnConfig::kTypeInt16;
        cases.push_back({PrinterSection() + "/", def.name, def.type, negative ? "-12" : "12", negative ? -12 : 12,
                         "12 dots"});
    }
    for (const Case& c : cases) {
        const std::string name = c.section + c.key;
        const Params stored = Ask(ConfigValueSet(c.section, c.key, c.text));
        ASSERT_EQ(stored.errorcode(), 0) << name << ": " << stored.errortext();
        CQnString text;
        ASSERT_EQ(CQnConfig::GetString(c.section.c_str(), c.key.c_str(), text, nullptr), 0) << name;
        EXPECT_STREQ(text.GetText(), c.text) << name << " is stored as the text given";
        const auto engineReads = [&c]() -> std::int64_t {
            PrintcoreConfigStore& store = PrintcoreConfigStoreGet();
            const CQnString section(c.section.c_str()), key(c.key.c_str());
            // The engine's read of the kind: its value, or -1000 when it fails.
            const auto read = [&](auto value, auto get) -> std::int64_t {
                return (store.*get)(section, key, value, nullptr) == 0 ? static_cast<std::int64_t>(value) : -1000;
            };
            switch (c.type) {
                case CQnConfig::kTypeUInt8: return read(std::uint8_t{99}, &PrintcoreConfigStore::GetUInt8);
                case CQnConfig::kTypeInt16: return read(std::int16_t{99}, &PrintcoreConfigStore::GetInt16);
                case CQnConfig::kTypeUInt16: return read(std::uint16_t{99}, &PrintcoreConfigStore::GetUInt16);
                case CQnConfig::kTypeUInt32: return read(std::uint32_t{99}, &PrintcoreConfigStore::GetUInt32);
                case CQnConfig::kTypeBool: return read(false, &PrintcoreConfigStore::GetBool);
                default: return -1000;
            }
        };
        EXPECT_EQ(engineReads(), c.value) << name;
        const Params refused = Ask(ConfigValueSet(c.section, c.key, c.refused));
        EXPECT_EQ(refused.errorcode(), 106) << name << " = " << c.refused;
        EXPECT_NE(refused.errortext().find(c.key), std::string::npos) << refused.errortext();
        EXPECT_NE(refused.errortext().find(c.refused), std::string::npos) << refused.errortext();
        EXPECT_EQ(engineReads(), c.value) << name << " keeps its value after a refusal";
    }
    // Texts, and keys the engine does not read, are taken as they are.
    EXPECT_EQ(Ask(ConfigValueSet(PrinterSection() + "/", "hw_type", "any text")).errorcode(), 0);
    EXPECT_EQ(Ask(ConfigValueSet("./any/where/", "maxbitmapbytes", "much")).errorcode(), 0);
    EXPECT_EQ(Ask(ConfigValueSet(PrinterSection() + "/sub/", "paper_type", "many")).errorcode(), 0);
    const Params refusal = Ask(ConfigValueSet(PRINTCORE_SECTION_DRIVER, "maxbitmapbytes", "200 kB"));
    EXPECT_EQ(refusal.errortext(), "ConfigValueSet: maxbitmapbytes takes a number from 0 to 4294967295, not \"200 kB\"");
}

// The bitmap bound given through the protocol holds: a call whose bitmaps
// pass it is refused, naming the key.
TEST_F(LinkedFrameworkTest, ABitmapBoundGivenThroughTheProtocolHolds) {
    InitThroughProtocol();
    const std::filesystem::path bitmaps = root_ / "dumps" / "bitmaps";
    std::filesystem::create_directories(bitmaps);
    ASSERT_EQ(Ask(ConfigValueSet(PRINTCORE_SECTION_DRIVER, "bitmappath", bitmaps.string() + "/")).errorcode(), 0);
    ASSERT_EQ(Ask(ConfigValueSet(PRINTCORE_SECTION_DRIVER, "maxbitmapbytes", "72000")).errorcode(), 0);
    constexpr std::uint32_t h = 0;
    OpenInstance(h);
    ClaimInstance(h, true);  // the virtual printer, whose output is its bitmap files
    std::uint32_t handle = h;
    PrintcoreInstanceAt(h).deviceEnabled = 1;
    CQnString text;
    ASSERT_EQ(PrintcoreConfigCache::Load(&handle, text), 0) << text.GetText();
    EXPECT_EQ(PrintcoreInstanceAt(h).configCache.maxBitmapBytes, 72000u);
    std::string lines;
    for (int i = 0; i < 3000; ++i) lines += "x\n";
    std::int32_t extended = 0;
    EXPECT_EQ(PrintcorePrintNormal(&handle, lines.data(), static_cast<std::uint32_t>(lines.size()), &extended, text),
              106);
    EXPECT_NE(std::string(text.GetText()).find("maxbitmapbytes"), std::string::npos) << text.GetText();
    EXPECT_TRUE(std::filesystem::is_empty(bitmaps)) << "nothing of the refused call is written";
}

TEST_F(LinkedFrameworkTest, TrcPutWritesIntoTheSharedTraceBufferOnceInitOpenedIt) {
    EXPECT_EQ(Ask(TrcPut(3, 50327891, 17, "before Init")).errorcode(), 100002);
    InitThroughProtocol();
    ASSERT_TRUE(handlers_.HasTraceWriter());
    const auto opened = RecordsOf(printgate::kInitTraceSourceId);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].text, "JposPrinterZMQ WIN");
    EXPECT_EQ(opened[0].line, printgate::kInitTraceLine);

    const Params written = Ask(TrcPut(3, 50327891, 17, "a line of the service object"));
    EXPECT_EQ(written.errorcode(), 0);
    EXPECT_FALSE(written.has_errortext());
    EXPECT_EQ(Ask(TrcPut(3, 50327891, 18, nullptr)).errorcode(), 100003);
    const auto lines = RecordsOf(50327891);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "a line of the service object");
    EXPECT_EQ(lines[0].line, 17);
    EXPECT_EQ(lines[0].flags & 0xF, 3);

    // The service build's start installed QR Code, CodaBar and Aztec Code.
    for (TYcodeType type : {17, 18, 19}) {
        TYcodeDef* def = nullptr;
        EXPECT_EQ(CodeDefGet(type, &def), 0) << type;
    }
    EXPECT_EQ(Ask(Command(JposprinterZMQ::PrintcoreExit)).errorcode(), 0);
    EXPECT_FALSE(handlers_.HasTraceWriter());
    EXPECT_EQ(Ask(TrcPut(3, 50327891, 19, "after Exit")).errorcode(), 100002);
}

}  // namespace linked_framework_test
