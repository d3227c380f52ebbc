// Memory of the barcode module: code blocks and their texts, module images.
// Internal to the barcode module.
#pragma once

#include <cstddef>

#include "kel/base/kel_types.h"

// Zeroed memory of size bytes from Kel pool 1 into *out; the pool's error
// when none is left.
KelErr CodeMemCalloc(std::size_t size, void** out, int line);
KelErr CodeMemFree(void* ptr, int line);
