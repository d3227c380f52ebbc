// Diagnostic lines of the framework classes (failures in destructors and
// constructors). They go to the Kel trace and, for tests, to a capture sink.
// The trace writer on the local debug trace buffer takes their place when it
// is built.
#pragma once

#include <cstdint>

using QnDiagCaptureFn = void (*)(std::uint32_t sourceId, std::int16_t severity, std::uint16_t line,
                                 const char* text, void* context);
void QnDiagCaptureSet(QnDiagCaptureFn fn, void* context);
void QnDiagLine(std::uint32_t sourceId, std::int16_t severity, std::uint16_t line, const char* text);
