#include "printgate/request_handlers.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include "platform/reqserver/reply_strings.h"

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

// One command's call: the request, the handle it names (0 when none), the
// engine's error text and the result (-1 until the engine answers).
struct Call {
    explicit Call(const Params& r) : request(r), handle(r.has_insthdl() ? r.insthdl() : 0u) {}
    const Params& request;
    uint32_t handle;
    CQnString err;
    int32_t result = kResultFieldMissing;
};
template <class Slot>
Call& CallOf(Call& call) { return call; }

// An out-slot adds its value as element N of its field; the table lists the
// slots of one field in the order of their elements.
inline void AtElement(int size, int n) {
    if (size != n) throw std::logic_error("reply slot " + std::to_string(n) + " out of order");
}

// The rules a command of the table may carry.
namespace slots {

constexpr int kRefuseHandleOutOfRange = 1;  // a handle of 20 or more answers 101 without the engine
constexpr int kNoErrorText = 2;             // the reply carries errorCode (and out-slots) only
constexpr int kIllegalOnThrow = 4;          // an exception of the path or the engine answers 106

// The slots of the table: what the engine receives (Args), whether the
// request carries what the command needs (Present), what the reply carries
// (Reply).
struct Slot {
    static bool Present(const Params&) { return true; }
    void Reply(const Call&, Params&) const {}
};
struct Handle : Slot {
    explicit Handle(Call& c) : call(c) {}
    std::tuple<uint32_t*> Args() { return {&call.handle}; }
    Call& call;
};
struct HandleBack : Handle {
    using Handle::Handle;
    void Reply(const Call& c, Params& reply) const { reply.set_insthdl(c.handle); }
};
using HandleOut = HandleBack;
struct Err : Slot {
    explicit Err(Call& c) : call(c) {}
    std::tuple<CQnString&> Args() { return {call.err}; }
    Call& call;
};
struct NoErr : Slot {
    explicit NoErr(Call&) {}
    std::tuple<> Args() { return {}; }
};
template <class T>
struct Value : Slot {
    explicit Value(T v) : value(v) {}
    std::tuple<T> Args() { return {value}; }
    T value;
};
template <int N>
struct U32In : Value<uint32_t> {
    explicit U32In(Call& c) : Value(U32(c.request, N)) {}
};
template <int N>
struct I32OfU32 : Value<int32_t> {
    explicit I32OfU32(Call& c) : Value(static_cast<int32_t>(U32(c.request, N))) {}
};
template <int N>
struct I32In : Value<int32_t> {
    explicit I32In(Call& c) : Value(I32(c.request, N)) {}
};
template <int N>
struct BoolIn : Value<bool> {
    explicit BoolIn(Call& c) : Value(Bool(c.request, N)) {}
};
// The repeated fields of a reply that out-slots add to.
struct BoolField {
    static int Size(const Params& r) { return r.boolparam_size(); }
    static void Add(Params& r, bool v) { r.add_boolparam(v); }
};
struct I32Field {
    static int Size(const Params& r) { return r.int32param_size(); }
    static void Add(Params& r, int32_t v) { r.add_int32param(v); }
};
struct U32Field {
    static int Size(const Params& r) { return r.uint32param_size(); }
    template <class T>
    static void Add(Params& r, T v) { r.add_uint32param(static_cast<uint32_t>(v)); }
};
struct StrField {
    static int Size(const Params& r) { return r.strparam_size(); }
    static void Add(Params& r, const CQnString& v) { r.add_strparam(v.GetText()); }
};
// A slot whose value the reply carries as element N of Field.
template <class Base, class Field, int N>
struct Replied : Base {
    using Base::Base;
    void Reply(const Call&, Params& reply) const {
        AtElement(Field::Size(reply), N);
        Field::Add(reply, this->value);
    }
};

template <int N>
using BoolEcho = Replied<BoolIn<N>, BoolField, N>;
struct BytesLength : Value<uint32_t> {
    explicit BytesLength(Call&) : Value(0) {}  // the engine measures the text up to its first NUL
};
using NoLines = BytesLength;
struct BytesData : Value<const char*> {
    explicit BytesData(Call& c) : Value(c.request.buffer().c_str()) {}
    static bool Present(const Params& r) { return r.has_buffer(); }
};
template <int N>
struct TextIn : Slot {
    explicit TextIn(Call& c) : value(Text(c.request, N)) {}
    std::tuple<CQnString&> Args() { return {value}; }
    CQnString value;
};
template <int N>
struct TextNeeded : TextIn<N> {
    using TextIn<N>::TextIn;
    static bool Present(const Params& r) { return r.strparam_size() > N; }
};
template <int N>
using TextInOut = Replied<TextNeeded<N>, StrField, N>;
// The path is made when the engine is called (it may throw: see kIllegalOnThrow).
struct PathNeeded : Slot {
    explicit PathNeeded(Call& c) : request(c.request) {}
    static bool Present(const Params& r) { return HasStr(r); }
    std::tuple<const CQnFilePath&> Args() { return {path.emplace(FilePath(request))}; }
    const Params& request;
    std::optional<CQnFilePath> path;
};
template <int N>
struct I32PtrIn : Slot {
    explicit I32PtrIn(Call& c) : value(static_cast<int32_t>(U32(c.request, N))) {}
    std::tuple<int32_t*> Args() { return {&value}; }
    int32_t value;
};
template <int N, int M>
using I32InOut = Replied<I32PtrIn<N>, U32Field, M>;
// An out-value of the engine, from T{} on.
template <class T>
struct Out : Slot {
    explicit Out(Call&) {}
    std::tuple<T&> Args() { return {value}; }
    T value{};
};
template <int N>
using BoolOut = Replied<Out<bool>, BoolField, N>;
// The engine does not set every flag on every failure: a failed call reports OnFailure.
template <int N, bool OnFailure>
struct BoolOutOr : Out<bool> {
    using Out::Out;
    void Reply(const Call& c, Params& reply) const {
        AtElement(reply.boolparam_size(), N);
        reply.add_boolparam(c.result == kResultSuccess ? value : OnFailure);
    }
};
template <int N>
using I32RefOut = Replied<Out<int32_t>, I32Field, N>;
template <int N>
struct I32PtrOut : I32RefOut<N> {
    using I32RefOut<N>::I32RefOut;
    std::tuple<int32_t*> Args() { return {&this->value}; }
};
template <int N>
using I32OutU32 = Replied<Out<int32_t>, U32Field, N>;
template <int N>
using U32Out = Replied<Out<uint32_t>, U32Field, N>;
template <int N>
using ByteOut = Replied<Out<uint8_t>, U32Field, N>;
template <int N>
using TextOut = Replied<Out<CQnString>, StrField, N>;
// What the client does with the reply does not concern printgate.
template <class S>
using Untaken = S;
template <class S>
using SuccessOnly = S;

}  // namespace slots

}  // namespace request_handlers_detail

namespace rhd = request_handlers_detail;

UposPrinterRequestHandlers::UposPrinterRequestHandlers(PrintgateEngine& engine, PrintgateFramework& framework)
    : engine_(engine), framework_(framework) {}

UposPrinterRequestHandlers::~UposPrinterRequestHandlers() { ReleaseTraceWriter(); }

Params UposPrinterRequestHandlers::ErrorReply(int32_t code, const std::string& text) {
    return rhd::WithText(code, text);
}

Params UposPrinterRequestHandlers::HandleBody(const void* data, std::size_t size, bool& exitRequested) {
    Params reply = Answer(data, size, exitRequested);
    kov::reqserver::RepairStringFields(reply);
    return reply;
}

Params UposPrinterRequestHandlers::Answer(const void* data, std::size_t size, bool& exitRequested) {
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

Params UposPrinterRequestHandlers::ConfigValueSet(const Params& r, bool&) {
    if (r.strparam_size() < 3) {
        return ErrorReply(kResultIllegal, "ConfigValueSet needs section, key and value");
    }
    return rhd::CodeOnly(framework_.ConfigSetString(r.strparam(0), r.strparam(1), r.strparam(2), 0));
}

Params UposPrinterRequestHandlers::TrcPut(const Params& r, bool&) {
    if (!traceWriter_) return rhd::CodeOnly(kTraceNoWriter);
    if (!rhd::HasStr(r)) return rhd::CodeOnly(kTraceNoText);
    return rhd::CodeOnly(traceWriter_->Write(rhd::U32(r, 0), r.strparam(0), rhd::U32(r, 1), rhd::U32(r, 2)));
}

Params UposPrinterRequestHandlers::Init(const Params&, bool&) {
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

Params UposPrinterRequestHandlers::Exit(const Params&, bool& exitRequested) {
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

// The engine answers whether the text is valid, not a result: the call itself is the success.
Params UposPrinterRequestHandlers::ValidateEscString(const Params& r, bool&) {
    rhd::Call call(r);
    bool valid = false;
    if (r.has_buffer()) {
        valid = engine_.ValidateEscString(&call.handle, r.buffer().c_str(), 0, call.err);
        call.result = kResultSuccess;
    }
    Params reply = rhd::WithText(call.result, call.err.GetText());
    reply.add_boolparam(valid);
    return reply;
}

// The clocks: the value and errorCode, no error text.
Params UposPrinterRequestHandlers::SinceBoot(uint64_t value) {
    Params reply;
    reply.add_uint64param(value);
    reply.set_errorcode(kResultSuccess);
    return reply;
}
Params UposPrinterRequestHandlers::GetMsSinceBoot(const Params&, bool&) { return SinceBoot(engine_.GetMsSinceBoot()); }
Params UposPrinterRequestHandlers::GetNsSinceBoot(const Params&, bool&) { return SinceBoot(engine_.GetNsSinceBoot()); }

// Accepted without calling the engine.
Params UposPrinterRequestHandlers::MarkFeed(const Params&, bool&) { return rhd::WithText(kResultSuccess, ""); }

// The device has no description of its own: an empty one.
Params UposPrinterRequestHandlers::GetPhysicalDeviceDescription(const Params&, bool&) {
    Params reply = rhd::WithText(kResultSuccess, "");
    reply.add_strparam(std::string());
    return reply;
}

// The whole buffer is the bitmap (it may hold NUL bytes); its stated size
// must match what arrived.
Params UposPrinterRequestHandlers::PrintMemoryBitmap(const Params& r, bool&) {
    rhd::Call call(r);
    if (!r.has_buffer() || r.uint32param_size() < 1 || r.uint32param(0) != r.buffer().size()) {
        call.result = kResultIllegal;
        call.err = ("bitmap size " + std::to_string(rhd::U32(r, 0)) + " does not match the " +
                    std::to_string(r.buffer().size()) + " bytes of buffer")
                       .c_str();
    } else {
        call.result = engine_.PrintMemoryBitmap(&call.handle, reinterpret_cast<const uint8_t*>(r.buffer().data()),
                                                r.uint32param(0), rhd::U32(r, 1), rhd::U32(r, 2), rhd::U32(r, 3),
                                                call.err);
    }
    return rhd::WithText(call.result, call.err.GetText());
}

void UposPrinterRequestHandlers::TraceServiceLine(const std::string& text) {
    if (traceWriter_) traceWriter_->Write(kInitTraceSeverity, text, kInitTraceSourceId, 0);
}

// The generic command: the slots are read from the request (none of them
// throws), the rules and the needed slots decide whether the engine is
// called, and every slot then adds what it returns to the reply.
template <auto Operation, int Rules, class... Slots>
Params UposPrinterRequestHandlers::CallEngine(const Params& r, bool&) {
    rhd::Call call(r);
    std::tuple<Slots...> bound(rhd::CallOf<Slots>(call)...);
    const auto run = [&] {
        call.result = std::apply(
            [&](auto&&... a) { return (engine_.*Operation)(std::forward<decltype(a)>(a)...); },
            std::apply([](auto&... s) { return std::tuple_cat(s.Args()...); }, bound));
    };
    if ((Rules & rhd::slots::kRefuseHandleOutOfRange) != 0 && call.handle >= kInstanceCount) {
        call.result = kResultClosed;
        call.err = rhd::kHandleOutOfRange;
    } else if ((Slots::Present(r) && ...)) {
        if constexpr ((Rules & rhd::slots::kIllegalOnThrow) != 0) {
            try {
                run();
            } catch (...) {
                call.result = kResultIllegal;
            }
        } else {
            run();
        }
    }
    Params reply;
    std::apply([&](const auto&... s) { (s.Reply(call, reply), ...); }, bound);
    if constexpr ((Rules & rhd::slots::kNoErrorText) == 0) reply.set_errortext(call.err.GetText());
    reply.set_errorcode(call.result);
    return reply;
}

namespace request_handlers_detail {
#define PRINTGATE_NUMBER_OF(name, number, ...) \
    static_assert(JposprinterZMQ::Printcore##name == (number), "Printcore" #name " is numbered " #number);
KOV_PRINTER_COMMANDS(PRINTGATE_NUMBER_OF, PRINTGATE_NUMBER_OF, PRINTGATE_NUMBER_OF)
#undef PRINTGATE_NUMBER_OF
#define PRINTGATE_NUMBER(name, number, ...) number,
constexpr int kCommandNumbers[] = {KOV_PRINTER_COMMANDS(PRINTGATE_NUMBER, PRINTGATE_NUMBER, PRINTGATE_NUMBER)};
#undef PRINTGATE_NUMBER
constexpr bool InNumberOrder() {
    for (int i = 0; i < KOV_PRINTER_COMMAND_COUNT; ++i) {
        if (kCommandNumbers[i] != i) return false;
    }
    return true;
}
static_assert(InNumberOrder(), "the command table lists the commands 0, 1, 2, ... in order");
static_assert(KOV_PRINTER_COMMAND_COUNT == JposprinterZMQ::CmdTypePrn_ARRAYSIZE, "one row per command");
}  // namespace request_handlers_detail

const UposPrinterRequestHandlers::Handler* UposPrinterRequestHandlers::Handlers() {
    using namespace rhd::slots;
#define PRINTGATE_CALL(name, number, operation, rules, cls, params, args, slotList) \
    &UposPrinterRequestHandlers::CallEngine<&PrintgateEngine::operation, rules, KOV_SLOTS slotList>,
#define PRINTGATE_OWN(name, ...) &UposPrinterRequestHandlers::name,
#define KOV_SLOTS(...) __VA_ARGS__
    static const Handler handlers[] = {KOV_PRINTER_COMMANDS(PRINTGATE_CALL, PRINTGATE_OWN, PRINTGATE_OWN)};
#undef KOV_SLOTS
#undef PRINTGATE_CALL
#undef PRINTGATE_OWN
    return handlers;
}

Params UposPrinterRequestHandlers::Dispatch(const Params& r, bool& exitRequested) {
    exitRequested = false;
    const int cmd = static_cast<int>(r.cmd());
    if (cmd < 0 || cmd >= KOV_PRINTER_COMMAND_COUNT) {
        return ErrorReply(kResultIllegal, "unknown command " + std::to_string(cmd));
    }
    return (this->*Handlers()[cmd])(r, exitRequested);
}

}  // namespace printgate
