// CKPOSCashDrawerSO, the OPOS service object of the cash drawer: it starts
// drawerhub once per process, sends every drawer operation through the
// process's protocol client, keeps the OPOS result of the last operation,
// answers the OPOS properties, and watches the drawer with a status thread
// that reports its changes to the control as StatusUpdate events.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "drawerctl/client/uposcashdrawer_zmq_client.h"
#include "drawerctl/so/control_object_events.h"
#include "drawerctl/so/so_interfaces.h"
#include "platform/com/dispatch.h"
#include "platform/com/object.h"
#include "platform/com/sync.h"
#include "platform/proc/proc.h"

namespace drawerctl {

// The variable that names the folder drawerhub is started from (else the
// folder of the control library).
constexpr char kServiceDirVariable[] = "DRAWERCTL_SERVICE_DIR";
constexpr char kServiceProgram[] = "drawerhub";
// The variable of the endpoint prefix drawerhub listens on: given the host
// this control connects to, so that the drawerhub it starts listens there.
constexpr char kServicePrefixVariable[] = "DRAWERHUB_ENDPOINT_PREFIX";
constexpr std::int32_t kServiceObjectVersion = 1013200;
constexpr char16_t kServiceObjectDescription[] = u"Korvane OPOS Cash Drawer Service implementation 2.00";
// The status thread polls the drawer once a second while the device is enabled.
constexpr kov::com::DWORD kStatusPollMs = 1000;

// What all cash-drawer service objects of one process share: the count of
// open objects (the first open sends Init, the step back to 0 sends Exit) and
// whether drawerhub was started.
struct DrawerServiceState {
    std::atomic<std::int32_t> openCount{0};
    bool initialised = false;  // the started drawerhub got its Init; under lock
    std::atomic<bool> serviceStarted{false};
    std::mutex lock;  // the start, Init and Exit of one object at a time
    std::shared_ptr<kov::proc::Child> service;  // the drawerhub this process started, under lock
};
DrawerServiceState& DrawerProcessState();

class CKPOSCashDrawerSO final : public kov::com::ComObjectBase,
                                public kov::com::DispatchImpl<IKPOSCashDrawerSO, CKPOSCashDrawerSO>,
                                public oposkit::IKOV_ServiceUtilityFunctions {
public:
    // The object as COM creates it: the process's client and state.
    explicit CKPOSCashDrawerSO(kov::com::ComModule& module);
    CKPOSCashDrawerSO(kov::com::ComModule& module, UposCashDrawerZMQClient& client, DrawerServiceState& state);
    ~CKPOSCashDrawerSO() override;

    KOV_COM_IUNKNOWN_IMPL({&IID_IKPOSCashDrawerSO, static_cast<IKPOSCashDrawerSO*>(this)},
                          {&kov::com::IID_IDispatch, static_cast<IKPOSCashDrawerSO*>(this)},
                          {&oposkit::IID_IKOV_ServiceUtilityFunctions, static_cast<oposkit::IKOV_ServiceUtilityFunctions*>(this)})

    static const kov::com::DispatchTable& DispatchTableGet();

    // ---- IKPOSCashDrawerSO -----------------------------------------------------
    HRESULT COFreezeEvents(VARIANT_BOOL Freeze, std::int32_t* pRC) override;
    HRESULT GetPropertyNumber(std::int32_t PropIndex, std::int32_t* pNumber) override;
    HRESULT SetPropertyNumber(std::int32_t PropIndex, std::int32_t Number) override;
    HRESULT GetPropertyString(std::int32_t PropIndex, BSTR* pString) override;
    HRESULT SetPropertyString(std::int32_t PropIndex, BSTR String) override;
    HRESULT OpenService(BSTR DeviceClass, BSTR DeviceName, IDispatch* pDispatch, std::int32_t* pRC) override;
    HRESULT CheckHealth(std::int32_t Level, std::int32_t* pRC) override;
    HRESULT ClaimDevice(std::int32_t Timeout, std::int32_t* pRC) override;
    HRESULT CloseService(std::int32_t* pRC) override;
    HRESULT DirectIO(std::int32_t Command, std::int32_t* pData, BSTR* pString, std::int32_t* pRC) override;
    HRESULT ReleaseDevice(std::int32_t* pRC) override;
    HRESULT OpenDrawer(std::int32_t* pRC) override;
    HRESULT WaitForDrawerClose(std::int32_t BeepTimeout, std::int32_t BeepFrequency, std::int32_t BeepDuration,
                               std::int32_t BeepDelay) override;
    HRESULT ResetStatistics(BSTR StatisticsBuffer, std::int32_t* pRC) override;
    HRESULT RetrieveStatistics(BSTR* pStatisticsBuffer, std::int32_t* pRC) override;
    HRESULT UpdateStatistics(BSTR StatisticsBuffer, std::int32_t* pRC) override;
    HRESULT CompareFirmwareVersion(BSTR FirmwareFileName, std::int32_t* pResult, std::int32_t* pRC) override;
    HRESULT UpdateFirmware(BSTR FirmwareFileName, std::int32_t* pRC) override;

    // ---- IKOV_ServiceUtilityFunctions --------------------------------------------
    HRESULT put_DebugINIFile(BSTR file) override;

    // The last result and its text (the text is kept only for a failure).
    std::int32_t ResultCode() const { return resultCode_.load(); }
    std::u16string ErrorText() const;
    std::int32_t OpenResult() const { return openResult_; }
    std::int32_t Handle() const { return handle_; }
    bool StatusThreadRunning() const;

private:
    // ResultCode = result, the error text = text when result is not 0,
    // ResultCodeExtended = 0; answers result.
    std::int32_t SetResult(std::int32_t result, const char* text = "");
    std::int32_t Unsupported(std::int32_t* pRC);

    // Starts drawerhub when none was started or the one started has ended;
    // 0, or 111 with the reason in text. The caller holds process_.lock.
    std::int32_t StartServiceProcess(std::string* text);
    // Whether the drawerhub reached serves this application's root and
    // prefix, asked before anything else is asked of it; 0, or 111 with why.
    std::int32_t CheckServedRoot(std::string* text);
    // Starts drawerhub where needed and sends its Init once; 0 or the failure with its text.
    std::int32_t InitService(std::string* text);
    // Opens the device again on a new drawerhub after the one that held it ended.
    std::int32_t Reopen(char* text, std::int32_t size);
    void ExitService();
    std::u16string GetUPOSDeviceName();
    std::u16string GetConfigFile();
    std::u16string ReadDeviceValue(std::u16string* cache, const char16_t* valueName);

    HRESULT SetDeviceEnabled(std::int32_t flag);
    HRESULT SetFreezeEvents(std::int32_t flag);

    // ---- the status thread ---------------------------------------------------------
    struct StatusStop;
    void StartStatusThread();
    void StopStatusThread();
    void WatchDrawer(StatusStop& stop);
    // The drawer state last reported by a status thread, and whether the
    // next one goes on from it (set when the device came back on a new drawerhub).
    std::atomic<bool> reportedOpen_{false};
    bool resumeFromReported_ = false;

    UposCashDrawerZMQClient& client_;
    DrawerServiceState& process_;

    oposkit::LifeBoundHandle<std::int32_t> handle_;
    std::atomic<std::int32_t> resultCode_{101};
    std::atomic<std::int32_t> resultCodeExtended_{101};
    mutable std::mutex textLock_;
    std::u16string errorText_;
    std::int32_t openResult_ = 101;
    bool opened_ = false;
    std::atomic<std::int32_t> freezeEvents_{0};
    kov::com::ComBstr deviceClass_;
    kov::com::ComBstr deviceName_;
    std::u16string uposDeviceName_;
    std::u16string configFile_;
    std::u16string debugIniFile_;
    ControlObjectEvents events_;

    kov::com::NamedThread statusThread_;
    std::shared_ptr<StatusStop> statusStop_;
};

}  // namespace drawerctl
