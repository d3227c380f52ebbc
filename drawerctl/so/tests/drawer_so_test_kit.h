// Test support of the cash-drawer service object: a control object that
// records the SOStatusUpdate events the status thread fires (SODirectIO is
// known by name too), and the OPOS device key of a drawer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/com/dispatch.h"
#include "platform/com/object.h"
#include "platform/registry/registry.h"

namespace drawerctl_test {

// The control as the service object sees it: SODirectIO and SOStatusUpdate by name.
class FakeControl final : public kov::com::ComObjectBase, public kov::com::IDispatch {
public:
    explicit FakeControl(kov::com::ComModule& module) : ComObjectBase(module) {}
    KOV_COM_IUNKNOWN_IMPL({&kov::com::IID_IDispatch, static_cast<kov::com::IDispatch*>(this)})
    kov::com::HRESULT GetTypeInfoCount(kov::com::UINT* count) override {
        *count = 0;
        return kov::com::S_OK;
    }
    kov::com::HRESULT GetTypeInfo(kov::com::UINT, kov::com::LCID, kov::com::ITypeInfo**) override {
        return kov::com::E_NOTIMPL;
    }
    kov::com::HRESULT GetIDsOfNames(kov::com::REFIID, kov::com::LPOLESTR* names, kov::com::UINT, kov::com::LCID,
                                    kov::com::DISPID* ids) override {
        const std::u16string name(names[0]);
        // 2 and 5 are this fake's own numbers, and Invoke relies on the 5. Another name, such as
        // SOData, fails here, so ControlObjectEvents keeps DISPID 0 for it.
        ids[0] = name == u"SODirectIO" ? 2 : name == u"SOStatusUpdate" ? 5 : kov::com::DISPID_UNKNOWN;
        return ids[0] == kov::com::DISPID_UNKNOWN ? kov::com::DISP_E_UNKNOWNNAME : kov::com::S_OK;
    }
    kov::com::HRESULT Invoke(kov::com::DISPID id, kov::com::REFIID, kov::com::LCID, kov::com::WORD,
                             kov::com::DISPPARAMS* params, kov::com::VARIANT*, kov::com::EXCEPINFO*,
                             kov::com::UINT*) override {
        // SODirectIO resolves to 2 but is refused here, so firing it at this control ends in an
        // OposEventError.
        if (id != 5 || params->cArgs != 1) return kov::com::DISP_E_MEMBERNOTFOUND;
        {
            // The status thread calls Invoke while the test reads the list, hence the lock. Its
            // scope ends before notify_all, so a woken waiter need not wait for it.
            std::lock_guard<std::mutex> guard(lock_);
            events_.push_back({params->rgvarg[0].lVal, kov::ClockMonotonicMs()});
        }
        changed_.notify_all();
        // The event is already recorded at this point, so a test with failing_ set still sees the
        // attempt while the caller gets the failure.
        return failing_ ? kov::com::E_FAIL : kov::com::S_OK;
    }

    struct Event {
        std::int32_t data;
        std::int64_t clockMs;
    };
    std::vector<Event> Events() {
        // Answers a copy taken under the lock, which later events do not change.
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }
    // Counts all events since construction, not new ones: after one event, WaitForEvents(2) waits
    // for one more. Returns at once if enough have come, and false after 20 seconds without them.
    bool WaitForEvents(std::size_t count) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return events_.size() >= count; });
    }
    std::atomic<bool> failing_{false};

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// The OPOS device key of drawer `device` served by this service object.
inline void WriteDevice(const std::u16string& device, const std::u16string& uposName) {
    namespace reg = kov::reg;
    const std::u16string path = u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\CashDrawer\\" + device;
    reg::HKEY key = nullptr;
    // A failed ASSERT returns from this helper only, so the caller has to check HasFatalFailure()
    // before it goes on.
    ASSERT_EQ(reg::RegCreateKeyEx(reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, reg::KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
              reg::ERROR_SUCCESS);
    // The null name writes the key's default value, which holds the service object's ProgID.
    reg::RegSetString(key, nullptr, u"KorvaneOPOS.POSCashDrawerSO");
    reg::RegSetString(key, u"UPOSDeviceName", uposName);
    reg::RegCloseKey(key);
}

}  // namespace drawerctl_test
