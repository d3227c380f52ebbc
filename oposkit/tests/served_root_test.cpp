// The settings a control compares with its service's: each resolved as the
// service resolves it, so that a variable left unset and one set to its
// default, with a trailing "/" or through a link, are one value, and the
// simulated HAL's state file as the simulator itself takes it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "oposkit/served_root.h"
#include "platform/folders/folders.h"
#include "platform/folders/testing/temp_root.h"
#include "platform/reqserver/served_root.h"
#include "sim/kovhal/kovhal_state.h"

namespace {

using kov::reqserver::ServedSettingValue;

TEST(ServedSettings, AVariableAndItsDefaultAreOneValue) {
    kov::testing::TempRoot tree("served-settings-", kov::testing::TempRoot::Layout::Split);
    const std::string root = std::filesystem::canonical(tree.Root()).string();
    const std::string run = std::filesystem::canonical(tree.Runtime()).string();
    std::filesystem::create_directory_symlink(root, tree.Path("link"));
    const std::string program = std::filesystem::canonical(tree.MakeFolder("bin")).string();
    for (const char* name : {"KOV_DUMP_DIR", "KOV_LOG_DIR", "KOV_COMMONDATA_DIR", "KOV_RUNTIME_DIR", "KOV_LIB_DIR",
                             "KOV_USB_SIM", "KOV_KOVHAL_STATE"})
        tree.Unset(name);
    struct Case {
        const char* name;
        std::optional<std::string> value;  // set to this first; nothing: left unset
        std::string resolved;
    };
    const Case cases[] = {
        {"KOV_DUMP_DIR", std::nullopt, root + "/dumps"},
        {"KOV_DUMP_DIR", tree.Path("link") + "/dumps/", root + "/dumps"},
        {"KOV_DUMP_DIR", tree.Path("elsewhere/dumps"), tree.Path("elsewhere/dumps")},
        {"KOV_COMMONDATA_DIR", std::nullopt, root},
        {"KOV_COMMONDATA_DIR", tree.Path("link"), root},
        {"KOV_RUNTIME_DIR", std::nullopt, run},
        {"KOV_LIB_DIR", std::nullopt, program},
        {"KOV_LIB_DIR", program + "/", program},
        {"KOV_LIB_DIR", "", program},
        {"KOV_USB_SIM", std::nullopt, ""},
        {"KOV_USB_SIM", "", ""},
        {"KOV_USB_SIM", tree.Path("link") + "/usb.sim", root + "/usb.sim"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value.value_or("(unset)"));
        if (c.value) tree.Set(c.name, *c.value);
        EXPECT_EQ(ServedSettingValue(c.name, program), c.resolved);
        tree.Unset(c.name);
    }
    EXPECT_EQ(ServedSettingValue("KOV_NOT_A_SETTING", program), std::nullopt);
}

// The state file of the simulated HAL is compared as the simulator opens it:
// its default in the runtime folder, an absolute path as given, a path that
// is not absolute ignored.
TEST(ServedSettings, TheSimulatedHalsStateFileIsTheOneTheSimulatorTakes) {
    kov::testing::TempRoot tree("served-settings-", kov::testing::TempRoot::Layout::Split);
    tree.Unset("KOV_RUNTIME_DIR");
    const std::string own = tree.MakeFolder("state");
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>(own + "/kovhal.state"),
          std::optional<std::string>("kovhal.state"), std::optional<std::string>("")}) {
        SCOPED_TRACE(value.value_or("(unset)"));
        if (value) {
            tree.Set("KOV_KOVHAL_STATE", *value);
        } else {
            tree.Unset("KOV_KOVHAL_STATE");
        }
        EXPECT_EQ(ServedSettingValue("KOV_KOVHAL_STATE", "/"),
                  std::filesystem::weakly_canonical(kovhal_sim::StatePath()).string());
    }
}

// A service that answers a setting this control does not know, or an entry
// without a value, is not refused for it; each setting that differs is
// named with both values, "unset" for none.
TEST(ServedSettings, OnlyTheSettingsThatDifferAreNamed) {
    kov::testing::TempRoot tree("served-settings-");
    tree.Unset("KOV_DUMP_DIR");
    tree.Unset("KOV_USB_SIM");
    const std::string dumps = *ServedSettingValue("KOV_DUMP_DIR", "/");
    oposkit::ServedRoot served = oposkit::OwnServedRoot();
    served.settings = {"KOV_DUMP_DIR=" + dumps, "KOV_USB_SIM=", "KOV_NOT_YET_KNOWN=/x", "no value"};
    EXPECT_EQ(oposkit::ServedRootCause("printgate", "tcp://127.0.0.1:5560", 0, served, "", "/"), "");
    served.settings = {"KOV_DUMP_DIR=/srv/other/dumps", "KOV_USB_SIM=/srv/other/usb.sim"};
    EXPECT_EQ(oposkit::ServedRootCause("printgate", "tcp://127.0.0.1:5560", 0, served, "", "/"),
              "the printgate at tcp://127.0.0.1:5560 runs with other settings: KOV_DUMP_DIR /srv/other/dumps, not "
              "this application's " + dumps + "; KOV_USB_SIM /srv/other/usb.sim, not this application's unset");
    // Another root is said first, alone.
    served.root = "/srv/other";
    EXPECT_EQ(oposkit::ServedRootCause("printgate", "tcp://127.0.0.1:5560", 0, served, "", "/")
                  .find("serves another root: /srv/other"),
              std::string("the printgate at tcp://127.0.0.1:5560 ").size());
}

}  // namespace
