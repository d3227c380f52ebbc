// CKPOSPrinterSO: the properties. Every property index (PIDX) the service
// object knows stands in one of the two tables below, with where its value
// comes from and what a write does.
#include <string>
#include <vector>

#include "oposkit/text.h"
#include "printerctl/so/pos_printer_so.h"

namespace printerctl {

using namespace kov::com;
using namespace oposkit;

namespace so_properties {

constexpr char kServiceObjectDescription[] = "Korvane OPOS Printer Service UPOS 1.13 implementation V3.00";
constexpr char kQueueNotEmpty[] = "The queue of asynchronous operations is not empty yet";
// OPOS packs a version into decimal fields: 1013300 is major 1, minor 013, build 300, in agreement
// with the 1.13 and V3.00 of the description above.
constexpr std::int32_t kServiceObjectVersion = 1013300;
constexpr std::int32_t kStateIdle = 2;
constexpr std::int32_t kStateBusy = 3;
constexpr std::int32_t kStateError = 4;  // OPOS_S_ERROR
// These two indexes stand in neither table; GetPropertyULONGLONG compares against them directly.
constexpr std::int32_t kMsSinceBoot = 2008001;
constexpr std::int32_t kNsSinceBoot = 2008002;

}  // namespace so_properties

// One table row describes one property, and the property methods act on the row instead of having
// a case for each index. The read and write kinds decide which other fields count. The struct is
// nested in CKPOSPrinterSO so that its rows can point to accessors of that class.
struct CKPOSPrinterSO::PropertyAccess {
    enum class Read : std::uint8_t {
        Constant,     // the value; ResultCode unchanged
        ConstantOk,   // the value; SetResult(0)
        Unsupported,  // 0 or an empty text; SetResult(106)
        Accessor,     // the accessor's value (it records what it does)
        Ignored,      // 0 or an empty text; ResultCode unchanged
    };
    enum class Write : std::uint8_t {
        None,      // not writable: SetResult(106) and E_NOTIMPL
        Refused,   // SetResult(106), S_OK
        Accessor,  // the accessor
        Ignored,   // S_OK, nothing changes
    };
    // A write printgate keeps for the device: its request, sent again when
    // the device is claimed on a new printgate (the answer and its text).
    using Resend = std::int32_t (CKPOSPrinterSO::*)(std::int32_t value, std::string* text);
    struct Number {
        std::int32_t pidx;
        const char* name;
        Read read;
        // Used by the Constant and ConstantOk reads; the other kinds do not look at it.
        std::int32_t value;
        // Must be set when read is Accessor, because GetPropertyNumber calls through it without a
        // null check. The same holds for set when write is Accessor.
        std::int32_t (CKPOSPrinterSO::*get)();
        Write write;
        void (CKPOSPrinterSO::*set)(std::int32_t);
        // Being non-null is what marks a property as kept: SetPropertyNumber stores its accepted
        // writes, and RestoreKeptSettings sends them through this pointer.
        Resend resend;
    };
    // A text row has no setter and no resend, so a write kind here can only accept and ignore a
    // text or turn it down.
    struct Text {
        std::int32_t pidx;
        const char* name;
        Read read;
        BSTR (CKPOSPrinterSO::*get)();
        Write write;
    };

    static const Number kNumbers[];
    static const Text kTexts[];

    static const Number* FindNumber(std::int32_t pidx);
    static const Text* FindText(std::int32_t pidx);

    // Row makers.
    static constexpr Number C(std::int32_t p, const char* n, std::int32_t v, Write w = Write::None) {
        return {p, n, Read::Constant, v, nullptr, w, nullptr, nullptr};
    }
    // Differs from C in one respect: reading such a property also sets ResultCode to 0, whereas a
    // C row leaves the code of the previous operation readable.
    static constexpr Number K(std::int32_t p, const char* n, std::int32_t v, Write w = Write::None) {
        return {p, n, Read::ConstantOk, v, nullptr, w, nullptr, nullptr};
    }
    static constexpr Number U(std::int32_t p, const char* n, Write w = Write::None) {
        return {p, n, Read::Unsupported, 0, nullptr, w, nullptr, nullptr};
    }
    // The write kind follows from the setter, so a row cannot claim a writable property without
    // naming the method for it. A resend has an effect only together with a setter, since values
    // are kept after a write.
    static constexpr Number A(std::int32_t p, const char* n, std::int32_t (CKPOSPrinterSO::*g)(),
                              void (CKPOSPrinterSO::*s)(std::int32_t) = nullptr, Resend r = nullptr) {
        return {p, n, Read::Accessor, 0, g, s ? Write::Accessor : Write::None, s, r};
    }
    static constexpr Number I(std::int32_t p, const char* n) {
        return {p, n, Read::Ignored, 0, nullptr, Write::Ignored, nullptr, nullptr};
    }
};

using P = CKPOSPrinterSO::PropertyAccess;
using R = P::Read;
using W = P::Write;
using S = CKPOSPrinterSO;

// The writes that reach printgate: RecLineChars and AsyncMode are kept for
// the device there and are sent again on a new printgate. DeviceEnabled is
// given back by the recovery itself (the application enables again), and
// PageModeVerticalPosition is a place on the page being built in page mode,
// which ended with the printgate that held it. FreezeEvents and FlagWhenIdle
// live here and stay as they are.
const P::Number P::kNumbers[] = {
    A(1, "Claimed", &S::GetClaimed),
    I(2, "DataEventEnabled"),
    A(3, "DeviceEnabled", &S::GetDeviceEnabled, &S::SetDeviceEnabled),
    A(4, "FreezeEvents", &S::GetFreezeEvents, &S::SetFreezeEvents),
    A(5, "OutputID", &S::GetOutputID),
    A(6, "ResultCode", &S::GetResultCode),
    A(7, "ResultCodeExtended", &S::GetResultCodeExtended),
    K(8, "ServiceObjectVersion", so_properties::kServiceObjectVersion),
    A(9, "State", &S::GetState),
    I(10, "AutoDisable"),
    K(11, "BinaryConversion", 0, W::Refused),
    K(12, "DataCount", 0),
    K(13, "PowerNotify", 0, W::Refused),
    K(14, "PowerState", 2000),
    K(501, "CapPowerReporting", 0),
    C(502, "CapStatisticsReporting", 0),
    C(503, "CapUpdateStatistics", 0),
    A(504, "CapCompareFirmwareVersion", &S::GetCapFirmware),
    A(505, "CapUpdateFirmware", &S::GetCapFirmware),
    A(8001, "AsyncMode", &S::GetAsyncMode, &S::SetAsyncMode, &S::SendAsyncMode),
    C(8002, "CharacterSet", 997, W::Refused),
    A(8003, "CoverOpen", &S::GetCoverOpen),
    C(8004, "ErrorStation", 2),
    A(8005, "FlagWhenIdle", &S::GetFlagWhenIdle, &S::SetFlagWhenIdle),
    U(8006, "JrnEmpty"),
    U(8007, "JrnLetterQuality", W::Refused),
    U(8008, "JrnLineChars", W::Refused),
    U(8009, "JrnLineHeight", W::Refused),
    U(8010, "JrnLineSpacing", W::Refused),
    U(8011, "JrnLineWidth"),
    U(8012, "JrnNearEnd"),
    C(8013, "MapMode", 1, W::Refused),
    A(8014, "RecEmpty", &S::GetRecEmpty),
    C(8015, "RecLetterQuality", 0, W::Refused),
    A(8016, "RecLineChars", &S::GetRecLineChars, &S::SetRecLineChars, &S::SendRecLineChars),
    C(8017, "RecLineHeight", 0, W::Refused),
    C(8018, "RecLineSpacing", 0, W::Refused),
    A(8019, "RecLinesToPaperCut", &S::GetRecLinesToPaperCut),
    C(8020, "RecLineWidth", 0),
    A(8021, "RecNearEnd", &S::GetRecNearEnd),
    C(8022, "RecSidewaysMaxChars", 0),
    C(8023, "RecSidewaysMaxLines", 0),
    U(8024, "SlpEmpty"),
    U(8025, "SlpLetterQuality", W::Refused),
    U(8026, "SlpLineChars", W::Refused),
    U(8027, "SlpLineHeight", W::Refused),
    U(8028, "SlpLinesNearEndToEnd"),
    U(8029, "SlpLineSpacing", W::Refused),
    U(8030, "SlpLineWidth"),
    U(8031, "SlpMaxLines"),
    U(8032, "SlpNearEnd"),
    U(8033, "SlpSidewaysMaxChars"),
    U(8034, "SlpSidewaysMaxLines"),
    C(8035, "ErrorLevel", 1),
    C(8036, "RotateSpecial", 1, W::Refused),
    C(8037, "CartridgeNotify", 0, W::Refused),
    U(8038, "JrnCartridgeState"),
    U(8039, "JrnCurrentCartridge", W::Refused),
    U(8040, "RecCartridgeState"),
    U(8041, "RecCurrentCartridge", W::Refused),
    U(8042, "SlpPrintSide"),
    U(8043, "SlpCartridgeState"),
    U(8044, "SlpCurrentCartridge", W::Refused),
    U(8045, "MapCharacterSet", W::Refused),
    U(8046, "PageModeDescriptor"),
    U(8047, "PageModeHorizontalPosition", W::Refused),
    U(8048, "PageModePrintDirection", W::Refused),
    U(8049, "PageModeStation", W::Refused),
    A(8050, "PageModeVerticalPosition", &S::GetPageModeVerticalPosition, &S::SetPageModeVerticalPosition),
    U(8501, "CapConcurrentJrnRec"),
    U(8502, "CapConcurrentJrnSlp"),
    U(8503, "CapConcurrentRecSlp"),
    U(8504, "CapCoverSensor"),
    U(8505, "CapJrn2Color"),
    U(8506, "CapJrnBold"),
    U(8507, "CapJrnDhigh"),
    U(8508, "CapJrnDwide"),
    U(8509, "CapJrnDwideDhigh"),
    U(8510, "CapJrnEmptySensor"),
    U(8511, "CapJrnItalic"),
    U(8512, "CapJrnNearEndSensor"),
    C(8513, "CapJrnPresent", 0),
    U(8514, "CapJrnUnderline"),
    C(8515, "CapRec2Color", 0),
    C(8516, "CapRecBarCode", -1),
    C(8517, "CapRecBitmap", -1),
    C(8518, "CapRecBold", -1),
    C(8519, "CapRecDhigh", -1),
    C(8520, "CapRecDwide", -1),
    C(8521, "CapRecDwideDhigh", -1),
    C(8522, "CapRecEmptySensor", -1),
    C(8523, "CapRecItalic", -1),
    C(8524, "CapRecLeft90", 0),
    C(8525, "CapRecNearEndSensor", 0),
    A(8526, "CapRecPapercut", &S::GetCapRecPapercut),
    C(8527, "CapRecPresent", -1),
    C(8528, "CapRecRight90", 0),
    C(8529, "CapRecRotate180", 0),
    C(8530, "CapRecStamp", 0),
    C(8531, "CapRecUnderline", -1),
    U(8532, "CapSlp2Color"),
    U(8533, "CapSlpBarCode"),
    U(8534, "CapSlpBitmap"),
    U(8535, "CapSlpBold"),
    U(8536, "CapSlpDhigh"),
    U(8537, "CapSlpDwide"),
    U(8538, "CapSlpDwideDhigh"),
    U(8539, "CapSlpEmptySensor"),
    U(8540, "CapSlpFullslip"),
    U(8541, "CapSlpItalic"),
    U(8542, "CapSlpLeft90"),
    U(8543, "CapSlpNearEndSensor"),
    C(8544, "CapSlpPresent", 0),
    U(8545, "CapSlpRight90"),
    U(8546, "CapSlpRotate180"),
    U(8547, "CapSlpUnderline"),
    C(8548, "CapCharacterSet", 997),
    C(8549, "CapTransaction", -1),
    U(8550, "CapJrnCartridgeSensor"),
    U(8551, "CapJrnColor"),
    C(8552, "CapRecCartridgeSensor", 0),
    C(8553, "CapRecColor", 1),
    C(8554, "CapRecMarkFeed", 0),
    C(8555, "CapSlpBothSidesPrint", 0),
    C(8556, "CapSlpCartridgeSensor", 0),
    C(8557, "CapSlpColor", 1),
    C(8558, "CapMapCharacterSet", 0),
    U(8559, "CapConcurrentPageMode"),
    U(8560, "CapRecPageMode"),
    U(8561, "CapSlpPageMode"),
    C(8562, "CapRecRuledLine", 0),
    U(8563, "CapSlpRuledLine"),
};

// Number and text indexes do not overlap, and each pair of property methods searches its own
// table, so a text index given to GetPropertyNumber counts as unknown. PageModePrintArea is the
// one row whose write is accepted; the text is dropped, and a read still reports the property as
// unsupported.
const P::Text P::kTexts[] = {
    {1000001, "CheckHealthText", R::Accessor, &S::GetCheckHealthText, W::None},
    {1000002, "DeviceDescription", R::Ignored, nullptr, W::None},
    {1000003, "DeviceName", R::Accessor, &S::GetDeviceName, W::None},
    {1000004, "ServiceObjectDescription", R::Accessor, &S::GetServiceObjectDescription, W::None},
    {1008001, "CharacterSetList", R::Unsupported, nullptr, W::None},
    {1008002, "JrnLineCharsList", R::Unsupported, nullptr, W::None},
    {1008003, "RecLineCharsList", R::Accessor, &S::GetRecLineCharsList, W::None},
    {1008004, "SlpLineCharsList", R::Unsupported, nullptr, W::None},
    {1008005, "ErrorString", R::Accessor, &S::GetErrorString, W::None},
    {1008006, "FontTypefaceList", R::Accessor, &S::GetFontTypefaceList, W::None},
    {1008007, "RecBarCodeRotationList", R::Unsupported, nullptr, W::None},
    {1008008, "SlpBarCodeRotationList", R::Unsupported, nullptr, W::None},
    {1008009, "RecBitmapRotationList", R::Unsupported, nullptr, W::None},
    {1008010, "SlpBitmapRotationList", R::Unsupported, nullptr, W::None},
    {1008011, "PageModeArea", R::Unsupported, nullptr, W::None},
    {1008012, "PageModePrintArea", R::Unsupported, nullptr, W::Ignored},
    {1008013, "PhysicalDeviceDescription", R::Accessor, &S::GetPhysicalDeviceDescription, W::None},
};

// The first match wins, so a second row with the same index would have no effect. The pointer
// leads into the static table and stays valid; null means an unknown index.
const P::Number* P::FindNumber(std::int32_t pidx) {
    for (const Number& n : kNumbers) {
        if (n.pidx == pidx) return &n;
    }
    return nullptr;
}

const P::Text* P::FindText(std::int32_t pidx) {
    for (const Text& t : kTexts) {
        if (t.pidx == pidx) return &t;
    }
    return nullptr;
}

// ---- the five property methods -------------------------------------------------------
HRESULT CKPOSPrinterSO::GetPropertyNumber(std::int32_t PropIndex, std::int32_t* pNumber) {
    const P::Number* p = P::FindNumber(PropIndex);
    // An unknown index leaves *pNumber unwritten, so the caller must check the HRESULT before
    // using the value.
    if (p == nullptr) {
        SetResult(OPOS_E_ILLEGAL, std::string());
        return E_NOTIMPL;
    }
    // For example, index 8002 gives 997 and leaves ResultCode alone, index 14 gives 2000 and sets
    // ResultCode to 0, and index 8006 gives 0 with OPOS_E_ILLEGAL. All three return S_OK.
    switch (p->read) {
        case R::Constant: *pNumber = p->value; break;
        case R::ConstantOk:
            *pNumber = p->value;
            SetResult(0, std::string());
            break;
        case R::Unsupported:
            *pNumber = 0;
            SetResult(OPOS_E_ILLEGAL, std::string());
            break;
        case R::Accessor: *pNumber = (this->*(p->get))(); break;
        case R::Ignored: *pNumber = 0; break;
    }
    return S_OK;
}

HRESULT CKPOSPrinterSO::SetPropertyNumber(std::int32_t PropIndex, std::int32_t Number) {
    const P::Number* p = P::FindNumber(PropIndex);
    // A read-only property fails through the HRESULT, a Refused one through ResultCode alone:
    // writing Claimed returns E_NOTIMPL, while writing CharacterSet returns S_OK. Both leave
    // OPOS_E_ILLEGAL in ResultCode.
    if (p == nullptr || p->write == W::None) {
        SetResult(OPOS_E_ILLEGAL, std::string());
        return E_NOTIMPL;
    }
    switch (p->write) {
        case W::Refused: SetResult(OPOS_E_ILLEGAL, std::string()); break;
        // A setter returns nothing, so its outcome is read back from resultCode_. A setter whose
        // row has a resend must therefore record a result on each of its paths, or the code of an
        // earlier operation would decide whether the value is kept.
        case W::Accessor:
            (this->*(p->set))(Number);
            // Only a write printgate took is kept: a refused one left its value as it was.
            if (p->resend != nullptr && resultCode_.load() == 0) KeepSetting(PropIndex, Number);
            break;
        // Ignored writes, such as DataEventEnabled, end here: nothing changes, ResultCode
        // included.
        default: break;
    }
    return S_OK;
}

// ---- what printgate keeps for the device ------------------------------------------------
void CKPOSPrinterSO::KeepSetting(std::int32_t pidx, std::int32_t value) {
    std::lock_guard<std::mutex> guard(keptLock_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->pidx == pidx) {
            kept_.erase(it);
            break;
        }
    }
    kept_.push_back({pidx, value});
}

void CKPOSPrinterSO::ForgetKeptSettings() {
    std::lock_guard<std::mutex> guard(keptLock_);
    kept_.clear();
    // Cleared under the same lock as the list, because without kept values there is nothing left
    // to restore.
    restorePending_ = false;
}

// Sends the kept values in order and stops at the first one that is refused, returning its code
// with an explanation in *text. Values sent before it stay in force on the printgate. kept_ itself
// is not changed, so a further call starts again from the first value.
std::int32_t CKPOSPrinterSO::RestoreKeptSettings(std::string* text) {
    std::vector<KeptSetting> kept;
    {
        // The list is copied so that keptLock_ is not held during the requests; a KeepSetting on
        // another thread need not wait for printgate.
        std::lock_guard<std::mutex> guard(keptLock_);
        kept = kept_;
    }
    for (const KeptSetting& k : kept) {
        const P::Number* p = P::FindNumber(k.pidx);
        std::string cause;
        // SetPropertyNumber keeps values only for rows that have a resend, which is why p and
        // p->resend are used unchecked. The request bypasses the setter, so this step leaves
        // ResultCode and flags_ alone, and a failure reaches the caller through the return value.
        const std::int32_t rc = (this->*(p->resend))(k.value, &cause);
        const std::string what = std::string(p->name) + " " + std::to_string(k.value);
        if (rc != 0) {
            *text = what + ", set before printgate ended, could not be set again on the new printgate: " +
                    (cause.empty() ? "answered " + std::to_string(rc) + " without a text" : cause);
            TraceSO(*text, __LINE__);
            return rc;
        }
        TraceSO(what + " set again on the new printgate", __LINE__);
    }
    return 0;
}

HRESULT CKPOSPrinterSO::GetPropertyString(std::int32_t PropIndex, BSTR* pString) {
    const P::Text* p = P::FindText(PropIndex);
    if (p == nullptr) {
        SetResult(OPOS_E_ILLEGAL, std::string());
        return E_NOTIMPL;
    }
    // *pString receives a BSTR that passes to the caller, who frees it under the usual COM rule.
    // It may be null, as GetErrorString returns for an empty text.
    switch (p->read) {
        case R::Accessor: *pString = (this->*(p->get))(); break;
        case R::Unsupported:
            *pString = SysAllocString(u"");
            SetResult(OPOS_E_ILLEGAL, std::string());
            break;
        default: *pString = SysAllocString(u""); break;
    }
    return S_OK;
}

HRESULT CKPOSPrinterSO::SetPropertyString(std::int32_t PropIndex, BSTR) {
    const P::Text* p = P::FindText(PropIndex);
    // The text is not looked at. ResultCode stays as it was on this path, unlike on the one below.
    if (p != nullptr && p->write == W::Ignored) return S_OK;
    SetResult(OPOS_E_ILLEGAL, std::string());
    return E_NOTIMPL;
}

HRESULT CKPOSPrinterSO::GetPropertyULONGLONG(std::int32_t PropIndex, std::uint64_t* pullVar) {
    if (PropIndex != so_properties::kMsSinceBoot && PropIndex != so_properties::kNsSinceBoot) {
        SetResult(OPOS_E_ILLEGAL, std::string());
        return E_NOTIMPL;
    }
    // The time goes into *pullVar even when the request failed, so only ResultCode shows whether
    // it counts. After a success ResultCode is left as it was and does not confirm this read.
    int rc = 0;
    std::string text;
    *pullVar = PropIndex == so_properties::kMsSinceBoot ? client_.PrintcoreGetMsSinceBoot(&rc, &text)
                                                        : client_.PrintcoreGetNsSinceBoot(&rc, &text);
    if (rc != 0) SetResult(rc, text);  // a failed request is never read as the time 0
    return S_OK;
}

HRESULT CKPOSPrinterSO::SetPropertyULONGLONG(std::int32_t, std::uint64_t) {
    SetResult(OPOS_E_ILLEGAL, std::string());
    return E_NOTIMPL;
}

// ---- accessors --------------------------------------------------------------------------
namespace so_properties {
// TRUE is -1, as in a VARIANT_BOOL where all bits are set, so callers should compare with 0 rather
// than with 1.
inline std::int32_t Flag(bool b) { return b ? -1 : 0; }
}  // namespace so_properties

std::int32_t CKPOSPrinterSO::GetClaimed() {
    // Preset so that a request that brings no answer reads as FALSE; ResultCode then tells this
    // apart from a real FALSE. The read records its result on success too, which replaces the code
    // of the operation before it. Many accessors below share this pattern.
    bool claimed = false;
    std::string text;
    SetResult(client_.PrintcoreGetClaimed(handle_, &claimed, &text), text);
    return so_properties::Flag(claimed);
}

std::int32_t CKPOSPrinterSO::GetDeviceEnabled() {
    bool enabled = false;
    std::string text;
    SetResult(client_.PrintcoreGetDeviceEnabled(handle_, &enabled, &text), text);
    return so_properties::Flag(enabled);
}

void CKPOSPrinterSO::SetDeviceEnabled(std::int32_t value) {
    // Stopping comes before the disable request, because the jobs that StopJobThread lets run
    // still need an enabled device.
    if (value == 0) jobs_.StopJobThread();  // queued jobs run first, unless events are frozen
    std::string text;
    const std::int32_t rc = SetResult(client_.PrintcoreSetDeviceEnabled(handle_, value != 0, &text), text);
    // The flag and the job thread follow the device only when it accepted the change. The thread
    // starts after the enabling, so its first job does not meet a disabled printer.
    if (rc == 0) {
        if (value != 0) {
            flags_ |= kEnabled;
            jobs_.StartJobThread();
        } else {
            flags_ &= ~kEnabled;
        }
    }
    UpdateEventDelivery();
}

std::int32_t CKPOSPrinterSO::GetFreezeEvents() {
    SetResult(0, std::string());
    return so_properties::Flag((flags_.load() & kFrozen) != 0);
}

void CKPOSPrinterSO::SetFreezeEvents(std::int32_t value) {
    if (value != 0) {
        flags_ |= kFrozen;
    } else {
        flags_ &= ~kFrozen;
    }
    UpdateEventDelivery();
    SetResult(0, std::string());
}

std::int32_t CKPOSPrinterSO::GetOutputID() {
    // The value is the last number given out, not the job now printing: with jobs 5, 6 and 7
    // queued it reads 7 while 5 is being printed. Before the first job it is 0.
    SetResult(0, std::string());
    return jobs_.OutputIdCounter();
}

// This accessor and the next must not call SetResult, or reading the code would replace the very
// value being asked for.
std::int32_t CKPOSPrinterSO::GetResultCode() { return resultCode_.load(); }
std::int32_t CKPOSPrinterSO::GetResultCodeExtended() { return resultCodeExtended_.load(); }

std::int32_t CKPOSPrinterSO::GetState() {
    // The state request is made under the service object's lock, which is why
    // PrinterJobQueue::IsIdle reads the state before it takes its own lock.
    std::lock_guard<RecursiveMutex> guard(lock_);
    std::int32_t state = 0;
    std::string text;
    const std::int32_t rc = SetResult(client_.PrintcoreGetState(handle_, &state, &text), text);
    // Without its printgate the device is in error until it is claimed back
    // on a new one; 0 is no state an application can read.
    if (rc != 0 && handle_.Ended()) return so_properties::kStateError;
    return state;
}

std::int32_t CKPOSPrinterSO::GetCapFirmware() {
    // Serves both CapCompareFirmwareVersion and CapUpdateFirmware. State 2 or 3 gives TRUE and
    // another state, such as the error state 4, gives FALSE. The code that GetState recorded is
    // replaced on both paths, so a failed state request shows here as OPOS_E_CLOSED.
    const std::int32_t state = GetState();
    if (state == so_properties::kStateIdle || state == so_properties::kStateBusy) {
        SetResult(0, std::string());
        return -1;
    }
    SetResult(OPOS_E_CLOSED, std::string());
    return 0;
}

std::int32_t CKPOSPrinterSO::GetAsyncMode() {
    SetResult(0, std::string());
    return so_properties::Flag(Async());
}

// Makes the request without touching flags_ or ResultCode, so that SetAsyncMode and
// RestoreKeptSettings can both use it and each treat the answer in its own way.
std::int32_t CKPOSPrinterSO::SendAsyncMode(std::int32_t value, std::string* text) {
    bool mode = value != 0;
    return client_.PrintcoreAsyncMode(handle_, &mode, text);
}

void CKPOSPrinterSO::SetAsyncMode(std::int32_t value) {
    std::string text;
    if (value != 0) {
        flags_ |= kAsync;  // stays set even when printgate refuses
        SetResult(SendAsyncMode(1, &text), text);
    } else if (jobs_.PendingJobs() == 0) {
        const std::int32_t rc = SendAsyncMode(0, &text);
        // Cleared whatever printgate answered; a failure shows only in ResultCode.
        flags_ &= ~kAsync;
        SetResult(rc, text);
    } else {
        SetResult(OPOS_E_BUSY, so_properties::kQueueNotEmpty);
    }
}

std::int32_t CKPOSPrinterSO::GetCoverOpen() {
    bool open = false;
    std::string text;
    SetResult(client_.PrintcoreGetCoverOpen(handle_, &open, &text), text);
    return so_properties::Flag(open);
}

std::int32_t CKPOSPrinterSO::GetFlagWhenIdle() {
    // ResultCode is left alone here, in contrast to GetAsyncMode and GetFreezeEvents.
    const bool flag = flagWhenIdle_.load();
    TraceSO(flag ? "FlagWhenIdle==TRUE" : "FlagWhenIdle==FALSE", __LINE__);
    return so_properties::Flag(flag);
}

void CKPOSPrinterSO::SetFlagWhenIdle(std::int32_t value) {
    // Stored before the idle test below, so a job that finishes in the meantime already finds the
    // flag set and can report the idle state from ExecuteJob.
    flagWhenIdle_ = value != 0;
    if (!flagWhenIdle_) {
        TraceSO("FlagWhenIdle=FALSE", __LINE__);
        return;
    }
    // This query records its own result, so writing TRUE changes ResultCode as a side effect.
    const bool paperOut = GetRecEmpty() != 0;
    // When nothing is queued or running, no job will end later and raise the event, so it has to
    // be posted here. The flag works once and is therefore cleared first. While a job is running
    // or the paper is out it stays set.
    if (jobs_.IsIdle() && !paperOut) {
        flagWhenIdle_ = false;
        PostStatusUpdate(PTR_SUE_IDLE);
        TraceSO("Signal Idle Event in setFlagWhenIdle", __LINE__);
    }
    TraceSO("FlagWhenIdle=TRUE", __LINE__);
}

std::int32_t CKPOSPrinterSO::GetRecEmpty() {
    // noLabel is taken from the reply but does not enter the property: a missing label alone reads
    // as FALSE.
    bool paperOut = false, noLabel = false;
    std::string text;
    SetResult(client_.PrintcoreGetRecEmpty(handle_, &paperOut, &text, &noLabel), text);
    return so_properties::Flag(paperOut);
}

std::int32_t CKPOSPrinterSO::GetRecLineChars() {
    std::int32_t chars = 0;
    std::string text;
    SetResult(client_.PrintcoreGetRecLineChars(handle_, &chars, &text), text);
    return chars;
}

std::int32_t CKPOSPrinterSO::SendRecLineChars(std::int32_t value, std::string* text) {
    return client_.PrintcoreSetRecLineChars(handle_, value, text);
}

void CKPOSPrinterSO::SetRecLineChars(std::int32_t value) {
    std::string text;
    // A nonzero result recorded here keeps SetPropertyNumber from storing the value for a later
    // printgate.
    SetResult(SendRecLineChars(value, &text), text);
}

std::int32_t CKPOSPrinterSO::GetRecLinesToPaperCut() {
    std::int32_t lines = 0;
    std::string text;
    SetResult(client_.PrintcoreGetRecLinesToPaperCut(handle_, &lines, &text), text);
    return lines;
}

// Whether the printer cuts, as the engine answers a cut. Like the other
// capabilities a read leaves ResultCode as it was, unless the request
// failed: its FALSE is then no answer, and ResultCode says why.
std::int32_t CKPOSPrinterSO::GetCapRecPapercut() {
    bool cuts = false;
    std::string text;
    const std::int32_t rc = client_.PrintcoreGetCapRecPapercut(handle_, &cuts, &text);
    if (rc != 0) SetResult(rc, text);
    return so_properties::Flag(rc == 0 && cuts);
}

std::int32_t CKPOSPrinterSO::GetRecNearEnd() {
    bool nearEnd = false;
    std::string text;
    // There are three outcomes: a successful reply gives its value, an error from a living
    // printgate gives FALSE with ResultCode unchanged, and an ended printgate gives FALSE with the
    // error in ResultCode.
    const std::int32_t rc = client_.PrintcoreGetRecNearEnd(handle_, &nearEnd, &text);
    // A reply of printgate leaves ResultCode as it was. Without its printgate
    // the FALSE is no answer, and ResultCode says why.
    if (rc != 0 && handle_.Ended()) SetResult(rc, text);
    return so_properties::Flag(rc == 0 && nearEnd);
}

std::int32_t CKPOSPrinterSO::GetPageModeVerticalPosition() {
    std::int32_t position = 0;
    std::string text;
    const std::int32_t rc = SetResult(client_.PrintcoreGetPageModeVerticalPosition(handle_, &position, &text), text);
    // A position that came along with an error is discarded, so a failure reads as 0.
    return rc == 0 ? position : 0;
}

void CKPOSPrinterSO::SetPageModeVerticalPosition(std::int32_t value) {
    std::string text;
    SetResult(client_.PrintcoreSetPageModeVerticalPosition(handle_, value, &text), text);
}

BSTR CKPOSPrinterSO::GetCheckHealthText() {
    std::string value, text;
    SetResult(client_.PrintcoreGetCheckHealthText(handle_, &value, &text), text);
    return FromUtf8(value);
}

BSTR CKPOSPrinterSO::GetDeviceName() {
    SetResult(0, std::string());
    // The object keeps deviceName_, and the caller receives a copy, because a returned BSTR is
    // freed by the caller.
    return SysCopyString(deviceName_.Get());
}

BSTR CKPOSPrinterSO::GetServiceObjectDescription() {
    SetResult(0, std::string());
    return FromUtf8(so_properties::kServiceObjectDescription);
}

BSTR CKPOSPrinterSO::GetRecLineCharsList() {
    std::string value, text;
    SetResult(client_.PrintcoreGetRecLineCharsList(handle_, &value, &text), text);
    return FromUtf8(value);
}

BSTR CKPOSPrinterSO::GetErrorString() {
    // The text has a lock of its own, so reading it does not wait for a device operation that
    // holds lock_. No SetResult is made, so the read does not replace the outcome that the text
    // explains.
    std::lock_guard<std::mutex> guard(errorTextLock_);
    // COM treats a null BSTR as an empty string, so no allocation is needed when there is no error
    // text.
    return errorText_.empty() ? nullptr : FromUtf8(errorText_);
}

BSTR CKPOSPrinterSO::GetFontTypefaceList() {
    std::string value, text;
    const std::int32_t rc = SetResult(client_.PrintcoreGetFontTypefaceList(handle_, &value, &text), text);
    // After a failure the list is replaced by an empty one, so a partly filled value does not
    // reach the application.
    return FromUtf8(rc == 0 ? value : std::string());
}

BSTR CKPOSPrinterSO::GetPhysicalDeviceDescription() {
    std::string value, text;
    SetResult(client_.PrintcoreGetPhysicalDeviceDescription(handle_, &value, &text), text);
    return FromUtf8(value);
}

}  // namespace printerctl
