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
#include <string>

#include "platform/ipc/ipc.h"
#include "quarn/qn_namespace.h"

namespace proc_test_root {

// Sets KOV_IPC_PREFIX, KOV_ROOT and KOV_RUNTIME_ROOT for the running test
// ("<lead><pid>-<test name>", at most 60 characters) and makes the folders.
inline void Enter(const char* lead, std::string* prefix, std::filesystem::path* root) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    *prefix = lead + std::to_string(getpid()) + "-" + info->name();
    for (char& c : *prefix) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
    }
    *prefix = prefix->substr(0, 60);
    *root = std::filesystem::temp_directory_path() / *prefix;
    std::filesystem::remove_all(*root);
    std::filesystem::create_directories(*root / "run");
    setenv("KOV_IPC_PREFIX", prefix->c_str(), 1);
    setenv("KOV_ROOT", root->c_str(), 1);
    setenv("KOV_RUNTIME_ROOT", (*root / "run").c_str(), 1);
    kov::ipc::IpcPrefixSet("");  // from the environment, as the hosts do
    CQnPrivateNamespace::SetAvailable(true);
}

}  // namespace proc_test_root
