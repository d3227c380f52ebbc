// Module strings of the linear symbols, as their handlers draw them.
#include <cstring>

#include "kel/code/code.h"
#include "kel/code/code_internal.h"
#include "kel/code/code_tables.h"

namespace code_modules {

// Turns the first modules bits of image, highest bit of each byte first, into '1' and '0'
// characters. It needs modules + 1 characters of room for the terminating zero; with less it
// returns false and leaves out untouched.
bool ToString(const std::uint8_t* image, int modules, char* out, std::size_t outSize) {
    if (static_cast<std::size_t>(modules) + 1 > outSize) return false;
    for (int i = 0; i < modules; ++i) out[i] = (image[i >> 3] & (0x80u >> (i & 7))) ? '1' : '0';
    out[modules] = 0;
    return true;
}

// Appends the pattern of each value, highest bit first, and returns the number of modules written.
// Bits are only ORed in, so image has to be zeroed beforehand, and nothing here checks its size.
// Value 106 takes 13 modules, the others 11.
int Code128Image(const std::uint8_t* values, int count, std::uint8_t* image) {
    int pos = 0;
    for (int i = 0; i < count; ++i) {
        const int bits = values[i] == 106 ? 13 : 11;
        const std::uint16_t p = kelcode::kCode128Patterns[values[i]];
        for (int b = bits - 1; b >= 0; --b) {
            if ((p >> b) & 1u) image[pos >> 3] |= static_cast<std::uint8_t>(0x80u >> (pos & 7));
            ++pos;
        }
    }
    return pos;
}

}  // namespace code_modules

// Each case fills image and modules or returns early; the common end turns them into the string.
// EAND3 is the exception: it joins three strings itself.
KelErr CodeModulesGet(TYcodeBlk* blk, char* out, std::size_t outSize) {
    if (blk == nullptr || out == nullptr) return CODE_DAT_E;
    std::uint8_t image[512] = {};
    int modules = 0;
    KelErr err = 0;
    switch (blk->codeID) {
        case CODE_TYPE_EAN13:
            // An empty string already fails the test of its first character, because the
            // terminating zero lies below '0'. The first digit is passed on as a number, the text
            // starts behind it.
            if (blk->codeStr == nullptr || blk->codeStr[0] < '0' || blk->codeStr[0] > '9' || std::strlen(blk->codeStr) < 13) return CODE_DAT_E;
            err = CodeEan13Encode(blk->codeStr + 1, image, blk->codeStr[0] - '0', 0);
            modules = 95;
            break;
        case CODE_TYPE_EAN8:
            if (blk->codeStr == nullptr || std::strlen(blk->codeStr) < 8) return CODE_DAT_E;
            err = CodeEan8Encode(blk->codeStr, image, 10, 0);
            modules = 67;
            break;
        case CODE_TYPE_EAND3: {
            // One row: half, 9 light modules, EAN-8 part, 9, EAN-13 part.
            if (blk->codeStr == nullptr || std::strlen(blk->codeStr) < 24) return CODE_DAT_E;
            std::uint8_t a[16] = {}, b[16] = {}, c[16] = {};
            if ((err = CodeEan8Encode(blk->codeStr, a, 12, 1)) != 0) return err;
            if ((err = CodeEan8Encode(blk->codeStr + 4, b, 13, 0)) != 0) return err;
            if ((err = CodeEan13Encode(blk->codeStr + 12, c, 11, 0)) != 0) return err;
            char sa[40], sb[70], sc[100];
            code_modules::ToString(a, 37, sa, sizeof sa);
            code_modules::ToString(b, 67, sb, sizeof sb);
            code_modules::ToString(c, 95, sc, sizeof sc);
            // 37 + 9 + 67 + 9 + 95 = 217 characters and the terminating zero. This has to be
            // tested before the copying, since strcpy and strcat know no limit.
            if (outSize < 218) return CODE_DAT_SIZE_E;
            std::strcpy(out, sa);
            std::strcat(out, "000000000");
            std::strcat(out, sb);
            std::strcat(out, "000000000");
            std::strcat(out, sc);
            return 0;
        }
        case CODE_TYPE_CODE128:
        case CODE_TYPE_EAN128: {
            std::uint8_t values[400];
            int count = 0;
            const bool upos = (blk->codeFlags & (CODE_UPOSESC | CODE_UPOSAUTO)) != 0 && (blk->codeFlags & CODE_LINKAGE) == 0;
            err = upos ? Code128UposValues(blk, values, 400, &count) : Code128Values(blk, values, 400, &count);
            if (err != 0) return err;
            // The 2 stands for the extra modules of the 13-module value. The image holds 4096
            // modules, so 372 values pass (4094) and 373 do not (4105), although the value array
            // has room for 400.
            if (count * 11 + 2 > static_cast<int>(sizeof image) * 8) return CODE_DAT_SIZE_E;
            modules = code_modules::Code128Image(values, count, image);
            break;
        }
        case CODE_TYPE_CODE39: err = Code39ImageGet(blk, image, sizeof image, &modules); break;
        case CODE_TYPE_25INT:
        case CODE_TYPE_ITF: err = Code25ImageGet(blk, image, sizeof image, &modules); break;
        case CODE_TYPE_UPCADDON2:
        case CODE_TYPE_UPCADDON5: err = CodeUpcAddOnImageGet(blk, image, &modules); break;
        default: return CODE_FKT_E;
    }
    // An encoder's error goes out before image is read, so out stays unwritten in that case.
    if (err != 0) return err;
    return code_modules::ToString(image, modules, out, outSize) ? KelErr{0} : KelErr{CODE_DAT_SIZE_E};
}
