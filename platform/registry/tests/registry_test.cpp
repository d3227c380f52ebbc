// The file-backed registry: names, values, errors, the file and its writers.
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

using namespace kov::reg;

namespace {

// A path that cannot be opened gives "", just as an empty file does. Reading is binary, so callers
// can compare the file byte for byte before and after a call.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole content but makes no folders, so tests that write file_ by hand create dir_ +
// "/sub" first. The stream closes on return, which puts the bytes in place before the next
// registry call reads them.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Gives each test a fresh folder and points the registry at a file in it through the environment,
// so no test sees keys from another or touches the default registry file.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/regtestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The "sub" folder is not made here. A test that begins with Create therefore also needs
        // the first save to make the missing folder.
        file_ = dir_ + "/sub/registry.reg";
        setenv("KOV_REGISTRY_FILE", file_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KOV_REGISTRY_FILE");
        // The hook is set through a free function and does not end with the fixture; left in place
        // it would run in the saves of later tests in this process.
        RegistrySetSaveHook(nullptr);
        std::filesystem::remove_all(dir_);
    }
    // Returns an open handle with full rights, which the caller closes. It checks with EXPECT
    // because ASSERT macros need a void function, so after a failure the test goes on with
    // whatever handle came back, possibly null.
    HKEY Create(const char16_t* path, HKEY root = HKEY_LOCAL_MACHINE) {
        HKEY key = nullptr;
        DWORD disposition = 0;
        EXPECT_EQ(RegCreateKeyEx(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
                  ERROR_SUCCESS);
        return key;
    }
    std::string dir_;
    std::string file_;
};

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirSpelling) {
    HKEY dev = Create(u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\POSPrinter\\Printer1");
    ASSERT_EQ(RegSetString(dev, nullptr, u"KorvaneOPOS.POSPrinterSO"), ERROR_SUCCESS);
    ASSERT_EQ(RegSetString(dev, u"UPOSDeviceName", u"TEST1"), ERROR_SUCCESS);
    // This must replace the data of the existing value and not add a second one. The reads below
    // then find TEST2 under any spelling, with the name still as first written.
    ASSERT_EQ(RegSetString(dev, u"uposdevicename", u"TEST2"), ERROR_SUCCESS) << "same value, other spelling";
    RegCloseKey(dev);

    HKEY again = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"software\\OLEFORRETAIL\\serviceopos\\posprinter\\PRINTER1", 0,
                           KEY_READ, &again),
              ERROR_SUCCESS);
    std::u16string text;
    ASSERT_EQ(RegGetString(again, u"UPOSDEVICENAME", &text), ERROR_SUCCESS);
    EXPECT_EQ(text, u"TEST2");
    ASSERT_EQ(RegGetString(again, u"", &text), ERROR_SUCCESS);
    EXPECT_EQ(text, u"KorvaneOPOS.POSPrinterSO");
    char16_t name[64];
    DWORD cch = 64;
    // Index 0 is the default value set first above, so the named value is expected at index 1.
    ASSERT_EQ(RegEnumValue(again, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, cch), u"UPOSDeviceName") << "the first spelling stays";
    RegCloseKey(again);

    DWORD disposition = 0;
    HKEY same = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\OLEforRetail", 0, nullptr, 0, KEY_READ, nullptr, &same,
                             &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    // The enumeration above left cch at 14, the length of "UPOSDeviceName", so the room has to be
    // given again before the buffer is reused.
    cch = 64;
    ASSERT_EQ(RegEnumKeyEx(same, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, cch), u"ServiceOPOS");
    RegCloseKey(same);
    const std::string saved = ReadFile(file_);
    // One unbroken match checks several rules together: the key line has the full root name and
    // the first spelling, the default value is written as @, and the second write changed the data
    // without adding a line.
    EXPECT_NE(saved.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\OLEforRetail\\ServiceOPOS\\POSPrinter\\Printer1]\n"
                         "@=\"KorvaneOPOS.POSPrinterSO\"\n\"UPOSDeviceName\"=\"TEST2\"\n"),
              std::string::npos)
        << saved;
}

// Writes values that are awkward for a text file, then reads them back through a new handle and
// checks the saved text as well, so an error that writing and reading share would still show.
TEST_F(RegistryTest, ValuesKeepTypeAndBytesAndReportTheirSize) {
    HKEY k = Create(u"CLSID\\{X}", HKEY_CLASSES_ROOT);
    const BYTE odd[3] = {0x00, 0xFF, 0x10};
    const BYTE noNul[4] = {'a', 0, 'b', 0};  // a REG_SZ without its NUL reads back as stored
    // In UTF-16 this is "a" and "b", each with its NUL, and one more NUL to end the list: five
    // units, ten bytes.
    const BYTE multi[10] = {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0};
    ASSERT_EQ(RegSetValueEx(k, u"Bin", 0, REG_BINARY, odd, 3), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(k, u"Raw", 0, REG_SZ, noNul, 4), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(k, u"Multi", 0, REG_MULTI_SZ, multi, 10), ERROR_SUCCESS);
    ASSERT_EQ(RegSetDword(k, u"Count", 0x01020304), ERROR_SUCCESS);
    // Quotes and backslashes occur in both the name and the data, so escaping has to work on
    // either side of the equals sign. The last letter lies outside ASCII and appears in the file
    // as the UTF-8 bytes C3 A4.
    ASSERT_EQ(RegSetString(k, u"Quote \"q\" \\", u"C:\\path \"x\" \u00e4"), ERROR_SUCCESS);
    // A line break inside the data must not be taken for the end of an entry in a file that is
    // read by lines.
    ASSERT_EQ(RegSetString(k, u"Lines", u"a\nb"), ERROR_SUCCESS);
    RegCloseKey(k);

    ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, u"clsid\\{x}", 0, KEY_READ, &k), ERROR_SUCCESS);
    struct Expect {
        const char16_t* name;
        DWORD type;
        std::vector<BYTE> bytes;
    };
    const std::u16string quoted = u"C:\\path \"x\" \u00e4";
    // The text has 13 units, so the vector gets 28 bytes. The copy below fills 26 of them and the
    // last two stay zero as the NUL that RegSetString stores.
    std::vector<BYTE> quotedBytes((quoted.size() + 1) * 2, 0);
    std::memcpy(quotedBytes.data(), quoted.data(), quoted.size() * 2);
    const Expect expected[] = {
        {u"Bin", REG_BINARY, {0x00, 0xFF, 0x10}},
        {u"Raw", REG_SZ, {'a', 0, 'b', 0}},
        {u"Multi", REG_MULTI_SZ, std::vector<BYTE>(multi, multi + 10)},
        {u"Count", REG_DWORD, {4, 3, 2, 1}},
        {u"Quote \"q\" \\", REG_SZ, quotedBytes},
        {u"Lines", REG_SZ, {'a', 0, '\n', 0, 'b', 0, 0, 0}},
    };
    for (const Expect& e : expected) {
        // Narrows the UTF-16 name one character at a time, which is enough because the names in
        // the table are ASCII.
        SCOPED_TRACE(std::string(e.name, e.name + std::char_traits<char16_t>::length(e.name)));
        DWORD type = 0, size = 0;
        // With a null buffer the call only reports type and size; that size then sets the buffers
        // for the two reads below.
        ASSERT_EQ(RegQueryValueEx(k, e.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, e.type);
        ASSERT_EQ(size, e.bytes.size());
        std::vector<BYTE> data(size + 1, 0xEE);
        // One byte too few must fail and still report the full size. The subtraction needs a value
        // that is not empty, since 0 - 1 would wrap to a huge room; the smallest entry here has 3
        // bytes.
        DWORD small = size - 1;
        EXPECT_EQ(RegQueryValueEx(k, e.name, nullptr, nullptr, data.data(), &small), ERROR_MORE_DATA);
        EXPECT_EQ(small, size);
        // One byte more than needed: the count must come back as the value's size, not as the room
        // offered.
        DWORD room = size + 1;
        ASSERT_EQ(RegQueryValueEx(k, e.name, nullptr, nullptr, data.data(), &room), ERROR_SUCCESS);
        EXPECT_EQ(room, size);
        EXPECT_EQ(std::vector<BYTE>(data.begin(), data.begin() + size), e.bytes);
    }
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueEx(k, u"Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(k);
    const std::string saved = ReadFile(file_);
    EXPECT_NE(saved.find("\"Count\"=dword:01020304\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"Bin\"=hex:00,ff,10\n"), std::string::npos) << saved;
    // The quoted form stands for text with its NUL, so text stored without one is written as raw
    // bytes with its type number, hex(1), and comes back as the same four bytes.
    EXPECT_NE(saved.find("\"Raw\"=hex(1):61,00,62,00\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"Quote \\\"q\\\" \\\\\"=\"C:\\\\path \\\"x\\\" \xC3\xA4\"\n"), std::string::npos) << saved;
}

TEST_F(RegistryTest, ErrorsOfKeysHandlesAndRights) {
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nothing", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(k, nullptr);
    // Makes A and A\B on the way to C. The variable is then reused for a handle to A that has read
    // rights only.
    HKEY parent = Create(u"A\\B\\C");
    RegCloseKey(parent);
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"A", 0, KEY_READ, &parent), ERROR_SUCCESS);
    // Rights belong to the handle: A itself was created with full access, yet a write through this
    // read-only handle is refused.
    EXPECT_EQ(RegSetDword(parent, u"x", 1), ERROR_ACCESS_DENIED) << "opened for reading";
    HKEY child = nullptr;
    EXPECT_EQ(RegCreateKeyEx(parent, u"New", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKey(parent, u"B"), ERROR_ACCESS_DENIED) << "it has a subkey";
    HKEY c = nullptr;
    // This handle stays open while its key is deleted from above, to tell a deleted key from a
    // closed handle. The first gives ERROR_KEY_DELETED, the second ERROR_INVALID_HANDLE.
    ASSERT_EQ(RegOpenKeyEx(parent, u"b\\c", 0, KEY_ALL_ACCESS, &c), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, u"A\\B"), ERROR_SUCCESS);
    EXPECT_EQ(RegSetDword(c, u"x", 1), ERROR_KEY_DELETED);
    char16_t name[4];
    DWORD cch = 4;
    EXPECT_EQ(RegEnumKeyEx(parent, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    RegCloseKey(c);
    // A handle closed twice, or used after closing, must be recognised as such and answered with
    // an error.
    EXPECT_EQ(RegCloseKey(c), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegSetDword(c, u"x", 1), ERROR_INVALID_HANDLE);
    HKEY longName = Create(u"A\\LongerName");
    RegCloseKey(longName);
    cch = 4;
    // The handle to A was opened before this subkey existed and still sees it. Ten characters and
    // the NUL need 11, and the room given is 4.
    EXPECT_EQ(RegEnumKeyEx(parent, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(cch, 11u);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"A\\LongerName"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"A\\LongerName"), ERROR_FILE_NOT_FOUND);
    // A key name takes up a single line in the file, so a name with a line break is refused.
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Bad\nName", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
              ERROR_INVALID_PARAMETER);
    RegCloseKey(parent);
}

// A name fits only with room for its NUL: one character short gets
// ERROR_MORE_DATA and the size needed, and nothing is written past the buffer.
TEST_F(RegistryTest, EnumeratedNamesNeedRoomForTheirNul) {
    HKEY child = Create(u"Enum\\LongerName");  // ten characters
    RegCloseKey(child);
    HKEY parent = Create(u"Enum");
    // This name has ten characters like the subkey's, so a single table of cases serves both
    // calls.
    ASSERT_EQ(RegSetDword(parent, u"ValueName0", 1), ERROR_SUCCESS);
    // Room given, result, and cch afterwards. With 10 the characters fit but the NUL does not, so
    // the call fails and asks for 11; with 11 it succeeds and reports 10, the length without the
    // NUL.
    const struct {
        DWORD cch;
        LSTATUS rc;
        DWORD cchAfter;
    } cases[] = {{9, ERROR_MORE_DATA, 11}, {10, ERROR_MORE_DATA, 11}, {11, ERROR_SUCCESS, 10}, {12, ERROR_SUCCESS, 10}};
    const auto byKey = [&](char16_t* name, DWORD* cch) {
        return RegEnumKeyEx(parent, 0, name, cch, nullptr, nullptr, nullptr, nullptr);
    };
    const auto byValue = [&](char16_t* name, DWORD* cch) {
        return RegEnumValue(parent, 0, name, cch, nullptr, nullptr, nullptr, nullptr);
    };
    const std::pair<const char*, std::function<LSTATUS(char16_t*, DWORD*)>> calls[] = {{"RegEnumKeyEx", byKey},
                                                                                      {"RegEnumValue", byValue}};
    // A value found in neither name, so any slot that a call writes can be told from an untouched
    // one.
    constexpr char16_t kCanary = 0xCAFE;
    for (const auto& [what, call] : calls) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(what) + " cch " + std::to_string(c.cch));
            // Larger than any room the cases announce, so a write past that room lands inside the
            // array, where the loop below can see it.
            char16_t buffer[16];
            std::fill(std::begin(buffer), std::end(buffer), kCanary);
            DWORD cch = c.cch;
            EXPECT_EQ(call(buffer, &cch), c.rc);
            EXPECT_EQ(cch, c.cchAfter);
            for (DWORD i = c.cch; i < 16; ++i) {
                EXPECT_EQ(buffer[i], kCanary) << "written past the buffer at " << i;
            }
            if (c.rc == ERROR_SUCCESS) {
                EXPECT_EQ(buffer[10], 0);
            }
        }
    }
    RegCloseKey(parent);
}

TEST_F(RegistryTest, AHandWrittenFileIsRead) {
    std::filesystem::create_directories(dir_ + "/sub");
    // Covers what a person or another tool may write: a byte order mark, CRLF line ends, a
    // comment, a short root name, a key and a value removed again by a minus sign, and a hex list
    // continued over two lines.
    WriteFile(file_,
              "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
              "\r\n"
              "; a comment\r\n"
              "[HKLM\\SOFTWARE\\Gone]\r\n"
              "\"v\"=\"x\"\r\n"
              "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone]\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kept]\r\n"
              "\"Bytes\"=hex:01,02,\\\r\n"
              "  03\r\n"
              "\"Dropped\"=\"y\"\r\n"
              "\"Dropped\"=-\r\n"
              "\"Number\"=dword:0000002a\r\n");
    HKEY k = nullptr;
    // The key was written under HKLM and removed under HKEY_LOCAL_MACHINE, so this also shows that
    // both names lead to the same tree.
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Gone", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kept", 0, KEY_READ, &k), ERROR_SUCCESS);
    BYTE data[8];
    DWORD size = sizeof data, type = 0;
    ASSERT_EQ(RegQueryValueEx(k, u"Bytes", nullptr, &type, data, &size), ERROR_SUCCESS);
    // Two bytes before the backslash and one on the indented line after it make one value of
    // three.
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(data[2], 3);
    // The query stored the value's size here, so the full room is set again before each further
    // call.
    size = sizeof data;
    EXPECT_EQ(RegQueryValueEx(k, u"Dropped", nullptr, &type, data, &size), ERROR_FILE_NOT_FOUND);
    size = sizeof data;
    ASSERT_EQ(RegQueryValueEx(k, u"Number", nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    // 0x2a is 42, and the lowest byte comes first.
    EXPECT_EQ(data[0], 42);
    RegCloseKey(k);
}

TEST_F(RegistryTest, AFileThatDoesNotParseIsNeverOverwritten) {
    std::filesystem::create_directories(dir_ + "/sub");
    // One defect each: a number that is not hex, a value outside any key, a root that is not
    // served, a missing header line, a broken UTF-8 sequence (C3 must be followed by a
    // continuation byte, which 28 is not), and hex bytes of one digit.
    const char* bad[] = {
        "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:xyz\n",
        "Windows Registry Editor Version 5.00\n\"v\"=\"value before any key\"\n",
        "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\A]\n",
        "Not a registry file\n",
        "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"\xC3\x28\"\n",
        "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:1,2\n",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        WriteFile(file_, text);
        HKEY k = nullptr;
        // Four of the texts hold a well-formed line for key A, but one bad line makes the whole
        // file unusable, so the key is not found in part.
        EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"A", 0, KEY_READ, &k), ERROR_BADDB);
        EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_BADDB);
        EXPECT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, u"x", 1), ERROR_BADDB);
        EXPECT_EQ(ReadFile(file_), text);
    }
}

TEST_F(RegistryTest, TwoWritingProcessesKeepEveryKey) {
    constexpr int kKeysEach = 25;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            int failures = 0;
            for (int i = 0; i < kKeysEach; ++i) {
                // Names run from P0KA to P0KY and P1KA to P1KY. Keep kKeysEach at 26 or less: 'A'
                // + 27 is a backslash, which would split the path, and from 32 on the lower-case
                // letters would match earlier names.
                const std::u16string path = u"W\\P" + std::u16string(1, u'0' + c) + u"K" +
                                            std::u16string(1, static_cast<char16_t>(u'A' + i));
                HKEY k = nullptr;
                if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                   nullptr) != ERROR_SUCCESS ||
                    RegSetDword(k, u"n", static_cast<DWORD>(i)) != ERROR_SUCCESS) {
                    ++failures;
                }
                RegCloseKey(k);
            }
            // The exit status carries the failure count to the parent, as a check that fails in
            // the child would not reach the parent's test result. _exit also keeps the child from
            // running the remaining tests and the parent's exit handlers.
            _exit(failures);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    HKEY w = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"W", 0, KEY_READ, &w), ERROR_SUCCESS);
    DWORD count = 0;
    char16_t name[16];
    // The count doubles as the index, and cch is set anew in each round because the call
    // overwrites it.
    for (;; ++count) {
        DWORD cch = 16;
        if (RegEnumKeyEx(w, count, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    }
    // A process that saved from a stale copy would drop the other's keys, and the count would fall
    // below 50.
    EXPECT_EQ(count, 2u * kKeysEach);
    RegCloseKey(w);
}

TEST_F(RegistryTest, AWriterKilledMidSaveLeavesTheOldFile) {
    HKEY k = Create(u"Keep");
    ASSERT_EQ(RegSetDword(k, u"v", 1), ERROR_SUCCESS);
    RegCloseKey(k);
    const std::string before = ReadFile(file_);

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        // Set after the fork, so it exists in the child only and the parent's own saves below run
        // without it.
        RegistrySetSaveHook([&](const std::string&) {
            // The byte tells the parent that the save has reached the hook, so the kill does not
            // depend on timing.
            const char byte = 1;
            (void)!write(pipeFds[1], &byte, 1);
            for (;;) pause();  // killed here: the new file is written but not in place
        });
        RegSetDword(HKEY_LOCAL_MACHINE, u"Other", 2);
        _exit(3);
    }
    // Without this the parent would hold a write end itself, and the read below would wait forever
    // if the child ended without sending its byte. Now it returns 0 and the check fails.
    close(pipeFds[1]);
    char byte = 0;
    ASSERT_EQ(read(pipeFds[0], &byte, 1), 1);
    close(pipeFds[0]);
    kill(child, SIGKILL);
    int status = 0;
    // Waiting until the child is gone matters for the write below, because its flock is released
    // when its descriptors close.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(ReadFile(file_), before) << "the old file stays whole";
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Keep", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    // A lock still held would make this call wait, and the temporary file the dead writer left
    // must not stop the new save either.
    EXPECT_EQ(RegSetDword(k, u"w", 3), ERROR_SUCCESS) << "the dead writer's lock is gone";
    RegCloseKey(k);
    DWORD v = 0, size = 4;
    EXPECT_EQ(RegQueryValueEx(HKEY_LOCAL_MACHINE, u"Other", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
              ERROR_FILE_NOT_FOUND);
}

// What stands under the registry's names is never followed or waited on:
// links and a hard link under the temporary name are removed and the save
// goes on; a link, a FIFO or a folder under the file or its lock fails the
// call and says which file; the files outside keep their bytes.
TEST_F(RegistryTest, PlantedLinksFifosAndFoldersAreNeverWrittenThrough) {
    const std::string victim = dir_ + "/victim";
    WriteFile(victim, "outside\n");
    // Puts a real registry file and lock in place before anything is planted beside them.
    HKEY first = Create(u"SOFTWARE\\First");
    RegCloseKey(first);
    const std::string saved = ReadFile(file_);

    for (const std::string& temporary : {std::string("symlink"), std::string("hardlink"), std::string("fifo")}) {
        SCOPED_TRACE(temporary);
        // Has to be the very name the registry saves through, or the plants would lie where no
        // call looks.
        const std::string tmp = file_ + ".tmp";
        if (temporary == "symlink") std::filesystem::create_symlink(victim, tmp);
        if (temporary == "hardlink") std::filesystem::create_hard_link(victim, tmp);
        if (temporary == "fifo") {
            ASSERT_EQ(mkfifo(tmp.c_str(), 0600), 0);
        }
        // Each round creates a different key, such as Viasymlink, so each has a real change to
        // save and goes through the temporary name.
        HKEY key = Create((u"SOFTWARE\\Via" + std::u16string(temporary.begin(), temporary.end())).c_str());
        RegCloseKey(key);
        // symlink_status looks at the link itself; a plain exists would follow it to the victim
        // and tell nothing about the name.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));
    }
    EXPECT_EQ(ReadFile(victim), "outside\n");

    struct Plant {
        std::string name;
        const char* kind;
        LSTATUS code;
    };
    // Trouble with the lock or the temporary file counts as a failed write. Trouble with the
    // registry file counts as a failed read even for a create, because a change reads the file
    // first.
    const Plant plants[] = {
        {file_ + ".lock", "symlink", ERROR_CANTWRITE}, {file_ + ".lock", "fifo", ERROR_CANTWRITE},
        {file_ + ".lock", "folder", ERROR_CANTWRITE},  {file_, "symlink", ERROR_CANTREAD},
        {file_, "fifo", ERROR_CANTREAD},               {file_, "folder", ERROR_CANTREAD},
        {file_ + ".tmp", "folder", ERROR_CANTWRITE},
    };
    const std::string kept = ReadFile(file_);
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.name + " as " + p.kind);
        const std::string aside = dir_ + "/aside";
        std::filesystem::remove_all(aside);
        // The real file or lock makes room for the plant and is put back at the end of the round,
        // so each row starts from the same state. The temporary name normally has nothing to move.
        if (std::filesystem::exists(std::filesystem::symlink_status(p.name))) std::filesystem::rename(p.name, aside);
        if (std::string(p.kind) == "symlink") std::filesystem::create_symlink(victim, p.name);
        if (std::string(p.kind) == "fifo") {
            // Nobody holds the other end of this FIFO, so a call that opened it in the plain
            // blocking way would hang the test.
            ASSERT_EQ(mkfifo(p.name.c_str(), 0600), 0);
        }
        // The entry inside keeps a plain rmdir from clearing the folder away.
        if (std::string(p.kind) == "folder") std::filesystem::create_directories(p.name + "/inside");
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Refused", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                 &key, nullptr),
                  p.code);
        // rfind from position 0 finds only a match at the very start, so the message must begin
        // with the path of the planted file.
        EXPECT_EQ(RegistryFailureText().rfind(p.name + ": ", 0), 0u) << RegistryFailureText();
        // For a symbolic link this removes the link and leaves its target alone.
        std::filesystem::remove_all(p.name);
        if (std::filesystem::exists(std::filesystem::symlink_status(aside))) std::filesystem::rename(aside, p.name);
    }
    EXPECT_EQ(ReadFile(victim), "outside\n");
    EXPECT_EQ(ReadFile(file_), kept);
    // Shows that the three saves of the first loop did change the file, so the unchanged victim is
    // not due to saves that never happened.
    EXPECT_NE(saved, kept);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Refused", 0, KEY_READ, &first), ERROR_FILE_NOT_FOUND);
    // A key that is not found is an ordinary answer from files that could be read, so the text
    // left by the earlier failures must be gone.
    EXPECT_EQ(RegistryFailureText(), "");
}

// Needs no fixture, since it only asks for the path. KOV_REGISTRY_FILE is cleared first because it
// would win over KOV_ROOT.
TEST(RegistryPath, FollowsTheEnvironment) {
    unsetenv("KOV_REGISTRY_FILE");
    // The slash at the end is deliberate: the path must still come out with a single one before
    // the file name.
    setenv("KOV_ROOT", "/tmp/kov-root/", 1);
    EXPECT_EQ(RegistryFilePath(), "/tmp/kov-root/registry.reg");
    unsetenv("KOV_ROOT");
    EXPECT_EQ(RegistryFilePath(), "/var/lib/kov/registry.reg");
}

}  // namespace
