// The exception classes of the service objects. Each carries its message,
// returned by what(); they are caught at the thread entries and dispatch
// boundaries of the service objects and never cross the COM boundary.
#pragma once

#include <stdexcept>
#include <string>

namespace oposkit {

class KovError : public std::runtime_error {
public:
    explicit KovError(const std::string& message) : std::runtime_error(message) {}
};

class OposError : public KovError {
public:
    explicit OposError(const std::string& message) : KovError(message) {}
};

// Raised when an event cannot be read as the kind asked for or cannot be fired.
class OposEventError : public OposError {
public:
    explicit OposEventError(const std::string& message) : OposError(message) {}
};

// Raised when an event cannot be queued or a mask is out of range.
class OposQueueError : public OposError {
public:
    explicit OposQueueError(const std::string& message) : OposError(message) {}
};

}  // namespace oposkit
