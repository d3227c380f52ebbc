#include "quarn/qn_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

namespace qnxml_detail {

std::atomic<bool> g_libraryStarted{false};
// The init cache registered by the first parser; deleted by QnXmlLibraryExit.
std::unique_ptr<CQnInitCache<CQnXmlInitObj>> g_initCache;

// Parse options: no network access, entities stay references, no external
// DTD, blank-only text between elements dropped.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOBLANKS;

const xmlChar* XmlText(const CQnStringBase& text) { return reinterpret_cast<const xmlChar*>(text.GetText()); }

CQnString FromXml(const xmlChar* text) {
    return text != nullptr ? CQnString(reinterpret_cast<const char*>(text)) : CQnString();
}

// Node types that get a wrapper.
bool HasWrapperClass(xmlElementType type) {
    switch (type) {
        case XML_ELEMENT_NODE:
        case XML_ATTRIBUTE_NODE:
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_ENTITY_REF_NODE:
            return true;
        default:
            return false;
    }
}

// Node types whose children list holds tree nodes of their own (an entity
// reference's children point into the entity declaration instead).
bool HasOwnChildren(xmlElementType type) { return type == XML_ELEMENT_NODE || type == XML_ATTRIBUTE_NODE; }

// The namespace declared for a prefix from the node upwards; null when none.
xmlNs* FindNamespace(xmlNode* node, const CQnString& prefix) {
    return xmlSearchNs(node->doc, node, XmlText(prefix));
}

TQuarnResult EmptyDump(CQnStringBase& out) {
    out = "";
    return QN_OK;
}

// ---- attribute values ----
//
// An attribute's children are text nodes and entity references; an entity's
// children are the same again. libxml2 expands them by string concatenation
// without bound (xmlNodeGetContent): a small file can ask for gigabytes.
// Here each expansion costs one unit per node visited plus the bytes that
// entities add (text written in the attribute itself is free: the file holds
// it), and stops at a limit.

constexpr int kEntityDepthMax = 40;

// What one node of a value contributes: its own text (a text node, or a
// reference to an entity the document does not declare), or, through
// *entity, the entity it refers to. Other nodes contribute nothing.
const xmlChar* NodeText(xmlDoc* doc, const xmlNode* n, xmlEntity** entity) {
    *entity = nullptr;
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) return n->content;
    if (n->type != XML_ENTITY_REF_NODE) return nullptr;
    *entity = xmlGetDocEntity(doc, n->name);
    return *entity == nullptr ? n->content : nullptr;
}

// Appends the expanded text of a node list to `out` (when not null) and adds
// its cost to `*cost`; false as soon as the cost passes `limit`, the nesting
// passes kEntityDepthMax or an entity contains itself.
bool ExpandList(xmlDoc* doc, const xmlNode* list, std::string* out, std::size_t* cost, std::size_t limit,
                int depth) {
    if (depth > kEntityDepthMax) return false;
    for (const xmlNode* n = list; n != nullptr; n = n->next) {
        if (++*cost > limit) return false;
        xmlEntity* entity = nullptr;
        const xmlChar* text = NodeText(doc, n, &entity);
        if (entity != nullptr && !ExpandList(doc, entity->children, out, cost, limit, depth + 1)) return false;
        if (text == nullptr) continue;
        const std::size_t bytes = std::strlen(reinterpret_cast<const char*>(text));
        if (depth > 0) {
            if (bytes > limit - *cost) return false;
            *cost += bytes;
        }
        if (out != nullptr) out->append(reinterpret_cast<const char*>(text), bytes);
    }
    return true;
}

// The cost of expanding every attribute value of a document, entity by
// entity once (so the check itself stays linear in the document).
class ExpansionBudget {
public:
    ExpansionBudget(xmlDoc* doc, std::size_t total) : doc_(doc), left_(total) {}

    // False when an attribute of the subtree passes QN_XML_ATTRIBUTE_VALUE_MAX
    // or all of them together pass the document's total.
    bool Subtree(const xmlNode* node) {
        for (const xmlNode* n = node; n != nullptr; n = n->next) {
            if (n->type != XML_ELEMENT_NODE) continue;
            for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
                const std::size_t cost = ListCost(a->children, 0);
                if (cost > QN_XML_ATTRIBUTE_VALUE_MAX || cost > left_) return false;
                left_ -= cost;
            }
            if (!Subtree(n->children)) return false;
        }
        return true;
    }

private:
    static constexpr std::size_t kTooMuch = QN_XML_ATTRIBUTE_VALUE_MAX + 1;

    // As ExpandList counts, saturated at kTooMuch.
    std::size_t ListCost(const xmlNode* list, int depth) {
        if (depth > kEntityDepthMax) return kTooMuch;
        std::size_t cost = 0;
        for (const xmlNode* n = list; n != nullptr && cost < kTooMuch; n = n->next) {
            ++cost;
            xmlEntity* entity = nullptr;
            const xmlChar* text = NodeText(doc_, n, &entity);
            if (entity != nullptr) cost += EntityCost(entity, depth + 1);
            if (text != nullptr && depth > 0) cost += std::strlen(reinterpret_cast<const char*>(text));
        }
        return cost < kTooMuch ? cost : kTooMuch;
    }

    std::size_t EntityCost(xmlEntity* entity, int depth) {
        const auto known = costs_.find(entity);
        if (known != costs_.end()) return known->second;
        costs_[entity] = kTooMuch;  // an entity met again while it is measured contains itself
        const std::size_t cost = ListCost(entity->children, depth);
        costs_[entity] = cost;
        return cost;
    }

    xmlDoc* doc_;
    std::size_t left_;
    std::unordered_map<const xmlEntity*, std::size_t> costs_;
};

std::size_t FileBytes(const char* path) {
    struct stat info {};
    return ::stat(path, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
}

}  // namespace qnxml_detail

// ---- library start and end ----

TQuarnResult CQnXmlInitObj::InitLibrary() {
    bool expected = false;
    if (!qnxml_detail::g_libraryStarted.compare_exchange_strong(expected, true)) return QN_ERR_ALREADY;
    xmlInitParser();
    return QN_OK;
}

bool CQnXmlInitObj::IsLibraryStarted() { return qnxml_detail::g_libraryStarted.load(); }

TQuarnResult CQnXmlInitObj::DumpCompact(CQnStringBase& out) const {
    out += "CQnXmlInitObj:";
    return QN_OK;
}

TQuarnResult CQnInitCache<CQnXmlInitObj>::Dump(CQnStringBase& out) const {
    DumpCompact(out);
    out += "CQnXmlInitObj";
    return QN_OK;
}

TQuarnResult CQnInitCache<CQnXmlInitObj>::DumpCompact(CQnStringBase& out) const {
    out += "CQnInitCache:";
    return QN_OK;
}

TQuarnResult CQnInitCache<CQnXmlInitObj>::Exit() {
    bool expected = true;
    if (!qnxml_detail::g_libraryStarted.compare_exchange_strong(expected, false)) return QN_ERR_NOT_INIT;
    xmlCleanupParser();
    return QN_OK;
}

TQuarnResult QnXmlLibraryExit() {
    std::unique_ptr<CQnInitCache<CQnXmlInitObj>> cache = std::move(qnxml_detail::g_initCache);
    if (cache == nullptr) return QN_ERR_NOT_INIT;
    return cache->Exit();
}

// ---- nodes ----

CQnXmlDomNode::CQnXmlDomNode(xmlNode* node) : node_(node) { node_->_private = this; }

CQnXmlDomNode::~CQnXmlDomNode() {
    if (node_ == nullptr) return;  // dropped by an owner that frees the tree itself
    DropWrappersBelow(node_);
    node_->_private = nullptr;
    if (node_->doc != nullptr && node_->doc->_private != nullptr) {
        auto* document = static_cast<CQnXmlDomDocument*>(node_->doc->_private);
        if (document->root_ == this) document->root_ = nullptr;
    }
    xmlUnlinkNode(node_);
    xmlFreeNode(node_);
}

void CQnXmlDomNode::DropWrapperOf(xmlNode* node) {
    if (node->_private == nullptr || !qnxml_detail::HasWrapperClass(node->type)) return;
    auto* wrapper = static_cast<CQnXmlDomNode*>(node->_private);
    node->_private = nullptr;
    wrapper->node_ = nullptr;
    delete wrapper;
}

void CQnXmlDomNode::DropWrappersBelow(xmlNode* node) {
    if (node->type == XML_ELEMENT_NODE) {
        for (xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
            auto* attrNode = reinterpret_cast<xmlNode*>(attr);
            DropWrappersBelow(attrNode);
            DropWrapperOf(attrNode);
        }
    }
    if (!qnxml_detail::HasOwnChildren(node->type)) return;
    for (xmlNode* child = node->children; child != nullptr; child = child->next) {
        DropWrappersBelow(child);
        DropWrapperOf(child);
    }
}

CQnXmlDomNode* CQnXmlDomNode::GetWrapper(xmlNode* node) {
    if (node == nullptr) return nullptr;
    if (!qnxml_detail::HasWrapperClass(node->type)) return nullptr;
    if (node->_private != nullptr) return static_cast<CQnXmlDomNode*>(node->_private);
    switch (node->type) {
        case XML_ELEMENT_NODE:
            return new CQnXmlDomElement(node);
        case XML_ATTRIBUTE_NODE:
            return new CQnXmlDomAttribute(node);
        case XML_ENTITY_REF_NODE:
            return new CQnXmlDomEntityReference(node);
        default:
            return new CQnXmlDomContentNode(node);
    }
}

TQuarnResult CQnXmlDomNode::SetName(const CQnString& name) {
    xmlNodeSetName(node_, qnxml_detail::XmlText(name));
    return QN_OK;
}

TQuarnResult CQnXmlDomNode::DeclareNamespace(const CQnString& prefix) {
    if (node_->type != XML_ELEMENT_NODE) return QN_OK;
    xmlNewNs(node_, nullptr, prefix.IsEmpty() ? nullptr : qnxml_detail::XmlText(prefix));
    return QN_OK;
}

TQuarnResult CQnXmlDomNode::SetContent(const CQnString& text) {
    // libxml2 frees the old children; their wrappers go first so none is left
    // pointing at a freed node.
    DropWrappersBelow(node_);
    xmlNodeSetContent(node_, qnxml_detail::XmlText(text));
    return QN_OK;
}

bool CQnXmlDomNode::IsAttribute() const { return node_->type == XML_ATTRIBUTE_NODE; }
bool CQnXmlDomNode::IsCDataSection() const { return node_->type == XML_CDATA_SECTION_NODE; }
bool CQnXmlDomNode::IsComment() const { return node_->type == XML_COMMENT_NODE; }
bool CQnXmlDomNode::IsElement() const { return node_->type == XML_ELEMENT_NODE; }
bool CQnXmlDomNode::IsCharacterData() const {
    return IsCDataSection() || IsComment() || IsProcessingInstruction() || IsText();
}
bool CQnXmlDomNode::IsProcessingInstruction() const { return node_->type == XML_PI_NODE; }
bool CQnXmlDomNode::IsEntity() const { return node_->type == XML_ENTITY_NODE; }
bool CQnXmlDomNode::IsEntityReference() const { return node_->type == XML_ENTITY_REF_NODE; }
bool CQnXmlDomNode::IsText() const { return node_->type == XML_TEXT_NODE; }

CQnString CQnXmlDomNode::GetName() const { return qnxml_detail::FromXml(node_->name); }

CQnXmlDomElement* CQnXmlDomNode::AppendChildElement(const CQnString& name, const CQnString& prefix) {
    if (name.IsEmpty() || !qnxml_detail::HasOwnChildren(node_->type)) return nullptr;
    xmlNs* ns = nullptr;
    if (!prefix.IsEmpty()) {
        ns = qnxml_detail::FindNamespace(node_, prefix);
        if (ns == nullptr) return nullptr;
    }
    xmlNode* child = xmlNewDocNode(node_->doc, ns, qnxml_detail::XmlText(name), nullptr);
    if (child == nullptr) return nullptr;
    if (xmlAddChild(node_, child) == nullptr) {
        xmlFreeNode(child);
        return nullptr;
    }
    return new CQnXmlDomElement(child);
}

TQuarnResult CQnXmlDomNode::DeleteNode(CQnXmlDomNode* wrapper) {
    delete wrapper;
    return QN_OK;
}

TQuarnResult CQnXmlDomNode::FindByName(CQnList<CQnXmlDomNode*>& out, const CQnString& name) {
    out.RemoveAll();
    if (GetName() == name) out.Append(this);
    if (!qnxml_detail::HasOwnChildren(node_->type)) return QN_OK;
    CQnList<CQnXmlDomNode*> below;
    for (xmlNode* child = node_->children; child != nullptr; child = child->next) {
        CQnXmlDomNode* wrapper = GetWrapper(child);
        if (wrapper == nullptr) continue;
        wrapper->FindByName(below, name);
        for (CQnXmlDomNode* found : below) out.Append(found);
    }
    return QN_OK;
}

CQnString CQnXmlDomNode::GetContent() const {
    switch (node_->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
            return qnxml_detail::FromXml(node_->content);
        default:
            return CQnString();
    }
}

void CQnXmlDomNode::GetChildElements(CQnList<CQnXmlDomElement*>& out) {
    out.RemoveAll();
    if (!qnxml_detail::HasOwnChildren(node_->type)) return;
    for (xmlNode* child = node_->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) out.Append(static_cast<CQnXmlDomElement*>(GetWrapper(child)));
    }
}

void CQnXmlDomNode::GetChildNodes(CQnList<CQnXmlDomNode*>& out) {
    out.RemoveAll();
    if (!qnxml_detail::HasOwnChildren(node_->type)) return;
    for (xmlNode* child = node_->children; child != nullptr; child = child->next) out.Append(GetWrapper(child));
}

void CQnXmlDomNode::GetAttributes(CQnList<CQnXmlDomAttribute*>& out) {
    out.RemoveAll();
    if (node_->type != XML_ELEMENT_NODE) return;
    for (xmlAttr* attr = node_->properties; attr != nullptr; attr = attr->next) {
        out.Append(static_cast<CQnXmlDomAttribute*>(GetWrapper(reinterpret_cast<xmlNode*>(attr))));
    }
}

CQnXmlDomAttribute* CQnXmlDomNode::GetAttributeNode(const CQnString& name, const CQnString& prefix) {
    if (node_->type != XML_ELEMENT_NODE) return nullptr;
    xmlAttr* attr = nullptr;
    if (prefix.IsEmpty()) {
        attr = xmlHasProp(node_, qnxml_detail::XmlText(name));
    } else {
        xmlNs* ns = qnxml_detail::FindNamespace(node_, prefix);
        if (ns == nullptr) return nullptr;
        attr = xmlHasNsProp(node_, qnxml_detail::XmlText(name), ns->href);
    }
    // A default declared in a DTD is not an attribute of the node.
    if (attr == nullptr || attr->type != XML_ATTRIBUTE_NODE) return nullptr;
    return static_cast<CQnXmlDomAttribute*>(GetWrapper(reinterpret_cast<xmlNode*>(attr)));
}

CQnXmlDomAttribute* CQnXmlDomNode::SetAttribute(const CQnString& name, const CQnString& value,
                                                const CQnString& prefix) {
    if (node_->type != XML_ELEMENT_NODE || name.IsEmpty()) return nullptr;
    xmlNs* ns = nullptr;
    if (!prefix.IsEmpty()) {
        ns = qnxml_detail::FindNamespace(node_, prefix);
        if (ns == nullptr) return nullptr;
    }
    // Replacing a value frees the attribute's old text nodes: drop their wrappers first.
    xmlAttr* existing = ns != nullptr ? xmlHasNsProp(node_, qnxml_detail::XmlText(name), ns->href)
                                      : xmlHasProp(node_, qnxml_detail::XmlText(name));
    if (existing != nullptr && existing->type == XML_ATTRIBUTE_NODE) {
        DropWrappersBelow(reinterpret_cast<xmlNode*>(existing));
    }
    xmlAttr* attr = ns != nullptr
                        ? xmlSetNsProp(node_, ns, qnxml_detail::XmlText(name), qnxml_detail::XmlText(value))
                        : xmlSetProp(node_, qnxml_detail::XmlText(name), qnxml_detail::XmlText(value));
    return static_cast<CQnXmlDomAttribute*>(GetWrapper(reinterpret_cast<xmlNode*>(attr)));
}

TQuarnResult CQnXmlDomElement::Dump(CQnStringBase& out) const { return qnxml_detail::EmptyDump(out); }
TQuarnResult CQnXmlDomElement::DumpCompact(CQnStringBase& out) const { return qnxml_detail::EmptyDump(out); }
TQuarnResult CQnXmlDomAttribute::Dump(CQnStringBase& out) const { return qnxml_detail::EmptyDump(out); }
TQuarnResult CQnXmlDomAttribute::DumpCompact(CQnStringBase& out) const { return qnxml_detail::EmptyDump(out); }
TQuarnResult CQnXmlDomContentNode::Dump(CQnStringBase& out) const { return qnxml_detail::EmptyDump(out); }
TQuarnResult CQnXmlDomContentNode::DumpCompact(CQnStringBase& out) const { return qnxml_detail::EmptyDump(out); }
TQuarnResult CQnXmlDomEntityReference::Dump(CQnStringBase& out) const { return qnxml_detail::EmptyDump(out); }
TQuarnResult CQnXmlDomEntityReference::DumpCompact(CQnStringBase& out) const {
    return qnxml_detail::EmptyDump(out);
}

CQnString CQnXmlDomAttribute::GetValue() const {
    // The attribute's own value (also right for an attribute in a namespace
    // whose local name another attribute shares), expanded with a bound.
    const xmlNode* node = GetXmlNode();
    std::string value;
    std::size_t cost = 0;
    if (!qnxml_detail::ExpandList(node->doc, node->children, &value, &cost, QN_XML_ATTRIBUTE_VALUE_MAX, 0)) {
        return CQnString();
    }
    return CQnString(value.c_str());
}

// ---- documents ----

CQnXmlDomDocument::CQnXmlDomDocument() : doc_(xmlNewDoc(BAD_CAST "1.0")) {
    if (doc_ == nullptr) throw std::bad_alloc();
    doc_->_private = this;
}

CQnXmlDomDocument::CQnXmlDomDocument(xmlDoc* doc) : doc_(doc) {
    if (doc_ == nullptr) doc_ = xmlNewDoc(BAD_CAST "1.0");
    if (doc_ == nullptr) throw std::bad_alloc();
    doc_->_private = this;
    root_ = static_cast<CQnXmlDomElement*>(CQnXmlDomNode::GetWrapper(xmlDocGetRootElement(doc_)));
}

CQnXmlDomDocument::~CQnXmlDomDocument() {
    // Wrappers anywhere in the document (the root's subtree and top-level
    // comments alike) go first; then libxml2 frees the whole tree once.
    for (xmlNode* child = doc_->children; child != nullptr; child = child->next) {
        if (!qnxml_detail::HasWrapperClass(child->type)) continue;
        CQnXmlDomNode::DropWrappersBelow(child);
        CQnXmlDomNode::DropWrapperOf(child);
    }
    root_ = nullptr;
    doc_->_private = nullptr;
    xmlFreeDoc(doc_);
}

TQuarnResult CQnXmlDomDocument::Dump(CQnStringBase& out) const { return qnxml_detail::EmptyDump(out); }
TQuarnResult CQnXmlDomDocument::DumpCompact(CQnStringBase& out) const { return qnxml_detail::EmptyDump(out); }

CQnXmlDomElement* CQnXmlDomDocument::CreateRootElement(const CQnString& name, const CQnString& namespaceName,
                                                       const CQnString& prefix) {
    if (name.IsEmpty()) return nullptr;
    xmlNode* element = xmlNewDocNode(doc_, nullptr, qnxml_detail::XmlText(name), nullptr);
    if (element == nullptr) return nullptr;
    xmlNode* old = xmlDocSetRootElement(doc_, element);
    if (old != nullptr) {
        // The earlier root is unlinked now and owned by nobody: free it with its wrappers.
        if (old->_private != nullptr) {
            delete static_cast<CQnXmlDomNode*>(old->_private);
        } else {
            CQnXmlDomNode::DropWrappersBelow(old);
            xmlFreeNode(old);
        }
    }
    if (!namespaceName.IsEmpty()) {
        xmlNewNs(element, qnxml_detail::XmlText(namespaceName),
                 prefix.IsEmpty() ? nullptr : qnxml_detail::XmlText(prefix));
    }
    root_ = new CQnXmlDomElement(element);
    return root_;
}

bool CQnXmlDomDocument::SaveToFile(const CQnFilePath& path, const CQnString& encoding) {
    CQnString fullPath = path.GetFullPath();
    if (fullPath.IsEmpty()) return false;
    int written = xmlSaveFormatFileEnc(fullPath.GetText(), doc_, encoding.IsEmpty() ? nullptr : encoding.GetText(), 0);
    return written >= 0;
}

bool CQnXmlDomDocument::SaveToText(std::string& out, const CQnString& encoding) {
    out.clear();
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc_, &text, &size, encoding.IsEmpty() ? "UTF-8" : encoding.GetText(), 0);
    if (text == nullptr || size < 0) return false;
    out.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
    xmlFree(text);
    return true;
}

// ---- parser ----

CQnXmlDomParser::CQnXmlDomParser() {
    if (CQnXmlInitObj::IsLibraryStarted()) return;
    CQnXmlInitObj::InitLibrary();
    // A fresh cache replaces one registered earlier.
    qnxml_detail::g_initCache = std::make_unique<CQnInitCache<CQnXmlInitObj>>();
}

CQnXmlDomParser::~CQnXmlDomParser() { Exit(); }

TQuarnResult CQnXmlDomParser::Dump(CQnStringBase& out) const { return qnxml_detail::EmptyDump(out); }
TQuarnResult CQnXmlDomParser::DumpCompact(CQnStringBase& out) const { return qnxml_detail::EmptyDump(out); }

TQuarnResult CQnXmlDomParser::Init() {
    if (context_ != nullptr) return QN_OK;
    context_ = xmlNewParserCtxt();
    if (context_ == nullptr) throw std::bad_alloc();
    return QN_OK;
}

TQuarnResult CQnXmlDomParser::Exit() {
    if (context_ != nullptr) xmlFreeParserCtxt(context_);
    context_ = nullptr;
    return QN_OK;
}

CQnXmlDomDocument* CQnXmlDomParser::ParseFile(CQnFilePath path) {
    if (context_ == nullptr) return nullptr;
    CQnString fullPath = path.GetFullPath();
    if (fullPath.IsEmpty()) return nullptr;
    xmlDoc* doc = xmlCtxtReadFile(context_, fullPath.GetText(), nullptr, qnxml_detail::kParseOptions);
    if (doc == nullptr) return nullptr;
    const std::size_t file = qnxml_detail::FileBytes(fullPath.GetText());
    qnxml_detail::ExpansionBudget budget(doc, QN_XML_EXPANSION_FLOOR + QN_XML_EXPANSION_FACTOR * file);
    if (!budget.Subtree(doc->children)) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    return new CQnXmlDomDocument(doc);
}
