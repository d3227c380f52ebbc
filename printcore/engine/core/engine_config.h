// Printer settings in the configuration store: the section of a device, the
// typed reads and writes every printer setting goes through (11 tries,
// 100 ms apart on the replaceable clock, one trace line when all failed),
// the one table of printer keys, the paper-type bit set with its key
// prefixes, the capability names and the speed codes.
//
// Every store access goes through PrintcoreConfigStoreGet(), which forwards
// to CQnConfig; tests put a store of their own in its place.
#pragma once

#include <cstdint>
#include <string_view>

#include "quarn/kelcfg/qn_config.h"
#include "quarn/qn_string.h"

// ---- the store --------------------------------------------------------------------
class PrintcoreConfigStore {
public:
    virtual ~PrintcoreConfigStore() = default;
    virtual TQuarnResult GetUInt8(const CQnString& section, const CQnString& key, std::uint8_t& value,
                                  const std::uint8_t* def);
    virtual TQuarnResult GetInt16(const CQnString& section, const CQnString& key, std::int16_t& value,
                                  const std::int16_t* def);
    virtual TQuarnResult GetUInt16(const CQnString& section, const CQnString& key, std::uint16_t& value,
                                   const std::uint16_t* def);
    virtual TQuarnResult GetUInt32(const CQnString& section, const CQnString& key, std::uint32_t& value,
                                   const std::uint32_t* def);
    virtual TQuarnResult GetBool(const CQnString& section, const CQnString& key, bool& value, const bool* def);
    virtual TQuarnResult GetString(const CQnString& section, const CQnString& key, CQnString& value,
                                   const CQnString* def);
    virtual TQuarnResult SetUInt8(const CQnString& section, const CQnString& key, std::uint8_t value);
    virtual TQuarnResult SetInt16(const CQnString& section, const CQnString& key, std::int16_t value);
    virtual TQuarnResult SetUInt16(const CQnString& section, const CQnString& key, std::uint16_t value);
    virtual TQuarnResult SetUInt32(const CQnString& section, const CQnString& key, std::uint32_t value);
    virtual TQuarnResult SetString(const CQnString& section, const CQnString& key, const CQnString& value);
};
// The store in force (CQnConfig unless a test installed another).
PrintcoreConfigStore& PrintcoreConfigStoreGet();
// Installs a store; nullptr goes back to CQnConfig.
void PrintcoreConfigStoreSet(PrintcoreConfigStore* store);

// ---- sections ----------------------------------------------------------------------
constexpr const char* PRINTCORE_SECTION_PRINTER = "./oemprinter/classes/appargs/printer_";
constexpr const char* PRINTCORE_SECTION_APPARGS = "./oemprinter/classes/appargs/";
constexpr const char* PRINTCORE_SECTION_DRIVER = "./oemprinter/posprinter/driver/";
constexpr const char* PRINTCORE_SECTION_OEMPRINTER = "./oemprinter/";
constexpr const char* PRINTCORE_SECTION_COMPONENTS = "./components/oemprinter/";
constexpr const char* PRINTCORE_SUBSECTION_CAPS = "/driver_capabilities/";

// "./oemprinter/classes/appargs/printer_" + device name + subSection.
CQnString PrintcorePrinterSection(const CQnString& deviceName, const char* subSection = "");
// A device name that could reach another section ("/", "\" or "..").
bool PrintcoreDeviceNameUnsafe(const CQnString& deviceName);

// ---- typed access ----------------------------------------------------------------
// Reads key of the device's section (subSection "" or the capability
// subsection). Up to 11 store calls, 100 ms apart; after the last failure one
// trace line at level 1 and, with a default, the default in value. 0, 100002
// (missing, no default) or 100000; 100000 at once for an unsafe device name.
std::int32_t PrintcoreConfigGetValue(const CQnString& device, const CQnString& key, std::uint8_t& value,
                                     const std::uint8_t* def, const char* subSection = "");
std::int32_t PrintcoreConfigGetValue(const CQnString& device, const CQnString& key, std::int16_t& value,
                                     const std::int16_t* def, const char* subSection = "");
std::int32_t PrintcoreConfigGetValue(const CQnString& device, const CQnString& key, std::uint16_t& value,
                                     const std::uint16_t* def, const char* subSection = "");
std::int32_t PrintcoreConfigGetValue(const CQnString& device, const CQnString& key, std::uint32_t& value,
                                     const std::uint32_t* def, const char* subSection = "");
std::int32_t PrintcoreConfigGetValue(const CQnString& device, const CQnString& key, CQnString& value,
                                     const CQnString* def, const char* subSection = "");
// Writes with the same tries and trace; 0 or 100000.
std::int32_t PrintcoreConfigSetValue(const CQnString& device, const CQnString& key, std::uint8_t value,
                                     const char* subSection = "");
std::int32_t PrintcoreConfigSetValue(const CQnString& device, const CQnString& key, std::int16_t value,
                                     const char* subSection = "");
std::int32_t PrintcoreConfigSetValue(const CQnString& device, const CQnString& key, std::uint16_t value,
                                     const char* subSection = "");
std::int32_t PrintcoreConfigSetValue(const CQnString& device, const CQnString& key, std::uint32_t value,
                                     const char* subSection = "");
std::int32_t PrintcoreConfigSetValue(const CQnString& device, const CQnString& key, const CQnString& value,
                                     const char* subSection = "");

// ---- values given as text ------------------------------------------------------------
// ConfigValueSet stores every value as a text. The numeric reads above take a
// key that holds a text of their kind as that number; ConfigValueSet refuses
// a text the engine could not read as the key's kind.
//
// The kind the engine reads the key of the section as, names compared as the
// store normalises them: the driver section's "maxbitmapbytes", "tracelevel"
// and "forceframes", "./oemprinter/"'s "legacy_level1" and the printer keys
// (with their paper-type prefixes) of a printer section; kTypeString for a
// text and for a key the engine does not read.
CQnConfig::Type PrintcoreConfigKindOf(const CQnString& section, const CQnString& key);
// A text as a value of the kind: decimal (with "-" for Int16) or "0x"
// hexadecimal digits and nothing else, within the kind's range; TRUE or FALSE
// (any case) for a truth (1 or 0). False for anything else and for kTypeString.
bool PrintcoreConfigValueFromText(CQnConfig::Type kind, std::string_view text, std::int64_t& value);
// 0 when the engine can read the text as the key's kind (or reads the key as
// a text or not at all); else 106 and text "ConfigValueSet: <key> takes a
// number from <min> to <max>, not "<value>"" (or "takes TRUE or FALSE").
std::int32_t PrintcoreConfigValueCheck(const CQnString& section, const CQnString& key, const CQnString& value,
                                      CQnString& text);

// ---- paper types, capabilities, speeds ------------------------------------------------
constexpr std::uint32_t PRINTCORE_PAPER_TICKET = 1;
constexpr std::uint32_t PRINTCORE_PAPER_LABEL = 2;
constexpr std::uint32_t PRINTCORE_PAPER_LINERLESS = 4;
constexpr std::uint32_t PRINTCORE_PAPER_BLACKMARK_BOTTOM = 8;
constexpr std::uint32_t PRINTCORE_PAPER_BLACKMARK_TOP = 16;

// Paper kind 0..5 of a paper-type bit set (label wins over ticket, linerless
// over both; with linerless, top black mark over bottom).
std::uint32_t PrintcorePaperKindFromType(std::uint32_t paperType);
// 1 -> 1, 2 -> 2, 3 -> 4, 4 -> 12, 5 -> 20; other kinds leave paperType.
void PrintcorePaperTypeFromKind(std::uint32_t kind, std::uint32_t& paperType);
// "ticket" ... "store_lightbarrier_values" for ids 1..8, else empty.
CQnString PrintcoreDriverCapName(int id);
// Speed code 1..10 <-> mm/s (44 ... 200); 0 for anything else.
std::uint16_t PrintcoreSpeedCodeToMmps(std::uint16_t code);
std::uint16_t PrintcoreSpeedMmpsToCode(std::uint16_t mmps);

// ---- the printer keys ------------------------------------------------------------------
enum class PrintcoreKey : std::uint8_t {
    PrinterMode,
    PaperType,
    PaperWidth,
    DriverAlignment,
    PaperWidthFlag,
    ImageShiftX,
    LabelLength,
    LabelOffset,
    LabelsGap,
    LabelGapValue,
    PaperEndThreshold,
    OffsetLabelPositioning,
    OffsetLinesToPaperCut,
    ReversingDistance,
    Speed,
    StrobeTime,
    LabelCounterLimit,
    LabelCounterWarning,
    TicketCounterLimit,
    TicketCounterWarning,
    LinesToPaperCut,
    MaxDotsPerLine,
    HardwareType,
};

// Which paper-type bits prepend which prefix to a key.
enum class PrintcoreKeyPrefix : std::uint8_t { None, PaperWidth, LabelGap, ReversingDistance };
// Where a key's default comes from.
enum class PrintcoreKeyDefault : std::uint8_t {
    Constant,          // defaultValue
    MaxDotsPerLine,    // the printer's maximum dots per line (configuration cache)
    PrinterParameter,  // KovLinePrnGetDefaultParameter(printerParameter); defaultValue when that fails
    HeadToCutter,      // the printer's distance from head to cutter
    None,              // written only
};

struct PrintcoreKeyDef {
    const char* name;
    CQnConfig::Type type;
    PrintcoreKeyPrefix prefix;
    PrintcoreKeyDefault defaultKind;
    std::int32_t defaultValue;
    std::int16_t printerParameter;  // PrinterParameter: the parameter number
    bool parameterByPaperKind;      // PrinterParameter: kind of the paper type (else kind 0)
    bool cached;                    // a write drops the configuration cache
    std::int32_t clampMin;          // a write clamps into [clampMin, clampMax] when min < max
    std::int32_t clampMax;
    bool reapply;                   // a write re-applies the printer set-up
};

const PrintcoreKeyDef& PrintcoreKeyDefGet(PrintcoreKey key);
// The key's name with the prefixes of the paper type.
CQnString PrintcoreKeyName(PrintcoreKey key, std::uint32_t paperType);
