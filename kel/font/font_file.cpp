// Font files on the font path, name search and matching, font names and the
// MISC attributes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kel/font/font.h"
#include "kel/font/font_be.h"
#include "kel/trace/trace.h"

namespace {

// Finds font files along a colon-separated search path, loads them into memory, and answers name
// and attribute questions about opened fonts. FontPathX turns a name into a path; FontFileRead and
// KelFontRead both go through it, the first returning a bare block for FontFileInstall, the second
// attaching the data to a handle. The getters read big-endian fields at fixed offsets from the
// handle's p3 and copy names into the handle's text slots. KelFontMatch opens the installed fonts
// one after another to compare names, and KelFontGetName adds a single retry through ProvideFont.
// The search path in g_fontPath is shared by all callers, and an empty one turns the search off.
char g_fontPath[FONT_PATH_MAX + 1] = "";

// Extension kinds: 0 binary, 1 resource, 2 byte list, -1 unknown.
int FontFileKind(const char* name) {
    const char* base = name;
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    const char* dot = std::strrchr(base, '.');
    if (dot == nullptr) return 0;
    const char* ext = dot + 1;
    if (KelFontStrCaseCmp(ext, "bin") == 0 || KelFontStrCaseCmp(ext, "fnt") == 0 ||
        KelFontStrCaseCmp(ext, "ttf") == 0)
        return 0;
    if (KelFontStrCaseCmp(ext, "rsc") == 0) return 1;
    if (KelFontStrCaseCmp(ext, "c") == 0) return 2;
    return -1;
}

// A name from print data or a label may not leave the font path.
bool FontNameSafe(const char* name) {
    if (name[0] == '/' || name[0] == '\\') return false;
    // OR with 0x20 folds upper case to lower, so one range test covers both cases.
    if (((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z') && name[1] == ':') return false;
    const char* p = name;
    while (*p) {
        const char* end = p;
        while (*end && *end != '/' && *end != '\\') ++end;
        // Only a whole component counts: "a/../b" is refused, while "a..b" passes because that
        // component is four characters long.
        if (end - p == 2 && p[0] == '.' && p[1] == '.') return false;
        p = *end ? end + 1 : end;
    }
    return true;
}

// Copies all or nothing: a text that does not fit with its terminator leaves the buffer unchanged.
// A text of 10 characters needs a size of at least 11.
bool FontCopyBounded(char* buffer, std::size_t size, const std::string& text) {
    if (size == 0 || text.size() >= size) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

FILE* FontFopen(const char* path, const char* mode) {
    FILE* f = std::fopen(path, mode);
    if (kelfont::g_fontTrace.info) KEL_TRACE(KEL_MGR_FONT, 1, "fopen(\"%s\",\"%s\"): %p\n", path, mode, static_cast<void*>(f));
    return f;
}

// Leaves the file positioned at its start, which the callers rely on because they read right
// afterwards. A failure gives -1, and they reject that together with empty files.
long FontFileSize(FILE* f) {
    if (std::fseek(f, 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(f);
    if (std::fseek(f, 0, SEEK_SET) != 0) return -1;
    return size;
}

}  // namespace

// Null clears the search path. A path that is too long is refused before anything is written, so
// the previous one stays in force.
KelErr FontPathSet(const char* path) {
    if (path == nullptr) {
        g_fontPath[0] = 0;
        return 0;
    }
    if (std::strlen(path) > FONT_PATH_MAX) return FONT_ERR_PARAM;
    std::strcpy(g_fontPath, path);
    return 0;
}

// Returns the live buffer, not a copy, so the text changes with the next FontPathSet.
const char* FontPathGet() { return g_fontPath; }

// Tests by opening for reading, so a file that is present but cannot be read by this process
// counts as missing.
int FontFileExists(const char* path) {
    FILE* f = std::fopen(path, "r");
    if (f) std::fclose(f);
    if (kelfont::g_fontTrace.info) KEL_TRACE(KEL_MGR_FONT, 1, "\n  FontFileExists(\"%s\"): %s\n", path, f ? "YES" : "NO");
    return f ? 1 : 0;
}

// Returns 1 with the path to use in buffer, 0 when no path element has the file, and -1 when the
// name is refused or the result does not fit. On 0 the buffer is not written, so callers must fall
// back to the name they passed in.
int FontPathX(char* buffer, std::size_t size, const char* name, bool trusted) {
    FontInitCheck();
    if (buffer == nullptr || name == nullptr) return -1;
    if (!trusted && !FontNameSafe(name)) return -1;
    const bool hasSeparator = std::strpbrk(name, "/\\") != nullptr;
    // Two cases bypass the search: a trusted name that already has a folder part, and an empty
    // search path. The name is then copied as it stands, without checking that the file exists.
    if ((trusted && hasSeparator) || g_fontPath[0] == 0) return FontCopyBounded(buffer, size, name) ? 1 : -1;
    const std::string path = g_fontPath;
    std::size_t start = 0;
    // For "/a:/b", of length 5, the elements are 0 to 2 and 3 to 5, and start then becomes 6 and
    // ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        // Empty elements, as in "/a::/b", are skipped; otherwise they would produce a candidate at
        // the root, "/" plus the name.
        if (end > start) {
            const std::string candidate = path.substr(start, end - start) + "/" + name;
            // The first element that has the file wins. If that path does not fit the buffer the
            // search fails instead of trying later elements.
            if (FontFileExists(candidate.c_str())) return FontCopyBounded(buffer, size, candidate) ? 1 : -1;
        }
        start = end + 1;
    }
    // A name with a folder part from outside is used only below the path.
    if (!trusted && hasSeparator) return -1;
    return 0;
}

// On success the caller owns the block in data and must release it with MemGive. Both outputs are
// cleared first, so after an error data is null and there is nothing to release.
KelErr FontFileRead(const char* path, std::uint8_t** data, std::uint32_t* size, bool trusted) {
    if (data) *data = nullptr;
    if (size) *size = 0;
    if (path == nullptr || path[0] == 0 || data == nullptr) return FONT_ERR_PARAM;
    // Room for one path element, the slash, the name and the terminator.
    char resolved[FONT_PATH_MAX + FONT_NAME_MAX + 2];
    const int found = FontPathX(resolved, sizeof(resolved), path, trusted);
    if (found < 0) return FONT_ERR_PARAM;
    const char* use = found ? resolved : path;
    if (kelfont::g_fontTrace.info) KEL_TRACE(KEL_MGR_FONT, 1, "\nFontPathX(\"%s\"): %s\n", path, use);
    FILE* f = FontFopen(use, "rb");
    if (f == nullptr) return FONT_ERR_FILE;
    const long fileSize = FontFileSize(f);
    // The upper limit keeps the size within 32 bits where long is wider, so the later cast to
    // uint32_t loses nothing.
    if (fileSize <= 0 || fileSize > 0x7FFFFFFF) {
        std::fclose(f);
        return FONT_ERR_PARAM;
    }
    auto* block = static_cast<std::uint8_t*>(kelfont::MemTake(static_cast<std::size_t>(fileSize), false));
    if (block == nullptr) {
        std::fclose(f);
        return FONT_ERR_FILE;
    }
    const std::size_t got = std::fread(block, 1, static_cast<std::size_t>(fileSize), f);
    std::fclose(f);
    // A short read is an error, so a partly filled block never reaches the caller.
    if (got != static_cast<std::size_t>(fileSize)) {
        kelfont::MemGive(block);
        return FONT_ERR_PARAM;
    }
    *data = block;
    if (size) *size = static_cast<std::uint32_t>(fileSize);
    return 0;
}

KelErr FontFileInstall(std::uint16_t number, std::uint16_t flags, const char* path, bool trusted) {
    FontInitCheck();
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    KelErr err = FontFileRead(path, &data, &size, trusted);
    if (err) return err;
    // FONT_FLAG_OWNED marks the block as belonging to the font table. After success nothing here
    // frees it; only a failed install leaves it to this function, which gives it back.
    err = FontInstall(number, static_cast<std::uint16_t>(flags | FONT_FLAG_OWNED), nullptr, data, size);
    if (err) kelfont::MemGive(data);
    return err;
}

namespace {
// Reads the byte-list text of a ".c" file: lines between "{" and "}" with
// items "0xHH" separated by commas.
KelErr FontByteListRead(FILE* f, long fileSize, std::uint8_t** out, std::uint32_t* outSize) {
    // An item with its comma or line end takes at least five characters, "0xHH,", so a fifth of
    // the file size bounds the number of bytes; the extra one covers a last item with nothing
    // behind it.
    const std::size_t capacity = static_cast<std::size_t>(fileSize) / 5 + 1;
    auto* block = static_cast<std::uint8_t*>(kelfont::MemTake(capacity, false));
    if (block == nullptr) return FONT_ERR_NO_MEMORY;
    std::size_t n = 0;
    char line[181];
    bool inside = false;
    while (std::fgets(line, sizeof(line), f)) {
        const std::size_t len = std::strlen(line);
        if (len > 0 && line[len - 1] != '\n' && kelfont::g_fontTrace.info)
            KEL_TRACE(KEL_MGR_FONT, 1, "error: %s\n", line);
        // Everything before the line that starts with "{" is ignored, and so is the rest of that
        // line; items are read from the next line on.
        if (!inside) {
            if (line[0] == '{') inside = true;
            continue;
        }
        if (line[0] == '}') break;
        const char* p = line;
        for (;;) {
            while (*p == ' ' || *p == '\t') ++p;
            if (p[0] != '0' || (p[1] != 'x' && p[1] != 'X')) break;
            auto hex = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                // Folds "A" to "F" onto "a" to "f". Digits have been handled above, so the change
                // cannot affect them.
                c = static_cast<char>(c | 0x20);
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                return -1;
            };
            // The second digit is looked at only if the first is valid; this keeps the read from
            // passing the terminator on a line that ends in "0x".
            const int hi = hex(p[2]), lo = hi >= 0 ? hex(p[3]) : -1;
            if (hi < 0 || lo < 0) break;
            // "0x4A" gives 4 * 16 + 10 = 74.
            if (n < capacity) block[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
            p += 4;
            // An item without a comma ends the line, so trailing text such as a comment is not
            // parsed.
            if (*p != ',') break;
            ++p;
        }
    }
    // A text without a single byte item is an error, not an empty font.
    if (n == 0) {
        kelfont::MemGive(block);
        return FONT_ERR_PARAM;
    }
    if (n < capacity) {
        // Keep only the bytes read; on no room the larger block serves as well.
        auto* shrunk = static_cast<std::uint8_t*>(kelfont::MemTake(n, false));
        if (shrunk != nullptr) {
            std::memcpy(shrunk, block, n);
            kelfont::MemGive(block);
            block = shrunk;
        }
    }
    *out = block;
    *outSize = static_cast<std::uint32_t>(n);
    return 0;
}
}  // namespace

// Loads a file into the handle, which then owns the block and a copy of the path. The handle is
// changed only after every step that can fail has passed, so a failed read leaves its earlier font
// in place.
KelErr KelFontRead(TYfontBlk* h, const char* name, bool trusted) {
    if (KelFontBlkCheck(h)) return FONT_ERR_HANDLE;
    if (name == nullptr || name[0] == 0) return FONT_ERR_PARAM;
    const int kind = FontFileKind(name);
    if (kind < 0) return FONT_ERR_PARAM;
    char resolved[FONT_PATH_MAX + FONT_NAME_MAX + 2];
    const int found = FontPathX(resolved, sizeof(resolved), name, trusted);
    if (found < 0) return FONT_ERR_PARAM;
    const char* use = found ? resolved : name;
    // Byte lists are text and are read by line; the other kinds need binary mode so that no byte
    // is translated and the count matches the file size.
    FILE* f = FontFopen(use, kind == 2 ? "r" : "rb");
    if (f == nullptr) return FONT_ERR_NONE;
    const long fileSize = FontFileSize(f);
    if (fileSize <= 0 || fileSize > 0x7FFFFFFF) {
        std::fclose(f);
        return FONT_ERR_PARAM;
    }
    std::uint8_t* block = nullptr;
    std::uint32_t size = 0;
    if (kind == 2) {
        const KelErr err = FontByteListRead(f, fileSize, &block, &size);
        std::fclose(f);
        if (err) return err;
    } else {
        block = static_cast<std::uint8_t*>(kelfont::MemTake(static_cast<std::size_t>(fileSize), false));
        if (block == nullptr) {
            std::fclose(f);
            return FONT_ERR_NO_MEMORY;
        }
        const std::size_t got = std::fread(block, 1, static_cast<std::size_t>(fileSize), f);
        std::fclose(f);
        if (got != static_cast<std::size_t>(fileSize)) {
            kelfont::MemGive(block);
            return FONT_ERR_PARAM;
        }
        size = static_cast<std::uint32_t>(fileSize);
    }
    std::uint32_t skip = 0;
    // The ".rsc" extension alone is not enough: without these two leading bytes the whole file is
    // taken as font data.
    if (kind == 1 && size >= 2 && block[0] == 0xFC && block[1] == 0x4A) {
        // The resource header must leave room for a font header behind it.
        if (size < 44 + FONT_HEADER_SIZE) {
            kelfont::MemGive(block);
            return FONT_ERR_PARAM;
        }
        // A file of 1000 bytes then yields a fontSize of 956, while fileSize stays 1000.
        skip = 44;
    }
    // The copy must come before the old filePath is released, since the caller may have passed
    // that very string as the name.
    char* pathCopy = kelfont::TextCopy(use);
    if (pathCopy == nullptr) {
        kelfont::MemGive(block);
        return FONT_ERR_NO_MEMORY;
    }
    KelFontPtrSet(h, nullptr, 0);
    kelfont::MemGive(h->filePath);
    h->filePath = pathCopy;
    h->fileSize = size;
    // Keeps the start of the allocation. fontPtr may lie 44 bytes inside it and so must not be
    // used to free it.
    h->ownedBlock = block;
    h->iflags |= FONT_IFLAG_MEM;
    if (skip) h->iflags |= FONT_IFLAG_RSC;
    h->fontPtr = block + skip;
    h->fontSize = size - skip;
    if (kelfont::g_fontTrace.info >= 2) kelfont::TraceHandle(h, "KelFontRead");
    return 0;
}

// ---------------------------------------------------------------------------
// Names.

int KelFontStrCaseCmp(const char* a, const char* b) {
    if (a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    for (;; ++a, ++b) {
        int ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
        if (ca >= 'a' && ca <= 'z') ca -= 32;
        if (cb >= 'a' && cb <= 'z') cb -= 32;
        if (ca != cb) return cb < ca ? 1 : -1;
        if (ca == 0) return 0;
    }
}

// Compares field by field, with "-" between fields, and is case-sensitive. The shorter side
// decides: pattern "abc" matches "abc-def", because a pattern that ends on a field border leaves
// the rest open, but "ab" does not match "abc-def".
int KelFontNameMatch(const char* pattern, const char* name) {
    if (pattern == nullptr || name == nullptr) return 0;
    const char* p = pattern;
    const char* n = name;
    for (;;) {
        // Reaching the end of either string at the start of a field counts as a match, so an empty
        // pattern or an empty name matches.
        if (*n == 0 || *p == 0) return 1;
        // A star is a wildcard only when it fills the whole field; in "ab*" it is compared as an
        // ordinary character.
        if (p[0] == '*' && (p[1] == '-' || p[1] == 0)) {
            ++p;
            while (*n && *n != '-') ++n;
        } else {
            while (*p && *p != '-') {
                if (*p != *n) return 0;
                ++p;
                ++n;
            }
            if (*n && *n != '-') return 0;
        }
        if (*p == 0) return 1;
        // Both sides must have another field here. Pattern "a-*" therefore fails on the name "a",
        // which has no second field for the star.
        if (*p != '-' || *n != '-') return 0;
        ++p;
        ++n;
    }
}

// Joins ten fields with "-". With wildcard set, creator "Acme", family "Sans", weight 80, slant 0
// and width 0 begin "Acme-Sans-80-0-*"; without it the width field stays empty. A result longer
// than the buffer is cut to size - 1 characters and the call still returns 0.
KelErr KelFontNameBuildEx(char* buffer, std::size_t size, int wildcard, const char* creator, const char* family,
                          std::int32_t weight, std::int32_t slant, std::int32_t width, std::int32_t pixelSize,
                          std::int32_t pointSize, std::int32_t dpiX, std::int32_t dpiY, std::int32_t spacing) {
    if (buffer == nullptr || size == 0) return FONT_ERR_PARAM;
    std::string out;
    // Null text gives an empty field, even with wildcard set, and text ends at the first ";".
    auto text = [&](const char* t) {
        if (t)
            for (; *t && *t != ';'; ++t) out += *t;
    };
    auto number = [&](std::int32_t v, bool set) {
        out += '-';
        if (set) out += std::to_string(v);
        else if (wildcard) out += '*';
    };
    text(creator);
    out += '-';
    text(family);
    number(weight, weight > 0);
    // Zero is a real value for slant and spacing, so only a negative number leaves them unset; for
    // the other numbers zero means unset.
    number(slant, slant >= 0);
    number(width, width > 0);
    number(pixelSize, pixelSize > 0);
    number(pointSize, pointSize > 0);
    number(dpiX, dpiX > 0);
    number(dpiY, dpiY > 0);
    number(spacing, spacing >= 0);
    const std::size_t n = out.size() < size - 1 ? out.size() : size - 1;
    std::memcpy(buffer, out.data(), n);
    buffer[n] = 0;
    if (kelfont::g_fontTrace.info) KEL_TRACE(KEL_MGR_FONT, 1, "  KelFontNameBuildEx: \"%s\"\n", buffer);
    return 0;
}

// ---------------------------------------------------------------------------
// Attributes.

namespace {
// Indexes h->text. Each kind of name has its own slot, so a creator and a family pointer from one
// handle can be used together, as KelFontBuildNameGet does.
enum FontTextSlot { kTextCreator, kTextFamily, kTextFull, kTextName, kTextHdr };

// The returned pointer belongs to the handle, and the next request for the same slot overwrites
// its text.
const char* FontMiscText(TYfontBlk* h, int slot, int offset, int length) {
    kelfont::FieldCopy(h->text[slot], h->p3 + offset, length);
    return h->text[slot];
}
// Must hold before any read through p3; the helpers that take an offset do not check it
// themselves.
bool FontHasMisc(const TYfontBlk* h) { return KelFontBlkCheck(h) == 0 && h->p3 != nullptr && (h->flags & FONT_FLAG_FMT1); }
std::uint32_t FontMiscU32(const TYfontBlk* h, int offset) { return kelfont::Be32(h->p3 + offset); }

template <class T>
KelErr FontMiscGet(TYfontBlk* h, int offset, T* out) {
    if (out) *out = 0;
    if (!FontHasMisc(h)) return FONT_ERR_PARAM;
    if (out) *out = static_cast<T>(FontMiscU32(h, offset));
    return 0;
}
}  // namespace

KelErr KelFontCreatorNameGet(TYfontBlk* h, const char** out) {
    if (out) *out = nullptr;
    if (!FontHasMisc(h)) return FONT_ERR_PARAM;
    if (out) *out = FontMiscText(h, kTextCreator, 48, 32);
    return 0;
}

KelErr KelFontFamilyNameGet(TYfontBlk* h, const char** out) {
    if (out) *out = nullptr;
    if (!FontHasMisc(h)) return FONT_ERR_PARAM;
    if (out) *out = FontMiscText(h, kTextFamily, 128, 128);
    return 0;
}

KelErr KelFontHdrNameGet(TYfontBlk* h, const char** out) {
    if (out) *out = nullptr;
    if (KelFontBlkCheck(h) || h->fontPtr == nullptr || h->fontSize < FONT_HEADER_SIZE) return FONT_ERR_PARAM;
    kelfont::FieldCopy(h->text[kTextHdr], h->fontPtr, 16);
    if (out) *out = h->text[kTextHdr];
    return 0;
}

// Needs the FMT1 flag even for the fallback. With the flag set but no p3, the name comes from the
// font header.
KelErr KelFontFullNameGet(TYfontBlk* h, const char** out) {
    if (out) *out = nullptr;
    if (KelFontBlkCheck(h) || !(h->flags & FONT_FLAG_FMT1)) return FONT_ERR_PARAM;
    if (h->p3) {
        if (out) *out = FontMiscText(h, kTextFull, 512, 256);
        return 0;
    }
    return KelFontHdrNameGet(h, out);
}

KelErr KelFontNameGet(TYfontBlk* h, const char** out) {
    if (out) *out = nullptr;
    if (KelFontBlkCheck(h)) return FONT_ERR_PARAM;
    if (FontHasMisc(h)) {
        const char* n = FontMiscText(h, kTextName, 768, 256);
        // An empty name field is treated like a missing one, and the header name is used instead.
        if (n[0]) {
            if (out) *out = n;
            return 0;
        }
    }
    const KelErr err = KelFontHdrNameGet(h, out);
    return err ? FONT_ERR_PARAM : 0;
}

// A zero number in the attributes counts as not set and gives way to the handle's fontId.
KelErr KelFontNrGet(TYfontBlk* h, std::uint32_t* out) {
    if (out) *out = 0;
    if (KelFontBlkCheck(h)) return FONT_ERR_PARAM;
    std::uint32_t v = FontHasMisc(h) ? FontMiscU32(h, 8) : 0;
    if (v == 0) v = h->fontId;
    if (out) *out = v;
    return 0;
}

KelErr KelFontPixelSizeGet(TYfontBlk* h, std::uint32_t* out) {
    if (out) *out = 0;
    if (KelFontBlkCheck(h)) return FONT_ERR_PARAM;
    if (out) *out = FontHasMisc(h) ? FontMiscU32(h, 12) : h->ascentLine;
    return 0;
}

KelErr KelFontPointsGet(TYfontBlk* h, std::uint32_t* out) { return FontMiscGet(h, 36, out); }
KelErr KelFontSlantGet(TYfontBlk* h, std::int32_t* out) { return FontMiscGet(h, 16, out); }
KelErr KelFontWeightGet(TYfontBlk* h, std::int32_t* out) { return FontMiscGet(h, 20, out); }
KelErr KelFontWidthGet(TYfontBlk* h, std::int32_t* out) { return FontMiscGet(h, 24, out); }

KelErr KelFontDpiGet(TYfontBlk* h, std::uint32_t* x, std::uint32_t* y) {
    // Both calls make the same check on the same handle, so the first result stands for both; the
    // second call still clears or fills y.
    const KelErr err = FontMiscGet(h, 28, x);
    FontMiscGet(h, 32, y);
    return err;
}

KelErr KelFontSpacingGet(TYfontBlk* h, std::uint8_t* out) {
    if (out) *out = 0;
    if (!FontHasMisc(h)) return FONT_ERR_PARAM;
    if (out) *out = h->p3[40];
    return 0;
}

// Adds 1 for weight 200 and 2 for slant 100, so a font with both gives 3. Without attributes both
// values stay 0, and the result is 0 with an error.
KelErr KelFontStyleGet(TYfontBlk* h, std::int32_t* out) {
    std::int32_t weight = 0, slant = 0;
    const KelErr err = KelFontWeightGet(h, &weight);
    KelFontSlantGet(h, &slant);
    if (out) *out = (weight == 200 ? 1 : 0) + (slant == 100 ? 2 : 0);
    return err;
}

KelErr KelFontMiscU32Get(TYfontBlk* h, std::uint32_t offset, std::uint32_t* out) {
    if (out) *out = 0;
    // The limit keeps all four bytes of the value within FONT_MISC_SIZE. The offset need not be a
    // multiple of four.
    if (!FontHasMisc(h) || offset > FONT_MISC_SIZE - 4) return FONT_ERR_PARAM;
    if (out) *out = FontMiscU32(h, static_cast<int>(offset));
    return 0;
}

// Knows three exact weights. Any other value, 100 for example, sets an empty string, not null, and
// returns FONT_ERR_NONE.
KelErr KelFontWeightNameGet(std::int32_t weight, const char** out) {
    const char* name = weight == 50 ? "light" : weight == 80 ? "normal" : weight == 200 ? "bold" : "";
    if (out) *out = name;
    return name[0] ? 0 : FONT_ERR_NONE;
}

// Writes a name even when the attributes are missing, but then returns FONT_ERR_PARAM. With an
// ascentLine of 16 that name is "---0--16----0", since zero slant and spacing still print.
KelErr KelFontBuildNameGet(TYfontBlk* h, char* buffer, std::size_t size) {
    if (KelFontBlkCheck(h)) return FONT_ERR_HANDLE;
    const bool misc = FontHasMisc(h);
    const char* creator = "";
    const char* family = "";
    std::int32_t weight = 0, slant = 0, width = 0;
    std::uint32_t points = 0, dx = 0, dy = 0;
    std::uint8_t spacing = 0;
    if (misc) {
        KelFontCreatorNameGet(h, &creator);
        KelFontFamilyNameGet(h, &family);
        KelFontWeightGet(h, &weight);
        KelFontSlantGet(h, &slant);
        KelFontWidthGet(h, &width);
        KelFontPointsGet(h, &points);
        KelFontDpiGet(h, &dx, &dy);
        KelFontSpacingGet(h, &spacing);
    }
    KelFontNameBuildEx(buffer, size, 0, creator, family, weight, slant, width, h->ascentLine,
                       static_cast<std::int32_t>(points), static_cast<std::int32_t>(dx), static_cast<std::int32_t>(dy),
                       spacing);
    return misc ? 0 : FONT_ERR_PARAM;
}

// ---------------------------------------------------------------------------
// Installed fonts by name.

KelErr KelFontMatch(const char* name, const std::uint8_t** data, std::uint32_t* size) {
    if (data) *data = nullptr;
    if (size) *size = 0;
    if (name == nullptr) return FONT_ERR_PARAM;
    // A star anywhere selects field matching against the full name, with case respected; otherwise
    // the whole name must be equal, ignoring case.
    const bool pattern = std::strchr(name, '*') != nullptr;
    TYfontBlk* h = nullptr;
    if (KelFontNew(&h)) return FONT_ERR_NO_MEMORY;
    KelErr result = FONT_ERR_NO_MATCH;
    for (int i = 0; i < FONT_TABLE_SIZE && result; ++i) {
        const TYfontEntry* e = kelfont::EntryAt(i);
        if (e->data == nullptr) continue;
        const std::uint8_t* d = e->data;
        const std::uint32_t s = e->size;
        // One handle serves every entry, so it is pointed at the new data before each open and
        // closed after each try, whether or not the open worked.
        KelFontPtrSet(h, d, s);
        if (KelFontOpen(h) == 0) {
            const char* n = nullptr;
            bool hit;
            if (pattern) {
                hit = KelFontFullNameGet(h, &n) == 0 && KelFontNameMatch(name, n) == 1;
            } else {
                if (KelFontNameGet(h, &n) != 0) KelFontHdrNameGet(h, &n);
                hit = n && KelFontStrCaseCmp(n, name) == 0;
            }
            if (hit) {
                if (data) *data = d;
                if (size) *size = s;
                result = 0;
            }
        }
        KelFontClose(h);
    }
    KelFontDispose(h);
    return result;
}

// Leaves info untouched until a font has been found, then zeroes it before Font1Get fills it.
KelErr KelFontGetName(TYfontInfo* info, const char* name) {
    if (name == nullptr || info == nullptr) return FONT_ERR_PARAM;
    const std::uint8_t* d = nullptr;
    std::uint32_t s = 0;
    KelErr err = KelFontMatch(name, &d, &s);
    // ProvideFont is asked only for a non-empty name without a star, as a pattern names no single
    // font. If it reports success, the table is searched once more, and a second miss is final.
    if (err == FONT_ERR_NO_MATCH && name[0] != 0 && std::strchr(name, '*') == nullptr &&
        kelfont::ProvideFont(0, name))
        err = KelFontMatch(name, &d, &s);
    if (err) return err;
    std::memset(info, 0, sizeof(*info));
    return Font1Get(info, d, s);
}
