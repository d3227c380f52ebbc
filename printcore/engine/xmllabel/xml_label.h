// The XML label file reader: one file describes one label layout (size,
// resolution, origin, the fields with their geometry, attributes and content)
// and may carry images in base64 that fill the layout's image fields. The
// reader fills a CLabel through the label model's own setters.
//
// Label files are outside input: files above XML_LABEL_FILE_MAX are refused
// before parsing, the parse goes through the framework's XML model (no
// network, no entity substitution, no DTD loading), and a file that cannot be
// read leaves the label as it was.
#pragma once

#include <cstdint>

#include "printcore/engine/xmllabel/xml_field_data.h"
#include "quarn/qn_string.h"

class CLabel;
class CLayoutField;
class CLayoutAttrs;
class CLayoutFieldAttrs;
class CQnXmlDomElement;

// Largest label file that is parsed (16 MiB).
constexpr std::uint64_t XML_LABEL_FILE_MAX = 16ull * 1024 * 1024;
// Sizes of an embedded image (FILE SIZE) that are read: 1 byte to 8 MiB.
constexpr std::int32_t XML_LABEL_IMAGE_MAX = 8 * 1024 * 1024;
// Lengths of a layout and its fields are clamped to +-100 m, and the
// resolution to 0..1000000 dots per metre, so that the label model's sums of
// lengths and dots stay far inside 32 bits.
constexpr std::int32_t XML_LABEL_LENGTH_MAX = 100000000;
constexpr std::int32_t XML_LABEL_DPM_MAX = 1000000;

// The attributes of a LOGO element; only the resource id is used.
class CKorvaneResource {
public:
    CKorvaneResource() = default;
    virtual ~CKorvaneResource() = default;

    std::int32_t sendSelect = 0;
    std::int32_t readOnly = 0;
    std::int32_t internal = 0;
    CQnString fileName;
    std::int32_t compression = 0;
    std::int32_t resourceId = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    CQnString id;
    CQnString name;
};

class CXmlLabel {
public:
    CXmlLabel() = default;
    CXmlLabel(const CXmlLabel&) = delete;
    CXmlLabel& operator=(const CXmlLabel&) = delete;
    virtual ~CXmlLabel() = default;

    // Reads the file into the label; true when its root held a LAYOUT or a
    // LOGO child (whatever they achieved). False, label untouched, for a
    // missing, oversized, non-regular or malformed file and a file without
    // root, LAYOUT or LOGO.
    virtual bool Load(const CQnString& path, CLabel* label);
    // LAYOUT attributes into the attributes; SCHMUCKETIKETT to text,
    // SHOW_SCHMUCKETI (non-zero) to flag.
    virtual void ReadLayoutHeader(CQnXmlDomElement* element, CLayoutAttrs& attrs, CQnString& text, bool& flag);
    // One LOGO: its image fills the image fields whose resource id is the
    // LOGO's RSCID, when size, digest and logo format check out.
    virtual void ReadLogo(CQnXmlDomElement* element, CLabel* label);
    // One LAYOUT: new attributes, its fields, placement and rotation.
    virtual void ReadLayout(CQnXmlDomElement* element, CLabel* label);
    virtual void ReadFields(CQnXmlDomElement* element, CLabel* label);
    // ATTRS and DATA children of one FIELD, in document order.
    virtual void ReadFieldChildren(CQnXmlDomElement* element, CLayoutField* field);
    virtual void ReadFieldGeometry(CQnXmlDomElement* element, std::int32_t& posX, std::int32_t& posY,
                                   std::int32_t& width, std::int32_t& height, std::int32_t& type, std::int32_t& id);
    virtual void ReadFieldAttrs(CQnXmlDomElement* element, CLayoutFieldAttrs* attrs);
    virtual void ReadLogoAttrs(CQnXmlDomElement* element, CLabel* label, std::int32_t& resourceId);
    virtual void ReadFileAttrs(CQnXmlDomElement* element, CQnString& fileName, std::int32_t& size,
                               std::int32_t& parts, std::int32_t& partSize, CQnString& digest);

private:
    CXmlFieldData fieldData_;
};

// Reads a label file (NUL-terminated UTF-8 path) into the label.
bool LoadXmlLabelFile(const char* path, CLabel* label);

// The engine core's layout-reader hook: LoadXmlLabelFile on the resolved path.
bool PrintcoreXmlLayoutRead(CLabel& label, const CQnString& fullPath);

// Stores the value (read as a leading decimal integer) into the slot unless
// the slot holds the not-applicable mark -13.
void SetFieldAttrIfApplicable(const CQnString& value, std::int32_t& slot);
