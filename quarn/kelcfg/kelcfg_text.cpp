/*
 * Turns the store's text into answers and into new text. Lookups and edits both rest on
 * ClassifyLine: a lookup pulls lines from a LineReader and takes the first matching key in the
 * first matching section, while an edit splits the whole content into owned lines, changes that
 * list and joins it again. Names are compared byte for byte with what the lines hold, so callers
 * pass them through NormaliseSection and NormaliseKey first. The edits check the header
 * themselves, the lookups do not. An edit assigns the content as its last step, so an error leaves
 * the caller's text as it was.
 */
#include "quarn/kelcfg/kelcfg_text.h"

#include <cstring>

namespace kelcfg {

namespace kelcfg_text_detail {

// Owns its bytes, unlike Line, because edits add lines that exist nowhere in the old content.
struct OwnedLine {
    std::string text;
    // Kept as found, so untouched lines go back with their own line end; empty only for a last
    // line without one.
    std::string end;
};

std::vector<OwnedLine> ToOwned(std::string_view body) {
    std::vector<OwnedLine> out;
    for (const Line& line : SplitLines(body)) out.push_back({std::string(line.text), std::string(line.end)});
    return out;
}

// Builds a separate string, so header may be a view into the content that the caller replaces with
// the result, as EditSetKey does.
std::string Join(std::string_view header, const std::vector<OwnedLine>& lines) {
    std::size_t total = header.size();
    for (const OwnedLine& l : lines) total += l.text.size() + l.end.size();
    std::string out;
    out.reserve(total);
    out.append(header);
    for (const OwnedLine& l : lines) {
        out.append(l.text);
        out.append(l.end);
    }
    return out;
}

// Appends a line at the end, first giving a last line without line end its CR LF
// (else the new text would join that line).
void AppendLine(std::vector<OwnedLine>& lines, std::string text) {
    if (!lines.empty() && lines.back().end.empty()) lines.back().end = "\r\n";
    lines.push_back({std::move(text), "\r\n"});
}

// A line over kMaxLine bytes is no header here, in step with the lookups, which skip such lines.
bool IsSectionLine(const OwnedLine& l) {
    return l.text.size() <= kMaxLine && ClassifyLine(l.text) == LineClass::Section;
}

// Compares an existing path with a new one over the new one's length, the way
// a byte-wise compare of NUL-terminated texts does: <0, 0 or >0.
int ComparePrefix(std::string_view existing, std::string_view fresh) {
    // A shorter existing path counts as followed by NULs: "a/" against the new "a/b/" differs at
    // index 2 and gives -1. The other way round only two bytes are compared, so "a/b/" against the
    // new "a/" gives 0.
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        const int a = i < existing.size() ? static_cast<unsigned char>(existing[i]) : 0;
        const int b = static_cast<unsigned char>(fresh[i]);
        if (a != b) return a < b ? -1 : 1;
    }
    return 0;
}

// The length stays the same and bytes such as "=", ":", "(" and ")" become "x", so a normalised
// name cannot upset the line syntax. Different names can meet: "My Key" and "my-key" both become
// "myxkey".
std::string NormaliseBytes(std::string_view in) {
    std::string out(in);
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 'A' && u <= 'Z') {
            c = static_cast<char>(u - 'A' + 'a');
        } else if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' || u == '/' || u == '_' ||
                   u == '*') {
            // stays
        } else {
            c = 'x';
        }
    }
    return out;
}

// The -1 is what ends the hexadecimal scan in ParseUnsigned.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The six bytes that isspace accepts in the C locale, listed here so that the process's locale has
// no influence.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace kelcfg_text_detail

// A key line needs exactly two "=" before its first colon: "port==UI16:80" is a key,
// "port=UI16:80" is invalid. The edits rely on this class too, and EditSetKey drops invalid lines,
// so a stricter rule here would also remove stored lines.
LineClass ClassifyLine(std::string_view line) {
    if (line.empty() || line[0] == '#') return LineClass::Comment;
    if (line[0] == '(') {
        std::size_t open = 0, close = 0, slash = 0;
        // Brackets are counted over the whole line, so a second pair anywhere means it is no
        // section. Such a line still goes on to the key test below.
        for (char c : line) {
            open += c == '(';
            close += c == ')';
            slash += c == '/';
        }
        if (open == 1 && close == 1 && slash >= 1) return LineClass::Section;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return LineClass::Invalid;
    std::size_t equalsBefore = 0, equalsAll = 0;
    // Only "=" before the first colon decide, so a value may hold both characters:
    // "url==STR0:a=b:c" is still a key line.
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '=') {
            ++equalsAll;
            if (i < colon) ++equalsBefore;
        }
    }
    if (equalsAll >= 2 && equalsBefore == 2) return LineClass::Key;
    return LineClass::Invalid;
}

// The result is a view into line and lives no longer than it. A line of class Section starts with
// "(", so its brackets are in order; other texts may give an empty path.
std::string_view SectionPathOf(std::string_view line) {
    const std::size_t open = line.find('(');
    const std::size_t close = line.find(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
    return line.substr(open + 1, close - open - 1);
}

// The views point into line. "port==UI16:80" gives the key "port"; the text from two bytes after
// the first "=" is "UI16:80", whose fifth byte is a colon, so the kind is UI16 and the value "80".
KeyLine ParseKeyLine(std::string_view line) {
    KeyLine out;
    const std::size_t eq = line.find('=');
    const std::size_t keyEnd = line.find_first_of("=)");
    out.key = line.substr(0, keyEnd == std::string_view::npos ? line.size() : keyEnd);
    // Without this check a line ending in a single "=" would make substr throw. With nothing after
    // "==" the value is simply empty.
    if (eq == std::string_view::npos || eq + 2 > line.size()) return out;
    std::string_view value = line.substr(eq + 2);
    out.value = value;
    if (value.size() >= 5 && value[4] == ':') {
        // Relies on the kinds being consecutive numbers. An unknown prefix leaves kind 0 and the
        // whole text as the value.
        for (int kind = KELCFG_KIND_UI08; kind <= KELCFG_KIND_KEY0; ++kind) {
            if (value.substr(0, 4) == KindPrefix(static_cast<KelCfgKind>(kind))) {
                out.kind = static_cast<KelCfgKind>(kind);
                out.value = value.substr(5);
                break;
            }
        }
    }
    return out;
}

// BuildKeyLine writes these texts and ParseKeyLine recognises them, so changing one would make
// stored lines of that kind read as kind 0. Each must stay four bytes long, since the parser
// expects the colon right after.
std::string_view KindPrefix(KelCfgKind kind) {
    switch (kind) {
        case KELCFG_KIND_UI08:
            return "UI08";
        case KELCFG_KIND_UI16:
            return "UI16";
        case KELCFG_KIND_UI32:
            return "UI32";
        case KELCFG_KIND_UI64:
            return "UI64";
        case KELCFG_KIND_I008:
            return "I008";
        case KELCFG_KIND_I016:
            return "I016";
        case KELCFG_KIND_I032:
            return "I032";
        case KELCFG_KIND_I064:
            return "I064";
        case KELCFG_KIND_BOOL:
            return "BOOL";
        case KELCFG_KIND_STR0:
            return "STR0";
        case KELCFG_KIND_KEY0:
            return "KEY0";
        default:
            return "";
    }
}

std::string NormaliseKey(std::string_view key) { return kelcfg_text_detail::NormaliseBytes(key); }

// An empty path becomes "/", and "A/B" becomes "a/b/", the closed form in which EditAddSections
// writes headers.
std::string NormaliseSection(std::string_view path) {
    std::string out = kelcfg_text_detail::NormaliseBytes(path);
    if (out.empty() || out.back() != '/') out.push_back('/');
    return out;
}

// Writes out only on success, so a caller's preset value survives an error.
KelErr ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t& out) {
    using kelcfg_text_detail::HexDigit;
    std::uint64_t value = 0;
    bool overflow = false;
    std::size_t digits = 0;
    // The prefix counts only at the very first byte: " 0x10" takes the decimal branch, scans "0"
    // and stops at the "x". A bare "0x" has no digit and gives KELCFG_ERR_KIND.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        for (std::size_t i = 2; i < text.size() && HexDigit(text[i]) >= 0; ++i, ++digits) {
            // Tested before the shift, which would push the top four bits out unnoticed.
            if (value > (UINT64_MAX >> 4)) overflow = true;
            value = (value << 4) | static_cast<std::uint64_t>(HexDigit(text[i]));
        }
    } else {
        std::size_t i = 0;
        while (i < text.size() && kelcfg_text_detail::IsBlank(text[i])) ++i;
        if (i < text.size() && text[i] == '+') ++i;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
            const auto d = static_cast<std::uint64_t>(text[i] - '0');
            // (UINT64_MAX - d) / 10 is the largest value for which value * 10 + d still fits. The
            // scan goes on after an overflow, but the flag keeps the wrapped number from being
            // returned.
            if (value > (UINT64_MAX - d) / 10) overflow = true;
            value = value * 10 + d;
        }
    }
    if (digits == 0) return KELCFG_ERR_KIND;
    if (overflow || value > max) return KELCFG_ERR_FAILED;
    out = value;
    return KEL_OK;
}

KelErr ParseInt16(std::string_view text, std::int16_t& out) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::uint64_t bits = 0;
        const KelErr err = ParseUnsigned(text, 0xFFFF, bits);
        if (err != KEL_OK) return err;
        // Takes the 16 bits as they are: "0xFFFF" becomes -1 and "0x8000" becomes -32768.
        out = static_cast<std::int16_t>(static_cast<std::uint16_t>(bits));
        return KEL_OK;
    }
    std::size_t i = 0;
    while (i < text.size() && kelcfg_text_detail::IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    std::size_t digits = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        // Holding the value at 100000, already out of range, keeps the next multiplication small
        // however many digits follow.
        if (value > 100000) overflow = true, value = 100000;
    }
    if (digits == 0) return KELCFG_ERR_KIND;
    // The sign comes before the range check, so "-32768" passes while "32768" fails.
    if (negative) value = -value;
    if (overflow || value < INT16_MIN || value > INT16_MAX) return KELCFG_ERR_FAILED;
    out = static_cast<std::int16_t>(value);
    return KEL_OK;
}

// There is no error result: an empty or unknown text reads as false.
bool ParseBool(std::string_view text) { return !text.empty() && (text[0] == 'T' || text[0] == 't'); }

std::string BuildKeyLine(std::string_view key, KelCfgKind kind, std::string_view value, bool isDefault) {
    std::string line;
    // The 16 covers "==" (2), the prefix (4), ":" (1) and " #default" (9).
    line.reserve(key.size() + value.size() + 16);
    line.append(key);
    line.append("==");
    line.append(KindPrefix(kind));
    line.push_back(':');
    line.append(value);
    // ParseKeyLine returns everything after the prefix, so on a string the mark would become part
    // of the value. Number scans stop at its blank and ParseBool looks at the first byte only.
    if (isDefault && kind != KELCFG_KIND_STR0 && kind != KELCFG_KIND_KEY0) line.append(kDefaultSuffix);
    return line;
}

KelErr CheckHeader(std::string_view content, std::size_t& headerEnd) {
    if (content.size() < kHeaderText.size() + 1 || content.substr(0, kHeaderText.size()) != kHeaderText)
        return KELCFG_ERR_FAILED;
    // The size check above guarantees this byte. With "\n" there the lines start at offset 23;
    // with "\r\n" the next byte is taken too and they start at 24; "\r\r\n" gives 25.
    std::size_t end = kHeaderText.size() + 1;  // the 23rd byte
    if (content[end - 1] != '\n') {
        if (end < content.size()) {
            const char next = content[end++];
            if (next == '\r' && end < content.size()) ++end;
        }
    }
    headerEnd = end;
    return KEL_OK;
}

// Every byte lands in a text or an end, so joining the lines gives the input back. A closing line
// end adds no empty last line, and an empty text has no lines. The views point into text.
std::vector<Line> SplitLines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t i = start;
        while (i < text.size() && text[i] != '\r' && text[i] != '\n') ++i;
        std::size_t endLen = 0;
        if (i < text.size()) endLen = (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        lines.push_back({text.substr(start, i - start), text.substr(i, endLen)});
        start = i + endLen;
    }
    return lines;
}

bool LineReader::Next(std::string& text, bool& tooLong) {
    text.clear();
    tooLong = false;
    // pending_ can also hold -1, when a CR was the last byte; that ends the reading here, which is
    // why "none" needs the separate -2.
    int c = pending_ != -2 ? pending_ : NextByte();
    pending_ = -2;
    if (c < 0) return false;
    while (c >= 0 && c != '\r' && c != '\n') {
        if (text.size() < kMaxLine) {
            text.push_back(static_cast<char>(c));
        } else {
            // The rest of the line is still consumed, so the next call begins at a real line
            // start.
            tooLong = true;
        }
        c = NextByte();
    }
    if (c == '\r') {
        // Only the next byte tells a lone CR from a CR LF. An LF is swallowed; anything else opens
        // the next line and is kept for the next call.
        const int next = NextByte();
        if (next != '\n') pending_ = next;
    }
    return true;
}

namespace kelcfg_text_detail {

// The next line that a lookup reads (a line over kMaxLine bytes is skipped)
// with its class; false at the end.
bool NextLookupLine(LineReader& reader, std::string& text, LineClass& cls) {
    bool tooLong = false;
    while (reader.Next(text, tooLong)) {
        if (tooLong) continue;
        cls = ClassifyLine(text);
        return true;
    }
    return false;
}

}  // namespace kelcfg_text_detail

// Stops reading as soon as the answer is known; running out of lines leaves the preset
// KELCFG_ERR_NOT_FOUND.
Lookup LookupIn(LineReader& reader, std::string_view section, std::string_view key) {
    Lookup found;
    bool inSection = false;
    std::string text;
    LineClass cls = LineClass::Comment;
    while (kelcfg_text_detail::NextLookupLine(reader, text, cls)) {
        if (cls == LineClass::Section) {
            // The next header ends the search even if it repeats the same path. LookupIndex must
            // keep to this rule for both to answer alike.
            if (inSection) break;
            if (SectionPathOf(text) == section) {
                inSection = true;
                if (key.empty()) {
                    found.result = KEL_OK;
                    found.kind = KELCFG_KIND_KEY0;
                    return found;
                }
            }
        } else if (cls == LineClass::Key && inSection) {
            const KeyLine parsed = ParseKeyLine(text);
            // The stored name is compared as it stands, so a line "Port==UI16:80" does not answer
            // the normalised key "port".
            if (parsed.key == key) {
                found.result = KEL_OK;
                found.kind = parsed.kind;
                found.value.assign(parsed.value);
                return found;
            }
        }
    }
    return found;
}

LookupIndex::LookupIndex(LineReader& reader) {
    Keys* current = nullptr;  // the keys of the section being read, if its header is the first of its path
    std::string text;
    LineClass cls = LineClass::Comment;
    while (kelcfg_text_detail::NextLookupLine(reader, text, cls)) {
        if (cls == LineClass::Section) {
            // For a repeated path try_emplace inserts nothing and current becomes null, so the
            // keys below it are ignored. The pointer stays valid while sections are added, as map
            // nodes do not move.
            const auto [where, first] = sections_.try_emplace(std::string(SectionPathOf(text)));
            current = first ? &where->second : nullptr;
        } else if (cls == LineClass::Key && current != nullptr) {
            const KeyLine parsed = ParseKeyLine(text);
            // Keeps the first line of a repeated key. The strings are copies because the next line
            // overwrites text.
            current->try_emplace(std::string(parsed.key), Value{parsed.kind, std::string(parsed.value)});
        }
    }
}

Lookup LookupIndex::Find(std::string_view section, std::string_view key) const {
    Lookup found;
    const auto where = sections_.find(section);
    if (where == sections_.end()) return found;
    if (key.empty()) {
        found.result = KEL_OK;
        found.kind = KELCFG_KIND_KEY0;
        return found;
    }
    const auto line = where->second.find(key);
    if (line == where->second.end()) return found;
    found.result = KEL_OK;
    found.kind = line->second.kind;
    found.value = line->second.text;
    return found;
}

// Moves lines from in to out until the change is made, then passes the rest through unclassified,
// invalid lines included.
KelErr EditSetKey(std::string& content, std::string_view section, std::string_view key, std::string_view line,
                  bool onlyIfMissing, bool& changed) {
    using kelcfg_text_detail::OwnedLine;
    changed = false;
    std::size_t headerEnd = 0;
    if (CheckHeader(content, headerEnd) != KEL_OK) return KELCFG_ERR_FAILED;
    // A view into content, so content must stay untouched until Join has run.
    const std::string_view header(content.data(), headerEnd);
    std::vector<OwnedLine> in = kelcfg_text_detail::ToOwned(std::string_view(content).substr(headerEnd));
    std::vector<OwnedLine> out;
    out.reserve(in.size() + 1);
    bool inSection = false;
    bool done = false;
    for (std::size_t i = 0; i < in.size(); ++i) {
        OwnedLine& l = in[i];
        if (done || l.text.size() > kMaxLine) {
            out.push_back(std::move(l));
            continue;
        }
        const LineClass cls = ClassifyLine(l.text);
        if (cls == LineClass::Invalid) continue;  // dropped on the way to the change
        if (cls == LineClass::Section) {
            if (inSection) {
                // The section ended without the key, so the new line goes in just before this
                // header, which is pushed below.
                out.push_back({std::string(line), "\r\n"});
                done = true;
            } else if (SectionPathOf(l.text) == section) {
                inSection = true;
            }
        } else if (cls == LineClass::Key && inSection && ParseKeyLine(l.text).key == key) {
            const KeyLine old = ParseKeyLine(l.text);
            // "name==STR0:" counts as having no value and is replaced; "name==UI08:5" stays. Lines
            // dropped so far are missing only from out, so content is still whole.
            if (onlyIfMissing && !(old.kind == KELCFG_KIND_STR0 && old.value.empty())) return KEL_OK;
            out.push_back({std::string(line), "\r\n"});
            done = true;
            continue;
        }
        out.push_back(std::move(l));
    }
    if (!done) {
        // With the section found, it was the last one and the key belongs at the end of the text.
        if (!inSection) return KELCFG_ERR_NOT_FOUND;
        kelcfg_text_detail::AppendLine(out, std::string(line));
    }
    content = kelcfg_text_detail::Join(header, out);
    changed = true;
    return KEL_OK;
}

KelErr EditAddSections(std::string& content, std::string_view section, bool& changed) {
    using kelcfg_text_detail::OwnedLine;
    changed = false;
    std::size_t headerEnd = 0;
    if (CheckHeader(content, headerEnd) != KEL_OK) return KELCFG_ERR_FAILED;
    const std::string header = content.substr(0, headerEnd);
    std::vector<OwnedLine> lines = kelcfg_text_detail::ToOwned(std::string_view(content).substr(headerEnd));
    // Each "/" closes one path: "a/b/c/" is handled as "a/", "a/b/" and "a/b/c/", parents first. A
    // section without "/" adds nothing.
    for (std::size_t slash = section.find('/'); slash != std::string_view::npos;
         slash = section.find('/', slash + 1)) {
        const std::string_view path = section.substr(0, slash + 1);
        bool present = false;
        // The line count stands for "no place found yet" and, if it stays so, means appending.
        std::size_t insertAt = lines.size();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!kelcfg_text_detail::IsSectionLine(lines[i])) continue;
            const std::string_view existing = SectionPathOf(lines[i].text);
            if (existing == path) {
                present = true;
                break;
            }
            // Takes the first header that does not sort before the path: between "(a/)" and
            // "(c/)", "b/" compares -1 and then 1, so it goes before "(c/)". The scan continues,
            // since the path itself may still follow further down.
            if (insertAt == lines.size() && kelcfg_text_detail::ComparePrefix(existing, path) >= 0)
                insertAt = i;
        }
        if (present) continue;
        std::string text = "(" + std::string(path) + ")";
        if (insertAt == lines.size()) {
            kelcfg_text_detail::AppendLine(lines, std::move(text));
        } else {
            // Inserting right before a header leaves the keys of the section above with their own
            // header.
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt),
                         OwnedLine{std::move(text), "\r\n"});
        }
        changed = true;
    }
    if (changed) content = kelcfg_text_detail::Join(header, lines);
    return KEL_OK;
}

}  // namespace kelcfg
