// Image objects, DIBs, the picture file layer and BMP dumps of devices and ports.
//
// An image (TYgrImage) holds a picture taken from a device: as a window-surface
// bitmap and, for pictures of up to 8 bits per pixel, as Kel bits with their
// colour table. A DIB (TYgrDib) is the in-memory picture that a format writer
// turns into a file; format 0 is the BMP writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kel/gr/gr.h"

struct GdiDc;
struct GdiObject;

constexpr std::uint32_t GR_IMAGE_MARK = 0x12345678;

// Errors of the DIB and file layers.
constexpr KelErr GR_ERR_ROW_BUFFER = 7552;   // no memory for a row buffer
constexpr KelErr GR_ERR_FILE_IO = 7591;      // a transfer or the move to the end failed
constexpr KelErr GR_ERR_FILE_READ = 7592;    // opening for reading failed
constexpr KelErr GR_ERR_FILE_WRITE = 7593;   // opening for writing failed
constexpr KelErr GR_ERR_DIB_CREATE = 7595;   // the DIB cannot be made / bad size or depth
constexpr KelErr GR_ERR_DIB_FORMAT = 7596;   // no writer for the format
constexpr KelErr GR_ERR_DIB_NOT_READY = 7597;
constexpr KelErr GR_ERR_DIB_DEPTH = 7598;    // colour table of a DIB above 8 bits

// The window-surface part of an image.
struct TYgrImageGdi {
    GdiDc* dc;
    GdiObject* bitmap;
    GdiObject* old;
};

struct TYgrImage {
    std::uint32_t mark;          // GR_IMAGE_MARK
    std::int16_t width;
    std::int16_t height;
    std::uint8_t bitsPixel;
    TYgrBitMap kelBits;          // baseAddr null when the image has no Kel bits
    std::uint32_t colors[256];   // 0xRRGGBB per index of the Kel bits
    TYgrImageGdi* gdi;
};

namespace kov {
class BeneathReplace;
struct NumberedName;
}

struct TYgrFile {
    TYgrFile(int descriptor = -1) : fd(descriptor) {}
    int fd;
    // A file opened for writing: the new file that GrFileClose renames over
    // the name (null for reading and appending).
    std::shared_ptr<kov::BeneathReplace> replacement;
};

struct TYgrDib;
using GrDibWriterFunc = KelErr (*)(TYgrFile* file, TYgrDib* dib);

constexpr std::uint32_t GR_DIBF_CREATED = 1;
constexpr std::uint32_t GR_DIBF_COLORS = 2;

struct TYgrDib {
    std::int32_t width;
    std::int32_t height;         // rows top-down
    int bitsPixel;               // 1, 8, 16 or 32
    std::int32_t rowBytes;       // ((width x bits + 31) / 32) x 4
    std::uint8_t* bits;
    TYgrBitMap kelBits;
    std::uint32_t colors[256];   // 0xRRGGBB (up to 8 bits)
    std::uint32_t flags;         // GR_DIBF_*
    GrDibWriterFunc writers[3];
};

// Images.
KelErr GrImageAlloc(TYgrImage** out);
KelErr GrImageFree(int pool, TYgrImage* image);
TYgrImage* GrImageGet(TYgrImage* image);
bool GrImageIsEmpty(const TYgrImage* image);
KelErr GrImageFromDevice(TYgrImage* image, std::uint16_t deviceId);
KelErr GrImageCrop(TYgrImage* image, const TYgrRect* rect);
KelErr GrImagePlot(TYgrPort* port, std::int16_t x, std::int16_t y, TYgrImage* image);
KelErr GrImagePaint(TYgrPort* port, const TYgrRect* rect, TYgrImage* image);
// The image as a picture file of the dump folder, by dump name (GrDumpFileOpen).
KelErr GrImageSave(TYgrImage* image, const char* fileName, int format);
KelErr GrImageGdiAlloc(TYgrImageGdi** out, int width, int height);
KelErr GrImageGdiFree(int pool, TYgrImageGdi* part);

// DIBs.
KelErr GrDibCreate(int width, int height, int depth, TYgrDib* out);
KelErr GrDibFree(TYgrDib* dib);
KelErr GrDibColorTableGet(const TYgrDib* dib, std::uint32_t* colors, int count);
KelErr GrDibColorTableSet(TYgrDib* dib, const std::uint32_t* colors, int count);
KelErr GrDibWriterSet(TYgrDib* dib, int format, GrDibWriterFunc writer);
KelErr GrDibWrite(TYgrFile* file, TYgrDib* dib, int format);
KelErr GrDibBmpWrite(TYgrFile* file, TYgrDib* dib);

// The dump folder (KOV_DUMP_DIR). A dump name is a plain file name: not empty,
// without "/", "\\" or "..". GrDumpFileOpen opens such a name beneath the
// dump folder (platform/folders OpenBeneath: no link, regular files only) as
// the open(2) flags ask (O_RDWR: in place, O_WRONLY: appended, else read),
// creating files with mode 0640 and the folder when it is missing. A file
// written from its start is never opened in place (O_TRUNC gives -1): it is
// written whole by GrDumpFileReplace or through GrFileOpen, as a new file
// renamed over the name, so a hard link under the name is replaced, never
// written through; an existing ".bmp" file is replaced only when it holds a
// bitmap, another existing name only when it is empty. -1 for any other name
// or when the open is refused or fails.
bool GrDumpNameValid(const char* fileName);
int GrDumpFileOpen(const char* fileName, int oflags);
// Writes a dump file whole under such a name (replacing it as above): true
// when it was written and took the name.
bool GrDumpFileReplace(const char* fileName, const void* data, std::size_t size);
// Dumps named by a counter ("gr_%5.5d_%03d.bmp", the layout's band dumps):
// written whole under the form's next free name in the dump folder, never
// replacing anything there (platform/folders numbered.h). A process's first
// number of a form lies past the highest one in the folder; a name another
// writer took meanwhile is skipped; past the digits of the form the number
// grows a digit. The name written, "" when nothing was.
std::string GrDumpFileNumbered(const kov::NumberedName& form, const void* data, std::size_t size);
// Forgets the dump numbers this process handed out, as a new process starts
// (for tests of what a later process finds in the folder).
void GrDumpNumbersForget();

// Files, by dump name (GrDumpFileOpen): flags 1 read, 2 write, 4 append. A
// file opened to write alone is a new file that takes the name at
// GrFileClose (a failed write or close leaves the name as it was).
constexpr int GR_FILE_READ = 1;
constexpr int GR_FILE_WRITE = 2;
constexpr int GR_FILE_APPEND = 4;
KelErr GrFileOpen(const std::u16string& name, int flags, int bufferSize, TYgrFile* out);
KelErr GrFileClose(TYgrFile* file);
KelErr GrFileWrite(TYgrFile* file, const void* data, std::size_t size);
KelErr GrFileRead(TYgrFile* file, void* data, std::size_t size);

// Dumps into the dump folder, by dump name (or the default name); another
// name writes nothing and gives 3355.
KelErr GrDevSave(std::uint16_t deviceId, const TYgrRect* rect, const char* fileName, int format);
KelErr GrSave(TYgrPort* port, const TYgrRect* rect, const char* fileName, int format);
// The path a dump of that name is written to.
std::string GrDumpPath(const char* fileName);
