#include "printgate/request_handlers.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/reqserver/params.h"
#include "platform/reqserver/reply_strings.h"
#include "printgate/protocol/printer_slots.h"

namespace printgate {

namespace request_handlers_detail {

// Arguments that did not arrive are taken as absent: 0, false, empty text.
// The handlers never read past the fields of a request.
using kov::reqserver::StrAt;
using kov::reqserver::U32At;
// The engine's texts and paths (UTF-8, up to the first NUL).
CQnString Text(const std::string& text) { return CQnString(text.c_str()); }

Params WithText(int32_t code, const std::string& errorText) { return kov::reqserver::ErrorReply<Params>(code, errorText); }
Params CodeOnly(int32_t code) { return kov::reqserver::CodeOnlyReply<Params>(code); }

const char kHandleOutOfRange[] = "invalid instance handle";

// Whether the command's request names an engine instance by its handle
// (every command but those below). Open is not among them: its handle only
// says where to open, and an instance already open there is never touched.
bool NamesInstance(int command) {
    switch (command) {
    case JposprinterZMQ::PrintcoreConfigValueSet:
    case JposprinterZMQ::PrintcoreTrcPut:
    case JposprinterZMQ::PrintcoreOptionalPreInit:
    case JposprinterZMQ::PrintcoreInit:
    case JposprinterZMQ::PrintcoreExit:
    case JposprinterZMQ::PrintcoreOpen:
    case JposprinterZMQ::PrintcoreGetMsSinceBoot:
    case JposprinterZMQ::PrintcoreGetNsSinceBoot:
    case JposprinterZMQ::PrintcoreServedRoot:
        return false;
    default:
        return true;
    }
}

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

// The rules a command of the table may carry.
namespace rules {
constexpr int kRefuseHandleOutOfRange = 1;  // a handle of 20 or more answers 101 without the engine
constexpr int kNoErrorText = 2;             // the reply carries errorCode (and out-slots) only
constexpr int kIllegalOnThrow = 4;          // an exception of the path or the engine answers 106
}  // namespace rules

// printgate's side of a slot of the table (printgate/protocol/printer_slots.h):
// Args, what the engine receives; Present, whether the request carries what
// the command needs; Reply, what the reply carries.
namespace es = printer_slots::engine;
using printer_slots::NoField;

// The engine's type of a slot's value.
template <class T>
struct EngineType {
    using type = T;
};
template <>
struct EngineType<es::Text> {
    using type = CQnString;
};

template <class T, class Wire>
T FromWire(const Wire& w) {
    if constexpr (std::is_same_v<T, CQnString>) {
        return Text(w);
    } else {
        return static_cast<T>(w);
    }
}
template <class Wire, class T>
Wire ToWire(const T& v) {
    if constexpr (std::is_same_v<T, CQnString>) {
        return v.GetText();
    } else {
        return static_cast<Wire>(v);
    }
}

// The value of a slot that the engine receives or sets: the In value, or T{}.
template <class S, class T>
T Initial(const Call& c) {
    if constexpr (std::is_same_v<typename S::In, NoField>) {
        return T{};
    } else {
        return FromWire<T>(S::In::Get(c.request));
    }
}

template <class S>
struct SlotBase {
    static bool Present(const Params& r) {
        if constexpr (S::kNeeded) {
            return S::In::Has(r);
        } else {
            return true;
        }
    }
    // A slot with an Out field adds its value as element N of that field.
    template <class T>
    static void ReplyValue(const Call& c, Params& reply, const T& value) {
        using Out = typename S::Out;
        if constexpr (!std::is_same_v<Out, NoField>) {
            using Wire = typename Out::Wire;
            if constexpr (S::kHasFailureValue) {
                Out::Put(reply, c.result == kResultSuccess ? ToWire<Wire>(value) : Wire(S::kFailureValue));
            } else {
                Out::Put(reply, ToWire<Wire>(value));
            }
        }
    }
};

template <class S, class Form = typename S::EngineForm>
struct Bound;

template <class S>
struct Bound<S, es::Handle> : SlotBase<S> {
    explicit Bound(Call& c) : call(c) {}
    std::tuple<uint32_t*> Args() { return {&call.handle}; }
    void Reply(const Call& c, Params& reply) const { this->ReplyValue(c, reply, c.handle); }
    Call& call;
};
template <class S>
struct Bound<S, es::ErrorText> : SlotBase<S> {
    explicit Bound(Call& c) : call(c) {}
    std::tuple<CQnString&> Args() { return {call.err}; }
    void Reply(const Call&, Params&) const {}
    Call& call;
};
template <class S>
struct Bound<S, es::Nothing> : SlotBase<S> {
    explicit Bound(Call&) {}
    std::tuple<> Args() { return {}; }
    void Reply(const Call&, Params&) const {}
};
// A value the engine receives (a text as a reference to it).
template <class S, class T>
struct Bound<S, es::Value<T>> : SlotBase<S> {
    using V = typename EngineType<T>::type;
    explicit Bound(Call& c) : value(Initial<S, V>(c)) {}
    auto Args() {
        if constexpr (std::is_same_v<V, CQnString>) {
            return std::tuple<V&>{value};
        } else {
            return std::tuple<V>{value};
        }
    }
    void Reply(const Call& c, Params& reply) const { this->ReplyValue(c, reply, value); }
    V value;
};
template <class S, class T>
struct Bound<S, es::Pointer<T>> : SlotBase<S> {
    explicit Bound(Call& c) : value(Initial<S, T>(c)) {}
    std::tuple<T*> Args() { return {&value}; }
    void Reply(const Call& c, Params& reply) const { this->ReplyValue(c, reply, value); }
    T value;
};
template <class S, class T>
struct Bound<S, es::Reference<T>> : SlotBase<S> {
    using V = typename EngineType<T>::type;
    explicit Bound(Call& c) : value(Initial<S, V>(c)) {}
    std::tuple<V&> Args() { return {value}; }
    void Reply(const Call& c, Params& reply) const { this->ReplyValue(c, reply, value); }
    V value;
};
// The path is made when the engine is called (it may throw: see kIllegalOnThrow).
template <class S>
struct Bound<S, es::Path> : SlotBase<S> {
    explicit Bound(Call& c) : request(c.request) {}
    std::tuple<const CQnFilePath&> Args() {
        return {path.emplace(Text(S::In::Get(request)), CQnFilePath::kKindFile)};
    }
    void Reply(const Call&, Params&) const {}
    const Params& request;
    std::optional<CQnFilePath> path;
};
template <class S>
struct Bound<S, es::TextUpToNul> : SlotBase<S> {
    explicit Bound(Call& c) : value(S::In::Get(c.request).c_str()) {}
    std::tuple<const char*> Args() { return {value}; }
    void Reply(const Call&, Params&) const {}
    const char* value;
};
template <class S, class T>
struct Bound<S, es::Zero<T>> : SlotBase<S> {
    explicit Bound(Call&) {}
    std::tuple<T> Args() { return {T{0}}; }
    void Reply(const Call&, Params&) const {}
};

}  // namespace request_handlers_detail

namespace rhd = request_handlers_detail;

UposPrinterRequestHandlers::UposPrinterRequestHandlers(PrintgateEngine& engine, PrintgateFramework& framework)
    : engine_(engine), framework_(framework) {}

UposPrinterRequestHandlers::~UposPrinterRequestHandlers() { ReleaseTraceWriter(); }

Params UposPrinterRequestHandlers::HandleBody(const void* data, std::size_t size, bool& exitRequested,
                                             const kov::reqserver::RequestPeer* peer) {
    Params reply = Answer(data, size, exitRequested, peer);
    kov::reqserver::RepairParamsStrings(reply);
    return reply;
}

Params UposPrinterRequestHandlers::Answer(const void* data, std::size_t size, bool& exitRequested,
                                         const kov::reqserver::RequestPeer* peer) {
    exitRequested = false;
    try {
        Params request;
        std::string refused;
        if (!kov::reqserver::ParseRequest(data, size, request, refused)) return rhd::WithText(kResultIllegal, refused);
        // A handle that another application opened is not this sender's: the
        // request runs on a handle the engine has no instance for (20, which
        // no record has), so that it changes nothing and is answered as such
        // a handle is, with the cause after the engine's text.
        const std::uint32_t handle = request.insthdl();
        const bool another = rhd::NamesInstance(static_cast<int>(request.cmd())) &&
                             holds_.OpenedByAnother(static_cast<std::int64_t>(handle), peer);
        if (another) request.set_insthdl(kInstanceCount);
        Params reply = Dispatch(request, exitRequested);
        if (another) {
            kov::reqserver::AnswerForAnotherApplicationsHandle(reply, handle, kInstanceCount, kResultSuccess);
        }
        NoteHolds(request, reply, exitRequested, peer);
        return reply;
    } catch (const std::exception& e) {
        return rhd::WithText(kResultFailure, e.what());
    } catch (...) {
        return rhd::WithText(kResultFailure, "unknown exception");
    }
}

void UposPrinterRequestHandlers::NoteHolds(const Params& r, const Params& reply, bool exitRequested,
                                           const kov::reqserver::RequestPeer* peer) {
    static const kov::reqserver::HoldCommands kHoldCommands{JposprinterZMQ::PrintcoreOpen, JposprinterZMQ::PrintcoreClaim,
                                                            JposprinterZMQ::PrintcoreClose, JposprinterZMQ::PrintcoreExit};
    kov::reqserver::NoteHolds(holds_, kHoldCommands, r, reply, kResultSuccess, exitRequested, peer);
}

std::vector<std::string> UposPrinterRequestHandlers::EndHoldsOfEndedApplications() {
    static const kov::reqserver::EndedWords kWords{"printgate", "ReleaseDevice and Close", "device"};
    CQnString err;
    auto handleOf = [](std::int64_t instance) { return static_cast<uint32_t>(instance); };
    const kov::reqserver::InstanceEnd end{
        [&](std::int64_t instance) {
            uint32_t handle = handleOf(instance);
            bool claimed = false;
            return engine_.GetClaimed(&handle, claimed, err) == kResultSuccess && claimed;
        },
        [&](std::int64_t instance) {
            uint32_t handle = handleOf(instance);
            engine_.SetDeviceEnabled(&handle, false, err);
            engine_.ReleaseDevice(&handle, err);
        },
        [&](std::int64_t instance) {
            uint32_t handle = handleOf(instance);
            engine_.Close(&handle, err);
        }};
    std::vector<std::string> lines = holds_.EndEnded(kWords, end);
    for (const std::string& line : lines) TraceServiceLine(line.substr(0, line.size() - 1));
    return lines;
}

void UposPrinterRequestHandlers::ReleaseTraceWriter() {
    std::unique_ptr<PrintgateTraceWriter> writer = std::move(traceWriter_);
    if (writer) writer->Close();
}

Params UposPrinterRequestHandlers::ConfigValueSet(const Params& r, bool&) {
    if (r.strparam_size() < 3) {
        return rhd::WithText(kResultIllegal, "ConfigValueSet needs section, key and value");
    }
    // A key the engine reads as a number (or a truth) takes only a text it can read so.
    CQnString refusal;
    const int32_t checked = engine_.ConfigValueCheck(CQnString(r.strparam(0).c_str()), CQnString(r.strparam(1).c_str()),
                                                     CQnString(r.strparam(2).c_str()), refusal);
    if (checked != kResultSuccess) return rhd::WithText(checked, refusal.GetText());
    const int32_t result = framework_.ConfigSetString(r.strparam(0), r.strparam(1), r.strparam(2), 0);
    // The store's cause (the file that cannot be written and why), when it gives one.
    const std::string cause = result == kResultSuccess ? std::string() : framework_.ConfigFailureText();
    return cause.empty() ? rhd::CodeOnly(result) : rhd::WithText(result, cause);
}

Params UposPrinterRequestHandlers::TrcPut(const Params& r, bool&) {
    if (!traceWriter_) return rhd::CodeOnly(kTraceNoWriter);
    if (r.strparam_size() == 0) return rhd::CodeOnly(kTraceNoText);
    return rhd::CodeOnly(traceWriter_->Write(rhd::U32At(r, 0), r.strparam(0), rhd::U32At(r, 1), rhd::U32At(r, 2)));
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
        return rhd::CodeOnly(result);
    }
    // The framework's cause (a named object it refused), when it gives one.
    const std::string cause = framework_.InitFailureText();
    return cause.empty() ? rhd::CodeOnly(result) : rhd::WithText(result, cause);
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
        call.err = ("bitmap size " + std::to_string(rhd::U32At(r, 0)) + " does not match the " +
                    std::to_string(r.buffer().size()) + " bytes of buffer")
                       .c_str();
    } else {
        call.result = engine_.PrintMemoryBitmap(&call.handle, reinterpret_cast<const uint8_t*>(r.buffer().data()),
                                                r.uint32param(0), rhd::U32At(r, 1), rhd::U32At(r, 2), rhd::U32At(r, 3),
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
    std::tuple<rhd::Bound<Slots>...> bound(rhd::CallOf<Slots>(call)...);
    const auto run = [&] {
        call.result = std::apply(
            [&](auto&&... a) { return (engine_.*Operation)(std::forward<decltype(a)>(a)...); },
            std::apply([](auto&... s) { return std::tuple_cat(s.Args()...); }, bound));
    };
    if ((Rules & rhd::rules::kRefuseHandleOutOfRange) != 0 && call.handle >= kInstanceCount) {
        call.result = kResultClosed;
        call.err = rhd::kHandleOutOfRange;
    } else if ((rhd::Bound<Slots>::Present(r) && ...)) {
        if constexpr ((Rules & rhd::rules::kIllegalOnThrow) != 0) {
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
    if constexpr ((Rules & rhd::rules::kNoErrorText) == 0) reply.set_errortext(call.err.GetText());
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
    using namespace rhd::rules;
    using namespace printer_slots;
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
        return rhd::WithText(kResultIllegal, "unknown command " + std::to_string(cmd));
    }
    return (this->*Handlers()[cmd])(r, exitRequested);
}

}  // namespace printgate
