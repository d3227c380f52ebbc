// The escape-sequence parser: sequences, segment ends, field ids, barcode
// requests, the maker's tags and option texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel/code/code.h"
#include "printcore/engine/convert/esc_parser.h"

namespace esc_parser_test {

// Feeds hand-written byte strings to the parsers for escape sequences, field ids, barcode
// requests, tags and options, and compares what comes back. Most tests walk a table of cases: 0
// means the call found what it looked for, 109 that the text holds none of it, 106 that the input
// breaks a rule, and the error text often names that rule. Many of the calls take a pointer and a
// byte count, which Len supplies, so a text may hold NUL bytes or be cut short by a smaller count.
// The tests share no state and start no engine.
std::uint32_t Len(const std::string& s) { return static_cast<std::uint32_t>(s.size()); }

// A number left out gets a default that depends on the sequence: 100 for the cut "|P", 1 for the
// line feed "|lF", 0 for bold. A "!" clears the switch, and for "sC" the number 0 does the same,
// so "|0sC" and "|!sC" must give equal records.
TEST(EscSequence, ParsesTypeSubtypeSwitchAndNumber) {
    struct Case {
        std::string text;
        std::int32_t result, type, subtype;
        bool on;
        std::int32_t value;
        std::uint32_t head;  // bytes up to and including the type letter
        const char* message;
    };
    // Digits after "*" count the bytes behind the type letter. "*9E" announces the nine bytes
    // "KOVCPL;42", so the head is 5 bytes long and 9 remain. "*999E12345" announces more than the
    // text holds and is refused.
    const std::vector<Case> cases = {
        {"\x1b|N", 0, 8, 0, true, 0, 3, ""},
        {"\x1b|P", 0, 34, 0, true, 100, 3, ""},
        {"\x1b|A", 106, 0, 0, true, 0, 0, "_len< minimum of 4"},
        {"\x1b|!bC", 0, 2, 19, false, 0, 5, ""},
        {"\x1b|bC", 0, 2, 19, true, 0, 4, ""},
        {"\x1b|2uC", 0, 2, 18, true, 2, 5, ""},
        {"\x1b|!uC", 0, 2, 18, false, 0, 5, ""},
        {"\x1b|iC", 0, 2, 17, true, 0, 4, ""},
        {"\x1b|rvC", 0, 2, 10, true, 0, 5, ""},
        {"\x1b|!rvC", 0, 2, 10, false, 0, 6, ""},
        {"\x1b|!stC", 0, 2, 11, false, 0, 6, ""},
        {"\x1b|0sC", 0, 2, 16, false, 0, 5, ""},
        {"\x1b|!sC", 0, 2, 16, false, 0, 5, ""},
        {"\x1b|50sC", 0, 2, 16, true, 50, 6, ""},
        {"\x1b|1C", 0, 2, 12, true, 1, 4, ""},
        {"\x1b|4C", 0, 2, 15, true, 4, 4, ""},
        {"\x1b|12lF", 0, 3, 25, true, 12, 6, ""},
        {"\x1b|lF", 0, 3, 25, true, 1, 4, ""},
        {"\x1b|3uF", 0, 3, 26, true, 3, 5, ""},
        {"\x1b|2rF", 0, 3, 27, true, 2, 5, ""},
        {"\x1b|tL", 0, 4, 20, true, 0, 4, ""},
        {"\x1b|bL", 0, 4, 21, true, 0, 4, ""},
        {"\x1b|xL", 106, 0, 0, true, 0, 0, "(c!='F')&&(c!='B')&&(c!='L')&&(c!='R')&&(c!='T')&&(c!='C')&&(c!='A')&&(c!='N')&&(c!='E')"},
        {"\x1b|cL", 106, 0, 0, true, 0, 0, "else unknown character"},
        {"\x1b|12fT", 0, 6, 28, true, 12, 6, ""},
        {"\x1b|12T", 106, 0, 0, true, 0, 0, "_str[i-1]!='f'"},
        {"\x1b|cA", 0, 7, 0, true, 0, 4, ""},
        {"\x1b|bAx", 106, 0, 0, true, 0, 0, "unknown character"},
        {"\x1b|7B", 0, 1, 0, true, 7, 4, ""},
        {"\x1b|150P", 0, 34, 0, true, 150, 6, ""},
        {"\x1b|fP", 0, 34, 35, true, 100, 4, ""},
        {"\x1b|100R", 106, 0, 0, true, 0, 0, "lastchar==0"},
        {"\x1b|*999E12345", 106, 0, 0, true, 0, 0, "lastchar > _len"},
        {"\x1b|*9EKOVCPL;42", 0, 9, 33, true, 0, 5, ""},
        {"\x1b|*7EKOVBCD;", 0, 9, 31, true, 0, 5, ""},
        {"\x1b|*3EABC", 0, 9, 0, true, 0, 5, ""},
        {"\x1b|12", 106, 0, 0, true, 0, 0, "_len<i"},
        {"\x1b/bC", 106, 0, 0, true, 0, 0, "_str[1]!='|'"},
        {"x|bC", 106, 0, 0, true, 0, 0, "_str[0]!='\x1b'"},
    };
    for (const Case& c : cases) {
        // The record is new in each round, so a default such as the 100 of "|P" has to come from
        // this read and cannot be left over from the case before.
        PrintcoreEscSequence s;
        CQnString error;
        EXPECT_EQ(PrintcoreReadEscSequence(c.text.data(), Len(c.text), s, error, false), c.result) << c.text;
        EXPECT_STREQ(error.GetText(), c.message) << c.text;
        // A refused read fills in no record, so there is nothing more to compare; the next test
        // pins that down.
        if (c.result != 0) continue;
        EXPECT_EQ(s.type, c.type) << c.text;
        EXPECT_EQ(s.subtype, c.subtype) << c.text;
        EXPECT_EQ(s.on, c.on) << c.text;
        EXPECT_EQ(s.value, c.value) << c.text;
        EXPECT_EQ(s.HeadLength(c.text.data()), c.head) << c.text;
        EXPECT_EQ(s.remaining, Len(c.text) - c.head) << c.text;
    }
}

// Callers may try a read without losing what they hold: with the last argument true a failure
// leaves the error text alone, and the record keeps its former type. Both strings fail at
// different points, the first at its type letter and the second at its first byte.
TEST(EscSequence, SilentReadsLeaveTheErrorTextAndFailuresTheRecord) {
    PrintcoreEscSequence s;
    s.type = PRINTCORE_ESC_TYPE_FONT;
    CQnString error("kept");
    EXPECT_EQ(PrintcoreReadEscSequence("\x1b|100R", 6, s, error, true), 106);
    EXPECT_STREQ(error.GetText(), "kept");
    EXPECT_EQ(PrintcoreReadEscSequence("x|bC", 4, s, error, true), 106);
    EXPECT_STREQ(error.GetText(), "kept");
    EXPECT_EQ(s.type, PRINTCORE_ESC_TYPE_FONT);
}

// A segment is the stretch that can be handled as one piece. Text ends where a break sequence
// starts; a break at the very start is a segment by itself and ends behind its own bytes. Without
// a break the result is 109 and the end is the end of the text, here 4 + 3 + 5 = 12.
TEST(EscSegments, EndAtTheFirstBreakSequenceAndStepOverInlineOnes) {
    struct Case {
        std::string text;
        std::int32_t result;
        std::size_t end;
    };
    // The 31 after the star is the length of the request from "s" to the closing "e". It has to be
    // changed together with the request, or the segment would end at the wrong byte.
    const std::string barcode = "\x1b|*31Rs104h80w2a-2t-13d4006381333931e";
    // In the fourth case the end is 2 + 14 + 2 = 18: two letters, the 14 bytes of the in-line
    // sequence, two letters. In the seventh it is 5 + 3 = 8, because the three announced bytes
    // belong to the break.
    const std::vector<Case> cases = {
        {"abc\x1b|1lFdef", 0, 3},
        {"\x1b|1lFdef", 0, 5},
        {"\x1b|bCabc\x1b|!bC", 109, 12},
        {"ab\x1b|*9EKOVCPL;42cd\x1b|tL", 0, 18},   // characters per line are in-line
        {barcode + "xyz", 0, barcode.size()},
        {"x" + barcode, 0, 1},
        {"\x1b|*3EABCdef", 0, 8},                  // unknown embedded data is a break of its own
        {"ab\x1b|Zq", 106, 0},
    };
    for (const Case& c : cases) {
        const char* end = nullptr;
        CQnString error;
        EXPECT_EQ(PrintcoreFindSegmentEnd(c.text.data(), Len(c.text), &end, error), c.result) << c.text;
        // The end is compared for 109 too, since a text without a break still has a usable end.
        // After 106 it carries no meaning here.
        if (c.result != 106) {
            EXPECT_EQ(static_cast<std::size_t>(end - c.text.data()), c.end) << c.text;
        }
    }
}

// Asks whether a sequence of a given type comes later in the text. Type 9 is embedded data, yet
// the characters-per-line tag is passed over and gives 109. Sequences of other types are stepped
// over as well: the search for type 3 gets past bold. An unreadable sequence ends the search with
// 106.
TEST(EscSegments, TypeFollowsIgnoresCharactersPerLine) {
    CQnString error;
    const std::string cpl = "a\x1b|*9EKOVCPL;42b";
    EXPECT_EQ(PrintcoreUPOSTypeFollows(cpl.data(), Len(cpl), 9, error), 109);
    const std::string feed = "a\x1b|bCb\x1b|3lF";
    EXPECT_EQ(PrintcoreUPOSTypeFollows(feed.data(), Len(feed), 3, error), 0);
    EXPECT_EQ(PrintcoreUPOSTypeFollows(feed.data(), Len(feed), 1, error), 109);
    const std::string bad = "a\x1b|Zq";
    EXPECT_EQ(PrintcoreUPOSTypeFollows(bad.data(), Len(bad), 3, error), 106);
    EXPECT_STREQ(error.GetText(), "esc sequence not identified");
}

TEST(EscStart, FindsOnlyEscFollowedByBar) {
    // The literal is split because "b" is a hexadecimal digit and would otherwise be taken into
    // the escape before it. The lone ESC at index 1 has no bar behind it, so the match is the one
    // at index 3.
    const std::string text = "a\x1b" "b\x1b|N";
    const char* at = nullptr;
    EXPECT_EQ(PrintcoreFindUPOSEscStart(text.data(), Len(text), &at), 0);
    EXPECT_EQ(at - text.data(), 3);
    EXPECT_EQ(PrintcoreFindUPOSEscStart(text.data(), 4, &at), 109) << "the bar lies beyond the length";
    EXPECT_EQ(PrintcoreFindUPOSEscStart("\x1b", 1, &at), 109);
}

// Two carets stand for one literal caret, so they are consumed in pairs from the left. Here
// indexes 1 and 2 form a pair, 4 and 5 form another, and the caret at 6 is the first one free to
// open a field.
TEST(FieldIds, ValidCaretSkipsDoubledCarets) {
    const std::string text = "x^^y^^^[3;z";
    const char* at = nullptr;
    CQnString error;
    ASSERT_EQ(PrintcoreFindKELValidESCStart(text.data(), Len(text), &at, error, false), 0);
    EXPECT_EQ(at - text.data(), 6);
    EXPECT_EQ(PrintcoreFindKELValidESCStart("a^^b", 4, &at, error, false), 109);
    EXPECT_STREQ(error.GetText(), "esc sequence not found in string");
    EXPECT_EQ(PrintcoreFindKELValidESCStart("^", 1, &at, error, false), 109);
    EXPECT_STREQ(error.GetText(), "len < minimum of 2");
}

TEST(FieldIds, ParseTheIdOrSayWhatIsWrong) {
    struct Case {
        std::string text;
        std::int32_t result;
        std::uint32_t id;
        const char* message;
    };
    // An id is a decimal number between "^[" and ";", and 0 is a valid one. Eleven nines do not
    // fit 32 bits and are refused with the same text as a letter among the digits. "^[1" fails on
    // its length before anything else is looked at.
    const std::vector<Case> cases = {
        {"^[12;Total", 0, 12, ""},
        {"^[0;", 0, 0, ""},
        {"^[;x", 106, 0, "search string was not found"},
        {"^[12", 106, 0, "search string was not found"},
        {"^[1a;", 106, 0, "_str[i]!=';'"},
        {"^[99999999999;", 106, 0, "_str[i]!=';'"},
        {"^x12;", 106, 0, "_str[1]!='['"},
        {"x[12;", 106, 0, "_str[0]!='^'"},
        {"^[1", 106, 0, "_len < minimum of 4"},
    };
    for (const Case& c : cases) {
        CQnUInt32 id;
        const char* next = nullptr;
        std::uint32_t remaining = 0;
        CQnString error;
        EXPECT_EQ(PrintcoreGetKELFieldIdFromThisPos(c.text.data(), Len(c.text), &next, &remaining, id, error),
                  c.result)
            << c.text;
        EXPECT_STREQ(error.GetText(), c.message) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(id.GetValue(), c.id);
            // The position and the remaining count must move together: for "^[12;Total" the next
            // byte is at index 5 and 5 bytes remain.
            EXPECT_EQ(remaining, Len(c.text) - static_cast<std::uint32_t>(next - c.text.data()));
        }
    }
    CQnString error;
    EXPECT_EQ(PrintcoreContainsKelFieldID("abc^[5;x", 8, error), 0);
    // This text does contain "^[5;", but its caret is the second half of a literal pair. In the
    // next call a malformed id counts as no field and gives 109, not 106.
    EXPECT_EQ(PrintcoreContainsKelFieldID("a^^[5;x", 7, error), 109);
    EXPECT_EQ(PrintcoreContainsKelFieldID("a^b^[x;", 7, error), 109);
    // The length is passed to the constructor because a string built from the bare literal would
    // stop at the NUL byte and lose the field behind it.
    const std::string afterNul("ab\0^[7;", 7);
    EXPECT_EQ(PrintcoreContainsKelFieldID(afterNul.data(), Len(afterNul), error), 0) << "a NUL byte hides nothing";
}

TEST(BarcodeRequests, ParseTheRequestOrNameTheViolation) {
    struct Case {
        std::string text;  // after "R"
        std::int32_t result;
        const char* message;
    };
    // The parts must come in the order s, h, w, a, t, d, e. A swapped pair is reported as a
    // comparison of the two positions, as in "ih>iw". Empty data is the one case with 109 instead
    // of 106: the request is well formed but has nothing to print.
    const std::vector<Case> cases = {
        {"s104h80w2a-2t-13d4006381333931e", 0, ""},
        {"s104h80w2a-2t-13de", 109, ""},
        {"s201h80w2a-2t-13d123e", 106, "l_symbology -> case not implemented"},
        {"s104h80w2a-2t-12d4006381333931e", 106, "l_textpos -> case not implemented"},
        {"x104h80w2a-2t-13d4006381333931e", 106, "_str[0]!='s'"},
        {"s104w2h80a-2t-13d4006381333931e", 106, "ih>iw"},
        {"s104h80w2t-13a-2d4006381333931e", 106, "ia>it"},
        {"s104h80w2a-2t-13d4006381333931x", 106, "*ie!='e'"},
        {"s104h80w2a-2t-13", 106, "id>ie"},
        {"s1h1w1a1", 106, "_len < minimum of 12"},
    };
    for (const Case& c : cases) {
        PrintcoreBarcodeRequest r;
        CQnString error;
        EXPECT_EQ(PrintcoreGetUPOSBarcodeFromThisPos(c.text.data(), Len(c.text), r, Len(c.text), error), c.result)
            << c.text;
        EXPECT_STREQ(error.GetText(), c.message) << c.text;
    }
    PrintcoreBarcodeRequest r;
    CQnString error;
    const std::string ean = "s104h80w2a-2t-13d4006381333931e";
    ASSERT_EQ(PrintcoreGetUPOSBarcodeFromThisPos(ean.data(), Len(ean), r, Len(ean), error), 0);
    EXPECT_EQ(r.symbology, 104);
    EXPECT_EQ(r.codeType, 0);
    EXPECT_EQ(r.height, 80);
    EXPECT_EQ(r.width, 2);
    EXPECT_EQ(r.alignment, -2);
    EXPECT_EQ(r.textPosition, -13);
    EXPECT_EQ(r.codeFlags, CODE_TEXT | CODE_EAN_OUTSIDE) << "text below, the leading digit left of the symbol";
    EXPECT_EQ(r.text, "4006381333931");
    EXPECT_EQ(r.dataLength, 13u);

    // The fourth argument is the length of the request itself, while the second is that of the
    // whole text. It must lie between 1 and the text's length, so 0 and one byte too many are both
    // refused.
    EXPECT_EQ(PrintcoreGetUPOSBarcodeFromThisPos(ean.data(), Len(ean), r, 0, error), 106);
    EXPECT_STREQ(error.GetText(), "lastchar is 0");
    EXPECT_EQ(PrintcoreGetUPOSBarcodeFromThisPos(ean.data(), Len(ean), r, Len(ean) + 1, error), 106);
    EXPECT_STREQ(error.GetText(), "lastchar > _len");

    // What follows the request may only be embedded data.
    const std::string feed = ean + "\x1b|1lF";
    EXPECT_EQ(PrintcoreGetUPOSBarcodeFromThisPos(feed.data(), Len(feed), r, Len(ean), error), 106);
    EXPECT_STREQ(error.GetText(), "type!=PRINTCORE_ESC_TYPE_E");
    // A NUL byte behind the request is accepted, so a caller may count the terminator into the
    // length.
    const std::string nul = ean + std::string(1, '\0');
    EXPECT_EQ(PrintcoreGetUPOSBarcodeFromThisPos(nul.data(), Len(nul), r, Len(ean), error), 0);

    // The split literal keeps "B" out of the hexadecimal escape. The data holds five bytes, A,
    // 0x01, B, { and C, and the readable text drops the control byte.
    const std::string control = "s110h50w2a-1t-11dA\x01" "B{Ce";
    ASSERT_EQ(PrintcoreGetUPOSBarcodeFromThisPos(control.data(), Len(control), r, Len(control), error), 0);
    EXPECT_EQ(r.data.size(), 5u);
    EXPECT_EQ(r.text, "AB{C") << "only printable characters in the text";
    EXPECT_EQ(r.codeFlags, 0x1008u);
}

TEST(BarcodeRequests, SymbologyTableKnowsWhatPrintBarcodeAccepts) {
    for (std::int32_t upos : {103, 104, 106, 108, 110, 120, 123, 131, 132, 133, 134}) {
        const PrintcoreSymbology* s = PrintcoreSymbologyFind(upos);
        ASSERT_NE(s, nullptr) << upos;
        EXPECT_TRUE(s->printBarcode) << upos;
    }
    // These two have an entry but may not be printed as a barcode, unlike 201 below, which has no
    // entry and yields a null pointer.
    for (std::int32_t upos : {204, 206}) EXPECT_FALSE(PrintcoreSymbologyFind(upos)->printBarcode) << upos;
    EXPECT_EQ(PrintcoreSymbologyFind(201), nullptr);
    EXPECT_EQ(PrintcoreSymbologyFind(134)->columns, 2);
    EXPECT_TRUE(PrintcoreSymbologyFind(133)->stacked);
}

// A tag counts only with its semicolon, so "KOVLAY" alone is refused; what follows the semicolon
// is handed back as the rest. For the test tag a path may follow "KOVTST=" or come straight after
// "KOVT", but an empty path is an error.
TEST(KovTags, TagsPathsAndTheTestTag) {
    struct Case {
        std::string data;
        std::int32_t result;
        std::int16_t tag;
        const char* rest;
    };
    for (const Case& c : std::vector<Case>{{"KOVLAY;HEIGHT=800", 0, 32, "HEIGHT=800"},
                                           {"KOVFLD;", 0, 30, ""},
                                           {"KOVTST;", 0, 29, ""},
                                           {"KOVBCD;DOTWIDTH=3", 0, 31, "DOTWIDTH=3"},
                                           {"KOVCPL;42", 0, 33, "42"},
                                           {"KOVXYZ;", 106, 0, ""},
                                           {"KOVLAY", 106, 0, ""}}) {
        std::int16_t tag = 0;
        CQnString rest;
        EXPECT_EQ(PrintcoreGetKovSequenceTag(c.data.data(), Len(c.data), &tag, rest), c.result) << c.data;
        EXPECT_EQ(tag, c.tag) << c.data;
        EXPECT_STREQ(rest.GetText(), c.rest) << c.data;
    }
    struct PathCase {
        std::string data;
        std::int32_t result;
        const char* path;
    };
    for (const PathCase& c : std::vector<PathCase>{{"KOVTST=/tmp/out.bmp", 0, "/tmp/out.bmp"},
                                                   {"KOVT/tmp/out.bmp", 0, "/tmp/out.bmp"},
                                                   {"KOVTST;", 106, ""},
                                                   {"KOVT", 106, ""},
                                                   {"KOVL/x", 106, ""}}) {
        CQnString path;
        EXPECT_EQ(PrintcoreGetKovTestPath(c.data.data(), Len(c.data), path), c.result) << c.data;
        EXPECT_STREQ(path.GetText(), c.path) << c.data;
    }
}

TEST(Options, SplitOnePairAtATime) {
    struct Case {
        const char* option;
        std::int32_t result;
        const char* key;
        const char* value;
        const char* rest;
    };
    // The rest keeps its leading semicolon and the next call skips it, so feeding the rest back in
    // walks the whole option text. Quotes protect ";" and "=" inside a value, and a quote left
    // open runs to the end. A semicolon before the first "=" is an error.
    for (const Case& c : std::vector<Case>{{"AUTOSIZE=TRUE;HEIGHT=800", 0, "AUTOSIZE", "TRUE", ";HEIGHT=800"},
                                           {";HEIGHT=800", 0, "HEIGHT", "800", ""},
                                           {"TEXT2=\"a;b=c\";X=1", 0, "TEXT2", "a;b=c", ";X=1"},
                                           {"TEXT2=\"open", 0, "TEXT2", "open", ""},
                                           {"A;B=1", 106, "", "", ""},
                                           {"NOVALUE", 106, "", "", ""},
                                           {";", 106, "", "", ""},
                                           {"", 106, "", "", ""}}) {
        CQnString rest, key, value;
        EXPECT_EQ(PrintcoreSplitOption(c.option, rest, key, value), c.result) << c.option;
        EXPECT_STREQ(key.GetText(), c.key) << c.option;
        EXPECT_STREQ(value.GetText(), c.value) << c.option;
        EXPECT_STREQ(rest.GetText(), c.rest) << c.option;
    }
}

TEST(TextHelpers, CutMovesTheRestToTheStart) {
    char buffer[] = "ab\x1b|bCcd";
    // Removes the four bytes of the sequence at index 2 by moving the two bytes from index 6 down
    // over them. The arguments describe the buffer from index 2 on (6 bytes) and the part to keep
    // (2 bytes), which must end where the buffer ends.
    EXPECT_EQ(PrintcoreCutCharsFromString(buffer + 2, 6, buffer + 6, 2), 0);
    EXPECT_STREQ(buffer, "abcd");
    char other[] = "abcdef";
    EXPECT_EQ(PrintcoreCutCharsFromString(other + 2, 4, other + 1, 5), 106) << "before the buffer";
    EXPECT_EQ(PrintcoreCutCharsFromString(other, 6, other + 2, 3), 106) << "not the buffer's end";
    EXPECT_EQ(PrintcoreCutCharsFromString(other, 2, other + 1, 3), 106) << "longer than the buffer";
    EXPECT_STREQ(other, "abcdef");

    const char* text = "a\xc3\xa4\xe2\x82\xac" "b";
    // Positions count characters, not bytes. The second letter takes two bytes and the third
    // three, so character 2 starts at byte 3 and character 3 at byte 6. A position past the end
    // gives the terminator.
    EXPECT_EQ(PrintcoreCharAt(text, 2) - text, 3);
    EXPECT_STREQ(PrintcoreCharAt(text, 3), "b");
    EXPECT_STREQ(PrintcoreCharAt(text, 9), "");
    PrintcoreStringHelper helper("ab\xc3\xa4z");
    // Position 3 is also counted in characters: the insertion lands at byte 4, behind the two-byte
    // letter, where byte 3 would split it.
    helper.InsertBytes(3, "XY", 3);
    EXPECT_STREQ(helper.GetText(), "ab\xc3\xa4XYz");
    EXPECT_TRUE(PrintcoreIsPrintableAscii('~'));
    EXPECT_FALSE(PrintcoreIsPrintableAscii(0x7F));
}

}  // namespace esc_parser_test
