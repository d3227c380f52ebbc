// The UPOS Code 128 encoder: data with the UnifiedPOS escapes ("{A", "{B",
// "{C", "{1".."{4", "{S", "{{") in explicit code sets (UPOSESC), or code
// sets chosen automatically (UPOSAUTO). Fixed quiet zones of 10 modules;
// draws its bars and text line itself.
#include <cstring>

#include "kel/code/code.h"
#include "kel/code/code128_sets.h"
#include "kel/code/code_tables.h"
#include "kel/code/code_text.h"

namespace code128_upos {

constexpr int kMaxData = 127;

// "{x" escapes to internal codes; false when the result exceeds kMaxData.
bool Escapes(const std::uint8_t* in, int len, std::uint8_t* out, int* outLen) {
    int n = 0;
    for (int i = 0; i < len; ++i) {
        std::uint8_t c = in[i];
        int take = 1;
        if (c == '{' && i + 1 < len) {
            take = 2;
            switch (in[i + 1]) {
                case '1': c = CODE_FNC1; break;
                case '2': c = CODE_FNC2; break;
                case '3': c = CODE_FNC3; break;
                case '4': c = CODE_FNC4; break;
                case 'A': c = CODE_CODE_A; break;
                case 'B': c = CODE_CODE_B; break;
                case 'C': c = CODE_CODE_C; break;
                case 'S': c = CODE_SHIFT; break;
                case '{': c = '{'; break;
                default: take = 1; break;
            }
        }
        if (n >= kMaxData) return false;
        out[n++] = c;
        i += take - 1;
    }
    *outLen = n;
    return true;
}

bool Digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Explicit code sets; the values start with the start character.
KelErr Explicit(const std::uint8_t* d, int len, std::uint8_t* values, int capacity, int* count) {
    if (len < 2) return CODE_DAT_E;
    int set = 0;
    switch (d[0]) {
        case CODE_CODE_A: set = 0; break;
        case CODE_CODE_B: set = 1; break;
        case CODE_CODE_C: set = 2; break;
        default: return CODE_DAT_E;
    }
    int n = 0;
    values[n++] = static_cast<std::uint8_t>(103 + set);
    int i = 1;
    while (i < len) {
        if (n >= capacity - 2) return CODE_DAT_SIZE_E;
        const std::uint8_t c = d[i];
        if (set == 2) {
            if (Digit(c)) {
                int run = 0;
                while (i + run < len && Digit(d[i + run])) ++run;
                // An odd run cannot be written as digit pairs without
                // changing the data.
                if (run < 4 || run % 2 != 0) return CODE_DAT_E;
                for (int k = 0; k < run; k += 2) {
                    if (n >= capacity - 2) return CODE_DAT_SIZE_E;
                    values[n++] = static_cast<std::uint8_t>((d[i + k] - '0') * 10 + (d[i + k + 1] - '0'));
                }
                i += run;
                continue;
            }
            if (c == CODE_FNC1) values[n++] = 102;
            else if (c == CODE_CODE_A) { values[n++] = 101; set = 0; }
            else if (c == CODE_CODE_B) { values[n++] = 100; set = 1; }
            else return CODE_DAT_E;
            ++i;
            continue;
        }
        int useSet = set;
        if (c == CODE_SHIFT) {
            if (i + 1 >= len) return CODE_DAT_E;
            values[n++] = 98;
            useSet = set == 0 ? 1 : 0;
            ++i;
        }
        const std::uint8_t x = d[i];
        int v = -1;
        switch (x) {
            case CODE_FNC1: v = 102; break;
            case CODE_FNC2: v = 97; break;
            case CODE_FNC3: v = 96; break;
            case CODE_FNC4: v = useSet == 0 ? 101 : 100; break;
            case CODE_CODE_A: if (useSet == 1 && useSet == set) { v = 101; set = 0; } break;
            case CODE_CODE_B: if (useSet == 0 && useSet == set) { v = 100; set = 1; } break;
            case CODE_CODE_C: if (useSet == set) { v = 99; set = 2; } break;
            default:
                if (useSet == 0 && x < 96) v = x < 32 ? x + 64 : x - 32;
                if (useSet == 1 && x >= 32 && x < 128) v = x - 32;
                break;
        }
        if (v < 0) return CODE_DAT_E;
        values[n++] = static_cast<std::uint8_t>(v);
        ++i;
    }
    *count = n;
    return 0;
}

struct Symbol {
    std::uint8_t values[kelcode128::kMaxSymbols];
    int count = 0;
    char text[kMaxData + 1];
    int textLen = 0;
};

// Text line: bytes 32..127 kept, others replaced by the substitute when one
// is set, else dropped.
void TextFilter(const char* src, int len, std::uint8_t subst, Symbol& s) {
    int n = 0;
    for (int i = 0; i < len && n < kMaxData; ++i) {
        const auto c = static_cast<std::uint8_t>(src[i]);
        if (c >= 32 && c <= 127) s.text[n++] = static_cast<char>(c);
        else if (subst != 0) s.text[n++] = static_cast<char>(subst);
    }
    s.text[n] = 0;
    s.textLen = n;
}

KelErr Build(const TYcodeBlk* blk, Symbol& s) {
    const char* data = nullptr;
    std::uint16_t len = 0;
    CodeStrGet(blk, &data, &len);
    if (data == nullptr || len == 0) return CODE_DAT_E;
    const auto* raw = reinterpret_cast<const std::uint8_t*>(data);
    const bool gs1 = blk->codeID == CODE_TYPE_EAN128;
    const bool check = true;  // every reader needs the check character
    std::uint8_t conv[kMaxData + 1];
    int convLen = 0;
    if (blk->codeFlags & CODE_UPOSAUTO) {
        if (len > (gs1 ? 48 : 127)) return CODE_DAT_E;
        for (int i = 0; i < len; ++i) {
            if (raw[i] > 0x81) return CODE_DAT_E;
        }
        kelcode128::Options opt;
        opt.gs1 = gs1;
        opt.check = check;
        const KelErr err = kelcode128::AutoValues(raw, len, opt, s.values, kelcode128::kMaxSymbols, &s.count);
        if (err != 0) return err;
        // Symbol characters without start, check and stop.
        if (s.count - 3 - (gs1 ? 1 : 0) > 35) return CODE_DAT_SIZE_E;
    }
    if (blk->codeFlags & CODE_UPOSESC) {
        if (!Escapes(raw, len, conv, &convLen)) return CODE_DAT_SIZE_E;
        int n = 0;
        const KelErr err = Explicit(conv, convLen, s.values, kelcode128::kMaxSymbols - 1, &n);
        if (err != 0) return err;
        if (gs1) {
            std::memmove(s.values + 2, s.values + 1, static_cast<std::size_t>(n - 1));
            s.values[1] = 102;
            ++n;
        }
        s.count = n;
        const KelErr fin = kelcode128::Finish(s.values, kelcode128::kMaxSymbols, &s.count, check);
        if (fin != 0) return fin;
    }
    if (s.count > (gs1 ? 35 + 3 : 127)) return CODE_DAT_SIZE_E;
    if (blk->codeFlags & CODE_TEXT) {
        if (blk->codeFlags & CODE_OCRTEXT) {
            if (blk->codeOcrStr == nullptr) return CODE_DAT_E;
            TextFilter(blk->codeOcrStr, static_cast<int>(std::strlen(blk->codeOcrStr)), blk->codeSubstChar, s);
        } else if (blk->codeFlags & CODE_UPOSESC) {
            TextFilter(reinterpret_cast<const char*>(conv), convLen, blk->codeSubstChar, s);
        } else {
            TextFilter(data, len, blk->codeSubstChar, s);
        }
    }
    return 0;
}

}  // namespace code128_upos

KelErr Code128UposValues(const TYcodeBlk* blk, std::uint8_t* values, int capacity, int* count) {
    code128_upos::Symbol s;
    const KelErr err = code128_upos::Build(blk, s);
    if (err != 0) return err;
    if (s.count > capacity) return CODE_DAT_SIZE_E;
    std::memcpy(values, s.values, static_cast<std::size_t>(s.count));
    *count = s.count;
    return 0;
}

KelErr Code128Upos(TYcodeMsg msg, TYcodeBlk* blk) {
    if (msg == TYcodeMsg::Init) return 0;
    if (blk == nullptr) return CODE_DAT_E;
    code128_upos::Symbol s;
    const KelErr err = code128_upos::Build(blk, s);
    if (err != 0) return err;
    const int d = blk->codeDots;
    const std::uint32_t f = blk->codeFlags;
    const int ql = (f & CODE_RUHEL) ? 10 * d : 0;
    const int qr = (f & CODE_RUHER) ? 10 * d : 0;
    const int qt = (f & CODE_RUHET) ? 10 * d : 0;
    const int qb = (f & CODE_RUHEB) ? 10 * d : 0;
    const int modules = 11 * s.count + 2;
    const int width = modules * d + ql + qr;
    int height = blk->codeHeight + qt + qb;
    if (f & CODE_TEXT) height += d + 23;
    blk->codeInfo.codeBreite = static_cast<std::uint16_t>(width);
    blk->codeInfo.codeHoehe = static_cast<std::uint16_t>(height);
    blk->codeInfo.balkenHeight = 0;
    blk->codeInfo.codeTextHeight = static_cast<std::int16_t>((f & CODE_TEXT) ? d + 23 : 0);
    if (msg != TYcodeMsg::Paint) return 0;

    TYgrPort* port = blk->grafHdl;
    if (port == nullptr) return GR_ERR_NULL_PORT;
    const KelErr fit = CodeRectCheck(blk, width, height);
    if (fit != 0 && (f & CODE_OVFDRAW) == 0) return fit;
    // Direct bitmap writes only when the whole symbol lies inside the clip.
    const TYgrRect whole = CodeRectMap(blk, TYgrRect{0, 0, static_cast<std::int16_t>(width), static_cast<std::int16_t>(height)});
    TYgrRect clip{};
    const int direct = (GrClipRectGet(port, &clip) == 0 && GrRectInside(&whole, &clip) == 0) ? 1 : 0;
    int x = ql;
    for (int i = 0; i < s.count; ++i) {
        const int v = s.values[i];
        const int bits = v == 106 ? 13 : 11;
        const std::uint16_t p = kelcode::kCode128Patterns[v];
        int b = bits - 1;
        while (b >= 0) {
            if (((p >> b) & 1u) == 0) {
                --b;
                x += d;
                continue;
            }
            int run = 0;
            while (b >= 0 && ((p >> b) & 1u)) {
                ++run;
                --b;
            }
            const TYgrRect sym{static_cast<std::int16_t>(x), static_cast<std::int16_t>(qt),
                               static_cast<std::int16_t>(x + run * d), static_cast<std::int16_t>(qt + blk->codeHeight)};
            const TYgrRect r = CodeRectMap(blk, sym);
            CodeRectFill(port, &r, direct);
            x += run * d;
        }
    }
    if (f & CODE_TEXT) {
        CodeHriFontSet(blk);
        int ascent = port->txFontInfo.loaded ? port->txFontInfo.ascent : port->txParam.txHeight;
        if (ascent <= 0) ascent = port->txParam.txHeight;
        TYcodeTextPlace place{static_cast<std::int16_t>(ascent), static_cast<std::int16_t>(ql),
                              static_cast<std::int16_t>(qt), static_cast<std::uint16_t>(s.textLen), s.text};
        CodeTextPlace(blk, &place);
    }
    return fit;
}
