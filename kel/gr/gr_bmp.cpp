// DIBs, the picture file layer, the BMP writer (format 0) and the dumps of
// devices and ports.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "kel/gr/gr_image.h"
#include "kel/gr/gr_internal.h"
#include "platform/folders/beneath.h"
#include "platform/folders/folders.h"
#include "platform/folders/write_all.h"
#include "platform/folders/numbered.h"
#include "platform/imaging/mono_bmp.h"

namespace grbmp {

// The numbers of the dumps named by a counter, for the whole process.
kov::FileNumbers g_dumpNumbers;

// Stores the low byte first whatever the byte order of the host, as BMP headers need: 0x1234
// becomes 34 12. Bits above the low 16 are dropped.
void Put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
// The low half goes first, so 0x00000436 is stored as 36 04 00 00.
void Put32(std::uint8_t* p, std::uint32_t v) {
    Put16(p, v & 0xFFFF);
    Put16(p + 2, v >> 16);
}

std::string Utf16ToUtf8(const std::u16string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        std::uint32_t c = in[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] < 0xE000) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // index then steps over the low half, which would otherwise be encoded a second time.
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Just joined pairs get here, as a single UTF-16 unit stays below 0x10000. U+1F600
            // becomes F0 9F 98 80.
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// At most 256 UTF-16 units, as the file layer takes them.
std::u16string Utf8ToUtf16(const char* s) {
    std::u16string out;
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p != 0 && out.size() < 256) {
        std::uint32_t c = *p++;
        int extra = 0;
        // The lead byte is tested from the longest form down, as 0xF0 would pass the shorter tests
        // too. The mask keeps its payload bits, and extra counts the bytes to follow.
        if (c >= 0xF0) {
            c &= 0x07;
            extra = 3;
        } else if (c >= 0xE0) {
            c &= 0x0F;
            extra = 2;
        } else if (c >= 0xC0) {
            c &= 0x1F;
            extra = 1;
        }
        // Stops at the first byte that is not a continuation byte. The closing zero is not one
        // either, so a sequence cut short at the end of the string does not read past it.
        for (; extra > 0 && (*p & 0xC0) == 0x80; --extra) c = (c << 6) | (*p++ & 0x3F);
        if (c >= 0x10000) {
            // The reverse of the joining above: 0x1F600 leaves 0xF600, whose upper part gives D83D
            // and whose low ten bits give DE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// Fills 2 or 256 entries of 0xRRGGBB. Other depths have no palette, and their table is left as it
// was.
void DefaultColors(int bits, std::uint32_t* colors) {
    if (bits == 1) {
        // Set Kel bits are black dots: colour 0 white, colour 1 black.
        colors[0] = 0xFFFFFF;
        colors[1] = 0x000000;
    } else if (bits == 8) {
        static const std::uint8_t rg[8] = {0, 34, 68, 85, 136, 170, 204, 255};
        static const std::uint8_t bl[4] = {0, 85, 170, 255};
        for (int i = 0; i < 256; ++i) {
            // The index is split into 3 bits of red, 3 of green and 2 of blue. Index 227 gives
            // rg[7], rg[0] and bl[3], that is 0xFF00FF.
            colors[i] = static_cast<std::uint32_t>(rg[i >> 5]) << 16 | static_cast<std::uint32_t>(rg[(i >> 2) & 7]) << 8 |
                        bl[i & 3];
        }
    }
}

}  // namespace grbmp

// ---------------------------------------------------------------------------
// The dump folder
// ---------------------------------------------------------------------------
bool GrDumpNameValid(const char* fileName) {
    if (fileName == nullptr || fileName[0] == 0) return false;
    const std::string_view name(fileName);
    // The name must be a single component, so separators of both kinds are refused. Two dots in a
    // row are refused wherever they stand, so "a..bmp" fails as well.
    return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
           name.find("..") == std::string_view::npos && name != ".";
}

namespace grbmp {

// What an existing file under a dump name must start with to be replaced: a
// ".bmp" name must hold a bitmap, any other name must be empty.
kov::BeneathOptions DumpOptions(std::string_view name) {
    kov::BeneathOptions options;
    // The case of the extension does not matter. strcasecmp reads up to a zero byte, so name must
    // view a string to its terminated end, not a piece cut from a longer one.
    if (name.size() >= 4 && strcasecmp(name.data() + name.size() - 4, ".bmp") == 0) options.signature = "BM";
    return options;
}

// Says on standard output (the service's log) that a dump was refused, the
// way the dump traces of the graphics module go there.
void SayRefused(std::string_view name, int error) {
    // The precision is needed because a string_view need not end in a zero. The error is a
    // positive number here; callers that hold a negative result turn its sign first.
    std::printf("dump %.*s not written: %s\n", static_cast<int>(name.size()), name.data(), kov::BeneathCause(error));
    std::fflush(stdout);
}

// The next name of a numbered dump.
std::string DumpNameTake(const kov::NumberedName& form) {
    // Each call asks the counter for another number, so a caller keeps the name it got and does
    // not call again to learn it.
    return form.Of(g_dumpNumbers.Take(kov::FolderGet(kov::Folder::Dumps), "", form));
}

// The new file of a numbered dump, first meant for *name (taken from the
// form when empty, and the next one while a folder stands under it). It
// looks at nothing under the name: the move into place never replaces what
// is there.
std::shared_ptr<kov::BeneathReplace> NumberedOpen(const kov::NumberedName& form, std::string* name) {
    kov::BeneathOptions options;
    options.replaceAny = true;
    if (name->empty()) *name = DumpNameTake(form);
    std::shared_ptr<kov::BeneathReplace> file;
    // Only a folder under the name leads to another try; any other error ends the loop and is
    // reported below. The limit keeps a dump folder full of such folders from holding the caller
    // for ever.
    for (int attempt = 0; attempt < 100; ++attempt) {
        file = std::make_shared<kov::BeneathReplace>(kov::FolderGet(kov::Folder::Dumps), *name, options);
        if (file->error() != EISDIR) break;
        *name = DumpNameTake(form);
    }
    if (!file->ok()) {
        SayRefused(*name, file->error());
        return nullptr;
    }
    return file;
}

// Moves a complete numbered dump into place under *name or the next free
// name (*name then tells which); false, said on standard output, when none was.
bool NumberedCommit(kov::BeneathReplace& file, const kov::NumberedName& form, std::string* name) {
    // The lambda supplies the next name when the current one is taken. The result is 0 or a
    // negative error, hence the minus before it is reported.
    const int moved = kov::CommitUnderFreeName(file, *name, [&form] { return DumpNameTake(form); }, name);
    if (moved != 0) SayRefused(*name, -moved);
    return moved == 0;
}

}  // namespace grbmp

int GrDumpFileOpen(const char* fileName, int oflags) {
    if (!GrDumpNameValid(fileName)) return -1;
    // Opened beneath the dump folder at this moment (platform/folders): a link
    // planted under the name is refused, and so is anything but a regular
    // file; new files get 0640. Nothing is emptied in place.
    if ((oflags & O_TRUNC) != 0) return -1;
    // Of the flags, only O_TRUNC and the access mode have an effect; O_CREAT from GrFileOpen
    // changes nothing here.
    const std::string_view name(fileName);
    kov::Beneath how = kov::Beneath::Read;
    // The access mode is a small number, not a set of bits, so it is compared under O_ACCMODE.
    // Write-only access is opened for appending, read-write for updating in place.
    if ((oflags & O_ACCMODE) == O_RDWR) {
        how = kov::Beneath::Update;
    } else if ((oflags & O_ACCMODE) == O_WRONLY) {
        how = kov::Beneath::Append;
    }
    const int fd = kov::OpenBeneath(kov::FolderGet(kov::Folder::Dumps), name, how, grbmp::DumpOptions(name));
    // A failed read is not reported as a refused dump, for nothing was to be written. Callers get
    // a plain -1, not the negative error.
    if (fd < 0 && how != kov::Beneath::Read) grbmp::SayRefused(name, -fd);
    return fd >= 0 ? fd : -1;
}

bool GrDumpFileReplace(const char* fileName, const void* data, std::size_t size) {
    if (!GrDumpNameValid(fileName)) return false;
    kov::BeneathReplace file(kov::FolderGet(kov::Folder::Dumps), fileName, grbmp::DumpOptions(fileName));
    if (!file.ok()) {
        grbmp::SayRefused(fileName, file.error());
        return false;
    }
    // Commit runs only after all bytes are written, so a failed write never puts a partial file
    // under the name.
    return kov::WriteAll(file.fd(), data, size) == 0 && file.Commit() == 0;
}

// Returns the name the dump really got, which may be later than the one first taken, or an empty
// string on failure.
std::string GrDumpFileNumbered(const kov::NumberedName& form, const void* data, std::size_t size) {
    std::string name;
    const std::shared_ptr<kov::BeneathReplace> file = grbmp::NumberedOpen(form, &name);
    // The order counts: the file is tested before use, written whole, and only then moved.
    // NumberedCommit may change name, so it is read after this line.
    if (!file || kov::WriteAll(file->fd(), data, size) != 0 || !grbmp::NumberedCommit(*file, form, &name)) return "";
    return name;
}

void GrDumpNumbersForget() { grbmp::g_dumpNumbers.Forget(); }

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------
KelErr GrFileOpen(const std::u16string& name, int flags, int, TYgrFile* out) {
    if (out == nullptr) return GR_ERR_FILE_WRITE;
    // Set before anything can fail, so GrFileClose on a file that did not open has nothing to do.
    out->fd = -1;
    const std::string fileName = grbmp::Utf16ToUtf8(name);
    const bool rd = (flags & GR_FILE_READ) != 0;
    const bool wr = (flags & GR_FILE_WRITE) != 0;
    const bool ap = (flags & GR_FILE_APPEND) != 0;
    out->replacement = nullptr;
    // Plain writing does not touch an existing file until GrFileClose. Appending and read-write
    // access go on to work on the file itself.
    if (wr && !rd && !ap) {
        // Written from its start: a new file that takes the name at the close.
        if (!GrDumpNameValid(fileName.c_str())) return GR_ERR_FILE_WRITE;
        auto replacement = std::make_shared<kov::BeneathReplace>(kov::FolderGet(kov::Folder::Dumps), fileName,
                                                                 grbmp::DumpOptions(fileName));
        if (!replacement->ok()) {
            grbmp::SayRefused(fileName, replacement->error());
            return GR_ERR_FILE_WRITE;
        }
        // The descriptor belongs to the replacement, which is why GrFileClose commits it and does
        // not call close on it.
        out->fd = replacement->fd();
        out->replacement = std::move(replacement);
        return KEL_OK;
    }
    int oflags = 0;
    if (ap) {
        oflags = (rd ? O_RDWR : O_WRONLY) | O_CREAT;
    } else if (rd && wr) {
        oflags = O_RDWR | O_CREAT;
    } else {
        oflags = O_RDONLY;
    }
    const int fd = GrDumpFileOpen(fileName.c_str(), oflags);
    // The error tells what the caller wanted, so a failed append or update counts as a write
    // error.
    if (fd < 0) return (wr || ap) ? GR_ERR_FILE_WRITE : GR_ERR_FILE_READ;
    // With read and append together the file is opened for updating, which starts at its
    // beginning; without the seek the first write would overwrite old contents.
    if (ap && ::lseek(fd, 0, SEEK_END) < 0) {
        ::close(fd);
        return GR_ERR_FILE_IO;
    }
    out->fd = fd;
    return KEL_OK;
}

KelErr GrFileClose(TYgrFile* file) {
    if (file == nullptr || file->fd < 0) return KEL_OK;
    const int fd = file->fd;
    // Cleared before the close is tried, so a second call returns KEL_OK and cannot close a
    // descriptor number that has since been given to another file.
    file->fd = -1;
    if (file->replacement) {
        // For a file written from its start, this is the step that gives it its name, so callers
        // must look at the result.
        const int committed = file->replacement->Commit();
        file->replacement = nullptr;
        return committed == 0 ? KEL_OK : GR_ERR_FILE_IO;
    }
    return ::close(fd) == 0 ? KEL_OK : GR_ERR_FILE_IO;
}

KelErr GrFileWrite(TYgrFile* file, const void* data, std::size_t size) {
    if (file == nullptr || file->fd < 0) return GR_ERR_FILE_IO;
    return kov::WriteAll(file->fd, data, size) == 0 ? KEL_OK : GR_ERR_FILE_IO;
}

KelErr GrFileRead(TYgrFile* file, void* data, std::size_t size) {
    if (file == nullptr || file->fd < 0) return GR_ERR_FILE_IO;
    auto* p = static_cast<std::uint8_t*>(data);
    // read may deliver less than asked: for 100 bytes it can give 60 and then 40. An interrupted
    // call is repeated; an end of file before size bytes is an error, as the caller expects the
    // buffer full.
    while (size > 0) {
        const ssize_t n = ::read(file->fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return GR_ERR_FILE_IO;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return KEL_OK;
}

// ---------------------------------------------------------------------------
// DIBs
// ---------------------------------------------------------------------------
KelErr GrDibCreate(int width, int height, int depth, TYgrDib* out) {
    if (out == nullptr) return GR_ERR_DIB_CREATE;
    // Everything is cleared first, so a failed or empty DIB has null bits and no GR_DIBF_CREATED.
    // An old DIB must be freed before its struct is used again, or its bits are lost.
    std::memset(out, 0, sizeof *out);
    out->writers[0] = &GrDibBmpWrite;
    if (width <= 0 || height <= 0 || depth <= 0) return KEL_OK;   // an empty DIB
    // Depths are rounded up to one the DIB can store: 4 becomes 8, and 24 becomes 32.
    const int bits = depth < 2 ? 1 : depth < 9 ? 8 : depth <= 16 ? 16 : 32;
    // Rows are padded to 32 bits: 33 one-bit pixels take two words, 8 bytes. The 64-bit product
    // cannot overflow for a large width.
    const std::int64_t rowBytes = ((static_cast<std::int64_t>(width) * bits + 31) / 32) * 4;
    void* mem = nullptr;
    if (GrMemCalloc(static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(height), "TYgrDib bits", &mem) != KEL_OK)
        return GR_ERR_DIB_CREATE;
    out->width = width;
    out->height = height;
    out->bitsPixel = bits;
    out->rowBytes = static_cast<std::int32_t>(rowBytes);
    out->bits = static_cast<std::uint8_t*>(mem);
    out->kelBits.baseAddr = out->bits;
    // The Kel field has 16 bits. A wider row, such as 8192 pixels of 32 bits with 32768 bytes, is
    // marked with 0 there, and only dib->rowBytes gives its true length.
    out->kelBits.rowBytes = static_cast<std::int16_t>(rowBytes <= 32767 ? rowBytes : 0);
    out->kelBits.bounds = TYgrRect{0, 0, static_cast<std::int16_t>(width), static_cast<std::int16_t>(height)};
    out->kelBits.bitsPixel = static_cast<std::uint8_t>(bits);
    grbmp::DefaultColors(bits, out->colors);
    // Set last, when bits, sizes and colours agree; the writers take this flag as proof of that.
    out->flags = GR_DIBF_CREATED;
    return KEL_OK;
}

// Frees the pixels but not the struct, which stays the caller's. Clearing it also drops the flag
// and the writers, so a second call finds no bits to free.
KelErr GrDibFree(TYgrDib* dib) {
    if (dib == nullptr) return KEL_OK;
    if (dib->bits != nullptr) GrMemFree(dib->bits, "TYgrDib bits");
    std::memset(dib, 0, sizeof *dib);
    return KEL_OK;
}

KelErr GrDibColorTableGet(const TYgrDib* dib, std::uint32_t* colors, int count) {
    if (dib == nullptr || dib->bitsPixel > 8) return GR_ERR_DIB_DEPTH;
    const int n = 1 << dib->bitsPixel;
    // The smaller of count and the table size wins: asking for 256 colours of a 1-bit DIB fills
    // two entries and leaves the rest of the caller's array alone.
    for (int i = 0; i < count && i < n; ++i) colors[i] = dib->colors[i];
    return KEL_OK;
}

KelErr GrDibColorTableSet(TYgrDib* dib, const std::uint32_t* colors, int count) {
    if (dib == nullptr || dib->bitsPixel > 8) return GR_ERR_DIB_DEPTH;
    const int n = 1 << dib->bitsPixel;
    // The top byte is dropped, so entries stay 0xRRGGBB. Entries past count keep their earlier
    // colours.
    for (int i = 0; i < count && i < n; ++i) dib->colors[i] = colors[i] & 0xFFFFFF;
    dib->flags |= GR_DIBF_COLORS;
    return KEL_OK;
}

// A null writer is accepted and switches the format off, since GrDibWrite refuses an empty slot.
// GrDibCreate resets the slots, so writers are set after it.
KelErr GrDibWriterSet(TYgrDib* dib, int format, GrDibWriterFunc writer) {
    if (dib == nullptr || format < 0 || format > 2) return GR_ERR_DIB_FORMAT;
    dib->writers[format] = writer;
    return KEL_OK;
}

KelErr GrDibWrite(TYgrFile* file, TYgrDib* dib, int format) {
    if (dib == nullptr || (dib->flags & GR_DIBF_CREATED) == 0) return GR_ERR_DIB_NOT_READY;
    if (format < 0 || format > 2 || dib->writers[format] == nullptr) return GR_ERR_DIB_FORMAT;
    return dib->writers[format](file, dib);
}

KelErr GrDibBmpWrite(TYgrFile* file, TYgrDib* dib) {
    if (dib == nullptr || (dib->flags & GR_DIBF_CREATED) == 0) return GR_ERR_DIB_NOT_READY;
    if (dib->width < 1 || dib->height < 1) return GR_ERR_DIB_CREATE;
    const int bits = dib->bitsPixel;
    if (bits != 1 && bits != 8 && bits != 16 && bits != 32) return GR_ERR_DIB_CREATE;
    if (bits == 1) {
        // Rows bottom-up as the DIB stores them, both colours of its table used.
        kov::imaging::MonoBmpForm form;
        form.width = dib->width;
        form.rows = dib->height;
        form.coloursUsed = 2;
        form.palette[0] = dib->colors[0];
        form.palette[1] = dib->colors[1];
        kov::imaging::MonoBmpRows rows;
        // The rows are lent, not copied, so the DIB must keep its bits until MonoBmpWrite returns.
        rows.rows = dib->bits;
        rows.stride = static_cast<std::size_t>(dib->rowBytes);
        rows.used = kov::imaging::MonoBmpRowBytes(dib->width);
        // This path writes to the descriptor without GrFileWrite, so it needs its own test for a
        // closed file.
        if (file == nullptr || file->fd < 0) return GR_ERR_FILE_IO;
        return kov::imaging::MonoBmpWrite(file->fd, form, rows) == 0 ? KEL_OK : GR_ERR_FILE_IO;
    }
    const std::uint32_t colorsN = bits <= 8 ? (1u << bits) : 0u;
    // A 32-bit DIB is written as 24-bit rows: the sizes are those of the rows written.
    const int fileBits = bits == 32 ? 24 : bits;
    // The padded length of a row in the file: 5 pixels of 24 bits are 15 bytes, rounded up to 16.
    const std::uint32_t fileRow = static_cast<std::uint32_t>(((static_cast<std::int64_t>(dib->width) * fileBits + 31) / 32) * 4);
    const std::uint32_t imageSize = fileRow * static_cast<std::uint32_t>(dib->height);
    // The pixels follow 14 bytes of file header, 40 of info header and the palette. For 8 bits
    // that is 54 + 1024 = 1078.
    const std::uint32_t offset = 54 + 4 * colorsN;
    std::uint8_t hdr[54] = {};
    hdr[0] = 'B';
    hdr[1] = 'M';
    grbmp::Put32(hdr + 2, offset + imageSize);
    grbmp::Put32(hdr + 10, offset);
    grbmp::Put32(hdr + 14, 40);
    grbmp::Put32(hdr + 18, static_cast<std::uint32_t>(dib->width));
    // A positive height means that the bottom row comes first, which the row loops below must keep
    // to.
    grbmp::Put32(hdr + 22, static_cast<std::uint32_t>(dib->height));
    grbmp::Put16(hdr + 26, 1);
    grbmp::Put16(hdr + 28, static_cast<std::uint32_t>(fileBits));
    // Zero stands for uncompressed pixels; for 16 bits that implies five bits for each colour, the
    // layout ImageToDib packs.
    grbmp::Put32(hdr + 30, 0);
    grbmp::Put32(hdr + 34, imageSize);
    grbmp::Put32(hdr + 46, colorsN);
    KelErr err = GrFileWrite(file, hdr, sizeof hdr);
    if (err != KEL_OK) return err;
    if (colorsN > 0) {
        std::uint8_t table[4 * 256];
        for (std::uint32_t i = 0; i < colorsN; ++i) {
            const std::uint32_t c = dib->colors[i];
            // A palette entry is stored as blue, green, red and a zero byte: 0xFF8000 becomes 00
            // 80 FF 00.
            table[4 * i] = static_cast<std::uint8_t>(c);
            table[4 * i + 1] = static_cast<std::uint8_t>(c >> 8);
            table[4 * i + 2] = static_cast<std::uint8_t>(c >> 16);
            table[4 * i + 3] = 0;
        }
        err = GrFileWrite(file, table, 4 * colorsN);
        if (err != KEL_OK) return err;
    }
    // At these depths the file row and the DIB row have the same length by the same formula, so a
    // stored row goes out with its padding, unconverted.
    if (bits != 32) {
        for (int y = dib->height - 1; y >= 0; --y) {
            err = GrFileWrite(file, dib->bits + static_cast<std::ptrdiff_t>(y) * dib->rowBytes, fileRow);
            if (err != KEL_OK) return err;
        }
        return KEL_OK;
    }
    void* rowMem = nullptr;
    if (GrMemCalloc(fileRow, "BMP row", &rowMem) != KEL_OK) return GR_ERR_ROW_BUFFER;
    auto* row = static_cast<std::uint8_t*>(rowMem);
    // An error ends the loop without returning, so the row buffer is still freed below.
    for (int y = dib->height - 1; y >= 0 && err == KEL_OK; --y) {
        const std::uint8_t* s = dib->bits + static_cast<std::ptrdiff_t>(y) * dib->rowBytes;
        for (int x = 0; x < dib->width; ++x) {
            // The fourth byte of each pixel is dropped. The loop fills 3 * width bytes; the
            // padding after them stays as GrMemCalloc left it.
            row[3 * x] = s[4 * x];
            row[3 * x + 1] = s[4 * x + 1];
            row[3 * x + 2] = s[4 * x + 2];
        }
        err = GrFileWrite(file, row, fileRow);
    }
    GrMemFree(rowMem, "BMP row");
    return err;
}

// ---------------------------------------------------------------------------
// Images to files, dumps
// ---------------------------------------------------------------------------
namespace grbmp {

// The pixels of an image into a DIB: from the Kel bits, else from the surface (32 bits).
KelErr ImageToDib(TYgrImage* image, TYgrDib* dib) {
    const int w = image->width, h = image->height;
    if (image->kelBits.baseAddr != nullptr) {
        const TYgrBitMap& kb = image->kelBits;
        // GrDibCreate returns KEL_OK for a width or height of 0 but allocates nothing, so the bits
        // are tested as well.
        if (GrDibCreate(w, h, kb.bitsPixel, dib) != KEL_OK || dib->bits == nullptr) return GR_ERR_DIB;
        // The two row lengths may be padded differently. A 40-pixel 1-bit row takes 8 bytes in the
        // DIB; if the Kel row has 6, only those are copied, and reading 8 would run into the next
        // row.
        const int copy = dib->rowBytes < kb.rowBytes ? dib->rowBytes : kb.rowBytes;
        for (int y = 0; y < h; ++y) {
            std::memcpy(dib->bits + static_cast<std::ptrdiff_t>(y) * dib->rowBytes,
                        kb.baseAddr + static_cast<std::ptrdiff_t>(y) * kb.rowBytes, static_cast<std::size_t>(copy));
        }
        // Above 8 bits there is no table and the call refuses. Its result is not looked at, so
        // such an image is still converted.
        GrDibColorTableSet(dib, image->colors, kb.bitsPixel == 1 ? 2 : 256);
        return KEL_OK;
    }
    if (image->gdi == nullptr) return GR_ERR_NO_BITMAP;
    int bw = 0, bh = 0, bpp = 0;
    GdiBitmapGet(image->gdi->bitmap, &bw, &bh, &bpp);
    if (GrDibCreate(w, h, bpp, dib) != KEL_OK || dib->bits == nullptr) return GR_ERR_DIB;
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = dib->bits + static_cast<std::ptrdiff_t>(y) * dib->rowBytes;
        for (int x = 0; x < w; ++x) {
            const GdiColorRef c = GdiPixelGet(image->gdi->dc, x, y);
            // A GDI colour has red in its low byte, so the outer bytes change places: 0x00332211
            // becomes 0x112233.
            const std::uint32_t rgb = ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
            if (dib->bitsPixel == 32) {
                row[4 * x] = static_cast<std::uint8_t>(rgb);
                row[4 * x + 1] = static_cast<std::uint8_t>(rgb >> 8);
                row[4 * x + 2] = static_cast<std::uint8_t>(rgb >> 16);
            } else if (dib->bitsPixel == 16) {
                // Keeps the top five bits of each colour: 0xFF8000 gives 31, 16 and 0, packed as
                // 0x7E00 and stored low byte first.
                const unsigned v = (((rgb >> 19) & 31) << 10) | (((rgb >> 11) & 31) << 5) | ((rgb >> 3) & 31);
                row[2 * x] = static_cast<std::uint8_t>(v);
                row[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
            }
        }
    }
    return KEL_OK;
}

}  // namespace grbmp

namespace grbmp {

// Saves the image under fileName or, for a numbered dump (form given), under
// fileName (one of the form's names) or the next free one (fileName then
// tells which).
KelErr ImageSave(TYgrImage* image, std::string* fileName, int format, const kov::NumberedName* form) {
    // The image and the name are tested before a file is opened, so these failures leave the dump
    // folder as it was.
    if (GrImageGet(image) == nullptr) return GR_ERR_NULL_PORT;
    if (GrImageIsEmpty(image)) return GR_ERR_NO_BITMAP;
    if (fileName->empty()) return GR_ERR_DIB;
    TYgrFile file{-1};
    if (form != nullptr) {
        file.replacement = NumberedOpen(*form, fileName);
        if (!file.replacement) return GR_ERR_DIB;
        // The descriptor is borrowed from the replacement, which must live in file until the
        // commit.
        file.fd = file.replacement->fd();
    } else if (GrFileOpen(Utf8ToUtf16(fileName->c_str()), GR_FILE_WRITE, 0, &file) != KEL_OK) {
        return GR_ERR_DIB;
    }
    TYgrDib dib;
    KelErr err = ImageToDib(image, &dib);
    if (err == KEL_OK && GrDibWrite(&file, &dib, format) != KEL_OK) err = GR_ERR_DIB;
    GrDibFree(&dib);
    if (form != nullptr) {
        // GrFileClose is not used here: it would commit under the one name and could not move on
        // to the next free one.
        if (err == KEL_OK && !NumberedCommit(*file.replacement, *form, fileName)) err = GR_ERR_DIB;
        return err;  // a dump not written whole leaves no file
    }
    // The close puts the file under its name, so its failure counts, but an earlier error is the
    // one returned.
    if (GrFileClose(&file) != KEL_OK && err == KEL_OK) err = GR_ERR_DIB;
    return err;
}

// Saves the device's rectangle (GrDevSave); a numbered dump (form given)
// under fileName, one of the form's names, or the next free one.
KelErr DevSave(std::uint16_t deviceId, const TYgrRect* rect, const char* fileName, int format,
               const kov::NumberedName* form) {
    TYgrDevBlk* dev = GrDevGet(deviceId);
    if (dev == nullptr) return GR_ERR_NO_DEVICE;
    TYgrRect r = dev->bitmap.bounds;
    // The rectangle is cut to the device's bitmap; one that misses it altogether is an error, not
    // an empty picture.
    if (rect != nullptr && GrRectSect(rect, &dev->bitmap.bounds, &r) != KEL_OK) return GR_ERR_EMPTY;
    char name[64];
    if (fileName == nullptr || fileName[0] == 0) {
        // The number is padded to five digits, so device 7 gives grdev_00007.bmp. The name is the
        // same on each call, unlike the numbered names of GrSave.
        std::snprintf(name, sizeof name, "grdev_%5.5d.bmp", dev->id);
        fileName = name;
    }
    // Dumps are plain names in the dump folder; any other name writes nothing.
    if (!GrDumpNameValid(fileName)) return GR_ERR_DIB;
    // The full path serves the traces only; ImageSave gets the plain name and finds the folder
    // itself.
    const std::string path = GrDumpPath(fileName);
    if (g_GrTraceSave > 0) {
        std::printf("GrDevSave(%d,%d,%d ... %d,%d,\"%s\"): ", dev->id, r.left, r.top, r.right, r.bottom, path.c_str());
    }
    GR_TRACE(4, "GrDevSave(%d,%d,%d ... %d,%d,\"%s\"): ", dev->id, r.left, r.top, r.right, r.bottom, path.c_str());
    TYgrImage* image = nullptr;
    KelErr err = GrImageAlloc(&image);
    if (err != KEL_OK) return err;
    err = GrImageFromDevice(image, dev->id);
    // The image is first taken from the whole device, so cropping is needed only when the
    // rectangle is smaller.
    const bool whole = r.left == dev->bitmap.bounds.left && r.top == dev->bitmap.bounds.top &&
                       r.right == dev->bitmap.bounds.right && r.bottom == dev->bitmap.bounds.bottom;
    if (err == KEL_OK && !whole) err = GrImageCrop(image, &r);
    // A copy, because ImageSave may replace it with the numbered name that was free. The name
    // finally used is not handed back.
    std::string saved = fileName;
    if (err == KEL_OK) err = ImageSave(image, &saved, format, form);
    // Reached after a failed copy, crop or save as well, so the image does not outlive the call.
    GrImageFree(1, image);
    return err;
}

}  // namespace grbmp

// A null name becomes an empty one, which ImageSave refuses; no default name is made up here,
// unlike in GrDevSave.
KelErr GrImageSave(TYgrImage* image, const char* fileName, int format) {
    std::string name = fileName != nullptr ? fileName : "";
    return grbmp::ImageSave(image, &name, format, nullptr);
}

// Just joins the folder and the name and checks nothing. Whoever opens a file must still put the
// name through GrDumpNameValid.
std::string GrDumpPath(const char* fileName) {
    return kov::FolderGet(kov::Folder::Dumps) + "/" + (fileName != nullptr ? fileName : "");
}

// Passing no form means the given or default name is used as it stands, and an earlier dump of
// that name can be replaced.
KelErr GrDevSave(std::uint16_t deviceId, const TYgrRect* rect, const char* fileName, int format) {
    return grbmp::DevSave(deviceId, rect, fileName, format, nullptr);
}

KelErr GrSave(TYgrPort* port, const TYgrRect* rect, const char* fileName, int format) {
    if (port == nullptr || port->device == nullptr) return GR_ERR_NULL_PORT;
    TYgrRect r;
    // Without a rectangle the whole portRect is meant. Either way only the part inside visRect is
    // saved, and GR_ERR_EMPTY tells that none of it is.
    if (GrRectSect(rect != nullptr ? rect : &port->portRect, &port->visRect, &r) != KEL_OK) return GR_ERR_EMPTY;
    TYgrRect dr;
    // DevSave compares its rectangle with the bounds of the device's bitmap, so port coordinates
    // must be converted first.
    GrRectToBits(port, &dr, &r);
    // Without a name: the device and a running number, "gr_%5.5d_%03d.bmp",
    // never replacing an earlier dump.
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "gr_%5.5d_", port->device->id);
    const kov::NumberedName form{prefix, 3, ".bmp"};
    const bool numbered = fileName == nullptr || fileName[0] == 0;
    // The name is taken here so that the trace can show it. DevSave gets the form as well, so if
    // that name is in use by then, the dump moves on to the next number.
    std::string name = numbered ? grbmp::DumpNameTake(form) : fileName;
    GR_TRACE(4, "GrSave(%p,%d,%d ... %d,%d,\"%s\"): ", static_cast<void*>(port), dr.left, dr.top, dr.right, dr.bottom,
             name.c_str());
    return grbmp::DevSave(port->device->id, &dr, name.c_str(), format, numbered ? &form : nullptr);
}
