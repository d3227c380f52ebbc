// The print-data converter: UPOS print data (UTF-8 text with ESC| sequences)
// split into segments, a short-lived label of layout fields for every
// segment that prints, rendered at once into the printer's buffer; at the
// end of the call the printer is flushed and paper and cover are checked.
// In page mode the data fills a field of the held page-mode label instead.
//
// Text without its line end waits in the instance's text cache (behind the
// sequences that restore its font and attributes) until a later call, a
// break sequence or the end of a transaction prints it.
#pragma once

#include <cstdint>

#include "printcore/engine/convert/refusal_place.h"
#include "quarn/qn_string.h"

// Converts and prints (or, with *validateOnly, only checks) length bytes of
// data (0: up to the NUL; the pair C0 80 stands for a NUL byte). Sets
// *renderToFile when a print-to-file sequence was met. The extended error
// receives the result, or the printer's extended code for 114.
// 0, 101, 103, 105, 106, 109, 111, 114, 201 or a cut's result. The origin
// says whether a refusal names the bytes as the application sent them.
std::int32_t PrintcorePrintNormal_Internal(std::uint32_t* insthdl, const char* data, std::uint32_t length,
                                           std::int32_t* extendedError, bool* renderToFile, bool* validateOnly,
                                           CQnString& errorText, PrintcoreDataOrigin origin);

// PrintcorePrintNormal of data of the given origin: the engine's own data
// (the sequences of PrintBarCode and PrintBitmap) is traced and printed as
// the export prints the application's.
std::int32_t PrintcorePrintNormalFrom(PrintcoreDataOrigin origin, std::uint32_t* insthdl, const char* data,
                                      std::uint32_t length, std::int32_t* extendedError, CQnString& errorText);
