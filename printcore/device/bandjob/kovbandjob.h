// The band write of the back-ends with a device protocol of their own (R5,
// GeBE, Bixolon): rows are fitted into the band memory as print-data job
// orders and, at the flush or when the memory is full, the orders go out in
// list order: feeds, move-ins, label feeds and cuts through the back-end's
// own slots (with the collect flag cleared meanwhile), print data through
// the back-end's send function.
#pragma once

#include <cstdint>

#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/kovlineprn_band.h"

// What the send function of a print-data order learns about the call.
struct KovBandJobProgress {
    int lineBytes = 0;       // device bytes per row
    bool withRows = false;   // the call brought rows (false: a flush)
    int rowsLeft = 0;        // rows of the call not yet in the band memory
    int rowsLastStored = 0;  // rows that fitted at the last storing of this call
};

struct KovBandJobOps {
    const char* name = nullptr;  // the log name
    // printf formats of the begin line (id, name, size, bytes per line) and
    // of the end line (id, name, result).
    const char* beginFormat = "Pr-ID: %d  %s Begin  size: %d, bytesPerLine: %d\n";
    const char* endFormat = "Pr-ID: %d  %s End. RetCode: %d\n";
    int lineBytes = 0;                  // device bytes per row
    int headerRoom = 0;                 // bytes kept in front of each print-data order
    int reserve = 36;                   // bytes kept free at the end of the band memory
    // The print area of a row (device line bytes, source bytes); the core's
    // unless the printer places rows its own way (GeBE).
    KovLinePrnPrintArea (*area)(KovLinePrnPrinter* rec, int lineBytes, int sourceBytes) = KovLinePrnPrintAreaSetIntern;
    // Sends one print-data order that holds rows: the row bytes sent, or an
    // error (the order then stays for a repeat).
    int (*send)(KovLinePrnPrinter* rec, KovLinePrnOrder& order, const KovBandJobProgress& progress,
                const char* bitmapName) = nullptr;
    // A move-in order reaches nothing and counts 1 (the Bixolon printer).
    bool moveInCountsOnly = false;
};

// The WriteToPrinterBuffer slot on these operations: 0 while rows only wait
// in the band memory, else the sum of what the sent orders gave, or the
// first error (-9, -13, ...). In asynchronous mode the caller is released
// before a flush sends and at the latest at the end.
int KovBandJobWrite(KovLinePrnPrinter* rec, int size, const std::uint8_t* rows, int sourceBytesPerLine,
                    const char* bitmapName, const KovBandJobOps& ops);

// Writes the printed-bitmap file of rows that reached the printer, when a
// bitmap folder is set ("Pr-ID: %d  %s - Error create bitmap\n" on failure).
void KovBandJobBitmapWrite(KovLinePrnPrinter* rec, const char* name, const char* bitmapName, int lineBytes,
                           const std::uint8_t* first, const std::uint8_t* end);

// The SetAsyncMode slot of back-ends whose device needs no command for it:
// the requested asynchronous mode becomes the active one; 1.
int KovLinePrnAsyncModeApply(KovLinePrnPrinter* rec);

// While the output buffer collects, a feed, move-in, label feed or cut
// becomes a job order: 1, or -13 after "Pr-ID: %d  %s. error add new order\n".
int KovBandJobOrderQueue(KovLinePrnPrinter* rec, int kind, int value, const char* name);
inline bool KovBandJobCollecting(const KovLinePrnPrinter* rec) { return rec->output && rec->output->collect == 1; }

// The MotorStopped slot of printers that report the motor in their status
// (GeBE, Bixolon): with an argument (the caller's int) the status is read
// and its motor-running byte stored there; the record's motor flag is
// cleared; 0.
int KovBandJobMotorStopped(KovLinePrnPrinter* rec, int* motorArg,
                           int (*statusGet)(KovLinePrnPrinter*, KovLinePrnStatus*));
// Device bytes per row from the printer kind's dots per line (else its width class).
int KovBandJobLineBytes(const KovLinePrnPrinter* rec);
