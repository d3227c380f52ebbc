// The environment of the DirectIO and zone-check tests: the lifecycle
// tests' set-up (own folders, names, store and manual clock, the engine
// started, instances opened and claimed through the exports on "TEST1" or
// the device layer's scripted back-end), DirectIO calls with everything they
// hand back, and XML layout files written below the test's root.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "printcore/engine/directio/zone_checks.h"
#include "printcore/engine/label/label.h"
#include "printcore/engine/lifecycle/tests/lifecycle_test_env.h"

namespace directio_test {

using namespace lifecycle_test;

// What one DirectIO call gave back.
struct Answer {
    std::int32_t result = -1;
    std::int32_t data = 0;
    std::string string;
    std::string error;
};

// One field of a layout file (lengths in micrometres).
struct FieldSpec {
    int id;
    int type;  // 2 rectangle, 4 text, 11 simple text
    int x, y, width, height;
    std::string text = "";
    std::string font = "3";
};

constexpr int kRect = 2;
constexpr int kTextField = 4;
constexpr int kSimpleText = 11;

// A LAYOUT of 80 x 100 mm at 8 dots per mm with the given fields.
inline std::string LayoutXml(const std::vector<FieldSpec>& fields, bool reversion = true,
                             int headLength = 9000) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LABELFILE><LAYOUT NAME=\"check\" DPM=\"8000\" "
        "SIZE_X=\"80000\" SIZE_Y=\"100000\" POS_X=\"0\" POS_Y=\"0\" DISTANCE=\"3000\" REVERSION=\"" +
        std::string(reversion ? "1" : "0") + "\" HEAD_LENGTH=\"" + std::to_string(headLength) + "\">";
    for (const FieldSpec& f : fields) {
        xml += "<FIELD ID=\"" + std::to_string(f.id) + "\" TYPE=\"" + std::to_string(f.type) + "\" POS_X=\"" +
               std::to_string(f.x) + "\" POS_Y=\"" + std::to_string(f.y) + "\" WIDTH=\"" +
               std::to_string(f.width) + "\" HEIGHT=\"" + std::to_string(f.height) + "\">";
        if (f.type == kTextField || f.type == kSimpleText) {
            xml += "<ATTRS FONT=\"" + f.font + "\"/><DATA TEXT=\"" + f.text + "\"/>";
        }
        xml += "</FIELD>";
    }
    return xml + "</LAYOUT></LABELFILE>\n";
}

class DirectIOTest : public LifecycleTest {
  protected:
    void SetUp() override {
        LifecycleTest::SetUp();
        Start();
        layouts_ = root_ / "layouts";
        fs::create_directories(layouts_);
    }
    void TearDown() override {
        PrintcoreEichzone& zone = PrintcoreGlobalsGet().zone;
        zone.Reset();
        zone.layoutPath = CQnFilePath();
        LifecycleTest::TearDown();
    }

    static Answer Dio(std::uint32_t h, std::int32_t id, std::int32_t data = 0,
                      const std::string& string = "") {
        Answer a;
        CQnString s(string.c_str()), e;
        a.data = data;
        a.result = PrintcoreDirectIO(&h, &id, &a.data, s, e);
        a.string = s.GetText();
        a.error = e.GetText();
        return a;
    }

    // Writes a layout file below the test's root; its absolute path.
    std::string WriteLayout(const std::string& name, const std::string& xml) const {
        const fs::path file = layouts_ / name;
        std::ofstream(file, std::ios::binary) << xml;
        return file.string();
    }

    // Loads a file for the zone checks; the result, text in text_.
    std::int32_t LoadForCheck(const std::string& path) {
        text_ = "";
        return PrintcoreCZLoadLayoutForCheck(CQnFilePath(path.c_str(), CQnFilePath::kKindAuto), text_);
    }
    std::int32_t Calibzone() {
        text_ = "";
        return PrintcoreCZCheckCurrentLayoutCalibzone(nullptr, text_);
    }
    std::int32_t Headzone() {
        text_ = "";
        return PrintcoreCZCheckCurrentLayoutHeadzone(text_);
    }
    std::int32_t SetZoneFields(const char* list) {
        text_ = "";
        return PrintcoreCZSetFields(list, text_);
    }
    static std::string ZoneFields() {
        return zone_checks::FieldListText(PrintcoreGlobalsGet().zone.relevantFields).GetText();
    }

    fs::path layouts_;
    CQnString text_;
};

}  // namespace directio_test
