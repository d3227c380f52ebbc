// CKPOSPrinterSO, the POS-printer service object: every OPOS operation of
// the control becomes one request to printgate through the process's
// protocol client; events are made here (job queue, event queue).
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oposkit/utility_interfaces.h"
#include "platform/com/dispatch.h"
#include "platform/com/object.h"
#include "platform/com/sync.h"
#include "platform/proc/proc.h"
#include "printerctl/client/uposprinter_zmq_client.h"
#include "printerctl/so/event_queue.h"
#include "printerctl/so/job_queue.h"
#include "printerctl/so/so_interfaces.h"

namespace printerctl {

// What all service objects of one process share: the count of open objects
// (the last close sends Exit), whether printgate was started, the printgate
// this process started, and whether that printgate's engine is initialised
// (the first open of each printgate sends Init).
struct ServiceProcessState {
    std::atomic<std::int32_t> openCount{0};
    std::atomic<bool> serviceStarted{false};
    std::mutex startLock;
    std::shared_ptr<kov::proc::Child> service;  // under startLock
    bool initialised = false;                   // under startLock
};
ServiceProcessState& PrinterServiceState();

// The base that holds the event queue and the job queue; its owner stops
// both threads before anything they use goes away.
class AsyncDevice {
public:
    AsyncDevice(JobQueueOwner& owner, Tracer& tracer) : events_(tracer), jobs_(owner, tracer) {}
    virtual ~AsyncDevice() = default;

protected:
    EventQueue events_;
    PrinterJobQueue jobs_;
};

class CKPOSPrinterSO final : public kov::com::ComObjectBase,
                             public kov::com::DispatchImpl<IKPOSPrinterSO, CKPOSPrinterSO>,
                             public oposkit::IKOV_ServiceUtilityFunctions,
                             private JobQueueOwner,
                             private Tracer,
                             public AsyncDevice {
public:
    // The object as COM creates it: the process's client and state.
    explicit CKPOSPrinterSO(kov::com::ComModule& module);
    CKPOSPrinterSO(kov::com::ComModule& module, UposPrinterZMQClient& client, ServiceProcessState& state);
    ~CKPOSPrinterSO() override;

    KOV_COM_IUNKNOWN_IMPL({&IID_IKPOSPrinterSO, static_cast<IKPOSPrinterSO*>(this)},
                          {&kov::com::IID_IDispatch, static_cast<IKPOSPrinterSO*>(this)},
                          {&oposkit::IID_IKOV_ServiceUtilityFunctions, static_cast<oposkit::IKOV_ServiceUtilityFunctions*>(this)})

    static const kov::com::DispatchTable& DispatchTableGet();

    // Where the type information of IKPOSPrinterSO comes from: the module's
    // type library, which lives above this layer. Without one, GetTypeInfo
    // answers E_NOTIMPL.
    using TypeInfoSource = kov::com::ITypeInfo* (*)(kov::com::ComModule& module);
    static void SetTypeInfoSource(TypeInfoSource source);
    HRESULT GetTypeInfoCount(kov::com::UINT* count) override;
    HRESULT GetTypeInfo(kov::com::UINT index, kov::com::LCID lcid, kov::com::ITypeInfo** info) override;

    // ---- IKPOSPrinterSO ------------------------------------------------------
    HRESULT COFreezeEvents(VARIANT_BOOL Freeze, std::int32_t* pRC) override;
    HRESULT GetPropertyNumber(std::int32_t PropIndex, std::int32_t* pNumber) override;
    HRESULT SetPropertyNumber(std::int32_t PropIndex, std::int32_t Number) override;
    HRESULT GetPropertyString(std::int32_t PropIndex, BSTR* pString) override;
    HRESULT SetPropertyString(std::int32_t PropIndex, BSTR String) override;
    HRESULT OpenService(BSTR DeviceClass, BSTR DeviceName, IDispatch* pDispatch, std::int32_t* pRC) override;
    HRESULT CheckHealth(std::int32_t Level, std::int32_t* pRC) override;
    HRESULT ClaimDevice(std::int32_t Timeout, std::int32_t* pRC) override;
    HRESULT ClearOutput(std::int32_t* pRC) override;
    HRESULT CloseService(std::int32_t* pRC) override;
    HRESULT DirectIO(std::int32_t Command, std::int32_t* pData, BSTR* pString, std::int32_t* pRC) override;
    HRESULT ReleaseDevice(std::int32_t* pRC) override;
    HRESULT BeginInsertion(std::int32_t Timeout, std::int32_t* pRC) override;
    HRESULT BeginRemoval(std::int32_t Timeout, std::int32_t* pRC) override;
    HRESULT CutPaper(std::int32_t Percentage, std::int32_t* pRC) override;
    HRESULT EndInsertion(std::int32_t* pRC) override;
    HRESULT EndRemoval(std::int32_t* pRC) override;
    HRESULT PrintBarCode(std::int32_t Station, BSTR Data, std::int32_t Symbology, std::int32_t Height,
                         std::int32_t Width, std::int32_t Alignment, std::int32_t TextPosition,
                         std::int32_t* pRC) override;
    HRESULT PrintBitmap(std::int32_t Station, BSTR FileName, std::int32_t Width, std::int32_t Alignment,
                        std::int32_t* pRC) override;
    HRESULT PrintImmediate(std::int32_t Station, BSTR Data, std::int32_t* pRC) override;
    HRESULT PrintNormal(std::int32_t Station, BSTR Data, std::int32_t* pRC) override;
    HRESULT PrintTwoNormal(std::int32_t Station, BSTR Data1, BSTR Data2, std::int32_t* pRC) override;
    HRESULT RotatePrint(std::int32_t Station, std::int32_t Rotation, std::int32_t* pRC) override;
    HRESULT SetBitmap(std::int32_t BitmapNumber, std::int32_t Station, BSTR FileName, std::int32_t Width,
                      std::int32_t Alignment, std::int32_t* pRC) override;
    HRESULT SetLogo(std::int32_t Location, BSTR Data, std::int32_t* pRC) override;
    HRESULT TransactionPrint(std::int32_t Station, std::int32_t Control, std::int32_t* pRC) override;
    HRESULT ValidateData(std::int32_t Station, BSTR Data, std::int32_t* pRC) override;
    HRESULT ChangePrintSide(std::int32_t Side, std::int32_t* pRC) override;
    HRESULT MarkFeed(std::int32_t Type, std::int32_t* pRC) override;
    HRESULT GetOpenResult(std::int32_t* pRC) override;
    HRESULT ResetStatistics(BSTR StatisticsBuffer, std::int32_t* pRC) override;
    HRESULT RetrieveStatistics(BSTR* pStatisticsBuffer, std::int32_t* pRC) override;
    HRESULT UpdateStatistics(BSTR StatisticsBuffer, std::int32_t* pRC) override;
    HRESULT CompareFirmwareVersion(BSTR FirmwareFileName, std::int32_t* pResult, std::int32_t* pRC) override;
    HRESULT UpdateFirmware(BSTR FirmwareFileName, std::int32_t* pRC) override;
    HRESULT ClearPrintArea(std::int32_t* pRC) override;
    HRESULT PageModePrint(std::int32_t Control, std::int32_t* pRC) override;
    HRESULT PrintMemoryBitmap(std::int32_t Station, BSTR Data, std::int32_t Type, std::int32_t Width,
                              std::int32_t Alignment, std::int32_t* pRC) override;
    HRESULT DrawRuledLine(std::int32_t Station, BSTR PositionList, std::int32_t LineDirection, std::int32_t LineWidth,
                          std::int32_t LineStyle, std::int32_t LineColor, std::int32_t* pRC) override;
    HRESULT Test(BSTR name, std::int32_t* pRC) override;
    HRESULT GetPropertyULONGLONG(std::int32_t PropIndex, std::uint64_t* pullVar) override;
    HRESULT SetPropertyULONGLONG(std::int32_t PropIndex, std::uint64_t ullVar) override;

    // ---- IKOV_ServiceUtilityFunctions -------------------------------------------
    HRESULT put_DebugINIFile(BSTR file) override;

    // The property table reaches the accessors below through this.
    struct PropertyAccess;

private:
    friend struct PropertyAccess;

    // State flags.
    static constexpr std::uint32_t kOpen = 0x1, kClaimed = 0x2, kEnabled = 0x4, kAsync = 0x40, kFrozen = 0x80,
                                   kContainerFrozen = 0x4000;

    // Records an outcome: ResultCode, the error text (empty for 0), ResultCodeExtended.
    std::int32_t SetResult(std::int32_t result, const std::string& text, std::int32_t extended = 0);
    // The outcome of an output method: a result above 200 is an extended
    // code (ResultCode 114 with it as ResultCodeExtended); any other result
    // carries the extended code the engine gave with it (that of a 114).
    std::int32_t SetExtendedResult(std::int32_t result, const std::string& text, std::int32_t extended = 0);
    std::int32_t Unsupported(std::int32_t* pRC);
    // Starts printgate when none was started or the one started has ended,
    // and initialises its engine once; 0, or the failure with its text.
    std::int32_t InitService(std::string* text);
    // Opens the device again on a new printgate after the one that held it
    // ended; 0, or the failure with its text.
    std::int32_t Reopen(std::string* text);
    // The device's claim and enable end here (the service that held them may be gone).
    void ReleaseLocally();
    // What the application set that printgate keeps for the device (the
    // property index and the value, in the order set, each index once with
    // its last value) is lost when printgate ends: the claim that follows the
    // device's open on a new printgate sets each again. KeepSetting records a
    // write printgate accepted; RestoreKeptSettings answers 0, or the first
    // failure with its text.
    void KeepSetting(std::int32_t pidx, std::int32_t value);
    void ForgetKeptSettings();
    std::int32_t RestoreKeptSettings(std::string* text);
    std::u16string ReadDeviceValue(std::u16string* cache, const char16_t* valueName);
    std::u16string GetConfigFile();
    std::u16string GetUPOSDeviceName();
    std::int32_t StartServiceProgramOnce(std::string* text);
    // Whether the printgate reached serves this application's root and
    // prefix, asked before anything else is asked of it; 0, or 111 with why.
    std::int32_t CheckServedRoot(std::string* text);
    void UpdateEventDelivery();
    // Gives the open count back; the step to 0 sends Exit.
    void ReleaseProcessCount();
    void Queue(JobKind kind, BSTR text1, BSTR text2, std::initializer_list<std::int32_t> ints, std::int32_t* pRC);
    bool Async() const { return (flags_.load() & kAsync) != 0; }
    void TraceSO(const std::string& text, std::uint32_t line) { Trace(4, text, kTraceServiceObject, line); }

    // Accessors with behaviour of their own (the constants live in the table).
    std::int32_t GetClaimed();
    std::int32_t GetDeviceEnabled();
    void SetDeviceEnabled(std::int32_t value);
    std::int32_t GetFreezeEvents();
    void SetFreezeEvents(std::int32_t value);
    std::int32_t GetOutputID();
    std::int32_t GetResultCode();
    std::int32_t GetResultCodeExtended();
    std::int32_t GetState();
    std::int32_t GetCapFirmware();
    std::int32_t GetAsyncMode();
    void SetAsyncMode(std::int32_t value);
    std::int32_t GetCoverOpen();
    std::int32_t GetFlagWhenIdle();
    void SetFlagWhenIdle(std::int32_t value);
    std::int32_t GetRecEmpty();
    std::int32_t GetRecLineChars();
    void SetRecLineChars(std::int32_t value);
    // The requests of the writes printgate keeps, without recording a result.
    std::int32_t SendRecLineChars(std::int32_t value, std::string* text);
    std::int32_t SendAsyncMode(std::int32_t value, std::string* text);
    std::int32_t GetRecLinesToPaperCut();
    std::int32_t GetCapRecPapercut();
    std::int32_t GetRecNearEnd();
    std::int32_t GetPageModeVerticalPosition();
    void SetPageModeVerticalPosition(std::int32_t value);
    BSTR GetCheckHealthText();
    BSTR GetDeviceName();
    BSTR GetServiceObjectDescription();
    BSTR GetRecLineCharsList();
    BSTR GetErrorString();
    BSTR GetFontTypefaceList();
    BSTR GetPhysicalDeviceDescription();

    // ---- JobQueueOwner -----------------------------------------------------------------
    void SyncCutPaper(std::int32_t percentage, std::int32_t* rc) override;
    void SyncMarkFeed(std::int32_t type, std::int32_t* rc) override;
    void SyncPrintBarCode(std::int32_t station, BSTR data, std::int32_t symbology, std::int32_t height,
                          std::int32_t width, std::int32_t alignment, std::int32_t textPosition,
                          std::int32_t* rc) override;
    void SyncPrintBitmap(std::int32_t station, BSTR file, std::int32_t width, std::int32_t alignment,
                         std::int32_t* rc) override;
    void SyncPrintMemoryBitmap(std::int32_t station, BSTR data, std::int32_t type, std::int32_t width,
                               std::int32_t alignment, std::int32_t* rc) override;
    void SyncPrintNormal(std::int32_t station, BSTR data, std::int32_t* rc) override;
    void SyncPrintTwoNormal(std::int32_t station, BSTR data1, BSTR data2, std::int32_t* rc) override;
    void SyncRotatePrint(std::int32_t station, std::int32_t rotation, std::int32_t* rc) override;
    void SyncTransactionPrint(std::int32_t station, std::int32_t control, std::int32_t* rc) override;
    void SyncPageModePrint(std::int32_t control, std::int32_t* rc) override;
    bool InTransactionMode() const override { return transaction_.load(); }
    void PostEvent(const QueuedEvent& event) override;
    void PostStatusUpdate(std::int32_t data) override;
    bool ReadFlagWhenIdle() override { return GetFlagWhenIdle() != 0; }
    void WriteFlagWhenIdle(bool value) override { SetFlagWhenIdle(value ? 1 : 0); }
    std::int32_t ReadResultCodeExtended() override { return resultCodeExtended_.load(); }
    std::int32_t ReadState() override { return GetState(); }
    void ClearOutputFromQueue() override;

    // ---- Tracer -------------------------------------------------------------------------
    void Trace(std::int32_t level, const std::string& text, std::int32_t source, std::uint32_t line) override;

    UposPrinterZMQClient& client_;
    ServiceProcessState& process_;
    kov::com::RecursiveMutex lock_;  // the service-object lock
    std::atomic<std::uint32_t> flags_{0};
    std::atomic<std::int32_t> resultCode_{OPOS_E_CLOSED};
    std::atomic<std::int32_t> resultCodeExtended_{OPOS_E_CLOSED};
    std::mutex errorTextLock_;
    std::string errorText_;  // UTF-8; read as ErrorString
    std::int32_t openResult_ = OPOS_E_CLOSED;
    kov::com::ComBstr deviceClass_;
    kov::com::ComBstr deviceName_;
    std::u16string configFile_;      // "ConfigFile", or what DebugINIFile set
    std::u16string uposDeviceName_;  // "UPOSDeviceName"
    LifeBoundHandle<std::uint32_t> handle_;  // read by JQT while the control thread may close
    bool counted_ = false;  // this object is in the process's open count
    std::atomic<bool> flagWhenIdle_{false};
    struct KeptSetting {
        std::int32_t pidx;
        std::int32_t value;
    };
    std::mutex keptLock_;
    std::vector<KeptSetting> kept_;  // under keptLock_
    // The device was opened again on a new printgate and has not had the kept settings back yet.
    bool restorePending_ = false;
    std::atomic<bool> transaction_{false};
};

}  // namespace printerctl
