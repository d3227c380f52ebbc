// CKPOSPrinterSO: the output methods, queued in asynchronous mode, and the
// synchronous operations that both modes run.
#include <string>

#include "oposkit/text.h"
#include "printerctl/so/pos_printer_so.h"

namespace printerctl {

using namespace kov::com;
using namespace oposkit;

// The 0 stored in *pRC tells only that the job was accepted; the outcome of the printing comes
// later from JQT, as an OutputComplete or an Error event. The list may hold at most six values,
// the size of PrinterJob::ints, and RunOperation reads them back by position.
void CKPOSPrinterSO::Queue(JobKind kind, BSTR text1, BSTR text2, std::initializer_list<std::int32_t> ints,
                           std::int32_t* pRC) {
    PrinterJob job;
    job.kind = kind;
    // The BSTRs belong to the caller, who may free them as soon as the method returns, while JQT
    // uses the job later. The job therefore needs copies of its own.
    job.text1 = ComBstr::Copy(text1);
    job.text2 = ComBstr::Copy(text2);
    std::size_t i = 0;
    // A bar code fills all six slots; a TransactionPrint fills two and the other four keep their
    // 0.
    for (std::int32_t v : ints) job.ints[i++] = v;
    jobs_.Enqueue(std::move(job));
    *pRC = SetResult(0, std::string());
}

// ---- interface methods ----------------------------------------------------------
HRESULT CKPOSPrinterSO::PrintNormal(std::int32_t Station, BSTR Data, std::int32_t* pRC) {
    // The HRESULT is S_OK on both paths, so a caller has to look at *pRC. In asynchronous mode the
    // device is not contacted here: JQT later calls the same SyncPrintNormal with the stored
    // values. The other output methods below that test Async() work the same way.
    if (Async()) {
        Queue(kJobPrintNormal, Data, nullptr, {Station}, pRC);
    } else {
        SyncPrintNormal(Station, Data, pRC);
    }
    return S_OK;
}

HRESULT CKPOSPrinterSO::PrintBarCode(std::int32_t Station, BSTR Data, std::int32_t Symbology, std::int32_t Height,
                                     std::int32_t Width, std::int32_t Alignment, std::int32_t TextPosition,
                                     std::int32_t* pRC) {
    if (Async()) {
        Queue(kJobPrintBarCode, Data, nullptr, {Station, Symbology, Height, Width, Alignment, TextPosition}, pRC);
    } else {
        SyncPrintBarCode(Station, Data, Symbology, Height, Width, Alignment, TextPosition, pRC);
    }
    return S_OK;
}

HRESULT CKPOSPrinterSO::PrintBitmap(std::int32_t Station, BSTR FileName, std::int32_t Width, std::int32_t Alignment,
                                    std::int32_t* pRC) {
    if (Async()) {
        // Only the file name is stored. Nothing here opens the file, so it still has to be in
        // place when the job reaches SyncPrintBitmap.
        Queue(kJobPrintBitmap, FileName, nullptr, {Station, Width, Alignment}, pRC);
    } else {
        SyncPrintBitmap(Station, FileName, Width, Alignment, pRC);
    }
    return S_OK;
}

HRESULT CKPOSPrinterSO::PrintMemoryBitmap(std::int32_t Station, BSTR Data, std::int32_t Type, std::int32_t Width,
                                          std::int32_t Alignment, std::int32_t* pRC) {
    if (Async()) {
        // The image travels as raw bytes inside the BSTR. Its byte length has to survive the copy
        // into the job, because SyncPrintMemoryBitmap takes the size from it.
        Queue(kJobPrintMemoryBitmap, Data, nullptr, {Station, Type, Width, Alignment}, pRC);
    } else {
        SyncPrintMemoryBitmap(Station, Data, Type, Width, Alignment, pRC);
    }
    return S_OK;
}

HRESULT CKPOSPrinterSO::TransactionPrint(std::int32_t Station, std::int32_t Control, std::int32_t* pRC) {
    if (Async()) {
        // The change of mode waits in the queue like other output, so it takes effect when JQT
        // reaches it, after the jobs queued before it. transaction_ keeps its old value until
        // then.
        Queue(kJobTransactionPrint, nullptr, nullptr, {Station, Control}, pRC);
    } else {
        SyncTransactionPrint(Station, Control, pRC);
    }
    return S_OK;
}

HRESULT CKPOSPrinterSO::PageModePrint(std::int32_t Control, std::int32_t* pRC) {
    if (Async()) {
        Queue(kJobPageModePrint, nullptr, nullptr, {Control}, pRC);
    } else {
        SyncPageModePrint(Control, pRC);
    }
    return S_OK;
}

// Queued whenever AsyncMode is set, whatever the caller left in pRC.
HRESULT CKPOSPrinterSO::CutPaper(std::int32_t Percentage, std::int32_t* pRC) {
    if (Async()) {
        Queue(kJobCutPaper, nullptr, nullptr, {Percentage}, pRC);
    } else {
        SyncCutPaper(Percentage, pRC);
    }
    return S_OK;
}

HRESULT CKPOSPrinterSO::MarkFeed(std::int32_t Type, std::int32_t* pRC) {
    if (Async()) {
        Queue(kJobMarkFeed, nullptr, nullptr, {Type}, pRC);
    } else {
        SyncMarkFeed(Type, pRC);
    }
    return S_OK;
}

HRESULT CKPOSPrinterSO::SetBitmap(std::int32_t BitmapNumber, std::int32_t, BSTR FileName, std::int32_t Width,
                                  std::int32_t Alignment, std::int32_t* pRC) {
    // Async() is not asked: the request goes out at once on the caller's thread, even while print
    // jobs are still waiting. SetLogo, ClearPrintArea and ValidateData do the same.
    std::string text;
    *pRC = SetResult(client_.PrintcoreSetBitmap(handle_, BitmapNumber, ToUtf8(FileName), Width, Alignment, &text), text);
    return S_OK;
}

HRESULT CKPOSPrinterSO::SetLogo(std::int32_t Location, BSTR Data, std::int32_t* pRC) {
    // The size sent is the number of UTF-8 bytes, not of characters: a single "é" is one unit in
    // the BSTR but two bytes here.
    const std::string data = ToUtf8(Data);
    std::string text;
    *pRC = SetResult(client_.PrintcoreSetLogo(handle_, Location, data.data(), data.size(), &text), text);
    return S_OK;
}

HRESULT CKPOSPrinterSO::ClearPrintArea(std::int32_t* pRC) {
    std::string text;
    *pRC = SetResult(client_.PrintcoreClearPrintArea(handle_, &text), text);
    return S_OK;
}

HRESULT CKPOSPrinterSO::ValidateData(std::int32_t, BSTR Data, std::int32_t* pRC) {
    const std::string data = ToUtf8(Data);
    std::string text;
    // The answer has three outcomes: 1 accepts the text, 0 rejects it and becomes OPOS_E_ILLEGAL
    // with the explanation, and another value means that the check itself did not come about.
    const std::int16_t valid = client_.PrintcoreValidateEscString(handle_, data.data(), data.size(), &text);
    if (valid == 1) {
        *pRC = SetResult(0, std::string());
    } else if (valid == 0) {
        *pRC = SetResult(OPOS_E_ILLEGAL, text);
    } else {
        *pRC = SetResult(OPOS_E_FAILURE, text);  // no answer: not a verdict on the text
    }
    return S_OK;
}

HRESULT CKPOSPrinterSO::PrintImmediate(std::int32_t, BSTR, std::int32_t* pRC) {
    // The refusal is delivered through pRC while the HRESULT stays S_OK, so a caller who tests
    // only the HRESULT does not notice it. The methods from here to DrawRuledLine answer this way
    // in both modes and put nothing in the queue.
    Unsupported(pRC);
    return S_OK;
}
HRESULT CKPOSPrinterSO::PrintTwoNormal(std::int32_t, BSTR, BSTR, std::int32_t* pRC) {
    Unsupported(pRC);
    return S_OK;
}
HRESULT CKPOSPrinterSO::RotatePrint(std::int32_t, std::int32_t, std::int32_t* pRC) {
    Unsupported(pRC);
    return S_OK;
}
HRESULT CKPOSPrinterSO::BeginInsertion(std::int32_t, std::int32_t* pRC) {
    Unsupported(pRC);
    return S_OK;
}
HRESULT CKPOSPrinterSO::BeginRemoval(std::int32_t, std::int32_t* pRC) {
    Unsupported(pRC);
    return S_OK;
}
HRESULT CKPOSPrinterSO::EndInsertion(std::int32_t* pRC) {
    Unsupported(pRC);
    return S_OK;
}
HRESULT CKPOSPrinterSO::EndRemoval(std::int32_t* pRC) {
    Unsupported(pRC);
    return S_OK;
}
HRESULT CKPOSPrinterSO::ChangePrintSide(std::int32_t, std::int32_t* pRC) {
    Unsupported(pRC);
    return S_OK;
}
HRESULT CKPOSPrinterSO::ResetStatistics(BSTR, std::int32_t* pRC) {
    Unsupported(pRC);
    return S_OK;
}
HRESULT CKPOSPrinterSO::RetrieveStatistics(BSTR*, std::int32_t* pRC) {
    Unsupported(pRC);  // the buffer is not written
    return S_OK;
}
HRESULT CKPOSPrinterSO::UpdateStatistics(BSTR, std::int32_t* pRC) {
    Unsupported(pRC);
    return S_OK;
}
HRESULT CKPOSPrinterSO::DrawRuledLine(std::int32_t, BSTR, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                      std::int32_t* pRC) {
    Unsupported(pRC);
    return S_OK;
}

// ---- synchronous operations ----------------------------------------------------------
void CKPOSPrinterSO::SyncCutPaper(std::int32_t percentage, std::int32_t* rc) {
    std::string text;
    *rc = SetExtendedResult(client_.PrintcoreCutPaper(handle_, percentage, &text), text);
}

void CKPOSPrinterSO::SyncMarkFeed(std::int32_t type, std::int32_t* rc) {
    std::string text;
    *rc = SetExtendedResult(client_.PrintcoreMarkFeed(handle_, type, &text), text);
}

void CKPOSPrinterSO::SyncPrintBarCode(std::int32_t, BSTR data, std::int32_t symbology, std::int32_t height,
                                      std::int32_t width, std::int32_t alignment, std::int32_t textPosition,
                                      std::int32_t* rc) {
    // Both the application's thread and JQT come through here. Holding the lock over the request
    // and the recording of its result keeps one operation's outcome from mixing with that of
    // another operation that takes the same lock.
    std::lock_guard<RecursiveMutex> guard(lock_);
    const std::string utf8 = ToUtf8(data);
    // A detailed error code that this request can return beside its result. It starts at 0, so a
    // request that leaves it alone records no detail.
    std::int32_t extended = 0;
    std::string text;
    const std::int32_t result = client_.PrintcorePrintBarcode(handle_, utf8.data(), utf8.size(), symbology, height,
                                                              width, alignment, textPosition, &extended, &text);
    *rc = SetExtendedResult(result, text, extended);
}

void CKPOSPrinterSO::SyncPrintBitmap(std::int32_t, BSTR file, std::int32_t width, std::int32_t alignment,
                                     std::int32_t* rc) {
    std::lock_guard<RecursiveMutex> guard(lock_);
    std::string text;
    *rc = SetExtendedResult(client_.PrintcorePrintBitmap(handle_, ToUtf8(file), width, alignment, &text), text);
}

void CKPOSPrinterSO::SyncPrintMemoryBitmap(std::int32_t, BSTR data, std::int32_t type, std::int32_t width,
                                           std::int32_t alignment, std::int32_t* rc) {
    std::lock_guard<RecursiveMutex> guard(lock_);
    // The data is not passed through ToUtf8, which would change the image. SysStringByteLen counts
    // bytes, so an image of 1001 bytes is sent whole, where SysStringLen would count 500
    // characters; a null BSTR counts as 0.
    std::string text;
    // raw bytes, as many as the BSTR holds
    *rc = SetExtendedResult(client_.PrintcorePrintMemoryBitmap(handle_, reinterpret_cast<const char*>(data),
                                                               SysStringByteLen(data), type, width, alignment, &text),
                            text);
}

void CKPOSPrinterSO::SyncPrintNormal(std::int32_t, BSTR data, std::int32_t* rc) {
    std::lock_guard<RecursiveMutex> guard(lock_);
    const std::string utf8 = ToUtf8(data);
    std::int32_t extended = 0;
    std::string text;
    const std::int32_t result = client_.PrintcorePrintNormal(handle_, utf8.data(), utf8.size(), &extended, &text);
    *rc = SetExtendedResult(result, text, extended);
}

void CKPOSPrinterSO::SyncPrintTwoNormal(std::int32_t, BSTR, BSTR, std::int32_t* rc) {
    std::lock_guard<RecursiveMutex> guard(lock_);
    Unsupported(rc);
}

void CKPOSPrinterSO::SyncRotatePrint(std::int32_t, std::int32_t, std::int32_t* rc) {
    std::lock_guard<RecursiveMutex> guard(lock_);
    Unsupported(rc);
}

void CKPOSPrinterSO::SyncTransactionPrint(std::int32_t, std::int32_t control, std::int32_t* rc) {
    std::lock_guard<RecursiveMutex> guard(lock_);
    std::string text;
    const std::int32_t result = client_.PrintcoreTransactionPrint(handle_, control, &text);
    // transaction_ follows the device: a refused request leaves it as it was. Otherwise OutputIDs
    // and OutputComplete reports would be handled for a mode the printer is not in.
    if (result != 0) {
        *rc = SetExtendedResult(result, text);
        return;
    }
    // A control value other than these two leaves the mode unchanged, even when the request
    // succeeded.
    if (control == PTR_TP_TRANSACTION) transaction_ = true;
    if (control == PTR_TP_NORMAL) transaction_ = false;
    *rc = SetResult(0, std::string());
}

void CKPOSPrinterSO::SyncPageModePrint(std::int32_t control, std::int32_t* rc) {
    std::lock_guard<RecursiveMutex> guard(lock_);
    std::string text;
    *rc = SetExtendedResult(client_.PrintcorePageModePrint(handle_, control, &text), text);
}

}  // namespace printerctl
