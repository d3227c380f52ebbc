#include "platform/imaging/mono_bmp.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/folders/write_all.h"

namespace kov::imaging {

namespace mono_bmp_detail {

void Le16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void Le32(std::uint8_t* p, std::uint32_t v) {
    Le16(p, v);
    Le16(p + 2, v >> 16);
}

// Rows are written in pieces of about this many bytes when they must be
// padded, masked or turned round.
constexpr std::size_t kPieceBytes = std::size_t{1} << 18;

// Whether the source rows are stored as the file holds them (stride and
// bytes used a file row, no tail to mask): written straight from the source.
bool Straight(const MonoBmpRows& source, std::uint32_t fileRow) {
    return source.stride == fileRow && std::min<std::size_t>(source.used, fileRow) == fileRow && !source.maskTail;
}

// Writes count file rows of fileRow bytes, taking source row first + i *
// step (step may be negative) for the i-th. 0 or -errno.
int RowsWrite(int fd, std::uint32_t fileRow, const MonoBmpRows& source, std::int32_t count, std::ptrdiff_t step,
              std::int32_t width) {
    if (count <= 0) return 0;
    const std::size_t used = std::min<std::size_t>(source.used, fileRow);
    // Rows stored as the file holds them, top first: written straight from the source.
    if (step > 0 && Straight(source, fileRow))
        return WriteAll(fd, source.rows, static_cast<std::size_t>(count) * fileRow);
    const std::uint8_t tail = static_cast<std::uint8_t>(0xFF00u >> (((width - 1) & 7) + 1));
    const std::size_t tailAt = static_cast<std::size_t>((width + 7) / 8) - 1;
    const std::int32_t perPiece = static_cast<std::int32_t>(std::max<std::size_t>(1, kPieceBytes / fileRow));
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min(perPiece, count)) * fileRow, 0);
    const std::uint8_t* row = source.rows;
    for (std::int32_t done = 0; done < count;) {
        const std::int32_t n = std::min(perPiece, count - done);
        for (std::int32_t i = 0; i < n; ++i, row += step) {
            std::uint8_t* out = piece.data() + static_cast<std::size_t>(i) * fileRow;
            std::memcpy(out, row, used);
            if (source.maskTail && tailAt < used) out[tailAt] &= tail;
        }
        if (const int written = WriteAll(fd, piece.data(), static_cast<std::size_t>(n) * fileRow); written != 0)
            return written;
        done += n;
    }
    return 0;
}

}  // namespace mono_bmp_detail

namespace mbd = mono_bmp_detail;

void MonoBmpHeader(const MonoBmpForm& form, std::uint8_t (&header)[kMonoBmpHeaderBytes]) {
    const std::uint32_t rows = form.rows < 0 ? 0 : static_cast<std::uint32_t>(form.rows);
    const std::uint32_t imageSize = MonoBmpRowBytes(form.width) * rows;
    std::memset(header, 0, sizeof header);
    header[0] = 'B';
    header[1] = 'M';
    mbd::Le32(header + 2, static_cast<std::uint32_t>(kMonoBmpHeaderBytes) + imageSize);
    mbd::Le32(header + 10, static_cast<std::uint32_t>(kMonoBmpHeaderBytes));
    mbd::Le32(header + 14, 40);
    mbd::Le32(header + 18, static_cast<std::uint32_t>(form.width));
    mbd::Le32(header + 22, form.topDown ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(rows)) : rows);
    mbd::Le16(header + 26, 1);
    mbd::Le16(header + 28, 1);
    mbd::Le32(header + 34, imageSize);
    mbd::Le32(header + 38, static_cast<std::uint32_t>(form.pixelsPerMetre));
    mbd::Le32(header + 42, static_cast<std::uint32_t>(form.pixelsPerMetre));
    mbd::Le32(header + 46, form.coloursUsed);
    mbd::Le32(header + 50, form.coloursImportant);
    for (int i = 0; i < 2; ++i) mbd::Le32(header + 54 + 4 * i, form.palette[i] & 0xFFFFFF);
}

int MonoBmpWrite(int fd, const MonoBmpForm& form, const MonoBmpRows& source) {
    std::uint8_t header[kMonoBmpHeaderBytes];
    MonoBmpHeader(form, header);
    const std::uint32_t fileRow = form.width > 0 ? MonoBmpRowBytes(form.width) : 0;
    // Rows stored top first as the file holds them go out with the header in
    // one gather write: a printed bitmap is one system call, not two.
    if (form.rows > 0 && form.topDown && source.rows != nullptr && fileRow > 0 && mbd::Straight(source, fileRow)) {
        iovec pieces[2] = {{header, sizeof header},
                           {const_cast<std::uint8_t*>(source.rows), static_cast<std::size_t>(form.rows) * fileRow}};
        return WriteAllVector(fd, pieces, 2);
    }
    if (const int written = WriteAll(fd, header, sizeof header); written != 0) return written;
    if (form.rows <= 0) return 0;
    if (source.rows == nullptr || form.width <= 0) return -EINVAL;
    const auto stride = static_cast<std::ptrdiff_t>(source.stride);
    if (form.topDown) return mbd::RowsWrite(fd, fileRow, source, form.rows, stride, form.width);
    MonoBmpRows last = source;
    last.rows = source.rows + static_cast<std::ptrdiff_t>(form.rows - 1) * stride;
    return mbd::RowsWrite(fd, fileRow, last, form.rows, -stride, form.width);
}

int MonoBmpHeaderWrite(int fd, const MonoBmpForm& form) {
    std::uint8_t header[kMonoBmpHeaderBytes];
    MonoBmpHeader(form, header);
    if (::lseek(fd, 0, SEEK_SET) < 0) return -errno;
    return WriteAll(fd, header, sizeof header);
}

}  // namespace kov::imaging
