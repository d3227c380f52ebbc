// Numbered files that never replace one another: the names
// "<prefix><number><suffix>" a writer hands out by a counter (the printer's
// bitmaps, the graphics and layout dumps). A process starts past the highest
// number already in the folder, and a file is moved into place only under a
// name that holds nothing (renameat2 RENAME_NOREPLACE), so neither a later
// process nor one writing at the same time replaces what another wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/folders/beneath.h"

namespace kov {

// The form of the names: the number written with at least `width` digits (as
// printf's "%0*u"). Past the last number of that width the number grows a
// digit, so no name ever comes round again.
struct NumberedName {
    std::string prefix;
    int width = 0;
    std::string suffix;
    std::string Of(std::uint32_t number) const;
};

// The highest number among the names of that form in the folder at path
// beneath base ("" for base itself): the name is the prefix, decimal digits
// only, and the suffix. -1 when there is none or the folder cannot be read.
std::int64_t HighestNumberBeneath(const std::string& base, std::string_view folder, const NumberedName& form);

// Moves the complete file into place under name or, while a name is taken,
// under the names next() gives, one after the other: nothing under a name is
// ever replaced (BeneathReplace::CommitUnderNewName). 0 or -errno as
// CommitUnderNewName answers; -EEXIST after `tries` taken names (other
// writers took each one meanwhile; the new file goes when the replacement
// ends). *taken, when given, gets the name the file took.
int CommitUnderFreeName(BeneathReplace& file, std::string name, const std::function<std::string()>& next,
                        std::string* taken = nullptr, int tries = 10000);

// The numbers a process hands out for numbered names, per folder and form:
// the first number of a form in a folder lies past the highest one there
// (0 in a folder without one; so a later process goes on where an earlier
// one stopped), the next ones follow it, never below atLeast. Thread-safe.
class FileNumbers {
public:
    std::uint32_t Take(const std::string& base, std::string_view folder, const NumberedName& form,
                       std::uint32_t atLeast = 0);
    // Forgets every number handed out, as a new process starts afresh.
    void Forget();

private:
    std::mutex mutex_;
    std::map<std::string, std::uint32_t> next_;
};

}  // namespace kov
