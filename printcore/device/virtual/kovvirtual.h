// The virtual printer (printer id 100, "VirtualPrinter_1"): a printer
// without hardware that accepts everything, reports a healthy printer and
// writes each printed job as a monochrome BMP file into the bitmap folder
// (kovlineprn_bmp.h, the files every back-end writes).
#pragma once

#include <cstdint>

#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/kovlineprn_band.h"
#include "printcore/device/kovlineprn_bmp.h"

struct KovLinePrnBackendRecord;

// The back-end record of the virtual printer.
extern const KovLinePrnBackendRecord kKovVirtualBackend;

// The printer id of the virtual printer (what KovLinePrnOpen takes; its record serves it).
enum : int {
    KOVLINEPRN_ID_VIRTUAL = 100,
};

// The bitmap folder the virtual printer prints into: the library's one.
inline int KovVirtualBmpPathSet(const char* folder) { return KovLinePrnBmpFolderSet(folder); }
inline const char* KovVirtualBmpPathGet() { return KovLinePrnBmpFolderGet(); }

// The print area of one virtual row (the parameters of modes 1 to 3; other
// modes print at the left edge, full width).
KovLinePrnPrintArea KovVirtualPrintAreaSet(const KovLinePrnParams& params, int lineBytes, int dataBytes);

// The slots of the virtual printer.
int KovVirtualOpenIntern(KovLinePrnPrinter* rec);
int KovVirtualCloseIntern(KovLinePrnPrinter* rec);
int KovVirtualIdGetIntern(KovLinePrnPrinter* rec);
int KovVirtualSpeedGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out);
int KovVirtualGapBetweenLabelsGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out);
int KovVirtualValueGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out);
int KovVirtualStatusGetIntern(KovLinePrnPrinter* rec, KovLinePrnStatus* out);
int KovVirtualVersionGetIntern(KovLinePrnPrinter* rec, KovLinePrnVersion* out);
int KovVirtualWriteToPrinterBufferIntern(KovLinePrnPrinter* rec, int size, const std::uint8_t* rows, int bytesPerLine,
                                         const char* bitmapName);
