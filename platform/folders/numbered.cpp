/*
 * Picks numbers for file names and moves finished files to names not yet in use. FileNumbers scans
 * a folder once for each base, folder, prefix and suffix, then counts in memory under its mutex. A
 * number is not reserved on disk, so another process may use it first; CommitUnderFreeName meets
 * that by asking for another name on -EEXIST.
 */
#include "platform/folders/numbered.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace kov {

// Numbers above this are not counted (nor handed out): the next one must
// still fit.
constexpr std::uint32_t kHighestNumber = 0xFFFFFFF0u;

// With width 4, 7 is written "0007" and 12345 stays "12345".
std::string NumberedName::Of(std::uint32_t number) const {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%0*u", width, static_cast<unsigned>(number));
    return prefix + digits + suffix;
}

std::int64_t HighestNumberBeneath(const std::string& base, std::string_view folder, const NumberedName& form) {
    BeneathFd dir(OpenBeneath(base, folder, Beneath::Folder));
    if (!dir.ok()) return -1;
    DIR* listing = ::fdopendir(dir.get());
    if (listing == nullptr) return -1;
    // The stream owns the descriptor once fdopendir succeeds, and closedir closes it; keeping it
    // in dir as well would close it twice.
    dir.release();
    std::int64_t highest = -1;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        // Requires at least one character between prefix and suffix, which also keeps the two from
        // overlapping and the length below from wrapping.
        if (name.size() <= form.prefix.size() + form.suffix.size() || name.substr(0, form.prefix.size()) != form.prefix ||
            name.substr(name.size() - form.suffix.size()) != form.suffix)
            continue;
        const std::string_view digits =
            name.substr(form.prefix.size(), name.size() - form.prefix.size() - form.suffix.size());
        std::uint64_t number = 0;
        // Ten digits always fit 64 bits; a longer run may wrap number, but plain is already false
        // then.
        bool plain = digits.size() <= 10;
        for (const char c : digits) {
            if (c < '0' || c > '9') plain = false;
            number = number * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (plain && number <= kHighestNumber) highest = std::max(highest, static_cast<std::int64_t>(number));
    }
    ::closedir(listing);
    return highest;
}

int CommitUnderFreeName(BeneathReplace& file, std::string name, const std::function<std::string()>& next,
                        std::string* taken, int tries) {
    for (int attempt = 1;; ++attempt) {
        const int moved = file.CommitUnderNewName(name);
        // Only a taken name leads to another try; any other error returns at once and leaves
        // *taken untouched.
        if (moved != -EEXIST) {
            if (moved == 0 && taken != nullptr) *taken = name;
            return moved;
        }
        if (attempt >= tries) return -EEXIST;
        name = next();
    }
}

std::uint32_t FileNumbers::Take(const std::string& base, std::string_view folder, const NumberedName& form,
                                std::uint32_t atLeast) {
    std::string key = base;
    // The NUL separators keep "ab" + "c" apart from "a" + "bc". Width is left out, as the scan
    // ignores it too.
    key.append(1, '\0').append(folder).append(1, '\0').append(form.prefix).append(1, '\0').append(form.suffix);
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = next_.find(key);
    // An empty folder gives -1, so counting starts at 0.
    if (found == next_.end()) found = next_.emplace(std::move(key), static_cast<std::uint32_t>(HighestNumberBeneath(base, folder, form) + 1)).first;
    // With 5 stored and atLeast 9, this gives 9 and stores 10. The upper bound keeps number + 1
    // from wrapping to 0.
    const std::uint32_t number = std::min(std::max(found->second, atLeast), kHighestNumber + 1);
    found->second = number + 1;
    return number;
}

// The next Take scans the folder again, so a number whose file was never written can come back.
void FileNumbers::Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    next_.clear();
}

}  // namespace kov
