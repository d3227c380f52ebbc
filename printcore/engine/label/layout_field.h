// What the engine knows about a label and its fields before the Kel layout
// engine draws them: the label's attributes (CLayoutAttrs), a field's
// attributes (CLayoutFieldAttrs) and the abstract layout field (CLayoutField)
// that owns one Kel field of its label's layout.
//
// Lengths are micrometres (um). A length becomes printer dots with the
// label's DPM (dots per metre): the product and quotient in single precision,
// 0.5 added in double precision, truncated toward zero.
#pragma once

#include <cstdint>
#include <memory>

#include "kel/lay/lay.h"
#include "printcore/engine/label/field_data.h"
#include "printcore/engine/label/label_bridge.h"
#include "quarn/qn_string.h"

class CLabel;

// um -> dots at a resolution in dots per metre.
std::int32_t LabelUmToDots(std::int32_t um, std::uint32_t dpm);

// A rectangle of four 32-bit values (um or dots).
struct CLayoutRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    bool operator==(const CLayoutRect&) const = default;
};

// ---------------------------------------------------------------------------
// Label attributes
// ---------------------------------------------------------------------------
class CLayoutAttrs {
public:
    CLayoutAttrs() = default;
    CLayoutAttrs(const CLayoutAttrs&) = default;
    CLayoutAttrs& operator=(const CLayoutAttrs&) = default;
    virtual ~CLayoutAttrs() = default;

    // Every member but the default marks.
    virtual bool Equals(const CLayoutAttrs& other) const;
    virtual bool NotEquals(const CLayoutAttrs& other) const { return !Equals(other); }
    // raw: FONTPAGE. Else device type 8 maps font pages 0..2 to 0, 3 to 1,
    // 4 to 2, 5 to 3; everything else unchanged.
    virtual std::int16_t GetFontPage(bool raw) const;
    virtual void SetFontPage(std::int32_t value) { fontPage = value; }

    std::int32_t ToDots(std::int32_t um) const { return LabelUmToDots(um, dpm); }

    std::int32_t deviceType = 0;      // DEVICE_TYPE
    std::uint32_t dpm = 8000;         // DPM
    bool reversion = false;           // REVERSION: no DISTANCE extension, no head offset
    bool posXDefault = true;
    std::int32_t posX = 0;            // POS_X, um
    std::int32_t posY = 0;            // POS_Y, um (page-mode vertical position)
    bool posYDefault = true;
    bool labelXDefault = true;
    std::int32_t labelX = 0;          // LABEL_X, um
    bool labelYDefault = true;
    std::int32_t labelY = 0;          // LABEL_Y, um
    std::int32_t headLength = 9000;   // HEAD_LENGTH, um
    std::int32_t id = 1;              // ID
    CQnString name = "Layout";        // NAME
    std::int32_t formFeed = 0;        // FORM_FEED, um
    std::int32_t distance = 0;        // DISTANCE, um
    std::int32_t sizeX = 80000;       // SIZE_X, um
    std::int32_t sizeY = 60000;       // SIZE_Y, um
    std::int32_t rotation = 1;        // ROTATION as read from the file
    std::int32_t fontPage = 0;        // FONTPAGE
};

// ---------------------------------------------------------------------------
// Field attributes
// ---------------------------------------------------------------------------
// Marks an attribute that does not apply to the field.
constexpr std::int32_t LAYOUT_ATTR_NA = -13;

class CLayoutFieldAttrs {
public:
    // Every attribute -13; withDefaults then sets ROTATION 1, STIL1 1,
    // STIL2 0, ADJUST_H 1, ADJUST_V 1, FILL 1, FRAME 1, AUTOLINE 1,
    // AUTOSIZE 0, PATTERN 0, LEADING 0, UEBERL 0, UNTERL 0, BIDI 0.
    explicit CLayoutFieldAttrs(bool withDefaults);
    CLayoutFieldAttrs(const CLayoutFieldAttrs&) = default;
    CLayoutFieldAttrs& operator=(const CLayoutFieldAttrs&) = default;
    virtual ~CLayoutFieldAttrs() = default;

    // The Kel attribute word of the attributes.
    virtual TYlayAttr ToKelAttr() const;
    // Sets the attributes from a word (BIDI, FONT, SIZE, BOLD and PATTERN
    // stay); kind 4 and 11 also read LEADING, UEBERL and UNTERL. Returns CLIP.
    virtual std::int32_t FromKelAttr(TYlayAttr word, std::int16_t kind);

    std::int32_t bidi;
    std::int32_t rotation;   // 1, 2, 4, 8
    std::int32_t clear;
    std::int32_t inset;      // 1, 2, 4
    std::int32_t adjustH;    // 1 left, 2 centre, 4 right
    std::int32_t adjustV;    // 1 top, 2 centre, 4 bottom
    std::int32_t fclear;
    std::int32_t tclip;
    std::int32_t fill;       // 1, 2, 4, 8, 16
    std::int32_t autosize;
    std::int32_t autoline;
    std::int32_t frame;      // 1, 2, 4, 8, 16, 32
    std::int32_t stil0;
    std::int32_t stil1;
    std::int32_t stil2;
    std::int32_t stil3;
    std::int32_t stil4;
    std::int32_t stil5;
    std::int32_t clip;
    std::int32_t ueberl;     // overline
    std::int32_t unterl;     // underline
    std::int32_t leading;
    std::int32_t font;
    std::int32_t size;
    std::int32_t bold;
    std::int32_t pattern;

    // The 25 attributes other than BIDI, in this order.
    static constexpr int kRefCount = 25;
    using Member = std::int32_t CLayoutFieldAttrs::*;
    static const Member kRefs[kRefCount];

    std::int32_t measure = 0;   // the converter's measure of the field; never applied
    CLayoutRect rect;           // um
};

// ---------------------------------------------------------------------------
// Layout field
// ---------------------------------------------------------------------------
class CLayoutField {
public:
    CLayoutField(CLabel* owner, std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                 std::int32_t id);
    CLayoutField(const CLayoutField&) = delete;
    CLayoutField& operator=(const CLayoutField&) = delete;
    // The Kel field is left to the Kel layout (freed with it).
    virtual ~CLayoutField();

    virtual std::int16_t GetKind() const = 0;
    virtual void CreateKelField() = 0;
    // Forgets the Kel field without any Kel call.
    virtual void Detach() { kelField_ = nullptr; }
    // The field owns the new data (data of another kind is shown as none).
    virtual void SetData(std::unique_ptr<CKelLayFieldData> data) { data_ = std::move(data); }
    virtual CKelLayFieldData* GetData() const { return data_.get(); }
    virtual CLayoutFieldAttrs* GetAttrs() const { return &attrs_; }
    virtual std::int32_t GetId() const { return id_; }
    // (0, 0, 0, 0) without owner.
    virtual CLayoutRect GetRectDots() const;
    virtual CLayoutRect GetRectUm() const;
    // Normalises (left <= right, top <= bottom), stores, moves the Kel field.
    virtual void SetRectUm(const CLayoutRect& rect);
    // Applies the source's attributes (null: the field's own) to the Kel
    // field; attributes the field's kind leaves at -13 never reach it.
    virtual void ApplyAttrs(const CLayoutFieldAttrs* source = nullptr);
    virtual void UpdateData() {}
    // 0 when the Kel field exists, else -1.
    virtual std::int32_t Prepare() { return kelField_ != nullptr ? 0 : -1; }

    // DISABLE status bit of the Kel field.
    void SetEnabled(bool on);
    bool IsEnabled() const { return enabled_; }
    // on: MODIF and MODIFALL; off: clears MODIFALL.
    void MarkModified(bool on);

    TYlayForm* GetKelField() const { return kelField_; }
    CLabel* GetOwner() const { return owner_; }
    const CQnString& GetText() const { return text_; }

protected:
    // The common Kel field creation: kind, rectangle in dots, attribute
    // word 0x4 (| MEM for barcode, static and clock), then UpdateData and
    // ApplyAttrs when the field got its Kel field.
    void CreateKelFieldOfKind();
    void SetKelField(TYlayForm* field) { kelField_ = field; }
    // Keeps the text alive in the field and hands its bytes, with the rest
    // of the content, to the Kel field.
    void HandTextToKel(const CQnString& text, PrintcoreLayFeldContent content = {});

private:
    // Held in the field: a label of many fields makes and frees one block
    // fewer for each.
    mutable CLayoutFieldAttrs attrs_{false};
    TYlayForm* kelField_ = nullptr;
    CLabel* owner_ = nullptr;
    std::unique_ptr<CKelLayFieldData> data_;
    CQnString text_;
    std::int32_t id_ = 0;
    bool enabled_ = true;
};
