#include "printcore/engine/core/engine_config.h"

#include <string_view>

#include "printcore/engine/core/engine_trace.h"
#include "quarn/qn_result.h"
#include "quarn/qn_thread.h"

// ---- the store ------------------------------------------------------------------

TQuarnResult PrintcoreConfigStore::GetUInt8(const CQnString& s, const CQnString& k, std::uint8_t& v,
                                            const std::uint8_t* d) {
    return CQnConfig::GetUInt8(s, k, v, d);
}
TQuarnResult PrintcoreConfigStore::GetInt16(const CQnString& s, const CQnString& k, std::int16_t& v,
                                            const std::int16_t* d) {
    return CQnConfig::GetInt16(s, k, v, d);
}
TQuarnResult PrintcoreConfigStore::GetUInt16(const CQnString& s, const CQnString& k, std::uint16_t& v,
                                             const std::uint16_t* d) {
    return CQnConfig::GetUInt16(s, k, v, d);
}
TQuarnResult PrintcoreConfigStore::GetUInt32(const CQnString& s, const CQnString& k, std::uint32_t& v,
                                             const std::uint32_t* d) {
    return CQnConfig::GetUInt32(s, k, v, d);
}
TQuarnResult PrintcoreConfigStore::GetBool(const CQnString& s, const CQnString& k, bool& v, const bool* d) {
    return CQnConfig::GetBool(s, k, v, d);
}
TQuarnResult PrintcoreConfigStore::GetString(const CQnString& s, const CQnString& k, CQnString& v,
                                             const CQnString* d) {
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
PrintcoreConfigStore* gStore = &gDefaultStore;

constexpr int kStoreCalls = 11;
constexpr std::uint32_t kRetryPauseMs = 100;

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
    const CQnString section = PrintcorePrinterSection(device, subSection);
    std::int32_t result = QN_ERR_FAILED;
    if (!PrintcoreDeviceNameUnsafe(device)) {
        result = static_cast<std::int32_t>(call(section));
        for (int attempt = 1; attempt < kStoreCalls && result != 0; ++attempt) {
            CQnThread::Sleep(kRetryPauseMs);
            result = static_cast<std::int32_t>(call(section));
        }
    }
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
        line += ValueText(traced);
        line += ",retVal=";
        line += PrintcoreUnsignedText(static_cast<std::uint32_t>(result));
        PrintcoreTrace(PRINTCORE_SEV_EXCEPTION, line, PRINTCORE_SRC_PRINTER, __LINE__);
    }
    return result;
}

template <class T, class Call>
std::int32_t Read(const char* operation, const CQnString& device, const CQnString& key, T& value, const T* def,
                  const char* subSection, Call call) {
    const std::int32_t result = Access(operation, device, key, subSection, value, call);
    if (result != 0 && def != nullptr) value = *def;
    return result;
}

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
static_assert(sizeof kKeys / sizeof kKeys[0] == static_cast<std::size_t>(PrintcoreKey::HardwareType) + 1);

}  // namespace engine_config_detail

namespace ecd = engine_config_detail;

PrintcoreConfigStore& PrintcoreConfigStoreGet() { return *ecd::gStore; }

void PrintcoreConfigStoreSet(PrintcoreConfigStore* store) { ecd::gStore = store != nullptr ? store : &ecd::gDefaultStore; }

CQnString PrintcorePrinterSection(const CQnString& deviceName, const char* subSection) {
    CQnString section(PRINTCORE_SECTION_PRINTER);
    section += deviceName;
    section += subSection;
    return section;
}

bool PrintcoreDeviceNameUnsafe(const CQnString& deviceName) {
    const std::string_view name(deviceName.GetText());
    return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
           name.find("..") != std::string_view::npos;
}

// ---- typed access ------------------------------------------------------------------

std::int32_t PrintcoreConfigGetValue(const CQnString& device, const CQnString& key, std::uint8_t& value,
                                     const std::uint8_t* def, const char* subSection) {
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
    static const char* const kNames[] = {"",
                                         "ticket",
                                         "label",
                                         "linerless",
                                         "linerless_blackmark_bottom",
                                         "linerless_blackmark_top",
                                         "paper_cut",
                                         "print_range_counters",
                                         "store_lightbarrier_values"};
    if (id < 1 || id > 8) return CQnString();
    return CQnString(kNames[id]);
}

namespace engine_config_detail {
constexpr std::uint16_t kSpeeds[] = {44, 55, 66, 88, 102, 120, 150, 175, 180, 200};
}

std::uint16_t PrintcoreSpeedCodeToMmps(std::uint16_t code) {
    if (code < 1 || code > 10) return 0;
    return ecd::kSpeeds[code - 1];
}

std::uint16_t PrintcoreSpeedMmpsToCode(std::uint16_t mmps) {
    for (std::uint16_t code = 1; code <= 10; ++code) {
        if (ecd::kSpeeds[code - 1] == mmps) return code;
    }
    return 0;
}

// ---- keys ---------------------------------------------------------------------------------

const PrintcoreKeyDef& PrintcoreKeyDefGet(PrintcoreKey key) { return ecd::kKeys[static_cast<int>(key)]; }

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
            prepend(PRINTCORE_PAPER_BLACKMARK_BOTTOM, "blackmark_bottom_");
            prepend(PRINTCORE_PAPER_BLACKMARK_TOP, "blackmark_top_");
            prepend(PRINTCORE_PAPER_LINERLESS, "linerless_");
            break;
        case PrintcoreKeyPrefix::ReversingDistance:
            prepend(PRINTCORE_PAPER_LINERLESS, "linerless_");
            break;
        case PrintcoreKeyPrefix::None:
            break;
    }
    return name;
}
