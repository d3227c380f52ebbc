// libFuzzer entry: the store's text functions with a set (kelcfg_text_fuzz.h).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarn/kelcfg/fuzz/kelcfg_text_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string failure;
    if (!kelcfg_fuzz::KelCfgTextFuzzOne(data, size, &failure)) {
        std::fprintf(stderr, "kelcfg text fuzz: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
