// PrintcoreGetFontTypefaceList: the names of the fonts the engine prints
// with, as one comma-separated text.
//
// The built-in bitmap fonts come first: for the entries 2 to 34 of the layout
// engine's built-in character-size table, the header name of each entry's
// font, when that font is installed (a font that stands in several entries is
// listed as often). When at least one is there, a fixed tail follows: the
// names of the maker's printer fonts and of the three built-in TrueType
// families. Repeated names are part of the list as peers know it.
#include <cstring>

#include "kel/font/font.h"
#include "kel/lay/lay.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/label/label_bridge.h"
#include "printcore/engine/service/printcore_service.h"

namespace typeface_list_detail {

constexpr const char kFunction[] = "PrintcoreGetFontTypefaceList";
constexpr const char kFixedTail[] =
    ",china16,china18,china24,universal52,universal75,universal75,universal75,universal101,universal101,"
    "universal101,universal101,lw70,lw70,lw71,lw72,lw73,lw74,lw75,lw76,lw77,lw78"
    ",SimSun"
    ",Arial Unicode"
    ",Andale Mono";

// The name that opens the installed font's header; false when the font is not installed.
bool InstalledFontName(std::uint16_t fontId, char (&name)[sizeof(TYfontHdr::fontname)]) {
    TYfontInfo info{};
    if (FontInfoGet(&info, fontId) != 0 || info.data == nullptr) return false;
    TYfontHdr header{};
    if (KelFontHdrInfoGet(info.data, &header) != 0) return false;
    std::memcpy(name, header.fontname, sizeof name);
    name[sizeof name - 1] = '\0';
    return true;
}

}  // namespace typeface_list_detail

int32_t PrintcoreGetFontTypefaceList(uint32_t* insthdl, CQnString& list) {
    namespace tld = typeface_list_detail;
    if (PrintcoreTracing()) {
        PrintcoreTrace(PRINTCORE_SEV_INFO, PrintcoreCallTrace::EntryLine(tld::kFunction, insthdl, {{"fonts", list}}));
    }
    std::int16_t sizeNumbers = 0;
    PrintcoreMaxFontNumberGet(&sizeNumbers);
    // Entries 2 .. sizeNumbers - 1 (counted from 1) of the built-in table.
    for (int n = 1; n <= sizeNumbers - 2 && n < LAY_ZGR_BUILTIN_COUNT; ++n) {
        char name[sizeof(TYfontHdr::fontname)];
        if (!tld::InstalledFontName(static_cast<std::uint16_t>(g_LayZgrBuiltin[n].font), name)) continue;
        if (!list.IsEmpty()) list += ",";
        list += name;
    }
    if (!list.IsEmpty()) list += tld::kFixedTail;
    if (PrintcoreTracing()) {
        PrintcoreTrace(PRINTCORE_SEV_INFO, PrintcoreCallTrace::ExitLine(tld::kFunction, 0, {{"fonts", list}}));
    }
    return 0;
}
