#include "printcore/engine/convert/converter.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kel/code/code.h"
#include "kel/lay/lay_text.h"
#include "printcore/device/kovlineprn.h"
#include "printcore/engine/convert/barcode_request.h"
#include "printcore/engine/convert/converter_internal.h"
#include "printcore/engine/convert/font_state.h"
#include "printcore/engine/convert/markup.h"
#include "printcore/engine/core/engine_guards.h"
#include "printcore/engine/core/engine_label_print.h"
#include "printcore/engine/core/engine_label_store.h"
#include "printcore/engine/core/engine_request_output.h"
#include "printcore/engine/core/engine_printer.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/label/field_data.h"
#include "printcore/engine/label/label.h"
#include "printcore/engine/printcore_exports.h"

namespace printcore_convert {

namespace converter_detail {

constexpr int kLogoTop = 0;
constexpr int kLogoBottom = 1;
bool gLogoActive[PRINTCORE_INSTANCE_COUNT][2] = {};

// A text field starts with no font of its own and the character size of a
// built-in font; the markup at the text's start selects the real font.
void StartFont(CLabel& label, std::int32_t fieldId, std::int32_t sizeNumber) {
    CLayoutField* field = nullptr;
    label.FindField(fieldId, 0, &field);
    if (field == nullptr || field->GetAttrs() == nullptr) return;
    field->GetAttrs()->font = -1;  // 0xFFFF in the Kel field: none
    field->GetAttrs()->size = sizeNumber;
    field->ApplyAttrs();
}

// Every NUL byte of a text segment is dropped: it has nothing to print.
std::string WithoutNul(const char* start, std::uint32_t length) {
    const char* const stop = start + length;
    const char* nul = static_cast<const char*>(std::memchr(start, '\0', length));
    if (nul == nullptr) return std::string(start, length);
    std::string text;
    text.reserve(length);
    for (const char* p = start;;) {
        text.append(p, nul);
        if (nul == stop) return text;
        p = nul + 1;
        nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<std::size_t>(stop - p)));
        if (nul == nullptr) nul = stop;
    }
}

// What a validation must leave as it was: it parses, it does not print.
struct ValidationSnapshot {
    explicit ValidationSnapshot(const PrintcoreInstance& r)
        : textCache(r.textCache), fontName(r.fontName), fontVariant(r.fontVariant), barcodeText2(r.barcodeText2),
          bitmapPath(r.configCache.bitmapPath), refusedBitmapPath(r.configCache.refusedBitmapPath),
          bitmapPathRefusal(r.configCache.bitmapPathRefusal), options(r.barcodeOptions), faceIndex(r.faceIndex),
          fontNumber(r.fontNumber), fontAux(r.fontAux), recLineChars(r.recLineChars), fontRecalc(r.fontRecalc) {
        std::memcpy(styleFlags, r.styleFlags, sizeof styleFlags);
        std::memcpy(textAttributes, r.textAttributes, sizeof textAttributes);
    }
    void Restore(PrintcoreInstance& r) const {
        r.textCache = textCache;
        r.fontName = fontName;
        r.fontVariant = fontVariant;
        r.barcodeText2 = barcodeText2;
        r.configCache.bitmapPath = bitmapPath;
        r.configCache.refusedBitmapPath = refusedBitmapPath;
        r.configCache.bitmapPathRefusal = bitmapPathRefusal;
        r.barcodeOptions = options;
        r.faceIndex = faceIndex;
        r.fontNumber = fontNumber;
        r.fontAux = fontAux;
        r.recLineChars = recLineChars;
        r.fontRecalc = fontRecalc;
        std::memcpy(r.styleFlags, styleFlags, sizeof styleFlags);
        std::memcpy(r.textAttributes, textAttributes, sizeof textAttributes);
    }
    CQnString textCache, fontName, fontVariant, barcodeText2;
    CQnFilePath bitmapPath;
    CQnString refusedBitmapPath;
    int bitmapPathRefusal;
    PrintcoreBarcodeOptions options;
    std::int32_t faceIndex, fontNumber, fontAux, recLineChars;
    std::uint8_t fontRecalc;
    std::uint8_t styleFlags[4];
    std::uint8_t textAttributes[9];
};

// The first paper cut among the sequences of a text segment, null when none.
const char* FirstCut(const char* start, std::uint32_t length) {
    const char* const stop = start + length;
    CQnString silent;
    for (const char* p = start; p < stop;) {
        const char* esc = nullptr;
        if (PrintcoreFindUPOSEscStart(p, static_cast<std::uint32_t>(stop - p), &esc) != 0) return nullptr;
        PrintcoreEscSequence s;
        if (PrintcoreReadEscSequence(esc, static_cast<std::uint32_t>(stop - esc), s, silent, true) != 0) return nullptr;
        if (s.type == PRINTCORE_ESC_TYPE_CUT) return esc;
        p = esc + s.FullLength(esc);
    }
    return nullptr;
}

// True when something printable follows the last line feed of the text:
// a line still open. Sequences and NUL bytes print nothing by themselves.
bool EndsInUnfinishedLine(const char* start, std::uint32_t length) {
    const char* const stop = start + length;
    const char* p = start;
    for (const char* q = start; q < stop; ++q) {
        if (*q == '\n') p = q + 1;
    }
    CQnString silent;
    while (p < stop) {
        if (*p == '\0') {
            ++p;
            continue;
        }
        PrintcoreEscSequence s;
        if (stop - p < 2 || p[0] != PRINTCORE_ESC || p[1] != '|' ||
            PrintcoreReadEscSequence(p, static_cast<std::uint32_t>(stop - p), s, silent, true) != 0) {
            return true;
        }
        p += s.FullLength(p);
    }
    return false;
}

// True when the cut at cut (inside the data from start) is carried out: it
// opens its segment, or follows complete lines; a cut inside an unfinished
// line is refused with the text instead.
bool CutIsCarriedOut(const char* start, const char* cut) {
    return !EndsInUnfinishedLine(start, static_cast<std::uint32_t>(cut - start));
}

// The first cut of the data that is carried out, null when none.
const char* CarriedOutCut(const char* start, std::uint32_t length) {
    const char* const stop = start + length;
    for (const char* p = start; p < stop;) {
        const char* cut = FirstCut(p, static_cast<std::uint32_t>(stop - p));
        if (cut == nullptr) return nullptr;
        if (CutIsCarriedOut(start, cut)) return cut;
        p = cut + 2;
    }
    return nullptr;
}

// Calls visit(esc, sequence) for each sequence of [start, stop) that reads,
// in turn, until visit returns false. An unreadable sequence is passed over:
// its segment refuses it later.
template <class Visit>
void ForEachSequence(const char* start, const char* stop, Visit visit) {
    CQnString silent;
    for (const char* p = start; p < stop;) {
        const char* esc = nullptr;
        if (PrintcoreFindUPOSEscStart(p, static_cast<std::uint32_t>(stop - p), &esc) != 0 || esc == nullptr) return;
        PrintcoreEscSequence s;
        if (PrintcoreReadEscSequence(esc, static_cast<std::uint32_t>(stop - esc), s, silent, true) != 0) {
            p = esc + 2;
            continue;
        }
        if (!visit(esc, s)) return;
        const std::uint32_t full = s.FullLength(esc);
        p = esc + (full > 0 ? full : 2);
    }
}

}  // namespace converter_detail

namespace cvd = converter_detail;

void DoubleCarets(std::string& text) {
    if (text.find('^') == std::string::npos) return;
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        out += c;
        if (c == '^') out += '^';
    }
    text.swap(out);
}

bool PrintcoreIsRegularFile(const char* path) {
    if (path == nullptr || path[0] != '/') return false;
    char* real = realpath(path, nullptr);
    if (real == nullptr) return false;
    struct stat info {};
    const bool regular = stat(real, &info) == 0 && S_ISREG(info.st_mode);
    std::free(real);
    return regular;
}

LogoGuard::LogoGuard(std::uint32_t instance, int which) : instance_(instance), which_(which) {
    if (instance_ < PRINTCORE_INSTANCE_COUNT) cvd::gLogoActive[instance_][which_] = true;
}
LogoGuard::~LogoGuard() {
    if (instance_ < PRINTCORE_INSTANCE_COUNT) cvd::gLogoActive[instance_][which_] = false;
}
bool LogoGuard::Active(std::uint32_t instance, int which) {
    return instance < PRINTCORE_INSTANCE_COUNT && cvd::gLogoActive[instance][which];
}

Conversion::Conversion(std::uint32_t* insthdl, PrintcoreInstance& instance, bool validateOnly, bool* renderToFile,
                       CQnString& errorText)
    : h_(insthdl), r_(instance), validateOnly_(validateOnly), renderToFile_(renderToFile), errorText_(errorText) {}

Conversion::~Conversion() = default;

std::int32_t Conversion::Fail(const CQnString& message, std::int32_t code) {
    PrintcoreReportError(kConverterFunction, message, errorText_);
    return code;
}

// ---- segments ------------------------------------------------------------------------------

std::int32_t Conversion::RunNormal() {
    r_.renderPending = 0;
    std::int32_t result = CheckOutputBound();
    if (result == 0) result = CheckCutter();
    if (result == 0) result = Segments();
    // Feeds that end the data print in this call.
    if (result == 0) result = EmitFeeds();
    if (result == 0) return FinishCall();
    EndFailedCall(PrintcorePrinterState(result, extended_) != 0);
    return result;
}

void Conversion::EndFailedCall(bool printerState) {
    if (printerState) {
        // The printer reported that it printed nothing (paper out, cover
        // open): nothing more goes to it, and the request's end drops what
        // the call left in its buffer.
        pendingFeedDots_ = 0;
        r_.outputWritten = 0;
        r_.renderPending = 0;
        return;
    }
    if (r_.output.Refused()) {
        // Nothing of a request that passed its bound is printed. A
        // transaction's buffer holds its earlier calls too: it stays.
        pendingFeedDots_ = 0;
        if (!validateOnly_ && r_.outputWritten != 0 && r_.transactionActive == 0)
            KovLinePrnClearPrinterBuffer(r_.printerHandle);
        r_.outputWritten = 0;
        r_.renderPending = 0;
        return;
    }
    // What printed before the failure goes out now, as a printer would
    // have printed those lines; nothing of this call waits for the next.
    EmitFeeds();
    PrintRendered();
}

std::int32_t Conversion::CheckOutputBound() {
    // A validation prints nothing: its request has no bound.
    if (r_.output.Bound() == 0) return 0;
    // The rows of the feeds and of the stored bitmaps are known before
    // anything renders. A bitmap is at least as high as its image, unless a
    // rotation turns it (a field angle, which an embedded sequence may set).
    std::int64_t dots = 0;
    std::uint32_t unitLines = 0;
    bool unitsAsked = false;
    bool bitmapsUpright = r_.barcodeOptions.angle <= 0;
    cvd::ForEachSequence(work_.data(), work_.data() + work_.size(), [&](const char*, const PrintcoreEscSequence& s) {
        if (s.type == PRINTCORE_ESC_TYPE_FEED) {
            // A single feed beyond a label's height is refused by its segment.
            const std::int64_t count = std::clamp<std::int64_t>(s.value, 0, kMaxFeedDots + 1);
            if (s.subtype == PRINTCORE_ESC_SUB_FEED_LINES) {
                dots += count;
            } else if (s.subtype == PRINTCORE_ESC_SUB_FEED_UNITS) {
                if (!unitsAsked) {
                    CQnString scratch;
                    if (PrintcoreGetRecLinesToPaperCut(h_, unitLines, scratch) != 0) unitLines = 0;
                    unitsAsked = true;
                }
                dots += std::min<std::int64_t>(count * unitLines, kMaxFeedDots + 1);
            }
        } else if (s.type == PRINTCORE_ESC_TYPE_E) {
            bitmapsUpright = false;
        } else if (s.type == PRINTCORE_ESC_TYPE_BITMAP && bitmapsUpright) {
            dots += LoadSlotBitmap(static_cast<unsigned long>(s.value < 0 ? 0 : s.value)).rows;
        }
        return true;
    });
    std::uint64_t bytes = 0;
    if (r_.output.AheadFits(static_cast<std::uint64_t>(dots), bytes)) return 0;
    char message[160];
    std::snprintf(message, sizeof message, "%s: its feeds and bitmaps alone are %llu bytes, the bound %llu",
                  kOutputBoundMessage,
                  static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(r_.output.Bound()));
    return Fail(message);
}

std::int32_t Conversion::CheckCutter() {
    if (PrintcoreHasCutter(h_)) return 0;
    const char* const base = work_.data();
    CQnString where;
    cvd::ForEachSequence(base, base + work_.size(), [&](const char* esc, const PrintcoreEscSequence& s) {
        if (s.type == PRINTCORE_ESC_TYPE_CUT && cvd::CutIsCarriedOut(base, esc)) {
            where = PlaceOfSequence(esc);
        } else if (s.type == PRINTCORE_ESC_TYPE_LOGO) {
            // A logo's text prints in this call too.
            const bool top = s.subtype == PRINTCORE_ESC_SUB_LOGO_TOP;
            const auto* logo = reinterpret_cast<const char*>(top ? r_.topLogo.get() : r_.bottomLogo.get());
            const std::uint32_t length = top ? r_.topLogoLength : r_.bottomLogoLength;
            if (logo != nullptr && cvd::CarriedOutCut(logo, length) != nullptr)
                where = CQnString(top ? ", in the top logo" : ", in the bottom logo") + PlaceOfSequence(esc);
        }
        return where.IsEmpty();
    });
    if (where.IsEmpty()) return 0;
    return Fail(PrintcoreNoCutterText(h_) + where);
}

std::int32_t Conversion::Segments() {
    const char* const base = work_.data();
    const auto total = static_cast<std::uint32_t>(work_.size());
    CQnString scratch;
    const char* fieldId = nullptr;
    if (PrintcoreContainsKelFieldID(base, total, scratch, &fieldId) == 0) {
        const auto left = static_cast<std::uint32_t>(base + total - fieldId);
        PrintcoreReportError("PrintcoreContainsKelFieldID",
                             CQnString("found a field id which is not allowed, aborting...") +
                                 Place(fieldId, PrintcoreFieldIdExtent(fieldId, left)),
                             errorText_);
        return OPOS_E_ILLEGAL;
    }
    std::uint32_t pos = 0;
    bool first = true;
    while (pos < total) {
        const char* start = base + pos;
        const std::uint32_t remaining = total - pos;
        PrintcoreEscSequence head;
        bool hasHead = false;
        if (remaining >= 2 && start[0] == PRINTCORE_ESC && start[1] == '|') {
            if (PrintcoreReadEscSequence(start, remaining, head, scratch, true) != 0) {
                return Fail(CQnString("PrintcoreGetUPOSEscTypeFromThisPos internal error, no ESC where ESC should be") +
                            PlaceOfSequence(start));
            }
            hasHead = true;
        }
        const char* end = nullptr;
        const std::int32_t found = PrintcoreFindSegmentEnd(start, remaining, &end, scratch);
        if (found != 0 && found != OPOS_E_NOEXIST) {
            return Fail(CQnString("PrintcoreUPOSTypeFollows was not successful - no valid esc sequence") +
                        PlaceOfSequence(end));
        }
        auto length = static_cast<std::uint32_t>(end - start);
        if (hasHead && !head.IsBreak()) {
            if (head.type == PRINTCORE_ESC_TYPE_CUT) {
                // A cut is a segment of its own; what follows it prints as usual.
                length = head.HeadLength(start);
            } else if (!first && found == 0) {
                length = head.FullLength(start);
            }
        }
        if (!hasHead || (!head.IsBreak() && head.type != PRINTCORE_ESC_TYPE_CUT)) {
            // A cut behind complete lines ends their text: the lines print,
            // then the cut is carried out. Inside an unfinished line it has
            // no place.
            const char* cut = cvd::FirstCut(start, length);
            if (cut != nullptr && cut != start) {
                if (cvd::EndsInUnfinishedLine(start, static_cast<std::uint32_t>(cut - start))) {
                    return Fail(CQnString("PrintcoreUPOSTypeFollows there are still unhandled ESCs") +
                                PlaceOfSequence(cut));
                }
                length = static_cast<std::uint32_t>(cut - start);
            }
        }
        std::uint32_t used = length;
        const std::int32_t result = Segment(start, length, hasHead ? &head : nullptr, used);
        if (result != 0) return result;
        pos += used;
        first = false;
    }
    return 0;
}

std::int32_t Conversion::Segment(const char* start, std::uint32_t length, const PrintcoreEscSequence* head,
                                 std::uint32_t& used) {
    const bool mergedFeed = head != nullptr && head->type == PRINTCORE_ESC_TYPE_FEED &&
                            (head->subtype == PRINTCORE_ESC_SUB_FEED_LINES || head->subtype == PRINTCORE_ESC_SUB_FEED_UNITS);
    if (!mergedFeed) {
        // The feeds before this segment reach the paper before it.
        const std::int32_t emitted = EmitFeeds();
        if (emitted != 0) return emitted;
    }
    // A refusal of a break sequence or a cut names it.
    here_ = head != nullptr && (head->IsBreak() || head->type == PRINTCORE_ESC_TYPE_CUT) ? start : nullptr;
    hereLength_ = length;
    if (head == nullptr) return Text(start, length);
    switch (head->type) {
        case PRINTCORE_ESC_TYPE_BITMAP: return Bitmap(*head);
        case PRINTCORE_ESC_TYPE_FEED: return Feed(*head);
        case PRINTCORE_ESC_TYPE_LOGO: return Logo(*head);
        case PRINTCORE_ESC_TYPE_BARCODE: return Barcode(*head);
        case PRINTCORE_ESC_TYPE_CUT: return Cut(*head);
        case PRINTCORE_ESC_TYPE_E:
            if (head->IsBreak()) return Embedded(*head, used);
            return Text(start, length);
        default: return Text(start, length);
    }
}

std::int32_t Conversion::FlushCache() {
    if (validateOnly_) return 0;
    const std::int32_t printed = PrintcoreFinalizeCache(h_, errorText_);
    if (printed == 0) return 0;
    // The printer's state met while the waiting text printed answers for
    // this call, with its own extended code and text; any other failure of
    // that print ends the call with 106.
    const std::int32_t state = PrintcorePrinterState(printed, 0);
    return state != 0 ? StateAnswer(state) : OPOS_E_ILLEGAL;
}

std::int32_t Conversion::StateAnswer(std::int32_t state) {
    if (state != PRINTCORE_EXT_PAPER_EMPTY && state != PRINTCORE_EXT_NO_LABEL) return state;
    extended_ = state;
    PrintcoreTrace(PRINTCORE_SEV_ERROR, "out of paper error");
    return OPOS_E_EXTENDED;
}

// ---- text ------------------------------------------------------------------------------------

std::int32_t Conversion::Text(const char* start, std::uint32_t length) {
    std::string text = cvd::WithoutNul(start, length);
    if (text.empty()) return 0;
    if (r_.textExtensions == 0) DoubleCarets(text);
    CQnString scratch;
    for (std::int32_t type : {PRINTCORE_ESC_TYPE_FEED, PRINTCORE_ESC_TYPE_LOGO, PRINTCORE_ESC_TYPE_BARCODE,
                              PRINTCORE_ESC_TYPE_BITMAP, PRINTCORE_ESC_TYPE_E}) {
        if (PrintcoreUPOSTypeFollows(text.data(), static_cast<std::uint32_t>(text.size()), type, scratch) !=
            OPOS_E_NOEXIST) {
            // Named where the segment holds it; a sequence that only its NUL
            // bytes (C0 80) kept apart is named by its ESC.
            const char* at = nullptr;
            if (PrintcoreUPOSTypeFollows(start, length, type, scratch, &at) == OPOS_E_NOEXIST) {
                at = StrayEscape(start, length);
            }
            return Fail(CQnString("PrintcoreUPOSTypeFollows was not successful - no valid esc sequence") +
                        PlaceOfSequence(at));
        }
    }
    // A refused text leaves the cache and the font state as they were: no
    // escape waits in the cache to fail a later call.
    const cvd::ValidationSnapshot before(r_);
    const auto refuse = [&] {
        before.Restore(r_);
        return Fail(CQnString("PrintcoreUPOSTypeFollows there are still unhandled ESCs") +
                    PlaceOfSequence(StrayEscape(start, length)));
    };
    if (r_.textCache.IsEmpty()) {
        PrintcoreResetTextAttributes(h_);
        r_.textCache = PrintcoreAttributePrefix(h_, true);
    }
    bool tail = false;
    if (text.back() == '\n') {
        if (r_.printingCache == 0) {
            text.insert(0, r_.textCache.GetText());
            r_.textCache = "";
        }
    } else if (const std::size_t lineEnd = text.rfind('\n'); lineEnd != std::string::npos) {
        const std::string waiting = text.substr(lineEnd + 1);
        if (KeepsEscape(waiting)) return refuse();
        text = std::string(r_.textCache.GetText()) + text.substr(0, lineEnd + 1);
        r_.textCache = waiting.c_str();
        tail = true;
    } else {
        if (KeepsEscape(text)) return refuse();
        r_.textCache += text.c_str();
        return 0;
    }
    // Many lines print in as many labels as their height needs, each label
    // beginning with the font and attributes in force where it begins.
    // Whether an ESC stays unconverted is known before the first prints. A
    // validation prints nothing: its conversion of each label finds such an
    // ESC, and the text is not converted once more as a whole.
    std::size_t from = 0;
    const bool split = std::count(text.begin(), text.end(), '\n') > static_cast<std::ptrdiff_t>(kLinesPerLabel);
    if (split && !validateOnly_ && KeepsEscape(text)) return refuse();
    for (;;) {
        std::size_t to = from;
        for (std::size_t n = 0; n < kLinesPerLabel && to < text.size(); ++n) {
            const std::size_t lineEnd = text.find('\n', to);
            to = lineEnd == std::string::npos ? text.size() : lineEnd + 1;
        }
        const bool last = to >= text.size();
        // A text of one label goes to it whole, uncopied.
        std::string lines = from == 0 && last ? std::move(text) : text.substr(from, to - from);
        if (from > 0) lines.insert(0, PrintcoreAttributePrefixText(h_, true));
        from = to;
        bool converted = true;
        const std::int32_t printed = TextLabel(std::move(lines), converted);
        // The waiting tail prints with the font and attributes in force at its start.
        if (last && tail) r_.textCache = CQnString(PrintcoreAttributePrefixText(h_, true).c_str()) + r_.textCache;
        if (!converted) return refuse();
        if (printed != 0 || last) return printed;
    }
}

std::int32_t Conversion::TextLabel(std::string text, bool& convertedOk) {
    if (r_.textExtensions != 0) {
        CQnString withEscapes(text.c_str());
        PrintcoreFieldIdsToTypefaceEscapes(h_, withEscapes);
        text = withEscapes.GetText();
    }
    PrintcoreEscToMarkupText(h_, text);
    convertedOk = text.find(PRINTCORE_ESC) == std::string::npos;
    if (!convertedOk || validateOnly_) return 0;
    text.pop_back();  // one trailing line feed
    CKelLayFieldTextData data;
    data.SetText(CQnString(text.c_str()));
    // Lines that need more rows than a label holds go on in the next label
    // of the same text, from the line where the last one stopped.
    std::shared_ptr<const LayTextResume> from;
    for (;;) {
        const std::int32_t built = LabelWithField(data, 0, "AddFieldToLabel was not successful");
        if (built != 0) return built;
        cvd::StartFont(*label_, 1, 1);
        label_->SetFieldAttr(1, kAttrAutoLine, 1);
        if (PrintcoreGlobalsGet().forceFrames) label_->SetFieldAttr(1, kAttrFrame, 2);
        if (r_.rightToLeft != 0) {
            label_->SetFieldAttr(1, kAttrBidi, 1);
            label_->SetFieldAttr(1, kAttrAlignment, kAlignRight);
        } else {
            label_->SetFieldAttr(1, kAttrBidi, 0);
        }
        if (from && !label_->SetTextFrom(1, from.get()))
            return Fail("the text could not go on in the next label", OPOS_E_FAILURE);
        std::shared_ptr<const LayTextResume> rest;
        const std::int32_t printed = RenderLabel(true, nullptr, &rest);
        if (printed != 0 || !rest) return printed;
        // Every label prints at least a line of the text.
        if (from && rest->offset <= from->offset)
            return Fail("the text did not go on in the next label", OPOS_E_FAILURE);
        from = std::move(rest);
    }
}

bool Conversion::KeepsEscape(const std::string& waiting) {
    if (waiting.find(PRINTCORE_ESC) == std::string::npos) return false;
    const cvd::ValidationSnapshot kept(r_);
    std::string text = waiting;
    if (r_.textExtensions != 0) {
        CQnString withEscapes(text.c_str());
        PrintcoreFieldIdsToTypefaceEscapes(h_, withEscapes);
        text = withEscapes.GetText();
    }
    PrintcoreEscToMarkupText(h_, text);
    kept.Restore(r_);
    return text.find(PRINTCORE_ESC) != std::string::npos;
}

// ---- labels --------------------------------------------------------------------------------------

void Conversion::ApplyAlignment(CLabel& label, std::int32_t fieldId, std::int32_t alignment) {
    switch (alignment) {
        case -1: label.SetFieldAttr(fieldId, kAttrAlignment, 1); break;
        case -2: label.SetFieldAttr(fieldId, kAttrAlignment, 2); break;
        case -3: label.SetFieldAttr(fieldId, kAttrAlignment, kAlignRight); break;
        default: break;
    }
}

std::int32_t Conversion::LabelWithField(const CKelLayFieldData& data, std::int32_t alignment,
                                        const char* addMessage) {
    label_.reset();
    CQnString scratch;
    if (CreateLabel(h_, &label_, PRINTCORE_UNIT_DOTS, scratch, nullptr, nullptr, nullptr, nullptr) != 0 || !label_) {
        return Fail(CQnString("CreateLabel was not successful") + Here());
    }
    std::int16_t shift = 0;
    PrintcoreGetImageShiftX(h_, shift, scratch);
    const std::int32_t x = shift + (alignment > 0 ? (alignment > 32767 ? 32767 : alignment) : 0);
    // A turned field is square: content turned along its full default height
    // would stand far down the paper.
    const bool turned = r_.barcodeOptions.angle > 0;
    const std::int32_t side = turned ? PrintcoreDefaultLabelWidth(h_, scratch) : 0;
    if (AddFieldToLabel(h_, label_.get(), PRINTCORE_UNIT_DOTS, &x, nullptr, turned ? &side : nullptr,
                        turned ? &side : nullptr, 1, &data, scratch) != 0) {
        return Fail(CQnString(addMessage) + Here());
    }
    if (alignment < 0) ApplyAlignment(*label_, 1, alignment);
    if (r_.barcodeOptions.angle > 0) label_->SetFieldAttr(1, kAttrRotation, r_.barcodeOptions.angle);
    return 0;
}

std::int32_t Conversion::RenderLabel(bool autoSize, const char* symbology,
                                     std::shared_ptr<const LayTextResume>* textRest) {
    r_.renderPending = 1;
    if (PrintcoreGlobalsGet().forceFrames) label_->SetFieldAttr(1, kAttrFrame, 2);
    std::int32_t result = 0;
    if (!validateOnly_) {
        if (autoSize) label_->SetCompactAll(true);
        const std::uint8_t earlier = r_.outputWritten;
        r_.outputWritten = 0;
        const std::int32_t rendered =
            PrintcoreRender(h_, label_.get(), false, "PrintNormal suppressed 'ressource not found' while rendering!");
        // The labels rendered before a failed one still wait for their flush.
        if (rendered != 0 && earlier != 0) r_.outputWritten = 1;
        if (rendered != 0 && r_.output.Refused()) {
            result = Fail(r_.output.RefusalText());
        } else if (rendered == 4701 || rendered == 4201) {
            result = Fail(CQnString("Barcode or other content too big for field") + Here(), OPOS_E_FAILURE);
        } else if (rendered == CODE_DAT_SIZE_E) {
            // The data is too long for its symbology: the caller's data is at fault.
            result = Fail((symbology != nullptr
                               ? CQnString("Barcode data too long for ") + symbology + " (Kel error 4709)"
                               : CQnString("Barcode data too long for its symbology (Kel error 4709)")) +
                              Here(),
                          OPOS_E_ILLEGAL);
        } else if (rendered == CODE_DAT_E && symbology != nullptr) {
            // Data the encoder refuses is the caller's fault too, even where the
            // check before drawing found nothing to name.
            result = Fail(CQnString(symbology) + " cannot encode the data (Kel error 4703)" + Here(), OPOS_E_ILLEGAL);
        } else if (rendered != 0) {
            char message[64];
            std::snprintf(message, sizeof message, "render failed with Kel error %d", static_cast<int>(rendered));
            result = Fail(message, OPOS_E_FAILURE);
        }
        if (result == 0 && textRest != nullptr) *textRest = label_->GetTextRest(1);
    }
    label_.reset();
    return result;
}

std::int32_t Conversion::RenderWhite(std::int32_t height, const char* suppressedMessage) {
    if (!MakeWhiteField(h_, &label_, height, errorText_)) return OPOS_E_ILLEGAL;
    cvd::StartFont(*label_, 1, 1);  // its empty text still opens a font
    std::int32_t result = 0;
    if (!validateOnly_) {
        const std::uint8_t earlier = r_.outputWritten;
        r_.outputWritten = 0;
        const std::int32_t rendered = PrintcoreRender(h_, label_.get(), false, suppressedMessage);
        if (rendered != 0 && earlier != 0) r_.outputWritten = 1;
        if (rendered != 0 && r_.output.Refused()) {
            result = Fail(kOutputBoundMessage);
        } else if (rendered != 0) {
            result = Fail(CQnString("render failed for a feed") + Here(), OPOS_E_FAILURE);
        }
    }
    label_.reset();
    return result;
}

// ---- break sequences -------------------------------------------------------------------------

const Conversion::SlotBitmap& Conversion::LoadSlotBitmap(unsigned long slot) {
    std::unique_ptr<SlotBitmap>& cached = slotBitmaps_[slot];
    if (cached) return *cached;
    cached = std::make_unique<SlotBitmap>();
    SlotBitmap& bitmap = *cached;
    TYUPOSIconStruct icon;
    const bool stored = PrintcoreIconGet(r_, slot, icon) == 0;
    bitmap.alignment = stored ? icon.alignment : -1;
    if (stored && icon.path[0] != '\0') {
        icon.path[sizeof icon.path - 1] = '\0';
        if (!PrintcoreIsRegularFile(icon.path)) {
            bitmap.refused = "Path is empty/referenced bitmap not found";
        } else if (!bitmap.data.SetLogoFile(CQnFilePath(icon.path, CQnFilePath::kKindFile))) {
            bitmap.refused = CQnString("referenced bitmap could not be read:") + icon.path;
        }
    } else if (r_.memoryBitmapState.slot == static_cast<std::int32_t>(slot)) {
        // The refusal names why: the image's size and the limit it passes,
        // a format not taken, data that ends too soon, no data.
        std::string failure;
        if (!bitmap.data.SetLogoMemory(r_.memoryBitmapState.data, r_.memoryBitmapState.size,
                                       stored ? static_cast<std::int32_t>(icon.type) : 0, &failure)) {
            bitmap.refused = CQnString("referenced bitmap could not be read from memory: ") + failure.c_str();
        }
    } else {
        bitmap.refused = "Path is empty/referenced bitmap not found";
    }
    // The logo starts with its width and height in dots (16 bits each, big-endian).
    const std::uint8_t* logo = bitmap.data.GetLogo();
    if (bitmap.refused.IsEmpty() && logo != nullptr && bitmap.data.GetLogoSize() >= 4)
        bitmap.rows = logo[2] << 8 | logo[3];
    return bitmap;
}

std::int32_t Conversion::Bitmap(const PrintcoreEscSequence& s) {
    if (const std::int32_t held = FlushCache(); held != 0) return held;
    const SlotBitmap& bitmap = LoadSlotBitmap(static_cast<unsigned long>(s.value < 0 ? 0 : s.value));
    if (!bitmap.refused.IsEmpty()) return Fail(bitmap.refused + Here());
    const std::int32_t built = LabelWithField(bitmap.data, bitmap.alignment, "AddFieldToLabel was not successful");
    if (built != 0) return built;
    return RenderLabel(true);
}

std::int32_t Conversion::FeedDots(const PrintcoreEscSequence& s, std::int64_t& dots, std::int64_t& perLabel) {
    const std::int64_t count = s.value < 0 ? 0 : s.value;
    perLabel = count;
    if (s.subtype == PRINTCORE_ESC_SUB_FEED_UNITS) {
        std::uint32_t lines = 0;
        const std::int32_t asked = PrintcoreGetRecLinesToPaperCut(h_, lines, errorText_);
        if (asked != 0) return asked;
        perLabel = lines;
        dots = count * static_cast<std::int64_t>(lines);
    } else {
        dots = count;
    }
    if (dots > kMaxFeedDots) return Fail(CQnString("feed sequence too long") + Here());
    return 0;
}

std::int32_t Conversion::Feed(const PrintcoreEscSequence& s) {
    if (!r_.textCache.IsEmpty()) {
        // The waiting text prints behind the feeds before it.
        const std::int32_t emitted = EmitFeeds();
        if (emitted != 0) return emitted;
    }
    if (const std::int32_t held = FlushCache(); held != 0) return held;
    if (s.subtype == PRINTCORE_ESC_SUB_FEED_BACK) {
        if (s.value > kMaxFeedDots) return Fail(CQnString("feed sequence too long") + Here());
        PrintcoreTrace(PRINTCORE_SEV_INFO, "ReverseFeed");
        CQnString scratch;
        if (!validateOnly_) PrintcoreLineFeedReverse(h_, static_cast<std::uint16_t>(s.value), scratch);
        return 0;
    }
    if (s.subtype != PRINTCORE_ESC_SUB_FEED_LINES && s.subtype != PRINTCORE_ESC_SUB_FEED_UNITS) return 0;
    std::int64_t dots = 0, perLabel = 0;
    const std::int32_t sized = FeedDots(s, dots, perLabel);
    if (sized != 0) return sized;
    PrintcoreTrace(PRINTCORE_SEV_INFO, s.subtype == PRINTCORE_ESC_SUB_FEED_UNITS ? "UnitFeed" : "LineFeed");
    // The rows wait for the next segment: feeds in a row print as one white label.
    pendingFeedDots_ += dots;
    return 0;
}

std::int32_t Conversion::EmitFeeds() {
    std::int64_t dots = pendingFeedDots_;
    pendingFeedDots_ = 0;
    if (validateOnly_) return 0;  // a white label has nothing to validate
    while (dots > 0) {
        const auto height = static_cast<std::int32_t>(std::min(dots, kWhiteLabelDots));
        if (!MakeWhiteField(h_, &label_, height, errorText_)) return OPOS_E_ILLEGAL;
        cvd::StartFont(*label_, 1, 1);  // its empty text still opens a font
        const std::int32_t rendered = RenderLabel(false);
        if (rendered != 0) return rendered;
        dots -= height;
    }
    return 0;
}

std::int32_t Conversion::Logo(const PrintcoreEscSequence& s) {
    const bool top = s.subtype == PRINTCORE_ESC_SUB_LOGO_TOP;
    const int which = top ? cvd::kLogoTop : cvd::kLogoBottom;
    const std::uint8_t* logo = top ? r_.topLogo.get() : r_.bottomLogo.get();
    const std::uint32_t length = top ? r_.topLogoLength : r_.bottomLogoLength;
    if (logo == nullptr || length == 0) {
        PrintcoreTrace(PRINTCORE_SEV_INFO, top ? "referenced toplogo string without setting it"
                                               : "referenced bottomlogo string without setting it");
        return 0;
    }
    if (LogoGuard::Active(*h_, which)) return Fail(CQnString("recursive logo reference") + Here());
    // The nested call may replace nothing of the instance's logos, but keep
    // the bytes apart from the record all the same.
    const std::string text(reinterpret_cast<const char*>(logo), length);
    LogoGuard guard(*h_, which);
    std::int32_t extended = 0;
    bool validate = validateOnly_;
    const CQnString reference = Here();
    const std::int32_t printed = PrintcorePrintNormal_Internal(h_, text.data(), static_cast<std::uint32_t>(text.size()),
                                                               &extended, renderToFile_, &validate, errorText_,
                                                               places_.Origin());
    // The printer's state met by the logo answers for this call.
    if (const std::int32_t state = PrintcorePrinterState(printed, extended); state != 0)
        return StateAnswer(state);
    // A refusal inside the logo names its bytes in the logo's text, and the
    // logo's sequence where the call holds it.
    if (printed == OPOS_E_ILLEGAL && !reference.IsEmpty()) {
        errorText_ += top ? ", in the top logo" : ", in the bottom logo";
        errorText_ += reference;
    }
    return printed;
}

std::int32_t Conversion::Barcode(const PrintcoreEscSequence& s) {
    if (const std::int32_t held = FlushCache(); held != 0) return held;
    PrintcoreBarcodeRequest request;
    const std::int32_t parsed = PrintcoreGetUPOSBarcodeFromThisPos(s.next, s.count, request, s.count, errorText_);
    if (parsed == OPOS_E_NOEXIST) return Fail(EmptyBarcodeMessage(s) + Here());
    if (parsed != 0) {
        // A symbology or text position the sequence does not take is named
        // as such: the request is no malformed sequence.
        CQnString message("PrintcoreGetUPOSBarcodeFromThisPos failed while parsing barcode esc sequence");
        if (request.symbology != 0 && PrintcoreSymbologyFind(request.symbology) == nullptr) {
            message += CQnString(": ") + PrintcoreSymbologyRefusal(request.symbology, true);
        } else if (request.symbology != 0 && request.textPosition != -11 && request.textPosition != -13) {
            message += (": the text position " + std::to_string(request.textPosition) +
                        " is neither -11 (none) nor -13 (below)")
                           .c_str();
        }
        return Fail(message + Here());
    }
    if (request.height <= 0) return Fail(CQnString("invalid argument >height<") + Here());
    if (request.height > PRINTCORE_BARCODE_HEIGHT_MAX) return Fail(TooHighMessage(request) + Here());
    CKelLayFieldCodeData code;
    PrintcoreBuildCodeFieldData(code, request, h_, errorText_);
    CQnString refused;
    if (PrintcoreCheckBarcodeData(request, code, refused) != 0) return Fail(refused + Here());
    const std::int32_t built = LabelWithField(code, request.alignment, "AddFiledToLabel was not successful");
    if (built != 0) return built;
    return RenderLabel(true, PrintcoreBarcodeName(code.GetCodeId()));
}

CQnString Conversion::EmptyBarcodeMessage(const PrintcoreEscSequence& s) {
    // The parser leaves the request empty: the symbology is read here for the message.
    const PrintcoreSymbology* symbology = PrintcoreSymbologyFind(PrintcoreReadDecimal(s.next + 1, s.next + s.count));
    const char* name = symbology != nullptr ? PrintcoreBarcodeName(symbology->codeType) : "Barcode";
    return CQnString(name) + " data is empty: there is nothing to encode";
}

CQnString Conversion::TooHighMessage(const PrintcoreBarcodeRequest& request) {
    return CQnString(("invalid argument >height<: a bar height of " + std::to_string(request.height) +
                      " dots is more than the " + std::to_string(PRINTCORE_BARCODE_HEIGHT_MAX) + " a symbol can have")
                         .c_str());
}

bool Conversion::NulFollows(const PrintcoreEscSequence& s) const {
    const std::size_t after = static_cast<std::size_t>(s.next - work_.data()) + s.count;
    return after < work_.size() && work_[after] == '\0';
}

std::int32_t Conversion::Embedded(const PrintcoreEscSequence& s, std::uint32_t& used) {
    CQnString path;
    if (PrintcoreGetKovTestPath(s.next, s.count, path) == 0) {
        if (renderToFile_ != nullptr) *renderToFile_ = true;
        const std::int32_t set = PrintcoreConfigCache::SetPrintToFilePath(h_, path, errorText_);
        if (set != 0) return Fail(errorText_ + Here(), set);
        // Bitmaps written from here on count against the request's bound.
        if (set == 0 && !validateOnly_) r_.output.BoundStart();
        return set;
    }
    std::int16_t tag = 0;
    CQnString options;
    if (PrintcoreGetKovSequenceTag(s.next, s.count, &tag, options) == 0 && tag == PRINTCORE_KOV_TAG_BCD) {
        // A sequence without its closing NUL changes nothing.
        if (!NulFollows(s)) return Fail(CQnString("EMBEDDED LAYOUT SEQ last character was not 0") + Here());
        CQnString work;
        PrintcoreParseBarcodeOptions(work, options, r_);
        ++used;  // the NUL belongs to the sequence
        return 0;
    }
    PrintcoreReportError(kConverterFunction, "unknown embedded escape sequence found (\\033|*#E), ignored...",
                         errorText_);
    return 0;
}

std::int32_t Conversion::Cut(const PrintcoreEscSequence& s) {
    if (!PrintcoreHasCutter(h_)) return Fail(PrintcoreNoCutterText(h_) + Here());
    std::uint32_t lines = 0;
    if (s.subtype == PRINTCORE_ESC_SUB_CUT_FEED) {
        const std::int32_t asked = PrintcoreGetRecLinesToPaperCut(h_, lines, errorText_);
        if (asked != 0) return asked;
    }
    const std::int32_t percentage = s.value > 100 ? 100 : s.value;
    if (validateOnly_) return 0;
    // The cut is a printer command of its own: the lines rendered before it
    // must reach the paper first.
    if (r_.outputWritten != 0 && FlushOutput() < 0) return FlushFailed();
    const std::int32_t cut = PrintcoreFeedAndCutPaper(h_, percentage, lines, errorText_);
    // A printer without paper or with its cover open was neither fed nor
    // cut: its state answers for the call.
    if (const std::int32_t state = PrintcorePrinterState(cut, 0); state != 0) return StateAnswer(state);
    if (cut != 0) return Fail(CQnString("Cutter failde") + Here(), cut);
    return 0;
}

// ---- end of the call --------------------------------------------------------------------------

int Conversion::FlushOutput() {
    r_.outputWritten = 0;
    r_.renderPending = 0;
    // A transaction collects the output and prints it at its end.
    if (r_.transactionActive != 0) return 0;
    const int flushed = r_.output.FlushPart(PrintcoreFlushKind::Ticket, &flushedPart_);
    if (flushed < 0) return flushed;
    if (r_.asyncMode == 0) r_.pollNeeded = 1;
    flushed_ = true;
    return 1;
}

std::int32_t Conversion::FlushFailed() {
    return Fail(r_.output.FlushFailureText(PrintcoreFlushKind::Ticket, flushedPart_), OPOS_E_FAILURE);
}

void Conversion::PrintRendered() {
    if (validateOnly_ || r_.outputWritten == 0) return;
    FlushOutput();
}

std::int32_t Conversion::FinishCall() {
    if (validateOnly_) return 0;
    if (r_.outputWritten != 0) {
        if (FlushOutput() < 0) return FlushFailed();
    } else if (r_.renderPending != 0 && PrintcoreTracing()) {
        PrintcoreTrace(PRINTCORE_SEV_DETAIL, "PrintNormal(VODadoru) Nothing rendered! No callback!");
    }
    // Paper and cover are checked once the call's output went out, also
    // when a cut flushed it before its end.
    std::int32_t result = 0;
    if (!flushed_) return result;
    DoRectEmptyAndCoverOpen(h_, result, errorText_);
    return PrintcorePrinterState(result, 0) != 0 ? StateAnswer(result) : result;
}

}  // namespace printcore_convert

namespace pcv = printcore_convert;

std::int32_t PrintcorePrintNormal_Internal(std::uint32_t* insthdl, const char* data, std::uint32_t length,
                                           std::int32_t* extendedError, bool* renderToFile, bool* validateOnly,
                                           CQnString& errorText, PrintcoreDataOrigin origin) {
    const bool validate = validateOnly != nullptr && *validateOnly;
    const std::int32_t guard = validate ? PrintcoreCheckClaimed(insthdl, pcv::kConverterFunction, errorText, false)
                                        : PrintcoreCheckEnabled(insthdl, pcv::kConverterFunction, errorText);
    if (guard != 0) return guard;
    const std::uint32_t measured =
        data == nullptr ? 0 : length == 0 ? static_cast<std::uint32_t>(std::strlen(data)) : length;
    if (measured == 0) {
        PrintcoreTrace(PRINTCORE_SEV_INFO, "PrintNormal called with empty string");
        return 0;
    }
    PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
    std::string copy(data, measured);
    PrintcoreSentPlaces sent(copy, origin);
    std::uint32_t size = measured, folded = 0;
    PrintcoreDecodeModifiedNul(copy.data(), size, folded);
    copy.resize(size);
    std::int32_t dotsPerMm = 0;
    CQnString scratch;
    PrintcoreGetDotsPerMM(insthdl, dotsPerMm, scratch);
    r.state = PRINTCORE_STATE_BUSY;

    std::unique_ptr<pcv::converter_detail::ValidationSnapshot> snapshot;
    if (validate) snapshot = std::make_unique<pcv::converter_detail::ValidationSnapshot>(r);
    // The outermost conversion is the request: its bitmap bound holds for the
    // logos and cached text it prints through nested conversions too, and
    // what it prints is held until it ends.
    r.output.Begin(validate);
    std::int32_t result = 0;
    std::int32_t extended = 0;
    {
        pcv::Conversion conversion(insthdl, r, validate, renderToFile, errorText);
        conversion.SetData(std::move(copy));
        conversion.SetSentPlaces(std::move(sent));
        try {
            result = r.labelOpen != 0 ? conversion.RunPageMode() : conversion.RunNormal();
        } catch (...) {
            result = OPOS_E_FAILURE;
            PrintcoreReportError(pcv::kConverterFunction, "exception while converting the print data", errorText);
            if (r.labelOpen == 0) conversion.EndFailedCall();
        }
        extended = conversion.ExtendedCode();
    }
    result = r.output.End(result, pcv::kConverterFunction, errorText);
    PrintcoreUpdateFontStyles(insthdl, 0, scratch);
    if (snapshot) snapshot->Restore(r);
    if (extendedError != nullptr) *extendedError = result == OPOS_E_EXTENDED ? extended : result;
    r.state = result == 0 ? PRINTCORE_STATE_IDLE : PRINTCORE_STATE_ERROR;
    return result;
}
