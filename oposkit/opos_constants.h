// The OPOS constants an application passes to the two controls or receives
// from them: result codes, the extended result codes of the printer, error
// loci and responses, device states, open results, the status-update data of
// both controls, the values the controls answer for their fixed properties,
// the printer's stations, barcode symbologies, alignments and text
// positions, bitmap, logo, transaction and page-mode values, and the DISPIDs
// of both controls' events (their interfaces: opos_events.h). Names as in
// OPOS; namespace opos (an application may write `using namespace opos;`).
//
// This header stands alone (only <cstdint>) and is installed as
// <prefix>/include/kov/oposkit/opos_constants.h, so that an application
// outside the source tree includes it by the same name.
#pragma once

#include <cstdint>

namespace opos {

// ---- result codes (ResultCode, the pRC of every method) --------------------
constexpr std::int32_t OPOS_SUCCESS = 0;
constexpr std::int32_t OPOS_E_CLOSED = 101;
constexpr std::int32_t OPOS_E_CLAIMED = 102;
constexpr std::int32_t OPOS_E_NOTCLAIMED = 103;
constexpr std::int32_t OPOS_E_NOSERVICE = 104;
constexpr std::int32_t OPOS_E_DISABLED = 105;
constexpr std::int32_t OPOS_E_ILLEGAL = 106;
constexpr std::int32_t OPOS_E_NOHARDWARE = 107;
constexpr std::int32_t OPOS_E_OFFLINE = 108;
constexpr std::int32_t OPOS_E_NOEXIST = 109;  // no such device
constexpr std::int32_t OPOS_E_EXISTS = 110;   // it exists already (DirectIO's font and glyph checks: data 1)
constexpr std::int32_t OPOS_E_FAILURE = 111;
constexpr std::int32_t OPOS_E_TIMEOUT = 112;
constexpr std::int32_t OPOS_E_BUSY = 113;
constexpr std::int32_t OPOS_E_EXTENDED = 114;  // see ResultCodeExtended

// ---- POS printer: ResultCodeExtended (with 114; TransactionPrint, PrintBitmap,
// PrintMemoryBitmap and PageModePrint report 114 with the code, the ErrorEvent
// of an asynchronous job carries it) -----------------------------------------
constexpr std::int32_t OPOS_EPTR_COVER_OPEN = 201;  // the printer's cover is open
constexpr std::int32_t OPOS_EPTR_REC_EMPTY = 203;   // the receipt paper is out
// This printer's own: paper is there but no label was found (label mode).
constexpr std::int32_t KOV_EPTR_NO_LABEL = 261;

// ---- OpenResult after a failed Open ------------------------------------------
constexpr std::int32_t OPOS_OR_ALREADYOPEN = 301;
constexpr std::int32_t OPOS_OR_REGBADNAME = 302;  // no device key of that name
constexpr std::int32_t OPOS_OR_REGPROGID = 303;   // the key names no ProgID that is registered
constexpr std::int32_t OPOS_OR_CREATE = 304;      // the service object cannot be created
constexpr std::int32_t OPOS_OR_BADIF = 305;       // the service object lacks methods
constexpr std::int32_t OPOS_OR_FAILEDOPEN = 306;  // the service object's OpenService failed
constexpr std::int32_t OPOS_OR_BADVERSION = 307;  // major version not 1

// ---- State -----------------------------------------------------------------
constexpr std::int32_t OPOS_S_CLOSED = 1;
constexpr std::int32_t OPOS_S_IDLE = 2;
constexpr std::int32_t OPOS_S_BUSY = 3;
constexpr std::int32_t OPOS_S_ERROR = 4;

// ---- ErrorEvent: locus and the application's response ------------------------
constexpr std::int32_t OPOS_EL_OUTPUT = 1;
constexpr std::int32_t OPOS_EL_INPUT = 2;
constexpr std::int32_t OPOS_EL_INPUT_DATA = 3;
constexpr std::int32_t OPOS_ER_RETRY = 11;
constexpr std::int32_t OPOS_ER_CLEAR = 12;
constexpr std::int32_t OPOS_ER_CONTINUEINPUT = 13;

// ---- StatusUpdateEvent data ---------------------------------------------------
constexpr std::int32_t PTR_SUE_IDLE = 1001;          // FlagWhenIdle: the printer has finished its output
constexpr std::int32_t CASH_SUE_DRAWERCLOSED = 0;    // the drawer was closed
constexpr std::int32_t CASH_SUE_DRAWEROPEN = 1;      // the drawer was opened

// ---- values the controls answer for their fixed properties -------------------
constexpr std::int32_t OPOS_PR_NONE = 0;          // CapPowerReporting
constexpr std::int32_t OPOS_PS_UNKNOWN = 2000;    // PowerState
constexpr std::int32_t PTR_CS_UNICODE = 997;      // CharacterSet
constexpr std::int32_t PTR_CCS_UNICODE = 997;     // CapCharacterSet
constexpr std::int32_t PTR_MM_DOTS = 1;           // MapMode
constexpr std::int32_t PTR_EL_NONE = 1;           // ErrorLevel
constexpr std::int32_t PTR_RP_NORMAL = 1;         // RotateSpecial
constexpr std::int32_t PTR_COLOR_PRIMARY = 1;     // CapRecColor

// ---- POS printer: stations -----------------------------------------------
constexpr std::int32_t PTR_S_JOURNAL = 1;
constexpr std::int32_t PTR_S_RECEIPT = 2;
constexpr std::int32_t PTR_S_SLIP = 4;

// ---- POS printer: PrintBarCode symbologies the printer takes ----------------
constexpr std::int32_t PTR_BCS_EAN8 = 103;
constexpr std::int32_t PTR_BCS_EAN13 = 104;
constexpr std::int32_t PTR_BCS_ITF = 106;  // interleaved 2 of 5
constexpr std::int32_t PTR_BCS_Code39 = 108;
constexpr std::int32_t PTR_BCS_Code128 = 110;
constexpr std::int32_t PTR_BCS_EAN128 = 120;
constexpr std::int32_t PTR_BCS_Code128_Parsed = 123;
constexpr std::int32_t PTR_BCS_GS1DATABAR = 131;
constexpr std::int32_t PTR_BCS_GS1DATABAR_E = 132;
constexpr std::int32_t PTR_BCS_GS1DATABAR_S = 133;
constexpr std::int32_t PTR_BCS_GS1DATABAR_E_S = 134;

// ---- POS printer: two-dimensional symbologies --------------------------------
// PrintBarCode refuses these (106); QR Code and Aztec print through the barcode
// escape sequence inside print data (ESC|*#R with s204 or s206). PDF417,
// MaxiCode and Data Matrix are refused there too (106).
constexpr std::int32_t PTR_BCS_PDF417 = 201;
constexpr std::int32_t PTR_BCS_MAXICODE = 202;
constexpr std::int32_t PTR_BCS_DATAMATRIX = 203;
constexpr std::int32_t PTR_BCS_QRCODE = 204;
constexpr std::int32_t PTR_BCS_AZTEC = 206;

// ---- POS printer: barcode alignment (or a position in dots) and text --------
constexpr std::int32_t PTR_BC_LEFT = -1;
constexpr std::int32_t PTR_BC_CENTER = -2;
constexpr std::int32_t PTR_BC_RIGHT = -3;
constexpr std::int32_t PTR_BC_TEXT_NONE = -11;
constexpr std::int32_t PTR_BC_TEXT_ABOVE = -12;
constexpr std::int32_t PTR_BC_TEXT_BELOW = -13;

// ---- POS printer: PrintBitmap and SetBitmap width and alignment (or a position in dots)
constexpr std::int32_t PTR_BM_ASIS = -11;
constexpr std::int32_t PTR_BM_LEFT = -1;
constexpr std::int32_t PTR_BM_CENTER = -2;
constexpr std::int32_t PTR_BM_RIGHT = -3;

// ---- POS printer: SetLogo locations, TransactionPrint and PageModePrint controls
constexpr std::int32_t PTR_L_TOP = 1;
constexpr std::int32_t PTR_L_BOTTOM = 2;
constexpr std::int32_t PTR_TP_TRANSACTION = 11;  // collect what follows
constexpr std::int32_t PTR_TP_NORMAL = 12;       // print what was collected
constexpr std::int32_t PTR_PM_PAGE_MODE = 1;
constexpr std::int32_t PTR_PM_PRINT_SAVE = 2;
constexpr std::int32_t PTR_PM_NORMAL = 3;
constexpr std::int32_t PTR_PM_CANCEL = 4;

// ---- DISPIDs of the events (_IOPOSPOSPrinterEvents, _IOPOSCashDrawerEvents) --
// An event sink's dispatch table answers these (opos_events.h declares the
// interfaces); the cash drawer fires only DirectIOEvent and StatusUpdateEvent.
constexpr std::int32_t DISPID_DIRECTIOEVENT = 2;       // (EventNumber, long* pData, BSTR* pString)
constexpr std::int32_t DISPID_ERROREVENT = 3;          // (ResultCode, ResultCodeExtended, ErrorLocus, long* pErrorResponse)
constexpr std::int32_t DISPID_OUTPUTCOMPLETEEVENT = 4; // (OutputID)
constexpr std::int32_t DISPID_STATUSUPDATEEVENT = 5;   // (Data)

}  // namespace opos
