// The store file's text: line classes, name normalisation, typed value texts
// and the edits that produce a new file content. Pure functions on memory;
// the file and lock handling lives in kelcfg_store.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kel/base/kel_types.h"
#include "quarn/kelcfg/kelcfg.h"

namespace kelcfg {

// "# KELCFG VERSION 1.00#" (22 bytes) and the header line as written (24 bytes).
inline constexpr std::string_view kHeaderText = "# KELCFG VERSION 1.00#";
inline constexpr std::string_view kHeaderLine = "# KELCFG VERSION 1.00#\r\n";
// A store file shorter than this is damaged and restored from its backup.
inline constexpr std::size_t kMinFileSize = 24;
// Longest line (without its line end), section path and key.
inline constexpr std::size_t kMaxLine = 1023;
inline constexpr std::size_t kMaxName = 1023;
// Longest stored value text after its prefix: numbers and booleans, strings.
inline constexpr std::size_t kMaxNumberText = 32;
inline constexpr std::size_t kMaxStringText = 1021;
inline constexpr std::string_view kDefaultSuffix = " #default";

enum class LineClass : std::uint8_t { Comment, Section, Key, Invalid };

// The class of one line (without its line end).
LineClass ClassifyLine(std::string_view line);
// The path between "(" and ")" of a section line.
std::string_view SectionPathOf(std::string_view line);

// A parsed key line: key before the first "=" (or ")"), kind of its prefix
// and the value text after the prefix (the whole value for kind 0).
struct KeyLine {
    std::string_view key;
    KelCfgKind kind = KELCFG_KIND_NONE;
    std::string_view value;
};
KeyLine ParseKeyLine(std::string_view line);

// "UI08" ... "KEY0" for kinds 1 to 11, "" otherwise.
std::string_view KindPrefix(KelCfgKind kind);

// Normalises a key (lower case; a-z 0-9 . / _ * stay; any other byte "x").
std::string NormaliseKey(std::string_view key);
// Normalises a section path and appends "/" when it has none.
std::string NormaliseSection(std::string_view path);

// Number texts: "0x"/"0X" first scans hexadecimal, else decimal; leading
// blanks are skipped and the scan stops at the first other byte, so a
// " #default" suffix never matters. KELCFG_ERR_KIND when no digit scans,
// KELCFG_ERR_FAILED when the number exceeds max.
KelErr ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t& out);
// Signed 16-bit: decimal in -32768..32767, or hexadecimal 0..0xFFFF (the bit pattern).
KelErr ParseInt16(std::string_view text, std::int16_t& out);
// True when the first byte is "T" or "t".
bool ParseBool(std::string_view text);

// key + "==" + prefix + ":" + value (+ " #default" for kinds other than 10 and 11).
std::string BuildKeyLine(std::string_view key, KelCfgKind kind, std::string_view value, bool isDefault);

// Checks the header at the start of content; headerEnd is the offset of the
// first line after it. 65535 on a mismatch or a short text.
KelErr CheckHeader(std::string_view content, std::size_t& headerEnd);

// One line of a text with its line end as it stands ("\r\n", "\n", "\r" or "").
struct Line {
    std::string_view text;
    std::string_view end;
};
// Splits text into lines; a CR directly followed by LF is one line end.
std::vector<Line> SplitLines(std::string_view text);

// Result of looking a section (and a key in it) up in a file body.
struct Lookup {
    KelErr result = KELCFG_ERR_NOT_FOUND;
    KelCfgKind kind = KELCFG_KIND_NONE;
    std::string value;
};

// Reads lines one by one from any source (memory, or a file byte by byte).
// NextByte returns the byte or -1 at the end.
class LineReader {
  public:
    virtual ~LineReader() = default;
    // The next line in text (line end removed); false at the end. A line over
    // kMaxLine bytes is returned as its first bytes with tooLong set.
    bool Next(std::string& text, bool& tooLong);

  protected:
    virtual int NextByte() = 0;

  private:
    int pending_ = -2;  // a byte read ahead after a CR (-2: none)
};

class MemoryLineReader : public LineReader {
  public:
    explicit MemoryLineReader(std::string_view text) : text_(text) {}

  protected:
    int NextByte() override { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_++]) : -1; }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Finds the section (normalised, with "/") and, when key is not empty, the
// key (normalised) in the lines after the header. Without a key, a found
// section reports kind 11.
Lookup LookupIn(LineReader& reader, std::string_view section, std::string_view key);

// Every lookup of one file body answered from memory, as LookupIn answers
// it: the sections by path (the first header of each path; a later header of
// the same path is never looked into) with the first line of each of their
// keys. Built once from a reader of the lines after the header.
class LookupIndex {
  public:
    explicit LookupIndex(LineReader& reader);
    Lookup Find(std::string_view section, std::string_view key) const;

  private:
    struct Value {
        KelCfgKind kind = KELCFG_KIND_NONE;
        std::string text;
    };
    using Keys = std::map<std::string, Value, std::less<>>;
    std::map<std::string, Keys, std::less<>> sections_;
};

// Edits of a whole file content (header included). Each returns 0 and the new
// content, or a code and leaves content unchanged.
//
// Sets the key line in the section: replaces the first line of the key (its
// line end becomes CR LF) or adds it at the end of the section. Invalid lines
// before the changed place are dropped. When onlyIfMissing is set and the key
// holds a value already (anything but an empty string), nothing changes
// (result 0, changed false): a default never overwrites what another process
// stored meanwhile. 5452 when the section is missing.
KelErr EditSetKey(std::string& content, std::string_view section, std::string_view key, std::string_view line,
                  bool onlyIfMissing, bool& changed);
// Adds every missing header of the section and its parents, each at its
// sorted place. changed tells whether anything was added.
KelErr EditAddSections(std::string& content, std::string_view section, bool& changed);

}  // namespace kelcfg
