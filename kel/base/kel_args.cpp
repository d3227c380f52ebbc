// The program name, the argument line and its parts, the argument file, the
// tokeniser and parser, and the option table.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kel/base/fs_path.h"
#include "kel/base/kel_base.h"

namespace kel_args_state {

char g_progName[KEL_INIT_PROG_NAME_SIZE];
// An entry is free while its name is empty. Entries are freed only all together, by
// KelInitArgClear.
KelInitArg g_args[KEL_INIT_ARG_COUNT];
// Part markers seen so far by the parser: the source of the next stored option.
std::int32_t g_source = 0;
// Names values that follow no option ("VALUE0", "VALUE1", ...); never reset.
std::uint32_t g_positional = 0;

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline bool IsUsed(const KelInitArg& arg) { return arg.name[0] != '\0'; }

inline bool IsKelOption(const char* name) {
    return std::strncmp(name, "--kel-", 6) == 0 || std::strncmp(name, "--trc", 5) == 0;
}

// Appends text to the line when it fits as a whole (with the terminator).
inline bool AppendWhole(char* line, std::size_t lineSize, const std::string& text) {
    // A line without a terminator in lineSize bytes gives len == lineSize, so the test below
    // refuses it and nothing is written.
    std::size_t len = ::strnlen(line, lineSize);
    if (len + text.size() + 1 > lineSize) return false;
    std::memcpy(line + len, text.c_str(), text.size() + 1);
    return true;
}


}  // namespace kel_args_state

KelErr KelInitProgNameSet(const char* name) {
    std::string source;
    if (name != nullptr && name[0] != '\0') {
        source = name;
    } else {
        char exe[4096];
        ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        // readlink writes no terminator, so the returned length sets the end. When it fails,
        // source stays empty and an empty name is stored.
        if (n > 0) source.assign(exe, static_cast<std::size_t>(n));
    }
    char base[KEL_INIT_PROG_NAME_SIZE];
    // The name goes through a local buffer because FsFileNameGet empties its result when the name
    // does not fit; the name stored earlier then stays.
    if (FsFileNameGet(source.c_str(), base, sizeof base) == 0) {
        std::memcpy(kel_args_state::g_progName, base, sizeof base);
    }
    return 0;
}

const char* KelInitProgNameGet() { return kel_args_state::g_progName; }

KelErr KelInitArgLineAdd(char* line, std::size_t lineSize, const char* part) {
    if (line == nullptr || part == nullptr || part[0] == '\0') return 0;
    // Blank, part and marker are built as one text so that they go in together or not at all; a
    // part without its marker would run into the next one. Adding "-a 1" and then "b" to an empty
    // line gives "-a 1 -%+ b -%+".
    std::string text;
    if (line[0] != '\0') text += ' ';
    text += part;
    text += ' ';
    text += KEL_INIT_PART_MARKER;
    if (!kel_args_state::AppendWhole(line, lineSize, text)) return KEL_ERR_ARG_LINE_FULL;
    return 0;
}

// Turns each file line into text that KelInitArgTokenGet can split again. A file that cannot be
// opened still returns 0 and adds no marker; only the note tells of it.
KelErr KelInitArgFileRead(char* line, std::size_t lineSize, const char* fileName, char* note, std::size_t noteSize) {
    if (fileName == nullptr) fileName = "";
    std::string noteText = std::string("\"").append(fileName).append("\" ");
    KelErr result = 0;
    std::FILE* file = fileName[0] != '\0' ? std::fopen(fileName, "r") : nullptr;
    if (file == nullptr) {
        noteText += "not found";
    } else {
        noteText += "found";
        char piece[KEL_INIT_ARG_FILE_LINE + 1];
        while (std::fgets(piece, sizeof piece, file) != nullptr) {
            // "#" and ";" mark a comment only as the very first character; after a blank they are
            // ordinary text.
            if (piece[0] == '#' || piece[0] == ';') continue;
            const char* p = piece;
            while (*p == ' ' || *p == '\t') ++p;
            if (*p == '\r' || *p == '\n' || *p == '\0') continue;
            const char* wordEnd = p;
            while (*wordEnd != '\0' && *wordEnd != ' ' && *wordEnd != '\t' && *wordEnd != '\r' && *wordEnd != '\n')
                ++wordEnd;
            const char* restStart = wordEnd;
            while (*restStart == ' ' || *restStart == '\t') ++restStart;
            const char* restEnd = restStart;
            while (*restEnd != '\0' && *restEnd != '\r' && *restEnd != '\n') ++restEnd;
            std::string rest(restStart, restEnd);

            std::string text;
            if (line != nullptr && line[0] != '\0') text += ' ';
            text.append(p, restStart);  // the first word and the blanks after it
            // A value with a space is quoted so that the tokeniser keeps it whole:
            // --kel-init-kelpath /my dir becomes --kel-init-kelpath '/my dir'. A value that
            // already starts with a quote is left alone. For an empty rest, find fails first, so
            // rest[0] is not looked at.
            if (rest.find(' ') != std::string::npos && rest[0] != '\'') {
                text += '\'';
                text += rest;
                text += '\'';
            } else {
                text += rest;
            }
            if (line != nullptr && !kel_args_state::AppendWhole(line, lineSize, text)) {
                // Reading goes on, so a later, shorter line may still be added, but the 952 is
                // kept for the caller.
                result = KEL_ERR_ARG_LINE_FULL;
            }
        }
        std::fclose(file);
        // The marker is added even when the file held no options, so that the parser's source
        // count still moves on by one for an opened file.
        if (line != nullptr) {
            std::string marker = line[0] != '\0' ? " " : "";
            marker += KEL_INIT_PART_MARKER;
            if (!kel_args_state::AppendWhole(line, lineSize, marker)) result = KEL_ERR_ARG_LINE_FULL;
        }
    }
    if (note != nullptr && noteSize > 0) {
        std::snprintf(note, noteSize, "%s", noteText.c_str());
    }
    return result;
}

// A quote counts only at the start of a token: 'b c' is one token, while --a='b c' splits at the
// blank. An empty pair of quotes returns 1 with an empty token, so callers must go by the result
// and not by the text.
int KelInitArgTokenGet(const char** cursor, char* token, std::size_t tokenSize) {
    if (cursor == nullptr || *cursor == nullptr || token == nullptr || tokenSize == 0) return 0;
    const char* p = *cursor;
    while (kel_args_state::IsBlank(*p)) ++p;
    if (*p == '\0') {
        *cursor = p;
        token[0] = '\0';
        return 0;
    }
    // One byte is kept for the terminator. Characters beyond the limit are not skipped; they stay
    // at the cursor and come as the next token.
    std::size_t limit = tokenSize - 1;
    if (limit > KEL_INIT_TOKEN_SIZE - 1) limit = KEL_INIT_TOKEN_SIZE - 1;
    std::size_t n = 0;
    if (*p == '\'') {
        ++p;
        while (*p != '\0' && *p != '\'' && n < limit) token[n++] = *p++;
        if (*p == '\'') ++p;  // the closing quote is dropped
    } else {
        while (*p != '\0' && !kel_args_state::IsBlank(*p) && n < limit) token[n++] = *p++;
    }
    token[n] = '\0';
    while (kel_args_state::IsBlank(*p)) ++p;
    *cursor = p;
    return 1;
}

void KelInitArgClear() {
    std::memset(kel_args_state::g_args, 0, sizeof kel_args_state::g_args);
    kel_args_state::g_source = 0;
}

// Holds an option name back until the next token shows whether it has a value; without one it gets
// "1". The texts passed to the visitor live in local buffers and are good only during the call, so
// a visitor must copy what it keeps.
void KelInitArgScan(const char* line, KelInitArgVisitor visitor, void* context) {
    std::string pending;  // an option name still waiting for its value
    auto flush = [&] {
        if (!pending.empty()) visitor(context, pending.c_str(), "1");
        pending.clear();
    };
    char token[KEL_INIT_TOKEN_SIZE];
    const char* cursor = line != nullptr ? line : "";
    while (KelInitArgTokenGet(&cursor, token, sizeof token)) {
        // This test has to come first: the marker begins with "-" and would otherwise be taken for
        // an option name.
        if (std::strcmp(token, KEL_INIT_PART_MARKER) == 0) {
            // A marker ends the part: its pending option has no value.
            flush();
            visitor(context, nullptr, nullptr);
        } else if (token[0] == '-' && std::strchr(token, '=') != nullptr) {
            // The option before this one got no value, so it is reported first to keep line order.
            // The token is then cut in two at its first "=": "--a=5" gives "--a" and "5", and
            // "--a=" gives "1".
            flush();
            char* eq = std::strchr(token, '=');
            *eq = '\0';
            visitor(context, token, eq[1] != '\0' ? eq + 1 : "1");
        } else if (token[0] == '-') {
            flush();
            // Any token with a leading "-" is a name, also a negative number: "--x -5" gives --x
            // the value "1" and makes -5 an option, while "--x=-5" passes the number.
            pending = token;
        } else if (token[0] == '=') {
            // The token itself is dropped: "--a = 5" gives --a the value "1" and leaves 5 as a
            // positional value.
            flush();
        } else if (!pending.empty()) {
            visitor(context, pending.c_str(), token);
            pending.clear();
        } else {
            visitor(context, nullptr, token);
        }
    }
    // An option at the very end of the line has no later token to release it.
    flush();
}

bool KelInitArgNamesPath(const char* name) {
    if (name == nullptr) return false;
    for (const char* option : {"--kel-init-kovstorecard", "--kel-init-kelpath", "--kel-init-diapath",
                               "--kel-init-perspath", "--kel-trace-configfile"}) {
        if (std::strcmp(name, option) == 0) return true;
    }
    return false;
}

KelErr KelInitArgParse(const char* line) {
    KelInitArgClear();
    // The visitor is a plain function pointer, so the lambda captures nothing and works on the
    // namespace's state. Results of KelInitArgSet are not passed on: an option it refuses is left
    // out and the parse still returns 0.
    KelInitArgScan(
        line,
        [](void*, const char* name, const char* value) {
            if (value == nullptr) {
                ++kel_args_state::g_source;
            } else if (name == nullptr) {
                char positional[KEL_INIT_ARG_NAME_SIZE];
                std::snprintf(positional, sizeof positional, "VALUE%u", kel_args_state::g_positional++);
                KelInitArgSet(positional, value);
            } else {
                KelInitArgSet(name, value);
            }
        },
        nullptr);
    if (KelInitArgFlagGet("--kel-init-printargs") != 0) KelInitArgTraceI();
    return 0;
}

KelErr KelInitArgSet(const char* name, const char* value) {
    if (name == nullptr || name[0] == '\0' || value == nullptr || value[0] == '\0') return KEL_ERR_ARG_INVALID;
    // The longest value accepted has 254 characters (256 - 1 = 255 is refused); a name may have
    // 31. Longer texts are refused, not cut, so the snprintf calls below store them whole.
    if (std::strlen(value) >= KEL_INIT_ARG_VALUE_SIZE - 1) return KEL_ERR_ARG_INVALID;
    if (std::strlen(name) >= KEL_INIT_ARG_NAME_SIZE) return KEL_ERR_ARG_INVALID;
    KelInitArg* freeEntry = nullptr;
    for (KelInitArg& arg : kel_args_state::g_args) {
        if (!kel_args_state::IsUsed(arg)) {
            // The first free entry is only remembered, since a used entry of the same name must
            // win; names therefore stay unique in the table.
            if (freeEntry == nullptr) freeEntry = &arg;
            continue;
        }
        if (std::strcmp(arg.name, name) == 0) {
            std::snprintf(arg.value, sizeof arg.value, "%s", value);
            // The source follows the newest value, while the entry keeps its place in the table
            // and so in KelInitArgEnum.
            arg.source = kel_args_state::g_source;
            return 0;
        }
    }
    if (freeEntry == nullptr) return KEL_ERR_ARG_TABLE_FULL;
    std::snprintf(freeEntry->name, sizeof freeEntry->name, "%s", name);
    std::snprintf(freeEntry->value, sizeof freeEntry->value, "%s", value);
    freeEntry->source = kel_args_state::g_source;
    return 0;
}

const char* KelInitArgGet(const char* name) {
    if (name == nullptr || name[0] == '\0') return nullptr;
    for (const KelInitArg& arg : kel_args_state::g_args) {
        // The pointer leads into the table itself: a later KelInitArgSet of this name or a
        // KelInitArgClear changes the text behind it.
        if (kel_args_state::IsUsed(arg) && std::strcmp(arg.name, name) == 0) return arg.value;
    }
    return nullptr;
}

std::int32_t KelInitArgFlagGet(const char* name) {
    const char* value = KelInitArgGet(name);
    if (value == nullptr) return 0;
    std::int32_t number = 0;
    // An option given without a value was stored as "1" and so reads as 1; a text without leading
    // digits reads as 0, the same as an absent option.
    KelInitArgToInt(value, &number);
    return number;
}

// Text that is not a number is no error: "12ab" gives 12 and "-5" gives 0, as the sign is no
// digit. "0x1F" gives 1 * 16 + 15 = 31, and "4294967295" comes out as -1.
KelErr KelInitArgToInt(const char* text, std::int32_t* value) {
    if (value == nullptr) return KEL_ERR_ARG_INVALID;
    *value = 0;
    if (text == nullptr) return KEL_ERR_ARG_INVALID;
    std::uint32_t number = 0;  // unsigned: long digit runs wrap instead of overflowing
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        for (const char* p = text + 2;; ++p) {
            unsigned digit;
            if (*p >= '0' && *p <= '9') digit = static_cast<unsigned>(*p - '0');
            else if (*p >= 'a' && *p <= 'f') digit = static_cast<unsigned>(*p - 'a' + 10);
            else if (*p >= 'A' && *p <= 'F') digit = static_cast<unsigned>(*p - 'A' + 10);
            else break;
            number = number * 16u + digit;
        }
    } else {
        for (const char* p = text; *p >= '0' && *p <= '9'; ++p) number = number * 10u + static_cast<unsigned>(*p - '0');
    }
    *value = static_cast<std::int32_t>(number);
    return 0;
}

int KelInitArgEnum(int index, std::uint32_t flags, const char** name, const char** value) {
    if (name != nullptr) *name = nullptr;
    if (value != nullptr) *value = nullptr;
    if (index < 0) return 0;
    int seen = 0;
    for (const KelInitArg& arg : kel_args_state::g_args) {
        if (!kel_args_state::IsUsed(arg)) continue;
        if ((flags & 1u) == 0 && kel_args_state::IsKelOption(arg.name)) continue;
        // Only entries that pass the filter are counted, so callers can go up from 0 until 0 is
        // returned, with the same flags each time. With --kel-a and --x stored, index 0 gives --x
        // when bit 0 is clear.
        if (seen++ == index) {
            if (name != nullptr) *name = arg.name;
            if (value != nullptr) *value = arg.value;
            return 1;
        }
    }
    return 0;
}

void KelInitArgTraceI() {
    int widest = 0;
    for (const KelInitArg& arg : kel_args_state::g_args) {
        int len = static_cast<int>(std::strlen(arg.name));
        if (kel_args_state::IsUsed(arg) && len > widest) widest = len;
    }
    std::printf("\nKelInitArgTraceI:");
    static const char kSourceLetters[] = "IFC??";
    int number = 0;
    for (const KelInitArg& arg : kel_args_state::g_args) {
        if (!kel_args_state::IsUsed(arg)) continue;
        std::string quotedName = std::string("\"").append(arg.name).append("\"");
        std::string quotedValue = std::string("\"").append(arg.value).append("\"");
        // Keeps the index within the five letters: source 7 gives 7 % 5 = 2, and a negative one
        // gives 3, a "?".
        int source = arg.source >= 0 ? arg.source % 5 : 3;
        // The name column is widest + 2 because the two quotes are part of the padded text.
        std::printf("\n%2d: %c %-*s %-s ", number, kSourceLetters[source], widest + 2, quotedName.c_str(),
                    quotedValue.c_str());
        ++number;
    }
    std::printf("\n");
    std::fflush(stdout);
}
