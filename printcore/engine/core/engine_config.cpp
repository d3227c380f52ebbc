/*
 * Reads and writes typed configuration values through a replaceable store, and holds the rules for
 * key names, paper types, speed codes and values given as text. A typed access builds the
 * printer's section, refuses device names that would change the path, calls the store, repeats a
 * failed call after a pause and traces the last failure. The default store forwards to CQnConfig,
 * and a failed number or truth read there falls back to parsing the key's text. The key table
 * gives each printer key its type and prefix rule; name building and kind lookup both work from
 * it, so a row changed there changes both. The text check uses the same parser as that fallback,
 * so a text it accepts for a number or truth key can be read back as that kind.
 */
#include "printcore/engine/core/engine_config.h"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "printcore/engine/core/engine_trace.h"
#include "quarn/kelcfg/kelcfg_text.h"
#include "quarn/qn_result.h"
#include "quarn/qn_thread.h"

// ---- the store ------------------------------------------------------------------

namespace engine_config_detail {

// A number read whose key holds a text (as ConfigValueSet writes every value):
// the text's number when it is one of the kind, else the number read's answer.
template <class T>
TQuarnResult NumberOrText(TQuarnResult read, CQnConfig::Type kind, const CQnString& s, const CQnString& k, T& v) {
    // The caller has already made the typed read, so a success passes through and the text is
    // looked at only after a failure.
    if (read == 0) return read;
    CQnString text;
    std::int64_t number = 0;
    // No default is passed, so a caller's default is never parsed as if it were the stored text.
    if (CQnConfig::GetString(s, k, text, nullptr) != 0 ||
        !PrintcoreConfigValueFromText(kind, text.GetText(), number)) {
        // The typed read's own error goes back, not the one from the text lookup, so callers see
        // the same result as without the fallback.
        return read;
    }
    // The cast loses nothing, because the parser has already refused numbers outside the range of
    // this kind. A UInt8 key holding the text "0x1F" ends up as 31 here.
    v = static_cast<T>(number);
    return 0;
}

}  // namespace engine_config_detail

TQuarnResult PrintcoreConfigStore::GetUInt8(const CQnString& s, const CQnString& k, std::uint8_t& v,
                                            const std::uint8_t* d) {
    // The typed read is an argument, so it has run with the default d before NumberOrText starts.
    // A number found in the text then replaces whatever that read left in v. The kind passed must
    // match the type of v, since it sets the range that the cast relies on.
    return engine_config_detail::NumberOrText(CQnConfig::GetUInt8(s, k, v, d), CQnConfig::kTypeUInt8, s, k, v);
}
TQuarnResult PrintcoreConfigStore::GetInt16(const CQnString& s, const CQnString& k, std::int16_t& v,
                                            const std::int16_t* d) {
    return engine_config_detail::NumberOrText(CQnConfig::GetInt16(s, k, v, d), CQnConfig::kTypeInt16, s, k, v);
}
TQuarnResult PrintcoreConfigStore::GetUInt16(const CQnString& s, const CQnString& k, std::uint16_t& v,
                                             const std::uint16_t* d) {
    return engine_config_detail::NumberOrText(CQnConfig::GetUInt16(s, k, v, d), CQnConfig::kTypeUInt16, s, k, v);
}
TQuarnResult PrintcoreConfigStore::GetUInt32(const CQnString& s, const CQnString& k, std::uint32_t& v,
                                             const std::uint32_t* d) {
    return engine_config_detail::NumberOrText(CQnConfig::GetUInt32(s, k, v, d), CQnConfig::kTypeUInt32, s, k, v);
}
TQuarnResult PrintcoreConfigStore::GetBool(const CQnString& s, const CQnString& k, bool& v, const bool* d) {
    return engine_config_detail::NumberOrText(CQnConfig::GetBool(s, k, v, d), CQnConfig::kTypeBool, s, k, v);
}
TQuarnResult PrintcoreConfigStore::GetString(const CQnString& s, const CQnString& k, CQnString& v,
                                             const CQnString* d) {
    // A string needs no second reading, so the store's answer is returned as it is.
    return CQnConfig::GetString(s, k, v, d);
}
TQuarnResult PrintcoreConfigStore::SetUInt8(const CQnString& s, const CQnString& k, std::uint8_t v) {
    return CQnConfig::SetUInt8(s, k, v);
}
TQuarnResult PrintcoreConfigStore::SetInt16(const CQnString& s, const CQnString& k, std::int16_t v) {
    return CQnConfig::SetInt16(s, k, v);
}
TQuarnResult PrintcoreConfigStore::SetUInt16(const CQnString& s, const CQnString& k, std::uint16_t v) {
    return CQnConfig::SetUInt16(s, k, v);
}
TQuarnResult PrintcoreConfigStore::SetUInt32(const CQnString& s, const CQnString& k, std::uint32_t v) {
    return CQnConfig::SetUInt32(s, k, v);
}
TQuarnResult PrintcoreConfigStore::SetString(const CQnString& s, const CQnString& k, const CQnString& v) {
    return CQnConfig::SetString(s, k, v);
}

namespace engine_config_detail {

PrintcoreConfigStore gDefaultStore;
// Never null: setting a null store puts the default one back. The pointer does not own its store,
// so a store set here must outlive its use.
PrintcoreConfigStore* gStore = &gDefaultStore;

// Counts the first call too: one call and up to ten repeats, with ten pauses of 100 ms between
// them. An access that keeps failing therefore holds its caller for about a second, and this
// applies to any non-zero result, for reads and writes alike.
constexpr int kStoreCalls = 11;
constexpr std::uint32_t kRetryPauseMs = 100;

// One overload for each type the typed accesses take, so that Access can trace any of them. The
// signed type has its own conversion to keep its minus sign.
CQnString ValueText(std::uint8_t v) { return PrintcoreUnsignedText(v); }
CQnString ValueText(std::uint16_t v) { return PrintcoreUnsignedText(v); }
CQnString ValueText(std::uint32_t v) { return PrintcoreUnsignedText(v); }
CQnString ValueText(std::int16_t v) { return PrintcoreSignedText(v); }
CQnString ValueText(const CQnString& v) { return v; }

// One typed access: the section, the store calls with their pauses and the
// trace line after the last failure.
template <class T, class Call>
std::int32_t Access(const char* operation, const CQnString& device, const CQnString& key, const char* subSection,
                    const T& traced, Call call) {
    // Built before the name is tested because the trace line below shows it even for a refused
    // name.
    const CQnString section = PrintcorePrinterSection(device, subSection);
    // This stays the answer when the device name is refused: the store is not called and there is
    // no pause, but the failure is still traced.
    std::int32_t result = QN_ERR_FAILED;
    if (!PrintcoreDeviceNameUnsafe(device)) {
        result = static_cast<std::int32_t>(call(section));
        // Starts at 1 because the first call was made above. The pause comes before each repeat,
        // so nothing waits after the last failure.
        for (int attempt = 1; attempt < kStoreCalls && result != 0; ++attempt) {
            CQnThread::Sleep(kRetryPauseMs);
            result = static_cast<std::int32_t>(call(section));
        }
    }
    // Only the final failure is traced, not each attempt, and the line is not put together at all
    // while tracing is off.
    if (result != 0 && PrintcoreTracing()) {
        CQnString line("In fkt:");
        line += operation;
        line += ":Printer:";
        line += device;
        line += ",(";
        line += section;
        line += "),";
        line += key;
        line += "=";
        // For a write this is the value that was to be stored. For a read it is what the store
        // calls left in the variable, because Read puts the default in only after Access has
        // returned.
        line += ValueText(traced);
        line += ",retVal=";
        // A negative result shows as its unsigned 32-bit value, so -1 appears as 4294967295.
        line += PrintcoreUnsignedText(static_cast<std::uint32_t>(result));
        PrintcoreTrace(PRINTCORE_SEV_EXCEPTION, line, PRINTCORE_SRC_PRINTER, __LINE__);
    }
    return result;
}

// Wraps Access for reads. The call writes into value through its own capture; value is passed here
// as well so that it can be traced and given the default.
template <class T, class Call>
std::int32_t Read(const char* operation, const CQnString& device, const CQnString& key, T& value, const T* def,
                  const char* subSection, Call call) {
    const std::int32_t result = Access(operation, device, key, subSection, value, call);
    // The default is filled in but the error is still returned, so a caller can use the value and
    // yet know that it was not read. This also covers a refused device name, where the store never
    // saw the default. Without a default, value stays as the store calls left it.
    if (result != 0 && def != nullptr) value = *def;
    return result;
}

// Indexed by the number of the PrintcoreKey, so the rows must stand in the order of that enum, and
// a new key needs its row at the same position. The names are the stored key names; renaming one
// makes the engine look for a different key.
const PrintcoreKeyDef kKeys[] = {
    // name, type, prefix, default kind, default, parameter, by paper kind, cached, clamp min, max, re-apply
    {"printer_mode", CQnConfig::kTypeUInt8, PrintcoreKeyPrefix::None, PrintcoreKeyDefault::Constant, 1, 0, false,
     true, 0, 0, true},
    {"paper_type", CQnConfig::kTypeUInt32, PrintcoreKeyPrefix::None, PrintcoreKeyDefault::Constant, 0, 0, false,
     true, 0, 0, true},
    {"paper_width_dots", CQnConfig::kTypeUInt16, PrintcoreKeyPrefix::PaperWidth,
     PrintcoreKeyDefault::MaxDotsPerLine, 0, 0, false, true, 0, 0, true},
    {"driveralignment", CQnConfig::kTypeUInt8, PrintcoreKeyPrefix::None, PrintcoreKeyDefault::Constant, 0, 0, false,
     false, 0, 0, false},
    {"paper_width_dots_flag", CQnConfig::kTypeUInt16, PrintcoreKeyPrefix::PaperWidth, PrintcoreKeyDefault::Constant,
     0, 0, false, false, 0, 0, false},
    {"image_shift_dots_x", CQnConfig::kTypeInt16, PrintcoreKeyPrefix::None, PrintcoreKeyDefault::Constant, 0, 0,
     false, true, 0, 0, true},
    {"label_length_lines", CQnConfig::kTypeUInt16, PrintcoreKeyPrefix::None, PrintcoreKeyDefault::Constant, 0, 0,
     false, false, 0, 0, true},
    {"label_offset_dots", CQnConfig::kTypeUInt16, PrintcoreKeyPrefix::None, PrintcoreKeyDefault::Constant, 0, 0,
     false, false, 0, 0, true},
    {"labels_gap_lines", CQnConfig::kTypeUInt16, PrintcoreKeyPrefix::None, PrintcoreKeyDefault::Constant, 0, 0,
     false, false, 0, 0, true},
    {"label_gap_value", CQnConfig::kTypeUInt8, PrintcoreKeyPrefix::LabelGap, PrintcoreKeyDefault::PrinterParameter,
     0, 3, true, false, 0, 0, true},
    {"threshold_sensor_value_paper_end", CQnConfig::kTypeUInt8, PrintcoreKeyPrefix::None,
     PrintcoreKeyDefault::PrinterParameter, 0, 2, false, false, 0, 0, true},
    {"offset_label_positioning_dots", CQnConfig::kTypeInt16, PrintcoreKeyPrefix::None,
     PrintcoreKeyDefault::Constant, 0, 0, false, false, 0, 0, true},
    {"offset_lines_to_papercut_dots", CQnConfig::kTypeInt16, PrintcoreKeyPrefix::None,
     PrintcoreKeyDefault::Constant, 0, 0, false, false, 0, 0, true},
    {"reversing_distance_lines", CQnConfig::kTypeUInt16, PrintcoreKeyPrefix::ReversingDistance,
     PrintcoreKeyDefault::PrinterParameter, 0, 1, true, false, 0, 0, true},
    // Stored in mm/s; written as a speed code, clamped to 1..10.
    {"speed_mmps", CQnConfig::kTypeUInt16, PrintcoreKeyPrefix::None, PrintcoreKeyDefault::Constant, 88, 0, false,
     false, 1, 10, true},
    {"strobe_time_percent", CQnConfig::kTypeUInt8, PrintcoreKeyPrefix::None, PrintcoreKeyDefault::Constant, 100, 0,
     false, false, 50, 125, true},
    {"max_label_labels", CQnConfig::kTypeUInt32, PrintcoreKeyPrefix::None, PrintcoreKeyDefault::Constant, 0, 0,
     false, false, 0, 0, true},
    {"paper_near_end_distance_label_labels", CQnConfig::kTypeUInt32, PrintcoreKeyPrefix::None,
     PrintcoreKeyDefault::Constant, 0, 0, false, false, 0, 0, true},
    {"max_ticket_mm", CQnConfig::kTypeUInt32, PrintcoreKeyPrefix::None, PrintcoreKeyDefault::Constant, 0, 0, false,
     false, 0, 0, true},
    {"paper_near_end_distance_ticket_mm", CQnConfig::kTypeUInt32, PrintcoreKeyPrefix::None,
     PrintcoreKeyDefault::Constant, 0, 0, false, false, 0, 0, true},
    {"lines_to_paper_cut", CQnConfig::kTypeUInt8, PrintcoreKeyPrefix::None, PrintcoreKeyDefault::HeadToCutter, 0, 0,
     false, false, 0, 0, false},
    {"max_dots_per_line", CQnConfig::kTypeUInt32, PrintcoreKeyPrefix::None, PrintcoreKeyDefault::None, 0, 0, false,
     false, 0, 0, false},
    {"hw_type", CQnConfig::kTypeString, PrintcoreKeyPrefix::None, PrintcoreKeyDefault::None, 0, 0, false, false, 0,
     0, false},
};
// Compares only the number of rows with the last enum value, HardwareType. Two rows in the wrong
// order still compile, so the order has to be kept by hand, and a key added after HardwareType
// needs this line and the loop in PrinterKeyNames changed.
static_assert(sizeof kKeys / sizeof kKeys[0] == static_cast<std::size_t>(PrintcoreKey::HardwareType) + 1);

}  // namespace engine_config_detail

namespace ecd = engine_config_detail;

// The typed accesses ask for the store at each attempt, so a store exchanged during a pause takes
// effect with the next repeat.
PrintcoreConfigStore& PrintcoreConfigStoreGet() { return *ecd::gStore; }

void PrintcoreConfigStoreSet(PrintcoreConfigStore* store) { ecd::gStore = store != nullptr ? store : &ecd::gDefaultStore; }

// The parts are joined without any separator, so a subSection has to bring the one it needs.
CQnString PrintcorePrinterSection(const CQnString& deviceName, const char* subSection) {
    CQnString section(PRINTCORE_SECTION_PRINTER);
    section += deviceName;
    section += subSection;
    return section;
}

// The name becomes part of a section path, where a slash, a backslash or two dots could lead to
// another section. The dots are refused anywhere, so "a..b" fails while "a.b" passes; an empty
// name passes too.
bool PrintcoreDeviceNameUnsafe(const CQnString& deviceName) {
    const std::string_view name(deviceName.GetText());
    return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
           name.find("..") != std::string_view::npos;
}

// ---- typed access ------------------------------------------------------------------

std::int32_t PrintcoreConfigGetValue(const CQnString& device, const CQnString& key, std::uint8_t& value,
                                     const std::uint8_t* def, const char* subSection) {
    // The default goes both to the store and to Read, so it applies even when the store is never
    // called. The other typed reads work the same way and differ only in the store method and the
    // name shown in the trace.
    return ecd::Read("PrintcoreConfigGetValue(UInt8)", device, key, value, def, subSection,
                     [&](const CQnString& s) { return PrintcoreConfigStoreGet().GetUInt8(s, key, value, def); });
}
std::int32_t PrintcoreConfigGetValue(const CQnString& device, const CQnString& key, std::int16_t& value,
                                     const std::int16_t* def, const char* subSection) {
    return ecd::Read("PrintcoreConfigGetValue(Int16)", device, key, value, def, subSection,
                     [&](const CQnString& s) { return PrintcoreConfigStoreGet().GetInt16(s, key, value, def); });
}
std::int32_t PrintcoreConfigGetValue(const CQnString& device, const CQnString& key, std::uint16_t& value,
                                     const std::uint16_t* def, const char* subSection) {
    return ecd::Read("PrintcoreConfigGetValue(UInt16)", device, key, value, def, subSection,
                     [&](const CQnString& s) { return PrintcoreConfigStoreGet().GetUInt16(s, key, value, def); });
}
std::int32_t PrintcoreConfigGetValue(const CQnString& device, const CQnString& key, std::uint32_t& value,
                                     const std::uint32_t* def, const char* subSection) {
    return ecd::Read("PrintcoreConfigGetValue(UInt32)", device, key, value, def, subSection,
                     [&](const CQnString& s) { return PrintcoreConfigStoreGet().GetUInt32(s, key, value, def); });
}
std::int32_t PrintcoreConfigGetValue(const CQnString& device, const CQnString& key, CQnString& value,
                                     const CQnString* def, const char* subSection) {
    return ecd::Read("PrintcoreConfigGetValue(str)", device, key, value, def, subSection,
                     [&](const CQnString& s) { return PrintcoreConfigStoreGet().GetString(s, key, value, def); });
}

std::int32_t PrintcoreConfigSetValue(const CQnString& device, const CQnString& key, std::uint8_t value,
                                     const char* subSection) {
    // A write goes through the same name check, repeats and trace as a read; with no default to
    // fall back on, the result is all the caller learns.
    return ecd::Access("PrintcoreConfigSetValue(UInt8)", device, key, subSection, value,
                       [&](const CQnString& s) { return PrintcoreConfigStoreGet().SetUInt8(s, key, value); });
}
std::int32_t PrintcoreConfigSetValue(const CQnString& device, const CQnString& key, std::int16_t value,
                                     const char* subSection) {
    return ecd::Access("PrintcoreConfigSetValue(Int16)", device, key, subSection, value,
                       [&](const CQnString& s) { return PrintcoreConfigStoreGet().SetInt16(s, key, value); });
}
std::int32_t PrintcoreConfigSetValue(const CQnString& device, const CQnString& key, std::uint16_t value,
                                     const char* subSection) {
    return ecd::Access("PrintcoreConfigSetValue(UInt16)", device, key, subSection, value,
                       [&](const CQnString& s) { return PrintcoreConfigStoreGet().SetUInt16(s, key, value); });
}
std::int32_t PrintcoreConfigSetValue(const CQnString& device, const CQnString& key, std::uint32_t value,
                                     const char* subSection) {
    return ecd::Access("PrintcoreConfigSetValue(UInt32)", device, key, subSection, value,
                       [&](const CQnString& s) { return PrintcoreConfigStoreGet().SetUInt32(s, key, value); });
}
std::int32_t PrintcoreConfigSetValue(const CQnString& device, const CQnString& key, const CQnString& value,
                                     const char* subSection) {
    return ecd::Access("PrintcoreConfigSetValue(str)", device, key, subSection, value,
                       [&](const CQnString& s) { return PrintcoreConfigStoreGet().SetString(s, key, value); });
}

// ---- paper types, capabilities, speeds --------------------------------------------------

std::uint32_t PrintcorePaperKindFromType(std::uint32_t paperType) {
    // Later tests overrule earlier ones: a type with both the ticket and the label bit gives 2,
    // and a linerless bit overrules both. Black mark bits count only together with linerless,
    // where the top mark wins over the bottom one. With none of the three paper bits the kind is
    // 0.
    std::uint32_t kind = 0;
    if ((paperType & PRINTCORE_PAPER_TICKET) != 0) kind = 1;
    if ((paperType & PRINTCORE_PAPER_LABEL) != 0) kind = 2;
    if ((paperType & PRINTCORE_PAPER_LINERLESS) != 0) {
        kind = 3;
        if ((paperType & PRINTCORE_PAPER_BLACKMARK_BOTTOM) != 0) kind = 4;
        if ((paperType & PRINTCORE_PAPER_BLACKMARK_TOP) != 0) kind = 5;
    }
    return kind;
}

// Turns a kind back into type bits: 12 is 4 + 8 and 20 is 4 + 16, the linerless value with one
// more bit. Any other kind, 0 included, leaves paperType as it was, so the caller must have set it
// before.
void PrintcorePaperTypeFromKind(std::uint32_t kind, std::uint32_t& paperType) {
    switch (kind) {
        case 1: paperType = 1; break;
        case 2: paperType = 2; break;
        case 3: paperType = 4; break;
        case 4: paperType = 12; break;
        case 5: paperType = 20; break;
        default: break;
    }
}

CQnString PrintcoreDriverCapName(int id) {
    // The empty first entry lets the id serve directly as the index. Entries 1 to 5 stand in the
    // order of the paper kinds.
    static const char* const kNames[] = {"",
                                         "ticket",
                                         "label",
                                         "linerless",
                                         "linerless_blackmark_bottom",
                                         "linerless_blackmark_top",
                                         "paper_cut",
                                         "print_range_counters",
                                         "store_lightbarrier_values"};
    // Keeps the index inside the table; an id outside 1 to 8 gives an empty string. The 8 must
    // grow with the table.
    if (id < 1 || id > 8) return CQnString();
    return CQnString(kNames[id]);
}

namespace engine_config_detail {
// Code n stands at index n - 1. The limit of 10 is written out in both conversions below, and the
// speeds must differ from each other so that each one leads back to its own code.
constexpr std::uint16_t kSpeeds[] = {44, 55, 66, 88, 102, 120, 150, 175, 180, 200};
}

// Code 4 reads index 3 and gives 88. Code 0 and codes above 10 give 0, which is no speed in the
// table.
std::uint16_t PrintcoreSpeedCodeToMmps(std::uint16_t code) {
    if (code < 1 || code > 10) return 0;
    return ecd::kSpeeds[code - 1];
}

// Takes exact matches only and does not round: 88 gives 4, but 90 gives 0. Since codes start at 1,
// 0 can stand for no match.
std::uint16_t PrintcoreSpeedMmpsToCode(std::uint16_t mmps) {
    for (std::uint16_t code = 1; code <= 10; ++code) {
        if (ecd::kSpeeds[code - 1] == mmps) return code;
    }
    return 0;
}

// ---- keys ---------------------------------------------------------------------------------

const PrintcoreKeyDef& PrintcoreKeyDefGet(PrintcoreKey key) { return ecd::kKeys[static_cast<int>(key)]; }

// The prefixes depend on the key's rule as well as on the paper type. For paper_width_dots, a
// linerless type with a bottom black mark first becomes "blackmark_bottom_paper_width_dots" and
// then "linerless_blackmark_bottom_paper_width_dots". The order of the calls is thus part of the
// stored name, and changing it would miss values already saved.
CQnString PrintcoreKeyName(PrintcoreKey key, std::uint32_t paperType) {
    const PrintcoreKeyDef& def = PrintcoreKeyDefGet(key);
    CQnString name(def.name);
    // Each prefix is put in front in this order, so the last one ends up first.
    auto prepend = [&](std::uint32_t bit, const char* prefix) {
        if ((paperType & bit) != 0) name = CQnString(prefix) + name;
    };
    switch (def.prefix) {
        case PrintcoreKeyPrefix::PaperWidth:
            prepend(PRINTCORE_PAPER_BLACKMARK_BOTTOM, "blackmark_bottom_");
            prepend(PRINTCORE_PAPER_BLACKMARK_TOP, "blackmark_top_");
            prepend(PRINTCORE_PAPER_TICKET, "ticket_");
            prepend(PRINTCORE_PAPER_LABEL, "layout_");
            prepend(PRINTCORE_PAPER_LINERLESS, "linerless_");
            break;
        case PrintcoreKeyPrefix::LabelGap:
            // The ticket and label bits add nothing here, so plain label paper uses the bare name
            // label_gap_value.
            prepend(PRINTCORE_PAPER_BLACKMARK_BOTTOM, "blackmark_bottom_");
            prepend(PRINTCORE_PAPER_BLACKMARK_TOP, "blackmark_top_");
            prepend(PRINTCORE_PAPER_LINERLESS, "linerless_");
            break;
        case PrintcoreKeyPrefix::ReversingDistance:
            // Black marks make no difference to this key: linerless paper shares one name whether
            // it has marks or not.
            prepend(PRINTCORE_PAPER_LINERLESS, "linerless_");
            break;
        case PrintcoreKeyPrefix::None:
            break;
    }
    return name;
}

// ---- values given as text ------------------------------------------------------------

namespace engine_config_detail {

// The kinds of the keys the engine reads as numbers or truths outside the
// printer sections.
struct FixedKey {
    const char* section;
    const char* key;
    CQnConfig::Type type;
};
// The key names must be written in the form NormaliseKey returns, because PrintcoreConfigKindOf
// compares them as they stand; only the section is normalised there.
constexpr FixedKey kFixedKeys[] = {
    {PRINTCORE_SECTION_DRIVER, "maxbitmapbytes", CQnConfig::kTypeUInt32},
    {PRINTCORE_SECTION_DRIVER, "tracelevel", CQnConfig::kTypeUInt32},
    {PRINTCORE_SECTION_DRIVER, "forceframes", CQnConfig::kTypeBool},
    {PRINTCORE_SECTION_OEMPRINTER, "legacy_level1", CQnConfig::kTypeUInt16},
};

// Every name of a printer key the engine reads (each key with the prefixes
// of every paper type), with its kind.
const std::set<std::pair<std::string, CQnConfig::Type>, std::less<>>& PrinterKeyNames() {
    // Built once, at the first call, and later calls share it. It is never deleted, so it stays
    // usable while other static objects are destroyed at exit.
    static const auto* names = [] {
        auto* out = new std::set<std::pair<std::string, CQnConfig::Type>, std::less<>>();
        for (int key = 0; key <= static_cast<int>(PrintcoreKey::HardwareType); ++key) {
            const CQnConfig::Type type = kKeys[key].type;
            // String keys can be left out, since the lookup answers string for any name it does
            // not find.
            if (type == CQnConfig::kTypeString) continue;
            // The values 0 to 31 run through every combination of five type bits. A key without
            // prefixes yields the same name 32 times, of which the set keeps one.
            for (std::uint32_t paperType = 0; paperType < 32; ++paperType) {
                out->emplace(PrintcoreKeyName(static_cast<PrintcoreKey>(key), paperType).GetText(), type);
            }
        }
        return out;
    }();
    return *names;
}

constexpr std::int32_t kIllegal = 106;  // the result of a bad parameter

struct KindRange {
    std::int64_t min;
    std::int64_t max;
};
KindRange RangeOf(CQnConfig::Type kind) {
    switch (kind) {
        case CQnConfig::kTypeUInt8: return {0, 0xFF};
        case CQnConfig::kTypeInt16: return {-32768, 32767};
        case CQnConfig::kTypeUInt16: return {0, 0xFFFF};
        case CQnConfig::kTypeUInt32: return {0, 0xFFFFFFFFLL};
        // Stands for the truth kind. Neither caller makes use of these numbers: the parser has
        // answered strings and truths before it asks for a range, and the check words its message
        // for truths separately.
        default: return {0, 1};
    }
}

// Lowers only a, so b must be given in lower case: "TRUE" matches "true", but not the other way
// round. Only A to Z are folded, whatever the locale.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

}  // namespace engine_config_detail

// Tells which kind a key's text must be. String is the answer for everything not recognised, which
// means that PrintcoreConfigValueCheck lets any text through for such a key.
CQnConfig::Type PrintcoreConfigKindOf(const CQnString& section, const CQnString& key) {
    const std::string s = kelcfg::NormaliseSection(section.GetText());
    const std::string k = kelcfg::NormaliseKey(key.GetText());
    for (const ecd::FixedKey& fixed : ecd::kFixedKeys) {
        if (s == kelcfg::NormaliseSection(fixed.section) && k == fixed.key) return fixed.type;
    }
    // A printer section: "./oemprinter/classes/appargs/printer_" + one device name + "/".
    const std::string printers = kelcfg::NormaliseSection(PRINTCORE_SECTION_PRINTER);
    const std::string prefix = printers.substr(0, printers.size() - 1);  // without the "/" added
    // Three conditions: at least one character of device name between the prefix and the closing
    // slash, the prefix itself, and no slash before the last character. "printer_tm1/" at the end
    // passes, while "printer_tm1/sub/" has an earlier slash, so keys in a subsection count as
    // strings.
    if (s.size() <= prefix.size() + 1 || s.compare(0, prefix.size(), prefix) != 0 ||
        s.find('/', prefix.size()) != s.size() - 1) {
        return CQnConfig::kTypeString;
    }
    const auto& names = ecd::PrinterKeyNames();
    // The set holds pairs of name and kind, so each kind has to be tried in turn. If a name were
    // listed under two kinds, the first one in this order would win.
    for (CQnConfig::Type type : {CQnConfig::kTypeUInt8, CQnConfig::kTypeInt16, CQnConfig::kTypeUInt16,
                                 CQnConfig::kTypeUInt32, CQnConfig::kTypeBool}) {
        if (names.count(std::make_pair(k, type)) != 0) return type;
    }
    return CQnConfig::kTypeString;
}

// Accepts decimal digits, hex after 0x, and a leading minus for Int16 only. Spaces, a plus sign
// and an empty text are refused. The value is written only on success, so after a false it still
// holds what the caller had in it.
bool PrintcoreConfigValueFromText(CQnConfig::Type kind, std::string_view text, std::int64_t& value) {
    if (kind == CQnConfig::kTypeString) return false;
    if (kind == CQnConfig::kTypeBool) {
        if (!ecd::EqualsIgnoringCase(text, "true") && !ecd::EqualsIgnoringCase(text, "false")) return false;
        value = ecd::EqualsIgnoringCase(text, "true") ? 1 : 0;
        return true;
    }
    // For the unsigned kinds the minus stays in the digits and the loop below refuses it, so even
    // "-0" is not taken there.
    const bool negative = kind == CQnConfig::kTypeInt16 && !text.empty() && text[0] == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    // A minus rules out hex, so "-0x10" fails at its x. A bare "0x" is too short to count as hex
    // and fails there too.
    const bool hex = !negative && digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    if (hex) digits.remove_prefix(2);
    // A lone "-" ends here with no digits left. The length is counted after the 0x but includes
    // leading zeros, so a 1 written with seventeen digits is refused.
    if (digits.empty() || digits.size() > 16) return false;
    // Sixteen digits fit unsigned 64 bits in either base; a value past the
    // signed range is out of every kind's range.
    std::uint64_t magnitude = 0;
    for (const char c : digits) {
        // Stays -1 for any character that is not a digit of the base in use, and one such
        // character refuses the whole text. With "0x1F" the digits 1 and 15 give 1 * 16 + 15 = 31.
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return false;
        magnitude = magnitude * (hex ? 16u : 10u) + static_cast<std::uint64_t>(digit);
    }
    // Must come before the cast: 0xFFFFFFFFFFFFFFFF would turn into -1 and then pass as an Int16.
    // It also means the negation below cannot overflow.
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return false;
    std::int64_t number = static_cast<std::int64_t>(magnitude);
    if (negative) number = -number;
    const ecd::KindRange range = ecd::RangeOf(kind);
    // Refuses instead of cutting off: "300" for a UInt8 fails here, where a plain cast would have
    // made it 44.
    if (number < range.min || number > range.max) return false;
    value = number;
    return true;
}

// Returns 0 and leaves text alone when the value fits its key, otherwise 106 with the reason in
// text. Only the range of the kind counts, not the clamp limits in the key table:
// strobe_time_percent takes 0 to 255 here although its row says 50 to 125.
std::int32_t PrintcoreConfigValueCheck(const CQnString& section, const CQnString& key, const CQnString& value,
                                      CQnString& text) {
    const CQnConfig::Type kind = PrintcoreConfigKindOf(section, key);
    std::int64_t number = 0;
    // The parsed number is not used; only whether the text can be read matters.
    if (kind == CQnConfig::kTypeString || PrintcoreConfigValueFromText(kind, value.GetText(), number)) return 0;
    const ecd::KindRange range = ecd::RangeOf(kind);
    const std::string takes = kind == CQnConfig::kTypeBool
                                  ? std::string("TRUE or FALSE")
                                  : "a number from " + std::to_string(range.min) + " to " + std::to_string(range.max);
    // The key and the value appear as the caller wrote them, not normalised. For
    // lines_to_paper_cut and "300" the text reads: ConfigValueSet: lines_to_paper_cut takes a
    // number from 0 to 255, not "300".
    const std::string cause = std::string("ConfigValueSet: ") + key.GetText() + " takes " + takes + ", not \"" +
                              value.GetText() + "\"";
    text = CQnString(cause.c_str());
    return ecd::kIllegal;
}
