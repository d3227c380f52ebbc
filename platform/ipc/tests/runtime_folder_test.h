// A GoogleTest fixture for tests of named pipes and other runtime objects:
// every test has a runtime folder of its own (KOV_RUNTIME_ROOT), with no
// runtime-folder or group override left from the environment, removed at the
// end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/folders/testing/temp_root.h"

namespace kov::ipc_testing {

class RuntimeFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tree_.Dir();
        tree_.Unset("KOV_RUNTIME_DIR");
        tree_.Unset("KOV_IPC_GROUP");
    }

    kov::testing::TempRoot tree_{"kov_pipe_"};
    std::string dir_;
};

}  // namespace kov::ipc_testing
