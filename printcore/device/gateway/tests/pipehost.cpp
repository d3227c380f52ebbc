// pipehost: a pipe endpoint and the cash-drawer gateway driven line by line
// from standard input, for the wire tests whose client is a raw AF_UNIX
// socket. Every answer is one line starting with "= "; other lines on
// standard output (the library's banner, the gateway's prints) stay as they are.
//
//   open NAME SERVER BUFFER RECONNECT   -> "= open 1|0"
//   path NAME                           -> "= path SOCKET"
//   state                               -> "= state GETSTATE CONNECTION"
//   count | wait N                      -> "= count N" (wait: until N bytes wait, at most 5 s)
//   find BYTE                           -> "= find POS"
//   read N                              -> "= read HEX"
//   busy | error | calls                -> "= busy 0|1", "= error CODE", "= calls N"
//   clear | close                       -> "= clear", "= close"
//   send HEX                            -> "= send 1|0 CODE"
//   gate open | gate again | gate close [HANDLE] -> "= gate RESULT"
//   drawer 0|1 | drawerstate            -> "= drawer 0|1"
//   quit
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/folders/folders.h"
#include "platform/ipc/pipe.h"
#include "printcore/device/backendtest/instant_sleep_clock.h"
#include "printcore/device/basecom/pipecomw32.h"
#include "printcore/device/bixolon/kovbixolon.h"
#include "printcore/device/gateway/kovprngate.h"
#include "printcore/device/kovlineprn.h"

namespace {

// Reads one command per line and runs it to its end before the next, so a driver can step a pipe
// endpoint, a gateway and a simulated drawer in a fixed order. The main thread holds one endpoint
// and one printer handle, both created on first use and kept between commands. The endpoint's
// callback only counts its calls, and that counter is the one piece of this program's state shared
// with the pipe's thread, hence atomic. The drawer commands go straight to the simulated printer
// library, past the gateway, so a driver can set or check the drawer independently of it.
std::atomic<int> g_calls{0};

void Counted(void*) { ++g_calls; }

// The flush matters when standard output is a pipe: it is then fully buffered, and a driver
// waiting for this line before its next command would wait forever.
void Answer(const std::string& text) {
    std::printf("= %s\n", text.c_str());
    std::fflush(stdout);
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char b[4];
    for (std::uint8_t c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// Takes the digits in pairs, so "4f4b" gives the bytes 4f and 4b; a single digit left at the end
// is ignored, and an empty text gives no bytes.
std::vector<std::uint8_t> Unhex(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// The simulated Bixolon library, loaded by the same path as the back-end loads it.
void* SimLibrary() {
    // Loading a library that is already loaded gives the same instance, so these calls act on the
    // same drawer as the back-end's. The static keeps the first result for the whole process, a
    // failed load included.
    static void* lib = dlopen((kov::FolderGet(kov::Folder::Libraries) + "/libKVRPRNPAPI.so").c_str(), RTLD_NOW);
    return lib;
}

// Null when the library or the symbol is absent, so callers test before calling. The cast is
// unchecked: Fn must match the function's real signature.
template <class Fn>
Fn SimFunction(const char* name) {
    return SimLibrary() != nullptr ? reinterpret_cast<Fn>(dlsym(SimLibrary(), name)) : nullptr;
}

}  // namespace

int main() {
    static kov::backend_test::InstantSleepClock clock;
    // Installed before any pipe or printer exists and removed only after both are closed.
    kov::ClockSet(&clock);
    std::unique_ptr<CPipeComW32> pipe;
    int printer = 0;
    std::string line;
    // The end of the input leaves the loop like "quit", so the cleanup below runs either way.
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "open") {
            std::string name;
            int server = 0, buffer = 0, reconnect = 0;
            in >> name >> server >> buffer >> reconnect;
            // A repeated "open" uses the existing object again; only "close" destroys it.
            if (!pipe) pipe = std::make_unique<CPipeComW32>();
            // Reset before Open, because the callback may already run on the pipe's thread before
            // Open returns, and those calls have to count.
            g_calls = 0;
            Answer(std::string("open ") +
                   (pipe->Open(name.c_str(), server != 0, static_cast<std::uint16_t>(buffer), reconnect != 0, Counted,
                               nullptr)
                        ? "1"
                        : "0"));
        } else if (word == "path") {
            std::string name;
            in >> name;
            Answer("path " + kov::ipc::PipeSocketPath(name));
        } else if (!pipe && (word == "state" || word == "count" || word == "wait" || word == "find" || word == "read" ||
                             word == "busy" || word == "error" || word == "clear" || word == "send")) {
            // Stops the commands that would use a null endpoint. "calls" and "close" are left out
            // because they work without one.
            Answer("no endpoint");
        } else if (word == "state") {
            Answer("state " + std::to_string(pipe->GetState()) + " " + std::to_string(pipe->GetConnectionState()));
        } else if (word == "count" || word == "wait") {
            int want = 0;
            in >> want;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // For "count" the first test fails at once, so it never waits. A "wait 8" with only 3
            // bytes there after the time limit answers "count 3", and the driver must compare the
            // number. The limit uses the standard clock, so it does not depend on the clock
            // installed above.
            while (word == "wait" && pipe->GetReadCount() < want && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Answer("count " + std::to_string(pipe->GetReadCount()));
        } else if (word == "find") {
            int byte = 0;
            in >> byte;
            std::uint16_t pos = 0, unused = 0;
            // Both delimiters are the same byte, so one position is enough. It counts from 1, with
            // 0 for none: with 31 00 waiting, "find 0" gives 2, and "read 2" then takes the text
            // with its terminator.
            pipe->FindDelimiters2(static_cast<std::uint8_t>(byte), &pos, static_cast<std::uint8_t>(byte), &unused);
            Answer("find " + std::to_string(pos));
        } else if (word == "read") {
            int n = 0;
            in >> n;
            // A negative count would turn into a huge size here, so it gives an empty buffer
            // instead.
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n > 0 ? n : 0));
            Answer(pipe->Read(bytes.data(), static_cast<std::int16_t>(n)) ? "read " + Hex(bytes) : "read fail");
        } else if (word == "busy") {
            Answer(std::string("busy ") + (pipe->IsBusy() ? "1" : "0"));
        } else if (word == "error") {
            Answer("error " + std::to_string(pipe->GetErrorCode()));
        } else if (word == "calls") {
            Answer("calls " + std::to_string(g_calls.load()));
        } else if (word == "clear") {
            pipe->ClearReadRing();
            Answer("clear");
        } else if (word == "send") {
            std::string hex;
            in >> hex;
            const auto bytes = Unhex(hex);
            // Kept in a variable so that Send has finished before the error code is read; within
            // one concatenation the order of the two calls would not be fixed.
            const bool ok = pipe->Send(bytes.data(), static_cast<std::uint16_t>(bytes.size()));
            Answer(std::string("send ") + (ok ? "1 " : "0 ") + std::to_string(pipe->GetErrorCode()));
        } else if (word == "close") {
            pipe.reset();
            Answer("close");
        } else if (word == "gate") {
            std::string what;
            in >> what;
            if (what == "open") {
                // The printer stays open across "gate close", so a later "gate open" gets the same
                // handle.
                if (printer == 0) printer = KovLinePrnOpen(KOVLINEPRN_ID_BIXOLON);
                Answer(printer == 0 ? "gate noprinter" : "gate " + std::to_string(OpenCashDrawerGate(printer)));
            } else if (what == "again") {
                Answer("gate " + std::to_string(OpenCashDrawerGate(printer)));
            } else {
                // Without a number the extraction fails at the end of the line and leaves the
                // printer's own handle in place; a number such as -1 lets a driver try a handle
                // that has no gateway.
                int handle = printer;
                in >> handle;
                Answer("gate " + std::to_string(CloseCashDrawerGate(handle)));
            }
        } else if (word == "drawer") {
            int open = 0;
            in >> open;
            auto openTime = SimFunction<void (*)(int)>("BixolonSimDrawerOpenTimeSet");
            auto openDrawer = SimFunction<int (*)(int)>("OpenDrawer");
            auto close = SimFunction<void (*)()>("BixolonSimDrawerClose");
            // All three are required whichever way the drawer goes, so a missing function is
            // reported before anything changes.
            if (openTime == nullptr || openDrawer == nullptr || close == nullptr) {
                Answer("drawer nolibrary");
                continue;
            }
            openTime(0);
            if (open != 0)
                openDrawer(0);
            else
                close();
            Answer("drawer " + std::to_string(open));
        } else if (word == "drawerstate") {
            auto status = SimFunction<int (*)(std::int32_t*)>("GetPrinterCurrentStatus");
            std::int32_t w = 0;
            // The drawer is bit 5 of the status word: 0x20 gives 1, 0x10 gives 0. A missing
            // function or a nonzero result gives "?", so a failure is never taken for a closed
            // drawer.
            Answer(status != nullptr && status(&w) == 0 ? "drawer " + std::to_string((w >> 5) & 1) : "drawer ?");
        } else if (word == "quit") {
            break;
        } else {
            Answer("unknown " + word);
        }
    }
    pipe.reset();
    for (int h : {printer}) {
        if (h == 0) continue;
        // Comes before the printer's close because the gateway's thread still uses the handle. The
        // -1 for a handle without a gateway does not matter here.
        CloseCashDrawerGate(h);
        KovLinePrnClose(h);
    }
    kov::ClockSet(nullptr);
    return 0;
}
