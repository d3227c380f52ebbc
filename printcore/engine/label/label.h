// The engine's unit of printing: one Kel layout on a graphics device, the
// label's attributes (size in um, resolution, placement) and an ordered list
// of layout fields, each owning one Kel field of the layout.
//
// A label never talks to the printer: rendering hands the layout to the Kel
// renderer with the caller's band callback. Labels have no lock: the engine
// uses them only under its global render lock.
//
// Searches walk the whole field list and keep the last match, so of two
// fields with one id the later one wins.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kel/lay/lay.h"
#include "printcore/engine/label/field_data.h"
#include "printcore/engine/label/layout_field.h"
#include "printcore/engine/label/layout_fields.h"
#include "quarn/qn_containers.h"
#include "quarn/qn_filepath.h"
#include "quarn/qn_string.h"

// Field attribute numbers of GetFieldAttr / SetFieldAttr.
enum LabelFieldAttrNumber : std::int32_t {
    LABEL_ATTR_ROTATION = 0,
    LABEL_ATTR_CLEAR = 2,
    LABEL_ATTR_INSET = 3,        // written as INSET, read as ADJUST_H
    LABEL_ATTR_ADJUST_H = 7,
    LABEL_ATTR_ADJUST_V = 9,
    LABEL_ATTR_FCLEAR = 11,
    LABEL_ATTR_FILL = 12,
    LABEL_ATTR_FRAME = 13,
    LABEL_ATTR_TCLIP = 15,
    LABEL_ATTR_AUTOSIZE = 18,
    LABEL_ATTR_AUTOLINE = 19,
    LABEL_ATTR_STIL0 = 24,
    LABEL_ATTR_STIL1 = 25,
    LABEL_ATTR_STIL2 = 26,
    LABEL_ATTR_STIL3 = 27,
    LABEL_ATTR_STIL4 = 28,
    LABEL_ATTR_STIL5 = 29,
    LABEL_ATTR_CLIP = 31,
    LABEL_ATTR_BIDI = 32,
    LABEL_ATTR_FRAME2 = 100,
    LABEL_ATTR_FONT = 101,
    LABEL_ATTR_MEASURE = 102,
};

// SetPlacement clamp modes: 1 clamps LABEL_X, 2 clamps LABEL_Y; any other
// given mode stores the value unclamped.
constexpr std::int32_t LABEL_CLAMP_X = 1;
constexpr std::int32_t LABEL_CLAMP_Y = 2;

// Rows SaveBitmap writes at most (300 mm at 8 dots per mm).
constexpr std::int32_t LABEL_SAVE_ROWS = 2400;

class CLabel {
public:
    // Empty label: default attributes, no layout (it comes with SetAttrs).
    CLabel();
    // A label of width x height um; each given pointer sets POS_Y, POS_X,
    // LABEL_X, LABEL_Y; ownDevice: the label draws on a device of its own
    // (render device width, as high as the label and its gap, at most 32767
    // dots). Creates the layout when the
    // engine's render device exists. sizeTable: the character-size table of
    // the layout (kept by the caller for the label's life), null for the
    // built-in one.
    CLabel(std::int32_t width, std::int32_t height, const std::int32_t* posY, const std::int32_t* posX,
           const std::int32_t* labelX, const std::int32_t* labelY, bool ownDevice,
           const TYlayZgr* sizeTable = nullptr);
    CLabel(const CLabel&) = delete;
    CLabel& operator=(const CLabel&) = delete;
    virtual ~CLabel();

    // Replaces the attributes (when given; the label takes them) and creates
    // the layout from them. An existing layout is freed first: its fields are
    // detached (they keep data, attributes and place) and get no Kel field in
    // the new layout. True when the layout was created.
    virtual bool SetAttrs(std::unique_ptr<CLayoutAttrs> attrs);
    // Appends (or inserts before index) a field; false, and the caller keeps
    // the field, for null or a field whose rectangle in dots is empty.
    virtual bool AddField(std::unique_ptr<CLayoutField>& field);
    virtual bool InsertField(std::size_t index, std::unique_ptr<CLayoutField>& field);
    // The last icon field with the id gets a copy of the logo bytes.
    virtual bool SetIconData(const std::uint8_t* buffer, std::size_t size, std::int32_t fieldId);
    // Converts the file; false (field unchanged) when it gives no dots.
    virtual bool SetIconFile(const CQnFilePath& path, std::int32_t fieldId);
    // The last text field with the id, else the last simple-text field.
    virtual bool SetFieldText(const CQnString& text, std::int32_t fieldId);
    virtual bool GetFieldText(CQnString& text, std::int32_t fieldId) const;
    // A text field's text that needed more rows than the label holds: where
    // its last render stopped, null when it printed to its end. The same
    // text in a field of the next label goes on there with SetTextFrom.
    std::shared_ptr<const LayTextResume> GetTextRest(std::int32_t fieldId) const;
    bool SetTextFrom(std::int32_t fieldId, const LayTextResume* from);
    // The last barcode field with the id takes the data.
    virtual bool SetCodeData(const CKelLayFieldCodeData* data, std::int32_t fieldId);
    virtual TYlayHdr* GetLayout() const { return layout_; }
    virtual KelErr Render(std::uintptr_t value, TYlayRenderCb callback);
    // Marks every enabled field modified, then renders the whole layout.
    virtual KelErr RenderAll(std::uintptr_t value, TYlayRenderCb callback);
    // True when every enabled field is marked modified already, so that
    // RenderAll marks nothing new and draws what Render draws.
    bool EnabledFieldsMarked() const;
    // The device bitmap, rows top to bottom, one bit per dot (set = dark);
    // returns the byte count also when nothing was copied.
    virtual std::uint32_t GetBitmap(std::uint8_t* buffer, std::uint32_t size) const;
    // Writes the first min(2400, rows) rows of the device as a 1-bit BMP.
    virtual bool SaveBitmap(const CQnString& path) const;
    // Adds a field of the data's kind with a copy of the data; true also
    // when the factory or AddField refused.
    virtual bool AddFieldFromData(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                                  std::int32_t fieldId, const CKelLayFieldData* data);
    // 0 and the rectangle (um) of the last field with the id; -1 when none.
    virtual int GetFieldRect(std::int32_t* left, std::int32_t* top, std::int32_t* right, std::int32_t* bottom,
                             std::int32_t fieldId) const;
    // Appends "5,12" style ids to a buffer that starts with a zero byte;
    // returns the size needed (1 without fields).
    virtual std::uint32_t GetFieldIdList(char* buffer, std::uint32_t size) const;
    virtual bool HasField(std::int32_t fieldId, std::int16_t kind) const;
    // Moves the fields by the head offset; extend also lengthens the layout.
    virtual void ApplyHeadOffset(bool extend);
    virtual bool IsReversion() const;
    virtual KelErr RenderLayout(std::uintptr_t value, TYlayRenderCb callback);

    // kind 0 = any; *field untouched when none matches.
    void FindField(std::int32_t fieldId, std::int16_t kind, CLayoutField** field) const;
    bool HasFieldOfKind(std::int32_t fieldId, std::int16_t kind) const { return HasField(fieldId, kind); }
    void SetFieldEnabled(std::int32_t fieldId, bool enabled);
    void GetFieldAttr(std::int32_t fieldId, std::int32_t number, std::int32_t* value) const;
    void SetFieldAttr(std::int32_t fieldId, std::int32_t number, std::int32_t value);
    bool ResetAttrs();
    bool SetPlacement(bool keepFields, const std::int32_t* posY, const std::int32_t* posX,
                      const std::int32_t* labelX, const std::int32_t* labelY, const std::int32_t* clampMode);
    bool SetSizeUm(const std::int32_t* height, const std::int32_t* width);
    // Whether the layout and every field lie within the dots a label can
    // address (0 to 32766 each way, as the layout engine's coordinates are
    // 16-bit); when not, why names the first that does not and its size.
    bool DotsFit(CQnString* why) const;
    // 4: 180 degrees; anything else 0.
    bool SetRotation(std::int32_t value);
    bool SetCompact(bool on);
    bool SetCompactAll(bool on);
    std::int32_t GetHeadLength() const;
    bool GetWidthDots(std::int32_t* value) const;
    bool GetHeightDots(std::int32_t* value) const;
    bool GetPosYDots(std::int32_t* value) const;
    bool GetDistanceDots(std::int32_t* value) const;
    bool GetFormFeedDots(std::int32_t* value) const;
    void RegisterIcon(std::uint32_t resourceId, std::int32_t fieldId);
    bool GetRegisteredIcon(std::uint32_t* resourceId, std::int32_t fieldId) const;
    std::int32_t GetMinIconFieldId() const { return minIconId_; }
    std::int32_t GetMaxIconFieldId() const { return maxIconId_; }

    CLayoutAttrs* GetAttrs() const { return attrs_.get(); }
    std::size_t GetFieldCount() const { return fields_.size(); }
    CLayoutField* GetFieldAt(std::size_t index) const {
        return index < fields_.size() ? fields_[index].get() : nullptr;
    }
    bool OwnsDevice() const { return ownsDevice_; }
    std::uint16_t GetDeviceId() const { return deviceId_; }

private:
    CLayoutField* FindLast(std::int32_t fieldId, std::int16_t kind) const;
    void RunUpdateCycle(CLayoutField* field);
    void FreeLayout();
    void ShiftFields(std::int32_t dx, std::int32_t dy);
    bool AcceptsField(const CLayoutField* field) const;

    std::unique_ptr<CLayoutAttrs> attrs_;
    TYlayHdr* layout_ = nullptr;
    std::vector<std::unique_ptr<CLayoutField>> fields_;
    std::uint16_t deviceId_ = 0;
    bool ownsDevice_ = false;
    const TYlayZgr* sizeTable_ = nullptr;
    CQnMap<std::int32_t, std::uint32_t> iconRegister_;
    std::int32_t maxIconId_ = 0;
    std::int32_t minIconId_ = 0;
};

// "01.0014" for "bldlib" or an empty name, "01.0004" for "keliconlib",
// else empty.
CQnString GetLabelLibVersion(const CQnString& name);
// "bldlib:01.0014,keliconlib:01.0004"
CQnString GetLabelLibVersions();
