// The named objects of a test's IPC prefix, and the prefix itself.
//
// Every object a process makes under a prefix is a file in /dev/shm:
// "<prefix>.<kind>.<name>" (shared memory, mutexes, events) or
// "sem.<prefix>.<kind>.<name>" (named semaphores). A service a test killed
// leaves its objects behind; the test removes them when it ends, whatever
// their owner, so that a run of the suite leaves nothing. tools/run-tests
// sets KOV_TEST_IPC_LEAD for the whole run, and every test prefix starts
// with it, so that what a run left can be told from what other runs make
// at the same time. Header only, without GoogleTest.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kov::testing {

// The folder the named objects are files of.
inline const char* IpcObjectFolder() { return "/dev/shm"; }

// A test's prefix: KOV_TEST_IPC_LEAD (when set), then name, with every
// character other than letters, digits, '-' and '_' written as '_', cut to
// 60 characters (a prefix holds 64 at most).
inline std::string TestIpcPrefix(std::string_view name) {
    const char* lead = std::getenv("KOV_TEST_IPC_LEAD");
    std::string prefix = std::string(lead != nullptr ? lead : "") + std::string(name);
    for (char& c : prefix) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain && c != '-' && c != '_') c = '_';
    }
    return prefix.substr(0, 60);
}

// Whether the file name in /dev/shm is an object of the prefix.
inline bool IsIpcObjectOf(std::string_view file, std::string_view prefix) {
    if (prefix.empty()) return false;
    if (file.substr(0, 4) == "sem.") file.remove_prefix(4);
    return file.size() > prefix.size() && file.substr(0, prefix.size()) == prefix && file[prefix.size()] == '.';
}

// Removes every object of the prefix; answers how many went.
inline int RemoveIpcObjects(std::string_view prefix) {
    int removed = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(IpcObjectFolder(), error), end; !error && it != end;
         it.increment(error)) {
        const std::string file = it->path().filename().string();
        if (!IsIpcObjectOf(file, prefix)) continue;
        std::error_code ignored;
        if (std::filesystem::remove(it->path(), ignored)) ++removed;
    }
    return removed;
}

}  // namespace kov::testing
