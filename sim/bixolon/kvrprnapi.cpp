/*
 * Simulates one receipt printer behind a C interface. The library functions share one static
 * Printer and its mutex; they write their name and arguments to a call log, and apart from a few
 * noted below they return an injected failure before doing anything else. Changes of the status
 * word are queued by Announce, and DeliveryLoop hands them to the registered callback on its own
 * thread. The BixolonSim functions set up this state for a test and read back what was captured;
 * they are not logged themselves.
 */
#include "sim/bixolon/kvrprnapi.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"

namespace bixolon_sim_detail {

// Kept out of Printer::status and ORed in by Word, so that drawerOpen alone decides whether the
// bit shows.
constexpr std::int32_t kDrawerBit = 0x20;

// bytes holds exactly stride * rows bytes, because PrintMonoBitmapInMemory checks the sizes before
// it stores one.
struct Bitmap {
    std::vector<std::uint8_t> bytes;
    int stride = 0;
    int rows = 0;
};

// The simulated printer. The mutex guards everything but the callback
// call itself, which runs on the delivery thread without it.
struct Printer {
    std::mutex mutex;
    std::condition_variable cv;
    bool connected = false;
    std::int32_t status = 0;
    // May still be true after the open time has run out; only a call of Word brings it up to date.
    bool drawerOpen = false;
    std::int64_t drawerOpenedMs = 0;
    int drawerOpenMs = 200;
    std::string firmware = "1.02.150318";
    std::string serial = "BXL-SIM-0001";
    char speed = '2';
    std::map<int, std::string> statistics;
    std::map<std::string, int> failures;
    std::string calls;
    std::vector<Bitmap> bitmaps;
    bool inTransaction = false;
    std::string firmwarePath;

    // Delivery of status words to the callback.
    BixolonStatusCallback callback = nullptr;
    std::thread thread;
    bool stopDelivery = false;
    bool delivering = false;
    std::deque<std::int32_t> pending;
    // The word queued last, which the callback may not have seen yet. -1 stands for none, so that
    // a first word of 0 is still announced.
    std::int32_t lastDelivered = -1;
    int deliveries = 0;
    std::int32_t lastWord = 0;

    // Destroying a std::thread that is still joinable ends the process, so the thread is joined
    // first.
    ~Printer() { DeliveryStop(); }

    std::int64_t NowMs() { return kov::ClockMonotonicMs(); }

    // The word as it stands now (the drawer closes when its time is up).
    std::int32_t Word() {
        // No timer runs: the closing is noticed when somebody asks. Opened at 1000 with 200 ms,
        // the drawer still counts as open at 1199 and is closed at 1200. An open time of 0 turns
        // this off. Needs the lock, since it may change drawerOpen.
        if (drawerOpen && drawerOpenMs > 0 && NowMs() - drawerOpenedMs >= drawerOpenMs) drawerOpen = false;
        return status | (drawerOpen ? kDrawerBit : 0);
    }

    // Queues the word for the callback when it changed (lock held).
    void Announce() {
        const std::int32_t word = Word();
        // Compares with the last word queued, not the last one handled, so quick changes such as
        // 0, 0x20, 0 all reach the callback in order.
        if (callback == nullptr || word == lastDelivered) return;
        lastDelivered = word;
        pending.push_back(word);
        cv.notify_all();
    }

    int Failure(const char* name) {
        auto it = failures.find(name);
        return it == failures.end() ? 0 : it->second;
    }

    // Records the call; the function's injected failure, or 0.
    int Call(const char* name, const std::string& args = {}) {
        // Logged before the failure is looked up, so calls that fail on purpose appear as well,
        // for example "CutPaper(1,0)" and a newline.
        calls += name;
        calls += "(" + args + ")\n";
        return Failure(name);
    }

    void DeliveryLoop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            cv.wait(lock, [&] { return stopDelivery || !pending.empty(); });
            // Stopping wins over words still queued; those are not delivered.
            if (stopDelivery) break;
            const std::int32_t word = pending.front();
            pending.pop_front();
            // Copied under the lock, because DeliveryStop may clear the member while the call
            // below runs.
            const BixolonStatusCallback cb = callback;
            if (cb == nullptr) continue;
            delivering = true;
            // The callback runs unlocked so that it can call functions like
            // GetPrinterCurrentStatus, which take this non-recursive mutex. It must not call those
            // that go through DeliveryStop, as the thread would then join itself.
            lock.unlock();
            cb(word);
            lock.lock();
            delivering = false;
            // Counted after the callback has returned, so a test that sees the new count knows
            // that this call is finished.
            ++deliveries;
            lastWord = word;
            cv.notify_all();
        }
    }

    // Stops the delivery thread; returns once no callback runs (lock not held).
    void DeliveryStop() {
        std::thread t;
        {
            std::lock_guard<std::mutex> lock(mutex);
            callback = nullptr;
            pending.clear();
            stopDelivery = true;
            cv.notify_all();
            // The thread is moved out under the lock but joined without it: the loop needs the
            // mutex to wake up and leave, so joining with the lock held would hang.
            t = std::move(thread);
        }
        if (t.joinable()) t.join();
        std::lock_guard<std::mutex> lock(mutex);
        // Cleared only after the join, or the old thread could miss the request. Left set, it
        // would end the next thread at once. Resetting lastDelivered lets the next callback
        // receive the current word even if it has not changed.
        stopDelivery = false;
        lastDelivered = -1;
    }
};

Printer& Sim() {
    static Printer printer;
    return printer;
}

std::string Num(long v) { return std::to_string(v); }

// Copies as much as fits and always terminates it. "1.02.150318" into 8 bytes gives "1.02.15" and
// a length of 7, the count copied rather than the full length. Returns 1 when there is no room
// even for the terminator.
int TextOut(const std::string& text, char* buffer, int size, int* length) {
    if (buffer == nullptr || size <= 0) return 1;
    const int n = std::min(static_cast<int>(text.size()), size - 1);
    std::memcpy(buffer, text.data(), static_cast<std::size_t>(n));
    buffer[n] = '\0';
    if (length != nullptr) *length = n;
    return 0;
}

}  // namespace bixolon_sim_detail

using bixolon_sim_detail::Printer;
using bixolon_sim_detail::Sim;

extern "C" {

int ConnectPrinter() {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    const int failure = p.Call("ConnectPrinter");
    if (failure != 0) return failure;
    p.connected = true;
    return 0;
}

int DisconnectPrinter() {
    Printer& p = Sim();
    // Comes before the lock because DeliveryStop takes the same mutex. The callback and the
    // connection are gone even when a failure is injected for this function.
    p.DeliveryStop();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.connected = false;
    return p.Call("DisconnectPrinter");
}

int GetSerialNumberInfo(char* buffer, int size, int* length) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    const int failure = p.Call("GetSerialNumberInfo", bixolon_sim_detail::Num(size));
    if (failure != 0) return failure;
    return bixolon_sim_detail::TextOut(p.serial, buffer, size, length);
}

int BidiSetCallBack(BixolonStatusCallback callback) {
    Printer& p = Sim();
    // The former callback is removed first, so it stays removed if the injected failure returns
    // below. A null callback therefore just unregisters.
    p.DeliveryStop();
    std::lock_guard<std::mutex> lock(p.mutex);
    const int failure = p.Call("BidiSetCallBack");
    if (failure != 0) return failure;
    p.callback = callback;
    if (callback != nullptr) {
        // The new thread blocks on the mutex until this function returns. The callback must be set
        // before Announce, which queues nothing without one; the current word then becomes its
        // first delivery.
        p.thread = std::thread([&p] { p.DeliveryLoop(); });
        p.Announce();
    }
    return 0;
}

int BidiCancelCallBack() {
    Printer& p = Sim();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        // The result is dropped: cancelling goes ahead and returns 0 whatever failure is set. The
        // inner scope releases the lock before DeliveryStop takes it.
        p.Call("BidiCancelCallBack");
    }
    p.DeliveryStop();
    return 0;
}

int GetPrinterCurrentStatus(std::int32_t* status) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    const int failure = p.Call("GetPrinterCurrentStatus");
    if (failure != 0) return failure;
    if (status == nullptr || !p.connected) return 1;
    *status = p.Word();
    // Polling is also how an expired drawer time reaches the callback, since Word has just closed
    // the drawer.
    p.Announce();
    return 0;
}

int TransactionStart() {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    const int failure = p.Call("TransactionStart");
    // The connection is not checked here; TransactionEnd reports a missing one.
    if (failure == 0) p.inTransaction = true;
    return failure;
}

int PrintMonoBitmapInMemory(const std::uint8_t* bitmap, int size, int stride, int rows, int mode) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    using bixolon_sim_detail::Num;
    const int failure =
        p.Call("PrintMonoBitmapInMemory", Num(size) + "," + Num(stride) + "," + Num(rows) + "," + Num(mode));
    if (failure != 0) return failure;
    // Checked before the copy, which reads size bytes from the caller. A stride of 72 with 100
    // rows needs a size of exactly 7200; a stride of 70 is refused because it is not a multiple of
    // 4.
    if (bitmap == nullptr || stride <= 0 || stride % 4 != 0 || rows <= 0 ||
        static_cast<long>(stride) * rows != size || !p.connected)
        return 2;
    p.bitmaps.push_back({std::vector<std::uint8_t>(bitmap, bitmap + size), stride, rows});
    return 0;
}

int TransactionEnd(int waitForResponse, int timeoutMs) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    using bixolon_sim_detail::Num;
    const int failure = p.Call("TransactionEnd", Num(waitForResponse) + "," + Num(timeoutMs));
    if (failure != 0) return failure;
    const bool was = p.inTransaction;
    // The transaction is closed even when the result is 3, so a second TransactionEnd gives 3 too.
    // An injected failure returns earlier and leaves it open.
    p.inTransaction = false;
    return was && p.connected ? 0 : 3;
}

int WriteBuffer(const std::uint8_t* bytes, int length, int* written) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    std::string hex;
    for (int i = 0; bytes != nullptr && i < length; ++i) {
        // Exactly enough for a space, two digits and the terminator. The bytes 0x1B 0x40 are
        // logged as "1B 40".
        char b[4];
        std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", bytes[i]);
        hex += b;
    }
    const int failure = p.Call("WriteBuffer", hex);
    if (failure != 0) return failure;
    if (written != nullptr) *written = length;
    return 0;
}

// Like the other paper functions this only logs the call and returns the injected code; no paper
// position is kept.
int LineFeed(int lines) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.Call("LineFeed", bixolon_sim_detail::Num(lines));
}

int FeedPaper(int count) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.Call("FeedPaper", bixolon_sim_detail::Num(count));
}

int CutPaper(int mode, int feed) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.Call("CutPaper", bixolon_sim_detail::Num(mode) + "," + bixolon_sim_detail::Num(feed));
}

int OpenDrawer(int drawer) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    const int failure = p.Call("OpenDrawer", bixolon_sim_detail::Num(drawer));
    if (failure != 0) return failure;
    if (!p.connected) return 1;
    p.drawerOpen = true;
    // Set before Announce, whose Word call reads it. Opening a drawer that is already announced as
    // open restarts its time but queues nothing, because the word stays the same.
    p.drawerOpenedMs = p.NowMs();
    p.Announce();
    return 0;
}

int GetPrintSpeed(char* speed) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    const int failure = p.Call("GetPrintSpeed");
    if (failure != 0) return failure;
    if (speed == nullptr) return 1;
    *speed = p.speed;
    return 0;
}

int SetPrintSpeed(int code) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    const int failure = p.Call("SetPrintSpeed", bixolon_sim_detail::Num(code));
    if (failure != 0) return failure;
    if (code < 0 || code > 5) return 1;
    // The speed is kept as a character: code 3 becomes '3'. A code outside 0 to 5 leaves the old
    // speed.
    p.speed = static_cast<char>('0' + code);
    return 0;
}

int SetPrintDensity(int value, int mode) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.Call("SetPrintDensity", bixolon_sim_detail::Num(value) + "," + bixolon_sim_detail::Num(mode));
}

int SetBlackmarkMode(int on, int reserved) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.Call("SetBlackmarkMode", bixolon_sim_detail::Num(on) + "," + bixolon_sim_detail::Num(reserved));
}

int GetStatisticsData(int selector, char* buffer, int size, int* length) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    const int failure = p.Call("GetStatisticsData", bixolon_sim_detail::Num(selector));
    if (failure != 0) return failure;
    auto it = p.statistics.find(selector);
    // A selector that was never set reads as "0", the same as after ResetStatisticsData.
    return bixolon_sim_detail::TextOut(it == p.statistics.end() ? "0" : it->second, buffer, size, length);
}

int ResetStatisticsData(int selector) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    const int failure = p.Call("ResetStatisticsData", bixolon_sim_detail::Num(selector));
    if (failure == 0) p.statistics[selector].assign(1, '0');
    return failure;
}

int GetFirmwareVersion(char* buffer, int size, int* length) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    const int failure = p.Call("GetFirmwareVersion", bixolon_sim_detail::Num(size));
    if (failure != 0) return failure;
    return bixolon_sim_detail::TextOut(p.firmware, buffer, size, length);
}

int FirmwareDownload(const char* path) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    const int failure = p.Call("FirmwareDownload", path != nullptr ? path : "");
    if (failure != 0) return failure;
    // Stored before the path is judged, so a null or empty path returns 1 and also clears the one
    // remembered. No file is opened.
    p.firmwarePath = path != nullptr ? path : "";
    return path != nullptr && path[0] != '\0' ? 0 : 1;
}

int InitializePrinter() {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.Call("InitializePrinter");
}

int GetPrintDensity(int* value, int* mode) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    // Filled before the call is logged, so the outputs are set even when a failure is returned.
    // The values are fixed and do not follow SetPrintDensity.
    if (value != nullptr) *value = 0;
    if (mode != nullptr) *mode = 2;
    return p.Call("GetPrintDensity");
}

int SetBackfeed(int lines) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.Call("SetBackfeed", bixolon_sim_detail::Num(lines));
}

// ---- control interface --------------------------------------------------------------

void BixolonSimReset() {
    Printer& p = Sim();
    // Done first and without the lock; afterwards no callback is registered, and a test must
    // register its own again.
    p.DeliveryStop();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.connected = false;
    p.status = 0;
    p.drawerOpen = false;
    p.drawerOpenMs = 200;
    p.firmware = "1.02.150318";
    p.serial = "BXL-SIM-0001";
    p.speed = '2';
    p.statistics.clear();
    p.failures.clear();
    p.calls.clear();
    p.bitmaps.clear();
    p.inTransaction = false;
    p.firmwarePath.clear();
    p.deliveries = 0;
    p.lastWord = 0;
}

// A cast from void* adjusts nothing, so the caller must pass a pointer converted to kov::Clock*,
// not one to a derived class.
void BixolonSimClockSet(void* clock) { kov::ClockSet(static_cast<kov::Clock*>(clock)); }

void BixolonSimStatusSet(std::int32_t status) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    // The drawer bit is masked out: 0x21 is stored as 0x01, and 0x20 shows only while the drawer
    // is open.
    p.status = status & ~bixolon_sim_detail::kDrawerBit;
    p.Announce();
}

void BixolonSimDrawerOpenTimeSet(int milliseconds) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    // Negative times become 0, which means open until closed. Word reads this value afresh, so it
    // also applies to a drawer already open.
    p.drawerOpenMs = std::max(milliseconds, 0);
}

void BixolonSimDrawerClose() {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.drawerOpen = false;
    p.Announce();
}

void BixolonSimFirmwareVersionSet(const char* text) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    // A std::string cannot be built from a null pointer, hence the empty text.
    p.firmware = text != nullptr ? text : "";
}

void BixolonSimSerialSet(const char* text) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.serial = text != nullptr ? text : "";
}

void BixolonSimSpeedSet(char speed) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.speed = speed;
}

void BixolonSimStatisticsSet(int selector, const char* text) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.statistics[selector] = text != nullptr ? text : "";
}

int BixolonSimFailSet(const char* function, int code) {
    // These must match the names given to Printer::Call, which looks failures up by them. A new
    // library function needs an entry here before a failure can be set for it.
    static const char* const kNames[] = {
        "ConnectPrinter", "DisconnectPrinter", "GetSerialNumberInfo", "BidiSetCallBack", "BidiCancelCallBack",
        "GetPrinterCurrentStatus", "TransactionStart", "PrintMonoBitmapInMemory", "TransactionEnd", "WriteBuffer",
        "LineFeed", "FeedPaper", "CutPaper", "OpenDrawer", "GetPrintSpeed", "SetPrintSpeed", "SetPrintDensity",
        "SetBlackmarkMode", "GetStatisticsData", "ResetStatisticsData", "GetFirmwareVersion", "FirmwareDownload",
        "InitializePrinter", "GetPrintDensity", "SetBackfeed"};
    if (function == nullptr) return -1;
    for (const char* name : kNames) {
        if (std::strcmp(name, function) != 0) continue;
        Printer& p = Sim();
        std::lock_guard<std::mutex> lock(p.mutex);
        if (code == 0)
            p.failures.erase(name);
        else
            p.failures[name] = code;
        return 0;
    }
    return -1;
}

int BixolonSimCallsGet(char* buffer, int size) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    // A null buffer is allowed, to ask for the length first. With 40 characters logged and a
    // buffer of 16, 15 are copied and 40 is returned.
    if (buffer != nullptr && size > 0) bixolon_sim_detail::TextOut(p.calls, buffer, size, nullptr);
    return static_cast<int>(p.calls.size());
}

int BixolonSimBitmapCount() {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    return static_cast<int>(p.bitmaps.size());
}

int BixolonSimBitmapGet(int index, std::uint8_t* buffer, int size, int* stride, int* rows) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (index < 0 || index >= static_cast<int>(p.bitmaps.size())) return -1;
    const bixolon_sim_detail::Bitmap& b = p.bitmaps[static_cast<std::size_t>(index)];
    if (buffer != nullptr && size > 0)
        std::memcpy(buffer, b.bytes.data(), std::min(b.bytes.size(), static_cast<std::size_t>(size)));
    if (stride != nullptr) *stride = b.stride;
    if (rows != nullptr) *rows = b.rows;
    // The full size even when fewer bytes were copied, so a caller can detect a short buffer.
    return static_cast<int>(b.bytes.size());
}

int BixolonSimCallbackCount() {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.deliveries;
}

std::int32_t BixolonSimCallbackLast() {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    // 0 before the first delivery; BixolonSimCallbackCount tells that apart from a delivered 0.
    return p.lastWord;
}

int BixolonSimFirmwarePathGet(char* buffer, int size) {
    Printer& p = Sim();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (buffer != nullptr && size > 0) bixolon_sim_detail::TextOut(p.firmwarePath, buffer, size, nullptr);
    return static_cast<int>(p.firmwarePath.size());
}

}  // extern "C"
