// The printed-bitmap files: every back-end writes each printed band as a
// monochrome BMP file into the bitmap folder when one is set.
//
// Files are written only into the folder given to KovLinePrnBmpFolderSet,
// and only below KOV_DUMP_DIR (a relative folder lies in it): each file is
// opened beneath the dump folder when it is written (platform/folders,
// OpenBeneath), so a ".." part, a link at any component, a FIFO or device,
// or a folder outside is refused with a printer log line and -10. Missing
// folders below the dump folder are made (0750); files are created with mode
// 0640. A file is written beside its name and moved into place when
// complete. A numbered file ("prn%03d_%04d.bmp") never replaces anything: a
// printer's numbers start past the highest number of its printer id in the
// folder, and a name that is taken when the file is moved into place
// (another printer of the id, another process) is skipped for the next
// number (renameat2 RENAME_NOREPLACE). Numbers go on past 9999 with more
// digits ("prn100_10000.bmp"). A file under a name of the caller's own (a
// print-to-file name) replaces what the name holds only when it is a BMP
// file already; a hard link under the name is replaced and the file it
// shares is kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "printcore/device/kovlineprn.h"

// Sets the bitmap folder: none empties it (no files) and gives 0; 496
// characters or more empty it and give -10.
int KovLinePrnBmpFolderSet(const char* folder);
// The folder text (a buffer of 496 bytes; handed to an adapter library).
const char* KovLinePrnBmpFolderGet();

struct KovLinePrnBmpParts;

// One printed-bitmap file to write.
struct KovLinePrnBmpJob {
    const std::uint8_t* data = nullptr;  // first byte of the first line; null: nothing to write
    int lines = 0;
    int bytesPerLine = 0;
    int pixelsPerMetre = 8000;
    std::string path;  // as the folder and name give it
    // A numbered file: the printer's numbers (null for a name of the
    // caller's own), the folder and the printer id, for the next number when
    // the name is taken.
    std::shared_ptr<KovLinePrnBmpNumbers> numbers;
    std::string folder;
    int printerId = 0;
    // The parts of the printer that keeps its bitmaps by part (null: the
    // file is written at once).
    KovLinePrnBmpParts* parts = nullptr;
};

// Fills a job for the lines [first, end) of a record's printer: an empty
// folder (or no record or job) clears the job and gives 0. The file name is
// the given one or "prn%03d_%04d.bmp" (printer id, and the band count or the
// printer's next number in the folder, whichever is higher; the number is
// taken); a name that is not one file name (holding "/", "\" or "..")
// gives -10.
int KovLinePrnBmpJobInit(const KovLinePrnPrinter* rec, const char* fileName, int bytesPerLine, const std::uint8_t* first,
                         const std::uint8_t* end, KovLinePrnBmpJob* job);
// Writes the job's BMP file: 0, or -10 when it cannot be written or its path
// is refused. A job without data writes nothing and gives 0. A job of a
// printer that keeps its bitmaps by part is kept with its part instead (0,
// or -10 when it cannot be kept).
int KovLinePrnBmpWrite(const KovLinePrnBmpJob& job);
inline int KovLinePrnBmpWrite(const KovLinePrnBmpJob* job) { return job != nullptr ? KovLinePrnBmpWrite(*job) : 0; }

// ---- bitmaps kept by part ----------------------------------------------------------------
//
// A printer whose bitmaps are kept by part (the engine asks for it with
// KovLinePrnBitmapPartsKeep) writes no file while a part is printed: the
// bands of the part (those its band memory sent early, and the last one of
// the flush) are kept, in order, and written when the part ends with its
// flush. A part with a file name is one file under that name, holding every
// row of the part; a part without one is a file for each band, under the
// numbered name the band was given. Kept rows lie in memory up to 4 MiB, the
// rest in a temporary file without a name (KOV_TEMP_DIR).

// Starts keeping the printer's bitmaps by part (nothing when it does already).
void KovLinePrnBmpPartsStart(KovLinePrnPrinter* rec);
// Ends the part with the flush of this name (null or empty: each band under
// its own number): its files are written now, or, while the asynchronous
// write of the flush still sends, once it has ended (KovLinePrnBmpPartsSettle).
// 0, or -10 when a file could not be written or the name is refused (with a
// printer log line naming the file).
int KovLinePrnBmpPartEnd(KovLinePrnPrinter* rec, const char* bitmapName);
// Ends a part whose end waited for its asynchronous write (called with the
// request mutex held, once that write has ended); nothing when none waits.
void KovLinePrnBmpPartsSettle(KovLinePrnPrinter* rec);
// The pending output of the printer was dropped: the kept bands of the open
// part are dropped with it when the printer's output is only these files
// (they were never printed), else they are written under their numbers
// (they reached the paper).
void KovLinePrnBmpPartDrop(KovLinePrnPrinter* rec, bool filesOnly);

// Size of the BMP file header in front of the rows.
inline constexpr int KOVLINEPRN_BMP_HEADER_SIZE = 62;
