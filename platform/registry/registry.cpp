// The file-backed registry.
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "platform/folders/beneath.h"
#include "platform/folders/write_all.h"
#include "platform/utf16/utf16.h"

namespace kov::reg {

namespace registry_detail {

// ---- the tree ----------------------------------------------------------------
struct Value {
    std::u16string name;  // empty: the default value
    DWORD type = REG_NONE;
    // The raw stored bytes: RegSetString puts UTF-16 units with their NUL here, RegSetDword four
    // bytes, lowest first.
    std::vector<BYTE> data;
};

// Subkeys are held by pointer, so a Key* stays valid while its siblings' vector grows; a Value*
// does not survive an insertion into values. The order of both vectors is the order in the file
// and the index order of the enumeration calls.
struct Key {
    std::u16string name;
    std::vector<Value> values;
    std::vector<std::unique_ptr<Key>> subkeys;
};

enum Root { kClassesRoot = 0, kLocalMachine = 1, kRootCount = 2 };

// Indexed by Root, so the order must follow that enum. Parse compares section names with these and
// Format writes them.
const char16_t* const kRootNames[kRootCount] = {u"HKEY_CLASSES_ROOT", u"HKEY_LOCAL_MACHINE"};

// Both roots exist from the start, even for an empty registry. Their own name fields stay empty;
// the names come from kRootNames.
struct Tree {
    Key roots[kRootCount];
};

// Upper-cases a to z and the Latin-1 letters, so 0xE9 becomes 0xC9. 0xF7 is the division sign and
// has no capital, and 0xFF has none within Latin-1. All other units stay as they are and must
// match exactly.
char16_t Fold(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - u'a' + u'A');
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    return c;
}

// Makes lookups ignore case: "Software" finds "SOFTWARE". Two empty names are equal, which is how
// the default value is found.
bool SameName(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Fold(a[i]) != Fold(b[i])) return false;
    }
    return true;
}

Key* FindSubkey(Key& key, std::u16string_view name) {
    for (auto& k : key.subkeys) {
        if (SameName(k->name, name)) return k.get();
    }
    return nullptr;
}

// The pointer is good only until values grows or shrinks.
Value* FindValue(Key& key, std::u16string_view name) {
    for (Value& v : key.values) {
        if (SameName(v.name, name)) return &v;
    }
    return nullptr;
}

// An empty path gives the root itself; the first part that is missing ends the walk with null.
Key* Walk(Tree& tree, int root, const std::vector<std::u16string>& path) {
    Key* k = &tree.roots[root];
    for (const auto& part : path) {
        k = FindSubkey(*k, part);
        if (k == nullptr) return nullptr;
    }
    return k;
}

// Control characters are refused because the file is read line by line: a newline inside a name
// would break its line in two. An empty name passes, as the default value needs it.
bool ValidName(std::u16string_view name) {
    for (char16_t c : name) {
        if (c < 0x20) return false;
    }
    return true;
}

// Splits "a\b\c" into its names; empty parts are skipped.
std::vector<std::u16string> SplitPath(std::u16string_view path) {
    std::vector<std::u16string> out;
    std::size_t start = 0;
    // Runs one step past the end so that the last part is closed too: for "a\b" the backslash at 1
    // yields "a" and i == 3 yields "b".
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == u'\\') {
            if (i > start) out.emplace_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// Treats null as empty: a null value name means the default value, a null subkey the handle's own
// key.
std::u16string View(const char16_t* text) { return text == nullptr ? std::u16string() : std::u16string(text); }

// ---- .reg text ---------------------------------------------------------------
constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

// Escapes quotes and backslashes, so C:\a is written as "C:\\a"; ParseQuoted undoes it. Working on
// single bytes is enough, since in UTF-8 the bytes of longer sequences are all 0x80 or above.
std::string Quote(std::u16string_view text) {
    std::string out = "\"";
    for (char c : Utf16ToUtf8(text)) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A REG_SZ that reads back unchanged from "..." form: whole UTF-16 units,
// exactly one NUL at the end, no control characters, no lone surrogates.
bool PrintableString(const Value& v, std::u16string* text) {
    if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2 != 0) return false;
    std::u16string s(v.data.size() / 2, u'\0');
    std::memcpy(s.data(), v.data.data(), v.data.size());
    // Only the last NUL is taken off. A further one stays in s and is refused by the loop below as
    // a control character.
    if (s.back() != 0) return false;
    s.pop_back();
    for (char16_t c : s) {
        if (c < 0x20) return false;
    }
    // The round trip finds text that UTF-8 would not bring back unchanged; such a value is written
    // as hex with its type instead, so no byte is lost.
    if (Utf8ToUtf16(Utf16ToUtf8(s)) != s) return false;
    *text = std::move(s);
    return true;
}

// The bytes 0x0A and 0xFF give "0a,ff". No data gives an empty text, which ParseHexList reads back
// as no data.
std::string HexList(const std::vector<BYTE>& data) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i > 0) out.push_back(',');
        out.push_back(kHex[data[i] >> 4]);
        out.push_back(kHex[data[i] & 15]);
    }
    return out;
}

// Uses a readable form only where it reads back to the same bytes and type. All else falls to hex:
// a REG_DWORD of three bytes, for instance, becomes hex(4): with its three bytes.
std::string FormatValue(const Value& v) {
    std::string line = v.name.empty() ? std::string("@") : Quote(v.name);
    line += '=';
    std::u16string text;
    if (PrintableString(v, &text)) {
        line += Quote(text);
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        // Puts the number together from its lowest byte up: 10 00 00 00 is written as
        // dword:00000010.
        const DWORD n = static_cast<DWORD>(v.data[0]) | (static_cast<DWORD>(v.data[1]) << 8) |
                        (static_cast<DWORD>(v.data[2]) << 16) | (static_cast<DWORD>(v.data[3]) << 24);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", n);
        line += buf;
    } else if (v.type == REG_BINARY) {
        line += "hex:" + HexList(v.data);
    } else {
        // Room for "hex(", up to eight digits of a DWORD, "):" and the NUL: 15 bytes at most.
        char buf[24];
        std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
        line += buf + HexList(v.data);
    }
    return line;
}

// Writes a key, then its subkeys depth first, each under its full path. An empty subkey still gets
// its section, as it would otherwise vanish on the next load; a root always exists and needs one
// only for values.
void FormatKey(const Key& key, const std::string& path, bool isRoot, std::string& out) {
    if (!isRoot || !key.values.empty()) {
        out += "\n[" + path + "]\n";
        for (const Value& v : key.values) out += FormatValue(v) + "\n";
    }
    for (const auto& sub : key.subkeys) FormatKey(*sub, path + "\\" + Utf16ToUtf8(sub->name), false, out);
}

std::string Format(const Tree& tree) {
    std::string out(kHeader);
    out += "\n";
    for (int r = kLocalMachine; r >= kClassesRoot; --r) FormatKey(tree.roots[r], Utf16ToUtf8(kRootNames[r]), true, out);
    return out;
}

// Also drops a carriage return at the end, so files with CRLF line ends read like those with LF.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// On success s is moved past the closing quote and out holds the plain text: from "a\"b"=1 come
// a"b and the rest =1. A backslash makes the next character literal, whatever it is. Without a
// closing quote s stays as it was, but out may be partly filled.
bool ParseQuoted(std::string_view& s, std::string* out) {
    if (s.empty() || s.front() != '"') return false;
    out->clear();
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] == '\\') {
            if (i + 1 >= s.size()) return false;
            out->push_back(s[++i]);
        } else if (s[i] == '"') {
            s.remove_prefix(i + 1);
            return true;
        } else {
            out->push_back(s[i]);
        }
    }
    return false;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Blanks around the pairs are allowed and an empty list is a value without data. Each comma must
// be followed by another pair, so "0a," fails when the loop looks for two more characters.
bool ParseHexList(std::string_view s, std::vector<BYTE>* out) {
    out->clear();
    s = Trim(s);
    if (s.empty()) return true;
    std::size_t i = 0;
    for (;;) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i + 2 > s.size()) return false;
        const int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<BYTE>(hi * 16 + lo));
        i += 2;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i == s.size()) return true;
        if (s[i] != ',') return false;
        ++i;
    }
}

// Eight digits at most, so n cannot overflow before it is compared with limit. An empty text is no
// number.
bool ParseHexNumber(std::string_view s, std::uint64_t limit, DWORD* out) {
    if (s.empty() || s.size() > 8) return false;
    std::uint64_t n = 0;
    for (char c : s) {
        const int d = HexDigit(c);
        if (d < 0) return false;
        n = n * 16 + static_cast<std::uint64_t>(d);
    }
    if (n > limit) return false;
    *out = static_cast<DWORD>(n);
    return true;
}

// The extra zeroed unit is the terminating NUL: "ab" becomes six bytes, and an empty string two.
std::vector<BYTE> Utf16Bytes(const std::u16string& text) {
    std::vector<BYTE> out((text.size() + 1) * 2, 0);
    std::memcpy(out.data(), text.data(), text.size() * 2);
    return out;
}

// Parses the data part of a value line; nullopt when it does not parse.
std::optional<Value> ParseData(std::string_view data) {
    Value v;
    data = Trim(data);
    if (!data.empty() && data.front() == '"') {
        std::string text;
        // Anything but blanks after the closing quote makes the line invalid.
        if (!ParseQuoted(data, &text) || !Trim(data).empty()) return std::nullopt;
        v.type = REG_SZ;
        v.data = Utf16Bytes(Utf8ToUtf16(text));
        return v;
    }
    if (data.substr(0, 6) == "dword:") {
        DWORD n = 0;
        if (!ParseHexNumber(data.substr(6), 0xFFFFFFFFu, &n)) return std::nullopt;
        v.type = REG_DWORD;
        v.data = {static_cast<BYTE>(n), static_cast<BYTE>(n >> 8), static_cast<BYTE>(n >> 16),
                  static_cast<BYTE>(n >> 24)};
        return v;
    }
    if (data.substr(0, 4) == "hex:") {
        v.type = REG_BINARY;
        if (!ParseHexList(data.substr(4), &v.data)) return std::nullopt;
        return v;
    }
    if (data.substr(0, 4) == "hex(") {
        // For "hex(7):61,00" close is 5: the type is the one character from index 4, and the list
        // starts at index 7.
        const std::size_t close = data.find("):");
        if (close == std::string_view::npos || !ParseHexNumber(data.substr(4, close - 4), 0xFFFFFFFFu, &v.type)) {
            return std::nullopt;
        }
        if (!ParseHexList(data.substr(close + 2), &v.data)) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

bool DecodeText(const std::string& bytes, std::string* text) {
    // FF FE marks UTF-16 with the low byte first. Save writes UTF-8, so such a file changes its
    // encoding with the first change made to it.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        if (bytes.size() % 2 != 0) return false;
        std::u16string wide((bytes.size() - 2) / 2, u'\0');
        std::memcpy(wide.data(), bytes.data() + 2, wide.size() * 2);
        *text = Utf16ToUtf8(wide);
        // Converting back shows whether the text was whole; one with a lone surrogate is refused
        // rather than altered.
        return Utf8ToUtf16(*text) == wide;
    }
    std::string_view body(bytes);
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    *text = std::string(body);
    return Utf16ToUtf8(Utf8ToUtf16(*text)) == *text;  // valid UTF-8 only
}

// Parses a whole file; false when any line is not understood.
bool Parse(const std::string& bytes, Tree* tree) {
    std::string text;
    if (!DecodeText(bytes, &text)) return false;
    std::vector<std::string> lines;
    {
        std::size_t start = 0;
        // With <= a final empty line is added when the text ends in a newline; it does no harm, as
        // empty lines are skipped.
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            lines.emplace_back(Trim(std::string_view(text).substr(start, end - start)));
            start = end + 1;
        }
    }
    bool headerSeen = false;
    // The key that value lines go to, pointing into tree. It is null before the first section and
    // after a removing one, and a value line is an error there.
    Key* current = nullptr;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        if (line.empty() || line[0] == ';') continue;
        if (!headerSeen) {
            // Either header is accepted, and the lines after it are parsed in the same way.
            if (line != kHeader && line != "REGEDIT4") return false;
            headerSeen = true;
            continue;
        }
        if (line[0] == '[') {
            // The last bracket closes the section, so a key name may itself contain "]".
            const std::size_t close = line.rfind(']');
            if (close == std::string::npos || close != line.size() - 1) return false;
            std::string_view path(line);
            path = path.substr(1, close - 1);
            // "[-HKLM\a]" removes key a with all below it, as far as the lines before have built
            // it.
            const bool remove = !path.empty() && path.front() == '-';
            if (remove) path.remove_prefix(1);
            std::vector<std::u16string> parts = SplitPath(Utf8ToUtf16(path));
            if (parts.empty()) return false;
            int root = -1;
            for (int r = 0; r < kRootCount; ++r) {
                if (SameName(parts[0], kRootNames[r])) root = r;
            }
            if (root < 0 && SameName(parts[0], u"HKLM")) root = kLocalMachine;
            if (root < 0 && SameName(parts[0], u"HKCR")) root = kClassesRoot;
            if (root < 0) return false;
            Key* k = &tree->roots[root];
            if (remove) {
                current = nullptr;
                // Stops at the parent of the last part. A parent that is missing leaves nothing to
                // remove, which is no error.
                for (std::size_t p = 1; p + 1 < parts.size() && k != nullptr; ++p) k = FindSubkey(*k, parts[p]);
                // A root cannot be removed: "[-HKLM]" is accepted and changes nothing.
                if (k != nullptr && parts.size() > 1) {
                    auto& subs = k->subkeys;
                    subs.erase(std::remove_if(subs.begin(), subs.end(),
                                              [&](const auto& s) { return SameName(s->name, parts.back()); }),
                               subs.end());
                }
                continue;
            }
            for (std::size_t p = 1; p < parts.size(); ++p) {
                if (!ValidName(parts[p])) return false;
                // Existing keys are reused, so two sections for one key merge, and missing parents
                // are made on the way.
                Key* sub = FindSubkey(*k, parts[p]);
                if (sub == nullptr) {
                    k->subkeys.push_back(std::make_unique<Key>());
                    sub = k->subkeys.back().get();
                    sub->name = parts[p];
                }
                k = sub;
            }
            current = k;
            continue;
        }
        if (current == nullptr) return false;
        // continuation lines of long hex lists end in "\"
        while (!line.empty() && line.back() == '\\' && i + 1 < lines.size()) {
            // Lines were trimmed before, so the backslash really is the last character: "hex:01,\"
            // and "02" join to "hex:01,02".
            line.pop_back();
            line += lines[++i];
        }
        std::string_view rest(line);
        std::u16string name;
        if (rest.front() == '@') {
            rest.remove_prefix(1);
        } else {
            std::string quoted;
            // Reading up to the closing quote first lets a name contain "=".
            if (!ParseQuoted(rest, &quoted)) return false;
            name = Utf8ToUtf16(quoted);
            if (!ValidName(name)) return false;
        }
        rest = Trim(rest);
        if (rest.empty() || rest.front() != '=') return false;
        rest.remove_prefix(1);
        // A bare "-" deletes the value; one that does not exist is passed over.
        if (Trim(rest) == "-") {
            auto& vals = current->values;
            vals.erase(std::remove_if(vals.begin(), vals.end(), [&](const Value& v) { return SameName(v.name, name); }),
                       vals.end());
            continue;
        }
        std::optional<Value> v = ParseData(rest);
        // One bad line fails the whole file. Change then stops before saving, so a file understood
        // only in part is never overwritten.
        if (!v) return false;
        v->name = name;
        // A later line for the same name replaces the value in place, so its position in the order
        // stays.
        if (Value* old = FindValue(*current, name)) {
            *old = std::move(*v);
        } else {
            current->values.push_back(std::move(*v));
        }
    }
    // A blank file counts as an empty registry, but one holding only comments fails for want of a
    // header.
    return headerSeen || text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// ---- the file ------------------------------------------------------------------
std::string ParentOf(const std::string& path) {
    // "/var/lib/kov/registry.reg" gives "/var/lib/kov", "/registry.reg" gives "/" and a bare name
    // gives ".".
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the missing parents first, by recursion that ends at "/", "." or a path that exists.
// EEXIST is taken as success because another process may have made the folder since the stat.
bool MakeFolders(const std::string& path) {
    if (path.empty() || path == "/" || path == ".") return true;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (!MakeFolders(ParentOf(path))) return false;
    return mkdir(path.c_str(), 0750) == 0 || errno == EEXIST;
}

// A read cut short by a signal is repeated. On failure errno is left for the caller and out may
// hold part of the file.
bool ReadAll(int fd, std::string* out) {
    out->clear();
    char buf[16384];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(buf, static_cast<std::size_t>(n));
    }
}

// Allocated once and never freed, so that it can still be used while static objects are destroyed
// at exit.
std::mutex& HookLock() {
    static std::mutex* m = new std::mutex();
    return *m;
}
// Read or assign the hook only with HookLock held.
std::function<void(const std::string&)>& SaveHook() {
    static auto* hook = new std::function<void(const std::string&)>();
    return *hook;
}

// Why the last file step of this thread failed ("" after a success).
thread_local std::string g_failure;

// Words the errors for their cause here, where EINVAL is what OpenRegular sets for anything that
// is neither a file nor a folder.
const char* FileCause(int error) {
    switch (error) {
        case ELOOP: return "a symbolic link (not followed)";
        case EISDIR: return "a folder, not a file";
        case EINVAL: return "not a regular file";
        case EEXIST: return "taken by something that cannot be removed";
        default: return std::strerror(error);
    }
}

// Records why a step on path failed; answers false.
bool Failed(const std::string& path, int error) {
    g_failure = path + ": " + FileCause(error);
    return false;
}

// Opens path without following a link and without waiting on a FIFO: the
// descriptor of a regular file, or -1 with errno set (EINVAL not a regular
// file, EISDIR a folder).
int OpenRegular(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        // O_CLOEXEC matters for the lock file: a flock belongs to the open file, so a descriptor
        // inherited by another program would keep the lock after this process closed its own.
        fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENXIO) errno = EINVAL;  // a FIFO without reader, a device
        return -1;
    }
    struct stat st;
    int error = 0;
    // The type is taken from the open descriptor and not from the path, so the name cannot come to
    // mean another file between check and use.
    if (fstat(fd, &st) != 0) {
        error = errno;
    } else if (S_ISDIR(st.st_mode)) {
        error = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
    } else {
        // Non-blocking mode was wanted for the open alone; it is taken off once the file is known
        // to be a regular one.
        const int status = fcntl(fd, F_GETFL);
        if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) error = errno;
    }
    if (error != 0) {
        close(fd);
        // close may change errno, so the cause is put back after it.
        errno = error;
        return -1;
    }
    return fd;
}

// The lock file, held shared or exclusive for the lifetime of the object.
// Opened without following a link: a link, a FIFO or a folder under its
// name is refused and the registry call fails.
class FileLock {
public:
    // The lock sits on a file of its own because Save renames a new file over the registry: a lock
    // on the registry file would stay with the replaced one, and a later process would lock
    // another file.
    FileLock(const std::string& registryPath, bool exclusive) {
        const std::string path = registryPath + ".lock";
        // Only a writer makes missing folders; reading leaves the disk without them.
        if (exclusive) MakeFolders(ParentOf(registryPath));
        fd_ = OpenRegular(path, O_RDWR | O_CREAT, 0644);
        // A reader that may not write the lock file can still share the lock, since flock does not
        // ask for write access.
        if (fd_ < 0 && errno == EACCES && !exclusive) fd_ = OpenRegular(path, O_RDONLY, 0);
        if (fd_ < 0) {
            Failed(path, errno);
            return;
        }
        while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) {
                Failed(path, errno);
                close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0) close(fd_);  // closing releases the lock
    }
    // Change asks this before it loads anything.
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Reads and parses the file. A missing file (or folder) is an empty registry;
// a link under the name is not followed, a FIFO or a folder is no registry.
LSTATUS Load(const std::string& path, Tree* tree, mode_t* mode) {
    const int fd = OpenRegular(path, O_RDONLY, 0);
    if (fd < 0) {
        // The tree stays empty and *mode keeps the caller's default, so the first change creates
        // the file.
        if (errno == ENOENT || errno == ENOTDIR) return ERROR_SUCCESS;
        Failed(path, errno);
        return ERROR_CANTREAD;
    }
    struct stat st;
    std::string bytes;
    const bool ok = fstat(fd, &st) == 0 && ReadAll(fd, &bytes);
    // Kept before close can overwrite it.
    const int error = errno;
    close(fd);
    if (!ok) {
        Failed(path, error);
        return ERROR_CANTREAD;
    }
    // Handed on to Save, so that the file replacing this one has the same permissions.
    if (mode != nullptr) *mode = st.st_mode & 07777;
    // A failed parse may leave the tree half filled; callers return the error without using it.
    if (Parse(bytes, tree)) return ERROR_SUCCESS;
    g_failure = path + ": not a registry file";
    return ERROR_BADDB;
}

// Writes the tree to "<file>.tmp", a new file (whatever stood under that
// name, a link or a leftover of a writer that died, is removed first, under
// the exclusive lock) made with O_EXCL and without following a link, and
// renames it over the file, whatever the file's name held.
LSTATUS Save(const std::string& path, const Tree& tree, mode_t mode) {
    // Built only for messages and for the hook; ReplaceOwnFile is given the suffix itself.
    const std::string temporary = path + ".tmp";
    kov::BeneathReplace file = kov::ReplaceOwnFile(path, ".tmp", 0600);
    int error = file.error();
    // The file starts as 0600 and gets its final mode while still empty.
    if (error == 0 && fchmod(file.fd(), mode) != 0) error = errno;
    // WriteAll reports failure as a negative errno, turned positive here to match the other steps.
    if (error == 0) error = -kov::WriteAll(file.fd(), Format(tree));
    // The content must be on disk before the rename; otherwise a crash could leave the registry's
    // name on an incomplete file.
    if (error == 0 && fsync(file.fd()) != 0) error = errno;
    if (error != 0) {
        Failed(temporary, error);
        return ERROR_CANTWRITE;  // the new file goes with the replacement
    }
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> guard(HookLock());
        // Copied under the lock and called outside it, so a hook may itself call
        // RegistrySetSaveHook without a deadlock.
        hook = SaveHook();
    }
    // At this point the new file is complete but the old one still stands under the registry's
    // name.
    if (hook) hook(temporary);
    if (const int committed = file.Commit(); committed != 0) {
        Failed(path, -committed);
        return ERROR_CANTWRITE;
    }
    // Syncing the folder makes the rename itself last through a crash. A failure here is not
    // reported, as the new file is already in place.
    const int dir = open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return ERROR_SUCCESS;
}

// Runs fn on the registry as it is now.
template <class Fn>
LSTATUS Read(Fn&& fn) {
    // Cleared at the start, so that no cause from an earlier call of this thread is left over.
    g_failure.clear();
    const std::string path = RegistryFilePath();
    FileLock lock(path, false);
    // Each call parses the file anew, so changes by other processes are seen. The tree ends with
    // the call, and fn must not let pointers into it escape.
    Tree tree;
    const LSTATUS rc = Load(path, &tree, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    return fn(tree);
}

// Runs fn on the registry under the exclusive lock and saves the result when
// fn succeeded and set changed.
template <class Fn>
LSTATUS Change(Fn&& fn) {
    g_failure.clear();
    const std::string path = RegistryFilePath();
    FileLock lock(path, true);
    if (!lock.Held()) return ERROR_CANTWRITE;
    Tree tree;
    // The mode for a file that does not exist yet; Load replaces it with that of an existing one.
    mode_t mode = 0644;
    // Loading and saving happen under the same exclusive lock, so no other writer's change can
    // fall between them and be lost.
    LSTATUS rc = Load(path, &tree, &mode);
    if (rc != ERROR_SUCCESS) return rc;
    bool changed = false;
    rc = fn(tree, changed);
    // An error from fn drops the changed tree in memory, so a change is saved whole or not at all.
    if (rc != ERROR_SUCCESS || !changed) return rc;
    return Save(path, tree, mode);
}

// ---- handles ---------------------------------------------------------------------
}  // namespace registry_detail

// Names a key by root and path instead of pointing at it, because no tree outlives a call. A
// handle thus stays open when its key is deleted, and works again if a key of that path is
// created.
struct KeyHandle {
    int root;
    std::vector<std::u16string> path;
    REGSAM sam;
};

namespace registry_detail {

std::mutex& HandleLock() {
    static std::mutex* m = new std::mutex();
    return *m;
}
// The handles now open. Looking a pointer up here lets Resolve refuse a closed or unknown one
// without reading through it. HandleLock must be held.
std::set<KeyHandle*>& Handles() {
    static auto* handles = new std::set<KeyHandle*>();
    return *handles;
}

// The root, path and rights of a handle; false for an unknown handle.
bool Resolve(HKEY key, int* root, std::vector<std::u16string>* path, REGSAM* sam) {
    // The two predefined keys are not in the set; they have every right and need no closing.
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT) {
        *root = key == HKEY_LOCAL_MACHINE ? kLocalMachine : kClassesRoot;
        path->clear();
        *sam = KEY_ALL_ACCESS;
        return true;
    }
    // The fields are copied out under the lock, so RegCloseKey in another thread cannot free the
    // handle in the middle.
    std::lock_guard<std::mutex> guard(HandleLock());
    if (key == nullptr || Handles().count(key) == 0) return false;
    *root = key->root;
    *path = key->path;
    *sam = key->sam;
    return true;
}

// The handle lives until RegCloseKey takes it out of the set and deletes it.
HKEY NewHandle(int root, std::vector<std::u16string> path, REGSAM sam) {
    auto* h = new KeyHandle{root, std::move(path), sam};
    std::lock_guard<std::mutex> guard(HandleLock());
    Handles().insert(h);
    return h;
}

// The path is the handle's own followed by the subkey's parts, while sam is what the handle was
// opened with.
struct Target {
    int root = 0;
    std::vector<std::u16string> path;
    REGSAM sam = 0;
};

LSTATUS TargetOf(HKEY key, const char16_t* subKey, Target* t) {
    if (!Resolve(key, &t->root, &t->path, &t->sam)) return ERROR_INVALID_HANDLE;
    // A null or empty subkey adds nothing, so the target is the handle's own key.
    for (auto& part : SplitPath(View(subKey))) t->path.push_back(std::move(part));
    return ERROR_SUCCESS;
}

// The key of a handle itself, when the handle has the right it needs.
LSTATUS OwnKey(HKEY key, REGSAM right, Target* t) {
    const LSTATUS rc = TargetOf(key, nullptr, t);
    if (rc != ERROR_SUCCESS) return rc;
    // Decided from the handle alone, before the file is locked or read.
    return (t->sam & right) != 0 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Copies text (with its NUL) into a caller's buffer of *cch characters.
LSTATUS CopyName(const std::u16string& text, char16_t* out, DWORD* cch) {
    if (out == nullptr || cch == nullptr) return ERROR_INVALID_PARAMETER;
    // Counts are in characters. For "abc" a buffer of 3 answers ERROR_MORE_DATA with *cch 4,
    // including the NUL; a buffer of 4 succeeds with *cch 3, without it.
    if (*cch < text.size() + 1) {
        *cch = static_cast<DWORD>(text.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::memcpy(out, text.data(), text.size() * 2);
    out[text.size()] = 0;
    *cch = static_cast<DWORD>(text.size());
    return ERROR_SUCCESS;
}

// Sizes are in bytes. Without data the call only asks for the size, and without both pointers only
// for the type, which is set even when the buffer proves too small.
LSTATUS CopyData(const Value& v, DWORD* type, BYTE* data, DWORD* cbData) {
    if (type != nullptr) *type = v.type;
    if (cbData == nullptr) return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    const DWORD size = static_cast<DWORD>(v.data.size());
    if (data == nullptr) {
        *cbData = size;
        return ERROR_SUCCESS;
    }
    if (*cbData < size) {
        *cbData = size;
        return ERROR_MORE_DATA;
    }
    if (size > 0) std::memcpy(data, v.data.data(), size);
    *cbData = size;
    return ERROR_SUCCESS;
}

// Runs fn on the key of a handle (with the right it needs) as the file holds it now.
template <class Fn>
LSTATUS ReadOwnKey(HKEY key, REGSAM right, Fn&& fn) {
    Target t;
    const LSTATUS rc = OwnKey(key, right, &t);
    if (rc != ERROR_SUCCESS) return rc;
    return Read([&](Tree& tree) {
        Key* k = Walk(tree, t.root, t.path);
        // The handle outlived its key: someone deleted it after the open.
        return k == nullptr ? ERROR_KEY_DELETED : fn(*k);
    });
}

// Runs fn on the key of a handle under the exclusive lock; saves when fn changed it.
template <class Fn>
LSTATUS ChangeOwnKey(HKEY key, REGSAM right, Fn&& fn) {
    // The right is checked before Change, so a refused call neither waits for the lock nor creates
    // folders.
    Target t;
    const LSTATUS rc = OwnKey(key, right, &t);
    if (rc != ERROR_SUCCESS) return rc;
    return Change([&](Tree& tree, bool& changed) {
        Key* k = Walk(tree, t.root, t.path);
        return k == nullptr ? ERROR_KEY_DELETED : fn(*k, changed);
    });
}

}  // namespace registry_detail

using namespace registry_detail;

// The text belongs to the calling thread, so ask on the thread whose call failed.
std::string RegistryFailureText() { return registry_detail::g_failure; }

// Looks at KOV_REGISTRY_FILE first, then KOV_ROOT, then the fixed folder; an empty variable counts
// as unset. It is asked on each call, so a changed environment takes effect at once. Slashes at
// the end of the folder are dropped: "/srv/kov//" gives "/srv/kov/registry.reg".
std::string RegistryFilePath() {
    const char* file = std::getenv("KOV_REGISTRY_FILE");
    if (file != nullptr && file[0] != 0) return file;
    const char* root = std::getenv("KOV_ROOT");
    std::string base = (root != nullptr && root[0] != 0) ? root : "/var/lib/kov";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/registry.reg";
}

LSTATUS RegOpenKeyEx(HKEY key, const char16_t* subKey, DWORD, REGSAM sam, HKEY* result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Target t;
    LSTATUS rc = TargetOf(key, subKey, &t);
    if (rc != ERROR_SUCCESS) return rc;
    // Only the existence of the key is tested; nothing is created, and a missing part answers
    // ERROR_FILE_NOT_FOUND.
    rc = Read([&](Tree& tree) { return Walk(tree, t.root, t.path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND; });
    if (rc == ERROR_SUCCESS) *result = NewHandle(t.root, std::move(t.path), sam);
    return rc;
}

LSTATUS RegCreateKeyEx(HKEY key, const char16_t* subKey, DWORD, char16_t*, DWORD, REGSAM sam, void*, HKEY* result,
                       DWORD* disposition) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Target t;
    LSTATUS rc = TargetOf(key, subKey, &t);
    if (rc != ERROR_SUCCESS) return rc;
    // The whole path is checked before the lock is taken, so a bad name changes nothing.
    for (const auto& part : t.path) {
        if (!ValidName(part)) return ERROR_INVALID_PARAMETER;
    }
    // How many leading parts are the handle's own path. With a handle on SOFTWARE\Kov and the
    // subkey a\b the path has four parts and given is 2: parts 0 and 1 must exist, 2 and 3 may be
    // created.
    const std::size_t given = t.path.size() - SplitPath(View(subKey)).size();
    bool created = false;
    rc = Change([&](Tree& tree, bool& changed) {
        Key* k = &tree.roots[t.root];
        for (std::size_t i = 0; i < t.path.size(); ++i) {
            Key* sub = FindSubkey(*k, t.path[i]);
            if (sub == nullptr) {
                if (i < given) return ERROR_KEY_DELETED;  // the handle's own key is gone
                // Asked only when something must be created, so a handle without this right can
                // still open an existing key here.
                if ((t.sam & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
                k->subkeys.push_back(std::make_unique<Key>());
                sub = k->subkeys.back().get();
                sub->name = t.path[i];
                // When every part exists, changed stays false and the file is not rewritten.
                changed = created = true;
            }
            k = sub;
        }
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
    // The handle and the disposition are given out only after the save succeeded.
    if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewHandle(t.root, std::move(t.path), sam);
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> guard(HandleLock());
        // Of two threads closing the same handle only one gets a count of 1 and goes on to delete
        // it.
        if (Handles().erase(key) == 0) return ERROR_INVALID_HANDLE;
    }
    // Out of the set, the handle can no longer be reached by Resolve, so deleting it needs no
    // lock.
    delete key;
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueEx(HKEY key, const char16_t* name, DWORD*, DWORD* type, BYTE* data, DWORD* cbData) {
    return ReadOwnKey(key, KEY_QUERY_VALUE, [&](Key& k) {
        // A null name asks for the default value.
        const Value* v = FindValue(k, View(name));
        if (v == nullptr) return ERROR_FILE_NOT_FOUND;
        return CopyData(*v, type, data, cbData);
    });
}

LSTATUS RegSetValueEx(HKEY key, const char16_t* name, DWORD, DWORD type, const BYTE* data, DWORD cbData) {
    const std::u16string valueName = View(name);
    // Null data is accepted with a size of 0 and stores an empty value.
    if (!ValidName(valueName) || (data == nullptr && cbData != 0)) return ERROR_INVALID_PARAMETER;
    return ChangeOwnKey(key, KEY_SET_VALUE, [&](Key& k, bool& changed) {
        Value* v = FindValue(k, valueName);
        if (v == nullptr) {
            k.values.push_back(Value{valueName, REG_NONE, {}});
            // Taken after the insertion, which may have moved the values.
            v = &k.values.back();
        }
        // Overwriting keeps the name as it was first spelled and its place in the order.
        v->type = type;
        v->data.assign(data, data + cbData);
        // Set even when the new data equals the old, so each successful call writes the file.
        changed = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegDeleteValue(HKEY key, const char16_t* name) {
    const std::u16string valueName = View(name);
    return ChangeOwnKey(key, KEY_SET_VALUE, [&](Key& k, bool& changed) {
        auto it = std::find_if(k.values.begin(), k.values.end(),
                               [&](const Value& v) { return SameName(v.name, valueName); });
        if (it == k.values.end()) return ERROR_FILE_NOT_FOUND;
        // Later values move down by one index, which matters to a caller in the middle of
        // RegEnumValue.
        k.values.erase(it);
        changed = true;
        return ERROR_SUCCESS;
    });
}

namespace registry_detail {

LSTATUS DeleteKey(HKEY key, const char16_t* subKey, bool tree) {
    Target t;
    LSTATUS rc = TargetOf(key, subKey, &t);
    if (rc != ERROR_SUCCESS) return rc;
    // True when the subkey names nothing, so the target is the handle's own key. RegDeleteKey
    // refuses that, RegDeleteTree empties it.
    const bool self = SplitPath(View(subKey)).empty();
    if (self && !tree) return ERROR_INVALID_PARAMETER;
    return Change([&](Tree& tr, bool& changed) {
        if (self) {  // RegDeleteTree(key, null): empty the key, keep it
            Key* k = Walk(tr, t.root, t.path);
            if (k == nullptr) return ERROR_KEY_DELETED;
            // Emptying a key that is already empty succeeds without writing the file.
            changed = !k->values.empty() || !k->subkeys.empty();
            k->values.clear();
            k->subkeys.clear();
            return ERROR_SUCCESS;
        }
        // The path has at least one part here, as self is false, so its last part can be split
        // off.
        std::vector<std::u16string> parentPath(t.path.begin(), t.path.end() - 1);
        Key* parent = Walk(tr, t.root, parentPath);
        if (parent == nullptr) return ERROR_FILE_NOT_FOUND;
        auto it = std::find_if(parent->subkeys.begin(), parent->subkeys.end(),
                               [&](const auto& s) { return SameName(s->name, t.path.back()); });
        if (it == parent->subkeys.end()) return ERROR_FILE_NOT_FOUND;
        // RegDeleteKey refuses a key that has subkeys; values alone do not stop it.
        if (!tree && !(*it)->subkeys.empty()) return ERROR_ACCESS_DENIED;
        // The key owns its subkeys, so the whole branch goes with it.
        parent->subkeys.erase(it);
        changed = true;
        return ERROR_SUCCESS;
    });
}

}  // namespace registry_detail

LSTATUS RegDeleteKey(HKEY key, const char16_t* subKey) { return DeleteKey(key, subKey, false); }
LSTATUS RegDeleteTree(HKEY key, const char16_t* subKey) { return DeleteKey(key, subKey, true); }

LSTATUS RegEnumKeyEx(HKEY key, DWORD index, char16_t* name, DWORD* cchName, DWORD*, char16_t*, DWORD* cchClass,
                     void*) {
    // No class names are stored, so their length is always 0.
    if (cchClass != nullptr) *cchClass = 0;
    return ReadOwnKey(key, KEY_ENUMERATE_SUB_KEYS, [&](Key& k) {
        // The index is a position in the file as it is at this call. Deleting a key moves the
        // later ones down, so a loop that deletes while counting up skips some.
        if (index >= k.subkeys.size()) return ERROR_NO_MORE_ITEMS;
        return CopyName(k.subkeys[index]->name, name, cchName);
    });
}

LSTATUS RegEnumValue(HKEY key, DWORD index, char16_t* name, DWORD* cchName, DWORD*, DWORD* type, BYTE* data,
                     DWORD* cbData) {
    return ReadOwnKey(key, KEY_QUERY_VALUE, [&](Key& k) {
        if (index >= k.values.size()) return ERROR_NO_MORE_ITEMS;
        const Value& v = k.values[index];
        // The name is copied first: if it does not fit, type and data stay untouched, and if only
        // the data does not fit, the name is already written.
        const LSTATUS nameRc = CopyName(v.name, name, cchName);
        if (nameRc != ERROR_SUCCESS) return nameRc;
        return CopyData(v, type, data, cbData);
    });
}

LSTATUS RegSetString(HKEY key, const char16_t* name, const std::u16string& value) {
    const std::vector<BYTE> bytes = Utf16Bytes(value);
    // The size counts the terminating NUL, which PrintableString needs in order to write the value
    // as plain text.
    return RegSetValueEx(key, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}

LSTATUS RegSetDword(HKEY key, const char16_t* name, DWORD value) {
    // Lowest byte first, whatever the machine's order: 0x01020304 is stored as 04 03 02 01, as
    // FormatValue expects.
    const BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                           static_cast<BYTE>(value >> 24)};
    return RegSetValueEx(key, name, 0, REG_DWORD, bytes, 4);
}

LSTATUS RegGetString(HKEY key, const char16_t* name, std::u16string* value) {
    if (value == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD type = 0, size = 0;
    // Without a buffer this only asks for type and size.
    LSTATUS rc = RegQueryValueEx(key, name, nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return rc;
    // A value of another type is answered like a missing one, and *value stays unchanged.
    if (type != REG_SZ) return ERROR_FILE_NOT_FOUND;
    std::vector<BYTE> bytes(size);
    // This reads the file a second time. A value that has grown in between no longer fits and
    // comes back as ERROR_MORE_DATA.
    rc = RegQueryValueEx(key, name, nullptr, &type, bytes.data(), &size);
    if (rc != ERROR_SUCCESS) return rc;
    // An odd last byte is left out, and all NULs at the end are then removed, so data stored
    // without one reads just as well.
    std::u16string text(size / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    while (!text.empty() && text.back() == 0) text.pop_back();
    *value = std::move(text);
    return ERROR_SUCCESS;
}

void RegistrySetSaveHook(std::function<void(const std::string& temporaryPath)> hook) {
    // A save that has already copied the old hook still calls it; an empty function turns the hook
    // off for later ones.
    std::lock_guard<std::mutex> guard(HookLock());
    SaveHook() = std::move(hook);
}

}  // namespace kov::reg
