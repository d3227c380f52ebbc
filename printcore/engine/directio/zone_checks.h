// The legal-metrology zone checks. Weighing applications print labels whose
// weight, price and unit-price fields fall under legal metrology; before a
// layout is used they ask whether those fields are text fields of a
// sufficient character height, lie outside the head zone (the part of the
// label that passes the print head before printing can start) and, when the
// layout has a calibration zone (field 239), lie inside it and are not
// covered by other fields there.
//
// Two sets of checks:
// - a layout loaded only for checking, held in the engine's one zone record
//   (exports PrintcoreCZSetFields, PrintcoreCZOnlyAcceptFilesWithCZone,
//   PrintcoreCZLoadLayoutForCheck, PrintcoreCZCheckCurrentLayoutCalibzone,
//   PrintcoreCZCheckCurrentLayoutHeadzone in printcore_exports.h);
// - the current label of an instance (DirectIO 43 and 44, below).
//
// The zone record has no lock: the checks run one at a time, as every
// export does.
#pragma once

#include <cstdint>
#include <string_view>

#include "quarn/qn_containers.h"
#include "quarn/qn_string.h"

// The calibration zone is the field with this id; the checks pass over it
// and over field 55.
constexpr std::uint32_t PRINTCORE_ZONE_FIELD_ID = 239;
constexpr std::uint32_t PRINTCORE_ZONE_SKIPPED_FIELD_ID = 55;
// A point is inside a rectangle only when it lies more than this many
// layout units inside each edge.
constexpr std::int64_t PRINTCORE_ZONE_CORNER_MARGIN = 250;

// Replaces a field-id list with the ids of text ("1,5,7"; empty items are
// skipped). *insthdl == 0 (or no handle) selects the zone record's list;
// any other handle needs an opened and claimed instance and sets its list.
// 0; 111 "error while parsing fieldlist:" + text at the first item that is
// not a decimal 32-bit number (the ids before it stay); 101, 103.
std::int32_t PrintcoreSetERFields(std::uint32_t* insthdl, const CQnString& fieldList, CQnString& errorText);

// Checks the listed fields (instance list) of the instance's current label:
// text or simple-text fields, at least minimumUm high, outside the head
// range unless the label reverses. 0, or the code of the first failure
// (101, 103, 106, 109, 111, or the code of the failing resolution query).
std::int32_t PrintcoreERCheckCurrentLayout(std::uint32_t* insthdl, std::uint32_t minimumUm,
                                           CQnString& errorText);

namespace zone_checks {

// A rectangle in layout units (micrometres).
struct ZoneRect {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t right = 0;
    std::int64_t bottom = 0;
};

// The strict corner test: true when (x, y) lies more than the margin inside
// every edge of rect; then " corner (x/y) is inside rect (t=..,b=..,r=..,l=.."
// is appended to message.
bool CornerInside(std::int64_t x, std::int64_t y, const ZoneRect& rect, CQnString& message);

// Splits a field-id text at ","; empty items are skipped. For each item
// visit(item) is called; it returns false to stop. Returns false when a
// visit stopped the walk.
template <class Visit>
bool ForEachFieldItem(std::string_view list, Visit visit) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        if (!item.empty() && !visit(item)) return false;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return true;
}

// The id of an item made only of the digits 0 to 9 that fits 32 bits.
bool ParseFieldId(std::string_view item, std::uint32_t& id);

// "1,5,7": the ids of a list in ascending order.
CQnString FieldListText(const CQnMap<unsigned long, unsigned long>& list);

}  // namespace zone_checks
