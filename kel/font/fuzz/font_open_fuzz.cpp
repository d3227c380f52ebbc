// libFuzzer entry: font data from outside through KelFontOpen, KelFontCheck,
// glyph lookups and FontInstall.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kel/font/font.h"
#include "kel/init/kel_init.h"

namespace {
// Starts the font manager with every dump switched on, so that the field,
// glyph and index dumps read the damaged data too (the trace level stays 0:
// the lines are made but not written).
bool FontFuzzStart() {
    KelInitArgParse("--kel-font-trace-info 2 --kel-font-trace-chr 1 --kel-font-trace-cluster 1");
    FontInit();
    FontArgInit();
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool started = FontFuzzStart();
    (void)started;
    std::vector<std::uint8_t> copy(data, data + size);
    TYfontBlk* h = nullptr;
    if (KelFontNew(&h)) return 0;
    KelFontPtrSet(h, copy.data(), static_cast<std::uint32_t>(copy.size()));
    if (KelFontOpen(h) == 0) {
        KelFontCheck(h);
        for (std::uint32_t c = h->lowCode; c <= h->highCode && c < h->lowCode + 64u; ++c) KelFontGlyph(h, c);
    }
    KelFontDispose(h);
    if (FontInstall(0, 0, nullptr, copy.data(), static_cast<std::uint32_t>(copy.size())) == 0) {
        std::uint16_t number = 0;
        KelFontHdrNrGet(copy.data(), &number);
        TYfontInfo info;
        if (FontInfoGet(&info, number) == 0) {
            TYfontChrBlk1 chr;
            for (std::uint32_t c : {0x30u, 0x41u, 0x627u, 0xE023u})
                if (FontChrGet(&info, c, &chr) == 0) Font1ChrVectorCreate(&chr);
        }
        FontFreeFnt(copy.data());
    }
    return 0;
}
