// The content of one field of an XML label file: the attributes of a FIELD's
// DATA element, applied in document order to the field's data object by the
// field's kind (text, simple text, static field, clock, icon, region,
// barcode). The reader also carries the device type and the font page of the
// layout being read.
#pragma once

#include <cstdint>
#include <vector>

#include "quarn/qn_string.h"

class CQnXmlDomElement;
class CKelLayFieldData;

// Longest linear or composite barcode data a DATA element may set, in bytes
// as stored (a text counts its zero byte): the 16-bit size of the field data
// with the two zero bytes that follow the data in its buffer.
constexpr std::size_t XML_CODE_DATA_MAX = 65533;

// A number read like C atoi: leading white space, a sign, decimal digits up to
// the first other character; 0 without digits. Values beyond 32 bits saturate.
std::int32_t XmlReadInt(const char* text);
// A number read like C strtol with base 0 (decimal, "0x" hexadecimal, leading
// 0 octal); the low 32 bits of the value.
std::uint32_t XmlReadIntAnyBase(const char* text);

// ENCTEXT: "@" and two hexadecimal characters stand for one byte (the low 8
// bits of the number); "@" before two characters that hold no hexadecimal
// number gives "@" and consumes them; an "@" among the last two bytes stays.
// The produced bytes are the text up to the first zero byte.
CQnString DecodeEncText(const CQnString& text);
// Pairs of characters from the start, each read as C strtol base 16 (0
// without hexadecimal digits), the low 8 bits one byte; a final single
// character is the last byte. buffer holds two zero bytes more than the
// character count; returns (and writes to count) the number of pairs.
std::int32_t DecodeHexBytes(const CQnString& text, std::vector<std::uint8_t>& buffer, std::int32_t& count);

class CXmlFieldData {
public:
    CXmlFieldData() = default;
    CXmlFieldData(const CXmlFieldData&) = delete;
    CXmlFieldData& operator=(const CXmlFieldData&) = delete;
    virtual ~CXmlFieldData() = default;

    virtual void SetDeviceType(std::int32_t deviceType) { deviceType_ = deviceType; }
    virtual void SetFontPage(std::int32_t fontPage) { fontPage_ = fontPage; }
    virtual std::int32_t GetFontPage() const { return fontPage_; }
    // Applies the DATA element's attributes for the field kind to the data
    // object; nothing for a null element or data object, for the kinds 1 and
    // 2, for unknown kinds and for data of another class than the kind's.
    virtual void Read(CQnXmlDomElement* element, std::int16_t kind, CKelLayFieldData* data);

    std::int32_t GetDeviceType() const { return deviceType_; }

private:
    std::int32_t deviceType_ = 0;
    std::int32_t fontPage_ = 0;
};
