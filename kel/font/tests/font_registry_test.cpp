// The font table, the built-in fonts and glyph lookups through installed fonts.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kel/font/builtin/builtin_fonts.h"
#include "kel/font/font_be.h"
#include "kel/font/tests/font_test_util.h"
#include "kel/init/kel_init.h"
#include "kel/log/log.h"
#include "kel/mem/mem.h"
#include "kel/tas/tas.h"
#include "platform/clock/clock.h"

using fonttest::MakeFont;

namespace {

class FontRegistryTest : public fonttest::FontFixture {};

TEST_F(FontRegistryTest, BuiltinFontsPassTheCheckAndCarryTheTableHeaders) {
    ASSERT_EQ(FontInstallBuiltin(), 0);
    EXPECT_EQ(FontCountGet(), FONT_BUILTIN_COUNT);
    for (const FontgenRow& row : kFontgenTable) {
        std::uint32_t size = 0;
        const std::uint8_t* d = FontBuiltinData(row.number, &size);
        ASSERT_NE(d, nullptr) << std::hex << row.number;
        TYfontHdr hdr;
        ASSERT_EQ(KelFontHdrInfoGet(d, &hdr), 0);
        char name[8];
        std::snprintf(name, sizeof(name), "%04x", row.number);
        EXPECT_STREQ(hdr.fontname, name);
        EXPECT_EQ(hdr.fontNo, row.number);
        EXPECT_EQ(hdr.flags, 0x12);
        EXPECT_EQ(hdr.lowCode, row.lowCode);
        EXPECT_EQ(hdr.highCode, row.highCode);
        EXPECT_EQ(hdr.ascent, row.ascent);
        EXPECT_EQ(hdr.descent, row.descent);
        EXPECT_EQ(hdr.height, row.height);
        EXPECT_EQ(hdr.maxWidth, row.maxWidth);
        EXPECT_EQ(hdr.ascentLine, row.number & 0x3FF);
        EXPECT_EQ(hdr.bold, row.number == 0x5013 ? 2 : 0);
        EXPECT_EQ(hdr.version, 0);
        EXPECT_EQ(hdr.check, size);
        TYfontBlk* h = nullptr;
        KelFontNew(&h);
        KelFontPtrSet(h, d, size);
        EXPECT_EQ(KelFontOpen(h), 0);
        EXPECT_EQ(KelFontCheck(h), 0);
        EXPECT_EQ(h->p3, nullptr);  // two sections, no MISC
        // Scripts the receipts need, and the private-use placeholders.
        for (std::uint32_t c : {0x41u, 0xE9u, 0x3A9u, 0x416u, 0x5D0u, 0x627u, 0xFEFCu, 0x20ACu, 0x20AAu, 0xE151u, 0xE023u}) {
            if (c >= row.lowCode && c <= row.highCode && !(row.number == 0x581B && c >= 0x590 && c < 0x700) &&
                !(row.number == 0x581B && c >= 0xFB00) && !(row.number == 0x2807 && c >= 0x5D0 && c < 0xE000) &&
                !(row.number == 0x2807 && c >= 0xFB00) && !(row.number == 0x581B && c == 0x20AA)) {
                EXPECT_EQ(KelFontGlyph(h, c), 0) << std::hex << row.number << " U+" << c;
            }
        }
        // The whole Thai block the TLWG face covers: letters, vowels, tone marks, digits, the baht sign.
        for (std::uint32_t c = 0x0E01; c <= 0x0E5B; ++c) {
            if (c >= 0x0E3B && c <= 0x0E3E) continue;  // not assigned
            EXPECT_EQ(KelFontGlyph(h, c), 0) << std::hex << row.number << " U+" << c;
        }
        KelFontDispose(h);
    }
    // Installing again: refused, table unchanged.
    std::uint32_t size = 0;
    const std::uint8_t* d500c = FontBuiltinData(0x500C, &size);
    EXPECT_EQ(FontInstall(0, 0, nullptr, d500c, size), FONT_ERR_INVALID);
    EXPECT_EQ(FontCountGet(), FONT_BUILTIN_COUNT);
    // One changed byte fails the check.
    std::vector<std::uint8_t> copy(d500c, d500c + size);
    copy[size / 2] ^= 1;
    TYfontBlk* h = nullptr;
    KelFontNew(&h);
    KelFontPtrSet(h, copy.data(), size);
    KelFontOpen(h);
    EXPECT_EQ(KelFontCheck(h), FONT_ERR_CHECKSUM);
    KelFontDispose(h);
    // Only numbers up to 1024 count for the index walk.
    const std::uint8_t* out = nullptr;
    EXPECT_EQ(KelFontIndexGet(0, 0, &out), FONT_ERR_NONE);
    EXPECT_EQ(KelFontIndexGet(0x5013, 1, &out), 0);
    EXPECT_EQ(out, FontBuiltinData(0x5013, nullptr));
}

TEST_F(FontRegistryTest, BuiltinDataIsWhatTheGeneratorMakesToday) {
    const std::string out = fonttest::TempDir() + "/gen";
    std::filesystem::create_directories(out);
    const std::string cmd = std::string(KEL_FONTGEN_PATH) + " " + out + " /usr/share/fonts/truetype/dejavu 2807 5009 3c0f > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // 0x3C0F is made of two faces: DejaVu Sans Mono, and DejaVu Sans for the codes it lacks.
    for (std::uint16_t number : {0x2807, 0x5009, 0x3C0F}) {
        char name[16];
        std::snprintf(name, sizeof(name), "/%04x.bin", number);
        FILE* f = std::fopen((out + name).c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::vector<std::uint8_t> made(1 << 22);
        made.resize(std::fread(made.data(), 1, made.size(), f));
        std::fclose(f);
        std::uint32_t size = 0;
        const std::uint8_t* d = FontBuiltinData(number, &size);
        EXPECT_EQ(made, std::vector<std::uint8_t>(d, d + size)) << name;
    }
}

TEST_F(FontRegistryTest, GenerationMovesOnWithEveryChangeOfTheTableAndOnlyThen) {
    auto a = MakeFont({fonttest::Block('A', 3, 3, 4)}, 0x0101);
    auto b = MakeFont({fonttest::Block('A', 5, 5, 6)}, 0x0101);
    const auto aSize = static_cast<std::uint32_t>(a.size()), bSize = static_cast<std::uint32_t>(b.size());
    std::uint32_t last = FontTableGenerationGet();
    auto moved = [&last] {
        const std::uint32_t now = FontTableGenerationGet();
        const bool changed = now != last;
        last = now;
        return changed;
    };
    EXPECT_FALSE(FontDataInstalled(nullptr));
    EXPECT_FALSE(FontDataInstalled(a.data()));

    ASSERT_EQ(FontInstall(0, 0, nullptr, a.data(), aSize), 0);
    EXPECT_TRUE(moved()) << "install";
    EXPECT_TRUE(FontDataInstalled(a.data()));
    EXPECT_EQ(FontInstall(0, 0, nullptr, b.data(), bSize), FONT_ERR_INVALID);
    EXPECT_FALSE(moved()) << "refused install";
    std::uint8_t stranger[4];
    EXPECT_EQ(FontFreeFnt(stranger), 0);
    EXPECT_FALSE(moved()) << "free of data not installed";
    // A replacement under the same number: free, then install.
    EXPECT_EQ(FontFreeFnt(a.data()), 0);
    EXPECT_TRUE(moved()) << "free";
    EXPECT_FALSE(FontDataInstalled(a.data()));
    ASSERT_EQ(FontInstall(0x0101, 0, nullptr, b.data(), bSize), 0);
    EXPECT_TRUE(moved()) << "install under the same number";
    EXPECT_TRUE(FontDataInstalled(b.data()));
    EXPECT_EQ(FontFreeAll(), 0);
    EXPECT_TRUE(moved()) << "free all";
    EXPECT_FALSE(FontDataInstalled(b.data()));
    // A restart of the manager clears the table.
    ASSERT_EQ(FontInstall(0, 0, nullptr, a.data(), aSize), 0);
    moved();
    FontExit();
    ASSERT_EQ(FontInit(), 0);
    EXPECT_TRUE(moved()) << "restart";
    EXPECT_FALSE(FontDataInstalled(a.data()));
}

// FontInfoGet keeps the records it made while the table is unchanged: a font
// freed or replaced under its number is never answered from an old record.
TEST_F(FontRegistryTest, InfoOfAFontFollowsItsReplacementAndRemoval) {
    auto a = MakeFont({fonttest::Block('A', 3, 3, 4)}, 0x0101);
    auto b = MakeFont({fonttest::Block('A', 5, 5, 6)}, 0x0101);
    ASSERT_EQ(FontInstall(0, 0, nullptr, a.data(), static_cast<std::uint32_t>(a.size())), 0);
    TYfontInfo info{};
    for (int ask = 0; ask < 2; ++ask) {
        ASSERT_EQ(FontInfoGet(&info, 0x0101), 0);
        EXPECT_EQ(info.data, a.data());
        EXPECT_EQ(info.fontNo, 0x0101);
    }
    const std::uint16_t widthOfA = info.maxWidth;
    ASSERT_EQ(FontFreeFnt(a.data()), 0);
    EXPECT_EQ(FontInfoGet(&info, 0x0101), FONT_ERR_INVALID);
    ASSERT_EQ(FontInstall(0x0101, 0, nullptr, b.data(), static_cast<std::uint32_t>(b.size())), 0);
    ASSERT_EQ(FontInfoGet(&info, 0x0101), 0);
    EXPECT_EQ(info.data, b.data());
    EXPECT_NE(info.maxWidth, widthOfA);
    EXPECT_EQ(FontFreeAll(), 0);
}

// The font provider: asked once per lookup of a font that is not installed
// (by number, or by a plain name; a pattern is not asked for), never again
// from inside itself, and the lookup answers the font it installed.
namespace provided {
std::vector<std::pair<std::uint16_t, std::string>> calls;
std::vector<std::uint8_t>* font = nullptr;
std::string fontName;  // the name the font carries
KelErr Provide(std::uint16_t number, const char* name) {
    calls.emplace_back(number, name != nullptr ? name : "");
    TYfontInfo inner{};
    EXPECT_EQ(FontInfoGet(&inner, 0x0102), FONT_ERR_INVALID);  // not asked of the provider again
    if (number != 0x0101 && (name == nullptr || fontName != name)) return FONT_ERR_INVALID;
    return FontInstall(0x0101, 0, nullptr, font->data(), static_cast<std::uint32_t>(font->size()));
}
}  // namespace provided

TEST_F(FontRegistryTest, AFontNotInstalledIsMadeByTheProviderAtItsFirstLookup) {
    auto a = MakeFont({fonttest::Block('A', 3, 3, 4)}, 0x0101, "test");
    TYfontBlk* handle = nullptr;
    ASSERT_EQ(KelFontNew(&handle), 0);
    KelFontPtrSet(handle, a.data(), static_cast<std::uint32_t>(a.size()));
    const char* name = nullptr;
    ASSERT_EQ(KelFontOpen(handle), 0);
    if (KelFontNameGet(handle, &name) != 0) KelFontHdrNameGet(handle, &name);
    ASSERT_NE(name, nullptr);
    provided::fontName = name;
    KelFontDispose(handle);
    provided::font = &a;
    provided::calls.clear();
    FontProviderSet(provided::Provide);
    TYfontInfo info{};
    ASSERT_EQ(FontInfoGet(&info, 0x0101), 0);
    EXPECT_EQ(info.data, a.data());
    ASSERT_EQ(FontInfoGet(&info, 0x0101), 0);
    using Calls = std::vector<std::pair<std::uint16_t, std::string>>;
    EXPECT_EQ(provided::calls, (Calls{{0x0101, ""}})) << "an installed font is not asked for";
    ASSERT_EQ(FontFreeFnt(a.data()), 0);
    ASSERT_EQ(KelFontGetName(&info, provided::fontName.c_str()), 0);
    EXPECT_EQ(info.data, a.data());
    ASSERT_EQ(FontFreeFnt(a.data()), 0);
    EXPECT_EQ(KelFontGetName(&info, (provided::fontName.substr(0, 2) + "*").c_str()), FONT_ERR_NO_MATCH);
    EXPECT_EQ(FontInfoGet(&info, 0x0103), FONT_ERR_INVALID) << "what the provider cannot make stays missing";
    EXPECT_EQ(provided::calls, (Calls{{0x0101, ""}, {0, provided::fontName}, {0x0103, ""}}));
    // FontInit keeps the provider.
    FontExit();
    ASSERT_EQ(FontInit(), 0);
    ASSERT_EQ(FontInfoGet(&info, 0x0101), 0);
    FontProviderSet(nullptr);
    ASSERT_EQ(FontFreeFnt(a.data()), 0);
    EXPECT_EQ(FontInfoGet(&info, 0x0101), FONT_ERR_INVALID);
    EXPECT_EQ(provided::calls.size(), 4u);
}

TEST_F(FontRegistryTest, InstallFlagsNamesAndLimits) {
    auto a = MakeFont({fonttest::Block('A', 3, 3, 4)}, 0x0101, "abcdefghijklmnop");
    // Caller flags 0x4 get the header flags; other flags stay as given.
    struct Case {
        std::uint16_t number, flags, want;
    } cases[] = {{0x0201, 0x4, 0x4 | 0x812}, {0x0202, 0x0, 0x812}, {0x0203, 0x1, 0x1}};
    std::vector<std::vector<std::uint8_t>> fonts;
    for (const Case& c : cases) {
        fonts.push_back(MakeFont({fonttest::Block('A', 3, 3, 4)}, c.number, "n"));
        const std::uint16_t flags = c.flags & ~FONT_FLAG_OWNED;  // the test keeps the data
        ASSERT_EQ(FontInstall(0, flags, nullptr, fonts.back().data(), static_cast<std::uint32_t>(fonts.back().size())), 0);
        const TYfontEntry* e = FontEntryGet(nullptr, c.number);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->flags, c.want & ~FONT_FLAG_OWNED) << std::hex << c.number;
    }
    // A 16-character header name is kept as its first 15.
    ASSERT_EQ(FontInstall(0x0300, 0, "abcdefghijklmnop", a.data(), static_cast<std::uint32_t>(a.size())), 0);
    EXPECT_STREQ(FontEntryGet(nullptr, 0x0300)->name, "abcdefghijklmno");
    // Same number again.
    EXPECT_EQ(FontInstall(0x0300, 0, "other", a.data(), static_cast<std::uint32_t>(a.size())), FONT_ERR_INVALID);
    // Freeing data that is not installed changes nothing.
    const int before = FontCountGet();
    std::uint8_t stranger[4];
    EXPECT_EQ(FontFreeFnt(stranger), 0);
    EXPECT_EQ(FontCountGet(), before);
    // The table holds 300 fonts.
    for (int n = FontCountGet(); n < FONT_TABLE_SIZE; ++n)
        ASSERT_EQ(FontInstall(static_cast<std::uint16_t>(0x1000 + n), 0, nullptr, a.data(), static_cast<std::uint32_t>(a.size())), 0);
    EXPECT_EQ(FontInstall(0x0FFF, 0, nullptr, a.data(), static_cast<std::uint32_t>(a.size())), FONT_ERR_TABLE_FULL);
    // The n-th font numbered up to 1024, in slot order.
    const std::uint8_t* out = nullptr;
    EXPECT_EQ(KelFontIndexGet(1, 0, &out), 0);
    EXPECT_EQ(out, fonts[1].data());
}

TEST_F(FontRegistryTest, FailedLockWaitFailsTheOperationAndLeavesTheLockUsable) {
    kov::ManualClock clock;
    kov::ClockSet(&clock);
    auto font = MakeFont({fonttest::Block('A', 3, 3, 4)}, 0x0101);
    ASSERT_TRUE(kelfont::LockTake("test"));  // someone else holds the lock
    std::thread other([&] {
        EXPECT_EQ(FontInstall(0, 0, nullptr, font.data(), static_cast<std::uint32_t>(font.size())), FONT_ERR_LOCK);
        EXPECT_EQ(FontFreeAll(), FONT_ERR_LOCK);
    });
    other.join();
    EXPECT_GE(clock.SleptNs(), 1'000'000'000);
    EXPECT_EQ(FontCountGet(), 0);
    kelfont::LockRelease();
    // Nothing was released that was not taken: the lock still excludes.
    ASSERT_EQ(FontInstall(0, 0, nullptr, font.data(), static_cast<std::uint32_t>(font.size())), 0);
    ASSERT_TRUE(kelfont::LockTake("test"));
    std::thread third([&] { EXPECT_EQ(FontFreeAll(), FONT_ERR_LOCK); });
    third.join();
    kelfont::LockRelease();
    EXPECT_EQ(FontCountGet(), 1);
    EXPECT_EQ(FontFreeAll(), 0);
    EXPECT_EQ(FontCountGet(), 0);
    kov::ClockSet(nullptr);
}

TEST_F(FontRegistryTest, LockIsAKelSemaphoreLoggedWhenMissedAndRenewedAfterATasRestart) {
    kov::ScopedManualClock clock;
    TasPool started{}, stopped{}, again{};
    ASSERT_EQ(TasSpoolGet(&started), 0);
    FontExit();
    ASSERT_EQ(TasSpoolGet(&stopped), 0);
    EXPECT_EQ(stopped.used + 1, started.used);  // the exit deletes the lock
    ASSERT_EQ(FontInit(), 0);
    ASSERT_EQ(TasSpoolGet(&again), 0);
    EXPECT_EQ(again.used, started.used);
    auto font = MakeFont({fonttest::Block('A', 3, 3, 4)}, 0x0101);
    const auto size = static_cast<std::uint32_t>(font.size());
    // A missed wait fails the call and leaves its code in the error log.
    ASSERT_TRUE(kelfont::LockTake("test"));
    std::thread other([&] { EXPECT_EQ(FontInstall(0, 0, nullptr, font.data(), size), FONT_ERR_LOCK); });
    other.join();
    EXPECT_EQ(LogLastCodeGet(), FONT_ERR_LOCK);
    EXPECT_EQ(clock->SleptNs(), 1'000'000'000);  // 100 ticks
    kelfont::LockRelease();
    // TAS started again (as a later Kel start does) clears its semaphores:
    // the font module goes on with a fresh lock that still excludes.
    ASSERT_EQ(TasSinit(), 0);
    ASSERT_EQ(FontInstall(0, 0, nullptr, font.data(), size), 0);
    ASSERT_TRUE(kelfont::LockTake("test"));
    std::thread third([&] { EXPECT_EQ(FontFreeAll(), FONT_ERR_LOCK); });
    third.join();
    kelfont::LockRelease();
    EXPECT_EQ(FontCountGet(), 1);
    EXPECT_EQ(FontFreeAll(), 0);
    EXPECT_EQ(FontCountGet(), 0);
}

TEST_F(FontRegistryTest, FontMemoryComesFromPoolOneAndGoesBackWhole) {
    // Pool 1 managed over a local area: every block must come from it and go back.
    std::vector<std::uint8_t> area(4 << 20);
    ASSERT_EQ(MemPoolInit(MEM_POOL_HU, area.data(), area.data() + area.size()), 0);
    const std::uint32_t before = MemPoolGet(MEM_POOL_HU)->used;
    const KelErr lastLog = LogLastCodeGet();
    auto inside = [&](const void* p) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        return b >= area.data() && b < area.data() + area.size();
    };
    const std::string path = fonttest::TempDir() + "/pool.bin";
    {
        auto file = MakeFont({fonttest::Block('A', 3, 3, 4), fonttest::Block('B', 2, 5, 3)}, 0x0202);
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
        std::fclose(f);
    }
    // A file installed through the table (the table owns the data).
    ASSERT_EQ(FontFileInstall(0, 0, path.c_str(), true), 0);
    EXPECT_GT(MemPoolGet(MEM_POOL_HU)->used, before);
    // A handle reading the file: handle, path copy, data and glyph record.
    TYfontBlk* h = nullptr;
    ASSERT_EQ(KelFontNew(&h), 0);
    EXPECT_TRUE(inside(h));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(h) % alignof(std::max_align_t), 0u);
    ASSERT_EQ(KelFontRead(h, path.c_str(), true), 0);
    EXPECT_TRUE(inside(h->fontPtr));
    EXPECT_TRUE(inside(h->filePath));
    ASSERT_EQ(KelFontOpen(h), 0);
    EXPECT_TRUE(inside(h->fc));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(h->fc) % alignof(std::max_align_t), 0u);
    ASSERT_EQ(KelFontGlyph(h, 'B'), 0);
    // A glyph of the installed font copied into the glyph cache.
    TYfontInfo info{};
    ASSERT_EQ(FontInfoGet(&info, 0x0202), 0);
    TYfontChrBlk1 chr{};
    ASSERT_EQ(FontChrGet(&info, 'A', &chr), 0);
    chr.code = 0x20;
    ASSERT_EQ(FontChrCachePut(0x0202, &chr), 0);  // the cache copies the glyph bits
    EXPECT_EQ(KelFontDispose(h), 0);
    // Stopping the manager gives back the owned data and the cached glyph.
    FontExit();
    EXPECT_EQ(MemPoolGet(MEM_POOL_HU)->used, before);
    EXPECT_EQ(LogLastCodeGet(), lastLog);  // nothing refused by the pool
    EXPECT_EQ(MemPoolGet(MEM_POOL_HU)->lastBadPtr, nullptr);
    MemPoolHeapSet(MEM_POOL_HU, 0);
    ASSERT_EQ(FontInit(), 0);
}

TEST_F(FontRegistryTest, GlyphLookupsCorrectionsAndFallbacks) {
    ASSERT_EQ(FontInstallBuiltin(), 0);
    TYfontInfo info;
    ASSERT_EQ(FontInfoGet(&info, 0x500C), 0);
    EXPECT_EQ(info.ascentLine, 12);
    EXPECT_GT(info.emAdvance, 0);
    TYfontChrBlk1 chr{};
    ASSERT_EQ(FontChrGet(&info, 'A', &chr), 0);
    EXPECT_EQ(chr.srcPtr, chr.pp + 18);
    EXPECT_GT(chr.width, 0);
    EXPECT_EQ(chr.code, 'A');
    // Arabic bearings are 0; a code outside the range goes to the cache.
    ASSERT_EQ(FontChrGet(&info, 0x0627, &chr), 0);
    EXPECT_EQ(chr.horiBearingX, 0);
    EXPECT_EQ(FontChrGet(&info, 0x20, &chr), FONT_ERR_GLYPH_MISSING);
    EXPECT_EQ(FontChrGet(&info, 0x20, nullptr), FONT_ERR_PARAM);
    EXPECT_EQ(FontChrExist(&info, 'A'), 0);
    // A cached glyph serves a missing code.
    TYfontChrBlk1 made = chr;
    made.code = 0x20;
    ASSERT_EQ(FontChrCachePut(0x500C, &made), 0);
    EXPECT_EQ(FontChrGet(&info, 0x20, &chr), 0);
    EXPECT_EQ(chr.width, made.width);
    EXPECT_NE(chr.srcPtr, made.srcPtr);
    // Heights.
    std::uint16_t height = 99;
    EXPECT_EQ(FontHeightGet(nullptr, 7, &height), 0);
    EXPECT_EQ(height, 0);
    FontHeightGet(nullptr, 0x5013, &height);
    EXPECT_EQ(height, 19);
    FontExit();
    FontInit();
    FontHeightGet(nullptr, 0x500C, &height);
    EXPECT_EQ(height, 12);  // not installed: number & 0x3FF
    EXPECT_EQ(FontInfoGet(&info, 0x500C), FONT_ERR_INVALID);
}

// Codes below 256 are answered from the info record's own table; every code
// must get what a search of the index gives: the same glyph, the same miss.
TEST_F(FontRegistryTest, DirectGlyphTableAnswersAsTheIndexSearchForEveryCode) {
    ASSERT_EQ(FontInstallBuiltin(), 0);
    // A sparse font (gaps, codes on both sides of 256, a blank at the top of Latin-1).
    std::vector<fonttest::Glyph> sparse;
    for (std::uint32_t c : {0x21u, 0x41u, 0x42u, 0x7Eu, 0xA0u, 0xE9u, 0xFFu, 0x100u, 0x627u})
        sparse.push_back(fonttest::Block(c, static_cast<std::uint16_t>(3 + c % 7), 5, 9));
    const auto font = MakeFont(sparse, 0x0777, "sparse", "Sparse");
    ASSERT_EQ(FontInstall(0, 0, nullptr, font.data(), static_cast<std::uint32_t>(font.size())), 0);
    std::vector<std::uint16_t> numbers{0x0777};
    for (const FontgenRow& row : kFontgenTable) numbers.push_back(row.number);
    int direct = 0;
    for (const std::uint16_t number : numbers) {
        TYfontInfo info;
        ASSERT_EQ(FontInfoGet(&info, number), 0) << std::hex << number;
        ASSERT_EQ(info.directReady, 1);
        TYfontInfo searched = info;
        searched.directReady = 0;
        // The decoded table answers as the search: the same glyph, the same miss.
        TYfontGlyph table[FONT_DIRECT_CODES];
        ASSERT_EQ(FontGlyphTableFill(&info, table), 0);
        for (std::uint32_t code = 0; code < 0x300; ++code) {
            TYfontChrBlk1 a{}, b{};
            const KelErr ea = FontChrGet(&info, code, &a);
            const KelErr eb = FontChrGet(&searched, code, &b);
            ASSERT_EQ(ea, eb) << std::hex << number << " " << code;
            ASSERT_EQ(FontChrGet(&info, code, nullptr), FontChrGet(&searched, code, nullptr));
            if (code < FONT_DIRECT_CODES) {
                const TYfontGlyph& g = table[code];
                ASSERT_EQ(g.bits != nullptr, ea == 0) << std::hex << number << " " << code;
                if (ea == 0) {
                    EXPECT_EQ(g.bits, b.srcPtr);
                    EXPECT_EQ(g.width, b.width);
                    EXPECT_EQ(g.rows, b.rows);
                    EXPECT_EQ(g.pitch, b.pitch);
                    EXPECT_EQ(g.horiBearingX, b.horiBearingX);
                    EXPECT_EQ(g.horiBearingY, b.horiBearingY);
                    EXPECT_EQ(g.horiAdvance, b.horiAdvance);
                }
            }
            if (ea != 0) continue;
            direct += code < FONT_DIRECT_CODES;
            EXPECT_EQ(a.offset, b.offset) << std::hex << number << " " << code;
            EXPECT_EQ(a.srcPtr, b.srcPtr);
            EXPECT_EQ(a.width, b.width);
            EXPECT_EQ(a.rows, b.rows);
            EXPECT_EQ(a.horiAdvance, b.horiAdvance);
            EXPECT_EQ(a.code, code);
        }
    }
    EXPECT_GT(direct, 100);  // the table served real glyphs, not only misses
    // Data opened without installing it gets its table as well.
    TYfontInfo bare{};
    ASSERT_EQ(Font1Get(&bare, font.data(), static_cast<std::uint32_t>(font.size())), 0);
    TYfontChrBlk1 chr{};
    EXPECT_EQ(FontChrGet(&bare, 0xE9, &chr), 0);
    EXPECT_EQ(chr.width, 3 + 0xE9 % 7);
    EXPECT_EQ(FontChrGet(&bare, 0xE8, &chr), FONT_ERR_GLYPH_MISSING);
    // A record without its direct table gives an empty decoded table.
    TYfontGlyph table[FONT_DIRECT_CODES];
    bare.directReady = 0;
    EXPECT_EQ(FontGlyphTableFill(&bare, table), FONT_ERR_PARAM);
    EXPECT_EQ(table['A'].bits, nullptr);
    EXPECT_EQ(FontFreeFnt(font.data()), 0);
}

TEST_F(FontRegistryTest, HebrewGlyphsFillingTheirAdvanceAreWidened) {
    std::vector<fonttest::Glyph> glyphs = {fonttest::Block(0x5D0, 5, 5, 5), fonttest::Block(0x5D1, 5, 5, 7),
                                           fonttest::Block(0x20AA, 4, 4, 4), fonttest::Block('B', 5, 5, 5)};
    auto font = MakeFont(glyphs, 0x0111);
    ASSERT_EQ(FontInstall(0, 0, nullptr, font.data(), static_cast<std::uint32_t>(font.size())), 0);
    TYfontInfo info;
    ASSERT_EQ(FontInfoGet(&info, 0x0111), 0);
    const struct {
        std::uint32_t code;
        std::int16_t advance;
    } cases[] = {{0x5D0, 6}, {0x5D1, 7}, {0x20AA, 5}, {'B', 5}};
    for (const auto& c : cases) {
        TYfontChrBlk1 chr;
        ASSERT_EQ(FontChrGet(&info, c.code, &chr), 0);
        EXPECT_EQ(chr.horiAdvance, c.advance) << std::hex << c.code;
    }
}

TEST_F(FontRegistryTest, GlyphRectangleLists) {
    struct Case {
        const char* what;
        std::vector<std::string> picture;
        std::vector<std::array<int, 4>> want;
    } cases[] = {
        {"top row", {"###", "...", "..."}, {{0, 0, 3, 1}}},
        {"one column", {"#..", "#..", "#.."}, {{0, 0, 1, 3}}},
        {"full square keeps the vertical list", {"###", "###", "###"}, {{0, 0, 3, 3}}},
        {"T takes the shorter horizontal list", {"###", ".#.", ".#."}, {{0, 0, 3, 1}, {1, 1, 1, 2}}},
        {"empty", {"...", "...", "..."}, {}},
    };
    for (const Case& c : cases) {
        fonttest::Glyph g{'A', 3, 3, 0, 3, 4, c.picture};
        const auto bits = fonttest::Bits(g, 1);
        TYfontChrBlk1 chr{};
        chr.width = 3;
        chr.rows = 3;
        chr.pitch = 1;
        chr.srcPtr = bits.data();
        ASSERT_EQ(Font1ChrVectorCreate(&chr), 0);
        ASSERT_EQ(chr.vecUsed, static_cast<int>(c.want.size())) << c.what;
        for (std::size_t i = 0; i < c.want.size(); ++i)
            for (int k = 0; k < 4; ++k) { EXPECT_EQ(chr.vec[i][k], c.want[i][k]) << c.what << " " << i; }
    }
    // A checkerboard needs more than 60 rectangles both ways: none.
    fonttest::Glyph board{'A', 16, 16, 0, 16, 16, {}};
    for (int y = 0; y < 16; ++y) {
        std::string row;
        for (int x = 0; x < 16; ++x) row += ((x + y) % 2) ? '#' : '.';
        board.picture.push_back(row);
    }
    const auto bits = fonttest::Bits(board, 2);
    TYfontChrBlk1 chr{};
    chr.width = chr.rows = 16;
    chr.pitch = 2;
    chr.srcPtr = bits.data();
    Font1ChrVectorCreate(&chr);
    EXPECT_EQ(chr.vecUsed, 0);
}

}  // namespace
