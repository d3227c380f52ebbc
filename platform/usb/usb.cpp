#include "platform/usb/usb.h"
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
#include "platform/usb/usb_libusb.h"

namespace kov::usb {

namespace {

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

int UsbDeviceModel::OnIoctl(std::uint32_t, std::span<const std::uint8_t>, std::span<std::uint8_t>,
                            std::size_t* returned) {
    if (returned != nullptr) *returned = 0;
    return ENOTTY;
}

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
    std::map<std::uint64_t, std::deque<std::vector<std::uint8_t>>> handleReplies;  // by handle serial
};

struct UsbRegistry::Impl {
    mutable std::mutex mutex;
    std::condition_variable replyCv;
    std::map<int, std::shared_ptr<Entry>> entries;
    int nextId = 1;
    std::uint64_t nextSerial = 1;
    std::uint64_t changes = 0;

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
std::atomic<bool> g_everAdded{false};  // a simulator filled the registry

bool SimulationAsked() {
    const char* scenario = std::getenv("KOV_USB_SIM");
    return scenario != nullptr && scenario[0] != '\0';
}

// Runs the first-use hook once, outside every registry lock (it adds devices).
void FirstUse() {
    void (*hook)() = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        if (g_firstUseDone) return;
        g_firstUseDone = true;
        hook = g_firstUseHook;
    }
    if (hook != nullptr) hook();
}

}  // namespace

void UsbRegistry::SetFirstUseHook(void (*hook)()) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_firstUseHook = hook;
}

void UsbRegistry::SetBackend(UsbBackend backend) { g_backend = backend; }

UsbBackend UsbRegistry::ActiveBackend() {
    const UsbBackend chosen = g_backend;
    if (chosen != UsbBackend::Automatic) return chosen;
    return g_everAdded || SimulationAsked() ? UsbBackend::Simulated : UsbBackend::Libusb;
}

UsbRegistry::UsbRegistry() : impl_(std::make_unique<Impl>()) {}

UsbRegistry& UsbRegistry::Instance() {
    static UsbRegistry registry;
    return registry;
}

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
        if (!impl_->entries.empty()) ++impl_->changes;
        impl_->entries.clear();
    }
    impl_->replyCv.notify_all();
}

void UsbRegistry::SetFaults(int id, const UsbFaults& faults) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (auto entry = impl_->Find(id)) entry->faults = faults;
}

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
        entry->replies.push_back(std::move(reply));
    }
    impl_->replyCv.notify_all();
}

std::vector<UsbTranscriptEntry> UsbRegistry::Transcript(int id) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto entry = impl_->Find(id);
    return entry ? entry->transcript : std::vector<UsbTranscriptEntry>{};
}

void UsbRegistry::SetTranscriptEnabled(int id, bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (auto entry = impl_->Find(id)) {
        entry->keepTranscript = on;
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

std::vector<UsbInterfaceInfo> UsbEnumerator::Enumerate(std::string_view classGuid) {
    FirstUse();
    if (UsbRegistry::ActiveBackend() == UsbBackend::Libusb) return LibusbEnumerate(classGuid);
    UsbRegistry::Impl& impl = *UsbRegistry::Instance().impl_;
    std::vector<UsbInterfaceInfo> found;
    std::lock_guard<std::mutex> lock(impl.mutex);
    for (const auto& [id, entry] : impl.entries)
        if (EqualNoCase(entry->classGuid, classGuid)) found.push_back(entry->info);
    return found;
}

// ---- UsbDevice ---------------------------------------------------------------

namespace {

// The entry of an open handle, when the device is still present.
std::shared_ptr<Entry> PresentEntry(UsbRegistry::Impl& impl, int id) {
    auto entry = impl.Find(id);
    return entry && entry->present ? entry : nullptr;
}

}  // namespace

std::unique_ptr<UsbDevice> UsbDevice::Open(std::string_view devicePath, int* error) {
    FirstUse();
    if (UsbRegistry::ActiveBackend() != UsbBackend::Libusb) return OpenRegistry(devicePath, error);
    int err = 0;
    auto native = LibusbOpen(devicePath, &err);
    if (error != nullptr) *error = err;
    if (!native) return nullptr;
    return std::unique_ptr<UsbDevice>(new UsbDevice(std::move(native), std::string(devicePath)));
}

std::unique_ptr<UsbDevice> UsbRegistry::OpenSimulated(std::string_view devicePath, int* error) {
    return UsbDevice::OpenRegistry(devicePath, error);
}

UsbDevice::UsbDevice(int id, std::string path, std::uint64_t serial) : id_(id), path_(std::move(path)), serial_(serial) {}

UsbDevice::UsbDevice(std::unique_ptr<UsbNativeDevice> native, std::string path)
    : id_(0), path_(std::move(path)), serial_(0), native_(std::move(native)) {}

std::unique_ptr<UsbDevice> UsbDevice::OpenRegistry(std::string_view devicePath, int* error) {
    UsbRegistry::Impl& impl = *UsbRegistry::Instance().impl_;
    std::lock_guard<std::mutex> lock(impl.mutex);
    for (auto& [id, entry] : impl.entries) {
        if (!EqualNoCase(entry->info.devicePath, devicePath)) continue;
        ++entry->openCount;
        const std::uint64_t serial = impl.nextSerial++;
        entry->handleReplies[serial];
        if (error != nullptr) *error = 0;
        return std::unique_ptr<UsbDevice>(new UsbDevice(id, entry->info.devicePath, serial));
    }
    if (error != nullptr) *error = ENOENT;
    return nullptr;
}

UsbDevice::~UsbDevice() {
    if (native_) return;  // closes the native device
    UsbRegistry::Impl& impl = *UsbRegistry::Instance().impl_;
    std::lock_guard<std::mutex> lock(impl.mutex);
    if (auto entry = impl.Find(id_)) {
        --entry->openCount;
        entry->handleReplies.erase(serial_);
    }
}

long UsbDevice::Write(std::span<const std::uint8_t> data) {
    if (native_) return native_->Write(data, &lastError_);
    UsbRegistry::Impl& impl = *UsbRegistry::Instance().impl_;
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        entry = PresentEntry(impl, id_);
        if (!entry) {
            lastError_ = ENODEV;
            return -1;
        }
        if (entry->faults.failWrites > 0) {
            --entry->faults.failWrites;
            lastError_ = EIO;
            return -1;
        }
    }
    // The model lock (taken before the registry lock, as replies do) keeps
    // the refusal, the transcript and the model's view of the write in order.
    std::unique_lock<std::mutex> modelLock(entry->modelMutex, std::defer_lock);
    if (entry->model) {
        modelLock.lock();
        if (const int refused = entry->model->RefuseWrite(data)) {
            lastError_ = refused;
            return -1;
        }
    }
    std::size_t count = data.size();
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        if (entry->faults.shortWrites > 0 && count > 0) {
            --entry->faults.shortWrites;
            --count;
        }
        if (entry->keepTranscript) entry->transcript.push_back({UsbTranscriptEntry::Kind::Write, {data.begin(), data.begin() + count}, 0});
    }
    if (entry->model) {
        RegistryReplies replies(impl, entry, serial_);
        entry->model->OnWrite(data.first(count), replies);
    }
    lastError_ = 0;
    return static_cast<long>(count);
}

long UsbDevice::Read(std::span<std::uint8_t> buffer, std::int64_t timeoutMs) {
    if (native_) return native_->Read(buffer, timeoutMs, &lastError_);
    UsbRegistry::Impl& impl = *UsbRegistry::Instance().impl_;
    std::unique_lock<std::mutex> lock(impl.mutex);
    auto entry = PresentEntry(impl, id_);
    if (!entry) {
        lastError_ = ENODEV;
        return -1;
    }
    if (entry->faults.failReads > 0) {
        --entry->faults.failReads;
        lastError_ = EIO;
        return -1;
    }
    const std::int64_t ns = timeoutMs < 0 ? 0 : timeoutMs * 1'000'000;
    // The replies to this handle's writes first, then those pushed for any handle.
    auto queue = [&]() -> std::deque<std::vector<std::uint8_t>>* {
        auto own = entry->handleReplies.find(serial_);
        if (own != entry->handleReplies.end() && !own->second.empty()) return &own->second;
        return entry->replies.empty() ? nullptr : &entry->replies;
    };
    ClockWaitFor(impl.replyCv, lock, ns, [&] { return !entry->present || queue() != nullptr; });
    if (!entry->present) {
        lastError_ = ENODEV;
        return -1;
    }
    auto* replies = queue();
    if (replies == nullptr) {
        lastError_ = ETIMEDOUT;
        return 0;
    }
    std::vector<std::uint8_t> reply = std::move(replies->front());
    replies->pop_front();
    std::size_t count = std::min(reply.size(), buffer.size());
    if (entry->faults.shortReads > 0 && count > 0) {
        --entry->faults.shortReads;
        --count;
    }
    std::copy(reply.begin(), reply.begin() + static_cast<long>(count), buffer.begin());
    if (entry->keepTranscript) entry->transcript.push_back({UsbTranscriptEntry::Kind::Read, {reply.begin(), reply.begin() + static_cast<long>(count)}, 0});
    lastError_ = 0;
    return static_cast<long>(count);
}

int UsbDevice::Ioctl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                     std::size_t* returned) {
    if (returned != nullptr) *returned = 0;
    if (native_) return lastError_ = native_->Ioctl(code, in, out, returned);
    UsbRegistry::Impl& impl = *UsbRegistry::Instance().impl_;
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        entry = PresentEntry(impl, id_);
        if (!entry) return lastError_ = ENODEV;
        if (entry->keepTranscript) entry->transcript.push_back({UsbTranscriptEntry::Kind::Ioctl, {in.begin(), in.end()}, code});
        if (entry->faults.failIoctls > 0) {
            --entry->faults.failIoctls;
            return lastError_ = EIO;
        }
    }
    std::size_t size = 0;
    int err = ENOTTY;
    if (entry->model) {
        std::lock_guard<std::mutex> modelLock(entry->modelMutex);
        err = entry->model->OnIoctl(code, in, out, &size);
    }
    if (err == 0 && returned != nullptr) *returned = std::min(size, out.size());
    return lastError_ = err;
}

}  // namespace kov::usb
