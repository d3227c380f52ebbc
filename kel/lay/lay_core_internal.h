// Internal helpers shared by the layout core's sources (not for other modules).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kel/lay/lay.h"

namespace kov {
struct NumberedName;
}

namespace laycore {

// Fills the text, simple-text and clock slots of the kind-handler table.
void TextKindsFill(TYlayShowFn* kinds);

// Runs a callable when the scope ends (the LAY lock is released on every path).
template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(f) {}
    ~ScopeExit() { f_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F f_;
};

// Writes rows [top, bottom) of a port's 1-bit bitmap, columns [left, right),
// as a BMP file into the dump folder (set bit = black).
KelErr DumpBits(const TYgrBitMap& bits, const TYgrRect& rect, const char* name);
// The same under the form's next free name (GrDumpFileNumbered), never
// replacing an earlier dump: the name written, "" when nothing was.
std::string DumpBitsNumbered(const TYgrBitMap& bits, const TYgrRect& rect, const kov::NumberedName& form);
// The layout's rendered rows as a dump (LaySave), under name or, with a
// form, numbered as DumpBitsNumbered is.
KelErr LayoutDump(TYlayHdr* layout, const char* name, const kov::NumberedName* form);

// Reports a field error through the layout callback; returns its answer.
KelErr FieldError(KelErr code, TYlayHdr* layout, TYlayForm* field, int line, const char* function);

// A resource of the program's resource tables (251 when there is none or
// the resource manager is not linked in).
KelErr LayRscFind(std::uint32_t type, std::uint16_t id, void** data);

// Width and height of a picture field's picture (an "ICON" or a named image).
KelErr PictureSize(const TYlayForm* field, std::int16_t* width, std::int16_t* height);

// Hands out the rows from wTop up to a row (at most wBottom) as one band.
KelErr BlkPutTo(TYlayHdr* layout, std::int16_t to);

// Big-endian 16-bit read.
inline std::uint16_t Be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace laycore

// Drops the index of a layout's field list by top (made again when needed).
void LayTopIndexFree(TYlayHdr* layout);
// Frees the blocks of the layout's field records (after its fields are freed).
void LayRecordStoreFree(TYlayHdr* layout);
// While set, a freed field's record is not kept for reuse (the layout is being freed).
void LayRecordStoreFreeingAll(TYlayHdr* layout, bool all);
// The layout's fields in the order they were linked, read from their records
// in the order these lie in memory, when its list holds them by top and, on
// one top, by that order (as linking into a sorted list leaves them); false
// otherwise, and the list must be walked.
bool LayRecordsInLinkOrder(const TYlayHdr* layout, std::vector<TYlayForm*>& fields);
// Frees every field of the layout and what it owns, its records aside
// (they go with LayRecordStoreFree). On a failure the layout keeps the fields
// not yet freed, in their order.
KelErr LayFieldsFreeAll(TYlayHdr* layout);
// The list as an array, kept by the cluster rebuild for the renders after
// it, and dropped when a field is linked or unlinked: null when none is kept.
void LayListKeep(TYlayHdr* layout, const std::vector<TYlayForm*>& fields);
const std::vector<TYlayForm*>* LayListKept(const TYlayHdr* layout);
