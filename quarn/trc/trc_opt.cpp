// Options of trace readers and writers.
#include "quarn/trc/trc_opt.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kel/base/kel_base.h"
#include "kel/dgram/dgram.h"
#include "kel/util/util.h"

namespace trc_opt_detail {

// Null both when the caller does not want the command line and when the lookup finds nothing, so
// the option readers need a single test before they turn to the section.
const char* CommandLine(const char* name, bool use) { return use ? KelInitArgGet(name) : nullptr; }
// Turns an option name into its section key, "--trcfile" into "trcfile"; a name without the two
// dashes is used as it is.
const char* KeyOf(const char* name) { return (name[0] == '-' && name[1] == '-') ? name + 2 : name; }

// Leading decimal digits; 0 when there are none.
std::uint64_t Decimal(const char* text) {
    std::uint64_t v = 0;
    while (text != nullptr && std::isdigit(static_cast<unsigned char>(*text)) != 0) {
        v = v * 10 + static_cast<std::uint64_t>(*text - '0');
        // Saturates instead of wrapping: "4294967296" gives 4294967295. Leaving at once also keeps
        // the 64-bit value from overflowing on very long digit strings.
        if (v > 0xFFFFFFFFULL) return 0xFFFFFFFFULL;
        ++text;
    }
    return v;
}

// A number at *p (decimal, or hexadecimal after "0x"); false when none.
bool Number(const char*& p, std::uint32_t* out) {
    // On success p stands behind the number, which is how TrcIdListParse walks through its text;
    // on failure p has not moved.
    std::uint64_t v = 0;
    // The prefix counts only with a hexadecimal digit behind it. Otherwise "0x" is read as the
    // decimal 0 and p stops at the x.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(static_cast<unsigned char>(p[2])) != 0) {
        p += 2;
        while (std::isxdigit(static_cast<unsigned char>(*p)) != 0) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
            v = v * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
            // Unlike Decimal, this goes on after saturating, so that p ends behind the last digit
            // and the caller finds the separator there.
            if (v > 0xFFFFFFFFULL) v = 0xFFFFFFFFULL;
            ++p;
        }
    } else if (std::isdigit(static_cast<unsigned char>(*p)) != 0) {
        while (std::isdigit(static_cast<unsigned char>(*p)) != 0) {
            v = v * 10 + static_cast<std::uint64_t>(*p - '0');
            if (v > 0xFFFFFFFFULL) v = 0xFFFFFFFFULL;
            ++p;
        }
    } else {
        return false;
    }
    *out = static_cast<std::uint32_t>(v);
    return true;
}

// Pairs of a 32-bit list into the list form's 16-bit array.
std::uint16_t* Pairs16(const std::uint32_t* pairs, int count) {
    // The caller owns the array; it comes from new[] because TrcFilterListFree releases the lists
    // that way. Values above 16 bits are capped, not cut: 10-70000 becomes 10-65535, where a plain
    // cast would give 10-4464.
    auto* out = new std::uint16_t[static_cast<std::size_t>(count) * 2];
    for (int i = 0; i < 2 * count; ++i) out[i] = static_cast<std::uint16_t>(pairs[i] > 0xFFFF ? 0xFFFF : pairs[i]);
    return out;
}
// Copies count pairs, that is 2 * count values, into an array from new[] that the caller owns and
// TrcFilterListFree can release.
std::uint32_t* Pairs32(const std::uint32_t* pairs, int count) {
    auto* out = new std::uint32_t[static_cast<std::size_t>(count) * 2];
    std::memcpy(out, pairs, sizeof(std::uint32_t) * 2 * static_cast<std::size_t>(count));
    return out;
}

}  // namespace trc_opt_detail

// The path ends in a slash, as in "./kel/mgrs/trc/buffers/LocalDebugTraceBuffer/". Any selector
// but TRC_FOLDER_QUARN gives the kel folder, and an empty or null sub adds nothing.
std::string TrcSectionPath(int folderSelector, const char* bufferName, const char* sub) {
    std::string s = folderSelector == TRC_FOLDER_QUARN ? "./quarn/classes/qntrc/buffers/" : "./kel/mgrs/trc/buffers/";
    s += bufferName != nullptr ? bufferName : "";
    s += "/";
    if (sub != nullptr && *sub != 0) {
        s += sub;
        s += "/";
    }
    return s;
}

// The choice depends on the buffer's own section, without sub: if that exists under quarn, the
// quarn path is returned even when sub does not exist there. The kel path is the fallback and is
// not checked for existence.
std::string TrcSectionName(const char* bufferName, const char* sub) {
    const std::string quarn = TrcSectionPath(TRC_FOLDER_QUARN, bufferName, nullptr);
    const bool useQuarn = KelCfgSectionExists(quarn.c_str()) == 0;
    return TrcSectionPath(useQuarn ? TRC_FOLDER_QUARN : TRC_FOLDER_KEL, bufferName, sub);
}

// The command line wins over the section, and the section over def. Apart from null arguments the
// result is 0, since a value is set in every case; the section is touched only when sectionStatus
// is 0.
KelErr TrcOptBool(KelCfgHdl section, std::uint8_t* target, const char* name, std::uint8_t def, KelErr sectionStatus,
                  bool useCommandLine) {
    namespace d = trc_opt_detail;
    if (target == nullptr || name == nullptr) return TRC_ERR_BAD_ARG;
    if (const char* cl = d::CommandLine(name, useCommandLine)) {
        std::uint8_t v = 0;
        // When the strict conversion refuses the text, its leading digits decide. The cap at 255
        // matters because a cast of 256 would give 0 and turn the option off.
        if (UtilStrToUChar(cl, &v) != 0) v = static_cast<std::uint8_t>(d::Decimal(cl) > 255 ? 255 : d::Decimal(cl));
        *target = v != 0 ? 1 : 0;
        if (sectionStatus == 0) {
            std::uint8_t stored = 0;
            // The command line's value goes along as the default of this read; what the section
            // holds lands in stored and is ignored.
            KelCfgHdlGetBool(section, d::KeyOf(name), &stored, target);
        }
        return 0;
    }
    *target = def;
    // def is put back after a failed read, so the target does not depend on what the call left in
    // it.
    if (sectionStatus == 0 && KelCfgHdlGetBool(section, d::KeyOf(name), target, &def) != 0) *target = def;
    return 0;
}

// Same precedence as TrcOptBool, but the section is read in one place for both cases, with the
// command line's text standing in for def as the fallback.
KelErr TrcOptString(KelCfgHdl section, std::string* target, const char* name, const char* def,
                    KelErr sectionStatus, bool useCommandLine) {
    namespace d = trc_opt_detail;
    if (target == nullptr || name == nullptr) return TRC_ERR_BAD_ARG;
    if (def == nullptr) def = "";
    const char* cl = d::CommandLine(name, useCommandLine);
    const char* fallback = cl != nullptr ? cl : def;
    *target = fallback;
    if (sectionStatus != 0) return 0;
    char* text = nullptr;
    // The size includes the terminating NUL: an empty fallback is passed with size 1.
    const std::uint16_t defSize = static_cast<std::uint16_t>(std::strlen(fallback) + 1);
    const KelErr rc = KelCfgHdlGetString(section, d::KeyOf(name), &text, nullptr, &fallback, defSize);
    // A stored text replaces the fallback only if the command line gave none.
    if (rc == 0 && text != nullptr && cl == nullptr) *target = text;
    // The text returned by the read must be released with KelCfgFree, also when it was not used;
    // target holds its own copy by now.
    if (text != nullptr) KelCfgFree(text);
    return 0;
}

KelErr TrcOptUInt16(KelCfgHdl section, std::uint16_t* target, const char* name, std::uint16_t def,
                    KelErr sectionStatus, bool useCommandLine) {
    namespace d = trc_opt_detail;
    if (target == nullptr || name == nullptr) return TRC_ERR_BAD_ARG;
    if (const char* cl = d::CommandLine(name, useCommandLine)) {
        // A command-line value is taken by its leading digits: "70000" is capped to 65535, and a
        // text without digits gives 0, not def.
        const std::uint64_t v = d::Decimal(cl);
        *target = static_cast<std::uint16_t>(v > 0xFFFF ? 0xFFFF : v);
        if (sectionStatus == 0) {
            std::uint16_t stored = 0;
            KelCfgHdlGetUInt16(section, d::KeyOf(name), &stored, target);
        }
        return 0;
    }
    *target = def;
    if (sectionStatus == 0 && KelCfgHdlGetUInt16(section, d::KeyOf(name), target, &def) != 0) *target = def;
    return 0;
}

// Works like TrcOptUInt16; no cap is needed here because Decimal already stops at 0xFFFFFFFF.
KelErr TrcOptUInt32(KelCfgHdl section, std::uint32_t* target, const char* name, std::uint32_t def,
                    KelErr sectionStatus, bool useCommandLine) {
    namespace d = trc_opt_detail;
    if (target == nullptr || name == nullptr) return TRC_ERR_BAD_ARG;
    if (const char* cl = d::CommandLine(name, useCommandLine)) {
        *target = static_cast<std::uint32_t>(d::Decimal(cl));
        if (sectionStatus == 0) {
            std::uint32_t stored = 0;
            KelCfgHdlGetUInt32(section, d::KeyOf(name), &stored, target);
        }
        return 0;
    }
    *target = def;
    if (sectionStatus == 0 && KelCfgHdlGetUInt32(section, d::KeyOf(name), target, &def) != 0) *target = def;
    return 0;
}

// Returns the number of pairs, while capacityValues counts single values. "5;10-20" stores 5, 5,
// 10, 20 and returns 2. Parsing ends at the first thing it cannot read and keeps the pairs found
// so far.
int TrcIdListParse(const char* text, std::uint32_t* pairs, int capacityValues) {
    namespace d = trc_opt_detail;
    if (text == nullptr || pairs == nullptr) return 0;
    int count = 0;
    const char* p = text;
    // Another pair is begun only if both its values fit: a capacity of 2 takes one pair and leaves
    // the rest of the text unread.
    while (*p != 0 && 2 * (count + 1) <= capacityValues) {
        // Empty entries are skipped, so leading, doubled and trailing semicolons do no harm.
        if (*p == ';') {
            ++p;
            continue;
        }
        std::uint32_t low = 0;
        if (!d::Number(p, &low)) break;
        std::uint32_t high = low;
        if (*p == '-') {
            ++p;
            // A dash without a number behind it makes a single value: "7-" is stored as 7, 7 and
            // ends the list.
            if (!d::Number(p, &high)) {
                pairs[2 * count] = low;
                pairs[2 * count + 1] = low;
                ++count;
                break;
            }
        }
        pairs[2 * count] = low;
        pairs[2 * count + 1] = high;
        ++count;
        // Any other character behind a pair ends the list after that pair has been counted: "3,4"
        // gives just 3, 3.
        if (*p != 0 && *p != ';') break;
    }
    return count;
}

// Returns how many values were found, 0 to 2; range tells "10-20" from the two separate values of
// "10;20". Unlike TrcIdListParse it reads decimal digits only, and the text must begin with one.
int TrcIdList16Parse(const char* text, std::uint16_t out[2], bool* range) {
    namespace d = trc_opt_detail;
    out[0] = out[1] = 0;
    if (range != nullptr) *range = false;
    if (text == nullptr || std::isdigit(static_cast<unsigned char>(*text)) == 0) return 0;
    auto clamp = [](std::uint64_t v) { return static_cast<std::uint16_t>(v > 0xFFFF ? 0xFFFF : v); };
    out[0] = clamp(d::Decimal(text));
    // The dash is looked for first, so a text that has one is taken as a range whether or not it
    // also has a semicolon.
    if (const char* dash = std::strchr(text, '-')) {
        out[1] = clamp(d::Decimal(dash + 1));
        if (range != nullptr) *range = true;
        return 2;
    }
    const char* semi = std::strchr(text, ';');
    // A second value starting with 0 counts as absent, as 0 in the second place stands for none:
    // "10;0" and "10;" both return 1.
    if (semi == nullptr || semi[1] == '0' || std::isdigit(static_cast<unsigned char>(semi[1])) == 0) return 1;
    out[1] = clamp(d::Decimal(semi + 1));
    return 2;
}

// Fills parts in the fixed order pids, tids, lines, initiators, whatever the order in the text.
// "T3-5P12;14" gives "12;14", "3-5" and two empty strings.
void TrcCombinedIdsSplit(const char* text, std::string parts[4]) {
    static const char letters[4] = {'P', 'T', 'L', 'I'};
    for (int i = 0; i < 4; ++i) {
        parts[i].clear();
        const char* at = text != nullptr ? std::strchr(text, letters[i]) : nullptr;
        // A missing letter leaves its part empty, which later means no test for that kind.
        if (at == nullptr) continue;
        for (const char* p = at + 1; *p != 0; ++p) {
            const char c = *p;
            // The next letter ends the list, so the parts need no separator between them.
            if (std::isdigit(static_cast<unsigned char>(c)) == 0 && c != '-' && c != ';' && c != 'X' && c != 'x') break;
            parts[i].push_back(c);
        }
    }
}

namespace trc_opt_idlists {

// The id lists of a writer or reader section ("--trc<role>fids", the combined
// "--trc<role>ids" split into pids, tids, lines and initiators, the common
// exclude flag "--trc<role>exids") and the per-list options that override them.
template <typename Config>
void Read(KelCfgHdl s, KelErr st, bool cl, const char* role, Config* c) {
    // The role makes the names differ: "writer" gives "--trcwriterfids", "--trcwriterids" and
    // "--trcwriterexids". The per-list options further down, such as "--pids", carry no role and
    // are the same for both.
    const std::string base = std::string("--trc") + role;
    TrcOptString(s, &c->fileIds, (base + "fids").c_str(), "", st, cl);
    std::string combined;
    TrcOptString(s, &combined, (base + "ids").c_str(), "", st, cl);
    std::string parts[4];
    TrcCombinedIdsSplit(combined.c_str(), parts);
    // The common flag is read first because it is the default of the five exclude options; each of
    // them can still turn it round for its own list.
    std::uint8_t ex = 0;
    TrcOptBool(s, &ex, (base + "exids").c_str(), 0, st, cl);
    TrcOptBool(s, &c->excludeFileIds, "--excludefids", ex, st, cl);
    // The piece of the combined text serves as the default, so "--pids" or a stored "pids"
    // replaces it entirely instead of adding to it.
    TrcOptString(s, &c->pids, "--pids", parts[0].c_str(), st, cl);
    TrcOptBool(s, &c->excludePids, "--excludepids", ex, st, cl);
    TrcOptString(s, &c->tids, "--tids", parts[1].c_str(), st, cl);
    TrcOptBool(s, &c->excludeTids, "--excludetids", ex, st, cl);
    TrcOptString(s, &c->lines, "--lids", parts[2].c_str(), st, cl);
    TrcOptBool(s, &c->excludeLines, "--excludelids", ex, st, cl);
    TrcOptString(s, &c->iids, "--iids", parts[3].c_str(), st, cl);
    TrcOptBool(s, &c->excludeIids, "--excludeiids", ex, st, cl);
}

}  // namespace trc_opt_idlists

// With a nonzero st the section is left alone and the config comes from the command line and the
// defaults, severity 3 and an enabled filter among them.
KelErr TrcWriterConfigRead(KelCfgHdl s, KelErr st, bool cl, TrcWriterConfig* c) {
    if (c == nullptr) return TRC_ERR_BAD_ARG;
    TrcOptBool(s, &c->disable, "--trcdisablewriterfilter", 0, st, cl);
    TrcOptUInt16(s, &c->severity, "--trcwriterseverity", 3, st, cl);
    trc_opt_idlists::Read(s, st, cl, "writer", c);
    return 0;
}

// Builds the inline form, which has room for one pair per kind. The old content of f is
// overwritten, not freed, so f must not own list arrays.
void TrcWriterFilterBuild(const TrcWriterConfig& c, TrcFilter* f) {
    if (f == nullptr) return;
    *f = TrcFilter{};
    TrcFilterInline& in = f->inl;
    in.severityLimit = c.severity;
    auto range32 = [&](const std::string& text, bool exclude, int shift, std::uint32_t* first, std::uint32_t* second) {
        // Space for one pair makes TrcIdListParse stop after the first entry: "5;10-20" filters on
        // 5 alone.
        std::uint32_t pair[2] = {0, 0};
        if (text.empty() || TrcIdListParse(text.c_str(), pair, 2) == 0) return;
        *first = pair[0];
        *second = pair[1];
        // File, process and thread ids always get a range mode; a single id 42 becomes the range
        // 42-42. Or-ing works because the mode word starts at 0: excluded pids add 6 << 3 = 0x30.
        in.mode = static_cast<std::uint16_t>(in.mode | ((exclude ? 6 : 5) << shift));
    };
    range32(c.fileIds, c.excludeFileIds != 0, TRC_MODE_SHIFT_FILE, &in.fileFirst, &in.fileSecond);
    range32(c.pids, c.excludePids != 0, TRC_MODE_SHIFT_PID, &in.pidFirst, &in.pidSecond);
    range32(c.tids, c.excludeTids != 0, TRC_MODE_SHIFT_TID, &in.tidFirst, &in.tidSecond);
    // Lines and initiators also know the modes for separate values: "10;20" gets mode 1, or 2 when
    // excluded, and "10-20" gets 5 or 6.
    auto list16 = [&](const std::string& text, bool exclude, int shift, std::uint16_t* first, std::uint16_t* second) {
        std::uint16_t v[2];
        bool range = false;
        if (text.empty() || TrcIdList16Parse(text.c_str(), v, &range) == 0) return;
        *first = v[0];
        *second = v[1];
        const int mode = range ? (exclude ? 6 : 5) : (exclude ? 2 : 1);
        in.mode = static_cast<std::uint16_t>(in.mode | (mode << shift));
    };
    list16(c.lines, c.excludeLines != 0, TRC_MODE_SHIFT_LINE, &in.lineFirst, &in.lineSecond);
    list16(c.iids, c.excludeIids != 0, TRC_MODE_SHIFT_INITIATOR, &in.initiatorFirst, &in.initiatorSecond);
}

// Walks back from the inline filter to the option texts that TrcWriterConfigRead understands,
// handing each to the section as the default of a read. The values the reads return are dropped.
KelErr TrcSaveWriterFilter(const char* bufferName, const TrcFilter* filter, bool active) {
    if (bufferName == nullptr || filter == nullptr) return TRC_ERR_BAD_ARG;
    const std::string section = TrcSectionName(bufferName, nullptr);
    // A buffer without a section is not an error; nothing is created for it here.
    if (KelCfgSectionExists(section.c_str()) != 0) return 0;
    KelCfgHdl h = nullptr;
    const KelErr rc = KelCfgSectionOpen(section.c_str(), &h);
    if (rc != 0) return rc;
    KelCfgHdlSetWriteMode(h, 1);
    const TrcFilterInline& in = filter->inl;
    // The key says "disable", so the flag is turned round: an active filter is stored as 0.
    std::uint8_t b = active ? 0 : 1, got = 0;
    KelCfgHdlGetBool(h, "trcdisablewriterfilter", &got, &b);
    std::uint16_t sev = in.severityLimit, gotSev = 0;
    KelCfgHdlGetUInt16(h, "trcwriterseverity", &gotSev, &sev);
    auto save = [&](const char* key, const char* exKey, int shift, std::uint32_t first, std::uint32_t second) {
        const int mode = (in.mode >> shift) & 7;
        // Mode 0 means no test of this kind, so neither the list nor its exclude key is touched.
        if (mode == 0) return;
        // A second value of 0 stands for none; repeating the first gives "10;10" rather than
        // "10;0".
        if (second == 0) second = first;
        char text[48];
        // The separator carries the mode: modes 1 and 2 give "10;20", the range modes "10-20". The
        // longest text, two ten-digit numbers and a separator, needs 22 of the 48 bytes with its
        // NUL.
        std::snprintf(text, sizeof text, "%u%s%u", first, (mode == 1 || mode == 2) ? ";" : "-", second);
        const char* def = text;
        char* stored = nullptr;
        KelCfgHdlGetString(h, key, &stored, nullptr, &def, static_cast<std::uint16_t>(std::strlen(text) + 1));
        if (stored != nullptr) KelCfgFree(stored);
        std::uint8_t ex = (mode == 2 || mode == 6) ? 1 : 0, gotEx = 0;
        KelCfgHdlGetBool(h, exKey, &gotEx, &ex);
    };
    // The keys must stay equal to what KeyOf makes of the option names in TrcWriterConfigRead, or
    // the next start would not find the values.
    save("trcwriterfids", "excludefids", TRC_MODE_SHIFT_FILE, in.fileFirst, in.fileSecond);
    save("iids", "excludeiids", TRC_MODE_SHIFT_INITIATOR, in.initiatorFirst, in.initiatorSecond);
    save("lids", "excludelids", TRC_MODE_SHIFT_LINE, in.lineFirst, in.lineSecond);
    save("pids", "excludepids", TRC_MODE_SHIFT_PID, in.pidFirst, in.pidSecond);
    save("tids", "excludetids", TRC_MODE_SHIFT_TID, in.tidFirst, in.tidSecond);
    KelCfgSectionClose(&h);
    return 0;
}

namespace trc_opt_detail {
// Opens the section, creating it when missing; the result is its status.
KelErr SectionUse(const std::string& path, KelCfgHdl* h) {
    // KelCfgSectionExists returns 0 for a section that exists, so 0 leads to the open and anything
    // else to the create.
    KelErr rc = KelCfgSectionExists(path.c_str()) == 0 ? KelCfgSectionOpen(path.c_str(), h)
                                                       : KelCfgSectionCreate(path.c_str(), h);
    if (rc == 0) KelCfgHdlSetWriteMode(*h, 1);
    return rc;
}
}  // namespace trc_opt_detail

// Takes the buffer's name from its header, reads the options, puts the resulting filter into the
// shared header and then saves it. The result is that of TrcSetWriterFilter; a failed save does
// not show in it.
KelErr TrcWriterSetup(TrcHandle* handle, int folderSelector, bool useCommandLine) {
    if (handle == nullptr || handle->header == nullptr) return TRC_ERR_BAD_ARG;
    // One byte more than is copied, and zeroed, so a name of the full 63 characters still ends in
    // a NUL.
    char name[TRC_NAME_MAX + 1] = {};
    std::memcpy(name, handle->header + TRC_HDR_NAME, TRC_NAME_MAX);
    KelCfgHdl h = nullptr;
    const KelErr status = trc_opt_detail::SectionUse(TrcSectionPath(folderSelector, name, nullptr), &h);
    TrcWriterConfig config;
    // A failed open or create is passed on as the status and does not end the set-up; the filter
    // then comes from the command line and the defaults.
    TrcWriterConfigRead(h, status, useCommandLine, &config);
    // Closed before TrcSaveWriterFilter opens a section of its own.
    if (h != nullptr) KelCfgSectionClose(&h);
    TrcFilter filter;
    TrcWriterFilterBuild(config, &filter);
    // A disabled filter clears the one in the header, yet the lists are still saved below together
    // with the disable flag, so they are there when the filter is switched on again.
    const KelErr rc = TrcSetWriterFilter(handle, config.disable != 0 ? nullptr : &filter);
    TrcSaveWriterFilter(name, &filter, config.disable == 0);
    return rc;
}

// Fills the config in three steps: filter and format options, then the output file, then the
// network keys. The last step needs an opened section, so without one the net part keeps the
// values it came with.
KelErr TrcReaderConfigRead(KelCfgHdl s, const char* sectionPath, KelErr st, bool cl, const char* programName,
                           TrcReaderConfig* c) {
    if (c == nullptr) return TRC_ERR_BAD_ARG;
    TrcOptBool(s, &c->readerOn, "--trcreaderon", 0, st, cl);
    TrcOptUInt16(s, &c->severity, "--trcreaderseverity", 3, st, cl);
    trc_opt_idlists::Read(s, st, cl, "reader", c);
    std::uint8_t html = 0, csv = 0, binary = 0;
    TrcOptBool(s, &html, "--trcformathtml", 0, st, cl);
    TrcOptBool(s, &csv, "--trcformatcsv", 0, st, cl);
    TrcOptBool(s, &binary, "--trcformatbinary", 0, st, cl);
    // If several formats are asked for, binary wins over CSV and CSV over HTML; text is what
    // remains when none is set.
    c->format = binary != 0 ? TRC_FORMAT_BINARY : csv != 0 ? TRC_FORMAT_CSV : html != 0 ? TRC_FORMAT_HTML : TRC_FORMAT_TEXT;
    TrcOptBool(s, &c->toFile, "--trctofile", 0, st, cl);
    TrcOptBool(s, &c->toNet, "--trctonet", 0, st, cl);
    TrcOptBool(s, &c->fromNet, "--trcfromnet", 0, st, cl);
    TrcOptUInt16(s, &c->output.localPort, "--localport", 1500, st, cl);
    TrcFormatOptions& f = c->formatOptions;
    TrcOptUInt32(s, &f.dateFormat, "--trcdateformat", 1, st, cl);
    TrcOptUInt32(s, &f.timeFormat, "--trctimeformat", 1, st, cl);
    TrcOptUInt16(s, &f.logNumberOutput, "--trclognumberoutput", 1, st, cl);
    TrcOptBool(s, &f.levelOutput, "--trcleveloutput", 1, st, cl);
    TrcOptBool(s, &f.pidOutput, "--trcpidoutput", 1, st, cl);
    TrcOptBool(s, &f.tidOutput, "--trctidoutput", 1, st, cl);
    TrcOptBool(s, &f.iidOutput, "--trciidoutput", 1, st, cl);
    TrcOptBool(s, &f.fidOutput, "--trcfidoutput", 1, st, cl);
    TrcOptBool(s, &f.lineOutput, "--trclineoutput", 1, st, cl);
    f.htmlTable = TRC_HTML_NO_TABLE;
    // File name and limits.
    static const char* const extensions[4] = {".txt", ".htm", ".csv", ".bin"};
    // The default file is named after the program, without folder and extension:
    // "/opt/tools/reader.exe" gives "reader". A dot in first place is kept, since cutting there
    // would leave an empty name.
    std::string base = programName != nullptr && *programName != 0 ? programName : "trace";
    const std::size_t slash = base.find_last_of("/\\");
    if (slash != std::string::npos) base = base.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
    std::string file;
    // The format picks the extension, so it has to be settled before this line, and the format
    // constants must run from 0 to 3 in the order of the array.
    TrcOptString(s, &file, "--trcfile", (base + extensions[c->format]).c_str(), st, cl);
    // A configured name that TrcOutFileNameSet refuses is replaced by the default one, so the
    // reader still has a file name.
    if (!TrcOutFileNameSet(&c->output, file.c_str())) TrcOutFileNameSet(&c->output, (base + extensions[c->format]).c_str());
    TrcOptUInt32(s, &c->output.backups, "--trcfilenum", 1, st, cl);
    std::uint32_t kbytes = 512;
    TrcOptUInt32(s, &kbytes, "--trcfilesize_kbytes", 512, st, cl);
    // Widened before the multiplication: 512 gives 524288 bytes, and 4194304 kbytes would wrap to
    // 0 in 32 bits.
    c->output.sizeLimit = static_cast<std::uint64_t>(kbytes) * 1024u;
    // Network keys of the section.
    if (st == 0) {
        std::uint8_t wait = 0;
        KelCfgHdlGetBool(s, "net_wait_for_receiver", &c->net.waitForReceiver, &wait);
        // This value is read by section path rather than by handle, so a caller that passes no
        // path leaves the cycle unchanged.
        if (sectionPath != nullptr) {
            const std::uint64_t cycle = 20;
            KelCfgGetUInt64(sectionPath, "netkeepalivecycleinseconds", &c->net.keepaliveCycleSeconds, &cycle);
        }
        std::string bind;
        // The bind host is taken from the section or the loopback default; the command line is
        // shut out by the false.
        TrcOptString(s, &bind, "--netbindhost", "127.0.0.1", st, false);
        std::uint32_t address = 0;
        // A host that cannot be resolved leaves the bind address as it was.
        if (DgramHostResolve(bind.c_str(), &address) == 0) c->net.bindAddress = address;
        c->net.clientCount = 0;
        for (int i = 0; i < TRC_NET_CLIENTS_MAX; ++i) {
            char key[32];
            std::snprintf(key, sizeof key, "netclienthost%d", i);
            char* host = nullptr;
            // Keys are numbered from 0 without gaps: if "netclienthost1" is missing,
            // "netclienthost2" is never read.
            if (KelCfgHdlGetString(s, key, &host, nullptr, nullptr, 0) != 0 || host == nullptr) break;
            std::uint32_t a = 0;
            const bool ok = DgramHostResolve(host, &a) == 0;
            KelCfgFree(host);
            std::snprintf(key, sizeof key, "netclientport%d", i);
            std::uint16_t port = 1500;
            const std::uint16_t defPort = 1500;
            KelCfgHdlGetUInt16(s, key, &port, &defPort);
            // An unresolved host is left out, but the search goes on with the next number.
            // clientCount therefore runs behind i, and the arrays have no holes.
            if (!ok) continue;
            c->net.clientAddress[c->net.clientCount] = a;
            c->net.clientPort[c->net.clientCount] = port;
            ++c->net.clientCount;
        }
        c->net.allowCount = 0;
        for (int i = 0; i < TRC_NET_CLIENTS_MAX; ++i) {
            char key[32];
            std::snprintf(key, sizeof key, "netallowhost%d", i);
            char* host = nullptr;
            if (KelCfgHdlGetString(s, key, &host, nullptr, nullptr, 0) != 0 || host == nullptr) break;
            std::uint32_t a = 0;
            // Only resolved hosts count. If none resolves, allowCount stays 0 and
            // TrcNetPeerAllowed admits loopback peers alone.
            if (DgramHostResolve(host, &a) == 0) c->net.allowAddress[c->net.allowCount++] = a;
            KelCfgFree(host);
        }
    }
    return 0;
}

// Builds the list form, which holds several pairs per kind where the writer's inline form holds
// one. The arrays belong to f until TrcFilterListFree.
void TrcReaderFilterBuild(const TrcReaderConfig& c, TrcFilter* f) {
    namespace d = trc_opt_detail;
    if (f == nullptr) return;
    // Releases the lists of an earlier build and sets the mode word to 0x8000, so f must be an
    // initialised filter, not raw memory.
    TrcFilterListFree(f);
    f->inl.severityLimit = c.severity;
    // One work area for all five kinds: each call of kind overwrites it, so its pairs must be
    // copied out before the next call.
    std::uint32_t pairs[TRC_READER_ID_VALUES];
    auto kind = [&](const std::string& text, bool exclude, int shift) -> int {
        if (text.empty()) return 0;
        const int n = TrcIdListParse(text.c_str(), pairs, static_cast<int>(TRC_READER_ID_VALUES));
        if (n == 0) return 0;
        // The mode is or-ed in beside the list-form bit: included pids turn 0x8000 into 0x8028. An
        // empty or unreadable text returns earlier and leaves the kind untested.
        f->inl.mode = static_cast<std::uint16_t>(f->inl.mode | ((exclude ? 6 : 5) << shift));
        return n;
    };
    int n = kind(c.fileIds, c.excludeFileIds != 0, TRC_MODE_SHIFT_FILE);
    // The count is stored in 8 bits, so TRC_READER_ID_VALUES must not exceed 511, or more than 255
    // pairs could be found and the count would wrap.
    if (n > 0) { f->files = d::Pairs32(pairs, n); f->fileCount = static_cast<std::uint8_t>(n); }
    n = kind(c.pids, c.excludePids != 0, TRC_MODE_SHIFT_PID);
    if (n > 0) { f->pids = d::Pairs32(pairs, n); f->pidCount = static_cast<std::uint8_t>(n); }
    n = kind(c.tids, c.excludeTids != 0, TRC_MODE_SHIFT_TID);
    if (n > 0) { f->tids = d::Pairs32(pairs, n); f->tidCount = static_cast<std::uint8_t>(n); }
    n = kind(c.lines, c.excludeLines != 0, TRC_MODE_SHIFT_LINE);
    // Lines and initiators are 16-bit in the record, hence the narrowing copy.
    if (n > 0) { f->lines = d::Pairs16(pairs, n); f->lineCount = static_cast<std::uint8_t>(n); }
    n = kind(c.iids, c.excludeIids != 0, TRC_MODE_SHIFT_INITIATOR);
    if (n > 0) { f->initiators = d::Pairs16(pairs, n); f->initiatorCount = static_cast<std::uint8_t>(n); }
}
