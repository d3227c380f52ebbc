// QR Code, Aztec Code and CodaBar of the service build: option mapping with a
// scripted kit, module placement at four angles, quiet zones, fit tests,
// refusals, memory hooks, CodaBar patterns, check character and widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kel/code/service/code_codabar.h"
#include "kel/code/service/code_kit.h"
#include "kel/code/service/code_service.h"
#include "kel/code/service/tests/code_service_env.h"
#include "kel/mem/mem.h"
#include "kel/mem/mem_service.h"
#include "kel/init/kel_init.h"
#include "kel/trace/trace.h"

namespace svc_test_kit {

// Registered while statics are initialised, so that its SetUp runs once before the first test of
// the program. GoogleTest owns the environment and deletes it; the pointer exists only to give the
// call an initialiser to run in.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new CodeServiceEnv);

// ---------------------------------------------------------------- scripted kit
struct Script {
    // Calls in the order they arrive, each as the name followed by its arguments. Booleans appear
    // as 0 or 1 and the module width is cut to a whole number. The tests compare whole strings, so
    // a change of spelling here has to be followed in their tables.
    std::vector<std::string> calls;  // "BCSet_QR_ECLevel 1" and the like
    std::vector<std::string> rows;   // handed to the row callback
    std::string text;                // what BCSetText received
    BCErr createResult = BC_OK;
    BCErr drawResult = BC_OK;
    BCDrawRowFn fn = nullptr;
    void* cbData = nullptr;
    // Raised by BCAlloc and lowered by BCFree. TearDown expects 0 after every test of the fixture,
    // so a handler path that keeps a handle fails even in a test that looks at something else.
    int liveHandles = 0;
};
// The kit is a table of plain function pointers, so its lambdas cannot capture anything. What they
// record and what they should answer therefore has to be global; SetUp replaces it before each
// test.
Script g_script;
// Only its address matters: it is the non-null handle that BCAlloc gives out. Nothing reads the
// value.
int g_handleTarget = 0;

BCErr Log(const std::string& call) {
    g_script.calls.push_back(call);
    return BC_OK;
}
BCErr LogInt(const char* name, long v) { return Log(std::string(name) + " " + std::to_string(v)); }

// The entries are matched to CodeKit's members by position. Many neighbours share the signature
// (BCHandle, int), so two swapped entries would still compile and simply record their calls under
// each other's name.
constexpr CodeKit kScripted{
    [](const BCMemoryFunctions*) { return Log("BCSetMemoryFunctions"); },
    [] { return Log("BCInitLibrary"); },
    [] { return Log("BCDeInitLibrary"); },
    [](int* a, int* b, int* c, int* d, const char** e) {
        *a = 9, *b = 8, *c = 7, *d = 6, *e = "today";
        // Four different numbers show which output ends up where: the version trace must read
        // V9.8.7, Rev. 6, Build date today. This call is not recorded.
        return BC_OK;
    },
    [](BCHandle* h) {
        *h = reinterpret_cast<BCHandle>(&g_handleTarget);
        ++g_script.liveHandles;
        return Log("BCAlloc");
    },
    [](BCHandle) {
        --g_script.liveHandles;
        return Log("BCFree");
    },
    [](BCHandle, int v) { return LogInt("BCSetEncodingMode", v); },
    [](BCHandle, bool v) { return LogInt("BCSetTranslateEsc", v); },
    [](BCHandle, int v) { return LogInt("BCSetSizeMode", v); },
    [](BCHandle, double v) { return LogInt("BCSetModWidthN", static_cast<long>(v)); },
    [](BCHandle, int v) { return LogInt("BCSetBCType", v); },
    [](BCHandle, int v) { return LogInt("BCSet_QR_Version", v); },
    [](BCHandle, int v) { return LogInt("BCSet_QR_Format", v); },
    [](BCHandle, int v) { return LogInt("BCSet_QR_ECLevel", v); },
    [](BCHandle, int v) { return LogInt("BCSet_QR_Mask", v); },
    [](BCHandle, bool v) { return LogInt("BCSet_QR_KanjiChineseCompaction", v); },
    [](BCHandle, int v, int w) { return Log("BCSet_Aztec_Format " + std::to_string(v) + " " + std::to_string(w)); },
    [](BCHandle, int v) { return LogInt("BCSet_Aztec_ErrorCorrection", v); },
    [](BCHandle, int v) { return LogInt("BCSet_Aztec_Size", v); },
    [](BCHandle, const char* t, int n) {
        // Copied at once and by length, because the handler may hand over a temporary GS1 copy
        // that is freed before the test looks at the text.
        g_script.text.assign(t, static_cast<std::size_t>(n));
        return Log("BCSetText");
    },
    [](BCHandle) {
        Log("BCCreate");
        return g_script.createResult;
    },
    [](BCHandle, BCDrawRowFn fn) {
        g_script.fn = fn;
        return Log("BCSetFuncDrawRow");
    },
    [](BCHandle, void* data) {
        g_script.cbData = data;
        return Log("BCSetFuncCBData");
    },
    [](BCHandle, void*, const BCRect* r) {
        Log("BCDrawCB " + std::to_string(r->left) + "," + std::to_string(r->top) + "," + std::to_string(r->right) +
            "," + std::to_string(r->bottom));
        // A scripted drawing error comes back before the first row, so the handler meets the
        // failure without having received a matrix.
        if (g_script.drawResult != BC_OK) return g_script.drawResult;
        for (std::size_t i = 0; i < g_script.rows.size(); ++i) {
            const std::string& row = g_script.rows[i];
            // A result other than 0 from the row callback stops the drawing with BC_E_ABORT. In
            // this way a callback that cannot take a row makes the whole draw call fail.
            if (g_script.fn(g_script.cbData, static_cast<int>(i), row.c_str(), static_cast<int>(row.size())) != 0)
                return BC_E_ABORT;
        }
        return BC_OK;
    },
};

// An asymmetric 5 x 5 matrix: a wrong turn or mirror shows.
const std::vector<std::string> kRows = {
    "AA..A",
    "A....",
    "..A..",
    "....A",
    "A.AAA",
};

// Runs the real handlers over the scripted kit. Each test starts with an empty call list,
// successful results and the matrix kRows, and may change the script before it sends a message.
class Scripted : public ::testing::Test {
protected:
    void SetUp() override {
        g_script = Script{};
        g_script.rows = kRows;
        // This exchanges only the function table. The started state from the environment's
        // installation remains, which is why the tests can open symbols without starting the kit
        // themselves.
        CodeKitSet(&kScripted);
    }
    void TearDown() override {
        EXPECT_EQ(g_script.liveHandles, 0);
        // Null selects the libzint kit again, so that tests outside this fixture do not run into
        // the script.
        CodeKitSet(nullptr);
    }
    bool Called(const std::string& call) const {
        return std::find(g_script.calls.begin(), g_script.calls.end(), call) != g_script.calls.end();
    }
    bool CalledStartingWith(const std::string& prefix) const {
        return std::any_of(g_script.calls.begin(), g_script.calls.end(),
                           [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    }
    // The length field stays 0, so the handlers measure the text themselves. The room of 190 x 190
    // dots easily holds the 5-module matrix, which is 15 dots wide at 3 dots a module. Every field
    // not set here is zero, and the data must outlive the block.
    static TYcodeBlk Block(TYcodeType type, const char* data, TYgrPort* port) {
        TYcodeBlk b{};
        b.codeID = type;
        b.codeStr = const_cast<char*>(data);
        b.codeDots = 3;
        b.codeRect = TYgrRect{10, 10, 200, 200};
        b.grafHdl = port;
        return b;
    }
    // A block of "DATA" with the options an option table sets (the field of
    // its own each table sets after); the kit calls so far are forgotten.
    static TYcodeBlk OptionBlock(TYcodeType type, int corr, int version, std::uint32_t flags) {
        // Needed because the option tests run several cases in one test. Without it the
        // "BCSet_QR_ECLevel 1" of the first QR case would satisfy the last case, which expects the
        // same string.
        g_script.calls.clear();
        TYcodeBlk b = Block(type, "DATA", nullptr);
        b.codeCorrLevel = static_cast<std::int16_t>(corr);
        b.codeVersion = static_cast<std::int16_t>(version);
        b.codeFlags = flags;
        return b;
    }
};

// The trace lines written at trace level 3 from its making until Stop (or
// its end); Stop puts the trace back to its settings from no arguments.
struct TraceLines {
    std::vector<std::string> lines;
    // Makes Stop harmless when repeated: the tests call it before their checks, and the destructor
    // calls it again.
    bool capturing = true;

    TraceLines() {
        KelInitArgClear();
        // The argument has to be in place before TraceInit, which applies it.
        KelInitArgParse("--kel-trace-level 3");
        TraceInit();
        // The capture function is a plain pointer, so the vector travels as its context. That
        // address belongs to this object, which is why copying is deleted.
        TraceCaptureSet([](std::uint16_t, std::int16_t, const char* m, void* ctx) {
            static_cast<std::vector<std::string>*>(ctx)->push_back(m);
        }, &lines);
    }
    TraceLines(const TraceLines&) = delete;
    TraceLines& operator=(const TraceLines&) = delete;
    ~TraceLines() { Stop(); }

    void Stop() {
        if (!capturing) return;
        capturing = false;
        // The capture is taken off first, so that nothing is written to the vector while the trace
        // settings are put back.
        TraceCaptureSet(nullptr, nullptr);
        KelInitArgClear();
        TraceInit();
    }
};

// ---------------------------------------------------------------- option mapping
TEST_F(Scripted, QrOptionsReachTheKitMapped) {
    // Values outside the accepted range fall back instead of being refused: correction 7 and -1
    // become 1, mask 9 and -2 become -1, version 41 and -3 become 0. The edges pass unchanged:
    // correction 0 and 3, mask 0 and 7, version 1 and 40. CODE_GS1 turns the format from 0 to 1.
    const struct {
        int corr, mask, version;
        std::uint32_t flags;
        std::vector<std::string> want;
        bool sizeMode;
    } cases[] = {
        {7, 9, 41, 0, {"BCSet_QR_ECLevel 1", "BCSet_QR_Mask -1", "BCSet_QR_Version 0", "BCSet_QR_Format 0"}, false},
        {0, 7, 0, 0, {"BCSet_QR_ECLevel 0", "BCSet_QR_Mask 7", "BCSet_QR_Version 0"}, true},
        {2, -1, 40, 0, {"BCSet_QR_ECLevel 2", "BCSet_QR_Mask -1", "BCSet_QR_Version 40"}, false},
        {3, 0, 1, 0, {"BCSet_QR_ECLevel 3", "BCSet_QR_Mask 0", "BCSet_QR_Version 1"}, false},
        {-1, -2, -3, CODE_GS1, {"BCSet_QR_ECLevel 1", "BCSet_QR_Mask -1", "BCSet_QR_Version 0", "BCSet_QR_Format 1"}, false},
    };
    for (const auto& c : cases) {
        TYcodeBlk b = OptionBlock(CODE_TYPE_QR, c.corr, c.version, c.flags);
        b.codeMask = static_cast<std::int16_t>(c.mask);
        ASSERT_EQ(CodeDef(&b, TYcodeMsg::Open), 0);
        for (const std::string& w : c.want) EXPECT_TRUE(Called(w)) << w << " version " << c.version;
        // The size mode follows the block's own version, not the mapped one. Versions 41 and -3
        // also reach the kit as 0, yet only the case whose codeVersion is 0 may set the size mode
        // and the module width.
        EXPECT_EQ(Called("BCSetSizeMode 1"), c.sizeMode) << c.version;
        EXPECT_EQ(Called("BCSetModWidthN 508"), c.sizeMode) << c.version;
        EXPECT_TRUE(Called("BCSetBCType 58"));
        EXPECT_TRUE(Called("BCSetEncodingMode 1"));
        EXPECT_TRUE(Called("BCSetTranslateEsc 0"));
        EXPECT_TRUE(Called("BCSet_QR_KanjiChineseCompaction 0"));
        EXPECT_EQ(CodeDef(&b, TYcodeMsg::Close), 0);
        EXPECT_EQ(b.dataPtr, nullptr);
    }
}

TEST_F(Scripted, Gs1DataReachTheKitWithGroupSeparators) {
    const std::string data = CodeTestGs1("^0109501101530003^10AB");
    for (TYcodeType type : {CODE_TYPE_QR, CODE_TYPE_AZTEC}) {
        TYcodeBlk b = Block(type, data.c_str(), nullptr);
        b.codeFlags = CODE_GS1;
        ASSERT_EQ(CodeDef(&b, TYcodeMsg::Open), 0);
        // Both FNC1 marks become GS characters, including the leading one; dropping it would be
        // the kit's business. The literals are split after \x1d because a hexadecimal escape would
        // otherwise swallow the digits that follow.
        EXPECT_EQ(g_script.text, "\x1d" "0109501101530003\x1d" "10AB");
        CodeDef(&b, TYcodeMsg::Close);
        // Without the GS1 format the bytes go as they are.
        b.codeFlags = 0;
        ASSERT_EQ(CodeDef(&b, TYcodeMsg::Open), 0);
        EXPECT_EQ(g_script.text, data);
        CodeDef(&b, TYcodeMsg::Close);
    }
}

TEST_F(Scripted, AztecOptionsReachTheKitMapped) {
    // Correction is taken from 0 to 89 and size from 0 to 33; 95, 34 and -1 fall back to 23 and 0.
    // Versions 2 and 3 give formats 1 and 2. With version 0 the CODE_GS1 flag selects format 1,
    // but the last case shows that version 4 gives format 0 in spite of the flag.
    const struct {
        int corr, size, version;
        std::uint32_t flags;
        std::vector<std::string> want;
    } cases[] = {
        {95, 34, 0, 0, {"BCSet_Aztec_ErrorCorrection 23", "BCSet_Aztec_Size 0", "BCSet_Aztec_Format 0 0"}},
        {-1, -1, 0, CODE_GS1, {"BCSet_Aztec_ErrorCorrection 23", "BCSet_Aztec_Size 0", "BCSet_Aztec_Format 1 0"}},
        {0, 33, 2, 0, {"BCSet_Aztec_ErrorCorrection 0", "BCSet_Aztec_Size 33", "BCSet_Aztec_Format 1 0"}},
        {89, 1, 3, 0, {"BCSet_Aztec_ErrorCorrection 89", "BCSet_Aztec_Size 1", "BCSet_Aztec_Format 2 0"}},
        {50, 0, 4, CODE_GS1, {"BCSet_Aztec_ErrorCorrection 50", "BCSet_Aztec_Format 0 0"}},
    };
    for (const auto& c : cases) {
        TYcodeBlk b = OptionBlock(CODE_TYPE_AZTEC, c.corr, c.version, c.flags);
        b.codeSymbolSize = static_cast<std::int16_t>(c.size);
        ASSERT_EQ(CodeDef(&b, TYcodeMsg::Open), 0);
        for (const std::string& w : c.want) EXPECT_TRUE(Called(w)) << w;
        EXPECT_TRUE(Called("BCSetSizeMode 1"));
        EXPECT_TRUE(Called("BCSetBCType 92"));
        // Logged as left, top, right, bottom. The rectangle is the same in every case and has
        // nothing to do with codeRect, since the rows come back through the callback and are
        // placed later by the painter.
        EXPECT_TRUE(Called("BCDrawCB 0,30000,50000,0"));
        // The kit handle is gone once OPEN has the rows.
        EXPECT_EQ(g_script.liveHandles, 0);
        CodeDef(&b, TYcodeMsg::Close);
    }
}

TEST_F(Scripted, KitStartsOnceAndTracesItsVersion) {
    // The kit was started before this test replaced the table, so the started state does not
    // depend on which table is set.
    EXPECT_TRUE(CodeKitStarted());
    TraceLines trace;
    const std::vector<std::string>& lines = trace.lines;
    CodeKitStop();
    // A repeated stop or start must not reach the library again, hence the counts of exactly one
    // below although each function is called twice.
    CodeKitStop();  // only once
    CodeKitStart();
    CodeKitStart();
    trace.Stop();
    EXPECT_EQ(std::count(g_script.calls.begin(), g_script.calls.end(), "BCDeInitLibrary"), 1);
    EXPECT_EQ(std::count(g_script.calls.begin(), g_script.calls.end(), "BCInitLibrary"), 1);
    EXPECT_TRUE(Called("BCSetMemoryFunctions"));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "\nTBarCode Library V9.8.7, Rev. 6, Build date today"), lines.end());
    // Back to the libzint kit for the other tests.
    CodeKitStop();
    // The null table has to be set between the stop and the start. As the started state survives
    // CodeKitSet, a start made under the scripted table would leave libzint without its own
    // initialisation.
    CodeKitSet(nullptr);
    CodeKitStart();
    CodeKitSet(&kScripted);
}

// ---------------------------------------------------------------- placement
struct Expected {
    // One byte for each dot, row after row, with w as the row length. Square does not check its
    // range, so the modules of a case must lie inside the canvas.
    std::vector<std::uint8_t> dots;
    int w;
    explicit Expected(int width, int height) : dots(static_cast<std::size_t>(width * height), 0), w(width) {}
    void Square(int left, int top, int d) {
        for (int y = top; y < top + d; ++y)
            for (int x = left; x < left + d; ++x) dots[static_cast<std::size_t>(y * w + x)] = 1;
    }
};

// Module (r, c) squares by the placement rule, offsets xo, yo in modules.
Expected Modules(const std::vector<std::string>& rows, const TYgrRect& rect, int d, int angle, int xo, int yo,
                 int width, int height) {
    Expected e(width, height);
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        for (int c = 0; c < static_cast<int>(rows[r].size()); ++c) {
            if (rows[r][c] != 'A') continue;
            // The right and bottom edges of a rectangle are exclusive, and Square wants a top left
            // corner, so these edges lose one more d. Take the room {12, 9, 150, 140}, d = 3, no
            // offsets and the dark module (0, 1): its corner is (15, 9) at angle 0, (147, 12) at
            // angle 1, (144, 137) at angle 2 and (12, 134) at angle 3.
            switch (angle) {
                case 0: e.Square(rect.left + (xo + c) * d, rect.top + (yo + r) * d, d); break;
                case 1: e.Square(rect.right - (yo + r) * d - d, rect.top + (xo + c) * d, d); break;
                case 2: e.Square(rect.right - (xo + c) * d - d, rect.bottom - (yo + r) * d - d, d); break;
                default: e.Square(rect.left + (yo + r) * d, rect.bottom - (xo + c) * d - d, d); break;
            }
        }
    }
    return e;
}

// Compares every dot of the canvas, so a stray dot outside the symbol fails as surely as a missing
// module. The mismatches are counted to give one message instead of thousands. Both images must
// have the same size.
void ExpectCanvas(const CodeServiceCanvas& canvas, const Expected& e, const std::string& what) {
    int wrong = 0;
    for (int y = 0; y < canvas.Height(); ++y)
        for (int x = 0; x < canvas.Width(); ++x)
            if (canvas.Dot(x, y) != (e.dots[static_cast<std::size_t>(y * e.w + x)] != 0)) ++wrong;
    EXPECT_EQ(wrong, 0) << what;
}

TEST_F(Scripted, ModulesLandWhereTheAngleAndTheQuietZonesPutThem) {
    // QR: 4 modules right with the left quiet zone, 4 down with the top one;
    // Aztec: 1 module each.
    const std::uint32_t flagSets[] = {0, CODE_RUHEL, CODE_RUHER, CODE_RUHET | CODE_RUHEB,
                                      CODE_RUHEL | CODE_RUHET | CODE_RUHER | CODE_RUHEB};
    for (TYcodeType type : {CODE_TYPE_QR, CODE_TYPE_AZTEC}) {
        const int quiet = type == CODE_TYPE_QR ? 4 : 1;
        // The sets include right and bottom zones without their partners, because those flags must
        // not move any module; they only make the symbol larger.
        for (std::uint32_t flags : flagSets) {
            for (int angle = 0; angle < 4; ++angle) {
                const std::string what = std::string(CodeIdName(type)) + " flags " + std::to_string(flags) +
                                         " angle " + std::to_string(angle);
                CodeServiceCanvas canvas(160, 160);
                TYcodeBlk b = Block(type, "DATA", &canvas.port);
                b.codeRect = TYgrRect{12, 9, 150, 140};
                b.codeDots = 3;
                b.codeAngle = static_cast<std::uint16_t>(angle);
                b.codeFlags = flags;
                ASSERT_EQ(CodePaint(&b), 0) << what;
                // Offsets belong to the unturned symbol and turn with it. At angle 1 a left quiet
                // zone of QR pushes the modules down the page: module (0, 0) starts at y = 9 + 4 x
                // 3 = 21 instead of 9.
                const int xo = (flags & CODE_RUHEL) != 0 ? quiet : 0;
                const int yo = (flags & CODE_RUHET) != 0 ? quiet : 0;
                ExpectCanvas(canvas, Modules(kRows, b.codeRect, 3, angle, xo, yo, 160, 160), what);
                EXPECT_EQ(b.dataPtr, nullptr);
            }
        }
    }
}

TEST_F(Scripted, PortsWithoutA1BitBitmapGetTheSameModules) {
    // An 8-bit palette device: the dark runs go through the port's clipped fills.
    for (TYcodeType type : {CODE_TYPE_QR, CODE_TYPE_AZTEC}) {
        for (int angle = 0; angle < 4; ++angle) {
            std::uint16_t id = 0;
            ASSERT_EQ(GrDevCreateSimple(80, 80, GR_COLOR_PAL8, 0, "pal8", &id), 0);
            TYgrPort port{};
            GrPortInit(GrDevGet(id), &port);
            // White has to be the background colour before the clear, which fills with it. Black
            // is chosen afterwards as the colour the dark modules are painted in.
            GrBkColorPalSet(&port, 255);  // white
            GrRectClear(&port, nullptr);
            GrFgColorPalSet(&port, 0);    // black
            // Any byte that differs from this one counts as dark in the comparison below. The
            // check for 255 makes sure that the clear really took effect.
            const std::uint8_t background = port.portBits.baseAddr[0];
            ASSERT_EQ(background, 255);
            TYcodeBlk b = Block(type, "DATA", &port);
            b.codeRect = TYgrRect{5, 7, 70, 75};
            b.codeAngle = static_cast<std::uint16_t>(angle);
            ASSERT_EQ(CodePaint(&b), 0);
            const Expected e = Modules(kRows, b.codeRect, 3, angle, 0, 0, 80, 80);
            int wrong = 0;
            for (int y = 0; y < 80; ++y)
                for (int x = 0; x < 80; ++x)
                    if ((port.portBits.baseAddr[y * port.portBits.rowBytes + x] != background) != (e.dots[static_cast<std::size_t>(y * 80 + x)] != 0))
                        ++wrong;
            EXPECT_EQ(wrong, 0) << CodeIdName(type) << " angle " << angle;
            GrDevDispose(id);
        }
    }
}

TEST_F(Scripted, InfoGivesTheSymbolSizeWithItsQuietZones) {
    // Five modules at 3 dots make 15. A left zone adds 3 + 12 dots to QR, giving 30, while Aztec
    // gets a single module for each flagged side: 18 with one zone in a direction and 21 with two.
    // Only the left zone has QR's additional module, so with all zones its symbol is 42 wide but
    // 39 high.
    const struct {
        TYcodeType type;
        std::uint32_t flags;
        int width, height;  // dots at 3 per module
    } cases[] = {
        {CODE_TYPE_QR, 0, 15, 15},
        // QR: the row callback adds a module for the left quiet zone, INFO four per side.
        {CODE_TYPE_QR, CODE_RUHEL, 15 + 3 + 12, 15},
        {CODE_TYPE_QR, CODE_RUHER | CODE_RUHET, 15 + 12, 15 + 12},
        {CODE_TYPE_QR, CODE_RUHEL | CODE_RUHER | CODE_RUHET | CODE_RUHEB, 15 + 3 + 24, 15 + 24},
        {CODE_TYPE_AZTEC, 0, 15, 15},
        {CODE_TYPE_AZTEC, CODE_RUHEL | CODE_RUHET, 18, 18},
        {CODE_TYPE_AZTEC, CODE_RUHEL | CODE_RUHER | CODE_RUHET | CODE_RUHEB, 21, 21},
    };
    for (const auto& c : cases) {
        TYcodeBlk b = Block(c.type, "DATA", nullptr);
        b.codeFlags = c.flags;
        // Both start at 7 so that the zeros expected later prove that INFO wrote them.
        b.codeInfo.codeZeile = b.codeInfo.balkenHeight = 7;
        ASSERT_EQ(CodeInfo(&b), 0);
        EXPECT_EQ(b.codeInfo.codeBreite, c.width) << CodeIdName(c.type) << " " << c.flags;
        EXPECT_EQ(b.codeInfo.codeHoehe, c.height) << CodeIdName(c.type) << " " << c.flags;
        EXPECT_EQ(b.codeInfo.codeZeile, 0);
        EXPECT_EQ(b.codeInfo.balkenHeight, 0);
        EXPECT_EQ(b.dataPtr, nullptr);  // CodeInfo closes again
    }
}

TEST_F(Scripted, FitTestsRefuseOrReportSymbolsLargerThanTheirRoom) {
    // The 5-module symbol at 3 dots with all QR quiet zones: 42 x 39 dots.
    const std::uint32_t all = CODE_RUHEL | CODE_RUHER | CODE_RUHET | CODE_RUHEB;
    {
        // QR: larger than codeRect: INFO 4701, PAINT draws the part inside and reports 4701.
        CodeServiceCanvas canvas(100, 100);
        TYcodeBlk b = Block(CODE_TYPE_QR, "DATA", &canvas.port);
        b.codeFlags = all;
        b.codeRect = TYgrRect{0, 0, 30, 60};
        // The test measures the whole symbol with its quiet zones. The dark modules end at dot 27,
        // inside the 30 dots of the room, but the width of 42 counts.
        EXPECT_EQ(CodeInfo(&b), CODE_OVF_E);
        EXPECT_EQ(CodePaint(&b), CODE_OVF_E);
        EXPECT_GT(canvas.DotCount(), 0);
        for (int y = 0; y < 100; ++y)
            for (int x = 30; x < 100; ++x) ASSERT_FALSE(canvas.Dot(x, y));
        // The QR fit test does not turn the room: at angle 1 it is 4701 as well.
        b.codeAngle = 1;
        EXPECT_EQ(CodeInfo(&b), CODE_OVF_E);
        // Without the fit test (0x200) the whole symbol is drawn: 0.
        CodeServiceCanvas free(100, 100);
        b.grafHdl = &free.port;
        b.codeAngle = 0;
        b.codeFlags = all | CODE_OVFDRAW;
        EXPECT_EQ(CodePaint(&b), 0);
        ExpectCanvas(free, Modules(kRows, b.codeRect, 3, 0, 4, 4, 100, 100), "QR 0x200");
    }
    {
        // Aztec: too large is refused before drawing; the room is turned with the angle.
        CodeServiceCanvas canvas(100, 100);
        TYcodeBlk b = Block(CODE_TYPE_AZTEC, "DATA", &canvas.port);
        b.codeFlags = all;
        b.codeRect = TYgrRect{0, 0, 30, 20};  // 21 x 21 needed
        EXPECT_EQ(CodeInfo(&b), CODE_OVF_E);
        EXPECT_EQ(CodePaint(&b), CODE_OVF_E);
        EXPECT_EQ(canvas.DotCount(), 0);
        // Left and right quiet zones only: 21 x 15 dots.
        b.codeFlags = CODE_RUHEL | CODE_RUHER;
        b.codeRect = TYgrRect{0, 0, 21, 15};
        EXPECT_EQ(CodeInfo(&b), 0);
        // At equality the symbol fits: 21 x 15 in a room of 21 x 15. Turned by a quarter, the same
        // room offers only 15 dots for the width of 21, and exchanging its sides makes the symbol
        // fit again.
        b.codeAngle = 1;
        EXPECT_EQ(CodeInfo(&b), CODE_OVF_E);
        EXPECT_EQ(CodePaint(&b), CODE_OVF_E);
        EXPECT_EQ(canvas.DotCount(), 0);
        b.codeRect = TYgrRect{0, 0, 15, 21};
        EXPECT_EQ(CodePaint(&b), 0);
        // The refused paints left the canvas blank, so it can be compared as if it were new. Only
        // the left zone shifts the modules here, hence offsets of 1 and 0.
        ExpectCanvas(canvas, Modules(kRows, b.codeRect, 3, 1, 1, 0, 100, 100), "Aztec turned");
    }
}

TEST_F(Scripted, SymbolsCutByTheClipAreDrawnAndReported) {
    for (TYcodeType type : {CODE_TYPE_QR, CODE_TYPE_AZTEC}) {
        CodeServiceCanvas canvas(100, 100);
        // The symbol fits its room, but the port shows only the rows above 20.
        const TYgrRect visible{0, 0, 100, 20};
        GrVisRectSet(&canvas.port, &visible);
        TYcodeBlk b = Block(type, "DATA", &canvas.port);
        b.codeRect = TYgrRect{10, 10, 90, 90};
        EXPECT_EQ(CodePaint(&b), CODE_OVF_E) << CodeIdName(type);
        EXPECT_GT(canvas.DotCount(), 0);
        Expected e = Modules(kRows, b.codeRect, 3, 0, 0, 0, 100, 100);
        // The symbol covers the dot rows 10 to 24. Of its module rows the first three are whole,
        // the fourth keeps only its first dot row at 19, and the fifth is gone.
        std::fill(e.dots.begin() + 20 * 100, e.dots.end(), 0);
        ExpectCanvas(canvas, e, CodeIdName(type));
    }
}

TEST_F(Scripted, ASymbolMovedBetweenInfoAndPaintIsDrawnAndCheckedWhereItGoes) {
    // The layout asks INFO on the whole field, then places the symbol (here
    // centred) and paints it with the symbol still open from INFO.
    for (TYcodeType type : {CODE_TYPE_QR, CODE_TYPE_AZTEC}) {
        CodeServiceCanvas canvas(120, 60);
        TYcodeBlk b = Block(type, "DATA", &canvas.port);
        b.codeRect = TYgrRect{0, 0, 120, 60};
        // Unlike CodeInfo, CodeInfoSend leaves the symbol open. The next CodePaint therefore uses
        // the matrix it already has and closes it at the end.
        ASSERT_EQ(CodeInfoSend(&b), 0) << CodeIdName(type);
        ASSERT_NE(b.dataPtr, nullptr);
        // Exactly the 15 x 15 dots of the symbol, so a position remembered from INFO would show
        // both as misplaced dots and as a wrong fit.
        b.codeRect = TYgrRect{50, 20, 65, 35};
        EXPECT_EQ(CodePaint(&b), 0) << CodeIdName(type);
        ExpectCanvas(canvas, Modules(kRows, b.codeRect, 3, 0, 0, 0, 120, 60), CodeIdName(type));
        EXPECT_EQ(b.dataPtr, nullptr);
    }
}

// ---------------------------------------------------------------- refusals
TEST_F(Scripted, KitRefusalsDrawNothing) {
    // The same kit error can lead to different codes: out of memory while creating a QR symbol is
    // a memory error, but out of memory while drawing an Aztec symbol is reported as too much
    // data. Failures without a special meaning become the general data error.
    const struct {
        TYcodeType type;
        BCErr create, draw;
        KelErr want;
    } cases[] = {
        {CODE_TYPE_QR, BC_E_TOO_LONG, BC_OK, CODE_DAT_SIZE_E},
        {CODE_TYPE_QR, BC_E_INVALID_DATA, BC_OK, CODE_DAT_E},
        {CODE_TYPE_QR, BC_E_FAIL, BC_OK, CODE_DAT_E},
        {CODE_TYPE_QR, BC_E_OUTOFMEMORY, BC_OK, CODE_MEM_E},
        {CODE_TYPE_QR, BC_OK, BC_E_FAIL, CODE_DAT_E},
        {CODE_TYPE_AZTEC, BC_E_TOO_LONG, BC_OK, CODE_DAT_SIZE_E},
        {CODE_TYPE_AZTEC, BC_E_INVALID_DATA, BC_OK, CODE_DAT_E},
        {CODE_TYPE_AZTEC, BC_OK, BC_E_OUTOFMEMORY, CODE_DAT_SIZE_E},
        {CODE_TYPE_AZTEC, BC_OK, BC_E_FAIL, CODE_DAT_E},
    };
    for (const auto& c : cases) {
        g_script.createResult = c.create;
        g_script.drawResult = c.draw;
        CodeServiceCanvas canvas(100, 100);
        TYcodeBlk b = Block(c.type, "DATA", &canvas.port);
        EXPECT_EQ(CodePaint(&b), c.want) << CodeIdName(c.type) << " " << c.create << " " << c.draw;
        EXPECT_EQ(canvas.DotCount(), 0);
        // Asked again after the refused paint, to show that the failure left no open symbol behind
        // which INFO would take for a finished one.
        EXPECT_EQ(CodeInfo(&b), c.want);
        EXPECT_EQ(b.dataPtr, nullptr);
        EXPECT_EQ(g_script.liveHandles, 0);
    }
}

TEST_F(Scripted, BadBlocksAndUnhandledMessages) {
    TYcodeBlk b = Block(CODE_TYPE_QR, "", nullptr);
    EXPECT_EQ(CodeInfo(&b), CODE_DAT_E);  // empty data
    b.codeStr = nullptr;
    EXPECT_EQ(CodeDef(&b, TYcodeMsg::Open), CODE_DAT_E);
    b = Block(CODE_TYPE_QR, "DATA", nullptr);
    b.codeDots = 0;
    EXPECT_EQ(CodeInfo(&b), CODE_DAT_E);
    b = Block(CODE_TYPE_AZTEC, "DATA", nullptr);
    b.codeDots = 0;
    EXPECT_EQ(CodeInfo(&b), CODE_DAT_E);
    b.codeStr = nullptr;
    EXPECT_EQ(CodeInfo(&b), CODE_DAT_E);
    for (TYcodeType type : {CODE_TYPE_QR, CODE_TYPE_AZTEC}) {
        b = Block(type, "DATA", nullptr);
        EXPECT_EQ(CodeCheck(&b), CODE_FKT_E);
        EXPECT_EQ(CodeDef(&b, TYcodeMsg::Varpz), CODE_FKT_E);
        EXPECT_EQ(CodeClose(&b), 0);  // nothing open
    }
    b = Block(CODE_TYPE_CODABAR, "A1B", nullptr);
    // CodaBar is the other way round from the two matrix codes: it keeps nothing open between
    // messages, so it refuses OPEN and CLOSE, but it does answer CHECK.
    EXPECT_EQ(CodeDef(&b, TYcodeMsg::Open), CODE_FKT_E);
    EXPECT_EQ(CodeDef(&b, TYcodeMsg::Close), CODE_FKT_E);
    EXPECT_EQ(CodeCheck(&b), 0);
}

// A managed pool 1 over a small area for the scope, to make allocations fail.
class SmallPool {
public:
    explicit SmallPool(std::size_t bytes) : area_(bytes + 16, 0) {
        // Moves the start up to the next multiple of 16; the outer remainder turns a step of 16
        // into 0 when the area is already aligned. An address ending in 4 moves by 12. The 16
        // spare bytes in the vector keep the full size available after the step.
        std::uint8_t* s = area_.data() + ((16 - reinterpret_cast<std::uintptr_t>(area_.data()) % 16) % 16);
        EXPECT_EQ(MemPoolInit(MEM_POOL_HU, s, s + bytes), 0);
    }
    // This runs before area_ is destroyed, so the pool never refers to freed memory. Blocks taken
    // from the small pool have to be given back before the scope ends.
    ~SmallPool() { MemPoolHeapSet(MEM_POOL_HU, 0); }

private:
    std::vector<std::uint8_t> area_;
};

TEST_F(Scripted, MemoryShortagesGiveTheMemoryCode) {
    {
        SmallPool pool(700);  // room for the QR state, not for its row buffer
        TYcodeBlk b = Block(CODE_TYPE_QR, "DATA", nullptr);
        EXPECT_EQ(CodeDef(&b, TYcodeMsg::Open), CODE_MEM_E);
        EXPECT_EQ(b.dataPtr, nullptr);
    }
    {
        SmallPool pool(100);  // no room for a state at all
        for (TYcodeType type : {CODE_TYPE_QR, CODE_TYPE_AZTEC}) {
            TYcodeBlk b = Block(type, "DATA", nullptr);
            EXPECT_EQ(CodeDef(&b, TYcodeMsg::Open), CODE_MEM_E) << CodeIdName(type);
        }
    }
    {
        SmallPool pool(400);  // the Aztec state, not its 151 rows
        TYcodeBlk b = Block(CODE_TYPE_AZTEC, "DATA", nullptr);
        EXPECT_EQ(CodeDef(&b, TYcodeMsg::Open), CODE_MEM_E);
        // The close stays inside the scope because any state left from the failed OPEN would
        // belong to the small pool. CLOSE answers 0 with or without an open symbol.
        EXPECT_EQ(CodeDef(&b, TYcodeMsg::Close), 0);
    }
    EXPECT_EQ(g_script.liveHandles, 0);
}

// ---------------------------------------------------------------- memory hooks
TEST(CodeServiceMemory, HooksServeThePoolAndCount) {
    // The counters are global and other tests use the same hooks, so the exact numbers below need
    // a fresh start.
    CodeMemCountersReset();
    void* a = CodeMemAlloc(0);
    ASSERT_NE(a, nullptr);
    std::uint32_t size = 0;
    ASSERT_EQ(MemSizeGet(MEM_POOL_HU, a, &size), 0);
    EXPECT_EQ(size, 4u);
    auto* z = static_cast<std::uint8_t*>(CodeMemCalloc(10, 7));
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(std::all_of(z, z + 70, [](std::uint8_t v) { return v == 0; }));
    EXPECT_EQ(CodeMemCountersGet().blocks, 2);
    // The request for 0 bytes counts as 4, and 10 x 7 adds 70.
    EXPECT_EQ(CodeMemCountersGet().bytes, 74u);
    std::memset(z, 0x5A, 70);
    auto* grown = static_cast<std::uint8_t*>(CodeMemRealloc(z, 300));
    ASSERT_NE(grown, nullptr);
    EXPECT_TRUE(std::all_of(grown, grown + 70, [](std::uint8_t v) { return v == 0x5A; }));
    CodeMemClear(70, grown);
    EXPECT_EQ(grown[69], 0);
    void* fresh = CodeMemRealloc(nullptr, 12);
    ASSERT_NE(fresh, nullptr);
    // Growing z replaced its block and left the count at 2; the realloc of a null pointer made the
    // third.
    EXPECT_EQ(CodeMemCountersGet().blocks, 3);
    // With a 64-bit size the product wraps to SIZE_MAX - 3. Divided by the count this gives 1
    // instead of 4, so the request fails before the pool is asked.
    EXPECT_EQ(CodeMemCalloc(SIZE_MAX / 2, 4), nullptr);  // the product overflows
    CodeMemFree(nullptr);
    CodeMemFree(a);
    CodeMemFree(grown);
    CodeMemFree(fresh);
    EXPECT_EQ(CodeMemCountersGet().blocks, 0);
    // QR Code's INIT starts the counters again (here it finds its type taken).
    void* b = CodeMemAlloc(8);
    EXPECT_EQ(CodeMemCountersGet().blocks, 1);
    // The counters are cleared even though the registration is refused, and even though one block
    // is still live.
    EXPECT_EQ(CodeQR(nullptr, TYcodeMsg::Init, nullptr), CODE_ID_E);
    EXPECT_EQ(CodeMemCountersGet().blocks, 0);
    EXPECT_EQ(CodeMemCountersGet().bytes, 0u);
    // This free takes the block count to -1, so a test that needs exact counts has to reset them
    // first.
    CodeMemFree(b);
}

TEST_F(Scripted, TraceLevelTwoShowsTheHooksAndTheAztecState) {
    TraceLines trace;
    const std::vector<std::string>& lines = trace.lines;
    const std::int32_t saved = g_CodeTraceLevel;
    g_CodeTraceLevel = 2;
    void* p = CodeMemAlloc(24);
    CodeMemFree(p);
    TYcodeBlk b = Block(CODE_TYPE_AZTEC, "DATA", nullptr);
    ASSERT_EQ(CodeInfo(&b), 0);
    // Restored before the checks, so that a failing expectation cannot leave the hooks tracing for
    // later tests.
    g_CodeTraceLevel = saved;
    trace.Stop();
    // Searches for parts of lines, because the pointers in them differ from run to run. Where a
    // part ends in a line break it fixes the whole number: a width of 50 would not match.
    auto has = [&](const std::string& part) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has("CodeMemAlloc(24): "));
    EXPECT_TRUE(has("CodeMemFree("));
    EXPECT_TRUE(has("size=24 "));
    EXPECT_TRUE(has("BCCreate eCode=0"));
    EXPECT_TRUE(has("w         = 5\n"));
    EXPECT_TRUE(has("h         = 5\n"));
    EXPECT_TRUE(has("rowBytes  = 4\n"));
    EXPECT_TRUE(has("errNo     = 0\n"));
}

TEST(CodeServiceRegistry, TheThreeTypesAreInstalledAndSizesTurnWithTheAngle) {
    for (TYcodeType type : {CODE_TYPE_QR, CODE_TYPE_CODABAR, CODE_TYPE_AZTEC}) {
        TYcodeDef* def = nullptr;
        ASSERT_EQ(CodeDefGet(type, &def), 0);
        ASSERT_NE(def, nullptr) << type;
        EXPECT_EQ(def->type, type);
    }
    TYcodeDef* def = nullptr;
    CodeDefGet(CODE_TYPE_QR, &def);
    EXPECT_EQ(def->maxSize, 50);
    EXPECT_EQ(def->quietLeft, 10);
    CodeDefGet(CODE_TYPE_CODABAR, &def);
    EXPECT_EQ(def->maxSize, 333);
    EXPECT_EQ(def->quietRight, 10);
    CodeDefGet(CODE_TYPE_AZTEC, &def);
    EXPECT_EQ(def->maxSize, 50);
    EXPECT_EQ(def->quietLeft, 1);
    EXPECT_EQ(def->quietRight, 1);
    // Installing again finds every type taken and changes nothing.
    CodeServiceInstall();
    // A taken type is refused, not replaced, and the handler found afterwards is still the one
    // installed first.
    EXPECT_EQ(CodeFktSet(CODE_TYPE_CODABAR, CodeCodaBar), CODE_ID_E);
    CodeDefGet(CODE_TYPE_CODABAR, &def);
    EXPECT_EQ(def->handler, CodeCodaBar);

    TYcodeBlk b{};
    b.codeRect = TYgrRect{10, 20, 110, 70};
    std::int16_t w = 0, h = 0;
    for (int angle = 0; angle < 4; ++angle) {
        b.codeAngle = static_cast<std::uint16_t>(angle);
        ASSERT_EQ(CodeSymbolSizeGet(&b, &w, &h), 0);
        EXPECT_EQ(w, angle % 2 == 0 ? 100 : 50);
        EXPECT_EQ(h, angle % 2 == 0 ? 50 : 100);
    }
    // A null output is skipped while the other is still filled. The angle is 3 from the last turn
    // of the loop, so the height is the room's width of 100.
    EXPECT_EQ(CodeSymbolSizeGet(&b, nullptr, &h), 0);
    EXPECT_EQ(h, 100);
    EXPECT_EQ(CodeSymbolSizeGet(nullptr, &w, &h), CODE_DAT_E);
}

// ---------------------------------------------------------------- CodaBar
TEST(CodeCodaBar, PatternsAreTheStandardCharacterPatterns) {
    std::ifstream csv(std::string(KOV_STANDARDS_DIR) + "/codabar_characters.csv");
    ASSERT_TRUE(csv.good());
    // The position in this string is the index into the pattern table and also the character's
    // value for the check sum: '-' is 10, '$' is 11 and A to D are 16 to 19.
    const std::string set = "0123456789-$:/.+ABCD";
    std::string line;
    std::getline(csv, line);  // header
    int n = 0;
    while (std::getline(csv, line)) {
        if (line.empty()) continue;
        std::stringstream fields(line);
        std::string ascii, ch, elements;
        std::getline(fields, ascii, ',');
        std::getline(fields, ch, ',');
        std::getline(fields, elements, ',');
        const std::size_t v = set.find(static_cast<char>(std::stoi(ascii)));
        ASSERT_NE(v, std::string::npos) << line;
        // The first element goes into bit 6 and the last into bit 0, with a set bit for a wide
        // element. The digit 1, NNNNWWN, has its wide elements at positions 4 and 5 and gives 0x04
        // + 0x02 = 0x06.
        std::uint8_t mask = 0;
        for (int e = 0; e < 7; ++e)
            if (elements[static_cast<std::size_t>(e)] == 'W') mask = static_cast<std::uint8_t>(mask | (0x40u >> e));
        EXPECT_EQ(CodeCodaBarPatterns[v], mask) << line;
        ++n;
    }
    // Without this count, a file holding only its header would pass, since no line would be
    // compared.
    EXPECT_EQ(n, 20);
}

TEST(CodeCodaBar, CheckCharacterAndRefusals) {
    char out[64];
    int n = 0;
    // The character is chosen to bring the sum to a multiple of 16 and goes in before the stop
    // character. Here 16 + 1 + 2 + 3 + 4 + 17 = 43, which leaves 11, and 16 - 11 = 5. The result
    // is read by the returned length, not up to a terminator.
    ASSERT_EQ(CodeCodaBarCheckDigit("A1234B", 6, out, &n), 0);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "A12345B");
    ASSERT_EQ(CodeCodaBarCheckDigit("C0D", 3, out, &n), 0);  // 18 + 0 + 19 = 37: 16 - 5 = 11 ('$')
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "C0$D");
    ASSERT_EQ(CodeCodaBarCheckDigit("A+++++B", 7, out, &n), 0);  // 16 + 75 + 17 = 108: 16 - 12 = 4
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "A+++++4B");
    ASSERT_EQ(CodeCodaBarCheckDigit("A/B", 3, out, &n), 0);  // 16 + 13 + 17 = 46: 16 - 14 = 2
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "A/2B");
    ASSERT_EQ(CodeCodaBarCheckDigit("A-------B", 9, out, &n), 0);  // 16 + 70 + 17 = 103 -> 9
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "A-------9B");
    EXPECT_EQ(CodeCodaBarCheckDigit("A12", 3, out, &n), CODE_DAT_E);
    // The helper answers a single character with the data error, whereas INFO, in the table below,
    // answers it with the size error.
    EXPECT_EQ(CodeCodaBarCheckDigit("A", 1, out, &n), CODE_DAT_E);

    const struct {
        const char* data;
        std::uint16_t dots;
        std::uint32_t flags;
        KelErr want;
    } cases[] = {
        {"A12", 2, 0, CODE_DAT_E},         // last character not one of ABCD
        {"112B", 2, 0, CODE_DAT_E},
        {"A1A2B", 2, 0, CODE_DAT_E},       // start/stop inside
        {"A1*2B", 2, 0, CODE_DAT_E},
        {"A", 2, 0, CODE_DAT_SIZE_E},      // one character
        {"", 2, 0, CODE_DAT_SIZE_E},
        {"A1B", 0, 0, CODE_DAT_E},         // no module size
        {"A1234B", 2, CODE_CHKDIGIT, 0},
        {"AB", 2, 0, 0},
    };
    for (const auto& c : cases) {
        TYcodeBlk b{};
        b.codeID = CODE_TYPE_CODABAR;
        b.codeStr = const_cast<char*>(c.data);
        b.codeDots = c.dots;
        b.codeFlags = c.flags;
        // Large enough for each text in the table, so a refusal comes from the data or the module
        // size and not from the fit test.
        b.codeRect = TYgrRect{0, 0, 2000, 200};
        EXPECT_EQ(CodeInfo(&b), c.want) << c.data;
    }
    // Start, 58 digits and stop make 60 characters, the longest accepted text.
    std::string longest = "A" + std::string(58, '7') + "B";
    TYcodeBlk b{};
    b.codeID = CODE_TYPE_CODABAR;
    b.codeStr = longest.data();
    b.codeDots = 1;
    b.codeRect = TYgrRect{0, 0, 2000, 200};
    EXPECT_EQ(CodeInfo(&b), 0);
    longest.insert(1, "7");
    // Fetched again because the insertion may have moved the string's buffer.
    b.codeStr = longest.data();
    EXPECT_EQ(CodeInfo(&b), CODE_DAT_SIZE_E);  // 61 characters
}

// Run lengths of one dot row from its first dark dot: bar, space, bar, ...
std::vector<int> Runs(const CodeServiceCanvas& c, int y) {
    std::vector<int> runs;
    int x = 0;
    while (x < c.Width() && !c.Dot(x, y)) ++x;
    while (x < c.Width()) {
        const bool dark = c.Dot(x, y);
        int n = 0;
        while (x < c.Width() && c.Dot(x, y) == dark) {
            ++n;
            ++x;
        }
        // A light run that reaches the right edge is only the margin and is dropped; a dark one is
        // kept. As counting starts at the first dark dot, even positions are bars and odd ones are
        // spaces.
        if (x < c.Width() || dark) runs.push_back(n);
    }
    return runs;
}

TEST(CodeCodaBar, ElementWidthsFollowTheRatioAndTheGapStaysOneModule) {
    // "A1B": A = NNWWNWN, 1 = NNNNWWN, B = NWNWNNW.
    const struct {
        // Widths in modules for each codeRatio; 0 behaves like 3. At ratio 2 the narrow element is
        // two modules wide, so that case tells a gap of one module from a narrow space: 23 + 20 +
        // 23 modules for the characters and 2 for the gaps make 68, or 136 dots.
        int ratio, narrow, wide;
    } cases[] = {{1, 1, 3}, {2, 2, 5}, {3, 1, 2}, {0, 1, 2}};
    const char* patterns[] = {"NNWWNWN", "NNNNWWN", "NWNWNNW"};
    for (const auto& c : cases) {
        const int d = 2;
        CodeServiceCanvas canvas(400, 100);
        TYcodeBlk b{};
        b.codeID = CODE_TYPE_CODABAR;
        b.codeStr = const_cast<char*>("A1B");
        b.codeDots = d;
        b.codeRatio = static_cast<std::int16_t>(c.ratio);
        b.codeHeight = 40;
        b.codeRect = TYgrRect{10, 10, 390, 90};
        b.grafHdl = &canvas.port;
        ASSERT_EQ(CodePaint(&b), 0);
        // Seven elements a character, bar first; one module of space between characters.
        std::vector<int> expected;
        int modules = 0;
        for (int ch = 0; ch < 3; ++ch) {
            if (ch > 0) {
                expected.push_back(d);
                modules += 1;
            }
            for (int e = 0; e < 7; ++e) {
                const int w = patterns[ch][e] == 'W' ? c.wide : c.narrow;
                expected.push_back(w * d);
                modules += w;
            }
        }
        // Row 30 lies in the middle of the bars, which run from 10 to 49, so it crosses every
        // element.
        EXPECT_EQ(Runs(canvas, 30), expected) << "ratio " << c.ratio;
        EXPECT_EQ(b.codeInfo.codeBreite, modules * d) << "ratio " << c.ratio;
        EXPECT_EQ(b.codeInfo.codeZeile, modules * d);
        // The bars start at the room's left edge and are codeHeight high.
        EXPECT_TRUE(canvas.Dot(10, 10));
        EXPECT_TRUE(canvas.Dot(10, 49));
        EXPECT_FALSE(canvas.Dot(10, 50));
        EXPECT_FALSE(canvas.Dot(9, 10));
    }
}

TEST(CodeCodaBar, QuietZonesTextAreaAndTheFreeHeight) {
    TYcodeBlk b{};
    b.codeID = CODE_TYPE_CODABAR;
    b.codeStr = const_cast<char*>("A1B");
    b.codeDots = 2;
    b.codeRect = TYgrRect{0, 0, 1000, 300};
    b.codeFlags = CODE_TEXT | CODE_RUHEL | CODE_RUHER | CODE_RUHET | CODE_RUHEB;
    ASSERT_EQ(CodeInfo(&b), 0);
    // A1B at ratio 0: 10 + 9 + 10 element modules and two gaps between the characters.
    EXPECT_EQ(b.codeInfo.codeZeile, 31 * 2);
    // Each side zone is ten modules wide, which adds 20 to the 31 of the line itself.
    EXPECT_EQ(b.codeInfo.codeBreite, (31 + 20) * 2);
    EXPECT_EQ(b.codeInfo.codeTextHeight, 2 + 20);
    // No bar height: the bars fill what the room leaves (300 - 20 - 20 - 22).
    EXPECT_EQ(b.codeHeight, 300 - 40 - 22);
    EXPECT_EQ(b.codeInfo.codeHoehe, 300);
    b.codeDots = 1;
    b.codeHeight = 50;
    b.codeAngle = 1;
    ASSERT_EQ(CodeInfo(&b), 0);
    EXPECT_EQ(b.codeInfo.codeTextHeight, 1 + 12);
    // The zones are ten modules at one dot each and the text takes 13. The height is that of the
    // unturned symbol, although the angle is 1.
    EXPECT_EQ(b.codeInfo.codeHoehe, 10 + 10 + 13 + 50);
    b.codeFlags = 0;
    ASSERT_EQ(CodeInfo(&b), 0);
    EXPECT_EQ(b.codeInfo.codeTextHeight, 0);
    EXPECT_EQ(b.codeInfo.codeHoehe, 50);
}

TEST(CodeCodaBar, PaintAtFourAnglesKeepsTheBarsInsideTheirRoom) {
    for (int angle = 0; angle < 4; ++angle) {
        CodeServiceCanvas canvas(300, 300);
        TYcodeBlk b{};
        b.codeID = CODE_TYPE_CODABAR;
        b.codeStr = const_cast<char*>("A1B");
        b.codeDots = 2;
        b.codeHeight = 30;
        b.codeAngle = static_cast<std::uint16_t>(angle);
        b.codeFlags = CODE_TEXT;
        b.codeRect = TYgrRect{20, 20, 280, 280};
        b.grafHdl = &canvas.port;
        ASSERT_EQ(CodePaint(&b), 0) << angle;
        // The first bar (two dots) sits at the anchor corner of its angle.
        const int x = angle == 0 ? 20 : angle == 1 ? 279 : angle == 2 ? 279 : 20;
        const int y = angle == 0 ? 20 : angle == 1 ? 20 : angle == 2 ? 279 : 279;
        EXPECT_TRUE(canvas.Dot(x, y)) << angle;
        EXPECT_GT(canvas.DotCount(), 0);
        for (int yy = 0; yy < 300; ++yy) {
            for (int xx = 0; xx < 300; ++xx) {
                // The text is switched on, so this scan also proves that its dots stay inside the
                // room at each angle.
                if (xx < 20 || xx >= 280 || yy < 20 || yy >= 280) {
                    ASSERT_FALSE(canvas.Dot(xx, yy)) << angle;
                }
            }
        }
    }
    // A room too small: 4701 before drawing.
    CodeServiceCanvas canvas(300, 300);
    TYcodeBlk b{};
    b.codeID = CODE_TYPE_CODABAR;
    // Even with every element only one module wide, 12 characters of 7 elements at 3 dots need 252
    // dots, far more than the 100 of the room.
    b.codeStr = const_cast<char*>("A1234567890B");
    b.codeDots = 3;
    b.codeHeight = 30;
    b.codeRect = TYgrRect{0, 0, 100, 100};
    b.grafHdl = &canvas.port;
    EXPECT_EQ(CodePaint(&b), CODE_OVF_E);
    EXPECT_EQ(canvas.DotCount(), 0);
}

}  // namespace svc_test_kit
