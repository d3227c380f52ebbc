// Trace output formats and files.
#include "quarn/trc/trc_out.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "kel/str/str.h"
#include "kel/uhr/uhr.h"
#include "platform/bytes/bytes.h"
#include "platform/folders/beneath.h"
#include "platform/folders/folders.h"
#include "platform/folders/write_all.h"
#include "quarn/trc/trc.h"

namespace trc_out_detail {

// Appends chunks to the output area within the allowed length.
struct OutArea {
    // Borrowed from the caller and without a closing NUL until Finish writes it, so the bytes must
    // not be read as a C string before then.
    char* out;
    // Counts the closing NUL too. It changes while a line is built: LineArea and Value lower it to
    // hold bytes back for an ending, then it is raised again just before that ending is written.
    std::uint32_t allowed;
    // Stays at or below allowed - 1 whenever allowed is not 0. Left subtracts unsigned, so
    // lowering allowed below len + 1 would wrap to a huge free space; Value checks the room before
    // it lowers allowed.
    std::uint32_t len = 0;

    // One byte of the allowed length stays free for the closing NUL.
    std::uint32_t Left() const { return allowed == 0 ? 0 : allowed - 1 - len; }
    // A chunk is written whole or not at all.
    bool Put(const char* s, std::size_t n) {
        // A refused chunk leaves no mark in the area, so a later, shorter chunk can still go in.
        // Callers that must not leave a gap have to stop at the first false themselves.
        if (n > Left()) return false;
        std::memcpy(out + len, s, n);
        len += static_cast<std::uint32_t>(n);
        return true;
    }
    bool Put(const char* s) { return Put(s, std::strlen(s)); }
    bool Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char chunk[128];
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(chunk, sizeof chunk, format, args);
        va_end(args);
        // A result of 128 bytes or more is refused rather than cut, so a formatted column appears
        // complete or not at all.
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof chunk) return false;
        return Put(chunk, static_cast<std::size_t>(n));
    }
};

// A file's integers: little-endian, or big-endian when the file says so (swap).
std::uint16_t Rd16(const std::uint8_t* p, bool swap) {
    // Example: the bytes 12 34 (hex) load as 0x3412; with swap the two halves change places and
    // give 0x1234.
    const std::uint16_t v = kov::bytes::LoadLe16(p);
    return swap ? static_cast<std::uint16_t>((v >> 8) | (v << 8)) : v;
}
std::uint32_t Rd32(const std::uint8_t* p, bool swap) {
    const std::uint32_t v = kov::bytes::LoadLe32(p);
    return swap ? __builtin_bswap32(v) : v;
}
std::uint64_t Rd64(const std::uint8_t* p, bool swap) {
    const std::uint64_t v = kov::bytes::LoadLe64(p);
    return swap ? __builtin_bswap64(v) : v;
}

// Indexed by the low four bits of a record's flags, hence exactly 16 entries. The HTML format also
// uses these names as class names, so renaming one means changing its rule in kHtmlHead as well.
const char* const kSeverityNames[16] = {"----", "CRITICAL", "WARN", "INFO", "LEV0", "LEV1", "LEV2", "LEV3",
                                        "LEV4", "LEV5", "LEV6", "LEV7", "LEV8", "LEV9", "LEVA", "LEVB"};

struct FileIdRow {
    std::uint32_t id;
    const char* name;  // padded to 29 characters
};
// Searched from the top by TrcFileIdName. The equal padding keeps the columns after the name
// aligned in the text format; an id without a row is printed as a hexadecimal number instead.
const FileIdRow kFileIdRows[] = {
    {300, "logbook                      "},       {710, "proc_shmem_implementation    "},
    {711, "proc_hdlmgr                  "},       {712, "proc_shmem                   "},
    {713, "proc_syncmgr                 "},       {714, "proc_syncmgr_implementation  "},
    {715, "proc_vheapmem                "},       {716, "proc_contextstack            "},
    {717, "proc_npers                   "},       {718, "proc_errorstack              "},
    {719, "proc_process                 "},       {5120, "trc                          "},
    {5121, "trcapi                       "},      {5122, "trcreader                    "},
    {10006, "qnlibrary                    "},     {10011, "qnfile                       "},
    {10013, "qnstring                     "},     {10014, "qnlibrarystartup             "},
    {10017, "qnmutex                      "},     {10019, "qnsemaphore                  "},
    {10020, "qnthread                     "},     {10021, "qntrc                        "},
    {10025, "qnresourcemgr                "},     {50327808, "printcore_test               "},
    {50327809, "printcore                    "},  {50327810, "printcore_printer            "},
    {50327811, "printcore_parser             "},
};

// The fields of a record that the formats use.
struct RecordView {
    std::uint32_t seq;
    // Bits 0 to 3 hold the severity, bits 4 and 5 the kind, bit 6 marks a parameter list. Example:
    // 0x57 is severity 7 (LEV3), kind 1, a list.
    std::uint16_t flags;
    // Number of payload bytes behind the text pointer. ParseParams measures each step against it,
    // so the caller must supply at least that many readable bytes.
    std::uint16_t length;
    std::uint64_t timeNs;
    std::uint32_t pid, tid, fileId, descriptor;
    std::uint16_t line, initiator;
    // Wall-clock seconds that belong to the clock value epochNs. Together they turn timeNs into a
    // date: seconds of the epoch plus the time elapsed since epochNs.
    std::uint32_t epochSecs;
    std::uint64_t epochNs;
    unsigned Severity() const { return flags & 0x0F; }
    // Kind 1 is text, 2 a 32-bit value, 3 a value whose type is given elsewhere: in the descriptor
    // for a single value, beside each entry in a list. Kind 0 is raw bytes for a single value.
    unsigned Kind() const { return (flags >> 4) & 3; }
    bool IsList() const { return (flags & 0x40) != 0; }
};

// Header fields are read as little-endian whatever the peer's byte order; the swap flag of the
// formats concerns the payload only. The header must be readable up to its extended epoch fields.
RecordView ViewOf(const std::uint8_t* h) {
    RecordView r{};
    r.seq = Rd32(h + TRC_REC_SEQ, false);
    r.flags = Rd16(h + TRC_REC_FLAGS, false);
    r.length = Rd16(h + TRC_REC_LENGTH, false);
    r.timeNs = Rd64(h + TRC_REC_TIME, false);
    r.pid = Rd32(h + TRC_REC_PID, false);
    r.tid = Rd32(h + TRC_REC_TID, false);
    r.fileId = Rd32(h + TRC_REC_FILE_ID, false);
    r.descriptor = Rd32(h + TRC_REC_DESCRIPTOR, false);
    r.line = Rd16(h + TRC_REC_LINE, false);
    r.initiator = Rd16(h + TRC_REC_INITIATOR, false);
    r.epochSecs = Rd32(h + TRC_REC_EPOCH_SECS, false);
    r.epochNs = Rd64(h + TRC_REC_EPOCH_NS, false);
    return r;
}

// Date and time columns of a record.
void TimeColumns(OutArea& a, std::uint32_t dateFormat, std::uint32_t timeFormat, const RecordView& r,
                 bool htmlCell) {
    // Bit 0 switches the column on in both formats. In timeFormat bit 1 chooses elapsed seconds
    // instead of the clock, and bits 2 and 3 choose the fraction. Example: 9 (binary 1001) is
    // clock time with microseconds.
    const bool date = (dateFormat & 1) != 0;
    const bool time = (timeFormat & 1) != 0;
    // Expects a record time not earlier than epochNs, as the difference is unsigned.
    const std::uint64_t rel = r.timeNs - r.epochNs;
    if (htmlCell && (date || time)) a.Put("<td>");
    UhrTime t{};
    // Example: epochSecs 1000, epochNs 5000000000 and timeNs 7250000000 give rel 2250000000, so
    // the wall time is 1002 and the millisecond fraction is 250.
    const std::int64_t wall = static_cast<std::int64_t>(r.epochSecs) + static_cast<std::int64_t>(rel / 1000000000ULL);
    if (date || time) UhrSecsToTime(static_cast<std::int32_t>(wall), &t);
    if (date) a.Printf("%04d-%02d-%02d", t.year, t.month, t.day);
    if (time) {
        const bool secs = (timeFormat & 2) != 0;
        if (date) a.Put(" ");
        // In this mode the number counts from epochNs, not from midnight or from 1970; the date
        // before it, if switched on, still shows the calendar day.
        if (secs) {
            a.Printf("%lld", static_cast<long long>(rel / 1000000000ULL));
        } else {
            a.Printf("%02d:%02d:%02d", t.hour, t.min, t.sec);
        }
        // Each fraction brings its own trailing blank, which is why the unit below adds only "s "
        // in that case. With rel 2250000000, elapsed seconds and milliseconds the column reads
        // "2.250 s ".
        const unsigned fraction = (timeFormat >> 2) & 3;
        if (fraction == 1) a.Printf(".%03d ", static_cast<int>((rel / 1000000ULL) % 1000));
        if (fraction == 2) a.Printf(".%06lld ", static_cast<long long>((rel / 1000ULL) % 1000000ULL));
        if (fraction == 3) a.Printf(".%09lld ", static_cast<long long>(rel % 1000000000ULL));
        if (fraction != 0) {
            if (secs) a.Put("s ");
        } else {
            a.Put(secs ? " s " : " ");
        }
    } else if (date) {
        a.Put(" ");
    }
    if (htmlCell && (date || time)) a.Put("</td>");
}

// Decodes one UTF-8 character at p (n bytes left); a stray byte stands for itself.
std::uint32_t DecodeUtf8(const std::uint8_t* p, std::size_t n, std::size_t* used) {
    // The lead byte fixes how many continuation bytes must follow and gives the top bits. Example:
    // C3 A4 needs one more byte, starts with 3, and becomes (3 << 6) | 0x24 = 0xE4.
    const std::uint8_t b = p[0];
    std::size_t need = 0;
    std::uint32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) { need = 1; cp = b & 0x1F; }
    else if (b >= 0xE0 && b <= 0xEF) { need = 2; cp = b & 0x0F; }
    else if (b >= 0xF0 && b <= 0xF4) { need = 3; cp = b & 0x07; }
    // The character takes need + 1 bytes, so need >= n means that the text ends in the middle of
    // it. Checking here keeps the loop below from reading past the data.
    if (need == 0 || need >= n) {
        *used = 1;
        // At least one byte is reported as used on each way out, otherwise the loop in TextValue
        // would never advance.
        return b;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            *used = 1;
            return b;
        }
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    *used = need + 1;
    return cp;
}

// A text value: cut where the allowed length ends.
void TextValue(OutArea& a, const std::uint8_t* data, std::size_t n, int mode) {
    // Ends at the first NUL or after n bytes, whichever comes first, so the data needs no
    // terminator.
    std::size_t i = 0;
    while (i < n && data[i] != 0) {
        const std::uint8_t b = data[i];
        // Large enough for the longest form, a reference with six digits such as "&#x10FFFF;",
        // which takes 10 characters and the NUL.
        char chunk[16];
        std::size_t used = 1;
        if (b < 0x80) {
            const char* esc = nullptr;
            // A quote inside a CSV cell is doubled; a single one would end the cell early and
            // shift the columns after it.
            if (mode == TRC_VALUE_CSV && b == '"') esc = "\"\"";
            if (mode == TRC_VALUE_HTML) {
                if (b == '&') esc = "&amp;";
                if (b == '<') esc = "&lt;";
                if (b == '>') esc = "&gt;";
                if (b == '"') esc = "&quot;";
            }
            if (esc != nullptr) {
                std::snprintf(chunk, sizeof chunk, "%s", esc);
            } else if (mode != TRC_VALUE_HTML && (b < 0x20 || b == 0x7F)) {
                // A line end or escape sequence in a record's text must not
                // start a line of its own that looks like another record.
                if (b == '\r') {
                    std::snprintf(chunk, sizeof chunk, "\\r");
                } else if (b == '\n') {
                    std::snprintf(chunk, sizeof chunk, "\\n");
                } else if (b == '\t') {
                    std::snprintf(chunk, sizeof chunk, "\\t");
                } else {
                    std::snprintf(chunk, sizeof chunk, "\\x%02x", static_cast<unsigned>(b));
                }
            } else {
                chunk[0] = static_cast<char>(b);
                chunk[1] = 0;
            }
        } else {
            const std::uint32_t cp = DecodeUtf8(data + i, n - i, &used);
            // Applies to all three modes, not only to HTML, so bytes from 0x80 up never reach the
            // output directly. Example: C3 A4 is written as "&#x00E4;", a stray FF as "&#x00FF;".
            std::snprintf(chunk, sizeof chunk, "&#x%04X;", static_cast<unsigned>(cp));
        }
        // Escapes go in whole, so the cut never falls inside one. Returning at the first chunk
        // that does not fit keeps a later, shorter character from closing up the gap.
        if (!a.Put(chunk)) return;
        i += used;
    }
}

// Renders one value of the given type; true when it was written.
bool Value(OutArea& a, std::uint16_t type, const std::uint8_t* data, std::size_t n, std::uint32_t descriptor,
           int mode, bool swap) {
    // Type 3 is a reference: the real type stands in the low 16 bits of the descriptor. If those
    // bits say 3 again, nothing matches in the switch below and the value is shown as raw bytes.
    if (type == 3) type = static_cast<std::uint16_t>(descriptor & 0xFFFF);
    const bool csv = mode == TRC_VALUE_CSV;
    // In CSV the separator also closes the cell, so each opening quote needs its separator to
    // follow.
    const char* sep = csv ? "\";" : " ";
    auto open = [&]() { return !csv || a.Put("\""); };
    if (type == TRC_PTYPE_TEXT) {
        // The separator always fits after a cut text, so a CSV cell is closed.
        const std::uint32_t reserve = static_cast<std::uint32_t>(std::strlen(sep));
        // Makes room for the separator and, in CSV, the opening quote: 2 + 1 = 3 bytes. Without
        // this check the subtraction from allowed further down could make Left wrap.
        if (a.Left() < reserve + (csv ? 1u : 0u)) return false;
        if (!open()) return false;
        a.allowed -= reserve;
        TextValue(a, data, n, mode);
        a.allowed += reserve;
        a.Put(sep);
        // True even for an empty or shortened text, because the cell or separator itself was
        // written.
        return true;
    }
    // Size of one element in bytes. A value longer than one element is shown as a row of numbers;
    // 0 means that the type has no number form.
    std::size_t group = 0;
    switch (type) {
        case 2: case 8: case 9: case 12: group = 4; break;
        case 4: case 5: group = 1; break;
        case 6: case 7: group = 2; break;
        case 10: case 11: group = 8; break;
        default: group = 0; break;
    }
    if (group == 0) {  // raw bytes: one run
        // Taken before the opening quote, so going back to it removes the quote as well. Raw bytes
        // are written completely or not at all, unlike texts, which are cut, and numbers, which
        // keep the elements that fitted.
        const std::uint32_t mark = a.len;
        if (!open()) return false;
        for (std::size_t i = 0; i < n; ++i) {
            if (!a.Printf("%.2x ", data[i])) {
                a.len = mark;
                return false;
            }
        }
        // Gives text output a second blank after the last byte, since each byte already ends with
        // one. HTML gets no further separator.
        if (mode == TRC_VALUE_TEXT && !a.Put(" ")) { a.len = mark; return false; }
        if (csv && !a.Put("\";")) { a.len = mark; return false; }
        return true;
    }
    bool any = false;
    // Bytes left over at the end that do not fill an element are ignored: 10 bytes of a 4-byte
    // type give two numbers. Fewer bytes than one element give none, and the function returns
    // false.
    for (std::size_t i = 0; i + group <= n; i += group) {
        char chunk[128];
        const std::uint8_t* p = data + i;
        switch (type) {
            case 2: case 8: std::snprintf(chunk, sizeof chunk, "%u", Rd32(p, swap)); break;
            case 9: std::snprintf(chunk, sizeof chunk, "%d", static_cast<std::int32_t>(Rd32(p, swap))); break;
            case 4: std::snprintf(chunk, sizeof chunk, "%u", p[0]); break;
            case 5: std::snprintf(chunk, sizeof chunk, "%d", static_cast<std::int8_t>(p[0])); break;
            case 6: std::snprintf(chunk, sizeof chunk, "%u", Rd16(p, swap)); break;
            case 7: std::snprintf(chunk, sizeof chunk, "%d", static_cast<std::int16_t>(Rd16(p, swap))); break;
            case 10: std::snprintf(chunk, sizeof chunk, "%llu", static_cast<unsigned long long>(Rd64(p, swap))); break;
            case 11: std::snprintf(chunk, sizeof chunk, "%lld", static_cast<long long>(Rd64(p, swap))); break;
            case 12:
                // The same seconds value is passed three times because the date, the time and the
                // seconds part each consume an argument of their own. If the conversion fails, the
                // plain number is shown.
                if (StrPrintfN(chunk, sizeof chunk, "%D %T:%02.2S", static_cast<std::int32_t>(Rd32(p, swap)),
                               static_cast<std::int32_t>(Rd32(p, swap)), static_cast<std::int32_t>(Rd32(p, swap))) != 0) {
                    std::snprintf(chunk, sizeof chunk, "%u", Rd32(p, swap));
                }
                break;
            default: chunk[0] = 0; break;
        }
        // Quote, number and separator are joined first and added in one step; added singly, a full
        // area could end with an unclosed CSV cell.
        std::string cell = csv ? "\"" : "";
        cell += chunk;
        cell += sep;
        // Elements already written stay when the next one does not fit, and the result is then
        // still true.
        if (!a.Put(cell.data(), cell.size())) break;
        any = true;
    }
    return any;
}

// One parameter of a list.
struct Param {
    std::uint16_t type;
    // Points into the record's payload and is not a copy, so a Param is valid only as long as that
    // payload.
    const std::uint8_t* data;
    std::uint16_t length;
};

// Walks a parameter list; false when it is malformed. At most max entries.
bool ParseParams(const RecordView& r, const std::uint8_t* text, bool swap, Param* params, int max, int* count) {
    *count = 0;
    // Layout: a 16-bit count, then for each entry a 16-bit length, for kind 3 also a 16-bit type,
    // and the bytes. Example with kind 1: 02 00, 01 00 41, 02 00 42 43 is a list of "A" and "BC"
    // in 9 bytes.
    if (r.length < 2) return false;
    // The count comes from the record and is not trusted on its own: a count larger than the
    // entries present fails one of the length checks in the loop. Bytes after the last entry are
    // tolerated.
    const std::uint16_t total = Rd16(text, swap);
    std::size_t pos = 2;
    const bool typed = r.Kind() == 3;
    for (int i = 0; i < total; ++i) {
        if (pos + 2 + (typed ? 2 : 0) > r.length) return false;
        const std::uint16_t len = Rd16(text + pos, swap);
        pos += 2;
        // Without a type per entry the kind decides for the whole list: text for kind 1, 32-bit
        // values for the others.
        std::uint16_t type = r.Kind() == 1 ? TRC_PTYPE_TEXT : TRC_PTYPE_VALUE32;
        if (typed) {
            type = Rd16(text + pos, swap);
            pos += 2;
        }
        if (pos + len > r.length) return false;
        // Entries beyond max are not stored but still walked, so damage behind them makes the list
        // malformed too. Count never exceeds max.
        if (*count < max) params[(*count)++] = Param{type, text + pos, len};
        pos += len;
    }
    return true;
}

// The record's values; returns how many were rendered.
int Values(OutArea& a, const RecordView& r, const std::uint8_t* text, int mode, bool swap) {
    // Without the list bit the whole payload is one value; its type follows from the kind, and
    // type 3 is left for Value to resolve through the descriptor.
    if (!r.IsList()) {
        std::uint16_t type = TRC_PTYPE_RAW;
        if (r.Kind() == 1) type = TRC_PTYPE_TEXT;
        if (r.Kind() == 2) type = TRC_PTYPE_VALUE32;
        if (r.Kind() == 3) type = 3;
        return Value(a, type, text, r.length, r.descriptor, mode, swap) ? 1 : 0;
    }
    Param params[64];
    int count = 0;
    // A malformed list renders nothing, not even the entries that were parsed before the damage.
    if (!ParseParams(r, text, swap, params, 64, &count)) return 0;
    int rendered = 0;
    for (int i = 0; i < count; ++i) {
        // An entry that does not fit is passed over and the next one is tried, so a shorter one
        // after it may still appear.
        if (Value(a, params[i].type, params[i].data, params[i].length, r.descriptor, mode, swap)) ++rendered;
    }
    return rendered;
}

// A Kel log record: nine parameters with labels (none in CSV).
int KelLogValues(OutArea& a, const RecordView& r, const std::uint8_t* text, int mode, bool swap) {
    static const char* const labels[9] = {"error:", "task-id:", "task-prio:", "first time:", "last time:",
                                          "num:", "file:", "buffer:", "sp:"};
    if (!r.IsList()) return 0;
    // One slot more than the nine needed: a list with ten or more entries then gives count 10 and
    // is refused, where nine slots would cap it at 9 and let it pass.
    Param params[10];
    int count = 0;
    if (!ParseParams(r, text, swap, params, 10, &count) || count != 9) return 0;
    int rendered = 0;
    for (int i = 0; i < 9; ++i) {
        // Skipping the value with its label keeps a number from standing in the line without a
        // name.
        if (mode != TRC_VALUE_CSV && !a.Put(labels[i])) continue;
        // Entry 7, labelled "buffer:", is rendered as text whatever type the list gives it. The
        // length test avoids 0 - 1, which would become 65535 in 16 bits.
        if (i == 7) {
            // The text field's last byte is replaced by a NUL.
            const std::uint16_t n = params[i].length == 0 ? 0 : static_cast<std::uint16_t>(params[i].length - 1);
            if (Value(a, TRC_PTYPE_TEXT, params[i].data, n, r.descriptor, mode, swap)) ++rendered;
        } else if (Value(a, params[i].type, params[i].data, params[i].length, r.descriptor, mode, swap)) {
            ++rendered;
        }
    }
    return rendered;
}

void SenderPrefix(OutArea& a, const TrcPeerRecord* peer, bool csv) {
    // Address 0 stands for no sender and gives no prefix. Otherwise the highest byte comes first:
    // 0x01020304 is written as 1, 2, 3 and 4 with dots between them.
    if (peer == nullptr || peer->senderAddress == 0) return;
    const std::uint32_t s = peer->senderAddress;
    a.Printf(csv ? "\"%u.%u.%u.%u\";" : "%u.%u.%u.%u:", (s >> 24) & 0xFF, (s >> 16) & 0xFF, (s >> 8) & 0xFF,
             s & 0xFF);
}

// The columns after the time in the text format (and, with a short
// initiator id, the HTML division prefix).
void TextColumns(OutArea& a, const TrcFormatOptions& o, const RecordView& r, bool shortInitiator) {
    // A column is shown only when its option is exactly 1; other nonzero values leave it off. The
    // precisions are minimum widths, so a larger number is printed in full and only pushes the
    // rest to the right.
    if (o.logNumberOutput == 1) a.Printf("#%3.3x ", r.seq);
    if (o.levelOutput == 1) a.Printf("%s ", kSeverityNames[r.Severity()]);
    if (o.pidOutput == 1) a.Printf("P%4.4x ", r.pid);
    if (o.tidOutput == 1) a.Printf("T%4.4x ", r.tid);
    if (o.iidOutput == 1) a.Printf(shortInitiator ? "I%2.2x " : "I%4.4x ", r.initiator);
    if (o.fidOutput == 1) {
        const char* name = TrcFileIdName(r.fileId);
        if (name != nullptr) a.Printf("%s ", name);
        else a.Printf("F%5.5x ", r.fileId);
    }
    if (o.lineOutput == 1) a.Printf("L%4.4d> ", r.line);
}

std::uint32_t Finish(OutArea& a) {
    // Nothing is written for an empty area, not even a NUL, so an area of size 0 is left
    // untouched. The length returned does not count the NUL.
    if (a.len == 0) return 0;
    a.out[a.len] = 0;
    return a.len;
}

// Text and CSV lines: the two bytes of the line end are kept free while the
// line is built, and every record that wrote anything ends its line, so the
// next record never joins it (also one whose values render nothing).
constexpr std::uint32_t kLineEndBytes = 2;
OutArea LineArea(char* out, std::uint32_t allowed) {
    // Example: allowed 100 gives an area of 98, that is 97 characters, and the two bytes of the
    // line end and the NUL fill the 100. With 3 bytes or fewer the area is 0 and the record gives
    // no output.
    return OutArea{out, allowed > kLineEndBytes + 1 ? allowed - kLineEndBytes : 0};
}
// Must get the same allowed as LineArea did: raising the limit back is what guarantees that the
// line end fits after a line that filled its area.
std::uint32_t FinishLine(OutArea& a, std::uint32_t allowed) {
    if (a.len == 0) return 0;
    a.allowed = allowed;
    a.Put("\r\n");
    return Finish(a);
}

// ---- HTML chunks ----
void HtmlCloseTable(OutArea& a, TrcFormatOptions& o) {
    // The table state lives in the peer's options and outlasts the record, so the opening and the
    // closing tag may come from different calls.
    if (o.htmlTable != TRC_HTML_NO_TABLE) {
        a.Put("</table>\n");
        o.htmlTable = TRC_HTML_NO_TABLE;
    }
}
void HtmlOpenTable(OutArea& a, TrcFormatOptions& o) {
    if (o.htmlTable == TRC_HTML_NO_TABLE) {
        a.Printf("<table border=\"%d\">\n", 3);
        o.htmlTable = TRC_HTML_TABLE_OPEN;
    }
}
void HtmlHeaderRow(OutArea& a, TrcFormatOptions& o) {
    a.Put("<tr>");
    // The columns here must follow the same options in the same order as HtmlRowPrefix, or the
    // headings no longer stand above their cells. The last two headings belong to the entries 1
    // and 2 of a result row.
    const bool date = (o.dateFormat & 1) != 0;
    const bool time = (o.timeFormat & 1) != 0;
    if (date || time) {
        a.Put("<th>");
        if (date) a.Printf("%s ", "Datum");
        if (time) {
            a.Put("Zeit");
            const unsigned fraction = (o.timeFormat >> 2) & 3;
            static const char* const units[4] = {nullptr, "[ms]", "[us]", "[ns]"};
            // The test for 0 also keeps the null entry of units from reaching the format.
            if (fraction != 0) a.Printf(" %s", units[fraction]);
        }
        a.Put("</th>");
    }
    if (o.logNumberOutput == 1) a.Printf("<th>%s</th>", "LogNr");
    if (o.levelOutput == 1) a.Printf("<th>%s</th>", "Sev.");
    if (o.pidOutput == 1) a.Printf("<th>%s</th>", "PID");
    if (o.tidOutput == 1) a.Printf("<th>%s</th>", "TID");
    if (o.iidOutput == 1) a.Printf("<th>%s</th>", "IID");
    if (o.fidOutput == 1) a.Printf("<th>%s</th>", "FileID");
    if (o.lineOutput == 1) a.Printf("<th>%s</th>", "Zeile");
    a.Printf("<th>%s</th>", "&nbsp;");
    a.Printf("<th>%s</th>", "Resultat");
    a.Put("</tr>\r\n");
    // Needed for the title record, which writes its table tag itself and not through
    // HtmlOpenTable; later records learn from this that a table is open.
    o.htmlTable = TRC_HTML_TABLE_OPEN;
}
void HtmlRowPrefix(OutArea& a, const TrcFormatOptions& o, const RecordView& r) {
    // The severity name becomes the row's class and picks its colour from the style rules in
    // kHtmlHead.
    a.Printf("<tr class=\"%s\">", kSeverityNames[r.Severity()]);
    TimeColumns(a, o.dateFormat, o.timeFormat, r, true);
    if (o.logNumberOutput == 1) a.Printf("<td>%3.3x</td>", r.seq);
    if (o.levelOutput == 1) a.Printf("<td>%s</td>", kSeverityNames[r.Severity()]);
    if (o.pidOutput == 1) a.Printf("<td>%4.4x</td>", r.pid);
    if (o.tidOutput == 1) a.Printf("<td>%4.4x</td>", r.tid);
    if (o.iidOutput == 1) a.Printf("<td>%2.2x</td>", r.initiator);
    if (o.fidOutput == 1) {
        const char* name = TrcFileIdName(r.fileId);
        if (name != nullptr) a.Printf("<td>%s</td>", name);
        else a.Printf("<td>%5.5x</td>", r.fileId);
    }
    if (o.lineOutput == 1) a.Printf("<td>%4.4d</td>", r.line);
}
// Used for records outside a table: the columns of the text format, with date and time not wrapped
// in a cell.
void HtmlColumnPrefix(OutArea& a, const TrcFormatOptions& o, const RecordView& r) {
    TimeColumns(a, o.dateFormat, o.timeFormat, r, false);
    TextColumns(a, o, r, true);
}

}  // namespace trc_out_detail

// The mask keeps the index within the 16 names, so any number may be passed; 0x13 gives the name
// of 3, INFO.
const char* TrcSeverityName(unsigned severity) { return trc_out_detail::kSeverityNames[severity & 0x0F]; }

// The name returned is static, must not be freed and includes its padding. Null means that the id
// has no row, and callers then print the number.
const char* TrcFileIdName(std::uint32_t fileId) {
    for (const auto& row : trc_out_detail::kFileIdRows) {
        if (row.id == fileId) return row.name;
    }
    return nullptr;
}

// Returns the length without the NUL, or 0 when nothing was written. The payload must hold as many
// bytes as the length field of the record header says.
std::uint32_t TrcFormatText(const std::uint8_t*, const std::uint8_t* recordHeader, const std::uint8_t* text,
                            char* out, std::uint32_t allowed, TrcPeerRecord* peer, void*) {
    namespace d = trc_out_detail;
    if (recordHeader == nullptr || out == nullptr || peer == nullptr) return 0;
    d::OutArea a = d::LineArea(out, allowed);
    const d::RecordView r = d::ViewOf(recordHeader);
    // A byteOrder of 0 marks a peer whose payload is big-endian, so its integers have to be
    // swapped after the little-endian load.
    const bool swap = peer->byteOrder == 0;
    d::SenderPrefix(a, peer, false);
    d::TimeColumns(a, peer->options.dateFormat, peer->options.timeFormat, r, false);
    d::TextColumns(a, peer->options, r, false);
    // The end of a table carries meaning for HTML only; here it leaves a line with just the prefix
    // and the columns.
    if (r.descriptor != TRC_DESC_END_TABLE) {
        if (r.descriptor == TRC_DESC_KEL_LOG) {
            d::KelLogValues(a, r, text, TRC_VALUE_TEXT, swap);
        } else {
            d::Values(a, r, text, TRC_VALUE_TEXT, swap);
        }
    }
    return d::FinishLine(a, allowed);
}

std::uint32_t TrcFormatCsv(const std::uint8_t*, const std::uint8_t* recordHeader, const std::uint8_t* text,
                           char* out, std::uint32_t allowed, TrcPeerRecord* peer, void*) {
    namespace d = trc_out_detail;
    if (recordHeader == nullptr || out == nullptr || peer == nullptr) return 0;
    d::OutArea a = d::LineArea(out, allowed);
    const d::RecordView r = d::ViewOf(recordHeader);
    const TrcFormatOptions& o = peer->options;
    const bool swap = peer->byteOrder == 0;
    d::SenderPrefix(a, peer, true);
    // The time cell is written even when date and time are both off, as an empty pair of quotes,
    // so the cells after it keep their positions.
    a.Put("\"");
    d::TimeColumns(a, o.dateFormat, o.timeFormat, r, false);
    a.Put("\";");
    // Numbers in hexadecimal carry "0x" here, unlike in the text format, while the source line
    // below stays decimal.
    if (o.logNumberOutput == 1) a.Printf("\"0x%3.3x\";", r.seq);
    if (o.levelOutput == 1) a.Printf("\"%s\";", d::kSeverityNames[r.Severity()]);
    if (o.pidOutput == 1) a.Printf("\"0x%4.4x\";", r.pid);
    if (o.tidOutput == 1) a.Printf("\"0x%4.4x\";", r.tid);
    if (o.iidOutput == 1) a.Printf("\"0x%2.2x\";", r.initiator);
    if (o.fidOutput == 1) {
        const char* name = TrcFileIdName(r.fileId);
        if (name != nullptr) a.Printf("\"%s\";", name);
        else a.Printf("\"0x%5.5x\";", r.fileId);
    }
    if (o.lineOutput == 1) a.Printf("\"%4.4d\";", r.line);
    if (r.descriptor == TRC_DESC_KEL_LOG) {
        d::KelLogValues(a, r, text, TRC_VALUE_CSV, swap);
    } else {
        d::Values(a, r, text, TRC_VALUE_CSV, swap);
    }
    return d::FinishLine(a, allowed);
}

std::uint32_t TrcFormatHtml(const std::uint8_t*, const std::uint8_t* recordHeader, const std::uint8_t* text,
                            char* out, std::uint32_t allowed, TrcPeerRecord* peer, void*) {
    namespace d = trc_out_detail;
    if (recordHeader == nullptr || out == nullptr || peer == nullptr) return 0;
    // Works with the full area and no bytes held back for a line end, since each kind of record
    // writes its own closing tags.
    d::OutArea a{out, allowed};
    const d::RecordView r = d::ViewOf(recordHeader);
    // A reference on purpose: htmlTable is changed for the records that follow. Records of one
    // peer must therefore be formatted in their order, or rows and table tags no longer match.
    TrcFormatOptions& o = peer->options;
    const bool swap = peer->byteOrder == 0;
    const char* sev = d::kSeverityNames[r.Severity()];
    const int mode = TRC_VALUE_HTML;
    switch (r.descriptor) {
        case TRC_DESC_PLAIN:
            // A division may not stand between table rows, so a plain record first ends a table
            // left open by earlier ones.
            d::HtmlCloseTable(a, o);
            a.Printf("<div class=\"%s\">", sev);
            d::SenderPrefix(a, peer, false);
            d::HtmlColumnPrefix(a, o, r);
            a.Put("<span class=\"BOLD\">");
            d::Values(a, r, text, mode, swap);
            a.Put("</span>");
            a.Put("</div>\r\n");
            break;
        case TRC_DESC_PARAMS: {
            d::Param params[64];
            int count = 0;
            // A wrong or damaged list leaves the area empty, and Finish then returns 0, so the
            // record produces no output.
            if (!r.IsList() || !d::ParseParams(r, text, swap, params, 64, &count)) break;
            // Parameters never open a table themselves: inside an open one each entry becomes a
            // cell, otherwise all of them share one division.
            if (o.htmlTable != TRC_HTML_NO_TABLE) {
                d::HtmlRowPrefix(a, o, r);
                for (int i = 0; i < count; ++i) {
                    a.Put("<td>\r\n");
                    d::Value(a, params[i].type, params[i].data, params[i].length, r.descriptor, mode, swap);
                    a.Put("</td>\r\n");
                }
                a.Put("</tr>\r\n");
            } else {
                a.Printf("<div class=\"%s\">", sev);
                d::HtmlColumnPrefix(a, o, r);
                a.Put("<span class=\"BOLD\">");
                for (int i = 0; i < count; ++i) {
                    d::Value(a, params[i].type, params[i].data, params[i].length, r.descriptor, mode, swap);
                }
                a.Put("</span>");
                a.Put("</div>\r\n");
            }
            break;
        }
        case TRC_DESC_KEL_LOG:
            d::KelLogValues(a, r, text, mode, swap);
            break;
        case TRC_DESC_TITLE_TABLE:
            // The title text appears only when this record starts the table. Inside an open table
            // just the header row is repeated.
            if (o.htmlTable == TRC_HTML_NO_TABLE) {
                a.Printf("<table border=\"%d\">\n<tr><th colspan=\"%d\">\n", 3, 10);
                d::Values(a, r, text, mode, swap);
                a.Put("</th></tr>\r\n");
            }
            d::HtmlHeaderRow(a, o);
            break;
        case TRC_DESC_END_TABLE:
            d::HtmlCloseTable(a, o);
            break;
        case TRC_DESC_TABLE_LINE:
            d::HtmlOpenTable(a, o);
            d::HtmlRowPrefix(a, o, r);
            // The span is calculated from the state value itself, so changing the TRC_HTML
            // constants also changes the layout of this row.
            a.Printf("<td colspan=\"%d\" class=\"BOLD\">", o.htmlTable - 8);
            d::Values(a, r, text, mode, swap);
            a.Put("</td></tr>\r\n");
            break;
        case TRC_DESC_RESULT_ROW: {
            d::Param params[64];
            int count = 0;
            if (!r.IsList() || !d::ParseParams(r, text, swap, params, 64, &count)) break;
            // A result can arrive without a title before it; the table and its headings are then
            // made here.
            if (o.htmlTable == TRC_HTML_NO_TABLE) {
                d::HtmlOpenTable(a, o);
                d::HtmlHeaderRow(a, o);
            }
            d::HtmlRowPrefix(a, o, r);
            // Entry 0 is not shown. Entry 1 becomes an ordinary cell and entry 2 the coloured
            // result cell.
            for (int i = 1; i < count; ++i) {
                if (i == 2) {
                    // Success needs exactly three entries and the text ":OK", either ending there
                    // or followed by a NUL, so ":OKAY" counts as a failure. The length test stands
                    // first because memcmp reads three bytes.
                    const bool ok = count == 3 && params[i].length >= 3 && std::memcmp(params[i].data, ":OK", 3) == 0 &&
                                    (params[i].length == 3 || params[i].data[3] == 0);
                    a.Put(ok ? "<td class=\"SUCCESS BOLD\">" : "<td class=\"FAIL BOLD\">");
                    // The first byte, the colon of ":OK", is dropped from the display, so the cell
                    // reads "OK". An empty entry is skipped, as its length minus one would wrap.
                    if (params[i].length > 0) {
                        d::Value(a, params[i].type, params[i].data + 1, params[i].length - 1u, r.descriptor, mode,
                                 swap);
                    }
                } else {
                    a.Put("<td>");
                    d::Value(a, params[i].type, params[i].data, params[i].length, r.descriptor, mode, swap);
                }
                a.Put("</td>");
            }
            a.Put("</tr>\r\n");
            break;
        }
        case TRC_DESC_SUMMARY: {
            d::Param params[8];
            int count = 0;
            // Exactly five entries are required. The eight slots leave room to notice a longer
            // list, whose count would differ from 5.
            if (!r.IsList() || !d::ParseParams(r, text, swap, params, 8, &count) || count != 5) break;
            // Only the first byte of the last entry decides: nonzero selects the red FAIL1 style,
            // while 0 or an empty entry selects the black FAIL0.
            const bool fail1 = params[4].length > 0 && params[4].data[0] != 0;
            auto value = [&](int i) {
                d::Value(a, params[i].type, params[i].data, params[i].length, r.descriptor, mode, swap);
            };
            if (o.htmlTable != TRC_HTML_NO_TABLE) {
                a.Put("<tr><td>");
                d::TimeColumns(a, o.dateFormat, o.timeFormat, r, false);
                // Closes the time cell and leaves the number cell open, so the closing tag that
                // follows fits in both cases, with the number or without it.
                if (o.logNumberOutput == 1) a.Printf("</td><td>%3.3x", r.seq);
                a.Put("</td><td colspan=4 class=\"BOLD\">\n");
                value(0);
                a.Put("</td>\n");
                a.Put("<td colspan=2 class=\"SUCCESS1\">");
                value(1);
                value(2);
                a.Put("</td>\n");
                a.Put(fail1 ? "<td colspan=2 class=\"FAIL1\">" : "<td colspan=2 class=\"FAIL0\">");
                value(3);
                value(4);
                a.Put("</td>\n");
                a.Put("</tr>\r\n");
            } else {
                a.Put("<div><span class=\"BOLD\">");
                d::TimeColumns(a, o.dateFormat, o.timeFormat, r, false);
                if (o.logNumberOutput == 1) a.Printf("#%3.3x ", r.seq);
                value(0);
                a.Put("</span>\n");
                a.Put("<span class=\"SUCCESS1\">");
                value(1);
                value(2);
                a.Put("</span>\n");
                a.Put(fail1 ? "<span class=\"FAIL1\">" : "<span class=\"FAIL0\">");
                value(3);
                value(4);
                a.Put("</span>\n");
                a.Put("</div>\n");
            }
            break;
        }
        default:
            break;
    }
    return d::Finish(a);
}

std::uint32_t TrcPackSlot(const std::uint8_t* bufferHeader, const std::uint8_t* recordHeader,
                          const std::uint8_t* text, std::uint8_t* out, std::uint32_t size, std::uint32_t sequence) {
    if (bufferHeader == nullptr || recordHeader == nullptr || out == nullptr) return 0;
    const std::uint16_t length = trc_out_detail::Rd16(recordHeader + TRC_REC_LENGTH, false);
    // Fixed offsets: 32 bytes of slot header, the buffer header at 32, the record header at 176
    // and the text at 232. Example: a text of 10 bytes gives 242.
    const std::uint32_t total = 232u + length;
    // The total is stored in a 16-bit field, so a text of more than 65303 bytes is refused even if
    // the output has room. Nothing has been written at this point.
    if (total > size || total > 0xFFFF) return 0;
    // Writes byte by byte, lowest first, so the slot looks the same on any host and at any
    // alignment; 242 becomes F2 00.
    auto w16 = [&](std::size_t at, std::uint32_t v) {
        out[at] = static_cast<std::uint8_t>(v);
        out[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    auto w32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    std::memcpy(out, "TRC_SLOT", 8);
    w16(8, 1);
    w16(10, 1);
    w16(12, total);
    w16(14, 2);
    w16(16, 32);
    w16(18, TRC_HEADER_SIZE);
    w16(20, TRC_REC_SIZE_EXTENDED);
    w16(22, length);
    w32(24, sequence);
    w32(28, 0);
    // The offsets 32, 176 and 232 leave 144 bytes for the buffer header and 56 for the record
    // header. Enlarging either size constant would make the copies overlap unless the offsets move
    // too.
    std::memcpy(out + 32, bufferHeader, TRC_HEADER_SIZE);
    std::memcpy(out + 176, recordHeader, TRC_REC_SIZE_EXTENDED);
    if (length > 0 && text != nullptr) std::memcpy(out + 232, text, length);
    return total;
}

// Unlike the other formats the result holds zero bytes and gets no closing NUL, so only the
// returned length tells where it ends. The sequence in the slot is always 0 here.
std::uint32_t TrcFormatBinary(const std::uint8_t* bufferHeader, const std::uint8_t* recordHeader,
                              const std::uint8_t* text, char* out, std::uint32_t allowed, TrcPeerRecord*, void*) {
    return TrcPackSlot(bufferHeader, recordHeader, text, reinterpret_cast<std::uint8_t*>(out), allowed, 0);
}

namespace trc_out_detail {
// Leaves the body open for the records; kHtmlTail closes it. The class names have to agree with
// kSeverityNames and with the SUCCESS, FAIL and BOLD classes that TrcFormatHtml writes.
const char* const kHtmlHead =
    "<html><head>\n"
    "<title>Quarn - Trace Output</title>\n"
    "<style type=\"text/css\">"
    "<!--\n"
    ".INFO { color:blue } .WARN { color:#800000 } .CRITICAL { color:red }\n"
    ".LEV0 { color:black } .LEV1 { color:black } .LEV2 { color:black }\n"
    ".LEV3 { color:black } .LEV4 { color:black } .LEV5 { color:black }\n"
    ".LEV6 { color:black } .LEV7 { color:black } .LEV8 { color:black }\n"
    ".LEV9 { color:black } .LEVA { color:black } .LEVB { color:black }\n"
    ".BOLD { font-weight:bold }\n"
    ".SUCCESS { color:black; } .FAIL { color:red; }\n"
    ".SUCCESS0 { color:black; font-weight:bold } .FAIL0 { color:black; font-weight:bold }\n"
    ".SUCCESS1 { color:green; font-weight:bold } .FAIL1 { color:red; font-weight:bold }\n"
    "-->\n"
    "</style></head>\n"
    "<body>\n";
const char* const kHtmlTail = "</body>\n</html>\n";

KelErr CopyFixed(const char* text, char* out, std::uint32_t size, std::uint32_t* length) {
    const std::size_t n = std::strlen(text);
    // The NUL must fit as well. On failure neither the output nor the length is touched, and there
    // is no partial copy.
    if (out == nullptr || n + 1 > size) return TRC_ERR_BAD_ARG;
    std::memcpy(out, text, n + 1);
    if (length != nullptr) *length = static_cast<std::uint32_t>(n);
    return 0;
}
}  // namespace trc_out_detail

KelErr TrcHtmlHead(char* out, std::uint32_t size, std::uint32_t* length) {
    return trc_out_detail::CopyFixed(trc_out_detail::kHtmlHead, out, size, length);
}
KelErr TrcHtmlTail(char* out, std::uint32_t size, std::uint32_t* length) {
    return trc_out_detail::CopyFixed(trc_out_detail::kHtmlTail, out, size, length);
}

void TrcOutDebug(const char* bytes, std::uint32_t length, TrcOutputRecord*, void*) {
    if (bytes == nullptr) return;
    // Length 0 means a NUL-terminated text. Binary records must therefore come with their length,
    // or they would end at their first zero byte.
    if (length == 0) length = static_cast<std::uint32_t>(std::strlen(bytes));
    std::fwrite(bytes, 1, length, stderr);
    std::fflush(stderr);
}

const char* TrcOutFolderGet(char* out, std::size_t size) {
    const std::string folder = kov::FolderGet(kov::Folder::Logs);
    // A folder name longer than the buffer is cut, still with a NUL at its end.
    std::snprintf(out, size, "%s", folder.c_str());
    return out;
}

bool TrcOutFileNameSet(TrcOutputRecord* output, const char* name) {
    if (output == nullptr || name == nullptr) return false;
    // Keeps only what follows the last slash or backslash, so a name cannot lead out of the log
    // folder: "a/b/c.log" becomes "c.log", and "a/" is refused because nothing is left.
    const char* base = name;
    for (const char* p = name; *p != 0; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    if (*base == 0 || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) return false;
    // The 8 bytes kept free match a backup suffix such as ".bak001", 7 characters, plus the NUL. A
    // longer name is refused, not cut, and the old name stays.
    if (std::strlen(base) >= sizeof output->fileName - 8) return false;
    std::snprintf(output->fileName, sizeof output->fileName, "%s", base);
    return true;
}

namespace trc_out_detail {
// The file's name in the log folder, or that of its backup number backup ("%s.bak%03d").
std::string FileName(const TrcOutputRecord* output, int backup) {
    // Number 0 is the file itself, which lets the rotation treat it as the newest backup. Example:
    // "trace.log" with 3 gives "trace.log.bak003".
    std::string name = output->fileName;
    if (backup > 0) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".bak%03d", backup);
        name += suffix;
    }
    return name;
}

// Serves as text for messages and as the key in NoteRefusal; opening and renaming go through the
// folder's descriptor instead.
std::string FilePath(const TrcOutputRecord* output, int backup) {
    return kov::FolderGet(kov::Folder::Logs) + "/" + FileName(output, backup);
}

// Says on standard error why the file at path cannot be written, once: the
// same path again only after it has been opened meanwhile, so that a link
// that stays in the way does not repeat the line for every record.
// Never destroyed: a reader thread may still write while the program exits.
void NoteRefusal(const std::string& path, const char* cause) {
    static std::mutex& mutex = *new std::mutex;
    static std::set<std::string>& refused = *new std::set<std::string>;
    std::lock_guard<std::mutex> guard(mutex);
    // A null cause reports a successful open and forgets the path, so a later refusal is announced
    // again.
    if (cause == nullptr) {
        refused.erase(path);
        return;
    }
    // The insertion fails when the path is already noted, and the call then stays silent.
    if (!refused.insert(path).second) return;
    const std::string line = path + " cannot be written: " + cause + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void OpenFile(TrcOutputRecord* output) {
    // Does nothing while the file is open. As TrcOutFile calls this for each record, a failed open
    // is tried again with the next one.
    if (output->fd >= 0 || output->fileName[0] == 0) return;
    // The log folder is reached beneath the root with no link on the way: a
    // link planted in its place is refused, said once on standard error.
    const std::string path = FilePath(output, 0);
    const int dir = kov::FolderOpen(kov::Folder::Logs, true);
    if (dir < 0) {
        const std::string why = "the log folder " + kov::FolderGet(kov::Folder::Logs) + ": " + kov::BeneathCause(-dir);
        NoteRefusal(path, why.c_str());
        return;
    }
    // Appended to only while the name holds the reader's own file: a file
    // with a second name, a FIFO or an empty folder there is removed and a
    // new file made; a symbolic link (or a folder with files) is left alone,
    // the records are dropped and standard error says why (platform/folders).
    const kov::BeneathLog log = kov::OpenLogBeneath(dir, output->fileName, "", false);
    ::close(dir);
    if (log.fd < 0) {
        NoteRefusal(path, kov::BeneathCause(log.found != 0 ? log.found : log.error));
        return;
    }
    // Comes before the lock is tried: a file held by another writer counts as openable and is not
    // reported as refused.
    NoteRefusal(path, nullptr);
    const int fd = log.fd;
    // The lock is requested without waiting so that tracing never blocks. If another open of the
    // file holds it, even one in this process, fd stays -1 and the record is dropped. Closing the
    // descriptor later gives the lock back.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {  // another writer has it
        ::close(fd);
        return;
    }
    output->fd = fd;
}
}  // namespace trc_out_detail

void TrcOutClose(TrcOutputRecord* output) {
    if (output == nullptr || output->fd < 0) return;
    ::close(output->fd);
    // Marks the output as closed, so a second call does nothing and OpenFile may open the file
    // again.
    output->fd = -1;
}

void TrcFileRotate(TrcOutputRecord* output) {
    namespace d = trc_out_detail;
    // With no backups configured the file is never rotated and keeps growing past its limit.
    if (output == nullptr || output->backups == 0) return;
    // Must come before the renames: an open descriptor would follow the file to its backup name,
    // and OpenFile below would find it open and make no new file.
    TrcOutClose(output);
    // The backups move up by one in the log folder, reached as the file is
    // opened (beneath the root, no link on the way) and renamed in it: a link
    // planted in place of the folder takes no rename elsewhere. A rename or an
    // unlink never follows a link under a backup's name.
    const kov::BeneathFd dir(kov::FolderOpen(kov::Folder::Logs, false));
    if (dir.ok()) {
        // Limits the number to what three digits can show.
        const int n = static_cast<int>(output->backups > 999 ? 999 : output->backups);
        ::unlinkat(dir.get(), d::FileName(output, n).c_str(), 0);  // the oldest goes
        // Runs from the highest number down so that each target name is free. With 3 backups, 003
        // is deleted, 002 becomes 003, 001 becomes 002 and the file becomes 001; upwards, each
        // rename would overwrite the next backup. A missing backup just makes its rename fail.
        for (int k = n - 1; k >= 0; --k)
            ::renameat(dir.get(), d::FileName(output, k).c_str(), dir.get(), d::FileName(output, k + 1).c_str());
    }
    // Also reached when the folder could not be opened; the file then still has its old name and
    // writing goes on there.
    d::OpenFile(output);
}

void TrcOutFile(const char* bytes, std::uint32_t length, TrcOutputRecord* output, void*) {
    if (bytes == nullptr || output == nullptr) return;
    trc_out_detail::OpenFile(output);
    // Without an open file the record is lost, not queued; OpenFile has already reported the cause
    // unless only the lock was missing.
    if (output->fd < 0) return;
    if (length == 0) length = static_cast<std::uint32_t>(std::strlen(bytes));
    kov::WriteAll(output->fd, bytes, length);  // a record the file cannot take is dropped
    const off_t pos = ::lseek(output->fd, 0, SEEK_CUR);
    // Checked after the write, so a record is never split over two files and the file may exceed
    // its limit by the last record. Example: limit 1000, position 990, a record of 50 bytes ends
    // at 1040 and the rotation follows.
    if (pos > 0 && static_cast<std::uint64_t>(pos) > output->sizeLimit) TrcFileRotate(output);
}
