// The library's version as a text.
#include <cstdio>

#include "kel/base/kel_base.h"

KelErr KelVersionGet(char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    std::snprintf(buffer, size, "%d.%4.4d", KEL_VERSION_MAJOR, KEL_VERSION_MINOR);
    return 0;
}
