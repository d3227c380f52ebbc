// libFuzzer entry: image data from outside through every decoder. The first
// byte picks the caller's type hint; the format itself comes from the data.
#include <cstdint>
#include <string>

#include "platform/imaging/imaging.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int hint = size > 0 ? data[0] % 4 : 0;
    kov::imaging::MonoImage image;
    std::string message;
    kov::imaging::DecodeMono(std::span<const std::uint8_t>(data, size), hint, image, &message);
    return 0;
}
