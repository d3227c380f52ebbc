// A started proc module for one test: its own name prefix, its own folders in
// a temporary directory, everything removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/folders/testing/temp_root.h"
#include "platform/ipc/ipc.h"
#include "quarn/proc/proc_start.h"
#include "quarn/qn_namespace.h"

// Gives each test a prefix made of the process id and the test name, so that runs side by side do
// not share objects. SetUp sets the prefix before it starts the module. TearDown stops the module
// if its table still exists, and removes leftovers only after counting them. Derived fixtures
// clear the two flags to start the module themselves or to skip the count.
class ProcShmFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        prefix_ = kov::testing::TestIpcPrefix("pst" + std::to_string(getpid()) + "-" + info->name());
        dir_ = tree_.Dir();
        ASSERT_TRUE(kov::ipc::IpcPrefixSet(prefix_));
        CQnPrivateNamespace::SetAvailable(true);
        if (startModule_) {
            ASSERT_EQ(ProcHdlMgrInit(), 0);
            ASSERT_NE(ProcHdlMgrTableGet(), nullptr);
        }
    }
    void TearDown() override {
        if (ProcHdlMgrTableGet() != nullptr) ProcHdlMgrExit();
        // Counting has to come before IpcRemoveAll, which would hide anything the module left
        // behind.
        if (checkEmpty_) { EXPECT_EQ(kov::ipc::IpcCount(prefix_), 0) << "objects left under " << prefix_; }
        kov::ipc::IpcRemoveAll(prefix_);
        kov::ipc::IpcPrefixSet("");
    }

    kov::testing::TempRoot tree_{"proc_shm_test_"};
    std::string prefix_;
    std::string dir_;
    bool startModule_ = true;
    bool checkEmpty_ = true;
};
