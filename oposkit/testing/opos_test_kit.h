// Test support both controls' tests share: reading and writing the
// temporary registry, a class registered with a server path, DISPIDs by
// name and the base of a fixture that makes one control object in this
// process (with fake_service_kit.h).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "oposkit/testing/fake_service_kit.h"
#include "platform/com/activation.h"
#include "platform/com/object.h"
#include "platform/com/registrar.h"
#include "platform/registry/registry.h"

namespace opos_test {

// The temporary folder of one test: it holds the registry file
// (KOV_REGISTRY_FILE) and, when asked, the log folder (KOV_LOG_DIR), both
// set while it lives and unset and removed by Remove.
class TestFolder {
public:
    void Make(const char* prefix, bool withLogFolder) {
        std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        path_ = tmpl;
        logFolder_ = withLogFolder;
        setenv("KOV_REGISTRY_FILE", (path_ + "/registry.reg").c_str(), 1);
        if (logFolder_) setenv("KOV_LOG_DIR", (path_ + "/log").c_str(), 1);
    }
    void Remove() {
        unsetenv("KOV_REGISTRY_FILE");
        if (logFolder_) unsetenv("KOV_LOG_DIR");
        if (!path_.empty()) std::filesystem::remove_all(path_);
        path_.clear();
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    bool logFolder_ = false;
};

// The default text (name null) or a named text of an HKEY_CLASSES_ROOT key;
// "<none>" when the key is missing, "<no value>" when the value is.
inline std::u16string RegistryText(const std::u16string& path, const char16_t* name = nullptr) {
    namespace reg = kov::reg;
    reg::HKEY key = nullptr;
    std::u16string value = u"<none>";
    if (reg::RegOpenKeyEx(reg::HKEY_CLASSES_ROOT, path.c_str(), 0, reg::KEY_READ, &key) == reg::ERROR_SUCCESS) {
        if (reg::RegGetString(key, name, &value) != reg::ERROR_SUCCESS) value = u"<no value>";
        reg::RegCloseKey(key);
    }
    return value;
}

inline bool RegistryKeyExists(const std::u16string& path) { return RegistryText(path) != u"<none>"; }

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

// The record a fake service module keeps, found once through its exported
// getter (the module stays loaded); a module or getter that is missing fails
// the test at once.
template <class Record>
Record& FakeModuleRecord(const char* modulePath, const char* getterName) {
    static Record* record = [&] {
        void* handle = dlopen(modulePath, RTLD_NOW);
        auto get = handle != nullptr ? reinterpret_cast<Record* (*)()>(dlsym(handle, getterName)) : nullptr;
        return get != nullptr ? get() : nullptr;
    }();
    if (record == nullptr) {
        ADD_FAILURE() << "no record from " << modulePath << " (" << getterName << ")";
        std::abort();
    }
    return *record;
}

// The DISPID of a name, DISPID_UNKNOWN when the object does not know it.
inline kov::com::DISPID DispIdOf(kov::com::IDispatch* object, const char16_t* name,
                                 kov::com::LCID locale = kov::com::LOCALE_SYSTEM_DEFAULT) {
    using namespace kov::com;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = DISPID_UNKNOWN;
    if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, locale, &id))) return DISPID_UNKNOWN;
    return id;
}

// The part of a control fixture that does not depend on the device class:
// a control object of class Control made in this process (as Interface, whose
// id Fixture::InterfaceId() gives), its Open, OpenResult and ResultCode. The
// derived Fixture sets the registry up and calls MakeControl.
template <class Fixture, class Control, class Interface>
class ControlFixtureBase : public ::testing::Test {
protected:
    static kov::com::ComPtr<Interface> NewControl() {
        kov::com::ComPtr<Interface> control;
        EXPECT_EQ(kov::com::ComCreate<Control>(Fixture::InterfaceId(), control.PutVoid(), Module()), kov::com::S_OK);
        return control;
    }
    static kov::com::ComModule& Module() {
        static kov::com::ComModule module;
        return module;
    }
    void MakeControl() {
        control_ = NewControl();
        ASSERT_TRUE(control_);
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
    // A text property read by name through IDispatch, as an application
    // reads it; "<no such property>" or "<failed 0x...>" when it cannot.
    std::string TextProperty(const char16_t* name) {
        using namespace kov::com;
        const DISPID id = DispIdOf(control_.Get(), name);
        if (id == DISPID_UNKNOWN) return "<no such property>";
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        VARIANT value;
        VariantInit(&value);
        const HRESULT hr =
            control_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
        char failed[24];
        std::snprintf(failed, sizeof failed, "<failed 0x%08X>", static_cast<unsigned>(hr));
        std::string text = SUCCEEDED(hr) && value.vt == VT_BSTR ? Utf16ToUtf8(BstrView(value.bstrVal)) : failed;
        VariantClear(&value);
        return text;
    }

    kov::com::ComPtr<Interface> control_;
};

}  // namespace opos_test
