// The registrar: key tables with replacements and the NoRemove and ForceRemove rules.
#include "platform/com/registrar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace kov::com;
namespace reg = kov::reg;

namespace {

// Registers a small tree of class keys from static tables and checks which keys survive a second
// registration and an unregistration. Each test works on a registry file in a fresh temporary
// directory, chosen through an environment variable, so the machine's own data stays untouched and
// tests do not see each other's keys. Exists and Text open a key, look and close it again, so no
// handle stays open between steps.
class RegistrarTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so this must be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/comregXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("KOV_REGISTRY_FILE", (dir_ + "/registry.reg").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KOV_REGISTRY_FILE");
        std::filesystem::remove_all(dir_);
    }
    static bool Exists(const std::u16string& path) {
        reg::HKEY key = nullptr;
        if (reg::RegOpenKeyEx(reg::HKEY_CLASSES_ROOT, path.c_str(), 0, reg::KEY_READ, &key) != reg::ERROR_SUCCESS) {
            return false;
        }
        reg::RegCloseKey(key);
        return true;
    }
    // A null name reads the key's default value. A missing key and a missing value both give the
    // marker text, which tells them apart from a value that is present but empty.
    static std::u16string Text(const std::u16string& path, const char16_t* name) {
        reg::HKEY key = nullptr;
        std::u16string value = u"<none>";
        if (reg::RegOpenKeyEx(reg::HKEY_CLASSES_ROOT, path.c_str(), 0, reg::KEY_READ, &key) == reg::ERROR_SUCCESS) {
            if (reg::RegGetString(key, name, &value) != reg::ERROR_SUCCESS) value = u"<none>";
            reg::RegCloseKey(key);
        }
        return value;
    }
    std::string dir_;
};

// The tables are written from the innermost level outwards, because each key entry names the
// tables of its values and subkeys.
const RegistrarValue kThreading[] = {{u"ThreadingModel", u"Apartment"}};
const RegistrarKey kClassSubkeys[] = {
    {u"InprocServer32", RegistrarRule::Normal, u"%MODULE%", kThreading},
    {u"Programmable", RegistrarRule::ForceRemove},
};
// The placeholder is the key's name here, so replacement has to work on names as well as on
// values. ForceRemove makes this key start empty at each registration.
const RegistrarKey kClassKey[] = {{u"%CLSID%", RegistrarRule::ForceRemove, u"A class", {}, kClassSubkeys}};
const RegistrarValue kMarker[] = {{u"Marker", u"%MODULE%"}};
// CLSID is shared with other classes and therefore marked NoRemove. The second entry is a path of
// two keys in one name, of which the last is the listed one.
const RegistrarKey kKeys[] = {
    {u"CLSID", RegistrarRule::NoRemove, nullptr, kMarker, kClassKey},
    {u"My.Prog\\CLSID", RegistrarRule::Normal, u"%CLSID%"},
};

TEST_F(RegistrarTest, WritesRemovesAndReplacesStaleKeys) {
    // With these pairs the entry %CLSID% below CLSID becomes CLSID\{CLASS}. The plain key name
    // CLSID has no percent signs and stays as it is.
    const RegistrarReplacement repl[] = {{u"%MODULE%", u"/opt/kov/libx.so"}, {u"%CLSID%", u"{CLASS}"}};
    ASSERT_EQ(RegistrarRegister(reg::HKEY_CLASSES_ROOT, kKeys, repl), S_OK);
    EXPECT_EQ(Text(u"CLSID\\{CLASS}", nullptr), u"A class");
    EXPECT_EQ(Text(u"CLSID\\{CLASS}\\InprocServer32", nullptr), u"/opt/kov/libx.so");
    EXPECT_EQ(Text(u"CLSID\\{CLASS}\\InprocServer32", u"ThreadingModel"), u"Apartment");
    EXPECT_TRUE(Exists(u"CLSID\\{CLASS}\\Programmable"));
    EXPECT_EQ(Text(u"My.Prog\\CLSID", nullptr), u"{CLASS}");

    // Something left below the class key from an earlier version goes with re-registration.
    reg::HKEY stale = nullptr;
    ASSERT_EQ(reg::RegCreateKeyEx(reg::HKEY_CLASSES_ROOT, u"CLSID\\{CLASS}\\Stale", 0, nullptr, 0, reg::KEY_ALL_ACCESS,
                                  nullptr, &stale, nullptr),
              reg::ERROR_SUCCESS);
    reg::RegCloseKey(stale);
    // The tables do not mention Stale, so it can vanish only because the whole class key is
    // deleted before it is written again. InprocServer32 is then there because it was rewritten.
    ASSERT_EQ(RegistrarRegister(reg::HKEY_CLASSES_ROOT, kKeys, repl), S_OK);
    EXPECT_FALSE(Exists(u"CLSID\\{CLASS}\\Stale"));
    EXPECT_TRUE(Exists(u"CLSID\\{CLASS}\\InprocServer32"));

    // Another class below the NoRemove key survives unregistration, as does the key.
    reg::HKEY other = nullptr;
    ASSERT_EQ(reg::RegCreateKeyEx(reg::HKEY_CLASSES_ROOT, u"CLSID\\{OTHER}", 0, nullptr, 0, reg::KEY_ALL_ACCESS,
                                  nullptr, &other, nullptr),
              reg::ERROR_SUCCESS);
    reg::RegCloseKey(other);
    // Takes the same replacements as registration, since without them the name of the class key to
    // delete could not be formed.
    ASSERT_EQ(RegistrarUnregister(reg::HKEY_CLASSES_ROOT, kKeys, repl), S_OK);
    EXPECT_TRUE(Exists(u"CLSID"));
    EXPECT_TRUE(Exists(u"CLSID\\{OTHER}"));
    EXPECT_FALSE(Exists(u"CLSID\\{CLASS}"));
    EXPECT_EQ(Text(u"CLSID", u"Marker"), u"<none>") << "a listed value of a NoRemove key goes";
    EXPECT_FALSE(Exists(u"My.Prog\\CLSID"));
    EXPECT_TRUE(Exists(u"My.Prog")) << "only the listed path's last key is removed";
    EXPECT_EQ(RegistrarUnregister(reg::HKEY_CLASSES_ROOT, kKeys, repl), S_OK) << "removing twice is no failure";
}

TEST_F(RegistrarTest, ModulePathIsAbsolute) {
    // Any address inside a module identifies it; here the function's own address is used, so the
    // answer is the path of the binary that holds ModulePathOf.
    const std::u16string path = ModulePathOf(reinterpret_cast<const void*>(&ModulePathOf));
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], u'/');
}

}  // namespace
