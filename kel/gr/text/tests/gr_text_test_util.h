// Helpers of the text and bidi tests: the trace lines of every manager
// collected in one string while the trace is switched on at a level.
#pragma once

#include <cstdint>
#include <string>

#include "kel/gr/tests/gr_test_util.h"
#include "kel/init/kel_init.h"
#include "kel/trace/trace.h"

namespace grtexttest {

// Switches the trace on at level and collects its lines in text until Stop()
// (or the end of the object), which switches it off again. The trace keeps
// its file below the store card folder, so the folders are pointed at the
// test's own temporary root first.
struct TraceText {
    std::string text;
    explicit TraceText(int level) {
        grtest::TempRootSet();
        KelInitArgClear();
        KelInitArgParse(("--kel-trace-level " + std::to_string(level)).c_str());
        TraceInit();
        TraceCaptureSet(&TraceText::Append, this);
    }
    ~TraceText() { Stop(); }
    TraceText(const TraceText&) = delete;
    TraceText& operator=(const TraceText&) = delete;
    void Stop() {
        if (!on_) return;
        on_ = false;
        TraceCaptureSet(nullptr, nullptr);
        KelInitArgClear();
        TraceInit();
    }

private:
    static void Append(std::uint16_t, std::int16_t, const char* message, void* context) {
        static_cast<TraceText*>(context)->text += message;
    }
    bool on_ = true;
};

}  // namespace grtexttest
