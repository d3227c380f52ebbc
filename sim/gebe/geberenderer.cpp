/*
 * Hands a bitmap back unchanged in two calls on the same thread: the first checks the arguments
 * and copies the rows into a thread-local buffer, the second copies that buffer out.
 */
#include "sim/gebe/geberenderer.h"

#include <cstring>
#include <vector>

namespace geberenderer_detail {

thread_local std::vector<std::uint8_t> buffer;
thread_local bool rendered = false;

}  // namespace geberenderer_detail

extern "C" {

int GeBERendererGeneratePrinterBufferFrom1BitBitmapBuffer(int bytesPerLine, const std::uint8_t* rows, int widthDots,
                                                          int rowCount, int mode) {
    using namespace geberenderer_detail;
    // Cleared before the checks, so a rejected call also makes an earlier result unavailable to
    // the copy function.
    rendered = false;
    if (rows == nullptr || bytesPerLine <= 0 || rowCount <= 0 || widthDots != bytesPerLine * 8 || mode != 1) return -1;
    buffer.assign(rows, rows + static_cast<std::size_t>(bytesPerLine) * static_cast<std::size_t>(rowCount));
    rendered = true;
    return static_cast<int>(buffer.size());
}

int GeBERendererCopyPrinterBuffer(std::uint8_t* destination, int size) {
    using namespace geberenderer_detail;
    if (!rendered || destination == nullptr || size < static_cast<int>(buffer.size())) return -1;
    // The buffer stays after this, so the same result can be fetched again.
    std::memcpy(destination, buffer.data(), buffer.size());
    return static_cast<int>(buffer.size());
}
}
