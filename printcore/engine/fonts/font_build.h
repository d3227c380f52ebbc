// Inside the font library: building a variant font from TrueType, writing its
// cache file and bringing a rebuilt font into the Kel font table. Shared by
// preparation and completion.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kel/font/font.h"
#include "platform/folders/beneath.h"
#include "quarn/qn_string.h"

struct TYUPOSAllFontStruct;

namespace printcorefonts {

// Builds the variant of a cache entry from TrueType with the pattern (the
// SimSunBM files keep their own), writes its cache file and hands the binary
// over (a Kel pool 1 block); nothing is installed. 0 or the failing step's code.
// missing, when given, receives the wanted characters that no face had.
KelErr BuildVariantFile(const TYUPOSAllFontStruct& entry, const CQnString& pattern, std::uint8_t*& data,
                        std::uint32_t& size, std::vector<std::uint32_t>* missing = nullptr);

// Converts the builder's wanted characters from the TrueType file (face 0,
// style as simulation flags). For the built-in families the fallback faces
// then supply, in order, the glyphs the file lacks, and a last pass over the
// file restores its attributes and the list of glyphs still missing. Missing
// glyphs are traced ("Font %s does not contain glyphs:"); 6356 is not an error
// here and becomes 0. missing, when given, receives the glyphs still missing.
KelErr ConvertFromTrueType(TYfontBm* builder, const CQnString& ttfPath, std::uint32_t style, bool withFallback,
                           std::vector<std::uint32_t>* missing = nullptr);

// The TrueType simulation flags of a style (bit 0 bold, bit 1 italic).
int TrueTypeStyleFlags(std::uint32_t style);

// True when the style's family uses the fallback faces (a built-in family).
bool FamilyUsesFallback(std::uint32_t familyIndex);

// The font cache lies below the font folder (KOV_FONT_DIR; a relative
// folder is taken from it): every cache file is opened beneath it when it
// is used (platform/folders: no "..", no link, regular files only), so a
// "fontcache" setting elsewhere is refused (traced at level 2) as a folder
// that cannot be written is.
//
// Writes data to the cache file path through a temporary file in the same
// folder (created exclusively, renamed over path; a link at path is
// replaced, never followed); the folder is made (0750) when missing; durable
// flushes it to the disk before the rename. 0 or FONT_ERR_WRITE.
KelErr WriteFileAtomic(const std::string& path, const std::uint8_t* data, std::size_t size, bool durable);

// Writes the builder's binary to the cache file and traces "KelFontBmWriteBinary".
// Not flushed to the disk: a cache file lost or cut short by a crash fails the
// font check when it is installed and is made again from TrueType.
KelErr WriteCacheFile(TYfontBm* builder, const CQnString& cachePath);

// The cache file path opened for reading beneath the font folder, and the
// name of the open file for a reader that takes a path ("/proc/self/fd/N":
// the file already opened, nothing resolved again).
kov::BeneathFd CacheFileOpen(const std::string& path);
std::string DescriptorPath(const kov::BeneathFd& file);
// True when the cache file path is a regular file below the font folder (a
// link is not followed and does not count).
bool CacheFileExists(const std::string& path);
// Removes the cache file path below the font folder, when it is there.
void CacheFileRemove(const std::string& path);
// Reads the cache file path (opened beneath the font folder) and installs it
// under number; FONT_ERR_FILE when it is not there as a regular file.
KelErr CacheFileInstall(std::uint16_t number, const std::string& path);

// Installs data (a Kel pool 1 block, handed over) under number in place of the
// font installed there: the new font is checked first, the old one is put back
// when the new one cannot be installed. 0 or the install's error (data freed then).
KelErr SwapInstalledFont(std::uint16_t number, std::uint8_t* data, std::uint32_t size);

// True when the variant under number can be printed with: installed, or
// made now if a claim registered it for its first use. False when making it
// failed: the variant has no number then until the next claim registers it,
// as when a claim could not make it.
bool VariantReady(std::uint16_t number);

// Frees a Kel pool 1 block that a builder handed out.
void FreeFontBinary(std::uint8_t* data);

// Characters of a UTF-8 text, one code point each.
template <typename Fn>
void ForEachCodePoint(const CQnString& text, Fn&& fn);

}  // namespace printcorefonts

#include "kel/str/str.h"

template <typename Fn>
void printcorefonts::ForEachCodePoint(const CQnString& text, Fn&& fn) {
    for (const char* p = text.GetText(); *p != 0;) {
        const std::uint32_t cp = StrChrGetUtf8(p);
        const char* next = StrChrNextUtf8(p);
        p = next > p ? next : p + 1;
        fn(cp);
    }
}
