// Module images of the linear encoders, for CodeModulesGet, and the module
// row painter of the matrix and stacked symbols. Internal to the barcode
// module.
#pragma once

#include <cstdint>

#include "kel/code/code.h"

// Each writes the symbol's modules (1 = bar) into a zeroed image of at
// least `capacity` bytes and the module count into *modules.
KelErr Code39ImageGet(TYcodeBlk* blk, std::uint8_t* image, int capacity, int* modules);
KelErr Code25ImageGet(TYcodeBlk* blk, std::uint8_t* image, int capacity, int* modules);
KelErr CodeUpcAddOnImageGet(const TYcodeBlk* blk, std::uint8_t* image, int* modules);

// Module rows straight into a port's 1-bit bitmap. CodeModulesDirect: the
// port has such a bitmap (not a window device). CodeModulesOr: the first
// `modules` bits of `bits` (most significant first, 1 = dark), each `dots`
// wide, ORed into every row of `target` (port coordinates) from its left
// edge, clipped to the port's clip and bitmap, a row of bytes at a time; as
// filling each dark module's rectangle with the normal pen. False (nothing
// drawn) without a direct bitmap.
bool CodeModulesDirect(const TYgrPort* port);
bool CodeModulesOr(TYgrPort* port, const std::uint8_t* bits, int modules, int dots, const TYgrRect& target);
