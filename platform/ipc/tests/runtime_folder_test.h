// A GoogleTest fixture for tests of named pipes and other runtime objects:
// every test has a runtime folder of its own (KOV_RUNTIME_ROOT), with no
// runtime-folder or group override left from the environment, removed at the
// end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace kov::ipc_testing {

class RuntimeFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kov_pipe_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("KOV_RUNTIME_ROOT", dir_.c_str(), 1);
        unsetenv("KOV_RUNTIME_DIR");
        unsetenv("KOV_IPC_GROUP");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string dir_;
};

}  // namespace kov::ipc_testing
