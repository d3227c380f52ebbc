// The POS-printer service object's dispatch interface IKPOSPrinterSO, its ids
// and the constants of the printer that the service object answers with.
//
// Members are declared in the interface's vtable order; every member returns
// an HRESULT, the OPOS result travels in the last (retval) argument pRC.
#pragma once

#include <cstdint>
#include <string>

#include "oposkit/opos_constants.h"
#include "oposkit/service_interface.h"
#include "platform/com/interfaces.h"
#include "printerctl/common/pos_printer_ids.h"

namespace printerctl {

using kov::com::BSTR;
using kov::com::HRESULT;
using kov::com::IDispatch;
using kov::com::VARIANT_BOOL;

// Defines the binary contract between callers of the printer service object and CKPOSPrinterSO,
// which implements it. Calls arrive either through a vtable slot or by dispatch id, and most hand
// back an OPOS result through pRC while the HRESULT stays separate. The result codes imported
// below are the values put there or recorded as ResultCode. Tracer is the narrow way back: the
// service object implements it and passes it to its event and job queues, so they can trace
// without knowing the object's class.
constexpr char16_t kPrinterSOProgId[] = u"KorvaneOPOS.POSPrinterSO";

// The number after each member is its dispatch id, which is not always its position. Both are
// fixed for compiled clients: reordering or inserting members moves the vtable slots behind them,
// and renumbering breaks late-bound callers.
struct IKPOSPrinterSO : oposkit::IOposServiceObjectCore {
    // 1 to 8: IOposServiceObjectCore.
    virtual HRESULT ClearOutput(std::int32_t* pRC) = 0;                                                  // 9
    // Ends the session that OpenService began. The implementation also gives back its place in the
    // process-wide open count, and the step to zero sends Exit.
    virtual HRESULT CloseService(std::int32_t* pRC) = 0;                                                 // 10
    virtual HRESULT DirectIO(std::int32_t Command, std::int32_t* pData, BSTR* pString, std::int32_t* pRC) = 0;  // 11
    virtual HRESULT ReleaseDevice(std::int32_t* pRC) = 0;                                                // 12
    virtual HRESULT BeginInsertion(std::int32_t Timeout, std::int32_t* pRC) = 0;                         // 13
    virtual HRESULT BeginRemoval(std::int32_t Timeout, std::int32_t* pRC) = 0;                           // 14
    virtual HRESULT CutPaper(std::int32_t Percentage, std::int32_t* pRC) = 0;                            // 15
    virtual HRESULT EndInsertion(std::int32_t* pRC) = 0;                                                 // 16
    virtual HRESULT EndRemoval(std::int32_t* pRC) = 0;                                                   // 17
    virtual HRESULT PrintBarCode(std::int32_t Station, BSTR Data, std::int32_t Symbology, std::int32_t Height,
                                 std::int32_t Width, std::int32_t Alignment, std::int32_t TextPosition,
                                 std::int32_t* pRC) = 0;                                                 // 18
    virtual HRESULT PrintBitmap(std::int32_t Station, BSTR FileName, std::int32_t Width, std::int32_t Alignment,
                                std::int32_t* pRC) = 0;                                                  // 19
    // Unlike PrintNormal, this has no Sync counterpart in the service object's JobQueueOwner part,
    // so the job queue has no callback to run it through.
    virtual HRESULT PrintImmediate(std::int32_t Station, BSTR Data, std::int32_t* pRC) = 0;              // 20
    virtual HRESULT PrintNormal(std::int32_t Station, BSTR Data, std::int32_t* pRC) = 0;                 // 21
    virtual HRESULT PrintTwoNormal(std::int32_t Station, BSTR Data1, BSTR Data2, std::int32_t* pRC) = 0;  // 22
    virtual HRESULT RotatePrint(std::int32_t Station, std::int32_t Rotation, std::int32_t* pRC) = 0;     // 23
    virtual HRESULT SetBitmap(std::int32_t BitmapNumber, std::int32_t Station, BSTR FileName, std::int32_t Width,
                              std::int32_t Alignment, std::int32_t* pRC) = 0;                            // 24
    virtual HRESULT SetLogo(std::int32_t Location, BSTR Data, std::int32_t* pRC) = 0;                    // 25
    // PTR_TP_TRANSACTION and PTR_TP_NORMAL, imported below, are the Control values.
    virtual HRESULT TransactionPrint(std::int32_t Station, std::int32_t Control, std::int32_t* pRC) = 0;  // 26
    virtual HRESULT ValidateData(std::int32_t Station, BSTR Data, std::int32_t* pRC) = 0;                // 27
    virtual HRESULT ChangePrintSide(std::int32_t Side, std::int32_t* pRC) = 0;                           // 28
    virtual HRESULT MarkFeed(std::int32_t Type, std::int32_t* pRC) = 0;                                  // 29
    // Here pRC carries the stored outcome of opening, not the outcome of this call. From this
    // member the ids leave the vtable order: counting the core's members as 1 to 8, this is the
    // 30th with id 39, ResetStatistics the 31st with id 30, and DrawRuledLine the 39th with id 38.
    // Test, the 40th with id 40, brings them back in step.
    virtual HRESULT GetOpenResult(std::int32_t* pRC) = 0;                                                // 39
    virtual HRESULT ResetStatistics(BSTR StatisticsBuffer, std::int32_t* pRC) = 0;                       // 30
    virtual HRESULT RetrieveStatistics(BSTR* pStatisticsBuffer, std::int32_t* pRC) = 0;                  // 31
    virtual HRESULT UpdateStatistics(BSTR StatisticsBuffer, std::int32_t* pRC) = 0;                      // 32
    // Two separate answers: pResult receives the comparison, pRC whether it could be made.
    virtual HRESULT CompareFirmwareVersion(BSTR FirmwareFileName, std::int32_t* pResult, std::int32_t* pRC) = 0;  // 33
    virtual HRESULT UpdateFirmware(BSTR FirmwareFileName, std::int32_t* pRC) = 0;                        // 34
    virtual HRESULT ClearPrintArea(std::int32_t* pRC) = 0;                                               // 35
    virtual HRESULT PageModePrint(std::int32_t Control, std::int32_t* pRC) = 0;                          // 36
    virtual HRESULT PrintMemoryBitmap(std::int32_t Station, BSTR Data, std::int32_t Type, std::int32_t Width,
                                      std::int32_t Alignment, std::int32_t* pRC) = 0;                    // 37
    virtual HRESULT DrawRuledLine(std::int32_t Station, BSTR PositionList, std::int32_t LineDirection,
                                  std::int32_t LineWidth, std::int32_t LineStyle, std::int32_t LineColor,
                                  std::int32_t* pRC) = 0;                                                // 38
    virtual HRESULT Test(BSTR name, std::int32_t* pRC) = 0;                                              // 40
    // The 64-bit accessors have no pRC, so only the HRESULT reports on the call itself.
    virtual HRESULT GetPropertyULONGLONG(std::int32_t PropIndex, std::uint64_t* pullVar) = 0;            // 41
    virtual HRESULT SetPropertyULONGLONG(std::int32_t PropIndex, std::uint64_t ullVar) = 0;              // 42

protected:
    // Protected and non-virtual: nobody can delete through an interface pointer, since lifetime
    // belongs to COM reference counting, and a virtual destructor would add entries to the vtable
    // clients rely on.
    ~IKPOSPrinterSO() = default;
};

// The OPOS result codes, error responses and locus, the idle status and the
// TransactionPrint controls the service object answers with.
using opos::OPOS_E_BUSY;
using opos::OPOS_E_CLOSED;
using opos::OPOS_E_EXTENDED;
using opos::OPOS_E_FAILURE;
using opos::OPOS_E_ILLEGAL;
using opos::OPOS_E_NOEXIST;
using opos::OPOS_E_TIMEOUT;
using opos::OPOS_EL_OUTPUT;
using opos::OPOS_ER_CLEAR;
using opos::OPOS_ER_RETRY;
using opos::OPOS_SUCCESS;
using opos::PTR_SUE_IDLE;
using opos::PTR_TP_NORMAL;
using opos::PTR_TP_TRANSACTION;

// Trace sources of the control's senders.
constexpr std::int32_t kTraceServiceObject = 50327891;
// Goes out as Trace's source argument; the values must stay distinct, because a line number means
// something only together with its sender.
constexpr std::int32_t kTraceJobQueue = 50327892;
constexpr std::int32_t kTraceEventQueue = 50327893;

// Sends one trace line (TrcPut) of a sender.
class Tracer {
public:
    // The service object lists Tracer before AsyncDevice among its bases, so this part is built
    // before the queues that hold a reference to it and destroyed after them.
    virtual ~Tracer() = default;
    // The override lives in the service object itself, so the queue threads must have stopped
    // before that object's destructor ends; a later call would reach this pure virtual.
    virtual void Trace(std::int32_t level, const std::string& text, std::int32_t source, std::uint32_t line) = 0;
};

}  // namespace printerctl
