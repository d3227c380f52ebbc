// Test support for the task, lock and queue tests: a private folder tree per
// test process, the TAS manager started on the test thread (task 7), and a
// recorder of trace lines.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kel/init/kel_init.h"
#include "kel/tas/tas.h"
#include "kel/trace/trace.h"
#include "platform/folders/testing/temp_root.h"

namespace tas_test {

class TraceLines {
public:
    TraceLines() { TraceCaptureSet(&TraceLines::Capture, this); }
    ~TraceLines() { TraceCaptureSet(nullptr, nullptr); }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> g(m_);
        return texts_;
    }
    bool Contains(const std::string& part) {
        for (const std::string& t : Texts())
            if (t.find(part) != std::string::npos) return true;
        return false;
    }

private:
    static void Capture(std::uint16_t, std::int16_t, const char* message, void* context) {
        auto* self = static_cast<TraceLines*>(context);
        std::lock_guard<std::mutex> g(self->m_);
        self->texts_.push_back(message);
    }
    std::mutex m_;
    std::vector<std::string> texts_;
};

// Gives the test its own folders (KOV_ROOT, its runtime folder "run" below
// it, not made) and clears the Kel folder variables; resetting the tree puts them back.
inline std::filesystem::path PrivateRoot(std::optional<kov::testing::TempRoot>* tree, const char* tag) {
    tree->emplace(std::string(tag) + "_" + std::to_string(::getpid()) + "_");
    (*tree)->Set("KOV_RUNTIME_ROOT", (*tree)->Path("run"));  // made by the code under test
    for (const char* v : {"KEL_INIT_KOVSTORECARD", "KEL_INIT_KELPATH", "KEL_INIT_DIAPATH", "KEL_INIT_PERSPATH"})
        (*tree)->Unset(v);
    return (*tree)->Root();
}

class TasFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = PrivateRoot(&tree_, "kel_tas");
        KelInitArgParse(Options());
        TraceInit();
        ASSERT_EQ(TasMgrInit(), KEL_OK);
    }
    void TearDown() override {
        EXPECT_EQ(TasMgrExit(), KEL_OK);
        TraceExit();
        KelInitArgClear();
        tree_.reset();
    }
    virtual const char* Options() { return "--kel-trace-level 5 -%+"; }
    std::optional<kov::testing::TempRoot> tree_;
    std::filesystem::path root_;
};

}  // namespace tas_test
