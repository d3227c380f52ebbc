// Helpers of the XML label tests: the label tests' environment (temporary
// folder, fonts, barcodes, layouts, render device of 640 dots), removal of
// that folder at the end, label files written from text, and the fixtures
// that tests/make_fixtures.py writes with hashlib and base64.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "printcore/engine/label/tests/label_test_env.h"
#include "printcore/engine/xmllabel/xml_label.h"

namespace xmltest {

using labeltest::TempDir;

class CleanupEnv : public ::testing::Environment {
public:
    void TearDown() override {
        std::error_code ignored;
        if (!TempDir().empty()) std::filesystem::remove_all(TempDir(), ignored);
    }
};
inline ::testing::Environment* const g_cleanupEnv = ::testing::AddGlobalTestEnvironment(new CleanupEnv);

// Writes the text as a file of the temporary folder and returns its path.
inline std::string WriteLabelFile(const std::string& name, const std::string& text) {
    const std::string path = TempDir() + "/" + name;
    labeltest::WriteFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
    return path;
}

// A fresh label on the shared render device.
inline std::unique_ptr<CLabel> NewLabel() { return labeltest::Label(); }

// Loads the text as a label file into a fresh label; null when the load answered false.
inline std::unique_ptr<CLabel> LoadText(const std::string& xml, const std::string& name = "label.xml") {
    auto label = NewLabel();
    if (!LoadXmlLabelFile(WriteLabelFile(name, xml).c_str(), label.get())) return nullptr;
    return label;
}

// A label file with one LAYOUT holding the fields.
inline std::string Layout(const std::string& fields, const std::string& attrs = "") {
    return "<LABELFILE><LAYOUT" + attrs + ">" + fields + "</LAYOUT></LABELFILE>";
}

// Runs the fixture script into the folder (once per test process and set).
inline std::string WriteFixtures(const std::string& folder, const std::string& options) {
    const std::string out = TempDir() + "/" + folder;
    std::filesystem::create_directories(out);
    const std::string cmd = "/usr/bin/python3 " + labeltest::SourceDir() +
                            "/printcore/engine/xmllabel/tests/make_fixtures.py " + out + options;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
}
// The Python-written fixtures; the files around the 16 MiB limit apart.
inline std::string Fixture(const std::string& name) {
    static const std::string dir = WriteFixtures("fixtures", "");
    return dir + "/" + name;
}
inline std::string BigFixture(const std::string& name) {
    static const std::string dir = WriteFixtures("big", " --big");
    return dir + "/" + name;
}

}  // namespace xmltest
