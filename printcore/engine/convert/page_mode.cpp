// The page-mode branch of the converter: each call addresses one field of
// the held page-mode label by its field id ("^[12;") and replaces its
// content (text, image or barcode), or sets options of the layout, a field
// or the barcodes with the maker's embedded sequences. Nothing is flushed:
// the label prints when page mode prints it.
#include <cstring>
#include <string>
#include <string_view>

#include "printcore/engine/convert/barcode_request.h"
#include "printcore/engine/convert/converter_internal.h"
#include "printcore/engine/convert/font_state.h"
#include "printcore/engine/convert/markup.h"
#include "printcore/engine/core/engine_label_store.h"
#include "printcore/engine/core/engine_printer.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/label/field_data.h"
#include "printcore/engine/label/label.h"
#include "printcore/engine/label/label_bridge.h"

namespace printcore_convert {

namespace page_mode_detail {

// The comparison is exact and minds case, so a value that arrives here as "true" does not equal
// "TRUE" and switches an option off.
bool Is(const CQnString& a, const char* b) { return std::strcmp(a.GetText(), b) == 0; }

void Trace(const CQnString& text) { PrintcoreTrace(PRINTCORE_SEV_INFO, text); }

// The font number the state selects now (built-in faces by their table entry).
std::uint32_t CurrentFontNumber(const PrintcoreInstance& r) {
    // A font number set in the state wins over the face. With fontNumber 0 and faceIndex 7 the
    // result is 7; with both 0 it is 1, because face 0 stands for the first face.
    if (r.fontNumber != 0) return static_cast<std::uint32_t>(r.fontNumber);
    return static_cast<std::uint32_t>(r.faceIndex == 0 ? 1 : r.faceIndex);
}

// The sequences whose font the page text applies: sizes, bold, typeface.
bool IsFontSequence(const PrintcoreEscSequence& s) {
    if (s.type == PRINTCORE_ESC_TYPE_FONT) return true;
    if (s.type != PRINTCORE_ESC_TYPE_CHAR) return false;
    // The range test relies on the size subtypes being numbered without a gap from SINGLE to
    // DOUBLE_WH. A new subtype numbered between them would be taken for a font size here.
    return (s.subtype >= PRINTCORE_ESC_SUB_SINGLE && s.subtype <= PRINTCORE_ESC_SUB_DOUBLE_WH) ||
           s.subtype == PRINTCORE_ESC_SUB_BOLD;
}

}  // namespace page_mode_detail

namespace pmd = page_mode_detail;

// Reads a leading field id, then the one sequence that may stand directly behind it, and lets the
// type of that sequence choose the handler. Whatever is not a bitmap, barcode or embedded sequence
// goes to PageText as the new text of the field.
std::int32_t Conversion::RunPageMode() {
    CLabel* label = r_.currentLabel.get();
    if (label == nullptr) return Fail("label not available");
    const char* const base = work_.data();
    const auto total = static_cast<std::uint32_t>(work_.size());
    CQnString scratch;
    const char* caret = nullptr;
    // A caret at the very end of the data counts as not found, so the code below may read the
    // bytes at caret.
    const bool found =
        PrintcoreFindKELValidESCStart(base, total, &caret, scratch, true) == 0 && caret < base + total;
    PrintcoreEscSequence first;
    // The one kind of call that is accepted without a field id: it opens with an embedded
    // sequence. fieldId then stays 0 and hasField false, which PageEmbedded needs to tell the two
    // forms apart.
    const bool embeddedFirst = total >= 2 && base[0] == PRINTCORE_ESC &&
                               PrintcoreReadEscSequence(base, total, first, scratch, true) == 0 &&
                               first.type == PRINTCORE_ESC_TYPE_E;
    bool hasField = false;
    std::uint32_t fieldId = 0;
    const char* pos = base;
    if (found && caret == base) {
        CQnUInt32 id;
        std::uint32_t remaining = 0;
        const CQnString named = Place(base, PrintcoreFieldIdExtent(base, total));
        if (PrintcoreGetKELFieldIdFromThisPos(base, total, &pos, &remaining, id, errorText_) != 0) {
            return Fail(CQnString("cannot parse field id") + named);
        }
        fieldId = id.GetValue();
        // This asks whether the id exists at all; the handlers ask for the kind once the sequence
        // is known. A missing field thus gives OPOS_E_NOEXIST, while a field of the wrong kind
        // gives the usual failure.
        if (!label->HasField(static_cast<std::int32_t>(fieldId), 0)) {
            return Fail(CQnString("field id not found in layout") + named, OPOS_E_NOEXIST);
        }
        // A validating run works with the same held label as a printing one, so changes to its
        // fields have to be held back here and in the handlers.
        if (PrintcoreGlobalsGet().forceFrames && !validateOnly_) {
            label->SetFieldAttr(static_cast<std::int32_t>(fieldId), kAttrFrame, 2);
        }
        hasField = true;
    } else if (!embeddedFirst) {
        // The field id that stands elsewhere, or what stands where it must.
        const auto left = found ? static_cast<std::uint32_t>(base + total - caret) : 0u;
        return found ? Fail(CQnString("PrintNormal: Mandatory escape sequence for field id not found.") +
                            Place(caret, PrintcoreFieldIdExtent(caret, left)))
                     : Fail(CQnString("PrintNormal: No escape sequence found. Sequence for field id is mandatory in "
                                      "PageMode!") +
                            Place(base, total));
    }
    // Counted from pos, which fits both forms of the call: behind a field id it is the rest, and
    // without one pos still equals base and all the data remain.
    const auto remaining = static_cast<std::uint32_t>(base + total - pos);
    PrintcoreEscSequence s;
    const bool sequence = remaining >= 2 && pos[0] == PRINTCORE_ESC && pos[1] == '|' &&
                          PrintcoreReadEscSequence(pos, remaining, s, scratch, true) == 0;
    // A refusal names the call's field id and the sequence after it.
    here_ = base;
    hereLength_ = static_cast<std::uint32_t>(pos - base) + (sequence ? s.FullLength(pos) : 0);
    if (sequence) {
        // The first sequence behind the field id decides alone. If a font or feed sequence stands
        // there, the call is text, even when a barcode sequence follows later in the data.
        switch (s.type) {
            case PRINTCORE_ESC_TYPE_BITMAP: return PageBitmap(fieldId, s, pos);
            case PRINTCORE_ESC_TYPE_BARCODE: return PageBarcode(fieldId, s);
            case PRINTCORE_ESC_TYPE_E: return PageEmbedded(hasField, fieldId, s);
            default: break;
        }
    }
    return PageText(fieldId, pos, remaining);
}

// Loads the image file of a bitmap slot into an ICON field. The number in the sequence is the
// slot; the alignment comes from the slot's entry and not from the sequence.
std::int32_t Conversion::PageBitmap(std::uint32_t fieldId, const PrintcoreEscSequence& s, const char*) {
    CLabel& label = *r_.currentLabel;
    const auto id = static_cast<std::int32_t>(fieldId);
    if (!label.HasField(id, PRINTCORE_KIND_ICON)) return Fail(CQnString("field is not type ICON") + Here());
    // The bitmap sequence must end the call. A single byte behind it refuses the whole call, and
    // the message quotes the bytes that are too many.
    if (s.remaining != 0) return Fail(CQnString("restlen2 == 0") + Place(s.next, s.remaining));
    // Validation ends before the slot is looked up, so it covers the kind of the field and the
    // form of the sequence, not whether the slot is filled or its file exists.
    if (validateOnly_) return 0;
    TYUPOSIconStruct icon;
    // A negative number is read as slot 0; cast as it is, -1 would become the largest unsigned
    // long.
    const auto slot = static_cast<unsigned long>(s.value < 0 ? 0 : s.value);
    if (PrintcoreIconGet(r_, slot, icon) != 0 || icon.path[0] == '\0') {
        return Fail(CQnString("Path is empty/referenced bitmap not found") + Here());
    }
    // Closes the path in its last byte before it is used as a C string, so that reading it ends
    // inside the array even if the slot filled it completely.
    icon.path[sizeof icon.path - 1] = '\0';
    if (!PrintcoreIsRegularFile(icon.path)) {
        return Fail(CQnString("Path is empty/referenced bitmap not found") + Here());
    }
    pmd::Trace("loading image from file...");
    const bool set = label.SetIconFile(CQnFilePath(icon.path, CQnFilePath::kKindFile), id);
    pmd::Trace("loading image from file done");
    if (!set) return Fail(CQnString("referenced bitmap could not be read:") + icon.path + Here());
    // Applied last, so a refused image leaves the alignment of the field as it was.
    ApplyAlignment(label, id, icon.alignment);
    return 0;
}

// Parses the barcode data, runs the checks, and changes the label after they have passed. The
// order lets a validating run meet the same refusals as a printing one, up to the point where the
// field itself is set.
std::int32_t Conversion::PageBarcode(std::uint32_t fieldId, const PrintcoreEscSequence& s) {
    CLabel& label = *r_.currentLabel;
    const auto id = static_cast<std::int32_t>(fieldId);
    PrintcoreBarcodeRequest request;
    const std::int32_t parsed = PrintcoreGetUPOSBarcodeFromThisPos(s.next, s.remaining, request, s.count, errorText_);
    // This parser result is not an error: it switches the field off and the call succeeds. It is
    // handled before the test for the CODE kind, so it works on a field of another kind too. The
    // next accepted barcode switches the field on again.
    if (parsed == OPOS_E_NOEXIST) {
        if (!validateOnly_) label.SetFieldEnabled(id, false);
        return 0;
    }
    // The parser's own message stays, with the call's place; a symbology
    // the sequence does not print is named with where it prints, if anywhere.
    if (parsed != 0) {
        if (request.symbology != 0 && PrintcoreSymbologyFind(request.symbology) == nullptr)
            return Fail(errorText_ + ": " + PrintcoreSymbologyRefusal(request.symbology, true) + Here());
        return Fail(errorText_ + Here());
    }
    if (!label.HasField(id, PRINTCORE_KIND_CODE)) return Fail(CQnString("field is not type BARCODE") + Here());
    if (!NulFollows(s)) return Fail(CQnString("last character was not 0") + Here());
    if (request.height > PRINTCORE_BARCODE_HEIGHT_MAX) return Fail(TooHighMessage(request) + Here());
    CKelLayFieldCodeData code;
    PrintcoreBuildCodeFieldData(code, request, h_, errorText_);
    CQnString refused;
    // The data are checked in the form built for the field, so the build has to come first. A
    // validating run passes through here as well.
    if (PrintcoreCheckBarcodeData(request, code, refused) != 0) return Fail(refused + Here());
    if (validateOnly_) return 0;
    label.SetFieldEnabled(id, true);
    if (!label.SetCodeData(&code, id)) {
        return Fail(CQnString("SetBarcode called and field id not found") + Here(), OPOS_E_NOEXIST);
    }
    ApplyAlignment(label, id, request.alignment);
    return 0;
}

// Takes one key and value off the front per round until the splitter finds no more. An unknown key
// is skipped without a message, and the result is 0 in every case.
std::int32_t Conversion::PageFieldOptions(std::uint32_t fieldId, const CQnString& options) {
    CQnString work = options;
    while (true) {
        CQnString rest, key, value;
        if (PrintcoreSplitOption(work, rest, key, value) != 0) return 0;
        work = rest;
        if (pmd::Is(key, "AUTOSIZE")) {
            const bool on = pmd::Is(value, "TRUE");
            if (!validateOnly_) r_.currentLabel->SetFieldAttr(static_cast<std::int32_t>(fieldId), kAttrAutoSize, on);
            pmd::Trace(on ? "FIELD:AUTOSIZE=TRUE" : "FIELD:AUTOSIZE=FALSE");
        } else if (pmd::Is(key, "ANGLE")) {
            // The angle is kept in the barcode options of the instance, not in the named field.
            // Working on a copy leaves the stored angle alone when the value is not a quarter
            // turn.
            std::int8_t angle = r_.barcodeOptions.angle;
            if (PrintcoreAngleFromDegrees(value, angle)) {
                r_.barcodeOptions.angle = angle;
                pmd::Trace(pmd::Is(value, "DEFAULT") ? CQnString("FIELD:ANGLE=DEFAULT")
                                                     : CQnString("FIELD:ANGLE=") + value);
            } else {
                pmd::Trace(CQnString("FIELD:ANGLE=") + value + " is no quarter turn, ignored");
            }
        }
    }
}

// Options take effect in the order they are read. When a HEIGHT is refused, the options before it
// stay in force and those behind it are not reached.
std::int32_t Conversion::PageLayoutOptions(const CQnString& options) {
    CLabel& label = *r_.currentLabel;
    CQnString work = options;
    while (true) {
        CQnString rest, key, value;
        if (PrintcoreSplitOption(work, rest, key, value) != 0) return 0;
        work = rest;
        const bool on = pmd::Is(value, "TRUE");
        if (pmd::Is(key, "AUTOSIZE")) {
            if (!validateOnly_) {
                // AUTOSIZE and CLIPEMPTYFIELDS drive the same compact setting, so the later of the
                // two decides. AUTOSIZE=TRUE followed by CLIPEMPTYFIELDS=FALSE leaves compact off,
                // yet the default height set here remains.
                label.SetCompact(on);
                if (on) PrintcoreSetLayoutHeigth(h_, PRINTCORE_DEFAULT_HEIGHT_DOTS, errorText_);
            }
            pmd::Trace(on ? "LAYOUT:AUTOSIZE=TRUE" : "LAYOUT:AUTOSIZE=FALSE");
        } else if (pmd::Is(key, "HEIGHT")) {
            if (pmd::Is(value, "DEFAULT")) {
                pmd::Trace("LAYOUT:HEIGHT=DEFAULT");
                return Fail(CQnString("LAYOUT:HEIGHT=DEFAULT not implemented yet") + Here());
            }
            // A validating run does not read the number and goes on with the next option, whereas
            // HEIGHT=DEFAULT above is refused in both runs.
            if (validateOnly_) continue;
            const char* text = value.GetText();
            const std::int32_t height = PrintcoreReadDecimal(text, text + std::strlen(text));
            const std::int32_t set = PrintcoreSetLayoutHeigth(h_, height, errorText_);
            if (set != 0) {
                pmd::Trace(CQnString("LAYOUT:HEIGHT=") + value);
                return Fail(errorText_ + Here(), set);
            }
        } else if (pmd::Is(key, "CLIPEMPTYFIELDS")) {
            if (!validateOnly_) label.SetCompact(on);
            pmd::Trace(on ? "LAYOUT:CLIPEMPTYFIELDS=TRUE" : "LAYOUT:CLIPEMPTYFIELDS=FALSE");
        }
    }
}

// The tag picks what the options apply to. Field options need a field id in front, layout options
// must have none, and barcode options accept both. A sequence out of place, with an unknown tag or
// an unreadable one is ignored and the call succeeds.
std::int32_t Conversion::PageEmbedded(bool hasField, std::uint32_t fieldId, const PrintcoreEscSequence& s) {
    std::int16_t tag = 0;
    CQnString options;
    if (PrintcoreGetKovSequenceTag(s.next, s.count, &tag, options) != 0) return 0;
    switch (tag) {
        case PRINTCORE_KOV_TAG_FLD:
            if (!hasField) {
                pmd::Trace("EMBEDDED FIELD sequence buf field missing => ignored");
                return 0;
            }
            // A sequence without its closing NUL changes nothing.
            if (!NulFollows(s)) return Fail(CQnString("EMBEDDED FIELD SEQ last character was not 0") + Here());
            return PageFieldOptions(fieldId, options);
        case PRINTCORE_KOV_TAG_BCD: {
            if (!NulFollows(s)) return Fail(CQnString("EMBEDDED LAYOUT SEQ last character was not 0") + Here());
            CQnString work;
            PrintcoreParseBarcodeOptions(work, options, r_);
            return 0;
        }
        case PRINTCORE_KOV_TAG_LAY:
            if (hasField) {
                pmd::Trace("EMBEDDED LAYOUT sequence after field => ignored");
                return 0;
            }
            if (!NulFollows(s)) return Fail(CQnString("EMBEDDED LAYOUT SEQ last character was not 0") + Here());
            return PageLayoutOptions(options);
        default: return 0;
    }
}

// Works on a copy of the text in three steps: it walks the sequences, acting on feeds and font
// changes and cutting what must not stay, then turns the rest into markup, and at the end stores
// the result in the field.
std::int32_t Conversion::PageText(std::uint32_t fieldId, const char* text, std::uint32_t length) {
    CLabel& label = *r_.currentLabel;
    const auto id = static_cast<std::int32_t>(fieldId);
    const bool textField = label.HasField(id, PRINTCORE_KIND_TEXT);
    if (!textField && !label.HasField(id, PRINTCORE_KIND_SIMPLETEXT)) {
        return Fail(CQnString("field is not of type TEXT or SIMPLETEXT") + Here());
    }
    std::string buffer;
    buffer.reserve(length);
    for (std::uint32_t i = 0; i < length; ++i) {
        // NUL bytes are dropped because the buffer is later handed on as a C string, which would
        // end at the first one. Five bytes "AB", NUL, "CD" become the four characters "ABCD".
        if (text[i] != '\0') buffer += text[i];
    }
    std::int32_t dotsPerMm = 0;
    CQnString scratch;
    PrintcoreGetDotsPerMM(h_, dotsPerMm, scratch);
    // Feeds in the loop point here_ at themselves for their refusals. The saved place is put back
    // after the loop, so that a failure to set the text names the whole call again.
    const char* const call = here_;
    const std::uint32_t callLength = hereLength_;
    std::size_t pos = 0;
    while (pos < buffer.size()) {
        const char* esc = nullptr;
        if (PrintcoreFindUPOSEscStart(buffer.data() + pos, static_cast<std::uint32_t>(buffer.size() - pos), &esc) !=
            0) {
            break;
        }
        const auto at = static_cast<std::size_t>(esc - buffer.data());
        PrintcoreEscSequence s;
        if (PrintcoreReadEscSequence(esc, static_cast<std::uint32_t>(buffer.size() - at), s, scratch, true) != 0) {
            // Steps over the ESC byte alone, so a sequence that begins right behind it is still
            // found. The unreadable bytes stay in the text.
            pos = at + 1;
            continue;
        }
        const std::uint32_t seqLength = s.FullLength(esc);
        bool cut = false;
        if (pmd::IsFontSequence(s)) {
            // The sequence is converted on a copy that is then dropped. What matters is the font
            // state it leaves, which CurrentFontNumber reads for the height on the next line.
            std::string one(esc, seqLength);
            PrintcoreFontSequencesToMarkupText(h_, one, scratch);
            const std::uint32_t height = PrintcoreFontHeightInUM(dotsPerMm, pmd::CurrentFontNumber(r_));
            std::int32_t measured = 0;
            label.GetFieldAttr(id, kAttrMeasure, &measured);
            // Keeps the smallest font height met so far, with 0 meaning none yet. Heights of 3000,
            // 2000 and 4000 in turn leave 2000. The search starts from what the field already
            // holds, so an earlier call can have set the lower value.
            if (height != 0 && (measured == 0 || height < static_cast<std::uint32_t>(measured)) && !validateOnly_) {
                label.SetFieldAttr(id, kAttrMeasure, static_cast<std::int32_t>(height));
            }
            // A TEXT field keeps the sequence for the markup step below. A SIMPLETEXT field loses
            // it and keeps just its effect on the height.
            cut = !textField;
        } else if (s.type == PRINTCORE_ESC_TYPE_FEED) {
            cut = true;
            // A refusal names the feed where the call holds it: the first
            // such bytes behind the field id (the same ones before it were cut).
            const std::size_t sent = std::string_view(work_).find(std::string_view(esc, seqLength),
                                                                  static_cast<std::size_t>(text - work_.data()));
            // The search can fail when a NUL stood inside the sequence in the call, since the
            // buffer no longer has it. The earlier place is then kept.
            if (sent != std::string_view::npos) {
                here_ = work_.data() + sent;
                hereLength_ = seqLength;
            }
            if (s.subtype == PRINTCORE_ESC_SUB_FEED_BACK) {
                // The bound is tested before the cast to 16 bits, which would wrap a larger value
                // into a short feed.
                if (s.value > kMaxFeedDots) return Fail(CQnString("feed sequence too long") + Here());
                pmd::Trace("ReverseFeed Label");
                if (!validateOnly_) PrintcoreLineFeedReverse(h_, static_cast<std::uint16_t>(s.value), scratch);
            } else if (s.subtype == PRINTCORE_ESC_SUB_FEED_LINES || s.subtype == PRINTCORE_ESC_SUB_FEED_UNITS) {
                std::int64_t dots = 0, perLabel = 0;
                const std::int32_t sized = FeedDots(s, dots, perLabel);
                if (sized != 0) return sized;
                const bool units = s.subtype == PRINTCORE_ESC_SUB_FEED_UNITS;
                // A unit feed of 3 renders white three times at perLabel dots each, and a line
                // feed of 3 renders it once. A negative unit count renders nothing.
                const std::int64_t labels = units ? (s.value < 0 ? 0 : s.value) : 1;
                for (std::int64_t n = 0; n < labels && perLabel > 0; ++n) {
                    pmd::Trace(units ? "UnitFeed Label" : "LineFeed Label");
                    const std::int32_t white = RenderWhite(static_cast<std::int32_t>(perLabel),
                                                           units ? "RenderWhiteError2!" : "RenderWhiteError!");
                    if (white != 0) return white;
                }
            }
        } else if (s.type == PRINTCORE_ESC_TYPE_LOGO) {
            cut = true;
        }
        if (!cut) {
            pos = at + seqLength;
            continue;
        }
        char* start = buffer.data() + at;
        const auto span = static_cast<std::uint32_t>(buffer.size() - at);
        if (PrintcoreCutCharsFromString(start, span, start + seqLength, span - seqLength) != 0) {
            return Fail(CQnString("PrintcoreCutCharsFromString failed") + Here());
        }
        // The cut moves the tail forward in place, and this drops the leftover end. In a buffer of
        // 10 bytes with a 4-byte sequence at 3, the bytes from 7 move to 3 and 6 bytes remain.
        buffer.resize(buffer.size() - seqLength);
        // The text behind the cut sequence now starts at this same offset, so the search resumes
        // here; stepping on by seqLength would skip it.
        pos = at;
    }
    here_ = call;
    hereLength_ = callLength;
    // Both ways of treating carets have to run before the markup step, because that step converts
    // the escapes which the second one writes.
    if (r_.textExtensions == 0) {
        DoubleCarets(buffer);
    } else {
        CQnString withEscapes(buffer.c_str());
        PrintcoreFieldIdsToTypefaceEscapes(h_, withEscapes);
        buffer = withEscapes.GetText();
    }
    PrintcoreEscToMarkupText(h_, buffer);
    if (validateOnly_) return 0;
    if (!label.SetFieldText(CQnString(buffer.c_str()), id)) {
        return Fail(CQnString("SetText called and field id not found") + Here(), OPOS_E_NOEXIST);
    }
    // Written together with each text, so a field keeps the direction that was in force when its
    // text was last set.
    label.SetFieldAttr(id, kAttrBidi, r_.rightToLeft != 0 ? 1 : 0);
    if (PrintcoreGlobalsGet().forceFrames) label.SetFieldAttr(id, kAttrFrame, 2);
    return 0;
}

}  // namespace printcore_convert
