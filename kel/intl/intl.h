// INTL (base 6000): the international name table (weekday and month names,
// date and time formats, separators) used by the formatter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/base/kel_types.h"

constexpr KelErr INTL_ERR_KIND = 251;         // unknown kind or index
constexpr KelErr INTL_ERR_NOT_STARTED = 6004;

constexpr int INTL_NAME_COUNT = 45;
constexpr int INTL_NAME_SIZE = 58;  // up to 57 characters and the terminator

// Entries of the table.
constexpr int INTL_WEEKDAY = 0;        // 0..6 full weekday names
constexpr int INTL_WEEKDAY_ABBR = 7;   // 7..13
constexpr int INTL_MONTH = 14;         // 14..25
constexpr int INTL_MONTH_ABBR = 26;    // 26..37
constexpr int INTL_DATE_FORMAT = 38;
constexpr int INTL_TIME_FORMAT = 39;
constexpr int INTL_NUMBER_FORMAT = 40;
constexpr int INTL_CURRENCY = 41;
constexpr int INTL_DECIMAL_SEP = 42;
constexpr int INTL_THOUSANDS_SEP = 43;
constexpr int INTL_LIST_SEP = 44;

struct IntlNames {
    char names[INTL_NAME_COUNT][INTL_NAME_SIZE];
};

// Kinds: 32-bit values whose bytes in memory read the four letters.
constexpr std::uint32_t IntlKind(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(a)) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b)) << 8) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(c)) << 16) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(d)) << 24);
}
constexpr std::uint32_t INTL_KIND_WEEKDAY = IntlKind('W', 'O', 'N', 'A');
constexpr std::uint32_t INTL_KIND_MONTH = IntlKind('M', 'O', 'N', 'A');
constexpr std::uint32_t INTL_KIND_WEEKDAY_ABBR = IntlKind('w', 'o', 'n', 'a');
constexpr std::uint32_t INTL_KIND_MONTH_ABBR = IntlKind('m', 'o', 'n', 'a');
constexpr std::uint32_t INTL_KIND_SEPARATOR = IntlKind('S', 'E', 'P', 'D');

// The table in force (the built-in German one).
const IntlNames* IntlNamesGet();
// One entry by kind and index. With out (outSize bytes) the name is copied
// (cut to fit, terminated); with name it points into the table; length in bytes.
KelErr IntlNameGet(std::uint32_t kind, int index, char* out, std::size_t outSize, const char** name,
                   std::uint16_t* length);

KelErr IntlStatusInit();
KelErr IntlStatusExit();
