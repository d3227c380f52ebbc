// The printed-bitmap files: every back-end writes what it printed as
// monochrome BMP files into the bitmap folder when one is set, each printer
// through the bitmap state of its record (KovLinePrnBitmaps).
//
// Files are written only into the bitmap folder, and only below
// KOV_DUMP_DIR (a relative folder lies in it): the folder is opened beneath
// the dump folder when a file is begun (platform/folders, OpenBeneath), so a
// ".." part, a link at any component, a FIFO or device, or a folder outside
// is refused with a printer log line and -10. Missing folders below the dump
// folder are made (0750); files are created with mode 0640. A file is
// written under a hidden name beside its name and moved into place when its
// part printed. A numbered file ("prn%03d_%04d.bmp") never replaces
// anything: a printer's numbers start past the highest number of its printer
// id in the folder, and a name that is taken when the file is moved into
// place (another printer of the id, another process) is skipped for the next
// number (renameat2 RENAME_NOREPLACE). Numbers go on past 9999 with more
// digits ("prn100_10000.bmp"). A file under a name of the caller's own (a
// print-to-file name) replaces what the name holds only when it is a BMP
// file already; a hard link under the name is replaced and the file it
// shares is kept. The rows are encoded by the one 1-bit BMP writer
// (platform/imaging mono_bmp.h).
//
// What a printer prints comes in chunks: each band sent (for the virtual
// printer each band memory it fills) is written at once as a complete file
// under a hidden name, the band memory being reused. A part (what one flush
// prints) is its chunks: with a file name one file holding every row of the
// part, without one a numbered file for each chunk. Three ways of keeping
// them:
// - placed at once: each chunk goes into place when it is written (the
//   library used on its own);
// - kept by part (KovLinePrnBitmapPartsKeep): a part's files go into place
//   when its flush ends it;
// - in a request (a sink is open, kovlineprn_sink.h): the files of the
//   parts it ends wait for its commit and go with its discard, so that a
//   refused request, or one whose printer did not print, leaves none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/folders/beneath.h"
#include "platform/imaging/mono_bmp.h"
#include "printcore/device/kovlineprn_backend.h"

// The library's bitmap folder (KovLinePrnBmpPathSet, KovVirtualBmpPathSet):
// where a printer's files go while no request names a folder of its own.
// None empties it (no files) and gives 0; 496 characters or more empty it
// and give -10.
int KovLinePrnBmpFolderSet(const char* folder);
// The folder text (a buffer of 496 bytes; handed to an adapter library).
const char* KovLinePrnBmpFolderGet();

// The bitmap state of one printer record (kovlineprn_bmp.cpp).
struct KovLinePrnBitmaps;
std::shared_ptr<KovLinePrnBitmaps> KovLinePrnBitmapsMake();

// One band that reached the printer, written as a chunk of its part.
struct KovLinePrnBmpJob {
    const std::uint8_t* data = nullptr;  // first byte of the first line; null: nothing to write
    int lines = 0;
    int bytesPerLine = 0;
    int pixelsPerMetre = 8000;
    std::string path;  // as the folder and name give it (a numbered name as the next number would give it)
    std::string name;  // the file name given, empty for a numbered file
    std::string folder;
    int printerId = 0;
    std::uint32_t bandCount = 0;  // the band count when it was sent: its number is at least that
    std::shared_ptr<KovLinePrnBitmaps> bitmaps;  // the printer's
};

// Fills a job for the lines [first, end) of a record's printer: an empty
// folder (or no record or job) clears the job and gives 0. The file name is
// the given one or "prn%03d_%04d.bmp" (printer id, and the band count or the
// printer's next number in the folder, whichever is higher; the number is
// taken when the file goes into place); a name that is not one file name
// (holding "/", "\" or "..") gives -10.
int KovLinePrnBmpJobInit(const KovLinePrnPrinter* rec, const char* fileName, int bytesPerLine, const std::uint8_t* first,
                         const std::uint8_t* end, KovLinePrnBmpJob* job);
// Writes the job's rows as a chunk of the printer's part (placed at once,
// kept by part or with the request, as the printer keeps them): 0, or -10
// when they cannot be written or the path is refused. A job without data
// writes nothing and gives 0.
int KovLinePrnBmpWrite(const KovLinePrnBmpJob& job);
inline int KovLinePrnBmpWrite(const KovLinePrnBmpJob* job) { return job != nullptr ? KovLinePrnBmpWrite(*job) : 0; }

// ---- parts ------------------------------------------------------------------------------------
// Starts keeping the printer's bitmaps by part (nothing when it does already).
void KovLinePrnBmpPartsStart(KovLinePrnPrinter* rec);
// Ends the part with the flush of this name (null or empty: each chunk under
// its own number): its files are written now, or, while the asynchronous
// write of the flush still sends, once it has ended (KovLinePrnBmpPartsSettle).
// 0, or -10 when a file could not be written or the name is refused (with a
// printer log line naming the file).
int KovLinePrnBmpPartEnd(KovLinePrnPrinter* rec, const char* bitmapName);
// Ends a part whose end waited for its asynchronous write (called with the
// request mutex held, once that write has ended); nothing when none waits.
void KovLinePrnBmpPartsSettle(KovLinePrnPrinter* rec);
// The pending output of the printer was dropped: the chunks of the open part
// are dropped with it when the printer's output is only these files (they
// were never printed), else they end the part under their numbers (they
// reached the paper).
void KovLinePrnBmpPartDrop(KovLinePrnPrinter* rec, bool filesOnly);

// ---- a request's files (request mutex held) ---------------------------------------------------
// A request begins on the printer: its folder holds until it ends or
// another is set (empty: no files; null: the library's folder), and the
// files of the parts it ends wait for it.
void KovLinePrnBmpRequestBegin(KovLinePrnPrinter* rec, const char* folder);
// The folder of the running request's next chunks and named parts (a
// print-to-file path set inside it); null keeps the one it has.
void KovLinePrnBmpRequestFolderSet(KovLinePrnPrinter* rec, const char* folder);
// The request printed: the files of its parts go into place (numbered ones
// take their numbers now). 0, or -10 when one could not.
int KovLinePrnBmpRequestCommit(KovLinePrnPrinter* rec);
// The folder the next part end writes its files into, as the caller opened
// it beneath the dump folder to check it (folder: its text as the part's
// chunks name it); a chunk or part of another folder opens its own. Null or
// a refused descriptor: none, each file opens its folder.
void KovLinePrnBmpFolderChecked(KovLinePrnPrinter* rec, const char* folder, kov::BeneathFd opened);
// Why the first file that failed since the request began did: "<file>:
// <why>" (the folders' refusal, else the system's words, "No space left on
// device"); empty when none failed.
std::string KovLinePrnBmpFailure(KovLinePrnPrinter* rec);
// The rows the printer held when the request began went out with the first
// chunk the request added to the open part (a band memory that filled):
// reads the first rows of it, bytesPerLine each, into into. False when they
// cannot be had (no file, or a part dropped meanwhile).
bool KovLinePrnBmpRequestRowsBack(KovLinePrnPrinter* rec, std::uint8_t* into, int rows, int bytesPerLine);
// The request printed nothing: the files of its parts and the chunks it
// added to the open part are dropped; the open part's earlier chunks stay.
void KovLinePrnBmpRequestDiscard(KovLinePrnPrinter* rec);
