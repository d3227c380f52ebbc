// libGeBERenderer.so: our own stand-in for GeBE's renderer library
// ("GeBERenderer.dll"). Its printer buffer is the rows unchanged (bytes per
// line x rows), kept per calling thread until it is copied.
// A simulator: it includes no system code.
#pragma once

#include <cstdint>

extern "C" {
// Renders rows of bytesPerLine bytes (widthDots = bytesPerLine x 8): the
// printer buffer's size, negative for bad arguments.
int GeBERendererGeneratePrinterBufferFrom1BitBitmapBuffer(int bytesPerLine, const std::uint8_t* rows, int widthDots,
                                                          int rowCount, int mode);
// Copies the printer buffer: its size, negative when size is too small or nothing was rendered.
int GeBERendererCopyPrinterBuffer(std::uint8_t* destination, int size);
}
