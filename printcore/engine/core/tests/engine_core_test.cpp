// The records, tables and small rules of the engine core: the instance
// reset, the zone record, versions, trace texts, the guards, the free-slot
// search, the band callback and the paper-type keys.
#include <cstdio>
#include <cstring>
#include <vector>

#include "printcore/engine/core/tests/engine_test_env.h"
#include "printcore/engine/label/label.h"

namespace engine_core_test {

using namespace engine_test;

// Each field first gets a value that differs from what the reset should leave, so a field the
// reset skips shows up as a leftover. The fields that must survive get marker texts such as
// "kept". The checks run after a second reset, so they also prove that resetting a record that is
// already reset changes nothing further.
TEST(PrintcoreInstanceReset, GivesEveryFieldItsResetValueAndKeepsTheKeptOnes) {
    PrintcoreInstance r;
    r.currentLabel = std::make_unique<CLabel>();
    r.layoutFile = CQnFilePath("/tmp/x.xml", CQnFilePath::kKindFile);
    r.icons.Set(4, TYUPOSIconStruct{});
    r.topLogo = std::make_unique<std::uint8_t[]>(4);
    r.topLogoLength = 4;
    r.labelOpen = r.textExtensions = r.deviceEnabled = 1;
    r.printerHandle = 7;
    r.renderSlot = 1;
    r.deviceName = "TEST1";
    r.outputWritten = r.renderPending = r.fontFlag = r.transactionActive = r.printingCache = 1;
    std::memset(r.styleFlags, 9, sizeof r.styleFlags);
    std::memset(r.textAttributes, 9, sizeof r.textAttributes);
    r.faceIndex = r.fontNumber = r.fontAux = r.recLineChars = 5;
    // This starts at 0 because its reset value is 1; starting at 1 would hide a reset that leaves
    // it alone. paperTypeResetPending below is prepared the same way.
    r.fontRecalc = 0;
    r.fontName = "kept";
    r.fontVariant = "kept too";
    r.checkHealthText = "health";
    r.state = PRINTCORE_STATE_BUSY;
    r.textCache = "abc";
    r.index = 3;
    r.metrologyFields.Set(1, 1);
    r.barcodeOptions.mask = 3;
    r.barcodeText2 = "t2";
    r.legacyLevel = 9;
    r.paperEmptyState = r.labelEmptyState = r.coverOpenState = 2;
    r.lastPollTime = 99;
    r.pollNeeded = r.asyncMode = 1;
    r.paperTypeResetPending = 0;
    r.configCache.loaded = true;
    r.configCache.maxDotsPerLine = 576;
    r.dryRunPass = r.forceOutput = r.directIoFlag = 1;
    r.fontErrorCode = 6356;
    for (auto& c : r.capabilityCache) c = 2;
    r.memoryBitmapState = {reinterpret_cast<const std::uint8_t*>("x"), 4, 8};
    std::memset(r.recLineCharsList, 7, sizeof r.recLineCharsList);
    r.lineCharClasses[0] = {61, 1};
    r.fontLineChars[3] = {9, 9};

    // The return value tells whether the record held a label when the reset began. The first call
    // drops the label and answers true, and the second finds none and answers false.
    EXPECT_TRUE(PrintcoreResetInstance(r));
    EXPECT_FALSE(PrintcoreResetInstance(r)) << "no label held the second time";

    EXPECT_EQ(r.currentLabel, nullptr);
    EXPECT_STREQ(Text(r.layoutFile.GetFullPath()), "");
    EXPECT_TRUE(r.icons.IsEmpty());
    EXPECT_EQ(r.topLogo, nullptr);
    EXPECT_EQ(r.topLogoLength, 0u);
    // Each of the three flags was set to 1, so a forgotten one makes the sum 1 or more. The
    // grouped sums below work the same way.
    EXPECT_EQ(r.labelOpen + r.textExtensions + r.deviceEnabled, 0);
    EXPECT_EQ(r.printerHandle, 0);
    // The reset value is 3, not 0. Together with fontRecalc, legacyLevel and the -1 values below,
    // this means a record cannot be reset by filling it with zero bytes.
    EXPECT_EQ(r.renderSlot, 3);
    EXPECT_TRUE(r.deviceName.IsEmpty());
    EXPECT_EQ(r.outputWritten + r.renderPending + r.fontFlag + r.transactionActive + r.printingCache, 0);
    for (auto f : r.styleFlags) EXPECT_EQ(f, 0);
    // The memset above put 9 in all nine places, so the 9 at index 7 is a survivor. Index 1 must
    // become 1 while the other seven become 0.
    const std::uint8_t attributes[9] = {0, 1, 0, 0, 0, 0, 0, 9, 0};  // the eighth is kept
    EXPECT_EQ(std::memcmp(r.textAttributes, attributes, 9), 0);
    EXPECT_EQ(r.faceIndex + r.fontNumber + r.fontAux + r.recLineChars, 0);
    EXPECT_EQ(r.fontRecalc, 1);
    EXPECT_STREQ(Text(r.fontName), "kept");
    EXPECT_STREQ(Text(r.fontVariant), "kept too");
    EXPECT_STREQ(Text(r.checkHealthText), "health");
    EXPECT_EQ(r.state, PRINTCORE_STATE_CLOSED);
    EXPECT_TRUE(r.textCache.IsEmpty());
    EXPECT_EQ(r.index, 0);
    EXPECT_TRUE(r.metrologyFields.Exists(1)) << "kept";
    EXPECT_EQ(r.barcodeOptions.mask, -1);
    EXPECT_EQ(r.barcodeOptions.symbolSize, -1);
    EXPECT_EQ(r.barcodeOptions.optimize, -1);
    EXPECT_TRUE(r.barcodeText2.IsEmpty());
    EXPECT_EQ(r.legacyLevel, 1);
    EXPECT_EQ(r.paperEmptyState + r.labelEmptyState + r.coverOpenState, 0);
    EXPECT_EQ(r.lastPollTime, 0u);
    EXPECT_EQ(r.pollNeeded + r.asyncMode, 0);
    EXPECT_EQ(r.paperTypeResetPending, 1);
    // The reset drops just the loaded mark and leaves the cached values standing, here 576 dots.
    // Code that reads the cache therefore has to look at the mark first, or it works with the
    // values of the previous use.
    EXPECT_FALSE(r.configCache.loaded);
    EXPECT_EQ(r.configCache.maxDotsPerLine, 576u) << "the rest of the cache is kept";
    EXPECT_EQ(r.dryRunPass + r.forceOutput + r.directIoFlag, 0);
    EXPECT_EQ(r.fontErrorCode, 0);
    for (auto c : r.capabilityCache) EXPECT_EQ(c, 0);
    EXPECT_EQ(r.memoryBitmapState.data, nullptr);
    EXPECT_EQ(r.memoryBitmapState.slot, -1);
    EXPECT_EQ(r.memoryBitmapState.size, 0u);
    for (auto c : r.recLineCharsList) EXPECT_EQ(c, 0);
}

// No reset is called here: the tables must be right in a newly constructed record. They pair font
// numbers with line widths, and the widths start at 0.
TEST(PrintcoreInstanceReset, FillsTheLineWidthPairTables) {
    PrintcoreInstance r;
    // The order of the nine classes is not numeric: font 29 comes first and font 16 sits between 4
    // and 5. A class index can therefore not stand in for a font number.
    const std::uint8_t fonts[9] = {29, 2, 3, 4, 16, 5, 7, 8, 9};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(r.lineCharClasses[i].chars, 0) << i;
        EXPECT_EQ(r.lineCharClasses[i].fontNumber, fonts[i]) << i;
    }
    // Entry n belongs to font n + 1, so entries 0 to 53 carry fonts 1 to 54 and font 10 is found
    // at index 9.
    for (int n = 0; n < 54; ++n) {
        EXPECT_EQ(r.fontLineChars[n].fontNumber, n + 1) << n;
        EXPECT_EQ(r.fontLineChars[n].chars, 0) << n;
    }
    // The table has one more entry, and it repeats font 54 instead of going on to 55. A search by
    // font number meets entry 53 first.
    EXPECT_EQ(r.fontLineChars[54].fontNumber, 54);
    EXPECT_EQ(r.PrinterSetupMode(), 0);
    // The two capabilities get different values, 2 and 1, so an accessor that reads the wrong
    // entry gives the wrong number. Index 7 is also the id that PrintcoreDriverCapName calls
    // "print_range_counters".
    r.capabilityCache[2] = 2;
    r.capabilityCache[7] = 1;
    EXPECT_EQ(r.PrinterSetupMode(), 2);
    EXPECT_EQ(r.CountersSupported(), 1);
}

TEST(PrintcoreZoneRecord, DumpsAndResetsAsSpecified) {
    PrintcoreEichzone zone;
    // The constructor already fills in the ids 1, 5 and 7. Reset must bring back exactly this set,
    // as the end of the test checks.
    EXPECT_EQ(zone.relevantFields.GetCount(), 3u);
    for (unsigned long id : {1ul, 5ul, 7ul}) EXPECT_TRUE(zone.relevantFields.Exists(id));
    zone.layoutPath = CQnFilePath("/data/layouts/scale.xml", CQnFilePath::kKindFile);
    CQnString compact;
    zone.DumpCompact(compact);
    EXPECT_STREQ(Text(compact), "Eichzone not found in /data/layouts/scale.xml");

    zone.zoneFound = 1;
    zone.reversingOff = 1;
    zone.left = 10;
    zone.top = 20;
    zone.right = 300;
    // This is above 2147483647, the largest signed 32-bit value, so the dump has to print the
    // edges as unsigned numbers. A signed format would show a negative bottom.
    zone.bottom = 4000000000u;
    CQnString full;
    zone.Dump(full);
    // The edges appear as top, left, right, bottom, which is not the order in which they are set
    // above. The text is compared whole, so order, separators and the missing final semicolon all
    // count.
    EXPECT_STREQ(Text(full),
                 "Eichzone found in /data/layouts/scale.xml Properties: Reversing off;t:20;l:10;r:300;b:4000000000");
    zone.reversingOff = 0;
    // The text is emptied so that the search below cannot find something left over from the first
    // dump.
    full = "";
    zone.Dump(full);
    EXPECT_NE(std::string(Text(full)).find(" Properties: Reversing on;t:"), std::string::npos);

    zone.onlyAcceptWithZone = 1;
    zone.text = "x";
    // Id 9 is not in the default set. Reset must remove it and restore the three defaults, not
    // just leave the set as it finds it.
    zone.relevantFields.Set(9, 9);
    zone.Reset();
    EXPECT_EQ(zone.zoneFound + zone.reversingOff, 0);
    // The flag is a setting and not a result of looking at a layout, so it outlives the reset.
    // PrintcoreLoadLayout reads it from the global zone record to refuse layouts that have no
    // zone.
    EXPECT_EQ(zone.onlyAcceptWithZone, 1) << "the only-accept flag stays";
    EXPECT_EQ(zone.left + zone.top + zone.right + zone.bottom, 0u);
    EXPECT_TRUE(zone.text.IsEmpty());
    EXPECT_EQ(zone.relevantFields.GetCount(), 3u);
    EXPECT_FALSE(zone.relevantFields.Exists(9));
}

TEST(PrintcoreTraceTexts, CompactFormsCallLinesAndReturnTexts) {
    // Unsigned values appear as 0x and eight hex digits: 1000 is 0x3e8 and is padded to
    // 0x000003e8.
    EXPECT_STREQ(Text(PrintcoreUnsignedText(1000)), "0x000003e8");
    // Signed values take eleven characters: one place for the sign, a space when the number is not
    // negative, then ten digits. Positive and negative values thus line up in a trace.
    EXPECT_STREQ(Text(PrintcoreSignedText(5)), " 0000000005");
    EXPECT_STREQ(Text(PrintcoreSignedText(-5)), "-0000000005");
    // Written digit by digit: the same as the printf formats at the ends of their ranges.
    for (const std::int64_t v : {0LL, 1LL, -1LL, 9LL, 10LL, 0x7fffffffLL, -0x80000000LL, 0xffffffffLL, 0x1234abcdLL,
                                 -1000000000LL, 999999999LL, -0x7fffffffffffffffLL - 1, 0x7fffffffffffffffLL}) {
        // The longest text is the lowest 64-bit number with 20 characters and its terminator, so
        // 32 bytes are enough for the three formats.
        char expected[32];
        // The cast keeps the low 32 bits, so -1 is compared as 0xffffffff and the lowest 64-bit
        // value as 0x00000000.
        std::snprintf(expected, sizeof expected, "0x%8.8x", static_cast<std::uint32_t>(v));
        EXPECT_STREQ(Text(PrintcoreUnsignedText(static_cast<std::uint32_t>(v))), expected) << v;
        std::snprintf(expected, sizeof expected, "%11.10d", static_cast<std::int32_t>(v));
        EXPECT_STREQ(Text(PrintcoreSignedText(static_cast<std::int32_t>(v))), expected) << v;
        // This form gets the full 64 bits. The lowest value matters most, because its positive
        // counterpart does not fit in the type: a digit loop that simply negates its input would
        // overflow there.
        std::snprintf(expected, sizeof expected, "%lld", static_cast<long long>(v));
        EXPECT_STREQ(Text(PrintcoreDecimalText(v)), expected) << v;
    }
    const std::uint32_t h = 3;
    // With a handle the line begins its list with insthdl, and each further argument follows as "
    // ,name=value". With a null handle and no arguments, as in the next check, the word "with" is
    // left out too.
    EXPECT_STREQ(Text(PrintcoreCallTrace::EntryLine("PrintcoreClaim", &h,
                                                    {{"timeout_in_ms", PrintcoreUnsignedText(1000)}})),
                 "Entering.. PrintcoreClaim with insthdl=0x00000003 ,timeout_in_ms=0x000003e8");
    EXPECT_STREQ(Text(PrintcoreCallTrace::EntryLine("PrintcoreInit", nullptr, {})), "Entering.. PrintcoreInit");
    // An exit line begins its list with the return code in the signed form, which is where the
    // space after "ret=" comes from. The handle is not added by itself; it is passed as an
    // ordinary named value.
    EXPECT_STREQ(Text(PrintcoreCallTrace::ExitLine("PrintcoreOpen", 0, {{"insthdl", PrintcoreUnsignedText(1)}})),
                 "Leaving... PrintcoreOpen with ret= 0000000000 ,insthdl=0x00000001");
    CQnString out;
    // Code 0 gives OK and drops the message that was passed. The second call writes into the same
    // string, which shows that the text is replaced and not appended to.
    PrintcoreFormatReturn(out, 0, "ignored");
    EXPECT_STREQ(Text(out), "RETURN:[0] OK");
    PrintcoreFormatReturn(out, 106, "bad value");
    EXPECT_STREQ(Text(out), "RETURN:[106] bad value");
    // Without a trace writer the message still becomes the error text.
    CQnString text;
    // The result is 100000 and not 0, so a caller can return it directly as its own failure.
    // PrintcoreIconGet gives the same number for an empty slot.
    EXPECT_EQ(PrintcoreTraceError(2, "F", "went wrong", PRINTCORE_SRC_MAIN, 1, text), 100000);
    EXPECT_STREQ(Text(text), "went wrong");
}

// Which keys the engine reads as numbers (names as the store normalises
// them), and which texts are values of a kind.
TEST(PrintcoreConfigTables, KindsOfKeysAndValuesGivenAsText) {
    struct KindCase {
        const char* section;
        const char* key;
        CQnConfig::Type type;
    };
    // A section is recognised with or without its final slash and in either case of letters. What
    // the tables do not know counts as a string: an unknown key, another section, a deeper section
    // such as driver_capabilities, or a printer section without a device name.
    for (const KindCase& c : std::vector<KindCase>{
             {"./oemprinter/posprinter/driver/", "maxbitmapbytes", CQnConfig::kTypeUInt32},
             {"./OEMPRINTER/PosPrinter/Driver", "MaxBitmapBytes", CQnConfig::kTypeUInt32},
             {"./oemprinter/posprinter/driver/", "bitmappath", CQnConfig::kTypeString},
             {"./oemprinter/", "legacy_level1", CQnConfig::kTypeUInt16},
             {"./oemprinter/classes/appargs/printer_TEST1/", "image_shift_dots_x", CQnConfig::kTypeInt16},
             {"./oemprinter/classes/appargs/printer_TEST1", "layout_paper_width_dots", CQnConfig::kTypeUInt16},
             {"./oemprinter/classes/appargs/printer_TEST1/", "hw_type", CQnConfig::kTypeString},
             {"./oemprinter/classes/appargs/printer_TEST1/", "no_such_key", CQnConfig::kTypeString},
             {"./oemprinter/classes/appargs/printer_TEST1/driver_capabilities/", "paper_type",
              CQnConfig::kTypeString},
             {"./oemprinter/classes/appargs/printer_/", "paper_type", CQnConfig::kTypeString},
             {"./other/", "maxbitmapbytes", CQnConfig::kTypeString},
         }) {
        EXPECT_EQ(PrintcoreConfigKindOf(c.section, c.key), c.type) << c.section << c.key;
    }
    // When taken is false, the value column has no meaning and is not compared.
    struct TextCase {
        CQnConfig::Type type;
        const char* text;
        bool taken;
        std::int64_t value;
    };
    // The whole text has to be a number within the range of its kind: 255 fits in eight bits and
    // 256 does not, and blanks, a lone minus or a bare 0x are refused. The longest inputs go past
    // 64 bits or set the top bit, so they catch a parser that wraps round; 0xffffffffffffffff must
    // not pass as -1. Booleans are words, so "1" is refused.
    for (const TextCase& c : std::vector<TextCase>{
             {CQnConfig::kTypeUInt8, "255", true, 255},
             {CQnConfig::kTypeUInt8, "256", false, 0},
             {CQnConfig::kTypeUInt8, "0xff", true, 255},
             {CQnConfig::kTypeUInt8, "0x", false, 0},
             {CQnConfig::kTypeUInt8, "", false, 0},
             {CQnConfig::kTypeUInt8, " 5", false, 0},
             {CQnConfig::kTypeUInt8, "5 ", false, 0},
             {CQnConfig::kTypeUInt8, "-1", false, 0},
             {CQnConfig::kTypeInt16, "-32768", true, -32768},
             {CQnConfig::kTypeInt16, "-32769", false, 0},
             {CQnConfig::kTypeInt16, "32767", true, 32767},
             {CQnConfig::kTypeInt16, "-", false, 0},
             {CQnConfig::kTypeUInt16, "65536", false, 0},
             {CQnConfig::kTypeUInt32, "4294967295", true, 4294967295LL},
             {CQnConfig::kTypeUInt32, "4294967296", false, 0},
             {CQnConfig::kTypeUInt32, "99999999999999999999", false, 0},
             {CQnConfig::kTypeUInt32, "0xffffffffffffffff", false, 0},
             {CQnConfig::kTypeUInt32, "0x8000000000000000", false, 0},
             {CQnConfig::kTypeBool, "TRUE", true, 1},
             {CQnConfig::kTypeBool, "false", true, 0},
             {CQnConfig::kTypeBool, "1", false, 0},
             {CQnConfig::kTypeString, "7", false, 0},
         }) {
        std::int64_t value = 0;
        EXPECT_EQ(PrintcoreConfigValueFromText(c.type, c.text, value), c.taken) << c.text;
        // After a refusal nothing is promised about the output, so callers have to go by the
        // return value.
        if (c.taken) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(PrintcoreConfigTables, PaperKindsPrefixesCapabilityNamesAndSpeeds) {
    struct KindCase {
        std::uint32_t type, kind;
    };
    // The results fit a type made of bits, where the higher layout bits win: 3 is 2 + 1 and gives
    // kind 2, while 7 adds 4 and gives kind 3. Bit 8 counts together with 4, so 12 gives kind 4
    // but 8 alone gives 0. With 16 added, 28 gives kind 5, just as 20 does.
    for (const KindCase& c : std::vector<KindCase>{{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {12, 4}, {20, 5}, {28, 5},
                                                   {8, 0}, {7, 3}}) {
        EXPECT_EQ(PrintcorePaperKindFromType(c.type), c.kind) << c.type;
    }
    struct TypeCase {
        std::uint32_t kind, type;
    };
    // The way back gives one type for each kind, so it is not a full inverse: type 28 becomes kind
    // 5, and kind 5 becomes type 20. Kinds 0 and 6 have no type and leave the caller's variable
    // alone, which the 77 shows.
    for (const TypeCase& c : std::vector<TypeCase>{{1, 1}, {2, 2}, {3, 4}, {4, 12}, {5, 20}, {0, 77}, {6, 77}}) {
        std::uint32_t type = 77;
        PrintcorePaperTypeFromKind(c.kind, type);
        EXPECT_EQ(type, c.type) << c.kind;
    }
    struct KeyCase {
        PrintcoreKey key;
        std::uint32_t type;
        const char* name;
    };
    // The prefix depends on the key as well as on the paper type. For type 20 the paper width gets
    // the full "linerless_blackmark_top_", the reversing distance just "linerless_", and the speed
    // none. Type 3 adds "layout_ticket_" to the width but nothing to the label gap, so a prefix
    // cannot be worked out from the type alone.
    for (const KeyCase& c : std::vector<KeyCase>{
             {PrintcoreKey::PaperWidth, 0, "paper_width_dots"},
             {PrintcoreKey::PaperWidth, 1, "ticket_paper_width_dots"},
             {PrintcoreKey::PaperWidth, 2, "layout_paper_width_dots"},
             {PrintcoreKey::PaperWidth, 3, "layout_ticket_paper_width_dots"},
             {PrintcoreKey::PaperWidth, 12, "linerless_blackmark_bottom_paper_width_dots"},
             {PrintcoreKey::PaperWidth, 20, "linerless_blackmark_top_paper_width_dots"},
             {PrintcoreKey::PaperWidthFlag, 20, "linerless_blackmark_top_paper_width_dots_flag"},
             {PrintcoreKey::LabelGapValue, 20, "linerless_blackmark_top_label_gap_value"},
             {PrintcoreKey::LabelGapValue, 3, "label_gap_value"},
             {PrintcoreKey::ReversingDistance, 20, "linerless_reversing_distance_lines"},
             {PrintcoreKey::ReversingDistance, 2, "reversing_distance_lines"},
             {PrintcoreKey::Speed, 20, "speed_mmps"},
         }) {
        EXPECT_STREQ(Text(PrintcoreKeyName(c.key, c.type)), c.name) << c.name;
    }
    // The position in this array is the capability id. Id 0 has an empty name, and so has 9, the
    // first id past the table, so a lookup beyond the end stays defined.
    const char* caps[] = {"",          "ticket",     "label",
                          "linerless", "linerless_blackmark_bottom", "linerless_blackmark_top",
                          "paper_cut", "print_range_counters",       "store_lightbarrier_values"};
    for (int id = 0; id <= 8; ++id) EXPECT_STREQ(Text(PrintcoreDriverCapName(id)), caps[id]) << id;
    EXPECT_STREQ(Text(PrintcoreDriverCapName(9)), "");
    const std::uint16_t speeds[] = {44, 55, 66, 88, 102, 120, 150, 175, 180, 200};
    // Codes start at 1, hence the code - 1: code 4 is 88 mm/s, and 88 leads back to 4.
    for (std::uint16_t code = 1; code <= 10; ++code) {
        EXPECT_EQ(PrintcoreSpeedCodeToMmps(code), speeds[code - 1]);
        EXPECT_EQ(PrintcoreSpeedMmpsToCode(speeds[code - 1]), code);
    }
    EXPECT_EQ(PrintcoreSpeedCodeToMmps(0), 0);
    EXPECT_EQ(PrintcoreSpeedCodeToMmps(11), 0);
    // A speed that is not in the table gives 0; it is not moved to the nearest entry, which would
    // be 102 with code 5.
    EXPECT_EQ(PrintcoreSpeedMmpsToCode(100), 0);
    EXPECT_STREQ(Text(PrintcorePrinterSection("TEST1")), "./oemprinter/classes/appargs/printer_TEST1");
    // The device name becomes part of a section path, as the line above shows. A separator or ".."
    // in it would lead to a different section, so such names are picked out beforehand.
    for (const char* bad : {"../other", "a/b", "a\\b", ".."}) EXPECT_TRUE(PrintcoreDeviceNameUnsafe(bad)) << bad;
    for (const char* good : {"1", "20", "TEST1"}) EXPECT_FALSE(PrintcoreDeviceNameUnsafe(good)) << good;
}

// Names that are not known, the empty one included, give an empty text and no error.
TEST(PrintcoreVersions, EveryPartByNameAndTheListOfAll) {
    struct Case {
        const char* name;
        const char* version;
    };
    for (const Case& c : std::vector<Case>{{"kellib", "25.0016"},
                                           {"quarnlib", "6.0023"},
                                           {"bldlib", "01.0014"},
                                           {"keliconlib", "01.0004"},
                                           {"kovlineprnlib", "3.06.0011"},
                                           {"printcore", "01.3003"},
                                           {"other", ""},
                                           {"", ""}}) {
        EXPECT_STREQ(Text(PrintcoreGetLibVersion(c.name)), c.version) << c.name;
    }
    // The FreeType version is not fixed here: it must just not be empty, and it is then used to
    // build the expected list.
    const std::string freetype = Text(PrintcoreGetLibVersion("freetype"));
    EXPECT_FALSE(freetype.empty());
    // The list has its own order, with printcore first and freetype last, and its entries are
    // joined by commas without spaces. A new part needs an entry both here and in the cases above.
    EXPECT_EQ(std::string(Text(PrintcoreGetLibVersionInfo())),
              "printcore:01.3003,bldlib:01.0014,keliconlib:01.0004,kovlineprnlib:3.06.0011,quarnlib:6.0023,"
              "kellib:25.0016,freetype:" +
                  freetype);
}

using PrintcoreGuardsTest = EngineTest;

// Record 3 is open but Start has not been called, so the 101 must come from the stopped engine and
// not from the record.
TEST_F(PrintcoreGuardsTest, WhileStoppedEveryGuardAnswersClosed) {
    OpenInstance(3);
    std::uint32_t h = 3;
    CQnString text;
    EXPECT_EQ(PrintcoreCheckOpened(&h, "F", text), 101);
    EXPECT_EQ(PrintcoreCheckClaimed(&h, "F", text, true), 101);
    EXPECT_EQ(PrintcoreCheckEnabled(&h, "F", text), 101);
    EXPECT_STREQ(Text(text), "printer not opened!");
}

TEST_F(PrintcoreGuardsTest, HandlesQuietClaimsAndEnabling) {
    Start();
    std::vector<std::int32_t> states;
    // State 7 serves as a marker in each record. A guard that wrote through a handle past the
    // table, or into a wrong record, would replace it.
    for (std::uint32_t i = 0; i < PRINTCORE_INSTANCE_COUNT; ++i) {
        PrintcoreInstanceAt(i).state = 7;
    }
    // A handle of 20 or more names no record: 101, and no state changes.
    for (std::uint32_t big : {20u, 25u, 0xFFFFFFFFu}) {
        std::uint32_t h = big;
        CQnString text;
        EXPECT_EQ(PrintcoreCheckOpened(&h, "PrintcoreGetPaperWidth", text), 101);
        EXPECT_EQ(PrintcoreCheckClaimed(&h, "F", text, false), 101);
        EXPECT_EQ(PrintcoreCheckEnabled(&h, "F", text), 101);
        EXPECT_STREQ(Text(text), "printer not opened!");
    }
    for (std::uint32_t i = 0; i < PRINTCORE_INSTANCE_COUNT; ++i) EXPECT_EQ(PrintcoreInstanceAt(i).state, 7) << i;
    // Of the three guards in the loop, just PrintcoreCheckOpened is called with this name, so
    // three handles give three traces. The other two pass "F" and are not counted.
    EXPECT_EQ(CountTraces("In fkt:PrintcoreGetPaperWidth: printer not opened!"), 3);

    // A free record below 20 is set to closed.
    std::uint32_t h = 4;
    CQnString text;
    EXPECT_EQ(PrintcoreCheckOpened(&h, "F", text), 101);
    // A handle in range but without an open instance is treated differently from one out of range:
    // its record does exist, so the guard writes the closed state over the marker 7.
    EXPECT_EQ(PrintcoreInstanceAt(4).state, PRINTCORE_STATE_CLOSED);

    OpenInstance(3);
    h = 3;
    // The marker text shows that the quiet form returns 103 without writing a message. The same
    // call with false then replaces the text.
    text = "untouched";
    EXPECT_EQ(PrintcoreCheckClaimed(&h, "F", text, true), 103);
    EXPECT_STREQ(Text(text), "untouched") << "quiet";
    EXPECT_EQ(PrintcoreCheckClaimed(&h, "F", text, false), 103);
    EXPECT_STREQ(Text(text), "printer not claimed!");
    // The enabled guard asks for the claim first. An instance that is neither claimed nor enabled
    // therefore gives 103, and 105 appears once a printer handle is there.
    EXPECT_EQ(PrintcoreCheckEnabled(&h, "F", text), 103);
    PrintcoreInstanceAt(3).printerHandle = 1234;
    EXPECT_EQ(PrintcoreCheckClaimed(&h, "F", text, false), 0);
    EXPECT_EQ(PrintcoreCheckEnabled(&h, "F", text), 105);
    EXPECT_STREQ(Text(text), "printer not enabled!");
    PrintcoreInstanceAt(3).deviceEnabled = 1;
    EXPECT_EQ(PrintcoreCheckEnabled(&h, "F", text), 0);
    // 1234 is an invented handle with no printer behind it, so it is taken out again before the
    // fixture ends.
    PrintcoreInstanceAt(3).printerHandle = 0;
}

TEST(PrintcoreInstanceLookups, FreeSlotsAndPrinterHandles) {
    PrintcoreGlobals& g = PrintcoreGlobalsGet();
    // This test has no fixture and works on the global records, which other tests use as well. It
    // resets them here and again at the end so that nothing is carried over in either direction.
    for (auto& r : g.instances) PrintcoreResetInstance(r);
    EXPECT_EQ(PrintcoreFindFreeInstance(), 1u) << "record 0 is never handed out";
    // A record is in use when its index holds its own number. After a reset the index is 0, which
    // marks it as free.
    for (std::uint32_t i = 1; i < PRINTCORE_INSTANCE_COUNT; ++i) g.instances[i].index = static_cast<std::int32_t>(i);
    // With records 1 to 19 taken, the search answers 20, the number of records. That is no valid
    // handle, and the guards answer 101 for it.
    EXPECT_EQ(PrintcoreFindFreeInstance(), 20u);
    g.instances[7].index = 20;
    EXPECT_EQ(PrintcoreFindFreeInstance(), 7u) << "20 marks a free record too";

    g.instances[5].printerHandle = 42;
    g.instances[9].printerHandle = 42;
    std::uint32_t index = 99;
    EXPECT_EQ(PrintcoreFindInstanceByPrinter(index, 42), 0);
    EXPECT_EQ(index, 5u) << "the first holder";
    index = 99;
    EXPECT_EQ(PrintcoreFindInstanceByPrinter(index, 43), 109);
    // Unclaimed records hold printer handle 0, so searching for 0 would otherwise match the first
    // of them.
    EXPECT_EQ(PrintcoreFindInstanceByPrinter(index, 0), 109) << "0 is no printer";
    // A failed search leaves the caller's index alone, so the 99 is still there after both misses.
    EXPECT_EQ(index, 99u);
    for (auto& r : g.instances) PrintcoreResetInstance(r);
}

using PrintcoreBandTest = EngineTest;

TEST_F(PrintcoreBandTest, BandsReachThePrinterUncopiedUnlessDryRunOrEmpty) {
    Start();
    OpenAndClaim(3);
    PrintcoreInstance& r = PrintcoreInstanceAt(3);
    const std::uintptr_t printer = r.output.CallbackValue();
    // A row of 576 dots takes 576 / 8 = 72 bytes, and 64 rows make 4608 bytes.
    std::vector<std::uint8_t> rows(64 * 72);
    // The pattern repeats after 256 bytes. A shift by one byte or by one row of 72 changes the
    // data, so the comparison below notices rows that are moved or mixed up.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i * 7);
    TYlayBand band{};
    band.rowPtr = rows.data();
    band.rowBytes = 72;
    band.rect = {0, 0, 576, 64};
    auto writes = [&] { return backend_->Count(Slot::WriteToPrinterBuffer); };

    // Opening and claiming may already have reached the backend, so the record of calls is emptied
    // before counting starts.
    backend_->ClearCalls();
    r.outputWritten = 0;
    EXPECT_EQ(PrintcoreWriteToPrinterBuffer(nullptr, printer, &band), 0);
    EXPECT_EQ(r.outputWritten, 1);
    ASSERT_EQ(writes(), 1);
    const auto call = backend_->Calls().back();
    // The first argument is the size of the band, 64 * 72 = 4608 bytes, and the third is the
    // length of one row.
    EXPECT_EQ(call.args[0], 4608);
    EXPECT_EQ(call.args[2], 72);
    EXPECT_EQ(call.data, rows);

    // A dry run drops the band but notes the output; forcing sends it.
    r.dryRunPass = 1;
    r.forceOutput = 0;
    r.outputWritten = 0;
    EXPECT_EQ(PrintcoreWriteToPrinterBuffer(nullptr, printer, &band), 0);
    EXPECT_EQ(writes(), 1);
    EXPECT_EQ(r.outputWritten, 1);
    // The dry-run flag is still set here, so this shows that forcing outranks it. The count goes
    // from 1 to 2.
    r.forceOutput = 1;
    EXPECT_EQ(PrintcoreWriteToPrinterBuffer(nullptr, printer, &band), 0);
    EXPECT_EQ(writes(), 2);
    r.dryRunPass = r.forceOutput = 0;

    // An empty band is skipped and does not fail the print.
    TYlayBand empty = band;
    // Top and bottom are both 64, which leaves a height of 0 rows. The answer has to be 0, since
    // an error from the callback would end the whole render.
    empty.rect = {0, 64, 576, 64};
    EXPECT_EQ(PrintcoreWriteToPrinterBuffer(nullptr, printer, &empty), 0);
    EXPECT_EQ(writes(), 2);

    // A render handed no output object: 111 and no record touched.
    r.outputWritten = 0;
    EXPECT_EQ(PrintcoreWriteToPrinterBuffer(nullptr, 0, &band), 111);
    // Without an output object the callback cannot tell which instance the band belongs to. It
    // must not mark output on a guessed record, so the whole table is checked.
    for (const auto& any : PrintcoreGlobalsGet().instances) EXPECT_EQ(any.outputWritten, 0);
    EXPECT_EQ(writes(), 2);

    // A failing append fails the band.
    backend_->SetResult(Slot::WriteToPrinterBuffer, -10);
    // The negative backend result is not passed on; the caller gets the engine's own 111, and the
    // trace names the call that failed.
    EXPECT_EQ(PrintcoreWriteToPrinterBuffer(nullptr, printer, &band), 111);
    EXPECT_EQ(CountTraces("Leaving.. KovLinePrnWriteToPrinterBuffer with error"), 1);
}

}  // namespace engine_core_test
