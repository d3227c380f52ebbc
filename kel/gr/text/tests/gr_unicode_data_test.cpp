// Bidirectional reordering, Arabic joining and what text output prints
// against the Unicode Consortium's character data (Debian's unicode-data in
// /usr/share/unicode): every case of BidiTest.txt without isolates in both
// paragraph directions the text output offers, BidiMirroring.txt's pairs,
// every 2- and 3-letter word of the letters that have presentation forms
// (and every pair of them around a joiner) against ArabicShaping.txt's
// joining types and UnicodeData.txt's forms, the default ignorable code
// points of DerivedCoreProperties.txt (which print nothing and take no
// place) and the combining marks of UnicodeData.txt (which take no column).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kel/font/font.h"
#include "kel/font/tests/font_test_util.h"
#include "kel/gr/gr.h"
#include "kel/gr/tests/gr_test_canvas.h"
#include "kel/gr/text/gr_text.h"
#include "kel/gr/text/gr_text_ignorable.h"
#include "kel/str/str.h"

namespace {

constexpr const char* kUnicodeDir = "/usr/share/unicode/";

// The whole of one file of the character data.
::testing::AssertionResult ReadUnicodeFile(const char* name, std::string* out) {
    std::ifstream in(std::string(kUnicodeDir) + name, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || text.str().empty())
        return ::testing::AssertionFailure() << kUnicodeDir << name
                                             << " cannot be read: the tests need the Debian package unicode-data";
    *out = text.str();
    return ::testing::AssertionSuccess();
}

// Calls f with every line of text (without its line end).
template <class F>
void ForEachLine(const std::string& text, F f) {
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
}

// Calls f with each word of s (words are split at blanks and tabs).
template <class F>
void ForEachWord(std::string_view s, F f) {
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end) {
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        const char* start = p;
        while (p < end && *p != ' ' && *p != '\t') ++p;
        if (p > start) f(std::string_view(start, static_cast<std::size_t>(p - start)));
    }
}

// A number of the data in base 10 or 16.
int Int(std::string_view s, int base = 10) {
    int v = 0;
    for (char c : s) v = v * base + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    return v;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::uint32_t Hex(std::string_view s) { return static_cast<std::uint32_t>(Int(Trim(s), 16)); }

std::string U(std::uint32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04X", c);
    return buf;
}
std::string Us(const std::vector<std::uint32_t>& cs) {
    std::string s;
    for (std::uint32_t c : cs) s += (s.empty() ? "" : " ") + U(c);
    return s;
}

// ---------------------------------------------------------------------------
// BidiTest.txt

// Each class of the data with a code point that GrBidiClass gives it.
struct ClassCode {
    std::string_view name;
    std::uint8_t cls;
    std::uint32_t code;
};
constexpr ClassCode kClassCodes[] = {
    {"L", GR_BIDI_L, 'a'},         {"R", GR_BIDI_R, 0x05D0},      {"AL", GR_BIDI_AL, 0x0627},
    {"EN", GR_BIDI_EN, '1'},       {"ES", GR_BIDI_ES, '/'},       {"ET", GR_BIDI_ET, '#'},
    {"AN", GR_BIDI_AN, 0x0660},    {"CS", GR_BIDI_CS, ','},       {"NSM", GR_BIDI_NSM, 0x0300},
    {"BN", GR_BIDI_BN, 0x007F},    {"B", GR_BIDI_B, 0x0085},      {"S", GR_BIDI_S, 0x0009},
    {"WS", GR_BIDI_WS, ' '},       {"ON", GR_BIDI_ON, '!'},       {"LRE", GR_BIDI_LRE, 0x202A},
    {"RLE", GR_BIDI_RLE, 0x202B},  {"PDF", GR_BIDI_PDF, 0x202C},  {"LRO", GR_BIDI_LRO, 0x202D},
    {"RLO", GR_BIDI_RLO, 0x202E},
};
// The classes by name: an index into kClassCodes (-1 for none) for each name
// of up to three capitals.
class ClassNames {
public:
    ClassNames() {
        index_.fill(-1);
        for (std::size_t i = 0; i < std::size(kClassCodes); ++i) index_[Key(kClassCodes[i].name)] = static_cast<int>(i);
    }
    const ClassCode* Find(std::string_view name) const {
        if (name.empty() || name.size() > 3) return nullptr;
        for (char c : name)
            if (c < 'A' || c > 'Z') return nullptr;
        const int i = index_[Key(name)];
        return i < 0 ? nullptr : &kClassCodes[i];
    }

private:
    static std::size_t Key(std::string_view name) {
        std::size_t key = 0;
        for (char c : name) key = key * 32 + static_cast<std::size_t>(c - '@');
        return key;
    }
    std::array<int, 32 * 32 * 32> index_;
};
// The classes that the explicit step removes: they have no level and no place.
bool Removed(std::uint8_t cls) {
    return cls == GR_BIDI_BN || cls == GR_BIDI_LRE || cls == GR_BIDI_RLE || cls == GR_BIDI_LRO ||
           cls == GR_BIDI_RLO || cls == GR_BIDI_PDF;
}

// Whether the explicit codes of a case raise a level beyond the system's
// limit of 61 (the data allows up to 125).
bool DeeperThanTheLimit(const std::vector<std::uint8_t>& classes) {
    std::vector<int> stack{0};
    int overflow = 0;
    for (std::uint8_t c : classes) {
        if (c == GR_BIDI_RLE || c == GR_BIDI_RLO || c == GR_BIDI_LRE || c == GR_BIDI_LRO) {
            const int level = stack.back();
            const int next = (c == GR_BIDI_RLE || c == GR_BIDI_RLO) ? ((level + 1) | 1) : ((level + 2) & ~1);
            if (next > GR_BIDI_MAX_LEVEL && next <= 125 && overflow == 0) return true;
            if (next <= 125 && overflow == 0) stack.push_back(next);
            else ++overflow;
        } else if (c == GR_BIDI_PDF) {
            if (overflow > 0) --overflow;
            else if (stack.size() > 1) stack.pop_back();
        }
    }
    return false;
}

// The limits the system keeps on purpose, with the cases of the data they take:
// - No paragraph forced left-to-right: a paragraph is right-to-left by text
//   flag 0x10 or takes its direction from its first strong letter, so every
//   case's forced left-to-right run is left out.
// - Explicit levels end at 61 (the data's algorithm goes on to 125): the
//   cases whose embeddings go deeper, in each direction.
// - The class table's own choices ('+' and '-' are ET, '/' is ES, U+0604,
//   U+0605 and U+065F are AL, the Thai marks L, the substituted digits
//   U+FFB0..U+FFB9 EN, the scripts the table does not list ON) take no case:
//   each class of the data is given by a code point that has it.
constexpr int kForcedLeftToRightCases = 117366;
constexpr int kCasesBeyondTheDepthLimit = 2;

struct DirectionCounts {
    DirectionCounts(const char* n, std::uint16_t f, int b) : name(n), flags(f), bit(b) {}
    const char* name;
    std::uint16_t flags;
    int bit;  // the direction's bit in the data's bit sets
    int cases = 0, passed = 0, beyondDepth = 0;
    std::vector<std::string> otherFailures;  // the first few
    int otherCount = 0;
};

TEST(GrUnicodeDataTest, BidiTestCasesWithoutIsolates) {
    for (const ClassCode& c : kClassCodes) ASSERT_EQ(GrBidiClass(c.code), c.cls) << c.name;
    std::string data;
    ASSERT_TRUE(ReadUnicodeFile("BidiTest.txt", &data));
    const ClassNames names;
    DirectionCounts dirs[] = {{"automatic", 0, 1}, {"right-to-left", GR_TXF_RTL_BASE, 4}};
    int forcedLeftToRight = 0, withIsolates = 0;
    std::vector<int> levels;  // per input position; -1: none (removed)
    std::vector<int> reorder;
    std::vector<std::uint8_t> classes;
    std::vector<std::uint32_t> text, work;
    std::vector<int> positions, order;
    std::vector<std::uint8_t> outLevels;
    ForEachLine(data, [&](std::string_view line) {
        if (line.empty() || line[0] == '#') return;
        if (line.rfind("@Levels:", 0) == 0) {
            levels.clear();
            ForEachWord(line.substr(8), [&](std::string_view w) { levels.push_back(w == "x" ? -1 : Int(w)); });
            return;
        }
        if (line.rfind("@Reorder:", 0) == 0) {
            reorder.clear();
            ForEachWord(line.substr(9), [&](std::string_view w) { reorder.push_back(Int(w)); });
            return;
        }
        if (line[0] == '@') return;
        const std::size_t semi = line.find(';');
        if (semi == std::string_view::npos) return;
        const int bits = static_cast<int>(Hex(line.substr(semi + 1)));
        // Only the names of the isolate classes (LRI, RLI, FSI, PDI) hold an I.
        if (line.substr(0, semi).find('I') != std::string_view::npos) {
            ++withIsolates;
            return;
        }
        classes.clear();
        text.clear();
        ForEachWord(line.substr(0, semi), [&](std::string_view w) {
            const ClassCode* c = names.Find(w);
            ASSERT_NE(c, nullptr) << w;
            classes.push_back(c->cls);
            text.push_back(c->code);
        });
        if (bits & 2) ++forcedLeftToRight;
        const int n = static_cast<int>(text.size());
        ASSERT_EQ(static_cast<int>(levels.size()), n) << line;
        for (DirectionCounts& d : dirs) {
            if (!(bits & d.bit)) continue;
            ++d.cases;
            work = text;
            positions.assign(static_cast<std::size_t>(n), -1);
            outLevels.assign(static_cast<std::size_t>(n), 0);
            ASSERT_EQ(GrBidiReorder(d.flags, work.data(), n, positions.data(), outLevels.data(), nullptr), 0);
            bool ok = true;
            order.clear();
            for (int v = 0; v < n; ++v) {
                const int logical = positions[static_cast<std::size_t>(v)];
                if (Removed(classes[static_cast<std::size_t>(logical)])) continue;
                order.push_back(logical);
                if (levels[static_cast<std::size_t>(logical)] != outLevels[static_cast<std::size_t>(v)]) ok = false;
            }
            if (order != reorder) ok = false;
            if (ok) {
                ++d.passed;
            } else if (DeeperThanTheLimit(classes)) {
                ++d.beyondDepth;
            } else {
                ++d.otherCount;
                if (d.otherFailures.size() < 10) d.otherFailures.emplace_back(line);
            }
        }
    });
    for (const DirectionCounts& d : dirs) {
        std::printf("BidiTest.txt %s: %d of %d cases right; beyond the depth limit of %d: %d; other: %d\n", d.name,
                    d.passed, d.cases, GR_BIDI_MAX_LEVEL, d.beyondDepth, d.otherCount);
        std::string examples;
        for (const std::string& f : d.otherFailures) examples += "\n  " + f;
        EXPECT_EQ(d.otherCount, 0) << d.name << examples;
        EXPECT_EQ(d.beyondDepth, kCasesBeyondTheDepthLimit) << d.name;
        EXPECT_EQ(d.passed + d.beyondDepth, d.cases) << d.name;
    }
    EXPECT_EQ(forcedLeftToRight, kForcedLeftToRightCases);
    std::printf("BidiTest.txt: %d cases with isolates and %d forced left-to-right ones not run\n", withIsolates,
                forcedLeftToRight);
}

// ---------------------------------------------------------------------------
// BidiMirroring.txt

// A character alone at an odd level (a right-to-left paragraph of one
// neutral) is mirrored to its partner: the system mirrors the eight ASCII
// brackets of the data, each to the partner the data gives, and leaves every
// other character as it is.
TEST(GrUnicodeDataTest, MirroredCharactersAreTheDataPairs) {
    std::string data;
    ASSERT_TRUE(ReadUnicodeFile("BidiMirroring.txt", &data));
    std::vector<std::uint32_t> partner(0x10000, 0);
    int pairs = 0;
    ForEachLine(data, [&](std::string_view line) {
        line = line.substr(0, line.find('#'));
        const std::size_t semi = line.find(';');
        if (semi == std::string_view::npos) return;
        const std::uint32_t c = Hex(line.substr(0, semi));
        if (c < partner.size()) partner[c] = Hex(line.substr(semi + 1));
        ++pairs;
    });
    ASSERT_GT(pairs, 8);
    int mirrored = 0;
    for (std::uint32_t c = 0; c < 0x10000; ++c) {
        std::uint32_t text = c;
        std::uint8_t level = 0;
        ASSERT_EQ(GrBidiReorder(GR_TXF_RTL_BASE, &text, 1, nullptr, &level, nullptr), 0);
        if (c < 0x80 && partner[c] != 0) {
            EXPECT_EQ(text, partner[c]) << "U+" << U(c) << " at level " << int(level);
        }
        if (text == c) continue;
        ++mirrored;
        EXPECT_EQ(text, partner[c]) << "U+" << U(c) << " mirrored to U+" << U(text);
    }
    // The system keeps to the ASCII pairs: the data's other pairs stay as they are.
    EXPECT_EQ(mirrored, 8);
    std::printf("BidiMirroring.txt: %d of %d characters mirrored\n", mirrored, pairs);
}

// ---------------------------------------------------------------------------
// ArabicShaping.txt and UnicodeData.txt

constexpr std::uint32_t kLam = 0x0644;
enum Form { kIsolated, kInitial, kMedial, kFinal };

struct ArabicData {
    // Joining type ('D', 'R', 'C', 'U', ...) of U+0600..U+06FF; 'U' where unlisted.
    std::array<char, 256> joining;
    // The joining types the file gives characters outside the block.
    std::map<std::uint32_t, char> otherJoining;
    // Presentation forms of the letters of U+0600..U+06FF (0: none), by Form.
    std::array<std::array<std::uint32_t, 4>, 256> forms{};
    std::vector<std::uint32_t> letters;  // the letters that have a form
    // The LAM-ALEF ligatures (U+FEF5..U+FEFC): the alef, its isolated and its
    // final ligature.
    std::vector<std::array<std::uint32_t, 3>> lamAlef;

    char Joining(std::uint32_t c) const {
        if (c >= 0x0600 && c <= 0x06FF) return joining[c - 0x0600];
        const auto other = otherJoining.find(c);
        return other != otherJoining.end() ? other->second : 'U';
    }
    // Whether a letter joins the one after it, and the one before it.
    bool JoinsNext(std::uint32_t c) const { return Joining(c) == 'D' || Joining(c) == 'C' || Joining(c) == 'L'; }
    bool JoinsPrevious(std::uint32_t c) const { return Joining(c) == 'D' || Joining(c) == 'C' || Joining(c) == 'R'; }
    const std::array<std::uint32_t, 3>* LamAlefOf(std::uint32_t alef) const {
        for (const auto& l : lamAlef)
            if (l[0] == alef) return &l;
        return nullptr;
    }
};

::testing::AssertionResult ReadArabicData(ArabicData* a) {
    std::string shaping, unicode;
    if (auto r = ReadUnicodeFile("ArabicShaping.txt", &shaping); !r) return r;
    if (auto r = ReadUnicodeFile("UnicodeData.txt", &unicode); !r) return r;
    a->joining.fill('U');
    ForEachLine(shaping, [&](std::string_view line) {
        line = line.substr(0, line.find('#'));
        const std::size_t f1 = line.find(';');
        const std::size_t f2 = f1 == std::string_view::npos ? f1 : line.find(';', f1 + 1);
        if (f2 == std::string_view::npos) return;
        const std::uint32_t c = Hex(line.substr(0, f1));
        const std::string_view type = Trim(line.substr(f2 + 1, line.find(';', f2 + 1) - f2 - 1));
        if (type.empty()) return;
        if (c >= 0x0600 && c <= 0x06FF) a->joining[c - 0x0600] = type[0];
        else a->otherJoining[c] = type[0];
    });
    ForEachLine(unicode, [&](std::string_view line) {
        const std::size_t f1 = line.find(';');
        if (f1 == std::string_view::npos) return;
        const std::uint32_t form = Hex(line.substr(0, f1));
        if (!((form >= 0xFB50 && form <= 0xFDFF) || (form >= 0xFE70 && form <= 0xFEFF))) return;
        std::size_t f = f1;
        for (int field = 1; field < 5 && f != std::string_view::npos; ++field) f = line.find(';', f + 1);
        if (f == std::string_view::npos) return;
        const std::string_view decomposition = line.substr(f + 1, line.find(';', f + 1) - f - 1);
        std::vector<std::string_view> parts;
        ForEachWord(decomposition, [&](std::string_view w) { parts.push_back(w); });
        if (parts.size() < 2) return;
        static constexpr std::string_view kTags[] = {"<isolated>", "<initial>", "<medial>", "<final>"};
        const auto* tag = std::find(std::begin(kTags), std::end(kTags), parts[0]);
        if (tag == std::end(kTags)) return;
        const Form kind = static_cast<Form>(tag - std::begin(kTags));
        const std::uint32_t first = Hex(parts[1]);
        if (parts.size() == 2 && first >= 0x0600 && first <= 0x06FF) {
            a->forms[first - 0x0600][kind] = form;
        } else if (parts.size() == 3 && first == kLam && form >= 0xFE70 && (kind == kIsolated || kind == kFinal)) {
            const std::uint32_t alef = Hex(parts[2]);
            auto l = std::find_if(a->lamAlef.begin(), a->lamAlef.end(), [&](const auto& x) { return x[0] == alef; });
            if (l == a->lamAlef.end()) l = a->lamAlef.insert(l, {alef, 0, 0});
            (*l)[kind == kIsolated ? 1 : 2] = form;
        }
    });
    for (std::uint32_t c = 0x0600; c <= 0x06FF; ++c)
        for (std::uint32_t f : a->forms[c - 0x0600])
            if (f != 0) {
                a->letters.push_back(c);
                break;
            }
    if (a->letters.empty() || a->lamAlef.empty()) return ::testing::AssertionFailure() << "no Arabic forms read";
    return ::testing::AssertionSuccess();
}

// Words of up to three letters, in logical order.
struct Word {
    std::array<std::uint32_t, 3> c{};
    int n = 0;
    bool operator==(const Word& o) const { return n == o.n && c == o.c; }
    std::string Text() const { return Us(std::vector<std::uint32_t>(c.begin(), c.begin() + n)); }
};

// What a word (in logical order) looks like shaped, in visual order: each
// letter in the form its joining type and its neighbours' give it (the
// letter itself when isolated or when it has no such presentation form), a
// LAM with an alef after it as their ligature (nothing in the alef's place),
// isolated or final by whether the letter before the LAM joins it.
Word ShapedVisual(const ArabicData& a, const Word& word) {
    const int n = word.n;
    Word shaped = word;
    for (int j = 0; j < n; ++j) {
        const std::uint32_t c = word.c[static_cast<std::size_t>(j)];
        const bool joinsPrevious = j > 0 && a.JoinsNext(word.c[static_cast<std::size_t>(j - 1)]) && a.JoinsPrevious(c);
        const bool joinsNext = j + 1 < n && a.JoinsNext(c) && a.JoinsPrevious(word.c[static_cast<std::size_t>(j + 1)]);
        const auto* ligature = c == kLam && j + 1 < n ? a.LamAlefOf(word.c[static_cast<std::size_t>(j + 1)]) : nullptr;
        if (ligature != nullptr) {
            shaped.c[static_cast<std::size_t>(j)] = (*ligature)[joinsPrevious ? 2 : 1];
            shaped.c[static_cast<std::size_t>(++j)] = GR_ARABIC_NOTHING;
            continue;
        }
        const Form form = joinsPrevious && joinsNext ? kMedial : joinsPrevious ? kFinal : joinsNext ? kInitial : kIsolated;
        const std::uint32_t f = c >= 0x0600 && c <= 0x06FF ? a.forms[c - 0x0600][form] : 0;
        if (form != kIsolated && f != 0) shaped.c[static_cast<std::size_t>(j)] = f;
    }
    std::reverse(shaped.c.begin(), shaped.c.begin() + n);
    return shaped;
}

struct WordCounts {
    int words = 0, right = 0;
    std::vector<std::string> wrong;  // the first few

    void Check(const ArabicData& a, const Word& word) {
        ++words;
        Word line = word;
        std::reverse(line.c.begin(), line.c.begin() + line.n);
        GrArabicShapeLine(line.c.data(), line.n, nullptr, nullptr);
        const Word want = ShapedVisual(a, word);
        if (line == want) ++right;
        else if (wrong.size() < 12) wrong.push_back(word.Text() + ": " + line.Text() + ", want " + want.Text());
    }
    std::string Wrong() const {
        std::string s;
        for (const std::string& w : wrong) s += "\n  " + w;
        return s;
    }
};

TEST(GrUnicodeDataTest, ArabicWordsJoinAsTheirJoiningTypesSay) {
    ArabicData a;
    ASSERT_TRUE(ReadArabicData(&a));
    // Every word of two and three letters that have presentation forms.
    WordCounts words;
    for (std::uint32_t x : a.letters)
        for (std::uint32_t y : a.letters) {
            words.Check(a, {{x, y, 0}, 2});
            for (std::uint32_t z : a.letters) words.Check(a, {{x, y, z}, 3});
        }
    std::printf("Arabic words of %zu letters: %d of %d right\n", a.letters.size(), words.right, words.words);
    EXPECT_EQ(words.right, words.words) << words.Wrong();
    // LAM-ALEF after every code point of the block: a ligature for each alef,
    // final where the character before the LAM joins it.
    WordCounts ligatures;
    for (std::uint32_t c = 0x0600; c <= 0x06FF; ++c)
        for (const auto& l : a.lamAlef) ligatures.Check(a, {{c, kLam, l[0]}, 3});
    std::printf("LAM-ALEF after U+0600..U+06FF: %d of %d right\n", ligatures.right, ligatures.words);
    EXPECT_EQ(ligatures.right, ligatures.words) << ligatures.Wrong();
    EXPECT_EQ(a.lamAlef.size(), 4u);
}

// ZERO WIDTH JOINER and ZERO WIDTH NON-JOINER between every two letters
// join or part them as their joining types in the file say (join-causing
// and non-joining); a LAM and an alef with either between them keep their
// own forms (no ligature forms across a joiner).
TEST(GrUnicodeDataTest, JoinersJoinAsTheirJoiningTypesSay) {
    ArabicData a;
    ASSERT_TRUE(ReadArabicData(&a));
    constexpr std::uint32_t kJoiners[] = {0x200D, 0x200C};
    EXPECT_EQ(a.Joining(0x200D), 'C');
    EXPECT_EQ(a.Joining(0x200C), 'U');
    WordCounts words;
    for (std::uint32_t joiner : kJoiners)
        for (std::uint32_t x : a.letters)
            for (std::uint32_t y : a.letters) words.Check(a, {{x, joiner, y}, 3});
    std::printf("Arabic letters around a joiner: %d of %d right\n", words.right, words.words);
    EXPECT_EQ(words.right, words.words) << words.Wrong();
}

// The joining classes of the letters and their forms (which set the advance
// of a letter in a right-to-left line): 1 the letter, 2 initial, 3 medial,
// 4 final; the ligatures are letters with a final form.
TEST(GrUnicodeDataTest, JoiningClassesOfEveryForm) {
    ArabicData a;
    ASSERT_TRUE(ReadArabicData(&a));
    for (std::uint32_t c : a.letters) {
        const auto& f = a.forms[c - 0x0600];
        const bool joins = f[kInitial] || f[kMedial] || f[kFinal];
        EXPECT_EQ(GrArabicJoinClass(c), joins ? 1 : 0) << U(c);
        EXPECT_EQ(GrArabicJoinClass(f[kIsolated]), 0) << U(c);
        for (int form : {kInitial, kMedial, kFinal})
            if (f[form]) {
                EXPECT_EQ(GrArabicJoinClass(f[form]), form + 1) << U(c) << " form " << form;
            }
    }
    for (const auto& l : a.lamAlef) {
        EXPECT_EQ(GrArabicJoinClass(l[1]), 1) << U(l[1]);
        EXPECT_EQ(GrArabicJoinClass(l[2]), 4) << U(l[2]);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// DerivedCoreProperties.txt and UnicodeData.txt: what prints nothing, and
// what takes no column.

namespace {

// The code points a property file gives a property ("lo..hi ; Property"),
// as ranges in ascending order with neighbouring ones merged.
std::vector<grtext::CodeRange> PropertyRanges(const std::string& data, std::string_view property) {
    std::vector<grtext::CodeRange> ranges;
    ForEachLine(data, [&](std::string_view line) {
        line = line.substr(0, line.find('#'));
        const std::size_t semi = line.find(';');
        if (semi == std::string_view::npos || Trim(line.substr(semi + 1)) != property) return;
        const std::string_view codes = Trim(line.substr(0, semi));
        const std::size_t dots = codes.find("..");
        const std::uint32_t lo = Hex(codes.substr(0, dots));
        const std::uint32_t hi = dots == std::string_view::npos ? lo : Hex(codes.substr(dots + 2));
        if (!ranges.empty() && ranges.back().hi + 1 == lo) ranges.back().hi = hi;
        else ranges.push_back({lo, hi});
    });
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.lo < b.lo; });
    return ranges;
}

// gr_text_ignorable.h as it is written from the ranges.
std::string IgnorableHeader(const std::vector<grtext::CodeRange>& ranges, std::string_view version) {
    std::string out = "// Written from DerivedCoreProperties.txt (Unicode " + std::string(version) +
                      ") by kel_gr_text_tests\n"
                      "// with KOV_UPDATE_GOLDEN set (GrUnicodeTextTest.DefaultIgnorablesPrintNothing,\n"
                      "// which checks it against the file on every run): do not edit by hand.\n"
                      "#pragma once\n\n#include <cstdint>\n\nnamespace grtext {\n\n"
                      "// A range of code points, both ends included.\n"
                      "struct CodeRange {\n    std::uint32_t lo, hi;\n};\n\n"
                      "// Default_Ignorable_Code_Point: the characters text output prints as\n"
                      "// nothing, ranges in ascending order, neighbouring ones merged.\n"
                      "inline constexpr CodeRange kDefaultIgnorable[] = {\n";
    std::string line;
    for (const auto& r : ranges) {
        char item[32];
        std::snprintf(item, sizeof item, "{0x%04X, 0x%04X},", r.lo, r.hi);
        if (line.size() + 1 + std::strlen(item) > 116) {
            out += line + "\n";
            line.clear();
        }
        line += std::string(line.empty() ? "    " : " ") + item;
    }
    return out + line + "\n};\n\n}  // namespace grtext\n";
}

// The version a data file names in its first line ("# Name-15.0.0.txt").
std::string DataVersion(const std::string& data, std::string_view name) {
    const std::size_t at = data.find(std::string(name) + "-");
    if (at == std::string::npos) return "?";
    const std::size_t from = at + name.size() + 1;
    return data.substr(from, data.find(".txt", from) - from);
}

std::string Utf8(std::uint32_t c) {
    char bytes[8];
    return std::string(bytes, static_cast<std::size_t>(StrChrPutUtf8(bytes, c)));
}

constexpr std::uint16_t kBuiltinFonts[] = {FONT_ID_2807, FONT_ID_3C07, FONT_ID_3C09, FONT_ID_3C0F, FONT_ID_3C12,
                                           FONT_ID_3C13, FONT_ID_5007, FONT_ID_5009, FONT_ID_500A, FONT_ID_500C,
                                           FONT_ID_500E, FONT_ID_500F, FONT_ID_5013, FONT_ID_5017, FONT_ID_501B,
                                           FONT_ID_541B, FONT_ID_581B};
static_assert(std::size(kBuiltinFonts) == FONT_BUILTIN_COUNT);

// The lines a text is checked on: plain, in columns of a fixed pitch, bold,
// and right to left with Arabic shaping.
struct LineKind {
    const char* name;
    std::uint8_t pitch;
    std::uint16_t style, flags;
};
constexpr LineKind kLineKinds[] = {{"plain", 0, 0, 0},
                                   {"columns", 12, 0, 0},
                                   {"bold", 0, GR_TXS_BOLD, 0},
                                   {"right to left", 0, 0, GR_TXF_RIGHT_TO_LEFT}};

class GrUnicodeTextTest : public fonttest::FontFixture {
protected:
    void SetUp() override {
        fonttest::FontFixture::SetUp();
        ASSERT_EQ(GrInit(), 0);
        ASSERT_EQ(FontInstallBuiltin(), 0);
    }
    void TearDown() override {
        FontGlyphSourceFreeAll();
        fonttest::FontFixture::TearDown();
    }
};

// A canvas whose port is set up for one font and kind of line.
struct Line : grtest::Canvas {
    Line(std::uint16_t font, const LineKind& kind) : grtest::Canvas(200, 80, "unicode") {
        GrFontSet(&port, font);
        port.txParam.txPitch = kind.pitch;
        port.txParam.txStyle = kind.style;
        port.txParam.txFlags = kind.flags;
    }
    // The width of a text, and what drawing it leaves (its pixels and where
    // the pen stands after it).
    int Width(const std::string& text) {
        std::int16_t w = -1;
        EXPECT_EQ(GrTextWidth(&port, static_cast<int>(text.size()), text.c_str(), &w), 0);
        return w;
    }
    std::pair<std::vector<bool>, int> Drawn(const std::string& text) {
        Clear();
        GrMoveTo(&port, (port.txParam.txFlags & GR_TXF_MIRROR) ? 190 : 10, 50);
        EXPECT_EQ(GrText(&port, static_cast<int>(text.size()), text.c_str()), 0);
        return {Pixels(), port.pnInfo.pnLoc.x};
    }
};

// Every default ignorable code point of DerivedCoreProperties.txt prints
// nothing and takes no place, in every built-in font (and one that renders
// the codes it lacks from a TrueType face) on every kind of line: "a", the
// character and "b" measure and draw as "ab". The table text output keeps is
// the file's (KOV_UPDATE_GOLDEN=1 writes it from the file), and the code
// points beside each of its ranges do print.
TEST_F(GrUnicodeTextTest, DefaultIgnorablesPrintNothing) {
    std::string data;
    ASSERT_TRUE(ReadUnicodeFile("DerivedCoreProperties.txt", &data));
    const std::vector<grtext::CodeRange> ranges = PropertyRanges(data, "Default_Ignorable_Code_Point");
    ASSERT_FALSE(ranges.empty());
    const std::string header = IgnorableHeader(ranges, DataVersion(data, "DerivedCoreProperties"));
    if (std::getenv("KOV_UPDATE_GOLDEN")) {
        const char* src = std::getenv("KOV_SOURCE_DIR");
        const std::string path = std::string(src ? src : ".") + "/kel/gr/text/gr_text_ignorable.h";
        std::ofstream(path, std::ios::binary) << header;
    }
    const std::vector<grtext::CodeRange> table(std::begin(grtext::kDefaultIgnorable), std::end(grtext::kDefaultIgnorable));
    const auto same = [](const grtext::CodeRange& a, const grtext::CodeRange& b) { return a.lo == b.lo && a.hi == b.hi; };
    ASSERT_TRUE(std::equal(table.begin(), table.end(), ranges.begin(), ranges.end(), same))
        << "gr_text_ignorable.h is not the file's (KOV_UPDATE_GOLDEN=1 writes it); it should read:\n"
        << header;
    std::vector<std::uint32_t> ignorable;
    for (const auto& r : ranges)
        for (std::uint32_t c = r.lo; c <= r.hi; ++c) ignorable.push_back(c);
    std::string all = "a";
    for (std::uint32_t c : ignorable) all += Utf8(c);
    all += "b";
    std::printf("Default_Ignorable_Code_Point: %zu code points in %zu ranges\n", ignorable.size(), ranges.size());
    // The table's ends: the code point before and after each range prints
    // (a glyph, a mark's ink, or the stand-in of a character the font lacks).
    {
        Line line(FONT_ID_DEFAULT, kLineKinds[0]);
        const auto plain = line.Drawn("ab");
        for (const auto& r : ranges)
            for (const std::uint32_t c : {r.lo - 1, r.hi + 1}) {
                if (c < 0x20 || std::binary_search(ignorable.begin(), ignorable.end(), c)) continue;
                const std::string text = "a" + Utf8(c) + "b";
                EXPECT_TRUE(line.Width(text) != line.Width("ab") || line.Drawn(text) != plain) << "U+" << U(c);
            }
    }
    // The default font renders the codes it lacks from DejaVu Sans as well,
    // as the print engine's fonts do.
    ASSERT_EQ(FontGlyphSourceSet(FONT_ID_DEFAULT, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, 0, true), 0);
    for (std::uint16_t font : kBuiltinFonts)
        for (const LineKind& kind : kLineKinds) {
            SCOPED_TRACE(testing::Message() << std::hex << font << std::dec << " " << kind.name);
            Line line(font, kind);
            const int ab = line.Width("ab");
            ASSERT_GT(ab, 0);
            std::string wide;
            for (std::uint32_t c : ignorable)
                if (line.Width("a" + Utf8(c) + "b") != ab && wide.size() < 80) wide += " U+" + U(c);
            EXPECT_EQ(wide, "") << "these take room";
            const auto plain = line.Drawn("ab");
            const auto drawn = line.Drawn(all);
            EXPECT_EQ(drawn.first, plain.first) << "the ignorables print something";
            EXPECT_EQ(drawn.second, plain.second) << "the ignorables move the pen";
        }
}

// Every combining mark of UnicodeData.txt (general category Mn or Me)
// takes no column on a line of a fixed pitch, also in a font that gives its
// marks an advance (as a monospaced font made from a TrueType face may), and
// every other character the default font has (the ignorables aside) takes
// one or two; the characters of U+0600..U+06FF and U+FB00..U+FEFC keep
// their own advances.
TEST_F(GrUnicodeTextTest, CombiningMarksTakeNoColumn) {
    std::string data;
    ASSERT_TRUE(ReadUnicodeFile("UnicodeData.txt", &data));
    const auto arabic = [](std::uint32_t c) { return (c >= 0x0600 && c <= 0x06FF) || (c >= 0xFB00 && c <= 0xFEFC); };
    const auto ignorable = [](std::uint32_t c) {
        for (const auto& r : grtext::kDefaultIgnorable)
            if (c >= r.lo && c <= r.hi) return true;
        return false;
    };
    std::vector<std::uint32_t> marks, others;
    ForEachLine(data, [&](std::string_view line) {
        const std::size_t f1 = line.find(';');
        const std::size_t f2 = f1 == std::string_view::npos ? f1 : line.find(';', f1 + 1);
        if (f2 == std::string_view::npos || line.find("First>") != std::string_view::npos) return;
        const std::uint32_t c = Hex(line.substr(0, f1));
        if (arabic(c) || ignorable(c)) return;
        const std::string_view category = line.substr(f2 + 1, 2);
        if (category == "Mn" || category == "Me") marks.push_back(c);
        else if (category[0] != 'C' && category != "Zl" && category != "Zp") others.push_back(c);
    });
    ASSERT_GT(marks.size(), 1000u);
    // A font with a block of an advance for 'a' and for every mark of the
    // basic plane (the font format's codes).
    constexpr std::uint16_t kMarksFont = 0x0133;
    std::vector<fonttest::Glyph> glyphs{fonttest::Block('a', 5, 9, 6)};
    for (std::uint32_t c : marks)
        if (c < 0x10000) glyphs.push_back(fonttest::Block(c, 4, 3, 6));
    const std::vector<std::uint8_t> font = fonttest::MakeFont(glyphs, kMarksFont, "marks", "Marks");
    ASSERT_EQ(FontInstall(kMarksFont, 0, "marks", font.data(), static_cast<std::uint32_t>(font.size())), 0);
    const int pitch = kLineKinds[1].pitch;
    std::string wrong;
    for (const std::uint16_t id : {kMarksFont, FONT_ID_DEFAULT}) {
        Line line(id, kLineKinds[1]);
        TYfontInfo info;
        ASSERT_EQ(FontInfoGet(&info, id), 0);
        int seen = 0;
        for (std::uint32_t c : marks) {
            if (FontChrExist(&info, c) != 0) continue;
            ++seen;
            if (line.Width("a" + Utf8(c)) != pitch && wrong.size() < 200) wrong += " U+" + U(c);
        }
        std::printf("combining marks of font %04X: %d\n", id, seen);
        EXPECT_GT(seen, 100);
    }
    EXPECT_EQ(wrong, "") << "these marks take a column";
    wrong.clear();
    TYfontInfo info;
    ASSERT_EQ(FontInfoGet(&info, FONT_ID_DEFAULT), 0);
    Line line(FONT_ID_DEFAULT, kLineKinds[1]);
    int seen = 0;
    for (std::uint32_t c : others) {
        if (FontChrExist(&info, c) != 0) continue;
        ++seen;
        const int w = line.Width(Utf8(c));
        if (w != pitch && w != 2 * pitch && wrong.size() < 200) wrong += " U+" + U(c);
    }
    EXPECT_EQ(wrong, "") << "these take no column";
    std::printf("other characters of the default font: %d\n", seen);
}

}  // namespace
