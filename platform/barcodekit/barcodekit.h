// The barcode kit: QR Code and Aztec Code symbols over libzint, behind the
// BC* calls the barcode handlers of the service build use.
//
// A caller starts the kit once (BCInitLibrary), takes a handle per symbol
// (BCAlloc), sets the symbology, its options and the data, creates the symbol
// (BCCreate) and lets the kit hand it over row by row (BCDrawCB): each row,
// top row first, reaches the row callback as a text of one character per
// module, "A" for a dark module and "." for a light one.
//
// Results are 32-bit codes in the Windows HRESULT form (0 success), because
// the handlers compare them with those values.
//
// The kit's own memory (handles, data copies, row texts) comes from the
// allocation functions given to BCSetMemoryFunctions (the C heap until then);
// libzint allocates on the C heap.
#pragma once

#include <cstddef>
#include <cstdint>

using BCErr = std::int32_t;

constexpr BCErr BC_OK = 0;
constexpr BCErr BC_E_ABORT = static_cast<BCErr>(0x80004004);        // the row callback stopped the drawing
constexpr BCErr BC_E_FAIL = static_cast<BCErr>(0x80004005);         // libzint failed otherwise
constexpr BCErr BC_E_INVALID_DATA = static_cast<BCErr>(0x8007000D); // data the symbology cannot encode
constexpr BCErr BC_E_OUTOFMEMORY = static_cast<BCErr>(0x8007000E);
constexpr BCErr BC_E_NOT_READY = static_cast<BCErr>(0x80070015);    // kit not started, or no symbol created
constexpr BCErr BC_E_INVALIDARG = static_cast<BCErr>(0x80070057);   // null handle, value out of range
constexpr BCErr BC_E_TOO_LONG = static_cast<BCErr>(0x8007007A);     // data too long for the symbol

// Symbologies (BCSetBCType).
constexpr int BC_TYPE_QRCODE = 58;
constexpr int BC_TYPE_AZTEC = 92;

// Kit version (BCGetLibraryVersion); the revision is libzint's version number.
constexpr int BC_VERSION_MAJOR = 1;
constexpr int BC_VERSION_MINOR = 0;
constexpr int BC_VERSION_PATCH = 0;

struct BCSymbol;
using BCHandle = BCSymbol*;

// The drawing rectangle of BCDrawCB (recorded; rows always come as modules).
struct BCRect {
    std::int32_t left;
    std::int32_t top;
    std::int32_t right;
    std::int32_t bottom;
};

// Row callback: (callback data, row number from 0, the row text, its length).
// A result other than 0 stops the drawing; BCDrawCB then answers BC_E_ABORT.
using BCDrawRowFn = std::int32_t (*)(void* cbData, int row, const char* pattern, int length);

// Allocation functions of the kit's own memory; every member must be set.
struct BCMemoryFunctions {
    void* (*alloc)(std::size_t size);
    void* (*calloc)(std::size_t count, std::size_t size);
    void* (*realloc)(void* ptr, std::size_t size);
    void (*free)(void* ptr);
};

// Null (or a record with a null member) goes back to the C heap. Set it while
// no handle is alive.
BCErr BCSetMemoryFunctions(const BCMemoryFunctions* functions);

// Start and stop; a second start only counts as started.
BCErr BCInitLibrary();
BCErr BCDeInitLibrary();
// Any output may be null; buildDate points at a static text.
BCErr BCGetLibraryVersion(int* major, int* minor, int* patch, int* revision, const char** buildDate);

BCErr BCAlloc(BCHandle* out);
BCErr BCFree(BCHandle handle);

// Recorded only: encoding mode, escape translation, size mode, module width.
BCErr BCSetEncodingMode(BCHandle handle, int mode);
BCErr BCSetTranslateEsc(BCHandle handle, bool translate);
BCErr BCSetSizeMode(BCHandle handle, int mode);
BCErr BCSetModWidthN(BCHandle handle, double width);

// BC_TYPE_QRCODE or BC_TYPE_AZTEC.
BCErr BCSetBCType(BCHandle handle, int type);

// QR Code: version 0 (smallest that fits) or 1..40; format 0 plain, 1 and 2
// GS1; level 0 L, 1 M, 2 Q, 3 H; mask -1 automatic or 0..7. Kanji
// compaction is recorded only.
BCErr BCSet_QR_Version(BCHandle handle, int version);
BCErr BCSet_QR_Format(BCHandle handle, int format);
BCErr BCSet_QR_ECLevel(BCHandle handle, int level);
BCErr BCSet_QR_Mask(BCHandle handle, int mask);
BCErr BCSet_QR_KanjiChineseCompaction(BCHandle handle, bool on);

// Aztec Code: format 0 plain, 1 and 2 GS1 (the application indicator is
// recorded only); error correction in percent of the symbol: 0 and 11..23
// give 23 %, 1..10 give 10 %, 24..36 give 36 %, 37..89 give 50 %; size 0
// (smallest that fits) or 1..33: 1..4 compact symbols of 1 to 4 layers, 5..33
// full-range symbols of 1 to 29 layers.
BCErr BCSet_Aztec_Format(BCHandle handle, int format, int appIndicator);
BCErr BCSet_Aztec_ErrorCorrection(BCHandle handle, int percent);
BCErr BCSet_Aztec_Size(BCHandle handle, int size);

// The data as bytes (no character set conversion, no ECI). With a GS1 format
// the element strings are separated by GS (29); a GS in front is ignored.
BCErr BCSetText(BCHandle handle, const char* data, int length);

// Encodes the symbol: BC_E_TOO_LONG when the data do not fit the symbol (or
// the chosen version or size), BC_E_INVALID_DATA for data the format
// refuses, BC_E_OUTOFMEMORY.
BCErr BCCreate(BCHandle handle);

BCErr BCSetFuncDrawRow(BCHandle handle, BCDrawRowFn fn);
BCErr BCSetFuncCBData(BCHandle handle, void* cbData);
// Hands every row of the created symbol to the row callback, top row first.
// The device context is not used.
BCErr BCDrawCB(BCHandle handle, void* deviceContext, const BCRect* rect);

