// CKPOSCashDrawerSO: OpenService to CloseService, the drawer methods, the
// property tables, the status thread and the dispatch table.
#include "drawerctl/so/cash_drawer_so.h"

#include <cstdio>
#include <exception>

#include "drawerctl/trace/control_trace.h"
#include "oposkit/opos_constants.h"
#include "oposkit/served_root.h"
#include "oposkit/service_start.h"
#include "oposkit/text.h"
#include "platform/registry/registry.h"

namespace drawerctl {

using namespace kov::com;
using namespace oposkit;

namespace so_detail {

constexpr char16_t kDeviceKeyBase[] = u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\CashDrawer\\";
// How long the last close waits for the drawerhub it started to end.
constexpr std::int64_t kServiceEndWaitMs = 3000;

// An address inside this library, for the folder drawerhub is started from.
const int kModuleMarker = 0;

// The port of an endpoint "tcp://host:port"; the default when it has none.
std::string PortOf(const std::string& endpoint) {
    const std::size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos || colon + 1 >= endpoint.size()) return "5561";
    const std::string port = endpoint.substr(colon + 1);
    for (char c : port) {
        if (c < '0' || c > '9') return "5561";
    }
    return port;
}

}  // namespace so_detail

namespace sd = so_detail;

DrawerServiceState& DrawerProcessState() {
    static DrawerServiceState* state = new DrawerServiceState();
    return *state;
}

struct CKPOSCashDrawerSO::StatusStop {
    std::atomic<bool> running{true};
    Event stopped{true, false};
    // Sleeps ms of the clock unless stopped meanwhile; true while running.
    bool Sleep(DWORD ms) {
        stopped.Wait(ms);
        return running.load();
    }
};

CKPOSCashDrawerSO::CKPOSCashDrawerSO(ComModule& module)
    : CKPOSCashDrawerSO(module, UposCashDrawerZMQClientGet(), DrawerProcessState()) {}

CKPOSCashDrawerSO::CKPOSCashDrawerSO(ComModule& module, UposCashDrawerZMQClient& client, DrawerServiceState& state)
    : ComObjectBase(module), client_(client), process_(state), handle_(client.watch()) {}

CKPOSCashDrawerSO::~CKPOSCashDrawerSO() {
    StopStatusThread();
    if (opened_) {
        std::int32_t rc = 0;
        CloseService(&rc);
    }
}

std::int32_t CKPOSCashDrawerSO::SetResult(std::int32_t result, const char* text) {
    {
        std::lock_guard<std::mutex> guard(textLock_);
        errorText_ = result != opos::OPOS_SUCCESS ? Utf8ToUtf16(text != nullptr ? text : "") : std::u16string();
    }
    resultCodeExtended_ = 0;
    resultCode_ = result;
    return result;
}

std::u16string CKPOSCashDrawerSO::ErrorText() const {
    std::lock_guard<std::mutex> guard(textLock_);
    return errorText_;
}

std::int32_t CKPOSCashDrawerSO::Unsupported(std::int32_t* pRC) {
    const std::int32_t rc = SetResult(opos::OPOS_E_ILLEGAL);
    if (pRC != nullptr) *pRC = rc;
    return rc;
}

// ---- the device entry in the registry ----------------------------------------------------
std::u16string CKPOSCashDrawerSO::ReadDeviceValue(std::u16string* cache, const char16_t* valueName) {
    const std::u16string_view device = BstrView(deviceName_.Get());
    if (!cache->empty() || device.empty()) return *cache;
    const std::u16string path = sd::kDeviceKeyBase + std::u16string(device);
    namespace reg = kov::reg;
    reg::HKEY key = nullptr;
    if (reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, reg::KEY_READ, &key) != reg::ERROR_SUCCESS) {
        return std::u16string();
    }
    char16_t buffer[256] = {};
    reg::DWORD type = 0;
    reg::DWORD size = sizeof buffer;
    const bool read = reg::RegQueryValueEx(key, valueName, nullptr, &type, reinterpret_cast<reg::BYTE*>(buffer),
                                           &size) == reg::ERROR_SUCCESS &&
                      type == reg::REG_SZ;
    reg::RegCloseKey(key);
    if (!read) return std::u16string();
    buffer[255] = 0;
    *cache = buffer;
    return *cache;
}

std::u16string CKPOSCashDrawerSO::GetUPOSDeviceName() { return ReadDeviceValue(&uposDeviceName_, u"UPOSDeviceName"); }
std::u16string CKPOSCashDrawerSO::GetConfigFile() { return ReadDeviceValue(&configFile_, u"ConfigFile"); }

HRESULT CKPOSCashDrawerSO::put_DebugINIFile(BSTR file) {
    debugIniFile_ = std::u16string(BstrView(file));
    return S_OK;
}

// ---- the service program's life ----------------------------------------------------------
std::int32_t CKPOSCashDrawerSO::StartServiceProcess(std::string* text) {
    if (process_.serviceStarted) {
        if (!client_.watch().Gone()) return opos::OPOS_SUCCESS;
        // The drawerhub this process started has ended: a new one takes its place.
        process_.service.reset();
        process_.serviceStarted = false;
        process_.initialised = false;
        client_.disconnect();
    }
    const std::string folder = oposkit::ServiceProgramFolder(kServiceDirVariable, &sd::kModuleMarker);
    const oposkit::ServiceStart s =
        oposkit::StartServiceProgram(folder, kServiceProgram, {sd::PortOf(client_.endpoint())}, kServicePrefixVariable,
                                     client_.endpoint());
    if (!s.started) {
        // Nothing would serve the requests that follow: the open fails at once.
        *text = "RETURN:[111] cannot start " + s.path + ": " + s.message;
        TraceLine("*OpenService: cannot start %s: %s", s.path.c_str(), s.message.c_str());
        return kResultFailure;
    }
    process_.serviceStarted = true;
    process_.service = s.child;
    process_.initialised = false;
    client_.watch().Begin(s.child);
    return opos::OPOS_SUCCESS;
}

std::int32_t CKPOSCashDrawerSO::CheckServedRoot(std::string* text) {
    oposkit::ServedRoot served;
    char answer[kErrorTextBufferSize] = {};
    const std::int32_t rc =
        client_.KUCashDrawerServedRoot(&served.root, &served.prefix, &served.settings, answer, sizeof answer);
    // Not reached (ended, no answer): the failure as the client words it.
    if (rc == kResultFailure || rc == kResultTimeout) {
        *text = answer;
        return rc;
    }
    // Its settings are compared as the drawerhub this control starts would
    // resolve them: its program's folder is its library folder by default.
    const std::string folder = oposkit::ServiceProgramRealFolder(
        oposkit::ServiceProgramFolder(kServiceDirVariable, &sd::kModuleMarker), kServiceProgram);
    const std::string cause =
        oposkit::ServedRootCause(kServiceProgram, client_.endpoint(), rc, served, answer, folder);
    if (cause.empty()) return opos::OPOS_SUCCESS;
    *text = "RETURN:[111] " + cause;
    TraceLine("*OpenService: %s", cause.c_str());
    return kResultFailure;
}

std::int32_t CKPOSCashDrawerSO::InitService(std::string* text) {
    std::int32_t rc = StartServiceProcess(text);
    if (rc != opos::OPOS_SUCCESS || process_.initialised) return rc;
    rc = CheckServedRoot(text);
    if (rc != opos::OPOS_SUCCESS) return rc;
    rc = client_.KUCashDrawerInit();
    if (rc == opos::OPOS_SUCCESS) {
        process_.initialised = true;
    } else {
        std::string why;
        *text = client_.watch().Gone(&why) ? "RETURN:[" + std::to_string(rc) + "] " + why : std::string();
    }
    return rc;
}

void CKPOSCashDrawerSO::ExitService() {
    std::lock_guard<std::mutex> guard(process_.lock);
    if (process_.openCount.load() <= 0) return;
    if (--process_.openCount == 0) {
        client_.KUCashDrawerExit();
        client_.disconnect();
        process_.initialised = false;
        // The drawerhub this process started ends after its last Exit; until
        // it has, a request of the next open could reach it and be lost, so
        // a new one is started only then. One that goes on serving (another
        // process still uses it) is used again as it is.
        if (process_.service && !process_.service->WaitExit(sd::kServiceEndWaitMs)) return;
        process_.service.reset();
        process_.serviceStarted = false;
    }
}

HRESULT CKPOSCashDrawerSO::OpenService(BSTR DeviceClass, BSTR DeviceName, IDispatch* pDispatch, std::int32_t* pRC) {
    if (pRC == nullptr) return E_POINTER;
    deviceClass_ = ComBstr::Copy(DeviceClass);
    deviceName_ = ComBstr::Copy(DeviceName);
    {
        std::lock_guard<std::mutex> guard(process_.lock);
        std::string why;
        const std::int32_t rc = InitService(&why);
        if (rc != opos::OPOS_SUCCESS) {
            *pRC = why.empty() ? rc : SetResult(rc, why.c_str());
            return S_OK;
        }
        ++process_.openCount;
    }
    events_.Attach(pDispatch);
    const std::string device = oposkit::WideToUtf8(GetUPOSDeviceName());
    std::int32_t handle = 0;
    char text[kErrorTextBufferSize] = {};
    const std::int32_t rc = client_.KUCashDrawerOpen(&handle, device.c_str(), text, sizeof text);
    openResult_ = rc;
    // drawerhub does not say which name it does not know.
    std::string answer = text;
    if (rc == opos::OPOS_E_NOEXIST) answer += ": " + DeviceNameCause("CashDrawer", BstrView(deviceName_.Get()), device);
    *pRC = SetResult(rc, answer.c_str());
    if (rc == opos::OPOS_SUCCESS) {
        handle_ = handle;
        opened_ = true;
    } else {
        events_.Attach(nullptr);
        ExitService();
    }
    return S_OK;
}

std::int32_t CKPOSCashDrawerSO::Reopen(char* text, std::int32_t size) {
    StopStatusThread();
    {
        std::lock_guard<std::mutex> guard(process_.lock);
        std::string why;
        const std::int32_t rc = InitService(&why);
        if (rc != opos::OPOS_SUCCESS) {
            std::snprintf(text, static_cast<std::size_t>(size), "%s", why.c_str());
            return rc;
        }
    }
    std::int32_t handle = 0;
    const std::string device = oposkit::WideToUtf8(GetUPOSDeviceName());
    const std::int32_t rc = client_.KUCashDrawerOpen(&handle, device.c_str(), text, size);
    if (rc == opos::OPOS_SUCCESS) {
        handle_ = handle;
        // The application already knows the drawer as last reported: the
        // watcher of the new drawerhub goes on from there.
        resumeFromReported_ = true;
    }
    return rc;
}

HRESULT CKPOSCashDrawerSO::CloseService(std::int32_t* pRC) {
    if (pRC == nullptr) return E_POINTER;
    ReleaseDevice(pRC);
    char text[kErrorTextBufferSize] = {};
    const bool ended = handle_.Ended();
    // With its drawerhub gone the device is closed all the same.
    const std::int32_t rc = ended ? opos::OPOS_SUCCESS : client_.KUCashDrawerClose(handle_, text, sizeof text);
    // The control is let go only when nothing can fire at it any more.
    StopStatusThread();
    events_.Attach(nullptr);
    *pRC = SetResult(rc, text);
    if (opened_) {
        opened_ = false;
        ExitService();
    }
    handle_ = 0;
    return S_OK;
}

// ---- the drawer methods ---------------------------------------------------------------------
HRESULT CKPOSCashDrawerSO::COFreezeEvents(VARIANT_BOOL Freeze, std::int32_t*) {
    freezeEvents_ = Freeze;
    return S_OK;
}

HRESULT CKPOSCashDrawerSO::CheckHealth(std::int32_t, std::int32_t* pRC) {
    if (pRC == nullptr) return E_POINTER;
    Unsupported(pRC);
    return S_OK;
}

HRESULT CKPOSCashDrawerSO::ClaimDevice(std::int32_t Timeout, std::int32_t* pRC) {
    if (pRC == nullptr) return E_POINTER;
    char text[kErrorTextBufferSize] = {};
    // The claim after a failure brings the device back on a new drawerhub.
    if (opened_ && handle_.Ended()) {
        const std::int32_t rc = Reopen(text, sizeof text);
        if (rc != opos::OPOS_SUCCESS) {
            *pRC = SetResult(rc, text);
            return S_OK;
        }
    }
    *pRC = SetResult(client_.KUCashDrawerClaim(handle_, Timeout, text, sizeof text), text);
    return S_OK;
}

HRESULT CKPOSCashDrawerSO::ReleaseDevice(std::int32_t* pRC) {
    if (pRC == nullptr) return E_POINTER;
    char text[kErrorTextBufferSize] = {};
    if (handle_.Ended()) {
        // A claim held by a drawerhub that has ended is gone with it: released.
        StopStatusThread();
        *pRC = SetResult(opos::OPOS_SUCCESS);
        return S_OK;
    }
    const std::int32_t rc = client_.KUCashDrawerRelease(handle_, text, sizeof text);
    *pRC = rc;
    // The release disables the device too (on the wire after the Release);
    // the watching ends either way, and the release's result is the one kept.
    SetDeviceEnabled(0);
    StopStatusThread();
    SetResult(rc, text);
    return S_OK;
}

HRESULT CKPOSCashDrawerSO::OpenDrawer(std::int32_t* pRC) {
    if (pRC == nullptr) return E_POINTER;
    char text[kErrorTextBufferSize] = {};
    *pRC = SetResult(client_.KUCashDrawerOpenDrawer(handle_, text, sizeof text), text);
    return S_OK;
}

HRESULT CKPOSCashDrawerSO::WaitForDrawerClose(std::int32_t BeepTimeout, std::int32_t BeepFrequency,
                                              std::int32_t BeepDuration, std::int32_t BeepDelay) {
    char text[kErrorTextBufferSize] = {};
    SetResult(client_.KUCashDrawerWaitForDrawerClose(handle_, BeepTimeout, BeepFrequency, BeepDuration, BeepDelay,
                                                     text, sizeof text),
              text);
    return S_OK;
}

HRESULT CKPOSCashDrawerSO::DirectIO(std::int32_t Command, std::int32_t* pData, BSTR* pString, std::int32_t* pRC) {
    if (pRC == nullptr || pData == nullptr || pString == nullptr) return E_POINTER;
    std::string text = oposkit::ToUtf8(*pString);
    std::string errorText;
    std::int32_t data = *pData;
    const std::int32_t rc = client_.KUCashDrawerDirectIO(handle_, Command, &data, &text, &errorText);
    SetResult(rc, errorText.c_str());
    *pData = data;
    BSTR returned = oposkit::FromUtf8(text);
    if (returned == nullptr && !text.empty()) return E_OUTOFMEMORY;
    SysFreeString(*pString);
    *pString = returned;
    *pRC = rc;
    return S_OK;
}

HRESULT CKPOSCashDrawerSO::ResetStatistics(BSTR, std::int32_t* pRC) { return CheckHealth(0, pRC); }
HRESULT CKPOSCashDrawerSO::RetrieveStatistics(BSTR*, std::int32_t* pRC) { return CheckHealth(0, pRC); }
HRESULT CKPOSCashDrawerSO::UpdateStatistics(BSTR, std::int32_t* pRC) { return CheckHealth(0, pRC); }
HRESULT CKPOSCashDrawerSO::CompareFirmwareVersion(BSTR, std::int32_t*, std::int32_t* pRC) {
    return CheckHealth(0, pRC);
}
HRESULT CKPOSCashDrawerSO::UpdateFirmware(BSTR, std::int32_t* pRC) { return CheckHealth(0, pRC); }

// ---- properties ---------------------------------------------------------------------------------
HRESULT CKPOSCashDrawerSO::SetDeviceEnabled(std::int32_t flag) {
    char text[kErrorTextBufferSize] = {};
    const std::int32_t rc = SetResult(client_.KUCashDrawerSetDeviceEnabled(handle_, flag != 0, text, sizeof text), text);
    if (rc == opos::OPOS_SUCCESS) {
        if (flag != 0) {
            StartStatusThread();
        } else {
            StopStatusThread();
        }
    }
    return S_OK;
}

HRESULT CKPOSCashDrawerSO::SetFreezeEvents(std::int32_t flag) {
    freezeEvents_ = flag != 0 ? -1 : 0;
    SetResult(opos::OPOS_SUCCESS);
    return S_OK;
}

HRESULT CKPOSCashDrawerSO::GetPropertyNumber(std::int32_t PropIndex, std::int32_t* pNumber) {
    if (pNumber == nullptr) return E_POINTER;
    char text[kErrorTextBufferSize] = {};
    // A flag that the service reports, as -1 or 0 (0 also when the request failed).
    auto flag = [&](auto query) {
        bool value = false;
        const std::int32_t rc = SetResult(query(&value), text);
        return rc == opos::OPOS_SUCCESS && value ? -1 : 0;
    };
    const std::int32_t handle = handle_;
    // A value of the service object's own, recorded as a success.
    auto own = [&](std::int32_t value) {
        SetResult(opos::OPOS_SUCCESS);
        return value;
    };
    switch (PropIndex) {
        case 1: {  // Claimed: the reply's flag, whatever the result
            bool claimed = false;
            SetResult(client_.KUCashDrawerGetClaimed(handle, &claimed, text, sizeof text), text);
            *pNumber = claimed ? -1 : 0;
            break;
        }
        case 2: *pNumber = 0; break;  // DataEventEnabled
        case 3:  // DeviceEnabled
            *pNumber = flag([&](bool* v) { return client_.KUCashDrawerGetDeviceEnabled(handle, v, text, sizeof text); });
            break;
        case 4: *pNumber = own(freezeEvents_); break;
        case 5: *pNumber = own(0); break;  // OutputID
        case 6: *pNumber = resultCode_; break;
        case 7: *pNumber = resultCodeExtended_; break;
        case 8: *pNumber = own(kServiceObjectVersion); break;
        case 9: {  // State
            std::int32_t state = 0;
            SetResult(client_.KUCashDrawerGetState(handle, &state, text, sizeof text), text);
            *pNumber = state;
            break;
        }
        case 10: *pNumber = 0; break;       // AutoDisable
        case 11: *pNumber = own(0); break;  // BinaryConversion
        case 12: *pNumber = own(0); break;  // DataCount
        case 13: *pNumber = own(0); break;  // PowerNotify
        case 14: *pNumber = own(opos::OPOS_PS_UNKNOWN); break;
        case 501: *pNumber = own(0); break;  // CapPowerReporting
        case 502:                            // CapStatisticsReporting
        case 503:                            // CapUpdateStatistics
        case 504:                            // CapCompareFirmwareVersion
        case 505: *pNumber = 0; break;       // CapUpdateFirmware
        case 1001:  // DrawerOpened
            *pNumber = flag([&](bool* v) { return client_.KUCashDrawerOpened(handle, v, text, sizeof text); });
            break;
        case 1501: *pNumber = -1; break;  // CapStatus
        case 1502: *pNumber = 0; break;   // CapStatusMultiDrawerDetect
        default:
            *pNumber = 0;
            SetResult(opos::OPOS_E_ILLEGAL);
            return E_NOTIMPL;
    }
    return S_OK;
}

HRESULT CKPOSCashDrawerSO::SetPropertyNumber(std::int32_t PropIndex, std::int32_t Number) {
    switch (PropIndex) {
        case 3: return SetDeviceEnabled(Number);
        case 4: return SetFreezeEvents(Number);
        default: SetResult(opos::OPOS_E_ILLEGAL); return E_NOTIMPL;
    }
}

HRESULT CKPOSCashDrawerSO::GetPropertyString(std::int32_t PropIndex, BSTR* pString) {
    if (pString == nullptr) return E_POINTER;
    *pString = nullptr;
    switch (PropIndex) {
        case 1000001:  // CheckHealthText: never set
            *pString = SysAllocString(u"");
            SetResult(opos::OPOS_E_ILLEGAL);
            break;
        case 1000002: break;  // DeviceDescription: no value
        case 1000003:
            *pString = SysCopyString(deviceName_.Get());
            if (*pString == nullptr) *pString = SysAllocString(u"");
            SetResult(opos::OPOS_SUCCESS);
            break;
        case 1000004:
            *pString = SysAllocString(kServiceObjectDescription);
            SetResult(opos::OPOS_SUCCESS);
            break;
        case kPidxErrorString:  // the text of the last failed operation; ResultCode stays
            *pString = SysAllocString(ErrorText());
            break;
        default: SetResult(opos::OPOS_E_ILLEGAL); return E_NOTIMPL;
    }
    return S_OK;
}

HRESULT CKPOSCashDrawerSO::SetPropertyString(std::int32_t, BSTR) {
    SetResult(opos::OPOS_E_ILLEGAL);
    return E_NOTIMPL;
}

// ---- the status thread ------------------------------------------------------------------------
bool CKPOSCashDrawerSO::StatusThreadRunning() const { return statusThread_.Started() && statusThread_.Running(); }

void CKPOSCashDrawerSO::StartStatusThread() {
    StopStatusThread();
    auto stop = std::make_shared<StatusStop>();
    // A first enable starts from closed (an open drawer is reported); after
    // the device came back on a new drawerhub, only changes to what was
    // reported before are.
    if (!resumeFromReported_) reportedOpen_ = false;
    resumeFromReported_ = false;
    statusStop_ = stop;
    if (!statusThread_.Start("DrawerStatus", [this, stop] { WatchDrawer(*stop); })) {
        TraceLine("*StatusThread: cannot start the status thread");
        statusStop_.reset();
    }
}

void CKPOSCashDrawerSO::StopStatusThread() {
    if (!statusThread_.Started()) return;
    statusStop_->running = false;
    statusStop_->stopped.Set();
    if (statusThread_.ThreadId() == GetCurrentThreadId()) {
        // Stopped from inside its own event: it ends when the event returns.
        statusThread_.Detach();
    } else {
        // The thread ends after its exchange at the latest, which the client bounds.
        constexpr DWORD kStopMarkMs = 60000;
        while (!statusThread_.Join(kStopMarkMs)) TraceLine("*StatusThread: still waiting for the status thread to end");
    }
    statusStop_.reset();
}

void CKPOSCashDrawerSO::WatchDrawer(StatusStop& stop) {
    try {
        bool reported = reportedOpen_;
        while (stop.running) {
            if (!stop.Sleep(kStatusPollMs)) break;
            bool opened = false;
            char text[kErrorTextBufferSize] = {};
            // No reply (drawerhub gone, slow, or the poll gave way): no event is made up.
            if (client_.KUCashDrawerOpened(handle_, &opened, text, sizeof text, true) != opos::OPOS_SUCCESS) continue;
            if (opened == reported) continue;
            reported = opened;
            // A change seen while events are frozen waits for the thaw.
            while (stop.running && freezeEvents_ != 0) stop.Sleep(kStatusPollMs);
            if (!stop.running) break;
            events_.FireStatusUpdate(opened ? CASH_SUE_DRAWEROPEN : CASH_SUE_DRAWERCLOSED);
            reportedOpen_ = opened;
        }
    } catch (const std::exception& e) {
        TraceLine("*StatusThread: %s The status thread ends.", e.what());
    }
}

// ---- the dispatch table ---------------------------------------------------------------------------
const DispatchTable& CKPOSCashDrawerSO::DispatchTableGet() {
    using C = CKPOSCashDrawerSO;
    static constexpr DispMember kMembers[] = {
        DispMethod<&C::COFreezeEvents>(u"COFreezeEvents", 1, "(Freeze, pRC)"),
        DispMethod<&C::GetPropertyNumber>(u"GetPropertyNumber", 2, "(PropIndex, pNumber)"),
        DispMethod<&C::SetPropertyNumber, false>(u"SetPropertyNumber", 3, "(PropIndex, Number)"),
        DispMethod<&C::GetPropertyString>(u"GetPropertyString", 4, "(PropIndex, pString)"),
        DispMethod<&C::SetPropertyString, false>(u"SetPropertyString", 5, "(PropIndex, String)"),
        DispMethod<&C::OpenService>(u"OpenService", 6, "(DeviceClass, DeviceName, pDispatch, pRC)"),
        DispMethod<&C::CheckHealth>(u"CheckHealth", 7, "(Level, pRC)"),
        DispMethod<&C::ClaimDevice>(u"ClaimDevice", 8, "(Timeout, pRC)"),
        DispMethod<&C::CloseService>(u"CloseService", 9, "(pRC)"),
        DispMethod<&C::DirectIO>(u"DirectIO", 10, "(Command, pData, pString, pRC)"),
        DispMethod<&C::ReleaseDevice>(u"ReleaseDevice", 11, "(pRC)"),
        DispMethod<&C::OpenDrawer>(u"OpenDrawer", 12, "(pRC)"),
        DispMethod<&C::WaitForDrawerClose, false>(u"WaitForDrawerClose", 13,
                                                  "(BeepTimeout, BeepFrequency, BeepDuration, BeepDelay)"),
        DispMethod<&C::ResetStatistics>(u"ResetStatistics", 19, "(StatisticsBuffer, pRC)"),
        DispMethod<&C::RetrieveStatistics>(u"RetrieveStatistics", 20, "(pStatisticsBuffer, pRC)"),
        DispMethod<&C::UpdateStatistics>(u"UpdateStatistics", 21, "(StatisticsBuffer, pRC)"),
        DispMethod<&C::CompareFirmwareVersion>(u"CompareFirmwareVersion", 22,
                                               "(FirmwareFileName, [out] pResult, pRC)"),
        DispMethod<&C::UpdateFirmware>(u"UpdateFirmware", 23, "(FirmwareFileName, pRC)"),
    };
    static constexpr DispatchTable kTable{kMembers};
    return kTable;
}

}  // namespace drawerctl
