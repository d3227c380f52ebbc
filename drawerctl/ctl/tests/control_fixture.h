// Test support: a temporary registry with the fake service objects of
// drawerctl_fake_so registered and OPOS device entries naming them, a
// temporary trace folder, and a control object made in this process.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drawerctl/ctl/cash_drawer_control.h"
#include "drawerctl/ctl/tests/fake_service.h"
#include "drawerctl/trace/control_trace.h"
#include "platform/com/activation.h"
#include "platform/com/registrar.h"
#include "platform/registry/registry.h"

namespace drawerctl_test {

inline std::u16string FakeProgId(FakeKind kind) { return u"FakeCD." + kov::com::Utf8ToUtf16(std::to_string(kind)); }
inline std::u16string Device(FakeKind kind) { return u"Dev" + kov::com::Utf8ToUtf16(std::to_string(kind)); }

// Registers a class with a ProgID and its server path.
inline void RegisterServerClass(const kov::com::CLSID& clsid, const std::u16string& progId, const std::string& path) {
    using namespace kov::com;
    const RegistrarValue threading[] = {{u"ThreadingModel", u"Apartment"}};
    const RegistrarKey inproc[] = {{u"InprocServer32", RegistrarRule::Normal, u"%MODULE%", threading}};
    const RegistrarKey classKey[] = {{u"%CLSID%", RegistrarRule::ForceRemove, u"fake", {}, inproc}};
    const RegistrarKey clsidValue[] = {{u"CLSID", RegistrarRule::Normal, u"%CLSID%"}};
    const RegistrarKey keys[] = {{u"CLSID", RegistrarRule::NoRemove, nullptr, {}, classKey},
                                 {u"%PROGID%", RegistrarRule::Normal, u"fake", {}, clsidValue}};
    const RegistrarReplacement repl[] = {
        {u"%MODULE%", Utf8ToUtf16(path)}, {u"%CLSID%", GuidToWideString(clsid)}, {u"%PROGID%", progId}};
    ASSERT_EQ(RegistrarRegister(kov::reg::HKEY_CLASSES_ROOT, keys, repl), S_OK);
}

// A value below HKLM\SOFTWARE\OLEforRetail\ServiceOPOS\CashDrawer; subKey
// empty: the class key itself. value null: the key only.
inline void WriteValue(const std::u16string& subKey, const char16_t* name, const char16_t* value) {
    namespace reg = kov::reg;
    std::u16string path = u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\CashDrawer";
    if (!subKey.empty()) path += u"\\" + subKey;
    reg::HKEY key = nullptr;
    ASSERT_EQ(reg::RegCreateKeyEx(reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, reg::KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
              reg::ERROR_SUCCESS);
    if (value != nullptr) reg::RegSetString(key, name, value);
    reg::RegCloseKey(key);
}

inline FakeDrawerServiceRecord& ServiceRecord() {
    static FakeDrawerServiceRecord* record = [] {
        void* handle = dlopen(FAKE_SO_MODULE_PATH, RTLD_NOW);
        auto get = handle != nullptr
                       ? reinterpret_cast<FakeDrawerServiceRecordFunction>(dlsym(handle, "FakeDrawerServiceRecordGet"))
                       : nullptr;
        return get != nullptr ? get() : nullptr;
    }();
    return *record;
}

inline std::vector<std::string> ReadTextLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// True when wanted appears in lines in this order (other lines may come between).
inline bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    auto at = lines.begin();
    for (const std::string& w : wanted) {
        at = std::find(at, lines.end(), w);
        if (at == lines.end()) return false;
        ++at;
    }
    return true;
}

inline std::string Dump(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

class ControlFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dctlctlXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("KOV_REGISTRY_FILE", (dir_ + "/registry.reg").c_str(), 1);
        setenv("KOV_LOG_DIR", (dir_ + "/log").c_str(), 1);
        ASSERT_EQ(kov::com::CoInitialize(nullptr), kov::com::S_OK);
        for (FakeKind k : kAllFakes) {
            RegisterServerClass(FakeClass(k), FakeProgId(k), FAKE_SO_MODULE_PATH);
            WriteValue(Device(k), nullptr, FakeProgId(k).c_str());
        }
        ServiceRecord().Clear();
        control_ = NewControl();
        ASSERT_TRUE(control_);
    }
    void TearDown() override {
        control_.Reset();
        kov::com::CoUninitialize();
        unsetenv("KOV_REGISTRY_FILE");
        unsetenv("KOV_LOG_DIR");
        std::filesystem::remove_all(dir_);
    }
    static kov::com::ComPtr<drawerctl::IOPOSCashDrawer> NewControl() {
        kov::com::ComPtr<drawerctl::IOPOSCashDrawer> control;
        EXPECT_EQ(kov::com::ComCreate<drawerctl::COPOSCashDrawer>(drawerctl::IID_IOPOSCashDrawer, control.PutVoid(),
                                                                  Module()),
                  kov::com::S_OK);
        return control;
    }
    static kov::com::ComModule& Module() {
        static kov::com::ComModule module;
        return module;
    }
    std::int32_t Open(const std::u16string& device) {
        kov::com::ComBstr name(kov::com::SysAllocString(device));
        std::int32_t rc = -1;
        EXPECT_EQ(control_->Open(name.Get(), &rc), kov::com::S_OK);
        return rc;
    }
    std::int32_t OpenResult() {
        std::int32_t v = -1;
        control_->get_OpenResult(&v);
        return v;
    }
    std::int32_t ResultCode() {
        std::int32_t v = -1;
        control_->get_ResultCode(&v);
        return v;
    }
    std::vector<std::string> TraceLines() const { return ReadTextLines(drawerctl::TraceFilePath()); }
    // The trace lines written while f runs.
    template <class F>
    std::vector<std::string> Traced(F f) {
        const std::size_t before = TraceLines().size();
        f();
        const std::vector<std::string> all = TraceLines();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())),
                                        all.end());
    }
    // The calls the fake received whose text starts with prefix.
    static std::vector<std::string> CallsOf(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& c : ServiceRecord().Calls()) {
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        }
        return out;
    }

    std::string dir_;
    kov::com::ComPtr<drawerctl::IOPOSCashDrawer> control_;
};

}  // namespace drawerctl_test
