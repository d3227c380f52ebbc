// The framework linked into printgate, behind the request handlers: the
// configuration store takes ConfigValueSet (its result in errorCode, also a
// refusal), and the trace writer made at Init puts TrcPut lines into the
// shared trace buffer. The real engine of the service build runs behind.
#include <string>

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
