// The heights of the three built-in TrueType families: for each family, style,
// head width (432, 512, 576, 640 dots) and supported line width, the height in
// dots at which that many characters fill the line. 432 entries, sorted by
// HeightTableKey at compile time and searched by binary search.
#include <algorithm>
#include <array>
#include <cstdint>

#include "printcore/engine/fonts/font_prepare.h"

namespace printcorefonts_heights {

// Position i in a row of heights belongs to charsPerLine[i], so a change to the widths means
// changing that position in all twelve rows as well.
struct WidthBlock {
    std::uint32_t dotsPerLine;
    std::uint8_t charsPerLine[9];
    // Rows: SimSunBM, ArialUnicodeBM, AndaleMonoBM, each regular, bold, italic, bold italic.
    std::uint8_t heights[12][9];
};

// To read a height, pick the block by head width, the column by line width and the row by family
// and style. With 576 dots and 48 characters the column is 6, and row 0 (SimSunBM regular) gives
// 16. A row may repeat a height: in row 1 of that block 44 and 48 characters both give 18, which
// does no harm because entries are keyed by line width.
constexpr WidthBlock kBlocks[4] = {
    {432,
     {16, 18, 20, 27, 30, 33, 36, 43, 61},
     {{36, 32, 28, 21, 19, 17, 16, 13, 9},
      {37, 34, 29, 23, 20, 18, 18, 15, 10},
      {35, 32, 27, 21, 18, 17, 15, 13, 9},
      {36, 31, 28, 21, 18, 17, 16, 13, 9},
      {36, 33, 28, 21, 19, 17, 16, 13, 9},
      {36, 32, 27, 21, 19, 17, 16, 14, 10},
      {31, 28, 24, 19, 16, 15, 14, 12, 9},
      {30, 27, 24, 19, 16, 16, 14, 13, 8},
      {44, 38, 33, 26, 23, 21, 19, 16, 12},
      {43, 39, 34, 25, 22, 20, 20, 17, 13},
      {44, 38, 33, 26, 23, 21, 19, 16, 12},
      {43, 39, 34, 25, 22, 20, 20, 17, 10}}},
    {512,
     {19, 21, 24, 32, 35, 39, 43, 51, 72},
     {{35, 32, 28, 21, 19, 17, 15, 13, 9},
      {36, 34, 29, 23, 20, 18, 16, 15, 10},
      {34, 32, 27, 21, 18, 17, 14, 13, 9},
      {35, 31, 28, 21, 18, 17, 15, 13, 9},
      {35, 33, 28, 21, 19, 17, 14, 13, 9},
      {34, 32, 27, 21, 19, 17, 15, 14, 10},
      {30, 28, 24, 19, 16, 15, 13, 12, 9},
      {30, 27, 23, 19, 16, 15, 13, 13, 8},
      {43, 38, 33, 26, 23, 21, 18, 16, 12},
      {42, 39, 34, 25, 22, 20, 18, 17, 13},
      {43, 38, 33, 26, 23, 21, 18, 16, 12},
      {42, 39, 34, 25, 22, 20, 18, 16, 10}}},
    {576,
     {21, 24, 26, 36, 40, 44, 48, 57, 81},
     {{36, 32, 29, 21, 19, 17, 16, 13, 9},
      {37, 34, 31, 23, 20, 18, 18, 15, 10},
      {35, 32, 29, 21, 18, 17, 15, 13, 9},
      {36, 31, 29, 21, 18, 17, 16, 13, 9},
      {36, 33, 29, 21, 19, 17, 16, 13, 9},
      {36, 32, 29, 21, 19, 17, 16, 14, 10},
      {31, 28, 26, 19, 16, 15, 14, 12, 9},
      {30, 27, 25, 19, 16, 16, 14, 13, 8},
      {44, 38, 35, 26, 23, 21, 19, 16, 12},
      {43, 39, 36, 25, 22, 20, 20, 17, 13},
      {44, 38, 35, 26, 23, 21, 19, 16, 12},
      {43, 39, 36, 25, 22, 20, 20, 17, 10}}},
    {640,
     {24, 27, 30, 40, 44, 49, 53, 64, 90},
     {{35, 31, 28, 21, 19, 17, 16, 13, 9},
      {36, 32, 29, 23, 20, 18, 18, 15, 10},
      {34, 31, 27, 21, 18, 17, 15, 13, 9},
      {35, 31, 28, 21, 18, 17, 16, 13, 9},
      {35, 31, 28, 21, 19, 17, 16, 13, 9},
      {34, 30, 27, 21, 19, 17, 16, 14, 10},
      {30, 27, 24, 19, 16, 15, 14, 12, 9},
      {30, 27, 23, 19, 16, 15, 14, 13, 8},
      {43, 37, 33, 26, 23, 21, 19, 16, 12},
      {42, 37, 34, 25, 22, 20, 19, 17, 13},
      {43, 37, 33, 26, 23, 21, 19, 16, 12},
      {42, 37, 34, 25, 22, 20, 19, 16, 10}}},
};

// The stretch each family is prepared with: AndaleMonoBM is narrowed to 75 %.
constexpr std::uint32_t kFamilyStretch[3] = {100, 100, 75};

struct Entry {
    std::uint32_t key;
    std::uint32_t height;
};
// Four blocks, twelve rows and nine columns. A fifth block without a new count here would write
// past the array in BuildTable, which stops the compile.
constexpr std::size_t kEntries = 4 * 12 * 9;

constexpr std::array<Entry, kEntries> BuildTable() {
    std::array<Entry, kEntries> table{};
    std::size_t n = 0;
    for (const WidthBlock& block : kBlocks)
        for (std::uint32_t row = 0; row < 12; ++row)
            for (std::uint32_t col = 0; col < 9; ++col) {
                // Families count from 1 and take four rows each. Row 6 gives family 6 / 4 + 1 = 2
                // and style 6 % 4 = 2, which is ArialUnicodeBM italic.
                const std::uint32_t family = row / 4 + 1, style = row % 4;
                // The stretch goes into the key, so a lookup must build its key with the same
                // value, 75 for the third family and 100 for the others. The family index is
                // lowered by one because kFamilyStretch starts at 0.
                table[n++] = Entry{HeightTableKey(family, style, kFamilyStretch[family - 1],
                                                  block.charsPerLine[col], block.dotsPerLine),
                                   block.heights[row][col]};
            }
    // The loops fill the table block by block, which need not be key order, while both KeysUnique
    // and the binary search rely on ascending keys.
    std::sort(table.begin(), table.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    return table;
}

// Being constexpr, the table is ready before any code runs and can be read from several threads
// without a lock.
constexpr std::array<Entry, kEntries> kTable = BuildTable();

// Comparing neighbours is enough because the table is sorted, so equal keys would stand side by
// side.
constexpr bool KeysUnique() {
    for (std::size_t i = 1; i < kTable.size(); ++i)
        if (kTable[i - 1].key == kTable[i].key) return false;
    return true;
}
static_assert(kTable.size() == 432, "the height table has 432 entries");
static_assert(KeysUnique(), "every entry of the height table has a key of its own");

}  // namespace printcorefonts_heights

// Returns 0 for a key that is not in the table. No height in kBlocks is 0, so the answer cannot be
// mistaken for a real one.
std::uint32_t BuiltinHeightLookup(std::uint32_t key) {
    const auto& table = printcorefonts_heights::kTable;
    const auto it = std::lower_bound(table.begin(), table.end(), key,
                                     [](const printcorefonts_heights::Entry& e, std::uint32_t k) { return e.key < k; });
    // The search stops at the first entry whose key is not below the wanted one. For an absent key
    // that is the next larger entry or the end, so both have to be ruled out before the height is
    // read.
    return (it != table.end() && it->key == key) ? it->height : 0;
}
