// The engine as the request handlers see it: one virtual operation per
// exported engine function that a command calls, with the same arguments.
// PrintgateLinkedEngine forwards to the engine linked into this program;
// tests put a recording engine in its place.
#pragma once

#include <cstdint>

#include "printcore/engine/printcore_exports.h"

// The engine's operations, the one list from which the interface, the linked
// engine's forwards and the test engine's declarations are generated:
//   FORWARD(return type, name, (parameters), (arguments))
//        forwarded to the export Printcore<name> with the same arguments
//   OWN(return type, name, (parameters))
//        the linked engine implements it itself (printgate_engine.cpp)
#define PRINTGATE_ENGINE_OPERATIONS(FORWARD, OWN)                                                             \
    FORWARD(int32_t, OptionalPreInit, (const CQnString& configFile), (configFile))                            \
    /* The service build's start: QR Code, CodaBar and Aztec Code come with it. */                            \
    OWN(int32_t, Init, ())                                                                                    \
    FORWARD(int32_t, Exit, (), ())                                                                            \
    FORWARD(int32_t, Open, (const CQnString& deviceName, uint32_t* insthdl, CQnString& err),                  \
            (deviceName, insthdl, err))                                                                       \
    FORWARD(int32_t, Close, (uint32_t* insthdl, CQnString& err), (insthdl, err))                              \
    FORWARD(int32_t, Claim, (uint32_t* insthdl, uint32_t timeoutMs, CQnString& err), (insthdl, timeoutMs, err)) \
    FORWARD(int32_t, ReleaseDevice, (uint32_t* insthdl, CQnString& err), (insthdl, err))                      \
    FORWARD(int32_t, UpdateFirmware, (uint32_t* insthdl, const CQnFilePath& file, CQnString& err),            \
            (insthdl, file, err))                                                                             \
    FORWARD(int32_t, GetRecEmpty, (uint32_t* insthdl, bool& paperOut, CQnString& err, bool& noLabel),         \
            (insthdl, paperOut, err, noLabel))                                                                \
    FORWARD(int32_t, GetCoverOpen, (uint32_t* insthdl, bool& coverOpen, CQnString& err),                      \
            (insthdl, coverOpen, err))                                                                        \
    FORWARD(int32_t, GetRecEmptyAndCoverOpen,                                                                 \
            (uint32_t* insthdl, bool& paperOut, CQnString& err, bool& noLabel, bool& coverOpen),              \
            (insthdl, paperOut, err, noLabel, coverOpen))                                                     \
    FORWARD(int32_t, GetRecNearEnd, (uint32_t* insthdl, bool& nearEnd, CQnString& err), (insthdl, nearEnd, err)) \
    FORWARD(int32_t, SetBitmap,                                                                               \
            (uint32_t* insthdl, uint32_t number, const CQnFilePath& file, int32_t width, int32_t alignment,   \
             CQnString& err),                                                                                 \
            (insthdl, number, file, width, alignment, err))                                                   \
    FORWARD(int32_t, PrintBitmap,                                                                             \
            (uint32_t* insthdl, const CQnFilePath& file, uint32_t width, uint32_t alignment, CQnString& err), \
            (insthdl, file, width, alignment, err))                                                           \
    FORWARD(int32_t, PrintBarcode,                                                                            \
            (uint32_t* insthdl, const char* data, uint32_t length, int32_t symbology, uint32_t height,        \
             uint32_t width, int32_t alignment, int32_t textPosition, int32_t* extendedError, CQnString& err), \
            (insthdl, data, length, symbology, height, width, alignment, textPosition, extendedError, err))   \
    FORWARD(bool, ValidateEscString, (uint32_t* insthdl, const char* data, uint32_t length, CQnString& err),  \
            (insthdl, data, length, err))                                                                     \
    FORWARD(int32_t, SetLogo,                                                                                 \
            (uint32_t* insthdl, int32_t location, const char* data, uint32_t length, CQnString& err),         \
            (insthdl, location, data, length, err))                                                           \
    FORWARD(int32_t, PrintNormal,                                                                             \
            (uint32_t* insthdl, const char* data, uint32_t length, int32_t* extendedError, CQnString& err),   \
            (insthdl, data, length, extendedError, err))                                                      \
    FORWARD(int32_t, CheckHealth, (uint32_t* insthdl, int32_t level, bool& healthy, CQnString& err),          \
            (insthdl, level, healthy, err))                                                                   \
    FORWARD(int32_t, CompareFirmwareVersion,                                                                  \
            (uint32_t* insthdl, const CQnFilePath& file, uint8_t& result, CQnString& err),                    \
            (insthdl, file, result, err))                                                                     \
    FORWARD(int32_t, DirectIO, (uint32_t* insthdl, int32_t* command, int32_t* data, CQnString& text, CQnString& err), \
            (insthdl, command, data, text, err))                                                              \
    FORWARD(int32_t, PageModePrint, (uint32_t* insthdl, int32_t control, CQnString& err), (insthdl, control, err)) \
    FORWARD(int32_t, GetFontTypefaceList, (uint32_t* insthdl, CQnString& list), (insthdl, list))              \
    FORWARD(int32_t, Test, (uint32_t* insthdl, const CQnString& testName), (insthdl, testName))               \
    FORWARD(int32_t, ClearPrintArea, (uint32_t* insthdl, CQnString& err), (insthdl, err))                     \
    FORWARD(int32_t, GetDeviceEnabled, (uint32_t* insthdl, bool& enabled, CQnString& err), (insthdl, enabled, err)) \
    FORWARD(int32_t, SetDeviceEnabled, (uint32_t* insthdl, bool enable, CQnString& err), (insthdl, enable, err)) \
    FORWARD(int32_t, GetState, (uint32_t* insthdl, int32_t& state, CQnString& err), (insthdl, state, err))    \
    FORWARD(int32_t, GetCheckHealthText, (uint32_t* insthdl, CQnString& text), (insthdl, text))               \
    FORWARD(int32_t, TransactionPrint, (uint32_t* insthdl, int32_t control, CQnString& err),                  \
            (insthdl, control, err))                                                                          \
    FORWARD(int32_t, GetRecLineChars, (uint32_t* insthdl, int32_t& characters, CQnString& err),               \
            (insthdl, characters, err))                                                                       \
    FORWARD(int32_t, SetRecLineChars, (uint32_t* insthdl, int32_t characters, CQnString& err),                \
            (insthdl, characters, err))                                                                       \
    FORWARD(int32_t, GetRecLineCharsList, (uint32_t* insthdl, CQnString& list), (insthdl, list))              \
    FORWARD(int32_t, GetClaimed, (uint32_t* insthdl, bool& claimed, CQnString& err), (insthdl, claimed, err)) \
    FORWARD(int32_t, GetRecLinesToPaperCut, (uint32_t* insthdl, uint32_t& lines, CQnString& err),             \
            (insthdl, lines, err))                                                                            \
    FORWARD(int32_t, GetCapRecPapercut, (uint32_t* insthdl, bool& cuts, CQnString& err), (insthdl, cuts, err)) \
    FORWARD(int32_t, GetPageModeVerticalPosition, (uint32_t* insthdl, int32_t& position, CQnString& err),     \
            (insthdl, position, err))                                                                         \
    FORWARD(int32_t, SetPageModeVerticalPosition, (uint32_t* insthdl, int32_t position, CQnString& err),      \
            (insthdl, position, err))                                                                         \
    FORWARD(int32_t, AsyncMode, (uint32_t* insthdl, bool enable, CQnString& err), (insthdl, enable, err))     \
    FORWARD(int32_t, PrintMemoryBitmap,                                                                       \
            (uint32_t* insthdl, const uint8_t* data, uint32_t size, uint32_t type, uint32_t width,            \
             uint32_t alignment, CQnString& err),                                                             \
            (insthdl, data, size, type, width, alignment, err))                                               \
    FORWARD(int32_t, MarkFeed, (uint32_t* insthdl, uint32_t type, CQnString& err), (insthdl, type, err))     \
    FORWARD(int32_t, FeedAndCutPaper, (uint32_t* insthdl, int32_t percentage, uint32_t lines, CQnString& err), \
            (insthdl, percentage, lines, err))                                                                \
    /* Milliseconds since system start (the engine's clock of this build). */                                 \
    FORWARD(uint64_t, GetMsSinceBoot, (), ())                                                                 \
    /* Nanoseconds since system start (CLOCK_BOOTTIME). */                                                    \
    OWN(uint64_t, GetNsSinceBoot, ())                                                                         \
    /* ConfigValueSet: 0 for a value the engine can read as its key's kind, else 106 and the cause. */        \
    OWN(int32_t, ConfigValueCheck,                                                                            \
        (const CQnString& section, const CQnString& key, const CQnString& value, CQnString& err))

// One declaration per operation, for an implementation of the interface.
#define PRINTGATE_ENGINE_OVERRIDE(ret, name, params, ...) ret name params override;

namespace printgate {

// The interface holds no data of its own. The operations that concern one printer take its insthdl
// pointer as their first argument, so one engine object serves all open printers. Results come
// back in two ways: the return value is the engine's own result, and everything else is written
// through the reference or pointer parameters, with the cause of a failure in err. A few
// operations, such as Test and GetRecLineCharsList, have no err, so their return value is the only
// sign of failure a caller gets from them.
class PrintgateEngine {
public:
    // Virtual so that an implementation deleted through a PrintgateEngine pointer runs its own
    // destructor. Destruction is not a shutdown: neither this class nor PrintgateLinkedEngine
    // calls Exit or Close from a destructor, so those operations must be called explicitly while
    // the object still exists. In main the engine is declared before the framework, the handlers
    // and the server, and locals are destroyed in reverse order, so it outlives all three. Keep
    // that order when the block is changed, since the handlers are constructed with the engine.
    virtual ~PrintgateEngine() = default;

// Takes both kinds of entry: the trailing ... swallows the argument list of a FORWARD entry, which
// a declaration does not need, and is empty for an OWN entry. params arrives with its own
// parentheses, which keep its commas from splitting the macro arguments and let it stand directly
// after the name. The Close entry thus becomes virtual int32_t Close(uint32_t* insthdl, CQnString&
// err) = 0; and the OWN entry Init becomes virtual int32_t Init() = 0; in the same way. The macro
// is undefined again right after its single use.
#define PRINTGATE_ENGINE_VIRTUAL(ret, name, params, ...) virtual ret name params = 0;
    // The same macro is passed for both roles because the interface makes no difference between a
    // forwarded operation and one the linked engine writes itself. Being pure virtual, each entry
    // binds every implementation: a class that lacks one stays abstract and cannot be created. A
    // new FORWARD entry therefore needs an export named Printcore plus its name that accepts the
    // listed arguments, and a new OWN entry needs a hand-written body in printgate_engine.cpp.
    // Moving an entry from one kind to the other leaves this declaration as it was and changes
    // only where the body comes from.
    PRINTGATE_ENGINE_OPERATIONS(PRINTGATE_ENGINE_VIRTUAL, PRINTGATE_ENGINE_VIRTUAL)
#undef PRINTGATE_ENGINE_VIRTUAL
};

// The engine linked into printgate.
class PrintgateLinkedEngine final : public PrintgateEngine {
public:
    // Declares every operation of the list with override, so a signature that drifts from the
    // interface is a compile error and not a silent overload. The bodies come from two places: the
    // FORWARD entries get theirs from the macro in printgate_engine.cpp, while Init,
    // GetNsSinceBoot and ConfigValueCheck are written out there. The class has no members, so two
    // objects of it would drive the same linked engine and not two separate ones.
    // PRINTGATE_ENGINE_OVERRIDE stays defined after this header, unlike the macro of the
    // interface, so another implementation can declare its methods with the same line.
    PRINTGATE_ENGINE_OPERATIONS(PRINTGATE_ENGINE_OVERRIDE, PRINTGATE_ENGINE_OVERRIDE)
};

}  // namespace printgate
