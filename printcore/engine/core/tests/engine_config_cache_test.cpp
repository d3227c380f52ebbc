// The configuration cache of an instance on the print road: what an emptied
// or unusable "bitmappath" means at the next load, which store reads a print
// call still makes, and path texts that the engine must refuse rather than
// take for the empty path.
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "printcore/engine/core/engine_label_print.h"
#include "printcore/engine/core/tests/engine_test_env.h"
#include "printcore/engine/label/label.h"

namespace engine_config_cache_test {

using namespace engine_test;

// Counts the reads of the store by section + key and passes them on.
class CountingStore : public PrintcoreConfigStore {
  public:
    std::map<std::string, int> reads;
    std::set<std::string> Keys() const {
        std::set<std::string> keys;
        for (const auto& [key, count] : reads) keys.insert(key);
        return keys;
    }
#define COUNTED_READ(Name, Type)                                                                    \
    TQuarnResult Name(const CQnString& section, const CQnString& key, Type& value, const Type* def) \
        override {                                                                                  \
        ++reads[std::string(section.GetText()) + key.GetText()];                                    \
        return PrintcoreConfigStore::Name(section, key, value, def);                                \
    }
    COUNTED_READ(GetUInt8, std::uint8_t)
    COUNTED_READ(GetInt16, std::int16_t)
    COUNTED_READ(GetUInt16, std::uint16_t)
    COUNTED_READ(GetUInt32, std::uint32_t)
    COUNTED_READ(GetBool, bool)
    COUNTED_READ(GetString, CQnString)
#undef COUNTED_READ
};

class ConfigCacheTest : public EngineTest {
  protected:
    std::uint32_t h_ = 2;
    CQnString text_;
    fs::path bitmaps_;

    // Instance 2 claimed on the virtual printer and enabled; its bitmaps go
    // into dumps/bitmaps of the test's root.
    void Ready() {
        Start();
        bitmaps_ = root_ / "dumps" / "bitmaps";
        fs::create_directories(bitmaps_);
        SetString(PRINTCORE_SECTION_DRIVER, "bitmappath", bitmaps_.string() + "/");
        OpenInstance(h_);
        ClaimInstance(h_, /*real=*/true);
        PrintcoreInstanceAt(h_).deviceEnabled = 1;
    }
    std::int32_t Print(const std::string& data) {
        std::int32_t extended = 0;
        text_ = "";
        return PrintcorePrintNormal(&h_, data.data(), static_cast<std::uint32_t>(data.size()), &extended,
                                    text_);
    }
    std::size_t FilesIn(const fs::path& folder) const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
        return n;
    }
    // What the release does to the cache: the next use loads it again.
    void DropCache() { PrintcoreInstanceAt(h_).configCache.loaded = false; }
};

TEST_F(ConfigCacheTest, AnEmptiedOrUnusableBitmapPathMeansNoFolderAtTheNextLoad) {
    Ready();
    ASSERT_EQ(Print("first\n"), 0) << Text(text_);
    ASSERT_EQ(FilesIn(bitmaps_), 1u);

    struct Case {
        const char* what;
        std::string value;
        const char* trace;  // the start of the trace line of a refused value, or null
        const char* cause;  // why a print into it cannot be written (answered 111), or null: no files, 0
    };
    const Case cases[] = {
        {"emptied", "", nullptr, nullptr},
        {"too long", "/" + std::string(1000, 'd') + "/", "bitmappath too long, no bitmaps are written: /ddd", nullptr},
        {"invalid", bitmaps_.string() + "//", "bitmappath invalid, no bitmaps are written: ", nullptr},
        {"climbing out", bitmaps_.string() + "/../../escape/",
         "bitmappath not below the dump folder (outside its folder), no bitmaps are written: ", "outside its folder"},
        {"elsewhere", (root_ / "elsewhere").string() + "/",
         "bitmappath not below the dump folder (outside its folder), no bitmaps are written: ", "outside its folder"},
        {"beside the dump folder", (root_ / "dumps-x").string() + "/",
         "bitmappath not below the dump folder (outside its folder), no bitmaps are written: ", "outside its folder"},
        {"through a link", (root_ / "dumps" / "link").string() + "/sub/",
         "bitmappath not below the dump folder (a symbolic link on the way), no bitmaps are written: ",
         "a symbolic link on the way"},
        {"a file as its folder", (root_ / "dumps" / "note.txt").string() + "/",
         "bitmappath not below the dump folder (a file, not a folder), no bitmaps are written: ",
         "a file, not a folder"},
    };
    fs::create_directories(root_ / "elsewhere");
    fs::create_directories(root_ / "dumps-x");
    fs::create_symlink(root_ / "elsewhere", root_ / "dumps" / "link");
    std::ofstream(root_ / "dumps" / "note.txt") << "a note";
    for (const Case& c : cases) {
        SetString(PRINTCORE_SECTION_DRIVER, "bitmappath", c.value);
        DropCache();
        ASSERT_EQ(PrintcoreConfigCache::Load(&h_, text_), 0) << c.what;
        EXPECT_STREQ(Text(PrintcoreInstanceAt(h_).configCache.bitmapPath.GetFullPath()), "") << c.what;
        if (c.cause == nullptr) {
            ASSERT_EQ(Print("not kept\n"), 0) << c.what << ": " << Text(text_);
        } else {
            // The print cannot be written: the failed write, naming the folder and why.
            ASSERT_EQ(Print("not kept\n"), 111) << c.what;
            const std::string said = Text(text_);
            EXPECT_NE(said.find("error call KovLinePrnFlush: the bitmap folder " + c.value + " cannot be written (" +
                                c.cause + ")"),
                      std::string::npos)
                << c.what << ": " << said;
        }
        EXPECT_EQ(FilesIn(bitmaps_), 1u) << c.what << ": the old folder must not be used";
        if (c.trace != nullptr) {
            EXPECT_TRUE(HasTraceStarting(c.trace)) << c.what;
        }
    }

    // A new folder counts at the next load.
    const fs::path other = root_ / "dumps" / "other";
    fs::create_directories(other);
    SetString(PRINTCORE_SECTION_DRIVER, "bitmappath", other.string() + "/");
    DropCache();
    ASSERT_EQ(Print("second\n"), 0) << Text(text_);
    EXPECT_EQ(FilesIn(other), 1u);
    EXPECT_EQ(FilesIn(bitmaps_), 1u);
}

TEST_F(ConfigCacheTest, APrintCallReadsNoCachedSettingFromTheStore) {
    Ready();
    ASSERT_EQ(Print("warm\n"), 0) << Text(text_);
    CountingStore store;
    PrintcoreConfigStoreSet(&store);
    // Paper type and width, printer mode, image shift and the bitmap folder
    // come from the cache; the alignment of the print width, which only the
    // printer's set-up passes on, is not read by a print.
    for (const char* data : {"plain\n", "\x1b|cA\x1b|bC\x1b|2CHEAD\nline two\n", "\x1b|3lFfed\n",
                             "\x1b|*26Rs110h80w2a-2t-13d{BNo. 42e"}) {
        store.reads.clear();
        ASSERT_EQ(Print(data), 0) << Text(text_);
        EXPECT_EQ(store.Keys(), std::set<std::string>{}) << data;
    }
    // A dropped cache is loaded again by the next call, and only by it.
    DropCache();
    store.reads.clear();
    ASSERT_EQ(Print("reload\n"), 0) << Text(text_);
    EXPECT_GE(store.reads[PrinterSection() + "paper_type"], 1);
    EXPECT_EQ(store.reads[PrinterSection() + "printer_mode"], 1);
    EXPECT_EQ(store.reads[std::string(PRINTCORE_SECTION_DRIVER) + "bitmappath"], 1);
    store.reads.clear();
    ASSERT_EQ(Print("cached again\n"), 0) << Text(text_);
    EXPECT_EQ(store.Keys(), std::set<std::string>{});
    PrintcoreConfigStoreSet(nullptr);
}

// A path text that is too long or invalid parses to an empty path; an empty
// path means "delete" to several of these calls, so the refused one must be
// answered 106 with a message and change nothing.
TEST_F(ConfigCacheTest, RefusedPathTextsAreReportedAndChangeNothing) {
    Ready();
    const fs::path logo = root_ / "logo.bmp";
    { std::ofstream(logo.string()) << "BM"; }
    ASSERT_EQ(PrintcoreSetBitmap(&h_, 1, CQnFilePath(CQnString(logo.c_str()), 1), -11, -2, text_), 0)
        << Text(text_);
    PrintcoreInstance& r = PrintcoreInstanceAt(h_);
    r.currentLabel = std::make_unique<CLabel>();
    const CQnFilePath kept = CQnFilePath(CQnString("/kept/layout.xml"), 1);
    r.layoutFile = kept;

    const std::string longText = "/" + std::string(1000, 'p') + ".bmp";
    const std::string badText = "/a//b.bmp";
    using Call = std::int32_t (*)(std::uint32_t*, const CQnFilePath&, CQnString&);
    struct Case {
        const char* what;
        Call call;
        const char* tooLong;
        const char* invalid;
    };
    const Case cases[] = {
        {"SetBitmap",
         [](std::uint32_t* h, const CQnFilePath& p, CQnString& t) {
             return PrintcoreSetBitmap(h, 1, p, -11, -2, t);
         },
         "SetBitmap path too long", "SetBitmap invalid path"},
        {"PrintBitmap",
         [](std::uint32_t* h, const CQnFilePath& p, CQnString& t) {
             return PrintcorePrintBitmap(h, p, -11, -2, t);
         },
         "PrintBitmap path too long", "PrintBitmap invalid path"},
        {"LoadLayout",
         [](std::uint32_t* h, const CQnFilePath& p, CQnString& t) {
             CQnFilePath file = p;
             return PrintcoreLoadLayout(file, h, t);
         },
         "Layoutfile path too long", "Layoutfile path invalid"},
        {"UpdateFirmware",
         [](std::uint32_t* h, const CQnFilePath& p, CQnString& t) {
             return PrintcoreUpdateFirmware(h, p, t);
         },
         "firmware path too long", "invalid firmware path"},
        {"CompareFirmwareVersion",
         [](std::uint32_t* h, const CQnFilePath& p, CQnString& t) {
             std::uint8_t outcome = 0;
             return PrintcoreCompareFirmwareVersion(h, p, outcome, t);
         },
         "firmware path too long", "invalid firmware path"},
    };
    for (const Case& c : cases) {
        for (const auto& [text, message] : {std::pair{longText, c.tooLong}, std::pair{badText, c.invalid}}) {
            const CQnFilePath path(CQnString(text.c_str()), CQnFilePath::kKindFile);
            ASSERT_TRUE(path.IsRefused());
            text_ = "";
            EXPECT_EQ(c.call(&h_, path, text_), 106) << c.what;
            EXPECT_STREQ(Text(text_), message) << c.what;
            TYUPOSIconStruct icon;
            EXPECT_EQ(r.icons.Get(1, icon), 0) << c.what << ": bitmap slot 1 deleted";
            EXPECT_STREQ(icon.path, logo.c_str()) << c.what;
            EXPECT_NE(r.currentLabel, nullptr) << c.what << ": layout deleted";
            EXPECT_STREQ(Text(r.layoutFile.GetFullPath()), "/kept/layout.xml") << c.what;
        }
    }

    // The print-to-file path is refused the same way and stays as it was.
    const CQnString before = r.configCache.bitmapPath.GetFullPath();
    EXPECT_EQ(PrintcoreConfigCache::SetPrintToFilePath(&h_, CQnString(longText.c_str()), text_), 106);
    EXPECT_STREQ(Text(text_), "print-to-file path too long");
    EXPECT_STREQ(Text(r.configCache.bitmapPath.GetFullPath()), Text(before));
    r.currentLabel.reset();
}

}  // namespace engine_config_cache_test
