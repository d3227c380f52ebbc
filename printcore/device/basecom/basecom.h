// CBaseCom: a transport-neutral communication endpoint with a receive ring
// buffer and a delimiter search. Transports (CPipeComW32, pipecomw32.h) fill
// the ring from their read thread and guard it against the owner's threads.
#pragma once

#include <cstddef>
#include <cstdint>

// Error codes of GetErrorCode.
enum : int {
    BASECOM_ERR_NONE = 0,
    BASECOM_ERR_READ = 20101,  // a read failed: the connection broke
    BASECOM_ERR_SEND = 20102,  // a send was refused or failed
};

// The version banner printed by every new endpoint.
inline constexpr const char BASECOM_VERSION_TEXT[] = "Pipe Library Version ";
inline constexpr const char BASECOM_VERSION[] = "06.0001";

class CBaseCom {
public:
    // Clears the fields, sets the ring size to 600 and the trace level to 3,
    // and prints the version banner to standard output.
    CBaseCom();
    virtual ~CBaseCom();
    CBaseCom(const CBaseCom&) = delete;
    CBaseCom& operator=(const CBaseCom&) = delete;

    virtual bool Configure() { return true; }
    virtual bool Probe() { return false; }
    // Empties the ring and clears the error code.
    virtual void ClearReadRing();
    virtual bool Send(const std::uint8_t* data, std::uint16_t length) = 0;
    // The bytes waiting in the ring.
    virtual std::uint16_t GetReadCount() = 0;
    // Takes exactly length bytes from the ring; false when fewer wait.
    virtual bool Read(std::uint8_t* buffer, std::int16_t length) = 0;
    // The 1-based positions among the waiting bytes of the first byte equal
    // to each delimiter (0 when absent); nothing is consumed.
    virtual void FindDelimiters3(std::uint8_t d1, std::uint16_t* pos1, std::uint8_t d2, std::uint16_t* pos2,
                                 std::uint8_t d3, std::uint16_t* pos3);
    virtual void FindDelimiters2(std::uint8_t d1, std::uint16_t* pos1, std::uint8_t d2, std::uint16_t* pos2);
    virtual bool IsBusy() = 0;
    virtual void Poll() = 0;
    virtual std::uint8_t GetType() = 0;
    virtual std::uint8_t GetState() { return 3; }

    int GetErrorCode() const { return errorCode_; }

protected:
    // Sets the ring up over memory of size bytes.
    void RingInit(std::uint8_t* memory, std::uint16_t size);
    // Stores bytes one by one, wrapping; false as soon as the ring is full
    // (the bytes stored so far stay).
    bool RingPush(const std::uint8_t* bytes, std::size_t n);
    // Takes n bytes; false without memory or with fewer than n bytes waiting.
    bool RingPop(std::uint8_t* buffer, std::size_t n);
    // The search over the waiting bytes (unguarded; transports lock around it).
    void RingFind(const std::uint8_t* delimiters, std::uint16_t* const* positions, int count) const;

    int errorCode_ = BASECOM_ERR_NONE;
    std::uint16_t ringCount_ = 0;
    std::uint8_t* ringStart_ = nullptr;
    std::uint8_t* ringEnd_ = nullptr;  // start + size
    std::uint16_t ringSize_ = 600;
    std::uint8_t* writePos_ = nullptr;
    std::uint8_t* readPos_ = nullptr;
    int traceLevel_ = 3;  // the level of the banner line
    char instanceName_[32] = {};
};
