// What the normal-mode and page-mode branches of the converter share: one
// conversion (its instance, flags, working copy and the label it builds)
// and the steps both branches take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "printcore/engine/convert/esc_parser.h"
#include "printcore/engine/convert/refusal_place.h"
#include "printcore/engine/core/engine_instance.h"
#include "printcore/engine/label/field_data.h"
#include "quarn/qn_string.h"

class CLabel;
struct LayTextResume;

namespace printcore_convert {

constexpr const char* kConverterFunction = "PrintcorePrintNormal_Internal";
// Feeds of more dots than this are refused: a label is at most this high.
constexpr std::int64_t kMaxFeedDots = 32767;
// Feeds in a row print as white labels of at most this height (the render
// device's last row is not printed: a label of 32767 dots prints 32766).
constexpr std::int64_t kWhiteLabelDots = 16384;
// Complete text lines print in labels of at most this many lines: a label
// is at most 32767 dots high, and lines of up to 320 dots fit 100 times.
constexpr std::size_t kLinesPerLabel = 100;
// The message of a request refused for the bitmap bytes it would write.
constexpr const char* kOutputBoundMessage = PrintcoreRequestOutput::kBoundMessage;

// Field attribute numbers the converter sets (the label model's numbers).
constexpr std::int32_t kAttrRotation = 0;
constexpr std::int32_t kAttrAlignment = 7;
constexpr std::int32_t kAttrAutoSize = 18;
constexpr std::int32_t kAttrAutoLine = 19;
constexpr std::int32_t kAttrBidi = 32;
constexpr std::int32_t kAttrFrame = 100;
constexpr std::int32_t kAttrMeasure = 102;
constexpr std::int32_t kAlignRight = 4;

class Conversion {
public:
    Conversion(std::uint32_t* insthdl, PrintcoreInstance& instance, bool validateOnly, bool* renderToFile,
               CQnString& errorText);
    ~Conversion();
    Conversion(const Conversion&) = delete;
    Conversion& operator=(const Conversion&) = delete;

    // The working copy (C0 80 already folded into NUL bytes).
    void SetData(std::string data) { work_ = std::move(data); }
    // Where the C0 80 pairs of the sent data were folded: refusals name
    // their bytes as sent.
    void SetSentPlaces(PrintcoreSentPlaces places) { places_ = std::move(places); }
    std::int32_t RunNormal();
    std::int32_t RunPageMode();
    // The extended code of a paper-out result (203 or 261), else 0.
    std::int32_t ExtendedCode() const { return extended_; }
    // After a failure: flushes what this call rendered before it (normal
    // mode, not when validating), so that nothing waits for the next call.
    void PrintRendered();
    // After a failure: what the call rendered goes out, unless the request
    // passed its bitmap bound or the printer reported a state that printed
    // nothing (printerState: then the call's output is dropped).
    void EndFailedCall(bool printerState = false);

private:
    // Reports the message under the converter's name and returns code.
    std::int32_t Fail(const CQnString& message, std::int32_t code = OPOS_E_ILLEGAL);

    // ---- what a refusal names (converter_refusals.cpp) ----
    // ": <bytes> at byte <n>" for the bytes [at, at + extent) of the
    // working copy, as sent; empty for the engine's own data.
    CQnString Place(const char* at, std::size_t extent) const;
    // The same for the sequence at `at`, as far as it can be read.
    CQnString PlaceOfSequence(const char* at) const;
    // The same for the break sequence or page-mode call being handled
    // (here_); empty while none is (text).
    CQnString Here() const;
    // The ESC of a text segment that its conversion leaves: a lone ESC, a
    // sequence that cannot be read, a cut, embedded data other than
    // "KOVCPL;"; the segment's start when none is found.
    static const char* StrayEscape(const char* start, std::uint32_t length);

    // ---- normal mode (converter.cpp) ----
    std::int32_t Segment(const char* start, std::uint32_t length, const PrintcoreEscSequence* head,
                         std::uint32_t& used);
    std::int32_t Text(const char* start, std::uint32_t length);
    std::int32_t Bitmap(const PrintcoreEscSequence& s);
    // A stored bitmap (its file or the memory bitmap of its slot), loaded
    // once in a call: the bound's measure and the bitmap's segment share it.
    struct SlotBitmap {
        CKelLayFieldIconData data;
        std::int32_t alignment = -1;
        std::int32_t rows = 0;  // the image's height in dots
        CQnString refused;      // why it cannot print (empty: it can)
    };
    const SlotBitmap& LoadSlotBitmap(unsigned long slot);
    std::int32_t Feed(const PrintcoreEscSequence& s);
    std::int32_t Logo(const PrintcoreEscSequence& s);
    std::int32_t Barcode(const PrintcoreEscSequence& s);
    std::int32_t Embedded(const PrintcoreEscSequence& s, std::uint32_t& used);
    std::int32_t Cut(const PrintcoreEscSequence& s);
    std::int32_t FinishCall();
    // Renders the feeds that waited for the next segment: their rows in
    // white labels of at most kWhiteLabelDots each (not when validating).
    std::int32_t EmitFeeds();
    // Before any work: 106 when the feeds of the data alone would pass the
    // request's bitmap bound.
    std::int32_t CheckOutputBound();
    // Before any work: 106 when the data (or a logo it prints) holds a paper
    // cut and the printer has no cutter, so that nothing of it prints.
    std::int32_t CheckCutter();
    // Converts and prints complete lines (ending in a line feed) as one
    // text label, and as many more of the same text as its rows need (a
    // label holds at most 32767); false from convertedOk when an ESC is left
    // unconverted.
    std::int32_t TextLabel(std::string lines, bool& convertedOk);

    // The segments of the data, each handled in turn; the first failure.
    std::int32_t Segments();
    // Flushes the rendered output (outside a transaction) and ends the
    // pending render: the flush's negative result, 0 when a transaction
    // collects it, 1 when flushed.
    int FlushOutput();
    // 111 with the text of a failed flush (naming the print-to-file part
    // that cannot be written when that is the cause).
    std::int32_t FlushFailed();
    // True when the text, converted as a later call will convert it, keeps
    // an ESC that no sequence accounts for (a lone ESC, a cut). Changes
    // nothing of the instance.
    bool KeepsEscape(const std::string& waiting);
    // Prints the text cache before a break sequence (not when validating):
    // 0, the printer's state met there as this call answers it
    // (StateAnswer), or 106.
    std::int32_t FlushCache();
    // A state of the printer (201, 203, 261) as the call answers it: 114
    // with the extended code 203 or 261 ("out of paper error" traced), 201
    // as itself.
    std::int32_t StateAnswer(std::int32_t state);
    // A new label with field 1 holding the data at the image shift (plus a
    // non-negative alignment); a negative alignment aligns the field.
    std::int32_t LabelWithField(const CKelLayFieldData& data, std::int32_t alignment, const char* addMessage);
    // Every built label: frames, automatic size, render (not when
    // validating), delete. 111 for a failed render; for a barcode label
    // (symbology names it) data its encoder refuses is 106. A text that
    // goes on past the label's end leaves where it stopped in textRest.
    std::int32_t RenderLabel(bool autoSize, const char* symbology = nullptr,
                             std::shared_ptr<const LayTextResume>* textRest = nullptr);
    // The messages of a barcode sequence without data and of a bar too high.
    static CQnString EmptyBarcodeMessage(const PrintcoreEscSequence& s);
    static CQnString TooHighMessage(const PrintcoreBarcodeRequest& request);

    // ---- shared by both branches ----
    // The dots of a feed sequence: # lines, or # times the lines to the
    // cutter; the query's failure, or 106 "feed sequence too long".
    std::int32_t FeedDots(const PrintcoreEscSequence& s, std::int64_t& dots, std::int64_t& perLabel);
    // Builds a blank label of the given height and renders it at once.
    std::int32_t RenderWhite(std::int32_t height, const char* suppressedMessage);
    // Field attribute 7 for the alignments -1 (left), -2 (centre), -3 (right).
    static void ApplyAlignment(CLabel& label, std::int32_t fieldId, std::int32_t alignment);

    // ---- page mode (page_mode.cpp) ----
    std::int32_t PageBitmap(std::uint32_t fieldId, const PrintcoreEscSequence& s, const char* start);
    std::int32_t PageBarcode(std::uint32_t fieldId, const PrintcoreEscSequence& s);
    std::int32_t PageEmbedded(bool hasField, std::uint32_t fieldId, const PrintcoreEscSequence& s);
    std::int32_t PageFieldOptions(std::uint32_t fieldId, const CQnString& options);
    std::int32_t PageLayoutOptions(const CQnString& options);
    std::int32_t PageText(std::uint32_t fieldId, const char* text, std::uint32_t length);
    // The byte after embedded or barcode data must be the NUL of C0 80.
    bool NulFollows(const PrintcoreEscSequence& s) const;

    std::uint32_t* h_;
    PrintcoreInstance& r_;
    bool validateOnly_;
    bool* renderToFile_;
    CQnString& errorText_;
    std::string work_;
    PrintcoreSentPlaces places_;
    // The break sequence (or page-mode call) being handled, for Here().
    const char* here_ = nullptr;
    std::uint32_t hereLength_ = 0;
    std::unique_ptr<CLabel> label_;
    std::int32_t extended_ = 0;
    bool flushed_ = false;  // the output of this call was flushed
    CQnString flushedPart_;  // the file name of the part flushed last
    // Rows of line and unit feeds that wait for the next segment: feeds in a
    // row become one white label (or as few as their height allows).
    std::int64_t pendingFeedDots_ = 0;
    std::map<unsigned long, std::unique_ptr<SlotBitmap>> slotBitmaps_;
};

// Marks the logo an instance is printing, so that a logo reached again
// while it prints (directly or through the other logo) is refused.
class LogoGuard {
public:
    LogoGuard(std::uint32_t instance, int which);
    ~LogoGuard();
    LogoGuard(const LogoGuard&) = delete;
    LogoGuard& operator=(const LogoGuard&) = delete;
    static bool Active(std::uint32_t instance, int which);

private:
    std::uint32_t instance_;
    int which_;
};

// Every "^" of a text doubled: without the text extensions a caret prints
// as a caret and never opens markup.
void DoubleCarets(std::string& text);

// True for a path that resolves to a regular file (a FIFO or device would
// block the read, a folder is no image).
bool PrintcoreIsRegularFile(const char* path);

}  // namespace printcore_convert
