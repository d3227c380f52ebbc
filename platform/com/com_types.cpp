// GUID text form and BSTR allocation.
#include "platform/com/com_types.h"

#include <cstdlib>
#include <cstring>

namespace kov::com {

// ---- GUID ------------------------------------------------------------------
namespace guid_text {

// Converts GUIDs to and from their 38-character braced text and builds the length-prefixed memory
// blocks behind BSTRs. The GUID half has one formatter and one parser, templates shared by the
// 8-bit and 16-bit entry points. In the BSTR half, the allocating functions end in
// bstr_block::Allocate, while freeing and length queries step back from the text pointer to the
// block header. A BSTR must therefore come from these functions before it is freed or measured
// here.
constexpr char kHex[] = "0123456789ABCDEF";

template <class Char>
std::basic_string<Char> Format(const GUID& g) {
    std::basic_string<Char> out;
    out.reserve(38);
    // Emits exactly the given number of digits, highest first, so leading zeros stay: 0xAB with 4
    // digits shifts by 12, 8, 4 and 0 and gives "00AB".
    auto put = [&out](std::uint64_t value, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
            out.push_back(static_cast<Char>(kHex[(value >> shift) & 0xF]));
        }
    };
    out.push_back('{');
    put(g.Data1, 8);
    out.push_back('-');
    put(g.Data2, 4);
    out.push_back('-');
    put(g.Data3, 4);
    out.push_back('-');
    put(g.Data4[0], 2);
    put(g.Data4[1], 2);
    out.push_back('-');
    // The first two bytes of Data4 form the fourth group; the other six make up the last one.
    for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
    out.push_back('}');
    return out;
}

int HexValue(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

template <class Char>
bool Parse(std::basic_string_view<Char> text, GUID* out) {
    // The length is tested first, so the fixed indexes below stay inside text.
    if (out == nullptr || text.size() != 38 || text[0] != '{' || text[37] != '}') return false;
    // Positions of the dashes in the braced form.
    if (text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-') return false;
    std::size_t pos = 1;
    // Reads digits from the shared position and steps over one dash before a digit. A dash outside
    // the four checked places cannot slip through: it uses up a digit's place, so a later read
    // meets the closing brace, or a second dash, and fails.
    auto take = [&](int digits, std::uint64_t* value) {
        *value = 0;
        for (int i = 0; i < digits; ++i, ++pos) {
            if (text[pos] == '-') ++pos;
            const int v = HexValue(static_cast<char32_t>(text[pos]));
            if (v < 0) return false;
            *value = (*value << 4) | static_cast<std::uint64_t>(v);
        }
        return true;
    };
    // Filled locally and copied out only after the last digit, which leaves *out untouched on
    // failure.
    GUID g{};
    std::uint64_t v = 0;
    if (!take(8, &v)) return false;
    g.Data1 = static_cast<std::uint32_t>(v);
    if (!take(4, &v)) return false;
    g.Data2 = static_cast<std::uint16_t>(v);
    if (!take(4, &v)) return false;
    g.Data3 = static_cast<std::uint16_t>(v);
    for (int i = 0; i < 8; ++i) {
        if (!take(2, &v)) return false;
        g.Data4[i] = static_cast<std::uint8_t>(v);
    }
    *out = g;
    return true;
}

}  // namespace guid_text

std::string GuidToString(const GUID& guid) { return guid_text::Format<char>(guid); }
std::u16string GuidToWideString(const GUID& guid) { return guid_text::Format<char16_t>(guid); }
bool GuidFromString(std::string_view text, GUID* out) { return guid_text::Parse(text, out); }
bool GuidFromString(std::u16string_view text, GUID* out) { return guid_text::Parse(text, out); }

int StringFromGUID2(const GUID& guid, char16_t* buf, int cchMax) {
    // 38 characters plus the NUL; a shorter buffer gets nothing, not a cut-off text.
    if (buf == nullptr || cchMax < 39) return 0;
    const std::u16string text = GuidToWideString(guid);
    std::memcpy(buf, text.data(), 38 * sizeof(char16_t));
    buf[38] = 0;
    return 39;
}

// ---- BSTR ------------------------------------------------------------------
// Block layout: 4 bytes of padding, the 32-bit byte length, the bytes, then
// two NUL bytes (so even an odd-length text ends in a 16-bit NUL when read
// from its start). The text starts 8 bytes into the block, 8-byte aligned.
namespace bstr_block {

constexpr std::size_t kHeader = 8;

// Copies byteLength bytes into a new block, or zero-fills the text when bytes is null. Length 0
// still gives a non-null BSTR. Returns null when the length is over the limit or malloc fails.
BSTR Allocate(const void* bytes, std::uint32_t byteLength) {
    const std::size_t total = kHeader + static_cast<std::size_t>(byteLength) + 3;
    if (byteLength > 0x7FFFFFF0u) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(total));
    if (block == nullptr) return nullptr;
    std::memcpy(block + 4, &byteLength, 4);
    unsigned char* data = block + kHeader;
    if (bytes != nullptr && byteLength > 0) {
        std::memcpy(data, bytes, byteLength);
    } else {
        std::memset(data, 0, byteLength);
    }
    // Three zero bytes cover odd lengths: with 5 bytes of text, the first whole 16-bit unit after
    // it lies at offsets 6 and 7, so offsets 5 to 7 must all be zero.
    data[byteLength] = 0;
    data[byteLength + 1] = 0;
    data[byteLength + 2] = 0;
    return reinterpret_cast<BSTR>(data);
}

unsigned char* BlockOf(BSTR bstr) { return reinterpret_cast<unsigned char*>(bstr) - kHeader; }

}  // namespace bstr_block

BSTR SysAllocString(const OLECHAR* text) {
    if (text == nullptr) return nullptr;
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return bstr_block::Allocate(text, static_cast<std::uint32_t>(n * sizeof(OLECHAR)));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    return bstr_block::Allocate(text, length * static_cast<std::uint32_t>(sizeof(OLECHAR)));
}

BSTR SysAllocStringByteLen(const char* bytes, UINT byteLength) { return bstr_block::Allocate(bytes, byteLength); }

BOOL SysReAllocString(BSTR* bstr, const OLECHAR* text) {
    if (bstr == nullptr) return 0;
    // A null text becomes an empty BSTR, not a null one. The copy is made before the old block is
    // freed, so text may point into *bstr.
    BSTR fresh = text ? SysAllocString(text) : SysAllocStringLen(nullptr, 0);
    if (fresh == nullptr) return 0;
    SysFreeString(*bstr);
    *bstr = fresh;
    return 1;
}

BOOL SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT length) {
    if (bstr == nullptr) return 0;
    BSTR fresh = SysAllocStringLen(text, length);
    if (fresh == nullptr) return 0;
    SysFreeString(*bstr);
    *bstr = fresh;
    return 1;
}

void SysFreeString(BSTR bstr) {
    if (bstr != nullptr) std::free(bstr_block::BlockOf(bstr));
}

UINT SysStringByteLen(BSTR bstr) {
    if (bstr == nullptr) return 0;
    std::uint32_t length = 0;
    // The length sits in the 4 bytes just before the text.
    std::memcpy(&length, bstr_block::BlockOf(bstr) + 4, 4);
    return length;
}

// Integer division drops an odd last byte: 5 bytes count as 2 characters.
UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }

BSTR SysCopyString(BSTR bstr) {
    if (bstr == nullptr) return nullptr;
    // Goes by byte length, since a character count would lose an odd last byte.
    return bstr_block::Allocate(bstr, SysStringByteLen(bstr));
}

BSTR SysAllocString(std::u16string_view text) {
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

BSTR SysAllocStringUtf8(std::string_view text) { return SysAllocString(std::u16string_view(Utf8ToUtf16(text))); }

}  // namespace kov::com
