// What a refusal of the converter names: the refused bytes of the working
// copy as the application sent them, and where they stand in the call.
#include <cstring>

#include "printcore/engine/convert/converter_internal.h"

namespace printcore_convert {

CQnString Conversion::Place(const char* at, std::size_t extent) const {
    // The end of the working copy still counts as inside, so a refusal at the very end gets a
    // place too; null or a pointer into other text gives an empty string.
    if (at == nullptr || at < work_.data() || at > work_.data() + work_.size()) return CQnString();
    const auto offset = static_cast<std::size_t>(at - work_.data());
    return CQnString(places_.Tail(work_, offset, extent).c_str());
}

CQnString Conversion::PlaceOfSequence(const char* at) const {
    if (at == nullptr || at < work_.data() || at > work_.data() + work_.size()) return CQnString();
    const auto left = static_cast<std::uint32_t>(work_.data() + work_.size() - at);
    return Place(at, PrintcoreEscExtent(at, left));
}

CQnString Conversion::Here() const { return here_ != nullptr ? Place(here_, hereLength_) : CQnString(); }

const char* Conversion::StrayEscape(const char* start, std::uint32_t length) {
    const char* const stop = start + length;
    CQnString silent;
    for (const char* p = start; p < stop;) {
        const char* esc = static_cast<const char*>(std::memchr(p, PRINTCORE_ESC, static_cast<std::size_t>(stop - p)));
        if (esc == nullptr) break;
        PrintcoreEscSequence s;
        // The length test must come first: a lone ESC can be the last byte of the segment, and
        // esc[1] would then lie beyond it.
        if (stop - esc < 2 || esc[1] != '|' ||
            PrintcoreReadEscSequence(esc, static_cast<std::uint32_t>(stop - esc), s, silent, true) != 0) {
            return esc;
        }
        // The parser sets this subtype from the letters KOVC alone, so the full tag is compared
        // here. The count of at least 7 keeps the compare inside the counted data, which a
        // successful read has already found to lie within the segment.
        const bool characters = s.type == PRINTCORE_ESC_TYPE_E && s.subtype == PRINTCORE_ESC_SUB_KOVCPL &&
                                s.count >= 7 && std::memcmp(s.next, "KOVCPL;", 7) == 0;
        if (s.type == PRINTCORE_ESC_TYPE_CUT || (s.type == PRINTCORE_ESC_TYPE_E && !characters) || s.IsBreak()) {
            return esc;
        }
        p = esc + s.FullLength(esc);
    }
    return start;
}

}  // namespace printcore_convert
