#include "oposkit/debug_stream.h"

#include "platform/com/debug_output.h"

namespace oposkit {

DebugLineBuffer::int_type DebugLineBuffer::overflow(int_type c) {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        pending_.push_back(traits_type::to_char_type(c));
        if (c == '\n') FlushLines(false);
    }
    return traits_type::not_eof(c);
}

std::streamsize DebugLineBuffer::xsputn(const char* s, std::streamsize n) {
    pending_.append(s, static_cast<std::size_t>(n));
    FlushLines(false);
    return n;
}

int DebugLineBuffer::sync() {
    FlushLines(true);
    return 0;
}

void DebugLineBuffer::FlushLines(bool all) {
    const std::size_t end = all ? pending_.size() : pending_.rfind('\n') + 1;
    if (end == 0 || pending_.empty()) return;
    kov::com::OutputDebugStringUtf8(std::string_view(pending_).substr(0, end));
    pending_.erase(0, end);
}

std::ostream& DebugConsole() {
    // One stream per thread: the controls write from the application's
    // thread, the job, event and status threads, each line whole.
    thread_local DebugStream stream;
    return stream;
}

void DebugLine(const std::string& line) { kov::com::OutputDebugStringUtf8(line + "\n"); }

}  // namespace oposkit
