// The one writer of 1-bit BMP files: the printed bitmaps of the printers,
// the graphics dumps of a 1-bit device and the logos the engine saves.
//
// A 1-bit file is the 14-byte file header, the 40-byte info header and a
// palette of two entries (62 bytes), then the rows: each row's bytes as
// given, padded with zero bytes to a multiple of 4. All numbers are
// little-endian. What differs between the writers is in the form: the row
// order (top-down files give a negative height), the resolution, the
// colours-used and important-colours fields and the two colours.
//
// The rows go through the one write loop (platform/folders write_all.h) to
// a descriptor the caller opened through the folder primitives.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kov::imaging {

struct MonoBmpForm {
    std::int32_t width = 0;  // pixels
    std::int32_t rows = 0;
    bool topDown = false;               // rows top first, the height written negative; else bottom-up
    std::int32_t pixelsPerMetre = 0;    // both resolutions
    std::uint32_t coloursUsed = 2;      // the info header's field (0: all of them)
    std::uint32_t coloursImportant = 0;
    std::uint32_t palette[2] = {0x000000, 0xFFFFFF};  // the colour of a clear and of a set bit, 0x00RRGGBB
};

inline constexpr std::size_t kMonoBmpHeaderBytes = 62;

// The bytes of one row in the file: the pixels' bytes padded to 4.
constexpr std::uint32_t MonoBmpRowBytes(std::int32_t width) {
    return static_cast<std::uint32_t>((static_cast<std::int64_t>(width) + 31) / 32 * 4);
}

// The file's size for the form: the header and every padded row.
constexpr std::uint64_t MonoBmpFileBytes(const MonoBmpForm& form) {
    return kMonoBmpHeaderBytes + static_cast<std::uint64_t>(MonoBmpRowBytes(form.width)) *
                                     static_cast<std::uint64_t>(form.rows < 0 ? 0 : form.rows);
}

// The 62 bytes in front of the rows.
void MonoBmpHeader(const MonoBmpForm& form, std::uint8_t (&header)[kMonoBmpHeaderBytes]);

// Where a file's rows come from: count rows, the first at rows, each stride
// bytes after the one before it; of each row its first used bytes are
// written (at most the file's row bytes), the rest of the file's row is zero.
// maskTail clears the bits of the last used byte that lie past the width.
struct MonoBmpRows {
    const std::uint8_t* rows = nullptr;
    std::size_t stride = 0;
    std::size_t used = 0;
    bool maskTail = false;
};

// Writes the header and every row (bottom-up forms take the source rows
// from the last to the first) at fd's position. 0 or -errno.
int MonoBmpWrite(int fd, const MonoBmpForm& form, const MonoBmpRows& source);

// Writes the header of form at the file's start (a file whose rows are put
// in place otherwise, as when files are joined). 0 or -errno.
int MonoBmpHeaderWrite(int fd, const MonoBmpForm& form);

}  // namespace kov::imaging
