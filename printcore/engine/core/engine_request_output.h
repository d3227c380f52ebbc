// The output of one print request: everything between the engine's render
// and its printer. A request is the outermost PrintNormal conversion (with
// the logos and cached text it prints), a page print or the end of a
// transaction; its output object lives in the instance and is handed to every
// render of the instance as the band callback's value, so a band reaches it
// without a lookup.
//
// The request writes through one sink of its printer (KovLinePrnSink,
// printcore/device/kovlineprn_sink.h), opened when it begins: each band goes
// to the printer as it is drawn, each part ends through the sink, and the
// request ends with the sink's commit, which puts the files of its parts in
// place, or its discard. A request refused for its bound (a printer whose
// output is only its bitmap files, Bound), one whose band or part the
// printer refused, a page whose render failed and one whose printer
// reported that it printed nothing (out of paper, no label, cover open) are
// discarded: they leave no file and nothing in the printer's buffer,
// neither for the next request nor in a transaction.
//
// Every part of every print road ends here too (FlushPart): the one sequence
// of folder, file name and flush.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kel/base/kel_types.h"
#include "platform/folders/beneath.h"
#include "printcore/device/kovlineprn_sink.h"
#include "quarn/qn_string.h"

struct PrintcoreInstance;
struct TYlayHdr;
struct TYlayBand;

// How a part ends: the ticket's flush, or the label's print (fed back first
// when the label is reversed).
using PrintcoreFlushKind = KovLinePrnPartKind;

class PrintcoreRequestOutput {
public:
    explicit PrintcoreRequestOutput(PrintcoreInstance& instance);
    ~PrintcoreRequestOutput();
    PrintcoreRequestOutput(const PrintcoreRequestOutput&) = delete;
    PrintcoreRequestOutput& operator=(const PrintcoreRequestOutput&) = delete;

    // ---- the request ----------------------------------------------------------------
    // A request begins (nested ones only count): the printer's sink opens
    // with the instance's bitmap folder (none while validating), and the
    // request's bound is taken (none while validating).
    void Begin(bool validateOnly);
    // The bound of a request that had none comes into force (a print-to-file
    // path set inside it).
    void BoundStart();
    // A request ends (the outermost one acts): the sink discards what the
    // request wrote when it was refused for its bound, when the printer
    // refused a band or a part of a bounded request, when Discard was asked,
    // or when result says the printer printed nothing (114, 201, 203, 261);
    // otherwise it commits. Answers result, or 111 (the text set, reported
    // under function) when result was 0 and the printer refused a band or a
    // part of the bounded request, or the files of a printer that prints
    // only into them could not be put in place.
    std::int32_t End(std::int32_t result, const char* function, CQnString& errorText);
    // True between the outermost Begin and its End.
    bool InRequest() const { return depth_ != 0; }
    // The request prints nothing (a page whose render failed): what it wrote
    // is discarded when it ends.
    void Discard();
    // Back to no request (the instance reset): what a request wrote is discarded.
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
    // bound with what it wrote already; bytes gets that sum.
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
    // counts the band's rows at the printer's bytes per row and refuses the
    // band that would pass the bound (111). Hands (bottom - top) x rowBytes
    // bytes from the band's first row to the sink, without copying: 111 when
    // the printer refuses them, but in a bounded request 0, the request
    // answering at its end and its later bands going nowhere. Outside a
    // request the band goes through a sink of its own.
    KelErr Band(const TYlayBand* band);

    // ---- the flush of a part --------------------------------------------------------
    // Ends the part the printer collected through the sink: the folder of
    // the instance's print-to-file path (or its bitmap folder), the part's
    // file name taken (PrintcoreConfigCache::NextFileName), and the sink's
    // part end with them (KovLinePrnFlush or KovLinePrnLabelEx), traced
    // ("Calling.. KovLinePrnFlush", "KovLinePrnFlush done"). The device's
    // result; in a bounded request 1, the request answering at its end for a
    // part that failed (after a refused band or part nothing more goes to
    // the printer). Outside a request the part goes through a sink of its
    // own, committed at once.
    // The part's file name goes to partName when given (empty without a
    // print-to-file name).
    int FlushPart(PrintcoreFlushKind kind, CQnString* partName = nullptr);
    // The text of a failed flush of this part: the text of the call that the
    // kind made ("error call KovLinePrnFlush" or "error call
    // KovLinePrnLabelEx"), followed by why its print-to-file file cannot be
    // written when that is the cause.
    // Without a file name, a printer that prints only into bitmap files
    // names its bitmap folder and why it cannot be written, when that is
    // the cause. Else the file that failed to be written and why, as the
    // sink told it ("error call KovLinePrnFlush: <file>: No space left on
    // device").
    CQnString FlushFailureText(PrintcoreFlushKind kind, const CQnString& fileName) const;
    // Why the printer's output cannot be written: for a printer that prints
    // only into bitmap files (KovLinePrnOutputBounded), its bitmap folder's
    // refusal (PrintcoreConfigCache::FolderRefusal), else 0. Such a flush
    // fails without reaching the printer and drops the part. The folder as
    // the check opened it goes to opened, when one is given and it exists.
    int FolderRefusal(CQnString& folder, kov::BeneathFd* opened = nullptr) const;

private:
    // The folder the request's files go to: the folder of the instance's
    // print-to-file path or its bitmap folder; null (the library's folder)
    // before the configuration is loaded.
    const char* FolderOfInstance(CQnString& folder) const;
    int PartEnd(KovLinePrnSink& sink, PrintcoreFlushKind kind, int feedFirst, const char* folder, const char* name,
                kov::BeneathFd checkedFolder) const;
    // The printer refused a band or a part of a bounded request: it prints
    // nothing, and its end answers with the first such text.
    void Failed(const CQnString& text);

    PrintcoreInstance& r_;
    std::unique_ptr<KovLinePrnSink> sink_;  // the request's (none while validating)
    std::uint64_t bound_ = 0;   // the bitmap bytes the request may hand over (0: no bound)
    std::uint64_t bytes_ = 0;   // the bytes it handed over so far
    bool refused_ = false;
    bool failed_ = false;       // the request prints nothing: Failed or Discard
    CQnString failure_;         // what its end answers for (Failed)
    std::uint32_t depth_ = 0;   // requests begun and not ended (nested: logo, cache)
    PrintcoreFlushKind lastKind_ = PrintcoreFlushKind::Ticket;  // the request's last part
    CQnString lastName_;
    std::string fileCause_;     // why a file of the request's last failed flush or commit failed (the sink's)
};

// The band callback of every render: value is the CallbackValue of the
// output object of the instance that renders (the render was handed it), so
// the band goes to that object's Band without a lookup. 111 for value 0.
KelErr PrintcoreWriteToPrinterBuffer(TYlayHdr* context, std::uintptr_t value, const TYlayBand* band);
