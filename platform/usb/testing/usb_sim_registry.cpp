// The in-memory device registry of the simulators and the device source
// through which it serves enumeration and open (library kov_platform_usb_sim).
#include "platform/usb/testing/usb_sim_registry.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <algorithm>
#include <map>
#include <mutex>

#include "platform/clock/clock.h"
#include "platform/usb/usb_source.h"

namespace kov::usb {

namespace {

// Folds ASCII letters alone, whatever the locale: 'G' (71) becomes 71 - 65 + 97 = 103, 'g'. Other
// bytes must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// The default for a model without device requests: each one is refused with ENOTTY and reports
// zero bytes.
int UsbDeviceModel::OnIoctl(std::uint32_t, std::span<const std::uint8_t>, std::span<std::uint8_t>,
                            std::size_t* returned) {
    if (returned != nullptr) *returned = 0;
    return ENOTTY;
}

// One device, held by shared_ptr so that a call in progress can go on using it after Remove has
// taken it out of the map. Add fills in the id, class, info and model before the entry becomes
// reachable, and they stay unchanged, so they can be read without the registry mutex.
struct Entry {
    int id = 0;
    std::string classGuid;
    UsbInterfaceInfo info;
    std::shared_ptr<UsbDeviceModel> model;
    std::mutex modelMutex;  // one model call at a time
    // Guarded by the registry mutex:
    bool present = true;
    int openCount = 0;
    UsbFaults faults;
    bool keepTranscript = true;
    std::vector<UsbTranscriptEntry> transcript;
    std::deque<std::vector<std::uint8_t>> replies;  // PushReply: for any handle
    // A serial has a queue here from the open of its handle to its close; a missing key therefore
    // means that the handle is closed.
    std::map<std::uint64_t, std::deque<std::vector<std::uint8_t>>> handleReplies;  // by handle serial
};

// The device source of a process that uses the registry: the first-use hook,
// then the registry or libusb as the choice of back-end says.
class UsbRegistrySource : public UsbDeviceSource {
public:
    std::vector<UsbInterfaceInfo> Enumerate(std::string_view classGuid) override;
    std::unique_ptr<UsbDevice> Open(std::string_view devicePath, int* error) override;
    // A registry device by path whatever back-end is active.
    static std::unique_ptr<UsbDevice> OpenRegistry(std::string_view devicePath, int* error);
};

struct UsbRegistry::Impl {
    mutable std::mutex mutex;
    // Shared by the readers of all devices, so wake-ups use notify_all and each reader checks its
    // own condition again.
    std::condition_variable replyCv;
    // Ordered by id, and ids rise with each Add, which gives listing and enumeration the order of
    // addition.
    std::map<int, std::shared_ptr<Entry>> entries;
    // Starts at 1 because FindByPath returns 0 for "no device".
    int nextId = 1;
    // Serials are not reused, so a late reply to a closed handle cannot land in the queue of a
    // newer one.
    std::uint64_t nextSerial = 1;
    std::uint64_t changes = 0;

    // The caller holds the mutex; it is not recursive, so locking it here would deadlock.
    std::shared_ptr<Entry> Find(int id) const {
        auto it = entries.find(id);
        return it == entries.end() ? nullptr : it->second;
    }
};

namespace {

// Replies to one handle's write go to that handle's queue, so a second
// handle on the same device never reads them.
class RegistryReplies : public UsbReplies {
public:
    RegistryReplies(UsbRegistry::Impl& impl, std::shared_ptr<Entry> entry, std::uint64_t serial)
        : impl_(impl), entry_(std::move(entry)), serial_(serial) {}
    // Takes the registry mutex itself, so it must be called without it. A model calls this from
    // OnWrite, where just the model lock is held.
    void Push(std::vector<std::uint8_t> reply) override {
        {
            std::lock_guard<std::mutex> lock(impl_.mutex);
            auto it = entry_->handleReplies.find(serial_);
            if (it == entry_->handleReplies.end()) return;  // the handle is closed
            it->second.push_back(std::move(reply));
        }
        impl_.replyCv.notify_all();
    }

private:
    UsbRegistry::Impl& impl_;
    std::shared_ptr<Entry> entry_;
    std::uint64_t serial_;
};

std::mutex g_hookMutex;
void (*g_firstUseHook)() = nullptr;
bool g_firstUseDone = false;

std::atomic<UsbBackend> g_backend{UsbBackend::Automatic};
// Stays set after Remove and Clear: under Automatic, an emptied registry still serves enumeration
// and finds nothing, rather than falling back to libusb.
std::atomic<bool> g_everAdded{false};  // a simulator filled the registry

bool SimulationAsked() {
    const char* scenario = std::getenv("KOV_USB_SIM");
    // An empty variable counts as not set.
    return scenario != nullptr && scenario[0] != '\0';
}

// Runs the first-use hook once, outside every registry lock (it adds devices).
// A hook is never run once the process enumerated or opened before the
// registry served it (EnsureInstalled marks the first use as done then).
void FirstUse() {
    void (*hook)() = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        if (g_firstUseDone) return;
        // Marked before the hook runs, so an enumeration or open made inside the hook returns
        // early here and does not start the hook again.
        g_firstUseDone = true;
        hook = g_firstUseHook;
    }
    if (hook != nullptr) hook();
}

// Installs the registry's source once, at the first use of the registry (a
// program's start code installing the hook, a simulator or test adding
// devices, a choice of back-end).
void EnsureInstalled() {
    // The initialiser of a function-local static runs once even when threads race, and the others
    // wait for it. The source is static too, because its address stays registered after this call.
    static const bool installed = [] {
        static UsbRegistrySource source;
        {
            std::lock_guard<std::mutex> lock(g_hookMutex);
            if (UsbDeviceSourceUsed()) g_firstUseDone = true;
        }
        SetUsbDeviceSource(&source);
        return true;
    }();
    (void)installed;
}

}  // namespace

void UsbRegistry::SetFirstUseHook(void (*hook)()) {
    // Must come before the lock: the installation takes g_hookMutex itself. It may also mark the
    // first use as done, in which case the hook is stored but not run.
    EnsureInstalled();
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_firstUseHook = hook;
}

void UsbRegistry::SetBackend(UsbBackend backend) {
    EnsureInstalled();
    g_backend = backend;
}

UsbBackend UsbRegistry::ActiveBackend() {
    EnsureInstalled();
    // Read once into a local, so a SetBackend on another thread between the test and the return
    // cannot make this return Automatic. With Automatic the answer is worked out at each call, so
    // the first Add can turn Libusb into Simulated for the next open.
    const UsbBackend chosen = g_backend;
    if (chosen != UsbBackend::Automatic) return chosen;
    return g_everAdded || SimulationAsked() ? UsbBackend::Simulated : UsbBackend::Libusb;
}

UsbRegistry::UsbRegistry() : impl_(std::make_unique<Impl>()) {}

UsbRegistry& UsbRegistry::Instance() {
    EnsureInstalled();
    static UsbRegistry registry;
    return registry;
}

// Paths are not checked for duplicates: two devices with the same path both get listed, while
// FindByPath and open reach the one with the lower id.
int UsbRegistry::Add(std::string_view classGuid, UsbInterfaceInfo info, std::shared_ptr<UsbDeviceModel> model) {
    auto entry = std::make_shared<Entry>();
    entry->classGuid = std::string(classGuid);
    entry->info = std::move(info);
    entry->model = std::move(model);
    g_everAdded = true;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    entry->id = impl_->nextId++;
    impl_->entries[entry->id] = entry;
    ++impl_->changes;
    return entry->id;
}

void UsbRegistry::Remove(int id) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto it = impl_->entries.find(id);
        if (it == impl_->entries.end()) return;
        // A reader blocked in Read holds its own reference to the entry and does not look in the
        // map again; this flag is how it learns, once notified, that the device has gone. An
        // unknown id returns above without counting a change.
        it->second->present = false;
        impl_->entries.erase(it);
        ++impl_->changes;
    }
    impl_->replyCv.notify_all();
}

void UsbRegistry::Clear() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (auto& [id, entry] : impl_->entries) entry->present = false;
        // Clearing three devices counts as one change, clearing an empty registry as none. nextId
        // is left alone, so ids handed out earlier do not come back for new devices.
        if (!impl_->entries.empty()) ++impl_->changes;
        impl_->entries.clear();
    }
    impl_->replyCv.notify_all();
}

void UsbRegistry::SetFaults(int id, const UsbFaults& faults) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Replaces the whole set, including counts not yet used up; an unknown id is ignored.
    if (auto entry = impl_->Find(id)) entry->faults = faults;
}

// Returns what is left, not what was set: after failWrites = 2 and one failed write it reports 1.
UsbFaults UsbRegistry::Faults(int id) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto entry = impl_->Find(id);
    return entry ? entry->faults : UsbFaults{};
}

void UsbRegistry::PushReply(int id, std::vector<std::uint8_t> reply) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto entry = impl_->Find(id);
        if (!entry) return;
        // One reply serves one read: with several handles waiting, the first to get the lock takes
        // it.
        entry->replies.push_back(std::move(reply));
    }
    impl_->replyCv.notify_all();
}

std::vector<UsbTranscriptEntry> UsbRegistry::Transcript(int id) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto entry = impl_->Find(id);
    // A copy made under the lock, so the caller can examine it while other threads go on writing
    // and reading.
    return entry ? entry->transcript : std::vector<UsbTranscriptEntry>{};
}

void UsbRegistry::SetTranscriptEnabled(int id, bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (auto entry = impl_->Find(id)) {
        entry->keepTranscript = on;
        // Switching off also drops what was recorded so far.
        if (!on) entry->transcript.clear();
    }
}

void UsbRegistry::ClearTranscript(int id) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (auto entry = impl_->Find(id)) entry->transcript.clear();
}

int UsbRegistry::OpenCount(int id) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto entry = impl_->Find(id);
    // A removed device reports 0 even while handles to it still exist.
    return entry ? entry->openCount : 0;
}

int UsbRegistry::FindByPath(std::string_view devicePath) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& [id, entry] : impl_->entries)
        if (EqualNoCase(entry->info.devicePath, devicePath)) return id;
    return 0;
}

std::vector<UsbListedDevice> UsbRegistry::List() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<UsbListedDevice> listed;
    for (const auto& [id, entry] : impl_->entries) listed.push_back({id, entry->classGuid, entry->info});
    return listed;
}

std::uint64_t UsbRegistry::Changes() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->changes;
}

std::vector<UsbInterfaceInfo> UsbRegistrySource::Enumerate(std::string_view classGuid) {
    // Has to come before the back-end is asked for and before the registry is locked: the hook may
    // call Add, which turns Automatic into Simulated and takes the registry mutex.
    FirstUse();
    if (UsbRegistry::ActiveBackend() == UsbBackend::Libusb) return LibusbDeviceSource().Enumerate(classGuid);
    UsbRegistry::Impl& impl = *UsbRegistry::Instance().impl_;
    std::vector<UsbInterfaceInfo> found;
    std::lock_guard<std::mutex> lock(impl.mutex);
    for (const auto& [id, entry] : impl.entries)
        if (EqualNoCase(entry->classGuid, classGuid)) found.push_back(entry->info);
    return found;
}

// ---- The registry's open devices --------------------------------------------

namespace {

// The entry of an open handle, when the device is still present.
std::shared_ptr<Entry> PresentEntry(UsbRegistry::Impl& impl, int id) {
    auto entry = impl.Find(id);
    return entry && entry->present ? entry : nullptr;
}

// One handle on a registry device, with its own reply queue.
class RegistryDevice : public UsbOpenedDevice {
public:
    RegistryDevice(UsbRegistry::Impl& impl, int id, std::uint64_t serial) : impl_(impl), id_(id), serial_(serial) {}
    ~RegistryDevice() override;
    long Write(std::span<const std::uint8_t> data, int* error) override;
    long Read(std::span<std::uint8_t> buffer, std::int64_t timeoutMs, int* error) override;
    int Ioctl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
              std::size_t* returned) override;
    int DeviceId() const override { return id_; }

private:
    UsbRegistry::Impl& impl_;
    // An id instead of a pointer: a device removed and added again has a new id, so the old handle
    // keeps failing with ENODEV and must be opened anew.
    int id_;
    std::uint64_t serial_;  // the handle's own reply queue
};

}  // namespace

std::unique_ptr<UsbDevice> UsbRegistrySource::Open(std::string_view devicePath, int* error) {
    FirstUse();
    if (UsbRegistry::ActiveBackend() == UsbBackend::Libusb) return LibusbDeviceSource().Open(devicePath, error);
    return OpenRegistry(devicePath, error);
}

// Does not run the first-use hook, so it finds just the devices added so far.
std::unique_ptr<UsbDevice> UsbRegistry::OpenSimulated(std::string_view devicePath, int* error) {
    return UsbRegistrySource::OpenRegistry(devicePath, error);
}

std::unique_ptr<UsbDevice> UsbRegistrySource::OpenRegistry(std::string_view devicePath, int* error) {
    UsbRegistry::Impl& impl = *UsbRegistry::Instance().impl_;
    std::lock_guard<std::mutex> lock(impl.mutex);
    for (auto& [id, entry] : impl.entries) {
        if (!EqualNoCase(entry->info.devicePath, devicePath)) continue;
        // Not counted down, unlike the other faults. The search ends here, so a later device with
        // the same path is not tried.
        if (entry->faults.refuseOpen != 0) {
            if (error != nullptr) *error = entry->faults.refuseOpen;
            return nullptr;
        }
        ++entry->openCount;
        const std::uint64_t serial = impl.nextSerial++;
        // Creates the empty queue that marks the handle as open; without it Push would discard the
        // replies to this handle's writes.
        entry->handleReplies[serial];
        if (error != nullptr) *error = 0;
        return std::make_unique<UsbDevice>(std::make_unique<RegistryDevice>(impl, id, serial), entry->info.devicePath);
    }
    if (error != nullptr) *error = ENOENT;
    return nullptr;
}

RegistryDevice::~RegistryDevice() {
    std::lock_guard<std::mutex> lock(impl_.mutex);
    // After Remove or Clear the entry is not found and there is nothing to undo. Replies still
    // queued for this handle are dropped with its queue.
    if (auto entry = impl_.Find(id_)) {
        --entry->openCount;
        entry->handleReplies.erase(serial_);
    }
}

// Works in stages: presence and forced failures under the registry lock, refusal by the model,
// shortening and transcript under the registry lock again, then OnWrite. The model lock is held
// from the refusal to the end, so a model must not write to its own device from inside a callback.
long RegistryDevice::Write(std::span<const std::uint8_t> data, int* error) {
    UsbRegistry::Impl& impl = impl_;
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        entry = PresentEntry(impl, id_);
        if (!entry) {
            *error = ENODEV;
            return -1;
        }
        // Checked ahead of the model, so a write failed this way leaves no transcript entry. A
        // refused write leaves none either and does not use up a short write.
        if (entry->faults.failWrites > 0) {
            --entry->faults.failWrites;
            *error = EIO;
            return -1;
        }
    }
    // The model lock (taken before the registry lock, as replies do) keeps
    // the refusal, the transcript and the model's view of the write in order.
    std::unique_lock<std::mutex> modelLock(entry->modelMutex, std::defer_lock);
    if (entry->model) {
        modelLock.lock();
        if (const int refused = entry->model->RefuseWrite(data)) {
            *error = refused;
            return -1;
        }
    }
    std::size_t count = data.size();
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        // The test for count > 0 keeps an empty write from wrapping the unsigned count. With
        // shortWrites = 1, a write of 8 bytes is recorded, passed on and returned as 7, and the
        // next one is whole again.
        if (entry->faults.shortWrites > 0 && count > 0) {
            --entry->faults.shortWrites;
            --count;
        }
        if (entry->keepTranscript) entry->transcript.push_back({UsbTranscriptEntry::Kind::Write, {data.begin(), data.begin() + count}, 0});
    }
    // The registry lock is released by now, because replies pushed during OnWrite take it.
    if (entry->model) {
        RegistryReplies replies(impl, entry, serial_);
        entry->model->OnWrite(data.first(count), replies);
    }
    *error = 0;
    return static_cast<long>(count);
}

long RegistryDevice::Read(std::span<std::uint8_t> buffer, std::int64_t timeoutMs, int* error) {
    UsbRegistry::Impl& impl = impl_;
    std::unique_lock<std::mutex> lock(impl.mutex);
    auto entry = PresentEntry(impl, id_);
    if (!entry) {
        *error = ENODEV;
        return -1;
    }
    if (entry->faults.failReads > 0) {
        --entry->faults.failReads;
        *error = EIO;
        return -1;
    }
    // A negative time-out means no wait here, unlike AutoResetEvent::Wait, where it means no
    // limit; 250 ms becomes 250,000,000 ns.
    const std::int64_t ns = timeoutMs < 0 ? 0 : timeoutMs * 1'000'000;
    // The replies to this handle's writes first, then those pushed for any handle.
    auto queue = [&]() -> std::deque<std::vector<std::uint8_t>>* {
        auto own = entry->handleReplies.find(serial_);
        if (own != entry->handleReplies.end() && !own->second.empty()) return &own->second;
        return entry->replies.empty() ? nullptr : &entry->replies;
    };
    // Watching present as well lets Remove end a long wait at once. The result is not needed,
    // since the lock is held again afterwards and both conditions are tested below.
    ClockWaitFor(impl.replyCv, lock, ns, [&] { return !entry->present || queue() != nullptr; });
    if (!entry->present) {
        *error = ENODEV;
        return -1;
    }
    auto* replies = queue();
    // A time-out returns 0 with ETIMEDOUT, whereas an empty reply returns 0 with error 0; callers
    // tell them apart by the error.
    if (replies == nullptr) {
        *error = ETIMEDOUT;
        return 0;
    }
    std::vector<std::uint8_t> reply = std::move(replies->front());
    replies->pop_front();
    // The reply has already left the queue whole, so what does not fit is lost: a 64-byte reply
    // read into 16 bytes returns 16, and the next read starts with the next reply. A short read
    // takes one byte more off, giving 15.
    std::size_t count = std::min(reply.size(), buffer.size());
    if (entry->faults.shortReads > 0 && count > 0) {
        --entry->faults.shortReads;
        --count;
    }
    std::copy(reply.begin(), reply.begin() + static_cast<long>(count), buffer.begin());
    // Records the bytes delivered, not the full reply.
    if (entry->keepTranscript) entry->transcript.push_back({UsbTranscriptEntry::Kind::Read, {reply.begin(), reply.begin() + static_cast<long>(count)}, 0});
    *error = 0;
    return static_cast<long>(count);
}

int RegistryDevice::Ioctl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                          std::size_t* returned) {
    UsbRegistry::Impl& impl = impl_;
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        entry = PresentEntry(impl, id_);
        if (!entry) return ENODEV;
        // Recorded before the fault check, so a request that fails with EIO still appears in the
        // transcript, unlike a failed write.
        if (entry->keepTranscript) entry->transcript.push_back({UsbTranscriptEntry::Kind::Ioctl, {in.begin(), in.end()}, code});
        if (entry->faults.failIoctls > 0) {
            --entry->faults.failIoctls;
            return EIO;
        }
    }
    std::size_t size = 0;
    // The answer for a device without a model.
    int err = ENOTTY;
    if (entry->model) {
        // The same lock as in Write, so a request and a write do not run in the model at the same
        // time.
        std::lock_guard<std::mutex> modelLock(entry->modelMutex);
        err = entry->model->OnIoctl(code, in, out, &size);
    }
    // Limits the model's size to the caller's buffer: 40 reported for a 16-byte buffer gives 16.
    // On an error *returned is left as it was.
    if (err == 0 && returned != nullptr) *returned = std::min(size, out.size());
    return err;
}

}  // namespace kov::usb
