// Field data: the content of a layout field (text, logo, barcode data and
// parameters, region number, time). Each field class owns one object of the
// data class of its kind; the label, the print-data converter and the XML
// field-data reader change the content through it, and the field hands it to
// its Kel field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarn/qn_filepath.h"
#include "quarn/qn_string.h"

// ---------------------------------------------------------------------------
// Base
// ---------------------------------------------------------------------------
class CKelLayFieldData {
public:
    CKelLayFieldData() = default;
    CKelLayFieldData(const CKelLayFieldData&) = delete;
    CKelLayFieldData& operator=(const CKelLayFieldData&) = delete;
    virtual ~CKelLayFieldData() = default;
    // The Kel field kind of the class (the numbers of the field classes).
    virtual std::int16_t GetKind() const = 0;
    CKelLayFieldData* AsFieldData() { return this; }
    const CKelLayFieldData* AsFieldData() const { return this; }
    // A copy of the same class and content.
    virtual std::unique_ptr<CKelLayFieldData> Clone() const = 0;
};

class CKelLayFieldLineData : public CKelLayFieldData {
public:
    CKelLayFieldLineData() = default;
    CKelLayFieldLineData(const CKelLayFieldLineData&) : CKelLayFieldData() {}
    std::int16_t GetKind() const override { return 1; }
    std::unique_ptr<CKelLayFieldData> Clone() const override;
    virtual void Assign(const CKelLayFieldLineData&) {}
};

class CKelLayFieldRectData : public CKelLayFieldData {
public:
    CKelLayFieldRectData() = default;
    CKelLayFieldRectData(const CKelLayFieldRectData&) : CKelLayFieldData() {}
    std::int16_t GetKind() const override { return 2; }
    std::unique_ptr<CKelLayFieldData> Clone() const override;
    virtual void Assign(const CKelLayFieldRectData&) {}
};

// Region: shape number 1..7 (0 and other numbers: no shape).
class CKelLayFieldRgnData : public CKelLayFieldData {
public:
    CKelLayFieldRgnData() = default;
    CKelLayFieldRgnData(const CKelLayFieldRgnData& other) : CKelLayFieldData() { Assign(other); }
    std::int16_t GetKind() const override { return 10; }
    std::unique_ptr<CKelLayFieldData> Clone() const override;
    virtual void Assign(const CKelLayFieldRgnData& other);
    void SetRegion(std::int32_t number) { region_ = number; }
    std::int32_t GetRegion() const { return region_; }

private:
    std::int32_t region_ = 0;
};

class CKelLayFieldSimpleTextData : public CKelLayFieldData {
public:
    CKelLayFieldSimpleTextData() = default;
    CKelLayFieldSimpleTextData(const CKelLayFieldSimpleTextData& other) : CKelLayFieldData() { Assign(other); }
    std::int16_t GetKind() const override { return 11; }
    std::unique_ptr<CKelLayFieldData> Clone() const override;
    virtual void Assign(const CKelLayFieldSimpleTextData& other);
    virtual void SetText(const CQnString& text) { text_ = text; }
    virtual CQnString GetText() const { return text_; }

private:
    CQnString text_;
};

// Text and format; the format travels with the text but never reaches Kel.
class CKelLayFieldTextData : public CKelLayFieldData {
public:
    CKelLayFieldTextData() = default;
    CKelLayFieldTextData(const CKelLayFieldTextData& other) : CKelLayFieldData() { Assign(other); }
    std::int16_t GetKind() const override { return 4; }
    std::unique_ptr<CKelLayFieldData> Clone() const override;
    virtual void Assign(const CKelLayFieldTextData& other);
    virtual void SetText(const CQnString& text) { text_ = text; }
    virtual CQnString GetText() const { return text_; }
    virtual void SetFormat(const CQnString& format) { format_ = format; }
    virtual CQnString GetFormat() const { return format_; }

private:
    CQnString text_;
    CQnString format_;
};

// Time and text of a static field (28) or a clock (40).
class CKelLayFieldTimeData : public CKelLayFieldData {
public:
    virtual void SetText(const CQnString& text) { text_ = text; }
    virtual CQnString GetText() const { return text_; }
    void SetTime(std::int16_t hour, std::int16_t minute, std::int16_t second) {
        hour_ = hour;
        minute_ = minute;
        second_ = second;
    }
    std::int16_t GetHour() const { return hour_; }
    std::int16_t GetMinute() const { return minute_; }
    std::int16_t GetSecond() const { return second_; }

protected:
    void AssignTime(const CKelLayFieldTimeData& other);

private:
    std::int16_t hour_ = 0;
    std::int16_t minute_ = 0;
    std::int16_t second_ = 0;
    CQnString text_;
};

class CKelLayFieldStatData : public CKelLayFieldTimeData {
public:
    CKelLayFieldStatData() = default;
    CKelLayFieldStatData(const CKelLayFieldStatData& other) : CKelLayFieldTimeData() { Assign(other); }
    std::int16_t GetKind() const override { return 28; }
    std::unique_ptr<CKelLayFieldData> Clone() const override;
    virtual void Assign(const CKelLayFieldStatData& other) { AssignTime(other); }
};

class CKelLayFieldClockData : public CKelLayFieldTimeData {
public:
    CKelLayFieldClockData() = default;
    CKelLayFieldClockData(const CKelLayFieldClockData& other) : CKelLayFieldTimeData() { Assign(other); }
    std::int16_t GetKind() const override { return 40; }
    std::unique_ptr<CKelLayFieldData> Clone() const override;
    virtual void Assign(const CKelLayFieldClockData& other) { AssignTime(other); }
};

// Icon: which logo the icon field shows. Two separate members: the resource
// id a label file named (kept in the label's icon register; never an address)
// and the owned logo buffer in the logo format. The field shows the buffer;
// without one it shows the blank logo.
class CKelLayFieldIconData : public CKelLayFieldData {
public:
    CKelLayFieldIconData() = default;
    CKelLayFieldIconData(const CKelLayFieldIconData& other) : CKelLayFieldData() { Assign(other); }
    std::int16_t GetKind() const override { return 7; }
    std::unique_ptr<CKelLayFieldData> Clone() const override;
    // Copies the other's buffer (or drops this one's when the other has
    // none) and takes the other's resource id.
    virtual void Assign(const CKelLayFieldIconData& other);
    // Releases the buffer; keeps a copy of the bytes when size is not 0.
    virtual void SetLogo(const std::uint8_t* bytes, std::size_t size);
    // Releases the buffer and converts the file (or the image file held in
    // memory); false, and no buffer, when the conversion gave no dots.
    virtual bool SetLogoFile(const CQnFilePath& path);
    // failure, when given, gets why no logo came of the image.
    virtual bool SetLogoMemory(const std::uint8_t* bytes, std::size_t size, std::int32_t imageType,
                               std::string* failure = nullptr);

    void SetResourceId(std::int32_t id) { resourceId_ = id; }
    std::int32_t GetResourceId() const { return resourceId_; }
    bool HasLogo() const { return !logo_.empty(); }
    // null and 0 without a buffer.
    const std::uint8_t* GetLogo() const { return logo_.empty() ? nullptr : logo_.data(); }
    std::uint32_t GetLogoSize() const { return static_cast<std::uint32_t>(logo_.size()); }

private:
    std::int32_t resourceId_ = 0;
    std::vector<std::uint8_t> logo_;
};

// ---------------------------------------------------------------------------
// Barcode
// ---------------------------------------------------------------------------
// The barcode parameter block: what the Kel code block of a barcode field is
// filled from. Members carry the names of the Kel code block members they go
// to. An empty buffer is "no buffer" (the Kel block gets null).
struct CodeParameterBlock {
    std::vector<std::uint8_t> codeStr;            // linear data
    std::int16_t codeID = 0;                      // code type (Kel barcode registry)
    std::int16_t codeIdLinear = 0;                // type of a composite's linear part
    std::uint16_t codeDots = 0;                   // module width in dots
    std::uint16_t codeHeight = 0;                 // bar height in dots; 0 automatic
    std::int16_t codeRatio = 0;
    std::uint32_t codeFlags = 0;
    std::int16_t codeCols = 0;
    std::int16_t codeCorrLevel = 0;
    std::vector<std::uint8_t> codeOcrStr;         // zero-terminated human-readable text
    std::vector<std::uint8_t> codeStrComposite;   // data of the 2D component
    std::int16_t codeUpcSupsc = 0;                // UPC supplement
    std::int16_t codeRows = 0;
    std::int16_t codeDp10mm = 0;                  // dots per 10 mm
    std::uint16_t codeStringSizeLinear = 0;       // byte count of codeStr
    std::uint16_t codeStringSizeComposite = 0;    // byte count of codeStrComposite
    std::uint8_t codePrintLinear = 0;
    std::int16_t codeExtra1 = 0;
    std::int16_t codeExtra2 = 0;
    std::int16_t codeMask = -1;                   // QR mask; -1 automatic
    std::int16_t codeSymbolSize = 0;              // Data Matrix / Aztec size; 0 automatic
    std::int16_t codeVersion = 0;                 // QR version; 0 automatic
    // The counted bytes came from a text setter and end with the text's zero
    // byte, which Kel is not given as data.
    bool codeStrIsText = false;
    bool codeStrCompositeIsText = false;
};

class CKelLayFieldCodeData : public CKelLayFieldData {
public:
    // The block with one zero byte of linear data, OCR text and composite data.
    CKelLayFieldCodeData();
    CKelLayFieldCodeData(const CKelLayFieldCodeData& other);
    std::int16_t GetKind() const override { return 6; }
    std::unique_ptr<CKelLayFieldData> Clone() const override;
    virtual void Assign(const CKelLayFieldCodeData& other);

    // The numeric members are written through it by the XML reader.
    virtual CodeParameterBlock* GetParameterBlock() { return &block_; }
    const CodeParameterBlock* GetParameterBlock() const { return &block_; }

    // A buffer of size + 2 zero bytes with the bytes copied; the linear size is size.
    virtual void SetLinearData(const std::uint8_t* bytes, std::size_t size);
    // The UTF-8 bytes with their zero byte (the size counts it).
    virtual void SetLinearText(const CQnString& text);
    virtual void GetLinearData(const std::uint8_t** bytes, std::uint16_t* size) const;
    virtual std::uint16_t GetLinearSize() const { return block_.codeStringSizeLinear; }
    // Nothing for null bytes or size 0; else like SetLinearData.
    virtual void SetCompositeData(const std::uint8_t* bytes, std::size_t size);
    virtual void SetCompositeText(const CQnString& text);
    virtual void GetCompositeData(const std::uint8_t** bytes, std::uint16_t* size) const;
    virtual std::uint16_t GetCompositeSize() const { return block_.codeStringSizeComposite; }
    // Exactly the UTF-8 bytes and their zero byte.
    virtual void SetOcrText(const CQnString& text);
    virtual const char* GetOcrText() const;

    virtual void SetCodeId(std::int16_t v) { block_.codeID = v; }
    virtual std::int16_t GetCodeId() const { return block_.codeID; }
    virtual void SetCodeIdLinear(std::int16_t v) { block_.codeIdLinear = v; }
    virtual std::int16_t GetCodeIdLinear() const { return block_.codeIdLinear; }
    virtual void SetCodeDots(std::uint16_t v) { block_.codeDots = v; }
    virtual std::uint16_t GetCodeDots() const { return block_.codeDots; }
    virtual void SetCodeHeight(std::uint16_t v) { block_.codeHeight = v; }
    virtual std::uint16_t GetCodeHeight() const { return block_.codeHeight; }
    virtual void SetCodeRatio(std::int16_t v) { block_.codeRatio = v; }
    virtual std::int16_t GetCodeRatio() const { return block_.codeRatio; }
    virtual void SetCodeFlags(std::uint32_t v) { block_.codeFlags = v; }
    virtual std::uint32_t GetCodeFlags() const { return block_.codeFlags; }
    virtual void SetCodeCols(std::int16_t v) { block_.codeCols = v; }
    virtual std::int16_t GetCodeCols() const { return block_.codeCols; }
    virtual void SetCodeCorrLevel(std::int16_t v) { block_.codeCorrLevel = v; }
    virtual std::int16_t GetCodeCorrLevel() const { return block_.codeCorrLevel; }
    virtual void SetCodeUpcSupsc(std::int16_t v) { block_.codeUpcSupsc = v; }
    virtual std::int16_t GetCodeUpcSupsc() const { return block_.codeUpcSupsc; }
    virtual void SetCodeRows(std::int16_t v) { block_.codeRows = v; }
    virtual std::int16_t GetCodeRows() const { return block_.codeRows; }
    virtual void SetCodeDp10mm(std::int16_t v) { block_.codeDp10mm = v; }
    virtual std::int16_t GetCodeDp10mm() const { return block_.codeDp10mm; }
    virtual void SetCodeExtra1(std::int16_t v) { block_.codeExtra1 = v; }
    virtual std::int16_t GetCodeExtra1() const { return block_.codeExtra1; }
    virtual void SetCodeExtra2(std::int16_t v) { block_.codeExtra2 = v; }
    virtual std::int16_t GetCodeExtra2() const { return block_.codeExtra2; }
    virtual void SetCodePrintLinear(std::uint8_t v) { block_.codePrintLinear = v; }
    virtual std::uint8_t GetCodePrintLinear() const { return block_.codePrintLinear; }
    virtual void SetCodeMask(std::int16_t v) { block_.codeMask = v; }
    virtual std::int16_t GetCodeMask() const { return block_.codeMask; }
    virtual void SetCodeSymbolSize(std::int16_t v) { block_.codeSymbolSize = v; }
    virtual std::int16_t GetCodeSymbolSize() const { return block_.codeSymbolSize; }
    virtual void SetCodeVersion(std::int16_t v) { block_.codeVersion = v; }
    virtual std::int16_t GetCodeVersion() const { return block_.codeVersion; }

private:
    CodeParameterBlock block_;
};

// The plain form of a barcode's content that the barcode field refreshes its
// buffers from. An empty buffer is "no buffer".
class CCodeFieldData {
public:
    CCodeFieldData() = default;
    CCodeFieldData(const CCodeFieldData&) = delete;
    CCodeFieldData& operator=(const CCodeFieldData&) = delete;
    virtual ~CCodeFieldData() = default;

    virtual void Assign(const CCodeFieldData& other);
    virtual void ImportFrom(const CKelLayFieldCodeData* data);
    // Index of the Data Matrix ECC 200 size (rows x columns): 0 automatic,
    // 1 = (0, 1), 2..25 square, 26..31 rectangular; 0 when none matches.
    virtual std::int32_t SymbolSizeIndex(std::int32_t rows, std::int32_t columns) const;
    virtual void SetLinearData(const std::uint8_t* bytes, std::size_t size);
    virtual void SetLinearText(const CQnString& text);
    virtual void SetCompositeData(const std::uint8_t* bytes, std::size_t size);
    virtual void SetCompositeText(const CQnString& text);
    virtual void SetOcrText(const CQnString& text);
    virtual void SetShiftedValue(std::int32_t n);

    std::int32_t codeID = 0;
    std::int32_t codeIdLinear = 0;
    std::int32_t codeDots = 2;
    std::int32_t codeHeight = 0;
    std::int32_t codeRatio = 0;
    std::int32_t codeFlags = 0;
    std::int32_t columns = 0;
    std::int32_t columnsAtLeast1 = 1;
    std::int32_t codeCorrLevel = 0;
    std::int32_t codeUpcSupsc = 0;
    std::int32_t rows = 0;
    std::int32_t codeDp10mm = 80;
    std::int32_t codePrintLinear = 0;
    std::int32_t symbolSizeIndex = 0;
    std::vector<std::uint8_t> linear;
    std::vector<std::uint8_t> composite;
    std::vector<std::uint8_t> ocr;
    std::int32_t linearSize = 0;
    std::int32_t compositeSize = 0;
    std::int32_t ocrSize = 0;
    std::int32_t shiftedValue = 0;
    std::int32_t codeMask = -1;
    std::int32_t codeSymbolSize = 0;
    std::int32_t codeVersion = 0;
    bool linearIsText = false;      // the linear bytes end with a text's zero byte
    bool compositeIsText = false;
};

// One Data Matrix ECC 200 symbol size.
struct DataMatrixSizeEntry {
    std::int16_t rows;
    std::int16_t columns;
    std::int16_t dataCodewords;
    std::int16_t errorCodewords;
    std::int16_t regions;
};
constexpr int DATAMATRIX_SIZE_ENTRIES = 32;
extern const DataMatrixSizeEntry g_DataMatrixSizes[DATAMATRIX_SIZE_ENTRIES];
