// The standard output of a command line, for the engine's tests that read
// printed bitmaps back with Pillow and the barcode decoders. The tests build
// the command lines from their own paths only.
#pragma once

#include <cstdio>
#include <string>

namespace engine_test_tools {

// What the command writes to standard output; with trimLineEnds the line
// ends at its end are dropped.
inline std::string CommandOutput(const std::string& command, bool trimLineEnds = true) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    while (trimLineEnds && !out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace engine_test_tools
