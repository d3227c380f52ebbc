/*
 * Converts TrueType faces into a font builder's glyphs, stores the builder's binary as a cache
 * file and brings such binaries into the Kel font table. Cache paths are split by CacheFolderOpen,
 * which opens the folder beneath the font folder; the file is then reached through that
 * descriptor, not through the full path. A failed write leaves its cause in errno, which
 * WriteCacheFile reads straight afterwards. Font blocks come from one memory pool: a successful
 * install with FONT_FLAG_OWNED hands the block to the table, and after a failed one the code here
 * frees it.
 */
#include "printcore/engine/fonts/font_build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kel/mem/mem.h"
#include "platform/folders/beneath.h"
#include "platform/folders/folders.h"
#include "platform/folders/write_all.h"
#include "printcore/engine/fonts/font_host.h"
#include "printcore/engine/fonts/font_manager.h"
#include "printcore/engine/fonts/font_prepare.h"

namespace printcorefonts {

// The two bits are independent: style 3 yields both flags, style 0 none, and higher bits are
// ignored.
int TrueTypeStyleFlags(std::uint32_t style) {
    return ((style & 1) ? FONT_TT_STYLE_BOLD : 0) | ((style & 2) ? FONT_TT_STYLE_ITALIC : 0);
}

namespace {
void TraceMissing(TYfontBm* builder, const CQnString& ttfPath) {
    // The trace level is tested before the walk, so the list isn't turned into text that nobody
    // reads.
    if (KelFontBmMissingCountGet(builder) == 0 || !TraceOn(4)) return;
    char head[1024];
    std::snprintf(head, sizeof(head), "Font %s does not contain glyphs:", ttfPath.GetText());
    std::string codes;
    char one[16];
    for (std::uint32_t c = KelFontBmMissingFirst(builder); c != 0; c = KelFontBmMissingNext(builder)) {
        // Codes are written in hexadecimal with a comma after each, so U+005B and U+20AC give
        // "5b,20ac,".
        std::snprintf(one, sizeof(one), "%lx,", static_cast<unsigned long>(c));
        codes += one;
    }
    Trace(4, head, codes.c_str());
}
}  // namespace

bool FamilyUsesFallback(std::uint32_t familyIndex) {
    TYUPOSTTFContainerStruct family;
    // A family index that isn't found counts as not built in, so its fonts are converted without
    // fallback faces.
    return FontManagerFamilyFind(familyIndex, family) == 0 && IsBuiltinFamilyName(family.familyName);
}

KelErr ConvertFromTrueType(TYfontBm* builder, const CQnString& ttfPath, std::uint32_t style, bool withFallback,
                           std::vector<std::uint32_t>* missing) {
    const int flags = TrueTypeStyleFlags(style);
    KelErr err = KelFontBmConvertTt(builder, ttfPath.GetText(), 0, flags);
    if (err == FONT_ERR_GLYPH_MISSING && withFallback) {
        bool used = false;
        for (const std::string& face : PrintcoreFontFallbackGet()) {
            if (KelFontBmMissingCountGet(builder) == 0) break;
            // A face that cannot be read is passed over; the glyphs stay missing.
            const KelErr faceErr = KelFontBmConvertTt(builder, face.c_str(), 0, flags);
            // A face that still leaves glyphs missing counts as used too, because it was read and
            // may have changed the builder.
            used = used || faceErr == 0 || faceErr == FONT_ERR_GLYPH_MISSING;
        }
        // The result of this pass replaces that of the first, so the code below judges what is
        // missing after the fallback faces have contributed. When no face could be read, the first
        // result stands.
        if (used) err = KelFontBmConvertTt(builder, ttfPath.GetText(), 0, flags);
    }
    if (err == FONT_ERR_GLYPH_MISSING) {
        TraceMissing(builder, ttfPath);
        if (missing != nullptr)
            for (std::uint32_t c = KelFontBmMissingFirst(builder); c != 0; c = KelFontBmMissingNext(builder))
                missing->push_back(c);
        err = 0;
    }
    return err;
}

// Opens the folder of a cache file's path beneath the font folder (made
// with its parents when make is set); name gets the file's name.
kov::BeneathFd CacheFolderOpen(const std::string& path, bool make, std::string& name) {
    // "fontcache/a.fnt" splits into folder "fontcache" and name "a.fnt". Without a slash the
    // folder is empty and the whole path is the name; a path ending in a slash gives an empty
    // name, which writing and removing check for.
    const auto slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    kov::BeneathFd fd(kov::OpenBeneath(kov::FolderGet(kov::Folder::Fonts), folder,
                                       make ? kov::Beneath::FolderMake : kov::Beneath::Folder));
    // When reading, an absent folder just means that nothing is cached yet, so it isn't traced.
    // When making the folder, any failure is.
    if (!fd.ok() && (make || fd.error() != ENOENT))
        Trace(2, "font cache folder not below the font folder", path.c_str(), static_cast<std::uint32_t>(fd.error()));
    return fd;
}

KelErr WriteFileAtomic(const std::string& path, const std::uint8_t* data, std::size_t size, bool durable) {
    std::string name;
    const kov::BeneathFd folder = CacheFolderOpen(path, true, name);
    if (!folder.ok() || name.empty()) {
        // Callers read the cause from errno, so a path without a file name needs one as well and
        // reports EISDIR.
        errno = folder.ok() ? EISDIR : folder.error();
        return FONT_ERR_WRITE;
    }
    // A new file beside the name, renamed over it: a file or a link under
    // the name is replaced, never written through; a folder there stays.
    kov::BeneathOptions options;
    options.replaceAny = true;
    options.mode = 0640;
    kov::BeneathReplace file(folder.get(), name, options);
    int error = file.error();
    // fchmod sets the exact mode, whereas a mode given at creation is reduced by the umask. From
    // here each step runs only while error is 0, so Commit, which puts the file under its name,
    // comes after a complete write.
    if (error == 0 && fchmod(file.fd(), 0640) != 0) error = errno;
    if (error == 0) error = -kov::WriteAll(file.fd(), data, size);
    if (error == 0 && durable && fsync(file.fd()) != 0) error = errno;
    if (error == 0) error = -file.Commit();
    if (error != 0) {
        errno = error;
        return FONT_ERR_WRITE;
    }
    return 0;
}

KelErr WriteCacheFile(TYfontBm* builder, const CQnString& cachePath) {
    std::uint32_t size = 0;
    const std::uint8_t* data = KelFontBmBinaryGet(builder, &size);
    // Without a binary nothing is written and errno says nothing about this call, which is why the
    // report below also requires data.
    const KelErr err = data == nullptr ? FONT_ERR_WRITE : WriteFileAtomic(cachePath.GetText(), data, size, false);
    // The trace below can do I/O of its own: keep the write's cause first.
    const int error = errno;
    Trace(4, "KelFontBmWriteBinary", cachePath.GetText(), static_cast<std::uint32_t>(err), 2);
    if (err != 0 && data != nullptr) {
        // The font fails with its cache file: say which file and why.
        const char* cause = kov::BeneathCause(error);
        Trace(2, "font cache file not written", cachePath.GetText(), static_cast<std::uint32_t>(err));
        std::printf("font cache file %s not written: %s\n", cachePath.GetText(), cause);
        std::fflush(stdout);
    }
    return err;
}

kov::BeneathFd CacheFileOpen(const std::string& path) {
    std::string name;
    const kov::BeneathFd folder = CacheFolderOpen(path, false, name);
    // The folder's error is passed on as a negative number, the form in which a BeneathFd carries
    // a failure, so the caller can still ask for the cause.
    if (!folder.ok()) return kov::BeneathFd(-folder.error());
    return kov::BeneathFd(kov::OpenBeneath(folder.get(), name, kov::Beneath::Read));
}

// The name works only while file stays open, so the caller must keep the descriptor until the
// reader has finished.
std::string DescriptorPath(const kov::BeneathFd& file) { return "/proc/self/fd/" + std::to_string(file.get()); }

// Opening is itself the test, so a file that exists but cannot be read counts as absent and is
// built again.
bool CacheFileExists(const std::string& path) { return CacheFileOpen(path).ok(); }

void CacheFileRemove(const std::string& path) {
    std::string name;
    const kov::BeneathFd folder = CacheFolderOpen(path, false, name);
    // With flag 0 unlinkat removes a file or a link itself but not a folder. Failure is not
    // reported.
    if (folder.ok() && !name.empty()) ::unlinkat(folder.get(), name.c_str(), 0);
}

KelErr CacheFileInstall(std::uint16_t number, const std::string& path) {
    std::string name;
    const kov::BeneathFd folder = CacheFolderOpen(path, false, name);
    if (!folder.ok()) return FONT_ERR_FILE;
    const kov::BeneathFd file(kov::OpenBeneath(folder.get(), name, kov::Beneath::Read));
    struct stat st {};
    if (!file.ok() || ::fstat(file.get(), &st) != 0) return FONT_ERR_FILE;
    // An empty file is refused, and the upper limit lets the size fit the 32-bit value used from
    // here on.
    if (st.st_size <= 0 || st.st_size > 0x7FFFFFFF) return FONT_ERR_PARAM;
    const auto size = static_cast<std::uint32_t>(st.st_size);
    void* block = nullptr;
    if (MemAllocDbg(MEM_POOL_HU, size, &block, __FILE__, __LINE__) != 0) return FONT_ERR_FILE;
    auto* data = static_cast<std::uint8_t*>(block);
    std::size_t done = 0;
    while (done < size) {
        // A read may return less than asked: for 1000 bytes, 600 may come first and the next call
        // asks for 400 at offset 600. An interrupted call is repeated. A result of 0 means the
        // file became shorter after fstat, and the size check below then rejects it.
        const ssize_t n = ::pread(file.get(), data + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done != size) {
        FreeFontBinary(data);
        return FONT_ERR_PARAM;
    }
    const KelErr err = FontInstall(number, FONT_FLAG_OWNED, nullptr, data, size);
    if (err) FreeFontBinary(data);
    return err;
}

void FreeFontBinary(std::uint8_t* data) {
    // Null is accepted, so SwapInstalledFont can pass oldCopy without a test. Other blocks must
    // come from this same pool.
    if (data != nullptr) MemFreeDbg(MEM_POOL_HU, data, __FILE__, __LINE__);
}

KelErr SwapInstalledFont(std::uint16_t number, std::uint8_t* data, std::uint32_t size) {
    // The new font must open before the old one leaves the table.
    TYfontBlk* handle = nullptr;
    KelErr err = KelFontNew(&handle);
    if (!err) {
        KelFontPtrSet(handle, data, size);
        err = KelFontOpen(handle);
        // Disposes of the trial handle only; data remains valid and is installed below.
        KelFontDispose(handle);
    }
    if (err) {
        FreeFontBinary(data);
        return err;
    }
    // Keep the old font so that it can go back in.
    const std::uint8_t* oldData = nullptr;
    std::uint8_t* oldCopy = nullptr;
    std::uint32_t oldSize = 0;
    bool oldOwned = false;
    if (const TYfontEntry* old = FontEntryGet(nullptr, number)) {
        oldData = old->data;
        oldSize = old->size;
        oldOwned = (old->flags & FONT_FLAG_OWNED) != 0;
        // An owned block belongs to the table and goes with its entry, so a copy is needed to
        // restore it. For data the table doesn't own, the pointer is enough.
        if (oldOwned) {
            void* copy = nullptr;
            if (MemAllocDbg(MEM_POOL_HU, oldSize, &copy, __FILE__, __LINE__) != 0) {
                // The old entry hasn't been removed yet at this point, so running out of memory
                // leaves the old font installed.
                FreeFontBinary(data);
                return FONT_ERR_NO_MEMORY;
            }
            std::memcpy(copy, oldData, oldSize);
            oldCopy = static_cast<std::uint8_t*>(copy);
        }
        FontFreeFnt(oldData);
    }
    err = FontInstall(number, FONT_FLAG_OWNED, nullptr, data, size);
    if (err) {
        FreeFontBinary(data);
        // The old font returns with the ownership it had: the copy as an owned block, foreign data
        // with no flags. The caller receives the new font's error even when this succeeds.
        if (oldCopy != nullptr) {
            if (FontInstall(number, FONT_FLAG_OWNED, nullptr, oldCopy, oldSize) != 0) FreeFontBinary(oldCopy);
        } else if (oldData != nullptr) {
            FontInstall(number, 0, nullptr, oldData, oldSize);
        }
        return err;
    }
    FreeFontBinary(oldCopy);
    return 0;
}

}  // namespace printcorefonts
