// DebugStream: an output stream whose lines go to the debugger output
// (OutputDebugString: standard error with KOV_DEBUG_OUTPUT=1, else nowhere
// unless a test hooks it). The controls' protocol clients and service objects
// write their diagnostic lines here, so an application's own standard output
// never carries them.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

namespace oposkit {

class DebugLineBuffer : public std::streambuf {
protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    void FlushLines(bool all);
    std::string pending_;
};

class DebugStream : public std::ostream {
public:
    DebugStream() : std::ostream(&buffer_) {}

private:
    DebugLineBuffer buffer_;
};

// The calling thread's stream; each line reaches the debugger output whole
// when it ends ("\n") or the stream is flushed.
std::ostream& DebugConsole();

// Writes one diagnostic line (without its line end) to the debugger output.
void DebugLine(const std::string& line);

}  // namespace oposkit
