// Test support for the start-up tests: a private folder tree for every test
// process, the Kel environment variables cleared, and a trace line recorder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kel/trace/trace.h"
#include "platform/folders/testing/temp_root.h"

namespace kel_init_test {

struct TraceLine {
    std::uint16_t mgr;
    std::int16_t level;
    std::string text;
};

class TraceRecorder {
public:
    TraceRecorder() { TraceCaptureSet(&TraceRecorder::Capture, this); }
    ~TraceRecorder() { TraceCaptureSet(nullptr, nullptr); }
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;

    const std::vector<TraceLine>& Lines() const { return lines_; }
    void Clear() { lines_.clear(); }

    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const TraceLine& line : lines_) texts.push_back(line.text);
        return texts;
    }
    // The lines whose text begins with prefix and contains infix, in order.
    std::vector<TraceLine> Matching(const std::string& prefix, const std::string& infix = "") const {
        std::vector<TraceLine> found;
        for (const TraceLine& line : lines_) {
            if (line.text.rfind(prefix, 0) == 0 && line.text.find(infix) != std::string::npos) found.push_back(line);
        }
        return found;
    }
    bool Has(const std::string& text) const {
        for (const TraceLine& line : lines_)
            if (line.text == text) return true;
        return false;
    }
    // Index of the first line equal to text at or after from, or -1.
    int IndexOf(const std::string& text, int from = 0) const {
        for (int i = from; i < static_cast<int>(lines_.size()); ++i)
            if (lines_[i].text == text) return i;
        return -1;
    }

private:
    static void Capture(std::uint16_t mgr, std::int16_t level, const char* message, void* context) {
        static_cast<TraceRecorder*>(context)->lines_.push_back({mgr, level, message != nullptr ? message : ""});
    }
    std::vector<TraceLine> lines_;
};

// True when every text of expected appears in lines in that order (other lines may stand between).
inline ::testing::AssertionResult InOrder(const std::vector<std::string>& lines,
                                          const std::vector<std::string>& expected) {
    std::size_t at = 0;
    for (const std::string& want : expected) {
        while (at < lines.size() && lines[at] != want) ++at;
        if (at == lines.size()) return ::testing::AssertionFailure() << "missing or out of order: \"" << want << "\"";
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// Gives the test process its own folder tree and clears the Kel variables.
class KelFolderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.emplace("kel_init_" + std::to_string(::getpid()) + "_");
        tree_->Set("KOV_RUNTIME_ROOT", tree_->Path("run"));  // made by the code under test
        root_ = tree_->Root();
        for (const char* name : kKelVariables) tree_->Unset(name);
        tree_->Unset("KOV_STORECARD_DIR");
    }
    void TearDown() override {
        for (const char* name : kKelVariables) ::unsetenv(name);
        tree_.reset();
    }
    std::string Root() const { return root_.string(); }
    std::string KelFolder() const { return (root_ / "storecard" / "korvane" / "kel").string(); }

    static constexpr const char* kKelVariables[] = {"KEL_INIT_KOVSTORECARD", "KEL_INIT_KELPATH", "KEL_INIT_DIAPATH",
                                                    "KEL_INIT_PERSPATH"};
    std::optional<kov::testing::TempRoot> tree_;
    std::filesystem::path root_;
};

}  // namespace kel_init_test
