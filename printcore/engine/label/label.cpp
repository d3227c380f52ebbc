// The label: attributes, layout, ordered fields, rendering, bitmap access.
#include "printcore/engine/label/label.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "kel/gr/gr.h"
#include "printcore/engine/label/kel_logo.h"
#include "printcore/engine/label/label_bridge.h"

namespace labelimpl {

// Ids of the fields that ApplyHeadOffset moves down by the label height plus the gap; other ids
// get only the head length taken off.
constexpr std::int32_t kHeadOffsetIds[] = {59, 74};
// The largest signed 16-bit value, set as the layout's bottom in compact mode.
constexpr std::int16_t kCompactBottom = 32767;

// Limits before narrowing to 16 bits. A plain cast would wrap, turning 40000 into -25536. The
// limiting is silent; DotsFit is the check that tells a caller when a size or field lies outside
// the range.
std::int16_t Coord(std::int32_t v) {
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, GR_COORD_MIN, GR_COORD_MAX));
}

bool MovesWithLabel(std::int32_t id) {
    return std::find(std::begin(kHeadOffsetIds), std::end(kHeadOffsetIds), id) != std::end(kHeadOffsetIds);
}

// The field attribute a number reads (GetFieldAttr) and writes (SetFieldAttr).
struct AttrNumber {
    // Attributes are reached through member pointers, so supporting a new number takes a table row
    // and no change in GetFieldAttr or SetFieldAttr.
    std::int32_t number;
    CLayoutFieldAttrs::Member read;
    CLayoutFieldAttrs::Member write;
};
using A = CLayoutFieldAttrs;
// LABEL_ATTR_FRAME and LABEL_ATTR_FRAME2 share one member. LABEL_ATTR_INSET is the one row whose
// read and write members differ.
constexpr AttrNumber kAttrNumbers[] = {
    {LABEL_ATTR_ROTATION, &A::rotation, &A::rotation}, {LABEL_ATTR_CLEAR, &A::clear, &A::clear},
    {LABEL_ATTR_INSET, &A::adjustH, &A::inset},        {LABEL_ATTR_ADJUST_H, &A::adjustH, &A::adjustH},
    {LABEL_ATTR_ADJUST_V, &A::adjustV, &A::adjustV},   {LABEL_ATTR_FCLEAR, &A::fclear, &A::fclear},
    {LABEL_ATTR_FILL, &A::fill, &A::fill},             {LABEL_ATTR_FRAME, &A::frame, &A::frame},
    {LABEL_ATTR_FRAME2, &A::frame, &A::frame},         {LABEL_ATTR_TCLIP, &A::tclip, &A::tclip},
    {LABEL_ATTR_AUTOSIZE, &A::autosize, &A::autosize}, {LABEL_ATTR_AUTOLINE, &A::autoline, &A::autoline},
    {LABEL_ATTR_STIL0, &A::stil0, &A::stil0},          {LABEL_ATTR_STIL1, &A::stil1, &A::stil1},
    {LABEL_ATTR_STIL2, &A::stil2, &A::stil2},          {LABEL_ATTR_STIL3, &A::stil3, &A::stil3},
    {LABEL_ATTR_STIL4, &A::stil4, &A::stil4},          {LABEL_ATTR_STIL5, &A::stil5, &A::stil5},
    {LABEL_ATTR_CLIP, &A::clip, &A::clip},             {LABEL_ATTR_BIDI, &A::bidi, &A::bidi},
    {LABEL_ATTR_FONT, &A::font, &A::font},             {LABEL_ATTR_MEASURE, &A::measure, &A::measure},
};

// Null for a number without a row; the callers then leave the value or attribute untouched.
const AttrNumber* FindAttrNumber(std::int32_t number) {
    for (const AttrNumber& a : kAttrNumbers)
        if (a.number == number) return &a;
    return nullptr;
}

// LABEL_X / LABEL_Y clamping: outside 0..size gives 0; beyond the size from
// the origin gives the rest of the size.
std::int32_t ClampExtent(std::int32_t value, std::int32_t origin, std::int32_t size) {
    // Size 100: value 120 gives 0; value 80 from origin 30 would end at 110 and gives 70; value 60
    // from origin 30 stays 60. The sum is taken in 64 bits so that large inputs cannot overflow
    // it.
    if (value > size || value < 0) return 0;
    if (static_cast<std::int64_t>(origin) + value > size) return size - origin;
    return value;
}

}  // namespace labelimpl

// ---------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------
CLabel::CLabel() : attrs_(std::make_unique<CLayoutAttrs>()) {}

// A null position or extent keeps the default value and its default flag; a given one clears the
// flag, even when it equals the default. The order matters: the sizes decide the height of the own
// device, and the device must exist before SetAttrs creates the layout on it.
CLabel::CLabel(std::int32_t width, std::int32_t height, const std::int32_t* posY, const std::int32_t* posX,
               const std::int32_t* labelX, const std::int32_t* labelY, bool ownDevice, const TYlayZgr* sizeTable)
    : attrs_(std::make_unique<CLayoutAttrs>()), sizeTable_(sizeTable) {
    attrs_->sizeX = width;
    attrs_->sizeY = height;
    if (posY != nullptr) {
        attrs_->posY = *posY;
        attrs_->posYDefault = false;
    }
    if (posX != nullptr) {
        attrs_->posX = *posX;
        attrs_->posXDefault = false;
    }
    if (labelX != nullptr) {
        attrs_->labelX = *labelX;
        attrs_->labelXDefault = false;
    }
    if (labelY != nullptr) {
        attrs_->labelY = *labelY;
        attrs_->labelYDefault = false;
    }
    if (ownDevice) {
        // As high as the label and its gap, not the render device's 32767
        // rows: a feed of one line must not zero 2.6 MB.
        std::int32_t rows = attrs_->ToDots(attrs_->sizeY);
        // The gap counts only without reversion, the same rule SetAttrs uses for the layout's
        // bottom, so device and layout agree in height.
        if (!attrs_->reversion) rows += attrs_->ToDots(attrs_->distance);
        rows = std::clamp<std::int32_t>(rows, 1, PRINTCORE_DEVICE_ROWS);
        std::uint16_t id = 0;
        // When this fails, ownsDevice_ stays false and SetAttrs puts the layout on the shared
        // render device instead.
        if (GrDevCreateSimple(labelimpl::Coord(PrintcoreRenderDeviceWidth()), static_cast<std::int16_t>(rows),
                              GR_COLOR_MONO, 0, nullptr, &id) == KEL_OK) {
            deviceId_ = id;
            ownsDevice_ = true;
        }
    }
    // Null keeps the attributes just filled in and only creates the layout. The result is not
    // passed on, so layout_ can still be null after construction.
    SetAttrs(nullptr);
    SetPlacement(true, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The fields are detached and destroyed before FreeLayout, so that none of them still refers to a
// Kel field when the layout goes.
CLabel::~CLabel() {
    if (ownsDevice_) {
        GrDevDispose(deviceId_);
        ownsDevice_ = false;
    }
    for (auto& field : fields_) {
        if (field != nullptr) field->Detach();
        field.reset();
    }
    fields_.clear();
    FreeLayout();
    attrs_.reset();
    maxIconId_ = 0;
    minIconId_ = 0;
}

// Does nothing without a layout, and nulls the pointer afterwards, so a repeated call cannot free
// the layout twice.
void CLabel::FreeLayout() {
    if (layout_ == nullptr) return;
    PrintcoreLayAttrSet(layout_, PRINTCORE_FIELD_ATTR_CLEAR, PRINTCORE_FIELD_ATTR_CLEAR);
    PrintcoreLayFree(layout_);
    layout_ = nullptr;
}

// ---------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------
bool CLabel::SetAttrs(std::unique_ptr<CLayoutAttrs> attrs) {
    if (attrs != nullptr) attrs_ = std::move(attrs);
    PrintcoreLayCreateRequest request;
    request.table = sizeTable_;
    request.right = labelimpl::Coord(attrs_->ToDots(attrs_->sizeX));
    std::int32_t bottom = attrs_->ToDots(attrs_->sizeY);
    if (!attrs_->reversion) bottom += attrs_->ToDots(attrs_->distance);
    request.bottom = labelimpl::Coord(bottom);
    // Checked before the old layout is touched: without a render device the new attributes are
    // already in place, but the old layout and the fields' links to it remain.
    if (!PrintcoreRenderDeviceCreated()) return false;
    if (layout_ != nullptr) {
        // The fields keep their data, attributes and place, but no Kel field.
        for (auto& field : fields_)
            if (field != nullptr) field->Detach();
        FreeLayout();
    }
    // A label's own device goes before the shared one; the choice is made anew for each layout.
    const std::uint16_t device = ownsDevice_ ? deviceId_ : PrintcoreRenderDeviceId();
    TYlayHdr* created = nullptr;
    // By now the old layout has been freed, so a failure here leaves layout_ null and the fields
    // detached.
    if (PrintcoreLayCreate(request, &created, device) != KEL_OK || created == nullptr) return false;
    layout_ = created;
    return true;
}

// Also returns the size and position to their defaults, and rebuilds the layout from them.
bool CLabel::ResetAttrs() { return SetAttrs(std::make_unique<CLayoutAttrs>()); }

bool CLabel::IsReversion() const { return attrs_ != nullptr && attrs_->reversion; }

// ---------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------
bool CLabel::AcceptsField(const CLayoutField* field) const {
    if (field == nullptr) return false;
    const CLayoutRect d = field->GetRectDots();
    return d.right - d.left >= 1 && d.bottom - d.top >= 1;
}

// The pointer is taken by reference so that a refused field stays with the caller; only an
// accepted one is moved from.
bool CLabel::AddField(std::unique_ptr<CLayoutField>& field) {
    if (!AcceptsField(field.get())) return false;
    fields_.push_back(std::move(field));
    return true;
}

// An index at or past the end appends. The position matters beyond drawing order, because lookups
// by id return the last match. Ownership passes as in AddField.
bool CLabel::InsertField(std::size_t index, std::unique_ptr<CLayoutField>& field) {
    if (!AcceptsField(field.get())) return false;
    if (index >= fields_.size()) {
        fields_.push_back(std::move(field));
    } else {
        fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(index), std::move(field));
    }
    return true;
}

// Ids need not be unique: the whole list is walked and the last match wins, so with ids 5, 7, 5 a
// search for 5 gives the third field. Kind 0 matches every kind. The pointer is still owned by the
// label.
CLayoutField* CLabel::FindLast(std::int32_t fieldId, std::int16_t kind) const {
    CLayoutField* found = nullptr;
    for (const auto& field : fields_) {
        if (field == nullptr || field->GetId() != fieldId) continue;
        if (kind != 0 && field->GetKind() != kind) continue;
        found = field.get();
    }
    return found;
}

// *field is left as it was when nothing matches, so the caller has to preset it to tell the cases
// apart.
void CLabel::FindField(std::int32_t fieldId, std::int16_t kind, CLayoutField** field) const {
    if (field == nullptr) return;
    if (CLayoutField* found = FindLast(fieldId, kind)) *field = found;
}

bool CLabel::HasField(std::int32_t fieldId, std::int16_t kind) const { return FindLast(fieldId, kind) != nullptr; }

// The common last step of the setters that change a field's data: data first, then attributes,
// then Prepare. field must not be null; the callers have checked it.
void CLabel::RunUpdateCycle(CLayoutField* field) {
    field->UpdateData();
    field->ApplyAttrs();
    field->Prepare();
}

// A missing field, a field without data and data of another type all end as null in data, so one
// test refuses them all before anything is changed.
bool CLabel::SetIconData(const std::uint8_t* buffer, std::size_t size, std::int32_t fieldId) {
    if (buffer == nullptr || size == 0) return false;
    CLayoutField* field = FindLast(fieldId, PRINTCORE_KIND_ICON);
    auto* data = field != nullptr ? dynamic_cast<CKelLayFieldIconData*>(field->GetData()) : nullptr;
    if (data == nullptr) return false;
    data->SetLogo(buffer, size);
    RunUpdateCycle(field);
    return true;
}

// The file is converted into a temporary first, so a file that fails to convert leaves the field's
// present icon in place.
bool CLabel::SetIconFile(const CQnFilePath& path, std::int32_t fieldId) {
    CKelLayFieldIconData converted;
    if (!converted.SetLogoFile(path)) return false;
    return SetIconData(converted.GetLogo(), converted.GetLogoSize(), fieldId);
}

// Tries the text field with this id first and the simple text field second. Only one is changed,
// even if both exist; a text field whose data has another type does not stop the search.
bool CLabel::SetFieldText(const CQnString& text, std::int32_t fieldId) {
    if (CLayoutField* field = FindLast(fieldId, PRINTCORE_KIND_TEXT)) {
        if (auto* data = dynamic_cast<CKelLayFieldTextData*>(field->GetData())) {
            data->SetText(text);
            RunUpdateCycle(field);
            return true;
        }
    }
    if (CLayoutField* field = FindLast(fieldId, PRINTCORE_KIND_SIMPLETEXT)) {
        if (auto* data = dynamic_cast<CKelLayFieldSimpleTextData*>(field->GetData())) {
            data->SetText(text);
            RunUpdateCycle(field);
            return true;
        }
    }
    return false;
}

// Searches in the same order as SetFieldText and so reads the field that one writes. text is
// unchanged when the result is false.
bool CLabel::GetFieldText(CQnString& text, std::int32_t fieldId) const {
    if (CLayoutField* field = FindLast(fieldId, PRINTCORE_KIND_TEXT)) {
        if (auto* data = dynamic_cast<CKelLayFieldTextData*>(field->GetData())) {
            text = data->GetText();
            return true;
        }
    }
    if (CLayoutField* field = FindLast(fieldId, PRINTCORE_KIND_SIMPLETEXT)) {
        if (auto* data = dynamic_cast<CKelLayFieldSimpleTextData*>(field->GetData())) {
            text = data->GetText();
            return true;
        }
    }
    return false;
}

// Looks at text fields only, not simple text ones; null when there is no such field.
std::shared_ptr<const LayTextResume> CLabel::GetTextRest(std::int32_t fieldId) const {
    const CLayoutField* field = FindLast(fieldId, PRINTCORE_KIND_TEXT);
    return field != nullptr ? PrintcoreLayFeldTextRest(field->GetKelField()) : nullptr;
}

// The position is set directly on the Kel field, so this fails for a field that has none, as after
// SetAttrs has detached the fields. No update cycle is run here.
bool CLabel::SetTextFrom(std::int32_t fieldId, const LayTextResume* from) {
    CLayoutField* field = FindLast(fieldId, PRINTCORE_KIND_TEXT);
    return field != nullptr && field->GetKelField() != nullptr &&
           PrintcoreLayFeldTextFromSet(field->GetKelField(), from) == KEL_OK;
}

// The field keeps its own data object and takes over the contents of code, which stays with the
// caller.
bool CLabel::SetCodeData(const CKelLayFieldCodeData* code, std::int32_t fieldId) {
    CLayoutField* field = FindLast(fieldId, PRINTCORE_KIND_CODE);
    auto* data = field != nullptr ? dynamic_cast<CKelLayFieldCodeData*>(field->GetData()) : nullptr;
    if (data == nullptr || code == nullptr) return false;
    data->Assign(*code);
    RunUpdateCycle(field);
    return true;
}

// False only for null data. The result does not tell whether a field was added; use HasField for
// that.
bool CLabel::AddFieldFromData(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                              std::int32_t fieldId, const CKelLayFieldData* data) {
    if (data == nullptr) return false;
    std::unique_ptr<CLayoutField> field = CreateLayoutField(this, data->GetKind(), left, top, right, bottom, fieldId, data);
    if (field != nullptr) AddField(field);  // a refused field is destroyed here
    return true;
}

// Gives the last field with this id, of any kind, in micrometres. Each output may be null; with -1
// none of them is written.
int CLabel::GetFieldRect(std::int32_t* left, std::int32_t* top, std::int32_t* right, std::int32_t* bottom,
                         std::int32_t fieldId) const {
    const CLayoutField* field = FindLast(fieldId, 0);
    if (field == nullptr) return -1;
    const CLayoutRect r = field->GetRectUm();
    if (left != nullptr) *left = r.left;
    if (top != nullptr) *top = r.top;
    if (right != nullptr) *right = r.right;
    if (bottom != nullptr) *bottom = r.bottom;
    return 0;
}

// Builds a comma-separated list and returns the bytes it needs, including the final 0. Ids 5 and
// 12 give "5,12" and 5. A label without fields gives 1.
std::uint32_t CLabel::GetFieldIdList(char* buffer, std::uint32_t size) const {
    std::uint32_t needed = 1;
    bool first = true;
    for (const auto& field : fields_) {
        if (field == nullptr) continue;
        char text[16];
        const int n = std::snprintf(text, sizeof text, first ? "%ld" : ",%ld", static_cast<long>(field->GetId()));
        first = false;
        // The position of the previous terminating 0, which the next id overwrites.
        const std::uint32_t at = needed - 1;
        needed += static_cast<std::uint32_t>(n);
        // needed keeps growing, so once an id does not fit, no later one does either. A short
        // buffer thus ends with a whole id and a 0, while the return value still gives the full
        // size.
        if (buffer != nullptr && size >= needed) std::memcpy(buffer + at, text, static_cast<std::size_t>(n) + 1);
    }
    return needed;
}

void CLabel::SetFieldEnabled(std::int32_t fieldId, bool enabled) {
    if (CLayoutField* field = FindLast(fieldId, 0)) field->SetEnabled(enabled);
}

// An unknown field or number leaves *value unchanged, so the caller should preset it.
void CLabel::GetFieldAttr(std::int32_t fieldId, std::int32_t number, std::int32_t* value) const {
    const CLayoutField* field = FindLast(fieldId, 0);
    const labelimpl::AttrNumber* a = labelimpl::FindAttrNumber(number);
    if (field == nullptr || a == nullptr || value == nullptr || field->GetAttrs() == nullptr) return;
    *value = field->GetAttrs()->*(a->read);
}

// An unknown number changes no attribute, but the field's present attributes are still applied
// again.
void CLabel::SetFieldAttr(std::int32_t fieldId, std::int32_t number, std::int32_t value) {
    CLayoutField* field = FindLast(fieldId, 0);
    if (field == nullptr || field->GetAttrs() == nullptr) return;
    if (const labelimpl::AttrNumber* a = labelimpl::FindAttrNumber(number)) field->GetAttrs()->*(a->write) = value;
    field->ApplyAttrs();
}

// ---------------------------------------------------------------------------
// Placement, size, head offset, compact mode
// ---------------------------------------------------------------------------
void CLabel::ShiftFields(std::int32_t dx, std::int32_t dy) {
    for (auto& field : fields_) {
        if (field == nullptr) continue;
        CLayoutRect r = field->GetRectUm();
        r.left += dx;
        r.right += dx;
        r.top += dy;
        r.bottom += dy;
        field->SetRectUm(r);
    }
}

// Moves the label's origin and takes the fields along. With keepFields false the old position is
// taken off before the new one is added: posX from 1000 to 3000 moves a field at 5000 to 4000,
// then to 7000. With true the new position is added to the coordinates as they stand, giving 8000.
bool CLabel::SetPlacement(bool keepFields, const std::int32_t* posY, const std::int32_t* posX,
                          const std::int32_t* labelX, const std::int32_t* labelY, const std::int32_t* clampMode) {
    CLayoutAttrs& a = *attrs_;
    if (layout_ != nullptr) {
        TYgrRect r{};
        // Read first so that the left and top edges survive; only right and bottom follow the
        // label size. The gap is not included here, unlike in SetAttrs.
        PrintcoreLayRectGet(layout_, &r);
        r.right = labelimpl::Coord(a.ToDots(a.sizeX));
        r.bottom = labelimpl::Coord(a.ToDots(a.sizeY));
        PrintcoreLayRectSet(layout_, r);
    }
    // Must run before posX and posY are overwritten, as it needs the old position.
    if (!keepFields && (a.posX != 0 || a.posY != 0)) ShiftFields(-a.posX, -a.posY);
    if (posY != nullptr) {
        a.posY = *posY;
        a.posYDefault = false;
    }
    if (posX != nullptr) {
        a.posX = *posX;
        a.posXDefault = false;
    }
    // Comes after posX because the extent is limited against the new position. A null clampMode
    // limits both extents; otherwise an extent is limited only when the mode names its axis.
    if (labelX != nullptr) {
        a.labelXDefault = false;
        a.labelX = clampMode != nullptr && *clampMode != LABEL_CLAMP_X ? *labelX
                                                                       : labelimpl::ClampExtent(*labelX, a.posX, a.sizeX);
    }
    if (labelY != nullptr) {
        a.labelYDefault = false;
        a.labelY = clampMode != nullptr && *clampMode != LABEL_CLAMP_Y ? *labelY
                                                                       : labelimpl::ClampExtent(*labelY, a.posY, a.sizeY);
    }
    if (a.posX != 0 || a.posY != 0) ShiftFields(a.posX, a.posY);
    return true;
}

// Changes the attributes alone. The layout gets the new size with the next SetPlacement or
// SetAttrs.
bool CLabel::SetSizeUm(const std::int32_t* height, const std::int32_t* width) {
    if (height != nullptr) attrs_->sizeY = *height;
    if (width != nullptr) attrs_->sizeX = *width;
    return true;
}

// Only 4 turns the layout, by 180 degrees; every other value sets it upright.
bool CLabel::SetRotation(std::int32_t value) {
    PrintcoreLayAttrSet(layout_, LAY_ATTR_LAGE_MASK, value == 4 ? LAY_ATTR_LAGE180 : LAY_ATTR_LAGE0);
    return true;
}

// Switching on also moves the layout's bottom to 32767. SetPlacement writes the bottom from the
// label height again, so a placement has to come before this call, not after it.
bool CLabel::SetCompact(bool on) {
    if (on) {
        PrintcoreLayAttrSet(layout_, LAY_LATTR_COMPACTV, LAY_LATTR_COMPACTV);
        PrintcoreLayBottomSet(layout_, labelimpl::kCompactBottom);
    } else {
        PrintcoreLayAttrSet(layout_, LAY_LATTR_COMPACTV, 0);
    }
    return true;
}

// Sets autosize on every field, disabled ones included, and overwrites what was there: switching
// off gives 0, not the earlier value. Prepare is not run, unlike in RunUpdateCycle.
bool CLabel::SetCompactAll(bool on) {
    SetCompact(on);
    for (auto& field : fields_) {
        if (field == nullptr) continue;
        field->UpdateData();
        field->GetAttrs()->autosize = on ? 1 : 0;
        field->ApplyAttrs();
    }
    return true;
}

// Converts field positions to the head's point of view. The shifts are added to the stored
// rectangles, so a second call moves everything again; call it once per placement.
void CLabel::ApplyHeadOffset(bool extend) {
    CLayoutAttrs& a = *attrs_;
    for (auto& field : fields_) {
        if (field == nullptr) continue;
        // Height 50000, gap 3000, head length 10000: fields 59 and 74 move by 53000 - 10000 =
        // 43000, the others by -10000. With reversion nothing moves.
        const std::int32_t shift =
            a.reversion ? 0 : (labelimpl::MovesWithLabel(field->GetId()) ? a.sizeY + a.distance : 0) - a.headLength;
        CLayoutRect r = field->GetRectUm();
        r.top += shift;
        r.bottom += shift;
        field->SetRectUm(r);
    }
    // Lengthens the layout by the gap in dots and labelY by the same gap in micrometres. This too
    // adds up over repeated calls.
    if (extend && !a.reversion) {
        if (layout_ != nullptr) {
            TYgrRect r{};
            PrintcoreLayRectGet(layout_, &r);
            r.bottom = labelimpl::Coord(r.bottom + a.ToDots(a.distance));
            PrintcoreLayRectSet(layout_, r);
        }
        a.labelY += a.distance;
    }
}

// Finds sizes that Coord would otherwise cut silently. The first problem ends the check: length,
// then width, then the fields in list order. why may be null and is written only on refusal.
bool CLabel::DotsFit(CQnString* why) const {
    const auto refuse = [why](const std::string& text) {
        if (why != nullptr) *why = text.c_str();
        return false;
    };
    const std::string most = std::to_string(GR_COORD_MAX);
    if (attrs_ != nullptr) {
        const std::int64_t width = attrs_->ToDots(attrs_->sizeX);
        std::int64_t length = attrs_->ToDots(attrs_->sizeY);
        // Counts the gap as SetAttrs does, so a label that fits by itself can be refused because
        // of its gap.
        if (!attrs_->reversion) length += attrs_->ToDots(attrs_->distance);
        if (length > GR_COORD_MAX)
            return refuse("the label is " + std::to_string(length) + " dots long, a label holds at most " + most);
        if (width > GR_COORD_MAX)
            return refuse("the label is " + std::to_string(width) + " dots wide, a label holds at most " + most);
    }
    for (const auto& field : fields_) {
        if (field == nullptr) continue;
        const CLayoutRect d = field->GetRectDots();
        for (const std::int32_t v : {d.left, d.top, d.right, d.bottom}) {
            if (v >= GR_COORD_MIN && v <= GR_COORD_MAX) continue;
            // The axis is told by comparing values. If a top edge happens to equal the right edge,
            // "across" is still true, since the right edge is then out of range too.
            const bool across = v == d.left || v == d.right;
            return refuse("field " + std::to_string(field->GetId()) + " reaches " + std::to_string(v) + " dots " +
                          (across ? "across" : "down") + " the label, a label holds at most " + most);
        }
    }
    return true;
}

std::int32_t CLabel::GetHeadLength() const { return attrs_ != nullptr ? attrs_->headLength : -1; }

namespace labelimpl {
// With a null value it only answers whether there are attributes.
bool DotsOf(const CLayoutAttrs* attrs, std::int32_t um, std::int32_t* value) {
    if (attrs == nullptr) return false;
    if (value != nullptr) *value = attrs->ToDots(um);
    return true;
}
}  // namespace labelimpl

// attrs_ is tested here as well because attrs_->sizeX is evaluated before DotsOf can make its own
// test. The other getters below do the same.
bool CLabel::GetWidthDots(std::int32_t* v) const { return attrs_ && labelimpl::DotsOf(attrs_.get(), attrs_->sizeX, v); }
bool CLabel::GetHeightDots(std::int32_t* v) const { return attrs_ && labelimpl::DotsOf(attrs_.get(), attrs_->sizeY, v); }
bool CLabel::GetPosYDots(std::int32_t* v) const { return attrs_ && labelimpl::DotsOf(attrs_.get(), attrs_->posY, v); }
bool CLabel::GetDistanceDots(std::int32_t* v) const {
    return attrs_ && labelimpl::DotsOf(attrs_.get(), attrs_->distance, v);
}
bool CLabel::GetFormFeedDots(std::int32_t* v) const {
    return attrs_ && labelimpl::DotsOf(attrs_.get(), attrs_->formFeed, v);
}

// ---------------------------------------------------------------------------
// Icon register
// ---------------------------------------------------------------------------
void CLabel::RegisterIcon(std::uint32_t resourceId, std::int32_t fieldId) {
    iconRegister_.Set(fieldId, resourceId);
    // 0 stands for no icon registered yet, so the first id always becomes the minimum. Ids 7 and
    // then 3 give a range of 3 to 7.
    if (minIconId_ == 0 || minIconId_ > fieldId) minIconId_ = fieldId;
    if (maxIconId_ < fieldId) maxIconId_ = fieldId;
}

bool CLabel::GetRegisteredIcon(std::uint32_t* resourceId, std::int32_t fieldId) const {
    // Read into a local so that *resourceId stays unchanged for an unregistered field. A null
    // resourceId just asks whether there is an entry.
    std::uint32_t value = 0;
    if (iconRegister_.Get(fieldId, value) != QN_OK) return false;
    if (resourceId != nullptr) *resourceId = value;
    return true;
}

// ---------------------------------------------------------------------------
// Rendering and the bitmap
// ---------------------------------------------------------------------------
KelErr CLabel::Render(std::uintptr_t value, TYlayRenderCb callback) { return RenderLayout(value, callback); }

// Marks each enabled field as modified before rendering; Render leaves the marks as they are.
// Disabled fields are not marked.
KelErr CLabel::RenderAll(std::uintptr_t value, TYlayRenderCb callback) {
    for (auto& field : fields_)
        if (field != nullptr && field->IsEnabled()) field->MarkModified(true);
    return RenderLayout(value, callback);
}

// Fields that are disabled or have no Kel field are passed over, so a label without fields gives
// true.
bool CLabel::EnabledFieldsMarked() const {
    for (const auto& field : fields_)
        if (field != nullptr && field->IsEnabled() && field->GetKelField() != nullptr &&
            !PrintcoreLayFeldStatusHas(field->GetKelField(), LAY_FSTAT_MODIF | LAY_FSTAT_MODIFALL))
            return false;
    return true;
}

KelErr CLabel::RenderLayout(std::uintptr_t value, TYlayRenderCb callback) {
    return PrintcoreLayRender(layout_, value, callback);
}

// Returns the bytes the bitmap takes, or 0 when there is none, for both uses: asking for the size
// and copying. A buffer that is too small gets nothing and the result is the same count, so the
// caller has to compare it with its own size.
std::uint32_t CLabel::GetBitmap(std::uint8_t* buffer, std::uint32_t size) const {
    TYgrBitMap info{};
    if (!PrintcoreLayDevInfoGet(&info, layout_)) return 0;
    const TYgrRect& b = info.bounds;
    // Also keeps width - 1 below from wrapping around, as the sizes are unsigned.
    if (b.left >= b.right || b.top >= b.bottom) return 0;
    const std::uint32_t width = static_cast<std::uint32_t>(b.right - b.left);
    const std::uint32_t rows = static_cast<std::uint32_t>(b.bottom - b.top);
    // Rows are packed to whole bytes, not to words as in a logo: width 10 gives 2 bytes, width 17
    // gives 3.
    const std::uint32_t rowLength = (width - 1) / 8 + 1;
    const std::uint32_t count = rows * rowLength;
    if (buffer == nullptr || size < count || info.baseAddr == nullptr || info.rowBytes <= 0) return count;
    const auto srcRowBytes = static_cast<std::uint32_t>(info.rowBytes);
    // Device rows top to bottom - 1, the columns left to right - 1; the
    // padding bits of each row's last byte and the rest of the buffer are 0.
    std::memset(buffer + count, 0, size - count);
    // Width 13 uses 5 bits of its last byte: 0xFF00 >> 5 = 0x7F8, low byte 0xF8.
    const std::uint8_t tailMask = static_cast<std::uint8_t>(0xFF00u >> (((width - 1) & 7) + 1));
    // One block copy is enough only when the row lengths agree and no row has padding bits to
    // clear.
    if (srcRowBytes == rowLength && tailMask == 0xFF) {
        std::memcpy(buffer, info.baseAddr, count);
        return count;
    }
    // Device rows may be longer or shorter than the packed ones; a shorter one is filled up with
    // 0.
    const std::uint32_t copyBytes = std::min(rowLength, srcRowBytes);
    for (std::uint32_t y = 0; y < rows; ++y) {
        std::uint8_t* out = buffer + static_cast<std::size_t>(y) * rowLength;
        std::memcpy(out, info.baseAddr + static_cast<std::size_t>(y) * srcRowBytes, copyBytes);
        if (copyBytes < rowLength) std::memset(out + copyBytes, 0, rowLength - copyBytes);
        out[rowLength - 1] &= tailMask;
    }
    return count;
}

bool CLabel::SaveBitmap(const CQnString& path) const {
    const std::uint32_t size = GetBitmap(nullptr, 0);
    if (size == 0) return false;
    std::vector<std::uint8_t> bits(size);
    // Both calls must agree on the size, otherwise the rows would not match the bounds read next.
    if (GetBitmap(bits.data(), size) != size) return false;
    TYgrBitMap info{};
    PrintcoreLayDevInfoGet(&info, layout_);
    const std::int32_t width = info.bounds.right - info.bounds.left;
    // Saves at most LABEL_SAVE_ROWS rows, counted from the top; further rows are left out.
    const std::int32_t rows = std::min(LABEL_SAVE_ROWS, static_cast<std::int32_t>(info.bounds.bottom - info.bounds.top));
    // The row length has to follow the same formula as rowLength in GetBitmap, or the rows would
    // be read shifted.
    return SaveMonoBitmap(path, bits.data(), width, rows, (width - 1) / 8 + 1);
}

// ---------------------------------------------------------------------------
// Versions
// ---------------------------------------------------------------------------
CQnString GetLabelLibVersion(const CQnString& name) {
    // An empty name stands for "bldlib"; an unknown one gives an empty string.
    if (name.IsEmpty() || std::strcmp(name.GetText(), "bldlib") == 0) return "01.0014";
    if (std::strcmp(name.GetText(), "keliconlib") == 0) return KelIconLibVersion();
    return CQnString();
}

// Gives "bldlib:01.0014,keliconlib:01.0004", taking both numbers from GetLabelLibVersion so that
// they are kept in one place.
CQnString GetLabelLibVersions() {
    CQnString out = "bldlib:";
    out += GetLabelLibVersion("bldlib");
    out += ",keliconlib:";
    out += GetLabelLibVersion("keliconlib");
    return out;
}
