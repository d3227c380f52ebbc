// "BXL.GST" through the gateway (pipe read thread, ring, callback, the
// library's request to the printer's worker, the answer) against a raw
// AF_UNIX echo of the same size through one thread.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/folders/testing/temp_root.h"
#include "platform/ipc/pipe.h"
#include "printcore/device/bixolon/kovbixolon.h"
#include "printcore/device/gateway/kovprngate.h"
#include "printcore/device/testing/kovlineprn_testing.h"

namespace {

// Measures the round trip of one drawer status request through the gateway, and beside it a bare
// socket pair echo as a baseline. Both benchmarks run the same blocking exchange, 8 bytes out and
// 2 back, so the difference between them is what the gateway and the printer library add. The
// gateway run opens printer, gateway and client in that order, since each needs the one before.
struct Folder {
    kov::testing::TempRoot tree{"kov_gate_bench_"};
};

// A stream socket may deliver an answer in parts, so this reads on until answerLength bytes are
// in: 1 byte of 2 leads to another recv for the last one. A short send, a closed peer or an error
// gives false.
bool Exchange(int fd, const char* request, std::size_t length, char* answer, std::size_t answerLength) {
    if (send(fd, request, length, 0) != static_cast<ssize_t>(length)) return false;
    std::size_t got = 0;
    while (got < answerLength) {
        const ssize_t n = recv(fd, answer + got, answerLength - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

void BM_GatewayDrawerStatus(benchmark::State& state) {
    Folder folder;
    kov::lineprn_test::ScriptedBackend backend(KOVLINEPRN_ID_BIXOLON);
    const int handle = KovLinePrnOpen(KOVLINEPRN_ID_BIXOLON);
    int fd = -1;
    if (handle == 0 || OpenCashDrawerGate(handle) != 0 ||
        kov::ipc::PipeConnect(KOVPRNGATE_PIPE_NAME, &fd) != kov::ipc::IpcResult::Ok) {
        state.SkipWithError("no gateway");
        return;
    }
    char answer[2];
    for (auto _ : state)
        if (!Exchange(fd, "BXL.GST", 8, answer, 2)) state.SkipWithError("no answer");
    // Undone in reverse order: the gateway's read thread uses the printer handle, so the gateway
    // closes before the handle does.
    close(fd);
    CloseCashDrawerGate(handle);
    KovLinePrnClose(handle);
}
BENCHMARK(BM_GatewayDrawerStatus)->Unit(benchmark::kMicrosecond);

void BM_RawUnixEcho(benchmark::State& state) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    std::thread echo([fd = pair[1]] {
        char request[8];
        for (;;) {
            std::size_t got = 0;
            while (got < sizeof request) {
                const ssize_t n = recv(fd, request + got, sizeof request - got, 0);
                if (n <= 0) return;
                got += static_cast<std::size_t>(n);
            }
            if (send(fd, "1", 2, 0) != 2) return;
        }
    });
    char answer[2];
    for (auto _ : state)
        if (!Exchange(pair[0], "BXL.GST", 8, answer, 2)) state.SkipWithError("no echo");
    // Ends the thread's waiting recv with 0, so that join returns; the thread's own end is closed
    // only once it has stopped using it.
    shutdown(pair[0], SHUT_RDWR);
    close(pair[0]);
    echo.join();
    close(pair[1]);
}
BENCHMARK(BM_RawUnixEcho)->Unit(benchmark::kMicrosecond);

}  // namespace
