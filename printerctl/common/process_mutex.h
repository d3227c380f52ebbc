// The protocol clients' request lock: a mutex of this process only, made and
// closed explicitly. Every operation does nothing while it is not made.
#pragma once

#include <memory>
#include <mutex>

namespace printerctl {

class ProcessMutex {
public:
    // 0 when made (or already made).
    int Create() {
        if (!mutex_) mutex_ = std::make_unique<std::mutex>();
        return 0;
    }
    // 0; closing twice closes once.
    int Close() {
        mutex_.reset();
        return 0;
    }
    bool Made() const { return mutex_ != nullptr; }
    void Lock() {
        if (mutex_) mutex_->lock();
    }
    void Unlock() {
        if (mutex_) mutex_->unlock();
    }

private:
    std::unique_ptr<std::mutex> mutex_;
};

}  // namespace printerctl
