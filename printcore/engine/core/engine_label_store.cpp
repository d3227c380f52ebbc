/*
 * Keeps the labels, bitmap slots and text cache of a printer instance, mostly in the record that
 * PrintcoreInstanceAt returns. Sizes and field edges may come in dots, but CLabel gets
 * micrometres, so label and field creation share one path: fill in missing sizes, check the unit,
 * convert, then build. The page-mode functions move the instance between no label, a held label
 * and an open one; starting needs a layout file path, and loading one needs a claimed printer. The
 * cache flush prints pending text only while no label is open. The two text helpers at the end
 * rewrite text before fields are built from it.
 */
#include "printcore/engine/core/engine_label_store.h"

#include <cstring>
#include <string>
#include <vector>

#include "printcore/engine/core/engine_guards.h"
#include "printcore/engine/core/engine_label_print.h"
#include "printcore/engine/core/engine_printer.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/label/field_data.h"
#include "printcore/engine/label/label.h"
#include "printcore/engine/printcore_exports.h"
#include "quarn/qn_result.h"

std::int32_t PrintcoreDotsToUmAt(std::int32_t dotsPerMm, std::int32_t dots) {
    return static_cast<std::int32_t>(static_cast<double>(dots) * 1000000.0 / (dotsPerMm * 1000.0) + 0.5);
}

namespace engine_label_store_detail {

// Shared by MakeLabel and DeleteLabel as the reported text when the caller passes a null holder
// pointer.
constexpr char kNoHolder[] = "pptheBon==QUARN_NULL";

// A plain range test works for bytes above 0x7F too, where the library's isdigit would be
// undefined for a negative char, and it does not depend on the locale.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes of the UTF-8 character that starts with lead.
std::size_t Utf8Length(unsigned char lead) {
    // A stray continuation byte (0x80 to 0xBF) counts as one byte, so a scan over malformed text
    // still moves forward. The result comes from the lead byte alone; the caller must check that
    // the following bytes exist.
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// Width and height of a label or field: given, or the defaults in dots.
struct Size {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t unit = 0;
};

// Does not judge the unit itself. Callers must test out.unit afterwards, not the unit they passed
// in, because a missing width or height replaces it with dots for both values.
std::int32_t ResolveSize(std::uint32_t* h, std::int32_t unit, const std::int32_t* width, const std::int32_t* height,
                         Size& out, CQnString& text) {
    out.unit = unit;
    if (width != nullptr) {
        out.width = *width;
    } else {
        out.width = PrintcoreDefaultLabelWidth(h, text);
        out.unit = PRINTCORE_UNIT_DOTS;
    }
    if (height != nullptr) {
        out.height = *height;
    } else {
        out.height = PRINTCORE_DEFAULT_HEIGHT_DOTS;
        out.unit = PRINTCORE_UNIT_DOTS;
    }
    return OPOS_SUCCESS;
}

// Converts each value from dots; the printer is asked for its dots per mm
// once for all of them (a label's two values, a field's four).
std::int32_t ToUm(std::uint32_t* h, std::initializer_list<std::int32_t*> values, CQnString& text) {
    std::int32_t dotsPerMm = 0;
    // The query runs before any value is touched, so on failure the caller's values are still all
    // in dots and the query's own code is returned.
    const std::int32_t result = PrintcoreGetDotsPerMM(h, dotsPerMm, text);
    if (result != OPOS_SUCCESS) return result;
    for (std::int32_t* v : values) *v = PrintcoreDotsToUmAt(dotsPerMm, *v);
    return OPOS_SUCCESS;
}

// The character-size table of an instance's labels: the built-in one, in
// which the engine's bitmap font numbers 1 to 34 draw at a fixed pitch, the
// instance's line divided by the characters the line width answers for the
// font (the RecLineChars in force for the font they picked, else the
// characters of the font's width class) in whole dots; the dots left over
// stay at the line's end. So that many characters of any kind fill one line
// and columns of blanks line up. A table is written only where it changes,
// never while a layout of the instance draws from it.
const TYlayZgr* InstanceSizeTable(std::uint32_t* h) {
    // A null or out-of-range handle has no table of its own; the label constructor then receives a
    // null table pointer.
    if (h == nullptr || *h >= PRINTCORE_INSTANCE_COUNT) return nullptr;
    constexpr int kBitmapFonts = 34;  // 35 and above are TrueType faces
    // Static storage keeps the pointer valid after this function returns, which matters because it
    // is handed to the constructor of each label. Every instance has its own row, so a change of
    // line width on one printer does not alter the pitches of another.
    static TYlayZgr tables[PRINTCORE_INSTANCE_COUNT][LAY_ZGR_BUILTIN_COUNT + 1];
    const PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    TYlayZgr* table = tables[*h];
    const std::uint32_t dots = r.configCache.maxDotsPerLine;
    // The class fonts of classes 8 and 9 belong to each other's class: the
    // font RecLineChars picked takes that many characters, not its class's.
    const int picked = r.recLineChars > 0 ? r.fontNumber : 0;
    // The bound is inclusive: the entry behind the last counted one is copied from the built-in
    // table as well, which is why each row has one element more than the count.
    for (int n = 0; n <= LAY_ZGR_BUILTIN_COUNT; ++n) {
        TYlayZgr entry = g_LayZgrBuiltin[n];
        // Index n is font number n + 1, so indexes 0 to 33 are the bitmap fonts 1 to 34. Later
        // entries are copied from the built-in table unchanged.
        if (n < kBitmapFonts) {
            // Only the picked font follows RecLineChars. With fontNumber 2 and recLineChars 42,
            // index 1 uses 42 while the other bitmap fonts use their fontLineChars entry. When
            // recLineChars is 0, picked is 0 and no index matches.
            const std::uint32_t chars = n + 1 == picked ? static_cast<std::uint32_t>(r.recLineChars)
                                                        : r.fontLineChars[n].chars;
            // Whole-number division drops the remainder: 576 dots with 42 characters give a pitch
            // of 13 and leave 30 dots at the line's end. A character count of 0 gives pitch 0
            // instead of a division by zero.
            const std::uint32_t pitch = chars != 0 ? dots / chars : 0;
            entry.charWidth = static_cast<std::int16_t>(pitch <= 255 ? pitch : 0);
        }
        if (std::memcmp(&table[n], &entry, sizeof entry) != 0) table[n] = entry;
    }
    return table;
}

// Common body of CreateLabel and CreatePrivateLabel, which differ only in ownDevice and in the
// name used in error reports. The holder is assigned only at the very end, so a failure leaves the
// label it already held in place, while success destroys that one and takes ownership of the new
// one.
std::int32_t MakeLabel(std::uint32_t* h, std::unique_ptr<CLabel>* holder, std::int32_t unit, CQnString& text,
                       const std::int32_t* height, const std::int32_t* width, const std::int32_t* vOffset,
                       const std::int32_t* hOffset, bool ownDevice, const char* function) {
    if (holder == nullptr) {
        PrintcoreReportError(function, kNoHolder, text);
        return OPOS_E_ILLEGAL;
    }
    Size size;
    ResolveSize(h, unit, width, height, size, text);
    // Tested after the sizes are resolved: an unknown unit is rejected only when both width and
    // height were given, since a default has already turned the unit into dots.
    if (size.unit != PRINTCORE_UNIT_UM && size.unit != PRINTCORE_UNIT_DOTS) {
        PrintcoreReportError(function, "Unknown Unit", text);
        return OPOS_E_ILLEGAL;
    }
    // A loaded cache is kept: it holds the print-to-file path a client set.
    if (h == nullptr || *h >= PRINTCORE_INSTANCE_COUNT || !PrintcoreInstanceAt(*h).configCache.loaded) {
        CQnString ignored;
        // The result is dropped and the error text goes to a scratch string, so a failed load
        // neither stops the label nor changes the caller's text. It has to come before
        // InstanceSizeTable below, which computes pitches from the cached dots per line.
        PrintcoreConfigCache::Load(h, ignored);
    }
    if (size.unit == PRINTCORE_UNIT_DOTS) {
        const std::int32_t converted = ToUm(h, {&size.height, &size.width}, text);
        if (converted != OPOS_SUCCESS) return converted;
    }
    auto label = std::make_unique<CLabel>(size.width, size.height, nullptr, nullptr, nullptr, nullptr, ownDevice,
                                          InstanceSizeTable(h));
    // Without any offset SetPlacement is not called at all, and the label keeps the placement its
    // constructor gave it.
    if (vOffset != nullptr || hOffset != nullptr) {
        label->SetPlacement(false, vOffset, hOffset, nullptr, nullptr, nullptr);
    }
    *holder = std::move(label);
    return OPOS_SUCCESS;
}

}  // namespace engine_label_store_detail

namespace elsd = engine_label_store_detail;

std::int32_t PrintcoreDotsToUm(std::uint32_t* h, std::int32_t dots, std::int32_t& um, CQnString& text) {
    std::int32_t dotsPerMm = 0;
    const std::int32_t result = PrintcoreGetDotsPerMM(h, dotsPerMm, text);
    if (result != OPOS_SUCCESS) return result;
    um = PrintcoreDotsToUmAt(dotsPerMm, dots);
    return OPOS_SUCCESS;
}

// Every label and field of a conversion asks for this: the width alone is
// read (from the cache once it is loaded), not the alignment, whose store
// read the width's callers never used.
std::int32_t PrintcoreDefaultLabelWidth(std::uint32_t* h, CQnString& text) {
    // Both queries write their errors to scratch, and their results are not checked: if they fail
    // to supply a width it stays 0, and the fallback below decides. The caller's text is therefore
    // left alone.
    std::uint32_t paperType = 0;
    std::uint16_t width = 0;
    CQnString scratch;
    PrintcoreGetPaperType(h, paperType, scratch);
    PrintcorePaperWidthDots(h, width, paperType, scratch, false, "PrintcoreGetPaperWidth");
    if (width != 0) return width;
    // With no usable instance there is no cache to fall back on, so the answer is 0.
    if (h == nullptr || *h >= PRINTCORE_INSTANCE_COUNT) return 0;
    return static_cast<std::int32_t>(PrintcoreInstanceAt(*h).configCache.maxDotsPerLine);
}

std::int32_t CreateLabel(std::uint32_t* h, std::unique_ptr<CLabel>* holder, std::int32_t unit, CQnString& text,
                         const std::int32_t* height, const std::int32_t* width, const std::int32_t* vOffset,
                         const std::int32_t* hOffset) {
    return elsd::MakeLabel(h, holder, unit, text, height, width, vOffset, hOffset, false, "CreateLabel");
}

std::int32_t CreatePrivateLabel(std::uint32_t* h, std::unique_ptr<CLabel>* holder, std::int32_t unit,
                                CQnString& text, const std::int32_t* height, const std::int32_t* width,
                                const std::int32_t* vOffset, const std::int32_t* hOffset) {
    return elsd::MakeLabel(h, holder, unit, text, height, width, vOffset, hOffset, true, "CreatePrivateLabel");
}

std::int32_t DeleteLabel(std::unique_ptr<CLabel>* holder, CQnString& text) {
    if (holder == nullptr) {
        PrintcoreReportError("DeleteLabel", elsd::kNoHolder, text);
        return OPOS_E_ILLEGAL;
    }
    holder->reset();
    return OPOS_SUCCESS;
}

// Positions default to 0. If width or height is missing, x and y are read as dots too, because one
// unit applies to the whole field.
std::int32_t AddFieldToLabel(std::uint32_t* h, CLabel* label, std::int32_t unit, const std::int32_t* x,
                             const std::int32_t* y, const std::int32_t* width, const std::int32_t* height,
                             std::int32_t fieldId, const CKelLayFieldData* data, CQnString& text) {
    static const char* const fn = "AddFieldToLabel";
    std::int32_t left = x != nullptr ? *x : 0;
    std::int32_t top = y != nullptr ? *y : 0;
    elsd::Size size;
    elsd::ResolveSize(h, unit, width, height, size, text);
    if (size.unit != PRINTCORE_UNIT_UM && size.unit != PRINTCORE_UNIT_DOTS) {
        PrintcoreReportError(fn, "Unknown unit", text);
        return OPOS_E_ILLEGAL;
    }
    // The field is as high as asked, below its top.
    std::int32_t right = left + size.width;
    // The far edges are added up before the conversion, so each edge is rounded from its own dot
    // position and neighbouring fields meet exactly. At 12 dots per mm, a field at dot 1 that is 1
    // dot wide runs from 83 to 167 micrometres, and a field starting at dot 2 also begins at 167.
    // Converting the width separately would give 83 and end at 166, leaving a gap.
    std::int32_t bottom = top + size.height;
    if (size.unit == PRINTCORE_UNIT_DOTS) {
        const std::int32_t converted = elsd::ToUm(h, {&left, &top, &right, &bottom}, text);
        if (converted != OPOS_SUCCESS) return converted;
    }
    // A null label, null data and a refused field all end in the same report and code, so the
    // caller cannot tell them apart by the result.
    if (label == nullptr || data == nullptr || !label->AddFieldFromData(left, top, right, bottom, fieldId, data)) {
        PrintcoreReportError(fn, "AddField was not successful - NO FURTHER TRACES SORRY", text);
        return OPOS_E_ILLEGAL;
    }
    return OPOS_SUCCESS;
}

// Builds a private label and puts one field with default text data over its full area. If adding
// the field fails, the function returns false but the holder still owns the label just created.
bool MakeWhiteField(std::uint32_t* h, std::unique_ptr<CLabel>* holder, std::int32_t height, CQnString& text) {
    static const char* const fn = "MakeWhiteField";
    PrintcoreTrace(PRINTCORE_SEV_DETAIL, "MakeWhiteField");
    const std::int32_t width = 1;
    if (CreatePrivateLabel(h, holder, PRINTCORE_UNIT_DOTS, text, &height, &width, nullptr, nullptr) != OPOS_SUCCESS) {
        PrintcoreReportError(fn, "CreateLabel was not successful", text);
        return false;
    }
    const std::int32_t zero = 0;
    const CKelLayFieldTextData empty;
    if (AddFieldToLabel(h, holder->get(), PRINTCORE_UNIT_DOTS, &zero, &zero, &width, &height, 1, &empty, text) !=
        OPOS_SUCCESS) {
        PrintcoreReportError(fn, "AddFieldToLabel was not successful", text);
        return false;
    }
    return true;
}

// ---- page-mode label -------------------------------------------------------------------------

std::int32_t PrintcoreStartLabel(std::uint32_t* h, CQnString& text) {
    static const char* const fn = "PrintcoreStartLabel";
    // This check must come first, because it vets the handle before it is dereferenced to reach
    // the instance.
    const std::int32_t opened = PrintcoreCheckOpened(h, fn, text);
    if (opened != OPOS_SUCCESS) return opened;
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    // Without a layout file path there is nothing to start. This answer comes back without an
    // error text of its own.
    if (r.layoutFile.GetFullPath().IsEmpty()) return OPOS_E_NOEXIST;
    if (!r.currentLabel) {
        if (r.printerHandle == 0) {
            PrintcoreReportError(fn, "printer not claimed", text);
            return OPOS_E_NOTCLAIMED;
        }
        // PrintcoreLoadLayout takes the path by non-const reference, so it works on a copy and
        // cannot change the stored path through that argument.
        CQnFilePath file = r.layoutFile;
        const std::int32_t loaded = PrintcoreLoadLayout(file, h, text);
        if (loaded != OPOS_SUCCESS) return loaded;
    }
    // Set only once a label is held, either kept from before or freshly loaded. A failed load
    // returns earlier and leaves the flag as it was.
    r.labelOpen = 1;
    return OPOS_SUCCESS;
}

// Can be called with no label held or open: it then just clears the open flag and reports success.
// Dropping the label also drops a pending layout reload.
std::int32_t PrintcoreEndLabel(std::uint32_t* h, CQnString& text) {
    const std::int32_t opened = PrintcoreCheckOpened(h, "PrintcoreEndLabel", text);
    if (opened != OPOS_SUCCESS) return opened;
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    if (r.currentLabel) {
        r.currentLabel.reset();
        r.layoutReloadPending = 0;
    }
    r.labelOpen = 0;
    return OPOS_SUCCESS;
}

std::int32_t PrintcoreClearLabel(std::uint32_t* h, CQnString& text) {
    static const char* const fn = "PrintcoreClearLabel";
    const std::int32_t claimed = PrintcoreCheckClaimed(h, fn, text, false);
    if (claimed != OPOS_SUCCESS) return claimed;
    if (PrintcoreInstanceAt(*h).labelOpen == 0) {
        PrintcoreReportError(fn, "layout not available", text);
        return OPOS_E_NOEXIST;
    }
    // Ending first is what empties the label: PrintcoreStartLabel reuses a held label as it is,
    // and only with none held does it read the layout file again.
    PrintcoreEndLabel(h, text);
    PrintcoreStartLabel(h, text);
    return OPOS_SUCCESS;
}

std::int32_t PrintcoreSetLayoutHeigth(std::uint32_t* h, std::int32_t height, CQnString& text) {
    static const char* const fn = "PrintcoreSetLayoutHeigth";
    const std::int32_t claimed = PrintcoreCheckClaimed(h, fn, text, false);
    if (claimed != OPOS_SUCCESS) return claimed;
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    // Both conditions are needed, since a label can be held without having been opened.
    if (r.labelOpen == 0 || !r.currentLabel) {
        PrintcoreReportError(fn, "label not available", text);
        return OPOS_E_ILLEGAL;
    }
    std::uint8_t mode = 0;
    PrintcoreGetPrinterMode(h, mode, text);
    if (mode != PRINTCORE_MODE_TICKET) {
        PrintcoreReportError(fn, "only valid in ticket mode", text);
        return OPOS_E_ILLEGAL;
    }
    if (height < 0 || height >= 32768) {
        PrintcoreReportError(fn, "invalid height (0..32767)", text);
        return OPOS_E_ILLEGAL;
    }
    std::int32_t um = 0;
    const std::int32_t converted = PrintcoreDotsToUm(h, height, um, text);
    if (converted != OPOS_SUCCESS) return converted;
    // The same micrometre value goes into the label's size and its placement, so the two stay in
    // step. The null width leaves that argument unspecified.
    r.currentLabel->SetSizeUm(&um, nullptr);
    r.currentLabel->SetPlacement(false, nullptr, nullptr, nullptr, &um, nullptr);
    return OPOS_SUCCESS;
}

std::int32_t PrintcoreGetUsedFieldIDsList(CQnString& list, std::uint32_t* h, CQnString& text) {
    const std::int32_t opened = PrintcoreCheckOpened(h, "PrintcoreGetUsedFieldIDsList", text);
    if (opened != OPOS_SUCCESS) return opened;
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    if (!r.currentLabel) return OPOS_E_NOEXIST;
    // Two calls: the first, without a buffer, asks for the size, the second fills the list. The
    // extra zeroed byte in the buffer guarantees a terminator for the assignment below, even when
    // the list is empty.
    const std::uint32_t size = r.currentLabel->GetFieldIdList(nullptr, 0);
    std::vector<char> buffer(size + 1, '\0');
    r.currentLabel->GetFieldIdList(buffer.data(), size);
    list = buffer.data();
    return OPOS_SUCCESS;
}

// ---- bitmap slots ------------------------------------------------------------------------------

std::int32_t PrintcoreGetFreeIconPathMapIndex(std::uint32_t* h, unsigned long& slot, CQnString& text) {
    const std::int32_t opened = PrintcoreCheckOpened(h, "PrintcoreGetFreeIconPathMapIndex", text);
    if (opened != OPOS_SUCCESS) return opened;
    const PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    // The map is ordered: the first gap in its keys is the free slot.
    unsigned long candidate = PRINTCORE_ICON_SLOT_FIRST;
    for (const auto& entry : r.icons) {
        // Traced with keys 1, 2 and 4: the candidate moves to 2, then 3, and key 4 ends the loop,
        // so slot 3 is returned. Keys below the first valid slot are skipped. With every slot from
        // 1 to 100000 taken, the candidate ends at 100001 and the range check below rejects it.
        if (entry.first < candidate) continue;
        if (entry.first != candidate) break;
        ++candidate;
    }
    if (candidate > PRINTCORE_ICON_SLOT_LAST) {
        PrintcoreReportError("", "PrintcoreGetFreeIconPathMapIndex internal error", text);
        return OPOS_E_FAILURE;
    }
    slot = candidate;
    return OPOS_SUCCESS;
}

std::int32_t PrintcoreFreeIconPathMapIndex(std::uint32_t* h, unsigned long slot, CQnString& text) {
    const std::int32_t opened = PrintcoreCheckOpened(h, "PrintcoreFreeIconPathMapIndex", text);
    if (opened != OPOS_SUCCESS) return opened;
    // Freeing a slot that is not in use still counts as success, because PrintcoreIconRemove
    // ignores missing slots.
    PrintcoreIconRemove(PrintcoreInstanceAt(*h), slot);
    return OPOS_SUCCESS;
}

// Folds every failure of the map's lookup into one code, so callers need to compare with QN_OK
// only.
std::int32_t PrintcoreIconGet(const PrintcoreInstance& r, unsigned long slot, TYUPOSIconStruct& icon) {
    return r.icons.Get(slot, icon) == QN_OK ? QN_OK : QN_ERR_FAILED;
}
void PrintcoreIconSet(PrintcoreInstance& r, unsigned long slot, const TYUPOSIconStruct& icon) {
    r.icons.Set(slot, icon);
}
bool PrintcoreIconExists(const PrintcoreInstance& r, unsigned long slot) { return r.icons.Exists(slot); }
void PrintcoreIconRemove(PrintcoreInstance& r, unsigned long slot) {
    if (r.icons.Exists(slot)) r.icons.Remove(slot);
}

// ---- text cache and extensions ------------------------------------------------------------------

std::int32_t PrintcoreUseKorvaneTextExtensions(bool on, std::uint32_t* h, CQnString& text) {
    const std::int32_t opened = PrintcoreCheckOpened(h, "PrintcoreUseKorvaneTextExtensions", text);
    if (opened != OPOS_SUCCESS) return opened;
    // The setting belongs to the instance and stays until the next call; PrintcoreFinalizeCache
    // switches it on for its print and then puts it back.
    PrintcoreInstanceAt(*h).textExtensions = on ? 1 : 0;
    PrintcoreTrace(PRINTCORE_SEV_INFO, on ? "enabled KorvaneTextExtensions" : "disabled KorvaneTextExtensions");
    return OPOS_SUCCESS;
}

std::int32_t PrintcoreGetKorvaneTextExtensionsActive(std::uint32_t* h, bool& on, CQnString& text) {
    const std::int32_t opened = PrintcoreCheckOpened(h, "PrintcoreGetKorvaneTextExtensionsActive", text);
    if (opened != OPOS_SUCCESS) return opened;
    on = PrintcoreInstanceAt(*h).textExtensions != 0;
    return OPOS_SUCCESS;
}

// Returns early with the cache untouched when the instance is not opened, a label is open or the
// extensions cannot be switched on. Once past those points the cache is emptied whatever the print
// answers, so text that failed to print is not sent a second time.
std::int32_t PrintcoreFinalizeCache(std::uint32_t* h, CQnString& text) {
    PrintcoreTrace(PRINTCORE_SEV_INFO, "Entering PrintcoreFinalizeCache");
    const bool named = h != nullptr && *h < PRINTCORE_INSTANCE_COUNT;
    // Asked before the opened check, so an instance with nothing waiting gets 0 even when it is
    // not opened.
    if (named && PrintcoreInstanceAt(*h).textCache.IsEmpty()) return OPOS_SUCCESS;
    const std::int32_t opened = PrintcoreCheckOpened(h, "", text);
    if (opened != OPOS_SUCCESS) return opened;
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    // While a label is open the text stays in the cache, and a later call can print it.
    if (r.labelOpen == 1) return OPOS_SUCCESS;
    const bool wasOn = r.textExtensions != 0;
    if (!wasOn) {
        const std::int32_t switched = PrintcoreUseKorvaneTextExtensions(true, h, text);
        if (switched != OPOS_SUCCESS) return switched;
    }
    // Supplies the line end the cached text was still waiting for, so that it is printed as a
    // finished line.
    r.textCache += "\n";
    char* copy = nullptr;
    std::uint32_t size = 0;
    r.textCache.GetUtf8Copy(&copy, &size);
    // Raised just for the duration of the print, marking it as coming from the cache. It must be
    // cleared on every path after the call, so no return may be placed in between.
    r.printingCache = 1;
    std::int32_t extended = 0;
    const std::int32_t printed =
        copy != nullptr ? PrintcorePrintNormal(h, copy, size > 0 ? size - 1 : 0, &extended, text) : OPOS_E_FAILURE;
    r.printingCache = 0;
    CQnStringBase::FreeCopy(copy);
    // Restores the setting found on entry; extensions that the client had switched on stay on.
    if (!wasOn) PrintcoreUseKorvaneTextExtensions(false, h, text);
    r.textCache = "";
    // The printer's state met by the print keeps its code and text.
    const std::int32_t state = PrintcorePrinterState(printed, extended);
    if (state == 0 && printed != OPOS_SUCCESS) PrintcoreReportError("PrintcoreFinalizeCache", "failed", text);
    PrintcoreTrace(PRINTCORE_SEV_INFO, "Leaving PrintcoreFinalizeCache");
    // The printer's state wins over the raw result: a print that answers 114 with extended code
    // 203 is returned as 203, while any other failure keeps its own code.
    return state != 0 ? state : printed;
}

// ---- text helpers ---------------------------------------------------------------------------------

void PrintcoreDecodeModifiedNul(char* buffer, std::uint32_t& length, std::uint32_t& count) {
    // Works in place, which is possible because the write position never overtakes the read
    // position. The bytes 41 C0 80 42 with length 4 become 41 00 42 00, with length 3 and count 1.
    // A null buffer gives count 0 and leaves length as it was.
    count = 0;
    if (buffer == nullptr) return;
    // One pass: each pair folds into the byte it writes, the bytes behind
    // the shortened text become NUL.
    const std::uint32_t original = length;
    std::uint32_t out = 0;
    for (std::uint32_t in = 0; in < original;) {
        // The bound on in + 1 keeps the look-ahead inside the text, so a single C0 as the last
        // byte is copied unchanged.
        if (in + 1 < original && static_cast<unsigned char>(buffer[in]) == 0xC0 &&
            static_cast<unsigned char>(buffer[in + 1]) == 0x80) {
            buffer[out++] = '\0';
            in += 2;
            ++count;
        } else {
            buffer[out++] = buffer[in++];
        }
    }
    if (out < original) std::memset(buffer + out, 0, original - out);
    length = out;
}

// Scans once from left to right and copies whatever does not match byte by byte. The result is
// built in a separate string because a replacement is longer than its source: the three bytes of
// "^1;" become the five bytes ESC "|1fT".
void PrintcoreFieldIdsToTypefaceEscapes(std::uint32_t*, CQnString& text) {
    const std::string in(text.GetText());
    std::string out;
    out.reserve(in.size() + in.size() / 2);
    std::size_t i = 0;
    while (i < in.size()) {
        if (in[i] == '^' && i + 2 < in.size() && elsd::IsDigit(in[i + 1])) {
            // The short form is tried first, so in "^1;;" the first semicolon closes the sequence
            // and the second stays as ordinary text.
            if (in[i + 2] == ';') {
                out += "\x1b|";
                out += in[i + 1];
                out += "fT";
                i += 3;
                continue;
            }
            // The second character may take several bytes, so the semicolon is looked for behind
            // all of them. In "^12;" it is found at offset 3. In "^1é;" the é has two bytes, the
            // semicolon is at offset 4, and "1é" is copied whole into the escape.
            const std::size_t second = elsd::Utf8Length(static_cast<unsigned char>(in[i + 2]));
            if (i + 2 + second < in.size() && in[i + 2 + second] == ';') {
                out += "\x1b|";
                out.append(in, i + 1, 1 + second);
                out += "fT";
                i += 3 + second;
                continue;
            }
        }
        // Reached when no pattern matched here, including a caret too close to the end; only this
        // one byte is copied, so a sequence starting at the next byte is still found.
        out += in[i];
        ++i;
    }
    text = out.c_str();
}
