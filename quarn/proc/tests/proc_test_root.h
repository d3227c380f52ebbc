// The per-test names and folders of tests that start the process-shared
// services: an object prefix made from the process id and the test's name,
// a temporary root with its runtime folder, and the environment that points
// the services at them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/folders/testing/temp_root.h"
#include "platform/ipc/ipc.h"
#include "quarn/qn_namespace.h"

namespace proc_test_root {

// Makes the test's tree (KOV_ROOT, its runtime folder "run" below it) and
// sets KOV_IPC_PREFIX for the running test ("<lead><pid>-<test name>", at
// most 60 characters); resetting the tree puts the environment back.
inline void Enter(const char* lead, std::optional<kov::testing::TempRoot>* tree, std::string* prefix,
                  std::filesystem::path* root) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    *prefix = lead + std::to_string(getpid()) + "-" + info->name();
    for (char& c : *prefix) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
    }
    *prefix = prefix->substr(0, 60);
    tree->emplace(lead + std::to_string(getpid()) + "-", kov::testing::TempRoot::Layout::RunBelow);
    *prefix = (*tree)->OwnIpcPrefix(*prefix);  // after the run's lead
    *root = (*tree)->Root();
    kov::ipc::IpcPrefixSet("");  // from the environment, as the hosts do
    CQnPrivateNamespace::SetAvailable(true);
}

}  // namespace proc_test_root
