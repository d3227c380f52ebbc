// The field classes: one per kind of Kel layout field. Each creates the Kel
// field of its kind in its label's layout (when the label has one), owns a
// data object of its kind, sets the attributes its kind uses and hands the
// data to its Kel field.
//
// Every constructor takes (label, left, top, right, bottom in um, id, data or
// null); given data is copied (the caller keeps its own object), null data
// gives the kind's default data.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "printcore/engine/label/field_data.h"
#include "printcore/engine/label/layout_field.h"

// Makes a field of the class for the kind (1, 2, 4, 6, 7, 10, 11, 28, 40)
// with a copy of the data (or the default data); null for any other kind and
// for data of another kind. The field belongs to the caller until a label
// accepts it.
std::unique_ptr<CLayoutField> CreateLayoutField(CLabel* label, std::int16_t kind, std::int32_t left,
                                                std::int32_t top, std::int32_t right, std::int32_t bottom,
                                                std::int32_t id, const CKelLayFieldData* data);

class CLayoutFieldLine : public CLayoutField {
public:
    CLayoutFieldLine(CLabel* label, std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                     std::int32_t id, const CKelLayFieldLineData* data);
    std::int16_t GetKind() const override { return 1; }
    void CreateKelField() override { CreateKelFieldOfKind(); }
    void UpdateData() override;  // activates the Kel field
};

class CLayoutFieldRect : public CLayoutField {
public:
    CLayoutFieldRect(CLabel* label, std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                     std::int32_t id, const CKelLayFieldRectData* data);
    std::int16_t GetKind() const override { return 2; }
    void CreateKelField() override { CreateKelFieldOfKind(); }
    void UpdateData() override;  // activates the Kel field
};

class CLayoutFieldText : public CLayoutField {
public:
    // Default text "text".
    CLayoutFieldText(CLabel* label, std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                     std::int32_t id, const CKelLayFieldTextData* data);
    std::int16_t GetKind() const override { return 4; }
    void CreateKelField() override { CreateKelFieldOfKind(); }
    void UpdateData() override;
};

class CLayoutFieldSimpleText : public CLayoutField {
public:
    // Default text "simple text".
    CLayoutFieldSimpleText(CLabel* label, std::int32_t left, std::int32_t top, std::int32_t right,
                           std::int32_t bottom, std::int32_t id, const CKelLayFieldSimpleTextData* data);
    std::int16_t GetKind() const override { return 11; }
    void CreateKelField() override { CreateKelFieldOfKind(); }
    void UpdateData() override;
};

// A positioned holder of a text and a time; Kel draws nothing for it.
class CLayoutFieldStat : public CLayoutField {
public:
    CLayoutFieldStat(CLabel* label, std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                     std::int32_t id, const CKelLayFieldStatData* data);
    std::int16_t GetKind() const override { return 28; }
    void CreateKelField() override { CreateKelFieldOfKind(); }
    void UpdateData() override;
};

class CLayoutFieldClock : public CLayoutField {
public:
    // Default: the current local time and the text "clock".
    CLayoutFieldClock(CLabel* label, std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                      std::int32_t id, const CKelLayFieldClockData* data);
    std::int16_t GetKind() const override { return 40; }
    void CreateKelField() override { CreateKelFieldOfKind(); }
    void UpdateData() override;
};

class CLayoutFieldIcon : public CLayoutField {
public:
    CLayoutFieldIcon(CLabel* label, std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                     std::int32_t id, const CKelLayFieldIconData* data);
    std::int16_t GetKind() const override { return 7; }
    void CreateKelField() override { CreateKelFieldOfKind(); }
    // The data's logo, else the blank logo (1 x 1, no dot).
    void UpdateData() override;
    // 0 without data or without logo and resource id; else the base result.
    std::int32_t Prepare() override;

    // The bytes the Kel field shows (a copy the field keeps alive).
    const std::vector<std::uint8_t>& GetShownLogo() const { return shown_; }

private:
    std::vector<std::uint8_t> shown_;
};

class CLayoutFieldRgn : public CLayoutField {
public:
    CLayoutFieldRgn(CLabel* label, std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                    std::int32_t id, const CKelLayFieldRgnData* data);
    std::int16_t GetKind() const override { return 10; }
    void CreateKelField() override { CreateKelFieldOfKind(); }
    void UpdateData() override;  // the region shape numbered by the data
};

class CLayoutFieldCode : public CLayoutField {
public:
    // Default: EAN-13 "1234326056090", 2-dot modules, automatic height,
    // flags 0x23E1, 80 dots per 10 mm.
    CLayoutFieldCode(CLabel* label, std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                     std::int32_t id, const CKelLayFieldCodeData* data);
    std::int16_t GetKind() const override { return 6; }
    void CreateKelField() override { CreateKelFieldOfKind(); }
    void UpdateData() override;
    // Automatic bar height: with codeHeight 0 the bars get the height at
    // which the whole symbol fills the field's height.
    std::int32_t Prepare() override;
    // The working copy's symbol height in dots (CodeInfo); -1 without copy.
    virtual KelErr GetSymbolHeight(std::uint16_t* height);

    const CKelLayFieldCodeData* GetWorkingCopy() const { return working_.get(); }

private:
    KelErr HandToKel(const CodeParameterBlock& params);
    std::unique_ptr<CKelLayFieldCodeData> working_;
};

// The default barcode flags (TEXT, the four quiet zones, OVFDRAW, NOBAR).
constexpr std::uint32_t LAYOUT_CODE_DEFAULT_FLAGS = 0x23E1;
