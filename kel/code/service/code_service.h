// The barcode symbologies of the service build: QR Code (type 17), CodaBar
// (18) and Aztec Code (19), with the memory hooks the barcode kit allocates
// through and the symbol size helper.
//
// The service build's engine start calls CodeServiceInstall between
// CodeInit and LayInit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/code/code.h"

// Installs CodeQR (17), CodeCodaBar (18) and CodeAztec (19) with CodeFktSet,
// in this order. The results are not used: a type that is taken stays
// without the handler, and CodaBar's INIT answers 4705 but is installed.
void CodeServiceInstall();

// The three handlers.
KelErr CodeQR(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk);
KelErr CodeCodaBar(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk);
KelErr CodeAztec(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk);

// Width and height of codeRect, exchanged for an odd codeAngle; a null
// output is skipped. 4703 for a null block.
KelErr CodeSymbolSizeGet(const TYcodeBlk* blk, std::int16_t* width, std::int16_t* height);

// Memory hooks of the kit and the handlers, all on Kel memory pool 1. Besides
// the barcode module's own CodeMemCalloc(size, out, line) and
// CodeMemFree(ptr, line).
// A block of size bytes (0 taken as 4); null when the pool has none.
void* CodeMemAlloc(std::size_t size);
// A zeroed block of count x size bytes.
void* CodeMemCalloc(std::size_t count, std::size_t size);
// Frees the block when the pointer is not null.
void CodeMemFree(void* ptr);
// Null allocates as CodeMemAlloc; otherwise a new block with the contents
// moved, or null (the old block unchanged) when that fails.
void* CodeMemRealloc(void* ptr, std::size_t size);
// Zero-fills length bytes.
void CodeMemClear(std::size_t length, void* ptr);

// The hooks' counters, as their traces show them: live blocks and bytes
// handed out. QR Code's INIT resets them.
struct CodeMemCounters {
    std::int32_t blocks;
    std::uint32_t bytes;
};
CodeMemCounters CodeMemCountersGet();
void CodeMemCountersReset();
