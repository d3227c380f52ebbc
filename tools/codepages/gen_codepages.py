#!/usr/bin/python3
"""Generates the code-page, Big5, GB2312 and compare tables of the Kel library.

Run by hand from the tree's root:  /usr/bin/python3 tools/codepages/gen_codepages.py
Writes kel/codepages/util_codepages.h, kel/codepages/util_codepages.cpp and
kel/text/text_tables.cpp (committed next to the code that uses them).
The standard code pages come from Python's codecs (the same tables glibc iconv has).
"""
import os
import sys
import unicodedata

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# Private-use glyphs of the maker's common symbol area start here.
PUA_BASE = 0xE000


def decode(codec, byte):
    try:
        s = bytes([byte]).decode(codec)
    except UnicodeDecodeError:
        return 0
    if len(s) != 1:
        return 0
    return ord(s)


def western_page():
    """Kind 0, page 0: ASCII, the maker's symbol area, Latin-1 letters."""
    page = [0] * 256
    for b in range(0x80):
        page[b] = b
    for b in range(0xA1, 0x100):
        page[b] = b  # Latin-1
    # Bytes without a character.
    for b in list(range(0x80, 0x85)) + list(range(0x86, 0x8F)) + [0xB6, 0xB7, 0xDD, 0xFD, 0xFF]:
        page[b] = 0
    # Private-use glyphs: 0x85, 0x8F-0x9F and 0xA0 area, 0xB8-0xBE.
    for b in [0x85] + list(range(0x8F, 0xA0)) + list(range(0xB8, 0xBF)):
        page[b] = PUA_BASE + (b - 0x80)
    telling = {
        0x90: 0x231B, 0x93: 0x20AC, 0xA0: 0x20A6, 0xB1: 0x20B9, 0xB2: 0x00BC,
        0xB3: 0x0153, 0xB4: 0x0152, 0xBB: 0x212E, 0xBC: 0x221A, 0xD7: 0x01E6, 0xF7: 0x015E,
    }
    for b, v in telling.items():
        page[b] = v
    return page


def script_page(base, codec, low=0xC0):
    """A page that shares bytes 0x00-0xBF with base and takes low..0xFF from codec."""
    page = list(base)
    for b in range(low, 0x100):
        page[b] = decode(codec, b)
    return page


def kind0_pages():
    w = western_page()
    return [
        w,
        script_page(w, "cp1251"),   # 1 Cyrillic (the Kazakh letters of cp1251's upper half)
        script_page(w, "cp1250"),   # 2 Central European
        script_page(w, "cp1253"),   # 3 Greek
        script_page(w, "cp1254"),   # 4 Turkish (Romanian and Baltic letters in cp1254's range)
        script_page(w, "cp1256"),   # 5 Arabic letters and signs
        script_page(w, "cp864"),    # 6 Arabic presentation forms
        script_page(w, "cp1258"),   # 7 Vietnamese
        script_page(w, "cp1255"),   # 8 Hebrew
    ]


UMLAUTS = [0x00C4, 0x00D6, 0x00DC, 0x00E4, 0x00F6, 0x00FC, 0x00DF]


def kind1_pages():
    w = western_page()
    w[0x80] = 0x2709
    pages = [script_page(w, "latin-1")]
    for codec in ("cp1251", "cp1250", "cp1253"):
        p = script_page(w, codec)
        # Pages 1 to 3 carry the German umlauts in the symbol area.
        for i, v in enumerate(UMLAUTS):
            p[0xA1 + i] = v
        pages.append(p)
    pages.append(script_page(w, "cp1257"))  # 4 Baltic
    return pages


def big5_list():
    """Unicode values of the Big5 symbols and level-1 characters (0xA140-0xC67E) in Big5 order."""
    out = []
    seen = set()
    for lead in range(0xA1, 0xC7):
        for trail in list(range(0x40, 0x7F)) + list(range(0xA1, 0xFF)):
            code = (lead << 8) | trail
            if code > 0xC67E:
                continue
            try:
                s = bytes([lead, trail]).decode("big5")
            except UnicodeDecodeError:
                continue
            if len(s) != 1:
                continue
            cp = ord(s)
            if 0x02C7 <= cp <= 0xFF64 and cp not in seen:  # a character listed twice counts once
                seen.add(cp)
                out.append(cp)
    return out


GB_FIRST, GB_LAST = 0x4E00, 0xCCCB


def gb2312_bits():
    n = GB_LAST - GB_FIRST + 1
    bits = bytearray((n + 7) // 8)
    count = 0
    for cp in range(GB_FIRST, GB_LAST + 1):
        try:
            chr(cp).encode("gb2312")
        except UnicodeEncodeError:
            continue
        i = cp - GB_FIRST
        bits[i // 8] |= 0x80 >> (i % 8)
        count += 1
    return bits, count


CMP_KIND0 = [("ew", "cp1252"), ("ky", "cp1251"), ("o1", "cp1250"), ("gr", "cp1253"),
             ("o2", "cp1254"), ("ar", "cp1256"), ("vt", "cp1258"), ("he", "cp1255")]
CMP_KIND1 = CMP_KIND0[:6]


def cmp_table(codec):
    """256 weights: bytes ordered by base letter (case and accents folded), then by the character."""
    keys = []
    for b in range(256):
        cp = decode(codec, b) if b >= 0x80 else b
        ch = chr(cp) if cp else ""
        base = unicodedata.normalize("NFD", ch)[:1].casefold() if ch else ""
        keys.append(((0 if cp == 0 else 1), base, ch.casefold(), ch, b))
    order = sorted(range(256), key=lambda b: keys[b])
    weights = [0] * 256
    rank = 0
    prev = None
    for b in order:
        k = keys[b][:3]
        if k != prev:
            rank += 1
            prev = k
        weights[b] = rank
    return weights


def c_array(values, per_line=12, fmt="0x{:04X}"):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(fmt.format(v) for v in values[i:i + per_line]) + ",")
    return "\n".join(lines)


HEADER = "// Generated by tools/codepages/gen_codepages.py; do not edit by hand.\n"


def write(path, text):
    with open(os.path.join(ROOT, path), "w", encoding="utf-8") as f:
        f.write(text)


def main():
    k0 = kind0_pages()
    k1 = kind1_pages()
    h = HEADER + """// The maker's 8-bit code pages: 256 Unicode values per page, indexed by the byte
// (0 for a byte without character; byte 0 gives 0).
#pragma once

constexpr int UTIL_KOV_KIND0_PAGES = %d;
constexpr int UTIL_KOV_KIND1_PAGES = %d;
extern const char16_t kUtilKovKind0[UTIL_KOV_KIND0_PAGES][256];
extern const char16_t kUtilKovKind1[UTIL_KOV_KIND1_PAGES][256];
""" % (len(k0), len(k1))
    write("kel/codepages/util_codepages.h", h)
    body = [HEADER, '#include "kel/codepages/util_codepages.h"\n']
    for name, pages in (("kUtilKovKind0", k0), ("kUtilKovKind1", k1)):
        body.append("const char16_t %s[%d][256] = {" % (name, len(pages)))
        for i, p in enumerate(pages):
            body.append("  { // page %d" % i)
            body.append(c_array(p))
            body.append("  },")
        body.append("};\n")
    write("kel/codepages/util_codepages.cpp", "\n".join(body))

    big5 = big5_list()
    bits, gbcount = gb2312_bits()
    t = [HEADER, "// The Big5 list, the GB2312 membership table and the compare tables of TEXT.",
         '#include "kel/text/text_tables.h"\n',
         "// %d Big5 characters (symbols and level 1) in Big5 order, U+02C7..U+FF64." % len(big5),
         "const char16_t kTextBig5List[%d] = {" % len(big5), c_array(big5), "};",
         "const std::size_t kTextBig5Count = %d;\n" % len(big5),
         "// GB2312 members U+%04X..U+%04X (%d set), bit 0x80 >> (i %% 8) of byte i / 8." % (GB_FIRST, GB_LAST, gbcount),
         "const std::uint8_t kTextGb2312Bits[%d] = {" % len(bits), c_array(list(bits), 16, "0x{:02X}"), "};\n"]
    t.append("// Compare tables (256 16-bit weights each): kind 0 then kind 1.")
    t.append("const TextCmpTab kTextCmpTabs[%d] = {" % (len(CMP_KIND0) + len(CMP_KIND1)))
    for kind, tabs in ((0, CMP_KIND0), (1, CMP_KIND1)):
        for tname, codec in tabs:
            t.append('  {%d, "%s", {' % (kind, tname))
            t.append(c_array(cmp_table(codec)))
            t.append("  }},")
    t.append("};")
    t.append("const std::size_t kTextCmpTabCount = %d;\n" % (len(CMP_KIND0) + len(CMP_KIND1)))
    write("kel/text/text_tables.cpp", "\n".join(t))
    print("big5 %d (the library's list holds 5490), gb2312 %d" % (len(big5), gbcount))


USAGE = "usage: gen_codepages.py"
HELP = USAGE + """
  Writes kel/codepages/util_codepages.h, kel/codepages/util_codepages.cpp and kel/text/text_tables.cpp
  of the tree this script lies in, from Python's codecs.
  -h, --help  print this text and exit
"""

if __name__ == "__main__":
    if sys.argv[1:] in (["--help"], ["-h"]):
        print(HELP, end="")
        sys.exit(0)
    if sys.argv[1:]:
        first = sys.argv[1]
        print(("gen_codepages.py: unknown option " + first if first.startswith("-") else
               "gen_codepages.py: takes no arguments") + "\n" + USAGE, file=sys.stderr)
        sys.exit(2)
    sys.exit(main())
