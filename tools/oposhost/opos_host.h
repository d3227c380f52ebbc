// What the sample OPOS hosts (oposprint, postestapp) share: the start and end
// of a host's main thread, a control created by its ProgID with an event sink
// advised on the event interface its class information names, and a control
// driven by name through IDispatch that prints one transcript line a step.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/com/interfaces.h"
#include "platform/com/object.h"

namespace oposhost {

// Runs run on a thread of the component model with stdout line-buffered and
// this thread marked as the one that creates the controls; run's result.
int HostMain(const std::function<int()>& run);

// "the creating thread" on the thread HostMain runs on, "another thread"
// elsewhere: where an event arrived.
const char* Where();

// A BSTR argument of UTF-8 text.
kov::com::VARIANT Text(const std::string& text);

// A control created by ProgID with a sink advised on its event interface.
struct AttachedControl {
    kov::com::ComPtr<kov::com::IDispatch> control;
    kov::com::ComPtr<kov::com::IConnectionPoint> point;
    kov::com::DWORD cookie = 0;

    // Takes the sink off again (nothing when it was never advised).
    void Unadvise();
};

// Creates the control registered under progId and advises sink on the
// default source interface of its class information. On failure it prints
// why and answers false: "<label>: " starts each line when label is not
// empty, ": <hint>" ends the line of a ProgID that is not registered when
// hint is not empty.
bool Attach(const char16_t* progId, const std::string& label, const std::string& hint, kov::com::IUnknown* sink,
            AttachedControl* out);

// One control, driven by name through IDispatch. Each step prints
// "<label> <step> = <result>" or "<label> <step>: call failed: 0x<hr>" (no
// label and no space before the step when label is empty), after a result
// that is not 0 the line "<label> <step> ErrorString: <text>" with the
// control's ErrorString, and pumps the message queue once, so that events
// of the step arrive.
class DispatchDriver {
public:
    DispatchDriver(std::string label, kov::com::IDispatch* control);

    // Calls a method, arguments in their order; its result as a 32-bit
    // number, -1 when the call failed.
    std::int32_t Call(const std::string& step, const char16_t* name, std::vector<kov::com::VARIANT> args);
    // Sets a property; the control's ResultCode afterwards, -1 when the put failed.
    std::int32_t Put(const std::string& step, const char16_t* name, kov::com::VARIANT value);

    // True while every step answered 0 and Fail was not called.
    bool AllZero() const { return ok_; }
    void Fail() { ok_ = false; }
    const std::string& Label() const { return label_; }

private:
    kov::com::HRESULT Invoke(const char16_t* name, kov::com::WORD kind, std::vector<kov::com::VARIANT> args,
                             kov::com::VARIANT* result);
    void Report(const std::string& step, kov::com::HRESULT hr, std::int32_t rc);

    std::string label_;
    kov::com::IDispatch* control_;
    bool ok_ = true;
};

}  // namespace oposhost
