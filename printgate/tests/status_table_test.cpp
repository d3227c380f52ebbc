// What a printer's sensors report reaches the application through the
// printer protocol: one table over the back-ends that have the sensors (the
// maker's line printers, the R5, GeBE, Bixolon and the Epson adapter) and
// the conditions (paper out, no label, cover open, near end), each printer
// opened, claimed and enabled by request, asked GetRecEmptyAndCoverOpen,
// GetRecEmpty, GetCoverOpen and GetRecNearEnd, then given PrintNormal
// "hello\n", whose result and extended code must tell the condition while
// its lines still reach the printer (the simulator's captures).
//
// The same source runs twice: on the in-memory USB simulators
// (printgate_status_tests) and with the USB printers shown as real devices
// on a umockdev testbed, reached through libusb (printgate_status_usb_tests,
// run under run-emulated); the library back-ends (GeBE, Bixolon, Epson)
// reach their printers through the makers' libraries, not USB, and run in
// the first only.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "printcore/device/backendtest/instant_sleep_clock.h"
#include "printcore/engine/core/tests/engine_test_env.h"
#include "printgate/printgate_engine.h"
#include "printgate/printgate_framework.h"
#include "printgate/request_handlers.h"
#include "sim/lineprinter/lineprinter_sim.h"
#include "sim/r5/r5_sim.h"
#ifdef STATUS_TABLE_EMULATED
#include "platform/usb/testing/usb_sim_registry.h"
#include "sim/usbemu/usb_emulator.h"
#endif

namespace status_table_test {

using namespace engine_test;
using kov::sim::LinePrinterConfig;
using kov::sim::LinePrinterSim;
using kov::sim::R5Config;
using kov::sim::R5Sim;
using printgate::Params;

// The conditions a sensor reports.
enum class Condition { Ready, PaperOut, NoLabel, CoverOpen, NearEnd };

const char* Name(Condition c) {
    switch (c) {
        case Condition::Ready: return "ready";
        case Condition::PaperOut: return "paper out";
        case Condition::NoLabel: return "no label";
        case Condition::CoverOpen: return "cover open";
        case Condition::NearEnd: return "near end";
    }
    return "?";
}

// What the calls answered for one printer in one condition.
struct Answers {
    bool paperOut = false, noLabel = false, coverOpen = false;  // GetRecEmptyAndCoverOpen
    bool recEmpty = false;                                       // GetRecEmpty
    bool cover = false;                                          // GetCoverOpen
    bool nearEnd = false;                                        // GetRecNearEnd
    std::int32_t printed = 0, extended = 0;                      // PrintNormal "hello\n"
    bool operator==(const Answers&) const = default;
};

std::string Show(const Answers& a) {
    std::ostringstream s;
    s << "empty/label/cover " << a.paperOut << a.noLabel << a.coverOpen << ", RecEmpty " << a.recEmpty
      << ", CoverOpen " << a.cover << ", NearEnd " << a.nearEnd << ", PrintNormal " << a.printed << "/"
      << a.extended;
    return s.str();
}

// The answers each condition must give (the print result of a cover open is
// 201 itself, of paper out and no label 114 with 203 or 261).
Answers Expected(Condition c) {
    Answers a;
    switch (c) {
        case Condition::Ready: break;
        case Condition::PaperOut:
            a.paperOut = a.recEmpty = true;
            a.printed = 114;
            a.extended = 203;
            break;
        case Condition::NoLabel:
            a.noLabel = true;
            a.printed = 114;
            a.extended = 261;
            break;
        case Condition::CoverOpen:
            a.coverOpen = a.cover = true;
            a.printed = a.extended = 201;
            break;
        case Condition::NearEnd: a.nearEnd = true; break;
    }
    return a;
}

// The control functions of a simulator library the back-end loads by name
// (the same file, so the same printer).
class SimLibrary {
public:
    explicit SimLibrary(const std::string& path) : lib_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~SimLibrary() {
        if (lib_ != nullptr) dlclose(lib_);
    }
    SimLibrary(const SimLibrary&) = delete;
    SimLibrary& operator=(const SimLibrary&) = delete;
    bool Loaded() const { return lib_ != nullptr; }
    void* Handle() const { return lib_; }
    template <class Fn>
    Fn* Get(const char* name) const {
        return reinterpret_cast<Fn*>(dlsym(lib_, name));
    }

private:
    void* lib_;
};

// One printer of the table: its device name, whether it is a USB device, how
// a condition is put on it (false: it has no sensor for it) and how many
// print jobs it has received.
struct Printer {
    const char* name;
    const char* device;
    bool usb;
    std::function<void()> plug;  // made ready (and listed)
    std::function<bool(Condition)> set;
    std::function<int()> jobs;
    std::function<void()> unplug;
};

class StatusTableTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Real time for waits other threads end, sleeps that cost nothing.
        kov::ClockSet(&instantClock_);
        tree_->Set("KOV_LIB_DIR", SIM_LIB_DIR);
        tree_->Unset("KOV_USB_SIM");
#ifdef STATUS_TABLE_EMULATED
        if (!kov::sim::UsbEmulator::Available()) GTEST_SKIP() << "needs the umockdev preload (run-emulated)";
        kov::usb::UsbRegistry::SetBackend(kov::usb::UsbBackend::Libusb);
        emulator_ = Emulator();
        emulator_->Sync();
#endif
        Params preInit = Command(JposprinterZMQ::PrintcoreOptionalPreInit);
        preInit.add_strparam(StoreFile() + "*" + kTestOptions);
        ASSERT_EQ(Ask(preInit).errorcode(), 0);
        ASSERT_EQ(Ask(Command(JposprinterZMQ::PrintcoreInit)).errorcode(), 0);
    }
    void TearDown() override {
        while (handlers_.InitCount() > 0) Ask(Command(JposprinterZMQ::PrintcoreExit));
        lineSim_.reset();
        r5Sim_.reset();
        KovLinePrnFakeLibraryRemove("kvoemprn.dll");
#ifdef STATUS_TABLE_EMULATED
        if (emulator_ != nullptr) emulator_->Sync();
        kov::usb::UsbRegistry::SetBackend(kov::usb::UsbBackend::Automatic);
#endif
        kov::ClockSet(nullptr);
        EngineTest::TearDown();
    }

#ifdef STATUS_TABLE_EMULATED
    // One testbed for the process: libusb keeps watching the testbed it started on.
    static kov::sim::UsbEmulator* Emulator() {
        static const auto emulator = std::make_unique<kov::sim::UsbEmulator>();
        return emulator.get();
    }
    kov::sim::UsbEmulator* emulator_ = nullptr;
#endif
    void Shown() {
#ifdef STATUS_TABLE_EMULATED
        emulator_->Sync();
#endif
    }

    Params Ask(const Params& request) {
        bool exitRequested = false;
        const std::string body = request.SerializeAsString();
        return handlers_.HandleBody(body.data(), body.size(), exitRequested);
    }
    static Params Command(JposprinterZMQ::CmdTypePrn cmd, std::uint32_t handle = 0) {
        Params p;
        p.set_cmd(cmd);
        if (handle != 0) p.set_insthdl(handle);
        return p;
    }
    // One request that must succeed.
    Params Ok(const Params& request, const char* step) {
        Params reply = Ask(request);
        EXPECT_EQ(reply.errorcode(), 0) << step << ": " << reply.errortext();
        return reply;
    }

    // A line printer of the maker (device "1") of the product.
    Printer LinePrinter(const char* name, std::uint16_t product) {
        Printer p{name, "1", true, {}, {}, {}, {}};
        p.plug = [this, product] {
            LinePrinterConfig config;
            config.product = product;
            config.serial = "ST0001";
            lineSim_ = LinePrinterSim::Create(config);
            Shown();
        };
        p.set = [this, product](Condition c) {
            switch (c) {
                case Condition::Ready: return true;
                case Condition::PaperOut: lineSim_->SetPaperOut(true); return true;
                case Condition::NoLabel: lineSim_->SetNoLabel(true); return true;  // ticket mode: its own bit
                case Condition::CoverOpen:
                    if (product != 0x68) return false;  // only the 0x68 has a cover sensor
                    lineSim_->SetCoverOpen(true);
                    return true;
                case Condition::NearEnd: return false;  // counters only, no sensor
            }
            return false;
        };
        p.jobs = [this] { return lineSim_->BandCount(); };
        p.unplug = [this] {
            lineSim_.reset();
            Shown();
        };
        return p;
    }

    Printer R5() {
        Printer p{"R5", "3", true, {}, {}, {}, {}};
        p.plug = [this] {
            R5Config config;
            config.serial = "R5ST0001";
            r5Sim_ = R5Sim::Create(config);
            Shown();
        };
        p.set = [this](Condition c) {
            switch (c) {
                case Condition::Ready: return true;
                case Condition::PaperOut: r5Sim_->SetState(1); return true;
                case Condition::CoverOpen: r5Sim_->SetState(8); return true;
                default: return false;
            }
        };
        p.jobs = [this] { return static_cast<int>(r5Sim_->Jobs().size()); };
        p.unplug = [this] {
            r5Sim_.reset();
            Shown();
        };
        return p;
    }

    // The GeBE printer of libGebeUsbControl.so: s0 bit 0 paper (clear: near
    // end), bit 1 paper out, bit 3 cover open.
    Printer Gebe(const SimLibrary& lib) {
        Printer p{"GeBE", "5", false, {}, {}, {}, {}};
        auto reset = lib.Get<void()>("GebeSimReset");
        auto add = lib.Get<int(const char*, int)>("GebeSimPrinterAdd");
        auto status = lib.Get<void(int, int, int, int)>("GebeSimStatusSet");
        auto jobs = lib.Get<int(int)>("GebeSimJobCount");
        p.plug = [this, reset, add] {
            reset();
            gebe_ = add("GBST0001", 0x4FDD);
        };
        p.set = [this, status](Condition c) {
            switch (c) {
                case Condition::Ready: return true;
                case Condition::PaperOut: status(gebe_, 0x83, 0x40, 0x10); return true;
                case Condition::CoverOpen: status(gebe_, 0x89, 0x40, 0x10); return true;
                case Condition::NearEnd: status(gebe_, 0x80, 0x40, 0x10); return true;
                default: return false;
            }
        };
        p.jobs = [this, jobs] { return jobs(gebe_); };
        p.unplug = [reset] { reset(); };
        return p;
    }

    // The Bixolon printer of libKVRPRNPAPI.so: bit 0 paper out, bit 1 cover
    // open, bit 2 near paper end.
    Printer Bixolon(const SimLibrary& lib) {
        Printer p{"Bixolon", "30", false, {}, {}, {}, {}};
        auto reset = lib.Get<void()>("BixolonSimReset");
        auto status = lib.Get<void(std::int32_t)>("BixolonSimStatusSet");
        auto bitmaps = lib.Get<int()>("BixolonSimBitmapCount");
        p.plug = [reset] { reset(); };
        p.set = [status](Condition c) {
            switch (c) {
                case Condition::Ready: return true;
                case Condition::PaperOut: status(1); return true;
                case Condition::CoverOpen: status(2); return true;
                case Condition::NearEnd: status(4); return true;
                default: return false;
            }
        };
        p.jobs = [bitmaps] { return bitmaps(); };
        p.unplug = [reset] { reset(); };
        return p;
    }

    // The Epson adapter libkvoemprn.so: the status record it is given to
    // answer. The maker's adapter fills the printer's kind when it opens
    // the printer; the stand-in cannot see the record, so an in-process front
    // takes that one entry point (a ticket printer of 576 dots) and hands
    // every other to the stand-in.
    static int EpsonOpen(void* record) {
        auto* rec = static_cast<KovLinePrnPrinter*>(record);
        if (rec->kind) *rec->kind = KovLinePrnKind{1, 0, 2, 1, 0, 0, 0};
        return reinterpret_cast<int (*)(void*)>(dlsym(epsonStub_, "KovEpsonOpenIntern"))(record);
    }
    static inline void* epsonStub_ = nullptr;

    Printer Epson(const SimLibrary& lib) {
        Printer p{"Epson adapter", "20", false, {}, {}, {}, {}};
        epsonStub_ = lib.Handle();
        KovLinePrnFakeLibraryRegister("kvoemprn.dll", [](const char* symbol) -> void* {
            if (std::strcmp(symbol, "KovEpsonOpenIntern") == 0) return reinterpret_cast<void*>(&EpsonOpen);
            return dlsym(epsonStub_, symbol);
        });
        auto reset = lib.Get<void()>("KvoemprnTestReset");
        auto status = lib.Get<void(int, int)>("KvoemprnTestStatusSet");
        auto calls = lib.Get<int(char*, int)>("KvoemprnTestCallsGet");
        p.plug = [reset] { reset(); };
        p.set = [status](Condition c) {
            switch (c) {
                case Condition::Ready: return true;
                case Condition::PaperOut: status(KOVLINEPRN_STATUS_PAPER_OUT, 0); return true;
                case Condition::NoLabel: status(KOVLINEPRN_STATUS_NO_LABEL, 0); return true;
                case Condition::CoverOpen: status(KOVLINEPRN_STATUS_COVER_OPEN, 0); return true;
                case Condition::NearEnd: status(0, 1); return true;
            }
            return false;
        };
        p.jobs = [calls] {
            std::string text(static_cast<std::size_t>(calls(nullptr, 0)) + 1, '\0');
            calls(text.data(), static_cast<int>(text.size()));
            int n = 0;
            for (std::size_t at = 0; (at = text.find("KovEpsonWriteToPrinterBufferIntern", at)) != std::string::npos; ++at)
                ++n;
            return n;
        };
        p.unplug = [reset] { reset(); };
        return p;
    }

    // The printer opened, claimed and enabled by request; what the calls
    // answered; released and closed again. Its jobs before and after the
    // print in jobsPrinted.
    Answers Run(const Printer& printer, int& jobsPrinted) {
        Answers a;
        Params open = Command(JposprinterZMQ::PrintcoreOpen);
        open.add_strparam(printer.device);
        const std::uint32_t h = Ok(open, "Open").insthdl();
        Params claim = Command(JposprinterZMQ::PrintcoreClaim, h);
        claim.add_uint32param(1000);
        Ok(claim, "Claim");
        Params enable = Command(JposprinterZMQ::PrintcoreSetDeviceEnabled, h);
        enable.add_boolparam(true);
        Ok(enable, "Enable");

        const Params both = Ok(Command(JposprinterZMQ::PrintcoreGetRecEmptyAndCoverOpen, h), "GetRecEmptyAndCoverOpen");
        if (both.boolparam_size() == 3) {
            a.paperOut = both.boolparam(0);
            a.noLabel = both.boolparam(1);
            a.coverOpen = both.boolparam(2);
        }
        const Params empty = Ok(Command(JposprinterZMQ::PrintcoreGetRecEmpty, h), "GetRecEmpty");
        a.recEmpty = empty.boolparam_size() > 0 && empty.boolparam(0);
        const Params cover = Ok(Command(JposprinterZMQ::PrintcoreGetCoverOpen, h), "GetCoverOpen");
        a.cover = cover.boolparam_size() > 0 && cover.boolparam(0);
        const Params near = Ask(Command(JposprinterZMQ::PrintcoreGetRecNearEnd, h));
        a.nearEnd = near.errorcode() == 0 && near.boolparam_size() > 0 && near.boolparam(0);

        const int before = printer.jobs();
        Params print = Command(JposprinterZMQ::PrintcorePrintNormal, h);
        print.set_buffer("hello\n");
        const Params printed = Ask(print);
        a.printed = printed.errorcode();
        a.extended = printed.int32param_size() > 0 ? printed.int32param(0) : 0;
        jobsPrinted = printer.jobs() - before;

        Ok(Command(JposprinterZMQ::PrintcoreReleaseDevice, h), "ReleaseDevice");
        Ok(Command(JposprinterZMQ::PrintcoreClose, h), "Close");
        return a;
    }

    kov::backend_test::InstantSleepClock instantClock_;
    std::shared_ptr<LinePrinterSim> lineSim_;
    std::shared_ptr<R5Sim> r5Sim_;
    int gebe_ = 0;
    printgate::PrintgateLinkedEngine engine_;
    printgate::PrintgateLinkedFramework framework_;
    printgate::UposPrinterRequestHandlers handlers_{engine_, framework_};
};

// The emulated run has a fixture name of its own, so that its case is told
// apart from the in-memory one.
#ifdef STATUS_TABLE_EMULATED
class StatusTableUsbTest : public StatusTableTest {};
#define STATUS_TABLE_FIXTURE StatusTableUsbTest
#else
#define STATUS_TABLE_FIXTURE StatusTableTest
#endif

TEST_F(STATUS_TABLE_FIXTURE, EachSensorReachesTheStatusCallsAndThePrintResult) {
    const std::string dir = SIM_LIB_DIR;
    SimLibrary gebeLib(dir + "/libGebeUsbControl.so");
    SimLibrary bixolonLib(dir + "/libKVRPRNPAPI.so");
    SimLibrary epsonLib(dir + "/libkvoemprn.so");
    ASSERT_TRUE(gebeLib.Loaded() && bixolonLib.Loaded() && epsonLib.Loaded()) << dlerror();

    std::vector<Printer> printers = {LinePrinter("line printer 0x65", 0x65), LinePrinter("line printer 0x66", 0x66),
                                     LinePrinter("line printer 0x68", 0x68), R5()};
#ifndef STATUS_TABLE_EMULATED
    printers.push_back(Gebe(gebeLib));
    printers.push_back(Bixolon(bixolonLib));
    printers.push_back(Epson(epsonLib));
#endif
    std::ostringstream table;
    int rows = 0;
    for (const Printer& printer : printers) {
        for (Condition c : {Condition::Ready, Condition::PaperOut, Condition::NoLabel, Condition::CoverOpen,
                            Condition::NearEnd}) {
            printer.plug();
            if (!printer.set(c)) {
                printer.unplug();
                continue;
            }
            SCOPED_TRACE(std::string(printer.name) + ", " + Name(c));
            int jobs = 0;
            const Answers got = Run(printer, jobs);
            printer.unplug();
            table << printer.name << " | " << Name(c) << " | " << Show(got) << "\n";
            ++rows;
            EXPECT_EQ(got, Expected(c)) << "answered " << Show(got) << "\nwanted   " << Show(Expected(c));
            // The lines are sent before the status tells: they reached the printer.
            EXPECT_GE(jobs, 1);
        }
    }
    EXPECT_EQ(rows, printers.size() == 4 ? 13 : 26);
    std::printf("%s", table.str().c_str());
}

}  // namespace status_table_test
