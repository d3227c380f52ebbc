// Test support: a control object that records the service object's event
// callbacks (SODirectIO, SOError, SOOutputComplete, SOStatusUpdate) and
// answers SOError with responses given by the test.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/com/object.h"
#include "printerctl/so/so_interfaces.h"

namespace printerctl_test {

struct IFakeControl : kov::com::IDispatch {
    virtual kov::com::HRESULT SODirectIO(std::int32_t number, std::int32_t* data, kov::com::BSTR* text) = 0;
    virtual kov::com::HRESULT SOError(std::int32_t rc, std::int32_t ext, std::int32_t locus, std::int32_t* response) = 0;
    virtual kov::com::HRESULT SOOutputComplete(std::int32_t outputId) = 0;
    virtual kov::com::HRESULT SOStatusUpdate(std::int32_t data) = 0;
};

struct Fired {
    std::string kind;  // "Error", "OutputComplete", "StatusUpdate", "DirectIO"
    std::int32_t a = 0, b = 0, c = 0;
    kov::com::DWORD thread = 0;
};

class FakeControl final : public kov::com::ComObjectBase, public kov::com::DispatchImpl<IFakeControl, FakeControl> {
public:
    // withStatusUpdate false: the name "SOStatusUpdate" is not known.
    FakeControl(kov::com::ComModule& module, bool withStatusUpdate);
    // A new control holding one reference (the caller's).
    static FakeControl* Create(kov::com::ComModule& module, bool withStatusUpdate);
    KOV_COM_IUNKNOWN_IMPL({&kov::com::IID_IDispatch, static_cast<IFakeControl*>(this)})
    static const kov::com::DispatchTable& DispatchTableGet();

    kov::com::HRESULT GetIDsOfNames(kov::com::REFIID riid, kov::com::LPOLESTR* names, kov::com::UINT count,
                                    kov::com::LCID lcid, kov::com::DISPID* ids) override;
    kov::com::HRESULT SODirectIO(std::int32_t number, std::int32_t* data, kov::com::BSTR* text) override;
    kov::com::HRESULT SOError(std::int32_t rc, std::int32_t ext, std::int32_t locus, std::int32_t* response) override;
    kov::com::HRESULT SOOutputComplete(std::int32_t outputId) override;
    kov::com::HRESULT SOStatusUpdate(std::int32_t data) override;

    // Responses to the next Error events, in turn (11, retry, once they run out).
    void QueueResponses(std::initializer_list<std::int32_t> responses);
    // Called inside each callback, on the caller's thread (after recording).
    void OnEvent(std::function<void(const Fired&)> hook);
    std::vector<Fired> Events() const;
    // Waits (up to 20 s) until pred holds for the events seen so far.
    bool WaitFor(const std::function<bool(const std::vector<Fired>&)>& pred);
    bool WaitForCount(std::size_t n) {
        return WaitFor([n](const std::vector<Fired>& e) { return e.size() >= n; });
    }

private:
    void Record(Fired f);
    const bool withStatusUpdate_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Fired> events_;
    std::deque<std::int32_t> responses_;
    std::function<void(const Fired&)> hook_;
};

// A Tracer that keeps the lines.
class RecordingTracer : public printerctl::Tracer {
public:
    void Trace(std::int32_t level, const std::string& text, std::int32_t source, std::uint32_t line) override;
    std::vector<std::string> Lines() const;
    bool Has(const std::string& part) const;
    // Waits (up to 20 s) for a line that contains part.
    bool WaitFor(const std::string& part);

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace printerctl_test
