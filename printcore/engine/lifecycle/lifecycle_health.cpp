// UPOS CheckHealth of an instance. The internal level proves that the
// printer can be claimed; the external level prints a test ticket (the
// printer's settings, every font, line widths, glyph coverage of many
// languages and one sample of each main barcode symbology) as one
// transaction through the engine's own print calls. An instance that is not
// claimed is claimed for the check and released afterwards.
#include <cstdio>
#include <string>

#include "printcore/engine/core/engine_config.h"
#include "printcore/engine/core/engine_guards.h"
#include "printcore/engine/core/engine_printer.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/lifecycle/lifecycle_internal.h"
#include "printcore/engine/printcore_exports.h"

namespace lifecycle_health_detail {

const char kCheckHealth[] = "PrintcoreCheckHealth";
constexpr std::int32_t kInternal = 1;
constexpr std::int32_t kExternal = 2;
// PrintcoreClaim refuses a timeout of 0 with OPOS_E_ILLEGAL, so this value has to stay above zero
// or the check could no longer claim an unclaimed printer.
constexpr std::uint32_t kClaimTimeoutMs = 10;
// Sent through directIO around each right-to-left sample, with data 1 to switch the direction on
// and 2 to switch it off.
constexpr std::int32_t kDirectIoRightToLeft = 37;
// The UPOS transaction controls: 11 starts collecting print data, 12 ends the collection and
// prints it.
constexpr std::int32_t kTransactionStart = 11;
constexpr std::int32_t kTransactionEnd = 12;
// The two font ranges meet without a gap, 1 to 45 and 46 to 54. Moving one border means moving its
// neighbour too, or a font is left out or printed in both sections.
constexpr int kLastProportionalFont = 45;
constexpr int kFirstMonospacedFont = 46;
constexpr int kLastMonospacedFont = 54;

// Language samples: the label, the character whose fonts are listed (0: no
// list) and the sample text.
struct Language {
    // Ends inside an open bracket on purpose: PrintLanguages appends the font list, the closing
    // bracket and the line end.
    const char* label;
    // A Unicode code point typical of the language, such as 0x00E5 for the Swedish å. With 0, as
    // in the Bulgarian row, no fonts are looked up and the brackets close on an empty list.
    std::uint32_t codePoint;
    // Selects its own font and ends with its own line feed. A right-to-left sample must start with
    // the bytes "\033|rA", because PrintLanguages recognises it by that prefix and by nothing
    // else.
    const char* sample;
};
// Printed in this order. Labels use font 29; samples use font 2 for the Latin, Greek and Cyrillic
// rows and fonts 37, 41 or 43 for the others, so a new row needs a sample font that holds its
// script. Both Chinese rows look up the same character.
const Language kLanguages[] = {
    {"\033|29fTSwedish: (available in font numbers: ", 0x00E5,
     "\033|2fTFlygande bäckasiner söka strax hwila på mjuka tuvor.\n"},
    {"\033|29fTIcelandic: (available in font numbers: ", 0x00FE,
     "\033|2fTSævör grét áðan því úlpan var ónýt.\n"},
    {"\033|29fTPolish: (available in font numbers: ", 0x017A,
     "\033|2fTPchnąć w tę łódź jeża lub ośm skrzyń fig.\n"},
    {"\033|29fTCzech: (available in font numbers: ", 0x010D,
     "\033|2fTPříliš žluťoučký kůň úpěl ďábelské kódy.\n"},
    {"\033|29fTHungarian: (available in font numbers: ", 0x0151,
     "\033|2fTÁrvíztűrő tükörfúrógép.\n"},
    {"\033|29fTSlovak: (available in font numbers: ", 0x0155,
     "\033|2fTStarý kôň na hŕbe kníh žuje tíško povädnuté ruže, na stĺpe sa ďateľ učí kvákať novú ódu o živote.\n"},
    {"\033|29fTGreek: (available in font numbers: ", 0x03BE,
     "\033|2fTξεσκεπάζω την ψυχοφθόρα βδελυγμία\n"},
    {"\033|29fTRussian: (available in font numbers: ", 0x0436,
     "\033|2fTСъешь же ещё этих мягких французских булок да выпей чаю.\n"},
    {"\033|29fTBulgarian: (available in font numbers: ", 0,
     "\033|2fTЖълтата дюля беше щастлива, че пухът, който цъфна, замръзна като гьон.\n"},
    {"\033|29fTSpanish: (available in font numbers: ", 0x00F1,
     "\033|2fTEl pingüino Wenceslao hizo kilómetros bajo exhaustiva lluvia y frío, añoraba a su querido cachorro.\n"},
    {"\033|29fTPortoguese: (available in font numbers: ", 0x00F5,
     "\033|2fTO próximo vôo à noite sobre o Atlântico, põe freqüentemente o único médico.\n"},
    {"\033|29fTFrench: (available in font numbers: ", 0x0152,
     "\033|2fTLes naïfs ægithales hâtifs pondant à Noël où il gèle sont sûrs d'être déçus en voyant leurs drôles d'œufs abîmés.\n"},
    {"\033|29fTKorean: (available in font numbers: ", 0xB098,
     "\033|41fT나는 유리를 먹을 수 있어요. 그래도 아프지 않아요\n"},
    {"\033|29fTThai: (available in font numbers: ", 0x0E09,
     "\033|41fTฉันกินกระจกได้ แต่มันไม่ทำให้ฉันเจ็บ\n"},
    {"\033|29fTChinese: (available in font numbers: ", 0x5012,
     "\033|37fT我能吞下玻璃而不伤身体。 123\n"},
    {"\033|29fTChinese (Traditional): (available in font numbers: ", 0x5012,
     "\033|43fT我能吞下玻璃而不傷身體。 123\n"},
    {"\033|29fTArabic: (available in font numbers: ", 0x0644,
     "\033|rA\033|41fTأنا قادر على أكل الزجاج و هذا لا يؤلمني. 123\n"},
    {"\033|29fTHebrew: (available in font numbers: ", 0x05D2,
     "\033|rA\033|41fTזה כיף סתם לשמוע איך תנצח קרפד עץ טוב בגן 123\n"},
    {"\033|29fTPersian: (available in font numbers: ", 0x067E,
     "\033|rA\033|41fTمن می توانم بدونِ احساس درد شيشه بخورم\n"},
    {"\033|29fTTurkish(ottoman.): (available in font numbers: ", 0x0130,
     "\033|rA\033|41fTجام ييه بلورم بڭا ضررى طوقونمز\n"},
    {"\033|29fTArmenian: (available in font numbers: ", 0x0535,
     "\033|41fTԿրնամ ապակի ուտել և ինծի անհանգիստ չըներ։\n"},
    {"\033|29fTGeorgian: (available in font numbers: ", 0x10E2,
     "\033|41fTმინას ვჭამ და არა მტკივა\n"},
};

// The barcode samples: caption, data, UPOS symbology, height.
struct BarcodeSample {
    // Chooses font 51 and has no line end; the caption goes out in a print call of its own just
    // before the symbol.
    const char* caption;
    const char* data;
    std::int32_t symbology;
    std::uint32_t height;
};
// The order affects the outcome of the check: PrintBarcodes returns the result of the last row, so
// a row appended here becomes the one that decides.
const BarcodeSample kBarcodes[] = {
    {"\033|51fTEAN13", "1234567890123", 104, 50},
    {"\033|51fTEAN8", "12345670", 103, 50},
    {"\033|51fTEAN128", "3012345320123456", 120, 50},
    {"\033|51fTCode39", "123456789", 108, 50},
    {"\033|51fTCode128", "abc123def4568", 110, 50},
    {"\033|51fT25INT", "1234567890123456789", 106, 50},
    {"\033|51fTGS1 Omnidirectional", "0104012345123456", 131, 75},
    {"\033|51fTGS1 Omnidirectional Stacked", "0104012345123456", 133, 75},
    {"\033|51fTGS1 Expanded", "010401234512345610123456", 132, 75},
    {"\033|51fTGS1 Expanded Stacked", "010401234512345610123456", 134, 75},
};
// UPOS gives the named alignments negative values, because a value from 0 up means a distance from
// the left margin.
constexpr std::int32_t kBarcodeCentred = -2;
constexpr std::int32_t kBarcodeTextBelow = -13;

// The three style lines of a font ("\033|43fT" or "\033|51fT").
const char* const kStyleLines[] = {
    ("normal \033|bCbold \033|!bC\033|uCunderlined \033|!uC\033|sCshaded \033|!sC\033|stCstrike-through "
     "\033|!stC\033|rvCinvers \033|!rvC\n"),
    "\033|1Cnormal \033|2Cwide \033|3Chigh \033|4Cwide+high\n",
    "\033|iCItalic \033|bC\033|iCBold_Italic\n",
};

// The settings the ticket shows; a failed read keeps the default.
struct Settings {
    std::uint8_t strobe = 100;
    // Holds the printer's speed code, not millimetres per second. PrintStatus converts it for
    // display, while CleanUp writes the code back as it was read.
    std::uint16_t speed = 4;
    // Tells a speed that was read from the default above. CleanUp writes the speed back only when
    // this is set, since the default would otherwise overwrite the printer's own setting.
    bool speedRead = false;
    std::uint16_t labelsGap = 0;
    std::uint16_t labelLength = 0;
    // A flag value, not one of the paper kind numbers 1 to 5. PrintcorePaperKindFromType and
    // PrintcorePaperTypeFromKind convert between the two.
    std::uint32_t paperType = 0;
    CQnString paperTypeName;
    std::uint16_t reversing = 0;
    std::uint16_t paperWidth = 0;
    std::int32_t dotsPerMm = 0;
    CQnString hardwareType;
    std::uint8_t threshold = 0;
    std::uint32_t linesToCut = 0;
    std::int16_t includedOffset = 0;
    std::int16_t leftMargin = 0;
    std::uint8_t gapAdValue = 0;
};

// One external check: steps in order, the first deciding failure ends them,
// the clean-up always runs.
class ExternalCheck {
public:
    // Looks up the instance at once and keeps a reference to it, so the handle must already be
    // known to lie in the table. The text is the caller's own string and must outlive the check.
    ExternalCheck(std::uint32_t* h, CQnString& text)
        : h_(h), r_(PrintcoreInstanceAt(*h)), text_(text), calls_(PrintcoreHealthCallsGet()) {}

    // The result is settled before CleanUp runs, and CleanUp writes its messages to scratch_. A
    // failing clean-up therefore changes neither the returned code nor the error text that
    // explains it.
    std::int32_t Run() {
        // Saved before the device is enabled below, as this is the state CleanUp puts back.
        wasEnabled_ = r_.deviceEnabled != 0;
        PrintcoreSetDeviceEnabled(h_, true, scratch_);
        // Has to come before the switch to ticket mode, because it stores the mode the printer was
        // found in. If it fails, nothing is printed and the mode is not switched, but CleanUp
        // still runs.
        std::int32_t result = CheckPaper();
        if (result == OPOS_SUCCESS) {
            ReadSettings();
            PrintcoreSetPrinterMode(h_, PRINTCORE_MODE_TICKET, scratch_);
            // From here on the prints of the ticket are collected, until PrintTicket ends the
            // transaction or, after a failure, CleanUp does.
            PrintcoreTransactionPrint(h_, kTransactionStart, scratch_);
            result = PrintTicket();
        }
        if (result == OPOS_SUCCESS) r_.checkHealthText = "External health check completed successfully.";
        CleanUp();
        return result;
    }

private:
    // The extended code is reset before each call so that Deciding never sees one left by an
    // earlier print. Error texts go to the caller's string, even from prints whose result is
    // ignored.
    std::int32_t Print(const char* data) {
        extended_ = 0;
        return calls_.printNormal(h_, data, 0, &extended_, text_);
    }
    std::int32_t Print(const CQnString& data) { return Print(data.GetText()); }
    template <class... Args>
    std::int32_t PrintFormatted(const char* format, Args... args) {
        // The arguments reach snprintf unchecked, so they must match the format exactly: integers
        // as int and a CQnString through GetText(). Output beyond 1023 characters is cut off.
        std::snprintf(buffer_, sizeof buffer_, format, args...);
        return Print(buffer_);
    }
    // A font line or header whose failure ends the check: its code, 114
    // when it succeeded with an extended code.
    std::int32_t Deciding(std::int32_t result) const {
        // Judges the most recent Print through extended_, so it must wrap that call directly;
        // another print in between would replace the code it looks at.
        if (result != OPOS_SUCCESS) return result;
        return extended_ != 0 ? OPOS_E_EXTENDED : OPOS_SUCCESS;
    }

    // Paper (fed once when out) and the printer mode.
    std::int32_t CheckPaper() {
        // A printer that reports no paper gets one line feed and a second query, and the answer of
        // the second query counts. noLabel and coverOpen are filled because the call needs them,
        // but they are not examined here.
        bool paperOut = false, noLabel = false, coverOpen = false;
        std::int32_t result = PrintcoreGetRecEmptyAndCoverOpen(h_, paperOut, text_, noLabel, coverOpen);
        if (result == OPOS_SUCCESS && paperOut) {
            PrintcoreLineFeed(h_, 1, scratch_);
            result = PrintcoreGetRecEmptyAndCoverOpen(h_, paperOut, text_, noLabel, coverOpen);
        }
        if (result != OPOS_SUCCESS) return result;
        // Read before the paper verdict, so modeRead_ is set even when the check then ends for
        // lack of paper. After a failed paper query this is not reached, and CleanUp leaves the
        // mode alone.
        result = PrintcoreGetPrinterMode(h_, mode_, text_);
        if (result != OPOS_SUCCESS) return result;
        modeRead_ = true;
        if (paperOut) {
            text_ = "out of paper error";
            return OPOS_E_FAILURE;
        }
        return OPOS_SUCCESS;
    }

    // Runs while the printer is still in the mode it was found in, before Run selects ticket mode.
    // Apart from the speed, no call's result is looked at, so one setting that cannot be read does
    // not stop the ticket.
    void ReadSettings() {
        Settings& s = settings_;
        PrintcoreGetStrobeTime(h_, s.strobe, scratch_);
        s.speedRead = PrintcoreGetPrinterSpeed(h_, s.speed, scratch_) == OPOS_SUCCESS;
        PrintcoreGetLabelsGap(h_, s.labelsGap, scratch_);
        PrintcoreGetLabelLength(h_, s.labelLength, scratch_);
        // Must precede the calls below that take the paper type: its name, the reversing distance
        // and the paper width are all looked up with the value read here.
        PrintcoreGetPaperType(h_, s.paperType, scratch_);
        s.paperTypeName = PrintcoreDriverCapName(static_cast<int>(PrintcorePaperKindFromType(s.paperType)));
        PrintcoreGetReversingDistance(h_, s.reversing, s.paperType, scratch_);
        std::uint8_t alignment = 0;
        PrintcoreGetPaperWidth(h_, s.paperWidth, alignment, s.paperType, scratch_);
        PrintcoreGetDotsPerMM(h_, s.dotsPerMm, scratch_);
        PrintcoreGetPrinterType(h_, s.hardwareType, scratch_);
        PrintcoreGetPaperEndThreshold(h_, s.threshold);
        PrintcoreGetRecLinesToPaperCut(h_, s.linesToCut, scratch_);
        PrintcoreGetOffsetRecLinesToPaperCut(h_, s.includedOffset, scratch_);
        PrintcoreGetOffsetLabelPositioning(h_, s.leftMargin, scratch_);
        PrintcoreGetGapSensorValue(h_, s.gapAdValue, scratch_);
    }

    // Asks for the width of a given paper type, whatever paper is current. The width stays 0 if
    // the call does not fill it.
    int WidthFor(std::uint32_t paperType) {
        std::uint16_t width = 0;
        std::uint8_t alignment = 0;
        PrintcoreGetPaperWidth(h_, width, alignment, paperType, scratch_);
        return width;
    }

    // No result is checked here, so a status line that fails does not end the check, unlike a font
    // line in PrintFonts.
    void PrintStatus() {
        const Settings& s = settings_;
        Print("\033|5fT\n\033|uCStatus:\033|!uC\n");
        Print(CQnString("Hardware type:") + s.hardwareType + "\n");
        // Compares the mode found by CheckPaper, not the ticket mode that is active while this
        // prints. The line appears just for paper type 0.
        if (s.paperType == 0 && mode_ == PRINTCORE_MODE_TICKET) Print("\033|4fTPaper: for tickets\n");
        if (s.paperType == 0 && mode_ == PRINTCORE_MODE_LABEL) Print("\033|4fTPaper: for labels\n");
        PrintFormatted("\033|4fTCurrent papertype:%s\n", s.paperTypeName.GetText());
        PrintFormatted("\033|4fTPaper width for current papertype:%d dots\n", static_cast<int>(s.paperWidth));
        // GetText() is taken inside the call because a temporary name lives until the end of the
        // full statement, which covers the copying by snprintf. Keeping the pointer for a later
        // line would not be valid.
        PrintFormatted("\033|4fTWidth for %s:%d dots\n", PrintcoreDriverCapName(1).GetText(),
                       WidthFor(PRINTCORE_PAPER_TICKET));
        if (mode_ == PRINTCORE_MODE_LABEL) {
            // The width call expects type flags, so each kind number is converted first. Kind 1,
            // the ticket paper, already has its line above.
            for (std::uint32_t kind = 2; kind <= 5; ++kind) {
                std::uint32_t flags = 0;
                PrintcorePaperTypeFromKind(kind, flags);
                PrintFormatted("\033|4fTWidth for %s:%d dots\n", PrintcoreDriverCapName(static_cast<int>(kind)).GetText(),
                               WidthFor(flags));
            }
        }
        PrintFormatted("\033|4fTStrobe time correction:%d%%\n", static_cast<int>(s.strobe));
        PrintFormatted("\033|4fTSpeed_mmps:%d mm per second\n", static_cast<int>(PrintcoreSpeedCodeToMmps(s.speed)));
        PrintFormatted("\033|4fTDistance between labels:%d lines\n", static_cast<int>(s.labelsGap));
        PrintFormatted("\033|4fTDistance to reverse:%d lines\n", static_cast<int>(s.reversing));
        PrintFormatted("\033|4fTDistance dotline to paper cut:%d lines\n", static_cast<int>(s.linesToCut));
        PrintFormatted("\033|4fTincluded offset:%d dots\n", static_cast<int>(s.includedOffset));
        PrintFormatted("\033|4fTLength of label:%d lines\n", static_cast<int>(s.labelLength));
        PrintFormatted("\033|4fTThreshold paper end sensor:%d\n", static_cast<int>(s.threshold));
        PrintFormatted("\033|4fTAD value for labels gap:%d\n", static_cast<int>(s.gapAdValue));
        PrintFormatted("\033|4fTLeft margin in ticket mode:%d dots\n", static_cast<int>(s.leftMargin));
        PrintFormatted("\033|4fTDensity:%d dots per mm\n", static_cast<int>(s.dotsPerMm));
    }

    // The header and one line for each font of the range; the first
    // failure ends the check.
    std::int32_t PrintFonts(const char* header, int first, int last) {
        // With n = 7 the line reads "Font #7:" in font 4, followed by the sample characters in
        // font 7, so the number stays legible whatever the font looks like. A failed header skips
        // the loop, and a failed font line stops it with that line's code.
        std::int32_t result = Deciding(Print(header));
        for (int n = first; n <= last && result == OPOS_SUCCESS; ++n) {
            result = Deciding(PrintFormatted("\033|4fTFont #%d:\033|%dfT%s", n, n, "abcABC123890\n"));
        }
        return result;
    }

    void PrintStyles(const char* header, const char* font) {
        Print(header);
        // The font is selected again for each line, since every line is a print call of its own.
        for (const char* line : kStyleLines) Print(CQnString(font) + line);
    }

    // For each supported line width: the width, then a ruler of exactly that
    // many characters in the font the width selects.
    void PrintRulers(const char* header, const char* prefix, const char* block) {
        // Builds the ruler from tens and a remainder. For 43 characters it prints "1234567890",
        // then three blocks of nine fill characters ending in 2, 3 and 4, which makes 40, then the
        // digits 1, 2 and 3. The length comes out right for widths from 10 to 109, provided that
        // block has exactly nine characters.
        Print(header);
        for (const std::uint8_t chars : r_.recLineCharsList) {
            PrintFormatted("%s%d:\n", prefix, static_cast<int>(chars));
            // Set after the caption, which names its font through the prefix, and before the
            // ruler, which relies on the font chosen by this width.
            calls_.setRecLineChars(h_, chars, scratch_);
            Print("1234567890");
            // Last digit of each further ten, from 20 to 100; the final 1 stands at position 100.
            // It needs one entry for each pass of the loop below.
            static const char kLastDigit[] = "234567891";
            for (int limit = 19, i = 0; limit <= 99; limit += 10, ++i) {
                // A full ten is added only if the width reaches it: 20 passes the limit 19 and
                // gets one block, while 19 gets none and is completed by nine single digits.
                if (chars <= limit) continue;
                PrintFormatted("%s%c", block, kLastDigit[i]);
            }
            for (int digit = 1; digit <= chars % 10; ++digit) PrintFormatted("%d", digit);
            Print("\n");
        }
    }

    void PrintLanguages() {
        Print("\033|5fT\n\033|uCLanguage support samples/Glyph check:\033|!uC\n");
        for (const Language& language : kLanguages) {
            CQnString fonts;
            if (language.codePoint != 0) calls_.listFontsWithChar(h_, fonts, language.codePoint);
            Print(CQnString(language.label) + fonts + ")\n");
            // A search limited to position 0, which makes it a test for the prefix: the escape
            // anywhere later in the sample does not count.
            if (std::string(language.sample).rfind("\033|rA", 0) == 0) {
                std::int32_t command = kDirectIoRightToLeft, on = 1, off = 2;
                CQnString io;
                calls_.directIO(h_, &command, &on, io, scratch_);
                Print(language.sample);
                // Set again because directIO receives the command by pointer and may have changed
                // it.
                command = kDirectIoRightToLeft;
                calls_.directIO(h_, &command, &off, io, scratch_);
                // Printed once the direction is switched back, in addition to the line feed the
                // sample itself carries.
                Print("\n");
            } else {
                Print(language.sample);
            }
        }
    }

    // The samples; only the last symbol decides.
    std::int32_t PrintBarcodes() {
        Print("\033|5fT\n\033|uCBarcodes:\033|!uC\n");
        std::int32_t result = OPOS_SUCCESS;
        for (const BarcodeSample& b : kBarcodes) {
            Print(b.caption);
            // Kept apart from extended_, and not evaluated: only the returned code of a symbol can
            // decide.
            std::int32_t extended = 0;
            result = calls_.printBarcode(h_, b.data, 0, b.symbology, b.height, 0, kBarcodeCentred, kBarcodeTextBelow,
                                         &extended, text_);
        }
        return result;
    }

    // The status, styles, rulers and languages are printed without looking at their results. The
    // two font sections, the barcodes and the closing steps can end the ticket, and an early
    // return leaves the transaction open for CleanUp to end.
    std::int32_t PrintTicket() {
        Print("\033|6fTKorvane UPOS printer driver\n");
        // A reduced self test leaves out the status section, and CleanUp then leaves out the cut
        // as well.
        if (r_.reducedSelfTest == 0) PrintStatus();
        std::int32_t result = PrintFonts("\033|5fT\n\033|uCProportial fonts:\033|!uC\n", 1, kLastProportionalFont);
        if (result != OPOS_SUCCESS) return result;
        PrintStyles("\033|5fT\n\033|uCStyles for proportial fonts(proportianal range):\033|!uC\n", "\033|43fT");
        PrintRulers("\033|5fT\n\033|uCFont selection by chars per line (proportional range):\033|!uC\n", "\033|4fT",
                    "mmmmmmmmm");
        result = PrintFonts("\033|5fT\n\033|uCMonospaced fonts:\033|!uC\n", kFirstMonospacedFont, kLastMonospacedFont);
        if (result != OPOS_SUCCESS) return result;
        PrintStyles("\033|5fT\n\033|uCStyles for monospaced fonts:\033|!uC\n", "\033|51fT");
        PrintRulers("\033|5fT\n\033|uCFont selection by chars per line(monospaced range):\033|!uC\n", "\033|51fT",
                    "         ");
        PrintLanguages();
        result = PrintBarcodes();
        if (result != OPOS_SUCCESS) return result;
        // The UPOS escape for normal text, so that the attributes of the samples do not carry on.
        // Its result decides, but without the extended code that the font lines also consider.
        result = Print("\033|N\n");
        // The collected ticket is printed here. From this step on each call runs only if the one
        // before succeeded, and the texts go to text_ because these failures are the result of the
        // check.
        if (result == OPOS_SUCCESS) result = PrintcoreTransactionPrint(h_, kTransactionEnd, text_);
        // The distance from the print line to the cutter is fed, so that the end of the ticket
        // lies beyond the blade before CleanUp cuts.
        std::uint32_t lines = 0;
        if (result == OPOS_SUCCESS) result = PrintcoreGetRecLinesToPaperCut(h_, lines, text_);
        if (result == OPOS_SUCCESS) {
            // The feed takes 16 bits. Without the limit a larger count would wrap, 70000 lines
            // becoming 4464.
            result = PrintcoreLineFeed(h_, static_cast<std::uint16_t>(lines > 65535 ? 65535 : lines), text_);
        }
        return result;
    }

    // Ends a transaction the check left open (what it collected is printed),
    // cuts, and puts back what the check changed.
    void CleanUp() {
        // Comes first so that a ticket broken off by an error is still printed before the paper is
        // cut.
        if (r_.transactionActive != 0) PrintcoreTransactionPrint(h_, kTransactionEnd, scratch_);
        if (r_.reducedSelfTest == 0) PrintcoreFeedAndCutPaper(h_, 100, 0, scratch_);
        PrintcoreSetDeviceEnabled(h_, wasEnabled_, scratch_);
        calls_.clearPrintArea(h_, scratch_);
        // Mode and speed are written back only if they were read. After a failed CheckPaper the
        // speed was not read at all, and writing the default would change the printer.
        if (modeRead_) PrintcoreSetPrinterMode(h_, mode_, scratch_);
        if (settings_.speedRead) PrintcoreSetPrinterSpeed(h_, settings_.speed, scratch_);
    }

    std::uint32_t* h_;
    PrintcoreInstance& r_;
    CQnString& text_;
    CQnString scratch_;  // the error texts of calls whose results do not count
    PrintcoreHealthCalls calls_;
    // Shared by the PrintFormatted calls; each one overwrites the text of the last.
    char buffer_[1024] = {};
    std::int32_t extended_ = 0;
    bool wasEnabled_ = false;
    std::uint8_t mode_ = PRINTCORE_MODE_TICKET;
    bool modeRead_ = false;
    Settings settings_;
};

// Claims an open, unclaimed instance for the check; selfClaimed tells
// whether it did.
std::int32_t ClaimForCheck(std::uint32_t* h, bool& selfClaimed, CQnString& text) {
    // Cleared first, so the caller can rely on it after any return. An instance that is already
    // claimed gives success with the flag still false, and the caller then leaves the claim in
    // place.
    selfClaimed = false;
    std::int32_t result = PrintcoreCheckOpened(h, kCheckHealth, text);
    // The order of the two tests matters: the instance is looked up only once the handle is known
    // to be open.
    if (result != OPOS_SUCCESS || PrintcoreInstanceAt(*h).printerHandle != 0) return result;
    PrintcoreReportError(kCheckHealth, "printer not claimed!", text);
    result = PrintcoreClaim(h, kClaimTimeoutMs, text);
    if (result != OPOS_SUCCESS) return result;
    // Set before the final test, so that if PrintcoreCheckClaimed fails the caller still releases
    // the printer claimed here.
    selfClaimed = true;
    return PrintcoreCheckClaimed(h, kCheckHealth, text, false);
}

}  // namespace lifecycle_health_detail

namespace lhcd = lifecycle_health_detail;

int32_t PrintcoreCheckHealth(uint32_t* insthdl, int32_t level, bool& healthy, CQnString& errorText) {
    PrintcoreTrace(PRINTCORE_SEV_INFO,
                   PrintcoreLifecycleEntry(lhcd::kCheckHealth,
                                           PrintcoreLifecycleArg(" ,insthdl=", PrintcoreHandleValue(insthdl)) +
                                               PrintcoreLifecycleArg(" ,level=", level) +
                                               PrintcoreLifecycleArg(" result=", healthy ? 1 : 0)));
    // Cleared after the entry trace, which shows the value passed in, and set again only at the
    // end of a successful check.
    healthy = false;
    std::int32_t result = OPOS_SUCCESS;
    PrintcoreInstance* record = nullptr;
    // For a handle outside the table the opened check supplies the code and the text. record then
    // stays null, and the failure branch below tests for that before storing anything.
    if (!PrintcoreHandleInTable(insthdl)) {
        result = PrintcoreCheckOpened(insthdl, lhcd::kCheckHealth, errorText);
    } else {
        record = &PrintcoreInstanceAt(*insthdl);
        // Emptied at the start so that the text of an earlier check cannot be taken for the result
        // of this one.
        record->checkHealthText = "";
        // Tested before the claim, so a wrong level is refused without touching the printer.
        if (level != lhcd::kInternal && level != lhcd::kExternal) {
            errorText = "invalid level";
            result = OPOS_E_ILLEGAL;
        }
    }
    bool selfClaimed = false;
    if (result == OPOS_SUCCESS) result = lhcd::ClaimForCheck(insthdl, selfClaimed, errorText);
    if (result == OPOS_SUCCESS && level == lhcd::kInternal) {
        bool enabled = false;
        CQnString ignored;
        PrintcoreGetDeviceEnabled(insthdl, enabled, ignored);
        // At the internal level giving the printer back belongs to the test: a failed release
        // fails the check and supplies its text.
        if (selfClaimed) result = PrintcoreReleaseDevice(insthdl, errorText);
        if (result == OPOS_SUCCESS) record->checkHealthText = "CheckHealth INTERNAL completed successfully.";
    } else if (result == OPOS_SUCCESS) {
        // Run includes the clean-up, which needs the printer still claimed, so the release must
        // follow it. The release writes to a separate text and its result is dropped, which keeps
        // the outcome of the ticket.
        result = lhcd::ExternalCheck(insthdl, errorText).Run();
        CQnString ignored;
        if (selfClaimed) PrintcoreReleaseDevice(insthdl, ignored);
    } else if (selfClaimed) {
        CQnString ignored;
        PrintcoreReleaseDevice(insthdl, ignored);
    }
    if (result != OPOS_SUCCESS) {
        // The message is put together before the call, so errorText can be both source and target.
        // An empty paper roll gives "CheckHealth failed!out of paper error".
        PrintcoreReportError(lhcd::kCheckHealth, CQnString("CheckHealth failed!") + errorText, errorText);
        if (record != nullptr) record->checkHealthText = errorText;
    } else {
        healthy = true;
    }
    PrintcoreTrace(PRINTCORE_SEV_INFO, PrintcoreLifecycleExit(lhcd::kCheckHealth, result,
                                                              PrintcoreLifecycleArg(" ,result=", healthy ? 1 : 0)));
    return result;
}

// Needs a handle inside the table but no claim. For any other handle the text is left untouched,
// and the caller learns the reason from the code alone, as the message is dropped.
int32_t PrintcoreGetCheckHealthText(uint32_t* insthdl, CQnString& text) {
    if (!PrintcoreHandleInTable(insthdl)) {
        CQnString ignored;
        return PrintcoreCheckOpened(insthdl, "PrintcoreGetCheckHealthText", ignored);
    }
    text = PrintcoreInstanceAt(*insthdl).checkHealthText;
    return OPOS_SUCCESS;
}
