/*
 * Runs the XML document classes, which wrap libxml2 nodes, through real files in a temporary
 * folder. Most tests write a text, parse it with the fixture's parser, walk or change the tree
 * through wrapper objects, save it and inspect the saved bytes or parse them again. A parsed
 * document belongs to the test, while the wrappers reached from it live and die with their nodes.
 * Further tests watch which resources libxml2 loads, how far entities expand, how the library
 * starts and ends, and how the model copes with randomly edited input.
 */
#include "quarn/qn_xml.h"
#include "platform/folders/testing/temp_root.h"
#include "quarn/fuzz/qn_xml_fuzz_body.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Gives each test its own folder and an initialised parser. Documents returned by Parse are not
// tracked here, so each test has to delete its own.
class QnXmlTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tree_.Dir();
        parser_.Init();
    }
    // LibraryStartAndEnd has already called Exit on this parser when it gets here, so a second
    // Exit has to be harmless.
    void TearDown() override {
        parser_.Exit();
        ASSERT_TRUE(tree_.Remove());
    }

    std::string PathOf(const std::string& name) const { return root_ + "/" + name; }
    CQnFilePath FilePath(const std::string& name) const {
        return CQnFilePath(CQnString(PathOf(name).c_str()), CQnFilePath::kKindFile);
    }
    // Binary mode keeps the bytes as given. The temporary stream closes at the end of the
    // statement, so the text is on disk before a parser opens the file.
    void WriteFile(const std::string& name, const std::string& text) const {
        std::ofstream(PathOf(name), std::ios::binary) << text;
    }
    // A file that cannot be opened gives an empty string, so a check that some text is absent
    // would pass by itself. The tests therefore assert that SaveToFile succeeded first.
    std::string ReadFile(const std::string& name) const {
        std::ifstream in(PathOf(name), std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // Returns null when the text is refused; otherwise the caller owns the document.
    CQnXmlDomDocument* Parse(const std::string& name, const std::string& text) {
        WriteFile(name, text);
        return parser_.ParseFile(FilePath(name));
    }

    static std::vector<std::string> Names(const CQnList<CQnXmlDomElement*>& list) {
        std::vector<std::string> names;
        for (CQnXmlDomElement* e : list) names.push_back(e->GetName().GetText());
        return names;
    }
    // Child lists can hold null entries for node kinds that have no wrapper class, hence the
    // placeholder.
    static std::vector<std::string> Names(const CQnList<CQnXmlDomNode*>& list) {
        std::vector<std::string> names;
        for (CQnXmlDomNode* n : list) names.push_back(n != nullptr ? n->GetName().GetText() : "<null>");
        return names;
    }
    // Looks at direct children only and returns the first match, so with two children of the same
    // name the later one is not reachable this way.
    static CQnXmlDomElement* ChildNamed(CQnXmlDomNode* parent, const char* name) {
        CQnList<CQnXmlDomElement*> children;
        parent->GetChildElements(children);
        for (CQnXmlDomElement* e : children) {
            if (e->GetName() == CQnString(name)) return e;
        }
        return nullptr;
    }
    // The placeholder keeps a missing attribute apart from one whose value is empty.
    static std::string Attr(CQnXmlDomNode* node, const char* name) {
        CQnXmlDomAttribute* a = node->GetAttributeNode(name, "");
        return a != nullptr ? a->GetValue().GetText() : "<none>";
    }

    // Members are destroyed in reverse order, so the parser goes before the folder it read from.
    kov::testing::TempRoot tree_{"qn_xml_test_"};
    std::string root_;
    CQnXmlDomParser parser_;
};

const char kLabel[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- label for the receipt head -->\n"
    "<LABEL name=\"head\" width=\"576\">\n"
    "  <LAYOUT id=\"1\">\n"
    "    <TEXT x=\"10\" y=\"20\" font=\"A\">Total &amp; tax</TEXT>\n"
    "    <BARCODE type=\"EAN13\">4006381333931</BARCODE>\n"
    "  </LAYOUT>\n"
    "  <LOGO file=\"logo.bmp\"/>\n"
    "  <LAYOUT id=\"2\">\n"
    "    <TEXT x=\"0\" y=\"0\">Thank you</TEXT>\n"
    "  </LAYOUT>\n"
    "</LABEL>\n";

// Takes one document through its whole life: read, search, change, save, delete, and read again
// from the saved copy. Checks on the second document prove that the changes reached the file and
// not just the wrappers in memory.
TEST_F(QnXmlTest, LabelFileIsReadChangedSavedAndReadBack) {
    CQnXmlDomDocument* doc = Parse("label.xml", kLabel);
    ASSERT_NE(doc, nullptr);
    CQnXmlDomElement* label = doc->GetRootElement();
    ASSERT_NE(label, nullptr);
    EXPECT_STREQ(label->GetName().GetText(), "LABEL");
    EXPECT_EQ(Attr(label, "width"), "576");

    // Blank-only text between elements is dropped; wrappers are stable.
    CQnList<CQnXmlDomNode*> nodes;
    label->GetChildNodes(nodes);
    EXPECT_EQ(Names(nodes), (std::vector<std::string>{"LAYOUT", "LOGO", "LAYOUT"}));
    CQnList<CQnXmlDomElement*> first, second;
    label->GetChildElements(first);
    label->GetChildElements(second);
    ASSERT_EQ(first.GetCount(), 3u);
    // Compares pointers, not names: asking twice must return the same wrapper objects.
    EXPECT_TRUE(std::equal(first.begin(), first.end(), second.begin()));

    // Pre-order search over the whole tree, the node itself included.
    CQnList<CQnXmlDomNode*> texts;
    label->FindByName(texts, "TEXT");
    // The two hits lie in different LAYOUT elements; document order puts the one with the font
    // attribute first.
    ASSERT_EQ(texts.GetCount(), 2u);
    EXPECT_EQ(Attr(texts.begin().operator*(), "font"), "A");
    CQnList<CQnXmlDomNode*> self;
    label->FindByName(self, "LABEL");
    EXPECT_EQ(self.GetCount(), 1u);
    CQnList<CQnXmlDomNode*> textContent;
    (*texts.begin())->GetChildNodes(textContent);
    // The escaped ampersand does not split the text: it arrives as a single node with the
    // character already decoded.
    ASSERT_EQ(textContent.GetCount(), 1u);
    EXPECT_STREQ((*textContent.begin())->GetContent().GetText(), "Total & tax");

    // Change: delete the logo, replace an attribute, add an element, rename, set content.
    CQnXmlDomElement* logo = ChildNamed(label, "LOGO");
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(label->DeleteNode(logo), QN_OK);
    // Deleting null is accepted and counts as success.
    EXPECT_EQ(label->DeleteNode(nullptr), QN_OK);
    // The name is already present, so this changes 576 to 384 in place.
    ASSERT_NE(label->SetAttribute("width", "384", ""), nullptr);
    CQnXmlDomElement* added = label->AddChildElement("FOOTER", "");
    ASSERT_NE(added, nullptr);
    added->SetAttribute("lines", "2", "");
    added->SetContent("See you");
    // The list was filled before the delete, so its entry 1 still points to the removed LOGO and
    // must not be used. Entry 2 is the second LAYOUT and stays valid.
    CQnXmlDomElement* layout2 = *std::next(first.begin(), 2);
    layout2->SetName("LAYOUT2");

    ASSERT_TRUE(doc->SaveToFile(FilePath("saved.xml"), "UTF-8"));
    // Frees the first tree and its wrappers, so that from here on only the file can supply the
    // data.
    delete doc;
    std::string saved = ReadFile("saved.xml");
    EXPECT_EQ(saved.find("LOGO"), std::string::npos);
    // The comment stands before the root element, so its presence shows that the whole document is
    // written and not just the root's subtree.
    EXPECT_NE(saved.find("<!-- label for the receipt head -->"), std::string::npos);

    CQnXmlDomDocument* again = parser_.ParseFile(FilePath("saved.xml"));
    ASSERT_NE(again, nullptr);
    CQnXmlDomElement* root = again->GetRootElement();
    CQnList<CQnXmlDomElement*> children;
    root->GetChildElements(children);
    // The renamed element keeps its place and the added one comes last.
    EXPECT_EQ(Names(children), (std::vector<std::string>{"LAYOUT", "LAYOUT2", "FOOTER"}));
    EXPECT_EQ(Attr(root, "width"), "384");
    EXPECT_EQ(Attr(root, "name"), "head");
    CQnXmlDomElement* footer = ChildNamed(root, "FOOTER");
    ASSERT_NE(footer, nullptr);
    EXPECT_EQ(Attr(footer, "lines"), "2");
    CQnList<CQnXmlDomNode*> footerText;
    footer->GetChildNodes(footerText);
    ASSERT_EQ(footerText.GetCount(), 1u);
    EXPECT_STREQ((*footerText.begin())->GetContent().GetText(), "See you");
    CQnList<CQnXmlDomNode*> barcodes;
    root->FindByName(barcodes, "BARCODE");
    EXPECT_EQ(barcodes.GetCount(), 1u);
    delete again;
}

TEST_F(QnXmlTest, BuiltDataDocumentSurvivesSaveAndParse) {
    struct Row {
        const char* element;
        const char* attribute;
        const char* value;
    };
    // The empty value must come back as an empty attribute and not as a missing one. In the last
    // row the literal is split before the "e" because a hex escape would otherwise take that
    // letter as another digit.
    const Row rows[] = {
        {"item", "text", "Coffee"},
        {"item", "text", "tea & <milk> \"hot\""},  // characters that need escaping
        {"price", "amount", "1.50"},
        {"note", "text", ""},
        {"name", "text", "Gr\xC3\xBC\xC3\x9F" "e"},  // non-ASCII UTF-8
    };
    // The accented letters of the last row exist in ISO-8859-1 too, so each encoding can hold
    // every row. The values read back are compared as UTF-8 whatever the file used.
    for (const char* encoding : {"", "UTF-8", "ISO-8859-1"}) {
        SCOPED_TRACE(encoding);
        CQnXmlDomDocument doc;
        // A new document has no root until CreateRootElement makes one.
        EXPECT_EQ(doc.GetRootElement(), nullptr);
        CQnXmlDomElement* root = doc.CreateRootElement("dataroot", "", "");
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(doc.GetRootElement(), root);
        for (const Row& row : rows) {
            CQnXmlDomElement* child = root->AppendChildElement(row.element, "");
            ASSERT_NE(child, nullptr);
            CQnXmlDomAttribute* attr = child->SetAttribute(row.attribute, row.value, "");
            ASSERT_NE(attr, nullptr);
            EXPECT_STREQ(attr->GetValue().GetText(), row.value);
        }
        ASSERT_TRUE(doc.SaveToFile(FilePath("data.xml"), encoding));

        std::unique_ptr<CQnXmlDomDocument> back(parser_.ParseFile(FilePath("data.xml")));
        ASSERT_NE(back, nullptr);
        CQnXmlDomElement* backRoot = back->GetRootElement();
        ASSERT_NE(backRoot, nullptr);
        EXPECT_STREQ(backRoot->GetName().GetText(), "dataroot");
        CQnList<CQnXmlDomElement*> children;
        backRoot->GetChildElements(children);
        // Has to stop the test on a mismatch, because the loop below advances the iterator once
        // per row without testing for the end.
        ASSERT_EQ(children.GetCount(), std::size(rows));
        auto it = children.begin();
        for (const Row& row : rows) {
            EXPECT_STREQ((*it)->GetName().GetText(), row.element);
            EXPECT_EQ(Attr(*it, row.attribute), row.value);
            ++it;
        }
    }
}

// The root holds one child of each kind, in the order of the table below. The processing
// instruction has no wrapper class and shows up as a null entry, so positions in the list still
// match the document.
TEST_F(QnXmlTest, NodeKindsGetTheirWrapperClassAndPredicates) {
    CQnXmlDomDocument* doc = Parse("kinds.xml",
                                   "<!DOCTYPE r [<!ENTITY co \"Kov\">]>"
                                   "<r a=\"1\">text<![CDATA[<raw>]]><!--note--><?pi data?>&co;<e/></r>");
    ASSERT_NE(doc, nullptr);
    CQnList<CQnXmlDomNode*> nodes;
    doc->GetRootElement()->GetChildNodes(nodes);
    struct Expect {
        const char* className;  // null: no wrapper
        bool text, cdata, comment, element, entityRef, characterData;
        const char* content;
    };
    const Expect expected[] = {
        {"CQnXmlDomContentNode", true, false, false, false, false, true, "text"},
        {"CQnXmlDomContentNode", false, true, false, false, false, true, "<raw>"},
        {"CQnXmlDomContentNode", false, false, true, false, false, true, "note"},
        {nullptr, false, false, false, false, false, false, ""},
        {"CQnXmlDomEntityReference", false, false, false, false, true, false, ""},
        {"CQnXmlDomElement", false, false, false, true, false, false, ""},
    };
    ASSERT_EQ(nodes.GetCount(), std::size(expected));
    auto it = nodes.begin();
    for (const Expect& e : expected) {
        // The iterator moves before the null case is handled, so the continue below cannot put
        // nodes and rows out of step.
        CQnXmlDomNode* node = *it++;
        SCOPED_TRACE(e.className != nullptr ? e.className : "null");
        if (e.className == nullptr) {
            EXPECT_EQ(node, nullptr);
            continue;
        }
        ASSERT_NE(node, nullptr);
        EXPECT_STREQ(node->GetClassName(), e.className);
        EXPECT_EQ(node->IsText(), e.text);
        EXPECT_EQ(node->IsTextNode(), e.text);
        EXPECT_EQ(node->IsCDataSection(), e.cdata);
        EXPECT_EQ(node->IsComment(), e.comment);
        EXPECT_EQ(node->IsElement(), e.element);
        EXPECT_EQ(node->IsEntityReference(), e.entityRef);
        EXPECT_EQ(node->IsCharacterData(), e.characterData);
        EXPECT_FALSE(node->IsAttribute());
        // An entity reference reports empty content: its replacement text is not read through this
        // method.
        EXPECT_STREQ(node->GetContent().GetText(), e.content);
        CQnVersion version;
        node->GetVersion(version);
        // The preset text shows that Dump overwrites the string with nothing rather than leaving
        // it alone.
        CQnString dump("old");
        EXPECT_EQ(node->Dump(dump), QN_OK);
        EXPECT_TRUE(dump.IsEmpty());
    }
    // Content nodes keep their name; their data reads and writes the content.
    auto* text = static_cast<CQnXmlDomContentNode*>(*nodes.begin());
    // Setting a name on a text node has no effect. The cast above is valid because the first table
    // row has confirmed the class of this node.
    text->SetName("renamed");
    EXPECT_STREQ(text->GetName().GetText(), "text");
    text->SetData("changed");
    EXPECT_STREQ(text->GetData().GetText(), "changed");

    CQnList<CQnXmlDomAttribute*> attrs;
    doc->GetRootElement()->GetAttributes(attrs);
    ASSERT_EQ(attrs.GetCount(), 1u);
    EXPECT_TRUE((*attrs.begin())->IsAttribute());
    EXPECT_STREQ((*attrs.begin())->GetClassName(), "CQnXmlDomAttribute");
    // For an attribute the content is empty even though it has a value; GetValue is the way to
    // read it.
    EXPECT_STREQ((*attrs.begin())->GetContent().GetText(), "");
    // Reuses the list that still holds one attribute, so the check also shows that the call clears
    // old entries.
    text->GetAttributes(attrs);
    EXPECT_TRUE(attrs.IsEmpty());
    delete doc;
}

// A file that is absent, empty or not well-formed gives null and never a partial tree.
TEST_F(QnXmlTest, BadFilesGiveNoDocument) {
    struct Case {
        const char* name;
        const char* text;  // null: the file is not written
    };
    const Case cases[] = {
        {"missing.xml", nullptr},
        {"unclosed.xml", "<a><b></a>"},
        {"empty.xml", ""},
        {"two_roots.xml", "<a/><b/>"},
        {"undefined_entity.xml", "<a>&nope;</a>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text != nullptr) WriteFile(c.name, c.text);
        EXPECT_EQ(parser_.ParseFile(FilePath(c.name)), nullptr);
    }
    // A good file still parses with the same context after failures.
    std::unique_ptr<CQnXmlDomDocument> good(Parse("good.xml", "<a/>"));
    EXPECT_NE(good, nullptr);

    // Without Init a parser returns null even for a file that was parsed successfully just above.
    CQnXmlDomParser notInitialised;
    EXPECT_EQ(notInitialised.ParseFile(FilePath("good.xml")), nullptr);
}

// The third argument of CreateRootElement declares a prefix on the root, and later calls name a
// namespace by that prefix. The root itself stays outside the namespace, which is why the saved
// text starts with "<dataroot" and not "<k:dataroot".
TEST_F(QnXmlTest, NamespacesByPrefix) {
    CQnXmlDomDocument doc;
    CQnXmlDomElement* root = doc.CreateRootElement("dataroot", "urn:kov:data", "k");
    ASSERT_NE(root, nullptr);
    // Undeclared prefixes change nothing.
    EXPECT_EQ(root->AppendChildElement("x", "nope"), nullptr);
    // A refused call returns null and must leave the tree as it was; the empty lists below confirm
    // that.
    EXPECT_EQ(root->SetAttribute("a", "1", "nope"), nullptr);
    EXPECT_EQ(root->GetAttributeNode("a", "nope"), nullptr);
    CQnList<CQnXmlDomNode*> children;
    root->GetChildNodes(children);
    EXPECT_TRUE(children.IsEmpty());
    CQnList<CQnXmlDomAttribute*> attrs;
    root->GetAttributes(attrs);
    EXPECT_TRUE(attrs.IsEmpty());

    CQnXmlDomElement* child = root->AppendChildElement("item", "k");
    ASSERT_NE(child, nullptr);
    ASSERT_NE(child->SetAttribute("id", "in-ns", "k"), nullptr);
    // Both attributes have the local name "id". They can stand side by side because just one of
    // them is in a namespace.
    ASSERT_NE(child->SetAttribute("id", "plain", ""), nullptr);
    EXPECT_STREQ(child->GetAttributeNode("id", "k")->GetValue().GetText(), "in-ns");
    child->DeclareNamespace("local");
    // The prefix is now known on this element, but neither existing "id" may be taken for an
    // attribute in it.
    EXPECT_EQ(child->GetAttributeNode("id", "local"), nullptr);
    ASSERT_TRUE(doc.SaveToFile(FilePath("ns.xml"), ""));

    std::string saved = ReadFile("ns.xml");
    EXPECT_NE(saved.find("<dataroot xmlns:k=\"urn:kov:data\">"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<k:item"), std::string::npos) << saved;
    EXPECT_NE(saved.find("k:id=\"in-ns\""), std::string::npos) << saved;
    // The leading blank matters: it makes sure that the attribute was written without a prefix.
    EXPECT_NE(saved.find(" id=\"plain\""), std::string::npos) << saved;

    std::unique_ptr<CQnXmlDomDocument> back(parser_.ParseFile(FilePath("ns.xml")));
    ASSERT_NE(back, nullptr);
    // The lookup succeeds with "item" although the file says "k:item", so names are reported
    // without their prefix.
    CQnXmlDomElement* item = ChildNamed(back->GetRootElement(), "item");
    ASSERT_NE(item, nullptr);
    // The prefix is declared on the root of the parsed file and has to resolve from the child.
    CQnXmlDomAttribute* inNs = item->GetAttributeNode("id", "k");
    ASSERT_NE(inNs, nullptr);
    EXPECT_STREQ(inNs->GetValue().GetText(), "in-ns");
}

// Wrappers own their nodes: deleting any of them, at any depth and in any
// order, must neither leave a dangling wrapper nor leak (AddressSanitizer).
TEST_F(QnXmlTest, WrappersSurviveDeletesWithoutLeaks) {
    // Has two "a" children, of which the first carries an attribute and a chain three elements
    // deep, and a comment outside the root.
    const char text[] = "<!--top--><r><a k=\"v\"><b><c>deep</c></b></a><d/><a/></r>";

    {  // Deleting an element whose descendants already have wrappers.
        std::unique_ptr<CQnXmlDomDocument> doc(Parse("w1.xml", text));
        ASSERT_NE(doc, nullptr);
        CQnXmlDomElement* r = doc->GetRootElement();
        CQnList<CQnXmlDomNode*> cs;
        // Fetching "c" gives the deepest element a wrapper before its ancestor is deleted, so the
        // delete has to reach down through "b".
        r->FindByName(cs, "c");
        ASSERT_EQ(cs.GetCount(), 1u);
        CQnXmlDomElement* a = ChildNamed(r, "a");
        ASSERT_NE(a->GetAttributeNode("k", ""), nullptr);
        r->DeleteNode(a);
        CQnList<CQnXmlDomNode*> as;
        r->FindByName(as, "a");
        // Just the second, empty "a" is left.
        EXPECT_EQ(as.GetCount(), 1u);
        // The list still holds the deleted "c". The search must replace its content, since an old
        // entry would now be a dangling pointer.
        r->FindByName(cs, "c");
        EXPECT_TRUE(cs.IsEmpty());
    }
    {  // Deleting the root through DeleteNode clears the document's root.
        std::unique_ptr<CQnXmlDomDocument> doc(Parse("w2.xml", text));
        CQnXmlDomElement* r = doc->GetRootElement();
        CQnList<CQnXmlDomNode*> all;
        r->FindByName(all, "c");
        // The element deletes itself through its own method, so neither r nor the entries of the
        // list may be used afterwards.
        r->DeleteNode(r);
        EXPECT_EQ(doc->GetRootElement(), nullptr);
        // A document without a root can still be saved.
        ASSERT_TRUE(doc->SaveToFile(FilePath("w2_saved.xml"), ""));
        EXPECT_EQ(ReadFile("w2_saved.xml").find("<r>"), std::string::npos);
        // A new root may be made afterwards.
        EXPECT_NE(doc->CreateRootElement("fresh", "", ""), nullptr);
    }
    {  // A second root replaces and frees the first with its wrappers.
        CQnXmlDomDocument doc;
        CQnXmlDomElement* first = doc.CreateRootElement("first", "", "");
        first->AppendChildElement("kid", "")->SetAttribute("x", "1", "");
        // From here on the pointer to the first root is dead, as are the wrappers of its child and
        // of that child's attribute.
        CQnXmlDomElement* second = doc.CreateRootElement("second", "", "");
        EXPECT_EQ(doc.GetRootElement(), second);
        ASSERT_TRUE(doc.SaveToFile(FilePath("w3.xml"), ""));
        std::string saved = ReadFile("w3.xml");
        EXPECT_EQ(saved.find("first"), std::string::npos);
        EXPECT_NE(saved.find("<second/>"), std::string::npos);
    }
    {  // Replacing content and attribute values whose old nodes have wrappers.
        std::unique_ptr<CQnXmlDomDocument> doc(Parse("w4.xml", text));
        CQnXmlDomElement* r = doc->GetRootElement();
        CQnList<CQnXmlDomNode*> deep;
        r->FindByName(deep, "c");
        CQnXmlDomElement* a = ChildNamed(r, "a");
        CQnList<CQnXmlDomNode*> attrText;
        a->GetAttributeNode("k", "")->GetChildNodes(attrText);
        // The attribute's value is itself a text node, and listing it gives that node a wrapper.
        // SetAttribute below replaces the node, so the list must not be read again.
        ASSERT_EQ(attrText.GetCount(), 1u);
        CQnXmlDomAttribute* replaced = a->SetAttribute("k", "w", "");
        EXPECT_STREQ(replaced->GetValue().GetText(), "w");
        // Replaces the whole subtree of "a", so "b" and "c" go together with the wrapper of "c"
        // that the search above obtained.
        a->SetContent("flat");
        CQnList<CQnXmlDomElement*> none;
        a->GetChildElements(none);
        EXPECT_TRUE(none.IsEmpty());
        r->FindByName(deep, "c");
        EXPECT_TRUE(deep.IsEmpty());
        // An attribute wrapper deleted on its own leaves the element's other state.
        r->DeleteNode(a->GetAttributeNode("k", ""));
        EXPECT_EQ(a->GetAttributeNode("k", ""), nullptr);
    }
    {  // Wrappers of top-level nodes outside the root go with the document.
        std::unique_ptr<CQnXmlDomDocument> doc(Parse("w5.xml", text));
        // xmlDoc and xmlNode begin with the same fields in libxml2, which makes this cast work;
        // the first child of the document is the comment. Its wrapper is left for the document to
        // free.
        xmlNode* top = reinterpret_cast<xmlNode*>(doc->GetXmlDoc())->children;
        CQnXmlDomNode* comment = CQnXmlDomNode::GetWrapper(top);
        ASSERT_NE(comment, nullptr);
        EXPECT_TRUE(comment->IsComment());
    }
}

// Records every resource libxml2 asks its loader for (the document itself
// included) and hands the request on, so a fetch would really happen.
std::vector<std::string> g_qnXmlTestLoads;
// Kept in a global because the loader callback has no argument for user data.
xmlExternalEntityLoader g_qnXmlTestPreviousLoader = nullptr;
xmlParserInputPtr QnXmlTestRecordingLoader(const char* url, const char* id, xmlParserCtxtPtr context) {
    g_qnXmlTestLoads.push_back(url != nullptr ? url : "<null>");
    return g_qnXmlTestPreviousLoader(url, id, context);
}
// The entity loader is one setting for the whole process. The destructor puts the old one back
// even when a failed ASSERT leaves the test early, so later tests do not run through the recorder.
struct QnXmlTestLoaderGuard {
    QnXmlTestLoaderGuard() {
        g_qnXmlTestPreviousLoader = xmlGetExternalEntityLoader();
        xmlSetExternalEntityLoader(QnXmlTestRecordingLoader);
    }
    ~QnXmlTestLoaderGuard() { xmlSetExternalEntityLoader(g_qnXmlTestPreviousLoader); }
};

// Covers general entities, parameter entities and external DTDs, with local and network targets.
// Each file must still parse, with its references left unexpanded.
TEST_F(QnXmlTest, ExternalEntitiesAndDtdsAreNotFetched) {
    WriteFile("secret.txt", "TOP-SECRET");
    WriteFile("local.dtd", "<!ENTITY fromdtd \"LOADED-FROM-DTD\">");
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"file_entity.xml", "<!DOCTYPE r [<!ENTITY ext SYSTEM \"file://" + PathOf("secret.txt") +
                                "\">]><r>&ext;</r>"},
        {"net_entity.xml", "<!DOCTYPE r [<!ENTITY ext SYSTEM \"http://127.0.0.1:9/x\">]><r>&ext;</r>"},
        {"net_dtd.xml", "<!DOCTYPE r SYSTEM \"http://127.0.0.1:9/label.dtd\"><r>plain</r>"},
        {"local_dtd.xml", "<!DOCTYPE r SYSTEM \"" + PathOf("local.dtd") + "\"><r>plain</r>"},
        {"param_entity.xml", "<!DOCTYPE r [<!ENTITY % p SYSTEM \"http://127.0.0.1:9/p.dtd\"> %p;]><r/>"},
    };
    QnXmlTestLoaderGuard guard;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_qnXmlTestLoads.clear();
        std::unique_ptr<CQnXmlDomDocument> doc(Parse(c.name, c.text));
        // Exactly one request is allowed, the document itself. The recorder notes a request before
        // passing it on, so even an attempt that then failed would be seen.
        EXPECT_EQ(g_qnXmlTestLoads, std::vector<std::string>{PathOf(c.name)});
        ASSERT_NE(doc, nullptr);
        CQnList<CQnXmlDomNode*> nodes;
        doc->GetRootElement()->GetChildNodes(nodes);
        for (CQnXmlDomNode* node : nodes) {
            ASSERT_NE(node, nullptr);
            // A child is either an unexpanded reference or the literal text of the file. The
            // parameter entity case has an empty root and skips this loop.
            EXPECT_TRUE(node->IsEntityReference() || node->GetContent() == CQnString("plain"));
        }
        // Saving must not pull in the referenced content either.
        ASSERT_TRUE(doc->SaveToFile(FilePath("out.xml"), ""));
        std::string saved = ReadFile("out.xml");
        EXPECT_EQ(saved.find("TOP-SECRET"), std::string::npos);
        EXPECT_EQ(saved.find("LOADED-FROM-DTD"), std::string::npos);
    }
}

// Entity references in attribute values expand when the value is read, as
// libxml2 expands them, but a file whose references would blow up is refused
// by ParseFile at once instead of being expanded for minutes.
TEST_F(QnXmlTest, EntityExpansionInAttributeValuesIsBounded) {
    const auto doctype = [](const std::string& entities) { return "<!DOCTYPE r [" + entities + "]>"; };
    const auto repeat = [](const std::string& part, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += part;
        return out;
    };
    const std::string kilo50 = "<!ENTITY e \"" + std::string(50000, 'A') + "\">";
    // Billion laughs: ten levels of ten references each, with and without text at the bottom.
    std::string laughs = "<!ENTITY l0 \"ha\">", silent = "<!ENTITY s0 \"\">";
    // Each level refers ten times to the one below, so l9 stands for 10^9 copies of "ha", about 2
    // GB. The s entities need as many expansions but yield no text, so a limit on the length of
    // the result alone would not stop them.
    for (int level = 1; level <= 9; ++level) {
        laughs += "<!ENTITY l" + std::to_string(level) + " \"" + repeat("&l" + std::to_string(level - 1) + ";", 10) + "\">";
        silent += "<!ENTITY s" + std::to_string(level) + " \"" + repeat("&s" + std::to_string(level - 1) + ";", 10) + "\">";
    }
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> value;  // the root's attribute "v"; none: the file is refused
    };
    // Twenty references give 20 * 50000 = 1000000 characters and pass, while 21 give 1050000 and
    // are refused. The 3 MiB literal is longer than both and passes because nothing is expanded.
    // In the case with many attributes each value has just 1000000 characters, but 2000 of them
    // add up to 2 * 10^9, so the limit covers the file as a whole.
    const Case cases[] = {
        {"expanded.xml", doctype("<!ENTITY a \"ab\"><!ENTITY n \"[&a;]\">") + "<r v=\"&a;-&n; &amp; &#65;\"/>",
         "ab-[ab] & A"},
        // Text written in the file costs nothing, however long.
        {"long_literal.xml", "<r v=\"" + std::string(3u << 20, 'x') + "\"/>", std::string(3u << 20, 'x')},
        {"just_under_the_cap.xml", doctype(kilo50) + "<r v=\"" + repeat("&e;", 20) + "\"/>",
         std::string(20 * 50000, 'A')},
        {"just_over_the_cap.xml", doctype(kilo50) + "<r v=\"" + repeat("&e;", 21) + "\"/>", std::nullopt},
        {"one_attribute_of_1000_mb.xml", doctype(kilo50) + "<r v=\"" + repeat("&e;", 20000) + "\"/>",
         std::nullopt},
        {"many_attributes_under_the_cap.xml",
         doctype(kilo50) + "<r v=\"\">" + repeat("<f v=\"" + repeat("&e;", 20) + "\"/>", 2000) + "</r>",
         std::nullopt},
        {"billion_laughs.xml", doctype(laughs) + "<r v=\"&l9;\"/>", std::nullopt},
        {"silent_laughs.xml", doctype(silent) + "<r v=\"&s9;\"/>", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CQnXmlDomDocument> doc(Parse(c.name, c.text));
        if (!c.value) {
            EXPECT_EQ(doc, nullptr);
            continue;
        }
        ASSERT_NE(doc, nullptr);
        // Compares with == inside EXPECT_TRUE so that a failure does not print values of a million
        // characters or more.
        EXPECT_TRUE(Attr(doc->GetRootElement(), "v") == *c.value);
    }
}

TEST_F(QnXmlTest, LibraryStartAndEnd) {
    parser_.Exit();  // no context may outlive the clean-up below
    // The result is not checked because either outcome is fine; the next line then has a definite
    // state to test.
    CQnXmlInitObj::InitLibrary();  // started by the fixture's parser or now
    EXPECT_EQ(CQnXmlInitObj::InitLibrary(), QN_ERR_ALREADY);
    EXPECT_TRUE(CQnXmlInitObj::IsLibraryStarted());

    CQnString dump;
    // This cache controls the same library state as the static functions: its Exit ends the
    // library, after which QnXmlLibraryExit finds nothing to end.
    CQnInitCache<CQnXmlInitObj> cache;
    cache.Dump(dump);
    EXPECT_STREQ(dump.GetText(), "CQnInitCache:CQnXmlInitObj");
    CQnString compact;
    CQnXmlInitObj().DumpCompact(compact);
    EXPECT_STREQ(compact.GetText(), "CQnXmlInitObj:");

    EXPECT_EQ(cache.Exit(), QN_OK);
    EXPECT_FALSE(CQnXmlInitObj::IsLibraryStarted());
    EXPECT_EQ(cache.Exit(), QN_ERR_NOT_INIT);
    EXPECT_EQ(QnXmlLibraryExit(), QN_ERR_NOT_INIT);

    {  // A parser restarts the library and registers a cache for the process end.
        CQnXmlDomParser parser;
        // Checked before Init, so it is the constructor that starts the library.
        EXPECT_TRUE(CQnXmlInitObj::IsLibraryStarted());
        parser.Init();
        WriteFile("after_restart.xml", "<a b=\"c\"/>");
        std::unique_ptr<CQnXmlDomDocument> doc(parser.ParseFile(FilePath("after_restart.xml")));
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(Attr(doc->GetRootElement(), "b"), "c");
        // The document is still alive here and is freed at the end of the block, after the
        // parser's context is gone but before the library is ended below.
        parser.Exit();
    }
    EXPECT_EQ(QnXmlLibraryExit(), QN_OK);
    EXPECT_EQ(QnXmlLibraryExit(), QN_ERR_NOT_INIT);
    // Leaves the library running again for the fixture's TearDown, which still calls Exit on its
    // parser.
    EXPECT_EQ(CQnXmlInitObj::InitLibrary(), QN_OK);
}

// The fuzz body over random edits of the seed documents (the bounded run of
// every build; clang builds also run the libFuzzer target): never a crash
// under the sanitizers, and a changed document that was saved reads back.
TEST_F(QnXmlTest, RandomEditsOfDocumentsNeverBreakTheModel) {
    // The seed files are read from the source tree, so the test needs this variable in its
    // environment and fails without it.
    const char* src = std::getenv("KOV_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    std::vector<std::string> seeds;
    for (const char* name : {"label.xml", "namespaces.xml", "latin1.xml", "utf7.xml"}) {
        std::ifstream in(std::string(src) + "/quarn/fuzz/seeds/" + name, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_FALSE(seeds.back().empty()) << name;
    }
    // Mostly characters with a meaning in XML markup, so that edits hit the syntax often. The last
    // two are bytes that are not valid UTF-8 on their own.
    const std::string alphabet = "<>&;/=\"' ax:!?[]#-\n\x80\xff";
    // A fixed seed makes the generator give the same sequence in each run, so a failing round can
    // be repeated.
    std::mt19937 rng(4711);
    int roundTrips = 0;
    for (int round = 0; round < 1500; ++round) {
        std::string d = seeds[rng() % seeds.size()];
        // Zero to five edits; with zero the seed document goes through unchanged.
        const int edits = static_cast<int>(rng() % 6);
        // The empty check protects the remainder operations below, which would otherwise divide by
        // zero once an erase has removed everything.
        for (int e = 0; e < edits && !d.empty(); ++e) {
            const std::size_t at = rng() % d.size();
            const char c = (rng() % 2) ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
            // Overwrites a byte, inserts one, removes up to 4, or copies a piece of up to 16 bytes
            // to another place. Near the end of the string erase and substr simply take what is
            // left.
            switch (rng() % 4) {
                case 0: d[at] = c; break;
                case 1: d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                case 2: d.erase(at, 1 + rng() % 4); break;
                default: d.insert(at, d.substr(rng() % d.size(), 1 + rng() % 16)); break;
            }
        }
        const QnXmlFuzzOutcome outcome =
            QnXmlFuzzDocument(parser_, root_, reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
        // A refused document is a normal outcome. The one failure is a document that was parsed
        // and saved but whose saved copy cannot be read; the message prints the input that led to
        // it.
        ASSERT_NE(outcome, QnXmlFuzzOutcome::kSavedCopyUnreadable) << d;
        if (outcome == QnXmlFuzzOutcome::kRoundTrip) ++roundTrips;
    }
    // Keeps the test meaningful: if nearly all of the 1500 inputs were refused, the check above
    // would pass without testing any saved copy.
    EXPECT_GT(roundTrips, 100);  // the edits leave many documents well-formed
}

}  // namespace

