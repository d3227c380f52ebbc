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
#include "oposkit/testing/opos_device_kit.h"
#include "oposkit/testing/opos_test_kit.h"
#include "platform/com/activation.h"
#include "platform/registry/registry.h"

namespace drawerctl_test {

inline std::u16string FakeProgId(FakeKind kind) { return u"FakeCD." + kov::com::Utf8ToUtf16(std::to_string(kind)); }
inline std::u16string Device(FakeKind kind) { return u"Dev" + kov::com::Utf8ToUtf16(std::to_string(kind)); }

using opos_test::RegisterServerClass;

// A value below HKLM\SOFTWARE\OLEforRetail\ServiceOPOS\CashDrawer; subKey
// empty: the class key itself. value null: the key only.
inline void WriteValue(const std::u16string& subKey, const char16_t* name, const char16_t* value) {
    ASSERT_TRUE(opos_test::WriteOposValue(u"CashDrawer", subKey, name, value));
}

inline FakeDrawerServiceRecord& ServiceRecord() {
    return opos_test::FakeModuleRecord<FakeDrawerServiceRecord>(FAKE_SO_MODULE_PATH, "FakeDrawerServiceRecordGet");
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

class ControlFixture
    : public opos_test::ControlFixtureBase<ControlFixture, drawerctl::COPOSCashDrawer, drawerctl::IOPOSCashDrawer> {
public:
    static const kov::com::IID& InterfaceId() { return drawerctl::IID_IOPOSCashDrawer; }

protected:
    void SetUp() override {
        folder_.Make("dctlctl", true);
        dir_ = folder_.Path();
        ASSERT_EQ(kov::com::CoInitialize(nullptr), kov::com::S_OK);
        for (FakeKind k : kAllFakes) {
            RegisterServerClass(FakeClass(k), FakeProgId(k), FAKE_SO_MODULE_PATH);
            WriteValue(Device(k), nullptr, FakeProgId(k).c_str());
        }
        ServiceRecord().Clear();
        MakeControl();
    }
    void TearDown() override {
        control_.Reset();
        kov::com::CoUninitialize();
        folder_.Remove();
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
        return ServiceRecord().CallsStartingWith(prefix);
    }

    opos_test::TestFolder folder_;
    std::string dir_;
};

}  // namespace drawerctl_test
