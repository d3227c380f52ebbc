// Labels: fields and searches, placement and head offset, attribute numbers,
// icons and texts, rendering through a recording band callback, the device
// bitmap and its BMP file.
#include <gtest/gtest.h>

#include "printcore/engine/label/kel_logo.h"
#include "printcore/engine/label/tests/label_test_env.h"

namespace labeltestcases {

using namespace labeltest;

// Builds a text field the full 80 mm wide and 5 mm high but does not add it, so the caller must
// still hand it to AddField. The data object ends with this function while the field lives on, so
// the field must not depend on that object afterwards.
std::unique_ptr<CLayoutField> Text(CLabel* label, std::int32_t id, std::int32_t top, const char* text) {
    CKelLayFieldTextData data;
    data.SetText(text);
    return CreateLayoutField(label, PRINTCORE_KIND_TEXT, 0, top, 80000, top + 5000, id, &data);
}

TEST(LabelFieldsTest, AddSearchAndIdList) {
    auto label = Label();
    EXPECT_NE(label->GetLayout(), nullptr);
    char ids[32] = {0};
    // With no fields the list is empty text, and the returned size of 1 is its zero byte.
    EXPECT_EQ(label->GetFieldIdList(ids, sizeof ids), 1u);
    EXPECT_STREQ(ids, "");
    std::unique_ptr<CLayoutField> none;
    EXPECT_FALSE(label->AddField(none));
    // 50 um wide is 0 dots: refused, the caller keeps it.
    auto thin = CreateLayoutField(label.get(), PRINTCORE_KIND_LINE, 0, 0, 50, 8000, 3, nullptr);
    EXPECT_FALSE(label->AddField(thin));
    EXPECT_NE(thin, nullptr);
    EXPECT_EQ(label->GetFieldCount(), 0u);
    auto a = Text(label.get(), 5, 0, "first");
    auto b = Text(label.get(), 12, 6000, "other");
    auto c = Text(label.get(), 5, 12000, "second");
    // The raw pointer is taken before AddField, because an accepted field passes to the label,
    // while a refused one stays with the caller as thin did above.
    CLayoutField* later = c.get();
    ASSERT_TRUE(label->AddField(a));
    ASSERT_TRUE(label->AddField(b));
    ASSERT_TRUE(label->AddField(c));
    EXPECT_EQ(label->GetFieldIdList(nullptr, 0), 7u);  // "5,12,5" and the zero byte
    // "5,12" would need five bytes with its zero byte, so a buffer of four gets only "5": an id is
    // written whole or left out. The returned size is still the full 7, so a caller can allocate
    // and ask again.
    EXPECT_EQ(label->GetFieldIdList(ids, 4), 7u);      // too small: only what fits
    EXPECT_STREQ(ids, "5");
    // Cleared so that the next check cannot pass on text left by the call before.
    ids[0] = 0;
    EXPECT_EQ(label->GetFieldIdList(ids, sizeof ids), 7u);
    EXPECT_STREQ(ids, "5,12,5");
    // The later of two fields with one id wins.
    std::int32_t l = 0, t = 0, r = 0, btm = 0;
    EXPECT_EQ(label->GetFieldRect(&l, &t, &r, &btm, 5), 0);
    EXPECT_EQ(t, 12000);
    EXPECT_EQ(label->GetFieldRect(&l, &t, &r, &btm, 99), -1);
    EXPECT_TRUE(label->SetFieldText("changed", 5));
    CQnString got;
    EXPECT_TRUE(label->GetFieldText(got, 5));
    EXPECT_STREQ(got.GetText(), "changed");
    EXPECT_STREQ(later->GetText().GetText(), "changed");
    EXPECT_TRUE(label->GetFieldText(got, 12));
    EXPECT_STREQ(got.GetText(), "other");
    EXPECT_FALSE(label->SetFieldText("x", 99));
    CLayoutField* found = nullptr;
    label->FindField(5, PRINTCORE_KIND_TEXT, &found);
    EXPECT_EQ(found, later);
    // Preset to a known pointer, because a search without a match leaves the output as it was.
    // Callers must therefore set it to null themselves before they test it.
    CLayoutField* untouched = later;
    label->FindField(5, PRINTCORE_KIND_CODE, &untouched);
    EXPECT_EQ(untouched, later);
    // Kind 0 matches a field of whatever kind; the same search finds rectangle fields in the
    // placement test.
    EXPECT_TRUE(label->HasField(12, 0));
    EXPECT_FALSE(label->HasFieldOfKind(12, PRINTCORE_KIND_ICON));
    // A simple-text field answers when no text field has the id.
    CKelLayFieldSimpleTextData simple;
    simple.SetText("simple");
    auto s = CreateLayoutField(label.get(), PRINTCORE_KIND_SIMPLETEXT, 0, 20000, 40000, 25000, 7, &simple);
    // Index 0 puts the field in front of the three already there, so positions shift while ids
    // stay the same.
    ASSERT_TRUE(label->InsertField(0, s));
    EXPECT_EQ(label->GetFieldAt(0)->GetId(), 7);
    EXPECT_TRUE(label->SetFieldText("simple2", 7));
    EXPECT_TRUE(label->GetFieldText(got, 7));
    EXPECT_STREQ(got.GetText(), "simple2");
    // AddFieldFromData copies the data; refusals still answer true.
    CKelLayFieldRgnData rgn;
    rgn.SetRegion(2);
    EXPECT_TRUE(label->AddFieldFromData(0, 30000, 8000, 38000, 20, &rgn));
    EXPECT_TRUE(label->AddFieldFromData(0, 30000, 10, 38000, 21, &rgn));  // 0 dots wide: dropped
    // Null data is the one case here that answers false. A true answer does not prove that the
    // field exists, which is why HasField is asked afterwards.
    EXPECT_FALSE(label->AddFieldFromData(0, 0, 1, 1, 22, nullptr));
    EXPECT_TRUE(label->HasField(20, PRINTCORE_KIND_RGN));
    EXPECT_FALSE(label->HasField(21, 0));
    // Attribute numbers: 3 writes INSET but reads ADJUST_H.
    std::int32_t value = 0;
    // The value 2 lands in the inset attribute, but reading the same number gives the horizontal
    // adjustment, here 1. The stored inset therefore has to be checked through the field's
    // attributes and in the Kel field, where 2 sits in bits 3 and 4 as 0x10.
    label->SetFieldAttr(12, LABEL_ATTR_INSET, 2);
    label->GetFieldAttr(12, LABEL_ATTR_INSET, &value);
    EXPECT_EQ(value, 1);
    label->GetFieldAttr(12, LABEL_ATTR_ADJUST_H, &value);
    EXPECT_EQ(value, 1);
    CLayoutField* f12 = nullptr;
    label->FindField(12, 0, &f12);
    EXPECT_EQ(f12->GetAttrs()->inset, 2);
    EXPECT_EQ(f12->GetKelField()->feld.attr & 0x18, 0x10u);
    label->SetFieldAttr(12, LABEL_ATTR_MEASURE, 777);
    label->GetFieldAttr(12, LABEL_ATTR_MEASURE, &value);
    EXPECT_EQ(value, 777);
    // FRAME2 and FRAME reach the same value: what is written through one number is read back
    // through the other.
    label->SetFieldAttr(12, LABEL_ATTR_FRAME2, 16);
    label->GetFieldAttr(12, LABEL_ATTR_FRAME, &value);
    EXPECT_EQ(value, 16);
    // A marker value: an unknown attribute number must leave the output alone instead of setting
    // it to 0.
    value = 55;
    label->GetFieldAttr(12, 1, &value);  // no such number
    EXPECT_EQ(value, 55);
    label->SetFieldAttr(12, LABEL_ATTR_ROTATION, -13);  // stored as it is
    label->GetFieldAttr(12, LABEL_ATTR_ROTATION, &value);
    EXPECT_EQ(value, -13);
    label->SetFieldEnabled(12, false);
    EXPECT_FALSE(f12->IsEnabled());
}

TEST(LabelPlacementTest, HeadOffsetAndClamps) {
    auto label = Label(80000, 60000);
    CLayoutAttrs* a = label->GetAttrs();
    a->headLength = 9000;
    a->distance = 5000;
    auto f59 = CreateLayoutField(label.get(), PRINTCORE_KIND_RECT, 0, 10000, 8000, 20000, 59, nullptr);
    auto f74 = CreateLayoutField(label.get(), PRINTCORE_KIND_RECT, 0, 10000, 8000, 20000, 74, nullptr);
    auto f1 = CreateLayoutField(label.get(), PRINTCORE_KIND_RECT, 0, 10000, 8000, 20000, 1, nullptr);
    ASSERT_TRUE(label->AddField(f59));
    ASSERT_TRUE(label->AddField(f74));
    ASSERT_TRUE(label->AddField(f1));
    // With reversion set, ApplyHeadOffset moves nothing, so the same fields can serve for the real
    // move below.
    a->reversion = true;
    label->ApplyHeadOffset(true);
    std::int32_t t = 0, b = 0;
    label->GetFieldRect(nullptr, &t, nullptr, &b, 1);
    EXPECT_EQ(t, 10000);
    a->reversion = false;
    const std::int32_t labelY = a->labelY;
    // Fields 59 and 74 go down by label height plus distance less head length: 60000 + 5000 - 9000
    // = 56000. Field 1 goes up by the head length alone, from 10000 to 1000. The label's own Y
    // grows by the distance.
    label->ApplyHeadOffset(true);
    label->GetFieldRect(nullptr, &t, nullptr, &b, 59);
    EXPECT_EQ(t, 10000 + 56000);
    EXPECT_EQ(b, 20000 + 56000);
    label->GetFieldRect(nullptr, &t, nullptr, nullptr, 74);
    EXPECT_EQ(t, 66000);
    label->GetFieldRect(nullptr, &t, nullptr, nullptr, 1);
    EXPECT_EQ(t, 1000);
    EXPECT_EQ(a->labelY, labelY + 5000);
    TYgrRect rect{};
    ASSERT_EQ(PrintcoreLayRectGet(label->GetLayout(), &rect), 0);
    // At 125 um per dot the height of 60000 um is 480 dots and the distance of 5000 um adds 40.
    EXPECT_EQ(rect.bottom, 480 + 40);
    // The Kel field moved too.
    CLayoutField* moved = nullptr;
    label->FindField(59, 0, &moved);
    // 66000 um / 125 = 528 dots, so the micrometre rectangle and the Kel field stay in step.
    EXPECT_EQ(moved->GetKelField()->feld.feldRect.top, 528);

    // LABEL_X clamps with SIZE_X 80000 and POS_X 10000.
    CLabel p(80000, 60000, nullptr, nullptr, nullptr, nullptr, false);
    const std::int32_t posX = 10000;
    // The limit is size less position, 80000 - 10000 = 70000. 75000 is within the size but over
    // the limit and becomes 70000; 90000 exceeds the size itself and falls to 0, as does a
    // negative value. With LABEL_CLAMP_Y the X value passes unchecked, so 90000 stays.
    const struct {
        std::int32_t in;
        const std::int32_t* mode;
        std::int32_t out;
    } cases[] = {{75000, nullptr, 70000}, {-5, nullptr, 0}, {90000, nullptr, 0}, {30000, nullptr, 30000},
                 {90000, &LABEL_CLAMP_Y, 90000}, {75000, &LABEL_CLAMP_X, 70000}};
    for (const auto& c : cases) {
        ASSERT_TRUE(p.SetPlacement(true, nullptr, &posX, &c.in, nullptr, c.mode));
        EXPECT_EQ(p.GetAttrs()->labelX, c.out) << c.in;
        EXPECT_FALSE(p.GetAttrs()->labelXDefault);
    }
    // LABEL_Y with mode 2 and POS_Y.
    const std::int32_t posY = 20000, labelYIn = 50000;
    ASSERT_TRUE(p.SetPlacement(true, &posY, nullptr, nullptr, &labelYIn, nullptr));
    // 50000 + 20000 would pass the height of 60000, so the value is cut to 60000 - 20000 = 40000.
    EXPECT_EQ(p.GetAttrs()->labelY, 40000);
    std::int32_t dots = 0;
    EXPECT_TRUE(p.GetPosYDots(&dots));
    // 20000 um / 125 um per dot.
    EXPECT_EQ(dots, 160);
    // Moving the origin moves the fields: old origin off, new one on.
    auto field = CreateLayoutField(&p, PRINTCORE_KIND_RECT, 1000, 1000, 9000, 9000, 8, nullptr);
    ASSERT_TRUE(p.AddField(field));
    const std::int32_t newY = 30000;
    // Only Y is given, so X keeps its 10000 and the field's left edge stays. The top moves by the
    // difference of the origins, 30000 - 20000, and not by the whole new origin.
    p.SetPlacement(false, &newY, nullptr, nullptr, nullptr, nullptr);
    std::int32_t left = 0, top = 0;
    p.GetFieldRect(&left, &top, nullptr, nullptr, 8);
    EXPECT_EQ(left, 1000);
    EXPECT_EQ(top, 1000 + 10000);
    // Sizes and dots without and with attributes.
    const std::int32_t h = 40000, w = 72000;
    EXPECT_TRUE(p.SetSizeUm(&h, &w));
    EXPECT_TRUE(p.GetWidthDots(&dots));
    // 72000 / 125 = 576 dots wide, and below 40000 / 125 = 320 dots high.
    EXPECT_EQ(dots, 576);
    EXPECT_TRUE(p.GetHeightDots(&dots));
    EXPECT_EQ(dots, 320);
    // Nothing here sets a head length on this label, so 9000 is its default.
    EXPECT_EQ(p.GetHeadLength(), 9000);
    EXPECT_TRUE(p.SetRotation(4));
    EXPECT_EQ(p.GetLayout()->frame.attr & LAY_ATTR_LAGE_MASK, LAY_ATTR_LAGE180);
    EXPECT_TRUE(p.SetRotation(1));
    EXPECT_EQ(p.GetLayout()->frame.attr & LAY_ATTR_LAGE_MASK, 0u);
    // Compacting everything also reaches into the fields, switching on their automatic size, and
    // opens the layout's bottom to 32767.
    EXPECT_TRUE(p.SetCompactAll(true));
    EXPECT_NE(p.GetLayout()->frame.attr & LAY_LATTR_COMPACTV, 0u);
    EXPECT_EQ(p.GetLayout()->frame.layRect.bottom, 32767);
    CLayoutField* rf = nullptr;
    p.FindField(8, 0, &rf);
    EXPECT_EQ(rf->GetAttrs()->autosize, 1);
    EXPECT_NE(rf->GetKelField()->feld.attr & LAY_ATTR_AUTO, 0u);
    // Clears the layout's compact flag again; only that flag is checked here.
    EXPECT_TRUE(p.SetCompact(false));
    EXPECT_EQ(p.GetLayout()->frame.attr & LAY_LATTR_COMPACTV, 0u);
    // The icon register.
    p.RegisterIcon(0x9000, 30);
    p.RegisterIcon(0x10, 12);
    std::uint32_t ref = 0;
    EXPECT_TRUE(p.GetRegisteredIcon(&ref, 30));
    EXPECT_EQ(ref, 0x9000u);
    EXPECT_FALSE(p.GetRegisteredIcon(&ref, 31));
    EXPECT_EQ(p.GetMinIconFieldId(), 12);
    EXPECT_EQ(p.GetMaxIconFieldId(), 30);
}

TEST(LabelRenderTest, BandsAndBitmap) {
    auto label = Label(80000, 20000);
    CKelLayFieldRectData rect;
    auto box = CreateLayoutField(label.get(), PRINTCORE_KIND_RECT, 10000, 5000, 30000, 10000, 1, &rect);
    // The fill is written straight into the attributes, so ApplyAttrs has to follow before the
    // field is rendered.
    box->GetAttrs()->fill = 2;  // I: solid
    box->ApplyAttrs();
    ASSERT_TRUE(label->AddField(box));
    BandRecorder rec;
    ASSERT_EQ(label->RenderAll(rec.Value(), BandRecorder::Callback), 0);
    EXPECT_GT(rec.bands, 0);
    EXPECT_EQ(rec.width, kDeviceWidth);
    EXPECT_EQ(rec.top, 0);
    // The bands cover the label only: 20000 um / 125 = 160 rows, not the full device height.
    EXPECT_EQ(rec.bottom, 160);
    // The rectangle: dots 80..239 x 40..79, filled inside its inset of 8.
    EXPECT_EQ(rec.DotsIn(88, 48, 232, 72), 144 * 24);
    EXPECT_EQ(rec.DotsIn(0, 0, 640, 160), 144 * 24);  // and nothing else: no frame around the label
    // The device bitmap holds the same rows; the whole device is 32767 rows.
    const std::uint32_t size = label->GetBitmap(nullptr, 0);
    // 640 dots are 80 bytes per row. A null buffer only asks for the size.
    EXPECT_EQ(size, 80u * 32767u);
    // The fill pattern shows whether a refused copy touched the buffer.
    std::vector<std::uint8_t> bits(size, 0xAA);
    EXPECT_EQ(label->GetBitmap(bits.data(), size - 1), size);  // too small: nothing copied
    EXPECT_EQ(bits[0], 0xAA);
    ASSERT_EQ(label->GetBitmap(bits.data(), size), size);
    // Each side uses its own row length: 80 bytes in the bitmap, and in the recorder whatever the
    // bands reported. Rows past 160 were never handed to the recorder.
    for (int y = 0; y < 160; ++y)
        ASSERT_EQ(std::memcmp(bits.data() + y * 80, rec.rows.data() + static_cast<std::size_t>(y) * rec.rowBytes, 80), 0)
            << y;
    // SaveBitmap writes the first 2400 rows, dark dots black.
    const std::string path = TempDir() + "/render.bmp";
    ASSERT_TRUE(label->SaveBitmap(path.c_str()));
    // Pillow reads the file independently: dot (100, 50) lies inside the filled area from (88, 48)
    // to (231, 71) and is black, while (50, 50) lies left of it and is white.
    EXPECT_EQ(CommandLine("/usr/bin/python3 -c \"from PIL import Image; im = Image.open('" + path +
                          "').convert('L'); print(im.size, im.getpixel((100, 50)), im.getpixel((50, 50)))\""),
              "(640, 2400) 0 255");
    // Without layout: nothing.
    CLabel bare;
    EXPECT_EQ(bare.GetBitmap(nullptr, 0), 0u);
    EXPECT_FALSE(bare.SaveBitmap((TempDir() + "/none.bmp").c_str()));
    EXPECT_EQ(bare.Render(0, BandRecorder::Callback), LAY_ERR_NULL);
    // Disabled fields are not drawn.
    label->SetFieldEnabled(1, false);
    // A new recorder is needed because it keeps the rows and counts of earlier renders.
    BandRecorder again;
    ASSERT_EQ(label->RenderAll(again.Value(), BandRecorder::Callback), 0);
    EXPECT_EQ(again.DotsIn(0, 0, 640, 160), 0);
}

// A barcode field with automatic height: the symbol fills the field's height.
TEST(LabelRenderTest, AutomaticBarHeightWithCode128) {
    auto label = Label(80000, 40000);
    CKelLayFieldCodeData code;
    code.SetCodeId(CODE_TYPE_CODE128);
    code.SetCodeDots(2);
    // Height 0 asks for automatic bars; the label works them out from the field's height.
    code.SetCodeHeight(0);
    code.SetCodeFlags(CODE_TEXT | CODE_RUHEL | CODE_RUHER);
    code.SetCodeDp10mm(80);
    code.SetLinearText("POS-4711");
    // 20 mm high: 160 dots.
    auto field = CreateLayoutField(label.get(), PRINTCORE_KIND_CODE, 4000, 5000, 76000, 25000, 3, &code);
    auto* cf = dynamic_cast<CLayoutFieldCode*>(field.get());
    ASSERT_NE(cf, nullptr);
    ASSERT_TRUE(label->AddField(field));
    ASSERT_TRUE(label->SetCodeData(&code, 3));  // the update cycle: data, attributes, fitting
    // What the symbol measures with 160-dot bars, and its growth per bar dot.
    CKelLayFieldCodeData probe(code);
    TYcodeBlk blk;
    // Returns the total symbol height for a given bar height, text line included. The block is
    // reset on each call so that nothing from the previous measurement carries over.
    auto measure = [&](std::uint16_t bars) {
        probe.SetCodeHeight(bars);
        CodeBlkDefault(&blk);
        PrintcoreCodeBlkText text;
        PrintcoreCodeBlkFill(&blk, *probe.GetParameterBlock(), text);
        EXPECT_EQ(CodeInfo(&blk), 0);
        return static_cast<int>(blk.codeInfo.codeHoehe);
    };
    const int at160 = measure(160);
    const int extra = at160 - 160;
    ASSERT_GT(extra, 0);  // the text line
    const auto* kel = static_cast<const TYcodeBlk*>(LayFeldDataGet(cf->GetKelField()));
    ASSERT_NE(kel, nullptr);
    // The bars get what the text line leaves free. If the text took 24 dots, the bars would be 136
    // and the whole symbol again 160.
    EXPECT_EQ(kel->codeHeight, 160 - extra);
    EXPECT_EQ(measure(kel->codeHeight), 160);
    // "POS-4711" has eight characters.
    EXPECT_EQ(kel->codeStringSizeLinear, 8);
    EXPECT_EQ(dynamic_cast<const CKelLayFieldCodeData*>(cf->GetData())->GetCodeHeight(), 0);  // the data keeps 0
    EXPECT_EQ(cf->GetWorkingCopy()->GetCodeHeight(), 0);
    // A fixed height is left alone (not EAN-D3).
    CKelLayFieldCodeData fixed(code);
    fixed.SetCodeHeight(50);
    ASSERT_TRUE(label->SetCodeData(&fixed, 3));
    // Fetched again, because SetCodeData may have replaced the block the old pointer refers to.
    kel = static_cast<const TYcodeBlk*>(LayFeldDataGet(cf->GetKelField()));
    EXPECT_EQ(kel->codeHeight, 50);
    EXPECT_FALSE(label->SetCodeData(nullptr, 3));
    EXPECT_FALSE(label->SetCodeData(&code, 4));
    // Rendered, the symbol decodes.
    ASSERT_TRUE(label->SetCodeData(&code, 3));
    BandRecorder rec;
    ASSERT_EQ(label->RenderAll(rec.Value(), BandRecorder::Callback), 0);
    const std::string path = TempDir() + "/code128.bmp";
    ASSERT_TRUE(label->SaveBitmap(path.c_str()));
    // Two separate decoders must read the saved bitmap. Both programs have to be installed, since
    // a missing one fails the test instead of skipping it.
    EXPECT_NE(CommandLine("ZXingReader -1 -noscale -format Code128 " + path + " 2>&1").find("\"POS-4711\""),
              std::string::npos);
    EXPECT_EQ(CommandLine("zbarimg -q --raw " + path + " 2>/dev/null"), "POS-4711");
}

}  // namespace labeltestcases
