// The output of one print request: everything between the engine's render
// and its printer. A request is the outermost PrintNormal conversion (with
// the logos and cached text it prints) or a page print; its output object
// lives in the instance and is handed to every render of the instance as the
// band callback's value, so a band reaches it without a lookup.
//
// On a printer whose back-end record bounds its output (Bound), with a
// bitmap folder, the request's bands and flushes are held here (at most the
// bound's bytes: the band sink refuses the band that would pass it) and reach
// the printer only when the request ends: a request refused for its bound
// leaves nothing behind, neither a file nor a row in a transaction's buffer.
// Without a bound each band goes to the printer as it is drawn.
//
// Every part of every print road ends here too (FlushPart): the one sequence
// of folder, file name and flush.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kel/base/kel_types.h"
#include "quarn/qn_string.h"

struct PrintcoreInstance;
struct TYlayHdr;
struct TYlayBand;

// How a part ends: the ticket's flush, or the label's print (fed back first
// when the label is reversed).
enum class PrintcoreFlushKind : std::uint8_t { Ticket = 1, Label = 2 };

class PrintcoreRequestOutput {
public:
    explicit PrintcoreRequestOutput(PrintcoreInstance& instance) : r_(instance) {}
    PrintcoreRequestOutput(const PrintcoreRequestOutput&) = delete;
    PrintcoreRequestOutput& operator=(const PrintcoreRequestOutput&) = delete;

    // ---- the request ----------------------------------------------------------------
    // A request begins (nested ones only count): the bitmap folder is set,
    // the printer keeps its bitmaps by part, and the request's bound is taken
    // (none while validating).
    void Begin(bool validateOnly);
    // The bound of a request that had none comes into force (a print-to-file
    // path set inside it): from here on its output is held.
    void BoundStart();
    // A request ends (the outermost one acts): when it was refused for its
    // bound the held output is dropped; otherwise it reaches the printer now,
    // in order. Answers result, or 111 (the text set, reported under
    // function) when result was 0 and the printer refused the held output.
    std::int32_t End(std::int32_t result, const char* function, CQnString& errorText);
    // True between the outermost Begin and its End.
    bool InRequest() const { return depth_ != 0; }
    // Drops what the request holds (a page whose render failed).
    void DropHeld();
    // Back to no request (the instance reset).
    void Reset();

    // ---- the bound ------------------------------------------------------------------
    // The bitmap bytes one request of the instance may hand to the printer:
    // the "maxbitmapbytes" setting when the back-end record of the claimed
    // printer says that its output is only bitmap files
    // (KovLinePrnOutputBounded) and a bitmap folder is set, else 0 (no bound:
    // a real printer's paper is the user's).
    std::uint64_t BoundOfPrinter() const;
    // The bound of the running request (0: none).
    std::uint64_t Bound() const { return bound_; }
    // A band, or the rows known ahead, passed the bound: the request prints nothing.
    bool Refused() const { return refused_; }
    // Rows that the request will print whatever renders (its feeds and stored
    // bitmaps): false, and the request refused, when they alone pass the
    // bound with what it holds already; bytes gets that sum.
    bool AheadFits(std::uint64_t rows, std::uint64_t& bytes);
    // What a request refused for its bound is told, and RefusalText: the
    // text followed by " (<bound> bytes)".
    static constexpr const char* kBoundMessage = "the bitmaps of the request would pass maxbitmapbytes";
    CQnString RefusalText() const;

    // ---- the band sink --------------------------------------------------------------
    // The value a render hands to PrintcoreWriteToPrinterBuffer with each band.
    std::uintptr_t CallbackValue() { return reinterpret_cast<std::uintptr_t>(this); }
    // Marks the instance's output written; drops the band in a dry-run pass
    // that does not force output; skips an empty band. In a bounded request
    // counts the band's rows at the printer's bytes per row, refuses the band
    // that would pass the bound (111) and holds the others; otherwise appends
    // (bottom - top) x rowBytes bytes from the band's first row to the
    // printer's buffer, without copying (111 when that fails).
    KelErr Band(const TYlayBand* band);

    // ---- the flush of a part --------------------------------------------------------
    // Ends the part the printer collected: the process-wide bitmap folder is
    // set to the folder of the instance's print-to-file path, the part's file
    // name taken (PrintcoreConfigCache::NextFileName), and KovLinePrnFlush or
    // KovLinePrnLabelEx called with it, traced ("Calling.. KovLinePrnFlush",
    // "KovLinePrnFlush done"). The device's result; inside a request that
    // holds its output the flush is held with it and 1 is answered.
    // The part's file name goes to partName when given (empty without a
    // print-to-file name).
    int FlushPart(PrintcoreFlushKind kind, CQnString* partName = nullptr);
    // The text of a failed flush of this part: the text of the call that the
    // kind made ("error call KovLinePrnFlush" or "error call
    // KovLinePrnLabelEx"), followed by why its print-to-file file cannot be
    // written when that is the cause.
    // Without a file name, a printer that prints only into bitmap files
    // names its bitmap folder and why it cannot be written, when that is
    // the cause.
    CQnString FlushFailureText(PrintcoreFlushKind kind, const CQnString& fileName) const;
    // Why the printer's output cannot be written: for a printer that prints
    // only into bitmap files (KovLinePrnOutputBounded), its bitmap folder's
    // refusal (PrintcoreConfigCache::FolderRefusal), else 0. Such a flush
    // fails without reaching the printer and drops the part.
    int FolderRefusal(CQnString& folder) const;

private:
    // One step of the held output: a band (its rows, rowBytes each) or a
    // flush (flush != 0: 1 ticket, 2 label) with the bitmap folder it sets
    // (when setFolder) and the part's file name.
    struct Step {
        std::vector<std::uint8_t> rows;
        int rowBytes = 0;
        std::uint8_t flush = 0;
        std::uint8_t feedFirst = 0;
        bool setFolder = false;
        std::string folder, name;
    };
    int FlushNow(PrintcoreFlushKind kind, int feedFirst, bool setFolder, const char* folder, const char* name) const;
    // Hands the held steps to the printer in order: empty, or the text of the
    // step the printer refused (what it held then is dropped).
    CQnString Replay(const std::vector<Step>& steps) const;
    void ClearHeld();

    PrintcoreInstance& r_;
    std::uint64_t bound_ = 0;   // the bitmap bytes the request may hand over (0: no bound)
    std::uint64_t bytes_ = 0;   // the bytes it handed over so far
    bool refused_ = false;
    std::uint32_t depth_ = 0;   // requests begun and not ended (nested: logo, cache)
    std::vector<Step> held_;    // what a bounded request holds back until it ends
};

// The band callback of every render: value is the CallbackValue of the
// output object of the instance that renders (the render was handed it), so
// the band goes to that object's Band without a lookup. 111 for value 0.
KelErr PrintcoreWriteToPrinterBuffer(TYlayHdr* context, std::uintptr_t value, const TYlayBand* band);
