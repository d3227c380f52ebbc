// Label files: layout header, placement, field geometry and attributes, the
// font-page rule, embedded images, hostile files, the engine hook, and the
// rendering of a loaded label against the same label built in code.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "printcore/engine/label/label_bridge.h"
#include "printcore/engine/xmllabel/tests/xml_test_env.h"
#include "quarn/qn_xml.h"

namespace xmllabeltest {

using namespace xmltest;
using labeltest::BandRecorder;
using labeltest::ReadFile;

// An icon field without logo shows the blank logo and keeps no bytes of its own.
const std::vector<std::uint8_t> kBlankLogo;
// The image that the small-logo fixtures must yield, compared byte for byte with what an icon
// field shows.
const std::vector<std::uint8_t> kSmallLogo = {0x00, 0x10, 0x00, 0x02, 0xFF, 0x00, 0x81, 0x00};

// Starting from null makes an id that is not found come back as null. The pointer belongs to the
// label's field and must not outlive it.
CLayoutField* FieldWithId(const CLabel& label, std::int32_t id) {
    CLayoutField* field = nullptr;
    label.FindField(id, 0, &field);
    return field;
}

// A missing field, or one that is no icon, gives two marker bytes. They equal neither the blank
// logo, which is empty, nor the small one, so such a mistake cannot pass as an icon without an
// image.
std::vector<std::uint8_t> ShownLogo(const CLabel& label, std::int32_t id) {
    auto* icon = dynamic_cast<CLayoutFieldIcon*>(FieldWithId(label, id));
    return icon != nullptr ? icon->GetShownLogo() : std::vector<std::uint8_t>{0xDE, 0xAD};
}

// Each call loads into a new label, so nothing carries over between fixtures. A failed load gives
// null and drops the label, so tests that look at a label after a refusal call LoadXmlLabelFile
// themselves.
std::unique_ptr<CLabel> LoadFixture(const std::string& path) {
    auto label = NewLabel();
    if (!LoadXmlLabelFile(path.c_str(), label.get())) return nullptr;
    return label;
}

TEST(XmlLabelTest, LayoutHeaderAndPlacement) {
    // An empty LAYOUT: 80 x 60 mm at 8000 dots per metre.
    auto label = LoadText("<ROOT><LAYOUT/></ROOT>");
    ASSERT_NE(label, nullptr);
    std::int32_t width = 0, height = 0;
    ASSERT_TRUE(label->GetWidthDots(&width));
    ASSERT_TRUE(label->GetHeightDots(&height));
    // 80 mm at 8 dots per millimetre are 640 dots, and 60 mm are 480.
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    const CLayoutAttrs* a = label->GetAttrs();
    EXPECT_EQ(a->id, 1);
    EXPECT_STREQ(a->name.GetText(), "Layout");
    EXPECT_EQ(a->rotation, 1);
    EXPECT_EQ(a->dpm, 8000u);
    EXPECT_EQ(a->headLength, 9000);
    // The frame of the layout structure must agree with the size that the label reports in dots.
    EXPECT_EQ(label->GetLayout()->frame.layRect.right, 640);
    EXPECT_EQ(label->GetLayout()->frame.layRect.bottom, 480);

    // Every attribute, unknown ones ignored; ROTATION 4 turns the layout by 180 degrees.
    label = LoadText(Layout("", " FONTPAGE=\"2\" DPM=\"11811\" SIZE_X=\"50000\" SIZE_Y=\"30000\" ID=\"7\" "
                                "DEVICE_TYPE=\"3\" NAME=\"Shelf\" SCHMUCKETIKETT=\"deco\" SHOW_SCHMUCKETI=\"1\" "
                                "REVERSION=\"2\" HEAD_LENGTH=\"4000\" DISTANCE=\"3000\" LABEL_X=\"45000\" "
                                "LABEL_Y=\"25000\" FORM_FEED=\"1000\" ROTATION=\"4\" COLOUR=\"red\" dpm=\"1\""));
    ASSERT_NE(label, nullptr);
    a = label->GetAttrs();
    EXPECT_EQ(a->fontPage, 2);
    // The lower-case dpm="1" at the end of the element would win if names were compared without
    // regard to case; the value stays 11811.
    EXPECT_EQ(a->dpm, 11811u);
    EXPECT_EQ(a->sizeX, 50000);
    EXPECT_EQ(a->sizeY, 30000);
    EXPECT_EQ(a->id, 7);
    EXPECT_EQ(a->deviceType, 3);
    EXPECT_STREQ(a->name.GetText(), "Shelf");
    // REVERSION is a yes or no made from a number, and 2 counts as yes.
    EXPECT_TRUE(a->reversion);
    EXPECT_EQ(a->headLength, 4000);
    EXPECT_EQ(a->distance, 3000);
    EXPECT_EQ(a->labelX, 45000);
    EXPECT_EQ(a->labelY, 25000);
    EXPECT_EQ(a->formFeed, 1000);
    EXPECT_EQ(a->rotation, 4);
    // The mask cuts the orientation bits out of the frame's attributes, so other bits set there do
    // not matter.
    EXPECT_EQ(label->GetLayout()->frame.attr & LAY_ATTR_LAGE_MASK, LAY_ATTR_LAGE180);
    ASSERT_TRUE(label->GetWidthDots(&width));
    // The exact value is 590.55, so the size is rounded and not cut off.
    EXPECT_EQ(width, 591);  // 50 mm at 11811 dots per metre

    // The origin moves every field of the LAYOUT.
    label = LoadText(Layout("<FIELD ID=\"3\" TYPE=\"2\" POS_X=\"5000\" POS_Y=\"0\" WIDTH=\"20000\" HEIGHT=\"3000\"/>",
                            " POS_X=\"10000\" POS_Y=\"2000\""));
    ASSERT_NE(label, nullptr);
    ASSERT_EQ(label->GetFieldCount(), 1u);
    // POS_X 5000 + 10000 = 15000 and POS_Y 0 + 2000 = 2000 give the corner; width and height are
    // then added, for 35000 and 5000. The rectangle holds edges, not a size.
    EXPECT_EQ(label->GetFieldAt(0)->GetRectUm(), (CLayoutRect{15000, 2000, 35000, 5000}));
    // At 8 dots per millimetre 15, 2, 35 and 5 mm become 120, 16, 280 and 40.
    EXPECT_EQ(label->GetFieldAt(0)->GetRectDots(), (CLayoutRect{120, 16, 280, 40}));
}

// Elements the reader cannot use are passed over one by one, and the fields after them still load.
// TYPE 65540 is 65536 + 4: cut to 16 bits it would turn into a text field, so it must be refused
// by its full value.
TEST(XmlLabelTest, FieldsKindsAndOrder) {
    auto label = LoadText(
        "<R><LAYOUT>"
        "<FIELD ID=\"1\" TYPE=\"3\" POS_X=\"0\" POS_Y=\"0\" WIDTH=\"9000\" HEIGHT=\"9000\"><ATTRS FONT=\"1\"/>"
        "<DATA TEXT=\"skipped\"/></FIELD>"
        "<FIELD ID=\"2\" TYPE=\"4\" POS_X=\"0\" POS_Y=\"0\" WIDTH=\"0\" HEIGHT=\"9000\"/>"  // empty: refused
        "<FIELD ID=\"3\" TYPE=\"65540\" POS_X=\"0\" POS_Y=\"0\" WIDTH=\"9000\" HEIGHT=\"9000\"/>"
        "<field ID=\"4\" TYPE=\"4\" POS_X=\"0\" POS_Y=\"0\" WIDTH=\"9000\" HEIGHT=\"9000\"/>"  // names are exact
        "<TEXT/>"
        "<FIELD ID=\"5\" TYPE=\"4\" POS_X=\"1000\" POS_Y=\"1000\" WIDTH=\"9000\" HEIGHT=\"9000\">"
        "<DATA TEXT=\"a\"/><NOTE/><DATA TEXT=\"b\"/></FIELD>"
        "<FIELD ID=\"5\" TYPE=\"11\" POS_X=\"1000\" POS_Y=\"11000\" WIDTH=\"9000\" HEIGHT=\"9000\"/>"
        "<FIELD ID=\"6\" TYPE=\"1\" POS_X=\"1000\" POS_Y=\"21000\" WIDTH=\"9000\" HEIGHT=\"1000\">"
        "<DATA TEXT=\"ignored\"/></FIELD>"
        "</LAYOUT><OTHER/></R>");
    ASSERT_NE(label, nullptr);
    // The two fields with ID 5 and the line with ID 6 remain; a repeated ID does not stop a field
    // from loading.
    ASSERT_EQ(label->GetFieldCount(), 3u);
    EXPECT_EQ(label->GetFieldAt(0)->GetKind(), 4);
    EXPECT_EQ(label->GetFieldAt(1)->GetKind(), 11);
    EXPECT_EQ(label->GetFieldAt(2)->GetKind(), 1);
    CQnString text;
    // Two fields share ID 5 and the lookup answers with the first in document order. Its second
    // DATA element replaced "a", and the unknown NOTE between them did no harm.
    ASSERT_TRUE(label->GetFieldText(text, 5));
    EXPECT_STREQ(text.GetText(), "b");
    // Each loaded field must already have its drawing counterpart, without a separate step by the
    // caller.
    for (std::size_t i = 0; i < label->GetFieldCount(); ++i) EXPECT_NE(label->GetFieldAt(i)->GetKelField(), nullptr);
}

TEST(XmlLabelTest, FieldAttributesFontPageAndBidi) {
    // Every ATTRS name reaches its slot on a text field where it applies;
    // slots the text field does not use keep -13.
    struct Slot {
        const char* name;
        std::int32_t CLayoutFieldAttrs::*member;
    };
    using A = CLayoutFieldAttrs;
    // Pairs each attribute name with the member it must reach, so one loop can check them all. A
    // new attribute needs only a new row, as the values are made from the row's index.
    const Slot slots[] = {
        {"ADJUST_H", &A::adjustH}, {"ADJUST_V", &A::adjustV}, {"AUTOLINE", &A::autoline}, {"AUTOSIZE", &A::autosize},
        {"BIDI", &A::bidi},        {"BOLD", &A::bold},        {"CLEAR", &A::clear},       {"CLIP", &A::clip},
        {"FCLEAR", &A::fclear},    {"FILL", &A::fill},        {"FONT", &A::font},         {"FRAME", &A::frame},
        {"INSET", &A::inset},      {"LEADING", &A::leading},  {"PATTERN", &A::pattern},   {"ROTATION", &A::rotation},
        {"SIZE", &A::size},        {"STIL0", &A::stil0},      {"STIL1", &A::stil1},       {"STIL2", &A::stil2},
        {"STIL3", &A::stil3},      {"STIL4", &A::stil4},      {"STIL5", &A::stil5},       {"TCLIP", &A::tclip},
        {"UEBERL", &A::ueberl},    {"UNTERL", &A::unterl},
    };
    std::string attrs;
    // Each name gets a number of its own, from ADJUST_H="2x" and ADJUST_V="3x" upwards, so a value
    // stored in the wrong slot shows. The "x" must end the number without spoiling it.
    for (std::size_t i = 0; i < std::size(slots); ++i)
        attrs += std::string(" ") + slots[i].name + "=\"" + std::to_string(i + 2) + "x\"";
    auto label = NewLabel();
    // A text field built in code tells which slots apply to this kind: those that do not hold
    // LAYOUT_ATTR_NA. The expectations therefore follow the field's own defaults and not a second
    // list here.
    const auto reference = CreateLayoutField(label.get(), 4, 0, 0, 9000, 9000, 1, nullptr);
    label = LoadText(Layout("<FIELD ID=\"1\" TYPE=\"4\" POS_X=\"0\" POS_Y=\"0\" WIDTH=\"9000\" HEIGHT=\"9000\">"
                            "<ATTRS" + attrs + "/></FIELD>"));
    ASSERT_NE(label, nullptr);
    const CLayoutFieldAttrs* got = label->GetFieldAt(0)->GetAttrs();
    for (std::size_t i = 0; i < std::size(slots); ++i) {
        // The same member pointer reads the slot in both attribute sets. Where the reference says
        // "not applicable", the number from the file must have been dropped.
        const bool applies = reference->GetAttrs()->*(slots[i].member) != LAYOUT_ATTR_NA;
        EXPECT_EQ(got->*(slots[i].member), applies ? static_cast<std::int32_t>(i + 2) : LAYOUT_ATTR_NA) << slots[i].name;
    }

    // FONT does not apply to a line; font page 5 sets a non-applicable BIDI
    // to 1 after each ATTRS, device type 8 turns font page 5 into 3.
    const std::string fields =
        "<FIELD ID=\"1\" TYPE=\"1\" POS_X=\"0\" POS_Y=\"0\" WIDTH=\"9000\" HEIGHT=\"1000\"><ATTRS FONT=\"7\"/></FIELD>"
        "<FIELD ID=\"2\" TYPE=\"1\" POS_X=\"0\" POS_Y=\"2000\" WIDTH=\"9000\" HEIGHT=\"1000\"/>"
        "<FIELD ID=\"3\" TYPE=\"4\" POS_X=\"0\" POS_Y=\"4000\" WIDTH=\"9000\" HEIGHT=\"3000\"><ATTRS/></FIELD>";
    struct Case {
        const char* layout;
        std::int16_t fontPage;
        std::int32_t lineBidi;
    };
    // The device type is taken into account first: with type 8, page 5 becomes 3 and the BIDI rule
    // for page 5 no longer applies. With type 0 the page stays 5 and the line's BIDI becomes 1.
    // Page 4 becomes 2 for type 8, and a layout without either attribute has page 0.
    const Case cases[] = {
        {" FONTPAGE=\"5\" DEVICE_TYPE=\"8\"", 3, LAYOUT_ATTR_NA},
        {" FONTPAGE=\"5\" DEVICE_TYPE=\"0\"", 5, 1},
        {" FONTPAGE=\"4\" DEVICE_TYPE=\"8\"", 2, LAYOUT_ATTR_NA},
        {"", 0, LAYOUT_ATTR_NA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        label = LoadText(Layout(fields, c.layout));
        ASSERT_NE(label, nullptr);
        ASSERT_EQ(label->GetFieldCount(), 3u);
        EXPECT_EQ(label->GetAttrs()->GetFontPage(false), c.fontPage);
        // The line's FONT="7" must be dropped under each font page, as a line has no font slot.
        EXPECT_EQ(label->GetFieldAt(0)->GetAttrs()->font, LAYOUT_ATTR_NA);
        EXPECT_EQ(label->GetFieldAt(0)->GetAttrs()->bidi, c.lineBidi);
        EXPECT_EQ(label->GetFieldAt(1)->GetAttrs()->bidi, LAYOUT_ATTR_NA);  // no ATTRS, no rule
        EXPECT_EQ(label->GetFieldAt(2)->GetAttrs()->bidi, 0);                // applicable: stays
    }

    std::int32_t slot = LAYOUT_ATTR_NA;
    // The slot's present value decides: LAYOUT_ATTR_NA marks it as not applicable and stays, while
    // 0 is an ordinary value and is replaced. In " -3rd" the leading blank is skipped and reading
    // stops after the 3.
    SetFieldAttrIfApplicable("5", slot);
    EXPECT_EQ(slot, LAYOUT_ATTR_NA);
    slot = 0;
    SetFieldAttrIfApplicable(" -3rd", slot);
    EXPECT_EQ(slot, -3);
}

TEST(XmlLabelTest, EmbeddedImagesFillTheirIconFields) {
    // The small sample logo: SIZE 8, MD5 C27B94E06C35D9106668B1CEF5720693.
    auto label = LoadFixture(Fixture("logo.xml"));
    ASSERT_NE(label, nullptr);
    // Fields 5 and 7 both receive the image, so one LOGO fills each icon field with its resource
    // id and not just the first.
    EXPECT_EQ(ShownLogo(*label, 5), kSmallLogo);
    EXPECT_EQ(ShownLogo(*label, 6), kBlankLogo);  // another resource id
    EXPECT_EQ(ShownLogo(*label, 7), kSmallLogo);
    // A lower-case digest never matches; a LOGO before its LAYOUT fills nothing.
    for (const char* name : {"logo_lower.xml", "logo_first.xml"}) {
        label = LoadFixture(Fixture(name));
        ASSERT_NE(label, nullptr) << name;
        EXPECT_EQ(ShownLogo(*label, 5), kBlankLogo) << name;
        EXPECT_EQ(ShownLogo(*label, 7), kBlankLogo) << name;
    }
    // DATA RSCID 010 is 8, LOGO RSCID 010 is 10.
    label = LoadFixture(Fixture("logo_octal.xml"));
    ASSERT_NE(label, nullptr);
    // DATA picks the base by the prefix while LOGO reads decimal, so the same text names two
    // different ids and only field 6 matches.
    EXPECT_EQ(ShownLogo(*label, 5), kBlankLogo);
    EXPECT_EQ(ShownLogo(*label, 6), kSmallLogo);
    // Three parts with blanks and line breaks decode to their concatenation.
    label = LoadFixture(Fixture("logo_split.xml"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(ShownLogo(*label, 9), ReadFile(Fixture("logo_split.bin")));
    // A LOGO alone is a label file too.
    label = LoadText("<R><LOGO RSCID=\"1\"/></R>");
    ASSERT_NE(label, nullptr);
    // The load succeeds without any LAYOUT and the label simply has no fields.
    EXPECT_EQ(label->GetFieldCount(), 0u);
}

// Lists every file below the folder with its size and change time.
std::map<std::string, std::pair<std::uintmax_t, long>> Tree(const std::string& folder) {
    // The map is ordered by path, so two listings can be compared directly: a file added or
    // removed changes the keys, and a new size changes the value.
    std::map<std::string, std::pair<std::uintmax_t, long>> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        struct stat st {};
        // lstat describes a symbolic link itself instead of its target, and it opens nothing, so
        // the FIFO in the folder cannot block the listing.
        lstat(entry.path().c_str(), &st);
        out[entry.path().string()] = {static_cast<std::uintmax_t>(st.st_size), static_cast<long>(st.st_mtim.tv_nsec)};
    }
    return out;
}

// Every resource libxml2 is asked to load.
std::vector<std::string> g_loads;
// Must be set before RecordingLoader is installed, because that function forwards to it without a
// check. It is global because libxml2 takes a plain function pointer that can carry no state.
xmlExternalEntityLoader g_previousLoader = nullptr;
// Notes the request and passes it on, so parsing goes on as without the recorder. A missing URL is
// noted as an empty string, which would still show up as an extra entry.
xmlParserInputPtr RecordingLoader(const char* url, const char* id, xmlParserCtxtPtr context) {
    g_loads.emplace_back(url != nullptr ? url : "");
    return g_previousLoader(url, id, context);
}

// Each file is loaded into a label that already holds a field, and four things are compared: the
// result, the files on disk, the resources libxml2 asked for, and the label's content. A new case
// needs only a row with one of the four outcomes.
TEST(XmlLabelTest, HostileFiles) {
    const std::string fifo = TempDir() + "/fifo.xml";
    // Opening a FIFO that has no writer blocks, so a reader that did not reject it beforehand
    // would hang here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // kUnparsed: false before the parser opens the file; kRefused: false
    // after parsing; kIconBlank: loaded, the image dropped.
    enum Expect { kUnparsed, kRefused, kIconBlank, kLoaded };
    struct Case {
        std::string path;
        Expect expect;
    };
    // The rows with sizes in their names pin the file limit: exactly 16 MiB still loads, and one
    // byte more is turned away before parsing. Files whose image alone is bad belong to
    // kIconBlank, as their layout must still load.
    const Case cases[] = {
        {Fixture("external_entity.xml"), kIconBlank},
        {Fixture("network_entity.xml"), kIconBlank},
        {Fixture("external_dtd.xml"), kLoaded},
        {Fixture("network_dtd.xml"), kLoaded},
        {Fixture("entity_expansion_attribute.xml"), kRefused},
        {Fixture("entity_expansion_text.xml"), kRefused},
        {Fixture("size_minus1.xml"), kIconBlank},
        {Fixture("size_1e9.xml"), kIconBlank},
        {Fixture("size_above_8mib.xml"), kIconBlank},
        {Fixture("base64_beyond_size.xml"), kIconBlank},
        {Fixture("base64_short.xml"), kIconBlank},
        {Fixture("logo_header_lies.xml"), kIconBlank},
        {BigFixture("size_20mib.xml"), kUnparsed},
        {BigFixture("size_16mib_plus1.xml"), kUnparsed},
        {BigFixture("size_16mib.xml"), kLoaded},
        {Fixture("path_names.xml"), kLoaded},
        {Fixture("huge_numbers.xml"), kLoaded},
        {Fixture("not_wellformed.xml"), kRefused},
        {Fixture("no_layout.xml"), kRefused},
        {Fixture("empty.xml"), kRefused},
        {Fixture("missing.xml"), kUnparsed},
        {Fixture(""), kUnparsed},  // the folder
        {fifo, kUnparsed},
    };
    // The loader is a setting of the whole process. It is saved here and put back after the loop,
    // so that later tests do not go through the recorder.
    g_previousLoader = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(RecordingLoader);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto label = NewLabel();
        CKelLayFieldTextData text;
        text.SetText("kept");
        // This field with ID 99 stands for content from before the load; after a refusal it must
        // still be there.
        auto kept = CreateLayoutField(label.get(), 4, 1000, 1000, 20000, 9000, 99, &text);
        ASSERT_TRUE(label->AddField(kept));
        TYlayHdr* layout = label->GetLayout();
        // Taken after the table was built, so the FIFO is in both listings and only changes made
        // by the load can differ.
        const auto before = Tree(TempDir());
        // Must come before each load, or requests of earlier files would be counted for this one.
        g_loads.clear();

        const bool loaded = LoadXmlLabelFile(c.path.c_str(), label.get());

        EXPECT_EQ(loaded, c.expect != kRefused && c.expect != kUnparsed);
        EXPECT_EQ(Tree(TempDir()), before);  // nothing written anywhere
        // Only the file itself is read, no entity, no DTD, nothing from the network.
        EXPECT_EQ(g_loads, c.expect == kUnparsed ? std::vector<std::string>{} : std::vector<std::string>{c.path});
        // A refused file must not leave half a layout behind. The same layout pointer shows that
        // the structure was not rebuilt, and the name "Layout" that no attribute of the file was
        // taken over.
        if (c.expect == kRefused || c.expect == kUnparsed) {
            // The label as it was.
            EXPECT_EQ(label->GetLayout(), layout);
            ASSERT_EQ(label->GetFieldCount(), 1u);
            CQnString got;
            EXPECT_TRUE(label->GetFieldText(got, 99));
            EXPECT_STREQ(got.GetText(), "kept");
            EXPECT_STREQ(label->GetAttrs()->name.GetText(), "Layout");
        }
        // A bad image costs only the image: the load succeeds and icon field 5 is there, but
        // without a logo.
        if (c.expect == kIconBlank) {
            EXPECT_EQ(ShownLogo(*label, 5), kBlankLogo);
        }
    }
    xmlSetExternalEntityLoader(g_previousLoader);
    EXPECT_FALSE(LoadXmlLabelFile(nullptr, NewLabel().get()));
    // Images up to 8 MiB are read; the next larger logo is dropped.
    for (const auto& [name, size] : {std::pair<const char*, std::uint32_t>{"image_8mib.xml", 8u << 20},
                                     std::pair<const char*, std::uint32_t>{"image_8mib_plus2.xml", 0u}}) {
        // Both files must load, for an image that is too large is dropped without failing the
        // label. The limit is inclusive: 8u << 20 is 8,388,608 bytes and still kept, while the
        // file with two bytes more leaves a size of 0.
        auto label = LoadFixture(BigFixture(name));
        ASSERT_NE(label, nullptr) << name;
        const auto* icon = dynamic_cast<const CKelLayFieldIconData*>(FieldWithId(*label, 5)->GetData());
        ASSERT_NE(icon, nullptr);
        EXPECT_EQ(icon->GetLogoSize(), size) << name;
    }
    // A missing label is refused even when the file itself is good.
    EXPECT_FALSE(LoadXmlLabelFile(Fixture("logo.xml").c_str(), nullptr));
}

// Layout numbers are limited to a range, while barcode numbers are cut to the width of their slot.
// The two rules give different results for the same kind of input, so both are checked here.
TEST(XmlLabelTest, HostileValuesStayInRange) {
    auto label = LoadFixture(Fixture("huge_numbers.xml"));
    ASSERT_NE(label, nullptr);
    const CLayoutAttrs* a = label->GetAttrs();
    // The resolution and the lengths stop at their own limits, and lengths do so in both
    // directions, as the negative SIZE_Y shows. The id is no measure and is bounded only by 32
    // bits.
    EXPECT_EQ(a->dpm, static_cast<std::uint32_t>(XML_LABEL_DPM_MAX));
    EXPECT_EQ(a->sizeX, XML_LABEL_LENGTH_MAX);
    EXPECT_EQ(a->sizeY, -XML_LABEL_LENGTH_MAX);
    EXPECT_EQ(a->posX, XML_LABEL_LENGTH_MAX);
    EXPECT_EQ(a->id, INT32_MAX);
    // The rectangle is refused (no width left), TYPE 65540 is no text field;
    // the barcode keeps the low bits of its numbers.
    ASSERT_EQ(label->GetFieldCount(), 1u);
    const auto* code = dynamic_cast<const CKelLayFieldCodeData*>(label->GetFieldAt(0)->GetData());
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->GetCodeDots(), 0xFFFF);
    EXPECT_EQ(code->GetCodeHeight(), 0);
    // 99999 - 65536 = 34463, which as a signed 16-bit number is -31073. The cast makes the
    // expectation wrap in the same way as the stored code id.
    EXPECT_EQ(code->GetCodeId(), static_cast<std::int16_t>(99999));
    EXPECT_EQ(code->GetCodeFlags(), 0xFFFFFFFFu);
    // Names that look like paths are kept as names.
    label = LoadFixture(Fixture("path_names.xml"));
    ASSERT_NE(label, nullptr);
    EXPECT_STREQ(label->GetAttrs()->name.GetText(), "../x");
    EXPECT_EQ(ShownLogo(*label, 5), kSmallLogo);
}

TEST(XmlLabelTest, XmlLibraryIsLeftAsFound) {
    // Whether the library is running depends on what the process did before, so the state is
    // compared with itself and not with a fixed value.
    const bool running = CQnXmlInitObj::IsLibraryStarted();
    ASSERT_NE(LoadFixture(Fixture("logo.xml")), nullptr);
    EXPECT_EQ(CQnXmlInitObj::IsLibraryStarted(), running);
    // With the library already started, a load must not shut it down on its way out, or other
    // users of it in the process would lose it.
    CQnXmlInitObj::InitLibrary();
    ASSERT_NE(LoadFixture(Fixture("logo.xml")), nullptr);
    EXPECT_TRUE(CQnXmlInitObj::IsLibraryStarted());
    // The engine core's hook reads through the same reader.
    auto label = NewLabel();
    // The hook takes the label by reference and the path as a C string, and reports success as
    // LoadXmlLabelFile does. The same label is then used for a missing file, which must give
    // false.
    EXPECT_TRUE(PrintcoreXmlLayoutRead(*label, Fixture("logo_split.xml").c_str()));
    EXPECT_EQ(ShownLogo(*label, 9), ReadFile(Fixture("logo_split.bin")));
    EXPECT_FALSE(PrintcoreXmlLayoutRead(*label, Fixture("missing.xml").c_str()));
}

// The fields of render.xml built in code, on a label with a device of its own.
std::unique_ptr<CLabel> RenderLabelInCode() {
    // Size and constructor arguments must match those of the loaded label in the test below,
    // because the two results are compared bit by bit.
    auto label = std::make_unique<CLabel>(80000, 60000, nullptr, nullptr, nullptr, nullptr, true);
    auto attrs = std::make_unique<CLayoutAttrs>();
    attrs->posX = 1000;
    attrs->posY = 2000;
    // This only records the origin. The rectangles are given in final coordinates, so the add
    // function below adds the 1000 and 2000 itself.
    label->SetAttrs(std::move(attrs));
    // The fixture's positions plus the layout origin (1000, 2000).
    auto add = [&](std::int16_t kind, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::int32_t id,
                   const CKelLayFieldData* data, auto&& attrsOf) {
        // The function takes edges and not a size. The frame at 1000, 4000 with 70000 by 14000
        // therefore becomes 2000, 6000, 72000, 20000.
        auto field = CreateLayoutField(label.get(), kind, x + 1000, y + 2000, x + w + 1000, y + h + 2000, id, data);
        // The attributes are changed first, then applied, and only then is the field added. A
        // change made after ApplyAttrs would need another call to take effect.
        attrsOf(*field->GetAttrs());
        field->ApplyAttrs();
        EXPECT_TRUE(label->AddField(field));
    };
    // For fields that keep the attributes they were created with.
    auto none = [](CLayoutFieldAttrs&) {};
    add(1, 1000, 1000, 70000, 1000, 1, nullptr, [](CLayoutFieldAttrs& a) { a.size = 3; });
    add(2, 1000, 4000, 70000, 14000, 2, nullptr, [](CLayoutFieldAttrs& a) { a.frame = 8; });
    CKelLayFieldTextData text;
    text.SetText("Receipt #0042");
    add(4, 3000, 6000, 60000, 10000, 3, &text, [](CLayoutFieldAttrs& a) {
        a.font = 0x5017;
        a.adjustH = 2;
    });
    CKelLayFieldSimpleTextData simple;
    simple.SetText("Thank you");
    add(11, 3000, 19000, 60000, 5000, 4, &simple, [](CLayoutFieldAttrs& a) {
        // Sets the font only where the slot applies, which is the rule the reader follows for
        // ATTRS; setting it regardless could make the two labels differ.
        if (a.font != LAYOUT_ATTR_NA) a.font = 0x5013;
    });
    CKelLayFieldCodeData code;
    code.SetCodeId(CODE_TYPE_CODE128);
    code.SetCodeDots(2);
    code.SetCodeRatio(1);
    code.SetCodeFlags(CODE_TEXT | CODE_RUHEL | CODE_RUHER);
    code.SetCodeDp10mm(80);
    // The same text is expected back from the barcode reader at the end of the rendering test.
    code.SetLinearText("LBL-20231215");
    add(6, 3000, 25000, 70000, 16000, 5, &code, none);
    add(7, 3000, 43000, 8000, 4000, 6, nullptr, none);
    const std::vector<std::uint8_t> logo = ReadFile(Fixture("render_logo.bin"));
    // The icon field is added before its image is set, and the 6 is the ID given to it above.
    EXPECT_TRUE(label->SetIconData(logo.data(), logo.size(), 6));
    CKelLayFieldRgnData region;
    region.SetRegion(5);
    add(10, 20000, 43000, 10000, 10000, 7, &region, none);
    CKelLayFieldClockData clock;
    clock.SetTime(10, 10, 30);
    clock.SetText("10:10");
    add(40, 40000, 43000, 25000, 12000, 8, &clock, none);
    return label;
}

// Both labels go through the same steps, and the results are compared twice: as the bands handed
// to the callback and as saved bitmaps. A difference in position, attribute or data between file
// and code shows as different dots.
TEST(XmlLabelTest, LoadedLabelRendersLikeTheLabelBuiltInCode) {
    auto loaded = std::make_unique<CLabel>(80000, 60000, nullptr, nullptr, nullptr, nullptr, true);
    ASSERT_TRUE(LoadXmlLabelFile(Fixture("render.xml").c_str(), loaded.get()));
    // The counts are checked first, so that a field dropped on loading is reported as such and not
    // as a difference in the picture.
    ASSERT_EQ(loaded->GetFieldCount(), 8u);
    auto built = RenderLabelInCode();
    ASSERT_EQ(built->GetFieldCount(), 8u);
    std::vector<std::vector<std::uint8_t>> bmps;
    std::vector<BandRecorder> bands(2);
    // The loaded label must stay first: its index names render0.bmp, the file the barcode is read
    // from at the end.
    CLabel* labels[] = {loaded.get(), built.get()};
    for (int i = 0; i < 2; ++i) {
        // Each field is prepared before the label is rendered, for both labels alike.
        for (std::size_t f = 0; f < labels[i]->GetFieldCount(); ++f) labels[i]->GetFieldAt(f)->Prepare();
        ASSERT_EQ(labels[i]->RenderAll(bands[static_cast<std::size_t>(i)].Value(), BandRecorder::Callback), 0);
        const std::string path = TempDir() + "/render" + std::to_string(i) + ".bmp";
        ASSERT_TRUE(labels[i]->SaveBitmap(path.c_str()));
        bmps.push_back(ReadFile(path));
    }
    // Two empty pictures would also be equal, so the loaded label must first show more than 2000
    // dots within its 640 by 480 area.
    EXPECT_GT(bands[0].DotsIn(0, 0, 640, 480), 2000);
    EXPECT_EQ(bands[0].rows, bands[1].rows);
    EXPECT_EQ(bmps[0], bmps[1]);
    // The barcode of the loaded label reads back.
    EXPECT_EQ(labeltest::CommandLine("zbarimg -q --raw -Sdisable -Scode128.enable " + TempDir() + "/render0.bmp 2>/dev/null"),
              "LBL-20231215");
}

}  // namespace xmllabeltest
