// Text output: font selection of a port, character widths and glyph drawing
// in four directions, and the text loop with right-to-left lines.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "kel/font/font.h"
#include "kel/gr/gr_internal.h"
#include "kel/gr/text/gr_text.h"
#include "kel/gr/text/gr_text_ignorable.h"
#include "kel/tas/tas.h"
#include "kel/trace/trace.h"
#include "platform/clock/clock.h"

namespace grtext {

// Opened fonts shared by all ports: one record per font in use, to which a
// port keeps a pointer between text calls. A record stays as it is while its
// font is installed. A port remembers the font-table generation it looked its
// font up at and looks it up again once the generation has moved on
// (GrFontSwap), so it never reads the record of a font replaced or removed
// since; such records are taken again when every record has been used.
constexpr int kGrTextFontSlots = 512;
static_assert(kGrTextFontSlots > FONT_TABLE_SIZE, "a record for every installed font");
struct FontSlot {
    bool used;
    TYfontInfo info;
    // The glyphs of info's codes below FONT_DIRECT_CODES, decoded when info
    // is stored (made on the slot's first use and kept; null when no memory).
    TYfontGlyph* glyphs;
};
FontSlot g_grTextFonts[kGrTextFontSlots];
// Guards the shared font records: a TAS mutex made on first use (0: none yet).
std::atomic<std::uint32_t> g_grTextFontLockId{0};

// Takes the font-record lock, waiting without limit. A mutex that TAS no
// longer knows (TAS was started again) is replaced by a fresh one; a mutex
// whose owner ended while holding it is free again and taken on the retry.
// Returns the id held, 0 when the lock could not be had.
std::uint32_t FontSlotLock() {
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::uint32_t id = g_grTextFontLockId.load();
        if (id == 0) {
            std::uint32_t fresh = 0;
            if (TasMcreate(0, &fresh, __FILE__, __LINE__) != KEL_OK) return 0;
            if (g_grTextFontLockId.compare_exchange_strong(id, fresh)) {
                id = fresh;
            } else {
                TasMdelete(fresh, 0);  // another caller made one first
            }
        }
        const KelErr err = TasMlock(id, 0);
        if (err == KEL_OK) return id;
        if (err == TAS_ERR_ID) g_grTextFontLockId.compare_exchange_strong(id, 0);
    }
    return 0;
}

// Stores info in a slot and decodes its glyph table.
void FontSlotFill(FontSlot& s, const TYfontInfo& info) {
    s.info = info;
    if (s.glyphs == nullptr) s.glyphs = new (std::nothrow) TYfontGlyph[FONT_DIRECT_CODES];
    if (s.glyphs != nullptr) FontGlyphTableFill(&s.info, s.glyphs);
}

// The shared record of an opened font (found by its data and number, else a
// free record, else one whose font is no longer installed) with its decoded
// glyphs: 0 and *out, *glyphs set, FONT_ERR_LOCK or FONT_ERR_TABLE_FULL.
KelErr FontSlotStore(const TYfontInfo& info, const TYfontInfo** out, const TYfontGlyph** glyphs) {
    *out = nullptr;
    *glyphs = nullptr;
    const std::uint32_t lockId = FontSlotLock();
    if (lockId == 0) {
        KEL_TRACE(KEL_MGR_GR, 1, "FontSlotStore: ERROR: font record lock not taken\n");
        return FONT_ERR_LOCK;
    }
    struct Unlock {
        std::uint32_t id;
        ~Unlock() { TasMunlock(id); }
    } unlock{lockId};
    int freeSlot = -1;
    for (int i = 0; i < kGrTextFontSlots; ++i) {
        FontSlot& s = g_grTextFonts[i];
        if (s.used && s.info.data == info.data && s.info.fontNo == info.fontNo) {
            // Differs only when the record's font was removed and new font
            // data took its address: its ports look their font up again.
            if (std::memcmp(&s.info, &info, sizeof(info)) != 0) FontSlotFill(s, info);
            *out = &s.info;
            *glyphs = s.glyphs;
            return 0;
        }
        if (!s.used && freeSlot < 0) freeSlot = i;
    }
    if (freeSlot < 0) {
        // Every record is used: free those of fonts that are gone. A record of
        // an installed font is never taken from its ports.
        for (int i = 0; i < kGrTextFontSlots; ++i) {
            FontSlot& s = g_grTextFonts[i];
            if (FontDataInstalled(s.info.data)) continue;
            s.used = false;
            if (freeSlot < 0) freeSlot = i;
        }
    }
    if (freeSlot < 0) {
        KEL_TRACE(KEL_MGR_GR, 1, "FontSlotStore: ERROR: no free font record\n");
        return FONT_ERR_TABLE_FULL;
    }
    FontSlot& s = g_grTextFonts[freeSlot];
    s.used = true;
    FontSlotFill(s, info);
    *out = &s.info;
    *glyphs = s.glyphs;
    return 0;
}

const TYfontInfo* PortFont(const TYgrPort* port) {
    return port->txFontInfo.loaded ? static_cast<const TYfontInfo*>(port->txFontInfo.font) : nullptr;
}

// The port's font for the calls that read it outside a text call: a font
// looked up before the font table changed is looked up again first; null
// without a loaded font (also when the font is gone).
const TYfontInfo* PortFontCurrent(TYgrPort* port) {
    if (!port->txFontInfo.loaded) return nullptr;
    if (port->txFontInfo.fontGeneration != FontTableGenerationGet() && GrFontSwap(port) != 0) return nullptr;
    return PortFont(port);
}

bool IsArabicRange(std::uint32_t c) { return (c >= 0x0600 && c <= 0x06FF) || (c >= 0xFB00 && c <= 0xFEFC); }

// Character classes of columns and marks (Unicode 15.0): the general
// categories Mn and Me of UnicodeData.txt (combining marks, which take no
// advance and sit on the character before them) and the East Asian widths W
// and F of EastAsianWidth.txt (two columns on a line of columns). The
// default ignorable code points (gr_text_ignorable.h) come before both.

constexpr CodeRange kMarks[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06DF, 0x06E4},
    {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0711, 0x0711}, {0x0730, 0x074A}, {0x07A6, 0x07B0}, {0x07EB, 0x07F3},
    {0x07FD, 0x07FD}, {0x0816, 0x0819}, {0x081B, 0x0823}, {0x0825, 0x0827}, {0x0829, 0x082D}, {0x0859, 0x085B},
    {0x0898, 0x089F}, {0x08CA, 0x08E1}, {0x08E3, 0x0902}, {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948},
    {0x094D, 0x094D}, {0x0951, 0x0957}, {0x0962, 0x0963}, {0x0981, 0x0981}, {0x09BC, 0x09BC}, {0x09C1, 0x09C4},
    {0x09CD, 0x09CD}, {0x09E2, 0x09E3}, {0x09FE, 0x09FE}, {0x0A01, 0x0A02}, {0x0A3C, 0x0A3C}, {0x0A41, 0x0A42},
    {0x0A47, 0x0A48}, {0x0A4B, 0x0A4D}, {0x0A51, 0x0A51}, {0x0A70, 0x0A71}, {0x0A75, 0x0A75}, {0x0A81, 0x0A82},
    {0x0ABC, 0x0ABC}, {0x0AC1, 0x0AC5}, {0x0AC7, 0x0AC8}, {0x0ACD, 0x0ACD}, {0x0AE2, 0x0AE3}, {0x0AFA, 0x0AFF},
    {0x0B01, 0x0B01}, {0x0B3C, 0x0B3C}, {0x0B3F, 0x0B3F}, {0x0B41, 0x0B44}, {0x0B4D, 0x0B4D}, {0x0B55, 0x0B56},
    {0x0B62, 0x0B63}, {0x0B82, 0x0B82}, {0x0BC0, 0x0BC0}, {0x0BCD, 0x0BCD}, {0x0C00, 0x0C00}, {0x0C04, 0x0C04},
    {0x0C3C, 0x0C3C}, {0x0C3E, 0x0C40}, {0x0C46, 0x0C48}, {0x0C4A, 0x0C4D}, {0x0C55, 0x0C56}, {0x0C62, 0x0C63},
    {0x0C81, 0x0C81}, {0x0CBC, 0x0CBC}, {0x0CBF, 0x0CBF}, {0x0CC6, 0x0CC6}, {0x0CCC, 0x0CCD}, {0x0CE2, 0x0CE3},
    {0x0D00, 0x0D01}, {0x0D3B, 0x0D3C}, {0x0D41, 0x0D44}, {0x0D4D, 0x0D4D}, {0x0D62, 0x0D63}, {0x0D81, 0x0D81},
    {0x0DCA, 0x0DCA}, {0x0DD2, 0x0DD4}, {0x0DD6, 0x0DD6}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},
    {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EBC}, {0x0EC8, 0x0ECE}, {0x0F18, 0x0F19}, {0x0F35, 0x0F35}, {0x0F37, 0x0F37},
    {0x0F39, 0x0F39}, {0x0F71, 0x0F7E}, {0x0F80, 0x0F84}, {0x0F86, 0x0F87}, {0x0F8D, 0x0F97}, {0x0F99, 0x0FBC},
    {0x0FC6, 0x0FC6}, {0x102D, 0x1030}, {0x1032, 0x1037}, {0x1039, 0x103A}, {0x103D, 0x103E}, {0x1058, 0x1059},
    {0x105E, 0x1060}, {0x1071, 0x1074}, {0x1082, 0x1082}, {0x1085, 0x1086}, {0x108D, 0x108D}, {0x109D, 0x109D},
    {0x135D, 0x135F}, {0x1712, 0x1714}, {0x1732, 0x1733}, {0x1752, 0x1753}, {0x1772, 0x1773}, {0x17B4, 0x17B5},
    {0x17B7, 0x17BD}, {0x17C6, 0x17C6}, {0x17C9, 0x17D3}, {0x17DD, 0x17DD}, {0x180B, 0x180D}, {0x180F, 0x180F},
    {0x1885, 0x1886}, {0x18A9, 0x18A9}, {0x1920, 0x1922}, {0x1927, 0x1928}, {0x1932, 0x1932}, {0x1939, 0x193B},
    {0x1A17, 0x1A18}, {0x1A1B, 0x1A1B}, {0x1A56, 0x1A56}, {0x1A58, 0x1A5E}, {0x1A60, 0x1A60}, {0x1A62, 0x1A62},
    {0x1A65, 0x1A6C}, {0x1A73, 0x1A7C}, {0x1A7F, 0x1A7F}, {0x1AB0, 0x1ACE}, {0x1B00, 0x1B03}, {0x1B34, 0x1B34},
    {0x1B36, 0x1B3A}, {0x1B3C, 0x1B3C}, {0x1B42, 0x1B42}, {0x1B6B, 0x1B73}, {0x1B80, 0x1B81}, {0x1BA2, 0x1BA5},
    {0x1BA8, 0x1BA9}, {0x1BAB, 0x1BAD}, {0x1BE6, 0x1BE6}, {0x1BE8, 0x1BE9}, {0x1BED, 0x1BED}, {0x1BEF, 0x1BF1},
    {0x1C2C, 0x1C33}, {0x1C36, 0x1C37}, {0x1CD0, 0x1CD2}, {0x1CD4, 0x1CE0}, {0x1CE2, 0x1CE8}, {0x1CED, 0x1CED},
    {0x1CF4, 0x1CF4}, {0x1CF8, 0x1CF9}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20F0}, {0x2CEF, 0x2CF1}, {0x2D7F, 0x2D7F},
    {0x2DE0, 0x2DFF}, {0x302A, 0x302D}, {0x3099, 0x309A}, {0xA66F, 0xA672}, {0xA674, 0xA67D}, {0xA69E, 0xA69F},
    {0xA6F0, 0xA6F1}, {0xA802, 0xA802}, {0xA806, 0xA806}, {0xA80B, 0xA80B}, {0xA825, 0xA826}, {0xA82C, 0xA82C},
    {0xA8C4, 0xA8C5}, {0xA8E0, 0xA8F1}, {0xA8FF, 0xA8FF}, {0xA926, 0xA92D}, {0xA947, 0xA951}, {0xA980, 0xA982},
    {0xA9B3, 0xA9B3}, {0xA9B6, 0xA9B9}, {0xA9BC, 0xA9BD}, {0xA9E5, 0xA9E5}, {0xAA29, 0xAA2E}, {0xAA31, 0xAA32},
    {0xAA35, 0xAA36}, {0xAA43, 0xAA43}, {0xAA4C, 0xAA4C}, {0xAA7C, 0xAA7C}, {0xAAB0, 0xAAB0}, {0xAAB2, 0xAAB4},
    {0xAAB7, 0xAAB8}, {0xAABE, 0xAABF}, {0xAAC1, 0xAAC1}, {0xAAEC, 0xAAED}, {0xAAF6, 0xAAF6}, {0xABE5, 0xABE5},
    {0xABE8, 0xABE8}, {0xABED, 0xABED}, {0xFB1E, 0xFB1E}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0x101FD, 0x101FD},
    {0x102E0, 0x102E0}, {0x10376, 0x1037A}, {0x10A01, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A0F},
    {0x10A38, 0x10A3A}, {0x10A3F, 0x10A3F}, {0x10AE5, 0x10AE6}, {0x10D24, 0x10D27}, {0x10EAB, 0x10EAC},
    {0x10EFD, 0x10EFF}, {0x10F46, 0x10F50}, {0x10F82, 0x10F85}, {0x11001, 0x11001}, {0x11038, 0x11046},
    {0x11070, 0x11070}, {0x11073, 0x11074}, {0x1107F, 0x11081}, {0x110B3, 0x110B6}, {0x110B9, 0x110BA},
    {0x110C2, 0x110C2}, {0x11100, 0x11102}, {0x11127, 0x1112B}, {0x1112D, 0x11134}, {0x11173, 0x11173},
    {0x11180, 0x11181}, {0x111B6, 0x111BE}, {0x111C9, 0x111CC}, {0x111CF, 0x111CF}, {0x1122F, 0x11231},
    {0x11234, 0x11234}, {0x11236, 0x11237}, {0x1123E, 0x1123E}, {0x11241, 0x11241}, {0x112DF, 0x112DF},
    {0x112E3, 0x112EA}, {0x11300, 0x11301}, {0x1133B, 0x1133C}, {0x11340, 0x11340}, {0x11366, 0x1136C},
    {0x11370, 0x11374}, {0x11438, 0x1143F}, {0x11442, 0x11444}, {0x11446, 0x11446}, {0x1145E, 0x1145E},
    {0x114B3, 0x114B8}, {0x114BA, 0x114BA}, {0x114BF, 0x114C0}, {0x114C2, 0x114C3}, {0x115B2, 0x115B5},
    {0x115BC, 0x115BD}, {0x115BF, 0x115C0}, {0x115DC, 0x115DD}, {0x11633, 0x1163A}, {0x1163D, 0x1163D},
    {0x1163F, 0x11640}, {0x116AB, 0x116AB}, {0x116AD, 0x116AD}, {0x116B0, 0x116B5}, {0x116B7, 0x116B7},
    {0x1171D, 0x1171F}, {0x11722, 0x11725}, {0x11727, 0x1172B}, {0x1182F, 0x11837}, {0x11839, 0x1183A},
    {0x1193B, 0x1193C}, {0x1193E, 0x1193E}, {0x11943, 0x11943}, {0x119D4, 0x119D7}, {0x119DA, 0x119DB},
    {0x119E0, 0x119E0}, {0x11A01, 0x11A0A}, {0x11A33, 0x11A38}, {0x11A3B, 0x11A3E}, {0x11A47, 0x11A47},
    {0x11A51, 0x11A56}, {0x11A59, 0x11A5B}, {0x11A8A, 0x11A96}, {0x11A98, 0x11A99}, {0x11C30, 0x11C36},
    {0x11C38, 0x11C3D}, {0x11C3F, 0x11C3F}, {0x11C92, 0x11CA7}, {0x11CAA, 0x11CB0}, {0x11CB2, 0x11CB3},
    {0x11CB5, 0x11CB6}, {0x11D31, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D45},
    {0x11D47, 0x11D47}, {0x11D90, 0x11D91}, {0x11D95, 0x11D95}, {0x11D97, 0x11D97}, {0x11EF3, 0x11EF4},
    {0x11F00, 0x11F01}, {0x11F36, 0x11F3A}, {0x11F40, 0x11F40}, {0x11F42, 0x11F42}, {0x13440, 0x13440},
    {0x13447, 0x13455}, {0x16AF0, 0x16AF4}, {0x16B30, 0x16B36}, {0x16F4F, 0x16F4F}, {0x16F8F, 0x16F92},
    {0x16FE4, 0x16FE4}, {0x1BC9D, 0x1BC9E}, {0x1CF00, 0x1CF2D}, {0x1CF30, 0x1CF46}, {0x1D167, 0x1D169},
    {0x1D17B, 0x1D182}, {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD}, {0x1D242, 0x1D244}, {0x1DA00, 0x1DA36},
    {0x1DA3B, 0x1DA6C}, {0x1DA75, 0x1DA75}, {0x1DA84, 0x1DA84}, {0x1DA9B, 0x1DA9F}, {0x1DAA1, 0x1DAAF},
    {0x1E000, 0x1E006}, {0x1E008, 0x1E018}, {0x1E01B, 0x1E021}, {0x1E023, 0x1E024}, {0x1E026, 0x1E02A},
    {0x1E08F, 0x1E08F}, {0x1E130, 0x1E136}, {0x1E2AE, 0x1E2AE}, {0x1E2EC, 0x1E2EF}, {0x1E4EC, 0x1E4EF},
    {0x1E8D0, 0x1E8D6}, {0x1E944, 0x1E94A}, {0xE0100, 0xE01EF},
};
constexpr CodeRange kWide[] = {
    {0x1100, 0x115F}, {0x231A, 0x231B}, {0x2329, 0x232A}, {0x23E9, 0x23EC}, {0x23F0, 0x23F0}, {0x23F3, 0x23F3},
    {0x25FD, 0x25FE}, {0x2614, 0x2615}, {0x2648, 0x2653}, {0x267F, 0x267F}, {0x2693, 0x2693}, {0x26A1, 0x26A1},
    {0x26AA, 0x26AB}, {0x26BD, 0x26BE}, {0x26C4, 0x26C5}, {0x26CE, 0x26CE}, {0x26D4, 0x26D4}, {0x26EA, 0x26EA},
    {0x26F2, 0x26F3}, {0x26F5, 0x26F5}, {0x26FA, 0x26FA}, {0x26FD, 0x26FD}, {0x2705, 0x2705}, {0x270A, 0x270B},
    {0x2728, 0x2728}, {0x274C, 0x274C}, {0x274E, 0x274E}, {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797},
    {0x27B0, 0x27B0}, {0x27BF, 0x27BF}, {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55}, {0x2E80, 0x2E99},
    {0x2E9B, 0x2EF3}, {0x2F00, 0x2FD5}, {0x2FF0, 0x2FFB}, {0x3000, 0x303E}, {0x3041, 0x3096}, {0x3099, 0x30FF},
    {0x3105, 0x312F}, {0x3131, 0x318E}, {0x3190, 0x31E3}, {0x31F0, 0x321E}, {0x3220, 0x3247}, {0x3250, 0x4DBF},
    {0x4E00, 0xA48C}, {0xA490, 0xA4C6}, {0xA960, 0xA97C}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE10, 0xFE19},
    {0xFE30, 0xFE52}, {0xFE54, 0xFE66}, {0xFE68, 0xFE6B}, {0xFF01, 0xFF60}, {0xFFE0, 0xFFE6}, {0x16FE0, 0x16FE4},
    {0x16FF0, 0x16FF1}, {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08}, {0x1AFF0, 0x1AFF3},
    {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122}, {0x1B132, 0x1B132}, {0x1B150, 0x1B152},
    {0x1B155, 0x1B155}, {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248},
    {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C},
    {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4},
    {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E},
    {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F},
    {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF},
    {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A},
    {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FA7C}, {0x1FA80, 0x1FA88}, {0x1FA90, 0x1FABD},
    {0x1FABF, 0x1FAC5}, {0x1FACE, 0x1FADB}, {0x1FAE0, 0x1FAE8}, {0x1FAF0, 0x1FAF8}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

template <std::size_t N>
bool InRanges(const CodeRange (&ranges)[N], std::uint32_t c) {
    const CodeRange* end = ranges + N;
    const CodeRange* r = std::upper_bound(ranges, end, c, [](std::uint32_t v, const CodeRange& x) { return v < x.lo; });
    return r != ranges && c <= std::prev(r)->hi;
}

// A character that prints nothing and takes no place, in every font and on
// every line (no glyph is looked up for it): the C0 controls, DEL, U+FFFE
// and every default ignorable code point (the joiners, the bidirectional
// marks, embeddings and isolates, the byte order mark, the soft hyphen,
// variation selectors, fillers, tags).
bool IsFormatChar(std::uint32_t c) {
    if (c >= 32 && c < 127) return false;
    if (c < 32 || c == 127 || c == 0xFFFE) return true;
    return c >= 0xAD && InRanges(kDefaultIgnorable, c);
}
// A combining mark (general category Mn or Me).
bool IsCombiningMark(std::uint32_t c) { return c >= 0x0300 && InRanges(kMarks, c); }
// An East Asian wide or fullwidth character.
bool IsWideChar(std::uint32_t c) { return c >= 0x1100 && InRanges(kWide, c); }

// Decodes one UTF-8 character; malformed bytes give U+FFFD and advance by one.
std::uint32_t Utf8Next(const unsigned char*& p) {
    const unsigned c = *p;
    auto cont = [&](int i) { return (p[i] & 0xC0) == 0x80; };
    if (c < 0x80) {
        ++p;
        return c;
    }
    if (c >= 0xC2 && c < 0xE0 && cont(1)) {
        const std::uint32_t v = ((c & 0x1F) << 6) | (p[1] & 0x3F);
        p += 2;
        return v;
    }
    if (c >= 0xE0 && c < 0xF0 && cont(1) && cont(2)) {
        const std::uint32_t v = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        if (v >= 0x800) {
            p += 3;
            return v;
        }
    }
    if (c >= 0xF0 && c < 0xF5 && cont(1) && cont(2) && cont(3)) {
        const std::uint32_t v = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        if (v >= 0x10000 && v <= 0x10FFFF) {
            p += 4;
            return v;
        }
    }
    ++p;
    return 0xFFFD;
}

std::int16_t ScaleX(const TYgrPort* port, int v) {
    const int sx = port->txParam.txWidthX, sy = port->txParam.txWidthY;
    if (sx == sy || sy == 0) return static_cast<std::int16_t>(v);
    return static_cast<std::int16_t>(v * sx / sy);
}
int FontHeight(const TYgrPort* port) { return port->txFontInfo.height > 0 ? port->txFontInfo.height : 1; }
int CharHeight(const TYgrPort* port) {
    return port->txParam.txHeight > 0 ? port->txParam.txHeight : FontHeight(port);
}
int ScaleY(const TYgrPort* port, int v) {
    const int fh = FontHeight(port), th = CharHeight(port);
    return fh == th ? v : v * th / fh;
}

// The glyph of a character with the fallbacks of text output: a missing blank
// uses '0' (advance only), any other missing character U+E023.
enum class Lookup { kGlyph, kAdvanceOnly, kNone };
struct Found {
    Lookup lookup;
    const TYfontGlyph* glyph;  // set unless kNone
    // The answer stays the same for this code while the font table and the
    // glyph cache keep their generations (a glyph of the font itself, or a
    // blank the font and the glyph cache lack, answered by the font's '0').
    bool fixed;
    bool missing;  // the glyph stands in for a character the font lacks
};

// The lean view of a glyph record.
void GlyphOf(const TYfontChrBlk1& chr, TYfontGlyph* g) {
    g->bits = chr.srcPtr;
    g->width = chr.width;
    g->rows = chr.rows;
    g->pitch = chr.pitch;
    g->horiBearingX = chr.horiBearingX;
    g->horiBearingY = chr.horiBearingY;
    g->horiAdvance = chr.horiAdvance;
}

// Looks the glyph up through the font manager (every code it holds in no
// table, misses, and every lookup while the font trace shows them).
Found GlyphFindSlow(const TYfontInfo* info, std::uint32_t c, TYfontGlyph* scratch) {
    TYfontChrBlk1 chr;
    Lookup lookup = Lookup::kNone;
    bool fixed = false;
    KelErr err = FontChrGet(info, c, &chr);
    if (err == 0) {
        lookup = Lookup::kGlyph;
    } else if (c == ' ') {
        // A miss that no lock failure caused, of a '0' from the font's own glyphs.
        fixed = err == FONT_ERR_GLYPH_MISSING;
        if (FontChrGet(info, '0', &chr) == 0) lookup = Lookup::kAdvanceOnly;
        fixed = fixed && lookup == Lookup::kAdvanceOnly && chr.pp != nullptr;
    } else {
        FontChrInfo(info, c, &chr);  // reports the miss
        if (FontChrGet(info, 0xE023, &chr) == 0) lookup = Lookup::kGlyph;
    }
    if (lookup == Lookup::kNone) return {lookup, nullptr, false, false};
    GlyphOf(chr, scratch);
    return {lookup, scratch, fixed, err != 0 && c != ' '};
}

// A code below FONT_DIRECT_CODES that the font holds is read from the port's
// table of decoded glyphs; every other lookup is the font manager's.
inline Found GlyphFind(const TYgrPort* port, const TYfontInfo* info, std::uint32_t c, TYfontGlyph* scratch) {
    const auto* table = static_cast<const TYfontGlyph*>(port->txFontInfo.glyphs);
    if (c < FONT_DIRECT_CODES && table != nullptr && table[c].bits != nullptr &&
        info == port->txFontInfo.font && !FontGlyphLookupTraced())
        return {Lookup::kGlyph, &table[c], true, false};
    return GlyphFindSlow(info, c, scratch);
}

std::int16_t BoldOffset(const TYgrPort* port) {
    if (!(port->txParam.txStyle & GR_TXS_BOLD)) return 0;
    int off = port->txFontInfo.boldOffset;
    if (off == 0) off = 1;
    if (off < 0) return 0;
    return ScaleX(port, off);
}

// Columns a character takes on a line of columns: none for a combining
// mark (it sits on the character before it), two for the wide characters of
// the East Asian scripts, one for every other (a Thai letter too); -1 for
// Arabic, whose letters join and keep their own advances.
int ColumnCells(std::uint32_t c) {
    if (c < 0x0300) return 1;
    if (IsArabicRange(c)) return -1;
    if (IsCombiningMark(c)) return 0;
    return IsWideChar(c) ? 2 : 1;
}

// The advance every glyph of a monospaced font has (its 'M', 'W', 'i', '0'
// and '.' alike), 0 for a proportional font or one without a table of
// decoded glyphs.
int MonoAdvance(const TYgrPort* port) {
    const auto* table = static_cast<const TYfontGlyph*>(port->txFontInfo.glyphs);
    if (table == nullptr || table['M'].bits == nullptr) return 0;
    const int advance = table['M'].horiAdvance;
    for (const unsigned char k : {'W', 'i', '0', '.'})
        if (table[k].bits == nullptr || table[k].horiAdvance != advance) return 0;
    return advance > 0 ? advance : 0;
}

// Advance of a character whose glyph was found (no bold, no fixed pitch).
int AdvanceOf(const TYgrPort* port, std::uint32_t c, const TYfontGlyph& chr) {
    const bool mono = port->txParam.txFlags & GR_TXF_MONO;
    if (GrThaiClass(c) & 0x1FF80) return 0;
    int adv = mono ? port->txFontInfo.cellWidth : chr.horiAdvance;
    adv = ScaleX(port, adv);
    if ((port->txParam.txFlags & GR_TXF_MIRROR) && IsArabicRange(c)) {
        const int jc = GrArabicJoinClass(c);
        if (jc == 1 || jc == 2) return ScaleX(port, chr.horiBearingX + chr.width);
    }
    if (!mono) {
        adv += c == ' ' ? port->txParam.spExtra : port->txParam.charExtra;
        if (port->txFontInfo.height != port->txFontInfo.ascent) {
            const int sy = port->txParam.txWidthY ? port->txParam.txWidthY : 1;
            adv += port->txParam.txOffset - port->txParam.txWidthX / sy;
        }
    }
    return adv;
}

// Sets one device pixel given in port coordinates, inside the clip.
struct Target {
    TYgrPort* port;
    TYgrRect clip;  // port coordinates, right/bottom exclusive
    std::uint8_t* base;
    int rowBytes, bitsPixel;
    int originX, originY;
};

bool TargetInit(TYgrPort* port, Target* t) {
    t->port = port;
    const TYgrBitMap& bm = port->portBits;
    t->base = bm.baseAddr;
    t->rowBytes = bm.rowBytes;
    t->bitsPixel = bm.bitsPixel ? bm.bitsPixel : 1;
    t->originX = bm.bounds.left;
    t->originY = bm.bounds.top;
    TYgrRect c = port->clipRect;
    const TYgrRect& v = port->visRect;
    if (v.left > c.left) c.left = v.left;
    if (v.top > c.top) c.top = v.top;
    if (v.right < c.right) c.right = v.right;
    if (v.bottom < c.bottom) c.bottom = v.bottom;
    if (bm.bounds.left > c.left) c.left = bm.bounds.left;
    if (bm.bounds.top > c.top) c.top = bm.bounds.top;
    if (bm.bounds.right < c.right) c.right = bm.bounds.right;
    if (bm.bounds.bottom < c.bottom) c.bottom = bm.bounds.bottom;
    t->clip = c;
    return c.left < c.right && c.top < c.bottom;
}

inline void TargetPixel(Target& t, int x, int y) {
    if (x < t.clip.left || x >= t.clip.right || y < t.clip.top || y >= t.clip.bottom) return;
    const int col = x - t.originX, row = y - t.originY;
    if (t.base && t.bitsPixel == 1) {
        t.base[row * t.rowBytes + (col >> 3)] |= static_cast<std::uint8_t>(0x80 >> (col & 7));
    } else if (t.base && t.bitsPixel == 8) {
        t.base[row * t.rowBytes + col] = static_cast<std::uint8_t>(t.port->fgColor);
    } else {
        TYgrRect r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::int16_t>(x + 1),
                   static_cast<std::int16_t>(y + 1)};
        GrRectPaintMode(t.port, &r, GR_MODE_OR);
    }
}

// ORs rows glyph rows of Bytes bytes each (all 8 bits of each), the first at
// s, onto the device rows from d on, shift pixels right of d's first bit,
// where every pixel lies inside the clip: each row as one big-endian word
// shifted to the pixel offset, written back byte by byte (Bytes + 1 bytes
// when the offset is not 0).
// wide: the device row holds 8 bytes from d on, so that each row is ORed
// as one 8-byte word (the bytes past the glyph take an OR of 0).
template <int Bytes>
void BlitRowsInside(std::uint8_t* d, int rowBytes, int shift, const std::uint8_t* s, int pitch, int rows, bool wide) {
    for (int r = 0; r < rows; ++r, s += pitch, d += rowBytes) {
        std::uint64_t v = 0;
        for (int i = 0; i < Bytes; ++i) v |= std::uint64_t{s[i]} << (56 - 8 * i);
        if (v == 0) continue;
        v >>= shift;
        if (wide) {
            std::uint64_t word;
            std::memcpy(&word, d, sizeof word);
            word |= __builtin_bswap64(v);
            std::memcpy(d, &word, sizeof word);
            continue;
        }
        for (int i = 0; i < Bytes; ++i) d[i] |= static_cast<std::uint8_t>(v >> (56 - 8 * i));
        if (shift) d[Bytes] |= static_cast<std::uint8_t>(v >> (56 - 8 * Bytes));
    }
}

// ORs an unscaled, unrotated 1-bit glyph row by row: a glyph whose whole
// bytes lie inside the clip a word a row, any other a byte at a time with the
// bytes at the clip's edges pixel by pixel.
void BlitFast(Target& t, const std::uint8_t* src, int pitch, int w, int x0, int y0, int rowFrom, int rowTo) {
    const int bytes = (w + 7) / 8;
    if (rowFrom < t.clip.top - y0) rowFrom = t.clip.top - y0;
    if (rowTo > t.clip.bottom - y0) rowTo = t.clip.bottom - y0;
    if (rowFrom >= rowTo) return;
    if (x0 >= t.clip.left && x0 + bytes * 8 <= t.clip.right) {
        const int col = x0 - t.originX, shift = col & 7, n = rowTo - rowFrom;
        std::uint8_t* d = t.base + (y0 + rowFrom - t.originY) * t.rowBytes + (col >> 3);
        const std::uint8_t* s = src + rowFrom * pitch;
        const bool wide = (col >> 3) + 8 <= t.rowBytes;
        switch (bytes) {
            case 1: return BlitRowsInside<1>(d, t.rowBytes, shift, s, pitch, n, wide);
            case 2: return BlitRowsInside<2>(d, t.rowBytes, shift, s, pitch, n, wide);
            case 3: return BlitRowsInside<3>(d, t.rowBytes, shift, s, pitch, n, wide);
            case 4: return BlitRowsInside<4>(d, t.rowBytes, shift, s, pitch, n, wide);
            case 5: return BlitRowsInside<5>(d, t.rowBytes, shift, s, pitch, n, wide);
            case 6: return BlitRowsInside<6>(d, t.rowBytes, shift, s, pitch, n, wide);
            case 7: return BlitRowsInside<7>(d, t.rowBytes, shift, s, pitch, n, wide);
            default: break;
        }
    }
    for (int r = rowFrom; r < rowTo; ++r) {
        const int y = y0 + r;
        const std::uint8_t* s = src + r * pitch;
        std::uint8_t* drow = t.base + (y - t.originY) * t.rowBytes;
        for (int bx = 0; bx < bytes; ++bx) {
            std::uint8_t bits = s[bx];
            if (!bits) continue;
            const int x = x0 + bx * 8;
            if (x >= t.clip.left && x + 8 <= t.clip.right) {
                const int col = x - t.originX;
                const int shift = col & 7;
                drow[col >> 3] |= static_cast<std::uint8_t>(bits >> shift);
                if (shift) {
                    const int next = (col >> 3) + 1;
                    const std::uint8_t spill = static_cast<std::uint8_t>(bits << (8 - shift));
                    if (spill) drow[next] |= spill;
                }
            } else {
                for (int k = 0; k < 8; ++k)
                    if (bits & (0x80 >> k)) TargetPixel(t, x + k, y);
            }
        }
    }
}

}  // namespace grtext

using grtext::PortFont;

std::uint32_t GrThaiClass(std::uint32_t c) {
    if (c < 0x0E00 || c > 0x0E5F) return 0x1;
    static const struct {
        std::uint16_t lo, hi;
        std::uint32_t cls;
    } rows[] = {
        {0x0E00, 0x0E00, 0x1},    {0x0E01, 0x0E23, 0x2},     {0x0E24, 0x0E24, 0x20},   {0x0E25, 0x0E25, 0x2},
        {0x0E26, 0x0E26, 0x20},   {0x0E27, 0x0E2E, 0x2},     {0x0E2F, 0x0E2F, 0x1},    {0x0E30, 0x0E30, 0x8},
        {0x0E31, 0x0E31, 0x8000}, {0x0E32, 0x0E33, 0x8},     {0x0E34, 0x0E34, 0x4000}, {0x0E35, 0x0E35, 0x10000},
        {0x0E36, 0x0E36, 0x8000}, {0x0E37, 0x0E37, 0x10000}, {0x0E38, 0x0E38, 0x80},   {0x0E39, 0x0E39, 0x100},
        {0x0E3A, 0x0E3A, 0x200},  {0x0E3B, 0x0E3F, 0x1},     {0x0E40, 0x0E44, 0x4},    {0x0E45, 0x0E45, 0x10},
        {0x0E46, 0x0E46, 0x1},    {0x0E47, 0x0E47, 0x1000},  {0x0E48, 0x0E4B, 0x400},  {0x0E4C, 0x0E4D, 0x800},
        {0x0E4E, 0x0E4E, 0x2000}, {0x0E4F, 0x0E5E, 0x1},     {0x0E5F, 0x0E5F, 0x40},
    };
    for (const auto& r : rows)
        if (c >= r.lo && c <= r.hi) return r.cls;
    return 0x1;
}

KelErr GrFontSet(TYgrPort* port, std::uint16_t fontId) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (port->txParam.txFont != fontId || port->txFontName[0]) {
        port->txParam.txFont = fontId;
        port->txFontName[0] = 0;
        port->changeFlags |= GR_CHG_FONT;
    }
    return 0;
}

KelErr GrFontNameSet(TYgrPort* port, const char* name) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (name == nullptr || std::strlen(name) > GR_FONT_NAME_SIZE - 1) return GR_ERR_NO_BITMAP;
    if (std::strcmp(port->txFontName, name) == 0) return 0;
    std::strcpy(port->txFontName, name);
    TYfontInfo info;
    const KelErr err = KelFontGetName(&info, name);
    if (err == 0) port->txParam.txFont = info.fontNo;
    port->changeFlags |= GR_CHG_FONT;
    return err;
}

KelErr GrCharHeightSet(TYgrPort* port, std::int16_t height) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (port->txParam.txHeight != height) {
        port->txParam.txHeight = height;
        port->changeFlags |= GR_CHG_FONT | GR_CHG_TXPARAM;
    }
    return 0;
}

KelErr GrTextOffsetSet(TYgrPort* port, std::int16_t offset) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    port->txParam.txOffset = offset;
    port->changeFlags |= GR_CHG_TXPARAM;
    return 0;
}

KelErr GrCharScaleSet(TYgrPort* port, std::int16_t sx, std::int16_t sy) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (port->txParam.txWidthX != sx || port->txParam.txWidthY != sy) port->changeFlags |= GR_CHG_TXPARAM;
    port->txParam.txWidthX = sx;
    port->txParam.txWidthY = sy;
    return 0;
}

KelErr GrTextWidthSet(TYgrPort* port, std::int16_t sx, std::int16_t sy) { return GrCharScaleSet(port, sx, sy); }

KelErr GrTextDirSet(TYgrPort* port, std::uint16_t direction) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    port->txDir = direction & 3;
    return 0;
}

KelErr GrFontSwap(TYgrPort* port) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (port->txParam.txFont == 0 && port->txFontName[0] == 0) return GR_ERR_NO_FONT;
    // A font replaced under its number or removed since the port looked it up
    // moved the table's generation on: the port's record is looked up again.
    const std::uint32_t generation = FontTableGenerationGet();
    if (!(port->changeFlags & GR_CHG_FONT) && port->txFontInfo.loaded && port->txFontInfo.fontGeneration == generation)
        return 0;
    TYfontInfo info;
    KelErr err;
    if (port->txFontName[0]) err = KelFontGetName(&info, port->txFontName);
    else err = FontInfoGet(&info, port->txParam.txFont);
    if (err) {
        std::memset(&port->txFontInfo, 0, sizeof(port->txFontInfo));
        return err;
    }
    const TYfontInfo* shared = nullptr;
    const TYfontGlyph* glyphs = nullptr;
    err = grtext::FontSlotStore(info, &shared, &glyphs);
    if (err) {
        std::memset(&port->txFontInfo, 0, sizeof(port->txFontInfo));
        return err;
    }
    TYgrFontInfo& f = port->txFontInfo;
    f.ascent = static_cast<std::int16_t>(info.ascent);
    f.descent = static_cast<std::int16_t>(info.descent);
    f.height = static_cast<std::int16_t>(info.ascentLine);
    f.cellWidth = static_cast<std::int16_t>(info.emAdvance ? info.emAdvance : info.maxWidth);
    f.boldOffset = static_cast<std::int16_t>(info.bold);
    f.markOffsetH = static_cast<std::int16_t>(info.thaiWidth);
    f.markOffsetV = static_cast<std::int16_t>(info.thaiRows);
    f.fontNumber = info.fontNo;
    f.loaded = 1;
    f.font = const_cast<TYfontInfo*>(shared);
    f.fontGeneration = generation;
    f.glyphs = glyphs;
    port->changeFlags &= ~GR_CHG_FONT;
    if (g_GrTraceFont) KEL_TRACE(KEL_MGR_GR, 1, "GrFontSwap: FONT_CHANGED\n");
    return 0;
}

KelErr GrFont1Info(TYgrPort* port, TYgrFontMetrics* m) {
    if (port == nullptr || m == nullptr) return GR_ERR_NULL_PORT;
    if (grtext::PortFontCurrent(port) == nullptr) return GR_ERR_NO_FONT;
    const TYgrFontInfo& f = port->txFontInfo;
    int ascent = f.ascent, descent = f.descent;
    const int clip = port->txParam.txFlags & GR_TXF_CLIP_MASK;
    if (clip == GR_TXF_CLIP_ABOVE_HEIGHT) ascent = f.height;
    if (clip == GR_TXF_CLIP_BELOW_BASELINE) descent = 0;
    int leading = f.height * 2 / 10;
    if (port->txParam.txHeight > 0 && port->txParam.txHeight != f.height && f.height > 0) {
        ascent = ascent * port->txParam.txHeight / f.height;
        descent = descent * port->txParam.txHeight / f.height;
        leading = leading * port->txParam.txHeight / f.height;
    }
    m->ascent = static_cast<std::int16_t>(ascent);
    m->descent = static_cast<std::int16_t>(descent);
    m->leading = static_cast<std::int16_t>(leading);
    // The cell width scaled as drawing scales it (once by sx / sy).
    m->width = grtext::ScaleX(port, port->txParam.txPitch != 0 ? port->txParam.txPitch : f.cellWidth);
    return 0;
}

KelErr GrFontInfo(TYgrPort* port, TYgrFontMetrics* m) {
    if (m) std::memset(m, 0, sizeof(*m));
    const KelErr err = GrFontSwap(port);
    if (err) return err;
    return GrFont1Info(port, m);
}

namespace grtext {

// The advance of the character drawn last (an Arabic mark steps back over it).
thread_local int t_prevAdvance = 0;
// The character after the one planned, where the text call knows it (0
// otherwise): a Thai tone mark before SARA AM stands above its circle.
thread_local std::uint32_t t_nextChr = 0;

// Where and how one character is drawn, relative to the pen, and how far it
// moves the pen (its measured width).
struct Plan {
    bool format;     // a format character: nothing drawn, no move
    Lookup lookup;
    const TYfontGlyph* glyph;  // kGlyph: the glyph drawn
    int u, v, w2, h2;          // the glyph's top-left along / below the line, and its size
    int bold;                  // the bold stroke's offset (0: none)
    int boldU;                 // u of the bold stroke
    int adv;                   // the advance an Arabic mark after it steps back over
    int move;                  // the pen's move, and the character's width
    bool fixed;                // the same for the code while the generations hold
    bool mark;                 // a combining mark: drawn on the character before it, no move
    // Of a character that is no mark, what the marks after it are placed by:
    int cellU;                 // the glyph's left in its cell (the middle of a blank's)
    int originU;               // where the font's origin of the glyph lies in its cell
    int fontAdv;               // the glyph's advance in the font, scaled
    int fromPen;               // the cell's left, from the pen after the character
    bool rtl;                  // a letter of a right-to-left script
};

// The character that is no mark drawn last in this text call, on which the
// marks after it are placed, in coordinates of its cell along the line and
// of the baseline across it, with the top and bottom of what they stack on.
struct MarkBase {
    int fromPen, originU, fontAdv;
    bool rtl;
    int inkLeft, inkWidth, inkTop, inkBottom;
    int aboveTop, belowBottom;
};
thread_local MarkBase t_markBase{};

// A mark of the combining diacritical blocks (Latin, Greek, Cyrillic
// accents): centred on its letter and stacked clear of it and of the marks
// before it. Other marks (Thai, Hebrew points, ...) keep where their font
// puts them relative to the letter.
bool IsDiacritic(std::uint32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// The span a character takes on a line of columns, scaled as widths are:
// its columns of the port's fixed pitch (bold or not), or in a monospaced
// font the columns of the font's advance (with bold, as its own glyphs
// move) for a glyph whose own advance is not that (a glyph of another
// face: Thai, Chinese, ...). 0: the glyph keeps its own advance.
int ColumnSpan(const TYgrPort* port, std::uint32_t c, const TYfontGlyph& chr, int cells, int bold) {
    if (cells <= 0 || chr.horiAdvance <= 0) return 0;
    if (port->txParam.txPitch != 0) return ScaleX(port, port->txParam.txPitch * cells);
    if (c < 0x80 || (port->txParam.txFlags & GR_TXF_MONO)) return 0;
    const int mono = MonoAdvance(port);
    if (mono == 0 || chr.horiAdvance == mono * cells) return 0;
    TYfontGlyph column = chr;
    column.horiAdvance = static_cast<std::int16_t>(mono);
    return cells * (AdvanceOf(port, c, column) + bold);
}

// Places a mark's glyph (its natural top v, its size w2 x h2) on the
// character before it: u from the pen, v stacked where it must be.
void MarkPlace(const TYgrPort* port, std::uint32_t c, const TYfontGlyph& chr, int w2, int h2, int* u, int* v) {
    const MarkBase& b = t_markBase;
    int cellU;
    if (IsDiacritic(c)) {
        cellU = b.inkLeft + (b.inkWidth - w2) / 2;
        if (*v + h2 <= 0) *v = std::min(*v, b.aboveTop - 1 - h2);
        else if (*v >= 0) *v = std::max(*v, b.belowBottom + 1);
    } else {
        // A mark of no advance is drawn from the end of its letter (the
        // left end of a right-to-left one), a mark of an advance (a
        // monospaced font's) from the start of its letter's cell.
        const bool fromEnd = chr.horiAdvance == 0 && !b.rtl;
        cellU = b.originU + (fromEnd ? b.fontAdv : 0) + ScaleX(port, chr.horiBearingX);
    }
    *u = b.fromPen + cellU;
}

// Takes what the marks after a planned character are placed by.
void MarkBaseNote(const Plan& plan) {
    if (plan.format || plan.lookup == Lookup::kNone) return;
    MarkBase& b = t_markBase;
    if (plan.mark) {
        if (plan.lookup != Lookup::kGlyph) return;
        if (plan.v + plan.h2 <= 0) b.aboveTop = std::min(b.aboveTop, plan.v);
        else if (plan.v >= 0) b.belowBottom = std::max(b.belowBottom, plan.v + plan.h2);
        return;
    }
    const bool ink = plan.lookup == Lookup::kGlyph;
    b = MarkBase{plan.fromPen, plan.originU, plan.fontAdv,  plan.rtl, plan.cellU, ink ? plan.w2 : 0,
                 ink ? plan.v : 0,    ink ? plan.v + plan.h2 : 0, 0, 0};
    b.aboveTop = b.inkTop;
    b.belowBottom = b.inkBottom;
}

// The plan of one character in the port's font info (looked up by the
// caller): the glyph's lookup with its fallbacks, columns of a fixed pitch
// or a monospaced font, scaling, bold, combining marks and mirroring. glyph
// may point at scratch.
Plan PlanOf(const TYgrPort* port, const TYfontInfo* info, std::uint32_t c, TYfontGlyph* scratch) {
    Plan plan{};
    if (IsFormatChar(c)) {
        plan.format = true;
        plan.lookup = Lookup::kNone;
        plan.fixed = true;
        return plan;
    }
    const Found found = GlyphFind(port, info, c, scratch);
    plan.lookup = found.lookup;
    plan.fixed = found.fixed;
    if (found.lookup == Lookup::kNone) return plan;
    const TYfontGlyph& chr = *found.glyph;
    const bool mirrored = port->txParam.txFlags & GR_TXF_MIRROR;
    // A mark the font lacks shows its stand-in, which takes a column.
    const int cells = std::max(ColumnCells(c), found.missing ? 1 : -1);
    plan.mark = cells == 0;
    const int bold = BoldOffset(port);
    // On a line of columns the bold stroke stays inside the span.
    const int span = ColumnSpan(port, c, chr, cells, bold);
    const int adv = plan.mark ? 0 : span > 0 ? span : AdvanceOf(port, c, chr);
    plan.adv = adv;
    plan.move = plan.mark ? 0 : span > 0 ? span : adv + bold;
    plan.bold = bold;
    plan.fromPen = mirrored ? plan.move - adv : -plan.move;
    plan.fontAdv = ScaleX(port, chr.horiAdvance);
    plan.cellU = adv / 2;
    const std::uint8_t direction = GrBidiClass(c);
    plan.rtl = direction == GR_BIDI_R || direction == GR_BIDI_AL;
    if (found.lookup != Lookup::kGlyph) return plan;
    plan.glyph = found.glyph;
    int bx = chr.horiBearingX;
    if (port->txParam.txFlags & GR_TXF_MONO) bx = (port->txFontInfo.cellWidth - chr.width - bx) / 2;
    int w2 = ScaleX(port, chr.width);
    const int h2 = ScaleY(port, chr.rows);
    int u = ScaleX(port, bx);
    if (span > 0) {
        // A Thai glyph that reaches over the letter before it (the circle
        // of SARA AM) keeps that reach: only its ink right of its origin
        // counts, and its advance is centred in the span.
        const bool reaches = bx < 0 && c >= 0x0E00 && c <= 0x0E7F;
        const int own = reaches ? ScaleX(port, bx + chr.width) : w2;
        if (own + bold > span) {
            // Centred in its span; a glyph that with its bold stroke is
            // wider than the span is narrowed to it, so that no glyph
            // reaches into the next cell or past the line's last one.
            if (w2 + bold > span) w2 = span - bold > 0 ? span - bold : 1;
            u = (span - w2 - bold) / 2;
        } else if (reaches) {
            const int advance = std::min(plan.fontAdv, span - bold);
            u = std::min((span - advance - bold) / 2 + ScaleX(port, bx), span - bold - w2);
        } else {
            u = (span - w2 - bold) / 2;
        }
    }
    plan.cellU = u;
    plan.originU = u - ScaleX(port, chr.horiBearingX);
    int v = -ScaleY(port, chr.horiBearingY);
    if (plan.mark) {
        plan.fixed = false;
        MarkPlace(port, c, chr, w2, h2, &u, &v);
    }
    // Thai tone marks stand lower where no upper vowel (nor the circle of
    // SARA AM after them) takes the place above the letter.
    const std::uint32_t cls = GrThaiClass(c);
    if (cls == 0x400) {
        plan.fixed = false;
        const std::uint32_t prev = port->txPrevChr;
        if (prev == 0x0E1B || prev == 0x0E1F) u -= port->txFontInfo.markOffsetH / 2;
        const std::uint32_t pc = GrThaiClass(prev);
        if (pc != 0x4000 && pc != 0x8000 && pc != 0x10000 && t_nextChr != 0x0E33)
            v += ScaleY(port, port->txFontInfo.markOffsetV);
    }
    // Arabic marks sit on the previous letter.
    if (c >= 0x064B && c <= 0x0655) {
        plan.fixed = false;
        u -= t_prevAdvance;
    }
    if (mirrored) u = -adv + u;
    plan.u = u;
    plan.v = v;
    plan.w2 = w2;
    plan.h2 = h2;
    plan.boldU = u + (mirrored ? -bold : bold);
    return plan;
}

// The width of one character in the port's font info (looked up by the caller).
KelErr ChrWidthWith(TYgrPort* port, const TYfontInfo* info, std::uint32_t c, std::int16_t* width) {
    if (width) *width = 0;
    if (IsFormatChar(c)) return 0;
    if (info == nullptr) return GR_ERR_NO_FONT;
    TYfontGlyph scratch;
    const Plan plan = PlanOf(port, info, c, &scratch);
    if (plan.lookup == Lookup::kNone) return 0;
    if (width) *width = static_cast<std::int16_t>(plan.move);
    return 0;
}

}  // namespace grtext

KelErr GrFont1ChrWidth(TYgrPort* port, std::uint32_t c, std::int16_t* width) {
    if (port == nullptr) {
        if (width) *width = 0;
        return GR_ERR_NULL_PORT;
    }
    return grtext::ChrWidthWith(port, grtext::PortFontCurrent(port), c, width);
}

namespace grtext {

// GlyphPaint of a glyph turned, scaled or drawn on a device that is not a
// 1-bit bitmap: pixel by pixel.
void GlyphPaintPixels(Target& t, int dir, const TYfontGlyph& chr, int u, int v, int w2, int h2, int penX, int penY,
                      int vFrom, int vTo) {
    const int w = chr.width, h = chr.rows;
    for (int gy = 0; gy < h2; ++gy) {
        const int vv = v + gy;
        if (vv < vFrom || vv >= vTo) continue;
        const std::uint8_t* srow = chr.bits + (gy * h / h2) * chr.pitch;
        for (int gx = 0; gx < w2; ++gx) {
            const int sx = gx * w / w2;
            if (!(srow[sx >> 3] & (0x80 >> (sx & 7)))) continue;
            const int uu = u + gx;
            int x, y;
            switch (dir) {
                case 0: x = penX + uu, y = penY + vv; break;
                case 1: x = penX - vv, y = penY + uu; break;
                case 2: x = penX - uu, y = penY - vv; break;
                default: x = penX + vv, y = penY - uu; break;
            }
            TargetPixel(t, x, y);
        }
    }
}

// Draws the glyph with its top-left at (u, v) in text coordinates relative
// to the pen (u along the line, v down from the baseline).
inline void GlyphPaint(Target& t, const TYgrPort* port, const TYfontGlyph& chr, int u, int v, int w2, int h2,
                       int penX, int penY, int vFrom, int vTo) {
    const int dir = port->txDir & 3;
    const int w = chr.width, h = chr.rows;
    if (w == 0 || h == 0 || w2 <= 0 || h2 <= 0) return;
    if (dir == 0 && w2 == w && h2 == h && t.base && t.bitsPixel == 1) {
        const int rowFrom = vFrom - v > 0 ? vFrom - v : 0;
        const int rowTo = vTo - v < h ? vTo - v : h;
        if (rowFrom < rowTo) BlitFast(t, chr.bits, chr.pitch, w, penX + u, penY + v, rowFrom, rowTo);
        return;
    }
    GlyphPaintPixels(t, dir, chr, u, v, w2, h2, penX, penY, vFrom, vTo);
}

// The rows of the glyph that the line's clip lets through, along the glyph
// from vFrom to vTo below the baseline.
struct LineClip {
    int vFrom = -32768, vTo = 32767;
};
LineClip LineClipOf(const TYgrPort* port) {
    LineClip clip;
    const int flags = port->txParam.txFlags & GR_TXF_CLIP_MASK;
    if (flags == GR_TXF_CLIP_ABOVE_HEIGHT) clip.vFrom = -ScaleY(port, port->txFontInfo.height);
    if (flags == GR_TXF_CLIP_BELOW_BASELINE) clip.vTo = 0;
    return clip;
}

// How far the ink of characters reaches above the baseline and below it,
// as they are drawn (0 and 0 for nothing drawn): of every character, the
// accents of capitals, the descenders of '_' and '|', combining marks and
// the tails of Thai letters alike.
struct InkReach {
    int above = 0, below = 0;
};

// Whether row gy of a planned glyph, as drawn (h2 rows, each sampled from
// the glyph's row GlyphPaint takes for it), holds ink.
inline bool RowInked(const Plan& plan, int gy) {
    const TYfontGlyph& g = *plan.glyph;
    const std::uint8_t* row = g.bits + (gy * g.rows / plan.h2) * g.pitch;
    for (int i = 0; i < (g.width + 7) / 8; ++i)
        if (row[i]) return true;
    return false;
}

// Takes the reach of a planned character's ink (its rows as drawn, without
// the blank rows at the top and bottom of its glyph, the line's clip cutting
// them) into reach.
inline void ReachAdd(InkReach& reach, const Plan& plan, const LineClip& clip) {
    if (plan.format || plan.lookup != Lookup::kGlyph || plan.w2 <= 0 || plan.h2 <= 0 || plan.glyph->width == 0 ||
        plan.glyph->rows == 0)
        return;
    int first = 0, last = plan.h2 - 1;
    while (first <= last && !RowInked(plan, first)) ++first;
    while (last > first && !RowInked(plan, last)) --last;
    if (first > last) return;
    reach.above = std::max(reach.above, std::min(-(plan.v + first), -clip.vFrom));
    reach.below = std::max(reach.below, std::min(plan.v + last + 1, clip.vTo));
}

// Draws a planned character at the pen and moves the pen past it (with the
// pen's trace line when penTraced).
inline void DrawPlanned(TYgrPort* port, Target* target, const Plan& plan, const LineClip& clip, bool penTraced) {
    if (plan.format || plan.lookup == Lookup::kNone) return;
    if (plan.lookup == Lookup::kGlyph && target != nullptr) {
        const int penX = port->pnInfo.pnLoc.x, penY = port->pnInfo.pnLoc.y;
        GlyphPaint(*target, port, *plan.glyph, plan.u, plan.v, plan.w2, plan.h2, penX, penY, clip.vFrom, clip.vTo);
        if (plan.bold)
            GlyphPaint(*target, port, *plan.glyph, plan.boldU, plan.v, plan.w2, plan.h2, penX, penY, clip.vFrom,
                       clip.vTo);
    }
    t_prevAdvance = plan.adv;
    if (penTraced) GrTextMoveH(port, nullptr, static_cast<std::int16_t>(plan.move));
    else grport::TextMoveHUntraced(port, &port->pnInfo.pnLoc, static_cast<std::int16_t>(plan.move));
}

bool TargetDrawable(const Target& t) { return t.clip.left < t.clip.right && t.clip.top < t.clip.bottom; }

// Draws one character in the port's font info (looked up by the caller).
KelErr ChrDrawWith(TYgrPort* port, const TYfontInfo* info, std::uint32_t c) {
    if (IsFormatChar(c)) return 0;
    if (info == nullptr) return GR_ERR_NO_FONT;
    TYfontGlyph scratch;
    t_nextChr = 0;
    const Plan plan = PlanOf(port, info, c, &scratch);
    Target target;
    const bool drawable = plan.lookup == Lookup::kGlyph && TargetInit(port, &target);
    DrawPlanned(port, drawable ? &target : nullptr, plan, LineClipOf(port), true);
    MarkBaseNote(plan);
    return 0;
}

}  // namespace grtext

KelErr GrFont1ChrDraw(TYgrPort* port, std::uint32_t c) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    return grtext::ChrDrawWith(port, grtext::PortFontCurrent(port), c);
}

namespace grtext {

// The ink of a planned glyph and of its bold stroke as a 1-bit bitmap takes
// it, made once when the plan is kept, so that a text call ORs each row of a
// character as one shifted word (the glyph's rows are not put together byte
// by byte, nor the bold stroke drawn again, for each character drawn). Each
// row is the glyph's row with the bold stroke's copy ORed in, big-endian from
// the top bit, all 8 bits of each byte of the glyph as the word copy of
// BlitFast takes them; the rows the line's clip cuts and the empty rows at
// the top and bottom are left out. A stamp is drawn only where all of it lies
// inside the target's clip and the device row holds 8 bytes from its first
// byte on; where the glyph and its stroke drawn apart would each take the
// word copy too, so that the pixels are the same.
struct Stamp {
    bool ready = false;           // made (else the plan is drawn by GlyphPaint)
    std::int16_t u = 0, v = 0;    // the first row's left and top, from the pen
    std::uint16_t rows = 0;       // rows kept (0: nothing to draw)
    std::uint8_t bytes = 0;       // bytes a row spans before its shift (up to 7)
    const std::uint64_t* bits = nullptr;
};

// Plans of the codes below FONT_DIRECT_CODES made with one font and one set
// of text parameters, kept per thread for the next text calls. Such a plan
// depends only on the glyph (from the port's table of decoded glyphs, fixed
// while the font table keeps its generation; a blank the font lacks, while
// the glyph cache keeps its generation too), the port's text parameters,
// direction and the font metrics it reads. Any other code (the glyph cache or
// the fallbacks answer, the miss is reported) is planned every time.
struct PlanCache {
    const void* glyphs = nullptr;  // null: unused
    std::uint32_t generation = 0, glyphGeneration = 0;
    GrTextInfo param{};
    std::int16_t cellWidth = 0, boldOffset = 0, height = 0, ascent = 0;
    std::uint16_t dir = 0;
    bool known[FONT_DIRECT_CODES];
    Plan plans[FONT_DIRECT_CODES];
    int widths[FONT_DIRECT_CODES];  // what a measure adds for each known code
    // A glyph drawn at another size than its own is kept at that size, so
    // that it is drawn as an unscaled one (its rows copied, not its pixels).
    TYfontGlyph scaled[FONT_DIRECT_CODES];
    std::vector<std::uint8_t> scaledBits[FONT_DIRECT_CODES];
    // What a kept glyph's drawing ORs into a 1-bit bitmap on an unturned,
    // unmirrored line, in the form one word a row takes (see Stamp).
    Stamp stamps[FONT_DIRECT_CODES];
    std::vector<std::uint64_t> stampRows[FONT_DIRECT_CODES];
};

// Largest scaled glyph kept (bytes); a larger one is drawn pixel by pixel.
constexpr std::size_t kScaledGlyphMax = 4096;

// Makes *out the glyph g at w2 x h2 pixels, each pixel taken from the glyph's
// pixel that GlyphPaint samples for it; false when it would be too large.
bool ScaleGlyph(const TYfontGlyph& g, int w2, int h2, std::vector<std::uint8_t>* bits, TYfontGlyph* out) {
    const int pitch2 = (w2 + 7) / 8;
    if (static_cast<std::size_t>(pitch2) * h2 > kScaledGlyphMax) return false;
    bits->assign(static_cast<std::size_t>(pitch2) * h2, 0);
    const int w = g.width, h = g.rows;
    for (int gy = 0; gy < h2; ++gy) {
        const std::uint8_t* srow = g.bits + (gy * h / h2) * g.pitch;
        std::uint8_t* drow = bits->data() + static_cast<std::size_t>(gy) * pitch2;
        for (int gx = 0; gx < w2; ++gx) {
            const int sx = gx * w / w2;
            if (srow[sx >> 3] & (0x80 >> (sx & 7))) drow[gx >> 3] |= static_cast<std::uint8_t>(0x80 >> (gx & 7));
        }
    }
    *out = g;
    out->bits = bits->data();
    out->width = static_cast<std::uint16_t>(w2);
    out->rows = static_cast<std::uint16_t>(h2);
    out->pitch = static_cast<std::uint16_t>(pitch2);
    return true;
}
constexpr int kPlanCaches = 4;
// Made on a thread's first text call (null when no memory: no cache).
thread_local std::unique_ptr<PlanCache[]> t_planCaches;
thread_local int t_planCacheNext = 0;
thread_local PlanCache* t_planCacheLast = nullptr;

// The two sets of text parameters are the same, compared as three words.
inline bool SameParams(const GrTextInfo& a, const GrTextInfo& b) {
    std::uint64_t wa[3], wb[3];
    std::memcpy(wa, &a, sizeof wa);
    std::memcpy(wb, &b, sizeof wb);
    return ((wa[0] ^ wb[0]) | (wa[1] ^ wb[1]) | (wa[2] ^ wb[2])) == 0;
}
static_assert(sizeof(GrTextInfo) == 3 * sizeof(std::uint64_t), "the parameters compared as three words");

// The plan cache of the port's font and parameters (made when none
// matches), null when the port has no table of decoded glyphs or the font
// trace shows each lookup.
PlanCache* PlanCacheFor(const TYgrPort* port) {
    const TYgrFontInfo& f = port->txFontInfo;
    if (f.glyphs == nullptr || FontGlyphLookupTraced()) return nullptr;
    const std::uint32_t glyphGeneration = FontGlyphCacheGenerationGet();
    auto matches = [&](const PlanCache& w) {
        return w.glyphs == f.glyphs && w.generation == f.fontGeneration && w.glyphGeneration == glyphGeneration &&
               w.cellWidth == f.cellWidth && w.boldOffset == f.boldOffset && w.height == f.height &&
               w.ascent == f.ascent && w.dir == port->txDir && SameParams(w.param, port->txParam);
    };
    // The cache of the last text call first: a line is measured piece by piece.
    if (t_planCacheLast != nullptr && matches(*t_planCacheLast)) return t_planCacheLast;
    if (t_planCaches == nullptr) t_planCaches.reset(new (std::nothrow) PlanCache[kPlanCaches]);
    if (t_planCaches == nullptr) return nullptr;
    for (int i = 0; i < kPlanCaches; ++i)
        if (matches(t_planCaches[i])) return t_planCacheLast = &t_planCaches[i];
    PlanCache& w = t_planCaches[t_planCacheNext];
    t_planCacheNext = (t_planCacheNext + 1) % kPlanCaches;
    w.glyphs = f.glyphs;
    w.generation = f.fontGeneration;
    w.glyphGeneration = glyphGeneration;
    w.param = port->txParam;
    w.cellWidth = f.cellWidth;
    w.boldOffset = f.boldOffset;
    w.height = f.height;
    w.ascent = f.ascent;
    w.dir = port->txDir;
    std::memset(w.known, 0, sizeof w.known);
    return t_planCacheLast = &w;
}

// Makes *stamp the stamp of a kept plan; left not ready where the plan is no
// glyph drawn at its own size on an unturned, unmirrored line, or its row
// with the bold stroke spans more than 7 bytes.
void StampMake(const TYgrPort* port, const Plan& plan, std::vector<std::uint64_t>* rows, Stamp* stamp) {
    *stamp = Stamp{};
    rows->clear();
    if (plan.format || plan.lookup != Lookup::kGlyph || plan.glyph == nullptr) return;
    if ((port->txDir & 3) != 0 || (port->txParam.txFlags & GR_TXF_MIRROR) || plan.bold < 0) return;
    const TYfontGlyph& g = *plan.glyph;
    if (g.width == 0 || g.rows == 0 || plan.w2 <= 0 || plan.h2 <= 0) {
        stamp->ready = true;  // GlyphPaint draws nothing of it
        return;
    }
    if (plan.w2 != g.width || plan.h2 != g.rows) return;
    const int glyphBytes = (g.width + 7) / 8;
    const int spanBytes = (plan.bold + glyphBytes * 8 + 7) / 8;
    if (spanBytes > 7 || plan.boldU != plan.u + plan.bold) return;
    const LineClip clip = LineClipOf(port);
    int from = std::max(0, clip.vFrom - plan.v), to = std::min<int>(g.rows, clip.vTo - plan.v);
    auto rowWord = [&](int r) {
        std::uint64_t w = 0;
        for (int i = 0; i < glyphBytes; ++i) w |= std::uint64_t{g.bits[r * g.pitch + i]} << (56 - 8 * i);
        return plan.bold != 0 ? w | (w >> plan.bold) : w;
    };
    while (from < to && rowWord(from) == 0) ++from;
    while (to > from && rowWord(to - 1) == 0) --to;
    for (int r = from; r < to; ++r) rows->push_back(rowWord(r));
    stamp->ready = true;
    stamp->u = static_cast<std::int16_t>(plan.u);
    stamp->v = static_cast<std::int16_t>(plan.v + from);
    stamp->rows = static_cast<std::uint16_t>(rows->size());
    stamp->bytes = static_cast<std::uint8_t>(spanBytes);
    stamp->bits = rows->data();
}

// ORs a stamp with the pen at (penX, penY); false (nothing drawn) where it
// does not lie wholly inside the clip or its rows' 8-byte words would pass
// the device row's end.
inline bool StampDraw(Target& t, const Stamp& s, int penX, int penY) {
    if (s.rows == 0) return true;
    const int x0 = penX + s.u, y0 = penY + s.v;
    if (x0 < t.clip.left || x0 + s.bytes * 8 > t.clip.right || y0 < t.clip.top || y0 + s.rows > t.clip.bottom)
        return false;
    const int col = x0 - t.originX;
    if ((col >> 3) + 8 > t.rowBytes) return false;
    // Held apart from t and s: a store through d may alias them.
    const int shift = col & 7, rowBytes = t.rowBytes, rows = s.rows;
    const std::uint64_t* bits = s.bits;
    std::uint8_t* d = t.base + (y0 - t.originY) * rowBytes + (col >> 3);
    for (int r = 0; r < rows; ++r, d += rowBytes) {
        std::uint64_t word;
        std::memcpy(&word, d, sizeof word);
        word |= __builtin_bswap64(bits[r] >> shift);
        std::memcpy(d, &word, sizeof word);
    }
    return true;
}

// The plan of c, through the cache when there is one: the cache's plan, or
// the one made in *made (whose glyph may be scratch) when it is not kept.
const Plan* PlanWith(const TYgrPort* port, const TYfontInfo* info, PlanCache* cache, std::uint32_t c, Plan* made,
                     TYfontGlyph* scratch) {
    const bool cached = cache != nullptr && c < FONT_DIRECT_CODES;
    if (cached && cache->known[c]) return &cache->plans[c];
    *made = PlanOf(port, info, c, scratch);
    if (!cached || !made->fixed || (made->lookup == Lookup::kGlyph && made->glyph == scratch)) return made;
    Plan& kept = cache->plans[c];
    kept = *made;
    if (kept.lookup != Lookup::kGlyph || kept.glyph == nullptr) {
        kept.glyph = nullptr;
    } else if ((kept.w2 != kept.glyph->width || kept.h2 != kept.glyph->rows) && kept.w2 > 0 && kept.h2 > 0 &&
               kept.glyph->width > 0 && kept.glyph->rows > 0 &&
               ScaleGlyph(*kept.glyph, kept.w2, kept.h2, &cache->scaledBits[c], &cache->scaled[c])) {
        kept.glyph = &cache->scaled[c];
    }
    StampMake(port, kept, &cache->stampRows[c], &cache->stamps[c]);
    cache->widths[c] = kept.format || kept.lookup == Lookup::kNone ? 0 : kept.move;
    cache->known[c] = true;
    return &kept;
}

// The next byte of a text while it is '\r' (which takes no place) or a code
// with a kept plan, stepped over; -1 (not stepped over) at the first other.
inline int KeptCodeNext(const unsigned char*& p, const PlanCache& plans) {
    const unsigned char b = *p;
    if (b != '\r' && (b >= 0x80 || !plans.known[b])) return -1;
    ++p;
    return b;
}

// Whether the font (a TYfontInfo) has the glyph of a shaped Arabic form.
bool FontHasForm(std::uint32_t form, const void* font) {
    return font != nullptr && FontChrExist(static_cast<const TYfontInfo*>(font), form) == 0;
}

// A letter and the combining marks after it at an even level stand in the
// visual order as the text has them, so that a walk from right to left meets
// the marks before their letter: they are put the other way round (with
// their logical positions), letter first, then its marks in their order.
void LettersBeforeTheirMarks(std::vector<std::uint32_t>& cps, std::vector<int>& positions,
                             const std::vector<std::uint8_t>& levels) {
    const std::size_t n = cps.size();
    for (std::size_t i = 1; i < n;) {
        if (!IsCombiningMark(cps[i]) || (levels[i] & 1) != 0) {
            ++i;
            continue;
        }
        std::size_t e = i;
        while (e < n && IsCombiningMark(cps[e]) && levels[e] == levels[i] && positions[e] == positions[i] + static_cast<int>(e - i))
            ++e;
        const std::size_t letter = i - 1;
        if (!IsCombiningMark(cps[letter]) && positions[letter] + 1 == positions[i]) {
            std::reverse(cps.begin() + static_cast<long>(letter), cps.begin() + static_cast<long>(e));
            std::reverse(positions.begin() + static_cast<long>(letter), positions.begin() + static_cast<long>(e));
        }
        i = e;
    }
}

// Draws or measures up to count characters. A measure stops once its sum
// passes stopAbove (a line that is reordered as a whole is measured whole);
// with reach, it also finds how far the ink of the text's characters reaches.
KelErr TextRun(TYgrPort* port, int count, const char* text, bool draw, int* width, int stopAbove = INT_MAX,
               InkReach* reach = nullptr) {
    // The font is resolved once per text call (its generation checked there).
    KelErr err = GrFontSwap(port);
    if (err) return err;
    const TYfontInfo* info = PortFont(port);
    // The port's clip, bitmap and parameters stay as they are during the call.
    Target target;
    const bool drawable = draw && TargetInit(port, &target) && TargetDrawable(target);
    const LineClip clip = draw || reach != nullptr ? LineClipOf(port) : LineClip{};
    const bool penTraced = draw && TraceLevelCheck(KEL_MGR_GR, 1) != 0;
    PlanCache* plans = info != nullptr ? PlanCacheFor(port) : nullptr;
    int total = 0;
    // Marks sit on the letters of this call only. The letter before is
    // taken as their base once a character that may be a mark comes (every
    // mark is from U+0300 on), not at each letter.
    t_markBase = MarkBase{};
    t_nextChr = 0;
    const Plan* base = nullptr;
    Plan baseKept;
    auto one = [&](std::uint32_t c) __attribute__((always_inline)) -> KelErr {
        if (info == nullptr && !IsFormatChar(c)) return GR_ERR_NO_FONT;
        if (c >= 0x0300 && base != nullptr) {
            MarkBaseNote(*base);
            base = nullptr;
        }
        Plan made;
        TYfontGlyph scratch;
        const Plan& plan = plans != nullptr && c < FONT_DIRECT_CODES && plans->known[c]
                               ? plans->plans[c]
                               : *PlanWith(port, info, plans, c, &made, &scratch);
        if (draw) {
            DrawPlanned(port, drawable ? &target : nullptr, plan, clip, penTraced);
        } else if (!plan.format && plan.lookup != Lookup::kNone) {
            total += plan.move;
        }
        if (reach != nullptr) ReachAdd(*reach, plan, clip);
        if (plan.mark) {
            MarkBaseNote(plan);
        } else if (!plan.format && plan.lookup != Lookup::kNone) {
            if (&plan == &made) {
                baseKept = made;
                base = &baseKept;
            } else {
                base = &plan;
            }
        }
        port->txPrevChr = c;
        return 0;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    if (!(port->txParam.txFlags & GR_TXF_MIRROR)) {
        int i = 0;
        if (drawable && plans != nullptr && !penTraced && reach == nullptr && (port->txDir & 3) == 0 &&
            target.base != nullptr && target.bitsPixel == 1) {
            // A line drawn while its characters have kept plans: each one
            // stamped and the pen moved along the line here, without the
            // character-by-character steps of the loop below (which goes on
            // from the first character without a kept plan).
            int penX = port->pnInfo.pnLoc.x;
            const int penY = port->pnInfo.pnLoc.y;
            std::uint32_t prevChr = port->txPrevChr;
            int prevAdvance = t_prevAdvance;
            for (; i < count && *p; ++i) {
                const int b = KeptCodeNext(p, *plans);
                if (b < 0) break;
                if (b == '\r') continue;
                prevChr = static_cast<std::uint32_t>(b);
                const Plan& plan = plans->plans[b];
                if (plan.format || plan.lookup == Lookup::kNone) continue;
                if (plan.lookup == Lookup::kGlyph) {
                    const Stamp& stamp = plans->stamps[b];
                    if (!stamp.ready || !StampDraw(target, stamp, penX, penY)) {
                        const TYfontGlyph& g = *plan.glyph;
                        GlyphPaint(target, port, g, plan.u, plan.v, plan.w2, plan.h2, penX, penY, clip.vFrom, clip.vTo);
                        if (plan.bold)
                            GlyphPaint(target, port, g, plan.boldU, plan.v, plan.w2, plan.h2, penX, penY, clip.vFrom,
                                       clip.vTo);
                    }
                }
                prevAdvance = plan.adv;
                penX = std::clamp<int>(penX + static_cast<std::int16_t>(plan.move), GR_COORD_MIN, GR_COORD_MAX);
                base = &plan;
            }
            port->pnInfo.pnLoc.x = static_cast<std::int16_t>(penX);
            port->txPrevChr = prevChr;
            t_prevAdvance = prevAdvance;
        }
        if (!draw && plans != nullptr && reach == nullptr) {
            // A measure sums the kept widths while its characters have them.
            for (; i < count && *p && total <= stopAbove; ++i) {
                const int b = KeptCodeNext(p, *plans);
                if (b < 0) break;
                if (b == '\r') continue;
                total += plans->widths[b];
                port->txPrevChr = static_cast<std::uint32_t>(b);
            }
        }
        for (; i < count && *p && total <= stopAbove; ++i) {
            const std::uint32_t c = *p < 0x80 ? *p++ : Utf8Next(p);
            if (c == '\r') continue;
            if (c >= 0x0E00 && GrThaiClass(c) == 0x400) {
                const unsigned char* q = p;
                t_nextChr = i + 1 < count && *q ? Utf8Next(q) : 0;
            }
            err = one(c);
            t_nextChr = 0;
            if (err != 0) break;
        }
    } else {
        std::vector<std::uint32_t> cps;
        for (int i = 0; i < count && *p; ++i) cps.push_back(Utf8Next(p));
        if (port->txParam.txFlags & GR_TXF_DIGITS)
            for (auto& c : cps)
                if (c >= '0' && c <= '9') c = 0xFFB0 + (c - '0');
        const int n = static_cast<int>(cps.size());
        const std::vector<std::uint32_t> logical = cps;
        std::vector<int> positions(cps.size());
        std::vector<std::uint8_t> levels(cps.size());
        GrBidiReorder(port->txParam.txFlags, cps.data(), n, positions.data(), levels.data(), nullptr);
        LettersBeforeTheirMarks(cps, positions, levels);
        if (port->txParam.txFlags & GR_TXF_ARABIC) GrArabicShapeLine(cps.data(), n, FontHasForm, info);
        for (int i = n - 1; i >= 0; --i) {
            const std::uint32_t c = cps[i];
            if (c == GR_ARABIC_NOTHING || c == 0x11 || c == 0x14 || c == '\r') continue;
            if (GrThaiClass(c) == 0x400) {
                const std::size_t next = static_cast<std::size_t>(positions[static_cast<std::size_t>(i)]) + 1;
                t_nextChr = next < logical.size() ? logical[next] : 0;
            }
            err = one(c);
            t_nextChr = 0;
            if (err != 0) break;
        }
    }
    if (width) *width = total;
    return err;
}

}  // namespace grtext

KelErr GrText(TYgrPort* port, int count, const char* text) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (text == nullptr || (port->portBits.baseAddr == nullptr && !(port->device && (port->device->flags & GR_DEVF_GDI))))
        return GR_ERR_NO_BITMAP;
    if (count == 0) return 0;
    const std::int64_t startNs = g_GrTraceTime ? kov::ClockGet().MonotonicNs() : 0;
    const KelErr err = grtext::TextRun(port, count, text, true, nullptr);
    if (g_GrTraceTime)
        KEL_TRACE(KEL_MGR_GR, 1, "GrText: time=%lld us\n",
                  static_cast<long long>((kov::ClockGet().MonotonicNs() - startNs) / 1000));
    if (g_GrTraceInfo) KEL_TRACE(KEL_MGR_GR, 1, "GrText(%p,%d): \"%.*s\"  GrText(): err=%d\n", static_cast<void*>(port), count, count, text, err);
    return err;
}

KelErr GrTextWidth(TYgrPort* port, int count, const char* text, std::int16_t* width) {
    if (width) *width = 0;
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (text == nullptr) return GR_ERR_NO_BITMAP;
    if (count == 0) return 0;
    // A sum beyond 16 bits answers the largest width (it never wraps round
    // to a small or negative one), and measuring stops there.
    int w = 0;
    const KelErr err = grtext::TextRun(port, count, text, false, &w, GR_COORD_MAX);
    if (width) *width = static_cast<std::int16_t>(std::clamp<int>(w, -GR_COORD_MAX, GR_COORD_MAX));
    return err;
}

KelErr GrTextInkReach(TYgrPort* port, int count, const char* text, std::int16_t* above, std::int16_t* below) {
    if (above) *above = 0;
    if (below) *below = 0;
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (text == nullptr) return GR_ERR_NO_BITMAP;
    if (count == 0) return 0;
    grtext::InkReach reach;
    const KelErr err = grtext::TextRun(port, count, text, false, nullptr, INT_MAX, &reach);
    if (above) *above = static_cast<std::int16_t>(std::min<int>(reach.above, GR_COORD_MAX));
    if (below) *below = static_cast<std::int16_t>(std::min<int>(reach.below, GR_COORD_MAX));
    return err;
}

KelErr GrTextMoveTo(TYgrPort* port, int count, const char* text, std::int16_t x, std::int16_t y) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    GrMoveTo(port, x, y);
    return GrText(port, count, text);
}

KelErr GrString(TYgrPort* port, const char* text) {
    if (text == nullptr || text[0] == 0) return 0;
    return GrText(port, 255, text);
}
