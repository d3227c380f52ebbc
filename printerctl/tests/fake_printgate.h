// Test support: runs the recording fake printgate (fake_printgate.py) on a
// free loopback port with its own folder, configures its replies and reads
// back what it received.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/proc/proc.h"
#include "platform/reqserver/testing/wire_bytes.h"
#include "printgate/protocol/uposprinter.pb.h"

namespace printerctl_test {

struct Recorded {
    std::string identity;
    std::int64_t receivedNs = 0;
    std::string raw;
    JposprinterZMQ::Params params;
};

class FakePrintgate {
public:
    // Everything of the fake lives below dir (config, record, the copy run as printgate).
    explicit FakePrintgate(const std::string& dir);
    ~FakePrintgate();

    int Port() const { return port_; }
    std::string Endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    // Writes the JSON configuration (the fake reads it again when it changes).
    void Configure(const std::string& json);
    // Sets the FAKE_PRINTGATE_* variables (also for a fake the service object starts).
    void SetEnvironment() const;
    // Starts the fake on Port() from this process.
    bool Start();
    // Copies the fake into binDir as "printgate" (mode 0755) for the service object to start.
    void InstallAsPrintgate(const std::string& binDir) const;
    // Ends every fake started from here or by a service object (from the starts file).
    void Stop();

    std::vector<Recorded> Requests() const;
    // Waits (up to 20 s of real time) until pred holds for the requests received.
    bool WaitFor(const std::function<bool(const std::vector<Recorded>&)>& pred) const;
    // Waits until count requests of cmd have arrived.
    bool WaitForCommand(int cmd, int count = 1) const;
    // The commands received, in order; TrcPut (1) left out unless asked for.
    std::vector<int> Commands(bool withTraces = false) const;
    // Lines of the record file (for the alternation of requests and replies).
    std::vector<std::string> RecordLines() const;
    int Starts() const;

private:
    std::string dir_;
    int port_;
    std::shared_ptr<kov::proc::Child> child_;
};

// A free TCP port on 127.0.0.1.
int FreePort();
// Hex text of bytes ("08 07 10 01").
using kov::reqserver_testing::Hex;

}  // namespace printerctl_test
