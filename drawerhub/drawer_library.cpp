/*
 * Runs a fixed number of cash drawers behind C functions that take a handle and answer a code and
 * a text. All drawers live in the slots of one process-wide Library, guarded by one mutex. After
 * CashDrawerInit, CashDrawerOpen gives out a handle; the drawer must then be enabled, and a
 * printer drawer also claimed, before it can be opened. The drawer's type decides whether a
 * command goes to a hardware port, to the printer gateway over a pipe, or nowhere for the test
 * type. Claims wait with the mutex free, while hardware and gateway commands run with it held.
 */
#include "drawerhub/drawer_library.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "drawerhub/drawer_hal.h"
#include "platform/beep/beep.h"
#include "platform/clock/clock.h"

namespace drawerhub {

namespace drawer_library_detail {

// A row of type CD_TYPE_NONE ends the table, so the lookup needs no count and a real device cannot
// carry that type.
struct NameRow {
    const char* name;
    CashDrawerType type;
};

// Searched in this order; the comparison is exact and case-sensitive.
constexpr NameRow kDeviceNames[] = {
    {"KorvaneCashDrawer", CD_TYPE_HAL_PORT1},
    {"KorvaneCashDrawer1", CD_TYPE_HAL_PORT1},
    {"KorvaneCashDrawer2", CD_TYPE_HAL_PORT2},
    {"KorvaneCashDrawerBixolon1", CD_TYPE_PRINTER_PIPE},
    {"KorvaneCashDrawerTest", CD_TYPE_TEST},
    {nullptr, CD_TYPE_NONE},
};

// Handles are drawn from 1 to this value.
constexpr std::int32_t kHandleMax = 32767;
// This lies outside the range handles are drawn from, so it cannot equal a live one.
constexpr std::int32_t kClosedHandle = -1;

// Steps of the waits.
constexpr std::int32_t kClaimStepMs = 50;
// Ten reads with 10 ms before each give a drawer about 100 ms to report itself open.
constexpr std::int32_t kPulseReads = 10;
constexpr std::int32_t kPulseReadPauseMs = 10;
// This is also the longest the wait for a closed drawer sleeps or sounds without looking whether
// its caller has gone.
constexpr std::uint32_t kWaitStepMs = 250;
// The shortest pause between two state reads of WaitForDrawerClose, so that
// a tone of 0 ms with a delay of 0 ms does not spin.
constexpr std::uint32_t kWaitMinPassMs = 50;
constexpr std::int32_t kAnswerStepMs = 50;
// With steps of 50 ms the pipe is looked at five times: at once and after 50, 100, 150 and 200 ms.
constexpr std::int32_t kAnswerTimeoutMs = 200;
// Buffers for an answer are declared one byte longer, so an answer of full length still ends in a
// NUL.
constexpr std::int32_t kAnswerMaxBytes = 20;

constexpr std::size_t kResultTextBuffer = 256;

// The gateway's requests, sent with their NUL.
constexpr char kRequestOpenDrawer[] = "BXL.OCD";
constexpr char kRequestGetState[] = "BXL.GST";
constexpr char kAnswerOk[] = "RET_OK";

// A slot is free when its handle is 0 or -1, and then its other fields mean nothing. The flags are
// kept at 0 or 1, as the getters hand them out unchanged.
struct Slot {
    std::int32_t handle = 0;  // 0 never used since the first Init, -1 closed
    std::int32_t type = CD_TYPE_NONE;
    std::int32_t claimed = 0;
    std::int32_t enabled = 0;
    std::unique_ptr<DrawerPipeClient> pipe;  // only while a printer drawer holds its claim

    void Clear() {
        handle = 0;
        type = CD_TYPE_NONE;
        claimed = 0;
        enabled = 0;
        pipe.reset();
    }
};

// The mutex guards the slots, the state rows and the generator. The count is changed only under
// the mutex but is atomic, so that it can be read without waiting for a long command to end.
struct Library {
    std::mutex mutex;
    std::atomic<std::int32_t> count{0};
    Slot slots[CD_MAX_INSTANCES];
    // The OPOS state of each drawer type: 1, 2, 3, 100.
    std::int32_t stateRows[4] = {CD_OPOS_STATE_IDLE, CD_OPOS_STATE_IDLE, CD_OPOS_STATE_IDLE, CD_OPOS_STATE_IDLE};
    std::mt19937 generator{Seed()};

    // std::random_device may throw where no random source is available; the clock then gives the
    // seed, so that building the library does not fail.
    static std::mt19937::result_type Seed() {
        try {
            std::random_device device;
            return device();
        } catch (...) {
            return static_cast<std::mt19937::result_type>(kov::ClockGet().RealtimeNs());
        }
    }

    void ResetStateRows() { std::fill(std::begin(stateRows), std::end(stateRows), CD_OPOS_STATE_IDLE); }
    void ClearSlots() {
        for (Slot& slot : slots) slot.Clear();
    }
};

// The library is built on first use, and the language makes that happen once even when several
// threads come first together.
Library& Lib() {
    static Library library;
    return library;
}

std::atomic<std::ostream*> g_console{nullptr};

// The step hook of a waiting Claim; set and called on the serving thread.
std::function<void()>& ClaimWaitHook() {
    static std::function<void()> hook;
    return hook;
}

// Whether the application that asked for the running wait has gone; set and
// called on the serving thread.
std::function<bool()>& CallerGoneHook() {
    static std::function<bool()> hook;
    return hook;
}

// Without a hook the caller counts as still there, and waits run to their ordinary end.
bool CallerGone() { return CallerGoneHook() && CallerGoneHook()(); }

constexpr char kCallerGoneText[] = "Wait ended: the application that asked for it has gone";

// Handing the code back lets each exit log, fill the caller's text and return in one statement, so
// text and code cannot disagree.
std::int32_t Result(char* text, std::int32_t size, const char* message, std::int32_t code) {
    CashDrawerSetResultText(text, size, message, code);
    return code;
}

std::int32_t Ok(char* text, std::int32_t size) { return Result(text, size, "OK", CD_OK); }

std::int32_t NotInitialized(char* text, std::int32_t size) {
    return Result(text, size, "Device was not initialized", CD_E_OFFLINE);
}

bool IsFree(const Slot& slot) { return slot.handle == 0 || slot.handle == kClosedHandle; }

// The slot index of a handle, or -1; 0 and -1 never match.
int FindSlot(const Library& lib, std::int32_t handle) {
    // Without this check a handle of 0 would match the first unused slot, and -1 the first closed
    // one.
    if (handle == 0 || handle == kClosedHandle) return -1;
    for (int i = 0; i < CD_MAX_INSTANCES; ++i) {
        if (lib.slots[i].handle == handle) return i;
    }
    return -1;
}

// True when another instance of the same drawer type holds a claim.
bool ClaimedElsewhere(const Library& lib, int index) {
    const Slot& own = lib.slots[index];
    for (int i = 0; i < CD_MAX_INSTANCES; ++i) {
        const Slot& other = lib.slots[i];
        // Claims compete by type, not by name: KorvaneCashDrawer and KorvaneCashDrawer1 share a
        // type, so a claim through one blocks the other. The slot's own claim is passed over,
        // which makes a repeated claim succeed.
        if (i != index && other.claimed != 0 && other.type == own.type && !IsFree(other)) return true;
    }
    return false;
}

// The numbers are the positions in stateRows and must follow its order; -1 stands for a type
// without a row.
int StateRowOf(std::int32_t type) {
    switch (type) {
        case CD_TYPE_HAL_PORT1: return 0;
        case CD_TYPE_HAL_PORT2: return 1;
        case CD_TYPE_PRINTER_PIPE: return 2;
        case CD_TYPE_TEST: return 3;
        default: return -1;
    }
}

bool IsHalType(std::int32_t type) { return type == CD_TYPE_HAL_PORT1 || type == CD_TYPE_HAL_PORT2; }
// Ports count from 0 and types from 1, so type 1 is port 0. The result has a meaning only for the
// types IsHalType accepts.
int PortOf(std::int32_t type) { return type - 1; }

// Draws until the number is neither 0 nor in use. The caller holds the mutex, because the
// generator and the slots are shared. A closed slot no longer holds its old number, so that number
// may be drawn again.
std::int32_t DrawNewHandle(Library& lib) {
    std::uniform_int_distribution<std::int32_t> draw(0, kHandleMax);
    for (;;) {
        const std::int32_t value = draw(lib.generator);
        if (value == 0) continue;
        bool taken = false;
        for (const Slot& slot : lib.slots) taken = taken || slot.handle == value;
        if (!taken) return value;
    }
}

// Why a drawer port cannot be used: the library and the cause of its failed load.
std::string HalMissingText() {
    return std::string(kDrawerHalLibraryName) + " is not loaded (" + DrawerHalUnboundReason() + ")";
}

// Says on the console why a drawer port cannot be used.
void ReportHalMissing(const char* function) { DrawerConsole() << function << ": " << HalMissingText() << std::endl; }

// The answer of a drawer port call without the hardware library: what failed,
// the library and the cause, so that the application can tell its user.
std::int32_t HalMissing(const char* function, const char* what, char* text, std::int32_t size) {
    ReportHalMissing(function);
    return Result(text, size, (std::string(what) + ": " + HalMissingText()).c_str(), CD_E_FAILURE);
}

// Sleeps one step of a count-down of `left` ms: at most `step`; false when nothing is left.
bool SleepStep(std::int32_t& left, std::int32_t step) {
    // With 120 ms left and a step of 50, the calls sleep 50, 50 and 20 ms and the fourth answers
    // false. A count of 0 or below sleeps nothing, so a negative timeout means no wait, not an
    // endless one.
    if (left > step) {
        kov::ClockSleepMs(step);
        left -= step;
        return true;
    }
    if (left >= 1) {
        kov::ClockSleepMs(left);
        left = 0;
        return true;
    }
    return false;
}

// Throws away what the gateway sent and nobody read, so that a late answer
// of an earlier request is never taken for the answer of the next one.
void DiscardUnread(DrawerPipeClient& pipe) {
    const std::uint16_t unread = pipe.GetReadCount();
    if (unread == 0) return;
    std::vector<std::uint8_t> scratch(unread);
    pipe.Read(scratch.data(), scratch.size());
}

// Sends one request of the gateway and reads its answer.
std::int32_t AskGateway(int index, const char* request, char (&answer)[kAnswerMaxBytes + 1]) {
    // The caller holds the mutex and has checked that the slot has a pipe; it is used here without
    // another look.
    DrawerPipeClient& pipe = *Lib().slots[index].pipe;
    DiscardUnread(pipe);
    // The added byte is the request's NUL, which marks its end on the pipe.
    pipe.Send(reinterpret_cast<const std::uint8_t*>(request), std::strlen(request) + 1);
    // The clearing, with the spare byte that is never offered for reading, keeps the answer
    // terminated for the strcmp calls that follow.
    std::memset(answer, 0, sizeof answer);
    return CashDrawerReadPipeAnswer(index, kAnswerTimeoutMs, answer, kAnswerMaxBytes);
}

// The common frame of the handle functions: 108 while not initialised, then
// the mutex, then the slot (else 101), then the work on it.
template <class Work>
std::int32_t WithSlot(std::int32_t handle, char* text, std::int32_t size, Work work) {
    Library& lib = Lib();
    // This first look answers at once when nothing is initialised, without queueing for a mutex
    // that a drawer wait may hold for long. The look is repeated under the mutex, as the last Exit
    // may have run in between.
    if (lib.count.load() == 0) return NotInitialized(text, size);
    std::lock_guard<std::mutex> guard(lib.mutex);
    if (lib.count.load() == 0) return NotInitialized(text, size);
    const int index = FindSlot(lib, handle);
    if (index < 0) return Result(text, size, "Invalid handle", CD_E_CLOSED);
    // The work runs with the mutex held, and std::mutex is not recursive: work that called another
    // handle function of this library would lock itself out.
    return work(lib, index);
}

// Connects first and touches the slot only afterwards. It is called without the mutex, so other
// drawers stay usable during the connection, and the client belongs to this function until the
// slot takes it over; any earlier return closes it.
std::int32_t ClaimPrinterDrawer(std::int32_t handle, std::int32_t left, char* text, std::int32_t size) {
    std::unique_ptr<DrawerPipeClient> client;
    try {
        client = DrawerPipeClientCreate();
    } catch (...) {
        client.reset();
    }
    if (!client || !client->Open(kDrawerGatewayPipeName, kDrawerPipeBufferSize)) {
        return Result(text, size, "Can't open pipe", CD_E_FAILURE);
    }
    // The time left is what the wait for another holder did not use, so both waits share one
    // timeout. With nothing left, the claim succeeds only if the pipe is connected right after
    // Open.
    while (client->GetState() != kPipeConnected) {
        if (!SleepStep(left, kClaimStepMs)) {
            return Result(text, size, "Timeout connect to bixolon printer server", CD_E_TIMEOUT);
        }
        if (CallerGone()) return Result(text, size, kCallerGoneText, CD_E_FAILURE);
    }
    Library& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.mutex);
    // The library may have been shut down or the handle closed during the connection, so all that
    // CashDrawerClaim had checked is checked again.
    if (lib.count.load() == 0) return NotInitialized(text, size);
    const int index = FindSlot(lib, handle);
    if (index < 0) return Result(text, size, "Invalid handle", CD_E_CLOSED);
    // Another caller of the library may have claimed the drawer meanwhile.
    if (ClaimedElsewhere(lib, index)) return Result(text, size, "Device already claimed", CD_E_CLAIMED);
    // A client left from an earlier, broken connection is destroyed by this assignment.
    lib.slots[index].pipe = std::move(client);
    lib.slots[index].claimed = 1;
    return Ok(text, size);
}

// Switches the drawer on, watches for it to open and switches it off again. It runs under the
// mutex, so no other drawer's command through a handle falls into the pulse.
std::int32_t PulseHalDrawer(std::int32_t type, char* text, std::int32_t size) {
    if (!DrawerHalBound()) return HalMissing("CashDrawerOpenDrawer", "Error open cash drawer", text, size);
    const int port = PortOf(type);
    DrawerHalCasOn(port);
    bool open = false;
    bool readable = false;
    // The pause comes before each read, as the drawer needs time to move, and the first read that
    // shows it open ends the loop early.
    for (int read = 0; read < kPulseReads && !open; ++read) {
        kov::ClockSleepMs(kPulseReadPauseMs);
        int state = 0;
        const bool read_ok = DrawerHalCasState(port, &state) == 0;
        // One successful read is enough to say later that the drawer stayed shut; only when all of
        // them failed is the state called unreadable.
        readable = readable || read_ok;
        open = read_ok && state == 1;
    }
    // The switch-off follows the loop on both outcomes, so a jammed drawer is not left switched
    // on.
    DrawerHalCasOff(port);
    if (open) return Ok(text, size);
    // Why, for the application: the drawer stayed shut after its pulse, or
    // its state could not be read at all.
    const std::string why = std::string("Error open cash drawer: ") +
                            (readable ? "the drawer on port " + std::to_string(port) +
                                            " did not open within " + std::to_string(kPulseReads * kPulseReadPauseMs) +
                                            " ms of its pulse (jammed, or no drawer connected)"
                                      : "the state of the drawer on port " + std::to_string(port) +
                                            " cannot be read");
    return Result(text, size, why.c_str(), CD_E_FAILURE);
}

// A tone of the wait, in pieces of at most one wait step, so that the wait
// ends within a step of its caller's end however long the tone is asked to
// last; false when the caller went meanwhile.
bool SoundTone(int frequency, std::uint32_t duration) {
    // A tone of 600 ms sounds as 250, 250 and 100 ms, with a look at the caller after the first
    // two pieces. The loop tests at its end, so a duration of 0 still calls the beeper once.
    std::uint32_t left = duration;
    do {
        const std::uint32_t piece = std::min(left, kWaitStepMs);
        kov::Beep(frequency, static_cast<int>(piece));
        left -= piece;
        if (left > 0 && CallerGone()) return false;
    } while (left > 0);
    return true;
}

std::int32_t WaitHalDrawerClosed(std::int32_t type, std::uint32_t beepTimeout, std::uint32_t beepFrequency,
                                 std::uint32_t beepDuration, std::uint32_t beepDelay, char* text,
                                 std::int32_t size) {
    if (!DrawerHalBound()) {
        return HalMissing("CashDrawerWaitForDrawerClose", "Error get cash drawer state", text, size);
    }
    const int port = PortOf(type);
    // The beeper takes an int; without the limit a larger unsigned value could turn negative.
    const int frequency = static_cast<int>(std::min<std::uint32_t>(beepFrequency, INT_MAX));
    // The time left until the next tone; unsigned, so 4294967295 (-1) never sounds.
    std::uint32_t left = beepTimeout;
    for (;;) {
        int state = 0;
        // A failed read ends the wait with an error at once, so a lost connection is not taken for
        // a closed drawer.
        if (DrawerHalCasState(port, &state) != 0) {
            return Result(text, size, "Error get cash drawer state", CD_E_FAILURE);
        }
        // Closed is tested before the caller and the tone, so a drawer that is already shut
        // answers OK without a sound.
        if (state != 1) return Ok(text, size);
        // Nobody waits for the answer any more: the drawer is left open and
        // the mutex freed for the others.
        if (CallerGone()) return Result(text, size, kCallerGoneText, CD_E_FAILURE);
        if (left == 0) {
            if (!SoundTone(frequency, std::min<std::uint32_t>(beepDuration, INT_MAX))) {
                return Result(text, size, kCallerGoneText, CD_E_FAILURE);
            }
            // The delay counts from the end of the tone, and from then on it takes the place of
            // the first timeout.
            left = beepDelay;
            if (beepDuration < kWaitMinPassMs) {
                // A short tone is filled up to 50 ms and the filling is taken off the delay. A
                // tone of 20 ms with a delay of 100 sleeps 30 here and leaves 70, so the next tone
                // still comes 120 ms after the start of this one.
                const std::uint32_t pause = kWaitMinPassMs - beepDuration;
                kov::ClockSleepMs(pause);
                left = left > pause ? left - pause : 0;
            }
        } else {
            // Every pass sleeps at least the shortest pass, so a remainder
            // below it lets the tone come that much later.
            const std::uint32_t step = std::max(std::min(left, kWaitStepMs), kWaitMinPassMs);
            kov::ClockSleepMs(step);
            // With 20 ms left the step is 50, and a plain subtraction would wrap the unsigned
            // count to about four billion; the limit makes it 0.
            left -= std::min(left, step);
        }
    }
}

}  // namespace drawer_library_detail

namespace dld = drawer_library_detail;

// The stream is only borrowed and must live until another is set; null goes back to std::cout.
void DrawerConsoleSet(std::ostream* console) { dld::g_console.store(console); }

std::ostream& DrawerConsole() {
    std::ostream* console = dld::g_console.load();
    return console != nullptr ? *console : std::cout;
}

std::int32_t CashDrawerInitCount() { return dld::Lib().count.load(); }

void DrawerClaimWaitHookSet(std::function<void()> hook) { dld::ClaimWaitHook() = std::move(hook); }

void DrawerWaitCallerGoneHookSet(std::function<bool()> hook) { dld::CallerGoneHook() = std::move(hook); }

CashDrawerType CashDrawerTypeOfName(const char* deviceName) {
    if (deviceName == nullptr) return CD_TYPE_NONE;
    for (const dld::NameRow* row = dld::kDeviceNames; row->type != CD_TYPE_NONE; ++row) {
        if (std::strcmp(row->name, deviceName) == 0) return row->type;
    }
    return CD_TYPE_NONE;
}

// An index outside the table answers null, so a caller can list the names by counting up from 0
// until null comes.
const char* CashDrawerDeviceNameAt(int n) {
    constexpr int kNames = static_cast<int>(std::size(dld::kDeviceNames)) - 1;  // the last row ends the table
    return n >= 0 && n < kNames ? dld::kDeviceNames[n].name : nullptr;
}

}  // namespace drawerhub

namespace dld = drawerhub::drawer_library_detail;

extern "C" {

// Builds the line once and uses it twice: for the console with a line end, and for the caller cut
// to its buffer. A null text returns before both, so such a call leaves no console line either.
void CashDrawerSetResultText(char* text, std::int32_t size, const char* message, long code) {
    if (text == nullptr) return;
    // "RETURN:[%ld] %s", made by hand (no format parsing on every request's
    // path) and cut to the buffer as snprintf would cut it; the line's end
    // goes after it, so the console gets the line in one write.
    char local[dld::kResultTextBuffer + 1];
    // At most 255 characters are gathered, and the buffer has 257 places, so the line end fits
    // behind the longest text.
    constexpr std::size_t kLongest = dld::kResultTextBuffer - 1;
    std::size_t used = 0;
    const auto put = [&](const char* part, std::size_t length) {
        // Once the line is full the room left is 0 and later parts add nothing, so the subtraction
        // cannot wrap.
        const std::size_t take = std::min(length, kLongest - used);
        std::memcpy(local + used, part, take);
        used += take;
    };
    char digits[24];
    // std::to_chars writes no NUL, so the length comes from the returned pointer. The longest
    // 64-bit number has 20 characters with its sign and fits.
    const std::to_chars_result number = std::to_chars(std::begin(digits), std::end(digits), code);
    put("RETURN:[", 8);
    put(digits, static_cast<std::size_t>(number.ptr - digits));
    put("] ", 2);
    if (message != nullptr) put(message, std::strlen(message));
    local[used] = '\n';
    drawerhub::DrawerConsole().write(local, static_cast<std::streamsize>(used + 1)).flush();
    // The size is checked only after the console write, so the result is logged even when the
    // caller's buffer has no room.
    if (size < 1) return;
    // For code 0 and message OK the line has 13 characters; a buffer of 10 gets the first 9,
    // "RETURN:[0", and the cleared last byte ends it. The line end is not counted in used and
    // stays out of the caller's text.
    const std::size_t length = std::min(used, static_cast<std::size_t>(size) - 1);
    std::memset(text, 0, static_cast<std::size_t>(size));
    std::memcpy(text, local, length);
}

std::int32_t CashDrawerInit() {
    dld::Library& lib = dld::Lib();
    std::lock_guard<std::mutex> guard(lib.mutex);
    if (lib.count.load() == 0) {
        // Only the first Init clears the slots; a later one just raises the count, so handles
        // already given out stay valid.
        lib.ClearSlots();
        lib.ResetStateRows();
        // A missing hardware library does not fail the Init, since printer and test drawers work
        // without it; the port drawers report it when they are used.
        if (!drawerhub::DrawerHalBind()) dld::ReportHalMissing("CashDrawerInit");
        // The count is set last because other functions read it without the mutex and take a
        // non-zero value as ready.
        lib.count.store(1);
    } else {
        lib.count.fetch_add(1);
    }
    return CD_OK;
}

std::int32_t CashDrawerExit() {
    dld::Library& lib = dld::Lib();
    if (lib.count.load() == 0) return CD_OK;
    std::lock_guard<std::mutex> guard(lib.mutex);
    // Another thread may have made the last Exit since the look above. The count is then 0, not
    // above 1, and the clearing below simply runs again instead of taking the count below 0.
    if (lib.count.load() > 1) {
        lib.count.fetch_sub(1);
        return CD_OK;
    }
    lib.count.store(0);
    lib.ResetStateRows();
    // Clearing the slots also destroys the pipe clients, so handles still open at the last Exit
    // need no Close. The hardware library stays loaded for the next Init.
    lib.ClearSlots();
    return CD_OK;
}

std::int32_t CashDrawerOpen(std::int32_t* handle, const char* deviceName, char* text, std::int32_t size) {
    drawerhub::DrawerConsole() << (deviceName != nullptr ? deviceName : "") << std::endl;
    dld::Library& lib = dld::Lib();
    if (lib.count.load() == 0) return dld::NotInitialized(text, size);
    const CashDrawerType type = drawerhub::CashDrawerTypeOfName(deviceName);
    // The name is checked before the mutex is taken, as the table is constant; an unknown name
    // therefore answers without waiting for a running command.
    if (type == CD_TYPE_NONE) return dld::Result(text, size, "Unknown device name", CD_E_NOEXIST);
    std::lock_guard<std::mutex> guard(lib.mutex);
    if (lib.count.load() == 0) return dld::NotInitialized(text, size);
    // The handle is read as well as written, so the caller must set it before the call, to 0 if it
    // has none.
    const std::int32_t given = handle != nullptr ? *handle : 0;
    const int reused = dld::FindSlot(lib, given);
    // Opening again with a live handle of the same type keeps the handle with its claim and
    // enabled flag. For another type a second slot is taken, and the earlier handle stays open
    // beside it.
    if (reused >= 0 && lib.slots[reused].type == type) return dld::Ok(text, size);
    dld::Slot* slot = nullptr;
    for (dld::Slot& candidate : lib.slots) {
        if (dld::IsFree(candidate)) {
            slot = &candidate;
            break;
        }
    }
    if (slot == nullptr) return dld::Result(text, size, "Maximum numbers of devices reached", CD_E_FAILURE);
    slot->type = type;
    slot->claimed = 0;
    slot->enabled = 0;
    slot->pipe.reset();
    // The number is drawn under the same mutex that guards the slots, so two openings at once
    // cannot get the same one.
    slot->handle = dld::DrawNewHandle(lib);
    if (handle != nullptr) *handle = slot->handle;
    return dld::Ok(text, size);
}

std::int32_t CashDrawerClose(std::int32_t handle, char* text, std::int32_t size) {
    return dld::WithSlot(handle, text, size, [&](dld::Library& lib, int index) -> std::int32_t {
        dld::Slot& slot = lib.slots[index];
        // The handle is dead from here on, and the slot can go to the next Open. Dropping the
        // claim as well lets another instance of the type that is waiting in CashDrawerClaim win
        // on its next try.
        slot.handle = dld::kClosedHandle;
        slot.claimed = 0;
        slot.pipe.reset();
        slot.enabled = 0;
        slot.type = CD_TYPE_NONE;
        return dld::Ok(text, size);
    });
}

std::int32_t CashDrawerClaim(std::int32_t handle, std::int32_t timeout, char* text, std::int32_t size) {
    drawerhub::DrawerConsole() << "claim" << std::endl;
    // With a timeout of 120 the claim is tried at 0, 50, 100 and 120 ms before it gives up; with 0
    // it is tried once.
    std::int32_t left = timeout;
    for (;;) {
        bool waitForOther = false;
        bool connectPipe = false;
        // The work only decides, and reports through the two flags what remains to be done,
        // because waiting and connecting must happen after the mutex is released. The handle is
        // looked up anew on each pass, so a Close during the wait ends the claim with an invalid
        // handle.
        const std::int32_t result = dld::WithSlot(handle, text, size, [&](dld::Library& lib, int index) -> std::int32_t {
            dld::Slot& slot = lib.slots[index];
            if (dld::ClaimedElsewhere(lib, index)) {
                waitForOther = true;
                return CD_OK;
            }
            if (slot.type == CD_TYPE_PRINTER_PIPE) {
                // A repeated claim keeps the slot's one pipe client while it is connected.
                if (slot.pipe && slot.pipe->GetState() == drawerhub::kPipeConnected) {
                    slot.claimed = 1;
                    return dld::Ok(text, size);
                }
                // A first claim comes here, and so does a repeated one whose connection has
                // broken; both get a new client.
                connectPipe = true;
                return CD_OK;
            }
            slot.claimed = 1;
            return dld::Ok(text, size);
        });
        // The remaining time goes along, not the whole timeout, so the connection cannot stretch
        // the claim beyond what was asked.
        if (connectPipe) return dld::ClaimPrinterDrawer(handle, left, text, size);
        if (!waitForOther) return result;
        // The mutex is free while the claim waits for the other holder.
        if (!dld::SleepStep(left, dld::kClaimStepMs)) {
            return dld::Result(text, size, "Device already claimed", CD_E_CLAIMED);
        }
        // The hook runs between two tries with the mutex free, so it may itself call functions
        // that take a handle.
        if (dld::ClaimWaitHook()) dld::ClaimWaitHook()();
        if (dld::CallerGone()) return dld::Result(text, size, dld::kCallerGoneText, CD_E_FAILURE);
    }
}

std::int32_t CashDrawerGetClaimed(std::int32_t handle, std::int32_t* claimed, char* text, std::int32_t size) {
    return dld::WithSlot(handle, text, size, [&](dld::Library& lib, int index) -> std::int32_t {
        // This is the handle's own claim; a claim held through another handle of the same drawer
        // type does not show here.
        if (claimed != nullptr) *claimed = lib.slots[index].claimed;
        return dld::Ok(text, size);
    });
}

std::int32_t CashDrawerRelease(std::int32_t handle, char* text, std::int32_t size) {
    return dld::WithSlot(handle, text, size, [&](dld::Library& lib, int index) -> std::int32_t {
        // Releasing a drawer that is not claimed answers OK too. The enabled flag stays as it was,
        // so a printer drawer may be enabled and yet have no pipe.
        lib.slots[index].claimed = 0;
        lib.slots[index].pipe.reset();
        return dld::Ok(text, size);
    });
}

std::int32_t CashDrawerSetDeviceEnabled(std::int32_t handle, std::int32_t enabled, char* text, std::int32_t size) {
    return dld::WithSlot(handle, text, size, [&](dld::Library& lib, int index) -> std::int32_t {
        // Any non-zero value is stored as 1. No claim is asked for here; the drawer commands check
        // claims themselves.
        lib.slots[index].enabled = enabled != 0 ? 1 : 0;
        return dld::Ok(text, size);
    });
}

std::int32_t CashDrawerGetDeviceEnabled(std::int32_t handle, std::int32_t* enabled, char* text, std::int32_t size) {
    return dld::WithSlot(handle, text, size, [&](dld::Library& lib, int index) -> std::int32_t {
        if (enabled != nullptr) *enabled = lib.slots[index].enabled;
        return dld::Ok(text, size);
    });
}

std::int32_t CashDrawerGetState(std::int32_t handle, std::int32_t* state, char* text, std::int32_t size) {
    return dld::WithSlot(handle, text, size, [&](dld::Library& lib, int index) -> std::int32_t {
        // The state belongs to the drawer type, so two handles of the same type read the same row.
        const int row = dld::StateRowOf(lib.slots[index].type);
        if (state != nullptr) *state = row >= 0 ? lib.stateRows[row] : CD_OPOS_STATE_IDLE;
        return dld::Ok(text, size);
    });
}

std::int32_t CashDrawerSetAsyncMode(std::int32_t handle, std::int32_t async, char* text, std::int32_t size) {
    return dld::WithSlot(handle, text, size, [&](dld::Library&, int) -> std::int32_t {
        // Switching the mode off is accepted because it is off already, which is also what
        // CashDrawerGetAsyncMode answers.
        if (async != 0) return dld::Result(text, size, "AsyncMode is not supported", CD_E_ILLEGAL);
        return dld::Ok(text, size);
    });
}

std::int32_t CashDrawerGetAsyncMode(std::int32_t handle, std::int32_t* async, char* text, std::int32_t size) {
    return dld::WithSlot(handle, text, size, [&](dld::Library&, int) -> std::int32_t {
        if (async != nullptr) *async = 0;
        return dld::Ok(text, size);
    });
}

std::int32_t CashDrawerDirectIO(std::int32_t handle, std::int32_t, std::int32_t*, char*, std::int32_t, char* text,
                                std::int32_t size) {
    return dld::WithSlot(handle, text, size, [&](dld::Library&, int) -> std::int32_t {
        // The arguments are not looked at, but a bad handle or a missing Init is still reported
        // first.
        return dld::Result(text, size, "DirectIO not supported", CD_E_NOSERVICE);
    });
}

std::int32_t CashDrawerOpenDrawer(std::int32_t handle, char* text, std::int32_t size) {
    drawerhub::DrawerConsole() << "OpenDrawer" << std::endl;
    return dld::WithSlot(handle, text, size, [&](dld::Library& lib, int index) -> std::int32_t {
        const dld::Slot& slot = lib.slots[index];
        if (slot.enabled == 0) return dld::Result(text, size, "Device is not enabled", CD_E_DISABLED);
        // Only a claim held by another instance refuses the command. A port or test drawer may be
        // opened with no claim at all, while a printer drawer needs its own for the pipe.
        if (dld::ClaimedElsewhere(lib, index)) return dld::Result(text, size, "Device is not claimed", CD_E_CLAIMED);
        if (dld::IsHalType(slot.type)) return dld::PulseHalDrawer(slot.type, text, size);
        if (slot.type == CD_TYPE_TEST) return dld::Ok(text, size);
        if (slot.type == CD_TYPE_PRINTER_PIPE) {
            // Enabled without a claim, or released: there is no pipe to send over.
            if (!slot.pipe) return dld::Result(text, size, "Device is not claimed", CD_E_NOTCLAIMED);
            char answer[dld::kAnswerMaxBytes + 1];
            const std::int32_t read = dld::AskGateway(index, dld::kRequestOpenDrawer, answer);
            // The text is the same for every failed read, and the code of the read is passed on,
            // so a silent gateway shows as a timeout.
            if (read != CD_OK) return dld::Result(text, size, "Received wrong answer", read);
            // The whole answer must match; anything longer or different counts as a refusal by the
            // gateway.
            if (std::strcmp(answer, dld::kAnswerOk) == 0) return dld::Ok(text, size);
            return dld::Result(text, size, "Failed to open drawer", CD_E_FAILURE);
        }
        return dld::Result(text, size, "Invalid cash drawer index", CD_E_ILLEGAL);
    });
}

std::int32_t CashDrawerOpened(std::int32_t handle, std::int32_t* opened, char* text, std::int32_t size) {
    return dld::WithSlot(handle, text, size, [&](dld::Library& lib, int index) -> std::int32_t {
        const dld::Slot& slot = lib.slots[index];
        if (slot.enabled == 0) return dld::Result(text, size, "Device is not enabled", CD_E_DISABLED);
        // The answer starts as closed and turns to open only on a successful read, so a failure is
        // not reported as an open drawer.
        std::int32_t open = 0;
        std::int32_t result = CD_OK;
        if (dld::IsHalType(slot.type)) {
            int state = 0;
            if (!drawerhub::DrawerHalBound()) {
                result = dld::HalMissing("CashDrawerOpened", "Error get cash drawer state", text, size);
            } else if (drawerhub::DrawerHalCasState(dld::PortOf(slot.type), &state) != 0) {
                result = dld::Result(text, size, "Error get cash drawer state", CD_E_FAILURE);
            } else {
                open = state != 0 ? 1 : 0;
                result = dld::Ok(text, size);
            }
        } else if (slot.type == CD_TYPE_PRINTER_PIPE) {
            if (!slot.pipe) {
                result = dld::Result(text, size, "Device is not claimed", CD_E_NOTCLAIMED);
            } else {
                char answer[dld::kAnswerMaxBytes + 1];
                // The gateway answers one digit as text. Any other text is a failure with a code
                // of its own, apart from an answer that did not come in time.
                if (dld::AskGateway(index, dld::kRequestGetState, answer) != CD_OK) {
                    result = dld::Result(text, size, "Received wrong answer", CD_E_TIMEOUT);
                } else if (std::strcmp(answer, "0") == 0 || std::strcmp(answer, "1") == 0) {
                    open = answer[0] == '1' ? 1 : 0;
                    result = dld::Ok(text, size);
                } else {
                    result = dld::Result(text, size, "Received wrong answer", CD_E_FAILURE);
                }
            }
        } else if (slot.type == CD_TYPE_TEST) {
            // A test drawer counts as closed, in line with the wait for closing, which ends for it
            // at once.
            result = dld::Ok(text, size);
        } else {
            result = dld::Result(text, size, "Invalid cash drawer index", CD_E_ILLEGAL);
        }
        // The value is written on failures too, as 0. A drawer that is not enabled returns earlier
        // and leaves the caller's variable as it was.
        if (opened != nullptr) *opened = open;
        return result;
    });
}

std::int32_t CashDrawerWaitForDrawerClose(std::int32_t handle, std::uint32_t beepTimeout, std::uint32_t beepFrequency,
                                          std::uint32_t beepDuration, std::uint32_t beepDelay, char* text,
                                          std::int32_t size) {
    // The mutex stays held until the drawer closes: no other drawer command runs meanwhile.
    return dld::WithSlot(handle, text, size, [&](dld::Library& lib, int index) -> std::int32_t {
        const dld::Slot& slot = lib.slots[index];
        if (slot.enabled == 0) return dld::Result(text, size, "Device is not enabled", CD_E_DISABLED);
        if (dld::ClaimedElsewhere(lib, index)) return dld::Result(text, size, "Device is not claimed", CD_E_CLAIMED);
        if (slot.type == CD_TYPE_TEST) return dld::Ok(text, size);
        // A printer drawer is refused here: the wait is made for hardware ports only.
        if (!dld::IsHalType(slot.type)) return dld::Result(text, size, "Invalid cash drawer index", CD_E_ILLEGAL);
        return dld::WaitHalDrawerClosed(slot.type, beepTimeout, beepFrequency, beepDuration, beepDelay, text, size);
    });
}

std::int32_t CashDrawerReadPipeAnswer(int slot, std::int32_t timeoutMs, char* buffer, std::int32_t maxSize) {
    if (slot < 0 || slot >= CD_MAX_INSTANCES || buffer == nullptr || maxSize < 1) return CD_E_TIMEOUT;
    // The slot is read without taking the mutex, because AskGateway calls this with the mutex
    // already held and a second lock would never be granted.
    drawerhub::DrawerPipeClient* pipe = dld::Lib().slots[slot].pipe.get();
    if (pipe == nullptr) return CD_E_TIMEOUT;
    std::int32_t left = timeoutMs;
    for (;;) {
        const std::uint16_t unread = pipe->GetReadCount();
        if (unread > 0) {
            // An answer too long for the buffer is thrown away whole and the wait goes on, so no
            // cut text is taken for an answer.
            if (unread > maxSize) {
                dld::DiscardUnread(*pipe);
            } else {
                std::uint16_t nul = 0;
                std::uint16_t unused = 0;
                pipe->FindDelimiters2(0, nul, 0, unused);
                // Bytes are taken only once a NUL has been found among them. Until then a part of
                // an answer stays in the pipe, and the next pass sees it together with the rest.
                if (nul > 0 && pipe->Read(reinterpret_cast<std::uint8_t*>(buffer), unread)) return CD_OK;
            }
        }
        if (!dld::SleepStep(left, dld::kAnswerStepMs)) return CD_E_TIMEOUT;
    }
}

}  // extern "C"
