// Module images of the linear encoders, for CodeModulesGet. Internal to the
// barcode module.
#pragma once

#include <cstdint>

#include "kel/code/code.h"

// Each writes the symbol's modules (1 = bar) into a zeroed image of at
// least `capacity` bytes and the module count into *modules.
KelErr Code39ImageGet(TYcodeBlk* blk, std::uint8_t* image, int capacity, int* modules);
KelErr Code25ImageGet(TYcodeBlk* blk, std::uint8_t* image, int capacity, int* modules);
KelErr CodeUpcAddOnImageGet(const TYcodeBlk* blk, std::uint8_t* image, int* modules);
