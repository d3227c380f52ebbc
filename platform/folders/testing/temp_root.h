// A fresh folder tree for a test: made below TMPDIR, KOV_ROOT and
// KOV_RUNTIME_ROOT pointed into it (and KOV_IPC_PREFIX, for tests that start
// services or name shared objects), every variable it set put back as it was
// and the tree (and the named objects of that prefix) removed when it ends. Header only, without GoogleTest, so test
// programs and benchmarks alike use it.
//
//   kov::testing::TempRoot root("kel-mem-");          // one per test or per program
//   root.OwnIpcPrefix();                              // "kel-mem-<pid>"
//   root.SetFolder("KOV_DUMP_DIR", "dumps");          // made, and named by its variable
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/folders/testing/ipc_objects.h"

namespace kov::testing {

class TempRoot {
public:
    enum class Layout {
        Flat,   // KOV_ROOT and KOV_RUNTIME_ROOT are the tree itself
        Split,     // KOV_ROOT is <tree>/root, KOV_RUNTIME_ROOT is <tree>/run (both made)
        RunBelow,  // KOV_ROOT is the tree, KOV_RUNTIME_ROOT is <tree>/run (made)
    };

    // The tree is "<TMPDIR>/<tag>XXXXXX"; a tree that cannot be made stops the program.
    explicit TempRoot(std::string_view tag = "kov-test-", Layout layout = Layout::Flat) : tag_(tag) {
        std::error_code error;
        std::filesystem::path base = std::filesystem::temp_directory_path(error);
        if (error) base = "/tmp";
        std::string pattern = (base / (tag_ + "XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror(("TempRoot: mkdtemp " + pattern).c_str());
            std::abort();
        }
        dir_ = pattern;
        root_ = layout == Layout::Split ? MakeFolder("root") : dir_;
        runtime_ = layout == Layout::Flat ? dir_ : MakeFolder("run");
        Set("KOV_ROOT", root_);
        Set("KOV_RUNTIME_ROOT", runtime_);
    }
    ~TempRoot() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had) {
                setenv(it->name.c_str(), it->value.c_str(), 1);
            } else {
                unsetenv(it->name.c_str());
            }
        }
        Remove();
        if (!ipcPrefix_.empty()) RemoveIpcObjects(ipcPrefix_);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& Dir() const { return dir_; }          // the tree
    const std::string& Root() const { return root_; }        // KOV_ROOT
    const std::string& Runtime() const { return runtime_; }  // KOV_RUNTIME_ROOT
    const std::string& IpcPrefix() const { return ipcPrefix_; }

    // <tree>/relative (nothing is made).
    std::string Path(std::string_view relative) const { return dir_ + "/" + std::string(relative); }
    // <tree>/relative, made with its parents.
    std::string MakeFolder(std::string_view relative) const {
        std::string path = Path(relative);
        std::error_code ignored;
        std::filesystem::create_directories(path, ignored);
        return path;
    }

    // Removes the tree now (the variables stay set); true when it is gone.
    bool Remove() const {
        std::error_code error;
        std::filesystem::remove_all(dir_, error);
        return !error && !std::filesystem::exists(dir_, error);
    }

    // Sets the variable while the tree lives; its value before comes back at the end.
    void Set(const std::string& name, const std::string& value) {
        Save(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    // Unsets the variable while the tree lives (a folder then takes its default below the root).
    void Unset(const std::string& name) {
        Save(name);
        unsetenv(name.c_str());
    }
    // Points the variable (a folder variable such as KOV_DUMP_DIR) at <tree>/relative, made.
    std::string SetFolder(const std::string& name, std::string_view relative) {
        std::string path = MakeFolder(relative);
        Set(name, path);
        return path;
    }
    // Sets KOV_IPC_PREFIX, by default to "<tag><pid>", after the run's lead
    // (TestIpcPrefix: characters other than letters, digits, '-' and '_'
    // become '_'). The objects left under it (by a service the test killed)
    // are removed at the end.
    const std::string& OwnIpcPrefix(std::string prefix = "") {
        if (prefix.empty()) prefix = tag_ + std::to_string(getpid());
        if (!ipcPrefix_.empty()) RemoveIpcObjects(ipcPrefix_);
        ipcPrefix_ = TestIpcPrefix(prefix);
        Set("KOV_IPC_PREFIX", ipcPrefix_);
        return ipcPrefix_;
    }

private:
    void Save(const std::string& name) {
        for (const Saved& s : saved_) {
            if (s.name == name) return;
        }
        const char* old = std::getenv(name.c_str());
        saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    }

    struct Saved {
        std::string name;
        bool had;
        std::string value;
    };
    std::string tag_;
    std::string dir_;
    std::string root_;
    std::string runtime_;
    std::string ipcPrefix_;
    std::vector<Saved> saved_;
};

}  // namespace kov::testing
