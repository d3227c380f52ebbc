// The label model's pieces: um to dots, attribute words, field attributes on
// Kel fields, field classes and their defaults, field data, barcode blocks,
// logos and the bridge's render state and font questions.
#include <gtest/gtest.h>

#include "kel/lay/lay_text.h"
#include "printcore/engine/label/kel_logo.h"
#include "printcore/engine/label/tests/label_test_env.h"
#include "platform/imaging/imaging.h"

namespace labelmodeltest {

using namespace labeltest;

// The small rows fit adding half a dot and then cutting toward zero: 63 um at 8000 dots per metre
// is 0.504 and gives 1, while -200 um is -1.6, becomes -1.1 and gives -1. The last row is not the
// exact 17179869.176 rounded: above 2^24 a single-precision float holds just even whole numbers,
// and 17179870 is the nearest. Changing the arithmetic to integers or doubles would alter that
// row.
TEST(LabelUnitsTest, MicrometresToDots) {
    const struct {
        std::int32_t um;
        std::uint32_t dpm;
        std::int32_t dots;
    } cases[] = {{80000, 8000, 640}, {63, 8000, 1},      {62, 8000, 0},      {-100, 8000, 0},
                 {-200, 8000, -1},   {60000, 8000, 480}, {20000, 8000, 160}, {50, 8000, 0},
                 {80000, 11811, 945}, {0, 8000, 0},      {INT32_MAX, 8000, 17179870}};
    for (const auto& c : cases) EXPECT_EQ(LabelUmToDots(c.um, c.dpm), c.dots) << c.um << " at " << c.dpm;
}

// Covers the packing of attribute members into one Kel word and the unpacking back. -13 stands for
// a member that was not set, so a test for "off" must not confuse it with 0.
TEST(LabelAttrsTest, KelWordBothWays) {
    CLayoutFieldAttrs a(false);
    a.rotation = 4;
    a.fill = 8;
    a.frame = 32;
    a.leading = 3;
    // The word is the sum of four parts: rotation 4 gives 0x2, fill 8 gives 0x21000, frame 32
    // gives 0x402000 and leading 3 gives 0x3000000. Members still at -13 add no bits.
    EXPECT_EQ(a.ToKelAttr(), 0x3423002u);

    // The meaning of some bits depends on the field kind. 0x5000000 on kind 4 is read both as
    // leading 5 and as the style bits stil0 and stil2, yet on kind 2 leading stays at -13. In the
    // same way 0x10000000 sets ueberl for kind 11 but not for kind 6.
    const struct {
        TYlayAttr word;
        std::int16_t kind;
        CLayoutFieldAttrs::Member member;
        std::int32_t value;
    } from[] = {
        {0x11000, 1, &CLayoutFieldAttrs::fill, 16},      {0x30000, 1, &CLayoutFieldAttrs::fill, 1},
        {0x1000, 1, &CLayoutFieldAttrs::fill, 4},        {0x20000, 1, &CLayoutFieldAttrs::fill, 2},
        {0x5000000, 4, &CLayoutFieldAttrs::stil0, 1},    {0x5000000, 4, &CLayoutFieldAttrs::stil2, 1},
        {0x5000000, 4, &CLayoutFieldAttrs::leading, 5},  {0x5000000, 2, &CLayoutFieldAttrs::leading, -13},
        {0x10000000, 11, &CLayoutFieldAttrs::ueberl, 1}, {0x10000000, 6, &CLayoutFieldAttrs::ueberl, -13},
        {0x402000, 1, &CLayoutFieldAttrs::frame, 32},    {0x2000, 1, &CLayoutFieldAttrs::frame, 16},
        {0x802000, 1, &CLayoutFieldAttrs::frame, 1},     {0x3, 1, &CLayoutFieldAttrs::rotation, 8},
        {0x18, 1, &CLayoutFieldAttrs::inset, 2},         {0x8, 1, &CLayoutFieldAttrs::inset, 4},
        {0x180, 1, &CLayoutFieldAttrs::adjustH, 4},      {0x400, 1, &CLayoutFieldAttrs::adjustV, 2},
        {0x804, 1, &CLayoutFieldAttrs::fclear, 1},       {0x804, 1, &CLayoutFieldAttrs::clear, 1},
        {0x8000, 1, &CLayoutFieldAttrs::tclip, 1},       {0x80000000, 1, &CLayoutFieldAttrs::clip, 1},
    };
    // A fresh object per row keeps a value left by an earlier word from passing for a result of
    // this one. A word can appear in several rows, as 0x804 does, because one word fills several
    // members.
    for (const auto& c : from) {
        CLayoutFieldAttrs b(false);
        b.FromKelAttr(c.word, c.kind);
        EXPECT_EQ(b.*(c.member), c.value) << std::hex << c.word << " kind " << std::dec << c.kind;
    }
    CLayoutFieldAttrs clip(false);
    EXPECT_EQ(clip.FromKelAttr(0x80000000, 1), 1);
    EXPECT_EQ(clip.bidi, -13);  // BIDI, FONT, SIZE, BOLD, PATTERN stay
    EXPECT_EQ(clip.font, -13);
    // A word survives the round trip for the text kinds.
    clip.leading = 0;
    clip.ueberl = clip.unterl = 0;
    // The second word has the fill bits 0x31000 masked out, which leaves 0x80C8AD9D.
    for (TYlayAttr w : {0x3423002u, 0x80C8BD9Du & ~0x31000u, 0x2A0000u | 0x402000u}) {
        CLayoutFieldAttrs r(true);
        r.FromKelAttr(w, 4);
        CLayoutFieldAttrs back(true);
        back.FromKelAttr(r.ToKelAttr(), 4);
        // What is compared is the word after one pass with the word after two, not with w itself.
        // The test therefore asks that the conversion is stable, and a bit dropped in the first
        // pass would not show here.
        EXPECT_EQ(back.ToKelAttr(), r.ToKelAttr()) << std::hex << w;
    }
    // Defaults with and without.
    CLayoutFieldAttrs d(true);
    EXPECT_EQ(d.rotation, 1);
    EXPECT_EQ(d.stil1, 1);
    EXPECT_EQ(d.clip, -13);
    // The exact sum also shows that the default rotation 1 adds no bits and that members at -13,
    // such as clip, leave the word alone.
    EXPECT_EQ(d.ToKelAttr(), 0x2080000u);  // STIL1 and AUTOLINE
}

// Copying, comparing and the font page of the label's own attributes. The copy differs from its
// source first in a default mark, which Equals ignores, and then in a real value, which it must
// notice.
TEST(LabelAttrsTest, LabelAttributes) {
    CLayoutAttrs a;
    EXPECT_EQ(a.sizeX, 80000);
    EXPECT_EQ(a.dpm, 8000u);
    EXPECT_STREQ(a.name.GetText(), "Layout");
    CLayoutAttrs b = a;
    b.posXDefault = false;  // default marks are not compared
    EXPECT_TRUE(a.Equals(b));
    b.rotation = 2;
    EXPECT_TRUE(a.NotEquals(b));
    // On device type 8 the cooked page differs from the stored one: 2 becomes 0, and 3, 4 and 5
    // become 1, 2 and 3, while 6 stays 6. On device type 1 page 4 stays 4. The flag true reads the
    // stored page back, so cooking must not overwrite it.
    const struct {
        std::int32_t deviceType, page;
        std::int16_t cooked;
    } pages[] = {{8, 0, 0}, {8, 2, 0}, {8, 3, 1}, {8, 4, 2}, {8, 5, 3}, {8, 6, 6}, {1, 4, 4}};
    for (const auto& p : pages) {
        a.deviceType = p.deviceType;
        a.SetFontPage(p.page);
        EXPECT_EQ(a.GetFontPage(false), p.cooked) << p.deviceType << "/" << p.page;
        EXPECT_EQ(a.GetFontPage(true), p.page);
    }
}

// Fields on a real layout: what their attributes do to their Kel fields.
TEST(LabelFieldTest, AttributesReachTheKelField) {
    auto label = Label();
    // The four position numbers are micrometres. They are the edges left, top, right and bottom,
    // not a width and a height.
    auto line = CreateLayoutField(label.get(), 1, 0, 0, 40000, 1000, 1, nullptr);
    ASSERT_NE(line, nullptr);
    TYlayForm* f = line->GetKelField();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->feld.attr & LAY_ATTR_MEM, 0u);
    EXPECT_NE(f->feld.attr & PRINTCORE_FIELD_ATTR_CLEAR, 0u);
    // Kept so that the fill check below compares with the word as it was created and does not
    // depend on which fill bits a line starts with.
    const TYlayAttr before = f->feld.attr;
    // A line leaves FILL at -13: a source FILL never reaches Kel.
    CLayoutFieldAttrs source(false);
    source.fill = 2;
    source.adjustH = 4;
    line->ApplyAttrs(&source);
    EXPECT_EQ(line->GetAttrs()->fill, -13);
    EXPECT_EQ(f->feld.attr & LAY_ATTR_BACK_MASK, before & LAY_ATTR_BACK_MASK);
    EXPECT_EQ(f->feld.attr & LAY_ATTR_ALIGN_MASK, LAY_ATTR_RIGHT);
    EXPECT_EQ(line->GetAttrs()->adjustH, 4);
    source.adjustH = 3;  // not in the list: no change, but kept
    line->ApplyAttrs(&source);
    EXPECT_EQ(f->feld.attr & LAY_ATTR_ALIGN_MASK, LAY_ATTR_RIGHT);

    auto rect = CreateLayoutField(label.get(), 2, 0, 0, 40000, 10000, 2, nullptr);
    TYlayForm* r = rect->GetKelField();
    ASSERT_NE(r, nullptr);
    // The rows run in order on one rectangle and build on each other. Fill 3 is expected to leave
    // G1 because the row before it set G1, and frame 7 has something to clear because frame 32
    // came first. Sorting or removing rows can change what they prove.
    const struct {
        CLayoutFieldAttrs::Member member;
        std::int32_t value;
        TYlayAttr mask, bits;
    } rows[] = {
        {&CLayoutFieldAttrs::frame, 8, LAY_ATTR_FRAME_MASK, LAY_ATTR_D},
        {&CLayoutFieldAttrs::frame, 1, LAY_ATTR_FRAME_MASK, 0},
        {&CLayoutFieldAttrs::frame, 32, LAY_ATTR_FRAME_MASK, LAY_ATTR_S},
        {&CLayoutFieldAttrs::frame, 7, LAY_ATTR_FRAME_MASK, 0},  // any other value clears the frame
        {&CLayoutFieldAttrs::fill, 8, LAY_ATTR_BACK_MASK, LAY_ATTR_G1},
        {&CLayoutFieldAttrs::fill, 3, LAY_ATTR_BACK_MASK, LAY_ATTR_G1},  // no change
        {&CLayoutFieldAttrs::rotation, 8, LAY_ATTR_LAGE_MASK, LAY_ATTR_LAGE270},
        {&CLayoutFieldAttrs::inset, 2, 0x18, 0x10},
        {&CLayoutFieldAttrs::adjustV, 4, LAY_ATTR_VALIGN_MASK, LAY_ATTR_VBOTTOM},
        {&CLayoutFieldAttrs::stil2, 1, 0x4000000, 0x4000000},
        {&CLayoutFieldAttrs::stil1, 0, 0x2000000, 0},
    };
    for (const auto& row : rows) {
        // The value goes straight into the field's own attributes, and ApplyAttrs without an
        // argument then carries them to the Kel word. This skips the merge with a source, so a
        // member at -13 can be set here.
        rect->GetAttrs()->*(row.member) = row.value;
        rect->ApplyAttrs();
        // The mask limits the check to the bits of one attribute, since the word still carries the
        // results of the earlier rows.
        EXPECT_EQ(r->feld.attr & row.mask, row.bits) << row.value;
    }
    EXPECT_EQ(r->feld.groesse, 8);  // SIZE 8 of the rectangle
    // CLIP is applied like the other 0/1 attributes, on bit 0x80000000,
    // where the field's kind sets it.
    CLayoutFieldAttrs clipOn(false);
    clipOn.clip = 1;
    rect->ApplyAttrs(&clipOn);
    EXPECT_EQ(r->feld.attr & LAY_ATTR_NOCLIP, 0u);  // the rectangle leaves CLIP at -13
    EXPECT_EQ(rect->GetAttrs()->clip, -13);
    auto text = CreateLayoutField(label.get(), 4, 0, 0, 40000, 10000, 3, nullptr);
    TYlayForm* t = text->GetKelField();
    // The same source is applied twice. The first time the field's own CLIP is -13 and blocks it;
    // after that member is set to 0 the source value gets through and is also stored in the field.
    // Despite the constant's name, CLIP 1 is what sets the NOCLIP bit, and CLIP 0 clears it.
    CLayoutFieldAttrs on(false);
    on.clip = 1;
    text->ApplyAttrs(&on);
    EXPECT_EQ(t->feld.attr & LAY_ATTR_NOCLIP, 0u);  // the text field's own CLIP is -13
    text->GetAttrs()->clip = 0;
    text->ApplyAttrs(&on);
    EXPECT_EQ(t->feld.attr & LAY_ATTR_NOCLIP, LAY_ATTR_NOCLIP);
    EXPECT_EQ(text->GetAttrs()->clip, 1);
    text->GetAttrs()->clip = 0;
    text->ApplyAttrs();
    EXPECT_EQ(t->feld.attr & LAY_ATTR_NOCLIP, 0u);
    // SIZE replaces the bold bit, BOLD sets it again; BIDI 1 sets right-to-left.
    text->GetAttrs()->size = 0x20;
    text->GetAttrs()->bold = 1;
    text->GetAttrs()->bidi = 1;
    text->GetAttrs()->leading = 5;
    text->ApplyAttrs();
    // 0x4020 is size 0x20 with the bold bit 0x4000 on top. If BOLD were applied before SIZE, the
    // size would wipe the bit out and 0x20 would remain.
    EXPECT_EQ(t->feld.groesse, 0x4020);
    EXPECT_EQ(t->feld.flags & LAY_FFLAG_RTL, LAY_FFLAG_RTL);
    EXPECT_EQ(t->feld.attr & 0xF000000, 0x5000000u);
    // No call above gives a font number, so this 4 is the one the text field was created with.
    EXPECT_EQ(t->feld.font, 4);
    text->GetAttrs()->bidi = 2;
    text->ApplyAttrs();
    EXPECT_EQ(t->feld.flags & LAY_FFLAG_RTL, 0u);
    // Enabled and modified marks go to the status byte.
    text->SetEnabled(false);
    EXPECT_NE(t->feld.fstat & LAY_FSTAT_DISABLE, 0);
    text->SetEnabled(true);
    EXPECT_EQ(t->feld.fstat & LAY_FSTAT_DISABLE, 0);
    text->MarkModified(false);
    EXPECT_EQ(t->feld.fstat & LAY_FSTAT_MODIFALL, 0);
    text->MarkModified(true);
    EXPECT_EQ(t->feld.fstat & (LAY_FSTAT_MODIF | LAY_FSTAT_MODIFALL), LAY_FSTAT_MODIF | LAY_FSTAT_MODIFALL);
    // The label frees the Kel fields with its layout; these fields are not in it.
    for (auto* fld : {line.get(), rect.get(), text.get()}) fld->Detach();
}

// Builds the supported kinds without data to see the defaults they bring, then the cases where no
// field or no Kel field results.
TEST(LabelFieldTest, ClassesAndTheirDefaults) {
    auto label = Label();
    const struct {
        std::int16_t kind;
        // Kinds 6, 28 and 40 carry the MEM bit. The clock, kind 40, is shown below to hold its own
        // copy of the text, while the region field, kind 10 and without the bit, points straight
        // at the shared shape in the bridge test.
        bool mem;
    } kinds[] = {{1, false}, {2, false}, {4, false}, {6, true}, {7, false}, {10, false}, {11, false}, {28, true}, {40, true}};
    for (const auto& k : kinds) {
        auto field = CreateLayoutField(label.get(), k.kind, 1000, 2000, 30000, 20000, 9, nullptr);
        ASSERT_NE(field, nullptr) << k.kind;
        EXPECT_EQ(field->GetKind(), k.kind);
        ASSERT_NE(field->GetData(), nullptr);
        EXPECT_EQ(field->GetData()->GetKind(), k.kind);
        ASSERT_NE(field->GetKelField(), nullptr) << k.kind;
        EXPECT_EQ(field->GetKelField()->feld.ftyp, k.kind);
        EXPECT_EQ((field->GetKelField()->feld.attr & LAY_ATTR_MEM) != 0, k.mem) << k.kind;
        // At 8 dots per millimetre 1000, 2000, 30000 and 20000 um become 8, 16, 240 and 160 dots,
        // each edge converted by itself.
        EXPECT_EQ(field->GetRectDots(), (CLayoutRect{8, 16, 240, 160}));
        field->Detach();
    }
    // The numbers between the supported kinds are refused as well as those beyond the ends, and
    // the answer is a null pointer, so callers have to test the result before using it.
    for (std::int16_t bad : {0, 3, 5, 8, 12, 41}) EXPECT_EQ(CreateLayoutField(label.get(), bad, 0, 0, 1, 1, 1, nullptr), nullptr);
    // Data of another kind is refused.
    CKelLayFieldTextData text;
    // Kind 11 also shows text, but it does not accept the text data class: the kind of the data
    // has to match, not just its content.
    EXPECT_EQ(CreateLayoutField(label.get(), 11, 0, 0, 8000, 8000, 1, &text), nullptr);

    auto t = CreateLayoutField(label.get(), 4, 0, 0, 40000, 10000, 1, nullptr);
    EXPECT_STREQ(t->GetText().GetText(), "text");
    EXPECT_STREQ(static_cast<const char*>(LayFeldDataGet(t->GetKelField())), "text");
    EXPECT_EQ(t->GetAttrs()->adjustV, -13);  // never reaches a text field
    auto s = CreateLayoutField(label.get(), 11, 0, 0, 40000, 10000, 1, nullptr);
    EXPECT_STREQ(s->GetText().GetText(), "simple text");
    EXPECT_EQ(s->GetAttrs()->adjustV, 1);
    auto clock = CreateLayoutField(label.get(), 40, 0, 0, 40000, 40000, 1, nullptr);
    EXPECT_STREQ(clock->GetText().GetText(), "clock");
    // For a clock the content pointer leads to a LayUhr structure, not to plain characters as with
    // the text field above. Casting it by the wrong kind would read the structure as text.
    const auto* uhr = static_cast<const LayUhr*>(LayFeldDataGet(clock->GetKelField()));
    ASSERT_NE(uhr, nullptr);
    EXPECT_STREQ(uhr->text, "clock");
    EXPECT_NE(uhr->text, clock->GetText().GetText());  // Kel keeps its own copy
    auto code = CreateLayoutField(label.get(), 6, 0, 0, 40000, 20000, 1, nullptr);
    const auto* cd = dynamic_cast<const CKelLayFieldCodeData*>(code->GetData());
    ASSERT_NE(cd, nullptr);
    EXPECT_EQ(cd->GetCodeFlags(), 0x23E1u);
    // 80 dots per 10 mm is the same resolution as 8000 dots per metre.
    EXPECT_EQ(cd->GetCodeDp10mm(), 80);
    EXPECT_EQ(cd->GetCodeDots(), 2);
    // The size counts the 13 digits and the closing zero byte. The block handed to Kel must drop
    // that byte, or it would become part of the barcode.
    EXPECT_EQ(cd->GetLinearSize(), 14);
    EXPECT_STREQ(cd->GetOcrText(), "1234326056090");
    // The Kel block holds the 13 digits, not the text's zero byte.
    const auto* blk = static_cast<const TYcodeBlk*>(LayFeldDataGet(code->GetKelField()));
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk->codeStringSizeLinear, 13);
    EXPECT_STREQ(blk->codeStr, "1234326056090");
    EXPECT_EQ(blk->codeMask, -1);
    // An icon without logo shows the 1 x 1 blank logo; Prepare answers 0.
    auto icon = CreateLayoutField(label.get(), 7, 0, 0, 8000, 8000, 1, nullptr);
    const auto* shown = static_cast<const std::uint8_t*>(LayFeldDataGet(icon->GetKelField()));
    ASSERT_NE(shown, nullptr);
    // The bytes are width 1 and height 1, each with the high byte first, followed by one clear
    // row. The row takes two bytes although one dot would fit in one, because logo rows are padded
    // to 16 bits.
    EXPECT_EQ(std::vector<std::uint8_t>(shown, shown + 6), (std::vector<std::uint8_t>{0, 1, 0, 1, 0, 0}));
    EXPECT_EQ(icon->Prepare(), 0);
    // A field built for a label without layout has no Kel field.
    CLabel bare;
    auto none = CreateLayoutField(&bare, 4, 0, 0, 8000, 8000, 1, nullptr);
    EXPECT_EQ(none->GetKelField(), nullptr);
    EXPECT_EQ(none->Prepare(), -1);
    // These two calls have no result to check. They must simply return when the field has no Kel
    // field, and a null access would end the test here.
    none->ApplyAttrs();
    none->UpdateData();
    // Without owner the rectangle in dots is empty.
    CLayoutFieldLine orphan(nullptr, 0, 0, 80000, 8000, 1, nullptr);
    EXPECT_EQ(orphan.GetRectDots(), CLayoutRect{});
    // SetRectUm normalises.
    orphan.SetRectUm({5000, 9000, 1000, 2000});
    // Left 5000 and right 1000 are swapped, as are top 9000 and bottom 2000, so a rectangle drawn
    // from the lower right corner ends up the same as one drawn from the upper left.
    EXPECT_EQ(orphan.GetRectUm(), (CLayoutRect{1000, 2000, 5000, 9000}));
    for (auto* f : {t.get(), s.get(), clock.get(), code.get(), icon.get()}) f->Detach();
}

// Follows barcode data from its setters through copy and import to the Kel block, with most checks
// on sizes and on the spare bytes behind the data.
TEST(LabelDataTest, BarcodeBuffersAndBlock) {
    CKelLayFieldCodeData d;
    const std::uint8_t* bytes = nullptr;
    std::uint16_t size = 0;
    d.GetLinearData(&bytes, &size);
    EXPECT_EQ(size, 1);  // an empty text with its zero byte
    EXPECT_EQ(d.GetCompositeSize(), 1);
    EXPECT_STREQ(d.GetOcrText(), "");
    d.SetLinearText("123");
    d.GetLinearData(&bytes, &size);
    EXPECT_EQ(size, 4);
    // The buffer is two zero bytes longer than the stored size: 4 counted bytes for "123" with its
    // zero, 6 in all. The counted size and the buffer length must not be mixed up.
    ASSERT_EQ(d.GetParameterBlock()->codeStr.size(), 6u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 6), (std::vector<std::uint8_t>{0x31, 0x32, 0x33, 0, 0, 0}));
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    // Length 0 is a valid request for the linear data: it empties them and leaves just the two
    // spare bytes.
    d.SetLinearData(abc, 0);
    d.GetLinearData(&bytes, &size);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(d.GetParameterBlock()->codeStr, (std::vector<std::uint8_t>{0, 0}));
    d.SetCompositeText("xy");
    // The composite part behaves differently from the linear one: a null pointer or a length of 0
    // is ignored, and "xy" with its zero byte stays, hence size 3.
    d.SetCompositeData(nullptr, 5);
    d.SetCompositeData(abc, 0);
    EXPECT_EQ(d.GetCompositeSize(), 3);
    d.SetCodeMask(5);
    d.SetCodeSymbolSize(7);
    d.SetCodeVersion(9);
    d.SetCodeId(CODE_TYPE_QR);
    d.SetCodeDots(4);
    d.SetLinearData(abc, 3);
    CKelLayFieldCodeData copy(d);
    EXPECT_EQ(copy.GetCodeMask(), 5);
    EXPECT_EQ(copy.GetCodeSymbolSize(), 7);
    EXPECT_EQ(copy.GetCodeVersion(), 9);
    EXPECT_EQ(copy.GetCodeDots(), 4);
    EXPECT_EQ(copy.GetParameterBlock()->codeStr, d.GetParameterBlock()->codeStr);
    copy.Assign(copy);  // itself: nothing
    EXPECT_EQ(copy.GetLinearSize(), 3);
    // The three new members reach the Kel block; a binary trailing zero stays data.
    const std::uint8_t binary[] = {'q', 0};
    copy.SetLinearData(binary, 2);
    TYcodeBlk blk;
    CodeBlkDefault(&blk);
    PrintcoreCodeBlkText text;
    PrintcoreCodeBlkFill(&blk, *copy.GetParameterBlock(), text);
    EXPECT_EQ(blk.codeMask, 5);
    EXPECT_EQ(blk.codeSymbolSize, 7);
    EXPECT_EQ(blk.codeVersion, 9);
    EXPECT_EQ(blk.codeStringSizeLinear, 2);
    EXPECT_STREQ(blk.codeStrComposite, "xy");
    // A size written from outside never reaches past the buffer.
    copy.GetParameterBlock()->codeStringSizeLinear = 60000;
    PrintcoreCodeBlkFill(&blk, *copy.GetParameterBlock(), text);
    // The limit is the whole buffer, not the data that were set: two bytes of data and two spare
    // bytes make 4. The copy constructor below cuts the size in the same way.
    EXPECT_EQ(blk.codeStringSizeLinear, 4);
    CKelLayFieldCodeData big(copy);
    EXPECT_EQ(big.GetLinearSize(), 4);

    CCodeFieldData plain;
    plain.ImportFrom(&d);
    EXPECT_EQ(plain.codeMask, 5);
    EXPECT_EQ(plain.codeSymbolSize, 7);
    EXPECT_EQ(plain.codeVersion, 9);
    // No column count was set on d, and the import still gives 1 rather than 0.
    EXPECT_EQ(plain.columnsAtLeast1, 1);
    EXPECT_EQ(plain.linearSize, 3);
    CCodeFieldData other;
    other.Assign(plain);
    EXPECT_EQ(other.codeVersion, 9);
    EXPECT_EQ(other.linear, plain.linear);
    // Shifts up to 31 give the single bit, and larger numbers give 2. The row for 32 is the
    // telling one: a shift count cut to five bits would give 1 there, while 33 would give 2 either
    // way.
    const struct {
        int n, value;
    } shifts[] = {{3, 8}, {32, 2}, {0, 1}, {31, static_cast<int>(0x80000000u)}, {33, 2}};
    for (const auto& s : shifts) {
        plain.SetShiftedValue(s.n);
        EXPECT_EQ(plain.shiftedValue, s.value) << s.n;
    }
    // Index 0 answers both for 0x0 and for 10x12, a size without a symbol, so 0 cannot be taken as
    // proof of a match. The squares run from 10x10 at 2 to 144x144 at 25, and the rectangles
    // follow from 8x18 at 26.
    const struct {
        int rows, cols, index;
    } sizes[] = {{16, 48, 31}, {144, 144, 25}, {10, 10, 2}, {10, 12, 0}, {0, 0, 0}, {0, 1, 1}, {8, 18, 26}, {52, 52, 16}};
    for (const auto& s : sizes) EXPECT_EQ(plain.SymbolSizeIndex(s.rows, s.cols), s.index) << s.rows << "x" << s.cols;
    EXPECT_EQ(g_DataMatrixSizes[15].dataCodewords, 174);
    EXPECT_EQ(g_DataMatrixSizes[25].regions, 36);
}

TEST(LabelDataTest, TextsTimesRegions) {
    CKelLayFieldTextData t;
    t.SetText("abc");
    t.SetFormat("^f1");
    CKelLayFieldTextData t2(t);
    EXPECT_STREQ(t2.GetText().GetText(), "abc");
    EXPECT_STREQ(t2.GetFormat().GetText(), "^f1");
    CKelLayFieldClockData c;
    c.SetTime(13, 45, 7);
    c.SetText("now");
    auto clone = c.Clone();
    // Clone hands back a pointer to the base class. The cast proves that the clone is still a
    // clock, and the time would be lost if just the text part were copied.
    auto* cc = dynamic_cast<CKelLayFieldClockData*>(clone.get());
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->GetHour(), 13);
    EXPECT_EQ(cc->GetSecond(), 7);
    EXPECT_STREQ(cc->GetText().GetText(), "now");
    CKelLayFieldRgnData r;
    r.SetRegion(4);
    EXPECT_EQ(CKelLayFieldRgnData(r).GetRegion(), 4);
    EXPECT_EQ(r.AsFieldData(), &r);
}

TEST(LabelBridgeTest, RegionShapesAndContentByKind) {
    const std::size_t sizes[] = {208, 156, 52, 212, 160, 240, 52};
    for (int n = 1; n <= 7; ++n) {
        std::size_t size = 0;
        const std::uint8_t* shape = PrintcoreRegionShape(n, &size);
        ASSERT_NE(shape, nullptr);
        EXPECT_EQ(size, sizes[n - 1]) << n;
        EXPECT_EQ(LayRgnCheck(shape, size), 0) << n;
        // A shape starts with its own length, high byte first, so 208 is stored as 0x00 0xD0. It
        // has to agree with the size reported beside it.
        EXPECT_EQ(static_cast<std::size_t>((shape[0] << 8) | shape[1]), size) << n;
    }
    // Starts at 1 so that the check below proves the size is written as 0 even when no shape is
    // found.
    std::size_t size = 1;
    EXPECT_EQ(PrintcoreRegionShape(0, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(PrintcoreRegionShape(8, &size), nullptr);

    auto label = Label();
    CKelLayFieldRgnData heart;
    heart.SetRegion(5);
    auto rgn = CreateLayoutField(label.get(), 10, 0, 0, 8000, 8000, 1, &heart);
    std::size_t heartSize = 0;
    // Compares addresses, not bytes: the field points at the shared shape itself, so the shape
    // must stay in place as long as the field uses it.
    EXPECT_EQ(LayFeldDataGet(rgn->GetKelField()), PrintcoreRegionShape(5, &heartSize));
    EXPECT_EQ(LayFeldDataLenGet(rgn->GetKelField()), 160);
    // Numbers without a shape are no error: the call answers 0 and the field ends up empty. 8
    // comes first and has to remove the heart; 0 then meets a field that is already empty.
    for (int n : {8, 0}) {
        PrintcoreLayFeldContent content;
        content.number = n;
        EXPECT_EQ(PrintcoreLayFeldDataSet(rgn->GetKelField(), content), 0);
        EXPECT_EQ(LayFeldDataGet(rgn->GetKelField()), nullptr) << n;
    }
    // A line field takes nothing.
    auto line = CreateLayoutField(label.get(), 1, 0, 0, 8000, 8000, 1, nullptr);
    PrintcoreLayFeldContent text;
    text.text = "ignored";
    // The answer 0 does not mean that the content was taken. A field without a field pointer,
    // below, is the case that reports an error.
    EXPECT_EQ(PrintcoreLayFeldDataSet(line->GetKelField(), text), 0);
    EXPECT_EQ(LayFeldDataGet(line->GetKelField()), nullptr);
    EXPECT_EQ(PrintcoreLayFeldDataSet(nullptr, text), LAY_ERR_NULL);
    rgn->Detach();
    line->Detach();
}

TEST(LabelBridgeTest, RenderStateAndFonts) {
    EXPECT_TRUE(PrintcoreRenderDeviceCreated());
    EXPECT_EQ(PrintcoreRenderDeviceWidth(), kDeviceWidth);
    // The test environment already has a render device, so this create must fail. The checks after
    // it make sure that the refusal changed neither the stored width nor the device in use.
    EXPECT_EQ(PrintcoreRenderDeviceCreate(576), GR_ERR_NO_DEVICE);  // a second render device
    EXPECT_EQ(PrintcoreRenderDeviceWidth(), kDeviceWidth) << "the refused create keeps the width";
    TYgrBitMap info{};
    ASSERT_EQ(GrDevInfoGet(PrintcoreRenderDeviceId(), &info), 0);
    EXPECT_EQ(info.bounds.right, kDeviceWidth);  // the first device stays in use
    EXPECT_EQ(info.bounds.bottom, 32767);
    std::int16_t count = 0;
    EXPECT_EQ(PrintcoreMaxFontNumberGet(&count), 0);
    EXPECT_EQ(count, 35);
    // Font numbers run from 1 to 35, so 0, 36 and -1 lie just outside on both sides and give the
    // same error code, where 0 means the character exists.
    EXPECT_EQ(PrintcoreFontChrExist(0, 'A'), 6357);
    EXPECT_EQ(PrintcoreFontChrExist(36, 'A'), 6357);
    EXPECT_EQ(PrintcoreFontChrExist(-1, 'A'), 6357);
    // Every size number whose font is built in has 'A'.
    int found = 0;
    for (int n = 1; n <= 35; ++n) {
        TYfontInfo fi{};
        // A font that is not built in is skipped, not failed. The count below keeps the loop from
        // passing when it has skipped them all.
        if (FontInfoGet(&fi, static_cast<std::uint16_t>(g_LayZgrBuiltin[n - 1].font)) != 0) continue;
        EXPECT_EQ(PrintcoreFontChrExist(n, 'A'), 0) << n;
        ++found;
    }
    EXPECT_GT(found, 0);
    // The first argument is not the slot index: after both calls slot 0 holds the value given with
    // 3 and slot 1 the value given with 1.
    EXPECT_EQ(PrintcoreRenderPrinterSet(3, 11), 0);
    EXPECT_EQ(PrintcoreRenderPrinterSet(1, 22), 0);
    EXPECT_EQ(PrintcoreRenderPrinterSlot(0), 11);
    EXPECT_EQ(PrintcoreRenderPrinterSlot(1), 22);
}

// The logo format table, conversions and the empty logo.
TEST(LabelLogoTest, FormatAndConversions) {
    CKelLogo logo;
    std::uint32_t size = 0;
    // A logo of 16 by 2 dots: four header bytes and two rows of two bytes make 8. The ninth byte
    // lets the next check pass a length that is one too long, which is refused just like one
    // shorter than the header.
    const std::uint8_t eight[] = {0x00, 0x10, 0x00, 0x02, 1, 2, 3, 4, 0};
    EXPECT_TRUE(logo.CheckBuffer(eight, 8, &size));
    EXPECT_EQ(size, 8u);
    EXPECT_FALSE(logo.CheckBuffer(eight, 9, &size));
    EXPECT_FALSE(logo.CheckBuffer(eight, 3, &size));
    EXPECT_FALSE(logo.CheckBuffer(nullptr, 8, &size));
    const struct {
        int w, h, rowBytes;
        std::uint32_t total;
    } shapes[] = {{20, 3, 4, 16}, {16, 1, 2, 6}, {17, 1, 4, 8}, {1, 1, 2, 6}};
    for (const auto& s : shapes) {
        kov::imaging::MonoImage im;
        im.width = s.w;
        im.height = s.h;
        // The source image packs its rows to whole bytes, 3 for a width of 20, so FromImage has to
        // copy row by row into the wider logo rows.
        im.rowBytes = (s.w + 7) / 8;
        im.bits.assign(static_cast<std::size_t>(im.rowBytes) * s.h, 0);
        ASSERT_TRUE(logo.FromImage(&im, true));
        EXPECT_EQ(logo.GetRowBytes(), s.rowBytes) << s.w;
        // With a null target Serialize just reports the size. The buffer is made that large first,
        // and a second call fills it.
        std::vector<std::uint8_t> out(logo.Serialize(nullptr));
        EXPECT_EQ(out.size(), s.total) << s.w;
        logo.Serialize(out.data());
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(out[1], s.w);
        EXPECT_EQ(out[3], s.h);
        EXPECT_TRUE(logo.CheckBuffer(out.data(), out.size(), nullptr));
        // Inverted white: every dot dark, the padding clear.
        const int used = (s.w + 7) / 8;
        for (int y = 0; y < s.h; ++y) {
            const std::uint8_t* row = out.data() + 4 + y * s.rowBytes;
            for (int i = 0; i < used - 1; ++i) EXPECT_EQ(row[i], 0xFF);
            // Builds the last used byte with its leading dots set: a width of 20 leaves 4 dots and
            // gives 0xF0, 17 leaves 1 and gives 0x80, and 16 fills the byte with 0xFF. Inverting
            // must not darken the dots beyond the width.
            EXPECT_EQ(row[used - 1], static_cast<std::uint8_t>(0xFF00 >> (((s.w - 1) & 7) + 1))) << s.w;
            for (int i = used; i < s.rowBytes; ++i) EXPECT_EQ(row[i], 0) << s.w;
        }
    }
    EXPECT_FALSE(logo.FromImage(nullptr, false));
    // A missing file and a directory: the 4-byte empty logo.
    std::uint8_t four[4] = {9, 9, 9, 9};
    EXPECT_EQ(LogoFileToBuffer(CQnFilePath(CQnString((TempDir() + "/missing.png").c_str()), 1), four), 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(four, four + 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    EXPECT_FALSE(logo.LoadFile(CQnFilePath(CQnString((TempDir() + "/").c_str()), 0)));
    EXPECT_FALSE(logo.LoadFile(CQnFilePath(CQnString(TempDir().c_str()), 1)));  // a directory without "/"
    EXPECT_FALSE(logo.LoadFile(CQnFilePath()));
    EXPECT_EQ(LogoMemoryToBuffer(nullptr, 0, 1, nullptr), 4u);
    EXPECT_STREQ(KelIconLibVersion(), "01.0004");
    EXPECT_STREQ(GetLabelLibVersions().GetText(), "bldlib:01.0014,keliconlib:01.0004");
    EXPECT_STREQ(GetLabelLibVersion("").GetText(), "01.0014");
    EXPECT_STREQ(GetLabelLibVersion("other").GetText(), "");
}

// A black square on white, written by Pillow in every format, and by hand
// as WBMP: the same logo bytes (JPEG within one dot of the edges).
TEST(LabelLogoTest, EveryFormatTheSameLogo) {
    // Pillow counts both corners in, so the square covers columns 4 to 15 and rows 2 to 9. The
    // loops below use the same limits.
    const std::string draw = "d.rectangle((4, 2, 15, 9), fill='black')";
    std::vector<std::string> files;
    for (const char* f : {"bmp", "gif", "pcx", "png", "tga"})
        files.push_back(PillowImage(std::string("square.") + f, "RGB", 20, 12, draw));
    // Without the sizes argument Pillow would write its standard square icon sizes, and the 20 by
    // 12 image would not be kept.
    files.push_back(PillowImage("square.ico", "RGB", 20, 12, draw, ", sizes=[(20, 12)]"));
    files.push_back(PillowImage("square.jpg", "RGB", 20, 12, draw, ", quality=95"));
    // One-bit and grey pixels are added to the colour images, so the conversion to black and white
    // starts from different pixel formats.
    files.push_back(PillowImage("square1.bmp", "1", 20, 12, draw));
    files.push_back(PillowImage("squarel.png", "L", 20, 12, draw));
    // WBMP by hand (1 is white).
    std::vector<std::uint8_t> wbmp = {0, 0, 20, 12};
    for (int y = 0; y < 12; ++y) {
        // The 20 dots sit at the top of a 24-bit value. A white row becomes 0xFFFFF0 and a row
        // through the square 0xF000F0; the last four bits are padding.
        std::uint32_t row = 0;
        for (int x = 0; x < 20; ++x)
            if (!(x >= 4 && x <= 15 && y >= 2 && y <= 9)) row |= 0x800000u >> x;
        wbmp.push_back(static_cast<std::uint8_t>(row >> 16));
        wbmp.push_back(static_cast<std::uint8_t>(row >> 8));
        wbmp.push_back(static_cast<std::uint8_t>(row));
    }
    files.push_back(TempDir() + "/square.wbmp");
    WriteFile(files.back(), wbmp);

    // In a logo a set bit is a dark dot, the reverse of WBMP, and a row of 20 dots takes 4 bytes.
    std::vector<std::uint8_t> expected = {0x00, 20, 0x00, 12};
    for (int y = 0; y < 12; ++y) {
        const std::uint32_t row = (y >= 2 && y <= 9) ? 0x0FFF0000u : 0;  // dots 4..15 of 32
        for (int i = 0; i < 4; ++i) expected.push_back(static_cast<std::uint8_t>(row >> (24 - 8 * i)));
    }
    for (const std::string& f : files) {
        const CQnFilePath path(CQnString(f.c_str()), 1);
        std::vector<std::uint8_t> out(LogoFileToBuffer(path, nullptr));
        // This check must stop the test on a mismatch, because the JPEG branch below reads
        // expected at every index of out.
        ASSERT_EQ(out.size(), expected.size()) << f;
        EXPECT_EQ(LogoFileToBuffer(path, out.data()), out.size());
        if (f.ends_with(".jpg")) {
            int off = 0;
            // Counts the dots that differ through the set bits of the XOR, and the limit is 12 of
            // the 240 dots. The header is left out, since its size fields are not dots.
            for (std::size_t i = 4; i < out.size(); ++i) off += __builtin_popcount(out[i] ^ expected[i]);
            EXPECT_LE(off, 12) << f;  // ringing only on the edges
        } else {
            EXPECT_EQ(out, expected) << f;
        }
        // The same file held in memory.
        const auto bytes = ReadFile(f);
        std::vector<std::uint8_t> mem(LogoMemoryToBuffer(bytes.data(), bytes.size(), 1, nullptr));
        LogoMemoryToBuffer(bytes.data(), bytes.size(), 1, mem.data());
        // Compared with the result from the file, not with the ideal bytes, so the JPEG too has to
        // match exactly here.
        EXPECT_EQ(mem, out) << f;
    }
}

}  // namespace labelmodeltest
