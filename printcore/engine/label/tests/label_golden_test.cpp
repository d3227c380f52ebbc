// One label with a field of every kind, saved as a BMP file: read by Pillow,
// its barcode decoded by ZXingReader and zbarimg, the rest pinned by a golden
// image. And the decided faults of the label model, one table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kel/gr/tests/gr_test_canvas.h"
#include "printcore/engine/label/kel_logo.h"
#include "printcore/engine/label/tests/label_test_env.h"

namespace labelgoldentest {

using namespace labeltest;

constexpr std::int32_t kMm = 1000;

std::string LogoPng() {
    // A 64 x 40 logo: a frame, a filled disk and a diagonal.
    return PillowImage("logo.png", "RGB", 64, 40,
                       "d.rectangle((0, 0, 63, 39), outline='black', width=3); d.ellipse((8, 6, 35, 33), "
                       "fill='black'); d.line((40, 34, 60, 5), fill='black', width=4)");
}

// Applies the field's attributes (changed after construction) and adds it.
void Add(CLabel& label, std::unique_ptr<CLayoutField> field) {
    ASSERT_NE(field, nullptr);
    field->ApplyAttrs();
    ASSERT_TRUE(label.AddField(field));
}

TEST(LabelGoldenTest, EveryKindOnOneLabel) {
    CLabel label(80 * kMm, 120 * kMm, nullptr, nullptr, nullptr, nullptr, false);
    ASSERT_NE(label.GetLayout(), nullptr);
    // Line across the top and a framed rectangle.
    Add(label, CreateLayoutField(&label, PRINTCORE_KIND_LINE, 2 * kMm, 2 * kMm, 78 * kMm, 3 * kMm, 1, nullptr));
    auto rect = CreateLayoutField(&label, PRINTCORE_KIND_RECT, 2 * kMm, 5 * kMm, 78 * kMm, 20 * kMm, 2, nullptr);
    rect->GetAttrs()->frame = 8;
    Add(label, std::move(rect));
    // Text and simple text.
    CKelLayFieldTextData text;
    text.SetText("Receipt 0042");
    auto t = CreateLayoutField(&label, PRINTCORE_KIND_TEXT, 4 * kMm, 7 * kMm, 76 * kMm, 18 * kMm, 3, &text);
    t->GetAttrs()->font = 0x5017;  // a built-in font, 23 dots high
    Add(label, std::move(t));
    CKelLayFieldSimpleTextData simple;
    simple.SetText("Thank you");
    auto st = CreateLayoutField(&label, PRINTCORE_KIND_SIMPLETEXT, 4 * kMm, 22 * kMm, 76 * kMm, 28 * kMm, 4, &simple);
    st->GetAttrs()->font = 0x5013;
    Add(label, std::move(st));
    // Code 128.
    CKelLayFieldCodeData code;
    code.SetCodeId(CODE_TYPE_CODE128);
    code.SetCodeDots(2);
    code.SetCodeFlags(CODE_TEXT | CODE_RUHEL | CODE_RUHER);
    code.SetCodeDp10mm(80);
    code.SetLinearText("LBL-20231215");
    Add(label, CreateLayoutField(&label, PRINTCORE_KIND_CODE, 4 * kMm, 30 * kMm, 76 * kMm, 48 * kMm, 5, &code));
    // An icon from a PNG file.
    Add(label, CreateLayoutField(&label, PRINTCORE_KIND_ICON, 4 * kMm, 50 * kMm, 14 * kMm, 56 * kMm, 6, nullptr));
    ASSERT_TRUE(label.SetIconFile(CQnFilePath(CQnString(LogoPng().c_str()), 1), 6));
    // The seven region shapes in a row.
    for (int n = 1; n <= 7; ++n) {
        CKelLayFieldRgnData rgn;
        rgn.SetRegion(n);
        const std::int32_t left = (2 + (n - 1) * 11) * kMm;
        Add(label, CreateLayoutField(&label, PRINTCORE_KIND_RGN, left, 60 * kMm, left + 10 * kMm, 70 * kMm, 10 + n, &rgn));
    }
    // A static field (drawn as nothing) and a clock at 10:10:30.
    CKelLayFieldStatData stat;
    stat.SetText("static");
    Add(label, CreateLayoutField(&label, PRINTCORE_KIND_STAT, 20 * kMm, 50 * kMm, 40 * kMm, 58 * kMm, 20, &stat));
    CKelLayFieldClockData clock;
    clock.SetTime(10, 10, 30);
    clock.SetText("10:10");
    Add(label, CreateLayoutField(&label, PRINTCORE_KIND_CLOCK, 50 * kMm, 74 * kMm, 75 * kMm, 99 * kMm, 21, &clock));
    for (std::size_t i = 0; i < label.GetFieldCount(); ++i) label.GetFieldAt(i)->Prepare();

    BandRecorder rec;
    ASSERT_EQ(label.RenderAll(rec.Value(), BandRecorder::Callback), 0);
    EXPECT_GT(rec.DotsIn(0, 0, 640, 960), 1000);
    const std::string path = TempDir() + "/every_kind.bmp";
    ASSERT_TRUE(label.SaveBitmap(path.c_str()));
    // Pillow: 640 x 2400, the logo's disk black, the space beside it white.
    EXPECT_EQ(CommandLine("/usr/bin/python3 -c \"from PIL import Image; im = Image.open('" + path +
                          "').convert('L'); print(im.size, im.getpixel((32 + 20, 400 + 20)), im.getpixel((300, 430)))\""),
              "(640, 2400) 0 255");
    EXPECT_NE(CommandLine("ZXingReader -1 -noscale -format Code128 " + path + " 2>&1").find("\"LBL-20231215\""),
              std::string::npos);
    EXPECT_EQ(CommandLine("zbarimg -q --raw -Sdisable -Scode128.enable " + path + " 2>/dev/null"), "LBL-20231215");
    grtest::ExpectGoldenBmp(ReadFile(path), "printcore/engine/label/tests/golden/", "every_kind.bmp");
}

// The faults decided for the label model, under the sanitizers.
TEST(LabelFaultsTest, DecidedFaults) {
    const std::string logo = LogoPng();
    const CQnFilePath logoPath(CQnString(logo.c_str()), 1);

    // 1. A resource id above 0x7FFF is an id, never an address.
    {
        auto label = Label();
        CKelLayFieldIconData data;
        data.SetResourceId(0x9000);
        auto icon = CreateLayoutField(label.get(), PRINTCORE_KIND_ICON, 0, 0, 8000, 8000, 40, &data);
        const auto* shown = static_cast<const std::uint8_t*>(LayFeldDataGet(icon->GetKelField()));
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(std::vector<std::uint8_t>(shown, shown + 6), (std::vector<std::uint8_t>{0, 1, 0, 1, 0, 0}));
        EXPECT_EQ(icon->Prepare(), 0);
        label->RegisterIcon(0x9000, 40);
        ASSERT_TRUE(label->AddField(icon));
        BandRecorder rec;
        EXPECT_EQ(label->RenderAll(rec.Value(), BandRecorder::Callback), 0);
        std::uint32_t id = 0;
        EXPECT_TRUE(label->GetRegisteredIcon(&id, 40));
        EXPECT_EQ(id, 0x9000u);
    }
    // 2. Assign from an empty icon frees the buffer and takes the resource id.
    {
        CKelLayFieldIconData full, empty;
        ASSERT_TRUE(full.SetLogoFile(logoPath));
        EXPECT_TRUE(full.HasLogo());
        empty.SetResourceId(77);
        full.Assign(empty);
        EXPECT_FALSE(full.HasLogo());
        EXPECT_EQ(full.GetLogo(), nullptr);
        EXPECT_EQ(full.GetLogoSize(), 0u);
        EXPECT_EQ(full.GetResourceId(), 77);
        CKelLayFieldIconData copy(full);
        EXPECT_FALSE(copy.HasLogo());
    }
    // 3. SetAttrs frees the layout it replaces; the fields keep data,
    //    attributes and place.
    {
        auto label = Label();
        CKelLayFieldTextData text;
        text.SetText("kept");
        auto t = CreateLayoutField(label.get(), PRINTCORE_KIND_TEXT, 1000, 2000, 30000, 9000, 1, &text);
        ASSERT_TRUE(label->AddField(t));
        const int layouts = LayCountGet();
        TYlayHdr* old = label->GetLayout();
        auto attrs = std::make_unique<CLayoutAttrs>();
        attrs->sizeX = 72000;
        EXPECT_TRUE(label->SetAttrs(std::move(attrs)));
        EXPECT_EQ(LayCountGet(), layouts);
        EXPECT_NE(label->GetLayout(), nullptr);
        EXPECT_EQ(label->GetAttrs()->sizeX, 72000);
        CLayoutField* f = label->GetFieldAt(0);
        EXPECT_EQ(f->GetKelField(), nullptr);
        CQnString got;
        EXPECT_TRUE(label->GetFieldText(got, 1));
        EXPECT_STREQ(got.GetText(), "kept");
        EXPECT_EQ(f->GetRectUm(), (CLayoutRect{1000, 2000, 30000, 9000}));
        EXPECT_TRUE(label->SetFieldText("still", 1));  // no Kel field: nothing to touch
        EXPECT_TRUE(label->ResetAttrs());
        EXPECT_EQ(LayCountGet(), layouts);
        (void)old;
    }
    // 4. File names are UTF-8 as they stand.
    {
        const std::string name = TempDir() + "/Gr\xC3\xBC\xC3\x9F" "e.bmp";
        auto label = Label();
        ASSERT_TRUE(label->SaveBitmap(name.c_str()));
        struct stat st{};
        EXPECT_EQ(stat(name.c_str(), &st), 0);
        auto icon = CreateLayoutField(label.get(), PRINTCORE_KIND_ICON, 0, 0, 8000, 8000, 2, nullptr);
        ASSERT_TRUE(label->AddField(icon));
        const std::string png = TempDir() + "/Logo-\xE2\x82\xAC.png";
        WriteFile(png, ReadFile(logo));
        EXPECT_TRUE(label->SetIconFile(CQnFilePath(CQnString(png.c_str()), 1), 2));
    }
    // 5. Headers that ask for 65535 x 65535 are refused before any allocation.
    {
        std::vector<std::uint8_t> bmp = ReadFile(PillowImage("small.bmp", "RGB", 8, 8, "d.point((1, 1), fill='black')"));
        for (int i : {18, 19, 22, 23}) bmp[static_cast<std::size_t>(i)] = 0xFF;
        EXPECT_EQ(LogoMemoryToBuffer(bmp.data(), bmp.size(), 1, nullptr), 4u);
        const std::string lie = TempDir() + "/huge.bmp";
        WriteFile(lie, bmp);
        EXPECT_EQ(LogoFileToBuffer(CQnFilePath(CQnString(lie.c_str()), 1), nullptr), 4u);
    }
    // 6. A failed conversion answers false and leaves the field as it was.
    {
        auto label = Label();
        auto icon = CreateLayoutField(label.get(), PRINTCORE_KIND_ICON, 0, 0, 16000, 16000, 3, nullptr);
        auto* field = dynamic_cast<CLayoutFieldIcon*>(icon.get());
        ASSERT_TRUE(label->AddField(icon));
        ASSERT_TRUE(label->SetIconFile(logoPath, 3));
        const std::vector<std::uint8_t> before = field->GetShownLogo();
        EXPECT_EQ(before.size(), 4u + 4u * 2u * 40u);  // 64 dots: 8 bytes a row
        const std::string junk = TempDir() + "/junk.png";
        WriteFile(junk, {'n', 'o', ' ', 'p', 'n', 'g'});
        for (const std::string& bad : {junk, TempDir() + "/missing.png", TempDir() + "/"}) {
            EXPECT_FALSE(label->SetIconFile(CQnFilePath(CQnString(bad.c_str()), 0), 3)) << bad;
            EXPECT_EQ(field->GetShownLogo(), before) << bad;
        }
        CKelLayFieldIconData data;
        EXPECT_FALSE(data.SetLogoFile(CQnFilePath(CQnString(junk.c_str()), 1)));
        EXPECT_FALSE(data.HasLogo());
        const std::uint8_t bytes[] = {'x', 'y'};
        EXPECT_FALSE(data.SetLogoMemory(bytes, sizeof bytes, 1));
        EXPECT_FALSE(data.HasLogo());
        EXPECT_FALSE(label->SetIconData(nullptr, 10, 3));
        EXPECT_FALSE(label->SetIconData(bytes, 0, 3));
        EXPECT_EQ(field->GetShownLogo(), before);
        // A logo Kel refuses (width 0) shows as the blank logo.
        const std::uint8_t zeroWidth[] = {0, 0, 0, 1, 0, 0};
        EXPECT_TRUE(label->SetIconData(zeroWidth, sizeof zeroWidth, 3));
        const auto* shown = static_cast<const std::uint8_t*>(LayFeldDataGet(field->GetKelField()));
        EXPECT_EQ(std::vector<std::uint8_t>(shown, shown + 6), (std::vector<std::uint8_t>{0, 1, 0, 1, 0, 0}));
    }
    // 7. GetBitmap copies rows top to bottom - 1 of a device as high as its
    // label (3200 dots, not the render device's 32767); SaveBitmap writes at
    // most 2400 rows.
    {
        CLabel own(80000, 400000, nullptr, nullptr, nullptr, nullptr, true);
        ASSERT_TRUE(own.OwnsDevice());
        EXPECT_NE(own.GetDeviceId(), PrintcoreRenderDeviceId());
        auto box = CreateLayoutField(&own, PRINTCORE_KIND_RECT, 0, 0, 80000, 10000, 1, nullptr);
        box->GetAttrs()->fill = 2;  // solid, inside the rectangle's 8-dot pen
        box->ApplyAttrs();
        ASSERT_TRUE(own.AddField(box));
        BandRecorder rec;
        ASSERT_EQ(own.RenderAll(rec.Value(), BandRecorder::Callback), 0);
        std::vector<std::uint8_t> bits(own.GetBitmap(nullptr, 0));
        ASSERT_EQ(own.GetBitmap(bits.data(), static_cast<std::uint32_t>(bits.size())), bits.size());
        EXPECT_EQ(bits.size(), 80u * 3200u);
        EXPECT_EQ(rec.DotsIn(0, 0, 640, 80), 624 * 64);
        EXPECT_EQ(bits[8 * 80 + 1], 0xFF);
        EXPECT_EQ(bits[71 * 80 + 78], 0xFF);
        EXPECT_EQ(bits[72 * 80 + 1], 0x00);
        EXPECT_EQ(bits[80 * 80], 0x00);
        EXPECT_EQ(bits.back(), 0x00);
        const std::string path = TempDir() + "/own.bmp";
        ASSERT_TRUE(own.SaveBitmap(path.c_str()));
        EXPECT_EQ(ReadFile(path).size(), 62u + 80u * 2400u);
    }
}

}  // namespace labelgoldentest
