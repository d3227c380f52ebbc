// Event delivery: callbacks raised on other threads reach the sinks on the
// creating thread while it pumps, within the freeze and delivery rules;
// by-reference changes travel back; hand-overs end when delivery stops.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock/clock.h"
#include "printerctl/ctl/tests/control_fixture.h"

using namespace kov::com;
using namespace printerctl;
using namespace printerctl_test;

namespace {

// Drives a control through its SO... callbacks and checks what an advised TestSink logs: event
// name, DISPID, value and thread. SetUp connects one sink through the control's connection point.
// Callbacks come from the test thread itself, from threads started by Raise, or from the fake
// service's worker. WaitForPost proves that a hand-over is queued without firing it, while PumpFor
// dispatches it. A raising thread blocks until its event is handled or dropped, so a test has to
// pump, or stop delivery, before it joins.
struct SinkEvent {
    std::string name;
    // The id the control passed to Invoke, which shows whether it used the standard id, a cached
    // one or the sink's own.
    DISPID dispid;
    Long a;
    DWORD thread;
};

// An event sink; its name lookup answers E_NOTIMPL or a DISPID of its own when asked to.
class TestSink final : public ComObjectBase, public DispatchImpl<IOPOSPOSPrinterEventMethods, TestSink> {
public:
    explicit TestSink(ComModule& module) : ComObjectBase(module) {}
    KOV_COM_IUNKNOWN_IMPL({&IID_IDispatch, static_cast<IOPOSPOSPrinterEventMethods*>(this)})
    static const DispatchTable& DispatchTableGet() {
        // Id 77 leads to the same handler as id 4, so a renumbered event is still logged as
        // OutputComplete and only its dispid tells the two apart.
        static constexpr DispMember kMembers[] = {
            DispMethod<&TestSink::DirectIOEvent, false>(u"DirectIOEvent", 2),
            DispMethod<&TestSink::ErrorEvent, false>(u"ErrorEvent", 3),
            DispMethod<&TestSink::OutputCompleteEvent, false>(u"OutputCompleteEvent", 4),
            DispMethod<&TestSink::StatusUpdateEvent, false>(u"StatusUpdateEvent", 5),
            // Where a sink with ids of its own takes the events.
            DispMethod<&TestSink::OutputCompleteEvent, false>(u"Renumbered", 77),
        };
        static constexpr DispatchTable kTable{kMembers};
        return kTable;
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
        // Counted before the switches below, so refused lookups count too; a count that stays put
        // while events arrive means the control used a cached id.
        ++lookups;
        if (notImplemented) return E_NOTIMPL;
        if (renumber) {
            // Answers 77 whatever name is asked, so with renumber set only OutputComplete events
            // reach the matching handler.
            ids[0] = 77;
            return S_OK;
        }
        return DispatchImpl::GetIDsOfNames(riid, names, count, lcid, ids);
    }
    HRESULT Invoke(DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* argError) override {
        // Has to be stored before the base class runs the handler, because the handler's Add()
        // copies it into the log entry.
        lastDispid = member;
        return DispatchImpl::Invoke(member, riid, lcid, flags, params, result, exception, argError);
    }
    // The answers depend on the input (1 becomes 10, "first" becomes "re:first"), so answers
    // swapped between two raising threads would show.
    HRESULT DirectIOEvent(Long number, Long* pData, Text* pString) override {
        Add("DirectIO", number);
        *pData = *pData * 10;
        // Built before the old string is freed, since the view reads that string's memory.
        const std::u16string reply = u"re:" + std::u16string(BstrView(*pString));
        SysFreeString(*pString);
        *pString = SysAllocString(reply);
        return S_OK;
    }
    // Answers 12, while the raising threads preset 11; an 11 that survives means that no handler's
    // answer came back.
    HRESULT ErrorEvent(Long rc, Long, Long, Long* response) override {
        Add("Error", rc);
        *response = 12;
        return S_OK;
    }
    HRESULT OutputCompleteEvent(Long id) override {
        Add("OutputComplete", id);
        return S_OK;
    }
    HRESULT StatusUpdateEvent(Long data) override {
        Add("StatusUpdate", data);
        return S_OK;
    }
    // Returns a copy taken under the lock, so each call is a snapshot; a test that waits for an
    // event has to call it again.
    std::vector<SinkEvent> Events() {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }

    bool notImplemented = false;
    bool renumber = false;
    int lookups = 0;
    DISPID lastDispid = 0;

private:
    void Add(const char* name, Long a) {
        std::lock_guard<std::mutex> guard(lock_);
        // The thread id is that of the running handler, which lets a test check where the event
        // was delivered.
        events_.push_back({name, lastDispid, a, GetCurrentThreadId()});
    }
    std::mutex lock_;
    std::vector<SinkEvent> events_;
};

class EventsTest : public ControlFixture {
protected:
    void SetUp() override {
        ControlFixture::SetUp();
        // Comes after the base SetUp because it needs control_. This makes sink_ the first sink on
        // the connection point, which the caching test relies on.
        sink_ = Advise(control_.Get(), &sinkCookie_);
    }
    void TearDown() override {
        sink_.Reset();
        ControlFixture::TearDown();
    }
    static ComPtr<IConnectionPoint> EventPoint(IOPOSPOSPrinter* control) {
        ComPtr<IConnectionPointContainer> container;
        EXPECT_EQ(control->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()), S_OK);
        ComPtr<IConnectionPoint> point;
        EXPECT_EQ(container->FindConnectionPoint(DIID__IOPOSPOSPrinterEvents, point.Put()), S_OK);
        return point;
    }
    ComPtr<TestSink> Advise(IOPOSPOSPrinter* control, DWORD* cookieOut = nullptr) {
        auto* raw = new TestSink(Module());
        ComPtr<TestSink> sink(raw);
        DWORD cookie = 0;
        // The cookie is the only handle for a later Unadvise, so a caller that wants to disconnect
        // the sink has to pass cookieOut.
        EXPECT_EQ(EventPoint(control)->Advise(static_cast<IOPOSPOSPrinterEventMethods*>(raw), &cookie), S_OK);
        if (cookieOut != nullptr) *cookieOut = cookie;
        return sink;
    }
    void OpenClaimed() {
        ASSERT_EQ(Open(Device(kFakeFull)), 0);
        // Starts at -1 so that an out value the control never wrote cannot pass for success.
        std::int32_t rc = -1;
        control_->ClaimDevice(0, &rc);
        ASSERT_EQ(rc, 0);
    }
    // Raises a callback on a thread of its own, as a service object's thread does.
    std::thread Raise(const char16_t* callback, Long value) {
        // A plain pointer without a reference of its own: the test has to join the thread while
        // control_ still holds the control.
        IDispatch* control = control_.Get();
        return std::thread([control, callback, value] {
            CallByName(control, callback, DISPATCH_METHOD, {VariantI4(value)}, nullptr);
        });
    }
    // Dispatches what waits in this thread's queue until pred holds (20 s of real time at most).
    static bool PumpFor(const std::function<bool()>& pred) {
        // Uses steady_clock rather than the platform clock, so the limit still works in a test
        // that installs a manual clock.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The condition is checked before anything is dispatched, so one that already holds leaves
        // the queue untouched.
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            MSG msg;
            while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
            std::this_thread::yield();
        }
        return true;
    }
    // True once a message of the event hand-over waits in this thread's queue.
    static bool WaitForPost(UINT message) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        MSG msg;
        // PM_NOREMOVE leaves the message queued, so the event stays pending and the test can act
        // between the post and the delivery.
        while (!PeekMessage(&msg, nullptr, message, message, PM_NOREMOVE)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }
    ComPtr<TestSink> sink_;
    DWORD sinkCookie_ = 0;
};

TEST_F(EventsTest, ForeignEventsArriveOnlyWhilePumpedOnTheCreatingThread) {
    OpenClaimed();
    std::atomic<bool> returned{false};
    IDispatch* control = control_.Get();
    std::thread raiser([&] {
        // The flag is set only after the call has come back, so it tells a waiting raiser from a
        // finished one.
        CallByName(control, u"SOStatusUpdate", DISPATCH_METHOD, {VariantI4(2001)}, nullptr);
        returned = true;
    });
    // Once the message is seen, the two checks below are stable: only this thread can dispatch it,
    // and it does not do so before PumpFor.
    ASSERT_TRUE(WaitForPost(WM_OPOS_STATUSUPDATE_EVENT));
    EXPECT_TRUE(sink_->Events().empty()) << "nothing fires before the thread pumps";
    EXPECT_FALSE(returned) << "the raising thread waits for the handler";
    ASSERT_TRUE(PumpFor([&] { return returned.load(); }));
    raiser.join();
    ASSERT_EQ(sink_->Events().size(), 1u);
    EXPECT_EQ(sink_->Events()[0].name, "StatusUpdate");
    EXPECT_EQ(sink_->Events()[0].a, 2001);
    EXPECT_EQ(sink_->Events()[0].thread, GetCurrentThreadId());
}

TEST_F(EventsTest, ByReferenceChangesOfTheHandlerReachTheRaisingThreads) {
    OpenClaimed();
    // Two threads at once: each gets its own answer back.
    Long data[2] = {1, 2};
    // Each handler call frees the string it gets and stores a new one in the same slot, so the
    // loop at the end frees the replacements, not these two.
    BSTR text[2] = {SysAllocString(u"first"), SysAllocString(u"second")};
    Long response = 11;
    IDispatch* control = control_.Get();
    auto raise = [control](Long* d, BSTR* t) {
        VARIANT args[3];  // last first
        VariantInit(&args[0]);
        args[0].vt = VT_BSTR | VT_BYREF;
        args[0].pbstrVal = t;
        VariantInit(&args[1]);
        args[1].vt = VT_I4 | VT_BYREF;
        args[1].plVal = d;
        // The last array element is the first parameter, so the sink sees number 9, then the Long,
        // then the string.
        args[2] = VariantI4(9);
        DISPPARAMS params{args, nullptr, 3, 0};
        LPOLESTR name = const_cast<LPOLESTR>(u"SODirectIO");
        DISPID id = 0;
        control->GetIDsOfNames(IID_NULL, &name, 1, 0x400, &id);
        control->Invoke(id, IID_NULL, 0x400, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    };
    std::atomic<int> done{0};
    std::thread a([&] { raise(&data[0], &text[0]); ++done; });
    std::thread b([&] { raise(&data[1], &text[1]); ++done; });
    std::thread c([&] {
        VARIANT args[4];
        VariantInit(&args[0]);
        args[0].vt = VT_I4 | VT_BYREF;
        args[0].plVal = &response;
        args[1] = VariantI4(2);
        args[2] = VariantI4(0);
        args[3] = VariantI4(111);
        DISPPARAMS params{args, nullptr, 4, 0};
        // Calls by DISPID 3 directly, without the name lookup that raise() does. Read from the end
        // of the array, the arguments are 111, 0, 2 and the response pointer.
        control->Invoke(3, IID_NULL, 0x400, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        ++done;
    });
    // All three have to finish before the joins: joining a thread that still waits for its handler
    // would block the only thread able to run it.
    ASSERT_TRUE(PumpFor([&] { return done.load() == 3; }));
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(data[0], 10);
    EXPECT_EQ(data[1], 20);
    EXPECT_EQ(BstrView(text[0]), u"re:first");
    EXPECT_EQ(BstrView(text[1]), u"re:second");
    EXPECT_EQ(response, 12) << "the Error handler's response";
    for (BSTR t : text) SysFreeString(t);
}

TEST_F(EventsTest, FrozenEventsWaitAndFireSoonAfterTheThaw) {
    // Installed before the control is opened, so that the periods measured below are in the manual
    // clock's time.
    kov::ScopedManualClock clock;
    OpenClaimed();
    ComPtr<IOleControl> ole;
    ASSERT_EQ(control_->QueryInterface(IID_IOleControl, ole.PutVoid()), S_OK);
    struct Freeze {
        const char* what;
        std::function<void(bool)> set;
    };
    // Two independent ways to freeze, the control's own property and the container's IOleControl
    // call; each has to hold events back by itself.
    const Freeze freezes[] = {
        {"FreezeEvents", [&](bool on) { control_->put_FreezeEvents(on ? VARIANT_TRUE : VARIANT_FALSE); }},
        {"the container", [&](bool on) { ole->FreezeEvents(on ? 1 : 0); }},
    };
    Long value = 1;
    for (const Freeze& f : freezes) {
        f.set(true);
        // The log carries over from one round to the next, so each round compares with its own
        // starting count.
        const std::size_t before = sink_->Events().size();
        std::thread raiser = Raise(u"SOStatusUpdate", value);
        // Refused and offered again every 100 ms of the clock.
        const std::int64_t start = clock->MonotonicNs();
        // 500'000'000 ns is five retry periods of 100 ms, so the event is held through repeated
        // offers and not just the first.
        ASSERT_TRUE(PumpFor([&] { return clock->MonotonicNs() - start >= 500'000'000; })) << f.what;
        EXPECT_EQ(sink_->Events().size(), before) << f.what << ": held while frozen";
        f.set(false);
        const std::int64_t thawed = clock->MonotonicNs();
        ASSERT_TRUE(PumpFor([&] { return sink_->Events().size() > before; })) << f.what;
        // The thaw itself need not deliver; the next retry does, which is at most one 100 ms
        // period away.
        EXPECT_LE(clock->MonotonicNs() - thawed, 100'000'000) << f.what << ": fired within 100 ms of the thaw";
        raiser.join();
        // The increment follows the comparison: the first round expects 1 and the second 2, so a
        // repeat of the first event would not pass.
        EXPECT_EQ(sink_->Events().back().a, value++);
    }
}

TEST_F(EventsTest, TheCreatingThreadFiresAtOnceAndReleaseDropsForeignEvents) {
    OpenClaimed();
    control_->put_FreezeEvents(VARIANT_TRUE);
    // Raised on the creating thread, so the handler runs inside this call and the log can be
    // checked without pumping.
    EXPECT_EQ(CallByName(control_.Get(), u"SOStatusUpdate", DISPATCH_METHOD, {VariantI4(7)}, nullptr), S_OK);
    ASSERT_EQ(sink_->Events().size(), 1u) << "fired at once, frozen or not";
    // Thawed first, so that the drop below can only come from ReleaseDevice and not from the
    // freeze.
    control_->put_FreezeEvents(VARIANT_FALSE);

    std::int32_t rc = -1;
    control_->ReleaseDevice(&rc);
    std::thread raiser = Raise(u"SOOutputComplete", 3);
    // A call that still waited for a handler would hang here, so the return itself shows that the
    // event was refused without a hand-over.
    raiser.join();  // returns without anyone pumping
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    EXPECT_EQ(sink_->Events().size(), 1u) << "dropped after ReleaseDevice";

    control_->ClaimDevice(0, &rc);
    raiser = Raise(u"SOOutputComplete", 4);
    // The two entries are the status event 7 and this 4; the dropped 3 is not delivered late.
    ASSERT_TRUE(PumpFor([&] { return sink_->Events().size() == 2; })) << "delivered again after ClaimDevice";
    raiser.join();
}

TEST_F(EventsTest, DisablingEndsAWaitingErrorHandOver) {
    OpenClaimed();
    control_->put_DeviceEnabled(VARIANT_TRUE);
    std::int32_t rc = -1;
    ComBstr command(SysAllocString(u"raise-error"));
    ASSERT_EQ(control_->Test(command.Get(), &rc), S_OK);
    // The worker has to be waiting inside its hand-over before the device is disabled; otherwise
    // the test could pass without ending one.
    ASSERT_TRUE(WaitForPost(WM_OPOS_ERROR_EVENT));
    // The service object's SetPropertyNumber(3, 0) waits for its thread,
    // which waits for this one: the hand-over must give up first.
    EXPECT_EQ(control_->put_DeviceEnabled(VARIANT_FALSE), S_OK);
    EXPECT_TRUE(ServiceRecord().workerEnded);
    // 11 is the value the worker presets; the sink's handler would have made it 12.
    EXPECT_EQ(ServiceRecord().errorResponse, 11) << "the event was dropped, not answered";
    EXPECT_TRUE(CallsOf("worker did not end").empty());
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    EXPECT_TRUE(sink_->Events().empty()) << "the message left behind fires nothing";

    // Delivery is on again afterwards.
    std::thread raiser = Raise(u"SOStatusUpdate", 5);
    ASSERT_TRUE(PumpFor([&] { return sink_->Events().size() == 1; }));
    raiser.join();
}

TEST_F(EventsTest, CloseEndsAWaitingHandOverAndDropsItsMessage) {
    OpenClaimed();
    std::thread raiser = Raise(u"SOOutputComplete", 8);
    ASSERT_TRUE(WaitForPost(WM_OPOS_OUTPUTCOMPLETE_EVENT));
    std::int32_t rc = -1;
    EXPECT_EQ(control_->Close(&rc), S_OK);
    // Nothing pumps between Close and this join, so the raiser can only return because Close ended
    // its wait.
    raiser.join();
    MSG msg;
    // Looks at the range from WM_USER to 0x7FFF without removing anything: Close itself has to
    // have taken the posted message out of the queue.
    EXPECT_FALSE(PeekMessage(&msg, nullptr, WM_USER, 0x7FFF, PM_NOREMOVE)) << "drained";
    EXPECT_TRUE(sink_->Events().empty());
}

TEST_F(EventsTest, SinkDispidsAreAskedAndTheFirstSinksCached) {
    ComPtr<TestSink> second = Advise(control_.Get());
    sink_->renumber = true;
    second->notImplemented = true;
    // Raised on the creating thread, so both sinks are called before CallByName returns and the
    // counts need no pumping.
    for (Long id : {1, 2}) {
        EXPECT_EQ(CallByName(control_.Get(), u"SOOutputComplete", DISPATCH_METHOD, {VariantI4(id)}, nullptr), S_OK);
    }
    EXPECT_EQ(sink_->lookups, 1) << "the first sink's DISPID is cached";
    EXPECT_EQ(second->lookups, 2) << "other sinks are asked each time";
    ASSERT_EQ(sink_->Events().size(), 2u);
    EXPECT_EQ(sink_->Events()[1].dispid, 77);
    ASSERT_EQ(second->Events().size(), 2u);
    EXPECT_EQ(second->Events()[0].dispid, 4) << "E_NOTIMPL: the standard DISPID";

    // The first sink goes: the second, now first, is asked for its own id
    // instead of getting the cached 77.
    ASSERT_EQ(EventPoint(control_.Get())->Unadvise(sinkCookie_), S_OK);
    second->notImplemented = false;
    for (Long id : {3, 4}) {
        EXPECT_EQ(CallByName(control_.Get(), u"SOOutputComplete", DISPATCH_METHOD, {VariantI4(id)}, nullptr), S_OK);
    }
    // Two lookups from the first half plus one for events 3 and 4 together.
    EXPECT_EQ(second->lookups, 3) << "asked once more, then cached";
    ASSERT_EQ(second->Events().size(), 4u);
    // A stale 77 would still reach OutputCompleteEvent through the "Renumbered" entry, so the
    // event count alone would not reveal it; the DISPID does.
    EXPECT_EQ(second->Events()[2].dispid, 4);
    EXPECT_EQ(second->Events()[3].dispid, 4);
}

TEST_F(EventsTest, TheWindowClassLivesWithTheLastControl) {
    const Long before = LiveControlCount();
    {
        ComPtr<IOPOSPOSPrinter> other = NewControl();
        EXPECT_EQ(LiveControlCount(), before + 1);
    }
    EXPECT_EQ(LiveControlCount(), before);
    // Creating a window by class name works only while the class is registered, so the probe tests
    // the registration without reaching into the control.
    HWND probe = CreateWindowEx(kEventWindowClass, u"probe", nullptr);
    EXPECT_NE(probe, nullptr) << "the class stays while a control lives";
    DestroyWindow(probe);
    sink_.Reset();
    // Drops the fixture's control, the last one alive, so the count has to reach zero and the
    // class has to go.
    control_.Reset();
    EXPECT_EQ(LiveControlCount(), 0);
    EXPECT_EQ(CreateWindowEx(kEventWindowClass, u"probe", nullptr), nullptr) << "gone with the last control";
}

}  // namespace
