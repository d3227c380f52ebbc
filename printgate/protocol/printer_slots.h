// The slots of the printer protocol's command table (printer_commands.h):
// for each slot, the field of Params that carries it to printgate (In), the
// field that carries it back (Out), whether printgate calls the engine
// without it, and how each end passes it on (to the engine operation, from
// the client's method argument). Both ends read this one vocabulary:
// printgate's CallEngine (printgate/request_handlers.cpp) and the client's
// TableRequest (printerctl/client) each have one generic adapter over these
// descriptions, so a slot's field and element are written down once.
//
// A new slot is one line here; it needs code at an end only when it passes
// its value in a way neither end knows yet.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/reqserver/params.h"
#include "printgate/protocol/uposprinter.pb.h"

namespace printer_slots {

using JposprinterZMQ::Params;

// ---- the fields: where a slot's value travels -----------------------------------
// Has: the request or reply carries it; Get: its value (absent: 0, false,
// empty); Put: adds it, element N of a repeated field (the table lists the
// slots of one field in the order of their elements).
namespace field {

struct None {};

struct InstHdl {
    using Wire = std::uint32_t;
    static bool Has(const Params& r) { return r.has_insthdl(); }
    static Wire Get(const Params& r) { return r.has_insthdl() ? r.insthdl() : 0u; }
    static void Put(Params& r, Wire v) { r.set_insthdl(v); }
};

// The whole buffer (it may hold NUL bytes).
struct Buffer {
    using Wire = std::string;
    static bool Has(const Params& r) { return r.has_buffer(); }
    static const std::string& Get(const Params& r) { return r.buffer(); }
    static void Put(Params& r, Wire v) { r.set_buffer(std::move(v)); }
};

inline void AtElement(int size, int n) {
    if (size != n) throw std::logic_error("slot element " + std::to_string(n) + " out of order");
}

#define KOV_PRINTER_SLOT_FIELD(Name, type, member, Read)                                         \
    template <int N>                                                                               \
    struct Name {                                                                                  \
        using Wire = type;                                                                         \
        static bool Has(const Params& r) { return r.member##_size() > N; }                         \
        static Wire Get(const Params& r) { return kov::reqserver::Read(r, N); }                    \
        static void Put(Params& r, Wire v) {                                                       \
            AtElement(r.member##_size(), N);                                                       \
            r.add_##member(std::move(v));                                                          \
        }                                                                                          \
    };
KOV_PRINTER_SLOT_FIELD(U32Param, std::uint32_t, uint32param, U32At)
KOV_PRINTER_SLOT_FIELD(I32Param, std::int32_t, int32param, I32At)
KOV_PRINTER_SLOT_FIELD(BoolParam, bool, boolparam, BoolAt)
KOV_PRINTER_SLOT_FIELD(StrParam, std::string, strparam, StrAt)
#undef KOV_PRINTER_SLOT_FIELD

// strParam[N] and every one after it (a reply's list of texts).
template <int N>
struct StrParamsFrom {
    using Wire = std::vector<std::string>;
    static bool Has(const Params& r) { return r.strparam_size() > N; }
    static Wire Get(const Params& r) {
        Wire texts;
        for (int i = N; i < r.strparam_size(); ++i) texts.push_back(r.strparam(i));
        return texts;
    }
    static void Put(Params& r, const Wire& v) {
        AtElement(r.strparam_size(), N);
        for (const std::string& text : v) r.add_strparam(text);
    }
};

}  // namespace field

// ---- how printgate passes a slot to the engine operation ------------------------
// T is the engine's parameter type; Text stands for the engine's text type.
namespace engine {
struct Text {};
struct Nothing {};                        // no argument
struct Handle {};                         // the request's handle, through a pointer the engine may set
struct ErrorText {};                      // the engine's error text
template <class T> struct Value {};       // the In value
template <class T> struct Pointer {};     // through a pointer: the In value, or T{} without In
template <class T> struct Reference {};   // as a reference the engine sets: the In value, or T{}
struct Path {};                           // the In text as a file path, made when the engine is called
struct TextUpToNul {};                    // the In bytes up to their first NUL
template <class T> struct Zero {};        // 0 (the engine measures for itself)
}  // namespace engine

// ---- what the client's method gives for a slot ----------------------------------
// Argument: one argument, a value for an In field, a pointer for an Out
// field (an Out field is taken only through a pointer).
namespace caller {
struct Argument {};
struct ErrorText {};  // the caller's error text, filled from the reply's
struct Data {};       // the data pointer; the Length slot after it sends the buffer
struct Length {};     // the data's length: the buffer carries data[0, length)
struct Nothing {};    // no argument
}  // namespace caller

template <class InField, class OutField, class Engine, class Caller = caller::Argument>
struct Slot {
    using In = InField;
    using Out = OutField;
    using EngineForm = Engine;
    using CallerForm = Caller;
    // printgate calls the engine only when the request carries In.
    static constexpr bool kNeeded = false;
    // printgate replies kFailureValue instead of the engine's value when the call failed.
    static constexpr bool kHasFailureValue = false;
    static constexpr bool kFailureValue = false;
    // The client copies Out into its argument; when kSuccessOnly, it sets
    // the argument to 0 or false unless the code is 0.
    static constexpr bool kSuccessOnly = false;
};

template <class S>
struct Needed : S {
    static constexpr bool kNeeded = true;
};
template <class S, bool V>
struct OnFailure : S {
    static constexpr bool kHasFailureValue = true;
    static constexpr bool kFailureValue = V;
};

using field::BoolParam;
using field::I32Param;
using field::StrParam;
using field::U32Param;
using NoField = field::None;

// ---- the slots of the table -----------------------------------------------------
// instHdl in, the engine's handle pointer.
struct Handle : Slot<field::InstHdl, NoField, engine::Handle> {};
// instHdl in and back in the reply (the client's handle is a value: it takes nothing).
struct HandleBack : Slot<field::InstHdl, field::InstHdl, engine::Handle> {};
// instHdl in the reply (the client sends none and takes it).
struct HandleOut : Slot<NoField, field::InstHdl, engine::Handle> {};
// The engine's error text; the client's error text.
struct Err : Slot<NoField, NoField, engine::ErrorText, caller::ErrorText> {};
// No error text for the engine (the reply's stays empty); the client's error text.
struct NoErr : Slot<NoField, NoField, engine::Nothing, caller::ErrorText> {};
// uint32Param[N] as an unsigned number.
template <int N> struct U32In : Slot<U32Param<N>, NoField, engine::Value<std::uint32_t>> {};
// uint32Param[N] as a signed number.
template <int N> struct I32OfU32 : Slot<U32Param<N>, NoField, engine::Value<std::int32_t>> {};
// int32Param[N].
template <int N> struct I32In : Slot<I32Param<N>, NoField, engine::Value<std::int32_t>> {};
// boolParam[N].
template <int N> struct BoolIn : Slot<BoolParam<N>, NoField, engine::Value<bool>> {};
// boolParam[N] in, and the same value back in boolParam[N].
template <int N> struct BoolEcho : Slot<BoolParam<N>, BoolParam<N>, engine::Value<bool>> {};
// strParam[N] (empty when absent).
template <int N> struct TextIn : Slot<StrParam<N>, NoField, engine::Value<engine::Text>> {};
// strParam[N]; without it the engine is not called (-1).
template <int N> struct TextNeeded : Needed<TextIn<N>> {};
// strParam[0] as a file path; without it the engine is not called (-1).
struct PathNeeded : Needed<Slot<StrParam<0>, NoField, engine::Path>> {};
// buffer up to its first NUL; without it the engine is not called (-1); the client's data pointer.
struct BytesData : Needed<Slot<field::Buffer, NoField, engine::TextUpToNul, caller::Data>> {};
// 0 for the engine (it measures the text itself); the client's data length, which the buffer takes.
struct BytesLength : Slot<field::Buffer, NoField, engine::Zero<std::uint32_t>, caller::Length> {};
// 0 for the engine; no argument of the client.
struct NoLines : Slot<NoField, NoField, engine::Zero<std::uint32_t>, caller::Nothing> {};
// boolParam[N] out.
template <int N> struct BoolOut : Slot<NoField, BoolParam<N>, engine::Reference<bool>> {};
// boolParam[N] out; v when the call failed (the engine does not set every flag on every failure).
template <int N, bool V> struct BoolOutOr : OnFailure<BoolOut<N>, V> {};
// int32Param[N] out through a pointer (extended results).
template <int N> struct I32PtrOut : Slot<NoField, I32Param<N>, engine::Pointer<std::int32_t>> {};
// int32Param[N] out.
template <int N> struct I32RefOut : Slot<NoField, I32Param<N>, engine::Reference<std::int32_t>> {};
// uint32Param[N] out of a signed number.
template <int N> struct I32OutU32 : Slot<NoField, U32Param<N>, engine::Reference<std::int32_t>> {};
// uint32Param[N] out.
template <int N> struct U32Out : Slot<NoField, U32Param<N>, engine::Reference<std::uint32_t>> {};
// uint32Param[N] out of a byte.
template <int N> struct ByteOut : Slot<NoField, U32Param<N>, engine::Reference<std::uint8_t>> {};
// strParam[N] out.
template <int N> struct TextOut : Slot<NoField, StrParam<N>, engine::Reference<engine::Text>> {};
// strParam[N] and the ones after it out, as a list of texts.
template <int N> struct TextsOut : Slot<NoField, field::StrParamsFrom<N>, engine::Reference<std::vector<engine::Text>>> {};
// uint32Param[N] in through a pointer.
template <int N> struct I32PtrIn : Slot<U32Param<N>, NoField, engine::Pointer<std::int32_t>> {};
// uint32Param[N] in through a pointer, back in uint32Param[M].
template <int N, int M> struct I32InOut : Slot<U32Param<N>, U32Param<M>, engine::Pointer<std::int32_t>> {};
// strParam[N] in (needed, else -1) and back in strParam[N].
template <int N> struct TextInOut : Needed<Slot<StrParam<N>, StrParam<N>, engine::Reference<engine::Text>>> {};

// A wrapper that changes the client's side only: the client's out reads
// false or 0 unless the code is 0.
template <class S>
struct SuccessOnly : S {
    static constexpr bool kSuccessOnly = true;
};

}  // namespace printer_slots
