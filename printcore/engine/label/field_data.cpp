// Field data blocks: texts, times, icons, regions and the barcode parameter
// block, and the plain barcode form CCodeFieldData.
#include "printcore/engine/label/field_data.h"

#include <algorithm>
#include <cstring>

#include "printcore/engine/label/kel_logo.h"

namespace fielddata {

// A fresh buffer of size + 2 zero bytes with the bytes copied.
std::vector<std::uint8_t> PaddedCopy(const std::uint8_t* bytes, std::size_t size) {
    // The buffer is not empty even for size 0, so it doesn't read as "no buffer". Three bytes give
    // a buffer of five, and null bytes leave size + 2 zeros.
    std::vector<std::uint8_t> out(size + 2, 0);
    if (bytes != nullptr && size != 0) std::memcpy(out.data(), bytes, size);
    return out;
}

// The UTF-8 bytes of a text with its zero byte.
std::size_t TextSize(const CQnString& text) { return std::strlen(text.GetText()) + 1; }
const std::uint8_t* TextBytes(const CQnString& text) { return reinterpret_cast<const std::uint8_t*>(text.GetText()); }

// Unlike PaddedCopy this adds nothing after the text's own zero byte.
std::vector<std::uint8_t> ZeroTerminatedCopy(const char* text) {
    const std::size_t n = std::strlen(text) + 1;
    return std::vector<std::uint8_t>(text, text + n);
}

// Counted sizes travel in 16 bits.
std::uint16_t Size16(std::size_t size) { return static_cast<std::uint16_t>(std::min<std::size_t>(size, 0xFFFF)); }

// Turns the "empty means no buffer" rule into a null pointer, since data() of an empty vector need
// not be null.
const std::uint8_t* DataOrNull(const std::vector<std::uint8_t>& v) { return v.empty() ? nullptr : v.data(); }

// A counted size never reaches past its buffer (the block's sizes can be
// written from outside).
std::size_t Counted(const std::vector<std::uint8_t>& buffer, std::size_t size) { return std::min(size, buffer.size()); }

// A counted buffer of CCodeFieldData: released, then a copy of the bytes
// with two zero bytes after them (nothing for null bytes or size 0).
void SetCounted(std::vector<std::uint8_t>& buffer, std::int32_t& size, bool& isText, const std::uint8_t* bytes,
                std::size_t n) {
    // The old content goes before the new bytes are read, so bytes must not point into this same
    // buffer.
    buffer.clear();
    size = 0;
    // Bytes count as raw data by default; a caller that copies a text's bytes sets the flag again
    // afterwards.
    isText = false;
    if (bytes == nullptr || n == 0) return;
    buffer = PaddedCopy(bytes, n);
    size = static_cast<std::int32_t>(n);
}

// The same from a text: its UTF-8 bytes with the zero byte, counted.
void SetCountedText(std::vector<std::uint8_t>& buffer, std::int32_t& size, const CQnString& text) {
    // An empty text still counts 1 for its zero byte and so gives a buffer of three. The text flag
    // is left to the caller, because the OCR text has none.
    const std::size_t n = TextSize(text);
    buffer = PaddedCopy(TextBytes(text), n);
    size = static_cast<std::int32_t>(n);
}

}  // namespace fielddata

// ---------------------------------------------------------------------------
// Simple kinds
// ---------------------------------------------------------------------------
std::unique_ptr<CKelLayFieldData> CKelLayFieldLineData::Clone() const {
    // The base class can't be copied, so Clone relies on the copy constructor of the concrete
    // class. A class derived further needs its own override, or its clone would be of this class.
    return std::make_unique<CKelLayFieldLineData>(*this);
}
std::unique_ptr<CKelLayFieldData> CKelLayFieldRectData::Clone() const {
    return std::make_unique<CKelLayFieldRectData>(*this);
}
std::unique_ptr<CKelLayFieldData> CKelLayFieldRgnData::Clone() const {
    return std::make_unique<CKelLayFieldRgnData>(*this);
}
// The copy constructor and therefore Clone go through Assign, so a new member must be added here
// to reach a copy. The same holds for the text, time and icon classes.
void CKelLayFieldRgnData::Assign(const CKelLayFieldRgnData& other) {
    if (&other != this) region_ = other.region_;
}

std::unique_ptr<CKelLayFieldData> CKelLayFieldSimpleTextData::Clone() const {
    return std::make_unique<CKelLayFieldSimpleTextData>(*this);
}
void CKelLayFieldSimpleTextData::Assign(const CKelLayFieldSimpleTextData& other) {
    if (&other != this) text_ = other.text_;
}

std::unique_ptr<CKelLayFieldData> CKelLayFieldTextData::Clone() const {
    return std::make_unique<CKelLayFieldTextData>(*this);
}
void CKelLayFieldTextData::Assign(const CKelLayFieldTextData& other) {
    if (&other == this) return;
    text_ = other.text_;
    format_ = other.format_;
}

// Shared by the static field and the clock, whose own Assign methods accept only their own class.
void CKelLayFieldTimeData::AssignTime(const CKelLayFieldTimeData& other) {
    if (&other == this) return;
    hour_ = other.hour_;
    minute_ = other.minute_;
    second_ = other.second_;
    text_ = other.text_;
}
std::unique_ptr<CKelLayFieldData> CKelLayFieldStatData::Clone() const {
    return std::make_unique<CKelLayFieldStatData>(*this);
}
std::unique_ptr<CKelLayFieldData> CKelLayFieldClockData::Clone() const {
    return std::make_unique<CKelLayFieldClockData>(*this);
}

// ---------------------------------------------------------------------------
// Icon
// ---------------------------------------------------------------------------
std::unique_ptr<CKelLayFieldData> CKelLayFieldIconData::Clone() const {
    return std::make_unique<CKelLayFieldIconData>(*this);
}

void CKelLayFieldIconData::Assign(const CKelLayFieldIconData& other) {
    if (&other == this) return;
    logo_ = other.logo_;  // an empty other leaves no buffer here either
    resourceId_ = other.resourceId_;
}

// The bytes are stored as given and must already be in the logo format; the file and memory
// setters convert first. They must not point into the present buffer, which is cleared before the
// copy. The resource id stays as it is.
void CKelLayFieldIconData::SetLogo(const std::uint8_t* bytes, std::size_t size) {
    logo_.clear();
    if (bytes != nullptr && size != 0) logo_.assign(bytes, bytes + size);
}

namespace fielddata {

// The logo buffer of a conversion; none when it gave no dots.
std::vector<std::uint8_t> LogoBytes(const CKelLogo& logo) {
    // The setters don't look at what the load returned: a conversion without width or height is
    // how they learn that no logo came of it.
    if (logo.GetWidth() <= 0 || logo.GetHeight() <= 0) return {};
    // Serialize without a buffer returns the size, and the second call fills a buffer of that
    // size.
    std::vector<std::uint8_t> bytes(logo.Serialize(nullptr));
    logo.Serialize(bytes.data());
    return bytes;
}

}  // namespace fielddata

bool CKelLayFieldIconData::SetLogoFile(const CQnFilePath& path) {
    CKelLogo logo;
    logo.LoadFile(path);
    // The old logo is replaced even when the conversion failed, so the field doesn't go on showing
    // an earlier image.
    logo_ = fielddata::LogoBytes(logo);
    return !logo_.empty();
}

bool CKelLayFieldIconData::SetLogoMemory(const std::uint8_t* bytes, std::size_t size, std::int32_t imageType,
                                         std::string* failure) {
    CKelLogo logo;
    logo.LoadMemory(bytes, size, imageType);
    logo_ = fielddata::LogoBytes(logo);
    // Written only on failure, so the caller's string keeps its earlier content after a success.
    // The fixed text stands in when the conversion recorded no reason.
    if (logo_.empty() && failure != nullptr) *failure = logo.Failure().empty() ? "the image gave no dots" : logo.Failure();
    return !logo_.empty();
}

// ---------------------------------------------------------------------------
// Barcode data
// ---------------------------------------------------------------------------
CKelLayFieldCodeData::CKelLayFieldCodeData() {
    const CQnString empty;
    // Going through the setters gives a new object real buffers and set text flags, so its getters
    // return pointers to empty texts and not null.
    SetLinearText(empty);
    SetOcrText(empty);
    SetCompositeText(empty);
}

CKelLayFieldCodeData::CKelLayFieldCodeData(const CKelLayFieldCodeData& other) : CKelLayFieldCodeData() {
    Assign(other);
}

std::unique_ptr<CKelLayFieldData> CKelLayFieldCodeData::Clone() const {
    return std::make_unique<CKelLayFieldCodeData>(*this);
}

void CKelLayFieldCodeData::Assign(const CKelLayFieldCodeData& other) {
    if (&other == this) return;
    const CodeParameterBlock& o = other.block_;
    // Every numeric member, the two sizes included, then the buffers.
    CodeParameterBlock numbers = o;
    // The buffers are taken out of the copy because the setters below rebuild the linear and
    // composite ones with their two padding bytes.
    numbers.codeStr.clear();
    numbers.codeStrComposite.clear();
    numbers.codeOcrStr.clear();
    block_ = std::move(numbers);
    if (!o.codeStr.empty()) {
        // The size is limited to the buffer it describes: a size of 10 with a buffer of 5 bytes
        // copies 5.
        SetLinearData(o.codeStr.data(), fielddata::Counted(o.codeStr, o.codeStringSizeLinear));
    } else {
        // The copied numbers still hold the other's size, which must not stay without a buffer.
        block_.codeStringSizeLinear = 0;
    }
    // Must follow SetLinearData, which clears the flag. For the text "AB" the copy has size 3,
    // five bytes and the flag set.
    block_.codeStrIsText = o.codeStrIsText;
    if (!o.codeStrComposite.empty()) {
        // A composite buffer counted as 0 bytes is ignored by the setter, so the copy ends with no
        // buffer and size 0. The linear setter would make a buffer of two zeros.
        SetCompositeData(o.codeStrComposite.data(), fielddata::Counted(o.codeStrComposite, o.codeStringSizeComposite));
    } else {
        block_.codeStringSizeComposite = 0;
    }
    block_.codeStrCompositeIsText = o.codeStrCompositeIsText;
    if (!o.codeOcrStr.empty()) {
        block_.codeOcrStr = o.codeOcrStr;
        // GetOcrText hands the buffer out as a C string, so it has to end with a zero byte even if
        // the other's did not.
        if (block_.codeOcrStr.back() != 0) block_.codeOcrStr.push_back(0);
    }
}

void CKelLayFieldCodeData::SetLinearData(const std::uint8_t* bytes, std::size_t size) {
    // The capped size serves both the copy and the count, so the two agree: of 70000 bytes, 65535
    // are kept and counted.
    const std::uint16_t n = fielddata::Size16(size);
    // The new buffer is complete before the old one is released, so bytes may point into the
    // present one.
    block_.codeStr = fielddata::PaddedCopy(bytes, n);
    block_.codeStringSizeLinear = n;
    block_.codeStrIsText = false;
}

void CKelLayFieldCodeData::SetLinearText(const CQnString& text) {
    SetLinearData(fielddata::TextBytes(text), fielddata::TextSize(text));
    // Set last, because SetLinearData marks its bytes as raw data.
    block_.codeStrIsText = true;
}

void CKelLayFieldCodeData::GetLinearData(const std::uint8_t** bytes, std::uint16_t* size) const {
    // Either output may be null when the caller doesn't want it. The pointer refers to the block's
    // own buffer and holds until that buffer is next changed.
    if (bytes != nullptr) *bytes = fielddata::DataOrNull(block_.codeStr);
    if (size != nullptr) *size = block_.codeStringSizeLinear;
}

void CKelLayFieldCodeData::SetCompositeData(const std::uint8_t* bytes, std::size_t size) {
    // Keeps the earlier composite data, size and flag; passing nothing does not clear them, unlike
    // in CCodeFieldData.
    if (bytes == nullptr || size == 0) return;
    const std::uint16_t n = fielddata::Size16(size);
    block_.codeStrComposite = fielddata::PaddedCopy(bytes, n);
    block_.codeStringSizeComposite = n;
    block_.codeStrCompositeIsText = false;
}

void CKelLayFieldCodeData::SetCompositeText(const CQnString& text) {
    // The size counts the zero byte, so even an empty text passes the size check and replaces the
    // old data.
    SetCompositeData(fielddata::TextBytes(text), fielddata::TextSize(text));
    block_.codeStrCompositeIsText = true;
}

void CKelLayFieldCodeData::GetCompositeData(const std::uint8_t** bytes, std::uint16_t* size) const {
    if (bytes != nullptr) *bytes = fielddata::DataOrNull(block_.codeStrComposite);
    if (size != nullptr) *size = block_.codeStringSizeComposite;
}

void CKelLayFieldCodeData::SetOcrText(const CQnString& text) {
    // The block keeps no size for this text; readers find its end by the zero byte.
    block_.codeOcrStr = fielddata::ZeroTerminatedCopy(text.GetText());
}

const char* CKelLayFieldCodeData::GetOcrText() const {
    return block_.codeOcrStr.empty() ? nullptr : reinterpret_cast<const char*>(block_.codeOcrStr.data());
}

// ---------------------------------------------------------------------------
// CCodeFieldData
// ---------------------------------------------------------------------------
// Rows, columns, data codewords, error codewords and regions of the Data
// Matrix ECC 200 sizes, after the automatic entries (0, 0) and (0, 1).
const DataMatrixSizeEntry g_DataMatrixSizes[DATAMATRIX_SIZE_ENTRIES] = {
    {0, 0, 0, 0, 0},           {0, 1, 0, 0, 0},          {10, 10, 3, 5, 1},        {12, 12, 5, 7, 1},
    {14, 14, 8, 10, 1},        {16, 16, 12, 12, 1},      {18, 18, 18, 14, 1},      {20, 20, 22, 18, 1},
    {22, 22, 30, 20, 1},       {24, 24, 36, 24, 1},      {26, 26, 44, 28, 1},      {32, 32, 62, 36, 4},
    {36, 36, 86, 42, 4},       {40, 40, 114, 48, 4},     {44, 44, 144, 56, 4},     {48, 48, 174, 68, 4},
    {52, 52, 204, 84, 4},      {64, 64, 280, 112, 16},   {72, 72, 368, 144, 16},   {80, 80, 456, 192, 16},
    {88, 88, 576, 224, 16},    {96, 96, 696, 272, 16},   {104, 104, 816, 336, 16}, {120, 120, 1050, 408, 36},
    {132, 132, 1304, 496, 36}, {144, 144, 1558, 620, 36}, {8, 18, 5, 7, 1},        {8, 32, 10, 11, 2},
    {12, 26, 16, 14, 1},       {12, 36, 22, 18, 2},      {16, 36, 32, 24, 2},      {16, 48, 49, 28, 2},
};

void CCodeFieldData::Assign(const CCodeFieldData& other) {
    if (&other == this) return;
    // Members are copied one by one, so a new member of the class needs its own line here.
    codeID = other.codeID;
    codeIdLinear = other.codeIdLinear;
    codeDots = other.codeDots;
    codeHeight = other.codeHeight;
    codeRatio = other.codeRatio;
    codeFlags = other.codeFlags;
    columns = other.columns;
    columnsAtLeast1 = other.columnsAtLeast1;
    codeCorrLevel = other.codeCorrLevel;
    codeUpcSupsc = other.codeUpcSupsc;
    rows = other.rows;
    codeDp10mm = other.codeDp10mm;
    codePrintLinear = other.codePrintLinear;
    symbolSizeIndex = other.symbolSizeIndex;
    shiftedValue = other.shiftedValue;
    codeMask = other.codeMask;
    codeSymbolSize = other.codeSymbolSize;
    codeVersion = other.codeVersion;
    // The size is signed: a negative one would turn into a huge unsigned number and select the
    // whole buffer, so it becomes 0, which leaves no buffer.
    SetLinearData(fielddata::DataOrNull(other.linear),
                  fielddata::Counted(other.linear, static_cast<std::size_t>(std::max(other.linearSize, 0))));
    // Follows the setter, which resets the flag.
    linearIsText = other.linearIsText;
    SetCompositeData(fielddata::DataOrNull(other.composite),
                     fielddata::Counted(other.composite, static_cast<std::size_t>(std::max(other.compositeSize, 0))));
    compositeIsText = other.compositeIsText;
    ocr = other.ocr;
    ocrSize = other.ocrSize;
}

void CCodeFieldData::ImportFrom(const CKelLayFieldCodeData* data) {
    // Null leaves the object unchanged. Otherwise everything but shiftedValue is taken from the
    // block.
    if (data == nullptr) return;
    const CodeParameterBlock& p = *data->GetParameterBlock();
    // Two forms of the column count are kept: columns stays as given, 0 included, while the other
    // has 0 raised to 1 further down.
    columns = columnsAtLeast1 = p.codeCols;
    codeCorrLevel = p.codeCorrLevel;
    codeDots = p.codeDots;
    codeFlags = static_cast<std::int32_t>(p.codeFlags);
    codeHeight = p.codeHeight;
    codeID = p.codeID;
    codeIdLinear = p.codeIdLinear;
    codeRatio = p.codeRatio;
    codeUpcSupsc = p.codeUpcSupsc;
    rows = p.codeRows;
    codeDp10mm = p.codeDp10mm;
    codePrintLinear = p.codePrintLinear;
    codeMask = p.codeMask;
    codeSymbolSize = p.codeSymbolSize;
    codeVersion = p.codeVersion;
    // Needs rows and columns already set, and the column count before 0 is raised: 0 x 0 finds
    // entry 0, while 0 x 1 would find entry 1.
    symbolSizeIndex = SymbolSizeIndex(rows, columns);
    if (columnsAtLeast1 == 0) columnsAtLeast1 = 1;
    SetLinearData(fielddata::DataOrNull(p.codeStr), fielddata::Counted(p.codeStr, p.codeStringSizeLinear));
    linearIsText = p.codeStrIsText;
    SetCompositeData(fielddata::DataOrNull(p.codeStrComposite),
                     fielddata::Counted(p.codeStrComposite, p.codeStringSizeComposite));
    compositeIsText = p.codeStrCompositeIsText;
    // Null means the block has no OCR buffer, which clears this one too. An empty text is
    // different and is kept with size 1.
    const char* text = data->GetOcrText();
    if (text != nullptr) {
        // The text "12" gives ocrSize 3 and a buffer of five bytes, the same as SetOcrText would
        // make.
        ocr = fielddata::PaddedCopy(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text) + 1);
        ocrSize = static_cast<std::int32_t>(std::strlen(text) + 1);
    } else {
        ocr.clear();
        ocrSize = 0;
    }
}

std::int32_t CCodeFieldData::SymbolSizeIndex(std::int32_t r, std::int32_t c) const {
    // Starts at the automatic entry, so a pair that isn't in the table reads as automatic. Rows
    // and columns are not interchangeable: 8 x 18 gives 26, but 18 x 8 gives 0.
    std::int32_t found = 0;
    for (int i = 0; i < DATAMATRIX_SIZE_ENTRIES; ++i)
        if (g_DataMatrixSizes[i].rows == r && g_DataMatrixSizes[i].columns == c) found = i;
    return found;
}

void CCodeFieldData::SetLinearData(const std::uint8_t* bytes, std::size_t size) {
    // Null bytes or size 0 release the buffer here, which Assign and ImportFrom use to pass on "no
    // buffer".
    fielddata::SetCounted(linear, linearSize, linearIsText, bytes, size);
}

void CCodeFieldData::SetLinearText(const CQnString& text) {
    fielddata::SetCountedText(linear, linearSize, text);
    // SetCountedText doesn't touch the flag, so it is set here.
    linearIsText = true;
}

void CCodeFieldData::SetCompositeData(const std::uint8_t* bytes, std::size_t size) {
    fielddata::SetCounted(composite, compositeSize, compositeIsText, bytes, size);
}

void CCodeFieldData::SetCompositeText(const CQnString& text) {
    fielddata::SetCountedText(composite, compositeSize, text);
    compositeIsText = true;
}

void CCodeFieldData::SetOcrText(const CQnString& text) { fielddata::SetCountedText(ocr, ocrSize, text); }

void CCodeFieldData::SetShiftedValue(std::int32_t n) {
    // The shift uses the low five bits of n: 5 gives 32 and 33 gives 2. For 32 those bits are 0
    // and the shift would give 1, so its value 2 is set apart. Shifting an unsigned 1 keeps n = 31
    // defined.
    shiftedValue = n == 32 ? 2 : static_cast<std::int32_t>(1u << (static_cast<std::uint32_t>(n) & 31u));
}
