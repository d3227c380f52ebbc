/*
 * Passes a diagnostic line to the registered capture function, if there is one, and then to the
 * Kel trace.
 */
#include "quarn/qn_diag.h"

#include <atomic>

#include "kel/trace/trace.h"

namespace qndiag_detail {
std::atomic<QnDiagCaptureFn> g_fn{nullptr};
std::atomic<void*> g_context{nullptr};
}  // namespace qndiag_detail

// A null fn turns capture off. The context is stored first and loaded last, so a reader that sees
// the new fn does not get the previous context.
void QnDiagCaptureSet(QnDiagCaptureFn fn, void* context) {
    qndiag_detail::g_context = context;
    qndiag_detail::g_fn = fn;
}

void QnDiagLine(std::uint32_t sourceId, std::int16_t severity, std::uint16_t line, const char* text) {
    const QnDiagCaptureFn fn = qndiag_detail::g_fn.load();
    if (fn != nullptr) fn(sourceId, severity, line, text, qndiag_detail::g_context.load());
    KEL_TRACE(KEL_MGR_TRC, severity, "\n%s [source %u, line %u]", text, sourceId, static_cast<unsigned>(line));
}
