// libFuzzer entry: XML documents from outside through the parser and the
// document model: every node and attribute walked, searched and dumped, the
// tree changed (attributes, children, content, namespaces, deletions), saved
// and read back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "quarn/qn_xml.h"

namespace {

// A folder of the process's own for the input and the saved copy, removed at exit.
struct FuzzFolder {
    std::string path;
    FuzzFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/qn_xml_fuzz_XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~FuzzFolder() {
        if (path.empty()) return;
        std::remove((path + "/in.xml").c_str());
        std::remove((path + "/out.xml").c_str());
        ::rmdir(path.c_str());
    }
    CQnFilePath File(const char* name) const {
        return CQnFilePath(CQnString((path + "/" + name).c_str()), CQnFilePath::kKindFile);
    }
};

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzFolder folder;
    static CQnXmlDomParser parser;
    static const bool started = (parser.Init(), true);
    (void)started;
    if (folder.path.empty()) return 0;
    FILE* in = std::fopen((folder.path + "/in.xml").c_str(), "wb");
    if (in == nullptr) return 0;
    std::fwrite(data, 1, size, in);
    std::fclose(in);
    std::unique_ptr<CQnXmlDomDocument> doc(parser.ParseFile(folder.File("in.xml")));
    if (!doc) return 0;
    CQnString dump;
    doc->Dump(dump);
    CQnXmlDomElement* root = doc->GetRootElement();
    if (root == nullptr) return 0;
    Walk(root, 0);
    Change(root);
    Walk(root, 0);
    if (doc->SaveToFile(folder.File("out.xml"), CQnString())) {
        std::unique_ptr<CQnXmlDomDocument> back(parser.ParseFile(folder.File("out.xml")));
        if (back) Walk(back->GetRootElement(), 0);
    }
    return 0;
}
