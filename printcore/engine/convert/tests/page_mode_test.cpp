// Page mode with a layout file: print data fills the fields of the held
// label, the maker's sequences set layout, field and barcode options, and
// PageModePrint prints or drops the label.
#include <fstream>
#include <random>
#include <vector>

#include "printcore/engine/convert/tests/convert_test_env.h"
#include "printcore/engine/core/engine_label_print.h"
#include "printcore/engine/label/label.h"

namespace page_mode_test {

using namespace convert_test;

// A label of 72 x 30 mm: text field 5, barcode field 6, image field 8 and a
// barcode field 9 that is too small for `small` data.
std::string Layout(int smallWidthUm) {
    // Geometry is in um, and 8 dots make a millimetre, so 125 um are one dot: field 6 starts at
    // 2000 / 125 = 16 dots and is 68000 / 125 = 544 dots wide, ending at dot 560 of the 576 the
    // label has.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LABELFILE>"
           "<LAYOUT SIZE_X=\"72000\" SIZE_Y=\"30000\" NAME=\"page\">"
           "<FIELD ID=\"5\" TYPE=\"4\" POS_X=\"2000\" POS_Y=\"1000\" WIDTH=\"60000\" HEIGHT=\"5000\">"
           "<ATTRS FONT=\"20503\"/><DATA TEXT=\"-\"/></FIELD>"
           "<FIELD ID=\"6\" TYPE=\"6\" POS_X=\"2000\" POS_Y=\"7000\" WIDTH=\"68000\" HEIGHT=\"14000\">"
           "<DATA CODE_ID=\"3\" CODE_DOTS=\"2\" CODE_HEIGHT=\"80\" CODE_DP10MM=\"80\" CODE_FLAGS=\"0xA0\" "
           "CODE_STR=\"A\"/></FIELD>"
           "<FIELD ID=\"8\" TYPE=\"7\" POS_X=\"2000\" POS_Y=\"22000\" WIDTH=\"20000\" HEIGHT=\"6000\">"
           "<DATA RSCID=\"0\"/></FIELD>"
           "<FIELD ID=\"9\" TYPE=\"6\" POS_X=\"40000\" POS_Y=\"22000\" WIDTH=\"" +
           std::to_string(smallWidthUm) +
           "\" HEIGHT=\"6000\"><DATA CODE_ID=\"3\" CODE_DOTS=\"2\" CODE_HEIGHT=\"20\" CODE_DP10MM=\"80\" "
           "CODE_STR=\"B\"/></FIELD>"
           "</LAYOUT></LABELFILE>\n";
}

// Fixture whose tests share one held label: EnterPageMode opens it, Print calls fill its fields,
// and PageModePrint with 2, 3 or 4 prints it and keeps it, prints and closes it, or closes it.
class PageModeTest : public ConvertTest {
protected:
    void SetUp() override {
        ConvertTest::SetUp();
        Ready();
    }
    // Must run before a test addresses a field, since it loads the layout and then opens the label
    // with mode 1. A failed ASSERT here returns from this helper alone, so the calling test still
    // goes on. The default of 30000 um gives field 9 a width of 240 dots.
    void EnterPageMode(int smallWidthUm = 30000) {
        const fs::path file = root_ / "page.xml";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the load below reads it.
        std::ofstream(file) << Layout(smallWidthUm);
        CQnFilePath path(file.string().c_str(), CQnFilePath::kKindFile);
        ASSERT_EQ(PrintcoreLoadLayout(path, &h_, text_), 0) << Text(text_);
        ASSERT_EQ(PrintcorePageModePrint(&h_, 1, text_), 0) << Text(text_);
        ASSERT_EQ(R().labelOpen, 1);
    }
    // The count covers the data without the letter E and without the closing C0 80:
    // "KOVLAY;HEIGHT=800" gives ESC|*17E and then its 17 bytes. Pass nul = false to build the form
    // the engine refuses.
    static std::string Embedded(const std::string& data, bool nul = true) {
        return "\x1b|*" + std::to_string(data.size()) + "E" + data + (nul ? "\xc0\x80" : "");
    }
    // Unlike in Embedded, the count here includes the command letter, as R is part of the 18-byte
    // head: "PAGE-6" gives 18 + 6 = 24. The closing e is not counted, and the C0 80 is left to the
    // caller.
    static std::string Code128(const std::string& data) {
        const std::string head = "Rs110h60w2a-2t-11d";
        return "\x1b|*" + std::to_string(head.size() + data.size()) + head + data + "e";
    }
    // Reads what the held label stores for the field, so a fill can be checked without printing.
    CQnString FieldText(std::int32_t id) {
        CQnString text;
        R().currentLabel->GetFieldText(text, id);
        return text;
    }
};

TEST_F(PageModeTest, FieldIdsAddressTheFieldsOfTheHeldLabel) {
    EnterPageMode();
    EXPECT_EQ(Print("^[5;Total"), 0) << Text(text_);
    EXPECT_STREQ(Text(FieldText(5)), "Total");
    // The field stores sequences as caret markup: ESC|cA becomes ^Ac; and the plain caret is
    // doubled to ^^ so that it cannot be taken for markup.
    EXPECT_EQ(Print("^[5;\x1b|cAA^B"), 0);
    EXPECT_STREQ(Text(FieldText(5)), "^Ac;A^^B") << "markup, and a caret that stays a caret";
    // The layout has fields 5, 6, 8 and 9. A well-formed id that is missing there answers 109,
    // while a malformed call answers 106.
    EXPECT_EQ(Print("^[7;x"), 109);
    EXPECT_STREQ(Text(text_), "field id not found in layout: ^[7; at byte 0");
    EXPECT_EQ(Print("Total"), 106);
    EXPECT_STREQ(Text(text_), "PrintNormal: No escape sequence found. Sequence for field id is mandatory in "
                              "PageMode!: Total at byte 0");
    // The reported byte is where the id sequence stands, here 1, not where the stray text in front
    // of it begins.
    EXPECT_EQ(Print("x^[5;y"), 106);
    EXPECT_STREQ(Text(text_), "PrintNormal: Mandatory escape sequence for field id not found.: ^[5; at byte 1");
    EXPECT_EQ(Print("^[x;y"), 106);
    EXPECT_STREQ(Text(text_), "cannot parse field id: ^[x at byte 0");

    // Images go only into image fields, and nothing may follow them.
    const fs::path png = root_ / "dot.png";
    Command("/usr/bin/python3 -c \"from PIL import Image; Image.new('L', (16, 16), 0).save('" + png.string() + "')\"");
    // Registers the picture under number 1, which ESC|1B refers to below.
    ASSERT_EQ(PrintcoreSetBitmap(&h_, 1, CQnFilePath(png.string().c_str(), CQnFilePath::kKindFile), -11, -2, text_), 0);
    EXPECT_EQ(Print("^[8;\x1b|1B"), 0) << Text(text_);
    // The rest starts at byte 8: four bytes of field id and four of ESC|1B.
    EXPECT_EQ(Print("^[8;\x1b|1Bmore"), 106);
    EXPECT_STREQ(Text(text_), "restlen2 == 0: more at byte 8");
    EXPECT_EQ(Print("^[5;\x1b|1B"), 106);
    EXPECT_STREQ(Text(text_), "field is not type ICON: ^[5;ESC|1B at byte 0");

    // Barcodes go only into barcode fields, followed by the NUL of C0 80.
    EXPECT_EQ(Print("^[6;" + Code128("PAGE-6") + "\xc0\x80"), 0) << Text(text_);
    EXPECT_EQ(Print("^[6;" + Code128("PAGE-6")), 106);
    // A refusal quotes at most 24 bytes of the call, with ESC counted as one, and marks a cut with
    // dots: 4 bytes of field id and 20 of the barcode sequence here.
    EXPECT_STREQ(Text(text_), "last character was not 0: ^[6;ESC|*24Rs110h60w2a-2t-... at byte 0");
    EXPECT_EQ(Print("^[5;" + Code128("X") + "\xc0\x80"), 106);
    EXPECT_STREQ(Text(text_), "field is not type BARCODE: ^[5;ESC|*19Rs110h60w2a-2t-... at byte 0");
    // Data the symbology cannot hold leaves the field's symbol as it was.
    EXPECT_EQ(Print("^[6;" + Code128("PAGE-\xc3\xa9") + "\xc0\x80"), 106);
    // The position counts characters from 1, so the accented letter after "PAGE-" is number 6. The
    // sequence's own count is in bytes and takes that letter as two: 18 + 7 = 25.
    EXPECT_STREQ(Text(text_), "Code 128 cannot encode \"\xc3\xa9\" at position 6: it takes ASCII characters only: "
                              "^[6;ESC|*25Rs110h60w2a-2t-... at byte 0");
    // Field 5 still holds the markup text from above; the ink checks below need the five plain
    // letters.
    EXPECT_EQ(Print("^[5;Total"), 0);

    EXPECT_TRUE(Bitmaps().empty()) << "page mode never flushes";
    ASSERT_EQ(PrintcorePageModePrint(&h_, 2, text_), 0) << Text(text_);
    const auto names = Bitmaps();
    ASSERT_EQ(names.size(), 1u);
    // "Total" stands in field 5 (16, 8 to 496, 48 dots), nothing above it.
    const std::string file = BitmapPath(names[0]);
    EXPECT_GT(InkIn(file, 16, 8, 496, 48), 100);
    // Rows 0 to 7 lie above the field, which starts at row 8.
    EXPECT_EQ(InkIn(file, 0, 0, 575, 7), 0);
    EXPECT_EQ(InkIn(file, 200, 8, 496, 48), 0) << "the five letters end well before";
    // Decoding the print shows that the refused barcode calls left PAGE-6 in place. The output is
    // searched, not compared whole, because field 9 has a code of its own in the layout.
    EXPECT_NE(Command("zbarimg -q " + file + " 2>/dev/null").find("CODE-128:PAGE-6"), std::string::npos);
    EXPECT_EQ(R().labelOpen, 1) << "PRINT_SAVE keeps the label";
    EXPECT_EQ(PrintcorePageModePrint(&h_, 4, text_), 0);
    EXPECT_EQ(R().labelOpen, 0);
}

TEST_F(PageModeTest, LayoutAndFieldOptions) {
    EnterPageMode();
    // HEIGHT is in dots, not um: the label starts with 30000 / 125 = 240 rows and has 800
    // afterwards.
    EXPECT_EQ(Print(Embedded("KOVLAY;HEIGHT=800")), 0) << Text(text_);
    std::int32_t height = 0;
    ASSERT_TRUE(R().currentLabel->GetHeightDots(&height));
    EXPECT_EQ(height, 800);
    EXPECT_EQ(Print(Embedded("KOVLAY;HEIGHT=DEFAULT")), 106);
    EXPECT_STREQ(Text(text_), "LAYOUT:HEIGHT=DEFAULT not implemented yet: ESC|*21EKOVLAY;HEIGHT=DEFA... at byte 0");
    // 900 differs from the 800 already set, so a change made despite the refusal would show in the
    // height read below.
    EXPECT_EQ(Print(Embedded("KOVLAY;HEIGHT=900", false)), 106);
    EXPECT_STREQ(Text(text_), "EMBEDDED LAYOUT SEQ last character was not 0: ESC|*17EKOVLAY;HEIGHT=900 at byte 0");
    ASSERT_TRUE(R().currentLabel->GetHeightDots(&height));
    EXPECT_EQ(height, 800) << "a sequence without its NUL changes nothing";
    // Layout options count when the call has no field id, field options when it has one. The
    // misplaced kind is answered with 0 and has no effect, so the value has to be read back to
    // tell.
    EXPECT_EQ(Print("^[5;" + Embedded("KOVLAY;HEIGHT=10")), 0) << "after a field: ignored";
    ASSERT_TRUE(R().currentLabel->GetHeightDots(&height));
    EXPECT_EQ(height, 800);

    EXPECT_EQ(Print("^[5;" + Embedded("KOVFLD;AUTOSIZE=TRUE;ANGLE=90")), 0) << Text(text_);
    // Starts at 0 so that a getter which writes nothing fails the check.
    std::int32_t autosize = 0;
    R().currentLabel->GetFieldAttr(5, 18, &autosize);
    EXPECT_EQ(autosize, 1);
    EXPECT_EQ(R().barcodeOptions.angle, 2) << "90 degrees";
    EXPECT_EQ(Print(Embedded("KOVFLD;ANGLE=DEFAULT")), 0) << "without a field: ignored";
    EXPECT_EQ(R().barcodeOptions.angle, 2);
    EXPECT_EQ(Print("^[5;" + Embedded("KOVFLD;ANGLE=DEFAULT", false)), 106);
    EXPECT_STREQ(Text(text_), "EMBEDDED FIELD SEQ last character was not 0: ^[5;ESC|*20EKOVFLD;ANGLE=D... at byte 0");
    // Barcode options need no field id: they go into the engine's barcodeOptions, where ANGLE
    // above was stored too.
    EXPECT_EQ(Print(Embedded("KOVBCD;DOTWIDTH=4")), 0);
    EXPECT_EQ(R().barcodeOptions.dotWidth, 4);

    std::int32_t position = 0;
    EXPECT_EQ(PrintcoreSetPageModeVerticalPosition(&h_, 40, text_), 0);
    EXPECT_EQ(PrintcoreGetPageModeVerticalPosition(&h_, position, text_), 0);
    EXPECT_EQ(position, 40);
}

TEST_F(PageModeTest, ASymbolThatDoesNotFitFailsBothPrints) {
    // Prints the receipt before page mode starts, as the measure for the same receipt after the
    // failed page.
    ASSERT_EQ(Print("after\n"), 0);
    const Picture alone = OnlyPicture();
    ClearBitmaps();
    // 3000 um leave field 9 just 24 dots. The 21 characters below need 21 * 11 + 35 = 266 modules
    // in Code 128, too many even at one dot a module.
    EnterPageMode(3000);
    ASSERT_EQ(Print("^[5;\x1b|30lFTotal"), 0) << Text(text_);
    // Filling the field succeeds; the misfit is found when the page is printed.
    ASSERT_EQ(Print("^[9;" + Code128("FAR-TOO-LONG-FOR-3-MM") + "\xc0\x80"), 0) << Text(text_);
    // Mode 2 fails but keeps the label open, so mode 3 below meets the same symbol and fails with
    // the same answer.
    EXPECT_EQ(PrintcorePageModePrint(&h_, 2, text_), 111);
    EXPECT_STREQ(Text(text_), "Barcode or other content too big for field");
    EXPECT_EQ(R().state, PRINTCORE_STATE_ERROR);
    EXPECT_EQ(R().labelOpen, 1);
    EXPECT_EQ(PrintcorePageModePrint(&h_, 3, text_), 111);
    EXPECT_EQ(R().labelOpen, 0) << "PTR_PM_NORMAL ends page mode all the same";
    EXPECT_TRUE(Bitmaps().empty());
    // Nothing of the failed page (its feed) comes out with the next receipt.
    ASSERT_EQ(Print("after\n"), 0) << Text(text_);
    // An equal height shows that the feed put into field 5 was dropped with the page.
    EXPECT_EQ(OnlyPicture().height, alone.height);
}

// A label of 300 fields in a random order: rules, frames, filled boxes and
// empty texts of random heights, overlapping in chains, so that the
// compact print finds clusters of many sizes and drops the empty texts with
// their gaps. No glyph is drawn, so the image depends only on the layout.
std::string ManyFieldsInRandomOrder() {
    // The seed is fixed and the C++ standard defines this generator's output, so each run builds
    // the same layout. The hash in the test depends on it: another seed, or one draw more or less,
    // gives another bitmap.
    std::mt19937 random(55);
    // Takes a plain remainder, 0 to n - 1, since the results of the standard distributions differ
    // between libraries.
    auto below = [&random](std::uint32_t n) { return static_cast<long>(random() % n); };
    std::vector<std::string> fields;
    for (long i = 0; i < 300; ++i) {
        // The declarators are evaluated left to right, which fixes the order of the draws. All
        // measures are multiples of 250 um, or 2 dots, so nothing is rounded. The lowest edge
        // possible is 199500 + 3250 = 202750 um, within the label's 212000.
        const long top = below(400) * 500, height = 500 + below(12) * 250, left = below(50) * 1000;
        // At most 21000 um, so a field from the last left edge, 49000, ends at 70000 and stays
        // within the 72000 of the label.
        const long width = 8000 + below(14) * 1000;
        const std::string geometry = "ID=\"" + std::to_string(i + 1) + "\" POS_X=\"" + std::to_string(left) +
                                     "\" POS_Y=\"" + std::to_string(top) + "\" WIDTH=\"" + std::to_string(width) +
                                     "\" HEIGHT=\"" + std::to_string(height) + "\"";
        // Gives 75 fields of each kind; the empty texts of the last are what the compact print
        // drops.
        switch (i % 4) {
            case 0: fields.push_back("<FIELD " + geometry + " TYPE=\"1\"><ATTRS SIZE=\"2\"/></FIELD>"); break;
            case 1: fields.push_back("<FIELD " + geometry + " TYPE=\"2\"><ATTRS FRAME=\"8\"/></FIELD>"); break;
            case 2: fields.push_back("<FIELD " + geometry + " TYPE=\"2\"><ATTRS FILL=\"1\"/></FIELD>"); break;
            default:
                fields.push_back("<FIELD " + geometry + " TYPE=\"4\"><DATA TEXT=\"\" FORMAT=\"%s\"/></FIELD>");
                break;
        }
    }
    // A Fisher-Yates shuffle written out, because the draws std::shuffle makes are left to the
    // library. It takes i from 299 down to 1 and swaps with an index from 0 to i; the list must
    // not be empty, or size() - 1 would wrap.
    for (std::size_t i = fields.size() - 1; i > 0; --i) std::swap(fields[i], fields[static_cast<std::size_t>(below(static_cast<std::uint32_t>(i + 1)))]);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LABELFILE>"
                      "<LAYOUT SIZE_X=\"72000\" SIZE_Y=\"212000\" NAME=\"many\">";
    for (const std::string& f : fields) xml += f;
    return xml + "</LAYOUT></LABELFILE>\n";
}

// FNV-1a of a file's bytes.
std::uint64_t FileHash(const std::string& file) {
    // Binary mode keeps the bytes as stored. A file that cannot be opened yields the start value
    // below.
    std::ifstream in(file, std::ios::binary);
    std::uint64_t hash = 14695981039346656037ull;
    // The cast keeps bytes from 0x80 up from being sign-extended into the high bits of the hash;
    // the product wraps at 64 bits, as FNV-1a needs.
    for (char c; in.get(c);) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash;
}

TEST_F(PageModeTest, ACompactLabelOfManyFieldsInRandomOrderPrintsTheBitmapItAlwaysPrinted) {
    const fs::path file = root_ / "many.xml";
    std::ofstream(file) << ManyFieldsInRandomOrder();
    CQnFilePath path(file.string().c_str(), CQnFilePath::kKindFile);
    ASSERT_EQ(PrintcoreLoadLayout(path, &h_, text_), 0) << Text(text_);
    ASSERT_EQ(R().currentLabel->GetFieldCount(), 300u);
    ASSERT_EQ(PrintcorePageModePrint(&h_, 1, text_), 0) << Text(text_);
    // Has to come after the label is opened and before mode 3 prints it, as the option acts on the
    // held label.
    ASSERT_EQ(Print(Embedded("KOVLAY;CLIPEMPTYFIELDS=TRUE")), 0) << Text(text_);
    ASSERT_EQ(PrintcorePageModePrint(&h_, 3, text_), 0) << Text(text_);
    const auto names = Bitmaps();
    ASSERT_EQ(names.size(), 1u);
    const Picture picture = ReadPicture(BitmapPath(names[0]));
    // The uncut label would have 212000 / 125 = 1696 rows. This check and the ink check tell more
    // about a failure than the hash after them, which covers the whole file, header included.
    EXPECT_LT(picture.height, 1600) << "the empty texts and their gaps are gone";
    EXPECT_GT(picture.ink, 20000);
    // The bitmap the former cluster search printed for this label.
    EXPECT_EQ(FileHash(BitmapPath(names[0])), 0x2db520d398d358baull) << picture.height << " rows";
}

// Every refusal of a page-mode call names the call's field id and sequence
// (or what stands where they must), as sent and where, in print and in
// validation alike.
TEST_F(PageModeTest, EveryRefusalNamesWhatItRefusesAndWhere) {
    EnterPageMode();
    const fs::path notAnImage = root_ / "not-an-image.png";
    std::ofstream(notAnImage) << "no image\n";
    // Registering succeeds although the file is no image; the refusal comes when a print refers to
    // number 2.
    ASSERT_EQ(PrintcoreSetBitmap(&h_, 2, CQnFilePath(notAnImage.string().c_str(), CQnFilePath::kKindFile), -11, -2,
                                 text_),
              0);
    // Both sequences are written by hand, so their counts must be kept in step: 18 bytes of head
    // and 1 of data make 19. In the next one, 40000 has three digits more than 60, hence 22.
    const std::string badSymbology = "\x1b|*19Rs201h60w2a-2t-11d1e";
    const std::string high = "\x1b|*22Rs110h40000w2a-2t-11dXe";
    struct Case {
        std::string data;
        std::int32_t result;
        std::string text;
        bool validationToo = true;  // ValidateEscString refuses it with the same text
    };
    // Byte positions count the call as sent: in the feed case after "cd" they are 4 for the id, 2
    // for "ab", 5 for ESC|2lF and 2 for "cd", so 13. A C0 80 counts as two bytes, which puts the
    // feed after it at 6.
    const std::vector<Case> cases = {
        {"^[7;x", 109, "field id not found in layout: ^[7; at byte 0"},
        {"Total", 106, "PrintNormal: No escape sequence found. Sequence for field id is mandatory in PageMode!: Total at byte 0"},
        {"x^[5;y", 106, "PrintNormal: Mandatory escape sequence for field id not found.: ^[5; at byte 1"},
        {"^[x;y", 106, "cannot parse field id: ^[x at byte 0"},
        {"^[8;\x1b|1Bmore", 106, "restlen2 == 0: more at byte 8"},
        {"^[5;\x1b|1B", 106, "field is not type ICON: ^[5;ESC|1B at byte 0"},
        {"^[8;\x1b|9B", 106, "Path is empty/referenced bitmap not found: ^[8;ESC|9B at byte 0", false},
        {"^[8;\x1b|2B", 106, "referenced bitmap could not be read:" + notAnImage.string() + ": ^[8;ESC|2B at byte 0", false},
        {"^[6;" + Code128("PAGE-6"), 106, "last character was not 0: ^[6;ESC|*24Rs110h60w2a-2t-... at byte 0"},
        {"^[5;" + Code128("X") + "\xc0\x80", 106, "field is not type BARCODE: ^[5;ESC|*19Rs110h60w2a-2t-... at byte 0"},
        {"^[6;" + badSymbology + "\xc0\x80", 106,
         "l_symbology -> case not implemented: PDF417 (201) is printed neither by PrintBarCode nor by the barcode "
         "sequence ESC|*#R; the sequence prints 103, 104, 106, 108, 110, 120, 123, 131, 132, 133, 134, 204 and 206: "
         "^[6;ESC|*19Rs201h60w2a-2t-... at byte 0"},
        {"^[6;" + high + "\xc0\x80", 106,
         "invalid argument >height<: a bar height of 40000 dots is more than the 32765 a symbol can have: "
         "^[6;ESC|*22Rs110h40000w2a-... at byte 0"},
        {"^[6;" + Code128("A\xc3\xa9") + "\xc0\x80", 106,
         "Code 128 cannot encode \"\xc3\xa9\" at position 2: it takes ASCII characters only: "
         "^[6;ESC|*21Rs110h60w2a-2t-... at byte 0"},
        {"^[6;Total", 106, "field is not of type TEXT or SIMPLETEXT: ^[6; at byte 0"},
        {"^[5;ab\x1b|2lFcd\x1b|40000lFef", 106, "feed sequence too long: ESC|40000lF at byte 13"},
        {"^[5;\xc0\x80\x1b|40000rF", 106, "feed sequence too long: ESC|40000rF at byte 6"},
        {Embedded("KOVLAY;HEIGHT=DEFAULT"), 106,
         "LAYOUT:HEIGHT=DEFAULT not implemented yet: ESC|*21EKOVLAY;HEIGHT=DEFA... at byte 0"},
        {Embedded("KOVLAY;HEIGHT=40000"), 106, "invalid height (0..32767): ESC|*19EKOVLAY;HEIGHT=4000... at byte 0", false},
        {Embedded("KOVLAY;HEIGHT=900", false), 106,
         "EMBEDDED LAYOUT SEQ last character was not 0: ESC|*17EKOVLAY;HEIGHT=900 at byte 0"},
        {Embedded("KOVBCD;MASK=1", false), 106,
         "EMBEDDED LAYOUT SEQ last character was not 0: ESC|*13EKOVBCD;MASK=1 at byte 0"},
        {"^[5;" + Embedded("KOVFLD;ANGLE=90", false), 106,
         "EMBEDDED FIELD SEQ last character was not 0: ^[5;ESC|*15EKOVFLD;ANGLE=9... at byte 0"},
    };
    // The cases run one after another on the same held label, so a refusal must leave page mode
    // open for the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Print(c.data), c.result);
        // The expected side is a std::string, so the contents are compared and not the pointers.
        EXPECT_EQ(Text(text_), c.text);
        if (!c.validationToo) continue;  // a validation neither loads images nor sizes the layout
        // Cleared so that the text compared below must come from the validation and not from the
        // print before it.
        text_ = "";
        EXPECT_FALSE(PrintcoreValidateEscString(&h_, c.data.data(), static_cast<std::uint32_t>(c.data.size()), text_));
        EXPECT_EQ(Text(text_), c.text);
    }
}

}  // namespace page_mode_test
