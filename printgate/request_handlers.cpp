#include "printgate/request_handlers.h"

#include <exception>
#include <string>

#include <google/protobuf/unknown_field_set.h>

namespace printgate {

namespace request_handlers_detail {

// Arguments that did not arrive are taken as absent: 0, false, empty text.
// The handlers never read past the fields of a request.
uint32_t U32(const Params& r, int i) { return i < r.uint32param_size() ? r.uint32param(i) : 0u; }
int32_t I32(const Params& r, int i) { return i < r.int32param_size() ? r.int32param(i) : 0; }
bool Bool(const Params& r, int i) { return i < r.boolparam_size() ? r.boolparam(i) : false; }
std::string Str(const Params& r, int i) { return i < r.strparam_size() ? r.strparam(i) : std::string(); }
bool HasStr(const Params& r) { return r.strparam_size() > 0; }
// The engine's texts and paths (UTF-8, up to the first NUL).
CQnString Text(const Params& r, int i) { return CQnString(Str(r, i).c_str()); }
CQnFilePath FilePath(const Params& r) { return CQnFilePath(Text(r, 0), CQnFilePath::kKindFile); }

// The value of field 1 when the parser kept it aside as an unknown enum value.
bool UnknownCommand(const Params& r, uint64_t& value) {
    const auto& unknown = r.GetReflection()->GetUnknownFields(r);
    for (int i = 0; i < unknown.field_count(); ++i) {
        const auto& f = unknown.field(i);
        if (f.number() == Params::kCmdFieldNumber && f.type() == google::protobuf::UnknownField::TYPE_VARINT) {
            value = f.varint();
            return true;
        }
    }
    return false;
}

// A reply carrying the call's result and the engine's error text.
Params WithText(int32_t code, const std::string& errorText) {
    Params reply;
    reply.set_errorcode(code);
    reply.set_errortext(errorText);
    return reply;
}

Params CodeOnly(int32_t code) {
    Params reply;
    reply.set_errorcode(code);
    return reply;
}

const char kHandleOutOfRange[] = "invalid instance handle";

}  // namespace request_handlers_detail

namespace rhd = request_handlers_detail;

UposPrinterRequestHandlers::UposPrinterRequestHandlers(PrintgateEngine& engine, PrintgateFramework& framework)
    : engine_(engine), framework_(framework) {}

UposPrinterRequestHandlers::~UposPrinterRequestHandlers() { ReleaseTraceWriter(); }

Params UposPrinterRequestHandlers::ErrorReply(int32_t code, const std::string& text) {
    return rhd::WithText(code, text);
}

Params UposPrinterRequestHandlers::HandleBody(const void* data, std::size_t size, bool& exitRequested) {
    exitRequested = false;
    try {
        Params request;
        if (size > static_cast<std::size_t>(INT32_MAX) || !request.ParseFromArray(data, static_cast<int>(size))) {
            return ErrorReply(kResultIllegal, "request is not a valid Params message");
        }
        if (!request.has_cmd()) {
            uint64_t value = 0;
            if (rhd::UnknownCommand(request, value)) {
                return ErrorReply(kResultIllegal, "unknown command " + std::to_string(value));
            }
            return ErrorReply(kResultIllegal, "request carries no command");
        }
        return Dispatch(request, exitRequested);
    } catch (const std::exception& e) {
        return ErrorReply(kResultFailure, e.what());
    } catch (...) {
        return ErrorReply(kResultFailure, "unknown exception");
    }
}

void UposPrinterRequestHandlers::ReleaseTraceWriter() {
    std::unique_ptr<PrintgateTraceWriter> writer = std::move(traceWriter_);
    if (writer) writer->Close();
}

Params UposPrinterRequestHandlers::ConfigValueSet(const Params& r) {
    if (r.strparam_size() < 3) {
        return ErrorReply(kResultIllegal, "ConfigValueSet needs section, key and value");
    }
    return rhd::CodeOnly(framework_.ConfigSetString(r.strparam(0), r.strparam(1), r.strparam(2), 0));
}

Params UposPrinterRequestHandlers::TrcPut(const Params& r) {
    if (!traceWriter_) return rhd::CodeOnly(kTraceNoWriter);
    if (!rhd::HasStr(r)) return rhd::CodeOnly(kTraceNoText);
    return rhd::CodeOnly(traceWriter_->Write(rhd::U32(r, 0), r.strparam(0), rhd::U32(r, 1), rhd::U32(r, 2)));
}

Params UposPrinterRequestHandlers::Init() {
    // The engine is already started for another client: count this one too.
    if (initCount_ > 0) {
        ++initCount_;
        return rhd::CodeOnly(kResultSuccess);
    }
    const int32_t result = engine_.Init();
    if (result == kResultSuccess) {
        initCount_ = 1;
        std::unique_ptr<PrintgateTraceWriter> writer = framework_.CreateTraceWriter();
        ReleaseTraceWriter();
        if (writer && writer->OpenLocalDebugTraceBuffer() == kTraceBufferOpened) {
            traceWriter_ = std::move(writer);
            traceWriter_->WriteRaw(kInitTraceSeverity, kInitTraceRecord, sizeof(kInitTraceRecord) - 1,
                                   kInitTraceSourceId, kInitTraceLine);
        }
    }
    return rhd::CodeOnly(result);
}

Params UposPrinterRequestHandlers::Exit(bool& exitRequested) {
    // Other clients still use the engine: answer this one and keep serving.
    if (initCount_ > 1) {
        --initCount_;
        return rhd::CodeOnly(kResultSuccess);
    }
    initCount_ = 0;
    exitRequested = true;
    ReleaseTraceWriter();
    return rhd::CodeOnly(engine_.Exit());
}

void UposPrinterRequestHandlers::TraceServiceLine(const std::string& text) {
    if (traceWriter_) traceWriter_->Write(kInitTraceSeverity, text, kInitTraceSourceId, 0);
}

Params UposPrinterRequestHandlers::Dispatch(const Params& r, bool& exitRequested) {
    using JposprinterZMQ::CmdTypePrn;
    exitRequested = false;
    uint32_t h = r.has_insthdl() ? r.insthdl() : 0u;
    CQnString err;
    Params reply;
    int32_t result = kResultFieldMissing;

    switch (r.cmd()) {
        case JposprinterZMQ::PrintcoreConfigValueSet:
            return ConfigValueSet(r);
        case JposprinterZMQ::PrintcoreTrcPut:
            return TrcPut(r);
        case JposprinterZMQ::PrintcoreOptionalPreInit:
            return rhd::CodeOnly(engine_.OptionalPreInit(rhd::Text(r, 0)));
        case JposprinterZMQ::PrintcoreInit:
            return Init();
        case JposprinterZMQ::PrintcoreExit:
            return Exit(exitRequested);
        case JposprinterZMQ::PrintcoreOpen:
            result = engine_.Open(rhd::Text(r, 0), &h, err);
            reply.set_insthdl(h);
            break;
        case JposprinterZMQ::PrintcoreClose:
            result = engine_.Close(&h, err);
            reply.set_insthdl(h);
            break;
        case JposprinterZMQ::PrintcoreClaim:
            result = engine_.Claim(&h, rhd::U32(r, 0), err);
            break;
        case JposprinterZMQ::PrintcoreReleaseDevice:
            result = engine_.ReleaseDevice(&h, err);
            break;
        case JposprinterZMQ::PrintcoreUpdateFirmware:
            if (rhd::HasStr(r)) {
                try {
                    const CQnFilePath path = rhd::FilePath(r);
                    result = engine_.UpdateFirmware(&h, path, err);
                } catch (...) {
                    result = kResultIllegal;
                }
            }
            break;
        case JposprinterZMQ::PrintcoreGetRecEmpty: {
            bool paperOut = false, noLabel = false;
            result = engine_.GetRecEmpty(&h, paperOut, err, noLabel);
            if (result != kResultSuccess) {
                paperOut = true;
                noLabel = false;
            }
            reply.add_boolparam(paperOut);
            reply.add_boolparam(noLabel);
            break;
        }
        case JposprinterZMQ::PrintcoreGetCoverOpen: {
            bool coverOpen = false;
            result = engine_.GetCoverOpen(&h, coverOpen, err);
            // The engine does not set the flag on every failure: never report a stale value.
            if (result != kResultSuccess) coverOpen = false;
            reply.add_boolparam(coverOpen);
            break;
        }
        case JposprinterZMQ::PrintcoreGetRecEmptyAndCoverOpen: {
            bool paperOut = false, noLabel = false, coverOpen = false;
            result = engine_.GetRecEmptyAndCoverOpen(&h, paperOut, err, noLabel, coverOpen);
            if (result != kResultSuccess) {
                paperOut = true;
                noLabel = false;
                coverOpen = false;
            }
            reply.add_boolparam(paperOut);
            reply.add_boolparam(noLabel);
            reply.add_boolparam(coverOpen);
            break;
        }
        case JposprinterZMQ::PrintcoreGetRecNearEnd: {
            bool nearEnd = false;
            result = engine_.GetRecNearEnd(&h, nearEnd, err);
            if (result != kResultSuccess) nearEnd = false;
            reply.add_boolparam(nearEnd);
            break;
        }
        case JposprinterZMQ::PrintcoreSetBitmap:
            if (rhd::HasStr(r)) {
                try {
                    const CQnFilePath path = rhd::FilePath(r);
                    result = engine_.SetBitmap(&h, rhd::U32(r, 0), path, static_cast<int32_t>(rhd::U32(r, 1)),
                                               static_cast<int32_t>(rhd::U32(r, 2)), err);
                } catch (...) {
                    result = kResultIllegal;
                }
            }
            break;
        case JposprinterZMQ::PrintcorePrintBitmap:
            if (rhd::HasStr(r)) {
                try {
                    const CQnFilePath path = rhd::FilePath(r);
                    result = engine_.PrintBitmap(&h, path, rhd::U32(r, 0), rhd::U32(r, 1), err);
                } catch (...) {
                    result = kResultIllegal;
                }
            }
            break;
        case JposprinterZMQ::PrintcorePrintBarcode: {
            int32_t extended = 0;
            if (r.has_buffer()) {
                result = engine_.PrintBarcode(&h, r.buffer().c_str(), 0, static_cast<int32_t>(rhd::U32(r, 0)),
                                              rhd::U32(r, 1), rhd::U32(r, 2), static_cast<int32_t>(rhd::U32(r, 3)),
                                              static_cast<int32_t>(rhd::U32(r, 4)), &extended, err);
            }
            reply.add_int32param(extended);
            break;
        }
        case JposprinterZMQ::PrintcoreValidateEscString: {
            bool valid = false;
            if (r.has_buffer()) {
                valid = engine_.ValidateEscString(&h, r.buffer().c_str(), 0, err);
                result = kResultSuccess;
            }
            reply.add_boolparam(valid);
            break;
        }
        case JposprinterZMQ::PrintcoreSetLogo:
            if (r.has_buffer()) {
                result = engine_.SetLogo(&h, static_cast<int32_t>(rhd::U32(r, 0)), r.buffer().c_str(), 0, err);
            }
            break;
        case JposprinterZMQ::PrintcorePrintNormal: {
            int32_t extended = 0;
            if (r.has_buffer()) result = engine_.PrintNormal(&h, r.buffer().c_str(), 0, &extended, err);
            reply.add_int32param(extended);
            break;
        }
        case JposprinterZMQ::PrintcoreCheckHealth: {
            bool healthy = false;
            result = engine_.CheckHealth(&h, static_cast<int32_t>(rhd::U32(r, 0)), healthy, err);
            reply.add_boolparam(healthy);
            break;
        }
        case JposprinterZMQ::PrintcoreCompareFirmwareVersion: {
            uint8_t comparison = 0;
            if (rhd::HasStr(r)) {
                const CQnFilePath path = rhd::FilePath(r);
                result = engine_.CompareFirmwareVersion(&h, path, comparison, err);
            }
            reply.add_uint32param(comparison);
            break;
        }
        case JposprinterZMQ::PrintcoreDirectIO: {
            int32_t command = static_cast<int32_t>(rhd::U32(r, 0));
            int32_t data = static_cast<int32_t>(rhd::U32(r, 1));
            CQnString text = rhd::Text(r, 0);
            if (rhd::HasStr(r)) result = engine_.DirectIO(&h, &command, &data, text, err);
            reply.add_uint32param(static_cast<uint32_t>(data));
            reply.add_strparam(text.GetText());
            break;
        }
        case JposprinterZMQ::PrintcorePageModePrint:
            result = engine_.PageModePrint(&h, rhd::I32(r, 0), err);
            break;
        case JposprinterZMQ::PrintcoreGetFontTypefaceList: {
            CQnString list;
            result = engine_.GetFontTypefaceList(&h, list);
            reply.add_strparam(list.GetText());
            break;
        }
        case JposprinterZMQ::PrintcoreTest:
            if (rhd::HasStr(r)) result = engine_.Test(&h, rhd::Text(r, 0));
            return rhd::CodeOnly(result);
        case JposprinterZMQ::PrintcoreClearPrintArea:
            result = engine_.ClearPrintArea(&h, err);
            break;
        case JposprinterZMQ::PrintcoreGetDeviceEnabled: {
            bool enabled = false;
            result = engine_.GetDeviceEnabled(&h, enabled, err);
            if (result != kResultSuccess) enabled = false;
            reply.add_boolparam(enabled);
            break;
        }
        case JposprinterZMQ::PrintcoreSetDeviceEnabled:
            result = engine_.SetDeviceEnabled(&h, rhd::Bool(r, 0), err);
            break;
        case JposprinterZMQ::PrintcoreGetState: {
            int32_t state = 0;
            result = engine_.GetState(&h, state, err);
            reply.add_uint32param(static_cast<uint32_t>(state));
            break;
        }
        case JposprinterZMQ::PrintcoreGetCheckHealthText: {
            CQnString text;
            if (h >= kInstanceCount) {
                result = kResultClosed;
                err = rhd::kHandleOutOfRange;
            } else {
                result = engine_.GetCheckHealthText(&h, text);
            }
            reply.add_strparam(text.GetText());
            break;
        }
        case JposprinterZMQ::PrintcoreTransactionPrint:
            result = engine_.TransactionPrint(&h, static_cast<int32_t>(rhd::U32(r, 0)), err);
            break;
        case JposprinterZMQ::PrintcoreGetRecLineChars: {
            int32_t characters = 0;
            result = engine_.GetRecLineChars(&h, characters, err);
            reply.add_uint32param(static_cast<uint32_t>(characters));
            break;
        }
        case JposprinterZMQ::PrintcoreSetRecLineChars:
            if (h >= kInstanceCount) {
                result = kResultClosed;
                err = rhd::kHandleOutOfRange;
            } else {
                result = engine_.SetRecLineChars(&h, static_cast<int32_t>(rhd::U32(r, 0)), err);
            }
            break;
        case JposprinterZMQ::PrintcoreGetRecLineCharsList: {
            CQnString list;
            if (h >= kInstanceCount) {
                result = kResultClosed;
                err = rhd::kHandleOutOfRange;
            } else {
                result = engine_.GetRecLineCharsList(&h, list);
            }
            reply.add_strparam(list.GetText());
            break;
        }
        case JposprinterZMQ::PrintcoreGetClaimed: {
            bool claimed = false;
            result = engine_.GetClaimed(&h, claimed, err);
            if (result != kResultSuccess) claimed = false;
            reply.add_boolparam(claimed);
            break;
        }
        case JposprinterZMQ::PrintcoreGetRecLinesToPaperCut: {
            uint32_t lines = 0;
            result = engine_.GetRecLinesToPaperCut(&h, lines, err);
            reply.add_uint32param(lines);
            break;
        }
        case JposprinterZMQ::PrintcoreGetPageModeVerticalPosition: {
            int32_t position = 0;
            result = engine_.GetPageModeVerticalPosition(&h, position, err);
            reply.add_int32param(position);
            break;
        }
        case JposprinterZMQ::PrintcoreSetPageModeVerticalPosition:
            result = engine_.SetPageModeVerticalPosition(&h, rhd::I32(r, 0), err);
            break;
        case JposprinterZMQ::PrintcoreAsyncMode: {
            const bool mode = rhd::Bool(r, 0);
            if (h >= kInstanceCount) {
                result = kResultClosed;
                err = rhd::kHandleOutOfRange;
            } else {
                result = engine_.AsyncMode(&h, mode, err);
            }
            reply.add_boolparam(mode);
            break;
        }
        case JposprinterZMQ::PrintcoreGetMsSinceBoot:
            reply.add_uint64param(engine_.GetMsSinceBoot());
            reply.set_errorcode(kResultSuccess);
            return reply;
        case JposprinterZMQ::PrintcoreGetNsSinceBoot:
            reply.add_uint64param(engine_.GetNsSinceBoot());
            reply.set_errorcode(kResultSuccess);
            return reply;
        case JposprinterZMQ::PrintcoreMarkFeed:
            result = kResultSuccess;
            break;
        case JposprinterZMQ::PrintcoreGetPhysicalDeviceDescription:
            reply.add_strparam(std::string());
            result = kResultSuccess;
            break;
        case JposprinterZMQ::PrintcorePrintMemoryBitmap:
            // The whole buffer is the bitmap (it may hold NUL bytes); its
            // stated size must match what arrived.
            if (!r.has_buffer() || r.uint32param_size() < 1 || r.uint32param(0) != r.buffer().size()) {
                result = kResultIllegal;
                err = ("bitmap size " + std::to_string(rhd::U32(r, 0)) + " does not match the " +
                       std::to_string(r.buffer().size()) + " bytes of buffer")
                          .c_str();
            } else {
                result = engine_.PrintMemoryBitmap(&h, reinterpret_cast<const uint8_t*>(r.buffer().data()),
                                                   r.uint32param(0), rhd::U32(r, 1), rhd::U32(r, 2),
                                                   rhd::U32(r, 3), err);
            }
            break;
        case JposprinterZMQ::PrintcoreCutPaper:
            result = engine_.FeedAndCutPaper(&h, static_cast<int32_t>(rhd::U32(r, 0)), 0, err);
            break;
        default:
            return ErrorReply(kResultIllegal, "unknown command " + std::to_string(static_cast<int>(r.cmd())));
    }
    reply.set_errortext(err.GetText());
    reply.set_errorcode(result);
    return reply;
}

}  // namespace printgate
