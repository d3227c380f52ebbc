/*
 * Drives the USB interface against the in-memory registry and checks enumeration, opening by path,
 * request and reply pairing, injected faults, removal and the choice of back-end. The fixture
 * cases register models that echo each write reversed, so an expected reply can be worked out from
 * the bytes written. The registry is shared by the whole process, hence the fixture empties it
 * around each case. The two cases without the fixture depend on state settled once per process, so
 * they run their bodies in child processes and report through the exit code.
 */
#include "platform/usb/testing/usb_sim_registry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "platform/clock/clock.h"

namespace {

using kov::usb::UsbBackend;
using kov::usb::UsbDevice;
using kov::usb::UsbEnumerator;
using kov::usb::UsbRegistry;
using Kind = kov::usb::UsbTranscriptEntry::Kind;

const char* kClass = "{6C49091B-BF99-4F72-A863-F471C6A0EACD}";

// Answers every request with its bytes reversed; the identification request
// with a fixed 74-byte block.
class EchoModel : public kov::usb::UsbDeviceModel {
public:
    void OnWrite(std::span<const std::uint8_t> data, kov::usb::UsbReplies& replies) override {
        // One write queues one reply: {0x01, 0x20} comes back as {0x20, 0x01}, so the first byte
        // of a reply tells which byte the model received last.
        replies.Push({data.rbegin(), data.rend()});
    }
    int OnIoctl(std::uint32_t code, std::span<const std::uint8_t>, std::span<std::uint8_t> out,
                std::size_t* returned) override {
        if (code != 0x2200C8) return EINVAL;
        // Each byte holds its own index, and both bounds matter: a small buffer is not overrun,
        // and in an 80-byte buffer the last six bytes keep what the caller put there.
        for (std::size_t i = 0; i < out.size() && i < 74; ++i) out[i] = static_cast<std::uint8_t>(i);
        *returned = 74;
        return 0;
    }
};

class UsbTest : public ::testing::Test {
protected:
    // Devices left over from another case would be listed too and upset the expected counts and
    // the use of element 0.
    void SetUp() override { UsbRegistry::Instance().Clear(); }
    void TearDown() override { UsbRegistry::Instance().Clear(); }
    // The serial number goes into both the instance id and the path, so different serials give
    // devices that can be opened separately. The returned id is the key for faults, transcripts,
    // open counts and removal.
    int AddPrinter(const std::string& serial) {
        return UsbRegistry::Instance().Add(kClass,
                                           {"USB\\VID_11B2&PID_0065\\" + serial, "Port_#0001.Hub_#0003",
                                            "\\\\?\\usb#vid_11b2&pid_0065#" + serial + "#{6c49091b}"},
                                           std::make_shared<EchoModel>());
    }
};

TEST_F(UsbTest, EnumeratesPerClassInOrderAndOpensByPath) {
    AddPrinter("SN0001");
    AddPrinter("SN0002");
    // A device of another class, which must not be counted below: three are registered, two are
    // expected.
    UsbRegistry::Instance().Add("{28D78FAD-5A12-11D1-AE5B-0000F803A8C2}", {"USB\\VID_1504&PID_0052\\X", "", "p3"}, nullptr);
    // The class is given in lower case while the devices were added under the upper-case kClass,
    // so the match has to ignore case.
    const auto found = UsbEnumerator::Enumerate("{6c49091b-bf99-4f72-a863-f471c6a0eacd}");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].instanceId, "USB\\VID_11B2&PID_0065\\SN0001");
    EXPECT_EQ(found[1].location, "Port_#0001.Hub_#0003");
    // Paths compare as Windows compares them: without regard to case.
    auto device = UsbDevice::Open("\\\\?\\USB#VID_11B2&PID_0065#SN0002#{6C49091B}");
    ASSERT_NE(device, nullptr);
    int error = 0;
    EXPECT_EQ(UsbDevice::Open("nowhere", &error), nullptr);
    EXPECT_EQ(error, ENOENT);
}

TEST_F(UsbTest, OneWriteOneRequestOneReadOneReplyWithTranscript) {
    const int id = AddPrinter("SN0001");
    auto device = UsbDevice::Open(UsbEnumerator::Enumerate(kClass)[0].devicePath);
    const std::uint8_t request[] = {0x01, 0x20};
    EXPECT_EQ(device->Write(request), 2);
    // Room for one byte only, while the echo of the request is two bytes long.
    std::uint8_t reply[1];
    EXPECT_EQ(device->Read(reply, 100), 1);  // a longer reply is cut to the buffer
    EXPECT_EQ(reply[0], 0x20);
    std::uint8_t out[80] = {};
    std::size_t returned = 0;
    EXPECT_EQ(device->Ioctl(0x2200C8, {}, out, &returned), 0);
    EXPECT_EQ(returned, 74u);
    // 73 is the last index the model fills.
    EXPECT_EQ(out[73], 73);
    const auto t = UsbRegistry::Instance().Transcript(id);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].kind, Kind::Write);
    EXPECT_EQ(t[1].kind, Kind::Read);
    // The transcript holds what the reader was given, not the reply as queued: {0x20} without the
    // 0x01 that was cut off.
    EXPECT_EQ(t[1].bytes, std::vector<std::uint8_t>{0x20});
    EXPECT_EQ(t[2].kind, Kind::Ioctl);
    EXPECT_EQ(t[2].code, 0x2200C8u);
}

TEST_F(UsbTest, ReadWithoutReplyEndsAtItsTimeOutOnTheClock) {
    kov::ScopedManualClock clock;
    AddPrinter("SN0001");
    auto device = UsbDevice::Open(UsbEnumerator::Enumerate(kClass)[0].devicePath);
    std::uint8_t reply[4];
    const std::int64_t before = clock->MonotonicNs();
    // A time-out gives 0, not -1; only LastError tells it from an empty result.
    EXPECT_EQ(device->Read(reply, 5000), 0);
    EXPECT_EQ(device->LastError(), ETIMEDOUT);
    // 5000 ms are 5,000,000,000 ns, too much for a 32-bit int, hence the LL on the first factor.
    EXPECT_GE(clock->MonotonicNs() - before, 5000LL * 1'000'000);
}

TEST_F(UsbTest, FaultKnobsAreUsedUpOneOperationAtATime) {
    const int id = AddPrinter("SN0001");
    auto device = UsbDevice::Open(UsbEnumerator::Enumerate(kClass)[0].devicePath);
    kov::usb::UsbFaults faults;
    // Each knob is a count of operations still to be affected. With both write knobs at 1, the
    // first write fails, the second is short and the third goes through whole.
    faults.failWrites = 1;
    faults.shortWrites = 1;
    faults.shortReads = 1;
    faults.failIoctls = 1;
    UsbRegistry::Instance().SetFaults(id, faults);
    const std::uint8_t request[] = {1, 2, 3};
    EXPECT_EQ(device->Write(request), -1);
    EXPECT_EQ(device->LastError(), EIO);
    EXPECT_EQ(device->Write(request), 2);  // short: the model sees {1, 2}
    std::uint8_t reply[4];
    // The short write left the model with {1, 2}, so its reply is {2, 1}, and the short read hands
    // over one byte of it.
    EXPECT_EQ(device->Read(reply, 100), 1);
    EXPECT_EQ(device->Write(request), 3);
    // All three bytes of the new reply arrive, so the byte withheld by the short read was dropped
    // rather than kept for this one.
    EXPECT_EQ(device->Read(reply, 100), 3);
    std::uint8_t out[74];
    std::size_t returned = 0;
    // Ioctl returns the errno value itself, where Write and Read return -1 and leave it in
    // LastError.
    EXPECT_EQ(device->Ioctl(0x2200C8, {}, out, &returned), EIO);
    EXPECT_EQ(device->Ioctl(0x2200C8, {}, out, &returned), 0);
}

TEST_F(UsbTest, AVanishedDeviceFailsItsHandlesAndReappearsUnderOtherStrings) {
    kov::ScopedManualClock clock;
    const int id = AddPrinter("SN0001");
    auto device = UsbDevice::Open(UsbEnumerator::Enumerate(kClass)[0].devicePath);
    EXPECT_EQ(UsbRegistry::Instance().OpenCount(id), 1);
    // The handle is still open here; removal must not wait for it to be closed.
    UsbRegistry::Instance().Remove(id);
    const std::uint8_t request[] = {1};
    EXPECT_EQ(device->Write(request), -1);
    EXPECT_EQ(device->LastError(), ENODEV);
    std::uint8_t reply[1];
    // A missing device is a failure, -1, and not the 0 of a reply that did not come in time.
    EXPECT_EQ(device->Read(reply, 100), -1);
    EXPECT_TRUE(UsbEnumerator::Enumerate(kClass).empty());
    AddPrinter("SN0009");
    const auto found = UsbEnumerator::Enumerate(kClass);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].instanceId, "USB\\VID_11B2&PID_0065\\SN0009");
    EXPECT_EQ(device->Write(request), -1);  // the old handle stays dead
}

// A device without a bulk endpoint refuses writes before they reach it.
class NoBulkModel : public kov::usb::UsbDeviceModel {
public:
    int RefuseWrite(std::span<const std::uint8_t>) override { return EPIPE; }
    void OnWrite(std::span<const std::uint8_t>, kov::usb::UsbReplies&) override { ++writes; }
    // Stays 0 as long as refused writes are stopped before OnWrite.
    int writes = 0;
};

TEST_F(UsbTest, RepliesGoToTheWritingHandleAndRefusedWritesFail) {
    kov::ScopedManualClock clock;
    const int id = AddPrinter("SN0001");
    const std::string path = UsbEnumerator::Enumerate(kClass)[0].devicePath;
    auto first = UsbDevice::Open(path);
    auto second = UsbDevice::Open(path);
    const std::uint8_t a[] = {1, 2}, b[] = {3, 4};
    ASSERT_EQ(first->Write(a), 2);
    ASSERT_EQ(second->Write(b), 2);
    // Addressed to the device id instead of a handle, so whichever handle reads next after its own
    // replies takes it.
    UsbRegistry::Instance().PushReply(id, {9});
    std::uint8_t reply[4];
    // Each handle reads its own reply first, then the one pushed for any handle.
    ASSERT_EQ(second->Read(reply, 100), 2);
    // {3, 4} reversed starts with 4. A queue common to both handles would have given 2 here, from
    // the earlier write.
    EXPECT_EQ(reply[0], 4);
    ASSERT_EQ(second->Read(reply, 100), 1);
    EXPECT_EQ(reply[0], 9);
    ASSERT_EQ(first->Read(reply, 100), 2);
    EXPECT_EQ(reply[0], 2);
    // The pushed reply was used up by the second handle, so nothing is left for this one.
    EXPECT_EQ(first->Read(reply, 100), 0);
    // A device may keep no transcript (a simulator keeps its own).
    EXPECT_FALSE(UsbRegistry::Instance().Transcript(id).empty());
    // Switching the transcript off also discards the entries recorded so far, and later writes add
    // none.
    UsbRegistry::Instance().SetTranscriptEnabled(id, false);
    EXPECT_TRUE(UsbRegistry::Instance().Transcript(id).empty());
    ASSERT_EQ(first->Write(a), 2);
    EXPECT_TRUE(UsbRegistry::Instance().Transcript(id).empty());

    // The test keeps its own pointer to the model to read the counter afterwards.
    auto model = std::make_shared<NoBulkModel>();
    UsbRegistry::Instance().Add(kClass, {"USB\\VID_03EB&PID_2FFD\\SN1", "", "boot"}, model);
    auto boot = UsbDevice::Open("boot");
    EXPECT_EQ(boot->Write(a), -1);
    EXPECT_EQ(boot->LastError(), EPIPE);
    EXPECT_EQ(model->writes, 0);
}

// At namespace scope because the hook is a lambda without captures. The child process counts in
// its own copy, so the parent's value stays 0.
int g_hookRuns = 0;

// The first use happens once per process, and the other cases of this program
// have already enumerated: the check runs in a freshly started copy of it.
TEST(UsbFirstUse, TheHookRunsOnceBeforeTheFirstEnumeration) {
    // This style starts the program anew for the child; the "fast" style only forks and would
    // inherit a first use that has already happened.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            UsbRegistry::SetFirstUseHook([] {
                ++g_hookRuns;
                // Enumerate is expected to list this device in the very call that sets the hook
                // off, so the hook has to finish before the listing is made.
                UsbRegistry::Instance().Add(kClass, {"USB\\VID_11B2&PID_0066\\HOOK", "", "hooked"}, nullptr);
            });
            const bool notYet = g_hookRuns == 0;
            const bool found = UsbEnumerator::Enumerate(kClass).size() == 1u;
            const bool opened = UsbDevice::Open("hooked") != nullptr;
            const bool once = g_hookRuns == 1;
            UsbRegistry::Instance().Clear();
            std::exit(notYet && found && opened && once ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Which back-end serves, decided for a process that starts clean (a fresh
// copy of this program each): tests that fill the registry stay on it, a
// program without KOV_USB_SIM reaches the machine's USB devices, and an
// explicit choice wins.
TEST(UsbBackendChoice, TheRegistryServesWhenSimulatorsAreThereElseLibusb) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        const char* scenario;  // KOV_USB_SIM
        bool addDevice;
        UsbBackend chosen;
        UsbBackend want;
    };
    // The fourth row shows that an explicit choice beats an added device: the device is
    // registered, yet none may be listed. In the second row naming a scenario is enough; the file
    // need not exist.
    const Case cases[] = {
        {"nothing simulated", nullptr, false, UsbBackend::Automatic, UsbBackend::Libusb},
        {"a scenario file named", "/nonexistent.sim", false, UsbBackend::Automatic, UsbBackend::Simulated},
        {"a device added", nullptr, true, UsbBackend::Automatic, UsbBackend::Simulated},
        {"libusb chosen over added devices", nullptr, true, UsbBackend::Libusb, UsbBackend::Libusb},
        {"the registry chosen", nullptr, false, UsbBackend::Simulated, UsbBackend::Simulated},
    };
    // A class no USB device of the machine belongs to: only the registry lists it.
    const char* registryOnly = "{11111111-2222-3333-4444-555555555555}";
    // Each row gets its own child, so the environment variable, devices and back-end set for one
    // do not reach the next.
    for (const Case& c : cases) {
        // The child reports only an exit code, so the trace names the row that failed.
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                if (c.scenario != nullptr) setenv("KOV_USB_SIM", c.scenario, 1);
                else unsetenv("KOV_USB_SIM");
                if (c.addDevice) UsbRegistry::Instance().Add(registryOnly, {"USB\\VID_11B2&PID_0066\\CHOICE", "", "choice"}, nullptr);
                UsbRegistry::SetBackend(c.chosen);
                const bool right = UsbRegistry::ActiveBackend() == c.want;
                // The registry's device is listed only when the registry serves.
                const bool listed = UsbEnumerator::Enumerate(registryOnly).size() == (c.addDevice && c.want == UsbBackend::Simulated ? 1u : 0u);
                std::exit(right && listed ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
