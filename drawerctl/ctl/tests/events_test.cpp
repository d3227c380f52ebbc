// The event delivery of COPOSCashDrawer: callbacks on the creating thread and
// from other threads, the freeze rules of the hand-over, Close and a disable
// during a hand-over, the sinks' DISPIDs, the DirectIO trace, the window
// class of several controls, and ControlObjectEvents aimed at this control.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "drawerctl/ctl/tests/control_fixture.h"
#include "drawerctl/so/control_object_events.h"
#include "oposkit/errors.h"
#include "platform/clock/clock.h"

using namespace kov::com;
using namespace drawerctl_test;
using drawerctl::Long;

namespace {

using Lines = std::vector<std::string>;

// An application's event sink. names: how it answers GetIDsOfNames.
class Sink final : public ComObjectBase, public IDispatch {
public:
    // Selects the answer to a name lookup: the standard ids 2 and 5, E_NOTIMPL, or ids of the
    // sink's own that are 40 higher.
    enum class Names { kStandard, kNotImplemented, kOwnIds };
    Sink(ComModule& module, Names names) : ComObjectBase(module), names_(names) {}
    KOV_COM_IUNKNOWN_IMPL({&IID_IDispatch, static_cast<IDispatch*>(this)})
    HRESULT GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
        // Counted before the answer is chosen, so lookups that end in E_NOTIMPL count too. The
        // tests use this number to tell a cached id from a fresh question.
        ++nameLookups;
        if (names_ == Names::kNotImplemented) return E_NOTIMPL;
        const std::u16string name(names[0]);
        const DISPID base = names_ == Names::kOwnIds ? 40 : 0;
        // With a base of 40 the events become 42 and 45, numbers that a caller using the standard
        // ids without asking would not send.
        ids[0] = name == u"DirectIOEvent" ? base + 2 : name == u"StatusUpdateEvent" ? base + 5 : DISPID_UNKNOWN;
        return ids[0] == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
    }
    // Records each event with the thread it arrived on and the clock's time, which is how the
    // tests check where and when it was delivered. It tells the events apart by their argument
    // count, not by the id.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
        Event e{id, 0, GetCurrentThreadId(), kov::ClockMonotonicMs()};
        if (params->cArgs == 1) e.data = params->rgvarg[0].lVal;
        if (params->cArgs == 3) {
            // DirectIOEvent(EventNumber, pData, pString): last argument first.
            e.data = *params->rgvarg[1].plVal;
            if (changeDirectIO) {
                *params->rgvarg[1].plVal += 1;
                // The string is passed by reference, so the sink frees the old one before storing
                // its own. The recorded data was read before these changes and keeps the incoming
                // value.
                SysFreeString(*params->rgvarg[0].pbstrVal);
                *params->rgvarg[0].pbstrVal = SysAllocString(u"changed");
            }
        }
        events.push_back(e);
        return S_OK;
    }
    struct Event {
        DISPID id;
        Long data;
        DWORD thread;
        std::int64_t clockMs;
    };
    std::vector<Event> events;  // on the creating thread only
    std::atomic<int> nameLookups{0};
    bool changeDirectIO = false;

private:
    Names names_;
};

// Opens the full fake and connects a standard sink before every test. That sink takes the first
// slot, so cookies of later sinks start at 2.
class EventsTest : public ControlFixture {
protected:
    void SetUp() override {
        ControlFixture::SetUp();
        ASSERT_EQ(Open(Device(kFakeFull)), 0);
        sink_ = Advise(control_.Get(), Sink::Names::kStandard, &cookie_);
    }
    void TearDown() override {
        // Must come before the base class resets the control, since the threads call it through a
        // plain pointer. Nothing pumps messages here, so a test has to see its hand-overs finished
        // before it ends.
        for (std::thread& t : threads_) t.join();
        ControlFixture::TearDown();
    }
    ComPtr<Sink> Advise(drawerctl::IOPOSCashDrawer* control, Sink::Names names, DWORD* cookie) {
        // The connection takes its own reference, so a caller may drop the returned pointer and
        // the sink stays connected.
        ComPtr<Sink> sink(new Sink(Module(), names));
        ComPtr<IConnectionPointContainer> container;
        ComPtr<IConnectionPoint> point;
        EXPECT_EQ(control->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()), S_OK);
        EXPECT_EQ(container->FindConnectionPoint(drawerctl::DIID__IOPOSCashDrawerEvents, point.Put()), S_OK);
        EXPECT_EQ(point->Advise(static_cast<IDispatch*>(sink.Get()), cookie), S_OK);
        return sink;
    }
    // Calls SOStatusUpdate from a thread of its own, as the service object's status thread does.
    std::thread* Raise(drawerctl::IOPOSCashDrawer* control, Long data) {
        // Cleared before the thread starts; a true left by an earlier event would end the next
        // wait at once. There is one flag for all threads, so a test raises one event at a time.
        done_ = false;
        threads_.emplace_back([this, control, data] {
            control->SOStatusUpdate(data);
            done_ = true;
        });
        // The pointer holds only until threads_ changes again.
        return &threads_.back();
    }
    // Pumps without moving the clock until pred holds (20 s of real time at most).
    bool PumpFor(const std::function<bool()>& pred) {
        // Measured in real time, because a test may have replaced the program's clock by a manual
        // one and the limit has to work there too.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > guard) return false;
            // A foreign thread's event is delivered by a message to this thread, so without
            // pumping the raising thread would go on waiting.
            PumpMessages(0);
            std::this_thread::yield();
        }
        return true;
    }
    bool TraceHas(const std::string& line) {
        const Lines lines = TraceLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    ComPtr<Sink> sink_;
    DWORD cookie_ = 0;
    std::vector<std::thread> threads_;
    std::atomic<bool> done_{false};
};

TEST_F(EventsTest, AForeignThreadsEventArrivesOnTheCreatingThread) {
    const Lines lines = Traced([&] {
        Raise(control_.Get(), 1);
        ASSERT_TRUE(PumpFor([&] { return done_.load(); }));
    });
    ASSERT_EQ(sink_->events.size(), 1u);
    EXPECT_EQ(sink_->events[0].id, 5);
    EXPECT_EQ(sink_->events[0].data, 1);
    EXPECT_EQ(sink_->events[0].thread, GetCurrentThreadId());
    // The lines of two threads interleave here. The raising thread's closing lines come after the
    // firing one, which shows that its callback returns only after the creating thread has handled
    // the event.
    EXPECT_TRUE(InOrder(lines, {"+StatusUpdateEvent: Data 1", "+DoEvent: Msg 0x468",
                                "*DoEvent: Posting event firing message", "*EventWindowProc: Firing StatusUpdateEvent",
                                "-DoEvent: Msg 0x468", "-StatusUpdateEvent"}))
        << Dump(lines);
    // The sink's address differs from run to run, so only the text before and after it is
    // compared.
    const bool delivered = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("*FireTheEvent: Delivering StatusUpdateEvent; Sink 0x") && l.ends_with("; DispID 5");
    });
    EXPECT_TRUE(delivered) << Dump(lines);
}

TEST_F(EventsTest, AnEventHeldWhileFrozenIsDeliveredSoonAfterTheThaw) {
    // The start and thaw times and the sink's time stamps all come from this clock, so the 100 ms
    // limit below does not depend on how busy the machine is.
    kov::ScopedManualClock clock;
    ComPtr<IOleControl> container;
    ASSERT_EQ(control_->QueryInterface(IID_IOleControl, container.PutVoid()), S_OK);
    // The application's property and the container's call are separate ways to freeze, and each
    // alone must hold an event back.
    struct Freeze {
        const char* what;
        std::function<void(bool)> set;
    } freezes[] = {
        {"the application", [&](bool on) { control_->put_FreezeEvents(on ? VARIANT_TRUE : VARIANT_FALSE); }},
        {"the container", [&](bool on) { container->FreezeEvents(on ? 1 : 0); }},
    };
    for (const Freeze& f : freezes) {
        sink_->events.clear();
        f.set(true);
        Raise(control_.Get(), 1);
        // Refused a few times: the raising thread offers it again every 100 ms.
        const std::int64_t start = kov::ClockMonotonicMs();
        // With an offer every 100 ms, 1000 ms leave room for about ten refusals, enough to show
        // that a refused event is neither lost nor queued twice.
        ASSERT_TRUE(PumpFor([&] { return kov::ClockMonotonicMs() >= start + 1000; })) << f.what;
        EXPECT_TRUE(sink_->events.empty()) << f.what;
        EXPECT_FALSE(done_.load()) << f.what << ": the raising thread waits";
        const std::int64_t thawed = kov::ClockMonotonicMs();
        f.set(false);
        ASSERT_TRUE(PumpFor([&] { return done_.load(); })) << f.what;
        ASSERT_EQ(sink_->events.size(), 1u) << f.what << ": delivered once";
        // The event may wait for the next offer and no longer, hence one interval as the limit.
        // The thaw time was taken before the thaw, so the difference cannot be negative.
        EXPECT_LE(sink_->events[0].clockMs - thawed, 100) << f.what;
    }
    // On the creating thread an event fires at once, frozen or not.
    control_->put_FreezeEvents(VARIANT_TRUE);
    sink_->events.clear();
    // No pumping follows: the sink has been called by the time this returns, although the
    // application's freeze is on.
    EXPECT_EQ(control_->SOStatusUpdate(0), S_OK);
    ASSERT_EQ(sink_->events.size(), 1u);
    EXPECT_EQ(sink_->events[0].data, 0);
}

TEST_F(EventsTest, DisableReleaseAndCloseLetAWaitingHandOverGoUndelivered) {
    // The fake's worker raises an event as a status thread does, and disabling,
    // releasing and closing wait for it to end, as the service object's
    // stopping of its status thread does: without letting the hand-over go,
    // each would wait for the other for ever.
    struct Stop {
        const char* what;
        std::function<void()> run;
        bool closes;
    } stops[] = {
        {"disable", [&] { control_->put_DeviceEnabled(VARIANT_FALSE); }, false},
        {"release", [&] { Long rc = 0; control_->ReleaseDevice(&rc); }, false},
        {"close", [&] { Long rc = 0; control_->Close(&rc); }, true},
    };
    for (const Stop& s : stops) {
        // The freeze makes sure that the event cannot reach the sink even if its message gets
        // handled while the control stops.
        control_->put_FreezeEvents(VARIANT_TRUE);
        sink_->events.clear();
        // TraceHas reads the whole file, so lines of the round before would end the wait below too
        // early.
        std::filesystem::remove(drawerctl::TraceFilePath());
        BSTR text = SysAllocString(u"");
        Long data = 0;
        Long rc = 0;
        control_->DirectIO(2, &data, &text, &rc);  // starts the worker
        SysFreeString(text);
        // Not pumped: the worker waits for the creating thread.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The stop must hit a worker that is already waiting in the hand-over, and the posted
        // message in the trace is the sign of that. Looking at the file needs no pumping, so the
        // event stays pending.
        while (!TraceHas("*DoEvent: Posting event firing message") && std::chrono::steady_clock::now() < guard) {
            std::this_thread::yield();
        }
        s.run();  // returns only once the worker has ended
        EXPECT_TRUE(TraceHas("-StatusUpdateEvent")) << s.what << ": the worker's callback returned";
        // A message left behind would be handled later, when the hand-over it belongs to is
        // already over.
        EXPECT_EQ(PumpMessages(0), 0) << s.what << ": no event message is left";
        EXPECT_TRUE(sink_->events.empty()) << s.what;
        // The part below needs an open control that still delivers, which only disable and release
        // leave behind.
        if (s.closes) break;
        // Delivery goes on afterwards.
        control_->put_FreezeEvents(VARIANT_FALSE);
        Raise(control_.Get(), 0);
        ASSERT_TRUE(PumpFor([&] { return done_.load(); })) << s.what;
        EXPECT_EQ(sink_->events.size(), 1u) << s.what;
    }
    // The file was removed at the start of the close round, so these lines belong to Close: it
    // lets the waiting worker go first and shuts the event side after that.
    EXPECT_TRUE(InOrder(TraceLines(), {"*EventPreCloseRelease", "-DoEvent: Msg 0x468", "*EventClose"}));
    // Closed: a foreign event returns at once.
    Raise(control_.Get(), 1);
    // Joins without pumping, so the test would hang here if a closed control still made the
    // raising thread wait for this one.
    threads_.back().join();
    // Taken out of the list because TearDown joins every thread in it, and a thread can be joined
    // only once.
    threads_.pop_back();
    EXPECT_TRUE(done_.load());
    EXPECT_TRUE(sink_->events.empty());
}

TEST_F(EventsTest, SinksAnswerTheirDispidsTheFirstOnceTheOthersEachTime) {
    DWORD second = 0;
    DWORD third = 0;
    ComPtr<Sink> notImplemented = Advise(control_.Get(), Sink::Names::kNotImplemented, &second);
    ComPtr<Sink> own = Advise(control_.Get(), Sink::Names::kOwnIds, &third);
    // Cookies are slot numbers counted from 1, and the fixture's sink has the first.
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(third, 3u);
    // Raised on the creating thread, so both events are delivered inside the loop. Two of them are
    // needed to tell an id that is kept, with one lookup, from one asked for each time, with two.
    for (Long data : {1, 0}) control_->SOStatusUpdate(data);
    EXPECT_EQ(sink_->nameLookups.load(), 1) << "the first slot's answer is kept";
    EXPECT_EQ(notImplemented->nameLookups.load(), 2);
    EXPECT_EQ(own->nameLookups.load(), 2);
    ASSERT_EQ(notImplemented->events.size(), 2u);
    EXPECT_EQ(notImplemented->events[0].id, 5) << "E_NOTIMPL: the standard DISPID";
    ASSERT_EQ(own->events.size(), 2u);
    // 45 is the sink's own id, 40 plus 5, so its answer was used and not the standard id.
    EXPECT_EQ(own->events[1].id, 45);

    // Advise and Unadvise are traced; an emptied slot is skipped and reused.
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    control_->QueryInterface(IID_IConnectionPointContainer, container.PutVoid());
    container->FindConnectionPoint(drawerctl::DIID__IOPOSCashDrawerEvents, point.Put());
    Lines lines = Traced([&] { EXPECT_EQ(point->Unadvise(second), S_OK); });
    EXPECT_EQ(lines, (Lines{"*Unadvise: Cookie 0x2"}));
    EXPECT_EQ(point->Unadvise(second), CONNECT_E_NOCONNECTION);
    control_->SOStatusUpdate(1);
    EXPECT_EQ(notImplemented->events.size(), 2u);
    EXPECT_EQ(own->events.size(), 3u);
    DWORD again = 0;
    lines = Traced([&] { Advise(control_.Get(), Sink::Names::kStandard, &again); });
    // The new sink gets the free slot 2 and not a fourth one, so a cookie is unique only among the
    // connections of the moment.
    EXPECT_EQ(again, 2u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("*Advise: Sink 0x", 0), 0u);
    // The last 12 characters are exactly the cookie part; the sink's address before it varies.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 12), "; Cookie 0x2");

    // The connections are listed with their cookies.
    ComPtr<IEnumConnections> connections;
    ASSERT_EQ(point->EnumConnections(connections.Put()), S_OK);
    std::vector<DWORD> cookies;
    CONNECTDATA data{};
    ULONG fetched = 0;
    while (connections->Next(1, &data, &fetched) == S_OK && fetched == 1) {
        cookies.push_back(data.dwCookie);
        // Each listed connection comes with a reference to its sink, which the caller has to give
        // back.
        data.pUnk->Release();
    }
    EXPECT_EQ(cookies, (std::vector<DWORD>{1, 2, 3}));

    // A sink with its own ids in the first slot, after the first one went,
    // is asked for them instead of getting the first one's cached answer.
    ASSERT_EQ(point->Unadvise(cookie_), S_OK);
    DWORD first = 0;
    ComPtr<Sink> ownFirst = Advise(control_.Get(), Sink::Names::kOwnIds, &first);
    // The kept id belongs to the slot, so the new sink has to land in this very slot for the check
    // below to mean anything.
    ASSERT_EQ(first, 1u);
    control_->SOStatusUpdate(1);
    ASSERT_EQ(ownFirst->events.size(), 1u);
    EXPECT_EQ(ownFirst->events[0].id, 45);
}

TEST_F(EventsTest, DirectIOTracesWhetherTheSinksChangedTheString) {
    for (bool change : {false, true}) {
        sink_->changeDirectIO = change;
        BSTR text = SysAllocString(u"abc");
        Long data = 5;
        const Lines lines = Traced([&] { EXPECT_EQ(control_->SODirectIO(7, &data, &text), S_OK); });
        EXPECT_EQ(lines.front(), "+DirectIOEvent: Event 7 (0x7), Data 5 (0x5)");
        EXPECT_EQ(lines[1], "    String. Length 3 <abc>");
        if (change) {
            // A changed string adds a line of its own, so the end of the trace is two lines long
            // here and one line in the other case.
            EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
                      (Lines{"-DirectIOEvent: Data 6 (0x6)", "    String. Length 7 <changed>"}));
        } else {
            EXPECT_EQ(lines.back(), "-DirectIOEvent: Data 5 (0x5); String Unchanged");
        }
        SysFreeString(text);
    }
    // From another thread the sinks' changes reach the raising thread.
    BSTR text = SysAllocString(u"abc");
    Long data = 5;
    // A flag of its own, because Raise sends only status events. The sink still changes its
    // arguments, as the last round of the loop left that switched on.
    std::atomic<bool> returned{false};
    std::thread raiser([&] {
        control_->SODirectIO(7, &data, &text);
        returned = true;
    });
    ASSERT_TRUE(PumpFor([&] { return returned.load(); }));
    raiser.join();
    // Read after the join, so the raising thread has finished with data and text.
    EXPECT_EQ(data, 6);
    EXPECT_EQ(std::u16string(BstrView(text)), u"changed");
    EXPECT_EQ(sink_->events.back().thread, GetCurrentThreadId());
    // Frees the string that the sink put in place; the original abc was freed by the sink.
    SysFreeString(text);
}

TEST_F(EventsTest, SeveralControlsShareTheWindowClass) {
    EXPECT_EQ(drawerctl::LiveControlCount(), 1);
    ComPtr<drawerctl::IOPOSCashDrawer> second = NewControl();
    EXPECT_EQ(drawerctl::LiveControlCount(), 2);
    // The first control goes while it is open and has a sink, and the second must still be able to
    // receive its event messages.
    control_.Reset();  // the first goes; the class stays for the second
    EXPECT_EQ(drawerctl::LiveControlCount(), 1);
    ServiceRecord().Clear();
    kov::com::ComBstr name(SysAllocString(Device(kFakeFull)));
    Long rc = -1;
    // Calls Open on the interface itself, since the fixture's helper was written for control_,
    // which is empty by now.
    ASSERT_EQ(second->Open(name.Get(), &rc), S_OK);
    ASSERT_EQ(rc, 0);
    DWORD cookie = 0;
    ComPtr<Sink> sink = Advise(second.Get(), Sink::Names::kStandard, &cookie);
    Raise(second.Get(), 1);
    ASSERT_TRUE(PumpFor([&] { return done_.load(); }));
    EXPECT_EQ(sink->events.size(), 1u);
    // The flag is set just before the thread ends, so the join makes sure that it is gone before
    // the control it was given is released.
    threads_.back().join();
    threads_.pop_back();
    second.Reset();
    EXPECT_EQ(drawerctl::LiveControlCount(), 0);
}

TEST_F(EventsTest, TheServiceObjectsHelperReachesOnlyTheCallbacksThisControlHas) {
    drawerctl::ControlObjectEvents events;
    // The helper is what a service object uses to call back. It is aimed at the real control here,
    // and the ids it finds, 2 and 5, are those of the control's events.
    events.Attach(control_.Get());
    EXPECT_EQ(events.Dispid(drawerctl::ControlObjectEvents::kDirectIO), 2);
    EXPECT_EQ(events.Dispid(drawerctl::ControlObjectEvents::kStatusUpdate), 5);
    EXPECT_NO_THROW(events.FireStatusUpdate(1));
    ASSERT_EQ(sink_->events.size(), 1u) << "on the creating thread: at once";
    Long data = 1;
    BSTR text = SysAllocString(u"x");
    EXPECT_NO_THROW(events.FireDirectIO(3, &data, &text));
    SysFreeString(text);
    Long response = 0;
    // Caught by hand instead of with EXPECT_THROW, because the message is checked too. Reaching
    // the line after the call means that nothing was thrown.
    try {
        events.FireError(111, 0, 1, &response);
        ADD_FAILURE() << "FireError must throw";
    } catch (const oposkit::OposEventError& e) {
        EXPECT_STREQ(e.what(), "Error firing Error event.");
    }
    // Like the error event, these two are not among the events of a cash drawer, and the helper
    // reports that by throwing instead of dropping the event silently.
    EXPECT_THROW(events.FireData(0), oposkit::OposEventError);
    EXPECT_THROW(events.FireOutputComplete(0), oposkit::OposEventError);
}

}  // namespace
