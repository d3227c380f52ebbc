// The field classes and their factory.
#include "printcore/engine/label/layout_fields.h"

#include <algorithm>
#include <ctime>

#include "kel/code/code.h"
#include "printcore/engine/label/label.h"
#include "printcore/engine/label/label_bridge.h"

namespace layoutfields {

// A copy of the given data of the class, or the default data.
template <typename Data>
std::unique_ptr<Data> CopyOrDefault(const Data* data) {
    // The result is never null, so the constructors can call setters on it or store it unchecked.
    // Later changes to the caller's object do not reach the field.
    return data != nullptr ? std::make_unique<Data>(*data) : std::make_unique<Data>();
}

// Sets the listed attributes (all others stay -13).
struct AttrValue {
    // A pointer to member, so a constant table can name attributes without having an attribute
    // object at hand.
    CLayoutFieldAttrs::Member member;
    std::int32_t value;
};
// N is deduced from the array, which lets the constructors pass a braced list directly. Values are
// written in list order, so a second call can add to or override the first. Only the field's own
// attributes change here; Kel sees them when ApplyAttrs runs.
template <std::size_t N>
void SetAttrs(CLayoutFieldAttrs* attrs, const AttrValue (&values)[N]) {
    for (const AttrValue& v : values) attrs->*(v.member) = v.value;
}

using A = CLayoutFieldAttrs;
// The attributes of the boxed kinds: inset, rotation, fill, frame and both adjustments.
constexpr AttrValue kBoxAttrs[] = {{&A::inset, 4},  {&A::rotation, 1}, {&A::fill, 1},
                                   {&A::frame, 1},  {&A::adjustH, 1},  {&A::adjustV, 1}};

// Gives null both for a field without data and for data of another class, because SetData accepts
// any kind. One null test in UpdateData therefore covers both cases.
template <typename Data>
const Data* DataAs(const CLayoutField& field) {
    return dynamic_cast<const Data*>(field.GetData());
}

// Finishes a field's construction: its Kel field when the label has a layout.
void CreateWhenLaidOut(CLabel* label, CLayoutField& field) {
    // Must be the last step of a constructor: creating the Kel field also runs UpdateData and
    // ApplyAttrs, which read the data and attributes set before. It is called from the concrete
    // class's constructor body, where the virtual calls already reach that class; in the base
    // constructor CreateKelField would still be pure. Without a layout the field simply keeps its
    // data and has no Kel field.
    if (label != nullptr && label->GetLayout() != nullptr) field.CreateKelField();
}

}  // namespace layoutfields

using layoutfields::A;

// ---------------------------------------------------------------------------
// Line and rectangle
// ---------------------------------------------------------------------------
CLayoutFieldLine::CLayoutFieldLine(CLabel* label, std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b,
                                   std::int32_t id, const CKelLayFieldLineData* data)
    : CLayoutField(label, l, t, r, b, id) {
    SetData(layoutfields::CopyOrDefault(data));
    // The size of -1 is a value of its own and not LAYOUT_ATTR_NA (-13), so it counts as an
    // attribute this kind uses.
    layoutfields::SetAttrs(GetAttrs(), {{&A::adjustH, 1}, {&A::adjustV, 1}, {&A::size, -1}, {&A::pattern, 0}});
    layoutfields::CreateWhenLaidOut(label, *this);
}

// The line's data object is not read here, so replacing it with SetData hands nothing new to Kel.
void CLayoutFieldLine::UpdateData() {
    if (GetKelField() != nullptr) PrintcoreLayFeldAktiv(GetKelField());
}

CLayoutFieldRect::CLayoutFieldRect(CLabel* label, std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b,
                                   std::int32_t id, const CKelLayFieldRectData* data)
    : CLayoutField(label, l, t, r, b, id) {
    SetData(layoutfields::CopyOrDefault(data));
    layoutfields::SetAttrs(GetAttrs(), layoutfields::kBoxAttrs);
    // Adds to the box set without repeating any of its members. Size 8 is the pen in dots: at 8000
    // dots per metre a solid rectangle of 80 x 10 mm covers 640 x 80 dots, and the pen leaves 624
    // x 64 of them for the fill.
    layoutfields::SetAttrs(GetAttrs(), {{&A::size, 8}, {&A::pattern, 0}, {&A::stil1, 1}, {&A::stil2, 0}});
    layoutfields::CreateWhenLaidOut(label, *this);
}

void CLayoutFieldRect::UpdateData() {
    if (GetKelField() != nullptr) PrintcoreLayFeldAktiv(GetKelField());
}

// ---------------------------------------------------------------------------
// Texts, static field, clock
// ---------------------------------------------------------------------------
CLayoutFieldText::CLayoutFieldText(CLabel* label, std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b,
                                   std::int32_t id, const CKelLayFieldTextData* data)
    : CLayoutField(label, l, t, r, b, id) {
    auto own = layoutfields::CopyOrDefault(data);
    // The default text depends on the missing data object, not on an empty text: given data with
    // an empty text stays empty.
    if (data == nullptr) own->SetText("text");
    SetData(std::move(own));
    // Written out in full because this kind differs from the box set: adjustV is absent, stays -13
    // and so never reaches the Kel field. Autoline, autosize and leading are set for this kind
    // alone.
    layoutfields::SetAttrs(GetAttrs(), {{&A::inset, 4},
                                        {&A::rotation, 1},
                                        {&A::fill, 1},
                                        {&A::frame, 1},
                                        {&A::adjustH, 1},
                                        {&A::font, 4},
                                        {&A::size, -1},
                                        {&A::tclip, 0},
                                        {&A::ueberl, 0},
                                        {&A::unterl, 0},
                                        {&A::autoline, 1},
                                        {&A::autosize, 0},
                                        {&A::leading, 0},
                                        {&A::bidi, 0}});
    layoutfields::CreateWhenLaidOut(label, *this);
}

void CLayoutFieldText::UpdateData() {
    const auto* data = layoutfields::DataAs<CKelLayFieldTextData>(*this);
    // SetData only stores the new object; its text reaches Kel with the next UpdateData. What Kel
    // is given comes from the copy the field keeps, not from the data object.
    if (GetKelField() != nullptr && data != nullptr) HandTextToKel(data->GetText());
}

CLayoutFieldSimpleText::CLayoutFieldSimpleText(CLabel* label, std::int32_t l, std::int32_t t, std::int32_t r,
                                               std::int32_t b, std::int32_t id,
                                               const CKelLayFieldSimpleTextData* data)
    : CLayoutField(label, l, t, r, b, id) {
    auto own = layoutfields::CopyOrDefault(data);
    if (data == nullptr) own->SetText("simple text");
    SetData(std::move(own));
    layoutfields::SetAttrs(GetAttrs(), layoutfields::kBoxAttrs);
    // Unlike the text kind this one has a vertical adjustment, from the box set, but no autoline,
    // autosize or leading.
    layoutfields::SetAttrs(GetAttrs(), {{&A::font, 4},
                                        {&A::size, -1},
                                        {&A::tclip, 0},
                                        {&A::ueberl, 0},
                                        {&A::unterl, 0},
                                        {&A::bidi, 0}});
    layoutfields::CreateWhenLaidOut(label, *this);
}

void CLayoutFieldSimpleText::UpdateData() {
    const auto* data = layoutfields::DataAs<CKelLayFieldSimpleTextData>(*this);
    if (GetKelField() != nullptr && data != nullptr) HandTextToKel(data->GetText());
}

CLayoutFieldStat::CLayoutFieldStat(CLabel* label, std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b,
                                   std::int32_t id, const CKelLayFieldStatData* data)
    : CLayoutField(label, l, t, r, b, id) {
    SetData(layoutfields::CopyOrDefault(data));
    layoutfields::SetAttrs(GetAttrs(), layoutfields::kBoxAttrs);
    // Both are set to 0 rather than left at -13, so they count as used; the rectangle and the icon
    // start with stil1 at 1.
    layoutfields::SetAttrs(GetAttrs(), {{&A::stil1, 0}, {&A::stil2, 0}});
    layoutfields::CreateWhenLaidOut(label, *this);
}

void CLayoutFieldStat::UpdateData() {
    const auto* data = layoutfields::DataAs<CKelLayFieldStatData>(*this);
    // The text is still kept in the field, where GetText returns it.
    if (GetKelField() != nullptr && data != nullptr) HandTextToKel(data->GetText());  // kind 28 takes nothing
}

CLayoutFieldClock::CLayoutFieldClock(CLabel* label, std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b,
                                     std::int32_t id, const CKelLayFieldClockData* data)
    : CLayoutField(label, l, t, r, b, id) {
    auto own = layoutfields::CopyOrDefault(data);
    // The time is read once, at construction. The field does not run on by itself: each UpdateData
    // hands over the hour, minute and second stored in the data.
    if (data == nullptr) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        // Fills the caller's own structure instead of the static buffer localtime shares between
        // calls.
        localtime_r(&now, &local);
        own->SetTime(static_cast<std::int16_t>(local.tm_hour), static_cast<std::int16_t>(local.tm_min),
                     static_cast<std::int16_t>(local.tm_sec));
        own->SetText("clock");
    }
    SetData(std::move(own));
    layoutfields::SetAttrs(GetAttrs(), layoutfields::kBoxAttrs);
    layoutfields::CreateWhenLaidOut(label, *this);
}

void CLayoutFieldClock::UpdateData() {
    const auto* data = layoutfields::DataAs<CKelLayFieldClockData>(*this);
    if (GetKelField() == nullptr || data == nullptr) return;
    PrintcoreLayFeldContent content;
    content.hour = data->GetHour();
    content.minute = data->GetMinute();
    content.second = data->GetSecond();
    // The time goes along as the rest of the content, so text and time reach Kel in a single call.
    HandTextToKel(data->GetText(), content);  // Kel copies the clock and its text
}

// ---------------------------------------------------------------------------
// Icon and region
// ---------------------------------------------------------------------------
CLayoutFieldIcon::CLayoutFieldIcon(CLabel* label, std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b,
                                   std::int32_t id, const CKelLayFieldIconData* data)
    : CLayoutField(label, l, t, r, b, id) {
    SetData(layoutfields::CopyOrDefault(data));
    layoutfields::SetAttrs(GetAttrs(), layoutfields::kBoxAttrs);
    layoutfields::SetAttrs(GetAttrs(), {{&A::stil1, 1}, {&A::stil2, 0}});
    layoutfields::CreateWhenLaidOut(label, *this);
}

void CLayoutFieldIcon::UpdateData() {
    const auto* data = layoutfields::DataAs<CKelLayFieldIconData>(*this);
    if (GetKelField() == nullptr || data == nullptr) return;
    // The Kel field points at the field's own copy, which lives as long as
    // the field and changes only here.
    if (data->HasLogo()) {
        // Assigning may move the buffer the Kel field still points at, so nothing may draw the
        // field between this line and the hand-over below.
        shown_.assign(data->GetLogo(), data->GetLogo() + data->GetLogoSize());
    } else {
        shown_.clear();
    }
    PrintcoreLayFeldContent content;
    // An empty vector's data pointer need not be null, so null is passed explicitly to ask for the
    // blank logo.
    content.logo = shown_.empty() ? nullptr : shown_.data();
    content.logoSize = shown_.size();
    // The second attempt is made only if there were bytes to refuse; with none, the first call
    // already asked for the blank logo. Clearing the copy keeps GetShownLogo in step with the Kel
    // field. Example: the six bytes 0 0 0 1 0 0 give width 0, are refused, and leave the copy
    // empty.
    if (PrintcoreLayFeldDataSet(GetKelField(), content) != KEL_OK && !shown_.empty()) {
        // A logo Kel refuses shows as the blank logo.
        shown_.clear();
        PrintcoreLayFeldDataSet(GetKelField(), PrintcoreLayFeldContent{});
    }
}

std::int32_t CLayoutFieldIcon::Prepare() {
    const auto* data = layoutfields::DataAs<CKelLayFieldIconData>(*this);
    // An icon with nothing to show counts as prepared even without a Kel field. With a logo or a
    // resource id the base test applies, so a missing Kel field then gives -1.
    if (data == nullptr || (!data->HasLogo() && data->GetResourceId() == 0)) return 0;
    return CLayoutField::Prepare();
}

CLayoutFieldRgn::CLayoutFieldRgn(CLabel* label, std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b,
                                 std::int32_t id, const CKelLayFieldRgnData* data)
    : CLayoutField(label, l, t, r, b, id) {
    SetData(layoutfields::CopyOrDefault(data));
    layoutfields::SetAttrs(GetAttrs(), layoutfields::kBoxAttrs);
    layoutfields::CreateWhenLaidOut(label, *this);
}

void CLayoutFieldRgn::UpdateData() {
    const auto* data = layoutfields::DataAs<CKelLayFieldRgnData>(*this);
    if (GetKelField() == nullptr || data == nullptr) return;
    PrintcoreLayFeldContent content;
    // The shape is passed as a plain number, so unlike the icon the field has no bytes to keep
    // alive for Kel.
    content.number = data->GetRegion();
    PrintcoreLayFeldDataSet(GetKelField(), content);
}

// ---------------------------------------------------------------------------
// Barcode
// ---------------------------------------------------------------------------
CLayoutFieldCode::CLayoutFieldCode(CLabel* label, std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b,
                                   std::int32_t id, const CKelLayFieldCodeData* data)
    : CLayoutField(label, l, t, r, b, id) {
    auto own = layoutfields::CopyOrDefault(data);
    if (data == nullptr) {
        own->SetCodeId(CODE_TYPE_EAN13);
        own->SetCodeDots(2);
        // Height 0 means automatic: Prepare works out the bar height from the field's rectangle.
        own->SetCodeHeight(0);
        own->SetCodeRatio(1);
        own->SetCodeFlags(LAYOUT_CODE_DEFAULT_FLAGS);
        own->SetCodeCols(0);
        own->SetCodeCorrLevel(0);
        own->SetCodeIdLinear(0);
        own->SetCodeUpcSupsc(0);
        own->SetCodeRows(0);
        // 80 dots per 10 mm equal 8000 dots per metre, the default DPM of a label. The value is
        // fixed here and not taken from the label's own DPM.
        own->SetCodeDp10mm(80);
        own->SetCodePrintLinear(0);
        const CQnString text = "1234326056090";
        own->SetLinearText(text);
        own->SetCompositeText(text);
        own->SetOcrText(text);
    }
    SetData(std::move(own));
    // Rotation is the only attribute a barcode uses; module width, height and flags travel in the
    // parameter block instead.
    layoutfields::SetAttrs(GetAttrs(), {{&A::rotation, 1}});
    layoutfields::CreateWhenLaidOut(label, *this);
}

// Needs an existing Kel field; the callers test for it first.
KelErr CLayoutFieldCode::HandToKel(const CodeParameterBlock& params) {
    PrintcoreLayFeldContent content;
    content.code = &params;
    return PrintcoreLayFeldDataSet(GetKelField(), content);
}

void CLayoutFieldCode::UpdateData() {
    // Cast without const, unlike in the other kinds, because the buffers of the data itself are
    // replaced below.
    auto* data = dynamic_cast<CKelLayFieldCodeData*>(GetData());
    if (GetOwner() == nullptr || data == nullptr || GetKelField() == nullptr) return;
    // The data's buffers are made again from the plain form: fresh buffers
    // with two zero bytes after the bytes.
    CCodeFieldData plain;
    // The bytes are copied out before any setter runs, so the setters never read from a buffer
    // they are replacing.
    plain.ImportFrom(data);
    CodeParameterBlock* block = data->GetParameterBlock();
    data->SetLinearData(plain.linear.empty() ? nullptr : plain.linear.data(),
                        static_cast<std::size_t>(plain.linearSize));
    // Set after the buffer, so the mark from the plain form is the one that stands whatever the
    // setter did.
    block->codeStrIsText = plain.linearIsText;
    // An empty composite part leaves the data's composite buffer and mark untouched, whereas an
    // empty linear part is passed on as null.
    if (!plain.composite.empty()) {
        data->SetCompositeData(plain.composite.data(), static_cast<std::size_t>(plain.compositeSize));
        block->codeStrCompositeIsText = plain.compositeIsText;
    }
    // No length is passed, so the OCR text ends at its first zero byte.
    if (!plain.ocr.empty()) data->SetOcrText(reinterpret_cast<const char*>(plain.ocr.data()));
    HandToKel(*block);
}

std::int32_t CLayoutFieldCode::Prepare() {
    // Prepare works on a copy so that the field's data keeps its height of 0, and a later call
    // computes the height afresh from the rectangle of that moment.
    if (const auto* data = dynamic_cast<const CKelLayFieldCodeData*>(GetData()))
        working_ = std::make_unique<CKelLayFieldCodeData>(*data);
    if (working_ != nullptr) {
        CodeParameterBlock* copy = working_->GetParameterBlock();
        if (copy->codeHeight == 0) {
            const CLayoutRect d = GetRectDots();
            const std::int32_t rectHeight = d.bottom - d.top;
            std::int32_t h = rectHeight;
            // First trial: bars as high as the whole rectangle, to learn how much the symbol adds
            // to them. The clamp keeps the value within the 16-bit field.
            copy->codeHeight = static_cast<std::uint16_t>(std::clamp<std::int32_t>(h, 0, 0xFFFF));
            std::uint16_t symbol = 0;
            // Takes the excess off the bars. With a rectangle 144 dots high and a measured symbol
            // of 170, h becomes 144 + (144 - 170) = 118, and the 26 extra dots bring the symbol
            // back to 144. If measuring fails, the bars keep the full 144. An excess larger than
            // the rectangle makes h negative, which the next clamp turns into 0.
            if (GetSymbolHeight(&symbol) == KEL_OK) h += rectHeight - symbol;
            copy->codeHeight = static_cast<std::uint16_t>(std::clamp<std::int32_t>(h, 0, 0xFFFF));
            GetSymbolHeight(&symbol);
            if (GetKelField() != nullptr) HandToKel(*copy);
            // Reset only after the hand-over, so Kel gets the computed height while the working
            // copy again reads as automatic. GetSymbolHeight called after Prepare therefore
            // measures with height 0.
            copy->codeHeight = 0;
        } else if (copy->codeID == CODE_TYPE_EAND3 && GetKelField() != nullptr) {
            // This code type is handed over again even with a fixed height; other types with a
            // fixed height keep what UpdateData gave Kel.
            HandToKel(*copy);
        }
    }
    // The result says only whether a Kel field exists; a failed measurement does not show in it.
    return CLayoutField::Prepare();
}

// Measures the working copy, so Prepare must have made one. Being virtual and called from Prepare,
// an override also changes the automatic bar height.
KelErr CLayoutFieldCode::GetSymbolHeight(std::uint16_t* height) {
    if (working_ == nullptr) return static_cast<KelErr>(-1);
    TYcodeBlk blk;
    CodeBlkDefault(&blk);
    PrintcoreCodeBlkText text;
    PrintcoreCodeBlkFill(&blk, *working_->GetParameterBlock(), text);
    const KelErr err = CodeInfo(&blk);
    // Written even when CodeInfo fails, so callers must check the result before using the height.
    // Without a working copy it is not written at all.
    if (height != nullptr) *height = blk.codeInfo.codeHoehe;
    return err;
}

// ---------------------------------------------------------------------------
// Factory
// ---------------------------------------------------------------------------
namespace layoutfields {

template <typename Field, typename Data>
std::unique_ptr<CLayoutField> Make(CLabel* label, std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b,
                                   std::int32_t id, const CKelLayFieldData* data) {
    const auto* typed = dynamic_cast<const Data*>(data);
    // The cast gives null for missing data and for data of the wrong class alike; only the second
    // is refused, while the first goes on to the kind's defaults.
    if (data != nullptr && typed == nullptr) return nullptr;
    return std::make_unique<Field>(label, l, t, r, b, id, typed);
}

}  // namespace layoutfields

// The field returned may already have its Kel field in the label's layout, since the constructor
// creates it, although the label has not yet accepted the object. Destroying the object does not
// remove that Kel field.
std::unique_ptr<CLayoutField> CreateLayoutField(CLabel* label, std::int16_t kind, std::int32_t l, std::int32_t t,
                                                std::int32_t r, std::int32_t b, std::int32_t id,
                                                const CKelLayFieldData* data) {
    using layoutfields::Make;
    // Each case pairs a field class with the one data class it accepts. The kind must match the
    // class's GetKind, which decides the Kel field that gets created.
    switch (kind) {
        case PRINTCORE_KIND_LINE: return Make<CLayoutFieldLine, CKelLayFieldLineData>(label, l, t, r, b, id, data);
        case PRINTCORE_KIND_RECT: return Make<CLayoutFieldRect, CKelLayFieldRectData>(label, l, t, r, b, id, data);
        case PRINTCORE_KIND_TEXT: return Make<CLayoutFieldText, CKelLayFieldTextData>(label, l, t, r, b, id, data);
        case PRINTCORE_KIND_CODE: return Make<CLayoutFieldCode, CKelLayFieldCodeData>(label, l, t, r, b, id, data);
        case PRINTCORE_KIND_ICON: return Make<CLayoutFieldIcon, CKelLayFieldIconData>(label, l, t, r, b, id, data);
        case PRINTCORE_KIND_RGN: return Make<CLayoutFieldRgn, CKelLayFieldRgnData>(label, l, t, r, b, id, data);
        case PRINTCORE_KIND_SIMPLETEXT:
            return Make<CLayoutFieldSimpleText, CKelLayFieldSimpleTextData>(label, l, t, r, b, id, data);
        case PRINTCORE_KIND_STAT: return Make<CLayoutFieldStat, CKelLayFieldStatData>(label, l, t, r, b, id, data);
        case PRINTCORE_KIND_CLOCK: return Make<CLayoutFieldClock, CKelLayFieldClockData>(label, l, t, r, b, id, data);
        default: return nullptr;
    }
}
