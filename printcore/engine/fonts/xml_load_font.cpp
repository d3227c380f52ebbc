/*
 * Turns the XML list of user fonts into descriptions with 32-bit keys, and reads, writes and
 * prunes the XML table of learned heights filed under such keys. Both loaders parse through
 * ParsedFile, which has no root when a file cannot be read; the list loader reports that as
 * failure, the heights loader as an empty table. A key carries the font's number and width class
 * above bit 22 and a sum over its name and style values below, so a changed configuration gets a
 * new key in the same position. ForgetLearnedHeights relies on that split to find outdated
 * entries.
 */
#include "printcore/engine/fonts/xml_load_font.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "printcore/engine/fonts/font_build.h"
#include "quarn/qn_filepath.h"
#include "quarn/qn_xml.h"

namespace printcorefonts_xml {

// A value read like C atoi: leading blanks, a sign, digits; clamped to 32 bits.
std::int32_t AtoI(const char* text) {
    // Text without digits gives 0. A number too long even for 64 bits is held at the 64-bit limit
    // by strtoll, so the clamps below catch it too.
    const long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

// The number after the first character of a name, read as 1 to 8 hexadecimal digits.
bool HexAfterFirst(const CQnString& name, std::uint32_t& out) {
    const char* p = name.GetText();
    if (*p == 0) return false;
    p = CQnStringBase::SkipChars(p, 1);
    const std::size_t n = std::strlen(p);
    // Eight digits fill 32 bits exactly, so the loop below cannot overflow.
    if (n == 0 || n > 8) return false;
    std::uint32_t v = 0;
    for (; *p != 0; ++p) {
        const char c = *p;
        std::uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else return false;
        v = v * 16 + digit;
    }
    // Set only once the whole name has been read; on failure the caller's value stays as it was.
    out = v;
    return true;
}

// A parsed document; null when the file is missing, above the size limit or
// not well-formed. The XML library is started for the read and cleaned up
// after it, unless it was running already.
class ParsedFile {
public:
    explicit ParsedFile(const CQnString& path) {
        struct stat st {};
        // A file refused here leaves document_ null and started_ false, so the destructor has
        // nothing to undo.
        if (stat(path.GetText(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) > FONT_XML_FILE_MAX)
            return;
        started_ = CQnXmlInitObj::InitLibrary() == QN_OK;
        CQnXmlDomParser parser;
        parser.Init();
        document_ = parser.ParseFile(CQnFilePath(path, CQnFilePath::kKindFile));
        parser.Exit();
    }
    ~ParsedFile() {
        // The document goes first, while the XML library it came from is still running.
        delete document_;
        if (started_) CQnInitCache<CQnXmlInitObj>().Exit();
    }
    // The document is held by a plain pointer, so a copy would delete it twice.
    ParsedFile(const ParsedFile&) = delete;
    ParsedFile& operator=(const ParsedFile&) = delete;
    // The elements belong to the document, so the ParsedFile has to outlive any walk through them.
    CQnXmlDomElement* Root() const { return document_ != nullptr ? document_->GetRootElement() : nullptr; }

private:
    CQnXmlDomDocument* document_ = nullptr;
    bool started_ = false;
};

}  // namespace printcorefonts_xml

// Each class gets its own block of 64 numbers in the key. A width not listed, such as 600, shares
// the class of 640 and therefore its heights.
std::uint32_t UserFontWidthClass(std::uint32_t dotsPerLine) {
    switch (dotsPerLine) {
        case 432: return 0;
        case 576: return 1;
        case 512: return 3;  // apart from 640, so that the two keep their own heights
        default: return 2;
    }
}

std::uint32_t UserFontKey(std::uint32_t number, std::uint32_t dotsPerLine, const LoadableFontDescription& font) {
    std::int64_t sum = 0;
    std::uint32_t position = 1;
    for (const char* p = font.fileName.GetText(); *p != 0; ++p, ++position) {
        // The product is cut to 8 bits and then taken as signed: b in second place gives 98 * 2 =
        // 196, which counts as -60. Stored heights are found by this sum, so any change to it
        // orphans them.
        const auto product = static_cast<std::uint8_t>(static_cast<std::uint8_t>(*p) * (position & 0xFF));
        sum += static_cast<std::int8_t>(product);
    }
    std::int64_t weight = 0;
    for (int s = 0; s < 4; ++s) {
        const LoadableFontDescription::Variant& v = font.variants[s];
        const std::int64_t base = 4 * s;
        // The multipliers run from 1 to 16, one for each field of each style, so equal values
        // count differently in different places.
        weight += std::int64_t{v.hintingLimit} * (base + 1) + std::int64_t{v.hinting} * (base + 2) +
                  std::int64_t{v.limit} * (base + 3) + std::int64_t{v.stretch} * (base + 4);
    }
    // The sum can be negative. Going through an unsigned type before the mask keeps the low 23
    // bits well defined, -5 becoming 0x7FFFFB, and nothing spills into the position bits.
    const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(sum + weight) & 0x7FFFFF);
    return ((number + UserFontWidthClass(dotsPerLine) * 64) << 23) + low;
}

// Needs all four attributes, in any order, and ignores unknown ones. Fields may already be filled
// when it returns false.
bool CXmlLoadFont::ReadStyle(CQnXmlDomElement* element, LoadableFontDescription::Variant& out) {
    if (element == nullptr) return false;
    CQnList<CQnXmlDomAttribute*> attributes;
    element->GetAttributes(attributes);
    bool hinting = false, stretch = false, limit = false, hintingLimit = false;
    for (CQnXmlDomAttribute* a : attributes) {
        const std::string name = a->GetName().GetText();
        const std::int32_t value = printcorefonts_xml::AtoI(a->GetValue().GetText());
        if (name == "hinting") out.hinting = value, hinting = true;
        else if (name == "stretch") out.stretch = value, stretch = true;
        else if (name == "limit") out.limit = value, limit = true;
        else if (name == "hintinglimit") out.hintingLimit = value, hintingLimit = true;
    }
    return hinting && stretch && limit && hintingLimit;
}

bool CXmlLoadFont::ReadFont(CQnXmlDomElement* element, LoadableFontDescription& out) {
    if (element == nullptr) return false;
    CQnList<CQnXmlDomAttribute*> attributes;
    element->GetAttributes(attributes);
    if (attributes.IsEmpty()) return false;
    // file has to be the first attribute; a font with another one in front of it is refused.
    CQnXmlDomAttribute* first = *attributes.begin();
    if (first->GetName() != CQnString("file") || first->GetValue().IsEmpty()) return false;
    out.fileName = first->GetValue();
    static const char* const kStyleNames[4] = {"regular", "bold", "italic", "bolditalic"};
    bool seen[4] = {};
    CQnList<CQnXmlDomElement*> children;
    element->GetChildElements(children);
    for (CQnXmlDomElement* child : children) {
        const std::string name = child->GetName().GetText();
        for (int s = 0; s < 4; ++s) {
            if (name != kStyleNames[s]) continue;
            // One incomplete style rejects the whole font, even where an earlier element of that
            // name was good. A complete repeat overwrites the earlier values.
            if (!ReadStyle(child, out.variants[s])) return false;
            seen[s] = true;
        }
    }
    return seen[0] && seen[1] && seen[2] && seen[3];
}

bool CXmlLoadFont::LoadFontList(const CQnString& path, std::uint32_t dotsPerLine,
                                CQnList<LoadableFontDescription>& list) {
    const printcorefonts_xml::ParsedFile file(path);
    CQnXmlDomElement* root = file.Root();
    if (root == nullptr) return false;
    CQnList<CQnXmlDomElement*> children;
    root->GetChildElements(children);
    // Numbering starts at 4 on each call, so a font's number is its place among the valid fonts of
    // this list.
    std::uint32_t number = 4;
    bool anyValid = false;
    for (CQnXmlDomElement* child : children) {
        if (child->GetName() != CQnString("font")) continue;
        // A new description for each element, because ReadFont may leave partial values behind
        // when it fails.
        LoadableFontDescription font;
        if (!ReadFont(child, font)) continue;
        // Only valid fonts use up a number. Putting a valid font in front of others shifts their
        // numbers and with them their keys.
        font.key = UserFontKey(number++, dotsPerLine, font);
        list.Append(font);
        anyValid = true;
    }
    return anyValid;
}

bool CXmlLoadFont::LoadLearnedHeights(const CQnString& path, PrintcoreLearnedHeightsMap& heights) {
    // Read beneath the font folder; a file refused there reads as missing.
    const kov::BeneathFd opened = printcorefonts::CacheFileOpen(path.GetText());
    // The path parsed below comes from this descriptor, so opened must stay open until ParsedFile
    // has been constructed.
    if (!opened.ok()) return true;
    const printcorefonts_xml::ParsedFile file(printcorefonts::DescriptorPath(opened).c_str());
    CQnXmlDomElement* root = file.Root();
    if (root == nullptr) return true;
    CQnList<CQnXmlDomElement*> children;
    root->GetChildElements(children);
    for (CQnXmlDomElement* child : children) {
        std::uint32_t fontKey = 0;
        if (!printcorefonts_xml::HexAfterFirst(child->GetName(), fontKey)) return false;
        CQnList<CQnXmlDomAttribute*> attributes;
        child->GetAttributes(attributes);
        // SaveLearnedHeights leaves out fonts without heights, so an element without attributes
        // counts as damage.
        if (attributes.IsEmpty()) return false;
        CQnMap<std::uint32_t, std::uint32_t> inner;
        for (CQnXmlDomAttribute* a : attributes) {
            std::uint32_t innerKey = 0;
            if (!printcorefonts_xml::HexAfterFirst(a->GetName(), innerKey)) return false;
            const std::int32_t height = printcorefonts_xml::AtoI(a->GetValue().GetText());
            // Heights outside what preparation can use are measured again.
            if (height >= 4 && height <= 255) inner.Set(innerKey, static_cast<std::uint32_t>(height));
        }
        // Stored after all attributes have been read, so a bad name drops this element entirely
        // while earlier ones stay.
        heights.Set(fontKey, inner);
    }
    return true;
}

bool CXmlLoadFont::SaveLearnedHeights(const CQnString& path, const PrintcoreLearnedHeightsMap& heights) {
    const bool started = CQnXmlInitObj::InitLibrary() == QN_OK;
    bool ok = false;
    // Declared outside the block so that the text survives the document, which must be gone before
    // the library is shut down below.
    std::string text;
    {
        CQnXmlDomDocument document;
        CQnXmlDomElement* root = document.CreateRootElement("dataroot", "", "");
        char name[16], value[16];
        for (const auto& [fontKey, inner] : heights) {
            if (root == nullptr || inner.IsEmpty()) continue;
            // The letter is needed because an XML name cannot begin with a digit; HexAfterFirst
            // skips it on reading.
            std::snprintf(name, sizeof(name), "H%08X", fontKey);
            CQnXmlDomElement* element = root->AddChildElement(name, "");
            for (const auto& [innerKey, height] : inner) {
                std::snprintf(name, sizeof(name), "K%08X", innerKey);
                std::snprintf(value, sizeof(value), "%d", static_cast<int>(height));
                if (element != nullptr) element->SetAttribute(name, value, "");
            }
        }
        ok = root != nullptr && document.SaveToText(text, "utf-8");
    }
    // Written beside the file in the cache folder, flushed and renamed over it.
    ok = ok && printcorefonts::WriteFileAtomic(path.GetText(), reinterpret_cast<const std::uint8_t*>(text.data()),
                                               text.size(), true) == 0;
    if (started) CQnInitCache<CQnXmlInitObj>().Exit();
    return ok;
}

// Compares the number and width class alone, so entries for the same font at another line width
// stay.
void CXmlLoadFont::ForgetLearnedHeights(std::uint32_t fontKey, PrintcoreLearnedHeightsMap& heights) {
    for (bool erased = true; erased;) {
        erased = false;
        for (const auto& [key, inner] : heights) {
            if ((key >> 23) != (fontKey >> 23)) continue;
            // Copied first, since key refers into the entry being removed. The walk then starts
            // over, as its iterator may not outlive the removal.
            const std::uint32_t matching = key;
            heights.Remove(matching);
            erased = true;
            break;
        }
    }
}
