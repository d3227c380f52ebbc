// The framework's XML document model: a thin object layer over the libxml2
// tree. A parser reads a file into a document; the document's root element and
// its descendants are reached as node wrappers. Each libxml2 node gets at most
// one wrapper, made on first access and remembered in the node's private
// pointer; a wrapper owns its node, and deleting a wrapper deletes the node's
// subtree together with every wrapper below it.
#pragma once

#include <cstdint>
#include <string>

#include "quarn/qn_containers.h"
#include "quarn/qn_filepath.h"
#include "quarn/qn_string.h"
#include "quarn/qn_time.h"

// libxml2 types, declared here so that callers need not include libxml2.
struct _xmlNode;
struct _xmlDoc;
struct _xmlParserCtxt;

class CQnXmlDomElement;
class CQnXmlDomAttribute;
class CQnXmlDomDocument;

// Stands for the process-wide start of the XML library.
class CQnXmlInitObj : public CQnObject {
public:
    // Starts libxml2 once per process; 100001 when it is already started.
    static TQuarnResult InitLibrary();
    // Whether the library is started.
    static bool IsLibraryStarted();

    const char* GetClassName() const override { return "CQnXmlInitObj"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override { return DumpCompact(out); }
    TQuarnResult DumpCompact(CQnStringBase& out) const override;
};

// Cleans libxml2 up at library end.
template <>
class CQnInitCache<CQnXmlInitObj> : public CQnObject {
public:
    const char* GetClassName() const override { return "CQnInitCache"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;
    // Cleans libxml2 up and clears the started flag; 100004 when it was not started.
    virtual TQuarnResult Exit();
};

// Runs the Exit of the XML init cache that the first parser registered and
// deletes the cache; 100004 when no cache is registered or the library is not
// started. The process end calls it through the framework's exit.
TQuarnResult QnXmlLibraryExit();

// One libxml2 node. Subclasses by node type: element, attribute, content
// (text, CDATA, comment) and entity reference; other types get no wrapper.
class CQnXmlDomNode : public CQnObject {
public:
    CQnXmlDomNode(const CQnXmlDomNode&) = delete;
    CQnXmlDomNode& operator=(const CQnXmlDomNode&) = delete;
    // Deletes every wrapper below this node, then unlinks the node from its
    // parent and frees it with its subtree.
    ~CQnXmlDomNode() override;

    // Renames the node; text, CDATA and comment nodes keep their names.
    virtual TQuarnResult SetName(const CQnString& name);
    // Declares a namespace with the prefix (none for an empty text) and no
    // namespace name on an element; other nodes are left unchanged.
    virtual TQuarnResult DeclareNamespace(const CQnString& prefix);
    // Replaces the node's content by the text; an element's children are replaced.
    virtual TQuarnResult SetContent(const CQnString& text);
    virtual bool IsAttribute() const;
    virtual bool IsCDataSection() const;
    virtual bool IsComment() const;
    virtual bool IsElement() const;
    // CDATA section, comment, processing instruction or text.
    virtual bool IsCharacterData() const;
    virtual bool IsProcessingInstruction() const;
    virtual bool IsEntity() const;
    virtual bool IsEntityReference() const;
    virtual bool IsText() const;
    // The node's name; empty when it has none.
    virtual CQnString GetName() const;
    // A new last child element in the namespace of the prefix (none when the
    // prefix is empty); null and no change when the prefix is not declared.
    virtual CQnXmlDomElement* AppendChildElement(const CQnString& name, const CQnString& prefix);
    // Deletes the wrapper and with it its node and subtree; null does nothing.
    virtual TQuarnResult DeleteNode(CQnXmlDomNode* wrapper);
    // The node itself and its descendants of that name, in document order.
    virtual TQuarnResult FindByName(CQnList<CQnXmlDomNode*>& out, const CQnString& name);
    // The text of text, CDATA and comment nodes; empty for other nodes.
    virtual CQnString GetContent() const;

    // The same operations under the names the engine's label reader uses.
    bool IsTextNode() const { return IsText(); }
    CQnXmlDomElement* AddChildElement(const CQnString& name, const CQnString& prefix) {
        return AppendChildElement(name, prefix);
    }

    void GetChildElements(CQnList<CQnXmlDomElement*>& out);
    // Every child; a child of a kind without wrapper class is a null entry.
    void GetChildNodes(CQnList<CQnXmlDomNode*>& out);
    // The attributes of an element in document order; empty for other nodes.
    void GetAttributes(CQnList<CQnXmlDomAttribute*>& out);
    // The attribute of that name (in the namespace of the prefix when one is
    // given); null when there is none or the prefix is not declared.
    CQnXmlDomAttribute* GetAttributeNode(const CQnString& name, const CQnString& prefix);
    // Sets (or replaces) the attribute and returns its wrapper; null and no
    // change when the prefix is not declared or the node is not an element.
    CQnXmlDomAttribute* SetAttribute(const CQnString& name, const CQnString& value, const CQnString& prefix);

    // The wrapper of a libxml2 node (made on first access); null for a null
    // node or a node type without wrapper class.
    static CQnXmlDomNode* GetWrapper(_xmlNode* node);
    _xmlNode* GetXmlNode() const { return node_; }

protected:
    explicit CQnXmlDomNode(_xmlNode* node);

private:
    friend class CQnXmlDomDocument;
    // Deletes every wrapper below the node without touching the tree.
    static void DropWrappersBelow(_xmlNode* node);
    // Deletes the node's wrapper, if any, without touching the tree.
    static void DropWrapperOf(_xmlNode* node);

    _xmlNode* node_;
};

class CQnXmlDomElement : public CQnXmlDomNode {
public:
    explicit CQnXmlDomElement(_xmlNode* node) : CQnXmlDomNode(node) {}
    const char* GetClassName() const override { return "CQnXmlDomElement"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;
};

class CQnXmlDomAttribute : public CQnXmlDomNode {
public:
    explicit CQnXmlDomAttribute(_xmlNode* node) : CQnXmlDomNode(node) {}
    const char* GetClassName() const override { return "CQnXmlDomAttribute"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;
    // The attribute's value with its entity references expanded; empty when
    // they would add more than QN_XML_ATTRIBUTE_VALUE_MAX (a parsed document
    // never holds such a value: ParseFile refuses it).
    CQnString GetValue() const;
};

// Text, CDATA section or comment.
class CQnXmlDomContentNode : public CQnXmlDomNode {
public:
    explicit CQnXmlDomContentNode(_xmlNode* node) : CQnXmlDomNode(node) {}
    const char* GetClassName() const override { return "CQnXmlDomContentNode"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;
    virtual CQnString GetData() const { return GetContent(); }
    virtual TQuarnResult SetData(const CQnString& text) { return SetContent(text); }
};

class CQnXmlDomEntityReference : public CQnXmlDomNode {
public:
    explicit CQnXmlDomEntityReference(_xmlNode* node) : CQnXmlDomNode(node) {}
    const char* GetClassName() const override { return "CQnXmlDomEntityReference"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;
};

// A libxml2 document and the wrapper of its root element; owns both.
class CQnXmlDomDocument : public CQnObject {
public:
    // A new document of XML version "1.0" without root.
    CQnXmlDomDocument();
    // Takes over a parsed document and wraps its root element.
    explicit CQnXmlDomDocument(_xmlDoc* doc);
    CQnXmlDomDocument(const CQnXmlDomDocument&) = delete;
    CQnXmlDomDocument& operator=(const CQnXmlDomDocument&) = delete;
    // Deletes every wrapper of the document's nodes, then frees the document.
    ~CQnXmlDomDocument() override;

    const char* GetClassName() const override { return "CQnXmlDomDocument"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;

    CQnXmlDomElement* GetRootElement() const { return root_; }
    // Makes a new root element; a namespace name that is not empty is declared
    // with the prefix on it. An earlier root is freed with its wrappers.
    CQnXmlDomElement* CreateRootElement(const CQnString& name, const CQnString& namespaceName,
                                        const CQnString& prefix);
    // Saves without reformatting in the named encoding (libxml2's default for
    // an empty name); false when libxml2 reports failure.
    bool SaveToFile(const CQnFilePath& path, const CQnString& encoding);
    // The same text into out, for a caller that writes the file itself.
    bool SaveToText(std::string& out, const CQnString& encoding);

    _xmlDoc* GetXmlDoc() const { return doc_; }

private:
    friend class CQnXmlDomNode;
    _xmlDoc* doc_;
    CQnXmlDomElement* root_ = nullptr;
};

// The most that the entity references of one attribute value may add to it
// (bytes, and one for each node expanded), and the most that they may add to
// all attribute values of a parsed document together: the floor plus
// QN_XML_EXPANSION_FACTOR times the file's size. Text written in the file
// itself counts for neither.
constexpr std::size_t QN_XML_ATTRIBUTE_VALUE_MAX = std::size_t{1} << 20;
constexpr std::size_t QN_XML_EXPANSION_FLOOR = std::size_t{16} << 20;
constexpr std::size_t QN_XML_EXPANSION_FACTOR = 10;

// Reads XML files into documents. Parsing never touches the network, never
// substitutes entities and never loads an external DTD. Entity references in
// attribute values expand when the value is read; a document whose attribute
// values would expand past the limits above is refused as a whole.
class CQnXmlDomParser : public CQnObject {
public:
    // Starts the XML library when it is not started yet and registers its init cache.
    CQnXmlDomParser();
    CQnXmlDomParser(const CQnXmlDomParser&) = delete;
    CQnXmlDomParser& operator=(const CQnXmlDomParser&) = delete;
    // Frees a context that Exit did not free.
    ~CQnXmlDomParser() override;

    const char* GetClassName() const override { return "CQnXmlDomParser"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;

    // Makes the parser context (a second call keeps the first one).
    virtual TQuarnResult Init();
    // Frees the parser context.
    virtual TQuarnResult Exit();

    // A new document owned by the caller; null when the file is missing or
    // not well-formed, or Init was not called.
    CQnXmlDomDocument* ParseFile(CQnFilePath path);

private:
    _xmlParserCtxt* context_ = nullptr;
};
