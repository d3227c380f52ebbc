// A temporary store for one test: its own folder (KOV_ROOT), its own
// semaphore prefix, and helpers to read and write the store file by hand.
#pragma once

#include <gtest/gtest.h>

#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/folders/testing/temp_root.h"
#include "quarn/kelcfg/kelcfg.h"
#include "quarn/kelcfg/kelcfg_lock.h"
#include "quarn/kelcfg/kelcfg_store.h"

namespace kelcfg_test {

inline const std::string kFresh =
    "# KELCFG VERSION 1.00#\r\n(./)\r\n(./kel/)\r\n(./kel/mgrs/)\r\n(./kel/mgrs/kelcfg/)\r\n"
    "cachesize_in_kb==UI16:8 #default\r\n";

class StoreFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = tree_.Dir();
        tree_.Unset("KOV_COMMONDATA_DIR");
        tree_.OwnIpcPrefix("kcfgt" + std::to_string(getpid()));
        saved_ = kelcfg::TuningGet();
        // The tests edit and remove store files by hand: every read looks at the file.
        kelcfg::TuningGet().fileCheckMs = 0;
        kelcfg::CacheSizeSet(8 * 1024);
        base_ = root_ + "/store";
    }
    void TearDown() override {
        kelcfg::TuningGet() = saved_;
        kelcfg::ChangeHookSet(nullptr);
        sem_unlink(kelcfg::SemaphoreNameReaders().c_str());
        sem_unlink(kelcfg::SemaphoreNameWakeup().c_str());
    }

    // Starts the store on <root>/store(.ini), optionally with a given content first.
    KelErr Open() { return KelCfgOpenFile((root_ + "/").c_str(), "store"); }
    void OpenWith(const std::string& content) {
        WriteFile(Ini(), content);
        ASSERT_EQ(Open(), 0);
    }

    std::string Ini() const { return base_ + ".ini"; }
    std::string Bak() const { return base_ + ".bak"; }
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void WriteFile(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }
    static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
    static unsigned ModeOf(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
    }

    kov::testing::TempRoot tree_{"kelcfg_"};
    std::string root_;
    std::string base_;
    kelcfg::Tuning saved_;
};

}  // namespace kelcfg_test
