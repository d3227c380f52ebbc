// ProcessMutex: a mutex of this process only, made and closed explicitly, the
// lock of both protocol clients' requests. Like the system mutex it stands
// for, its owner may take it again (it counts), and every operation does
// nothing while it is not made. Lock and Unlock also go by the standard names,
// so std::lock_guard takes it.
#pragma once

#include <memory>
#include <mutex>
#include <new>

namespace oposkit {

class ProcessMutex {
public:
    ProcessMutex() = default;
    ProcessMutex(const ProcessMutex&) = delete;
    ProcessMutex& operator=(const ProcessMutex&) = delete;

    // 0 when made (or already made), 1 when it cannot be made.
    int Create() {
        if (!mutex_) mutex_.reset(new (std::nothrow) std::recursive_mutex());
        return mutex_ ? 0 : 1;
    }
    // 0; a second Close finds nothing to close.
    int Close() {
        mutex_.reset();
        return 0;
    }
    bool Made() const { return mutex_ != nullptr; }
    // Waits without a time limit.
    void Lock() {
        if (mutex_) mutex_->lock();
    }
    // Takes the mutex only when it is free (or already this thread's); true when taken.
    bool TryLock() { return !mutex_ || mutex_->try_lock(); }
    void Unlock() {
        if (mutex_) mutex_->unlock();
    }
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    std::unique_ptr<std::recursive_mutex> mutex_;
};

}  // namespace oposkit

