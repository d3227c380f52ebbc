#include "printcore/device/gateway/kovprngate.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "printcore/device/basecom/pipecomw32.h"
#include "printcore/device/kovlineprn.h"
#include "quarn/qn_string.h"
#include "quarn/trc/qn_trace.h"

namespace kovprngate_detail {

enum : std::uint32_t { kTraceError = 1, kTraceInfo = 3 };

// One gateway: the printer handle (-1 = free) and its pipe server. The read
// thread's callback gets the slot; handle and pipe stay fixed while the
// pipe is open.
struct GateSlot {
    int handle = -1;
    std::unique_ptr<CPipeComW32> pipe;
};

std::mutex g_slotMutex;  // opening and closing
GateSlot g_slots[KOVPRNGATE_SLOTS];
bool g_slotsReady = false;
std::atomic<std::uint8_t> g_lastState{0};  // the connection state the callback saw last
std::atomic<CQnTrcWriter*> g_writer{nullptr};
// Pipes whose read thread was still busy at their close: kept for the rest
// of the process (never destroyed, not even at exit), since that thread may
// use its pipe until it ends.
auto* const g_pipesLeftToThreads = new std::vector<std::unique_ptr<CPipeComW32>>;

// "function: message" to standard output and to the trace writer; nothing without a writer.
void GateTrace(std::uint32_t level, const char* function, const char* message) {
    CQnTrcWriter* writer = g_writer.load();
    if (writer == nullptr) return;
    const std::string text = std::string(function) + ": " + message;
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    writer->Write(level, CQnString(text.c_str()), 0, 0);
}

// The same line on standard output only (with a writer).
void GatePrint(const char* function, const char* message) {
    if (g_writer.load() == nullptr) return;
    std::printf("%s: %s\n", function, message);
    std::fflush(stdout);
}

void Answer(CPipeComW32& pipe, const char* text) {
    pipe.Send(reinterpret_cast<const std::uint8_t*>(text), static_cast<std::uint16_t>(std::strlen(text) + 1));
}

// Answers one zero-terminated request on pipe for the printer handle.
void RequestHandle(CPipeComW32& pipe, int handle, const char* request) {
    static const char* const kName = "recPipeCallBack";
    if (std::strcmp(request, "BXL.OCD") == 0) {
        GateTrace(kTraceInfo, kName, "received command to open the cash drawer");
        if (KovLinePrnOpenCashDrawer(handle) == 0) {
            Answer(pipe, "RET_OK");
        } else {
            GateTrace(kTraceError, kName, "Failed to open the cash drawer");
            Answer(pipe, "RET_ERROR");
        }
    } else if (std::strcmp(request, "BXL.GST") == 0) {
        GateTrace(kTraceInfo, kName, "received command to get cash drawer status");
        KovLinePrnStatus status{};
        if (KovLinePrnStatusGet(handle, &status) > 0) {
            char text[8];
            std::snprintf(text, sizeof text, "%d", status.drawerState);
            Answer(pipe, text);
        } else {
            GateTrace(kTraceError, kName, "error call KovLinePrnStatusGet");
            Answer(pipe, "RET_ERROR");
        }
    } else {
        GateTrace(kTraceError, kName, "Received invalid command");
        Answer(pipe, "RET_ERROR");
    }
}

void StateNote(std::uint8_t state, const char* message) {
    if (g_lastState.exchange(state) != state) GateTrace(kTraceInfo, "recPipeCallBack", message);
}

// Opens the slot's pipe server: 0, or -1 (the slot keeps its handle).
int PipeOpen(GateSlot& slot, void (*callback)(void*)) {
    static const char* const kName = "OpenCashDrawerGate";
    slot.pipe = std::make_unique<CPipeComW32>();
    if (!slot.pipe->Open(KOVPRNGATE_PIPE_NAME, true, KOVPRNGATE_BUFFER_SIZE, false, callback, &slot)) {
        slot.pipe.reset();
        GateTrace(kTraceError, kName, "Can't open pipe");
        return -1;
    }
    GateTrace(kTraceInfo, kName, "Cashdrawer pipe gateway opened");
    return 0;
}

}  // namespace kovprngate_detail

using namespace kovprngate_detail;

// Runs on the pipe's read thread after every connection change and every
// received chunk.
void recPipeCallBack(void* context) {
    static const char* const kName = "recPipeCallBack";
    auto* slot = static_cast<GateSlot*>(context);
    if (slot == nullptr || slot->pipe == nullptr) return;
    // Taken once: a close that gives up waiting for this callback leaves the
    // pipe object to it and empties the slot.
    CPipeComW32& pipe = *slot->pipe;
    const int handle = slot->handle;
    const std::uint8_t state = pipe.GetState();
    if (state != 1) {
        // Re-arms the pipe for the next client after a disconnection.
        pipe.ClearReadRing();
        StateNote(state, "Wait for IO state");
        return;
    }
    StateNote(state, "Cashdrawer pipe in IO state");
    for (;;) {
        const std::uint16_t count = pipe.GetReadCount();
        if (count == 0) return;
        if (count > KOVPRNGATE_BUFFER_SIZE) {
            GateTrace(kTraceError, kName, "Received invalid command");
            pipe.ClearReadRing();
            return;
        }
        if (g_writer.load() != nullptr) {
            std::printf("received %d bytes from upos cashdrawer client\n", static_cast<int>(count));
            std::fflush(stdout);
        }
        std::uint16_t nul = 0, unused = 0;
        pipe.FindDelimiters2(0, &nul, 0, &unused);
        if (nul == 0) return;  // waits for the rest of the request
        GateTrace(kTraceInfo, kName, "received 0 terminating command");
        char request[KOVPRNGATE_BUFFER_SIZE + 1] = {};
        if (!pipe.Read(reinterpret_cast<std::uint8_t*>(request), static_cast<std::int16_t>(nul))) return;
        RequestHandle(pipe, handle, request);
    }
}

int OpenCashDrawerGate(int printerHandle) {
    static const char* const kName = "OpenCashDrawerGate";
    std::lock_guard<std::mutex> lock(g_slotMutex);
    if (!g_slotsReady) {
        for (GateSlot& slot : g_slots) slot.handle = -1;
        g_slotsReady = true;
        GatePrint(kName, "Cashdrawer instances preinit");
    }
    if (printerHandle == -1) {
        GatePrint(kName, "Invalid Handle");
        return -1;
    }
    for (GateSlot& slot : g_slots) {
        if (slot.handle != printerHandle) continue;
        // A slot whose pipe could not be opened tries again.
        if (slot.pipe == nullptr) return PipeOpen(slot, recPipeCallBack);
        GatePrint(kName, "Handle already exists");
        return 0;
    }
    for (GateSlot& slot : g_slots) {
        if (slot.handle != -1) continue;
        slot.handle = printerHandle;
        GateTrace(kTraceInfo, kName, "Found free instances");
        return PipeOpen(slot, recPipeCallBack);
    }
    GateTrace(kTraceError, kName, "No instances left");
    return -1;
}

int CloseCashDrawerGate(int printerHandle) {
    static const char* const kName = "CloseCashDrawerGate";
    if (printerHandle == -1) return -1;
    std::lock_guard<std::mutex> lock(g_slotMutex);
    for (GateSlot& slot : g_slots) {
        if (!g_slotsReady || slot.handle != printerHandle) continue;
        // The read thread ends before the slot is given up. One still inside
        // a printer call after the stop bound keeps the pipe object it uses:
        // it is left to that thread, never destroyed under it.
        if (slot.pipe && !slot.pipe->Close()) {
            GateTrace(kTraceError, kName, "read thread still busy, its pipe is left to it");
            g_pipesLeftToThreads->push_back(std::move(slot.pipe));
        }
        slot.pipe.reset();
        slot.handle = -1;
        GateTrace(kTraceInfo, kName, "Cashdrawer pipe gateway closed");
        return 0;
    }
    return -1;
}

void CashDrawerGateTraceWriterSet(CQnTrcWriter* writer) { g_writer = writer; }
