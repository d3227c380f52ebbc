/*
 * Checks whether a label layout keeps chosen text fields large enough, clear of the head range and
 * inside a calibration zone without mutual overlap. Two sets of state are used: a global zone
 * record, filled by a load call and then read by the head zone and calibration zone checks, and a
 * claimed instance with its own current label and field list. Field ids are set first, through one
 * parser for both. The checks then walk the ids found in the label, skip or treat more loosely
 * those not chosen, and stop at the first failure, which is reported and returned as a code.
 */
#include "printcore/engine/directio/zone_checks.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "printcore/engine/convert/font_state.h"
#include "printcore/engine/core/engine_guards.h"
#include "printcore/engine/core/engine_hooks.h"
#include "printcore/engine/core/engine_instance.h"
#include "printcore/engine/core/engine_label_print.h"
#include "printcore/engine/core/engine_label_store.h"
#include "printcore/engine/core/engine_printer.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/label/label.h"
#include "printcore/engine/label/label_bridge.h"
#include "printcore/engine/printcore_exports.h"

namespace zone_checks {

// These names are passed to the error report as the failing function. Some differ from the
// function that uses them: kLoad is reported by PrintcoreCZLoadLayoutForCheck, and
// kCalibzoneMissing by PrintcoreCZCheckCurrentLayoutCalibzone when no zone was found.
constexpr const char* kSetFields = "PrintcoreSetERFields";
constexpr const char* kLoad = "PrintcoreLoadLayoutForERCheck";
constexpr const char* kHeadzone = "PrintcoreCZCheckCurrentLayoutHeadzone";
constexpr const char* kCalibzone = "PrintcoreCZCheckCurrentLayoutCalibzone";
constexpr const char* kCalibzoneMissing = "PrintcoreERCheckCurrentLayoutCalibzone";
constexpr const char* kInstanceCheck = "PrintcoreERCheckCurrentLayout";

// What a field attribute reads as while the field has none to give.
constexpr std::int32_t kUnread = INT32_MIN;

// printf into a text ("%lu" values are passed as unsigned long).
CQnString Printf(const char* format, ...) {
    // vsnprintf cuts a longer result to 255 characters and still terminates it, so long input such
    // as paths or field lists is joined with + by the callers instead of being formatted here.
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return CQnString(text);
}

// Narrows to 32 bits before widening, so a negative number prints the same wherever unsigned long
// has 32 or 64 bits: -1 reads as 4294967295.
unsigned long Lu(std::int64_t value) { return static_cast<unsigned long>(static_cast<std::uint32_t>(value)); }

// Hands back the given code after reporting, so that a caller can report and leave in a single
// return statement.
std::int32_t Fail(const char* function, const CQnString& message, CQnString& errorText, std::int32_t code) {
    PrintcoreReportError(function, message, errorText);
    return code;
}

// Accepts plain decimal digits only; an empty item, a sign or a blank is refused, and id is
// written on success alone. "007" gives 7.
bool ParseFieldId(std::string_view item, std::uint32_t& id) {
    if (item.empty()) return false;
    std::uint64_t value = 0;
    for (const char c : item) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps the 64-bit value from wrapping, however long the item is.
        // "4294967296" is refused at its last digit, since 429496729 * 10 + 6 is one above
        // UINT32_MAX.
        if (value > UINT32_MAX) return false;
    }
    id = static_cast<std::uint32_t>(value);
    return true;
}

// Joins the keys with commas in the map's own order; an empty map gives an empty text.
CQnString FieldListText(const CQnMap<unsigned long, unsigned long>& list) {
    std::string text;
    for (const auto& entry : list) {
        if (!text.empty()) text += ',';
        text += std::to_string(entry.first);
    }
    return CQnString(text.c_str());
}

// The comparisons are strict and the margin shrinks the rect on all four sides, so a corner on the
// border of the shrunken rect counts as outside. With left 100 and margin m, x has to be greater
// than 100 + m. The message is extended only when the corner is inside.
bool CornerInside(std::int64_t x, std::int64_t y, const ZoneRect& rect, CQnString& message) {
    const std::int64_t m = PRINTCORE_ZONE_CORNER_MARGIN;
    if (!(rect.top + m < y && y < rect.bottom - m && rect.left + m < x && x < rect.right - m)) return false;
    message += Printf(" corner (%lu/%lu) is inside rect (t=%lu,b=%lu,r=%lu,l=%lu", Lu(x), Lu(y), Lu(rect.top),
                      Lu(rect.bottom), Lu(rect.right), Lu(rect.left));
    return true;
}

// The corners of field inside rect, taken (left, top), (right, top),
// (left, bottom), (right, bottom); the text of the first one inside is
// appended to message.
int CornersInside(const ZoneRect& field, const ZoneRect& rect, CQnString& message) {
    const std::int64_t corners[4][2] = {{field.left, field.top},
                                        {field.right, field.top},
                                        {field.left, field.bottom},
                                        {field.right, field.bottom}};
    int inside = 0;
    for (const auto& corner : corners) {
        // A text per corner keeps later hits out of message, while the loop still counts on: the
        // calibration zone check needs to tell 4 from a smaller number.
        CQnString text;
        if (!CornerInside(corner[0], corner[1], rect, text)) continue;
        if (inside++ == 0) message += text;
    }
    return inside;
}

// Returns false and leaves rect untouched when the label gives no rectangle for the id. Callers
// differ in what they make of that: the head range check lets the field pass, the calibration zone
// check leaves it out of the comparison.
bool FieldRect(const CLabel& label, std::uint32_t id, ZoneRect& rect) {
    std::int32_t l = 0, t = 0, r = 0, b = 0;
    if (label.GetFieldRect(&l, &t, &r, &b, static_cast<std::int32_t>(id)) != 0) return false;
    rect = {l, t, r, b};
    return true;
}

bool IsTextField(const CLabel& label, std::uint32_t id) {
    const auto field = static_cast<std::int32_t>(id);
    return label.HasField(field, PRINTCORE_KIND_TEXT) || label.HasField(field, PRINTCORE_KIND_SIMPLETEXT);
}

// The field's attribute, or kUnread when the field has no attributes.
std::int32_t FieldAttr(const CLabel& label, std::uint32_t id, std::int32_t number) {
    std::int32_t value = kUnread;
    label.GetFieldAttr(static_cast<std::int32_t>(id), number, &value);
    return value;
}

// The checks a listed field of any of the checks must pass first.
std::int32_t CheckTextField(const CLabel& label, std::uint32_t id, const char* function,
                            CQnString& errorText) {
    if (IsTextField(label, id)) return OPOS_SUCCESS;
    return Fail(function, Printf("failed because of fieldID=%lu is not a text or simpletext field", Lu(id)),
                errorText, OPOS_E_ILLEGAL);
}

// Reads the font attribute and turns an unread one into an error. The output is written in either
// case, so font holds kUnread after a failure and must not be used then.
std::int32_t StartFont(const CLabel& label, std::uint32_t id, const char* function, std::int32_t& font,
                       CQnString& errorText) {
    font = FieldAttr(label, id, LABEL_ATTR_FONT);
    if (font != kUnread) return OPOS_SUCCESS;
    return Fail(function, Printf("error cannot get fontid of fieldID=%lu", Lu(id)), errorText,
                OPOS_E_ILLEGAL);
}

// Walks the ids of a label's list: a non-digit item fails with 111; each
// id goes to check, whose non-zero result ends the walk.
template <class Check>
std::int32_t ForEachLabelField(const CQnString& ids, const char* function, CQnString& errorText,
                               Check check) {
    std::int32_t result = OPOS_SUCCESS;
    ForEachFieldItem(ids.GetText(), [&](std::string_view item) {
        std::uint32_t id = 0;
        if (!ParseFieldId(item, id)) {
            result = Fail(function, "failed because of empty field id in string, returning FAILURE",
                          errorText, OPOS_E_FAILURE);
        } else {
            result = check(id);
        }
        // Returning false ends the walk, so result keeps the code of the first failure and no
        // later item can overwrite it.
        return result == OPOS_SUCCESS;
    });
    return result;
}

// A top lies in the head range when it is above the head length, compared
// signed: a field that the re-positioning for printing without reversing
// moved above the label's start lies in the head zone too. A label without a
// head length (-1) is head range all over.
bool InHeadRange(std::int64_t top, std::int32_t headLength) { return headLength < 0 || top < headLength; }

// A field without a rectangle passes. With a head length of 80, a top of 79 or -5 fails and a top
// of 80 passes.
std::int32_t HeadRangeCheck(const CLabel& label, std::uint32_t id, std::int32_t headLength,
                            const char* function, CQnString& errorText) {
    ZoneRect rect;
    if (!FieldRect(label, id, rect) || !InHeadRange(rect.top, headLength)) return OPOS_SUCCESS;
    // The top is shown signed: a field moved above the label's start reads y=-...
    return Fail(
        function,
        Printf("failed because of fieldID=%lu is in head range (y=%ld)", Lu(id), static_cast<long>(rect.top)),
        errorText, OPOS_E_FAILURE);
}

// The zone record's reset keeps the ids set by PrintcoreCZSetFields: they
// are the application's choice and must not fall back to 1, 5, 7 because a
// layout was loaded.
void ResetKeepingFields(PrintcoreEichzone& zone) {
    // Has to be a copy taken before Reset, as the list lives in the record that is being reset.
    const CQnMap<unsigned long, unsigned long> fields = zone.relevantFields;
    zone.Reset();
    zone.relevantFields = fields;
}

CQnString LabelFieldIds(const CLabel& label) {
    // The first call, without a buffer, only asks for the size; the second fills the text. The
    // buffer has one zero byte more than the size passed on, which terminates the text and makes a
    // size of 0 an empty one.
    const std::uint32_t size = label.GetFieldIdList(nullptr, 0);
    std::vector<char> buffer(size + 1, '\0');
    label.GetFieldIdList(buffer.data(), size);
    return CQnString(buffer.data());
}

// The character height of a listed text field in micrometres: its measure,
// or the smallest font height its text refers to. passes is set for a field
// measured as not applicable, which passes without further checks.
std::int32_t FieldHeight(std::uint32_t* insthdl, const CLabel& label, std::uint32_t id, std::int64_t& height,
                         bool& passes, CQnString& errorText) {
    passes = false;
    std::int32_t measure = FieldAttr(label, id, LABEL_ATTR_MEASURE);
    if (measure == LAYOUT_ATTR_NA) {
        passes = true;
        return OPOS_SUCCESS;
    }
    // A measure of 0 or an unread one means that no height is stated, so the height is worked out
    // from the fonts below. Other values are taken as the height as they stand.
    if (measure != 0 && measure != kUnread) {
        height = measure;
        return OPOS_SUCCESS;
    }
    std::int32_t font = 0;
    const std::int32_t fontRead = StartFont(label, id, kInstanceCheck, font, errorText);
    if (fontRead != OPOS_SUCCESS) return fontRead;
    // The resolution is asked apart, so that its failure is answered as a
    // code and never taken for a height.
    std::int32_t dotsPerMm = 0;
    const std::int32_t resolution = PrintcoreGetDotsPerMM(insthdl, dotsPerMm, errorText);
    if (resolution != OPOS_SUCCESS) {
        return Fail(kInstanceCheck, "GetFontHeightInUMByFontID failed because of PrintcoreGetDotsPerMM",
                    errorText, resolution);
    }
    // Has to outlive bytes, which points into it until the font height has been computed.
    CQnString text;
    label.GetFieldText(text, static_cast<std::int32_t>(id));
    const char* bytes = text.GetText();
    height = PrintcoreGetMinFontHeightInText(insthdl, bytes, static_cast<std::uint32_t>(std::strlen(bytes)),
                                             static_cast<std::uint32_t>(font));
    // A height of 0 is answered as an error of its own here, before the caller could compare it
    // with the minimum and report a field that is too small.
    if (height == 0) return Fail(kInstanceCheck, "failed2, returning NOEXIST", errorText, OPOS_E_NOEXIST);
    return OPOS_SUCCESS;
}

}  // namespace zone_checks

namespace zc = zone_checks;

// Chooses the target list by handle: a handle value of 0 means the global zone record and needs no
// claim, while other handles go through PrintcoreCheckClaimed before their instance is looked up.
// The claim is checked before the list is touched, so an unclaimed instance keeps its ids.
std::int32_t PrintcoreSetERFields(std::uint32_t* insthdl, const CQnString& fieldList, CQnString& errorText) {
    CQnMap<unsigned long, unsigned long>* list = &PrintcoreGlobalsGet().zone.relevantFields;
    if (insthdl == nullptr || *insthdl != 0) {
        const std::int32_t claimed = PrintcoreCheckClaimed(insthdl, zc::kSetFields, errorText, false);
        if (claimed != OPOS_SUCCESS) return claimed;
        list = &PrintcoreInstanceAt(*insthdl).metrologyFields;
    }
    PrintcoreTrace(PRINTCORE_SEV_INFO, "called PrintcoreSetERFields");
    // A new list replaces the former one instead of adding to it.
    list->RemoveAll();
    const bool parsed = zc::ForEachFieldItem(fieldList.GetText(), [&](std::string_view item) {
        std::uint32_t id = 0;
        if (!zc::ParseFieldId(item, id)) return false;
        // The map serves as a set: the id is key and value at once, and the checks look only at
        // the key.
        list->Set(id, id);
        return true;
    });
    if (!parsed) {
        return zc::Fail(zc::kSetFields, CQnString("error while parsing fieldlist:") + fieldList, errorText,
                        OPOS_E_FAILURE);
    }
    PrintcoreTrace(PRINTCORE_SEV_INFO, "PrintcoreSetERFields succeeded");
    return OPOS_SUCCESS;
}

int32_t PrintcoreCZSetFields(CQnString fieldList, CQnString& errorText) {
    // The value 0 makes PrintcoreSetERFields take its branch for the global zone record.
    std::uint32_t zoneRecord = 0;
    return PrintcoreSetERFields(&zoneRecord, fieldList, errorText);
}

// Swaps the setting with the caller's flag: with 0 stored and *flag true, 1 is stored and *flag
// comes back false. A caller can thus restore the former setting by a second call with the same
// variable. The setting is read while a layout is being loaded, so changing it does not re-judge a
// layout already loaded.
int32_t PrintcoreCZOnlyAcceptFilesWithCZone(bool* flag) {
    if (flag == nullptr) return OPOS_E_ILLEGAL;
    PrintcoreEichzone& zone = PrintcoreGlobalsGet().zone;
    const bool previous = zone.onlyAcceptWithZone != 0;
    zone.onlyAcceptWithZone = *flag ? 1 : 0;
    *flag = previous;
    return OPOS_SUCCESS;
}

// Fills the global zone record that both PrintcoreCZ checks read, so it has to run before them.
// The record is reset first, with the chosen ids kept, so that results of an earlier layout do not
// mix with this one.
int32_t PrintcoreCZLoadLayoutForCheck(CQnFilePath layoutFile, CQnString& errorText) {
    PrintcoreEichzone& zone = PrintcoreGlobalsGet().zone;
    zc::ResetKeepingFields(zone);
    zone.layoutPath = layoutFile;
    const CQnString full = layoutFile.GetFullPath();
    std::string resolved;
    // A relative path or one that is not a file is also removed from the record, whereas a missing
    // file leaves its path there. The messages quote the path as given, the reading below uses the
    // resolved one.
    switch (PrintcoreResolveLayoutPath(layoutFile, resolved)) {
        case PrintcoreLayoutPathState::Relative:
            zone.layoutPath = CQnFilePath();
            return zc::Fail(zc::kLoad, CQnString("Layoutfile has not an absolute path:") + full, errorText,
                            OPOS_E_ILLEGAL);
        case PrintcoreLayoutPathState::NotAFile:
            zone.layoutPath = CQnFilePath();
            return zc::Fail(zc::kLoad, CQnString("Layoutfile is not a file:") + full, errorText,
                            OPOS_E_ILLEGAL);
        case PrintcoreLayoutPathState::Missing:
            return zc::Fail(zc::kLoad, CQnString("Layoutfile not found:") + full, errorText, OPOS_E_NOEXIST);
        case PrintcoreLayoutPathState::Ok:
            break;
    }
    if (!PrintcoreReadLayoutFile(*zone.label, CQnString(resolved.c_str()))) {
        zc::ResetKeepingFields(zone);
        return zc::Fail(zc::kLoad, CQnString("error loading layout file") + full, errorText, OPOS_E_FAILURE);
    }
    CLabel& label = *zone.label;
    // The shift must come before any rectangle is read. The zone's edges are copied into the
    // record below, while the checks read field rectangles from the label later; shifting in
    // between would compare positions from two different origins. reversingOff also switches on
    // the head range tests of the head zone check.
    if (!label.IsReversion()) {
        if (label.GetAttrs() != nullptr) label.ApplyHeadOffset(true);
        zone.reversingOff = 1;
    }
    // Both zone checks walk this list of ids instead of asking the label again.
    zone.text = zc::LabelFieldIds(label);
    zc::ZoneRect rect;
    if (zc::FieldRect(label, PRINTCORE_ZONE_FIELD_ID, rect)) {
        // The edges are stored unsigned, so a negative one wraps, and the checks cast it back to
        // 32-bit signed before comparing. A top of -5 is held as 4294967291 and read as -5 again.
        zone.left = static_cast<std::uint32_t>(rect.left);
        zone.top = static_cast<std::uint32_t>(rect.top);
        zone.right = static_cast<std::uint32_t>(rect.right);
        zone.bottom = static_cast<std::uint32_t>(rect.bottom);
        zone.zoneFound = 1;
        CQnString dump;
        zone.Dump(dump);
        PrintcoreTrace(PRINTCORE_SEV_INFO, dump);
        return OPOS_SUCCESS;
    }
    // A layout without the zone field is an error only if the application asked for that;
    // otherwise the load succeeds.
    if (zone.onlyAcceptWithZone != 0) {
        zc::ResetKeepingFields(zone);
        return zc::Fail(zc::kLoad, "field CalibrationZone (id==239) not found", errorText, OPOS_E_ILLEGAL);
    }
    return OPOS_SUCCESS;
}

// Tests the zone itself first, then the chosen fields of the loaded label. Needs the record filled
// by PrintcoreCZLoadLayoutForCheck.
int32_t PrintcoreCZCheckCurrentLayoutHeadzone(CQnString& errorText) {
    PrintcoreTrace(PRINTCORE_SEV_INFO, "called PrintcoreCZCheckCurrentLayoutHeadzone");
    const PrintcoreEichzone& zone = PrintcoreGlobalsGet().zone;
    const CLabel& label = *zone.label;
    const std::int32_t headLength = label.GetHeadLength();
    if (zone.zoneFound != 0 && zone.reversingOff != 0 &&
        zc::InHeadRange(static_cast<std::int32_t>(zone.top), headLength)) {
        return zc::Fail(zc::kHeadzone, "failed because Eichzone overlaps headzone", errorText,
                        OPOS_E_FAILURE);
    }
    // An empty id list is a failure, so that a check which looked at nothing does not pass as a
    // success.
    if (zone.text.IsEmpty()) return zc::Fail(zc::kHeadzone, "no fields to check", errorText, OPOS_E_FAILURE);
    const std::int32_t result =
        zc::ForEachLabelField(zone.text, zc::kHeadzone, errorText, [&](std::uint32_t id) {
            if (!zone.relevantFields.Exists(id)) return OPOS_SUCCESS;
            const std::int32_t kind = zc::CheckTextField(label, id, zc::kHeadzone, errorText);
            // The field kind is checked for any chosen field, but its position only when reversing
            // is off; otherwise kind, here a success, is the answer.
            if (kind != OPOS_SUCCESS || zone.reversingOff == 0) return kind;
            return zc::HeadRangeCheck(label, id, headLength, zc::kHeadzone, errorText);
        });
    if (result != OPOS_SUCCESS) return result;
    PrintcoreTrace(PRINTCORE_SEV_INFO, "PrintcoreCZCheckCurrentLayoutHeadzone succeeded");
    return OPOS_SUCCESS;
}

// Works on the global zone record alone, so the handle is left unnamed. One walk over the label's
// fields gathers what lies in the zone, then the overlaps are tested, and last the chosen ids that
// were not found fully inside.
int32_t PrintcoreCZCheckCurrentLayoutCalibzone(uint32_t*, CQnString& errorText) {
    PrintcoreTrace(PRINTCORE_SEV_INFO, "called PrintcoreERCheckCurrentLayoutCalibzone");
    const PrintcoreEichzone& zone = PrintcoreGlobalsGet().zone;
    if (zone.zoneFound == 0) {
        return zc::Fail(zc::kCalibzoneMissing, "error: calibration zone does not exist", errorText,
                        OPOS_E_NOEXIST);
    }
    const CLabel& label = *zone.label;
    // Starts as a copy of all chosen ids and loses those found fully inside the zone. What remains
    // at the end covers fields partly inside, outside, without a rectangle or absent from the
    // label.
    CQnMap<unsigned long, unsigned long> missing(zone.relevantFields);
    // A field with at least one corner in the zone, chosen or not; the rectangle is kept for the
    // pairwise comparison after the walk.
    struct OverlapEntry {
        std::uint32_t id;
        zc::ZoneRect rect;
    };
    std::vector<OverlapEntry> overlapList;
    if (zone.text.IsEmpty()) return zc::Fail(zc::kCalibzone, "no fields to check", errorText, OPOS_E_FAILURE);
    const zc::ZoneRect zoneRect{static_cast<std::int32_t>(zone.left), static_cast<std::int32_t>(zone.top),
                                static_cast<std::int32_t>(zone.right),
                                static_cast<std::int32_t>(zone.bottom)};

    std::int32_t result = zc::ForEachLabelField(zone.text, zc::kCalibzone, errorText, [&](std::uint32_t id) {
        // The zone's own field and the skipped id are not content of the zone, so they never enter
        // the overlap list.
        if (id == PRINTCORE_ZONE_FIELD_ID || id == PRINTCORE_ZONE_SKIPPED_FIELD_ID) return OPOS_SUCCESS;
        const bool listed = zone.relevantFields.Exists(id);
        if (listed) {
            const std::int32_t kind = zc::CheckTextField(label, id, zc::kCalibzone, errorText);
            if (kind != OPOS_SUCCESS) return kind;
            // Only the result of the read matters here: a chosen field must have a readable font,
            // whichever it is.
            std::int32_t font = 0;
            const std::int32_t fontRead = zc::StartFont(label, id, zc::kCalibzone, font, errorText);
            if (fontRead != OPOS_SUCCESS) return fontRead;
        }
        zc::ZoneRect rect;
        if (!zc::FieldRect(label, id, rect)) return OPOS_SUCCESS;
        CQnString corner;
        const int inside = zc::CornersInside(rect, zoneRect, corner);
        // Fields clear of the zone cannot disturb it and are left out; a chosen one stays in
        // missing and is reported at the end.
        if (inside == 0) return OPOS_SUCCESS;
        // A listed field counts as inside only with all four corners inside.
        if (listed && inside == 4) missing.Remove(id);
        PrintcoreTrace(
            PRINTCORE_SEV_INFO,
            zc::Printf("PrintcoreCZCheckCurrentLayoutCalibzone adding field %lu to overlapchecklist it "
                       "overlaps czone ",
                       zc::Lu(id)) +
                corner);
        overlapList.push_back({id, rect});
        return OPOS_SUCCESS;
    });
    if (result != OPOS_SUCCESS) return result;

    // Fields inside the zone must not cover each other.
    for (const OverlapEntry& a : overlapList) {
        // Each pair is tried in both orders because only corners of the first are looked for in
        // the second. If one field spans 0 to 100 both ways and another 40 to 60, the large one
        // has no corner in the small one; with a margin below 40, the reverse order finds the
        // overlap, and the message names the small field first.
        for (const OverlapEntry& b : overlapList) {
            if (a.id == b.id) continue;
            CQnString corner;
            if (zc::CornersInside(a.rect, b.rect, corner) == 0) continue;
            return zc::Fail(
                zc::kCalibzone,
                corner + zc::Printf("PrintcoreERCheckCurrentLayoutCalibzone field %lu overlaps field %lu "
                                    "inside czone ",
                                    zc::Lu(a.id), zc::Lu(b.id)),
                errorText, OPOS_E_FAILURE);
        }
    }
    if (!missing.IsEmpty()) {
        return zc::Fail(zc::kCalibzone,
                        CQnString("Calib fields have been specified which are not inside the calib zone: ") +
                            zc::FieldListText(missing),
                        errorText, OPOS_E_FAILURE);
    }
    PrintcoreTrace(PRINTCORE_SEV_INFO, "PrintcoreCZCheckCurrentLayoutCalibzone succeeded");
    return OPOS_SUCCESS;
}

// The counterpart for a claimed instance: it works on the instance's current label and on the ids
// set for that handle by PrintcoreSetERFields, not on the zone record. Chosen fields must be text,
// reach minimumUm in height and, unless the label is a reversion one, start below the head range.
std::int32_t PrintcoreERCheckCurrentLayout(std::uint32_t* insthdl, std::uint32_t minimumUm,
                                           CQnString& errorText) {
    PrintcoreTrace(PRINTCORE_SEV_INFO, "called PrintcoreERCheckCurrentLayout");
    const std::int32_t claimed = PrintcoreCheckClaimed(insthdl, zc::kInstanceCheck, errorText, false);
    if (claimed != OPOS_SUCCESS) return claimed;
    PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
    CQnString ids;
    const std::int32_t listed = PrintcoreGetUsedFieldIDsList(ids, insthdl, errorText);
    // Adds a report under this function's name but returns the code of the failed call unchanged.
    if (listed != OPOS_SUCCESS) {
        return zc::Fail(zc::kInstanceCheck, "failed because PrintcoreGetUsedFieldIDsList failed", errorText,
                        listed);
    }
    const CLabel& label = *r.currentLabel;
    const std::int32_t headLength = label.GetHeadLength();
    const std::int32_t result =
        zc::ForEachLabelField(ids, zc::kInstanceCheck, errorText, [&](std::uint32_t id) {
            // Fields that were not chosen are passed over, so an instance without chosen ids has
            // no field measured here.
            if (!r.metrologyFields.Exists(id)) return OPOS_SUCCESS;
            const std::int32_t kind = zc::CheckTextField(label, id, zc::kInstanceCheck, errorText);
            if (kind != OPOS_SUCCESS) return kind;
            std::int64_t height = 0;
            bool passes = false;
            const std::int32_t measured = zc::FieldHeight(insthdl, label, id, height, passes, errorText);
            // A field whose measure is not applicable leaves here with success and skips the head
            // range test as well as the height test.
            if (measured != OPOS_SUCCESS || passes) return measured;
            // The minimum itself is enough: with 2000, a height of 2000 passes and 1999 fails.
            // Comparing in 64 bits keeps a minimum above INT32_MAX from turning negative.
            if (height < static_cast<std::int64_t>(minimumUm)) {
                return zc::Fail(zc::kInstanceCheck,
                                zc::Printf("failed because of fieldID=%lu is %lu um, min is %lu um",
                                           zc::Lu(id), zc::Lu(height), static_cast<unsigned long>(minimumUm)),
                                errorText, OPOS_E_FAILURE);
            }
            // The label is asked directly, as the reversingOff flag belongs to the zone record and
            // says nothing about this instance's label.
            if (label.IsReversion()) return OPOS_SUCCESS;
            return zc::HeadRangeCheck(label, id, headLength, zc::kInstanceCheck, errorText);
        });
    if (result != OPOS_SUCCESS) return result;
    PrintcoreTrace(PRINTCORE_SEV_INFO, "PrintcoreERCheckCurrentLayout succeeded");
    return OPOS_SUCCESS;
}
