// The output of one print request on one printer, from the engine's bands
// to the printed-bitmap files: the sink the engine opens on the printer when
// a request begins and ends with its commit or its discard.
//
// The sink owns what the request adds to the printer: the rows it leaves in
// the band memory, the folder its bitmap files go to and the files of the
// parts it ends. Bands and part ends go to the printer as they come (a
// printer whose back-end waits for no device, the virtual printer, writes
// them on the caller's thread: the back-end record's commandsInPlace); the
// files of the parts wait beside their names. Commit moves them into place;
// Discard drops them and the rows the request left in the band memory, so
// that a refused request, or one whose printer printed nothing, leaves no
// file and nothing for the next request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/folders/beneath.h"
#include "printcore/device/kovlineprn.h"

struct KovLinePrnPrinter;  // the printer record (kovlineprn_backend.h)

// How a part ends: the ticket's flush, or the label's print (fed back first
// when the label is reversed).
enum class KovLinePrnPartKind : std::uint8_t { Ticket = 1, Label = 2 };

class KovLinePrnSink {
public:
    // Opens the sink of a request on the printer of handle, its files in
    // folder (empty: none; null: the library's folder, KovLinePrnBmpPathSet):
    // null for an unknown or closed handle.
    static std::unique_ptr<KovLinePrnSink> Open(int handle, const char* folder);
    KovLinePrnSink(const KovLinePrnSink&) = delete;
    KovLinePrnSink& operator=(const KovLinePrnSink&) = delete;
    // A sink neither committed nor discarded discards.
    ~KovLinePrnSink();

    // A band of size bytes, bytesPerLine to a row, to the printer's buffer
    // (KovLinePrnWriteToPrinterBuffer): its result, negative when it failed.
    int Band(int size, const std::uint8_t* rows, int bytesPerLine);
    // Ends the part the printer collected, its file named name (null or
    // empty: numbered files) in folder (null: the request's), where the
    // later bands' files go too:
    // a ticket by KovLinePrnFlush, a label by KovLinePrnLabelEx (feedFirst 1:
    // fed back first). The library's result. checkedFolder: that folder as
    // the caller opened it beneath the dump folder to check it, which the
    // part's files are then written into (none: they open it themselves).
    int PartEnd(KovLinePrnPartKind kind, int feedFirst, const char* folder, const char* name,
                kov::BeneathFd checkedFolder = kov::BeneathFd());
    // The request printed: the files of its parts go into place (numbered
    // ones take their numbers now). 0, or -10 when one could not.
    int Commit();
    // The request printed nothing: the files of its parts go, and so do the
    // rows it left in the band memory (a transaction keeps what earlier
    // requests collected); on a printer that prints only into its files the
    // band count goes back to where the request found it.
    void Discard();
    // Why the first of the request's files that failed did: "<file>: <why>"
    // ("No space left on device"); empty when none failed.
    std::string FailureCause() const;

private:
    KovLinePrnSink(std::shared_ptr<KovLinePrnPrinter> rec, int handle) : rec_(std::move(rec)), handle_(handle) {}
    // What the request found in the printer's buffer: its orders, where the
    // last one started and ended, the write position, the orders gone so far, the output
    // pending of a back-end that keeps it itself, and the band count.
    struct Found {
        std::size_t orders = 0;
        std::uint8_t* lastStart = nullptr;
        std::uint8_t* lastEnd = nullptr;
        std::uint8_t* writePos = nullptr;
        std::uint64_t ordersGone = 0;
        bool pending = false;
        std::uint32_t bandCount = 0;
    };
    void OutputRestore();

    std::shared_ptr<KovLinePrnPrinter> rec_;
    int handle_ = 0;
    Found found_;
    bool ended_ = false;
};
