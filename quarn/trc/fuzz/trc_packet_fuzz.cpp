// libFuzzer entry: trace packets through the receive path and every output
// format (trc_packet_fuzz.h).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarn/trc/fuzz/trc_packet_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string failure;
    if (!trc_fuzz::TrcPacketFuzzOne(data, size, &failure)) {
        std::fprintf(stderr, "trc packet fuzz: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
