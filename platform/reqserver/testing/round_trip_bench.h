// The timed loop of the request-reply latency benchmarks: one untimed round
// trip that waits for the connection, then one round trip per iteration.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "platform/reqserver/testing/zmq_test_client.h"

namespace kov::reqserver_testing {

// Runs the loop; answer holds the last reply. A round trip that fails ends
// the run with the error "no reply"; false then.
inline bool TimeRoundTrips(benchmark::State& state, zmq::socket_t& req, const std::string& body,
                           zmq::message_t& answer) {
    if (!RoundTrip(req, body, answer)) {
        state.SkipWithError("no reply");
        return false;
    }
    for (auto _ : state) {
        if (!RoundTrip(req, body, answer)) {
            state.SkipWithError("no reply");
            return false;
        }
    }
    return true;
}

}  // namespace kov::reqserver_testing
