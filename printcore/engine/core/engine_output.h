// The engine's output to its printer: the flush that ends a part (the one
// sequence of folder, file name and flush that every print road takes), and
// the print request, which on a printer that bounds its output holds back
// what it prints until it ends.
//
// A request is the outermost PrintNormal conversion (with the logos and
// cached text it prints) or a page print. On a printer whose back-end record
// bounds its output (PrintcoreRequestOutputBound), with a bitmap folder, the
// request's bands and flushes are held in the instance (at most the bound's
// bytes: the band callback refuses the band that would pass it) and reach
// the printer only when the request ends: a request refused for its bound
// leaves nothing behind, neither a file nor a row in a transaction's buffer.
#pragma once

#include <cstdint>

#include "printcore/engine/core/engine_instance.h"
#include "quarn/qn_string.h"

// The bitmap bytes one print request of the instance may hand to the
// printer: the "maxbitmapbytes" setting when the back-end record of the
// claimed printer says that its output is only bitmap files
// (KovLinePrnOutputBounded) and a bitmap folder is set, else 0 (no bound: a
// real printer's paper is the user's).
std::uint64_t PrintcoreRequestOutputBound(const PrintcoreInstance& instance);

// How a part ends: the ticket's flush, or the label's print (fed back first
// when the label is reversed).
enum class PrintcoreFlushKind : std::uint8_t { Ticket = 1, Label = 2 };

// Ends the part the printer collected: the process-wide bitmap folder is set
// to the folder of the instance's print-to-file path, the part's file name
// taken (PrintcoreConfigCache::NextFileName), and KovLinePrnFlush or
// KovLinePrnLabelEx called with it, traced ("Calling.. KovLinePrnFlush",
// "KovLinePrnFlush done"). The device's result; inside a request that holds
// its output the flush is held with it and 1 is answered.
// The part's file name goes to partName when given (empty without a
// print-to-file name).
int PrintcoreFlushPart(PrintcoreInstance& instance, PrintcoreFlushKind kind, CQnString* partName = nullptr);

// The text of a failed flush of this part: the text of the call that the
// kind made ("error call KovLinePrnFlush" or "error call KovLinePrnLabelEx"),
// followed by why its print-to-file file cannot be written when that is the
// cause.
CQnString PrintcoreFlushFailureText(const PrintcoreInstance& instance, PrintcoreFlushKind kind,
                                    const CQnString& fileName);

// A print request begins (nested ones only count): the bitmap folder is set,
// the printer keeps its bitmaps by part, and the request's bound is taken
// (none while validating).
void PrintcoreRequestBegin(PrintcoreInstance& instance, bool validateOnly);
// The bound of a request that had none comes into force (a print-to-file
// path set inside it): from here on its output is held.
void PrintcoreRequestBoundStart(PrintcoreInstance& instance);
// A request ends (the outermost one acts): when it was refused for its bound
// the held output is dropped; otherwise it reaches the printer now, in
// order. Answers result, or 111 (the text set) when result was 0 and the
// printer refused the held output.
// Failures are reported under function.
std::int32_t PrintcoreRequestEnd(PrintcoreInstance& instance, std::int32_t result, const char* function,
                                 CQnString& errorText);
