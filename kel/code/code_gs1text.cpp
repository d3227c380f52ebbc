// GS1 human-readable text: element strings (AI + data, variable data ended
// by the separator byte 0x80) become "(AI)data" text.
#include <cstring>

#include "kel/code/code.h"
#include "kel/trace/trace.h"

// Splits a string of GS1 elements into identifiers and data by two table lookups per element.
// CodeGs1TextGet matches the start of the remaining input against this table, takes the format
// string found there to kFormats, and gets back the counts that steer the copying. Output goes
// through a bounded writer, so a full buffer ends the call with an error and a terminated partial
// text. Both tables must agree: an identifier whose format string has no entry in kFormats makes
// the call fail with CODE_DAT_E.
const TYcodeGs1Ai CodeGs1AiTable[] = {
    {"00", "n2+n18"},       {"01", "n2+n14"},        {"02", "n2+n14"},        {"10", "n2+an..20"},
    {"11", "n2+n6"},        {"12", "n2+n6"},         {"13", "n2+n6"},         {"15", "n2+n6"},
    {"17", "n2+n6"},        {"20", "n2+n2"},         {"21", "n2+an..20"},     {"240", "n3+an..30"},
    {"241", "n3+an..30"},   {"250", "n3+an..30"},    {"251", "n3+an..30"},    {"253", "n3+n13+n..17"},
    {"30", "n2+n..8"},      {"310", "n4+n6"},        {"311", "n4+n6"},        {"312", "n4+n6"},
    {"313", "n4+n6"},       {"314", "n4+n6"},        {"315", "n4+n6"},        {"316", "n4+n6"},
    {"330", "n4+n6"},       {"331", "n4+n6"},        {"332", "n4+n6"},        {"333", "n4+n6"},
    {"334", "n4+n6"},       {"335", "n4+n6"},        {"336", "n4+n6"},        {"337", "n4+n6"},
    {"37", "n2+n..8"},      {"390", "n4+n..15"},     {"391", "n4+n..15"},     {"392", "n4+n..15"},
    {"393", "n4+n3+n..15"}, {"400", "n3+an..30"},    {"401", "n3+an..30"},    {"402", "n3+n17"},
    {"403", "n3+an..30"},   {"410", "n3+n13"},       {"411", "n3+n13"},       {"412", "n3+n13"},
    {"413", "n3+n13"},      {"414", "n3+n13"},       {"415", "n3+n13"},       {"420", "n3+an..9"},
    {"421", "n3+n3+an..9"}, {"422", "n3+n3f"},       {"423", "n3+n3+n..12"},  {"424", "n3+n3f"},
    {"425", "n3+n3f"},      {"426", "n3+n3f"},       {"7001", "n4+n13f"},     {"7002", "n4+an..30"},
    {"7030", "n4+n3+an..27"}, {"7031", "n4+n3+an..27"}, {"7032", "n4+n3+an..27"}, {"7033", "n4+n3+an..27"},
    {"7034", "n4+n3+an..27"}, {"7035", "n4+n3+an..27"}, {"7036", "n4+n3+an..27"}, {"7037", "n4+n3+an..27"},
    {"7038", "n4+n3+an..27"}, {"7039", "n4+n3+an..27"}, {"8001", "n4+n14f"},    {"8003", "n4+n14+an..16"},
    {"8004", "n4+an..30"},  {"8005", "n4+n6f"},      {"8006", "n4+n14+n2+n2"}, {"8007", "n4+an..30"},
    {"8008", "n4+n..12"},   {"8018", "n4+n18f"},     {"8020", "n4+an..25"},   {"90", "n2+an..30"},
    {"91", "n2+an..30"},    {"92", "n2+an..30"},     {"93", "n2+an..30"},     {"94", "n2+an..30"},
    {"95", "n2+an..30"},    {"96", "n2+an..30"},     {"97", "n2+an..30"},     {"98", "n2+an..30"},
    {"99", "n2+an..30"},    {"320", "n4+n6"},        {nullptr, nullptr},
};

namespace code_gs1text {

// Character counts for one format, used in the order n1, n11, n2, n3. For "n4+n14+n2+n2" they are
// 4, 14, 2 and 2, so 4 characters go between the parentheses and 18 follow them.
struct FormatParams {
    const char* format;
    int n1;   // AI length
    int n11;  // fixed part after the AI
    int n2;   // data: > 0 exactly, < 0 up to -n2 ended by the separator
    int n3;   // fixed tail
};

// Formats ending in "f" have a negative n2, so their data may be shorter than the stated length
// and may end at a separator, unlike the same format without the "f".
constexpr FormatParams kFormats[] = {
    {"n2+n18", 2, 0, 18, 0},        {"n2+n14", 2, 0, 14, 0},       {"n2+n6", 2, 0, 6, 0},
    {"n2+n2", 2, 0, 2, 0},          {"n2+n..8", 2, 0, -8, 0},      {"n2+an..20", 2, 0, -20, 0},
    {"n2+an..30", 2, 0, -30, 0},    {"n3+an..30", 3, 0, -30, 0},   {"n3+n3+n..12", 3, 3, -12, 0},
    {"n3+n3+an..9", 3, 3, -9, 0},   {"n3+n13+n..17", 3, 13, -17, 0}, {"n3+n3", 3, 0, 3, 0},
    {"n3+n3f", 3, 0, -3, 0},        {"n3+n13", 3, 0, 13, 0},       {"n3+n17", 3, 0, 17, 0},
    {"n3+an..9", 3, 0, -9, 0},      {"n4+n3+n..15", 4, 3, -15, 0}, {"n4+n6", 4, 0, 6, 0},
    {"n4+n6f", 4, 0, -6, 0},        {"n4+n13f", 4, 0, -13, 0},     {"n4+n14f", 4, 0, -14, 0},
    {"n4+n18f", 4, 0, -18, 0},      {"n4+an..25", 4, 0, -25, 0},   {"n4+an..30", 4, 0, -30, 0},
    {"n4+n..15", 4, 0, -15, 0},     {"n4+n..12", 4, 0, -12, 0},    {"n4+n3+an..27", 4, 3, -27, 0},
    {"n4+n14+an..16", 4, 14, -16, 0}, {"n4+n14+n2+n2", 4, 14, 2, 2},
};

constexpr unsigned char kSeparator = 0x80;

const FormatParams* FormatFind(const char* format) {
    for (const FormatParams& f : kFormats) {
        if (std::strcmp(f.format, format) == 0) return &f;
    }
    return nullptr;
}

// Returns the first entry that is a prefix of the input. No identifier in the table is a prefix of
// another, so the order of entries does not affect the result; a new entry must keep that true.
const TYcodeGs1Ai* AiFind(const char* input) {
    for (const TYcodeGs1Ai* e = CodeGs1AiTable; e->ai != nullptr; ++e) {
        const std::size_t n = std::strlen(e->ai);
        if (std::strncmp(input, e->ai, n) == 0) return e;
    }
    return nullptr;
}

// Bounded output: every write checks the room left (one byte kept for the
// terminator).
struct Out {
    char* p;
    std::size_t size;
    std::size_t len;
    bool Put(char c) {
        // Keeps len at most size - 1, so the caller can write the terminator at p[len] even after
        // a refused character.
        if (len + 1 >= size) return false;
        p[len++] = c;
        return true;
    }
};

}  // namespace code_gs1text

KelErr CodeGs1TextGet(char* out, std::size_t outSize, const char* data) {
    using code_gs1text::kSeparator;
    if (out == nullptr || outSize == 0) return CODE_DAT_SIZE_E;
    if (data == nullptr) data = "";
    const std::size_t dataLen = std::strlen(data);
    // A first check for the input's own length only. The parentheses need more: "0112345678901231"
    // has 16 characters and passes with 17 bytes, but its text "(01)12345678901231" needs 19, so a
    // later Put fails.
    if (dataLen + 1 > outSize) return CODE_DAT_SIZE_E;
    std::memcpy(out, data, dataLen + 1);

    code_gs1text::Out o{out, outSize, 0};
    const char* in = data;
    // Copies up to n characters and stops early at the end of the input, which is not an error:
    // truncated data gives shortened text. False means that the output is full.
    auto copy = [&](int n) {
        for (int i = 0; i < n && *in != 0; ++i) {
            if (!o.Put(*in++)) return false;
        }
        return true;
    };
    // Each pass consumes at least the two or more characters matched by AiFind, so the loop ends.
    while (*in != 0) {
        const TYcodeGs1Ai* ai = code_gs1text::AiFind(in);
        if (ai == nullptr) {
            // Unknown AI: the rest stays as it is.
            while (*in != 0) {
                if (!o.Put(*in++)) { o.p[o.len] = 0; return CODE_DAT_SIZE_E; }
            }
            break;
        }
        const code_gs1text::FormatParams* f = code_gs1text::FormatFind(ai->format);
        if (f == nullptr) {
            o.p[o.len] = 0;
            return CODE_DAT_E;
        }
        if (g_CodeTraceInfo >= 2) {
            TraceOut(KEL_MGR_CODE, 4, __FILE__, __LINE__,
                     "name =%s\nfmt =%s\nn1 =%-2d\nn11=%-2d\nn2 =%-2d\nn3 =%-2d\ns=%s\n", ai->ai, ai->format, f->n1,
                     f->n11, f->n2, f->n3, in);
        }
        // The count n1 comes from the format, not from the matched identifier. The entry "310" has
        // "n4+n6", so "3102001234" becomes "(3102)001234", with the fourth digit inside the
        // parentheses.
        if (!o.Put('(') || !copy(f->n1) || !o.Put(')') || !copy(f->n11)) { o.p[o.len] = 0; return CODE_DAT_SIZE_E; }
        if (f->n2 > 0) {
            if (!copy(f->n2)) { o.p[o.len] = 0; return CODE_DAT_SIZE_E; }
            // A separator after a fixed-length field carries nothing.
            if (static_cast<unsigned char>(*in) == kSeparator) ++in;
        } else {
            int n = 0;
            // The field ends at the separator, at the end of input or at its maximum length,
            // whichever comes first. The cast matters where char is signed, since the byte 0x80
            // would then compare as -128.
            while (*in != 0 && static_cast<unsigned char>(*in) != kSeparator && n < -f->n2) {
                if (!o.Put(*in++)) { o.p[o.len] = 0; return CODE_DAT_SIZE_E; }
                ++n;
            }
            // The separator is skipped, not copied. A field that ends by reaching its maximum
            // length may have none, and the next identifier then follows directly.
            if (static_cast<unsigned char>(*in) == kSeparator) ++in;
        }
        if (!copy(f->n3)) { o.p[o.len] = 0; return CODE_DAT_SIZE_E; }
        o.p[o.len] = 0;
    }
    o.p[o.len] = 0;
    return 0;
}
