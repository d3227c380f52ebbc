// Label attributes, field attributes and the layout field base.
#include "printcore/engine/label/layout_field.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "printcore/engine/label/label.h"
#include "printcore/engine/label/label_bridge.h"

// Computes um * dpm / 1,000,000 and rounds by adding 0.5 before the cast cuts the fraction. With
// dpm 8000, 1500 um gives 12,000,000 / 1,000,000 = 12, then 12.5, so 12 dots.
std::int32_t LabelUmToDots(std::int32_t um, std::uint32_t dpm) {
    // The product and quotient in single precision, the rounding in double.
    const float product = static_cast<float>(um) * static_cast<float>(dpm);
    const float quotient = product / 1000000.0f;
    // In double a quotient just below 0.5 stays below 1 after the addition; in float the sum could
    // round up to 1 and give a dot too many.
    const double rounded = static_cast<double>(quotient) + 0.5;
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    // The clamp comes before the cast because converting a double outside the int32 range is
    // undefined behaviour.
    return static_cast<std::int32_t>(std::clamp(rounded, lo, hi));
}

// ---------------------------------------------------------------------------
// CLayoutAttrs
// ---------------------------------------------------------------------------
bool CLayoutAttrs::Equals(const CLayoutAttrs& o) const {
    // Compares setting by setting, so a member added to the class counts as a difference only once
    // it is listed here.
    return deviceType == o.deviceType && id == o.id && name == o.name && dpm == o.dpm && fontPage == o.fontPage &&
           sizeX == o.sizeX && sizeY == o.sizeY && reversion == o.reversion && headLength == o.headLength &&
           distance == o.distance && labelY == o.labelY && posY == o.posY && posX == o.posX && labelX == o.labelX &&
           formFeed == o.formFeed && rotation == o.rotation;
}

std::int16_t CLayoutAttrs::GetFontPage(bool raw) const {
    // Only device type 8 renumbers its pages, and raw skips that: stored 0, 1 and 2 share page 0,
    // and 3, 4, 5 become 1, 2, 3. Another stored number, such as 6, falls through unchanged.
    if (!raw && deviceType == 8) {
        switch (fontPage) {
            case 0:
            case 1:
            case 2: return 0;
            case 3: return 1;
            case 4: return 2;
            case 5: return 3;
            default: break;
        }
    }
    return static_cast<std::int16_t>(fontPage);
}

// ---------------------------------------------------------------------------
// CLayoutFieldAttrs
// ---------------------------------------------------------------------------
const CLayoutFieldAttrs::Member CLayoutFieldAttrs::kRefs[CLayoutFieldAttrs::kRefCount] = {
    &CLayoutFieldAttrs::inset,   &CLayoutFieldAttrs::rotation, &CLayoutFieldAttrs::fill,
    &CLayoutFieldAttrs::frame,   &CLayoutFieldAttrs::adjustH,  &CLayoutFieldAttrs::adjustV,
    &CLayoutFieldAttrs::font,    &CLayoutFieldAttrs::size,     &CLayoutFieldAttrs::pattern,
    &CLayoutFieldAttrs::autoline, &CLayoutFieldAttrs::stil0,   &CLayoutFieldAttrs::stil1,
    &CLayoutFieldAttrs::stil2,   &CLayoutFieldAttrs::stil3,    &CLayoutFieldAttrs::stil4,
    &CLayoutFieldAttrs::stil5,   &CLayoutFieldAttrs::clip,     &CLayoutFieldAttrs::tclip,
    &CLayoutFieldAttrs::clear,   &CLayoutFieldAttrs::fclear,   &CLayoutFieldAttrs::ueberl,
    &CLayoutFieldAttrs::unterl,  &CLayoutFieldAttrs::bold,     &CLayoutFieldAttrs::leading,
    &CLayoutFieldAttrs::autosize,
};

CLayoutFieldAttrs::CLayoutFieldAttrs(bool withDefaults) {
    // Marks the attributes listed in kRefs as not applicable. bidi is missing from that table and
    // needs its own line below.
    for (Member m : kRefs) this->*m = LAYOUT_ATTR_NA;
    bidi = LAYOUT_ATTR_NA;
    // Attributes without a default below, such as font, size, bold and inset, stay LAYOUT_ATTR_NA.
    // ApplyAttrs then skips them, even when its source has a value, until the field gives them one
    // of its own.
    if (!withDefaults) return;
    rotation = 1;
    stil1 = 1;
    stil2 = 0;
    adjustH = 1;
    adjustV = 1;
    fill = 1;
    frame = 1;
    autoline = 1;
    autosize = 0;
    pattern = 0;
    leading = 0;
    ueberl = 0;
    unterl = 0;
    bidi = 0;
}

namespace layoutfield {

// Not applicable and 0 both count as off, so ToKelAttr sets no bit for either.
bool IsSet(std::int32_t v) { return v != LAYOUT_ATTR_NA && v != 0; }

// Attribute value -> Kel bits, for the enumerated attributes; -1 for values
// outside the list.
struct ValueBits {
    std::int32_t value;
    TYlayAttr bits;
};
constexpr ValueBits kRotation[] = {{1, LAY_ATTR_LAGE0}, {2, LAY_ATTR_LAGE90}, {4, LAY_ATTR_LAGE180}, {8, LAY_ATTR_LAGE270}};
// The bits do not rise with the values here: 2 maps to 0x10 and 4 to 0x8. FromKelAttr spells out
// the same pairing by hand, so the two must change together.
constexpr ValueBits kInset[] = {{1, 0}, {2, 0x10}, {4, 0x8}};
constexpr ValueBits kAdjustH[] = {{1, LAY_ATTR_LEFT}, {2, LAY_ATTR_CENTER}, {4, LAY_ATTR_RIGHT}};
constexpr ValueBits kAdjustV[] = {{1, 0}, {2, LAY_ATTR_VCENTER}, {4, LAY_ATTR_VBOTTOM}};
constexpr ValueBits kFill[] = {{1, 0}, {2, LAY_ATTR_I}, {4, LAY_ATTR_G0}, {8, LAY_ATTR_G1}, {16, LAY_ATTR_X}};
// Value 1, no frame, has no entry. Lookups therefore rely on the fallbacks: BitsOr0 gives 0 for
// it, and FromKelAttr turns 0 back into 1.
constexpr ValueBits kFrame[] = {{2, LAY_ATTR_E1}, {4, LAY_ATTR_R}, {8, LAY_ATTR_D}, {16, LAY_ATTR_E2}, {32, LAY_ATTR_S}};

// The result tells an unlisted value from a listed one whose bits are 0, such as fill 1. On false,
// *bits is left as it was.
template <std::size_t N>
bool BitsOf(const ValueBits (&table)[N], std::int32_t value, TYlayAttr* bits) {
    for (const ValueBits& e : table) {
        if (e.value == value) {
            *bits = e.bits;
            return true;
        }
    }
    return false;
}

// Compares the whole of bits, so the caller must first mask the word down to this attribute's
// bits.
template <std::size_t N>
std::int32_t ValueOf(const ValueBits (&table)[N], TYlayAttr bits, std::int32_t otherwise) {
    for (const ValueBits& e : table)
        if (e.bits == bits) return e.value;
    return otherwise;
}

// Answers 0 both for an unlisted value and for a listed one with no bits; use BitsOf where the
// difference matters.
TYlayAttr Bits(const ValueBits* begin, const ValueBits* end, std::int32_t value) {
    for (const ValueBits* e = begin; e != end; ++e)
        if (e->value == value) return e->bits;
    return 0;
}

template <std::size_t N>
TYlayAttr BitsOr0(const ValueBits (&table)[N], std::int32_t value) {
    return Bits(table, table + N, value);
}

std::int32_t Bit(TYlayAttr word, TYlayAttr bit) { return (word & bit) != 0 ? 1 : 0; }

// The first four bits are also the four-bit leading number: leading 5 is 0x5000000, the same bits
// as stil0 and stil2 together.
constexpr TYlayAttr kStil[6] = {0x1000000, 0x2000000, 0x4000000, 0x8000000, 0x10000000, 0x20000000};

bool IsTextKind(std::int16_t kind) { return kind == PRINTCORE_KIND_TEXT || kind == PRINTCORE_KIND_SIMPLETEXT; }

}  // namespace layoutfield

// Builds the word from nothing, without touching a Kel field. The constructor's defaults
// contribute LAY_ATTR_LAGE0, LAY_ATTR_LEFT, LAY_ATTR_AUTOLINE and 0x2000000 for stil1.
TYlayAttr CLayoutFieldAttrs::ToKelAttr() const {
    using namespace layoutfield;
    TYlayAttr w = 0;
    w |= BitsOr0(kRotation, rotation);
    if (IsSet(clear)) w |= PRINTCORE_FIELD_ATTR_CLEAR;
    w |= BitsOr0(kInset, inset);
    w |= BitsOr0(kAdjustH, adjustH);
    w |= BitsOr0(kAdjustV, adjustV);
    if (IsSet(fclear)) w |= LAY_ATTR_CLEAR;
    if (IsSet(tclip)) w |= LAY_ATTR_OVERFLOW;
    w |= BitsOr0(kFill, fill);
    if (IsSet(autosize)) w |= LAY_ATTR_AUTO;
    if (IsSet(autoline)) w |= LAY_ATTR_AUTOLINE;
    w |= BitsOr0(kFrame, frame);
    const std::int32_t stil[4] = {stil0, stil1, stil2, stil3};
    for (int i = 0; i < 4; ++i)
        if (IsSet(stil[i])) w |= kStil[i];
    // The number is cut to four bits, so 18 becomes 2, and is then merged with the stil bits
    // rather than replacing them: stil1 with leading 5 gives 0x7000000.
    if (leading != LAYOUT_ATTR_NA) w |= static_cast<TYlayAttr>(leading & 15) << 24;
    // stil4 and ueberl share one Kel bit, as do stil5 and unterl, so either of a pair is enough to
    // set it.
    if (IsSet(stil4) || IsSet(ueberl)) w |= kStil[4];
    if (IsSet(stil5) || IsSet(unterl)) w |= kStil[5];
    if (IsSet(clip)) w |= LAY_ATTR_NOCLIP;
    return w;
}

// Reads the attributes back from a Kel word and returns the clip flag. font, size, pattern, bold
// and bidi are not in the word and keep their values; leading, ueberl and unterl change only for
// the text kinds.
std::int32_t CLayoutFieldAttrs::FromKelAttr(TYlayAttr w, std::int16_t kind) {
    using namespace layoutfield;
    rotation = ValueOf(kRotation, w & LAY_ATTR_LAGE_MASK, 1);
    // If both inset bits are set, 0x10 wins and the result is 2.
    inset = (w & 0x10) ? 2 : (w & 0x8) ? 4 : 1;
    clear = Bit(w, PRINTCORE_FIELD_ATTR_CLEAR);
    adjustH = (w & LAY_ATTR_RIGHT) ? 4 : (w & LAY_ATTR_CENTER) ? 2 : 1;
    adjustV = (w & LAY_ATTR_VBOTTOM) ? 4 : (w & LAY_ATTR_VCENTER) ? 2 : 1;
    fclear = Bit(w, LAY_ATTR_CLEAR);
    tclip = Bit(w, LAY_ATTR_OVERFLOW);
    const TYlayAttr back = w & LAY_ATTR_BACK_MASK;
    // A combination of background bits that is not in kFill reads as 1, so turning the attributes
    // back into a word would lose it. The frame below works the same way.
    fill = back == 0 ? 1 : ValueOf(kFill, back, 1);
    autosize = Bit(w, LAY_ATTR_AUTO);
    autoline = Bit(w, LAY_ATTR_AUTOLINE);
    const TYlayAttr fr = w & LAY_ATTR_FRAME_MASK;
    frame = fr == 0 ? 1 : ValueOf(kFrame, fr, 1);
    stil0 = Bit(w, kStil[0]);
    stil1 = Bit(w, kStil[1]);
    stil2 = Bit(w, kStil[2]);
    stil3 = Bit(w, kStil[3]);
    // The same four bits were just read as stil0 to stil3. For a text field 0x5000000 gives stil0
    // = 1, stil2 = 1 and leading = 5.
    if (IsTextKind(kind)) leading = static_cast<std::int32_t>((w >> 24) & 15);
    stil4 = Bit(w, kStil[4]);
    stil5 = Bit(w, kStil[5]);
    if (IsTextKind(kind)) {
        ueberl = stil4;
        unterl = stil5;
    }
    clip = Bit(w, LAY_ATTR_NOCLIP);
    return clip;
}

// ---------------------------------------------------------------------------
// CLayoutField
// ---------------------------------------------------------------------------
CLayoutField::CLayoutField(CLabel* owner, std::int32_t left, std::int32_t top, std::int32_t right,
                           std::int32_t bottom, std::int32_t id)
    : owner_(owner), id_(id) {
    // Corners may come in either order; after the swaps left <= right and top <= bottom, the same
    // rule SetRectUm keeps.
    if (right < left) std::swap(left, right);
    if (bottom < top) std::swap(top, bottom);
    attrs_.rect = CLayoutRect{left, top, right, bottom};
}

CLayoutField::~CLayoutField() {
    // The pointers are only dropped; neither the Kel field nor the label is freed here.
    kelField_ = nullptr;
    owner_ = nullptr;
}

// Converts each edge by itself, so fields sharing an edge in um share it in dots, while a width
// may differ by a dot. With dpm 8000, edges 60 and 190 um become 0 and 2, though 130 um alone is 1
// dot.
CLayoutRect CLayoutField::GetRectDots() const {
    if (owner_ == nullptr || owner_->GetAttrs() == nullptr) return {};
    const std::uint32_t dpm = owner_->GetAttrs()->dpm;
    const CLayoutRect& r = attrs_.rect;
    return {LabelUmToDots(r.left, dpm), LabelUmToDots(r.top, dpm), LabelUmToDots(r.right, dpm),
            LabelUmToDots(r.bottom, dpm)};
}

CLayoutRect CLayoutField::GetRectUm() const { return attrs_.rect; }

namespace layoutfield {
std::int16_t Coord(std::int32_t v) {
    // Clamps before narrowing; a plain cast would wrap 40000 to -25536 and move the edge to the
    // other side.
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, GR_COORD_MIN, GR_COORD_MAX));
}
}  // namespace layoutfield

void CLayoutField::SetRectUm(const CLayoutRect& rect) {
    CLayoutRect r = rect;
    if (r.right < r.left) std::swap(r.left, r.right);
    if (r.bottom < r.top) std::swap(r.top, r.bottom);
    // Must be stored before GetRectDots below, which converts attrs_.rect. Without a Kel field the
    // rectangle just waits here for CreateKelFieldOfKind.
    attrs_.rect = r;
    if (kelField_ == nullptr) return;
    const CLayoutRect d = GetRectDots();
    using layoutfield::Coord;
    PrintcoreLayFeldRectSet(kelField_, Coord(d.left), Coord(d.top), Coord(d.right), Coord(d.bottom));
}

void CLayoutField::ApplyAttrs(const CLayoutFieldAttrs* source) {
    using namespace layoutfield;
    if (kelField_ == nullptr) return;
    // Without a source the field's own attributes are sent again, which is how a newly created Kel
    // field receives them.
    const CLayoutFieldAttrs& src = source != nullptr ? *source : attrs_;
    CLayoutFieldAttrs& own = attrs_;
    TYlayForm* f = kelField_;
    // Each attribute reaches the Kel field only when both the source and the
    // field's own value apply; the value is then kept as the field's own.
    auto take = [&](CLayoutFieldAttrs::Member m) -> const std::int32_t* {
        if (src.*m == LAYOUT_ATTR_NA || own.*m == LAYOUT_ATTR_NA) return nullptr;
        own.*m = src.*m;
        return &(own.*m);
    };
    auto listed = [&](CLayoutFieldAttrs::Member m, auto setter, const auto& table) {
        if (const std::int32_t* v = take(m)) {
            TYlayAttr bits = 0;
            // An unlisted value, such as rotation 3, is kept as the field's own but not sent, so
            // Kel keeps its earlier bits.
            if (BitsOf(table, *v, &bits)) setter(f, bits);
        }
    };
    auto flag = [&](CLayoutFieldAttrs::Member m, auto setter, TYlayAttr bit) {
        if (const std::int32_t* v = take(m)) {
            // Only 0 and 1 reach Kel; another number is stored without a call, whereas ToKelAttr
            // treats a nonzero value as on.
            if (*v == 0) setter(f, 0);
            if (*v == 1) setter(f, bit);
        }
    };
    if (const std::int32_t* v = take(&CLayoutFieldAttrs::bidi)) PrintcoreLayFeldBidiSet(f, *v);
    listed(&CLayoutFieldAttrs::inset, PrintcoreLayFeldInsetSet, kInset);
    listed(&CLayoutFieldAttrs::rotation, PrintcoreLayFeldRotationSet, kRotation);
    listed(&CLayoutFieldAttrs::fill, PrintcoreLayFeldFillSet, kFill);
    // Frame bypasses listed because value 1 is not in kFrame: it must still send 0 bits so that an
    // existing frame is removed.
    if (const std::int32_t* v = take(&CLayoutFieldAttrs::frame)) PrintcoreLayFeldFrameSet(f, BitsOr0(kFrame, *v));
    listed(&CLayoutFieldAttrs::adjustH, PrintcoreLayFeldAdjustHSet, kAdjustH);
    listed(&CLayoutFieldAttrs::adjustV, PrintcoreLayFeldAdjustVSet, kAdjustV);
    if (const std::int32_t* v = take(&CLayoutFieldAttrs::font)) PrintcoreLayFeldFontSet(f, *v);
    if (const std::int32_t* v = take(&CLayoutFieldAttrs::size)) PrintcoreLayFeldSizeSet(f, *v);
    if (const std::int32_t* v = take(&CLayoutFieldAttrs::pattern)) PrintcoreLayFeldPatternSet(f, *v);
    flag(&CLayoutFieldAttrs::autoline, PrintcoreLayFeldAutoLineSet, LAY_ATTR_AUTOLINE);
    flag(&CLayoutFieldAttrs::autosize, PrintcoreLayFeldAutoSizeSet, LAY_ATTR_AUTO);
    flag(&CLayoutFieldAttrs::stil0, PrintcoreLayFeldStil0Set, kStil[0]);
    flag(&CLayoutFieldAttrs::stil1, PrintcoreLayFeldStil1Set, kStil[1]);
    flag(&CLayoutFieldAttrs::stil2, PrintcoreLayFeldStil2Set, kStil[2]);
    flag(&CLayoutFieldAttrs::stil3, PrintcoreLayFeldStil3Set, kStil[3]);
    flag(&CLayoutFieldAttrs::stil4, PrintcoreLayFeldStil4Set, kStil[4]);
    flag(&CLayoutFieldAttrs::stil5, PrintcoreLayFeldStil5Set, kStil[5]);
    flag(&CLayoutFieldAttrs::clear, PrintcoreLayFeldClearSet, PRINTCORE_FIELD_ATTR_CLEAR);
    flag(&CLayoutFieldAttrs::fclear, PrintcoreLayFeldFClearSet, LAY_ATTR_CLEAR);
    flag(&CLayoutFieldAttrs::clip, PrintcoreLayFeldClipSet, LAY_ATTR_NOCLIP);
    flag(&CLayoutFieldAttrs::tclip, PrintcoreLayFeldTClipSet, LAY_ATTR_OVERFLOW);
    if (const std::int32_t* v = take(&CLayoutFieldAttrs::bold)) PrintcoreLayFeldBoldSet(f, *v);
    // Runs after stil4 and writes the same bit, so an applicable ueberl has the last word: stil4 =
    // 1 with ueberl = 0 ends with the bit off. unterl does the same to stil5.
    flag(&CLayoutFieldAttrs::ueberl, PrintcoreLayFeldStil4Set, kStil[4]);
    flag(&CLayoutFieldAttrs::unterl, PrintcoreLayFeldStil5Set, kStil[5]);
    if (const std::int32_t* v = take(&CLayoutFieldAttrs::leading)) {
        // Sent last, over the bits of stil0 to stil3, so an applicable leading replaces what those
        // flags set. Numbers outside 0..15 are not sent, while ToKelAttr cuts them to four bits.
        if (*v >= 0 && *v <= 15) PrintcoreLayFeldLeadingSet(f, *v);
    }
}

void CLayoutField::SetEnabled(bool on) {
    enabled_ = on;
    // The Kel bit has the opposite sense, hence the negation.
    PrintcoreLayFeldStatusSet(kelField_, LAY_FSTAT_DISABLE, !on);
}

void CLayoutField::MarkModified(bool on) {
    if (on) {
        PrintcoreLayFeldStatusSet(kelField_, LAY_FSTAT_MODIF | LAY_FSTAT_MODIFALL, true);
    } else {
        // Clears only LAY_FSTAT_MODIFALL; LAY_FSTAT_MODIF, set together with it above, stays set.
        PrintcoreLayFeldStatusSet(kelField_, LAY_FSTAT_MODIFALL, false);
    }
}

void CLayoutField::HandTextToKel(const CQnString& text, PrintcoreLayFeldContent content) {
    // Kel is given a pointer that the caller must keep alive, so it has to come from the field's
    // own text_, not from the argument.
    text_ = text;
    content.text = text_.GetText();
    // Starts at 0 because a textBytes of 0 means the length is not known and has to be measured.
    std::uint32_t bytes = 0;
    text_.GetSize(bytes);
    content.textBytes = bytes;
    PrintcoreLayFeldDataSet(kelField_, content);
}

void CLayoutField::CreateKelFieldOfKind() {
    if (owner_ == nullptr) return;
    using layoutfield::Coord;
    // The request carries position and kind only; its attributes stay 0 and are set by ApplyAttrs
    // at the end.
    const CLayoutRect d = GetRectDots();
    PrintcoreLayFeldCreateRequest request;
    request.layout = owner_->GetLayout();
    request.kind = GetKind();
    request.left = Coord(d.left);
    request.top = Coord(d.top);
    request.right = Coord(d.right);
    request.bottom = Coord(d.bottom);
    TYlayForm* created = nullptr;
    // On failure kelField_ keeps its old value, and neither content nor attributes are sent.
    if (PrintcoreLayFeldCreate(request, &created) != KEL_OK || created == nullptr) return;
    // Has to be set before the two calls below: ApplyAttrs returns at once while kelField_ is
    // null.
    kelField_ = created;
    UpdateData();
    ApplyAttrs();
}
