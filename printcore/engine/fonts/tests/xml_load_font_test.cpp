// The user-font list and the learned heights: validity of fonts and styles,
// font keys, reading and writing the heights, hostile files, and the user-font
// set-up that measures, writes and finds the heights again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "printcore/engine/fonts/font_prepare.h"
#include "printcore/engine/fonts/font_setup.h"
#include "printcore/engine/fonts/tests/font_test_env.h"
#include "printcore/engine/fonts/xml_load_font.h"

namespace {

using fonttestenv::FontEnv;
using fonttestenv::WriteFile;

// The defaults give a style with all four attributes that ReadStyle requires, so a test that wants
// an incomplete style writes the element by hand.
std::string Style(const char* name, int hinting = 1, int stretch = 100, int limit = 20, int hintingLimit = 2) {
    std::string style = "<";
    style += name;
    style += " hinting=\"" + std::to_string(hinting) + "\" stretch=\"" + std::to_string(stretch) + "\" limit=\"" +
             std::to_string(limit) + "\" hintinglimit=\"" + std::to_string(hintingLimit) + "\"/>";
    return style;
}
// The stretch argument reaches the regular style alone. That is enough for a different font key:
// 90 instead of 100 lowers the weighted sum in UserFontKey by 10 * 4 = 40.
std::string AllStyles(int stretch = 100) {
    return Style("regular", 1, stretch) + Style("bold") + Style("italic") + Style("bolditalic");
}
// firstAttribute goes in front of file without a separator, so the caller supplies the trailing
// blank, as in id="1" followed by a space. It exists to push file out of first place.
std::string Font(const std::string& file, const std::string& styles, const std::string& firstAttribute = "") {
    return "<font " + firstAttribute + "file=\"" + file + "\">" + styles + "</font>";
}

// Both XML files live in the temporary folders of FontEnv: the list among the user fonts, the
// heights in the font cache. Each test therefore starts with neither file on disk.
class XmlLoadFont : public FontEnv {
protected:
    CXmlLoadFont reader;
    std::string listFile() const { return user + USER_FONT_LIST_FILE; }
    std::string heightsFile() const { return cache + LEARNED_HEIGHTS_FILE; }
    // Replaces the list file on each call but leaves the list object alone. LoadFontList appends,
    // so a caller that loads twice into one list has to empty it in between.
    bool Load(const std::string& body, CQnList<LoadableFontDescription>& list, std::uint32_t dots = 576) {
        WriteFile(listFile(), "<?xml version=\"1.0\"?><fonts>" + body + "</fonts>");
        return reader.LoadFontList(listFile().c_str(), dots, list);
    }
    // Copies the list into a vector so that the tests can address fonts by index.
    static std::vector<LoadableFontDescription> Items(const CQnList<LoadableFontDescription>& list) {
        return std::vector<LoadableFontDescription>(list.begin(), list.end());
    }
};

// Of the eight font elements three are valid, and only those take a number: ab gets 4, late.ttf 5
// and junkvalues.ttf 6. The rest fail for file not being first, a missing bolditalic, a bold
// without hintinglimit, and an empty file name; the element named other is not looked at.
TEST_F(XmlLoadFont, ValidFontsAndTheirNumbers) {
    CQnList<LoadableFontDescription> list;
    ASSERT_TRUE(Load(Font("ab", AllStyles()) +
                         Font("first.ttf", AllStyles(), "id=\"1\" ") +          // "file" is not the first attribute
                         Font("three.ttf", Style("regular") + Style("bold") + Style("italic")) +
                         Font("late.ttf", AllStyles() + Style("bold", 3, 90)) +  // a later style overrides
                         "<other file=\"x.ttf\"/>" +
                         Font("badstyle.ttf", Style("regular") + "<bold hinting=\"1\" stretch=\"100\" limit=\"2\"/>" +
                                                  Style("italic") + Style("bolditalic")) +
                         Font("", AllStyles()) +
                         Font("junkvalues.ttf", Style("regular", 0, 100, 0, 0) + "<bold hinting=\" 7x\" stretch=\"-5\" "
                                                "limit=\"99999999999\" hintinglimit=\"\"/>" +
                                                Style("italic") + Style("bolditalic")),
                     list));
    const auto items = Items(list);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_STREQ(items[0].fileName.GetText(), "ab");
    // The low part is 4845. The name gives 97 * 1 = 97 for a and 98 * 2 = 196, taken as signed
    // byte -60, for b, so 37. The four styles, each with hintinglimit 2, hinting 1, limit 20 and
    // stretch 100, give 464 + 956 + 1448 + 1940 = 4808.
    EXPECT_EQ(items[0].key, 570430189u) << "font 4 at 576 dots: (4 + 64) << 23, plus name and style sums";
    EXPECT_STREQ(items[1].fileName.GetText(), "late.ttf");
    // Number 5, although two rejected fonts stand between ab and this one in the list.
    EXPECT_EQ(items[1].key >> 23, 5u + 64u);
    EXPECT_EQ(items[1].variants[1].hinting, 3);
    EXPECT_EQ(items[1].variants[1].stretch, 90);
    EXPECT_EQ(items[1].variants[0].limit, 20);
    EXPECT_EQ(items[1].variants[0].hintingLimit, 2);
    EXPECT_STREQ(items[2].fileName.GetText(), "junkvalues.ttf");
    EXPECT_EQ(items[2].key >> 23, 6u + 64u);
    // Blanks before the digits and letters after them are ignored, so " 7x" reads as 7.
    EXPECT_EQ(items[2].variants[1].hinting, 7);
    EXPECT_EQ(items[2].variants[1].stretch, -5);
    // 99999999999 fits in 64 bits but not in 32, so it is clamped rather than cut to its low bits.
    EXPECT_EQ(items[2].variants[1].limit, INT32_MAX);
    // An empty value reads as 0 yet still counts as present, which keeps the font valid.
    EXPECT_EQ(items[2].variants[1].hintingLimit, 0);
}

// The result says whether this call added a font, not whether each element was good. A list with
// no valid font and a file that cannot be parsed both give false.
TEST_F(XmlLoadFont, ListResultAndFailures) {
    CQnList<LoadableFontDescription> list;
    // One bad trailing font keeps the valid ones.
    EXPECT_TRUE(Load(Font("a.ttf", AllStyles()) + Font("b.ttf", Style("regular")), list));
    EXPECT_EQ(list.GetCount(), 1u);
    // Without this the font of the first load would still be in the list and the final emptiness
    // check would fail.
    list.RemoveAll();
    EXPECT_FALSE(Load(Font("b.ttf", Style("regular")), list));
    EXPECT_FALSE(Load("", list));
    // The font and fonts elements are never closed, so the parser yields no document at all.
    WriteFile(listFile(), "<fonts><font file=\"a.ttf\">");
    EXPECT_FALSE(reader.LoadFontList(listFile().c_str(), 576, list));
    EXPECT_FALSE(reader.LoadFontList((user + "missing.xml").c_str(), 576, list));
    // Covers the four failed loads above at once: none of them left a partly read font behind.
    EXPECT_TRUE(list.IsEmpty());
}

// The top 9 bits hold number + 64 * width class and the low 23 bits the sum over name and styles,
// so the two halves are checked apart.
TEST_F(XmlLoadFont, KeysFollowWidthClassAndConfiguration) {
    const std::string body = Font("f.ttf", AllStyles());
    std::vector<std::uint32_t> keys;
    // 600 is not a known width and falls into the default class 2, the one 640 gets; hence keys[4]
    // equals keys[2] below.
    for (std::uint32_t dots : {432u, 576u, 640u, 512u, 600u}) {
        CQnList<LoadableFontDescription> list;
        ASSERT_TRUE(Load(body, list, dots));
        keys.push_back(Items(list)[0].key);
    }
    EXPECT_EQ(keys[0] >> 23, 4u);
    EXPECT_EQ(keys[1] >> 23, 4u + 64);
    EXPECT_EQ(keys[2] >> 23, 4u + 128);
    EXPECT_EQ(keys[3] >> 23, 4u + 192) << "512 dots keep heights apart from 640";
    EXPECT_EQ(keys[4], keys[2]);
    // The same name and styles give the same low bits at each width, since the line width enters
    // the key through the class alone.
    for (auto k : keys) EXPECT_EQ(k & 0x7FFFFF, keys[0] & 0x7FFFFF);
    // One stretch changed: only the low 23 bits move.
    CQnList<LoadableFontDescription> list;
    // The regular stretch drops from 100 to 90, so the sum shrinks by 40 while number 4 and class
    // 1 stay the same.
    ASSERT_TRUE(Load(Font("f.ttf", AllStyles(90)), list));
    const std::uint32_t changed = Items(list)[0].key;
    EXPECT_EQ(changed >> 23, keys[1] >> 23);
    EXPECT_NE(changed, keys[1]);
    EXPECT_EQ(UserFontWidthClass(512), 3u);
}

// Walks the heights file through lenient reading, malformed elements, writing, folder creation and
// forgetting.
TEST_F(XmlLoadFont, LearnedHeightsReadWriteAndForget) {
    PrintcoreLearnedHeightsMap heights;
    EXPECT_TRUE(reader.LoadLearnedHeights((cache + "none.xml").c_str(), heights)) << "a missing file reads as empty";
    WriteFile(heightsFile(), "<dataroot><X0000ABCD Q00000128=\"21\" K00000129=\"19abc\" K0000012A=\"300\"/>"
                             "<H88000004 K00000001=\"9\"/></dataroot>");
    ASSERT_TRUE(reader.LoadLearnedHeights(heightsFile().c_str(), heights));
    ASSERT_EQ(heights.GetCount(), 2u);
    // The element was named X0000ABCD: the first character of a name is skipped unchecked, so X
    // works as well as H, and Q as well as K.
    EXPECT_EQ(heights[0xABCD][0x128], 21u);
    // The value was "19abc"; reading stops at the first character that is no digit.
    EXPECT_EQ(heights[0xABCD][0x129], 19u);
    EXPECT_FALSE(heights[0xABCD].Exists(0x12A)) << "a height beyond 255 is dropped";
    // Malformed elements: false, entries read before stay.
    const struct {
        const char* xml;
        // The expected result also decides what the map must hold. False means the good H00000001
        // was stored before the bad element was met; true means the parser gave no document, so
        // nothing was stored.
        bool result;
    } cases[] = {
        {"<dataroot><H00000001 K00000001=\"5\"/><Hxyz K00000001=\"5\"/></dataroot>", false},
        {"<dataroot><H00000001 K00000001=\"5\"/><H00000002/></dataroot>", false},
        {"<dataroot><H00000001 K00000001=\"5\"/><H00000002 Kz=\"5\"/></dataroot>", false},
        {"<dataroot><H00000001 K00000001=\"5\"/><H123456789 K1=\"5\"/></dataroot>", false},
        {"<dataroot><H00000001 K00000001=\"5\"/>", true},  // not well-formed: nothing read
        {"", true},
    };
    for (const auto& c : cases) {
        // A fresh map per case, because LoadLearnedHeights adds to what it is given.
        PrintcoreLearnedHeightsMap m;
        WriteFile(heightsFile(), c.xml);
        EXPECT_EQ(reader.LoadLearnedHeights(heightsFile().c_str(), m), c.result) << c.xml;
        EXPECT_EQ(m.Exists(1), !c.result) << c.xml;
    }
    // Writing: fonts without heights are left out; Python reads what was written.
    PrintcoreLearnedHeightsMap out;
    // An inner key is style * 256 + characters per line, so 0x128 is style 1 at 40 characters and
    // 0x28 is style 0 at 40. The outer key 0x22000005 is (68 << 23) + 5, which is font 4 at 576
    // dots.
    out[0x22000005][0x128] = 21;
    out[0x22000005][0x28] = 19;
    // Indexing alone creates the entry with an empty inner map, which is the case the writer has
    // to leave out.
    out[0x22000006];
    out[0x7].Set(0x1, 4);
    ASSERT_TRUE(reader.SaveLearnedHeights(heightsFile().c_str(), out));
    const std::string script = root + "/read.py";
    WriteFile(script, "import sys, xml.etree.ElementTree as E\n"
                      "r = E.parse(sys.argv[1]).getroot()\n"
                      "print(r.tag, ';'.join(c.tag + ':' + ','.join(k + '=' + v for k, v in sorted(c.attrib.items()))"
                      " for c in r))\n");
    const std::string result = root + "/read.txt";
    // A second XML reader checks the file, so a mistake shared by SaveLearnedHeights and
    // LoadLearnedHeights cannot hide. The script sorts the attributes but not the elements, so the
    // expected text also fixes the order of the fonts.
    ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + heightsFile() + " > " + result).c_str()), 0);
    EXPECT_EQ(fonttestenv::ReadFile(result),
              "dataroot H00000007:K00000001=4;H22000005:K00000028=19,K00000128=21\n");
    PrintcoreLearnedHeightsMap back;
    ASSERT_TRUE(reader.LoadLearnedHeights(heightsFile().c_str(), back));
    // Three fonts went in and two come back, as 0x22000006 had no heights.
    EXPECT_EQ(back.GetCount(), 2u);
    EXPECT_EQ(back[0x22000005][0x28], 19u);
    // An empty inner map writes the root alone.
    PrintcoreLearnedHeightsMap empty;
    empty[0x22000005];
    ASSERT_TRUE(reader.SaveLearnedHeights(heightsFile().c_str(), empty));
    EXPECT_NE(fonttestenv::ReadFile(heightsFile()).find("<dataroot/>"), std::string::npos);
    // The engine makes its missing cache folder below the font folder; one below a plain file cannot be
    // made, and none is made outside the font folder.
    ASSERT_TRUE(reader.SaveLearnedHeights((fonts + "no/such/folder/v.xml").c_str(), out));
    EXPECT_TRUE(std::filesystem::is_regular_file(fonts + "no/such/folder/v.xml"));
    WriteFile(fonts + "plain", "x");
    EXPECT_FALSE(reader.SaveLearnedHeights((fonts + "plain/folder/v.xml").c_str(), out));
    EXPECT_FALSE(reader.SaveLearnedHeights((root + "/no/such/folder/v.xml").c_str(), out));
    EXPECT_FALSE(std::filesystem::exists(root + "/no"));
    // Forgetting: every key of the same position and width class.
    PrintcoreLearnedHeightsMap many;
    // 68 is number 4 in width class 1 (4 + 64), 69 is number 5 in that class, and plain 4 is
    // number 4 in class 0.
    many[(68u << 23) + 5][1] = 9;
    many[(68u << 23) + 77][1] = 9;
    many[(69u << 23) + 5][1] = 9;
    many[(4u << 23) + 5][1] = 9;
    // The low bits, 1234, match no entry on purpose: a font whose configuration changed has a new
    // sum, yet its old entries must go.
    reader.ForgetLearnedHeights((68u << 23) + 1234, many);
    EXPECT_EQ(many.GetCount(), 2u);
    EXPECT_TRUE(many.Exists((69u << 23) + 5));
    EXPECT_TRUE(many.Exists((4u << 23) + 5));
}

TEST_F(XmlLoadFont, HostileFilesAreRefused) {
    const std::string valid = Font("a.ttf", AllStyles());
    // Each entity repeats the one before it ten times, so a grows from 10 characters to 100 for b
    // and to 100,000,000 for h.
    const std::string laughs =
        "<!DOCTYPE f [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
        "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
        "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]>";
    WriteFile(root + "/secret.txt", "SECRET");
    const struct {
        std::string name, text;
    } cases[] = {
        {"external entity", "<!DOCTYPE f [<!ENTITY x SYSTEM \"file://" + root + "/secret.txt\">]><fonts>" +
                                Font("&x;", AllStyles()) + "</fonts>"},
        {"external DTD", "<!DOCTYPE fonts SYSTEM \"http://127.0.0.1:9/fonts.dtd\"><fonts>" +
                             Font("&y;", AllStyles()) + "</fonts>"},
        {"entity expansion", laughs + "<fonts>" + Font("&h;", AllStyles()) + "</fonts>"},
        {"above 1 MiB", "<fonts>" + valid + "<!--" + std::string(1024 * 1024, 'x') + "--></fonts>"},
    };
    for (const auto& c : cases) {
        WriteFile(listFile(), c.text);
        CQnList<LoadableFontDescription> list;
        // The result is ignored, because a case may yield a font or none. What counts is that a
        // name holds neither the text of the other file nor an expanded entity.
        reader.LoadFontList(listFile().c_str(), 576, list);
        for (const auto& font : list) {
            const std::string name = font.fileName.GetText();
            EXPECT_EQ(name.find("SECRET"), std::string::npos) << c.name;
            EXPECT_LT(name.size(), 1000u) << c.name;
        }
        // The body holds a valid font, so an empty list here shows that the size limit stopped the
        // file before parsing.
        if (c.name == "above 1 MiB") {
            EXPECT_TRUE(list.IsEmpty());
        }
        // The same bodies as learned heights read as empty or malformed, never as heights.
        WriteFile(heightsFile(), c.text);
        PrintcoreLearnedHeightsMap heights;
        // Even a document that parses stores nothing: its element font loses its first character
        // and "ont" is not hexadecimal, so the load ends before any entry is set.
        reader.LoadLearnedHeights(heightsFile().c_str(), heights);
        EXPECT_TRUE(heights.IsEmpty()) << c.name;
    }
}

// Runs the whole preparation four times over the same folders: first learning, a restart that
// finds the heights, a changed style, and a damaged heights file. Each stage builds on the files
// the one before it left.
TEST_F(XmlLoadFont, UserFontHeightsAreMeasuredWrittenAndFoundNextStart) {
    fonttestenv::CopyFile(fonttestenv::kDejaVuSans, user + "sans.ttf");
    // Two line widths keep the test short; the other slots are unset.
    PrintcoreFontInstanceInfo info;
    info.dotsPerLine = 576;
    info.lineChars[0] = 40;
    info.lineChars[4] = 24;
    host.instances[handle] = info;
    WriteFile(listFile(), "<fonts>" + Font("sans.ttf", AllStyles()) + "</fonts>");
    EXPECT_EQ(PrintcorePrepareUserFonts(&handle), 0u);
    EXPECT_EQ(host.Count("Loaded dunloadfonts.xml XML file to load user fonts "), 1);
    EXPECT_EQ(host.Count("Try to render " + user + "sans.ttf"), 1);
    EXPECT_EQ(host.Count("A new variant to learn the fontcache"), 1);
    // Two line widths times four styles make 8 heights.
    EXPECT_EQ(host.Count("Learned new height"), 8);
    EXPECT_EQ(host.Count("Save new learned variant"), 1);
    EXPECT_EQ(host.Count("Bold italic prepared"), 1);
    PrintcoreLearnedHeightsMap heights;
    ASSERT_TRUE(reader.LoadLearnedHeights(heightsFile().c_str(), heights));
    ASSERT_EQ(heights.GetCount(), 1u);
    const std::uint32_t key = heights.begin()->first;
    EXPECT_EQ(key >> 23, 4u + 64u);
    EXPECT_EQ(heights[key].GetCount(), 8u);
    // Style 1 at 24 characters per line. Each character has 576 / 24 = 24 dots there against about
    // 14 at 40 characters, so the learned height must be the larger one.
    const std::uint32_t bold24 = heights[key][1 * 256 + 24];
    EXPECT_GT(bold24, heights[key][1 * 256 + 40]);
    const std::uint32_t family = FontManagerFamilyByName("DejaVu Sans", 1);
    ASSERT_NE(family, 0u);
    EXPECT_NE(FontManagerFontNrOf(family, 1, 24, 576), 0);
    // Asking by line width and asking by the learned height must lead to the same font number.
    EXPECT_EQ(FontManagerFontNrOf(family, 1, 24, 576), FontManagerFontNrGet(family, 1, bold24));
    const std::string written = fonttestenv::ReadFile(heightsFile());

    // The next start finds every height: nothing measured, built or written.
    FontExit();
    // Exit, start and table reset empty what is held in memory, while the heights file and the
    // font cache stay on disk. That is what makes the zero counts below meaningful.
    ASSERT_EQ(FontInit(), 0);
    FontTablesReset();
    // Count searches the whole log, so the lines of the earlier run have to go before a count of 0
    // can be expected.
    host.lines.clear();
    EXPECT_EQ(PrintcorePrepareUserFonts(&handle), 0u);
    EXPECT_EQ(host.Count("Learned new height"), 0);
    EXPECT_EQ(host.Count("A new variant to learn the fontcache"), 0);
    EXPECT_EQ(host.Count("bitmap font not available in cache"), 0);
    EXPECT_EQ(host.Count("Save new learned variant"), 0);
    EXPECT_EQ(fonttestenv::ReadFile(heightsFile()), written);

    // A changed configuration forgets the old heights of that font and learns anew.
    host.lines.clear();
    WriteFile(listFile(), "<fonts>" + Font("sans.ttf", AllStyles(80)) + "</fonts>");
    EXPECT_EQ(PrintcorePrepareUserFonts(&handle), 0u);
    EXPECT_EQ(host.Count("A new variant to learn the fontcache"), 1);
    PrintcoreLearnedHeightsMap relearned;
    ASSERT_TRUE(reader.LoadLearnedHeights(heightsFile().c_str(), relearned));
    // One entry, not two: the heights under the old key were dropped when the new ones were saved.
    ASSERT_EQ(relearned.GetCount(), 1u);
    EXPECT_NE(relearned.begin()->first, key);
    // The font kept its place in the list and its width class, so just the low 23 bits differ.
    EXPECT_EQ(relearned.begin()->first >> 23, key >> 23);

    // A malformed heights file leaves the user fonts out.
    host.lines.clear();
    // "zz" is not hexadecimal, so LoadLearnedHeights returns false. The preparation still returns
    // 0, but it does not go on to render a user font.
    WriteFile(heightsFile(), "<dataroot><Hzz K1=\"3\"/></dataroot>");
    EXPECT_EQ(PrintcorePrepareUserFonts(&handle), 0u);
    EXPECT_EQ(host.Count("Corrupted file varianttoheight.xml"), 1);
    EXPECT_EQ(host.Count("Try to render"), 0);
}

}  // namespace
