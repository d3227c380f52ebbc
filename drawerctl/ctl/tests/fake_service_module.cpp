// Test module: fake cash-drawer service objects, one class per behaviour,
// told apart by class id.
//
// A fake resolves the method names its behaviour offers (and GetOpenResult
// when it has one), records every call, answers GetPropertyNumber(8) with
// its version, (6) with the record's ResultCode, other numbers with their
// index, texts with "S<index>". Methods answer the record's methodResult.
// DirectIO adds 1 to pData and, for command 1, sets pString to "changed";
// command 2 starts a worker thread that raises StatusUpdateEvent 7 through
// the control, as a status thread does. Disabling (SetPropertyNumber(3, 0)),
// ReleaseDevice and CloseService wait for that worker to end.
#include <string>
#include <thread>

#include "drawerctl/ctl/tests/fake_service.h"
#include "oposkit/utility_interfaces.h"
#include "platform/com/object.h"

using namespace kov::com;
using drawerctl_test::FakeDrawerServiceRecord;
using drawerctl_test::FakeKind;

namespace {

using opos_test::VariantText;

ComModule g_module;

// Made on first use and never deleted, so the pointer that FakeDrawerServiceRecordGet hands to the
// test stays good even while statics are being destroyed.
FakeDrawerServiceRecord& Record() {
    static FakeDrawerServiceRecord* record = new FakeDrawerServiceRecord();
    return *record;
}

// The order is a contract: GetIDsOfNames answers index + 1 as the DISPID, and the switch in Invoke
// works on the bare index. A name moved here needs its case and kResetStatistics moved too.
const char* const kNames[18] = {
    "COFreezeEvents", "GetPropertyNumber", "SetPropertyNumber", "GetPropertyString", "SetPropertyString",
    "OpenService", "CheckHealth", "ClaimDevice", "CloseService", "DirectIO",
    "ReleaseDevice", "OpenDrawer", "WaitForDrawerClose", "ResetStatistics", "RetrieveStatistics",
    "UpdateStatistics", "CompareFirmwareVersion", "UpdateFirmware"};
// Lies outside 1 to 18, so it cannot collide with an id made from kNames.
constexpr DISPID kGetOpenResultId = 100;
constexpr int kResetStatistics = 13;

// One row of the table below. A FakeService keeps a reference to its row, so rows need static
// storage.
struct Behaviour {
    std::uint8_t kind;
    std::int32_t version;
    int names;              // how many of kNames it offers
    int missing;            // one index it lacks (-1: none)
    bool aliases;           // "Claim", "Close", "Release"
    std::int32_t openResult;
    bool hasGetOpenResult;
};

// DllGetClassObject searches these rows by kind; a FakeKind without a row is answered with
// CLASS_E_CLASSNOTAVAILABLE.
const Behaviour kBehaviours[] = {
    {drawerctl_test::kFakeFull, 1013200, 18, -1, false, 0, false},
    {drawerctl_test::kFakeMinor7NoReset, 1007000, 18, kResetStatistics, false, 0, false},
    {drawerctl_test::kFakeMinor8NoReset, 1008000, 18, kResetStatistics, false, 0, false},
    {drawerctl_test::kFakeV2, 2000000, 18, -1, false, 0, false},
    {drawerctl_test::kFakeFew, 1013200, 12, -1, false, 0, false},
    {drawerctl_test::kFakeAliases, 1013200, 18, -1, true, 0, false},
    {drawerctl_test::kFakeOpenFails, 1013200, 18, -1, false, 111, false},
    {drawerctl_test::kFakeOpenFailsWithResult, 1013200, 18, -1, false, 111, true},
    {drawerctl_test::kFakeMinor1, 1001000, 18, -1, false, 0, false},
};

// Used for both lookup and recording, so the fake with aliases is found under "Claim" and logged
// as "Claim", while "ClaimDevice" is unknown to it.
std::string NameOf(const Behaviour& b, int index) {
    std::string name = kNames[index];
    if (b.aliases && name == "ClaimDevice") return "Claim";
    if (b.aliases && name == "CloseService") return "Close";
    if (b.aliases && name == "ReleaseDevice") return "Release";
    return name;
}


class FakeService final : public opos_test::FakeServiceBase {
public:
    FakeService(ComModule& module, const Behaviour& b) : FakeServiceBase(module), b_(b) {}
    // Destroying a std::thread that is still joinable ends the process, so the worker is waited
    // for first.
    ~FakeService() override { JoinWorker(); }

    // Resolves only names[0]. "OpenDrawer" has index 11 and gets id 12; a fake with 12 names stops
    // there, so "WaitForDrawerClose" at index 12 is DISP_E_UNKNOWNNAME.
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
        const std::string name = Utf16ToUtf8(names[0]);
        if (b_.hasGetOpenResult && name == "GetOpenResult") {
            ids[0] = kGetOpenResultId;
            return S_OK;
        }
        for (int i = 0; i < b_.names; ++i) {
            if (i != b_.missing && NameOf(b_, i) == name) {
                ids[0] = i + 1;
                return S_OK;
            }
        }
        ids[0] = DISPID_UNKNOWN;
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                   UINT*) override {
        // Must come before the range check, which would refuse id 100. The 333 differs from the
        // 111 of OpenService, so a test can tell which of the two was used.
        if (id == kGetOpenResultId) {
            Record().Add("GetOpenResult()");
            if (result != nullptr) *result = VariantI4(333);
            return S_OK;
        }
        if (id < 1 || id > 18) return DISP_E_MEMBERNOTFOUND;
        const int index = id - 1;
        // Recorded before anything is answered, so calls that go on to fail are in the log as
        // well.
        Record().Add(opos_test::RecordedCall(NameOf(b_, index), params, "control"));
        // IDispatch passes arguments last first: with three of them, arg(0) is rgvarg[2] and
        // arg(2) is rgvarg[0].
        auto arg = [&](UINT i) -> VARIANT& { return params->rgvarg[params->cArgs - 1 - i]; };
        auto answer = [&](VARIANT v) {
            if (result != nullptr) *result = v;
        };
        // Cases that return give their own answer; those that break go on to the shared
        // methodResult answer below the switch.
        switch (index) {
            case 0: return S_OK;  // COFreezeEvents: no result
            case 1: {
                const std::int32_t pidx = arg(0).lVal;
                std::lock_guard<std::mutex> guard(Record().lock);
                if (Record().failNumbers) return DISP_E_EXCEPTION;
                answer(VariantI4(pidx == 8 ? b_.version : pidx == 6 ? Record().resultCode : pidx));
                return S_OK;
            }
            case 3: answer(VariantBstr(SysAllocStringUtf8(std::string("S").append(VariantText(arg(0)))))); return S_OK;
            case 2:
                // Once this returns, the worker can raise no further event. It must not be reached
                // from within that event, because a thread cannot join itself.
                if (arg(0).lVal == 3 && arg(1).lVal == 0) JoinWorker();
                return S_OK;
            case 4: return S_OK;
            case 5:
                Record().control = arg(2).pdispVal;
                answer(VariantI4(b_.openResult));
                return S_OK;
            case 8:
            case 10: JoinWorker(); break;
            case 9:
                // DirectIO does not wait for the worker, so the event may arrive before or after
                // this call returns.
                if (arg(0).lVal == 2) StartWorker();
                *arg(1).plVal += 1;
                if (arg(0).lVal == 1) {
                    // pString is in/out: the caller's old string is freed before its slot is
                    // overwritten, and the caller then owns the new one.
                    SysFreeString(*arg(2).pbstrVal);
                    *arg(2).pbstrVal = SysAllocString(u"changed");
                }
                break;
            case 12: return S_OK;  // WaitForDrawerClose: no result
            case 6:
            case 11:
                // Fails the call itself and leaves the result untouched, unlike methodResult,
                // which reports an error code through a call that succeeds.
                if (Record().failMethods) return DISP_E_EXCEPTION;
                break;
            default: break;
        }
        std::lock_guard<std::mutex> guard(Record().lock);
        answer(VariantI4(Record().methodResult));
        return S_OK;
    }
    // Keeps a UTF-8 copy, so the record does not depend on the caller's BSTR. It is not added to
    // the call log here.
    HRESULT put_DebugINIFile(BSTR file) override {
        std::lock_guard<std::mutex> guard(Record().lock);
        Record().debugIniFile = Utf16ToUtf8(BstrView(file));
        return S_OK;
    }

private:
    // Joins the previous worker first, since assigning to a joinable std::thread ends the process.
    // The control pointer is captured by value, so a later OpenService does not redirect a running
    // worker; the control must outlive it.
    void StartWorker() {
        JoinWorker();
        IDispatch* control = Record().control;
        worker_ = std::thread([control] {
            if (control == nullptr) return;
            LPOLESTR names[] = {const_cast<LPOLESTR>(u"SOStatusUpdate")};
            DISPID id = DISPID_UNKNOWN;
            // The id is looked up by name, as a service object would do it. If the control does
            // not know the name, the worker ends without an event.
            if (FAILED(control->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id))) return;
            VARIANT data = VariantI4(7);
            DISPPARAMS params{&data, nullptr, 1, 0};
            control->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        });
    }
    // Can be repeated: a worker never started or already joined is not joinable, so CloseService
    // followed by the destructor waits only once.
    void JoinWorker() {
        if (worker_.joinable()) worker_.join();
    }

    const Behaviour& b_;
    std::thread worker_;
};

using FakeFactory = opos_test::FakeFactory<FakeService, Behaviour>;

}  // namespace

// C linkage keeps the name unmangled for dlsym. The module keeps ownership of the record; the
// caller must not delete it.
extern "C" __attribute__((visibility("default"))) FakeDrawerServiceRecord* FakeDrawerServiceRecordGet() {
    return &Record();
}

// b refers into the static table, not to a copy in the loop, so the factory can pass it on to
// objects that live longer than this call.
extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    for (const Behaviour& b : kBehaviours) {
        if (clsid == drawerctl_test::FakeClass(static_cast<FakeKind>(b.kind))) {
            return ComCreate<FakeFactory>(riid, ppv, g_module, b);
        }
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}
