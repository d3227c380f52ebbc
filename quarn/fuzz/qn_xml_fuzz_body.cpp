// The fuzz body of the XML document model (see qn_xml_fuzz_body.h).
#include "quarn/fuzz/qn_xml_fuzz_body.h"

#include <cstdio>
#include <memory>

namespace qnxml_fuzz {

CQnFilePath FileIn(const std::string& folder, const char* name) {
    return CQnFilePath(CQnString((folder + "/" + name).c_str()), CQnFilePath::kKindFile);
}

// Reads every part of the subtree; the depth is bounded by the parser's own limit.
void Walk(CQnXmlDomNode* node, int depth) {
    if (node == nullptr || depth > 300) return;
    (void)node->GetName();
    (void)node->GetContent();
    (void)node->IsCharacterData();
    (void)node->IsEntityReference();
    CQnList<CQnXmlDomAttribute*> attributes;
    node->GetAttributes(attributes);
    for (CQnXmlDomAttribute* a : attributes) {
        if (a == nullptr) continue;
        (void)a->GetName();
        (void)a->GetContent();
        (void)a->GetValue();  // entity references expand here, within the bounds
        (void)node->GetAttributeNode(a->GetName(), CQnString());
    }
    CQnList<CQnXmlDomNode*> children;
    node->GetChildNodes(children);
    for (CQnXmlDomNode* child : children) Walk(child, depth + 1);
}

// Changes the tree the ways the engine's label code does.
void Change(CQnXmlDomElement* root) {
    root->SetAttribute("fuzz", "1 < 2 & \"3\"", CQnString());
    root->DeclareNamespace("fz");
    if (CQnXmlDomElement* added = root->AppendChildElement("added", "fz")) added->SetContent("text & more");
    root->AppendChildElement("plain", CQnString());
    CQnList<CQnXmlDomNode*> found;
    root->FindByName(found, root->GetName());
    CQnList<CQnXmlDomNode*> children;
    root->GetChildNodes(children);
    int changed = 0;
    for (CQnXmlDomNode* child : children) {
        if (child == nullptr || ++changed > 8) continue;
        if (child->IsText() || child->IsComment() || child->IsCDataSection()) {
            child->SetContent("replaced");
        } else if (child->IsElement()) {
            child->SetName("renamed");
            child->SetAttribute("a", "b", CQnString());
        }
    }
    CQnList<CQnXmlDomNode*> now;
    root->GetChildNodes(now);
    if (!now.IsEmpty() && *now.begin() != nullptr) root->DeleteNode(*now.begin());
}

}  // namespace qnxml_fuzz

QnXmlFuzzOutcome QnXmlFuzzDocument(CQnXmlDomParser& parser, const std::string& folder, const std::uint8_t* data,
                                   std::size_t size) {
    using namespace qnxml_fuzz;
    FILE* in = std::fopen((folder + "/in.xml").c_str(), "wb");
    if (in == nullptr) return QnXmlFuzzOutcome::kNotParsed;
    if (size > 0) std::fwrite(data, 1, size, in);
    std::fclose(in);
    std::unique_ptr<CQnXmlDomDocument> doc(parser.ParseFile(FileIn(folder, "in.xml")));
    if (!doc) return QnXmlFuzzOutcome::kNotParsed;
    CQnString dump;
    doc->Dump(dump);
    CQnXmlDomElement* root = doc->GetRootElement();
    if (root == nullptr) return QnXmlFuzzOutcome::kParsed;
    Walk(root, 0);
    Change(root);
    Walk(root, 0);
    // In the document's own encoding (libxml2 cannot read all it writes so,
    // UTF-7 for one), then in UTF-8 as the engine saves, which must read back.
    doc->SaveToFile(FileIn(folder, "out.xml"), CQnString());
    if (!doc->SaveToFile(FileIn(folder, "out.xml"), "UTF-8")) return QnXmlFuzzOutcome::kParsed;
    std::unique_ptr<CQnXmlDomDocument> back(parser.ParseFile(FileIn(folder, "out.xml")));
    if (!back) return QnXmlFuzzOutcome::kSavedCopyUnreadable;
    Walk(back->GetRootElement(), 0);
    return QnXmlFuzzOutcome::kRoundTrip;
}
