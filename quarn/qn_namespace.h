// The framework's private namespace for kernel objects.
//
// On this platform the namespace reduces to a choice of names: while it is
// available, process-shared objects are named under "QUARN\" (mapped to their
// own POSIX names below the configured prefix), otherwise under "Global\".
// The holder is made on first use and lives until the process ends.
#pragma once

#include <atomic>
#include <memory>

class CQnPrivateNamespace {
public:
    // The process's holder, made on first call.
    static std::shared_ptr<CQnPrivateNamespace> GetInstance();
    // True while objects are named under "QUARN\"; asked at every create and open.
    static bool IsAvailable();
    // Switches the choice (for tests of the "Global\" path and for hosts that
    // must share objects with programs outside the framework).
    static void SetAvailable(bool available);

    bool Available() const { return available_.load(); }
    // True when this process did not make the namespace (always false here).
    bool NotOwner() const { return false; }

private:
    CQnPrivateNamespace() = default;
    std::atomic<bool> available_{true};
};
