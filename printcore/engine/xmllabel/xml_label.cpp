/*
 * Turns a label file into calls on a CLabel: the file is checked, parsed into a document tree, and
 * the children of its root are handled in document order. A LAYOUT installs new attributes and
 * then builds its fields one by one; a LOGO decodes an embedded image and hands it to icon fields
 * the label already holds. A LOGO must therefore follow the LAYOUT whose icons it fills, and the
 * two meet through the resource id registered while the field was read. Tables pair attribute
 * names with setters, and fieldData_ carries the layout's device type and font page to the field
 * readers.
 */
#include "printcore/engine/xmllabel/xml_label.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "printcore/engine/label/kel_logo.h"
#include "printcore/engine/label/label.h"
#include "printcore/engine/label/label_bridge.h"
#include "printcore/engine/xmllabel/xml_attributes.h"
#include "printcore/engine/xmllabel/xml_codec.h"
#include "quarn/qn_exception.h"
#include "quarn/qn_filepath.h"
#include "quarn/qn_xml.h"

namespace xmllabel {

// Exact, case-sensitive match: "Layout" is not "LAYOUT".
bool Is(const CQnString& name, const char* wanted) { return std::strcmp(name.GetText(), wanted) == 0; }

// Takes 64 bits so that a caller can pass the sum of two lengths without overflow: 60000000 +
// 70000000 = 130000000 comes back as 100000000. The limits fit 32 bits, so the narrowing after the
// clamp loses nothing.
std::int32_t ClampLength(std::int64_t um) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(um, -XML_LABEL_LENGTH_MAX, XML_LABEL_LENGTH_MAX));
}
// Two limits work in turn: XmlReadInt saturates "99999999999" at the 32-bit maximum, then the
// clamp brings it to 100000000. Text without digits gives 0.
std::int32_t Length(const CQnString& value) { return ClampLength(XmlReadInt(value.GetText())); }

// Calls apply with each non-null child element and its name, in list order. The walk cannot be
// stopped from inside: a return in the callback just moves on to the next child.
template <typename Apply>
void ForEachChildElement(CQnXmlDomElement* element, Apply apply) {
    CQnList<CQnXmlDomElement*> children;
    element->GetChildElements(children);
    for (CQnXmlDomElement* child : children)
        if (child != nullptr) apply(child, child->GetName());
}

// The LAYOUT attributes and what each sets in the label's attributes.
struct LayoutAttribute {
    CQnString name;
    // A plain function pointer, so the lambdas in the table must stay without captures.
    void (*set)(CLayoutAttrs& attrs, const CQnString& value);
};
const std::vector<LayoutAttribute>& LayoutAttributes() {
    // Built on the first call and shared by later reads; the rules hold no state of their own, the
    // target is passed in.
    static const std::vector<LayoutAttribute> rules = {
        {"FONTPAGE", [](CLayoutAttrs& a, const CQnString& v) { a.SetFontPage(XmlReadInt(v.GetText())); }},
        {"DPM",
         [](CLayoutAttrs& a, const CQnString& v) {
             // Clamped before the cast, since a negative number would otherwise wrap to a huge
             // unsigned resolution: "-5" gives 0 and "2000000" gives 1000000.
             a.dpm = static_cast<std::uint32_t>(std::clamp(XmlReadInt(v.GetText()), 0, XML_LABEL_DPM_MAX));
         }},
        {"SIZE_X", [](CLayoutAttrs& a, const CQnString& v) { a.sizeX = Length(v); }},
        {"SIZE_Y", [](CLayoutAttrs& a, const CQnString& v) { a.sizeY = Length(v); }},
        {"ID", [](CLayoutAttrs& a, const CQnString& v) { a.id = XmlReadInt(v.GetText()); }},
        {"DEVICE_TYPE", [](CLayoutAttrs& a, const CQnString& v) { a.deviceType = XmlReadInt(v.GetText()); }},
        {"NAME", [](CLayoutAttrs& a, const CQnString& v) { a.name = v; }},
        {"REVERSION", [](CLayoutAttrs& a, const CQnString& v) { a.reversion = XmlReadInt(v.GetText()) != 0; }},
        {"HEAD_LENGTH", [](CLayoutAttrs& a, const CQnString& v) { a.headLength = Length(v); }},
        {"DISTANCE", [](CLayoutAttrs& a, const CQnString& v) { a.distance = Length(v); }},
        {"POS_X", [](CLayoutAttrs& a, const CQnString& v) { a.posX = Length(v); }},
        {"POS_Y", [](CLayoutAttrs& a, const CQnString& v) { a.posY = Length(v); }},
        {"LABEL_X", [](CLayoutAttrs& a, const CQnString& v) { a.labelX = Length(v); }},
        {"LABEL_Y", [](CLayoutAttrs& a, const CQnString& v) { a.labelY = Length(v); }},
        {"FORM_FEED", [](CLayoutAttrs& a, const CQnString& v) { a.formFeed = Length(v); }},
        {"ROTATION", [](CLayoutAttrs& a, const CQnString& v) { a.rotation = XmlReadInt(v.GetText()); }},
    };
    return rules;
}

// The FIELD geometry attributes: lengths in um, or plain integers.
struct FieldGeometry {
    // The zeros matter: a FIELD without TYPE keeps type 0, which is no field kind, and is skipped
    // by ReadFields.
    std::int32_t posX = 0, posY = 0, width = 0, height = 0, type = 0, id = 0;
};
struct GeometryAttribute {
    CQnString name;
    // Pointer to member, so one loop can fill whichever number the attribute names.
    std::int32_t FieldGeometry::*member;
    // True for lengths, which are clamped to the label limit; false for TYPE and ID, which are
    // taken as read.
    bool length;
};
const std::vector<GeometryAttribute>& GeometryAttributes() {
    using G = FieldGeometry;
    static const std::vector<GeometryAttribute> rules = {
        {"POS_X", &G::posX, true},   {"POS_Y", &G::posY, true}, {"WIDTH", &G::width, true},
        {"HEIGHT", &G::height, true}, {"TYPE", &G::type, false}, {"ID", &G::id, false},
    };
    return rules;
}

// The ATTRS attributes and the field attribute slot each names.
struct FieldAttribute {
    CQnString name;
    // Also compared by address in ReadFieldAttrs, where the font slot gets extra treatment.
    std::int32_t CLayoutFieldAttrs::*slot;
};
const std::vector<FieldAttribute>& FieldAttributes() {
    using A = CLayoutFieldAttrs;
    static const std::vector<FieldAttribute> rules = {
        {"ADJUST_H", &A::adjustH}, {"ADJUST_V", &A::adjustV}, {"AUTOLINE", &A::autoline}, {"AUTOSIZE", &A::autosize},
        {"BIDI", &A::bidi},        {"BOLD", &A::bold},        {"CLEAR", &A::clear},       {"CLIP", &A::clip},
        {"FCLEAR", &A::fclear},    {"FILL", &A::fill},        {"FONT", &A::font},         {"FRAME", &A::frame},
        {"INSET", &A::inset},      {"LEADING", &A::leading},  {"PATTERN", &A::pattern},   {"ROTATION", &A::rotation},
        {"SIZE", &A::size},        {"STIL0", &A::stil0},      {"STIL1", &A::stil1},       {"STIL2", &A::stil2},
        {"STIL3", &A::stil3},      {"STIL4", &A::stil4},      {"STIL5", &A::stil5},       {"TCLIP", &A::tclip},
        {"UEBERL", &A::ueberl},    {"UNTERL", &A::unterl},
    };
    return rules;
}

// The LOGO attributes, read into a resource record.
struct LogoAttribute {
    CQnString name;
    void (*set)(CKorvaneResource& resource, const CQnString& value);
};
const std::vector<LogoAttribute>& LogoAttributes() {
    using R = CKorvaneResource;
    using V = const CQnString&;
    static const std::vector<LogoAttribute> rules = {
        {"SENDSELECT", [](R& r, V v) { r.sendSelect = XmlReadInt(v.GetText()); }},
        {"READ_ONLY", [](R& r, V v) { r.readOnly = XmlReadInt(v.GetText()); }},
        {"INTERNAL", [](R& r, V v) { r.internal = XmlReadInt(v.GetText()); }},
        {"FILENAME", [](R& r, V v) { r.fileName = v; }},
        {"LOGOCOMPRE", [](R& r, V v) { r.compression = XmlReadInt(v.GetText()); }},
        {"RSCID", [](R& r, V v) { r.resourceId = XmlReadInt(v.GetText()); }},
        {"WIDTH", [](R& r, V v) { r.width = XmlReadInt(v.GetText()); }},
        {"HEIGHT", [](R& r, V v) { r.height = XmlReadInt(v.GetText()); }},
        {"ID", [](R& r, V v) { r.id = v; }},
        {"NAME", [](R& r, V v) { r.name = v; }},
    };
    return rules;
}

// The FILE attributes of an embedded image.
struct FileAttributes {
    CQnString fileName;
    std::int32_t size = 0;
    std::int32_t parts = 0;
    std::int32_t partSize = 0;
    CQnString digest;
};
struct FileAttribute {
    CQnString name;
    void (*set)(FileAttributes& file, const CQnString& value);
};
const std::vector<FileAttribute>& FileAttributeRules() {
    using F = FileAttributes;
    using V = const CQnString&;
    static const std::vector<FileAttribute> rules = {
        {"SIZE", [](F& f, V v) { f.size = XmlReadInt(v.GetText()); }},
        {"MD5", [](F& f, V v) { f.digest = v; }},
        {"FILENAME", [](F& f, V v) { f.fileName = v; }},
        {"PARTSIZE", [](F& f, V v) { f.partSize = XmlReadInt(v.GetText()); }},
        {"PARTS", [](F& f, V v) { f.parts = XmlReadInt(v.GetText()); }},
    };
    return rules;
}

// The field kinds a FIELD TYPE may name.
constexpr std::int32_t kFieldKinds[] = {1, 2, 4, 6, 7, 10, 11, 28, 40};

// Must be asked with the full 32-bit number. ReadFields narrows the type to 16 bits afterwards,
// and an unchecked 65540 would then turn into kind 4.
bool IsFieldKind(std::int32_t type) {
    return std::find(std::begin(kFieldKinds), std::end(kFieldKinds), type) != std::end(kFieldKinds);
}

// The XML library for one read: started when it was not running, cleaned up
// after the read when this read started it.
class XmlLibrarySession {
public:
    // QN_OK is taken to mean that this very call started the library; with another result the
    // library is left to whoever runs it.
    XmlLibrarySession() : started_(CQnXmlInitObj::InitLibrary() == QN_OK) {}
    ~XmlLibrarySession() {
        if (started_) CQnInitCache<CQnXmlInitObj>().Exit();
    }
    // A copy would carry started_ along and shut the library down a second time.
    XmlLibrarySession(const XmlLibrarySession&) = delete;
    XmlLibrarySession& operator=(const XmlLibrarySession&) = delete;

private:
    bool started_;
};

// A regular file of at most the label-file limit (a FIFO or device would block
// or never end; a huge file is refused before the parser sees it).
bool IsReadableLabelFile(const char* path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes. A file of exactly the limit
    // is still accepted; a path that cannot be examined is not.
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= XML_LABEL_FILE_MAX;
}

// The digest of the image in the form a label file gives it: upper-case hex.
std::string UpperCaseDigest(const std::vector<std::uint8_t>& image) {
    std::string hex = Md5Digest(image.data(), image.size());
    // toupper is undefined for negative values, hence the step through unsigned char. The digest
    // "9f" becomes "9F", and ReadLogo compares it with the file's text character by character.
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

// One FILE's image: exactly SIZE bytes decoded from its DATA parts.
struct EmbeddedImage {
    // Sized to SIZE and zero-filled before decoding starts; it does not grow afterwards.
    std::vector<std::uint8_t> bytes;
    // Length of the decoded prefix and the write position of the next part. The image is complete
    // when it equals the size of bytes.
    std::int32_t decoded = 0;
    CQnString digest;
};

// Decodes the DATA parts of a FILE into the image, in document order; each
// part's first child must be text; a part that fails adds no bytes.
void DecodeParts(CQnXmlDomElement* file, EmbeddedImage& image) {
    // Fits 32 bits because ReadLogo admits no SIZE above XML_LABEL_IMAGE_MAX.
    const auto size = static_cast<std::int32_t>(image.bytes.size());
    CQnList<CQnXmlDomNode*> nodes;
    file->GetChildNodes(nodes);
    for (CQnXmlDomNode* node : nodes) {
        // Passes over what is not a DATA element, such as the white space between elements.
        if (node == nullptr || !node->IsElement() || !Is(node->GetName(), "DATA")) continue;
        // Stops once the image is full. With SIZE 10 and parts of 6 and 4 bytes, decoded goes 0,
        // 6, 10 and a third part is not looked at.
        if (image.decoded >= size) break;
        CQnList<CQnXmlDomNode*> parts;
        node->GetChildNodes(parts);
        // An empty DATA element has no first child to dereference.
        if (parts.IsEmpty()) continue;
        CQnXmlDomNode* first = *parts.begin();
        if (first == nullptr || !first->IsTextNode()) continue;
        const CQnString text = first->GetContent();
        // Each part is written right behind the previous one and is told the room left, here size
        // minus decoded, so that the parts together stay within the buffer.
        const std::int32_t n = Base64Decode(text.GetText(), image.bytes.data() + image.decoded, size - image.decoded);
        // A result of 0 or less leaves the position alone, so the next part writes to the same
        // place. Unless later parts make up the bytes, ReadLogo finds the image short and drops
        // it.
        if (n > 0) image.decoded += n;
    }
}

// The ids of the label's icon fields in the register's id range, ascending.
std::set<std::int32_t> IconFieldIds(const CLabel& label) {
    // A set gives the ascending order and takes an id used by two icon fields once.
    std::set<std::int32_t> ids;
    for (std::size_t i = 0; i < label.GetFieldCount(); ++i) {
        const CLayoutField* field = label.GetFieldAt(i);
        if (field == nullptr || field->GetKind() != PRINTCORE_KIND_ICON) continue;
        const std::int32_t id = field->GetId();
        // Both ends of the range belong to it.
        if (id >= label.GetMinIconFieldId() && id <= label.GetMaxIconFieldId()) ids.insert(id);
    }
    return ids;
}

}  // namespace xmllabel

// Text without digits stores 0; it does not leave the slot as it was.
void SetFieldAttrIfApplicable(const CQnString& value, std::int32_t& slot) {
    if (slot != LAYOUT_ATTR_NA) slot = XmlReadInt(value.GetText());
}

// The checks run from cheap to costly: arguments, the file's type and size, the parse, the root.
// The label is first touched in the walk over the root's children, so a failure before that leaves
// it unchanged.
bool CXmlLabel::Load(const CQnString& path, CLabel* label) {
    if (label == nullptr || path.IsEmpty() || !xmllabel::IsReadableLabelFile(path.GetText())) return false;
    const CQnFilePath filePath(path, CQnFilePath::kKindFile);
    // Declared before document so that it is destroyed after it: the tree is freed while the XML
    // library is still running.
    xmllabel::XmlLibrarySession session;
    std::unique_ptr<CQnXmlDomDocument> document;
    {
        CQnXmlDomParser parser;
        parser.Init();
        // The unique_ptr takes over the parsed tree, which outlives the parser and is walked
        // below. A failed parse leaves it null and ends in the null root check.
        document.reset(parser.ParseFile(filePath));
        parser.Exit();
    }
    CQnXmlDomElement* root = document != nullptr ? document->GetRootElement() : nullptr;
    if (root == nullptr) return false;
    bool result = false;
    // Document order decides: a LOGO looks at the icon fields present at that moment, so one
    // placed before its LAYOUT finds none of that layout's icons.
    xmllabel::ForEachChildElement(root, [&](CQnXmlDomElement* child, const CQnString& name) {
        if (xmllabel::Is(name, "LAYOUT")) {
            ReadLayout(child, label);
            result = true;
        } else if (xmllabel::Is(name, "LOGO")) {
            ReadLogo(child, label);
            result = true;
        }
    });
    return result;
}

// Walks the element's attributes twice, once for the layout rules and once for the two decoration
// names. An attribute the element lacks leaves its target as the caller set it.
void CXmlLabel::ReadLayoutHeader(CQnXmlDomElement* element, CLayoutAttrs& attrs, CQnString& text, bool& flag) {
    if (element == nullptr) return;
    xmlattributes::ForEachNamedAttribute(element, xmllabel::LayoutAttributes(), xmlattributes::Order::kAny,
                                         [&](const xmllabel::LayoutAttribute& a, const CQnString& value) { a.set(attrs, value); });
    struct Decoration {
        CQnString name;
        bool isFlag;
    };
    static const std::vector<Decoration> decoration = {{"SCHMUCKETIKETT", false}, {"SHOW_SCHMUCKETI", true}};
    xmlattributes::ForEachNamedAttribute(element, decoration, xmlattributes::Order::kAny,
                                         [&](const Decoration& d, const CQnString& value) {
                                             if (d.isFlag) {
                                                 flag = XmlReadInt(value.GetText()) != 0;
                                             } else {
                                                 text = value;
                                             }
                                         });
}

// The order of steps counts here: the attributes are read first, then given to the label, then the
// fields are built on it, and placement and rotation come last.
void CXmlLabel::ReadLayout(CQnXmlDomElement* element, CLabel* label) {
    if (element == nullptr || label == nullptr) return;
    auto attrs = std::make_unique<CLayoutAttrs>();
    CQnString decorationText;  // read, not used
    bool decorationShown = false;
    ReadLayoutHeader(element, *attrs, decorationText, decorationShown);
    // Set before ReadFields, because the font page is consulted while each field's ATTRS are read.
    // The values stay in fieldData_ until the next LAYOUT replaces them.
    fieldData_.SetDeviceType(attrs->deviceType);
    fieldData_.SetFontPage(attrs->GetFontPage(false));
    // Copied now, since attrs is empty once it has been moved into the label.
    const std::int32_t rotation = attrs->rotation;
    label->SetAttrs(std::move(attrs));
    ReadFields(element, label);
    label->SetPlacement(true, nullptr, nullptr, nullptr, nullptr, nullptr);
    label->SetRotation(rotation);
}

// Builds each FIELD completely, children included, before offering it to the label. An unknown
// kind or a field that cannot be created skips just that FIELD.
void CXmlLabel::ReadFields(CQnXmlDomElement* element, CLabel* label) {
    if (element == nullptr || label == nullptr) return;
    xmllabel::ForEachChildElement(element, [&](CQnXmlDomElement* child, const CQnString& name) {
        if (!xmllabel::Is(name, "FIELD")) return;
        std::int32_t posX = 0, posY = 0, width = 0, height = 0, type = 0, id = 0;
        ReadFieldGeometry(child, posX, posY, width, height, type, id);
        if (!xmllabel::IsFieldKind(type)) return;
        using xmllabel::ClampLength;
        // The factory gets the right and bottom edges, not width and height: POS_X 2000 with WIDTH
        // 30000 gives 2000 and 32000. The edge is summed in 64 bits and clamped again, because two
        // clamped lengths can add up to twice the limit.
        std::unique_ptr<CLayoutField> field =
            CreateLayoutField(label, static_cast<std::int16_t>(type), posX, posY,
                              ClampLength(std::int64_t{posX} + width), ClampLength(std::int64_t{posY} + height), id,
                              nullptr);
        if (field == nullptr) return;
        ReadFieldChildren(child, field.get());
        // Comes after the children, since the resource id is part of the field data that DATA
        // fills. The registration is what ReadLogo later compares with a LOGO's RSCID.
        if (field->GetKind() == PRINTCORE_KIND_ICON) {
            if (const auto* icon = dynamic_cast<const CKelLayFieldIconData*>(field->GetData()))
                label->RegisterIcon(static_cast<std::uint32_t>(icon->GetResourceId()), field->GetId());
        }
        // Both calls need the content and attributes from ReadFieldChildren, so they follow it and
        // precede the hand-over to the label.
        field->UpdateData();
        field->ApplyAttrs(nullptr);
        label->AddField(field);  // a refused field stays here and is destroyed
    });
}

void CXmlLabel::ReadFieldChildren(CQnXmlDomElement* element, CLayoutField* field) {
    if (element == nullptr || field == nullptr) return;
    xmllabel::ForEachChildElement(element, [&](CQnXmlDomElement* child, const CQnString& name) {
        if (xmllabel::Is(name, "ATTRS")) {
            ReadFieldAttrs(child, field->GetAttrs());
        } else if (xmllabel::Is(name, "DATA")) {
            fieldData_.Read(child, field->GetKind(), field->GetData());
        }
    });
}

// The reference parameters are inputs as well: they seed the local record, so a missing attribute
// returns the caller's value. ReadFields passes zeros.
void CXmlLabel::ReadFieldGeometry(CQnXmlDomElement* element, std::int32_t& posX, std::int32_t& posY,
                                  std::int32_t& width, std::int32_t& height, std::int32_t& type, std::int32_t& id) {
    if (element == nullptr) return;
    xmllabel::FieldGeometry g{posX, posY, width, height, type, id};
    xmlattributes::ForEachNamedAttribute(element, xmllabel::GeometryAttributes(), xmlattributes::Order::kAny,
                                    [&](const xmllabel::GeometryAttribute& a, const CQnString& value) {
                                        // A WIDTH of "200000000" is stored as 100000000, while an
                                        // ID of the same text keeps its value.
                                        g.*(a.member) = a.length ? xmllabel::Length(value) : XmlReadInt(value.GetText());
                                    });
    posX = g.posX;
    posY = g.posY;
    width = g.width;
    height = g.height;
    type = g.type;
    id = g.id;
}

void CXmlLabel::ReadFieldAttrs(CQnXmlDomElement* element, CLayoutFieldAttrs* attrs) {
    if (element == nullptr || attrs == nullptr) return;
    xmlattributes::ForEachNamedAttribute(element, xmllabel::FieldAttributes(), xmlattributes::Order::kAny,
                                    [&](const xmllabel::FieldAttribute& a, const CQnString& value) {
                                        // Naming a font resets measure, even where the font slot
                                        // itself is marked not applicable and keeps its mark.
                                        if (a.slot == &CLayoutFieldAttrs::font) attrs->measure = 0;
                                        SetFieldAttrIfApplicable(value, attrs->*(a.slot));
                                    });
    // Runs after the loop on purpose of the mark: set earlier, the 1 would replace it and a BIDI
    // attribute could then overwrite the slot. A bidi slot that holds a real value is left alone.
    if (fieldData_.GetFontPage() == 5 && attrs->bidi == LAYOUT_ATTR_NA) attrs->bidi = 1;
}

void CXmlLabel::ReadLogoAttrs(CQnXmlDomElement* element, CLabel* /*label*/, std::int32_t& resourceId) {
    if (element == nullptr) return;
    CKorvaneResource resource;
    xmlattributes::ForEachNamedAttribute(element, xmllabel::LogoAttributes(), xmlattributes::Order::kAny,
                                         [&](const xmllabel::LogoAttribute& a, const CQnString& value) {
                                             a.set(resource, value);
                                         });
    // Written even when the element has no RSCID; the caller then gets the record's 0, not its own
    // earlier value.
    resourceId = resource.resourceId;
}

// Like ReadFieldGeometry, starts from the caller's values and writes them back, so absent
// attributes change nothing.
void CXmlLabel::ReadFileAttrs(CQnXmlDomElement* element, CQnString& fileName, std::int32_t& size,
                              std::int32_t& parts, std::int32_t& partSize, CQnString& digest) {
    if (element == nullptr) return;
    xmllabel::FileAttributes file{fileName, size, parts, partSize, digest};
    xmlattributes::ForEachNamedAttribute(element, xmllabel::FileAttributeRules(), xmlattributes::Order::kAny,
                                         [&](const xmllabel::FileAttribute& a, const CQnString& value) {
                                             a.set(file, value);
                                         });
    fileName = file.fileName;
    size = file.size;
    parts = file.parts;
    partSize = file.partSize;
    digest = file.digest;
}

// Collects the image first and touches the label last: size, digest and logo header must hold
// before any icon field is given data.
void CXmlLabel::ReadLogo(CQnXmlDomElement* element, CLabel* label) {
    if (element == nullptr || label == nullptr) return;
    std::int32_t resourceId = 0;
    ReadLogoAttrs(element, label, resourceId);
    // The last FILE counts; one whose SIZE lies outside 1 byte to 8 MiB gives no image.
    std::unique_ptr<xmllabel::EmbeddedImage> image;
    xmllabel::ForEachChildElement(element, [&](CQnXmlDomElement* child, const CQnString& name) {
        if (!xmllabel::Is(name, "FILE")) return;
        // Dropped before the new FILE is judged, so a last FILE with an unusable SIZE leaves no
        // image, even if an earlier one was complete.
        image.reset();
        CQnString fileName;
        std::int32_t size = 0, parts = 0, partSize = 0;
        CQnString digest;
        ReadFileAttrs(child, fileName, size, parts, partSize, digest);
        // Checked before the allocation, because SIZE comes from the file and sets the buffer's
        // length.
        if (size < 1 || size > XML_LABEL_IMAGE_MAX) return;
        image = std::make_unique<xmllabel::EmbeddedImage>();
        image->bytes.assign(static_cast<std::size_t>(size), 0);
        image->digest = digest;
        xmllabel::DecodeParts(child, *image);
    });
    if (image == nullptr) return;
    // Every byte decoded, the digest the file names, and a logo whose header
    // asks for exactly these bytes.
    const auto size = static_cast<std::int32_t>(image->bytes.size());
    // Rejects an image whose parts gave fewer bytes than SIZE; its tail would still be the zeros
    // of the allocation.
    if (image->decoded != size) return;
    if (xmllabel::UpperCaseDigest(image->bytes) != image->digest.GetText()) return;
    std::uint32_t needed = 0;
    if (!CKelLogo().CheckBuffer(image->bytes.data(), image->bytes.size(), &needed)) return;
    for (const std::int32_t id : xmllabel::IconFieldIds(*label)) {
        std::uint32_t registered = 0;
        // The id range alone is not enough: the icon must be registered under this LOGO's resource
        // id. Both sides went through the same cast to unsigned, so an id of -1 still matches
        // itself. Several fields may share one image.
        if (label->GetRegisteredIcon(&registered, id) && registered == static_cast<std::uint32_t>(resourceId))
            label->SetIconData(image->bytes.data(), image->bytes.size(), id);
    }
}

// Uses a fresh reader for each file, so no device type or font page carries over from the last
// one. Running out of memory and framework exceptions become false; other exceptions reach the
// caller.
bool LoadXmlLabelFile(const char* path, CLabel* label) {
    if (path == nullptr || label == nullptr) return false;
    try {
        CXmlLabel reader;
        return reader.Load(CQnString(path), label);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const CQnException&) {
        return false;
    }
}

bool PrintcoreXmlLayoutRead(CLabel& label, const CQnString& fullPath) {
    return LoadXmlLabelFile(fullPath.GetText(), &label);
}
