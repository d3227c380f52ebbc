// CKPOSPrinterSO: life from OpenService to CloseService, claim, release,
// results, the methods that are neither output nor properties, and the
// dispatch table of IKPOSPrinterSO.
#include "printerctl/so/pos_printer_so.h"

#include <cstdio>
#include <exception>
#include <vector>

#include "oposkit/debug_stream.h"
#include "oposkit/errors.h"
#include "oposkit/served_root.h"
#include "oposkit/service_start.h"
#include "oposkit/text.h"
#include "platform/registry/registry.h"

namespace printerctl {

using namespace kov::com;
using namespace oposkit;

namespace so_detail {

constexpr char kServiceDirVariable[] = "PRINTERCTL_SERVICE_DIR";
constexpr char kServiceProgram[] = "printgate";
// The variable of the endpoint prefix printgate listens on: given the host
// this control connects to, so that the printgate it starts listens there.
constexpr char kServicePrefixVariable[] = "PRINTGATE_ENDPOINT_PREFIX";
constexpr char kFirstOpenTrace[] = "KPOSPrinterSO WIN:3,00,1,001";
constexpr char kVersionsSection[] = "./oemprinter/classes/oposprinter/";
constexpr char kVersionsKey[] = "alllibrariesversions";
constexpr char kVersionsPrefix[] = "printerctl:3.00,";
constexpr char16_t kDeviceKeyBase[] = u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\POSPrinter\\";
constexpr std::int32_t kDirectIOLibraryVersions = 10;
// How long the last close waits for the printgate it started to end.
constexpr std::int64_t kServiceEndWaitMs = 3000;

// An address inside this library, for the folder printgate is started from.
const int kModuleMarker = 0;

}  // namespace so_detail

ServiceProcessState& PrinterServiceState() {
    static ServiceProcessState* state = new ServiceProcessState();
    return *state;
}

CKPOSPrinterSO::CKPOSPrinterSO(ComModule& module) : CKPOSPrinterSO(module, PrinterClient(), PrinterServiceState()) {}

CKPOSPrinterSO::CKPOSPrinterSO(ComModule& module, UposPrinterZMQClient& client, ServiceProcessState& state)
    : ComObjectBase(module),
      AsyncDevice(static_cast<JobQueueOwner&>(*this), static_cast<Tracer&>(*this)),
      client_(client),
      process_(state),
      handle_(client.Watch()) {}

CKPOSPrinterSO::~CKPOSPrinterSO() {
    if (counted_) {
        std::int32_t rc = 0;
        CloseService(&rc);
    }
    // Both threads use this object: they end before any member goes.
    jobs_.StopJobThread();
    events_.StopEventThread();
}

void CKPOSPrinterSO::Trace(std::int32_t level, const std::string& text, std::int32_t source, std::uint32_t line) {
    client_.PrintcoreTrcPut(level, text, source, line);
}

std::int32_t CKPOSPrinterSO::SetResult(std::int32_t result, const std::string& text, std::int32_t extended) {
    {
        std::lock_guard<std::mutex> guard(errorTextLock_);
        errorText_ = result != 0 ? text : std::string();
    }
    resultCodeExtended_ = extended;
    resultCode_ = result;
    return result;
}

std::int32_t CKPOSPrinterSO::SetExtendedResult(std::int32_t result, const std::string& text, std::int32_t extended) {
    if (result > 200) return SetResult(OPOS_E_EXTENDED, text, result);
    return SetResult(result, text, extended);
}

std::int32_t CKPOSPrinterSO::Unsupported(std::int32_t* pRC) {
    *pRC = SetResult(OPOS_E_ILLEGAL, std::string());
    return *pRC;
}

// ---- the device entry in the registry --------------------------------------------
std::u16string CKPOSPrinterSO::ReadDeviceValue(std::u16string* cache, const char16_t* valueName) {
    const std::u16string_view device = BstrView(deviceName_.Get());
    if (!cache->empty() || device.empty()) return *cache;
    const std::u16string path = so_detail::kDeviceKeyBase + std::u16string(device);
    kov::reg::HKEY key = nullptr;
    if (kov::reg::RegOpenKeyEx(kov::reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, kov::reg::KEY_READ, &key) !=
        kov::reg::ERROR_SUCCESS) {
        return std::u16string();
    }
    std::u16string value;
    const bool ok = kov::reg::RegGetString(key, valueName, &value) == kov::reg::ERROR_SUCCESS;
    kov::reg::RegCloseKey(key);
    if (ok) *cache = value;
    return ok ? value : std::u16string();
}

std::u16string CKPOSPrinterSO::GetConfigFile() { return ReadDeviceValue(&configFile_, u"ConfigFile"); }
std::u16string CKPOSPrinterSO::GetUPOSDeviceName() { return ReadDeviceValue(&uposDeviceName_, u"UPOSDeviceName"); }

HRESULT CKPOSPrinterSO::put_DebugINIFile(BSTR file) {
    configFile_ = std::u16string(BstrView(file));
    return S_OK;
}

// ---- first open, last close ------------------------------------------------------
std::int32_t CKPOSPrinterSO::StartServiceProgramOnce(std::string* text) {
    if (process_.serviceStarted) {
        if (!client_.Watch().Gone()) return 0;
        // The printgate this process started has ended: a new one takes its place.
        process_.service.reset();
        process_.serviceStarted = false;
        process_.initialised = false;
        client_.closeConnection();
    }
    const std::string folder = ServiceProgramFolder(so_detail::kServiceDirVariable, &so_detail::kModuleMarker);
    const ServiceStart s = StartServiceProgram(folder, so_detail::kServiceProgram, {client_.Settings().Port()},
                                               so_detail::kServicePrefixVariable, client_.Settings().endpoint);
    if (!s.started) {
        // Nothing would serve the requests that follow: the open fails at once.
        *text = "cannot start " + s.path + ": " + s.message;
        oposkit::DebugLine(*text);
        return OPOS_E_FAILURE;
    }
    process_.serviceStarted = true;
    process_.service = s.child;
    process_.initialised = false;
    client_.Watch().Begin(s.child);
    return 0;
}

std::int32_t CKPOSPrinterSO::CheckServedRoot(std::string* text) {
    ServedRoot served;
    std::string answer;
    const std::int32_t rc = client_.PrintcoreServedRoot(&served.root, &served.prefix, &served.settings, &answer);
    // Not reached (ended, no answer): the failure as the client words it.
    if (rc == OPOS_E_FAILURE || rc == OPOS_E_TIMEOUT) {
        *text = answer;
        return rc;
    }
    // Its settings are compared as the printgate this control starts would
    // resolve them: its program's folder is its library folder by default.
    const std::string folder = oposkit::ServiceProgramRealFolder(
        ServiceProgramFolder(so_detail::kServiceDirVariable, &so_detail::kModuleMarker), so_detail::kServiceProgram);
    *text = oposkit::ServedRootCause(so_detail::kServiceProgram, client_.Settings().endpoint, rc, served, answer,
                                     folder);
    if (text->empty()) return 0;
    oposkit::DebugLine(*text);
    return OPOS_E_FAILURE;
}

std::int32_t CKPOSPrinterSO::InitService(std::string* text) {
    std::lock_guard<std::mutex> guard(process_.startLock);
    std::int32_t rc = StartServiceProgramOnce(text);
    if (rc != 0 || process_.initialised) return rc;
    rc = CheckServedRoot(text);
    if (rc != 0) return rc;
    const std::u16string config = GetConfigFile();
    if (!config.empty()) {
        rc = client_.PrintcoreOptionalPreInit(WideToUtf8(config));
        if (rc != 0) {
            oposkit::DebugLine("invalid ini file specified: " + WideToUtf8(config));
            return rc;
        }
    }
    rc = client_.PrintcoreInit(text);
    if (rc != 0) {
        // Why printgate did not start its engine (a named object it refused),
        // or why it did not answer (it could not bind its port, it ended).
        if (text->empty()) *text = client_.LastFailure();
        return rc;
    }
    process_.initialised = true;
    Trace(3, so_detail::kFirstOpenTrace, kTraceServiceObject, __LINE__);
    std::int32_t data = 0;
    std::string versions, ignored;
    client_.PrintcoreDirectIO(0, so_detail::kDirectIOLibraryVersions, &data, &versions, &ignored);
    client_.PrintcoreConfigValueSet(so_detail::kVersionsSection, so_detail::kVersionsKey,
                                    so_detail::kVersionsPrefix + versions);
    return 0;
}

void CKPOSPrinterSO::ReleaseProcessCount() {
    std::int32_t count = process_.openCount.load();
    while (count > 0 && !process_.openCount.compare_exchange_weak(count, count - 1)) {
    }
    if (count == 1) {
        client_.PrintcoreExit();
        std::lock_guard<std::mutex> guard(process_.startLock);
        process_.initialised = false;
        // The printgate this process started ends after its last Exit. Until
        // it has, it still holds the port, and a request of the next open
        // could reach it and be lost: the next open starts a new one only
        // once it has ended, and connects afresh. One that goes on serving
        // (another process still uses it) is used again as it is.
        if (process_.service && !process_.service->WaitExit(so_detail::kServiceEndWaitMs)) return;
        process_.service.reset();
        process_.serviceStarted = false;
        client_.closeConnection();
    }
}

HRESULT CKPOSPrinterSO::OpenService(BSTR DeviceClass, BSTR DeviceName, IDispatch* pDispatch, std::int32_t* pRC) {
    // A device opened afresh starts with printgate's values.
    ForgetKeptSettings();
    deviceClass_ = ComBstr::Copy(DeviceClass);
    deviceName_ = ComBstr::Copy(DeviceName);
    events_.Binding().BindControl(pDispatch);
    jobs_.Binding().BindControl(pDispatch);

    std::string text;
    std::int32_t rc = InitService(&text);
    if (rc != 0) {
        *pRC = SetResult(rc, text);
        return S_OK;
    }
    process_.openCount.fetch_add(1);
    std::uint32_t handle = 0;
    const std::string device = WideToUtf8(GetUPOSDeviceName());
    rc = client_.PrintcoreOpen(device, &handle, &text);
    // The engine gives no message for a name it does not know: the name is the cause.
    if (rc == OPOS_E_NOEXIST && text.empty()) {
        text = "Unknown device name: " + DeviceNameCause("POSPrinter", BstrView(deviceName_.Get()), device);
    }
    openResult_ = rc;
    *pRC = SetResult(rc, text);
    if (rc == 0) {
        handle_ = handle;
        counted_ = true;
        flags_ = kOpen;
    } else {
        ReleaseProcessCount();
    }
    flagWhenIdle_ = false;
    UpdateEventDelivery();
    return S_OK;
}

std::int32_t CKPOSPrinterSO::Reopen(std::string* text) {
    ReleaseLocally();
    std::int32_t rc = InitService(text);
    if (rc != 0) return rc;
    std::uint32_t handle = 0;
    rc = client_.PrintcoreOpen(WideToUtf8(GetUPOSDeviceName()), &handle, text);
    if (rc == 0) {
        handle_ = handle;
        restorePending_ = true;
    }
    return rc;
}

void CKPOSPrinterSO::ReleaseLocally() {
    if ((flags_.load() & kClaimed) == 0) return;
    if ((flags_.load() & kEnabled) != 0) SetDeviceEnabled(0);
    events_.StopEventThread();
    // A printgate that ended took the enable with it, whatever the disable answered.
    flags_ &= handle_.Ended() ? ~(kClaimed | kEnabled) : ~kClaimed;
}

HRESULT CKPOSPrinterSO::CloseService(std::int32_t* pRC) {
    if ((flags_.load() & kClaimed) != 0) ReleaseDevice(pRC);
    std::string text;
    const bool ended = handle_.Ended();
    *pRC = client_.PrintcoreClose(handle_, &text);
    // With its printgate gone the device is closed all the same.
    if (ended) *pRC = 0;
    if (counted_) {
        counted_ = false;
        ReleaseProcessCount();
    }
    flags_ &= ~kOpen;
    handle_ = 0;
    ForgetKeptSettings();
    return S_OK;
}

HRESULT CKPOSPrinterSO::ClaimDevice(std::int32_t Timeout, std::int32_t* pRC) {
    std::string text;
    // The claim after a failure brings the device back on a new printgate.
    if ((flags_.load() & kOpen) != 0 && handle_.Ended()) {
        const std::int32_t rc = Reopen(&text);
        if (rc != 0) {
            *pRC = SetResult(rc, text);
            return S_OK;
        }
    }
    *pRC = SetResult(client_.PrintcoreClaim(handle_, Timeout, &text), text);
    if (*pRC != 0) return S_OK;
    // On a new printgate the claimed printer gets back what the application
    // set on the one that ended. When one cannot be set again, the claim
    // answers why and is given back, so the application is not left with
    // other values than it set; the next claim tries again.
    if (restorePending_) {
        const std::int32_t rc = RestoreKeptSettings(&text);
        if (rc != 0) {
            std::string ignored;
            client_.PrintcoreReleaseDevice(handle_, &ignored);
            *pRC = SetResult(rc, text);
            return S_OK;
        }
        restorePending_ = false;
    }
    flags_ |= kClaimed;
    events_.StartEventThread();
    return S_OK;
}

HRESULT CKPOSPrinterSO::ReleaseDevice(std::int32_t* pRC) {
    ReleaseLocally();
    std::string text;
    const bool ended = handle_.Ended();
    const std::int32_t rc = client_.PrintcoreReleaseDevice(handle_, &text);
    // A claim held by a printgate that has ended is gone with it: released.
    *pRC = ended ? SetResult(0, std::string()) : SetResult(rc, text);
    return S_OK;
}

// ---- events --------------------------------------------------------------------------
void CKPOSPrinterSO::UpdateEventDelivery() {
    const std::uint32_t flags = flags_.load();
    try {
        if ((flags & (kFrozen | kContainerFrozen)) != 0) {
            jobs_.SetPaused(true);
            events_.SetEnabledEvents(0);
        } else {
            jobs_.SetPaused(false);
            const std::int32_t kinds = (flags & kOpen) != 0 ? kPrinterEventKinds : 0;
            events_.SetAllowableEvents(kinds);
            events_.SetEnabledEvents(kinds);
        }
    } catch (const OposError& e) {
        TraceSO(std::string("event delivery not changed: ") + e.what(), __LINE__);
    }
}

void CKPOSPrinterSO::PostEvent(const QueuedEvent& event) {
    std::lock_guard<RecursiveMutex> guard(lock_);
    try {
        events_.QueueEvent(event);
    } catch (const OposError& e) {
        TraceSO(std::string("event dropped: ") + e.what(), __LINE__);
    }
}

void CKPOSPrinterSO::PostStatusUpdate(std::int32_t data) { PostEvent(QueuedEvent::StatusUpdate(data)); }

HRESULT CKPOSPrinterSO::COFreezeEvents(VARIANT_BOOL Freeze, std::int32_t*) {
    if (Freeze != 0) {
        flags_ |= kContainerFrozen;
    } else {
        flags_ &= ~kContainerFrozen;
    }
    UpdateEventDelivery();
    return S_OK;
}

// ---- other methods ---------------------------------------------------------------------
HRESULT CKPOSPrinterSO::CheckHealth(std::int32_t Level, std::int32_t* pRC) {
    bool health = false;
    std::string text;
    *pRC = SetResult(client_.PrintcoreCheckHealth(handle_, Level, &health, &text), text);
    return S_OK;
}

HRESULT CKPOSPrinterSO::DirectIO(std::int32_t Command, std::int32_t* pData, BSTR* pString, std::int32_t* pRC) {
    std::string io = ToUtf8(*pString);
    std::int32_t data = *pData;
    std::string text;
    *pRC = SetResult(client_.PrintcoreDirectIO(handle_, Command, &data, &io, &text), text);
    *pData = data;
    BSTR fresh = FromUtf8(io);
    SysFreeString(*pString);
    *pString = fresh;
    return S_OK;
}

HRESULT CKPOSPrinterSO::CompareFirmwareVersion(BSTR FirmwareFileName, std::int32_t* pResult, std::int32_t* pRC) {
    std::uint8_t result = 0;
    std::string text;
    *pRC = SetResult(client_.PrintcoreCompareFirmwareVersion(handle_, ToUtf8(FirmwareFileName), &result, &text), text);
    *pResult = result;
    return S_OK;
}

HRESULT CKPOSPrinterSO::UpdateFirmware(BSTR FirmwareFileName, std::int32_t* pRC) {
    std::string text;
    *pRC = SetResult(client_.PrintcoreUpdateFirmware(handle_, ToUtf8(FirmwareFileName), &text), text);
    return S_OK;
}

HRESULT CKPOSPrinterSO::Test(BSTR name, std::int32_t* pRC) {
    *pRC = client_.PrintcoreTest(handle_, ToUtf8(name));
    return S_OK;
}

HRESULT CKPOSPrinterSO::GetOpenResult(std::int32_t* pRC) {
    *pRC = openResult_;
    return S_OK;
}

HRESULT CKPOSPrinterSO::ClearOutput(std::int32_t* pRC) {
    std::lock_guard<RecursiveMutex> guard(lock_);
    jobs_.ClearJobs();
    *pRC = 0;
    std::string text;
    client_.PrintcoreClearPrintArea(handle_, &text);
    return S_OK;
}

void CKPOSPrinterSO::ClearOutputFromQueue() {
    std::int32_t rc = 0;
    ClearOutput(&rc);
}

// ---- the dispatch table -------------------------------------------------------------------
namespace so_dispatch {

using S = CKPOSPrinterSO;

constexpr DispMember kMembers[] = {
    DispMethod<&S::COFreezeEvents>(u"COFreezeEvents", 1, "Freeze, pRC"),
    DispMethod<&S::GetPropertyNumber>(u"GetPropertyNumber", 2, "PropIndex, pNumber"),
    DispMethod<&S::SetPropertyNumber, false>(u"SetPropertyNumber", 3, "PropIndex, Number"),
    DispMethod<&S::GetPropertyString>(u"GetPropertyString", 4, "PropIndex, pString"),
    DispMethod<&S::SetPropertyString, false>(u"SetPropertyString", 5, "PropIndex, string"),
    DispMethod<&S::OpenService>(u"OpenService", 6, "DeviceClass, DeviceName, pDispatch, pRC"),
    DispMethod<&S::CheckHealth>(u"CheckHealth", 7, "Level, pRC"),
    DispMethod<&S::ClaimDevice>(u"ClaimDevice", 8, "Timeout, pRC"),
    DispMethod<&S::ClearOutput>(u"ClearOutput", 9, "pRC"),
    DispMethod<&S::CloseService>(u"CloseService", 10, "pRC"),
    DispMethod<&S::DirectIO>(u"DirectIO", 11, "Command, pData, pString, pRC"),
    DispMethod<&S::ReleaseDevice>(u"ReleaseDevice", 12, "pRC"),
    DispMethod<&S::BeginInsertion>(u"BeginInsertion", 13, "Timeout, pRC"),
    DispMethod<&S::BeginRemoval>(u"BeginRemoval", 14, "Timeout, pRC"),
    DispMethod<&S::CutPaper>(u"CutPaper", 15, "Percentage, pRC"),
    DispMethod<&S::EndInsertion>(u"EndInsertion", 16, "pRC"),
    DispMethod<&S::EndRemoval>(u"EndRemoval", 17, "pRC"),
    DispMethod<&S::PrintBarCode>(u"PrintBarCode", 18, "Station, Data, Symbology, Height, Width, Alignment, TextPosition, pRC"),
    DispMethod<&S::PrintBitmap>(u"PrintBitmap", 19, "Station, FileName, Width, Alignment, pRC"),
    DispMethod<&S::PrintImmediate>(u"PrintImmediate", 20, "Station, Data, pRC"),
    DispMethod<&S::PrintNormal>(u"PrintNormal", 21, "Station, Data, pRC"),
    DispMethod<&S::PrintTwoNormal>(u"PrintTwoNormal", 22, "Station, Data1, Data2, pRC"),
    DispMethod<&S::RotatePrint>(u"RotatePrint", 23, "Station, Rotation, pRC"),
    DispMethod<&S::SetBitmap>(u"SetBitmap", 24, "BitmapNumber, Station, FileName, Width, Alignment, pRC"),
    DispMethod<&S::SetLogo>(u"SetLogo", 25, "Location, Data, pRC"),
    DispMethod<&S::TransactionPrint>(u"TransactionPrint", 26, "Station, Control, pRC"),
    DispMethod<&S::ValidateData>(u"ValidateData", 27, "Station, Data, pRC"),
    DispMethod<&S::ChangePrintSide>(u"ChangePrintSide", 28, "Side, pRC"),
    DispMethod<&S::MarkFeed>(u"MarkFeed", 29, "Type, pRC"),
    DispMethod<&S::GetOpenResult>(u"GetOpenResult", 39, "pRC"),
    DispMethod<&S::ResetStatistics>(u"ResetStatistics", 30, "StatisticsBuffer, pRC"),
    DispMethod<&S::RetrieveStatistics>(u"RetrieveStatistics", 31, "pStatisticsBuffer, pRC"),
    DispMethod<&S::UpdateStatistics>(u"UpdateStatistics", 32, "StatisticsBuffer, pRC"),
    DispMethod<&S::CompareFirmwareVersion>(u"CompareFirmwareVersion", 33, "FirmwareFileName, [out] pResult, pRC"),
    DispMethod<&S::UpdateFirmware>(u"UpdateFirmware", 34, "FirmwareFileName, pRC"),
    DispMethod<&S::ClearPrintArea>(u"ClearPrintArea", 35, "pRC"),
    DispMethod<&S::PageModePrint>(u"PageModePrint", 36, "Control, pRC"),
    DispMethod<&S::PrintMemoryBitmap>(u"PrintMemoryBitmap", 37, "Station, Data, Type, Width, Alignment, pRC"),
    DispMethod<&S::DrawRuledLine>(u"DrawRuledLine", 38, "Station, PositionList, LineDirection, LineWidth, LineStyle, LineColor, pRC"),
    DispMethod<&S::Test>(u"Test", 40, "name, pRC"),
    DispMethod<&S::GetPropertyULONGLONG>(u"GetPropertyULONGLONG", 41, "PropIndex, pullVar"),
    DispMethod<&S::SetPropertyULONGLONG, false>(u"SetPropertyULONGLONG", 42, "PropIndex, ullVar"),
};
constexpr DispatchTable kTable{kMembers};

}  // namespace so_dispatch

const DispatchTable& CKPOSPrinterSO::DispatchTableGet() { return so_dispatch::kTable; }

namespace so_dispatch {
std::atomic<CKPOSPrinterSO::TypeInfoSource> g_typeInfoSource{nullptr};
}  // namespace so_dispatch

void CKPOSPrinterSO::SetTypeInfoSource(TypeInfoSource source) { so_dispatch::g_typeInfoSource = source; }

HRESULT CKPOSPrinterSO::GetTypeInfoCount(UINT* count) {
    if (count == nullptr) return E_POINTER;
    *count = so_dispatch::g_typeInfoSource.load() != nullptr ? 1 : 0;
    return S_OK;
}

HRESULT CKPOSPrinterSO::GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) {
    const TypeInfoSource source = so_dispatch::g_typeInfoSource.load();
    if (source == nullptr) return DispatchImpl::GetTypeInfo(index, lcid, info);
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    *info = source(Module());
    return *info != nullptr ? S_OK : E_UNEXPECTED;
}

}  // namespace printerctl
