// Test support: a temporary registry with the fake service objects of
// printerctl_fake_so registered and OPOS device entries naming them, and a
// control object made in this process.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/registrar.h"
#include "platform/registry/registry.h"
#include "printerctl/ctl/pos_printer_control.h"
#include "printerctl/ctl/tests/fake_service.h"

namespace printerctl_test {

// The fake classes, by the last byte of their class id.
enum FakeKind : std::uint8_t {
    kFakeFull = 1,
    kFakeV1009 = 2,
    kFakeV2 = 3,
    kFakeFew = 4,
    kFakeOpenFails = 5,
    kFakeOpenFailsWithResult = 6,
    kFakeClaim = 7,
    kFakeNoCreate = 8,
};

inline kov::com::CLSID FakeClass(FakeKind kind) {
    return {0x6A1F0000, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, kind}};
}
inline std::u16string FakeProgId(FakeKind kind) { return u"FakeSO." + kov::com::Utf8ToUtf16(std::to_string(kind)); }

// Registers a class with a ProgID and the server path.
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

// An OPOS device entry; progId null: a key without default value.
inline void WriteDevice(const std::u16string& name, const char16_t* progId) {
    namespace reg = kov::reg;
    const std::u16string path = u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\POSPrinter\\" + name;
    reg::HKEY key = nullptr;
    ASSERT_EQ(reg::RegCreateKeyEx(reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, reg::KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
              reg::ERROR_SUCCESS);
    if (progId != nullptr) reg::RegSetString(key, nullptr, progId);
    reg::RegSetString(key, u"UPOSDeviceName", u"TEST1");
    reg::RegCloseKey(key);
}

// A text value under the class key (an alias of a device).
inline void WriteAlias(const std::u16string& alias, const std::u16string& target) {
    namespace reg = kov::reg;
    reg::HKEY key = nullptr;
    ASSERT_EQ(reg::RegCreateKeyEx(reg::HKEY_LOCAL_MACHINE, u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\POSPrinter", 0,
                                  nullptr, 0, reg::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              reg::ERROR_SUCCESS);
    reg::RegSetString(key, alias.c_str(), target);
    reg::RegCloseKey(key);
}

inline FakeServiceRecord& ServiceRecord() {
    static FakeServiceRecord* record = [] {
        void* handle = dlopen(FAKE_SO_MODULE_PATH, RTLD_NOW);
        auto get = handle != nullptr
                       ? reinterpret_cast<FakeServiceRecordFunction>(dlsym(handle, "FakeServiceRecordGet"))
                       : nullptr;
        return get != nullptr ? get() : nullptr;
    }();
    return *record;
}

// Invokes a member of an IDispatch by name; arguments in their order.
inline kov::com::HRESULT CallByName(kov::com::IDispatch* object, const char16_t* name, kov::com::WORD kind,
                                    std::vector<kov::com::VARIANT> args, kov::com::VARIANT* result) {
    using namespace kov::com;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 0;
    const HRESULT found = object->GetIDsOfNames(IID_NULL, names, 1, 0x400, &id);
    if (FAILED(found)) return found;
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), kind == DISPATCH_PROPERTYPUT ? &put : nullptr,
                      static_cast<UINT>(reversed.size()), kind == DISPATCH_PROPERTYPUT ? 1u : 0u};
    VARIANT local;
    VariantInit(&local);
    const HRESULT hr = object->Invoke(id, IID_NULL, 0x400, kind, &params, result != nullptr ? result : &local,
                                      nullptr, nullptr);
    VariantClear(&local);
    return hr;
}

class ControlFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pctlctlXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("KOV_REGISTRY_FILE", (dir_ + "/registry.reg").c_str(), 1);
        ASSERT_EQ(kov::com::CoInitialize(nullptr), kov::com::S_OK);
        for (FakeKind k : {kFakeFull, kFakeV1009, kFakeV2, kFakeFew, kFakeOpenFails, kFakeOpenFailsWithResult,
                           kFakeClaim, kFakeNoCreate}) {
            RegisterServerClass(FakeClass(k), FakeProgId(k), FAKE_SO_MODULE_PATH);
            WriteDevice(u"Dev" + FakeProgId(k).substr(7), FakeProgId(k).c_str());
        }
        ServiceRecord().Clear();
        control_ = NewControl();
        ASSERT_TRUE(control_);
    }
    void TearDown() override {
        control_.Reset();
        kov::com::CoUninitialize();
        unsetenv("KOV_REGISTRY_FILE");
        std::filesystem::remove_all(dir_);
    }
    static kov::com::ComPtr<printerctl::IOPOSPOSPrinter> NewControl() {
        kov::com::ComPtr<printerctl::IOPOSPOSPrinter> control;
        EXPECT_EQ(kov::com::ComCreate<printerctl::COPOSPOSPrinter>(printerctl::IID_IOPOSPOSPrinter,
                                                                    control.PutVoid(), Module()),
                  kov::com::S_OK);
        return control;
    }
    static kov::com::ComModule& Module() {
        static kov::com::ComModule module;
        return module;
    }
    static std::u16string Device(FakeKind kind) { return u"Dev" + FakeProgId(kind).substr(7); }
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
    // The calls the fake received whose text starts with prefix.
    static std::vector<std::string> CallsOf(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& c : ServiceRecord().Calls()) {
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        }
        return out;
    }

    std::string dir_;
    kov::com::ComPtr<printerctl::IOPOSPOSPrinter> control_;
};

}  // namespace printerctl_test
