// Images, the window device, DIBs and BMP dumps read back with an independent
// reader (Python with Pillow).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kel/gr/gr.h"
#include "kel/gr/gr_image.h"
#include "kel/gr/tests/gr_test_util.h"
#include "platform/gdi/gdi.h"

namespace {

// The value -1 stands for a file that isn't there, which the tests use to show that nothing was
// written. stat follows links, so a link reports its target's size.
long FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::uint32_t Le32(const std::string& s, std::size_t at) {
    // Each char goes through uint8_t because a signed char of 0x80 or more would spread its sign
    // over the higher bytes; the top byte is widened to 32 unsigned bits before the shift so that
    // it can't run into an int's sign bit. The string must hold four bytes from at on.
    return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
           static_cast<std::uint8_t>(s[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}

// Runs Pillow on the file: "W H MODE" then "x,y=r,g,b" for each point asked.
std::string PillowProbe(const std::string& path, const std::string& points) {
    // The script and its answer lie beside the picture as .py and .probe files, so a probed folder
    // holds more than dumps. Converting to RGB lets 1-bit, palette and 24-bit files be compared in
    // one form.
    const std::string out = path + ".probe";
    const std::string script =
        "import sys\nfrom PIL import Image\nim=Image.open(sys.argv[1]).convert('RGB')\n"
        "r=[f'{im.size[0]} {im.size[1]}']\n"
        "for p in sys.argv[2].split(';'):\n"
        "  x,y=map(int,p.split(','));c=im.getpixel((x,y));r.append(f'{x},{y}={c[0]},{c[1]},{c[2]}')\n"
        "open(sys.argv[3],'w').write(' '.join(r))\n";
    const std::string scriptPath = path + ".py";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Python starts.
    std::ofstream(scriptPath) << script;
    const std::string cmd = "/usr/bin/python3 '" + scriptPath + "' '" + path + "' '" + points + "' '" + out + "'";
    // A point outside the picture makes getpixel raise, the script ends with a non-zero status and
    // the caller's comparison fails with this text in it.
    if (std::system(cmd.c_str()) != 0) return "python failed";
    return ReadFile(out);
}

TEST(GrBmp, OneBitDeviceDumpReadsBackBlackOnWhite) {
    grtest::TempRootSet();
    grtest::DevPort dp(384, 100);
    ASSERT_EQ(dp.err, 0);
    const TYgrRect bar{10, 20, 30, 22};
    GrRectPaint(&dp.port, &bar);
    ASSERT_EQ(GrDevSave(dp.id, nullptr, "mono.bmp", 0), 0);
    const std::string path = GrDumpPath("mono.bmp");
    // 54 bytes of headers, two palette entries of 4 bytes and 100 rows. A row is 384 / 8 = 48
    // bytes, a multiple of 4 already, so there is no padding: 4862 bytes in all. The fields read
    // below are the file size at 2, the pixel offset at 10, the image size at 34 and the number of
    // colours at 46.
    EXPECT_EQ(FileSize(path), 54 + 8 + 100 * 48);
    const std::string bytes = ReadFile(path);
    EXPECT_EQ(bytes.substr(0, 2), "BM");
    EXPECT_EQ(Le32(bytes, 2), 54u + 8 + 4800);
    EXPECT_EQ(Le32(bytes, 10), 62u);
    EXPECT_EQ(Le32(bytes, 34), 4800u);
    EXPECT_EQ(Le32(bytes, 46), 2u);
    EXPECT_EQ(PillowProbe(path, "10,20;29,21;30,21;10,22;0,0;383,99"),
              "384 100 10,20=0,0,0 29,21=0,0,0 30,21=255,255,255 10,22=255,255,255 0,0=255,255,255 383,99=255,255,255");
}

TEST(GrBmp, EightBitDeviceDumpKeepsThePalette) {
    grtest::TempRootSet();
    grtest::DevPort dp(21, 7, GR_COLOR_PAL8);
    ASSERT_EQ(dp.err, 0);
    GrFgColorPalSet(&dp.port, 31);   // 0x00FFFF
    GrBkColorPalSet(&dp.port, 100);  // 0x6D2400
    GrRectClear(&dp.port, nullptr);
    const TYgrRect r{0, 0, 5, 3};
    GrRectPaint(&dp.port, &r);
    ASSERT_EQ(GrDevSave(dp.id, nullptr, "pal8.bmp", 0), 0);
    const std::string path = GrDumpPath("pal8.bmp");
    // 256 palette entries of 4 bytes make 1024, and a row of 21 bytes is padded to 24, so the file
    // has 54 + 1024 + 168 = 1246 bytes.
    EXPECT_EQ(FileSize(path), 54 + 1024 + 7 * 24);
    EXPECT_EQ(PillowProbe(path, "0,0;4,2;5,2;20,6"), "21 7 0,0=0,255,255 4,2=0,255,255 5,2=109,36,0 20,6=109,36,0");
}

TEST(GrBmp, WindowDeviceDumpIsTwentyFourBitWithCorrectSizes) {
    grtest::TempRootSet();
    grtest::DevPort dp(10, 3, GR_COLOR_TRUE, GR_DEVF_GDI);
    ASSERT_EQ(dp.err, 0);
    EXPECT_EQ(dp.port.portBits.bitsPixel, 32);
    // Solid fills in the port's colours.
    GrBkColorPalSet(&dp.port, 255);
    GrRectClear(&dp.port, nullptr);
    GrFgColorPalSet(&dp.port, 0xE0);   // red
    const TYgrRect r{0, 0, 2, 3};
    EXPECT_EQ(GrRectPaint(&dp.port, &r), 0);
    // A 1-bit glyph ORed in blue.
    grtest::Bits1 glyph(3, 1);
    // Pixels 0 and 2 are set and pixel 1 is clear. Copied to x 5 to 7, the OR has to leave x 6 in
    // the white background, which the probe checks between two blue neighbours.
    glyph.Set(0, 0, true);
    glyph.Set(2, 0, true);
    GrFgColorPalSet(&dp.port, 3);   // blue
    GrPenModeSet(&dp.port, 1);
    const TYgrRect gr{5, 1, 8, 2};
    EXPECT_EQ(GrBitsCopyZ1(&dp.port, &glyph.bm, &gr), 0);
    EXPECT_EQ(GrDibCopyBits(&dp.port, &glyph.bm, &dp.port.portBits, &glyph.bm.bounds, &gr, 2, nullptr), GR_ERR_MODE);
    ASSERT_EQ(GrDevSave(dp.id, nullptr, "win.bmp", 0), 0);
    const std::string path = GrDumpPath("win.bmp");
    const std::string bytes = ReadFile(path);
    const std::uint32_t row = 32;   // 10 x 3 bytes padded to 4
    EXPECT_EQ(bytes[28], 24);
    EXPECT_EQ(Le32(bytes, 34), 3 * row);
    EXPECT_EQ(Le32(bytes, 2), 54 + 3 * row);
    EXPECT_EQ(FileSize(path), static_cast<long>(54 + 3 * row));
    EXPECT_EQ(PillowProbe(path, "0,0;1,2;2,0;5,1;6,1;7,1;9,2"),
              "10 3 0,0=255,0,0 1,2=255,0,0 2,0=255,255,255 5,1=0,0,255 6,1=255,255,255 7,1=0,0,255 9,2=255,255,255");
}

// The dump folder's names, sorted, separated by spaces.
std::string DumpNames(const std::string& folder) {
    // Directory order is unspecified; the set gives a fixed one by character codes. That puts
    // gr_00007_1000.bmp before gr_00007_999.bmp, as the last expectation of the numbering test has
    // it.
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
}

TEST(GrBmp, SavesByNumberNeverReplaceAnEarlierDump) {
    const std::string folder = grtest::TempRootSet() + "/numbered";
    std::filesystem::create_directories(folder);
    // The value is copied into a string because setenv may change or free what getenv returned. It
    // is put back at the end so that the test leaves the environment as it was.
    const char* before = std::getenv("KOV_DUMP_DIR");
    const std::string saved = before != nullptr ? before : "";
    setenv("KOV_DUMP_DIR", folder.c_str(), 1);
    // Numbers handed out are remembered across the process, so those of earlier tests have to go
    // before the first step can expect 000.
    GrDumpNumbersForget();
    std::uint16_t id = 7, other = 8;
    ASSERT_EQ(GrDevCreateSimple(16, 4, GR_COLOR_MONO, GR_DEVF_ID, nullptr, &id), 0);
    ASSERT_EQ(GrDevCreateSimple(16, 4, GR_COLOR_MONO, GR_DEVF_ID, nullptr, &other), 0);
    TYgrPort port{}, otherPort{};
    GrPortInit(GrDevGet(id), &port);
    GrPortInit(GrDevGet(other), &otherPort);
    // Each step: what the folder gets first (a new process forgets the
    // numbers handed out; files planted under names), then a save by number.
    struct Step {
        const char* what;
        bool newProcess;
        std::vector<std::pair<const char*, const char*>> planted;  // name, bytes ("" makes a folder)
        TYgrPort* port;
        const char* written;
    };
    // After a restart the count goes on past the highest bitmap number found: 003 planted gives
    // 004, and the text file with 009 doesn't count. Within a process the next number is 005, but
    // a folder and a file hold 005 and 006, so the save lands on 007. After 999 the number grows
    // to four digits instead of starting over.
    const Step steps[] = {
        {"the first save of a process", false, {}, &port, "gr_00007_000.bmp"},
        {"the next one", false, {}, &port, "gr_00007_001.bmp"},
        {"a later process", true, {}, &port, "gr_00007_002.bmp"},
        {"a restart after planted names",
         true,
         {{"gr_00007_003.bmp", "BM planted bitmap"}, {"gr_00007_009.txt", "note"}},
         &port,
         "gr_00007_004.bmp"},
        {"names taken after the count",
         false,
         {{"gr_00007_005.bmp", ""}, {"gr_00007_006.bmp", "BM taken meanwhile"}},
         &port,
         "gr_00007_007.bmp"},
        {"another device counts on its own", false, {}, &otherPort, "gr_00008_000.bmp"},
        {"past three digits", true, {{"gr_00007_999.bmp", "BM last of three"}}, &port, "gr_00007_1000.bmp"},
    };
    std::set<std::string> written;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.newProcess) GrDumpNumbersForget();
        for (const auto& [name, bytes] : step.planted) {
            if (bytes[0] == 0)
                std::filesystem::create_directory(folder + "/" + name);
            else
                std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
        }
        const std::string listed = DumpNames(folder);
        // The new name must be free before the save. The expected list is built through a set,
        // which would merge a name already there, and an overwritten file would then pass
        // unnoticed.
        ASSERT_EQ(std::filesystem::exists(folder + "/" + step.written), false) << listed;
        ASSERT_EQ(GrSave(step.port, nullptr, nullptr, 0), 0);
        written.insert(step.written);
        // The new name is appended and the list sorted again, since it doesn't always belong at
        // the end: gr_00007_007.bmp sorts before gr_00007_009.txt. Splitting at blanks works
        // because no name has one.
        const std::string expected = listed.empty() ? step.written : listed + " " + step.written;
        std::set<std::string> sorted;
        std::istringstream words(expected);
        for (std::string w; words >> w;) sorted.insert(w);
        std::string want;
        for (const std::string& n : sorted) want += (want.empty() ? "" : " ") + n;
        EXPECT_EQ(DumpNames(folder), want) << "one new file, nothing replaced";
    }
    // Every planted file kept byte for byte, every dump a bitmap of its own.
    EXPECT_EQ(ReadFile(folder + "/gr_00007_003.bmp"), "BM planted bitmap");
    EXPECT_EQ(ReadFile(folder + "/gr_00007_006.bmp"), "BM taken meanwhile");
    EXPECT_EQ(ReadFile(folder + "/gr_00007_999.bmp"), "BM last of three");
    EXPECT_EQ(ReadFile(folder + "/gr_00007_009.txt"), "note");
    EXPECT_TRUE(std::filesystem::is_directory(folder + "/gr_00007_005.bmp"));
    const std::string dump = ReadFile(folder + "/gr_00007_000.bmp");
    EXPECT_EQ(dump.substr(0, 2), "BM");
    // Nothing is drawn on either device and both are 16 x 4, so every dump must equal the first
    // byte for byte, that of device 8 too.
    for (const std::string& name : written) EXPECT_EQ(ReadFile(folder + "/" + name), dump) << name;
    EXPECT_EQ(DumpNames(folder),
              "gr_00007_000.bmp gr_00007_001.bmp gr_00007_002.bmp gr_00007_003.bmp gr_00007_004.bmp gr_00007_005.bmp "
              "gr_00007_006.bmp gr_00007_007.bmp gr_00007_009.txt gr_00007_1000.bmp gr_00007_999.bmp gr_00008_000.bmp");
    GrDevDispose(id);
    GrDevDispose(other);
    if (before != nullptr)
        setenv("KOV_DUMP_DIR", saved.c_str(), 1);
    else
        unsetenv("KOV_DUMP_DIR");
}

TEST(GrBmp, SaveNamesCropsAndErrors) {
    grtest::TempRootSet();
    std::uint16_t id = 3;
    ASSERT_EQ(GrDevCreateSimple(40, 20, GR_COLOR_MONO, GR_DEVF_ID, nullptr, &id), 0);
    TYgrPort port{};
    GrPortInit(GrDevGet(id), &port);
    ASSERT_EQ(GrSave(&port, nullptr, nullptr, 0), 0);
    ASSERT_EQ(GrSave(&port, nullptr, nullptr, 0), 0);
    const std::string dumps = GrDumpPath("");
    EXPECT_GT(FileSize(dumps + "gr_00003_000.bmp"), 0);
    EXPECT_GT(FileSize(dumps + "gr_00003_001.bmp"), 0);
    ASSERT_EQ(GrDevSave(id, nullptr, nullptr, 0), 0);
    EXPECT_GT(FileSize(dumps + "grdev_00003.bmp"), 0);
    // A rectangle larger than the device saves the whole device; a smaller one crops.
    const TYgrRect huge{-100, -100, 1000, 1000};
    ASSERT_EQ(GrDevSave(id, &huge, "whole.bmp", 0), 0);
    EXPECT_EQ(PillowProbe(dumps + "whole.bmp", "0,0").substr(0, 5), "40 20");
    // The one black pixel (7, 5) lies at (2, 1) of the crop, as this starts at (5, 4). Its right
    // neighbour is white, and 10 x 5 is the size of the part.
    const TYgrRect dot{7, 5, 8, 6};
    GrRectPaint(&port, &dot);
    const TYgrRect part{5, 4, 15, 9};
    ASSERT_EQ(GrSave(&port, &part, "crop.bmp", 0), 0);
    EXPECT_EQ(PillowProbe(dumps + "crop.bmp", "2,1;3,1"), "10 5 2,1=0,0,0 3,1=255,255,255");
    EXPECT_EQ(GrDevSave(0x1234, nullptr, "whole.bmp", 0), GR_ERR_NO_DEVICE);
    EXPECT_EQ(GrDevSave(id, nullptr, "whole.bmp", 1), GR_ERR_DIB);   // no writer for format 1
    GrDevDispose(id);

    TYgrDib dib;
    EXPECT_EQ(GrDibCreate(0, 5, 1, &dib), 0);
    TYgrFile f{-1};
    EXPECT_EQ(GrDibWrite(&f, &dib, 0), GR_ERR_DIB_NOT_READY);
    // Depths in between are rounded up to 8, 16 or 32, with 1 kept. Rows fill whole 32-bit words:
    // three pixels take 4 bytes at depths 1 and 8, 8 bytes at 16 and 12 at 32. The colour table
    // can be read up to depth 8 only.
    struct Depth {
        int asked, got;
    } depths[] = {{1, 1}, {2, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}, {24, 32}};
    for (const Depth& d : depths) {
        ASSERT_EQ(GrDibCreate(3, 2, d.asked, &dib), 0);
        EXPECT_EQ(dib.bitsPixel, d.got);
        EXPECT_EQ(dib.rowBytes, ((3 * d.got + 31) / 32) * 4);
        std::uint32_t colors[2];
        EXPECT_EQ(GrDibColorTableGet(&dib, colors, 2), d.got <= 8 ? 0 : GR_ERR_DIB_DEPTH);
        EXPECT_EQ(GrDibWriterSet(&dib, 3, nullptr), GR_ERR_DIB_FORMAT);
        EXPECT_EQ(GrDibWrite(&f, &dib, 2), GR_ERR_DIB_FORMAT);
        GrDibFree(&dib);
    }
    EXPECT_EQ(GrFileOpen(u"never-written.bin", GR_FILE_READ, 0, &f), GR_ERR_FILE_READ);
}

// Dumps and picture files go only into the dump folder, by plain name: a link
// planted under the name is not followed, and names with folders write nothing.
TEST(GrBmp, DumpsStayInTheDumpFolderAndFollowNoLink) {
    const std::string root = grtest::TempRootSet();
    grtest::DevPort dp(16, 4);
    ASSERT_EQ(dp.err, 0);
    TYgrPort& port = dp.port;
    const std::string dumps = GrDumpPath("");
    ASSERT_EQ(GrDevSave(dp.id, nullptr, "first.bmp", 0), 0);  // creates the folder
    struct stat st {};
    ASSERT_EQ(stat((dumps + "first.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    const std::string victim = root + "/victim.txt";
    std::ofstream(victim) << "keep";
    // The link sits inside the dump folder under a plain name, so the rules for names can't be
    // what refuses it.
    ASSERT_EQ(symlink(victim.c_str(), (dumps + "trap.bmp").c_str()), 0);
    EXPECT_EQ(GrDevSave(dp.id, nullptr, "trap.bmp", 0), GR_ERR_DIB);
    EXPECT_EQ(GrSave(&port, nullptr, "trap.bmp", 0), GR_ERR_DIB);
    TYgrFile f{-1};
    for (int flags : {GR_FILE_WRITE, GR_FILE_APPEND, GR_FILE_READ | GR_FILE_WRITE, GR_FILE_READ}) {
        SCOPED_TRACE(flags);
        EXPECT_NE(GrFileOpen(u"trap.bmp", flags, 0, &f), KEL_OK);
        EXPECT_EQ(f.fd, -1);
    }
    EXPECT_EQ(ReadFile(victim), "keep");

    const std::string outside = root + "/outside.bmp";
    const std::string absolute = outside;
    // Absolute paths, folders with either slash and names containing two dots in a row are
    // refused, a..b.bmp among them although it has no folder part. Each name is tried at all three
    // entry points.
    for (const std::string& name : {absolute, std::string("../outside.bmp"), std::string("sub/x.bmp"),
                                    std::string("..\\outside.bmp"), std::string(".."), std::string("a..b.bmp")}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(GrDevSave(dp.id, nullptr, name.c_str(), 0), GR_ERR_DIB);
        EXPECT_EQ(GrSave(&port, nullptr, name.c_str(), 0), GR_ERR_DIB);
        std::u16string wide(name.begin(), name.end());
        EXPECT_EQ(GrFileOpen(wide, GR_FILE_WRITE, 0, &f), GR_ERR_FILE_WRITE);
    }
    EXPECT_EQ(FileSize(outside), -1);
    EXPECT_EQ(FileSize(dumps + "sub/x.bmp"), -1);

    // The file layer reads and appends plain names of the folder.
    ASSERT_EQ(GrFileOpen(u"notes.bin", GR_FILE_APPEND, 0, &f), KEL_OK);
    ASSERT_EQ(GrFileWrite(&f, "ab", 2), KEL_OK);
    ASSERT_EQ(GrFileClose(&f), KEL_OK);
    ASSERT_EQ(GrFileOpen(u"notes.bin", GR_FILE_APPEND, 0, &f), KEL_OK);
    ASSERT_EQ(GrFileWrite(&f, "c", 1), KEL_OK);
    ASSERT_EQ(GrFileClose(&f), KEL_OK);
    EXPECT_EQ(ReadFile(dumps + "notes.bin"), "abc");
    char back[3] = {};
    ASSERT_EQ(GrFileOpen(u"notes.bin", GR_FILE_READ, 0, &f), KEL_OK);
    EXPECT_EQ(GrFileRead(&f, back, 3), KEL_OK);
    EXPECT_EQ(std::string(back, 3), "abc");
    GrFileClose(&f);
}

// Dumps are opened beneath the dump folder when they are written: a file of
// another kind under a bitmap dump's name and a FIFO are refused (the FIFO at
// once, without waiting for a reader), and a bitmap dump replaces a bitmap.
TEST(GrBmp, DumpsReplaceOnlyBitmapsAndNothingButFiles) {
    const std::string root = grtest::TempRootSet();
    grtest::DevPort dp(16, 4);
    ASSERT_EQ(dp.err, 0);
    const std::string dumps = GrDumpPath("");
    ASSERT_EQ(GrDevSave(dp.id, nullptr, "again.bmp", 0), 0);
    ASSERT_EQ(GrDevSave(dp.id, nullptr, "again.bmp", 0), 0) << "a bitmap dump is replaced";
    std::ofstream(dumps + "note.bmp") << "a note, not a bitmap";
    EXPECT_EQ(GrDevSave(dp.id, nullptr, "note.bmp", 0), GR_ERR_DIB);
    EXPECT_EQ(ReadFile(dumps + "note.bmp"), "a note, not a bitmap");
    ASSERT_EQ(mkfifo((dumps + "pipe.bmp").c_str(), 0600), 0);
    EXPECT_EQ(GrDevSave(dp.id, nullptr, "pipe.bmp", 0), GR_ERR_DIB);  // refused at once, never waits for a reader
    TYgrFile f{-1};
    EXPECT_EQ(GrFileOpen(u"pipe.bmp", GR_FILE_READ, 0, &f), GR_ERR_FILE_READ);
    EXPECT_EQ(GrFileOpen(u"pipe.bmp", GR_FILE_APPEND, 0, &f), GR_ERR_FILE_WRITE);

    // A hard link under a dump's name to a bitmap outside: the dump takes the
    // name, the file outside is kept; a dump not closed leaves the name as it was.
    const std::string outside = root + "/outside.bmp";
    // The text starts with BM so that it passes as a bitmap and the dump is allowed to take the
    // name. Being longer than the 78 bytes of the dump (62 of headers and palette, four rows of
    // 4), it would leave a tail if it were overwritten in place.
    std::ofstream(outside) << "BM outside, far longer than the dump of a 16 x 4 bitmap" << std::string(200, 'o');
    const std::string kept = ReadFile(outside);
    // Both names share one file with outside.bmp, so writing through them would change its
    // contents; a replacement has to put a new file under the name.
    for (const char* name : {"linked.bmp", "layout.bmp"}) ASSERT_EQ(link(outside.c_str(), (dumps + name).c_str()), 0);
    ASSERT_EQ(GrDevSave(dp.id, nullptr, "linked.bmp", 0), 0);
    ASSERT_EQ(GrDumpFileReplace("layout.bmp", "BMdump", 6), true);  // as the layout dumps write
    EXPECT_EQ(ReadFile(outside), kept);
    EXPECT_EQ(ReadFile(dumps + "layout.bmp"), "BMdump");
    EXPECT_EQ(ReadFile(dumps + "linked.bmp").substr(0, 2), "BM");
    EXPECT_LT(FileSize(dumps + "linked.bmp"), static_cast<long>(kept.size()));
    ASSERT_EQ(GrFileOpen(u"again.bmp", GR_FILE_WRITE, 0, &f), KEL_OK);
    ASSERT_EQ(GrFileWrite(&f, "BMhalf", 6), KEL_OK);
    // Written data becomes visible under the name only with the close; until then readers find the
    // former dump.
    EXPECT_NE(ReadFile(dumps + "again.bmp"), "BMhalf") << "the name keeps its file until the close";
    ASSERT_EQ(GrFileClose(&f), KEL_OK);
    EXPECT_EQ(ReadFile(dumps + "again.bmp"), "BMhalf");
    EXPECT_EQ(GrDumpFileReplace("note.bmp", "BMx", 3), false) << "a file of another kind is kept";
    EXPECT_EQ(GrDumpFileOpen("again.bmp", O_WRONLY | O_TRUNC), -1) << "nothing is emptied in place";
}

TEST(GrImages, MarksPlotPaintAndCrop) {
    grtest::TempRootSet();
    grtest::DevPort from(4, 2);
    ASSERT_EQ(from.err, 0);
    const TYgrRect a{0, 0, 1, 1}, b{3, 1, 4, 2};
    GrRectPaint(&from.port, &a);
    GrRectPaint(&from.port, &b);
    TYgrImage* image = nullptr;
    ASSERT_EQ(GrImageAlloc(&image), 0);
    EXPECT_TRUE(GrImageIsEmpty(image));
    grtest::DevPort to(20, 10);
    // An allocated image without a picture can't be plotted, and a failed load from an unknown
    // device leaves it usable for the real one.
    EXPECT_EQ(GrImagePlot(&to.port, 0, 0, image), GR_ERR_NO_BITMAP);
    EXPECT_EQ(GrImageFromDevice(image, 0x4321), GR_ERR_NO_DEVICE);
    ASSERT_EQ(GrImageFromDevice(image, from.id), 0);
    EXPECT_EQ(image->width, 4);
    // Painting into twice the size doubles every pixel; the area is cleared first.
    GrRectFill(&to.port, nullptr, 0);
    const TYgrRect twice{2, 2, 10, 6};
    ASSERT_EQ(GrImagePaint(&to.port, &twice, image), 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
            // Halving leads each of the 8 x 4 target pixels back to its source pixel: x 6 and 7
            // with y 2 and 3 come from (3, 1).
            const bool want = (x / 2 == 0 && y / 2 == 0) || (x / 2 == 3 && y / 2 == 1);
            EXPECT_EQ(grtest::PortBit(to.port, 2 + x, 2 + y), want) << x << "," << y;
        }
    EXPECT_TRUE(grtest::PortBit(to.port, 1, 1));   // outside the rectangle: untouched
    // Plotting keeps the picture's own size; the white pixel at (13, 0) replaces black, so clear
    // pixels are copied too.
    ASSERT_EQ(GrImagePlot(&to.port, 12, 0, image), 0);
    EXPECT_TRUE(grtest::PortBit(to.port, 12, 0));
    EXPECT_FALSE(grtest::PortBit(to.port, 13, 0));
    const TYgrRect c{1, 0, 4, 2};
    ASSERT_EQ(GrImageCrop(image, &c), 0);
    EXPECT_EQ(image->width, 3);
    EXPECT_TRUE(image->kelBits.baseAddr[1 * image->kelBits.rowBytes] & 0x20);   // old (3,1) is now (2,1)

    // A foreign block fails every check and is not touched.
    TYgrImage fake{};
    fake.mark = 0x87654321;
    EXPECT_EQ(GrImageFree(1, &fake), GR_ERR_NULL_PORT);
    EXPECT_EQ(GrImageCrop(&fake, &c), GR_ERR_NULL_PORT);
    EXPECT_EQ(GrImagePlot(&to.port, 0, 0, &fake), GR_ERR_NULL_PORT);
    EXPECT_EQ(GrImageFromDevice(&fake, from.id), GR_ERR_NULL_PORT);
    EXPECT_EQ(GrImageSave(&fake, "x.bmp", 0), GR_ERR_NULL_PORT);
    EXPECT_EQ(GrImageGet(&fake), nullptr);
    EXPECT_EQ(fake.mark, 0x87654321u);
    EXPECT_EQ(GrImageFree(1, image), 0);
}

}  // namespace
