// A stand-in for the print engine's cash-drawer gateway: pipe clients that
// the drawer library creates through the factory and whose connection delay,
// answers and failures a test sets on the shared gateway record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drawerhub/drawer_pipe_client.h"

namespace drawerhub_test {

struct FakePipeClientState;

struct FakeGateway {
    std::mutex lock;
    bool present = true;              // false: Open fails (no gateway)
    std::int64_t connectDelayMs = 100;  // on the replaceable clock
    bool neverConnects = false;
    // Answer bytes (NUL included when wanted) per request text; no entry: silence.
    std::map<std::string, std::string> answers;
    std::vector<std::string> requests;  // every request received, without its NUL
    std::vector<std::string> openedNames;
    int clientsAlive = 0;
    int clientsCreated = 0;

    // Makes the drawer library create its pipe clients on this gateway.
    static std::shared_ptr<FakeGateway> Install();
    static void Uninstall();
    // Bytes to put unasked into every connected client's unread bytes (a late answer).
    void Push(const std::string& bytes);

    std::vector<FakePipeClientState*> clients;  // the live clients' unread bytes
};

}  // namespace drawerhub_test
