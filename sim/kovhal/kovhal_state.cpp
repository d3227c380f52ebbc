/*
 * Keeps the simulator's state as one fixed 512-byte image in a file, so that separate processes
 * act on the same values. StateRead and StateUpdate both take the process mutex, open and lock the
 * file through OpenLocked, then let ReadFrom decode the image; StateUpdate also runs the caller's
 * change and writes the encoded result back. Closing the descriptor gives up the file lock, so it
 * must stay open until the write is done. When the file cannot be opened or locked, both work on
 * g_local instead.
 */
#include "sim/kovhal/kovhal_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/bytes/bytes.h"
#include "platform/folders/folders.h"

using kov::bytes::LoadLe32;
using kov::bytes::StoreLe32;

namespace kovhal_sim {

namespace kovhal_state_layout {
// Offsets in the 512-byte image.
constexpr std::size_t kMagic = 0;   // "KHAL"
constexpr std::size_t kLayout = 4;  // layout version 1
constexpr std::size_t kFailMask = 8;
constexpr std::size_t kDateTime = 12;
constexpr std::size_t kPowerFail = 16;
constexpr std::size_t kHwFlag = 20;
constexpr std::size_t kVerMajor = 24;
constexpr std::size_t kVerMinor = 28;
constexpr std::size_t kVerText = 32;  // 80 bytes, NUL-padded
constexpr std::size_t kVerTextSize = 80;
constexpr std::size_t kDrawers = 112;  // 2 x 16 bytes: flags, on, off, state reads
constexpr std::size_t kDrawerSize = 16;
constexpr std::size_t kBeepTotal = 144;
constexpr std::size_t kBeepRing = 148;  // 64 x (kind, count), entry n at n mod 64
constexpr std::size_t kEndMark = 508;   // "LAHK"
// The asserts tie the fields together: text 32 + 80 = 112, drawers 112 + 32 = 144, ring 148 + 128
// = 276, below the end mark at 508. A field that grows must move its successors and needs a new
// layout number, or old files would be misread.
static_assert(kVerText + kVerTextSize == kDrawers);
static_assert(kDrawers + 2 * kDrawerSize == kBeepTotal);
static_assert(kBeepRing + 2 * kBeepLogSize <= kEndMark);
static_assert(kEndMark + 4 == kImageSize);
static_assert(kVersionTextMax + 1 == kVerTextSize);

constexpr std::uint32_t kFlagOpen = 1, kFlagSolenoid = 2, kFlagOpensOnPulse = 4;

std::mutex g_localLock;  // guards g_local and serialises this process's file accesses
State g_local;           // the state when the file cannot be opened

// Opens (creating) the state file and locks it; -1 when that fails.
int OpenLocked() {
    std::string path = StatePath();
    std::size_t slash = path.rfind('/');
    // A path directly under the root has its only slash at 0 and no folder to create.
    if (slash != std::string::npos && slash > 0) kov::FolderEnsure(path.substr(0, slash));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // Blocks while another process is inside its own access.
    if (::flock(fd, LOCK_EX) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads the image from fd; an empty or damaged file gives the defaults.
void ReadFrom(int fd, State* state) {
    std::uint8_t image[kImageSize];
    ssize_t got = ::pread(fd, image, sizeof image, 0);
    if (got != static_cast<ssize_t>(sizeof image) || !Decode(image, sizeof image, state)) *state = State{};
}

bool WriteTo(int fd, const State& state) {
    std::vector<std::uint8_t> image = Encode(state);
    return ::pwrite(fd, image.data(), image.size(), 0) == static_cast<ssize_t>(image.size());
}
}  // namespace kovhal_state_layout

std::uint32_t FailBitByName(const std::string& name) {
    static const struct {
        const char* name;
        std::uint32_t bit;
    } kNames[] = {{"version", FAIL_VERSION},   {"datetime", FAIL_DATETIME}, {"powerfail", FAIL_POWERFAIL},
                  {"sram", FAIL_SRAM},         {"beep", FAIL_BEEP},         {"hwflag", FAIL_HWFLAG},
                  {"casstate", FAIL_CAS_STATE}};
    for (const auto& entry : kNames)
        if (name == entry.name) return entry.bit;
    return 0;
}

std::string StatePath() {
    const char* path = std::getenv("KOV_KOVHAL_STATE");
    // A relative path is ignored, as processes started in different folders would each end up with
    // a file of their own.
    if (path != nullptr && path[0] == '/') return path;
    return kov::FolderGet(kov::Folder::Runtime) + "/kovhal.state";
}

std::vector<std::uint8_t> Encode(const State& state) {
    using namespace kovhal_state_layout;
    std::vector<std::uint8_t> image(kImageSize, 0);
    std::uint8_t* p = image.data();
    std::memcpy(p + kMagic, "KHAL", 4);
    StoreLe32(p + kLayout, 1);
    StoreLe32(p + kFailMask, state.failMask);
    StoreLe32(p + kDateTime, static_cast<std::uint32_t>(state.dateTimeOffset));
    StoreLe32(p + kPowerFail, state.powerFail);
    StoreLe32(p + kHwFlag, static_cast<std::uint32_t>(state.hwFlag));
    StoreLe32(p + kVerMajor, state.versionMajor);
    StoreLe32(p + kVerMinor, state.versionMinor);
    // At most 79 bytes are copied, so the last byte of the field keeps the zero from the fill and
    // the text stays terminated.
    std::memcpy(p + kVerText, state.versionText.data(), std::min(state.versionText.size(), kVersionTextMax));
    for (int port = 0; port < 2; ++port) {
        const Drawer& d = state.drawers[port];
        std::uint8_t* q = p + kDrawers + port * kDrawerSize;
        StoreLe32(q, (d.open ? kFlagOpen : 0) | (d.solenoid ? kFlagSolenoid : 0) |
                         (d.opensOnPulse ? kFlagOpensOnPulse : 0));
        StoreLe32(q + 4, d.onCount);
        StoreLe32(q + 8, d.offCount);
        StoreLe32(q + 12, d.stateReads);
    }
    StoreLe32(p + kBeepTotal, state.beepTotal);
    // The log holds the last beeps oldest first; beep number n sits at n mod 64.
    std::size_t kept = std::min(state.beeps.size(), kBeepLogSize);
    // With beepTotal 70 and 64 kept, i = 0 gives beep 6 in slot 6 and i = 63 gives beep 69 in slot
    // 5. This needs beepTotal to count each entry in beeps; otherwise the numbers do not match
    // what Decode works out from the total.
    for (std::size_t i = 0; i < kept; ++i) {
        const Beep& beep = state.beeps[state.beeps.size() - kept + i];
        std::uint32_t number =
            state.beepTotal - static_cast<std::uint32_t>(kept) + static_cast<std::uint32_t>(i);
        std::uint8_t* q = p + kBeepRing + 2 * (number % kBeepLogSize);
        q[0] = beep.kind;
        q[1] = beep.count;
    }
    std::memcpy(p + kEndMark, "LAHK", 4);
    return image;
}

bool Decode(const std::uint8_t* p, std::size_t size, State* state) {
    using namespace kovhal_state_layout;
    // The size is checked before the marks are compared, so nothing is read outside the buffer.
    if (p == nullptr || size != kImageSize || std::memcmp(p + kMagic, "KHAL", 4) != 0 ||
        std::memcmp(p + kEndMark, "LAHK", 4) != 0 || LoadLe32(p + kLayout) != 1) {
        return false;
    }
    // Filled aside and moved at the end: a rejected image leaves *state as it was, and ReadFrom
    // puts in the defaults.
    State s;
    s.failMask = LoadLe32(p + kFailMask);
    s.dateTimeOffset = static_cast<std::int32_t>(LoadLe32(p + kDateTime));
    s.powerFail = LoadLe32(p + kPowerFail);
    s.hwFlag = static_cast<std::int32_t>(LoadLe32(p + kHwFlag));
    s.versionMajor = LoadLe32(p + kVerMajor);
    s.versionMinor = LoadLe32(p + kVerMinor);
    const char* text = reinterpret_cast<const char*>(p + kVerText);
    s.versionText.assign(text, strnlen(text, kVersionTextMax));
    for (int port = 0; port < 2; ++port) {
        const std::uint8_t* q = p + kDrawers + port * kDrawerSize;
        std::uint32_t flags = LoadLe32(q);
        s.drawers[port].open = (flags & kFlagOpen) != 0;
        s.drawers[port].solenoid = (flags & kFlagSolenoid) != 0;
        s.drawers[port].opensOnPulse = (flags & kFlagOpensOnPulse) != 0;
        s.drawers[port].onCount = LoadLe32(q + 4);
        s.drawers[port].offCount = LoadLe32(q + 8);
        s.drawers[port].stateReads = LoadLe32(q + 12);
    }
    s.beepTotal = LoadLe32(p + kBeepTotal);
    // Slots beyond the total were never written: a total of 3 reads only beeps 0 to 2, a total of
    // 70 reads beeps 6 to 69.
    std::uint32_t kept = std::min<std::uint32_t>(s.beepTotal, kBeepLogSize);
    for (std::uint32_t i = 0; i < kept; ++i) {
        std::uint32_t number = s.beepTotal - kept + i;
        const std::uint8_t* q = p + kBeepRing + 2 * (number % kBeepLogSize);
        s.beeps.push_back({q[0], q[1]});
    }
    *state = std::move(s);
    return true;
}

// Takes the exclusive lock for a mere read too, so it cannot see an image that StateUpdate is
// still writing. A missing file is created but left empty, which the next access reads as the
// defaults.
State StateRead() {
    using namespace kovhal_state_layout;
    std::lock_guard<std::mutex> guard(g_localLock);
    int fd = OpenLocked();
    if (fd < 0) return g_local;
    State state;
    ReadFrom(fd, &state);
    ::close(fd);
    return state;
}

// change runs with the mutex and the file lock held, so it must not call StateRead or StateUpdate:
// the mutex is not recursive and the call would hang. The reference it gets is meant for use
// during the call only.
bool StateUpdate(const std::function<void(State&)>& change) {
    using namespace kovhal_state_layout;
    std::lock_guard<std::mutex> guard(g_localLock);
    int fd = OpenLocked();
    if (fd < 0) {
        change(g_local);
        return false;
    }
    State state;
    ReadFrom(fd, &state);
    change(state);
    // Keep only what the file can hold.
    if (state.beeps.size() > kBeepLogSize)
        state.beeps.erase(state.beeps.begin(), state.beeps.end() - kBeepLogSize);
    bool written = WriteTo(fd, state);
    ::close(fd);
    return written;
}

bool StateReset() {
    return StateUpdate([](State& state) { state = State{}; });
}

}  // namespace kovhal_sim
