/*
 * Fills a label field's data object from the attributes of its XML element. CXmlFieldData::Read
 * picks a rule table by field kind, checks that the data object has the matching class, and
 * ApplyRules then runs the rule of each attribute present, in document order, so a later attribute
 * can override an earlier one. A rule converts the attribute text with the number, escape or hex
 * readers here and stores the result through a setter or directly in the barcode parameter block.
 * The tables are built once, on first use, and shared by later calls.
 */
#include "printcore/engine/xmllabel/xml_field_data.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "printcore/engine/label/field_data.h"
#include "printcore/engine/xmllabel/xml_attributes.h"
#include "quarn/qn_xml.h"

namespace xmlfielddata {

// The value of two characters read as C strtol base 16; false when they hold
// no hexadecimal number.
bool HexPair(const char* two, std::size_t length, long& value) {
    // The copy ends after two characters, so strtol cannot read on into the next pair. Its
    // leniency applies: "4G" gives 4, while "G4" holds no number and leaves value at 0.
    char pair[3] = {two[0], length > 1 ? two[1] : '\0', '\0'};
    char* end = nullptr;
    value = std::strtol(pair, &end, 16);
    return end != pair;
}

// One DATA attribute of a field kind and what it does to the kind's data.
template <typename Data>
struct DataRule {
    // ForEachNamedAttribute looks the attribute up by this member, so it must keep the name
    // "name".
    CQnString name;
    void (*apply)(Data& data, const CQnString& value);
};

// Applies the element's attributes of the rules in document order.
template <typename Data>
void ApplyRules(CQnXmlDomElement* element, const std::vector<DataRule<Data>>& rules, Data& data) {
    // Order matters because several rules can write the same target: with both TEXT and ENCTEXT
    // present, the one written last in the element wins.
    xmlattributes::ForEachNamedAttribute(element, rules, xmlattributes::Order::kDocument,
                                         [&](const DataRule<Data>& rule, const CQnString& value) { rule.apply(data, value); });
}

template <typename Data>
void SetText(Data& d, const CQnString& v) {
    d.SetText(v);
}
template <typename Data>
void SetEncText(Data& d, const CQnString& v) {
    d.SetText(DecodeEncText(v));
}
// XmlReadInt limits the value to 32 bits, then the cast keeps the low 16: "70000" becomes 4464 and
// "40000" becomes -25536.
std::int16_t Int16(const CQnString& v) { return static_cast<std::int16_t>(XmlReadInt(v.GetText())); }
// Keeps the low 16 bits as unsigned, so "-1" becomes 65535.
std::uint16_t UInt16(const CQnString& v) { return static_cast<std::uint16_t>(XmlReadInt(v.GetText())); }

const std::vector<DataRule<CKelLayFieldTextData>>& TextRules() {
    using D = CKelLayFieldTextData;
    static const std::vector<DataRule<D>> rules = {
        {"TEXT", SetText<D>},
        {"ENCTEXT", SetEncText<D>},
        {"FORMAT", [](D& d, const CQnString& v) { d.SetFormat(v); }},
    };
    return rules;
}

const std::vector<DataRule<CKelLayFieldSimpleTextData>>& SimpleTextRules() {
    using D = CKelLayFieldSimpleTextData;
    static const std::vector<DataRule<D>> rules = {{"TEXT", SetText<D>}, {"ENCTEXT", SetEncText<D>}};
    return rules;
}

const std::vector<DataRule<CKelLayFieldTimeData>>& TimeRules() {
    using D = CKelLayFieldTimeData;
    // SetTime takes all three parts, so each rule passes the other two back as the object reports
    // them. An element with only MINUTE thus hands on the existing hour and second.
    static const std::vector<DataRule<D>> rules = {
        {"HOUR", [](D& d, const CQnString& v) { d.SetTime(Int16(v), d.GetMinute(), d.GetSecond()); }},
        {"MINUTE", [](D& d, const CQnString& v) { d.SetTime(d.GetHour(), Int16(v), d.GetSecond()); }},
        {"SECOND", [](D& d, const CQnString& v) { d.SetTime(d.GetHour(), d.GetMinute(), Int16(v)); }},
        {"TEXT", SetText<D>},
        {"ENCTEXT", SetEncText<D>},
    };
    return rules;
}

// RSCID: decimal, "0x" hexadecimal or octal after a leading 0.
std::int32_t ResourceId(const CQnString& v) { return static_cast<std::int32_t>(XmlReadIntAnyBase(v.GetText())); }

const std::vector<DataRule<CKelLayFieldIconData>>& IconRules() {
    using D = CKelLayFieldIconData;
    // The base follows the prefix: "10" is resource 10, "0x10" is 16 and "010" is 8.
    static const std::vector<DataRule<D>> rules = {
        {"RSCID", [](D& d, const CQnString& v) { d.SetResourceId(ResourceId(v)); }}};
    return rules;
}

const std::vector<DataRule<CKelLayFieldRgnData>>& RegionRules() {
    using D = CKelLayFieldRgnData;
    static const std::vector<DataRule<D>> rules = {{"RSCID", [](D& d, const CQnString& v) { d.SetRegion(ResourceId(v)); }}};
    return rules;
}

// Bytes of a text as a barcode stores it (with its zero byte).
std::size_t StoredTextSize(const CQnString& text) { return std::strlen(text.GetText()) + 1; }

// The decoded bytes of a hexadecimal value; false when there are more than
// the 16-bit size holds (the value is then ignored rather than cut short).
bool CodeBytes(const CQnString& value, std::vector<std::uint8_t>& bytes, std::size_t& count) {
    // The vector is larger than the decoded data, so callers must pass on count and not
    // bytes.size().
    std::int32_t n = 0;
    DecodeHexBytes(value, bytes, n);
    count = static_cast<std::size_t>(n);
    return count <= XML_CODE_DATA_MAX;
}

// The numeric attributes write the parameter block (the low bits of the
// value, as wide as the member); texts and bytes go through the setters.
const std::vector<DataRule<CKelLayFieldCodeData>>& CodeRules() {
    using D = CKelLayFieldCodeData;
    using V = const CQnString&;
    // The numeric rules use the parameter block without checking it; Read applies this table only
    // when the block exists. CODE_FLAGS accepts prefixes, so "0x10" is 16 there, whereas the plain
    // decimal members would read it as 0.
    static const std::vector<DataRule<D>> rules = {
        {"CODE_ID", [](D& d, V v) { d.GetParameterBlock()->codeID = Int16(v); }},
        {"CODE_ID_LINEAR", [](D& d, V v) { d.GetParameterBlock()->codeIdLinear = Int16(v); }},
        {"CODE_DOTS", [](D& d, V v) { d.GetParameterBlock()->codeDots = UInt16(v); }},
        {"CODE_HEIGHT", [](D& d, V v) { d.GetParameterBlock()->codeHeight = UInt16(v); }},
        {"CODE_RATIO", [](D& d, V v) { d.GetParameterBlock()->codeRatio = Int16(v); }},
        {"CODE_FLAGS", [](D& d, V v) { d.GetParameterBlock()->codeFlags = XmlReadIntAnyBase(v.GetText()); }},
        {"CODE_COLS", [](D& d, V v) { d.GetParameterBlock()->codeCols = Int16(v); }},
        {"CODE_CORR_LEV", [](D& d, V v) { d.GetParameterBlock()->codeCorrLevel = Int16(v); }},
        {"CODE_UPC_SUPSC", [](D& d, V v) { d.GetParameterBlock()->codeUpcSupsc = Int16(v); }},
        {"CODE_ROWS", [](D& d, V v) { d.GetParameterBlock()->codeRows = Int16(v); }},
        {"CODE_DP10MM", [](D& d, V v) { d.GetParameterBlock()->codeDp10mm = Int16(v); }},
        {"CODE_SSIZE_LIN", [](D& d, V v) { d.GetParameterBlock()->codeStringSizeLinear = UInt16(v); }},
        {"CODE_SSIZE_COMP", [](D& d, V v) { d.GetParameterBlock()->codeStringSizeComposite = UInt16(v); }},
        {"CODE_PRINT_LIN",
         [](D& d, V v) { d.GetParameterBlock()->codePrintLinear = static_cast<std::uint8_t>(XmlReadInt(v.GetText())); }},
        {"CODE_STR",
         [](D& d, V v) {
             // The zero byte counts towards the limit. A text that is too long is skipped, and
             // what the object held before stays.
             if (StoredTextSize(v) <= XML_CODE_DATA_MAX) d.SetLinearText(v);
         }},
        {"CODE_BSTR",
         [](D& d, V v) {
             std::vector<std::uint8_t> bytes;
             std::size_t count = 0;
             // An empty value is not skipped: it calls the setter with count 0 and a valid
             // pointer.
             if (CodeBytes(v, bytes, count)) d.SetLinearData(bytes.data(), count);
         }},
        {"CODE_STR_COMPO",
         [](D& d, V v) {
             if (StoredTextSize(v) <= XML_CODE_DATA_MAX) d.SetCompositeText(v);
         }},
        {"CODE_BSTR_COMPO",
         [](D& d, V v) {
             std::vector<std::uint8_t> bytes;
             std::size_t count = 0;
             if (CodeBytes(v, bytes, count)) d.SetCompositeData(bytes.data(), count);
         }},
        {"CODE_OCR_STR",
         [](D& d, V v) {
             std::vector<std::uint8_t> bytes;
             std::size_t count = 0;
             // Only the bytes matter here, not the count or the limit: DecodeHexBytes leaves zero
             // bytes after the data, so the buffer can be read as a C string, which ends at the
             // first zero byte.
             CodeBytes(v, bytes, count);
             d.SetOcrText(CQnString(reinterpret_cast<const char*>(bytes.data())));
         }},
    };
    return rules;
}

}  // namespace xmlfielddata

// Reads leading decimal digits and ignores what follows, so "12abc" is 12 and "abc" or an empty
// text is 0. Values outside 32 bits are clamped, not wrapped.
std::int32_t XmlReadInt(const char* text) {
    if (text == nullptr) return 0;
    const long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

std::uint32_t XmlReadIntAnyBase(const char* text) {
    if (text == nullptr) return 0;
    // Parsed in 64 bits so that "0xFFFFFFFF" keeps all its bits; a larger value loses its upper
    // part, and "0x100000001" becomes 1.
    return static_cast<std::uint32_t>(std::strtoll(text, nullptr, 0));
}

// Replaces each "@" and two hex digits by the byte they name: "A@42C" becomes "ABC", and "@40"
// stands for "@" itself.
CQnString DecodeEncText(const CQnString& text) {
    const char* in = text.GetText();
    const std::size_t length = std::strlen(in);
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        // An escape needs two characters after the "@"; near the end of the text, as in "@4", the
        // "@" is copied as it stands.
        if (in[i] != '@' || i + 2 >= length) {
            out.push_back(in[i]);
            continue;
        }
        long value = 0;
        // When the pair is no number, "@" is written and the two characters are dropped: "@zzA"
        // becomes "@A".
        out.push_back(xmlfielddata::HexPair(in + i + 1, 2, value) ? static_cast<char>(value & 0xFF) : '@');
        i += 2;
    }
    // The text ends at the first zero byte an escape produced.
    return CQnString(out.c_str());
}

std::int32_t DecodeHexBytes(const CQnString& text, std::vector<std::uint8_t>& buffer, std::int32_t& count) {
    const char* in = text.GetText();
    const std::size_t length = std::strlen(in);
    // One byte per two characters never fills this, so zero bytes follow the data, and even an
    // empty text leaves a buffer with two of them.
    buffer.assign(length + 2, 0);
    std::size_t n = 0;
    for (std::size_t i = 0; i < length; i += 2, ++n) {
        long value = 0;
        // The result can be ignored because a pair without a number sets value to 0, which keeps
        // later bytes in position. An odd last digit counts alone: "1A2" gives 0x1A, 0x02.
        xmlfielddata::HexPair(in + i, length - i, value);
        buffer[n] = static_cast<std::uint8_t>(value & 0xFF);
    }
    count = static_cast<std::int32_t>(n);
    return count;
}

// A null argument, or a data object whose class does not fit the kind, leaves the data unchanged
// without an error.
void CXmlFieldData::Read(CQnXmlDomElement* element, std::int16_t kind, CKelLayFieldData* data) {
    if (element == nullptr || data == nullptr) return;
    using namespace xmlfielddata;
    switch (kind) {
        case 4:
            if (auto* text = dynamic_cast<CKelLayFieldTextData*>(data)) ApplyRules(element, TextRules(), *text);
            break;
        case 11:
            if (auto* simple = dynamic_cast<CKelLayFieldSimpleTextData*>(data))
                ApplyRules(element, SimpleTextRules(), *simple);
            break;
        case 28:
        case 40:
            // Both kinds share one class, so the cast alone cannot tell them apart and the
            // object's own kind must match too.
            if (auto* time = dynamic_cast<CKelLayFieldTimeData*>(data); time != nullptr && time->GetKind() == kind)
                ApplyRules(element, TimeRules(), *time);
            break;
        case 7:
            if (auto* icon = dynamic_cast<CKelLayFieldIconData*>(data)) ApplyRules(element, IconRules(), *icon);
            break;
        case 10:
            if (auto* region = dynamic_cast<CKelLayFieldRgnData*>(data)) ApplyRules(element, RegionRules(), *region);
            break;
        case 6:
            if (auto* code = dynamic_cast<CKelLayFieldCodeData*>(data); code != nullptr && code->GetParameterBlock())
                ApplyRules(element, CodeRules(), *code);
            break;
        default:
            break;  // lines, rectangles and unknown kinds take no data
    }
}
