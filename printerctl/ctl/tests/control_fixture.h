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

#include "oposkit/testing/opos_device_kit.h"
#include "oposkit/testing/opos_test_kit.h"
#include "platform/com/activation.h"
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
    kFakeOpenServiceCallFails = 9,
};

inline kov::com::CLSID FakeClass(FakeKind kind) {
    return {0x6A1F0000, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, kind}};
}
inline std::u16string FakeProgId(FakeKind kind) { return u"FakeSO." + kov::com::Utf8ToUtf16(std::to_string(kind)); }

using opos_test::RegisterServerClass;

// An OPOS device entry; progId null: a key without default value.
inline void WriteDevice(const std::u16string& name, const char16_t* progId) {
    ASSERT_TRUE(opos_test::WriteOposDevice(u"POSPrinter", name, progId, u"TEST1"));
}

// A text value under the class key (an alias of a device).
inline void WriteAlias(const std::u16string& alias, const std::u16string& target) {
    ASSERT_TRUE(opos_test::WriteOposValue(u"POSPrinter", u"", alias.c_str(), target.c_str()));
}

inline FakeServiceRecord& ServiceRecord() {
    return opos_test::FakeModuleRecord<FakeServiceRecord>(FAKE_SO_MODULE_PATH, "FakeServiceRecordGet");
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

class ControlFixture
    : public opos_test::ControlFixtureBase<ControlFixture, printerctl::COPOSPOSPrinter, printerctl::IOPOSPOSPrinter> {
public:
    static const kov::com::IID& InterfaceId() { return printerctl::IID_IOPOSPOSPrinter; }

protected:
    void SetUp() override {
        folder_.Make("pctlctl", false);
        ASSERT_EQ(kov::com::CoInitialize(nullptr), kov::com::S_OK);
        for (FakeKind k : {kFakeFull, kFakeV1009, kFakeV2, kFakeFew, kFakeOpenFails, kFakeOpenFailsWithResult,
                           kFakeClaim, kFakeNoCreate, kFakeOpenServiceCallFails}) {
            RegisterServerClass(FakeClass(k), FakeProgId(k), FAKE_SO_MODULE_PATH);
            WriteDevice(u"Dev" + FakeProgId(k).substr(7), FakeProgId(k).c_str());
        }
        ServiceRecord().Clear();
        MakeControl();
    }
    void TearDown() override {
        control_.Reset();
        kov::com::CoUninitialize();
        folder_.Remove();
    }
    static std::u16string Device(FakeKind kind) { return u"Dev" + FakeProgId(kind).substr(7); }
    // The calls the fake received whose text starts with prefix.
    static std::vector<std::string> CallsOf(const std::string& prefix) {
        return ServiceRecord().CallsStartingWith(prefix);
    }

    opos_test::TestFolder folder_;
};

}  // namespace printerctl_test
