#include "drawerctl/trace/control_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "drawerctl/util/control_utilities.h"
#include "platform/folders/beneath.h"
#include "platform/folders/folders.h"
#include "platform/folders/write_all.h"

namespace drawerctl {

namespace trace_detail {

// Set at load: the first line of the process starts a new file.
std::atomic<bool> g_firstLine{true};

// A header cut to the dump's header buffer, at a whole character.
std::string Header(const char* format, va_list args) {
    const std::string full = FormatV(format, args);
    char header[kTraceHeaderChars];
    if (AnsiCopy(header, sizeof header, full.c_str()) != kTextCut) return full;
    return header;
}

// Says on standard error why the trace cannot be written, once while the
// reason stays the same (the lines themselves are dropped).
void Refused(const std::string& why) {
    static std::mutex& mutex = *new std::mutex;  // never destroyed: a control may trace while the process exits
    static std::string& said = *new std::string;
    std::lock_guard<std::mutex> guard(mutex);
    if (why == said) return;
    said = why;
    if (why.empty()) return;
    const std::string line = std::string(kTraceFileName) + " cannot be written: " + why + "\n";
    const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    (void)written;
}

void WriteLine(std::string line) {
    line.push_back('\n');
    // The log folder is reached beneath the root with no link on the way: a
    // link planted in its place is refused, and nothing is written there.
    const kov::BeneathFd dir(kov::FolderOpen(kov::Folder::Logs, true));
    if (!dir.ok()) {
        Refused("the log folder " + kov::FolderGet(kov::Folder::Logs) + ": " + kov::BeneathCause(dir.error()));
        return;
    }
    // Appended to only while the name holds the control's own file (a
    // regular file with one link): a symbolic link is left alone and the
    // line dropped; a file with a second name, a FIFO or a folder is moved
    // to ".bak" and a new file made (platform/folders). The first line of
    // the process starts the file anew: the earlier run's trace becomes the
    // ".bak", as the services' logs keep theirs.
    kov::BeneathOptions options;
    options.mode = 0600;
    const kov::BeneathLog log =
        kov::OpenLogBeneath(dir.get(), kTraceFileName, kTraceBackupName, g_firstLine.exchange(false), options);
    if (log.fd < 0) {
        Refused(kov::BeneathCause(log.error));
        return;
    }
    Refused("");
    kov::WriteAll(log.fd, line);  // a line that cannot be written is dropped
    ::close(log.fd);
}

bool AllPrintable(std::u16string_view text) {
    for (char16_t c : text) {
        if (c < 32 || c > 127) return false;
    }
    return true;
}

bool AllPrintable(const std::vector<unsigned char>& bytes) {
    for (unsigned char c : bytes) {
        if (c < 32 || c > 127) return false;
    }
    return true;
}

// The bytes a text stands for under BinaryConversion; false when a group
// does not qualify (or the count does not suit the rule).
bool BinaryConverted(std::int32_t mode, std::u16string_view text, std::vector<unsigned char>* out) {
    const std::size_t count = text.size();
    out->clear();
    out->reserve((count + 1) / 2 + 1);
    if (mode == 2 && count % 3 == 0) {
        for (std::size_t i = 0; i < count; i += 3) {
            int value = 0;
            for (std::size_t k = 0; k < 3; ++k) {
                const char16_t c = text[i + k];
                if (c < u'0' || c > u'9') return false;
                value = value * 10 + (c - u'0');
            }
            out->push_back(static_cast<unsigned char>(value & 0xFF));
        }
        return true;
    }
    if (count % 2 != 0) return false;
    for (std::size_t i = 0; i < count; i += 2) {
        const char16_t high = text[i];
        const char16_t low = text[i + 1];
        if (high < 0x30 || high > 0x3F || low < 0x30 || low > 0x3F) return false;
        out->push_back(static_cast<unsigned char>(((high & 0x0F) << 4) | (low & 0x0F)));
    }
    return true;
}

struct ErrorText {
    std::int32_t number;
    const char* text;
};

constexpr std::int32_t Hr(std::uint32_t value) { return static_cast<std::int32_t>(value); }

// The messages of the registry and window errors and of the HRESULTs the control meets.
constexpr ErrorText kErrorTexts[] = {
    {2, "The system cannot find the file specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {14, "Not enough memory resources are available to complete this operation."},
    {87, "The parameter is incorrect."},
    {126, "The specified module could not be found."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {1009, "The configuration registry database is corrupt."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1407, "Cannot find window class."},
    {1410, "Class already exists."},
    {Hr(0x80004001), "Not implemented"},
    {Hr(0x80004002), "No such interface supported"},
    {Hr(0x80004003), "Invalid pointer"},
    {Hr(0x80004004), "Operation aborted"},
    {Hr(0x80004005), "Unspecified error"},
    {Hr(0x8000FFFF), "Catastrophic failure"},
    {Hr(0x80020001), "Unknown interface."},
    {Hr(0x80020003), "Member not found."},
    {Hr(0x80020004), "Parameter not found."},
    {Hr(0x80020005), "Type mismatch."},
    {Hr(0x80020006), "Unknown name."},
    {Hr(0x80020007), "No named arguments."},
    {Hr(0x80020008), "Bad variable type."},
    {Hr(0x80020009), "Exception occurred."},
    {Hr(0x8002000A), "Out of present range."},
    {Hr(0x8002000B), "Invalid index."},
    {Hr(0x8002000E), "Invalid number of parameters."},
    {Hr(0x8002000F), "Parameter not optional."},
    {Hr(0x80040110), "Class does not support aggregation (or class object is remote)"},
    {Hr(0x80040111), "ClassFactory cannot supply requested class"},
    {Hr(0x80040154), "Class not registered"},
    {Hr(0x800401F0), "CoInitialize has not been called."},
    {Hr(0x800401F3), "Invalid class string"},
    {Hr(0x800401F9), "Error in the DLL"},
};

}  // namespace trace_detail

namespace td = trace_detail;

std::string TraceFilePath() { return kov::FolderGet(kov::Folder::Logs) + "/" + kTraceFileName; }

void TraceRestartForTests() { td::g_firstLine = true; }

void TraceLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = FormatV(format, args);
    va_end(args);
    td::WriteLine(std::move(line));
}

void TraceTextChunks(const void* data, std::size_t byteLength, bool allPrintable, int charSize, const char* format,
                     ...) {
    va_list args;
    va_start(args, format);
    const std::string header = td::Header(format, args);
    va_end(args);
    if (!allPrintable) {
        td::WriteLine(header + " [Contains non-ASCII]");
        return;
    }
    // Every character lies in 32..127 here, so each is one byte of the line.
    const std::size_t size = charSize == 2 ? 2 : 1;
    const std::size_t count = byteLength / size;
    std::string text(count, ' ');
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < count; ++i) {
        if (size == 2) {
            char16_t c = 0;
            std::memcpy(&c, bytes + 2 * i, sizeof c);
            text[i] = static_cast<char>(c);
        } else {
            text[i] = static_cast<char>(bytes[i]);
        }
    }
    if (count <= kTraceChunkChars) {
        td::WriteLine(header + " <" + text + ">");
        return;
    }
    td::WriteLine(header);
    for (std::size_t at = 0; at < count; at += kTraceChunkChars) {
        td::WriteLine("  <" + text.substr(at, kTraceChunkChars) + ">");
    }
}

void TraceText(std::int32_t binaryConversion, const char* label, std::u16string_view text) {
    if (text.empty()) {
        TraceLine("%s Length 0 <>", label);
        return;
    }
    const unsigned count = static_cast<unsigned>(text.size());
    TraceTextChunks(text.data(), text.size() * 2, td::AllPrintable(text), 2, "%s Length %u", label, count);
    if (binaryConversion == 0) return;
    std::vector<unsigned char> bytes;
    if (!td::BinaryConverted(binaryConversion, text, &bytes)) return;
    TraceTextChunks(bytes.data(), bytes.size(), td::AllPrintable(bytes), 1, "%s Length %u [BinConv]", label, count);
}

void TraceText(std::int32_t binaryConversion, const char* label, kov::com::BSTR text) {
    TraceText(binaryConversion, label, kov::com::BstrView(text));
}

std::string SystemErrorText(std::int32_t error) {
    for (const td::ErrorText& e : td::kErrorTexts) {
        if (e.number == error) return e.text;
    }
    // An HRESULT made from a system error carries it in its low word.
    const auto bits = static_cast<std::uint32_t>(error);
    if ((bits & 0xFFFF0000u) == 0x80070000u) return SystemErrorText(static_cast<std::int32_t>(bits & 0xFFFFu));
    return "[Unknown]";
}

void TraceSystemError(const char* format, std::int32_t error) {
    if (error == 0) return;
    std::string text = SystemErrorText(error);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The format is one of this library's own fixed texts.
    char line[512];
    std::snprintf(line, sizeof line, format, error, text.c_str());
    td::WriteLine(line);
}

}  // namespace drawerctl
