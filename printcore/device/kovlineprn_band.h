// The band output path: the job-order list of the output buffer, the print
// area of a row, and the line printers' band write (rows fitted into the
// band memory, sent as band requests 01 10 when the memory is full or the
// label is flushed, feeds and move-ins sent in order between the bands).
#pragma once

#include <cstdint>

#include "printcore/device/kovlineprn_backend.h"

// ---- job orders ---------------------------------------------------------------------
// 0, or 1 when the order cannot be added.
int KovLinePrnOrderAppend(KovLinePrnOutputBuffer* out, const KovLinePrnOrder& order);
// The last order (it stays in the list); null when the list is empty.
KovLinePrnOrder* KovLinePrnOrderLast(KovLinePrnOutputBuffer* out);
// Copies the first order and, when asked, removes it; an emptied list moves
// the write position back to the band memory start. 0, or 1 when empty.
int KovLinePrnOrderFirst(KovLinePrnOutputBuffer* out, KovLinePrnOrder* order, bool remove);
int KovLinePrnOrdersPending(const KovLinePrnOutputBuffer* out);
void KovLinePrnOrdersClear(KovLinePrnOutputBuffer* out);

// ---- print area ------------------------------------------------------------------------
// A row of L device bytes: left zero bytes, then `copy` source bytes starting
// at source byte `skip`, then right zero bytes; left + copy + right = L.
struct KovLinePrnPrintArea {
    int left = 0;
    int skip = 0;
    int copy = 0;
    int right = 0;
};

// The area of a row of lineBytes device bytes for dataBytes source bytes, from
// the print width and image shift in dots and the alignment (1 left, 2
// centre, 3 right; any other value: left edge, no shift). A negative left
// margin skips that many source bytes and shrinks the copy; a row that would
// run past the line is cut.
KovLinePrnPrintArea KovLinePrnPrintAreaCompute(int lineBytes, int dataBytes, int printWidthDots, int alignment,
                                               int imageShiftDots);
// The area from the parameters of the printer mode: 1 ticket, 2 label, 3
// linerless and, when linerlessLabels, 4 and 5 the linerless-label ones;
// other modes print at the left edge, full width. *shiftDots gets the image
// shift used (when given).
KovLinePrnPrintArea KovLinePrnPrintAreaForMode(const KovLinePrnParams& params, int lineBytes, int dataBytes,
                                               bool linerlessLabels, int* shiftDots = nullptr);
// The line printers' area from the current mode's parameters (1 ticket,
// 2 label, 3 linerless, 4 and 5 linerless label), logged at level 32.
KovLinePrnPrintArea KovLinePrnPrintAreaSetIntern(KovLinePrnPrinter* rec, int lineBytes, int dataBytes);
// Writes one row through the area into dst (lineBytes bytes).
void KovLinePrnRowStore(std::uint8_t* dst, const std::uint8_t* src, const KovLinePrnPrintArea& area);

// Gives the record band memory of 0x30000 zero bytes when it has none and
// hands it to the output buffer: 0, or -10 (size 0) when it cannot be had.
int KovLinePrnBandMemoryAllocate(KovLinePrnPrinter* rec);
// Frees the band memory and resets the output buffer's band pointers and orders.
void KovLinePrnBandMemoryFree(KovLinePrnPrinter* rec);

// ---- rows of a write call ------------------------------------------------------------
// The rows of one write call on their way into the band memory.
struct KovLinePrnRowFeed {
    const std::uint8_t* rows = nullptr;  // null for a flush
    int sourceBytesPerLine = 0;
    int total = 0;   // rows of the call
    int stored = 0;  // rows already in the band memory
};
// Starts a call of size bytes (none: a flush); a repeated call (out.retry)
// starts behind the rows its first run stored.
KovLinePrnRowFeed KovLinePrnRowFeedBegin(KovLinePrnOutputBuffer& out, int size, const std::uint8_t* rows,
                                         int sourceBytesPerLine);
// The print-data order that takes the next rows: the last order when it is
// one, else a new one, started at the write position with headerRoom bytes
// kept in front. Null after the log line "error add new order" or
// "error get working order" (the caller answers -13).
KovLinePrnOrder* KovLinePrnPrintOrderGet(KovLinePrnPrinter* rec, const char* name, int headerRoom);
// Stores rows through the area into the order while they fit (reserve bytes
// stay free at the end of the band memory); true when every row is stored.
bool KovLinePrnRowsStore(KovLinePrnOutputBuffer& out, KovLinePrnOrder& order, KovLinePrnRowFeed& feed, int lineBytes,
                         int reserve, const KovLinePrnPrintArea& area);

// A band write's rows stored by the calling thread, under the request
// mutex (the worker runs no command meanwhile): when every row of the call
// fits behind the last print-data order (or a new one at the write position,
// headerRoom bytes in front) with reserve bytes left, they are stored through
// the area that areaOf gives and true is answered; otherwise nothing is
// touched and false answered, and the worker runs the write (it sends the
// full band first). Asynchronous mode and repeated writes always answer false.
bool KovLinePrnRowsFitInPlace(KovLinePrnPrinter* rec, int size, const std::uint8_t* rows, int sourceBytesPerLine,
                              int headerRoom, int reserve);
bool KovLinePrnRowsStoreInPlace(KovLinePrnPrinter* rec, int size, const std::uint8_t* rows, int sourceBytesPerLine,
                                int headerRoom, int reserve,
                                KovLinePrnPrintArea (*areaOf)(KovLinePrnPrinter* rec, int lineBytes, int dataBytes),
                                const char* name);
// The caller-thread store of the line printers' write slot (its log lines too).
bool KovLinePrnStoreInPlaceIntern(KovLinePrnPrinter* rec, int size, const std::uint8_t* rows, int sourceBytesPerLine);

// The WriteToPrinterBuffer slot of the line printers: with rows, stores
// them (sending full bands early); without rows, sends every order.
// Returns the row bytes of the bands sent, 0, or an error (-9, -13).
int KovLinePrnWriteToPrinterBufferIntern(KovLinePrnPrinter* rec, int size, const std::uint8_t* rows,
                                         int sourceBytesPerLine, const char* bitmapName);

// Decodes the two status bytes s0, s1 of request 01 20 into the status
// record (the paper-sensor comparison of detailed decoding is the
// line-printer back-end's).
void KovLinePrnStatusDecode(KovLinePrnPrinter* rec, const std::uint8_t* s, KovLinePrnStatus* status);
