// Another process on the control's handle, as a POS application reads the
// outcome: the control made by its ProgID from libprinterctl.so prints on
// "TEST1" ("Printer1" of a root kovsetup made) through the printgate it
// starts, while another process (a client
// of its own on a connection of its own, without an identity) sends
// PrintNormal, SetDeviceEnabled(false), ReleaseDevice and Close with the
// control's handle. That process is refused with the engine's answer to a
// handle it has no instance for, the cause after it; the control's calls go
// on answering 0 and its receipts hold its own text only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "oposkit/testing/opos_device_kit.h"
#include "platform/com/activation.h"
#include "platform/com/object.h"
#include "platform/folders/testing/temp_root.h"
#include "platform/reqserver/testing/processes.h"
#include "printerctl/module/tests/control_tree.h"
#include "printerctl/module/tests/dispatch_calls.h"

using namespace kov::com;
namespace fs = std::filesystem;
namespace pmt = printerctl_module_test;

namespace {

// The other process: a REQ socket without an identity on the endpoint, the
// printer protocol's Python code made by protoc; it sends PrintNormal,
// SetDeviceEnabled(false), ReleaseDevice and Close with the handle and
// writes each reply to the FIFO it is given ("<code>|<handle>|<text>", a
// line each), then stays connected until it is killed.
constexpr char kIntruderScript[] = R"(
import importlib, os, shutil, subprocess, sys, tempfile, time, zmq
endpoint, fifo, protoc, proto, handle = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
gen = tempfile.mkdtemp()
subprocess.run([protoc, '--python_out=' + gen, '-I', os.path.dirname(proto), os.path.basename(proto)], check=True)
sys.path.insert(0, gen)
pb = importlib.import_module('uposprinter_pb2')
shutil.rmtree(gen)
s = zmq.Context().socket(zmq.REQ)
s.setsockopt(zmq.LINGER, 0)
s.setsockopt(zmq.RCVTIMEO, 30000)
s.connect(endpoint)
out = open(fifo, 'w')
for r in [pb.Params(cmd=pb.PrintcorePrintNormal, instHdl=handle, buffer=b"Another process's line\n"),
          pb.Params(cmd=pb.PrintcoreSetDeviceEnabled, instHdl=handle, boolParam=[False]),
          pb.Params(cmd=pb.PrintcoreReleaseDevice, instHdl=handle),
          pb.Params(cmd=pb.PrintcoreClose, instHdl=handle)]:
    s.send(r.SerializeToString())
    reply = pb.Params.FromString(s.recv())
    out.write('%d|%d|%s\n' % (reply.errorCode, reply.instHdl, reply.errorText))
out.close()
time.sleep(600)
)";

// One reply of the other process.
struct Reply {
    int code = -1;
    std::uint32_t handle = 0;
    std::string text;
};

class ControlBesideAnotherProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        pmt::PrepareControlTree(tree_);
        ASSERT_TRUE(opos_test::RegisterServerLibrary(PRINTERCTL_MODULE_PATH));
        // A root as kovsetup prepares it: "Printer1" is "TEST1", its bitmaps in dumps/receipt.
        ASSERT_EQ(pmt::RunProgram({KOVSETUP_PATH}), 0);
        ASSERT_EQ(pmt::MakeControl(control_), S_OK);
        ASSERT_EQ(Call(u"Open", {VariantBstr(SysAllocString(u"Printer1"))}), 0) << ErrorString();
        ASSERT_EQ(Call(u"ClaimDevice", {VariantI4(1000)}), 0) << ErrorString();
        ASSERT_EQ(pmt::PutProperty(control_.Get(), u"DeviceEnabled", VariantBool(true)), S_OK);
    }
    void TearDown() override {
        if (intruder_) {
            ::kill(intruder_->Pid(), SIGKILL);
            intruder_->WaitExit(-1);
        }
        pmt::EndControl(control_);
    }

    std::int32_t Call(const char16_t* name, std::vector<VARIANT> args) {
        return pmt::CallMethod(control_.Get(), name, std::move(args));
    }
    std::string ErrorString() { return pmt::GetText(control_.Get(), u"ErrorString"); }
    std::int32_t PrintNormal(const char16_t* text) {
        return Call(u"PrintNormal", {VariantI4(2), VariantBstr(SysAllocString(text))});
    }
    std::vector<fs::path> Receipts() const {
        std::vector<fs::path> found;
        const fs::path folder = fs::path(tree_.Path("dumps")) / "receipt";
        if (fs::is_directory(folder)) {
            for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    static std::string Contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Starts the other process on handle; its replies, once it has them all
    // (read from a FIFO until it closes it, or ends without).
    std::vector<Reply> Intrude(std::uint32_t handle) {
        const std::string fifo = tree_.Path("intruder.fifo");
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Opened without waiting for the writer: poll reports nothing until
        // one has come, and then its lines and its close.
        const int in = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(in, 0);
        intruder_ = kov::reqserver_testing::PythonChild(
            kIntruderScript, {std::getenv("PRINTERCTL_ENDPOINT"), fifo, PROTOC_PATH, PRINTGATE_PROTO_FILE,
                              std::to_string(handle)});
        std::string text;
        for (bool open = intruder_ != nullptr && in >= 0; open;) {
            pollfd items[] = {{in, POLLIN, 0}, {intruder_->PidFd(), POLLIN, 0}};
            if (::poll(items, 2, -1) < 0) continue;
            char chunk[4096];
            const ssize_t got = ::read(in, chunk, sizeof chunk);
            if (got > 0) text.append(chunk, static_cast<std::size_t>(got));
            open = got > 0 || (got < 0 && errno == EAGAIN && items[1].revents == 0);
        }
        if (in >= 0) ::close(in);
        std::vector<Reply> replies;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t first = line.find('|');
            const std::size_t second = first == std::string::npos ? first : line.find('|', first + 1);
            if (second == std::string::npos) continue;
            replies.push_back(Reply{std::stoi(line.substr(0, first)),
                                    static_cast<std::uint32_t>(std::stoul(line.substr(first + 1, second - first - 1))),
                                    line.substr(second + 1)});
        }
        return replies;
    }

    kov::testing::TempRoot tree_{"pctlother", kov::testing::TempRoot::Layout::Split};
    ComPtr<IDispatch> control_;
    std::shared_ptr<kov::proc::Child> intruder_;
};

TEST_F(ControlBesideAnotherProcessTest, AnotherProcessCannotPrintOnDisableReleaseOrCloseTheControlsPrinter) {
    ASSERT_EQ(PrintNormal(u"The application's own line\n"), 0) << ErrorString();
    const std::vector<fs::path> first = Receipts();
    ASSERT_EQ(first.size(), 1u);

    // The control's instance is the first printgate opened: handle 1.
    const std::vector<Reply> replies = Intrude(1);
    const char* const commands[] = {"PrintNormal", "SetDeviceEnabled(false)", "ReleaseDevice", "Close"};
    ASSERT_EQ(replies.size(), std::size(commands));
    for (std::size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(commands[i]);
        EXPECT_EQ(replies[i].code, 101);
        EXPECT_EQ(replies[i].text, "printer not opened!: handle 1 is another application's");
    }
    EXPECT_EQ(replies[3].handle, 1u) << "Close gives the handle back as it came";

    // The control goes on as if nothing had been sent: enabled, claimed, open.
    EXPECT_EQ(PrintNormal(u"The application's own line\n"), 0) << ErrorString();
    EXPECT_EQ(pmt::GetNumber(control_.Get(), u"ResultCode"), 0);
    EXPECT_EQ(ErrorString(), "");
    const std::vector<fs::path> after = Receipts();
    ASSERT_EQ(after.size(), 2u) << "the other process printed nothing";
    EXPECT_EQ(Contents(after[1]), Contents(first[0])) << "the receipt holds the application's line alone";
    EXPECT_EQ(Call(u"ReleaseDevice", {}), 0) << ErrorString();
    EXPECT_EQ(Call(u"Close", {}), 0) << ErrorString();
}

}  // namespace
