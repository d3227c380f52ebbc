/*
 * Simulates USB printers in memory: callers write command bytes through a handle, and the replies
 * queue up as chunks that the read function hands out. One Sim object holds the printers, the
 * handles and the bootloader settings, and its mutex guards them. A write goes to PrinterWrite or
 * BootWrite depending on the printer's current product id. Switching between the modes relists the
 * printer, which makes its open handles stale, so a caller must open it again under the new
 * product id. The control functions prepare the replies and read back what was captured.
 */
#include "sim/gebe/gebeusbcontrol.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace gebe_sim_detail {

constexpr int kVendor = 0x19DB;
constexpr int kPrinterMode = 0x4FDD;
constexpr int kDownloadMode = 0x0300;
constexpr std::size_t kEntrySize = 4104;
constexpr int kMaxEntries = 10;

using Bytes = std::vector<std::uint8_t>;

// When at lies past the end, the unsigned difference wraps to a large number and may pass the
// first test; the second test catches that case before anything is indexed.
bool StartsWith(const Bytes& data, std::size_t at, std::initializer_list<std::uint8_t> prefix) {
    if (data.size() - at < prefix.size() || at > data.size()) return false;
    std::size_t i = at;
    for (std::uint8_t b : prefix)
        if (data[i++] != b) return false;
    return true;
}

bool StartsWithText(const Bytes& data, std::size_t at, const char* text) {
    const std::size_t n = std::strlen(text);
    return at <= data.size() && data.size() - at >= n && std::memcmp(data.data() + at, text, n) == 0;
}

// Builds one framed reply. Group and id share one 32-bit number, so group 2 and id 14 print as
// 0x0002000E. The length in the head is measured after formatting, so it also fits a payload cut
// at 255 characters. BootMessage with code 1 and value 0 gives a payload of 35 characters, which
// the head states as 0000000023.
std::string Message(int group, int id, int code, int sub, const std::string& value) {
    char payload[256];
    std::snprintf(payload, sizeof payload, "RPLY:000000 0x%08X:%d,%d:%s",
                  static_cast<unsigned>((group & 0xFFFF) << 16 | (id & 0xFFFF)), code, sub, value.c_str());
    char head[32];
    std::snprintf(head, sizeof head, "[RSP%010X  ", static_cast<unsigned>(std::strlen(payload)));
    return std::string(head) + payload + "]00000000000000]";
}

// The bootloader's transfer of one part (firmware or an add-on).
enum class Phase { Idle, Firmware, AddOnRecord, AddOnData };

// One simulated printer: its settings, its queued output, its captures and the state of a running
// job or transfer. Relist resets the running state and the output, while settings and captures
// stay.
struct Printer {
    std::string serial;
    int product = kPrinterMode;
    int generation = 0;  // handles of an older generation are gone
    int dots = 576;
    int resolution = 800;
    std::string type = "GeBE-COMPACT Plus";
    std::string version25 = "V 107";
    std::string version4;
    int speed = 88;
    std::uint8_t status[3] = {0x81, 0x40, 0x10};
    int statusMode = 0;
    std::map<int, long long> parameters;
    std::deque<Bytes> output;  // one chunk per read
    int shortWrites = 0;
    std::vector<Bytes> writes;
    std::vector<Bytes> jobs;
    enum class Job { None, Data, Trailer } job = Job::None;
    std::string events;
    // Bootloader.
    Phase phase = Phase::Idle;
    int firmwareSize = 0;
    int firmwareReceived = 0;
    int addOnLeft = 0;
    int expecting = 0;  // bytes of the current request still to come
    Bytes recordBytes;
    Bytes bootReceived;
};

// Refers to a printer by index and generation instead of by pointer, since adding a printer can
// move the elements of the vector.
struct Handle {
    int printer;
    int generation;
};

struct Sim {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Printer> printers;
    // Runs parallel to printers; removal only clears the flag, so indices handed out earlier keep
    // their meaning.
    std::vector<bool> present;
    std::map<int, Handle> handles;
    // Not set back by GebeSimReset, so a handle from before a reset is not given out again.
    int nextHandle = 1;
    Bytes key;
    int packet = 1024;
    int bootActive = 0;
    int reads = 0;

    Printer* At(int index) {
        if (index < 0 || index >= static_cast<int>(printers.size()) || !present[static_cast<std::size_t>(index)])
            return nullptr;
        return &printers[static_cast<std::size_t>(index)];
    }
    // Gives null when the handle is unknown or closed, its printer is removed, or the printer was
    // relisted since the open.
    Printer* ByHandle(int handle) {
        auto it = handles.find(handle);
        if (it == handles.end()) return nullptr;
        Printer* p = At(it->second.printer);
        return p != nullptr && p->generation == it->second.generation ? p : nullptr;
    }
    void Out(Printer& p, Bytes chunk) {
        p.output.push_back(std::move(chunk));
        cv.notify_all();
    }
    void OutText(Printer& p, const std::string& text) { Out(p, Bytes(text.begin(), text.end())); }
    void Event(Printer& p, const std::string& e) { p.events += e + "\n"; }
    // Simulates the printer leaving and coming back under another product id. Raising the
    // generation invalidates the open handles, and clearing the output keeps replies of the old
    // mode from reaching a new handle.
    void Relist(Printer& p, int product, const char* event) {
        p.product = product;
        ++p.generation;
        p.output.clear();
        p.phase = Phase::Idle;
        p.expecting = 0;
        p.job = Printer::Job::None;
        Event(p, event);
    }

    void BootMessage(Printer& p, int code, int value) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(value));
        OutText(p, Message(2, code, code, 0, hex));
    }
    void BootRequest(Printer& p, int bytes) {
        p.expecting = bytes;
        BootMessage(p, 14, bytes);
    }
    // The next request of the transfer, or its end.
    void BootNext(Printer& p) {
        // With a firmware size of 2500 and packets of 1024, the requests are 1024, 1024 and 452
        // bytes, then message 10 ends the transfer. A size of 0 ends it at once.
        if (p.phase == Phase::Firmware) {
            const int left = p.firmwareSize - p.firmwareReceived;
            if (left > 0) {
                BootRequest(p, std::min(left, packet));
                return;
            }
        } else if (p.phase == Phase::AddOnRecord) {
            // Bytes 4 to 7 of the record hold the data length, lowest byte first: 00 02 00 00
            // means 512. This branch does not return, so the check below sends the first data
            // request straight away.
            if (p.recordBytes.size() >= 8) {
                p.addOnLeft = static_cast<int>(p.recordBytes[4] | p.recordBytes[5] << 8 | p.recordBytes[6] << 16 |
                                               p.recordBytes[7] << 24);
                p.phase = Phase::AddOnData;
            } else {
                BootRequest(p, 8 - static_cast<int>(p.recordBytes.size()));
                return;
            }
        }
        if (p.phase == Phase::AddOnData && p.addOnLeft > 0) {
            BootRequest(p, std::min(p.addOnLeft, packet));
            return;
        }
        p.phase = Phase::Idle;
        BootMessage(p, 10, 0);
    }

    // Books a write against the open request. Several writes may fill one request, and the next
    // goes out only when nothing is outstanding: 1024 expected and 1000 received leaves 24. The
    // phase counters must be updated before BootNext, which derives the next request from them.
    void BootData(Printer& p, const Bytes& data) {
        p.bootReceived.insert(p.bootReceived.end(), data.begin(), data.end());
        const int n = static_cast<int>(data.size());
        p.expecting = std::max(0, p.expecting - n);
        Event(p, "DATA " + std::to_string(n));
        if (p.phase == Phase::Firmware) p.firmwareReceived += n;
        if (p.phase == Phase::AddOnRecord) p.recordBytes.insert(p.recordBytes.end(), data.begin(), data.end());
        if (p.phase == Phase::AddOnData) p.addOnLeft -= n;
        if (p.expecting == 0) BootNext(p);
    }

    void BootWrite(Printer& p, const Bytes& data) {
        // This test comes first because transfer data may contain the same bytes as a command.
        // While a request is open, writes are not searched for commands; a processor reset ends
        // that state.
        if (p.expecting > 0) {
            BootData(p, data);
            return;
        }
        if (StartsWith(data, 0, {0x1B}) && StartsWithText(data, 1, "B3GO_BOOT")) {
            // The text B3GO_BOOT fills bytes 1 to 9, so a second escape stands at byte 10. This
            // longer form has to be tested before the plain one is answered, as both begin alike.
            if (StartsWith(data, 10, {0x1B}) && StartsWithText(data, 11, "B9")) {
                Event(p, "B9");
                Relist(p, kPrinterMode, "PRINTER MODE");
                return;
            }
            Event(p, "B3GO_BOOT");
            BootMessage(p, 1, bootActive);
            return;
        }
        // The twelve key bytes lie in two groups of six, at 1 to 6 and 8 to 13, around the second
        // escape. A mismatch, or no key being set, leaves only an event and no reply.
        if (data.size() == 15 && data[0] == 0x1B && data[7] == 0x1B && data[14] == 0) {
            Bytes got(data.begin() + 1, data.begin() + 7);
            got.insert(got.end(), data.begin() + 8, data.begin() + 14);
            if (!key.empty() && got == key) {
                Event(p, "KEY");
                BootMessage(p, 13, 0);
            } else {
                Event(p, "KEY?");
            }
            return;
        }
        if (data.size() == 7 && StartsWith(data, 0, {0x1B, 'B', '6'})) {
            // The mode is only recorded; the amount requested comes from firmwareSize, which the
            // control interface sets.
            const unsigned mode = data[3] | data[4] << 8 | data[5] << 16 | static_cast<unsigned>(data[6]) << 24;
            Event(p, "B6 " + std::to_string(mode));
            p.phase = Phase::Firmware;
            p.firmwareReceived = 0;
            BootNext(p);
            return;
        }
        if (data.size() == 3 && StartsWith(data, 0, {0x1B, 'B', '5'})) {
            Event(p, "B5");
            BootMessage(p, 7, 0);
            return;
        }
        if (data.size() == 3 && StartsWith(data, 0, {0x1B, 'B', '7'})) {
            Event(p, "B7");
            p.phase = Phase::AddOnRecord;
            // Leftover bytes of the previous add-on's record would otherwise be taken for the new
            // one.
            p.recordBytes.clear();
            BootNext(p);
            return;
        }
        Event(p, "?");
    }

    // Sends the status bytes in the shape chosen by statusMode. A read takes from one chunk only,
    // so mode 2 needs two reads for the triple, and mode 3 puts a text message right behind it in
    // the same chunk.
    void Status(Printer& p) {
        const Bytes triple(p.status, p.status + 3);
        switch (p.statusMode) {
        case 1: break;
        case 2:
            Out(p, {triple[0]});
            Out(p, {triple[1], triple[2]});
            break;
        case 3: {
            Bytes mixed = triple;
            const std::string text = Message(99, 1, 99, 1, "status follows");
            mixed.insert(mixed.end(), text.begin(), text.end());
            Out(p, mixed);
            break;
        }
        default: Out(p, triple); break;
        }
    }

    // One text command "[...]" of printer mode.
    void TextCommand(Printer& p, const std::string& text) {
        int a = 0, g = 0, s = 0, v = 0;
        // Needs all four numbers. [2:18,3:90] sets the speed to 90 without a reply; [11:18,3:0]
        // then gets 90 back as group 18, id 3.
        if (std::sscanf(text.c_str(), "[%d:%d,%d:%d]", &a, &g, &s, &v) != 4) return;
        if (a == 2 && g == 18 && s == 3) p.speed = v;
        if (a != 11) return;
        std::string value = "0";
        if (g == 41 && s == 2) value = std::to_string(p.resolution);
        if (g == 41 && s == 5) value = std::to_string(p.dots);
        if (g == 18 && s == 3) value = std::to_string(p.speed);
        OutText(p, Message(g, s, g, s, value));
    }

    void PrinterWrite(Printer& p, const Bytes& data) {
        // The end command counts only after at least one write of rows; directly after the job
        // start the same bytes are stored as row data.
        if (p.job == Printer::Job::Trailer && StartsWith(data, 0, {0x1B, 0x71})) {
            p.job = Printer::Job::None;
            return;
        }
        if (p.job != Printer::Job::None) {
            if (p.job == Printer::Job::Data) p.jobs.emplace_back();
            p.jobs.back().insert(p.jobs.back().end(), data.begin(), data.end());
            p.job = Printer::Job::Trailer;
            return;
        }
        if (StartsWith(data, 0, {0x1B, 0x2F, 0x02, 0x02, 0x1B, 0x76, 0x02})) {
            p.job = Printer::Job::Data;
            return;
        }
        // Looks for requests at each 1E byte, so several requests in one write are answered in
        // their order.
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (data[i] != 0x1E) continue;
            if (StartsWith(data, i, {0x1E, 0x6B, 0x02})) {
                Status(p);
            } else if (StartsWith(data, i, {0x1E, 0x78, 0x72, 0x24})) {
                OutText(p, Message(36, 0, 36, 0, p.type));
            } else if (StartsWith(data, i, {0x1E, 0x78, 0x69, 0x19, 0x00})) {
                if (!p.version25.empty()) OutText(p, Message(6, 25, 6, 25, p.version25));
            } else if (StartsWith(data, i, {0x1E, 0x78, 0x69, 0x04, 0x00})) {
                if (!p.version4.empty()) OutText(p, Message(6, 4, 6, 4, p.version4));
            } else if (StartsWith(data, i, {0x1E, 0x78, 0x73}) && i + 3 < data.size()) {
                const int n = data[i + 3];
                // Looking up a parameter that was not set creates it with value 0, so the reply is
                // 0.
                OutText(p, Message(115, n, 115, n, std::to_string(p.parameters[n])));
            } else if (StartsWith(data, i, {0x1E, 0x10, 0xFF})) {
                Relist(p, kDownloadMode, "DOWNLOAD MODE");
                return;
            } else if (i + 1 < data.size() && data[i + 1] == '[') {
                const auto close = std::find(data.begin() + static_cast<long>(i), data.end(), ']');
                if (close != data.end()) TextCommand(p, std::string(data.begin() + static_cast<long>(i) + 1, close + 1));
            }
        }
    }
};

Sim& S() {
    static Sim sim;
    return sim;
}

// Copies as much as fits but returns the full length, so a call with a null buffer or size 0 tells
// how much room is needed.
int CopyOut(const Bytes& bytes, std::uint8_t* buffer, int size) {
    if (buffer != nullptr && size > 0)
        std::memcpy(buffer, bytes.data(), std::min(bytes.size(), static_cast<std::size_t>(size)));
    return static_cast<int>(bytes.size());
}

}  // namespace gebe_sim_detail

using namespace gebe_sim_detail;

namespace gebe_sim_detail {

// Runs fn on a present printer under the lock; fallback otherwise.
template <class R, class Fn>
R With(int index, R fallback, Fn fn) {
    Sim& s = S();
    // Held while fn runs; the mutex is not recursive, so fn must not call another function that
    // locks it.
    std::lock_guard<std::mutex> lock(s.mutex);
    Printer* p = s.At(index);
    return p != nullptr ? fn(*p, s) : fallback;
}

template <class Fn>
void WithVoid(int index, Fn fn) {
    With(index, 0, [&](Printer& p, Sim& s) {
        fn(p, s);
        return 0;
    });
}

}  // namespace gebe_sim_detail

extern "C" {

int GeBEUSBPrinterGetAllPrinters(void* buffer) {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (buffer == nullptr) return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    int n = 0;
    // The entries are packed without gaps: i walks over the printers, n counts only the present
    // ones.
    for (std::size_t i = 0; i < s.printers.size() && n < kMaxEntries; ++i) {
        if (!s.present[i]) continue;
        const Printer& p = s.printers[i];
        std::uint8_t* e = out + static_cast<std::size_t>(n) * kEntrySize;
        char path[512];
        std::snprintf(path, sizeof path, "\\\\?\\usb#vid_19db&pid_%04x#%s#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}",
                      static_cast<unsigned>(p.product), p.serial.c_str());
        std::memcpy(e, path, std::strlen(path) + 1);
        const std::uint32_t ids[2] = {static_cast<std::uint32_t>(kVendor), static_cast<std::uint32_t>(p.product)};
        for (int k = 0; k < 2; ++k)
            for (int b = 0; b < 4; ++b) e[2048 + 4 * k + b] = static_cast<std::uint8_t>(ids[k] >> (8 * b));
        // At most 63 characters and no terminator are written, so the caller must pass a zeroed
        // buffer for the text to end properly.
        std::memcpy(e + 2056, p.serial.c_str(), std::min<std::size_t>(p.serial.size(), 63));
        ++n;
    }
    return n;
}

int GeBEUSBPrinterOpen(int vendorId, int productId, const char* serial) {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (vendorId != kVendor || serial == nullptr) return -1;
    for (std::size_t i = 0; i < s.printers.size(); ++i) {
        Printer& p = s.printers[i];
        if (!s.present[i] || p.serial != serial || p.product != productId) continue;
        const int handle = s.nextHandle++;
        s.handles[handle] = {static_cast<int>(i), p.generation};
        s.Event(p, "OPEN " + std::to_string(productId));
        return handle;
    }
    return -1;
}

// Looks the handle up directly and not through ByHandle, so a handle made stale by a relist can
// still be closed and returns 1. The event is left out if the printer was removed.
int GeBEUSBPrinterClose(int handle) {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.handles.find(handle);
    if (it == s.handles.end()) return 0;
    if (Printer* p = s.At(it->second.printer)) s.Event(*p, "CLOSE");
    s.handles.erase(it);
    return 1;
}

int GeBEUSBPrinterWrite(int handle, const std::uint8_t* bytes, int length, int* written, int) {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (written != nullptr) *written = 0;
    Printer* p = s.ByHandle(handle);
    if (p == nullptr || bytes == nullptr || length < 0) return 0;
    int n = length;
    // A short write reports success with one byte less in written. The shortened data is captured
    // but not interpreted, so no reply follows.
    if (p->shortWrites > 0 && n > 0) {
        --p->shortWrites;
        --n;
    }
    Bytes data(bytes, bytes + n);
    p->writes.push_back(data);
    if (written != nullptr) *written = n;
    if (n < length) return 1;
    if (p->product == kDownloadMode)
        s.BootWrite(*p, data);
    else
        s.PrinterWrite(*p, data);
    return 1;
}

// Waits for output, then hands out bytes from the front chunk alone. A buffer smaller than the
// chunk leaves the rest for the next read: 3 queued bytes and size 2 give 2, then 1.
int GeBEUSBPrinterRead(int handle, std::uint8_t* buffer, int size, int* read, int timeoutMs) {
    Sim& s = S();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (read != nullptr) *read = 0;
    if (buffer == nullptr || size <= 0) return 0;
    const int waitMs = std::clamp(timeoutMs, 0, 1000);
    s.cv.wait_for(lock, std::chrono::milliseconds(waitMs), [&] {
        Printer* p = s.ByHandle(handle);
        // A dead handle also ends the wait, which is why removal and reset notify the condition
        // variable.
        return p == nullptr || !p->output.empty();
    });
    // Looked up again because the lock was released during the wait, and the printer may have gone
    // or moved meanwhile.
    Printer* p = s.ByHandle(handle);
    if (p == nullptr || p->output.empty()) return 0;
    Bytes& chunk = p->output.front();
    const int n = std::min(size, static_cast<int>(chunk.size()));
    std::memcpy(buffer, chunk.data(), static_cast<std::size_t>(n));
    chunk.erase(chunk.begin(), chunk.begin() + n);
    if (chunk.empty()) p->output.pop_front();
    if (read != nullptr) *read = n;
    ++s.reads;
    return 1;
}

// Drops a running transfer but leaves the generation alone, so the handle stays valid. Output
// already queued stays in front of message 0, which is sent in download mode only.
int GeBEUSBPrinterResetProcessor(int handle, int) {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    Printer* p = s.ByHandle(handle);
    if (p == nullptr) return 0;
    s.Event(*p, "RESET");
    p->expecting = 0;
    p->phase = Phase::Idle;
    if (p->product == kDownloadMode) s.BootMessage(*p, 0, 0);
    return 1;
}

// ---- control interface ------------------------------------------------------------------

void GebeSimReset() {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.printers.clear();
    s.present.clear();
    s.handles.clear();
    s.key.clear();
    s.packet = 1024;
    s.bootActive = 0;
    s.reads = 0;
    s.cv.notify_all();
}

int GebeSimPrinterAdd(const char* serial, int productId) {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    Printer p;
    p.serial = serial != nullptr ? serial : "";
    p.product = productId;
    // Both vectors must grow together, because At uses one index for them.
    s.printers.push_back(p);
    s.present.push_back(true);
    return static_cast<int>(s.printers.size()) - 1;
}

void GebeSimPrinterRemove(int index) {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.At(index) != nullptr) s.present[static_cast<std::size_t>(index)] = false;
    s.cv.notify_all();
}

int GebeSimProductGet(int index) {
    return With(index, 0, [](Printer& p, Sim&) { return p.product; });
}
void GebeSimDotsSet(int index, int dots) {
    WithVoid(index, [&](Printer& p, Sim&) { p.dots = dots; });
}
void GebeSimResolutionSet(int index, int resolution) {
    WithVoid(index, [&](Printer& p, Sim&) { p.resolution = resolution; });
}
void GebeSimTypeSet(int index, const char* text) {
    WithVoid(index, [&](Printer& p, Sim&) { p.type = text != nullptr ? text : ""; });
}
void GebeSimVersionSet(int index, const char* id25, const char* id4) {
    WithVoid(index, [&](Printer& p, Sim&) {
        p.version25 = id25 != nullptr ? id25 : "";
        p.version4 = id4 != nullptr ? id4 : "";
    });
}
void GebeSimStatusSet(int index, int s0, int s1, int s2) {
    WithVoid(index, [&](Printer& p, Sim&) {
        p.status[0] = static_cast<std::uint8_t>(s0);
        p.status[1] = static_cast<std::uint8_t>(s1);
        p.status[2] = static_cast<std::uint8_t>(s2);
    });
}
void GebeSimStatusModeSet(int index, int mode) {
    WithVoid(index, [&](Printer& p, Sim&) { p.statusMode = mode; });
}
void GebeSimParameterSet(int index, int n, long long value) {
    WithVoid(index, [&](Printer& p, Sim&) { p.parameters[n] = value; });
}
void GebeSimOutputPush(int index, const std::uint8_t* bytes, int length) {
    WithVoid(index, [&](Printer& p, Sim& s) {
        if (bytes != nullptr && length > 0) s.Out(p, Bytes(bytes, bytes + length));
    });
}
void GebeSimShortWritesSet(int index, int n) {
    WithVoid(index, [&](Printer& p, Sim&) { p.shortWrites = n; });
}
void GebeSimBootFirmwareSizeSet(int index, int bytes) {
    WithVoid(index, [&](Printer& p, Sim&) { p.firmwareSize = bytes; });
}
int GebeSimBootReceivedGet(int index, std::uint8_t* buffer, int size) {
    return With(index, -1, [&](Printer& p, Sim&) { return CopyOut(p.bootReceived, buffer, size); });
}
int GebeSimEventsGet(int index, char* buffer, int size) {
    return With(index, -1, [&](Printer& p, Sim&) {
        if (buffer != nullptr && size > 0) {
            // One byte is reserved for the terminator. The result is the full length without it,
            // so a complete copy needs a size of the result plus 1.
            const std::size_t n = std::min(p.events.size(), static_cast<std::size_t>(size - 1));
            std::memcpy(buffer, p.events.data(), n);
            buffer[n] = '\0';
        }
        return static_cast<int>(p.events.size());
    });
}
int GebeSimWriteCount(int index) {
    return With(index, -1, [](Printer& p, Sim&) { return static_cast<int>(p.writes.size()); });
}
int GebeSimWriteGet(int index, int n, std::uint8_t* buffer, int size) {
    return With(index, -1, [&](Printer& p, Sim&) {
        // An index out of range gives -1, while an empty write gives 0.
        return n >= 0 && n < static_cast<int>(p.writes.size()) ? CopyOut(p.writes[static_cast<std::size_t>(n)], buffer, size)
                                                               : -1;
    });
}
int GebeSimJobCount(int index) {
    return With(index, -1, [](Printer& p, Sim&) { return static_cast<int>(p.jobs.size()); });
}
int GebeSimJobGet(int index, int n, std::uint8_t* buffer, int size) {
    return With(index, -1, [&](Printer& p, Sim&) {
        return n >= 0 && n < static_cast<int>(p.jobs.size()) ? CopyOut(p.jobs[static_cast<std::size_t>(n)], buffer, size)
                                                             : -1;
    });
}

void GebeSimBootKeySet(const std::uint8_t* key12) {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Reads exactly twelve bytes. Null removes the key, and then no key message is accepted.
    s.key = key12 != nullptr ? Bytes(key12, key12 + 12) : Bytes{};
}

void GebeSimBootPacketSet(int bytes) {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    // With a packet size of 0 a request would ask for nothing, and a running transfer could not
    // advance.
    s.packet = std::max(bytes, 1);
}

void GebeSimBootActiveValueSet(int value) {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.bootActive = value;
}

int GebeSimReadCount() {
    Sim& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Counts successful reads; time-outs and failed calls are not included.
    return s.reads;
}

}  // extern "C"
