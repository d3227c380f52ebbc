// Test module: fake POS-printer service objects, one class per behaviour,
// told apart by class id.
//
// A fake resolves the first `names` entries of the control's method list (and
// GetOpenResult when it has one), records every call, answers
// GetPropertyNumber(8) with its version, other number properties with their
// index, text properties with "S<index>", 64-bit ones with index * 1000.
// DirectIO adds 1 to pData and sets pString to "changed". Test("raise-error")
// starts a worker thread that raises an Error event through the control and
// keeps its answer; SetPropertyNumber(3, 0) waits for that worker.
#include <sys/types.h>

#include <cstring>
#include <string>
#include <thread>

#include "oposkit/utility_interfaces.h"
#include "platform/clock/clock.h"
#include "platform/com/object.h"
#include "printerctl/common/pos_printer_ids.h"
#include "printerctl/ctl/tests/fake_service.h"

using namespace kov::com;
using printerctl_test::FakeServiceRecord;

namespace {

using opos_test::VariantNumber;
using opos_test::VariantText;

// Serves fake service objects that the control calls late-bound: DllGetClassObject maps the class
// id's tag to a Behaviour row, and the FakeService made for it resolves names to ids and answers
// Invoke by that row. Calls and the worker's outcome go into one process-wide record, which the
// test reads through FakeServiceRecordGet. OpenService has to come before Test("raise-error"),
// since it supplies the control pointer on which the worker raises its event.
ComModule g_module;

// Never deleted, so a worker that JoinWorker had to detach can still lock the record while the
// process shuts down.
FakeServiceRecord& Record() {
    static FakeServiceRecord* record = new FakeServiceRecord();
    return *record;
}

// The position is the contract: entry i has DISPID i + 1, and a Behaviour exposes only the first
// `names` entries. With 24 the list ends at SetBitmap, with 36 at PageModePrint. Inserting or
// reordering entries changes both the ids and what the shorter fakes offer.
const char* const kNames[41] = {
    "COFreezeEvents", "GetPropertyNumber", "SetPropertyNumber", "GetPropertyString", "SetPropertyString",
    "OpenService", "CheckHealth", "ClaimDevice", "ClearOutput", "CloseService",
    "DirectIO", "ReleaseDevice", "BeginInsertion", "BeginRemoval", "CutPaper",
    "EndInsertion", "EndRemoval", "PrintBarCode", "PrintBitmap", "PrintImmediate",
    "PrintNormal", "PrintTwoNormal", "RotatePrint", "SetBitmap", "SetLogo",
    "TransactionPrint", "ValidateData", "ChangePrintSide", "MarkFeed", "ResetStatistics",
    "RetrieveStatistics", "UpdateStatistics", "CompareFirmwareVersion", "UpdateFirmware", "ClearPrintArea",
    "PageModePrint", "PrintMemoryBitmap", "DrawRuledLine", "Test", "GetPropertyULONGLONG",
    "SetPropertyULONGLONG"};
// Lies above the 41 list ids, so it cannot collide with one of them.
constexpr DISPID kGetOpenResultId = 100;

struct Behaviour {
    std::uint32_t tag;  // last 32 bits of the class id
    std::int32_t version;
    // At most 41, the length of kNames, because the lookup loop indexes the array up to this
    // count.
    int names;
    bool claimAlias;         // "Claim" instead of "ClaimDevice"
    // Travels in the result variant while the call itself returns S_OK, unlike
    // openServiceCallFails, where no result is written.
    std::int32_t openResult;  // what OpenService answers
    bool hasGetOpenResult;
    bool refuseCreation;
    bool openServiceCallFails;  // the call of OpenService itself fails (E_FAIL)
};

// Class ids {6A1F0000-0000-4000-8000-0000000000NN}.
const Behaviour kBehaviours[] = {
    {0x01, 1014001, 41, false, 0, false, false, false},   // FakeSO.Full
    {0x02, 1009000, 36, false, 0, false, false, false},   // FakeSO.V1009
    {0x03, 2000000, 41, false, 0, false, false, false},   // FakeSO.V2
    {0x04, 1014001, 24, false, 0, false, false, false},   // FakeSO.Few
    {0x05, 1014001, 41, false, 111, false, false, false}, // FakeSO.OpenFails
    {0x06, 1014001, 41, false, 111, true, false, false},  // FakeSO.OpenFailsWithResult
    {0x07, 1014001, 41, true, 0, false, false, false},    // FakeSO.Claim
    {0x08, 1014001, 41, false, 0, false, true, false},    // FakeSO.NoCreate
    {0x09, 1014001, 41, false, 0, false, false, true},    // FakeSO.OpenServiceCallFails
};



class FakeService final : public opos_test::FakeServiceBase {
public:
    FakeService(ComModule& module, const Behaviour& b) : FakeServiceBase(module), b_(b) {}
    // Destroying a std::thread that is still joinable ends the process, so the worker is joined or
    // detached first.
    ~FakeService() override { JoinWorker(); }

    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
        const std::string name = Utf16ToUtf8(names[0]);
        if (b_.hasGetOpenResult && name == "GetOpenResult") {
            ids[0] = kGetOpenResultId;
            return S_OK;
        }
        for (int i = 0; i < b_.names; ++i) {
            std::string known = kNames[i];
            // The alias replaces the name, so a lookup of "ClaimDevice" fails on this fake while
            // "Claim" gets the same id, 8.
            if (b_.claimAlias && known == "ClaimDevice") known = "Claim";
            if (known == name) {
                ids[0] = i + 1;
                return S_OK;
            }
        }
        ids[0] = DISPID_UNKNOWN;
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) override {
        // Handled before the range check, which would reject 100 as beyond the list.
        if (id == kGetOpenResultId) {
            Record().Add("GetOpenResult()");
            if (result != nullptr) *result = VariantI4(333);
            return S_OK;
        }
        // The same limit as in the lookup: a fake with 24 names refuses id 25 even when it is
        // called without a lookup.
        if (id < 1 || id > b_.names) return DISP_E_MEMBERNOTFOUND;
        std::string name = kNames[id - 1];
        if (b_.claimAlias && name == "ClaimDevice") name = "Claim";
        // Logged before any answer is worked out, so a call of OpenService that fails with E_FAIL
        // still shows in the record.
        Record().Add(opos_test::RecordedCall(name, params, "dispatch"));
        // Zero is the answer of each listed method that has no branch of its own below.
        VARIANT out = VariantI4(0);
        // DISPPARAMS holds the arguments last first; this turns a natural index around. With three
        // arguments, arg(0) is rgvarg[2] and arg(2) is rgvarg[0].
        auto arg = [&](UINT i) -> VARIANT& { return params->rgvarg[params->cArgs - 1 - i]; };
        if (name == "OpenService" && b_.openServiceCallFails) return E_FAIL;
        if (name == "OpenService") {
            std::lock_guard<std::mutex> guard(Record().lock);
            Record().control = arg(2).pdispVal;
            // Borrowed without AddRef, so the control has to outlive its use by the worker.
            control_ = arg(2).pdispVal;
            out = VariantI4(b_.openResult);
        } else if (name == "GetPropertyNumber") {
            const std::int32_t pidx = VariantNumber(arg(0));
            out = VariantI4(pidx == 8 ? b_.version : pidx);
        } else if (name == "GetPropertyString") {
            const std::string text = std::string(1, 'S').append(std::to_string(VariantNumber(arg(0))));
            out = VariantBstr(SysAllocStringUtf8(text));
        } else if (name == "GetPropertyULONGLONG") {
            // Widened to 64 bits before the multiplication, so that large indexes do not overflow
            // 32-bit arithmetic.
            out = VariantUI8(static_cast<std::uint64_t>(VariantNumber(arg(0))) * 1000);
        } else if (name == "SetPropertyNumber") {
            // Blocks the caller until the worker is done. If the worker waits for the calling
            // thread, the control has to end that hand-over before it makes this call.
            if (VariantNumber(arg(0)) == 3 && VariantNumber(arg(1)) == 0) JoinWorker();
            VariantInit(&out);
        } else if (name == "DirectIO") {
            *arg(1).plVal += 1;
            // The string is passed by reference, so the callee frees the old one before storing
            // its own in the slot.
            SysFreeString(*arg(2).pbstrVal);
            *arg(2).pbstrVal = SysAllocString(u"changed");
        } else if (name == "Test" && VariantText(arg(0)) == "raise-error") {
            // Returns while the worker still runs, so the caller gets its 0 before the Error event
            // has been answered.
            StartWorker();
        } else if (name == "SetPropertyString" || name == "SetPropertyULONGLONG") {
            VariantInit(&out);
        }
        // The assignment hands over any string inside the variant, and the caller has to clear it.
        // Without a result pointer the variant is cleared here, or the string would leak.
        if (result != nullptr) {
            *result = out;
        } else {
            VariantClear(&out);
        }
        return S_OK;
    }
    HRESULT put_DebugINIFile(BSTR file) override {
        Record().Add("put_DebugINIFile(" + Utf16ToUtf8(BstrView(file)) + ")");
        return S_OK;
    }

private:
    // A thread of the service object raising an Error event through the control.
    void StartWorker() {
        // A second run has to wait for the first: assigning to a joinable std::thread ends the
        // process.
        JoinWorker();
        {
            std::lock_guard<std::mutex> guard(Record().lock);
            // Reset before the thread starts; done later, it could wipe out the new worker's own
            // signal and leave JoinWorker waiting for its full limit.
            Record().workerEnded = false;
        }
        // The thread captures this copy instead of `this`, so a detached worker does not touch a
        // destroyed FakeService.
        IDispatch* control = control_;
        worker_ = std::thread([control] {
            LPOLESTR name = const_cast<LPOLESTR>(u"SOError");
            DISPID id = 0;
            // Stays 11 if the lookup fails or no handler answers, which is how a test recognises a
            // dropped event.
            std::int32_t response = 11;
            if (SUCCEEDED(control->GetIDsOfNames(IID_NULL, &name, 1, 0x800, &id))) {
                VARIANT args[4];
                VariantInit(&args[0]);
                args[0].vt = VT_I4 | VT_BYREF;
                args[0].plVal = &response;
                args[1] = VariantI4(1);
                args[2] = VariantI4(0);
                args[3] = VariantI4(111);
                DISPPARAMS params{args, nullptr, 4, 0};
                control->Invoke(id, IID_NULL, 0x400, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
            }
            {
                // Runs after a failed lookup as well, so JoinWorker is always signalled once the
                // call is over. Answer and flag change under one lock, so whoever sees workerEnded
                // also sees the matching errorResponse.
                std::lock_guard<std::mutex> guard(Record().lock);
                Record().errorResponse = response;
                Record().workerEnded = true;
            }
            Record().changed.notify_all();
        });
    }
    // Waits for the worker, bounded so that a hand-over that never ends shows
    // as a failed test rather than a hang.
    void JoinWorker() {
        if (!worker_.joinable()) return;
        bool ended = false;
        {
            std::unique_lock<std::mutex> guard(Record().lock);
            // The limit is 20 s in nanoseconds. The predicate covers a worker that ended before
            // the wait began, whose notification would otherwise be missed.
            ended = kov::ClockWaitFor(Record().changed, guard, 20'000'000'000LL, [] { return Record().workerEnded; });
        }
        if (!ended) {
            Record().Add("worker did not end");
            // Detached so that the destructor or a later StartWorker does not meet a joinable
            // thread.
            worker_.detach();
            return;
        }
        // workerEnded is set shortly before the thread function returns, so this join has only its
        // last steps to wait for.
        worker_.join();
    }

    const Behaviour& b_;
    IDispatch* control_ = nullptr;
    std::thread worker_;
};

using FakeFactory = opos_test::FakeFactory<FakeService, Behaviour>;

// Compares all but the last four bytes of the class id and reads those as a big-endian number: 00
// 00 00 05 gives tag 5. On a mismatch *tag is left unwritten.
bool IsFakeClass(REFCLSID clsid, std::uint32_t* tag) {
    const CLSID base = {0x6A1F0000, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
    if (clsid.Data1 != base.Data1 || clsid.Data2 != base.Data2 || clsid.Data3 != base.Data3) return false;
    if (std::memcmp(clsid.Data4, base.Data4, 4) != 0) return false;
    *tag = (static_cast<std::uint32_t>(clsid.Data4[4]) << 24) | (clsid.Data4[5] << 16) | (clsid.Data4[6] << 8) |
           clsid.Data4[7];
    return true;
}

}  // namespace

// C linkage keeps the symbol name unmangled, so that dlsym finds it under exactly this name.
extern "C" __attribute__((visibility("default"))) FakeServiceRecord* FakeServiceRecordGet() { return &Record(); }

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    *ppv = nullptr;
    std::uint32_t tag = 0;
    if (!IsFakeClass(clsid, &tag)) return CLASS_E_CLASSNOTAVAILABLE;
    // An id with the right prefix but no row in the table, such as tag 0x0A, falls through to
    // CLASS_E_CLASSNOTAVAILABLE with *ppv null.
    for (const Behaviour& b : kBehaviours) {
        if (b.tag == tag) return ComCreate<FakeFactory>(riid, ppv, g_module, b);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return g_module.CanUnloadNow(); }
